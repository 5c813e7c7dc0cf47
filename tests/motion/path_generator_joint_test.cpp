/*
 * Plans joint and Cartesian commands with PathGenerator_01Joint and checks what it serves. Each
 * test hands over a command access and a kinematic, sets limits with InitVelAcc and slicing with
 * Init, and passes the first command with SetFirstCmd and the rest with SetNextCmd. It then starts
 * the planning thread with ComputePathStartThread and waits until IsThreadRunning is false before
 * asking anything. GetJointPosition gives the set-point at a path time, returning -1 while the
 * path runs and the successor once it is over. Planning failures reach the shared gEvents record
 * through the result callback, and joint limits are checked cycle by cycle with MotionOracle, both
 * on a fake kinematic and on the demo arm.
 */
#include "motion/PathGenerator_01Joint.h"

#include "kinematics/RobotKinematicPivra4.h"

#include "PathGeneratorFakes.h"
#include "testsupport/MotionOracle.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Every test shares this record because the callback is a plain function. The mutex is needed
// because the planning thread writes it while the test thread reads it. a and b start at 99 so
// that a value of -1 shows the callback set them.
struct EventRecord {
    std::mutex m;
    std::vector<std::string> texts;
    int a = 99, b = 99;
};
EventRecord gEvents;

void RecordEvent(HVPEventType event, int a, int b, const std::string& text) {
    std::lock_guard<std::mutex> lock(gEvents.m);
    // Every event these tests provoke must be an error; the last a and b are kept and each text is
    // appended.
    EXPECT_EQ(event, HVP_EVENT_ERROR);
    gEvents.a = a;
    gEvents.b = b;
    gEvents.texts.push_back(text);
}

class JointGeneratorTest : public ::testing::Test {
protected:
    // The constructor's argument appears in Init's summary log line as LookAhead: a generator
    // built with 2 logs "LookAhead: 2".
    JointGeneratorTest() : gen(3) {
        gen.SetCommandAccess(&access);
        // The raw pointer is taken before ownership moves into the generator, so tests can still
        // change the kinematic the generator uses.
        auto copy = std::make_unique<FakeKinematic>();
        kinematic = copy.get();
        gen.SetKinematic(std::move(copy));
        gen.SetResultCallback(&RecordEvent);
        // The record outlives each test, so it is emptied and a and b are reset to 99 under the
        // lock.
        std::lock_guard<std::mutex> lock(gEvents.m);
        gEvents.texts.clear();
        gEvents.a = gEvents.b = 99;
    }

    // Plans the commands (first one at program index 0, the others 1, 2, ...) from the
    // given start joints and waits for the planning thread.
    void Plan(const std::vector<std::shared_ptr<Command>>& commands, bool optimize,
              std::initializer_list<float> startJoints = {}) {
        DataTypes::RobotState state;
        int j = 0;
        // Start joints fill jointSet from a1 on; joints not given keep RobotState's default.
        for (float v : startJoints) state.jointSet[j++] = v;
        gen.SetFirstCmd(commands[0], &state, 0, commands[0]->next);
        for (size_t i = 1; i < commands.size(); ++i) {
            gen.SetNextCmd(commands[i], static_cast<int>(i), commands[i]->next);
        }
        gen.ComputePathStartThread();
        // ComputePathStartThread takes the optimisation option from the log singleton.
        ASSERT_TRUE(WaitFor([&] { return !gen.IsThreadRunning(); }));
        (void)optimize;
    }

    void PlanWith(bool optimize, const std::vector<std::shared_ptr<Command>>& commands,
                  std::initializer_list<float> startJoints = {}) {
        // The flag is set before planning because ComputePathStartThread reads the option from the
        // log singleton, not from the argument.
        LogSingleton::instance()->set_pathGeneratorFlagOptimize(optimize);
        Plan(commands, optimize, startJoints);
    }

    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(gEvents.m);
        return gEvents.texts;
    }

    FakeCommandAccess access;
    PathGenerator_01Joint gen;
    FakeKinematic* kinematic = nullptr;  // the generator's copy, to change between requests
};

