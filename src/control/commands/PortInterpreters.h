#pragma once

// The port services' way to the robot master's program control and its interpreters.

#include "control/commands/RobotMaster.h"
#include "control/port/PortTypes.h"

namespace Control {

inline ProgramControl& ProgramsOf(RobotMaster& rm) { return rm.GetProgramControl(); }

inline IPO& IpoOf(RobotMaster& rm, Interpreter which) {
    switch (which) {
        case Interpreter::Logic: return ProgramsOf(rm).Logic();
        case Interpreter::MoveTo: return ProgramsOf(rm).MoveTo();
        case Interpreter::Main: break;
    }
    return ProgramsOf(rm).Main();
}

}  // namespace Control
