/*
 * Declares RobotMasterPort, a ControllerPort implementation that forwards each query and command
 * of that interface to a RobotMaster held by reference and, for project-file work, to a
 * ProjectManager held by pointer. The const query methods return values or fill out-parameters
 * that the caller supplies. Commands return a CommandResult, while the void configuration setters
 * give the caller no outcome. Calls aimed at one interpreter take an Interpreter selector that the
 * private Ipo helper resolves, and program-level work goes through the Programs helper. The port
 * owns neither the master nor the project manager, so both must outlive it.
 */
#pragma once

// The controller port onto the real controller: the robot master, its hardware protocol,
// kinematic, interpreters and program variables, the project manager and the log
// singleton. Without a hardware protocol (a project that did not open) every module value
// reads 0; without a kinematic its reads say so.
//
// Every call that changes an interpreter, the drives or the loop's settings is a robot
// master command under its command lock. Reads go direct to copies (atomics, the
// interpreters' reader copies, the published state); so do the program variables, a store
// with its own lock that programs and the loop write without the command lock, and the
// event receivers, wired before the servers run.

#include "control/port/ControllerPort.h"
#include "core/LogSingleton.h"

// These types are only forward-declared because the header uses them just through references and
// pointers, so their full definitions are needed only where the methods are defined.
class RobotMaster;
class ProjectManager;
class ProgramControl;
class IPO;

namespace Control {

class RobotMasterPort : public ControllerPort {
public:
    // project may be null: nothing is queued for the project file then.
    RobotMasterPort(RobotMaster& master, ProjectManager* project) : rm(master), project(project) {}

    DataTypes::RobotState GetRobotState() const override;
    ModuleLayout GetModules() const override;
    int GetOperationMode() const override;
    int GetMotionOperationMode() const override;
    int GetSystemVar(int key) const override;
    // Although this method is const, the one member it can still change is the mutable
    // displayCursor, so repeated calls are not bound to give the same result.
    bool GetDisplayMessage(std::string& out) const override;
    LoopFigures GetLoopFigures() const override;
    int GetVelocitySetting() const override;
    bool IsZeroTorqueAllowed() const override;
    bool IsZeroTorqueEnabled() const override;
    bool IsMoving() const override;
    // The three values come back through references, in the same order that SetVelocities takes
    // them.
    void GetVelocities(float& e1, float& e2, float& e3) const override;
    float GetOverride() const override;
    int GetMotionType() const override;
    double GetMaxJointVelocity(int joint) const override;
    float GetGripperPercent() const override;
    std::string GetKinematicRobotType() const override;

    bool GetHardwareStatus(std::string& text, std::string& code) const override;
    // The caller owns the array and its length is not passed, so the caller and the implementation
    // must agree on how many module entries are written. GetModuleTemperatures below has the same
    // contract.
    void GetModuleErrorTexts(std::string* perModule) const override;
    void GetModuleTemperatures(float* perModule) const override;
    // The fixed size of three matches the three IDs that SetDIOModuleIDs takes.
    std::array<unsigned char, 3> GetDIOModuleIDs() const override;

    InterpreterInfo GetInterpreterInfo(Interpreter which) const override;
    bool IsReplayRunning(Interpreter which) const override;
    void GetProgramInformation(Interpreter which, std::string* name, int* count, int* point) const override;
    std::chrono::nanoseconds GetLastProgramDuration() const override;
    bool GetStopOnError() const override;
    int GetReplayMode() const override;
    int GetBrowserEntryCount() const override;
    int GetBrowserSelection() const override;
    std::string GetSelectedEntryName() const override;
    std::string GetBrowserDirectory() const override;
    bool IsSelectedEntryAFile() const override;
    int GetProgramFileName(int index, std::string& name) const override;

    // The result is a shared pointer to const, so the caller keeps that variable object alive
    // while it holds the pointer and cannot change the variable through it.
    std::shared_ptr<const Programs::MemoryPosition> GetVariable(const std::string& name) const override;

    BrakeSettings GetBrakeSettings() const override;
    DOutTargets GetDOutTargets() const override;
    JointLimits GetJointLimits() const override;
    VirtualBox GetVirtualBox() const override;
    std::vector<PLCTrigger::PLCInterfaceTrigger> GetPLCTriggers() const override;
    bool GetExternalAxis(int n, ExternalAxis& out) const override;

    // From here on, each command reports its outcome as a CommandResult rather than throwing it
    // back through the interface.
    CommandResult ShutdownSystem() override;
    CommandResult Reset() override;
    CommandResult EnableMotors(bool on) override;
    CommandResult ReferenceAllJoints() override;
    CommandResult ReferenceJointAlt(int n) override;
    CommandResult ReferenceJoint(int n) override;
    CommandResult ResetAllJointsToZero() override;
    CommandResult AlignMotors() override;
    CommandResult SetZeroTorqueMode(bool on) override;
    // The data pointer must address at least length readable bytes, since only the pointer and the
    // count cross this interface.
    CommandResult WriteCanFrame(int id, int length, const unsigned char* data) override;
    CommandResult RestartModules() override;
    std::string GetFunctionButtonRefAll() const override;

