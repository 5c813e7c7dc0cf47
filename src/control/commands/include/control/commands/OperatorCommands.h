#pragma once

// What the operator command codes (control/port/OperatorCodes.h) do to the robot, and the main
// loop's execution of one code per pass.

#include "control/port/CommandResult.h"
#include "control/port/ControllerPort.h"
#include "control/port/OperatorCodes.h"
#include "core/RobotState.h"

#include <functional>

class RobotMaster;

// The controller facets the codes reach: the ones the HVP and Modbus servers reach, so a
// verb does and answers the same whoever asked. The commands answer a CommandResult, which
// goes back to whoever queued the code.
struct CodeFacets {
    Control::RobotStatus& status;  // the override a taught joint move runs at
    Control::DriveCommands& drives;
    Control::MotionCommands& motion;
    Control::ProgramCommands& programs;  // the main program, its browser and teach-in
    Control::IoCommands& io;
    Control::EM67Commands& em67;

    // Every facet of a whole port (the application's, or a test's fake).
    CodeFacets(Control::ControllerPort& port)  // NOLINT(google-explicit-constructor)
        : CodeFacets(port, port, port, port, port, port) {}
    CodeFacets(Control::RobotStatus& status, Control::DriveCommands& drives, Control::MotionCommands& motion,
               Control::ProgramCommands& programs, Control::IoCommands& io, Control::EM67Commands& em67)
        : status(status), drives(drives), motion(motion), programs(programs), io(io), em67(em67) {}
};

// The application's side of the codes. Empty hooks are skipped.
struct OperatorCommandHooks {
    std::function<void()> resetJogValues;       // every source's and the merged jog values
    std::function<void()> shutdownApplication;  // code 99/99: stop, reset, end the process
    std::function<void()> queueProjectWrite;    // debounced project write-back
    // Code 99/100: orderly power-off; the default is the drives' ShutdownSystem, refused
    // before the shut-down hooks are installed.
    std::function<void()> shutdownSystem;
};

class OperatorCommands {
public:
    // Executes one code and answers what it came to: a refusal of the commands it ran (of
    // the one the code is named for where two run, as reset and enable), Done for codes
    // without an entry, which do nothing. rs: the main loop's copy of the robot state
    // (teach-in reads it). The project write follows a change that was done.
    static Control::CommandResult Execute(const CodeFacets& robot, const OperatorCommandHooks& hooks,
                                          const DataTypes::RobotState& rs, const OperatorCommand& command);
    // True for codes that zero every jog value before acting.
    static bool ResetsJog(int code);
};

// One code on the robot master's own port (RobotMaster::Port()).
Control::CommandResult ExecuteOperatorCommand(RobotMaster& rm, const OperatorCommandHooks& hooks,
                                              const DataTypes::RobotState& rs, const OperatorCommand& command);
