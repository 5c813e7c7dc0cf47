// Motion within the joints' limits across what happens between plans: a pause or stop
// brakes along the path, an override change ramps the speed, a joint move that turns a
// joint back is not whipped through its blend, and an arc keeps the joints within their
// accelerations. When the plan the cycle needs is not there, or a moving path is cut short,
// the set-points never stop in one cycle: a late plan means a longer stand-still at rest,
// told once per stand-still, and the program goes on when the plan comes; an abort
// condition or step mode turned on while the path moves brakes along the path. Measured
// from the set-point stream the interpreter gives each cycle.

#include "IpoRunSupport.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kCycleMs = 10;
constexpr float kVel = 40.0f;     // deg/s
constexpr float kAcc = 140.0f;    // deg/s^2
constexpr float kJerk = 1400.0f;  // deg/s^3

// Each joint's peak speed and acceleration over a stream of set-points one cycle apart.
struct Peaks {
    std::array<double, 9> speed{};
    std::array<double, 9> acc{};
    std::array<std::size_t, 9> accAt{};
};

Peaks Measure(const std::vector<std::array<float, 9>>& points) {
    Peaks p;
    const double dt = kCycleMs / 1000.0;
    for (std::size_t i = 1; i < points.size(); ++i) {
        for (int j = 0; j < 9; ++j) {
            p.speed[j] = std::max(p.speed[j], std::fabs(static_cast<double>(points[i][j]) - points[i - 1][j]) / dt);
            if (i >= 2) {
                const double a = (static_cast<double>(points[i][j]) - 2.0 * points[i - 1][j] + points[i - 2][j]) / (dt * dt);
                if (std::fabs(a) > p.acc[j]) {
                    p.acc[j] = std::fabs(a);
                    p.accAt[j] = i;
                }
            }
        }
    }
    return p;
}

class MotionLimits : public ::testing::Test {
protected:
    void SetUp() override {
        IpoTest::SetFixtureRobot();
        ipo = IpoTest::MakeArmIpo(&mem.memory, PATHGEN_LINEAR);
        float vel[9], acc[9], jerk[9];
        for (int j = 0; j < 9; ++j) {
            vel[j] = kVel;
            acc[j] = kAcc;
            jerk[j] = kJerk;
        }
        ipo->InitJointMaxValues(vel, acc, jerk, 250.0f, 1000.0f, 3000.0f, 180.0, 1000.0, 3000.0);
        ipo->SetReplayMode(IPO::REPLAY_SINGLE);
        const float start[9] = {0, 10, 20, 0, 45, 0, 0, 0, 0};
        std::copy(start, start + 9, loop.state.jointSet);
        loop.kin->SetJoints(start, false);
        loop.kin->GetPosition(&loop.state);
        IpoTest::EventLog::Take();
    }
    void TearDown() override { IpoTest::EventLog::Take(); }

    void Load(const std::string& elements) {
        IpoTest::WriteProgram("limits.xml", "<Program>" + elements + "</Program>");
        ASSERT_EQ(ipo->LoadProgramSynchronous("limits.xml", true), 0);
    }

    // One cycle at the override, its set-points recorded.
    void Cycle(float overridePercent = 100.0f) {
        loop.Step(*ipo, kCycleMs, overridePercent);
        std::array<float, 9> q{};
        std::copy(loop.state.jointSet, loop.state.jointSet + 9, q.begin());
        points.push_back(q);
    }

