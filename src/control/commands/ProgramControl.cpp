// ProgramControl: the browser, deletes, loads, run settings and teach-in as commands under
// the robot master's command lock (a client's call never changes an interpreter beside a
// running command).
#include "control/commands/ProgramControl.h"

#include "RobotMasterCommands.h"
#include "control/port/PortTypes.h"
#include "core/LogSingleton.h"
#include "core/PathCheck.h"
#include "core/RealTime.h"
#include "core/ThreadName.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace RobotMasterCommands;

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

int CommandsOfMainProgram(const IPO& ipo) {
    const std::vector<IPO::ProgramSummary> programs = ipo.GetProgramSummaries();
    return programs.empty() ? 0 : programs[0].commandCount;
}

// The logic program's load is awaited this long: 50 ms, then up to 51 polls of 20 ms.
constexpr int kLogicLoadFirstWaitMs = 50;
constexpr int kLogicLoadPollMs = 20;
constexpr int kLogicLoadPolls = 50;

// How long a named load of the main program is awaited for its answer: far longer than the
// largest program takes to read.
constexpr int kNamedLoadWaitMs = 5000;
constexpr int kNamedLoadPollMs = 10;

// True once ipo's load has ended, false when it still runs after waitMs.
bool AwaitLoad(const IPO& ipo, int waitMs) {
    for (int waited = 0; ipo.IsLoading(); waited += kNamedLoadPollMs) {
        if (waited >= waitMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kNamedLoadPollMs));
    }
    return true;
}

// A load that did not happen: one log line, and the same text to the clients, since the
// one that asked would otherwise only see its acknowledgement. Names are cut to 200 bytes.
void RefuseLoad(const std::string& what, const std::string& name, const char* why) {
    const std::string text = what + " " + name.substr(0, 200) + why;
    Log()->add("RobotMaster: " + text);
    Log()->ServerSetMessage(text);
}

// The checks of a program name from a client, before anything is stopped: Loading when it
// may be loaded, Folder for a browser folder (main program only), else Refused or NotLoaded
// with one line saying why.
ProgramControl::NamedLoad CheckProgramName(const std::string& name, bool logic) {
    using NamedLoad = ProgramControl::NamedLoad;
    const char* const what = logic ? "Logic program" : "Program";
    if (name.empty()) {
        RefuseLoad(what, "name", " empty, nothing loaded");
        return NamedLoad::Refused;
    }
    if (!logic && name.back() == '/') return NamedLoad::Folder;
    const bool blank = std::any_of(name.begin(), name.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    if (blank || !Filesystem::IsSafeRelativePath(name)) {
        RefuseLoad(std::string(what) + " name", name, " not allowed, nothing loaded");
        return NamedLoad::Refused;
    }
    if (!IPO::IsProgramFile(name)) {
        RefuseLoad(what, name, " not found, nothing loaded");
        return NamedLoad::NotLoaded;
    }
    return NamedLoad::Loading;
}

}  // namespace

ProgramControl::ProgramControl(RobotMaster& master, IPO& main, IPO& logic, IPO& moveTo,
                               Programs::ProgramMemory& memory)
    : master(master), mainIpo(main), logicIpo(logic), moveToIpo(moveTo), memory(memory) {}

ProgramControl::~ProgramControl() { StopWorkers(); }

template <typename F>
bool ProgramControl::UnderCommandLock(F body) {
    CommandLock lock(master);
    body();
    return true;
}

// ---------------------------------------------------------------- program browser

bool ProgramControl::BrowserNext() {
    return UnderCommandLock([this] { mainIpo.ProgShowCntIncrease(); });
}

bool ProgramControl::BrowserPrevious() {
    return UnderCommandLock([this] { mainIpo.ProgShowCntDecrease(); });
}

bool ProgramControl::SetBrowserSelection(int index) {
    return UnderCommandLock([this, index] { mainIpo.SetBrowserSelection(index); });
}

bool ProgramControl::GotoBasedir() {
    return UnderCommandLock([this] { mainIpo.GotoBasedir(); });
}

Control::CommandResult ProgramControl::LoadCurrentDirectoryOrProgram() {
    int result = 2;
    UnderCommandLock([this, &result] { result = mainIpo.LoadCurrentDirectoryOrProgram(); });
    // 0 a load begun, -1 a folder entered; the interpreter logged any other answer.
    if (result == 0) return Control::CommandResult::Done();
    if (result == -1) return Control::CommandResult::Done(Control::CommandResult::Detail::Folder);
    return Control::CommandResult::Refused("nothing loaded: no program or folder selected, or the load was turned down");
}

