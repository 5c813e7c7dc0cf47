#include "motion/JointPathTiming.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {

// Sliding maximum in place of values[k * stride + j] over k - radius .. k + radius, for
// every k and j: one pass with a queue of candidates per column.
void SlidingMax(std::vector<double>& values, std::size_t stride, std::size_t count, std::size_t radius) {
    std::vector<double> column(count);
    std::vector<std::size_t> queue(count + 1);
    for (std::size_t j = 0; j < stride; ++j) {
        for (std::size_t k = 0; k < count; ++k) column[k] = values[k * stride + j];
        std::size_t head = 0;
        std::size_t tail = 0;
        std::size_t next = 0;  // next index to enter the window
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t last = std::min(count - 1, k + radius);
            for (; next <= last; ++next) {
                while (tail > head && column[queue[tail - 1]] <= column[next]) --tail;
                queue[tail++] = next;
            }
            const std::size_t first = k > radius ? k - radius : 0;
            while (queue[head] < first) ++head;
            values[k * stride + j] = column[queue[head]];
        }
    }
}

}  // namespace

void JointPathTiming::Clear() {
    grid.clear();
    index.clear();
    segmentSpeeds.clear();
    end = timed = filter = duration = 0.0;
    indexStep = 1.0;
}

void JointPathTiming::Swap(JointPathTiming& other) {
    grid.swap(other.grid);
    index.swap(other.index);
    segmentSpeeds.swap(other.segmentSpeeds);
    std::swap(indexStep, other.indexStep);
    std::swap(end, other.end);
    std::swap(timed, other.timed);
    std::swap(filter, other.filter);
    std::swap(duration, other.duration);
}

