// CONFIG keywords of the digital I/O modules, the output states on reset and on error, the
// brake and the program default state.

#include "ComServerConfig.h"

#include "core/LogSingleton.h"
#include "remote/ClientLog.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace Remote {
namespace {

// Each output takes two bits, 32 outputs to a 64-bit word, so output 33 lands in the second word
// at shift 2.
constexpr int kOutputs = DataTypes::RobotState::maxIOs;

// A whole token of 1..16 hexadecimal digits (an optional "0x" before them).
bool ParseHex64(std::string_view token, std::uint64_t& out) {
    // The prefix is stripped only when digits follow it, so a bare "0x" keeps its 'x' and fails in
    // the loop below.
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) token.remove_prefix(2);
    // At most 16 digits, because 16 times 4 bits fill the 64-bit value exactly and no digit is
    // shifted out.
    if (token.empty() || token.size() > 16) return false;
    std::uint64_t value = 0;
    for (char c : token) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        // Each digit shifts in four bits: "1f" gives 1, then (1 << 4) | 15 = 31.
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    // The output is written only on success, so a failed parse leaves the caller's value
    // unchanged.
    out = value;
    return true;
}

std::string Hex(std::uint64_t value) {
    char text[24];
    // This gives lower-case hex without "0x", a form that ParseHex64 reads back; zero is sent as
    // "0".
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}

void GetDIOModules(ConfigContext& context, HvpArgumentReader& /*args*/) {
    const std::array<unsigned char, 3> ids = context.controller.GetDIOModuleIDs();
    context.server.SendToClient("CONFIG DIOModules " + std::to_string(ids[0]) + " " + std::to_string(ids[1]) + " " +
                                std::to_string(ids[2]));
}

void SetDIOModules(ConfigContext& context, HvpArgumentReader& args) {
    int ids[3] = {0, 0, 0};
    int count = 0;
    // All three IDs are required; fewer than three is malformed, not a partial change.
    if (!context.counterValid || !args.ReadIntsUpTo(ids, 3, count) || count < 3) return ConfigMalformed(context);
    // Only the low byte of each ID is kept, so 257 is sent to the controller as 1, and the log
    // line shows the masked values too.
    const Control::CommandResult handed = context.controller.SetDIOModuleIDs(
        static_cast<unsigned char>(ids[0] & 0xff), static_cast<unsigned char>(ids[1] & 0xff),
        static_cast<unsigned char>(ids[2] & 0xff));
    // A refused change logs nothing and queues no project save.
    if (handed.IsRefused()) return;
    ClientLines::addFormat("HVP-Server: DIO module configuration changed, CAN-IDs: %d %d %d", ids[0] & 0xff,
                           ids[1] & 0xff, ids[2] & 0xff);
    QueueProject(context);
}

void GetDOutDefaults(ConfigContext& context, HvpArgumentReader& /*args*/) {
    std::uint64_t reset[2] = {0, 0};
    std::uint64_t error[2] = {0, 0};
    const Control::DOutTargets targets = context.controller.GetDOutTargets();
    for (int i = 0; i < kOutputs; ++i) {
        const int word = i < 32 ? 0 : 1;
        // The shift restarts at each word: i = 33 gives word 1 and shift 2 * (33 - 32) = 2.
        const int shift = 2 * (i - 32 * word);
        reset[word] |= static_cast<std::uint64_t>(DOutTargetStateToUInt(targets.onReset[i])) << shift;
        error[word] |= static_cast<std::uint64_t>(DOutTargetStateToUInt(targets.onError[i])) << shift;
    }
    context.server.SendToClient("CONFIG DOutDefaults " + Hex(reset[0]) + " " + Hex(reset[1]) + " " + Hex(error[0]) +
                                " " + Hex(error[1]));
}

