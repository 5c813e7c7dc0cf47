/*
 * Turns sampled joint set points into each joint's peak speed and acceleration and reports them as
 * text. Measure takes finite differences over a window of cycles and subtracts the most that
 * quantization of the set points alone could produce, so only the excess remains. Violations
 * compares those peaks with per-joint limits times margins, and Describe lists them. Only Measure
 * uses the period, quantum and window kept by the constructor; the reports use only their
 * arguments.
 */
#include "testsupport/MotionOracle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace TestSupport {

// A window below 1 is raised to 1, so the span is never zero for a nonzero period.
MotionOracle::MotionOracle(double period_, std::vector<double> quantum_, int window_)
    : period(period_), quantum(std::move(quantum_)), window(std::max(1, window_)) {}

std::vector<JointPeaks> MotionOracle::Measure(const std::vector<std::vector<double>>& setPoints) const {
    std::size_t joints = 0;
    // Rows may differ in length: the widest row sets the joint count, and a missing entry reads as
    // 0.
    for (const auto& p : setPoints) joints = std::max(joints, p.size());
    std::vector<JointPeaks> peaks(joints);
    const double span = window * period;
    const std::size_t w = static_cast<std::size_t>(window);
    for (std::size_t j = 0; j < joints; ++j) {
        // A joint without a quantum gets 0, so nothing is subtracted from its peaks.
        const double q = j < quantum.size() ? quantum[j] : 0.0;
        // Example: period 0.004 and window 5 give span 0.02; quantum 0.01 then gives a speed bound
        // of 0.5 and an acceleration bound of 2 × 0.01 / 0.0004 = 50.
        const double speedBound = q / span;
        const double accelerationBound = 2.0 * q / (span * span);
        JointPeaks& peak = peaks[j];
        // Starting below 0 makes the first difference the peak even when it is zero. With fewer
        // than window + 1 samples there is no difference at all: the peak clamps to 0 and its
        // cycle is left unchanged.
        double speed = -1.0;
        double acceleration = -1.0;
        auto at = [&](std::size_t k) { return j < setPoints[k].size() ? setPoints[k][j] : 0.0; };
        for (std::size_t k = 0; k + w < setPoints.size(); ++k) {
            const double v = std::fabs(at(k + w) - at(k)) / span;
            if (v > speed) {
                speed = v;
                peak.speedCycle = static_cast<long>(k);
            }
            if (k + 2 * w < setPoints.size()) {
                // The second difference spans two windows and needs 2 × window + 1 samples.
                const double a = std::fabs(at(k + 2 * w) - 2.0 * at(k + w) + at(k)) / (span * span);
                if (a > acceleration) {
                    acceleration = a;
                    peak.accelerationCycle = static_cast<long>(k);
                }
            }
        }
        peak.speed = std::max(0.0, speed - speedBound);
        peak.acceleration = std::max(0.0, acceleration - accelerationBound);
    }
    return peaks;
}

std::string MotionOracle::Violations(const std::vector<JointPeaks>& peaks, const std::vector<JointLimits>& limits,
                                     double speedMargin, double accelerationMargin) {
    std::string out;
    char line[200];
    for (std::size_t j = 0; j < peaks.size() && j < limits.size(); ++j) {
        const JointPeaks& p = peaks[j];
        const JointLimits& l = limits[j];
        // A limit of 0 or less turns that check off for the joint. Only joints present in both
        // lists are checked, and the lines number joints from 1.
        if (l.velocity > 0.0 && p.speed > speedMargin * l.velocity) {
            std::snprintf(line, sizeof line, "joint %zu: speed %.2f > %.2f x %.2f (cycle %ld)\n", j + 1, p.speed,
                          speedMargin, l.velocity, p.speedCycle);
            out += line;
        }
        if (l.acceleration > 0.0 && p.acceleration > accelerationMargin * l.acceleration) {
            std::snprintf(line, sizeof line, "joint %zu: acceleration %.1f > %.2f x %.1f (cycle %ld)\n", j + 1,
                          p.acceleration, accelerationMargin, l.acceleration, p.accelerationCycle);
            out += line;
        }
    }
    return out;
}

std::string MotionOracle::Describe(const std::vector<JointPeaks>& peaks) {
    std::string out;
    char line[160];
    for (std::size_t j = 0; j < peaks.size(); ++j) {
        std::snprintf(line, sizeof line, "joint %zu: peak speed %.2f (cycle %ld), peak acceleration %.1f (cycle %ld)\n",
                      j + 1, peaks[j].speed, peaks[j].speedCycle, peaks[j].acceleration, peaks[j].accelerationCycle);
        out += line;
    }
    return out;
}

}  // namespace TestSupport
