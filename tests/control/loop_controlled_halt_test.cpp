// Operator commands on a moving program, measured on the set-points the loop sends: pause,
// stop and referencing brake along the path within the joints' accelerations; reset and
// enable are refused while a program runs, and a reset at rest never steps back.
#include "loop_test_fixture.h"
#include "testsupport/TestSupport.h"
#include "testsupport/RobotMasterTestAccess.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

using namespace ControlTest;

namespace {

// The gantry's A1 limits (robot file of the fixture) and its cycle.
constexpr double kVel = 80.0;
constexpr double kAcc = 400.0;
constexpr double kCycleS = 0.020;

class ControlledHaltTest : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        if (IsSkipped()) return;
        InitPlannedGantry();
        RobotMasterTestAccess::DebugMode(master) = false;
        const std::string programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
        WriteText(programs + "LongA1.xml",
                  "<?xml version=\"1.0\"?>\n<Program>\n  <Joint Nr=\"1\" a1=\"400\" a2=\"0\" a3=\"0\" "
                  "velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" />\n</Program>\n");
        ASSERT_EQ(master.GetMainInterpreter().LoadProgramSynchronous("LongA1.xml", true), 0);
        Cycles(1);
    }

    void Record() { a1.push_back(Live().jointSet[0]); }
    void Cycle() {
        Cycles(1);
        Record();
    }
    double Speed() const {
        const std::size_t n = a1.size();
        return n < 2 ? 0.0 : (a1[n - 1] - a1[n - 2]) / kCycleS;
    }
    // Starts the program and cycles until A1 cruises at its speed limit.
    void Cruise() {
        master.StartProgram();
        ASSERT_TRUE(master.GetMainInterpreter().IsReplayRunning());
        // The planner runs on its own thread: while nothing moves it is given time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Speed() < kVel * 0.999 && std::chrono::steady_clock::now() < until) {
            Cycle();
            if (Speed() == 0.0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(Speed(), kVel * 0.999);
    }
    // Runs command on a thread of its own, as a client's command arrives, while this
    // thread cycles the loop; the cycles until it returned.
    int WhileCycling(const std::function<void()>& command) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            command();
            done.store(true);
        });
        int cycles = 0;
        while (!done.load() && cycles < 2000) {
            Cycle();
            ++cycles;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        t.join();
        return cycles;
    }
    void ExpectWithinLimits() const {
        for (std::size_t i = 2; i < a1.size(); ++i) {
            EXPECT_LE(std::fabs(a1[i] - a1[i - 1]) / kCycleS, 1.01 * kVel) << "cycle " << i;
            EXPECT_LE(std::fabs(a1[i] - 2.0 * a1[i - 1] + a1[i - 2]) / (kCycleS * kCycleS), 1.15 * kAcc)
                << "cycle " << i;
        }
    }

    std::vector<double> a1;
};

struct HaltRow {
    const char* name;
    std::function<void(RobotMaster&)> command;
    IPO::RunState after;
};

// Pause, stop and referencing of a joint while A1 cruises: the set-points brake along the
// path within A1's acceleration, then the pause or stop takes effect.
TEST_F(ControlledHaltTest, PauseStopAndReferenceBrakeAlongThePath) {
    const HaltRow rows[] = {
        {"pause", [](RobotMaster& m) { m.PauseProgram(IPO::STOP_USER); }, IPO::RUNSTATE_PAUSED},
        {"stop", [](RobotMaster& m) { m.StopProgram(IPO::STOP_USER); }, IPO::RUNSTATE_STOPPED},
        {"reference", [](RobotMaster& m) { m.ReferenceJoint(1); }, IPO::RUNSTATE_STOPPED},
    };
    for (const HaltRow& row : rows) {
        SCOPED_TRACE(row.name);
        a1.clear();
        master.StopProgram(IPO::STOP_USER);
        Cycles(2);
        // From where the last row left A1: back to the start first, well within the program.
        Live().jointSet[0] = 0.0f;
        Live().jointAct[0] = 0.0f;
        master.GetKinematic()->SetJoints(Live().jointSet, false);
        Cycles(1);
        ASSERT_NO_FATAL_FAILURE(Cruise());
        TestSupport::LogCapture log;
        const int cycles = WhileCycling([&] { row.command(master); });
        EXPECT_EQ(master.GetMainInterpreter().GetRunState(), row.after);
        // Braking from 80 mm/s at 400 mm/s^2 with its jerk-limited ends: not one cycle.
        EXPECT_GE(cycles * kCycleS, kVel / kAcc);
        EXPECT_TRUE(log.Contains("the motion brakes along its path")) << log.Joined();
        for (int n = 0; n < 5; ++n) Cycle();
        EXPECT_EQ(a1[a1.size() - 1], a1[a1.size() - 5]) << "at rest";
        ExpectWithinLimits();
    }
}

