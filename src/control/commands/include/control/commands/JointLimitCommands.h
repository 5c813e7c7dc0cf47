#pragma once

// JointLimitCommands: the robot's joint limits. Start-up takes the kinematic's and the
// external axes' limits into the loop's settings and the interpreters; commands change the
// kinematic's joint limits, its virtual box and the home position. RobotMaster owns one and
// hands it out through Limits(). The kinematic is the loop's: every change waits for the
// command mutex (the master's, handed over at construction) and holds the loop.

#include "control/loop/LoopCommandSide.h"
#include "core/RobotState.h"

#include <array>
#include <mutex>

class JointLimitCommands {
public:
    static constexpr int kNrJoints = 9;

    JointLimitCommands(LoopCommandSide& core, std::recursive_mutex& commandMutex) : core(core), commandMutex(commandMutex) {}
    JointLimitCommands(const JointLimitCommands&) = delete;
    JointLimitCommands& operator=(const JointLimitCommands&) = delete;

    // Start-up's step that takes the kinematic's and the external axes' limits into the
    // loop's settings and the interpreters (FinishInit runs it; public for a robot whose
    // loop is stepped by hand and never started).
    void SyncJointVelData();
    // The joint's maximum velocity as the limits were last synchronised; 0 outside 0..8.
    double GetJointMaxVelocity(int joint) const;

    // The kinematic's joint limits (user units, slots 0..8) and its virtual box, changed
    // under the command lock and a hold of the loop, which checks them every cycle. Not
    // changed (logged) when the loop did not pause or there is no kinematic.
    void SetJointLimits(const float (*minMax)[2]);
    void SetVirtualBox(bool active, const DataTypes::Vector3& min, const DataTypes::Vector3& max);

    // The kinematic's joints and the live set-points at joints (nine values), under a hold;
    // ignored (one line) when a value is not a finite float, not applied (one line) when
    // the loop did not pause.
    void SetHomePos(double* joints);
    // The home position as SetHomePos last applied it (zeros before), read under the
    // command lock it is written under.
    std::array<double, kNrJoints> GetHomePos();

private:
    // Changes the loop's kinematic under the command lock and an acknowledged hold.
    template <typename Change>
    void ChangeKinematicHeld(const char* what, Change change);

    LoopCommandSide& core;
    std::recursive_mutex& commandMutex;

    double homePosition[kNrJoints] = {};
};
