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

namespace {

// The robot master whose acknowledged hold this thread holds (nested holds restore).
thread_local const RobotMaster* tlsHoldOwner = nullptr;

}  // namespace

// True only while this thread's innermost acknowledged CommandHold is on this same master. A hold
// that was not acknowledged, or one on another master, leaves it false, and writers then queue
// requests for the loop instead of touching live state.
bool CanWriteLive(const RobotMaster& master) { return tlsHoldOwner == &master; }

// previous keeps the owner that was in place before this hold, so the destructor can restore it
// and nested holds on different masters unwind in order.
CommandHold::CommandHold(RobotMaster& master, int waitBeforeMs, int waitAfterMs, HoldScope::Kind kind)
    : hold(master, waitBeforeMs, waitAfterMs, kind), previous(tlsHoldOwner) {
    // Only an acknowledged hold grants live writes; without one the outer owner, or none, stays in
    // effect.
    if (hold.Acknowledged()) tlsHoldOwner = &master;
}

// Runs before the HoldScope member ends the hold.
CommandHold::~CommandHold() { tlsHoldOwner = previous; }

void WriteDOut(RobotMaster& master, int n, bool on) {
    LoopRequests& requests = RobotMasterInternals::Requests(master);
    if (CanWriteLive(master)) {
        // A request left earlier is older than this write.
        requests.dout[n].store(LoopRequests::kNone);
        WithLive(master, [&](DataTypes::RobotState& live) { live.DOut[n] = on; });
        return;
    }
    // Each output has one slot that keeps only the latest wish, so two writes before the loop
    // takes them leave just the second; ioChange counts every queued change.
    requests.dout[n].store(on ? LoopRequests::kOn : LoopRequests::kOff);
    requests.ioChange.fetch_add(1);
}

void Show(RobotMaster& master, const char* text) { Show(master, text, false); }

// onLoop posts the text to the loop's outbox instead of calling the log singleton;
// RefuseWhileBrakeEngaged passes true when its caller is the loop.
void Show(RobotMaster& master, const char* text, bool onLoop) {
    if (onLoop) {
        master.GetLoopOutbox().Post(LoopOutbox::DisplayAndServer, text);
        return;
    }
    LogSingleton::instance()->DisplayAndServerSetMessage(text);
}

}  // namespace RobotMasterCommands

using namespace RobotMasterCommands;

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// A paused or running interpreter counts as not stopped, so any of the three being paused blocks a
// gripper move.
bool AllInterpretersStopped(RobotMaster& master) {
    return master.GetMainInterpreter().GetRunState() == IPO::RUNSTATE_STOPPED &&
           master.GetLogicInterpreter().GetRunState() == IPO::RUNSTATE_STOPPED &&
           master.GetMoveToInterpreter().GetRunState() == IPO::RUNSTATE_STOPPED;
}

}  // namespace

// ---------------------------------------------------------------- outputs and signals

bool RobotMaster::SetManualDOut(int n, bool on) { return SetManualDOut(n, on, Caller::Command); }

// Order: range check, then the loop's own path, then the brake refusal, the gripper follow and the
// write. A loop caller skips the brake refusal and the gripper follow and gets the loop's answer.
bool RobotMaster::SetManualDOut(int n, bool on, Caller caller) {
    if (!IsValidIONum(n)) {
        Log()->addFormat("RobotMaster: digital output %d out of range (0..%d), ignored", n,
                         DataTypes::RobotState::maxIOs - 1);
        return false;
    }
    if (caller == Caller::Loop) return loop.LoopSetDOut(n, on);
    if (RefuseBrakeOutputWrite(n, on)) return false;
    // A digital gripper follows its open/close output (tool settings are fixed after start-up).
    if (kinematic && n == kinematic->tool.ChannelOpenClose && kinematic->tool.protocol == "digital") {
        // On gives 100 %, off gives 0 %. SetGripperPosition may still decline (an interpreter not
        // stopped, E-Stop), yet the output write below goes ahead.
        SetGripperPosition(on ? 100.0f : 0.0f);
    }
    // The brake output itself is the loop's to write (it follows brakeReleased): a write
    // that keeps it changes nothing.
    if (n != BrakeChannel()) WriteDOut(*this, n, on);
    // A write to the brake channel that matches the brake state also returns true, although
    // nothing is written.
    return true;
}

