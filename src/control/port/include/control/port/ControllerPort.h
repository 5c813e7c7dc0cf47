#pragma once

// The one way the servers (Modbus, HVP), the operator codes (panel, console, PLC) and the
// cloud link reach the controller: what they read of it and what they ask of it. The real
// port is the robot master's (RobotMaster::Port(), its facet services composed in
// control/commands/ControllerServices.h): it goes to the master, its protocol, kinematic,
// interpreters and program variables; tests give a recording one.
//
// Reads return copies. Calls that change hardware or loop settings are robot master
// commands (under its command lock, with a hold of the loop where drives are involved) or
// whole values the loop takes over at once; a server never writes the controller's state
// field by field.
//
// Every command of the command facets (drives, motion, programs, I/O, EM67) answers a
// CommandResult: Done, Deferred, or Refused with the reason its client is told (the robot
// master logged the line). No command throws; none is a check a caller must pair with
// the act (the act refuses itself).

#include "control/port/PortTypes.h"
#include "control/port/RobotStatus.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Control {

// The port's facets, one role each. A client names the facets it uses; ControllerPort is
// all of them at once. The facets are virtual bases so that a port (or a test fake) made of
// separate facet parts still counts as each facet once.

// The drives: power, reset, referencing, zero torque, the raw CAN bus.
class DriveCommands {
public:
    virtual ~DriveCommands() = default;

    virtual CommandResult ShutdownSystem() = 0;
    virtual CommandResult Reset() = 0;
    virtual CommandResult EnableMotors(bool on) = 0;
    virtual CommandResult ReferenceAllJoints() = 0;
    virtual CommandResult ReferenceJointAlt(int n) = 0;
    virtual CommandResult ReferenceJoint(int n) = 0;
    virtual CommandResult ResetAllJointsToZero() = 0;
    virtual CommandResult AlignMotors() = 0;
    // Refused where no joint may switch.
    virtual CommandResult SetZeroTorqueMode(bool on) = 0;
    // The raw CAN bus (bridge mode); Refused without a CAN interface (not logged here).
    virtual CommandResult WriteCanFrame(int id, int length, const unsigned char* data) = 0;
    // The hardware protocol's modules started again; Refused without a hardware protocol.
    virtual CommandResult RestartModules() = 0;
    // What the "reference all" function button does: "settozero", "alignmotors", else
    // referencing (the robot file's setting).
    virtual std::string GetFunctionButtonRefAll() const = 0;
};

// Moves on the single-motion interpreter and the settings every motion runs under.
class MotionCommands {
public:
    virtual ~MotionCommands() = default;

    // On the single-motion interpreter, then started; Refused as StartDirectMove is.
    virtual CommandResult MoveCartesian(CartesianMove kind, const DataTypes::Vector3& position,
                                        const DataTypes::Vector3& orientation, const DataTypes::Vector3& external,
                                        float speed) = 0;
    virtual CommandResult MoveJoints(JointMove kind, const float* joints9, float speed) = 0;
    // values: nine joints or x, y, z, a, b, c, e1, e2, e3; Refused (with request's refusal
    // line) while the e-stop or the engaged brake forbids motion.
    virtual CommandResult StartDirectMove(DirectMove kind, const float* values9, float velocity,
                                          const char* request) = 0;
    virtual CommandResult StopDirectMove() = 0;
    // Refused while an interpreter runs or the e-stop forbids motion.
    virtual CommandResult SetGripperPosition(float percent) = 0;
    // Refused unless the drives are enabled and no program runs.
    virtual CommandResult SetVelocities(float e1, float e2, float e3) = 0;
    virtual CommandResult SetOverride(float percent) = 0;
    virtual CommandResult SetMotionType(int type) = 0;
    // The next jog motion type (joint, base, tool, platform); Refused while the EM67
    // hand-shake holds the motion type.
    virtual CommandResult ToggleMotionType() = 0;
};

// The interpreters' programs and the main program's browser.
class ProgramCommands {
public:
    virtual ~ProgramCommands() = default;

