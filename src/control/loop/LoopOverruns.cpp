/*
 * Tracks cycle overruns in episodes. The first cycle over 1.2 periods opens an episode and logs
 * its time. Later overruns and skipped cycles add to it, a summary goes out at intervals while the
 * count grows, and a quiet spell closes it with a last report. TakeFigures hands out the running
 * totals and zeroes them.
 */
#include "control/loop/LoopOverruns.h"

#include "core/LogSingleton.h"

void LoopOverruns::Cycle(std::uint64_t now, std::uint64_t actualUs, std::uint64_t periodUs, std::uint64_t skipped) {
    if (skipped > 0) skippedCycles.fetch_add(static_cast<int>(skipped));
    // 1.2 periods, in 64 bits: a long period times 12 does not fit an int.
    const bool overrun = actualUs * 10 > periodUs * 12;
    // Example: with a period of 1000 µs, 1250 µs gives 12500 > 12000, an overrun; 1200 µs gives
    // 12000, which is not one.
    if (overrun) {
        overruns.fetch_add(1);
        lastOverrunUs = now;
        if (!open) {
            open = true;
            lastReportUs = now;
            count = 0;
            // The opening overrun is already in the log, so a summary waits for at least a second
            // one.
            countReported = 1;
            worstUs = 0;
            skippedInEpisode = 0;
            LogSingleton::instance()->FormatNowStamp(since, sizeof since);
            LogSingleton::instance()->addFormat("RobotMaster::Loop - CycleTime exceeded: %lld us",
                                                static_cast<long long>(actualUs));
        }
        ++count;
        if (actualUs > worstUs) worstUs = actualUs;
    }
    if (!open) return;
    skippedInEpisode += skipped;
    if (now - lastOverrunUs >= kQuietUs) {
        Report("overruns ended:");
        open = false;
    } else if (now - lastReportUs >= kSummaryUs && count > countReported) {
        Report("overruns go on:");
        lastReportUs = now;
        countReported = count;
    }
}

void LoopOverruns::Report(const char* what) const {
    LogSingleton::instance()->addFormat("RobotMaster::Loop - %s %ld cycles over 1.2 periods since %s (worst %lld "
                                        "us, %lld cycles skipped)",
                                        what, count, since, static_cast<long long>(worstUs),
                                        static_cast<long long>(skippedInEpisode));
}

LoopOverruns::Figures LoopOverruns::TakeFigures() {
    Figures f;
    // Each total is read and zeroed in one atomic step, so a count added meanwhile falls into this
    // take or the next.
    f.overruns = overruns.exchange(0);
    f.skipped = skippedCycles.exchange(0);
    return f;
}
