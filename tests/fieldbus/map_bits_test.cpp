// Coils and discrete inputs: status bits before a read, commands on coil writes.
#include "RecordingFacets.h"
#include "fieldbus/ModbusServer.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Modbus::ModbusServer;
using ModbusTest::RecordingFacets;

// Fixture that pairs a Modbus server with a recording controller double. Tests call the server's
// handlers directly, with no network, and then check either the bits left in the table or the
// commands the double recorded.
class ModbusBits : public ::testing::Test {
protected:
    void SetUp() override {
        // Sets up the module layout that the role-mapping tests below depend on; SetController
        // then hands the double's facets to the server.
        port.SetArmWithGripperAndAxes();
        server.SetController(port.Facets());
    }
    // Writes the coils into the table the way the library does, then runs the handler.
    void WriteCoils(int address, std::initializer_list<int> values) {
        int a = address;
        // Cells are written before the handler runs because the handler reads the new coil values
        // from the table; the address becomes the handler's 16-bit type, so callers pass only
        // in-range addresses.
        for (int v : values) server.GetTable().coils[a++] = static_cast<std::uint8_t>(v);
        server.OnWriteCoils(static_cast<std::uint16_t>(address), static_cast<int>(values.size()));
    }
    RecordingFacets port;
    ModbusServer server;
};

TEST_F(ModbusBits, StatusBitsFromTheControllerInBothTables) {
    port.state.errorCodes[2] = 0x0005;
    port.state.errorCodes[7] = 0x0200;
    port.state.kinState = 32;
    port.state.GSig[99] = true;
    port.state.DOut[0] = true;
    port.state.DIn[63] = true;
    port.modules.connected = true;
    port.modules.motorsEnabled = true;
    port.modules.allReferenced = true;
    port.operationMode = 0;
    port.zeroTorqueEnabled = true;
    port.main.loaded = true;
    port.main.runState = 2;
    port.selectedIsFile = true;

    struct Case {
        int address;
        int value;
    };
    const Case cases[] = {{10, 1}, {11, 1}, {12, 1}, {13, 0}, {14, 1},  {20, 0},  {21, 1},  {22, 0},
                          {23, 1}, {30, 1}, {29, 0}, {37, 0}, {43, 1},  {44, 0},  {50, 1},  {53, 1},
                          {54, 1}, {60, 1}, {110, 0}, {111, 1}, {120, 1}, {121, 0}, {122, 1}, {123, 0},
                          {124, 0}, {132, 1}, {299, 1}, {298, 0}, {300, 1}, {301, 0}, {427, 1}, {364, 0}};
    // The same controller state is served through both tables, so every case must hold in the
    // coils and in the discrete inputs alike.
    for (bool coils : {true, false}) {
        if (coils) {
            // One read of 428 bits refreshes addresses 0-427, which covers the highest case
            // address, 427.
            server.OnReadCoils(0, 428);
        } else {
            server.OnReadDiscreteInputs(0, 428);
        }
        const std::uint8_t* bits = coils ? server.GetTable().coils : server.GetTable().discreteInputs;
        for (const Case& c : cases) EXPECT_EQ(bits[c.address], c.value) << (coils ? "coil " : "input ") << c.address;
    }
}

TEST_F(ModbusBits, ReferencedFlagsAreMappedByRoleNotByRecordIndex) {
    // Records: joints 0-5, gripper 6, external axes 7-8, DIO 9: all referenced.
    std::fill(std::begin(port.modules.referenced), std::end(port.modules.referenced), true);
    // Reaching any address of the block fills all of it.
    server.OnReadDiscreteInputs(65, 1);
    const std::uint8_t* bits = server.GetTable().discreteInputs;
    // With every record referenced, the six robot joints fill 61-66, and the gripper's flag and
    // the external axes' flags appear at their role addresses.
    for (int a = 61; a <= 66; ++a) EXPECT_EQ(bits[a], 1) << a;
    EXPECT_EQ(bits[70], 1);
    EXPECT_EQ(bits[67], 1);
    EXPECT_EQ(bits[68], 1);
    for (int a : {69, 71, 72}) EXPECT_EQ(bits[a], 0) << a;

    // Only the second external axis referenced: 68, not 67 nor the gripper's 70.
    std::fill(std::begin(port.modules.referenced), std::end(port.modules.referenced), false);
    port.modules.referenced[8] = true;
    // Twelve bits starting at 61 read back the whole block 61-72, so the flag from record 8 must
    // appear only at 68.
    server.OnReadDiscreteInputs(61, 12);
    for (int a = 61; a <= 72; ++a) EXPECT_EQ(bits[a], a == 68 ? 1 : 0) << a;
}

