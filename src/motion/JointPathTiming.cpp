#include "motion/JointPathTiming.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {

// Sliding maximum of values[k * stride + j] over k - radius .. k + radius, for every k,
// into out (same layout): one pass with a queue of candidates per joint.
void SlidingMax(const std::vector<double>& values, int stride, std::size_t count, std::size_t radius,
                std::vector<double>& out) {
    out.assign(values.size(), 0.0);
    std::vector<std::size_t> queue(count + 1);
    for (int j = 0; j < stride; ++j) {
        auto at = [&](std::size_t k) { return values[k * static_cast<std::size_t>(stride) + static_cast<std::size_t>(j)]; };
        std::size_t head = 0;
        std::size_t tail = 0;
        std::size_t next = 0;  // next index to enter the window
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t last = std::min(count - 1, k + radius);
            for (; next <= last; ++next) {
                while (tail > head && at(queue[tail - 1]) <= at(next)) --tail;
                queue[tail++] = next;
            }
            const std::size_t first = k > radius ? k - radius : 0;
            while (queue[head] < first) ++head;
            out[k * static_cast<std::size_t>(stride) + static_cast<std::size_t>(j)] = at(queue[head]);
        }
    }
}

// The largest x at the far end of a grid step of length du (in u) from x0 at the near end
// that joint j allows, speeding up (or, walked backwards, braking): with its bound
// n1 |u''| + n2 x <= 1 at the faster end, x - x0 = 2 du u''.
double Reach(double x0, double n1, double n2, double du) {
    const double denominator = n1 + 2.0 * du * n2;
    if (!(denominator > 0.0)) return HUGE_VAL;
    return (n1 * x0 + 2.0 * du) / denominator;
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
    const std::size_t points = segments * kGrid + 1;
    const double du = 1.0 / kGrid;
    const std::size_t stride = kJoints;

    // Per grid point and joint: |q'| and |q''| over the share of the acceleration limit
    // there, and |q'| over the share of the velocity limit.
    std::vector<double> tangent(points * stride);
    std::vector<double> bend(points * stride);
    std::vector<double> speed(points * stride);
    segmentSpeeds.assign(segments, SegmentSpeed());
    double d1[kJoints];
    double d2[kJoints];
    for (std::size_t m = 0; m < points; ++m) {
        if ((m & 1023u) == 0 && cancel.load()) return false;
        const double u = static_cast<double>(m) * du;
        curve.Derivatives(u, d1, d2);
        const std::size_t below = std::min(m / kGrid, segments);
        const std::size_t above = std::min((m + kGrid - 1) / kGrid, segments);
        for (int j = 0; j < kJoints; ++j) {
            const std::size_t k = m * stride + static_cast<std::size_t>(j);
            double acc = std::min(samples[below].accLimit[j], samples[above].accLimit[j]);
            if (!(acc > 0.0)) throw std::runtime_error("PG: a joint has no acceleration to move with");
            acc *= kAccelerationShare;
            tangent[k] = std::fabs(d1[j]) / acc;
            bend[k] = std::fabs(d2[j]) / acc;
            const double vel = limits.velocity[j];
            speed[k] = vel > 0.0 ? std::fabs(d1[j]) / (kVelocityShare * vel) : 0.0;
            // How much of the commands' own speed the joint's limit leaves (logged by the
            // planner for the segments it slows).
            if (vel > 0.0 && std::fabs(d1[j]) > 0.0) {
                const double share = vel * slice / std::fabs(d1[j]);
                SegmentSpeed& s = segmentSpeeds[std::min(m / kGrid, segments - 1)];
                if (share < s.share) {
                    s.share = share;
                    s.joint = j;
                }
            }
        }
    }

    // The moving average mixes the path over filter seconds, at most that many slices of
    // u, and each bound holds between grid points: the largest values within that reach.
    const std::size_t radius =
        static_cast<std::size_t>(std::ceil(filter / slice * kGrid)) + 1;
    std::vector<double> tangentMax;
    std::vector<double> bendMax;
    std::vector<double> speedMax;
    SlidingMax(tangent, kJoints, points, radius, tangentMax);
    SlidingMax(bend, kJoints, points, radius, bendMax);
    SlidingMax(speed, kJoints, points, radius, speedMax);
    if (cancel.load()) return false;

    // Per grid step m (from point m to m + 1) the larger coefficients of its two ends; per
    // point the speed cap of both steps it belongs to.
    auto stepValue = [&](const std::vector<double>& v, std::size_t m, int j) {
        return std::max(v[m * stride + static_cast<std::size_t>(j)], v[(m + 1) * stride + static_cast<std::size_t>(j)]);
    };
    const double nominal = 1.0 / (slice * slice);
    std::vector<double> cap(points, nominal);
    for (std::size_t m = 0; m < points; ++m) {
        double x = nominal;
        for (std::size_t s = (m > 0 ? m - 1 : 0); s <= std::min(m, points - 2); ++s) {
            for (int j = 0; j < kJoints; ++j) {
                const double b = stepValue(bendMax, s, j);
                const double v = stepValue(speedMax, s, j);
                if (b > 0.0) x = std::min(x, 1.0 / b);
                if (v > 0.0) x = std::min(x, 1.0 / (v * v));
            }
        }
        cap[m] = x;
    }

    // From the end: the fastest each point may be and still brake to rest at the end.
    std::vector<double> x(points, 0.0);
    x[points - 1] = 0.0;
    for (std::size_t m = points - 1; m-- > 0;) {
        double reach = cap[m];
        for (int j = 0; j < kJoints; ++j) {
            reach = std::min(reach, Reach(x[m + 1], stepValue(tangentMax, m, j), stepValue(bendMax, m, j), du));
        }
        x[m] = reach;
    }
    if (cancel.load()) return false;
    // From the start at rest: as fast as the joints can reach, below the braking bound.
    x[0] = 0.0;
    for (std::size_t m = 0; m + 1 < points; ++m) {
        double reach = x[m + 1];
        for (int j = 0; j < kJoints; ++j) {
            reach = std::min(reach, Reach(x[m], stepValue(tangentMax, m, j), stepValue(bendMax, m, j), du));
        }
        x[m + 1] = std::max(0.0, reach);
    }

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
