// The orderly exits inside the process, on each protocol against its simulator on the
// virtual bus: operator code 99/99 (the application's own shut-down) and the system
// shut-down (the power-off hooks) leave the drives off and the brake engaged, in bounded
// time; CANopen drives are switched off from where they stand, their interpolation never
// armed again (no controlword "enable operation" once the exit began). The signal exits are
// the process tests' (app_restart_test.cpp).

#include "robot_master_support.h"

#ifdef BELVANTO_HAVE_SIMULATORS

#include "canopensim/CanopenSimulator.h"
#include "control/application/Application.h"
#include "control/application/KeyboardInput.h"
#include "control/commands/OperatorCommands.h"
#include "control/commands/ShutdownInit.h"
#include "core/Shutdown.h"
#include "drivesim/DriveSimulator.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace ControlTest;

namespace {

using Clock = std::chrono::steady_clock;

// Two ways out: the operator's code 99/99 runs the application's own shut-down through the
// operator command hooks, while SystemShutdown calls Shutdown::ShutdownSystem with the power-off
// hooks installed.
enum class Exit { OperatorCode99, SystemShutdown };

struct ExitCase {
    const char* protocol;
    Exit exit;
};

// 0x21 is node 33, so it sits apart from the drive nodes 16, 32 and 48 that StartSimulator adds.
constexpr int kIoNode = 0x21;  // the CANopen I/O module that carries the brake output

// Both simulators are members, but StartSimulator starts only the one for the row's protocol.
// DrivesEnabled and BrakeReleased read that same simulator, so every check sees the bus from the
// drives' side.
class AppExitDrivesTest : public VirtualBusTest, public ::testing::WithParamInterface<ExitCase> {
protected:
    // Clears the shut-down hooks and the recording command runner that the test installed, so that
    // no later test runs them. The simulators are stopped before the base fixture's own teardown.
    void TearDown() override {
        ShutdownInit::Clear();
        Shutdown::SetCommandRunner(nullptr);
        driveSim.Stop();
        canopenSim.Stop();
        VirtualBusTest::TearDown();
    }

    // Matches by prefix, so both "CANopen_CSP" and "CANopen_IPO" take the CANopen simulator; the
    // JXRCAN rows take the drive simulator.
    bool CANopen() const { return std::string(GetParam().protocol).rfind("CANopen", 0) == 0; }

    // The test robot without e-stop monitoring (nothing closes its circuit here) and with
    // its brake where the protocol carries outputs: DOut 3 of the first joint module, or
    // DOut 20 on the CANopen I/O module.
    std::string RobotFile() {
        std::string xml = BaseRobotXml(GetParam().protocol);
        xml = Edit(xml, "<EStopMonitoring DInChannel=\"7\"/>", "<EStopMonitoring DInChannel=\"-1\"/>");
        // BrakeReleased must read the channel chosen here. DOut 3 is bit 0x08 (1 << 3) of module
        // 16's outputs, and on CANopen the I/O module's bit 0x01 is read.
        xml = Edit(xml, "DOutChannel=\"5\"", CANopen() ? "DOutChannel=\"20\"" : "DOutChannel=\"3\"");
        return WriteRobot(std::string("Exit_") + GetParam().protocol, xml);
    }

    // The CANopen drives and I/O module are all added before Start. The module simulator loads the
    // same robot file the controller reads, so its joint modules match the controller's. Start
    // reports 0 on success.
    void StartSimulator(const std::string& relative) {
        if (CANopen()) {
            for (int node : {16, 32, 48}) {
                CanopenSim::DriveConfig d;
                d.nodeId = node;
                ASSERT_TRUE(canopenSim.AddDrive(d));
            }
            CanopenSim::IoConfig io;
            io.nodeId = kIoNode;
            ASSERT_TRUE(canopenSim.AddIoModule(io));
            ASSERT_EQ(0, canopenSim.Start(hubPath));
        } else {
            std::string error;
            ASSERT_TRUE(driveSim.LoadRobotFile(FullPath(relative), &error)) << error;
            ASSERT_EQ(0, driveSim.Start(hubPath));
        }
    }

    // True only when all three nodes are in the asked state, so DrivesEnabled(false) is not the
    // negation of DrivesEnabled(true). For example, with node 32 still enabled, both calls return
    // false.
    bool DrivesEnabled(bool enabled) const {
        for (int node : {16, 32, 48}) {
            bool on = false;
            if (CANopen()) {
                CanopenSim::DriveSnapshot s;
                canopenSim.GetDrive(node, &s);
                on = s.state == CanopenSim::DriveState::OperationEnabled;
            } else {
                DriveSim::ModuleState s;
                driveSim.GetModuleState(node, &s);
                on = s.enabled;
            }
            if (on != enabled) return false;
        }
        return true;
    }
    bool BrakeReleased() const {
        if (CANopen()) {
            CanopenSim::IoSnapshot io;
            canopenSim.GetIoModule(kIoNode, &io);
            return (io.outputs & 0x01) != 0;
        }
        DriveSim::ModuleState s;
        driveSim.GetModuleState(16, &s);
        return (s.outputs & 0x08) != 0;
    }

