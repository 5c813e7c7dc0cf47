#pragma once

// The loop's stall supervision: a cycle that starts (or sends) its set-points more than the
// allowed periods late stops what moved, once per cycle; a jog it stopped stays at rest
// until its input is let go; a stall with nothing moving is told at most once a second
// (loop thread only).

#include <cstdint>

class StallWatch {
public:
    static constexpr std::uint64_t kLineMicros = 1000000;

    // Deadlines the schedule gave up since the last stall line.
    void AddSkipped(std::uint64_t skipped) { skippedSinceLine += skipped; }
    // Nothing of the loop's own moves (a hold): a stall meanwhile halts nothing later.
    void ForgetSkipped() { skippedSinceLine = 0; }
    std::uint64_t TakeSkipped() {
        const std::uint64_t skipped = skippedSinceLine;
        skippedSinceLine = 0;
        return skipped;
    }

    // One stop per cycle: the top of a cycle clears it, a stop marks it.
    void BeginCycle() { handled = false; }
    void MarkHandled() { handled = true; }
    bool Handled() const { return handled; }

    // A jog the stall stopped: held at rest until its input is let go.
    void HoldJog() { jogHeld = true; }
    bool IsJogHeld() const { return jogHeld; }
    void ReleaseJog() { jogHeld = false; }

    // True (and the time noted) when a line about a stall with nothing moving is due at now.
    bool LineDue(std::uint64_t now) {
        if (lastLineUs != 0 && now - lastLineUs < kLineMicros) return false;
        lastLineUs = now;
        return true;
    }

private:
    std::uint64_t skippedSinceLine = 0;
    bool handled = false;
    bool jogHeld = false;
    std::uint64_t lastLineUs = 0;
};
