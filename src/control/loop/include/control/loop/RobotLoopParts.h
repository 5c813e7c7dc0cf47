#pragma once

// What the robot loop is built from. Its owner (LoopCore) hands it references to the
// devices it drives, the state it works on and hands over, the mailbox commands leave
// requests in, the settings it reads and the safety latch; the controller object hands it
// one narrow interface for the few calls the loop makes into the command logic. The loop
// reaches nothing else, so a test can build a loop from parts of its own.

#include "control/loop/ChangeCounted.h"
#include "control/port/ControlTypes.h"
#include "control/loop/CycleFigures.h"
#include "control/port/ExternalJointVelocitySource.h"
#include "control/loop/HoldGate.h"
#include "control/loop/LoopConfig.h"
#include "control/loop/LoopCopies.h"
#include "control/loop/LoopDevices.h"
#include "control/loop/LoopInterpreters.h"
#include "control/loop/OperatorInputs.h"
#include "control/loop/OutputTargets.h"
#include "control/loop/SafetyLatch.h"
#include "control/loop/SequenceState.h"
#include "control/loop/StateExchange.h"
#include "control/em67/StateMachineSGM.h"
#include "core/RobotState.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "motion/JogAccelControlCart.h"
#include "motion/JogAccelControlJoint.h"
#include "program/IPO.h"
#include "program/ProgramMemory.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class LoopOutbox;
class RobotLoop;

// Requests that command threads leave for the loop; each slot is exchanged whole and the
// loop applies them at its next full cycle (not while held).
struct LoopRequests {
    // Digital outputs and global signals: 0 none, 1 on, 2 off (the latest request wins).
    static constexpr std::uint8_t kNone = 0;
    static constexpr std::uint8_t kOn = 1;
    static constexpr std::uint8_t kOff = 2;
    std::atomic<std::uint8_t> dout[DataTypes::RobotState::maxIOs] = {};
    std::atomic<std::uint8_t> gsig[DataTypes::RobotState::maxSignals] = {};
    // Bumped after every output/signal request so the loop scans only on a change.
    std::atomic<std::uint32_t> ioChange{0};

    // Gripper target in percent (tool SetTargetValue + UpdateNoVel on the loop).
    std::atomic<bool> gripperPending{false};
    std::atomic<float> gripperPercent{0.0f};

    // External-axis velocity set-points (joint velocities 6..8). The loop applies, in this
    // order: store, reset, set, restore. A setter therefore clears resetVelocities before it
    // raises velocitiesPending, and a reset clears velocitiesPending before it raises
    // resetVelocities, so that the later request wins.
    std::atomic<bool> velocitiesPending{false};
    std::atomic<float> velocities[3] = {};
    // All 9 joint velocities to 0.
    std::atomic<bool> resetVelocities{false};
    // Saved program velocities 6..8: store (running) / restore (paused).
    std::atomic<bool> storeProgramVelocities{false};
    std::atomic<bool> restoreProgramVelocities{false};

    // The reference-all sequence starts again at its first step.
    std::atomic<bool> restartReferenceAll{false};

    // Jog ramp resets (SetMotionMode, Reset without the hold).
    std::atomic<bool> resetJointRamp{false};
    std::atomic<bool> resetCartRamp{false};
};

// Drive commands the loop asks for through its outbox: they talk to the drives and wait for
// them, so they run beside the cycle, never in it.
enum class LoopDriveCommand : int {
    Reset = 1,              // a PLC reset
    ResetAndEnable = 2,     // a PLC enable: reset, then enable
    ResetKeepingEStop = 3,  // the loop's own reset: it releases no e-stop
    ReferenceJoint = 4,     // a reference-all step (argument: the joint)
};

// A paused program's external-axis velocities back in force (kept at its pause), wherever the
// live state is written: the loop's request, the loop's own start, a command under a hold.
inline void RestoreProgramVelocities(DataTypes::RobotState& live) {
    for (int j = 6; j < RobotKinematic::maxJoints; ++j) {
        live.jointVel[j] = live.jointVelProgram[j];
        live.jointVelProgram[j] = 0.0f;
    }
}

// The loop's calls into the command logic, each in its loop-side form: none of
// them sleeps, waits for a drive or waits for a lock (the command mutex is only tried).
class RobotLoopHost {
public:
    virtual ~RobotLoopHost() = default;

    // The stages of a full cycle: loop.FullCycleWork(), unless the owner stands other work
    // in (a test's stand-in cycle, which works on the live state through the loop's side,
    // handed over for this call only).
    virtual void RunFullCycleWork(RobotLoop& loop, const StateExchange::LoopSide& side) = 0;
    // The command mutex for a PLC-interface action: tried, never waited for. False when
    // another thread holds it (the action waits for a later cycle).
    virtual bool TryLockCommands() = 0;
    virtual void UnlockCommands() = 0;

    // A PLC start of the main program (under TryLockCommands).
    virtual void StartProgram() = 0;
    // A PLC trigger's program: stopped, loaded and started on the owner's worker.
    virtual void LoadProgramAndStartAsync(const std::string& file, IPO::StopReason reason) = 0;
    // End of a full cycle: the jog watchdog.
    virtual void CheckJogValues() = 0;
    // The Modbus server's external-axis velocities (a source that holds none when unset).
    virtual ExternalJointVelocitySource& ExternalVelocities() = 0;
};

// References to what the loop reads and writes; the owner keeps every one of them alive
// for the loop's life.
struct RobotLoopParts {
    // --- Devices (the protocol and the kinematic may be replaced while held) and the
    //     interpreters with their program variables ---
    LoopDevices& devices;
    LoopInterpreters& interpreters;

    // --- The loop's state and its hand-over: live (the loop's; a command under an
    //     acknowledged hold edits it), logic (the logic program's copy), published ---
    StateExchange& exchange;

    // --- Mailbox: requests from commands, and what the loop hands out ---
    LoopRequests& requests;
    LoopOutbox& loopOutbox;

    // --- Operator inputs, written by other threads as single values ---
    OperatorInputs& inputs;

    // --- Loop control and the hold hand-over ---
    std::atomic<bool>& stopFlag;
    HoldGate& holds;

    // --- Settings fixed after start-up ---
    const LoopConfig& config;

    // --- Settings other threads change; the loop takes its own copies of them ---
    ChangeCounted<BrakeSettings>::LoopSide brakeSettings;
    ChangeCounted<DOutTargetList>::LoopSide doutOnError;
    LoopListSources lists;

    // --- Brake and e-stop as the safety logic has them, and the connect taken over ---
    SafetyLatch& safety;

    // --- Sequences and modes the loop runs, shared with the commands ---
    SequenceState& sequences;

    // --- Statistics the loop writes ---
    CycleFigures& figures;
};
