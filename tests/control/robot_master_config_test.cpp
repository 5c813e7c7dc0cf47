// The robot configuration file: reading, faults, edge cases and the write-back.
#include "control/panel/Display4DS.h"
#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"
#include "robot_master_support.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using ControlTest::BaseRobotXml;
using ControlTest::Edit;
using ControlTest::RobotFileTest;

class RobotMasterConfigTest : public RobotFileTest {};

TEST_F(RobotMasterConfigTest, ReadsEverySectionOfACompleteFile) {
    LogSingleton* log = LogSingleton::instance();
    // Set to values that differ from the file's (false, 40), so the checks below show the read
    // applied them.
    log->set_pathGeneratorFlagOptimize(true);
    log->set_pathGeneratorSlicingMS(50);
    const std::string path = WriteLoose("complete.xml", BaseRobotXml());
    TestSupport::LogCapture capture;
    RobotMaster m;

    // Unlike ReadRobotFileSettings, ReadConfigFile applies what it reads to the master and the
    // singleton.
    ASSERT_EQ(m.ConfigFile().ReadConfigFile(path), 0);
    // Reading does not set the panel's jog bias; TakeJogBias is the separate step that moves the
    // read value into Display4DS::jogBias.
    Display4DS::TakeJogBias(m.ConfigFile().GetRobotFileSettings().jogBias);  // as the process does
    EXPECT_EQ(m.ConfigFile().GetRobotFilePath(), path);
    const LoopConfig& config = m.Core().Config();
    EXPECT_EQ(m.ConfigFile().GetRobotFileSettings().protocolName, "JXRCANV2");
    EXPECT_EQ(config.CycleTimeMS.load(), 20);
    // JXRCANV2 gets timing mode 2, while the CANopen settings test gets mode 1.
    EXPECT_EQ(config.TimingMode.load(), 2);
    EXPECT_FALSE(config.PreciseTiming);
    EXPECT_EQ(m.ConfigFile().GetRobotFileSettings().kinematicType, "Cartesian3Axis");
    // Channels are stored from 0 and logged from 1: DOut 5 is logged as "DOut 6", DIn 7 as "DIn
    // 8".
    EXPECT_EQ(m.Guard().GetBrakeSettings().brakeDOutChannel, 5);
    EXPECT_EQ(m.Guard().GetBrakeSettings().brakeDelayMS, 300);
    EXPECT_EQ(m.Guard().GetBrakeSettings().eStopDInChannel, 7);
    EXPECT_TRUE(config.DebugMode);
    EXPECT_EQ(m.ConfigFile().GetDisplayPortDefault(), "/dev/ttyX");
    EXPECT_EQ(Display4DS::jogBias.load(), 12);
    EXPECT_EQ(m.ConfigFile().GetFunctionButtonRefAll(), "settozero");
    EXPECT_TRUE(m.ConfigFile().GetRobotFileSettings().ignoreConsistencyCheck);
    EXPECT_TRUE(m.GetProgramControl().Main().GetIgnoreConsistencyCheck());
    EXPECT_EQ(m.ConfigFile().GetRobotFileSettings().lookAhead, 5);
    EXPECT_EQ(m.ConfigFile().GetRobotFileSettings().generatorType, PATHGEN_LINEAR);
    EXPECT_FLOAT_EQ(m.ConfigFile().GetRobotFileSettings().smoothDistCart, 80.0f);
    EXPECT_FLOAT_EQ(m.ConfigFile().GetRobotFileSettings().smoothDistJoint, 8.0f);
    EXPECT_FALSE(log->get_pathGeneratorFlagOptimize());
    EXPECT_EQ(log->get_pathGeneratorSlicingMS(), 40);
    EXPECT_FLOAT_EQ(config.jogVelCart[2], 150.0f);
    EXPECT_FLOAT_EQ(config.jogVelOri[0], 40.0f);
    EXPECT_FLOAT_EQ(config.jogVelJoint, 2.0f);
    // The six values come in the log's order: joint acceleration and fast decay (91, 361),
    // Cartesian (501, 1501) and orientation (46, 181).
    const float accelerations[6] = {91, 361, 501, 1501, 46, 181};
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(m.ConfigFile().GetRobotFileSettings().jogAccelerations[i], accelerations[i]) << i;
    EXPECT_FLOAT_EQ(m.ConfigFile().GetRobotFileSettings().jogJointAccelerations[0], 91.0f);
    EXPECT_FLOAT_EQ(m.ConfigFile().GetRobotFileSettings().jogJointAccelerations[1], 7.0f);  // AJJA1
    EXPECT_FLOAT_EQ(m.ConfigFile().GetRobotFileSettings().jogJointDecelerations[8], 9.0f);  // DJJE2
    // A joint without its own attribute takes the joint fast decay of 361, while index 8 takes the
    // 9 given for it.
    EXPECT_FLOAT_EQ(m.ConfigFile().GetRobotFileSettings().jogJointDecelerations[7], 361.0f);
    EXPECT_TRUE(m.ConfigFile().GetRobotFileSettings().jogAccelerationActive);
    EXPECT_TRUE(m.ConfigFile().GetRobotFileSettings().zeroTorqueAllowed[1]);
    EXPECT_FALSE(m.ConfigFile().GetRobotFileSettings().zeroTorqueAllowed[0]);

    EXPECT_TRUE(capture.Contains("RobotMaster: Timing mode: Mode 2"));
    EXPECT_TRUE(capture.Contains("RobotMaster: Brake functionality activated on DOut 6 with delay 300 ms"));
    EXPECT_TRUE(capture.Contains("RobotMaster: EStop monitoring enabled, using DIn 8"));
    EXPECT_TRUE(capture.Contains("RobotMaster: FunctionButtonRefAll set to: settozero"));
    EXPECT_TRUE(capture.Contains("RobotMaster: flagIgnoreConsistencyCheck set to true"));
    EXPECT_TRUE(capture.Contains("RobotMaster: JogVelocities: JogCart=150.00, JogOri=40.00, JogJoint=2.00"));
    EXPECT_TRUE(capture.Contains("RobotMaster: JogAccelerations/FastDecay: Active=1 Joint=91.00/361.00 [deg/s2], "
                                 "Cart=501.00/1501.00 [mm/s2], CartOri=46.00/181.00 [deg/s2]"));
    // Nine flags, one per zero-torque joint; only A2, at index 1, is set.
    EXPECT_TRUE(capture.Contains("RobotMaster: Zero Torque mode enabled for joints: 0 1 0 0 0 0 0 0 0"));
    EXPECT_EQ(log->get_opMode(), OPMODE_NORMAL);
    // Restores the jog bias of 30 that other tests assume.
    Display4DS::jogBias.store(30);
}

