// The reference pages under docs/reference/ against the code: every keyword, address,
// topic, robot type, element, attribute and button the code accepts is on its page, and
// every one the page names is one the code accepts. Where the code keeps a table (the robot
// file's elements and attributes among them), the table itself is read; the Modbus map and
// the panel's buttons are driven address by address and byte by byte; where the code compares
// words one by one (VAR, SYSTEM, the robot types) its sources are read, and the robot-file
// readers' sources beside their tables.

#include "reference_page.h"

#include "ComServerConfig.h"
#include "RecordingFacets.h"
#include "control/panel/Display4DS.h"
#include "core/LogSingleton.h"
#include "fieldbus/ModbusMapping.h"
#include "fieldbus/ModbusServer.h"
#include "kinematics/RobotFileSchema.h"
#include "kinematics/RobotKinematic.h"
#include "program/CommandCircular.h"
#include "program/CommandJoint.h"
#include "program/CommandLinear.h"
#include "program/CommandRelative.h"
#include "remote/ComServer.h"
#include "remote/ComServerHandlers.h"
#include "testsupport/PseudoTerminal.h"
#include "testsupport/TestSupport.h"
#include "testsupport/WaitUntil.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Reference::Keyword;
using Reference::Numbers;
using Reference::Page;
using Reference::NamesReadBy;
using Reference::PageAgainstNames;
using Reference::ReadFile;
using Reference::SectionBody;
using Reference::SourcePath;
using Reference::TableRows;

// The first-column keywords of a section's tables, with their rows.
std::map<std::string, std::vector<std::string>> RowsByKeyword(const std::string& page, const std::string& heading) {
    std::map<std::string, std::vector<std::string>> rows;
    for (const auto& row : TableRows(SectionBody(page, heading))) {
        if (!row.empty()) rows[Keyword(row[0])] = row;
    }
    return rows;
}

// Every keyword of the code is a row of the section, and every row a keyword of the code;
// with roles given, the "Active only" column (the second) says "yes" or "no" as the code.
void ExpectSameKeywords(const std::string& page, const std::string& heading, const std::set<std::string>& code,
                        const std::map<std::string, bool>& activeOnly = {}) {
    SCOPED_TRACE("section " + heading);
    const auto rows = RowsByKeyword(page, heading);
    EXPECT_FALSE(code.empty()) << "the code's keywords were not found";
    for (const std::string& keyword : code) {
        const auto row = rows.find(keyword);
        if (row == rows.end()) {
            ADD_FAILURE() << "the code accepts " << keyword << ", the page does not name it";
            continue;
        }
        const auto role = activeOnly.find(keyword);
        if (role == activeOnly.end()) continue;
        ASSERT_GE(row->second.size(), 2u) << keyword;
        EXPECT_EQ(row->second[1], role->second ? "yes" : "no") << keyword << ": active only";
    }
    for (const auto& [keyword, row] : rows) {
        EXPECT_EQ(code.count(keyword), 1u) << "the page names " << keyword << ", which the code does not accept";
    }
}

