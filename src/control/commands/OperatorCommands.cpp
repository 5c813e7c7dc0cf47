/*
 * Turns one numbered operator command into calls on the robot's facets (programs, drives, motion,
 * I/O and EM67) and on hooks the caller supplies. Execute first clears the jog values for the
 * codes ResetsJog lists. It then sends code 99 to SystemCode and offers any other code to each
 * facet's handler in turn, until one answers. A handler answers none for codes outside its facet,
 * and a code that no handler takes comes back as Done. Commands that change the stored project
 * queue a project write through the hooks, but only when the change was Done.
 */
#include "control/commands/OperatorCommands.h"

#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"
#include "program/IPO.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

// ---------------------------------------------------------------- the table

namespace {

// Every hook is optional: an empty std::function is skipped, so a caller may leave any hook unset.
void Call(const std::function<void()>& hook) {
    if (hook) hook();
}

}  // namespace

// SetOverride, DOutOn and DOutOff are not listed, so changing the override or a digital output
// leaves the jog values as they are.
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
// What a facet's handler came to; none for a code outside the facet.
using Handled = std::optional<CommandResult>;

// Two commands run one after the other (both run, as the codes say): the second's refusal,
// the one the code is named for, else the first's.
CommandResult EitherRefusal(CommandResult first, CommandResult second) {
    // When neither is refused the first's result comes back; for ResetAndEnable that is the
    // Reset's answer.
    return second.IsRefused() ? std::move(second) : std::move(first);
}

// The project write after a change that was done; answers the change.
CommandResult ThenWrite(CommandResult change, const OperatorCommandHooks& hooks) {
    // A change that is not Done queues no write, and its result is passed on unchanged either way.
    if (change.IsDone()) Call(hooks.queueProjectWrite);
    return change;
}

// One handler per facet, each handed only its facet.

Handled ProgramCode(Control::ProgramCommands& programs, const OperatorCommandHooks& hooks, int code) {
    switch (code) {
        case StartProgram: return programs.StartProgram();
        case PauseProgram: return programs.PauseProgram();
        case StopProgram: return programs.StopProgram();
        case DeleteProgram: return ThenWrite(programs.DeleteProgram(Control::Interpreter::Main), hooks);
        case ReplaySingle:
        case ReplayRepeat:
        case ReplayStep: {
            static const IPO::ReplayMode modes[] = {IPO::REPLAY_SINGLE, IPO::REPLAY_REPEAT, IPO::REPLAY_STEP};
            // The table is indexed by the code's distance from ReplaySingle, so ReplaySingle picks
            // entry 0, REPLAY_SINGLE.
            return ThenWrite(programs.SetReplayMode(modes[code - ReplaySingle]), hooks);
        }
        case StartSingle:
        case StartRepeat: {
            // The mode is set into a local first so it is in place before StartProgram runs; as
            // two arguments of one call, their order of evaluation would be unspecified.
            CommandResult mode = programs.SetReplayMode(code == StartSingle ? IPO::REPLAY_SINGLE : IPO::REPLAY_REPEAT);
            return EitherRefusal(std::move(mode), programs.StartProgram());
        }
        case BrowserNext:
        case BrowserPrevious: {
            CommandResult moved = code == BrowserNext ? programs.BrowserNext() : programs.BrowserPrevious();
            (void)programs.AnnounceSelectedEntry();  // a read of the browser: always Done
            return moved;
        }
        case BrowserLoad: {
            CommandResult load = programs.LoadCurrentDirectoryOrProgram();
            // A folder entered changes neither the program nor the project.
            if (!load.IsDone() || load.detail == CommandResult::Detail::Folder) return load;
            // A program file that began loading also stops the running program, and the project
            // write is queued only if neither step was refused.
            return ThenWrite(EitherRefusal(std::move(load), programs.StopProgram()), hooks);
        }
        // Writes the main program to the fixed stored file and, unlike the browser load, queues no
        // project write.
        case WriteProgram: return programs.WriteProgramFile(IPO::kStoredProgramFile);
        case BrowserShowName: return programs.AnnounceSelectedEntry();
        default: return std::nullopt;
    }
}

