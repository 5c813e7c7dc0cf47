/*
 * Answers the control interface from one RobotMaster. Reads gather the robot master's state, its
 * core, its hardware protocol, its three interpreters and the log singleton into plain structs.
 * Commands go to the robot master or its ProgramControl, with boolean answers turned into a
 * CommandResult that carries a refusal text. Where no hardware protocol or kinematic exists, reads
 * return default structs or false and commands are refused. The static assertions tie the
 * interface's counts and role numbers to those of the robot master, hardware and interpreter.
 * Receivers are installed into the program memory, the interpreters and the CAN interface.
 */
#include "control/commands/RobotMasterPort.h"

#include "control/project/ProjectManager.h"
#include "control/commands/RobotMaster.h"
#include "control/commands/ShutdownInit.h"
#include "core/LogSingleton.h"
#include "kinematics/KinematicErrorTexts.h"

#include <algorithm>
#include <exception>
#include <string>
#include <type_traits>

namespace Control {

using Role = Hardware::HardwareProtocol::ModuleRole;

// The layout's roles are taken over by number.
static_assert(static_cast<int>(Role::RobotJoint) == ModuleLayout::RobotJoint &&
                  static_cast<int>(Role::Gripper) == ModuleLayout::Gripper &&
                  static_cast<int>(Role::ExternalAxis) == ModuleLayout::ExternalAxis &&
                  static_cast<int>(Role::Platform) == ModuleLayout::Platform &&
                  static_cast<int>(Role::DIO) == ModuleLayout::DIO,
              "module roles differ");
// Arrays sized by kMaxModuleRecords, kNrJoints, kNrExternalAxes and kNrProgramOffsets are handed
// straight to the hardware, robot master and interpreter, so a mismatch stops the build.
static_assert(kMaxModuleRecords == Hardware::HardwareProtocol::kMaxRecords, "module records differ");
static_assert(kNrJoints == RobotMaster::kNrJoints && kNrJoints == RobotKinematic::maxJoints, "joints differ");
static_assert(kNrExternalAxes == RobotMaster::kNrExternalAxes, "external axes differ");
static_assert(kNrProgramOffsets == IPO::kNrOffsets, "program offsets differ");

// ---------------------------------------------------------------- robot state and loop

DataTypes::RobotState RobotMasterPort::GetRobotState() const { return rm.Core().GetRobotState(); }

// Without hardware, the default layout is returned unfilled. Each role index is cast to the
// hardware's role, which the assertion above keeps in step.
ModuleLayout RobotMasterPort::GetModules() const {
    ModuleLayout layout;
    Hardware::HardwareProtocol* hw = rm.GetHardware();
    if (hw == nullptr) return layout;
    for (int r = 0; r < ModuleLayout::RoleCount; ++r) {
        layout.first[r] = hw->FirstRecord(static_cast<Role>(r));
        layout.count[r] = hw->RoleCount(static_cast<Role>(r));
    }
    // A negative total gives 0 and a larger one gives kMaxModuleRecords; the loop below indexes
    // referenced with this total.
    layout.total = std::clamp(hw->GetModuleTotal(), 0, kMaxModuleRecords);
    for (int i = 0; i < layout.total; ++i) layout.referenced[i] = hw->GetJointData(i).referenced.load() != 0;
    hw->GetErrorHexCode(layout.errorCodes);
    hw->GetReferenceStatus(layout.referenceStatus, &layout.referenceState);
    layout.connected = hw->GetConnectionStatus();
    layout.motorsEnabled = hw->GetMotorEnabled();
    layout.allReferenced = hw->IsReferenced();
    layout.supplyVoltage = hw->GetSupplyVoltage();
    return layout;
}

// The operation mode as the log singleton holds it, not the core's.
int RobotMasterPort::GetOperationMode() const { return static_cast<int>(LogSingleton::instance()->get_opMode()); }

// Gives -1 when the configuration has operation modes switched off, otherwise the core's mode.
int RobotMasterPort::GetMotionOperationMode() const {
    return rm.Core().Config().operationModesActive ? rm.Core().GetOperationMode() : -1;
}

int RobotMasterPort::GetSystemVar(int key) const { return LogSingleton::instance()->GetSystemVar(key); }

// Returns whatever DisplayGetMessage reports for this port's displayCursor.
bool RobotMasterPort::GetDisplayMessage(std::string& out) const {
    return LogSingleton::instance()->DisplayGetMessage(displayCursor, &out);
}

// The cycle time comes from the core; the other figures come from its CycleFigures.
LoopFigures RobotMasterPort::GetLoopFigures() const {
    LoopFigures f;
    f.cycleTimeMs = rm.Core().GetCycleTime();
    const CycleFigures& figures = rm.Core().Figures();
    f.maxCycleTimeUs = figures.MaxCycleTime();
    f.frequencyHz = figures.Frequency();
    f.workload = figures.Workload();
    return f;
}

// The forwarders that follow return the robot master's answer unchanged.
int RobotMasterPort::GetVelocitySetting() const { return rm.GetVelocitySetting(); }
bool RobotMasterPort::IsZeroTorqueAllowed() const { return rm.IsZeroTorqueAllowed(); }
bool RobotMasterPort::IsZeroTorqueEnabled() const { return rm.IsZeroTorqueEnabled(); }
bool RobotMasterPort::IsMoving() const { return rm.IsMoving(); }
void RobotMasterPort::GetVelocities(float& e1, float& e2, float& e3) const { rm.GetVelocities(e1, e2, e3); }
float RobotMasterPort::GetOverride() const { return rm.GetOverride(); }
int RobotMasterPort::GetMotionType() const { return static_cast<int>(rm.GetMotionMode()); }
double RobotMasterPort::GetMaxJointVelocity(int joint) const { return rm.GetJointMaxVelocity(joint); }

float RobotMasterPort::GetGripperPercent() const {
    // The tool belongs to the loop (and to a reset inside its hold): other threads read the
    // value the loop published with the rest of the state.
    return rm.Core().GetRobotState().gripper[0];
}

// Returns an empty string when there is no kinematic.
std::string RobotMasterPort::GetKinematicRobotType() const {
    const RobotKinematic* kinematic = rm.GetKinematic();
    return kinematic != nullptr ? kinematic->robotType : std::string();
}

// ---------------------------------------------------------------- hardware status

bool RobotMasterPort::GetHardwareStatus(std::string& text, std::string& code) const {
    // Without hardware, returns false and leaves text and code unchanged.
    Hardware::HardwareProtocol* hw = rm.GetHardware();
    if (hw == nullptr) return false;
    // The loop's last finding: a status request must not advance the drives' grace count.
    hw->GetLastStatus(text, code);
    return true;
}

// Without hardware, the caller's array is left as it was.
void RobotMasterPort::GetModuleErrorTexts(std::string* perModule) const {
    if (Hardware::HardwareProtocol* hw = rm.GetHardware()) hw->GetError(perModule);
}

// As above: temperatures are left unchanged when there is no hardware.
void RobotMasterPort::GetModuleTemperatures(float* perModule) const {
    if (Hardware::HardwareProtocol* hw = rm.GetHardware()) hw->GetTempValues(perModule);
}

// Returns three zero IDs unless the hardware fills them.
std::array<unsigned char, 3> RobotMasterPort::GetDIOModuleIDs() const {
    std::array<unsigned char, 3> ids = {0, 0, 0};
    if (Hardware::HardwareProtocol* hw = rm.GetHardware()) hw->GetDIOModuleIDs(ids[0], ids[1], ids[2]);
    return ids;
}

// ---------------------------------------------------------------- interpreters

ProgramControl& RobotMasterPort::Programs() const { return rm.GetProgramControl(); }

// Main, and any value not listed, maps to the main interpreter.
IPO& RobotMasterPort::Ipo(Interpreter which) const {
    switch (which) {
        case Interpreter::Logic: return Programs().Logic();
        case Interpreter::MoveTo: return Programs().MoveTo();
        case Interpreter::Main: break;
    }
    return Programs().Main();
}

// The summaries are taken once, so the count, the active command count and the names agree. An
// active index of -1, or one at or past the list's end, gives a command count of 0; e.g. index 2
// with two programs gives 0.
InterpreterInfo RobotMasterPort::GetInterpreterInfo(Interpreter which) const {
    const IPO& ipo = Ipo(which);
    InterpreterInfo info;
    info.loaded = ipo.IsProgramLoaded();
    info.runState = static_cast<int>(ipo.GetRunState());
    const std::vector<IPO::ProgramSummary> summaries = ipo.GetProgramSummaries();
    info.programCount = static_cast<int>(summaries.size());
    info.activeProgram = ipo.GetActiveProgram();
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

bool RobotMasterPort::IsReplayRunning(Interpreter which) const { return Ipo(which).IsReplayRunning(); }

void RobotMasterPort::GetProgramInformation(Interpreter which, std::string* name, int* count, int* point) const {
    Ipo(which).GetProgramInformation(name, count, point);
}

// Main interpreter only, as for the browser and run settings below.
std::chrono::nanoseconds RobotMasterPort::GetLastProgramDuration() const {
    return Programs().Main().GetLastProgramDuration();
}

bool RobotMasterPort::GetStopOnError() const { return Programs().Main().GetStopOnError(); }
int RobotMasterPort::GetReplayMode() const { return static_cast<int>(Programs().Main().GetReplayMode()); }
int RobotMasterPort::GetBrowserEntryCount() const { return Programs().Main().GetBrowserEntryCount(); }
int RobotMasterPort::GetBrowserSelection() const { return Programs().Main().GetBrowserSelection(); }
std::string RobotMasterPort::GetSelectedEntryName() const { return Programs().Main().GetCurrentProgShowName(); }
std::string RobotMasterPort::GetBrowserDirectory() const { return Programs().Main().GetBrowserDirectory(); }
bool RobotMasterPort::IsSelectedEntryAFile() const { return Programs().Main().IsSelectedEntryAFile(); }

int RobotMasterPort::GetProgramFileName(int index, std::string& name) const {
    return Programs().Main().GetFilename(index, &name);
}

// Looks the name up in the program memory and returns a pointer to const.
std::shared_ptr<const Programs::MemoryPosition> RobotMasterPort::GetVariable(const std::string& name) const {
    return Programs().Memory().Get(name);
}

// ---------------------------------------------------------------- configuration reads

BrakeSettings RobotMasterPort::GetBrakeSettings() const { return rm.GetBrakeSettings(); }

// Reads the reset target and the error target per channel, one call each.
DOutTargets RobotMasterPort::GetDOutTargets() const {
    DOutTargets targets;
    for (int n = 0; n < DataTypes::RobotState::maxIOs; ++n) {
        targets.onReset[n] = rm.TargetStates().OnReset(n);
        targets.onError[n] = rm.TargetStates().OnError(n);
    }
    return targets;
}

// Without a kinematic, available keeps its default. joints is the kinematic's joint count.
JointLimits RobotMasterPort::GetJointLimits() const {
    JointLimits limits;
    const RobotKinematic* kinematic = rm.GetKinematic();
    if (kinematic == nullptr) return limits;
    limits.available = true;
    limits.joints = kinematic->nrOfJoints;
    // Read off the loop: the limits as last handed over, whole.
    kinematic->GetPublishedMinMaxValues(limits.minMax);
    return limits;
}

// The active flag and both bounds come from one GetLimitsAndBox call, so they belong to the same
// published set.
VirtualBox RobotMasterPort::GetVirtualBox() const {
    VirtualBox box;
    const RobotKinematic* kinematic = rm.GetKinematic();
    if (kinematic == nullptr) return box;
    box.available = true;
    const RobotKinematic::LimitsAndBox published = kinematic->GetLimitsAndBox();
    box.active = published.virtualBoxActive;
    box.min = published.virtualBoxMin;
    box.max = published.virtualBoxMax;
    return box;
}

std::vector<PLCTrigger::PLCInterfaceTrigger> RobotMasterPort::GetPLCTriggers() const { return rm.Triggers().Get(); }

// Has and Get are separate calls. If the slot goes between them, Get's exception is caught and
// false is returned, with out not assigned.
bool RobotMasterPort::GetExternalAxis(int n, ExternalAxis& out) const {
    if (!rm.AxisSlots().Has(n)) return false;
    try {
        out = rm.AxisSlots().Get(n);
        return true;
    } catch (const std::exception&) {
        return false;  // removed meanwhile by another client
    }
}

// ---------------------------------------------------------------- drive commands

CommandResult RobotMasterPort::ShutdownSystem() { return ShutdownInit::ShutdownSystem(); }
// The drive commands go to the robot master, which builds its own CommandResult.
CommandResult RobotMasterPort::Reset() { return rm.Reset(); }
CommandResult RobotMasterPort::EnableMotors(bool on) { return rm.EnableMotors(on); }
CommandResult RobotMasterPort::ReferenceAllJoints() { return rm.ReferenceAllJoints(); }
CommandResult RobotMasterPort::ReferenceJointAlt(int n) { return rm.ReferenceJointAlt(n); }
CommandResult RobotMasterPort::ReferenceJoint(int n) { return rm.ReferenceJoint(n); }
CommandResult RobotMasterPort::ResetAllJointsToZero() { return rm.ResetAllJointsToZero(); }
CommandResult RobotMasterPort::AlignMotors() { return rm.AlignMotors(); }
CommandResult RobotMasterPort::SetZeroTorqueMode(bool on) { return rm.SetZeroTorqueMode(on); }

// Any false from the robot master is reported as no CAN interface.
CommandResult RobotMasterPort::WriteCanFrame(int id, int length, const unsigned char* data) {
    if (rm.WriteCanFrame(id, length, data)) return CommandResult::Done();
    return CommandResult::Refused("no CAN interface");
}

// Refused without hardware; otherwise Done as soon as the restart has been asked for.
CommandResult RobotMasterPort::RestartModules() {
    Hardware::HardwareProtocol* hw = rm.GetHardware();
    if (hw == nullptr) return CommandResult::Refused("no hardware protocol");
    hw->RestartModules();
    return CommandResult::Done();
}

std::string RobotMasterPort::GetFunctionButtonRefAll() const { return rm.GetFunctionButtonRefAll(); }

// ---------------------------------------------------------------- moves

CommandResult RobotMasterPort::MoveCartesian(CartesianMove kind, const DataTypes::Vector3& position,
                                             const DataTypes::Vector3& orientation,
                                             const DataTypes::Vector3& external, float speed) {
    // The nine values are packed as position, orientation, then the external axes. Any kind other
    // than the two relative ones is a linear move, and the request text is passed on as the
    // request's name.
    const float values[kNrJoints] = {position.x,    position.y,    position.z,
                                     orientation.x, orientation.y, orientation.z,
                                     external.x,    external.y,    external.z};
    DirectMove move = DirectMove::Linear;
    if (kind == CartesianMove::RelativeBase) move = DirectMove::RelativeBase;
    if (kind == CartesianMove::RelativeTool) move = DirectMove::RelativeTool;
    return StartDirectMove(move, values, speed, "Modbus: Cartesian move");
}

// Joint gives an absolute joint move and any other kind a relative one; joints9 must hold nine
// values.
CommandResult RobotMasterPort::MoveJoints(JointMove kind, const float* joints9, float speed) {
    return StartDirectMove(kind == JointMove::Joint ? DirectMove::Joint : DirectMove::RelativeJoint, joints9, speed,
                           "Modbus: Joint move");
}

CommandResult RobotMasterPort::StartDirectMove(DirectMove kind, const float* values9, float velocity,
                                               const char* request) {
    return rm.StartDirectMove(kind, values9, velocity, request);
}

// Stops with STOP_USER as the reason, like the program stops below.
CommandResult RobotMasterPort::StopDirectMove() { return rm.StopDirectMove(IPO::STOP_USER); }

// ---------------------------------------------------------------- programs

CommandResult RobotMasterPort::StartProgram() { return rm.StartProgram(); }

CommandResult RobotMasterPort::PauseProgram() { return rm.PauseProgram(IPO::STOP_USER); }
CommandResult RobotMasterPort::StopProgram() { return rm.StopProgram(IPO::STOP_USER); }
CommandResult RobotMasterPort::StopLogicProgram() { return rm.StopLogicProgram(IPO::STOP_USER); }

// The browser's and the run settings' commands are done once they had the command lock.
CommandResult RobotMasterPort::BrowserNext() { return CommandResult::DoneOr(Programs().BrowserNext(), "browser not moved"); }
// The browser's boolean goes to DoneOr together with the text for a move that did not happen.
CommandResult RobotMasterPort::BrowserPrevious() {
    return CommandResult::DoneOr(Programs().BrowserPrevious(), "browser not moved");
}
// The interpreter logged why, where it had a reason of its own.
CommandResult RobotMasterPort::LoadCurrentDirectoryOrProgram() { return Programs().LoadCurrentDirectoryOrProgram(); }
CommandResult RobotMasterPort::AnnounceSelectedEntry() { return Programs().AnnounceSelectedEntry(); }
CommandResult RobotMasterPort::GotoBasedir() { return CommandResult::DoneOr(Programs().GotoBasedir(), "browser not moved"); }
CommandResult RobotMasterPort::SetBrowserSelection(int index) {
    return CommandResult::DoneOr(Programs().SetBrowserSelection(index), "browser selection not changed");
}

// The robot master's deletes drop the list at once too; they only leave the wait for the
// planner until after the command lock.
CommandResult RobotMasterPort::DeleteAll(Interpreter which) { return DeleteProgram(which); }

// Main, and any value not listed, deletes the main program; DeleteAll is this same call.
CommandResult RobotMasterPort::DeleteProgram(Interpreter which) {
    switch (which) {
        case Interpreter::Logic: return Programs().DeleteLogicProgram();
        case Interpreter::MoveTo: return Programs().DeleteMoveToProgram();
        case Interpreter::Main: break;
    }
    return Programs().DeleteProgram();
}

CommandResult RobotMasterPort::DeleteProgramFile(const std::string& name) {
    // The interpreter tells every client whether the file went.
    return CommandResult::DoneOr(Programs().DeleteProgramFile(name), "program file " + name + " not deleted");
}

CommandResult RobotMasterPort::SetReplayMode(int mode) {
    return CommandResult::DoneOr(Programs().SetReplayMode(static_cast<IPO::ReplayMode>(mode)), "replay mode not changed");
}

namespace {

// The robot master's answer to a named load, whose refusals it has logged. loaded: what
// a load begun came to (Done when waited for, Deferred when handed on).
CommandResult NamedLoadResult(NamedLoad load, const std::string& name, CommandResult loaded) {
    using Detail = CommandResult::Detail;
    // Loading passes on what the caller chose, Deferred or Done. Folder is Done with
    // Detail::Folder. Refused and NotLoaded become refusals with their own details, and any other
    // value falls to NotLoaded.
    switch (load) {
        case NamedLoad::Loading: return loaded;
        case NamedLoad::Folder: return CommandResult::Done(Detail::Folder);
        case NamedLoad::Refused:
            return CommandResult::Refused("program name " + name + " not allowed", Detail::NameRefused);
        case NamedLoad::NotLoaded: break;
    }
    return CommandResult::Refused("program " + name + " not loaded", Detail::NotLoaded);
}

}  // namespace

// Only Logic asks for the logic interpreter; MoveTo asks with false, like Main. A load begun is
// Deferred, and the call returns without waiting for it.
CommandResult RobotMasterPort::LoadProgram(Interpreter which, const std::string& name) {
    const NamedLoad load = Programs().RequestLoadByName(which == Interpreter::Logic, name);
    return NamedLoadResult(load, name, CommandResult::Deferred());
}

// In this form a load begun counts as Done. MoveTo is refused before any load, and load stays
// Refused for any value not listed.
CommandResult RobotMasterPort::LoadProgramByName(Interpreter which, const std::string& name) {
    NamedLoad load = NamedLoad::Refused;
    switch (which) {
        case Interpreter::Main: load = Programs().LoadProgramByName(name); break;
        case Interpreter::Logic: load = Programs().LoadLogicProgramByName(name); break;
        case Interpreter::MoveTo:
            return CommandResult::Refused("no named loads on the move-to interpreter",
                                          CommandResult::Detail::NameRefused);
    }
    return NamedLoadResult(load, name, CommandResult::Done());
}

CommandResult RobotMasterPort::StartAt(const std::string& programName, int commandIndex, const char* request) {
    return rm.StartAt(programName, commandIndex, request);
}

// offsets must hold kNrProgramOffsets values, the count the interpreter uses.
CommandResult RobotMasterPort::SetProgramOffsets(const float* offsets) {
    return CommandResult::DoneOr(Programs().SetProgramOffsets(offsets), "program offsets not changed");
}
CommandResult RobotMasterPort::ResetProgramOffsets() {
    return CommandResult::DoneOr(Programs().ResetProgramOffsets(), "program offsets not changed");
}
CommandResult RobotMasterPort::AppendTaughtCommand(const TaughtCommand& command) {
    // The interpreter (or the robot master) logged why.
    if (Programs().AppendTaughtCommand(command)) return CommandResult::Done();
    return CommandResult::Refused("teach-in line " + std::to_string(command.id) + " not appended");
}
CommandResult RobotMasterPort::TouchUpLastCommand() { return Programs().TouchUpLastCommand(); }
CommandResult RobotMasterPort::WriteProgramFile(const std::string& name) { return Programs().WriteProgramFile(name); }

// Returns Done even without a project manager, when nothing is queued; with one, the update is
// only queued.
CommandResult RobotMasterPort::SaveProject() {
    if (project != nullptr) project->QueueUpdateProjectFile();
    return CommandResult::Done();
}

// ---------------------------------------------------------------- I/O, signals, velocities

CommandResult RobotMasterPort::SetGlobalSignal(int n, bool on) { return rm.SetGlobalSignal(n, on); }
// The queued output form: with no edit token, the write reaches the loop as a request.
CommandResult RobotMasterPort::SetManualDOut(int n, bool on) { return rm.SetManualDOut(n, on); }
CommandResult RobotMasterPort::SetGripperPosition(float percent) { return rm.SetGripperPosition(percent); }
CommandResult RobotMasterPort::SetVelocities(float e1, float e2, float e3) { return rm.SetVelocities(e1, e2, e3); }
CommandResult RobotMasterPort::SetOverride(float percent) { return rm.SetOverride(percent); }
// SetMotionMode has no refusal, so this is always Done; the int is cast to MotionType as it comes.
CommandResult RobotMasterPort::SetMotionType(int type) {
    rm.SetMotionMode(static_cast<MotionType>(type));
    return CommandResult::Done();
}
CommandResult RobotMasterPort::ToggleMotionType() { return rm.ToggleMotionMode(); }

// ---------------------------------------------------------------- EM67

CommandResult RobotMasterPort::StartStopEM67() { return rm.StartStopEM67FSM(); }
CommandResult RobotMasterPort::SetEM67ManualOperation() { return rm.SetEM67ManualOperation(); }

// ---------------------------------------------------------------- program variables

void RobotMasterPort::SetNumber(const std::string& name, double value) {
    // Passes true and ignores the answer, whereas SetExistingNumber passes false and refuses when
    // the answer is false.
    Programs().Memory().SetVariableSingle(name, value, true);
}

CommandResult RobotMasterPort::SetExistingNumber(const std::string& name, double value) {
    if (Programs().Memory().SetVariableSingle(name, value, false)) return CommandResult::Done();
    return CommandResult::Refused("no variable " + name, CommandResult::Detail::NoSuchVariable);
}

void RobotMasterPort::StoreVariable(const Programs::MemoryPosition& variable, Programs::StoreContentType content) {
    Programs().Memory().SetVariable(variable, content);
}

// There are three refusals. An int thrown by the memory is turned into text by KinematicErrorText,
// a std::exception gives its what(), and a false answer means the name is unknown.
CommandResult RobotMasterPort::ReplacePosition(const std::string& name, const DataTypes::RobotState& state,
                                               Programs::StoreContentType content) {
    bool known = false;
    try {
        known = Programs().Memory().ReplaceVariablePos(name, state, content);
    } catch (int code) {
        return CommandResult::Refused(KinematicErrorText(code));
    } catch (const std::exception& e) {
        return CommandResult::Refused(e.what());
    }
    if (!known) return CommandResult::Refused("no variable " + name, CommandResult::Detail::NoSuchVariable);
    return CommandResult::Done();
}

// ---------------------------------------------------------------- hardware and loop settings

CommandResult RobotMasterPort::SetDIOModuleIDs(unsigned char a, unsigned char b, unsigned char c) {
    // The robot master's false becomes a refusal with one fixed text.
    if (rm.SetDIOModuleIDs(a, b, c)) return CommandResult::Done();
    return CommandResult::Refused("DIO module IDs not changed");
}

// Both lists are handed over in one SetAll call.
void RobotMasterPort::SetDOutTargets(const DOutTargets& targets) {
    rm.TargetStates().SetAll(targets.onReset, targets.onError);
}

// Any false is reported with the e-stop-latched text.
CommandResult RobotMasterPort::SetBrakeSettings(const BrakeSettings& settings) {
    if (rm.SetBrakeSettings(settings)) return CommandResult::Done();
    return CommandResult::Refused("e-stop input or brake output not changed while the e-stop is latched");
}
void RobotMasterPort::SetStopOnError(bool stop) { Programs().SetStopOnError(stop); }
// Only minMax is passed on; available and joints are not used.
void RobotMasterPort::SetJointLimits(const JointLimits& limits) { rm.SetJointLimits(limits.minMax); }
void RobotMasterPort::SetVirtualBox(const VirtualBox& box) { rm.SetVirtualBox(box.active, box.min, box.max); }

void RobotMasterPort::ChangePLCInterfaceSettings(const std::function<void(PLCInterfaceNumbers&)>& edit) {
    rm.ChangePLCInterfaceSettings(edit);
}

// Triggers are added to and cleared from the robot master's list as given.
void RobotMasterPort::AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger) { rm.Triggers().Add(trigger); }
void RobotMasterPort::ClearPLCTriggers() { rm.Triggers().Clear(); }

// The three change fields are passed on in one call.
void RobotMasterPort::ChangeExternalAxes(const ExternalAxesChange& change) {
    rm.AxisSlots().Change(change.clearAll, change.removeFrom, change.add);
}

// Only queues the robot file update.
void RobotMasterPort::QueueRobotFileWrite() { rm.QueueUpdateRobotFile(); }

// ---------------------------------------------------------------- event receivers

void RobotMasterPort::SetVariableReceiver(VariableReceiver receiver) {
    // Replaces any receiver set before.
    Programs().Memory().changeCallback = std::move(receiver);
}

void RobotMasterPort::SetResultReceiver(ResultReceiver receiver) {
    // The same receiver is set on all three interpreters; the assertion keeps the two types
    // identical, so it passes without conversion.
    static_assert(std::is_same<ResultReceiver, IPO::ResultCallback>::value, "result receivers differ");
    for (Interpreter which : {Interpreter::Main, Interpreter::Logic, Interpreter::MoveTo}) {
        Ipo(which).SetResultCallback(receiver);
    }
}

// Without hardware, returns false and the receiver is not stored. Otherwise the receiver goes into
// the CAN interface's bridgeCallback through an atomic store.
bool RobotMasterPort::SetCanFrameReceiver(CanFrameReceiver receiver) {
    static_assert(std::is_same<CanFrameReceiver, CANReceiveFunction>::value, "CAN receivers differ");
    Hardware::HardwareProtocol* hw = rm.GetHardware();
    if (hw == nullptr) return false;
    hw->GetCANInterface().bridgeCallback.store(receiver);
    return true;
}

}  // namespace Control
