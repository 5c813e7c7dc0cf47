#pragma once

// The robot state as the robot loop hands it over. The loop owns the live state and works
// on it without a lock (through its LoopSide, which nothing else has); once a cycle it
// copies it to the published state, which readers copy in turn, both under one short mutex
// the loop only ever tries (while a reader copies, the next cycle publishes). A command
// that holds an acknowledged hold may edit the live state too (the loop then runs held
// cycles, which only copy it): every such edit takes the mutex, so a held cycle's copy
// never sees half an edit.

#include "core/RobotState.h"

#include <cstddef>
#include <mutex>

class HoldScope;

// The right to edit the loop's live state: only an acknowledged hold hands one out, by
// reference, and it is valid while that hold is. What writes the live state for a command
// takes one; a command without it leaves a request for the loop instead.
class LiveEditToken {
public:
    LiveEditToken(const LiveEditToken&) = delete;
    LiveEditToken& operator=(const LiveEditToken&) = delete;

private:
    friend class HoldScope;
    LiveEditToken() = default;
};

class StateExchange {
public:
    StateExchange() = default;
    StateExchange(const StateExchange&) = delete;
    StateExchange& operator=(const StateExchange&) = delete;

    // The loop's side: the live state without a lock, the logic program's copy and the
    // publish. Only the robot loop makes one (of the exchange in its parts); everyone else
    // reads the published copy, and a command writes the live state only with a hold's
    // token (EditLive).
    class LoopSide {
    public:
        // The live state (the loop's working copy) and the logic program's copy.
        DataTypes::RobotState& Live() const { return exchange.live; }
        DataTypes::RobotState& Logic() const { return exchange.logic; }
        // Copies the live state to the published one; never waits for a reader (false then).
        bool Publish() const {
            std::unique_lock<std::mutex> lock(exchange.mutex, std::try_to_lock);
            if (!lock.owns_lock()) return false;
            exchange.published = exchange.live;
            return true;
        }
        // f(live) under the mutex, for a pass that also runs in held cycles while a command
        // may edit; never waits (false, f not run, while another thread holds the mutex).
        template <typename F>
        bool TryWithLive(F&& f) const {
            std::unique_lock<std::mutex> lock(exchange.mutex, std::try_to_lock);
            if (!lock.owns_lock()) return false;
            f(exchange.live);
            return true;
        }
        // Room for the error texts and the program's name, so that copying them never
        // allocates in a cycle (a program loaded with a longer name than any before). Waits
        // for the mutex: at the loop's start only.
        void ReserveTexts(std::size_t capacity, std::size_t nameCapacity) const {
            std::lock_guard<std::mutex> lock(exchange.mutex);
            exchange.live.errorText.reserve(capacity);
            exchange.live.previousErrorText.reserve(capacity);
            exchange.published.errorText.reserve(capacity);
            exchange.live.programName.reserve(nameCapacity);
            exchange.published.programName.reserve(nameCapacity);
        }
        // Publish that waits for the mutex: start-up only, before the loop runs.
        void PublishWaiting() const {
            std::lock_guard<std::mutex> lock(exchange.mutex);
            exchange.published = exchange.live;
        }

    private:
        friend class RobotLoop;
        explicit LoopSide(StateExchange& exchange) : exchange(exchange) {}
        StateExchange& exchange;
    };

    // --- Readers ---
    DataTypes::RobotState Copy() const {
        std::lock_guard<std::mutex> lock(mutex);
        return published;
    }
    // f(published) under the mutex, for a reader that needs a few fields only.
    template <typename F>
    void Read(F&& f) const {
        std::lock_guard<std::mutex> lock(mutex);
        f(static_cast<const DataTypes::RobotState&>(published));
    }

    // --- A command under an acknowledged hold ---
    template <typename F>
    void EditLive(const LiveEditToken&, F&& f) {
        std::lock_guard<std::mutex> lock(mutex);
        f(live);
    }

    // The mutex of the publish, not yet taken. Whoever holds it holds back readers and
    // command edits, while the loop only tries it (a missed publish). A test holds it to
    // show that a cycle never waits for it.
    [[nodiscard]] std::unique_lock<std::mutex> PublishLock() const {
        return std::unique_lock<std::mutex>(mutex, std::defer_lock);
    }

private:
    DataTypes::RobotState live;
    DataTypes::RobotState logic;
    DataTypes::RobotState published;
    mutable std::mutex mutex;
};
