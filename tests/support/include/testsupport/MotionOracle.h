#pragma once

// The one judge of motion in tests: from a stream of per-cycle joint set-points it reports
// each joint's peak speed and acceleration and holds them against the robot file's limits.
//
// Speeds and accelerations are finite differences over a window of w cycles (T the cycle
// period): v = (p[k+w] − p[k]) / (wT), a = (p[k+2w] − 2·p[k+w] + p[k]) / (wT)². Set-points
// that went through whole counts (q degrees each, truncated or rounded) carry up to one
// count of error each: a speed up to q/(wT), an acceleration up to 2q/(wT)². The report
// subtracts exactly that bound from every peak, so a fault is never put down to rounding
// and rounding is never taken for a fault. Exact set-points take q = 0 and w = 1 (one
// cycle, nothing smoothed); counted ones a window of a few cycles, which keeps the bound
// small (the demo arm: 1/190°, w = 4, 10 ms: 0.13 °/s and 6.6 °/s²) while a one-cycle step
// still shows at a w-th of its size.

#include <string>
#include <vector>

namespace TestSupport {

struct JointLimits {
    double velocity = 0.0;      // e.g. JointVelocities, per s
    double acceleration = 0.0;  // JointAccelerations, or the jog's deceleration, per s²
};

struct JointPeaks {
    double speed = 0.0;         // peak |v| less the rounding bound
    double acceleration = 0.0;  // peak |a| less the rounding bound
    long speedCycle = -1;       // where (index of the first set-point of the window)
    long accelerationCycle = -1;
};

class MotionOracle {
public:
    // period in s; quantum per joint (empty: exact set-points); window in cycles (>= 1).
    MotionOracle(double period, std::vector<double> quantum = {}, int window = 1);

    // Peaks of each joint over the stream (one vector of joint values per cycle).
    std::vector<JointPeaks> Measure(const std::vector<std::vector<double>>& setPoints) const;

    // Every joint whose speed exceeds speedMargin × its velocity limit or whose acceleration
    // exceeds accelerationMargin × its acceleration limit, one line each ("" when none).
    // Joints without a limit (0) are not judged.
    static std::string Violations(const std::vector<JointPeaks>& peaks, const std::vector<JointLimits>& limits,
                                  double speedMargin = 1.01, double accelerationMargin = 1.15);
    // One line per joint with its peaks.
    static std::string Describe(const std::vector<JointPeaks>& peaks);

private:
    double period;
    std::vector<double> quantum;
    int window;
};

}  // namespace TestSupport
