#pragma once

// The controller facets a test does not fake: every call fails the test, naming the facet
// and the call, and answers a default (a command is Refused). FacetsOf(fake) hands a server
// the fake's facets and these for the rest, so a server that reaches a facet the test did
// not mean it to reach fails loudly instead of running on a silent stand-in.

#include "control/port/ControllerFacets.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace TestSupport {

// Deriving from the whole ControllerPort lets one object bind to any facet reference, which is
// what lets Detail::FacetOf return it for whichever facet a fake lacks.
class UnexpectedFacets : public Control::ControllerPort {
public:
    // quiet: the stand-in for facets a fake leaves out on purpose (a fake of some roles
    // of a whole port): calls answer the same defaults without failing the test.
    explicit UnexpectedFacets(bool quiet = false) : quiet(quiet) {}

    // RobotStatus
    DataTypes::RobotState GetRobotState() const override { return Fail("RobotStatus::GetRobotState", DataTypes::RobotState()); }
    Control::ModuleLayout GetModules() const override { return Fail("RobotStatus::GetModules", Control::ModuleLayout()); }
    int GetOperationMode() const override { return Fail("RobotStatus::GetOperationMode", 0); }
    // The default here is -1, where the other mode queries answer 0.
    int GetMotionOperationMode() const override { return Fail("RobotStatus::GetMotionOperationMode", -1); }
    int GetSystemVar(int) const override { return Fail("RobotStatus::GetSystemVar", 0); }
    // The string argument is left as the caller passed it; only the false answer tells the caller
    // there is no message.
    bool GetDisplayMessage(std::string&) const override { return Fail("RobotStatus::GetDisplayMessage", false); }
    Control::LoopFigures GetLoopFigures() const override { return Fail("RobotStatus::GetLoopFigures", Control::LoopFigures()); }
    int GetVelocitySetting() const override { return Fail("RobotStatus::GetVelocitySetting", 0); }
    bool IsZeroTorqueAllowed() const override { return Fail("RobotStatus::IsZeroTorqueAllowed", false); }
    bool IsZeroTorqueEnabled() const override { return Fail("RobotStatus::IsZeroTorqueEnabled", false); }
    bool IsMoving() const override { return Fail("RobotStatus::IsMoving", false); }
    // Void queries pass 0 to Fail only to reuse its reporting; the three out-parameters keep
    // whatever the caller put in them.
    void GetVelocities(float&, float&, float&) const override { Fail("RobotStatus::GetVelocities", 0); }
    float GetOverride() const override { return Fail("RobotStatus::GetOverride", 0.0f); }
    int GetMotionType() const override { return Fail("RobotStatus::GetMotionType", 0); }
    double GetMaxJointVelocity(int) const override { return Fail("RobotStatus::GetMaxJointVelocity", 0.0); }
    float GetGripperPercent() const override { return Fail("RobotStatus::GetGripperPercent", 0.0f); }
    std::string GetKinematicRobotType() const override { return Fail("RobotStatus::GetKinematicRobotType", std::string()); }
    // Both out-strings are left untouched; the false answer is all the caller gets.
    bool GetHardwareStatus(std::string&, std::string&) const override { return Fail("RobotStatus::GetHardwareStatus", false); }
    void GetModuleErrorTexts(std::string*) const override { Fail("RobotStatus::GetModuleErrorTexts", 0); }
    void GetModuleTemperatures(float*) const override { Fail("RobotStatus::GetModuleTemperatures", 0); }
    // Answers a default-constructed InterpreterInfo for whichever interpreter is asked about.
    Control::InterpreterInfo GetInterpreterInfo(Control::Interpreter) const override {
        return Fail("RobotStatus::GetInterpreterInfo", Control::InterpreterInfo());
    }
    bool IsReplayRunning(Control::Interpreter) const override { return Fail("RobotStatus::IsReplayRunning", false); }
    void GetProgramInformation(Control::Interpreter, std::string*, int*, int*) const override {
        Fail("RobotStatus::GetProgramInformation", 0);
    }
    std::chrono::nanoseconds GetLastProgramDuration() const override {
        return Fail("RobotStatus::GetLastProgramDuration", std::chrono::nanoseconds(0));
    }
    int GetReplayMode() const override { return Fail("RobotStatus::GetReplayMode", 0); }

