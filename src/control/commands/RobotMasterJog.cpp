// RobotMaster: jog input, motion mode, override and the external-axis velocities.
#include "RobotMasterCommands.h"

#include "core/LogSingleton.h"

#include <algorithm>
#include <cmath>

using namespace RobotMasterCommands;

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// Each SetJogValues reloads this count and each CheckJogValues call takes one off. Input therefore
// holds for 30 calls without new input before it starts to fade.
constexpr int kJogWatchdogCycles = 30;
// Fade per CheckJogValues call, in jog percent. A held 0.12 becomes 0.07, then 0.02, which lies
// under the step and is set to 0 in that same call.
constexpr double kJogDecayStep = 0.05;

// The log line for a mode change. platformCart only chooses between the two platform texts. A
// value outside the listed modes gives nullptr, which SetMotionMode skips.
const char* ModeLine(MotionType mode, bool platformCart) {
    switch (mode) {
        case MOTION_ROBOT_JOINT: return "RobotMaster:  Changing motion mode to ROBOT-JOINT";
        case MOTION_ROBOT_CART_BASE: return "RobotMaster:  Changing motion mode to ROBOT-CART-BASE";
        case MOTION_ROBOT_CART_TOOL: return "RobotMaster:  Changing motion mode to ROBOT-CART-TOOL";
        case MOTION_PLATFORM:
            return platformCart ? "RobotMaster:  Changing motion mode to PLATFORM-CART"
                                : "RobotMaster:  Changing motion mode to PLATFORM";
        case MOTION_FSM: return "RobotMaster:  Changing motion mode to FSM";
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- jog

void RobotMaster::SetJogValues(float* values) {
    // Reads kNrJoints values from the caller's array. A non-finite value, or a shut-down in
    // progress, gives 0; the rest is clamped to -100..100, so 250 is stored as 100. The watchdog
    // is reloaded after all values are stored.
    for (int i = 0; i < kNrJoints; ++i) {
        float v = values[i];
        if (!std::isfinite(v) || exiting.load()) v = 0.0f;  // NaN would pass the clamp below
        core.Inputs().jogValues[i].store(std::max(-100.0f, std::min(100.0f, v)));
    }
    jogWatchdog.store(kJogWatchdogCycles);
}

// The compare-exchange takes exactly one count off. If SetJogValues reloads the count meanwhile,
// remaining is refreshed and the loop retries, so a reload is never overwritten by a stale count
// minus one.
void RobotMaster::CheckJogValues() {
    // Jog input that stops arriving holds for the watchdog's cycles, then fades.
    int remaining = jogWatchdog.load();
    while (remaining > 0) {
        if (jogWatchdog.compare_exchange_weak(remaining, remaining - 1)) return;
    }
    // Reached only at a count of zero. Each value moves one step toward zero and snaps to 0 once
    // it is within a step, so every value ends at 0 and stays there.
    for (int i = 0; i < kNrJoints; ++i) {
        double v = core.Inputs().jogValues[i].load();
        if (v > kJogDecayStep) v -= kJogDecayStep;
        if (v < -kJogDecayStep) v += kJogDecayStep;
        if (std::fabs(v) < kJogDecayStep) v = 0.0;
        core.Inputs().jogValues[i].store(static_cast<float>(v));
    }
}

// A fading jog value counts as motion until it has fallen to 0.001 or below. The logic interpreter
// is not consulted.
bool RobotMaster::IsMoving() {
    if (core.Interpreters().mainIpo.IsReplayRunning() || core.Interpreters().moveToIpo.IsReplayRunning()) return true;
    for (int i = 0; i < kNrJoints; ++i) {
        if (std::fabs(core.Inputs().jogValues[i].load()) > 0.001f) return true;
    }
    return false;
}

// ---------------------------------------------------------------- motion mode

Control::CommandResult RobotMaster::ToggleMotionMode() {
    // Cycles JOINT, CART-BASE, CART-TOOL, PLATFORM and back to JOINT; any other value also leads
    // to JOINT. If another thread changes the mode between the load and the exchange, current is
    // refreshed and the FSM check runs again, so this toggle does not replace the hand-shake's
    // mode.
    MotionType current = core.Inputs().motionType.load();
    MotionType next;
    do {
        if (current == MOTION_FSM) return Control::CommandResult::Refused("motion mode held by the EM67 hand-shake");
        switch (current) {
            case MOTION_ROBOT_JOINT: next = MOTION_ROBOT_CART_BASE; break;
            case MOTION_ROBOT_CART_BASE: next = MOTION_ROBOT_CART_TOOL; break;
            case MOTION_ROBOT_CART_TOOL: next = MOTION_PLATFORM; break;
            default: next = MOTION_ROBOT_JOINT; break;
        }
    } while (!core.Inputs().motionType.compare_exchange_weak(current, next));
    Log()->add(ModeLine(next, true));
    return Control::CommandResult::Done();
}

void RobotMaster::SetMotionMode(MotionType mode) { SetMotionMode(mode, Caller::Command); }

// The mode is stored before the ramps are dealt with. On the loop, the matching ramp is reset at
// once and its pending request cleared; a command only raises the request. Platform and FSM have
// no ramp to reset.
void RobotMaster::SetMotionMode(MotionType mode, Caller caller) {
    core.Inputs().motionType.store(mode);
    // The ramps are the loop's: it resets them itself; a command (none changes the mode
    // under a hold) leaves the reset to the loop's next full cycle.
    const bool direct = caller == Caller::Loop;
    switch (mode) {
        case MOTION_ROBOT_JOINT:
            if (direct) {
                core.Requests().resetJointRamp.store(false);
                core.Devices().jogRampJoint.Reset();
            } else {
                core.Requests().resetJointRamp.store(true);
            }
            break;
        case MOTION_ROBOT_CART_BASE:
        case MOTION_ROBOT_CART_TOOL:
            if (direct) {
                core.Requests().resetCartRamp.store(false);
                core.Devices().jogRampCart.Reset();
            } else {
                core.Requests().resetCartRamp.store(true);
            }
            break;
        default:
            break;
    }
    if (const char* line = ModeLine(mode, false)) Log()->add(line);
}

// Values that are not finite, infinity included, are refused with a logged line. The rest is
// clamped to 0..100, so 130 becomes 100 and -5 becomes 0.
Control::CommandResult RobotMaster::SetOverride(float percent) {
    if (!std::isfinite(percent)) {
        Log()->addError("RobotMaster: override is not a number, ignored");
        return RefusedFor("RobotMaster: override is not a number, ignored");
    }
    core.Inputs().overrideValue.store(std::max(0.0f, std::min(100.0f, percent)));
    return Control::CommandResult::Done();
}

// ---------------------------------------------------------------- velocities

void RobotMaster::ResetVelocities(const LiveEditToken& edit) {
    // Both flags are cleared before the edit, so a queued reset or velocity set is not applied
    // after it. Every entry of jointVel, external axes included, is zeroed in the live state.
    core.Requests().resetVelocities.store(false);
    core.Requests().velocitiesPending.store(false);
    core.Exchange().EditLive(edit, [](DataTypes::RobotState& live) {
        for (float& v : live.jointVel) v = 0.0f;
    });
    // A PLC must not re-apply an old speed.
    GetExternalJointVelocitySource().ResetExternalJointVelocities();
}

// Pending velocities are dropped before the reset is requested.
void RobotMaster::ResetVelocities() {
    // An older velocity request must not outlive the reset.
    core.Requests().velocitiesPending.store(false);
    core.Requests().resetVelocities.store(true);
    GetExternalJointVelocitySource().ResetExternalJointVelocities();
}

// Only while main is running; otherwise nothing is requested.
void RobotMaster::StoreProgramVelocities() {
    if (core.Interpreters().mainIpo.GetRunState() != IPO::RUNSTATE_RUNNING) return;
    // A command's (a pause, never under a hold): the loop stores them at its next full cycle.
    core.Requests().storeProgramVelocities.store(true);
}

void RobotMaster::RestoreProgramVelocities() { RestoreProgramVelocities(Caller::Command); }

// Only while main is paused. The loop restores the velocities directly; a command raises a
// request.
void RobotMaster::RestoreProgramVelocities(Caller caller) {
    if (core.Interpreters().mainIpo.GetRunState() != IPO::RUNSTATE_PAUSED) return;
    if (caller == Caller::Loop) {
        core.Loop().LoopRestoreProgramVelocities();  // the loop writes its live state itself
    } else {
        // A command's start, never under a hold.
        core.Requests().restoreProgramVelocities.store(true);
    }
}

// Refusal order: any non-finite value (logged), drives missing or not enabled, main replaying,
// then e-stop. Each axis is clamped to its own maximum at jointMaxVelocity[6 + e]: with a maximum
// of 50, 80 becomes 50 and -70 becomes -50. All three values are stored before the pending flag.
Control::CommandResult RobotMaster::SetVelocities(float e1, float e2, float e3) {
    const float values[kNrExternalAxes] = {e1, e2, e3};
    for (float v : values) {
        if (!std::isfinite(v)) {
            Log()->addError("RobotMaster: external axis velocity is not a number, ignored");
            return RefusedFor("RobotMaster: external axis velocity is not a number, ignored");
        }
    }
    // Without a line: a PLC writes its velocities all the time, also while these hold.
    if (!core.Devices().hardware || !core.Devices().hardware->GetMotorEnabled()) {
        return Control::CommandResult::Refused("External axis velocities refused: the drives are not enabled");
    }
    if (core.Interpreters().mainIpo.IsReplayRunning()) {
        return Control::CommandResult::Refused("External axis velocities refused: a program is running");
    }
    if (Control::CommandResult refused = guard.EStopRefusal("RobotMaster: External axis velocities", Caller::Command);
        refused.IsRefused()) {
        return refused;
    }
    float limited[kNrExternalAxes];
    for (int e = 0; e < kNrExternalAxes; ++e) {
        const float max = static_cast<float>(core.Config().jointMaxVelocity[6 + e]);
        limited[e] = std::max(std::min(values[e], max), -max);
    }
    // No command sets them under a hold: always by request.
    for (int e = 0; e < kNrExternalAxes; ++e) core.Requests().velocities[e].store(limited[e]);
    core.Requests().velocitiesPending.store(true);
    return Control::CommandResult::Done();
}

// Reads what the loop last published, so a velocity just set shows here only after the loop has
// applied and published it.
void RobotMaster::GetVelocities(float& e1, float& e2, float& e3) const {
    core.Exchange().Read([&](const DataTypes::RobotState& published) {
        e1 = published.jointVel[6];
        e2 = published.jointVel[7];
        e3 = published.jointVel[8];
    });
}
