// Motion within the joints' limits across what happens between plans: a pause or stop
// brakes along the path, an override change ramps the speed, a joint move that turns a
// joint back is not whipped through its blend, an arc keeps the joints within their
// accelerations, and blended programs keep them through pauses, stops and override
// changes. When the plan the cycle needs is not there, or a moving path is cut short, the
// set-points never stop in one cycle: a late plan means a longer stand-still at rest, told
// once per stand-still, and the program goes on when the plan comes; an abort condition or
// step mode turned on while the path moves brakes along the path. Measured from the
// set-point stream the interpreter gives each cycle, with each planner ("02Linear",
// "01Joint" with and without optimisation) on a six-axis arm and a SCARA.

#include "IpoRunSupport.h"
#include "testsupport/TestSupport.h"

#include "kinematics/RobotKinematicSCARALRRR.h"
#include "motion/JointPathTiming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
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

// The planner and the robot a case runs on.
struct Bench {
    const char* name;
    PathGenType generator;
    bool optimize;  // the joint-space planner's option
    bool scara;     // the SCARA (lift in mm, three turning joints), else the six-axis arm
};

const Bench kBenches[] = {{"linear_sixaxis", PATHGEN_LINEAR, false, false},
                          {"joint_sixaxis", PATHGEN_JOINT, false, false},
                          {"joint_optimised_scara", PATHGEN_JOINT, true, true},
                          {"linear_scara", PATHGEN_LINEAR, false, true}};

void PrintTo(const Bench& bench, std::ostream* os) { *os << bench.name; }

std::unique_ptr<RobotKinematic> Robot(const Bench& bench) {
    if (!bench.scara) return IpoTest::SixAxisArm();
    auto scara = std::make_unique<RobotKinematicSCARALRRR>();
    scara->Init("scara", "SCARA-LRRR", std::string(BELVANTO_FIXTURES_DIR) + "/kinematics/scara/lrrr_fourth.xml", 0);
    return scara;
}

// A Joint element to these joints (a1..a6).
std::string JointElement(int nr, const std::array<float, 6>& a, float smooth = 0.0f) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "<Joint Nr=\"%d\" a1=\"%.4f\" a2=\"%.4f\" a3=\"%.4f\" a4=\"%.4f\" a5=\"%.4f\" a6=\"%.4f\" "
                  "velPercent=\"100\" acc=\"100\" smooth=\"%g\" AbortCondition=\"false\"/>",
                  nr, a[0], a[1], a[2], a[3], a[4], a[5], static_cast<double>(smooth));
    return text;
}

class MotionLimitsBase : public ::testing::Test {
protected:
    void Begin(const Bench& b) {
        bench = b;
        IpoTest::SetFixtureRobot();
        LogSingleton::instance()->set_pathGeneratorFlagOptimize(bench.optimize);
        memory.SetKinematic(Robot(bench));
        memory.SetRobotState(&memoryState);
        loop = std::make_unique<IpoTest::StandInLoop>(Robot(bench));
        ipo = IpoTest::MakeArmIpo(&memory, bench.generator, IPO::IPO_MAIN, Robot(bench));
        float vel[9], acc[9], jerk[9];
        for (int j = 0; j < 9; ++j) {
            vel[j] = kVel;
            acc[j] = kAcc;
            jerk[j] = kJerk;
        }
        ipo->InitJointMaxValues(vel, acc, jerk, 250.0f, 1000.0f, 3000.0f, 180.0, 1000.0, 3000.0);
        ipo->SetReplayMode(IPO::REPLAY_SINGLE);
        // The SCARA's lift (mm) and its arm bent, so that the moves below stay within reach.
        start = bench.scara ? std::array<float, 6>{50, -20, 110, 0, 0, 0} : std::array<float, 6>{0, 10, 20, 0, 45, 0};
        float q[9] = {};
        std::copy(start.begin(), start.end(), q);
        std::copy(q, q + 9, loop->state.jointSet);
        loop->kin->SetJoints(q, false);
        loop->kin->GetPosition(&loop->state);
        loop->state.UpdateABC();
        IpoTest::EventLog::Take();
    }
    void TearDown() override {
        IpoTest::EventLog::Take();
        LogSingleton::instance()->set_pathGeneratorFlagOptimize(true);
    }