    // Cycles until done() holds (false after maxCycles); gives a planner in progress time.
    bool CycleUntil(const std::function<bool()>& done, int maxCycles = 3000, float overridePercent = 100.0f) {
        for (int n = 0; n < maxCycles; ++n) {
            if (done()) return true;
            Cycle(overridePercent);
            PathGenerator* g = ipo->GetPathGenerator();
            for (int w = 0; w < 10000 && !g->IsPathAvailable() && g->IsThreadRunning(); ++w) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        return done();
    }

    double SpeedA1() const {
        const std::size_t n = points.size();
        return n < 2 ? 0.0 : (points[n - 1][0] - points[n - 2][0]) / (kCycleMs / 1000.0);
    }

    void ExpectWithinLimits(const char* what) const {
        const Peaks p = Measure(points);
        for (int j = 0; j < 6; ++j) {
            EXPECT_LE(p.speed[j], 1.01 * kVel) << what << ", joint " << j + 1;
            EXPECT_LE(p.acc[j], 1.15 * kAcc) << what << ", joint " << j + 1 << " at " << p.accAt[j] << " of "
                                              << points.size();
        }
    }

    IpoTest::ArmMemory mem;
    std::unique_ptr<IPO> ipo;
    IpoTest::StandInLoop loop{IpoTest::SixAxisArm()};
    std::vector<std::array<float, 9>> points;
};

const char* kLongA1Move =
    "<Joint Nr=\"1\" a1=\"110\" a2=\"10\" a3=\"20\" a4=\"0\" a5=\"45\" a6=\"0\" velPercent=\"100\" acc=\"100\" "
    "smooth=\"0\" AbortCondition=\"false\"/>";

// A1 cruising at its JointVelocities; the halt is asked for from outside the cycle, or
// posted by the cycle thread (the robot loop's PLC halts).
struct HaltCase {
    const char* name;
    bool stop;
    bool posted;
};

class ControlledHalt : public MotionLimits, public ::testing::WithParamInterface<HaltCase> {};

TEST_P(ControlledHalt, BrakesAlongThePathThenTakesEffectAndAResumeEndsOnTheTarget) {
    const HaltCase& k = GetParam();
    Load(kLongA1Move);
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this] { return SpeedA1() >= kVel * 0.999; }));
    const std::size_t requested = points.size();
    const IPO::StopReason reason = k.posted ? IPO::STOP_PLC : IPO::STOP_USER;
    if (k.posted && k.stop) {
        ipo->PostStopControlled(reason, "");
    } else if (k.posted) {
        ipo->PostPauseControlled(reason);
    } else if (k.stop) {
        ipo->StopControlled(reason, "");
    } else {
        ipo->PauseControlled(reason);
    }
    // Still running while it brakes: the request does not stop the set-points at once.
    EXPECT_TRUE(ipo->IsReplayRunning());
    EXPECT_TRUE(ipo->IsControlledHaltPending());
    ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }, 300));
    const std::size_t atRest = points.size();
    EXPECT_FALSE(ipo->IsControlledHaltPending());
    EXPECT_EQ(ipo->GetRunState(), k.stop ? IPO::RUNSTATE_STOPPED : IPO::RUNSTATE_PAUSED);
    EXPECT_EQ(ipo->GetLastStopReason(), reason);
    for (int n = 0; n < 5; ++n) Cycle();
    // At rest where the halt took effect: the set-points no longer change.
    EXPECT_EQ(points.back()[0], points[atRest - 1][0]);
    // From full speed the brake takes about v/a, plus a/j for the jerk-limited ends.
    const double seconds = (atRest - requested) * kCycleMs / 1000.0;
    std::printf("%s from %.0f deg/s: at rest after %.3f s (v/a %.3f s, v/a + a/j %.3f s)\n", k.name,
                static_cast<double>(kVel), seconds, static_cast<double>(kVel / kAcc),
                static_cast<double>(kVel / kAcc + kAcc / kJerk));
    EXPECT_GE(seconds, kVel / kAcc);
    EXPECT_LE(seconds, 1.3 * (kVel / kAcc + kAcc / kJerk) + 0.05);
    ExpectWithinLimits("braking");
    if (k.stop) return;

    const float restA1 = points.back()[0];
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }));
    ExpectWithinLimits("resumed");
    EXPECT_NEAR(points.back()[0], 110.0f, 1e-3f);
    // Resumed from where it stood: no step at the resume.
    EXPECT_GT(points[atRest + 5][0] + 1.0f, restA1);
}

INSTANTIATE_TEST_SUITE_P(Halts, ControlledHalt,
                         ::testing::Values(HaltCase{"pause", false, false}, HaltCase{"stop", true, false},
                                           HaltCase{"posted_pause", false, true}, HaltCase{"posted_stop", true, true}),
                         [](const ::testing::TestParamInfo<HaltCase>& info) { return info.param.name; });

// A posted halt braking on an interpreter the loop stopped cycling (it holds the set-points)
// is carried out by the loop's next service call instead of waiting for ever.
TEST_F(MotionLimits, APostedHaltOnAnInterpreterNoLongerCycledIsCarriedOut) {
    Load(kLongA1Move);
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this] { return SpeedA1() >= kVel * 0.999; }));
    ipo->ServiceCycleRequests();
    ipo->PostPauseControlled(IPO::STOP_PLC);
    EXPECT_TRUE(ipo->IsControlledHaltPending());
    Cycle();
    ipo->ServiceCycleRequests();  // cycled since the last call: still braking
    EXPECT_TRUE(ipo->IsReplayRunning());
    ipo->ServiceCycleRequests();  // not cycled since
    EXPECT_FALSE(ipo->IsControlledHaltPending());
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_PAUSED);
}

