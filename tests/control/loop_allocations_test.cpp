// What the robot loop's thread meets as events (a run state changing, the PLC trigger list
// changing, a drive's first error asking for the CAN dump, a program loaded) allocates nothing on it: glibc's
// malloc lock is shared and does not pass on the loop's priority. Allocations are counted
// per thread by replacing the global operator new of this test program.
#include "control/loop/LoopCopies.h"
#include "control/loop/LoopOutbox.h"
#include "core/LogSingleton.h"
#include "hardware/CANInterfaceSocketCAN.h"
#include "loop_test_fixture.h"
#include "program/IPO.h"
#include "program/ProgramMemory.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {
thread_local long long tlsAllocations = 0;
}  // namespace

// Both sides of every pair are replaced here together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    ++tlsAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// The calling thread as the loop's: its log lines, events and variable changes go to the
// outbox.
class AsTheLoopThread {
public:
    explicit AsTheLoopThread(LoopOutbox& outbox) {
        LogSingleton::SetThreadSink(&outbox);
        IPO::SetEffectSinkOnThisThread(&outbox);
    }
    ~AsTheLoopThread() {
        IPO::SetEffectSinkOnThisThread(nullptr);
        LogSingleton::SetThreadSink(nullptr);
    }
    AsTheLoopThread(const AsTheLoopThread&) = delete;
    AsTheLoopThread& operator=(const AsTheLoopThread&) = delete;
};

PLCTrigger::PLCInterfaceTrigger Trigger(int channel, const std::string& file) {
    return PLCTrigger::PLCInterfaceTrigger(true, PLCTrigger::PLCInterfaceTrigger::DIn, channel,
                                           PLCTrigger::PLCInterfaceTrigger::Program, file);
}

TEST(LoopAllocations, EventsOnTheLoopThreadAllocateNothing) {
    LoopOutbox outbox;
    outbox.messageSink = [](LoopOutbox::Kind, const char*) {};

    // A run state as the interpreter reports it, to a listener like the servers'.
    Programs::ProgramMemory memory;
    int changes = 0;
    memory.changeCallback = [&changes](const Programs::MemoryPosition&) { ++changes; };
    IPO logic(IPO::IPO_LOGIC);
    logic.SetMemory(&memory);
    bool running = false;

    // The loop's copy of the trigger list, changed by commands between cycles.
    PLCTriggerList triggers;
    ExternalAxes axes;
    PLCTriggerLoopCopy triggerCopy;
    const LoopListSources lists{triggers.ForLoop(), axes.ForLoop()};
    int triggerRound = 0;

    // A drive's first error asks for the dump of the recent CAN traffic.
    CANInterfaceSocketCAN can;
    can.SetCanDumpSize(64);
    can_frame frame{};
    frame.can_id = 0x123;
    frame.can_dlc = 8;

    struct Case {
        const char* name;
        std::function<void()> before;  // on another thread's behalf: not counted
        std::function<void()> onLoop;  // counted
    };
    const Case cases[] = {
        {"run-state change", [] {}, [&] {
             running = !running;
             logic.SetReplayRunning(running);
         }},
        {"trigger list change",
         [&] {
             ++triggerRound;
             triggers.Clear();
             const int count = 1 + triggerRound % PLCTriggerList::kMax;
             for (int i = 0; i < count; ++i) {
                 triggers.Add(Trigger(i, "Cell" + std::to_string(triggerRound) + "/a-rather-long-folder-name/pick_" +
                                             std::to_string(i) + ".xml"));
             }
         },
         [&] { ASSERT_TRUE(triggerCopy.Refresh(lists)); }},
        {"drive error with CAN dump",
         [&] {
             for (int i = 0; i < 20; ++i) can.AddCanDumpEntry(frame, (i % 2) == 0, 0);
         },
         [&] { can.WriteCanDump(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long long counted = 0;
        for (int round = 0; round < 20; ++round) {
            c.before();
            {
                AsTheLoopThread loop(outbox);
                // The first round sets up what the thread keeps (as the loop's first cycles do).
                const long long before = tlsAllocations;
                c.onLoop();
                if (round > 0) counted += tlsAllocations - before;
            }
            outbox.DeliverEffects();
            can.WritePendingCanDump();
        }
        EXPECT_EQ(counted, 0);
    }
    EXPECT_EQ(changes, 20);
    EXPECT_EQ(triggerCopy.Entries().size(), static_cast<std::size_t>(1 + 20 % PLCTriggerList::kMax));
}

// The dump asked for on the loop's thread is written on the thread that writes pending dumps
// (the main loop), whole.
TEST(LoopAllocations, TheCanDumpAskedForOnTheLoopIsWrittenOffIt) {
    LoopOutbox outbox;
    outbox.messageSink = [](LoopOutbox::Kind, const char*) {};
    CANInterfaceSocketCAN can;
    can.SetCanDumpSize(16);
    can_frame frame{};
    frame.can_id = 0x42;
    frame.can_dlc = 2;
    for (int i = 0; i < 5; ++i) can.AddCanDumpEntry(frame, true, 0);
    TestSupport::LogCapture capture;
    {
        AsTheLoopThread loop(outbox);
        can.WriteCanDump();
    }
    outbox.DeliverEffects();
    EXPECT_EQ(capture.Count("I --> "), 0);
    can.WritePendingCanDump();
    EXPECT_EQ(capture.Count("I --> "), 5);
    can.WritePendingCanDump();
    EXPECT_EQ(capture.Count("I --> "), 5) << "written once";
}

// A program loaded (on a command's thread) reaches the loop's live state and its published
// copy by name without an allocation on the loop, also with a name longer than any before.
class LoopAllocationsOfALoad : public ControlTest::LoopTest {
protected:
    void TearDown() override {
        std::error_code ec;
        for (const std::string& file : files) std::filesystem::remove(file, ec);
        LoopTest::TearDown();
    }
    std::vector<std::string> files;
};

TEST_F(LoopAllocationsOfALoad, TheLoadedProgramsNameReachesThePublishedStateWithoutAnAllocation) {
    InitPlannedGantry();
    Cycles(1);  // the loop's start reserves its room
    IPO& main = master.GetProgramControl().Main();
    IPO::ProgramInfoSeen seen;
    long long counted = 0;
    for (int round = 0; round < 4; ++round) {
        const std::string name = "Cell" + std::string(static_cast<std::size_t>(20 * (round + 1)), 'n') + ".xml";
        const std::string path = LogSingleton::instance()->get_rootPath() + "Data/Programs/" + name;
        files.push_back(path);
        ControlTest::WriteText(path, "<?xml version=\"1.0\"?>\n<Program>\n  <Wait Nr=\"1\" Type=\"Time\" Seconds=\"1\" />\n"
                                     "</Program>\n");
        ASSERT_EQ(main.LoadProgramSynchronous(name, true), 0);
        const long long before = tlsAllocations;
        SetUpLive([&](DataTypes::RobotState& live) {
            main.ReadProgramInformation(seen, &live.programName, &live.programLength, &live.programLine);
        });  // and published
        counted += tlsAllocations - before;
        EXPECT_EQ(master.Core().GetRobotState().programName, name);
    }
    EXPECT_EQ(counted, 0);
}

}  // namespace