    void Load(const std::string& elements) {
        IpoTest::WriteProgram("limits.xml", "<Program>" + elements + "</Program>");
        ASSERT_EQ(ipo->LoadProgramSynchronous("limits.xml", true), 0);
    }

    // One cycle at the override, its set-points recorded.
    void Cycle(float overridePercent = 100.0f) {
        loop->Step(*ipo, kCycleMs, overridePercent);
        std::array<float, 9> q{};
        std::copy(loop->state.jointSet, loop->state.jointSet + 9, q.begin());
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

    // A1's speed once it cruises: the joint-space planner keeps a hundredth below the limit.
    double Cruise() const {
        return 0.999 * kVel * (bench.generator == PATHGEN_JOINT ? JointPathTiming::kVelocityShare : 1.0);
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

    // A1 (the SCARA's lift) 110 further on, the other joints where they start.
    std::string LongA1Move() const {
        std::array<float, 6> target = start;
        target[0] += 110.0f;
        return JointElement(1, target);
    }
    float A1Target() const { return start[0] + 110.0f; }

    // The start pose moved by (dx, dy, dz), with the start's orientation.
    std::string LinearElement(int nr, float dx, float dy, float dz, float smooth) const {
        const DataTypes::Matrix44& p = loop->state.pose;
        char text[400];
        std::snprintf(text, sizeof text,
                      "<Linear Nr=\"%d\" x=\"%.4f\" y=\"%.4f\" z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" e1=\"0\" "
                      "e2=\"0\" e3=\"0\" vel=\"120\" acc=\"100\" smooth=\"%g\" AbortCondition=\"false\"/>",
                      nr, p(0, 3) + dx, p(1, 3) + dy, p(2, 3) + dz, startABC[0], startABC[1], startABC[2],
                      static_cast<double>(smooth));
        return text;
    }
    // A circle from where the previous move ends through help to end (offsets of the start
    // pose), with the start's orientation.
    std::string CircularElement(int nr, const DataTypes::Vector3& help, const DataTypes::Vector3& end,
                                float smooth) const {
        const DataTypes::Matrix44& p = loop->state.pose;
        char text[512];
        std::snprintf(text, sizeof text,
                      "<Circular Nr=\"%d\" vel=\"120\" acc=\"100\" smooth=\"%g\" useAngle=\"false\" angle=\"0\" "
                      "Source=\"numerical\" p1x=\"%.4f\" p1y=\"%.4f\" p1z=\"%.4f\" p2x=\"%.4f\" p2y=\"%.4f\" "
                      "p2z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" e1=\"0\" e2=\"0\" e3=\"0\" "
                      "AbortCondition=\"false\"/>",
                      nr, static_cast<double>(smooth), p(0, 3) + help.x, p(1, 3) + help.y, p(2, 3) + help.z,
                      p(0, 3) + end.x, p(1, 3) + end.y, p(2, 3) + end.z, startABC[0], startABC[1], startABC[2]);
        return text;
    }
    // The SCARA reaches less far than the arm: its Cartesian moves are half as long.
    float Reach() const { return bench.scara ? 0.5f : 1.0f; }
    void TakeStartOrientation() {
        float a = 0, b = 0, c = 0;
        loop->state.pose.GetABCDeg(a, b, c);
        startABC = {a, b, c};
    }

    Bench bench{};
    DataTypes::RobotState memoryState;
    Programs::ProgramMemory memory;
    std::unique_ptr<IpoTest::StandInLoop> loop;
    std::unique_ptr<IPO> ipo;
    std::array<float, 6> start{};
    std::array<float, 3> startABC{};
    std::vector<std::array<float, 9>> points;
};

class MotionLimits : public MotionLimitsBase, public ::testing::WithParamInterface<Bench> {
protected:
    void SetUp() override {
        Begin(GetParam());
        TakeStartOrientation();
    }
};

std::string BenchName(const ::testing::TestParamInfo<Bench>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Benches, MotionLimits, ::testing::ValuesIn(kBenches), BenchName);

// A1 cruising at its JointVelocities; the halt is asked for from outside the cycle, or
// posted by the cycle thread (the robot loop's PLC halts).
struct HaltCase {
    const char* name;
    bool stop;
    bool posted;
};

void PrintTo(const HaltCase& halt, std::ostream* os) { *os << halt.name; }

class ControlledHalt : public MotionLimitsBase, public ::testing::WithParamInterface<std::tuple<Bench, HaltCase>> {
protected:
    void SetUp() override { Begin(std::get<0>(GetParam())); }
};

TEST_P(ControlledHalt, BrakesAlongThePathThenTakesEffectAndAResumeEndsOnTheTarget) {
    const HaltCase& k = std::get<1>(GetParam());
    Load(LongA1Move());
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this] { return SpeedA1() >= Cruise(); }));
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
    EXPECT_NEAR(points.back()[0], A1Target(), 1e-3f);
    // Resumed from where it stood: no step at the resume.
    EXPECT_GT(points[atRest + 5][0] + 1.0f, restA1);
}

