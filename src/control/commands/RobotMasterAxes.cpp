// RobotMaster: zero-torque mode (a drive command: the joints' modes change under a hold).
#include "RobotMasterCommands.h"

#include "core/LogSingleton.h"

using namespace RobotMasterCommands;

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

}  // namespace

// ---------------------------------------------------------------- zero torque

bool RobotMaster::IsZeroTorqueAllowed() const {
    for (bool allowed : configFile.GetRobotFileSettings().zeroTorqueAllowed) {
        if (allowed) return true;
    }
    return false;
}

Control::CommandResult RobotMaster::SetZeroTorqueMode(bool on) {
    CommandLock lock(*this);
    if (on == zeroTorqueOn.load()) return Control::CommandResult::Done();
    if (!core.Devices().hardware) return Refuse("RobotMaster: Zero torque mode refused: no drive protocol");
    if (!IsZeroTorqueAllowed()) {
        return Refuse("RobotMaster: Tried to switch zero torque mode but is not allowed for any joint");
    }
    Log()->add(on ? "RobotMaster: Enabling zero torque mode" : "RobotMaster: Disabling zero torque mode");
    // Mode changes are drive commands: the loop holds its cyclic exchange meanwhile.
    CommandHold hold(*this, 10, 10);
    const Hardware::JointMode mode = on ? Hardware::JointModeZeroTorque : Hardware::JointModePosition;
    for (int joint = 0; joint < kNrZeroTorqueJoints; ++joint) {
        if (configFile.GetRobotFileSettings().zeroTorqueAllowed[joint]) core.Devices().hardware->SetJointMode(joint, mode);
    }
    zeroTorqueOn.store(on);
    return Control::CommandResult::Done();
}
