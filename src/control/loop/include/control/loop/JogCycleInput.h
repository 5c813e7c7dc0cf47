#pragma once

// This full cycle's jog: the operator's jog values as the cycle took them (dropped while
// braking), whether the cycle's jog step moved a joint, and the lines told once per episode
// (a jog refused, the safety speed reduction) (loop thread only).

#include <atomic>
#include <cmath>

class JogCycleInput {
public:
    static constexpr int kNrJoints = 9;

    // The cycle's jog input: the operator's values, or none (dropped).
    void Take(const std::atomic<float>* values, bool dropped) {
        for (int i = 0; i < kNrJoints; ++i) jog[i] = dropped ? 0.0f : values[i].load();
    }
    void Drop() {
        for (float& v : jog) v = 0.0f;
    }
    const float* Values() const { return jog; }
    float Value(int i) const { return jog[i]; }

    // The cycle's jog step moved a joint (its ramp is not at rest).
    void BeginSetPoint() { moved = false; }
    void MarkMoved() { moved = true; }
    bool Moved() const { return moved; }
    // A jog that moved waits, once at rest, for its joints in position.
    void AwaitEnd(bool awaited) { endAwaited = awaited; }
    bool EndAwaited() const { return endAwaited; }

    // A refused jog is told once until a jog is allowed again.
    bool RefusalToTell() {
        if (refusalTold) return false;
        refusalTold = true;
        return true;
    }
    void AllowRefusal() { refusalTold = false; }

    // The safety speed reduction is told when it begins (armed: the first one is told).
    void ReductionEnded() { reductionArmed = true; }
    bool ReductionToTell() {
        if (!reductionArmed) return false;
        reductionArmed = false;
        return true;
    }

private:
    float jog[kNrJoints] = {};
    bool moved = false;
    bool endAwaited = false;
    bool refusalTold = false;
    bool reductionArmed = true;
};
