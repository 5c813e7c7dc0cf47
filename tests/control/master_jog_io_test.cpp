// Jog input, motion modes, override, digital outputs, signals, brake, gripper and the
// output target states.

#include "master_command_fixture.h"
#include "program/CommandComment.h"

#include <cmath>
#include <limits>

using namespace ControlTest;

// Jog values are clamped to the range -100 to 100, and both NaN and infinity become zero rather
// than being clamped. Each set also arms a watchdog of 30 checks and marks the jog as moving.
TEST_F(MasterCommandTest, JogValuesAreClampedAndNotANumberBecomesZero) {
    // Only the first five of the nine axes carry test values; the trailing zeros fill the array
    // length that SetJogValues reads.
    float values[9] = {250.0f, -250.0f, 50.0f, std::nanf(""), std::numeric_limits<float>::infinity(), 0, 0, 0, 0};
    master->Jog().SetJogValues(values);
    EXPECT_EQ(Inputs().jogValues[0].load(), 100.0f);
    EXPECT_EQ(Inputs().jogValues[1].load(), -100.0f);
    EXPECT_EQ(Inputs().jogValues[2].load(), 50.0f);
    EXPECT_EQ(Inputs().jogValues[3].load(), 0.0f);
    EXPECT_EQ(Inputs().jogValues[4].load(), 0.0f);
    EXPECT_EQ(master->Jog().GetJogWatchdog(), 30);
    EXPECT_TRUE(master->Jog().IsMoving());
}

// Once set, a jog value stays unchanged for 30 CheckJogValues calls, which matches the watchdog of
// 30. After that it fades out over two further calls.
TEST_F(MasterCommandTest, JogInputHoldsThirtyCyclesThenFades) {
    float values[9] = {0.12f, -0.12f, 0.07f, 0.04f, 0, 0, 0, 0, 0};
    master->Jog().SetJogValues(values);
    // Every call up to the 30th must leave the value exactly as set. The streamed call number
    // identifies which call failed.
    for (int call = 1; call <= 30; ++call) {
        master->Jog().CheckJogValues();
        EXPECT_EQ(Inputs().jogValues[0].load(), 0.12f) << call;
    }
    // On the 31st call the magnitudes shrink: 0.12 becomes 0.07, -0.12 becomes -0.07, and 0.07 and
    // 0.04 both drop straight to zero.
    master->Jog().CheckJogValues();  // 31st
    EXPECT_NEAR(Inputs().jogValues[0].load(), 0.07f, 1e-6);
    EXPECT_NEAR(Inputs().jogValues[1].load(), -0.07f, 1e-6);
    EXPECT_EQ(Inputs().jogValues[2].load(), 0.0f);
    EXPECT_EQ(Inputs().jogValues[3].load(), 0.0f);
    // On the 32nd call every axis is zero, so IsMoving turns false.
    master->Jog().CheckJogValues();  // 32nd
    EXPECT_EQ(Inputs().jogValues[0].load(), 0.0f);
    EXPECT_EQ(Inputs().jogValues[1].load(), 0.0f);
    EXPECT_FALSE(master->Jog().IsMoving());
}

// Toggling cycles through the modes ROBOT-CART-BASE, ROBOT-CART-TOOL, PLATFORM-CART and
// ROBOT-JOINT. Four toggles bring the mode back to where the fixture started.
TEST_F(MasterCommandTest, ToggleMotionModeStepsThroughFourModesAndLeavesTheStateMachineMode) {
    const std::string prefix = "RobotMaster:  Changing motion mode to ";
    const struct {
        MotionType next;
        const char* text;
    } steps[] = {{MOTION_ROBOT_CART_BASE, "ROBOT-CART-BASE"},
                 {MOTION_ROBOT_CART_TOOL, "ROBOT-CART-TOOL"},
                 {MOTION_PLATFORM, "PLATFORM-CART"},
                 {MOTION_ROBOT_JOINT, "ROBOT-JOINT"}};
    for (const auto& step : steps) {
        TestSupport::LogCapture log;
        EXPECT_TRUE(master->Jog().ToggleMotionMode().IsDone());
        EXPECT_EQ(master->Jog().GetMotionMode(), step.next);
        EXPECT_TRUE(log.Contains(prefix + step.text)) << step.text;
    }
    // A toggle changes the mode without asking the loop for a joint ramp reset.
    EXPECT_FALSE(Requests().resetJointRamp.load());  // toggling resets no ramp

    // In the state machine mode, a toggle is refused, keeps the mode and logs no change.
    master->Jog().SetMotionMode(MOTION_FSM);
    TestSupport::LogCapture log;
    EXPECT_TRUE(master->Jog().ToggleMotionMode().IsRefused());
    EXPECT_EQ(master->Jog().GetMotionMode(), MOTION_FSM);
    EXPECT_FALSE(log.Contains(prefix));
}

