// Robot loop steps that connect the robot to its surroundings: the loop's copies of the
// settings other threads write, the reference-all sequence, the delayed brake, drive error
// changes and hardware errors, the PLC-interface outputs, the digital gripper, the output
// map and the inputs, the emergency-stop edge and the PLC-interface input signals.
#include "control/loop/RobotLoop.h"

#include "control/loop/LoopOutbox.h"

#include "core/LogSingleton.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

bool TextIs(const std::string& text, const char* value) { return text.compare(value) == 0; }

// The seven PLC-interface command inputs in the order they are handled.
enum PLCSignal { kEnable = 0, kPlay, kPause, kRequestReference, kShutdown, kAltStart, kAltStop, kSignals };

int SignalInput(const PLCInterfaceNumbers& plc, int signal) {
    switch (signal) {
        case kEnable: return plc.EnableNumber;
        case kPlay: return plc.PlayNumber;
        case kPause: return plc.PauseNumber;
        case kRequestReference: return plc.RequestReferenceNumber;
        case kShutdown: return plc.ShutdownNumber;
        case kAltStart: return plc.AltStartNumber;
        default: return plc.AltStopNumber;
    }
}

const char* const kEStopRefusal[kSignals] = {
    "PLCInterface: Enable requested but E-Stop detected",
    "PLCInterface: Play requested but E-Stop detected",
    "PLCInterface: Pause requested but E-Stop detected",
    "PLCInterface: Reference all requested but E-Stop detected",
    nullptr,  // Shutdown is never refused
    "PLCInterface: AltStart requested but E-Stop detected",
    "PLCInterface: AltStop requested but E-Stop detected",
};

// The command mutex tried for one PLC action, released when the action ends.
class TriedCommandLock {
public:
    explicit TriedCommandLock(RobotLoopHost& h) : host(h), acquired(h.TryLockCommands()) {}
    ~TriedCommandLock() {
        if (acquired) host.UnlockCommands();
    }
    TriedCommandLock(const TriedCommandLock&) = delete;
    TriedCommandLock& operator=(const TriedCommandLock&) = delete;
    bool Acquired() const { return acquired; }

private:
    RobotLoopHost& host;
    bool acquired;
};

}  // namespace

// ---------------------------------------------------------------- settings copies

void RobotLoop::RefreshLoopCopies() {
    // A new e-stop input is read afresh: until its module has answered it counts as not
    // read, and its first reading counts as an edge.
    if (copies.Refresh(parts.brakeSettings, parts.doutOnError, parts.lists, parts.safety)) {
        eStop.ForgetReading();
        parts.safety.ForgetInput();
    }
}

void RobotLoop::ProcessPLCTriggers() { plcInputs.Triggers().Process(parts.lists, host, Live()); }

void RobotLoop::LoopShow(const char* text) { parts.loopOutbox.Post(LoopOutbox::DisplayAndServer, text); }

void RobotLoop::LoopNotify(const char* text) { parts.loopOutbox.Post(LoopOutbox::Server, text); }

bool RobotLoop::PostDriveCommand(LoopDriveCommand command, int argument) {
    const LoopOutbox::DriveLane lane =
        command == LoopDriveCommand::ReferenceJoint ? LoopOutbox::ReferenceLane : LoopOutbox::OperatorLane;
    if (parts.loopOutbox.RequestDriveCommand(lane, static_cast<int>(command), argument)) return true;
    Log()->addFormat("RobotMaster: drive command %d not run, too many waiting", static_cast<int>(command));
    return false;
}

void RobotLoop::LoopResetOutputsOnError(bool engageBrake) {
    if (!copies.DoutOnErrorLoaded()) RefreshLoopCopies();
    for (int n = 0; n < DataTypes::RobotState::maxIOs; ++n) {
        const DOutTargetState state = copies.DoutOnError(n);
        if (state == DOutTrue) {
            LoopSetDOut(n, true);
        } else if (state == DOutFalse) {
            LoopSetDOut(n, false);
        }
    }
    if (engageBrake) LoopSetBrake(false, false);
}

