// The events an interpreter reports through its result callback, the program counter with
// its replay modes, run control and the error handlers of the cycle.

#include "IpoRunSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using IpoTest::Cmd;
using IpoTest::Event;
using IpoTest::ScriptedCommand;

// Formats each event as {type, point, program, "text"} so a failed check prints the whole
// sequence.
std::string Describe(const std::vector<Event>& events) {
    std::string out;
    for (const Event& e : events) {
        out += "{" + std::to_string(e.type) + ", " + std::to_string(e.point) + ", " + std::to_string(e.program) +
               ", \"" + e.text + "\"} ";
    }
    return out;
}

// Take drains the log, so each call checks only the events since the last drain. A count mismatch
// returns from the helper before the field-by-field checks.
void ExpectEvents(const std::vector<Event>& expected) {
    const std::vector<Event> got = IpoTest::EventLog::Take();
    ASSERT_EQ(got.size(), expected.size()) << Describe(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, expected[i].type) << i << ": " << Describe(got);
        EXPECT_EQ(got[i].point, expected[i].point) << i << ": " << Describe(got);
        EXPECT_EQ(got[i].program, expected[i].program) << i << ": " << Describe(got);
        EXPECT_EQ(got[i].text, expected[i].text) << i << ": " << Describe(got);
    }
}

// Records the error callback.
struct ErrorCalls {
    // The context is the ErrorCalls given to SetErrorCallback. Each call appends one entry to both
    // vectors, so index i of calls and of inCycle belong to the same call.
    static void Record(void* context, IPO*, bool stopped, bool inCycle) {
        static_cast<ErrorCalls*>(context)->calls.push_back(stopped);
        static_cast<ErrorCalls*>(context)->inCycle.push_back(inCycle);
    }
    std::vector<bool> calls;
    std::vector<bool> inCycle;
};

// Every interpreter made here shares mem, reports its events to the global EventLog and its errors
// to errors. SetUp drains the log so events from building the interpreter do not count.
class RunControl : public ::testing::Test {
protected:
    void SetUp() override {
        IpoTest::SetFixtureRobot();
        ipo = Make(IPO::IPO_MAIN);
        IpoTest::EventLog::Take();
    }
    // Drains the log so no events leak into the next test.
    void TearDown() override { IpoTest::EventLog::Take(); }

    // Also used by tests that need a second interpreter or another interpreter type; each one is
    // wired the same way.
    std::unique_ptr<IPO> Make(IPO::IpoType type) {
        auto made = IpoTest::MakeIpo(&mem.memory, type);
        made->SetResultCallback(&IpoTest::EventLog::Record);
        // errors is a fixture member, so every interpreter from Make records into the same two
        // lists.
        made->SetErrorCallback(&ErrorCalls::Record, &errors);
        return made;
    }

    // Steps until the interpreter stops running, at most cycles times.
    void Run(IPO& target, int cycles = 100) {
        // Ends early once the interpreter stops running, so a finished program costs no extra
        // steps.
        for (int i = 0; i < cycles && target.IsReplayRunning(); ++i) loop.Step(target);
    }

    IpoTest::Memory mem;
    ErrorCalls errors;
    std::unique_ptr<IPO> ipo;
    // One loop serves every interpreter of a test; its state holds the set-points that the steps
    // write.
    IpoTest::StandInLoop loop{std::make_unique<IpoTest::TestKinematic>()};
};

// Non-combinable logic commands: one per cycle, so each new point is seen.
std::vector<std::shared_ptr<Command>> Steps(int count) {
    std::vector<std::shared_ptr<Command>> list;
    for (int i = 0; i < count; ++i) list.push_back(Cmd(CMD_LOGIC, false));
    return list;
}

// Three non-combinable commands take one cycle each: ACKs for points 0, 1 and 2, then END with
// point -1 and text PLAN.
TEST_F(RunControl, StartEachPointAndTheEndInSingleModeAreReported) {
    IpoTest::Install(*ipo, {Steps(3)});
    ipo->SetReplayMode(IPO::REPLAY_SINGLE);
    ipo->Start();
    Run(*ipo);
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);
    ExpectEvents({{HVP_EVENT_ACK, 0, 0, ""},
                  {HVP_EVENT_ACK, 1, 0, ""},
                  {HVP_EVENT_ACK, 2, 0, ""},
                  {HVP_EVENT_END, -1, 0, "PLAN"}});
}

TEST_F(RunControl, PauseReportsItsReasonAndResumeAcknowledgesThePoint) {
    struct Case {
        IPO::StopReason reason;
        const char* text;
    };
    // Referencing and the error reasons pause with the text ERROR; the step and shutdown reasons
    // pause with an empty text.
    const Case cases[] = {{IPO::STOP_USER, "USER"},   {IPO::STOP_PLC, "PLC"},   {IPO::STOP_PROGRAM, "PROGRAM"},
                          {IPO::STOP_REPLAY_STEP, ""}, {IPO::STOP_SHUTDOWN, ""}, {IPO::STOP_REFERENCING, "ERROR"},
                          {IPO::STOP_ERROR, "ERROR"},  {IPO::STOP_FSM_ERROR, "ERROR"}};
    IpoTest::Install(*ipo, {Steps(3)});
    ipo->Start();
    // One step runs point 0, so every pause and resume below names point 1.
    loop.Step(*ipo);
    // Drops the start's ACKs so each case sees only its own two events.
    IpoTest::EventLog::Take();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ipo->Pause(c.reason);
        EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_PAUSED);
        EXPECT_EQ(ipo->GetLastStopReason(), c.reason);
        // Start on a paused program resumes it and acknowledges the same point instead of starting
        // over at 0.
        ipo->Start();
        ExpectEvents({{HVP_EVENT_PAUSE, 1, 0, c.text}, {HVP_EVENT_ACK, 1, 0, ""}});
    }
}

