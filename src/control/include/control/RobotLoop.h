#pragma once

// The robot loop: the cyclic control thread's steps and the state only it touches. It is
// built from RobotLoopParts (references to the devices, the live state and its hand-over,
// the mailbox, the settings it reads and the safety latch) and a RobotLoopHost for its few
// calls into command logic; the robot master owns it and fills both. Command code never
// reaches into it: commands leave requests in LoopRequests and take texts and actions out
// of the LoopOutbox; the loop applies the requests at its next full cycle.

#include "control/ControlTypes.h"
#include "control/LoopClock.h"
#include "control/LoopCopies.h"
#include "control/LoopOverruns.h"
#include "control/LoopSchedule.h"
#include "control/LoopStepProfile.h"
#include "control/PLCTriggerFiring.h"
#include "control/RobotLoopParts.h"
#include "core/LogSingleton.h"
#include "core/RobotState.h"
#include "motion/JogCartesianLimits.h"
#include "program/IPO.h"

#include <cstdint>
#include <string>

// True when any of the nine jog values exceeds 0.001 in magnitude.
bool IsJogRequested(const float* values);

class RobotLoop : public IPO::TargetCheck {
public:
    static constexpr int kNrJoints = 9;
    static constexpr int kNrExternalAxes = 3;

    RobotLoop(const RobotLoopParts& parts, RobotLoopHost& host);
    RobotLoop(const RobotLoop&) = delete;
    RobotLoop& operator=(const RobotLoop&) = delete;

    // The real-time settings the thread takes at its start (set before Run).
    void SetRealTime(const RealTimeSettings& settings) { realTime = settings; }
    const RealTimeSettings& GetRealTime() const { return realTime; }
    // The thread's body: its scheduling, CPU and stack set up as the real-time settings
    // say, then cycles on the monotonic clock until the stop flag is set.
    void Run();
    // One cycle on the given clock (held, idle or full pass). False when the stop flag was
    // found set (nothing else is done then).
    bool RunCycle(LoopClock& clock);
    // The stages of a cycle that is not held (named in LoopStepProfile::Step, run in that
    // order): requests, sync, modes, set-point, logic program, I/O, read-back, exchange.
    void FullCycleWork();
    // Applies the requests of LoopRequests to the live state (full cycles only).
    void ApplyRequests();

    // The live state, read: on the loop's thread, or before the loop runs.
    const DataTypes::RobotState& LiveState() const { return Live(); }
    // The owner's start-up values: f(live), then published as they stand. Before the loop
    // runs only (the publish waits for the mutex; a running loop writes the live state
    // without one).
    template <typename F>
    void SetUpLive(F&& f) {
        f(Live());
        LoopSide().PublishWaiting();
    }

    // The loop's copy of the brake and e-stop settings (loop thread only).
    const BrakeSettings& Brake() const { return loopBrake; }
    // Where its slow cycles spend their time; any thread may take the slowest.
    LoopStepProfile& Profile() { return profile; }
    // Its overruns; any thread may take the statistics figures.
    LoopOverruns& Overruns() { return overruns; }
    // True on the thread running one of this loop's cycles.
    bool IsOnThisThread() const;

    // The loop's halts of the interpreters (loop thread only): posted, never waiting; each
    // interpreter carries its stop out as soon as its lock is free. The commands of the same
    // names wait for the command mutex and for a controlled halt.
    // unsent: this cycle's set-points are taken back (the path resumes from the ones before).
    void PostPauseProgram(IPO::StopReason reason, bool unsent = false);
    void PostStopProgram(IPO::StopReason reason);
    void PostStopLogicProgram(IPO::StopReason reason);
    void PostErrorStateProgram(IPO::StopReason reason, bool resetOutputs, const std::string& text);
    void PostStopMoveTo(IPO::StopReason reason);
    // As PostPauseProgram and PostStopProgram, but a moving program or move brakes along its
    // path first (the PLC's halts); the e-stop and drive errors halt at once.
    void PostPauseProgramControlled(IPO::StopReason reason);
    void PostStopProgramControlled(IPO::StopReason reason);
    // DOutResetOnError with the loop's copy of the on-error states (loop thread only): the
    // live outputs written directly, no lock taken.
    void LoopResetOutputsOnError(bool engageBrake);
    // SetManualDOut on the loop (loop thread only): the brake output refused with its line,
    // a digital gripper following, the live output written at once. False when refused.
    bool LoopSetDOut(int n, bool on);
    // A paused program's external-axis velocities back in the live state (loop thread only).
    void LoopRestoreProgramVelocities();
    // A program's or move's end waits until every joint the protocol watches measures within
    // its in-position window of the state's set-points (loop thread, inside GetNextPosition);
    // past kEndWaitUs the motion ends in error instead, with a line naming the joint. Debug
    // mode, which runs without all drives, waits for nothing.
    bool AtTarget(const DataTypes::RobotState& state) override;
    static constexpr std::uint64_t kEndWaitUs = 3000000;

private:
    friend class RobotLoopTestAccess;