void RobotLoop::LoopWriteDOut(int n, bool on) {
    // A request left earlier is older than this write.
    parts.requests.dout[n].store(LoopRequests::kNone);
    Live().DOut[n] = on;
}

bool RobotLoop::LoopSetDOut(int n, bool on) {
    const int brake = copies.Brake().brakeDOutChannel;
    if (IsValidIONum(brake) && n == brake && on != parts.safety.BrakeReleased()) {
        Log()->addFormat("RobotMaster: DOut %d is the brake output, only the safety logic sets it: %s refused", n,
                         on ? "release" : "engage");
        char text[40];
        std::snprintf(text, sizeof text, "DOut %d is the brake: refused", n);
        LoopShow(text);
        return false;
    }
    // A digital gripper follows its open/close output.
    const RobotKinematic* k = parts.devices.kinematic.get();
    if (k != nullptr && n == k->tool.ChannelOpenClose && TextIs(k->tool.protocol, "digital")) {
        LoopSetGripper(on ? 100.0f : 0.0f);
    }
    // The brake output itself follows the latch's brake (KeepBrakeOutput).
    if (n != brake) LoopWriteDOut(n, on);
    return true;
}

void RobotLoop::LoopSetGripper(float percent) {
    if (!parts.devices.kinematic || parts.interpreters.mainIpo.GetRunState() != IPO::RUNSTATE_STOPPED ||
        parts.interpreters.logicIpo.GetRunState() != IPO::RUNSTATE_STOPPED ||
        parts.interpreters.moveToIpo.GetRunState() != IPO::RUNSTATE_STOPPED) {
        return;
    }
    if (IsEStopLatched()) {
        Log()->add(!parts.safety.IsLatched() && IsEStopInputUnread()
                       ? "RobotMaster: Gripper move requested but E-Stop input not read yet"
                       : "RobotMaster: Gripper move requested but E-Stop detected");
        return;
    }
    parts.requests.gripperPending.store(false);
    parts.devices.kinematic->tool.SetTargetValue(percent);
    parts.devices.kinematic->tool.UpdateNoVel();
}

void RobotLoop::LoopSetBrake(bool release, bool immediately) {
    const int channel = copies.Brake().brakeDOutChannel;
    if (!IsValidIONum(channel)) return;
    const SafetyLatch::BrakeChange change = parts.safety.SetBrake(release, immediately);
    Log()->add(change.line);
    if (change.write) LoopWriteDOut(channel, change.level);
}

void RobotLoop::LoopResetVelocities() {
    parts.requests.resetVelocities.store(false);
    parts.requests.velocitiesPending.store(false);
    for (float& v : Live().jointVel) v = 0.0f;
    // A PLC must not re-apply an old speed.
    host.ExternalVelocities().ResetExternalJointVelocities();
}

void RobotLoop::LoopRestoreProgramVelocities() { RestoreProgramVelocities(Live()); }

// ---------------------------------------------------------------- reference all (8)

