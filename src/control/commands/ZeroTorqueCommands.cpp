// ZeroTorqueCommands: switching the allowed joints between zero torque and position mode.
#include "control/commands/ZeroTorqueCommands.h"

#include "RobotMasterCommands.h"
#include "control/loop/LoopCommandSide.h"
#include "core/LogSingleton.h"

using namespace RobotMasterCommands;

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

}  // namespace

// True as soon as any joint allows zero torque; an empty settings list gives false.
bool ZeroTorqueCommands::IsZeroTorqueAllowed() const {
    for (bool allowed : configFile.GetRobotFileSettings().zeroTorqueAllowed) {
        if (allowed) return true;
    }
    return false;
}

Control::CommandResult ZeroTorqueCommands::SetZeroTorqueMode(bool on) {
    // The lock covers the whole switch, so the mode check, the drive writes and the flag update
    // are not interleaved with other master commands.
    CommandLock lock(commandMutex, core);
    // Asking for the mode already in effect succeeds without touching the drives.
    if (on == zeroTorqueOn.load()) return Control::CommandResult::Done();
    if (!core.Devices().hardware) return Refuse("RobotMaster: Zero torque mode refused: no drive protocol");
    if (!IsZeroTorqueAllowed()) {
        return Refuse("RobotMaster: Tried to switch zero torque mode but is not allowed for any joint");
    }
    Log()->add(on ? "RobotMaster: Enabling zero torque mode" : "RobotMaster: Disabling zero torque mode");
    // Mode changes are drive commands: the loop holds its cyclic exchange meanwhile.
    HoldScope hold(core.Holds(), 10, 10);
    const Hardware::JointMode mode = on ? Hardware::JointModeZeroTorque : Hardware::JointModePosition;
    for (int joint = 0; joint < RobotFileSettings::kZeroTorqueJoints; ++joint) {
        // Only allowed joints change mode; the others keep their current mode.
        if (configFile.GetRobotFileSettings().zeroTorqueAllowed[joint]) core.Devices().hardware->SetJointMode(joint, mode);
    }
    // Recorded only after every allowed joint has been sent the mode; the hold is released when
    // the function returns.
    zeroTorqueOn.store(on);
    return Control::CommandResult::Done();
}
