#pragma once

// The one way tests reach the hold gate's lock.

#include "control/HoldGate.h"

class HoldGateTestAccess {
public:
    static PriorityInheritanceMutex& Mutex(HoldGate& gate) { return gate.mutex; }
};
