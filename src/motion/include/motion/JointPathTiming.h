#pragma once

// When the joint-space planner's curve is run where: the path parameter u (in samples of
// the curve) as a function of path time, from rest at the first sample to rest at the last.
//
// How it keeps every joint within its limits. Along the curve a joint moves at
// q'(u) u' and accelerates at q'(u) u'' + q''(u) u'^2. With x = u'^2 on a grid of u (a point
// every kGridSeconds of the commands' own pace) and u'' constant between two grid points,
// each joint j must keep
//     |q'_j| u' <= share_v V_j      and      |q'_j| |u''| + |q''_j| x <= share_a A_j,
// and u' never exceeds one sample per slice: the speed the commands interpolated
// themselves at, so the timing only ever slows a command down. The fastest such timing is
// found by a pass from the end (how fast each point may be and still brake in time) and
// one from the start (how fast it can be reached); both are exact for the bound above.
//
// The timing is then smoothed by a moving average of u over kFilterCycles robot cycles:
// the joints' accelerations change gradually instead of stepping, so the run cycle's rate
// ramp, whose estimate of the path's acceleration is a cycle old, is never caught out by
// a step. The average stays within the limits because the bounds above are taken with
// each joint's largest |q'| and |q''| within the stretch of u the average can span
// (filterSeconds of motion at one sample per slice) and within a grid step more: every
// value the average mixes then satisfies the bound at the averaged point, and by the
// triangle and Jensen's inequality so does the average.
//
// The curve's geometry is not touched: the box and the soft limits are a matter of where
// the curve goes, not when.

#include "motion/JointSampleCurve.h"

#include <atomic>
#include <cstddef>
#include <vector>

class JointPathTiming {
public:
    static constexpr int kJoints = 9;
    // Spacing of the grid in the commands' own time (at least one point per sample).
    static constexpr double kGridSeconds = 0.0125;
    // Share of each joint's velocity and acceleration the timing may use: the rest is the
    // run cycle's room for its rate ramp (override, halts) and rounding.
    static constexpr double kVelocityShare = 0.99;
    static constexpr double kAccelerationShare = 0.95;
    // The moving average spans this many robot cycles, within the bounds below (s).
    static constexpr double kFilterCycles = 12.0;
    static constexpr double kMinFilterSeconds = 0.02;
    static constexpr double kMaxFilterSeconds = 0.3;

    struct Limits {
        double sliceSeconds = 0.05;  // one sample per slice at most
        double cycleSeconds = 0.01;  // of the robot loop, for the moving average
        double velocity[kJoints] = {};  // per joint; 0 or less: not limited
    };

    // Where a joint's velocity limit slows the commands' own speed: the smallest share of
    // it a segment (between two samples) keeps and the joint that sets it.
    struct SegmentSpeed {
        double share = 1.0;
        int joint = -1;
    };

    // Times the curve; the samples give each stretch's acceleration limits. False when
    // cancel was set. Throws std::runtime_error when the curve cannot be timed.
    bool Plan(const JointSampleCurve& curve, const std::vector<JointSet>& samples, const Limits& limits,
              const std::atomic<bool>& cancel);

    void Clear();
    void Swap(JointPathTiming& other);

    // The whole motion, s, the moving average's span included.
    double Duration() const { return duration; }
    double FilterSeconds() const { return filter; }
    // u at path time t (s): 0 before the start, the curve's end from Duration() on.
    double ParamAt(double t) const;
    // Per segment, after Plan.
    const std::vector<SegmentSpeed>& SegmentSpeeds() const { return segmentSpeeds; }
    std::size_t GridPoints() const { return grid.size(); }

private:
    // One grid interval: from u at time t on, speed v, constant acceleration a; area is the
    // integral of u over time up to t.
    struct Interval {
        double t = 0.0;
        double u = 0.0;
        double v = 0.0;
        double a = 0.0;
        double area = 0.0;
    };

    // The integral of u from time 0 to t (u is 0 before 0 and the end after the last).
    double Area(double t) const;
    // The interval path time t falls into (t within the timed span).
    std::size_t Find(double t) const;

    std::vector<Interval> grid;  // per grid step, then one closing the path
    std::vector<std::size_t> index;  // the interval at each multiple of indexStep
    double indexStep = 1.0;
    double end = 0.0;       // u at the last sample
    double timed = 0.0;     // s, before the moving average
    double filter = 0.0;    // s
    double duration = 0.0;  // s
    std::vector<SegmentSpeed> segmentSpeeds;
};
