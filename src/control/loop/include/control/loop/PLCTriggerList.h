#pragma once

// The PLC triggers of the project. Commands change the list under its own mutex and move a
// change counter; the robot loop takes its copy when the counter moved and the mutex is
// free (PLCTriggerLoopCopy), so it never waits for a command.

#include "control/loop/ChangeCounted.h"
#include "control/port/PLCInterfaceTrigger.h"

#include <cstdint>
#include <mutex>
#include <vector>

class PLCTriggerList {
public:
    static constexpr int kMax = 10;
    using List = std::vector<PLCTrigger::PLCInterfaceTrigger>;

    // Appends the trigger; a list that holds kMax already is kept (logged).
    void Add(const PLCTrigger::PLCInterfaceTrigger& trigger);
    void Clear();
    // A copy of the list (commands; never the loop, which has its copy).
    List Get() const { return triggers.Get(); }

    ChangeCounted<List>::LoopSide ForLoop() const { return triggers.ForLoop(); }
    std::uint32_t Changes() const { return triggers.ForLoop().Changes(); }
    std::mutex& WritersMutex() const { return triggers.WritersMutex(); }

private:
    ChangeCounted<List> triggers;
};
