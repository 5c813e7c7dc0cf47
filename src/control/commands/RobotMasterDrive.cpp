// RobotMaster: drive commands. Each one that talks to the drives runs under the command
// lock and a hold of the robot loop (see RobotMasterCommands.h). The drive commands' hold
// keeps the loop cycling beside them: it reads the e-stop input and sends the held
// set-points while the command's frames and waits go on here.
#include "RobotMasterCommands.h"

#include "core/LogSingleton.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

using namespace RobotMasterCommands;

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// Whether the reference-all sequence's first step names a joint (its steps end at the first
// that names none).
bool HasReferenceSequence(Hardware::HardwareProtocol& hw) {
    const int first = Log()->get_plcInterfaceNr().JointToRef[0];
    return first >= 0 && hw.IsAxisModule(first);
}

// What a drive's read-back writes into a state; copied back into the live state whole.
void CopyReadBack(const DataTypes::RobotState& from, DataTypes::RobotState& to) {
    std::copy(std::begin(from.jointAct), std::end(from.jointAct), std::begin(to.jointAct));
    std::copy(std::begin(from.gripperHw), std::end(from.gripperHw), std::begin(to.gripperHw));
    std::copy(std::begin(from.platformAct), std::end(from.platformAct), std::begin(to.platformAct));
}

// Before Init there is neither kinematic nor protocol; after it (even a failed one) both exist.
bool DevicesReady(const LoopCommandSide& core) {
    return core.Devices().hardware.get() != nullptr && core.Devices().kinematic.get() != nullptr;
}

// Taken before a command tests the e-stop: every abort the loop raises after that test ends
// the command, also one raised while it waits for the command lock and the hold.
Hardware::HardwareProtocol::CommandEpoch EpochBeforeTest(const LoopCommandSide& core) {
    const Hardware::HardwareProtocol* hw = core.Devices().hardware.get();
    return hw != nullptr ? hw->CommandEpochNow() : 0;
}

// A drive that measures within this of its set-point follows it: a reset keeps that
// set-point rather than step back to the measurement, which lags the motion by a cycle.
constexpr float kFollowTolerance = 1.0f;  // degrees or mm
constexpr int kMaxErrorCodes = static_cast<int>(sizeof(DataTypes::RobotState::errorCodes) / sizeof(int));

}  // namespace

Control::CommandResult RobotMaster::RefuseWhileMoving(const char* request) {
    if (!core.Interpreters().mainIpo.IsReplayRunning() && !core.Interpreters().moveToIpo.IsReplayRunning()) return Control::CommandResult::Done();
    return Refuse(std::string(request) + " refused: a program or move is running; pause or stop it first");
}

namespace {

// Before Init there is nothing to command: said once per command asked.
Control::CommandResult RefuseWithoutDevices(const char* request) {
    return Refuse(std::string(request) + " refused: no kinematic or drive protocol");
}

}  // namespace

Control::CommandResult RobotMaster::Reset() { return ResetJoints(true); }

void RobotMaster::RunLoopDriveCommand(LoopDriveCommand command, int argument) {
    // The loop asked for these itself (a PLC input, a reference-all step, a mode change):
    // a refusal's line is logged, there is no client to tell.
    switch (command) {
        case LoopDriveCommand::Reset: (void)ResetJoints(true); break;
        case LoopDriveCommand::ResetAndEnable:
            (void)ResetJoints(true);
            (void)EnableMotors(true);
            break;
        case LoopDriveCommand::ResetKeepingEStop: (void)ResetJoints(false); break;
        case LoopDriveCommand::ReferenceJoint: {
            struct StepDone {
                std::atomic<bool>& pending;
                ~StepDone() { pending.store(false); }
            } done{core.Sequences().referenceStepPending};
            (void)ReferenceJoint(argument);
            break;
        }
    }
}

