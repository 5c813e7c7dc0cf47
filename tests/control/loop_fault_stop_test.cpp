// A drive fault while a program moves every joint, and the end of a motion, measured on the
// set-points the stepped loop sends: the joints that still follow brake along the path within
// their accelerations, a suspected drive is never sent toward its reading while powered and
// is switched off once the brake holds, the brake engages at rest; no set-point waits ahead
// of a disabled drive; a motion's end waits for the joints' in-position windows, and past its
// bound ends in error naming the joint.
#include "loop_test_fixture.h"
#include "testsupport/TestSupport.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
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
        // Every joint at a tenth of the speed.
        WriteText(programs + "SlowAll.xml",
                  "<?xml version=\"1.0\"?>\n<Program>\n  <Joint Nr=\"1\" a1=\"400\" a2=\"300\" a3=\"200\" "
                  "velPercent=\"10\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" />\n</Program>\n");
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
        a3Reads = nullptr;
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
        powered.clear();
    }

    // One cycle; the drives that follow measure their last set-points (frozen ones stand).
    void Cycle() {
        if (TestSupport::UnderEmulator()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SetUpLive([&](DataTypes::RobotState& live) {
            for (int j = 0; j < 3; ++j) {
                if (!frozen[j]) live.jointAct[j] = live.jointSet[j];
            }
            if (a3Reads) live.jointAct[2] = a3Reads(live.jointSet[2], A3Powered());
        });
        powered.push_back(A3Powered());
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
    bool A3Powered() { return protocol->GetJointData(2).enabled.load() == 1; }
    // Starts the loaded program and cycles until A1 cruises at speed (its speed limit).
    void Cruise(double speed = kVel[0]) {
        ASSERT_TRUE(master.StartProgram().IsDone());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Speed(0) < speed * 0.999 && std::chrono::steady_clock::now() < until) {
            Cycle();
            if (Speed(0) == 0.0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(Speed(0), speed * 0.999);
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
    // What A3's drive reports, given the set-point it was last sent and whether it is powered
    // (null: it follows, unless frozen).
    std::function<float(float, bool)> a3Reads;
    std::vector<std::array<double, 3>> sent;
    std::vector<bool> powered;  // A3's drive was powered when the cycle's set-point left
};

// A fault of A3's drive while every joint cruises, one row per kind of fault: the joints that
// still follow brake along the path within 1.15 times their accelerations; A3, when its
// powered drive is suspected (following error, implausible position), keeps the set-point it
// had at the trip, is switched off once at rest and then set where it measures; a silent or
// dropped-out drive brakes with the others; the program pauses in error and the brake engages
// only once the robot is at rest, within the bound of a controlled halt.
TEST_F(FaultStopTest, ADriveFaultWhileEveryJointMovesBrakesTheOthersAlongThePathThenTheBrake) {
    struct Row {
        const char* name;
        const char* errorText;
        bool following;
        bool dead;
        Hardware::PositionFault fault;
        bool stands;   // A3's drive stands 2 mm behind where it was sent (a jam)
        bool enabled;  // A3's drive reports itself enabled
        bool kept;     // A3 keeps its set-point from the trip and is switched off at rest
    };
    const Row rows[] = {
        {"following error", "_LAG", true, false, Hardware::PositionFaultNone, true, true, true},
        {"not answering", "_DEAD", false, true, Hardware::PositionFaultNone, false, false, false},
        {"position implausible", "_POS", false, false, Hardware::PositionFaultImplausibleStep, false, true, true},
        {"drive error, still following", "_TEMP", false, false, Hardware::PositionFaultNone, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BackToTheStart();
        Load("AllJoints.xml");
        ASSERT_NO_FATAL_FAILURE(Cruise());
        protocol->Clear();
        TestSupport::LogCapture log;
        const std::size_t fault = sent.size();
        const float stood = Live().jointSet[2] - 2.0f;
        if (row.stands) {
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
        const std::size_t atRest = sent.size();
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
        for (int n = 0; n < 10; ++n) Cycle();
        const std::vector<RecordingProtocol::Call> disabled = protocol->CallsNamed("DisableDrive");
        if (row.kept) {
            // The cycle that reads the fault still follows the path; from the next one on A3
            // stays where it was sent then.
            for (std::size_t i = fault + 1; i < atRest; ++i) {
                ASSERT_EQ(sent[i][2], sent[fault][2]) << "cycle " << i - fault;
            }
            ASSERT_EQ(disabled.size(), 1u);
            EXPECT_EQ(disabled[0].argument, 2);
            EXPECT_TRUE(disabled[0].onLoopThread);
            // Off, a drive whose position is trusted is set where it stands; one that is not
            // keeps its set-point.
            EXPECT_EQ(sent.back()[2], row.stands ? stood : sent[fault][2]);
        } else {
            EXPECT_LE(WorstAcceleration(2, fault), 1.15) << "A3 brakes with the others";
            EXPECT_TRUE(disabled.empty());
        }
        for (int n = 0; n < 5; ++n) Cycle();
        EXPECT_EQ(sent[sent.size() - 1], sent[sent.size() - 5]) << "at rest";
    }
}

// A suspected drive, one row per way a drive or its reading goes wrong, its answers judged
// as a protocol judges them: after the trip, while A3's drive is powered, its set-point
// changes at most twice and never by more than one cycle at its JointVelocities (no reading
// moves it); the drive is switched off once, within 0.5 s of the trip, and only then set
// where it measures. A silent drive is no trip of its own: its set-point brakes with the
// others and ends at most 2 mm past its last answer.
TEST_F(FaultStopTest, ASuspectedDriveIsNeverSentTowardItsReadingWhilePowered) {
    protocol->superviseDrives = true;
    enum class Kind { Creeps, ReadingDrifts, MovesOnItsOwn, ReadingJumps, FallsSilent };
    struct Row {
        const char* name;
        Kind kind;
        const char* program;  // nullptr: the fault comes at rest
        double cruise;        // A1's speed there
    };
    const Row rows[] = {
        {"creeping drive", Kind::Creeps, "AllJoints.xml", kVel[0]},
        {"drifting reading", Kind::ReadingDrifts, "AllJoints.xml", kVel[0]},
        {"drive moving on its own, at rest", Kind::MovesOnItsOwn, nullptr, 0.0},
        {"drive moving on its own, cruising", Kind::MovesOnItsOwn, "AllJoints.xml", kVel[0]},
        {"implausible jump", Kind::ReadingJumps, "AllJoints.xml", kVel[0]},
        {"silent drive", Kind::FallsSilent, "SlowAll.xml", kVel[0] / 10.0},
    };
    const double step = kVel[2] * kCycleS * (1.0 + 1e-6);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BackToTheStart();
        if (row.program != nullptr) {
            Load(row.program);
            ASSERT_NO_FATAL_FAILURE(Cruise(row.cruise));
        }
        protocol->Clear();
        TestSupport::LogCapture log;
        const std::size_t onset = sent.size();
        float position = Live().jointSet[2];
        const float lastAnswer = position;
        int n = 0;
        a3Reads = [&](float set, bool on) {
            ++n;
            switch (row.kind) {
                case Kind::Creeps:  // 30 % of what it may move in a cycle
                    if (on) position += std::max(-0.3f * float(step), std::min(0.3f * float(step), set - position));
                    return position;
                case Kind::ReadingDrifts:
                    if (on) position = set;
                    return position + 0.3f * n;
                case Kind::MovesOnItsOwn:  // against the program's way
                    if (on) position -= 0.5f;
                    return position;
                case Kind::ReadingJumps:
                    if (on) position = set;
                    return position + 20.0f;
                case Kind::FallsSilent:
                    return lastAnswer;
            }
            return position;
        };
        if (row.kind == Kind::ReadingJumps) {
            protocol->SetDrive(2, true, false, false, Hardware::PositionFaultImplausibleStep);
        }
        std::size_t trip = 0;
        for (int cycles = 0; cycles < 400; ++cycles) {
            if (trip == 0) {
                // The protocol's status shows the fault from the next read: a latched
                // following error, the jump at once, the silence once the moving limit of
                // its answers has run out (100 ms and three cycles in a row).
                const Hardware::jointData& r = protocol->GetJointData(2);
                const char* text = r.followingError.load() != 0 ? "_LAG" : nullptr;
                if (row.kind == Kind::ReadingJumps) text = "_POS";
                if (row.kind == Kind::FallsSilent && sent.size() - onset >= 7) {
                    protocol->SetDrive(2, false, false, true);
                    text = "_DEAD";
                }
                if (text != nullptr) {
                    protocol->SetErrorText(text);
                    trip = sent.size();
                }
            }
            Cycle();
            if (trip != 0 && Speed(0) == 0.0 && Speed(1) == 0.0 && !Safety().BrakeReleased()) break;
        }
        ASSERT_NE(trip, 0u) << "the fault was never seen";
        for (int n = 0; n < 10; ++n) Cycle();
        int changes = 0;
        for (std::size_t i = trip; i < sent.size(); ++i) {
            const double change = std::fabs(sent[i][2] - sent[i - 1][2]);
            if (!powered[i] || change == 0.0) continue;
            ++changes;
            EXPECT_LE(change, step) << "cycle " << i - trip << " after the trip";
        }
        EXPECT_LE(changes, 2);
        for (int j = 0; j < 2; ++j) EXPECT_LE(WorstAcceleration(j, onset), 1.15) << "A" << j + 1;
        const std::vector<RecordingProtocol::Call> disabled = protocol->CallsNamed("DisableDrive");
        if (row.kind == Kind::FallsSilent) {
            EXPECT_TRUE(disabled.empty());
            EXPECT_LE(WorstAcceleration(2, onset), 1.15) << "A3 brakes with the others";
            EXPECT_LE(sent.back()[2] - lastAnswer, 2.0) << "past its last answer";
            continue;
        }
        ASSERT_EQ(disabled.size(), 1u) << log.Joined();
        EXPECT_EQ(disabled[0].argument, 2);
        const std::size_t off = static_cast<std::size_t>(
            std::find(powered.begin() + static_cast<long>(trip), powered.end(), false) - powered.begin());
        ASSERT_LT(off, sent.size());
        // A drive moving on its own at once; the others once the brake holds the robot.
        const double within = row.kind == Kind::MovesOnItsOwn
                                  ? 0.5
                                  : master.GetProgramControl().Main().ControlledHaltBoundMs() / 1000.0 + 2 * kCycleS;
        EXPECT_LE((off - trip) * kCycleS, within) << "switched off after the trip";
        EXPECT_EQ(log.Count("RobotMaster: joint 3 drive disabled"), 1) << log.Joined();
        // Off, it is set where it measures, unless its reading is not trusted.
        const float reads = Live().jointAct[2];
        EXPECT_EQ(sent.back()[2], row.kind == Kind::ReadingJumps ? sent[trip][2] : reads);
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

// No set-point waits ahead of a drive that is off: at rest a drive in following error is
// switched off and its set-point then taken where it measures, so that a jam that clears, a
// reset and an enable move nothing.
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
        protocol->Clear();
        protocol->SetDrive(0, row.enabled, row.following, row.dead);
        protocol->SetErrorText(row.errorText);
        // Read, switched off (the powered one), taken over.
        for (int n = 0; n < 3; ++n) Cycle();
        EXPECT_FLOAT_EQ(Live().jointSet[0], set - 10.4f);
        EXPECT_EQ(protocol->CallsNamed("DisableDrive").size(), row.enabled ? 1u : 0u);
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

// A jog's end waits for the in-position window as a move's does: let go with A1's drive
// standing where it was (short of where the jog brakes to), the jog ends in error within
// 4.5 s, with a line naming the joint and the drive in error until it is disabled; a drive
// that arrives late ends it quietly.
TEST_F(FaultStopTest, AJogsEndWaitsForItsJointsInPosition) {
    protocol->superviseDrives = true;
    const struct {
        const char* name;
        int arrivesAfter;  // cycles after the jog came to rest A1 arrives (-1: never)
    } rows[] = {{"stands short", -1}, {"arrives late", 50}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BackToTheStart();
        TestSupport::LogCapture log;
        notes.clear();
        master.Jog().SetMotionMode(MOTION_ROBOT_JOINT);
        float jog[9] = {100.0f};
        for (int n = 0; n < 20; ++n) {
            master.Jog().SetJogValues(jog);
            Cycle();
        }
        const float stands = Live().jointAct[0];
        frozen[0] = true;
        float none[9] = {};
        master.Jog().SetJogValues(none);
        int braking = 0;
        do {
            Cycle();
        } while (Speed(0) != 0.0 && ++braking < 200);
        const float set = Live().jointSet[0];
        ASSERT_GT(set - stands, 0.5f) << "it braked beyond where the drive stands";
        int cycles = 0;
        while (!log.Contains("not in position") && cycles < 300) {
            if (cycles == row.arrivesAfter) SetUpLive([&](DataTypes::RobotState& live) { live.jointAct[0] = set; });
            Cycle();
            ++cycles;
        }
        frozen[0] = false;
        if (row.arrivesAfter < 0) {
            EXPECT_LE(cycles * kCycleS, 4.5);
            char line[160];
            std::snprintf(line, sizeof line,
                          "RobotMaster: joint 1 not in position 3.0 s after the end of its motion: set to %.2f, "
                          "measured %.2f",
                          static_cast<double>(set), static_cast<double>(stands));
            EXPECT_EQ(log.Count(line), 1) << log.Joined();
            EXPECT_EQ(log.Count("the jog ended in error"), 1) << log.Joined();
            EXPECT_EQ(protocol->GetJointData(0).notInPosition.load(), 1);
            EXPECT_NE(std::find(Notes().begin(), Notes().end(), "Joint 1 not in position"), Notes().end());
        } else {
            EXPECT_FALSE(log.Contains("not in position")) << log.Joined();
            EXPECT_EQ(protocol->GetJointData(0).notInPosition.load(), 0);
        }
        protocol->ClearFollowingErrors();  // a reset's part: the next row starts without the mark
        protocol->SetDrive(0, true);
    }
}

}  // namespace