    // DriveCommands
    Control::CommandResult ShutdownSystem() override { return Command("DriveCommands::ShutdownSystem"); }
    Control::CommandResult Reset() override { return Command("DriveCommands::Reset"); }
    Control::CommandResult EnableMotors(bool) override { return Command("DriveCommands::EnableMotors"); }
    Control::CommandResult ReferenceAllJoints() override { return Command("DriveCommands::ReferenceAllJoints"); }
    Control::CommandResult ReferenceJointAlt(int) override { return Command("DriveCommands::ReferenceJointAlt"); }
    Control::CommandResult ReferenceJoint(int) override { return Command("DriveCommands::ReferenceJoint"); }
    Control::CommandResult ResetAllJointsToZero() override { return Command("DriveCommands::ResetAllJointsToZero"); }
    Control::CommandResult AlignMotors() override { return Command("DriveCommands::AlignMotors"); }
    Control::CommandResult SetZeroTorqueMode(bool) override { return Command("DriveCommands::SetZeroTorqueMode"); }
    Control::CommandResult WriteCanFrame(int, int, const unsigned char*) override {
        return Command("DriveCommands::WriteCanFrame");
    }
    Control::CommandResult RestartModules() override { return Command("DriveCommands::RestartModules"); }
    // This DriveCommands member is a const query, so it goes through Fail and answers an empty
    // string rather than a refusal.
    std::string GetFunctionButtonRefAll() const override {
        return Fail("DriveCommands::GetFunctionButtonRefAll", std::string());
    }

    // MotionCommands
    Control::CommandResult MoveCartesian(Control::CartesianMove, const DataTypes::Vector3&, const DataTypes::Vector3&,
                                         const DataTypes::Vector3&, float) override {
        return Command("MotionCommands::MoveCartesian");
    }
    Control::CommandResult MoveJoints(Control::JointMove, const float*, float) override {
        return Command("MotionCommands::MoveJoints");
    }
    Control::CommandResult StartDirectMove(Control::DirectMove, const float*, float, const char*) override {
        return Command("MotionCommands::StartDirectMove");
    }
    Control::CommandResult StopDirectMove() override { return Command("MotionCommands::StopDirectMove"); }
    Control::CommandResult SetGripperPosition(float) override { return Command("MotionCommands::SetGripperPosition"); }
    Control::CommandResult SetVelocities(float, float, float) override { return Command("MotionCommands::SetVelocities"); }
    Control::CommandResult SetOverride(float) override { return Command("MotionCommands::SetOverride"); }
    Control::CommandResult SetMotionType(int) override { return Command("MotionCommands::SetMotionType"); }
    Control::CommandResult ToggleMotionType() override { return Command("MotionCommands::ToggleMotionType"); }

