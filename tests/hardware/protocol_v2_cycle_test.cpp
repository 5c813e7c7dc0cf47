// The cyclic exchange of the protocol of versions 2 and 3: set-point frames out, answers,
// temperatures and the main DIO frame back in.

#include "hardware/HardwareProtocolJXRCANV2.h"

#include "core/RobotState.h"
#include "kinematics/ExternalAxis.h"
#include "kinematics/RobotKinematic.h"
#include "protocol_test_bus.h"
#include "reader_gate.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

using Hardware::HardwareProtocolJXRCANV2;
using ProtocolTest::Bytes;
using ProtocolTest::IdealDrives;
using ProtocolTest::WaitFor;

namespace {

const int kIds[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

// Builds the expected 8-byte position frame: command 0x14, then 0x80, the position as a big-endian
// 32-bit value, the cycle counter and the output byte. The cast to unsigned keeps the
// two's-complement bits, so -1 is sent as FF FF FF FF.
std::vector<std::uint8_t> PositionFrame(std::int32_t position, int counter, int output) {
    const std::uint32_t p = static_cast<std::uint32_t>(position);
    return {0x14, 0x80, static_cast<std::uint8_t>(p >> 24), static_cast<std::uint8_t>(p >> 16),
            static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(counter),
            static_cast<std::uint8_t>(output)};
}

// Doubles the first joint towards the motors and halves it back.
class DoublingKinematic : public RobotKinematic {
public:
    std::unique_ptr<RobotKinematic> clone() const override { return nullptr; }
    // A joint value of 1.0 reaches the motor as 2.0, so at scale 190 joint 0's frame carries 380
    // in the coupling test.
    void AdaptJointsToMotors(float* values) override { values[0] *= 2.0f; }
    void AdaptMotorsToJoints(float* values) override { values[0] /= 2.0f; }
};

using V2Cycle = ProtocolTest::V2Fixture;

// Init without Connect leaves the protocol idle. Cycles neither advance the counter nor start
// communication.
TEST_F(V2Cycle, NothingIsSentWhileNotConnected) {
    Init();
    target.jointSet[0] = 1.0f;
    Cycle(3);
    EXPECT_EQ(protocol->GetCycleCounter(), 0);
    EXPECT_FALSE(protocol->IsCommunicationActive());
    // Frames are written on another thread, so the test waits 50 ms before checking that nothing
    // reached the peer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer->Count(), 0u);
}

// Of the six SetIO calls, only channel 3 of record 1 stays set. Channel 0 is set and then cleared,
// and channel 8 and records 6 and -1 are ignored, which leaves record 1 at 0x08.
TEST_F(V2Cycle, PositionFramesCarryScaledSetPointsCounterAndOutputs) {
    Init();
    Connect();
    protocol->SetIO(1, 3, true);
    protocol->SetIO(1, 0, true);
    protocol->SetIO(1, 0, false);
    protocol->SetIO(1, 8, true);   // no such channel
    protocol->SetIO(6, 0, true);   // no such record
    protocol->SetIO(-1, 0, true);
    EXPECT_EQ(protocol->GetOutputByte(1), 0x08);
    EXPECT_EQ(protocol->GetOutputByte(6), 0);

    struct Case {
        float value;
        // Worked values: 0.5*190 = 95; -3.3*200+1000 = 340; 10*-210-500 = -2600; ±1e9*100
        // saturates at the int32 limits. -0.019*100 = -1.9 truncates toward zero, giving -1 and
        // not -2.
        std::int32_t position;  // int(value * GearScale + GearZero), saturated
    };
    // Scales and zeros of the fixture: 190/0, 200/1000, -210/-500, 100/0, 100/0, 100/0.
    const Case cases[6] = {{0.5f, 95},        {-3.3f, 340},       {10.0f, -2600},
                           {1e9f, INT32_MAX}, {-1e9f, INT32_MIN}, {-0.019f, -1}};
    for (int j = 0; j < 6; ++j) target.jointSet[j] = cases[j].value;
    Cycle();
    // Frames reach the peer asynchronously, so the test waits for all six before reading them in
    // send order.
    ASSERT_TRUE(peer->WaitForCount(6));
    const std::vector<can_frame> frames = peer->Frames();
    ASSERT_EQ(frames.size(), 6u);
    for (int j = 0; j < 6; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(static_cast<int>(frames[j].can_id), kIds[j]);
        EXPECT_EQ(frames[j].can_dlc, 8);
        // The first cycle after Connect carries counter 1. Only joint 1's frame carries the output
        // byte 0x08 set above.
        EXPECT_EQ(Bytes(frames[j]), PositionFrame(cases[j].position, 1, j == 1 ? 0x08 : 0));
        // The stored set-point is the joint value before scaling and zero offset.
        EXPECT_FLOAT_EQ(protocol->GetJointData(j).setPoint.load(), cases[j].value);
    }

    // A NaN set-point holds the last one.
    peer->Clear();
    // Joint 0 repeats its previous position 95, now with counter 2.
    target.jointSet[0] = std::numeric_limits<float>::quiet_NaN();
    Cycle();
    ASSERT_TRUE(peer->WaitForCount(6));
    EXPECT_EQ(Bytes(peer->FramesOn(0x10).at(0)), PositionFrame(95, 2, 0));
}

// After 253 cycles the counter reads 253. The next three cycles give 254, 0 and 1, so 255 is
// skipped. Every frame's byte 6 carries the same value as GetCycleCounter.
TEST_F(V2Cycle, CycleCounterRunsFrom0To254) {
    Init();
    Connect();
    Cycle(253);
    EXPECT_EQ(protocol->GetCycleCounter(), 253);
    const int expected[] = {254, 0, 1};
    for (int counter : expected) {
        peer->Clear();
        Cycle();
        EXPECT_EQ(protocol->GetCycleCounter(), counter);
        ASSERT_TRUE(peer->WaitForCount(6));
        for (const can_frame& f : peer->Frames()) EXPECT_EQ(f.data[6], counter);
    }
}

// The edited fixture sets GapMS to 2. Six frames at 2 ms each make one cycle last at least 12 ms.
TEST_F(V2Cycle, GapSeparatesTheFramesOfOneCycle) {
    const std::string file = bus.Root().WriteFile(
        "robot.xml", ProtocolTest::FixtureWithEdit("robot_jxrcanv2.xml", "GapMS=\"0\"", "GapMS=\"2\""));
    Init(file);
    Connect();
    const auto start = std::chrono::steady_clock::now();
    Cycle();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(12));
}

TEST_F(V2Cycle, TorqueAndVelocityModesSendTheirOwnFrames) {
    Init();
    // The external axis runs in velocity mode as joint 6, on ID 0x70. It has scale 100 and a
    // velocity limit of 50.
    ExternalAxis axis(0, "Track", ExternalAxis::Velocity);
    axis.ID = 0x70;
    axis.GearScale = 100.0;
    axis.VelMax = 50.0;
    protocol->InitExternalJoint(axis);
    Connect();
    TestSupport::LogCapture capture;
    protocol->SetJointMode(0, Hardware::JointModeTorque);
    protocol->SetJointMode(1, Hardware::JointModeZeroTorque);
    protocol->SetJointMode(1, Hardware::JointModeZeroTorque);
    protocol->SetJointMode(7, Hardware::JointModeTorque);  // no such record
    // The log shows the mode as a number (10 for torque, 11 for zero torque). A repeated mode is
    // only logged as already set, and an unknown joint 7 logs nothing.
    EXPECT_TRUE(capture.Contains("Setting mode of joint 0 to 10"));
    EXPECT_TRUE(capture.Contains("Not setting mode of joint 1 to 11, already set"));
    EXPECT_FALSE(capture.Contains("joint 7"));

    struct Case {
        float velocity;
        float override;
        std::vector<std::uint8_t> bytes;  // without the counter
    };
    // Each velocity frame is command 0x25 plus a big-endian 16-bit value. 10*100 = 1000 = 0x03E8.
    // For 80, the value is clamped to 50, halved by the 50 % override to 25, then 25*100 = 2500 =
    // 0x09C4. For -80, the clamp gives -50, and -50*100 = -5000, which as 16-bit two's complement
    // is 0xEC78.
    const Case cases[] = {
        {10.0f, 100.0f, {0x25, 0x03, 0xE8}},   // 10 * 100 = 1000
        {80.0f, 50.0f, {0x25, 0x09, 0xC4}},    // limited to 50, at 50 %: 2500
        {-80.0f, 100.0f, {0x25, 0xEC, 0x78}},  // -5000
    };
    int counter = 0;
    for (const Case& c : cases) {
        peer->Clear();
        target.jointVel[6] = c.velocity;
        target.override = c.override;
        Cycle();
        ++counter;
        // Seven frames go out: six joints plus the velocity axis.
        ASSERT_TRUE(peer->WaitForCount(7));
        const can_frame torque0 = peer->FramesOn(0x10).at(0);
        // Torque frames are 4 bytes long: 0x16, two zero bytes and the counter. Joint 1 in
        // zero-torque mode sends the same bytes.
        EXPECT_EQ(Bytes(torque0), (std::vector<std::uint8_t>{0x16, 0x00, 0x00, static_cast<std::uint8_t>(counter)}));
        EXPECT_EQ(Bytes(peer->FramesOn(0x20).at(0)), Bytes(torque0));
        const can_frame v = peer->FramesOn(0x70).at(0);
        ASSERT_EQ(v.can_dlc, 4);
        std::vector<std::uint8_t> expected = c.bytes;
        expected.push_back(static_cast<std::uint8_t>(counter));
        EXPECT_EQ(Bytes(v), expected) << c.velocity;
    }
    // A velocity axis reads back 0 whatever it answers.
    Deliver(0x71, {0x00, 0x00, 0x00, 0x10, 0x00, 0, 0, 0});
    Cycle();
    EXPECT_EQ(measured.jointAct[6], 0.0f);
}

TEST_F(V2Cycle, DioInputsCountFromTheModulesFirstAnswerAndAreReadFromItsLatestFrame) {
    Init();
    // The first DIO module at 0x300 maps its input bits 0..6 onto rail inputs 20..26. It answers
    // on 0x301.
    protocol->InitDIOModules(0x300);
    Connect();
    // Before the module's first answer its inputs are not read and stay as they were.
    Cycle();
    bool inputs[64] = {};
    inputs[20] = true;
    protocol->GetDigitalIORail(inputs);
    EXPECT_TRUE(inputs[20]);
    EXPECT_FALSE(protocol->IsDigitalInputRead(20));

    // Its answer counts at the next read, with no cycle between (the e-stop reads it so).
    Deliver(0x301, {0, 0, 0, 0, 0, 0, 0, 0x01});
    protocol->GetDigitalIORail(inputs);
    EXPECT_TRUE(protocol->IsDigitalInputRead(20));
    EXPECT_TRUE(inputs[20]);
    // No Cycle runs between Deliver and the read. The cleared bit still shows, because the rail
    // reads the module's latest received frame.
    Deliver(0x301, {0, 0, 0, 0, 0, 0, 0, 0x00});
    protocol->GetDigitalIORail(inputs);
    EXPECT_FALSE(inputs[20]) << "the latest frame, not the one the last cycle decoded";
    // Inputs no module carries are never read: channels 7..9 of a module, a module missing,
    // the joint modules' range and the inputs past the rail.
    for (int n : {0, 19, 27, 29, 30, 46, 50, 63}) EXPECT_FALSE(protocol->IsDigitalInputRead(n)) << n;
    // Inputs 20 and 26 are bits 0 and 6 of the first module.
    for (int n : {20, 26}) EXPECT_TRUE(protocol->IsDigitalInputRead(n)) << n;
}

// Records 0..5 are the joints, so records 6 and 7 are the two DIO modules. SetIO(6, 0) sets bit 0
// of the first module's frame beside rail bit 2: GetDIOModuleOutput reports 0x04, while the frame
// sends 0x05.
TEST_F(V2Cycle, DioModulesGetTheirOutputFrame) {
    Init();
    protocol->InitDIOModules(0x300);
    protocol->InitDIOModules(0x310);
    Connect();
    protocol->SetRailIO(0, 2, true);
    protocol->SetRailIO(0, 6, true);
    protocol->SetRailIO(0, 6, false);
    protocol->SetRailIO(0, 7, true);   // no such channel
    protocol->SetRailIO(3, 0, true);   // no such module
    protocol->SetIO(6, 0, true);       // the record's own output byte
    protocol->SetRailIO(1, 1, true);
    EXPECT_EQ(protocol->GetDIOModuleOutput(0), 0x04);
    Cycle();
    // Eight frames go out: six joints plus two DIO modules. A DIO frame has command 0x14, zero
    // position bytes, counter 1 and the output byte.
    ASSERT_TRUE(peer->WaitForCount(8));
    EXPECT_EQ(Bytes(peer->FramesOn(0x300).at(0)), (std::vector<std::uint8_t>{0x14, 0, 0, 0, 0, 0, 1, 0x05}));
    EXPECT_EQ(Bytes(peer->FramesOn(0x310).at(0)), (std::vector<std::uint8_t>{0x14, 0, 0, 0, 0, 0, 1, 0x02}));

    // Inputs of the DIO modules spread into the rail inputs, bits 0..6 only.
    Deliver(0x301, {0, 0, 0, 0, 0, 0, 0, 0xC3});
    Deliver(0x311, {0, 0, 0, 0, 0, 0, 0, 0x7F});
    Cycle();
    bool inputs[64] = {};
    inputs[40] = true;  // a third module does not exist: its inputs stay untouched
    protocol->GetDigitalIORail(inputs);
    const bool first[7] = {true, true, false, false, false, false, true};
    for (int b = 0; b < 7; ++b) {
        EXPECT_EQ(inputs[20 + b], first[b]) << b;
        EXPECT_TRUE(inputs[30 + b]) << b;
    }
    EXPECT_FALSE(inputs[27]);
    EXPECT_TRUE(inputs[40]);
    // DIO records are not converted as joints.
    EXPECT_EQ(protocol->GetJointData(6).measured.load(), 0.0f);
    EXPECT_EQ(protocol->GetJointData(6).errorCode.load(), 0);
}

TEST_F(V2Cycle, AnswersBecomeMeasuredValuesCurrentsAndFlags) {
    Init();
    Connect();
    // Joint 0: no error, 2.0 at scale 190, current 0x0102, referenced.
    Deliver(0x11, {0x00, 0x00, 0x00, 0x01, 0x7C, 0x01, 0x02, 0x85});
    // Joint 1: position lag, -1.5 at scale 200 / zero 1000, current 16 * 2 + 5.
    Deliver(0x21, {0x10, 0x00, 0x00, 0x02, 0xBC, 0x00, 0x10, 0x01});
    // Joint 2: switches to the short current format with bit 7 of byte 5.
    Deliver(0x31, {0x00, 0xFF, 0xFF, 0xFE, 0x0C, 0x80, 0x21, 0x00});
    Cycle();
    EXPECT_FLOAT_EQ(measured.jointAct[0], 2.0f);
    EXPECT_FLOAT_EQ(measured.jointAct[1], -1.5f);
    EXPECT_FLOAT_EQ(measured.jointAct[2], (-500.0f - -500.0f) / -210.0f);

    int codes[16] = {};
    protocol->GetErrorHexCode(codes);
    // Joints 3..5 never answered and report 0x200, which decodes as "na".
    const int expectedCodes[6] = {0, 0x10, 0, 0x200, 0x200, 0x200};
    for (int j = 0; j < 6; ++j) EXPECT_EQ(codes[j], expectedCodes[j]) << j;
    int currents[16] = {};
    protocol->GetCurrentValues(currents);
    EXPECT_EQ(currents[0], 258);
    EXPECT_EQ(currents[1], 37);
    EXPECT_EQ(currents[2], 0x21);
    std::string texts[16];
    protocol->GetError(texts);
    const char* expectedTexts[6] = {"NoError", "_LAG", "NoError", "na", "na", "na"};
    for (int j = 0; j < 6; ++j) EXPECT_EQ(texts[j], expectedTexts[j]) << j;
    // Only joint 0 answered without error, so only it counts as enabled.
    EXPECT_EQ(protocol->GetJointData(0).enabled.load(), 1);
    EXPECT_EQ(protocol->GetJointData(1).enabled.load(), 0);
    EXPECT_EQ(protocol->GetJointData(3).enabled.load(), 0);
    EXPECT_EQ(protocol->GetJointData(0).referenced.load(), 1);
    EXPECT_EQ(protocol->GetJointData(1).referenced.load(), 0);
    int inputs = -1;
    protocol->GetDigitalIO(0, &inputs);
    EXPECT_EQ(inputs, 0x85);
    inputs = -1;
    // Index 16 is out of range, so the output is left untouched.
    protocol->GetDigitalIO(16, &inputs);
    EXPECT_EQ(inputs, -1);
    // Joints 1 and 3..5 are not error-free answers, so the motors do not count as enabled.
    EXPECT_FALSE(protocol->GetMotorEnabled());

    // The short format stays once chosen: byte 6 alone is the current.
    Deliver(0x31, {0x00, 0xFF, 0xFF, 0xFE, 0x0C, 0x01, 0x22, 0x00});
    Cycle();
    protocol->GetCurrentValues(currents);
    EXPECT_EQ(currents[2], 0x22);
}

// The drives answer every frame, so the motors count as enabled after some cycles.
TEST_F(V2Cycle, MotorsCountAsEnabledWhileEveryModuleAnswersWithoutError) {
    Init();
    IdealDrives drives(*peer, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
    Connect();
    ASSERT_TRUE(WaitFor([&] {
        Cycle();
        return protocol->GetMotorEnabled();
    }));
    // A joint leaving position mode clears the enabled state at once, without a cycle.
    protocol->SetJointMode(2, Hardware::JointModeZeroTorque);
    EXPECT_FALSE(protocol->GetMotorEnabled());
    protocol->SetJointMode(2, Hardware::JointModePosition);
    // Error 0x04 on the fourth module clears it again within a few cycles.
    drives.SetError(0x40, 0x04);
    EXPECT_TRUE(WaitFor([&] {
        Cycle();
        return !protocol->GetMotorEnabled();
    }));
}

TEST_F(V2Cycle, SilentModulesAreDeadAfterTwoSecondsAndDisconnectAfter100Cycles) {
    Init();
    IdealDrives drives(*peer, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
    Connect();
    ASSERT_TRUE(WaitFor([&] {
        Cycle();
        return protocol->GetMotorEnabled();
    }));
    drives.Silence(true);
    // After more than two seconds of silence, the next cycle marks every module dead: code 0x200
    // and enabled 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    Cycle();
    for (int j = 0; j < 6; ++j) {
        EXPECT_EQ(protocol->GetJointData(j).errorCode.load(), 0x200) << j;
        EXPECT_EQ(protocol->GetJointData(j).enabled.load(), 0) << j;
    }
    // That cycle plus 99 more make 100 silent cycles, and the bus stays connected. The 101st
    // disconnects and resets the count to 0.
    Cycle(99);
    EXPECT_EQ(protocol->GetNoAnswerCycles(), 100);
    EXPECT_TRUE(protocol->GetConnectionStatus());
    Cycle();
    EXPECT_FALSE(protocol->GetConnectionStatus());
    EXPECT_EQ(protocol->GetNoAnswerCycles(), 0);
}

// The robot loop asks for the connection status in its cycle (its set-point step), and the
// 101st silent cycle disconnects there. A reader held in a callback (as a stalled reader
// thread is) is not waited for: the cycle that disconnects ends within a period; the reader
// stops once let go and is joined off the loop, by the next Connect.
TEST_F(V2Cycle, TheCycleThatDisconnectsASilentBusEndsWithinAPeriodWhileTheReaderIsHeld) {
    // The limit for the status query in the disconnecting cycle.
    constexpr auto kPeriod = std::chrono::milliseconds(2);
    Init();
    Connect();
    CANInterfaceSocketCAN& can = protocol->GetCANInterface();
    TestSupport::LogCapture log;
    ReaderGateTest::readerGate.Reset();
    // The gate holds the reader thread inside the bridge callback once a frame on 0x300 arrives.
    // The peer sends one, and the test waits until the reader is held.
    ReaderGateTest::readerGate.Arm(0x300);
    can.bridgeCallback = ReaderGateTest::HoldingBridge;
    peer->Send(0x300, {1});
    ASSERT_TRUE(ReaderGateTest::readerGate.WaitHolding(1));
    Cycle(100);
    ASSERT_TRUE(protocol->GetConnectionStatus());
    ASSERT_EQ(protocol->GetNoAnswerCycles(), 100);
    Cycle();
    // GetConnectionStatus performs the disconnect after the 101st silent cycle. It must return
    // within one period and not wait for the held reader.
    const auto start = std::chrono::steady_clock::now();
    const bool connected = protocol->GetConnectionStatus();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(connected);
    EXPECT_LT(took, kPeriod) << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us";
    EXPECT_FALSE(log.Contains("SocketCAN ReadLoop has stopped..."));
    // The reader logs its stop only once released. The final Connect joins it after the callback
    // is removed.
    ReaderGateTest::readerGate.Release();
    EXPECT_TRUE(WaitFor([&] { return log.Contains("SocketCAN ReadLoop has stopped..."); }));
    can.bridgeCallback = nullptr;
    Connect();
}

TEST_F(V2Cycle, TemperaturesAreReadEvery101Cycles) {
    Init();
    // Adds a tool (gripper) as record 6 on ID 0x90.
    protocol->InitTool(1, 0x90, 100.0f, 0.0f);
    Connect();
    // Temperature answers arrive on ID+3 with command 0x12, and bytes 6..7 carry the raw value.
    // 0x0100 = 256, and 256*0.3125-25.6 = 54.4.
    Deliver(0x13, {0x12, 0, 0, 0, 0, 0, 0x01, 0x00});   // 256 * 0.3125 - 25.6
    Deliver(0x23, {0x11, 0, 0, 0, 0, 0, 0x01, 0x00});   // not a temperature frame
    // Raw 0x64 = 100 gives 100*0.5-10 = 40.
    Deliver(0x33, {0x12, 0, 0, 0, 0, 0, 0x00, 0x64});   // 100 * 0.5 - 10
    // During the first 100 cycles nothing is read. The 101st cycle takes the values, and joints
    // without a valid frame read -1.
    Cycle(100);
    float temps[16] = {};
    protocol->GetTempValues(temps);
    EXPECT_EQ(temps[0], 0.0f);
    Cycle();
    protocol->GetTempValues(temps);
    EXPECT_FLOAT_EQ(temps[0], 54.4f);
    EXPECT_FLOAT_EQ(temps[1], -1.0f);
    EXPECT_FLOAT_EQ(temps[2], 40.0f);
    EXPECT_FLOAT_EQ(temps[3], -1.0f);
    // The gripper has no temperature frame.
    EXPECT_EQ(temps[6], 0.0f);
}

TEST_F(V2Cycle, MainDioFrameGivesSupplyValueAndStatus) {
    Init();
    Connect();
    // Before any main DIO frame the status is 3.
    EXPECT_EQ(protocol->GetMainDIOStatus(), 3);
    // Bytes 2..3 = 0x0960 = 2400, reported as 24000. Bytes 4..5 = 0x0E10 = 3600 gives value 300,
    // i.e. raw minus 3300. Bit 7 of byte 6 alone gives status 1.
    Deliver(0x006, {0, 0, 0x09, 0x60, 0x0E, 0x10, 0x80, 0x00});
    Cycle();
    EXPECT_EQ(protocol->GetSupplyVoltage(), 24000.0f);
    EXPECT_EQ(protocol->GetSupplyVoltageRaw(), 24000);
    EXPECT_EQ(protocol->GetMainDIOValue(), 300);
    EXPECT_EQ(protocol->GetMainDIOStatus(), 1);
    // Raw supply 0x0010 = 16 becomes 160, and raw 0 becomes -3300. Bit 7 of both bytes 6 and 7
    // gives status 3.
    Deliver(0x006, {0, 0, 0x00, 0x10, 0x00, 0x00, 0x80, 0x80});
    Cycle();
    EXPECT_EQ(protocol->GetSupplyVoltage(), 160.0f);
    EXPECT_EQ(protocol->GetMainDIOValue(), -3300);
    EXPECT_EQ(protocol->GetMainDIOStatus(), 3);
}

TEST_F(V2Cycle, ReferencedFlagFollowsTheRobotJointsAndExternalAxes) {
    Init();
    protocol->InitTool(1, 0x90, 100.0f, 0.0f);
    ExternalAxis axis(0, "Track", ExternalAxis::Position);
    axis.ID = 0x70;
    axis.GearScale = 10.0;
    protocol->InitExternalJoint(axis);
    IdealDrives drives(*peer, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x90});
    // The drives on 0x70 and 0x90 answer with input byte 0x00, so bit 7 is clear and the axis and
    // gripper are unreferenced.
    drives.SetInputs(0x70, 0x00);
    drives.SetInputs(0x90, 0x00);
    Connect();
    TestSupport::LogCapture capture;
    ASSERT_TRUE(WaitFor([&] {
        Cycle();
        for (int j = 0; j < 6; ++j) {
            if (protocol->GetJointData(j).referenced.load() == 0) return false;
        }
        return true;
    }));
    // Ten more cycles give the referencing check time to log its state.
    Cycle(10);
    EXPECT_TRUE(capture.Contains("JXRCANV2 protocol: robot is NOT referenced"));
    EXPECT_FALSE(protocol->IsReferenced());
    bool flags[16] = {};
    int all = -1;
    protocol->GetReferenceStatus(flags, &all);
    for (int j = 0; j < 6; ++j) EXPECT_TRUE(flags[j]) << j;
    // Reference flags 0..5 are the robot joints and flag 6 is the external axis. The gripper is
    // not part of this array.
    EXPECT_FALSE(flags[6]);  // the external axis, not the gripper
    EXPECT_EQ(all, 0);

    // The gripper does not count.
    drives.SetInputs(0x70, 0x80);
    ASSERT_TRUE(WaitFor([&] {
        Cycle();
        return capture.Contains("JXRCANV2 protocol: robot is referenced now");
    }));
    EXPECT_TRUE(protocol->IsReferenced());
    protocol->GetReferenceStatus(flags, &all);
    EXPECT_TRUE(flags[6]);
    EXPECT_EQ(all, 1);
    EXPECT_EQ(protocol->GetJointData(6).referenced.load(), 0);
}

TEST_F(V2Cycle, EveryRoleTakesItsValuesFromItsOwnPlaceInTheRobotState) {
    Init();
    ExternalAxis axis(0, "Track", ExternalAxis::Position);
    axis.ID = 0x70;
    axis.GearScale = 10.0;
    protocol->InitExternalJoint(axis);
    protocol->InitTool(1, 0x90, 100.0f, 50.0f);
    protocol->InitDIOModules(0x300);
    protocol->InitPlatform(2);
    IdealDrives drives(*peer, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x90, 0xA0, 0xB0});
    Connect();
    // Axis: 3*10 = 30. Gripper: 2*100+50 = 250. The platform values depend on the fixture's
    // scales.
    target.jointSet[6] = 3.0f;      // external axis: 30
    target.gripperHw[0] = 2.0f;     // gripper: 250
    target.platformSet[0] = 1.0f;   // platform 0: 500
    target.platformSet[1] = 1.0f;   // platform 1: -500
    Cycle();
    // Eleven frames go out: six joints, the axis, the gripper, two platform modules and the DIO
    // module.
    ASSERT_TRUE(peer->WaitForCount(11));
    auto position = [&](int id) { return ProtocolTest::Bytes(peer->FramesOn(id).at(0)); };
    EXPECT_EQ(position(0x70), PositionFrame(30, 1, 0));
    EXPECT_EQ(position(0x90), PositionFrame(250, 1, 0));
    EXPECT_EQ(position(0xA0), PositionFrame(500, 1, 0));
    EXPECT_EQ(position(0xB0), PositionFrame(-500, 1, 0));
    // The drives echo each position, so each role's measured value comes back as its own
    // set-point.
    ASSERT_TRUE(WaitFor([&] {
        Cycle();
        return measured.jointAct[6] == 3.0f && measured.gripperHw[0] == 2.0f && measured.platformAct[0] == 1.0f &&
               measured.platformAct[1] == 1.0f;
    }));
}

TEST_F(V2Cycle, KinematicCouplingIsAppliedBothWays) {
    DoublingKinematic kinematic;
    protocol.reset();
    // The protocol receives a pointer to the local kinematic, so it is released at the end before
    // the kinematic leaves scope.
    protocol = std::make_unique<HardwareProtocolJXRCANV2>(&kinematic);
    Init();
    IdealDrives drives(*peer, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
    Connect();
    target.jointSet[0] = 1.0f;
    Cycle();
    ASSERT_TRUE(peer->WaitForCount(6));
    EXPECT_EQ(Bytes(peer->FramesOn(0x10).at(0)), PositionFrame(380, 1, 0));
    ASSERT_TRUE(WaitFor([&] {
        Cycle();
        return measured.jointAct[0] == 1.0f;
    }));
    // The stored set-point is the motor-side value, 2.0 and not 1.0.
    EXPECT_FLOAT_EQ(protocol->GetJointData(0).setPoint.load(), 2.0f);
    protocol.reset();
}

TEST_F(V2Cycle, BacklashOffsetFollowsTheDirectionOfMotion) {
    // Only the first joint entry is edited: play 0.25, with a step of 0.1 per cycle.
    const std::string file = bus.Root().WriteFile(
        "robot.xml", ProtocolTest::FixtureWithEdit("robot_jxrcanv2.xml",
                                                           "GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\"",
                                                           "GearZero=\"0\" GearPlay=\"0.25\" GearPlayInc=\"0.1\"",
                                                           1));
    Init(file);
    IdealDrives drives(*peer, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
    Connect();
    // The offset reaches the drive only while GetError finds no error.
    std::string text;
    std::string shortText;
    ASSERT_TRUE(WaitFor([&] {
        Cycle();
        protocol->GetError(text, shortText);
        return protocol->IsErrorFree() && protocol->GetHardwareErrorCount() == 0 && shortText == "NoError";
    }));
    // The wait may end after fewer cycles than the offset needs to run up: three more at 0.
    for (int i = 0; i < 3; ++i) Cycle();
    struct Step {
        float target;
        float offset;
    };
    // The cycles above, all at 0 while moving "up", ran the offset to +0.25. A turn
    // of more than 0.01 below the extreme runs it down by 0.1 per cycle, and back up after
    // a turn above the low extreme.
    const Step steps[] = {{1.0f, 0.25f},   {2.0f, 0.25f},    {3.0f, 0.25f},    {2.995f, 0.25f},
                          {2.5f, 0.15f},   {2.0f, 0.05f},    {1.0f, -0.05f},   {0.0f, -0.15f},
                          {-1.0f, -0.25f}, {-0.995f, -0.25f}, {0.0f, -0.15f}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.target);
        const float before = protocol->GetJointData(0).backlashOffset;
        peer->Clear();
        target.jointSet[0] = s.target;
        Cycle();
        EXPECT_NEAR(protocol->GetJointData(0).backlashOffset, s.offset, 1e-5f) << "before " << before;
        // The frame of this cycle, known by its counter.
        can_frame f{};
        ASSERT_TRUE(WaitFor([&] {
            for (const can_frame& candidate : peer->FramesOn(0x10)) {
                if (candidate.data[6] == protocol->GetCycleCounter()) {
                    f = candidate;
                    return true;
                }
            }
            return false;
        }));
        // Reassembles the big-endian position from bytes 2..5. Joint 0 has zero 0, so the sent
        // value is (target+offset)*190.
        const std::int32_t sent = static_cast<std::int32_t>((f.data[2] << 24) | (f.data[3] << 16) |
                                                            (f.data[4] << 8) | f.data[5]);
        EXPECT_EQ(sent, static_cast<std::int32_t>((s.target + protocol->GetJointData(0).backlashOffset) * 190.0f));
    }
}

}  // namespace