TEST_F(ModbusBits, ReadsStopAtTheTableEnd) {
    TestSupport::LogCapture log;
    port.state.DIn[36] = true;
    port.state.DIn[63] = true;
    // The read asks for 400-499, but only 400-427 exist. Coil 364 + n mirrors DIn[n], so DIn[36]
    // lands on coil 400 and DIn[63] on the last coil, 427.
    server.OnReadCoils(400, 100);
    EXPECT_EQ(server.GetTable().coils[400], 1);
    EXPECT_EQ(server.GetTable().coils[427], 1);
    // An address that wraps past 65535 is beyond the table as well.
    server.OnReadCoils(65535, 2);
    // The handler must neither trip the watchdog nor log an exception line for reads that run past
    // the end.
    EXPECT_FALSE(log.Contains("Watchdog"));
    EXPECT_FALSE(log.Contains("Exception"));
}

TEST_F(ModbusBits, CommandCoilsActOnRisingEdgesAgainstWhatThePlcWrote) {
    WriteCoils(52, {1});
    // A repeated 1 is not a rising edge, so Reset is recorded only once. Writing 0 and then 1
    // makes a new edge.
    WriteCoils(52, {1});
    EXPECT_EQ(port.CountOf("Reset"), 1);
    WriteCoils(52, {0});
    WriteCoils(52, {1});
    EXPECT_EQ(port.CountOf("Reset"), 2);

    // A status read between the writes changes the table, not the reference.
    port.modules.motorsEnabled = false;
    // This read rewrites coils 50-60 from the controller state. The edge on 53 is still judged
    // against the last value the PLC wrote (0), not against the refreshed bit.
    server.OnReadCoils(50, 11);
    port.Clear();
    WriteCoils(53, {1});
    // Coil 53 runs a Reset before the motor command. Its next rising edge below records
    // EnableMotors 0 instead.
    EXPECT_EQ(port.Commands(), (std::vector<std::string>{"Reset", "EnableMotors 1"}));
    WriteCoils(53, {0});
    port.Clear();
    WriteCoils(53, {1});
    EXPECT_EQ(port.Commands(), (std::vector<std::string>{"EnableMotors 0"}));
}

TEST_F(ModbusBits, CoilActionsTable) {
    struct Case {
        int address;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {51, {"ShutdownSystem"}},
        {60, {"ReferenceAllJoints"}},
        {61, {"ReferenceJointAlt 0"}},
        {69, {"ReferenceJointAlt 8"}},
        {70, {"ReferenceJoint 6"}},  // the module after the six robot joints
        {72, {"ReferenceJoint 8"}},
        {73, {"ResetAllJointsToZero"}},
        {122, {"StartProgram"}},
        {123, {"PauseProgram"}},
        {124, {"StopProgram"}},
        {130, {"BrowserNext"}},
        {131, {"BrowserPrevious"}},
        {133, {"LoadCurrentDirectoryOrProgram"}},
        {134, {"GotoBasedir"}},
        {135, {"DeleteAll 0", "SaveProject"}},
        {136, {"DeleteAll 1", "SaveProject"}},
        {140, {}},
    };
    for (const Case& c : cases) {
        port.Clear();
        // Every case writes 1 and then 0, so each address starts the next loop pass low and its 1
        // stays a rising edge. Coil 61 + n maps to ReferenceJointAlt n, and 70-72 map to
        // ReferenceJoint 6-8. Address 140 must record nothing.
        WriteCoils(c.address, {1});
        EXPECT_EQ(port.Commands(), c.commands) << c.address;
        WriteCoils(c.address, {0});
    }
    // Zero torque follows every write, not only edges.
    port.Clear();
    WriteCoils(111, {1});
    WriteCoils(111, {1});
    WriteCoils(111, {0});
    EXPECT_EQ(port.Commands(),
              (std::vector<std::string>{"SetZeroTorqueMode 1", "SetZeroTorqueMode 1", "SetZeroTorqueMode 0"}));
}

