/*
 * Blends the tool through a corner along Bezier curves built from three or four robot states.
 * There is one curve for the position, one each for the tool's x and z axes, and one for external
 * axes 6 to 8. The position curve is also kept as a polynomial, posPoly, which gives exact points
 * and arc lengths. Speed changes linearly from velStart to velEnd along the curve parameter, and
 * PrepareAcceleration or PrepareDraft turns that into a table mapping time to parameter, which
 * GetPosition reads through a cursor before PoseAt builds the pose.
 */
#include "motion/PathElementSpline.h"

#include "core/LogSingleton.h"
#include "motion/SplineLookUpTable.h"

#include <algorithm>
#include <cmath>

namespace Programs {

// All three states serve as points of every curve. vel is stored but, in the code shown, only
// logged; the last three floats are not used.
void PathElementSpline::InitSpline(const DataTypes::RobotState& a, const DataTypes::RobotState& b,
                                   const DataTypes::RobotState& c, float vel_, float velStart_, float velEnd_, float,
                                   float, float) {
    vel = vel_;
    velStart = velStart_;
    velEnd = velEnd_;
    const DataTypes::RobotState* states[3] = {&a, &b, &c};
    posCurve = DataTypes::BezierCasteljau(3);
    xAxisCurve = DataTypes::BezierCasteljau(3);
    zAxisCurve = DataTypes::BezierCasteljau(3);
    extCurve = DataTypes::BezierCasteljau(3);
    for (int i = 0; i < 3; ++i) {
        const DataTypes::RobotState& s = *states[i];
        posPoint[i] = s.pose.GetTranslation();
        xAxisPoint[i] = s.pose.GetColumnVector(0);
        zAxisPoint[i] = s.pose.GetColumnVector(2);
        extPoint[i] = DataTypes::Vector3(s.jointSet[6], s.jointSet[7], s.jointSet[8]);
        posCurve.AddStartPoint(posPoint[i]);
        xAxisCurve.AddStartPoint(xAxisPoint[i]);
        zAxisCurve.AddStartPoint(zAxisPoint[i]);
        extCurve.AddStartPoint(extPoint[i]);
    }
    posPointCount = 3;
    posPoly = DataTypes::BezierPolynomial(posCurve);
}

// The position curve takes all four states, while the orientation and external-axis curves skip c.
void PathElementSpline::InitSpline(const DataTypes::RobotState& a, const DataTypes::RobotState& b,
                                   const DataTypes::RobotState& c, const DataTypes::RobotState& d, float vel_,
                                   float velStart_, float velEnd_, float, float, float) {
    vel = vel_;
    velStart = velStart_;
    velEnd = velEnd_;
    const DataTypes::RobotState* states[4] = {&a, &b, &c, &d};
    posCurve = DataTypes::BezierCasteljau(3);
    xAxisCurve = DataTypes::BezierCasteljau(3);
    zAxisCurve = DataTypes::BezierCasteljau(3);
    extCurve = DataTypes::BezierCasteljau(3);
    for (int i = 0; i < 4; ++i) {
        const DataTypes::RobotState& s = *states[i];
        posPoint[i] = s.pose.GetTranslation();
        xAxisPoint[i] = s.pose.GetColumnVector(0);
        zAxisPoint[i] = s.pose.GetColumnVector(2);
        extPoint[i] = DataTypes::Vector3(s.jointSet[6], s.jointSet[7], s.jointSet[8]);
        posCurve.AddStartPoint(posPoint[i]);
        // The orientation and the external axes need no tangent points: a, b and d only.
        if (i != 2) {
            xAxisCurve.AddStartPoint(xAxisPoint[i]);
            zAxisCurve.AddStartPoint(zAxisPoint[i]);
            extCurve.AddStartPoint(extPoint[i]);
        }
    }
    posPointCount = 4;
    posPoly = DataTypes::BezierPolynomial(posCurve);
}

double PathElementSpline::GetVelOnSpline(double u) const {
    // u is capped at 1 only, not at 0: with velStart 100 and velEnd 200, u = 0.25 gives 125.
    u = std::min(u, 1.0);
    return (1.0 - u) * static_cast<double>(velStart) + u * static_cast<double>(velEnd);
}

void PathElementSpline::CreateLookUpTable(int) {
    // Fills table, length and duration; the int argument is not used.
    SplineLookUp::Build(
        posPoly, [this](double u) { return GetVelOnSpline(u); }, table, length, duration);
}

void PathElementSpline::PrepareAcceleration() {
    if (debug) {
        LogSingleton* log = LogSingleton::instance();
        log->add("");
        log->addFormat("Spline Start %.2f  --  Mid %.2f  --  End %.2f", static_cast<double>(posPoint[0].x),
                       static_cast<double>(posPoint[1].x), static_cast<double>(posPoint[posPointCount - 1].x));
        log->addFormat("Spline veloc %.2f  --  Mid %.2f  --  End %.2f", static_cast<double>(velStart),
                       static_cast<double>(vel), static_cast<double>(velEnd));
        log->add("");
    }
    CreateLookUpTable(100);
    // A fresh table is read from its beginning, so the cursor that GetPosition passes to ParamAt
    // starts over here.
    tableCursor = 0;
}

// Builds the table with BuildDraft instead of Build, and resets the cursor the same way.
void PathElementSpline::PrepareDraft() {
    SplineLookUp::BuildDraft(
        posPoly, [this](double u) { return GetVelOnSpline(u); }, table, length, duration);
    tableCursor = 0;
}

int PathElementSpline::GetPosition(float tMs, DataTypes::RobotState& out) {
    PoseAt(SplineLookUp::ParamAt(posPoly, table, tableCursor, tMs), out);
    out.UpdateABC();

    // Follows the same stepping rule as the Cartesian element: it returns 0 once the next step of
    // the same size would reach duration.
    if (tMs < static_cast<float>(duration) - lastStep) {
        if (lastTime > 0.0f) {
            lastStep = tMs - lastTime;
        }
        lastTime = tMs;
        return -1;
    }
    return 0;
}

void PathElementSpline::PoseAt(double uExact, DataTypes::RobotState& out) const {
    const float u = static_cast<float>(uExact);
    double p[3];
    float xa[3];
    float za[3];
    float e[3];
    // The axes and the external axes are interpolated in float, while the position comes from
    // posPoly in double.
    xAxisCurve.Interpolate(u, xa);
    zAxisCurve.Interpolate(u, za);
    extCurve.Interpolate(u, e);
    posPoly.Evaluate(uExact, p);

    // The interpolated axes are neither unit nor perpendicular: rebuild a right-handed
    // orthonormal frame, keeping z and the plane of x and z.
    DataTypes::Vector3 x = DataTypes::Vector3(xa[0], xa[1], xa[2]).Normalized();
    const DataTypes::Vector3 z = DataTypes::Vector3(za[0], za[1], za[2]).Normalized();
    // y = z × x, then x = y × z, so z keeps its direction and x loses any part along z. For
    // example, x = (1, 0, 0.2) with z = (0, 0, 1) gives y = (0, 1, 0) and x = (1, 0, 0).
    const DataTypes::Vector3 y = DataTypes::Vector3::Cross(z, x).Normalized();
    x = DataTypes::Vector3::Cross(y, z).Normalized();

    out.pose = DataTypes::Matrix44(
        x, y, z,
        DataTypes::Vector3(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])));
    for (int i = 0; i < 3; ++i) {
        out.jointSet[6 + i] = e[i];
    }
}

