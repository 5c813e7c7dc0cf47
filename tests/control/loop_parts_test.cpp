// The robot loop built from parts of its own, without a robot master: what it sends in held
// and full cycles, the e-stop it reads and latches, and the drive commands it hands out.
#include "control/loop/LoopOutbox.h"
#include "control/loop/RobotLoop.h"
#include "control/commands/RobotMaster.h"
#include "kinematics/RobotKinematicNull.h"
#include "loop_test_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ControlTest;

namespace {

// Records the loop's calls into its host; the command mutex can be made busy.
class RecordingHost : public RobotLoopHost {
public:
    void RunFullCycleWork(RobotLoop& loop, const StateExchange::LoopSide&) override {
        ++fullCycles;
        loop.FullCycleWork();
    }
    bool TryLockCommands() override { return !commandsBusy; }
    void UnlockCommands() override {}
    void StartProgram() override { Note("StartProgram"); }
    void LoadProgramAndStartAsync(const std::string& file, IPO::StopReason) override { Note("Load " + file); }
    void CheckJogValues() override {}
    ExternalJointVelocitySource& ExternalVelocities() override { return none; }

    std::vector<std::string> calls;
    int fullCycles = 0;
    bool commandsBusy = false;

private:
    void Note(const std::string& call) { calls.push_back(call); }
    ExternalJointVelocitySource none;
};

// Everything a loop reads and writes, owned here in place of a robot master.
struct LoopWorld {
    LoopWorld() {
        DOutTargetList none;
        none.fill(DOutNoChange);
        doutOnError.Set(none);
        config.CycleTimeMS.store(10);
        config.TimingMode.store(1);
        devices.kinematic = std::make_unique<RobotKinematicNull>();
        devices.kinematic->cycleTimeMS = config.CycleTimeMS.load();
        holds.SetInitHold(false);
    }
    RobotLoopParts Parts() {
        return RobotLoopParts{
            devices, interpreters, exchange, requests, outbox, inputs,
            stopFlag, holds, config, brakeSettings.ForLoop(), doutOnError.ForLoop(),
            LoopListSources{plcTriggers.ForLoop(), externalAxes.ForLoop()},
            safety, sequences, figures,
        };
    }

    LoopDevices devices;
    LoopInterpreters interpreters;
    StateExchange exchange;
    LoopRequests requests;
    LoopOutbox outbox;
    OperatorInputs inputs;
    std::atomic<bool> stopFlag{false};
    LoopConfig config;
    // A loop counts as running: a hold raised waits for the loop's acknowledgement.
    std::atomic<bool> loopRunning{true};
    HoldGate holds{loopRunning, config.CycleTimeMS};
    ChangeCounted<BrakeSettings> brakeSettings;
    ChangeCounted<DOutTargetList> doutOnError;
    std::recursive_mutex commandMutex;
    PLCTriggerList plcTriggers;
    ExternalAxes externalAxes;
    SafetyLatch safety;
    SequenceState sequences;
    CycleFigures figures;
};

constexpr int kEStopInput = 7;
constexpr int kBrakeOutput = 5;
constexpr int kOnErrorOutput = 2;
constexpr int kEnableInput = 3;

class LoopPartsTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        LogSingleton::instance()->set_plcInterfaceNr(PLCInterfaceNumbers());
        auto p = std::make_unique<LoopProtocol>(world.devices.kinematic.get());
        protocol = p.get();
        world.devices.hardware = std::move(p);
        BrakeSettings brake;
        brake.brakeDOutChannel = kBrakeOutput;
        brake.eStopDInChannel = kEStopInput;
        world.brakeSettings.Set(brake);
        world.safety.SetBrake(true, true);
        world.doutOnError.Change([](DOutTargetList& states) {
            states[kOnErrorOutput] = DOutTrue;
            return true;
        });
        loop.SetUpLive([](DataTypes::RobotState& live) {
            live.DOut[kBrakeOutput] = true;
            live.errorText = "NoError";
            live.previousErrorText = "NoError";
        });
        world.outbox.driveCommandAction = [this](int command, int) { driveCommands.push_back(command); };
        world.outbox.messageSink = [](LoopOutbox::Kind, const char*) {};
    }

    void Cycles(int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(loop.RunCycle(clock));
    }
    // A drive command's hold raised as a command raises it: on its own thread, which waits
    // for the loop's acknowledgement.
    void RaiseDriveHold() {
        raiser = std::thread([this] { holdTicket = world.holds.Begin(HoldGate::Kind::DriveCommand); });
        while (!world.holds.IsHeld()) std::this_thread::yield();
    }
    // True when the command's wait ended with the loop's acknowledgement.
    bool DriveHoldAcknowledged() {
        raiser.join();
        return holdTicket.acknowledged;
    }
    void TearDown() override {
        if (raiser.joinable()) raiser.join();
        LogSingleton::instance()->set_plcInterfaceNr(PLCInterfaceNumbers());
    }

    LoopWorld world;
    RecordingHost host;
    RobotLoop loop{world.Parts(), host};
    LoopProtocol* protocol = nullptr;
    FakeLoopClock clock;
    std::vector<int> driveCommands;
    std::thread raiser;
    HoldGate::Ticket holdTicket{HoldGate::Kind::DriveCommand, 0, false};
};

