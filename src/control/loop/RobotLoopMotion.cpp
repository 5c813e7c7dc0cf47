// Robot loop steps that move the robot: operation modes, the choice of the set-point source,
// interpreter set-points, joint and Cartesian jog, the logic program, the tool, the
// hardware read-back and exchange, and the published run state.
#include "control/loop/RobotLoop.h"

#include "kinematics/KinematicErrorTexts.h"

#include "core/LogSingleton.h"
#include "motion/JogLimitBrake.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

bool TextIs(const std::string& text, const char* value) { return text.compare(value) == 0; }

}  // namespace

bool RobotLoop::IsLiveErrorFree() const {
    const std::string& e = Live().errorText;
    return TextIs(e, "NoError") || TextIs(e, "operation_enabled");
}

bool RobotLoop::IsDriveReadyState(const DataTypes::RobotState& state) {
    const std::string& e = state.errorText;
    return TextIs(e, "NoError") || TextIs(e, "operation_enabled") || TextIs(e, "Homing");
}

// ---------------------------------------------------------------- interpreter halts
// Posted to the interpreters, which carry them out in their next cycle: the loop never waits
// for the command mutex or for a halt.

void RobotLoop::PostStopMoveTo(IPO::StopReason reason) {
    if (parts.interpreters.moveToIpo.GetRunState() != IPO::RUNSTATE_STOPPED) parts.interpreters.moveToIpo.PostStop(reason, "");
}

void RobotLoop::KeepRunningProgramForResume() {
    // The external axes' velocities come back when the program goes on.
    for (int j = 6; j < kNrJoints; ++j) Live().jointVelProgram[j] = Live().jointVel[j];
    parts.sequences.lastMainRunState.store(IPO::RUNSTATE_PAUSED);
}

void RobotLoop::PostPauseProgram(IPO::StopReason reason, bool unsent) {
    if (parts.interpreters.mainIpo.GetRunState() == IPO::RUNSTATE_RUNNING) KeepRunningProgramForResume();
    if (unsent) {
        parts.interpreters.mainIpo.PostPauseUnsent(reason);
    } else {
        parts.interpreters.mainIpo.PostPause(reason);
    }
    parts.interpreters.moveToIpo.PostStop(reason, "");
    LoopResetVelocities();
}

void RobotLoop::PostStopProgram(IPO::StopReason reason) {
    parts.interpreters.mainIpo.PostStop(reason, "");
    parts.interpreters.moveToIpo.PostStop(reason, "");
    LoopResetVelocities();
}

void RobotLoop::PostPauseProgramControlled(IPO::StopReason reason) {
    // Once: a second request while it brakes would store the velocities already reset.
    if (parts.interpreters.mainIpo.GetRunState() == IPO::RUNSTATE_RUNNING && !parts.interpreters.mainIpo.IsControlledHaltPending()) {
        KeepRunningProgramForResume();
    }
    parts.interpreters.mainIpo.PostPauseControlled(reason);
    parts.interpreters.moveToIpo.PostStopControlled(reason, "");
    LoopResetVelocities();
}

void RobotLoop::PostStopProgramControlled(IPO::StopReason reason) {
    parts.interpreters.mainIpo.PostStopControlled(reason, "");
    parts.interpreters.moveToIpo.PostStopControlled(reason, "");
    LoopResetVelocities();
}

void RobotLoop::PostStopLogicProgram(IPO::StopReason reason) {
    parts.interpreters.logicIpo.PostStop(reason, "");
    parts.interpreters.moveToIpo.PostStop(reason, "");
    LoopResetVelocities();
}

void RobotLoop::PostErrorStateProgram(IPO::StopReason reason, bool resetOutputs, const std::string& text) {
    parts.interpreters.mainIpo.PostErrorState(reason, resetOutputs, text.c_str());
    LoopResetVelocities();
}

// ---------------------------------------------------------------- operation modes (7)

