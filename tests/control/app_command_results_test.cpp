// The main loop tells a remote client what the operator code it queued came to: the
// refusal of a reset or an enable while a program runs goes back to the client that asked,
// never to one whose code a console or panel command replaced.

#include "control/application/Application.h"
#include "control/application/KeyboardInput.h"
#include "core/LogSingleton.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A client with one queued code, and what it was told.
class QueuingClient : public AppLinks::RemoteClient {
public:
    OperatorCommand TakeCommand() override {
        const OperatorCommand taken = pending;
        pending.code = 0;
        return taken;
    }
    void TellCommandResult(const OperatorCommand& command, const Control::CommandResult& result) override {
        told.push_back(std::to_string(command.code) + (result.IsRefused() ? " refused: " + result.reason : " done"));
    }
    OperatorCommand pending;
    std::vector<std::string> told;
};

class OneClientServers : public AppLinks::RemoteServers {
public:
    explicit OneClientServers(std::shared_ptr<QueuingClient> client) : client(std::move(client)) {}
    std::shared_ptr<AppLinks::RemoteClient> GetActiveServer() override { return client; }
    std::shared_ptr<QueuingClient> client;
};

class PanelWithCommand : public AppLinks::Panel {
public:
    bool TakeCommand(OperatorCommand& out) override {
        if (pending.code == 0) return false;
        out = pending;
        pending.code = 0;
        return true;
    }
    OperatorCommand pending;
};

TEST(AppCommandResults, ARefusalGoesBackToTheClientThatQueuedTheCode) {
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
    const std::string running = " refused: a program or move is running; pause or stop it first";
    struct Case {
        const char* name;
        int clientCode;
        const char* consoleLine;  // a console key pressed in the same pass, or null
        int panelCode;            // a panel button in the same pass, or 0
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"reset", OperatorCode::Reset, nullptr, 0, {"10 refused: Reset" + running}},
        // Code 11 resets, then enables: the client asked to enable.
        {"enable", OperatorCode::ResetAndEnable, nullptr, 0, {"11 refused: Enable" + running}},
        {"a code that is done", OperatorCode::MotionCartBase, nullptr, 0, {"22 done"}},
        // The console's and the panel's commands win the pass: the client's is not run.
        {"replaced by the console", OperatorCode::Reset, "1", 0, {}},
        {"replaced by the panel", OperatorCode::Reset, nullptr, OperatorCode::MotionJoint, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in;
        std::ostringstream out;
        KeyboardInput keys(in, out, 0ms);
        ASSERT_TRUE(keys.WaitForReaderEnd(5s));
        auto client = std::make_shared<QueuingClient>();
        Application::Links links = Application::NoOpLinks();
        links.servers = std::make_unique<OneClientServers>(client);
        auto panel = std::make_unique<PanelWithCommand>();
        PanelWithCommand& panelRef = *panel;
        links.panel = std::move(panel);
        std::atomic<bool> stop{false};
        Application app(keys, stop, std::move(links));
        app.SetWait([](int) {});
        // A program runs: a reset or an enable would step the set-points under it.
        app.GetRobotMaster().GetProgramControl().Main().SetReplayRunning(true);

        client->pending = OperatorCommand{c.clientCode, 0, 0.0f};
        if (c.consoleLine != nullptr) keys.HandleLine(c.consoleLine);
        panelRef.pending = OperatorCommand{c.panelCode, 0, 0.0f};
        TestSupport::LogCapture log;
        app.RunPass();
        EXPECT_EQ(client->told, c.told) << log.Joined();
        app.GetRobotMaster().GetProgramControl().Main().SetReplayRunning(false);
    }
}

}  // namespace
