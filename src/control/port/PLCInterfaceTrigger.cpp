/*
 * Holds one PLC trigger: signal type, channel, target type and file. The constructor runs
 * Validate, which checks the channel against the limit for its signal type and requires a file
 * name. It also cuts the name down to the part after the programs or missions folder, and switches
 * the trigger off when any check fails. ToString renders the settings as one line of name=value
 * pairs.
 */
#include "control/port/PLCInterfaceTrigger.h"

#include "core/RobotState.h"

#include <algorithm>
#include <utility>

namespace PLCTrigger {

char OpReplaceBackslashWithSlash(char c) { return c == '\\' ? '/' : c; }

PLCInterfaceTrigger::PLCInterfaceTrigger(bool activeIn, SignalType signal, int channelIn,
                                         TargetType target, std::string file)
    : active(activeIn), signalType(signal), channel(channelIn), targetType(target),
      targetFile(std::move(file)) {
    Validate();
}

namespace {

// Drops everything up to and including the first occurrence of folder.
void CutAfter(std::string& path, const char* folder) {
    const std::string marker(folder);
    const std::size_t at = path.find(marker);
    if (at != std::string::npos) path.erase(0, at + marker.size());
}

}  // namespace

void PLCInterfaceTrigger::Validate() {
    // A negative channel is invalid for every type; upper limits apply only to DIn and GSig.
    valid = channel >= 0;
    if (signalType == DIn && channel >= DataTypes::RobotState::maxIOs) valid = false;
    if (signalType == GSig && channel >= DataTypes::RobotState::maxSignals) valid = false;
    if (targetFile.empty()) {
        valid = false;
    } else {
        // Backslashes become slashes first so the markers match either separator. For example,
        // "C:\Data\Programs\Sub\a.prg" ends as "Sub/a.prg".
        std::transform(targetFile.begin(), targetFile.end(), targetFile.begin(),
                       OpReplaceBackslashWithSlash);
        CutAfter(targetFile, "/Programs/");
        CutAfter(targetFile, "/Missions/");
    }
    // An invalid trigger never stays active, whatever the constructor was given.
    if (!valid) active = false;
}

std::string PLCInterfaceTrigger::ToString() const {
    std::string text = "Active=";
    text += active ? "True" : "False";
    text += ", SignalType=";
    // Any signal type other than GSig is printed as DIn.
    text += signalType == GSig ? "GSig" : "DIn";
    text += ", Channel=" + std::to_string(channel);
    text += ", TargetType=";
    text += targetType == Mission ? "Mission" : "Program";
    text += ", FileName=" + targetFile;
    return text;
}

}  // namespace PLCTrigger
