#pragma once

// Handlers of the operator, program, move and upload keywords of "CMD", and of the "VAR"
// and "PROG" messages. The connection hands each request over with what the handlers
// reach of it; they read every argument through the connection's argument reader and
// answer through its senders.
//
// Malformed requests change nothing. A CMD keyword answers "CMDERROR <counter> " with its
// own error text where it has one, else "could not parse command" (logged with the
// chain's line); VAR writes answer "wrong_nr_of_arguments_in_cmd"; PROG lines
// "incomplete_argument". File names from clients are checked before anything is stopped.

#include "remote/ComServer.h"
#include "remote/ComServerUpload.h"
#include "control/port/ControllerFacets.h"
#include "remote/HvpArgumentReader.h"

class ProjectManager;

namespace Remote {

// The connection's facets, each on its own so that a handler names the ones it uses.
struct HvpHandlerContext {
    HvpHandlerContext(ComServer& server, const Control::ControllerFacets& facets, ProjectManager* project,
                      ComServerUpload& upload)
        : server(server),
          status(facets.status),
          drives(facets.drives),
          motion(facets.motion),
          programs(facets.programs),
          io(facets.io),
          variables(facets.variables),
          project(project),
          upload(upload) {}

    ComServer& server;
    Control::RobotStatus& status;
    Control::DriveCommands& drives;
    Control::MotionCommands& motion;
    Control::ProgramCommands& programs;
    Control::IoCommands& io;
    Control::ProgramVariables& variables;
    ProjectManager* project;  // null: no project writes
    ComServerUpload& upload;  // the connection's upload
};

// A "VAR" message; the reader's cursor stands after the message type.
void HandleVarMessage(HvpHandlerContext& context, HvpArgumentReader& args);

// A "PROG" message of an active client; the reader's cursor stands after the type.
void HandleProgMessage(HvpHandlerContext& context, HvpArgumentReader& args);

// The log line of the CMD chain's end for a malformed request, and the reply with text.
void CmdRefuse(HvpHandlerContext& context, ComServer::CmdRequest& request,
               const std::string& text = "could not parse command");

// A CMD keyword: exact, case-sensitive match; an activeOnly keyword is unknown to a passive
// client (the chain ends silently). Each handler file has its rows; ComServer::CmdKeywords
// chains them.
using CmdHandler = void (*)(HvpHandlerContext& context, ComServer::CmdRequest& request);
struct CmdRow {
    const char* keyword;
    bool activeOnly;
    CmdHandler handler;
};
const std::vector<CmdRow>& SessionCmdRows();
const std::vector<CmdRow>& OperatorCmdRows();
const std::vector<CmdRow>& ProgramCmdRows();
const std::vector<CmdRow>& MoveCmdRows();

}  // namespace Remote
