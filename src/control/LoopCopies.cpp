/*
 * Keeps control-loop copies of the PLC trigger list and of the external axis slots without ever
 * blocking on the command side. Each Refresh first compares a change counter with the one seen at
 * the last load and returns at once when it has not moved. Otherwise it copies under a try-lock,
 * or through TryRead, and returns false when the source is busy, leaving the previous copy in
 * place for the caller.
 */
#include "control/LoopCopies.h"

#include "RobotMasterInternals.h"
#include "control/RobotMaster.h"

#include <mutex>

namespace {

// Two records are the same when activity, signal type, channel, target type and relative target
// file all match; other fields are not compared.
bool SameRecord(const PLCTrigger::PLCInterfaceTrigger& a, const PLCTrigger::PLCInterfaceTrigger& b) {
    return a.IsActive() == b.IsActive() && a.GetSignalType() == b.GetSignalType() &&
           a.GetChannel() == b.GetChannel() && a.GetTargetType() == b.GetTargetType() &&
           a.GetTargetFileRelative() == b.GetTargetFileRelative();
}

}  // namespace

// Reserving the maximum means growing to that many entries in Refresh does not reallocate.
PLCTriggerLoopCopy::PLCTriggerLoopCopy() { entries.reserve(RobotMaster::kMaxPLCTriggers); }

bool PLCTriggerLoopCopy::Refresh(RobotMaster& master) { return Refresh(RobotMasterInternals::LoopLists(master)); }

bool PLCTriggerLoopCopy::Refresh(const LoopListSources& lists) {
    const std::uint32_t change = lists.plcTriggersChange.load();
    if (loaded && change == seenChange) return true;
    // try_to_lock keeps the loop from waiting on a command. false means the copy is stale, and a
    // later Refresh retries because seenChange was not updated.
    std::unique_lock<std::recursive_mutex> lock(lists.commandMutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    const int count = lists.plcTriggerCount;
    for (int i = 0; i < count; ++i) {
        const PLCTrigger::PLCInterfaceTrigger& source = lists.plcTriggers[static_cast<size_t>(i)];
        if (i < static_cast<int>(entries.size())) {
            Entry& entry = entries[static_cast<size_t>(i)];
            // An unchanged record keeps its previousLevel. A changed or newly added record starts
            // with previousLevel true.
            if (!SameRecord(entry.trigger, source)) {
                entry.trigger = source;
                entry.previousLevel = true;
            }
        } else {
            entries.push_back(Entry{source, true});
        }
    }
    // Drops entries beyond the current count when the list has shrunk.
    entries.resize(static_cast<size_t>(count));
    // Read under the lock: a command that bumped it meanwhile is already in the copy.
    seenChange = lists.plcTriggersChange.load();
    loaded = true;
    return true;
}

bool ExternalAxesLoopCopy::Refresh(RobotMaster& master) { return Refresh(RobotMasterInternals::LoopLists(master)); }

bool ExternalAxesLoopCopy::Refresh(const LoopListSources& lists) {
    if (loaded && lists.externalAxes.Changes() == seenChange) return true;
    // Defined flags are copied for every slot, but axis data only for defined slots. An undefined
    // slot keeps whatever axis data it held before.
    const auto take = [&](const ExternalAxisSlots& source) {
        for (int n = 0; n < ExternalAxisSlots::kSlots; ++n) {
            slots.defined[n] = source.defined[n];
            if (slots.defined[n]) slots.axes[n] = source.axes[n];
        }
    };
    // TryRead also stores the counter it read into seenChange. On false, the copy and seenChange
    // are left for the next attempt.
    if (!lists.externalAxes.TryRead(take, &seenChange)) return false;
    loaded = true;
    return true;
}