// A read that must fail: the file text (empty means no file is written), the expected result code,
// the log line and the serious-fail reason.
struct FaultCase {
    const char* name;
    std::function<std::string()> xml;  // nullptr-like empty result: no file at all
    int result;
    const char* line;  // "<path>" stands for the file's path
    const char* reason;
};

// Result codes run from 2 to 9 and reasons from 31 to 38 in the order the read checks the file:
// existence, XML, Robot, BusConfiguration, Protocol, CycleTimeMS, Kinematic and Type.
TEST_F(RobotMasterConfigTest, FaultsSetTheirReasonLineAndOperationMode) {
    const std::vector<FaultCase> cases = {
        {"missing", [] { return std::string(); }, 2, "RobotMaster: could not find robot ini file: <path>",
         "31 Robot Ini file not found"},
        {"not_xml", [] { return std::string("<Robot><Bus"); }, 3,
         "RobotMaster: could not read robot ini file XML code correctly: <path>", "32 Robot Ini file not valid"},
        {"no_robot", [] { return Edit(Edit(BaseRobotXml(), "<Robot>", "<Robo>"), "</Robot>", "</Robo>"); }, 4,
         "RobotMaster: line Robot not found in robot ini file!", "33 Robot Ini file not complete"},
        {"no_bus", [] { return Edit(Edit(BaseRobotXml(), "<BusConfiguration ", "<Bus "), "</BusConfiguration>", "</Bus>"); },
         5, "RobotMaster: line BusConfiguration not found in robot ini file!", "34 Robot Ini file not complete"},
        {"no_protocol", [] { return Edit(BaseRobotXml(), "Protocol=\"JXRCANV2\"", ""); }, 6,
         "RobotMaster: attribute Protocol not found in line BusConfiguration of robot ini file!",
         "35 Robot Ini file not complete"},
        {"no_cycle", [] { return Edit(BaseRobotXml(), "CycleTimeMS=\"20\"", ""); }, 7,
         "RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
         "36 Robot Ini file not complete"},
        {"no_kinematic", [] { return Edit(BaseRobotXml(), "<Kinematic ", "<Kinematik "); }, 8,
         "RobotMaster: line Kinematic not found in robot ini file!", "37 Robot Ini file not complete"},
        {"no_type", [] { return Edit(BaseRobotXml(), "Type=\"Cartesian3Axis\"", ""); }, 9,
         "RobotMaster: attribute \"Type\" not found in line \"Kinematic\" of robot ini file!",
         "38 Robot Ini file not complete"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogSingleton* log = LogSingleton::instance();
        log->set_opMode(OPMODE_NORMAL);
        // The reason starts as "na", so a fault that forgot to set its reason would show up as a
        // mismatch.
        log->set_seriousFailReason("na");
        const std::string text = c.xml();
        // For the "missing" case nothing is written, so the path points at a file that is never
        // created.
        const std::string path = text.empty() ? root + "loose/absent.xml" : WriteLoose(std::string(c.name) + ".xml", text);
        std::string line = c.line;
        const size_t at = line.find("<path>");
        // 6 is the length of "<path>".
        if (at != std::string::npos) line.replace(at, 6, path);

        TestSupport::LogCapture capture;
        RobotMaster m;
        EXPECT_EQ(m.ConfigFile().ReadConfigFile(path), c.result);
        EXPECT_EQ(capture.Count(line), 1) << capture.Joined();
        EXPECT_EQ(log->get_seriousFailReason(), c.reason);
        EXPECT_EQ(log->get_opMode(), OPMODE_SERIOUS_FAILURE);
    }
}

struct EdgeCase {
    const char* name;
    std::function<std::string()> xml;
    std::function<void(RobotMaster&, const LoopConfig&, TestSupport::LogCapture&)> check;
    // 0 by default; only the cases that stop at a fault set 6 or 7.
    int result = 0;
};

TEST_F(RobotMasterConfigTest, EdgeCases) {
    LogSingleton* log = LogSingleton::instance();
    const std::vector<EdgeCase> cases = {
        {"timing_mode_3_is_chosen_automatically",
         [] { return Edit(BaseRobotXml(), "CycleTimeMS=\"20\"", "CycleTimeMS=\"20\" TimingMode=\"3\""); },
         [](RobotMaster&, const LoopConfig& config, TestSupport::LogCapture&) { EXPECT_EQ(config.TimingMode.load(), 2); }},
        {"timing_mode_2_stays_with_canopen",
         [] { return Edit(BaseRobotXml("CANopen"), "CycleTimeMS=\"20\"", "CycleTimeMS=\"20\" TimingMode=\"2\""); },
         [](RobotMaster&, const LoopConfig& config, TestSupport::LogCapture&) { EXPECT_EQ(config.TimingMode.load(), 2); }},
        {"precise_TRUE",
         [] { return Edit(BaseRobotXml(), "CycleTimeMS=\"20\"", "CycleTimeMS=\"20\" PreciseTiming=\"TRUE\""); },
         [](RobotMaster&, const LoopConfig& config, TestSupport::LogCapture& c) {
             EXPECT_TRUE(config.PreciseTiming);
             EXPECT_TRUE(c.Contains("RobotMaster: Using precise timing. Warning, this can cause heavy CPU load."));
         }},
        {"precise_1",
         [] { return Edit(BaseRobotXml(), "CycleTimeMS=\"20\"", "CycleTimeMS=\"20\" PreciseTiming=\"1\""); },
         [](RobotMaster&, const LoopConfig& config, TestSupport::LogCapture&) { EXPECT_TRUE(config.PreciseTiming); }},
        {"precise_yes",
         [] { return Edit(BaseRobotXml(), "CycleTimeMS=\"20\"", "CycleTimeMS=\"20\" PreciseTiming=\"yes\""); },
         [](RobotMaster&, const LoopConfig& config, TestSupport::LogCapture& c) {
             EXPECT_FALSE(config.PreciseTiming);
             EXPECT_FALSE(c.Contains("Using precise timing"));
         }},
        {"estop_64", [] { return Edit(BaseRobotXml(), "DInChannel=\"7\"", "DInChannel=\"64\""); },
         [](RobotMaster& m, const LoopConfig&, TestSupport::LogCapture& c) {
             EXPECT_EQ(m.Guard().GetBrakeSettings().eStopDInChannel, -1);
             EXPECT_FALSE(c.Contains("EStop monitoring enabled"));
         }},
        {"estop_63", [] { return Edit(BaseRobotXml(), "DInChannel=\"7\"", "DInChannel=\"63\""); },
         [](RobotMaster& m, const LoopConfig&, TestSupport::LogCapture& c) {
             EXPECT_EQ(m.Guard().GetBrakeSettings().eStopDInChannel, 63);
             EXPECT_TRUE(c.Contains("RobotMaster: EStop monitoring enabled, using DIn 64"));
         }},
        {"no_path_generation", [] { return Edit(BaseRobotXml(), "<PathGeneration ", "<PathGen "); },
         [log](RobotMaster& m, const LoopConfig&, TestSupport::LogCapture& c) {
             EXPECT_TRUE(log->get_pathGeneratorFlagOptimize());
             EXPECT_EQ(log->get_pathGeneratorSlicingMS(), 50);
             EXPECT_EQ(m.ConfigFile().GetRobotFileSettings().lookAhead, 3);
             EXPECT_EQ(c.Count("RobotMaster: optional elements not in the robot file, their defaults hold: PathGeneration"), 1);
         }},
        {"no_velocities", [] { return Edit(BaseRobotXml(), "<Velocities ", "<Velo "); },
         [](RobotMaster&, const LoopConfig& config, TestSupport::LogCapture& c) {
             EXPECT_FLOAT_EQ(config.jogVelCart[0], 200.0f);
             EXPECT_FLOAT_EQ(config.jogVelOri[2], 45.0f);
             EXPECT_FLOAT_EQ(config.jogVelJoint, 1.0f);
             EXPECT_EQ(c.Count("RobotMaster: optional elements not in the robot file, their defaults hold: Velocities"), 1);
         }},
        // Without the element every joint ramps at the page's 90 and 360 deg/s2, told in one line.
        {"no_acceleration_jog", [] { return Edit(BaseRobotXml(), "<AccelerationJog ", "<AccelJog "); },
         [](RobotMaster& m, const LoopConfig&, TestSupport::LogCapture& c) {
             EXPECT_FALSE(m.ConfigFile().GetRobotFileSettings().jogAccelerationActive);
             for (int j = 0; j < RobotMaster::kNrJoints; ++j) {
                 EXPECT_FLOAT_EQ(m.ConfigFile().GetRobotFileSettings().jogJointAccelerations[j], 90.0f) << j;
                 EXPECT_FLOAT_EQ(m.ConfigFile().GetRobotFileSettings().jogJointDecelerations[j], 360.0f) << j;
             }
             EXPECT_EQ(c.Count("RobotMaster: optional elements not in the robot file, their defaults hold: AccelerationJog"), 1);
             // No "illegal" line: the defaults must pass whatever checks the accelerations go
             // through.
             EXPECT_EQ(c.Count("illegal"), 0) << c.Joined();
         }},
        {"zero_torque_A3", [] { return Edit(BaseRobotXml(), "<ZeroTorque A2=\"true\"/>", "<ZeroTorque A3=\"True\"/>"); },
         [](RobotMaster& m, const LoopConfig&, TestSupport::LogCapture& c) {
             for (int j = 0; j < RobotMaster::kNrZeroTorqueJoints; ++j) EXPECT_EQ(m.ConfigFile().GetRobotFileSettings().zeroTorqueAllowed[j], j == 2) << j;
             EXPECT_TRUE(c.Contains("RobotMaster: Zero Torque mode enabled for joints: 0 0 1 0 0 0 0 0 0"));
         }},
        {"no_zero_torque_keeps_flags", [] { return Edit(BaseRobotXml(), "<ZeroTorque A2=\"true\"/>", ""); },
         [](RobotMaster& m, const LoopConfig&, TestSupport::LogCapture& c) {
             EXPECT_FALSE(m.ConfigFile().GetRobotFileSettings().zeroTorqueAllowed[1]);
             EXPECT_EQ(c.Count("RobotMaster: optional elements not in the robot file, their defaults hold: ZeroTorque"), 1);
         }},
        {"brake_inactive", [] { return Edit(BaseRobotXml(), "Active=\"true\" DelayMS", "Active=\"false\" DelayMS"); },
         [](RobotMaster& m, const LoopConfig&, TestSupport::LogCapture& c) {
             EXPECT_EQ(m.Guard().GetBrakeSettings().brakeDOutChannel, -1);
             EXPECT_EQ(m.Guard().GetBrakeSettings().brakeDelayMS, 500);
             EXPECT_TRUE(c.Contains("RobotMaster: Brake functionality NOT activated."));
         }},
        {"no_belvanto_keeps_settings", [] { return Edit(BaseRobotXml(), "<Belvanto ", "<Other "); },
         [](RobotMaster& m, const LoopConfig& config, TestSupport::LogCapture& c) {
             EXPECT_FALSE(config.DebugMode);
             EXPECT_EQ(m.ConfigFile().GetDisplayPortDefault(), "/dev/ttyO1");
             EXPECT_EQ(m.ConfigFile().GetFunctionButtonRefAll(), "refall");
             EXPECT_EQ(c.Count("RobotMaster: optional elements not in the robot file, their defaults hold: Belvanto"), 1);
         }},
        {"jog_bias_not_a_number", [] { return Edit(BaseRobotXml(), "JogBias=\"12\"", "JogBias=\"lots\""); },
         [](RobotMaster&, const LoopConfig&, TestSupport::LogCapture& c) {
             EXPECT_EQ(Display4DS::jogBias.load(), 30);
             EXPECT_TRUE(c.Contains("RobotMaster: Could not parse JogBias value"));
         }},
        // "nan" and "inf" parse as floats; each is refused and the value kept.
        {"jog_joint_nan", [] { return Edit(BaseRobotXml(), "JogJoint=\"2\"", "JogJoint=\"nan\""); },
         [](RobotMaster&, const LoopConfig& config, TestSupport::LogCapture& c) {
             EXPECT_FLOAT_EQ(config.jogVelJoint, 1.0f);
             EXPECT_TRUE(c.Contains("RobotMaster: attribute \"JogJoint\" in line \"Velocities\" of robot ini "
                                    "file is not a finite number, ignored"));
             EXPECT_FALSE(c.Contains("attribute \"JogJoint\" not found"));
         }},
        {"jog_cart_inf", [] { return Edit(BaseRobotXml(), "JogCart=\"150\"", "JogCart=\"-inf\""); },
         [](RobotMaster&, const LoopConfig& config, TestSupport::LogCapture&) { EXPECT_FLOAT_EQ(config.jogVelCart[1], 200.0f); }},
        {"smooth_dist_nan", [] { return Edit(BaseRobotXml(), "SmoothDistCart=\"80\"", "SmoothDistCart=\"NAN\""); },
         [](RobotMaster& m, const LoopConfig&, TestSupport::LogCapture&) { EXPECT_FLOAT_EQ(m.ConfigFile().GetRobotFileSettings().smoothDistCart, 100.0f); }},
        {"jog_accel_nan",
         [] { return Edit(BaseRobotXml(), "AccelJogJointDegPerSec2=\"91\"", "AccelJogJointDegPerSec2=\"nan\""); },
         [](RobotMaster& m, const LoopConfig&, TestSupport::LogCapture&) {
             EXPECT_FLOAT_EQ(m.ConfigFile().GetRobotFileSettings().jogAccelerations[0], 90.0f);
             EXPECT_FLOAT_EQ(m.ConfigFile().GetRobotFileSettings().jogJointAccelerations[0], 90.0f);
         }},
        {"joint_accel_inf", [] { return Edit(BaseRobotXml(), "AJJA1=\"7\"", "AJJA1=\"inf\""); },
         [](RobotMaster& m, const LoopConfig&, TestSupport::LogCapture&) { EXPECT_FLOAT_EQ(m.ConfigFile().GetRobotFileSettings().jogJointAccelerations[1], 91.0f); }},
        {"no_protocol_sets_v2", [] { return Edit(BaseRobotXml("CANopen"), "Protocol=\"CANopen\"", ""); },
         [](RobotMaster& m, const LoopConfig&, TestSupport::LogCapture&) { EXPECT_EQ(m.ConfigFile().GetRobotFileSettings().protocolName, "JXRCANV2"); }, 6},
        {"cycle_time_0", [] { return Edit(BaseRobotXml("CANopen_CSP"), "CycleTimeMS=\"20\"", "CycleTimeMS=\"0\""); },
         [](RobotMaster& m, const LoopConfig& config, TestSupport::LogCapture&) {
             EXPECT_EQ(m.ConfigFile().GetRobotFileSettings().protocolName, "CANopen_CSP");
             EXPECT_EQ(config.CycleTimeMS.load(), 200);
         },
         7},
    };
    // Each case resets the singleton and the jog bias first, so a fault case's serious failure or
    // changed values cannot reach the next case.
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        log->set_opMode(OPMODE_NORMAL);
        log->set_pathGeneratorFlagOptimize(false);
        log->set_pathGeneratorSlicingMS(10);
        Display4DS::jogBias.store(30);
        const std::string path = WriteLoose(std::string(c.name) + ".xml", c.xml());
        TestSupport::LogCapture capture;
        RobotMaster m;
        EXPECT_EQ(m.ConfigFile().ReadConfigFile(path), c.result);
        Display4DS::TakeJogBias(m.ConfigFile().GetRobotFileSettings().jogBias);  // as the process does
        c.check(m, m.Core().Config(), capture);
        // Fault cases set serious failure on purpose, so normal mode is checked only for reads
        // that succeeded.
        if (c.result == 0) {
            EXPECT_EQ(log->get_opMode(), OPMODE_NORMAL);
        }
    }
    Display4DS::jogBias.store(30);
}

