#pragma once

// A settings value that one thread changes and others read, handed over whole: every
// reader gets the value of one Store (or of the construction), never a mix of two.
// TryLoad takes no lock and allocates nothing, so the robot loop may read one every cycle;
// writers are serialised by a mutex of their own, which also makes Update a
// read-modify-write that no other writer can interleave with.
//
// The value is a SingleWriterValue: a reader never waits for a writer, not even one kept
// off its processor half-way through a store (the real-time loop above a normal-priority
// writer), so TryLoad fails only when writers finished two stores while it copied.

#include "core/SingleWriterValue.h"

#include <cstdint>
#include <mutex>

template <typename T>
class SeqLockValue {
public:
    SeqLockValue() = default;
    explicit SeqLockValue(const T& initial) : value(initial) {}
    SeqLockValue(const SeqLockValue&) = delete;
    SeqLockValue& operator=(const SeqLockValue&) = delete;

    // Threads other than the robot loop: the value of the last store. Takes the writers'
    // lock only when writers kept finishing stores during the read.
    T Load() const {
        T out;
        if (value.TryRead(out)) return out;
        std::lock_guard<std::mutex> lock(writerMutex);
        return value.Current();
    }

    // Any thread, never waits: false (out unchanged) only when writers finished two stores
    // during each of its attempts.
    bool TryLoad(T& out) const { return value.TryRead(out); }

    // Changes with each store: a reader that keeps a copy compares it to see whether a
    // newer value is there.
    std::uint32_t Version() const { return value.Version(); }

    // Returns the version of this store.
    std::uint32_t Store(const T& newValue) {
        std::lock_guard<std::mutex> lock(writerMutex);
        return value.Write(newValue);
    }

    // A store that runs midway() after writing and before publishing (a reader's look at a
    // store under way, for tests).
    template <typename Midway>
    std::uint32_t Store(const T& newValue, Midway&& midway) {
        std::lock_guard<std::mutex> lock(writerMutex);
        return value.Write(newValue, midway);
    }

    // edit(T&) changes a copy of the current value, which is then stored; writers that
    // come meanwhile wait, so no change is lost.
    template <typename Edit>
    void Update(Edit&& edit) {
        std::lock_guard<std::mutex> lock(writerMutex);
        T changed = value.Current();
        edit(changed);
        value.Write(changed);
    }

private:
    mutable std::mutex writerMutex;
    SingleWriterValue<T> value;
};
