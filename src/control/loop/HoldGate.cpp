// The hold hand-over between the commands and the robot loop.
#include "control/loop/HoldGate.h"

#include "control/loop/RobotLoop.h"
#include "core/LogSingleton.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <mutex>

HoldGate::HoldGate(std::atomic<bool>& running, const std::atomic<int>& cycleMs, const RobotLoop* robotLoop)
    : loopRunning(running), cycleTimeMs(cycleMs), loop(robotLoop), mutex(ownMutex) {}

HoldGate::HoldGate(std::atomic<bool>& running, const std::atomic<int>& cycleMs, PriorityInheritanceMutex& holdsLock,
                   const RobotLoop* robotLoop)
    : loopRunning(running), cycleTimeMs(cycleMs), loop(robotLoop), mutex(holdsLock) {}

template <typename Done>
bool HoldGate::WaitUntil(std::chrono::steady_clock::time_point deadline, Done&& done) {
    for (;;) {
        const std::uint32_t token = wake.Prepare();
        if (done()) {
            wake.Done();
            return true;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            wake.Done();
            return false;
        }
        wake.Wait(token, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        wake.Done();
    }
}

HoldGate::Ticket HoldGate::Begin(Kind kind) {
    // The loop would wait for its own acknowledgement.
    assert(loop == nullptr || !loop->IsOnThisThread());
    std::unique_lock<PriorityInheritanceMutex> lock(mutex);
    // Raise the hold before the ticket: a loop that reads the ticket then also sees the hold.
    if (kind == Kind::Exclusive) exclusiveDepth.fetch_add(1);
    const bool nested = depth.fetch_add(1) > 0;
    const std::uint64_t ticket = requests.fetch_add(1) + 1;
    if (!nested) outermostGeneration = generation.load();
    Ticket raised{kind, generation.load(), true};
    // Inside a hold raised before the running loop started, that loop waits for the outer
    // hold to end: the inner one is that hold's, not one for the loop to acknowledge.
    const bool insideEarlierHold = nested && outermostGeneration < generation;
    if (!loopRunning.load() || insideEarlierHold) {
        if (insideEarlierHold) {
            raised.generation = outermostGeneration;
            ++holdsBeforeStart;
        }
        lock.unlock();
        Acknowledge(ticket);
        return raised;
    }
    // Give the loop a few of its cycles (a cycle may overrun), at least a second.
    const int cycle = std::max(1, cycleTimeMs.load());
    const auto bound = std::chrono::milliseconds(std::max<long long>(kAckMinimumMs, 5LL * cycle + 100));
    // A loop that stopped meanwhile acknowledges nothing more; one started since then waits
    // for this hold (raised before it) to end. The wait holds no lock: the loop's
    // acknowledgement never meets a waiter half-way through its test.
    lock.unlock();
    raised.acknowledged = WaitUntil(std::chrono::steady_clock::now() + bound, [&] {
        return acknowledged.load() >= ticket || !loopRunning.load() || generation.load() != raised.generation;
    });
    if (!raised.acknowledged) {
        LogSingleton::instance()->addError("RobotMaster: robot loop did not acknowledge the hold in time");
    }
    return raised;
}

void HoldGate::End(const Ticket& ticket) {
    {
        std::lock_guard<PriorityInheritanceMutex> lock(mutex);
        depth.fetch_sub(1);
        if (ticket.kind == Kind::Exclusive) exclusiveDepth.fetch_sub(1);
        if (ticket.generation < generation.load() && holdsBeforeStart > 0) --holdsBeforeStart;
    }
    wake.WakeAll();
}

void HoldGate::Acknowledge(std::uint64_t requested) {
    std::uint64_t seen = acknowledged.load();
    if (seen >= requested) return;
    while (seen < requested && !acknowledged.compare_exchange_weak(seen, requested)) {
    }
    // No lock: a waiter that tested before this sleeps on a word this changes.
    wake.WakeAll();
}

void HoldGate::LoopStarting() {
    {
        std::lock_guard<PriorityInheritanceMutex> lock(mutex);
        generation.fetch_add(1);
        holdsBeforeStart = depth.load();
        loopRunning.store(true);
    }
    wake.WakeAll();
}

bool HoldGate::AwaitHoldsBeforeStart(const std::atomic<bool>& stopFlag) {
    constexpr auto kSlice = std::chrono::milliseconds(20);
    constexpr auto kReportAfter = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    bool reported = false;
    auto noneBefore = [this] {
        std::lock_guard<PriorityInheritanceMutex> lock(mutex);
        return holdsBeforeStart == 0;
    };
    // Each wait is a slice: the stop flag is seen within one.
    while (!noneBefore()) {
        if (stopFlag.load()) return false;
        WaitUntil(std::chrono::steady_clock::now() + kSlice, [&] { return stopFlag.load() || noneBefore(); });
        if (!reported && !noneBefore() && std::chrono::steady_clock::now() - start > kReportAfter) {
            reported = true;
            LogSingleton::instance()->add("RobotMaster: robot loop waits for a command begun before it to end");
        }
    }
    return !stopFlag.load();
}

void HoldGate::Wake() { wake.WakeAll(); }
