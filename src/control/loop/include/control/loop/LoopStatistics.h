#pragma once

// The loop's running figures: its frequency and load every 50 cycles, the CPU temperature
// asked for now and then, and the up-time, motion-time and direction-change counters
// (loop thread only; never waits, never allocates).

#include "control/loop/CycleFigures.h"
#include "control/loop/LoopClock.h"
#include "control/loop/StateExchange.h"
#include "core/RobotState.h"

#include <cstdint>

class LoopOutbox;

class LoopStatistics {
public:
    static constexpr int kNrJoints = 9;
    // True when the drives of the live state are ready to move (read under the exchange's mutex).
    using ReadyTest = bool (*)(const DataTypes::RobotState& live);

    // The figures count from now (the loop's start).
    void Start(std::uint64_t now) {
        startUs = now;
        cycleCount = 0;
    }
    // Work time of a cycle, for the load.
    void AddBusy(std::uint64_t us) { busyTimeSum += static_cast<float>(us); }
    // At the end of every cycle: every 50th publishes the figures and counts the times.
    void Update(LoopClock& clock, int cycleTimeMs, StateExchange::LoopSide side, LoopOutbox& outbox,
                CycleFigures& figures, ReadyTest ready);

private:
    void CountMotion(const float* sets, unsigned ms);

    std::uint64_t startUs = 0;
    int cycleCount = 0;
    float busyTimeSum = 0.0f;
    float lastSet[kNrJoints] = {};
    float turningPoint[kNrJoints] = {};
    bool directionUp[kNrJoints] = {};
    std::uint64_t temperatureRequestUs = 0;  // when the CPU temperature was last asked for
};