    // A running main program is about to pause: its external axes' velocities are kept for
    // the restart and the pause counts as the last run state seen.
    void KeepRunningProgramForResume();

    // --- Timing, statistics, publishing (RobotLoop.cpp) ---
    // RunCycle on a thread marked as the loop's.
    void CycleBody(LoopClock& clock);
    void StampLoopStart(LoopClock& clock);
    void ReduceTimerSlack();
    // Scheduling policy, CPU and stack of the loop's thread, each refusal in one line.
    void ApplyRealTime();
    void WaitTimingMode1(LoopClock& clock, std::uint64_t period);
    void WaitTimingMode2(LoopClock& clock, std::uint64_t period);
    // Both modes' wait for the schedule's deadline, from now (the end of the cycle's work),
    // and what the arrival tells: the cycle time, overruns, the deadlines given up.
    void WaitForDeadline(LoopClock& clock, std::uint64_t now, std::uint64_t period, bool onMultiples);
    // How long after the last cycle's end (its set-points sent) and a period now lies, when
    // that is more than maxLatePeriods (in the tenths the line tells); else 0.
    std::uint64_t SentLate(std::uint64_t now) const;
    // A stall beyond the late limit is a stop from rest: what moved stops where the drives
    // stood through it. unsent: found before the set-points left, which are taken back.
    void StallStop(std::uint64_t lateUs, bool unsent);
    // At the top of a full cycle's work: a stall since the last set-points, and a jog it
    // stopped held until its input is let go.
    void LateStartStep();
    void RecordCycleTime(std::uint64_t actual);
    void UpdateStatistics(LoopClock& clock);
    void CycleSteps(LoopClock& clock);
    // The stages of a full cycle (FullCycleWork runs them in order, the SYNC between the
    // first two, then the logic program, the read-back and the exchange).
    // Requests, setting copies, posted stops, the e-stop input, this cycle's jog input.
    void RequestsStage();
    // Override, operation mode, referencing, the delayed brake, error changes, EM67.
    void ModesStage(std::uint64_t now);
    // The set-point (or the measured joints after a connect), then the braking of an
    // e-stop module's silence or a drive fault.
    void SetPointStage();
    // Tool, PLC outputs, gripper, digital I/O, the e-stop edge, PLC inputs and triggers.
    void IOStage();
    void LoopException(const char* text);
    void RunIdlePass(LoopClock& clock);
    void PublishState();

    // --- Held cycles (RobotLoop.cpp) ---
    // Acknowledges the holds up to requested (a value of holdRequests). Before a new hold is
    // acknowledged no command writes the live state: the held cycles' set-points and
    // outputs are taken from it then.
    void AcknowledgeHold(std::uint64_t requested);
    // A cycle under a drive command's hold, in two halves as a full cycle has them: the
    // e-stop input read and the SYNC, then (exchange) the e-stop input read again and the held
    // set-points and outputs sent beside the command's frames. The live state stays the
    // command's.
    void HeldCycleWork(bool exchange);
    // The e-stop edge of a held cycle: an opening aborts the command, latches, stops any
    // referencing and engages the brake in this cycle's outputs; the rest of the stop
    // (programs, jog, the live outputs) follows in the next full cycle.
    void HeldEStopStep();
    void HeldEStopFollowUp();

