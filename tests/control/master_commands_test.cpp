// Drive commands, zero torque, external axes, PLC triggers and the home position: the
// hardware calls each command makes, their order and the hold they run under.

#include "master_command_fixture.h"

#include "control/loop/LoopCopies.h"
#include "testsupport/RobotFileInUse.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

using namespace ControlTest;

namespace {

// Every hardware call of a command thread ran under an acknowledged hold.
void ExpectHeldCalls(const std::vector<RecordingProtocol::Call>& calls) {
    // An empty list passes this check without any assertion, so tests that need a call to have
    // happened check its count first, as the ASSERT_EQ lines before several calls of this helper
    // do.
    for (const auto& c : calls) {
        EXPECT_FALSE(c.onLoopThread) << c.name;
        EXPECT_TRUE(c.held) << c.name;
        EXPECT_TRUE(c.acknowledged) << c.name;
    }
}

}  // namespace

// After a failed start-up (unknown robot type, unknown protocol) the commands still find
// objects to act on.
class MasterFailedInitTest : public RobotFileTest {};

TEST_F(MasterFailedInitTest, CommandsRunCleanAfterReasons10And11) {
    struct Case {
        const char* protocol;
        const char* kinematic;
        const char* reason;
    };
    // Each case writes a robot file with the named protocol and kinematic type, and the expected
    // text is compared with the logger's serious-fail reason after Init. An unknown kinematic name
    // and Parallel2Axis are both expected to give reason 10, and an unknown bus gives reason 11.
    const Case cases[] = {{"JXRCANV2", "NoSuchType", "10 robot type unknown"},
                          {"JXRCANV2", "Parallel2Axis", "10 robot type unknown"},
                          {"NoSuchBus", "Cartesian3Axis", "11 protocol type unknown"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kinematic + std::string("/") + c.protocol);
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        // A fresh master for each case: it is stopped at the end of the iteration and destroyed
        // when it leaves scope, so no loop thread carries over into the next case.
        RobotMaster master;
        master.Init("Robot", "Test/failed", WriteRobot("Test/failed", BaseRobotXml(c.protocol, c.kinematic)));
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason);
        // FinishInit runs before any command, as it would after a normal start-up, so the commands
        // meet the same state as on a working robot.
        master.FinishInit();
        // Reset must succeed even though start-up failed; the reason text is streamed only when
        // the expectation fails.
        const Control::CommandResult reset = master.Reset();  // the devices exist
        EXPECT_TRUE(reset.IsDone()) << reset.reason;
        // The enable and the start answer by whether the loop has read the e-stop input yet.
        (void)master.EnableMotors(true);
        (void)master.StartProgram();
        // Channel 70 is expected to be refused; the published state is then read to check that
        // output 63 stayed off.
        EXPECT_TRUE(master.SetManualDOut(70, true).IsRefused());
        const DataTypes::RobotState state = master.Core().GetRobotState();
        EXPECT_FALSE(state.DOut[63]);
        master.StopMainLoop();
    }
    // Before Init there are no devices: the commands do nothing.
    RobotMaster bare;
    // This master never had Init, so every command is expected to refuse, and zero torque still
    // reports itself as off.
    EXPECT_TRUE(bare.Reset().IsRefused());
    EXPECT_TRUE(bare.EnableMotors(true).IsRefused());
    EXPECT_TRUE(bare.ReferenceJointAlt(2).IsRefused());
    EXPECT_TRUE(bare.ResetAllJointsToZero().IsRefused());
    EXPECT_TRUE(bare.StartProgram().IsRefused());
    EXPECT_TRUE(bare.ZeroTorque().SetZeroTorqueMode(true).IsRefused());
    EXPECT_FALSE(bare.ZeroTorque().IsZeroTorqueEnabled());
}