TEST_F(RunControl, StopReportsEndOrErrorWithTheReasonNameOrTheText) {
    struct Case {
        IPO::StopReason reason;
        const char* text;
        HVPEventType event;
        const char* expected;
    };
    // With an empty text the reason's name is reported, and with a text the text itself. Among
    // these cases only the path-generator and plain error reasons give an ERROR event; referencing
    // gives END.
    const Case cases[] = {
        {IPO::STOP_USER, "", HVP_EVENT_END, "USER"},
        {IPO::STOP_PLC, "", HVP_EVENT_END, "PLC"},
        {IPO::STOP_PROGRAM, "", HVP_EVENT_END, "PROGRAM"},
        {IPO::STOP_REPLAY_STEP, "", HVP_EVENT_END, "REPLAY_STEP"},
        {IPO::STOP_SHUTDOWN, "", HVP_EVENT_END, "SHUTDOWN"},
        {IPO::STOP_REFERENCING, "", HVP_EVENT_END, "REFERENCING"},
        {IPO::STOP_PATHGEN_ERROR, "", HVP_EVENT_ERROR, "PATHGEN_ERROR"},
        {IPO::STOP_ERROR, "Kinematic error: 22", HVP_EVENT_ERROR, "Kinematic error: 22"},
        {IPO::STOP_USER, "by the panel", HVP_EVENT_END, "by the panel"},
    };
    IpoTest::Install(*ipo, {Steps(3)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Start on the stopped program begins at point 0; one step moves it to point 1, which the
        // stop event then carries.
        ipo->Start();
        loop.Step(*ipo);
        IpoTest::EventLog::Take();
        ipo->Stop(c.reason, c.text);
        EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);
        // After every stop, program 0 is the active program again.
        EXPECT_EQ(ipo->GetActiveProgram(), 0);
        ExpectEvents({{c.event, 1, 0, c.expected}});
    }
}

// The interpreter is never started, so all three calls meet a stopped program.
TEST_F(RunControl, AStoppedInterpreterSendsNothingButTellsTheStateMachine) {
    struct StateMachine : ProgramStopInterface {
        // Counts each stop the interpreter hands to the state machine.
        void Stop() override { ++stops; }
        int stops = 0;
    } machine;
    ipo->SetStateMachine(&machine);
    IpoTest::Install(*ipo, {Steps(2)});
    ipo->Stop(IPO::STOP_USER, "");
    ipo->Pause(IPO::STOP_USER);
    ipo->ErrorState(IPO::STOP_ERROR, true, "x");
    // A step on a stopped interpreter runs nothing and reports nothing.
    loop.Step(*ipo);
    ExpectEvents({});
    EXPECT_EQ(machine.stops, 2) << "Stop and the ErrorState's stop";
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);
}

TEST_F(RunControl, EndOfProgramPerInterpreterAndReplayMode) {
    struct Case {
        IPO::IpoType type;
        IPO::ReplayMode mode;
        bool endReported;
        IPO::RunState after;
    };
    // A logic interpreter in single mode stops silently; the main interpreter in repeat mode stays
    // running and reports no END.
    const Case cases[] = {
        {IPO::IPO_MAIN, IPO::REPLAY_SINGLE, true, IPO::RUNSTATE_STOPPED},
        {IPO::IPO_MOVETO, IPO::REPLAY_SINGLE, true, IPO::RUNSTATE_STOPPED},
        {IPO::IPO_LOGIC, IPO::REPLAY_SINGLE, false, IPO::RUNSTATE_STOPPED},
        {IPO::IPO_MAIN, IPO::REPLAY_REPEAT, false, IPO::RUNSTATE_RUNNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.mode));
        auto target = Make(c.type);
        // One default command is enough for a single step to reach the program's end.
        IpoTest::Install(*target, {{Cmd()}});
        target->SetReplayMode(c.mode);
        target->Start();
        loop.Step(*target);
        EXPECT_EQ(target->GetRunState(), c.after);
        std::vector<Event> got = IpoTest::EventLog::Take();
        // An end counts only when the last event is END with the text PLAN.
        const bool ended = !got.empty() && got.back().type == HVP_EVENT_END && got.back().text == "PLAN";
        EXPECT_EQ(ended, c.endReported) << Describe(got);
        if (c.type == IPO::IPO_LOGIC) {
            EXPECT_TRUE(got.empty()) << Describe(got);
        }
    }
}

// Tells the end of a program whether the robot stands at its set-points; counts the asks.
class TargetAnswer : public IPO::TargetCheck {
public:
    // Each call counts one ask and answers with there, which the test flips.
    bool AtTarget(const DataTypes::RobotState&) override {
        ++asked;
        return there;
    }
    bool there = false;
    int asked = 0;
};

