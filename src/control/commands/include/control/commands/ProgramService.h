#pragma once

// The port's program commands: the robot master's starts and stops, the program control's
// browser, loads, deletes and teach-in, and the project write queued on the project manager.

#include "control/port/ControllerPort.h"

class RobotMaster;
class ProjectManager;

namespace Control {

class ProgramService : public virtual ProgramCommands {
public:
    // project may be null: nothing is queued for the project file then.
    ProgramService(RobotMaster& master, ProjectManager* project) : rm(master), project(project) {}

    int GetBrowserEntryCount() const override;
    int GetBrowserSelection() const override;
    std::string GetSelectedEntryName() const override;
    std::string GetBrowserDirectory() const override;
    bool IsSelectedEntryAFile() const override;
    int GetProgramFileName(int index, std::string& name) const override;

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

private:
    RobotMaster& rm;
    ProjectManager* project;
};

}  // namespace Control
