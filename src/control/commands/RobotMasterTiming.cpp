// The loop's microsecond clock.
#include "control/loop/LoopClock.h"
#include "control/commands/RobotMaster.h"

#include <cerrno>
#include <ctime>

// Truncates to whole microseconds, so 2 s and 1 500 999 ns give 2 001 500 µs and the last 999 ns
// are dropped.
std::uint64_t ToMicroSec(const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000ULL +
           static_cast<std::uint64_t>(t.tv_nsec) / 1000ULL;
}

// The reverse split: 2 001 500 µs gives 2 s and 500 000 000 ns, so tv_nsec always stays below one
// second.
timespec FromMicroSec(std::uint64_t us) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(us / 1000000ULL);
    t.tv_nsec = static_cast<long>((us % 1000000ULL) * 1000ULL);
    return t;
}

std::uint64_t MonotonicLoopClock::NowMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return ToMicroSec(now);
}

void MonotonicLoopClock::SleepUntilMicros(std::uint64_t deadline) {
    const timespec target = FromMicroSec(deadline);
    // clock_nanosleep returns its error number rather than setting errno, so the loop tests the
    // return value; a deadline already past returns at once.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
        // A signal: sleep on to the same absolute time.
    }
}

// Busy-waits on the monotonic clock, keeping a core busy until the deadline, and returns at once
// if it has already passed.
void MonotonicLoopClock::SpinUntilMicros(std::uint64_t deadline) {
    while (NowMicros() < deadline) {
    }
}