TEST_F(RunControl, TheEndWaitsUntilTheRobotStandsAtItsSetPoints) {
    // While the robot is not there the end is held back (the program still runs, nothing is
    // reported); once it is, the end comes as ever. A pause or stop meanwhile is no end.
    enum class Meanwhile { Nothing, Pause, Stop };
    struct Case {
        const char* name;
        IPO::IpoType type;
        IPO::ReplayMode mode;
        Meanwhile meanwhile;
        std::vector<Event> atEnd;
    };
    // In repeat mode the held end, once released, starts the next pass at point 0 instead of
    // reporting END.
    const Case cases[] = {
        {"main, single", IPO::IPO_MAIN, IPO::REPLAY_SINGLE, Meanwhile::Nothing, {{HVP_EVENT_END, -1, 0, "PLAN"}}},
        {"move-to", IPO::IPO_MOVETO, IPO::REPLAY_SINGLE, Meanwhile::Nothing, {{HVP_EVENT_END, -1, 0, "PLAN"}}},
        {"main, repeat", IPO::IPO_MAIN, IPO::REPLAY_REPEAT, Meanwhile::Nothing, {{HVP_EVENT_ACK, 0, 0, ""}}},
        {"paused meanwhile, resumed", IPO::IPO_MAIN, IPO::REPLAY_SINGLE, Meanwhile::Pause,
         {{HVP_EVENT_END, -1, 0, "PLAN"}}},
        {"stopped meanwhile", IPO::IPO_MAIN, IPO::REPLAY_SINGLE, Meanwhile::Stop, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = Make(c.type);
        TargetAnswer answer;
        target->SetTargetCheck(&answer);
        IpoTest::Install(*target, {Steps(2)});
        target->SetReplayMode(c.mode);
        target->Start();
        // The two commands take the first cycles; the rest reach the end, ask, are refused and do
        // not move on.
        for (int i = 0; i < 20; ++i) loop.Step(*target);
        const std::vector<Event> before = IpoTest::EventLog::Take();
        ASSERT_FALSE(before.empty());
        // The last event is still an ACK: no END while the robot is away from its set-points.
        EXPECT_EQ(before.back().type, HVP_EVENT_ACK) << Describe(before);
        EXPECT_EQ(target->GetRunState(), IPO::RUNSTATE_RUNNING);
        EXPECT_GE(answer.asked, 19) << "asked again every cycle";
        if (c.meanwhile == Meanwhile::Pause) {
            target->Pause(IPO::STOP_USER);
            // Drains the pause and resume events so only the end gets compared.
            IpoTest::EventLog::Take();
            target->Start();
            IpoTest::EventLog::Take();
        } else if (c.meanwhile == Meanwhile::Stop) {
            target->Stop(IPO::STOP_USER, "");
            IpoTest::EventLog::Take();
        }
        // The robot now stands at its set-points; three more steps let the held end through.
        answer.there = true;
        for (int i = 0; i < 3; ++i) loop.Step(*target);
        // A stop in the meantime leaves nothing to report.
        ExpectEvents(c.atEnd);
    }
}

TEST_F(RunControl, ALogicCommandErrorIsReportedThenStopsOrPauses) {
    struct Case {
        ScriptedCommand::Fault fault;
        bool stopOnError;
        std::vector<Event> expected;
    };
    // The Int fault with code 22 turns into the text Out of Reach. Each error first shows with the
    // prefix IPO ERROR:, then either as a stop's plain text or, without stop on error, as a pause
    // with the text ERROR.
    const Case cases[] = {
        {ScriptedCommand::Fault::Exception, true, {{HVP_EVENT_ERROR, 1, 0, "IPO ERROR: x"}, {HVP_EVENT_ERROR, 1, 0, "x"}}},
        {ScriptedCommand::Fault::Int, true,
         {{HVP_EVENT_ERROR, 1, 0, "IPO ERROR: Out of Reach"}, {HVP_EVENT_ERROR, 1, 0, "Out of Reach"}}},
        {ScriptedCommand::Fault::Exception, false, {{HVP_EVENT_ERROR, 1, 0, "IPO ERROR: x"}, {HVP_EVENT_PAUSE, 1, 0, "ERROR"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.front().text + (c.stopOnError ? " stop" : " pause"));
        // The failing command stands at point 1, behind one non-combinable command, so the second
        // step raises it.
        auto failing = Cmd(CMD_LOGIC, false);
        failing->fault = c.fault;
        failing->code = 22;
        IpoTest::Install(*ipo, {{Cmd(CMD_LOGIC, false), failing, Cmd()}});
        ipo->SetStopOnError(c.stopOnError);
        errors.calls.clear();
        errors.inCycle.clear();
        ipo->Start();
        loop.Step(*ipo);
        // Drops the ACK of point 0.
        IpoTest::EventLog::Take();
        loop.Step(*ipo);
        ExpectEvents(c.expected);
        EXPECT_FALSE(ipo->IsReplayRunning());
        // One error callback per fault; its stopped flag follows SetStopOnError.
        ASSERT_EQ(errors.calls.size(), 1u);
        EXPECT_EQ(errors.calls[0], c.stopOnError);
        EXPECT_TRUE(errors.inCycle[0]) << "raised in the cycle";
        // The exception and the integer code both leave STOP_PATHGEN_ERROR2 as the last stop
        // reason, whether the program stopped or paused.
        EXPECT_EQ(ipo->GetLastStopReason(), IPO::STOP_PATHGEN_ERROR2);
        // Stops the paused case too, so the next Install meets a stopped interpreter.
        ipo->Stop(IPO::STOP_USER, "");
        IpoTest::EventLog::Take();
    }
}

// The error callback is told whether it runs on the cycle thread's side (the robot loop,
// which must not wait): an error raised in the cycle or posted by it, carried out at once or
// by the next cycle when the lock is busy; or for a command's ErrorState.
TEST_F(RunControl, TheErrorCallbackKnowsWhetherItRunsOnTheCycleSide) {
    enum class Raise { Command, Posted, PostedWhileLocked };
    struct Case {
        const char* name;
        Raise raise;
        bool inCycle;
    };
    // ErrorState called as by a command runs off the cycle side; a post counts as the cycle side
    // whether it is carried out at once or by the next step.
    const Case cases[] = {
        {"command", Raise::Command, false},
        {"posted", Raise::Posted, true},
        {"posted while locked", Raise::PostedWhileLocked, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A hundred commands keep the program running through the single step.
        IpoTest::Install(*ipo, {Steps(100)});
        ipo->Start();
        loop.Step(*ipo);
        errors.calls.clear();
        errors.inCycle.clear();
        if (c.raise == Raise::Command) {
            ipo->ErrorState(IPO::STOP_ERROR, true, "x");
        } else if (c.raise == Raise::Posted) {
            ipo->PostErrorState(IPO::STOP_ERROR, true, "x");
        } else {
            // Another thread holds the interpreter's lock while the cycle thread posts.
            std::atomic<bool> locked{false};
            std::atomic<bool> posted{false};
            std::thread holder([&] {
                // The returned lock does not own the mutex yet, which std::unique_lock needs for
                // lock() not to throw; the holder keeps the mutex until the post has returned.
                std::unique_lock<std::mutex> busy = ipo->InterpreterLock();
                busy.lock();
                locked.store(true);
                while (!posted.load()) std::this_thread::yield();
            });
            while (!locked.load()) std::this_thread::yield();
            // With the lock busy, the post returns without calling back and leaves the error
            // pending.
            ipo->PostErrorState(IPO::STOP_ERROR, true, "x");
            posted.store(true);
            holder.join();
            EXPECT_TRUE(errors.calls.empty()) << "left to the next cycle";
            // The next cycle finds the lock free and carries out the posted error.
            loop.Step(*ipo);
        }
        ASSERT_EQ(errors.calls.size(), 1u);
        // Every case asked for a stop.
        EXPECT_TRUE(errors.calls[0]);
        EXPECT_EQ(errors.inCycle[0], c.inCycle);
        // Drains the error events before the next case installs its program.
        IpoTest::EventLog::Take();
    }
}

TEST_F(RunControl, AMotionCommandErrorNamesTheCommandAndTheCode) {
    // A code with no text of its own is reported as unknown error followed by its number.
    const std::vector<std::pair<int, std::string>> cases = {
        {22, "Out of Reach"},
        {30, "Kinematic error: Virtual box violated in X+"},
        {35, "Kinematic error: Virtual box violated in Z-"},
        {77, "unknown error 77"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // A fresh interpreter for each case, so no earlier stop reason or state carries over.
        ipo = Make(IPO::IPO_MAIN);
        auto motion = Cmd(CMD_JOINT);
        motion->fault = ScriptedCommand::Fault::Int;
        motion->code = c.first;
        // Only the cycle's call: a planner meeting the code refuses the plan with its own event.
        motion->plannerFault = false;
        // The motion is point 3; each of the three non-combinable commands before it takes one
        // step.
        IpoTest::Install(*ipo, {{Cmd(CMD_LOGIC, false), Cmd(CMD_LOGIC, false), Cmd(CMD_LOGIC, false), motion}});
        ipo->Start();
        // Runs points 0..2; the fourth step meets the motion.
        for (int i = 0; i < 3; ++i) loop.Step(*ipo);
        IpoTest::EventLog::Take();
        loop.Step(*ipo);
        // The first text names the command index and the code's text, the second carries the text
        // alone; both are at point 3.
        ExpectEvents({{HVP_EVENT_ERROR, 3, 0, "PathGen Error in command 3: " + c.second},
                      {HVP_EVENT_ERROR, 3, 0, c.second}});
        EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);
    }
}

TEST_F(RunControl, APlannerFaultIsReportedOnceAfterThePlannersOwnEvent) {
    // The joint-space planner lets the command interpolate itself; it throws there.
    struct FailsWhenPlanned : ScriptedCommand {
        FailsWhenPlanned() : ScriptedCommand(CMD_JOINT) {}
        int Interpolate(int, float, DataTypes::RobotState*) override { throw std::runtime_error("no way"); }
        int InterpolateLogic(int, float, DataTypes::RobotState*) override { return -1; }
    };
    // A single motion that throws inside the planner.
    IpoTest::Install(*ipo, {{std::make_shared<FailsWhenPlanned>()}});
    ipo->Start();
    IpoTest::EventLog::Take();
    ASSERT_TRUE(loop.RunToEnd(*ipo, 10, 20000));
    const std::vector<Event> got = IpoTest::EventLog::Take();
    // Exactly two events: the planner's own error with the exception's message, then one
    // PATHGEN_ERROR and no duplicate from the cycle.
    ASSERT_EQ(got.size(), 2u) << Describe(got);
    EXPECT_EQ(got[0].type, HVP_EVENT_ERROR);
    EXPECT_NE(got[0].text.find("no way"), std::string::npos) << got[0].text;
    EXPECT_EQ(got[1].type, HVP_EVENT_ERROR);
    EXPECT_EQ(got[1].text, "PATHGEN_ERROR");
    EXPECT_EQ(ipo->GetPathGenerator()->GetResult(), 0);
}

// --- Stop command, sub-programs and replay modes ---

class StopCommandRun : public RunControl {
protected:
    // Builds a CommandStop bound to the fixture's main interpreter.
    std::shared_ptr<Command> StopCommand() {
        auto stop = std::make_shared<CommandStop>();
        stop->interpreter = ipo.get();
        return stop;
    }
};

TEST_F(StopCommandRun, TheProgramStopsWhereTheStopStandsAndStartsAgainFromTheTop) {
    struct Case {
        const char* name;
        IPO::ReplayMode mode;
        bool inSub;
    };
    // A stop reached in a sub-program ends the whole run; in repeat mode a stop as the last
    // command ends it before a new pass begins.
    const Case cases[] = {{"main program", IPO::REPLAY_SINGLE, false},
                          {"sub-program", IPO::REPLAY_SINGLE, true},
                          {"last command in Repeat", IPO::REPLAY_REPEAT, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto after = Cmd();
        if (c.inSub) {
            auto call = Cmd();
            // The call's result of -11 takes the run into the second list, where the stop stands;
            // after is the command behind the call.
            call->result = -11;
            IpoTest::Install(*ipo, {{Cmd(), call, after}, {Cmd(), StopCommand(), Cmd()}});
        } else if (c.mode == IPO::REPLAY_REPEAT) {
            IpoTest::Install(*ipo, {{Cmd(), Cmd(), StopCommand()}});
        } else {
            IpoTest::Install(*ipo, {{Cmd(), StopCommand(), after}});
        }
        ipo->SetReplayMode(c.mode);
        ipo->Start();
        Run(*ipo);
        EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);
        // Point -1 and program 0 mark the run as ended, not paused at the stop.
        EXPECT_EQ(ipo->GetCurrentPoint(), -1);
        EXPECT_EQ(ipo->GetActiveProgram(), 0);
        // after never ran: nothing behind the stop executes.
        EXPECT_EQ(after->calls, 0);
        const std::vector<Event> got = IpoTest::EventLog::Take();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().type, HVP_EVENT_END);
        EXPECT_EQ(got.back().text, "PROGRAM") << Describe(got);
        // A new start runs from the first command of the main program.
        ipo->Start();
        EXPECT_EQ(ipo->GetCurrentPoint(), 0);
        EXPECT_EQ(ipo->GetActiveProgram(), 0);
        // Stops and drains so the next case starts stopped with an empty log.
        ipo->Stop(IPO::STOP_USER, "");
        IpoTest::EventLog::Take();
    }
}

TEST_F(RunControl, ALogicProgramPausesAndStopsTheMainProgram) {
    auto logic = Make(IPO::IPO_LOGIC);
    logic->SetMainInterpreter(ipo.get());
    IpoTest::Install(*ipo, {Steps(5)});
    // The logic program's Pause and Stop commands are bound to the main interpreter.
    auto pause = std::make_shared<CommandPause>();
    pause->interpreter = ipo.get();
    auto stop = std::make_shared<CommandStop>();
    stop->interpreter = ipo.get();
    IpoTest::Install(*logic, {{pause, Cmd(), stop, Cmd(CMD_LOGIC, false)}});
    ipo->Start();
    logic->Start();
    loop.Step(*ipo);
    // The first logic cycle pauses main and ends there: main is paused, not stopped, so the Stop
    // has not run yet.
    loop.Step(*logic);
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_PAUSED);
    EXPECT_TRUE(logic->IsReplayRunning());
    // Main is resumed by hand before the logic program reaches its Stop.
    ipo->Start();
    loop.Step(*logic);
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);
    EXPECT_TRUE(logic->IsReplayRunning()) << "the logic program goes on after the Stop";
    // Point 3 is the command behind the Stop, still ahead of the logic program.
    EXPECT_EQ(logic->GetCurrentPoint(), 3);
    const std::vector<Event> got = IpoTest::EventLog::Take();
    ASSERT_GE(got.size(), 2u);
    // The main interpreter's stop reports END with the text PROGRAM.
    EXPECT_EQ(got.back().text, "PROGRAM");
    EXPECT_EQ(got.back().type, HVP_EVENT_END);
}

TEST_F(RunControl, ALogicProgramIntegerErrorStopsTheLogicProgramOnly) {
    auto logic = Make(IPO::IPO_LOGIC);
    auto failing = Cmd();
    failing->fault = ScriptedCommand::Fault::Int;
    // Code 61 gives the text Variable not found.
    failing->code = 61;
    IpoTest::Install(*logic, {{Cmd(), failing, Cmd()}});
    IpoTest::Install(*ipo, {Steps(3)});
    ipo->Start();
    logic->Start();
    IpoTest::EventLog::Take();
    // Only the logic interpreter steps; its combinable first command and the failing one both run
    // in this cycle, so the error names point 1.
    loop.Step(*logic);
    EXPECT_EQ(logic->GetRunState(), IPO::RUNSTATE_STOPPED);
    EXPECT_TRUE(ipo->IsReplayRunning());
    // Both events carry the plain text, with no IPO ERROR prefix.
    ExpectEvents({{HVP_EVENT_ERROR, 1, 0, "Variable not found"}, {HVP_EVENT_ERROR, 1, 0, "Variable not found"}});
}

TEST_F(RunControl, CombinableLogicRunsUpToTenCommandsInOneCycle) {
    std::vector<std::shared_ptr<Command>> list;
    for (int i = 0; i < 25; ++i) list.push_back(Cmd());
    IpoTest::Install(*ipo, {list});
    ipo->Start();
    loop.Step(*ipo);
    // Ten combinable commands per cycle: points 0..9 run and leave the counter at 10, then at 20
    // after the next step.
    EXPECT_EQ(ipo->GetCurrentPoint(), 10);
    loop.Step(*ipo);
    EXPECT_EQ(ipo->GetCurrentPoint(), 20);
}

TEST_F(RunControl, StepModePausesAfterEachCommandWithAnEmptyText) {
    IpoTest::Install(*ipo, {{Cmd(), Cmd(), Cmd()}});
    ipo->SetReplayMode(IPO::REPLAY_STEP);
    ipo->Start();
    // Drops the start's events.
    IpoTest::EventLog::Take();
    for (int point = 1; point <= 2; ++point) {
        // Each step runs one command, then pauses with an empty text and acknowledges the next
        // point.
        loop.Step(*ipo);
        EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_PAUSED);
        ExpectEvents({{HVP_EVENT_PAUSE, point, 0, ""}, {HVP_EVENT_ACK, point, 0, ""}});
        loop.Step(*ipo);
        EXPECT_EQ(ipo->GetCurrentPoint(), point) << "a paused program does nothing";
        // Start resumes; the next turn of the loop checks the following point.
        ipo->Start();
        IpoTest::EventLog::Take();
    }
}

