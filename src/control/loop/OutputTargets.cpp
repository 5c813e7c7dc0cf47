/*
 * Holds the state each output takes on reset and on error. Reset states sit in separate atomics;
 * error states form one list that onError edits whole. An output number outside 0..maxIOs-1 is
 * ignored when set and reads as no change.
 */
#include "control/loop/OutputTargets.h"

namespace {

bool IsOutput(int n) { return n >= 0 && n < DataTypes::RobotState::maxIOs; }

}  // namespace

OutputTargets::OutputTargets() {
    for (std::atomic<DOutTargetState>& state : onReset) state.store(DOutNoChange);
    DOutTargetList none;
    none.fill(DOutNoChange);
    onError.Set(none);
}

void OutputTargets::SetOnReset(int n, DOutTargetState state) {
    if (!IsOutput(n)) return;
    onReset[n].store(state);
}

void OutputTargets::SetOnError(int n, DOutTargetState state) {
    if (!IsOutput(n)) return;
    onError.Change([&](DOutTargetList& states) {
        states[n] = state;
        return true;
    });
}

DOutTargetState OutputTargets::OnReset(int n) const { return IsOutput(n) ? onReset[n].load() : DOutNoChange; }

DOutTargetState OutputTargets::OnError(int n) const { return IsOutput(n) ? onError.Get()[n] : DOutNoChange; }

// Both arrays must hold maxIOs entries; the reset states are stored inside the error list's edit.
void OutputTargets::SetAll(const DOutTargetState* resetStates, const DOutTargetState* errorStates) {
    onError.Change([&](DOutTargetList& states) {
        for (int n = 0; n < DataTypes::RobotState::maxIOs; ++n) {
            onReset[n].store(resetStates[n]);
            states[n] = errorStates[n];
        }
        return true;
    });
}
