#pragma once

// A word a thread sleeps on until another changes it, through the futex system call: the
// waking side takes no lock a waiter could hold (a condition variable's notify takes its
// mutex, which a normal-priority waiter may hold while it is kept off its processor), and
// wakes nobody when nobody sleeps.
//
// A waiter takes Prepare(), tests its condition, and only then sleeps with Wait(): a wake
// that came after Prepare() makes Wait() return at once.

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

class WakeWord {
public:
    WakeWord() = default;
    WakeWord(const WakeWord&) = delete;
    WakeWord& operator=(const WakeWord&) = delete;

    // The waiter's side: counted as a sleeper until Done(). Returns the token for Wait().
    std::uint32_t Prepare() {
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        return word.load(std::memory_order_seq_cst);
    }
    // Sleeps until a wake after token, at most timeout (spurious returns are allowed).
    void Wait(std::uint32_t token, std::chrono::nanoseconds timeout) {
        if (timeout.count() <= 0) return;
        timespec relative{};
        relative.tv_sec = static_cast<time_t>(timeout.count() / 1000000000LL);
        relative.tv_nsec = static_cast<long>(timeout.count() % 1000000000LL);
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, token, &relative, nullptr, 0);
    }
    void Done() { sleepers.fetch_sub(1, std::memory_order_seq_cst); }

    // The waking side, after it changed what the waiters test: never blocks, and makes a
    // system call only when a waiter is between Prepare() and Done().
    void WakeAll() {
        word.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) == 0) return;
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

private:
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "the kernel sees the plain word");
    std::atomic<std::uint32_t> word{0};
    std::atomic<int> sleepers{0};
};
