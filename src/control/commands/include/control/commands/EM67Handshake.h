#pragma once

// EM67Handshake: the EM67 hand-shake's operator entries (arm or start, the manual pulse),
// the motion mode it took over from, and the state machine's two hosts (commands and the
// loop's steps). RobotMaster owns one and hands it out through EM67(). The main program's
// starts, stops and outputs stay the master's: it answers them through the Master link it
// hands over at construction.

#include "control/commands/SafetyGuard.h"
#include "control/port/CommandResult.h"
#include "control/port/ControlTypes.h"
#include "program/IPO.h"

#include <atomic>
#include <mutex>

class JogCommands;
class LoopCommandSide;

namespace TalvoStateMachine {
class StateMachineSGM;
}

class EM67Handshake {
public:
    // What the hand-shake asks of the master's program and output commands, each in the form
    // of the caller's side (the loop's never waits).
    class Master {
    public:
        virtual ~Master() = default;
        // The master's start of the main program (its permission, referencing and e-stop
        // checks); the loop's start holds the command mutex already.
        virtual void StartProgram(CallerSide side) = 0;
        // A command's: a move the move-to interpreter holds is stopped and its halt awaited.
        virtual void StopMoveTo(IPO::StopReason reason) = 0;
        // A command's: the main program started unless the e-stop forbids it (request names
        // the refusal line).
        virtual Control::CommandResult StartMainUnlessEStop(const char* request) = 0;
        // A command's: the main program in its error state, the outputs kept.
        virtual void ErrorStateProgram(IPO::StopReason reason) = 0;
        // The hand-shake's output: a command's as SetManualDOut (a refusal is logged), the
        // loop's written to the live outputs at once.
        virtual void SetOutput(int channel, bool on, CallerSide side) = 0;
    };

    // commandMutex: the master's; the part takes it as the master's commands do.
    EM67Handshake(LoopCommandSide& core, std::recursive_mutex& commandMutex, SafetyGuard& guard, JogCommands& jog,
                  Master& master);
    ~EM67Handshake();
    EM67Handshake(const EM67Handshake&) = delete;
    EM67Handshake& operator=(const EM67Handshake&) = delete;

    // Arms the hand-shake, or starts the main program once it is armed. Refused, shown on
    // the display, while the e-stop is latched, without a protocol, when not referenced or
    // without the Auto signal.
    Control::CommandResult StartStopEM67FSM();
    // The main program stopped in its error state and the manual pulse sent (a command's:
    // the pulse sleeps).
    Control::CommandResult SetEM67ManualOperation();
    // The motion mode the hand-shake took over from, restored when it ends.
    MotionType GetSavedMotionType() const { return savedMotionType.load(); }
    TalvoStateMachine::StateMachineSGM& GetStateMachine();

private:
    class Host;  // the state machine's host, one for commands and one for the loop's steps

    LoopCommandSide& core;
    std::recursive_mutex& commandMutex;
    SafetyGuard& guard;
    JogCommands& jog;
    Master& master;
    std::atomic<MotionType> savedMotionType{MOTION_ROBOT_JOINT};
};