Control::CommandResult ProgramControl::AnnounceSelectedEntry() {
    // A read of the browser: it needs no command lock.
    mainIpo.SendCurrentProgShowName();
    return Control::CommandResult::Done();
}

// ---------------------------------------------------------------- deletes

Control::CommandResult ProgramControl::DeleteProgram() {
    {
        CommandLock lock(master);
        NoRunControlWait noWait;
        mainIpo.DeleteAll();
    }
    // The plans of the deleted program end without the command mutex held.
    mainIpo.WaitForPlannerIdle();
    // As after a load: the deleted program's memory lies in the middle of the heap, which
    // the allocator gives back only from its top (and not at all where it is locked).
    RealTime::GiveBackFreedMemory();
    return Control::CommandResult::Done();
}

Control::CommandResult ProgramControl::DeleteLogicProgram() {
    {
        CommandLock lock(master);
        NoRunControlWait noWait;
        logicIpo.DeleteAll();
    }
    logicIpo.WaitForPlannerIdle();
    RealTime::GiveBackFreedMemory();
    return Control::CommandResult::Done();
}

Control::CommandResult ProgramControl::DeleteMoveToProgram() {
    {
        CommandLock lock(master);
        NoRunControlWait noWait;
        moveToIpo.DeleteAll();
    }
    moveToIpo.WaitForPlannerIdle();
    return Control::CommandResult::Done();
}

bool ProgramControl::DeleteProgramFile(const std::string& name) {
    return UnderCommandLock([this, &name] { mainIpo.DeleteProgramFile(name.c_str()); });
}

// ---------------------------------------------------------------- named loads

ProgramControl::NamedLoad ProgramControl::LoadProgramByName(const std::string& name) {
    const NamedLoad checked = CheckProgramName(name, false);
    if (checked == NamedLoad::Folder) {
        return mainIpo.LoadDirectoryOrProgram(name) == -1 ? NamedLoad::Folder : NamedLoad::Refused;
    }
    if (checked != NamedLoad::Loading) return checked;
    // Stops the main program, deletes what it holds and begins the load.
    if (mainIpo.LoadDirectoryOrProgram(name) != 0) {
        RefuseLoad("Program", name, " not loaded, another load is still running");
        return NamedLoad::NotLoaded;
    }
    (void)master.StopProgram(IPO::STOP_USER);  // always Done
    // Whoever asked hears whether the file loaded, not only that its load began.
    if (AwaitLoad(mainIpo, kNamedLoadWaitMs) && mainIpo.LastLoadFailed()) {
        Log()->add("RobotMaster: Program " + name.substr(0, 200) + " could not be loaded, nothing loaded");
        return NamedLoad::NotLoaded;
    }
    return NamedLoad::Loading;
}

ProgramControl::NamedLoad ProgramControl::LoadLogicProgramByName(const std::string& name) {
    const NamedLoad checked = CheckProgramName(name, true);
    if (checked != NamedLoad::Loading) return checked;
    (void)master.StopLogicProgram(IPO::STOP_USER);  // always Done
    logicIpo.DeleteAll();
    logicIpo.OffsetReset();
    const int result = logicIpo.LoadProgram(name, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(kLogicLoadFirstWaitMs));
    int polls = 0;
    while (logicIpo.IsLoading()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kLogicLoadPollMs));
        if (++polls > kLogicLoadPolls) {
            Log()->add("LogicIPO: Loading program takes too long; try restart!", polls);
            break;
        }
    }
    logicIpo.SetReplayMode(IPO::REPLAY_REPEAT);
    logicIpo.Start();
    if (result != 0) {
        RefuseLoad("Logic program", name, " not loaded, another load is still running");
        return NamedLoad::NotLoaded;
    }
    if (!logicIpo.IsLoading() && logicIpo.LastLoadFailed()) {
        Log()->add("RobotMaster: Logic program " + name.substr(0, 200) + " could not be loaded, nothing loaded");
        return NamedLoad::NotLoaded;
    }
    return NamedLoad::Loading;
}

ProgramControl::NamedLoad ProgramControl::RequestLoadByName(bool logic, const std::string& name) {
    const NamedLoad checked = CheckProgramName(name, logic);
    if (checked == NamedLoad::Folder) return LoadProgramByName(name);  // a browser move only
    if (checked != NamedLoad::Loading) return checked;
    namedLoads.Post(logic ? 1 : 0, [this, logic, name] {
        if (logic) {
            LoadLogicProgramByName(name);
        } else {
            LoadProgramByName(name);
        }
    });
    return NamedLoad::Loading;
}

