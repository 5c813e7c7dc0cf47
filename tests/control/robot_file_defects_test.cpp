// Defects of the demo's robot file as a user makes them: each one gives a line that names its
// element and attribute (or CAN ID, or the parser's line), and every one that would weaken a
// limit, a length or the bus leaves the controller in operation mode 1. The demo and the
// robot files the fixtures start the controller on give no such line.
#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "robot_master_support.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using ControlTest::Edit;
using ControlTest::RobotFileTest;

// The demo's robot file that every case in this file starts from; each case reads it into memory,
// edits the copy and writes that, so the demo file on disk is never changed.
const std::string kDemoRobot = std::string(BELVANTO_DEMO_DIR) + "/Data/Robots/JXRPivra4/JXRPivra4.xml";

// Fixture that starts a RobotMaster on edited robot-file text and keeps the written file's full
// path, so expected log lines that contain "@" can be completed with it.
class RobotFileDefectsTest : public RobotFileTest {
protected:
    // The robot master started on xml, with the project's I/O modules added as the project
    // reader adds them, and the CAN IDs checked.
    void Start(RobotMaster& m, const std::string& xml, const std::vector<int>& dioModules = {}) {
        // WriteRobot returns a path relative to the fixture's root, which Init takes; log lines
        // name the full path, so FullPath is kept as well.
        const std::string relative = WriteRobot("JXRPivra4", xml);
        path = FullPath(relative);
        m.Init("robot", "JXRPivra4", relative);
        // I/O modules are added after Init and before the CAN ID check, so CheckCanIds sees a
        // module's ID next to the joints' IDs; with no modules given, only the robot file's and
        // the protocol's frames take part.
        for (int id : dioModules) m.Core().Devices().hardware->InitDIOModules(id);
        // CheckCanIds is reached through the ProjectLinks::Controller view of the master; this
        // call is what logs a CAN ID used twice and sets reason 73.
        static_cast<ProjectLinks::Controller&>(m).CheckCanIds();
    }
    // Full path of the robot file written by the latest Start; each Start overwrites it.
    std::string path;
};

