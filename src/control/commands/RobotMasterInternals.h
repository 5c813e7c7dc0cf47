#pragma once

// RobotMaster's own helpers outside its members (the command helpers, the EM67 host) reach
// its command mutex and its loop-side command forms here; the loop's parts they reach
// through the public Core(). Private to the control layer: nothing outside it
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

    // An EM67 step's output, set by the loop itself.
    static void SetDOutOnLoop(RobotMaster& m, int n, bool on) { m.SetManualDOut(n, on, RobotMaster::Caller::Loop); }

    // The loop's own start (an EM67 step on the loop holds the command mutex); the caller
    // sees from the interpreter whether it runs, a refusal's line is in the log.
    static void StartProgramOnLoop(RobotMaster& m) { (void)m.StartProgram(RobotMaster::Caller::Loop); }
};

namespace TalvoStateMachine {
// The robot master as the hand-shake's host (RobotMasterEM67.cpp): onLoop for the steps the
// robot loop runs (the step lock tried, outputs written at once, texts through the loop's
// outbox), else for commands.
std::unique_ptr<EM67Host> MakeRobotMasterHost(RobotMaster& master, IPO& mainInterpreter, bool onLoop);
}  // namespace TalvoStateMachine
