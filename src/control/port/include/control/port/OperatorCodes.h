#pragma once

// The operator command codes: the one contract between the command sources (remote
// clients, console, panel) and the robot. A source only picks a code and its arguments;
// the main loop executes at most one per pass (control/commands/OperatorCommands.h). This header
// stays free of the robot master so that the servers can name the codes without it.

struct OperatorCommand {
    int code = 0;  // 0 = none; valid codes 2..99
    int argument = 0;
    float value = 0.0f;
};

namespace OperatorCode {

enum : int {
    None = 0,
    StartProgram = 2,
    PauseProgram = 3,
    StopProgram = 4,
    DeleteProgram = 5,
    ReplaySingle = 7,  // + 1 repeat, + 2 step
    ReplayRepeat = 8,
    ReplayStep = 9,
    Reset = 10,
    ResetAndEnable = 11,
    Disable = 12,
    SetJointsToZero = 13,
    ToggleMotionMode = 14,
    ReferenceJointAlt = 15,  // argument: the joint
    ReferenceAll = 16,       // or what the function button is set to
    AlignMotors = 17,
    MotionJoint = 21,
    MotionCartBase = 22,
    MotionCartTool = 23,
    MotionPlatform = 24,
    DOutOn = 31,  // argument: the channel
    DOutOff = 32,
    SetOverride = 33,  // value: percent
    TeachLinear = 50,
    TeachJoint = 52,
    TeachWait = 54,
    TeachGripper = 55,
    TeachDOut = 56,
    TouchUpLast = 57,
    StartSingle = 61,
    StartRepeat = 62,
    EM67StartStop = 70,
    EM67Manual = 71,
    BrowserNext = 80,
    BrowserPrevious = 81,
    BrowserLoad = 82,
    WriteProgram = 83,
    BrowserShowName = 84,
    System = 99,  // argument: one of the System* below
};

// Arguments of System.
enum : int {
    SystemEndApplication = 99,
    SystemPowerOff = 100,
    SystemRestartModules = 101,
};

}  // namespace OperatorCode