TEST_F(RobotFileDefectsTest, EachDefectIsOneLineNamingItAndTheWeakeningOnesGiveOperationModeOne) {
    // One defect: the text replacements that make it, the DIO modules to add, the lines expected
    // once each in the log, and the expected serious-fail reason.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> edits;  // applied to the demo's robot file
        std::vector<int> dioModules;
        std::vector<std::string> lines;  // each expected in the log; "@" stands for the file's path
        const char* reason;              // nullptr: a warning only, operation mode stays normal
    };
    // A three-joint SCARA kinematic that replaces the demo's four-joint one, so the kinematic's
    // joint count (3) no longer matches the bus's NrOfJoints of 4.
    const std::string scaraWithoutFourthAxis =
        "<Kinematic Type=\"SCARA-LRRR\" hbase=\"200\" distx1=\"0\" radius1=\"250\" radius2=\"200\" radius3=\"0\" "
        "distz1=\"0\" distz2=\"0\" distz3=\"0\"/>";
    // In every case, each listed line must appear exactly once. Cases with a reason must end in
    // serious failure with that exact reason; cases with nullptr must keep normal mode.
    const Case cases[] = {
        {"misspelled limit",
         {{"A2Max=\"70\"", "A2max=\"70\""}},
         {},
         {"robot file: SoftwareMinMax has no A2Max",
          "robot file: SoftwareMinMax has an unknown attribute A2max (line 13), ignored"},
         "39 Robot Ini attribute missing"},
        {"misspelled link length",
         {{"lz2=\"200\"", "lz_2=\"200\""}},
         {},
         {"robot file: Kinematic has no lz2", "robot file: Kinematic has an unknown attribute lz_2 (line 12), ignored"},
         "39 Robot Ini attribute missing"},
        {"missing jerk",
         {{"<JointAccelerationIncs A1=\"240\" A2=\"240\" A3=\"240\"", "<JointAccelerationIncs A1=\"240\" A2=\"240\""}},
         {},
         {"robot file: JointAccelerationIncs has no A3"},
         "39 Robot Ini attribute missing"},
        {"non-finite gear",
         {{"<Joint2 ID=\"48\" GearScale=\"190\"", "<Joint2 ID=\"48\" GearScale=\"nan\""}},
         {},
         {"ProtocolJXRCAN: attribute \"GearScale\" in line \"Joint2\" of robot ini file is not a finite number other "
          "than 0: \"nan\"",
          "robot file: Joint2 GearScale=\"nan\" (line 8) is not a finite number"},
         "62 Protocol Ini file not valid"},
        {"unknown attribute",
         {{"DelayMS=\"500\"", "DelayMs=\"500\""}},
         {},
         {"robot file: Brake has an unknown attribute DelayMs (line 21), ignored"},
         nullptr},
        {"two joints on one CAN ID",
         {{"<Joint1 ID=\"32\"", "<Joint1 ID=\"16\""}},
         {},
         {"RobotMaster: CAN ID 16 is used twice: Joint0 of the robot file and Joint1 of the robot file"},
         "73 CAN ID used twice"},
        {"a joint on the I/O module's CAN ID",
         {{"<Joint3 ID=\"64\"", "<Joint3 ID=\"80\""}},
         {80},
         {"RobotMaster: CAN ID 80 is used twice: Joint3 of the robot file and DIO module 1 of the project file"},
         "73 CAN ID used twice"},
        {"kinematic and bus joint counts differ",
         {{"<Kinematic Type=\"JXRPivra4\" lz0=\"150\" lz1=\"55\" lz2=\"200\" lz3=\"210\" lz4=\"50\"/>",
           scaraWithoutFourthAxis},
          {"<SINGULARITIES Center=\"7\" Ellbow=\"25\"/>", ""}},
         {},
         {"robot file: Kinematic SCARA-LRRR has 3 joints but Joints NrOfJoints is 4"},
         "40 Robot Ini joint count not the bus's"},
        {"XML syntax error",
         {{"A2Max=\"70\"", "A2Max=70"}},
         {},
         {"RobotMaster: could not read robot ini file XML code correctly: @, line 13: XML_ERROR_PARSING_ATTRIBUTE"},
         "32 Robot Ini file not valid"},
    };
    // The demo is read once for all cases; an empty result means BELVANTO_DEMO_DIR does not lead
    // to the file, and every case would then test nothing, so the test stops here.
    const std::string demo = TestSupport::ReadWholeFile(kDemoRobot);
    ASSERT_FALSE(demo.empty()) << kDemoRobot;
    LogSingleton* log = LogSingleton::instance();
    // Lives across all cases; each case still resets the singleton's mode and reason itself before
    // it starts.
    TestSupport::ScopedFailState keep;

    // Each case gets a fresh copy of the demo text, a fresh capture and a fresh RobotMaster, so a
    // line or fail state left by one case cannot satisfy the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string xml = demo;
        // Edits apply in order to the running text, so a later edit works on the result of the
        // earlier ones.
        for (const auto& edit : c.edits) xml = Edit(xml, edit.first, edit.second);
        // The singleton's mode and reason outlive each master; resetting them here is what lets a
        // nullptr case show that nothing raised the mode.
        log->set_opMode(OPMODE_NORMAL);
        log->set_seriousFailReason("");
        // The capture is created before the master, so lines from both Init and CheckCanIds land
        // in it.
        TestSupport::LogCapture capture;
        RobotMaster m;
        Start(m, xml, c.dioModules);

        // The line is copied so that replacing "@" changes the copy and not the case table.
        for (std::string line : c.lines) {
            if (line.find('@') != std::string::npos) line.replace(line.find('@'), 1, path);
            // A count of exactly 1 checks both that the line is logged and that it is not logged
            // twice; on failure every captured line is printed.
            EXPECT_EQ(capture.Count(line), 1) << line << "\n" << capture.Joined();
        }
        if (c.reason == nullptr) {
            // The reason is printed on failure so an unexpected serious failure says why it
            // happened.
            EXPECT_EQ(log->get_opMode(), OPMODE_NORMAL) << log->get_seriousFailReason();
        } else {
            EXPECT_EQ(log->get_opMode(), OPMODE_SERIOUS_FAILURE);
            // The reason must match the text exactly, number included, so a defect reported under
            // another section's reason fails the test.
            EXPECT_EQ(log->get_seriousFailReason(), c.reason);
        }
    }
}

