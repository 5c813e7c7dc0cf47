#pragma once

// The port's event receivers, wired on the program memory, the interpreters and the CAN
// interface before the servers run.

#include "control/port/ControllerPort.h"

class RobotMaster;

namespace Control {

class EventService : public virtual ControllerEvents {
public:
    explicit EventService(RobotMaster& master) : rm(master) {}

    void SetVariableReceiver(VariableReceiver receiver) override;
    void SetResultReceiver(ResultReceiver receiver) override;
    bool SetCanFrameReceiver(CanFrameReceiver receiver) override;

private:
    RobotMaster& rm;
};

}  // namespace Control
