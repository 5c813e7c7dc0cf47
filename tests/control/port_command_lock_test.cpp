// The port's calls that change an interpreter are robot master commands: while another
// command holds the command lock they wait and change nothing behind it, then take effect.

#include "control/commands/OperatorCommands.h"
#include "control/commands/RobotMaster.h"
#include "master_command_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace {

using ControlTest::MasterCommandTest;
using Control::Interpreter;

// Each of the three files written in SetUp holds this same two-comment program, so the browser
// listing of portlock/ has the entries a.xml, b.xml and the folder sub/, enough for selections 0
// to 2.
const char* const kProgram =
    "<?xml version=\"1.0\"?>\n<Program>\n  <Comment Nr=\"1\" Descr=\"a\" />\n  <Comment Nr=\"2\" Descr=\"b\" />\n"
    "</Program>\n";

class PortCommandLockTest : public MasterCommandTest {
protected:
    // The base SetUp runs first because master, which every later step reaches into, comes from
    // it; the move-to interpreter then gets a joint path generator with a clone of the core's
    // kinematic so that RunDirectMove can start a move.
    void SetUp() override {
        MasterCommandTest::SetUp();
        port = &master->Port();
        programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
        ControlTest::WriteText(programs + "portlock/a.xml", kProgram);
        ControlTest::WriteText(programs + "portlock/b.xml", kProgram);
        ControlTest::WriteText(programs + "portlock/sub/c.xml", kProgram);
        InitPathGenerators();
        IPO& moveTo = master->GetProgramControl().MoveTo();
        moveTo.InitPathGen(PATHGEN_JOINT, 100.0f, 10.0f, 3);
        moveTo.GetPathGenerator()->SetKinematic(master->Core().Devices().kinematic->clone());
    }
    void TearDown() override {
        // Each interpreter is stopped and emptied while master is still held by the fixture, so no
        // program or move from one test is left running or loaded into the next; the folder is
        // removed last with the error_code overload, which does not throw when it is already gone.
        for (IPO* ipo : {&Main(), &master->GetProgramControl().Logic(), &MoveTo()}) {
            ipo->Stop(IPO::STOP_USER, std::string());
            ipo->DeleteAll();
        }
        port = nullptr;
        MasterCommandTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(programs + "portlock", ec);
    }
    IPO& Main() { return master->GetProgramControl().Main(); }
    IPO& MoveTo() { return master->GetProgramControl().MoveTo(); }
    // The main browser inside portlock/ with entry selected; the listing counts the entries.
    void BrowseTestFolder(int selected) {
        // Starting from the base directory makes the relative path "portlock/" land in the same
        // folder whatever directory an earlier row left the browser in.
        Main().GotoBasedir();
        ASSERT_TRUE(Main().SetProgPath("portlock/"));
        Main().SetBrowserSelection(selected);
        // GetFilename with index 0 and a null name gives the entry count, so this fails the
        // arrange step unless the selection names a real entry.
        ASSERT_GT(Main().GetFilename(0, nullptr), selected);
    }
    // Linear search of the listing by the name GetFilename reports, such as "portlock/sub/"; gives
    // -1 when no entry has that name.
    int BrowserIndexOf(const std::string& entry) {
        std::string name;
        for (int i = 0; i < Main().GetFilename(0, nullptr); ++i) {
            Main().GetFilename(i, &name);
            if (name == entry) return i;
        }
        return -1;
    }
    // A single move installed and started on the move-to interpreter.
    void RunDirectMove() {
        // Only the first three joints are given; the remaining six are zero-initialised.
        const float joints[9] = {1.0f, 2.0f, 3.0f};
        MoveTo().MoveJoint(joints, 10.0f);
        MoveTo().Start();
        // The move must be running before the lock is taken, else StopDirectMove and DeleteProgram
        // would have nothing to change and the check that the state has not changed yet would
        // fail.
        ASSERT_TRUE(MoveTo().IsReplayRunning());
    }
    // Commands in the first loaded program, or 0 when nothing is loaded, so a taught command after
    // DeleteAll moves the count from 0 to 1.
    int MainCommandCount() {
        const std::vector<IPO::ProgramSummary> summaries = Main().GetProgramSummaries();
        return summaries.empty() ? 0 : summaries[0].commandCount;
    }
    // Exact float comparison is enough here because the offsets are only ever set to exactly 0 or
    // 1.
    bool OffsetsAre(float value) {
        float offsets[IPO::kNrOffsets];
        Main().GetOffsets(offsets);
        for (float v : offsets) {
            if (v != value) return false;
        }
        return true;
    }

