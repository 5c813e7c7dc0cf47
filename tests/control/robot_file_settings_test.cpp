// The robot file's settings as one value: read from a file without a robot master, and a
// value built by hand applied to one.
#include "control/panel/Display4DS.h"
#include "control/commands/RobotFileSettings.h"
#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"
#include "robot_master_support.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using ControlTest::BaseRobotXml;
using ControlTest::Edit;

class RobotFileSettingsTest : public ControlTest::RobotFileTest {};

// The optimize flag, slicing and jog bias are first set to values that differ from the file's
// (false, 40, 12), so reading cannot hide that it leaves them alone.
TEST_F(RobotFileSettingsTest, ACompleteFileFillsEveryFieldAndAppliesNothing) {
    LogSingleton* log = LogSingleton::instance();
    log->set_pathGeneratorFlagOptimize(true);
    log->set_pathGeneratorSlicingMS(50);
    Display4DS::jogBias.store(30);
    // WriteLoose writes a file outside any robot-type directory; the argument gives
    // BusConfiguration's Protocol.
    const std::string path = WriteLoose("settings.xml", BaseRobotXml("CANopen_CSP"));

    RobotFileSettings s;
    // 0 means the whole file was read; the fault tests get non-zero codes such as 6, 7 and 9.
    ASSERT_EQ(ReadRobotFileSettings(path, s), 0);
    EXPECT_EQ(s.protocolName, "CANopen_CSP");
    EXPECT_EQ(s.cycleTimeMS, 20);
    EXPECT_EQ(s.timingMode, 0);
    EXPECT_FALSE(s.preciseTiming);
    EXPECT_EQ(s.kinematicType, "Cartesian3Axis");
    EXPECT_EQ(s.brakeEStop.brakeDOutChannel, 5);
    EXPECT_EQ(s.brakeEStop.brakeDelayMS, 300);
    EXPECT_EQ(s.brakeEStop.eStopDInChannel, 7);
    EXPECT_TRUE(s.debugMode);
    EXPECT_EQ(s.displayPort, "/dev/ttyX");
    EXPECT_EQ(s.jogBias, 12);
    EXPECT_EQ(s.functionButtonRefAll, "settozero");
    EXPECT_TRUE(s.ignoreConsistencyCheck);
    EXPECT_FALSE(s.optimize);
    EXPECT_EQ(s.slicingMS, 40);
    EXPECT_EQ(s.lookAhead, 5);
    EXPECT_EQ(s.generatorType, PATHGEN_LINEAR);
    EXPECT_FLOAT_EQ(s.smoothDistCart, 80.0f);
    EXPECT_FLOAT_EQ(s.smoothDistJoint, 8.0f);
    EXPECT_FLOAT_EQ(s.jogCart, 150.0f);
    EXPECT_FLOAT_EQ(s.jogOri, 40.0f);
    EXPECT_FLOAT_EQ(s.jogJoint, 2.0f);
    EXPECT_TRUE(s.jogAccelerationActive);
    // Index 5 is the Cartesian orientation fast decay; the config test logs that pair as
    // CartOri=46.00/181.00.
    EXPECT_FLOAT_EQ(s.jogAccelerations[5], 181.0f);
    EXPECT_FLOAT_EQ(s.jogJointAccelerations[1], 7.0f);
    EXPECT_FLOAT_EQ(s.jogJointDecelerations[8], 9.0f);
    // Only A2 is set in the file's ZeroTorque element, so index 1 is true and index 0 false.
    EXPECT_TRUE(s.zeroTorqueAllowed[1]);
    EXPECT_FALSE(s.zeroTorqueAllowed[0]);

    // Reading sets nothing outside the value: applying is the robot master's step, the
    // jog bias the process's.
    EXPECT_TRUE(log->get_pathGeneratorFlagOptimize());
    EXPECT_EQ(log->get_pathGeneratorSlicingMS(), 50);
    EXPECT_EQ(Display4DS::jogBias.load(), 30);
}