// SetMotionMode logs the new mode. It requests a joint ramp reset only for ROBOT-JOINT and a
// Cartesian ramp reset only for the two robot Cartesian modes; platform and FSM request neither.
TEST_F(MasterCommandTest, SetMotionModeLogsAndRequestsTheRampReset) {
    const std::string prefix = "RobotMaster:  Changing motion mode to ";
    const struct {
        MotionType mode;
        const char* text;
        bool jointRamp;
        bool cartRamp;
    } cases[] = {{MOTION_ROBOT_JOINT, "ROBOT-JOINT", true, false},
                 {MOTION_ROBOT_CART_BASE, "ROBOT-CART-BASE", false, true},
                 {MOTION_ROBOT_CART_TOOL, "ROBOT-CART-TOOL", false, true},
                 {MOTION_PLATFORM, "PLATFORM", false, false},
                 {MOTION_FSM, "FSM", false, false}};
    for (const auto& c : cases) {
        // Both flags are cleared before each case, so each expectation sees only what that one
        // call requested.
        Requests().resetJointRamp.store(false);
        Requests().resetCartRamp.store(false);
        TestSupport::LogCapture log;
        master->Jog().SetMotionMode(c.mode);
        EXPECT_TRUE(log.Contains(prefix + c.text)) << c.text;
        // SetMotionMode names the platform mode "PLATFORM", while the toggle names it
        // "PLATFORM-CART".
        EXPECT_FALSE(log.Contains(prefix + "PLATFORM-CART"));
        EXPECT_EQ(Requests().resetJointRamp.load(), c.jointRamp) << c.text;
        EXPECT_EQ(Requests().resetCartRamp.load(), c.cartRamp) << c.text;
    }
}

// The override is clamped to the range 0 to 100, so 150 becomes 100 and -3 becomes 0. A NaN is
// refused and keeps the previous value of 40.
TEST_F(MasterCommandTest, OverrideIsClampedAndNotANumberRefused) {
    EXPECT_TRUE(master->Jog().SetOverride(150.0f).IsDone());
    EXPECT_EQ(master->Jog().GetOverride(), 100.0f);
    EXPECT_TRUE(master->Jog().SetOverride(40.0f).IsDone());
    EXPECT_TRUE(master->Jog().SetOverride(std::nanf("")).IsRefused());
    EXPECT_EQ(master->Jog().GetOverride(), 40.0f);
    EXPECT_TRUE(master->Jog().SetOverride(-3.0f).IsDone());
    EXPECT_EQ(master->Jog().GetOverride(), 0.0f);
}

// DOutTrue converts to 1. Numbers map as 5 to true, 4 to false, and 2 or 3 to no change. String
// parsing ignores case, and any other word means no change. An out-of-range enum value prints as
// "NoChange".
TEST_F(MasterCommandTest, DOutTargetStateConversions) {
    EXPECT_EQ(DOutTargetStateFromUInt(5), DOutTrue);
    EXPECT_EQ(DOutTargetStateFromUInt(4), DOutFalse);
    EXPECT_EQ(DOutTargetStateFromUInt(2), DOutNoChange);
    EXPECT_EQ(DOutTargetStateFromUInt(3), DOutNoChange);
    EXPECT_EQ(DOutTargetStateFromString("TRUE"), DOutTrue);
    EXPECT_EQ(DOutTargetStateFromString("False"), DOutFalse);
    EXPECT_EQ(DOutTargetStateFromString("yes"), DOutNoChange);
    // Every state survives a round trip through both its number and its string form.
    for (DOutTargetState s : {DOutTrue, DOutFalse, DOutNoChange}) {
        EXPECT_EQ(DOutTargetStateFromUInt(DOutTargetStateToUInt(s)), s);
        EXPECT_EQ(DOutTargetStateFromString(DOutTargetStateToString(s)), s);
    }
    EXPECT_EQ(DOutTargetStateToUInt(DOutTrue), 1u);
    EXPECT_EQ(DOutTargetStateToString(static_cast<DOutTargetState>(7)), "NoChange");
}

