// Robot-file configuration, the receive dispatch with its alien check, the slow polls of
// the cycle and the parameter file.

#include "canopen_fixture.h"

#include <cstdio>
#include <filesystem>
#include <tuple>
#include <map>
#include <utility>

namespace {

using CanopenTest::CanopenBusTest;

// --- Robot file ---

struct ConfigCase {
    const char* name;
    std::string xml;
    const char* reason;  // expected failure reason, nullptr for none
};

// Builds a self-closing JointN element with gear scale 10, gear zero 5 and zero backlash. The ID
// is taken as text so that out-of-range values can be written; for example, Joint(1, "7") gives
// <Joint1 ID="7" GearScale="10" GearZero="5" GearPlay="0" GearPlayInc="0"/>.
std::string Joint(int i, const std::string& id) {
    return "<Joint" + std::to_string(i) + " ID=\"" + id + "\" GearScale=\"10\" GearZero=\"5\" GearPlay=\"0\" GearPlayInc=\"0\"/>";
}

// Wraps the bus attributes and the inner joint elements in Robot/BusConfiguration and appends a
// Referencing element with Mandatory="false". The Complete case relies on that element when it
// expects IsReferencingMandatory() to be false.
std::string Bus(const std::string& attributes, const std::string& inner) {
    return "<Robot><BusConfiguration " + attributes + ">" + inner + "</BusConfiguration><Referencing Mandatory=\"false\"/></Robot>";
}

// Every bus value here differs from what the other tests see when the attribute is left out
// (UsePDOs true, sync gap 0), so the Complete case can check that each one was read.
const std::string kGood = "CycleTimeMS=\"8\" GapMS=\"0.5\" SyncGapMS=\"0.2\" UsePDOs=\"false\" AllowAlienMessages=\"true\"";

class CanopenConfigTest : public ::testing::TestWithParam<ConfigCase> {};

// A joint ID off the node range is named with its joint and its line in the file.
TEST(CanopenConfig, AJointIdOffTheNodeRangeNamesItsJointAndLine) {
    TestSupport::TempDataRoot root;
    TestSupport::ScopedFailState failState;
    TestSupport::LogCapture capture;
    Hardware::HardwareProtocolCANopen protocol(nullptr, Hardware::CANopenProfileIPO);
    protocol.Init("robot", "type",
                  root.WriteFile("robot.xml", "<Robot>\n<BusConfiguration " + kGood + ">\n<Joints NrOfJoints=\"2\"/>\n" +
                                                  Joint(0, "4") + "\n" + Joint(1, "128") +
                                                  "\n</BusConfiguration></Robot>"));
    EXPECT_TRUE(capture.Contains(
        "ProtocolCANopen: joint ID 128 out of range (1..127)! (Joint1, line 5 of robot ini file)"))
        << capture.Joined();
    // Reason 69 is the same one the IdZero and Id128 cases expect for an ID outside 1..127.
    EXPECT_EQ("69 Protocol Ini file invalid", LogSingleton::instance()->get_seriousFailReason());
}

// Optional bus and joint attributes left out take their defaults without a line; one that is
// there but does not read is named.
TEST(CanopenConfig, OptionalAttributesLeftOutSayNothing) {
    TestSupport::TempDataRoot root;
    TestSupport::ScopedFailState failState;
    struct Case {
        const char* bus;
        const char* line;  // null: none about the attributes
    };
    // The first case leaves out SyncGapMS, UsePDOs and AllowAlienMessages. The second gives
    // UsePDOs a value that is not a boolean, so exactly one line about the BusConfiguration
    // attributes is expected.
    const Case cases[] = {
        {"CycleTimeMS=\"8\" GapMS=\"0.5\"", nullptr},
        {"CycleTimeMS=\"8\" GapMS=\"0.5\" UsePDOs=\"yes\"",
         "ProtocolCANopen: attribute \"UsePDOs\" in line \"BusConfiguration\" of robot ini file is not true or false, "
         "true taken: \"yes\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bus);
        TestSupport::LogCapture capture;
        Hardware::HardwareProtocolCANopen protocol(nullptr, Hardware::CANopenProfileIPO);
        protocol.Init("robot", "type",
                      root.WriteFile("robot.xml", Bus(c.bus, "<Joints NrOfJoints=\"1\"/><Joint0 ID=\"4\" "
                                                             "GearScale=\"10\" GearZero=\"5\"/>")));
        EXPECT_EQ(OPMODE_NORMAL, LogSingleton::instance()->get_opMode()) << capture.Joined();
        // No line may report an optional attribute as not found; a missing optional attribute
        // stays silent.
        EXPECT_EQ(capture.Count("not found"), 0) << capture.Joined();
        EXPECT_EQ(capture.Count("in line \"BusConfiguration\""), c.line == nullptr ? 0 : 1) << capture.Joined();
        if (c.line != nullptr) EXPECT_TRUE(capture.Contains(c.line)) << capture.Joined();
        // UsePDOs reads true in both cases: true when the attribute is left out, and true taken in
        // place of "yes" as the expected line says.
        EXPECT_TRUE(protocol.GetUsePDOs());
        EXPECT_FLOAT_EQ(0.0f, protocol.GetSyncGap());
        EXPECT_FLOAT_EQ(0.0f, protocol.GetJointData(0).GearPlay);
    }
}

TEST_P(CanopenConfigTest, RobotFileIsReadOrRefusedWithItsReason) {
    const ConfigCase& c = GetParam();
    TestSupport::TempDataRoot root;
    LogSingleton* log = LogSingleton::instance();
    log->set_opMode(OPMODE_NORMAL);
    log->set_seriousFailReason("na");
    Hardware::HardwareProtocolCANopen protocol(nullptr, Hardware::CANopenProfileIPO);
    protocol.Init("robot", "type", root.WriteFile("robot.xml", c.xml));
    if (c.reason == nullptr) {
        EXPECT_EQ(OPMODE_NORMAL, log->get_opMode());
        EXPECT_EQ(2, protocol.GetRobotJointCount());
        EXPECT_EQ(8, protocol.GetCycleTime());
        EXPECT_FLOAT_EQ(0.5f, protocol.GetGap());
        EXPECT_FLOAT_EQ(0.2f, protocol.GetSyncGap());
        EXPECT_FALSE(protocol.GetUsePDOs());
        EXPECT_TRUE(protocol.GetAllowAlienMessages());
        EXPECT_FALSE(protocol.IsReferencingMandatory());
        // Joint1 has node ID 7, so NodeRecord maps node 7 to record index 1.
        EXPECT_EQ(1, protocol.NodeRecord(7));
        EXPECT_FLOAT_EQ(10.0f, protocol.GetJointData(1).GearScale);
    } else {
        EXPECT_EQ(c.reason, log->get_seriousFailReason());
        EXPECT_EQ(OPMODE_SERIOUS_FAILURE, log->get_opMode());
    }
    // The operation mode is restored because a failure case leaves the shared log singleton in
    // serious failure for the tests that follow.
    log->set_opMode(OPMODE_NORMAL);
}

// Each reason has its own number. A Joint0 nested inside Joints is not found (68), a missing GapMS
// gives 65, a zero cycle time gives 36 even though GapMS is present, and seven joints are refused
// with 67. The value 1e309 exceeds the largest double, so it fails as out of range (71).
INSTANTIATE_TEST_SUITE_P(
    Files, CanopenConfigTest,
    ::testing::Values(
        ConfigCase{"Complete", Bus(kGood, "<Joints NrOfJoints=\"2\"/>" + Joint(0, "4") + Joint(1, "7")), nullptr},
        ConfigCase{"JointInsideJoints", Bus(kGood, "<Joints NrOfJoints=\"1\">" + Joint(0, "4") + "</Joints>"),
                   "68 Protocol Ini file not complete"},
        ConfigCase{"IdZero", Bus(kGood, "<Joints NrOfJoints=\"1\"/>" + Joint(0, "0")), "69 Protocol Ini file invalid"},
        ConfigCase{"Id128", Bus(kGood, "<Joints NrOfJoints=\"1\"/>" + Joint(0, "128")),
                   "69 Protocol Ini file invalid"},
        ConfigCase{"NoGap", Bus("CycleTimeMS=\"8\"", "<Joints NrOfJoints=\"0\"/>"), "65 Protocol Ini file not complete"},
        ConfigCase{"ZeroCycle", Bus("CycleTimeMS=\"0\" GapMS=\"0\"", "<Joints NrOfJoints=\"0\"/>"),
                   "36 Robot Ini file not complete"},
        ConfigCase{"TooManyJoints", Bus(kGood, "<Joints NrOfJoints=\"7\"/>"), "67 Protocol Ini file not complete"},
        ConfigCase{"NotXml", "<Robot><BusConfiguration", "62 Protocol Ini file not valid"},
        // A value that is no finite number counts as missing.
        ConfigCase{"GapNan", Bus("CycleTimeMS=\"8\" GapMS=\"nan\"", "<Joints NrOfJoints=\"0\"/>"),
                   "65 Protocol Ini file not complete"},
        ConfigCase{"GearScaleNan",
                   Bus(kGood, "<Joints NrOfJoints=\"1\"/><Joint0 ID=\"4\" GearScale=\"nan\" GearZero=\"5\"/>"),
                   "70 Protocol Ini file not complete"},
        ConfigCase{"GearZeroOutOfRange",
                   Bus(kGood, "<Joints NrOfJoints=\"1\"/><Joint0 ID=\"4\" GearScale=\"10\" GearZero=\"1e309\"/>"),
                   "71 Protocol Ini file not complete"}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// The optional waits and backlash values: a sync gap that is no finite number is named and
// taken as a missing one (0).
// A sync gap has its default for a value it cannot use; a backlash has none: a backlash
// that is there but no finite number makes the file not valid, as a missing one is a gap of
// the robot file (its table). Both keep 0.
TEST(CanopenConfig, NonFiniteSyncGapCountsAsMissingAndANonFiniteBacklashMakesTheFileNotValid) {
    TestSupport::TempDataRoot root;
    LogSingleton* log = LogSingleton::instance();
    struct Case {
        const char* bus;
        const char* gearPlay;
        const char* line;
        const char* reason;  // nullptr: operation mode stays normal
    };
    const Case cases[] = {
        {"SyncGapMS=\"inf\"", "GearPlay=\"0\" GearPlayInc=\"0\"",
         "ProtocolCANopen: attribute \"SyncGapMS\" in line \"BusConfiguration\" of robot ini file is no wait of 0 "
         "ms or more, 0 taken: \"inf\"",
         nullptr},
        {"SyncGapMS=\"0\"", "GearPlay=\"nan\" GearPlayInc=\"0\"",
         "ProtocolCANopen: attribute \"GearPlay\" in line \"Joint0\" of robot ini file is not a finite number: \"nan\"",
         "62 Protocol Ini file not valid"},
        {"SyncGapMS=\"0\"", "GearPlay=\"0\" GearPlayInc=\"-inf\"",
         "ProtocolCANopen: attribute \"GearPlayInc\" in line \"Joint0\" of robot ini file is not a finite number: "
         "\"-inf\"",
         "62 Protocol Ini file not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bus) + " " + c.gearPlay);
        // Mode and reason are reset for each case, because the backlash cases leave the
        // application in serious failure.
        log->set_opMode(OPMODE_NORMAL);
        log->set_seriousFailReason("");
        Hardware::HardwareProtocolCANopen protocol(nullptr, Hardware::CANopenProfileIPO);
        TestSupport::LogCapture capture;
        protocol.Init("robot", "type",
                      root.WriteFile("robot.xml", Bus(std::string("CycleTimeMS=\"8\" GapMS=\"0.5\" ") + c.bus,
                                                      std::string("<Joints NrOfJoints=\"1\"/><Joint0 ID=\"4\" "
                                                                  "GearScale=\"10\" GearZero=\"5\" ") +
                                                          c.gearPlay + "/>")));
        EXPECT_TRUE(capture.Contains(c.line)) << capture.Joined();
        EXPECT_EQ(c.reason == nullptr ? OPMODE_NORMAL : OPMODE_SERIOUS_FAILURE, log->get_opMode());
        if (c.reason != nullptr) {
            EXPECT_EQ(c.reason, log->get_seriousFailReason());
        }
        // All three values read 0 in every case, whether the file value was rejected or was a
        // valid 0.
        EXPECT_FLOAT_EQ(0.0f, protocol.GetSyncGap());
        EXPECT_FLOAT_EQ(0.0f, protocol.GetJointData(0).GearPlay);
        EXPECT_FLOAT_EQ(0.0f, protocol.GetJointData(0).GearPlayInc);
    }
    log->set_opMode(OPMODE_NORMAL);
    log->set_seriousFailReason("");
}

TEST(CanopenRecords, DIOModulesExternalAxesAndTheirLimits) {
    TestSupport::TempDataRoot root;
    Hardware::HardwareProtocolCANopen protocol(nullptr, Hardware::CANopenProfileCSP);
    protocol.Init("robot", "type", root.WriteFile("robot.xml", Bus(kGood, "<Joints NrOfJoints=\"0\"/>")));
    // Right after Init, with no joints, motors report disabled.
    EXPECT_FALSE(protocol.GetMotorEnabled());

    protocol.InitDIOModules(0x21);
    // Both 0 and 128 lie outside 1..127. Each ID is refused on its own with reason 74 and a line
    // naming that ID.
    for (const int id : {0, 128}) {
        // Off the node range: left out, and the controller stops with the ID check's reason.
        SCOPED_TRACE(id);
        TestSupport::ScopedFailState failState;
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        TestSupport::LogCapture capture;
        protocol.InitDIOModules(id);
        EXPECT_EQ(OPMODE_SERIOUS_FAILURE, LogSingleton::instance()->get_opMode());
        EXPECT_EQ("74 CAN ID out of range", LogSingleton::instance()->get_seriousFailReason());
        EXPECT_TRUE(capture.Contains("CANopen: CAN ID " + std::to_string(id) + " for DIO module is out of range (1..127)"));
    }
    ExternalAxis axis(0, "Linear", ExternalAxis::Velocity);
    axis.ID = 9;
    axis.GearScale = 20.0;
    protocol.InitExternalJoint(axis);  // lands before the DIO module
    EXPECT_EQ(2, protocol.GetModuleTotal());
    EXPECT_EQ(0, protocol.NodeRecord(9));
    EXPECT_EQ(1, protocol.NodeRecord(0x21));
    // An axis built with ExternalAxis::Velocity gets JointModeVelocity in its record.
    EXPECT_EQ(Hardware::JointModeVelocity, protocol.GetJointData(0).jointMode.load());

    // An ID above 127 becomes 0 and ends the list.
    protocol.SetDIOModuleIDs(0x22, 200, 0x24);
    // The outputs start at 1, so the zeros written for the cut-off list are visible.
    unsigned char a = 1, b = 1, c = 1;
    protocol.GetDIOModuleIDs(a, b, c);
    EXPECT_EQ(0x22, a);
    EXPECT_EQ(0, b);
    EXPECT_EQ(0, c);
    // Only 0x22 remains before the 200 that ends the list, so the count is 1.
    EXPECT_EQ(1, protocol.GetDIOModuleCount());
    // SetDIOModuleIDs replaces the module list, so 0x21 loses its record.
    EXPECT_EQ(-1, protocol.NodeRecord(0x21));
    EXPECT_EQ(1, protocol.NodeRecord(0x22));
    protocol.SetDIOModuleIDs(0x22, 0x23, 0x24);
    EXPECT_EQ(3, protocol.GetDIOModuleCount());
    // The total of 4 is the external axis plus three modules, which sit in records 1 to 3.
    EXPECT_EQ(4, protocol.GetModuleTotal());
    EXPECT_EQ(2, protocol.NodeRecord(0x23));
    EXPECT_EQ(3, protocol.NodeRecord(0x24));
    EXPECT_EQ(1, protocol.GetJointData(3).moduleType);

    // Rail outputs outside the module range or bit range are ignored.
    protocol.SetRailIO(1, 3, true);
    protocol.SetRailIO(3, 3, true);
    protocol.SetRailIO(1, 64, true);
    EXPECT_EQ(0x8u, protocol.GetCANopenData(2).digitalOutputs.load());
    EXPECT_EQ(0u, protocol.GetCANopenData(1).digitalOutputs.load());
}

// --- Receive dispatch ---

struct FrameCase {
    int id;
    bool alien;
    int consumed;
};

TEST(CanopenReceive, AlienFramesStopTheApplicationAndUnknownNodesAreNotConsumed) {
    TestSupport::TempDataRoot root;
    Hardware::HardwareProtocolCANopen protocol(nullptr, Hardware::CANopenProfileCSP);
    protocol.Init("robot", "type",
                  root.WriteFile("robot.xml", Bus("CycleTimeMS=\"8\" GapMS=\"0\"", "<Joints NrOfJoints=\"1\"/>" + Joint(0, "1"))));
    // With joint 0 on node 1, frames the controller itself sends are alien: NMT 0x000, SYNC 0x080,
    // 0x100, the RPDO 0x201 and the SDO request 0x601, as are answers addressed from node 0
    // (0x580, 0x700). Answers from node 1 are consumed. A heartbeat from node 5 has no record, so
    // it is neither consumed nor alien, and 0x77F and 0x7E5 are not alien either.
    const FrameCase cases[] = {
        {0x601, true, 0},  {0x581, false, 1}, {0x000, true, 0}, {0x080, true, 0}, {0x100, true, 0},
        {0x201, true, 0},  {0x580, true, 0},  {0x700, true, 0}, {0x701, false, 1}, {0x705, false, 0},
        {0x181, false, 1}, {0x081, false, 1}, {0x77F, false, 0}, {0x7E5, false, 0},
    };
    LogSingleton* log = LogSingleton::instance();
    const unsigned char data[8] = {0x05, 0, 0, 0, 0, 0, 0, 0};
    for (const FrameCase& c : cases) {
        // The mode and reason are reset for each frame, so every frame's result is judged on its
        // own.
        log->set_opMode(OPMODE_NORMAL);
        log->set_seriousFailReason("na");
        // A heartbeat must be one byte, or the length check rejects it before the node lookup.
        const int length = c.id >= 0x700 && c.id <= 0x77F ? 1 : 8;  // a heartbeat is one byte
        const int result = protocol.ReceiveCallback(c.id, length, data, 0, timespec{});
        EXPECT_EQ(c.consumed, result) << std::hex << c.id;
        EXPECT_EQ(c.alien ? "79 alien CAN msg" : "na", log->get_seriousFailReason()) << std::hex << c.id;
        EXPECT_EQ(c.alien ? OPMODE_SERIOUS_FAILURE : OPMODE_NORMAL, log->get_opMode()) << std::hex << c.id;
    }
    // While the application is stopped nothing is consumed.
    log->set_opMode(OPMODE_SERIOUS_FAILURE);
    // While in serious failure, even a well-formed SDO answer from a known node returns 0.
    EXPECT_EQ(0, protocol.ReceiveCallback(0x581, 8, data, 0, timespec{}));
    log->set_opMode(OPMODE_NORMAL);
    EXPECT_EQ(5, protocol.GetCANopenData(0).nmtState.load());
}

// --- Slow polls without and with PDOs ---

struct PollCase {
    const char* name;
    bool usePDOs;
    std::map<std::pair<int, int>, int> firstCycle;  // (index, subindex) -> cycle of its first request
};

class CanopenPollTest : public CanopenBusTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(CanopenPollTest, SlowPollsFireOnTheirCycles) {
    const PollCase& c = GetParam();
    CanopenSim::DriveConfig d1;
    d1.nodeId = 1;
    ASSERT_TRUE(sim.AddDrive(d1));
    CanopenSim::DriveConfig d2;
    d2.nodeId = 2;
    d2.supplyMillivolt = 24000;
    ASSERT_TRUE(sim.AddDrive(d2));
    ASSERT_EQ(0, sim.Start(hubPath));
    CanopenTest::BusOptions options;
    options.usePDOs = c.usePDOs;
    Build(Hardware::CANopenProfileCSP, options, false);
    ASSERT_TRUE(protocol->GetCANInterface().Connect());
    // Frames are read once the reader thread runs; an answer shows it does.
    protocol->RequestStatusWord(0);
    ASSERT_TRUE(CanopenTest::WaitFor([&] { return protocol->RecordStatus(0) != Hardware::ControlWordFault; }));
    protocol->EnableCommunication();
    QuietClear();

    // After each cycle a marker frame of our own: the simulator sees the frames of one
    // endpoint in order, so every request belongs to the cycle before the next marker.
    DataTypes::RobotState target;
    // 0x7E0 is outside every range the protocol reads, so the marker only separates cycles in the
    // simulator's log.
    const int kMarker = 0x7E0;
    // There are 121 cycles so that the last poll in the table, 0x4014:1 on cycle 121, is seen.
    for (int cycle = 1; cycle <= 121; ++cycle) {
        protocol->SetJoints(target);
        const unsigned char mark[1] = {static_cast<unsigned char>(cycle)};
        protocol->GetCANInterface().WriteMessage(kMarker, 1, mark);
        // One cycle at a time, as the robot loop paces them.
        ASSERT_TRUE(sim.WaitUntil([&] { return static_cast<int>(sim.ReceivedOn(kMarker).size()) == cycle; },
                                  CanopenTest::kTimeout))
            << "cycle " << cycle;
    }
    std::map<std::pair<int, int>, int> seen;
    // Counting starts at 1 and rises at each marker, so every request is counted in the cycle
    // whose marker follows it.
    int cycle = 1;
    for (const auto& r : sim.Received()) {
        const can_frame& f = r.frame;
        if (static_cast<int>(f.can_id) == kMarker) ++cycle;
        // Only SDO upload requests (command byte 0x40) to node 1 are counted. The index is
        // little-endian in bytes 1 and 2, and the subindex is in byte 3.
        if (f.can_id != 0x601 || f.data[0] != 0x40) continue;
        const int index = f.data[1] | (f.data[2] << 8);
        // Statusword reads are left out, so only the slow polls enter the comparison.
        if (index == 0x6041) continue;
        // emplace does not overwrite an existing key, so each object keeps the cycle of its first
        // request.
        seen.emplace(std::make_pair(index, static_cast<int>(f.data[3])), cycle);
    }
    EXPECT_EQ(c.firstCycle, seen);
    EXPECT_EQ(0, protocol->GetCycleCounter());

    // The average of the drives' supplies, in millivolts.
    if (!c.usePDOs) {
        protocol->ReadVoltagePower();
        EXPECT_TRUE(CanopenTest::WaitFor([&] {
            protocol->ReadVoltagePower();
            return protocol->GetSupplyVoltageRaw() == 36000;
        }));
    }
}

// Without PDOs, the polls fall on cycles 20, 40, 60, 80, 100 and 121, with 0x2039:3 and 0x2039:4
// sharing cycle 60. With PDOs, only the 0x1003 poll on cycle 80 is left.
INSTANTIATE_TEST_SUITE_P(
    Modes, CanopenPollTest,
    ::testing::Values(PollCase{"WithoutPDOs",
                               false,
                               {{{0x6064, 0}, 20},
                                {{0x4014, 3}, 40},
                                {{0x2039, 3}, 60},
                                {{0x2039, 4}, 60},
                                {{0x1003, 0}, 80},
                                {{0x1001, 0}, 100},
                                {{0x4014, 1}, 121}}},
                      PollCase{"WithPDOs", true, {{{0x1003, 0}, 80}}}),
    [](const ::testing::TestParamInfo<PollCase>& info) { return info.param.name; });

// --- Parameter file ---

TEST_F(CanopenBusTest, ParameterFileWritesValidEntriesKeepsHomingValuesAndReadsBack) {
    CanopenSim::DriveConfig d1;
    d1.nodeId = 1;
    ASSERT_TRUE(sim.AddDrive(d1));
    ASSERT_EQ(0, sim.Start(hubPath));
    Build(Hardware::CANopenProfileCSP, {}, false);
    ASSERT_TRUE(protocol->GetCANInterface().Connect());
    const std::string type = "ParamRobot";
    // The parameter file is looked up as Data/Robots/<type>/CANopenParameter.xml under the root
    // path.
    const std::string path = LogSingleton::instance()->get_rootPath() + "Data/Robots/" + type;
    TestSupport::TempDataRoot scratch;
    // Addresses are accepted with and without a 0x prefix, as the two 607C entries show. A size of
    // 3 and node ID 200 are refused. The node 5 entry has no Name and is logged with "n/a".
    const std::string file = scratch.WriteFile(
        "p.xml",
        "<CANopenParameter>"
        "<Parameter NodeID=\"1\" Name=\"offset\" AdressHex=\"607C\" SubAdressHex=\"0\" SizeInByte=\"4\" ValueDec=\"-500\"/>"
        "<Parameter NodeID=\"1\" Name=\"offset2\" AdressHex=\"0x607C\" SubAdressHex=\"0\" SizeInByte=\"4\" ValueDec=\"-600\"/>"
        "<Parameter NodeID=\"1\" Name=\"speed1\" AdressHex=\"6099\" SubAdressHex=\"1\" SizeInByte=\"4\" ValueDec=\"1000\"/>"
        "<Parameter NodeID=\"1\" Name=\"method\" AdressHex=\"6098\" SubAdressHex=\"0\" SizeInByte=\"1\" ValueDec=\"-18\"/>"
        "<Parameter NodeID=\"1\" Name=\"limit\" AdressHex=\"3701\" SubAdressHex=\"0\" SizeInByte=\"2\" ValueDec=\"3\"/>"
        "<Parameter NodeID=\"1\" Name=\"odd\" AdressHex=\"2000\" SubAdressHex=\"0\" SizeInByte=\"3\" ValueDec=\"7\"/>"
        "<Parameter NodeID=\"200\" Name=\"far\" AdressHex=\"2000\" SubAdressHex=\"0\" SizeInByte=\"1\" ValueDec=\"7\"/>"
        "<Parameter NodeID=\"5\" AdressHex=\"607C\" SubAdressHex=\"0\" SizeInByte=\"4\" ValueDec=\"9\"/>"
        "</CANopenParameter>");
    std::filesystem::create_directories(path);
    std::filesystem::copy_file(file, path + "/CANopenParameter.xml", std::filesystem::copy_options::overwrite_existing);
    TestSupport::LogCapture log;

    protocol->InitCANopenParameterFile(type);
    // The directory is removed right after the call, because InitCANopenParameterFile has read the
    // file by then.
    std::filesystem::remove_all(path);

    std::vector<std::tuple<int, int, int, std::uint32_t>> writes;
    EXPECT_TRUE(sim.WaitUntil([&] { return sim.SdoWrites().size() >= 5; }, CanopenTest::kTimeout));
    for (const auto& w : sim.SdoWrites(1)) writes.emplace_back(w.index, w.subindex, w.size, w.value);
    // Values are sent in two's complement at their size: -500 as a 32-bit value, and -18 in one
    // byte as 256 - 18 = 238 = 0xEE.
    const std::vector<std::tuple<int, int, int, std::uint32_t>> expected = {
        {0x607C, 0, 4, static_cast<std::uint32_t>(-500)},
        {0x607C, 0, 4, static_cast<std::uint32_t>(-600)},
        {0x6099, 1, 4, 1000},
        {0x6098, 0, 1, 0xEE},
        {0x3701, 0, 2, 3}};
    EXPECT_EQ(expected, writes);
    // Node 5 has no record: its write goes out but is not kept.
    int toNode5 = 0;
    // 0x23 is the command byte of an expedited four-byte SDO download, so exactly one write
    // reached node 5.
    for (const auto& f : sim.ReceivedOn(0x605)) toNode5 += f.frame.data[0] == 0x23 ? 1 : 0;
    EXPECT_EQ(1, toNode5);
    EXPECT_TRUE(log.Contains("INVALID Parameter - ID: 1 Adr: 0x2000:0x00 Size: 3 Name: odd Value: 7"));
    EXPECT_TRUE(log.Contains("INVALID Parameter - ID: 200 Adr: 0x2000:0x00 Size: 1 Name: far Value: 7"));
    EXPECT_TRUE(log.Contains("Parameter - ID: 5 Adr: 0x607C:0x00 Size: 4 Name: n/a Value: 9"));

    // The drive's read-back answers land in the same fields.
    const Hardware::CANopenRecordData& c = protocol->GetCANopenData(0);
    // The later 607C entry (-600) wins over the earlier -500 in the read-back field.
    EXPECT_TRUE(CanopenTest::WaitFor([&] { return c.homeOffset.load() == -600; }));
    EXPECT_EQ(1000, c.homingSpeed1.load());
    // The one-byte answer 0xEE is read back sign-extended as -18.
    EXPECT_EQ(-18, c.homingMethod.load());
    EXPECT_EQ(3, c.limitSwitchErrorOptionCode.load());
    std::vector<int> readBack;
    for (const auto& f : sim.ReceivedOn(0x601)) {
        if (f.frame.data[0] == 0x40) readBack.push_back(f.frame.data[1] | (f.frame.data[2] << 8));
    }
    EXPECT_EQ((std::vector<int>{0x6098, 0x607C, 0x6099, 0x6099, 0x3701, 0x3243}), readBack);
}

TEST_F(CanopenBusTest, ParameterFileMissingOrBroken) {
    CanopenSim::DriveConfig d1;
    d1.nodeId = 1;
    ASSERT_TRUE(sim.AddDrive(d1));
    ASSERT_EQ(0, sim.Start(hubPath));
    Build(Hardware::CANopenProfileCSP, {}, false);
    ASSERT_TRUE(protocol->GetCANInterface().Connect());
    const std::string root = LogSingleton::instance()->get_rootPath() + "Data/Robots/";
    LogSingleton* log = LogSingleton::instance();

    // Missing: nothing written, nothing read back, no failure.
    protocol->InitCANopenParameterFile("NoSuchRobotType");
    EXPECT_EQ(OPMODE_NORMAL, log->get_opMode());

    // Empty: still read back.
    std::filesystem::create_directories(root + "EmptyParams");
    { std::FILE* f = std::fopen((root + "EmptyParams/CANopenParameter.xml").c_str(), "w"); std::fputs("<CANopenParameter/>", f); std::fclose(f); }
    protocol->InitCANopenParameterFile("EmptyParams");
    EXPECT_TRUE(sim.WaitUntil([&] { return sim.ReceivedOn(0x601).size() == 6; }, CanopenTest::kTimeout));

    // Broken XML stops the application.
    std::filesystem::create_directories(root + "BrokenParams");
    { std::FILE* f = std::fopen((root + "BrokenParams/CANopenParameter.xml").c_str(), "w"); std::fputs("<CANopenParameter><Par", f); std::fclose(f); }
    protocol->InitCANopenParameterFile("BrokenParams");
    // Malformed XML sets serious failure with reason 80.
    EXPECT_EQ(OPMODE_SERIOUS_FAILURE, log->get_opMode());
    EXPECT_EQ("80 Could not read CANopen parameters", log->get_seriousFailReason());
    std::filesystem::remove_all(root + "EmptyParams");
    std::filesystem::remove_all(root + "BrokenParams");
    // None of the three files produced an SDO write: one was missing, one was empty and one failed
    // to parse.
    EXPECT_TRUE(sim.SdoWrites().empty());
}

}  // namespace
