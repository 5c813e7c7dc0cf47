// Defects of the demo's robot file as a user makes them: each one gives a line that names its
// element and attribute (or CAN ID, or the parser's line), and every one that would weaken a
// limit, a length or the bus leaves the controller in operation mode 1. The demo and the
// robot files the fixtures start the controller on give no such line.
#include "control/RobotMaster.h"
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

const std::string kDemoRobot = std::string(BELVANTO_DEMO_DIR) + "/Data/Robots/JXRPivra4/JXRPivra4.xml";

class RobotFileDefectsTest : public RobotFileTest {
protected:
    // The robot master started on xml, with the project's I/O modules added as the project
    // reader adds them, and the CAN IDs checked.
    void Start(RobotMaster& m, const std::string& xml, const std::vector<int>& dioModules = {}) {
        const std::string relative = WriteRobot("JXRPivra4", xml);
        path = FullPath(relative);
        m.Init("robot", "JXRPivra4", relative);
        for (int id : dioModules) m.GetHardware()->InitDIOModules(id);
        m.CheckCanIds();
    }
    std::string path;
};

TEST_F(RobotFileDefectsTest, EachDefectIsOneLineNamingItAndTheWeakeningOnesGiveOperationModeOne) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> edits;  // applied to the demo's robot file
        std::vector<int> dioModules;
        std::vector<std::string> lines;  // each expected in the log; "@" stands for the file's path
        const char* reason;              // nullptr: a warning only, operation mode stays normal
    };
    const std::string scaraWithoutFourthAxis =
        "<Kinematic Type=\"SCARA-LRRR\" hbase=\"200\" distx1=\"0\" radius1=\"250\" radius2=\"200\" radius3=\"0\" "
        "distz1=\"0\" distz2=\"0\" distz3=\"0\"/>";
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
          "ProtocolJXRCAN: joint GearScale not found!"},
         "70 Protocol Ini file not complete"},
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
        Start(m, xml, c.dioModules);

        for (std::string line : c.lines) {
            if (line.find('@') != std::string::npos) line.replace(line.find('@'), 1, path);
            EXPECT_EQ(capture.Count(line), 1) << line << "\n" << capture.Joined();
        }
        if (c.reason == nullptr) {
            EXPECT_EQ(log->get_opMode(), OPMODE_NORMAL) << log->get_seriousFailReason();
        } else {
            EXPECT_EQ(log->get_opMode(), OPMODE_SERIOUS_FAILURE);
            EXPECT_EQ(log->get_seriousFailReason(), c.reason);
        }
    }
}

// The robot files the controller starts on in the demo and the fixtures: not a line about
// the robot file, operation mode normal.
TEST_F(RobotFileDefectsTest, TheDemoAndTheFixturesRobotFilesGiveNoRobotFileLine) {
    std::vector<std::string> files = {kDemoRobot};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(BELVANTO_FIXTURES_DIR)) {
        const std::string p = entry.path().string();
        if (entry.path().extension() == ".xml" && p.find("/Data/Robots/") != std::string::npos) files.push_back(p);
    }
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
        EXPECT_EQ(capture.Count("robot file:"), 0) << capture.Joined();
        EXPECT_EQ(log->get_opMode(), OPMODE_NORMAL) << log->get_seriousFailReason();
    }
}

}  // namespace
