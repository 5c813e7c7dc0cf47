#pragma once

// The hold hand-over between the commands and the robot loop. A command raises a hold and
// waits until the loop has acknowledged it at the start of a held cycle (at once when no
// loop runs, bounded otherwise); the loop reads the hold once per cycle and acknowledges.
// The loop's side never waits and takes no lock: its reads are atomics, and its
// acknowledgement wakes the waiters through a futex word.

#include "core/PriorityInheritanceMutex.h"
#include "core/WakeWord.h"

#include <atomic>
#include <chrono>
#include <cstdint>

class RobotLoop;

class HoldGate {
public:
    // What the loop does while held: a drive command's hold keeps the bus alive (each cycle
    // reads the e-stop input and sends the held set-points and the outputs beside the
    // command's own frames); any other hold keeps the loop off the hardware altogether (the
    // protocol's record table or the kinematic change under it).
    enum class Kind { Exclusive, DriveCommand };
    // Longest wait for the loop to acknowledge a hold, beyond a few cycles.
    static constexpr int kAckMinimumMs = 1000;

    // loopRunning: a loop runs to acknowledge (the gate sets it at a loop's start, under
    // its mutex); cycleTimeMs bounds the wait; loop (optional) for the debug check that no
    // hold is raised on the loop's own thread.
    HoldGate(std::atomic<bool>& loopRunning, const std::atomic<int>& cycleTimeMs, const RobotLoop* loop = nullptr);
    // As above, with the lock that serialises the holds against loop starts given by the
    // owner (which may share it with whatever else must not overlap a hold's raising).
    HoldGate(std::atomic<bool>& loopRunning, const std::atomic<int>& cycleTimeMs, PriorityInheritanceMutex& holdsLock,
             const RobotLoop* loop = nullptr);
    HoldGate(const HoldGate&) = delete;
    HoldGate& operator=(const HoldGate&) = delete;

    // --- Both sides ---
    // True while the loop runs no set-point of its own (start-up hold or a command's hold).
    bool IsHeld() const { return initHold.load() || depth.load() > 0; }
    // True while the loop keeps off the hardware altogether (start-up hold or an exclusive
    // hold); under a drive command's hold alone it keeps the bus alive.
    bool IsOffTheBus() const { return initHold.load() || exclusiveDepth.load() > 0; }
    // Hold counters (acknowledged <= requested). The loop reads Requested() before it tests
    // IsHeld(): a hold counted in it is also seen as held.
    std::uint64_t Requested() const { return requests.load(); }
    std::uint64_t Acknowledged() const { return acknowledged.load(); }
    // The start-up hold, from construction until the start-up ends.
    void SetInitHold(bool on) { initHold.store(on); }

    // --- The command's side (see HoldScope) ---
    struct Ticket {
        Kind kind;
        std::uint64_t generation;  // the loop start the hold counts under
        bool acknowledged;         // false only when the loop did not acknowledge in time
    };
    // Raises the hold and waits for the loop's acknowledgement. Holds are raised under the
    // command mutex, so the holds up at any time are one command's: a hold raised while
    // another is up is nested in it.
    Ticket Begin(Kind kind);
    void End(const Ticket& ticket);

    // --- The loop's side ---
    // The holds up to requested (a value of Requested()) are acknowledged: wakes the waiters.
    void Acknowledge(std::uint64_t requested);

    // --- The owner's: the loop thread's start and end ---
    // A loop starts: holds raised from here on wait for its acknowledgement; those up now
    // were acknowledged without it, and it waits for them to end (AwaitHoldsBeforeStart).
    void LoopStarting();
    // The loop thread's start: false when stopFlag ended the wait.
    bool AwaitHoldsBeforeStart(const std::atomic<bool>& stopFlag);
    // Wakes every waiter after loopRunning or the stop flag changed.
    void Wake();

private:
    // Waits until done() or the deadline; done() is tested after each wake.
    template <typename Done>
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, Done&& done);

    std::atomic<bool>& loopRunning;
    const std::atomic<int>& cycleTimeMs;
    const RobotLoop* loop;

    std::atomic<bool> initHold{true};
    std::atomic<int> depth{0};           // active command holds
    std::atomic<int> exclusiveDepth{0};  // those of them that keep the loop off the bus
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> acknowledged{0};
    // Serialises the commands' holds against loop starts; the loop's cycles never take it
    // (only the loop thread's start does, in LoopStarting and AwaitHoldsBeforeStart). The
    // gate's own unless the owner gave one.
    PriorityInheritanceMutex ownMutex;
    PriorityInheritanceMutex& mutex;
    // What waiters sleep on: changed after acknowledged, the holds or a loop start changed.
    WakeWord wake;
    // Loop starts so far: written under mutex, read by waiters without it.
    std::atomic<std::uint64_t> generation{0};
    // Under mutex: the start the outermost hold up was raised under, and the holds raised
    // before the latest start that are still up.
    std::uint64_t outermostGeneration = 0;
    int holdsBeforeStart = 0;
};
