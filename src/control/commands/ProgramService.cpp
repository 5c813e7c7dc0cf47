/*
 * Answers the port clients' program commands on the main, logic and move-to interpreters by
 * forwarding them to the robot master, or to its ProgramControl reached through ProgramsOf. DoneOr
 * turns ProgramControl's bool answers into CommandResults with a refusal text, and NamedLoadResult
 * maps its NamedLoad answers. Browser reads go straight to the main interpreter. A named load
 * comes in two forms: LoadProgram hands the load to a worker and answers Deferred, while
 * LoadProgramByName waits for it and answers Done.
 */
#include "control/commands/ProgramService.h"

#include "PortInterpreters.h"
#include "control/commands/RobotMaster.h"
#include "control/project/ProjectManager.h"

#include <string>

namespace Control {

// These read the main interpreter directly and take no command lock.
int ProgramService::GetBrowserEntryCount() const { return ProgramsOf(rm).Main().GetBrowserEntryCount(); }
int ProgramService::GetBrowserSelection() const { return ProgramsOf(rm).Main().GetBrowserSelection(); }
std::string ProgramService::GetSelectedEntryName() const { return ProgramsOf(rm).Main().GetCurrentProgShowName(); }
std::string ProgramService::GetBrowserDirectory() const { return ProgramsOf(rm).Main().GetBrowserDirectory(); }
bool ProgramService::IsSelectedEntryAFile() const { return ProgramsOf(rm).Main().IsSelectedEntryAFile(); }

int ProgramService::GetProgramFileName(int index, std::string& name) const {
    return ProgramsOf(rm).Main().GetFilename(index, &name);
}

// Pause and the stops always pass IPO::STOP_USER as their reason; the start takes none.
CommandResult ProgramService::StartProgram() { return rm.StartProgram(); }
CommandResult ProgramService::PauseProgram() { return rm.PauseProgram(IPO::STOP_USER); }
CommandResult ProgramService::StopProgram() { return rm.StopProgram(IPO::STOP_USER); }
CommandResult ProgramService::StopLogicProgram() { return rm.StopLogicProgram(IPO::STOP_USER); }

// The browser's and the run settings' commands are done once they had the command lock.
CommandResult ProgramService::BrowserNext() {
    return CommandResult::DoneOr(ProgramsOf(rm).BrowserNext(), "browser not moved");
}

CommandResult ProgramService::BrowserPrevious() {
    return CommandResult::DoneOr(ProgramsOf(rm).BrowserPrevious(), "browser not moved");
}

// The interpreter logged why, where it had a reason of its own.
CommandResult ProgramService::LoadCurrentDirectoryOrProgram() {
    // Answers Done, Done with Detail::Folder when a folder was entered, or Refused.
    return ProgramsOf(rm).LoadCurrentDirectoryOrProgram();
}

CommandResult ProgramService::AnnounceSelectedEntry() { return ProgramsOf(rm).AnnounceSelectedEntry(); }

CommandResult ProgramService::GotoBasedir() {
    return CommandResult::DoneOr(ProgramsOf(rm).GotoBasedir(), "browser not moved");
}

CommandResult ProgramService::SetBrowserSelection(int index) {
    return CommandResult::DoneOr(ProgramsOf(rm).SetBrowserSelection(index), "browser selection not changed");
}

// The robot master's deletes drop the list at once too; they only leave the wait for the
// planner until after the command lock.
CommandResult ProgramService::DeleteAll(Interpreter which) { return DeleteProgram(which); }

// Main is the fallback after the switch. Only the main and logic deletes go on to give freed
// memory back, as ProgramControl shows.
CommandResult ProgramService::DeleteProgram(Interpreter which) {
    switch (which) {
        case Interpreter::Logic: return ProgramsOf(rm).DeleteLogicProgram();
        case Interpreter::MoveTo: return ProgramsOf(rm).DeleteMoveToProgram();
        case Interpreter::Main: break;
    }
    return ProgramsOf(rm).DeleteProgram();
}

CommandResult ProgramService::DeleteProgramFile(const std::string& name) {
    // The interpreter tells every client whether the file went.
    return CommandResult::DoneOr(ProgramsOf(rm).DeleteProgramFile(name), "program file " + name + " not deleted");
}

CommandResult ProgramService::SetReplayMode(int mode) {
    return CommandResult::DoneOr(ProgramsOf(rm).SetReplayMode(static_cast<IPO::ReplayMode>(mode)),
                                 "replay mode not changed");
}

namespace {

// The robot master's answer to a named load, whose refusals it has logged. loaded: what
// a load begun came to (Done when waited for, Deferred when handed on).
CommandResult NamedLoadResult(NamedLoad load, const std::string& name, CommandResult loaded) {
    using Detail = CommandResult::Detail;
    // Refused and NotLoaded carry distinct details, so a client can tell a name that was not
    // allowed from a file that did not load.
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

// Any interpreter other than Logic requests a main-program load here. A Loading answer becomes
// Deferred, because the load runs later on a worker.
CommandResult ProgramService::LoadProgram(Interpreter which, const std::string& name) {
    const NamedLoad load = ProgramsOf(rm).RequestLoadByName(which == Interpreter::Logic, name);
    return NamedLoadResult(load, name, CommandResult::Deferred());
}

// The load runs on the caller's thread, and a main load waits up to 5000 ms for the file to be
// read. Loading therefore means no failure was seen in that time.
CommandResult ProgramService::LoadProgramByName(Interpreter which, const std::string& name) {
    // Refused is only a starting value, since each case below either sets the load or returns.
    NamedLoad load = NamedLoad::Refused;
    switch (which) {
        case Interpreter::Main: load = ProgramsOf(rm).LoadProgramByName(name); break;
        case Interpreter::Logic: load = ProgramsOf(rm).LoadLogicProgramByName(name); break;
        case Interpreter::MoveTo:
            return CommandResult::Refused("no named loads on the move-to interpreter",
                                          CommandResult::Detail::NameRefused);
    }
    return NamedLoadResult(load, name, CommandResult::Done());
}

CommandResult ProgramService::StartAt(const std::string& programName, int commandIndex, const char* request) {
    return rm.StartAt(programName, commandIndex, request);
}

CommandResult ProgramService::SetProgramOffsets(const float* offsets) {
    return CommandResult::DoneOr(ProgramsOf(rm).SetProgramOffsets(offsets), "program offsets not changed");
}

CommandResult ProgramService::ResetProgramOffsets() {
    return CommandResult::DoneOr(ProgramsOf(rm).ResetProgramOffsets(), "program offsets not changed");
}

CommandResult ProgramService::AppendTaughtCommand(const TaughtCommand& command) {
    // The interpreter (or the robot master) logged why.
    if (ProgramsOf(rm).AppendTaughtCommand(command)) return CommandResult::Done();
    return CommandResult::Refused("teach-in line " + std::to_string(command.id) + " not appended");
}

// Passes on ProgramControl's answer, which is Refused once the interpreter call has run under the
// lock.
CommandResult ProgramService::TouchUpLastCommand() { return ProgramsOf(rm).TouchUpLastCommand(); }

CommandResult ProgramService::WriteProgramFile(const std::string& name) {
    return ProgramsOf(rm).WriteProgramFile(name);
}

// This only queues the project file update, and it answers Done even when no project manager is
// set.
CommandResult ProgramService::SaveProject() {
    if (project != nullptr) project->QueueUpdateProjectFile();
    return CommandResult::Done();
}

}  // namespace Control