void RobotLoop::ReferenceAllStep(std::uint64_t now) {
    // A command arms the sequence by raising the restart before the active flag.
    if (parts.requests.restartReferenceAll.exchange(false)) referenceAll.Restart();
    if (!parts.sequences.referenceAllActive.load()) return;
    // A step's reference command runs beside the loop: the sequence waits for it.
    if (parts.sequences.referenceStepPending.load()) return;
    // A step (and the end) waits until the joint of the last step has finished; one whose
    // referencing failed ends the sequence there.
    const int lastJoint = referenceAll.LastJoint();
    if (lastJoint >= 0 && parts.devices.hardware->IsAxisModule(lastJoint)) {
        const Hardware::jointData& last = parts.devices.hardware->GetJointData(lastJoint);
        if (last.referencingFailed.load() != 0) {
            Log()->addFormat("Reference all stopped: referencing of joint %d failed", lastJoint);
            LoopShow("Ref All stopped");
            parts.sequences.referenceAllActive.store(false);
            referenceAll.Finish();
            return;
        }
        if (last.referencing.load() != 0) return;
    }
    const PLCInterfaceNumbers& plc = copies.Plc();
    const int step = referenceAll.Step();
    if (step >= 0 && step <= 8) {
        const long long elapsedSeconds = static_cast<long long>(now / 1000000ULL) -
                                         static_cast<long long>(referenceAll.StepStart() / 1000000ULL);
        if (elapsedSeconds >= plc.RefDelay[step]) {
            const int joint = plc.JointToRef[step];
            // The settings come from outside: the module is checked before its error code.
            if (joint >= 0 && parts.devices.hardware->IsAxisModule(joint)) {
                const int code = parts.devices.hardware->GetJointData(joint).errorCode.load();
                if (code == 0 || referenceAll.ErrorWaits() > 9) {
                    parts.sequences.referenceStepPending.store(true);
                    if (!PostDriveCommand(LoopDriveCommand::ReferenceJoint, joint)) {
                        parts.sequences.referenceStepPending.store(false);  // tried again next cycle
                        return;
                    }
                    if (referenceAll.ErrorWaits() < 10) {
                        Log()->add("Referencing joint", joint);
                    } else {
                        Log()->addFormat("Referencing joint %d despite error code %d", joint, code);
                    }
                    referenceAll.Advance(joint, now);
                } else {
                    referenceAll.WaitForError();
                }
            } else {
                referenceAll.SkipToEnd();
            }
        }
    }
    if (referenceAll.IsOver()) {
        parts.sequences.referenceAllActive.store(false);
        referenceAll.Finish();
        // Drives that stay in their referencing mode would want the operator's second Enable
        // before a start: the controller gives it (a reset, then the enable).
        if (parts.devices.hardware->LeftInReferencingMode() && !IsEStopLatched()) {
            Log()->add("Reference all done: the drives back to their operating mode (reset and enable)");
            (void)PostDriveCommand(LoopDriveCommand::ResetAndEnable);
        }
    }
}

// ---------------------------------------------------------------- delayed brake (9)

void RobotLoop::DelayedBrakeStep(std::uint64_t now) {
    if (!parts.safety.BrakeReleasePending()) return;
    // The delay runs on the loop's clock from the cycle that first sees the request.
    const std::uint64_t elapsedUs = brakeDelay.ElapsedUs(parts.safety.BrakeReleaseRequests(), now);
    const long long elapsedMs = static_cast<long long>(elapsedUs / 1000U);
    if (elapsedMs > copies.Brake().brakeDelayMS && IsDriveReady()) {
        LoopSetBrake(true, true);
        parts.safety.DropPendingRelease();
    }
}

// ---------------------------------------------------------------- error change (10)

void RobotLoop::ErrorChangeStep() {
    const std::string& text = Live().errorText;
    const bool changed = text != Live().previousErrorText;
    const bool referencing = parts.devices.hardware->IsReferencing();
    if (!changed && !(referenceAll.WasReferencing() && !referencing)) return;

    const bool keep = (referencing && TextIs(text, "_MNE_LAG")) || TextIs(text, "NoError") ||
                      TextIs(text, "_MNE") || TextIs(text, "operation_enabled") ||
                      TextIs(text, "Homing") || TextIs(text, "switched_on") || TextIs(text, "n/a");
    // A fault while the robot moves brakes it to rest first; the outputs and the brake follow.
    const bool braking = changed && !IsLiveErrorFree() && BeginFaultStop();
    if (!keep) {
        parts.sequences.referenceAllActive.store(false);
        if (braking) {
            faultStop.DeferOutputsReset();
        } else {
            LoopResetOutputsOnError(true);
            Log()->addFormat("RobotMaster: Resetting DOuts on error (main loop), error state: %s", text.c_str());
        }
    }
    referenceAll.SetReferencing(referencing);
    Live().previousErrorText.assign(text);
}