// Slicing outside 5..100 ms (4 and 101) leaves the slice at 50000 µs and logs the range line,
// while 5 and 100 are taken as given. The summary line shows the slice in ms, and Init(false, 20,
// true) logs no summary at all.
TEST_F(JointGeneratorTest, InitAcceptsSlicingOnlyInItsRange) {
    struct Case {
        int ms;
        long sliceUs;
        bool rangeLine;
    };
    const Case cases[] = {{4, 50000, true}, {5, 5000, false}, {100, 100000, false}, {101, 50000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        PathGenerator_01Joint g(2);
        TestSupport::LogCapture capture;
        g.Init(true, c.ms, false);
        EXPECT_EQ(g.sliceUs, c.sliceUs);
        EXPECT_EQ(capture.Contains("PathGenerator_01Joint: SlicingMS from ini File smaller/bigger "
                                   "than min/max: 5 <= " + std::to_string(c.ms) + " <= 100"),
                  c.rangeLine);
        EXPECT_TRUE(capture.Contains("PathGenerator_01Joint: Optimize: 1 LookAhead: 2 SlicingMS: " +
                                     std::to_string(c.sliceUs / 1000)));
    }
    TestSupport::LogCapture capture;
    gen.Init(false, 20, true);
    EXPECT_FALSE(capture.Contains("PathGenerator_01Joint: Optimize"));
}

TEST_F(JointGeneratorTest, AccelerationBaseHasAFloorOfFive) {
    // Before InitVelAcc the base acceleration is 300. Afterwards every value below 5 (1, 4.99, 0
    // and -2) is raised to 5, and values of 5 and above are kept.
    EXPECT_FLOAT_EQ(gen.GetAccelerations().accBase[0], 300.0f);
    float vel[9] = {}, acc[9] = {1, 5, 4.99f, 100, 300, 0, -2, 7, 5.01f}, inc[9] = {};
    gen.InitVelAcc(vel, acc, inc, 0, 0, 0, 0, 0, 0);
    const float expected[9] = {5, 5, 5, 100, 300, 5, 5, 7, 5.01f};
    for (int j = 0; j < 9; ++j) EXPECT_FLOAT_EQ(gen.GetAccelerations().accBase[j], expected[j]) << j;
}

// Forty slices of a1 40 and e3 20: the path starts where the robot stands, runs no faster
// than the command's own pace (40 slices of 50 ms), stays on the straight line between start
// and target, and names the successor from its end on, standing on the target.
TEST_F(JointGeneratorTest, AJointMoveRunsFromRestToRestThenGivesTheSuccessor) {
    // 40 steps give 40 slices plus the start sample, 41 in all. At 50 ms a slice the command's
    // pace is 2 s, so the served duration may be longer (here below 2.6 s) but not shorter.
    PlanWith(false, {MakeJointMove({40, 0, 0, 0, 0, 0, 0, 0, 20}, 40, 17)});
    ASSERT_TRUE(gen.IsPathAvailable());
    ASSERT_EQ(gen.ServedSamples().size(), 41u);
    EXPECT_EQ(gen.GetResult(), 0);
    const std::int64_t end = gen.ServedDurationUs();
    EXPECT_GE(end, 2000000);
    EXPECT_LT(end, 2600000);

    float joints[9];
    int index = -5;
    // At time 0 the path is running (-1), stands on the start and names command index 0.
    EXPECT_EQ(gen.GetJointPosition(0, joints, &index), -1);
    EXPECT_EQ(joints[0], 0.0f);
    EXPECT_EQ(index, 0);
    float previous = 0.0f;
    for (std::int64_t t = 10000; t < end; t += 10000) {
        ASSERT_EQ(gen.GetJointPosition(t, joints, &index), -1) << t;
        EXPECT_GE(joints[0], previous) << t;
        // e3's target of 20 is half of a1's 40, so a straight joint-space line keeps e3 at half of
        // a1 in every sample.
        EXPECT_NEAR(joints[8], 0.5f * joints[0], 1e-4) << t;
        previous = joints[0];
    }
    // From the end on, even 9 s later, the successor 17 is returned and the target is held.
    for (std::int64_t t : {end, end + 1, end + 9000000}) {
        EXPECT_EQ(gen.GetJointPosition(t, joints, &index), 17) << t;
        EXPECT_EQ(joints[0], 40.0f);
        EXPECT_EQ(joints[8], 20.0f);
        EXPECT_EQ(index, 0);
    }
}

TEST_F(JointGeneratorTest, CommandsFollowEachOtherWithTheirOwnIndices) {
    auto first = MakeJointMove({10, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 1);
    auto second = MakeJointMove({10, 20, 0, 0, 0, 0, 0, 0, 0}, 6, 2);
    // Type 1 makes the second command Cartesian, so it is planned through the kinematic's inverse;
    // with the fake kinematic its target of 10, 20 still ends at a1 10 and a2 20.
    second->type = 1;  // Cartesian: the pose goes through the inverse kinematic
    second->target[0] = 10;
    second->target[1] = 20;
    PlanWith(false, {first, second}, {0, 0, 0});
    ASSERT_TRUE(gen.IsPathAvailable());
    // 4 plus 6 slices plus the start make 11 samples, and the only corner lies at sample 4, the
    // first command's last.
    ASSERT_EQ(gen.ServedSamples().size(), 11u);
    ASSERT_EQ(gen.cornerSamples.size(), 1u);
    EXPECT_EQ(gen.cornerSamples[0], 4);
    // The first command's index until a2 moves, the second's once a1 stands, never back.
    float joints[9];
    int index = -5;
    std::vector<int> seen;
    int r = -1;
    for (std::int64_t t = 0; r == -1 && t < 60000000; t += 10000) {
        r = gen.GetJointPosition(t, joints, &index);
        // Only changes of index are recorded, so seen lists 0 then 1 if the index never goes back.
        if (seen.empty() || seen.back() != index) seen.push_back(index);
        if (joints[1] == 0.0f) {
            EXPECT_EQ(index, 0) << t;
        }
        if (joints[0] > 10.0f - 1e-4f) {
            EXPECT_EQ(index, 1) << t;
        }
    }
    EXPECT_EQ(r, 2);
    EXPECT_EQ(seen, (std::vector<int>{0, 1}));
    EXPECT_EQ(joints[0], 10.0f);
    EXPECT_EQ(joints[1], 20.0f);
}

TEST_F(JointGeneratorTest, KinematicErrorRefusesTheTargetBeforeAnythingIsServed) {
    // a1 would reach its limit half-way: nothing of the path may be driven.
    kinematic->a1Limit = 5.5f;
    PlanWith(false, {MakeJointMove({10, 0, 0, 0, 0, 0, 0, 0, 0}, 10, 3)});
    EXPECT_FALSE(gen.IsPathAvailable());
    EXPECT_EQ(gen.GetResult(), -1);
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "Kinematic error: Joint limit min reached");
}

TEST_F(JointGeneratorTest, FailuresWhilePlanningAreErrorEventsAndNoPath) {
    struct Case {
        const char* name;
        int type;
        int steps;
        int throwAt;
        bool optimize;
        long slicingMs;
        const char* text;
    };
    // steps -1 makes a move that does not end, and with 5 ms slicing the generator gives up with
    // an error naming the interpolation: Joint for type 0, Linear for type 1. throwAt 3 makes the
    // command's thrower fire at step 3.
    const Case cases[] = {
        {"command throws", 0, 10, 3, false, 50, "PG: Error in ComputePath (1): boom"},
        // A move that would need more samples than allowed is not cut short silently.
        {"endless joint move", 0, -1, 0, false, 5,
         "PG: Error in ComputePath (1): PG: aborting interpolation Joint"},
        {"endless Cartesian move", 1, -1, 0, false, 5,
         "PG: Error in ComputePath (1): PG: aborting interpolation Linear"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(gEvents.m);
            gEvents.texts.clear();
        }
        // Init runs before each case so that its slicing (50 or 5 ms) applies to this plan.
        gen.Init(c.optimize, static_cast<int>(c.slicingMs), true);
        auto cmd = MakeJointMove({6, 0, 0, 0, 0, 0, 0, 0, 0}, c.steps, 4);
        cmd->type = c.type;
        cmd->throwAtStep = c.throwAt;
        cmd->thrower = [] { throw std::runtime_error("boom"); };
        // The capture starts after Init, so only the planning's log is searched. The error text
        // must appear there too, and the callback must receive -1 for both numbers.
        TestSupport::LogCapture capture;
        PlanWith(c.optimize, {cmd});
        EXPECT_FALSE(gen.IsPathAvailable());
        EXPECT_EQ(gen.GetResult(), -1);
        const auto events = Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], c.text);
        EXPECT_EQ(gEvents.a, -1);
        EXPECT_EQ(gEvents.b, -1);
        EXPECT_TRUE(capture.Contains(c.text));
    }
}