// ---------------------------------------------------------------- load and start

void ProgramControl::LoadProgramAndStartAsync(const std::string& file, IPO::StopReason reason) {
    (void)master.StopProgram(reason);  // always Done
    Queue(file, reason, false);
}

void ProgramControl::QueueLoadAndStart(const std::string& file, IPO::StopReason reason) {
    Queue(file, reason, true);
}

void ProgramControl::Queue(const std::string& file, IPO::StopReason reason, bool stopFirst) {
    std::lock_guard<std::mutex> lock(loadMutex);
    loadFile = file;
    loadReason = reason;
    loadStopFirst = stopFirst;
    loadPending = true;
    if (!loadThread.joinable()) {
        loadThread = std::thread([this] { LoadAndStartWorker(); });
    }
    loadCondition.notify_all();
}

void ProgramControl::LoadAndStartWorker() {
    NameThisThread("LoadAndStart");
    std::unique_lock<std::mutex> lock(loadMutex);
    for (;;) {
        loadCondition.wait(lock, [this] { return loadPending || loadStop; });
        if (loadStop) return;
        const std::string file = loadFile;
        const IPO::StopReason reason = loadReason;
        const bool stopFirst = loadStopFirst;
        loadPending = false;
        lock.unlock();

        if (stopFirst) (void)master.StopProgram(reason);  // always Done
        mainIpo.DeleteAll();
        mainIpo.LoadProgramSynchronous(file, false);
        lock.lock();
        // A newer request replaces this one before it starts.
        if (loadStop) return;
        if (loadPending) continue;
        lock.unlock();
        if (!mainIpo.IsProgramLoaded()) {
            Log()->addFormat("RobotMaster: Could not load program '%s'", file.c_str());
        } else {
            // The worker's own start: a refusal's line is logged, nobody waits for an answer.
            (void)master.StartProgram();  // the worker is never the loop
        }
        lock.lock();
    }
}

void ProgramControl::StopWorkers() {
    namedLoads.Stop();
    {
        std::lock_guard<std::mutex> lock(loadMutex);
        loadStop = true;
    }
    loadCondition.notify_all();
    if (loadThread.joinable() && loadThread.get_id() != std::this_thread::get_id()) {
        loadThread.join();
    }
    std::lock_guard<std::mutex> lock(loadMutex);
    loadStop = false;
    loadPending = false;
}

// ---------------------------------------------------------------- run settings

bool ProgramControl::SetReplayMode(IPO::ReplayMode mode) {
    return UnderCommandLock([this, mode] { mainIpo.SetReplayMode(mode); });
}

bool ProgramControl::SetProgramOffsets(const float* offsets) {
    return UnderCommandLock([this, offsets] { mainIpo.OffsetSet(offsets); });
}

bool ProgramControl::ResetProgramOffsets() {
    return UnderCommandLock([this] { mainIpo.OffsetReset(); });
}

bool ProgramControl::SetStopOnError(bool stop) {
    return UnderCommandLock([this, stop] { mainIpo.SetStopOnError(stop); });
}

// ---------------------------------------------------------------- teach-in

bool ProgramControl::AppendTaughtCommand(const Control::TaughtCommand& command) {
    using Control::TaughtCommand;
    bool appended = false;
    UnderCommandLock([this, &command, &appended] {
        const int before = CommandsOfMainProgram(mainIpo);
        const float* f = command.values;
        const int id = command.id;
        const int joints = command.joints;  // the interpreter refuses a count outside 0..9
        switch (command.kind) {
            case TaughtCommand::Joint: mainIpo.AddCommandJoint(id, joints, f, f[9]); break;
            case TaughtCommand::RelativeJoint: mainIpo.AddCommandRelativeJoint(id, joints, f, f[9]); break;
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

Control::CommandResult ProgramControl::TouchUpLastCommand() {
    UnderCommandLock([this] { mainIpo.TouchUpLastCommand(); });
    return Control::CommandResult::Refused("touch-up not implemented");
}

Control::CommandResult ProgramControl::WriteProgramFile(const std::string& name) {
    int written = -1;
    UnderCommandLock([this, &name, &written] { written = mainIpo.WriteXMLFile(0, name.c_str()); });
    return Control::CommandResult::DoneOr(written >= 0, "program not written to " + name);
}