TEST_F(MasterCommandTest, ResetRunsItsStepsUnderTheHoldAndAppliesTheResetOutputs) {
    // The loop runs before the command, so the hold the command takes must be acknowledged by a
    // live loop thread rather than by an idle one.
    StartLoop(20, 2);
    // Output 5 is used as the brake; the check on DOut[5] below expects it off once the reset has
    // engaged the brake.
    SetBrakeOutput(*master, 5);
    // Output 3 is given a value for reset so that the published state can show the reset outputs
    // were applied.
    master->Core().TargetStates().SetOnReset(3, DOutTrue);
    // Set beforehand so that the check below can show Reset clears a running reference-all
    // sequence.
    Sequences().referenceAllActive.store(true);
    kinematic->throwCode.store(13);  // the reset goes on past a kinematic error
    TestSupport::LogCapture log;

    const Control::CommandResult reset = master->Reset();
    EXPECT_TRUE(reset.IsDone()) << reset.reason;

    // CommandCalls drops the loop's own calls, so this is the full ordered list of the command
    // thread's calls: ResetError first, then GetJoints.
    EXPECT_EQ(CallNames(), (std::vector<std::string>{"ResetError", "GetJoints"}));
    ExpectHeldCalls(protocol->CallsNamed("ResetError"));
    EXPECT_FALSE(Sequences().referenceAllActive.load());
    EXPECT_TRUE(log.Contains("RobotMaster:  Resetting Joints"));
    // The code 13 armed above reaches the log because ThrowingKinematic throws that int from
    // SetJoints.
    EXPECT_TRUE(log.Contains("Error: Could not set joints during Reset, error code 13: "));
    EXPECT_TRUE(log.Contains("RobotMaster: Resetting DOuts on reset"));
    // The reset outputs appear in the robot state only after the loop publishes them, so this
    // polls instead of reading the state once.
    EXPECT_TRUE(WaitPublished([](const DataTypes::RobotState& s) { return s.DOut[3]; }));
    EXPECT_FALSE(master->Core().GetRobotState().DOut[5]);  // brake engaged
    // The hold must be released once the command returns; otherwise the loop would stay paused.
    EXPECT_FALSE(master->Core().Holds().IsHeld());
}

TEST_F(MasterCommandTest, EnableAndDisableDriveTheBrake) {
    StartLoop(20, 2);
    SetBrakeOutput(*master, 5);
    TestSupport::LogCapture log;

    const Control::CommandResult enabled = master->EnableMotors(true);
    EXPECT_TRUE(enabled.IsDone()) << enabled.reason;
    EXPECT_TRUE(Safety().BrakeReleasePending());  // released by the loop after the delay
    EXPECT_TRUE(log.Contains("RobotMaster: Enabling Motors"));
    EXPECT_TRUE(log.Contains("Releasing brake (delayed)"));

    const Control::CommandResult disabled = master->EnableMotors(false);
    EXPECT_TRUE(disabled.IsDone()) << disabled.reason;
    EXPECT_FALSE(Safety().BrakeReleasePending());  // a disable cancels the pending release
    EXPECT_TRUE(log.Contains("RobotMaster: Disabling Motors"));

    // One recorded call per command, in the order issued: argument 1 for the enable and 0 for the
    // disable.
    const auto calls = protocol->CallsNamed("EnableMotors");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argument, 1);
    EXPECT_EQ(calls[1].argument, 0);
    ExpectHeldCalls(calls);
}

TEST_F(MasterCommandTest, ResetAllJointsToZeroLeavesTheDrivesDisabled) {
    StartLoop(20, 1);
    EXPECT_TRUE(master->ResetAllJointsToZero().IsDone());

    // Expected order: one EnableMotors, then SetToZeroPos for each of the nine joints 0 to 8, then
    // the platform joints, then ResetError.
    std::vector<std::string> expected = {"EnableMotors"};
    for (int j = 0; j < 9; ++j) expected.push_back("SetToZeroPos");
    expected.push_back("SetPlatformJointsToZeroPos");
    expected.push_back("ResetError");
    EXPECT_EQ(CallNames(), expected);
    const auto zero = protocol->CallsNamed("SetToZeroPos");
    // The recorded argument of each SetToZeroPos is its joint index, so zero[4] must carry 4.
    for (int j = 0; j < 9; ++j) EXPECT_EQ(zero[static_cast<size_t>(j)].argument, j);
    ExpectHeldCalls(CommandCalls());
    // The recording protocol's own drive flag must be false after the command.
    EXPECT_FALSE(protocol->motorsEnabled.load());
}