void RobotLoop::UpdateOperationMode() {
    if (!parts.config.operationModesActive) {
        cycleOperationMode = 0;
        return;
    }
    int mode = 2;
    if (IsValidIONum(parts.config.dInOpModeAuto) && Live().DIn[parts.config.dInOpModeAuto]) {
        mode = 0;
    } else if (IsValidIONum(parts.config.dInEnableManualMotion) && Live().DIn[parts.config.dInEnableManualMotion]) {
        mode = 1;
    }
    cycleOperationMode = mode;
    if (mode == parts.sequences.operationMode.load()) return;
    parts.sequences.operationMode.store(mode);
    switch (mode) {
        case 1:
            Log()->addFormat("Operation mode changed to velocity limited (%.1f mm/s)", parts.config.manualModeMaxVel);
            parts.interpreters.mainIpo.SetVelocityLimit(parts.config.manualModeMaxVel);
            parts.interpreters.moveToIpo.SetVelocityLimit(parts.config.manualModeMaxVel);
            break;
        case 2:
            Log()->add("Operation mode changed to no motion");
            break;
        default:
            Log()->add("Operation mode changed to not limited");
            parts.interpreters.mainIpo.VelocityLimitDisable();
            parts.interpreters.moveToIpo.VelocityLimitDisable();
            break;
    }
    if (parts.sequences.referenceAllActive.load() || parts.devices.hardware->IsReferencing()) {
        Log()->add("Resetting since operation mode changed while referencing is in progress");
        // This reset is the loop's own, not the operator's: it releases no e-stop.
        PostDriveCommand(LoopDriveCommand::ResetKeepingEStop);
    }
}

// ---------------------------------------------------------------- set-point (12)

void RobotLoop::SetPointStep() {
    Hardware::HardwareProtocol& hw = *parts.devices.hardware;
    const bool cartAllowed =
        !(hw.GetConnectionStatus() && hw.IsReferencingMandatory() && !hw.IsReferenced());
    const bool jogRequested = IsJogRequested(jog.Values());

    // A drive's own fault is latched cycles before the error state shows it (the protocol's
    // grace): a motion brakes from the trip, as it does where the error shows at once.
    const bool latched = !parts.config.DebugMode && IsLiveErrorFree() && SuspectDriveLatched() &&
                         BeginFaultStop("following error or implausible position");
    if (!parts.config.DebugMode && (!IsLiveErrorFree() || latched)) {
        // A fault seen while moving brakes along the path; otherwise the set-point holds.
        if (faultStop.IsActive()) {
            FaultStopSetPoint();
        } else {
            HardwareErrorStep();
        }
        HoldFaultedJoints(faultStop.IsActive());
        return;
    }
    faultedJoints.Clear();
    if (cycleOperationMode == 2) return;  // no motion: not even the interpreters run
    // Braking for a silent e-stop module, the motion runs down as the halts asked.
    if (IsEStopLatched() && !eStop.IsBraking()) {
        // The set-point is held until the e-stop is released; no velocity goes out.
        for (float& v : Live().jointVel) v = 0.0f;
        if (jogRequested && jog.RefusalToTell()) {
            LoopShow(!parts.safety.IsLatched() && IsEStopInputUnread() ? "Cannot jog while E-Stop input not read yet"
                                                                      : "Cannot jog while E-Stop detected");
        }
        return;
    }

    const bool mainRunning = parts.interpreters.mainIpo.IsReplayRunning();
    if (parts.interpreters.mainIpo.GetCurrentPoint() != -1 && !mainRunning) {
        // A paused program keeps the robot where it is.
        if (parts.interpreters.moveToIpo.IsProgramLoaded()) parts.interpreters.moveToIpo.PostDeleteAll();
        if (jogRequested && jog.RefusalToTell()) {
            LoopShow("Cannot jog while program is paused");
        }
        return;
    }
    if (BrakeEngaged()) {
        // Nothing moves against the brake: a start, a move or a jog asked for meanwhile
        // begins from rest in the cycle after the one whose output released it. A brake
        // engaged by the safety logic while a program or move runs (not one still waiting
        // for its delayed release, nor one whose release leaves with this cycle's outputs)
        // pauses it: the brake lifting again does not restart it, a start does.
        if (!parts.safety.BrakeReleased() && !parts.safety.BrakeReleasePending() &&
            (mainRunning || parts.interpreters.moveToIpo.IsReplayRunning())) {
            Log()->addFormat("RobotMaster: brake engaged (DOut %d) while the robot moves, program paused",
                             copies.Brake().brakeDOutChannel);
            LoopShow("Brake engaged: program paused");
            PostPauseProgram(IPO::STOP_ERROR);
        }
        for (float& v : Live().jointVel) v = 0.0f;
        parts.devices.jogRampJoint.Reset();
        parts.devices.jogRampCart.Reset();
        return;
    }
    if (!mainRunning) {
        if (!parts.interpreters.moveToIpo.IsReplayRunning()) {
            jog.AllowRefusal();
            switch (parts.inputs.motionType.load()) {
                case MOTION_ROBOT_JOINT:
                    JogJoint();
                    break;
                case MOTION_ROBOT_CART_BASE:
                    if (cartAllowed) JogCartesian(false);
                    break;
                case MOTION_ROBOT_CART_TOOL:
                    if (cartAllowed) JogCartesian(true);
                    break;
                default:
                    break;
            }
            return;
        }
        if (jogRequested && jog.RefusalToTell()) {
            LoopShow("Cannot jog while moving to position");
        }
        InterpreterSetPoint(parts.interpreters.moveToIpo);
        return;
    }
    if (parts.interpreters.moveToIpo.IsProgramLoaded()) parts.interpreters.moveToIpo.PostDeleteAll();
    if (jogRequested && jog.RefusalToTell()) {
        LoopShow("Cannot jog while program is running");
    }
    InterpreterSetPoint(parts.interpreters.mainIpo);
}

