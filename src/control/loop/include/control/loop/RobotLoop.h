#pragma once

// The robot loop: the cyclic control thread's steps and the state only it touches. It is
// built from RobotLoopParts (references to the devices, the live state and its hand-over,
// the mailbox, the settings it reads and the safety latch) and a RobotLoopHost for its few
// calls into command logic; the robot master owns it and fills both. Command code never
// reaches into it: commands leave requests in LoopRequests and take texts and actions out
// of the LoopOutbox; the loop applies the requests at its next full cycle. What the loop
// keeps from cycle to cycle sits in small parts it owns, each with one job (the cycle times,
// the stall and e-stop supervision, the fault stop, the set-point and jog state, the settings
// copies, the I/O hand-over, ...); the loop's steps run them in the order of its cycle.

#include "control/loop/BrakeReleaseDelay.h"
#include "control/loop/CartesianJogMemory.h"
#include "control/port/ControlTypes.h"
#include "control/loop/DriveFaultStop.h"
#include "control/loop/EStopWatch.h"
#include "control/loop/FaultedJointHold.h"
#include "control/loop/HeldCycleTarget.h"
#include "control/loop/JogCycleInput.h"
#include "control/loop/JointJogLimits.h"
#include "control/loop/JointSpaceBrake.h"
#include "control/loop/LoopClock.h"
#include "control/loop/LoopCycleTimes.h"
#include "control/loop/LoopOutputState.h"
#include "control/loop/LoopOverruns.h"
#include "control/loop/LoopSchedule.h"
#include "control/loop/LoopSettingsCopies.h"
#include "control/loop/LoopStatistics.h"
#include "control/loop/LoopStepProfile.h"
#include "control/loop/MotionEndWait.h"
#include "control/loop/PLCInputEdges.h"
#include "control/loop/ReadBackTexts.h"
#include "control/loop/ReferenceAllSequence.h"
#include "control/loop/RobotLoopParts.h"
#include "control/loop/SetPointMemory.h"
#include "control/loop/StallWatch.h"
#include "core/LogSingleton.h"
#include "core/RobotState.h"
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
    const BrakeSettings& Brake() const { return copies.Brake(); }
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
    static constexpr std::uint64_t kEndWaitUs = MotionEndWait::kEndWaitUs;

    // The PLC-trigger step of a full cycle, on the live state as it stands (loop thread).
    void ProcessPLCTriggers();
    // The hand-over of the outputs to the hardware (loop thread): whether the brake output
    // went out released; a test stepping the loop sets it as a released brake leaves it.
    LoopOutputState& Outputs() { return outputs; }