// Teach-in on the main program: the pose, joints, gripper and outputs of the main loop's
// copy of the robot state.
Handled TeachInCode(Control::ProgramCommands& programs, const Control::RobotStatus& status,
                    const DataTypes::RobotState& rs, int code) {
    // Each case fills only the fields its kind uses and sets a fixed id; the other fields keep
    // what TaughtCommand's construction gives them.
    Control::TaughtCommand taught;
    float* v = taught.values;
    switch (code) {
        case TeachLinear:
            taught.kind = Control::TaughtCommand::Linear;
            taught.id = 4;
            // Column 3, rows 0 to 2, of the pose matrix is the position, so values 0 to 2 are the
            // position, 3 to 5 the angles A, B and C, and 6 to 8 joints 6 to 8.
            v[0] = rs.pose(0, 3);
            v[1] = rs.pose(1, 3);
            v[2] = rs.pose(2, 3);
            v[3] = rs.A;
            v[4] = rs.B;
            v[5] = rs.C;
            std::copy(rs.jointSet + 6, rs.jointSet + 9, v + 6);
            // The linear line takes the override from the robot state, while TeachJoint takes it
            // from the status.
            v[9] = rs.override;
            break;
        case TeachJoint:
            // The robot's six joints, at half the override.
            taught.kind = Control::TaughtCommand::Joint;
            taught.id = 5;
            taught.joints = 6;
            std::copy(rs.jointSet, rs.jointSet + 6, v);
            // For example, an override of 80 is taught as 40.
            v[9] = status.GetOverride() * 0.5f;
            break;
        case TeachWait:
            taught.kind = Control::TaughtCommand::Wait;
            taught.id = 7;
            taught.milliseconds = 1000;
            break;
        case TeachGripper:
            taught.kind = Control::TaughtCommand::Gripper;
            taught.id = 8;
            std::copy(rs.gripper, rs.gripper + 3, v);
            break;
        case TeachDOut:
            taught.kind = Control::TaughtCommand::DOut;
            taught.id = 9;
            taught.channel = 0;
            // Always channel 0, taught with that output's present state.
            taught.on = rs.DOut[0];
            break;
        // Touch-up adds no line, so it returns here and never reaches the append below.
        case TouchUpLast: return programs.TouchUpLastCommand();
        default: return std::nullopt;
    }
    return programs.AppendTaughtCommand(taught);
}

Handled DriveCode(Control::DriveCommands& drives, const OperatorCommand& command) {
    switch (command.code) {
        case Reset: return drives.Reset();
        case ResetAndEnable: {
            CommandResult reset = drives.Reset();
            // The reset is evaluated into its own local so it runs before the enable; a refused
            // enable's answer wins over the reset's.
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
            // The configured action of the reference-all button chooses the call. "settozero"
            // zeroes the joints without the Reset that SetJointsToZero adds, "alignmotors" aligns
            // the motors, and any other text references all joints.
            const std::string action = drives.GetFunctionButtonRefAll();
            if (action == "settozero") return drives.ResetAllJointsToZero();
            if (action == "alignmotors") return drives.AlignMotors();
            return drives.ReferenceAllJoints();
        }
        case AlignMotors: return drives.AlignMotors();
        default: return std::nullopt;
    }
}

Handled MotionCode(Control::MotionCommands& motion, const OperatorCommandHooks& hooks, const OperatorCommand& command) {
    switch (command.code) {
        case ToggleMotionMode: return motion.ToggleMotionType();
        case MotionJoint: return motion.SetMotionType(MOTION_ROBOT_JOINT);
        case MotionCartBase: return motion.SetMotionType(MOTION_ROBOT_CART_BASE);
        case MotionCartTool: return motion.SetMotionType(MOTION_ROBOT_CART_TOOL);
        case MotionPlatform: return motion.SetMotionType(MOTION_PLATFORM);
        case SetOverride: {
            // A value that is not a number would otherwise slip through the clamp.
            const float value = std::isnan(command.value) ? 0.0f : command.value;
            // The value is clamped to 0..100, so 150 becomes 100 and -5 becomes 0, and the project
            // write follows only a Done.
            return ThenWrite(motion.SetOverride(std::max(0.0f, std::min(100.0f, value))), hooks);
        }
        default: return std::nullopt;
    }
}