    // Program browser of the main interpreter.
    virtual int GetBrowserEntryCount() const = 0;
    virtual int GetBrowserSelection() const = 0;
    virtual std::string GetSelectedEntryName() const = 0;
    virtual std::string GetBrowserDirectory() const = 0;
    virtual bool IsSelectedEntryAFile() const = 0;
    // Name of browser entry index; returns the number of entries.
    virtual int GetProgramFileName(int index, std::string& name) const = 0;

    // Refused while the e-stop or the brake forbids it, while referencing, or when the
    // robot is not referenced or enabled or the interpreter does not start.
    virtual CommandResult StartProgram() = 0;
    virtual CommandResult PauseProgram() = 0;
    virtual CommandResult StopProgram() = 0;
    virtual CommandResult StopLogicProgram() = 0;
    virtual CommandResult BrowserNext() = 0;
    virtual CommandResult BrowserPrevious() = 0;
    // Refused when nothing was selected or the interpreter turned the load down.
    virtual CommandResult LoadCurrentDirectoryOrProgram() = 0;
    virtual CommandResult GotoBasedir() = 0;
    virtual CommandResult SetBrowserSelection(int index) = 0;
    // The interpreter's program list dropped at once (Modbus coils).
    virtual CommandResult DeleteAll(Interpreter which) = 0;
    // The robot master's delete of the main or logic program (stops and waits for the
    // planner).
    virtual CommandResult DeleteProgram(Interpreter which) = 0;
    virtual CommandResult DeleteProgramFile(const std::string& name) = 0;
    virtual CommandResult SetReplayMode(int mode) = 0;
    // Loads a program by name as the HVP LoadProgram / LoadLogicProgram keywords do (stop,
    // delete, load), never keeping the caller waiting: Deferred when the load was handed on,
    // Done (Folder) for a browser move. A name refused (NameRefused) or not found
    // (NotLoaded) changes nothing.
    virtual CommandResult LoadProgram(Interpreter which, const std::string& name) = 0;
    // The same, waiting for the stops (and, for the logic program, for its load and start):
    // Done when the load was begun.
    virtual CommandResult LoadProgramByName(Interpreter which, const std::string& name) = 0;
    // The main program from program name's command index. Refused while the e-stop forbids
    // a start (logged "<request> requested but E-Stop detected"), or with the text the
    // interpreter refused it with (not logged here: the caller says who asked).
    virtual CommandResult StartAt(const std::string& programName, int commandIndex, const char* request) = 0;
    // Offsets of the main program's next start (kNrProgramOffsets values), or none.
    virtual CommandResult SetProgramOffsets(const float* offsets) = 0;
    virtual CommandResult ResetProgramOffsets() = 0;
    // Refused when the interpreter turned it down (its own log line says why).
    virtual CommandResult AppendTaughtCommand(const TaughtCommand& command) = 0;
    // Refused: the interpreter has no touch-up yet (it logs so).
    virtual CommandResult TouchUpLastCommand() = 0;
    // The selected browser entry's name told to the panels and clients.
    virtual CommandResult AnnounceSelectedEntry() = 0;
    // The main program written to the program file name; Refused when it was not written.
    virtual CommandResult WriteProgramFile(const std::string& name) = 0;
    // Queues the debounced project write (nothing to queue without a project file).
    virtual CommandResult SaveProject() = 0;
};

// Digital outputs and global signals.
class IoCommands {
public:
    virtual ~IoCommands() = default;

    // Refused (its line logged) outside 0..99.
    virtual CommandResult SetGlobalSignal(int n, bool on) = 0;
    // Refused (its line logged) outside 0..63, and for the brake output when on would
    // change it: only the safety logic sets the brake.
    virtual CommandResult SetManualDOut(int n, bool on) = 0;
};

// The EM67 hand-shake's operator entries.
class EM67Commands {
public:
    virtual ~EM67Commands() = default;

    // Arms the hand-shake, or starts the main program once armed; Refused (shown on the
    // display) while the e-stop is latched, without drives, when not referenced or without
    // the Auto signal.
    virtual CommandResult StartStopEM67() = 0;
    // The main program stopped in its error state and the hand-shake's manual pulse sent.
    virtual CommandResult SetEM67ManualOperation() = 0;
};

