#pragma once

// The port's drive commands: the robot master's power, reset and referencing commands, the
// raw CAN bus and the hardware protocol's module restart.

#include "control/port/ControllerPort.h"

class RobotMaster;

namespace Control {

class DriveService : public virtual DriveCommands {
public:
    explicit DriveService(RobotMaster& master) : rm(master) {}

    CommandResult ShutdownSystem() override;
    CommandResult Reset() override;
    CommandResult EnableMotors(bool on) override;
    CommandResult ReferenceAllJoints() override;
    CommandResult ReferenceJointAlt(int n) override;
    CommandResult ReferenceJoint(int n) override;
    CommandResult ResetAllJointsToZero() override;
    CommandResult AlignMotors() override;
    CommandResult SetZeroTorqueMode(bool on) override;
    CommandResult WriteCanFrame(int id, int length, const unsigned char* data) override;
    CommandResult RestartModules() override;
    std::string GetFunctionButtonRefAll() const override;

private:
    RobotMaster& rm;
};

}  // namespace Control
