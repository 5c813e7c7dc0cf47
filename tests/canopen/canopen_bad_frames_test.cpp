// A CANopen robot under a burst of records that are no classic frame (length byte 9),
// relayed to every endpoint by a raw relay in place of the hub, which would drop them.

#include "canopen_fixture.h"

#include "testsupport/RawCanRelay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace {

TEST(CanopenBadFrames, SetPointsKeepFlowingThroughABurstOfBadRecords) {
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
    TestSupport::TempDataRoot root;
    const std::string path = root.Path() + "/relay.sock";
    TestSupport::RawCanRelay relay(path);
    setenv(Platform::kCanHubEnvironment, path.c_str(), 1);
    CanopenSim::CanopenSimulator sim;
    for (int node : {1, 2}) {
        CanopenSim::DriveConfig drive;
        drive.nodeId = node;
        ASSERT_TRUE(sim.AddDrive(drive));
    }
    ASSERT_EQ(0, sim.Start(path));
    CanopenTest::BusOptions options;
    const std::string file = root.WriteFile("robot.xml", CanopenTest::RobotFile(options));
    auto protocol = std::make_unique<Hardware::HardwareProtocolCANopen>(nullptr, Hardware::CANopenProfileCSP);
    protocol->Init("robot", "", file);
    protocol->Connect();
    protocol->EnableMotors(true);

    DataTypes::RobotState target;
    DataTypes::RobotState actual;
    auto cycleUntil = [&](const std::function<bool()>& condition) {
        return CanopenTest::WaitFor([&] {
            protocol->SendSync();
            protocol->SetJoints(target);
            protocol->GetJoints(&actual);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return condition();
        });
    };
    ASSERT_TRUE(cycleUntil([&] { return protocol->GetMotorEnabled(); }));

    can_frame bad{};
    bad.can_id = 0x181;  // a drive's TPDO1
    bad.can_dlc = 9;
    for (int burst = 0; burst < 16; ++burst) {
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(relay.Inject(&bad, sizeof(bad)));
        protocol->SendSync();
        protocol->SetJoints(target);
        protocol->GetJoints(&actual);
    }
    // A new set-point reaches the drive and its position comes back.
    target.jointSet[1] = 4.5f;
    EXPECT_TRUE(cycleUntil([&] { return std::fabs(actual.jointAct[1] - 4.5f) < 1e-3f; }));
    CanopenSim::DriveSnapshot drive;
    ASSERT_TRUE(sim.GetDrive(2, &drive));
    EXPECT_EQ(450, drive.position);  // GearScale 100
    EXPECT_TRUE(protocol->GetMotorEnabled());
    EXPECT_TRUE(protocol->GetConnectionStatus());
    std::string text, shortText;
    protocol->GetError(text, shortText);
    EXPECT_EQ("operation_enabled", text);

    protocol.reset();
    sim.Stop();
    unsetenv(Platform::kCanHubEnvironment);
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
}

}  // namespace

