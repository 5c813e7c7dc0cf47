// Start-up: kinematic and protocol choice, their failures, FinishInit and the loop thread.
#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "hardware/HardwareProtocolJXRCAN.h"
#include "hardware/HardwareProtocolJXRCANV2.h"
#include "kinematics/RobotKinematicCartesian3Axis.h"
#include "kinematics/RobotKinematicNull.h"
#include "kinematics/RobotKinematicPivra4.h"
#include "platform/CanSocket.h"
#include "platform/VirtualCanHub.h"
#include "robot_master_support.h"
#include "testsupport/TestSupport.h"

#ifdef BELVANTO_HAVE_SIMULATORS
#include "canopensim/CanopenSimulator.h"
#include "drivesim/DriveSimulator.h"
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using ControlTest::BaseRobotXml;
using ControlTest::Edit;
using ControlTest::RobotFileTest;
using ControlTest::VirtualBusTest;

class RobotMasterStartupTest : public RobotFileTest {};

// Each type is unknown, so Init fails with reason 10 but still leaves a null kinematic and a
// hardware object in place. The file name uses the type's length ("NoSuchRobot" gives Unknown11,
// "delta" Unknown5, "Parallel2Axis" Unknown13), so each pass writes its own file.
TEST_F(RobotMasterStartupTest, UnknownRobotTypesGiveReasonTenAndUsableObjects) {
    for (const std::string type : {"NoSuchRobot", "delta", "Parallel2Axis"}) {
        SCOPED_TRACE(type);
        LogSingleton* log = LogSingleton::instance();
        // The log is process-wide, and the previous pass left it in serious failure, so the mode
        // is reset before each Init.
        log->set_opMode(OPMODE_NORMAL);
        const std::string relative = WriteRobot("Unknown" + std::to_string(type.size()), BaseRobotXml("JXRCANV2", type));
        TestSupport::LogCapture capture;
        RobotMaster m;
        m.Init("robot", "Unknown", relative);
        // Count must be exactly one, so the message is written once per Init; the list of known
        // types begins with StandardSixAxisPlus and Cartesian1Axis.
        EXPECT_EQ(capture.Count("RobotMaster: could not recognize robot type \"" + type + "\" (Kinematic Type in "), 1);
        EXPECT_EQ(capture.Count("; the types: StandardSixAxisPlus, Cartesian1Axis"), 1);
        EXPECT_EQ(log->get_seriousFailReason(), "10 robot type unknown");
        EXPECT_EQ(log->get_opMode(), OPMODE_SERIOUS_FAILURE);
        // ASSERT rather than EXPECT, so the calls below never run on a null pointer.
        ASSERT_NE(dynamic_cast<RobotKinematicNull*>(m.Core().Devices().kinematic.get()), nullptr);
        ASSERT_NE(m.Core().Devices().hardware.get(), nullptr);
        // Whatever runs later in the failure mode finds objects that do nothing.
        float joints[9] = {};
        // Nine zeroed joints are passed, and the objects must take calls without effect.
        // Disconnect on the fallback hardware has to leave it reporting not connected.
        m.Core().Devices().kinematic->SetJoints(joints, true);
        m.Core().Devices().hardware->Disconnect();
        EXPECT_FALSE(m.Core().Devices().hardware->GetConnectionStatus());
    }
}

// With an unknown protocol, the kinematic from the file is still built (Cartesian3Axis from the
// base file). The hardware is only the plain base protocol class, and Init stops right after.
TEST_F(RobotMasterStartupTest, UnknownProtocolGivesReasonElevenLoggedOnce) {
    const std::string relative = WriteRobot("BadBus", BaseRobotXml("FooBus"));
    TestSupport::LogCapture capture;
    RobotMaster m;
    m.Init("robot", "BadBus", relative);
    // A count of one shows the failure is logged once; Joined prints the whole capture when the
    // check fails.
    EXPECT_EQ(capture.Count("could not recognize protocol type"), 1) << capture.Joined();
    EXPECT_EQ(capture.Count("RobotMaster: could not recognize protocol type FooBus"), 1);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "11 protocol type unknown");
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_SERIOUS_FAILURE);
    EXPECT_NE(dynamic_cast<RobotKinematicCartesian3Axis*>(m.Core().Devices().kinematic.get()), nullptr);
    ASSERT_NE(m.Core().Devices().hardware.get(), nullptr);
    // typeid on the dereferenced object compares the exact dynamic type, so a derived protocol
    // would fail here.
    EXPECT_EQ(typeid(*m.Core().Devices().hardware), typeid(Hardware::HardwareProtocol));
    // The DebugMode line comes from the base file's Belvanto section; its absence shows Init
    // returned before reading it.
    EXPECT_FALSE(capture.Contains("Belvanto DebugMode"));  // the rest of Init did not run
}

