#pragma once

// SafetyGuard: what a command asks of the e-stop and the brake before it moves the robot,
// and the refusal it answers when they forbid it. The brake and e-stop settings are kept
// here as one value (the loop copies them whole when they change).

#include "control/loop/LoopCommandSide.h"
#include "control/port/CommandResult.h"
#include "control/port/ControlTypes.h"

// Whose call a shared step serves: a command thread, which may wait and tells its asker, or
// the robot loop itself, which works with its own copy of the settings, never waits, builds
// no text in its cycle and posts its display texts through its outbox.
enum class CallerSide { Command, Loop };

class SafetyGuard {
public:
    // loopBrake: the loop's own copy of the brake settings, read only on its side.
    SafetyGuard(LoopCommandSide& core, const BrakeSettings& loopBrake) : core(core), loopBrake(loopBrake) {}
    SafetyGuard(const SafetyGuard&) = delete;
    SafetyGuard& operator=(const SafetyGuard&) = delete;

    // Brake output, delay and e-stop input, as one value. While the e-stop is latched a
    // change of the e-stop input or of the brake output is refused (false, one line): only
    // a closed reading of the input that latched releases it.
    bool SetBrakeSettings(const BrakeSettings& settings);
    BrakeSettings GetBrakeSettings() const { return core.Brakes().Get(); }
    // The brake as the safety logic has it: true = released (output set).
    bool IsBrakeReleased() const { return core.Safety().BrakeReleased(); }
    // The brake output channel, -1 when none.
    int BrakeChannel(CallerSide side = CallerSide::Command) const;

    // True while an e-stop input is configured and its last reading is off (open circuit).
    bool IsEStopDetected() const;
    // True while an e-stop input is configured and its I/O module has not answered yet:
    // until then the input tells nothing, and starts and motion are refused.
    bool IsEStopInputUnread(CallerSide side = CallerSide::Command) const;
    // True from the e-stop's opening until the circuit is closed again and the operator has
    // reset or enabled: no start and no motion meanwhile.
    bool IsEStopLatched(CallerSide side = CallerSide::Command) const;

    // Done when the e-stop allows request; else Refused after the line "<request> requested
    // but E-Stop detected" (or "... but E-Stop input not read yet" before the input's first
    // reading). The loop's refusal carries no reason.
    Control::CommandResult EStopRefusal(const char* request, CallerSide side) const;
    // Done when the brake is released, has no output or its release is under way; else
    // Refused after the line "<request> requested but brake engaged (DOut n)" and the
    // display text "Cannot start, brake engaged!".
    Control::CommandResult BrakeRefusal(const char* request, CallerSide side);

private:
    // The e-stop input channel the caller's side works with, -1 when none.
    int EStopChannel(CallerSide side) const;

    LoopCommandSide& core;
    const BrakeSettings& loopBrake;
};
