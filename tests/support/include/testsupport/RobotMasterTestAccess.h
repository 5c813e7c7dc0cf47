#pragma once

// The one way tests and benches reach into the robot master's own fields: its locks, the
// jog watchdog and the settings read from the robot file, and start-up steps on their own.
// The loop's parts are reached through the master's public Core().

#include "control/commands/RobotMaster.h"

class RobotMasterTestAccess {
public:
    // The command mutex, for a test that holds it while the loop runs.
    static auto& CommandMutex(RobotMaster& m) { return m.commandMutex; }
    static auto& SavedMotionType(RobotMaster& m) { return m.savedMotionType; }

    // Jog.
    static auto& JogWatchdog(RobotMaster& m) { return m.jogWatchdog; }

    // The robot file's settings changed in place, past ApplyRobotFileSettings (which also
    // sets the brake, the timing and the jog speeds): one setting for a test's robot.
    static RobotFileSettings& RobotFile(RobotMaster& m) { return m.fileSettings; }
    static auto& HomePosition(RobotMaster& m) { return m.homePosition; }

    // Robot-file write-back requests.
    static RobotFileWriteBack& RobotFileWrites(RobotMaster& m) { return m.robotFileWriteBack; }

    // Start-up steps and the velocity reset, each on its own.
    static void SyncJointVelData(RobotMaster& m) { m.SyncJointVelData(); }
    static void UpdateTimingMode(RobotMaster& m) { m.UpdateTimingMode(); }
    static void InitGripper(RobotMaster& m, const std::string& type) { m.InitGripper(type); }
    static void ResetVelocities(RobotMaster& m) { m.ResetVelocities(); }
};