bool JointPathTiming::Plan(const JointSampleCurve& curve, const std::vector<JointSet>& samples, const Limits& limits,
                           const std::atomic<bool>& cancel) {
    Clear();
    const double slice = limits.sliceSeconds > 0.0 ? limits.sliceSeconds : 0.05;
    const double cycle = limits.cycleSeconds > 0.0 ? limits.cycleSeconds : 0.01;
    filter = std::min(kMaxFilterSeconds, std::max(kMinFilterSeconds, kFilterCycles * cycle));
    end = curve.End();
    const std::size_t n = curve.Count();
    if (n < 2 || samples.size() != n) {
        grid.assign(1, Interval());
        index.assign(1, 0);
        duration = 0.0;
        return true;
    }

    const std::size_t segments = n - 1;
    // Grid points per sample: one a kGridSeconds of the commands' own pace, at least one.
    const std::size_t perSample = static_cast<std::size_t>(std::max(1L, std::lround(slice / kGridSeconds)));
    const std::size_t points = segments * perSample + 1;
    const double du = 1.0 / static_cast<double>(perSample);

    // Only the joints the path moves take part; per sample each one's inverse share of its
    // acceleration limit, and of its velocity limit (0: none).
    int moving[kJoints];
    int count = 0;
    for (int j = 0; j < kJoints; ++j) {
        if (curve.Moves(j)) moving[count++] = j;
    }
    const std::size_t width = static_cast<std::size_t>(count);
    std::vector<double> inverseAcc(n * width);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t a = 0; a < width; ++a) {
            const double acc = samples[i].accLimit[moving[a]];
            if (!(acc > 0.0)) throw std::runtime_error("PG: a joint has no acceleration to move with");
            inverseAcc[i * width + a] = 1.0 / (kAccelerationShare * acc);
        }
    }
    double inverseVel[kJoints];
    for (std::size_t a = 0; a < width; ++a) {
        const double vel = limits.velocity[moving[a]];
        inverseVel[a] = vel > 0.0 ? 1.0 / (kVelocityShare * vel) : 0.0;
    }

    // Per grid point and moving joint: |q'| and |q''| over the share of the acceleration
    // limit there, and |q'| over the share of the velocity limit.
    std::vector<double> tangent(points * width);
    std::vector<double> bend(points * width);
    std::vector<double> speed(points * width);
    std::vector<double> fastest(segments, 0.0);  // per segment the largest |q'| / velocity limit
    segmentSpeeds.assign(segments, SegmentSpeed());
    double d1[kJoints];
    double d2[kJoints];
    for (std::size_t m = 0; m < points; ++m) {
        if ((m & 1023u) == 0 && cancel.load()) return false;
        curve.Derivatives(static_cast<double>(m) * du, d1, d2);
        // data(): a path that moves no joint has an empty table.
        const double* below = inverseAcc.data() + std::min(m / perSample, segments) * width;
        const double* above = inverseAcc.data() + std::min((m + perSample - 1) / perSample, segments) * width;
        const std::size_t segment = std::min(m / perSample, segments - 1);
        for (std::size_t a = 0; a < width; ++a) {
            const std::size_t k = m * width + a;
            const double inverse = std::max(below[a], above[a]);
            const double slope = std::fabs(d1[moving[a]]);
            tangent[k] = slope * inverse;
            bend[k] = std::fabs(d2[moving[a]]) * inverse;
            speed[k] = slope * inverseVel[a];
            // The commands' own speed against the joint's limit, logged by the planner
            // for the segments it slows.
            if (speed[k] * kVelocityShare > fastest[segment]) {
                fastest[segment] = speed[k] * kVelocityShare;
                segmentSpeeds[segment].joint = moving[a];
            }
        }
    }
    for (std::size_t i = 0; i < segments; ++i) {
        if (fastest[i] > 0.0) segmentSpeeds[i].share = std::min(1.0, slice / fastest[i]);
    }

    // The moving average mixes the path over filter seconds, at most that many slices of
    // u, and each bound holds between grid points: the largest values within that reach.
    const std::size_t radius =
        static_cast<std::size_t>(std::ceil(filter / slice * static_cast<double>(perSample))) + 1;
    SlidingMax(tangent, width, points, radius);
    SlidingMax(bend, width, points, radius);
    SlidingMax(speed, width, points, radius);
    if (cancel.load()) return false;

    // Per grid step m (point m to m + 1), with the larger coefficients of its two ends: the
    // fastest x the step allows, and per moving joint its tangent coefficient n1 and
    // 1 / (n1 + 2 du n2) for the passes below (in place of the point values).
    const double nominal = 1.0 / (slice * slice);
    const std::size_t steps = points - 1;
    std::vector<double> stepCap(steps, nominal);
    std::vector<double>& stepTangent = tangent;
    std::vector<double>& stepInverse = bend;
    for (std::size_t m = 0; m < steps; ++m) {
        double cap = nominal;
        for (std::size_t a = 0; a < width; ++a) {
            const std::size_t k0 = m * width + a;
            const std::size_t k1 = k0 + width;
            const double n1 = std::max(tangent[k0], tangent[k1]);
            const double n2 = std::max(bend[k0], bend[k1]);
            const double nv = std::max(speed[k0], speed[k1]);
            if (n2 * cap > 1.0) cap = 1.0 / n2;
            if (nv * nv * cap > 1.0) cap = 1.0 / (nv * nv);
            stepTangent[k0] = n1;
            const double denominator = n1 + 2.0 * du * n2;
            stepInverse[k0] = denominator > 0.0 ? 1.0 / denominator : HUGE_VAL;
        }
        stepCap[m] = cap;
    }
    // The largest x at the far end of step m from x0 at the near end, speeding up (or,
    // walked backwards, braking): with each joint's n1 |u''| + n2 x <= 1 at the faster end
    // and x - x0 = 2 du u''.
    auto reach = [&](std::size_t m, double x0, double bound) {
        for (std::size_t k = m * width; k < (m + 1) * width; ++k) {
            bound = std::min(bound, (stepTangent[k] * x0 + 2.0 * du) * stepInverse[k]);
        }
        return bound;
    };

    // From the end: the fastest each point may be and still brake to rest at the end.
    std::vector<double> x(points, 0.0);
    for (std::size_t m = steps; m-- > 0;) {
        const double cap = m > 0 ? std::min(stepCap[m - 1], stepCap[m]) : stepCap[m];
        x[m] = reach(m, x[m + 1], cap);
    }
    if (cancel.load()) return false;
    // From the start at rest: as fast as the joints can reach, below the braking bound.
    x[0] = 0.0;
    for (std::size_t m = 0; m < steps; ++m) x[m + 1] = std::max(0.0, reach(m, x[m], x[m + 1]));

    grid.resize(points);
    double t = 0.0;
    double area = 0.0;
    double minStep = HUGE_VAL;
    for (std::size_t m = 0; m + 1 < points; ++m) {
        Interval& g = grid[m];
        g.t = t;
        g.u = static_cast<double>(m) * du;
        g.v = std::sqrt(x[m]);
        g.area = area;
        const double v1 = std::sqrt(x[m + 1]);
        if (!(g.v + v1 > 0.0)) {
            char text[128];
            std::snprintf(text, sizeof text, "PG: path stands still at sample %.2f", g.u);
            throw std::runtime_error(text);
        }
        const double dt = 2.0 * du / (g.v + v1);
        g.a = (x[m + 1] - x[m]) / (2.0 * du);
        area += g.u * dt + 0.5 * g.v * dt * dt + g.a * dt * dt * dt / 6.0;
        t += dt;
        minStep = std::min(minStep, dt);
    }
    Interval& last = grid[points - 1];
    last.t = t;
    last.u = end;
    last.area = area;
    timed = t;
    duration = timed + filter;

    // The interval of a time by index arithmetic: one entry per step no longer than the
    // shortest interval, bounded in number for paths slowed far below their samples' pace.
    indexStep = std::max(minStep, timed / static_cast<double>(8 * points + 64));
    if (!(indexStep > 0.0)) indexStep = 1.0;
    const std::size_t entries = static_cast<std::size_t>(timed / indexStep) + 2;
    index.resize(entries);
    std::size_t m = 0;
    for (std::size_t k = 0; k < entries; ++k) {
        const double at = static_cast<double>(k) * indexStep;
        while (m + 2 < points && grid[m + 1].t <= at) ++m;
        index[k] = m;
    }
    return true;
}

std::size_t JointPathTiming::Find(double t) const {
    std::size_t k = static_cast<std::size_t>(t / indexStep);
    if (k >= index.size()) k = index.size() - 1;
    std::size_t lo = index[k];
    std::size_t hi = k + 1 < index.size() ? index[k + 1] : grid.size() - 2;
    // Within one index step: the last interval that has begun by t.
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (grid[mid].t <= t) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

double JointPathTiming::Area(double t) const {
    if (!(t > 0.0)) return 0.0;
    const Interval& last = grid.back();
    if (t >= timed || grid.size() < 2) return last.area + end * (t - timed);
    const Interval& g = grid[Find(t)];
    const double s = t - g.t;
    return g.area + g.u * s + 0.5 * g.v * s * s + g.a * s * s * s / 6.0;
}

double JointPathTiming::ParamAt(double t) const {
    if (grid.empty() || !(t > 0.0)) return 0.0;
    if (t >= duration) return end;
    if (!(filter > 0.0)) {
        if (t >= timed) return end;
        const Interval& g = grid[Find(t)];
        const double s = t - g.t;
        return g.u + g.v * s + 0.5 * g.a * s * s;
    }
    const double u = (Area(t) - Area(t - filter)) / filter;
    return std::min(end, std::max(0.0, u));
}
