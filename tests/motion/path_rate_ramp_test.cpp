// The rate ramp run on real planned paths, as the run cycle runs it: every cycle the path
// gives its set-points at the path time, the ramp sees them and moves the rate, and the
// path time advances by rate x cycle. The joints' accelerations are measured from the
// set-point stream, as a drive would see them.

#include "motion/PathGenerator_02Linear.h"
#include "motion/PathRateRamp.h"

#include "PathGeneratorFakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using DataTypes::RobotState;

namespace {

constexpr double kCycle = 0.010;  // s
constexpr float kVel = 40.0f;     // deg/s
constexpr float kAcc = 140.0f;    // deg/s^2
constexpr float kJerk = 1400.0f;  // deg/s^3

struct Stream {
    std::vector<std::array<float, 9>> points;
    int restCycle = -1;  // first cycle the ramp was at rest after the stop request
    bool finished = false;
};

// Peak |second difference| / dt^2 over the stream from point first on, per joint.
std::array<double, 9> PeakAcc(const Stream& s, std::size_t first = 0) {
    std::array<double, 9> peak{};
    for (std::size_t i = std::max<std::size_t>(2, first + 2); i < s.points.size(); ++i) {
        for (int j = 0; j < 9; ++j) {
            const double a = (static_cast<double>(s.points[i][j]) - 2.0 * s.points[i - 1][j] + s.points[i - 2][j]) /
                             (kCycle * kCycle);
            peak[j] = std::max(peak[j], std::fabs(a));
        }
    }
    return peak;
}

std::array<double, 9> PeakSpeed(const Stream& s) {
    std::array<double, 9> peak{};
    for (std::size_t i = 1; i < s.points.size(); ++i) {
        for (int j = 0; j < 9; ++j) {
            peak[j] = std::max(peak[j], std::fabs(static_cast<double>(s.points[i][j]) - s.points[i - 1][j]) / kCycle);
        }
    }
    return peak;
}

class RampOnPath : public ::testing::Test {
protected:
    void SetUp() override {
        gen.SetCommandAccess(&access);
        gen.SetKinematic(std::make_unique<FakeKinematic>());
        float vel[9], acc[9], jerk[9];
        double accD[9], jerkD[9];
        for (int j = 0; j < 9; ++j) {
            vel[j] = kVel;
            acc[j] = kAcc;
            jerk[j] = kJerk;
            accD[j] = kAcc;
            jerkD[j] = kJerk;
        }
        gen.InitVelAcc(vel, acc, jerk, 500.0, 2000.0, 10000.0, 90.0, 360.0, 2000.0);
        ramp.SetLimits(accD, jerkD);
    }

    // Joint moves through the targets at full joint speed, smoothed 50 % at each corner.
    void Plan(const std::vector<std::array<float, 3>>& targets, float smooth = 50.0f) {
        std::vector<std::shared_ptr<Command>> commands;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            auto c = std::make_shared<Command>();
            for (int j = 0; j < 3; ++j) c->target[j] = targets[i][static_cast<std::size_t>(j)];
            c->next = static_cast<int>(i) + 1;
            c->motion.velJointPercent = 100.0f;
            c->motion.accPercent = 100.0f;
            c->motion.smoothPercent = smooth;
            commands.push_back(c);
        }
        RobotState start;
        gen.SetFirstCmd(commands[0], &start, 0, commands[0]->next);
        for (std::size_t i = 1; i < commands.size(); ++i) {
            gen.SetNextCmd(commands[i], static_cast<int>(i), commands[i]->next);
        }
        gen.ComputePath();
        ASSERT_TRUE(gen.IsPathAvailable());
    }

    // Runs the path as the run cycle does. target(cycle) gives the rate's target; the walk
    // ends at the path's end, or restCycles after the ramp came to rest with target 0.
    template <typename Target>
    Stream Run(Target target, int restCycles = 20) {
        Stream s;
        long pathTime = 0;
        double step = 0.0;
        ramp.Reset();
        ramp.NewPath();
        for (int cycle = 0; cycle < 20000; ++cycle) {
            std::array<float, 9> joints{};
            int cmd = -1;
            const int r = gen.GetJointPosition(pathTime, joints.data(), &cmd);
            s.points.push_back(joints);
            if (r != -1) {
                s.finished = true;
                return s;
            }
            ramp.Observe(joints.data(), step);
            const double t = target(cycle);
            const double rate = ramp.Step(t, kCycle);
            if (t == 0.0 && ramp.AtRest() && s.restCycle < 0) s.restCycle = cycle;
            if (s.restCycle >= 0 && cycle >= s.restCycle + restCycles) return s;
            const long advance = static_cast<long>(rate * kCycle * 1e6);
            pathTime += advance;
            step = advance / 1e6;
        }
        ADD_FAILURE() << "path never ended";
        return s;
    }

    FakeCommandAccess access;
    PathGenerator_02Linear gen{20.0f, 40.0f, 10};
    PathRateRamp ramp;
};