std::set<std::string> CapturedIn(const std::string& relative, const std::string& pattern, const std::string& from = "",
                                 const std::string& to = "") {
    std::string source = ReadFile(SourcePath(relative));
    EXPECT_FALSE(source.empty()) << relative;
    if (!from.empty()) {
        const std::size_t begin = source.find(from);
        EXPECT_NE(begin, std::string::npos) << from << " in " << relative;
        if (begin == std::string::npos) return {};
        const std::size_t end = to.empty() ? std::string::npos : source.find(to, begin + from.size());
        source = source.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    const std::vector<std::string> found = Reference::Captured(source, pattern);
    return {found.begin(), found.end()};
}

TEST(ReferencePages, HvpPageHoldsEveryKeywordWithItsRole) {
    const std::string page = Page("hvp.md");
    ASSERT_FALSE(page.empty());

    // The message types: each the type's whole name or the prefix the server compares.
    const std::set<std::string> prefixes =
        CapturedIn("src/remote/ComServer.cpp", R"re((?:StartsWith\(type, |type == )"(\w+)")re");
    const auto types = RowsByKeyword(page, "Message types");
    for (const std::string& prefix : prefixes) {
        bool named = false;
        for (const auto& [type, row] : types) named = named || type.rfind(prefix, 0) == 0;
        EXPECT_TRUE(named) << "message type " << prefix << " is not on the page";
    }
    EXPECT_GE(prefixes.size(), 7u);

    std::set<std::string> cmd;
    std::map<std::string, bool> cmdRoles;
    for (const auto* rows : {&Remote::SessionCmdRows(), &Remote::OperatorCmdRows(), &Remote::ProgramCmdRows(),
                             &Remote::MoveCmdRows()}) {
        for (const Remote::CmdRow& row : *rows) {
            cmd.insert(row.keyword);
            cmdRoles[row.keyword] = row.activeOnly;
        }
    }
    ExpectSameKeywords(page, "CMD", cmd, cmdRoles);
    // "Move"'s own words are in its row.
    const std::string moveRow = Reference::Trim(RowsByKeyword(page, "CMD")["Move"].size() > 2
                                                    ? RowsByKeyword(page, "CMD")["Move"][2]
                                                    : std::string());
    for (const std::string& form :
         CapturedIn("src/remote/ComServerMove.cpp", R"re(\{"(\w+)", Control::DirectMove::)re")) {
        EXPECT_NE(moveRow.find(form), std::string::npos) << "Move " << form;
    }
    EXPECT_NE(moveRow.find("Stop"), std::string::npos);

    std::set<std::string> config;
    std::map<std::string, bool> configRoles;
    for (const auto* rows : {&Remote::ConfigIoRows(), &Remote::ConfigLimitsRows(), &Remote::ConfigPlcRows(),
                             &Remote::ConfigCameraAxesRows(), &Remote::ConfigModbusCloudRows()}) {
        for (const Remote::ConfigRow& row : *rows) {
            config.insert(row.keyword);
            configRoles[row.keyword] = row.activeOnly;
        }
    }
    ExpectSameKeywords(page, "CONFIG", config, configRoles);

    // The families the server compares word by word.
    ExpectSameKeywords(page, "VAR", CapturedIn("src/remote/ComServerVarMessages.cpp", R"re(keyword == "(\w+)")re"));
    ExpectSameKeywords(page, "PROG", CapturedIn("src/remote/ComServerProgLines.cpp", R"re(\{"(\w+)", Line::)re"));
    ExpectSameKeywords(page, "SYSTEM",
                       CapturedIn("src/remote/ComServerSystem.cpp", R"re(keyword == "(\w+)")re",
                                  "void ComServer::HandleSystem", "void ComServer::"));
    ExpectSameKeywords(page, "CANBridge",
                       CapturedIn("src/remote/ComServerSystem.cpp", R"re(keyword == "(\w+)")re",
                                  "void ComServer::HandleCanBridge", "void ComServer::"));
}

// --- Modbus ------------------------------------------------------------------------

class ModbusProbe {
public:
    ModbusProbe() {
        port.SetArmWithGripperAndAxes();
        server.SetController(port.Facets());
    }

    // Addresses whose read the map fills: each is preset with a value no read gives.
    template <typename T>
    std::set<int> Read(T* Modbus::Table::*table, int size, void (Modbus::ModbusServer::*read)(std::uint16_t, int),
                       T sentinel) {
        std::set<int> served;
        for (int a = 0; a < size; ++a) {
            T* values = server.GetTable().*table;
            values[a] = sentinel;
            (server.*read)(static_cast<std::uint16_t>(a), 1);
            if (values[a] != sentinel) served.insert(a);
        }
        return served;
    }

    // Coils whose rising edge (or any write) makes a call.
    std::set<int> CoilWrites() {
        std::set<int> acting;
        for (int a = 0; a < Modbus::kCoilCount; ++a) {
            WriteCoil(a, 0);
            port.Clear();
            WriteCoil(a, 1);
            if (!port.Commands().empty()) acting.insert(a);
            WriteCoil(a, 0);
        }
        return acting;
    }

    // Holding registers a write acts on, and those the move coils read their targets from.
    std::set<int> HoldingWrites() {
        std::set<int> acting;
        std::uint16_t* holding = server.GetTable().holding;
        for (int a = 0; a < Modbus::kHoldingRegisterCount; ++a) {
            server.ResetTable();
            port.Clear();
            holding[a] = 1;
            server.OnWriteHoldingRegisters(static_cast<std::uint16_t>(a), 1);
            if (!port.Commands().empty()) acting.insert(a);
        }
        server.ResetTable();
        const std::vector<std::string> baseline = Moves();
        for (int a = 0; a < Modbus::kHoldingRegisterCount; ++a) {
            server.ResetTable();
            holding[a] = 1234;
            if (Moves() != baseline) acting.insert(a);
        }
        server.ResetTable();
        return acting;
    }

    ModbusTest::RecordingFacets port;
    Modbus::ModbusServer server;

private:
    void WriteCoil(int a, int value) {
        server.GetTable().coils[a] = static_cast<std::uint8_t>(value);
        server.OnWriteCoils(static_cast<std::uint16_t>(a), 1);
    }
    // The calls of every move coil raised once, the holding registers as they stand.
    std::vector<std::string> Moves() {
        port.Clear();
        for (int coil = 100; coil <= 104; ++coil) {
            WriteCoil(coil, 0);
            WriteCoil(coil, 1);
            WriteCoil(coil, 0);
        }
        return port.Commands();
    }
};

// Every address the code serves lies in a row of the section, and every row holds one.
void ExpectSameAddresses(const std::string& page, const std::string& heading, const std::set<int>& served) {
    SCOPED_TRACE("section " + heading);
    ASSERT_FALSE(served.empty());
    std::set<int> listed;
    for (const auto& row : TableRows(SectionBody(page, heading))) {
        const std::set<int> addresses = Numbers(row.at(0));
        EXPECT_FALSE(addresses.empty()) << "a row without an address: " << row.at(0);
        bool any = false;
        for (int a : addresses) any = any || served.count(a) != 0;
        EXPECT_TRUE(any) << "the page lists " << row.at(0) << ", where the map serves nothing";
        listed.insert(addresses.begin(), addresses.end());
    }
    std::set<int> missing;
    for (int a : served) {
        if (listed.count(a) == 0) missing.insert(a);
    }
    EXPECT_TRUE(missing.empty()) << "the map serves " << Reference::Ranges(missing) << ", the page does not list it";
}

TEST(ReferencePages, ModbusPageHoldsEveryAddressTheMapServes) {
    const std::string page = Page("modbus.md");
    ASSERT_FALSE(page.empty());
    ModbusProbe probe;
    using Server = Modbus::ModbusServer;
    ExpectSameAddresses(page, "Coils", probe.CoilWrites());
    ExpectSameAddresses(page, "Discrete inputs",
                        probe.Read<std::uint8_t>(&Modbus::Table::discreteInputs, Modbus::kDiscreteInputCount,
                                                 &Server::OnReadDiscreteInputs, 2));
    ExpectSameAddresses(page, "Input registers",
                        probe.Read<std::uint16_t>(&Modbus::Table::input, Modbus::kInputRegisterCount,
                                                  &Server::OnReadInputRegisters, 0xBEEF));
    std::set<int> holding = probe.Read<std::uint16_t>(&Modbus::Table::holding, Modbus::kHoldingRegisterCount,
                                                      &Server::OnReadHoldingRegisters, 0xBEEF);
    const std::set<int> written = probe.HoldingWrites();
    holding.insert(written.begin(), written.end());
    ExpectSameAddresses(page, "Holding registers", holding);
    // Which coil toggles and which powers off, said where a PLC programmer looks.
    const std::string coils = SectionBody(page, "Coils");
    EXPECT_NE(coils.find("Coil 53 toggles"), std::string::npos);
    EXPECT_NE(coils.find("coil 51 powers"), std::string::npos);
}

// --- MQTT ----------------------------------------------------------------------------

TEST(ReferencePages, MqttPageHoldsEveryTopic) {
    const std::string page = Page("mqtt.md");
    ASSERT_FALSE(page.empty());
    const std::set<std::string> topics =
        CapturedIn("src/cloud/include/cloud/MqttTopics.h", R"re(constexpr const char\* \w+ = "(/[A-Za-z0-9/]+)")re");
    ExpectSameKeywords(page, "Topics", topics);
    // The base and the will as the client builds them.
    const std::string client = ReadFile(SourcePath("src/cloud/MqttClient.cpp"));
    EXPECT_NE(client.find(R"(topicBase = "user/" + user + "/robot/" + id;)"), std::string::npos);
    EXPECT_NE(page.find("`user/<user name>/robot/<client id>`"), std::string::npos);
    EXPECT_NE(client.find(R"(will.message = "LostConnection";)"), std::string::npos);
    EXPECT_NE(SectionBody(page, "The will").find("`LostConnection`"), std::string::npos);
}

// --- the robot file ---------------------------------------------------------------------

// A robot file every kinematic reads whole: every table, generous limits.
std::string CompleteRobotFile(const std::string& type, bool fourthAxis) {
    std::string joints, limits, table, manufacturer;
    for (int j = 1; j <= 9; ++j) table += " A" + std::to_string(j) + "=\"100\"";
    for (int j = 1; j <= 6; ++j) {
        limits += " A" + std::to_string(j) + "Min=\"-170\" A" + std::to_string(j) + "Max=\"170\"";
        manufacturer += " A" + std::to_string(j) + "Offset=\"0\" A" + std::to_string(j) + "Dir=\"1\"";
    }
    return "<Robot>\n"
           "  <BusConfiguration Protocol=\"JXRCANV2\" CycleTimeMS=\"10\" GapMS=\"0\"><Joints NrOfJoints=\"5\"/>"
           "</BusConfiguration>\n"
           "  <Kinematic Type=\"" + type + "\" FourthAxis=\"" + (fourthAxis ? "true" : "false") + "\"/>\n"
           "  <Linkage MaxAngle=\"30\"/>\n"
           "  <SoftwareMinMax" + limits + "/>\n"
           "  <JointVelocities" + table + "/>\n  <JointAccelerations" + table + "/>\n"
           "  <JointAccelerationIncs" + table + "/>\n"
           "  <CartVelocities VelTrans=\"100\" VelOri=\"90\"/>\n"
           "  <CartAccelerations AccLin=\"1000\" AccLinInc=\"3000\" AccOri=\"1000\" AccOriInc=\"3000\"/>\n"
           "  <ManufacturerJointConfig zOffset=\"0\"" + manufacturer + "/>\n"
           "  <SINGULARITIES Center=\"5\" Ellbow=\"5\" Wrist=\"5\"/>\n"
           "</Robot>\n";
}

// The robot joints of a type's kinematic read from a complete file; 0 without a kinematic.
int JointsOf(const std::string& type, bool fourthAxis, const std::string& folder) {
    std::unique_ptr<RobotKinematic> kinematic = RobotKinematic::Create(type);
    if (!kinematic) return 0;
    const std::string path = folder + "/robot.xml";
    std::ofstream(path) << CompleteRobotFile(type, fourthAxis);
    kinematic->Init("reference", type, path, 0);
    return kinematic->nrOfJoints;
}

TEST(ReferencePages, RobotFilePageHoldsEveryRobotTypeWithItsJoints) {
    const std::string page = Page("robot-file.md");
    ASSERT_FALSE(page.empty());
    const std::set<std::string> types = CapturedIn("src/kinematics/RobotKinematicFactory.cpp",
                                                   R"re(\{"([A-Za-z0-9-]+)", (?:&Make<|nullptr))re");
    ExpectSameKeywords(page, "Robot types", types);
    TestSupport::TempDataRoot root;
    const std::string folder = root.Path();
    for (const auto& [type, row] : RowsByKeyword(page, "Robot types")) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(RobotKinematic::IsKnownRobotType(type));
        ASSERT_GE(row.size(), 3u);
        const int joints = JointsOf(type, false, folder);
        EXPECT_EQ(std::to_string(joints), row[1]) << "joints";
        const int withFourth = JointsOf(type, true, folder);
        EXPECT_EQ(row[2] == "no" ? std::to_string(joints) : row[2], std::to_string(withFourth)) << "FourthAxis";
    }

    // What each type reads besides what every type reads: the elements the last column names,
    // "limits and velocities" standing for the ones the page lists under that name.
    const std::string body = SectionBody(page, "Robot types");
    const std::size_t at = body.find("\"Limits and velocities\":");
    ASSERT_NE(at, std::string::npos);
    const std::vector<std::string> limits = Reference::CodeSpans(body.substr(at, body.find('.', at) - at));
    std::set<std::string> elementNames;
    for (const std::string& type : RobotFile::KinematicTypes()) {
        for (const RobotFile::Element& e : RobotFile::Elements(type)) elementNames.insert(e.name);
    }
    std::set<std::string> shared;  // what every type reads
    for (const RobotFile::Element& e : RobotFile::Elements("")) shared.insert(e.name);
    const auto rows = RowsByKeyword(page, "Robot types");
    for (const std::string& type : RobotFile::KinematicTypes()) {
        SCOPED_TRACE(type);
        const auto row = rows.find(type);
        ASSERT_NE(row, rows.end()) << "a type with tables is not on the page";
        ASSERT_GE(row->second.size(), 4u);
        std::set<std::string> onPage;
        for (const std::string& span : Reference::CodeSpans(row->second[3])) {
            if (elementNames.count(span) != 0) onPage.insert(span);
        }
        if (row->second[3].find("limits and velocities") != std::string::npos) onPage.insert(limits.begin(), limits.end());
        std::set<std::string> own;
        for (const RobotFile::Element& e : RobotFile::Elements(type)) {
            if (shared.count(e.name) == 0) own.insert(e.name);
        }
        EXPECT_EQ(onPage, own) << "the elements the type reads besides the shared ones";
    }
}

