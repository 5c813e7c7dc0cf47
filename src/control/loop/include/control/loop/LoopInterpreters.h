#pragma once

// The three interpreters and the program variables they share, owned as one part: the
// loop runs their cycles, the program commands start and load them.

#include "program/IPO.h"
#include "program/ProgramMemory.h"

struct LoopInterpreters {
    Programs::ProgramMemory programMemory;
    IPO mainIpo{IPO::IPO_MAIN};
    IPO logicIpo{IPO::IPO_LOGIC};
    IPO moveToIpo{IPO::IPO_MOVETO};
};