// ------------------------------------------------------------------ write-back

// The file without the elements the write-back owns, in canonical XML form; empty when
// xmllint cannot run.
std::string CanonicalWithout(const std::string& path, const std::string& scratch) {
    // Whitespace is kept so that the text between the remaining elements survives the save and is
    // compared as well.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return "load failed";
    tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    // Removes the three elements the write-back may rewrite; what remains must then be identical
    // before and after the write.
    for (const char* name : {"Brake", "EStopMonitoring", "SoftwareMinMax"}) {
        if (tinyxml2::XMLElement* e = robot->FirstChildElement(name)) robot->DeleteChild(e);
    }
    doc.SaveFile(scratch.c_str());
    const std::string out = scratch + ".c14n";
    // xmllint's --c14n writes canonical XML, which removes differences in attribute quoting and
    // order; stderr is discarded.
    const std::string command = "xmllint --c14n '" + scratch + "' > '" + out + "' 2>/dev/null";
    // Any non-zero exit of xmllint gives an empty result, and the test's ASSERT_FALSE turns that
    // into a failure.
    if (std::system(command.c_str()) != 0) return std::string();
    return TestSupport::ReadWholeFile(out);
}

bool HaveXmllint() { return std::system("xmllint --version > /dev/null 2>&1") == 0; }

