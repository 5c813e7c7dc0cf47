// Operator commands and PLC inputs on a moving program, measured on the set-points the loop
// sends: pause, stop and referencing brake along the path within the joints' accelerations;
// reset and enable are refused while a program runs, and a reset at rest never steps back.
#include "loop_test_fixture.h"
#include "testsupport/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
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
// The PLC inputs the tests assign.
constexpr int kPlcPause = 11;
constexpr int kPlcPlay = 12;
constexpr int kPlcReference = 13;
constexpr int kPlcAltStop = 14;

class ControlledHaltTest : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        if (IsSkipped()) return;
        InitPlannedGantry();
        Config().DebugMode = false;
        const std::string programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
        WriteText(programs + "LongA1.xml",
                  "<?xml version=\"1.0\"?>\n<Program>\n  <Joint Nr=\"1\" a1=\"400\" a2=\"0\" a3=\"0\" "
                  "velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" />\n</Program>\n");
        ASSERT_EQ(master.GetProgramControl().Main().LoadProgramSynchronous("LongA1.xml", true), 0);
        SetPLC([](PLCInterfaceNumbers& plc) {
            plc.PauseNumber = kPlcPause;
            plc.PlayNumber = kPlcPlay;
            plc.RequestReferenceNumber = kPlcReference;
            plc.AltStopNumber = kPlcAltStop;
        });
        Cycles(1);
    }

    void Record() { a1.push_back(Live().jointSet[0]); }
    void Cycle() {
        // The cycles run far faster than the loop's own; the planner replans on its thread
        // between them. Under an emulator it is many times slower: the cycles give it the time.
        if (TestSupport::UnderEmulator()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Cycles(1);
        Record();
    }
    double Speed() const {
        const std::size_t n = a1.size();
        return n < 2 ? 0.0 : (a1[n - 1] - a1[n - 2]) / kCycleS;
    }
    // Stops the program and puts A1 back where it starts, wherever the last row left it.
    void BackToTheStart() {
        a1.clear();
        EXPECT_TRUE(master.StopProgram(IPO::STOP_USER).IsDone());
        Cycles(2);
        SetUpLive([&](DataTypes::RobotState& live) {
            live.jointSet[0] = 0.0f;
            live.jointAct[0] = 0.0f;
        });
        master.Core().Devices().kinematic->SetJoints(Live().jointSet, false);
        Cycles(1);
    }
    // Starts the program and cycles until A1 cruises at its speed limit.
    void Cruise() {
        const Control::CommandResult started = master.StartProgram();
        ASSERT_TRUE(started.IsDone()) << started.reason;
        ASSERT_TRUE(master.GetProgramControl().Main().IsReplayRunning());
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
    // A PLC input pressed for a cycle, as the loop acts on it; the cycles until the program
    // no longer runs.
    int PressWhileCycling(int input) {
        protocol->SetInput(input, true);
        Cycle();
        protocol->SetInput(input, false);
        int cycles = 1;
        while (master.GetProgramControl().Main().IsReplayRunning() && cycles < 2000) {
            Cycle();
            ++cycles;
        }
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
    std::function<void(RobotMaster&)> command;  // an operator's command, or
    int plcInput;                               // a PLC input the loop acts on (-1: none)
    IPO::RunState after;
    IPO::StopReason reason;
    const char* line;  // the line that tells of the halt, once
};

// Pause, stop and referencing asked for by the operator or the PLC while A1 cruises: the
// set-points brake along the path within A1's acceleration, then the pause or stop takes
// effect with its own reason.
TEST_F(ControlledHaltTest, PauseStopAndReferenceBrakeAlongThePath) {
    const HaltRow rows[] = {
        {"pause", [](RobotMaster& m) { EXPECT_TRUE(m.PauseProgram(IPO::STOP_USER).IsDone()); }, -1,
         IPO::RUNSTATE_PAUSED, IPO::STOP_USER, "IPO:    Pausing Program"},
        {"stop", [](RobotMaster& m) { EXPECT_TRUE(m.StopProgram(IPO::STOP_USER).IsDone()); }, -1,
         IPO::RUNSTATE_STOPPED, IPO::STOP_USER, "IPO:    Stopping Program by USER"},
        {"reference", [](RobotMaster& m) { EXPECT_TRUE(m.ReferenceJoint(1).IsDone()); }, -1, IPO::RUNSTATE_STOPPED,
         IPO::STOP_REFERENCING, "IPO:    Stopping Program by REFERENCING"},
        {"PLC pause", nullptr, kPlcPause, IPO::RUNSTATE_PAUSED, IPO::STOP_PLC, "PLCInterface: Pause"},
        {"PLC play while running", nullptr, kPlcPlay, IPO::RUNSTATE_STOPPED, IPO::STOP_PLC, "PLCInterface: Stop"},
        {"PLC reference all", nullptr, kPlcReference, IPO::RUNSTATE_STOPPED, IPO::STOP_PLC,
         "PLCInterface: Starting Reference All Joints"},
        {"PLC alt stop", nullptr, kPlcAltStop, IPO::RUNSTATE_PAUSED, IPO::STOP_PLC, "PLCInterface: AltStop - Pause"},
    };
    for (const HaltRow& row : rows) {
        SCOPED_TRACE(row.name);
        BackToTheStart();
        ASSERT_NO_FATAL_FAILURE(Cruise());
        TestSupport::LogCapture log;
        const int cycles = row.plcInput >= 0 ? PressWhileCycling(row.plcInput) : WhileCycling([&] { row.command(master); });
        EXPECT_EQ(master.GetProgramControl().Main().GetRunState(), row.after);
        EXPECT_EQ(master.GetProgramControl().Main().GetLastStopReason(), row.reason);
        EXPECT_EQ(log.Count(row.line), 1) << log.Joined();
        // Braking from 80 mm/s at 400 mm/s^2 with its jerk-limited ends: not one cycle.
        EXPECT_GE(cycles * kCycleS, kVel / kAcc);
        std::printf("%s from %.0f mm/s: at rest after %.3f s (v/a %.3f s)\n", row.name, kVel, cycles * kCycleS,
                    kVel / kAcc);
        EXPECT_TRUE(log.Contains("the motion brakes along its path")) << log.Joined();
        for (int n = 0; n < 5; ++n) Cycle();
        EXPECT_EQ(a1[a1.size() - 1], a1[a1.size() - 5]) << "at rest";
        ExpectWithinLimits();
        // The pause it asked for, once and with its own reason: the loop does not take the
        // pause at rest for one the program made itself.
        if (row.after == IPO::RUNSTATE_PAUSED) {
            EXPECT_EQ(log.Count("IPO:    Pausing Program"), 1) << log.Joined();
            EXPECT_EQ(master.GetProgramControl().Main().GetLastStopReason(), row.reason);
        } else {
            EXPECT_EQ(log.Count("IPO:    Stopping Program"), 1) << log.Joined();
        }
    }
}

// A paused program resumes on its path from where it stopped, within the limits, to its end:
// paused and resumed by the operator, or by the PLC's pause input (a second press continues).
TEST_F(ControlledHaltTest, AResumeAfterAControlledPauseEndsOnTheTarget) {
    const struct {
        const char* name;
        bool plc;
    } rows[] = {{"operator", false}, {"PLC", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BackToTheStart();
        TestSupport::LogCapture log;
        ASSERT_NO_FATAL_FAILURE(Cruise());
        if (row.plc) {
            PressWhileCycling(kPlcPause);
        } else {
            WhileCycling([&] { EXPECT_TRUE(master.PauseProgram(IPO::STOP_USER).IsDone()); });
        }
        ASSERT_EQ(master.GetProgramControl().Main().GetRunState(), IPO::RUNSTATE_PAUSED) << log.Joined();
        const std::size_t atRest = a1.size();
        const float restA1 = a1.back();
        if (row.plc) {
            protocol->SetInput(kPlcPause, true);
            Cycle();
            protocol->SetInput(kPlcPause, false);
            EXPECT_TRUE(log.Contains("PLCInterface: Continue")) << log.Joined();
        } else {
            const Control::CommandResult resumed = master.StartProgram();
            EXPECT_TRUE(resumed.IsDone()) << resumed.reason;
        }
        // Until the end of the pass (the master repeats the program). The resumed path is
        // planned on the planner's thread, which a busy host may keep waiting: bounded by time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (a1.back() < 400.0 - 1e-3 && std::chrono::steady_clock::now() < until) {
            Cycle();
            if (Speed() == 0.0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_NEAR(a1.back(), 400.0, 1e-3) << log.Joined();
        // On the same path from where it stood: never back behind the rest position.
        for (std::size_t i = atRest; i < a1.size(); ++i) ASSERT_GE(a1[i], restA1) << "cycle " << i;
        EXPECT_TRUE(master.StopProgram(IPO::STOP_USER).IsDone());
        ExpectWithinLimits();
        if (HasFailure()) ADD_FAILURE() << log.Joined();
    }
}

// The controller stalls while A1 moves (the process stopped, or a host that kept it off its
// processor), between cycles, inside one before its set-points leave, inside their send or
// right after they left: a cycle a few periods late goes on along the path, from rest where the
// drives stood (no pause needed). One more than ten periods
// late is a stop from rest: the drives stood still through it, so the program is paused where
// the set-points stand, with one line naming the delay, also while a pause already brakes
// (never "halted at once"); a start ramps up from there without a step. Judged on A1's
// set-points as the drives held them, standing through the stall.
TEST_F(ControlledHaltTest, AStallBeyondTheLateLimitIsAStopFromRest) {
    // Where the stall comes: before the next cycle's wait ends, between its set-point step
    // and its send, inside a cycle's send (after its first frames), or right after a cycle's
    // set-points went out.
    enum class Stall { BetweenCycles, BeforeSend, InsideSend, AfterSend };
    // The pause line of a 600 ms stall, as judged from the cycle's end (580 ms) or before it (600 ms).
    const char* const kPausedAfter580 =
        "RobotMaster::Loop - a cycle started 580.0 ms late (29.0 periods, more than 10): the drives stood still, the "
        "program is paused where it stands";
    const char* const kPausedAfter600 =
        "RobotMaster::Loop - a cycle started 600.0 ms late (30.0 periods, more than 10): the drives stood still, the "
        "program is paused where it stands";
    const struct {
        const char* name;
        std::uint64_t stallUs;
        bool duringPause;  // the operator's pause brakes when the stall comes
        Stall where;
        const char* line;  // nullptr: the program runs on
    } rows[] = {
        {"3 periods", 60000, false, Stall::BetweenCycles, nullptr},
        {"30 periods at cruise", 600000, false, Stall::BetweenCycles, kPausedAfter580},
        {"30 periods while a pause brakes", 600000, true, Stall::BetweenCycles, kPausedAfter580},
        // The cycle's set-points are taken back: the path resumes from the ones sent before.
        {"30 periods before the set-points leave", 600000, false, Stall::BeforeSend, kPausedAfter600},
        // The rest of that cycle's work ends after the stall: the drives stood from the send.
        {"30 periods after the set-points left", 600000, false, Stall::AfterSend, kPausedAfter580},
        {"30 periods after the set-points left while a pause brakes", 600000, true, Stall::AfterSend, kPausedAfter580},
        // Judged from the send's start (the first drives stood from there); the next deadline
        // keeps half a period from its last frame, so the next cycle starts a period later.
        {"30 periods inside the send", 600000, false, Stall::InsideSend, kPausedAfter600},
        {"30 periods inside the send while a pause brakes", 600000, true, Stall::InsideSend, kPausedAfter600},
    };
    // A stall inside the next cycle, after its set-point step (the read-back), inside its send
    // or right after it.
    std::uint64_t stallInCycle = 0;
    protocol->onGetError = [&] {
        clock.Advance(stallInCycle);
        stallInCycle = 0;
    };
    std::uint64_t stallInSend = 0;
    protocol->onSetJoints = [&] {
        clock.Advance(stallInSend);
        stallInSend = 0;
    };
    std::uint64_t stallAfterSend = 0;
    protocol->onGetJoints = [&] {
        clock.Advance(stallAfterSend);
        stallAfterSend = 0;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BackToTheStart();
        ASSERT_NO_FATAL_FAILURE(Cruise());
        TestSupport::LogCapture log;
        std::thread pause;
        if (row.duringPause) {
            pause = std::thread([this] { EXPECT_TRUE(master.PauseProgram(IPO::STOP_USER).IsDone()); });
            int cycles = 0;
            while (Speed() > kVel * 0.6 && cycles < 2000) {
                Cycle();
                ++cycles;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ASSERT_GT(Speed(), 0.0) << "still braking";
        }
        // The drives stand at the last set-point through the stall.
        const double standing = a1.back();
        const std::size_t stalledAt = a1.size();
        switch (row.where) {
            case Stall::BetweenCycles: clock.Advance(row.stallUs); break;  // the next cycle's wait ends this much late
            case Stall::BeforeSend: stallInCycle = row.stallUs; break;
            case Stall::InsideSend:
                stallInSend = row.stallUs;
                Cycle();
                ASSERT_EQ(stallInSend, 0u);
                break;
            case Stall::AfterSend:
                stallAfterSend = row.stallUs;
                Cycle();
                ASSERT_EQ(stallAfterSend, 0u);
                break;
        }
        if (row.line == nullptr) {
            for (int n = 0; n < 40; ++n) Cycle();
            EXPECT_TRUE(master.GetProgramControl().Main().IsReplayRunning());
            EXPECT_GT(Speed(), kVel * 0.99);
            EXPECT_FALSE(log.Contains("ms late")) << log.Joined();
            // Up to the stall, then from the rest the drives stood in.
            const std::vector<double> after(a1.begin() + static_cast<std::ptrdiff_t>(stalledAt), a1.end());
            a1.resize(stalledAt);
            ExpectWithinLimits();
            a1.assign(8, standing);
            a1.insert(a1.end(), after.begin(), after.end());
            ExpectWithinLimits();
            continue;
        }
        // Up to the stall; after it, judged from the rest the drives stood in at the last
        // set-point.
        ExpectWithinLimits();
        const double before = a1.back();
        a1.assign(8, before);
        Cycle();
        EXPECT_EQ(a1.back(), before) << "the first set-point after the stall stands";
        for (int n = 0; n < 50; ++n) Cycle();
        if (pause.joinable()) pause.join();
        EXPECT_EQ(a1.back(), before) << "at rest where it stood";
        EXPECT_EQ(master.GetProgramControl().Main().GetRunState(), IPO::RUNSTATE_PAUSED);
        EXPECT_EQ(master.GetProgramControl().Main().GetLastStopReason(), IPO::STOP_ERROR);
        EXPECT_EQ(log.Count(row.line), 1) << log.Joined();
        EXPECT_EQ(log.Count("ms late"), 1) << log.Joined();
        EXPECT_FALSE(log.Contains("halted at once")) << log.Joined();
        ExpectWithinLimits();
        // A start goes on along the path from where it stands, from rest.
        ASSERT_TRUE(master.StartProgram().IsDone());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Speed() < kVel * 0.5 && std::chrono::steady_clock::now() < until) {
            Cycle();
            if (Speed() == 0.0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GT(Speed(), 0.0);
        for (double q : a1) ASSERT_LE(q, a1.back());
        ExpectWithinLimits();
    }
}

// Reset and enable while the program runs: refused with one line; the motion goes on
// without a gap or a step back.
TEST_F(ControlledHaltTest, ResetAndEnableWhileRunningAreRefused) {
    ASSERT_NO_FATAL_FAILURE(Cruise());
    const struct {
        const char* name;
        std::function<Control::CommandResult()> command;
        const char* line;
    } rows[] = {
        {"reset", [this] { return master.Reset(); }, "RobotMaster: Reset refused: a program or move is running"},
        {"enable", [this] { return master.EnableMotors(true); }, "RobotMaster: Enable refused: a program or move is running"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::LogCapture log;
        const Control::CommandResult result = row.command();
        EXPECT_TRUE(log.Contains(row.line)) << log.Joined();
        // Whoever asked is told the line, without the name of the part that logged it.
        EXPECT_TRUE(result.IsRefused());
        EXPECT_EQ("RobotMaster: " + result.reason, std::string(row.line) + "; pause or stop it first");
        EXPECT_TRUE(master.GetProgramControl().Main().IsReplayRunning());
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
    const Control::CommandResult enabled = master.EnableMotors(true);
    ASSERT_TRUE(enabled.IsDone()) << enabled.reason;
    ReleaseBrake();
    ASSERT_NO_FATAL_FAILURE(Cruise());
    WhileCycling([&] { EXPECT_TRUE(master.StopProgram(IPO::STOP_USER).IsDone()); });
    const float last = Live().jointSet[0];
    SetUpLive([&](DataTypes::RobotState& live) {
        live.jointAct[0] = last - 0.4f;               // one cycle behind, as a drive reports it
        live.jointAct[1] = live.jointSet[1] + 25.0f;  // pushed away while off
    });
    const float otherMeasured = Live().jointAct[1];
    const Control::CommandResult reset = master.Reset();
    ASSERT_TRUE(reset.IsDone()) << reset.reason;
    EXPECT_EQ(Live().jointSet[0], last);
    EXPECT_EQ(Live().jointSet[1], otherMeasured);

    // A drive in error stands where it measures, however close.
    SetUpLive([&](DataTypes::RobotState& live) {
        live.jointAct[0] = last - 0.4f;
        live.errorCodes[0] = 0x200;
    });
    const Control::CommandResult again = master.Reset();
    ASSERT_TRUE(again.IsDone()) << again.reason;
    EXPECT_EQ(Live().jointSet[0], last - 0.4f);
}

}  // namespace