// ---------------------------------------------------------------- hardware error (12)

void RobotLoop::HardwareErrorStep() {
    // Only running interpreters are stopped; the texts are built only then. The stops are
    // posted: they halt the interpreters in this cycle whatever another thread holds.
    if (parts.interpreters.mainIpo.IsReplayRunning()) {
        PostErrorStateProgram(IPO::STOP_ERROR, true, "Hardware error " + Live().errorText);
    }
    if (parts.interpreters.moveToIpo.IsReplayRunning()) {
        parts.interpreters.moveToIpo.PostStop(IPO::STOP_ERROR, ("Hardware error " + Live().errorText).c_str());
        parts.interpreters.moveToIpo.PostDeleteAll();
    }
    Live().kinState = 99;
    LoopResetVelocities();
}

// ---------------------------------------------------------------- outputs (15, 16)

void RobotLoop::PLCOutputsStep() {
    const PLCInterfaceNumbers& plc = copies.Plc();
    if (!plc.Active) return;
    // Not ready from the e-stop's opening until it is reset.
    const bool ready = IsDriveReady() && !IsEStopLatched();
    const bool running = parts.interpreters.mainIpo.IsReplayRunning();
    auto write = [this](int n, bool value) {
        if (IsValidIONum(n)) Live().DOut[n] = value;
    };
    write(plc.NoFaultNumber, ready);
    write(plc.FaultNumber, !ready);
    write(plc.ProgramRunningNumber, running);
    write(plc.ProgramNotRunningNumber, ready && !running);
    write(plc.RobotIsReferenced, parts.devices.hardware->IsReferenced());
}

void RobotLoop::DigitalGripperStep() {
    const Tool& tool = parts.devices.kinematic->tool;
    if (!TextIs(tool.protocol, "digital")) return;
    if (!IsValidIONum(tool.ChannelEnable) || !IsValidIONum(tool.ChannelOpenClose)) return;
    Live().DOut[tool.ChannelEnable] = true;
    Live().DOut[tool.ChannelOpenClose] = Live().gripper[0] > 50.0f;
}

void RobotLoop::DigitalIOStep() {
    SendOutputs();
    parts.devices.hardware->GetDigitalIORail(Live().DIn);
}

bool RobotLoop::KeepBrakeOutput(DataTypes::RobotState& state, const char* writer, const char* consequence) {
    const int brake = copies.Brake().brakeDOutChannel;
    if (!IsValidIONum(brake)) return false;
    const bool released = parts.safety.BrakeReleased();
    if (state.DOut[brake] == released) return false;
    state.DOut[brake] = released;
    if (writer != nullptr) {
        Log()->addFormat("RobotMaster: DOut %d is the brake output, only the safety logic sets it: %s by %s refused%s",
                         brake, released ? "engage" : "release", writer, consequence);
    }
    return true;
}

void RobotLoop::SendOutputs() {
    // Whatever wrote the outputs this cycle, the brake output is the safety logic's.
    const bool overridden =
        KeepBrakeOutput(Live(), outputs.OverrideReported() ? nullptr : "an output setting");
    outputs.SetOverrideReported(overridden);
    outputs.MarkSent();
    SendOutputsOf(Live());
}

void RobotLoop::SendOutputsOf(const DataTypes::RobotState& state) {
    Hardware::HardwareProtocol& hw = *parts.devices.hardware;
    // Every output every cycle; 50..63 have no hardware.
    for (int n = 0; n < 50; ++n) {
        const bool value = state.DOut[n];
        if (n < 10) {
            hw.SetIO(0, n, value);
        } else if (n < 20) {
            hw.SetIO(3, n - 10, value);
        } else {
            hw.SetRailIO(n / 10 - 2, n % 10, value);
        }
    }
    // What the brake output that just went out does until the next cycle's.
    const int brake = copies.Brake().brakeDOutChannel;
    outputs.BrakeHandedOver(IsValidIONum(brake) && state.DOut[brake]);
}

