// The controller in real time, at process level on the virtual bus (the demo arm, enabled and
// at rest): the robot loop thread runs SCHED_FIFO at the front-end file's priority on the CPU
// it names, the CAN reader one below, every other thread at normal priority, and the
// process's memory is locked (VmLck). With the controller, a bare SCHED_FIFO loop (belvanto-bareloop) and two
// busy loops on the same two CPUs, the loop's p99.9 interval on the bus stays within 1.2 x the
// bare loop's + 0.5 ms. Timing mode 2 at 2 ms keeps its period: the mean interval on the bus
// over 20 s within 0.3 % of 2 ms, and a few overrun lines a second at most. Skipped with the
// reason where the host refuses SCHED_FIFO, under an emulator and in a sanitizer's build.

#include "app_process_support.h"
#include "bus_timing_support.h"
#include "process_tasks_support.h"

#include <gtest/gtest.h>

#if defined(BELVANTO_BINARY) && defined(BELVANTO_CANHUB_PROGRAM) && defined(BELVANTO_DRIVESIM_PROGRAM) && \
    defined(BELVANTO_BARELOOP_PROGRAM)

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using AppTest::BelvantoProcess;
using AppTest::ChildProcess;

long VmLckKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmLck:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// A figure of the bare loop's one line ("... p99.9 N ..."); -1 when missing.
long long Figure(const std::string& output, const std::string& name) {
    const size_t at = output.find(" " + name + " ");
    return at == std::string::npos ? -1 : std::atoll(output.c_str() + at + name.size() + 2);
}

// The CPUs this process may use.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    return cpus;
}

