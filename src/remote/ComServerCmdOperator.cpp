// CMD operator and robot keywords: queued operator codes, direct robot calls and the
// state queries.

#include "control/project/ProjectManager.h"
#include "core/LogSingleton.h"
#include "core/RobotState.h"
#include "core/StringHelper.h"
#include "remote/ClientLog.h"
#include "remote/ComServerHandlers.h"

#include <algorithm>
#include <string>
#include <vector>

namespace Remote {

namespace {

// The ReferencingInfo reply always carries this many flags, whatever the module layout: robot
// joints fill slots from 0 and external axes from kFirstExternalSlot, and unused slots stay 0.
constexpr int kReferencingSlots = 12;
constexpr int kFirstExternalSlot = 6;

// Keywords without arguments only need the counter for their reply.
bool CounterOk(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    // An invalid counter is refused through CmdRefuse, which logs the parse error and sends the
    // error with counter 0; the false return tells the caller to stop before queuing or
    // acknowledging anything.
    if (r.counterValid) return true;
    CmdRefuse(c, r);
    return false;
}

// The code is queued for the main loop before the acknowledgement, so the CMDACK only confirms
// that the request was queued, not that the main loop has carried it out.
void Queue(HvpHandlerContext& c, ComServer::CmdRequest& r, int code, const char* logLine) {
    if (!CounterOk(c, r)) return;
    c.server.QueueCommandCode(code);
    ClientLines::add(logLine);
    c.server.SendCmdAck(r.counter);
}

// Keywords that only queue their code for the main loop (all of them active-only).
struct QueuedKeyword {
    const char* keyword;
    int code;
    const char* logLine;
};
// Each entry becomes an active-only row in OperatorCmdRows, in this order. CmdRow gives a handler
// no data of its own, so CmdQueued looks the keyword up here a second time to find its code and
// log line.
const QueuedKeyword kQueuedKeywords[] = {
    {"Reset", OperatorCode::Reset, "HVP-Server: Reset joints"},
    {"Enable", OperatorCode::ResetAndEnable, "HVP-Server: Enable joints"},
    {"Disable", OperatorCode::Disable, "HVP-Server: Disable joints"},
    {"SetJointsToZero", OperatorCode::SetJointsToZero, "HVP-Server: Set joints to zero"},
    {"ReferenceAllJoints", OperatorCode::ReferenceAll, "HVP-Server: Reference all joints"},
    {"MotionTypeJoint", OperatorCode::MotionJoint, "HVP-Server: Set motion type to: Joint"},
    {"MotionTypeCartBase", OperatorCode::MotionCartBase, "HVP-Server: Set motion type to: CartBase"},
    {"MotionTypeCartTool", OperatorCode::MotionCartTool, "HVP-Server: Set motion type to: CartTool"},
    {"MotionTypePlatform", OperatorCode::MotionPlatform, "HVP-Server: Set motion type to: Platform"},
};

// HandleCmd has already matched the keyword against a row built from kQueuedKeywords, so the loop
// always finds its entry; the comparison is an exact, case-sensitive match of the string_view
// against the C string.
void CmdQueued(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    for (const QueuedKeyword& queued : kQueuedKeywords) {
        if (r.keyword == queued.keyword) return Queue(c, r, queued.code, queued.logLine);
    }
}

// "Connect" and "Disconnect".
void CmdNotAvailable(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    if (!CounterOk(c, r)) return;
    const std::string keyword(r.keyword);
    ClientLines::addFormat("HVP-Server: %s command not available", keyword.c_str());
    c.server.SendCmdError(r.counter, "not available");
}

void CmdDOut(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    int channel = 0;
    std::string state;
    // A missing counter, channel or state word all give the same "invalid DOut channel" error.
    if (!r.counterValid || !r.args.ReadIntAuto(channel) || !r.args.ReadWord(state)) {
        return CmdRefuse(c, r, "invalid DOut channel");
    }
    if (channel < 0) {
        ClientLines::add("HVP-Server: DOUT channel < 0!");
        return c.server.SendCmdError(r.counter, "invalid DOut channel");
    }
    // Valid channels run from 0 to maxIOs - 1.
    if (channel > DataTypes::RobotState::maxIOs - 1) {
        ClientLines::add("HVP-Server: DOUT channel > 64!");
        return c.server.SendCmdError(r.counter, "invalid DOut channel");
    }
    // The output is left as it is while the main interpreter replays a program; the logic
    // interpreter does not block it.
    if (c.status.IsReplayRunning(Control::Interpreter::Main)) {
        return c.server.SendCmdError(r.counter, "can not set DOut while program is running");
    }
    // Only the exact lowercase word "true" switches the output on, so "True" or "1" switch it off;
    // SetActive and ZeroTorque lowercase their word first.
    const bool on = state == "true";
    // The main loop sets it; a refusal (the brake output, which only the safety logic sets)
    // follows the CMDACK as a MESSAGE.
    c.server.QueueCommand(on ? OperatorCode::DOutOn : OperatorCode::DOutOff, channel, c.server.PeekCommand().value);
    ClientLines::add(on ? "HVP-Server: CMD-DOUT to TRUE: channel" : "HVP-Server: CMD-DOUT to FALSE: channel", channel);
    c.server.SendCmdAck(r.counter);
}

void CmdGSig(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    int channel = 0;
    std::string state;
    if (!r.counterValid || !r.args.ReadIntAuto(channel) || !r.args.ReadWord(state)) {
        return CmdRefuse(c, r, "invalid GSig channel");
    }
    if (channel < 0) {
        ClientLines::add("HVP-Server: GSIG channel < 0!");
        return c.server.SendCmdError(r.counter, "invalid GSig channel");
    }
    if (channel > DataTypes::RobotState::maxSignals - 1) {
        ClientLines::addFormat("HVP-Server: GSIG channel > %d!", DataTypes::RobotState::maxSignals);
        return c.server.SendCmdError(r.counter, "invalid GSig channel");
    }
    const bool on = state == "true";
    // Unlike DOut, the signal is set here and not through the main loop. The CMDACK goes out even
    // when the set is refused, and the refusal follows it as its own message.
    const Control::CommandResult set = c.io.SetGlobalSignal(channel, on);
    ClientLines::add(on ? "HVP-Server: CMD-GSIG to TRUE: channel" : "HVP-Server: CMD-GSIG to FALSE: channel", channel);
    c.server.SendCmdAck(r.counter);
    c.server.SendRefusal(set);
}

void CmdProgramReplayMode(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    static const char* const kLines[] = {"HVP-Server: Replay Mode set to Single",
                                         "HVP-Server: Replay Mode set to Repeat",
                                         "HVP-Server: Replay Mode set to Step"};
    int mode = 0;
    if (!r.counterValid || !r.args.ReadIntAuto(mode)) return CmdRefuse(c, r, "invalid replay mode");
    // Only modes 0 to 2 are accepted, one for each entry in kLines.
    if (mode < 0 || mode > 2) {
        ClientLines::add("HVP-Server: Replay Mode not recongnized!");
        return c.server.SendCmdError(r.counter, "invalid replay mode");
    }
    // The codes must be consecutive, in the same order as kLines: mode 2 queues ReplaySingle + 2
    // and logs the Step line.
    c.server.QueueCommand(OperatorCode::ReplaySingle + mode, mode, c.server.PeekCommand().value);
    ClientLines::add(kLines[mode]);
    c.server.SendCmdAck(r.counter);
}

void CmdReferenceSingleJoint(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    int index = 0;
    // Checked first: ReferenceJoint stops a running program before the protocol looks.
    // Only robot joints and external axes reference; grippers, platform joints and I/O
    // modules lie between and after them.
    if (!r.counterValid || !r.args.ReadIntAuto(index) || !c.status.GetModules().IsReferencable(index)) {
        return CmdRefuse(c, r);
    }
    ClientLines::add("HVP-Server: Reference Joint", index);
    const Control::CommandResult referenced = c.drives.ReferenceJoint(index);
    c.server.SendCmdAck(r.counter);
    c.server.SendRefusal(referenced);
}

// The counter is not read, so this reply goes out even when the counter is not valid, and no
// CMDACK is sent.
void CmdGetReferencingInfo(HvpHandlerContext& c, ComServer::CmdRequest& /*r*/) {
    bool slots[kReferencingSlots] = {};
    int state = 0;
    using Layout = Control::ModuleLayout;
    const Layout modules = c.status.GetModules();
    state = modules.referenceState;
    const int joints = modules.count[Layout::RobotJoint];
    const int axes = modules.count[Layout::ExternalAxis];
    // Robot joints from slot 0, external axes from slot 6.
    for (int i = 0; i < kReferencingSlots && i < joints + axes; ++i) {
        const int slot = i < joints ? i : kFirstExternalSlot + (i - joints);
        // With 4 joints and 10 axes, i = 11 maps to slot 6 + 7 = 13 and is dropped here, because
        // the loop bound alone does not stop it.
        if (slot < kReferencingSlots) slots[slot] = modules.referenceStatus[i];
    }
    // Example: "INFO ReferencingInfo 1 Joints 1 1 0 0 0 0 0 0 0 0 0 0", the reference state
    // followed by all twelve flags.
    std::string reply = "INFO ReferencingInfo " + std::to_string(state) + " Joints";
    for (bool slot : slots) reply += slot ? " 1" : " 0";
    c.server.SendToClient(reply);
}

void CmdOverride(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    float value = 0.0f;
    if (!r.counterValid || !r.args.ReadFloat(value)) return CmdRefuse(c, r);
    // Out-of-range values are clamped, not refused: 150 becomes 100 and -5 becomes 0, and the log
    // line shows the clamped value.
    value = std::clamp(value, 0.0f, 100.0f);
    const Control::CommandResult set = c.motion.SetOverride(value);
    // The project file is queued for update only when the override was actually set.
    if (c.project != nullptr && set.IsDone()) c.project->QueueUpdateProjectFile();
    ClientLines::add("HVP-Server: Change override to", value);
    c.server.SendCmdAck(r.counter);
    c.server.SendRefusal(set);
}

void CmdZeroTorque(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    std::string state;
    Control::CommandResult switched = Control::CommandResult::Done();
    // No counter is needed. Without a state word, or for a client that is not active, nothing is
    // switched, and SendRefusal receives the Done default.
    if (r.args.ReadWord(state) && c.server.IsActive()) {
        switched = c.drives.SetZeroTorqueMode(StringHelper::ToLower(state) == "true");
    }
    // The reply is a CMD line, not a CMDACK: first whether zero-torque is allowed, then whether it
    // is enabled. It is sent in every case.
    std::string reply = "CMD ZeroTorque";
    reply += c.status.IsZeroTorqueAllowed() ? " True" : " False";
    reply += c.status.IsZeroTorqueEnabled() ? " True" : " False";
    c.server.SendToClient(reply);
    c.server.SendRefusal(switched);
}

void CmdGripper(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    float value = 0.0f;
    if (!r.counterValid || !r.args.ReadFloat(value)) return CmdRefuse(c, r);
    // The value goes to SetGripperPosition unclamped; the acknowledgement is sent whether or not
    // the move was refused.
    const Control::CommandResult moved = c.motion.SetGripperPosition(value);
    c.server.SendCmdAck(r.counter);
    c.server.SendRefusal(moved);
}

}  // namespace

void CmdRefuse(HvpHandlerContext& c, ComServer::CmdRequest& r, const std::string& text) {
    const std::string keyword(r.keyword);
    ClientLines::addFormat("HVP-Server: ERROR Could not parse robot command '%s'!", keyword.c_str());
    // Used for malformed requests. Without a valid counter the error carries counter 0, so the
    // client cannot tie it to its request.
    c.server.SendCmdError(r.counterValid ? r.counter : 0, text);
}

const std::vector<CmdRow>& OperatorCmdRows() {
    // Built once, on first use. The queued keywords come first, then the fixed rows below;
    // HandleCmd takes the first row whose keyword matches.
    static const std::vector<CmdRow> rows = [] {
        std::vector<CmdRow> all;
        for (const QueuedKeyword& queued : kQueuedKeywords) all.push_back({queued.keyword, true, CmdQueued});
        all.insert(all.end(), {
                                  {"Connect", true, CmdNotAvailable},
                                  {"Disconnect", true, CmdNotAvailable},
                                  {"DOUT", true, CmdDOut},
                                  {"GSIG", false, CmdGSig},
                                  {"ProgramReplayMode", false, CmdProgramReplayMode},
                                  {"ReferenceSingleJoint", true, CmdReferenceSingleJoint},
                                  {"GetReferencingInfo", false, CmdGetReferencingInfo},
                                  {"Override", true, CmdOverride},
                                  // Setting needs the active role, the report does not: checked inside.
                                  {"ZeroTorque", false, CmdZeroTorque},
                                  {"Gripper", true, CmdGripper},
                              });
        return all;
    }();
    return rows;
}

}  // namespace Remote