private:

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
    // How long after the last cycle's end (its set-points sent) and a period now lies (0 when
    // within the period).
    std::uint64_t SentLate(std::uint64_t now) const;
    // More than maxLatePeriods late (in the tenths the line tells).
    bool BeyondLateLimit(std::uint64_t lateUs) const;
    // A stall of two periods or more since the last set-points, judged at now: a restart
    // from rest, beyond the late limit a stop from rest. unsent: found before this cycle's
    // set-points left, which are taken back.
    void StallStep(std::uint64_t now, bool unsent);
    static constexpr std::uint64_t kRestLatePeriods = 2;
    // The set-points differ from the ones the cycle started from.
    bool SetPointsMoved() const;
    // The speeds of every motion forgotten: jog ramps, the joint brake and the set-point
    // speeds at rest; the cycle's set-points taken back when unsent and moving.
    void RestFromStall(bool unsent, bool moving);
    // A stall within the late limit: whatever moved goes on from rest where the drives stood.
    void RestartFromRest(bool unsent);
    // A stall beyond the late limit is a stop from rest: what moved stops where the drives
    // stood through it.
    void StallStop(std::uint64_t lateUs, bool unsent);
    // At the top of a full cycle's work: a stall since the last set-points, and a jog it
    // stopped held until its input is let go.
    void LateStartStep();
    void RecordCycleTime(std::uint64_t actual);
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
    // A joint jog's (or brake's) next joints into the kinematic; its state tells a refusal.
    void SetJogJoints(const float* next);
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
    bool IsDriveReady() const { return IsDriveReadyState(Live()); }
    bool IsLiveErrorFree() const;
    static bool IsDriveReadyState(const DataTypes::RobotState& state);

    // --- Suspected drive faults and the end of a motion (RobotLoopFaultStop.cpp) ---
    // A drive fault seen while the robot moves: the joints that still follow brake to rest
    // along the path (a program or move as a pause does, a jog at its deceleration) before
    // the on-error outputs and the brake. False (nothing begun) when nothing moves, in debug
    // mode, or while the e-stop holds the set-points.
    // reason: what the line names when the error state does not show the fault yet.
    bool BeginFaultStop(const char* reason = nullptr);
    // A joint's following error or implausible position is latched by its protocol.
    bool SuspectDriveLatched() const;
    // The set-point of a cycle braking for a drive fault.
    void FaultStopSetPoint();
    // At rest (or past the bound of a controlled halt): the on-error outputs and the brake.
    void FaultStopStep();
    // A powered drive in following error or with an implausible position keeps the set-point
    // it was last sent at the trip, and is switched off at rest (once the brake holds) or at
    // once when its error keeps growing; a drive that is off is set where it measures, so
    // that no set-point waits ahead of it. A silent drive brakes with the others.
    void HoldFaultedJoints(bool braking);
    // As long as a controlled halt or a jog's braking from full speed may take, with margin.
    std::uint64_t BrakingBoundUs() const;
    // After a cycle of ipo: an end that waited too long for a joint ends in error.
    void EndWaitStep(IPO& ipo);
    // A jog's end waits for its joints in position as a move's does; past the bound the
    // joint's drive is in error until a reset, as after any end.
    void JogEndStep();
    // The line and the text (into text) of a joint still out of position past the bound at
    // the end of what (the program, the move, the jog); the joint's drive is marked in error.
    void EndOverdue(int record, const char* what, char* text, std::size_t size);
    // A Cartesian jog in a fault stop brakes joint by joint within its jog deceleration.
    void BrakeCartesianJog();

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
    // The e-stop circuit as the front ends read it (the robot state's eStop): not monitored,
    // closed, open (or not read yet), or closed again but latched until a reset.
    static constexpr int kEStopNotMonitored = -1;
    static constexpr int kEStopClosed = 0;
    static constexpr int kEStopOpen = 1;
    static constexpr int kEStopLatched = 2;
    int EStopState() const;
    static bool IsValidIONum(int n) { return n >= 0 && n < DataTypes::RobotState::maxIOs; }

    RobotLoopParts parts;
    RobotLoopHost& host;
    // The loop's own access to the live state (only the loop makes one).
    StateExchange::LoopSide LoopSide() const { return StateExchange::LoopSide(parts.exchange); }
    DataTypes::RobotState& Live() const { return LoopSide().Live(); }

    // Timing, the schedule and what it tells.
    LoopClock* cycleClock = nullptr;  // the clock of the full cycle in progress
    LoopCycleTimes times;
    RealTimeSettings realTime;
    bool runsFifo = false;  // the thread runs under SCHED_FIFO
    bool idleDisconnected = false;
    LoopSchedule schedule;
    LoopOverruns overruns;
    LoopStepProfile profile;
    LoopStatistics statistics;
    StallWatch stalls;

    // Set-point choice and jog.
    int cycleOperationMode = 0;
    SetPointMemory setPoint;
    JogCycleInput jog;
    CartesianJogMemory cartJog;
    JointJogLimits jointJogLimits;
    JointSpaceBrake cartBrake;
    MotionEndWait endWait;
    DriveFaultStop faultStop;
    FaultedJointHold faultedJoints;

    // Sequences, settings copies, I/O and safety.
    ReferenceAllSequence referenceAll;
    LoopSettingsCopies copies;
    std::uint32_t appliedIoChange = 0;
    PLCInputEdges plcInputs;
    BrakeReleaseDelay brakeDelay;
    EStopWatch eStop;
    LoopOutputState outputs;
    HeldCycleTarget held;
    ReadBackTexts readBack;
};
