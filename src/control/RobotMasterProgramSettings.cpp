// RobotMaster: the main program's browser, the program-file delete, the run settings,
// teach-in and the single-motion interpreter's stop and delete, as commands under the
// command lock (a client's call never changes an interpreter beside a running command).
#include "RobotMasterCommands.h"

#include "control/PortTypes.h"
#include "core/LogSingleton.h"

#include <vector>

using namespace RobotMasterCommands;

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// A command that did not run: one line saying why.
bool Refuse(const char* request, const char* why) {
    Log()->addFormat("RobotMaster: %s refused, %s", request, why);
    return false;
}

// body under the command lock: off the loop it waits for a command that holds the lock; on
// the loop thread, where the lock is only tried, a busy lock refuses the command.
template <typename F>
bool UnderCommandLock(RobotMaster& master, const char* request, F body) {
    CommandLock lock(master);
    if (!lock.Acquired()) return Refuse(request, "another command holds the command lock");
    body();
    return true;
}

// Listing folders, deleting files and building program commands may block: never in the
// robot loop's cycle.
bool RefuseOnLoop(const RobotMaster& master, const char* request) {
    if (!master.IsLoopThread()) return false;
    Refuse(request, "not on the robot loop");
    return true;
}

int CommandsOfMainProgram(const IPO& ipo) {
    const std::vector<IPO::ProgramSummary> programs = ipo.GetProgramSummaries();
    return programs.empty() ? 0 : programs[0].commandCount;
}

}  // namespace

// ---------------------------------------------------------------- program browser

bool RobotMaster::BrowserNext() {
    return UnderCommandLock(*this, "Browser next", [this] { mainIpo.ProgShowCntIncrease(); });
}

bool RobotMaster::BrowserPrevious() {
    return UnderCommandLock(*this, "Browser previous", [this] { mainIpo.ProgShowCntDecrease(); });
}

bool RobotMaster::SetBrowserSelection(int index) {
    return UnderCommandLock(*this, "Browser selection", [this, index] { mainIpo.SetBrowserSelection(index); });
}

bool RobotMaster::GotoBasedir() {
    const char* const request = "Browser base folder";
    if (RefuseOnLoop(*this, request)) return false;
    return UnderCommandLock(*this, request, [this] { mainIpo.GotoBasedir(); });
}

bool RobotMaster::LoadCurrentDirectoryOrProgram() {
    const char* const request = "Load of the selected entry";
    if (RefuseOnLoop(*this, request)) return false;
    int result = 2;
    if (!UnderCommandLock(*this, request, [this, &result] { result = mainIpo.LoadCurrentDirectoryOrProgram(); })) {
        return false;
    }
    // 0 a load begun, -1 a folder entered; the interpreter logged any other answer.
    return result == 0 || result == -1;
}

bool RobotMaster::DeleteProgramFile(const std::string& name) {
    const char* const request = "Program file delete";
    if (RefuseOnLoop(*this, request)) return false;
    return UnderCommandLock(*this, request, [this, &name] { mainIpo.DeleteProgramFile(name.c_str()); });
}

// ---------------------------------------------------------------- single-motion interpreter

void RobotMaster::DeleteMoveToProgram() {
    if (IsLoopThread()) {
        moveToIpo.PostDeleteAll();
        return;
    }
    {
        CommandLock lock(*this);
        NoRunControlWait noWait;
        moveToIpo.DeleteAll();
    }
    moveToIpo.WaitForPlannerIdle();
}

void RobotMaster::StopDirectMove(IPO::StopReason reason) {
    if (IsLoopThread()) {
        moveToIpo.PostStop(reason, "");
        return;
    }
    CommandLock lock(*this);
    moveToIpo.Stop(reason, "");
}

// ---------------------------------------------------------------- run settings

bool RobotMaster::SetReplayMode(IPO::ReplayMode mode) {
    return UnderCommandLock(*this, "Replay mode change", [this, mode] { mainIpo.SetReplayMode(mode); });
}

bool RobotMaster::SetProgramOffsets(const float* offsets) {
    return UnderCommandLock(*this, "Program offsets", [this, offsets] { mainIpo.OffsetSet(offsets); });
}

bool RobotMaster::ResetProgramOffsets() {
    return UnderCommandLock(*this, "Program offsets reset", [this] { mainIpo.OffsetReset(); });
}

bool RobotMaster::SetStopOnError(bool stop) {
    return UnderCommandLock(*this, "Stop on error change", [this, stop] { mainIpo.SetStopOnError(stop); });
}

// ---------------------------------------------------------------- teach-in

bool RobotMaster::AppendTaughtCommand(const Control::TaughtCommand& command) {
    using Control::TaughtCommand;
    const char* const request = "Teach-in line";
    if (RefuseOnLoop(*this, request)) return false;
    bool appended = false;
    const bool ran = UnderCommandLock(*this, request, [this, &command, &appended] {
        const int before = CommandsOfMainProgram(mainIpo);
        const float* f = command.values;
        const int id = command.id;
        switch (command.kind) {
            case TaughtCommand::Joint: mainIpo.AddCommandJoint(id, kNrJoints, f, f[9]); break;
            case TaughtCommand::RelativeJoint: mainIpo.AddCommandRelativeJoint(id, kNrJoints, f, f[9]); break;
            case TaughtCommand::Linear:
                mainIpo.AddCommandLinear(id, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]);
                break;
            case TaughtCommand::RelativeLinear: mainIpo.AddCommandRelativeLinear(id, f[0], f[1], f[2], f[3]); break;
            case TaughtCommand::RelativeTool: mainIpo.AddCommandRelativeTool(id, f[0], f[1], f[2], f[3]); break;
            case TaughtCommand::Gripper: mainIpo.AddCommandGripper(id, f); break;
            case TaughtCommand::Wait: mainIpo.AddCommandWait(id, command.milliseconds); break;
            case TaughtCommand::DOut: mainIpo.AddCommandDIO(id, command.channel, command.on); break;
        }
        // The interpreter refuses values it cannot run with a log line of its own.
        appended = CommandsOfMainProgram(mainIpo) > before;
    });
    return ran && appended;
}
