#include "motion/PathRateRamp.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// Path-time steps shorter than this carry too little motion to estimate speeds from.
constexpr double kMinStepSeconds = 1e-4;
// Joint speeds along the path below this count as standing still.
constexpr double kStill = 1e-6;

}  // namespace

void PathRateRamp::SetLimits(const double* jointAcc, const double* jointJerk) {
    for (int j = 0; j < kJoints; ++j) {
        acc[j] = jointAcc != nullptr && jointAcc[j] > 0.0 ? jointAcc[j] : 0.0;
        jerk[j] = jointJerk != nullptr && jointJerk[j] > 0.0 ? jointJerk[j] : 0.0;
    }
}

void PathRateRamp::Reset() {
    rate = 0.0;
    rateAcc = 0.0;
}

void PathRateRamp::NewPath() {
    samples = 0;
    std::fill(std::begin(d1), std::end(d1), 0.0);
    std::fill(std::begin(d2), std::end(d2), 0.0);
}

void PathRateRamp::Observe(const float* joints, double stepSeconds) {
    if (samples == 0) {
        std::copy(joints, joints + kJoints, last);
        samples = 1;
        lastStep = 0.0;
        return;
    }
    // A held or barely moved path keeps the estimates of the last real step: they are what
    // the joints do once the rate rises again.
    if (!(stepSeconds >= kMinStepSeconds)) {
        std::copy(joints, joints + kJoints, last);
        return;
    }
    for (int j = 0; j < kJoints; ++j) {
        const double v = (static_cast<double>(joints[j]) - last[j]) / stepSeconds;
        d2[j] = samples >= 2 && lastStep > 0.0 ? (v - d1[j]) / (0.5 * (stepSeconds + lastStep)) : 0.0;
        d1[j] = v;
    }
    std::copy(joints, joints + kJoints, last);
    lastStep = stepSeconds;
    samples = std::min(samples + 1, 3);
}

double PathRateRamp::RateLimit(const double* limits, double cap) const {
    double limit = cap;
    for (int j = 0; j < kJoints; ++j) {
        const double speed = std::fabs(d1[j]);
        if (limits[j] > 0.0 && speed > kStill) limit = std::min(limit, limits[j] / speed);
    }
    return limit;
}

void PathRateRamp::Admissible(double cycleSeconds, double& lo, double& hi) const {
    lo = -HUGE_VAL;
    hi = HUGE_VAL;
    const double r2 = rate * rate;
    for (int j = 0; j < kJoints; ++j) {
        if (!(acc[j] > 0.0) || std::fabs(d1[j]) <= kStill) continue;
        const double a = acc[j] * kAccShare;
        const double path = d2[j] * r2;
        // q' dr / dt + q'' r^2 within [-a, a].
        double low = (-a - path) * cycleSeconds / d1[j];
        double high = (a - path) * cycleSeconds / d1[j];
        if (low > high) std::swap(low, high);
        lo = std::max(lo, low);
        hi = std::min(hi, high);
    }
    // Where the path alone uses a joint's whole limit (or the estimates say so), holding
    // the rate adds nothing: no change is ever forced away from the target.
    lo = std::min(lo, 0.0);
    hi = std::max(hi, 0.0);
}

double PathRateRamp::Step(double target, double cycleSeconds) {
    if (!(cycleSeconds > 0.0)) return rate;
    target = target > 0.0 ? target : 0.0;
    if (samples <= 1) {
        // Nothing of this path has moved yet: it starts at rest, any rate is no step.
        rate = target;
        rateAcc = 0.0;
        return rate;
    }
    const double aMax = RateLimit(acc, kMaxRateAcc) * kAccShare;
    const double jMax = RateLimit(jerk, kMaxRateJerk);
    const double gap = target - rate;
    if (std::fabs(gap) <= jMax * cycleSeconds * cycleSeconds && std::fabs(rateAcc) <= jMax * cycleSeconds) {
        rate = target;
        rateAcc = 0.0;
        return rate;
    }
    const double dir = gap > 0.0 ? 1.0 : -1.0;
    const double dj = jMax * cycleSeconds;
    double v = rateAcc;
    if (v * dir < 0.0) {
        // Ramping away from the target (it changed side): turn the ramp round.
        v += dir * dj;
    } else if (std::fabs(gap) <= v * v / (2.0 * jMax) + std::fabs(v) * cycleSeconds) {
        // Close enough to end the ramp without jerk beyond the limit: ease off.
        v = dir * std::max(0.0, std::fabs(v) - dj);
    } else {
        v = dir * std::min(aMax, std::fabs(v) + dj);
    }
    // The acceleration limit wins over the jerk limit when the joints sped up meanwhile.
    v = std::max(-aMax, std::min(aMax, v));
    double change = v * cycleSeconds;
    if (v == 0.0) change = 0.0;
    // Never past the target.
    if ((dir > 0.0 && change > gap) || (dir < 0.0 && change < gap)) change = gap;
    double lo = 0.0;
    double hi = 0.0;
    Admissible(cycleSeconds, lo, hi);
    change = std::max(lo, std::min(hi, change));
    rate = std::max(0.0, rate + change);
    rateAcc = rate == target ? 0.0 : change / cycleSeconds;
    return rate;
}
