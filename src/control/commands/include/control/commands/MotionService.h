/*
 * Turns the port's motion facet into calls on one robot master: every override answers a
 * CommandResult, and the service holds only a reference, so the master must outlive it.
 */
#pragma once

// The port's moves on the single-motion interpreter and the motion settings, each a robot
// master command.

#include "control/port/ControllerPort.h"

class RobotMaster;

namespace Control {

// Virtual inheritance lets a port built from several facet services share one MotionCommands base.
class MotionService : public virtual MotionCommands {
public:
    explicit MotionService(RobotMaster& master) : rm(master) {}

    CommandResult MoveCartesian(CartesianMove kind, const DataTypes::Vector3& position,
                                const DataTypes::Vector3& orientation, const DataTypes::Vector3& external,
                                float speed) override;
    CommandResult MoveJoints(JointMove kind, const float* joints9, float speed) override;
    CommandResult StartDirectMove(DirectMove kind, const float* values9, float velocity, const char* request) override;
    CommandResult StopDirectMove() override;

    CommandResult SetGripperPosition(float percent) override;
    CommandResult SetVelocities(float e1, float e2, float e3) override;
    CommandResult SetOverride(float percent) override;
    CommandResult SetMotionType(int type) override;
    CommandResult ToggleMotionType() override;

private:
    // Not owned; a reference member also leaves the service without copy assignment.
    RobotMaster& rm;
};

}  // namespace Control
