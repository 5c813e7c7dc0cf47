// The idle controller: the demo robot reset and enabled, at rest, no client. Over a window
// the process's threads are read from /proc (CPU time and context switches, which count
// every wake-up), the loop's set-points are timed on the bus recording and a bare loop in
// this process sleeps to the same deadlines beside it. The bounds asserted are loose (a CI
// host is busy); the figures are printed. BELVANTO_IDLE_SECONDS sets the window (default 5),
// BELVANTO_IDLE_BINARY another build of the controller to measure.

#include "app_process_support.h"
#include "bus_timing_support.h"
#include "host_stall_support.h"
#include "process_tasks_support.h"

#include <gtest/gtest.h>

#if defined(BELVANTO_BINARY) && defined(BELVANTO_CANHUB_PROGRAM) && defined(BELVANTO_DRIVESIM_PROGRAM) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using AppTest::BelvantoProcess;
using AppTest::ChildProcess;


// A bare loop beside the controller: sleeps to absolute deadlines of the same period and
// records how late each wake-up comes, as a cycle interval.
class BareLoop {
public:
    explicit BareLoop(int periodMs) : periodNs(static_cast<std::int64_t>(periodMs) * 1000000) {
        thread = std::thread([this] { Run(); });
    }
    ~BareLoop() {
        stop.store(true);
        if (thread.joinable()) thread.join();
    }
    std::vector<std::int64_t> Intervals() {
        stop.store(true);
        if (thread.joinable()) thread.join();
        return intervals;
    }

private:
    void Run() {
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        std::int64_t last = -1;
        while (!stop.load()) {
            next.tv_nsec += periodNs;
            while (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::int64_t us = static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
            if (last >= 0) intervals.push_back(us - last);
            last = us;
        }
    }

    std::int64_t periodNs;
    std::atomic<bool> stop{false};
    std::vector<std::int64_t> intervals;
    std::thread thread;
};

// Busy and total time of all processors together (/proc/stat), in clock ticks.
struct HostTimes {
    long long busy = 0;
    long long total = 0;
};

HostTimes ReadHostTimes() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    HostTimes t;
    t.busy = user + nice + system + irq + softirq + steal;
    t.total = t.busy + idle + iowait;
    return t;
}

// Processors the host kept busy between two readings (0 when it cannot tell).
double BusyProcessors(const HostTimes& from, const HostTimes& to) {
    const long long total = to.total - from.total;
    if (total <= 0) return 0.0;
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<double>(to.busy - from.busy) / static_cast<double>(total) * static_cast<double>(n > 0 ? n : 1);
}