// What the robot-file readers read, from their sources: elements and attributes by the name
// they pass to tinyxml2 or to the readers' helpers (printf forms such as "A%dMin" included).
std::vector<std::pair<std::string, std::string>> ReadersNames() {
    const char* const readers[] = {
        "src/control/commands/RobotConfigFile.cpp",            "src/hardware/HardwareProtocolJXRCAN.cpp",
        "src/hardware/HardwareProtocolJXRCANV2.cpp",  "src/hardware/HardwareProtocolJXRCommon.cpp",
        "src/hardware/HardwareProtocolCANopen.cpp",   "src/hardware/HardwareProtocol.cpp",
        "src/hardware/HardwareProtocolCANopenParameter.cpp", "src/kinematics/CartesianGantryCommon.cpp"};
    std::vector<std::string> files(std::begin(readers), std::end(readers));
    for (const auto& entry : fs::directory_iterator(SourcePath("src/kinematics"))) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("RobotKinematic", 0) == 0 && entry.path().extension() == ".cpp") {
            files.push_back("src/kinematics/" + name);
        }
    }
    const char* const attributes[] = {
        R"re((?:Attribute|Query|QueryFinite|ReadFinite|ReadFloat|ReadJXRJointFloat|numbers\.Read)\(\*?\w*,? ?"([A-Za-z][\w%]*)")re",
        R"re(ReadIniAttribute\(\w+, "(\w+)")re",
        R"re(\{"(\w+)", &\w+\})re",
        R"re(snprintf\(\w+, sizeof\(?\w+\)?, "(A%d(?:Min|Max|Offset|Dir)|A%d|[AD]JJ%c%d)")re",
        R"re(kCommon\[6\] = \{([^}]*)\})re"};
    const char* const elements[] = {R"re(FirstChildElement\("(\w+)"\))re", R"re(Find\w*Element\(\w+, "(\w+)")re",
                                    R"re(snprintf\(\w+, sizeof\(?\w+\)?, "(Joint%d)")re"};
    std::set<std::pair<std::string, std::string>> names;
    for (const std::string& file : files) {
        const std::string source = ReadFile(SourcePath(file));
        for (const char* pattern : attributes) {
            for (const std::string& found : Reference::Captured(source, pattern)) {
                // A list of quoted names (the jog accelerations).
                if (found.find('"') != std::string::npos) {
                    for (const std::string& quoted : Reference::Captured(found, R"re("(\w+)")re")) {
                        names.insert({"", quoted});
                    }
                } else {
                    names.insert({"", found});
                }
            }
        }
        for (const char* pattern : elements) {
            for (const std::string& found : Reference::Captured(source, pattern)) names.insert({found, ""});
        }
    }
    return {names.begin(), names.end()};
}

