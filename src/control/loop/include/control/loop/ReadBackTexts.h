#pragma once

// The read-back's own buffers: the drive state texts (read into strings the loop keeps, so
// that reading them never allocates) and what the loop last read of the main program
// (loop thread only).

#include "program/IPO.h"

#include <string>

class ReadBackTexts {
public:
    void Reserve() {
        errorLong.reserve(256);
        errorShort.reserve(64);
    }
    // The drives' error texts, into the loop's own strings; the short one is returned.
    template <typename Protocol>
    const std::string& ReadErrors(Protocol& hw) {
        errorLong.clear();
        errorShort.clear();
        hw.GetError(errorLong, errorShort);
        return errorShort;
    }
    IPO::ProgramInfoSeen& MainProgramSeen() { return mainProgramSeen; }

private:
    std::string errorLong;
    std::string errorShort;
    IPO::ProgramInfoSeen mainProgramSeen;
};
