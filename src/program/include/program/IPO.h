#pragma once

// The program interpreter: its record, set-up and state queries, and the program file
// loader. Three run side by side (main program, logic program, move-to); all three share
// one ProgramMemory.
//
// Threads: the robot loop runs the per-cycle operations, the main thread and the
// remote clients call set-up and run control, a detached thread per load fills the
// program list, and the planner reads commands on its own thread. The loader parses and
// links on a list of its own and installs it whole under programMutex; fields that other
// threads read are atomics, and the names and counts for readers are copied under a
// small lock of their own.

#include "core/RobotState.h"
#include "core/Vector3.h"
#include "motion/HVPEventType.h"
#include "motion/PathCommandAccess.h"
#include "motion/PathGenerator.h"
#include "motion/PathRateRamp.h"
#include "program/Command.h"
#include "vision/PluginManager.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stack>
#include <string>
#include <utility>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

namespace Programs {
class ProgramMemory;
class MemoryPosition;
}

// Planner chosen by the robot file: 1 the Cartesian (linear) generator, any other value
// the joint-space generator.
enum PathGenType : int {
    PATHGEN_JOINT = 0,
    PATHGEN_LINEAR = 1,
};

// What IPO::Stop tells the robot's state machine first. The control layer above sets its
// state machine here; without one, nothing is told.
class ProgramStopInterface {
public:
    virtual ~ProgramStopInterface() = default;
    virtual void Stop() = 0;
    // The same stop on the cycle thread's side (in GetNextPosition or a posted stop), which
    // must not wait.
    virtual void StopInCycle() { Stop(); }
};

// One loaded program: main (index 0) or sub-program.
// The attributes of one "Header" element, in file order.
using HeaderAttributes = std::vector<std::pair<std::string, std::string>>;

class RobotProgram {
public:
    RobotProgram() = default;
    explicit RobotProgram(const std::string& name) : name(name) {}

    void AddAncestor(int index) { ancestors.insert(index); }
    void RemoveAncestor(int index) { ancestors.erase(index); }
    // True when this program is called name, or when a program through which it was
    // reached (indices inside programs only) is, or has such an ancestor itself.
    bool IsAncestor(const std::string& name, const std::vector<RobotProgram>& programs) const;

    std::string name;  // file name as handed to the loader
    std::vector<std::shared_ptr<Command>> commands;
    int callerProgramIndex = 0;
    int returnCommandIndex = -2;
    std::set<int> ancestors;
    std::vector<HeaderAttributes> headers;  // of the file, written back with it
};

class IPO;

// How the planners reach program commands: forwards to the command's own members.
class IpoCommandAccess : public PathCommandAccess {
public:
    int GetCommandType(const Command& command) const override;
    const std::string& GetClassName(const Command& command) const override;
    PathCommandMotion GetMotion(const Command& command) const override;
    int Interpolate(Command& command, int cycleMs, float overridePercent,
                    DataTypes::RobotState* state) const override;
    void GetTargetPosition(Command& command, DataTypes::RobotState* current,
                           DataTypes::RobotState* target, float& velCartesianOut,
                           float& velJointPercentOut, float& accPercentOut,
                           float& smoothPercentOut) const override;
    // The circle of a CommandCircular (set by its GetTargetPosition); null otherwise.
    const CircleParameters* GetCircle(const Command& command) const override;
};

class IPO {
public:
    enum IpoType : std::int32_t {
        IPO_MAIN = 0,
        IPO_LOGIC = 1,
        IPO_MOVETO = 2,
    };
    enum StopReason : std::int32_t {
        STOP_USER = 0,
        STOP_PLC = 1,
        STOP_PROGRAM = 2,
        STOP_REPLAY_STEP = 3,
        STOP_SHUTDOWN = 4,
        STOP_REFERENCING = 5,
        STOP_ERROR = 6,
        STOP_PATHGEN_ERROR = 7,
        STOP_PATHGEN_ERROR2 = 8,
        STOP_FSM_ERROR = 9,
    };
    enum RunState : std::int32_t {
        RUNSTATE_PAUSED = 0,
        RUNSTATE_STOPPED = 1,
        RUNSTATE_RUNNING = 2,
    };
    enum ReplayMode : std::int32_t {
        REPLAY_SINGLE = 0,
        REPLAY_REPEAT = 1,
        REPLAY_STEP = 2,
    };