bool RobotLoop::FollowMeasuredStep() {
    // A drive may still be enabled from before the connect (a restarted controller): no
    // set-point may take it away from where it stands until the operator takes over.
    if (parts.devices.hardware->GetConnectCount() == parts.safety.ConnectTakenOver()) return false;
    const bool hardwareError = !parts.config.DebugMode && !IsLiveErrorFree();
    if (hardwareError) HardwareErrorStep();
    for (float& v : Live().jointVel) v = 0.0f;
    parts.devices.jogRampJoint.Reset();
    parts.devices.jogRampCart.Reset();
    try {
        parts.devices.kinematic->ResetLastJoints(Live().jointAct);
        // The read-back takes the set-points from the kinematic.
        parts.devices.kinematic->SetJoints(Live().jointAct, false);
        if (!hardwareError) Live().kinState = 0;
    } catch (int code) {
        // No pose for these joints: the kinematic still holds them (ResetLastJoints).
        if (!hardwareError) Live().kinState = code;
    } catch (const std::exception&) {
        if (!hardwareError) Live().kinState = -1;
    }
    return true;
}

void RobotLoop::InterpreterSetPoint(IPO& ipo) {
    Live().gripper[0] = -1.0f;
    // Its exceptions end the cycle (the guard around the steps).
    const int brake = copies.Brake().brakeDOutChannel;
    const bool brakeBefore = IsValidIONum(brake) && Live().DOut[brake];
    ipo.GetNextPosition(parts.config.CycleTimeMS.load(), Live().override, &Live());
    // Only a change the program made is its own; a mismatch it found is undone before the
    // outputs leave.
    if (IsValidIONum(brake) && Live().DOut[brake] != brakeBefore &&
        KeepBrakeOutput(Live(), "a program output", ", program paused")) {
        LoopShow("Program paused: DOut is the brake");
        PostPauseProgramControlled(IPO::STOP_ERROR);
    }
    try {
        parts.devices.kinematic->SetJoints(Live().jointSet, true);
        const float gripper = Live().gripper[0];
        if (gripper >= 0.0f) parts.devices.kinematic->tool.SetTargetValue(gripper);
        Live().kinState = 0;
    } catch (int code) {
        Live().kinState = code;
        LoopResetVelocities();
        ipo.PostStop(IPO::STOP_ERROR, ("Kinematic error: " + KinematicErrorText(code)).c_str());
    } catch (const std::exception& e) {
        Log()->addFormat("Error during IPO motion: %s", e.what());
        Live().kinState = -1;
        LoopResetVelocities();
        ipo.PostStop(IPO::STOP_ERROR, (std::string("Kinematic error: ") + e.what()).c_str());
    }
    EndWaitStep(ipo);
}

