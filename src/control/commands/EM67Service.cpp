/*
 * Passes the two EM67 hand-shake commands to RobotMaster's EM67 part and returns its results.
 */
#include "control/commands/EM67Service.h"

#include "control/commands/RobotMaster.h"

namespace Control {

CommandResult EM67Service::StartStopEM67() { return rm.EM67().StartStopEM67FSM(); }
CommandResult EM67Service::SetEM67ManualOperation() { return rm.EM67().SetEM67ManualOperation(); }

}  // namespace Control