    // ProgramCommands
    int GetBrowserEntryCount() const override { return Fail("ProgramCommands::GetBrowserEntryCount", 0); }
    int GetBrowserSelection() const override { return Fail("ProgramCommands::GetBrowserSelection", 0); }
    std::string GetSelectedEntryName() const override {
        return Fail("ProgramCommands::GetSelectedEntryName", std::string());
    }
    std::string GetBrowserDirectory() const override { return Fail("ProgramCommands::GetBrowserDirectory", std::string()); }
    bool IsSelectedEntryAFile() const override { return Fail("ProgramCommands::IsSelectedEntryAFile", false); }
    // The string out-parameter is not written; the caller gets 0 as the result.
    int GetProgramFileName(int, std::string&) const override { return Fail("ProgramCommands::GetProgramFileName", 0); }
    Control::CommandResult StartProgram() override { return Command("ProgramCommands::StartProgram"); }
    Control::CommandResult PauseProgram() override { return Command("ProgramCommands::PauseProgram"); }
    Control::CommandResult StopProgram() override { return Command("ProgramCommands::StopProgram"); }
    Control::CommandResult StopLogicProgram() override { return Command("ProgramCommands::StopLogicProgram"); }
    Control::CommandResult BrowserNext() override { return Command("ProgramCommands::BrowserNext"); }
    Control::CommandResult BrowserPrevious() override { return Command("ProgramCommands::BrowserPrevious"); }
    Control::CommandResult LoadCurrentDirectoryOrProgram() override {
        return Command("ProgramCommands::LoadCurrentDirectoryOrProgram");
    }
    Control::CommandResult GotoBasedir() override { return Command("ProgramCommands::GotoBasedir"); }
    Control::CommandResult SetBrowserSelection(int) override { return Command("ProgramCommands::SetBrowserSelection"); }
    Control::CommandResult DeleteAll(Control::Interpreter) override { return Command("ProgramCommands::DeleteAll"); }
    Control::CommandResult DeleteProgram(Control::Interpreter) override {
        return Command("ProgramCommands::DeleteProgram");
    }
    Control::CommandResult DeleteProgramFile(const std::string&) override {
        return Command("ProgramCommands::DeleteProgramFile");
    }
    Control::CommandResult SetReplayMode(int) override { return Command("ProgramCommands::SetReplayMode"); }
    Control::CommandResult LoadProgram(Control::Interpreter, const std::string&) override {
        return Command("ProgramCommands::LoadProgram");
    }
    Control::CommandResult LoadProgramByName(Control::Interpreter, const std::string&) override {
        return Command("ProgramCommands::LoadProgramByName");
    }
    Control::CommandResult StartAt(const std::string&, int, const char*) override {
        return Command("ProgramCommands::StartAt");
    }
    Control::CommandResult SetProgramOffsets(const float*) override { return Command("ProgramCommands::SetProgramOffsets"); }
    Control::CommandResult ResetProgramOffsets() override { return Command("ProgramCommands::ResetProgramOffsets"); }
    Control::CommandResult AppendTaughtCommand(const Control::TaughtCommand&) override {
        return Command("ProgramCommands::AppendTaughtCommand");
    }
    Control::CommandResult TouchUpLastCommand() override { return Command("ProgramCommands::TouchUpLastCommand"); }
    Control::CommandResult AnnounceSelectedEntry() override {
        return Command("ProgramCommands::AnnounceSelectedEntry");
    }
    Control::CommandResult WriteProgramFile(const std::string&) override {
        return Command("ProgramCommands::WriteProgramFile");
    }
    Control::CommandResult SaveProject() override { return Command("ProgramCommands::SaveProject"); }

    // IoCommands
    Control::CommandResult SetGlobalSignal(int, bool) override { return Command("IoCommands::SetGlobalSignal"); }
    Control::CommandResult SetManualDOut(int, bool) override { return Command("IoCommands::SetManualDOut"); }

    // EM67Commands
    Control::CommandResult StartStopEM67() override { return Command("EM67Commands::StartStopEM67"); }
    Control::CommandResult SetEM67ManualOperation() override {
        return Command("EM67Commands::SetEM67ManualOperation");
    }

