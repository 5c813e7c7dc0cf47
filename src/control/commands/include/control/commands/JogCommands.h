#pragma once

// JogCommands: the operator's jog and motion input (jog values and their watchdog, the
// motion mode, the override). RobotMaster owns one and hands it out through Jog(). The values
// are single atomics in the loop's OperatorInputs: no writer waits for the loop, and the
// loop's own calls (CheckJogValues, SetMotionModeOnLoop) never wait either.

#include "control/port/CommandResult.h"
#include "control/port/ControlTypes.h"

#include <atomic>

class LoopCommandSide;

class JogCommands {
public:
    // The loop's cycles a jog input holds before it fades.
    static constexpr int kWatchdogCycles = 30;

    explicit JogCommands(LoopCommandSide& core) : core(core) {}
    JogCommands(const JogCommands&) = delete;
    JogCommands& operator=(const JogCommands&) = delete;

    // values: nine percentages, limited to -100..100; a value that is not a number, and every
    // value while the exit runs, is taken as 0. Arms the watchdog.
    void SetJogValues(float* values);
    // The jog checks the last jog input still holds before it fades (SetJogValues arms it).
    int GetJogWatchdog() const { return jogWatchdog.load(); }
    // The loop's, once a cycle: counts the watchdog down, then fades the jog values.
    void CheckJogValues();
    // True while a program or move replays or a jog value is not zero.
    bool IsMoving() const;

    // Joint, base, tool, platform, joint; Refused while the EM67 hand-shake holds the mode.
    Control::CommandResult ToggleMotionMode();
    // A command's: the jog ramp of the mode is reset by the loop's next full cycle.
    void SetMotionMode(MotionType mode);
    // The loop's own (an EM67 step): it resets the ramp itself, at once.
    void SetMotionModeOnLoop(MotionType mode);
    MotionType GetMotionMode() const;

    // Refused for a value that is not a number; else limited to 0..100.
    Control::CommandResult SetOverride(float percent);
    float GetOverride() const;

    // The exit's: every jog value zero and the watchdog disarmed.
    void ZeroJog();
    // Between these no jog input is taken (the exit brings the robot to rest meanwhile).
    void BeginExit() { exiting.store(true); }
    void EndExit() { exiting.store(false); }

private:
    void StoreMotionMode(MotionType mode, bool onLoop);

    LoopCommandSide& core;
    std::atomic<int> jogWatchdog{0};
    std::atomic<bool> exiting{false};
};
