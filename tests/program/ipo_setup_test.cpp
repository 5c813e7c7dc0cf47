// The interpreter record: construction, set-up, offsets, state queries, RobotProgram.

#include "IpoTestSupport.h"

#include "motion/PathGenerator_01Joint.h"
#include "motion/PathGenerator_02Linear.h"
#include "program/CommandComment.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using IpoTest::EventLog;

namespace {

// Each of the three interpreter types is built bare and checked for the same defaults, so a
// default that differs by type would fail inside this loop. No memory, program or generator is set
// up first.
TEST(IpoSetupTest, AFreshInterpreterIsStoppedEmptyAndRepeating) {
    for (IPO::IpoType type : {IPO::IPO_MAIN, IPO::IPO_LOGIC, IPO::IPO_MOVETO}) {
        IPO ipo(type);
        EXPECT_EQ(ipo.GetType(), type);
        EXPECT_EQ(ipo.GetName(), "IPO");
        // With no other interpreter attached, the main interpreter reported is the object itself.
        EXPECT_EQ(ipo.GetMainInterpreter(), &ipo);
        EXPECT_EQ(ipo.GetRunState(), IPO::RUNSTATE_STOPPED);
        EXPECT_FALSE(ipo.IsProgramLoaded());
        EXPECT_FALSE(ipo.IsReplayRunning());
        EXPECT_EQ(ipo.GetReplayMode(), IPO::REPLAY_REPEAT);
        EXPECT_EQ(ipo.GetLastStopReason(), IPO::STOP_SHUTDOWN);
        EXPECT_TRUE(ipo.GetStopOnError());
        // -1.0 is the value VelocityLimitDisable also restores (see the velocity test below), so a
        // fresh interpreter starts with the limit switched off.
        EXPECT_EQ(ipo.GetVelocityLimit(), -1.0);
        EXPECT_EQ(ipo.GetVelocitySetting(), -1);
        EXPECT_EQ(ipo.GetMaximumPrograms(), 200);
        EXPECT_EQ(ipo.GetCurrentPoint(), -1);
        EXPECT_EQ(ipo.GetCartesianMaxVelocity(), 100.0);
        // Index 8 is the ninth and last joint; before InitJointMaxValues every joint reports the
        // default maximum of 10.
        EXPECT_EQ(ipo.GetJointMaxVelocity(8), 10.0);
        EXPECT_EQ(ipo.GetLastProgramDuration().count(), 0);
        EXPECT_NE(ipo.GetPluginManager(), nullptr);
        // The minimum execution time is a static member, shared by every interpreter rather than
        // set per instance.
        EXPECT_EQ(IPO::m_MinimumExecutionTime, std::chrono::milliseconds(500));
    }
}

// The run state is not stored on its own but read from two inputs. A current point of 0 or more
// with replay off is paused, replay on is running, and a point of -1 is stopped.
TEST(IpoSetupTest, RunStateFollowsReplayFlagAndCurrentPoint) {
    IPO ipo(IPO::IPO_MAIN);
    RobotProgram program("four.xml");
    // Four placeholder comment commands make index 3 the last valid point, so StartAt can be
    // checked at the end of the list.
    for (int i = 0; i < 4; ++i) program.commands.push_back(std::make_shared<CommandComment>());
    ipo.InstallPrograms({program});
    ipo.StartAt("four.xml", 3);
    ASSERT_EQ(ipo.GetCurrentPoint(), 3);
    EXPECT_EQ(ipo.GetRunState(), IPO::RUNSTATE_PAUSED);
    ipo.SetReplayRunning(true);
    EXPECT_EQ(ipo.GetRunState(), IPO::RUNSTATE_RUNNING);
    ipo.SetReplayRunning(false);
    // Stop resets the current point to -1, and the stopped state follows from that.
    ipo.Stop(IPO::STOP_USER, "");
    ASSERT_EQ(ipo.GetCurrentPoint(), -1);
    EXPECT_EQ(ipo.GetRunState(), IPO::RUNSTATE_STOPPED);
}

TEST(IpoSetupTest, SetMemoryBindsTheRunStateVariableOfItsType) {
    struct Case {
        IPO::IpoType type;
        double program;
        double logic;
    };
    // Each row gives the value expected in #programrunning and #logicprogramrunning once replay
    // runs. The main type writes only the first, the logic type only the second, and the move-to
    // type neither.
    const Case cases[] = {{IPO::IPO_MAIN, 1.0, 0.0}, {IPO::IPO_LOGIC, 0.0, 1.0}, {IPO::IPO_MOVETO, 0.0, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        IpoTest::Memory mem;
        IPO ipo(c.type);
        ipo.SetMemory(&mem.memory);
        EXPECT_EQ(ipo.GetMemory(), &mem.memory);
        // Switching replay on is what writes the variable of the bound memory. The two reads after
        // it show which variable the type is bound to.
        ipo.SetReplayRunning(true);
        EXPECT_EQ(mem.memory.GetVariable("#programrunning").value, c.program);
        EXPECT_EQ(mem.memory.GetVariable("#logicprogramrunning").value, c.logic);
    }
    IPO ipo(IPO::IPO_MAIN);
    ipo.SetMemory(nullptr);
    EXPECT_EQ(ipo.GetMemory(), nullptr);
    // Nothing bound, nothing called: a callback bound to no memory would crash here.
    ipo.SetReplayRunning(true);
    ipo.UpdateRunstate();

    // A memory unbound after it was bound is not written any more.
    IpoTest::Memory unbound;
    IPO rebound(IPO::IPO_MAIN);
    rebound.SetMemory(&unbound.memory);
    rebound.SetMemory(nullptr);
    rebound.SetReplayRunning(true);
    EXPECT_EQ(unbound.memory.GetVariable("#programrunning").value, 0.0);
}

// InitPathGen builds the generator only on its first call. A second call with another type and
// look-ahead leaves the same object in place.
TEST(IpoSetupTest, InitPathGenBuildsTheGeneratorOnceAndHandsItTheCommandAccess) {
    IPO linear(IPO::IPO_MAIN);
    linear.InitPathGen(PATHGEN_LINEAR, 2.0f, 3.0f, 4);
    ASSERT_NE(dynamic_cast<PathGenerator_02Linear*>(linear.GetPathGenerator()), nullptr);
    // The look-ahead count passed to InitPathGen reaches the generator unchanged.
    EXPECT_EQ(linear.GetPathGenerator()->GetLookAhead(), 4);
    PathGenerator* first = linear.GetPathGenerator();
    linear.InitPathGen(PATHGEN_JOINT, 0.0f, 0.0f, 2);
    EXPECT_EQ(linear.GetPathGenerator(), first);

    IPO joint(IPO::IPO_MAIN);
    // An enumerator value outside the known generator types falls back to the joint generator.
    joint.InitPathGen(static_cast<PathGenType>(7), 0.0f, 0.0f, 3);
    EXPECT_NE(dynamic_cast<PathGenerator_01Joint*>(joint.GetPathGenerator()), nullptr);
}

TEST(IpoSetupTest, InitJointMaxValuesCopiesTheLimits) {
    IPO ipo(IPO::IPO_LOGIC);
    ipo.InitPathGen(PATHGEN_JOINT, 0.0f, 0.0f, 3);
    float vel[9], acc[9], jerk[9];
    // Distinct values per joint let the reads below tell the joints apart. Velocity is 10·(j+1),
    // so joint 0 gives 10 and joint 8 gives 90; acceleration is 100+j, so joint 4 gives 104.
    for (int j = 0; j < 9; ++j) {
        vel[j] = 10.0f * (j + 1);
        acc[j] = 100.0f + j;
        jerk[j] = 1000.0f;
    }
    // The capture starts before InitJointMaxValues so that any line the generator logs while
    // taking the limits would be caught.
    TestSupport::LogCapture capture;
    ipo.InitJointMaxValues(vel, acc, jerk, 321.0f, 1000.0f, 3000.0f, 180.0, 1000.0, 3000.0);
    EXPECT_EQ(ipo.GetJointMaxVelocity(0), 10.0);
    EXPECT_EQ(ipo.GetJointMaxVelocity(8), 90.0);
    EXPECT_EQ(ipo.GetJointAcceleration(4), 104.0);
    EXPECT_EQ(ipo.GetCartesianMaxVelocity(), 321.0);
    // Only the main interpreter's generator logs its settings.
    EXPECT_FALSE(capture.Contains("PathGenerator_01Joint: Optimize")) << capture.Joined();
}

// Joint counts come only from a kinematic set on the generator. Asking with no generator, or with
// a generator that has no kinematic, throws std::runtime_error.
TEST(IpoSetupTest, JointCountsComeFromThePlannersKinematic) {
    IPO ipo(IPO::IPO_MAIN);
    EXPECT_THROW(ipo.GetNrRobotJoints(), std::runtime_error);
    ipo.InitPathGen(PATHGEN_JOINT, 0.0f, 0.0f, 3);
    EXPECT_THROW(ipo.GetNrRobotJoints(), std::runtime_error);
    auto kinematic = std::make_unique<IpoTest::TestKinematic>();
    kinematic->nrOfJoints = 4;
    kinematic->nrOfExtJoints = 1;
    // The kinematic is handed to the generator by move, so from here on the counts (4 robot, 1
    // external) are read through it.
    ipo.GetPathGenerator()->SetKinematic(std::move(kinematic));
    EXPECT_EQ(ipo.GetNrRobotJoints(), 4);
    EXPECT_EQ(ipo.GetNrExternalJoints(), 1);
}

TEST(IpoSetupTest, VelocityLimitSettingAndStopOnError) {
    IPO ipo(IPO::IPO_MAIN);
    ipo.SetVelocityLimit(50.0);
    EXPECT_EQ(ipo.GetVelocityLimit(), 50.0);
    // Disabling puts back -1.0, the same value a fresh interpreter reports.
    ipo.VelocityLimitDisable();
    EXPECT_EQ(ipo.GetVelocityLimit(), -1.0);
    ipo.SetVelocitySetting(2);
    EXPECT_EQ(ipo.GetVelocitySetting(), 2);
    ipo.SetStopOnError(false);
    EXPECT_FALSE(ipo.GetStopOnError());
}

TEST(IpoSetupTest, OffsetsAreLoggedByTheMainInterpreterAndReachCommandsWhole) {
    // Fifteen values: the first nine are joint offsets and the last six Cartesian. The expected
    // log line prints them in groups of three with one decimal.
    const float values[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    IPO main(IPO::IPO_MAIN);
    TestSupport::LogCapture log;
    main.OffsetSet(values);
    EXPECT_TRUE(log.Contains("IPO: Offset defined: joint 1.0 2.0 3.0   4.0 5.0 6.0   7.0 8.0 9.0   cart 10.0 11.0 "
                             "12.0   13.0 14.0 15.0 "))
        << log.Joined();
    // Pending until handed over where no plan computes.
    EXPECT_EQ(main.GetAppliedJointOffsets()[0], 0.0f);
    float copy[15] = {};
    // GetOffsets returns the pending set, so the fifteenth value (15) is there before anything is
    // applied.
    main.GetOffsets(copy);
    EXPECT_EQ(copy[14], 15.0f);
    // Only after ApplyPendingOffsets do the applied arrays change. Joint index 8 takes the ninth
    // value (9), Cartesian index 0 the tenth (10) and Cartesian index 5 the fifteenth (15).
    main.ApplyPendingOffsets();
    EXPECT_EQ(main.GetAppliedJointOffsets()[8], 9.0f);
    EXPECT_EQ(main.GetAppliedCartesianOffsets()[0], 10.0f);
    EXPECT_EQ(main.GetAppliedCartesianOffsets()[5], 15.0f);

    // A reset only zeroes the pending set and logs it. The applied offsets stay until the next
    // ApplyPendingOffsets.
    main.OffsetReset();
    EXPECT_TRUE(log.Contains("IPO: Offset reset: joint 0.0 0.0 0.0   0.0 0.0 0.0   0.0 0.0 0.0   cart 0.0 0.0 0.0   "
                             "0.0 0.0 0.0 "));
    main.ApplyPendingOffsets();
    EXPECT_EQ(main.GetAppliedCartesianOffsets()[5], 0.0f);

    // The same set and reset on a logic interpreter must leave no offset line in the log.
    IPO logic(IPO::IPO_LOGIC);
    TestSupport::LogCapture quiet;
    logic.OffsetSet(values);
    logic.OffsetReset();
    EXPECT_FALSE(quiet.Contains("Offset"));
}

TEST(IpoSetupTest, SendHVPServerCallbackCallsTheCallbackWhenSet) {
    IPO ipo(IPO::IPO_MAIN);
    // Take empties the shared event log, so events left by earlier tests cannot count here.
    EventLog::Take();
    ipo.SendHVPServerCallback(HVP_EVENT_PAUSE, 1, 2, "x");  // none set: nothing
    EXPECT_TRUE(EventLog::Take().empty());
    ipo.SetResultCallback(&EventLog::Record);
    // The four arguments arrive in the recorded event as type, point, program and text, in that
    // order.
    ipo.SendHVPServerCallback(HVP_EVENT_END, 4, 5, "PLAN");
    const auto events = EventLog::Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, HVP_EVENT_END);
    EXPECT_EQ(events[0].point, 4);
    EXPECT_EQ(events[0].program, 5);
    EXPECT_EQ(events[0].text, "PLAN");
}

TEST(IpoSetupTest, RobotProgramAncestors) {
    // Programs are found by their index in this list. The ancestor chain is 3 → 2 → 1 → 0, and
    // program 3 also holds 0 directly.
    std::vector<RobotProgram> list(4);
    list[0].name = "main.xml";
    list[1].name = "a.xml";
    list[2].name = "b.xml";
    list[3].name = "c.xml";
    list[1].AddAncestor(0);
    list[2].AddAncestor(1);
    list[3].AddAncestor(2);
    list[3].AddAncestor(0);
    list[3].AddAncestor(17);  // outside the list: skipped

    // A program with no ancestors still matches its own name.
    EXPECT_TRUE(RobotProgram("x.xml").IsAncestor("x.xml", list));  // own name, no ancestors
    EXPECT_TRUE(list[3].IsAncestor("main.xml", list));
    // a.xml is reached only through program 2, so the lookup follows ancestors transitively.
    // Removing 2 below breaks that path, since program 0 has no ancestors.
    EXPECT_TRUE(list[3].IsAncestor("a.xml", list));
    EXPECT_FALSE(list[3].IsAncestor("d.xml", list));
    EXPECT_FALSE(list[1].IsAncestor("b.xml", list));
    list[3].RemoveAncestor(2);
    EXPECT_FALSE(list[3].IsAncestor("a.xml", list));
    // The out-of-range index 17 stays in the set; the lookup only skips it.
    EXPECT_EQ(list[3].ancestors, (std::set<int>{0, 17}));
    // These two values are the defaults of a program that no caller has set.
    EXPECT_EQ(list[0].callerProgramIndex, 0);
    EXPECT_EQ(list[0].returnCommandIndex, -2);
}

TEST(IpoSetupTest, DeleteAllDropsProgramsVariablesAndNames) {
    IpoTest::SetFixtureRobot();
    IpoTest::CopyFixtures();
    IpoTest::Memory mem;
    auto ipo = IpoTest::MakeIpo(&mem.memory);
    // Loading every_element.xml also brings in its sub-programs, and subs/sub2.xml ends up as
    // program index 2.
    ASSERT_EQ(ipo->LoadProgramSynchronous("every_element.xml", true), 0);
    ASSERT_TRUE(ipo->IsProgramLoaded());
    // A variable set before DeleteAll shows whether the main interpreter clears memory variables
    // too.
    mem.memory.SetVariableSingle("temp", 1.0, true);
    ipo->StartAt("subs/sub2.xml", 1);
    ASSERT_EQ(ipo->GetActiveProgram(), 2);
    ASSERT_EQ(ipo->GetCurrentPoint(), 1);

    TestSupport::LogCapture log;
    ipo->DeleteAll();
    EXPECT_TRUE(log.Contains("IPO:    Deleting All Programs"));
    EXPECT_FALSE(ipo->IsProgramLoaded());
    EXPECT_EQ(ipo->GetLoadedProgramName(), "");
    EXPECT_TRUE(ipo->GetProgramSummaries().empty());
    // Besides the programs and names, the active program goes back to 0 and the current point to
    // -1.
    EXPECT_EQ(ipo->GetActiveProgram(), 0);
    EXPECT_EQ(ipo->GetCurrentPoint(), -1);
    EXPECT_FALSE(ipo->NeedsPlugins());
    EXPECT_FALSE(mem.memory.HasVariable("temp"));

    // The move-to interpreter keeps the variables and logs nothing.
    IPO moveTo(IPO::IPO_MOVETO);
    // The move-to interpreter shares the same memory, so the variable it leaves in place is the
    // one the main interpreter would have removed.
    moveTo.SetMemory(&mem.memory);
    mem.memory.SetVariableSingle("temp", 1.0, true);
    TestSupport::LogCapture quiet;
    moveTo.DeleteAll();
    EXPECT_TRUE(mem.memory.HasVariable("temp"));
    EXPECT_FALSE(quiet.Contains("Deleting"));
}

TEST(IpoSetupTest, PrintCommandsLogsEachCommand) {
    IpoTest::SetFixtureRobot();
    IpoTest::CopyFixtures();
    IpoTest::Memory mem;
    auto ipo = IpoTest::MakeIpo(&mem.memory);
    ASSERT_EQ(ipo->LoadProgramSynchronous("subs/sub1.xml", true), 0);
    TestSupport::LogCapture log;
    ipo->PrintCommands(0);
    EXPECT_TRUE(log.Contains("PrintCommands: "));
    // subs/sub1.xml holds three commands, and each gets one "IPO: cmd " line after the header.
    EXPECT_EQ(log.Count("IPO: cmd "), 3);
    // The line shows the command's predecessor and then its successors. -2 also marks the end of a
    // program's list in the teach-in tests.
    EXPECT_TRUE(log.Contains("IPO: cmd Command Sub subs/sub2.xml - Pre: 0 - Succ: 2 -2 -2")) << log.Joined();
    // An index with no loaded program must return without logging or crashing.
    ipo->PrintCommands(7);  // no such program: nothing
}

TEST(IpoSetupTest, PrintStacksWritesThePairsFromTheTop) {
    std::stack<int> a;
    std::stack<int> b;
    a.push(0);
    b.push(0);
    // Tops are 3 and 1, so the first printed pair is 3/1 and the bottom pair 0/0.
    a.push(3);
    b.push(1);
    testing::internal::CaptureStdout();
    IPO::PrintStacks("label", a, b);
    // The expected output is a 20-space indent, the label, " -- ", each pair followed by a space,
    // and a newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(20, ' ') + "label -- 3/1 0/0 \n");
}

}  // namespace