// ---------------------------------------------------------------- jog

void RobotLoop::JogJoint() {
    const int cycleMs = parts.config.CycleTimeMS.load();
    const double dt = cycleMs / 1000.0;
    const double overridePart = Live().override / 100.0;
    ExternalJointVelocitySource& plc = host.ExternalVelocities();

    float start[kNrJoints];
    double target[kNrJoints];
    double ramped[kNrJoints];
    for (int i = 0; i < kNrJoints; ++i) {
        start[i] = Live().jointSet[i];
        const double jogVel = jog.Value(i) / 100.0 * parts.config.jogVelJoint;
        const bool velocityAxis = i >= 6 && copies.Axes().IsDefined(i - 6) &&
                                  copies.Axes().Axis(i - 6).MotionMode == ExternalAxis::Velocity;
        if (velocityAxis) {
            // The PLC's velocity (0 when it holds none, so a released jog stops the axis)
            // unless the operator jogs the axis, regardless of override.
            const float fromPlc = plc.GetExternalJointVelocity(i - 6);
            const bool plcHeld = fromPlc != 0.0f;
            Live().jointVel[i] = fromPlc;
            if (std::fabs(jog.Value(i)) > 0.0001f) {
                if (plcHeld) plc.ResetExternalJointVelocities();
                Live().jointVel[i] = static_cast<float>(jogVel * parts.config.jointMaxVelocity[i]);
            }
            target[i] = 0.0;
        } else {
            Live().jointVel[i] = 0.0f;
            target[i] = jogVel * overridePart * parts.config.jointMaxVelocity[i];
        }
    }
    parts.devices.jogRampJoint.SetTargetVel(target, ramped);

    if (parts.config.operationModesActive && cycleOperationMode == 1) {
        // Probe the Cartesian speed of one cycle of this jog; an error leaves it unscaled.
        float probe[kNrJoints];
        for (int i = 0; i < kNrJoints; ++i) probe[i] = static_cast<float>(start[i] + ramped[i] * dt);
        try {
            parts.devices.kinematic->GetPosition(&cartJog.Probe());
            const DataTypes::Vector3 before = cartJog.Probe().pose.GetTranslation();
            parts.devices.kinematic->SetJoints(probe, true);
            parts.devices.kinematic->GetPosition(&cartJog.Probe());
            const DataTypes::Vector3 d = cartJog.Probe().pose.GetTranslation() - before;
            const double speed =
                std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z) * 1000.0 / cycleMs;
            if (speed <= parts.config.manualModeMaxVel) {
                jog.ReductionEnded();
            } else {
                const double scale = parts.config.manualModeMaxVel / speed;
                for (int i = 0; i < 6; ++i) ramped[i] *= scale;
                if (jog.ReductionToTell()) {
                    Log()->addFormat("Safety speed reduction getting active: %.2lf mm/s maximum!",
                                     static_cast<double>(parts.config.manualModeMaxVel));
                }
            }
        } catch (int) {
        }
    }

    BrakeJointJogAtLimits(start, ramped, dt);

    float next[kNrJoints];
    for (int i = 0; i < kNrJoints; ++i) {
        next[i] = static_cast<float>(start[i] + ramped[i] * dt);
        if (ramped[i] != 0.0) jog.MarkMoved();
    }
    // Rounding must not put the last braking step past the limit it ends on.
    for (int i = 0; i < kNrJoints; ++i) next[i] = jointJogLimits.Clamp(i, start[i], ramped[i], next[i]);
    SetJogJoints(next);
}

void RobotLoop::SetJogJoints(const float* next) {
    try {
        parts.devices.kinematic->SetJoints(next, true);
        Live().kinState = 0;
    } catch (int code) {
        Live().kinState = code;
    } catch (const std::exception& e) {
        Log()->addFormat("Error during joint motion: %s", e.what());
        Live().kinState = -1;
    }
}

