#include "control/LoopSchedule.h"

#include <algorithm>

bool LoopSchedule::Begin(std::uint64_t cycleStart, std::uint64_t now, std::uint64_t newPeriod, bool multiples,
                         std::uint64_t longStallUs) {
    if (deadline != 0 && newPeriod == period && multiples == onMultiples && longStallUs == longStall &&
        deadline <= now + newPeriod) {
        return false;
    }
    period = std::max<std::uint64_t>(newPeriod, 1);
    onMultiples = multiples;
    longStall = longStallUs;
    resyncUs = std::max(kResyncPeriods * period, kCatchUpMicros);
    if (longStall > 0) resyncUs = std::min(resyncUs, longStall);
    // Mode 1: always later than now, also from an exact multiple.
    deadline = onMultiples ? now + period - now % period : std::max(cycleStart + period, now);
    return true;
}

LoopSchedule::Arrival LoopSchedule::Arrive(std::uint64_t now) {
    Arrival arrival;
    arrival.lateUs = now > deadline ? now - deadline : 0;
    if (arrival.lateUs >= resyncUs) {
        // The grid from the slot the stall ended in: mode 1 its multiple, mode 2 now.
        const std::uint64_t resumed = onMultiples ? now - now % period : now;
        arrival.skipped = (resumed - deadline) / period;
        deadline = resumed;
    }
    deadline += period;
    return arrival;
}
