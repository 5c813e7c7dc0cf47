// Operator commands of the protocol of versions 2 and 3: the frames they send, to whom,
// and what they change in the records.

#include "core/RobotState.h"
#include "hardware/HardwareProtocolJXRCANV2.h"

#include "protocol_test_bus.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using ProtocolTest::Bytes;
using ProtocolTest::IdealDrives;
using ProtocolTest::WaitFor;

namespace {

using V2Commands = ProtocolTest::V2Fixture;

// (CAN ID, data) of every recorded frame, in order.
std::vector<std::pair<int, std::vector<std::uint8_t>>> Sent(ProtocolTest::ScriptedPeer& peer) {
    std::vector<std::pair<int, std::vector<std::uint8_t>>> out;
    for (const can_frame& f : peer.Frames()) out.emplace_back(static_cast<int>(f.can_id), Bytes(f));
    return out;
}

// The six joint IDs come from the fixture's robot file, and the DIO module added at 0x300 becomes
// the seventh record. The expected ID lists are therefore in record order, not in order of CAN ID.
TEST_F(V2Commands, EnableResetAndRestartGoToEveryModuleInRecordOrder) {
    Init();
    protocol->InitDIOModules(0x300);
    Connect();
    // Broadcast commands go out once per record, DIO module included, so a list of seven IDs means
    // exactly one frame per module.
    const std::vector<int> ids = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x300};
    struct Case {
        const char* what;
        std::function<void()> command;
        std::vector<int> to;
        std::vector<std::uint8_t> data;
    };
    // "restart one" names record 2, the third joint at 0x30, and expects two identical frames to
    // it. Record 6 is the DIO module and -1 is no record, so both of those calls must send
    // nothing.
    const Case cases[] = {
        {"enable", [&] { protocol->EnableMotors(true); }, ids, {0x01, 0x09}},
        {"disable", [&] { protocol->EnableMotors(false); }, ids, {0x01, 0x0A}},
        {"reset", [&] { protocol->ResetError(); }, ids, {0x01, 0x06}},
        {"restart one", [&] { protocol->RestartMotorController(2); }, {0x30, 0x30}, {0x01, 0xCF}},
        {"restart a DIO module", [&] { protocol->RestartMotorController(6); }, {}, {}},
        {"restart no module", [&] { protocol->RestartMotorController(-1); }, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer->Clear();
        c.command();
        // None of these commands, including the ones that send nothing, may stop the
        // communication.
        EXPECT_TRUE(protocol->IsCommunicationActive());
        // A case that expects no frames skips the wait. Its check then rests on the sleep below
        // and the exact size comparison.
        if (!c.to.empty()) {
            ASSERT_TRUE(peer->WaitForCount(c.to.size()));
        }
        // This pause gives any extra or stray frame time to arrive, so the exact-count assertion
        // catches frames beyond the expected ones.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const auto sent = Sent(*peer);
        ASSERT_EQ(sent.size(), c.to.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].first, c.to[i]) << i;
            EXPECT_EQ(sent[i].second, c.data) << i;
        }
    }
}

// Of the nineteen frames, the first seven are error resets to every record, including the DIO
// module. The twelve after them are restart frames, two per joint module and none to the DIO
// module.
TEST_F(V2Commands, RestartModulesResetsThenRestartsTheJointModules) {
    Init();
    protocol->InitDIOModules(0x300);
    Connect();
    TestSupport::LogCapture capture;
    protocol->RestartModules();
    ASSERT_TRUE(peer->WaitForCount(7 + 12));
    const auto sent = Sent(*peer);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(sent[i].second, (std::vector<std::uint8_t>{0x01, 0x06}));
    for (int j = 0; j < 6; ++j) {
        // The restart pair for joint j sits at indexes 7+2j and 8+2j; for example, j=2 puts frames
        // 11 and 12 on 0x30. This loop checks the ID of the first frame of each pair and the data
        // of the second.
        EXPECT_EQ(sent[7 + 2 * j].first, 0x10 * (j + 1));
        EXPECT_EQ(sent[8 + 2 * j].second, (std::vector<std::uint8_t>{0x01, 0xCF}));
    }
    // One log line per joint module shows that the DIO module is left out of the restart.
    EXPECT_EQ(capture.Count("Sent restart request to motor controller "), 6);
}

