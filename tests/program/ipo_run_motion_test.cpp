// Programs run cycle by cycle on the six-axis fixture robot, through both planners.

#include "IpoRunSupport.h"

#include "program/CommandLinear.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <string>
#include <tuple>
#include <vector>

namespace {

using IpoTest::Event;

class RunOnArm : public ::testing::TestWithParam<PathGenType> {
protected:
    // The fixture robot is selected and the fixture files are copied before the IPO is built. The
    // plug-in manager is moved in, so the IPO owns it. The final Take discards anything logged
    // while setting up, so the golden list starts at this test's first acknowledgement.
    void SetUp() override {
        IpoTest::SetFixtureRobot();
        IpoTest::CopyFixtures();
        ipo = IpoTest::MakeArmIpo(&mem.memory, GetParam());
        auto plugins = std::make_unique<IpoTest::InstantPlugins>();
        ipo->SetPluginManager(std::move(plugins));
        IpoTest::EventLog::Take();
    }
    // Draining here keeps events left by a failed or early-returning test out of the next test.
    void TearDown() override { IpoTest::EventLog::Take(); }

    // Reads a variable's numeric value by name, used for counters and single-valued variables.
    double Number(const std::string& name) { return mem.memory.GetVariable(name).value; }

    // Members are destroyed in reverse order, so ipo, which holds a pointer into mem.memory, goes
    // before mem.
    IpoTest::ArmMemory mem;
    std::unique_ptr<IPO> ipo;
    IpoTest::StandInLoop loop{IpoTest::SixAxisArm()};
};

TEST_P(RunOnArm, EveryElementFixtureRunsToItsEndInSingleMode) {
    IpoTest::CameraRegistration camera("Cam1");
    // Zero means the program loaded.
    ASSERT_EQ(ipo->LoadProgramSynchronous("every_element.xml", true), 0);
    // The camera and plug-in commands write variables the program's front end defines.
    for (const char* position : {"camTarget", "plugTarget"}) {
        // Nine zero joint values, so each variable exists with a defined position before the
        // commands overwrite it.
        mem.memory.SetVariablePosJoint(position, 0, 0, 0, 0, 0, 0, 0, 0, 0, true);
    }
    mem.memory.SetVariableSingle("camModel", 0.0, true);
    mem.memory.SetVariableSingle("plugModel", 0.0, true);
    ipo->SetReplayMode(IPO::REPLAY_SINGLE);
    ipo->Start();
    ASSERT_TRUE(loop.RunToEnd(*ipo)) << "still running at command " << ipo->GetCurrentPoint();
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);
    EXPECT_EQ(loop.lastKinematicError, "");
    // Each command acknowledged as the counter reaches it: the loop twice through its If and
    // Else, the matrix loop twice, both subs (sub2 from sub1 and again from the main program).
    const std::vector<std::pair<int, int>> golden = {
        {0, 0},  {1, 0},  {2, 0},  {3, 0},  {4, 0},  {5, 0},  {6, 0},  {7, 0},  {8, 0},  {9, 0},  {11, 0},
        {9, 0},  {7, 0},  {8, 0},  {9, 0},  {10, 0}, {9, 0},  {7, 0},  {12, 0}, {13, 0}, {14, 0}, {15, 0},
        {16, 0}, {17, 0}, {18, 0}, {17, 0}, {18, 0}, {17, 0}, {19, 0}, {20, 0}, {21, 0}, {0, 1},  {1, 1},
        {0, 2},  {1, 2},  {2, 1},  {22, 0}, {0, 2},  {1, 2},  {23, 0}};
    const std::vector<Event> events = IpoTest::EventLog::Take();
    // One event per golden entry plus the trailing END event.
    ASSERT_EQ(events.size(), golden.size() + 1);
    for (std::size_t i = 0; i < golden.size(); ++i) {
        // Each golden pair is (point, program), where 0 is the main program and 1 and 2 are the
        // subs as listed above, so the sequence also checks jump targets and returns.
        EXPECT_EQ(events[i].type, HVP_EVENT_ACK) << i;
        EXPECT_EQ(events[i].point, golden[i].first) << i;
        EXPECT_EQ(events[i].program, golden[i].second) << i;
        EXPECT_EQ(events[i].text, "") << i;
    }
    EXPECT_EQ(events.back().type, HVP_EVENT_END);
    EXPECT_EQ(events.back().text, "PLAN");

