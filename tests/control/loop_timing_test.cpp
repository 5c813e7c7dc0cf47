// The robot loop's timing: the two modes, the held cycle, the statistics, and a cycle that
// throws.
#include "kinematics/RobotKinematicNull.h"
#include "loop_test_fixture.h"

#include <atomic>
#include <memory>
#include <thread>

using namespace ControlTest;

namespace {

// A master on a kinematic that does nothing, stepped on the fake clock; each full cycle's
// work takes workUs of fake time.
class LoopTimingTest : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        if (IsSkipped()) return;
        Config().CycleTimeMS.store(10);
        InitWith(std::make_unique<RobotKinematicNull>());
        protocol->onSendSync = [this] { clock.Advance(workUs); };
    }
    std::uint64_t workUs = 0;
};

TEST_F(LoopTimingTest, ModeOneSleepsToTheNextMultipleEvenFromAnExactOne) {
    const std::uint64_t period = 10000;
    clock.now = 123 * period;  // exactly on a multiple
    Cycles(1);
    EXPECT_TRUE(clock.spins.empty());
    ASSERT_FALSE(clock.sleeps.empty());
    EXPECT_EQ(clock.sleeps.front(), 124 * period);  // one absolute sleep, no spin

    clock.sleeps.clear();
    clock.now = 124 * period + 9000;  // 1 ms left: still a sleep
    Cycles(1);
    EXPECT_TRUE(clock.spins.empty());
    ASSERT_FALSE(clock.sleeps.empty());
    EXPECT_EQ(clock.sleeps.front(), 125 * period);
}

// Both modes sleep once to the absolute deadline; only precise timing spins, and then
// it never sleeps.
TEST_F(LoopTimingTest, EachModeWaitsOnceForItsDeadline) {
    struct Case {
        int mode;
        bool precise;
        std::uint64_t work;
    };
    const Case cases[] = {{1, false, 0}, {1, false, 7000}, {1, true, 3000},
                          {2, false, 0}, {2, false, 9500}, {2, true, 4000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " precise " << c.precise << " work " << c.work);
        Config().TimingMode.store(c.mode);
        Config().PreciseTiming = c.precise;
        workUs = 0;
        Cycles(2);  // settle on the mode
        workUs = c.work;
        clock.sleeps.clear();
        clock.spins.clear();
        const std::uint64_t start = clock.now;
        Cycles(1);
        const std::vector<std::uint64_t>& waits = c.precise ? clock.spins : clock.sleeps;
        EXPECT_TRUE((c.precise ? clock.sleeps : clock.spins).empty());
        ASSERT_EQ(waits.size(), 1u);
        // Mode 1 waits before the work for the next multiple, mode 2 after it for the period.
        const std::uint64_t deadline = c.mode == 1 ? start + 10000 - start % 10000 : start + 10000;
        EXPECT_EQ(waits.front(), deadline);
    }
}

// A fake clock whose sleeps end late by lateUs, as a loaded host's wake-ups do.
class LateWakeClock : public FakeLoopClock {
public:
    explicit LateWakeClock(std::uint64_t start) : FakeLoopClock(start) {}
    void SleepUntilMicros(std::uint64_t deadline) override {
        FakeLoopClock::SleepUntilMicros(deadline);
        now += lateUs;
    }
    std::uint64_t lateUs = 0;
};

// Every wake-up 0.3 ms late: each deadline is still the previous one plus the period, so the
// cycles keep the period on average instead of running 3 % slow.
TEST_F(LoopTimingTest, BothModesKeepTheirPeriodWhenEveryWakeUpComesLate) {
    for (const int mode : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        Config().TimingMode.store(mode);
        LateWakeClock late(clock.now);
        protocol->onSendSync = [&] { late.Advance(2000); };
        for (int i = 0; i < 3; ++i) master.Core().RunCycle(late);  // settle on the mode
        late.lateUs = 300;
        late.sleeps.clear();
        late.spins.clear();
        const std::uint64_t start = late.now;
        const int cycles = 200;
        for (int i = 0; i < cycles; ++i) master.Core().RunCycle(late);
        const std::vector<std::uint64_t>& waits = late.sleeps;
        ASSERT_EQ(waits.size(), static_cast<size_t>(cycles));
        for (size_t i = 1; i < waits.size(); ++i) ASSERT_EQ(waits[i] - waits[i - 1], 10000u) << "cycle " << i;
        // 200 periods, give or take the lateness of the first and the last wake-up.
        EXPECT_NEAR(static_cast<double>(late.now - start), cycles * 10000.0, 2500.0);
        clock.now = late.now;
        protocol->onSendSync = [this] { clock.Advance(workUs); };
    }
}

