// PLC Play presses on the loop while another thread keeps starting moves through the
// controller port (what HVP "Move" and the Modbus move coils do): no press is lost. Each
// one stops the running program, or starts it, or is refused with a line; "Starting
// Program" is told only for a start that runs.

#include "control/commands/RobotMaster.h"
#include "loop_test_fixture.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ControlTest {
namespace {

constexpr int kPlayInput = 12;
constexpr int kPresses = 400;

class PlcPlayConcurrent : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        if (IsSkipped()) return;
        InitPlannedGantry();
        SetPLC([](PLCInterfaceNumbers& plc) { plc.PlayNumber = kPlayInput; });
        programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
        // A program that runs until it is stopped and moves nothing.
        WriteText(programs + kProgram,
                  "<?xml version=\"1.0\"?>\n<Program>\n  <Wait Nr=\"1\" Type=\"Time\" Seconds=\"100000\" />\n"
                  "</Program>\n");
        ASSERT_EQ(master.GetProgramControl().Main().LoadProgramSynchronous(kProgram, true), 0);
        port = &master.Port();
        Cycles(2);
    }
    void TearDown() override {
        std::error_code ec;
        if (!programs.empty()) std::filesystem::remove(programs + kProgram, ec);
        LoopTest::TearDown();
    }

    static constexpr const char* kProgram = "PlcPlayConcurrent.xml";
    std::string programs;
    Control::ControllerPort* port = nullptr;
};

int CountIn(const std::vector<std::string>& lines, std::size_t from, const std::string& fragment) {
    int n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].find(fragment) != std::string::npos ? 1 : 0;
    return n;
}

TEST_F(PlcPlayConcurrent, EveryPlayPressStartsStopsOrIsRefusedWithALineWhileMovesStartElsewhere) {
    std::atomic<bool> done{false};
    std::atomic<int> moves{0};
    std::thread mover([&] {
        // Joint moves back and forth a little; each start takes the paths a start of the
        // loop takes too. A short pause keeps their log lines from flooding the log ring. What
        // each start answers depends on where the presses left the program: not judged here.
        float a[9] = {10, 10, 10, 0, 0, 0, 0, 0, 0};
        float b[9] = {12, 10, 10, 0, 0, 0, 0, 0, 0};
        while (!done.load()) {
            (void)port->StartDirectMove(Control::DirectMove::Joint, (moves.load() % 2) != 0 ? a : b, 50.0f, "Test: HVP Move");
            moves.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Join() {
            done.store(true);
            thread.join();
        }
    } join{done, mover};

    TestSupport::LogCapture log;
    IPO& main = master.GetProgramControl().Main();
    int starts = 0;
    int stops = 0;
    int refused = 0;
    for (int press = 0; press < kPresses; ++press) {
        // The loop's texts to the clients tell what each press did; the log says why not.
        const std::size_t from = Notes().size();
        const std::size_t logFrom = log.Lines().size();
        const bool wasRunning = main.IsReplayRunning();
        Press(kPlayInput);
        const std::vector<std::string>& told = Notes();
        const int play = CountIn(told, from, "PLC: Play");
        const int stop = CountIn(told, from, "PLC: Stop");
        ASSERT_EQ(play + stop, 1) << "press " << press << " was not acted on";
        if (stop == 1) {
            ASSERT_TRUE(wasRunning) << "press " << press;
            ASSERT_FALSE(main.IsReplayRunning()) << "press " << press << " did not stop the program";
            ++stops;
            continue;
        }
        const int started = CountIn(told, from, "Starting Program");
        if (main.IsReplayRunning()) {
            ASSERT_EQ(started, 1) << "press " << press;
            ++starts;
        } else {
            // Refused: never told as started, and said why.
            ASSERT_EQ(started, 0) << "press " << press << " was told as started but did not run";
            const std::vector<std::string>& lines = log.Lines();
            const int why = CountIn(lines, logFrom, "Start refused") + CountIn(lines, logFrom, "Cannot start") +
                            CountIn(lines, logFrom, "E-Stop detected");
            ASSERT_GE(why, 1) << "press " << press << " was lost: " << log.Joined();
            ++refused;
        }
    }
    EXPECT_EQ(starts + stops + refused, kPresses);
    EXPECT_GT(starts, 0);
    EXPECT_GT(moves.load(), 0);
    RecordProperty("starts", starts);
    RecordProperty("refused", refused);
    RecordProperty("moves", moves.load());
}

// The loop's own start (a PLC Play) reads the state it needs itself: a reader that holds the
// published state's lock does not hold the cycle, and the program starts in that cycle.
TEST_F(PlcPlayConcurrent, APlayPressStartsInItsCycleWhileAReaderHoldsThePublishedState) {
    TestSupport::LogCapture log;
    std::unique_lock<std::mutex> publish = master.Core().Exchange().PublishLock();
    EXPECT_TRUE(CyclesWhileAnotherThreadHolds([this] { Press(kPlayInput); }, publish))
        << "the cycle waited for the reader's lock";
    EXPECT_TRUE(master.GetProgramControl().Main().IsReplayRunning()) << log.Joined();
}

}  // namespace
}  // namespace ControlTest
