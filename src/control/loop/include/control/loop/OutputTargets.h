#pragma once

// The outputs' target states on a reset and on an error (project reader, remote
// configuration). The robot loop takes its copy of the on-error states whole when they
// changed and their mutex is free; the on-reset states are read by commands only.

#include "control/loop/ChangeCounted.h"
#include "control/port/ControlTypes.h"
#include "core/RobotState.h"

#include <array>
#include <atomic>
#include <mutex>

// The outputs' target states, one per output.
using DOutTargetList = std::array<DOutTargetState, DataTypes::RobotState::maxIOs>;

class OutputTargets {
public:
    OutputTargets();
    OutputTargets(const OutputTargets&) = delete;
    OutputTargets& operator=(const OutputTargets&) = delete;

    // A number that names no output is ignored (set) or reads DOutNoChange (get).
    void SetOnReset(int n, DOutTargetState state);
    void SetOnError(int n, DOutTargetState state);
    DOutTargetState OnReset(int n) const;
    DOutTargetState OnError(int n) const;
    // Both tables (maxIOs entries each) as one value: the loop takes its copy of the
    // on-error table whole.
    void SetAll(const DOutTargetState* onReset, const DOutTargetState* onError);
    // The on-error table at once (a command's output reset on error).
    DOutTargetList OnErrorList() const { return onError.Get(); }

    ChangeCounted<DOutTargetList>::LoopSide ForLoop() const { return onError.ForLoop(); }
    // The on-error states' writers' mutex; it also orders the on-reset states' writes.
    std::mutex& WritersMutex() const { return onError.WritersMutex(); }

private:
    std::atomic<DOutTargetState> onReset[DataTypes::RobotState::maxIOs];
    ChangeCounted<DOutTargetList> onError;
};