    // --- Set-points (RobotLoopMotion.cpp) ---
    void UpdateOperationMode();
    void SetPointStep();
    // In place of SetPointStep from a hardware connect until an operator's reset or enable:
    // the set-points are the measured joints. False (nothing done) otherwise.
    bool FollowMeasuredStep();
    void InterpreterSetPoint(IPO& ipo);
    void JogJoint();
    // Slows the ramped joint jog velocities so that each joint comes to rest on its soft
    // limit at its jog deceleration; the ramp continues from what is left.
    void BrakeJointJogAtLimits(const float* start, double* ramped, double dt);
    void JogCartesian(bool tool);
    void ExternalVelocityAxes();
    void LogicProgramStep();
    void ToolStep();
    void ReadBackStep(LoopClock& clock, std::uint64_t period);
    void HardwareExchangeStep();
    // CheckRunStateChanged on the loop: a program's own pause is followed up by the loop's.
    void RunStateStep();
    bool IsDriveReady() const;
    bool IsLiveErrorFree() const;

    // --- Suspected drive faults and the end of a motion (RobotLoopFaultStop.cpp) ---
    // A drive fault seen while the robot moves: the joints that still follow brake to rest
    // along the path (a program or move as a pause does, a jog at its deceleration) before
    // the on-error outputs and the brake. False (nothing begun) when nothing moves, in debug
    // mode, or while the e-stop holds the set-points.
    bool BeginFaultStop();
    // The set-point of a cycle braking for a drive fault.
    void FaultStopSetPoint();
    // At rest (or past the bound of a controlled halt): the on-error outputs and the brake.
    void FaultStopStep();
    // A drive that cannot follow (in following error or, at rest, not enabled) is set where
    // it measures, so that no set-point waits ahead of it; a silent one keeps the set-point it
    // was last sent. A joint whose position is not trusted brakes with the others.
    void HoldFaultedJoints(bool braking);
    // As long as a controlled halt or a jog's braking from full speed may take, with margin.
    std::uint64_t BrakingBoundUs() const;
    // After a cycle of ipo: an end that waited too long for a joint ends in error.
    void EndWaitStep(IPO& ipo);

    // --- I/O, safety, PLC interface (RobotLoopIO.cpp) ---
    void RefreshLoopCopies();
    void ReferenceAllStep(std::uint64_t now);
    void DelayedBrakeStep(std::uint64_t now);
    void ErrorChangeStep();
    void HardwareErrorStep();
    void PLCOutputsStep();
    void DigitalGripperStep();
    void DigitalIOStep();
    // The 64 live outputs to the hardware (the first half of DigitalIOStep).
    void SendOutputs();
    // The outputs of state to the hardware, as they stand.
    void SendOutputsOf(const DataTypes::RobotState& state);
    // The e-stop edge on the given inputs; run at the top of a cycle and before the
    // set-points leave (on fresh readings), and after the inputs are read.
    void EStopStep(const bool* inputs);
    // EStopStep on a fresh reading of the inputs (the live ones stay as they are).
    void ReadEStopInput();
    // A fresh reading of the inputs over base, in the loop's own buffer.
    const bool* ReadInputsOver(const bool* base);
    // True while the monitored input of inputs reads closed and its module answers.
    bool EStopClosed(const bool* inputs, bool* silent) const;
    // reason: why the input counts as open when it was not read open (nullptr: it was).
    void EStopOpened(const char* reason);
    // The module carrying the input fell silent: latched, the motion brakes to rest.
    void EStopSuspected();
    // While braking for a silent module: at rest (or past the bound of a controlled halt)
    // the on-error outputs and the brake, and the set-point held.
    void EStopBrakingStep();
    static constexpr const char* kEStopSilentReason = "its I/O module is not answering";
    // The "ESTOP DETECTED" line (brakingFirst: the motion brakes to rest before the outputs
    // and the brake); the running drive command aborted, every referencing stopped.
    void EStopHaltDrives(const char* reason, bool brakingFirst = false);
    // Programs paused, reference-all ended, jog dropped: the motion stop of a first opening.
    void EStopStopMotion();
    void EStopRelease(bool circuitClosed);
    // The set-point this cycle computed is taken back (an open reading came after it).
    void RestoreCycleSetPoint();
    // True while the brake output, as last handed to the hardware, holds the brake.
    bool BrakeHolds() const;
    // True while the brake holds or the safety logic has engaged it (the output goes out
    // with this cycle's frame): nothing moves.
    bool BrakeEngaged() const;
    // Puts the brake output of state back to the safety logic's brake after writer had
    // its turn; true (with one line naming the channel and writer) when writer changed it.
    bool KeepBrakeOutput(DataTypes::RobotState& state, const char* writer, const char* consequence = "");
    void PLCInputSignalsStep();
    void PLCSignalAction(int signal);
    void ProcessPLCTriggers();
    // The loop's own forms of the output, gripper, brake and velocity commands: they write
    // the live state directly and use the loop's copies of the settings.
    void LoopWriteDOut(int n, bool on);
    void LoopSetGripper(float percent);
    void LoopSetBrake(bool release, bool immediately);
    void LoopResetVelocities();
    void LoopShow(const char* text);
    void LoopNotify(const char* text);
    // Hands a drive command to the outbox's drive thread; false, with a line, when it is full.
    bool PostDriveCommand(LoopDriveCommand command, int argument = 0);

