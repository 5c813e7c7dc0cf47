#pragma once

// The robot loop's overruns, told as episodes: a cycle longer than 1.2 periods opens one
// with "RobotMaster::Loop - CycleTime exceeded: N us"; while it lasts a line every
// kSummaryUs sums it up, and a second without an overrun closes it with one more line (the
// count, the worst cycle, the deadlines given up, since when). So a host that keeps the loop
// late costs a few lines a minute, not one per cycle. The counts also go to the statistics
// line. Loop thread only, except TakeFigures.

#include <atomic>
#include <cstdint>

class LoopOverruns {
public:
    static constexpr std::uint64_t kQuietUs = 1000000;
    static constexpr std::uint64_t kSummaryUs = 5000000;

    // A cycle that began at now, actualUs after the one before; skipped: deadlines the
    // schedule gave up before it.
    void Cycle(std::uint64_t now, std::uint64_t actualUs, std::uint64_t periodUs, std::uint64_t skipped);

    struct Figures {
        int overruns = 0;  // cycles longer than 1.2 periods
        int skipped = 0;   // deadlines given up after stalls
    };
    // The figures since the last call (any thread).
    Figures TakeFigures();

private:
    void Report(const char* what) const;

    bool open = false;
    std::uint64_t lastOverrunUs = 0;
    std::uint64_t lastReportUs = 0;
    long count = 0;
    long countReported = 0;
    std::uint64_t worstUs = 0;
    std::uint64_t skippedInEpisode = 0;
    char since[32] = {};  // the log stamp of the episode's first overrun
    std::atomic<int> overruns{0};
    std::atomic<int> skippedCycles{0};
};
