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

#include <chrono>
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
    bare.Start({BELVANTO_BARELOOP_PROGRAM, "--period-us", std::to_string(cycleMs * 1000), "--seconds",
                std::to_string(seconds), "--fifo", std::to_string(priority), "--cpus", sharedList},
               {}, p.dir, p.dir + "/bare.txt");
    const int bareStatus = bare.WaitForExit((seconds + 30) * 1000);
    const std::int64_t windowEnd = AppTest::RealtimeMicros();
    busy1.Stop();
    busy2.Stop();
    ASSERT_NE(bareStatus, -1) << "the bare loop did not end";
    ASSERT_FALSE(p.HasExited()) << p.Output();
    const std::string bareOut = bare.Output();
    if (bareOut.find("refused") != std::string::npos) GTEST_SKIP() << bareOut;

    const AppTest::Spread loop =
        AppTest::SpreadOf(AppTest::IntervalsWithin(AppTest::SetPointStamps(stack.pcap), windowStart, windowEnd));
    const long long bareP999 = Figure(bareOut, "p99.9");
    char summary[512];
    std::snprintf(summary, sizeof summary,
                  "cycle %d ms, %d s beside two busy loops on CPUs %s:\n"
                  "  loop on the bus (us): n %zu mean %.1f median %lld p99 %lld p99.9 %lld max %lld\n  %s",
                  cycleMs, seconds, sharedList.c_str(), loop.count, loop.mean, static_cast<long long>(loop.median),
                  static_cast<long long>(loop.p99), static_cast<long long>(loop.p999),
                  static_cast<long long>(loop.max), bareOut.c_str());
    std::printf("%s", summary);
    ASSERT_GT(bareP999, 0) << summary;
    EXPECT_GT(loop.count, static_cast<size_t>(seconds * 1000 / cycleMs / 2)) << summary;
    EXPECT_LE(static_cast<double>(loop.p999), 1.2 * static_cast<double>(bareP999) + 500.0) << summary;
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

    // A bare loop beside it at the same priority tells a host that stalls everything.
    ChildProcess bare;
    const int linesBefore = AppTest::CountOf(p.LogText(), "RobotMaster::Loop");
    const std::int64_t windowStart = AppTest::RealtimeMicros();
    // Stalls the controller catches up (shorter than 20 ms) cost its mean nothing.
    std::vector<std::string> argv = {BELVANTO_BARELOOP_PROGRAM, "--period-us", std::to_string(cycleMs * 1000),
                                     "--seconds", std::to_string(seconds), "--stall-us", "20000"};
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
    const double mean = static_cast<double>(window.back() - window.front()) / static_cast<double>(window.size() - 1);
    const std::string bareOut = bare.Output();
    char summary[512];
    std::snprintf(summary, sizeof summary,
                  "mode 2, %d ms, %d s at rest%s: %zu bursts, mean interval %.2f us (%+.3f %%), %d overrun lines\n  %s",
                  cycleMs, seconds, refused.empty() ? "" : " (normal priority: the host refuses SCHED_FIFO)",
                  window.size(), mean, (mean / (cycleMs * 1000.0) - 1.0) * 100.0, lines, bareOut.c_str());
    std::printf("%s", summary);
    // A stall of 20 ms or more gives its deadlines up: a host whose stalls of a bare loop
    // beside it that long add up to half the tolerance is too busy to judge the mean by.
    const long long bareStalled = Figure(bareOut, "stalled");
    if (bareStalled > static_cast<long long>(seconds * 1e6 * 0.0015)) {
        GTEST_SKIP() << "the host stalled a bare loop beside the controller for " << bareStalled
                     << " us in all: too busy to judge the mean period by\n"
                     << summary;
    }
    EXPECT_NEAR(mean, cycleMs * 1000.0, cycleMs * 1000.0 * 0.003) << summary;
    EXPECT_LE(lines, 3 * seconds) << summary;
    p.Stop();
}

}  // namespace

#endif
