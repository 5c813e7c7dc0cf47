#pragma once

// The robot loop's absolute schedule: each cycle's deadline is the previous deadline plus
// the period, never the moment the last wait ended, so a late wake-up shortens the next
// wait and the period does not drift. Timing mode 1 keeps its deadlines on multiples of the
// period on the monotonic clock; mode 2 on a grid of its own from the loop's start.
//
// The schedule never catches up: a deadline less than half a period after the last cycle's
// end (its set-points sent) is given up for the next one on the grid. So a late wake-up or a
// stall sends one set-point (the path advances one period per set-point sent), never a burst
// of them, and no two cycles' set-points follow each other closer than half a period. A
// drive that interpolates between set-points sees no step.

#include <cstdint>

class LoopSchedule {
public:
    // The shortest time from one cycle's end to the next deadline, in periods (1/kMinGapDivisor).
    static constexpr std::uint64_t kMinGapDivisor = 2;

    struct Arrival {
        std::uint64_t lateUs = 0;   // how long after the deadline it was due on the wait ended
        std::uint64_t skipped = 0;  // deadlines given up before it
    };

    // The next deadline, or 0 before the first Begin.
    std::uint64_t Deadline() const { return deadline; }

    // A schedule for a wait that begins at now, in a cycle that began at cycleStart: a new
    // one unless the running one fits the period and mode and its deadline lies no more than
    // a period ahead (else a clock jumped or the period changed). Mode 1's first deadline is
    // the next multiple after now, mode 2's a period after the cycle's start. lastEndUs: when
    // the last cycle ended (0: none); the deadline is at least half a period after it. True
    // when it began a new one.
    bool Begin(std::uint64_t cycleStart, std::uint64_t now, std::uint64_t period, bool onMultiples,
               std::uint64_t lastEndUs);

    // The wait for Deadline() ended at now: how late against the deadline it was due on (the
    // grid's, or a period after the last cycle's end when that is later), and how many it
    // gave up.
    Arrival Arrive(std::uint64_t now);

    // A new grid from the next wait on (after a pause of the schedule: idle, held).
    void Forget() { deadline = 0; }

private:
    std::uint64_t deadline = 0;
    std::uint64_t period = 0;
    bool onMultiples = false;
    std::uint64_t due = 0;      // the time this wait was due to end
    std::uint64_t skipped = 0;  // deadlines given up for this wait
};
