// A drive fault while a program moves every joint, and the end of a motion, measured on the
// set-points the stepped loop sends: the joints that still follow brake along the path within
// their accelerations, a drive that cannot follow is set where it stands, the brake engages
// at rest; no set-point waits ahead of a faulted or disabled drive; a motion's end waits for
// the joints' in-position windows, and past its bound ends in error naming the joint.
#include "loop_test_fixture.h"
#include "testsupport/TestSupport.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace ControlTest;

namespace {

// The gantry's limits (robot file of the fixture) and its cycle.
constexpr double kVel[3] = {80.0, 80.0, 60.0};
constexpr double kAcc[3] = {400.0, 400.0, 300.0};
constexpr double kCycleS = 0.020;

class FaultStopTest : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        if (IsSkipped()) return;
        InitPlannedGantry();
        Config().DebugMode = false;
        protocol->SetAxisModules(3);
        for (int j = 0; j < 3; ++j) protocol->SetDrive(j, true);
        const std::string programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
        // Every joint moves, long enough to cruise.
        WriteText(programs + "AllJoints.xml",
                  "<?xml version=\"1.0\"?>\n<Program>\n  <Joint Nr=\"1\" a1=\"400\" a2=\"300\" a3=\"200\" "
                  "velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" />\n</Program>\n");
        // A short move of A1 alone.
        WriteText(programs + "ShortA1.xml",
                  "<?xml version=\"1.0\"?>\n<Program>\n  <Joint Nr=\"1\" a1=\"20\" a2=\"0\" a3=\"0\" "
                  "velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" />\n</Program>\n");
        Cycles(1);
    }

    // Every drive enabled and without fault, the robot at rest at a1 (the others at 0), the
    // brake released, nothing recorded.
    void BackToTheStart(float a1 = 0.0f) {
        EXPECT_TRUE(master.StopProgram(IPO::STOP_USER).IsDone());
        for (int j = 0; j < 3; ++j) {
            protocol->SetDrive(j, true);
            frozen[j] = false;
        }
        protocol->SetErrorText("NoError");
        Cycles(2);
        SetUpLive([&](DataTypes::RobotState& live) {
            for (int j = 0; j < 3; ++j) {
                live.jointSet[j] = j == 0 ? a1 : 0.0f;
                live.jointAct[j] = live.jointSet[j];
            }
        });
        master.Core().Devices().kinematic->ResetLastJoints(Live().jointSet);
        master.Core().Devices().kinematic->SetJoints(Live().jointSet, false);
        Cycles(2);
        ReleaseBrake();
        sent.clear();
    }

    // One cycle; the drives that follow measure their last set-points (frozen ones stand).
    void Cycle() {
        if (TestSupport::UnderEmulator()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SetUpLive([&](DataTypes::RobotState& live) {
            for (int j = 0; j < 3; ++j) {
                if (!frozen[j]) live.jointAct[j] = live.jointSet[j];
            }
        });
        Cycles(1);
        std::array<double, 3> now{};
        for (int j = 0; j < 3; ++j) now[j] = Live().jointSet[j];
        sent.push_back(now);
    }
    double Speed(int j) const {
        const std::size_t n = sent.size();
        return n < 2 ? 0.0 : (sent[n - 1][j] - sent[n - 2][j]) / kCycleS;
    }
    void Load(const char* program) {
        ASSERT_EQ(master.GetProgramControl().Main().LoadProgramSynchronous(program, true), 0);
    }
    // Starts the loaded program and cycles until A1 cruises at its speed limit.
    void Cruise() {
        ASSERT_TRUE(master.StartProgram().IsDone());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Speed(0) < kVel[0] * 0.999 && std::chrono::steady_clock::now() < until) {
            Cycle();
            if (Speed(0) == 0.0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(Speed(0), kVel[0] * 0.999);
        ASSERT_GT(Speed(1), 0.0);
        ASSERT_GT(Speed(2), 0.0);
    }
    // The largest acceleration of joint j in the set-points from cycle from on, in its limit.
    double WorstAcceleration(int j, std::size_t from) const {
        double worst = 0.0;
        for (std::size_t i = std::max<std::size_t>(from, 2); i < sent.size(); ++i) {
            worst = std::max(worst, std::fabs(sent[i][j] - 2.0 * sent[i - 1][j] + sent[i - 2][j]) /
                                        (kCycleS * kCycleS) / kAcc[j]);
        }
        return worst;
    }

    bool frozen[3] = {};
    std::vector<std::array<double, 3>> sent;
};

// A fault of A3's drive while every joint cruises, one row per kind of fault: the joints that
// still follow brake along the path within 1.15 times their accelerations; A3, when its drive
// cannot follow, is set where it stands and stays there; the program pauses in error and the
// brake engages only once the robot is at rest, within the bound of a controlled halt.
TEST_F(FaultStopTest, ADriveFaultWhileEveryJointMovesBrakesTheOthersAlongThePathThenTheBrake) {
    struct Row {
        const char* name;
        const char* errorText;
        bool following;
        bool dead;
        Hardware::PositionFault fault;
        bool a3Held;   // A3 set where it measures (its drive cannot follow; a silent one's
                       // last answer is stale, it brakes with the others)
        bool enabled;  // A3's drive reports itself enabled
    };
    const Row rows[] = {
        {"following error", "_LAG", true, false, Hardware::PositionFaultNone, true, true},
        {"not answering", "_DEAD", false, true, Hardware::PositionFaultNone, false, false},  // kept, below
        {"position implausible", "_POS", false, false, Hardware::PositionFaultImplausibleStep, false, true},
        {"drive error, still following", "_TEMP", false, false, Hardware::PositionFaultNone, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BackToTheStart();
        Load("AllJoints.xml");
        ASSERT_NO_FATAL_FAILURE(Cruise());
        TestSupport::LogCapture log;
        // A3's drive stands 2 mm behind where it was sent (the jam), or follows on.
        const std::size_t fault = sent.size();
        const float stood = Live().jointSet[2] - 2.0f;
        if (row.a3Held) {
            frozen[2] = true;
            SetUpLive([&](DataTypes::RobotState& live) { live.jointAct[2] = stood; });
        }
        protocol->SetDrive(2, row.enabled, row.following, row.dead, row.fault);
        protocol->SetErrorText(row.errorText);
        int cycles = 0;
        bool brakeEngagedWhileMoving = false;
        while (cycles < 500) {
            Cycle();
            ++cycles;
            const bool moving = Speed(0) != 0.0 || Speed(1) != 0.0;
            if (moving && !Safety().BrakeReleased()) brakeEngagedWhileMoving = true;
            if (!moving && !Safety().BrakeReleased()) break;
        }
        EXPECT_FALSE(brakeEngagedWhileMoving) << log.Joined();
        EXPECT_FALSE(Safety().BrakeReleased()) << "the brake engages at rest";
        // Braking from 80 mm/s at 400 mm/s^2 takes more than a cycle; at rest within the bound.
        EXPECT_GE(cycles * kCycleS, kVel[0] / kAcc[0]);
        EXPECT_LE(cycles * kCycleS, master.GetProgramControl().Main().ControlledHaltBoundMs() / 1000.0);
        EXPECT_NE(master.GetProgramControl().Main().GetRunState(), IPO::RUNSTATE_RUNNING);
        EXPECT_EQ(master.GetProgramControl().Main().GetLastStopReason(), IPO::STOP_ERROR);
        EXPECT_EQ(log.Count("RobotMaster: drive fault while moving"), 1) << log.Joined();
        EXPECT_EQ(log.Count("RobotMaster: drive fault: at rest, the brake follows"), 1) << log.Joined();
        for (int j = 0; j < 2; ++j) EXPECT_LE(WorstAcceleration(j, fault), 1.15) << "A" << j + 1;
        if (row.a3Held) {
            EXPECT_EQ(sent.back()[2], stood) << "A3 set where its drive stands";
            for (std::size_t i = fault + 2; i < sent.size(); ++i) ASSERT_EQ(sent[i][2], stood) << "cycle " << i;
        } else if (row.dead) {
            // Its last answer is stale: the set-point it was last sent stays.
            for (std::size_t i = fault + 2; i < sent.size(); ++i) {
                ASSERT_EQ(sent[i][2], sent[fault + 1][2]) << "cycle " << i;
            }
        } else {
            EXPECT_LE(WorstAcceleration(2, fault), 1.15) << "A3 brakes with the others";
        }
        for (int n = 0; n < 10; ++n) Cycle();
        EXPECT_EQ(sent[sent.size() - 1], sent[sent.size() - 10]) << "at rest";
    }
}

// Faults at rest: the brake engages in the cycle that sees the fault, as before; an open
// e-stop while braking for a fault holds at once.
TEST_F(FaultStopTest, AtRestTheFaultEngagesTheBrakeAtOnceAndAnOpenEStopHoldsWhileBraking) {
    TestSupport::LogCapture log;
    protocol->SetDrive(2, true, true);
    protocol->SetErrorText("_LAG");
    Cycle();
    Cycle();
    EXPECT_FALSE(Safety().BrakeReleased());
    EXPECT_FALSE(log.Contains("drive fault while moving")) << log.Joined();

    BackToTheStart();
    Load("AllJoints.xml");
    ASSERT_NO_FATAL_FAILURE(Cruise());
    protocol->SetDrive(2, true, false, false, Hardware::PositionFaultImplausibleStep);
    protocol->SetErrorText("_POS");
    Cycle();
    Cycle();
    ASSERT_TRUE(log.Contains("drive fault while moving")) << log.Joined();
    ASSERT_GT(Speed(0), 0.0) << "braking";
    const std::array<double, 3> held = sent.back();
    protocol->SetInput(7, false);  // the e-stop opens
    for (int n = 0; n < 5; ++n) Cycle();
    EXPECT_EQ(sent.back(), held) << "held in the cycle that read the opening";
    EXPECT_FALSE(Safety().BrakeReleased());
}

// No set-point waits ahead of a drive that is faulted or disabled: at rest its set-point is
// where it measures, so that a jam that clears, a reset and an enable move nothing.
TEST_F(FaultStopTest, NoSetPointWaitsAheadOfAFaultedOrDisabledDrive) {
    struct Row {
        const char* name;
        const char* errorText;
        bool enabled;
        bool following;
        bool dead;
    };
    const Row rows[] = {
        {"following error", "_LAG", true, true, false},
        {"disabled", "_MNE", false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BackToTheStart(50.0f);
        // A1 stands 10.4 mm short of its set-point.
        const float set = Live().jointSet[0];
        SetUpLive([&](DataTypes::RobotState& live) { live.jointAct[0] = set - 10.4f; });
        frozen[0] = true;
        protocol->SetDrive(0, row.enabled, row.following, row.dead);
        protocol->SetErrorText(row.errorText);
        Cycle();
        Cycle();
        EXPECT_FLOAT_EQ(Live().jointSet[0], set - 10.4f);
        // The jam clears; the reset and the enable take the drive over where it stands.
        protocol->SetDrive(0, true);
        protocol->SetErrorText("NoError");
        frozen[0] = false;
        const Control::CommandResult reset = master.Reset();
        ASSERT_TRUE(reset.IsDone()) << reset.reason;
        const Control::CommandResult enabled = master.EnableMotors(true);
        ASSERT_TRUE(enabled.IsDone()) << enabled.reason;
        for (int n = 0; n < 3; ++n) Cycle();
        EXPECT_FLOAT_EQ(Live().jointSet[0], set - 10.4f) << "no step";
    }
}

// The end of a motion waits until every joint stands within its in-position window of its
// target: a drive that stops 1.5 mm short is no end, and 3 s later the program ends in error
// with a line naming the joint; a drive that arrives late ends it as ever.
TEST_F(FaultStopTest, TheEndWaitsForTheJointsInPositionAndNamesTheOneThatNeverArrives) {
    protocol->superviseDrives = true;
    struct Row {
        const char* name;
        float shortBy;      // A1's drive stands this short of the target
        int arrivesAfter;   // cycles after the end of the path it arrives (-1: never)
    };
    const Row rows[] = {{"short 1.5 mm", 1.5f, -1}, {"arrives late", 0.3f, 50}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BackToTheStart();
        protocol->ClearFollowingErrors();  // as the drives' reset does
        TestSupport::LogCapture log;
        Load("ShortA1.xml");
        master.GetProgramControl().Main().SetReplayMode(IPO::REPLAY_SINGLE);
        ASSERT_TRUE(master.StartProgram().IsDone());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Braking towards the target, the drive stops short of it.
        while (Live().jointSet[0] < 20.0f - 2.0f && std::chrono::steady_clock::now() < until) {
            Cycle();
            if (Speed(0) == 0.0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(master.GetProgramControl().Main().IsReplayRunning());
        frozen[0] = true;
        SetUpLive([&](DataTypes::RobotState& live) { live.jointAct[0] = 20.0f - row.shortBy; });
        int cycles = 0;
        while (master.GetProgramControl().Main().IsReplayRunning() && cycles < 400) {
            if (cycles == row.arrivesAfter) SetUpLive([](DataTypes::RobotState& live) { live.jointAct[0] = 20.0f; });
            Cycle();
            ++cycles;
        }
        frozen[0] = false;
        if (row.arrivesAfter < 0) {
            EXPECT_GE(cycles * kCycleS, 3.0) << "waited its bound";
            EXPECT_LE(cycles * kCycleS, 3.5);
            EXPECT_EQ(log.Count("RobotMaster: joint 1 not in position 3.0 s after the end of its motion: set to "
                                "20.00, measured 18.50"),
                      1)
                << log.Joined();
            EXPECT_EQ(master.GetProgramControl().Main().GetLastStopReason(), IPO::STOP_ERROR);
            EXPECT_FALSE(log.Contains("Program done")) << log.Joined();
            EXPECT_TRUE(protocol->ShowsLag(0)) << "its module in error, as a PLC reads it";
            EXPECT_FALSE(protocol->HasFollowingError(0));
        } else {
            EXPECT_GE(cycles, row.arrivesAfter);
            EXPECT_LE(cycles, row.arrivesAfter + 3);
            EXPECT_TRUE(log.Contains("Program done")) << log.Joined();
            EXPECT_FALSE(log.Contains("not in position")) << log.Joined();
            EXPECT_FALSE(protocol->ShowsLag(0));
        }
    }
}

}  // namespace
