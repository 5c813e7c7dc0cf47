#pragma once

// RobotMaster's own helpers outside its members (the command helpers, the EM67 host, the
// start permission) reach its fields here. Private to the control layer: nothing outside it
// includes this.

#include "control/commands/RobotMaster.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class RobotMasterInternals {
public:
    static std::recursive_mutex& CommandMutex(RobotMaster& m) { return m.commandMutex; }
    static LoopRequests& Requests(RobotMaster& m) { return m.Core().Requests(); }

    // The published state, and the live state's edit under a hold's token.
    static StateExchange& Exchange(RobotMaster& m) { return m.Core().Exchange(); }
    // The loop, for the loop's own calls (its live state read on its thread).
    static const RobotLoop& Loop(const RobotMaster& m) { return m.Core().Loop(); }

    // EM67 host.
    static std::atomic<bool>& StateMachineActive(RobotMaster& m) { return m.Core().Devices().stateMachineActive; }
    static MotionType SavedMotionType(const RobotMaster& m) { return m.savedMotionType.load(); }
    static int CycleTimeMs(const RobotMaster& m) { return m.Core().Config().CycleTimeMS.load(); }
    // An EM67 step's output and motion mode, set by the loop itself.
    static void SetDOutOnLoop(RobotMaster& m, int n, bool on) { m.SetManualDOut(n, on, RobotMaster::Caller::Loop); }
    static void SetMotionModeOnLoop(RobotMaster& m, MotionType mode) {
        m.SetMotionMode(mode, RobotMaster::Caller::Loop);
    }

    // The loop's own start (an EM67 step on the loop holds the command mutex); the caller
    // sees from the interpreter whether it runs, a refusal's line is in the log.
    static void StartProgramOnLoop(RobotMaster& m) { (void)m.StartProgram(RobotMaster::Caller::Loop); }

    // Start permission.
    static bool DebugMode(const RobotMaster& m) { return m.Core().Config().DebugMode; }
    static bool ReferenceAllActive(const RobotMaster& m) { return m.Core().Sequences().referenceAllActive.load(); }
};

namespace TalvoStateMachine {
// The robot master as the hand-shake's host (RobotMasterEM67.cpp): onLoop for the steps the
// robot loop runs (the step lock tried, outputs written at once, texts through the loop's
// outbox), else for commands.
std::unique_ptr<EM67Host> MakeRobotMasterHost(RobotMaster& master, IPO& mainInterpreter, bool onLoop);
}  // namespace TalvoStateMachine