TEST_F(RobotMasterConfigTest, WriteBackChangesOnlyBrakeEStopAndSoftwareLimits) {
    // The comparison depends on xmllint, so without it the test is skipped rather than failed.
    if (!HaveXmllint()) GTEST_SKIP() << "xmllint is not installed";
    // A type with a slash puts the robot file in a subdirectory, so the write-back must also work
    // on a nested path.
    const std::string type = "WriteBack/Gantry";
    const std::string relative = WriteRobot(type, BaseRobotXml("JXRCANV2", "Cartesian3Axis"));
    const std::string path = FullPath(relative);
    const std::string before = CanonicalWithout(path, root + "loose-before.xml");
    ASSERT_FALSE(before.empty());

    RobotMaster m;
    m.Init("robot", type, relative);
    ASSERT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL);
    // Output -1 turns the brake off, which the write-back stores as Active="False".
    ControlTest::SetBrakeOutput(m, -1);
    ControlTest::SetEStopInput(m, 12);
    // Rows 0 to 2 get distinct limits and rows 3 to 8 get ±1000; for the three-joint Cartesian
    // robot only A1 to A3 are written, so A4Min stays absent.
    float limits[9][2] = {{-10, 450}, {-20, 460}, {-30, 270}};
    for (int j = 3; j < 9; ++j) {
        limits[j][0] = -1000;
        limits[j][1] = 1000;
    }
    m.Core().Devices().kinematic->SetMinMaxValues(limits);
    TestSupport::LogCapture capture;
    // The "updated" line is expected right after this call, so the queued write has already
    // happened when it returns.
    m.ConfigFile().QueueUpdateRobotFile();
    EXPECT_TRUE(capture.Contains("RobotMaster: robot configuration file " + path + " updated"));

    EXPECT_EQ(CanonicalWithout(path, root + "loose-after.xml"), before);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    const tinyxml2::XMLElement* brake = robot->FirstChildElement("Brake");
    ASSERT_NE(brake, nullptr);
    EXPECT_STREQ(brake->Attribute("Active"), "False");
    EXPECT_EQ(brake->IntAttribute("DOutChannel"), -1);
    // DelayMS keeps the file's 300 although the brake is now off.
    EXPECT_EQ(brake->IntAttribute("DelayMS"), 300);
    EXPECT_EQ(robot->FirstChildElement("EStopMonitoring")->IntAttribute("DInChannel"), 12);
    const tinyxml2::XMLElement* minMax = robot->FirstChildElement("SoftwareMinMax");
    EXPECT_FLOAT_EQ(minMax->FloatAttribute("A2Min"), -20.0f);
    EXPECT_FLOAT_EQ(minMax->FloatAttribute("A3Max"), 270.0f);
    EXPECT_EQ(minMax->Attribute("A4Min"), nullptr);  // three joints only
}