void RobotLoop::BrakeJointJogAtLimits(const float* start, double* ramped, double dt) {
    const RobotKinematic& k = *parts.devices.kinematic;
    // The soft limits in user units, as the set-points are (a negative direction swaps them).
    float lo[kNrJoints];
    float hi[kNrJoints];
    float internalLo[kNrJoints];
    float internalHi[kNrJoints];
    for (int i = 0; i < kNrJoints; ++i) {
        internalLo[i] = k.jointMinMax[i][0];
        internalHi[i] = k.jointMinMax[i][1];
    }
    k.InternalToUser(internalLo, lo);
    k.InternalToUser(internalHi, hi);
    JogAccelControlJoint& ramp = parts.devices.jogRampJoint;
    for (int i = 0; i < kNrJoints; ++i) {
        jointJogLimits.Clear(i);
        const bool present = i < k.nrOfJoints || (i >= 6 && i < 6 + k.nrOfExtJoints);
        const bool checked = std::fabs(k.jointMinMax[i][0]) > 0.001f || std::fabs(k.jointMinMax[i][1]) > 0.001f;
        if (!present || !checked || ramped[i] == 0.0) continue;
        jointJogLimits.Set(i, std::min(lo[i], hi[i]), std::max(lo[i], hi[i]));
        const double room =
            ramped[i] > 0.0 ? double(jointJogLimits.Hi(i)) - start[i] : double(start[i]) - jointJogLimits.Lo(i);
        const double allowed = JogLimitBrake::MaxSpeed(room, ramp.dec[i], dt);
        if (std::fabs(ramped[i]) <= allowed) continue;
        ramped[i] = ramped[i] > 0.0 ? allowed : -allowed;
        if (ramp.on) ramp.cur[i] = ramped[i];
    }
}

