// The hold hand-over between commands and the robot loop, the loop's tried command lock,
// and the published state.
#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"
#include "kinematics/RobotKinematicNull.h"
#include "recording_protocol.h"
#include "robot_master_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ControlTest::RecordingProtocol;

// The stand-in loop: the master's own loop thread, whose full cycles call the hardware
// the way the robot loop's cycle begins (SendSync).
class StandInMaster : public RobotMaster {
public:
    void FullCycleWork(const StateExchange::LoopSide&) override {
        Core().Devices().hardware->SendSync();
        ApplyRequests();
    }
};

// A stand-in master on a recording protocol, without a robot file; Start releases the
// hold as FinishInit does.
class HoldFixture {
public:
    HoldFixture(int cycleMs, int timingMode) {
        master.Core().Devices().kinematic = std::make_unique<RobotKinematicNull>();
        auto recording = std::make_unique<RecordingProtocol>(master.Core().Devices().kinematic.get());
        protocol = recording.get();
        master.SetHardwareProtocol(std::move(recording));
        protocol->Observe(&master);
        protocol->Clear();
        LoopConfig& config = master.Core().Config();
        config.CycleTimeMS.store(cycleMs);
        config.TimingMode.store(timingMode);
    }
    ~HoldFixture() { master.StopMainLoop(); }
    void Start() {
        master.Core().Holds().SetInitHold(false);
        master.Core().Start();
    }

    StandInMaster master;
    RecordingProtocol* protocol = nullptr;
};

// One drive command as the command members run it: lock, hold, two hardware calls.
void StandInCommand(RobotMaster& m, RecordingProtocol& p) {
    CommandLock lock(m);
    HoldScope hold(m.Core().Holds(), 1, 0);
    p.ResetError();
    p.EnableMotors(true);
}

struct LoopCase {
    int cycleMs;
    int timingMode;
    int runMs;
};

class ConcurrentHoldHandOver : public ::testing::TestWithParam<LoopCase> {};

TEST_P(ConcurrentHoldHandOver, CommandsCallTheHardwareOnlyUnderAnAcknowledgedHold) {
    const LoopCase c = GetParam();
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
    HoldFixture f(c.cycleMs, c.timingMode);
    f.Start();
    ASSERT_TRUE(ControlTest::WaitFor([&] { return f.protocol->syncCount.load() > 0; }));

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<int> commands{0};
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                StandInCommand(f.master, *f.protocol);
                commands.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.runMs));
    stop.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_GT(commands.load(), 3);

    // Every command-thread call ran under an acknowledged hold, and no loop cycle called
    // the hardware between a command's first and last call.
    bool inCommand = false;
    int loopCalls = 0;
    int commandCalls = 0;
    for (const RecordingProtocol::Call& call : f.protocol->Calls()) {
        if (call.onLoopThread) {
            ++loopCalls;
            EXPECT_FALSE(inCommand) << call.name << " of the loop inside a command";
            // A command may raise its hold after the loop read it; it then waits for the
            // acknowledgement, which comes only after this cycle.
            EXPECT_FALSE(call.held && call.acknowledged) << call.name;
            continue;
        }
        ++commandCalls;
        EXPECT_TRUE(call.held) << call.name;
        EXPECT_TRUE(call.acknowledged) << call.name;
        if (call.name == "ResetError") {
            EXPECT_FALSE(inCommand) << "two commands at once";
            inCommand = true;
        } else if (call.name == "EnableMotors") {
            EXPECT_TRUE(inCommand);
            inCommand = false;
        }
    }
    EXPECT_GT(loopCalls, 0);
    EXPECT_EQ(commandCalls, 2 * commands.load());
    EXPECT_EQ(f.master.Core().Holds().Acknowledged(), f.master.Core().Holds().Requested());
    EXPECT_FALSE(f.master.Core().Holds().IsHeld());
}

INSTANTIATE_TEST_SUITE_P(StandInLoop, ConcurrentHoldHandOver,
                         ::testing::Values(LoopCase{200, 2, 1500}, LoopCase{4, 1, 500}),
                         [](const ::testing::TestParamInfo<LoopCase>& info) {
                             return "Cycle" + std::to_string(info.param.cycleMs) + "msMode" +
                                    std::to_string(info.param.timingMode);
                         });