void PathElementSpline::StateAt(double u, DataTypes::RobotState& out) const { PoseAt(u, out); }

// Uses the caller's cursor, so tableCursor is left alone.
double PathElementSpline::ParamAtTime(float tMs, int& cursor, double& travelled) const {
    return SplineLookUp::ParamNear(posPoly, table, cursor, tMs, travelled);
}

// Gives the parameter covered per unit of time, using the faster of the two ends. An arc of 50
// between 0.2 and 0.4 at speed 100 gives 0.2 × 100 / 50 = 0.4. Zero speed, or ua equal to ub,
// gives 0.
double PathElementSpline::ParamRate(double ua, double ub) const {
    const double arc = std::fabs(posPoly.ArcLength(ua, ub));
    const double speed = std::max(GetVelOnSpline(ua), GetVelOnSpline(ub));
    if (!(speed > 0.0) || ub == ua) return 0.0;
    // A blend shorter than the table's smallest length takes no time at all: whatever its
    // joints do there, they do it at once.
    if (length < SplineLookUp::kMinLength || arc <= 0.0) return HUGE_VAL;
    return speed * std::fabs(ub - ua) / arc;
}

std::string PathElementSpline::ToString() {
    // Guards against a posPointCount of 0, which would otherwise index -1.
    const int last = posPointCount > 0 ? posPointCount - 1 : 0;
    return "PathElementSpline from " + posPoint[0].ToString() + " to " + posPoint[last].ToString();
}

}  // namespace Programs