Control::CommandResult RobotMaster::ResetJoints(bool releaseEStop, bool enableNothing) {
    if (Control::CommandResult moving = RefuseWhileMoving("RobotMaster: Reset"); moving.IsRefused()) return moving;
    CommandLock lock(*this);
    if (!DevicesReady(core)) return RefuseWithoutDevices("RobotMaster: Reset");

    Log()->add("RobotMaster:  Resetting Joints");
    ErrorStateProgram(IPO::STOP_USER, false, "");

    CommandHold hold(*this, 20, 1, HoldScope::Kind::DriveCommand);
    core.Devices().hardware->BeginCommand();
    // With the e-stop circuit open, and at the exit, a reset enables nothing (a CANopen reset
    // walks its drives back to operation enabled otherwise).
    if (enableNothing || guard.IsEStopDetected()) core.Devices().hardware->AbortCommand();
    core.Sequences().referenceAllActive.store(false);

    // Measured joints as the loop left them (the published copy without the hold).
    float measured[kNrJoints];
    float gripperHw;
    auto takeMeasured = [&](const DataTypes::RobotState& source) {
        std::copy(std::begin(source.jointAct), std::end(source.jointAct), measured);
        gripperHw = source.gripperHw[0];
        // Only an enabled drive without error follows its set-point; one that faulted or
        // dropped out stands where it measures.
        const bool enabled = core.Devices().hardware->GetMotorEnabled();
        for (int j = 0; j < kNrJoints; ++j) {
            const bool follows = enabled && (j >= kMaxErrorCodes || source.errorCodes[j] == 0);
            if (follows && std::fabs(measured[j] - source.jointSet[j]) <= kFollowTolerance) {
                measured[j] = source.jointSet[j];
            }
        }
        KeepDisagreeingSetPoints(source.jointSet, measured);
    };
    // With the hold acknowledged the reset writes the live state, the jog ramps and the
    // kinematic itself; without it it reads the published measurement and leaves the ramp
    // resets to the loop.
    hold.WithLiveEdit(
        [&](const LiveEditToken& edit) {
            core.Exchange().EditLive(edit, [&](DataTypes::RobotState& state) {
                takeMeasured(state);
                std::copy(measured, measured + kNrJoints, state.jointSet);
            });
            core.Requests().resetJointRamp.store(false);
            core.Requests().resetCartRamp.store(false);
            core.Devices().jogRampJoint.Reset();
            core.Devices().jogRampCart.Reset();
            try {
                core.Devices().kinematic->ResetLastJoints(measured);
                core.Devices().kinematic->SetJoints(measured, false);
            } catch (int code) {
                Log()->addFormat("Error: Could not set joints during Reset, error code %d: %s", code,
                                 TranslateKinError(code).c_str());
            } catch (const std::exception& e) {
                Log()->addFormat("Error: Could not set joints during Reset: %s", e.what());
            }
            core.Devices().kinematic->tool.SetHWPosition(gripperHw);

            core.Devices().hardware->ResetError();
            DataTypes::RobotState readBack;
            core.Devices().hardware->GetJoints(&readBack);
            core.Exchange().EditLive(edit, [&](DataTypes::RobotState& state) { CopyReadBack(readBack, state); });
            // The set-points now stand at the measured joints: a paused motion is planned
            // again from there when it resumes, not continued from where its old plan had got to.
            core.Interpreters().mainIpo.RestartCommand();
            DOutResetOnReset(edit);
        },
        [&] {
            core.Exchange().Read(takeMeasured);
            core.Requests().resetJointRamp.store(true);
            core.Requests().resetCartRamp.store(true);

            core.Devices().hardware->ResetError();
            DataTypes::RobotState readBack;  // read back as with the hold, not written
            core.Devices().hardware->GetJoints(&readBack);
            core.Interpreters().mainIpo.RestartCommand();
            DOutResetOnReset();
        });
    Log()->add("RobotMaster: Resetting DOuts on reset");
    // A reset with the e-stop circuit closed again releases the e-stop.
    if (releaseEStop) RequestEStopRelease();
    // The set-points are the measured joints now: the loop no longer needs to hold them so.
    core.Safety().TakeOverConnect(core.Devices().hardware->GetConnectCount());
    return Control::CommandResult::Done();
}

