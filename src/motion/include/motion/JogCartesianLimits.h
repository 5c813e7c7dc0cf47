#pragma once

// Keeps a Cartesian jog within what the joints can do: no joint faster than its
// JointVelocities (which slows the jog near a singularity by itself), and braking ahead of
// the virtual box, the edge of reach and the soft limits so that the jog comes to rest on
// them instead of being refused there at full speed. It works on a copy of the robot's
// kinematic whose failed probes log nothing; the cycle's work allocates nothing.

#include "core/Matrix44.h"

#include <memory>

class RobotKinematic;

class JogCartesianLimits {
public:
    // The jog as a velocity: translation in mm/s and rotation in degrees/s (base or tool
    // frame) at full speed factor.
    struct Velocity {
        double trans[3] = {};
        double rot[3] = {};
        bool tool = false;
    };
    // Rates the limits are kept with; the decelerations are the jog's own.
    struct Rates {
        double decTrans = 0.0;    // mm/s²
        double decRot = 0.0;      // degrees/s²
        const double* jointDec = nullptr;  // degrees/s² (or mm/s²) per joint, 9 entries
        // Speeding up: per joint, the most its speed may grow in a second (0: no bound), and
        // its speed in the cycle before (signed, user units per s); 9 entries each.
        const double* jointAcc = nullptr;
        const double* lastJointSpeed = nullptr;
        double dt = 0.0;          // s, one cycle
    };

    // The pose after jogging for u seconds at the given velocity from pose: about the base
    // axes through the tool centre point, or along and about the tool's own axes.
    static DataTypes::Matrix44 PoseAfter(const DataTypes::Matrix44& pose, const Velocity& v, double u);

    // Takes a copy of the kinematic to probe with (allocates: not from the cycle). Again
    // after the robot's kinematic was replaced.
    void Attach(const RobotKinematic& kinematic);
    bool IsAttachedTo(const RobotKinematic& kinematic) const { return probe && attachedTo == &kinematic; }

    // The speed factor in 0..1 this cycle's step may take of v, the robot standing at
    // pose with the 9 user joints; 1 when nothing limits it (or nothing is attached). No
    // joint goes faster than its JointVelocities, nor faster than it went in the cycle before
    // plus its acceleration (Rates::jointAcc) for one cycle.
    double SpeedFactor(const RobotKinematic& kinematic, const DataTypes::Matrix44& pose, const float* joints,
                       const Velocity& v, const Rates& rates);

private:
    // True when the probe reaches the pose after u seconds; its joints into q.
    bool Reaches(const DataTypes::Matrix44& pose, const float* joints, const Velocity& v, double u, float* q);
    // The most joint i may move in this cycle's step in the direction of signed speed
    // (user units per s at full factor), by its acceleration bound; a large value when none.
    static double AccelerationBound(const Rates& rates, int i, double speed);
    // Seconds at v until the tool point leaves the virtual box (a large value when never).
    double SecondsToBox(const RobotKinematic& kinematic, const DataTypes::Matrix44& pose, const Velocity& v) const;

    std::unique_ptr<RobotKinematic> probe;
    const RobotKinematic* attachedTo = nullptr;
};
