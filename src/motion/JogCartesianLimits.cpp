#include "motion/JogCartesianLimits.h"

#include "kinematics/RobotKinematic.h"
#include "motion/JogLimitBrake.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kNever = 1e9;        // s: no box in the way
constexpr double kBoxMarginMm = 1e-3;  // stay this far inside a box face (rounding)
constexpr int kBisections = 12;
// The joint rates are taken from a step this long (or one cycle, when that is shorter):
// long enough to stand out of the joints' rounding, short enough to lie inside an edge.
constexpr double kRateProbeMm = 0.5;
constexpr double kRateProbeDeg = 0.05;
// The share of a joint's jog deceleration a Cartesian braking plans with: the joint rates
// change along the way (they grow toward a stretched arm), the rest is left for that.
constexpr double kJointDecShare = 0.7;

double Length(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

}  // namespace

DataTypes::Matrix44 JogCartesianLimits::PoseAfter(const DataTypes::Matrix44& pose, const Velocity& v, double u) {
    const DataTypes::Vector3 offset(static_cast<float>(v.trans[0] * u), static_cast<float>(v.trans[1] * u),
                                    static_cast<float>(v.trans[2] * u));
    DataTypes::Matrix44 jog;
    jog.SetRotationABCDeg(v.rot[0] * u, v.rot[1] * u, v.rot[2] * u);
    // Matrix44's product puts the right operand first: pose * jog is jog·pose.
    DataTypes::Matrix44 target;
    if (!v.tool) {
        target = pose * jog;
        target.SetTranslation(pose.GetTranslation() + offset);
    } else {
        const DataTypes::Vector3 position = pose * offset;
        target = jog * pose;
        target.SetTranslation(position);
    }
    return target;
}

void JogCartesianLimits::Attach(const RobotKinematic& kinematic) {
    probe = kinematic.clone();
    probe->probeQuiet = true;
    attachedTo = &kinematic;
}

bool JogCartesianLimits::Reaches(const DataTypes::Matrix44& pose, const float* joints, const Velocity& v, double u,
                                 float* q) {
    for (int i = 0; i < RobotKinematic::maxJoints; ++i) q[i] = joints[i];
    try {
        probe->SetPosition(PoseAfter(pose, v, u), q);
        probe->GetJoints(q);
        return true;
    } catch (...) {
        return false;
    }
}

double JogCartesianLimits::SecondsToBox(const RobotKinematic& kinematic, const DataTypes::Matrix44& pose,
                                        const Velocity& v) const {
    if (!kinematic.virtualBoxActive) return kNever;
    // The box is checked on the tool point, which moves along the translation (in base
    // coordinates; a tool-frame jog turns it by the tool's rotation first).
    double d[3] = {v.trans[0], v.trans[1], v.trans[2]};
    if (v.tool) {
        for (int r = 0; r < 3; ++r) {
            d[r] = pose(r, 0) * v.trans[0] + pose(r, 1) * v.trans[1] + pose(r, 2) * v.trans[2];
        }
    }
    const DataTypes::Vector3 p = pose.GetTranslation();
    const double at[3] = {p.x, p.y, p.z};
    const double lo[3] = {kinematic.virtualBoxMin.x, kinematic.virtualBoxMin.y, kinematic.virtualBoxMin.z};
    const double hi[3] = {kinematic.virtualBoxMax.x, kinematic.virtualBoxMax.y, kinematic.virtualBoxMax.z};
    double seconds = kNever;
    for (int a = 0; a < 3; ++a) {
        if (d[a] > 1e-9) {
            seconds = std::min(seconds, std::max(0.0, (hi[a] - kBoxMarginMm - at[a]) / d[a]));
        } else if (d[a] < -1e-9) {
            seconds = std::min(seconds, std::max(0.0, (lo[a] + kBoxMarginMm - at[a]) / d[a]));
        }
    }
    return seconds;
}

double JogCartesianLimits::AccelerationBound(const Rates& rates, int i, double speed) {
    if (rates.jointAcc == nullptr || !(rates.jointAcc[i] > 0.0)) return kNever;
    const double last = rates.lastJointSpeed != nullptr ? rates.lastJointSpeed[i] : 0.0;
    // What it already went in this direction (none when it moved the other way or stood).
    const double along = speed >= 0.0 ? last : -last;
    return std::max(0.0, along) + rates.jointAcc[i] * rates.dt;
}

