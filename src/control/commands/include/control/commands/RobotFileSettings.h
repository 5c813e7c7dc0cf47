#pragma once

// What the robot file sets for the controller itself (the kinematic and the protocol read
// their own sections): the bus and its timing, the kinematic type, brake and e-stop, the
// application settings, path generation, the jog velocities and ramps, and zero torque.
// One plain value: ReadRobotFileSettings fills it from a file, RobotMaster applies it, and
// a test may build one by hand.

#include "control/port/ControlTypes.h"
#include "program/IPO.h"

#include <optional>
#include <string>

struct RobotFileSettings {
    static constexpr int kJoints = 9;
    static constexpr int kZeroTorqueJoints = 16;

    // "BusConfiguration".
    std::string protocolName = "JXRCAN";
    int cycleTimeMS = 0;  // 0: the read stopped before the cycle time
    int timingMode = 0;   // 1 or 2; 0: chosen by the protocol
    bool preciseTiming = false;

    // "Kinematic".
    std::string kinematicType = "Delta";

    // "Brake" and "EStopMonitoring".
    BrakeSettings brakeEStop;

    // "Belvanto".
    bool debugMode = false;
    std::string displayPort = "/dev/ttyO1";
    // The panel's jog bias, when the file gives a number (the panel is handed it by whoever
    // composes the process).
    std::optional<int> jogBias;
    std::string functionButtonRefAll = "refall";
    bool ignoreConsistencyCheck = false;

    // "PathGeneration".
    bool optimize = true;
    int slicingMS = 50;
    int lookAhead = 3;
    PathGenType generatorType = PATHGEN_JOINT;
    float smoothDistCart = 100.0f;
    float smoothDistJoint = 10.0f;

    // "Velocities": the jog speeds (mm/s, deg/s and percent per joint).
    float jogCart = 200.0f;
    float jogOri = 45.0f;
    float jogJoint = 1.0f;

    // "AccelerationJog": joint acc / fast decel (deg/s2), Cart acc / fast decel (mm/s2),
    // ori acc / fast decel (deg/s2), and each joint's own rates.
    bool jogAccelerationActive = false;
    float jogAccelerations[6] = {90.0f, 360.0f, 500.0f, 1500.0f, 45.0f, 180.0f};
    float jogJointAccelerations[kJoints] = {};
    float jogJointDecelerations[kJoints] = {};

    // "ZeroTorque": the joints that may switch to zero torque.
    bool zeroTorqueAllowed[kZeroTorqueJoints] = {};
};

// Reads the robot file at path into settings, logging what it finds as it goes. What the
// file leaves out keeps the value settings held (brake and e-stop included: pass the ones
// in use), except what every read starts afresh: the cycle time, debug mode off, no brake
// output, no jog bias, the jog speeds and the optimize and slicing defaults. Returns 0, or the number of the fault that stopped the read (2 not found, 3 not
// valid, 4..9 a required element or attribute missing or wrong), logged as a serious
// failure with its reason; settings then holds what was read before it.
int ReadRobotFileSettings(const std::string& path, RobotFileSettings& settings);
