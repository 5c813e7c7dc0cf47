#pragma once

// The controller's facets a server reaches, each on its own: a server and its handlers
// name the ones they use. Every facet is there (references): a server never asks whether
// the robot has one. A test that fakes some facets hands a fake that fails loudly for the
// others (testsupport/UnexpectedFacets.h).

#include "control/port/ControllerPort.h"

namespace Control {

struct ControllerFacets {
    RobotStatus& status;
    DriveCommands& drives;
    MotionCommands& motion;
    ProgramCommands& programs;
    IoCommands& io;
    RobotConfiguration& config;
    ProgramVariables& variables;
    ControllerEvents& events;

    // Every facet of a whole port (the application's wiring).
    ControllerFacets(ControllerPort& port)  // NOLINT(google-explicit-constructor)
        : ControllerFacets(port, port, port, port, port, port, port, port) {}
    ControllerFacets(RobotStatus& status, DriveCommands& drives, MotionCommands& motion, ProgramCommands& programs,
                     IoCommands& io, RobotConfiguration& config, ProgramVariables& variables,
                     ControllerEvents& events)
        : status(status),
          drives(drives),
          motion(motion),
          programs(programs),
          io(io),
          config(config),
          variables(variables),
          events(events) {}
};

}  // namespace Control
