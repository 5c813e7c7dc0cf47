// CMD program keywords: run control of the main program, program information, loading and
// deleting programs, and the three steps of a file upload.

#include "control/project/ProjectManager.h"
#include "core/LogSingleton.h"
#include "core/PathCheck.h"
#include "remote/ClientLog.h"
#include "remote/ComServerHandlers.h"

#include <string>
#include <vector>

namespace Remote {

namespace {

using Control::CommandResult;
using Control::Interpreter;

void QueueProject(HvpHandlerContext& c) {
    if (c.project != nullptr) c.project->QueueUpdateProjectFile();
}

// A named load's answers: a name that is not allowed is malformed; a load that did not
// bring the program (no such file, turned down, or the file or a sub-program not valid) is
// an error for the client that asked, and leaves the project as it is; a browser move is
// acknowledged, and only a load that brought its program goes into the project.
bool NameRefused(const CommandResult& load) {
    return load.IsRefused() && load.detail == CommandResult::Detail::NameRefused;
}
bool NotLoaded(const CommandResult& load) {
    return load.IsRefused() && load.detail == CommandResult::Detail::NotLoaded;
}
bool LoadBegun(const CommandResult& load) { return load.IsDone() && load.detail == CommandResult::Detail::None; }

// A program name from a client: one that stays below the programs folder.
bool SafeName(const std::string& name) { return Filesystem::IsSafeRelativePath(name); }

void CmdStartProgram(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    if (!r.counterValid) return CmdRefuse(c, r);
    const CommandResult reset = c.programs.ResetProgramOffsets();
    c.server.QueueCommandCode(OperatorCode::StartProgram);
    c.server.SendCmdAck(r.counter);
    c.server.SendRefusal(reset);
}

void CmdStartProgramWithOffset(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    float offsets[Control::kNrProgramOffsets] = {};
    if (!r.counterValid) return CmdRefuse(c, r);
    // Missing trailing values are 0; a value that is there must be a finite number.
    int given = 0;
    if (!r.args.ReadFloatsUpTo(offsets, Control::kNrProgramOffsets, given)) return CmdRefuse(c, r);
    const CommandResult set = c.programs.SetProgramOffsets(offsets);
    c.server.QueueCommandCode(OperatorCode::StartProgram);
    c.server.SendCmdAck(r.counter);
    c.server.SendRefusal(set);
}

void CmdPauseProgram(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    if (!r.counterValid) return CmdRefuse(c, r);
    c.server.QueueCommandCode(OperatorCode::PauseProgram);
    c.server.SendCmdAck(r.counter);
}

void CmdStopProgram(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    if (!r.counterValid) return CmdRefuse(c, r);
    c.server.QueueCommandCode(OperatorCode::StopProgram);
    c.server.SendCmdAck(r.counter);
}

void DeleteProgram(HvpHandlerContext& c, ComServer::CmdRequest& r, Interpreter which) {
    if (!r.counterValid) return CmdRefuse(c, r);
    const CommandResult deleted = c.programs.DeleteProgram(which);
    QueueProject(c);
    c.server.SendCmdAck(r.counter);
    c.server.SendRefusal(deleted);
}

void CmdDeleteProgram(HvpHandlerContext& c, ComServer::CmdRequest& r) { DeleteProgram(c, r, Interpreter::Main); }

void CmdDeleteLogicProgram(HvpHandlerContext& c, ComServer::CmdRequest& r) { DeleteProgram(c, r, Interpreter::Logic); }

void CmdDeleteProgramFromFileSystem(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    std::string name;
    if (!r.counterValid || !r.args.ReadWord(name) || !SafeName(name)) return CmdRefuse(c, r);
    // The interpreter tells every client whether the file went (a server message).
    (void)c.programs.DeleteProgramFile(name);
    c.server.SendCmdAck(r.counter);
}

void ProgramInfo(HvpHandlerContext& c, Interpreter which, const char* head) {
    std::string name = "n/a";
    int count = 0;
    int point = 0;
    c.status.GetProgramInformation(which, &name, &count, &point);
    c.server.SendToClient(std::string(head) + name + " " + std::to_string(count) + " " + std::to_string(point));
}

void CmdGetProgramInfo(HvpHandlerContext& c, ComServer::CmdRequest& /*r*/) {
    ProgramInfo(c, Interpreter::Main, "INFO ProgramInfo ");
}

void CmdGetLogicProgramInfo(HvpHandlerContext& c, ComServer::CmdRequest& /*r*/) {
    ProgramInfo(c, Interpreter::Logic, "INFO LogicProgramInfo ");
}

void CmdGetProgramName(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    int index = 0;
    if (!r.counterValid || !r.args.ReadInt(index)) return CmdRefuse(c, r);
    std::string name;
    const int entries = c.programs.GetProgramFileName(index, name);
    c.server.SendToClient("INFO ProgramName " + name + " " + std::to_string(index) + " " + std::to_string(entries));
}

void CmdLoadProgram(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    std::string name;
    if (!r.counterValid || !r.args.ReadWord(name)) return CmdRefuse(c, r);
    // The name checks come before the interpreter stops and drops what it holds; a name
    // not found is told to every client as a server message.
    const CommandResult result = c.programs.LoadProgramByName(Interpreter::Main, name);
    if (NameRefused(result)) return CmdRefuse(c, r);
    if (NotLoaded(result)) return c.server.SendCmdError(r.counter, "could not load program");
    if (LoadBegun(result)) QueueProject(c);
    c.server.SendCmdAck(r.counter);
}

void CmdLoadLogicProgram(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    static const char* const kError = "could not load logic program";
    std::string name;
    if (!r.counterValid || !r.args.ReadWord(name)) return CmdRefuse(c, r, kError);
    ClientLines::addFormat("HVP-Server: Loading logic program %.900s", name.c_str());
    if (c.project == nullptr) {
        ClientLines::add("LogicIPO: could not load logic program, no ipo / pmptr");
        return c.server.SendCmdError(r.counter, kError);
    }
    const CommandResult result = c.programs.LoadProgramByName(Interpreter::Logic, name);
    if (NameRefused(result)) return CmdRefuse(c, r, kError);
    if (NotLoaded(result)) return c.server.SendCmdError(r.counter, kError);
    if (LoadBegun(result)) QueueProject(c);
    c.server.SendCmdAck(r.counter);
}

void CmdStartAt(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    static const char* const kError = "invalid command";
    std::string name;
    int index = 0;
    if (!r.counterValid || !r.args.ReadWord(name) || !r.args.ReadInt(index) || !SafeName(name)) {
        return CmdRefuse(c, r, kError);
    }
    const CommandResult started = c.programs.StartAt(name, index, "HVP-Server: StartAt");
    if (started.IsRefused()) {
        ClientLines::addFormat("HVP-Server: StartAt refused: %s", started.reason.c_str());
        c.server.SendCmdError(r.counter, kError);
        return c.server.SendRefusal(started);
    }
    c.server.SendCmdAck(r.counter);
}

void CmdUploadFileInit(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    std::string name;
    if (!r.counterValid || !r.args.ReadWord(name)) return CmdRefuse(c, r);
    int lines = 0;
    const bool counted = r.args.ReadInt(lines);
    c.upload.Init(name, counted, lines);
}

void CmdUploadFileLine(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    // The line is the raw text after the keyword and one blank, up to the blank before
    // the final "HVPEND"; blanks inside are kept.
    c.upload.Line(r.args.RestOfLine());
}

void CmdUploadFileFinish(HvpHandlerContext& c, ComServer::CmdRequest& /*r*/) { c.upload.Finish(); }

}  // namespace

const std::vector<CmdRow>& ProgramCmdRows() {
    static const std::vector<CmdRow> rows = {
        {"StartProgram", true, CmdStartProgram},
        {"StartProgramWithOffset", true, CmdStartProgramWithOffset},
        {"PauseProgram", true, CmdPauseProgram},
        {"StopProgram", true, CmdStopProgram},
        {"DeleteProgram", true, CmdDeleteProgram},
        {"DeleteLogicProgram", true, CmdDeleteLogicProgram},
        {"DeleteProgramFromFileSystem", true, CmdDeleteProgramFromFileSystem},
        {"GetProgramInfo", false, CmdGetProgramInfo},
        {"GetLogicProgramInfo", false, CmdGetLogicProgramInfo},
        {"GetProgramName", false, CmdGetProgramName},
        {"LoadProgram", true, CmdLoadProgram},
        {"LoadLogicProgram", true, CmdLoadLogicProgram},
        {"StartAt", true, CmdStartAt},
        {"UploadFileInit", true, CmdUploadFileInit},
        {"UploadFileLine", true, CmdUploadFileLine},
        {"UploadFileFinish", true, CmdUploadFileFinish},
    };
    return rows;
}

}  // namespace Remote