void RobotMaster::KeepDisagreeingSetPoints(const float* setPoints, float* measured) {
    constexpr float kLagCycles = 10.0f;
    // An enabled drive whose position disagrees with its set-point by more than one cycle's
    // motion would step there: its set-point stays, and the joint is in error until the
    // drives are disabled (its position is then taken over before the enable).
    for (int slot = 0; slot < kNrJoints; ++slot) {
        const int record = core.Devices().hardware->RecordOfJointSlot(slot);
        if (record < 0) continue;
        const Hardware::jointData& r = core.Devices().hardware->GetJointData(record);
        const float maxStep = core.Devices().hardware->MaxCycleStep(record);
        const float count = r.GearScale != 0.0f ? 1.0f / std::fabs(r.GearScale) : 0.0f;
        // A drive's lag after an abrupt stop stays within a few cycles and is taken over; a
        // joint whose answers jumped since the last reset, or that is further off, is not.
        // One that jumped is kept also when the loop has switched its drive off: the reading
        // an enable would start it from is the one not trusted.
        const bool kept = r.positionFault.load() == Hardware::PositionFaultSetPointMismatch;
        const bool jumped = r.positionFault.load() == Hardware::PositionFaultImplausibleStep;
        const float off = std::fabs(measured[slot] - setPoints[slot]);
        if (!kept && ((r.enabled.load() != 1 && !jumped) || maxStep <= 0.0f || !(off > maxStep + count) ||
                      (!jumped && !(off > kLagCycles * maxStep + count)))) {
            continue;
        }
        // Why, in the line: the reset cannot tell where such a drive really stands.
        const char* why = kept     ? "kept from an earlier reset"
                          : jumped ? "its answers jumped since the last reset"
                                   : "it stands more than ten cycles at its JointVelocities from it";
        char line[240];
        std::snprintf(line, sizeof line,
                      "RobotMaster: joint %d at %.2f but set to %.2f: not taken over (%s), in error until the drives "
                      "are disabled and enabled",
                      slot + 1, static_cast<double>(measured[slot]), static_cast<double>(setPoints[slot]), why);
        core.Devices().hardware->SetPositionFault(record, Hardware::PositionFaultSetPointMismatch, line);
        measured[slot] = setPoints[slot];
    }
}

Control::CommandResult RobotMaster::EnableMotors(bool enable) {
    const auto epoch = EpochBeforeTest(core);
    // An open circuit is refused; one closed again but not reset is released by the enable.
    if (enable && guard.IsEStopDetected()) return guard.EStopRefusal("RobotMaster: Enable", Caller::Command);
    // The drives' enable sequence holds the set-points for several cycles.
    if (enable) {
        if (Control::CommandResult moving = RefuseWhileMoving("RobotMaster: Enable"); moving.IsRefused()) return moving;
    }
    CommandLock lock(*this);
    if (!DevicesReady(core)) return RefuseWithoutDevices(enable ? "RobotMaster: Enable" : "RobotMaster: Disable");
    CommandHold hold(*this, 20, 1, HoldScope::Kind::DriveCommand);
    core.Devices().hardware->BeginCommand(epoch);
    if (enable) {
        RequestEStopRelease();
        Log()->add("RobotMaster: Enabling Motors");
        core.Devices().hardware->EnableMotors(true);
        // The loop aborted the sequence: the e-stop opened while the drives were enabled.
        if (core.Devices().hardware->CommandAborted() || guard.IsEStopDetected()) {
            Control::CommandResult ended = Refuse("RobotMaster: Enable ended, the e-stop opened: drives disabled again");
            // Off whatever their firmware (a CANopen disable leaves some in operation enabled).
            core.Devices().hardware->DisableDrives();
            return ended;
        }
        core.Safety().TakeOverConnect(core.Devices().hardware->GetConnectCount());
        hold.WithLiveEdit([&](const LiveEditToken& edit) { SetBrake(true, false, edit); },
                          [&] { SetBrake(true, false); });
        core.Interpreters().mainIpo.RestartCommand();
    } else {
        Log()->add("RobotMaster: Disabling Motors");
        StopVelocitiesAndEngageBrake(hold);
        core.Devices().hardware->EnableMotors(false);
        // Disabled drives take no step: their positions are trusted again.
        core.Devices().hardware->ClearPositionFaults(true);
    }
    return Control::CommandResult::Done();
}

