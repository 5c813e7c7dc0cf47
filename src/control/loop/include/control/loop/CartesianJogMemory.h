#pragma once

// What the Cartesian jog keeps from cycle to cycle: the directions (unit vectors) its
// translation and rotation go, so that a released jog brakes along them and a turned one
// brakes to rest first; the limits it keeps within; per joint the most it lets a joint's
// speed grow in a second; and a scratch state for the pose probes of both jogs (so that a
// probe never allocates) (loop thread only).

#include "core/RobotState.h"
#include "kinematics/RobotKinematic.h"
#include "motion/JogCartesianLimits.h"

class CartesianJogMemory {
public:
    static constexpr int kNrJoints = 9;

    // True when the requested translation or rotation (with their speeds) turns away from
    // the way the jog goes at curTrans / curRot.
    bool Turned(const double* trans, double transSpeed, double curTrans, const double* rot, double rotSpeed,
                double curRot) const;
    // The jog goes the way of the requested translation and rotation from now on.
    void Follow(const double* trans, double transSpeed, const double* rot, double rotSpeed);
    // The velocity along the directions kept, at the speeds given.
    void VelocityAlong(double transSpeed, double rotSpeed, JogCartesianLimits::Velocity& velocity) const;
    // Per joint the kinematic's joint acceleration (never negative), for the limits' rates.
    const double* JointAccelerations(const RobotKinematic& k);

    JogCartesianLimits& Limits() { return limits; }
    DataTypes::RobotState& Probe() { return probe; }

private:
    double transDir[3] = {};
    double rotDir[3] = {};
    double jointAcc[kNrJoints] = {};
    JogCartesianLimits limits;
    DataTypes::RobotState probe;
};
