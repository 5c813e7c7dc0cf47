#pragma once

// Abstract planner behind every interpreter. A request is: SetFirstCmd (first motion
// command and start state), SetNextCmd for the commands blended into it, then
// ComputePathStartThread, which hands it to the generator's planning thread. The robot
// loop polls IsPathAvailable and then reads one set-point per cycle with GetJointPosition.
// The loop never waits for the planner: TryTakeForRequest tells it whether the generator
// is free for a new request now.

#include "core/RobotState.h"
#include "motion/HVPEventType.h"
#include "motion/PathCommandAccess.h"

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RobotKinematic;

// Per-joint acceleration values of the joint-space planner.
class AccHandler {
public:
    AccHandler() = default;
    AccHandler(float base, float factor);

    // acc[j] = accBase[j] * percent / 100; the argument is not used.
    void RequestAcc(float value);
    void ResetAcc();

    float acc[9] = {};
    float percent = 100.0f;
    float accBase[9] = {};
    float factor = 0.0f;
};

class PathGenerator {
public:
    using ResultCallback = void (*)(HVPEventType, int, int, const std::string&);

    // Bounds of the look-ahead that sizes the command lists.
    static constexpr int kMinLookAhead = 1;
    static constexpr int kMaxLookAhead = 100;
    // Retry period of the pre-empting try-lock.
    static constexpr int kLockRetryUs = 50000;
    // SetFirstCmd runs on the robot-loop thread: it retries far more often than a planning
    // thread, so it waits only until the running computation has seen the cancel flag.
    static constexpr int kPreemptRetryUs = 200;

    explicit PathGenerator(int lookAhead);
    // Cancels and waits for the generator's planning threads.
    virtual ~PathGenerator();
    PathGenerator(const PathGenerator&) = delete;
    PathGenerator& operator=(const PathGenerator&) = delete;

    // Plans cmds[0 .. cmdCount-1] from the start state; planning thread, mutex held.
    // Polls cancelRequested, sets pathAvailable when the plan is complete, throws faults.
    virtual void ComputePath() = 0;
    // Cycle side: joints at path time tUs; -1 while the path runs, then the successor
    // index of the last planned command.
    virtual int GetJointPosition(std::int64_t tUs, float* joints, int* cmdIndex) = 0;
    virtual void InitVelAcc(float* jointVel, float* jointAcc, float* jointAccInc, double cartVel,
                            double cartAcc, double cartAccInc, double oriVel, double oriAcc,
                            double oriAccInc) = 0;
    virtual void Init(bool optimize, int slicingMs, bool quiet) = 0;
    virtual void SetFirstCmd(std::shared_ptr<Command> command, DataTypes::RobotState* state,
                             int index, int successor) = 0;
    virtual void SetNextCmd(std::shared_ptr<Command> command, int index, int successor);

    // Loop side, before SetFirstCmd: true when no computation holds the generator; it is
    // then the caller's until its SetFirstCmd returns, which takes it without waiting.
    // False when a computation holds it: that one is asked to give up, and the caller asks
    // again in a later cycle. Never waits.
    bool TryTakeForRequest();
    // Hands the current request to the generator's planning thread, which plans it unless
    // a newer one has been started meanwhile. The request counts as running from this call
    // on, so the caller never requests it a second time. Allocates nothing and never waits.
    void ComputePathStartThread();

    void SetPathUnavailable() { pathAvailable.store(false, std::memory_order_release); }
    // Acquire: a true result makes the published plan visible to the caller.
    bool IsPathAvailable() const { return pathAvailable.load(std::memory_order_acquire); }
    int GetLookAhead() const { return lookAhead; }
    // Changes the look-ahead within the size the lists got at construction.
    void SetLookAhead(int value);
    // True from ComputePathStartThread until the planning thread has finished every request
    // started.
    bool IsThreadRunning() const { return finishedSeq.load() < startedSeq.load(); }

    // The program commands are read through this object; it must outlive the generator.
    void SetCommandAccess(const PathCommandAccess* access) { commandAccess = access; }