TEST_F(RunControl, AResultOfMinus15SwitchesToProgram5AndReturnsBehindTheCall) {
    auto call = Cmd(CMD_LOGIC, false);
    call->result = -15;
    std::vector<std::vector<std::shared_ptr<Command>>> lists{{Cmd(CMD_LOGIC, false), call, Cmd(CMD_LOGIC, false)}};
    // Programs 1..5 hold one command each, so program 5 is the sixth list.
    for (int p = 1; p <= 5; ++p) lists.push_back({Cmd(CMD_LOGIC, false)});
    IpoTest::Install(*ipo, lists);
    ipo->SetReplayMode(IPO::REPLAY_SINGLE);
    ipo->Start();
    // Step 1 runs point 0; step 2 runs the call, whose result -15 makes program 5 active at its
    // point 0.
    loop.Step(*ipo);
    loop.Step(*ipo);
    EXPECT_EQ(ipo->GetActiveProgram(), 5);
    EXPECT_EQ(ipo->GetCurrentPoint(), 0);
    {
        const std::vector<RobotProgram> loaded = ipo->CopyPrograms();
        // The sub-program records where to return: caller 0 at index 2, the command behind the
        // call at index 1.
        EXPECT_EQ(loaded[5].callerProgramIndex, 0);
        EXPECT_EQ(loaded[5].returnCommandIndex, 2);
    }
    // Program 5's single command ends it, and the run returns to program 0 at point 2.
    loop.Step(*ipo);
    EXPECT_EQ(ipo->GetActiveProgram(), 0);
    EXPECT_EQ(ipo->GetCurrentPoint(), 2);
    Run(*ipo);
    // The ACK in program 5 carries point 0 and program 5; the final END reports point -1 in
    // program 0.
    ExpectEvents({{HVP_EVENT_ACK, 0, 0, ""},
                  {HVP_EVENT_ACK, 1, 0, ""},
                  {HVP_EVENT_ACK, 0, 5, ""},
                  {HVP_EVENT_ACK, 2, 0, ""},
                  {HVP_EVENT_END, -1, 0, "PLAN"}});
}