// A halt posted at once outranks a posted controlled one: a pause is told once, and a stop
// braking along the path is carried out at once instead of being turned into a pause.
TEST_F(MotionLimits, AHaltPostedAtOnceOutranksAControlledOne) {
    const struct {
        const char* name;
        bool controlledStop;
        IPO::RunState after;
        int pauses;
    } rows[] = {{"controlled pause", false, IPO::RUNSTATE_PAUSED, 1}, {"controlled stop", true, IPO::RUNSTATE_STOPPED, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Load(kLongA1Move);
        ipo->Start();
        ASSERT_TRUE(CycleUntil([this] { return SpeedA1() >= kVel * 0.999; }));
        IpoTest::EventLog::Take();
        if (row.controlledStop) {
            ipo->PostStopControlled(IPO::STOP_PLC, "");
        } else {
            ipo->PostPauseControlled(IPO::STOP_PLC);
        }
        ipo->PostPause(IPO::STOP_PLC);
        Cycle();
        EXPECT_FALSE(ipo->IsReplayRunning());
        EXPECT_FALSE(ipo->IsControlledHaltPending());
        EXPECT_EQ(ipo->GetRunState(), row.after);
        int pauses = 0;
        for (const auto& e : IpoTest::EventLog::Take()) pauses += e.type == HVP_EVENT_PAUSE ? 1 : 0;
        EXPECT_EQ(pauses, row.pauses);
        ipo->Stop(IPO::STOP_USER, "");
    }
}

// A Start while the brake is on its way calls the halt off: the motion ramps up again.
TEST_F(MotionLimits, AStartWhileBrakingRampsUpAgain) {
    Load(kLongA1Move);
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this] { return SpeedA1() >= kVel * 0.999; }));
    ipo->PauseControlled(IPO::STOP_USER);
    for (int n = 0; n < 10; ++n) Cycle();
    EXPECT_LT(SpeedA1(), kVel * 0.9);
    ipo->Start();
    EXPECT_FALSE(ipo->IsControlledHaltPending());
    ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }));
    ExpectWithinLimits("braking and back");
    EXPECT_NEAR(points.back()[0], 110.0f, 1e-3f);
}

// Not moving (a stopped or paused program), the halt takes effect at once.
TEST_F(MotionLimits, AHaltOfAProgramThatDoesNotMoveTakesEffectAtOnce) {
    Load(kLongA1Move);
    ipo->StopControlled(IPO::STOP_USER, "");
    EXPECT_FALSE(ipo->IsControlledHaltPending());
    ipo->Start();
    ipo->Pause(IPO::STOP_USER);
    ipo->StopControlled(IPO::STOP_USER, "");
    EXPECT_FALSE(ipo->IsControlledHaltPending());
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);
}

// The override steps both ways on a cruise: the joint speed ramps within its acceleration
// and settles at the new share.
struct OverrideCase {
    float from;
    float to;
};

class OverrideRamp : public MotionLimits, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(OverrideRamp, TheSpeedFollowsAStepOfTheOverrideWithinTheAcceleration) {
    const OverrideCase& k = GetParam();
    Load(kLongA1Move);
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this, &k] { return SpeedA1() >= kVel * k.from / 100.0f * 0.999f; }, 3000, k.from));
    for (int n = 0; n < 100; ++n) Cycle(k.to);
    ExpectWithinLimits("override step");
    EXPECT_NEAR(SpeedA1(), kVel * k.to / 100.0f, 0.02 * kVel);
    EXPECT_NEAR(ipo->GetPathRate(), k.to / 100.0f, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Steps, OverrideRamp,
                         ::testing::Values(OverrideCase{10.0f, 100.0f}, OverrideCase{100.0f, 0.0f},
                                           OverrideCase{100.0f, 10.0f}));