    // RobotConfiguration
    BrakeSettings GetBrakeSettings() const override { return Fail("RobotConfiguration::GetBrakeSettings", BrakeSettings()); }
    Control::DOutTargets GetDOutTargets() const override {
        return Fail("RobotConfiguration::GetDOutTargets", Control::DOutTargets());
    }
    Control::JointLimits GetJointLimits() const override {
        return Fail("RobotConfiguration::GetJointLimits", Control::JointLimits());
    }
    Control::VirtualBox GetVirtualBox() const override {
        return Fail("RobotConfiguration::GetVirtualBox", Control::VirtualBox());
    }
    std::vector<PLCTrigger::PLCInterfaceTrigger> GetPLCTriggers() const override {
        return Fail("RobotConfiguration::GetPLCTriggers", std::vector<PLCTrigger::PLCInterfaceTrigger>());
    }
    bool GetExternalAxis(int, ExternalAxis&) const override { return Fail("RobotConfiguration::GetExternalAxis", false); }
    // Answers an array of three zero bytes.
    std::array<unsigned char, 3> GetDIOModuleIDs() const override {
        return Fail("RobotConfiguration::GetDIOModuleIDs", std::array<unsigned char, 3>{});
    }
    bool GetStopOnError() const override { return Fail("RobotConfiguration::GetStopOnError", false); }
    Control::CommandResult SetDIOModuleIDs(unsigned char, unsigned char, unsigned char) override {
        return Command("RobotConfiguration::SetDIOModuleIDs");
    }
    // Setters that return nothing still fail the test; with quiet set they do nothing at all.
    void SetDOutTargets(const Control::DOutTargets&) override { Fail("RobotConfiguration::SetDOutTargets", 0); }
    Control::CommandResult SetBrakeSettings(const BrakeSettings&) override {
        return Command("RobotConfiguration::SetBrakeSettings");
    }
    void SetStopOnError(bool) override { Fail("RobotConfiguration::SetStopOnError", 0); }
    void SetJointLimits(const Control::JointLimits&) override { Fail("RobotConfiguration::SetJointLimits", 0); }
    void SetVirtualBox(const Control::VirtualBox&) override { Fail("RobotConfiguration::SetVirtualBox", 0); }
    void ChangePLCInterfaceSettings(const std::function<void(PLCInterfaceNumbers&)>&) override {
        Fail("RobotConfiguration::ChangePLCInterfaceSettings", 0);
    }
    void AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger&) override { Fail("RobotConfiguration::AddPLCTrigger", 0); }
    void ClearPLCTriggers() override { Fail("RobotConfiguration::ClearPLCTriggers", 0); }
    void ChangeExternalAxes(const Control::ExternalAxesChange&) override {
        Fail("RobotConfiguration::ChangeExternalAxes", 0);
    }
    void QueueRobotFileWrite() override { Fail("RobotConfiguration::QueueRobotFileWrite", 0); }

    // ProgramVariables
    std::shared_ptr<const Programs::MemoryPosition> GetVariable(const std::string&) const override {
        // Answers an empty shared pointer for any name.
        return Fail("ProgramVariables::GetVariable", std::shared_ptr<const Programs::MemoryPosition>());
    }
    void SetNumber(const std::string&, double) override { Fail("ProgramVariables::SetNumber", 0); }
    Control::CommandResult SetExistingNumber(const std::string&, double) override {
        return Command("ProgramVariables::SetExistingNumber");
    }
    void StoreVariable(const Programs::MemoryPosition&, Programs::StoreContentType) override {
        Fail("ProgramVariables::StoreVariable", 0);
    }
    Control::CommandResult ReplacePosition(const std::string&, const DataTypes::RobotState&,
                                           Programs::StoreContentType) override {
        return Command("ProgramVariables::ReplacePosition");
    }

    // ControllerEvents
    void SetVariableReceiver(Control::VariableReceiver) override { Fail("ControllerEvents::SetVariableReceiver", 0); }
    void SetResultReceiver(Control::ResultReceiver) override { Fail("ControllerEvents::SetResultReceiver", 0); }
    // The false answer reports that the receiver was not taken.
    bool SetCanFrameReceiver(Control::CanFrameReceiver) override {
        return Fail("ControllerEvents::SetCanFrameReceiver", false);
    }

private:
    // ADD_FAILURE records a non-fatal failure and lets the test run on, which is why each call
    // still needs an answer; quiet skips only the report, never the answer. T is deduced from
    // answer, so the default passed must already have the override's return type; void overrides
    // pass 0 and drop the result.
    template <typename T>
    T Fail(const char* call, T answer) const {
        if (!quiet) ADD_FAILURE() << call << " called, but the test gave no fake of its facet";
        return answer;
    }
    // The refusal text is the call name plus a note, e.g. "MotionCommands::MoveJoints: no fake of
    // its facet", so a server that logs or forwards the refusal shows which facet it reached.
    Control::CommandResult Command(const char* call) const {
        return Fail(call, Control::CommandResult::Refused(std::string(call) + ": no fake of its facet"));
    }

    // Set once at construction and read by Fail on every call.
    bool quiet;
};

// The one stand-in every test shares (it keeps no state).
inline UnexpectedFacets& Unexpected() {
    static UnexpectedFacets unexpected;
    return unexpected;
}

namespace Detail {
template <typename Facet, typename Fake>
Facet& FacetOf(Fake& fake) {
    if constexpr (std::is_base_of_v<Facet, Fake>) {
        return fake;
    } else {
        return Unexpected();
    }
}
}  // namespace Detail

// The facets fake implements, and for the others the stand-in that fails when called.
template <typename Fake>
Control::ControllerFacets FacetsOf(Fake& fake) {
    using namespace Control;
    // The eight facets are passed in the order ControllerFacets takes them; a fake that implements
    // several facets is passed once for each of them.
    return ControllerFacets(Detail::FacetOf<RobotStatus>(fake), Detail::FacetOf<DriveCommands>(fake),
                            Detail::FacetOf<MotionCommands>(fake), Detail::FacetOf<ProgramCommands>(fake),
                            Detail::FacetOf<IoCommands>(fake), Detail::FacetOf<RobotConfiguration>(fake),
                            Detail::FacetOf<ProgramVariables>(fake), Detail::FacetOf<ControllerEvents>(fake));
}

}  // namespace TestSupport