bool RobotLoop::BrakeHolds() const {
    return IsValidIONum(copies.Brake().brakeDOutChannel) && !outputs.BrakeReleasedSent();
}

bool RobotLoop::BrakeEngaged() const {
    return IsValidIONum(copies.Brake().brakeDOutChannel) && (!outputs.BrakeReleasedSent() || !parts.safety.BrakeReleased());
}

void RobotLoop::EStopStep(const bool* inputs) {
    const int channel = copies.Brake().eStopDInChannel;
    // A reset or an enable asked to release: only with the circuit closed, else dropped (a
    // later closing of the circuit releases nothing by itself). Without a monitored input,
    // or before its module has answered, nothing is released: the latch (kept with its own
    // input) ends only with a closed reading of that input.
    const bool releaseAsked = parts.safety.TakeReleaseRequest();
    if (!IsValidIONum(channel)) return;
    if (!parts.devices.hardware->IsDigitalInputRead(channel)) {
        // Until the module's first answer the input is neither open nor closed: nothing is
        // logged or reset, and starts and motion are refused as not read yet.
        parts.safety.SetInputRead(false);
        return;
    }
    parts.safety.SetInputRead(true);
    bool silent = false;
    const bool level = EStopClosed(inputs, &silent);
    // An open reading after the set-point step takes that step back (latched or not); a
    // silent module's does not: the motion brakes to rest from where it is.
    if (!level && !silent && setPoint.StepDone()) setPoint.RequestTakeBack();
    const bool first = eStop.MarkRead();
    if (first || level != parts.safety.InputClosed()) {
        parts.safety.SetInput(level);
        if (!level && silent) {
            EStopSuspected();
        } else if (!level) {
            EStopOpened(nullptr);
        } else if (!first && parts.safety.IsLatched()) {
            Log()->add("RobotMaster: E-Stop circuit closed again, reset or enable to release");
        }
    } else if (!level && !silent && eStop.IsBraking()) {
        // The module answers again and reads the circuit open: no more braking, held now.
        EStopOpened(nullptr);
    }
    if (releaseAsked && parts.safety.IsLatched()) EStopRelease(level);
}

bool RobotLoop::EStopClosed(const bool* inputs, bool* silent) const {
    // A module that has stopped answering cannot tell an opened circuit: its input counts as
    // open until its answers are back.
    *silent = parts.devices.hardware->IsDigitalInputSilent(copies.Brake().eStopDInChannel);
    return inputs[copies.Brake().eStopDInChannel] && !*silent;
}

void RobotLoop::ReadEStopInput() { EStopStep(eStop.ReadInputsOver(Live().DIn, *parts.devices.hardware)); }

void RobotLoop::EStopHaltDrives(const char* reason, bool brakingFirst) {
    if (reason == nullptr) {
        Log()->add("RobotMaster: ***** ESTOP DETECTED! ***** Resetting outputs and applying brake!");
    } else if (brakingFirst) {
        Log()->addFormat("RobotMaster: ***** ESTOP DETECTED! ***** Braking to rest, then resetting outputs and "
                         "applying brake! (E-Stop input DIn %d: %s)",
                         copies.Brake().eStopDInChannel + 1, reason);
    } else {
        Log()->addFormat("RobotMaster: ***** ESTOP DETECTED! ***** Resetting outputs and applying brake! "
                         "(E-Stop input DIn %d: %s)",
                         copies.Brake().eStopDInChannel + 1, reason);
    }
    // A drive command running beside the loop enables nothing more and starts no search.
    parts.devices.hardware->AbortCommand();
    parts.devices.hardware->StopReferencing();  // every homing stops at once
}