int IdleSeconds() {
    const char* text = std::getenv("BELVANTO_IDLE_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 5;
}

struct IdleCase {
    int cycleMs;
    double maxCpuPercent;    // whole process, of one core
    double maxWakeupsPerS;   // the process without the CAN reader
};

class AppIdle : public ::testing::TestWithParam<IdleCase> {};

void MeasureIdle(const IdleCase& c, AppTest::HostAttempt& attempt);

TEST_P(AppIdle, EnabledRobotAtRestWithoutClientsLeavesTheCoreAlone) {
    const IdleCase c = GetParam();
    AppTest::RunJudgingTheHost(AppTest::HostWindow::Demo(c.cycleMs), [&](AppTest::HostAttempt& attempt) {
        MeasureIdle(c, attempt);
    });
}

void MeasureIdle(const IdleCase& c, AppTest::HostAttempt& attempt) {
    BelvantoProcess p;
    p.CopyDataRoot(BELVANTO_DEMO_DIR);
    const std::string robotFile = p.root + "/Data/Robots/JXRPivra4/JXRPivra4.xml";
    {
        std::string text = AppTest::ReadFile(robotFile);
        const std::string from = "CycleTimeMS=\"10\"";
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), "CycleTimeMS=\"" + std::to_string(c.cycleMs) + "\"");
        std::ofstream(robotFile) << text;
    }

    // The hub records the bus; the drives answer every set-point.
    ChildProcess hub, sim;
    const std::string socket = p.dir + "/can0.sock";
    const std::string pcap = p.dir + "/bus.pcap";
    hub.Start({BELVANTO_CANHUB_PROGRAM, socket, "--pcap", pcap}, {}, p.dir, p.dir + "/hub.txt");
    ASSERT_TRUE(AppTest::WaitUntil([&] { return std::filesystem::exists(socket); }, 30000)) << hub.Output();
    sim.Start({BELVANTO_DRIVESIM_PROGRAM, robotFile, "--dio", "80"}, {"BELVANTO_CAN_HUB=" + socket}, p.dir,
              p.dir + "/sim.txt");
    ASSERT_TRUE(sim.WaitForOutput([](const std::string& o) { return o.find("module on CAN ID") != std::string::npos; },
                                  30000))
        << sim.Output();

    const char* other = std::getenv("BELVANTO_IDLE_BINARY");
    p.Start({"BELVANTO_CAN_HUB=" + socket}, true, other != nullptr && *other != 0 ? other : BELVANTO_BINARY);
    ASSERT_TRUE(AppTest::WaitForDemoDrives(p));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(p.Type("2\n"));  // reset and enable, as the demo script does
    ASSERT_TRUE(AppTest::WaitUntil([&] { return p.LogText().find("Enabling Motors") != std::string::npos; }, 30000))
        << p.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // brake, start-up lines

    const int seconds = IdleSeconds();
    BareLoop bare(c.cycleMs);
    const std::int64_t windowStart = AppTest::RealtimeMicros();
    const std::map<int, AppTest::TaskSample> before = AppTest::SampleTasks(p.pid);
    const HostTimes hostBefore = ReadHostTimes();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::map<int, AppTest::TaskSample> after = AppTest::SampleTasks(p.pid);
    const HostTimes hostAfter = ReadHostTimes();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::int64_t windowEnd = AppTest::RealtimeMicros();
    const std::vector<std::int64_t> bareIntervals = bare.Intervals();
    ASSERT_FALSE(p.HasExited()) << p.Output();
    attempt.Saw(p.Output());

    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double cpu = 0.0, wakeups = 0.0, readerWakeups = 0.0;
    std::ostringstream table;
    table << "cycle " << c.cycleMs << " ms, " << seconds << " s idle, per thread (CPU % of a core, wake-ups/s):\n";
    for (const auto& [tid, a] : after) {
        const auto b = before.find(tid);
        const long long ticks = a.ticks - (b != before.end() ? b->second.ticks : 0);
        const long long switches = a.switches - (b != before.end() ? b->second.switches : 0);
        const double threadCpu = 100.0 * static_cast<double>(ticks) / tick / wall;
        const double threadWakeups = static_cast<double>(switches) / wall;
        cpu += threadCpu;
        wakeups += threadWakeups;
        if (a.name == "CanReader") readerWakeups += threadWakeups;
        if (ticks > 0 || switches > 0) {
            char line[128];
            std::snprintf(line, sizeof line, "  %-16s %6.2f %8.1f%s\n", a.name.c_str(), threadCpu, threadWakeups,
                          a.rtPriority > 0 ? ("   real-time " + std::to_string(a.rtPriority)).c_str() : "");
            table << line;
        }
    }
    const std::vector<std::int64_t> loopIntervals =
        AppTest::IntervalsWithin(AppTest::SetPointStamps(pcap), windowStart, windowEnd);
    const AppTest::Spread loop = AppTest::SpreadOf(loopIntervals);
    const AppTest::Spread bareSpread = AppTest::SpreadOf(bareIntervals);
    char summary[512];
    std::snprintf(summary, sizeof summary,
                  "  process: %.2f %% CPU, %.1f wake-ups/s\n"
                  "  loop on the bus (us):  n %zu median %lld p99 %lld p99.9 %lld max %lld\n"
                  "  bare loop (us):        n %zu median %lld p99 %lld p99.9 %lld max %lld\n",
                  cpu, wakeups, loop.count, static_cast<long long>(loop.median), static_cast<long long>(loop.p99),
                  static_cast<long long>(loop.p999), static_cast<long long>(loop.max), bareSpread.count,
                  static_cast<long long>(bareSpread.median), static_cast<long long>(bareSpread.p99),
                  static_cast<long long>(bareSpread.p999), static_cast<long long>(bareSpread.max));
    table << summary;
    // Everything else on the host: the bus's two small processes and whatever else runs.
    const double others = BusyProcessors(hostBefore, hostAfter) - cpu / 100.0;
    char host[96];
    std::snprintf(host, sizeof host, "  rest of the host: %.2f processors busy\n", others);
    table << host;
    std::printf("%s", table.str().c_str());

    // The loop kept its period on the bus.
    EXPECT_GT(loop.count, static_cast<size_t>(seconds * 1000 / c.cycleMs / 2)) << table.str();
    p.Stop();
    // Under an emulator the CPU is the emulator's and the emulated simulators answer frame by
    // frame: the figures say nothing of the board.
    if (TestSupport::UnderEmulator()) {
        GTEST_SKIP() << "CPU and wake-ups not judged under an emulator (the figures are the emulator's)";
    }
    EXPECT_LT(cpu, c.maxCpuPercent) << table.str();
    // The drives' answers wake the CAN reader once a cycle when they come together; on a host
    // whose other processes keep a processor busy the simulator's answers come one by one,
    // and the reader wakes for each: that count is the host's, not the controller's.
    if (others > 1.0) {
        GTEST_SKIP() << AppTest::HostSkipped("wake-ups not judged: the rest of the host kept " +
                                             std::to_string(others) +
                                             " processors busy in the window, which spreads the drives' answers");
    }
    EXPECT_LT(wakeups - readerWakeups, c.maxWakeupsPerS) << table.str();
    // The reader, at real-time priority, takes each answer as it arrives: at most once per
    // answer of the demo's five modules (four drives, the I/O module) a cycle.
    const double answersPerS = 5.0 * 1000.0 / c.cycleMs;
    EXPECT_LT(readerWakeups, 1.1 * answersPerS + 20.0) << table.str();
}

// Loose bounds: the CPU of a quiet host is several times lower. Wake-ups without the CAN
// reader: the loop's one a cycle, the main loop's 110 a second and a few of the other
// threads; a quiet host showed about 220, 370 and 1,120. The reader's own count follows how
// the simulator's answers come (together or one by one): 260 to 700 a second at 4 ms.
INSTANTIATE_TEST_SUITE_P(Cycles, AppIdle,
                         ::testing::Values(IdleCase{10, 15.0, 300.0}, IdleCase{4, 20.0, 450.0},
                                           IdleCase{1, 20.0, 1400.0}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) {
                             return "Cycle" + std::to_string(info.param.cycleMs) + "ms";
                         });

}  // namespace

#endif
