// What an integrator meets first: the command line answers without starting a controller,
// and an HVP port another process holds is named in the log, shown in the status line and
// bound as soon as it is free.

#include "app_process_support.h"
#include "testsupport/HvpTestClient.h"
#include "testsupport/LoopbackListener.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#ifdef BELVANTO_BINARY

namespace {

namespace fs = std::filesystem;
using AppTest::BelvantoProcess;
using AppTest::ChildProcess;

TEST(AppCommandLine, HelpVersionAndUnknownArgumentsAnswerWithoutStartingAController) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> out;  // on standard output
        std::vector<std::string> err;  // on standard error
    };
    const std::vector<std::string> usage{"usage: belvanto", "data root", "BELVANTO_HVP_PORT", "BELVANTO_CAN_HUB",
                                         "BELVANTO_MQTT_URI", "BELVANTO_MQTT_CA", "BELVANTO_PANEL_PORTS", "BELVANTO_SHUTDOWN_LOG",
                                         "BELVANTO_MODBUS_PORT", "BELVANTO_LOOP_PRIORITY", "BELVANTO_MAX_LATE_PERIODS",
                                         "BELVANTO_WRITE_FAULT_FILE", "BELVANTO_TEST_THROW_IN_PASS",
                                         "BELVANTO_PLAN_DELAY_MS"};
    const std::vector<Case> cases = {
        {{"--help"}, 0, usage, {}},
        {{"-h"}, 0, usage, {}},
        {{"--version"}, 0, {"belvanto V980-13-030\n"}, {}},
        {{"--bogus"}, 2, {}, {"unknown argument '--bogus'", "belvanto --help"}},
        {{"run"}, 2, {}, {"unknown argument 'run'"}},
        {{"--help", "--extra"}, 2, {}, {"unknown argument '--extra'"}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.arguments) line += a + " ";
        SCOPED_TRACE(line);
        // In a whole data root: a controller started there would connect the bus and log.
        BelvantoProcess p;
        p.CopyDataRoot(BELVANTO_DEMO_DIR);
        const std::string outPath = p.dir + "/stdout.txt";
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0);
        std::vector<std::string> argv{BELVANTO_BINARY};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess child;
        child.stdoutFd = out;
        child.Start(argv, {"BELVANTO_SHUTDOWN_LOG=" + p.shutdownLog, "BELVANTO_PANEL_PORTS="}, p.root,
                    p.dir + "/stderr.txt");
        ::close(out);
        // A controller's start-up alone waits 2 s before its first log file.
        const int status = child.WaitForExit(20000);
        ASSERT_NE(status, -1) << "still running: it started a controller";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        const std::string stdoutText = AppTest::ReadFile(outPath);
        const std::string stderrText = child.Output();
        for (const std::string& text : c.out) EXPECT_NE(stdoutText.find(text), std::string::npos) << stdoutText;
        for (const std::string& text : c.err) EXPECT_NE(stderrText.find(text), std::string::npos) << stderrText;
        if (c.out.empty()) {
            EXPECT_EQ(stdoutText, "");
        }
        if (c.err.empty()) {
            EXPECT_EQ(stderrText, "");
        }
        EXPECT_EQ(stdoutText.find("initing"), std::string::npos) << "the log came up";
        EXPECT_FALSE(fs::exists(p.root + "/logMessages01.txt"));
    }
}

TEST(AppHvpPort, AnOccupiedPortIsNamedShownAndBoundOnceItFrees) {
    auto holder = std::make_unique<TestSupport::LoopbackListener>();
    const int port = holder->Port();
    ASSERT_GT(port, 0);

    BelvantoProcess p;
    p.CopyDataRoot(std::string(BELVANTO_FIXTURES_DIR) + "/app");
    p.Start({"BELVANTO_HVP_PORT=" + std::to_string(port), "BELVANTO_CAN_HUB=" + p.dir + "/no_hub.sock"});
    // The reason is in the log file, not only on the console.
    ASSERT_TRUE(AppTest::WaitUntil(
        [&] {
            return p.LogText().find("ComServerManager: error on binding socket: Address already in use (port " +
                                    std::to_string(port) + ")") != std::string::npos;
        },
        30000))
        << p.Output();
    // The status line says the front end cannot reach the controller.
    const std::string shown = "HVP: port " + std::to_string(port) + " not reachable (Address already in use)";
    ASSERT_TRUE(p.WaitForOutput(
        [&](const std::string& o) {
            const std::size_t status = o.find("Prog: ");
            return status != std::string::npos && o.find(shown, status) != std::string::npos;
        },
        60000))
        << p.Output();

    holder.reset();  // the port is free
    const std::string bound = "ComServerManager: port " + std::to_string(port) + " bound after ";
    ASSERT_TRUE(AppTest::WaitUntil([&] { return p.LogText().find(bound) != std::string::npos; }, 30000))
        << p.Output();
    TestSupport::HvpTestClient client;
    ASSERT_TRUE(client.Connect(port, 10000));
    EXPECT_TRUE(client.WaitFor("MESSAGE Client accepted!", 10000).has_value());
    // A status line after the bind no longer says so.
    const std::size_t boundAt = p.Output().find(bound);
    ASSERT_TRUE(p.WaitForOutput(
        [&](const std::string& o) { return o.find("Prog: ", boundAt) != std::string::npos; }, 30000));
    const std::string after = p.Output().substr(boundAt);
    EXPECT_EQ(after.find(shown), std::string::npos) << after;
    ASSERT_NO_FATAL_FAILURE(AppTest::ExpectExitOnSigterm(p));
}

}  // namespace

#endif
