// What the run cycle does when the plan it needs is not there, and when a moving path is cut
// short: the set-points never stop in one cycle. A late plan means a longer stand-still at
// rest, told once per stand-still, and the program goes on when the plan comes; an abort
// condition or step mode turned on while the path moves brakes along the path. Measured
// from the set-point stream the interpreter gives each cycle.

#include "IpoRunSupport.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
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

using Points = std::vector<std::array<float, 9>>;

// Each joint's peak speed and acceleration over set-points one cycle apart.
void ExpectWithinLimits(const Points& points, const std::string& what) {
    const double dt = kCycleMs / 1000.0;
    for (int j = 0; j < 6; ++j) {
        double speed = 0.0;
        double acc = 0.0;
        std::size_t at = 0;
        for (std::size_t i = 1; i < points.size(); ++i) {
            speed = std::max(speed, std::fabs(static_cast<double>(points[i][j]) - points[i - 1][j]) / dt);
            if (i < 2) continue;
            const double a =
                std::fabs(static_cast<double>(points[i][j]) - 2.0 * points[i - 1][j] + points[i - 2][j]) / (dt * dt);
            if (a > acc) {
                acc = a;
                at = i;
            }
        }
        EXPECT_LE(speed, 1.01 * kVel) << what << ", joint " << j + 1;
        EXPECT_LE(acc, 1.15 * kAcc) << what << ", joint " << j + 1 << " at cycle " << at << " of " << points.size();
    }
}

class LatePlan : public ::testing::Test {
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
        start_ = loop.state;
        IpoTest::EventLog::Take();
    }
    void TearDown() override { IpoTest::EventLog::Take(); }

    void Load(const std::string& elements) {
        IpoTest::WriteProgram("lateplan.xml", "<Program>" + elements + "</Program>");
        ASSERT_EQ(ipo->LoadProgramSynchronous("lateplan.xml", true), 0);
    }

    // A line to the start pose moved by (dx, dy, dz) mm.
    std::string Line(int nr, float dx, float dy, float dz, int smooth, const char* abort = "false") const {
        float a = 0, b = 0, c = 0;
        start_.pose.GetABCDeg(a, b, c);
        char text[512];
        std::snprintf(text, sizeof text,
                      "<Linear Nr=\"%d\" x=\"%.4f\" y=\"%.4f\" z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" vel=\"150\" "
                      "acc=\"100\" smooth=\"%d\" AbortCondition=\"%s\"/>",
                      nr, start_.pose(0, 3) + dx, start_.pose(1, 3) + dy, start_.pose(2, 3) + dz, a, b, c, smooth, abort);
        return text;
    }

    // One cycle, its set-points recorded; real time goes on as it would on the loop, so a
    // held-back planner is late by as many cycles.
    void Cycle() {
        loop.Step(*ipo, kCycleMs, 100.0f);
        std::array<float, 9> q{};
        std::copy(loop.state.jointSet, loop.state.jointSet + 9, q.begin());
        points.push_back(q);
        if (ipo->GetPathGenerator()->IsThreadRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool CycleUntil(const std::function<bool()>& done, int maxCycles = 6000) {
        for (int n = 0; n < maxCycles; ++n) {
            if (done()) return true;
            Cycle();
        }
        return done();
    }
    double Speed(int joint) const {
        const std::size_t n = points.size();
        return n < 2 ? 0.0 : std::fabs(points[n - 1][joint] - points[n - 2][joint]) / (kCycleMs / 1000.0);
    }
    double FastestJoint() const {
        double fastest = 0.0;
        for (int j = 0; j < 6; ++j) fastest = std::max(fastest, Speed(j));
        return fastest;
    }

    IpoTest::ArmMemory mem;
    std::unique_ptr<IPO> ipo;
    IpoTest::StandInLoop loop{IpoTest::SixAxisArm()};
    DataTypes::RobotState start_;
    Points points;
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
            // The planner is waited for: no cycle finds its plan missing.
            ASSERT_TRUE(IpoTest::WaitFor([this] {
                Cycle();
                for (int w = 0; w < 1000 && ipo->GetPathGenerator()->IsThreadRunning(); ++w) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                return !ipo->IsReplayRunning();
            }));
        } else {
            ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }));
        }
        EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);
        EXPECT_NEAR(points.back()[0], 20.0f, 1e-3f) << "the program ends on its last target";
        ExpectWithinLimits(points, row.name);
        EXPECT_EQ(ipo->GetLatePlanEpisodes(), row.episodes);
        EXPECT_EQ(log.Count("waiting for the plan of command"), row.episodes) << log.Joined();
        if (row.episodes > 0) {
            // At least the hold, in cycles, beyond the request's own.
            EXPECT_GE(ipo->GetLatePlanCycles(), row.episodes * (row.holdMs / kCycleMs) * 8 / 10);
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
    ASSERT_TRUE(CycleUntil([this] { return FastestJoint() > 0.5 * kVel; }));
    const std::size_t trigger = points.size();
    loop.state.DIn[0] = true;
    ASSERT_TRUE(CycleUntil([this] { return ipo->GetCurrentPoint() == 1; }, 500));
    const std::size_t successor = points.size();
    loop.state.DIn[0] = false;
    ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }));
    ExpectWithinLimits(points, "abort");
    EXPECT_TRUE(log.Contains("IPO: command 0 aborted, the motion brakes along its path")) << log.Joined();
    // Braking takes cycles, not one; the first line did not reach its target.
    EXPECT_GT(successor - trigger, 3u);
    EXPECT_NEAR(loop.state.pose(0, 3), start_.pose(0, 3) + 150.0f, 0.05f);
    EXPECT_NEAR(loop.state.pose(2, 3), start_.pose(2, 3) - 60.0f, 0.05f);
}

// Step mode turned on while a blended path runs: the step ends braking along the path, and
// a resume goes on along it to the end.
TEST_F(LatePlan, StepModeTurnedOnWhileMovingBrakesAlongThePath) {
    Load(Line(1, 80, 0, 0, 100) + Line(2, 80, 80, 0, 100) + Line(3, 0, 80, 0, 0));
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this] { return FastestJoint() > 0.1 * kVel; }));
    for (int n = 0; n < 10; ++n) Cycle();
    ASSERT_EQ(ipo->GetCurrentPoint(), 0);
    ipo->SetReplayMode(IPO::REPLAY_STEP);
    ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }));
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_PAUSED);
    EXPECT_EQ(ipo->GetLastStopReason(), IPO::STOP_REPLAY_STEP);
    ExpectWithinLimits(points, "step");
    ipo->SetReplayMode(IPO::REPLAY_SINGLE);
    ipo->Start();
    ASSERT_TRUE(CycleUntil([this] { return !ipo->IsReplayRunning(); }));
    ExpectWithinLimits(points, "step and resume");
    EXPECT_NEAR(loop.state.pose(0, 3), start_.pose(0, 3), 0.05f);
    EXPECT_NEAR(loop.state.pose(1, 3), start_.pose(1, 3) + 80.0f, 0.05f);
}

}  // namespace
