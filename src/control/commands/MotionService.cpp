/*
 * Turns the motion requests into calls on RobotMaster and its jog and velocity parts, and returns
 * their CommandResult. Cartesian and joint moves both end up as one nine-value direct move.
 */
#include "control/commands/MotionService.h"

#include "control/commands/RobotMaster.h"

namespace Control {

CommandResult MotionService::MoveCartesian(CartesianMove kind, const DataTypes::Vector3& position,
                                           const DataTypes::Vector3& orientation,
                                           const DataTypes::Vector3& external, float speed) {
    // The order is position x, y, z, then orientation x, y, z, then external x, y, z.
    const float values[kNrJoints] = {position.x,    position.y,    position.z,
                                     orientation.x, orientation.y, orientation.z,
                                     external.x,    external.y,    external.z};
    // Any kind other than the two relative ones is started as a linear move.
    DirectMove move = DirectMove::Linear;
    if (kind == CartesianMove::RelativeBase) move = DirectMove::RelativeBase;
    if (kind == CartesianMove::RelativeTool) move = DirectMove::RelativeTool;
    return StartDirectMove(move, values, speed, "Modbus: Cartesian move");
}

CommandResult MotionService::MoveJoints(JointMove kind, const float* joints9, float speed) {
    // Anything other than Joint is started as a relative joint move.
    return StartDirectMove(kind == JointMove::Joint ? DirectMove::Joint : DirectMove::RelativeJoint, joints9, speed,
                           "Modbus: Joint move");
}

CommandResult MotionService::StartDirectMove(DirectMove kind, const float* values9, float velocity,
                                             const char* request) {
    return rm.StartDirectMove(kind, values9, velocity, request);
}

CommandResult MotionService::StopDirectMove() { return rm.StopDirectMove(IPO::STOP_USER); }
CommandResult MotionService::SetGripperPosition(float percent) { return rm.SetGripperPosition(percent); }
CommandResult MotionService::SetVelocities(float e1, float e2, float e3) { return rm.Velocities().SetVelocities(e1, e2, e3); }
CommandResult MotionService::SetOverride(float percent) { return rm.Jog().SetOverride(percent); }

CommandResult MotionService::SetMotionType(int type) {
    // The number is cast to a MotionType and stored as given, and Done is always returned.
    rm.Jog().SetMotionMode(static_cast<MotionType>(type));
    return CommandResult::Done();
}

// Refused while the EM67 hand-shake holds the FSM mode.
CommandResult MotionService::ToggleMotionType() { return rm.Jog().ToggleMotionMode(); }

}  // namespace Control