void RobotLoop::EStopOpened(const char* reason) {
    EStopHaltDrives(reason);
    LoopResetOutputsOnError(true);
    // Latched before the programs are paused: a start on another thread either sees the
    // latch after its start and gives way, or is paused below (StartUnlessEStop).
    const bool earlier = parts.safety.Latch();
    // Opened after this cycle's outputs were handed over: they go again with the brake
    // engaged, so that the I/O frame of this cycle carries it.
    outputs.ResendIfSent();
    // Still latched from an earlier opening; one the robot was braking for holds now.
    const bool braking = eStop.EndBraking();
    if (earlier && !braking) return;
    EStopStopMotion();
}

void RobotLoop::EStopSuspected() {
    // The circuit may be open: every start is refused from now on, a drive command running
    // beside the loop is ended and every homing stopped, while the motion brakes to rest
    // within the joints' limits; the outputs and the brake follow at rest (EStopBrakingStep).
    EStopHaltDrives(kEStopSilentReason, eStop.IsBraking() || !parts.safety.IsLatched());
    const bool earlier = parts.safety.Latch();
    if (earlier || eStop.IsBraking()) return;  // held already, or braking for it
    eStop.BeginBraking(cycleClock != nullptr ? cycleClock->NowMicros() : 0);
    // Programs and moves brake along their path as a pause does; a jog brakes at its jog
    // deceleration (its input is dropped while braking).
    PostPauseProgramControlled(IPO::STOP_PLC);
    parts.sequences.referenceAllActive.store(false);
    for (auto& value : parts.inputs.jogValues) value.store(0.0f);
}

void RobotLoop::EStopBrakingStep() {
    if (!eStop.IsBraking()) return;
    const JogAccelControlJoint& joint = parts.devices.jogRampJoint;
    const JogAccelControlCart& cart = parts.devices.jogRampCart;
    bool jogging = cart.on && (cart.curTrans != 0.0 || cart.curRot != 0.0);
    for (double v : joint.cur) jogging = jogging || (joint.on && v != 0.0);
    // A jog ramp left running by a cycle that did not jog (held for a drive error) moves nothing.
    float joints[kNrJoints];
    parts.devices.kinematic->GetJoints(joints);
    const bool moved = !std::equal(std::begin(joints), std::end(joints), setPoint.StartJoints());
    const bool moving = parts.interpreters.mainIpo.IsReplayRunning() || parts.interpreters.moveToIpo.IsReplayRunning() ||
                        parts.interpreters.mainIpo.IsControlledHaltPending() || parts.interpreters.moveToIpo.IsControlledHaltPending() ||
                        (jogging && moved);
    const std::uint64_t since = eStop.BrakingSince();
    const std::uint64_t now = cycleClock != nullptr ? cycleClock->NowMicros() : since;
    const std::uint64_t boundUs = BrakingBoundUs();
    const bool overdue = now - since > boundUs;
    if (moving && !overdue) return;
    eStop.EndBraking();
    if (overdue) {
        Log()->addFormat("RobotMaster: E-Stop input's module silent: still moving after %d ms of braking, held now",
                         static_cast<int>(boundUs / 1000ULL));
        EStopStopMotion();
    } else {
        Log()->add("RobotMaster: E-Stop input's module silent: at rest, resetting outputs and applying brake");
        parts.devices.jogRampJoint.Reset();
        parts.devices.jogRampCart.Reset();
    }
    LoopResetOutputsOnError(true);
}