namespace {

using CanopenTest::CanopenBusTest;

// A drive's value that does not fit where it goes is never converted: its joint is in error
// ("RANGE", one line a run) until a reset, and the value last in range stays. The phase
// currents of this third transmit PDO, 1,929,888 A and 1,610,050 A, make a motor current
// beyond the status's int of mA; the second PDO's supply of 4,294,967 V one beyond its mV.
TEST_F(CanopenBusTest, ValuesOutOfRangeAreAnErrorOfTheirJointAndNotConverted) {
    Build(Hardware::CANopenProfileIPO, CanopenTest::BusOptions{}, false);
    ASSERT_TRUE(protocol->GetCANInterface().Connect());
    const struct {
        const char* name;
        int id;
        std::vector<unsigned char> good;
        std::vector<unsigned char> bad;
        const char* line;
    } rows[] = {
        {"phase currents", 0x381, {0xB8, 0x0B, 0x00, 0x00, 0x60, 0xF0, 0xFF, 0xFF},  // 3 A, -4 A
         {0x64, 0xC2, 0xF7, 0x72, 0x46, 0x6B, 0x06, 0x60},
         "CANopen: joint with CAN ID 1: motor current 2513135754 mA out of range (at most 2147483647), in error "
         "until a reset"},
        {"supply voltage", 0x281, {0x74, 0xBD, 0x00, 0x00, 0xDD, 0xFF, 0xFF, 0xFF},  // 48.5 V
         {0xFF, 0xFF, 0xFF, 0xFF, 0xDD, 0xFF, 0xFF, 0xFF},
         "CANopen: joint with CAN ID 1: supply voltage 4294967295 mV out of range (at most 2147483647), in error "
         "until a reset"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::LogCapture log;
        const timespec now{};
        protocol->ReceiveCallback(row.id, 8, row.good.data(), 0, now);
        int currents[16] = {};
        protocol->GetCurrentValues(currents);
        const int current = currents[0];
        const float supply = protocol->GetCANopenData(0).supplyVoltage.load();
        for (int k = 0; k < 3; ++k) protocol->ReceiveCallback(row.id, 8, row.bad.data(), 0, now);

        protocol->GetCurrentValues(currents);
        EXPECT_EQ(currents[0], current) << "the current in range stays";
        EXPECT_FLOAT_EQ(protocol->GetCANopenData(0).supplyVoltage.load(), supply);
        std::string text;
        std::string shortText;
        protocol->GetError(text, shortText);
        EXPECT_EQ(shortText, "RANGE");
        EXPECT_EQ(text, "joint 0 value out of range");
        EXPECT_EQ(log.Count(row.line), 1) << log.Joined();

        // A reset (one that enables nothing: no drive answers here) checks afresh.
        protocol->AbortCommand();
        protocol->ResetError();
        protocol->GetError(text, shortText);
        EXPECT_NE(shortText, "RANGE");
        protocol->ReceiveCallback(row.id, 8, row.good.data(), 0, now);
        EXPECT_EQ(protocol->FirstValueFault(), -1);
    }
}

}  // namespace

namespace {

using CanopenTest::CanopenBusTest;

// Every kind of answer is checked for its length before it is read: a transmit PDO, an SDO
// answer, an emergency or a heartbeat of another length is never decoded, only counted and
// logged. The frames below would each change the joint's record if they were read.
TEST_F(CanopenBusTest, AnswersOfAnotherLengthAreNeverDecoded) {
    Build(Hardware::CANopenProfileIPO, CanopenTest::BusOptions{}, false);
    ASSERT_TRUE(protocol->GetCANInterface().Connect());
    const timespec now{};
    // Known state: position 1.0 (100 counts), state switch on disabled, supply 48.5 V.
    const unsigned char tpdo1[8] = {0x40, 0x00, 100, 0, 0, 0, 0, 0x07};
    protocol->ReceiveCallback(0x181, 8, tpdo1, 0, now);
    const unsigned char tpdo2[8] = {0x74, 0xBD, 0x00, 0x00, 0xDD, 0xFF, 0xFF, 0xFF};
    protocol->ReceiveCallback(0x281, 8, tpdo2, 0, now);
    const unsigned char heartbeat[1] = {0x7F};
    protocol->ReceiveCallback(0x701, 1, heartbeat, 0, now);
    const Hardware::jointData& joint = protocol->GetJointData(0);
    const float position = joint.measured.load();
    const float supply = protocol->GetCANopenData(0).supplyVoltage.load();
    const std::uint16_t statusword = protocol->GetCANopenData(0).statusword.load();
    const int nmt = protocol->GetCANopenData(0).nmtState.load();
    ASSERT_FLOAT_EQ(position, 1.0f);

    const struct {
        const char* name;
        int id;
        std::vector<int> lengths;
        unsigned char data[8];
    } rows[] = {
        {"TPDO1", 0x181, {1, 2, 4, 6, 7, 9, 15}, {0x27, 0x06, 0x10, 0x27, 0, 0, 0x01, 0x08}},
        {"TPDO2", 0x281, {2, 4, 7}, {0x10, 0x27, 0, 0, 0, 0, 0, 0}},
        {"TPDO3", 0x381, {4, 5}, {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"SDO answer", 0x581, {4, 5, 7}, {0x43, 0x64, 0x60, 0x00, 0x10, 0x27, 0, 0}},
        {"emergency", 0x81, {2, 7}, {0x10, 0x32, 0x01, 0, 0, 0, 0, 0}},
        {"heartbeat", 0x701, {2, 8}, {0x05, 0, 0, 0, 0, 0, 0, 0}},
    };
    TestSupport::LogCapture log;
    for (const auto& row : rows) {
        for (int length : row.lengths) {
            SCOPED_TRACE(std::string(row.name) + " of " + std::to_string(length) + " bytes");
            const std::uint64_t before = protocol->GetRejectedAnswerCount();
            EXPECT_EQ(1, protocol->ReceiveCallback(row.id, length, row.data, 0, now));
            EXPECT_EQ(protocol->GetRejectedAnswerCount() - before, 1u);
            EXPECT_FLOAT_EQ(joint.measured.load(), position);
            EXPECT_FLOAT_EQ(protocol->GetCANopenData(0).supplyVoltage.load(), supply);
            EXPECT_EQ(protocol->GetCANopenData(0).statusword.load(), statusword);
            EXPECT_EQ(protocol->GetCANopenData(0).nmtState.load(), nmt);
            EXPECT_EQ(joint.valueOutOfRange.load(), 0);
        }
    }
    EXPECT_EQ(log.Count("Received EMERGENCY"), 0);
    // The drive's PDOs were never mapped here: what comes of another length is its own
    // default mapping, said once for all of them.
    EXPECT_EQ(log.Count("CANopen: PDO on CAN ID"), 0);
    EXPECT_EQ(log.Count("CANopen: PDOs of 1 bytes on CAN ID 0x181 and the like come before the connect maps the "
                        "drives' PDOs: not read until then (said once)"),
              1)
        << log.Joined();
    EXPECT_EQ(log.Count("CANopen: heartbeat on CAN ID 0x701 has 2 bytes, not 1: not read"), 1);
    // Well formed, the same kinds are read again.
    const unsigned char moved[8] = {0x40, 0x00, 200, 0, 0, 0, 0, 0x07};
    protocol->ReceiveCallback(0x181, 8, moved, 0, now);
    EXPECT_FLOAT_EQ(joint.measured.load(), 2.0f);
}

}  // namespace
