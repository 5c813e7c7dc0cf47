#pragma once

// VelocityCommands: the joint velocities as the commands set and clear them. A client sets the
// external axes' velocities (by request: no command sets them under a hold), a stop or a drive
// command zeroes every joint velocity, a pause stores the program's velocities and its start
// restores them. It keeps the PLC's external-axis velocity source, which the loop reads every
// cycle. RobotMaster owns one and hands it out through Velocities().

#include "control/commands/SafetyGuard.h"
#include "control/port/CommandResult.h"
#include "control/port/ExternalJointVelocitySource.h"

class LoopCommandSide;
class LiveEditToken;

class VelocityCommands {
public:
    VelocityCommands(LoopCommandSide& core, SafetyGuard& guard) : core(core), guard(guard) {}
    VelocityCommands(const VelocityCommands&) = delete;
    VelocityCommands& operator=(const VelocityCommands&) = delete;

    // --- External axes ---
    // Refused unless the drives are enabled, no program runs and the e-stop allows motion;
    // a value that is not a number is refused with a line. Limited to the axes' maximum.
    Control::CommandResult SetVelocities(float e1, float e2, float e3);
    // The external axes' velocities as the loop last published them.
    void GetVelocities(float& e1, float& e2, float& e3) const;
    // The Modbus server's external-axis velocities (not owned; null = none).
    void SetExternalJointVelocitySource(ExternalJointVelocitySource* source) { externalSource = source; }
    // The source the loop reads; one without velocities while none is set.
    ExternalJointVelocitySource& GetExternalJointVelocitySource() const {
        return externalSource != nullptr ? *externalSource : none;
    }

    // --- The commands' own ---
    // All joint velocities zero: in the live state with the token of the caller's
    // acknowledged hold, else by request. Either way the PLC's velocities are cleared.
    void ResetVelocities(const LiveEditToken& edit);
    void ResetVelocities();
    // A pause of a running program: the loop stores its velocities at its next full cycle.
    void StoreProgramVelocities();
    // A command's start of a paused program: the loop restores them at its next full cycle
    // (the loop's own start restores them itself).
    void RestoreProgramVelocities();

private:
    LoopCommandSide& core;
    SafetyGuard& guard;
    ExternalJointVelocitySource* externalSource = nullptr;
    // What the loop reads while no source is set.
    mutable ExternalJointVelocitySource none;
};
