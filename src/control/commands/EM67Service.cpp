#include "control/commands/EM67Service.h"

#include "control/commands/RobotMaster.h"

namespace Control {

CommandResult EM67Service::StartStopEM67() { return rm.StartStopEM67FSM(); }
CommandResult EM67Service::SetEM67ManualOperation() { return rm.SetEM67ManualOperation(); }

}  // namespace Control
