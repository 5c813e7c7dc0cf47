#pragma once

// Where the reference-all sequence stands: its step (0..8, one joint each), the cycles a
// step has waited for a joint's error to clear, the joint the last step referenced and
// when; and whether the drives were referencing at the last error change (loop thread only).

#include <cstdint>

class ReferenceAllSequence {
public:
    // The sequence starts again at its first step.
    void Restart() {
        step = 0;
        errorWaits = 0;
        lastJoint = -1;
    }
    // The sequence ended (done or stopped): the next one starts at its first step.
    void Finish() {
        step = 0;
        lastJoint = -1;
    }
    int Step() const { return step; }
    bool IsOver() const { return step > 8 || step < 0; }
    // The joint the last step referenced, -1 for none.
    int LastJoint() const { return lastJoint; }
    std::uint64_t StepStart() const { return stepStartUs; }
    // A step's joint is being referenced since now: the next step follows it.
    void Advance(int joint, std::uint64_t now) {
        lastJoint = joint;
        stepStartUs = now;
        errorWaits = 0;
        ++step;
    }
    // The step's joint has no module: nothing more to reference.
    void SkipToEnd() { step = 9; }
    // Cycles the step has waited for its joint's error to clear; after 10 it goes on anyway.
    int ErrorWaits() const { return errorWaits; }
    void WaitForError() { ++errorWaits; }

    // The drives' referencing as the last error change saw it.
    bool WasReferencing() const { return referencing; }
    void SetReferencing(bool on) { referencing = on; }

private:
    int step = 0;
    int errorWaits = 0;
    int lastJoint = -1;
    std::uint64_t stepStartUs = 0;
    bool referencing = false;
};
