#pragma once

// The loop's timing figures: written by the loop only, read (and the extremes restarted)
// by the statistics line and the clients. Single atomic values, so a reader never holds up
// a cycle.

#include <atomic>

class CycleFigures {
public:
    float Frequency() const { return frequency.load(); }
    float Workload() const { return workload.load(); }
    // The slowest and the fastest cycle (us) since the extremes were last restarted.
    float MaxCycleTime() const { return static_cast<float>(maxCycleTime.load()); }
    float MinCycleTime() const { return static_cast<float>(minCycleTime.load()); }
    void ResetExtremes() {
        maxCycleTime.store(0);
        minCycleTime.store(kNoMinimum);
    }

    // --- The loop's writes ---
    void RecordCycleTime(int us) {
        if (us > maxCycleTime.load()) maxCycleTime.store(us);
        if (us < minCycleTime.load()) minCycleTime.store(us);
    }
    void Publish(float frequencyHz, float load) {
        frequency.store(frequencyHz);
        workload.store(load);
    }

private:
    static constexpr int kNoMinimum = 99999999;

    std::atomic<float> frequency{0.0f};
    std::atomic<float> workload{0.0f};
    std::atomic<int> maxCycleTime{0};
    std::atomic<int> minCycleTime{kNoMinimum};
};
