/*
 * Plans motion requests on a planner thread while another thread, such as the robot loop, fills
 * them and starts them. A request is built with BeginRequest and its first command, extended with
 * SetNextCmd up to lookAhead commands in all, and started with ComputePathStartThread, which
 * records its sequence number and wakes the planner through the semaphore. requestSeq, startedSeq,
 * finishedSeq and plannedSeq let the planner skip every request except the newest and plan each
 * one at most once. Callers take the mutex through TryTakeForRequest or LockPreempting, which set
 * cancelRequested to cut a running plan short. Errors are kept as one deferred event and handed to
 * the result callback after the mutex is released.
 */
#include "motion/PathGenerator.h"

#include "core/LogSingleton.h"
#include "kinematics/KinematicErrorTexts.h"
#include "kinematics/RobotKinematic.h"
#include "core/ThreadName.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

// Every joint starts with no acceleration, base as its reference value, and 100 percent.
AccHandler::AccHandler(float base, float factorValue) : percent(100.0f), factor(factorValue) {
    for (int j = 0; j < 9; ++j) {
        acc[j] = 0.0f;
        accBase[j] = base;
    }
}

void AccHandler::RequestAcc(float /*value*/) {
    // The argument is ignored: a base of 2 at 50 percent gives 1.
    for (int j = 0; j < 9; ++j) acc[j] = accBase[j] * percent / 100.0f;
}

void AccHandler::ResetAcc() {
    for (float& a : acc) a = 0.0f;
}

namespace {

// A look-ahead of 0 or less would leave no room for the first command, a huge one
// would size the lists without bound.
int ClampLookAhead(int requested) {
    int value = requested;
    if (value < PathGenerator::kMinLookAhead) value = PathGenerator::kMinLookAhead;
    if (value > PathGenerator::kMaxLookAhead) value = PathGenerator::kMaxLookAhead;
    // A message is logged only when the value had to change.
    if (value != requested) {
        LogSingleton::instance()->addFormat(
            "PathGen: LookAhead %d out of range %d..%d, using %d", requested,
            PathGenerator::kMinLookAhead, PathGenerator::kMaxLookAhead, value);
    }
    return value;
}

void SleepRetry(int us = PathGenerator::kLockRetryUs) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

}  // namespace

// The command lists are sized once, from the clamped look-ahead plus one; times holds two entries
// per slot.
PathGenerator::PathGenerator(int lookAheadValue)
    : lookAhead(ClampLookAhead(lookAheadValue)),
      cmds(lookAhead + 1),
      times(2 * (lookAhead + 1), 0.0f),
      cmdIndices(lookAhead + 1, 0),
      successors(lookAhead + 1, 0) {
    // A positive whole number of ms in this variable holds every plan back by that long; anything
    // that parses to 0 or less is ignored. The static flag makes the message appear once per
    // process, not once per generator.
    if (const char* hold = std::getenv(kHoldBackEnvironment)) {
        const long long ms = std::strtoll(hold, nullptr, 10);
        if (ms > 0) {
            holdBackMs.store(ms);
            static std::atomic<bool> told{false};
            if (!told.exchange(true)) {
                LogSingleton::instance()->addFormat("PathGen: every plan held back %lld ms (%s)", ms,
                                                    kHoldBackEnvironment);
            }
        }
    }
    // The count starts at 0, so the planner sleeps until the first post; the semaphore is set up
    // before the thread that waits on it starts.
    sem_init(&wake, 0, 0);
    try {
        planner = std::thread(&PathGenerator::threadPathGeneration, this);
    } catch (const std::system_error& e) {
        // Without a thread, planner is not joinable: ComputePathStartThread then refuses requests,
        // and StopThreads has nothing to join.
        LogSingleton::instance()->addFormat("PathGen: could not start planning thread: %s", e.what());
    }
}

PathGenerator::~PathGenerator() {
    StopThreads();
    sem_destroy(&wake);
}

// Does nothing when there is no thread or it was already joined, so a second call is harmless.
void PathGenerator::StopThreads() {
    if (!planner.joinable()) return;
    // stopping is set before the post so the woken planner sees it, and cancelRequested cuts short
    // any plan or hold-back in progress.
    stopping.store(true);
    cancelRequested.store(true);
    sem_post(&wake);
    planner.join();
}