    // Asks a running computation to give up (it polls the flag).
    void RequestCancel() { cancelRequested.store(true); }
    // Holds every request back this long before it is planned, as a starved planner would
    // (0: not at all). Set from BELVANTO_PLAN_DELAY_MS at construction; for tests.
    void HoldBack(std::chrono::milliseconds delay) { holdBackMs.store(delay.count()); }
    static constexpr const char* kHoldBackEnvironment = "BELVANTO_PLAN_DELAY_MS";
    // The lock every plan is computed under, not yet taken. Whoever holds it stands for a
    // computation that does not give up: the planning thread waits for it, TryTakeForRequest
    // answers false and SetFirstCmd retries until it is let go. A test holds it to show who
    // waits for a busy planner and who does not.
    [[nodiscard]] std::unique_lock<std::mutex> PlanningLock() {
        return std::unique_lock<std::mutex>(mutex, std::defer_lock);
    }
    // 0 planned or nothing planned yet, -1 the request failed.
    int GetResult() const { return result.load(); }
    void ClearResult() { result.store(0); }
    // Where the generator sends its events (the interpreter's callback); null: none.
    void SetResultCallback(ResultCallback callback) { resultCallback.store(callback); }
    // The generator's own copy of the robot kinematic; set before planning, never while a
    // plan is computing.
    void SetKinematic(std::unique_ptr<RobotKinematic> copy);
    const RobotKinematic* GetKinematic() const { return kinematic.get(); }
    // The per-joint accelerations the joint planner plans with: InitVelAcc's, each at least
    // 5, scaled by a command's percent.
    const AccHandler& GetAccelerations() const { return accHandler; }

    static float signum(float value);
    static long maximum(long a, long b);

protected:
    // The generator family shares the request lists and the flags below.
    int lookAhead;
    std::atomic<bool> pathAvailable{false};
    std::unique_ptr<RobotKinematic> kinematic;  // private copy of the robot's kinematic
    int nJoints = 9;
    int cmdCount = 0;
    std::vector<std::shared_ptr<Command>> cmds;
    std::vector<float> times;
    std::vector<int> cmdIndices;
    std::vector<int> successors;
    bool quiet = true;
    bool debug = false;
    std::atomic<bool> optimize{false};
    std::mutex mutex;
    std::atomic<bool> cancelRequested{false};
    std::atomic<int> result{0};
    AccHandler accHandler;

    // Takes the mutex for a new request: at once after a TryTakeForRequest that succeeded,
    // else while the try-lock fails, set cancelRequested and retry after retryUs, so a
    // running computation gives up.
    void LockPreempting(int retryUs = kLockRetryUs);
    // With the mutex held: starts a new request with its first command. An older request
    // that has not started computing yet is then never computed.
    void BeginRequest(std::shared_ptr<Command> command, int index, int successor);
    // With the mutex held, on the planning thread: an error event to send once the mutex
    // is released, so the receiver can never block the next request.
    void DeferErrorEvent(int commandIndex, int programIndex, const std::string& text);
    // With the mutex held, on the planning thread: the request ends before anything is
    // served because a target fails the kinematic (code): the robot does not start toward
    // it. Logs and sends "Kinematic error: " and the code's text; result -1.
    void RefuseTarget(int code);
    // The command access; std::logic_error when none is set.
    const PathCommandAccess& Access() const;
    // The kinematic copy; std::logic_error when none is set.
    RobotKinematic& Kinematic() const;
    // Cancels the planning thread's computation and ends the thread. Derived destructors
    // call it first, before their own members go away.
    void StopThreads();

private:
    struct DeferredEvent {
        bool pending = false;
        int commandIndex = 0;
        int programIndex = 0;
        std::string text;
    };

    // The planning thread: sleeps until a request is started, plans the newest one.
    void threadPathGeneration();
    // With nothing held: plans request `started` if it is still the newest one.
    void PlanRequest(std::uint64_t started);

    std::atomic<ResultCallback> resultCallback{nullptr};
    const PathCommandAccess* commandAccess = nullptr;
    // Sequence number of the newest request; bumped with the mutex held.
    std::atomic<std::uint64_t> requestSeq{0};
    // Newest request the planning thread has planned (mutex held).
    std::atomic<std::uint64_t> plannedSeq{0};
    // Newest request started, and newest the planning thread has finished with.
    std::atomic<std::uint64_t> startedSeq{0};
    std::atomic<std::uint64_t> finishedSeq{0};
    // The thread that took the mutex in TryTakeForRequest, until its SetFirstCmd.
    std::atomic<std::thread::id> takenBy{std::thread::id()};
    DeferredEvent deferredEvent;  // mutex held
    // Wakes the planning thread; posting never blocks.
    sem_t wake;
    std::atomic<bool> stopping{false};
    std::atomic<long long> holdBackMs{0};
    std::thread planner;
};
