// JogCommands: jog input, motion mode and override.
#include "control/commands/JogCommands.h"

#include "RobotMasterCommands.h"
#include "control/loop/LoopCommandSide.h"
#include "core/LogSingleton.h"

#include <algorithm>
#include <cmath>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// Nine jog axes, matching the nine values that SetJogValues, CheckJogValues and IsMoving walk
// through.
constexpr int kNrJogValues = 9;
// The amount each jog value moves toward zero on each CheckJogValues call once the watchdog has
// run out.
constexpr double kJogDecayStep = 0.05;

// Returns the log line for a mode. ToggleMotionMode passes true and gets the PLATFORM-CART text,
// while StoreMotionMode passes false. A mode outside the switch gives nullptr, and the caller then
// logs nothing.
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

void JogCommands::SetJogValues(float* values) {
    for (int i = 0; i < kNrJogValues; ++i) {
        float v = values[i];
        // Each value is clamped to the range -100..100, so 250 becomes 100. While exiting, every
        // value is forced to 0.
        if (!std::isfinite(v) || exiting.load()) v = 0.0f;  // NaN would pass the clamp below
        core.Inputs().jogValues[i].store(std::max(-100.0f, std::min(100.0f, v)));
    }
    // Each call reloads the watchdog, so a steady stream of jog input never decays.
    jogWatchdog.store(kWatchdogCycles);
}

void JogCommands::CheckJogValues() {
    // Jog input that stops arriving holds for the watchdog's cycles, then fades.
    int remaining = jogWatchdog.load();
    // While cycles remain, one is taken off and the call returns without any decay. A failed
    // compare_exchange_weak reloads remaining and tries again.
    while (remaining > 0) {
        if (jogWatchdog.compare_exchange_weak(remaining, remaining - 1)) return;
    }
    for (int i = 0; i < kNrJogValues; ++i) {
        double v = core.Inputs().jogValues[i].load();
        if (v > kJogDecayStep) v -= kJogDecayStep;
        if (v < -kJogDecayStep) v += kJogDecayStep;
        // Once decay starts, 0.12 steps to 0.07 on one call. On the next call it reaches 0.02,
        // which is under the step, so it snaps to 0. Negative values mirror this.
        if (std::fabs(v) < kJogDecayStep) v = 0.0;
        core.Inputs().jogValues[i].store(static_cast<float>(v));
    }
}

bool JogCommands::IsMoving() const {
    // The logic interpreter's replay does not count as moving here.
    if (core.Interpreters().mainIpo.IsReplayRunning() || core.Interpreters().moveToIpo.IsReplayRunning()) return true;
    for (int i = 0; i < kNrJogValues; ++i) {
        // A value only counts as moving when its magnitude is above 0.001.
        if (std::fabs(core.Inputs().jogValues[i].load()) > 0.001f) return true;
    }
    return false;
}

void JogCommands::ZeroJog() {
    for (auto& value : core.Inputs().jogValues) value.store(0.0f);
    // Clearing the watchdog as well lets CheckJogValues decay right away, without waiting out the
    // hold cycles.
    jogWatchdog.store(0);
}

// ---------------------------------------------------------------- motion mode

Control::CommandResult JogCommands::ToggleMotionMode() {
    MotionType current = core.Inputs().motionType.load();
    MotionType next;
    // When another writer changes the mode between the load and the exchange, the exchange fails
    // and reloads current. The next mode is then worked out again, and that includes the FSM
    // refusal.
    do {
        if (current == MOTION_FSM) return Control::CommandResult::Refused("motion mode held by the EM67 hand-shake");
        switch (current) {
            case MOTION_ROBOT_JOINT: next = MOTION_ROBOT_CART_BASE; break;
            case MOTION_ROBOT_CART_BASE: next = MOTION_ROBOT_CART_TOOL; break;
            case MOTION_ROBOT_CART_TOOL: next = MOTION_PLATFORM; break;
            // PLATFORM, and any other mode not listed, steps back to ROBOT-JOINT.
            default: next = MOTION_ROBOT_JOINT; break;
        }
    } while (!core.Inputs().motionType.compare_exchange_weak(current, next));
    Log()->add(ModeLine(next, true));
    return Control::CommandResult::Done();
}

// Called from a command; the ramp reset is left as a request.
void JogCommands::SetMotionMode(MotionType mode) { StoreMotionMode(mode, false); }

// Called on the loop; the ramp is reset at once.
void JogCommands::SetMotionModeOnLoop(MotionType mode) { StoreMotionMode(mode, true); }

MotionType JogCommands::GetMotionMode() const { return core.Inputs().motionType.load(); }

void JogCommands::StoreMotionMode(MotionType mode, bool onLoop) {
    core.Inputs().motionType.store(mode);
    // The ramps are the loop's: it resets them itself; a command (none changes the mode
    // under a hold) leaves the reset to the loop's next full cycle.
    const auto resetRamp = [onLoop](std::atomic<bool>& request, auto& ramp) {
        // The request flag is set only from a command. On the loop it is cleared, because the ramp
        // is reset right here.
        request.store(!onLoop);
        if (onLoop) ramp.Reset();
    };
    switch (mode) {
        case MOTION_ROBOT_JOINT: resetRamp(core.Requests().resetJointRamp, core.Devices().jogRampJoint); break;
        case MOTION_ROBOT_CART_BASE:
        case MOTION_ROBOT_CART_TOOL: resetRamp(core.Requests().resetCartRamp, core.Devices().jogRampCart); break;
        // PLATFORM and FSM have no jog ramp to reset.
        default: break;
    }
    if (const char* line = ModeLine(mode, false)) Log()->add(line);
}

// ---------------------------------------------------------------- override

Control::CommandResult JogCommands::SetOverride(float percent) {
    // NaN or infinity is refused and logged. A finite value is clamped, so 150 becomes 100 and -5
    // becomes 0.
    if (!std::isfinite(percent)) {
        Log()->addError("RobotMaster: override is not a number, ignored");
        return RobotMasterCommands::RefusedFor("RobotMaster: override is not a number, ignored");
    }
    core.Inputs().overrideValue.store(std::max(0.0f, std::min(100.0f, percent)));
    return Control::CommandResult::Done();
}

float JogCommands::GetOverride() const { return core.Inputs().overrideValue.load(); }
