#pragma once

// What the operator hands the loop from other threads (keys, remote clients, Modbus): each
// a single atomic value written whole, so no writer ever waits for the loop.

#include "control/port/ControlTypes.h"

#include <atomic>

struct OperatorInputs {
    // Jog values in percent per joint or axis; the loop decays them.
    std::atomic<float> jogValues[9] = {};
    std::atomic<float> overrideValue{100.0f};
    std::atomic<MotionType> motionType{MOTION_ROBOT_JOINT};
};