double JogCartesianLimits::SpeedFactor(const RobotKinematic& kinematic, const DataTypes::Matrix44& pose,
                                       const float* joints, const Velocity& v, const Rates& rates) {
    const double trans = Length(v.trans);
    const double rot = Length(v.rot);
    if (!probe || rates.dt <= 0.0 || (trans <= 0.0 && rot <= 0.0)) return 1.0;
    probe->clone(&kinematic);
    const int n = std::min(kinematic.nrOfJoints, static_cast<int>(RobotKinematic::maxRobotJoints));
    const double dt = rates.dt;

    // Joint rates at full factor, from a short step (a full one may already lie past an
    // edge; close to one, the step is halved until it lies inside).
    double room = SecondsToBox(kinematic, pose, v);
    if (room <= 0.0) return 0.0;
    double step = std::min(dt, 0.5 * room);
    if (trans > 0.0) step = std::min(step, kRateProbeMm / trans);
    if (rot > 0.0) step = std::min(step, kRateProbeDeg / rot);
    float q[RobotKinematic::maxJoints];
    bool inside = Reaches(pose, joints, v, step, q);
    for (int h = 0; h < kBisections && !inside; ++h) {
        step *= 0.5;
        inside = Reaches(pose, joints, v, step, q);
    }
    if (!inside) return 0.0;
    double rate[RobotKinematic::maxRobotJoints] = {};
    double signedRate[RobotKinematic::maxRobotJoints] = {};
    for (int i = 0; i < n; ++i) {
        signedRate[i] = (double(q[i]) - joints[i]) / step;
        rate[i] = std::fabs(signedRate[i]);
    }

    double factor = 1.0;
    // The slowest of the jog's decelerations, as a rate of the speed factor.
    double dec = kNever;
    if (trans > 0.0 && rates.decTrans > 0.0) dec = std::min(dec, rates.decTrans / trans);
    if (rot > 0.0 && rates.decRot > 0.0) dec = std::min(dec, rates.decRot / rot);
    for (int i = 0; i < n; ++i) {
        if (rate[i] <= 1e-9) continue;
        const double maxVel = kinematic.jointMaxVelocity[i];
        if (maxVel > 0.0) factor = std::min(factor, maxVel / rate[i]);
        if (rates.jointDec && rates.jointDec[i] > 0.0) {
            dec = std::min(dec, kJointDecShare * rates.jointDec[i] / rate[i]);
        }
    }

    // How far it may still go: the box, then the edge of reach and the soft limits, looked
    // for within the braking distance at this factor and a few steps more.
    const double look = std::min(room, factor * dt + factor * factor / (2.0 * dec) + 2.0 * dt);
    if (!Reaches(pose, joints, v, look, q)) {
        double reach = 0.0;
        double past = look;
        for (int k = 0; k < kBisections; ++k) {
            const double mid = 0.5 * (reach + past);
            (Reaches(pose, joints, v, mid, q) ? reach : past) = mid;
        }
        room = reach;
    }
    if (room < kNever) factor = std::min(factor, JogLimitBrake::MaxSpeed(room, dec, dt));
    // Speeding up, each joint within its acceleration: the jog starts as gently as its
    // slowest joint may, as it stops.
    for (int i = 0; i < n; ++i) {
        if (rate[i] > 1e-9) factor = std::min(factor, AccelerationBound(rates, i, signedRate[i]) / rate[i]);
    }
    factor = std::max(0.0, std::min(1.0, factor));

    // The step itself: near a singularity the rates grow along it, so its joint speeds are
    // checked once more and the step shortened by what is over.
    if (factor > 0.0 && Reaches(pose, joints, v, factor * dt, q)) {
        double over = 1.0;
        for (int i = 0; i < n; ++i) {
            const double signedSpeed = (double(q[i]) - joints[i]) / dt;
            const double speed = std::fabs(signedSpeed);
            const double maxVel = kinematic.jointMaxVelocity[i];
            if (maxVel > 0.0 && speed > maxVel) over = std::min(over, maxVel / speed);
            const double grown = AccelerationBound(rates, i, signedSpeed);
            if (speed > grown) over = std::min(over, grown / speed);
        }
        factor *= over;
    }
    return factor;
}