INSTANTIATE_TEST_SUITE_P(Halts, ControlledHalt,
                         ::testing::Combine(::testing::ValuesIn(kBenches),
                                            ::testing::Values(HaltCase{"pause", false, false}, HaltCase{"stop", true, false},
                                                              HaltCase{"posted_pause", false, true},
                                                              HaltCase{"posted_stop", true, true})),
                         [](const ::testing::TestParamInfo<std::tuple<Bench, HaltCase>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A posted halt braking on an interpreter the loop stopped cycling (it holds the set-points)
// is carried out by the loop's next service call instead of waiting for ever.
TEST_P(MotionLimits, APostedHaltOnAnInterpreterNoLongerCycledIsCarriedOut) {
    Load(LongA1Move());
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this] { return SpeedA1() >= Cruise(); }));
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
TEST_P(MotionLimits, AHaltPostedAtOnceOutranksAControlledOne) {
    const struct {
        const char* name;
        bool controlledStop;
        IPO::RunState after;
        int pauses;
    } rows[] = {{"controlled pause", false, IPO::RUNSTATE_PAUSED, 1}, {"controlled stop", true, IPO::RUNSTATE_STOPPED, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Load(LongA1Move());
        ipo->Start();
        ASSERT_TRUE(CycleUntil([this] { return SpeedA1() >= Cruise(); }));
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
TEST_P(MotionLimits, AStartWhileBrakingRampsUpAgain) {
    Load(LongA1Move());
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this] { return SpeedA1() >= Cruise(); }));
    ipo->PauseControlled(IPO::STOP_USER);
    for (int n = 0; n < 10; ++n) Cycle();
    EXPECT_LT(SpeedA1(), kVel * 0.9);
    ipo->Start();
    EXPECT_FALSE(ipo->IsControlledHaltPending());
    ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }));
    ExpectWithinLimits("braking and back");
    EXPECT_NEAR(points.back()[0], A1Target(), 1e-3f);
}

// A halt asked for just as the path itself begins to brake at its end, or a few cycles
// before: the run cycle's brake and the path's own add up, and still no joint brakes
// harder than its limit.
TEST_P(MotionLimits, AHaltAsThePathBeginsToBrakeStaysWithinTheAcceleration) {
    Load(LongA1Move());
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }));
    std::size_t braking = 0;
    for (std::size_t i = 2; i < points.size() && braking == 0; ++i) {
        const double before = (points[i - 1][0] - points[i - 2][0]) / (kCycleMs / 1000.0);
        const double now = (points[i][0] - points[i - 1][0]) / (kCycleMs / 1000.0);
        if (before >= Cruise() && now < before - 1e-3) braking = i;
    }
    ASSERT_GT(braking, 20u) << "the path cruises, then brakes";
    for (std::size_t early : {0u, 2u, 5u, 10u, 20u}) {
        SCOPED_TRACE(early);
        ipo->Stop(IPO::STOP_USER, "");
        loop->kin->SetJoints(points.front().data(), false);
        std::copy(points.front().begin(), points.front().end(), loop->state.jointSet);
        loop->kin->GetPosition(&loop->state);
        points.clear();
        ipo->Start();
        ASSERT_TRUE(CycleUntil([&] { return points.size() >= braking - early; }));
        ipo->PauseControlled(IPO::STOP_USER);
        ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }, 300));
        for (int n = 0; n < 5; ++n) Cycle();
        ExpectWithinLimits("halt at the braking");
    }
}