TEST_F(JointGeneratorTest, CornerIsSmoothedOverTheSmoothingPercentInSamples) {
    struct Case {
        int firstSteps;
        int smoothing;
        int expectedHalf;
    };
    // The corner sits after the first command's last sample; near the start fewer
    // samples are available.
    const Case cases[] = {{20, 5, 5}, {3, 5, 3}, {20, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstSteps);
        auto first = MakeJointMove({static_cast<float>(c.firstSteps), 0, 0, 0, 0, 0, 0, 0, 0},
                                   c.firstSteps, 1);
        first->motion.smoothPercent = static_cast<float>(c.smoothing);
        auto second = MakeJointMove({static_cast<float>(c.firstSteps), 20, 0, 0, 0, 0, 0, 0, 0}, 20, 2);
        PlanWith(false, {first, second});
        // The served samples are copied into rawSamples and the corner is set by hand, so
        // SmoothCorner works on a known input and raw stays the reference to compare against.
        const std::vector<JointSet> raw = gen.ServedSamples();
        gen.rawSamples = raw;
        gen.cornerSamples = {c.firstSteps};
        gen.cornerSmooth = {static_cast<float>(c.smoothing)};
        gen.SmoothCorner();
        // With 5% smoothing, 5 samples on each side of sample k change. With the corner at 3 only
        // 3 samples precede it, so the window shrinks to 3 on both sides; 0% changes nothing.
        const int k = c.firstSteps;
        for (int i = 0; i < static_cast<int>(raw.size()); ++i) {
            // The window is [k - half, k + half). Outside it nothing may move; inside it every
            // sample except the window's first must change, and the first may stay as it was.
            const bool inside = i >= k - c.expectedHalf && i < k + c.expectedHalf;
            const bool changed = std::fabs(raw[i].joints[0] - gen.rawSamples[i].joints[0]) > 1e-5f ||
                                 std::fabs(raw[i].joints[1] - gen.rawSamples[i].joints[1]) > 1e-5f;
            if (!inside) {
                EXPECT_FALSE(changed) << "sample " << i;
            } else if (i > k - c.expectedHalf) {
                EXPECT_TRUE(changed) << "sample " << i;
            }
        }
    }
}

