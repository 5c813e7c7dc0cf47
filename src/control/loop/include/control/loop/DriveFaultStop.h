#pragma once

// A drive fault seen while the robot moves: the loop brakes to rest first (since the time
// noted), and the on-error outputs and the brake wait for the rest when the error asks for
// them (loop thread only).

#include <cstdint>

class DriveFaultStop {
public:
    void Begin(std::uint64_t now) {
        active = true;
        sinceUs = now;
    }
    bool IsActive() const { return active; }
    std::uint64_t Since() const { return sinceUs; }
    void End() { active = false; }

    // The on-error outputs and the brake wait for the rest.
    void DeferOutputsReset() { resetPending = true; }
    // True once when the outputs' reset waited for the rest.
    bool TakeOutputsReset() {
        const bool pending = resetPending;
        resetPending = false;
        return pending;
    }

private:
    bool active = false;
    bool resetPending = false;
    std::uint64_t sinceUs = 0;
};