TEST_F(V2Commands, CommandsNeedingTheBusSayWhyWhenNotConnected) {
    Init();
    TestSupport::LogCapture capture;
    protocol->SetToZeroPos(1);
    protocol->RestartMotorController(1);
    protocol->SetPlatformJointsToZeroPos();
    // The "started" line is logged before the connection check, so both lines appear for the same
    // refused call.
    EXPECT_TRUE(capture.Contains("ProtocolJXRCANV2: SetToZeroPos joint 1 started..."));
    EXPECT_TRUE(capture.Contains("ProtocolJXRCANV2: Can not set to zero pos before connecting"));
    EXPECT_TRUE(capture.Contains("Can not restart motor controller before connecting."));
    // Not connected: SetIO and SetRailIO change nothing.
    protocol->SetIO(0, 1, true);
    protocol->SetRailIO(0, 1, true);
    EXPECT_EQ(protocol->GetOutputByte(0), 0);
    EXPECT_EQ(protocol->GetDIOModuleOutput(0), 0);
}

TEST_F(V2Commands, SetToZeroPosSendsTwoFramesToRobotGripperOrExternalRecords) {
    Init();
    // The gripper lands in record 6, after the six joints of the fixture's file, and
    // InitPlatform(2) adds two platform joints at 0xA0 and 0xB0.
    protocol->InitTool(1, 0x90, 100.0f, 0.0f);
    protocol->InitPlatform(2);
    Connect();
    TestSupport::LogCapture capture;
    const std::vector<std::uint8_t> zero = {0x01, 0x08, 0x7D, 0x00};
    protocol->SetToZeroPos(6);   // the gripper
    // SetToZeroPos covers only the robot, gripper and external records. A platform joint index and
    // -1 send nothing; the platform joints are zeroed only by SetPlatformJointsToZeroPos.
    protocol->SetToZeroPos(7);   // a platform joint: not this command's
    protocol->SetToZeroPos(-1);
    protocol->SetPlatformJointsToZeroPos();
    ASSERT_TRUE(peer->WaitForCount(6));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto sent = Sent(*peer);
    // Each zeroed module gets the same frame twice: first the gripper, then the two platform
    // joints.
    const std::vector<int> to = {0x90, 0x90, 0xA0, 0xA0, 0xB0, 0xB0};
    ASSERT_EQ(sent.size(), to.size());
    for (size_t i = 0; i < to.size(); ++i) {
        EXPECT_EQ(sent[i].first, to[i]);
        EXPECT_EQ(sent[i].second, zero);
    }
    EXPECT_EQ(capture.Count("ProtocolJXRCANV2: Setting joint 6 to zero pos"), 1);
    // Only the gripper call logs a line with "to zero pos"; SetPlatformJointsToZeroPos sends its
    // frames without such a line.
    EXPECT_EQ(capture.Count("to zero pos"), 1);
    EXPECT_TRUE(protocol->IsCommunicationActive());
}

