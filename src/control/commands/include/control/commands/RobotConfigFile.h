#pragma once

// RobotConfigFile: the robot configuration file. It reads the file into its settings and
// applies them to the loop's settings and interpreters, checks the file as a whole once the
// kinematic and the protocol have read it, and writes brake, e-stop and software limits back
// (a failed write stays pending until a later one lands). The robot master owns it.
//
// The brake and e-stop in use are not its own: the commands' SafetyGuard keeps them under
// its rule (no channel change while the e-stop is latched), so it reads and sets them there.

#include "control/commands/RobotFileSettings.h"
#include "control/commands/RobotFileWriteBack.h"
#include "control/commands/SafetyGuard.h"
#include "control/loop/LoopCommandSide.h"
#include "control/port/ControlTypes.h"

#include <cstdint>
#include <string>

class RobotConfigFile {
public:
    RobotConfigFile(LoopCommandSide& core, SafetyGuard& guard) : core(core), brakes(guard) {}
    RobotConfigFile(const RobotConfigFile&) = delete;
    RobotConfigFile& operator=(const RobotConfigFile&) = delete;

    // --- Reading and applying ---
    // Reads the robot file (ReadRobotFileSettings) and applies what it read: the whole value
    // when the file is good; after a fault only the timing read before it, the protocol's and
    // the kinematic's names as far as they were read. 0 or the fault's number.
    int ReadConfigFile(const std::string& path);
    // The settings as the robot file gave them (the brake and e-stop in use are the
    // commands' GetBrakeSettings()).
    const RobotFileSettings& GetRobotFileSettings() const { return settings; }
    // Applies a whole value as a good robot file does: timing (when it has a cycle time),
    // brake and e-stop, debug mode, the interpreters' consistency check, the path planner's
    // optimize and slicing, the jog speeds; the rest is read from it where it is used.
    void ApplyRobotFileSettings(const RobotFileSettings& fileSettings);
    std::string GetDisplayPortDefault() const { return settings.displayPort; }
    std::string GetFunctionButtonRefAll() const { return settings.functionButtonRefAll; }

    // --- Checks ---
    // The robot file as a whole once the kinematic and the protocol have read it: the
    // attribute tables of RobotFile::Check (a required attribute missing: reason 39; an
    // unknown one: a warning), and the kinematic's joint count against the bus's ("40 Robot
    // Ini joint count not the bus's"). False when the file left a serious failure.
    bool CheckRobotFile(const std::string& path);
    // Once every module has its CAN ID (robot file, gripper, project's external axes and
    // I/O modules): each ID that two modules share is a line naming the ID and both, and
    // the serious failure "73 CAN ID used twice" with operation mode 1. False then.
    bool CheckCanIds();

    // --- Write-back ---
    // The robot file read at start-up ("" before).
    const std::string& GetRobotFilePath() const { return writeBack.Path(); }
    // The robot file's write-back: a change whose write failed stays pending there until
    // UpdateConfiguration finds it due and a write lands.
    RobotFileWriteBack& RobotFileWrites() { return writeBack; }
    // Writes the robot file now. False when it was not written; a failed write stays
    // pending for UpdateConfiguration (logged once per run of failures; requested: a
    // client's change, which always tells the clients it is not saved).
    bool UpdateConfigurationFile(bool requested = false);
    void QueueUpdateRobotFile();
    // A pending write at once (the exit); false when it failed.
    bool WritePendingRobotFile();
    // now: wall-clock seconds (time()).
    void UpdateConfiguration();
    void UpdateConfiguration(std::int64_t now);

private:
    // The cycle time, timing mode and precise timing of the settings, when they have a
    // cycle time.
    void ApplyRobotFileTiming();
    // The timing mode of the robot file's reading (0: chosen by the protocol).
    void UpdateTimingMode();

    LoopCommandSide& core;
    SafetyGuard& brakes;
    // Read by start-up and by other threads after it.
    RobotFileSettings settings;
    // The robot file's path, its writer's lock and a change whose write failed.
    RobotFileWriteBack writeBack;
};