    // Expected total is 2 + 10 + 100 + 100 = 212.
    EXPECT_DOUBLE_EQ(Number("count"), 2.0 + 10 + 100 + 100);
    // DOut[0] is the slot for DOut1.
    EXPECT_TRUE(loop.state.DOut[0]) << "DOut1 set in the second pass of the loop";
    const Programs::MemoryPosition place = mem.memory.GetVariable("place");
    EXPECT_NEAR(place.state.pose(0, 3), 400.0f, 1e-3f);
    EXPECT_NEAR(place.state.pose(2, 3), 300.0f, 1e-3f);
    EXPECT_DOUBLE_EQ(Number("cx"), 1.0);
    EXPECT_DOUBLE_EQ(Number("cy"), 1.0);
    EXPECT_DOUBLE_EQ(Number("camModel"), 2.0);
    EXPECT_DOUBLE_EQ(Number("plugModel"), 4.0);
    // The arm stands at the Circular's end point, the last motion of the program.
    EXPECT_NEAR(loop.state.pose(0, 3), 450.0f, 1e-3f);
    EXPECT_NEAR(loop.state.pose(1, 3), 0.0f, 1e-3f);
    EXPECT_NEAR(loop.state.pose(2, 3), 250.0f, 1e-3f);
    // The camera's and the plug-in's targets were solved on the arm: their joints lead
    // back to the delivered poses.
    auto reference = IpoTest::SixAxisArm();
    // The tolerance is 1e-2 mm here, looser than the 1e-3 used for the arm's own pose, because
    // these poses come back through forward kinematics of stored joints.
    for (const auto& [name, x, y, z] : {std::tuple<const char*, float, float, float>{"camTarget", 400, 50, 300},
                                        {"plugTarget", 410, 40, 310}}) {
        const Programs::MemoryPosition target = mem.memory.GetVariable(name);
        // A separate reference arm is used, so the loop's own kinematics and pose stay untouched.
        reference->SetJoints(target.state.jointSet, true);
        DataTypes::RobotState solved;
        reference->GetPosition(&solved);
        EXPECT_NEAR(solved.pose(0, 3), x, 1e-2f) << name;
        EXPECT_NEAR(solved.pose(1, 3), y, 1e-2f) << name;
        EXPECT_NEAR(solved.pose(2, 3), z, 1e-2f) << name;
    }
}

// The real six-axis arm: each motion ends on its target.
class MotionOnArm : public ::testing::TestWithParam<PathGenType> {
protected:
    // Unlike RunOnArm, no fixture files are copied, because Run writes its own program. The arm
    // starts at joints {0, 10, 20, 0, 45, 0}, with the three extra slots zero. Forward kinematics
    // fills loop.state.pose, which is kept as startPose together with its a, b and c angles, so
    // every Cartesian target is an offset from a known reachable pose with unchanged orientation.
    void SetUp() override {
        IpoTest::SetFixtureRobot();
        ipo = IpoTest::MakeArmIpo(&mem.memory, GetParam());
        ipo->SetReplayMode(IPO::REPLAY_SINGLE);
        const float start[9] = {0, 10, 20, 0, 45, 0, 0, 0, 0};
        std::copy(start, start + 9, loop.state.jointSet);
        loop.kin->SetJoints(start, false);
        loop.kin->GetPosition(&loop.state);
        startPose = loop.state.pose;
        startPose.GetABCDeg(a, b, c);
        IpoTest::EventLog::Take();
    }
    void TearDown() override { IpoTest::EventLog::Take(); }

