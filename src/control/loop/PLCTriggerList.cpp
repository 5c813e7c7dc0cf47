/*
 * Appends PLC triggers up to kMax and clears them, each edit made whole through the triggers
 * holder; an Add beyond the limit changes nothing and logs a line.
 */
#include "control/loop/PLCTriggerList.h"

#include "core/LogSingleton.h"

void PLCTriggerList::Add(const PLCTrigger::PLCInterfaceTrigger& trigger) {
    const bool added = triggers.Change([&](List& list) {
        if (static_cast<int>(list.size()) >= kMax) return false;
        list.push_back(trigger);
        return true;
    });
    if (!added) LogSingleton::instance()->addFormat("Can not add more than %d PLC triggers", kMax);
}

void PLCTriggerList::Clear() {
    triggers.Change([](List& list) {
        list.clear();
        return true;
    });
}
