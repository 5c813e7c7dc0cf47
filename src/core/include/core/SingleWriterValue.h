#pragma once

// A value one thread at a time writes and any thread reads whole, neither taking a lock nor
// waiting for the other. It is kept twice: a store fills the copy readers are not being
// sent to and then publishes it, so a reader never has to wait for a writer that was
// stopped half-way through a store (a real-time reader above a preempted writer would wait
// for as long as the writer is kept off its processor). A read is only repeated when the
// writers published two new values while it copied, which takes a writer that runs.
//
// The copies live in atomic words: readers and the writer never touch the same plain
// memory, and nothing allocates. The order is carried by the words themselves (each word
// stored with release after the store is marked begun, read with acquire before the mark
// is checked), not by fences, so ThreadSanitizer follows every hand-over.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

template <typename T>
class SingleWriterValue {
    static_assert(std::is_trivially_copyable<T>::value, "handed over as plain bytes");

public:
    SingleWriterValue() { Write(T{}); }
    explicit SingleWriterValue(const T& initial) { Write(initial); }
    SingleWriterValue(const SingleWriterValue&) = delete;
    SingleWriterValue& operator=(const SingleWriterValue&) = delete;

    // One writer at a time (callers with several writers serialise them). midway() runs
    // after the new value is written and before it is published. Returns the new version.
    template <typename Midway>
    std::uint32_t Write(const T& value, Midway&& midway) {
        std::uint32_t bytes[kWords] = {};
        std::memcpy(bytes, &value, sizeof(T));
        const std::uint32_t next = published.load(std::memory_order_relaxed) + 1;
        begun.store(next, std::memory_order_relaxed);
        // Released by each word: a reader that sees any word of this store also sees it begun.
        std::atomic<std::uint32_t>* copy = words[next & 1U];
        for (std::size_t i = 0; i < kWords; ++i) copy[i].store(bytes[i], std::memory_order_release);
        midway();
        published.store(next, std::memory_order_release);
        return next;
    }
    std::uint32_t Write(const T& value) {
        return Write(value, [] {});
    }

    // Any thread, never waits: false (out unchanged) only when the writers published two
    // values during each of a few attempts.
    bool TryRead(T& out) const {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (ReadOnce(out)) return true;
        }
        return false;
    }

    // Any thread: repeats until one copy was read whole (each repetition means the writers
    // published meanwhile).
    T Read() const {
        T out;
        while (!ReadOnce(out)) {
        }
        return out;
    }

    // The writer's own look at the newest value.
    T Current() const {
        T out;
        CopyOut(words[published.load(std::memory_order_relaxed) & 1U], out);
        return out;
    }

    // Changes with each published store.
    std::uint32_t Version() const { return published.load(std::memory_order_acquire); }

private:
    static constexpr std::size_t kWords = (sizeof(T) + sizeof(std::uint32_t) - 1) / sizeof(std::uint32_t);
    static constexpr int kAttempts = 64;

    static void CopyOut(const std::atomic<std::uint32_t>* copy, T& out) {
        std::uint32_t bytes[kWords];
        for (std::size_t i = 0; i < kWords; ++i) bytes[i] = copy[i].load(std::memory_order_relaxed);
        std::memcpy(static_cast<void*>(&out), bytes, sizeof(T));  // trivially copyable
    }

    bool ReadOnce(T& out) const {
        const std::uint32_t version = published.load(std::memory_order_acquire);
        std::uint32_t bytes[kWords];
        const std::atomic<std::uint32_t>* copy = words[version & 1U];
        // Acquired by each word: the check of begun below comes after every word was read.
        for (std::size_t i = 0; i < kWords; ++i) bytes[i] = copy[i].load(std::memory_order_acquire);
        // The copy read is rewritten only from the second store after version on.
        if (begun.load(std::memory_order_relaxed) - version > 1U) return false;
        std::memcpy(static_cast<void*>(&out), bytes, sizeof(T));
        return true;
    }

    std::atomic<std::uint32_t> words[2][kWords] = {};
    std::atomic<std::uint32_t> published{0};  // stores published; copy (published & 1) is the newest
    std::atomic<std::uint32_t> begun{0};      // stores begun
};