    // "x=.. y=.. z=.. a=.. b=.. c=.." of the start pose moved by (dx, dy, dz).
    std::string Pose(float dx, float dy, float dz, const char* prefix = "") const {
        char text[256];
        // The prefix turns the names into p1x, p1y and so on for Circular's points. For example,
        // with a start x of 400, Pose(30, 0, 0) writes x="430.0000".
        std::snprintf(text, sizeof text, "%sx=\"%.4f\" %sy=\"%.4f\" %sz=\"%.4f\"", prefix, startPose(0, 3) + dx,
                      prefix, startPose(1, 3) + dy, prefix, startPose(2, 3) + dz);
        return text;
    }
    std::string Orientation() const {
        char text[128];
        // Repeats the start orientation, so Cartesian moves change only position.
        std::snprintf(text, sizeof text, "a=\"%.4f\" b=\"%.4f\" c=\"%.4f\"", a, b, c);
        return text;
    }
    // An ASSERT failing in this helper returns only from Run, not from the calling test, which
    // then goes on to its ExpectAt checks.
    void Run(const std::string& elements) {
        IpoTest::WriteProgram("motion.xml", "<Program>" + elements + "</Program>");
        ASSERT_EQ(ipo->LoadProgramSynchronous("motion.xml", true), 0);
        ipo->Start();
        ASSERT_TRUE(loop.RunToEnd(*ipo));
        EXPECT_EQ(loop.lastKinematicError, "");
        const std::vector<Event> events = IpoTest::EventLog::Take();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().text, "PLAN");
    }
    // Compares only the translation column (rows 0 to 2, column 3), each within 1e-3.
    void ExpectAt(float dx, float dy, float dz) const {
        EXPECT_NEAR(loop.state.pose(0, 3), startPose(0, 3) + dx, 1e-3f);
        EXPECT_NEAR(loop.state.pose(1, 3), startPose(1, 3) + dy, 1e-3f);
        EXPECT_NEAR(loop.state.pose(2, 3), startPose(2, 3) + dz, 1e-3f);
    }

    IpoTest::ArmMemory mem;
    std::unique_ptr<IPO> ipo;
    IpoTest::StandInLoop loop{IpoTest::SixAxisArm()};
    DataTypes::Matrix44 startPose;
    float a = 0, b = 0, c = 0;
};

// The expected pose comes from forward kinematics of the target joints on a separate arm. Only
// position is compared.
TEST_P(MotionOnArm, JointEndsOnItsTarget) {
    Run("<Joint Nr=\"1\" a1=\"5\" a2=\"15\" a3=\"25\" a4=\"3\" a5=\"40\" a6=\"5\" velPercent=\"80\" acc=\"50\" "
        "smooth=\"0\" AbortCondition=\"false\"/>");
    const float target[9] = {5, 15, 25, 3, 40, 5, 0, 0, 0};
    auto reference = IpoTest::SixAxisArm();
    reference->SetJoints(target, false);
    DataTypes::RobotState expected;
    reference->GetPosition(&expected);
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(loop.state.pose(r, 3), expected.pose(r, 3), 1e-3f) << r;
}

TEST_P(MotionOnArm, JointPercentagesAbove100RunAtTheJointMaximum) {
    // 300 % of a 90 deg/s joint would be 270 deg/s: capped at load, with its line.
    TestSupport::LogCapture log;
    IpoTest::WriteProgram("fast.xml", "<Program><Joint Nr=\"4\" a1=\"120\" a2=\"10\" a3=\"20\" a4=\"0\" "
                                      "a5=\"45\" a6=\"0\" velPercent=\"300\" acc=\"300\" smooth=\"0\" "
                                      "AbortCondition=\"false\"/></Program>");
    ASSERT_EQ(ipo->LoadProgramSynchronous("fast.xml", true), 0);
    // Both caps are reported at load time, before Start.
    EXPECT_TRUE(log.Contains("IPO: Joint Nr. 4: velocity 300.0% above 100%, runs at 100%"));
    EXPECT_TRUE(log.Contains("IPO: Joint Nr. 4: acceleration 300.0% above 100%, runs at 100%"));
    ipo->Start();
    float last[9];
    // Starting from the current joints makes the first cycle's difference measure motion from the
    // start.
    std::copy(std::begin(loop.state.jointSet), std::end(loop.state.jointSet), last);
    double fastest = 0.0;
    ASSERT_TRUE(loop.RunUntil(*ipo, [&] {
        for (int j = 0; j < 6; ++j) {
            // Degrees moved in one 10 ms cycle divided by 0.010 s gives deg/s. A 1.2 degree step
            // reads as 120 deg/s.
            fastest = std::max(fastest, std::fabs(loop.state.jointSet[j] - last[j]) / 0.010);
            last[j] = loop.state.jointSet[j];
        }
        return !ipo->IsReplayRunning();
    }));
    // The 0.1 % margin above 90 deg/s absorbs rounding. Joint 1 travels from 0 to 120 degrees.
    EXPECT_LE(fastest, 90.0 * 1.001);
    EXPECT_GT(fastest, 45.0);  // it does run, at up to full speed
    EXPECT_NEAR(loop.state.jointSet[0], 120.0f, 1e-3f);
}

