#pragma once

// Small value types of the controller that the robot master, its loop and the servers share.

#include <cstdint>
#include <string>

// Output state applied on reset or on error. Enum order differs from the number form.
enum DOutTargetState : std::int32_t {
    DOutTrue = 0,
    DOutFalse = 1,
    DOutNoChange = 2,
};

// The number form of the HVP protocol: True 1, False 0, NoChange 2; only the low two bits
// of a number are read.
inline unsigned DOutTargetStateToUInt(DOutTargetState state) {
    switch (state) {
        case DOutTrue: return 1;
        case DOutFalse: return 0;
        default: return 2;
    }
}
inline DOutTargetState DOutTargetStateFromUInt(unsigned value) {
    switch (value & 3u) {
        case 1: return DOutTrue;
        case 0: return DOutFalse;
        default: return DOutNoChange;
    }
}
// The project file's text form: "True", "False", "NoChange"; read without regard to case,
// anything else is NoChange.
std::string DOutTargetStateToString(DOutTargetState state);
DOutTargetState DOutTargetStateFromString(std::string text);

// How the robot loop applies jog input.
enum MotionType : std::int32_t {
    MOTION_ROBOT_JOINT = 0,
    MOTION_ROBOT_CART_BASE = 1,
    MOTION_ROBOT_CART_TOOL = 2,
    MOTION_PLATFORM = 3,
    MOTION_FSM = 4,
};

// The brake output, its release delay and the e-stop input of the robot file, changed as
// one value (the loop takes a whole copy when they change).
struct BrakeSettings {
    int brakeDOutChannel = -1;  // -1: no brake output
    int brakeDelayMS = 500;
    int eStopDInChannel = -1;   // -1: no e-stop monitoring
};

// The robot loop's real-time settings ("RealTime" in the front-end file), fixed before the
// loop starts.
struct RealTimeSettings {
    int loopPriority = 0;     // SCHED_FIFO priority of the loop, 1..99; 0: normal scheduling
    int loopCpu = -1;         // the CPU the loop is pinned to; -1: none
    // A cycle that starts more than this many periods late while the robot moves halts the
    // motion along its path and pauses the program.
    int maxLatePeriods = 10;
};

namespace Control {

// A move on the single-motion interpreter in any of its forms.
enum class DirectMove { Joint, RelativeJoint, Linear, RelativeBase, RelativeTool };

// What loading a program a client names came to (the port answers it as a CommandResult).
// Loading: stopped, deleted and the load begun (and, where the caller waits for it, ended
// with the program). Folder: a name ending in "/" moved the main program browser. Refused:
// the name is not allowed (empty, a blank, leaving the programs folder, an unknown folder);
// NotLoaded: allowed, but nothing was loaded (no such file, the interpreter turned the load
// down, or the load ended without a program: a sub-program missing or not valid).
enum class NamedLoad { Loading, Folder, Refused, NotLoaded };

}  // namespace Control
