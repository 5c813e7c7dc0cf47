#pragma once

// Helpers shared by the command members of RobotMaster: the drive-command hold and the
// rules for writing the loop's live state from a command.
//
// The live state belongs to the robot loop, which writes it itself (its own forms, or the
// Caller::Loop forms of shared functions). A command writes it directly only with the
// LiveEditToken of an acknowledged hold of the same robot master (the loop then runs held
// cycles, which only copy the live state under the exchange's mutex); every such write
// goes through StateExchange::EditLive, so the held cycles' copy never sees half a write.
// Whatever writes the live state takes the token by reference; its form without one leaves
// a request in LoopRequests. A command branches once (CommandHold::WithLiveEdit).

#include "control/commands/RobotMaster.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace RobotMasterCommands {

// A command's wait (never on the loop thread: the cycle never sleeps).
inline void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The hold of a drive command (a HoldScope of the master's gate); once acknowledged it
// hands out the token that lets the command write the live state. Take a CommandLock first.
class CommandHold {
public:
    CommandHold(RobotMaster& master, int waitBeforeMs, int waitAfterMs,
                HoldScope::Kind kind = HoldScope::Kind::Exclusive)
        : hold(master.CommandSide().Holds(), waitBeforeMs, waitAfterMs, kind) {}
    CommandHold(const CommandHold&) = delete;
    CommandHold& operator=(const CommandHold&) = delete;

    bool Acknowledged() const { return hold.Acknowledged(); }
    // withToken(token) once the loop acknowledged the hold, else withoutToken() (the command
    // leaves requests then): HoldScope::WithLiveEdit.
    template <typename WithToken, typename WithoutToken>
    decltype(auto) WithLiveEdit(WithToken&& withToken, WithoutToken&& withoutToken) const {
        return hold.WithLiveEdit(std::forward<WithToken>(withToken), std::forward<WithoutToken>(withoutToken));
    }
    void Wait(int ms) const { hold.Wait(ms); }

private:
    HoldScope hold;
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

// A command's output n (no gripper coupling, no range check): written to the live state
// with an acknowledged hold's token, or left as a request for the loop.
void WriteDOut(RobotMaster& master, int n, bool on, const LiveEditToken& edit);
void RequestDOut(RobotMaster& master, int n, bool on);

// Whether the robot may start a program now, with the values the refusal lines report.
struct StartPermission {
    bool connected = false;
    bool mandatory = false;
    bool referenced = false;
    bool cartAllowed = true;
    bool ready = true;
    bool referencing = false;
    std::string errorText;
};
// liveErrorText: the loop's own start passes its live state's (it never waits for the publish
// lock); a command's reads the published state.
StartPermission GetStartPermission(LoopCommandSide& core, const std::string* liveErrorText = nullptr);

// A command's text on the display and server channel, out at once.
void Show(RobotMaster& master, const char* text);
// The same, the caller's side given: onLoop for the loop's own calls, whose text leaves
// through the loop's outbox (no blocking there).
void Show(RobotMaster& master, const char* text, bool onLoop);
void Show(LoopCommandSide& core, const char* text, bool onLoop);
inline void Show(RobotMaster& master, const std::string& text) { Show(master, text.c_str()); }

// A command's refusal: line logged, and the result a client is told, its reason the line
// without the leading component name ("RobotMaster: ").
Control::CommandResult Refuse(const std::string& line);
// The same for a line already logged (by the interpreter, or a check that logs its own).
Control::CommandResult RefusedFor(const std::string& line);

}  // namespace RobotMasterCommands