    using ResultCallback = PathGenerator::ResultCallback;
    // inCycle: the error is the cycle thread's (raised in GetNextPosition, or a stop it
    // posted being carried out) and the callback runs there; false: a command's ErrorState.
    using ErrorCallback = void (*)(void* context, IPO* ipo, bool stopped, bool inCycle);

    // Where a cycle thread's events and variable changes go instead of to their receivers
    // (the robot loop hands them to a worker: receivers may take locks or allocate).
    class EffectSink {
    public:
        virtual ~EffectSink() = default;
        virtual bool PostEvent(ResultCallback callback, HVPEventType event, int commandIndex, int programIndex,
                               const std::string& text) = 0;
        virtual bool PostVariableChange(Programs::ProgramMemory* memory, const Programs::MemoryPosition& variable) = 0;
    };
    // The sink of the calling thread (nullptr: none, effects go to their receivers).
    static void SetEffectSinkOnThisThread(EffectSink* sink);

    // Name and command count of one loaded program, as readers get them.
    struct ProgramSummary {
        std::string name;
        int commandCount = 0;
    };

    // Asked on the cycle thread before a program or a move reports its end ("Program done",
    // the end event): false while the robot has not reached the set-points the state holds.
    // The end then waits with the set-points kept, and is asked again each cycle.
    class TargetCheck {
    public:
        virtual ~TargetCheck() = default;
        virtual bool AtTarget(const DataTypes::RobotState& state) = 0;
    };

    // Shortest program pass.
    static const std::chrono::milliseconds m_MinimumExecutionTime;
    static constexpr int kNrOffsets = 15;  // 9 joint offsets, then x, y, z, a, b, c
    // The size a load accepts: commands of the main program and all its sub-programs
    // together, and bytes of each program file. A board has a few hundred MB; a program
    // past either limit is refused with a message that names it.
    static constexpr int kMaxProgramCommands = 50000;
    static constexpr std::size_t kMaxProgramFileBytes = 8u * 1024u * 1024u;

    explicit IPO(IpoType type);
    // Waits for a running load to end; the planner's threads end with the generator.
    virtual ~IPO();
    IPO(const IPO&) = delete;
    IPO& operator=(const IPO&) = delete;

    // --- Set-up ---
    // Binds the run-state callback to the memory (main and logic interpreter only).
    void SetMemory(Programs::ProgramMemory* memory);
    // Creates the planner once: type 1 the linear generator, any other the joint-space
    // one; a second call changes nothing.
    void InitPathGen(PathGenType type, float smoothDistCart, float smoothDistJoint, int lookAhead);
    void InitJointMaxValues(float* jointMaxVelocities, float* jointAccelerations, float* jointAccInc,
                            float cartesianMaxVelocity, float cartAcc, float cartAccInc, double oriVel,
                            double oriAcc, double oriAccInc);
    void SetVelocityLimit(double limit) { velocityLimit.store(limit); }
    // Who tells the end of a program or move that the robot is there (none: it never waits).
    void SetTargetCheck(TargetCheck* check) { targetCheck.store(check); }
    void VelocityLimitDisable() { velocityLimit.store(-1.0); }
    double GetVelocityLimit() const { return velocityLimit.load(); }
    // The robot's velocity setting, compared with a program header's; -1 none.
    void SetVelocitySetting(int setting) { velocitySetting.store(setting); }
    int GetVelocitySetting() const { return velocitySetting.load(); }
    // Error handling stops (true) or only pauses (false) the program.
    void SetStopOnError(bool stop) { stopOnError.store(stop); }
    bool GetStopOnError() const { return stopOnError.load(); }
    void SetIgnoreConsistencyCheck(bool ignore) { flagIgnoreConsistencyCheck.store(ignore); }
    // Replaces the plug-in manager (a stand-in for tests); call before loading.
    void SetPluginManager(std::unique_ptr<PluginFramework::PluginManager> manager);
    PluginFramework::PluginManager* GetPluginManager() { return pluginManager.get(); }

    // --- Program offset ---
    // 15 values: 9 joint offsets, then x, y, z, a, b, c. The set is kept whole and reaches
    // the commands with ApplyPendingOffsets.
    void OffsetSet(const float* values);
    void OffsetReset();
    // The newest set, whole.
    void GetOffsets(float* values) const;
    // Copies the newest set into the arrays the commands read. Call only where no plan
    // is computing: while stopped, or between SetFirstCmd and ComputePathStartThread.
    void ApplyPendingOffsets();

