/*
 * Keeps the external-axis slots behind `slots`, whose Change applies an edit function and whose
 * Get returns them by value; each edit is logged. Set and Change log and skip an out-of-range
 * number, while Get and Remove throw std::out_of_range for it, and Get also throws
 * std::invalid_argument for an undefined slot. Removing only clears the defined flag, so a slot's
 * axis data stays until a Set overwrites it.
 */
#include "control/loop/ExternalAxes.h"

#include "core/LogSingleton.h"

#include <stdexcept>
#include <string>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

bool InRange(int n) { return n >= 0 && n < ExternalAxes::kSlots; }

void SetSlot(ExternalAxisSlots& s, const ExternalAxis& axis) {
    Log()->addFormat("Adding external axis: %s", axis.ToString().c_str());
    s.axes[axis.Number] = axis;
    s.defined[axis.Number] = true;
}

void RemoveSlot(ExternalAxisSlots& s, int n) {
    Log()->addFormat("Removing external axis %d", n);
    s.defined[n] = false;
}

void ClearSlots(ExternalAxisSlots& s) {
    Log()->add("Clearing external axes");
    for (bool& defined : s.defined) defined = false;
}

void RejectNumber() { Log()->addError("RobotMaster: External axis number out of range"); }

}  // namespace

void ExternalAxes::Set(const ExternalAxis& axis) {
    if (!InRange(axis.Number)) {
        RejectNumber();
        return;
    }
    slots.Change([&](ExternalAxisSlots& s) {
        SetSlot(s, axis);
        return true;
    });
}

ExternalAxis ExternalAxes::Get(int n) const {
    if (!InRange(n)) throw std::out_of_range("external axis number out of range");
    // The slots are copied into a local, and both the check and the result come from that copy.
    const ExternalAxisSlots s = slots.Get();
    if (!s.defined[n]) throw std::invalid_argument("external axis " + std::to_string(n) + " is not defined");
    return s.axes[n];
}

void ExternalAxes::Remove(int n) {
    if (!InRange(n)) throw std::out_of_range("external axis number out of range");
    slots.Change([&](ExternalAxisSlots& s) {
        RemoveSlot(s, n);
        return true;
    });
}

// An out-of-range n gives false instead of throwing.
bool ExternalAxes::Has(int n) const { return InRange(n) && slots.Get().defined[n]; }

void ExternalAxes::Clear() {
    slots.Change([](ExternalAxisSlots& s) {
        ClearSlots(s);
        return true;
    });
}

// Clearing, removing and adding run inside one Change, in that order, so an added axis stays even
// when its number is at or above removeFrom.
void ExternalAxes::Change(bool clearAll, int removeFrom, const std::vector<ExternalAxis>& add) {
    slots.Change([&](ExternalAxisSlots& s) {
        if (clearAll) ClearSlots(s);
        // This walks down from the last slot and removes every defined slot numbered removeFrom or
        // higher; a negative removeFrom removes all of them, and one at kSlots or above removes
        // none.
        for (int n = kSlots - 1; n >= 0 && n >= removeFrom; --n) {
            if (s.defined[n]) RemoveSlot(s, n);
        }
        for (const ExternalAxis& axis : add) {
            if (InRange(axis.Number)) {
                SetSlot(s, axis);
            } else {
                RejectNumber();
            }
        }
        return true;
    });
}