// A missing file, a path climbing out of the robots folder and an absolute path all end as reason
// 31. Each gets the fallback Pivra4 kinematic and the maker's protocol at version 2.
TEST_F(RobotMasterStartupTest, UnreadableFileGivesTheFallbackArmAndProtocol) {
    struct Case {
        const char* name;
        std::string robotFile;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"missing", "Nowhere/Nowhere.xml", "31 Robot Ini file not found"},
        {"outside_the_robots_folder", "../../etc/passwd", "31 Robot Ini file not found"},
        {"absolute", "/etc/passwd", "31 Robot Ini file not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass starts from normal mode, since the previous pass ended in serious failure.
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        TestSupport::LogCapture capture;
        RobotMaster m;
        m.Init("robot", "Nowhere", c.robotFile);
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason);
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_SERIOUS_FAILURE);
        EXPECT_TRUE(capture.Contains("RobotMaster: could not find robot ini file: "));
        EXPECT_NE(dynamic_cast<RobotKinematicPivra4*>(m.Core().Devices().kinematic.get()), nullptr);
        auto* v2 = dynamic_cast<Hardware::HardwareProtocolJXRCANV2*>(m.Core().Devices().hardware.get());
        ASSERT_NE(v2, nullptr);
        EXPECT_EQ(v2->GetVersion(), 2);
    }
}

// The base file sets CycleTimeMS="20" and DebugMode="true". Init copies the cycle time to the
// kinematic and the core, and copies the kinematic's joint velocity limits into Limits.
TEST_F(RobotMasterStartupTest, InitCopiesCycleTimeAndLimits) {
    const std::string relative = WriteRobot("Plain", BaseRobotXml());
    TestSupport::LogCapture capture;
    RobotMaster m;
    m.Init("robot", "Plain", relative);
    ASSERT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL);
    EXPECT_TRUE(capture.Contains("RobotMaster: 20 ms cycle time"));
    EXPECT_TRUE(capture.Contains("Belvanto DebugMode: On"));
    EXPECT_DOUBLE_EQ(m.Core().Devices().kinematic->cycleTimeMS, 20.0);
    EXPECT_FLOAT_EQ(m.Core().GetCycleTime(), 20.0f);
    EXPECT_DOUBLE_EQ(m.Limits().GetJointMaxVelocity(2), m.Core().Devices().kinematic->jointMaxVelocity[2]);
    // No cycle has run yet, so the published joint set is still zero.
    EXPECT_EQ(m.Core().GetRobotState().jointSet[0], 0.0f);
}

// The parts counters are seeded before Init, and FinishInit copies them into the program variables
// #parts-good and #parts-bad (17 and 3 here).
TEST_F(RobotMasterStartupTest, ConcurrentFinishInitStartsTheLoopAndSeedsTheProgramVariables) {
    const std::string relative = WriteRobot("Finish", BaseRobotXml());
    LogSingleton* log = LogSingleton::instance();
    log->PartsGood.store(17);
    log->PartsBad.store(3);
    RobotMaster m;
    m.Init("robot", "Finish", relative);
    // An external axis in slot 0 with VelMax 50 shows up after FinishInit as the limit of joint
    // index 6.
    ExternalAxis axis(0, "Linear", ExternalAxis::Position);
    axis.VelMax = 50.0;
    m.Core().AxisSlots().Set(axis);
    // The core is held after Init and stays so until FinishInit.
    EXPECT_TRUE(m.Core().Holds().IsHeld());

    // FinishInit releases the hold and starts the loop thread; the checks below depend on both.
    m.FinishInit();
    EXPECT_FALSE(m.Core().Holds().IsHeld());
    EXPECT_TRUE(m.Core().IsRunning());
    EXPECT_EQ(m.GetProgramControl().Memory().GetVariable("#parts-good").value, 17.0);
    EXPECT_EQ(m.GetProgramControl().Memory().GetVariable("#parts-bad").value, 3.0);
    EXPECT_DOUBLE_EQ(m.Limits().GetJointMaxVelocity(6), 50.0);
    EXPECT_DOUBLE_EQ(m.GetProgramControl().Main().GetJointMaxVelocity(6), m.Core().Devices().kinematic->jointMaxVelocity[6]);
    // The variables convert with their own kinematic, seeded from "#position".
    EXPECT_NO_THROW(m.GetProgramControl().Memory().SetVariablePosCart("mb_pos_w1", 10, 20, 30, 0, 0, 0, 0, 0, 0, false));
    // Cycles publish the state.
    // (the live state is the loop's: the test compares with what the protocol reports)
    EXPECT_TRUE(ControlTest::WaitFor([&] { return m.Core().GetRobotState().errorText == m.Core().Devices().hardware->GetErrorShort(); }));
    // The loop is stopped before m is destroyed, and the test checks that it no longer runs.
    m.StopMainLoop();
    EXPECT_FALSE(m.Core().IsRunning());
    // The counters live in the process-wide log, so they are set back for later tests.
    log->PartsGood.store(0);
    log->PartsBad.store(0);
}

