#pragma once

// What a command on the controller's command facets came to (control/port/ControllerPort.h),
// kept free of everything else so that any command source can name it.

#include <string>
#include <utility>

namespace Control {

// Done: carried out. Deferred: accepted and handed to a worker of the robot master, which
// carries it out after the call returns. Refused: not carried out (or ended before it was
// done, as an enable the e-stop cut short); reason says why in words a client is shown
// (where the refusal has a log line, it was logged where the refusal was made: nobody logs
// it again) and detail tells refusals apart where a client answers them differently.
//
// A caller that has nobody to tell drops a result only visibly: (void) with a comment why.
struct [[nodiscard]] CommandResult {
    enum class Outcome { Done, Refused, Deferred };
    enum class Detail {
        None,
        Folder,          // Done: a program name ending in "/" only moved the main browser
        NameRefused,     // a program name that is not allowed (empty, a blank, outside the programs)
        NotLoaded,       // an allowed program name, but nothing was loaded
        NoSuchVariable,  // no program variable of that name
    };

    Outcome outcome = Outcome::Done;
    Detail detail = Detail::None;
    std::string reason;

    static CommandResult Done(Detail detail = Detail::None) { return {Outcome::Done, detail, std::string()}; }
    static CommandResult Deferred() { return {Outcome::Deferred, Detail::None, std::string()}; }
    static CommandResult Refused(std::string reason, Detail detail = Detail::None) {
        return {Outcome::Refused, detail, std::move(reason)};
    }
    // Done for true, else Refused with reason: for the commands whose refusal has no more to say.
    static CommandResult DoneOr(bool done, std::string reason) {
        return done ? Done() : Refused(std::move(reason));
    }

    bool IsDone() const { return outcome == Outcome::Done; }
    bool IsRefused() const { return outcome == Outcome::Refused; }
    bool IsDeferred() const { return outcome == Outcome::Deferred; }
};

}  // namespace Control
