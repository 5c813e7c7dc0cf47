// RobotMaster: digital outputs, global signals, brake, gripper and output target states,
// and the helpers that let commands reach the loop's live state safely.
#include "RobotMasterCommands.h"

#include "core/LogSingleton.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace RobotMasterCommands {

// Storing kNone first drops any on/off request still pending for channel n, so the loop cannot
// apply it after the value written here. n is not range-checked here: ManualDOutRefusal and the
// IsValidIONum check in SetBrake do that before calling.
void WriteDOut(RobotMaster& master, int n, bool on, const LiveEditToken& edit) {
    // A request left earlier is older than this write.
    master.CommandSide().Requests().dout[n].store(LoopRequests::kNone);
    master.CommandSide().Exchange().EditLive(edit, [&](DataTypes::RobotState& live) { live.DOut[n] = on; });
}

// This is the queued form. The channel's slot keeps only the latest on/off, so two requests for
// one channel before the loop reads them leave only the second. ioChange is raised after the slot
// is written.
void RequestDOut(RobotMaster& master, int n, bool on) {
    LoopRequests& requests = master.CommandSide().Requests();
    requests.dout[n].store(on ? LoopRequests::kOn : LoopRequests::kOff);
    requests.ioChange.fetch_add(1);
}

// This is the command-thread form: onLoop is false, so the text goes straight to the log
// singleton.
void Show(RobotMaster& master, const char* text) { Show(master, text, false); }

// Drops a first word that ends in a colon. A line with no blank, a blank at index 0, or a first
// word without a colon is returned whole, e.g. "Gripper move refused" has its first blank at 7 and
// 'r' before it.
Control::CommandResult RefusedFor(const std::string& line) {
    // "RobotMaster: Reset refused: ..." tells a client "Reset refused: ...".
    const std::size_t blank = line.find(' ');
    const bool named = blank != std::string::npos && blank > 0 && line[blank - 1] == ':';
    return Control::CommandResult::Refused(named ? line.substr(blank + 1) : line);
}

// The log gets the full line with its prefix; the refusal carries only the part RefusedFor keeps.
Control::CommandResult Refuse(const std::string& line) {
    LogSingleton::instance()->add(line);
    return RefusedFor(line);
}

// onLoop chooses the path. The loop posts the text to its outbox for DisplayAndServer instead of
// calling the log singleton, while command threads set the message on the log singleton directly.
void Show(LoopCommandSide& core, const char* text, bool onLoop) {
    if (onLoop) {
        core.Outbox().Post(LoopOutbox::DisplayAndServer, text);
        return;
    }
    LogSingleton::instance()->DisplayAndServerSetMessage(text);
}

void Show(RobotMaster& master, const char* text, bool onLoop) { Show(master.CommandSide(), text, onLoop); }

}  // namespace RobotMasterCommands

using namespace RobotMasterCommands;

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// A digital gripper follows its open/close output (tool settings are fixed after start-up).
bool DigitalGripperFollows(const LoopCommandSide& core, int n) {
    // False when no kinematic is loaded. True only for the tool's open/close channel and only when
    // the tool's protocol is "digital".
    const RobotKinematic* kinematic = core.Devices().kinematic.get();
    return kinematic != nullptr && n == kinematic->tool.ChannelOpenClose && kinematic->tool.protocol == "digital";
}

// Paused counts as not stopped: main, logic and move-to must each be RUNSTATE_STOPPED.
bool AllInterpretersStopped(RobotMaster& master) {
    ProgramControl& programs = master.GetProgramControl();
    return programs.Main().GetRunState() == IPO::RUNSTATE_STOPPED &&
           programs.Logic().GetRunState() == IPO::RUNSTATE_STOPPED &&
           programs.MoveTo().GetRunState() == IPO::RUNSTATE_STOPPED;
}

}  // namespace

// ---------------------------------------------------------------- outputs and signals

bool RobotMaster::SetManualDOut(int n, bool on, Caller caller) {
    // The loop's form checks the range itself and logs without a refusal object. It hands the
    // write to LoopSetDOut and returns its answer, without the gripper and brake handling of the
    // command forms.
    if (caller == Caller::Loop) {
        if (!IsValidIONum(n)) {
            Log()->addFormat("RobotMaster: digital output %d out of range (0..%d), ignored", n,
                             DataTypes::RobotState::maxIOs - 1);
            return false;
        }
        return loopCore.Loop().LoopSetDOut(n, on);
    }
    // A refusal becomes false here; its line is already in the log.
    return SetManualDOut(n, on).IsDone();
}

