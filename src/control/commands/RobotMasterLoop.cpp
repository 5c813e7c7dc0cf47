// RobotMaster's side of its robot loop: starting and stopping the thread, the parts the
// loop is built from, the host calls it makes into the commands, and the PLC-interface
// settings it copies.
#include "control/commands/RobotMaster.h"

#include "core/LogSingleton.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

}  // namespace

void* threadRobotLoop(void* master) {
    static_cast<RobotMaster*>(master)->ThreadRobotLoop();
    return nullptr;
}

bool RobotMaster::IsLoopThread() const { return loop.IsOnThisThread(); }

void RobotMaster::SetRealTime(const RealTimeSettings& settings) {
    loop.SetRealTime(settings);
    ApplyReaderPriority();
}

void RobotMaster::ApplyReaderPriority() {
    const int loopPriority = loop.GetRealTime().loopPriority;
    // The loop waits for the drives' answers the reader hands over: just below it, above
    // everything else.
    if (devices.hardware && loopPriority > 0) devices.hardware->GetCANInterface().SetReaderPriority(std::max(1, loopPriority - 1));
}

void RobotMaster::StartMainLoop() {
    if (loopThread.joinable()) return;
    ApplyReaderPriority();
    stopFlag.store(false);
    {
        // Holds raised from here on wait for this loop's acknowledgement; those up now were
        // acknowledged without it, and it waits for them to end before its first cycle.
        holdGate.LoopStarting();
    }
    loopOutbox.Start();
    loopThread = std::thread([this] { threadRobotLoop(this); });
}

void RobotMaster::StopMainLoop() {
    stopFlag.store(true);
    holdGate.Wake();  // a loop still waiting for earlier holds ends at once
    if (loopThread.joinable()) {
        if (loopThread.get_id() == std::this_thread::get_id()) {
            loopThread.detach();  // a command on the loop itself: the loop ends after it
        } else {
            loopThread.join();
        }
    }
    loopRunning.store(false);
    holdGate.Wake();
    loopOutbox.Stop();

    // The load workers end with the loop; a later request starts new ones.
    programs.StopWorkers();
}

void RobotMaster::ThreadRobotLoop() {
    if (holdGate.AwaitHoldsBeforeStart(stopFlag)) loop.Run();
    loopRunning.store(false);
    holdGate.Wake();
}

bool RobotMaster::RunCycle(LoopClock& clock) { return loop.RunCycle(clock); }

void RobotMaster::FullCycleWork(const StateExchange::LoopSide&) { loop.FullCycleWork(); }

void RobotMaster::ApplyRequests() { loop.ApplyRequests(); }

void RobotMaster::SetPLCInterfaceSettings(const PLCInterfaceNumbers& settings) { Log()->set_plcInterfaceNr(settings); }

void RobotMaster::ChangePLCInterfaceSettings(const std::function<void(PLCInterfaceNumbers&)>& edit) {
    Log()->change_plcInterfaceNr(edit);
}


void RobotMaster::RequestEStopRelease() {
    if (IsEStopDetected() || IsEStopInputUnread()) return;
    // A program paused by the opening goes on, when started again, from where the robot
    // stands: its plan may be a cycle ahead of the held set-point.
    if (safety.IsLatched()) interpreters.mainIpo.RestartCommand();
    safety.RequestRelease();
}


RobotLoopParts RobotMaster::LoopParts() {
    return RobotLoopParts{
        devices,
        interpreters,
        exchange,
        requests,
        loopOutbox,
        inputs,
        stopFlag,
        holdGate,
        config,
        brakeSettings.ForLoop(),
        doutTargets.ForLoop(),
        LoopListSources{plcTriggers.ForLoop(), externalAxes.ForLoop()},
        safety,
        sequences,
        figures,
    };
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

void RobotMaster::LoopHost::CheckJogValues() { master.CheckJogValues(); }

ExternalJointVelocitySource& RobotMaster::LoopHost::ExternalVelocities() {
    return master.GetExternalJointVelocitySource();
}