// Every (element, attribute) of the robot files in the tree that the controller reads.
std::vector<std::pair<std::string, std::string>> TreeRobotFilesNames() {
    std::set<std::pair<std::string, std::string>> names;
    const std::string text = ReadFile(SourcePath("demo/Data/Robots/JXRPivra4/JXRPivra4.xml"));
    const std::regex element(R"re(<(\w+)((?:\s+\w+="[^"]*")*)\s*/?>)re");
    const std::regex attribute(R"re((\w+)=")re");
    for (auto e = std::sregex_iterator(text.begin(), text.end(), element); e != std::sregex_iterator(); ++e) {
        const std::string name = (*e)[1];
        const std::string attributes = (*e)[2];
        names.insert({name, ""});
        for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
             a != std::sregex_iterator(); ++a) {
            names.insert({name, (*a)[1]});
        }
    }
    return {names.begin(), names.end()};
}

TEST(ReferencePages, RobotFilePageHoldsEveryElementAndAttribute) {
    const std::string page = Page("robot-file.md");
    ASSERT_FALSE(page.empty());
    // The controller's tables: every attribute of every robot type under its element with its
    // need, and no row they do not know.
    EXPECT_EQ(Reference::RobotFilePageAgainstTables(page), "");
    // The readers' sources, for a name a reader reads that its table lacks.
    const auto readers = ReadersNames();
    EXPECT_GT(readers.size(), 100u) << "the readers' names were not found";
    EXPECT_EQ(Reference::MissingFromRobotFilePage(page, readers), "") << "read by the controller, not on the page";
    const auto demo = TreeRobotFilesNames();
    EXPECT_GT(demo.size(), 50u);
    EXPECT_EQ(Reference::MissingFromRobotFilePage(page, demo), "") << "in the demo's robot file, not on the page";
    // The check itself: an attribute named nowhere, or under another element, is missing.
    EXPECT_EQ(Reference::MissingFromRobotFilePage(page, {{"Brake", "NoSuchAttribute"}, {"Brake", "CycleTimeMS"}}),
              "Brake/NoSuchAttribute Brake/CycleTimeMS ");
}

