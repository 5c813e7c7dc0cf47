#pragma once

// The robot loop's own copies of the PLC triggers and the external axes. Commands change
// each list under its own mutex and bump its change counter; the loop refreshes its copy
// when the counter moved and the mutex is free (try-lock, never a wait), so it never reads
// a list while a command changes it.

#include "control/loop/ChangeCounted.h"
#include "control/loop/ExternalAxes.h"
#include "control/port/PLCInterfaceTrigger.h"
#include "control/loop/PLCTriggerList.h"
#include "kinematics/ExternalAxis.h"

#include <cstdint>
#include <vector>

// The lists commands change, each under its own mutex and with its change counter.
struct LoopListSources {
    ChangeCounted<PLCTriggerList::List>::LoopSide plcTriggers;
    ChangeCounted<ExternalAxisSlots>::LoopSide externalAxes;
};

class PLCTriggerLoopCopy {
public:
    struct Entry {
        PLCTrigger::PLCInterfaceTrigger trigger;
        // Input level seen in the last full cycle. A new record starts true, so an input
        // that is already on fires only after it was seen off once.
        bool previousLevel = true;
    };

    PLCTriggerLoopCopy();
    // Takes the master's triggers when their change counter moved. A record that is the
    // same as the one at its index before keeps its level. False when the list's mutex was
    // busy (the copy stays as it was; the next cycle tries again).
    bool Refresh(const LoopListSources& lists);
    std::vector<Entry>& Entries() { return entries; }
    const std::vector<Entry>& Entries() const { return entries; }

private:
    // Entries the list does not use now, their file names' storage kept: a change of the
    // list on the loop moves entries between the two and copies into storage it has, so
    // it allocates nothing for file names up to kFileCapacity characters.
    static constexpr std::size_t kFileCapacity = 256;
    std::vector<Entry> entries;
    std::vector<Entry> spare;
    std::uint32_t seenChange = 0;
    bool loaded = false;
};

class ExternalAxesLoopCopy {
public:
    // As PLCTriggerLoopCopy::Refresh, for the three axis slots.
    bool Refresh(const LoopListSources& lists);
    bool IsDefined(int n) const { return n >= 0 && n < ExternalAxisSlots::kSlots && slots.defined[n]; }
    const ExternalAxis& Axis(int n) const { return slots.axes[n]; }

private:
    ExternalAxisSlots slots;
    std::uint32_t seenChange = 0;
    bool loaded = false;
};