// Both forms: the output is written whether or not a following gripper may move now; the
// brake output itself is the loop's to write (it follows the latch's brake), so a write that
// keeps it changes nothing.
Control::CommandResult RobotMaster::SetManualDOut(int n, bool on) {
    // The refusal check comes first, so a refused brake write moves no gripper. The gripper's own
    // refusal (a program running, say) is ignored and the output is still requested; on gives 100
    // percent, off gives 0.
    if (Control::CommandResult refused = ManualDOutRefusal(n, on); refused.IsRefused()) return refused;
    if (DigitalGripperFollows(core, n)) (void)SetGripperPosition(on ? 100.0f : 0.0f);
    if (n != guard.BrakeChannel()) RequestDOut(*this, n, on);
    return Control::CommandResult::Done();
}

// Same checks as the queued form, but the output and the gripper are written into the live state
// at once under the caller's edit token.
Control::CommandResult RobotMaster::SetManualDOut(int n, bool on, const LiveEditToken& edit) {
    if (Control::CommandResult refused = ManualDOutRefusal(n, on); refused.IsRefused()) return refused;
    if (DigitalGripperFollows(core, n)) (void)SetGripperPosition(on ? 100.0f : 0.0f, edit);
    if (n != guard.BrakeChannel()) WriteDOut(*this, n, on, edit);
    return Control::CommandResult::Done();
}

// Two refusals apply. One is n outside 0..maxIOs-1. The other is a write to a valid brake channel
// whose level differs from the latch's BrakeReleased: with the brake engaged, on=true is refused
// as "release" while on=false passes as Done.
Control::CommandResult RobotMaster::ManualDOutRefusal(int n, bool on) {
    if (!IsValidIONum(n)) {
        char line[96];
        std::snprintf(line, sizeof line, "RobotMaster: digital output %d out of range (0..%d), ignored", n,
                      DataTypes::RobotState::maxIOs - 1);
        return Refuse(line);
    }
    const int channel = guard.BrakeChannel();
    if (!IsValidIONum(channel) || n != channel || on == core.Safety().BrakeReleased()) return Control::CommandResult::Done();
    char line[120];
    std::snprintf(line, sizeof line, "RobotMaster: DOut %d is the brake output, only the safety logic sets it: %s refused",
                  n, on ? "release" : "engage");
    Control::CommandResult refused = Refuse(line);
    // Only the brake refusal also puts a short text on the display; the range refusal is only
    // logged.
    char text[40];
    std::snprintf(text, sizeof text, "DOut %d is the brake: refused", n);
    Show(*this, text);
    return refused;
}

bool RobotMaster::RefuseWhileBrakeEngaged(const char* request) {
    return RefuseWhileBrakeEngaged(request, Caller::Command);
}

bool RobotMaster::RefuseWhileBrakeEngaged(const char* request, Caller caller) {
    return guard.BrakeRefusal(request, caller).IsRefused();
}

// Same range rule as the outputs but against maxSignals. The request is counted on the same
// ioChange counter that the outputs use.
Control::CommandResult RobotMaster::SetGlobalSignal(int n, bool on) {
    if (n < 0 || n >= DataTypes::RobotState::maxSignals) {
        char line[96];
        std::snprintf(line, sizeof line, "RobotMaster: global signal %d out of range (0..%d), ignored", n,
                      DataTypes::RobotState::maxSignals - 1);
        return Refuse(line);
    }
    // No command sets a signal under a hold: always by request.
    core.Requests().gsig[n].store(on ? LoopRequests::kOn : LoopRequests::kOff);
    core.Requests().ioChange.fetch_add(1);
    return Control::CommandResult::Done();
}

// ---------------------------------------------------------------- brake

void RobotMaster::SetBrake(bool release, bool immediately) {
    // Without a valid brake channel the latch is not touched at all. The latch decides whether the
    // output changes and to what level, and its line is logged on every call. The write goes
    // straight to a request, not through SetManualDOut and its brake refusal.
    const int channel = guard.BrakeChannel();
    if (!IsValidIONum(channel)) return;
    const SafetyLatch::BrakeChange change = core.Safety().SetBrake(release, immediately);
    Log()->add(change.line);
    if (change.write) RequestDOut(*this, channel, change.level);
}

// Live form of the same steps: the latch's level is written into the live state under edit.
void RobotMaster::SetBrake(bool release, bool immediately, const LiveEditToken& edit) {
    const int channel = guard.BrakeChannel();
    if (!IsValidIONum(channel)) return;
    const SafetyLatch::BrakeChange change = core.Safety().SetBrake(release, immediately);
    Log()->add(change.line);
    if (change.write) WriteDOut(*this, channel, change.level, edit);
}

