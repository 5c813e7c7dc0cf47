#pragma once

// The port's digital outputs and global signals, robot master commands.

#include "control/port/ControllerPort.h"

class RobotMaster;

namespace Control {

class IoService : public virtual IoCommands {
public:
    explicit IoService(RobotMaster& master) : rm(master) {}

    CommandResult SetGlobalSignal(int n, bool on) override;
    CommandResult SetManualDOut(int n, bool on) override;

private:
    RobotMaster& rm;
};

}  // namespace Control
