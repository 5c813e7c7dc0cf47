#pragma once

// ProgramControl: the program commands a client gives beside starting and stopping: the
// main program's browser, loads (by name, and the load-and-start worker), deletes, the run
// settings (replay mode, offsets, stop on error) and teach-in. Owned by RobotMaster; it
// works on the robot master's interpreters and program variables, which it hands out to
// the callers that read them (the controller port, the project reader, tests).
//
// Threads: every command takes the robot master's command lock (CommandLock), like the
// program commands there, so a client's call never changes an interpreter beside a running
// command; the loop never calls them. The loads a caller must not wait for run on owned
// workers, which end with the loop (StopWorkers) and start again with the next request.

#include "control/port/CommandResult.h"
#include "control/port/ControlTypes.h"
#include "control/loop/LatestJobWorker.h"
#include "program/IPO.h"
#include "program/ProgramMemory.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class RobotMaster;

namespace Control {
struct TaughtCommand;
}

class ProgramControl {
public:
    ProgramControl(RobotMaster& master, IPO& main, IPO& logic, IPO& moveTo, Programs::ProgramMemory& memory);
    ~ProgramControl();
    ProgramControl(const ProgramControl&) = delete;
    ProgramControl& operator=(const ProgramControl&) = delete;

    // The interpreters and the program variables.
    IPO& Main() { return mainIpo; }
    IPO& Logic() { return logicIpo; }
    IPO& MoveTo() { return moveToIpo; }
    Programs::ProgramMemory& Memory() { return memory; }

    // --- The main program's browser (an index past the last entry is left to the listing) ---
    bool BrowserNext();
    bool BrowserPrevious();
    bool SetBrowserSelection(int index);
    bool GotoBasedir();
    // The selected browser entry: a folder is entered (Done, Folder), a file stopped,
    // deleted and loaded in the background (Done); Refused when nothing was selected or the
    // interpreter turned the load down (its line says why).
    Control::CommandResult LoadCurrentDirectoryOrProgram();
    // The selected entry's name told to the panels and clients.
    Control::CommandResult AnnounceSelectedEntry();

    // --- Deletes ---
    // The interpreter's list dropped at once; the wait for its planner follows without the
    // command lock.
    // Done also for an empty list: there was nothing left to drop.
    Control::CommandResult DeleteProgram();
    Control::CommandResult DeleteLogicProgram();
    Control::CommandResult DeleteMoveToProgram();
    // Removes a program file below the programs folder (the interpreter tells the result).
    bool DeleteProgramFile(const std::string& name);

    // --- Loading a program a client names (HVP LoadProgram / LoadLogicProgram, the
    //     Modbus name registers) ---
    // (Control::NamedLoad says what each result means.) A name refused or not found is
    // checked before anything is stopped: it changes nothing and logs one line.
    using NamedLoad = Control::NamedLoad;
    // Waits for the stops (some 150 ms) and for the file's load (at most 5 s): NotLoaded,
    // with a line, when the load ended without a program; Loading when it loaded or
    // still runs.
    NamedLoad LoadProgramByName(const std::string& name);
    // Stops and deletes the logic program, waits for the load (at most about 1.1 s) and
    // starts it again, repeating; NotLoaded when the load ended without a program.
    NamedLoad LoadLogicProgramByName(const std::string& name);
    // The same for a caller that must not wait: the name checks (and a folder change) here,
    // the load on an owned worker, where the latest request per interpreter wins.
    NamedLoad RequestLoadByName(bool logic, const std::string& name);

    // --- Load and start ---
    // Stops, then loads and starts on the owned worker; the latest request wins.
    void LoadProgramAndStartAsync(const std::string& file, IPO::StopReason reason);
    // The loop's form: the worker stops the program first (the loop never waits for it).
    void QueueLoadAndStart(const std::string& file, IPO::StopReason reason);
    // Ends both load workers (a running load first); the next request starts them again.
    void StopWorkers();

    // --- Run settings and teach-in ---
    bool SetReplayMode(IPO::ReplayMode mode);
    // Offsets of the main program's next start (IPO::kNrOffsets values), or none.
    bool SetProgramOffsets(const float* offsets);
    bool ResetProgramOffsets();
    bool SetStopOnError(bool stop);
    // One teach-in line appended to the main program; false also when the interpreter
    // turned it down (its own line says why).
    bool AppendTaughtCommand(const Control::TaughtCommand& command);
    // Refused: the interpreter has no touch-up yet (it logs so).
    Control::CommandResult TouchUpLastCommand();
    // The main program written to a file below the programs folder; Refused when the
    // interpreter did not write it (its line says why).
    Control::CommandResult WriteProgramFile(const std::string& name);

private:
    void Queue(const std::string& file, IPO::StopReason reason, bool stopFirst);
    void LoadAndStartWorker();
    // body under the command lock: waits for a command that holds it.
    template <typename F>
    bool UnderCommandLock(F body);

    RobotMaster& master;
    IPO& mainIpo;
    IPO& logicIpo;
    IPO& moveToIpo;
    Programs::ProgramMemory& memory;

    // Load-and-start worker: one thread, the newest request wins.
    std::thread loadThread;
    std::mutex loadMutex;
    std::condition_variable loadCondition;
    bool loadPending = false;
    bool loadStop = false;
    std::string loadFile;
    IPO::StopReason loadReason = IPO::STOP_USER;
    bool loadStopFirst = false;  // the worker stops the program first (loop-thread request)

    // The loads RequestLoadByName hands on: slot 0 main, slot 1 logic.
    LatestJobWorker namedLoads{2, "NamedLoads"};
};
