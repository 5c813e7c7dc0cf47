// belvanto-bareloop [--period-us N] [--seconds S] [--fifo PRIO] [--cpus LIST] [--stall-us N] [--busy]
//
// The yardstick for the robot loop's timing: a bare loop that sleeps to absolute deadlines
// of the period (clock_nanosleep on CLOCK_MONOTONIC, deadline += period) and records when
// each wake-up came, under SCHED_FIFO at PRIO when given (skipped with a line where the
// system refuses) and on the CPUs of LIST (e.g. "2,3"). At the end it prints one line:
//
//   bareloop: policy SCHED_FIFO 80 n 9999 mean 1000.0 median 1000 p99 1012 p99.9 1040 max 1101 stalled 0 (us)
//
// stalled: the time the host kept it away in intervals of --stall-us or more (default two
// periods), beyond the period each: what a loop that gives up deadlines missed by that much
// would lose.
//
// --busy spins instead (a load beside the loop under test) until SIGTERM.

#include "core/RealTime.h"

#include <sched.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::atomic<bool> stop{false};

void OnSignal(int) { stop.store(true); }

std::int64_t NowMicros() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

bool PinTo(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t at = 0;
    while (at < list.size()) {
        const size_t comma = list.find(',', at);
        const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        CPU_SET(std::atoi(item.c_str()), &set);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::int64_t At(const std::vector<std::int64_t>& sorted, double p) {
    return sorted.empty() ? 0 : sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5)];
}

int Usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--period-us N] [--seconds S] [--fifo PRIO] [--cpus LIST] [--stall-us N] [--busy]\n",
                 program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t periodUs = 1000;
    double seconds = 10.0;
    int fifo = 0;
    std::string cpus;
    bool busy = false;
    std::int64_t stallUs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--period-us" && i + 1 < argc) {
            periodUs = std::atoll(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--fifo" && i + 1 < argc) {
            fifo = std::atoi(argv[++i]);
        } else if (a == "--cpus" && i + 1 < argc) {
            cpus = argv[++i];
        } else if (a == "--stall-us" && i + 1 < argc) {
            stallUs = std::atoll(argv[++i]);
        } else if (a == "--busy") {
            busy = true;
        } else {
            return Usage(argv[0]);
        }
    }
    if (periodUs <= 0 || seconds <= 0.0) return Usage(argv[0]);
    if (stallUs <= 0) stallUs = 2 * periodUs;
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    if (!cpus.empty() && !PinTo(cpus)) std::printf("bareloop: pinning to %s refused\n", cpus.c_str());
    if (busy) {
        while (!stop.load(std::memory_order_relaxed)) {
        }
        return 0;
    }
    if (fifo > 0) {
        const RealTime::Outcome outcome = RealTime::SetFifo(0, fifo);
        if (!outcome.ok) std::printf("bareloop: SCHED_FIFO %d refused: %s\n", fifo, outcome.reason.c_str());
    }
    const char* policy = "";
    int priority = 0;
    RealTime::CurrentPolicy(&policy, &priority);

    std::vector<std::int64_t> intervals;
    intervals.reserve(static_cast<size_t>(seconds * 1e6 / static_cast<double>(periodUs)) + 16);
    const std::int64_t start = NowMicros();
    const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e6);
    std::int64_t deadline = start;
    std::int64_t last = -1;
    while (!stop.load()) {
        deadline += periodUs;
        const timespec target{static_cast<time_t>(deadline / 1000000), static_cast<long>(deadline % 1000000) * 1000};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR && !stop.load()) {
        }
        const std::int64_t now = NowMicros();
        if (last >= 0) intervals.push_back(now - last);
        last = now;
        if (now >= end) break;
    }
    double sum = 0.0;
    long long stalled = 0;
    for (std::int64_t v : intervals) {
        sum += static_cast<double>(v);
        if (v >= stallUs) stalled += v - periodUs;
    }
    const double mean = intervals.empty() ? 0.0 : sum / static_cast<double>(intervals.size());
    std::sort(intervals.begin(), intervals.end());
    std::printf("bareloop: policy %s %d n %zu mean %.1f median %lld p99 %lld p99.9 %lld max %lld stalled %lld (us)\n",
                policy, priority, intervals.size(), mean, static_cast<long long>(At(intervals, 0.5)),
                static_cast<long long>(At(intervals, 0.99)), static_cast<long long>(At(intervals, 0.999)),
                static_cast<long long>(intervals.empty() ? 0 : intervals.back()), stalled);
    return 0;
}