// ---------------------------------------------------------------- within the joints' limits

// Each joint's own limits, all different: a joint held to another's would show.
constexpr float kLimitVel[9] = {90, 60, 45, 120, 100, 80, 50, 40, 30};
// Acceleration limits per joint, paired with kLimitVel index by index both in InitVelAcc and in
// the oracle's limits.
constexpr float kLimitAcc[9] = {300, 200, 150, 400, 350, 300, 250, 200, 100};

// The set-points the generator serves, one per robot cycle from path time 0 on, until it
// names its successor (into *successor); the start stands before them and the end after
// them, as the robot does before and after the path.
std::vector<std::vector<double>> Walk(PathGenerator_01Joint& g, std::int64_t cycleUs, int* successor) {
    std::vector<std::vector<double>> points;
    float q[9];
    int index = -1;
    const std::int64_t end = g.ServedDurationUs() + 2 * cycleUs;
    for (std::int64_t t = 0; t <= end; t += cycleUs) {
        const int r = g.GetJointPosition(t, q, &index);
        points.emplace_back(q, q + 9);
        if (t == 0) points.emplace_back(q, q + 9);
        if (r != -1) {
            *successor = r;
            points.emplace_back(q, q + 9);
            return points;
        }
    }
    ADD_FAILURE() << "the path never named its successor";
    return points;
}

// One command of a case: the joint target from a1 on, the slice count, the smoothing percent and
// the acceleration percent.
struct Leg {
    std::vector<float> target;
    int steps;
    float smooth;
    float accPercent;
};

struct LimitCase {
    const char* name;
    std::vector<Leg> legs;
    int slicingMs;
    bool straight;  // one straight move: every set-point on the line, advancing
};

std::ostream& operator<<(std::ostream& os, const LimitCase& c) { return os << c.name; }

class JointGeneratorLimits : public JointGeneratorTest, public ::testing::WithParamInterface<LimitCase> {};

