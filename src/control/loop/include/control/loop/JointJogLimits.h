#pragma once

// The soft limits the joint jog braked for this cycle (user units; none: +-kNoLimit), so
// that rounding never puts the last braking step past the limit it ends on (loop thread only).

class JointJogLimits {
public:
    static constexpr int kNrJoints = 9;
    static constexpr float kNoLimit = 1e30f;

    void Clear(int i) {
        lo[i] = -kNoLimit;
        hi[i] = kNoLimit;
    }
    void Set(int i, float low, float high) {
        lo[i] = low;
        hi[i] = high;
    }
    float Lo(int i) const { return lo[i]; }
    float Hi(int i) const { return hi[i]; }
    // The step from start to next at the ramped speed, kept on the limit it would pass.
    float Clamp(int i, float start, double ramped, float next) const {
        if (ramped > 0.0 && start <= hi[i] && next > hi[i]) return hi[i];
        if (ramped < 0.0 && start >= lo[i] && next < lo[i]) return lo[i];
        return next;
    }

private:
    float lo[kNrJoints] = {};
    float hi[kNrJoints] = {};
};
