#pragma once

// The controller port onto the real controller, its facet services composed: the robot master, its hardware protocol,
// kinematic, interpreters and program variables, the project manager and the log
// singleton. Without a hardware protocol (a project that did not open) every module value
// reads 0; without a kinematic its reads say so.
//
// Every call that changes an interpreter, the drives or the loop's settings is a robot
// master command under its command lock. Reads go direct to copies (atomics, the
// interpreters' reader copies, the published state); so do the program variables, a store
// with its own lock that programs and the loop write without the command lock, and the
// event receivers, wired before the servers run.
//
// Each facet is its own service; this only composes them. The facets are virtual bases
// of ControllerPort and of their service, so each service's overrides are the port's. The
// robot master owns one and hands it out as its port (RobotMaster::Port()).

#include "control/commands/ConfigurationService.h"
#include "control/commands/DriveService.h"
#include "control/commands/EM67Service.h"
#include "control/commands/EventService.h"
#include "control/commands/IoService.h"
#include "control/commands/MotionService.h"
#include "control/commands/ProgramService.h"
#include "control/commands/StatusService.h"
#include "control/commands/VariableService.h"
#include "control/port/ControllerPort.h"

class RobotMaster;
class ProjectManager;

namespace Control {

class ControllerServices : public ControllerPort,
                        public StatusService,
                        public DriveService,
                        public MotionService,
                        public ProgramService,
                        public IoService,
                        public EM67Service,
                        public ConfigurationService,
                        public VariableService,
                        public EventService {
public:
    // project may be null: nothing is queued for the project file then.
    ControllerServices(RobotMaster& master, ProjectManager* project)
        : StatusService(master),
          DriveService(master),
          MotionService(master),
          ProgramService(master, project),
          IoService(master),
          EM67Service(master),
          ConfigurationService(master),
          VariableService(master),
          EventService(master) {}
};

}  // namespace Control