// A hold acknowledged while no loop ran is honoured by a loop started meanwhile: it runs no
// cycle (and copies nothing the command writes) until the hold has ended.
TEST(HoldHandOver, ALoopStartedDuringAHoldAcknowledgedWithoutItWaitsForItToEnd) {
    HoldFixture f(4, 1);
    {
        CommandLock lock(f.master);
        HoldScope hold(f.master.Core().Holds(), 0, 0, HoldScope::Kind::DriveCommand);
        ASSERT_TRUE(hold.Acknowledged());
        f.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 25 periods
        EXPECT_EQ(f.protocol->syncCount.load(), 0) << "the loop cycled under a hold it did not acknowledge";
    }
    EXPECT_TRUE(ControlTest::WaitFor([&] { return f.protocol->syncCount.load() > 0; }));
    // A hold raised now is the running loop's to acknowledge, as always.
    {
        CommandLock lock(f.master);
        HoldScope hold(f.master.Core().Holds(), 0, 0);
        EXPECT_TRUE(hold.Acknowledged());
    }
    EXPECT_EQ(f.master.Core().Holds().Acknowledged(), f.master.Core().Holds().Requested());
}

TEST(HoldHandOver, WithoutALoopTheHoldIsAcknowledgedAtOnce) {
    HoldFixture f(200, 2);
    const auto start = std::chrono::steady_clock::now();
    {
        CommandLock lock(f.master);
        HoldScope hold(f.master.Core().Holds(), 0, 0);
        EXPECT_TRUE(hold.Acknowledged());
        EXPECT_TRUE(f.master.Core().Holds().IsHeld());
        f.protocol->ResetError();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    const auto calls = f.protocol->CallsNamed("ResetError");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].acknowledged);
    EXPECT_TRUE(f.master.Core().Holds().IsHeld());  // the start-up hold stays until FinishInit
}

