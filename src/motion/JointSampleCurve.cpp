/*
 * Stores joint samples as a flat table, one row per sample, and reads them back as a smooth
 * uniform cubic B-spline over a parameter u that runs from 0 to the last sample's index. Build
 * fills the table, and every other method only reads it. Position and Derivatives both turn u into
 * a segment and a local t through Locate, collect that segment's four control rows through
 * Controls, and weight the rows with the cubic basis or its derivatives. Interior samples act as
 * control points, so the curve passes near them but not through them.
 */
#include "motion/JointSampleCurve.h"

#include <algorithm>
#include <cmath>

// Replaces the whole table: the resize gives every row a place, then sample i's kJoints values are
// written starting at i * kJoints.
void JointSampleCurve::Build(const std::vector<JointSet>& samples) {
    points.resize(samples.size() * kJoints);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::copy(samples[i].joints, samples[i].joints + kJoints, points.begin() + static_cast<std::ptrdiff_t>(i * kJoints));
    }
}

// There is one unit of u per segment between neighbouring samples, so five samples give 0 .. 4.
// With no sample or one sample there is no range, and 0 is returned.
double JointSampleCurve::End() const {
    const std::size_t n = Count();
    return n < 2 ? 0.0 : static_cast<double>(n - 1);
}

// Compares joint j of every later sample with the first sample's value, exactly. With one sample
// or none, nothing can differ and false comes back. j must lie in 0 .. kJoints - 1.
bool JointSampleCurve::Moves(int j) const {
    const std::size_t n = Count();
    for (std::size_t i = 1; i < n; ++i) {
        if (points[i * kJoints + static_cast<std::size_t>(j)] != points[static_cast<std::size_t>(j)]) return true;
    }
    return false;
}

// Clamps u into 0 .. End() and splits it into a segment and a fraction t. With five samples, u =
// 2.25 gives segment 2 with t = 0.25, and u = 4 gives segment 3 with t = 1.
void JointSampleCurve::Locate(double u, std::size_t& segment, double& t) const {
    const double end = End();
    // The test is written as !(u > 0) so that NaN is also clamped to 0.
    if (!(u > 0.0)) u = 0.0;
    if (u > end) u = end;
    const double whole = std::floor(u);
    segment = static_cast<std::size_t>(whole);
    // The last sample ends the last segment rather than beginning one of its own.
    if (segment + 1 >= Count() && segment > 0) segment = Count() - 2;
    t = u - static_cast<double>(segment);
}

void JointSampleCurve::Controls(std::size_t segment, double (*rows)[kJoints]) const {
    // Segment s runs from sample s to sample s + 1 on the points s - 1 .. s + 2. Beyond an
    // end the neighbour is mirrored through the end sample (2 P0 - P1): the curve then
    // begins on P0, and ends on the last sample, with no bend there.
    const std::size_t n = Count();
    auto row = [&](std::size_t i) { return &points[i * kJoints]; };
    for (int k = 0; k < 4; ++k) {
        // The index is signed, so the row before segment 0 comes out as -1 and is mirrored instead
        // of wrapping around.
        const long index = static_cast<long>(segment) + k - 1;
        if (index < 0 || index >= static_cast<long>(n)) {
            const std::size_t end = index < 0 ? 0 : n - 1;
            // With a single sample the inner row is the end row itself, so the mirror returns that
            // sample unchanged. With three samples and segment 1, index 3 mirrors to 2 P2 - P1.
            const std::size_t inner = index < 0 ? (n > 1 ? 1 : 0) : (n > 1 ? n - 2 : 0);
            const float* e = row(end);
            const float* m = row(inner);
            for (int j = 0; j < kJoints; ++j) rows[k][j] = 2.0 * e[j] - m[j];
        } else {
            const float* p = row(static_cast<std::size_t>(index));
            for (int j = 0; j < kJoints; ++j) rows[k][j] = p[j];
        }
    }
}

void JointSampleCurve::Position(double u, float* joints) const {
    const std::size_t n = Count();
    // With no samples, joints is left exactly as the caller passed it.
    if (n == 0) return;
    if (n == 1) {
        std::copy(points.begin(), points.begin() + kJoints, joints);
        return;
    }
    std::size_t s = 0;
    double t = 0.0;
    Locate(u, s, t);
    const double t2 = t * t;
    const double t3 = t2 * t;
    const double r = 1.0 - t;
    // These are the uniform cubic B-spline weights, and they add up to 1 for every t; at t = 0
    // they are 1/6, 4/6, 1/6 and 0.
    const double w0 = r * r * r / 6.0;
    const double w1 = (3.0 * t3 - 6.0 * t2 + 4.0) / 6.0;
    const double w2 = (-3.0 * t3 + 3.0 * t2 + 3.0 * t + 1.0) / 6.0;
    const double w3 = t3 / 6.0;
    double c[4][kJoints];
    Controls(s, c);
    for (int j = 0; j < kJoints; ++j) {
        joints[j] = static_cast<float>(w0 * c[0][j] + w1 * c[1][j] + w2 * c[2][j] + w3 * c[3][j]);
    }
    // The ends are the samples themselves, not a rounding of them.
    if (u >= End()) std::copy(points.end() - kJoints, points.end(), joints);
    // Applied last so that it overrides the blend; the !(u > 0) form also sends NaN to the first
    // sample.
    if (!(u > 0.0)) std::copy(points.begin(), points.begin() + kJoints, joints);
}

// Computes the first and second derivative of each joint with respect to u; since t = u - segment,
// these equal the derivatives with respect to t. For u outside 0 .. End(), both are taken at the
// clamped u.
void JointSampleCurve::Derivatives(double u, double* d1, double* d2) const {
    const std::size_t n = Count();
    if (n < 2) {
        std::fill(d1, d1 + kJoints, 0.0);
        std::fill(d2, d2 + kJoints, 0.0);
        return;
    }
    std::size_t s = 0;
    double t = 0.0;
    Locate(u, s, t);
    const double r = 1.0 - t;
    // Each set of four weights sums to 0, so a joint that stays constant gets zero velocity and
    // zero acceleration.
    const double v0 = -0.5 * r * r;
    const double v1 = 1.5 * t * t - 2.0 * t;
    const double v2 = -1.5 * t * t + t + 0.5;
    const double v3 = 0.5 * t * t;
    const double a0 = r;
    const double a1 = 3.0 * t - 2.0;
    const double a2 = 1.0 - 3.0 * t;
    const double a3 = t;
    double c[4][kJoints];
    Controls(s, c);
    for (int j = 0; j < kJoints; ++j) {
        d1[j] = v0 * c[0][j] + v1 * c[1][j] + v2 * c[2][j] + v3 * c[3][j];
        d2[j] = a0 * c[0][j] + a1 * c[1][j] + a2 * c[2][j] + a3 * c[3][j];
    }
}
