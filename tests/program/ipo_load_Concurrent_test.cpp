// Loads from several threads at once, racing with DeleteAll and with readers.

#include "IpoTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks that the asynchronous LoadProgram accepts only one load at a time when clients race, that
// loads can overlap with DeleteAll, offset writes and readers without a half-installed program
// becoming visible, and that destroying an interpreter waits for its load. Each test gets a fresh
// interpreter over the fixture's memory once the fixture programs are copied. TearDown waits until
// no load is running, so no loading thread outlives the fixture. In these tests LoadProgram
// answers 0 when it accepts a load and 2 when it refuses one.
class LoadConcurrentTest : public ::testing::Test {
protected:
    void SetUp() override {
        IpoTest::SetFixtureRobot();
        IpoTest::CopyFixtures();
        ipo = IpoTest::MakeIpo(&mem.memory);
    }
    void TearDown() override { ASSERT_TRUE(IpoTest::WaitFor([&] { return !ipo->IsLoading(); })); }

    IpoTest::Memory mem;
    std::unique_ptr<IPO> ipo;
};

TEST_F(LoadConcurrentTest, EightClientsLoadingAtOnceStartOneLoad) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    // Holding the interpreter's lock keeps the accepted load from finishing before every
    // client has asked, however fast the machine.
    std::unique_lock<std::mutex> hold = ipo->InterpreterLock();
    // The lock comes back without owning the mutex and is taken explicitly here. It stays held
    // until every client thread has joined, so the one accepted load cannot complete while the
    // others are still asking.
    hold.lock();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            // Spin barrier: every thread waits until all eight have started, so the LoadProgram
            // calls overlap as closely as the scheduler allows.
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            const int answer = ipo->LoadProgram("every_element.xml", true);
            (answer == 0 ? accepted : refused).fetch_add(1);
            EXPECT_TRUE(answer == 0 || answer == 2) << answer;
        });
    }
    for (auto& t : threads) t.join();
    // The load is still running because its thread is blocked on the held lock. This proves no
    // client was accepted a second time after an earlier load had finished.
    EXPECT_TRUE(ipo->IsLoading());
    hold.unlock();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
    // Once the lock is released, the single accepted load can finish and install its programs.
    ASSERT_TRUE(IpoTest::WaitFor([&] { return !ipo->IsLoading(); }));
    EXPECT_TRUE(ipo->IsProgramLoaded());
    // Three summaries: the main program and the two sub-programs it calls.
    EXPECT_EQ(ipo->GetProgramSummaries().size(), 3u);
    EXPECT_EQ(ipo->GetLoadedProgramName(), "every_element.xml");
}

TEST_F(LoadConcurrentTest, LoadsDeleteAllAndReadersRace) {
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};

    // Cycles through two good files and one that fails to parse. It waits only after an accepted
    // load, so the next call is not refused merely because a load is still running; refused calls
    // simply move on to the next file.
    std::thread loader([&] {
        const char* files[] = {"every_element.xml", "subs/sub1.xml", "errors/unclosed_if.xml"};
        for (int i = 0; i < 60; ++i) {
            if (ipo->LoadProgram(files[i % 3], true) == 0) {
                IpoTest::WaitFor([&] { return !ipo->IsLoading(); });
            }
        }
    });
    std::thread deleter([&] {
        for (int i = 0; i < 60; ++i) {
            ipo->DeleteAll();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // Writes a changing first offset value while loads and deletes run, so offset writes overlap
    // the installation of loaded programs.
    std::thread offsets([&] {
        float values[15] = {};
        for (int i = 0; i < 60; ++i) {
            values[0] = static_cast<float>(i);
            ipo->OffsetSet(values);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto summaries = ipo->GetProgramSummaries();
                const std::string name = ipo->GetLoadedProgramName();
                (void)ipo->IsProgramLoaded();
                (void)ipo->GetLoadedPointCount();
                (void)ipo->GetRunState();
                (void)ipo->IsLoading();
                float values[15];
                ipo->GetOffsets(values);
                {
                    // A load is installed whole: never a main program without its
                    // commands or without its sub-programs.
                    const std::vector<RobotProgram> loaded = ipo->CopyPrograms();
                    // A copy is either empty or holds one complete load. The failing file never
                    // installs anything, so only the two good main names can appear, each with its
                    // own program count.
                    if (!loaded.empty()) {
                        const RobotProgram& main = loaded[0];
                        EXPECT_FALSE(main.commands.empty());
                        if (main.name == "every_element.xml") {
                            EXPECT_EQ(loaded.size(), 3u);
                            EXPECT_EQ(main.commands.size(), 26u);
                        } else {
                            EXPECT_EQ(main.name, "subs/sub1.xml");
                            EXPECT_EQ(loaded.size(), 2u);
                        }
                    }
                }
                reads.fetch_add(1);
                std::this_thread::yield();
            }
        });
    }
    loader.join();
    deleter.join();
    offsets.join();
    // The stop flag is set only after every writer has joined, so the readers keep reading for the
    // whole race.
    stop.store(true);
    for (auto& t : readers) t.join();
    // At least one full read pass must have run, or the consistency checks above would prove
    // nothing.
    EXPECT_GT(reads.load(), 0);
}

TEST_F(LoadConcurrentTest, AnInterpreterGoingAwayWaitsForItsLoad) {
    // Five rounds in a row, each destroying the interpreter immediately after its load was
    // accepted, while that load is most likely still running.
    for (int i = 0; i < 5; ++i) {
        auto local = IpoTest::MakeIpo(&mem.memory);
        ASSERT_EQ(local->LoadProgram("every_element.xml", true), 0);
        local.reset();  // must not leave the loading thread on a dead object
    }
}

}  // namespace