// A drive command's hold keeps the loop cycling beside the command: its held cycles send
// the held set-points and the outputs. Any other hold keeps the loop off the hardware.
// The loop's acknowledgement wakes the waiting command without a lock: a command thread
// stopped while it holds the gate's mutex (kept off its processor half-way through a hold)
// does not hold the acknowledgement, and the waiter still wakes when it comes.
TEST(ConcurrentLoopHold, AFrozenWaiterDoesNotDelayTheAcknowledgement) {
    std::atomic<bool> loopRunning{true};
    std::atomic<int> cycleMs{10};
    PriorityInheritanceMutex holdsLock;
    HoldGate gate(loopRunning, cycleMs, holdsLock);
    gate.SetInitHold(false);
    auto waiter = std::async(std::launch::async, [&] { return gate.Begin(HoldGate::Kind::DriveCommand); });
    while (gate.Requested() == 0) std::this_thread::yield();

    std::atomic<bool> frozen{false};
    std::atomic<bool> thaw{false};
    std::thread holder([&] {
        std::lock_guard<PriorityInheritanceMutex> lock(holdsLock);
        frozen.store(true);
        while (!thaw.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!frozen.load()) std::this_thread::yield();
    auto acknowledge = std::async(std::launch::async, [&] { gate.Acknowledge(gate.Requested()); });
    const bool acknowledgedAtOnce = acknowledge.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    const bool wokenWhileFrozen = waiter.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    thaw.store(true);
    holder.join();
    EXPECT_TRUE(acknowledgedAtOnce) << "the acknowledgement waited for the gate's mutex";
    EXPECT_TRUE(wokenWhileFrozen) << "the waiter was not woken";
    const HoldGate::Ticket ticket = waiter.get();
    EXPECT_TRUE(ticket.acknowledged);
    gate.End(ticket);
    EXPECT_FALSE(gate.IsHeld());
}

TEST(ConcurrentLoopHold, ADriveCommandsHoldKeepsTheBusAliveAndAnExclusiveOneKeepsTheLoopOff) {
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
    HoldFixture f(10, 2);
    f.Start();
    ASSERT_TRUE(ControlTest::WaitFor([&] { return f.protocol->syncCount.load() > 0; }));
    // Calls of the loop under an acknowledged hold (the tail of a cycle that began before a
    // hold was raised comes before its acknowledgement).
    auto heldLoopCalls = [&](const char* name) {
        int n = 0;
        for (const RecordingProtocol::Call& c : f.protocol->CallsNamed(name)) {
            n += c.onLoopThread && c.held && c.acknowledged;
        }
        return n;
    };
    {
        CommandLock lock(f.master);
        HoldScope hold(f.master.Core().Holds(), 0, 0, HoldScope::Kind::DriveCommand);
        ASSERT_TRUE(hold.Acknowledged());
        const long before = f.protocol->syncCount.load();
        // About 30 cycles; three are enough on a busy host.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_GE(f.protocol->syncCount.load() - before, 3);
    }
    EXPECT_GE(heldLoopCalls("SetJoints"), 3);
    EXPECT_GE(heldLoopCalls("SetIO"), 3 * 50);
    f.protocol->Clear();
    {
        CommandLock lock(f.master);
        HoldScope hold(f.master.Core().Holds(), 0, 0);
        ASSERT_TRUE(hold.Acknowledged());
        const long before = f.protocol->syncCount.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(f.protocol->syncCount.load(), before);
    }
    EXPECT_EQ(heldLoopCalls("SetJoints") + heldLoopCalls("SetIO"), 0);
}

TEST(ConcurrentLoopHold, IdlePassesAcknowledgeToo) {
    LogSingleton::instance()->set_opMode(OPMODE_CAN_BRIDGE);
    {
        HoldFixture f(200, 2);
        f.Start();
        {
            CommandLock lock(f.master);
            HoldScope hold(f.master.Core().Holds(), 0, 0);
            EXPECT_TRUE(hold.Acknowledged());
        }
        EXPECT_EQ(f.protocol->syncCount.load(), 0);  // idle: no cycle work
    }
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
}

TEST(ConcurrentLoopHold, SeriousFailureDisconnectsOnceInTheIdlePass) {
    LogSingleton::instance()->set_opMode(OPMODE_SERIOUS_FAILURE);
    {
        HoldFixture f(20, 2);
        f.protocol->connected.store(true);
        f.Start();
        EXPECT_TRUE(ControlTest::WaitFor([&] { return !f.protocol->connected.load(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        EXPECT_EQ(f.protocol->CallsNamed("Disconnect").size(), 1u);
    }
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
}

// The loop's own calls only try the command lock (they take no hold): a busy lock puts
// them off and the loop cycles on.
TEST(ConcurrentLoopHold, OnTheLoopThreadACommandRunsOnlyWhenTheLockIsFree) {
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
    HoldFixture f(10, 2);
    std::atomic<int> acquired{0};
    std::atomic<int> refused{0};
    f.protocol->onSendSync = [&] {
        CommandLock lock(f.master, CommandLock::Try);
        (lock.Acquired() ? acquired : refused).fetch_add(1);
    };
    f.protocol->RecordCycleCalls(false);
    f.Start();
    ASSERT_TRUE(ControlTest::WaitFor([&] { return acquired.load() >= 3; }));
    {
        // Another thread holds the command lock (without a hold): the loop's try-lock fails.
        std::unique_lock<std::recursive_mutex> busy = f.master.CommandMutexLock();
        busy.lock();
        const int before = refused.load();
        EXPECT_TRUE(ControlTest::WaitFor([&] { return refused.load() > before + 2; }));
    }
    f.master.StopMainLoop();
}

// ------------------------------------------------------------------ published state

TEST(ConcurrentPublishedState, ReadersAlwaysGetAWholeCopy) {
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
    HoldFixture f(1, 2);
    f.Start();
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const DataTypes::RobotState s = f.master.Core().GetRobotState();
                const std::string expected =
                    "state " + std::to_string(static_cast<int>(s.jointSet[0])) + std::string(30, 'x');
                bool whole = s.errorText == expected || (s.errorText == "n/a" && s.jointSet[0] == 0.0f);
                for (int j = 1; j < 9; ++j) whole = whole && s.jointSet[j] == s.jointSet[0];
                if (!whole) torn.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    }
    // A command changes the live state under its acknowledged hold, as drive commands do.
    for (int k = 1; k <= 50; ++k) {
        CommandLock lock(f.master);
        HoldScope hold(f.master.Core().Holds(), 0, 0);
        hold.WithLiveEdit(
            [&](const LiveEditToken& token) {
                f.master.Core().Exchange().EditLive(token, [&](DataTypes::RobotState& live) {
                    for (float& v : live.jointSet) v = static_cast<float>(k);
                    // Longer than a short-string buffer, so a torn copy would show.
                    live.errorText = "state " + std::to_string(k) + std::string(30, 'x');
                });
            },
            [] {});
    }
    EXPECT_TRUE(ControlTest::WaitFor([&] { return f.master.Core().GetRobotState().jointSet[0] == 50.0f; }));
    stop.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

TEST(ConcurrentLoopRequests, OutputAndVelocityRequestsReachTheLiveStateInOrder) {
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
    HoldFixture f(5, 2);
    LoopRequests& requests = f.master.Core().Requests();
    requests.dout[3].store(LoopRequests::kOn);
    requests.gsig[99].store(LoopRequests::kOn);
    requests.ioChange.fetch_add(1);
    f.master.Core().Loop().SetUpLive([](DataTypes::RobotState& live) { live.jointVel[6] = 5.0f; });
    requests.storeProgramVelocities.store(true);
    requests.resetVelocities.store(true);
    requests.restoreProgramVelocities.store(true);
    f.Start();
    EXPECT_TRUE(ControlTest::WaitFor([&] {
        const DataTypes::RobotState s = f.master.Core().GetRobotState();
        return s.DOut[3] && s.GSig[99];
    }));
    const DataTypes::RobotState s = f.master.Core().GetRobotState();
    EXPECT_FLOAT_EQ(s.jointVel[6], 5.0f);  // stored, reset, then restored
    EXPECT_FLOAT_EQ(s.jointVelProgram[6], 0.0f);
}

}  // namespace
