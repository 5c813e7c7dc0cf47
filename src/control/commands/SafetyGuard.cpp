// SafetyGuard: the e-stop and brake questions of the commands, and their refusals.
#include "control/commands/SafetyGuard.h"

#include "RobotMasterCommands.h"
#include "core/LogSingleton.h"

#include <cstdio>
#include <string>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

bool IsLoop(CallerSide side) { return side == CallerSide::Loop; }

}  // namespace

bool SafetyGuard::SetBrakeSettings(const BrakeSettings& settings) {
    return core.Brakes().Change([&](BrakeSettings& current) {
        // While latched the input that latched stays monitored and the brake output stays the
        // one that holds the brake. (The loop keeps its input should it latch after this check.)
        const bool changes = settings.eStopDInChannel != current.eStopDInChannel ||
                             settings.brakeDOutChannel != current.brakeDOutChannel;
        if (changes && core.Safety().IsLatched()) {
            Log()->add("RobotMaster: E-Stop or brake channel change requested but E-Stop detected");
            return false;
        }
        current = settings;
        return true;
    });
}

int SafetyGuard::BrakeChannel(CallerSide side) const {
    // The loop works with its copy of the settings; other threads read them whole.
    return IsLoop(side) ? loopBrake.brakeDOutChannel : GetBrakeSettings().brakeDOutChannel;
}

int SafetyGuard::EStopChannel(CallerSide side) const {
    return IsLoop(side) ? loopBrake.eStopDInChannel : GetBrakeSettings().eStopDInChannel;
}

bool SafetyGuard::IsEStopDetected() const {
    return EStopChannel(CallerSide::Command) >= 0 && !core.Safety().InputClosed();
}

bool SafetyGuard::IsEStopInputUnread(CallerSide side) const {
    return EStopChannel(side) >= 0 && !core.Safety().InputRead();
}

bool SafetyGuard::IsEStopLatched(CallerSide side) const {
    return core.Safety().IsLatched() || (EStopChannel(side) >= 0 && !core.Safety().InputClosed());
}

Control::CommandResult SafetyGuard::EStopRefusal(const char* request, CallerSide side) const {
    if (!IsEStopLatched(side)) return Control::CommandResult::Done();
    const bool unread = !core.Safety().IsLatched() && IsEStopInputUnread(side);
    const char* const why = unread ? " requested but E-Stop input not read yet" : " requested but E-Stop detected";
    Log()->addFormat("%s%s", request, why);
    // As for the brake: no text is built on the loop.
    if (IsLoop(side)) return Control::CommandResult::Refused(std::string());
    return RobotMasterCommands::RefusedFor(std::string(request) + why);
}

Control::CommandResult SafetyGuard::BrakeRefusal(const char* request, CallerSide side) {
    const int channel = BrakeChannel(side);
    // A release already under way (the delay after an enable) lets the start wait for it.
    if (!IsValidIONum(channel) || core.Safety().BrakeReleased() || core.Safety().BrakeReleasePending()) {
        return Control::CommandResult::Done();
    }
    Log()->addFormat("%s requested but brake engaged (DOut %d)", request, channel);
    char shown[96];
    std::snprintf(shown, sizeof shown, "Cannot start: brake engaged (DOut %d), Reset and Enable release it", channel);
    RobotMasterCommands::Show(core, shown, IsLoop(side));
    // The loop tells nobody and builds no text in its cycle: its refusal carries no reason.
    if (IsLoop(side)) return Control::CommandResult::Refused(std::string());
    char line[200];
    std::snprintf(line, sizeof line, "%s requested but brake engaged (DOut %d)", request, channel);
    return RobotMasterCommands::RefusedFor(line);
}