// Every joint, the wrist and the external axes included, within its velocity and its
// acceleration (times the commands' acceleration percent) in every cycle of 10 ms and of
// 4 ms, from rest at the start to rest at the end, with and without optimisation.
TEST_P(JointGeneratorLimits, EveryJointKeepsItsVelocityAndAccelerationInEveryCycle) {
    const LimitCase& c = GetParam();
    float vel[9], acc[9], inc[9] = {};
    std::copy(kLimitVel, kLimitVel + 9, vel);
    std::copy(kLimitAcc, kLimitAcc + 9, acc);
    gen.InitVelAcc(vel, acc, inc, 0, 0, 0, 0, 0, 0);
    float accShare = 1.0f;
    // The smallest acceleration percent of all legs scales every joint's acceleration limit; for
    // example, 50 gives a2 a limit of 100 instead of 200.
    for (const Leg& leg : c.legs) accShare = std::min(accShare, leg.accPercent / 100.0f);
    std::vector<TestSupport::JointLimits> limits(9);
    for (int j = 0; j < 9; ++j) limits[j] = {kLimitVel[j], kLimitAcc[j] * accShare};
    const std::vector<float>& last = c.legs.back().target;

    for (bool optimize : {false, true}) {
        SCOPED_TRACE(optimize ? "optimised" : "not optimised");
        gen.Init(optimize, c.slicingMs, true);
        std::vector<std::shared_ptr<Command>> commands;
        for (std::size_t i = 0; i < c.legs.size(); ++i) {
            const Leg& leg = c.legs[i];
            // The next index is i + 1, so after the last leg the successor equals the number of
            // legs.
            auto command = MakeJointMove({}, leg.steps, static_cast<int>(i) + 1);
            std::copy(leg.target.begin(), leg.target.end(), command->target);
            command->motion.smoothPercent = leg.smooth;
            command->motion.accPercent = leg.accPercent;
            commands.push_back(command);
        }
        PlanWith(optimize, commands);
        ASSERT_TRUE(gen.IsPathAvailable()) << (Events().empty() ? "" : Events().back());
        for (std::int64_t cycleUs : {10000, 4000}) {
            SCOPED_TRACE(cycleUs);
            int successor = -1;
            const auto points = Walk(gen, cycleUs, &successor);
            EXPECT_EQ(successor, static_cast<int>(c.legs.size()));
            const TestSupport::MotionOracle oracle(static_cast<double>(cycleUs) / 1e6);
            const auto peaks = oracle.Measure(points);
            EXPECT_EQ(TestSupport::MotionOracle::Violations(peaks, limits, 1.0, 1.0), "")
                << TestSupport::MotionOracle::Describe(peaks);
            for (std::size_t j = 0; j < last.size(); ++j) EXPECT_EQ(points.back()[j], last[j]) << "joint " << j + 1;
            if (!c.straight) continue;
            // Same geometry as the samples: on the line from the start to the target.
            double dd = 0.0;
            // With the start at all zeros, f = q·target / |target|² is the fraction of the way
            // along the line. It must never go back or pass 1, and q must lie within 1e-3 of f
            // times target.
            for (float d : last) dd += static_cast<double>(d) * d;
            double previous = 0.0;
            for (const auto& q : points) {
                double f = 0.0;
                for (std::size_t j = 0; j < last.size(); ++j) f += q[j] * last[j] / dd;
                EXPECT_GE(f, previous - 1e-6);
                EXPECT_LE(f, 1.0 + 1e-6);
                for (std::size_t j = 0; j < last.size(); ++j) EXPECT_NEAR(q[j], f * last[j], 1e-3) << "joint " << j + 1;
                previous = f;
            }
        }
    }
}