    DriveSim::DriveSimulator driveSim;
    CanopenSim::CanopenSimulator canopenSim;
};

TEST_P(AppExitDrivesTest, LeavesTheDrivesOffWithTheBrakeEngaged) {
    const ExitCase& c = GetParam();
    const std::string relative = RobotFile();
    ASSERT_NO_FATAL_FAILURE(StartSimulator(relative));

    std::istringstream noInput;
    std::ostringstream console;
    KeyboardInput keys(noInput, console, std::chrono::milliseconds(1));
    std::atomic<bool> stop{false};
    Application app(keys, stop);
    RobotMaster& rm = app.GetRobotMaster();
    rm.Init("robot", std::string("Exit_") + c.protocol, relative);
    // A robot file the controller rejects would leave it out of normal operation mode, so the
    // failure reason is printed and the test stops here.
    ASSERT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL) << LogSingleton::instance()->get_seriousFailReason();
    // The CANopen I/O module that carries the brake is made known to the controller before
    // Connect.
    if (CANopen()) static_cast<ProjectLinks::Controller&>(rm).InitDIOModule(kIoNode);
    rm.Core().Devices().hardware->Connect();
    ASSERT_TRUE(rm.Core().Devices().hardware->GetConnectionStatus());
    rm.FinishInit();
    // As an operator would: enabled once the status shows the drives switched off by the
    // connect (a later change of that status would reset the outputs, brake included).
    const std::string off = CANopen() ? "ready_to_switch_on" : std::string(GetParam().protocol) == "JXRCAN" ? "MNE" : "_MNE";
    ASSERT_TRUE(WaitFor([&] { return rm.Core().GetRobotState().errorText == off; }, 10000)) << rm.Core().GetRobotState().errorText;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the loop's next cycles act on it
    const Control::CommandResult reset = rm.Reset();
    ASSERT_TRUE(reset.IsDone()) << reset.reason;
    const Control::CommandResult enabled = rm.EnableMotors(true);
    ASSERT_TRUE(enabled.IsDone()) << enabled.reason;
    ASSERT_TRUE(WaitFor([&] { return DrivesEnabled(true); }, 10000));
    ASSERT_TRUE(WaitFor([&] { return BrakeReleased(); }, 10000)) << "the brake is released after its delay";

    // The runner records each command and reports 0 instead of running it, so the system shut-down
    // powers nothing off.
    std::vector<std::string> commands;
    Shutdown::SetCommandRunner([&](const std::string& command) {
        commands.push_back(command);
        return 0;
    });
    ShutdownInit::Init(Application::ShutdownHooks(rm, nullptr));
    TestSupport::LogCapture log;
    // From here on the recorded SDO writes are only those made after the exit began, and the
    // controlword checks below rely on that.
    if (CANopen()) canopenSim.ClearRecords();
    const auto start = Clock::now();
    // The hook ends the main loop through stop. Code 99/99 issues no system command.
    if (c.exit == Exit::OperatorCode99) {
        OperatorCommandHooks hooks;
        hooks.shutdownApplication = [&] { app.ShutdownApplication(); };
        const Control::CommandResult exited =
            ExecuteOperatorCommand(rm, hooks, rm.Core().GetRobotState(), OperatorCommand{99, 99, 0.0f});
        EXPECT_TRUE(exited.IsDone()) << exited.reason;
        EXPECT_TRUE(stop.load()) << "the main loop ends";
        EXPECT_TRUE(commands.empty());
    } else {
        // Exactly one command is expected, the power-off.
        Shutdown::ShutdownSystem(true);
        EXPECT_EQ(commands, (std::vector<std::string>{"systemctl poweroff"}));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(took.count(), 10000) << "bounded";
    EXPECT_TRUE(log.Contains("RobotMaster: Disabling Motors"));
    EXPECT_TRUE(log.Contains("Enabling brake"));

    // The drives and brake are judged on the simulator, after the exit call has returned.
    EXPECT_TRUE(WaitFor([&] { return DrivesEnabled(false); }, 5000)) << "the drives are off";
    EXPECT_TRUE(WaitFor([&] { return !BrakeReleased(); }, 5000)) << "the brake is engaged";
    app.Shutdown();
    if (CANopen()) {
        for (int node : {16, 32, 48}) {
            bool switchedOff = false;
            for (const CanopenSim::SdoWrite& w : canopenSim.SdoWrites(node)) {
                // 0x6040 is the CiA 402 controlword. Its low bits 0x0F mean "enable operation" and
                // must not appear again. 0x06 is the "shutdown" command, which leaves a drive
                // ready to switch on, and each node must have received it.
                if (w.index != 0x6040) continue;
                const std::uint32_t controlword = w.value & 0xFFFF;
                EXPECT_NE(controlword & 0x0F, 0x0Fu) << "node " << node << ": controlword 0x" << std::hex
                                                     << controlword << " after the exit began";
                switchedOff = switchedOff || controlword == 0x06;
            }
            EXPECT_TRUE(switchedOff) << "node " << node;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachProtocolAndExit, AppExitDrivesTest,
    ::testing::Values(ExitCase{"JXRCAN", Exit::OperatorCode99}, ExitCase{"JXRCANV2", Exit::OperatorCode99},
                      ExitCase{"CANopen_CSP", Exit::OperatorCode99}, ExitCase{"CANopen_IPO", Exit::OperatorCode99},
                      ExitCase{"JXRCAN", Exit::SystemShutdown}, ExitCase{"JXRCANV2", Exit::SystemShutdown},
                      ExitCase{"CANopen_CSP", Exit::SystemShutdown}, ExitCase{"CANopen_IPO", Exit::SystemShutdown}),
    [](const ::testing::TestParamInfo<ExitCase>& info) {
        // Row names look like "CANopen_CSP_Code99" or "JXRCAN_SystemShutdown".
        return std::string(info.param.protocol) +
               (info.param.exit == Exit::OperatorCode99 ? "_Code99" : "_SystemShutdown");
    });

}  // namespace

#endif
