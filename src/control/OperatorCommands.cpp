#include "control/OperatorCommands.h"

#include "control/ShutdownInit.h"
#include "core/LogSingleton.h"
#include "core/Shutdown.h"
#include "hardware/HardwareProtocol.h"

#include <algorithm>
#include <cmath>

// ---------------------------------------------------------------- robot master side

// The codes that change the main interpreter run as robot master commands, under its command
// lock: never beside a drive command or a client's program command.

void RobotMasterOperatorRobot::SetReplayMode(IPO::ReplayMode mode) { rm.SetReplayMode(mode); }

void RobotMasterOperatorRobot::RestartModules() {
    if (Hardware::HardwareProtocol* hw = rm.GetHardware()) hw->RestartModules();
}

namespace {

// f on the main interpreter under the command lock.
template <typename F>
void OnMainInterpreter(RobotMaster& rm, F f) {
    CommandLock lock(rm);
    f(rm.GetMainInterpreter());
}

}  // namespace

void RobotMasterOperatorRobot::AddCommandLinear(int number, float x, float y, float z, float a, float b,
                                                float c, float e1, float e2, float e3, float velocity) {
    OnMainInterpreter(rm, [&](IPO& ipo) { ipo.AddCommandLinear(number, x, y, z, a, b, c, e1, e2, e3, velocity); });
}

void RobotMasterOperatorRobot::AddCommandJoint(int number, int count, const float* joints, float velocity) {
    OnMainInterpreter(rm, [&](IPO& ipo) { ipo.AddCommandJoint(number, count, joints, velocity); });
}

void RobotMasterOperatorRobot::AddCommandWait(int number, long milliseconds) {
    OnMainInterpreter(rm, [&](IPO& ipo) { ipo.AddCommandWait(number, milliseconds); });
}

void RobotMasterOperatorRobot::AddCommandGripper(int number, const float* gripper) {
    OnMainInterpreter(rm, [&](IPO& ipo) { ipo.AddCommandGripper(number, gripper); });
}

void RobotMasterOperatorRobot::AddCommandDIO(int number, int channel, bool state) {
    OnMainInterpreter(rm, [&](IPO& ipo) { ipo.AddCommandDIO(number, channel, state); });
}

void RobotMasterOperatorRobot::TouchUpLastCommand() {
    OnMainInterpreter(rm, [](IPO& ipo) { ipo.TouchUpLastCommand(); });
}

void RobotMasterOperatorRobot::ProgShowCntIncrease() { rm.BrowserNext(); }

void RobotMasterOperatorRobot::ProgShowCntDecrease() { rm.BrowserPrevious(); }

void RobotMasterOperatorRobot::SendCurrentProgShowName() {
    rm.GetMainInterpreter().SendCurrentProgShowName();
}

int RobotMasterOperatorRobot::LoadCurrentDirectoryOrProgram() {
    int result = 2;
    OnMainInterpreter(rm, [&result](IPO& ipo) { result = ipo.LoadCurrentDirectoryOrProgram(); });
    return result;
}

void RobotMasterOperatorRobot::WriteXMLFile(int program, const std::string& name) {
    OnMainInterpreter(rm, [&](IPO& ipo) { ipo.WriteXMLFile(program, name.c_str()); });
}

// ---------------------------------------------------------------- the table

namespace {

void Call(const std::function<void()>& hook) {
    if (hook) hook();
}

void ShutdownSystemDefault() {
    // Before a successful start-up the hooks that stop, reset and save are missing; a
    // power-off then would skip them, so it is refused.
    if (!ShutdownInit::IsInitialised()) {
        LogSingleton::instance()->addError("System shutdown refused: shut-down not initialised");
        return;
    }
    Shutdown::ShutdownSystem(true);
}

}  // namespace

