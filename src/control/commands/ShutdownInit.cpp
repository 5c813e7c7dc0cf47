/*
 * Installs the shutdown module's hooks and command runner, and guards the system shutdown with an
 * initialised flag. Init moves the three hooks in and then raises the flag. Clear lowers the flag
 * before it removes the hooks. ShutdownSystem refuses with a logged line until Init has run. The
 * runner either appends each command to the file named by an environment variable or runs it
 * through the shell, logging a non-zero exit or a signal.
 */
#include "control/commands/ShutdownInit.h"

#include "core/LogSingleton.h"

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace {

std::atomic<bool> initialised{false};

// Appends one line; returns 0, or -1 when the file cannot be written.
int AppendToLog(const std::string& path, const std::string& command) {
    std::ofstream out(path, std::ios::app);
    out << command << '\n';
    out.flush();
    // The stream's failure state covers both an open that failed and a write or flush that failed,
    // so this one check after the flush reports either.
    if (!out) {
        LogSingleton::instance()->addFormat("Shutdown: could not append to '%s'", path.c_str());
        return -1;
    }
    return 0;
}

int RunWithShell(const std::string& command) {
    const int status = std::system(command.c_str());
    // std::system gives a negative value when no shell process could be created; that value is
    // handed back unlogged.
    if (status < 0) return status;  // the caller reports that it could not be run
    // A normal exit with status 0 logs nothing; only a non-zero exit or a terminating signal is
    // recorded.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        LogSingleton::instance()->addFormat("Shutdown: '%s' ended with exit status %d", command.c_str(),
                                            WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        LogSingleton::instance()->addFormat("Shutdown: '%s' ended by signal %d", command.c_str(),
                                            WTERMSIG(status));
    }
    return status;
}

}  // namespace

void ShutdownInit::Init(Hooks hooks) {
    Shutdown::SetStopProgramHook(std::move(hooks.stopProgram));
    Shutdown::SetResetRobotMasterHook(std::move(hooks.stopRobot));
    Shutdown::SetSaveConfigurationHook(std::move(hooks.saveConfiguration));
    // Raised only after all three hooks are in place.
    initialised.store(true);
}

void ShutdownInit::Clear() {
    // Lowered first, so ShutdownSystem refuses before the hooks are set to null.
    initialised.store(false);
    Shutdown::SetStopProgramHook(nullptr);
    Shutdown::SetResetRobotMasterHook(nullptr);
    Shutdown::SetSaveConfigurationHook(nullptr);
}

bool ShutdownInit::IsInitialised() { return initialised.load(); }

Control::CommandResult ShutdownInit::ShutdownSystem() {
    if (!IsInitialised()) {
        const std::string line = "System shutdown refused: shut-down not initialised";
        LogSingleton::instance()->addError(line);
        return Control::CommandResult::Refused(line);
    }
    Shutdown::ShutdownSystem(true);
    return Control::CommandResult::Done();
}

Shutdown::CommandRunner ShutdownInit::MakeShutdownCommandRunner() {
    return [](const std::string& command) {
        // Read on every call: the process-level tests set it before the process starts.
        const char* logPath = std::getenv("BELVANTO_SHUTDOWN_LOG");
        // An empty value counts as unset, so the command then goes to the shell.
        if (logPath != nullptr && logPath[0] != '\0') return AppendToLog(logPath, command);
        return RunWithShell(command);
    };
}

void ShutdownInit::InstallShutdownCommandRunner() { Shutdown::SetCommandRunner(MakeShutdownCommandRunner()); }