int RobotMaster::BrakeChannel() const { return BrakeChannel(Caller::Command); }

int RobotMaster::BrakeChannel(Caller caller) const {
    // The loop works with its copy of the settings; other threads read them whole.
    return caller == Caller::Loop ? loop.Brake().brakeDOutChannel : GetBrakeSettings().brakeDOutChannel;
}

bool RobotMaster::RefuseBrakeOutputWrite(int n, bool on) {
    const int channel = BrakeChannel();
    // Refuses only a write that would flip the brake. Example: brake channel 5 with brakeReleased
    // true; SetManualDOut(5, false) is refused as "engage", SetManualDOut(5, true) passes. An
    // out-of-range channel never refuses.
    if (!IsValidIONum(channel) || n != channel || on == brakeReleased.load()) return false;
    Log()->addFormat("RobotMaster: DOut %d is the brake output, only the safety logic sets it: %s refused", n,
                     on ? "release" : "engage");
    // Room for the message with any int value of n; snprintf truncates rather than overruns.
    char text[40];
    std::snprintf(text, sizeof text, "DOut %d is the brake: refused", n);
    Show(*this, text);
    return true;
}

bool RobotMaster::RefuseWhileBrakeEngaged(const char* request) {
    return RefuseWhileBrakeEngaged(request, Caller::Command);
}

bool RobotMaster::RefuseWhileBrakeEngaged(const char* request, Caller caller) {
    const int channel = BrakeChannel(caller);
    // A release already under way (the delay after an enable) lets the start wait for it.
    if (!IsValidIONum(channel) || brakeReleased.load() || brakeReleasePending.load()) return false;
    Log()->addFormat("%s requested but brake engaged (DOut %d)", request, channel);
    Show(*this, "Cannot start, brake engaged!", caller == Caller::Loop);
    return true;
}

// The same live-or-queued pattern as WriteDOut, for global signals, with its own range of
// maxSignals.
void RobotMaster::SetGlobalSignal(int n, bool on) {
    if (n < 0 || n >= DataTypes::RobotState::maxSignals) {
        Log()->addFormat("RobotMaster: global signal %d out of range (0..%d), ignored", n,
                         DataTypes::RobotState::maxSignals - 1);
        return;
    }
    if (CanWriteLive(*this)) {
        requests.gsig[n].store(LoopRequests::kNone);
        WithLive(*this, [&](DataTypes::RobotState& live) { live.GSig[n] = on; });
        return;
    }
    requests.gsig[n].store(on ? LoopRequests::kOn : LoopRequests::kOff);
    requests.ioChange.fetch_add(1);
}

// ---------------------------------------------------------------- brake

bool RobotMaster::SetBrakeSettings(const BrakeSettings& settings) {
    // Held together with GetBrakeSettings so a reader never sees half of a new settings set.
    std::lock_guard<std::mutex> lock(brakeSettingsMutex);
    // While latched the input that latched stays monitored and the brake output stays the
    // one that holds the brake. (The loop keeps its input should it latch after this check.)
    const bool changes = settings.eStopDInChannel != brakeSettings.eStopDInChannel ||
                         settings.brakeDOutChannel != brakeSettings.brakeDOutChannel;
    // Only channel changes are refused while latched; the other fields are taken even then. On
    // refusal the stored settings stay as they were.
    if (changes && eStopLatched.load()) {
        Log()->add("RobotMaster: E-Stop or brake channel change requested but E-Stop detected");
        return false;
    }
    brakeSettings = settings;
    // Counts every accepted change.
    brakeSettingsChange.fetch_add(1);
    return true;
}

BrakeSettings RobotMaster::GetBrakeSettings() const {
    std::lock_guard<std::mutex> lock(brakeSettingsMutex);
    return brakeSettings;
}

