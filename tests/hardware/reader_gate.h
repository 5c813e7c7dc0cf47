#pragma once

// Holds the CAN interface's reader thread where a test wants it: installed as the bridge
// callback, it keeps the reader in the callback of the next frame of the armed identifier
// until a Release of its own (at most 5 s). That frame is already in the table; the frames behind it stay
// queued on the socket, stamped with the time they arrived.

#include "testsupport/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace ReaderGateTest {

struct ReaderGate {
    std::atomic<int> armedId{-1};
    std::atomic<int> holds{0};
    std::atomic<int> releases{0};

    void Reset() {
        armedId.store(-1);
        holds.store(0);
        releases.store(0);
    }
    void Arm(int id) { armedId.store(id); }
    // Lets the oldest hold not yet released go on.
    void Release() { releases.fetch_add(1); }
    // Waits until the reader has been held n times since the Reset.
    bool WaitHolding(int n) {
        return TestSupport::WaitUntil([&] { return holds.load() >= n; }, 5000);
    }
};

inline ReaderGate readerGate;

inline int HoldingBridge(int id, int, const unsigned char*, long, timespec) {
    int armed = id;
    if (readerGate.armedId.compare_exchange_strong(armed, -1)) {
        const int hold = readerGate.holds.fetch_add(1) + 1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (readerGate.releases.load() < hold && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return 0;
}

}  // namespace ReaderGateTest