// Not moving (a stopped or paused program), the halt takes effect at once.
TEST_P(MotionLimits, AHaltOfAProgramThatDoesNotMoveTakesEffectAtOnce) {
    Load(LongA1Move());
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

void PrintTo(const OverrideCase& step, std::ostream* os) { *os << step.from << " to " << step.to; }

class OverrideRamp : public MotionLimitsBase,
                     public ::testing::WithParamInterface<std::tuple<Bench, OverrideCase>> {
protected:
    void SetUp() override { Begin(std::get<0>(GetParam())); }
};

TEST_P(OverrideRamp, TheSpeedFollowsAStepOfTheOverrideWithinTheAcceleration) {
    const OverrideCase& k = std::get<1>(GetParam());
    Load(LongA1Move());
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this, &k] { return SpeedA1() >= Cruise() * k.from / 100.0; }, 3000, k.from));
    for (int n = 0; n < 100; ++n) Cycle(k.to);
    ExpectWithinLimits("override step");
    EXPECT_NEAR(SpeedA1(), kVel * k.to / 100.0f, 0.02 * kVel);
    EXPECT_NEAR(ipo->GetPathRate(), k.to / 100.0f, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Steps, OverrideRamp,
                         ::testing::Combine(::testing::ValuesIn(kBenches),
                                            ::testing::Values(OverrideCase{10.0f, 100.0f}, OverrideCase{100.0f, 0.0f},
                                                              OverrideCase{100.0f, 10.0f})),
                         [](const ::testing::TestParamInfo<std::tuple<Bench, OverrideCase>>& info) {
                             const OverrideCase& k = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(static_cast<int>(k.from)) + "_to_" +
                                    std::to_string(static_cast<int>(k.to));
                         });

// Another thread holds the program lock (a reader of the program list, say) while the
// cycle runs: the cycle never waits for it and goes on along the path it was handed, within
// the limits. Held through the path's end, the set-points stay there, and the program ends
// once the lock is free.
TEST_P(MotionLimits, ACycleFindingTheProgramLockHeldGoesOnAlongItsPath) {
    const struct {
        const char* name;
        bool throughTheEnd;
    } rows[] = {{"while cruising", false}, {"through the end", true}};
    float first[9];
    std::copy(loop->state.jointSet, loop->state.jointSet + 9, first);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::copy(first, first + 9, loop->state.jointSet);
        loop->kin->SetJoints(first, false);
        loop->kin->GetPosition(&loop->state);
        points.clear();
        Load(LongA1Move());
        ipo->Start();
        ASSERT_TRUE(CycleUntil([this] { return SpeedA1() >= Cruise(); }));
        const long long missed = ipo->GetMissedCycles();
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        std::thread reader([&] {
            std::unique_lock<std::mutex> lock = ipo->InterpreterLock();
            lock.lock();
            held.store(true);
            while (!release.load()) std::this_thread::yield();
        });
        while (!held.load()) std::this_thread::yield();
        int cycles = 0;
        double slowest = kVel;
        while (cycles < 20 || (row.throughTheEnd && cycles < 1000 && std::fabs(points.back()[0] - A1Target()) > 1e-4f)) {
            Cycle();
            ++cycles;
            slowest = std::min(slowest, SpeedA1());
        }
        if (row.throughTheEnd) {
            for (int n = 0; n < 5; ++n, ++cycles) Cycle();
            EXPECT_EQ(points.back()[0], points[points.size() - 2][0]) << "held at the end";
            EXPECT_NEAR(points.back()[0], A1Target(), 1e-3f);
            EXPECT_TRUE(ipo->IsReplayRunning()) << "the end waits for the lock";
        } else {
            EXPECT_GE(slowest, 0.99 * Cruise()) << "no cycle stood still";
        }
        release.store(true);
        reader.join();
        EXPECT_EQ(ipo->GetMissedCycles() - missed, cycles);
        ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }));
        EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);
        EXPECT_NEAR(points.back()[0], A1Target(), 1e-3f);
        ExpectWithinLimits(row.name);
    }
}

