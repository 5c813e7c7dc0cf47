/*
 * Builds the telemetry texts the cloud client publishes, from a Control::RobotStatus and the
 * persistent system counters. Hardware status texts are reworded by an ordered table of regex
 * replacements, which is compiled once. Module error codes and board temperatures are flattened
 * into single strings. Program name and position come from the main interpreter's reader copies.
 * Equality and swap cover all twelve fields, so a caller can keep one snapshot and compare a fresh
 * one against it; CameraData only tracks whether its name changed.
 */
#include "cloud/TelemetryData.h"

#include "control/port/RobotStatus.h"
#include "core/LogSingleton.h"

#include <algorithm>
#include <exception>
#include <regex>
#include <sstream>
#include <utility>

namespace Cloud {

namespace {

// One compiled ECMAScript pattern and the text that replaces each of its matches.
struct Translation {
    std::regex pattern;
    const char* replacement;
};

// The table is a function-local static, so it is compiled once, on the first call, and C++11 makes
// that first initialisation thread-safe. Order matters because each row sees the output of the
// rows before it. "VLAG" comes before "LAG", so "VLAG" becomes "Velocity lag" and not "VPosition
// lag". "No_Error" is handled before "_" deletes underscores. For example, "Status: No_Error"
// loses "Status: " and then becomes "No error".
const std::vector<Translation>& Translations() {
    static const std::vector<Translation> table = [] {
        const std::pair<const char*, const char*> rows[] = {
            {"Status: ", ""},
            {"No_Error", "No error"},
            {"no error", "No error"},
            {"not connected", "Bus not connected"},
            {"Not_Connected", "Bus not connected"},
            {"NotConnected", "Bus not connected"},
            {"Ctrl Running", "Ctrl running"},
            {"Remote_disconnected", "Remote disconnected"},
            {"_", ""},
            {"MNE", "Motors not enabled"},
            {"motor not enabled", "Motors not enabled"},
            {"COM", "Comm. watchdog"},
            {"comm watch dog", "Comm. watchdog"},
            {"BOWD", "Brown out/Watchdog"},
            {"brown out or watch dog", "Brown out/Watchdog"},
            {"VLAG", "Velocity lag"},
            {"velLag", "Velocity lag"},
            {"LAG", "Position lag"},
            {"position lag", "Position lag"},
            {"ENC", "Encoder error"},
            {"encoder error", "Encoder error"},
            {"OC", "Overcurrent"},
            {"over current", "Overcurrent"},
            {"CAN", "CAN error"},
            {"BUS", "Bus dead"},
            {"bus dead", "Bus dead"},
            {"DEAD", "Module dead"},
            {"module dead", "Module dead"},
        };
        std::vector<Translation> compiled;
        for (const auto& row : rows) compiled.push_back({std::regex(row.first), row.second});
        return compiled;
    }();
    return table;
}

// Keeps only the text after the last '/', then after the last '\' in what is left. For example,
// "/data/progs/a.xml" gives "a.xml". A name without separators is returned unchanged.
std::string BaseName(std::string name) {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t backslash = name.rfind('\\');
    if (backslash != std::string::npos) name.erase(0, backslash + 1);
    return name;
}

}  // namespace

// The pattern is compiled on every call, and an invalid pattern throws std::regex_error. Unlike
// TranslateHwError, nothing is cached.
std::string Replace(const std::string& text, const std::string& pattern, const char* replacement) {
    return std::regex_replace(text, std::regex(pattern), replacement);
}

// Applies every table row in order, each to the result of the previous one. Text matching no row
// comes back unchanged.
std::string TranslateHwError(const std::string& text) {
    std::string result = text;
    for (const Translation& t : Translations()) result = std::regex_replace(result, t.pattern, t.replacement);
    return result;
}

void TelemetryData::CollectData(const Control::RobotStatus* port) {
    constexpr int kRecords = Control::kMaxModuleRecords;
    try {
        // A null port returns at once and leaves every field as it was.
        if (port == nullptr) return;
        std::string text, code;
        // When no hardware status is returned, the four hardware fields keep their previous
        // values; the interpreter and counter fields below are still refreshed.
        if (port->GetHardwareStatus(text, code)) {
            LastMessage = TranslateHwError(text);
            ErrorString = code;

            std::string modules[kRecords];
            port->GetModuleErrorTexts(modules);
            // Only the modules the port reports are listed, capped at the record array size. Empty
            // or "na" entries show as "n/a". For example, entries "", "OC", "na" give
            // "n/a-OC-n/a".
            const int count = std::min(port->GetModules().JointModuleCount(), kRecords);
            std::string codes;
            for (int i = 0; i < count; ++i) {
                if (i > 0) codes += "-";
                codes += (modules[i].empty() || modules[i] == "na") ? "n/a" : modules[i];
            }
            ErrorCodes = codes;

            // Unlike the error codes, all kRecords slots are printed, space-separated. The array
            // starts zeroed, so a slot the port leaves unwritten prints "0". With precision 3 in
            // the default float format, 41.237 prints as "41.2".
            float temperatures[kRecords] = {};
            port->GetModuleTemperatures(temperatures);
            std::ostringstream out;
            out.precision(3);
            for (int i = 0; i < kRecords; ++i) {
                if (i > 0) out << ' ';
                out << temperatures[i];
            }
            TemperaturesPCB = out.str();
        }

        // The interpreter's reader copies: never the program lists the loader replaces.
        const Control::InterpreterInfo ipo = port->GetInterpreterInfo(Control::Interpreter::Main);
        std::string file = ipo.loadedName;
        // Both "n/a" and "na" are shown as "none" before the path is reduced to its base name.
        if (file == "n/a" || file == "na") file = "none";
        ProgramRunning = BaseName(file);

        // The point is shown 1-based. A negative currentPoint shows as 0, and currentPoint 4 shows
        // as "Cmd 5 of ...".
        const int n = ipo.currentPoint < 0 ? 0 : ipo.currentPoint + 1;
        CurrentCommand = "Cmd " + std::to_string(n) + " of " + std::to_string(ipo.activeCommandCount) + " in Prog " +
                         std::to_string(ipo.activeProgram);

        std::string subs;
        // Entry 0 of programNames is left out, and the rest are joined with ';'. For example,
        // {"m", "a", "b"} gives "a;b", and fewer than two names give an empty string.
        for (size_t i = 1; i < ipo.programNames.size(); ++i) {
            if (i > 1) subs += ";";
            subs += ipo.programNames[i];
        }
        SubPrograms = subs;

        LogSingleton* log = LogSingleton::instance();
        UpTimeComplete = std::to_string(log->GetSystemVar(SV_UpTimeComplete));
        UpTimeLast = std::to_string(log->GetSystemVar(SV_UpTimeLast));
        UpTimeEnabled = std::to_string(log->GetSystemVar(SV_UpTimeEnabled));
        UpTimeMotion = std::to_string(log->GetSystemVar(SV_UpTimeMotion));
        ProgramStarts = std::to_string(log->GetSystemVar(SV_ProgramStarts));
    } catch (const std::exception& e) {
        // Fields assigned before the throw keep their new values; the remaining ones keep their
        // old values.
        LogSingleton::instance()->addFormat("Cloud: Exception while collecting data: %s", e.what());
    }
}

// Compares all twelve fields exactly, so any change in any text, even a single digit of a counter,
// makes two snapshots unequal.
bool TelemetryData::operator==(const TelemetryData& o) const {
    return LastMessage == o.LastMessage && ErrorString == o.ErrorString && ErrorCodes == o.ErrorCodes &&
           TemperaturesPCB == o.TemperaturesPCB && ProgramRunning == o.ProgramRunning &&
           SubPrograms == o.SubPrograms && CurrentCommand == o.CurrentCommand &&
           UpTimeComplete == o.UpTimeComplete && UpTimeLast == o.UpTimeLast && UpTimeEnabled == o.UpTimeEnabled &&
           UpTimeMotion == o.UpTimeMotion && ProgramStarts == o.ProgramStarts;
}

// Exchanges all twelve fields through std::string's swap, so no text is copied.
void TelemetryData::swap(TelemetryData& o) {
    using std::swap;
    swap(LastMessage, o.LastMessage);
    swap(ErrorString, o.ErrorString);
    swap(ErrorCodes, o.ErrorCodes);
    swap(TemperaturesPCB, o.TemperaturesPCB);
    swap(ProgramRunning, o.ProgramRunning);
    swap(SubPrograms, o.SubPrograms);
    swap(CurrentCommand, o.CurrentCommand);
    swap(UpTimeComplete, o.UpTimeComplete);
    swap(UpTimeLast, o.UpTimeLast);
    swap(UpTimeEnabled, o.UpTimeEnabled);
    swap(UpTimeMotion, o.UpTimeMotion);
    swap(ProgramStarts, o.ProgramStarts);
}

// nameChanged is set only on a real change; setting the same name again leaves the flag as it is.
void CameraData::SetCameraName(const std::string& name) {
    if (name == cameraName) return;
    cameraName = name;
    nameChanged = true;
}

}  // namespace Cloud