TEST_P(MotionOnArm, LinearWithSmoothing50EndsOnTheLastTarget) {
    // With smoothing 50 the first target may be blended past, so only the final position is
    // checked.
    Run("<Linear Nr=\"1\" " + Pose(30, 20, -10) + " " + Orientation() +
        " vel=\"100\" acc=\"40\" smooth=\"50\" AbortCondition=\"false\"/>"
        "<Linear Nr=\"2\" " + Pose(60, 0, -20) + " " + Orientation() +
        " vel=\"100\" acc=\"40\" smooth=\"50\" AbortCondition=\"false\"/>");
    ExpectAt(60, 0, -20);
}

TEST_P(MotionOnArm, CircularEndsOnItsEndPoint) {
    // The end point is the p2 offset (40, 0, 0), which is what ExpectAt checks.
    Run("<Circular Nr=\"1\" vel=\"50\" acc=\"40\" smooth=\"0\" useAngle=\"false\" angle=\"0\" Source=\"numerical\" " +
        Pose(20, 20, 0, "p1") + " " + Pose(40, 0, 0, "p2") + " " + Orientation() +
        " e1=\"0\" e2=\"0\" e3=\"0\" AbortCondition=\"false\"/>");
    ExpectAt(40, 0, 0);
}

TEST_P(MotionOnArm, RelativeEndsOnItsTarget) {
    // The CartBase offset (20, -10, 5) is expected as a plain base-frame translation of the start
    // pose.
    Run("<Relative Nr=\"1\" MoType=\"CartBase\" x=\"20\" y=\"-10\" z=\"5\" vel=\"50\" acc=\"40\" smooth=\"0\" "
        "AbortCondition=\"false\"/>");
    ExpectAt(20, -10, 5);
}

// Angle in degrees between two orientations.
double TurnBetween(const DataTypes::Matrix44& p, const DataTypes::Matrix44& q) {
    // The double sum of p(k,i)*q(k,i) is the trace of the relative rotation PᵀQ, and cos θ =
    // (trace − 1) / 2. Identical orientations give trace 3, cos 1 and 0°. A 90° turn about z gives
    // trace 1, cos 0 and 90°.
    double trace = 0.0;
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) trace += static_cast<double>(p(k, i)) * q(k, i);
    }
    // Clamping keeps acos in its domain when rounding pushes the value just past ±1.
    const double cosine = std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0));
    return std::acos(cosine) * 180.0 / 3.14159265358979;
}