    CommandResult MoveCartesian(CartesianMove kind, const DataTypes::Vector3& position,
                                const DataTypes::Vector3& orientation, const DataTypes::Vector3& external,
                                float speed) override;
    CommandResult MoveJoints(JointMove kind, const float* joints9, float speed) override;
    CommandResult StartDirectMove(DirectMove kind, const float* values9, float velocity, const char* request) override;
    CommandResult StopDirectMove() override;

    CommandResult StartProgram() override;
    CommandResult PauseProgram() override;
    CommandResult StopProgram() override;
    CommandResult StopLogicProgram() override;
    CommandResult BrowserNext() override;
    CommandResult BrowserPrevious() override;
    CommandResult LoadCurrentDirectoryOrProgram() override;
    CommandResult AnnounceSelectedEntry() override;
    CommandResult GotoBasedir() override;
    CommandResult SetBrowserSelection(int index) override;
    CommandResult DeleteAll(Interpreter which) override;
    CommandResult DeleteProgram(Interpreter which) override;
    CommandResult DeleteProgramFile(const std::string& name) override;
    CommandResult SetReplayMode(int mode) override;
    CommandResult LoadProgram(Interpreter which, const std::string& name) override;
    CommandResult LoadProgramByName(Interpreter which, const std::string& name) override;
    CommandResult StartAt(const std::string& programName, int commandIndex, const char* request) override;
    CommandResult SetProgramOffsets(const float* offsets) override;
    CommandResult ResetProgramOffsets() override;
    CommandResult AppendTaughtCommand(const TaughtCommand& command) override;
    CommandResult TouchUpLastCommand() override;
    CommandResult WriteProgramFile(const std::string& name) override;
    CommandResult SaveProject() override;

    CommandResult SetGlobalSignal(int n, bool on) override;
    CommandResult SetManualDOut(int n, bool on) override;
    CommandResult SetGripperPosition(float percent) override;
    CommandResult SetVelocities(float e1, float e2, float e3) override;
    CommandResult SetOverride(float percent) override;
    CommandResult SetMotionType(int type) override;
    CommandResult ToggleMotionType() override;
    CommandResult StartStopEM67() override;
    CommandResult SetEM67ManualOperation() override;

    void SetNumber(const std::string& name, double value) override;
    // Unlike SetNumber, which returns nothing, this method returns a CommandResult that the caller
    // can check.
    CommandResult SetExistingNumber(const std::string& name, double value) override;
    void StoreVariable(const Programs::MemoryPosition& variable, Programs::StoreContentType content) override;
    CommandResult ReplacePosition(const std::string& name, const DataTypes::RobotState& state,
                                  Programs::StoreContentType content) override;

    CommandResult SetDIOModuleIDs(unsigned char a, unsigned char b, unsigned char c) override;
    // The void setters in this group give the caller no way to see whether the change took effect.
    void SetDOutTargets(const DOutTargets& targets) override;
    CommandResult SetBrakeSettings(const BrakeSettings& settings) override;
    void SetStopOnError(bool stop) override;
    void SetJointLimits(const JointLimits& limits) override;
    void SetVirtualBox(const VirtualBox& box) override;
    // The edit callback receives the settings by mutable reference, so a caller changes only the
    // fields it touches instead of passing a whole replacement.
    void ChangePLCInterfaceSettings(const std::function<void(PLCInterfaceNumbers&)>& edit) override;
    void AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger) override;
    void ClearPLCTriggers() override;
    void ChangeExternalAxes(const ExternalAxesChange& change) override;
    void QueueRobotFileWrite() override;

    void SetVariableReceiver(VariableReceiver receiver) override;
    void SetResultReceiver(ResultReceiver receiver) override;
    // Of the three receiver setters, only this one returns a bool, so only this wiring can report
    // back to the caller.
    bool SetCanFrameReceiver(CanFrameReceiver receiver) override;

private:
    // The method is const yet returns a non-const IPO reference, which lets const query methods
    // reach the selected interpreter.
    IPO& Ipo(Interpreter which) const;
    ProgramControl& Programs() const;

    // Because this member is a reference, the port stays bound to one master for its whole life
    // and the implicit copy assignment is deleted.
    RobotMaster& rm;
    // This is a non-owning raw pointer: the implicit destructor never deletes it, and it may be
    // null.
    ProjectManager* project;
    // The Modbus map's own place in the display messages: the panel keeps seeing all of them.
    mutable LogSingleton::DisplayCursor displayCursor;
};

}  // namespace Control
