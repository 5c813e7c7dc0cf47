/*
 * Moves the tool from a start state to a target along a path, turning it about one fixed axis
 * while driving external axes 6 to 8 in step. Each of the five motions has its own profile in
 * curves: 0 is the path length, 1 the turn angle, and 2 to 4 the external axes. The calls build on
 * each other: Init sets the limits, BeginGeometry the start, LimitCut finds the rotation and the
 * slowest component and bounds the blend cuts, FinishGeometry trims every component by those cuts,
 * and PrepareAcceleration builds the profiles. GetPosition, StateAt and ParamAtTime then place
 * every component at the same fraction of its length.
 */
#include "motion/PathElementCartesian.h"

#include "core/LogSingleton.h"

#include <cmath>

namespace Programs {

// Every component's acceleration and its rise (accInc) are scaled by accScale. Only the path takes
// the given speed and start and end speeds; the other components run at their own limits. The last
// two arguments are not used.
void PathElementCartesian::Init(const DataTypes::RobotState& target_, float vel_, float velStart_, float velEnd_,
                                float accScale, float, float) {
    target = target_;
    for (int i = 0; i < 3; ++i) {
        // The external axes are joints 6, 7 and 8 of the joint set.
        extTarget[i] = target.jointSet[6 + i];
    }

    PathBasicCurve& path = curves[0];
    path.vel = vel_;
    path.acc = cartAcc * accScale;
    path.accInc = cartAccInc * accScale;
    path.velStart = velStart_;
    path.velEnd = velEnd_;

    // The other components only know "moving on" or "stopping": each runs at its own limit.
    PathBasicCurve& ori = curves[1];
    ori.vel = oriVel;
    ori.acc = oriAcc * accScale;
    ori.accInc = oriAccInc * accScale;
    ori.velStart = oriVel * signumLocal(velStart_);
    ori.velEnd = oriVel * signumLocal(velEnd_);

    for (int i = 0; i < 3; ++i) {
        PathBasicCurve& ext = curves[2 + i];
        ext.vel = jointVel[6 + i];
        ext.acc = jointAcc[6 + i] * accScale;
        ext.accInc = jointAccInc[6 + i] * accScale;
        ext.velStart = jointVel[6 + i] * signumLocal(velStart_);
        ext.velEnd = jointVel[6 + i] * signumLocal(velEnd_);
    }
}

float PathElementCartesian::GetDurationOri() {
    rotAngle = 0.0f;
    // The relative rotation from start to target, expressed in the start frame; BeginGeometry must
    // have set start before this runs.
    const DataTypes::Matrix44 delta = start.pose.Inverse() * target.pose;
    delta.GetAxisAngle(&rotAxis, &rotAngle);
    componentLength[1] = rotAngle;
    // The time the turn takes at its own limit, in ms for a speed given per second: a turn of 30
    // at speed 60 takes 500.
    return rotAngle * 1000.0f / curves[1].vel;
}

float PathElementCartesian::GetDurationExt(int i) {
    // For example, going from 10 to 4 gives delta -6, a length of 6 and, at speed 12, a duration
    // of 500.
    const float delta = extTarget[i] - extStart[i];
    componentLength[2 + i] = std::fabs(delta);
    extDir[i] = signumLocal(delta);
    return std::fabs(delta) * 1000.0f / curves[2 + i].vel;
}

void PathElementCartesian::BeginGeometry(const DataTypes::RobotState& startState) {
    start = startState;
    for (int i = 0; i < 3; ++i) {
        extStart[i] = start.jointSet[6 + i];
    }
}

float PathElementCartesian::LimitCut(const char* label, float& distStart, float& distEnd, float& ratioStart,
                                     float& ratioEnd) {
    LogSingleton* log = LogSingleton::instance();
    // These calls refresh rotAxis, rotAngle, extDir and the lengths of components 1 to 4, all of
    // which FinishGeometry relies on.
    componentDuration[1] = GetDurationOri();
    for (int i = 0; i < 3; ++i) {
        componentDuration[2 + i] = GetDurationExt(i);
    }
    float best = 0.0f;
    // The strictly largest duration wins, and ties go to the lower index. If no duration is above
    // 0, longest keeps its earlier value. componentDuration[0] takes part with whatever value it
    // holds on entry.
    for (int k = 0; k < 5; ++k) {
        if (componentDuration[k] > best) {
            best = componentDuration[k];
            longest = k;
        }
    }
    if (debug) {
        log->addFormat("%s: longest is %d with %lf ms", label, longest,
                       static_cast<double>(componentDuration[longest]));
    }

    const float L = componentLength[0];
    // Each cut takes at most a third of the path, so at least a third always remains: with L = 90,
    // a distStart of 40 becomes 30.
    if (distStart > L / 3.0f) {
        if (debug) {
            log->addFormat("Limiting SplineCut distStart from %f to %f", static_cast<double>(distStart),
                           static_cast<double>(L / 3.0f));
        }
        distStart = L / 3.0f;
    }
    if (distEnd > L / 3.0f) {
        if (debug) {
            log->addFormat("Limiting SplineCut distEnd from %f to %f", static_cast<double>(distEnd),
                           static_cast<double>(L / 3.0f));
        }
        distEnd = L / 3.0f;
    }
    ratioStart = 0.0f;
    ratioEnd = 0.0f;
    // For paths of 0.001 or less, the ratios stay 0 instead of dividing by a near-zero length, and
    // nothing is trimmed.
    if (L > 0.001f) {
        ratioStart = distStart / L;
        ratioEnd = distEnd / L;
    }
    return L;
}

void PathElementCartesian::FinishGeometry(DataTypes::RobotState& startState, DataTypes::RobotState& endState,
                                          const DataTypes::Vector3& pStart, const DataTypes::Vector3& pEnd,
                                          float distStart, float distEnd, float ratioStart, float ratioEnd) {
    // m1 is the start pose turned through the share that is cut off at the start. With rotAngle
    // 90, ratioStart 0.2 and ratioEnd 0.1, m1 sits at 18, the remaining angle is 63, and m2 ends
    // at 81.
    DataTypes::Matrix44 m1 = start.pose;
    m1.RotateAxisAngle(rotAxis, ratioStart * rotAngle);
    // This line must follow the rotation above, because that rotation needs the untrimmed angle.
    rotAngle = rotAngle * (1.0f - ratioStart - ratioEnd);
    componentLength[1] = rotAngle;
    DataTypes::Matrix44 m2 = m1;
    m2.RotateAxisAngle(rotAxis, rotAngle);
    m1.SetTranslation(pStart);
    m2.SetTranslation(pEnd);
    startState.pose = m1;
    startState.UpdateABC();
    endState.pose = m2;
    endState.UpdateABC();

    for (int i = 0; i < 3; ++i) {
        const float d = componentLength[2 + i];
        // The same ratios cut the external axes: d = 10 with ratios 0.2 and 0.1 moves the start
        // forward by 2, pulls the target back by 1, and leaves a length of 7.
        extStart[i] += extDir[i] * ratioStart * d;
        extTarget[i] -= extDir[i] * ratioEnd * d;
        componentLength[2 + i] = d * (1.0f - ratioStart - ratioEnd);
        startState.jointSet[6 + i] = extStart[i];
        endState.jointSet[6 + i] = extTarget[i];
    }

    // From here on, start and target are the trimmed states that PoseAt interpolates between.
    start = startState;
    target = endState;
    for (int k = 0; k < 5; ++k) {
        // curves[0] takes componentLength[0] unchanged, while the other curves take their trimmed
        // lengths.
        curves[k].length = componentLength[k];
    }
    if (debug) {
        LogSingleton::instance()->addFormat("%s Smoothing: before %lf A=%lf, after %lf A=%lf", GetLogName(),
                                            static_cast<double>(distStart), static_cast<double>(start.A),
                                            static_cast<double>(distEnd), static_cast<double>(target.A));
    }
}

void PathElementCartesian::PrepareAcceleration() {
    for (int k = 0; k < 5; ++k) {
        curves[k].PrepareAcceleration();
        // Durations from the built profiles replace the estimates LimitCut used, and GetPosition
        // decides when to stop against these.
        componentDuration[k] = curves[k].GetDurationInMs();
    }
    if (debug) {
        LogSingleton* log = LogSingleton::instance();
        log->add("");
        log->addFormat("%s from %s to %s", GetLogName(), start.pose.GetTranslation().ToString().c_str(),
                       target.pose.GetTranslation().ToString().c_str());
        log->add(curves[0].ToString());
        log->add("");
    }
}

int PathElementCartesian::GetPosition(float tMs, DataTypes::RobotState& out) {
    // When the lead has zero length, out is left untouched and the element reports that it is
    // done.
    if (curves[longest].length == 0.0f) {
        return 0;
    }
    // The fraction of the slowest component's length covered at tMs. Every component is placed at
    // that same fraction, so all of them arrive together.
    const float f = curves[longest].GetValue(tMs) / componentLength[longest];
    PoseAt(f, out);
    out.UpdateABC();

    // Returns -1 while another step fits and 0 on the last one. lastStep is the spacing between
    // the two previous calls, so with steps of 4 and a duration of 100 the call at 96 already
    // returns 0.
    if (tMs < componentDuration[longest] - lastStep) {
        if (lastTime > 0.0f) {
            lastStep = tMs - lastTime;
        }
        lastTime = tMs;
        return -1;
    }
    return 0;
}

// f runs from 0 to 1. The pose is the start pose turned through f of rotAngle, with the
// translation GetTranslationAt gives for f, and each external axis is moved f of its trimmed
// length along extDir.
void PathElementCartesian::PoseAt(float f, DataTypes::RobotState& out) const {
    DataTypes::Matrix44 pose = start.pose;
    pose.RotateAxisAngle(rotAxis, rotAngle * f);
    pose.SetTranslation(GetTranslationAt(f));
    out.pose = pose;
    for (int i = 0; i < 3; ++i) {
        out.jointSet[6 + i] = extStart[i] + extDir[i] * curves[2 + i].length * f;
    }
}

void PathElementCartesian::StateAt(double p, DataTypes::RobotState& out) const {
    PoseAt(static_cast<float>(p), out);
}

// Uses the same fraction as GetPosition, with travelled set to that fraction of the path length;
// the cursor is not used.
double PathElementCartesian::ParamAtTime(float tMs, int&, double& travelled) const {
    const PathBasicCurve& lead = curves[longest];
    if (lead.length == 0.0f) {
        travelled = 0.0;
        return 0.0;
    }
    const double f = static_cast<double>(lead.GetValue(tMs) / componentLength[longest]);
    travelled = f * static_cast<double>(curves[0].length);
    return f;
}

// Describes the lead profile's constant-speed phase as a window in both time and parameter, with
// lead.scale dividing the times. With a 200 ms acceleration phase reaching 50, a 500 ms constant
// phase covering 100, scale 1 and a length of 200, the window runs from 200 to 700 ms and p from
// 0.25 to 0.75. Returns false if any length, the scale or the constant phase is not positive, or
// if the window is empty.
bool PathElementCartesian::SteadyStretch(Steady& out) const {
    const PathBasicCurve& lead = curves[longest];
    const float length = componentLength[longest];
    if (!(lead.length > 0.0f) || !(length > 0.0f) || !(lead.scale > 0.0f) || !(lead.constPhase.length > 0.0f)) {
        return false;
    }
    const float dA = lead.accPhase.GetDurationInMs();
    const float dC = lead.constPhase.GetDurationInMs();
    out.fromMs = dA / lead.scale;
    out.toMs = (dA + dC) / lead.scale;
    out.pFrom = static_cast<double>(lead.accPhase.lengthReached) / length;
    out.pTo = (static_cast<double>(lead.accPhase.lengthReached) + lead.constPhase.length) / length;
    out.rate = static_cast<double>(lead.constPhase.vel) * lead.scale / length;
    out.travelPerParam = curves[0].length;
    return out.toMs > out.fromMs;
}

double PathElementCartesian::ParamRate(double, double) const {
    const PathBasicCurve& lead = curves[longest];
    if (!(lead.length > 0.0f)) return 0.0;
    // The lead's reached speed divided by its length; the result is the same for any ua and ub.
    return static_cast<double>(lead.velReached) / static_cast<double>(lead.length);
}

double PathElementCartesian::MaxParamStep(double maxMm, double maxDeg) const {
    // p runs linearly along the path's length (for an arc: its angle, however many turns)
    // and the turn of the tool; a chord can come back to where it started, the length
    // cannot.
    double step = 1.0;
    const double length = std::fabs(static_cast<double>(curves[0].length));
    const double turn = std::fabs(static_cast<double>(curves[1].length));
    // With length 200, turn 90, maxMm 10 and maxDeg 3, the length limits the step to 0.05, then
    // the turn limits it to 3/90, about 0.033. Zero lengths leave the step at 1.
    if (length * step > maxMm) step = maxMm / length;
    if (turn * step > maxDeg) step = maxDeg / turn;
    return step;
}

void PathElementCartesian::LimitSpeed(float factor) {
    // Relative to what the slowest component reaches: a short move may never reach its vel.
    const PathBasicCurve& lead = curves[longest];
    // With vel 100, velReached 60 and factor 0.5, the ratio is 0.3, so the lead now aims at 30,
    // which is half of what it actually reached. Using one ratio for all five components keeps
    // them arriving together.
    const float ratio = lead.vel > 0.0f && lead.velReached > 0.0f ? factor * lead.velReached / lead.vel : factor;
    for (PathBasicCurve& c : curves) {
        // Start and end velocity are 0 or vel, and stay so.
        c.vel *= ratio;
        c.velStart *= ratio;
        c.velEnd *= ratio;
    }
}

void PathElementCartesian::LimitAcceleration(float factor) {
    // Scales the acceleration and its rise on every component; the profiles only take this up at
    // the next PrepareAcceleration.
    for (PathBasicCurve& c : curves) {
        c.acc *= factor;
        c.accInc *= factor;
    }
}

std::string PathElementCartesian::ToString() {
    return std::string(GetLogName()) + " from " + start.pose.GetTranslation().ToString() + " to " +
           target.pose.GetTranslation().ToString();
}

}  // namespace Programs