// SetBrake writes the brake output through WriteDOut directly, so the refusal and the skip in
// SetManualDOut do not apply to it.
void RobotMaster::SetBrake(bool release, bool immediately) {
    const int channel = BrakeChannel();
    if (!IsValidIONum(channel)) return;
    // Used only to choose the log line; each branch acts the same whatever the current state.
    const bool on = brakeReleased.load();  // output set = brake released
    if (!release) {
        Log()->add(on ? "Enabling brake" : "Brake is already enabled");
        // A delayed release still pending must not lift the brake after this.
        brakeReleasePending.store(false);
        brakeReleased.store(false);
        WriteDOut(*this, channel, false);
    } else if (immediately) {
        Log()->add(on ? "Brake is already released" : "Releasing brake");
        brakeReleasePending.store(false);
        brakeReleased.store(true);
        WriteDOut(*this, channel, true);
    } else {
        // The delayed path neither sets brakeReleased nor writes the output here; it counts the
        // request and raises the pending flag, which lets RefuseWhileBrakeEngaged pass a start
        // meanwhile.
        Log()->add(on ? "Brake is already released (delayed)" : "Releasing brake (delayed)");
        brakeReleaseRequests.fetch_add(1);
        brakeReleasePending.store(true);
    }
}

// ---------------------------------------------------------------- target states

void RobotMaster::DOutResetOnError(bool engageBrake) { DOutResetOnError(engageBrake, Caller::Command); }

// Non-loop callers replay each stored on-error target through SetManualDOut, so every write gets
// the range check, the brake refusal and the gripper follow. Example: brake released and the brake
// channel's target DOutFalse gives a refused write with its log and display line. The brake is
// then engaged only when engageBrake is set.
void RobotMaster::DOutResetOnError(bool engageBrake, Caller caller) {
    if (caller == Caller::Loop) {
        loop.LoopResetOutputsOnError(engageBrake);
        return;
    }
    for (int n = 0; n < DataTypes::RobotState::maxIOs; ++n) {
        const DOutTargetState target = doutOnError[n].load();
        if (target == DOutTrue) {
            SetManualDOut(n, true);
        } else if (target == DOutFalse) {
            SetManualDOut(n, false);
        }
    }
    if (engageBrake) SetBrake(false, false);
}

// Same walk with the on-reset targets, but the brake is always engaged afterwards.
void RobotMaster::DOutResetOnReset() {
    for (int n = 0; n < DataTypes::RobotState::maxIOs; ++n) {
        const DOutTargetState target = doutOnReset[n].load();
        if (target == DOutTrue) {
            SetManualDOut(n, true);
        } else if (target == DOutFalse) {
            SetManualDOut(n, false);
        }
    }
    SetBrake(false, false);
}

// Stored without the mutex or a change count, unlike the on-error target below.
void RobotMaster::SetDOutTargetStateOnReset(int n, DOutTargetState state) {
    if (!IsValidIONum(n)) return;
    doutOnReset[n].store(state);
}

void RobotMaster::SetDOutTargetStateOnError(int n, DOutTargetState state) {
    if (!IsValidIONum(n)) return;
    // The mutex keeps a single store from interleaving with the bulk store in SetDOutTargetStates.
    std::lock_guard<std::mutex> lock(doutTargetsMutex);
    doutOnError[n].store(state);
    doutOnErrorChange.fetch_add(1);
}

// onReset and onError must each point to at least maxIOs entries; the change is counted once for
// the whole set.
void RobotMaster::SetDOutTargetStates(const DOutTargetState* onReset, const DOutTargetState* onError) {
    std::lock_guard<std::mutex> lock(doutTargetsMutex);
    for (int n = 0; n < DataTypes::RobotState::maxIOs; ++n) {
        doutOnReset[n].store(onReset[n]);
        doutOnError[n].store(onError[n]);
    }
    doutOnErrorChange.fetch_add(1);
}