bool OperatorCommands::ResetsJog(int code) {
    using namespace OperatorCode;
    switch (code) {
        case StartProgram: case PauseProgram: case StopProgram: case DeleteProgram:
        case ReplaySingle: case ReplayRepeat: case ReplayStep: case Reset: case ResetAndEnable:
        case Disable: case SetJointsToZero: case ToggleMotionMode: case ReferenceJointAlt:
        case ReferenceAll: case AlignMotors: case MotionJoint: case MotionCartBase:
        case MotionCartTool: case MotionPlatform: case TeachLinear: case TeachJoint:
        case TeachWait: case TeachGripper: case TeachDOut: case TouchUpLast: case StartSingle:
        case StartRepeat: case EM67StartStop: case EM67Manual: case BrowserNext:
        case BrowserPrevious: case BrowserLoad: case WriteProgram: case BrowserShowName:
        case System:
        case 51: case 53:  // codes without an action of their own: they only reset the jog
            return true;
        default:
            return false;
    }
}

namespace {

using namespace OperatorCode;

// One handler per role, each handed only its role; false for a code outside it.

bool ProgramCode(OperatorProgram& program, const OperatorCommandHooks& hooks, int code) {
    switch (code) {
        case StartProgram: program.StartProgram(); return true;
        case PauseProgram: program.PauseProgram(IPO::STOP_USER); return true;
        case StopProgram: program.StopProgram(IPO::STOP_USER); return true;
        case DeleteProgram:
            program.DeleteProgram();
            Call(hooks.queueProjectWrite);
            return true;
        case ReplaySingle:
        case ReplayRepeat:
        case ReplayStep: {
            static const IPO::ReplayMode modes[] = {IPO::REPLAY_SINGLE, IPO::REPLAY_REPEAT, IPO::REPLAY_STEP};
            program.SetReplayMode(modes[code - ReplaySingle]);
            Call(hooks.queueProjectWrite);
            return true;
        }
        case StartSingle:
        case StartRepeat:
            program.SetReplayMode(code == StartSingle ? IPO::REPLAY_SINGLE : IPO::REPLAY_REPEAT);
            program.StartProgram();
            return true;
        case BrowserNext:
            program.ProgShowCntIncrease();
            program.SendCurrentProgShowName();
            return true;
        case BrowserPrevious:
            program.ProgShowCntDecrease();
            program.SendCurrentProgShowName();
            return true;
        case BrowserLoad:
            if (program.LoadCurrentDirectoryOrProgram() == 0) {
                program.StopProgram(IPO::STOP_USER);
                Call(hooks.queueProjectWrite);
            }
            return true;
        case WriteProgram: program.WriteXMLFile(0, IPO::kStoredProgramFile); return true;
        case BrowserShowName: program.SendCurrentProgShowName(); return true;
        default: return false;
    }
}

bool DriveCode(OperatorDrives& drives, const OperatorCommand& command) {
    switch (command.code) {
        case Reset: drives.Reset(); return true;
        case ResetAndEnable:
            drives.Reset();
            drives.EnableMotors(true);
            return true;
        case Disable: drives.EnableMotors(false); return true;
        case SetJointsToZero:
            // A refused zeroing leaves everything as it was, the e-stop latch included.
            if (drives.ResetAllJointsToZero()) drives.Reset();
            return true;
        case ReferenceJointAlt: drives.ReferenceJointAlt(command.argument); return true;
        case ReferenceAll: {
            const std::string action = drives.GetFunctionButtonRefAll();
            if (action == "settozero") {
                drives.ResetAllJointsToZero();
            } else if (action == "alignmotors") {
                drives.AlignMotors();
            } else {
                drives.ReferenceAllJoints();
            }
            return true;
        }
        case AlignMotors: drives.AlignMotors(); return true;
        default: return false;
    }
}

bool MotionAndIoCode(OperatorMotionAndIo& robot, const OperatorCommandHooks& hooks,
                     const OperatorCommand& command) {
    const int code = command.code;
    switch (code) {
        case ToggleMotionMode: robot.ToggleMotionMode(); return true;
        case MotionJoint: robot.SetMotionMode(MOTION_ROBOT_JOINT); return true;
        case MotionCartBase: robot.SetMotionMode(MOTION_ROBOT_CART_BASE); return true;
        case MotionCartTool: robot.SetMotionMode(MOTION_ROBOT_CART_TOOL); return true;
        case MotionPlatform: robot.SetMotionMode(MOTION_PLATFORM); return true;
        case DOutOn:
        case DOutOff:
            if (!robot.IsValidIONum(command.argument)) {
                LogSingleton::instance()->addFormat("Operator command %d: digital output %d out of range, ignored",
                                                    code, command.argument);
                return true;
            }
            robot.SetManualDOut(command.argument, code == DOutOn);
            return true;
        case SetOverride: {
            // A value that is not a number would otherwise slip through the clamp.
            const float value = std::isnan(command.value) ? 0.0f : command.value;
            robot.SetOverride(std::max(0.0f, std::min(100.0f, value)));
            Call(hooks.queueProjectWrite);
            return true;
        }
        default: return false;
    }
}

bool TeachInCode(OperatorTeachIn& teach, const DataTypes::RobotState& rs, int code) {
    switch (code) {
        case TeachLinear:
            teach.AddCommandLinear(4, rs.pose(0, 3), rs.pose(1, 3), rs.pose(2, 3), rs.A, rs.B, rs.C,
                                   rs.jointSet[6], rs.jointSet[7], rs.jointSet[8], rs.override);
            return true;
        case TeachJoint: teach.AddCommandJoint(5, 6, rs.jointSet, teach.GetOverride() * 0.5f); return true;
        case TeachWait: teach.AddCommandWait(7, 1000); return true;
        case TeachGripper: teach.AddCommandGripper(8, rs.gripper); return true;
        case TeachDOut: teach.AddCommandDIO(9, 0, rs.DOut[0]); return true;
        case TouchUpLast: teach.TouchUpLastCommand(); return true;
        default: return false;
    }
}

bool EM67Code(OperatorEM67& em67, int code) {
    switch (code) {
        case EM67StartStop: em67.StartStopEM67FSM(); return true;
        case EM67Manual: em67.SetEM67ManualOperation(); return true;
        default: return false;
    }
}

// Code 99: the application's end and the power-off are hooks; the module restart is the
// drives'.
void SystemCode(OperatorDrives* drives, const OperatorCommandHooks& hooks, int argument) {
    LogSingleton* log = LogSingleton::instance();
    switch (argument) {
        case SystemEndApplication:
            log->add("Shutdown requested");
            Call(hooks.shutdownApplication);
            break;
        case SystemPowerOff:
            log->add("System shutdown requested");
            if (hooks.shutdownSystem) {
                hooks.shutdownSystem();
            } else {
                ShutdownSystemDefault();
            }
            break;
        case SystemRestartModules:
            log->add("Module restart requested");
            if (drives != nullptr) {
                drives->Reset();
                drives->RestartModules();
            }
            break;
        default:
            break;
    }
}

}  // namespace

void OperatorCommands::Execute(const OperatorRobot& robot, const OperatorCommandHooks& hooks,
                               const DataTypes::RobotState& rs, const OperatorCommand& command) {
    const int code = command.code;
    if (ResetsJog(code)) Call(hooks.resetJogValues);
    if (code == System) {
        SystemCode(robot.drives, hooks, command.argument);
        return;
    }
    // The roles take disjoint codes; 51, 53 only reset the jog values, unknown codes do nothing.
    if (robot.program != nullptr && ProgramCode(*robot.program, hooks, code)) return;
    if (robot.drives != nullptr && DriveCode(*robot.drives, command)) return;
    if (robot.motionAndIo != nullptr && MotionAndIoCode(*robot.motionAndIo, hooks, command)) return;
    if (robot.teachIn != nullptr && TeachInCode(*robot.teachIn, rs, code)) return;
    if (robot.em67 != nullptr) EM67Code(*robot.em67, code);
}

void ExecuteOperatorCommand(RobotMaster& rm, const OperatorCommandHooks& hooks,
                            const DataTypes::RobotState& rs, const OperatorCommand& command) {
    RobotMasterOperatorRobot robot(rm);
    OperatorCommands::Execute(OperatorRobot::Of(robot), hooks, rs, command);
}
