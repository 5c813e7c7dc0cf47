#pragma once

// Frames a simulated node keeps back for a while (answers that come late): each leaves once
// its time is due, in the order it was kept. Not thread-safe; the simulator's lock guards it.

#include <linux/can.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace SimBus {

class DelayedFrames {
public:
    using Clock = std::chrono::steady_clock;

    // Keeps frame back until due.
    void Keep(const can_frame& frame, Clock::time_point due) { frames.push_back({due, frame}); }
    // Appends the frames due by now to out.
    void TakeDue(Clock::time_point now, std::vector<can_frame>& out) {
        std::size_t due = 0;
        while (due < frames.size() && frames[due].due <= now) out.push_back(frames[due++].frame);
        frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(due));
    }

private:
    struct Kept {
        Clock::time_point due;
        can_frame frame;
    };
    std::vector<Kept> frames;
};

}  // namespace SimBus