void RobotLoop::JogCartesian(bool tool) {
    const double dt = parts.config.CycleTimeMS.load() / 1000.0;
    const double overridePart = Live().override / 100.0;

    parts.devices.kinematic->GetPosition(&cartJog.Probe());
    const DataTypes::Matrix44 pose = cartJog.Probe().pose;
    float joints[kNrJoints];
    parts.devices.kinematic->GetJoints(joints);

    double trans[3];
    double rot[3];
    for (int k = 0; k < 3; ++k) {
        trans[k] = jog.Value(k) / 100.0 * parts.config.jogVelCart[k] * overridePart;
        rot[k] = jog.Value(3 + k) / 100.0 * parts.config.jogVelOri[k] * overridePart;
    }
    double transSpeed = std::sqrt(trans[0] * trans[0] + trans[1] * trans[1] + trans[2] * trans[2]);
    double rotSpeed = std::sqrt(rot[0] * rot[0] + rot[1] * rot[1] + rot[2] * rot[2]);
    if (parts.config.operationModesActive && cycleOperationMode == 1 && transSpeed > parts.config.manualModeMaxVel) {
        // Only the translation is limited.
        const double scale = parts.config.manualModeMaxVel / transSpeed;
        for (double& t : trans) t *= scale;
        transSpeed = parts.config.manualModeMaxVel;
    }
    // A released jog brakes along the direction it last went; one that turns brakes to rest
    // that way first, then starts the new way from rest.
    JogAccelControlCart& ramp = parts.devices.jogRampCart;
    if (cartJog.Turned(trans, transSpeed, ramp.curTrans, rot, rotSpeed, ramp.curRot)) {
        transSpeed = 0.0;
        rotSpeed = 0.0;
    } else {
        cartJog.Follow(trans, transSpeed, rot, rotSpeed);
    }
    const double lastTrans = ramp.curTrans;
    const double lastRot = ramp.curRot;
    double rampedTrans = 0.0;
    double rampedRot = 0.0;
    ramp.SetTargetVel(transSpeed, rotSpeed, &rampedTrans, &rampedRot);
    if (ramp.on && (rampedTrans < lastTrans || rampedRot < lastRot)) {
        // Slowing down, no joint's speed falls faster than its jog deceleration: the ramp keeps
        // at least the share of the last cycle's speeds that lets the fastest-braking joint.
        double keep = 0.0;
        const double* lastJointSpeed = setPoint.LastJointSpeeds();
        for (int i = 0; i < kNrJoints; ++i) {
            const double last = std::fabs(lastJointSpeed[i]);
            if (last > 0.0) keep = std::max(keep, 1.0 - parts.devices.jogRampJoint.dec[i] * dt / last);
        }
        rampedTrans = std::max(rampedTrans, std::min(lastTrans, keep * lastTrans));
        rampedRot = std::max(rampedRot, std::min(lastRot, keep * lastRot));
        ramp.curTrans = rampedTrans;
        ramp.curRot = rampedRot;
    }

    JogCartesianLimits::Velocity velocity;
    velocity.tool = tool;
    cartJog.VelocityAlong(rampedTrans, rampedRot, velocity);
    // No joint faster than its JointVelocities, and at rest on the box, the edge of reach or
    // a soft limit rather than refused there at speed; the ramp goes on from what is left.
    JogCartesianLimits& limits = cartJog.Limits();
    if (!limits.IsAttachedTo(*parts.devices.kinematic)) limits.Attach(*parts.devices.kinematic);
    JogCartesianLimits::Rates rates;
    rates.decTrans = parts.devices.jogRampCart.decTrans;
    rates.decRot = parts.devices.jogRampCart.decRot;
    rates.jointDec = parts.devices.jogRampJoint.dec;
    // Speeding up, no joint above its JointAccelerations (the ramp's own rate where every
    // joint can follow it).
    rates.jointAcc = cartJog.JointAccelerations(*parts.devices.kinematic);
    rates.lastJointSpeed = setPoint.LastJointSpeeds();
    rates.dt = dt;
    const double factor = limits.SpeedFactor(*parts.devices.kinematic, pose, joints, velocity, rates);
    if (factor < 1.0 && parts.devices.jogRampCart.on) {
        parts.devices.jogRampCart.curTrans = rampedTrans * factor;
        parts.devices.jogRampCart.curRot = rampedRot * factor;
    }
    if (factor > 0.0 && (rampedTrans != 0.0 || rampedRot != 0.0)) jog.MarkMoved();
    const DataTypes::Matrix44 target = JogCartesianLimits::PoseAfter(pose, velocity, factor * dt);
    try {
        parts.devices.kinematic->SetPosition(target, joints);
        Live().kinState = 0;
    } catch (int code) {
        Live().kinState = code;
    } catch (const std::exception& e) {
        Log()->addFormat(tool ? "Error during cart-tool motion: %s" : "Error during cart-base motion: %s",
                         e.what());
        Live().kinState = -1;
    }
    ExternalVelocityAxes();
}

void RobotLoop::ExternalVelocityAxes() {
    ExternalJointVelocitySource& plc = host.ExternalVelocities();
    for (int e = 0; e < kNrExternalAxes; ++e) {
        if (copies.Axes().IsDefined(e) && copies.Axes().Axis(e).MotionMode == ExternalAxis::Velocity) {
            Live().jointVel[6 + e] = plc.GetExternalJointVelocity(e);
        }
    }
}

// ---------------------------------------------------------------- logic program, tool

void RobotLoop::LogicProgramStep() {
    DataTypes::RobotState& logic = LoopSide().Logic();
    DataTypes::RobotState& live = Live();
    logic = live;
    if (!parts.interpreters.logicIpo.IsReplayRunning()) return;
    parts.interpreters.logicIpo.GetNextPosition(parts.config.CycleTimeMS.load(), live.override, &logic);
    const int brake = copies.Brake().brakeDOutChannel;
    if (IsValidIONum(brake) && logic.DOut[brake] != live.DOut[brake] &&
        KeepBrakeOutput(logic, "the logic program", ", logic program stopped")) {
        parts.interpreters.logicIpo.PostStop(IPO::STOP_ERROR, "Logic program wrote the brake output");
    }
    // Only its outputs and signals count; its motion results are not used.
    std::copy(std::begin(logic.DOut), std::end(logic.DOut), std::begin(live.DOut));
    std::copy(std::begin(logic.GSig), std::end(logic.GSig), std::begin(live.GSig));
}