// A paused program resumes on its path from where it stopped, within the limits, to its end.
TEST_F(ControlledHaltTest, AResumeAfterAControlledPauseEndsOnTheTarget) {
    TestSupport::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(Cruise());
    WhileCycling([&] { master.PauseProgram(IPO::STOP_USER); });
    ASSERT_EQ(master.GetMainInterpreter().GetRunState(), IPO::RUNSTATE_PAUSED) << log.Joined();
    master.StartProgram();
    // Until the end of the pass (the master repeats the program). The resumed path is
    // planned on the planner's thread, which a busy host may keep waiting: bounded by time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (a1.back() < 400.0 - 1e-3 && std::chrono::steady_clock::now() < until) {
        Cycle();
        if (Speed() == 0.0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_NEAR(a1.back(), 400.0, 1e-3) << log.Joined();
    master.StopProgram(IPO::STOP_USER);
    ExpectWithinLimits();
    if (HasFailure()) ADD_FAILURE() << log.Joined();
}

// Reset and enable while the program runs: refused with one line; the motion goes on
// without a gap or a step back.
TEST_F(ControlledHaltTest, ResetAndEnableWhileRunningAreRefused) {
    ASSERT_NO_FATAL_FAILURE(Cruise());
    const struct {
        const char* name;
        std::function<void()> command;
        const char* line;
    } rows[] = {
        {"reset", [this] { master.Reset(); }, "RobotMaster: Reset refused: a program or move is running"},
        {"enable", [this] { master.EnableMotors(true); }, "RobotMaster: Enable refused: a program or move is running"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::LogCapture log;
        row.command();
        EXPECT_TRUE(log.Contains(row.line)) << log.Joined();
        EXPECT_TRUE(master.GetMainInterpreter().IsReplayRunning());
        for (int n = 0; n < 5; ++n) {
            Cycle();
            EXPECT_GT(Speed(), kVel * 0.99);
        }
    }
    ExpectWithinLimits();
}

// At rest, a reset keeps set-points the drives follow (their measurement lags by a cycle)
// and takes the measurement of a drive that stands elsewhere.
TEST_F(ControlledHaltTest, AResetAtRestNeverStepsBehindTheLastSetPoint) {
    master.EnableMotors(true);
    ReleaseBrake();
    ASSERT_NO_FATAL_FAILURE(Cruise());
    WhileCycling([&] { master.StopProgram(IPO::STOP_USER); });
    const float last = Live().jointSet[0];
    Live().jointAct[0] = last - 0.4f;  // one cycle behind, as a drive reports it
    Live().jointAct[1] = Live().jointSet[1] + 25.0f;  // pushed away while off
    const float otherMeasured = Live().jointAct[1];
    master.Reset();
    EXPECT_EQ(Live().jointSet[0], last);
    EXPECT_EQ(Live().jointSet[1], otherMeasured);

    // A drive in error stands where it measures, however close.
    Live().jointAct[0] = last - 0.4f;
    Live().errorCodes[0] = 0x200;
    master.Reset();
    EXPECT_EQ(Live().jointSet[0], last - 0.4f);
}

}  // namespace