DOutTargetState RobotMaster::GetDOutTargetStateOnReset(int n) const {
    // An out-of-range number reads as DOutNoChange, the same as no target.
    return IsValidIONum(n) ? doutOnReset[n].load() : DOutNoChange;
}

DOutTargetState RobotMaster::GetDOutTargetStateOnError(int n) const {
    return IsValidIONum(n) ? doutOnError[n].load() : DOutNoChange;
}

unsigned RobotMaster::DOutTargetStateToUInt(DOutTargetState state) { return ::DOutTargetStateToUInt(state); }

DOutTargetState RobotMaster::DOutTargetStateFromUInt(unsigned value) { return ::DOutTargetStateFromUInt(value); }

std::string RobotMaster::DOutTargetStateToString(DOutTargetState state) {
    switch (state) {
        case DOutTrue: return "True";
        case DOutFalse: return "False";
        // Any value other than DOutTrue and DOutFalse prints as "NoChange".
        default: return "NoChange";
    }
}

// Case-insensitive: "TRUE" or "True" gives DOutTrue; anything else, empty or misspelled text
// included, gives DOutNoChange. The lambda goes through unsigned char so tolower never gets a
// negative value.
DOutTargetState RobotMaster::DOutTargetStateFromString(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text == "true") return DOutTrue;
    if (text == "false") return DOutFalse;
    return DOutNoChange;
}

// ---------------------------------------------------------------- gripper and checks

void RobotMaster::SetGripperPosition(float percent) {
    // Checks run in order: a finite number, a kinematic with all interpreters stopped (silently),
    // then E-Stop (logged). The percent is not clamped here.
    if (!std::isfinite(percent)) {
        Log()->addError("RobotMaster: gripper position is not a number, ignored");
        return;
    }
    if (!kinematic || !AllInterpretersStopped(*this)) return;
    if (RefuseWhileEStop("RobotMaster: Gripper move")) return;
    if (CanWriteLive(*this)) {
        // Drops a queued percent so it cannot later be applied over this newer one.
        requests.gripperPending.store(false);
        WithLive(*this, [&](DataTypes::RobotState&) {
            kinematic->tool.SetTargetValue(percent);
            kinematic->tool.UpdateNoVel();
        });
        return;
    }
    // The percent is stored before the pending flag is raised, so a reader that sees the flag
    // finds this value.
    requests.gripperPercent.store(percent);
    requests.gripperPending.store(true);
}

int RobotMaster::EStopChannel(Caller caller) const {
    return caller == Caller::Loop ? loop.Brake().eStopDInChannel : GetBrakeSettings().eStopDInChannel;
}

// Detected needs a configured input (channel 0 or more) whose last read level is low. Example:
// channel 3 and lastEStopInput false gives true; a channel below 0 never detects.
bool RobotMaster::IsEStopDetected() const { return EStopChannel(Caller::Command) >= 0 && !lastEStopInput.load(); }

bool RobotMaster::IsEStopInputUnread() const { return IsEStopInputUnread(Caller::Command); }

bool RobotMaster::IsEStopInputUnread(Caller caller) const {
    return EStopChannel(caller) >= 0 && !eStopInputRead.load();
}

bool RobotMaster::IsEStopLatched(Caller caller) const {
    // Latched also counts the live low input, so a stop is refused even before the latch flag is
    // set.
    return eStopLatched.load() || (EStopChannel(caller) >= 0 && !lastEStopInput.load());
}

bool RobotMaster::RefuseWhileEStop(const char* request) const { return RefuseWhileEStop(request, Caller::Command); }

bool RobotMaster::RefuseWhileEStop(const char* request, Caller caller) const {
    if (!IsEStopLatched(caller)) return false;
    // Example: not latched, channel 2, input low and eStopInputRead still false: the "not read
    // yet" line is logged; once the input has been read the "detected" line is logged instead.
    if (!eStopLatched.load() && IsEStopInputUnread(caller)) {
        Log()->addFormat("%s requested but E-Stop input not read yet", request);
    } else {
        Log()->addFormat("%s requested but E-Stop detected", request);
    }
    return true;
}