// Joint moves smoothed through a reversal of A1 (0 -> 40 -> 0): the corner is not whipped
// through; A1 comes to rest and turns. A smoothed corner that turns no joint back stays
// blended.
TEST_F(MotionLimits, AJointTurningBackThroughASmoothedCornerStaysWithinItsAcceleration) {
    Load("<Joint Nr=\"1\" a1=\"40\" a2=\"10\" a3=\"20\" a4=\"0\" a5=\"45\" a6=\"0\" velPercent=\"100\" acc=\"100\" "
         "smooth=\"100\" AbortCondition=\"false\"/>"
         "<Joint Nr=\"2\" a1=\"0\" a2=\"10\" a3=\"20\" a4=\"0\" a5=\"45\" a6=\"0\" velPercent=\"100\" acc=\"100\" "
         "smooth=\"100\" AbortCondition=\"false\"/>");
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }));
    ExpectWithinLimits("reversal");
    EXPECT_NEAR(points.back()[0], 0.0f, 1e-3f);
    const Peaks p = Measure(points);
    EXPECT_GT(p.speed[0], 0.9 * kVel) << "the moves still reach their speed";
}

// A circle at 120 mm/s whose via point lies nearly on the chord: the arm's joints stay
// within their accelerations as well as their speeds (the segment is slowed for them).
TEST_F(MotionLimits, AnArcKeepsEveryJointWithinItsAcceleration) {
    DataTypes::Matrix44 p = loop.state.pose;
    float a = 0, b = 0, c = 0;
    p.GetABCDeg(a, b, c);
    const float x = p(0, 3), y = p(1, 3), z = p(2, 3);
    char text[1024];
    std::snprintf(text, sizeof text,
                  "<Circular Nr=\"1\" vel=\"120\" acc=\"100\" smooth=\"0\" useAngle=\"false\" angle=\"0\" "
                  "Source=\"numerical\" p1x=\"%.4f\" p1y=\"%.4f\" p1z=\"%.4f\" p2x=\"%.4f\" p2y=\"%.4f\" p2z=\"%.4f\" "
                  "a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" e1=\"0\" e2=\"0\" e3=\"0\" AbortCondition=\"false\"/>",
                  x + 60.0f, y + 1.0f, z - 40.0f, x + 120.0f, y, z - 80.0f, a, b, c);
    Load(text);
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }));
    ExpectWithinLimits("arc");
    EXPECT_NEAR(loop.state.pose(0, 3), x + 120.0f, 1e-2f);
}

// The cycle in real time, as the loop runs it: a held-back planner is late by as many
// cycles as its hold lasts.
class LatePlan : public MotionLimits {
protected:
    void SetUp() override {
        MotionLimits::SetUp();
        start = loop.state;
    }

    // A line to the start pose moved by (dx, dy, dz) mm.
    std::string Line(int nr, float dx, float dy, float dz, int smooth, const char* abort = "false") const {
        float a = 0, b = 0, c = 0;
        start.pose.GetABCDeg(a, b, c);
        char text[512];
        std::snprintf(text, sizeof text,
                      "<Linear Nr=\"%d\" x=\"%.4f\" y=\"%.4f\" z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" vel=\"150\" "
                      "acc=\"100\" smooth=\"%d\" AbortCondition=\"%s\"/>",
                      nr, start.pose(0, 3) + dx, start.pose(1, 3) + dy, start.pose(2, 3) + dz, a, b, c, smooth, abort);
        return text;
    }