// What the file leaves out keeps what the value held; what every read starts afresh does not.
TEST_F(RobotFileSettingsTest, WhatTheFileLeavesOutKeepsTheValueHeldExceptThePerReadDefaults) {
    std::string xml = BaseRobotXml();
    // Renames each optional element's opening tag by prefixing "Not", e.g. "<Belvanto " becomes
    // "<NotBelvanto "; element + 1 skips the "<".
    for (const char* element : {"<Belvanto ", "<PathGeneration ", "<Velocities ", "<ZeroTorque "}) {
        xml = Edit(xml, element, std::string("<Not") + (element + 1));
    }
    // The brake is made inactive while its DelayMS of 300 stays in the file.
    xml = Edit(xml, "Active=\"true\" DelayMS=\"300\"", "Active=\"false\" DelayMS=\"300\"");
    const std::string path = WriteLoose("sparse.xml", xml);

    RobotFileSettings s;
    // Every field is set to a value neither the file nor a default gives, so each check below
    // shows whether the read kept it, reset it or took it from the file.
    s.cycleTimeMS = 99;
    s.brakeEStop = BrakeSettings{4, 123, 9};
    s.debugMode = true;
    s.jogBias = 5;
    s.displayPort = "/dev/kept";
    s.lookAhead = 7;
    s.optimize = false;
    s.slicingMS = 11;
    s.jogCart = 999.0f;
    s.zeroTorqueAllowed[3] = true;
    TestSupport::LogCapture capture;
    ASSERT_EQ(ReadRobotFileSettings(path, s), 0);

    // Kept: the display port and look-ahead (their elements are missing) and the zero-torque
    // flags.
    EXPECT_EQ(s.displayPort, "/dev/kept");
    EXPECT_EQ(s.lookAhead, 7);
    EXPECT_TRUE(s.zeroTorqueAllowed[3]);
    // The value keeps 123, although the file says 300.
    EXPECT_EQ(s.brakeEStop.brakeDelayMS, 123) << "an inactive brake keeps its delay";
    // The e-stop channel and the cycle time come from the file.
    EXPECT_EQ(s.brakeEStop.eStopDInChannel, 7);
    EXPECT_EQ(s.cycleTimeMS, 20);
    // Reset on every read although their elements are missing: brake output -1, debug off, no jog
    // bias, optimize on, slicing 50 and a Cartesian jog speed of 200. The look-ahead of 7 from the
    // same PathGeneration element was kept above.
    EXPECT_EQ(s.brakeEStop.brakeDOutChannel, -1);
    EXPECT_FALSE(s.debugMode);
    EXPECT_FALSE(s.jogBias.has_value());
    EXPECT_TRUE(s.optimize);
    EXPECT_EQ(s.slicingMS, 50);
    EXPECT_FLOAT_EQ(s.jogCart, 200.0f);
    // One line names all four missing optional elements, in file order.
    EXPECT_EQ(capture.Count("RobotMaster: optional elements not in the robot file, their defaults hold: Belvanto "
                            "PathGeneration Velocities ZeroTorque"),
              1)
        << capture.Joined();
}

// A read that stops at a fault: the XML maker, the expected result code, and checks on what the
// value holds afterwards.
struct StopCase {
    const char* name;
    std::function<std::string()> xml;
    int result;
    std::function<void(const RobotFileSettings&)> check;
};

// A fault stops the read where it is: the value holds what came before it.
TEST_F(RobotFileSettingsTest, AFaultLeavesWhatWasReadBeforeIt) {
    // Result codes 6, 7 and 9 are the same ones the config test expects for these faults.
    const std::vector<StopCase> cases = {
        {"no_protocol", [] { return Edit(BaseRobotXml(), "Protocol=\"JXRCANV2\"", ""); }, 6,
         [](const RobotFileSettings& s) {
             // The protocol name JXRCANV2 is filled in although the attribute was removed. The 99
             // set before the read becomes 0, so the cycle time is cleared before the point where
             // reading stops.
             EXPECT_EQ(s.protocolName, "JXRCANV2");
             EXPECT_EQ(s.cycleTimeMS, 0);
         }},
        {"cycle_too_long", [] { return Edit(BaseRobotXml("CANopen"), "CycleTimeMS=\"20\"", "CycleTimeMS=\"100000\""); }, 7,
         [](const RobotFileSettings& s) {
             EXPECT_EQ(s.protocolName, "CANopen");
             // The protocol is read before the rejected cycle time, which leaves 0 in place of the
             // 99 set before.
             EXPECT_EQ(s.cycleTimeMS, 0);
         }},
        {"no_kinematic_type", [] { return Edit(BaseRobotXml(), "Type=\"Cartesian3Axis\"", ""); }, 9,
         [](const RobotFileSettings& s) {
             // Cycle time 20 was read before the fault. The kinematic type and the later sections
             // hold their starting values ("Delta", "/dev/ttyO1", no brake), because reading
             // stopped before them.
             EXPECT_EQ(s.cycleTimeMS, 20);
             EXPECT_EQ(s.kinematicType, "Delta");
             EXPECT_EQ(s.displayPort, "/dev/ttyO1");
             EXPECT_EQ(s.brakeEStop.brakeDOutChannel, -1);
         }},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteLoose(std::string(c.name) + ".xml", c.xml());
        RobotFileSettings s;
        s.cycleTimeMS = 99;
        EXPECT_EQ(ReadRobotFileSettings(path, s), c.result);
        c.check(s);
        // Each fault sets serious failure in the singleton; resetting it keeps the mode from
        // leaking into the next case.
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
    }
}

