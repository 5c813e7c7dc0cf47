// The CMD keyword chain: one table row per keyword. Rows are tried in order; a keyword
// marked active-only is unknown to a passive client.

#include "core/LogSingleton.h"
#include "remote/ClientLog.h"
#include "remote/ComServer.h"
#include "remote/ComServerHandlers.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace Remote {
namespace {

void CmdGetVersion(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    if (!r.counterValid) return CmdRefuse(c, r);
    // The reply first: a front end polls this to time its link, and writing the log line
    // may wait for the log's lock and its files.
    c.server.SendToClient("INFO Version Belvanto 16");
    ClientLines::add("HVP-Server: Protocol version requested from client (Belvanto 16)");
}

void CmdGetActive(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    if (!r.counterValid) return CmdRefuse(c, r);
    c.server.PublishActiveState();
}

void CmdSetActive(HvpHandlerContext& c, ComServer::CmdRequest& r) {
    if (!r.counterValid) return CmdRefuse(c, r);
    std::string state;
    // Without a state nothing changes; the client learns its current one.
    if (r.args.ReadWord(state)) {
        std::transform(state.begin(), state.end(), state.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        c.server.RequestActivate(state == "true");
    }
    c.server.PublishActiveState();
}

}  // namespace

// The connection's own keywords: a passive client may ask them too.
const std::vector<CmdRow>& SessionCmdRows() {
    static const std::vector<CmdRow> rows = {
        {"GetVersion", false, CmdGetVersion},
        {"GetActive", false, CmdGetActive},
        {"SetActive", false, CmdSetActive},
    };
    return rows;
}

}  // namespace Remote

const std::vector<Remote::CmdRow>& ComServer::CmdKeywords() {
    static const std::vector<Remote::CmdRow> keywords = [] {
        std::vector<Remote::CmdRow> all;
        for (const auto* rows : {&Remote::SessionCmdRows(), &Remote::OperatorCmdRows(), &Remote::ProgramCmdRows(),
                                 &Remote::MoveCmdRows()}) {
            all.insert(all.end(), rows->begin(), rows->end());
        }
        return all;
    }();
    return keywords;
}

void ComServer::HandleCmd(Remote::HvpArgumentReader& args) {
    int counter = 0;
    const bool counterValid = Remote::HvpArgumentReader::ParseInt(args.Token(0), counter);
    if (!counterValid) counter = 0;
    std::string_view keyword;
    const bool hasKeyword = args.ReadWord(keyword);
    const bool isPassive = passive.load();
    if (hasKeyword) {
        for (const Remote::CmdRow& row : CmdKeywords()) {
            if (keyword != row.keyword) continue;
            if (row.activeOnly && isPassive) break;
            CmdRequest request{args, counter, counterValid, keyword};
            Remote::HvpHandlerContext context(*this, controller, project, upload);
            row.handler(context, request);
            return;
        }
    }
    // End of the chain: silent for a passive client.
    if (isPassive) return;
    const std::string text(keyword);
    Remote::ClientLines::addFormat("HVP-Server: ERROR Could not parse robot command '%s'!", text.c_str());
    SendCmdError(counter, "could not parse command");
}
