// The motion set-point state of a full cycle.
#include "control/loop/SetPointMemory.h"

void SetPointMemory::Start(const float* joints, double dt) {
    // What the last cycle's set-points did: a Cartesian jog speeds up from there.
    for (int i = 0; i < kNrJoints; ++i) {
        startJoints[i] = joints[i];
        lastJointSpeed[i] = lastStartValid ? (double(joints[i]) - lastStartJoints[i]) / dt : 0.0;
        lastStartJoints[i] = joints[i];
    }
    lastStartValid = true;
}