TEST_F(MasterCommandTest, ResetAllJointsToZeroIsRefusedWhileTheEStopIsLatchedOrTheDrivesAreEnabled) {
    StartLoop(20, 1);
    const struct {
        bool latched;
        bool enabled;
        const char* line;
    } cases[] = {
        {true, false, "RobotMaster: Set joints to zero requested but E-Stop detected"},
        {false, true, "RobotMaster: Set joints to zero requested but drives enabled, disable them first"},
        {true, true, "RobotMaster: Set joints to zero requested but E-Stop detected"},
    };
    // The same latch is set or released for each case, so the order of the cases matters only for
    // the final release below.
    SafetyLatch& safety = Safety();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.latched) {
            safety.Latch();
        } else {
            safety.Release();
        }
        // The drive state is written straight into the recording protocol to stand for enabled or
        // disabled drives.
        protocol->motorsEnabled.store(c.enabled);
        // Cleared for each case so that the empty-call checks see only this attempt.
        protocol->Clear();
        TestSupport::LogCapture log;
        EXPECT_TRUE(master->ResetAllJointsToZero().IsRefused());
        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_TRUE(protocol->CallsNamed("SetToZeroPos").empty());
        EXPECT_TRUE(protocol->CallsNamed("EnableMotors").empty());
        // A refused command must leave the drive flag exactly as the case set it.
        EXPECT_EQ(protocol->motorsEnabled.load(), c.enabled);
    }
    // Leaves the latch released so that TearDown does not stop a latched master.
    safety.Release();
}

TEST_F(MasterCommandTest, ReferenceJointAltMapsOperatorNumbersToHardwareJoints) {
    struct Case {
        int robotJoints;
        int grippers;
        int n;
        int expected;  // -1: nothing referenced
    };
    // Traced from the table: with 5 robot joints and 1 gripper, operator number 7 references
    // hardware joint 7; with 6 joints and 2 grippers, 6 references 8; with 4 joints and no
    // gripper, 3 passes as 3 but 5 is refused; -1 and 9 are refused on 6 joints.
    const Case cases[] = {{5, 1, 7, 7}, {4, 0, 5, -1}, {6, 0, -1, -1}, {6, 0, 9, -1},
                          {6, 0, 0, 0}, {6, 2, 6, 8},  {4, 0, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        // The counts are changed on the recording protocol before each call, and the earlier calls
        // are cleared so that at most one ReferenceSingleJoint belongs to this case.
        protocol->SetCounts(c.robotJoints, c.grippers);
        protocol->Clear();
        const Control::CommandResult result = master->ReferenceJointAlt(c.n);
        // The command is expected to report done exactly when a hardware joint is expected.
        EXPECT_EQ(result.IsDone(), c.expected >= 0) << result.reason;
        const auto calls = protocol->CallsNamed("ReferenceSingleJoint");
        if (c.expected < 0) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].argument, c.expected);
        }
    }
}

TEST_F(MasterCommandTest, ReferenceAllJointsOnlyWithEnabledMotorsAndASequence) {
    struct PlcSettingsBack {
        // The destructor restores default PLC interface numbers even when an ASSERT leaves the
        // test early, so later tests do not inherit this sequence.
        ~PlcSettingsBack() { LogSingleton::instance()->set_plcInterfaceNr(PLCInterfaceNumbers{}); }
    } back;
    StartLoop(20, 2);
    // The recording protocol starts with drives off, so this first attempt is refused before any
    // hardware call.
    EXPECT_TRUE(master->ReferenceAllJoints().IsRefused());
    EXPECT_TRUE(protocol->Calls().empty());
    EXPECT_FALSE(Sequences().referenceAllActive.load());

    protocol->motorsEnabled.store(true);
    // A sequence whose first step names no module of the robot would reference nothing.
    PLCInterfaceNumbers plc;
    // Both -1 and 0 as the first step are refused with the same reason while the protocol still
    // has the fixture's counts.
    for (const int first : {-1, 0}) {
        SCOPED_TRACE(first);
        plc.JointToRef[0] = first;
        LogSingleton::instance()->set_plcInterfaceNr(plc);
        TestSupport::LogCapture log;
        const Control::CommandResult refused = master->ReferenceAllJoints();
        ASSERT_TRUE(refused.IsRefused());
        EXPECT_EQ(refused.reason, "Reference all refused: the project has no reference sequence "
                                  "(PLCInterfaceRefSequence JointToRef0 names no joint of the robot)");
        EXPECT_TRUE(log.Contains("Reference all refused: the project has no reference sequence"));
        EXPECT_TRUE(protocol->Calls().empty());
        EXPECT_FALSE(Sequences().referenceAllActive.load());
    }
    // One robot joint and no gripper, with joint 0 given id 16; JointToRef[0] is still 0 from the
    // last pass above, and with these settings the command is expected to succeed.
    protocol->SetCounts(1, 0);
    protocol->SetCanId(0, 16);
    const Control::CommandResult referenced = master->ReferenceAllJoints();
    EXPECT_TRUE(referenced.IsDone()) << referenced.reason;
    // Only the reset and the enable are the command's calls; the steps of the sequence run later
    // on the loop.
    EXPECT_EQ(CallNames(), (std::vector<std::string>{"ReferenceReset", "EnableMotors"}));
    ExpectHeldCalls(CommandCalls());
    EXPECT_TRUE(Sequences().referenceAllActive.load());
    // The steps are the loop's: it starts the sequence from the first at its next cycle.
    EXPECT_TRUE(Requests().restartReferenceAll.load());
}

