// The handed-over settings value: readers get whole values of one store, and no reader
// waits for a writer: not for one that holds the writers' lock before its store, nor for one
// stopped half-way through its store (the real-time loop above a preempted writer).

#include "core/SeqLockValue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Every word of a stored value is the same number: a mix of two stores shows.
struct Record {
    std::uint32_t words[64];
};

Record Filled(std::uint32_t n) {
    Record r;
    for (std::uint32_t& w : r.words) w = n;
    return r;
}

bool Whole(const Record& r) {
    for (std::uint32_t w : r.words) {
        if (w != r.words[0]) return false;
    }
    return true;
}

TEST(SeqLockValueConcurrent, ReadersGetWholeValuesWhileWritersStoreWithoutPause) {
    SeqLockValue<Record> value(Filled(0));
    std::atomic<bool> done{false};
    std::thread writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = std::thread([&, w] {
            for (std::uint32_t n = 1; !done.load(); ++n) value.Store(Filled(n * 2 + static_cast<std::uint32_t>(w)));
        });
    }
    long torn = 0;
    long tries = 0;
    long given = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) {
        torn += Whole(value.Load()) ? 0 : 1;
        Record r;
        ++tries;
        if (value.TryLoad(r)) {
            torn += Whole(r) ? 0 : 1;
        } else {
            ++given;  // the loop's read gives up instead of waiting
        }
    }
    done.store(true);
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(tries, 0);
    RecordProperty("tryLoadGivenUp", static_cast<int>(given));
}

TEST(SeqLockValueConcurrent, ALoadDoesNotWaitForAWriterThatHoldsTheWritersLockBeforeItsStore) {
    // An Update whose edit is stopped: the writers' lock is held, no store is under way.
    SeqLockValue<Record> value(Filled(7));
    std::mutex m;
    std::condition_variable cv;
    bool editing = false;
    bool release = false;
    std::thread writer([&] {
        value.Update([&](Record& r) {
            std::unique_lock<std::mutex> lock(m);
            editing = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            r = Filled(8);
        });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return editing; });
    }
    std::atomic<bool> read{false};
    Record seen = Filled(0);
    std::thread reader([&] {
        seen = value.Load();
        read.store(true);
    });
    // A reader that waited would still be waiting after the whole bound.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!read.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    const bool readInTime = read.load();
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    writer.join();
    reader.join();
    EXPECT_TRUE(readInTime) << "the reader waited for the writer's edit";
    EXPECT_EQ(seen.words[0], 7u);
    EXPECT_TRUE(Whole(seen));
    EXPECT_EQ(value.Load().words[0], 8u);
}

TEST(SeqLockValueConcurrent, AReaderNeverWaitsForAStoreStoppedHalfWay) {
    // Shared with the reader thread, which outlives this body if it waited.
    struct Shared {
        SeqLockValue<Record> value{Filled(3)};
        std::atomic<bool> read{false};
        Record seen = Filled(0);
    };
    auto shared = std::make_shared<Shared>();
    // The writer has written every word of its new value and is kept from publishing it:
    // readers get the last whole value at once, on this thread and on another.
    bool triedHere = false;
    Record here = Filled(0);
    bool readThere = false;
    shared->value.Store(Filled(4), [&] {
        triedHere = shared->value.TryLoad(here);
        std::thread reader([shared] {
            shared->seen = shared->value.Load();
            shared->read.store(true);
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!shared->read.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        readThere = shared->read.load();
        // A reader that waited is let go only by the publication after this.
        if (readThere) {
            reader.join();
        } else {
            reader.detach();
        }
    });
    EXPECT_TRUE(triedHere);
    EXPECT_EQ(here.words[0], 3u);
    EXPECT_TRUE(Whole(here));
    ASSERT_TRUE(readThere) << "a reader waited for the store under way";
    EXPECT_EQ(shared->seen.words[0], 3u);
    EXPECT_TRUE(Whole(shared->seen));
    Record after;
    ASSERT_TRUE(shared->value.TryLoad(after));
    EXPECT_EQ(after.words[0], 4u);
}

}  // namespace
