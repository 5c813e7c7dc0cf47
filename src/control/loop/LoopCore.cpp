// LoopCore: the loop's parts, built in the order they refer to each other, and its thread.
#include "control/loop/LoopCore.h"

#include <algorithm>

LoopCore::LoopCore(RobotLoopHost& host) : loop(Parts(), host) {}

LoopCore::~LoopCore() { Stop(); }

RobotLoopParts LoopCore::Parts() {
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

void LoopCore::SetRealTime(const RealTimeSettings& settings) {
    loop.SetRealTime(settings);
    ApplyReaderPriority();
}

void LoopCore::ApplyReaderPriority() {
    const int loopPriority = loop.GetRealTime().loopPriority;
    // The loop waits for the drives' answers the reader hands over: just below it, above
    // everything else.
    if (devices.hardware && loopPriority > 0) devices.hardware->GetCANInterface().SetReaderPriority(std::max(1, loopPriority - 1));
}

void LoopCore::Start() {
    if (loopThread.joinable()) return;
    ApplyReaderPriority();
    stopFlag.store(false);
    // Holds raised from here on wait for this loop's acknowledgement; those up now were
    // acknowledged without it, and it waits for them to end before its first cycle.
    holdGate.LoopStarting();
    loopOutbox.Start();
    loopThread = std::thread([this] { ThreadBody(); });
}

void LoopCore::Stop() {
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
}

void LoopCore::ThreadBody() {
    if (holdGate.AwaitHoldsBeforeStart(stopFlag)) loop.Run();
    loopRunning.store(false);
    holdGate.Wake();
}
