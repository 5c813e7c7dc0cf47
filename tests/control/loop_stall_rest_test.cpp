// Every motion across a stall starts again from rest: a program at cruise, a move, a held
// jog, a released jog that brakes and a jog braking in a drive fault, stalled for a period or
// more between cycles or before a cycle's set-points leave. The drives stood at the last
// set-point through the stall, so every set-point stream after it is judged from rest there;
// a short stall goes on from rest, one beyond the late limit stops there.
#include "loop_test_fixture.h"
#include "testsupport/MotionOracle.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace ControlTest {
namespace {

// The gantry's cycle, A1's limits and its jog deceleration (robot file of the fixture).
constexpr double kCycleS = 0.020;
constexpr std::uint64_t kPeriodUs = 20000;
constexpr double kVel = 80.0;
constexpr double kAcc = 400.0;
constexpr double kJogDecel = 361.0;
constexpr double kCount = 0.01;  // 1 / GearScale

enum class Motion { Program, Move, HeldJog, ReleasedJog, FaultStopJog };

struct StallRow {
    const char* name;
    std::uint64_t us;
    bool beforeSend;  // inside the cycle after its set-point step (they are taken back)
    bool stops;       // beyond the late limit (10 periods)
};

const StallRow kStalls[] = {
    {"3 periods", 3 * kPeriodUs, false, false},
    {"5 periods", 5 * kPeriodUs, false, false},
    {"10 periods", 10 * kPeriodUs, false, false},
    {"70 ms", 70000, false, false},
    {"300 ms", 300000, false, true},
    {"1 s", 1000000, false, true},
    {"3 periods before the send", 3 * kPeriodUs, true, false},
    {"300 ms before the send", 300000, true, true},
};

const char* MotionName(Motion m) {
    switch (m) {
        case Motion::Program: return "program";
        case Motion::Move: return "move";
        case Motion::HeldJog: return "held jog";
        case Motion::ReleasedJog: return "released jog";
        case Motion::FaultStopJog: return "jog in a fault stop";
    }
    return "";
}

class StallFromRest : public LoopTest, public testing::WithParamInterface<std::tuple<int, Motion>> {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        if (IsSkipped()) return;
        InitPlannedGantry();
        Config().DebugMode = false;
        protocol->SetAxisModules(3);
        for (int j = 0; j < 3; ++j) protocol->SetDrive(j, true);
        const std::string programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
        WriteText(programs + "LongA1.xml",
                  "<?xml version=\"1.0\"?>\n<Program>\n  <Joint Nr=\"1\" a1=\"400\" a2=\"0\" a3=\"0\" "
                  "velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" />\n</Program>\n");
        ASSERT_EQ(master.GetProgramControl().Main().LoadProgramSynchronous("LongA1.xml", true), 0);
        protocol->onGetError = [this] {
            clock.Advance(stallInCycle);
            stallInCycle = 0;
        };
        Cycles(1);
        protocol->ClearSetPoints();
    }

