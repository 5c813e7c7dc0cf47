/*
 * Fake controller-port facets that log each call into one shared RecordingLog and answer from
 * fields a test sets. The facets inherit RecordingLog, RecordingStatus and RecordingAnswers
 * virtually. As a result RecordingPort, which combines them, holds a single log, one refusal map
 * and one status. Commands that answer through Answer become refusals by their bare name via
 * RefuseCommand. LoadProgram, StartAt, SetZeroTorqueMode, WriteCanFrame, the configuration and
 * variable commands and others decide from their own fields or flags, so RefuseCommand does not
 * reach them. Each command logs itself before deciding, so refused calls still appear in the log.
 */
#pragma once

// Controller port fakes for the servers' tests, one per facet (the status facet's is in
// testsupport/RecordingStatus.h): reads come from plain fields, every call (reads included)
// is recorded by name in one shared log, with arguments for the commands. A test fakes the
// facets its client takes or the whole port (RecordingPort). Set the fields
// before the server runs, or between requests (the socket orders them). Commands that
// change settings also keep the new value, so a later read returns it; that is why the
// drive and motion fakes stand on the status fake.

#include "control/port/ControllerPort.h"
#include "kinematics/KinematicErrorTexts.h"
#include "testsupport/RecordingStatus.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace TestSupport {

// What the command fakes answer: Done, or Refused with the reason a test set for the
// command's name ("Reset", "EnableMotors", ...).
class RecordingAnswers : public virtual RecordingLog {
public:
    // A later call with the same name replaces the reason. Nothing in this class removes an entry,
    // so a refusal holds for every later call of that command.
    void RefuseCommand(const std::string& name, const std::string& reason) {
        std::lock_guard<std::mutex> lock(mutex);
        refusals[name] = reason;
    }

protected:
    // Looks up the bare command name without its arguments, so one refusal covers every argument,
    // e.g. ReferenceJoint for any joint. A name with no refusal set answers Done.
    Control::CommandResult Answer(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = refusals.find(name);
        if (found == refusals.end()) return Control::CommandResult::Done();
        return Control::CommandResult::Refused(found->second);
    }

private:
    std::map<std::string, std::string> refusals;
};

// Enabling and zero torque show in the status reads.
class RecordingDrives : public virtual RecordingStatus,
                        public virtual RecordingAnswers,
                        public virtual Control::DriveCommands {
public:
    Control::CommandResult ShutdownSystem() override {
        Record("ShutdownSystem");
        return Answer("ShutdownSystem");
    }
    Control::CommandResult Reset() override {
        Record("Reset");
        return Answer("Reset");
    }
    // std::to_string promotes the bool, so the log reads "EnableMotors 1" or "EnableMotors 0".
    Control::CommandResult EnableMotors(bool on) override {
        Record("EnableMotors " + std::to_string(on));
        Control::CommandResult answer = Answer("EnableMotors");
        // The status fake's motor flag follows only a Done answer, so a refused enable leaves
        // later status reads unchanged.
        if (answer.IsDone()) modules.motorsEnabled = on;
        return answer;
    }
    Control::CommandResult ReferenceAllJoints() override {
        Record("ReferenceAllJoints");
        return Answer("ReferenceAllJoints");
    }
    Control::CommandResult ReferenceJointAlt(int n) override {
        Record("ReferenceJointAlt " + std::to_string(n));
        return Answer("ReferenceJointAlt");
    }
    Control::CommandResult ReferenceJoint(int n) override {
        Record("ReferenceJoint " + std::to_string(n));
        return Answer("ReferenceJoint");
    }
    Control::CommandResult ResetAllJointsToZero() override {
        Record("ResetAllJointsToZero");
        return Answer("ResetAllJointsToZero");
    }
    Control::CommandResult AlignMotors() override {
        Record("AlignMotors");
        return Answer("AlignMotors");
    }
    Control::CommandResult RestartModules() override {
        Record("RestartModules");
        return Answer("RestartModules");
    }
    std::string GetFunctionButtonRefAll() const override { return Read("function button", functionButtonRefAll); }
    // Switches only where it is allowed, as the controller does.
    Control::CommandResult SetZeroTorqueMode(bool on) override {
        Record("SetZeroTorqueMode " + std::to_string(on));
        // Decided by the status fake's zeroTorqueAllowed alone, so RefuseCommand for this name has
        // no effect. A refusal leaves zeroTorqueEnabled as it was.
        if (!zeroTorqueAllowed) return Control::CommandResult::Refused("zero torque not allowed for any joint");
        zeroTorqueEnabled = on;
        return Control::CommandResult::Done();
    }
    Control::CommandResult WriteCanFrame(int id, int length, const unsigned char* data) override {
        std::ostringstream text;
        text << "WriteCanFrame " << id << " " << length;
        // Logs eight data bytes whatever length says, so data must point at eight readable bytes.
        // For example, id 291 with length 2 logs "WriteCanFrame 291 2" followed by eight numbers.
        for (int i = 0; i < 8; ++i) text << " " << static_cast<int>(data[i]);
        Record(text.str());
        // Refused through the status fake's canInterface flag, not through the refusal map.
        if (!canInterface) return Control::CommandResult::Refused("no CAN interface");
        return Control::CommandResult::Done();
    }

    // What GetFunctionButtonRefAll hands back after logging the read.
    std::string functionButtonRefAll = "refall";
};

