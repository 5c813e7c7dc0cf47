// The control layer's shut-down wiring: the hooks reach the robot master and the project,
// and the process's command runner never powers anything off when a log file is named.

#include "control/application/Application.h"
#include "control/commands/OperatorCommands.h"
#include "control/project/ProjectManager.h"
#include "control/commands/ShutdownInit.h"
#include "core/Shutdown.h"
#include "master_command_fixture.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Sets an environment variable for its lifetime.
class ScopedEnv {
public:
    // Remembers whether the variable existed and its old value, so the destructor can restore it
    // exactly.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    // Restores the old value, or removes the variable if it did not exist before.
    ~ScopedEnv() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// The command runner records each command and returns 0, so no shutdown command actually runs.
class ShutdownInitTest : public ControlTest::MasterCommandTest {
protected:
    void SetUp() override {
        MasterCommandTest::SetUp();
        Shutdown::SetCommandRunner([this](const std::string& command) {
            commands.push_back(command);
            return 0;
        });
    }
    // Hooks and runner are global, so they are cleared before the next test.
    void TearDown() override {
        ShutdownInit::Clear();
        Shutdown::SetCommandRunner(nullptr);
        MasterCommandTest::TearDown();
    }
    std::vector<std::string> commands;
    TestSupport::TempDataRoot root;
};

// ShutdownSystem(true) logs the announcement, then resets the joints through the master's hook. It
// saves the configuration once and runs poweroff. RestartSystem(false) skips the save and runs
// reboot.
TEST_F(ShutdownInitTest, HooksStopResetAndSaveThenRunThePowerOff) {
    int saves = 0;
    ShutdownInit::Hooks hooks = Application::ShutdownHooks(*master, nullptr);
    hooks.saveConfiguration = [&] { ++saves; };
    ShutdownInit::Init(hooks);
    EXPECT_TRUE(ShutdownInit::IsInitialised());
    TestSupport::LogCapture log;
    Shutdown::ShutdownSystem(true);
    const std::string text = log.Joined();
    const auto announced = text.find("Shutting down the system...");
    ASSERT_NE(announced, std::string::npos);
    // The search starts at the announcement, so the joint reset must be logged after it.
    EXPECT_NE(text.find("RobotMaster:  Resetting Joints", announced), std::string::npos);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(commands, (std::vector<std::string>{"systemctl poweroff"}));

    Shutdown::RestartSystem(false);
    EXPECT_EQ(saves, 1) << "no save when not asked";
    EXPECT_EQ(commands.back(), "systemctl reboot");
}

// After Clear, no hook runs, yet the core still passes the poweroff command to the runner.
TEST_F(ShutdownInitTest, ClearRemovesTheHooks) {
    int saves = 0;
    ShutdownInit::Hooks hooks = Application::ShutdownHooks(*master, nullptr);
    hooks.saveConfiguration = [&] { ++saves; };
    ShutdownInit::Init(hooks);
    ShutdownInit::Clear();
    EXPECT_FALSE(ShutdownInit::IsInitialised());
    TestSupport::LogCapture log;
    Shutdown::ShutdownSystem(true);
    EXPECT_EQ(saves, 0);
    EXPECT_FALSE(log.Contains("Resetting Joints"));
    EXPECT_EQ(commands.size(), 1u) << "the core still runs the command";
}

// The working folder is a temporary data root, so any file the project manager wrote would land
// there. Only the poweroff command is expected.
TEST_F(ShutdownInitTest, ProjectManagerSaveWithNothingPendingWritesNothing) {
    TestSupport::ScopedCwd cwd(root.Path());
    ProjectManager projectManager;
    ShutdownInit::Init(Application::ShutdownHooks(*master, &projectManager));
    Shutdown::ShutdownSystem(true);
    EXPECT_EQ(commands, (std::vector<std::string>{"systemctl poweroff"}));
}

// The log variable makes the installed runner append commands to the file instead of running them.
// Operator command 99 with 100 shuts down and also resets the jog values once.
TEST_F(ShutdownInitTest, CodeNinetyNineHundredPowersOffThroughTheLogRunner) {
    const std::string logPath = root.Path() + "/shutdown.log";
    ScopedEnv env("BELVANTO_SHUTDOWN_LOG", logPath);
    ShutdownInit::InstallShutdownCommandRunner();
    ShutdownInit::Init(Application::ShutdownHooks(*master, nullptr));
    const DataTypes::RobotState rs;
    int jogResets = 0;
    OperatorCommandHooks hooks;
    hooks.resetJogValues = [&] { ++jogResets; };
    const Control::CommandResult shutdown = ExecuteOperatorCommand(*master, hooks, rs, OperatorCommand{99, 100, 0.0f});
    EXPECT_TRUE(shutdown.IsDone()) << shutdown.reason;
    EXPECT_EQ(TestSupport::ReadWholeFile(logPath), "systemctl poweroff\n");
    EXPECT_EQ(jogResets, 1);
}

// The runner appends one line per command after the existing content and returns 0 each time.
TEST(ShutdownRunnerTest, WithTheLogVariableTheRunnerAppendsAndReturnsZero) {
    TestSupport::TempDataRoot root;
    const std::string logPath = root.WriteFile("shutdown.log", "earlier\n");
    ScopedEnv env("BELVANTO_SHUTDOWN_LOG", logPath);
    const Shutdown::CommandRunner runner = ShutdownInit::MakeShutdownCommandRunner();
    EXPECT_EQ(runner("systemctl poweroff"), 0);
    EXPECT_EQ(runner("systemctl reboot"), 0);
    EXPECT_EQ(TestSupport::ReadWholeFile(logPath), "earlier\nsystemctl poweroff\nsystemctl reboot\n");
}

// The directory does not exist, so appending fails; the runner returns a negative value and logs
// the failure.
TEST(ShutdownRunnerTest, AnUnwritableLogFileCountsAsNotRun) {
    TestSupport::TempDataRoot root;
    ScopedEnv env("BELVANTO_SHUTDOWN_LOG", root.Path() + "/missing/dir/shutdown.log");
    TestSupport::LogCapture log;
    EXPECT_LT(ShutdownInit::MakeShutdownCommandRunner()("systemctl poweroff"), 0);
    EXPECT_TRUE(log.Contains("Shutdown: could not append to"));
}

// An empty log variable makes the runner execute the command. Exit status 0 is not logged, while
// "exit 3" returns non-zero and logs status 3.
TEST(ShutdownRunnerTest, WithoutTheLogVariableANonZeroExitStatusIsLogged) {
    ScopedEnv env("BELVANTO_SHUTDOWN_LOG", "");
    const Shutdown::CommandRunner runner = ShutdownInit::MakeShutdownCommandRunner();
    TestSupport::LogCapture log;
    EXPECT_EQ(runner("true"), 0);
    EXPECT_FALSE(log.Contains("ended with exit status"));
    EXPECT_NE(runner("exit 3"), 0);
    EXPECT_TRUE(log.Contains("Shutdown: 'exit 3' ended with exit status 3"));
}

}  // namespace