TEST_F(MasterCommandTest, AlignMotorsHoldsAroundTheHardwareCall) {
    StartLoop(20, 2);
    const Control::CommandResult aligned = master->AlignMotors();
    EXPECT_TRUE(aligned.IsDone()) << aligned.reason;
    // A single hardware call from the command thread, under an acknowledged hold like every other
    // command call.
    EXPECT_EQ(CallNames(), (std::vector<std::string>{"AlignMotors"}));
    ExpectHeldCalls(CommandCalls());
}

TEST_F(MasterCommandTest, ZeroTorqueSwitchesOnlyOnChangeAndOnlyAllowedJoints) {
    TestSupport::LogCapture log;
    // The fixture's robot file allows zero torque on no joint, so the very first attempt is
    // refused with no hardware call.
    const Control::CommandResult refused = master->ZeroTorque().SetZeroTorqueMode(true);
    EXPECT_TRUE(refused.IsRefused());
    EXPECT_EQ(refused.reason, "Tried to switch zero torque mode but is not allowed for any joint");
    EXPECT_TRUE(log.Contains("RobotMaster: Tried to switch zero torque mode but is not allowed for any joint"));
    EXPECT_FALSE(master->ZeroTorque().IsZeroTorqueEnabled());
    EXPECT_TRUE(protocol->Calls().empty());

    // Only joints 1 and 4 are allowed, so each switch should make exactly two SetJointMode calls.
    TestSupport::ChangeRobotFile(*master, [](RobotFileSettings& file) {
        file.zeroTorqueAllowed[1] = true;
        file.zeroTorqueAllowed[4] = true;
    });
    StartLoop(20, 2);
    EXPECT_TRUE(master->ZeroTorque().SetZeroTorqueMode(true).IsDone());
    // The second enable changes nothing, which is why only two calls are recorded over both
    // enables.
    EXPECT_TRUE(master->ZeroTorque().SetZeroTorqueMode(true).IsDone());  // no change
    EXPECT_TRUE(master->ZeroTorque().IsZeroTorqueEnabled());
    auto calls = protocol->CallsNamed("SetJointMode");
    ASSERT_EQ(calls.size(), 2u);
    // As the expectations spell it, the argument is joint * 100 + mode: 111 for joint 1 and 411
    // for joint 4 when enabling, and 104 for joint 1 when disabling.
    EXPECT_EQ(calls[0].argument, 1 * 100 + 11);
    EXPECT_EQ(calls[1].argument, 4 * 100 + 11);
    ExpectHeldCalls(calls);

    protocol->Clear();
    EXPECT_TRUE(master->ZeroTorque().SetZeroTorqueMode(false).IsDone());
    calls = protocol->CallsNamed("SetJointMode");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argument, 1 * 100 + 4);
    EXPECT_FALSE(master->ZeroTorque().IsZeroTorqueEnabled());
    // Each log line appears once, confirming that the repeated enable did not log again.
    EXPECT_EQ(log.Count("RobotMaster: Enabling zero torque mode"), 1);
    EXPECT_EQ(log.Count("RobotMaster: Disabling zero torque mode"), 1);
}