// The override shows in the status reads.
class RecordingMotion : public virtual RecordingStatus,
                        public virtual RecordingAnswers,
                        public virtual Control::MotionCommands {
public:
    Control::CommandResult MoveCartesian(Control::CartesianMove kind, const DataTypes::Vector3& p,
                                         const DataTypes::Vector3& o, const DataTypes::Vector3& e,
                                         float speed) override {
        std::ostringstream text;
        // The kind is logged as its integer value, then position, orientation, external axes and
        // speed, space separated in the stream's default precision.
        text << "MoveCartesian " << static_cast<int>(kind) << " " << p.x << " " << p.y << " " << p.z << " " << o.x
             << " " << o.y << " " << o.z << " " << e.x << " " << e.y << " " << e.z << " " << speed;
        Record(text.str());
        return Answer("MoveCartesian");
    }
    Control::CommandResult MoveJoints(Control::JointMove kind, const float* j, float speed) override {
        std::ostringstream text;
        text << "MoveJoints " << static_cast<int>(kind);
        // Reads exactly nine joint values from j, whatever the robot has.
        for (int i = 0; i < 9; ++i) text << " " << j[i];
        text << " " << speed;
        Record(text.str());
        return Answer("MoveJoints");
    }
    Control::CommandResult StartDirectMove(Control::DirectMove kind, const float* values9, float velocity,
                                           const char* request) override {
        std::ostringstream text;
        text << "StartDirectMove " << static_cast<int>(kind);
        for (int i = 0; i < 9; ++i) text << " " << values9[i];
        text << " " << velocity << " " << request;
        Record(text.str());
        // E-Stop is checked after logging and before the refusal map, so it wins over both
        // RefuseCommand and Done. request must not be null, since it is streamed and turned into a
        // string.
        if (eStop) return Control::CommandResult::Refused(std::string(request) + " requested but E-Stop detected");
        return Answer("StartDirectMove");
    }
    Control::CommandResult StopDirectMove() override {
        Record("StopDirectMove");
        return Answer("StopDirectMove");
    }
    Control::CommandResult SetGripperPosition(float percent) override {
        std::ostringstream text;
        text << "SetGripperPosition " << percent;
        Record(text.str());
        return Answer("SetGripperPosition");
    }
    Control::CommandResult SetVelocities(float e1, float e2, float e3) override {
        std::ostringstream text;
        text << "SetVelocities " << e1 << " " << e2 << " " << e3;
        Record(text.str());
        return Answer("SetVelocities");
    }
    Control::CommandResult SetOverride(float percent) override {
        std::ostringstream text;
        text << "SetOverride " << percent;
        Record(text.str());
        // The override is stored before the answer is known, so even a refused SetOverride shows
        // in later status reads, unlike EnableMotors.
        overridePercent = percent;
        return Answer("SetOverride");
    }
    Control::CommandResult SetMotionType(int type) override {
        Record("SetMotionType " + std::to_string(type));
        return Answer("SetMotionType");
    }
    Control::CommandResult ToggleMotionType() override {
        Record("ToggleMotionType");
        return Answer("ToggleMotionType");
    }
};