void RobotMaster::StopVelocitiesAndEngageBrake(const CommandHold& hold) {
    hold.WithLiveEdit(
        [&](const LiveEditToken& edit) {
            velocities.ResetVelocities(edit);
            SetBrake(false, false, edit);
        },
        [&] {
            velocities.ResetVelocities();
            SetBrake(false, false);
        });
}

void RobotMaster::DisableDrivesForShutdown() {
    {
        CommandLock lock(*this);
        if (!DevicesReady(core)) return;
        CommandHold hold(*this, 20, 1, HoldScope::Kind::DriveCommand);
        Log()->add("RobotMaster: Disabling Motors");
        StopVelocitiesAndEngageBrake(hold);
        core.Devices().hardware->DisableDrives();
    }
    // The brake output leaves with the loop's next full cycle; two cycles, bounded.
    if (core.IsRunning()) SleepMs(std::min(2 * std::max(1, core.Config().CycleTimeMS.load()) + 10, 500));
}

void RobotMaster::StopForExit() {
    // Jog input that still comes (the main loop runs on during a system shut-down) is not
    // taken while the robot is brought to rest; afterwards the drives are off.
    jog.BeginExit();
    BrakeJogToRest();
    // The exit goes on whatever the reset came to: its refusal line is in the log.
    (void)ResetJoints(false, true);
    DisableDrivesForShutdown();
    jog.EndExit();
}

void RobotMaster::BrakeJogToRest() {
    jog.ZeroJog();
    if (!core.IsRunning() || core.Holds().IsHeld()) return;
    // The ramps come to rest from full jog speed at their decelerations within a fraction of
    // a second; a loop that stopped cycling ends the wait at the bound.
    const int cycle = std::max(1, core.Config().CycleTimeMS.load());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000 + 10 * cycle);
    // The flag the loop leaves is from the cycle before the zeroed jog at the earliest.
    SleepMs(2 * cycle);
    while (core.Sequences().jogMoving.load() && core.IsRunning() && std::chrono::steady_clock::now() < deadline) {
        SleepMs(std::max(1, cycle / 2));
    }
    if (core.Sequences().jogMoving.load() && core.IsRunning()) {
        Log()->add("RobotMaster: the jog did not come to rest in time, the exit goes on");
    }
}

Control::CommandResult RobotMaster::AlignMotors() {
    const auto epoch = EpochBeforeTest(core);
    if (Control::CommandResult refused = guard.EStopRefusal("RobotMaster: Align motors", Caller::Command);
        refused.IsRefused()) {
        return refused;
    }
    // The alignment holds the set-points for seconds: a motion would stand and then go on
    // at speed.
    if (Control::CommandResult moving = RefuseWhileMoving("RobotMaster: Align motors"); moving.IsRefused()) {
        return moving;
    }
    CommandLock lock(*this);
    if (!DevicesReady(core)) return RefuseWithoutDevices("RobotMaster: Align motors");
    // A drive command's hold: for the seconds the alignment takes the loop goes on reading
    // the e-stop and sending SYNC, the outputs and the held set-points, and an opening ends
    // the alignment.
    CommandHold hold(*this, 0, 50, HoldScope::Kind::DriveCommand);
    Show(*this, "Aligning Motors");
    core.Devices().hardware->BeginCommand(epoch);
    if (core.Devices().hardware->WaitUnlessAborted(50)) core.Devices().hardware->AlignMotors();
    const bool aborted = core.Devices().hardware->CommandAborted();
    if (aborted) Log()->add("RobotMaster: Align motors ended, the e-stop opened");
    // A jog held during the alignment starts again from rest.
    core.Requests().resetJointRamp.store(true);
    core.Requests().resetCartRamp.store(true);
    return aborted ? Control::CommandResult::Refused("Align motors ended, the e-stop opened")
                   : Control::CommandResult::Done();
}