TEST(MotionAbort, AnAbortDuringJointSpacePlanningMovesOnWithoutAJump) {
    IpoTest::SetFixtureRobot();
    IpoTest::ArmMemory mem;
    // Only the joint-space generator is exercised here.
    auto ipo = IpoTest::MakeArmIpo(&mem.memory, PATHGEN_JOINT);
    IpoTest::StandInLoop loop(IpoTest::SixAxisArm());
    const float start[9] = {0, 10, 20, 0, 45, 0, 0, 0, 0};
    std::copy(start, start + 9, loop.state.jointSet);
    loop.kin->SetJoints(start, false);
    loop.kin->GetPosition(&loop.state);
    const DataTypes::Matrix44 p0 = loop.state.pose;
    float a = 0, b = 0, c = 0;
    p0.GetABCDeg(a, b, c);
    char program[1024];
    // A long, slow, turning Linear that din1 aborts, then a Linear back; Repeat runs the
    // aborted Linear again in full on the second pass.
    std::snprintf(program, sizeof program,
                  "<Program><Linear Nr=\"1\" x=\"%.3f\" y=\"%.3f\" z=\"%.3f\" a=\"%.3f\" b=\"%.3f\" c=\"%.3f\" vel=\"20\" "
                  "acc=\"40\" smooth=\"0\" AbortCondition=\"din1\"/>"
                  "<Linear Nr=\"2\" x=\"%.3f\" y=\"%.3f\" z=\"%.3f\" a=\"%.3f\" b=\"%.3f\" c=\"%.3f\" vel=\"100\" acc=\"40\" "
                  "smooth=\"0\" AbortCondition=\"false\"/></Program>",
                  p0(0, 3) - 40.0f, p0(1, 3) + 30.0f, p0(2, 3), a + 20.0f, b, c, p0(0, 3), p0(1, 3), p0(2, 3), a, b, c);
    IpoTest::WriteProgram("abort.xml", program);
    ASSERT_EQ(ipo->LoadProgramSynchronous("abort.xml", true), 0);
    // Repeat mode restarts the program after the second Linear, which gives the second pass. It
    // never ends by itself, hence the explicit Stop below.
    ipo->SetReplayMode(IPO::REPLAY_REPEAT);
    ipo->Start();
    // The first Linear is planned before din1 is raised, so the abort hits a motion already under
    // way.
    loop.Step(*ipo);  // plans the first Linear
    // DIn[0] is the slot for din1.
    loop.state.DIn[0] = true;
    DataTypes::Matrix44 last = loop.state.pose;
    double worstTurn = 0.0;
    double worstMove = 0.0;
    int passes = 0;
    bool wasAtSecond = false;
    ASSERT_TRUE(loop.RunUntil(*ipo, [&] {
        // Each cycle records the translation and rotation between consecutive poses. A jump at the
        // abort or at the restart would show as a large step.
        const DataTypes::Matrix44& now = loop.state.pose;
        worstTurn = std::max(worstTurn, TurnBetween(last, now));
        double d = 0.0;
        for (int r = 0; r < 3; ++r) d += std::pow(static_cast<double>(now(r, 3)) - last(r, 3), 2);
        worstMove = std::max(worstMove, std::sqrt(d));
        last = now;
        const bool atSecond = ipo->GetCurrentPoint() == 1;
        // A pass ends when the current point leaves index 1 (the second Linear). Clearing din1
        // then lets the next pass run the first Linear in full. The loop stops after two passes.
        if (wasAtSecond && !atSecond) {
            ++passes;
            loop.state.DIn[0] = false;  // the second pass runs the first Linear in full
        }
        wasAtSecond = atSecond;
        return passes >= 2;
    }));
    ipo->Stop(IPO::STOP_USER, "");
    EXPECT_EQ(loop.lastKinematicError, "");
    // 100 mm/s and the orientation limit give at most ~1 mm and ~2 degrees per 10 ms cycle.
    EXPECT_LT(worstMove, 3.0);
    // The 3 mm and 5 degree limits leave margin above the ~1 mm and ~2 degrees per cycle allowed
    // by speed and orientation limits.
    EXPECT_LT(worstTurn, 5.0);
    IpoTest::EventLog::Take();
}