// Channel requests reach the published state only through the running loop. Digital outputs accept
// channels 0 to 63 and global signals 0 to 99.
TEST_F(MasterCommandTest, OutputsAndSignalsReachThePublishedStateThroughTheLoop) {
    StartLoop(10, 1);
    ASSERT_TRUE(master->SetManualDOut(12, true).IsDone());
    ASSERT_TRUE(master->SetGlobalSignal(99, true).IsDone());
    // WaitPublished polls the published state until the predicate holds.
    EXPECT_TRUE(WaitPublished([](const DataTypes::RobotState& s) { return s.DOut[12] && s.GSig[99]; }));
    ASSERT_TRUE(master->SetManualDOut(12, false).IsDone());
    EXPECT_TRUE(WaitPublished([](const DataTypes::RobotState& s) { return !s.DOut[12]; }));

    TestSupport::LogCapture log;
    // Each of the three out-of-range requests logs exactly one "out of range" line.
    EXPECT_TRUE(master->SetManualDOut(64, true).IsRefused());
    EXPECT_TRUE(master->SetManualDOut(-1, true).IsRefused());
    EXPECT_TRUE(master->SetGlobalSignal(100, true).IsRefused());
    EXPECT_EQ(log.Count("out of range"), 3);
}

// With no on-error targets set, DOutResetOnError leaves all 64 output requests at kNone.
TEST_F(MasterCommandTest, OnErrorOutputsWithNoChangeTouchNothing) {
    master->DOutResetOnError(false);
    for (int n = 0; n < 64; ++n) EXPECT_EQ(Requests().dout[n].load(), LoopRequests::kNone) << n;
}

TEST_F(MasterCommandTest, BrakeOutput) {
    TestSupport::LogCapture log;
    // Searching for "rake" matches both "Brake" and "brake", so any brake log line would fail this
    // check.
    master->SetBrake(true, true);  // no brake channel: nothing
    EXPECT_FALSE(log.Contains("rake"));

    StartLoop(10, 2);
    SetBrakeOutput(*master, 5);
    // Releasing the brake raises DOut 5. A repeated release only logs, and a second argument of
    // false adds "(delayed)" to that log line.
    master->SetBrake(true, true);
    EXPECT_TRUE(log.Contains("Releasing brake"));
    EXPECT_TRUE(WaitPublished([](const DataTypes::RobotState& s) { return s.DOut[5]; }));
    master->SetBrake(true, true);
    EXPECT_TRUE(log.Contains("Brake is already released"));
    master->SetBrake(true, false);
    EXPECT_TRUE(log.Contains("Brake is already released (delayed)"));
    // Engaging the brake clears any pending delayed release and lowers DOut 5.
    master->SetBrake(false, false);
    EXPECT_TRUE(log.Contains("Enabling brake"));
    EXPECT_FALSE(Safety().BrakeReleasePending());
    EXPECT_TRUE(WaitPublished([](const DataTypes::RobotState& s) { return !s.DOut[5]; }));
    master->SetBrake(false, false);
    EXPECT_TRUE(log.Contains("Brake is already enabled"));
}

// With the digital protocol, writing the open/close channel (9 here) high requests the gripper at
// 100 percent.
TEST_F(MasterCommandTest, DigitalGripperFollowsItsOutputOnlyWhileNoProgramRuns) {
    kinematic->tool.protocol = "digital";
    kinematic->tool.ChannelOpenClose = 9;
    ASSERT_TRUE(master->SetManualDOut(9, true).IsDone());
    EXPECT_TRUE(Requests().gripperPending.load());
    EXPECT_EQ(Requests().gripperPercent.load(), 100.0f);

    // The flag is cleared so that the following check sees only the write made while the program
    // runs.
    Requests().gripperPending.store(false);
    IPO& logic = master->GetProgramControl().Logic();
    // A program holding a single comment is enough to put the logic interpreter into the running
    // state.
    RobotProgram running("running.xml");
    running.commands.push_back(std::make_shared<CommandComment>());
    logic.InstallPrograms({running});
    logic.Start();
    ASSERT_EQ(logic.GetRunState(), IPO::RUNSTATE_RUNNING);
    // The output is written; the gripper stays while the program runs.
    EXPECT_TRUE(master->SetManualDOut(9, false).IsDone());
    EXPECT_EQ(Requests().dout[9].load(), LoopRequests::kOff);
    EXPECT_FALSE(Requests().gripperPending.load());
    // Stopping and deleting the program leaves no program running for the NaN gripper check that
    // follows.
    logic.Stop(IPO::STOP_USER, "");
    logic.DeleteAll();

    // A NaN gripper position is refused and requests nothing.
    EXPECT_TRUE(master->SetGripperPosition(std::nanf("")).IsRefused());
    EXPECT_FALSE(Requests().gripperPending.load());
}

// An emergency stop is detected only when an input is monitored (channel 7 here) and that input is
// low. Setting the input high clears the detection.
TEST_F(MasterCommandTest, EStopDetectedOnlyWhenMonitoredAndInputLow) {
    EXPECT_FALSE(master->Guard().IsEStopDetected());
    SetEStopInput(*master, 7);
    EXPECT_TRUE(master->Guard().IsEStopDetected());
    Safety().SetInput(true);
    EXPECT_FALSE(master->Guard().IsEStopDetected());
}