// Values are read whole or refused, an element is given once, and the pairwise rules hold:
// each defect is one line naming it (file, element, attribute and value, or both lines, or
// both users of a CAN frame) and operation mode 1, in which neither enable nor a start moves
// anything.
TEST_F(RobotFileDefectsTest, AValueNotReadWholeARepeatedElementOrABrokenRuleIsOneLineAndOperationModeOne) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> edits;  // applied to the demo's robot file
        std::string line;
        const char* reason;
    };
    // A complete second SoftwareMinMax element, inserted by replacing "<JointVelocities ". It ends
    // with "<JointVelocities " again, so the element it replaces stays in the file.
    const std::string secondLimits =
        "<SoftwareMinMax A1Min=\"-170\" A1Max=\"170\" A2Min=\"-30\" A2Max=\"70\" A3Min=\"-100\" A3Max=\"120\" "
        "A4Min=\"-90\" A4Max=\"95\"/>\n  <JointVelocities ";
    // Every case here must end in serious failure. The large-file case inserts a 300 * 1024 =
    // 307200-byte comment, above the 262144 limit in its line, and expects only the tail of that
    // line, because Count matches substrings. "99999999999" exceeds a 32-bit int and must give the
    // same refusal as 100000, not a wrapped value. The expected line shows Joint1 on ID 3 clashing
    // with the protocol's main DIO frame on CAN ID 6 through its temperature frame.
    const Case cases[] = {
        {"a letter O in a gear scale",
         {{"<Joint0 ID=\"16\" GearScale=\"190\"", "<Joint0 ID=\"16\" GearScale=\"19O\""}},
         "robot file: Joint0 GearScale=\"19O\" (line 6) is not a number",
         "62 Protocol Ini file not valid"},
        {"a decimal comma in a limit",
         {{"A1Max=\"130\"", "A1Max=\"130,5\""}},
         "robot file: SoftwareMinMax A1Max=\"130,5\" (line 13) is not a number",
         "52 Robot Ini not valid"},
        {"a decimal comma in a temperature scale",
         {{"TempScale=\"0.3125\"", "TempScale=\"0,3125\""}},
         "robot file: Joint0 TempScale=\"0,3125\" (line 6) is not a number",
         "62 Protocol Ini file not valid"},
        {"a fraction for a joint count",
         {{"NrOfJoints=\"4\"", "NrOfJoints=\"4.5\""}},
         "robot file: Joints NrOfJoints=\"4.5\" (line 5) is not a whole number",
         "62 Protocol Ini file not valid"},
        {"hex where decimal is meant",
         {{"<Joint1 ID=\"32\"", "<Joint1 ID=\"0x1A\""}},
         "robot file: Joint1 ID=\"0x1A\" (line 7) is not a whole number",
         "62 Protocol Ini file not valid"},
        {"an exponent in a whole number",
         {{"CanDumpSize=\"16\"", "CanDumpSize=\"1e30\""}},
         "robot file: BusConfiguration CanDumpSize=\"1e30\" (line 4) is not a whole number",
         "62 Protocol Ini file not valid"},
        {"a second SoftwareMinMax", {{"<JointVelocities ", secondLimits}},
         "robot file: SoftwareMinMax is given twice (lines 13 and 14), only the first is read",
         "52 Robot Ini not valid"},
        {"a second Joint0",
         {{"<Joint1 ID=\"32\"", "<Joint0 ID=\"96\" GearScale=\"1\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\"/>"
                                 "\n    <Joint1 ID=\"32\""}},
         "robot file: Joint0 is given twice (lines 6 and 7), only the first is read",
         "62 Protocol Ini file not valid"},
        {"a minimum above its maximum",
         {{"A1Min=\"-120\" A1Max=\"130\"", "A1Min=\"130\" A1Max=\"-120\""}},
         "robot file: SoftwareMinMax A1Min=\"130\" is above A1Max=\"-120\" (line 13)",
         "52 Robot Ini not valid"},
        {"a direction of 5",
         {{"A1Dir=\"1\"", "A1Dir=\"5\""}},
         "robot file: ManufacturerJointConfig A1Dir=\"5\" (line 19) is not 1 or -1",
         "52 Robot Ini not valid"},
        {"an e-stop input past the last one",
         {{"DInChannel=\"-1\"", "DInChannel=\"64\""}},
         "robot file: EStopMonitoring DInChannel=\"64\" (line 22) is not within -1 to 63",
         "52 Robot Ini not valid"},
        {"Joint1 on Joint0's answers",
         {{"<Joint1 ID=\"32\"", "<Joint1 ID=\"17\""}},
         "RobotMaster: CAN ID 17 is used twice: Joint0 of the robot file (ID 16, its answers) and Joint1 of the "
         "robot file",
         "73 CAN ID used twice"},
        {"a joint on the protocol's main DIO frame",
         {{"<Joint1 ID=\"32\"", "<Joint1 ID=\"3\""}},
         "RobotMaster: CAN ID 6 is used twice: the protocol's main DIO frame and Joint1 of the robot file (ID 3, its "
         "temperature)",
         "73 CAN ID used twice"},
        {"ID 0",
         {{"<Joint1 ID=\"32\"", "<Joint1 ID=\"0\""}},
         "ProtocolJXRCAN: attribute \"ID\" in line \"Joint1\" of robot ini file is no CAN ID: \"0\"",
         "69 Protocol Ini file not complete"},
        {"a cycle of 100 s",
         {{"CycleTimeMS=\"10\"", "CycleTimeMS=\"100000\""}},
         "RobotMaster: attribute CycleTimeMS \"100000\" in line BusConfiguration of robot ini file is not a whole "
         "number from 1 to 100!",
         "36 Robot Ini file not valid"},
        {"a file of hundreds of kilobytes",
         {{"<Robot>", "<Robot>\n<!-- " + std::string(300 * 1024, 'x') + " -->"}},
         " bytes, more than 262144: not read",
         "32 Robot Ini file not valid"},
        {"a cycle past int",
         {{"CycleTimeMS=\"10\"", "CycleTimeMS=\"99999999999\""}},
         "RobotMaster: attribute CycleTimeMS \"99999999999\" in line BusConfiguration of robot ini file is not a "
         "whole number from 1 to 100!",
         "36 Robot Ini file not valid"},
    };
    const std::string demo = TestSupport::ReadWholeFile(kDemoRobot);
    ASSERT_FALSE(demo.empty()) << kDemoRobot;
    LogSingleton* log = LogSingleton::instance();
    TestSupport::ScopedFailState keep;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string xml = demo;
        for (const auto& edit : c.edits) xml = Edit(xml, edit.first, edit.second);
        log->set_opMode(OPMODE_NORMAL);
        log->set_seriousFailReason("");
        TestSupport::LogCapture capture;
        RobotMaster m;
        // Each case adds DIO module 80, as a project would. The demo's own joints do not use 80,
        // since the first test needs an edit to make Joint3 collide with it.
        Start(m, xml, {80});

        EXPECT_EQ(capture.Count(c.line), 1) << c.line << "\n" << capture.Joined();
        EXPECT_EQ(log->get_opMode(), OPMODE_SERIOUS_FAILURE);
        EXPECT_EQ(log->get_seriousFailReason(), c.reason);
        // The loop period stays one the exit can wait for (the built-in 200 ms at most).
        EXPECT_GE(m.Core().GetCycleTime(), 1.0f);
        // An upper bound of 200 ms matches the built-in cycle time that a rejected CycleTimeMS
        // leaves in place.
        EXPECT_LE(m.Core().GetCycleTime(), 200.0f);
    }
}

