#pragma once

// LoopCore: the robot loop with every part it works on, and its thread. Its owner (the
// controller object) keeps one, reaches the parts through it and hands it the narrow host
// through which the loop calls into the commands; nothing else of the owner is known here.
//
// The parts live as long as the core; the loop thread is joined before any of them dies.

#include "control/loop/ChangeCounted.h"
#include "control/loop/CycleFigures.h"
#include "control/loop/ExternalAxes.h"
#include "control/loop/HoldGate.h"
#include "control/loop/LoopClock.h"
#include "control/loop/LoopConfig.h"
#include "control/loop/LoopDevices.h"
#include "control/loop/LoopInterpreters.h"
#include "control/loop/LoopOutbox.h"
#include "control/loop/LoopOverruns.h"
#include "control/loop/LoopStepProfile.h"
#include "control/loop/OperatorInputs.h"
#include "control/loop/OutputTargets.h"
#include "control/loop/PLCTriggerList.h"
#include "control/loop/RobotLoop.h"
#include "control/loop/RobotLoopParts.h"
#include "control/loop/SafetyLatch.h"
#include "control/loop/SequenceState.h"
#include "control/loop/StateExchange.h"
#include "control/port/ControlTypes.h"
#include "core/RobotState.h"

#include <atomic>
#include <thread>

class LoopCore {
public:
    // host: the owner's command logic as the loop calls it; it outlives the core.
    explicit LoopCore(RobotLoopHost& host);
    // Stops and joins the loop thread before the parts go.
    ~LoopCore();
    LoopCore(const LoopCore&) = delete;
    LoopCore& operator=(const LoopCore&) = delete;

    // --- The thread ---
    // Starts the loop thread and the outbox's worker (a running loop is left alone).
    void Start();
    // Sets the stop flag and joins the loop thread (detached when called on it: the loop
    // ends after the current call), then stops the outbox's worker.
    void Stop();
    bool IsRunning() const { return loopRunning.load(); }
    // A caller that steps cycles by hand (RunCycle) from its own thread while commands run
    // on others says so: their holds then wait for those cycles' acknowledgement.
    void MarkRunning(bool running) { loopRunning.store(running); }
    // One cycle on the given clock (held, idle or full pass). False when the stop flag was
    // found set (nothing else is done then).
    bool RunCycle(LoopClock& clock) { return loop.RunCycle(clock); }
    // True on the thread running one of the loop's cycles: for debug checks only, never to
    // choose what a call does.
    bool IsLoopThread() const { return loop.IsOnThisThread(); }

    // --- Real-time settings (the front-end file's "RealTime"), before the loop starts ---
    // The CAN reader of the protocol runs one priority below the loop.
    void SetRealTime(const RealTimeSettings& settings);
    const RealTimeSettings& GetRealTime() const { return loop.GetRealTime(); }
    // The CAN reader's priority from the loop's (again after the protocol was replaced).
    void ApplyReaderPriority();

    // --- Reads for any thread ---
    // The published robot state, copied under a short lock.
    DataTypes::RobotState GetRobotState() const { return exchange.Copy(); }
    float GetCycleTime() const { return static_cast<float>(config.CycleTimeMS.load()); }
    int GetOperationMode() const { return sequences.operationMode.load(); }
    // The timing figures (ResetExtremes restarts their slowest and fastest cycle).
    const CycleFigures& Figures() const { return figures; }
    CycleFigures& Figures() { return figures; }
    // The slowest cycle since the previous call, step by step.
    LoopStepProfile::Cycle TakeSlowestCycle() { return loop.Profile().TakeSlowest(); }
    // Overruns and skipped cycles since the previous call (for the statistics line).
    LoopOverruns::Figures TakeOverrunFigures() { return loop.Overruns().TakeFigures(); }

    // --- The parts, for the owner ---
    RobotLoop& Loop() { return loop; }
    const RobotLoop& Loop() const { return loop; }
    LoopDevices& Devices() { return devices; }
    const LoopDevices& Devices() const { return devices; }
    LoopInterpreters& Interpreters() { return interpreters; }
    StateExchange& Exchange() { return exchange; }
    const StateExchange& Exchange() const { return exchange; }
    LoopRequests& Requests() { return requests; }
    // The loop's outbox (texts, shut-down, temperature, drive commands); its worker runs
    // with the loop.
    LoopOutbox& Outbox() { return loopOutbox; }
    OperatorInputs& Inputs() { return inputs; }
    const OperatorInputs& Inputs() const { return inputs; }
    // The hold hand-over, for a command's HoldScope; IsHeld() while the loop runs no
    // set-point of its own (init hold or a command's hold), and its counters.
    HoldGate& Holds() { return holdGate; }
    const HoldGate& Holds() const { return holdGate; }
    LoopConfig& Config() { return config; }
    const LoopConfig& Config() const { return config; }
    // Brake output, delay and e-stop input; the loop copies them when they change.
    ChangeCounted<BrakeSettings>& Brakes() { return brakeSettings; }
    const ChangeCounted<BrakeSettings>& Brakes() const { return brakeSettings; }
    // On-reset and on-error output targets, PLC triggers and external-axis slots; the loop
    // copies each when it changes.
    OutputTargets& TargetStates() { return doutTargets; }
    PLCTriggerList& Triggers() { return plcTriggers; }
    ExternalAxes& AxisSlots() { return externalAxes; }
    SafetyLatch& Safety() { return safety; }
    const SafetyLatch& Safety() const { return safety; }
    SequenceState& Sequences() { return sequences; }
    const SequenceState& Sequences() const { return sequences; }

private:
    // What the loop is built from: references to the members above it.
    RobotLoopParts Parts();
    // The thread's body: waits for the holds raised before the start, then runs cycles on
    // the monotonic clock until the stop flag is set.
    void ThreadBody();

    // Settings the loop reads, fixed after start-up.
    LoopConfig config;
    ExternalAxes externalAxes;
    PLCTriggerList plcTriggers;
    // Robot states: live (the loop's working copy), logic (handed to the logic program),
    // published (GetRobotState).
    StateExchange exchange;
    CycleFigures figures;
    // Loop control and the hold hand-over (its start-up hold until the owner lifts it).
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> loopRunning{false};
    HoldGate holdGate{loopRunning, config.CycleTimeMS, &loop};
    SequenceState sequences;
    LoopDevices devices;
    LoopInterpreters interpreters;
    OperatorInputs inputs;
    SafetyLatch safety;
    OutputTargets doutTargets;
    LoopRequests requests;
    LoopOutbox loopOutbox;
    ChangeCounted<BrakeSettings> brakeSettings;

    RobotLoop loop;
    // Last: joined (by the destructor) before anything above it goes.
    std::thread loopThread;
};