    // call waits while this thread holds the command lock, changing nothing, and takes
    // effect once the lock is free.
    void ExpectWaitsForTheLock(const std::function<void()>& arrange, const std::function<void()>& call,
                               const std::function<bool()>& changed) {
        // The arrange steps use ASSERT macros, which return only from the helper or lambda they
        // sit in, so a fatal failure is checked here before anything else runs.
        arrange();
        if (HasFatalFailure()) return;
        // The state must not show the change beforehand, or the later checks could pass without
        // the call having done anything.
        ASSERT_FALSE(changed());
        std::future<void> done;
        {
            // The lock is held by this thread while call runs on a separate thread from
            // std::launch::async; a 100 ms wait ending in timeout, with the state still unchanged,
            // shows the call is blocked behind the lock rather than acting around it.
            CommandLock lock(*master);
            done = std::async(std::launch::async, call);
            EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
            EXPECT_FALSE(changed());
        }
        // Leaving the block released the lock, so the call must now finish; get() rethrows
        // anything the call threw before the change is checked.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        done.get();
        EXPECT_TRUE(changed());
    }

    // Points into master, set in SetUp and cleared in TearDown; the fixture does not own it.
    Control::ControllerPort* port = nullptr;
    std::string programs;
};

// One row of the table: a name for the trace, a step that sets up a state where changed() is
// false, the port call under test, and the check that the call took effect.
struct LockedCall {
    const char* name;
    std::function<void()> arrange;
    std::function<void(Control::ControllerPort&)> call;
    std::function<bool()> changed;
};

TEST_F(PortCommandLockTest, CallsThatChangeAnInterpreterWaitForTheCommandLock) {
    // Used both to set the offsets and, through OffsetsAre(1.0f), to recognise them; the
    // ResetProgramOffsets row sets these first so that a reset to 0 is observable.
    const float ones[IPO::kNrOffsets] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const std::vector<LockedCall> calls = {
        {"BrowserNext", [this] { BrowseTestFolder(0); },
         [](Control::ControllerPort& p) { EXPECT_TRUE(p.BrowserNext().IsDone()); },
         [this] { return Main().GetBrowserSelection() == 1; }},
        {"BrowserPrevious", [this] { BrowseTestFolder(1); },
         [](Control::ControllerPort& p) { EXPECT_TRUE(p.BrowserPrevious().IsDone()); },
         [this] { return Main().GetBrowserSelection() == 0; }},
        {"SetBrowserSelection", [this] { BrowseTestFolder(0); },
         [](Control::ControllerPort& p) { EXPECT_TRUE(p.SetBrowserSelection(2).IsDone()); },
         [this] { return Main().GetBrowserSelection() == 2; }},
        {"GotoBasedir", [this] { BrowseTestFolder(1); },
         [](Control::ControllerPort& p) { EXPECT_TRUE(p.GotoBasedir().IsDone()); },
         [this] { return Main().GetBrowserDirectory().empty(); }},
        {"LoadCurrentDirectoryOrProgram (a folder)",
         [this] {
             // The folder is found by its name, not by a fixed index, so the test does not depend
             // on the order in which the listing sorts entries; selecting it makes
             // LoadCurrentDirectoryOrProgram enter the folder instead of loading a program.
             BrowseTestFolder(0);
             const int sub = BrowserIndexOf("portlock/sub/");
             ASSERT_GE(sub, 0);
             Main().SetBrowserSelection(sub);
         },
         [](Control::ControllerPort& p) { EXPECT_TRUE(p.LoadCurrentDirectoryOrProgram().IsDone()); },
         [this] { return Main().GetBrowserDirectory() == "portlock/sub/"; }},
        {"DeleteAll main", [this] { ASSERT_EQ(Main().LoadProgramSynchronous("portlock/a.xml", false), 0); },
         [](Control::ControllerPort& p) { EXPECT_TRUE(p.DeleteAll(Interpreter::Main).IsDone()); },
         [this] { return !Main().IsProgramLoaded(); }},
        {"DeleteAll logic",
         [this] {
             // The logic interpreter is loaded with the same file as main; 0 is the success result
             // the test expects from the synchronous load.
             ASSERT_EQ(master->GetProgramControl().Logic().LoadProgramSynchronous("portlock/a.xml", false), 0);
         },
         [](Control::ControllerPort& p) { EXPECT_TRUE(p.DeleteAll(Interpreter::Logic).IsDone()); },
         [this] { return !master->GetProgramControl().Logic().IsProgramLoaded(); }},
        {"DeleteProgram move-to", [this] { RunDirectMove(); },
         [](Control::ControllerPort& p) { EXPECT_TRUE(p.DeleteProgram(Interpreter::MoveTo).IsDone()); },
         [this] { return !MoveTo().IsProgramLoaded(); }},
        {"StopDirectMove", [this] { RunDirectMove(); },
         [](Control::ControllerPort& p) { EXPECT_TRUE(p.StopDirectMove().IsDone()); },
         [this] { return !MoveTo().IsReplayRunning(); }},
        {"DeleteProgramFile",
         [this] { ControlTest::WriteText(programs + "portlock/gone.xml", kProgram); },
         [](Control::ControllerPort& p) { EXPECT_TRUE(p.DeleteProgramFile("portlock/gone.xml").IsDone()); },
         [this] { return !std::filesystem::exists(programs + "portlock/gone.xml"); }},
        {"SetReplayMode", [this] { Main().SetReplayMode(IPO::REPLAY_SINGLE); },
         [](Control::ControllerPort& p) { EXPECT_TRUE(p.SetReplayMode(IPO::REPLAY_REPEAT).IsDone()); },
         [this] { return Main().GetReplayMode() == IPO::REPLAY_REPEAT; }},
        {"SetProgramOffsets", [this] { Main().OffsetReset(); },
         [&ones](Control::ControllerPort& p) { EXPECT_TRUE(p.SetProgramOffsets(ones).IsDone()); },
         [this] { return OffsetsAre(1.0f); }},
        {"ResetProgramOffsets", [this, &ones] { Main().OffsetSet(ones); },
         [](Control::ControllerPort& p) { EXPECT_TRUE(p.ResetProgramOffsets().IsDone()); },
         [this] { return OffsetsAre(0.0f); }},
        {"SetStopOnError", [this] { Main().SetStopOnError(false); },
         [](Control::ControllerPort& p) { p.SetStopOnError(true); },
         [this] { return Main().GetStopOnError(); }},
        {"AppendTaughtCommand", [this] { Main().DeleteAll(); },
         [](Control::ControllerPort& p) {
             // A single wait command of 100 ms, so after the DeleteAll in the arrange step the
             // main program count goes from 0 to exactly 1.
             Control::TaughtCommand wait;
             wait.kind = Control::TaughtCommand::Wait;
             wait.id = 1;
             wait.milliseconds = 100;
             EXPECT_TRUE(p.AppendTaughtCommand(wait).IsDone());
         },
         [this] { return MainCommandCount() == 1; }},
    };
    for (const LockedCall& c : calls) {
        SCOPED_TRACE(c.name);
        // The lambda binds the row's call to the port, giving the void() shape
        // ExpectWaitsForTheLock runs.
        ExpectWaitsForTheLock(c.arrange, [&] { c.call(*port); }, c.changed);
        // A fatal failure stops the loop, since later rows would start from a state the failed row
        // left half changed.
        if (HasFatalFailure()) return;
    }
}

