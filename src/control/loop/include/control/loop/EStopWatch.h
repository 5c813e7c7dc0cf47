#pragma once

// The loop's own side of the e-stop supervision: whether the monitored input has been read
// since it was chosen (the first reading counts as an edge, so an input open at power-up is
// handled), the braking to rest for a silent input module, the opening a held cycle saw for
// the next full cycle to complete, and the buffer a fresh reading of the inputs goes into
// (loop thread only). The latch itself is the SafetyLatch's.

#include "core/RobotState.h"

#include <cstdint>

namespace Hardware {
class HardwareProtocol;
}

class EStopWatch {
public:
    // --- Readings ---
    // A new input is read afresh: its first reading counts as an edge.
    void ForgetReading() { read = false; }
    bool IsRead() const { return read; }
    // Marks the input read; true when this was its first reading.
    bool MarkRead() {
        const bool first = !read;
        read = true;
        return first;
    }
    // A fresh reading of the inputs over base, in the watch's own buffer.
    const bool* ReadInputsOver(const bool* base, Hardware::HardwareProtocol& hw);

    // --- Braking to rest for a silent module ---
    void BeginBraking(std::uint64_t now) {
        braking = true;
        brakingSinceUs = now;
    }
    bool IsBraking() const { return braking; }
    std::uint64_t BrakingSince() const { return brakingSinceUs; }
    // Ends the braking; true when it was braking.
    bool EndBraking() {
        const bool was = braking;
        braking = false;
        return was;
    }

    // --- An opening a held cycle saw ---
    void NoteHeldOpening(bool wasLatched) {
        heldOpened = true;
        heldWasLatched = wasLatched;
    }
    // True once per held opening; wasLatched: it was latched before that opening.
    bool TakeHeldOpening(bool* wasLatched) {
        if (!heldOpened) return false;
        heldOpened = false;
        *wasLatched = heldWasLatched;
        return true;
    }

private:
    bool read = false;
    bool braking = false;
    std::uint64_t brakingSinceUs = 0;
    bool heldOpened = false;
    bool heldWasLatched = false;
    bool inputs[DataTypes::RobotState::maxIOs] = {};
};
