#pragma once

// The one way tests and benches reach into the robot master's fields: the parts it owns,
// its locks, the live state and the settings read from the robot file.

#include "control/commands/RobotMaster.h"

class RobotMasterTestAccess {
public:
    // The parts the master owns (the requests too, below); a test binds one once and works
    // with its own members.
    static LoopConfig& Config(RobotMaster& m) { return m.config; }
    static OperatorInputs& Inputs(RobotMaster& m) { return m.inputs; }
    static SequenceState& Sequences(RobotMaster& m) { return m.sequences; }
    static LoopDevices& Devices(RobotMaster& m) { return m.devices; }
    static SafetyLatch& Safety(RobotMaster& m) { return m.safety; }
    // The robot loop the master owns, reached through its own public interface.
    static RobotLoop& Loop(RobotMaster& m) { return m.loop; }

    // The live state's hand-over, through its own interface: readers, a command's edit under
    // a hold, the publish lock a test holds.
    static StateExchange& Exchange(RobotMaster& m) { return m.exchange; }

    // Locks, the requests.
    static auto& CommandMutex(RobotMaster& m) { return m.commandMutex; }
    static auto& DoutTargetsMutex(RobotMaster& m) { return m.doutTargets.WritersMutex(); }
    static auto& BrakeSettingsMutex(RobotMaster& m) { return m.brakeSettings.WritersMutex(); }
    static auto& Requests(RobotMaster& m) { return m.requests; }

    // Loop control and timing.
    // Set by a test that steps the loop by hand from one thread while commands run on
    // another: their holds then wait for its cycles' acknowledgement.
    static auto& LoopRunning(RobotMaster& m) { return m.loopRunning; }
    // Stores the brake settings past the e-stop check (a change that passed it just before
    // the loop latched).
    static void StoreBrakeSettingsUnchecked(RobotMaster& m, const BrakeSettings& s) { m.brakeSettings.Set(s); }
    static auto& SavedMotionType(RobotMaster& m) { return m.savedMotionType; }
    // The loop's timing figures, for a test that publishes its own.
    static CycleFigures& Figures(RobotMaster& m) { return m.figures; }

    // Jog.
    static auto& JogWatchdog(RobotMaster& m) { return m.jogWatchdog; }

    // The robot file's settings changed in place, past ApplyRobotFileSettings (which also
    // sets the brake, the timing and the jog speeds): one setting for a test's robot.
    static RobotFileSettings& RobotFile(RobotMaster& m) { return m.fileSettings; }
    static auto& HomePosition(RobotMaster& m) { return m.homePosition; }

    // Lists the loop copies when their change counters move.
    static std::uint32_t ExternalAxesChange(RobotMaster& m) { return m.externalAxes.Changes(); }
    static std::uint32_t PLCTriggersChange(RobotMaster& m) { return m.plcTriggers.Changes(); }

    // Robot-file write-back requests.
    static RobotFileWriteBack& RobotFileWrites(RobotMaster& m) { return m.robotFileWriteBack; }

    // Start-up steps and the velocity reset, each on its own.
    static void SyncJointVelData(RobotMaster& m) { m.SyncJointVelData(); }
    static void UpdateTimingMode(RobotMaster& m) { m.UpdateTimingMode(); }
    static void InitGripper(RobotMaster& m, const std::string& type) { m.InitGripper(type); }
    static void ResetVelocities(RobotMaster& m) { m.ResetVelocities(); }
};