// The operator's codes (console, panel) that change the main program or its browser are
// robot master commands too.
TEST_F(PortCommandLockTest, OperatorCodesThatChangeTheMainProgramWaitForTheCommandLock) {
    // Default robot state handed to every operator code below; captured by reference, so it must
    // outlive the rows.
    const DataTypes::RobotState rs;
    // Each code on the port's facets, carried out once the lock is free.
    const auto code = [this, &rs](int number) {
        // Builds one row's call: the operator code number is run through OperatorCommands::Execute
        // on the port with empty hooks and zeroed arguments, and a failure reports the code and
        // the reason given.
        return [this, &rs, number] {
            const Control::CommandResult result =
                OperatorCommands::Execute(*port, OperatorCommandHooks{}, rs, OperatorCommand{number, 0, 0.0f});
            EXPECT_TRUE(result.IsDone()) << number << ": " << result.reason;
        };
    };
    // Same shape as LockedCall, but call takes no port because code() already binds it.
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> call;
        std::function<bool()> changed;
    } rows[] = {
        {"teach wait", [this] { Main().DeleteAll(); }, code(OperatorCode::TeachWait),
         [this] { return MainCommandCount() == 1; }},
        {"teach joint", [this] { Main().DeleteAll(); }, code(OperatorCode::TeachJoint),
         [this] { return MainCommandCount() == 1; }},
        {"replay mode", [this] { Main().SetReplayMode(IPO::REPLAY_SINGLE); }, code(OperatorCode::ReplayRepeat),
         [this] { return Main().GetReplayMode() == IPO::REPLAY_REPEAT; }},
        {"browser next", [this] { BrowseTestFolder(0); }, code(OperatorCode::BrowserNext),
         [this] { return Main().GetBrowserSelection() == 1; }},
        {"browser previous", [this] { BrowseTestFolder(1); }, code(OperatorCode::BrowserPrevious),
         [this] { return Main().GetBrowserSelection() == 0; }},
    };
    // Rows run in order; each arrange resets only the state its own check reads.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ExpectWaitsForTheLock(row.arrange, row.call, row.changed);
        // Stops at the first fatal failure so a broken row does not cascade into the rest.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