    // --- Queries ---
    // Joint counts of the planner's kinematic; std::runtime_error without one.
    int GetNrRobotJoints() const;
    int GetNrExternalJoints() const;
    bool IsReplayRunning() const { return replayRunning.load(); }
    void SetReplayRunning(bool running);
    // Hands the replay-running flag to the run-state callback, when one is bound.
    void UpdateRunstate();
    RunState GetRunState() const;
    bool IsProgramLoaded() const { return programCount.load() > 0; }
    bool IsLoading() const { return loading.load(); }
    // True when the last load ended without a program (the file or a sub-program missing
    // or not valid): the interpreter is empty, but not because anyone emptied it. A load
    // that installs a program and every DeleteAll clear it.
    bool LastLoadFailed() const { return lastLoadFailed.load(); }
    std::chrono::nanoseconds GetLastProgramDuration() const {
        return std::chrono::nanoseconds(lastProgramDurationNs.load());
    }
    std::string GetLoadedProgramName() const;
    int GetLoadedPointCount() const { return loadedPointCount.load(); }
    std::vector<ProgramSummary> GetProgramSummaries() const;
    void SendHVPServerCallback(HVPEventType event, int commandIndex, int programIndex,
                               const std::string& text) const;

    // --- Loading ---
    // 2 when refused (a load runs, a blank in the name, a program runs or is paused),
    // 0 when the load was started on its own thread. A load replaces what is loaded.
    int LoadProgram(const std::string name, bool quiet);
    // The same checks and answers; loads in the calling thread.
    int LoadProgramSynchronous(const std::string& name, bool quiet);
    // Body of the loading thread; the loading flag is already up.
    static void threadLoadProg(IPO* ipo);
    // Loads name (with its sub-programs) into slot index of the program list, appending
    // to what is loaded. 0 loaded, -3 failed with a described error, -4 integer error.
    int LoadXMLFile2(int index, const std::string name, bool quiet, int parent);
    // 0 checked or nothing to check, 8 skipped; std::runtime_error on a mismatch.
    int CheckHeaderConsistency(tinyxml2::XMLElement* header, bool quiet);
    // Writes program 0 to data root + "Data/Programs/" + name (the int plays no part): its
    // headers, every command and the block ends, so that it loads as the same program.
    // Returns the number of commands written, or -1 when nothing was written; the result
    // goes to the display and to the HVP clients ("N Cmds written").
    int WriteXMLFile(int unused, const char* name);
    // The one program file the controller writes (operator code 83), below "Data/Programs/".
    static constexpr char kStoredProgramFile[] = "storage01.xml";
    static void PrintStacks(const std::string label, std::stack<int> first, std::stack<int> second);
    void PrintCommands(int program);
    void DeleteAll();

