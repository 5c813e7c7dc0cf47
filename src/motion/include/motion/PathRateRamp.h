#pragma once

// The rate at which a planned path is run: 1 runs it as planned, 0.5 at half its speed,
// 0 holds it. The run cycle advances its path time by rate x cycle time, so the override
// and a stop along the path are both changes of this rate. A step of the rate would step
// every joint's speed, so the rate is ramped towards its target, jerk-limited, and no
// faster than each joint's acceleration limit allows at the path's current joint speeds.
//
// A joint's set-point is q(t) along path time t. Over one cycle dt at rate r changing by
// dr, its acceleration is about q'(t) dr/dt + q''(t) r^2: the first term is the ramp's, the
// second the path's own (within the limits at r <= 1). q' and q'' are estimated from the
// set-points the path gave in the last cycles, so the ramp leaves each joint within its
// acceleration also where the path itself accelerates or brakes (in a blend, at the
// start or end of a segment).
//
// Holds no memory beyond its fields: the cycle may use it freely.
class PathRateRamp {
public:
    static constexpr int kJoints = 9;
    // Share of each joint's acceleration the ramp and the path together may use; the
    // estimates of q' and q'' lag by a cycle.
    static constexpr double kAccShare = 0.95;
    // Ramps with no joint moving: rate 0 to 1 in 20 ms, still not a step.
    static constexpr double kMaxRateAcc = 50.0;     // 1/s^2 of path time per time
    static constexpr double kMaxRateJerk = 5000.0;  // 1/s^3

    // Per joint: acceleration (units/s^2) and jerk (units/s^3) limits; a joint without a
    // positive acceleration limit is not watched, one without jerk limit is not jerk-limited.
    void SetLimits(const double* jointAcc, const double* jointJerk);

    // Rate and ramp to rest (0), after a pause or stop; the path estimates stay, as a
    // resume goes on from where the path stands.
    void Reset();
    // The path estimates forgotten: a new plan starts at rest, so until it has moved the
    // rate follows its target at once.
    void NewPath();

    // The set-points the path gave this cycle, after a path-time step of stepSeconds since
    // the last ones.
    void Observe(const float* joints, double stepSeconds);

    // Moves the rate one cycle of cycleSeconds towards target (0 or more) and returns it.
    double Step(double target, double cycleSeconds);

    double Rate() const { return rate; }
    double RateAcc() const { return rateAcc; }
    // The rate is 0 and ramps no more: the path's set-points stand still.
    bool AtRest() const { return rate <= 0.0 && rateAcc == 0.0; }

private:
    // The interval [lo, hi] of rate changes over the next cycle that keep every watched
    // joint within its acceleration; it always holds 0.
    void Admissible(double cycleSeconds, double& lo, double& hi) const;
    // Smallest limit / |q'| over the moving joints, for acc (or jerk), capped.
    double RateLimit(const double* limits, double cap) const;

    double acc[kJoints] = {};
    double jerk[kJoints] = {};
    double rate = 0.0;
    double rateAcc = 0.0;  // change of the rate per second
    // Path estimates: last set-points, q' (units per path second) and q'' (per path s^2).
    float last[kJoints] = {};
    double d1[kJoints] = {};
    double d2[kJoints] = {};
    double lastStep = 0.0;
    int samples = 0;  // set-points seen since the path began (at most 3 counted)
};
