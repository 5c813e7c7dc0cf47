#pragma once

// A setting that commands change while the robot loop works with its own copy of it: the
// writers change it under a mutex and move a change counter; the loop takes a new copy when
// the counter moved and the mutex is free. The loop's side (LoopSide) has only the tried
// form, so it never waits for a writer.

#include <atomic>
#include <cstdint>
#include <mutex>

template <typename T>
class ChangeCounted {
public:
    ChangeCounted() = default;
    explicit ChangeCounted(const T& initial) : value(initial) {}
    ChangeCounted(const ChangeCounted&) = delete;
    ChangeCounted& operator=(const ChangeCounted&) = delete;

    // --- Writers (commands; they may wait for each other) ---
    // edit(T&) returns true when it changed the value: the counter moves then.
    template <typename F>
    bool Change(F edit) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!edit(value)) return false;
        change.fetch_add(1);
        return true;
    }
    void Set(const T& next) {
        Change([&](T& v) {
            v = next;
            return true;
        });
    }
    T Get() const {
        std::lock_guard<std::mutex> lock(mutex);
        return value;
    }
    // The writers' mutex, for a test that holds it to show the loop does not wait for it.
    std::mutex& WritersMutex() const { return mutex; }

    // --- The loop's side: the counter and a tried read ---
    class LoopSide {
    public:
        explicit LoopSide(const ChangeCounted& source) : source(source) {}
        std::uint32_t Changes() const { return source.change.load(); }
        // read(const T&) runs when no writer is busy; *seen is the counter it read. False
        // when a writer was busy (the copy waits for a later cycle).
        template <typename F>
        bool TryRead(F read, std::uint32_t* seen) const {
            std::unique_lock<std::mutex> lock(source.mutex, std::try_to_lock);
            if (!lock.owns_lock()) return false;
            read(static_cast<const T&>(source.value));
            *seen = source.change.load();
            return true;
        }

    private:
        const ChangeCounted& source;
    };
    LoopSide ForLoop() const { return LoopSide(*this); }

private:
    mutable std::mutex mutex;
    T value{};
    std::atomic<std::uint32_t> change{0};
};