// The blended cases do not end on a single straight line, so straight is false for them and only
// the limits and the final target are checked. Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Paths, JointGeneratorLimits,
    ::testing::Values(
        // 9 degrees a slice: twice a1's velocity; the command is slowed to it.
        LimitCase{"a1_asked_faster_than_its_limit", {{{90}, 10, 0, 100}}, 50, true},
        LimitCase{"a2_and_a3_at_half_their_acceleration", {{{0, -60, 45}, 30, 0, 50}}, 50, true},
        LimitCase{"wrist_and_external_axes", {{{0, 0, 0, 90, -90, 90, 50, 50, 50}, 10, 0, 100}}, 50, true},
        LimitCase{"blended_corner", {{{30}, 15, 5, 100}, {{30, 30}, 15, 0, 100}}, 50, false},
        LimitCase{"a1_turning_back_through_a_blend", {{{30}, 10, 5, 100}, {{0}, 10, 0, 100}}, 50, false},
        // 6000 slices of 5 ms: timed whole, however long.
        LimitCase{"long_path_of_5_ms_slices", {{{6, 0, 0, 0, 0, 0, 2}, 6000, 0, 100}}, 5, true}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- on the demo's arm

const std::string kDemoRobot = std::string(BELVANTO_FIXTURES_DIR) + "/../../demo/Data/Robots/JXRPivra4/JXRPivra4.xml";

// Loads the demo arm's robot file; its 10 ms cycle matches the cycle Walk uses on this arm.
std::unique_ptr<RobotKinematicPivra4> DemoArm() {
    auto arm = std::make_unique<RobotKinematicPivra4>();
    arm->Init("Demo", "JXRPivra4", kDemoRobot, 1);
    arm->cycleTimeMS = 10.0;
    return arm;
}

// The arm's state at these joints, pose included.
DataTypes::RobotState At(RobotKinematic& arm, std::initializer_list<float> joints) {
    DataTypes::RobotState s;
    std::copy(joints.begin(), joints.end(), s.jointSet);
    // The arm is set to the joints first, so GetPosition reports the pose for them.
    arm.SetJoints(s.jointSet, false);
    arm.GetPosition(&s);
    s.UpdateABC();
    return s;
}

class JointGeneratorOnArm : public ::testing::Test {
protected:
    // Two arms are loaded. arm stays with the test for poses and limits, while the copy's
    // velocity, acceleration and increment limits go to InitVelAcc and the copy itself goes to the
    // generator. Optimisation starts off both in Init and in the log singleton.
    JointGeneratorOnArm() : arm(DemoArm()), gen(3) {
        auto copy = DemoArm();
        gen.InitVelAcc(copy->jointMaxVelocity, copy->jointMaxAcceleration, copy->jointMaxAccelerationInc, 0, 0, 0,
                       0, 0, 0);
        gen.SetCommandAccess(&access);
        planArm = copy.get();
        gen.SetKinematic(std::move(copy));
        gen.SetResultCallback(&RecordEvent);
        gen.Init(false, 50, true);
        LogSingleton::instance()->set_pathGeneratorFlagOptimize(false);
        std::lock_guard<std::mutex> lock(gEvents.m);
        gEvents.texts.clear();
    }

    void Plan(const std::vector<std::shared_ptr<Command>>& commands, const DataTypes::RobotState& start) {
        DataTypes::RobotState state = start;
        gen.SetFirstCmd(commands[0], &state, 0, commands[0]->next);
        for (std::size_t i = 1; i < commands.size(); ++i) {
            gen.SetNextCmd(commands[i], static_cast<int>(i), commands[i]->next);
        }
        gen.ComputePathStartThread();
        ASSERT_TRUE(WaitFor([&] { return !gen.IsThreadRunning(); }, 30000));
    }

    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(gEvents.m);
        return gEvents.texts;
    }

    std::vector<TestSupport::JointLimits> Limits() const {
        std::vector<TestSupport::JointLimits> limits(9);
        // Only a1..a4 get the arm's limits; the other five entries stay as JointLimits constructs
        // them.
        for (int j = 0; j < 4; ++j) limits[j] = {arm->jointMaxVelocity[j], arm->jointMaxAcceleration[j]};
        return limits;
    }

    std::unique_ptr<RobotKinematicPivra4> arm;  // the test's own, for poses
    FakeCommandAccess access;
    PathGenerator_01Joint gen;
    RobotKinematicPivra4* planArm = nullptr;  // the generator's copy, to change between requests
};