class RecordingPrograms : public virtual RecordingAnswers, public virtual Control::ProgramCommands {
public:
    int GetBrowserEntryCount() const override { return Read("browser count", browserCount); }
    int GetBrowserSelection() const override { return Read("browser selection", browserSelection); }
    std::string GetSelectedEntryName() const override { return Read("browser entry", selectedEntry); }
    std::string GetBrowserDirectory() const override { return Read("browser dir", browserDirectory); }
    bool IsSelectedEntryAFile() const override { return Read("browser is file", selectedIsFile); }
    int GetProgramFileName(int index, std::string& name) const override {
        // The read with a dummy value only logs. An index outside programFiles yields an empty
        // name, and the return is the list's size either way: files {"a","b"} with index 5 give ""
        // and 2.
        Read("program file name", 0);
        name = index >= 0 && index < static_cast<int>(programFiles.size()) ? programFiles[static_cast<size_t>(index)]
                                                                            : std::string();
        return static_cast<int>(programFiles.size());
    }

    // These go through the private Command helper, so each logs its name and answers through the
    // refusal map.
    Control::CommandResult StartProgram() override { return Command("StartProgram"); }
    Control::CommandResult PauseProgram() override { return Command("PauseProgram"); }
    Control::CommandResult StopProgram() override { return Command("StopProgram"); }
    Control::CommandResult StopLogicProgram() override { return Command("StopLogicProgram"); }
    Control::CommandResult BrowserNext() override { return Command("BrowserNext"); }
    Control::CommandResult BrowserPrevious() override { return Command("BrowserPrevious"); }
    Control::CommandResult LoadCurrentDirectoryOrProgram() override { return Command("LoadCurrentDirectoryOrProgram"); }
    Control::CommandResult GotoBasedir() override { return Command("GotoBasedir"); }
    Control::CommandResult SetBrowserSelection(int index) override {
        return Command("SetBrowserSelection", std::to_string(index));
    }
    Control::CommandResult DeleteAll(Control::Interpreter which) override {
        return Command("DeleteAll", std::to_string(static_cast<int>(which)));
    }
    Control::CommandResult DeleteProgram(Control::Interpreter which) override {
        return Command("DeleteProgram", std::to_string(static_cast<int>(which)));
    }
    Control::CommandResult DeleteProgramFile(const std::string& name) override {
        return Command("DeleteProgramFile", name);
    }
    Control::CommandResult SetReplayMode(int mode) override { return Command("SetReplayMode", std::to_string(mode)); }
    // Answers with the public load field, not through Answer, so RefuseCommand does not reach it;
    // by default the load comes back Deferred.
    Control::CommandResult LoadProgram(Control::Interpreter which, const std::string& name) override {
        Record("LoadProgram " + std::to_string(static_cast<int>(which)) + " " + name);
        return load;
    }
    // Answers with namedLoad, which a test sets directly; the refusal map is not consulted.
    Control::CommandResult LoadProgramByName(Control::Interpreter which, const std::string& name) override {
        Record("LoadProgramByName " + std::to_string(static_cast<int>(which)) + " " + name);
        return namedLoad;
    }
    // Refused while eStop is set, as the controller refuses it, else with startAtRefusal.
    Control::CommandResult StartAt(const std::string& programName, int commandIndex, const char* request) override {
        // Logged before either check, so refused starts still appear in the log; the refusal map
        // plays no part here.
        Record("StartAt " + programName + " " + std::to_string(commandIndex));
        if (eStop) return Control::CommandResult::Refused(std::string(request) + " requested but E-Stop detected");
        if (!startAtRefusal.empty()) return Control::CommandResult::Refused(startAtRefusal);
        return Control::CommandResult::Done();
    }
    Control::CommandResult SetProgramOffsets(const float* offsets) override {
        std::ostringstream text;
        text << "SetProgramOffsets";
        // Logs kNrProgramOffsets values read from offsets.
        for (int i = 0; i < Control::kNrProgramOffsets; ++i) text << " " << offsets[i];
        Record(text.str());
        return Answer("SetProgramOffsets");
    }
    Control::CommandResult ResetProgramOffsets() override { return Command("ResetProgramOffsets"); }
    Control::CommandResult AppendTaughtCommand(const Control::TaughtCommand& command) override {
        std::ostringstream text;
        text << "AppendTaughtCommand " << static_cast<int>(command.kind) << " " << command.id;
        Record(text.str());
        // A refused line is logged but not kept in taught.
        if (!teachAccepted) return Control::CommandResult::Refused("teach-in line not appended");
        // Only the append is done under the shared lock.
        std::lock_guard<std::mutex> lock(mutex);
        taught.push_back(command);
        return Control::CommandResult::Done();
    }
    Control::CommandResult TouchUpLastCommand() override { return Command("TouchUpLastCommand"); }
    Control::CommandResult AnnounceSelectedEntry() override { return Command("AnnounceSelectedEntry"); }
    Control::CommandResult WriteProgramFile(const std::string& name) override {
        return Command("WriteProgramFile", name);
    }
    Control::CommandResult SaveProject() override { return Command("SaveProject"); }