// A clock the test moves by hand.
std::chrono::steady_clock::time_point fakeNow{};
// Returns fakeNow, which starts at the clock's epoch and moves only when the test adds to it;
// SetTimeSource makes the interpreter read it.
std::chrono::steady_clock::time_point FakeClock() { return fakeNow; }

TEST_F(RunControl, ARepeatPassOf120msWaits380msBeforeTheNextPass) {
    ipo->SetTimeSource(&FakeClock);
    auto first = Cmd(CMD_LOGIC, false);
    IpoTest::Install(*ipo, {{first, Cmd(CMD_LOGIC, false)}});
    ipo->Start();
    loop.Step(*ipo);
    // The pass from the first command to its end measures 120 ms on the moved clock.
    fakeNow += std::chrono::milliseconds(120);
    loop.Step(*ipo);  // the end of the pass
    // With the replay mode left as made, the end of the pass puts the counter back at 0 for
    // another pass.
    EXPECT_EQ(ipo->GetCurrentPoint(), 0);
    EXPECT_EQ(ipo->GetLastProgramDuration(), std::chrono::milliseconds(120));
    // The wait fills the pass up to 500 ms: 500 - 120 = 380.
    EXPECT_EQ(ipo->GetRestartWaitMs(), 380);
    const int callsBefore = first->calls;
    // The clock no longer moves, yet the wait ends after 38 steps, 380 / 10, so the wait is
    // counted in 10 ms cycles rather than read from the clock.
    for (int i = 0; i < 38; ++i) loop.Step(*ipo);
    EXPECT_EQ(first->calls, callsBefore) << "nothing runs during the wait";
    loop.Step(*ipo);
    // The 39th step runs the first command again.
    EXPECT_EQ(first->calls, callsBefore + 1);
}

