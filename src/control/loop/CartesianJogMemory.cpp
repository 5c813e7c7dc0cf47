// What the Cartesian jog keeps from cycle to cycle.
#include "control/loop/CartesianJogMemory.h"

#include <algorithm>

namespace {

// A Cartesian jog's requested velocity v (speed |v|) goes the way dir (a unit vector) went,
// or nothing went that way (a speed of 0 before or now).
bool SameDirection(const double* v, double speed, const double* dir, double lastSpeed) {
    if (speed <= 0.0 || lastSpeed <= 0.0) return true;
    const double along = (v[0] * dir[0] + v[1] * dir[1] + v[2] * dir[2]) / speed;
    return along > 0.9999;
}

}  // namespace

bool CartesianJogMemory::Turned(const double* trans, double transSpeed, double curTrans, const double* rot,
                                double rotSpeed, double curRot) const {
    const bool moving = curTrans > 0.0 || curRot > 0.0;
    return moving && (!SameDirection(trans, transSpeed, transDir, curTrans) ||
                      !SameDirection(rot, rotSpeed, rotDir, curRot));
}

void CartesianJogMemory::Follow(const double* trans, double transSpeed, const double* rot, double rotSpeed) {
    if (transSpeed > 0.0) {
        for (int k = 0; k < 3; ++k) transDir[k] = trans[k] / transSpeed;
    }
    if (rotSpeed > 0.0) {
        for (int k = 0; k < 3; ++k) rotDir[k] = rot[k] / rotSpeed;
    }
}

void CartesianJogMemory::VelocityAlong(double transSpeed, double rotSpeed,
                                       JogCartesianLimits::Velocity& velocity) const {
    for (int k = 0; k < 3; ++k) {
        velocity.trans[k] = transDir[k] * transSpeed;
        velocity.rot[k] = rotDir[k] * rotSpeed;
    }
}

const double* CartesianJogMemory::JointAccelerations(const RobotKinematic& k) {
    for (int i = 0; i < kNrJoints; ++i) jointAcc[i] = std::max(0.0, double(k.jointMaxAcceleration[i]));
    return jointAcc;
}