// Joint moves smoothed through a reversal of A1 (out by 40 and back): the corner is not
// whipped through; A1 comes to rest and turns. A smoothed corner that turns no joint back
// stays blended.
TEST_P(MotionLimits, AJointTurningBackThroughASmoothedCornerStaysWithinItsAcceleration) {
    std::array<float, 6> out = start;
    out[0] += 40.0f;
    Load(JointElement(1, out, 100.0f) + JointElement(2, start, 100.0f));
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }));
    ExpectWithinLimits("reversal");
    EXPECT_NEAR(points.back()[0], start[0], 1e-3f);
    // The joint-space planner's optimisation rounds the corner over the smoothing percent in
    // samples, here the whole of both moves: they are not meant to reach their speed.
    if (bench.generator == PATHGEN_JOINT && bench.optimize) return;
    const Peaks p = Measure(points);
    EXPECT_GT(p.speed[0], 0.9 * kVel) << "the moves still reach their speed";
}

// A circle at 120 mm/s whose via point lies nearly on the chord: the arm's joints stay
// within their accelerations as well as their speeds (the segment is slowed for them).
TEST_P(MotionLimits, AnArcKeepsEveryJointWithinItsAcceleration) {
    const float k = Reach();
    const float x = loop->state.pose(0, 3);
    Load(CircularElement(1, DataTypes::Vector3(60.0f * k, 1.0f, -40.0f * k), DataTypes::Vector3(120.0f * k, 0.0f, -80.0f * k),
                         0.0f));
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }));
    ExpectWithinLimits("arc");
    EXPECT_NEAR(loop->state.pose(0, 3), x + 120.0f * k, 1e-2f);
}

// A blended joint program and a blended Linear, Circular, Linear program, run as they are, paused
// and resumed, stopped, and with the override dropped to 30 % and raised again, all once
// they move: every joint within its velocity and acceleration throughout, and where the
// program is not stopped, it ends on its last target.
TEST_P(MotionLimits, BlendedProgramsKeepTheLimitsThroughPausesStopsAndOverrideChanges) {
    const float k = Reach();
    std::array<float, 6> j1 = start, j2 = start, j3 = start;
    // Blended where no joint turns back, stopping where they all do; then blended at both
    // corners where A2..A4 turn back at the first.
    const float d1[4] = {40, 20, -25, 30};
    const float d2[4] = {70, 35, -40, 45};
    const float d3[4] = {70, -10, 10, -20};
    for (int j = 0; j < 4; ++j) {
        j1[j] += d1[j];
        j2[j] += d2[j];
        j3[j] += d3[j];
    }
    const struct {
        const char* name;
        std::string program;
    } programs[] = {
        {"blended joints", JointElement(1, j1, 10.0f) + JointElement(2, j2) + JointElement(3, start)},
        {"blended joints turning back", JointElement(1, j1, 10.0f) + JointElement(2, j3, 10.0f) + JointElement(3, start)},
        {"linear and circular",
         LinearElement(1, 40.0f * k, 20.0f * k, -30.0f * k, 20.0f) +
             CircularElement(2, DataTypes::Vector3(70.0f * k, 40.0f * k, -40.0f * k),
                             DataTypes::Vector3(80.0f * k, 80.0f * k, -50.0f * k), 20.0f) +
             LinearElement(3, 0.0f, 0.0f, 0.0f, 0.0f)},
    };
    enum Event { Undisturbed, PauseAndResume, Stop, OverrideDownAndUp };
    float first[9];
    std::copy(loop->state.jointSet, loop->state.jointSet + 9, first);
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        std::size_t length = 0;
        for (Event event : {Undisturbed, PauseAndResume, Stop, OverrideDownAndUp}) {
            SCOPED_TRACE(static_cast<int>(event));
            std::copy(first, first + 9, loop->state.jointSet);
            loop->kin->SetJoints(first, false);
            loop->kin->GetPosition(&loop->state);
            points.clear();
            Load(program.program);
            ipo->Start();
            const std::size_t at = (2 * length) / 5;  // well into the motion
            bool ok = true;
            switch (event) {
                case Undisturbed:
                    ok = CycleUntil([this] { return !ipo->IsReplayRunning(); });
                    length = points.size();
                    break;
                case PauseAndResume:
                    ok = CycleUntil([&] { return points.size() >= at; });
                    ipo->PauseControlled(IPO::STOP_USER);
                    ok = ok && CycleUntil([this] { return !ipo->IsReplayRunning(); }, 300);
                    for (int n = 0; n < 5; ++n) Cycle();
                    ipo->Start();
                    ok = ok && CycleUntil([this] { return !ipo->IsReplayRunning(); });
                    break;
                case Stop:
                    ok = CycleUntil([&] { return points.size() >= at; });
                    ipo->StopControlled(IPO::STOP_USER, "");
                    ok = ok && CycleUntil([this] { return !ipo->IsReplayRunning(); }, 300);
                    for (int n = 0; n < 5; ++n) Cycle();
                    break;
                case OverrideDownAndUp:
                    ok = CycleUntil([&] { return points.size() >= at; });
                    for (int n = 0; n < 60; ++n) Cycle(30.0f);
                    ok = ok && CycleUntil([this] { return !ipo->IsReplayRunning(); });
                    break;
            }
            ASSERT_TRUE(ok);
            ASSERT_GT(length, 50u) << "the program moves";
            EXPECT_EQ(loop->lastKinematicError, "");
            ExpectWithinLimits(program.name);
            if (event == Stop) {
                EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);
                continue;
            }
            const float* end = program.program.find("Linear") != std::string::npos ? first : start.data();
            for (int j = 0; j < 4; ++j) EXPECT_NEAR(points.back()[j], end[j], 2e-2f) << "joint " << j + 1;
        }
    }
}