// A refused command coil is told where the PLC reads text (the display messages, which the
// panel and the HVP clients show too); the outputs and signals, which the PLC reads back,
// and a command that is done add no message.
TEST_F(ModbusBits, ARefusedCommandCoilIsToldWhereThePlcReadsText) {
    // Each refusal text is what the double returns for that command; the server adds the "Modbus:
    // " prefix shown in the cases.
    port.RefuseCommand("Reset", "Reset refused: a program or move is running; pause or stop it first");
    port.RefuseCommand("EnableMotors", "Enable requested but E-Stop detected");
    port.RefuseCommand("StartProgram", "Start program requested but brake engaged (DOut 5)");
    port.RefuseCommand("MoveJoints", "Joint move requested but E-Stop detected");
    port.RefuseCommand("SetManualDOut", "DOut 5 is the brake output");
    port.modules.motorsEnabled = false;
    struct Case {
        int address;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {52, {"Modbus: Reset refused: a program or move is running; pause or stop it first"}},
        // Reset and enable both run: the enable's refusal is told.
        {53, {"Modbus: Enable requested but E-Stop detected"}},
        {122, {"Modbus: Start program requested but brake engaged (DOut 5)"}},
        {103, {"Modbus: Joint move requested but E-Stop detected"}},
        {305, {}},
        {124, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // A fresh capture for each case keeps messages from one coil out of the next case's check.
        TestSupport::ServerMessageCapture messages;
        WriteCoils(c.address, {1});
        EXPECT_EQ(messages.Texts(), c.messages);
        WriteCoils(c.address, {0});
    }
}

TEST_F(ModbusBits, MoveGroupLooksAtTheFirstWrittenCoilOnlyAndReadsTargetsFromHoldingRegisters) {
    std::uint16_t* h = server.GetTable().holding;
    const std::int32_t x = -1234;  // -12.34 mm
    h[130] = Modbus::Lower16(x);
    h[131] = Modbus::Upper16(x);
    h[134] = 10000;  // z 100 mm
    h[154] = 250;    // e1 2.5
    h[180] = 300;    // 30.0
    // Only coil 100 is examined. Because it is 0, the 1 on 101 starts no move; the group is then
    // cleared so the next write of 1 is an edge.
    WriteCoils(100, {0, 1, 0});
    EXPECT_TRUE(port.Commands().empty());
    WriteCoils(100, {0, 0, 0});
    WriteCoils(100, {1});
    // x is -1234 hundredths, read from the 32-bit pair 130-131. z is 10000 hundredths from 134,
    // with 135 left at 0. e1 is 250 hundredths, and register 180 holds 300 tenths, giving 30.
    EXPECT_EQ(port.Commands(), (std::vector<std::string>{"MoveCartesian 100 -12.34 0 100 0 0 0 2.5 0 0 30"}));

    port.Clear();
    h[142] = 4500;  // joint 1 45 degrees
    WriteCoils(104, {1});
    // Coil 104 starts a joint move. Joint 1 comes from register 142 as 4500 hundredths, and 2.5
    // and 30 are still taken from 154 and 180.
    EXPECT_EQ(port.Commands(), (std::vector<std::string>{"MoveJoints 104 45 0 0 0 0 0 2.5 0 0 30"}));
}

TEST_F(ModbusBits, SignalAndOutputBlocksFromTheAddressReachedToTheWrittenEnd) {
    std::vector<int> values(20, 0);
    for (int i = 0; i < 20; i += 2) values[static_cast<size_t>(i)] = 1;
    for (int i = 0; i < 20; ++i) server.GetTable().coils[290 + i] = static_cast<std::uint8_t>(values[static_cast<size_t>(i)]);
    // One write spanning 290-309 is split into two blocks: coils 290-299 become global signals
    // 90-99, and coils 300-309 become manual outputs 0-9, each with its own value in order.
    server.OnWriteCoils(290, 20);
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) expected.push_back("SetGlobalSignal " + std::to_string(90 + i) + " " + std::to_string(values[static_cast<size_t>(i)]));
    for (int i = 0; i < 10; ++i) expected.push_back("SetManualDOut " + std::to_string(i) + " " + std::to_string(values[static_cast<size_t>(10 + i)]));
    EXPECT_EQ(port.Commands(), expected);
}

TEST_F(ModbusBits, ResetTableRestoresTheCreationState) {
    WriteCoils(52, {1});
    server.GetTable().holding[180] = 7;
    server.GetTable().holding[170] = 1234;
    server.ResetTable();
    // ResetTable puts holding 180 back to 500, clears 170, and clears the coil written above.
    EXPECT_EQ(server.GetTable().holding[180], 500);
    EXPECT_EQ(server.GetTable().holding[170], 0);
    EXPECT_EQ(server.GetTable().coils[52], 0);
    // The previous values are 0 again: writing 1 is an edge once more.
    port.Clear();
    WriteCoils(52, {1});
    EXPECT_EQ(port.CountOf("Reset"), 1);
}

}  // namespace