// A line at 250 mm/s sweeping past the base axis asks its joints for more than their
// 40 deg/s: the move is slowed for them, with a line saying so, and the tool stays on the
// line.
TEST_F(JointGeneratorOnArm, ACartesianMoveIsSlowedForItsJointsVelocities) {
    // Mirroring y carries the tool from one side of the base axis to the other.
    const DataTypes::RobotState start = At(*arm, {-30, 30, 60, 0});
    const DataTypes::Vector3 p0 = start.pose.GetTranslation();
    const DataTypes::Vector3 p1(p0.x, -p0.y, p0.z);
    auto line = MakeJointMove({}, 0, 1);
    line->type = 1;
    line->className = "CommandLinear";
    line->target[0] = p1.x;
    line->target[1] = p1.y;
    line->target[2] = p1.z;
    // This is the slice count for 250 mm/s at 50 ms a slice: the ceiling of the length divided by
    // 12.5 mm.
    line->steps = static_cast<int>(std::ceil((p1 - p0).Magnitude() / (250.0f * 0.05f)));
    TestSupport::LogCapture capture;
    Plan({line}, start);
    ASSERT_TRUE(gen.IsPathAvailable()) << (Events().empty() ? "" : Events().back());
    EXPECT_TRUE(capture.Contains("PG: command 0 slowed to")) << capture.Joined();
    EXPECT_TRUE(capture.Contains("(40.0/s at most)")) << capture.Joined();

    int successor = -1;
    const auto points = Walk(gen, 10000, &successor);
    EXPECT_EQ(successor, 1);
    const auto peaks = TestSupport::MotionOracle(0.01).Measure(points);
    EXPECT_EQ(TestSupport::MotionOracle::Violations(peaks, Limits(), 1.0, 1.0), "")
        << TestSupport::MotionOracle::Describe(peaks);
    double fastest = 0.0;
    // This is the ratio of each joint's peak speed to its limit; above 0.9 shows the move was
    // slowed no more than its fastest joint needs.
    for (int j = 0; j < 4; ++j) fastest = std::max(fastest, peaks[j].speed / arm->jointMaxVelocity[j]);
    EXPECT_GT(fastest, 0.9) << "as fast as the joint that slows it allows";
    const DataTypes::Vector3 d = (p1 - p0).Normalized();
    // Each served set-point's tool position must lie within 0.5 mm of the line through p0 in the
    // direction of p1.
    for (const auto& q : points) {
        DataTypes::RobotState s = At(*arm, {static_cast<float>(q[0]), static_cast<float>(q[1]),
                                            static_cast<float>(q[2]), static_cast<float>(q[3])});
        const DataTypes::Vector3 r = s.pose.GetTranslation() - p0;
        const float along = r.x * d.x + r.y * d.y + r.z * d.z;
        EXPECT_LT((r - d * along).Magnitude(), 0.5f);
    }
}

// A2 swings the tool over the top of its arc between two samples 20 degrees apart. With the
// box's ceiling below that top, though above every sample, the move is refused before
// anything is served; with the ceiling above it, the move runs and stays inside.
TEST_F(JointGeneratorOnArm, APathLeavingTheBoxBetweenItsSamplesIsRefusedBeforeAnythingMoves) {
    // a2 goes from -20 to 60 in 4 steps of 20 degrees each, with a1, a3 and a4 unchanged.
    const float a[4] = {0, -20, 10, 0};
    const float b[4] = {0, 60, 10, 0};
    const int steps = 4;
    auto z = [&](float f) {
        return At(*arm, {a[0] + f * (b[0] - a[0]), a[1] + f * (b[1] - a[1]), a[2] + f * (b[2] - a[2]),
                         a[3] + f * (b[3] - a[3])})
            .pose(2, 3);
    };
    // sampleTop is the highest z at the 5 sample fractions and pathTop the highest over 4001
    // fractions; the test needs the path's top to be 2 mm above the samples' top.
    float sampleTop = -1e9f;
    for (int k = 0; k <= steps; ++k) sampleTop = std::max(sampleTop, z(static_cast<float>(k) / steps));
    float pathTop = -1e9f;
    for (int k = 0; k <= 4000; ++k) pathTop = std::max(pathTop, z(static_cast<float>(k) / 4000.0f));
    ASSERT_GT(pathTop, sampleTop + 2.0f) << "the top lies between two samples";

    struct Row {
        const char* name;
        float ceiling;
        bool refused;
    };
    // Half-way between the two tops, the ceiling is above every sample but below the path, so only
    // a check between samples catches it.
    const Row rows[] = {{"ceiling between the samples' top and the path's", 0.5f * (sampleTop + pathTop), true},
                        {"ceiling above the path's top", pathTop + 1.0f, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard<std::mutex> lock(gEvents.m);
            gEvents.texts.clear();
        }
        // The box goes on the generator's copy of the arm, which is the one planning checks
        // against.
        RobotKinematic& kin = *planArm;
        kin.virtualBoxActive = true;
        kin.virtualBoxMin = DataTypes::Vector3(-2000, -2000, -2000);
        kin.virtualBoxMax = DataTypes::Vector3(2000, 2000, row.ceiling);
        auto move = MakeJointMove({b[0], b[1], b[2], b[3]}, steps, 1);
        Plan({move}, At(*arm, {a[0], a[1], a[2], a[3]}));
        if (row.refused) {
            EXPECT_FALSE(gen.IsPathAvailable());
            EXPECT_EQ(gen.GetResult(), -1);
            EXPECT_EQ(Events(), (std::vector<std::string>{"Kinematic error: Virtual box violated in Z+"}));
            continue;
        }
        ASSERT_TRUE(gen.IsPathAvailable());
        int successor = -1;
        for (const auto& q : Walk(gen, 10000, &successor)) {
            const float top = At(*arm, {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]),
                                        static_cast<float>(q[3])})
                                  .pose(2, 3);
            EXPECT_LE(top, row.ceiling);
        }
        EXPECT_EQ(successor, 1);
    }
}

