/*
 * Passes the drive commands on to RobotMaster and its parts and returns their CommandResult. The
 * CAN write and the module restart use the hardware protocol directly and are refused when none is
 * attached.
 */
#include "control/commands/DriveService.h"

#include "control/commands/RobotMaster.h"
#include "control/commands/ShutdownInit.h"

#include <string>

namespace Control {

CommandResult DriveService::ShutdownSystem() { return ShutdownInit::ShutdownSystem(); }
CommandResult DriveService::Reset() { return rm.Reset(); }
CommandResult DriveService::EnableMotors(bool on) { return rm.EnableMotors(on); }
CommandResult DriveService::ReferenceAllJoints() { return rm.ReferenceAllJoints(); }
CommandResult DriveService::ReferenceJointAlt(int n) { return rm.ReferenceJointAlt(n); }
CommandResult DriveService::ReferenceJoint(int n) { return rm.ReferenceJoint(n); }
CommandResult DriveService::ResetAllJointsToZero() { return rm.ResetAllJointsToZero(); }
CommandResult DriveService::AlignMotors() { return rm.AlignMotors(); }
CommandResult DriveService::SetZeroTorqueMode(bool on) { return rm.ZeroTorque().SetZeroTorqueMode(on); }

CommandResult DriveService::WriteCanFrame(int id, int length, const unsigned char* data) {
    // Under the command lock only, so no frame falls between a drive command's own frames;
    // the write never waits for the bus.
    CommandLock lock(rm);
    // The hardware protocol is looked up while the lock is held, so the lookup and the write
    // happen within the same held lock.
    Hardware::HardwareProtocol* hw = rm.CommandSide().Devices().hardware.get();
    if (hw == nullptr) return CommandResult::Refused("no CAN interface");
    hw->GetCANInterface().WriteMessage(id, length, data);
    return CommandResult::Done();
}

// Unlike WriteCanFrame, this takes no command lock before restarting the modules.
CommandResult DriveService::RestartModules() {
    Hardware::HardwareProtocol* hw = rm.CommandSide().Devices().hardware.get();
    if (hw == nullptr) return CommandResult::Refused("no hardware protocol");
    hw->RestartModules();
    return CommandResult::Done();
}

// Returns the reference-all function button text held by the config file.
std::string DriveService::GetFunctionButtonRefAll() const { return rm.ConfigFile().GetFunctionButtonRefAll(); }

}  // namespace Control
