#pragma once

// What the cycles under a drive command's hold send: the live state as the hold was
// acknowledged, with every set-point held where its drive was last sent (NaN) and no
// velocity. Taken once per hold; a new hold takes it afresh (loop thread only).

#include "core/RobotState.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>

class HeldCycleTarget {
public:
    // Room for the texts, so that taking the target never allocates in a cycle.
    void Reserve(std::size_t errorText, std::size_t programName) {
        target.errorText.reserve(errorText);
        target.previousErrorText.reserve(errorText);
        target.programName.reserve(programName);
    }
    void Take(const DataTypes::RobotState& live) {
        target = live;
        const float hold = std::numeric_limits<float>::quiet_NaN();
        std::fill(std::begin(target.jointSet), std::end(target.jointSet), hold);
        std::fill(std::begin(target.gripperHw), std::end(target.gripperHw), hold);
        std::fill(std::begin(target.platformSet), std::end(target.platformSet), hold);
        for (float& v : target.jointVel) v = 0.0f;
        taken = true;
    }
    bool IsTaken() const { return taken; }
    // A full cycle: the next hold takes its target afresh.
    void Forget() { taken = false; }
    DataTypes::RobotState& Target() { return target; }

private:
    DataTypes::RobotState target;
    bool taken = false;
};