Handled IoCode(Control::IoCommands& io, const OperatorCommand& command) {
    const int code = command.code;
    if (code != DOutOn && code != DOutOff) return std::nullopt;
    const int channel = command.argument;
    // Valid channels run from 0 to maxIOs - 1. An out-of-range channel is logged and refused with
    // the same text, which snprintf cuts to fit the 96-byte buffer.
    if (channel < 0 || channel >= DataTypes::RobotState::maxIOs) {
        char line[96];
        std::snprintf(line, sizeof line, "Operator command %d: digital output %d out of range, ignored", code, channel);
        LogSingleton::instance()->add(line);
        return CommandResult::Refused(line);
    }
    // DOutOn switches the channel on and DOutOff switches it off.
    return io.SetManualDOut(channel, code == DOutOn);
}

Handled EM67Code(Control::EM67Commands& em67, int code) {
    switch (code) {
        case EM67StartStop: return em67.StartStopEM67();
        case EM67Manual: return em67.SetEM67ManualOperation();
        default: return std::nullopt;
    }
}

// Code 99: the application's end is a hook; the power-off a hook where one is given, else
// the drives' own; the module restart is the drives'.
CommandResult SystemCode(Control::DriveCommands& drives, const OperatorCommandHooks& hooks, int argument) {
    LogSingleton* log = LogSingleton::instance();
    // An unknown argument does nothing, logs nothing and still answers Done.
    switch (argument) {
        case SystemEndApplication:
            log->add("Shutdown requested");
            // Without a shutdownApplication hook, only the log line happens.
            Call(hooks.shutdownApplication);
            break;
        case SystemPowerOff:
            log->add("System shutdown requested");
            // A power-off through the hook always answers Done; only the drives' own power-off can
            // be refused.
            if (!hooks.shutdownSystem) return drives.ShutdownSystem();
            hooks.shutdownSystem();
            break;
        case SystemRestartModules: {
            log->add("Module restart requested");
            CommandResult reset = drives.Reset();
            // Reset runs first, then the module restart, and a refused restart's answer wins.
            return EitherRefusal(std::move(reset), drives.RestartModules());
        }
        default:
            break;
    }
    return CommandResult::Done();
}

}  // namespace

CommandResult OperatorCommands::Execute(const CodeFacets& robot, const OperatorCommandHooks& hooks,
                                        const DataTypes::RobotState& rs, const OperatorCommand& command) {
    const int code = command.code;
    // The jog values are cleared before dispatch, even when the command is then refused.
    if (ResetsJog(code)) Call(hooks.resetJogValues);
    // Code 99 treats the argument as its sub-command and is never offered to the facets.
    if (code == System) return SystemCode(robot.drives, hooks, command.argument);
    // The facets take disjoint codes; 51, 53 only reset the jog values, unknown codes do nothing.
    Handled handled = ProgramCode(robot.programs, hooks, code);
    if (!handled) handled = TeachInCode(robot.programs, robot.status, rs, code);
    if (!handled) handled = DriveCode(robot.drives, command);
    if (!handled) handled = MotionCode(robot.motion, hooks, command);
    if (!handled) handled = IoCode(robot.io, command);
    if (!handled) handled = EM67Code(robot.em67, code);
    // A code that no facet handles answers Done.
    return handled ? std::move(*handled) : CommandResult::Done();
}

CommandResult ExecuteOperatorCommand(RobotMaster& rm, const OperatorCommandHooks& hooks,
                                     const DataTypes::RobotState& rs, const OperatorCommand& command) {
    // Port() supplies the set of facets that Execute dispatches to.
    return OperatorCommands::Execute(rm.Port(), hooks, rs, command);
}