TEST_F(RobotFileSettingsTest, AValueBuiltByHandIsAppliedAsAFileWouldBe) {
    LogSingleton* log = LogSingleton::instance();
    RobotFileSettings s;
    s.protocolName = "CANopen_CSP";
    // The cycle time and the other fields are chosen to differ from the file-based tests, so each
    // applied value is seen to come from this hand-built value.
    s.cycleTimeMS = 4;
    s.preciseTiming = true;
    s.brakeEStop = BrakeSettings{3, 250, 11};
    s.debugMode = true;
    s.displayPort = "/dev/panel";
    s.functionButtonRefAll = "alignmotors";
    s.ignoreConsistencyCheck = true;
    s.optimize = false;
    s.slicingMS = 30;
    s.jogCart = 120.0f;
    s.jogOri = 30.0f;
    s.jogJoint = 3.0f;
    s.zeroTorqueAllowed[5] = true;

    RobotMaster m;
    TestSupport::LogCapture capture;
    // Applied straight to a master that never read a file.
    m.ConfigFile().ApplyRobotFileSettings(s);
    const LoopConfig& config = m.Core().Config();
    EXPECT_EQ(config.CycleTimeMS.load(), 4);
    EXPECT_EQ(config.TimingMode.load(), 1) << "CANopen drives: the cycles follow the period";
    EXPECT_TRUE(capture.Contains("RobotMaster: Timing mode: Mode 1"));
    EXPECT_TRUE(config.PreciseTiming);
    EXPECT_EQ(m.Guard().GetBrakeSettings().brakeDOutChannel, 3);
    EXPECT_EQ(m.Guard().GetBrakeSettings().brakeDelayMS, 250);
    EXPECT_EQ(m.Guard().GetBrakeSettings().eStopDInChannel, 11);
    EXPECT_TRUE(config.DebugMode);
    EXPECT_TRUE(m.GetProgramControl().Main().GetIgnoreConsistencyCheck());
    EXPECT_FALSE(log->get_pathGeneratorFlagOptimize());
    EXPECT_EQ(log->get_pathGeneratorSlicingMS(), 30);
    // jogCart is applied to the jogVelCart entries, and index 2 is checked here; jogOri likewise
    // fills jogVelOri, shown by index 1.
    EXPECT_FLOAT_EQ(config.jogVelCart[2], 120.0f);
    EXPECT_FLOAT_EQ(config.jogVelOri[1], 30.0f);
    EXPECT_FLOAT_EQ(config.jogVelJoint, 3.0f);
    EXPECT_EQ(m.ConfigFile().GetDisplayPortDefault(), "/dev/panel");
    EXPECT_EQ(m.ConfigFile().GetFunctionButtonRefAll(), "alignmotors");
    // Only zeroTorqueAllowed[5] is set, and that is enough to allow zero torque.
    EXPECT_TRUE(m.ZeroTorque().IsZeroTorqueAllowed());
    EXPECT_EQ(m.ConfigFile().GetRobotFileSettings().protocolName, "CANopen_CSP");

    // A value without a cycle time (a read that stopped before it) leaves the timing alone.
    RobotFileSettings untimed = s;
    // A cycle time of 0 marks a value whose read stopped before BusConfiguration's cycle time, so
    // CycleTimeMS and PreciseTiming keep 4 and true.
    untimed.cycleTimeMS = 0;
    untimed.preciseTiming = false;
    m.ConfigFile().ApplyRobotFileSettings(untimed);
    EXPECT_EQ(config.CycleTimeMS.load(), 4);
    EXPECT_TRUE(config.PreciseTiming);
    // Restores the singleton's path-generator values (optimize on, slicing 50) that other tests
    // start from.
    log->set_pathGeneratorFlagOptimize(true);
    log->set_pathGeneratorSlicingMS(50);
}

}  // namespace