TEST_F(LoopPartsTest, HeldCyclesKeepTheBusAliveAndAnOpeningEStopIsLatchedThereAndStoppedInTheNextFullCycle) {
    Cycles(1);
    ASSERT_EQ(host.fullCycles, 1);
    ASSERT_TRUE(world.safety.InputClosed());  // the closed circuit was read
    ASSERT_TRUE(world.safety.InputRead());

    RaiseDriveHold();
    protocol->ClearSetPoints();
    Cycles(2);
    EXPECT_EQ(host.fullCycles, 1);  // held: no set-point step of its own
    EXPECT_TRUE(DriveHoldAcknowledged());
    EXPECT_EQ(world.holds.Acknowledged(), 1u);
    const auto held = protocol->SentSetPoints(10);
    ASSERT_EQ(held.size(), 2u);  // but a set-point burst every cycle
    for (const auto& sent : held) EXPECT_TRUE(std::isnan(sent[0]));

    // The circuit opens during the command: this held cycle latches it and aborts the command.
    protocol->SetInput(kEStopInput, false);
    Cycles(1);
    EXPECT_TRUE(world.safety.IsLatched());
    EXPECT_FALSE(world.safety.BrakeReleased());
    EXPECT_TRUE(protocol->CommandAborted());
    // This cycle's frame already carries the on-error output and the brake engaged.
    ASSERT_GE(protocol->ioCalls.size(), 20u);  // outputs 0..19 go out by SetIO each cycle
    EXPECT_NE(std::find(protocol->ioCalls.end() - 20, protocol->ioCalls.end(), kOnErrorOutput * 10 + 1),
              protocol->ioCalls.end());
    EXPECT_NE(std::find(protocol->ioCalls.end() - 20, protocol->ioCalls.end(), kBrakeOutput * 10),
              protocol->ioCalls.end());

    // The hold ends: the next full cycle completes the stop through the host.
    world.holds.End(holdTicket);
    world.inputs.jogValues[0].store(50.0f);
    Cycles(1);
    EXPECT_EQ(host.fullCycles, 2);
    EXPECT_EQ(world.inputs.jogValues[0].load(), 0.0f);  // the motion stop drops the jog input
    // The loop's own output writes: the on-error state and the brake engaged.
    EXPECT_TRUE(loop.LiveState().DOut[kOnErrorOutput]);
    EXPECT_FALSE(loop.LiveState().DOut[kBrakeOutput]);
}

TEST_F(LoopPartsTest, APLCEnableEdgeWaitsWhileTheCommandsAreBusyAndThenPostsTheDriveCommand) {
    PLCInterfaceNumbers plc;
    plc.Active = true;
    plc.EnableNumber = kEnableInput;
    LogSingleton::instance()->set_plcInterfaceNr(plc);
    Cycles(1);

    host.commandsBusy = true;
    protocol->SetInput(kEnableInput, true);
    Cycles(2);
    EXPECT_TRUE(driveCommands.empty());

    host.commandsBusy = false;
    Cycles(1);
    ASSERT_EQ(driveCommands.size(), 1u);  // the enable runs beside the loop, not in it
    EXPECT_EQ(driveCommands[0], static_cast<int>(LoopDriveCommand::ResetAndEnable));
    Cycles(2);  // the input stays on: no second edge
    EXPECT_EQ(driveCommands.size(), 1u);
}

}  // namespace

TEST_F(LoopPartsTest, OnlyAHoldTheLoopAcknowledgedGrantsTheLiveEditAndTheHeldCyclesPublishTheEdit) {
    // No cycle runs: the hold's wait ends at its bound without the acknowledgement.
    {
        HoldScope hold(world.holds, 0, 0, HoldScope::Kind::DriveCommand);
        EXPECT_FALSE(hold.Acknowledged());
        EXPECT_FALSE(hold.WithLiveEdit([](const LiveEditToken&) { return true; }, [] { return false; }));
    }

    // With the loop cycling the hold is acknowledged: its token edits the live state, and a
    // held cycle publishes the edit while the hold is still up.
    bool granted = false;
    bool published = false;
    std::atomic<bool> finished{false};
    std::thread command([&] {
        HoldScope hold(world.holds, 0, 0, HoldScope::Kind::DriveCommand);
        hold.WithLiveEdit(
            [&](const LiveEditToken& edit) {
                granted = true;
                world.exchange.EditLive(edit, [](DataTypes::RobotState& live) { live.GSig[3] = true; });
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!published && std::chrono::steady_clock::now() < deadline) {
                    published = world.exchange.Copy().GSig[3];
                    std::this_thread::yield();
                }
            },
            [] {});
        finished.store(true);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!finished.load() && std::chrono::steady_clock::now() < deadline && loop.RunCycle(clock)) {
        std::this_thread::yield();
    }
    command.join();
    EXPECT_TRUE(granted);
    EXPECT_TRUE(published);
}