void RobotLoop::ToolStep() {
    Tool& tool = parts.devices.kinematic->tool;
    tool.Update();
    Live().gripper[0] = tool.GetJoint();
    Live().gripperHw[0] = tool.GetHWPosition();
}

// ---------------------------------------------------------------- hardware (19, 20)

void RobotLoop::ReadBackStep(LoopClock& clock, std::uint64_t period) {
    Hardware::HardwareProtocol& hw = *parts.devices.hardware;
    parts.devices.kinematic->GetJoints(Live().jointSet);
    // Into strings kept by the loop: GetErrorShort() would return a fresh copy each cycle.
    Live().errorText.assign(readBack.ReadErrors(hw));
    Live().supply = hw.GetSupplyVoltageRaw();
    Live().currentAll = hw.GetMainDIOValue();
    Live().eStop = EStopState();
    hw.GetErrorHexCode(Live().errorCodes);
    hw.GetTempValues(Live().boardTemps);
    hw.GetCurrentValues(Live().currents);
    hw.GetReferenceStatus(Live().refJoint, &Live().refOverall);
    if (parts.config.TimingMode.load() == 2) WaitTimingMode2(clock, period);
}

void RobotLoop::RunStateStep() {
    // A program that paused itself (a pause instruction) is paused as a pause command would:
    // its external axes' velocities kept for the restart, the motion stopped.
    // A pause or stop asked for is braking along the path: the pause it may end in is not
    // one the program made itself, so it is not paused (and told) a second time.
    if (parts.interpreters.mainIpo.IsControlledHaltPending()) {
        parts.sequences.lastMainRunState.store(IPO::RUNSTATE_PAUSED);
        return;
    }
    const int now = parts.interpreters.mainIpo.GetRunState();
    const int last = parts.sequences.lastMainRunState.load();
    if (now != last && last == IPO::RUNSTATE_RUNNING && now == IPO::RUNSTATE_PAUSED) {
        PostPauseProgram(IPO::STOP_PROGRAM);
    }
    parts.sequences.lastMainRunState.store(now);
}

void RobotLoop::HardwareExchangeStep() {
    Hardware::HardwareProtocol& hw = *parts.devices.hardware;
    // Last look at the e-stop before the set-points leave (timing mode 2 has waited since
    // the first), latched or not: an open reading since the set-point step takes the step
    // back, so the set-points sent are the held ones.
    if (IsValidIONum(copies.Brake().eStopDInChannel)) ReadEStopInput();
    if (cycleClock != nullptr) {
        const std::uint64_t now = cycleClock->NowMicros();
        // Stalled since the set-point step (timing mode 2 waits in between): the drives stood
        // at the last set-points meanwhile, and these would step them from rest.
        if (!stalls.Handled() && setPoint.StepDone()) StallStep(now, true);
        times.SendBegins(now);
    }
    if (setPoint.TakeBackRequested()) RestoreCycleSetPoint();
    if (outputs.ResendDue()) SendOutputs();
    hw.SetJoints(Live());
    // Stamped once the last frame left: a stall inside the send keeps the next cycle's
    // set-points half a period from the last of these, not from the first.
    if (cycleClock != nullptr) times.SetPointsSent(cycleClock->NowMicros());
    hw.GetJoints(&Live());
    parts.devices.kinematic->GetPosition(&Live());
    Live().UpdateABC();

    // Never waits; the name is copied into the live state's own string only when it changed.
    parts.interpreters.mainIpo.ReadProgramInformation(readBack.MainProgramSeen(), &Live().programName,
                                         &Live().programLength, &Live().programLine);
    if (parts.interpreters.mainIpo.IsReplayRunning()) {
        Live().runState = 1;
    } else if (parts.interpreters.mainIpo.GetCurrentPoint() < 0) {
        Live().runState = 0;
    } else {
        Live().runState = 2;
    }
    host.CheckJogValues();
    RunStateStep();
    // "#position" always holds the current position, without a snapshot for listeners.
    parts.interpreters.programMemory.OnPoseChanged(Live());
}
