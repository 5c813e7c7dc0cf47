/*
 * Passes the global signal and manual digital output commands to RobotMaster and returns its
 * results.
 */
#include "control/commands/IoService.h"

#include "control/commands/RobotMaster.h"

namespace Control {

CommandResult IoService::SetGlobalSignal(int n, bool on) { return rm.SetGlobalSignal(n, on); }
CommandResult IoService::SetManualDOut(int n, bool on) { return rm.SetManualDOut(n, on); }

}  // namespace Control
