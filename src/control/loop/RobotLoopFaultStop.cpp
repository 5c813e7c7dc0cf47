// Robot loop steps for a suspected drive fault and for the end of a motion: a fault seen
// while the robot moves brakes the joints that still follow to rest along the path before the
// brake engages, a suspected drive keeps its set-point until it is switched off, and a
// motion's end waits (bounded) until every joint stands at its target.
#include "control/loop/RobotLoop.h"

#include "core/LogSingleton.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

bool Moving(const IPO& ipo) { return ipo.IsReplayRunning() || ipo.IsControlledHaltPending(); }

}  // namespace

std::uint64_t RobotLoop::BrakingBoundUs() const {
    const JogAccelControlJoint& joint = parts.devices.jogRampJoint;
    double jogSeconds = 0.0;
    for (int i = 0; i < kNrJoints; ++i) {
        if (joint.on && joint.dec[i] > 0.0) {
            jogSeconds = std::max(jogSeconds, parts.config.jointMaxVelocity[i] * parts.config.jogVelJoint / joint.dec[i]);
        }
    }
    const int haltMs = std::max(parts.interpreters.mainIpo.ControlledHaltBoundMs(),
                                parts.interpreters.moveToIpo.ControlledHaltBoundMs());
    return std::max(static_cast<std::uint64_t>(haltMs) * 1000ULL,
                    static_cast<std::uint64_t>(jogSeconds * 2.0e6) + 500000ULL);
}

bool RobotLoop::SuspectDriveLatched() const {
    const Hardware::HardwareProtocol& hw = *parts.devices.hardware;
    if (hw.FirstFollowingError() >= 0) return true;
    const int record = hw.FirstPositionFault();
    return record >= 0 && hw.GetPositionFault(record) == Hardware::PositionFaultImplausibleStep;
}

bool RobotLoop::BeginFaultStop(const char* reason) {
    if (faultStop.IsActive()) return true;
    IPO& main = parts.interpreters.mainIpo;
    IPO& moveTo = parts.interpreters.moveToIpo;
    const bool moving = Moving(main) || Moving(moveTo) || parts.sequences.jogMoving.load();
    // An open e-stop holds at once; debug mode does not stop for drive errors.
    if (!moving || parts.config.DebugMode || (IsEStopLatched() && !eStop.IsBraking())) return false;
    faultStop.Begin(cycleClock != nullptr ? cycleClock->NowMicros() : 0);
    const char* error = reason != nullptr ? reason : Live().errorText.c_str();
    Log()->addFormat("RobotMaster: drive fault while moving (error state: %s): braking to rest along the path, "
                     "then the brake",
                     error);
    // No allocation on the loop thread: the reason goes out of a buffer of its own.
    char text[192];
    std::snprintf(text, sizeof text, "Hardware error %s", error);
    // A move ends; a program stops or pauses as its error setting says, both along the path.
    if (Moving(moveTo)) moveTo.PostStopControlled(IPO::STOP_ERROR, text);
    if (Moving(main)) {
        if (main.GetStopOnError()) {
            main.PostStopControlled(IPO::STOP_ERROR, text);
            LoopResetVelocities();
        } else {
            PostPauseProgramControlled(IPO::STOP_ERROR);
        }
    }
    // A jog brakes at its deceleration; its input is dropped until the operator jogs again.
    for (auto& value : parts.inputs.jogValues) value.store(0.0f);
    jog.Drop();
    parts.sequences.referenceAllActive.store(false);
    return true;
}

void RobotLoop::FaultStopSetPoint() {
    IPO& main = parts.interpreters.mainIpo;
    IPO& moveTo = parts.interpreters.moveToIpo;
    if (IsEStopLatched() && !eStop.IsBraking()) {
        // An open e-stop holds the set-point where it is.
        for (float& v : Live().jointVel) v = 0.0f;
        return;
    }
    if (Moving(main)) {
        InterpreterSetPoint(main);
        return;
    }
    if (Moving(moveTo)) {
        InterpreterSetPoint(moveTo);
        return;
    }
    Hardware::HardwareProtocol& hw = *parts.devices.hardware;
    const bool cartAllowed = !(hw.GetConnectionStatus() && hw.IsReferencingMandatory() && !hw.IsReferenced());
    switch (parts.inputs.motionType.load()) {
        case MOTION_ROBOT_JOINT: JogJoint(); break;
        case MOTION_ROBOT_CART_BASE:
        case MOTION_ROBOT_CART_TOOL:
            if (cartAllowed) BrakeCartesianJog();
            break;
        default: break;
    }
}

