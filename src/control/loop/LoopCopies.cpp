/*
 * Keeps loop-side copies of the PLC trigger list and the external-axis slots, and refreshes them
 * only when the source's change counter has moved since the last copy. Refresh returns false when
 * TryRead fails, keeping the previous copy. It returns true when nothing changed or the copy
 * succeeded. The trigger copy reuses existing entries and preallocated spares, so a refresh mostly
 * assigns into storage it already has.
 */
#include "control/loop/LoopCopies.h"

#include <mutex>

namespace {

// These fields decide whether an entry counts as changed, and an entry equal in all of them keeps
// its previousLevel.
bool SameRecord(const PLCTrigger::PLCInterfaceTrigger& a, const PLCTrigger::PLCInterfaceTrigger& b) {
    return a.IsActive() == b.IsActive() && a.GetSignalType() == b.GetSignalType() &&
           a.GetChannel() == b.GetChannel() && a.GetTargetType() == b.GetTargetType() &&
           a.GetTargetFileRelative() == b.GetTargetFileRelative();
}

}  // namespace

PLCTriggerLoopCopy::PLCTriggerLoopCopy() {
    entries.reserve(PLCTriggerList::kMax);
    spare.reserve(PLCTriggerList::kMax);
    // An assignment keeps a string's storage: the spares start with room for a long name.
    const PLCTrigger::PLCInterfaceTrigger roomy(false, PLCTrigger::PLCInterfaceTrigger::DIn, 0,
                                                PLCTrigger::PLCInterfaceTrigger::Program,
                                                std::string(kFileCapacity, 'x'));
    for (int i = 0; i < PLCTriggerList::kMax; ++i) spare.push_back(Entry{roomy, true});
}


bool PLCTriggerLoopCopy::Refresh(const LoopListSources& lists) {
    if (loaded && lists.plcTriggers.Changes() == seenChange) return true;
    const auto take = [&](const PLCTriggerList::List& list) {
        const std::size_t count = list.size();
        for (std::size_t i = 0; i < count; ++i) {
            const PLCTrigger::PLCInterfaceTrigger& source = list[i];
            // An unchanged record keeps its previousLevel, so an edit elsewhere in the list leaves
            // it alone.
            if (i < entries.size()) {
                Entry& entry = entries[i];
                if (!SameRecord(entry.trigger, source)) {
                    entry.trigger = source;
                    entry.previousLevel = true;
                }
            } else if (!spare.empty()) {
                entries.push_back(std::move(spare.back()));
                spare.pop_back();
                entries.back().trigger = source;
                entries.back().previousLevel = true;
            } else {
                entries.push_back(Entry{source, true});
            }
        }
        // Entries past the new count go back to spare for later growth; for example, a list
        // shrinking from 5 to 3 moves entries 4 and 3 back.
        while (entries.size() > count) {
            spare.push_back(std::move(entries.back()));
            entries.pop_back();
        }
    };
    // The counter is read under the list's mutex: a change meanwhile is already in the copy.
    if (!lists.plcTriggers.TryRead(take, &seenChange)) return false;
    loaded = true;
    return true;
}


bool ExternalAxesLoopCopy::Refresh(const LoopListSources& lists) {
    if (loaded && lists.externalAxes.Changes() == seenChange) return true;
    const auto take = [&](const ExternalAxisSlots& source) {
        for (int n = 0; n < ExternalAxisSlots::kSlots; ++n) {
            slots.defined[n] = source.defined[n];
            // For an undefined slot only the flag is copied, and its axis data keeps the earlier
            // value.
            if (slots.defined[n]) slots.axes[n] = source.axes[n];
        }
    };
    if (!lists.externalAxes.TryRead(take, &seenChange)) return false;
    loaded = true;
    return true;
}