// The check of the page against the tables on pages edited as a careless writer would: each
// edit gives its fault line (the unedited page gives none).
TEST(ReferencePages, RobotFilePageCheckFindsARowMissingUnknownOrWronglyRequired) {
    const std::string page = Page("robot-file.md");
    ASSERT_EQ(Reference::RobotFilePageAgainstTables(page), "");
    struct Case {
        const char* name;
        const char* from;  // text of the page, replaced by to
        const char* to;    // nullptr: the line holding from is taken out
        std::vector<std::string> faults;  // each a line of the check's answer
    };
    const Case cases[] = {
        {"a row taken out",
         "| `VelOri` |",
         nullptr,
         {"CartVelocities/VelOri: not on the page"}},
        {"a row the tables do not know",
         "| `VelOri` |",
         "| `VelOrientation` | deg/s | | no | |\n| `VelOri` |",
         {"CartVelocities/VelOrientation: no table knows it (\"`CartVelocities`\")"}},
        {"an optional attribute said required",
         "| `SyncGapMS` | ms | 0 | no |",
         "| `SyncGapMS` | ms | 0 | yes |",
         {"BusConfiguration/SyncGapMS: Required says \"yes\", the tables \"no\""}},
        {"a backlash attribute said required",
         "| `GearPlayInc` | deg | 0 | where the protocol compensates backlash (62) |",
         "| `GearPlayInc` | deg | 0 | yes (62) |",
         {"BusConfiguration/JointN/GearPlayInc: Required says \"yes\", the tables \"where the protocol compensates "
          "backlash\""}},
        {"a per-joint range cut short",
         "| `A1Dir` … `A6Dir` |",
         "| `A1Dir` … `A5Dir` |",
         {"ManufacturerJointConfig/A6Dir: not on the page"}},
        {"a type's geometry under another type",
         "### `Kinematic` of `SCARA-RRR`",
         "### `Kinematic` of `SCARA-RRLR`",
         {"Kinematic/h1: not on the page (SCARA-RRR)",
          "Kinematic/h1: no table knows it (\"`Kinematic` of `SCARA-RRLR`\")"}},
        {"a heading naming a type that does not read its element",
         "### `Linkage` of `DeltaLinear`",
         "### `Linkage` of `DeltaLinear` and `Delta`",
         {"Delta does not read Linkage (\"`Linkage` of `DeltaLinear` and `Delta` (required, 55)\")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string edited = page;
        const std::size_t at = edited.find(c.from);
        ASSERT_NE(at, std::string::npos) << "the page no longer holds " << c.from;
        if (c.to != nullptr) {
            edited.replace(at, std::string(c.from).size(), c.to);
        } else {
            const std::size_t begin = edited.rfind('\n', at) + 1;
            edited.erase(begin, edited.find('\n', at) + 1 - begin);
        }
        const std::string faults = Reference::RobotFilePageAgainstTables(edited);
        for (const std::string& fault : c.faults) {
            EXPECT_NE(("\n" + faults).find("\n" + fault + "\n"), std::string::npos) << fault << "\nin\n" << faults;
        }
    }
}

// The page's text with every run of blanks and line breaks as one blank.
std::string Flat(const std::string& text) {
    std::string flat;
    bool blank = false;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && !flat.empty()) flat += ' ';
        blank = false;
        flat += c;
    }
    return flat;
}