    int browserCount = 0, browserSelection = 0;
    std::string selectedEntry, browserDirectory;
    bool selectedIsFile = false;
    std::vector<std::string> programFiles;
    Control::CommandResult load = Control::CommandResult::Deferred();     // what LoadProgram answers
    Control::CommandResult namedLoad = Control::CommandResult::Done();  // what LoadProgramByName answers
    std::string startAtRefusal;  // StartAt is refused with it when not empty
    bool teachAccepted = true;
    std::vector<Control::TaughtCommand> taught;

private:
    // Recorded as "name" or "name argument", answered as the test set for name.
    Control::CommandResult Command(const std::string& name, const std::string& argument = std::string()) {
        // The refusal is looked up by the bare name, so "SetBrowserSelection 3" and
        // "SetBrowserSelection 4" share one refusal.
        Record(argument.empty() ? name : name + " " + argument);
        return Answer(name);
    }
};

class RecordingIo : public virtual RecordingAnswers, public virtual Control::IoCommands {
public:
    Control::CommandResult SetGlobalSignal(int n, bool on) override {
        // Logged only while the log's recording flag is set; the answer does not depend on that
        // flag.
        if (recording) Record("SetGlobalSignal " + std::to_string(n) + " " + std::to_string(on));
        return Answer("SetGlobalSignal");
    }
    // Refuses a change of the brake output, as the controller does.
    Control::CommandResult SetManualDOut(int n, bool on) override {
        if (recording) Record("SetManualDOut " + std::to_string(n) + " " + std::to_string(on));
        // Example: with brakeChannel 5 and brakeReleased false, SetManualDOut(5, true) is refused,
        // while (5, false) and any other channel go on to Answer. With brakeChannel -1 no
        // non-negative channel matches.
        if (n == brakeChannel && on != brakeReleased) {
            return Control::CommandResult::Refused("DOut " + std::to_string(n) + " is the brake output");
        }
        return Answer("SetManualDOut");
    }
    // The brake output and the state the safety logic has it at; -1: none.
    int brakeChannel = -1;
    bool brakeReleased = false;
};

class RecordingEM67 : public virtual RecordingAnswers, public virtual Control::EM67Commands {
public:
    // Both EM67 commands only log and answer through the refusal map.
    Control::CommandResult StartStopEM67() override {
        Record("StartStopEM67");
        return Answer("StartStopEM67");
    }
    Control::CommandResult SetEM67ManualOperation() override {
        Record("SetEM67ManualOperation");
        return Answer("SetEM67ManualOperation");
    }
};

// Derives from RecordingLog only, not from RecordingAnswers, so none of these commands can be
// refused through RefuseCommand.
class RecordingConfiguration : public virtual RecordingLog, public virtual Control::RobotConfiguration {
public:
    BrakeSettings GetBrakeSettings() const override { return Read("brake", brake); }
    Control::DOutTargets GetDOutTargets() const override { return Read("dout targets", doutTargets); }
    Control::JointLimits GetJointLimits() const override { return Read("joint limits", jointLimits); }
    Control::VirtualBox GetVirtualBox() const override { return Read("virtual box", virtualBox); }
    std::vector<PLCTrigger::PLCInterfaceTrigger> GetPLCTriggers() const override {
        return Read("plc triggers", plcTriggers);
    }
    bool GetExternalAxis(int n, ExternalAxis& out) const override {
        // Returns false and leaves out untouched for an index outside 0 to kNrExternalAxes - 1 or
        // for a slot that is not defined.
        Read("external axis", 0);
        if (n < 0 || n >= Control::kNrExternalAxes || !axisDefined[n]) return false;
        out = axes[n];
        return true;
    }
    std::array<unsigned char, 3> GetDIOModuleIDs() const override { return Read("dio ids", dioIds); }
    bool GetStopOnError() const override { return Read("stop on error", stopOnError); }