TEST_F(MasterCommandTest, ExternalAxisSlots) {
    TestSupport::LogCapture log;
    // Slot 3 is out of range, so Set logs and stores nothing, and Get(3) below throws out_of_range
    // rather than invalid_argument.
    master->Core().AxisSlots().Set(ExternalAxis(3, "track", ExternalAxis::Position));
    EXPECT_TRUE(log.Contains("RobotMaster: External axis number out of range"));

    try {
        // A slot inside the range but never set is expected to throw invalid_argument with this
        // exact message.
        master->Core().AxisSlots().Get(1);
        FAIL() << "undefined slot";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "external axis 1 is not defined");
    }
    EXPECT_THROW(master->Core().AxisSlots().Get(3), std::out_of_range);
    EXPECT_THROW(master->Core().AxisSlots().Remove(-1), std::out_of_range);

    // The change counter is read before the Set so that the check below can show that the Set
    // raised it.
    const std::uint32_t before = master->Core().AxisSlots().Changes();
    ExternalAxis axis(1, "track", ExternalAxis::Velocity);
    axis.VelMax = 50.0;
    master->Core().AxisSlots().Set(axis);
    EXPECT_TRUE(master->Core().AxisSlots().Has(1));
    EXPECT_FALSE(master->Core().AxisSlots().Has(7));
    ExternalAxis copy = master->Core().AxisSlots().Get(1);
    copy.VelMax = 1.0;  // a copy: the slot keeps its value
    EXPECT_EQ(master->Core().AxisSlots().Get(1).VelMax, 50.0);
    EXPECT_GT(master->Core().AxisSlots().Changes(), before);

    // Called through the ProjectLinks::Controller base; with the one slot defined, one
    // InitExternalJoint call and one external joint on the kinematic are expected.
    static_cast<ProjectLinks::Controller&>(*master).InitExternalJoints();
    EXPECT_EQ(protocol->CallsNamed("InitExternalJoint").size(), 1u);
    EXPECT_EQ(kinematic->nrOfExtJoints, 1);

    master->Core().AxisSlots().Remove(1);
    EXPECT_TRUE(log.Contains("Removing external axis 1"));
    EXPECT_FALSE(master->Core().AxisSlots().Has(1));
    // The slot is set again so that Clear has something to remove.
    master->Core().AxisSlots().Set(axis);
    master->Core().AxisSlots().Clear();
    EXPECT_TRUE(log.Contains("Clearing external axes"));
    EXPECT_FALSE(master->Core().AxisSlots().Has(1));
}

TEST_F(MasterCommandTest, PlcTriggerListKeepsAtMostTen) {
    using PLCTrigger::PLCInterfaceTrigger;
    TestSupport::LogCapture log;
    // Eleven adds: channels 0 to 9 fill the list, and the eleventh is refused with a log line.
    for (int i = 0; i < 11; ++i) {
        master->Core().Triggers().Add(PLCInterfaceTrigger(true, PLCTrigger::SignalDIn, i, PLCTrigger::TargetProgram,
                                                  "p" + std::to_string(i) + ".xml"));
    }
    EXPECT_TRUE(log.Contains("Can not add more than 10 PLC triggers"));
    auto triggers = master->Core().Triggers().Get();
    ASSERT_EQ(triggers.size(), 10u);
    EXPECT_EQ(triggers[9].GetChannel(), 9);

    const std::uint32_t before = master->Core().Triggers().Changes();
    master->Core().Triggers().Clear();
    EXPECT_TRUE(master->Core().Triggers().Get().empty());
    master->Core().Triggers().Add(PLCInterfaceTrigger(true, PLCTrigger::SignalGSig, 40, PLCTrigger::TargetProgram, "a.xml"));
    master->Core().Triggers().Add(PLCInterfaceTrigger(true, PLCTrigger::SignalDIn, 41, PLCTrigger::TargetProgram, "b.xml"));
    triggers = master->Core().Triggers().Get();
    ASSERT_EQ(triggers.size(), 2u);
    EXPECT_EQ(triggers[0].GetChannel(), 40);
    EXPECT_EQ(triggers[0].GetSignalType(), PLCTrigger::SignalGSig);
    EXPECT_EQ(triggers[1].GetTargetFileRelative(), "b.xml");
    // The counter is expected to rise by three: one for the Clear and one for each of the two
    // Adds.
    EXPECT_EQ(master->Core().Triggers().Changes(), before + 3);
}

