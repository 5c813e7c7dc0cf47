#pragma once

// The motion set-point state of a full cycle: the joints its set-point step started from
// (an open e-stop reading after the step takes it back to them), and the joint speeds of the
// set-points the last cycle sent, from the joints each full cycle started from (0 after a
// cycle that sent none of its own) (loop thread only).

class SetPointMemory {
public:
    static constexpr int kNrJoints = 9;

    // The top of a full cycle: no step taken yet, nothing to take back.
    void BeginCycle() {
        stepDone = false;
        takeBack = false;
    }
    // The cycle starts its set-point from joints, dtSeconds after the last cycle's start.
    void Start(const float* joints, double dtSeconds);
    // The drives got no set-point of the loop's own (held, idle, stalled): whatever moved
    // starts again from rest.
    void Forget() { lastStartValid = false; }

    // The joints this cycle's set-point step started from.
    const float* StartJoints() const { return startJoints; }
    // Per joint, the speed of the last cycle's set-points (user units per s).
    const double* LastJointSpeeds() const { return lastJointSpeed; }

    // This cycle's set-point step has run.
    void MarkStepDone() { stepDone = true; }
    bool StepDone() const { return stepDone; }
    // An open reading (or a stall) after the step: its result is taken back before the
    // set-points leave.
    void RequestTakeBack() { takeBack = true; }
    bool TakeBackRequested() const { return takeBack; }
    void TakenBack() { takeBack = false; }

private:
    bool stepDone = false;
    bool takeBack = false;
    float startJoints[kNrJoints] = {};
    float lastStartJoints[kNrJoints] = {};
    bool lastStartValid = false;
    double lastJointSpeed[kNrJoints] = {};
};