// A2 turns back at its upper soft limit (70) through a blend: the served path reaches the
// limit at most, between the samples too, and is not refused.
TEST_F(JointGeneratorOnArm, ABlendTurningBackAtASoftLimitStaysWithinIt) {
    // Both optimisation settings run, and Init and the log flag are set together because
    // ComputePathStartThread reads the latter.
    for (bool optimize : {false, true}) {
        SCOPED_TRACE(optimize ? "optimised" : "not optimised");
        gen.Init(optimize, 50, true);
        LogSingleton::instance()->set_pathGeneratorFlagOptimize(optimize);
        // up ends on a2 70 with 1% smoothing, and down returns to 30. The blend must not push a2
        // above 70, yet it must still come within 5 of it.
        auto up = MakeJointMove({0, 70, 60, 0}, 12, 1);
        up->motion.smoothPercent = 1.0f;
        auto down = MakeJointMove({0, 30, 60, 0}, 12, 2);
        Plan({up, down}, At(*arm, {0, 30, 60, 0}));
        ASSERT_TRUE(gen.IsPathAvailable()) << (Events().empty() ? "" : Events().back());
        int successor = -1;
        const auto points = Walk(gen, 10000, &successor);
        float highest = -1e9f;
        for (const auto& q : points) highest = std::max(highest, static_cast<float>(q[1]));
        EXPECT_LE(highest, 70.0f);
        EXPECT_GT(highest, 65.0f);
        const auto peaks = TestSupport::MotionOracle(0.01).Measure(points);
        EXPECT_EQ(TestSupport::MotionOracle::Violations(peaks, Limits(), 1.0, 1.0), "")
            << TestSupport::MotionOracle::Describe(peaks);
    }
}

TEST_F(JointGeneratorTest, ConcurrentNewRequestCancelsTheSamplingOne) {
    // 5000 steps with a 1000 µs delay each keep the first plan busy long enough for a second
    // request to arrive while it is still sampling.
    auto slow = MakeJointMove({90, 0, 0, 0, 0, 0, 0, 0, 0}, 5000, 1);
    slow->stepDelayUs = 1000;
    LogSingleton::instance()->set_pathGeneratorFlagOptimize(false);
    TestSupport::LogCapture capture;
    DataTypes::RobotState state;
    gen.SetFirstCmd(slow, &state, 0, 1);
    gen.ComputePathStartThread();
    // Waiting for the first call makes sure sampling has started before the new request arrives.
    ASSERT_TRUE(WaitFor([&] { return slow->calls.load() > 0; }));

    auto quick = MakeJointMove({0, 10, 0, 0, 0, 0, 0, 0, 0}, 4, 9);
    // The new first command takes program index 5 and successor 9, and the old path must be
    // unavailable at once.
    gen.SetFirstCmd(quick, &state, 5, 9);
    EXPECT_FALSE(gen.IsPathAvailable());
    gen.ComputePathStartThread();
    ASSERT_TRUE(WaitFor([&] { return !gen.IsThreadRunning(); }));
    EXPECT_TRUE(capture.Contains("ComputePath: PathGeneration cancelled"));
    // Fewer than 5000 calls shows the slow plan stopped early, and the 4-step move gives 5
    // samples.
    EXPECT_LT(slow->calls.load(), 5000);
    ASSERT_TRUE(gen.IsPathAvailable());
    ASSERT_EQ(gen.ServedSamples().size(), 5u);  // only the newest request's samples
    float joints[9];
    int index = 0;
    // At the end, the successor 9 comes back with index 5, which is the new request's own.
    EXPECT_EQ(gen.GetJointPosition(gen.ServedDurationUs(), joints, &index), 9);
    EXPECT_EQ(index, 5);
    EXPECT_NEAR(joints[1], 10.0f, 1e-4);
}

}  // namespace