TEST_F(MasterCommandTest, HomePositionSetsKinematicAndSetPoints) {
    double home[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Called through the ProjectLinks::Controller base; both the limits' home position and the
    // kinematic's current joints take the values.
    static_cast<ProjectLinks::Controller&>(*master).SetHomePos(home);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(master->Limits().GetHomePos()[i], home[i]);
        EXPECT_FLOAT_EQ(kinematic->currentJoints[i], static_cast<float>(home[i]));
    }
    // A value that is not a number, or that no float set-point can hold, changes nothing.
    for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         1e300, -1e40}) {
        SCOPED_TRACE(value);
        // Only entry 2 is bad, yet entry 0 keeps 1.0 and joint 2 keeps 3.0: the whole array is
        // rejected. 1e300 and -1e40 lie beyond the float range.
        double bad[9] = {0, 0, value, 0, 0, 0, 0, 0, 0};
        TestSupport::LogCapture log;
        static_cast<ProjectLinks::Controller&>(*master).SetHomePos(bad);
        EXPECT_TRUE(log.Contains("home position is not a number"));
        EXPECT_EQ(master->Limits().GetHomePos()[0], 1.0);
        EXPECT_FLOAT_EQ(kinematic->currentJoints[2], 3.0f);
    }
}

TEST_F(MasterCommandTest, DioModuleAndBusGripperReachTheHardware) {
    // The module value 0x70 is expected to reach the hardware unchanged as the recorded argument.
    static_cast<ProjectLinks::Controller&>(*master).InitDIOModule(0x70);
    const auto dio = protocol->CallsNamed("InitDIOModules");
    ASSERT_EQ(dio.size(), 1u);
    EXPECT_EQ(dio[0].argument, 0x70);

    TestSupport::LogCapture log;
    // An empty gripper type logs that no gripper is attached and makes no InitTool call.
    master->InitGripper("");
    EXPECT_TRUE(log.Contains("No gripper attached to the robot (to change set type in project file)."));
    EXPECT_TRUE(protocol->CallsNamed("InitTool").empty());
}

TEST_F(MasterCommandTest, DioModuleIdsChangeUnderAnAcknowledgedHold) {
    StartLoop(20, 2);
    EXPECT_TRUE(master->SetDIOModuleIDs(0x21, 0x22, 0));
    const auto calls = protocol->CallsNamed("SetDIOModuleIDs");
    ASSERT_EQ(calls.size(), 1u);
    // As the expectation spells it, the three ids are recorded packed one per byte: 0x21, 0x22 and
    // 0 give 0x212200.
    EXPECT_EQ(calls[0].argument, 0x212200);
    ExpectHeldCalls(calls);
    EXPECT_FALSE(master->Core().Holds().IsHeld());
}