// The cycle in real time, as the loop runs it: a held-back planner is late by as many
// cycles as its hold lasts.
class LatePlan : public MotionLimitsBase {
protected:
    void SetUp() override {
        Begin(kBenches[0]);  // the Cartesian planner on the six-axis arm
        startState = loop->state;
    }

    // A line to the start pose moved by (dx, dy, dz) mm.
    std::string Line(int nr, float dx, float dy, float dz, int smooth, const char* abort = "false") const {
        float a = 0, b = 0, c = 0;
        startState.pose.GetABCDeg(a, b, c);
        char text[512];
        std::snprintf(text, sizeof text,
                      "<Linear Nr=\"%d\" x=\"%.4f\" y=\"%.4f\" z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" vel=\"150\" "
                      "acc=\"100\" smooth=\"%d\" AbortCondition=\"%s\"/>",
                      nr, startState.pose(0, 3) + dx, startState.pose(1, 3) + dy, startState.pose(2, 3) + dz, a, b, c, smooth, abort);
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

    DataTypes::RobotState startState;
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
    loop->state.DIn[0] = true;
    ASSERT_TRUE(RunUntil([this] { return ipo->GetCurrentPoint() == 1; }, 500));
    const std::size_t successor = points.size();
    loop->state.DIn[0] = false;
    ASSERT_TRUE(RunUntil([this] { return !ipo->IsReplayRunning(); }));
    ExpectWithinLimits("abort");
    EXPECT_TRUE(log.Contains("IPO: command 0 aborted, the motion brakes along its path")) << log.Joined();
    // Braking takes cycles, not one; the first line did not reach its target.
    EXPECT_GT(successor - trigger, 3u);
    EXPECT_NEAR(loop->state.pose(0, 3), startState.pose(0, 3) + 150.0f, 0.05f);
    EXPECT_NEAR(loop->state.pose(2, 3), startState.pose(2, 3) - 60.0f, 0.05f);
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
    EXPECT_NEAR(loop->state.pose(0, 3), startState.pose(0, 3), 0.05f);
    EXPECT_NEAR(loop->state.pose(1, 3), startState.pose(1, 3) + 80.0f, 0.05f);
}

}  // namespace