// The lines and reasons the page gives for the check at start are the controller's: the
// check runs on small files, and each line it logs is the page's with the names put in.
TEST(ReferencePages, RobotFilePageGivesTheCheckLinesAndReasons) {
    const std::string page = Flat(Page("robot-file.md"));
    ASSERT_FALSE(page.empty());
    struct Case {
        const char* body;    // below <Robot>, on line 1
        const char* onPage;  // the line as the page gives it
        std::vector<std::pair<std::string, std::string>> names;
        const char* reason;  // nullptr: a warning, the operation mode stays
    };
    const Case cases[] = {
        {"<Velocities JogCart=\"1\" JogOri=\"1\"/>",
         "robot file: <Element> has no <Attribute>",
         {{"<Element>", "Velocities"}, {"<Attribute>", "JogJoint"}},
         RobotFile::kAttributeMissingReason},
        {"<Brake DelayMs=\"1\"/>",
         "robot file: <Element> has an unknown attribute <name> (line <n>), ignored",
         {{"<Element>", "Brake"}, {"<name>", "DelayMs"}, {"<n>", "1"}},
         nullptr},
        {"<Linkage MaxAngle=\"30\"/>",
         "robot file: <Element> is not read for robot type <type> (line <n>), ignored",
         {{"<Element>", "Linkage"}, {"<type>", "JXRPivra4"}, {"<n>", "1"}},
         nullptr},
        {"<Velocities JogCart=\"1O\" JogOri=\"1\" JogJoint=\"1\"/>",
         "robot file: <Element> <Attribute>=\"<value>\" (line <n>) <why>",
         {{"<Element>", "Velocities"}, {"<Attribute>", "JogCart"}, {"<value>", "1O"}, {"<n>", "1"},
          {"<why>", "is not a number"}},
         RobotFile::kRobotNotValidReason},
        {"<BusConfiguration Protocol=\"JXRCANV2\" CycleTimeMS=\"10\" GapMS=\"0\" TimingMode=\"2.0\"/>",
         "robot file: <Element> <Attribute>=\"<value>\" (line <n>) <why>",
         {{"<Element>", "BusConfiguration"}, {"<Attribute>", "TimingMode"}, {"<value>", "2.0"}, {"<n>", "1"},
          {"<why>", "is not a whole number"}},
         RobotFile::kBusNotValidReason},
        {"<Brake Active=\"false\"/>\n<Brake Active=\"true\"/>",
         "robot file: <Element> is given twice (lines <a> and <b>), only the first is read",
         {{"<Element>", "Brake"}, {"<a>", "1"}, {"<b>", "2"}},
         RobotFile::kRobotNotValidReason},
        {"<SoftwareMinMax A1Min=\"5\" A1Max=\"-5\" A2Min=\"0\" A2Max=\"1\" A3Min=\"0\" A3Max=\"1\" A4Min=\"0\" "
         "A4Max=\"1\"/>",
         "robot file: SoftwareMinMax A<j>Min=\"<min>\" is above A<j>Max=\"<max>\" (line <n>)",
         {{"<j>", "1"}, {"<j>", "1"}, {"<min>", "5"}, {"<max>", "-5"}, {"<n>", "1"}},
         RobotFile::kRobotNotValidReason},
    };
    LogSingleton* log = LogSingleton::instance();
    TestSupport::ScopedFailState keep;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.onPage);
        EXPECT_NE(page.find(std::string("\"") + c.onPage + "\""), std::string::npos) << "not on the page";
        std::string line = c.onPage;
        for (const auto& [placeholder, name] : c.names) line.replace(line.find(placeholder), placeholder.size(), name);
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse((std::string("<Robot>") + c.body + "</Robot>").c_str()), tinyxml2::XML_SUCCESS);
        log->set_opMode(OPMODE_NORMAL);
        log->set_seriousFailReason("");
        TestSupport::LogCapture capture;
        (void)RobotFile::Check(*doc.FirstChildElement("Robot"), "JXRPivra4", "JXRCANV2", 4);
        EXPECT_EQ(capture.Count(line), 1) << line << "\n" << capture.Joined();
        if (c.reason == nullptr) {
            EXPECT_EQ(log->get_opMode(), OPMODE_NORMAL);
        } else {
            EXPECT_EQ(log->get_opMode(), OPMODE_SERIOUS_FAILURE);
            EXPECT_EQ(log->get_seriousFailReason(), c.reason);
            EXPECT_NE(page.find(std::string("\"") + c.reason + "\""), std::string::npos) << c.reason;
        }
    }
    // The joint count's and the CAN IDs' reasons, from the robot configuration's checks.
    const std::set<std::string> reasons = CapturedIn("src/control/commands/RobotConfigFile.cpp", R"re("(\d+ [^"]+)")re",
                                                     "bool RobotConfigFile::CheckRobotFile", "bool RobotConfigFile::Update");
    EXPECT_EQ(reasons.size(), 3u);
    for (const std::string& reason : reasons) {
        EXPECT_NE(page.find("\"" + reason + "\""), std::string::npos) << reason;
    }
}

// --- the panel -----------------------------------------------------------------------------

