// Jogs of the demo's four-axis arm that run into what stops them: a joint jog into a soft
// limit, Cartesian jogs into the virtual-box floor, out of reach and past the base axis.
// Every set-point stream is judged by the motion oracle against the robot file's
// JointVelocities and the jog's own deceleration, and the jog ends on the limit, not past it.

#include "loop_test_fixture.h"
#include "testsupport/MotionOracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace ControlTest {
namespace {

const std::string kDemoRobot = std::string(BELVANTO_FIXTURES_DIR) + "/../../demo/Data/Robots/JXRPivra4/JXRPivra4.xml";
constexpr double kJointVelocity = 40.0;  // the demo robot file's JointVelocities
constexpr double kJogDecel = 360.0;      // its FastDecelJogJointDegPerSec2
constexpr double kPeriod = 0.010;        // its CycleTimeMS

using Joints = std::array<float, 4>;

class JogLimits : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        if (IsSkipped()) return;
        std::ifstream in(kDemoRobot);
        ASSERT_TRUE(in.good()) << kDemoRobot;
        InitGantry(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    void StandAt(const Joints& q) {
        double home[9] = {q[0], q[1], q[2], q[3], 0, 0, 0, 0, 0};
        static_cast<ProjectLinks::Controller&>(master).SetHomePos(home);
        Cycles(2);
        protocol->ClearSetPoints();
    }
    // Holds the jog (as a client sending it every cycle would) for n cycles.
    void Jog(int axis, float percent, int n) {
        float jog[9] = {};
        jog[axis] = percent;
        for (int i = 0; i < n; ++i) {
            master.Jog().SetJogValues(jog);
            Cycles(1);
        }
    }
    std::vector<std::vector<double>> Sent() {
        std::vector<std::vector<double>> out;
        for (const auto& s : protocol->SentSetPoints(100000)) out.push_back({s[0], s[1], s[2], s[3]});
        return out;
    }
    // The oracle's verdict on everything sent since StandAt, each run after a stall judged
    // from the rest the drives stood in: JointVelocities and the jog's deceleration on every
    // joint.
    std::string Verdict() {
        std::string all;
        for (const auto& run : protocol->SentRuns(static_cast<std::uint64_t>(kPeriod * 1e6))) {
            std::vector<std::vector<double>> sent;
            for (const auto& s : run) sent.push_back({s[0], s[1], s[2], s[3]});
            const auto peaks = TestSupport::MotionOracle(kPeriod).Measure(sent);
            const std::vector<TestSupport::JointLimits> limits(4, {kJointVelocity, kJogDecel});
            const std::string v = TestSupport::MotionOracle::Violations(peaks, limits);
            if (!v.empty()) all += v + TestSupport::MotionOracle::Describe(peaks);
        }
        return all;
    }
    DataTypes::Vector3 ToolPoint() {
        DataTypes::RobotState s;
        master.Core().Devices().kinematic->GetPosition(&s);
        return s.pose.GetTranslation();
    }
};

struct JointRow {
    const char* name;
    Joints start;
    int axis;
    float percent;
    float limit;  // the soft limit it runs into (user degrees)
};

// From full speed, or from rest closer to the limit than full speed needs to stop.
const JointRow kJointRows[] = {
    {"A1 up to its maximum from full speed", {60, 10, 60, 20}, 0, 100.0f, 130.0f},
    {"A1 down to its minimum", {-60, 10, 60, 20}, 0, -100.0f, -120.0f},
    {"A2 down to its minimum", {0, 30, 60, 20}, 1, -100.0f, -30.0f},
    {"A3 up from 1 degree short", {0, 10, 119, 20}, 2, 100.0f, 120.0f},
    {"A4 at half speed", {0, 10, 60, 60}, 3, 50.0f, 95.0f},
};

TEST_F(JogLimits, JointJogBrakesAtItsDecelerationAndStopsOnTheSoftLimit) {
    for (const JointRow& row : kJointRows) {
        SCOPED_TRACE(row.name);
        StandAt(row.start);
        float furthest = Live().jointSet[row.axis];
        for (int i = 0; i < 600; ++i) {
            Jog(row.axis, row.percent, 1);
            furthest = row.percent > 0 ? std::max(furthest, Live().jointSet[row.axis])
                                       : std::min(furthest, Live().jointSet[row.axis]);
            ASSERT_EQ(Live().kinState, 0) << "refused at cycle " << i;
        }
        EXPECT_EQ(Verdict(), "");
        EXPECT_NEAR(Live().jointSet[row.axis], row.limit, 1e-3) << "rests on the limit";
        EXPECT_TRUE(row.percent > 0 ? furthest <= row.limit : furthest >= row.limit) << furthest;
        // Jogged back, it leaves the limit from rest at once.
        Jog(row.axis, -row.percent, 5);
        EXPECT_GT(std::fabs(Live().jointSet[row.axis] - row.limit), 0.01f);
        Jog(row.axis, 0.0f, 100);
    }
}

TEST_F(JogLimits, JointJogReleasedBeforeTheLimitStopsShortOfIt) {
    StandAt({100, 10, 60, 20});
    Jog(0, 100.0f, 30);  // 0.3 s: still accelerating, far from 130
    Jog(0, 0.0f, 100);
    EXPECT_EQ(Verdict(), "");
    EXPECT_LT(Live().jointSet[0], 130.0f);
    EXPECT_GT(Live().jointSet[0], 100.5f);
}

// A jog interrupted by a stall (its next cycle more than ten periods late): the drives stood
// still through it, so the jog stops where it stands (never at the speed it had) and stays at
// rest while it is held; let go and pressed again, it moves off from rest.
TEST_F(JogLimits, AJogThatAStallInterruptsStopsFromRestAndWaitsToBeLetGo) {
    StandAt({0, 10, 60, 20});
    Jog(0, 100.0f, 30);  // 0.3 s: on its way up
    const float before = Live().jointSet[0];
    TestSupport::LogCapture log;
    clock.Advance(300000);
    Jog(0, 100.0f, 1);
    EXPECT_EQ(Live().jointSet[0], before) << "the first set-point after the stall stands";
    Jog(0, 100.0f, 100);
    EXPECT_EQ(Verdict(), "");
    EXPECT_EQ(Live().jointSet[0], before) << "a held jog stays at rest";
    EXPECT_EQ(log.Count("RobotMaster::Loop - a cycle started 290.0 ms late (29.0 periods, more than 10): the drives "
                        "stood still, the jog stays at rest until it is let go"),
              1)
        << log.Joined();
    Jog(0, 0.0f, 2);
    Jog(0, 100.0f, 20);
    EXPECT_GT(Live().jointSet[0], before + 0.01f);
    Jog(0, 0.0f, 100);
    EXPECT_EQ(Verdict(), "");
}

struct CartRow {
    const char* name;
    Joints start;
    int axis;  // jog value: 0 x, 1 y, 2 z
    float percent;
    bool box;
};

// Into the floor with the tool pointing down; out of reach with the tool level; past the
// base axis with the wrist 11 mm from it, the elbow bent back and the tool pointing up.
const CartRow kCartRows[] = {
    {"down into the box floor", {0, 20, 90, 70}, 2, -100.0f, true},
    {"out of reach", {0, 30, 60, 0}, 0, 100.0f, false},
    {"past the base axis", {-85.5f, 62.3f, -72.0f, 9.7f}, 1, 100.0f, false},
};

TEST_F(JogLimits, CartesianJogKeepsEveryJointWithinItsLimitsAndRestsOnWhatStopsIt) {
    RobotKinematic& k = *master.Core().Devices().kinematic.get();
    for (const CartRow& row : kCartRows) {
        SCOPED_TRACE(row.name);
        master.Jog().SetMotionMode(MOTION_ROBOT_JOINT);
        k.SetVirtualBox(false, DataTypes::Vector3(-600, -600, 0), DataTypes::Vector3(600, 600, 800));
        StandAt(row.start);
        const DataTypes::Vector3 start = ToolPoint();
        float floor = start.z - 80.0f;
        if (row.box) k.SetVirtualBox(true, DataTypes::Vector3(-600, -600, floor), DataTypes::Vector3(600, 600, 800));
        master.Jog().SetMotionMode(MOTION_ROBOT_CART_BASE);
        for (int i = 0; i < 800; ++i) {
            Jog(row.axis, row.percent, 1);
            ASSERT_EQ(Live().kinState, 0) << "refused at cycle " << i;
        }
        EXPECT_EQ(Verdict(), "");
        const DataTypes::Vector3 end = ToolPoint();
        const float moved[3] = {end.x - start.x, end.y - start.y, end.z - start.z};
        EXPECT_GT(std::fabs(moved[row.axis]), 20.0f) << "it jogged";
        if (row.box) {
            EXPECT_NEAR(end.z, floor, 0.05f) << "rests on the floor";
        }
        // At rest: the last cycles send the same set-points (past the base axis it goes on).
        const auto last = protocol->SentSetPoints(2);
        if (row.axis != 1) {
            EXPECT_NEAR(last[1][1], last[0][1], 1e-4f);
        }
    }
    k.SetVirtualBox(false, DataTypes::Vector3(-600, -600, 0), DataTypes::Vector3(600, 600, 800));
}

// A Cartesian jog from rest speeds up with the Cartesian jog's own acceleration only as far
// as every joint can follow: no joint's acceleration above its JointAccelerations. Released,
// it brakes along the way it went, no joint faster than its jog deceleration.
struct CartStartRow {
    const char* name;
    Joints start;
    int axis;  // jog value: 0 x, 1 y, 2 z
    float percent;
};

const CartStartRow kDemoArmStarts[] = {
    {"x from a bent arm", {0, 20, 90, 70}, 0, 100.0f},
    {"y across the base", {20, 20, 80, 0}, 1, 100.0f},
    {"z down", {0, 20, 90, 70}, 2, -100.0f},
    {"y near the base axis", {-85.5f, 62.3f, -72.0f, 9.7f}, 1, 100.0f},
};

// Peaks of the joints over the start (the cycles that jog) and over the stop (from the last
// two of them on).
struct StartAndStop {
    std::vector<TestSupport::JointPeaks> start;
    std::vector<TestSupport::JointPeaks> stop;
};

StartAndStop MeasureStartAndStop(const std::vector<std::vector<double>>& sent, std::size_t jogCycles, double period) {
    const TestSupport::MotionOracle oracle(period);
    const auto released = sent.begin() + static_cast<long>(jogCycles);
    return {oracle.Measure(std::vector<std::vector<double>>(sent.begin(), released)),
            oracle.Measure(std::vector<std::vector<double>>(released - 2, sent.end()))};
}

TEST_F(JogLimits, CartesianJogFromRestStartsEveryJointWithinItsJointAccelerations) {
    ASSERT_FLOAT_EQ(master.Core().Devices().kinematic->jointMaxAcceleration[0], 140.0f) << "the demo robot file's";
    const std::vector<TestSupport::JointLimits> starting(4, {kJointVelocity, 140.0});
    const std::vector<TestSupport::JointLimits> stopping(4, {kJointVelocity, kJogDecel});
    for (const CartStartRow& row : kDemoArmStarts) {
        SCOPED_TRACE(row.name);
        master.Jog().SetMotionMode(MOTION_ROBOT_JOINT);
        StandAt(row.start);
        master.Jog().SetMotionMode(MOTION_ROBOT_CART_BASE);
        Jog(row.axis, row.percent, 40);
        Jog(row.axis, 0.0f, 60);
        const StartAndStop peaks = MeasureStartAndStop(Sent(), 40, kPeriod);
        EXPECT_EQ(TestSupport::MotionOracle::Violations(peaks.start, starting, 1.01, 1.01), "")
            << TestSupport::MotionOracle::Describe(peaks.start);
        EXPECT_EQ(TestSupport::MotionOracle::Violations(peaks.stop, stopping, 1.01, 1.01), "")
            << TestSupport::MotionOracle::Describe(peaks.stop);
        double fastest = 0.0;
        for (const auto& p : peaks.start) fastest = std::max(fastest, p.speed);
        EXPECT_GT(fastest, 4.0) << "it jogged";
        const auto last = protocol->SentSetPoints(2);
        for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(last[1][j], last[0][j], 1e-4f) << "at rest";
    }
}

// A drive fault during a Cartesian jog: A1's drive falls into following error and stands
// where it is. The joints that still follow brake to rest within their jog deceleration, as a
// released jog's do, never halting in a cycle or two; A1 is held apart.
TEST_F(JogLimits, ACartesianJogThatAFaultStopsBrakesEveryOtherJointWithinItsJogDeceleration) {
    Config().DebugMode = false;
    protocol->SetAxisModules(4);
    std::vector<TestSupport::JointLimits> stopping(4, {kJointVelocity, kJogDecel});
    stopping[0] = {};  // the faulted joint is not judged
    for (const CartStartRow& row : kDemoArmStarts) {
        SCOPED_TRACE(row.name);
        for (int j = 0; j < 4; ++j) protocol->SetDrive(j, true);
        protocol->SetErrorText("NoError");
        master.Jog().SetMotionMode(MOTION_ROBOT_JOINT);
        StandAt(row.start);
        master.Jog().SetMotionMode(MOTION_ROBOT_CART_BASE);
        const int jogCycles = 40;
        float frozenA1 = 0.0f;
        for (int i = 0; i < jogCycles + 60; ++i) {
            if (i == jogCycles) {
                frozenA1 = Live().jointSet[0];
                protocol->SetDrive(0, true, true);
                protocol->SetErrorText("_LAG");
            }
            // The drives that follow measure their set-points; A1's stands from the fault on.
            SetUpLive([&](DataTypes::RobotState& live) {
                for (int j = 0; j < 4; ++j) live.jointAct[j] = live.jointSet[j];
                if (i >= jogCycles) live.jointAct[0] = frozenA1;
            });
            Jog(row.axis, i < jogCycles ? row.percent : 0.0f, 1);
        }
        const StartAndStop peaks = MeasureStartAndStop(Sent(), jogCycles, kPeriod);
        EXPECT_EQ(TestSupport::MotionOracle::Violations(peaks.stop, stopping, 1.01, 1.15), "")
            << TestSupport::MotionOracle::Describe(peaks.stop);
        double fastest = 0.0;
        for (std::size_t j = 1; j < 4; ++j) fastest = std::max(fastest, peaks.start[j].speed);
        EXPECT_GT(fastest, 4.0) << "it jogged";
        const auto last = protocol->SentSetPoints(2);
        for (std::size_t j = 1; j < 4; ++j) EXPECT_NEAR(last[1][j], last[0][j], 1e-4f) << "at rest";
    }
}

// The test gantry (Cartesian3Axis, 20 ms): its Cartesian jog accelerates at 501 mm/s², beyond
// A3's JointAccelerations of 300 mm/s² (and A1's and A2's 400).
TEST_F(LoopTest, CartesianJogFromRestStartsTheGantryWithinItsJointAccelerations) {
    InitGantry();
    ReleaseBrake();
    const std::vector<TestSupport::JointLimits> starting = {{80.0, 400.0}, {80.0, 400.0}, {60.0, 300.0}};
    const std::vector<TestSupport::JointLimits> stopping(3, {80.0, 361.0});
    const struct {
        const char* name;
        std::vector<std::pair<int, float>> jog;
    } rows[] = {{"z down", {{2, -100.0f}}}, {"x", {{0, 100.0f}}}, {"x and z", {{0, 100.0f}, {2, 100.0f}}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        master.Jog().SetMotionMode(MOTION_ROBOT_JOINT);
        SetUpLive([](DataTypes::RobotState& live) { live.jointSet[0] = live.jointSet[1] = live.jointSet[2] = 150.0f; });
        master.Core().Devices().kinematic->SetJoints(Live().jointSet, false);
        Cycles(2);
        master.Jog().SetMotionMode(MOTION_ROBOT_CART_BASE);
        protocol->ClearSetPoints();
        for (int i = 0; i < 60; ++i) {
            float jog[9] = {};
            if (i < 30) {
                for (const auto& j : row.jog) jog[j.first] = j.second;
            }
            master.Jog().SetJogValues(jog);
            Cycles(1);
        }
        std::vector<std::vector<double>> sent;
        for (const auto& s : protocol->SentSetPoints(100000)) sent.push_back({s[0], s[1], s[2]});
        const StartAndStop peaks = MeasureStartAndStop(sent, 30, 0.020);
        EXPECT_EQ(TestSupport::MotionOracle::Violations(peaks.start, starting, 1.01, 1.01), "")
            << TestSupport::MotionOracle::Describe(peaks.start);
        EXPECT_EQ(TestSupport::MotionOracle::Violations(peaks.stop, stopping, 1.01, 1.01), "")
            << TestSupport::MotionOracle::Describe(peaks.stop);
        EXPECT_GT(peaks.start[static_cast<std::size_t>(row.jog.front().first)].speed, 50.0) << "it reached speed";
    }
}

// A Cartesian jog turned while it moves (here reversed) brakes to rest the way it went, then
// starts the new way from rest: A1 never steps from one speed to the other.
TEST_F(LoopTest, CartesianJogTurnedWhileMovingBrakesBeforeItGoesTheNewWay) {
    InitGantry();
    ReleaseBrake();
    SetUpLive([](DataTypes::RobotState& live) { live.jointSet[0] = live.jointSet[1] = live.jointSet[2] = 150.0f; });
    master.Core().Devices().kinematic->SetJoints(Live().jointSet, false);
    Cycles(2);
    master.Jog().SetMotionMode(MOTION_ROBOT_CART_BASE);
    protocol->ClearSetPoints();
    for (int i = 0; i < 80; ++i) {
        float jog[9] = {};
        jog[0] = i < 30 ? 100.0f : -100.0f;
        master.Jog().SetJogValues(jog);
        Cycles(1);
    }
    std::vector<std::vector<double>> sent;
    for (const auto& s : protocol->SentSetPoints(100000)) sent.push_back({s[0]});
    const auto peaks = TestSupport::MotionOracle(0.020).Measure(sent);
    // Braking at the jog deceleration (361), starting within JointAccelerations (400).
    EXPECT_EQ(TestSupport::MotionOracle::Violations(peaks, {{80.0, 400.0}}, 1.01, 1.01), "")
        << TestSupport::MotionOracle::Describe(peaks);
    const std::size_t n = sent.size();
    EXPECT_LT(sent[n - 1][0], sent[n - 2][0]) << "it goes the new way";
    EXPECT_GT(peaks[0].speed, 50.0);
}

}  // namespace
}  // namespace ControlTest