Control::CommandResult RobotMaster::ReferenceJoint(int joint) {
    const auto epoch = EpochBeforeTest(core);
    if (Control::CommandResult refused = guard.EStopRefusal("RobotMaster: Reference joint", Caller::Command);
        refused.IsRefused()) {
        return refused;
    }
    CommandLock lock(*this);
    if (!DevicesReady(core)) return RefuseWithoutDevices("RobotMaster: Reference joint");
    char text[32];
    std::snprintf(text, sizeof(text), "Ref Joint %d", joint + 1);
    Show(*this, text);
    if (core.Interpreters().mainIpo.IsReplayRunning()) (void)StopProgram(IPO::STOP_REFERENCING);  // always Done
    if (core.Interpreters().moveToIpo.IsReplayRunning()) StopMoveTo(IPO::STOP_REFERENCING);
    CommandHold hold(*this, 10, 10, HoldScope::Kind::DriveCommand);
    core.Devices().hardware->BeginCommand(epoch);
    core.Devices().hardware->ReferenceSingleJoint(joint);
    if (core.Devices().hardware->CommandAborted()) {
        return Refuse("RobotMaster: Reference joint " + std::to_string(joint + 1) + " ended, the e-stop opened");
    }
    return Control::CommandResult::Done();
}

Control::CommandResult RobotMaster::ReferenceJointAlt(int n) {
    if (!DevicesReady(core)) return RefuseWithoutDevices("RobotMaster: Reference joint");
    // 0..5 robot joints, 6..8 external axes: a number the robot does not have references nothing.
    const bool robotJoint = n >= 0 && n < 6 && n < core.Devices().hardware->GetRobotJointCount();
    const bool externalAxis = n >= 6 && n <= 8;
    if (!robotJoint && !externalAxis) {
        return Refuse("RobotMaster: Reference joint " + std::to_string(n) + " refused: the robot has no such joint");
    }
    if (robotJoint) return ReferenceJoint(n);
    return ReferenceJoint(core.Devices().hardware->GetRobotJointCount() + core.Devices().hardware->GetGripperCount() + n - 6);
}

void RobotMaster::ReferenceJointsReset() {
    CommandLock lock(*this);
    if (!DevicesReady(core)) return;
    if (core.Interpreters().mainIpo.IsReplayRunning()) (void)StopProgram(IPO::STOP_REFERENCING);  // always Done
    if (core.Interpreters().moveToIpo.IsReplayRunning()) StopMoveTo(IPO::STOP_REFERENCING);
    CommandHold hold(*this, 10, 10, HoldScope::Kind::DriveCommand);
    core.Devices().hardware->ReferenceReset();
}

Control::CommandResult RobotMaster::ReferenceAllJoints() {
    CommandLock lock(*this);
    if (!DevicesReady(core)) return RefuseWithoutDevices("RobotMaster: Reference all");
    if (!core.Devices().hardware->GetMotorEnabled()) {
        return Refuse("RobotMaster: Reference all refused: the drives are not enabled, enable them first");
    }
    if (Control::CommandResult refused = guard.EStopRefusal("RobotMaster: Reference all", Caller::Command);
        refused.IsRefused()) {
        return refused;
    }
    // The sequence ends at its first step without a joint: without one it would reference
    // nothing, and the asker would wait for it.
    if (!HasReferenceSequence(*core.Devices().hardware)) {
        Show(*this, "Reference all refused: the project has no reference sequence");
        return Refuse("RobotMaster: Reference all refused: the project has no reference sequence "
                      "(PLCInterfaceRefSequence JointToRef0 names no joint of the robot)");
    }
    Show(*this, "Ref All Joints");
    ReferenceJointsReset();
    // Without enabled drives the sequence would reference nothing.
    if (Control::CommandResult enabled = EnableMotors(true); enabled.IsRefused()) return enabled;
    // The sequence's steps are the loop's: it starts them from the first at its next cycle.
    core.Requests().restartReferenceAll.store(true);
    core.Sequences().referenceAllActive.store(true);
    return Control::CommandResult::Done();
}

