// The robot loop's outbox: what the loop thread logs, the interpreter's events and
// variable changes leave through fixed rings and reach their receivers on the delivering
// thread, in order; a full ring drops the newest, counts them and says so once.

#include "control/loop/LoopOutbox.h"
#include "program/ProgramMemory.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::string Numbered(int n) { return "outbox line " + std::to_string(n); }

// Makes the calling thread's log lines go to the outbox for the object's lifetime, as the
// robot loop's cycle does.
class ThreadSink {
public:
    explicit ThreadSink(LogThreadSink* sink) { LogSingleton::SetThreadSink(sink); }
    ~ThreadSink() { LogSingleton::SetThreadSink(nullptr); }
};

// Strips everything up to the first space from each captured line and keeps only texts that begin
// with "outbox line" or the outbox's own report, so other log traffic never disturbs the
// comparisons; rfind(prefix, 0) == 0 is a starts-with test.
std::vector<std::string> OutboxLines(TestSupport::LogCapture& log) {
    std::vector<std::string> texts;
    for (const std::string& line : log.Lines()) {
        const std::size_t at = line.find(' ');
        const std::string text = at == std::string::npos ? line : line.substr(at + 1);
        if (text.rfind("outbox line", 0) == 0 || text.rfind("RobotLoop: outbox", 0) == 0) texts.push_back(text);
    }
    return texts;
}

TEST(LoopOutbox, LinesWaitForTheDeliveryAndKeepTheirOrder) {
    LoopOutbox outbox;
    TestSupport::LogCapture log;
    {
        ThreadSink sink(&outbox);
        for (int i = 0; i < 5; ++i) LogSingleton::instance()->add(Numbered(i));
        LogSingleton::instance()->addFormat("%s", Numbered(5).c_str());
    }
    // Once the sink is gone, nothing has reached the log yet: posting through the outbox only
    // queues the text.
    EXPECT_TRUE(OutboxLines(log).empty()) << "a line went to the log on the posting thread";
    // Delivery runs on another thread and is joined, so every line is in the log before the check.
    std::thread([&] { outbox.Deliver(); }).join();
    std::vector<std::string> expected;
    for (int i = 0; i <= 5; ++i) expected.push_back(Numbered(i));
    EXPECT_EQ(OutboxLines(log), expected);
}

TEST(LoopOutbox, AFullOutboxDropsTheNewestAndReportsTheCountOnceThereIsRoom) {
    LoopOutbox outbox;
    TestSupport::LogCapture log;
    constexpr int kPosted = LoopOutbox::kEffects + 7;
    {
        ThreadSink sink(&outbox);
        for (int i = 0; i < kPosted; ++i) LogSingleton::instance()->add(Numbered(i));
    }
    EXPECT_EQ(outbox.Dropped(), 7);
    // This delivery empties the ring, so the next line finds room.
    outbox.Deliver();
    {
        ThreadSink sink(&outbox);
        LogSingleton::instance()->add(Numbered(kPosted));
    }
    // In the expected order the drop report comes before the line posted after it, and it is said
    // once only.
    outbox.Deliver();
    // A third delivery with an empty ring must add nothing: the report is not repeated.
    outbox.Deliver();  // nothing more to say

    std::vector<std::string> expected;
    for (int i = 0; i < LoopOutbox::kEffects; ++i) expected.push_back(Numbered(i));
    expected.push_back("RobotLoop: outbox full, 7 texts dropped");
    expected.push_back(Numbered(kPosted));
    EXPECT_EQ(OutboxLines(log), expected);
    // Dropped() is a running total; reporting it does not reset it.
    EXPECT_EQ(outbox.Dropped(), 7);  // the total stays
}

TEST(LoopOutbox, EventsAndVariableChangesReachTheirReceiversOnTheDeliveringThread) {
    // The callback captures nothing, so it records into statics; clear() empties them in case the
    // test runs again in the same process.
    static std::vector<std::string> events;
    static std::thread::id eventThread;
    events.clear();
    LoopOutbox outbox;
    const auto callback = [](HVPEventType event, int command, int program, const std::string& text) {
        eventThread = std::this_thread::get_id();
        events.push_back(std::to_string(static_cast<int>(event)) + " " + std::to_string(command) + " " +
                         std::to_string(program) + " " + text);
    };
    outbox.PostEvent(callback, HVP_EVENT_END, 3, 1, "done");
    outbox.PostEvent(callback, HVP_EVENT_ERROR, 4, 1, "Kinematic error: Joint limit max reached");

    Programs::ProgramMemory memory;
    std::vector<std::string> changed;
    memory.changeCallback = [&](const Programs::MemoryPosition& v) { changed.push_back(v.name); };
    Programs::MemoryPosition variable;
    variable.name = "outbox_var";
    outbox.PostVariableChange(&memory, variable);
    // Posting alone calls no receiver; both event and variable change wait for Deliver.
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(changed.empty());

    std::thread worker([&] { outbox.Deliver(); });
    // The id is read before join, because a joined std::thread reports a default id.
    const std::thread::id workerId = worker.get_id();
    worker.join();
    EXPECT_EQ(events, (std::vector<std::string>{std::to_string(static_cast<int>(HVP_EVENT_END)) + " 3 1 done",
                                                 std::to_string(static_cast<int>(HVP_EVENT_ERROR)) +
                                                     " 4 1 Kinematic error: Joint limit max reached"}));
    EXPECT_EQ(eventThread, workerId);
    EXPECT_EQ(changed, std::vector<std::string>{"outbox_var"});
}

}  // namespace