    // The loop-side checks of the hold, the e-stop and an I/O number.
    bool IsHeld() const;
    bool IsOffTheBus() const;
    bool IsEStopDetected() const;
    bool IsEStopInputUnread() const;
    bool IsEStopLatched() const;
    static bool IsValidIONum(int n) { return n >= 0 && n < DataTypes::RobotState::maxIOs; }

    RobotLoopParts parts;
    RobotLoopHost& host;
    // The loop's own access to the live state (only the loop makes one).
    StateExchange::LoopSide LoopSide() const { return StateExchange::LoopSide(parts.exchange); }
    DataTypes::RobotState& Live() const { return LoopSide().Live(); }

    // Timing and statistics.
    LoopClock* cycleClock = nullptr;  // the clock of the full cycle in progress
    bool loopStamped = false;
    std::uint64_t cycleStartUs = 0;
    std::uint64_t workStartUs = 0;
    std::uint64_t cycleEndUs = 0;  // the end of the last cycle (its set-points sent)
    std::uint64_t statsStartUs = 0;
    int statsCycleCount = 0;
    float busyTimeSum = 0.0f;
    float statsLastSet[kNrJoints] = {};
    float statsTurningPoint[kNrJoints] = {};
    bool statsDirectionUp[kNrJoints] = {};
    bool mode2Waited = false;
    bool idleDisconnected = false;
    RealTimeSettings realTime;
    bool runsFifo = false;  // the thread runs under SCHED_FIFO
    LoopSchedule schedule;
    LoopOverruns overruns;
    // Deadlines the schedule gave up since the last stall line; a stall this cycle already
    // stopped for; a jog a stall stopped, until its input is let go.
    std::uint64_t lateStartSkipped = 0;
    bool stallHandled = false;
    bool jogStoppedByLateStart = false;
    std::uint64_t lastStallLineUs = 0;
    std::uint64_t temperatureRequestUs = 0;  // when the CPU temperature was last asked for

    // Set-point choice and jog.
    int cycleOperationMode = 0;
    float cycleJog[kNrJoints] = {};
    bool jogRefusedReported = false;
    bool speedReductionReported = true;  // armed: the first reduction is reported
    DataTypes::RobotState probeState;
    JogCartesianLimits jogCartLimits;
    // The limits the joint jog braked for this cycle (user units; ±kNoLimit for none).
    static constexpr float kNoLimit = 1e30f;
    float jogLimitLo[kNrJoints] = {};
    float jogLimitHi[kNrJoints] = {};
    // This cycle's jog step moved a joint (its ramp is not at rest).
    bool jogMovedThisCycle = false;