// A loop stuck in its cycle never pauses: the table it walks is left alone.
TEST(MasterDioModuleIds, AStuckLoopLeavesTheIdsAlone) {
    // Its cycle never returns while stuck is true, so the loop can never pause to acknowledge a
    // hold.
    class StuckMaster : public RobotMaster {
    public:
        void FullCycleWork(const StateExchange::LoopSide&) override {
            inCycle.store(true);
            while (stuck.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::atomic<bool> inCycle{false};
        std::atomic<bool> stuck{true};
    };
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
    StuckMaster master;
    // This test builds its own master without the fixture, so it supplies the kinematic and the
    // recording protocol itself.
    master.Core().Devices().kinematic = std::make_unique<RobotKinematicNull>();
    auto recording = std::make_unique<RecordingProtocol>(master.Core().Devices().kinematic.get());
    RecordingProtocol* protocol = recording.get();
    master.SetHardwareProtocol(std::move(recording));
    master.Core().Config().CycleTimeMS.store(20);
    // The init hold is released before Start so that the loop enters its cycles at all.
    master.Core().Holds().SetInitHold(false);
    master.Core().Start();
    // Waiting until the loop is inside a cycle ensures that the hold the command requests cannot
    // be acknowledged.
    ASSERT_TRUE(WaitFor([&] { return master.inCycle.load(); }));
    TestSupport::LogCapture log;

    // The command gives up, returns false, makes no hardware call and logs the message once.
    EXPECT_FALSE(master.SetDIOModuleIDs(0x21, 0, 0));
    EXPECT_TRUE(protocol->CallsNamed("SetDIOModuleIDs").empty());
    EXPECT_EQ(log.Count("RobotMaster: DIO module IDs not changed, the robot loop did not pause"), 1);
    // The cycle returns only once stuck is false, so this must come before StopMainLoop.
    master.stuck.store(false);
    master.StopMainLoop();
}

TEST_F(MasterCommandTest, LoopCopiesFollowTheChangeCounters) {
    using PLCTrigger::PLCInterfaceTrigger;
    PLCTriggerLoopCopy triggers;
    // The sources are taken before the Adds; the Refresh calls below still see every later change.
    const LoopListSources lists{master->Core().Triggers().ForLoop(), master->Core().AxisSlots().ForLoop()};
    master->Core().Triggers().Add(PLCInterfaceTrigger(true, PLCTrigger::SignalDIn, 1, PLCTrigger::TargetProgram, "a.xml"));
    master->Core().Triggers().Add(PLCInterfaceTrigger(true, PLCTrigger::SignalDIn, 2, PLCTrigger::TargetProgram, "b.xml"));
    ASSERT_TRUE(triggers.Refresh(lists));
    ASSERT_EQ(triggers.Entries().size(), 2u);
    EXPECT_TRUE(triggers.Entries()[0].previousLevel);  // new records start high
    // Both levels are lowered so that the next Refresh shows which records start high again.
    triggers.Entries()[0].previousLevel = false;
    triggers.Entries()[1].previousLevel = false;

    // The second record is replaced: only it starts again; the first keeps its level.
    master->Core().Triggers().Clear();
    master->Core().Triggers().Add(PLCInterfaceTrigger(true, PLCTrigger::SignalDIn, 1, PLCTrigger::TargetProgram, "a.xml"));
    master->Core().Triggers().Add(PLCInterfaceTrigger(true, PLCTrigger::SignalGSig, 2, PLCTrigger::TargetProgram, "b.xml"));
    master->Core().Triggers().Add(PLCInterfaceTrigger(true, PLCTrigger::SignalDIn, 3, PLCTrigger::TargetProgram, "c.xml"));
    // Record 1 is unchanged and keeps its low level; record 2 has a new signal type and record 3
    // is new, so both start high.
    ASSERT_TRUE(triggers.Refresh(lists));
    ASSERT_EQ(triggers.Entries().size(), 3u);
    EXPECT_FALSE(triggers.Entries()[0].previousLevel);
    EXPECT_TRUE(triggers.Entries()[1].previousLevel);
    EXPECT_EQ(triggers.Entries()[1].trigger.GetSignalType(), PLCTrigger::SignalGSig);
    EXPECT_TRUE(triggers.Entries()[2].previousLevel);

    // A command holding the mutex on another thread: the copy waits for a later cycle.
    ExternalAxesLoopCopy axes;
    master->Core().AxisSlots().Set(ExternalAxis(2, "turntable", ExternalAxis::Position));
    std::atomic<bool> locked{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        // This thread holds the writers' mutex, as a command on another thread would, until
        // release is set.
        std::lock_guard<std::mutex> lock(master->Core().AxisSlots().WritersMutex());
        locked.store(true);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!locked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Refresh returns false without copying and does not block while the mutex is held.
    EXPECT_FALSE(axes.Refresh(lists));
    EXPECT_FALSE(axes.IsDefined(2));
    release.store(true);
    holder.join();
    ASSERT_TRUE(axes.Refresh(lists));
    EXPECT_TRUE(axes.IsDefined(2));
    EXPECT_EQ(axes.Axis(2).Type, "turntable");
    // Removing the axis must show up at the next Refresh, after which slot 2 is no longer defined.
    master->Core().AxisSlots().Remove(2);
    ASSERT_TRUE(axes.Refresh(lists));
    EXPECT_FALSE(axes.IsDefined(2));
}
