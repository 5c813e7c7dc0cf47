// CONFIG keywords of the PLC interface (which I/O channels carry the hand-shake, and
// whether it is active) and of the PLC triggers.

#include "ComServerConfig.h"

#include "control/port/PLCInterfaceTrigger.h"
#include "core/LogSingleton.h"
#include "core/PathCheck.h"
#include "core/StringHelper.h"
#include "remote/ClientLog.h"

#include <functional>
#include <string>

namespace Remote {
namespace {

// Returns the process-wide log singleton, which holds the PLC interface numbers read here.
LogSingleton* Log() { return LogSingleton::instance(); }

// The count of channel numbers in one CONFIG PLCInterface line; WireOrder, GetPLCInterface and
// SetPLCInterface all index 0..15 with it.
constexpr int kNumbers = 16;

// The sixteen numbers in wire order.
void WireOrder(PLCInterfaceNumbers& p, int* (&fields)[kNumbers]) {
    // The position in this array is the protocol: the i-th number of a SetPLCInterface message
    // lands in order[i], so reordering it changes what every client's numbers mean. The pointers
    // point into p and are valid only while p lives.
    int* order[kNumbers] = {&p.EnableNumber,       &p.RequestReferenceNumber, &p.PlayNumber,
                            &p.NoFaultNumber,      &p.ProgramRunningNumber,   &p.RobotIsReferenced,
                            &p.PauseNumber,        &p.AltStartNumber,         &p.AltStopNumber,
                            &p.StartMissionNumber, &p.ShutdownNumber,         &p.AddJointNumber,
                            &p.AddLinearNumber,    &p.FaultNumber,            &p.ProgramNotRunningNumber,
                            &p.MissionRunningNumber};
    // Copies the pointers out so that the caller can read or write p's fields by wire position.
    for (int i = 0; i < kNumbers; ++i) fields[i] = order[i];
}

// Changes the settings in one step, through the controller, which hands them to its loop:
// a change from another client cannot come between the read and the store.
void Change(const ConfigContext& context, const std::function<void(PLCInterfaceNumbers&)>& edit) {
    context.controller.ChangePLCInterfaceSettings(edit);
}

// Reads a copy of the settings and sends all sixteen numbers in wire order, for example "CONFIG
// PLCInterface 3 -1 5 ...", with -1 for unused channels.
void GetPLCInterface(ConfigContext& context, HvpArgumentReader& /*args*/) {
    PLCInterfaceNumbers settings = Log()->get_plcInterfaceNr();
    int* fields[kNumbers];
    WireOrder(settings, fields);
    std::string payload = "CONFIG PLCInterface";
    for (int* field : fields) payload += " " + std::to_string(*field);
    context.server.SendToClient(payload);
}

void SetPLCInterface(ConfigContext& context, HvpArgumentReader& args) {
    // Every slot starts at -1, so a short message clears the rest: with "SetPLCInterface 4 7"
    // Enable becomes 4, RequestReference becomes 7, and the other fourteen become -1.
    int values[kNumbers];
    for (int& v : values) v = -1;
    int count = 0;
    // Leaves the settings untouched when the counter is invalid or the numbers cannot be read;
    // count is not used after this call.
    if (!context.counterValid || !args.ReadIntsUpTo(values, kNumbers, count)) return ConfigMalformed(context);
    ClientLines::add("HVP-Server: Setting PLC interface numbers");
    Change(context, [&values](PLCInterfaceNumbers& settings) {
        int* fields[kNumbers];
        WireOrder(settings, fields);
        // Every field is written, not only the ones sent; an out-of-range value such as 70 or -5
        // is stored as -1.
        for (int i = 0; i < kNumbers; ++i) {
            // Only channels 0..63 exist; anything else means "not used".
            *fields[i] = values[i] >= -1 && values[i] < DataTypes::RobotState::maxIOs ? values[i] : -1;
        }
    });
    // Saves the project so that the new numbers survive a restart.
    QueueProject(context);
}

// The protocol's capitalised words; SetPLCInterfaceEnabled compares against "True" exactly.
const char* TrueFalse(bool on) { return on ? "True" : "False"; }

// Replies with Active first and AutoConnect second, the order SetPLCInterfaceEnabled reads them.
void GetPLCInterfaceEnabled(ConfigContext& context, HvpArgumentReader& /*args*/) {
    const PLCInterfaceNumbers p = Log()->get_plcInterfaceNr();
    context.server.SendToClient(std::string("CONFIG PLCInterfaceEnabled ") + TrueFalse(p.Active) + " " +
                                TrueFalse(p.AutoConnect));
}

void SetPLCInterfaceEnabled(ConfigContext& context, HvpArgumentReader& args) {
    if (!context.counterValid) return ConfigMalformed(context);
    std::string_view activeWord, autoWord;
    // Case-sensitive: "true", any other word or a missing word gives false. A missing second word
    // likewise turns auto connect off without an error.
    const bool active = args.ReadWord(activeWord) && activeWord == "True";
    const bool autoConnect = args.ReadWord(autoWord) && autoWord == "True";
    ClientLines::add(active ? "HVP-Server: Setting PLC interface enabled" : "HVP-Server: Setting PLC interface disabled");
    ClientLines::add(autoConnect ? "HVP-Server: Setting PLC interface auto connect"
                                 : "HVP-Server: Setting PLC interface no auto connect");
    Change(context, [active, autoConnect](PLCInterfaceNumbers& settings) {
        settings.Active = active;
        settings.AutoConnect = autoConnect;
    });
    QueueProject(context);
}

void GetPLCTriggers(ConfigContext& context, HvpArgumentReader& /*args*/) {
    using Trigger = PLCTrigger::PLCInterfaceTrigger;
    std::vector<Trigger> triggers;
    triggers = context.controller.GetPLCTriggers();
    if (triggers.empty()) {
        context.server.SendToClient("CONFIG PLCTrigger 0 0");
        return;
    }
    // The total counts every trigger, including any skipped below, so a client can then see fewer
    // lines than the total and a gap in the indexes.
    const std::string count = std::to_string(triggers.size());
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        const Trigger& t = triggers[i];
        std::string file = t.GetTargetFileRelative();
        // An empty target is sent as "none", which AddPLCTrigger turns back into an empty file.
        if (file.empty()) file = "none";
        // A blank would split the line's last field: such a trigger is left out.
        if (file.find(' ') != std::string::npos) continue;
        context.server.SendToClient("CONFIG PLCTrigger " + std::to_string(i) + " " + count + " " +
                                    TrueFalse(t.IsActive()) + " " +
                                    (t.GetSignalType() == Trigger::GSig ? "GSig" : "DIn") + " " +
                                    std::to_string(t.GetChannel()) + " " +
                                    (t.GetTargetType() == Trigger::Mission ? "Mission" : "Program") + " " + file);
    }
}

// Clears through the controller and reports it in this client's lines.
void ClearPLCTriggers(ConfigContext& context, HvpArgumentReader& /*args*/) {
    context.controller.ClearPLCTriggers();
    ClientLines::add("HVP-Server: PLC triggers cleared");
    // Saved, or the cleared triggers would fire again after a restart.
    QueueProject(context);
}

void AddPLCTrigger(ConfigContext& context, HvpArgumentReader& args) {
    using Trigger = PLCTrigger::PLCInterfaceTrigger;
    // Reads five words in order: active, signal type, channel, target type and file. A missing
    // word returns before the counter is checked and without ConfigMalformed.
    std::string words[5];
    for (std::string& word : words) {
        if (!args.ReadWord(word)) {
            ClientLines::add("HVP-Server: Received incomplete AddPLCTrigger message");
            return;
        }
    }
    int channel = 0;
    // The channel only has to parse as an integer; its range is not checked here.
    if (!context.counterValid || !HvpArgumentReader::ParseInt(words[2], channel)) return ConfigMalformed(context);
    std::string file = words[4] == "none" ? std::string() : words[4];
    // The words are matched without regard to case. Any signal word other than "din" selects GSig,
    // and any target word other than "program" selects Mission; for example "true DIn 5 Program
    // a.prg" gives an active DIn trigger on channel 5 for program a.prg.
    const Trigger trigger(StringHelper::ToLower(words[0]) == "true", StringHelper::ToLower(words[1]) == "din" ? Trigger::DIn : Trigger::GSig,
                          channel, StringHelper::ToLower(words[3]) == "program" ? Trigger::Program : Trigger::Mission,
                          std::move(file));
    // The file is taken below the programs or missions folder: it must stay inside it.
    const std::string& relative = trigger.GetTargetFileRelative();
    // An empty target ("none") passes without the path check.
    if (!relative.empty() && !Filesystem::IsSafeRelativePath(relative)) {
        ClientLines::add("HVP-Server: Received incomplete AddPLCTrigger message");
        return;
    }
    context.controller.AddPLCTrigger(trigger);
    QueueProject(context);
    ClientLines::addFormat("HVP-Server: PLC-Trigger added: %s", trigger.ToString().c_str());
}

}  // namespace

// The keyword table of this file, built once on the first call; its flag is true on the rows that
// change settings and false on the Get rows.
const std::vector<ConfigRow>& ConfigPlcRows() {
    static const std::vector<ConfigRow> rows = {
        {"GetPLCInterface", false, &GetPLCInterface},
        {"SetPLCInterface", true, &SetPLCInterface},
        {"GetPLCInterfaceEnabled", false, &GetPLCInterfaceEnabled},
        {"SetPLCInterfaceEnabled", true, &SetPLCInterfaceEnabled},
        {"GetPLCTriggers", false, &GetPLCTriggers},
        {"ClearPLCTriggers", true, &ClearPLCTriggers},
        {"AddPLCTrigger", true, &AddPLCTrigger},
    };
    return rows;
}

}  // namespace Remote