    // Reference-all sequence and referencing bookkeeping.
    int referenceAllStep = 0;
    int referenceAllCounter = 0;
    int referenceAllJoint = -1;  // the joint the last step referenced, -1 for none
    std::uint64_t referenceStepStartUs = 0;
    bool loopReferencing = false;

    // Copies of the settings other threads write.
    PLCInterfaceNumbers loopPlc;
    std::uint32_t loopPlcSeen = 0;
    bool loopPlcLoaded = false;
    BrakeSettings loopBrake;
    LoopStepProfile profile;
    std::uint32_t loopBrakeSeen = 0;
    // The delayed release being timed: its request count and the cycle that first saw it.
    std::uint32_t brakeRequestSeen = 0;
    std::uint64_t brakeDelayStartUs = 0;
    bool loopBrakeLoaded = false;
    DOutTargetState loopDoutOnError[DataTypes::RobotState::maxIOs];
    std::uint32_t loopDoutOnErrorSeen = 0;
    bool loopDoutOnErrorLoaded = false;
    ExternalAxesLoopCopy loopAxes;
    PLCTriggerFiring loopTriggers;
    std::uint32_t appliedIoChange = 0;

    // PLC-interface input levels (Enable, Play, Pause, RequestReference, Shutdown,
    // AltStart, AltStop).
    bool plcInputMemory[7] = {};

    // E-stop: the first reading (after start or a change of the input) counts as an edge,
    // so an input open at power-up is handled. A new input asked for while latched waits
    // until the release (the latched one stays monitored).
    bool eStopRead = false;
    bool eStopChannelDeferred = false;
    // The input's module fell silent while the robot may move: latched, and braking to rest
    // (since the time given) before the outputs and the brake.
    bool eStopBraking = false;
    std::uint64_t eStopBrakingSinceUs = 0;
    bool eStopInputs[DataTypes::RobotState::maxIOs] = {};
    // A drive fault while moving: braking to rest (since the time given); the on-error
    // outputs and the brake wait for the rest when the error asks for them.
    bool faultStopping = false;
    bool faultResetPending = false;
    std::uint64_t faultStopSinceUs = 0;
    // The end of a motion waiting for its joints: since when, the last cycle that asked, and
    // the joint (record) found out of position once the wait ran out.
    std::uint64_t endWaitSinceUs = 0;
    std::uint64_t endWaitLastAskUs = 0;
    bool endWaitReported = false;
    int endWaitOverdueRecord = -1;
    // This cycle's set-point step has run, from these joints; an open reading after it
    // takes its result back before the set-points leave.
    bool setPointStepDone = false;
    bool restoreSetPoint = false;
    float preSetPointJoints[kNrJoints] = {};
    // The joints' speeds in the set-points the last cycle sent (user units per s; 0 after a
    // cycle that sent none of its own), from the joints each full cycle started from.
    float lastStartJoints[kNrJoints] = {};
    bool lastStartValid = false;
    double lastJointSpeed[kNrJoints] = {};
    // Per joint, the most a Cartesian jog lets its speed grow in a second.
    double cartJogJointAcc[kNrJoints] = {};
    // The directions (unit vectors) the Cartesian jog's translation and rotation go: a
    // released or turned jog brakes along them.
    double cartJogTransDir[3] = {};
    double cartJogRotDir[3] = {};
    // The brake output last handed to the hardware released the brake.
    bool brakeReleasedSent = false;
    // A loop writer other than the programs (PLC status output, digital gripper) keeps
    // trying to change the brake output: its line is written once per episode.
    bool brakeOverrideReported = false;
    // This cycle's outputs went to the hardware; an opening since sends them again.
    bool outputsSent = false;
    bool resendOutputs = false;

    // Held cycles: what they send, taken when a hold is acknowledged, and an e-stop opening
    // one of them saw, whose motion stop the next full cycle completes.
    DataTypes::RobotState heldTarget;
    bool heldTargetTaken = false;
    bool heldEStopOpened = false;
    bool heldEStopWasLatched = false;

    // Read-back.
    std::string errorTextLong;
    std::string errorTextShort;
    IPO::ProgramInfoSeen mainProgramInfoSeen;  // what the loop last read of the main program
};
