#pragma once

// Wires the core shut-down to the application: stopping the program, resetting the robot
// and saving the project go through the hooks installed here. The power-off command
// itself runs through the runner from MakeShutdownCommandRunner.

#include "control/port/CommandResult.h"
#include "core/Shutdown.h"

#include <functional>
#include <string>

class ShutdownInit {
public:
    // What a shut-down does before the power goes, each empty when there is nothing to do:
    // stop the program (the reason is an IPO::StopReason), leave the robot as an orderly
    // exit leaves it, and save the configuration.
    struct Hooks {
        std::function<void(int reason)> stopProgram;
        std::function<void()> stopRobot;
        std::function<void()> saveConfiguration;
    };
    // Installs the hooks. Called once at the end of a successful start-up; what they reach
    // must outlive them (see Clear).
    static void Init(Hooks hooks);
    // Removes the hooks again, before the objects they reach go away.
    static void Clear();
    static bool IsInitialised();
    // The orderly power-off (Shutdown::ShutdownSystem, saving the configuration). Refused,
    // with its line logged, before Init: the hooks that stop, reset and save are missing.
    static Control::CommandResult ShutdownSystem();

    // With BELVANTO_SHUTDOWN_LOG set, the runner appends the command and a line end to that
    // file and returns 0: nothing is powered off. Otherwise it runs the command with the
    // shell; a command that runs but ends with a non-zero status is logged.
    static Shutdown::CommandRunner MakeShutdownCommandRunner();
    // Installs that runner (the process calls this once at start).
    static void InstallShutdownCommandRunner();
};