    void Cycle() {
        // The planner runs on its own thread; under an emulator the cycles give it the time.
        if (TestSupport::UnderEmulator()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (jogging) {
            float jog[9] = {100.0f};
            master.Jog().SetJogValues(jog);
        }
        Cycles(1);
        a1.push_back(Live().jointSet[0]);
    }
    double Speed() const {
        const std::size_t n = a1.size();
        return n < 2 ? 0.0 : (a1[n - 1] - a1[n - 2]) / kCycleS;
    }
    // Cycles until A1 goes at a steady speed (the planner given time while it stands).
    void UntilSteady() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        double last = -1.0;
        while (std::chrono::steady_clock::now() < until) {
            Cycle();
            const double v = Speed();
            if (v > 10.0 && std::fabs(v - last) < 1e-3) return;
            if (v == 0.0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            last = v;
        }
        FAIL() << "A1 never went at a steady speed";
    }
    // The motion as the stall finds it.
    void Bring(Motion m) {
        switch (m) {
            case Motion::Program:
                ASSERT_TRUE(master.StartProgram().IsDone());
                UntilSteady();
                break;
            case Motion::Move: {
                const float target[9] = {450.0f};
                const Control::CommandResult r =
                    master.StartDirectMove(RobotMaster::DirectMove::Joint, target, 100.0f, "Test: move");
                ASSERT_TRUE(r.IsDone()) << r.reason;
                UntilSteady();
                break;
            }
            case Motion::HeldJog:
            case Motion::ReleasedJog:
            case Motion::FaultStopJog:
                jogging = true;
                UntilSteady();
                if (m == Motion::HeldJog) break;
                if (m == Motion::ReleasedJog) {
                    jogging = false;
                    float none[9] = {};
                    master.Jog().SetJogValues(none);
                } else {
                    // A2's drive falls into following error: the jog brakes, the brake follows.
                    protocol->SetDrive(1, true, true);
                    protocol->SetErrorText("_LAG");
                }
                for (int n = 0; n < 3; ++n) Cycle();
                ASSERT_GT(Speed(), 10.0) << "still braking";
                break;
        }
    }

    // Every run of set-points, each after a stall from the rest the drives stood in, within
    // 1.15 x the bound and one count.
    std::string Verdict(double bound) {
        std::string all;
        for (const auto& run : protocol->SentRuns(kPeriodUs)) {
            std::vector<std::vector<double>> sent;
            for (const auto& s : run) sent.push_back({s[0], s[1], s[2]});
            const auto peaks = TestSupport::MotionOracle(kCycleS, {kCount, kCount, kCount}).Measure(sent);
            // Only the accelerations are judged here (the jog goes faster than a program).
            const std::vector<TestSupport::JointLimits> limits(3, {1000.0, bound});
            const std::string v = TestSupport::MotionOracle::Violations(peaks, limits);
            if (!v.empty()) all += v + TestSupport::MotionOracle::Describe(peaks);
        }
        return all;
    }

    std::vector<double> a1;
    bool jogging = false;
    std::uint64_t stallInCycle = 0;
};

TEST_P(StallFromRest, WhateverMovedGoesOnFromRestOrStopsThere) {
    const StallRow& stall = kStalls[std::get<0>(GetParam())];
    const Motion motion = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(Bring(motion));
    TestSupport::LogCapture log;
    const double before = a1.back();
    if (stall.beforeSend) {
        stallInCycle = stall.us;
    } else {
        clock.Advance(stall.us);
    }
    Cycle();
    EXPECT_NEAR(a1.back(), before, 0.5 * kAcc * kCycleS * kCycleS * 1.15 + kCount)
        << "the first set-point after the stall leaves from rest";
    for (int n = 0; n < 50; ++n) Cycle();
    IPO& main = master.GetProgramControl().Main();
    IPO& moveTo = master.GetProgramControl().MoveTo();
    switch (motion) {
        case Motion::Program:
            if (stall.stops) {
                EXPECT_EQ(main.GetRunState(), IPO::RUNSTATE_PAUSED);
                EXPECT_EQ(a1.back(), before);
            } else {
                EXPECT_TRUE(main.IsReplayRunning()) << "a short stall needs no pause";
                EXPECT_GT(Speed(), kVel * 0.99) << "back at its speed";
            }
            break;
        case Motion::Move:
            if (stall.stops) {
                EXPECT_FALSE(moveTo.IsReplayRunning());
                EXPECT_EQ(a1.back(), before);
            } else {
                EXPECT_TRUE(moveTo.IsReplayRunning());
                EXPECT_GT(Speed(), 10.0);
            }
            break;
        case Motion::HeldJog:
            if (stall.stops) {
                EXPECT_EQ(a1.back(), before) << "at rest until let go";
            } else {
                EXPECT_GT(Speed(), 10.0) << "the jog goes on";
            }
            break;
        case Motion::ReleasedJog:
        case Motion::FaultStopJog:
            EXPECT_EQ(a1.back(), before) << "its brake does not resume the speed before the stall";
            break;
    }
    EXPECT_EQ(log.Contains("ms late"), stall.stops) << log.Joined();
    const bool jog = motion != Motion::Program && motion != Motion::Move;
    EXPECT_EQ(Verdict(jog ? kJogDecel : kAcc), "");
}

INSTANTIATE_TEST_SUITE_P(Table, StallFromRest,
                         testing::Combine(testing::Range(0, static_cast<int>(std::size(kStalls))),
                                          testing::Values(Motion::Program, Motion::Move, Motion::HeldJog,
                                                          Motion::ReleasedJog, Motion::FaultStopJog)),
                         [](const testing::TestParamInfo<std::tuple<int, Motion>>& info) {
                             std::string name = std::string(MotionName(std::get<1>(info.param))) + " " +
                                                kStalls[std::get<0>(info.param)].name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace ControlTest
