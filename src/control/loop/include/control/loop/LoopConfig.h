#pragma once

// Settings the robot file and the project fix at start-up. The owner's configuration
// reading writes them before the loop runs; the loop holds them const, so nothing it does
// can change a setting. The period and the timing mode stay atomic: other threads read
// them while start-up still sets them.

#include <atomic>

struct LoopConfig {
    std::atomic<int> CycleTimeMS{200};
    std::atomic<int> TimingMode{0};
    bool PreciseTiming = false;
    bool DebugMode = false;

    // Operation modes (copied from the project at start-up).
    bool operationModesActive = false;
    float manualModeMaxVel = 250.0f;
    int dInOpModeAuto = -1;
    int dInEnableManualMotion = -1;

    // Jog velocities: joints, Cartesian x/y/z, orientation a/b/c.
    float jogVelJoint = 1.0f;
    float jogVelCart[3] = {100.0f, 100.0f, 100.0f};
    float jogVelOri[3] = {30.0f, 30.0f, 30.0f};
    // The joints' maximum velocities as the limits were last synchronised.
    double jointMaxVelocity[9] = {};
};