// A cycle late by a stall in its work never catches up: the deadlines it missed are given up
// and the grid goes on at least half a period after the late cycle's end, so the late cycle
// sends one set-point and the next follows no sooner than that.
TEST_F(LoopTimingTest, AStallIsTakenUpAgainWithoutBurstingThroughTheMissedDeadlines) {
    struct Case {
        int mode;
        int periodMs;
        std::uint64_t stallWork;   // one cycle's work, from the deadline D it began on
        std::uint64_t nextSleep;   // the next wait's deadline, after D
        int skipped;
    };
    const Case cases[] = {
        {2, 10, 15000, 20000, 0},  // sent at D+15: the deadline D+20 is half a period on
        {2, 10, 35000, 40000, 2},  // sent at D+35: D+20 and D+30 given up
        {2, 2, 2500, 4000, 0},     // 2.5 ms at 2 ms: sent at D+2.5, the next at D+4
        {2, 2, 9000, 10000, 3},    // 3.5 periods: the three it missed are given up, not caught up
        {2, 2, 30000, 32000, 14},
        {1, 10, 15000, 20000, 1},  // mode 1 waits before its work: sent at D+15, next at D+20
        {1, 10, 35000, 40000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " period " << c.periodMs << " work " << c.stallWork);
        Config().TimingMode.store(c.mode);
        Config().CycleTimeMS.store(c.periodMs);
        workUs = 0;
        Cycles(3);
        master.Core().TakeOverrunFigures();
        workUs = c.stallWork;
        Cycles(1);
        // The deadline the stalled cycle's work began on (mode 1 waits before its work).
        const std::uint64_t d = clock.sleeps.back();
        workUs = 0;
        clock.sleeps.clear();
        Cycles(1);
        ASSERT_EQ(clock.sleeps.size(), 1u) << "the cycle after it waits";
        EXPECT_EQ(clock.sleeps.front() - d, c.nextSleep);
        EXPECT_EQ(master.Core().TakeOverrunFigures().skipped, c.skipped);
        // Then one cycle per period.
        clock.sleeps.clear();
        Cycles(5);
        ASSERT_EQ(clock.sleeps.size(), 5u);
        for (size_t i = 1; i < clock.sleeps.size(); ++i) {
            EXPECT_EQ(clock.sleeps[i] - clock.sleeps[i - 1], static_cast<std::uint64_t>(c.periodMs) * 1000);
        }
    }
}

// Late wake-ups and stalls in the work, in both modes at 10 ms and 2 ms, as a loaded host
// gives them: every cycle sends one set-point, and no two go out less than half a period
// apart (a drive interpolating between them would see a step), nor a whole period later than
// the lateness explains.
TEST_F(LoopTimingTest, LateCyclesNeverSendSetPointsBackToBack) {
    struct Case {
        int mode;
        int periodMs;
        std::uint64_t lateUs;   // a wake-up this late, or
        std::uint64_t stallUs;  // a cycle's work this long
    };
    const Case cases[] = {
        {1, 10, 15000, 0}, {1, 10, 0, 15000}, {2, 10, 15000, 0}, {2, 10, 0, 15000}, {1, 10, 6000, 0},
        {2, 10, 0, 9000},  {1, 2, 1500, 0},   {1, 2, 0, 1500},   {2, 2, 1500, 0},   {2, 2, 0, 1500},
        {2, 2, 0, 20000},  {2, 2, 900, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " period " << c.periodMs << " late " << c.lateUs
                                        << " stall " << c.stallUs);
        Config().TimingMode.store(c.mode);
        Config().CycleTimeMS.store(c.periodMs);
        const std::uint64_t period = static_cast<std::uint64_t>(c.periodMs) * 1000;
        LateWakeClock late(clock.now);
        int cycle = 0;
        protocol->onSendSync = [&] { late.Advance(cycle % 7 == 3 ? c.stallUs : 100); };
        std::vector<std::uint64_t> sent;  // each cycle's end: its set-points sent
        for (cycle = 0; cycle < 60; ++cycle) {
            late.lateUs = cycle % 7 == 5 ? c.lateUs : 0;
            master.Core().RunCycle(late);
            if (cycle >= 3) sent.push_back(late.now);
        }
        for (size_t i = 1; i < sent.size(); ++i) {
            const std::uint64_t gap = sent[i] - sent[i - 1];
            EXPECT_GE(gap, period / 2) << "cycle " << i;
            EXPECT_LE(gap, std::max(c.lateUs, c.stallUs) + period + period / 2 + 100) << "cycle " << i;
        }
        clock.now = late.now;
        protocol->onSendSync = [this] { clock.Advance(workUs); };
    }
}