void PathGenerator::SetNextCmd(std::shared_ptr<Command> command, int index, int successor) {
    // Slot 0 comes from BeginRequest. With lookAhead 4 there are slots 0 .. 3, and a fifth command
    // is logged and dropped.
    if (cmdCount < GetLookAhead()) {
        cmds[cmdCount] = std::move(command);
        cmdIndices[cmdCount] = index;
        successors[cmdCount] = successor;
        ++cmdCount;
    } else {
        LogSingleton::instance()->addFormat(
            "PathGen: Could not set Position, look-ahead is limited to %d", GetLookAhead());
    }
}

void PathGenerator::SetLookAhead(int value) {
    // The lists were sized by the constructor, so the look-ahead can shrink but never grow beyond
    // the value chosen there; no message is logged here.
    int limit = static_cast<int>(cmdIndices.size()) - 1;
    lookAhead = value < kMinLookAhead ? kMinLookAhead : (value > limit ? limit : value);
}

float PathGenerator::signum(float value) {
    // NaN compares false both ways, so it gives 0.
    if (value > 0.0f) return 1.0f;
    if (value < 0.0f) return -1.0f;
    return 0.0f;
}

long PathGenerator::maximum(long a, long b) { return a > b ? a : b; }

// On success the mutex stays locked, with the caller recorded in takenBy, and a second call from
// the same thread succeeds without locking again. If the planner holds the mutex, it is asked to
// cancel and false comes back so the caller can retry.
bool PathGenerator::TryTakeForRequest() {
    const std::thread::id self = std::this_thread::get_id();
    if (takenBy.load() == self) return true;
    if (!mutex.try_lock()) {
        cancelRequested.store(true);
        return false;
    }
    takenBy.store(self);
    return true;
}

void PathGenerator::LockPreempting(int retryUs) {
    std::thread::id self = std::this_thread::get_id();
    // A thread that already holds the mutex through TryTakeForRequest hands it over here: takenBy
    // is cleared and the lock stays held.
    if (takenBy.compare_exchange_strong(self, std::thread::id())) return;
    // Each failed try renews the cancel request, then waits retryUs before trying again.
    while (!mutex.try_lock()) {
        cancelRequested.store(true);
        SleepRetry(retryUs);
    }
}

void PathGenerator::BeginRequest(std::shared_ptr<Command> command, int index, int successor) {
    // A new number makes the planner drop any older request it has not yet planned, and the list
    // restarts with this command alone.
    requestSeq.fetch_add(1);
    cmds[0] = std::move(command);
    cmdIndices[0] = index;
    successors[0] = successor;
    cmdCount = 1;
}

void PathGenerator::DeferErrorEvent(int commandIndex, int programIndex, const std::string& text) {
    // There is only one slot, so a second error before delivery replaces the first.
    deferredEvent.pending = true;
    deferredEvent.commandIndex = commandIndex;
    deferredEvent.programIndex = programIndex;
    deferredEvent.text = text;
}

void PathGenerator::RefuseTarget(int code) {
    SetPathUnavailable();
    // A request a newer one or the end of its run has cancelled reports nothing.
    if (cancelRequested.load()) return;
    const std::string text = "Kinematic error: " + KinematicErrorText(code);
    LogSingleton::instance()->addFormat("PathGen: target refused before motion: %s", text.c_str());
    DeferErrorEvent(-1, -1, text);
    result.store(-1);
    SetPathUnavailable();
}

const PathCommandAccess& PathGenerator::Access() const {
    // If this is raised inside ComputePath, PlanRequest's std::exception handler turns it into an
    // error event.
    if (commandAccess == nullptr) throw std::logic_error("PathGen: no command access set");
    return *commandAccess;
}

void PathGenerator::SetKinematic(std::unique_ptr<RobotKinematic> copy) { kinematic = std::move(copy); }

RobotKinematic& PathGenerator::Kinematic() const {
    if (!kinematic) throw std::logic_error("PathGen: no kinematic set");
    return *kinematic;
}

