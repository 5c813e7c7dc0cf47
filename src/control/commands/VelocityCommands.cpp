// VelocityCommands: the joint velocities (reset, program store and restore, external axes).
#include "control/commands/VelocityCommands.h"

#include "RobotMasterCommands.h"
#include "control/loop/LoopCommandSide.h"
#include "core/LogSingleton.h"

#include <algorithm>
#include <cmath>

using namespace RobotMasterCommands;

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

constexpr int kNrExternalAxes = ExternalAxes::kSlots;

}  // namespace

void VelocityCommands::ResetVelocities(const LiveEditToken& edit) {
    core.Requests().resetVelocities.store(false);
    core.Requests().velocitiesPending.store(false);
    core.Exchange().EditLive(edit, [](DataTypes::RobotState& live) {
        for (float& v : live.jointVel) v = 0.0f;
    });
    // A PLC must not re-apply an old speed.
    GetExternalJointVelocitySource().ResetExternalJointVelocities();
}

void VelocityCommands::ResetVelocities() {
    // An older velocity request must not outlive the reset.
    core.Requests().velocitiesPending.store(false);
    core.Requests().resetVelocities.store(true);
    GetExternalJointVelocitySource().ResetExternalJointVelocities();
}

void VelocityCommands::StoreProgramVelocities() {
    if (core.Interpreters().mainIpo.GetRunState() != IPO::RUNSTATE_RUNNING) return;
    // A command's (a pause, never under a hold): the loop stores them at its next full cycle.
    core.Requests().storeProgramVelocities.store(true);
}

void VelocityCommands::RestoreProgramVelocities() {
    if (core.Interpreters().mainIpo.GetRunState() != IPO::RUNSTATE_PAUSED) return;
    // A command's start, never under a hold.
    core.Requests().restoreProgramVelocities.store(true);
}

Control::CommandResult VelocityCommands::SetVelocities(float e1, float e2, float e3) {
    const float values[kNrExternalAxes] = {e1, e2, e3};
    for (float v : values) {
        if (!std::isfinite(v)) {
            Log()->addError("RobotMaster: external axis velocity is not a number, ignored");
            return RefusedFor("RobotMaster: external axis velocity is not a number, ignored");
        }
    }
    // Without a line: a PLC writes its velocities all the time, also while these hold.
    if (!core.Devices().hardware || !core.Devices().hardware->GetMotorEnabled()) {
        return Control::CommandResult::Refused("External axis velocities refused: the drives are not enabled");
    }
    if (core.Interpreters().mainIpo.IsReplayRunning()) {
        return Control::CommandResult::Refused("External axis velocities refused: a program is running");
    }
    if (Control::CommandResult refused = guard.EStopRefusal("RobotMaster: External axis velocities", CallerSide::Command);
        refused.IsRefused()) {
        return refused;
    }
    float limited[kNrExternalAxes];
    for (int e = 0; e < kNrExternalAxes; ++e) {
        const float max = static_cast<float>(core.Config().jointMaxVelocity[6 + e]);
        limited[e] = std::max(std::min(values[e], max), -max);
    }
    // No command sets them under a hold: always by request.
    for (int e = 0; e < kNrExternalAxes; ++e) core.Requests().velocities[e].store(limited[e]);
    core.Requests().velocitiesPending.store(true);
    return Control::CommandResult::Done();
}

void VelocityCommands::GetVelocities(float& e1, float& e2, float& e3) const {
    core.Exchange().Read([&](const DataTypes::RobotState& published) {
        e1 = published.jointVel[6];
        e2 = published.jointVel[7];
        e3 = published.jointVel[8];
    });
}
