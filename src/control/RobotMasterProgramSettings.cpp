// RobotMaster: the main program's browser, the program-file delete, the run settings,
// teach-in and the single-motion interpreter's stop and delete, as commands under the
// command lock (a client's call never changes an interpreter beside a running command).
#include "RobotMasterCommands.h"

#include "control/PortTypes.h"

#include <vector>

using namespace RobotMasterCommands;

namespace {

// body under the command lock: waits for a command that holds it.
template <typename F>
bool UnderCommandLock(RobotMaster& master, F body) {
    CommandLock lock(master);
    body();
    return true;
}

int CommandsOfMainProgram(const IPO& ipo) {
    const std::vector<IPO::ProgramSummary> programs = ipo.GetProgramSummaries();
    return programs.empty() ? 0 : programs[0].commandCount;
}

}  // namespace

// ---------------------------------------------------------------- program browser

bool RobotMaster::BrowserNext() {
    return UnderCommandLock(*this, [this] { mainIpo.ProgShowCntIncrease(); });
}

bool RobotMaster::BrowserPrevious() {
    return UnderCommandLock(*this, [this] { mainIpo.ProgShowCntDecrease(); });
}

bool RobotMaster::SetBrowserSelection(int index) {
    return UnderCommandLock(*this, [this, index] { mainIpo.SetBrowserSelection(index); });
}

bool RobotMaster::GotoBasedir() {
    return UnderCommandLock(*this, [this] { mainIpo.GotoBasedir(); });
}

bool RobotMaster::LoadCurrentDirectoryOrProgram() {
    int result = 2;
    UnderCommandLock(*this, [this, &result] { result = mainIpo.LoadCurrentDirectoryOrProgram(); });
    // 0 a load begun, -1 a folder entered; the interpreter logged any other answer.
    return result == 0 || result == -1;
}

bool RobotMaster::DeleteProgramFile(const std::string& name) {
    return UnderCommandLock(*this, [this, &name] { mainIpo.DeleteProgramFile(name.c_str()); });
}

// ---------------------------------------------------------------- single-motion interpreter

void RobotMaster::DeleteMoveToProgram() {
    {
        CommandLock lock(*this);
        NoRunControlWait noWait;
        moveToIpo.DeleteAll();
    }
    moveToIpo.WaitForPlannerIdle();
}

void RobotMaster::StopDirectMove(IPO::StopReason reason) {
    CommandLock lock(*this);
    moveToIpo.Stop(reason, "");
}

// ---------------------------------------------------------------- run settings

bool RobotMaster::SetReplayMode(IPO::ReplayMode mode) {
    return UnderCommandLock(*this, [this, mode] { mainIpo.SetReplayMode(mode); });
}

bool RobotMaster::SetProgramOffsets(const float* offsets) {
    return UnderCommandLock(*this, [this, offsets] { mainIpo.OffsetSet(offsets); });
}

bool RobotMaster::ResetProgramOffsets() {
    return UnderCommandLock(*this, [this] { mainIpo.OffsetReset(); });
}

bool RobotMaster::SetStopOnError(bool stop) {
    return UnderCommandLock(*this, [this, stop] { mainIpo.SetStopOnError(stop); });
}

// ---------------------------------------------------------------- teach-in

bool RobotMaster::AppendTaughtCommand(const Control::TaughtCommand& command) {
    using Control::TaughtCommand;
    bool appended = false;
    UnderCommandLock(*this, [this, &command, &appended] {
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
    return appended;
}
