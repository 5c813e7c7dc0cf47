#pragma once

// The joints whose drives are suspected (a following error, an implausible position) while
// the drive is powered: from the trip each keeps the set-point it was last sent, never one
// taken from its reading, and its drive is switched off once, when the brake holds the
// robot or at once when its error keeps growing past the window (loop thread only).

#include <cmath>

class FaultedJointHold {
public:
    static constexpr int kNrJoints = 9;

    // Out of the hardware-error handling: the next trip starts afresh.
    void Clear() {
        for (Joint& j : joints) j = Joint();
    }
    // The slot is no longer suspected (a reset ended its fault).
    void Release(int slot) {
        if (Valid(slot)) joints[slot] = Joint();
    }
    // The set-point slot keeps: lastSent at its trip, the same ever after. measured is the
    // reading the growth of its error is judged by.
    float Hold(int slot, float lastSent, float measured) {
        if (!Valid(slot)) return lastSent;
        Joint& j = joints[slot];
        if (!j.held) {
            j.held = true;
            j.setPoint = lastSent;
            j.largestError = ErrorOf(j.setPoint, measured);
        }
        return j.setPoint;
    }
    // One reading of a held slot: true once its error, past window, has grown beyond the
    // largest seen since the trip kGrowingReadings times (a runaway, or a reading that drifts
    // away). A jam stands, a jump comes once, a creeping drive closes in: none of them.
    static constexpr int kGrowingReadings = 3;
    bool Runaway(int slot, float measured, float window) {
        if (!Valid(slot) || !joints[slot].held) return false;
        Joint& j = joints[slot];
        const float error = ErrorOf(j.setPoint, measured);
        if (error > window && error > j.largestError) {
            j.largestError = error;
            ++j.growths;
        }
        return j.growths >= kGrowingReadings;
    }
    bool DisableSent(int slot) const { return Valid(slot) && joints[slot].disableSent; }
    void MarkDisableSent(int slot) {
        if (Valid(slot)) joints[slot].disableSent = true;
    }

private:
    struct Joint {
        bool held = false;
        bool disableSent = false;
        float setPoint = 0.0f;
        float largestError = 0.0f;
        int growths = 0;
    };
    static bool Valid(int slot) { return slot >= 0 && slot < kNrJoints; }
    static float ErrorOf(float setPoint, float measured) {
        return std::isfinite(measured) ? std::fabs(measured - setPoint) : 0.0f;
    }
    Joint joints[kNrJoints];
};