// A stall inside the send (after the first frames, before the last) at 1 ms: the next cycle's
// set-points keep half a period from the last frame of the stalled send, never following it
// at once; the send is stamped after its last frame. A stall that long is no stop (judged
// from the send's start: the drives stood 1.9 periods).
TEST_F(LoopTimingTest, AStallInsideTheSendKeepsTheNextSetPointsHalfAPeriodFromItsLastFrame) {
    for (int mode : {1, 2}) {
        for (std::uint64_t stallUs : {600u, 950u, 1400u}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " stall " << stallUs);
            Config().TimingMode.store(mode);
            Config().CycleTimeMS.store(1);
            const std::uint64_t period = 1000;
            workUs = 50;
            Cycles(5);
            struct Send {
                std::uint64_t first;
                std::uint64_t last;
            };
            std::vector<Send> sends;
            int cycle = 0;
            protocol->onSetJoints = [&] {
                const std::uint64_t first = clock.now;
                if (cycle == 3) clock.Advance(stallUs);  // the rest of the frames leave this much later
                sends.push_back({first, clock.now});
            };
            TestSupport::LogCapture log;
            for (cycle = 0; cycle < 10; ++cycle) Cycles(1);
            protocol->onSetJoints = nullptr;
            ASSERT_GE(sends.size(), 8u);
            for (size_t i = 1; i < sends.size(); ++i) {
                EXPECT_GE(sends[i].first - sends[i - 1].last, period / 2) << "send " << i;
            }
            EXPECT_FALSE(log.Contains("the drives stood still")) << log.Joined();
        }
    }
}

// Cycles longer than 1.2 periods are told as episodes: the first one's line, a summary
// every 5 s while they go on, one line when a second passed without one; the statistics
// count every one.
TEST_F(LoopTimingTest, OverrunsAreToldWhenTheyBeginWhileTheyLastAndWhenTheyEnd) {
    Config().TimingMode.store(2);
    const auto quiet = [this] {
        workUs = 0;
        Cycles(110);  // 1.1 s without an overrun
    };
    struct Case {
        std::uint64_t work;
        bool reported;
    };
    const Case cases[] = {{5000, false}, {12000, false}, {12001, true}, {30000, true}};
    quiet();
    master.Core().TakeOverrunFigures();
    int overruns = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.work);
        TestSupport::LogCapture log;
        workUs = c.work;
        const std::uint64_t start = clock.now;
        Cycles(1);
        EXPECT_EQ(clock.now - start, std::max<std::uint64_t>(c.work, 10000));
        EXPECT_EQ(log.Count("RobotMaster::Loop - CycleTime exceeded: " + std::to_string(c.work) + " us"),
                  c.reported ? 1 : 0);
        quiet();
        EXPECT_EQ(log.Count("RobotMaster::Loop - overruns ended: 1 cycles over 1.2 periods since "), c.reported ? 1 : 0)
            << log.Joined();
        overruns += c.reported ? 1 : 0;
    }
    EXPECT_EQ(master.Core().Figures().MaxCycleTime(), 30000.0f);
    EXPECT_EQ(master.Core().TakeOverrunFigures().overruns, overruns);

    // Every fourth cycle 3 ms over, for 12 s: four lines, not three hundred.
    TestSupport::LogCapture log;
    for (int i = 0; i < 1200; ++i) {
        workUs = i % 4 == 0 ? 13000 : 0;
        Cycles(1);
    }
    quiet();
    EXPECT_EQ(log.Count("RobotMaster::Loop - CycleTime exceeded: 13000 us"), 1) << log.Joined();
    EXPECT_EQ(log.Count("RobotMaster::Loop - overruns go on: "), 2) << log.Joined();
    EXPECT_EQ(log.Count("RobotMaster::Loop - overruns ended: 300 cycles over 1.2 periods since "), 1) << log.Joined();
    EXPECT_EQ(log.Count("RobotMaster::Loop"), 4) << log.Joined();
    EXPECT_EQ(master.Core().TakeOverrunFigures().overruns, 300);
}

TEST_F(LoopTimingTest, ModeTwoPeriodIsComputedInSixtyFourBits) {
    Config().TimingMode.store(2);
    Config().CycleTimeMS.store(2000000);  // x 1200 does not fit an int
    TestSupport::LogCapture log;
    workUs = 2000000ULL * 1000ULL + 5;
    Cycles(2);
    EXPECT_FALSE(log.Contains("CycleTime exceeded"));
}

TEST_F(LoopTimingTest, AHeldCycleInModeTwoSleepsOneMillisecond) {
    Config().TimingMode.store(2);
    master.Core().Holds().SetInitHold(true);
    const std::uint64_t start = clock.now;
    Cycles(3);
    EXPECT_EQ(clock.now - start, 3000u);
    EXPECT_EQ(protocol->syncCount.load(), 0);  // no hardware work while held
}