TEST_F(RunControl, AVelocityLimitCapsTheOverride) {
    struct Case {
        double limit;
        float overridePercent;
        std::int64_t expectedPathTimeUs;
    };
    // 100 mm/s Cartesian maximum (MakeIpo sets 250; set here), 10 ms cycles.
    const Case cases[] = {{50.0, 100.0f, 5000}, {50.0, 30.0f, 3000}, {-1.0, 100.0f, 10000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        IpoTest::InitLimits(*ipo, 100.0f);
        // A limit of 50 against the 100 maximum caps the override at 50 %: 100 % yields 5000 µs of
        // path time in a 10 ms cycle, 30 % stays under the cap and yields 3000, and -1 sets no
        // cap, giving the full 10000.
        ipo->SetVelocityLimit(c.limit);
        IpoTest::Install(*ipo, {{Cmd(CMD_JOINT)}});
        ipo->Start();
        // Plan, then one sampled cycle.
        ASSERT_TRUE(loop.RunUntil(*ipo, [&] {
            return ipo->GetPreparedPoint() == 0 && ipo->GetPathGenerator()->IsPathAvailable();
        }));
        const long before = static_cast<long>(ipo->GetPathTime());
        // The first cycle of a plan: it starts at rest, so the path's rate takes the capped
        // override at once (later changes ramp).
        ipo->GetNextPosition(10, c.overridePercent, &loop.state);
        EXPECT_EQ(ipo->GetPathTime() - before, c.expectedPathTimeUs);
        // Stops so that the next case plans anew.
        ipo->Stop(IPO::STOP_USER, "");
    }
}

// --- Start-at ---

TEST_F(RunControl, StartAtCases) {
    IpoTest::WriteProgram("startat_a.xml",
                          "<Program><Comment Nr=\"1\" Descr=\"a\"/><Comment Nr=\"2\" Descr=\"b\"/>"
                          "<Wait Nr=\"3\" Type=\"Time\" Seconds=\"1\"/></Program>");
    IpoTest::WriteProgram("startat_b.xml",
                          "<Program><Wait Nr=\"1\" Type=\"Time\" Seconds=\"1\"/><Wait Nr=\"2\" Type=\"Time\" "
                          "Seconds=\"1\"/></Program>");
    // startat_a holds three commands, indices 0..2.
    ASSERT_EQ(ipo->LoadProgramSynchronous("startat_a.xml", true), 0);

    // A bad index only logs.
    ipo->StartAt("startat_a.xml", 7);
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);

    // A loaded program pauses at the index; a running one refuses.
    ipo->StartAt("startat_a.xml", 2);
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_PAUSED);
    // The counter stands at the given index, ready to resume from there.
    EXPECT_EQ(ipo->GetCurrentPoint(), 2);
    ipo->Start();
    try {
        ipo->StartAt("startat_a.xml", 1);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "program is running");
    }

    // A program that is not loaded replaces the old one and pauses at the index.
    ipo->Pause(IPO::STOP_USER);
    // The program is paused, not running, so StartAt is accepted; loading the other file runs in
    // the background, hence the two waits.
    ipo->StartAt("startat_b.xml", 1);
    ASSERT_TRUE(IpoTest::WaitFor([&] { return ipo->GetRunState() == IPO::RUNSTATE_PAUSED && !ipo->IsLoading(); }));
    ASSERT_TRUE(IpoTest::WaitFor([&] { return ipo->GetCurrentPoint() == 1 && ipo->GetPendingStartAts() == 0; }));
    EXPECT_EQ(ipo->GetLoadedProgramName(), "startat_b.xml");
    {
        const std::vector<RobotProgram> loaded = ipo->CopyPrograms();
        // Only the new program remains loaded.
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_EQ(loaded[0].name, "startat_b.xml");
    }
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_PAUSED);
}