    Control::CommandResult SetDIOModuleIDs(unsigned char a, unsigned char b, unsigned char c) override {
        Record("SetDIOModuleIDs " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
        // A refusal keeps the old ids, so later reads still return them.
        if (!dioAccepted) return Control::CommandResult::Refused("DIO module IDs not changed");
        dioIds = {a, b, c};
        return Control::CommandResult::Done();
    }
    // The setters without a result store their argument unconditionally, so the next read returns
    // it.
    void SetDOutTargets(const Control::DOutTargets& targets) override {
        Record("SetDOutTargets");
        doutTargets = targets;
    }
    Control::CommandResult SetBrakeSettings(const BrakeSettings& settings) override {
        Record("SetBrakeSettings " + std::to_string(settings.brakeDOutChannel) + " " +
               std::to_string(settings.brakeDelayMS) + " " + std::to_string(settings.eStopDInChannel));
        // Brake settings have no refusal path; they always answer Done.
        brake = settings;
        return Control::CommandResult::Done();
    }
    void SetStopOnError(bool stop) override {
        Record("SetStopOnError " + std::to_string(stop));
        stopOnError = stop;
    }
    void SetJointLimits(const Control::JointLimits& limits) override {
        std::ostringstream text;
        text << "SetJointLimits";
        for (const auto& pair : limits.minMax) text << " " << pair[0] << " " << pair[1];
        Record(text.str());
        jointLimits = limits;
    }
    void SetVirtualBox(const Control::VirtualBox& box) override {
        std::ostringstream text;
        text << "SetVirtualBox " << box.active << " " << box.min.x << " " << box.max.x << " " << box.min.y << " "
             << box.max.y << " " << box.min.z << " " << box.max.z;
        Record(text.str());
        virtualBox = box;
    }
    void ChangePLCInterfaceSettings(const std::function<void(PLCInterfaceNumbers&)>& edit) override {
        Record("ChangePLCInterfaceSettings");
        // The edit runs directly on plcInterface, so a test sees its effect in that field right
        // after the call.
        edit(plcInterface);
    }
    void AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger) override {
        Record("AddPLCTrigger " + trigger.ToString());
        plcTriggers.push_back(trigger);
    }
    void ClearPLCTriggers() override {
        Record("ClearPLCTriggers");
        plcTriggers.clear();
    }
    void ChangeExternalAxes(const Control::ExternalAxesChange& change) override {
        std::string text = "ChangeExternalAxes clear " + std::to_string(change.clearAll) + " from " +
                           std::to_string(change.removeFrom) + " add";
        // The log lists every added axis number, including numbers the loop below skips as out of
        // range.
        for (const ExternalAxis& axis : change.add) text += " " + std::to_string(axis.Number);
        Record(text);
        // Slots are cleared before axes are added, so an added axis survives even in a slot being
        // cleared. Example: clearAll false, removeFrom 1, adding axis 2: slot 0 stays, slots from
        // 1 up are dropped, then slot 2 is defined again.
        for (int n = 0; n < Control::kNrExternalAxes; ++n) {
            if (change.clearAll || n >= change.removeFrom) axisDefined[n] = false;
        }
        for (const ExternalAxis& axis : change.add) {
            // Numbers outside the slot range are skipped without a trace beyond the log line.
            if (axis.Number < 0 || axis.Number >= Control::kNrExternalAxes) continue;
            axes[axis.Number] = axis;
            axisDefined[axis.Number] = true;
        }
    }
    // Only logs; nothing is written anywhere.
    void QueueRobotFileWrite() override { Record("QueueRobotFileWrite"); }

    std::array<unsigned char, 3> dioIds = {0, 0, 0};
    bool dioAccepted = true;  // what SetDIOModuleIDs answers
    bool stopOnError = true;
    BrakeSettings brake;
    Control::DOutTargets doutTargets;
    Control::JointLimits jointLimits;
    Control::VirtualBox virtualBox;
    PLCInterfaceNumbers plcInterface;
    std::vector<PLCTrigger::PLCInterfaceTrigger> plcTriggers;
    // axes holds each slot's data; axisDefined decides which slots GetExternalAxis reports.
    ExternalAxis axes[Control::kNrExternalAxes];
    bool axisDefined[Control::kNrExternalAxes] = {};
};

// Holds the Modbus map's variables from the start.
class RecordingVariables : public virtual RecordingLog, public virtual Control::ProgramVariables {
public:
    // Creates 64 entries before any test code runs. For n from 1 to 16 it adds number variables
    // such as mb_num_r1 at 0.0 and position variables such as mb_pos_w16 at a default RobotState.
    RecordingVariables() {
        for (int n = 1; n <= 16; ++n) {
            for (const char* kind : {"mb_num_r", "mb_num_w"}) {
                variables[kind + std::to_string(n)] =
                    Programs::MemoryPosition(kind + std::to_string(n), 0.0, true);
            }
            for (const char* kind : {"mb_pos_r", "mb_pos_w"}) {
                variables[kind + std::to_string(n)] =
                    Programs::MemoryPosition(kind + std::to_string(n), DataTypes::RobotState(), true);
            }
        }
    }

