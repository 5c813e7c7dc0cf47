#pragma once

// A test's robot given robot-file settings of its own through ApplyRobotFileSettings. The
// value applied is the one the master runs with: the file's settings, with the brake, debug
// mode, consistency check, path-generator flags and jog speeds as they are in use (a test's
// robot may have set them apart from a file) and no cycle time (the timing stays as it
// runs). Only the test's change takes effect.

#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"

#include <functional>

namespace TestSupport {

inline RobotFileSettings RobotFileInUse(RobotMaster& master) {
    RobotFileSettings settings = master.ConfigFile().GetRobotFileSettings();
    const LoopConfig& config = master.Core().Config();
    const LogSingleton* log = LogSingleton::instance();
    settings.cycleTimeMS = 0;
    settings.brakeEStop = master.Guard().GetBrakeSettings();
    settings.debugMode = config.DebugMode;
    settings.ignoreConsistencyCheck = master.GetProgramControl().Main().GetIgnoreConsistencyCheck();
    settings.optimize = log->get_pathGeneratorFlagOptimize();
    settings.slicingMS = log->get_pathGeneratorSlicingMS();
    settings.jogCart = config.jogVelCart[0];
    settings.jogOri = config.jogVelOri[0];
    settings.jogJoint = config.jogVelJoint;
    return settings;
}

// The settings in use with change applied to them. Not while the loop runs (it reads the
// jog speeds and debug mode unlocked).
inline void ChangeRobotFile(RobotMaster& master, const std::function<void(RobotFileSettings&)>& change) {
    RobotFileSettings settings = RobotFileInUse(master);
    change(settings);
    master.ConfigFile().ApplyRobotFileSettings(settings);
}

}  // namespace TestSupport