void RobotLoop::HeldEStopStep() {
    const int channel = copies.Brake().eStopDInChannel;
    Hardware::HardwareProtocol& hw = *parts.devices.hardware;
    // Only an opening acts here; the first reading, a closing and a release wait for the
    // next full cycle, which sees them as it always does.
    if (!IsValidIONum(channel) || !eStop.IsRead() || !parts.safety.InputClosed()) return;
    if (!hw.IsDigitalInputRead(channel)) return;
    DataTypes::RobotState& target = held.Target();
    bool silent = false;
    if (EStopClosed(eStop.ReadInputsOver(target.DIn, hw), &silent)) return;
    parts.safety.SetInput(false);
    // Held cycles send no motion: a silent module holds at once, as an open circuit does.
    eStop.EndBraking();
    EStopHaltDrives(silent ? kEStopSilentReason : nullptr);
    // This cycle's frame carries the brake engaged and the on-error outputs.
    for (int n = 0; n < DataTypes::RobotState::maxIOs; ++n) {
        const DOutTargetState state = copies.DoutOnError(n);
        if (state == DOutTrue) {
            target.DOut[n] = true;
        } else if (state == DOutFalse) {
            target.DOut[n] = false;
        }
    }
    parts.safety.EngageBrake();
    eStop.NoteHeldOpening(parts.safety.Latch());
}

void RobotLoop::HeldEStopFollowUp() {
    bool wasLatched = false;
    if (!eStop.TakeHeldOpening(&wasLatched)) return;
    LoopResetOutputsOnError(true);
    if (!wasLatched) EStopStopMotion();
}

void RobotLoop::EStopStopMotion() {
    // Motion stops here: the programs are paused (the move-to motion stopped), jog input
    // and velocities are dropped, and the set-point stays where it is until the release.
    PostPauseProgram(IPO::STOP_PLC);
    parts.sequences.referenceAllActive.store(false);
    for (auto& value : parts.inputs.jogValues) value.store(0.0f);
    parts.devices.jogRampJoint.Reset();
    parts.devices.jogRampCart.Reset();
}

void RobotLoop::EStopRelease(bool circuitClosed) {
    if (!circuitClosed) return;
    parts.safety.Release();
    eStop.EndBraking();
    Log()->add("RobotMaster: E-Stop released");
    // Nothing moves by itself after the release: a motion left in the move-to interpreter
    // is dropped, and the brake is lifted (after its delay) only for enabled drives.
    PostStopMoveTo(IPO::STOP_USER);
    if (parts.devices.hardware->GetMotorEnabled() && !parts.safety.BrakeReleasePending()) LoopSetBrake(true, false);
}

void RobotLoop::RestoreCycleSetPoint() {
    // The joints the set-point step started from, as the robot was last sent them: the step
    // leaves no trace, and nothing moves on (velocities 0).
    try {
        parts.devices.kinematic->SetJoints(setPoint.StartJoints(), true);
    } catch (...) {
        // The joints were accepted when the last cycle applied them; the copy below stands.
    }
    const float* start = setPoint.StartJoints();
    std::copy(start, start + kNrJoints, std::begin(Live().jointSet));
    for (float& v : Live().jointVel) v = 0.0f;
    setPoint.TakenBack();
}

// ---------------------------------------------------------------- PLC input signals (17)

void RobotLoop::PLCInputSignalsStep() {
    const PLCInterfaceNumbers& plc = copies.Plc();
    if (!plc.Active) return;
    for (int signal = 0; signal < kSignals; ++signal) {
        const int input = SignalInput(plc, signal);
        if (!IsValidIONum(input)) continue;
        const bool level = Live().DIn[input];
        if (plcInputs.Rises(signal, level)) {
            // The actions are commands: with the command mutex busy the edge is kept for
            // the next cycle.
            TriedCommandLock lock(host);
            if (!lock.Acquired()) continue;
            PLCSignalAction(signal);
        }
        plcInputs.Remember(signal, level);
    }
}

