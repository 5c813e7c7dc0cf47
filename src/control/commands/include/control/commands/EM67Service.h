#pragma once

// The port's EM67 hand-shake entries, robot master commands.

#include "control/port/ControllerPort.h"

class RobotMaster;

namespace Control {

class EM67Service : public virtual EM67Commands {
public:
    explicit EM67Service(RobotMaster& master) : rm(master) {}

    CommandResult StartStopEM67() override;
    CommandResult SetEM67ManualOperation() override;

private:
    RobotMaster& rm;
};

}  // namespace Control