    // --- Run cycle and run control ---
    // One robot-loop cycle: runs logic commands, plans and samples motions and writes the
    // joint set-points into state. Main and move-to interpreter return 0; the logic
    // interpreter returns 1 when its current command is a Cartesian motion. The cycle only
    // try-locks programMutex: a missed cycle is counted; it goes on along the path the last
    // cycle served (unless run control is changing it), else it keeps the set-points.
    int GetNextPosition(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // Run control from any thread, and from commands inside the cycle.
    void Start();
    void Pause(StopReason reason);
    void Stop(StopReason reason, const std::string& text);
    // Stops (stop on error) or pauses, then tells the error callback.
    void ErrorState(StopReason reason, bool resetOutputs, const std::string text);
    // Starts paused at commandIndex of the named program, loading it when needed;
    // std::runtime_error "program is running" or "could not load program".
    void StartAt(const std::string& programName, int commandIndex);
    static void StartAtInternal(IPO* ipo, int programIndex, int commandIndex);
    // When paused: the current motion is planned again from the actual position.
    void RestartCommand();

    // --- Stops raised on the cycle thread (the robot loop) ---
    // The loop never waits for programMutex. These halt the interpreter at once (it gives
    // no further set-points, and a Start in progress gives way) and carry the stop out at
    // once when the lock is free, else in the next cycle that finds it free. Of several
    // requests before that, the strongest is kept (error state over stop over pause). For
    // the cycle thread only.
    void PostPause(StopReason reason);
    // As PostPause, when the loop took this cycle's set-points back (they were never sent):
    // the path resumes from the ones before them.
    void PostPauseUnsent(StopReason reason);
    void PostStop(StopReason reason, const char* text);
    // The drives stood through a stall without set-points: the path goes on from the last
    // set-point they got, its rate from rest, ramped up within the joints' accelerations.
    // unsent: this cycle's set-points were taken back as well. Taken on by the next cycle
    // that serves the path, or by a halt before it. For the cycle thread only.
    void PostRestartFromRest(bool unsent);
    void PostErrorState(StopReason reason, bool resetOutputs, const char* text);
    // The loop's controlled halts: as PauseControlled and StopControlled (a moving motion
    // brakes along its path first), taken on at once when the lock is free, else by the next
    // cycle that finds it free; never blocking. Of several before that, a stop outranks a
    // pause; one asked for at once outranks both. For the cycle thread only.
    void PostPauseControlled(StopReason reason);
    void PostStopControlled(StopReason reason, const char* text);
    // Drops every program (as the move-to interpreter's DeleteAll: the program variables
    // stay) once the lock is free; halts at once.
    void PostDeleteAll();
    // Carries out what was posted, when programMutex is free now; the loop calls it every
    // cycle. Cycle thread only.
    void ServiceCycleRequests();
    // True from a Post until its request is carried out.
    bool IsHaltPending() const { return haltRequested.load(); }
    // Cycles that found programMutex held by another thread (they went on along the path
    // handed to the cycle, when there was one).
    long long GetMissedCycles() const { return missedCycles.load(); }
    // Late plans: a motion command whose plan was not there when the cycle needed it
    // stands still until it is (one log line per such stand-still). Episodes and the
    // cycles they stood still beyond the one a hand-over takes.
    long long GetLatePlanEpisodes() const { return latePlanEpisodes.load(); }
    long long GetLatePlanCycles() const { return latePlanCycles.load(); }
    // "USER", "PLC", ... for a stop reason; "" for an unknown one.
    static const char* StopReasonName(int reason);
    // Marks the calling thread as a cycle thread, which never sleeps: there Stop skips its
    // pause after the stop, DeleteAll does not wait for the planner, and Start does not
    // wait for the plans of the last run to end (the cycle re-arms the commands once they
    // have).
    static void SetNoStopWaitOnThisThread(bool noWait);
    static bool NoStopWaitOnThisThread();
    // Waits, holding no lock, until no planning thread of this interpreter runs (cancelling
    // them), at most 10 s.
    void WaitForPlannerIdle();
    // How often run control slept on the calling thread (planner waits, the pause after
    // Stop); for tests and diagnostics.
    static long long RunControlSleepsOnThisThread();

    // --- Controlled halts ---
    // Pause or stop along the path: a moving motion is run down to rest within every
    // joint's acceleration (the cycle ramps the path's rate to 0), then the pause or stop
    // is carried out. Not moving (nothing served, a logic command, planning), it is carried
    // out at the next cycle; not running, at once. A stop outranks a pause; a Start in
    // between cancels the halt and the motion ramps up again. From any thread.
    void PauseControlled(StopReason reason);
    void StopControlled(StopReason reason, const std::string& text);
    // From the request (a posted one included) until the pause or stop is carried out.
    bool IsControlledHaltPending() const { return controlledHaltPending.load() || controlledHaltPosted.load(); }
    // Carries a pending controlled halt out now, at rest or not (a posted one not yet taken
    // on is left to the cycle).
    void FinishControlledHalt();
    // Longest a controlled halt from full speed may take with these limits, ms, with margin.
    int ControlledHaltBoundMs() const;
    // Cycles this interpreter was asked for; a waiter sees whether the robot loop runs.
    long long GetCycleCount() const { return cycleCount.load(); }
    // Rate the current path runs at (1 as planned): override, ramps and halts included.
    double GetPathRate() const { return pathRate.load(); }

    // Steps of the cycle; the caller holds programMutex.
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    int InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    void HandleResult(int result);
    void PreparePath(DataTypes::RobotState* state);

    // --- Teach-in ---
    // Each appends one command to program 0 (created as "new.xml" when nothing is loaded)
    // and links it where the program ends (behind a closing block, its opener). A channel outside 0..63, a joint count outside
    // 0..9, a non-finite or negative value, or no kinematic: logged, nothing appended.
    // Motion commands get acceleration 40, smoothing 20 and the abort condition "false".
    void AddCommandJoint(int number, int count, const float* joints, float velPercent);
    void AddCommandRelativeJoint(int number, int count, const float* deltas, float velPercent);
    void AddCommandRelativeLinear(int number, float x, float y, float z, float velocity);
    void AddCommandRelativeTool(int number, float x, float y, float z, float velocity);
    // velPercent is a percent of 150 mm/s.
    void AddCommandLinear(int number, float x, float y, float z, float a, float b, float c, float e1, float e2,
                          float e3, float velPercent);
    void AddCommandDIO(int number, int channel, bool state);
    void AddCommandGripper(int number, const float* gripper);
    void AddCommandWait(int number, long milliseconds);
    void TouchUpLastCommand();

    // --- Direct moves ---
    // Each deletes every program, then installs one unnamed program holding one move; the
    // caller starts it. A velocity of 0.001 or less only deletes; a refused move (no
    // kinematic, non-finite values) leaves the interpreter empty.
    void MoveJoint(const float* joints, float velPercent);
    void MoveLinear(DataTypes::Vector3 position, DataTypes::Vector3 orientation, DataTypes::Vector3 external,
                    float velocity);
    void MoveRelativeJoint(const float* deltas, float velPercent);
    // The rotation is kept with the move but a relative move never turns the tool.
    void MoveRelativeBase(DataTypes::Vector3 translation, DataTypes::Vector3 rotation, DataTypes::Vector3 external,
                          float velocity);
    void MoveRelativeTool(DataTypes::Vector3 translation, DataTypes::Vector3 rotation, DataTypes::Vector3 external,
                          float velocity);

    // --- Program information and files ---
    // The active program's name and command count and the current point; untouched when
    // nothing is loaded.
    void GetProgramInformation(std::string* name, int* count, int* point) const;
    // What the robot loop last read of the program information; the loop keeps it.
    struct ProgramInfoSeen {
        std::uint64_t generation = 0;  // of the names and counts; 0: nothing read yet
        int activeProgram = -1;
        bool loaded = false;
    };
    // The robot loop's read, with GetProgramInformation's outputs. It never waits: name and
    // count are copied only when the programs or the active program changed since seen
    // (the name assigned into the caller's string, whose storage is reused), and when the
    // names are being replaced just then they keep their values until the next call. The
    // point is written on every call while programs are loaded.
    void ReadProgramInformation(ProgramInfoSeen& seen, std::string* name, int* count, int* point) const;
    // Removes a program file below Data/Programs/; a name leaving that folder is refused.
    void DeleteProgramFile(const char* fileName);

    // --- Program browser (entries are paths relative to Data/Programs/) ---
    // Lists the browser directory ("../" first below the root, no hidden entries, sorted),
    // stores and returns the entry count and gives the entry at index or "n/a". 0 and out
    // untouched when the directory cannot be opened.
    int GetFilename(int index, std::string* out);
    // The selected entry; "storage01.xml" when the listing fails.
    std::string GetCurrentProgShowName();
    void SendCurrentProgShowName();
    void ProgShowCntIncrease();
    void ProgShowCntDecrease();
    bool IsSelectedEntryAFile();
    // A name that stays below Data/Programs/ and names a regular file there.
    static bool IsProgramFile(const std::string& name);
    void GotoBasedir();
    // "../" or ".." goes up and restores the selection there; any other path must be an
    // existing folder below Data/Programs/ (false and logged otherwise).
    bool SetProgPath(const std::string& path);
    // A name ending in "/" changes the directory (-1); any other stops, deletes and loads
    // it (LoadProgram's answer). An unsafe name or folder: 2, nothing changed.
    int LoadDirectoryOrProgram(const std::string& entry);
    // The selected entry; "n/a" changes nothing and answers 2.
    int LoadCurrentDirectoryOrProgram();
    std::string GetBrowserDirectory() const;

    // --- Wiring (set-up, before the loop and the servers run) ---
    IpoType GetType() const { return type; }
    const std::string& GetName() const { return name; }
    void SetName(const std::string& value) { name = value; }
    // The interpreter that Pause and Stop commands of this one's programs act on.
    void SetMainInterpreter(IPO* main) { mainInterpreter = main; }
    // Result events (acknowledge, pause, end, error); null: none.
    void SetResultCallback(ResultCallback callback) { resultCallback.store(callback); }
    ResultCallback GetResultCallback() const { return resultCallback.load(); }
    void SetErrorCallback(ErrorCallback callback, void* context) {
        errorCallback = callback;
        errorCallbackContext = context;
    }
    void SetStateMachine(ProgramStopInterface* machine) { stateMachine = machine; }
    Programs::ProgramMemory* GetMemory() const { return memory; }
    // The planner (null before InitPathGen); it owns its kinematic copy.
    PathGenerator* GetPathGenerator() const { return pathGenerator.get(); }

    // --- Run state as other threads read it ---
    ReplayMode GetReplayMode() const { return replayMode.load(); }
    void SetReplayMode(ReplayMode mode) { replayMode.store(mode); }
    // The program counter: -1 stopped, else the command index in the active program.
    int GetCurrentPoint() const { return currentPoint.load(); }
    int GetActiveProgram() const { return activeProgram.load(); }
    StopReason GetLastStopReason() const { return lastStopReason.load(); }
    // The browser's selected entry and the entry count of its last listing.
    int GetBrowserSelection() const { return browserSelection.load(); }
    void SetBrowserSelection(int index) { browserSelection.store(index); }
    int GetBrowserEntryCount() const { return browserEntryCount.load(); }

    // --- Looking in: the program writer, diagnostics and tests ---
    // A copy of the loaded programs (main first, then its sub-programs), taken under the
    // interpreter's lock; the commands are the interpreter's own, shared.
    std::vector<RobotProgram> CopyPrograms() const;
    // Runs reader on the loaded programs under the interpreter's lock, for a look at the
    // commands while other threads may change them (teach-in links them). The reader must
    // not call back into the interpreter.
    void ReadPrograms(const std::function<void(const std::vector<RobotProgram>&)>& reader) const;
    // Replaces what is loaded by programs built in memory (main first), linked as they are;
    // the names and counts readers get follow. No file, no checks: the caller stops first.
    void InstallPrograms(std::vector<RobotProgram> programs);
    // The interpreter's lock (programs and cycle state), not yet taken. Whoever holds it
    // holds back loads, run control and teach-in, while the robot loop only try-locks it (a
    // missed cycle). A test holds it to show who waits for it and who does not; a bench
    // holds it around PreparePath, which needs it held.
    [[nodiscard]] std::unique_lock<std::mutex> InterpreterLock() const {
        return std::unique_lock<std::mutex>(programMutex, std::defer_lock);
    }
    // The lock of the names and counts readers get, not yet taken; the robot loop's
    // ReadProgramInformation never waits for it.
    [[nodiscard]] std::unique_lock<std::mutex> InfoLock() const {
        return std::unique_lock<std::mutex>(infoMutex, std::defer_lock);
    }
    // The clock of the pass timing (start time, restart wait, last duration); the steady
    // clock unless replaced. Set before the interpreter runs.
    using TimeSource = std::chrono::steady_clock::time_point (*)();
    void SetTimeSource(TimeSource source) { timeSource = source; }
    // StartAt calls still waiting on their own thread for a load.
    int GetPendingStartAts() const { return startAtThreads.load(); }
    // The command whose plan was requested last (-1 none), the time along the current path
    // (us) and the wait before a restarted pass goes on (ms); taken under the interpreter's
    // lock.
    int GetPreparedPoint() const;
    std::int64_t GetPathTime() const;
    int GetRestartWaitMs() const;
    // Limits the commands are set up with (InitJointMaxValues).
    double GetCartesianMaxVelocity() const { return cartesianMaxVelocity; }
    double GetJointMaxVelocity(int joint) const { return jointMaxVelocities[joint]; }
    double GetJointAcceleration(int joint) const { return jointAccelerations[joint]; }
    // The offsets the commands read: ApplyPendingOffsets' copy, 9 joint values and x, y, z,
    // a, b, c. Every command of this interpreter points at these arrays.
    const float* GetAppliedJointOffsets() const { return jointOffset; }
    const float* GetAppliedCartesianOffsets() const { return cartesianOffset; }
    IPO* GetMainInterpreter() const { return mainInterpreter; }
    // Most programs (main and sub-programs) one load takes.
    int GetMaximumPrograms() const { return maximumPrograms; }
    bool GetIgnoreConsistencyCheck() const { return flagIgnoreConsistencyCheck.load(); }
    // The loaded programs hold plug-in commands: Start starts the plug-ins first.
    bool NeedsPlugins() const { return pluginsNeeded.load(); }

private:
    friend class IpoInternals;

    const IpoType type;
    std::string name = "IPO";
    IPO* mainInterpreter = this;
    std::atomic<ResultCallback> resultCallback{nullptr};
    ErrorCallback errorCallback = nullptr;
    void* errorCallbackContext = nullptr;
    std::function<void(bool)> runStateCallback;
    std::atomic<ReplayMode> replayMode{REPLAY_REPEAT};
    int maximumPrograms = 200;
    std::atomic<bool> replayRunning{false};
    Programs::ProgramMemory* memory = nullptr;
    std::atomic<double> velocityLimit{-1.0};  // mm/s, negative: no limit
    std::chrono::steady_clock::time_point startTime;  // this and the restart wait: programMutex
    int restartWaitMs = 0;
    std::atomic<std::int64_t> lastProgramDurationNs{0};
    std::atomic<bool> stopOnError{true};
    std::atomic<StopReason> lastStopReason{STOP_SHUTDOWN};
    std::atomic<bool> flagIgnoreConsistencyCheck{false};
    // Index 0 is the main program, the others its sub-programs. Guarded by programMutex;
    // the robot loop only try-locks it.
    std::vector<RobotProgram> programs;
    mutable std::mutex programMutex;
    // Guards the names and counts for readers (below); held only for copies, taken after
    // programMutex where both are held.
    mutable std::mutex infoMutex;
    std::atomic<int> activeProgram{0};
    ProgramStopInterface* stateMachine = nullptr;
    // Browser directory and parent stack are guarded by browserMutex (held for copies
    // only); the selection is written by the Modbus map as well.
    std::string browserDirectory;  // "" at the root, else ending in "/"
    std::atomic<int> browserSelection{0};
    std::atomic<int> browserEntryCount{0};
    std::stack<int> browserParentStack;
    mutable std::mutex browserMutex;
    std::atomic<int> loadedPointCount{0};
    std::atomic<int> currentPoint{-1};
    int lastAcknowledgedPoint = -1;
    int lastAcknowledgedProgram = 0;
    std::atomic<int> velocitySetting{-1};
    double cartesianMaxVelocity = 100.0;      // mm/s
    double jointMaxVelocities[Command::maxJoints] = {10.0, 10.0, 10.0, 10.0, 10.0,
                                                     10.0, 10.0, 10.0, 10.0};
    double jointAccelerations[Command::maxJoints] = {};
    double jointJerks[Command::maxJoints] = {};
    // What the commands read (planning thread); changed only by ApplyPendingOffsets.
    float jointOffset[Command::maxJoints] = {};
    float cartesianOffset[6] = {};
    IpoCommandAccess commandAccess;  // declared before the generator, which uses it
    std::unique_ptr<PathGenerator> pathGenerator;
    // Cycle state, guarded by programMutex like the program list. What the cycle serves of
    // a running plan (these fields, the planner's serving side) is changed only with
    // servedPathMutex held as well, taken after programMutex: a cycle that finds
    // programMutex held by a reader goes on along the path it was handed.
    mutable std::mutex servedPathMutex;
    // The last cycle that held the locks served a path that goes on (servedPathMutex);
    // anyone else taking servedPathMutex takes the hand-over back.
    bool pathHandedToCycle = false;
    int preparedPoint = -1;
    std::int64_t pathTime = 0;  // microseconds; 64 bits so no program wraps it
    // The path's rate, ramped by the cycle (override, controlled halts), and the path-time
    // step of the last cycle, microseconds.
    PathRateRamp rateRamp;
    std::int64_t lastPathStep = 0;
    std::int64_t stepBeforeLast = 0;  // the path-time step of the cycle before the last
    // A restart from rest the loop posted: the path-time steps it takes back (0 none, 1 the
    // last, 2 the last two).
    std::atomic<int> restSteps{0};
    // This cycle's GetNextPosition advanced the path (cycle thread only).
    bool pathSteppedThisCycle = false;
    // With programMutex (or servedPathMutex) held: carries a posted restart from rest out.
    void ApplyRestLocked();
    // A controlled halt waiting for the path to come to rest; guarded by programMutex,
    // the flag readable without it.
    struct ControlledHalt {
        bool stop = false;
        StopReason reason = STOP_USER;
        char text[256] = {};
    };
    ControlledHalt controlledHalt;
    std::atomic<bool> controlledHaltPending{false};
    std::atomic<long long> cycleCount{0};
    std::atomic<double> pathRate{0.0};
    // With programMutex held: carries the pending controlled halt out.
    void ApplyControlledHaltLocked();
    // With programMutex held: a controlled halt asked for (braking when moving).
    void PauseControlledLocked(StopReason reason);
    void StopControlledLocked(StopReason reason, const char* text);
    // The loop's posted controlled halt; the slot is the cycle thread's own, the flag is
    // raised after it is written.
    ControlledHalt postedHalt;
    std::atomic<bool> controlledHaltPosted{false};
    // Cycle thread, programMutex held: turns a posted controlled halt into a pending one.
    void TakePostedHaltLocked();
    // Carries out what was posted when the lock is free; unserved: also a controlled halt
    // braking on an interpreter the loop no longer cycles.
    void ServiceRequests(bool unserved);
    // Calls of ServiceCycleRequests since the last GetNextPosition: an interpreter the loop
    // no longer cycles holds its set-points, so a halt braking there is carried out.
    int unservedCycles = 0;
    // Set by a Start that could not wait for the last run's plans: the cycle re-arms every
    // command once they have ended, before running or planning any.
    bool reinitPending = false;
    // The main program has come to its end but the robot not yet to its last set-points:
    // the end is reported once it has (guarded by programMutex).
    std::atomic<TargetCheck*> targetCheck{nullptr};
    bool endPending = false;
    std::atomic<bool> pluginsNeeded{false};
    std::atomic<bool> loading{false};
    std::atomic<bool> lastLoadFailed{false};
    TimeSource timeSource = &std::chrono::steady_clock::now;
    // Bumped by every stop and DeleteAll: a command result computed before is dropped.
    std::atomic<std::uint64_t> runGeneration{0};
    std::atomic<long long> missedCycles{0};
    // Cycles the current motion command has waited for its plan, its request's cycle
    // included (programMutex), and the late plans so far.
    int planWaitCycles = 0;
    int planWaitLateMs = 0;  // of the cycles after the request's
    std::atomic<long long> latePlanEpisodes{0};
    std::atomic<long long> latePlanCycles{0};
    // The successor an abort condition chose while the path was moving: the path brakes
    // to rest first (programMutex); -1 when none.
    int abortSuccessor = -1;
    // StartAt threads still waiting for a load; the destructor waits for them.
    std::atomic<int> startAtThreads{0};

    // Teach-in: appends to program 0 under programMutex and publishes its count.
    void AppendTaughtCommand(std::shared_ptr<Command> command);
    // Direct moves: installs one unnamed program holding the command.
    void InstallMove(std::shared_ptr<Command> command);
    // DeleteAll's change of the list and counters, with programMutex held; the old list and
    // names are moved into the arguments so they are freed after the lock is released.
    void DropProgramsLocked(std::vector<RobotProgram>& old, std::vector<ProgramSummary>& oldSummaries,
                            std::string& oldName);
    // DeleteAll's steps after the lock is released.
    void AfterProgramsDropped();
    // A request of the cycle thread (see PostStop); cycle thread only.
    enum CycleRequestKind : int { kCycleNone = 0, kCyclePause = 1, kCycleStop = 2, kCycleErrorState = 3 };
    struct CycleRequest {
        CycleRequestKind kind = kCycleNone;
        StopReason reason = STOP_USER;
        bool resetOutputs = false;
        bool deleteAll = false;
        bool unsent = false;  // the last cycle's set-points were taken back
        char text[256] = {};
    };
    void Post(CycleRequestKind kind, StopReason reason, bool resetOutputs, const char* text);
    // With programMutex held by the cycle thread: carries the request out.
    void ApplyCycleRequestLocked();
    CycleRequest cycleRequest;
    std::atomic<bool> haltRequested{false};

    // LoadXMLFile2 on the given list (the loader's own).
    int LoadXMLFile2Into(std::vector<RobotProgram>& list, int index, const std::string& name,
                         bool quiet, int parent);
    // Raises the loading flag after the checks of LoadProgram; 0 accepted, 2 refused.
    int AcceptLoad(const std::string& name, bool quiet);
    // The loading thread's body after the flag is up; lowers it at the end.
    void RunLoad();
    // Replaces the program list by list and publishes names and counts.
    void Install(std::vector<RobotProgram>&& list, int loadedIndex);
    static std::vector<ProgramSummary> Summarise(const std::vector<RobotProgram>& list);
    void LogOffsets(bool reset, const float* values) const;

    std::unique_ptr<PluginFramework::PluginManager> pluginManager;
    std::atomic<int> programCount{0};

    // Names and counts for readers, guarded by infoMutex.
    std::string programFileToLoad;
    bool quietFlag = false;
    std::string loadedProgramName;
    std::vector<ProgramSummary> summaries;
    // Raised with every change of the summaries, under infoMutex; starts above 0.
    std::atomic<std::uint64_t> infoGeneration{1};

    mutable std::mutex offsetMutex;
    float pendingOffsets[kNrOffsets] = {};
};