void PathGenerator::ComputePathStartThread() {
    LogSingleton* log = LogSingleton::instance();
    if (debug) log->add("PathGen: computing path in seperate Thread...");
    // The optimize flag is read now, when the request starts, not later when it is planned.
    optimize.store(log->get_pathGeneratorFlagOptimize());
    if (!planner.joinable()) {
        log->add("PathGen: no planning thread, the request is not planned");
        result.store(-1);
        return;
    }
    // No computation runs now (the request's SetFirstCmd has had the mutex): a cancel asked
    // of an older one does not hold for this request.
    cancelRequested.store(false);
    // Marks this request as started. Several posts before the planner wakes leave extra counts on
    // the semaphore, which the planner finds already planned and passes over.
    startedSeq.store(requestSeq.load());
    sem_post(&wake);
}

void PathGenerator::threadPathGeneration() {
    NameThisThread("PathPlanner");
    // The planner runs at normal priority, whatever thread created the generator, as a
    // batch thread: woken by a request, it does not preempt the thread that woke it (the
    // robot loop).
    sched_param normal{};
    // Both policies accept priority 0 only, and SCHED_OTHER is the fallback if SCHED_BATCH is
    // refused.
    normal.sched_priority = 0;
    if (pthread_setschedparam(pthread_self(), SCHED_BATCH, &normal) != 0) {
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    }
    for (;;) {
        // Only an interrupted wait is retried.
        while (sem_wait(&wake) != 0 && errno == EINTR) {
        }
        if (stopping.load()) break;
        // Every request started since the last wake-up; only the newest is planned.
        for (std::uint64_t started = startedSeq.load(); started > finishedSeq.load() && !stopping.load();
             started = startedSeq.load()) {
            PlanRequest(started);
            finishedSeq.store(started);
        }
    }
    // Whatever was started and not planned is over.
    finishedSeq.store(startedSeq.load());
}

void PathGenerator::PlanRequest(std::uint64_t started) {
    LogSingleton* log = LogSingleton::instance();
    const long long hold = holdBackMs.load();
    if (hold > 0) {
        // Held back: a newer request, a cancel or the end of the generator cuts it short.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold);
        auto over = [this, started] {
            return stopping.load() || cancelRequested.load() || startedSeq.load() != started;
        };
        // Polls every millisecond so that a newer request or a cancel ends the wait quickly.
        while (std::chrono::steady_clock::now() < until && !over()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (over()) return;
    }
    DeferredEvent event;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Plan each request once, and only the newest one: lists of a request begun and not
        // yet started are not planned.
        if (requestSeq.load() != started || plannedSeq.load() >= started) return;
        if (debug) {
            log->add(optimize.load() ? "Starting PathGen thread with optimization..."
                                     : "Starting PathGen thread WITHOUT optimization...");
        }
        // Recorded before ComputePath, so a request that throws is not planned again.
        plannedSeq.store(started);
        char text[1024];
        bool failed = false;
        try {
            // A limit or box the robot took since the last plan applies to this one.
            if (kinematic) kinematic->RefreshLimitsAndBox();
            ComputePath();
        } catch (const std::invalid_argument& e) {
            log->addFormat("Invalid argument during path generation: %s", e.what());
            // snprintf truncates long messages to fit the 1024-byte buffer.
            std::snprintf(text, sizeof text, "PathGen ERROR: %s", e.what());
            failed = true;
        } catch (const std::exception& e) {
            log->addFormat("Exception during path generation: %s", e.what());
            std::snprintf(text, sizeof text, "PathGen ERROR: %s", e.what());
            failed = true;
        } catch (int code) {
            log->addFormat("int-exception during path generation: %d", code);
            std::snprintf(text, sizeof text, "PathGen ERROR: %d", code);
            failed = true;
        }
        if (failed) {
            result.store(-1);
            SetPathUnavailable();
            // Reported as command 0 of program 0, unlike a refused target, which uses -1, -1.
            DeferErrorEvent(0, 0, text);
        }
        // The event is taken out and cleared under the mutex, so one deferred by the next request
        // cannot mix with this one.
        event = std::move(deferredEvent);
        deferredEvent = DeferredEvent();
    }

    // The receiver runs without the generator's mutex held.
    if (event.pending) {
        // The callback is read once; if none is set, the event is dropped.
        ResultCallback callback = resultCallback.load();
        if (callback != nullptr) {
            callback(HVP_EVENT_ERROR, event.commandIndex, event.programIndex, event.text);
        }
    }
    if (debug) {
        log->add("Finishing PathGen thread...");
        log->add("");
    }
}
