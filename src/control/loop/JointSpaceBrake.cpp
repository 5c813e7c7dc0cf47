// A motion braked joint by joint.
#include "control/loop/JointSpaceBrake.h"

#include <algorithm>
#include <cmath>

void JointSpaceBrake::Start(const double* speeds) {
    std::copy(speeds, speeds + kNrJoints, speed);
    active = true;
}

void JointSpaceBrake::Stop() {
    std::fill(speed, speed + kNrJoints, 0.0);
    active = false;
}

bool JointSpaceBrake::Step(const double* dec, double dt, double* speeds) {
    // The share of its speed each joint keeps: the most any joint needs to stay within its
    // deceleration, so that all arrive at rest together.
    double keep = 0.0;
    for (int i = 0; i < kNrJoints; ++i) {
        const double v = std::fabs(speed[i]);
        if (v > 0.0 && dec[i] > 0.0) keep = std::max(keep, 1.0 - dec[i] * dt / v);
    }
    bool moving = false;
    for (int i = 0; i < kNrJoints; ++i) {
        speed[i] *= keep;
        speeds[i] = speed[i];
        moving = moving || speed[i] != 0.0;
    }
    return moving;
}
