#pragma once

// Rod lengths of the rotary delta, worked out in double from the geometry of its arms: the
// check that a solved pose really closes the linkage.

#include "kinematics/RobotKinematicDelta.h"

#include <array>
#include <cmath>

// Rod lengths of the platform point p (flange, base frame) and the arm angles q.
inline std::array<double, 3> RodLengths(const RobotKinematicDelta& k, const DataTypes::Vector3& p, const float* q) {
    constexpr double kPi = 3.14159265358979323846;
    std::array<double, 3> rods{};
    for (int i = 0; i < 3; ++i) {
        const double turn = -120.0 * i * kPi / 180.0;
        const double angle = q[i] * kPi / 180.0;
        // Elbow and platform joint in the arm frame, then turned back into the base frame.
        const double ex = k.shoulderRadius + k.upperArmLength * std::cos(angle);
        const double ez = k.shoulderZ + k.upperArmLength * std::sin(angle);
        const double elbow[3] = {std::cos(turn) * ex, std::sin(turn) * ex, ez};
        const double jx = k.platformRadius;
        const double joint[3] = {p.x + std::cos(turn) * jx, p.y + std::sin(turn) * jx, p.z - k.platformJointZ};
        const double dx = joint[0] - elbow[0];
        const double dy = joint[1] - elbow[1];
        const double dz = joint[2] - elbow[2];
        rods[i] = std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    return rods;
}
