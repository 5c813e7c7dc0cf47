#pragma once

// LoopCommandSide: what a command sees of the loop core. A command raises a hold before it
// drives what the loop also drives (the devices, the interpreters) and edits the live state
// only with the hold's right; without a hold it leaves requests the loop applies at its next
// full cycle, reads the published state, and changes the settings the loop copies when they
// change. The loop itself, its live state, its thread and its timing stay with the core's
// owner: nothing here reaches them.

#include "control/loop/LoopCore.h"

class LoopCommandSide {
public:
    explicit LoopCommandSide(LoopCore& core) : core(core) {}
    LoopCommandSide(const LoopCommandSide&) = delete;
    LoopCommandSide& operator=(const LoopCommandSide&) = delete;

    // --- The hold and the requests ---
    HoldGate& Holds() { return core.Holds(); }
    const HoldGate& Holds() const { return core.Holds(); }
    LoopRequests& Requests() { return core.Requests(); }
    // The published state (Copy, Read) and the live edit a hold's right allows (EditLive).
    StateExchange& Exchange() { return core.Exchange(); }
    DataTypes::RobotState GetRobotState() const { return core.GetRobotState(); }

    // --- What the loop tells any thread ---
    bool IsRunning() const { return core.IsRunning(); }
    // For debug checks only, never to choose what a call does.
    bool IsLoopThread() const { return core.IsLoopThread(); }
    float GetCycleTime() const { return core.GetCycleTime(); }
    int GetOperationMode() const { return core.GetOperationMode(); }

    // --- What a command drives under a hold ---
    LoopDevices& Devices() { return core.Devices(); }
    const LoopDevices& Devices() const { return core.Devices(); }
    LoopInterpreters& Interpreters() { return core.Interpreters(); }

    // --- The operator's inputs, the settings the loop copies when they change, the e-stop
    // and brake latch, the sequences' flags and the outbox ---
    OperatorInputs& Inputs() { return core.Inputs(); }
    LoopConfig& Config() { return core.Config(); }
    ChangeCounted<BrakeSettings>& Brakes() { return core.Brakes(); }
    OutputTargets& TargetStates() { return core.TargetStates(); }
    PLCTriggerList& Triggers() { return core.Triggers(); }
    ExternalAxes& AxisSlots() { return core.AxisSlots(); }
    SafetyLatch& Safety() { return core.Safety(); }
    SequenceState& Sequences() { return core.Sequences(); }
    LoopOutbox& Outbox() { return core.Outbox(); }
    // The timing figures, read for the status (their extremes reset by the owner).
    const CycleFigures& Figures() const { return core.Figures(); }

private:
    LoopCore& core;
};