Control::CommandResult RobotMaster::ResetAllJointsToZero() {
    // New zeros move every soft limit with them: only with the e-stop released and the
    // drives off, so that nothing can move while the reference changes under it.
    if (Control::CommandResult refused = guard.EStopRefusal("RobotMaster: Set joints to zero", Caller::Command);
        refused.IsRefused()) {
        return refused;
    }
    CommandLock lock(*this);
    if (!DevicesReady(core)) return RefuseWithoutDevices("RobotMaster: Set joints to zero");
    if (core.Devices().hardware->GetMotorEnabled()) {
        return Refuse("RobotMaster: Set joints to zero requested but drives enabled, disable them first");
    }
    Show(*this, "Set Joints to Zero..");
    CommandHold hold(*this, 20, 1);
    core.Devices().hardware->EnableMotors(false);
    hold.Wait(2);

    auto zeroPose = [](DataTypes::RobotState& state) {
        state.pose(0, 3) = 0.0f;
        state.pose(1, 3) = 0.0f;
        state.A = 0.0f;
    };
    // The live set-points follow the new zeros where the hold has the token to write them.
    hold.WithLiveEdit(
        [&](const LiveEditToken& edit) {
            core.Exchange().EditLive(edit, [&](DataTypes::RobotState& state) {
                std::fill(std::begin(state.jointSet), std::end(state.jointSet), 0.0f);
                zeroPose(state);
            });
            for (int j = 0; j < kNrJoints; ++j) {
                core.Devices().hardware->SetToZeroPos(j);
                core.Exchange().EditLive(edit, [&](DataTypes::RobotState& state) { state.jointSet[j] = 0.0f; });
            }
            core.Devices().hardware->SetPlatformJointsToZeroPos();
            core.Exchange().EditLive(edit, [&](DataTypes::RobotState& state) {
                std::fill(std::begin(state.platformSet), std::end(state.platformSet), 0.0f);
                zeroPose(state);
            });
        },
        [&] {
            for (int j = 0; j < kNrJoints; ++j) core.Devices().hardware->SetToZeroPos(j);
            core.Devices().hardware->SetPlatformJointsToZeroPos();
        });
    core.Devices().hardware->ResetError();
    return Control::CommandResult::Done();
}

void RobotMaster::InitExternalJoints() {
    CommandLock lock(*this);
    if (!DevicesReady(core)) return;
    const ExternalAxisSlots slots = core.AxisSlots().Slots();
    // The hardware's record table and the kinematic belong to the loop while it runs.
    CommandHold hold(*this, 0, 0);
    for (int slot = 0; slot < kNrExternalAxes; ++slot) {
        if (!slots.defined[slot]) continue;
        core.Devices().hardware->InitExternalJoint(slots.axes[slot]);
        core.Devices().kinematic->AddExternalAxis(slots.axes[slot]);
    }
}

void RobotMaster::InitDIOModule(int id) {
    CommandLock lock(*this);
    if (!DevicesReady(core)) return;
    CommandHold hold(*this, 0, 0);
    core.Devices().hardware->InitDIOModules(id);
}

bool RobotMaster::SetDIOModuleIDs(unsigned char a, unsigned char b, unsigned char c) {
    CommandLock lock(*this);
    if (!DevicesReady(core)) return false;
    // The ids reshape the protocol's record table, which the loop's hardware steps walk.
    CommandHold hold(*this, 0, 0);
    if (!hold.Acknowledged()) {
        Log()->addError("RobotMaster: DIO module IDs not changed, the robot loop did not pause");
        return false;
    }
    core.Devices().hardware->SetDIOModuleIDs(a, b, c);
    return true;
}

void RobotMaster::InitGripper(const std::string& type) {
    CommandLock lock(*this);
    if (!DevicesReady(core)) return;
    CommandHold hold(*this, 0, 0);
    Log()->add("Gripper initialization:");
    if (type.empty()) {
        Log()->add("No gripper attached to the robot (to change set type in project file).");
    } else {
        Tool& tool = core.Devices().kinematic->tool;
        tool.Init(type);
        if (tool.protocol == "bus") core.Devices().hardware->InitTool(1, tool.BusID, tool.GearScale, tool.GearZero);
    }
    Log()->add("");
}

