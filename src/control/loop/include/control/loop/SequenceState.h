#pragma once

// The sequences and modes the loop runs and the commands start or read: each a single
// atomic value, as either side may look at it between the other's steps.

#include "program/IPO.h"

#include <atomic>

struct SequenceState {
    // Reference-all sequence.
    std::atomic<bool> referenceAllActive{false};
    // A reference-all step's command is on its way or runs: the next step waits for it.
    std::atomic<bool> referenceStepPending{false};
    // 0 not limited, 1 velocity limited, 2 no motion.
    std::atomic<int> operationMode{2};
    // The main program's run state as the end of the last full cycle saw it.
    std::atomic<int> lastMainRunState{IPO::RUNSTATE_STOPPED};
    // A jog ramp still moves the robot (as the last full cycle left it).
    std::atomic<bool> jogMoving{false};
};