TEST_F(RobotMasterConfigTest, WriteBackAppendsMissingElementsEStopAfterBrake) {
    std::string xml = BaseRobotXml();
    // Removes both elements, so the write-back has to add them again.
    xml = Edit(xml, "<Brake Active=\"true\" DelayMS=\"300\" DOutChannel=\"5\"/>", "");
    xml = Edit(xml, "<EStopMonitoring DInChannel=\"7\"/>", "");
    const std::string type = "WriteBackAppend";
    const std::string relative = WriteRobot(type, xml);
    RobotMaster m;
    m.Init("robot", type, relative);
    ControlTest::SetBrakeOutput(m, 4);
    // Writes at once; the file is read back below.
    m.ConfigFile().UpdateConfigurationFile();

    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile(FullPath(relative).c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* brake = doc.FirstChildElement("Robot")->FirstChildElement("Brake");
    ASSERT_NE(brake, nullptr);
    EXPECT_STREQ(brake->Attribute("Active"), "True");
    EXPECT_EQ(brake->IntAttribute("DOutChannel"), 4);
    // With no DelayMS in the file, the added element gets the default 500; DInChannel -1 follows
    // because no e-stop input was set.
    EXPECT_EQ(brake->IntAttribute("DelayMS"), 500);
    const tinyxml2::XMLElement* next = brake->NextSiblingElement();
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next->Name(), "EStopMonitoring");
    EXPECT_EQ(next->IntAttribute("DInChannel"), -1);
    // Referencing still exists, so appending did not drop the elements around the ones it adds.
    EXPECT_NE(doc.FirstChildElement("Robot")->FirstChildElement("Referencing"), nullptr);
}