// A file full of attributes nobody reads: the first lines name them, one line counts the
// rest, and the operation mode stays.
TEST_F(RobotFileDefectsTest, ManyUnknownAttributesGiveAFewLinesAndACount) {
    std::string extra;
    // Makes 5000 distinct attribute names, Unknown0 to Unknown4999, each set to "1", which no
    // reader knows.
    for (int i = 0; i < 5000; ++i) extra += " Unknown" + std::to_string(i) + "=\"1\"";
    // Inserted right after "<Brake", so every unknown attribute belongs to the Brake element,
    // ahead of its own attributes.
    const std::string xml =
        Edit(TestSupport::ReadWholeFile(kDemoRobot), "<Brake Active=\"False\"", "<Brake" + extra + " Active=\"False\"");
    LogSingleton* log = LogSingleton::instance();
    TestSupport::ScopedFailState keep;
    log->set_opMode(OPMODE_NORMAL);
    log->set_seriousFailReason("");
    TestSupport::LogCapture capture;
    RobotMaster m;
    Start(m, xml);
    // 20 named lines plus 4980 counted ones make up the 5000; the count line is checked on its own
    // below.
    EXPECT_EQ(capture.Count("robot file: Brake has an unknown attribute"), 20) << capture.Joined();
    EXPECT_EQ(capture.Count("robot file: 4980 more unknown attributes and elements, ignored"), 1);
    EXPECT_EQ(log->get_opMode(), OPMODE_NORMAL) << log->get_seriousFailReason();
}

// The robot files the controller starts on in the demo and the fixtures: not a line about
// the robot file, operation mode normal.
TEST_F(RobotFileDefectsTest, TheDemoAndTheFixturesRobotFilesGiveNoRobotFileLine) {
    // The demo's robot file plus every .xml file under a "/Data/Robots/" directory in the fixtures
    // tree, found recursively.
    std::vector<std::string> files = {kDemoRobot};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(BELVANTO_FIXTURES_DIR)) {
        const std::string p = entry.path().string();
        if (entry.path().extension() == ".xml" && p.find("/Data/Robots/") != std::string::npos) files.push_back(p);
    }
    // At least one fixture file besides the demo, so a fixtures tree that is empty or in the wrong
    // place fails here instead of passing on the demo alone.
    ASSERT_GE(files.size(), 2u);
    LogSingleton* log = LogSingleton::instance();
    TestSupport::ScopedFailState keep;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        log->set_opMode(OPMODE_NORMAL);
        log->set_seriousFailReason("");
        TestSupport::LogCapture capture;
        RobotMaster m;
        Start(m, TestSupport::ReadWholeFile(file));
        // "robot file:" is the prefix of the per-element defect lines, and Count matches
        // substrings, so zero means no such line; other problems show up in the mode check that
        // follows.
        EXPECT_EQ(capture.Count("robot file:"), 0) << capture.Joined();
        EXPECT_EQ(log->get_opMode(), OPMODE_NORMAL) << log->get_seriousFailReason();
    }
}

}  // namespace