// Where, along a path of three blended joint moves, the stop is requested; the cycles are
// those of the unstopped run at full rate.
struct StopCase {
    const char* name;
    int element;  // the request comes offset cycles after this element begins
    int offset;
};

class StopOnPath : public RampOnPath, public ::testing::WithParamInterface<StopCase> {};

// A1 and A2 cruise at 40 deg/s and turn through blends. Wherever the stop comes - while
// cruising, inside a blend, as a segment begins or as it ends - the set-points come to
// rest within each joint's acceleration, stay on the planned path, and a resume runs the
// rest of the path to its end.
TEST_P(StopOnPath, StopsWithinTheJointLimitsAndResumesOnThePath) {
    const StopCase& k = GetParam();
    // Gentle corners, so that the blends stay within the limits and are kept.
    const std::vector<std::array<float, 3>> targets = {{80, 40, 0}, {160, 90, 0}, {240, 130, 0}};
    Plan(targets);
    // Unstopped: the reference path, and where each element begins.
    const Stream full = Run([](int) { return 1.0; });
    ASSERT_TRUE(full.finished);
    ASSERT_GT(gen.elements[1]->GetDuration(), 100.0f) << "the corners are blended";
    ASSERT_GT(gen.elements[3]->GetDuration(), 100.0f) << "the corners are blended";
    const std::array<double, 9> pathAcc = PeakAcc(full);
    for (int j = 0; j < 3; ++j) ASSERT_LE(pathAcc[j], 1.15 * kAcc) << "the plan itself, joint " << j + 1;

    long begins = 0;
    for (int e = 0; e < k.element; ++e) begins += static_cast<long>(gen.elements[e]->GetDuration() * 1000.0f);
    const int stopCycle = std::max(0, static_cast<int>(begins / static_cast<long>(kCycle * 1e6)) + k.offset);
    Plan(targets);
    const Stream stopped = Run([stopCycle](int c) { return c < stopCycle ? 1.0 : 0.0; });
    const std::array<double, 9> acc = PeakAcc(stopped);
    const std::array<double, 9> speed = PeakSpeed(stopped);
    for (int j = 0; j < 3; ++j) {
        EXPECT_LE(acc[j], 1.15 * kAcc) << "joint " << j + 1;
        EXPECT_LE(speed[j], 1.01 * kVel) << "joint " << j + 1;
    }
    if (stopped.finished) {
        // Requested as the path brakes to its own end: the path ends first, at rest.
        EXPECT_GT(stopCycle, static_cast<int>(full.points.size()) - 40);
        return;
    }
    ASSERT_GE(stopped.restCycle, 0) << "came to rest";
    // At rest: the last set-points repeat.
    const auto& end = stopped.points.back();
    const auto& before = stopped.points[stopped.points.size() - 2];
    for (int j = 0; j < 9; ++j) EXPECT_EQ(end[j], before[j]);
    // On the path: the rest point lies on the unstopped run's polyline (within one cycle's
    // chord of a sample).
    double nearest = 1e9;
    for (const auto& p : full.points) {
        double d = 0.0;
        for (int j = 0; j < 3; ++j) d += (p[j] - end[j]) * (p[j] - end[j]);
        nearest = std::min(nearest, std::sqrt(d));
    }
    EXPECT_LT(nearest, kVel * kCycle);

    // Resume: rest, then full rate again; the path runs to its end within the limits.
    Plan(targets);
    const int restAt = stopped.restCycle;
    const Stream resumed = Run([stopCycle, restAt](int c) { return c < stopCycle || c > restAt + 30 ? 1.0 : 0.0; },
                               1 << 30);
    EXPECT_TRUE(resumed.finished);
    const std::array<double, 9> accResumed = PeakAcc(resumed);
    for (int j = 0; j < 3; ++j) EXPECT_LE(accResumed[j], 1.15 * kAcc) << "joint " << j + 1;
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(resumed.points.back()[j], targets.back()[j], 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Places, StopOnPath,
                         ::testing::Values(StopCase{"cruising", 0, 80}, StopCase{"segmentEndIntoBlend", 1, -2},
                                           StopCase{"inBlend", 1, 3}, StopCase{"segmentStart", 2, 0},
                                           StopCase{"pathEnd", 5, -5}, StopCase{"pathStart", 0, 0},
                                           StopCase{"justAfterStart", 0, 3}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// From full speed on a straight cruise the stop takes the time-optimal braking under the
// joint's acceleration and jerk (v/a + a/j, or 2·sqrt(v/j) where the jerk never lets the
// braking reach a), and the ramp uses what the limits allow (not far below it). The demo
// arm's jerk (JointAccelerationIncs 240) is such a case.
class StopFromCruise : public RampOnPath, public ::testing::WithParamInterface<float> {};

TEST_P(StopFromCruise, TakesTheTimeOptimalBrakingWithinTheJointLimits) {
    const float jerk = GetParam();
    double accD[9], jerkD[9];
    for (int j = 0; j < 9; ++j) {
        accD[j] = kAcc;
        jerkD[j] = jerk;
    }
    ramp.SetLimits(accD, jerkD);
    Plan({{200, 0, 0}}, 0.0f);
    const int stopCycle = 200;  // A1 cruises at 40 deg/s from 0.3 s to 4.7 s
    const Stream s = Run([stopCycle](int c) { return c < stopCycle ? 1.0 : 0.0; });
    ASSERT_GE(s.restCycle, 0);
    const double seconds = (s.restCycle - stopCycle) * kCycle;
    const bool reachesA = kAcc * kAcc / jerk < kVel;
    const double ideal = reachesA ? kVel / kAcc + kAcc / jerk : 2.0 * std::sqrt(kVel / jerk);
    const double peakAllowed = reachesA ? kAcc : std::sqrt(static_cast<double>(kVel) * jerk);
    std::printf("stop from %.0f deg/s, a %.0f deg/s2, j %.0f deg/s3: at rest after %.3f s (v/a %.3f s, "
                "time-optimal %.3f s)\n",
                static_cast<double>(kVel), static_cast<double>(kAcc), static_cast<double>(jerk), seconds,
                static_cast<double>(kVel / kAcc), ideal);
    // The ramp changes its acceleration once a cycle, a step of j x cycle: in whole cycles
    // it comes to rest a few cycles before the continuous optimum.
    EXPECT_GE(seconds, kVel / kAcc);
    EXPECT_GE(seconds, 0.9 * ideal);
    EXPECT_LE(seconds, ideal * 1.15 + 2 * kCycle);
    // Braking only (the path's own start ramps at the full limit).
    const std::size_t from = static_cast<std::size_t>(stopCycle) - 2;
    EXPECT_GT(PeakAcc(s, from)[0], 0.8 * peakAllowed);
    EXPECT_LE(PeakAcc(s, from)[0], 1.0 * kAcc);
}

INSTANTIATE_TEST_SUITE_P(Jerks, StopFromCruise, ::testing::Values(kJerk, 240.0f),
                         [](const ::testing::TestParamInfo<float>& info) {
                             return "jerk" + std::to_string(static_cast<int>(info.param));
                         });

// The override's changes both ways on a cruise: the joint speed follows within its
// acceleration and settles at the new share of its speed.
struct OverrideCase {
    double from;
    double to;
};

class OverrideOnPath : public RampOnPath, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(OverrideOnPath, RampsTheSpeedWithinTheJointAcceleration) {
    const OverrideCase& k = GetParam();
    Plan({{400, 0, 0}}, 0.0f);
    const int change = 150;
    Stream s = Run([&k, change](int c) { return c < change ? k.from : k.to; }, 0);
    ASSERT_TRUE(s.finished);
    // The path's own ramp may run on at its full limit meanwhile; the float set-points
    // add a little.
    EXPECT_LE(PeakAcc(s, static_cast<std::size_t>(change - 2))[0], 1.01 * kAcc);
    // 1.5 s after the change the speed is the new share of the cruise speed.
    const std::size_t i = static_cast<std::size_t>(change + 150);
    ASSERT_LT(i + 1, s.points.size());
    const double speed = (s.points[i + 1][0] - s.points[i][0]) / kCycle;
    EXPECT_NEAR(speed, k.to * kVel, 0.02 * kVel);
}

INSTANTIATE_TEST_SUITE_P(Changes, OverrideOnPath,
                         ::testing::Values(OverrideCase{0.1, 1.0}, OverrideCase{1.0, 0.1}, OverrideCase{1.0, 0.5},
                                           OverrideCase{0.3, 0.8}));

// Unit cases of the ramp alone, with a path speed it has seen.
TEST(PathRateRamp, TargetReachedExactlyAndRestIsReported) {
    PathRateRamp ramp;
    const double acc[9] = {140, 140, 140, 140, 140, 140, 140, 140, 140};
    const double jerk[9] = {1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400};
    ramp.SetLimits(acc, jerk);
    ramp.Reset();
    EXPECT_TRUE(ramp.AtRest());
    // A joint that moves at 40 deg/s along the path.
    float joints[9] = {};
    ramp.Observe(joints, 0.0);
    joints[0] = 0.4f;
    ramp.Observe(joints, 0.01);
    double previous = 0.0;
    int cycles = 0;
    while (ramp.Rate() < 0.75 && cycles < 1000) {
        const double r = ramp.Step(0.75, kCycle);
        // Within the acceleration of the joint: 40 deg/s x change of rate per second.
        EXPECT_LE((r - previous) / kCycle * 40.0, 140.0 * PathRateRamp::kAccShare + 1e-9);
        previous = r;
        ++cycles;
    }
    EXPECT_EQ(ramp.Rate(), 0.75);
    EXPECT_EQ(ramp.RateAcc(), 0.0);
    EXPECT_FALSE(ramp.AtRest());
    while (!ramp.AtRest() && cycles < 2000) {
        ramp.Step(0.0, kCycle);
        ++cycles;
    }
    EXPECT_EQ(ramp.Rate(), 0.0);
    EXPECT_LT(cycles, 2000);
}

}  // namespace