TEST(ReferencePages, PanelPageHoldsEveryButton) {
    const std::string page = Page("panel.md");
    ASSERT_FALSE(page.empty());
    TestSupport::PseudoTerminal pty;
    ASSERT_TRUE(pty.IsOpen());
    const char* previous = std::getenv(Display4DS::kPortsEnvironment);
    const std::string kept = previous != nullptr ? previous : "";
    setenv(Display4DS::kPortsEnvironment, "", 1);
    auto frame = [](int mode, int button) {
        std::vector<std::uint8_t> f{0xFF, 0x00, 0x00, static_cast<std::uint8_t>(mode), 100};
        for (int i = 0; i < 9; ++i) f.push_back(128);
        f.push_back(static_cast<std::uint8_t>(button));
        f.push_back(0);
        f.push_back(0);
        return f;
    };
    Display4DS panel;
    {
        // The panel is found while it sends.
        std::atomic<bool> sending{true};
        std::thread peer([&] {
            while (sending.load()) {
                pty.Write(frame(0, 0));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        panel.Connect(pty.SlavePath());
        sending = false;
        peer.join();
    }
    ASSERT_TRUE(panel.IsConnected());
    panel.update();
    pty.ReadAvailable();

    std::map<int, int> codes;  // button -> code
    for (int button = 1; button <= 255; ++button) {
        const int mode = button % 2 == 0 ? 2 : 3;  // tells this frame from the one before
        OperatorCommand command;
        ASSERT_TRUE(pty.Write(frame(mode, button)));
        const bool taken = TestSupport::WaitUntil(
            [&] {
                panel.update();
                pty.ReadAvailable();
                return panel.GetPanelMode() == mode;
            },
            5000, 1);
        ASSERT_TRUE(taken) << "button " << button;
        if (panel.TakeCommand(command)) codes[button] = command.code;
    }
    if (previous != nullptr) {
        setenv(Display4DS::kPortsEnvironment, kept.c_str(), 1);
    } else {
        unsetenv(Display4DS::kPortsEnvironment);
    }

    std::map<int, std::set<int>> page_codes;  // button -> the codes its row names
    for (const auto& row : TableRows(SectionBody(page, "Buttons"))) {
        ASSERT_GE(row.size(), 2u);
        for (int button : Numbers(row[0])) page_codes[button] = Numbers(row[1]);
    }
    for (const auto& [button, code] : codes) {
        const auto row = page_codes.find(button);
        if (row == page_codes.end()) {
            ADD_FAILURE() << "button " << button << " sends code " << code << ", the page does not name it";
        } else {
            EXPECT_EQ(row->second.count(code), 1u) << "button " << button << " sends code " << code;
        }
    }
    for (const auto& [button, rowCodes] : page_codes) {
        EXPECT_EQ(codes.count(button), 1u) << "the page names button " << button << ", which sends nothing";
    }
    EXPECT_NE(page.find("| 95 | 83 | **store**"), std::string::npos) << "the store key";
}

// --- the log files ---------------------------------------------------------------------------

TEST(ReferencePages, LogPageHoldsTheFileNamesAndDefaults) {
    // Read as one line: where the page breaks its lines does not matter.
    const std::string page = std::regex_replace(Page("logs.md"), std::regex(R"(\s+)"), " ");
    ASSERT_FALSE(page.empty());
    // A fresh log's limits are the front-end file's defaults.
    LogSingleton* log = LogSingleton::instance();
    const std::string defaults = "`<Logging FileCount=\"" + std::to_string(log->GetLogFileCount()) +
                                 "\" EntryCount=\"" + std::to_string(log->GetMaxEntries()) + "\"/>`, the defaults";
    EXPECT_NE(page.find(defaults), std::string::npos) << defaults;
    for (const char* text : {"`logMessages01.txt`", "`logMessages02.txt`", "`hh:mm:ss:mmm`", "`JXRFrontend.xml`",
                             "(at least 250)", "(`FileCount`, at least 2)", "The last 500 lines"}) {
        EXPECT_NE(page.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(LogSingleton::kRingSize, 500);
    // The stamp's form as the log writes it.
    const std::string stamp = log->GetTimeString();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d:\d\d:\d\d:\d\d\d)"))) << stamp;
}

// The project page against the readers of the front-end file, the project, its external axes
// and its cameras: every name they take is on the page, and every name the tables give is one
// they take. The check finds a name left out and a name made up.
TEST(ReferencePages, ProjectPageHoldsEveryElementAndAttributeTheReadersAccept) {
    std::string sources;
    for (const char* file : {"src/control/project/ProjectManager.cpp", "src/kinematics/ExternalAxis.cpp",
                             "src/vision/CameraManager.cpp", "src/vision/CameraTCP.cpp", "src/vision/CameraIFMO2D.cpp",
                             "src/vision/CameraSimulated.cpp", "src/vision/CameraBinPicking.cpp"}) {
        const std::string text = ReadFile(SourcePath(file));
        ASSERT_FALSE(text.empty()) << file;
        sources += text;
    }
    const std::set<std::string> names = NamesReadBy(sources);
    for (const char* known : {"StartUp", "RealTime", "LoopPriority", "ProjectFile", "Robot", "Homepos", "DIOModule",
                              "PLCInterfaceIn", "JointToRef", "ManualMaxVelMMPerSec", "ModbusServer", "HwCamera",
                              "OriginX", "ScaleX", "ImageEnabled", "GearScale"}) {
        EXPECT_EQ(names.count(known), 1u) << "the scan misses " << known;
    }
    const std::string page = Page("project-file.md");
    EXPECT_EQ(PageAgainstNames(page, names), "");
    // The check itself: a name taken out of the page and one made up are both found.
    const std::string planted = std::regex_replace(page, std::regex("`MaxConnections`"), "`MaxClients`");
    const std::string faults = PageAgainstNames(planted, names);
    EXPECT_NE(faults.find("missing on the page: MaxConnections"), std::string::npos) << faults;
    EXPECT_NE(faults.find("read by no reader: MaxClients"), std::string::npos) << faults;
}

// The program page against the program readers: the loader's elements and every command's
// attributes are on the page, and every name its tables give is one a reader takes.
TEST(ReferencePages, ProgramPageHoldsEveryElementAndAttributeTheReadersAccept) {
    std::string sources = ReadFile(SourcePath("src/program/IPOLoader.cpp")) +
                          ReadFile(SourcePath("src/program/MotionCommandSupport.h"));
    for (const auto& entry : std::filesystem::directory_iterator(SourcePath("src/program"))) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("Command", 0) == 0 && entry.path().extension() == ".cpp") sources += ReadFile(entry.path().string());
    }
    const std::set<std::string> names = NamesReadBy(sources);
    for (const char* known : {"Program", "Header", "Joint", "Linear", "Circular", "EndLoop", "MatrixEnd", "Else",
                              "RobotType", "GripperType", "velPercent", "smooth", "a1", "e3", "p2z", "MoType",
                              "Position3", "Vel", "Seconds", "VarIndex", "AbortCondition", "VariableName"}) {
        EXPECT_EQ(names.count(known), 1u) << "the scan misses " << known;
    }
    EXPECT_EQ(PageAgainstNames(Page("programs.md"), names), "");
}


// The "Motion commands" table of the program page: (element, attribute) -> its "Default" cell.
std::map<std::pair<std::string, std::string>, std::string> MoveDefaults(const std::string& page) {
    std::map<std::pair<std::string, std::string>, std::string> defaults;
    for (const Reference::Table& table : Reference::Tables(Reference::SectionBody(page, "Motion commands"))) {
        const auto column = [&table](const char* name) {
            return static_cast<std::size_t>(std::find(table.header.begin(), table.header.end(), name) -
                                            table.header.begin());
        };
        const std::size_t element = column("Element"), attribute = column("Attribute"), fallback = column("Default");
        if (fallback >= table.header.size()) continue;
        for (const std::vector<std::string>& cells : table.rows) {
            if (cells.size() <= fallback) continue;
            for (const std::string& e : Reference::ListedNames(cells[element])) {
                for (const std::string& a : Reference::ListedNames(cells[attribute])) {
                    EXPECT_TRUE(defaults.insert({{e, a}, Reference::Trim(cells[fallback])}).second)
                        << e << "/" << a << " has two rows";
                }
            }
        }
    }
    return defaults;
}

std::unique_ptr<Command> MakeMove(const std::string& tag) {
    if (tag == "Joint") return std::make_unique<CommandJoint>();
    if (tag == "Linear") return std::make_unique<CommandLinear>();
    if (tag == "Relative") return std::make_unique<CommandRelative>();
    if (tag == "Circular") return std::make_unique<CommandCircular>();
    return nullptr;
}

// A value the reader takes for a required attribute.
std::string SomeValue(const std::string& attribute, const std::string& source) {
    if (attribute == "AbortCondition" || attribute == "useAngle") return "false";
    if (attribute == "Source") return source;
    if (attribute == "MoType") return source;
    if (attribute.find("Variable") == 0) return "p" + attribute;
    return "7";
}

// The page's "Default" column against the readers: each move with only the attributes the
// page calls required (for each source it takes) reads, takes the page's default for acc,
// smooth, vel and velPercent and echoes acc and smooth so; left without any one required
// attribute it is refused with an error line naming it.
TEST(ReferencePages, ProgramPageDefaultsAreTheReaders) {
    const auto defaults = MoveDefaults(Page("programs.md"));
    ASSERT_GT(defaults.size(), 60u) << "the Default column was not found";
    const auto field = [](const Command& c, const std::string& attribute) -> const float* {
        if (attribute == "acc") return &c.accPercent;
        if (attribute == "smooth") return &c.smoothPercent;
        if (attribute == "vel") return &c.velCartesian;
        if (attribute == "velPercent") return &c.velJointPercent;
        return nullptr;
    };
    for (const char* tag : {"Joint", "Linear", "Relative", "Circular"}) {
        const bool sourced = defaults.count({tag, "Source"}) != 0;
        const bool relative = std::string(tag) == "Relative";
        // Each source a move takes; a relative move in joint mode and in a Cartesian frame.
        std::vector<std::string> variants = {"numerical"};
        if (sourced) variants.push_back("variable");
        if (relative) variants = {"joint", "cartbase"};
        for (const std::string& source : variants) {
            SCOPED_TRACE(std::string(tag) + " " + source);
            std::vector<std::string> required;
            for (const auto& [name, fallback] : defaults) {
                if (name.first != tag) continue;
                if (fallback == "required" || fallback == "required (" + source + " source)") {
                    required.push_back(name.second);
                } else if (fallback.rfind("required", 0) != 0 && field(*MakeMove(tag), name.second) != nullptr) {
                    EXPECT_NO_THROW((void)std::stod(fallback)) << name.second << ": " << fallback;
                }
            }
            ASSERT_FALSE(required.empty());
            const auto element = [&](const std::string& without) {
                std::string xml = std::string("<") + tag;
                if (sourced && without != "Source" &&
                    std::find(required.begin(), required.end(), "Source") == required.end()) {
                    xml += " Source=\"" + source + "\"";
                }
                for (const std::string& a : required) {
                    if (a != without) xml += " " + a + "=\"" + SomeValue(a, source) + "\"";
                }
                return xml + "/>";
            };

            tinyxml2::XMLDocument doc;
            ASSERT_EQ(doc.Parse(element("").c_str()), tinyxml2::XML_SUCCESS);
            std::unique_ptr<Command> move = MakeMove(tag);
            TestSupport::LogCapture log;
            move->ReadXML(doc.FirstChildElement(), false);
            ASSERT_TRUE(move->valid) << element("") << "\n" << log.Joined();
            float echoed[2] = {0, 0};
            for (const char* attribute : {"acc", "smooth", "vel", "velPercent"}) {
                const auto row = defaults.find({tag, attribute});
                if (row == defaults.end()) continue;
                // A relative move reads the speed of its mode only.
                if (relative && std::string(attribute) == "velPercent" && source != "joint") continue;
                if (relative && std::string(attribute) == "vel" && source == "joint") continue;
                const float expected = row->second == "required" ? 7.0f : std::stof(row->second);
                EXPECT_FLOAT_EQ(*field(*move, attribute), expected) << attribute;
                if (std::string(attribute) == "acc") echoed[0] = expected;
                if (std::string(attribute) == "smooth") echoed[1] = expected;
            }
            char echo[64];
            std::snprintf(echo, sizeof(echo), "acc %.1f%%, smooth %.1f%%", static_cast<double>(echoed[0]),
                          static_cast<double>(echoed[1]));
            EXPECT_TRUE(log.Contains(echo)) << echo << "\n" << log.Joined();

            for (const std::string& a : required) {
                SCOPED_TRACE("without " + a);
                tinyxml2::XMLDocument partial;
                ASSERT_EQ(partial.Parse(element(a).c_str()), tinyxml2::XML_SUCCESS);
                std::unique_ptr<Command> refused = MakeMove(tag);
                TestSupport::LogCapture errors;
                refused->ReadXML(partial.FirstChildElement(), true);
                EXPECT_FALSE(refused->valid) << element(a);
                EXPECT_TRUE(errors.Contains("'" + a + "'") || errors.Contains("\"" + a + "\"")) << errors.Joined();
            }
        }
    }
}

}  // namespace