// The robot's settings as the robot file keeps them: read as copies, changed as whole
// values the loop takes over at once.
class RobotConfiguration {
public:
    virtual ~RobotConfiguration() = default;

    virtual BrakeSettings GetBrakeSettings() const = 0;
    virtual DOutTargets GetDOutTargets() const = 0;
    virtual JointLimits GetJointLimits() const = 0;
    virtual VirtualBox GetVirtualBox() const = 0;
    virtual std::vector<PLCTrigger::PLCInterfaceTrigger> GetPLCTriggers() const = 0;
    // A copy of external axis n; false when the slot is not defined.
    virtual bool GetExternalAxis(int n, ExternalAxis& out) const = 0;
    virtual std::array<unsigned char, 3> GetDIOModuleIDs() const = 0;
    virtual bool GetStopOnError() const = 0;

    // Under a hold of the loop; Refused (logged) when they were not handed over.
    virtual CommandResult SetDIOModuleIDs(unsigned char a, unsigned char b, unsigned char c) = 0;
    virtual void SetDOutTargets(const DOutTargets& targets) = 0;
    // Refused (the robot master's one line): a change of the e-stop input or brake output
    // while the e-stop is latched.
    virtual CommandResult SetBrakeSettings(const BrakeSettings& settings) = 0;
    virtual void SetStopOnError(bool stop) = 0;
    virtual void SetJointLimits(const JointLimits& limits) = 0;
    virtual void SetVirtualBox(const VirtualBox& box) = 0;
    // edit changes the PLC-interface settings in one step (no other change comes between
    // its read and its store); the loop takes the result whole.
    virtual void ChangePLCInterfaceSettings(const std::function<void(PLCInterfaceNumbers&)>& edit) = 0;
    virtual void AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger) = 0;
    virtual void ClearPLCTriggers() = 0;
    virtual void ChangeExternalAxes(const ExternalAxesChange& change) = 0;
    // Writes the robot file with the current settings.
    virtual void QueueRobotFileWrite() = 0;
};

// The programs' variables.
class ProgramVariables {
public:
    virtual ~ProgramVariables() = default;

    // A copy of the program variable; null when it does not exist.
    virtual std::shared_ptr<const Programs::MemoryPosition> GetVariable(const std::string& name) const = 0;
    virtual void SetNumber(const std::string& name, double value) = 0;
    // Only an existing variable; Refused (NoSuchVariable, not logged) when there is none of
    // that name.
    virtual CommandResult SetExistingNumber(const std::string& name, double value) = 0;
    // ProgramMemory::SetVariable; the kinematic's int codes pass out of content 1 and 2.
    virtual void StoreVariable(const Programs::MemoryPosition& variable, Programs::StoreContentType content) = 0;
    // ProgramMemory::ReplaceVariablePos: Refused (NoSuchVariable) when there is no such
    // variable; a failed solve is Refused with the kinematic's text and changes nothing.
    // Neither is logged here.
    virtual CommandResult ReplacePosition(const std::string& name, const DataTypes::RobotState& state,
                                          Programs::StoreContentType content) = 0;
};

// Receivers of the controller's events (the HVP server; null removes one).
class ControllerEvents {
public:
    virtual ~ControllerEvents() = default;

    virtual void SetVariableReceiver(VariableReceiver receiver) = 0;
    virtual void SetResultReceiver(ResultReceiver receiver) = 0;
    // False without a CAN interface.
    virtual bool SetCanFrameReceiver(CanFrameReceiver receiver) = 0;
};

// Every facet: what the HVP and Modbus servers and the operator codes are handed.
class ControllerPort : public virtual RobotStatus,
                       public virtual DriveCommands,
                       public virtual MotionCommands,
                       public virtual ProgramCommands,
                       public virtual IoCommands,
                       public virtual EM67Commands,
                       public virtual RobotConfiguration,
                       public virtual ProgramVariables,
                       public virtual ControllerEvents {};

}  // namespace Control
