#pragma once

// The project's external-axis slots. Commands change them under the slots' own mutex and
// move a change counter; the robot loop takes its copy when the counter moved and the
// mutex is free (ExternalAxesLoopCopy), so it sees a change whole and never waits.

#include "control/loop/ChangeCounted.h"
#include "kinematics/ExternalAxis.h"

#include <cstdint>
#include <mutex>
#include <vector>

struct ExternalAxisSlots {
    static constexpr int kSlots = 3;
    ExternalAxis axes[kSlots];
    bool defined[kSlots] = {false, false, false};
};

class ExternalAxes {
public:
    static constexpr int kSlots = ExternalAxisSlots::kSlots;

    // The axis into its slot (axis.Number); a number outside the slots is logged and ignored.
    void Set(const ExternalAxis& axis);
    // A copy of the axis: std::out_of_range outside the slots, std::invalid_argument for a
    // slot without an axis.
    ExternalAxis Get(int n) const;
    // std::out_of_range outside the slots.
    void Remove(int n);
    bool Has(int n) const;
    void Clear();
    // One change of the slots, so the loop's copy never shows half of it: every slot
    // cleared (clearAll) or the defined slots from removeFrom on removed (highest first),
    // then the axes of add set.
    void Change(bool clearAll, int removeFrom, const std::vector<ExternalAxis>& add);
    // All slots at once (commands; never the loop, which has its copy).
    ExternalAxisSlots Slots() const { return slots.Get(); }

    ChangeCounted<ExternalAxisSlots>::LoopSide ForLoop() const { return slots.ForLoop(); }
    std::uint32_t Changes() const { return slots.ForLoop().Changes(); }
    std::mutex& WritersMutex() const { return slots.WritersMutex(); }

private:
    ChangeCounted<ExternalAxisSlots> slots;
};