TEST_F(RunControl, RestartCommandPlansThePausedMotionAgain) {
    IpoTest::Install(*ipo, {{Cmd(CMD_JOINT)}});
    ipo->Start();
    ASSERT_TRUE(loop.RunUntil(*ipo, [&] { return ipo->GetPathGenerator()->IsPathAvailable(); }));
    ipo->Pause(IPO::STOP_USER);
    // RestartCommand discards the available path while the program is paused.
    ipo->RestartCommand();
    EXPECT_FALSE(ipo->GetPathGenerator()->IsPathAvailable());
    // The next start plans the same motion again.
    ipo->Start();
    ASSERT_TRUE(loop.RunUntil(*ipo, [&] { return ipo->GetPathGenerator()->IsPathAvailable(); }));
    ipo->Stop(IPO::STOP_USER, "");
}

// Whether another thread finds the interpreter's lock free (the caller may hold it, so it cannot ask).
bool FreeForOtherThreads(const IPO& ipo) {
    bool free = false;
    // The try_lock runs on a second thread because a std::mutex must not be try-locked by a thread
    // that already owns it; on success the temporary unique_lock releases it at once.
    std::thread([&] { free = ipo.InterpreterLock().try_lock(); }).join();
    return free;
}

// Commands write variables inside the cycle, under the interpreter's lock: their change
// callbacks run only after it is released, in the order of the changes. A change made
// without an interpreter lock still reaches the callback before the setter returns.
TEST_F(RunControl, VariableChangeCallbacksNeverRunUnderTheInterpreterLockConcurrent) {
    // The program adds 1 to count, stores 7, then adds 1 again, so starting from 0.5 the changes
    // run 1.5, 7, 8.
    const char* add = R"(Function="ADD" FirstOperand="count" SecondOperand="1")";
    IpoTest::WriteProgram("changes.xml", std::string("<Program><MathOperator Nr=\"1\" ") + add + "/>" +
                                             R"(<Store Nr="2" Type="number" Name="count" Value="7"/>)" +
                                             "<MathOperator Nr=\"3\" " + add + "/></Program>");
    // Checked for a main and a logic interpreter alike.
    for (IPO::IpoType type : {IPO::IPO_MAIN, IPO::IPO_LOGIC}) {
        SCOPED_TRACE(type);
        std::unique_ptr<IPO> interpreter = Make(type);
        interpreter->SetReplayMode(IPO::REPLAY_SINGLE);
        ASSERT_EQ(interpreter->LoadProgramSynchronous("changes.xml", true), 0);
        // Sets count to 0 before the callback exists, so this write is not counted.
        mem.memory.SetVariableSingle("count", 0.0, true);
        std::vector<double> counts;
        int underLock = 0;
        mem.memory.changeCallback = [&](const Programs::MemoryPosition& variable) {
            // A change seen while the interpreter's lock is taken counts as one made under the
            // lock.
            if (!FreeForOtherThreads(*interpreter)) ++underLock;
            if (variable.name == "count") counts.push_back(variable.value);
        };
        // Written outside any interpreter run: the callback has already run by the time the setter
        // returns.
        mem.memory.SetVariableSingle("count", 0.5, false);
        ASSERT_EQ(counts, std::vector<double>{0.5}) << "run at once outside an interpreter";
        counts.clear();

        interpreter->Start();
        // Steps until the program stops running or the counter goes negative, at most 20 steps.
        for (int i = 0; i < 20 && interpreter->IsReplayRunning() && interpreter->GetCurrentPoint() >= 0; ++i) {
            loop.Step(*interpreter);
        }
        interpreter->Stop(IPO::STOP_USER, "");
        // Cleared before counts and underLock go out of scope, since the callback refers to them.
        mem.memory.changeCallback = nullptr;
        EXPECT_EQ(underLock, 0);
        // The changes arrive in program order, each exactly once.
        EXPECT_EQ(counts, (std::vector<double>{1.5, 7.0, 8.0}));
        EXPECT_DOUBLE_EQ(mem.memory.GetVariable("count").value, 8.0);
        IpoTest::EventLog::Take();
    }
}