TEST_F(RobotMasterConfigTest, WriteBackOfABrokenFileLogsAndLeavesItAlone) {
    const std::string type = "WriteBackBroken";
    const std::string relative = WriteRobot(type, BaseRobotXml());
    RobotMaster m;
    m.Init("robot", type, relative);
    // The file is broken after Init, so the master holds valid settings while the file on disk no
    // longer parses.
    ControlTest::WriteText(FullPath(relative), "<Robot><Broken");
    TestSupport::LogCapture capture;
    m.ConfigFile().UpdateConfigurationFile();
    EXPECT_TRUE(capture.Contains("RobotMaster: Updating robot configuration: Could not parse configuration file "
                                 "correctly: " + FullPath(relative)));
    // Byte for byte the same: a file that cannot be parsed is not overwritten.
    EXPECT_EQ(TestSupport::ReadWholeFile(FullPath(relative)), "<Robot><Broken");
}

TEST_F(RobotMasterConfigTest, KillDuringWritesNeverLeavesABrokenFile) {
    const std::string type = "KillDuringWrite";
    const std::string relative = WriteRobot(type, BaseRobotXml());
    const std::string path = FullPath(relative);
    RobotMaster m;
    m.Init("robot", type, relative);
    ASSERT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL);

    // Several children each start 500 write-backs; each is killed at a different moment.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // Each child is a copy of this process, master included, and writes to the same robot
        // file.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < 500; ++i) {
                ControlTest::SetBrakeOutput(m, i % 64);
                m.ConfigFile().UpdateConfigurationFile();
            }
            _exit(0);
        }
        // Killed after 2, 5, 8 and so on up to 23 ms, so the kills land at different points of a
        // write.
        usleep(static_cast<useconds_t>(2000 + round * 3000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // If the child had finished, the kill would not have hit a write and the round would prove
        // nothing.
        EXPECT_TRUE(WIFSIGNALED(status)) << "the child finished before the kill";

        ASSERT_TRUE(std::filesystem::exists(path));
        tinyxml2::XMLDocument doc;
        // After each kill the file must still parse, with Robot, BusConfiguration and Brake
        // present: each write replaces the file whole or leaves it as it was.
        ASSERT_EQ(doc.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << TestSupport::ReadWholeFile(path);
        const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
        ASSERT_NE(robot, nullptr);
        EXPECT_NE(robot->FirstChildElement("BusConfiguration"), nullptr);
        EXPECT_NE(robot->FirstChildElement("Brake"), nullptr);
    }
}

TEST_F(RobotMasterConfigTest, DelayedWriteFollowsTheFirstAndLastRequestTimes) {
    const std::string type = "Delayed";
    const std::string relative = WriteRobot(type, BaseRobotXml());
    RobotMaster m;
    m.Init("robot", type, relative);
    TestSupport::LogCapture capture;
    const std::string updated = "robot configuration file " + FullPath(relative) + " updated";

    m.ConfigFile().UpdateConfiguration(1000);  // nothing pending
    EXPECT_FALSE(capture.Contains(updated));

    struct Step {
        std::int64_t first, last, now;
        bool writes;
    };
    // A write happens when more than 3 s have passed since the last request or more than 15 s
    // since the first. For example, first 1000, last 1013, now 1015: 15 s since the first is not
    // more than 15, and 2 s since the last is not more than 3, so nothing is written.
    const Step steps[] = {
        {1000, 1000, 1003, false},  // 3 s after the last: not yet
        {1000, 1000, 1004, true},   // more than 3 s after the last
        {1000, 1013, 1015, false},  // 15 s after the first, 2 s after the last
        {1000, 1014, 1016, true},   // more than 15 s after the first
        // The same past 2038-01-19 (2^31 s), where a 32-bit clock has ended.
        {2147483640, 2147483645, 2147483648, false},
        {2147483646, 2147483646, 2147483650, true},   // pending across the end of 32 bits
        {4102444800, 4102444813, 4102444815, false},  // the year 2100
        {4102444800, 4102444814, 4102444816, true},
    };
    for (const Step& s : steps) {
        // Sets the pending request times directly, so each step tests only the timing rule.
        m.ConfigFile().RobotFileWrites().SetPending(s.first, s.last);
        const int before = capture.Count(updated);
        m.ConfigFile().UpdateConfiguration(s.now);
        EXPECT_EQ(capture.Count(updated) - before, s.writes ? 1 : 0) << s.now;
        // A write clears the first request time to 0; otherwise it stays as it was set.
        EXPECT_EQ(m.ConfigFile().RobotFileWrites().FirstRequest(), s.writes ? 0 : s.first);
    }
}

// A full disk during a limits change: the change stays pending, the client hears of it,
// the main loop's check writes it once writing works again, and a restart reads it back.
TEST_F(RobotMasterConfigTest, AFailedWriteStaysPendingAndLandsOnceWritingWorksAgain) {
    // While Fail(true) is in effect, writes fail with "No space left on device", as the expected
    // texts show.
    TestSupport::WriteFault fault;
    const std::string type = "FailedWrite";
    const std::string relative = WriteRobot(type, BaseRobotXml());
    const std::string path = FullPath(relative);
    const std::string before = TestSupport::ReadWholeFile(path);
    RobotMaster m;
    m.Init("robot", type, relative);
    TestSupport::ServerMessageCapture messages;
    TestSupport::LogCapture capture;
    const std::string failedLine = "could not write " + path + ": No space left on device; trying again";
    const std::string notSaved = "Robot file " + path + " could not be saved (No space left on device), trying again";

    fault.Fail(true);
    float limits[9][2] = {{-100, 100}, {-20, 460}, {-30, 270}};
    m.Core().Devices().kinematic->SetMinMaxValues(limits);
    m.ConfigFile().QueueUpdateRobotFile();
    // The failed write left the file as it was.
    EXPECT_EQ(TestSupport::ReadWholeFile(path), before);
    EXPECT_EQ(capture.Count(failedLine), 1);
    EXPECT_EQ(messages.Texts(), std::vector<std::string>{notSaved});
    // The first request time stays non-zero, so the change remains pending for the main loop to
    // retry.
    EXPECT_NE(m.ConfigFile().RobotFileWrites().FirstRequest(), 0) << "kept pending";

    // Another client change while the disk is full: that client hears too; the log does not repeat.
    m.ConfigFile().QueueUpdateRobotFile();
    EXPECT_EQ(messages.Texts().size(), 2u);
    // The main loop's retries stay quiet while they fail; the exit's attempt, the last,
    // tells the log and the clients that the change is lost.
    const std::int64_t now = static_cast<std::int64_t>(time(nullptr));
    // now + 10 is more than 3 s after the last request, so a retry is due; it fails again, and no
    // client message is added.
    m.ConfigFile().UpdateConfiguration(now + 10);
    EXPECT_EQ(messages.Texts().size(), 2u);
    // False means the write failed; the expected texts say the change is lost.
    EXPECT_FALSE(m.ConfigFile().WritePendingRobotFile());
    EXPECT_TRUE(capture.Contains("RobotMaster: pending change of robot configuration file " + path +
                                 " not saved (No space left on device); the change is lost"));
    // The "trying again" line is still logged only once, from the first failure.
    EXPECT_EQ(capture.Count(failedLine), 1);
    ASSERT_EQ(messages.Texts().size(), 3u);
    EXPECT_EQ(messages.Texts()[2], "Robot file " + path + " could not be saved (No space left on device); the change is lost");
    EXPECT_EQ(TestSupport::ReadWholeFile(path), before);

    fault.Fail(false);
    // Writing works again, so this retry writes the file and clears the pending request.
    m.ConfigFile().UpdateConfiguration(now + 20);
    EXPECT_EQ(m.ConfigFile().RobotFileWrites().FirstRequest(), 0);
    EXPECT_EQ(capture.Count("RobotMaster: robot configuration file " + path + " saved after failed writes"), 1);
    ASSERT_EQ(messages.Texts().size(), 4u);
    EXPECT_EQ(messages.Texts()[3], "Robot file " + path + " saved after failed writes");

    // A second master reads the file back and must see the limits of the change that was saved
    // late.
    RobotMaster again;
    again.Init("robot", type, relative);
    float read[9][2] = {};
    again.Core().Devices().kinematic->GetMinMaxValues(read);
    EXPECT_FLOAT_EQ(read[0][0], -100.0f);
    EXPECT_FLOAT_EQ(read[0][1], 100.0f);
    EXPECT_FLOAT_EQ(read[2][1], 270.0f);
    EXPECT_FALSE(capture.Contains("not implemented")) << "every kinematic's limits are written";
}

}  // namespace
