#pragma once

// The joint-space path of a request: a uniform cubic B-spline whose control points are the
// request's samples, u running from 0 (the first sample) to count - 1 (the last). It begins
// on the first sample and ends on the last one exactly; in between it passes close to the
// samples without a corner, so each joint has a continuous speed and acceleration along
// it, which straight lines between the samples would not give.
//
// Every point of the curve is a convex combination of at most three consecutive samples
// (the two ends included, where a mirrored point stands in for the missing neighbour): a
// joint never leaves the range its nearby samples span, so soft limits the samples keep
// are kept between them too.

#include "motion/JointSet.h"

#include <cstddef>
#include <vector>

class JointSampleCurve {
public:
    static constexpr int kJoints = 9;

    void Build(const std::vector<JointSet>& samples);
    void Clear() { points.clear(); }
    void Swap(JointSampleCurve& other) { points.swap(other.points); }

    // Samples the curve is built on.
    std::size_t Count() const { return points.size() / kJoints; }
    // The last value of u (count - 1); 0 for fewer than two samples.
    double End() const;

    // The joints at u, clamped to [0, End()].
    void Position(double u, float* joints) const;
    // First and second derivative of every joint by u at u.
    void Derivatives(double u, double* d1, double* d2) const;
    // Joint j differs between two samples: the curve moves it somewhere.
    bool Moves(int j) const;

private:
    // Segment of u and the parameter within it; the four control points' first joint.
    void Locate(double u, std::size_t& segment, double& t) const;
    // The segment's four control points (rows 0..3), mirrored at the ends.
    void Controls(std::size_t segment, double (*rows)[kJoints]) const;

    std::vector<float> points;  // count x 9
};