// --- Start on a cycle thread while the last run's plan is still computing ---

// A motion the joint-space planner interpolates; the planner blocks inside it until the
// test opens the gate. Records whether it was re-armed while a plan was using it.
struct GatedMotion : ScriptedCommand {
    GatedMotion() : ScriptedCommand(CMD_JOINT) {}
    // Spins until open is set, with inPlanner raised in the meantime, then returns the command's
    // successor.
    int Interpolate(int, float, DataTypes::RobotState*) override {
        inPlanner.store(true);
        while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inPlanner.store(false);
        return nextSuccessor;
    }
    int InterpolateLogic(int, float, DataTypes::RobotState*) override { return -1; }
    // Counts each re-arm and notes any that comes while the planner is inside Interpolate.
    void Init() override {
        Command::Init();
        if (inPlanner.load()) initUnderPlan.store(true);
        inits.fetch_add(1);
    }
    std::atomic<bool> open{false};
    std::atomic<bool> inPlanner{false};
    std::atomic<bool> initUnderPlan{false};
    std::atomic<int> inits{0};
};

// Marks the test thread as a cycle thread for the test's lifetime.
struct CycleThreadMark {
    // The destructor clears the mark, so later code on this thread waits again.
    CycleThreadMark() { IPO::SetNoStopWaitOnThisThread(true); }
    ~CycleThreadMark() { IPO::SetNoStopWaitOnThisThread(false); }
};

TEST_F(RunControl, AStartOnACycleThreadNeverWaitsAndRearmsOnceTheOldPlanEndedConcurrent) {
    auto motion = std::make_shared<GatedMotion>();
    IpoTest::Install(*ipo, {{motion}});
    ipo->SetReplayMode(IPO::REPLAY_SINGLE);
    ipo->Start();
    // The first step hands the motion to the planner thread, which then blocks in Interpolate.
    loop.Step(*ipo);
    ASSERT_TRUE(IpoTest::WaitFor([&] { return motion->inPlanner.load(); }));

    CycleThreadMark mark;
    // The sleep count is kept per thread, so only sleeps of run-control calls on this thread show.
    const long long sleeps = IPO::RunControlSleepsOnThisThread();
    // Stop leaves the blocked plan running in the background.
    ipo->Stop(IPO::STOP_USER, "");
    const int inits = motion->inits.load();
    // Marked as a cycle thread, Start returns at once: no sleep, the run is on, but the motion is
    // not re-armed under the old plan.
    ipo->Start();
    EXPECT_EQ(IPO::RunControlSleepsOnThisThread(), sleeps);
    EXPECT_TRUE(ipo->IsReplayRunning());
    EXPECT_EQ(motion->inits.load(), inits);  // not re-armed under the running plan

    // While the old plan runs, the cycle holds the set-points and plans nothing.
    float before[9];
    std::copy(loop.state.jointSet, loop.state.jointSet + 9, before);
    // Five steps while the old plan is still blocked: no re-arm, no planning, set-points
    // unchanged, no cycle missed.
    for (int i = 0; i < 5; ++i) loop.Step(*ipo);
    EXPECT_EQ(motion->inits.load(), inits);
    EXPECT_TRUE(ipo->GetPathGenerator()->IsThreadRunning());
    for (int j = 0; j < 9; ++j) EXPECT_EQ(loop.state.jointSet[j], before[j]) << j;
    EXPECT_EQ(ipo->GetMissedCycles(), 0);

    IpoTest::EventLog::Take();
    // Opening the gate lets the old plan end; the cycle then re-arms the motion and plans it
    // again, still without sleeping on this thread.
    motion->open.store(true);
    ASSERT_TRUE(loop.RunToEnd(*ipo, 10, 20000));
    EXPECT_EQ(IPO::RunControlSleepsOnThisThread(), sleeps);
    EXPECT_FALSE(motion->initUnderPlan.load());
    EXPECT_GT(motion->inits.load(), inits);
    const std::vector<Event> got = IpoTest::EventLog::Take();
    ASSERT_FALSE(got.empty());
    // The new run ends normally with END PLAN.
    EXPECT_EQ(got.back().type, HVP_EVENT_END) << Describe(got);
    EXPECT_EQ(got.back().text, "PLAN") << Describe(got);
}

// Off the cycle thread, Start still waits for the last run's plan before re-arming.
TEST_F(RunControl, AStartOnAnotherThreadWaitsForTheOldPlanConcurrent) {
    auto motion = std::make_shared<GatedMotion>();
    IpoTest::Install(*ipo, {{motion}});
    ipo->Start();
    loop.Step(*ipo);
    ASSERT_TRUE(IpoTest::WaitFor([&] { return motion->inPlanner.load(); }));
    ipo->Stop(IPO::STOP_USER, "");
    const int inits = motion->inits.load();
    long long sleeps = 0;
    // Start runs on its own thread, where it sleeps until the old plan ends; the count is read
    // there because it is kept per thread.
    std::thread starter([&] {
        ipo->Start();
        sleeps = IPO::RunControlSleepsOnThisThread();
    });
    // Twenty milliseconds later the start is still waiting and has not re-armed the motion.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(motion->inits.load(), inits);  // still waiting
    motion->open.store(true);
    starter.join();
    // At least one sleep was counted, and the re-arm came only after the plan ended.
    EXPECT_GT(sleeps, 0);
    EXPECT_FALSE(motion->initUnderPlan.load());
    EXPECT_TRUE(ipo->IsReplayRunning());
    ipo->Stop(IPO::STOP_USER, "");
}

}  // namespace
