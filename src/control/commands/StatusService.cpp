/*
 * Answers the port's status queries, mostly from what the robot master's command side exposes: the
 * published robot state, the hardware protocol's module figures, the loop's cycle figures, the log
 * singleton's modes and display, and the interpreters' summaries. Without a hardware protocol, the
 * module reads return a default layout or false, or leave the caller's arrays untouched. The
 * static asserts tie the layout's role numbers and record limit to the protocol's, so roles can be
 * cast by index and totals clamped to one bound.
 */
#include "control/commands/StatusService.h"

#include "PortInterpreters.h"
#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"

#include <algorithm>
#include <string>
#include <vector>

namespace Control {

using Role = Hardware::HardwareProtocol::ModuleRole;

// The layout's roles are taken over by number.
static_assert(static_cast<int>(Role::RobotJoint) == ModuleLayout::RobotJoint &&
                  static_cast<int>(Role::Gripper) == ModuleLayout::Gripper &&
                  static_cast<int>(Role::ExternalAxis) == ModuleLayout::ExternalAxis &&
                  static_cast<int>(Role::Platform) == ModuleLayout::Platform &&
                  static_cast<int>(Role::DIO) == ModuleLayout::DIO,
              "module roles differ");
// GetModules clamps the module total to kMaxModuleRecords; this keeps that bound equal to the
// protocol's own record limit.
static_assert(kMaxModuleRecords == Hardware::HardwareProtocol::kMaxRecords, "module records differ");

DataTypes::RobotState StatusService::GetRobotState() const { return rm.CommandSide().GetRobotState(); }

// Builds a snapshot field by field from the hardware protocol; with no protocol the
// default-constructed layout is returned unchanged.
ModuleLayout StatusService::GetModules() const {
    ModuleLayout layout;
    Hardware::HardwareProtocol* hw = rm.CommandSide().Devices().hardware.get();
    if (hw == nullptr) return layout;
    // The loop casts each index r to Role, which is valid only because the static_assert fixes
    // both numberings to be the same.
    for (int r = 0; r < ModuleLayout::RoleCount; ++r) {
        layout.first[r] = hw->FirstRecord(static_cast<Role>(r));
        layout.count[r] = hw->RoleCount(static_cast<Role>(r));
    }
    // A negative total becomes 0, so no referenced flags are filled, and a total above
    // kMaxModuleRecords is cut to it, so the loop below stays within the array.
    layout.total = std::clamp(hw->GetModuleTotal(), 0, kMaxModuleRecords);
    // Each module's atomic referenced counter is read once and turned into a flag, where any
    // non-zero value counts as referenced.
    for (int i = 0; i < layout.total; ++i) layout.referenced[i] = hw->GetJointData(i).referenced.load() != 0;
    hw->GetErrorHexCode(layout.errorCodes);
    hw->GetReferenceStatus(layout.referenceStatus, &layout.referenceState);
    layout.connected = hw->GetConnectionStatus();
    layout.motorsEnabled = hw->GetMotorEnabled();
    layout.allReferenced = hw->IsReferenced();
    layout.supplyVoltage = hw->GetSupplyVoltage();
    return layout;
}

int StatusService::GetOperationMode() const { return static_cast<int>(LogSingleton::instance()->get_opMode()); }

int StatusService::GetMotionOperationMode() const {
    // Returns -1 instead of a mode when operation modes are switched off in the configuration.
    return rm.CommandSide().Config().operationModesActive ? rm.CommandSide().GetOperationMode() : -1;
}

int StatusService::GetSystemVar(int key) const { return LogSingleton::instance()->GetSystemVar(key); }

bool StatusService::GetDisplayMessage(std::string& out) const {
    // The read starts from this service's own displayCursor, so the result depends on that
    // cursor's position.
    return LogSingleton::instance()->DisplayGetMessage(displayCursor, &out);
}

// Combines the command side's cycle time in milliseconds with the loop figures' maximum cycle time
// in microseconds, frequency and workload.
LoopFigures StatusService::GetLoopFigures() const {
    LoopFigures f;
    f.cycleTimeMs = rm.CommandSide().GetCycleTime();
    const CycleFigures& figures = rm.CommandSide().Figures();
    f.maxCycleTimeUs = figures.MaxCycleTime();
    f.frequencyHz = figures.Frequency();
    f.workload = figures.Workload();
    return f;
}

int StatusService::GetVelocitySetting() const {
    // The project reader sets it; the robot keeps it as that reader's.
    return static_cast<const ProjectLinks::Controller&>(rm).GetVelocitySetting();
}
bool StatusService::IsZeroTorqueAllowed() const { return rm.ZeroTorque().IsZeroTorqueAllowed(); }
bool StatusService::IsZeroTorqueEnabled() const { return rm.ZeroTorque().IsZeroTorqueEnabled(); }
bool StatusService::IsMoving() const { return rm.Jog().IsMoving(); }
void StatusService::GetVelocities(float& e1, float& e2, float& e3) const { rm.Velocities().GetVelocities(e1, e2, e3); }
float StatusService::GetOverride() const { return rm.Jog().GetOverride(); }
int StatusService::GetMotionType() const { return static_cast<int>(rm.Jog().GetMotionMode()); }
double StatusService::GetMaxJointVelocity(int joint) const { return rm.Limits().GetJointMaxVelocity(joint); }

float StatusService::GetGripperPercent() const {
    // The tool belongs to the loop (and to a reset inside its hold): other threads read the
    // value the loop published with the rest of the state.
    return rm.CommandSide().GetRobotState().gripper[0];
}

std::string StatusService::GetKinematicRobotType() const {
    const RobotKinematic* kinematic = rm.CommandSide().Devices().kinematic.get();
    // Returns an empty string when no kinematic is loaded.
    return kinematic != nullptr ? kinematic->robotType : std::string();
}

// Returns false and leaves both strings untouched when there is no hardware protocol.
bool StatusService::GetHardwareStatus(std::string& text, std::string& code) const {
    Hardware::HardwareProtocol* hw = rm.CommandSide().Devices().hardware.get();
    if (hw == nullptr) return false;
    // The loop's last finding: a status request must not advance the drives' grace count.
    hw->GetLastStatus(text, code);
    return true;
}

void StatusService::GetModuleErrorTexts(std::string* perModule) const {
    if (Hardware::HardwareProtocol* hw = rm.CommandSide().Devices().hardware.get()) hw->GetError(perModule);
}

void StatusService::GetModuleTemperatures(float* perModule) const {
    if (Hardware::HardwareProtocol* hw = rm.CommandSide().Devices().hardware.get()) hw->GetTempValues(perModule);
}

// Fetches the program summaries once, so the program count, the active program's command count and
// the names all come from the same list.
InterpreterInfo StatusService::GetInterpreterInfo(Interpreter which) const {
    const IPO& ipo = IpoOf(rm, which);
    InterpreterInfo info;
    info.loaded = ipo.IsProgramLoaded();
    info.runState = static_cast<int>(ipo.GetRunState());
    const std::vector<IPO::ProgramSummary> summaries = ipo.GetProgramSummaries();
    info.programCount = static_cast<int>(summaries.size());
    info.activeProgram = ipo.GetActiveProgram();
    // An active index out of range, such as -1 or 3 when there are 3 programs, gives a count of 0
    // instead of reading past the list.
    info.activeCommandCount = (info.activeProgram >= 0 && info.activeProgram < info.programCount)
                                  ? summaries[static_cast<size_t>(info.activeProgram)].commandCount
                                  : 0;
    info.currentPoint = ipo.GetCurrentPoint();
    info.stopReason = static_cast<int>(ipo.GetLastStopReason());
    info.replayMode = static_cast<int>(ipo.GetReplayMode());
    info.loadedName = ipo.GetLoadedProgramName();
    info.programNames.reserve(summaries.size());
    for (const IPO::ProgramSummary& summary : summaries) info.programNames.push_back(summary.name);
    return info;
}

bool StatusService::IsReplayRunning(Interpreter which) const { return IpoOf(rm, which).IsReplayRunning(); }

void StatusService::GetProgramInformation(Interpreter which, std::string* name, int* count, int* point) const {
    IpoOf(rm, which).GetProgramInformation(name, count, point);
}

// This read and GetReplayMode always query the main interpreter and take no interpreter choice.
std::chrono::nanoseconds StatusService::GetLastProgramDuration() const {
    return ProgramsOf(rm).Main().GetLastProgramDuration();
}

int StatusService::GetReplayMode() const { return static_cast<int>(ProgramsOf(rm).Main().GetReplayMode()); }

}  // namespace Control