// Moves of nearly an hour: the path time passes 2^31 µs (2,147.48 s) and the set-points
// still run on to the target, never back to the start.
TEST(LongPath, AMoveLongerThan2147SecondsRunsOnToItsTarget) {
    struct Case {
        const char* name;
        const char* element;  // the move from the start pose; done = distance to the target
        double seconds;       // its length at 100 %
        double distance;      // mm or degrees from the start to the target
        bool cartesian;
    };
    // Joint case: 0.002 % of 90 deg/s is 0.0018 deg/s, and 6 / 0.0018 ≈ 3333 s. Linear case: 27 /
    // 0.01 = 2700 s. Both exceed 2147.48 s.
    const Case cases[] = {
        // 6 degrees at 0.002 % of 90 degrees/s.
        {"joint", "<Joint Nr=\"1\" a1=\"6\" a2=\"10\" a3=\"20\" a4=\"0\" a5=\"45\" a6=\"0\" velPercent=\"0.002\" "
                  "acc=\"50\" smooth=\"0\" AbortCondition=\"false\"/>",
         3333.0, 6.0, false},
        // 27 mm at 0.01 mm/s.
        {"linear", nullptr, 2700.0, 27.0, true},
    };
    // A 40 ms cycle keeps the joint case to about 3333 / 0.04 ≈ 83,000 cycles.
    constexpr int kCycleMs = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IpoTest::SetFixtureRobot();
        IpoTest::ArmMemory mem;
        // Both cases use the linear generator.
        std::unique_ptr<IPO> ipo = IpoTest::MakeArmIpo(&mem.memory, PATHGEN_LINEAR);
        ipo->SetReplayMode(IPO::REPLAY_SINGLE);
        IpoTest::StandInLoop loop{IpoTest::SixAxisArm()};
        const float start[9] = {0, 10, 20, 0, 45, 0, 0, 0, 0};
        std::copy(start, start + 9, loop.state.jointSet);
        loop.kin->SetJoints(start, false);
        loop.kin->GetPosition(&loop.state);
        const DataTypes::Matrix44 startPose = loop.state.pose;
        // The linear case has no fixed element. Its target is built from the start pose so x moves
        // by distance and orientation stays put.
        std::string element = c.element != nullptr ? c.element : "";
        if (c.cartesian) {
            float a = 0, b = 0, cc = 0;
            startPose.GetABCDeg(a, b, cc);
            char text[512];
            std::snprintf(text, sizeof text,
                          "<Linear Nr=\"1\" x=\"%.4f\" y=\"%.4f\" z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" "
                          "vel=\"0.01\" acc=\"40\" smooth=\"0\" AbortCondition=\"false\"/>",
                          startPose(0, 3) + c.distance, startPose(1, 3), startPose(2, 3), a, b, cc);
            element = text;
        }
        IpoTest::WriteProgram("long.xml", "<Program>" + element + "</Program>");
        ASSERT_EQ(ipo->LoadProgramSynchronous("long.xml", true), 0);
        // Load-time events are dropped, so the last event checked is the run's END.
        IpoTest::EventLog::Take();
        ipo->Start();

        // Progress from the start: joint 1 in degrees, or x in mm.
        const auto progress = [&] {
            return c.cartesian ? static_cast<double>(loop.state.pose(0, 3) - startPose(0, 3))
                               : static_cast<double>(loop.state.jointSet[0]);
        };
        // Expected progress per cycle: joint 6 / 3333 × 0.04 ≈ 0.000072 degrees, linear 27 / 2700
        // × 0.04 = 0.0004 mm. The step check allows twice that plus 1e-4.
        const double perCycle = c.distance / c.seconds * kCycleMs / 1000.0;
        double last = 0.0;
        double worstBack = 0.0;
        double worstStep = 0.0;
        std::int64_t longestPathTimeUs = 0;
        const bool ended = loop.RunUntil(
            *ipo,
            [&] {
                const double now = progress();
                // worstBack becomes positive only if progress went backward between cycles.
                worstBack = std::max(worstBack, last - now);
                worstStep = std::max(worstStep, now - last);
                last = now;
                // GetPathTime is in microseconds. Its maximum proves the run crossed 2^31 µs.
                longestPathTimeUs = std::max(longestPathTimeUs, ipo->GetPathTime());
                return !ipo->IsReplayRunning();
            },
            kCycleMs, 900000);
        ASSERT_TRUE(ended) << "still running at " << last << " of " << c.distance;
        EXPECT_EQ(loop.lastKinematicError, "");
        // 2147483647 is 2^31 − 1, so a value above it proves the crossing.
        EXPECT_GT(longestPathTimeUs, std::int64_t{2147483647});
        EXPECT_NEAR(progress(), c.distance, 1e-3);
        EXPECT_LT(worstBack, 1e-4) << "moved back";
        EXPECT_LT(worstStep, perCycle * 2.0 + 1e-4);
        const std::vector<IpoTest::Event> events = IpoTest::EventLog::Take();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().text, "PLAN");
    }
}

// Test names end in Linear or Joint according to the generator.
INSTANTIATE_TEST_SUITE_P(Generators, MotionOnArm, ::testing::Values(PATHGEN_JOINT, PATHGEN_LINEAR),
                         [](const ::testing::TestParamInfo<PathGenType>& info) {
                             return info.param == PATHGEN_LINEAR ? std::string("Linear") : std::string("Joint");
                         });

// The same naming applies to RunOnArm, so each fixture runs once per generator.
INSTANTIATE_TEST_SUITE_P(Generators, RunOnArm, ::testing::Values(PATHGEN_JOINT, PATHGEN_LINEAR),
                         [](const ::testing::TestParamInfo<PathGenType>& info) {
                             return info.param == PATHGEN_LINEAR ? std::string("Linear") : std::string("Joint");
                         });

}  // namespace
