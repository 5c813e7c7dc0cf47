#include "control/loop/LoopSchedule.h"

#include <algorithm>

bool LoopSchedule::Begin(std::uint64_t cycleStart, std::uint64_t now, std::uint64_t newPeriod, bool multiples,
                         std::uint64_t lastEndUs) {
    const bool fresh =
        deadline == 0 || newPeriod != period || multiples != onMultiples || deadline > now + newPeriod;
    if (fresh) {
        period = std::max<std::uint64_t>(newPeriod, 1);
        onMultiples = multiples;
        // Mode 1: always later than now, also from an exact multiple.
        deadline = onMultiples ? now + period - now % period : std::max(cycleStart + period, now);
    }
    // Late is judged against the grid and against a period after the last cycle's end: a
    // cycle that follows a late one is not late itself.
    due = lastEndUs != 0 ? std::max(deadline, lastEndUs + period) : deadline;
    skipped = 0;
    // A late cycle takes up the grid after it: the deadlines it missed are given up, not
    // caught up with set-points sent back to back.
    const std::uint64_t earliest = lastEndUs + period / kMinGapDivisor;
    if (lastEndUs != 0 && deadline < earliest) {
        skipped = (earliest - deadline + period - 1) / period;
        deadline += skipped * period;
    }
    return fresh;
}

LoopSchedule::Arrival LoopSchedule::Arrive(std::uint64_t now) {
    Arrival arrival;
    arrival.lateUs = now > due ? now - due : 0;
    arrival.skipped = skipped;
    skipped = 0;
    deadline += period;
    return arrival;
}