TEST_F(LoopTimingTest, FrequencyAndLoadFollowFromTheStamps) {
    clock.now = 1000 * 10000;
    workUs = 2000;
    Cycles(50);
    // 50 periods plus the work of the last cycle since the first stamp; the first cycle
    // finished no work before its wait.
    const double elapsed = 50 * 10000.0 + 2000.0;
    EXPECT_NEAR(master.Core().Figures().Frequency(), 50000000.0 / elapsed, 1e-3);
    EXPECT_NEAR(master.Core().Figures().Workload(), 49 * 2000.0 / (10 * 50000.0), 1e-6);

    // A pass 50 s or more after the last one updates nothing, but counts again from there.
    master.Core().Figures().Publish(-1.0f, master.Core().Figures().Workload());
    Cycles(49);
    clock.Advance(50000000);
    Cycles(1);
    EXPECT_EQ(master.Core().Figures().Frequency(), -1.0f);
    Cycles(50);
    EXPECT_GT(master.Core().Figures().Frequency(), 0.0f);
}

TEST_F(LoopTimingTest, TheCpuTemperatureIsReadOffTheLoopAndTakenAtTheNextPass) {
    // Shared with the source: the outbox runs it again when TearDown stops the loop,
    // after this body's locals are gone.
    auto reader = std::make_shared<std::thread::id>();
    master.Core().Outbox().temperatureSource = [reader] {
        *reader = std::this_thread::get_id();
        return 45.678f;
    };
    Cycles(50);
    EXPECT_EQ(Live().cpuTemp, 0.0f);            // asked for, not read on the loop
    EXPECT_EQ(*reader, std::thread::id());
    master.Core().Outbox().Deliver();           // what the outbox worker does
    Cycles(50);
    EXPECT_EQ(Live().cpuTemp, 45.678f);

    // At a 1 ms period the worker is asked twice a second, not at every pass (20 times).
    Config().CycleTimeMS.store(1);
    auto readings = std::make_shared<std::atomic<int>>(0);
    master.Core().Outbox().temperatureSource = [readings] {
        readings->fetch_add(1);
        return 45.0f;
    };
    for (int pass = 0; pass < 20; ++pass) {
        Cycles(50);
        master.Core().Outbox().Deliver();
    }
    EXPECT_LE(readings->load(), 3);
    EXPECT_GE(readings->load(), 1);
}

TEST_F(LoopTimingTest, DirectionChangesAreCountedWithHysteresis) {
    LogSingleton* log = LogSingleton::instance();
    const int before = log->GetSystemVar(SV_DirChangesJ1);
    // Statistics passes see joint 0 at these set-points in turn.
    const float path[] = {1.0f, 2.0f, 1.95f, 1.0f, 1.05f, 2.0f};
    for (float a1 : path) {
        for (int i = 0; i < 50; ++i) {
            master.Core().Devices().kinematic->currentJoints[0] = a1;
            Cycles(1);
        }
    }
    // Up (1.0), down (1.0 after 2.0), up again (2.0 after 1.0); the 0.05 moves are ignored.
    EXPECT_EQ(log->GetSystemVar(SV_DirChangesJ1), before + 3);
}

TEST_F(LoopTimingTest, ConcurrentLoopSurvivesAnIntegerThrownInACycle) {
    std::atomic<int> throws{1};
    protocol->onSendSync = [&] {
        if (throws.fetch_sub(1) == 1) throw 42;
    };
    TestSupport::LogCapture log;
    master.Core().Start();
    ASSERT_TRUE(WaitFor([&] { return protocol->syncCount.load() > 5; }));
    EXPECT_TRUE(master.Core().IsRunning());
    EXPECT_TRUE(WaitFor([&] { return log.Contains("ROBOTMASTER LOOP EXCEPTION: 42"); }));
    master.StopMainLoop();
    EXPECT_FALSE(master.Core().IsRunning());
}

// The loop's thread started and stopped over and over beside drive commands on the real
// kinematic: a loop starting while a command's hold (acknowledged without it) is up copies
// nothing the command writes until it ends. Run under ThreadSanitizer.
TEST_F(LoopTest, ConcurrentStartsAndStopsBesideDriveCommands) {
    InitGantry();
    PrepareInterpreters();
    std::atomic<bool> stop{false};
    std::atomic<int> commands{0};
    std::thread commander([&] {
        while (!stop.load()) {
            // Whatever each comes to (a refusal while the loop is down is fine): the races count.
            (void)master.Reset();
            (void)master.EnableMotors(true);
            (void)master.EnableMotors(false);
            commands.fetch_add(1);
        }
    });
    for (int round = 0; round < 20; ++round) {
        master.Core().Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + (round % 4) * 10));
        master.StopMainLoop();
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 * 7));
    }
    stop.store(true);
    commander.join();
    EXPECT_GT(commands.load(), 0);
    EXPECT_FALSE(master.Core().IsRunning());
    EXPECT_FALSE(master.Core().Holds().IsHeld());
    EXPECT_LE(master.Core().Holds().Acknowledged(), master.Core().Holds().Requested());
}

}  // namespace