    std::shared_ptr<const Programs::MemoryPosition> GetVariable(const std::string& name) const override {
        // Logged only while the recording flag is set.
        if (recording) Record("read variable " + name);
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = variables.find(name);
        if (found == variables.end()) return nullptr;
        // Hands out a fresh copy, so later writes to the map do not change a pointer already
        // returned; an unknown name gives nullptr.
        return std::make_shared<const Programs::MemoryPosition>(found->second);
    }

    void SetNumber(const std::string& name, double value) override {
        std::ostringstream text;
        text << "SetNumber " << name << " " << value;
        Record(text.str());
        std::lock_guard<std::mutex> lock(mutex);
        // operator[] adds a default-constructed entry for an unknown name before setting its
        // value, unlike SetExistingNumber, which refuses.
        variables[name].value = value;
    }
    Control::CommandResult SetExistingNumber(const std::string& name, double value) override {
        std::ostringstream text;
        text << "SetExistingNumber " << name << " " << value;
        Record(text.str());
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = variables.find(name);
        if (found == variables.end()) {
            // The refusal carries the NoSuchVariable detail alongside its text.
            return Control::CommandResult::Refused("no variable " + name, kNoSuchVariable);
        }
        found->second.value = value;
        return Control::CommandResult::Done();
    }
    void StoreVariable(const Programs::MemoryPosition& variable, Programs::StoreContentType content) override {
        Record("StoreVariable " + variable.name + " " + std::to_string(static_cast<int>(content)));
        // Throws the int after logging and before taking the lock, keeping nothing. Otherwise the
        // copy goes to stored, not into variables.
        if (throwOnStore != 0) throw throwOnStore;
        std::lock_guard<std::mutex> lock(mutex);
        stored.push_back(variable);
    }
    Control::CommandResult ReplacePosition(const std::string& name, const DataTypes::RobotState& position,
                                           Programs::StoreContentType content) override {
        Record("ReplacePosition " + name + " " + std::to_string(static_cast<int>(content)));
        // The checks run in this order: throwOnStore, then storeRefusal, then the name. Only the
        // state of an existing entry changes.
        if (throwOnStore != 0) return Control::CommandResult::Refused(KinematicErrorText(throwOnStore));
        if (!storeRefusal.empty()) return Control::CommandResult::Refused(storeRefusal);
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = variables.find(name);
        if (found == variables.end()) {
            return Control::CommandResult::Refused("no variable " + name, kNoSuchVariable);
        }
        found->second.state = position;
        return Control::CommandResult::Done();
    }

    static constexpr Control::CommandResult::Detail kNoSuchVariable = Control::CommandResult::Detail::NoSuchVariable;

    std::map<std::string, Programs::MemoryPosition> variables;
    // A failed solve: StoreVariable throws the int, as the kinematic does; ReplacePosition is
    // refused with its text.
    int throwOnStore = 0;
    std::string storeRefusal;  // ReplacePosition is refused with it when not empty
    std::vector<Programs::MemoryPosition> stored;
};

class RecordingEvents : public virtual RecordingLog, public virtual Control::ControllerEvents {
public:
    void SetVariableReceiver(Control::VariableReceiver receiver) override {
        Record("SetVariableReceiver");
        // Receivers are kept in public fields, so a test can invoke them directly.
        variableReceiver = std::move(receiver);
    }
    void SetResultReceiver(Control::ResultReceiver receiver) override {
        Record("SetResultReceiver");
        resultReceiver = receiver;
    }
    bool SetCanFrameReceiver(Control::CanFrameReceiver receiver) override {
        Record("SetCanFrameReceiver");
        canFrameReceiver = receiver;
        // The receiver is stored either way; the return only reports the status fake's
        // canInterface flag.
        return canInterface;
    }

    Control::VariableReceiver variableReceiver;
    Control::ResultReceiver resultReceiver = nullptr;
    Control::CanFrameReceiver canFrameReceiver = nullptr;
};

// Every facet, for the servers that are handed the whole port.
class RecordingPort : public Control::ControllerPort,
                      public virtual RecordingDrives,
                      public virtual RecordingMotion,
                      public virtual RecordingPrograms,
                      public virtual RecordingIo,
                      public virtual RecordingEM67,
                      public virtual RecordingConfiguration,
                      public virtual RecordingVariables,
                      public virtual RecordingEvents {};

}  // namespace TestSupport