void RobotLoop::BrakeCartesianJog() {
    // Along the Cartesian path every joint would have to go on with the faulted one held
    // apart, and the others would stop at whatever speed that asks of them: each brakes in
    // joint space instead, from the speed it was last sent, within its jog deceleration.
    const JogAccelControlJoint& ramp = parts.devices.jogRampJoint;
    if (!cartBrake.IsActive()) cartBrake.Start(setPoint.LastJointSpeeds());
    const double dt = static_cast<double>(std::max(1, parts.config.CycleTimeMS.load())) / 1000.0;
    double speeds[kNrJoints] = {};
    // Without jog ramps a released jog stops at once; so does this one.
    const bool moving = ramp.on ? cartBrake.Step(ramp.dec, dt, speeds) : false;
    if (!ramp.on) cartBrake.Stop();
    float next[kNrJoints];
    parts.devices.kinematic->GetJoints(next);
    for (int i = 0; i < kNrJoints; ++i) next[i] = static_cast<float>(next[i] + speeds[i] * dt);
    if (moving) jog.MarkMoved();
    SetJogJoints(next);
    ExternalVelocityAxes();
}

void RobotLoop::HoldFaultedJoints(bool braking) {
    Hardware::HardwareProtocol& hw = *parts.devices.hardware;
    RobotKinematic& kinematic = *parts.devices.kinematic;
    float joints[kNrJoints];
    kinematic.GetJoints(joints);
    bool changed = false;
    for (int slot = 0; slot < kNrJoints; ++slot) {
        const int record = hw.RecordOfJointSlot(slot);
        if (record < 0 || !hw.IsAxisModule(record)) {
            faultedJoints.Release(slot);
            continue;
        }
        const Hardware::jointData& r = hw.GetJointData(record);
        // A silent drive's last answer is stale: its set-point brakes along the path with the
        // others rather than stopping in one cycle.
        if (r.notAnswering.load() != 0) continue;
        // Only a drive that takes position set-points; homing sets its own.
        if (r.answered.load() == 0 || r.jointMode.load() != Hardware::JointModePosition ||
            r.referencing.load() != 0 || r.referenceSent.load() != 0) {
            continue;
        }
        const float measured = Live().jointAct[slot];
        const bool suspect = r.followingError.load() != 0 ||
                             r.positionFault.load() == Hardware::PositionFaultImplausibleStep;
        if (suspect && r.enabled.load() == 1) {
            // Powered, it is never sent toward its reading: a creeping drive would be rocked
            // against the brake, a healthy one sent to a wrong reading, a runaway chased.
            const float held = faultedJoints.Hold(slot, setPoint.StartJoints()[slot], measured);
            if (joints[slot] != held) {
                joints[slot] = held;
                changed = true;
            }
            if (faultedJoints.DisableSent(slot)) continue;
            const bool runaway = faultedJoints.Runaway(slot, measured, hw.FollowingWindow(record));
            if (braking && !runaway) continue;
            hw.DisableDrive(record);
            faultedJoints.MarkDisableSent(slot);
            Log()->addFormat("RobotMaster: joint %d drive disabled (%s), set-point kept at %.2f, measured %.2f",
                             slot + 1, runaway ? "its error keeps growing" : "at rest", static_cast<double>(held),
                             static_cast<double>(measured));
            continue;
        }
        if (!suspect) faultedJoints.Release(slot);
        // A reading that is not trusted is never taken over.
        if (r.positionFault.load() != Hardware::PositionFaultNone) continue;
        if (!std::isfinite(measured) || joints[slot] == measured) continue;
        // A drive that is off is set where it stands, so that an enable re-arms it with no
        // gap; while the others brake, once it is clearly behind.
        const bool off = r.enabled.load() != 1 &&
                         (!braking || std::fabs(joints[slot] - measured) > hw.FollowingWindow(record));
        if (!off) continue;
        joints[slot] = measured;
        changed = true;
    }
    if (!changed) return;
    try {
        kinematic.ResetLastJoints(joints);
        kinematic.SetJoints(joints, false);
    } catch (...) {
        // No pose for these joints: the kinematic still holds them (ResetLastJoints).
    }
}