// ------------------------------------------------------------------ one robot per protocol

#ifdef BELVANTO_HAVE_SIMULATORS

struct ProtocolCase {
    // The protocol name as written in the robot file's BusConfiguration.
    const char* protocol;
    int version;   // maker's protocol; 0 for CANopen
    int profile;   // CANopen profile; 0 for the maker's protocol
};

// Each case has its own virtual CAN bus from VirtualBusTest, plus one simulator per protocol
// family; only one of them is started.
class RobotMasterProtocolTest : public VirtualBusTest, public ::testing::WithParamInterface<ProtocolCase> {
protected:
    // The simulators stop here, before the base TearDown stops the hub they are attached to.
    void TearDown() override {
        driveSim.Stop();
        canopenSim.Stop();
        VirtualBusTest::TearDown();
    }

    DriveSim::DriveSimulator driveSim;
    CanopenSim::CanopenSimulator canopenSim;
};

TEST_P(RobotMasterProtocolTest, BuildsItsProtocolAndConnectsToTheSimulator) {
    const ProtocolCase& c = GetParam();
    const bool canopen = c.profile != 0;
    std::string xml = BaseRobotXml(c.protocol);
    if (canopen) {
        // The base file's joint IDs 16, 32 and 48 become node IDs 1 to 3, which match the three
        // CANopen drives added below.
        xml = Edit(Edit(Edit(xml, "ID=\"16\"", "ID=\"1\""), "ID=\"32\"", "ID=\"2\""), "ID=\"48\"", "ID=\"3\"");
    }
    const std::string type = std::string("Bus_") + c.protocol;
    const std::string relative = WriteRobot(type, xml);
    if (canopen) {
        for (int node = 1; node <= 3; ++node) {
            CanopenSim::DriveConfig d;
            d.nodeId = node;
            ASSERT_TRUE(canopenSim.AddDrive(d));
        }
        ASSERT_EQ(0, canopenSim.Start(hubPath));
    } else {
        std::string error;
        // The drive simulator reads the same robot file, so it knows the joints and IDs the master
        // will use.
        ASSERT_TRUE(driveSim.LoadRobotFile(FullPath(relative), &error)) << error;
        ASSERT_EQ(0, driveSim.Start(hubPath));
    }

    RobotMaster m;
    m.Init("robot", type, relative);
    ASSERT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL) << LogSingleton::instance()->get_seriousFailReason();
    Hardware::HardwareProtocol* hw = m.Core().Devices().hardware.get();
    ASSERT_NE(hw, nullptr);
    // TimingMode is derived from the protocol name: 1 for CANopen names, 2 for the maker's
    // protocols.
    EXPECT_EQ(m.Core().Config().TimingMode.load(), canopen ? 1 : 2);
    if (canopen) {
        auto* p = dynamic_cast<Hardware::HardwareProtocolCANopen*>(hw);
        ASSERT_NE(p, nullptr);
        // The profile enum is cast to int to compare with the case; e.g. CANopen_CSP expects 3 and
        // CANopen_Position 1.
        EXPECT_EQ(static_cast<int>(p->GetProfile()), c.profile);
    } else if (c.version == 1) {
        EXPECT_NE(dynamic_cast<Hardware::HardwareProtocolJXRCAN*>(hw), nullptr);
    } else {
        ASSERT_NE(dynamic_cast<Hardware::HardwareProtocolJXRCANV2*>(hw), nullptr);
        EXPECT_EQ(hw->GetVersion(), c.version);
    }

    // Connect goes to the virtual hub that endpoints find through the environment variable the
    // fixture set.
    hw->Connect();
    EXPECT_TRUE(hw->GetConnectionStatus());
    if (canopen) {
        EXPECT_TRUE(ControlTest::WaitFor([&] { return canopenSim.ReceivedCount() > 0; }));
    } else {
        // The maker's protocol needs a sync frame before the simulator has anything to count; it
        // then waits up to 5 s for one frame.
        hw->SendSync();
        EXPECT_TRUE(driveSim.WaitForReceived(1, std::chrono::milliseconds(5000)));
    }
}

// Test names are the protocol strings, which must stay letters, digits and underscores for gtest
// to accept them.
INSTANTIATE_TEST_SUITE_P(EveryProtocolName, RobotMasterProtocolTest,
                         ::testing::Values(ProtocolCase{"JXRCAN", 1, 0}, ProtocolCase{"JXRCANV2", 2, 0},
                                           ProtocolCase{"JXRCANV3", 3, 0}, ProtocolCase{"CANopen", 0, 2},
                                           ProtocolCase{"CANopen_IPO", 0, 2}, ProtocolCase{"CANopen_CSP", 0, 3},
                                           ProtocolCase{"CANopen_Position", 0, 1}),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) {
                             return std::string(info.param.protocol);
                         });

#endif  // BELVANTO_HAVE_SIMULATORS

}  // namespace
