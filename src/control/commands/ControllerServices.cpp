#include "control/commands/ControllerServices.h"

#include "control/commands/RobotMaster.h"

namespace Control {

// The port's sizes are the controller's, taken over by number.
static_assert(kNrJoints == RobotMaster::kNrJoints && kNrJoints == RobotKinematic::maxJoints, "joints differ");
static_assert(kNrExternalAxes == RobotMaster::kNrExternalAxes, "external axes differ");
static_assert(kNrProgramOffsets == IPO::kNrOffsets, "program offsets differ");

}  // namespace Control