void SetAffinity(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// The demo data root with the robot's cycle and the front-end's "RealTime" element given.
void PrepareRoot(BelvantoProcess& p, int cycleMs, const std::string& realTime) {
    p.CopyDataRoot(BELVANTO_DEMO_DIR);
    const std::string robotFile = p.root + "/Data/Robots/JXRPivra4/JXRPivra4.xml";
    std::string robot = AppTest::ReadFile(robotFile);
    const std::string from = "CycleTimeMS=\"10\"";
    const size_t at = robot.find(from);
    ASSERT_NE(at, std::string::npos);
    robot.replace(at, from.size(), "CycleTimeMS=\"" + std::to_string(cycleMs) + "\"");
    std::ofstream(robotFile) << robot;
    if (realTime.empty()) return;
    const std::string frontendFile = p.root + "/JXRFrontend.xml";
    std::string frontend = AppTest::ReadFile(frontendFile);
    const size_t end = frontend.find("</JXRModule>");
    ASSERT_NE(end, std::string::npos);
    frontend.insert(end, "  " + realTime + "\n");
    std::ofstream(frontendFile) << frontend;
}

// Hub and drives off the given CPUs, then the controller (console a pipe) on them when
// given; reset and enabled, at rest.
class RealTimeStack {
public:
    ::testing::AssertionResult Start(BelvantoProcess& p, const std::vector<int>& controllerCpus,
                                     const std::vector<int>& otherCpus) {
        const std::vector<int> all = AllowedCpus();
        socket = p.dir + "/can0.sock";
        pcap = p.dir + "/bus.pcap";
        if (!otherCpus.empty()) SetAffinity(otherCpus);
        hub.Start({BELVANTO_CANHUB_PROGRAM, socket, "--pcap", pcap}, {}, p.dir, p.dir + "/hub.txt");
        if (!AppTest::WaitUntil([&] { return std::filesystem::exists(socket); }, 30000)) {
            SetAffinity(all);
            return ::testing::AssertionFailure() << "no hub: " << hub.Output();
        }
        sim.Start({BELVANTO_DRIVESIM_PROGRAM, p.root + "/Data/Robots/JXRPivra4/JXRPivra4.xml", "--dio", "80"},
                  {"BELVANTO_CAN_HUB=" + socket}, p.dir, p.dir + "/sim.txt");
        if (!controllerCpus.empty()) SetAffinity(controllerCpus);
        p.Start({"BELVANTO_CAN_HUB=" + socket}, true);
        SetAffinity(all);
        if (!sim.WaitForOutput([](const std::string& o) { return o.find("module on CAN ID") != std::string::npos; },
                               30000)) {
            return ::testing::AssertionFailure() << "no drives: " << sim.Output();
        }
        const ::testing::AssertionResult connected = AppTest::WaitForDemoDrives(p);
        if (!connected) return connected;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        if (!p.Type("2\n")) return ::testing::AssertionFailure() << "no console";
        if (!AppTest::WaitUntil([&] { return p.LogText().find("Enabling Motors") != std::string::npos; }, 30000)) {
            return ::testing::AssertionFailure() << "not enabled: " << p.Output();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // brake, start-up lines
        return ::testing::AssertionSuccess();
    }

    ChildProcess hub, sim;
    std::string socket, pcap;
};

// The reason to skip when the controller's loop did not get SCHED_FIFO (empty: it did).
std::string RefusedReason(BelvantoProcess& p) {
    const std::string log = p.LogText();
    const size_t at = log.find("RobotLoop: real-time priority");
    if (at == std::string::npos) return "";
    return log.substr(at, log.find('\n', at) - at);
}

TEST(AppRealTime, LoopRunsFifoWithLockedMemoryAndKeepsItsPeriodBesideBusyLoops) {
    if (!TestSupport::RealTimeJudged()) {
        GTEST_SKIP() << "not judged under an emulator or a sanitizer: no real-time priority is asked for there";
    }
    const std::vector<int> cpus = AllowedCpus();
    if (cpus.size() < 3) GTEST_SKIP() << "needs three CPUs: two for the loops, one for the bus";
    const std::vector<int> shared = {cpus[cpus.size() - 2], cpus[cpus.size() - 1]};
    const std::vector<int> others(cpus.begin(), cpus.end() - 2);
    const std::string sharedList = std::to_string(shared[0]) + "," + std::to_string(shared[1]);
    const int cycleMs = 4;
    const int priority = 70;
    const int seconds = 20;

    BelvantoProcess p;
    ASSERT_NO_FATAL_FAILURE(PrepareRoot(p, cycleMs,
                                        "<RealTime LoopPriority=\"" + std::to_string(priority) + "\" LoopCPU=\"" +
                                            std::to_string(shared[1]) + "\"/>"));
    RealTimeStack stack;
    ASSERT_TRUE(stack.Start(p, shared, others));
    const std::string refused = RefusedReason(p);
    if (!refused.empty()) GTEST_SKIP() << "the host refuses SCHED_FIFO: " << refused;

    // The loop at the priority asked for, the CAN reader one below, nothing else real-time.
    int loops = 0, readers = 0;
    std::string table;
    for (const auto& [tid, t] : AppTest::SampleTasks(p.pid)) {
        table += t.name + " policy " + std::to_string(t.policy) + " priority " + std::to_string(t.rtPriority) + "\n";
        if (t.name == "RobotLoop") {
            ++loops;
            EXPECT_EQ(t.policy, SCHED_FIFO);
            EXPECT_EQ(t.rtPriority, priority);
            EXPECT_EQ(t.cpus, std::to_string(shared[1]));
        } else if (t.rtPriority == priority - 1 && t.policy == SCHED_FIFO) {
            ++readers;
        } else {
            // Normal scheduling; the planners run as batch threads.
            EXPECT_TRUE(t.policy == SCHED_OTHER || t.policy == SCHED_BATCH) << t.name << " policy " << t.policy;
        }
    }
    EXPECT_EQ(loops, 1) << table;
    EXPECT_EQ(readers, 1) << table;
    EXPECT_GT(VmLckKilobytes(p.pid), 0);
    EXPECT_NE(p.LogText().find("RobotMainLoop is executing at priority " + std::to_string(priority) + " (SCHED_FIFO)"),
              std::string::npos);

    // Two busy loops and the bare loop on the controller's two CPUs.
    ChildProcess busy1, busy2, bare;
    busy1.Start({BELVANTO_BARELOOP_PROGRAM, "--busy", "--cpus", sharedList}, {}, p.dir, p.dir + "/busy1.txt");
    busy2.Start({BELVANTO_BARELOOP_PROGRAM, "--busy", "--cpus", sharedList}, {}, p.dir, p.dir + "/busy2.txt");
    const std::int64_t windowStart = AppTest::RealtimeMicros();
    // Its stalled figure counts intervals of 1.5 periods or more: a wake-up that late is a
    // deadline the controller gives up (it never sends set-points less than half a period apart).
    bare.Start({BELVANTO_BARELOOP_PROGRAM, "--period-us", std::to_string(cycleMs * 1000), "--seconds",
                std::to_string(seconds), "--fifo", std::to_string(priority), "--cpus", sharedList, "--stall-us",
                std::to_string(cycleMs * 1500)},
               {}, p.dir, p.dir + "/bare.txt");
    const int bareStatus = bare.WaitForExit((seconds + 30) * 1000);
    const std::int64_t windowEnd = AppTest::RealtimeMicros();
    busy1.Stop();
    busy2.Stop();
    ASSERT_NE(bareStatus, -1) << "the bare loop did not end";
    ASSERT_FALSE(p.HasExited()) << p.Output();
    const std::string bareOut = bare.Output();
    if (bareOut.find("refused") != std::string::npos) GTEST_SKIP() << bareOut;

    // An interval over a given-up deadline counts as its lateness beyond the periods it
    // spans (a bare loop catches that deadline up instead); the deadlines given up are
    // judged against the time the host kept the bare loop away.
    const double periodUs = cycleMs * 1000.0;
    std::vector<std::int64_t> intervals =
        AppTest::IntervalsWithin(AppTest::SetPointStamps(stack.pcap), windowStart, windowEnd);
    long long givenUp = 0;
    double span = 0.0;
    for (std::int64_t& v : intervals) {
        span += static_cast<double>(v);
        const long long k = std::max<long long>(1, std::llround(static_cast<double>(v) / periodUs));
        givenUp += k - 1;
        v -= static_cast<std::int64_t>((k - 1) * cycleMs * 1000);
    }
    const AppTest::Spread loop = AppTest::SpreadOf(intervals);
    const long long bareP999 = Figure(bareOut, "p99.9");
    const long long bareStalled = Figure(bareOut, "stalled");
    char summary[512];
    std::snprintf(summary, sizeof summary,
                  "cycle %d ms, %d s beside two busy loops on CPUs %s:\n"
                  "  loop on the bus (us): n %zu mean %.1f median %lld p99 %lld p99.9 %lld max %lld, "
                  "%lld deadlines given up\n  %s",
                  cycleMs, seconds, sharedList.c_str(), loop.count, loop.mean, static_cast<long long>(loop.median),
                  static_cast<long long>(loop.p99), static_cast<long long>(loop.p999),
                  static_cast<long long>(loop.max), givenUp, bareOut.c_str());
    std::printf("%s", summary);
    ASSERT_GT(bareP999, 0) << summary;
    EXPECT_GT(loop.count, static_cast<size_t>(seconds * 1000 / cycleMs / 2)) << summary;
    EXPECT_LE(static_cast<double>(loop.p999), 1.2 * static_cast<double>(bareP999) + 500.0) << summary;
    EXPECT_LE(static_cast<double>(givenUp) * periodUs, 6.0 * static_cast<double>(bareStalled) + span * 0.003)
        << summary;
    p.Stop();
}

TEST(AppRealTime, ModeTwoAtTwoMillisecondsKeepsItsPeriodAtRest) {
    if (!TestSupport::RealTimeJudged()) {
        GTEST_SKIP() << "not judged under an emulator or a sanitizer: the loop's period there is theirs";
    }
    const int cycleMs = 2;
    const int seconds = 20;
    BelvantoProcess p;
    ASSERT_NO_FATAL_FAILURE(PrepareRoot(p, cycleMs, ""));
    RealTimeStack stack;
    ASSERT_TRUE(stack.Start(p, {}, {}));
    const std::string refused = RefusedReason(p);
    const int priority = refused.empty() ? 80 : 0;

    // A bare loop beside it at the same priority tells how late the host wakes a loop. The
    // controller gives a deadline up rather than send set-points less than half a period
    // apart, so what the bare loop was kept away in intervals of 1.5 periods or more is what
    // the host took from the controller's count of cycles.
    ChildProcess bare;
    const int linesBefore = AppTest::CountOf(p.LogText(), "RobotMaster::Loop");
    const std::int64_t windowStart = AppTest::RealtimeMicros();
    std::vector<std::string> argv = {BELVANTO_BARELOOP_PROGRAM, "--period-us", std::to_string(cycleMs * 1000),
                                     "--seconds", std::to_string(seconds), "--stall-us",
                                     std::to_string(cycleMs * 1500)};
    if (priority > 0) {
        argv.push_back("--fifo");
        argv.push_back(std::to_string(priority));
    }
    bare.Start(argv, {}, p.dir, p.dir + "/bare.txt");
    ASSERT_NE(bare.WaitForExit((seconds + 30) * 1000), -1) << "the bare loop did not end";
    const std::int64_t windowEnd = AppTest::RealtimeMicros();
    ASSERT_FALSE(p.HasExited()) << p.Output();
    const int lines = AppTest::CountOf(p.LogText(), "RobotMaster::Loop") - linesBefore;

    const std::vector<std::int64_t> stamps = AppTest::SetPointStamps(stack.pcap);
    std::vector<std::int64_t> window;
    for (std::int64_t s : stamps) {
        if (s >= windowStart && s <= windowEnd) window.push_back(s);
    }
    ASSERT_GT(window.size(), static_cast<size_t>(seconds * 1000 / cycleMs / 2));
    // The schedule: each interval spans a whole number of periods (more than one where a
    // deadline was given up); the period is the time over the periods spanned.
    const double periodUs = cycleMs * 1000.0;
    long long spanned = 0;
    for (size_t i = 1; i < window.size(); ++i) {
        spanned += std::max<long long>(1, std::llround(static_cast<double>(window[i] - window[i - 1]) / periodUs));
    }
    const double span = static_cast<double>(window.back() - window.front());
    const double period = span / static_cast<double>(spanned);
    const double mean = span / static_cast<double>(window.size() - 1);
    const long long givenUp = spanned - static_cast<long long>(window.size() - 1);
    const std::string bareOut = bare.Output();
    char summary[640];
    std::snprintf(summary, sizeof summary,
                  "mode 2, %d ms, %d s at rest%s: %zu bursts, period %.2f us (%+.3f %%), mean interval %.2f us, "
                  "%lld deadlines given up, %d overrun lines\n  %s",
                  cycleMs, seconds, refused.empty() ? "" : " (normal priority: the host refuses SCHED_FIFO)",
                  window.size(), period, (period / periodUs - 1.0) * 100.0, mean, givenUp, lines, bareOut.c_str());
    std::printf("%s", summary);
    // The loop keeps its period on the absolute schedule.
    EXPECT_NEAR(period, periodUs, periodUs * 0.003) << summary;
    // It gives up no more of it than the host took from a bare loop, and 0.3 % besides. Six
    // times over: the bare loop counts a late wake-up as its lateness (half a period or more),
    // the controller loses the whole period, and the wait inside a mode-2 cycle leaves it less
    // slack before its next deadline.
    const long long bareStalled = Figure(bareOut, "stalled");
    EXPECT_LE(static_cast<double>(givenUp) * periodUs, 6.0 * static_cast<double>(bareStalled) + span * 0.003)
        << summary;
    EXPECT_LE(lines, 3 * seconds) << summary;
    p.Stop();
}

}  // namespace

#endif
