#pragma once

// Helpers shared by the command members of RobotMaster: the drive-command hold that also
// marks the thread as allowed to write the loop's live state, and the rules for reading
// and writing that state from a command.
//
// The live state belongs to the robot loop, which writes it itself (its own forms, or the
// Caller::Loop forms of shared functions). A command writes it directly only while this
// thread holds an acknowledged hold of the same robot master (the loop then runs held
// cycles, which only copy the live state under publishMutex); every such write takes
// publishMutex, so the held cycles' copy never sees half a write. In every other case a
// command leaves a request in LoopRequests.

#include "RobotMasterInternals.h"
#include "control/RobotMaster.h"

#include <mutex>

namespace RobotMasterCommands {

// True when the calling command may write master's live state (it holds an acknowledged
// hold, see above).
bool CanWriteLive(const RobotMaster& master);

// The hold of a drive command (a HoldScope) that, once acknowledged, lets this thread
// write the live state. Take a CommandLock first.
class CommandHold {
public:
    CommandHold(RobotMaster& master, int waitBeforeMs, int waitAfterMs,
                HoldScope::Kind kind = HoldScope::Kind::Exclusive);
    ~CommandHold();
    CommandHold(const CommandHold&) = delete;
    CommandHold& operator=(const CommandHold&) = delete;

    bool Acknowledged() const { return hold.Acknowledged(); }
    void Wait(int ms) const { hold.Wait(ms); }

private:
    HoldScope hold;
    const RobotMaster* previous;
};

// Run control inside a command that holds the command mutex never sleeps or waits for a
// planner: a start leaves re-arming the commands to the cycle (as on the loop thread).
class NoRunControlWait {
public:
    NoRunControlWait() : previous(IPO::NoStopWaitOnThisThread()) { IPO::SetNoStopWaitOnThisThread(true); }
    ~NoRunControlWait() { IPO::SetNoStopWaitOnThisThread(previous); }
    NoRunControlWait(const NoRunControlWait&) = delete;
    NoRunControlWait& operator=(const NoRunControlWait&) = delete;

private:
    bool previous;
};

// Runs f(liveState) under publishMutex, for a command under a hold (the held cycles
// publish meanwhile). Only where CanWriteLive holds.
template <typename F>
void WithLive(RobotMaster& master, F f) {
    std::lock_guard<std::mutex> lock(RobotMasterInternals::PublishMutex(master));
    f(RobotMasterInternals::LiveState(master));
}

// A command's output n: set directly under a hold, else by request (no gripper coupling,
// no range check).
void WriteDOut(RobotMaster& master, int n, bool on);

// A command's text on the display and server channel, out at once.
void Show(RobotMaster& master, const char* text);
// The same, the caller's side given: onLoop for the loop's own calls, whose text leaves
// through the loop's outbox (no blocking there).
void Show(RobotMaster& master, const char* text, bool onLoop);
inline void Show(RobotMaster& master, const std::string& text) { Show(master, text.c_str()); }

// A command's refusal: line logged, and the result a client is told, its reason the line
// without the leading component name ("RobotMaster: ").
Control::CommandResult Refuse(const std::string& line);
// The same for a line already logged (by the interpreter, or a check that logs its own).
Control::CommandResult RefusedFor(const std::string& line);

}  // namespace RobotMasterCommands