void RobotLoop::FaultStopStep() {
    if (!faultStop.IsActive()) return;
    IPO& main = parts.interpreters.mainIpo;
    IPO& moveTo = parts.interpreters.moveToIpo;
    const bool moving = Moving(main) || Moving(moveTo) || jog.Moved();
    const std::uint64_t since = faultStop.Since();
    const std::uint64_t now = cycleClock != nullptr ? cycleClock->NowMicros() : since;
    const std::uint64_t boundUs = BrakingBoundUs();
    const bool overdue = now - since > boundUs;
    if (moving && !overdue) return;
    faultStop.End();
    if (overdue) {
        Log()->addFormat("RobotMaster: drive fault: still moving after %d ms of braking, held now",
                         static_cast<int>(boundUs / 1000ULL));
        PostPauseProgram(IPO::STOP_ERROR);
        PostStopMoveTo(IPO::STOP_ERROR);
    } else {
        Log()->add("RobotMaster: drive fault: at rest, the brake follows");
    }
    if (moveTo.IsProgramLoaded()) moveTo.PostDeleteAll();
    parts.devices.jogRampJoint.Reset();
    parts.devices.jogRampCart.Reset();
    if (!faultStop.TakeOutputsReset()) return;
    LoopResetOutputsOnError(true);
    Log()->addFormat("RobotMaster: Resetting DOuts on error (main loop), error state: %s",
                     Live().errorText.c_str());
}

// ---------------------------------------------------------------- the end of a motion

bool RobotLoop::AtTarget(const DataTypes::RobotState& state) {
    if (parts.config.DebugMode || !parts.devices.hardware) return true;
    const int record = parts.devices.hardware->FirstOutOfPosition(state.jointSet);
    if (record < 0) {
        endWait.Reached();
        return true;
    }
    if (cycleClock == nullptr) return false;
    // The wait counts from the first cycle that asked; a gap in the asking (a pause, a
    // stall) starts it again.
    const std::uint64_t now = cycleClock->NowMicros();
    const std::uint64_t period = static_cast<std::uint64_t>(std::max(1, parts.config.CycleTimeMS.load())) * 1000ULL;
    endWait.NotYet(record, now, period);
    return false;
}

void RobotLoop::EndWaitStep(IPO& ipo) {
    const int record = endWait.TakeOverdue();
    if (record < 0) return;
    const bool main = &ipo == &parts.interpreters.mainIpo;
    char text[64];
    EndOverdue(record, main ? "the program" : "the move", text, sizeof text);
    if (main) {
        PostErrorStateProgram(IPO::STOP_ERROR, true, text);
    } else {
        ipo.PostStop(IPO::STOP_ERROR, text);
    }
}

void RobotLoop::EndOverdue(int record, const char* what, char* text, std::size_t size) {
    Hardware::HardwareProtocol& hw = *parts.devices.hardware;
    const int slot = hw.JointSlotOfRecord(record);
    const Hardware::jointData& r = hw.GetJointData(record);
    const float target = slot >= 0 ? Live().jointSet[slot] : 0.0f;
    char line[200];
    std::snprintf(line, sizeof line,
                  "RobotMaster: joint %d not in position %.1f s after the end of its motion: set to %.2f, measured "
                  "%.2f (window %.3f), %s ended in error",
                  slot + 1, static_cast<double>(kEndWaitUs) / 1.0e6, static_cast<double>(target),
                  static_cast<double>(r.measured.load()), static_cast<double>(hw.InPositionWindow(record)), what);
    Log()->add(line);
    // A drive fault to whoever reads the module errors (the PLC), until a reset; after a jog
    // there is no program or move to put in error.
    hw.MarkNotInPosition(record);
    std::snprintf(text, size, "Joint %d not in position", slot + 1);
    LoopShow(text);
}

void RobotLoop::JogEndStep() {
    if (jog.Moved()) {
        // The wait counts from the jog's rest, not from an earlier one it moved on from.
        jog.AwaitEnd(true);
        endWait.Reached();
        return;
    }
    if (!jog.EndAwaited()) return;
    IPO& main = parts.interpreters.mainIpo;
    IPO& moveTo = parts.interpreters.moveToIpo;
    // Whatever took over (a fault, the e-stop, a program or move) has its own end.
    if (faultStop.IsActive() || (!parts.config.DebugMode && !IsLiveErrorFree()) || IsEStopLatched() ||
        Moving(main) || Moving(moveTo)) {
        jog.AwaitEnd(false);
        endWait.Reached();
        return;
    }
    if (AtTarget(Live())) {
        jog.AwaitEnd(false);
        return;
    }
    const int record = endWait.TakeOverdue();
    if (record < 0) return;
    jog.AwaitEnd(false);
    char text[64];
    EndOverdue(record, "the jog", text, sizeof text);
}