void SetDOutDefaults(ConfigContext& context, HvpArgumentReader& args) {
    std::uint64_t words[4] = {0, 0, 0, 0};  // resetLow, resetHigh, errorLow, errorHigh
    for (std::uint64_t& word : words) {
        std::string_view token;
        // The four words come in the order resetLow, resetHigh, errorLow, errorHigh; the first
        // token that is missing or not hex makes the whole message malformed.
        if (!args.ReadWord(token) || !ParseHex64(token, word)) return ConfigMalformed(context);
    }
    // The counter is checked only after the words are read, but either failure ends the same way
    // and nothing is applied.
    if (!context.counterValid) return ConfigMalformed(context);
    // Both tables as one value: the loop never applies half of them.
    Control::DOutTargets targets;
    for (int i = 0; i < kOutputs; ++i) {
        const int word = i < 32 ? 0 : 1;
        const int shift = 2 * (i - 32 * word);
        // The mask & 3u takes the two bits of output i; the error table sits two words after the
        // reset table.
        targets.onReset[i] = DOutTargetStateFromUInt(static_cast<unsigned>((words[word] >> shift) & 3u));
        targets.onError[i] = DOutTargetStateFromUInt(static_cast<unsigned>((words[2 + word] >> shift) & 3u));
    }
    context.controller.SetDOutTargets(targets);
    ClientLines::add("HVP-Server: DOut defaults set");
    QueueProject(context);
}

void GetBrake(ConfigContext& context, HvpArgumentReader& /*args*/) {
    const BrakeSettings settings = context.controller.GetBrakeSettings();
    char text[96];
    std::snprintf(text, sizeof(text), "CONFIG Brake %d %d %d", settings.brakeDOutChannel, settings.brakeDelayMS,
                  settings.eStopDInChannel);
    context.server.SendToClient(text);
}

// -1 stands for no channel, so valid values run from -1 to kOutputs - 1.
bool IsChannel(int value) { return value >= -1 && value < kOutputs; }

void SetBrake(ConfigContext& context, HvpArgumentReader& args) {
    int values[3] = {-1, 0, -1};  // brake output, delay ms, e-stop input
    int count = 0;
    if (!context.counterValid || !args.ReadIntsUpTo(values, 3, count)) return ConfigMalformed(context);
    // A negative delay would be written to the robot file as a huge unsigned one.
    if (count >= 2 && values[1] < 0) return ConfigMalformed(context);
    Control::RobotConfiguration& controller = context.controller;
    // One whole value: the robot loop never sees half of the change.
    BrakeSettings settings = controller.GetBrakeSettings();
    // A missing or out-of-range brake output turns the brake output off (-1), while the e-stop
    // channel below is kept in that case.
    settings.brakeDOutChannel = count >= 1 && IsChannel(values[0]) ? values[0] : -1;
    // Without a second value, the delay stays as it was.
    if (count >= 2) settings.brakeDelayMS = values[1];
    // Monitoring goes off only on an explicit -1: a missing or impossible channel keeps it.
    if (count >= 3 && IsChannel(values[2])) settings.eStopDInChannel = values[2];
    // Refused (one line) while the e-stop is latched: nothing changes, nothing is written.
    if (controller.SetBrakeSettings(settings).IsRefused()) return;
    ClientLines::addFormat("HVP-Server: Brake DOut set to  %d", settings.brakeDOutChannel);
    // The brake settings go to the robot file, not the project file.
    controller.QueueRobotFileWrite();
}

void GetProgramDefaultState(ConfigContext& context, HvpArgumentReader& /*args*/) {
    const bool stop = context.controller.GetStopOnError();
    context.server.SendToClient(std::string("CONFIG ProgramDefaultState ") + (stop ? "1" : "0"));
}

void SetProgramDefaultState(ConfigContext& context, HvpArgumentReader& args) {
    int value = 0;
    if (!context.counterValid || !args.ReadInt(value)) return ConfigMalformed(context);
    // Any nonzero value counts as stop-on-error, so 5 is stored as true and logged as 1.
    context.controller.SetStopOnError(value != 0);
    ClientLines::addFormat("HVP-Server: Program default state set to  %d", value != 0 ? 1 : 0);
    QueueProject(context);
}

}  // namespace

const std::vector<ConfigRow>& ConfigIoRows() {
    // Every Set row is active-only, so a passive client can use only the Get keywords of this
    // table.
    static const std::vector<ConfigRow> rows = {
        {"GetDIOModules", false, &GetDIOModules},
        {"SetDIOModules", true, &SetDIOModules},
        {"GetDOutDefaults", false, &GetDOutDefaults},
        {"SetDOutDefaults", true, &SetDOutDefaults},
        {"GetBrake", false, &GetBrake},
        {"SetBrake", true, &SetBrake},
        {"GetProgramDefaultState", false, &GetProgramDefaultState},
        {"SetProgramDefaultState", true, &SetProgramDefaultState},
    };
    return rows;
}

}  // namespace Remote