void RobotLoop::PLCSignalAction(int signal) {
    LogSingleton* log = Log();
    if (signal != kShutdown && IsEStopDetected()) {
        if (IsEStopInputUnread()) {
            // "<signal> requested but E-Stop input not read yet"
            const char* text = kEStopRefusal[signal];
            const char* tail = std::strstr(text, "E-Stop detected");
            const int head = tail != nullptr ? static_cast<int>(tail - text) : static_cast<int>(std::strlen(text));
            log->addFormat("%.*sE-Stop input not read yet", head, text);
        } else {
            log->add(kEStopRefusal[signal]);
        }
        return;
    }
    Hardware::HardwareProtocol& hw = *parts.devices.hardware;
    const bool mainRunning = parts.interpreters.mainIpo.IsReplayRunning();
    const int mainRunState = parts.interpreters.mainIpo.GetRunState();
    switch (signal) {
        case kEnable:
            PostErrorStateProgram(IPO::STOP_PLC, false, std::string());
            if (!hw.GetMotorEnabled()) {
                log->add("PLCInterface: Enable");
                LoopNotify("PLC: Enable");
                PostDriveCommand(LoopDriveCommand::ResetAndEnable);
            } else {
                log->add("PLCInterface: Reset");
                LoopNotify("PLC: Reset");
                PostDriveCommand(LoopDriveCommand::Reset);
            }
            break;
        case kPlay:
            if (mainRunning) {
                log->add("PLCInterface: Stop");
                LoopNotify("PLC: Stop");
                PostStopProgramControlled(IPO::STOP_PLC);
            } else {
                log->add("PLCInterface: Play");
                LoopNotify("PLC: Play");
                host.StartProgram();
            }
            break;
        case kPause:
            if (mainRunState == IPO::RUNSTATE_PAUSED) {
                log->add("PLCInterface: Continue");
                LoopNotify("PLC: Continue");
                host.StartProgram();
            } else if (mainRunState == IPO::RUNSTATE_RUNNING) {
                log->add("PLCInterface: Pause");
                LoopNotify("PLC: Pause");
                PostPauseProgramControlled(IPO::STOP_PLC);
            }
            break;
        case kRequestReference:
            log->add("PLCInterface: Starting Reference All Joints");
            LoopNotify("PLC: RefAll");
            if (mainRunning) PostStopProgramControlled(IPO::STOP_PLC);
            referenceAll.Restart();
            parts.sequences.referenceAllActive.store(true);
            break;
        case kShutdown:
            log->add("PLCInterface: Shutting down the system");
            LoopNotify("PLC: Shutdown");
            if (mainRunning) PostStopProgramControlled(IPO::STOP_PLC);
            // Counters, project write and the power-off command run off the loop.
            parts.loopOutbox.RequestShutdown();
            break;
        case kAltStart: {
            const bool referencingNeeded = hw.IsReferencingMandatory() && !hw.IsReferenced();
            if (!hw.GetMotorEnabled()) {
                log->add("PLCInterface: AltStart - Reset/Enable");
                LoopNotify("PLC: Reset/Enable");
                PostDriveCommand(LoopDriveCommand::ResetAndEnable);
            } else if (referencingNeeded) {
                if (!parts.sequences.referenceAllActive.load()) {
                    log->add("PLCInterface: AltStart - RefAll");
                    LoopNotify("PLC: RefAll");
                    if (mainRunning) PostStopProgramControlled(IPO::STOP_PLC);
                    referenceAll.Restart();
                    parts.sequences.referenceAllActive.store(true);
                } else {
                    log->add("PLCInterface: RefAll already running");
                    LoopNotify("RefAll already running");
                }
            } else if (!mainRunning) {
                log->add("PLCInterface: AltStart - StartProgram");
                LoopNotify("PLC: Start");
                host.StartProgram();
            }
            break;
        }
        default:  // AltStop
            if (mainRunState == IPO::RUNSTATE_RUNNING) {
                log->add("PLCInterface: AltStop - Pause");
                LoopNotify("PLC: Pause");
                PostPauseProgramControlled(IPO::STOP_PLC);
            } else if (mainRunState == IPO::RUNSTATE_PAUSED) {
                LoopNotify("PLC: Stop");
                PostStopProgramControlled(IPO::STOP_PLC);
            } else {
                LoopNotify("PLC: Reset");
                PostDriveCommand(LoopDriveCommand::Reset);
            }
            break;
    }
}
