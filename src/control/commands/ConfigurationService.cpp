/*
 * Reads and changes the controller's configuration through the RobotMaster rm: digital I/O module
 * IDs, the digital output targets on reset and on error, brake settings, stop-on-error, joint
 * limits, the virtual box, PLC triggers, external axes and the PLC interface record. The getters
 * hand back values built from the devices present at the time of the call, and the setters pass
 * their input on. Only the DIO module IDs and the brake settings can be refused, and then a
 * CommandResult says why.
 */
#include "control/commands/ConfigurationService.h"

#include "PortInterpreters.h"
#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"

#include <exception>
#include <vector>

namespace Control {

std::array<unsigned char, 3> ConfigurationService::GetDIOModuleIDs() const {
    // All three IDs stay 0 when no hardware protocol is attached, because the protocol is asked
    // only when one exists.
    std::array<unsigned char, 3> ids = {0, 0, 0};
    if (Hardware::HardwareProtocol* hw = rm.CommandSide().Devices().hardware.get()) hw->GetDIOModuleIDs(ids[0], ids[1], ids[2]);
    return ids;
}

bool ConfigurationService::GetStopOnError() const { return ProgramsOf(rm).Main().GetStopOnError(); }
BrakeSettings ConfigurationService::GetBrakeSettings() const { return rm.Guard().GetBrakeSettings(); }

DOutTargets ConfigurationService::GetDOutTargets() const {
    DOutTargets targets;
    // Both per-output arrays are filled index by index for every output below maxIOs, with one
    // call per entry.
    for (int n = 0; n < DataTypes::RobotState::maxIOs; ++n) {
        targets.onReset[n] = rm.CommandSide().TargetStates().OnReset(n);
        targets.onError[n] = rm.CommandSide().TargetStates().OnError(n);
    }
    return targets;
}

JointLimits ConfigurationService::GetJointLimits() const {
    JointLimits limits;
    const RobotKinematic* kinematic = rm.CommandSide().Devices().kinematic.get();
    // Without a kinematic the limits come back default-built, and available is never set to true.
    if (kinematic == nullptr) return limits;
    limits.available = true;
    limits.joints = kinematic->nrOfJoints;
    // Read off the loop: the limits as last handed over, whole.
    kinematic->GetPublishedMinMaxValues(limits.minMax);
    return limits;
}

VirtualBox ConfigurationService::GetVirtualBox() const {
    VirtualBox box;
    const RobotKinematic* kinematic = rm.CommandSide().Devices().kinematic.get();
    if (kinematic == nullptr) return box;
    box.available = true;
    // One GetLimitsAndBox call supplies active, min and max, so all three come from the same read.
    const RobotKinematic::LimitsAndBox published = kinematic->GetLimitsAndBox();
    box.active = published.virtualBoxActive;
    box.min = published.virtualBoxMin;
    box.max = published.virtualBoxMax;
    return box;
}

std::vector<PLCTrigger::PLCInterfaceTrigger> ConfigurationService::GetPLCTriggers() const {
    // Returns the trigger list by value.
    return rm.CommandSide().Triggers().Get();
}

bool ConfigurationService::GetExternalAxis(int n, ExternalAxis& out) const {
    // An axis removed between Has and Get makes Get throw. The catch turns that into false, and
    // out is left as it was because the assignment never ran.
    if (!rm.CommandSide().AxisSlots().Has(n)) return false;
    try {
        out = rm.CommandSide().AxisSlots().Get(n);
        return true;
    } catch (const std::exception&) {
        return false;  // removed meanwhile by another client
    }
}

CommandResult ConfigurationService::SetDIOModuleIDs(unsigned char a, unsigned char b, unsigned char c) {
    // The refusal covers every false from rm.SetDIOModuleIDs.
    if (rm.SetDIOModuleIDs(a, b, c)) return CommandResult::Done();
    return CommandResult::Refused("DIO module IDs not changed");
}

void ConfigurationService::SetDOutTargets(const DOutTargets& targets) {
    rm.CommandSide().TargetStates().SetAll(targets.onReset, targets.onError);
}

CommandResult ConfigurationService::SetBrakeSettings(const BrakeSettings& settings) {
    if (rm.Guard().SetBrakeSettings(settings)) return CommandResult::Done();
    return CommandResult::Refused("e-stop input or brake output not changed while the e-stop is latched");
}

void ConfigurationService::SetStopOnError(bool stop) { ProgramsOf(rm).SetStopOnError(stop); }
// Only minMax is passed on; the limits' available and joints fields are ignored here.
void ConfigurationService::SetJointLimits(const JointLimits& limits) { rm.Limits().SetJointLimits(limits.minMax); }
// The box's available field is ignored; only active, min and max are passed on.
void ConfigurationService::SetVirtualBox(const VirtualBox& box) { rm.Limits().SetVirtualBox(box.active, box.min, box.max); }

void ConfigurationService::ChangePLCInterfaceSettings(const std::function<void(PLCInterfaceNumbers&)>& edit) {
    // The record is the log's shared one: edit changes it in one step, other writers wait.
    LogSingleton::instance()->change_plcInterfaceNr(edit);
}

void ConfigurationService::AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger) { rm.CommandSide().Triggers().Add(trigger); }
void ConfigurationService::ClearPLCTriggers() { rm.CommandSide().Triggers().Clear(); }

void ConfigurationService::ChangeExternalAxes(const ExternalAxesChange& change) {
    // Clearing, removal and additions go over in a single call.
    rm.CommandSide().AxisSlots().Change(change.clearAll, change.removeFrom, change.add);
}

// Only asks the config file to queue the robot file update.
void ConfigurationService::QueueRobotFileWrite() { rm.ConfigFile().QueueUpdateRobotFile(); }

}  // namespace Control