TEST_F(V2Commands, ReferencingStartsOnlyWithoutErrorAndEndsWithTheReferencedBit) {
    Init();
    protocol->InitDIOModules(0x300);
    IdealDrives drives(*peer, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
    drives.SetInputs(0x10, 0x00);
    // Joint 1 (0x20) reports error 4 and joint 0 reports inputs without bit 0x80. Referencing is
    // therefore refused on joint 1 and allowed on joint 0.
    drives.SetError(0x20, 0x04);
    Connect();
    // Cycles run until both states have been read back, because the refusal depends on the error
    // code the protocol has recorded, not on the drive's.
    ASSERT_TRUE(WaitFor([&] {
        Cycle();
        return protocol->GetJointData(0).errorCode.load() == 0 && protocol->GetJointData(1).errorCode.load() == 4;
    }));
    TestSupport::LogCapture capture;
    peer->Clear();
    // Joint 1 is refused for its error, 6 is the DIO module, and 16 is past every record. Only
    // joint 0 starts, which gives exactly two frames to 0x10.
    protocol->ReferenceSingleJoint(1);
    protocol->ReferenceSingleJoint(6);   // a DIO module
    protocol->ReferenceSingleJoint(16);
    protocol->ReferenceSingleJoint(0);
    EXPECT_TRUE(capture.Contains("JXRCAN2: Can not reference joint 1, error code 4"));
    EXPECT_TRUE(capture.Contains("JXRCAN2: Starting to reference joint  0"));
    EXPECT_TRUE(protocol->IsReferencing());
    ASSERT_TRUE(peer->WaitForCount(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto sent = Sent(*peer);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& frame : sent) {
        EXPECT_EQ(frame.first, 0x10);
        EXPECT_EQ(frame.second, (std::vector<std::uint8_t>{0x01, 0x0B}));
    }

    // The module reports being referenced: the referencing flag goes.
    drives.SetInputs(0x10, 0x80);
    ASSERT_TRUE(WaitFor([&] {
        Cycle();
        return !protocol->IsReferencing();
    }));
    EXPECT_EQ(protocol->GetJointData(0).referenced.load(), 1);

    // An error reset clears the referencing flags as well.
    drives.SetInputs(0x10, 0x00);
    protocol->ReferenceSingleJoint(0);
    EXPECT_TRUE(protocol->IsReferencing());
    // ResetError clears the referencing flag straight away, without any cycle.
    protocol->ResetError();
    EXPECT_FALSE(protocol->IsReferencing());
}

TEST_F(V2Commands, AlignSendsTheAlignFrameTwicePerMotor) {
    // With NrOfJoints cut to 1 there is a single motor, so the whole alignment is two frames to
    // 0x10.
    const std::string file = bus.Root().WriteFile(
        "robot.xml", ProtocolTest::FixtureWithEdit("robot_jxrcanv2.xml", "NrOfJoints=\"6\"", "NrOfJoints=\"1\""));
    Init(file);
    Connect();
    TestSupport::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    protocol->AlignMotors();
    // AlignMotors blocks its caller for at least 2 s after sending.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(protocol->IsCommunicationActive());
    ASSERT_TRUE(peer->WaitForCount(2));
    for (const auto& frame : Sent(*peer)) {
        EXPECT_EQ(frame.first, 0x10);
        EXPECT_EQ(frame.second, (std::vector<std::uint8_t>{0x01, 0x0C, 0x3C, 0x96, 0x64, 0x32}));
    }
    EXPECT_TRUE(capture.Contains("JXRCAN2: Starting to align torque motors"));
    EXPECT_TRUE(capture.Contains("JXRCAN2: Aligning motor  0"));
}

// The alignment runs beside the cycle (its set-point and I/O frames go on between the align
// frames), and the e-stop's abort ends it: no motor after the one aligning gets its frames.
TEST_F(V2Commands, AlignLeavesTheCycleRunningAndEndsAtAnAbort) {
    Init();
    Connect();
    TestSupport::LogCapture capture;
    protocol->BeginCommand();
    const auto start = std::chrono::steady_clock::now();
    // AlignMotors runs on its own thread because it blocks; the main thread meanwhile drives the
    // cycle and then aborts.
    std::thread align([&] { protocol->AlignMotors(); });
    ASSERT_TRUE(peer->WaitForCount(2));  // both frames to the first motor
    EXPECT_TRUE(protocol->IsCommunicationActive());
    peer->Clear();
    DataTypes::RobotState state;
    // A default RobotState is enough to make SetJoints send frames while the align thread still
    // waits.
    protocol->SetJoints(state);  // a cycle's set-points go out meanwhile
    EXPECT_TRUE(peer->WaitForCount(6));
    protocol->AbortCommand();
    align.join();
    // Finishing in under 2 s shows that the abort cut the wait short rather than letting it run
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the 2 s wait ran out";
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Align frames are the only six-byte payloads in this test, so any six-byte frame after Clear
    // would be an align frame.
    for (const auto& frame : Sent(*peer)) EXPECT_NE(frame.second.size(), 6u) << "an align frame after the abort";
    EXPECT_TRUE(capture.Contains("JXRCAN2: Aligning motors ended, the e-stop opened"));
    // Motor 1 never starts once the abort has ended the alignment at motor 0.
    EXPECT_FALSE(capture.Contains("JXRCAN2: Aligning motor  1"));
}

}  // namespace