// ---------------------------------------------------------------- target states

void RobotMaster::DOutResetOnError(bool engageBrake) { DOutResetOnError(engageBrake, Caller::Command); }

// The loop hands the whole reset to LoopResetOutputsOnError. A command takes the on-error list
// once and sets only the channels marked DOutTrue or DOutFalse. It engages the brake last, and
// only when asked.
void RobotMaster::DOutResetOnError(bool engageBrake, Caller caller) {
    if (caller == Caller::Loop) {
        loopCore.Loop().LoopResetOutputsOnError(engageBrake);
        return;
    }
    // A refused output (the brake's) has its line in the log; the others are set all the same.
    const DOutTargetList onError = core.TargetStates().OnErrorList();
    for (int n = 0; n < DataTypes::RobotState::maxIOs; ++n) {
        const DOutTargetState target = onError[n];
        if (target == DOutTrue) {
            (void)SetManualDOut(n, true);
        } else if (target == DOutFalse) {
            (void)SetManualDOut(n, false);
        }
    }
    // release false and immediately false: the brake is engaged through the latch's normal path.
    if (engageBrake) SetBrake(false, false);
}

// As on error: a refused output has its line, the others are set.
void RobotMaster::DOutResetOnReset(const LiveEditToken& edit) {
    for (int n = 0; n < DataTypes::RobotState::maxIOs; ++n) {
        const DOutTargetState target = core.TargetStates().OnReset(n);
        if (target == DOutTrue || target == DOutFalse) (void)SetManualDOut(n, target == DOutTrue, edit);
    }
    SetBrake(false, false, edit);
}

void RobotMaster::DOutResetOnReset() {
    for (int n = 0; n < DataTypes::RobotState::maxIOs; ++n) {
        const DOutTargetState target = core.TargetStates().OnReset(n);
        if (target == DOutTrue || target == DOutFalse) (void)SetManualDOut(n, target == DOutTrue);
    }
    SetBrake(false, false);
}

// ---------------------------------------------------------------- gripper and checks

Control::CommandResult RobotMaster::SetGripperPosition(float percent) {
    // The percent is stored before the pending flag that marks it.
    if (Control::CommandResult refused = GripperRefusal(percent); refused.IsRefused()) return refused;
    core.Requests().gripperPercent.store(percent);
    core.Requests().gripperPending.store(true);
    return Control::CommandResult::Done();
}

// Clearing the pending flag first keeps an older queued percent from being applied over this one.
// The kinematic dereferenced below exists because GripperRefusal has checked it.
Control::CommandResult RobotMaster::SetGripperPosition(float percent, const LiveEditToken& edit) {
    if (Control::CommandResult refused = GripperRefusal(percent); refused.IsRefused()) return refused;
    core.Requests().gripperPending.store(false);
    core.Exchange().EditLive(edit, [&](DataTypes::RobotState&) {
        core.Devices().kinematic->tool.SetTargetValue(percent);
        core.Devices().kinematic->tool.UpdateNoVel();
    });
    return Control::CommandResult::Done();
}

// Checks run in this order and the first refusal wins: not finite (logged), no kinematic, any
// interpreter not stopped, then the guard's e-stop refusal.
Control::CommandResult RobotMaster::GripperRefusal(float percent) {
    if (!std::isfinite(percent)) {
        Log()->addError("RobotMaster: gripper position is not a number, ignored");
        return RefusedFor("RobotMaster: gripper position is not a number, ignored");
    }
    // Without a line: a gripper command beside a running program is part of normal work.
    if (!core.Devices().kinematic) return Control::CommandResult::Refused("Gripper move refused: no kinematic");
    if (!AllInterpretersStopped(*this)) {
        return Control::CommandResult::Refused("Gripper move refused: a program or move is running");
    }
    if (Control::CommandResult refused = guard.EStopRefusal("RobotMaster: Gripper move", Caller::Command);
        refused.IsRefused()) {
        return refused;
    }
    return Control::CommandResult::Done();
}

bool RobotMaster::RefuseWhileEStop(const char* request) const { return RefuseWhileEStop(request, Caller::Command); }

// True means refused; the guard's refusal object itself is dropped.
bool RobotMaster::RefuseWhileEStop(const char* request, Caller caller) const {
    return guard.EStopRefusal(request, caller).IsRefused();
}

