// RobotMaster's side of its robot loop: stopping it with the load workers, the host calls
// it makes into the commands, and the PLC-interface settings it copies.
#include "control/commands/RobotMaster.h"

#include "core/LogSingleton.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

}  // namespace

void RobotMaster::StopMainLoop() {
    loopCore.Stop();
    // The load workers end with the loop; a later request starts new ones.
    programs.StopWorkers();
}

void RobotMaster::FullCycleWork(const StateExchange::LoopSide&) { loopCore.Loop().FullCycleWork(); }

void RobotMaster::ApplyRequests() { loopCore.Loop().ApplyRequests(); }

void RobotMaster::SetPLCInterfaceSettings(const PLCInterfaceNumbers& settings) { Log()->set_plcInterfaceNr(settings); }


void RobotMaster::RequestEStopRelease() {
    if (guard.IsEStopDetected() || guard.IsEStopInputUnread()) return;
    // A program paused by the opening goes on, when started again, from where the robot
    // stands: its plan may be a cycle ahead of the held set-point.
    if (core.Safety().IsLatched()) core.Interpreters().mainIpo.RestartCommand();
    core.Safety().RequestRelease();
}


// ---------------------------------------------------------------- the loop's host calls

void RobotMaster::LoopHost::RunFullCycleWork(RobotLoop&, const StateExchange::LoopSide& side) {
    master.FullCycleWork(side);
}

bool RobotMaster::LoopHost::TryLockCommands() { return master.commandMutex.try_lock(); }

void RobotMaster::LoopHost::UnlockCommands() { master.commandMutex.unlock(); }

// The loop's own start (a PLC action): a refusal's line is in the log, nobody waits for it.
void RobotMaster::LoopHost::StartProgram() { (void)master.StartProgram(Caller::Loop); }

void RobotMaster::LoopHost::LoadProgramAndStartAsync(const std::string& file, IPO::StopReason reason) {
    master.LoadProgramAndStartAsync(file, reason, Caller::Loop);
}

void RobotMaster::LoopHost::CheckJogValues() { master.jog.CheckJogValues(); }

ExternalJointVelocitySource& RobotMaster::LoopHost::ExternalVelocities() {
    return master.velocities.GetExternalJointVelocitySource();
}
