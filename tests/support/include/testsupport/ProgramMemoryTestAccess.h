#pragma once

// The one way tests reach the program variables' lock.

#include "program/ProgramMemory.h"

class ProgramMemoryTestAccess {
public:
    static PriorityInheritanceMutex& Mutex(Programs::ProgramMemory& memory) { return memory.mutex; }
};
