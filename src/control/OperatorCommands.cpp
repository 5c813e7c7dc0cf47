/*
 * Turns operator codes into calls on role interfaces: program, drives, motion and I/O, teach-in,
 * EM67 and system. RobotMasterOperatorRobot adapts a RobotMaster to those roles. It runs
 * interpreter-changing calls under the command lock and forwards browser moves directly. Execute
 * first resets the jog values for the codes listed in ResetsJog and handles System on its own. It
 * then offers the code to each present role in turn until one returns a result. A code that no
 * role takes yields Done.
 */
#include "control/OperatorCommands.h"

#include "control/ShutdownInit.h"
#include "core/LogSingleton.h"
#include "core/Shutdown.h"
#include "hardware/HardwareProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

// ---------------------------------------------------------------- robot master side

// The codes that change the main interpreter run as robot master commands, under its command
// lock: never beside a drive command or a client's program command.

void RobotMasterOperatorRobot::SetReplayMode(IPO::ReplayMode mode) { rm.GetProgramControl().SetReplayMode(mode); }

// Without a hardware protocol, the restart does nothing.
void RobotMasterOperatorRobot::RestartModules() {
    if (Hardware::HardwareProtocol* hw = rm.GetHardware()) hw->RestartModules();
}

namespace {

// f on the main interpreter under the command lock.
template <typename F>
void OnMainInterpreter(RobotMaster& rm, F f) {
    // The lock is held for the whole of f and released when f returns. f must not wait on anything
    // that needs the command lock from another thread.
    CommandLock lock(rm);
    f(rm.GetProgramControl().Main());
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

// Browser moves go to program control directly, not under the command lock.
void RobotMasterOperatorRobot::ProgShowCntIncrease() { rm.GetProgramControl().BrowserNext(); }

void RobotMasterOperatorRobot::ProgShowCntDecrease() { rm.GetProgramControl().BrowserPrevious(); }

void RobotMasterOperatorRobot::SendCurrentProgShowName() {
    rm.GetProgramControl().Main().SendCurrentProgShowName();
}

int RobotMasterOperatorRobot::LoadCurrentDirectoryOrProgram() {
    int result = 2;
    OnMainInterpreter(rm, [&result](IPO& ipo) { result = ipo.LoadCurrentDirectoryOrProgram(); });
    return result;
}

// name.c_str() stays valid because the lambda runs synchronously within this call.
void RobotMasterOperatorRobot::WriteXMLFile(int program, const std::string& name) {
    OnMainInterpreter(rm, [&](IPO& ipo) { ipo.WriteXMLFile(program, name.c_str()); });
}

// ---------------------------------------------------------------- the table

namespace {

// An unset hook is skipped silently.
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

// The codes listed here reset the jog values before they run. DOutOn, DOutOff, SetOverride and any
// unlisted code leave the jog untouched.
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
using Control::CommandResult;
// What a role's handler came to; none for a code outside the role.
using Handled = std::optional<CommandResult>;

// Two commands run one after the other (both run, as the codes say): the second's refusal,
// the one the code is named for, else the first's.
CommandResult EitherRefusal(CommandResult first, CommandResult second) {
    return second.IsRefused() ? std::move(second) : std::move(first);
}

// One handler per role, each handed only its role.

Handled ProgramCode(OperatorProgram& program, const OperatorCommandHooks& hooks, int code) {
    // StartProgram and the Start codes return the start's own result; every other handled code
    // answers Done.
    switch (code) {
        case StartProgram: return program.StartProgram();
        case PauseProgram: program.PauseProgram(IPO::STOP_USER); break;
        case StopProgram: program.StopProgram(IPO::STOP_USER); break;
        case DeleteProgram:
            program.DeleteProgram();
            Call(hooks.queueProjectWrite);
            break;
        case ReplaySingle:
        case ReplayRepeat:
        case ReplayStep: {
            static const IPO::ReplayMode modes[] = {IPO::REPLAY_SINGLE, IPO::REPLAY_REPEAT, IPO::REPLAY_STEP};
            // Indexing by code - ReplaySingle requires ReplaySingle, ReplayRepeat and ReplayStep
            // to be consecutive codes in that order.
            program.SetReplayMode(modes[code - ReplaySingle]);
            Call(hooks.queueProjectWrite);
            break;
        }
        case StartSingle:
        case StartRepeat:
            program.SetReplayMode(code == StartSingle ? IPO::REPLAY_SINGLE : IPO::REPLAY_REPEAT);
            return program.StartProgram();
        case BrowserNext:
            program.ProgShowCntIncrease();
            program.SendCurrentProgShowName();
            break;
        case BrowserPrevious:
            program.ProgShowCntDecrease();
            program.SendCurrentProgShowName();
            break;
        case BrowserLoad:
            // Only a result of 0 stops the program and queues a project write; any other result
            // does nothing more.
            if (program.LoadCurrentDirectoryOrProgram() == 0) {
                program.StopProgram(IPO::STOP_USER);
                Call(hooks.queueProjectWrite);
            }
            break;
        case WriteProgram: program.WriteXMLFile(0, IPO::kStoredProgramFile); break;
        case BrowserShowName: program.SendCurrentProgShowName(); break;
        default: return std::nullopt;
    }
    return CommandResult::Done();
}

Handled DriveCode(OperatorDrives& drives, const OperatorCommand& command) {
    switch (command.code) {
        case Reset: return drives.Reset();
        case ResetAndEnable: {
            // Reset runs first and EnableMotors always runs after it. If the enable succeeds but
            // the reset was refused, the reset's refusal is returned.
            CommandResult reset = drives.Reset();
            return EitherRefusal(std::move(reset), drives.EnableMotors(true));
        }
        case Disable: return drives.EnableMotors(false);
        case SetJointsToZero: {
            // A refused zeroing leaves everything as it was, the e-stop latch included.
            CommandResult zeroed = drives.ResetAllJointsToZero();
            if (zeroed.IsRefused()) return zeroed;
            return drives.Reset();
        }
        case ReferenceJointAlt: return drives.ReferenceJointAlt(command.argument);
        case ReferenceAll: {
            // The function button setting chooses the action: "settozero" zeroes the joints
            // without the Reset that SetJointsToZero adds, "alignmotors" aligns, and any other
            // value references all joints.
            const std::string action = drives.GetFunctionButtonRefAll();
            if (action == "settozero") return drives.ResetAllJointsToZero();
            if (action == "alignmotors") return drives.AlignMotors();
            return drives.ReferenceAllJoints();
        }
        case AlignMotors: return drives.AlignMotors();
        default: return std::nullopt;
    }
}

Handled MotionAndIoCode(OperatorMotionAndIo& robot, const OperatorCommandHooks& hooks,
                        const OperatorCommand& command) {
    const int code = command.code;
    switch (code) {
        case ToggleMotionMode: robot.ToggleMotionMode(); break;
        case MotionJoint: robot.SetMotionMode(MOTION_ROBOT_JOINT); break;
        case MotionCartBase: robot.SetMotionMode(MOTION_ROBOT_CART_BASE); break;
        case MotionCartTool: robot.SetMotionMode(MOTION_ROBOT_CART_TOOL); break;
        case MotionPlatform: robot.SetMotionMode(MOTION_PLATFORM); break;
        case DOutOn:
        case DOutOff:
            // An out-of-range output is logged and refused with the same text; snprintf truncates
            // it to fit the 96-byte buffer.
            if (!robot.IsValidIONum(command.argument)) {
                char line[96];
                std::snprintf(line, sizeof line, "Operator command %d: digital output %d out of range, ignored", code,
                              command.argument);
                LogSingleton::instance()->add(line);
                return CommandResult::Refused(line);
            }
            return robot.SetManualDOut(command.argument, code == DOutOn);
        case SetOverride: {
            // A value that is not a number would otherwise slip through the clamp.
            const float value = std::isnan(command.value) ? 0.0f : command.value;
            // Clamped to 0..100: 150 becomes 100, -5 becomes 0, and NaN becomes 0. The project
            // write is queued even when the override is refused.
            CommandResult set = robot.SetOverride(std::max(0.0f, std::min(100.0f, value)));
            Call(hooks.queueProjectWrite);
            return set;
        }
        default: return std::nullopt;
    }
    return CommandResult::Done();
}

Handled TeachInCode(OperatorTeachIn& teach, const DataTypes::RobotState& rs, int code) {
    switch (code) {
        case TeachLinear:
            // Position comes from the translation column of the pose, orientation from A, B and C,
            // and the three extra values from jointSet[6..8]. The velocity is the current
            // override.
            teach.AddCommandLinear(4, rs.pose(0, 3), rs.pose(1, 3), rs.pose(2, 3), rs.A, rs.B, rs.C,
                                   rs.jointSet[6], rs.jointSet[7], rs.jointSet[8], rs.override);
            break;
        // Uses the first six joints at half the teach override; an override of 80 records 40.
        case TeachJoint: teach.AddCommandJoint(5, 6, rs.jointSet, teach.GetOverride() * 0.5f); break;
        case TeachWait: teach.AddCommandWait(7, 1000); break;
        case TeachGripper: teach.AddCommandGripper(8, rs.gripper); break;
        // Records channel 0 with the current state of DOut[0].
        case TeachDOut: teach.AddCommandDIO(9, 0, rs.DOut[0]); break;
        case TouchUpLast: teach.TouchUpLastCommand(); break;
        default: return std::nullopt;
    }
    return CommandResult::Done();
}

Handled EM67Code(OperatorEM67& em67, int code) {
    switch (code) {
        case EM67StartStop: em67.StartStopEM67FSM(); break;
        case EM67Manual: em67.SetEM67ManualOperation(); break;
        default: return std::nullopt;
    }
    return CommandResult::Done();
}

// Code 99: the application's end and the power-off are hooks; the module restart is the
// drives'.
CommandResult SystemCode(OperatorDrives* drives, const OperatorCommandHooks& hooks, int argument) {
    // Arguments other than the three known ones do nothing and answer Done.
    LogSingleton* log = LogSingleton::instance();
    switch (argument) {
        case SystemEndApplication:
            log->add("Shutdown requested");
            Call(hooks.shutdownApplication);
            break;
        case SystemPowerOff:
            log->add("System shutdown requested");
            // A set shutdownSystem hook replaces the default power-off and its initialisation
            // check.
            if (hooks.shutdownSystem) {
                hooks.shutdownSystem();
            } else {
                ShutdownSystemDefault();
            }
            break;
        case SystemRestartModules:
            log->add("Module restart requested");
            if (drives != nullptr) {
                // The drives are reset before the modules restart, and the reset's result is
                // returned. Without drives, only the log line is written and Done is returned.
                CommandResult reset = drives->Reset();
                drives->RestartModules();
                return reset;
            }
            break;
        default:
            break;
    }
    return CommandResult::Done();
}

}  // namespace

CommandResult OperatorCommands::Execute(const OperatorRobot& robot, const OperatorCommandHooks& hooks,
                                        const DataTypes::RobotState& rs, const OperatorCommand& command) {
    const int code = command.code;
    // The jog reset happens before the code runs, System included.
    if (ResetsJog(code)) Call(hooks.resetJogValues);
    // System never reaches the role handlers, so a role cannot take code 99.
    if (code == System) return SystemCode(robot.drives, hooks, command.argument);
    // The roles take disjoint codes; 51, 53 only reset the jog values, unknown codes do nothing.
    Handled handled;
    // The first role that returns a value wins. An absent role is skipped, so its codes fall
    // through to Done.
    if (!handled && robot.program != nullptr) handled = ProgramCode(*robot.program, hooks, code);
    if (!handled && robot.drives != nullptr) handled = DriveCode(*robot.drives, command);
    if (!handled && robot.motionAndIo != nullptr) handled = MotionAndIoCode(*robot.motionAndIo, hooks, command);
    if (!handled && robot.teachIn != nullptr) handled = TeachInCode(*robot.teachIn, rs, code);
    if (!handled && robot.em67 != nullptr) handled = EM67Code(*robot.em67, code);
    return handled ? std::move(*handled) : CommandResult::Done();
}

CommandResult ExecuteOperatorCommand(RobotMaster& rm, const OperatorCommandHooks& hooks,
                                     const DataTypes::RobotState& rs, const OperatorCommand& command) {
    // The adapter lives only for this call and refers to rm throughout it.
    RobotMasterOperatorRobot robot(rm);
    return OperatorCommands::Execute(OperatorRobot::Of(robot), hooks, rs, command);
}