    bool RunUntil(const std::function<bool()>& done, int maxCycles = 6000) {
        for (int n = 0; n < maxCycles; ++n) {
            if (done()) return true;
            Cycle();
            if (ipo->GetPathGenerator()->IsThreadRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

    double FastestJoint() const {
        const std::size_t n = points.size();
        double fastest = 0.0;
        for (int j = 0; n >= 2 && j < 6; ++j) {
            fastest = std::max(fastest, std::fabs(points[n - 1][j] - points[n - 2][j]) / (kCycleMs / 1000.0));
        }
        return fastest;
    }

    DataTypes::RobotState start;
};

// Three blended lines, then a joint move: two requests. Held back, each plan comes many
// cycles after the cycle needed it: the arm stands still at rest meanwhile, each
// stand-still is told in one line and counted, and the program ends on its last target.
TEST_F(LatePlan, AHeldBackPlannerMeansLongerStandStillsToldOnceEach) {
    const struct {
        const char* name;
        int holdMs;
        int episodes;
    } rows[] = {{"in time", 0, 0}, {"held back", 150, 2}};
    const std::string program = Line(1, 60, 0, 0, 50) + Line(2, 60, 60, 0, 50) + Line(3, 0, 60, -20, 0) +
                                "<Joint Nr=\"4\" a1=\"20\" a2=\"10\" a3=\"20\" a4=\"0\" a5=\"45\" a6=\"0\" "
                                "velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        points.clear();
        Load(program);
        ipo->GetPathGenerator()->HoldBack(std::chrono::milliseconds(row.holdMs));
        TestSupport::LogCapture log;
        ipo->Start();
        if (row.holdMs == 0) {
            // Each plan waited for: no cycle finds its plan missing.
            ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }, 6000));
        } else {
            ASSERT_TRUE(RunUntil([this] { return !ipo->IsReplayRunning(); }));
        }
        EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);
        EXPECT_NEAR(points.back()[0], 20.0f, 1e-3f) << "the program ends on its last target";
        ExpectWithinLimits(row.name);
        EXPECT_EQ(ipo->GetLatePlanEpisodes(), row.episodes);
        EXPECT_EQ(log.Count("waiting for the plan of command"), row.episodes) << log.Joined();
        if (row.episodes > 0) {
            // Each stood still for cycles beyond the request's own (as many as the host gives
            // the hold: at least a few).
            EXPECT_GE(ipo->GetLatePlanCycles(), 3 * row.episodes);
            EXPECT_TRUE(log.Contains("IPO: stood still ")) << log.Joined();
        }
    }
}

// The abort condition comes true while the arm cruises: the motion brakes along its path
// within every joint's acceleration, and the successor starts from rest.
TEST_F(LatePlan, AnAbortWhileMovingBrakesAlongThePath) {
    Load(Line(1, 150, 0, 0, 0, "din1") + Line(2, 150, 0, -60, 0));
    TestSupport::LogCapture log;
    ipo->Start();
    ASSERT_TRUE(RunUntil([this] { return FastestJoint() > 0.5 * kVel; }));
    const std::size_t trigger = points.size();
    loop.state.DIn[0] = true;
    ASSERT_TRUE(RunUntil([this] { return ipo->GetCurrentPoint() == 1; }, 500));
    const std::size_t successor = points.size();
    loop.state.DIn[0] = false;
    ASSERT_TRUE(RunUntil([this] { return !ipo->IsReplayRunning(); }));
    ExpectWithinLimits("abort");
    EXPECT_TRUE(log.Contains("IPO: command 0 aborted, the motion brakes along its path")) << log.Joined();
    // Braking takes cycles, not one; the first line did not reach its target.
    EXPECT_GT(successor - trigger, 3u);
    EXPECT_NEAR(loop.state.pose(0, 3), start.pose(0, 3) + 150.0f, 0.05f);
    EXPECT_NEAR(loop.state.pose(2, 3), start.pose(2, 3) - 60.0f, 0.05f);
}

// Step mode turned on while a blended path runs: the step ends braking along the path, and
// a resume goes on along it to the end.
TEST_F(LatePlan, StepModeTurnedOnWhileMovingBrakesAlongThePath) {
    Load(Line(1, 80, 0, 0, 100) + Line(2, 80, 80, 0, 100) + Line(3, 0, 80, 0, 0));
    ipo->Start();
    ASSERT_TRUE(RunUntil([this] { return FastestJoint() > 0.1 * kVel; }));
    for (int n = 0; n < 10; ++n) Cycle();
    ASSERT_EQ(ipo->GetCurrentPoint(), 0);
    ipo->SetReplayMode(IPO::REPLAY_STEP);
    ASSERT_TRUE(RunUntil([this] { return !ipo->IsReplayRunning(); }));
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_PAUSED);
    EXPECT_EQ(ipo->GetLastStopReason(), IPO::STOP_REPLAY_STEP);
    ExpectWithinLimits("step");
    ipo->SetReplayMode(IPO::REPLAY_SINGLE);
    ipo->Start();
    ASSERT_TRUE(RunUntil([this] { return !ipo->IsReplayRunning(); }));
    ExpectWithinLimits("step and resume");
    EXPECT_NEAR(loop.state.pose(0, 3), start.pose(0, 3), 0.05f);
    EXPECT_NEAR(loop.state.pose(1, 3), start.pose(1, 3) + 80.0f, 0.05f);
}

}  // namespace
