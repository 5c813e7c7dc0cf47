#pragma once

// The robot loop's absolute schedule: each cycle's deadline is the previous deadline plus
// the period, never the moment the last wait ended, so a late wake-up shortens the next
// wait and the period does not drift. Timing mode 1 keeps its deadlines on multiples of the
// period on the monotonic clock; mode 2 on a grid of its own from the loop's start.
//
// A wake-up late by less than kCatchUpMicros (or two periods, when that is longer) is caught
// up: the cycles it missed follow at once, so the mean period stays exact. A longer stall does
// not make the loop burst through the deadlines it missed (set-points a long way along the
// path at once): the schedule takes up the grid after it instead, and says how many deadlines
// it gave up. Neither bursts beyond the stall the loop halts the motion for (longStallUs).

#include <cstdint>

class LoopSchedule {
public:
    static constexpr std::uint64_t kResyncPeriods = 2;
    static constexpr std::uint64_t kCatchUpMicros = 20000;

    struct Arrival {
        std::uint64_t lateUs = 0;   // how long after its deadline the wait ended
        std::uint64_t skipped = 0;  // deadlines given up (resynchronised)
    };

    // The next deadline, or 0 before the first Begin.
    std::uint64_t Deadline() const { return deadline; }

    // A schedule for a wait that begins at now, in a cycle that began at cycleStart: a new
    // one unless the running one fits the period and mode and its deadline lies no more than
    // a period ahead (else a clock jumped or the period changed). Mode 1's first deadline is
    // the next multiple after now, mode 2's a period after the cycle's start. longStallUs: the
    // lateness the loop halts the motion for (0: none). True when it began a new one.
    bool Begin(std::uint64_t cycleStart, std::uint64_t now, std::uint64_t period, bool onMultiples,
               std::uint64_t longStallUs = 0);

    // The wait for Deadline() ended at now: how late, and the deadline after it (the grid
    // taken up again after a stall).
    Arrival Arrive(std::uint64_t now);

    // A new grid from the next wait on (after a pause of the schedule: idle, held).
    void Forget() { deadline = 0; }

private:
    std::uint64_t deadline = 0;
    std::uint64_t period = 0;
    bool onMultiples = false;
    std::uint64_t longStall = 0;
    std::uint64_t resyncUs = 0;  // a wake-up this late or more gives its deadlines up
};
