#pragma once

// The PLC interface's inputs as the loop last took them: the levels of its seven command
// inputs (an action runs on a rising edge) and the triggers' edges (loop thread only).

#include "control/loop/PLCTriggerFiring.h"

class PLCInputEdges {
public:
    static constexpr int kSignals = 7;

    // True when signal's input rises to level (it was off when last remembered).
    bool Rises(int signal, bool level) const { return level && !levels[signal]; }
    void Remember(int signal, bool level) { levels[signal] = level; }
    PLCTriggerFiring& Triggers() { return triggers; }

private:
    bool levels[kSignals] = {};  // Enable, Play, Pause, RequestReference, Shutdown, AltStart, AltStop
    PLCTriggerFiring triggers;
};
