// Program file loader: element set-up, sub-programs, header check and every load error.

#include "IpoTestSupport.h"

#include "program/CommandIf.h"
#include "program/CommandJoint.h"
#include "program/CommandLinear.h"
#include "program/CommandLoop.h"
#include "program/CommandPlugin.h"
#include "program/CommandSub.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using IpoTest::EventLog;

namespace {

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        IpoTest::SetFixtureRobot();
        IpoTest::CopyFixtures();
        ipo = IpoTest::MakeIpo(&mem.memory);
        ipo->SetResultCallback(&EventLog::Record);
        EventLog::Take();
    }

    // A program of one element at line 2 is refused with text after the loader's prefix and
    // leaves nothing loaded.
    void ExpectRefused(const char* element, const std::string& text) {
        SCOPED_TRACE(element);
        IpoTest::WriteProgram("refused.xml", std::string("<Program>\n") + element + "\n</Program>\n");
        TestSupport::LogCapture log;
        // The answer is 0 even for a refused file. The refusal shows only as the logged text and
        // as nothing being loaded.
        ASSERT_EQ(ipo->LoadProgramSynchronous("refused.xml", true), 0);
        EXPECT_TRUE(log.Contains("Could not parse program refused.xml: " + text)) << log.Joined();
        EXPECT_FALSE(ipo->IsProgramLoaded());
    }

    IpoTest::Memory mem;
    std::unique_ptr<IPO> ipo;
};

// ---------------------------------------------------------------------------------------
// Errors: the exact text, the event the loader sends, and nothing left loaded.

struct ErrorCase {
    // Path handed to the loader, relative to the programs directory.
    const char* file;
    const char* text;
    bool event;     // event 13 from the main program's level
    int loaded;     // commands loaded before the fault (the event's point)
    const char* subLine;  // a further line the failing sub-program logs, or null
};

// Cases flagged with an event fail while commands are being read or checked. The bare file and
// name faults at the end (missing, a directory, empty, not XML, unusable names) log the text but
// send no event.
const ErrorCase kErrorCases[] = {
    {"errors/unknown_element.xml", "Unknown command 'Jump' in program", true, 1, nullptr},
    {"errors/joint_no_abort.xml",
     "Joint Nr. 1 at line 3 not valid: Could not read CommandJoint, incomplete arguments: no attribute 'AbortCondition'",
     true, 0, nullptr},
    {"errors/endloop_without_loop.xml", "EndLoop without Loop!", true, 1, nullptr},
    {"errors/endif_without_if.xml", "EndIf without If!", true, 1, nullptr},
    {"errors/else_without_if.xml", "Else without If!", true, 1, nullptr},
    {"errors/matrixend_without_matrix.xml", "MatrixEnd without Matrix!", true, 1, nullptr},
    {"errors/unclosed_if.xml", "Nr of If and EndIf do not fit!", true, 2, nullptr},
    {"errors/unclosed_loop.xml", "Nr of Loop and EndLoop do not fit!", true, 2, nullptr},
    {"errors/unclosed_matrix.xml", "Nr of Matrix and MatrixEnd do not fit!", true, 2, nullptr},
    {"errors/misnested.xml", "EndLoop inside an open If block!", true, 3, nullptr},
    {"errors/misnested_matrix.xml", "EndIf inside an open Matrix block!", true, 3, nullptr},
    {"errors/else_twice.xml", "Second Else in one If!", true, 3, nullptr},
    {"errors/sub_loop_a.xml", "Loading sub program failed", true, 1,
     "Could not parse program errors/sub_loop_b.xml: Sub program loop"},
    {"errors/sub_without_commands.xml", "No commands in sub program", true, 1, nullptr},
    {"errors/sub_unsafe.xml", "Loading sub program failed", true, 1,
     "Could not parse program subs/../../x: Program name subs/../../x not allowed!"},
    {"errors/header_newer.xml",
     "Version check failed: program was created with newer version of Talvo/Xuq (need V13-XXX)", true, 0, nullptr},
    {"errors/header_older.xml",
     "Version check failed: program was created with older version of Talvo/Xuq (need V13-XXX)", true, 0, nullptr},
    {"errors/header_other_robot.xml",
     "Consistency check failed: program was created for a different robot type!", true, 0, nullptr},
    {"errors/header_other_name.xml",
     "Consistency check failed: program was created for a different robot type!", true, 0, nullptr},
    {"errors/header_velocity_2.xml",
     "Consistency check failed: program was created for a different velocity/voltage setting!", true, 0, nullptr},
    {"errors/header_other_gripper.xml",
     "Consistency check failed: program was created for a different gripper type!", true, 0, nullptr},
    {"errors/missing.xml", "Program errors/missing.xml not found!", false, 0, nullptr},
    {"errors", "Program errors not found!", false, 0, nullptr},
    {"errors/empty.xml", "Program file errors/empty.xml empty!!", false, 0, nullptr},
    {"errors/not_xml.xml", "XML parsing failed! (line 1: XML_ERROR_PARSING)", false, 0, nullptr},
    {"abc", "Empty filename!", false, 0, nullptr},
    {"../x", "Program name ../x not allowed!", false, 0, nullptr},
    {"/etc/passwd", "Program name /etc/passwd not allowed!", false, 0, nullptr},
};

TEST_F(LoaderTest, EveryFaultIsReportedWithItsTextAndLeavesNothingLoaded) {
    for (const ErrorCase& c : kErrorCases) {
        SCOPED_TRACE(c.file);
        TestSupport::LogCapture log;
        // Each case reuses the same interpreter. The checks after each load also prove that a
        // failed load leaves no program, name or point count behind from an earlier case.
        ASSERT_EQ(ipo->LoadProgramSynchronous(c.file, true), 0);
        // Both the log line and the event text carry the full message, including the file name as
        // it was passed in.
        const std::string msg = std::string("Could not parse program ") + c.file + ": " + c.text;
        EXPECT_TRUE(log.Contains(msg)) << log.Joined();
        if (c.subLine != nullptr) {
            EXPECT_TRUE(log.Contains(c.subLine)) << log.Joined();
        }
        EXPECT_FALSE(ipo->IsProgramLoaded());
        EXPECT_EQ(ipo->GetLoadedProgramName(), "");
        EXPECT_EQ(ipo->GetLoadedPointCount(), 0);
        EXPECT_FALSE(ipo->IsLoading());
        // Take both returns and clears the recorded events, so each case sees only its own events.
        const std::vector<IpoTest::Event> events = EventLog::Take();
        if (c.event) {
            ASSERT_FALSE(events.empty());
            // The last event is checked, because a failing sub-program can send events of its own
            // before the main program's error.
            const IpoTest::Event& e = events.back();
            EXPECT_EQ(e.type, HVP_EVENT_ERROR);
            // The point is the number of commands read before the fault. For example, unclosed_if
            // reads 2 commands and then finds the If without its EndIf.
            EXPECT_EQ(e.point, c.loaded);
            // Program 0 is the main program's level, even when the fault started in a sub-program.
            EXPECT_EQ(e.program, 0);
            EXPECT_EQ(e.text, msg);
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

TEST_F(LoaderTest, MoreThanTwoHundredProgramsAreRefused) {
    std::string main = "<Program>\n";
    // Writes s0 to s200, which is 201 sub-programs. Together with the main program that makes 202
    // programs, one more than a load can hold.
    for (int i = 0; i <= 200; ++i) {
        const std::string sub = "many/s" + std::to_string(i) + ".xml";
        IpoTest::WriteProgram(sub, "<Program><Comment Nr=\"1\" Descr=\"x\"/></Program>");
        main += "<Sub Nr=\"" + std::to_string(i) + "\" File=\"" + sub + "\"/>\n";
    }
    IpoTest::WriteProgram("many/main.xml", main + "</Program>\n");

    ASSERT_EQ(ipo->LoadProgramSynchronous("many/main.xml", true), 0);
    const auto events = EventLog::Take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().text, "Could not parse program many/main.xml: Max number of programs reached");
    // Point 200: the first 200 Sub commands were read, and the 201st pushed the load past the
    // limit.
    EXPECT_EQ(events.back().point, 200);
    EXPECT_FALSE(ipo->IsProgramLoaded());

    // 200 sub-programs (201 programs) are the most one load holds.
    main = "<Program>\n";
    // Reuses the sub-program files written above, but calls only 200 of them, which is the largest
    // load that fits.
    for (int i = 0; i < 200; ++i) {
        main += "<Sub Nr=\"" + std::to_string(i) + "\" File=\"many/s" + std::to_string(i) + ".xml\"/>\n";
    }
    IpoTest::WriteProgram("many/main200.xml", main + "</Program>\n");
    ASSERT_EQ(ipo->LoadProgramSynchronous("many/main200.xml", true), 0);
    EXPECT_EQ(ipo->GetProgramSummaries().size(), 201u);
}

TEST_F(LoaderTest, ANameWithABlankOrALoadInProgressIsRefused) {
    TestSupport::LogCapture log;
    // A blank in the name is refused with 2 before any load starts, as the IsLoading check below
    // confirms.
    EXPECT_EQ(ipo->LoadProgram("every element.xml", true), 2);
    EXPECT_TRUE(log.Contains("IPO: Cannot load program, whitespace in filename not allowed!"));
    EXPECT_FALSE(ipo->IsLoading());

    {
        // Holding the interpreter's lock keeps the accepted load's thread from finishing.
        std::unique_lock<std::mutex> hold = ipo->InterpreterLock();
        hold.lock();
        ASSERT_EQ(ipo->LoadProgram("every_element.xml", true), 0);
        ASSERT_TRUE(ipo->IsLoading());
        EXPECT_EQ(ipo->LoadProgram("every_element.xml", true), 2);
        // A synchronous load is refused as well while an asynchronous one is running.
        EXPECT_EQ(ipo->LoadProgramSynchronous("every_element.xml", true), 2);
        EXPECT_TRUE(log.Contains("IPO: Cannot load a new program while loading!"));
    }
    // Leaving the block releases the lock, so the accepted load can finish before TearDown.
    ASSERT_TRUE(IpoTest::WaitFor([&] { return !ipo->IsLoading(); }));
}

TEST_F(LoaderTest, ALoadReplacesTheLoadedProgramsAndIsRefusedWhileOneRunsOrPauses) {
    ASSERT_EQ(ipo->LoadProgramSynchronous("subs/sub1.xml", true), 0);
    ASSERT_EQ(ipo->GetProgramSummaries().size(), 2u);
    // This variable lives in memory between loads, so it shows whether the next load clears
    // memory.
    mem.memory.SetVariableSingle("leftover", 1.0, true);

    ASSERT_EQ(ipo->LoadProgram("subs/sub2.xml", true), 0);
    ASSERT_TRUE(IpoTest::WaitFor([&] { return !ipo->IsLoading(); }));
    const auto summaries = ipo->GetProgramSummaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].name, "subs/sub2.xml");
    EXPECT_FALSE(mem.memory.HasVariable("leftover"));  // dropped as by DeleteAll

    TestSupport::LogCapture log;
    // StartAt leaves the interpreter paused. Both the paused and the running state must refuse a
    // new load with 2, which is why the same message is counted twice.
    ipo->StartAt("subs/sub2.xml", 0);
    ASSERT_EQ(ipo->GetRunState(), IPO::RUNSTATE_PAUSED);
    EXPECT_EQ(ipo->LoadProgram("subs/sub1.xml", true), 2);
    ipo->Start();
    ASSERT_EQ(ipo->GetRunState(), IPO::RUNSTATE_RUNNING);
    EXPECT_EQ(ipo->LoadProgram("subs/sub1.xml", true), 2);
    EXPECT_EQ(log.Count("IPO: Cannot load a new program while a program is running or paused!"), 2);
    EXPECT_FALSE(ipo->IsLoading());
    // The refused loads left the running program in place.
    EXPECT_EQ(ipo->GetLoadedProgramName(), "subs/sub2.xml");
}

// ---------------------------------------------------------------------------------------
// Header check

TEST_F(LoaderTest, HeadersThatPassOrAreSkipped) {
    struct Case {
        const char* file;
        bool ignoreFlag;
        const char* line;
    };
    // Each of these headers lets the file load, but with a different log line. A header with no
    // velocity still counts as consistent, and a mismatched robot type passes when the ignore flag
    // is set.
    const Case cases[] = {
        {"errors/header_bad_software.xml", false, "Could not parse software version number in program"},
        {"errors/header_no_robot_type.xml", false,
         "Information on robot name/type/gripper not found, skipping consistency check."},
        {"errors/header_no_velocity.xml", false, "Consistency verified."},
        {"errors/header_other_robot.xml", true,
         "IPO.LoadProgram: Consistency check skipped (flagIgnoreConsistencyCheck in project file is set to true)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The flag is set again on every case, because it persists on the interpreter between
        // cases.
        ipo->SetIgnoreConsistencyCheck(c.ignoreFlag);
        TestSupport::LogCapture log;
        ASSERT_EQ(ipo->LoadProgramSynchronous(c.file, false), 0);
        EXPECT_TRUE(ipo->IsProgramLoaded());
        EXPECT_TRUE(log.Contains(c.line)) << log.Joined();
    }
}

// The program's version is the number after "V980-"; the robot runs version 13 (its
// version text is V980-13-030). A "Software" text without "V980-" carries no version.
TEST_F(LoaderTest, HeaderVersionIsReadAfterV980) {
    struct Case {
        const char* software;  // null: no "Software" attribute
        bool loads;
        const char* line;  // logged, empty for none
    };
    // Only a number after "V980-" is compared with 13: 12 is older and 14 is newer, and both are
    // refused. A "V902" text, or a missing attribute, carries no version and passes. A bare
    // "V980-" logs a parse failure but the file still loads.
    const Case cases[] = {
        {"V902-12", true, "Consistency verified."},
        {"V902-13", true, "Consistency verified."},
        {"V980-12-030", false,
         "Version check failed: program was created with older version of Talvo/Xuq (need V13-XXX)"},
        {"V980-13-030", true, "Consistency verified."},
        {"V980-14", false, "Version check failed: program was created with newer version of Talvo/Xuq (need V13-XXX)"},
        {"V980-", true, "Could not parse software version number in program"},
        {nullptr, true, "Consistency verified."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.software != nullptr ? c.software : "no Software");
        // When there is no case text, the Software attribute is left out of the header entirely.
        const std::string software = c.software != nullptr ? std::string(" Software=\"") + c.software + "\"" : "";
        IpoTest::WriteProgram("versioned.xml", "<Program><Header" + software +
                                                   " RobotType=\"SixAxis\" RobotName=\"TestBot\" GripperType=\"Standard\"/>"
                                                   "<Comment Nr=\"1\" Descr=\"x\"/></Program>");
        TestSupport::LogCapture log;
        ASSERT_EQ(ipo->LoadProgramSynchronous("versioned.xml", false), 0);
        EXPECT_EQ(ipo->IsProgramLoaded(), c.loads);
        EXPECT_TRUE(log.Contains(c.line)) << log.Joined();
    }
}

TEST_F(LoaderTest, HeaderCheckLogsBothSidesAndAnswersEightWhenSkipped) {
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse("<Header Software=\"V980-13-030\" RobotType=\"SixAxis\" RobotName=\"TestBot\" "
                        "GripperType=\"Standard\" />"),
              tinyxml2::XML_SUCCESS);
    TestSupport::LogCapture log;
    // A matching header answers 0 and logs both sides. The program side shows velocitySetting -1
    // because the header has no velocity attribute.
    EXPECT_EQ(ipo->CheckHeaderConsistency(doc.FirstChildElement(), false), 0);
    EXPECT_TRUE(log.Contains("IPO.LoadProgram: Consistency check:"));
    EXPECT_TRUE(log.Contains("System:   Robot Name=\"TestBot\"  type=\"SixAxis\" gripper=\"Standard\" "
                             "velocitySetting=\"1\" sw version=\"V980-13-xxx\""))
        << log.Joined();
    EXPECT_TRUE(log.Contains("Program:  Robot Name=\"TestBot\"  type=\"SixAxis\" gripper=\"Standard\" "
                             "velocitySetting=\"-1\" sw version=\"V980-13-030\""));
    TestSupport::LogCapture quietLog;
    // With true as the second argument the check logs nothing that mentions Consistency, yet still
    // answers 0.
    EXPECT_EQ(ipo->CheckHeaderConsistency(doc.FirstChildElement(), true), 0);
    EXPECT_FALSE(quietLog.Contains("Consistency"));

    ipo->SetIgnoreConsistencyCheck(true);
    // With the ignore flag set, the answer is 8 even though this header matches the system.
    EXPECT_EQ(ipo->CheckHeaderConsistency(doc.FirstChildElement(), true), 8);
}

// ---------------------------------------------------------------------------------------
// Sub-programs and the element set-up

TEST_F(LoaderTest, SubProgramsLoadOnceWithBothCallersAsAncestors) {
    IpoTest::ServerMessages messages;
    ASSERT_EQ(ipo->LoadProgramSynchronous("every_element.xml", false), 0);
    ASSERT_TRUE(ipo->IsProgramLoaded());

    const std::vector<RobotProgram> loaded = ipo->CopyPrograms();
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].name, "every_element.xml");
    EXPECT_EQ(loaded[1].name, "subs/sub1.xml");  // called as "subs\sub1.xml"
    EXPECT_EQ(loaded[2].name, "subs/sub2.xml");
    // sub1 is called only from the main program. sub2 is called from both the main program and
    // sub1, so its ancestors are {0, 1}, yet it is loaded only once.
    EXPECT_EQ(loaded[1].ancestors, (std::set<int>{0}));
    EXPECT_EQ(loaded[2].ancestors, (std::set<int>{0, 1}));

    const auto& main = loaded[0].commands;
    // Commands 21 and 22 of the main program are its two Sub commands. Each one is resolved to the
    // index of its program in the loaded list.
    EXPECT_EQ(static_cast<CommandSub&>(*main[21]).subProgramIndex, 1);
    EXPECT_EQ(static_cast<CommandSub&>(*main[22]).subProgramIndex, 2);
    EXPECT_EQ(static_cast<CommandSub&>(*loaded[1].commands[1]).subProgramIndex, 2);

    // The point count is the main program's command count, which is 26 for this file.
    EXPECT_EQ(ipo->GetLoadedPointCount(), static_cast<int>(main.size()));
    EXPECT_EQ(ipo->GetLoadedProgramName(), "every_element.xml");
    const auto texts = messages.Texts();
    ASSERT_FALSE(texts.empty());
    // Only the main interpreter announces the load to the server; compare the logic interpreter
    // test below.
    EXPECT_EQ(texts.back(), "Program loaded: every_element.xml");
}

TEST_F(LoaderTest, ElementsGetTheirSetUp) {
    ASSERT_EQ(ipo->LoadProgramSynchronous("every_element.xml", true), 0);
    const std::vector<RobotProgram> loaded = ipo->CopyPrograms();
    const auto& cmds = loaded[0].commands;
    // The 26 commands of every_element.xml, in file order. The indexes used below refer to this
    // list.
    const char* classes[] = {"CommandComment",  "CommandStoreData", "CommandStoreData", "CommandJoint",
                             "CommandLinear",   "CommandRelative",  "CommandCircular",  "CommandLoop",
                             "CommandMathFunction", "CommandIf",    "CommandDIO",       "CommandGripper",
                             "CommandWait",     "CommandSetVelocity", "CommandMatrixDefinition",
                             "CommandStoreData", "CommandMatrixQuery", "CommandMatrix", "CommandSystem",
                             "CommandCamera",   "CommandPlugin",    "CommandSub",       "CommandSub",
                             "CommandIf",       "CommandPause",     "CommandStop"};
    ASSERT_EQ(cmds.size(), std::size(classes));
    for (size_t i = 0; i < cmds.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cmds[i]->className, classes[i]);
        // Every command shares the fixture's memory and the fixture robot's six robot joints and
        // three external joints.
        EXPECT_EQ(cmds[i]->memory, &mem.memory);
        EXPECT_EQ(cmds[i]->nrRobotJoints, 6);
        EXPECT_EQ(cmds[i]->nrExternalJoints, 3);
    }
    // Joint maxima for motion, gripper, velocity, camera and plug-in commands only.
    for (int i : {3, 4, 5, 6, 11, 13, 19, 20}) EXPECT_FLOAT_EQ(cmds[i]->jointMaxVelocity[0], 90.0f) << i;
    // Comment, Loop, Wait and Pause do not receive the joint maxima and keep a different first
    // value.
    for (int i : {0, 7, 12, 24}) EXPECT_FLOAT_EQ(cmds[i]->jointMaxVelocity[0], 45.0f) << i;

    EXPECT_EQ(static_cast<CommandJoint&>(*cmds[3]).jointOffsets, ipo->GetAppliedJointOffsets());
    EXPECT_EQ(static_cast<CommandLinear&>(*cmds[4]).cartesianOffsets, ipo->GetAppliedCartesianOffsets());
    // StoreData, MatrixDefinition and MatrixQuery are bound to the interpreter that loaded them.
    for (int i : {1, 14, 15, 16}) EXPECT_EQ(cmds[i]->interpreter, ipo.get()) << i;
    // Pause and Stop are bound to the main interpreter, which the logic interpreter test below
    // relies on.
    for (int i : {24, 25}) EXPECT_EQ(cmds[i]->interpreter, ipo->GetMainInterpreter()) << i;
    EXPECT_EQ(cmds[0]->interpreter, nullptr);
    EXPECT_EQ(static_cast<CommandPlugin&>(*cmds[20]).pluginManager, ipo->GetPluginManager());
    // The Plugin command in the file is enough to mark the load as needing plug-ins.
    EXPECT_TRUE(ipo->NeedsPlugins());
}

// The programmed velocity is kept (and saved) as written; the moves run at most at the
// Cartesian maximum, whichever way they are executed.
TEST_F(LoaderTest, CartesianVelocitiesRunAtMostAtTheMaximumAndAreKeptAsWritten) {
    IpoTest::WriteProgram("fast.xml",
                          "<Program><Linear Nr=\"1\" x=\"1000\" vel=\"900\" AbortCondition=\"false\"/>"
                          "<Relative Nr=\"2\" MoType=\"CartBase\" x=\"1000\" vel=\"100\" AbortCondition=\"false\"/>"
                          "<Relative Nr=\"3\" MoType=\"CartTool\" x=\"1000\" vel=\"300\" AbortCondition=\"false\"/>"
                          "<Circular Nr=\"4\" vel=\"400\" acc=\"40\" smooth=\"0\" useAngle=\"false\" angle=\"0\" "
                          "Source=\"numerical\" p1x=\"500\" p1y=\"500\" p1z=\"0\" p2x=\"1000\" p2y=\"0\" p2z=\"0\" a=\"0\" "
                          "b=\"0\" c=\"0\" e1=\"0\" e2=\"0\" e3=\"0\" AbortCondition=\"false\"/>"
                          "</Program>");
    ASSERT_EQ(ipo->LoadProgramSynchronous("fast.xml", true), 0);
    std::vector<std::shared_ptr<Command>> cmds;
    {
        const std::vector<RobotProgram> loaded = ipo->CopyPrograms();
        cmds = loaded[0].commands;
    }
    // Each written velocity is kept, while the used one is capped at 250. Linear 900 gives 250,
    // CartBase 100 stays 100, CartTool 300 gives 250, and Circular 400 gives 250.
    const float written[] = {900.0f, 100.0f, 300.0f, 400.0f};
    const float used[] = {250.0f, 100.0f, 250.0f, 250.0f};
    for (size_t i = 0; i < cmds.size(); ++i) {
        SCOPED_TRACE(cmds[i]->className);
        EXPECT_EQ(cmds[i]->velCartesian, written[i]);
        EXPECT_EQ(cmds[i]->UsedVelCartesian(), used[i]);
        // What the planner is handed.
        DataTypes::RobotState current;
        current.pose.SetTranslation(0.0f, 0.0f, 0.0f);
        DataTypes::RobotState target;
        float velCartesian = 0.0f, velJoint = 0.0f, acc = 0.0f, smooth = 0.0f;
        // The velocity handed to the planner must be the capped one, not the written one.
        cmds[i]->GetTargetPosition(&current, &target, velCartesian, velJoint, acc, smooth);
        EXPECT_EQ(velCartesian, used[i]);
    }
    // And cycle by cycle: 10 ms at 250 mm/s is 2.5 mm (the arc runs at half speed).
    for (size_t i = 0; i < 3; ++i) {
        DataTypes::RobotState state;
        state.pose.SetTranslation(0.0f, 0.0f, 0.0f);
        EXPECT_EQ(cmds[i]->Interpolate(10, 100.0f, &state), -1);
        // Distance after one cycle is used / 100. For example, 250 / 100 = 2.5 and 100 / 100 = 1.
        EXPECT_NEAR(state.pose.GetTranslation().Magnitude(), used[i] / 100.0f, 1e-3f) << cmds[i]->className;
    }
    // Saving writes the four commands back to a file.
    ASSERT_EQ(ipo->WriteXMLFile(0, "fast_saved.xml"), 4);
    const std::string text = TestSupport::ReadWholeFile(IpoTest::ProgramsDir() + "fast_saved.xml");
    // The saved file holds the written velocities 900 and 400, not the capped 250.
    EXPECT_NE(text.find(" vel=\"900\" "), std::string::npos) << text;
    EXPECT_NE(text.find(" vel=\"400\" "), std::string::npos) << text;
}

TEST_F(LoaderTest, TheLogicInterpreterHandsPauseAndStopToTheMainOneAndShowsNothing) {
    // The logic interpreter gets its own planner and kinematic, but its main interpreter is the
    // fixture's interpreter.
    IPO logic(IPO::IPO_LOGIC);
    logic.SetMemory(&mem.memory);
    logic.InitPathGen(PATHGEN_JOINT, 1.0f, 1.0f, 5);
    logic.GetPathGenerator()->SetKinematic(std::make_unique<IpoTest::TestKinematic>());
    logic.SetMainInterpreter(ipo.get());
    logic.SetVelocitySetting(1);
    IpoTest::ServerMessages messages;
    ASSERT_EQ(logic.LoadProgramSynchronous("every_element.xml", true), 0);
    const std::vector<RobotProgram> loaded = logic.CopyPrograms();
    // Pause (index 24) is bound to the main interpreter, while MatrixDefinition (index 14) stays
    // with the logic interpreter.
    EXPECT_EQ(loaded[0].commands[24]->interpreter, ipo.get());
    EXPECT_EQ(loaded[0].commands[14]->interpreter, &logic);
    // A logic interpreter's load sends no "Program loaded" message.
    for (const std::string& t : messages.Texts()) EXPECT_EQ(t.find("Program loaded"), std::string::npos);
}

TEST_F(LoaderTest, StoreAndMatrixDefinitionOfTheLogicProgramAreStatic) {
    IpoTest::WriteProgram("data.xml",
                          "<Program><Store Nr=\"1\" Type=\"number\" Name=\"kept\" Value=\"3\"/>"
                          "<MatrixDefinition Nr=\"2\" CntX=\"2\" CntY=\"2\" Name=\"grid\" VarPointA=\"pa\" "
                          "VarPointB=\"pa\" VarPointC=\"pa\"/></Program>");
    IPO logic(IPO::IPO_LOGIC);
    logic.SetMemory(&mem.memory);
    logic.InitPathGen(PATHGEN_JOINT, 1.0f, 1.0f, 5);
    logic.GetPathGenerator()->SetKinematic(std::make_unique<IpoTest::TestKinematic>());
    // The same file is loaded into the main interpreter and then into the logic one, and the
    // results are compared.
    for (IPO* interpreter : {ipo.get(), &logic}) {
        SCOPED_TRACE(interpreter->GetType());
        ASSERT_EQ(interpreter->LoadProgramSynchronous("data.xml", true), 0);
        // Loading drops variables, so the point that the matrix definition refers to must be
        // stored after the load.
        mem.memory.SetVariablePos("pa", DataTypes::RobotState(), true, Programs::ContentUnchanged);
        std::vector<std::shared_ptr<Command>> cmds;
        {
            const std::vector<RobotProgram> loaded = interpreter->CopyPrograms();
            cmds = loaded[0].commands;
        }
        DataTypes::RobotState state;
        // Running each command once stores the number and defines the grid in memory.
        for (const auto& c : cmds) c->Interpolate(10, 100.0f, &state);
        mem.memory.Clear();
        const bool isLogic = interpreter == &logic;
        // After Clear, only what the logic interpreter stored remains.
        EXPECT_EQ(mem.memory.HasVariable("kept"), isLogic);
        EXPECT_EQ(mem.memory.HasMatrixDefinition("grid"), isLogic);
    }
}

TEST_F(LoaderTest, WithoutPlannerOrKinematicTheLoadFailsInsteadOfCrashing) {
    // An interpreter with no path generator cannot tell how many joints a command needs, so the
    // load is refused and not carried out.
    IPO bare(IPO::IPO_MAIN);
    bare.SetMemory(&mem.memory);
    TestSupport::LogCapture log;
    ASSERT_EQ(bare.LoadProgramSynchronous("subs/sub2.xml", true), 0);
    EXPECT_TRUE(log.Contains("Could not parse program subs/sub2.xml: IPO: no path generator or kinematic for the "
                             "joint count"));
    EXPECT_FALSE(bare.IsProgramLoaded());
    EXPECT_THROW(bare.GetNrRobotJoints(), std::runtime_error);
    // A path generator alone is not enough: without a kinematic, the external joint count still
    // throws.
    bare.InitPathGen(PATHGEN_JOINT, 1.0f, 1.0f, 5);
    EXPECT_THROW(bare.GetNrExternalJoints(), std::runtime_error);
}

TEST_F(LoaderTest, AFileWithNoCommandLoadsNothingAndLeavesThePreviousProgram) {
    const struct {
        const char* file;
        const char* why;
    } cases[] = {
        {"errors/header_only.xml", "it holds no command, only a Header"},
        {"errors/root_no_children.xml", "the Program element is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Nothing loaded before: nothing after.
        ASSERT_EQ(ipo->LoadProgramSynchronous(c.file, true), 0);
        EXPECT_FALSE(ipo->IsProgramLoaded());

        // With sub1 loaded, the empty file must only announce "Nothing loaded" and send no error
        // event. It must leave sub1's name and its 3 commands in place.
        ASSERT_EQ(ipo->LoadProgramSynchronous("subs/sub1.xml", true), 0);
        IpoTest::ServerMessages messages;
        EventLog::Take();
        ASSERT_EQ(ipo->LoadProgramSynchronous(c.file, true), 0);
        EXPECT_EQ(messages.Texts(), std::vector<std::string>{std::string("Nothing loaded from ") + c.file + ": " + c.why});
        EXPECT_TRUE(EventLog::Take().empty());
        EXPECT_EQ(ipo->GetLoadedProgramName(), "subs/sub1.xml");
        EXPECT_EQ(ipo->GetLoadedPointCount(), 3);
        // Deleting everything lets the next case start again with nothing loaded.
        ipo->DeleteAll();
    }
}

// What the loader cannot take exactly, or a known command it cannot use, is refused with
// the element, its line and the attribute; the text as written is never altered.
TEST_F(LoaderTest, RefusalsNameTheElementItsLineAndTheAttribute) {
    // Entity faults, a circular move with zero velocity, and broken XML are each refused. Every
    // one except the XML fault names its element and attribute; the XML fault carries only the
    // parser's message and line.
    const struct {
        const char* element;  // at line 2
        const char* text;
    } cases[] = {
        {R"(<If Nr="1" Condition="(p.x &gt; 1) or din2 &x"/><EndIf/>)",
         "If at line 2: attribute 'Condition': a bare '&' (written as &amp; it stays an '&')"},
        {R"(<Comment Nr="1" Descr="&quot;A&quot; & B"/>)",
         "Comment at line 2: attribute 'Descr': a bare '&' (written as &amp; it stays an '&')"},
        {R"(<Comment Nr="1" Descr="a &lt b"/>)", "Comment at line 2: attribute 'Descr': entity '&lt' without ';'"},
        {R"(<Comment Nr="1" Descr="&#0;"/>)", "Comment at line 2: attribute 'Descr': character reference '&#0;' is NUL"},
        {R"(<Comment Nr="1" Descr="&nbsp;"/>)", "Comment at line 2: attribute 'Descr': unknown entity '&nbsp;'"},
        {R"(<Circular Nr="1" vel="0" acc="50" smooth="0" useAngle="false" angle="0" Source="numerical" )"
         R"(p1x="0" p1y="0" p1z="0" p2x="1" p2y="1" p2z="0" a="0" b="0" c="0" e1="0" e2="0" e3="0" )"
         R"(AbortCondition="false"/>)",
         "Circular Nr. 1 at line 2 not valid: Error: Could not read CommandCircular: Attribute 'vel' must be above 0"},
        {R"(<Comment Nr="1" Descr="open/>)", "XML parsing failed! (line 2: XML_ERROR_PARSING_ATTRIBUTE)"},
    };
    for (const auto& c : cases) ExpectRefused(c.element, c.text);
}

// The four moves with only what they need load, each taking the documented acceleration and
// smoothing where it has a default; a move without a value it needs is refused at load with
// its number, element, line and the attribute.
TEST_F(LoaderTest, MovesLoadWithTheirDefaultsOrAreRefusedNamingTheMissingAttribute) {
    IpoTest::WriteProgram("minimal_moves.xml",
                          "<Program>\n"
                          "<Joint Nr=\"1\" AbortCondition=\"false\"/>\n"
                          "<Linear Nr=\"2\" x=\"10\" AbortCondition=\"false\"/>\n"
                          "<Relative Nr=\"3\" MoType=\"cartbase\" z=\"5\" AbortCondition=\"false\"/>\n"
                          "<Circular Nr=\"4\" vel=\"10\" acc=\"30\" smooth=\"0\" useAngle=\"false\" angle=\"0\" "
                          "Source=\"numerical\" p1x=\"0\" p1y=\"10\" p1z=\"0\" p2x=\"10\" p2y=\"0\" p2z=\"0\" a=\"0\" "
                          "b=\"0\" c=\"0\" e1=\"0\" e2=\"0\" e3=\"0\" AbortCondition=\"false\"/>\n"
                          "</Program>\n");
    TestSupport::LogCapture log;
    ASSERT_EQ(ipo->LoadProgramSynchronous("minimal_moves.xml", false), 0);
    ASSERT_TRUE(ipo->IsProgramLoaded()) << log.Joined();
    // Three moves take the default acceleration 50% and smoothing 20%. The Circular, which must
    // state acc, logs the 30% and 0% it was given.
    EXPECT_EQ(log.Count("acc 50.0%, smooth 20.0%"), 3) << log.Joined();
    EXPECT_EQ(log.Count("acc 30.0%, smooth 0.0%"), 1) << log.Joined();

    // Each refusal names the attribute it needed or rejected. An acceleration of 0 or below is
    // refused for all four moves.
    const struct {
        const char* element;  // at line 2
        const char* text;
    } refused[] = {
        {R"(<Linear Nr="3" x="1" vel="10"/>)",
         "Linear Nr. 3 at line 2 not valid: Could not read CommandLinear, incomplete arguments: no attribute "
         "'AbortCondition'"},
        {R"(<Joint Nr="4" Source="variable" AbortCondition="false"/>)",
         "Joint Nr. 4 at line 2 not valid: Could not read CommandJoint, incomplete arguments: no attribute "
         "'VariableName'"},
        {R"(<Relative Nr="5" z="1" vel="10" AbortCondition="false"/>)",
         "Relative Nr. 5 at line 2 not valid: Command Relative: Attribute \"MoType\" not found! Cannot read command!"},
        {R"(<Circular Nr="6" vel="10" smooth="0" useAngle="false" angle="0" Source="numerical" p1x="0" p1y="1" )"
         R"(p1z="0" p2x="1" p2y="0" p2z="0" a="0" b="0" c="0" e1="0" e2="0" e3="0" AbortCondition="false"/>)",
         "Circular Nr. 6 at line 2 not valid: Error: Could not read CommandCircular: Could not find attribute 'acc'"},
        // An acceleration of 0 cannot be planned: refused at load, not at the start.
        {R"(<Joint Nr="7" acc="0" AbortCondition="false"/>)",
         "Joint Nr. 7 at line 2 not valid: Could not read CommandJoint: Attribute 'acc' must be above 0"},
        {R"(<Linear Nr="8" x="10" acc="0" AbortCondition="false"/>)",
         "Linear Nr. 8 at line 2 not valid: Could not read CommandLinear: Attribute 'acc' must be above 0"},
        {R"(<Relative Nr="9" MoType="cartbase" z="5" acc="-5" AbortCondition="false"/>)",
         "Relative Nr. 9 at line 2 not valid: Could not read CommandRelative: Attribute 'acc' must be above 0"},
        {R"(<Circular Nr="10" vel="10" acc="0" smooth="0" useAngle="false" angle="0" Source="numerical" p1x="0" )"
         R"(p1y="1" p1z="0" p2x="1" p2y="0" p2z="0" a="0" b="0" c="0" e1="0" e2="0" e3="0" AbortCondition="false"/>)",
         "Circular Nr. 10 at line 2 not valid: Error: Could not read CommandCircular: Attribute 'acc' must be above 0"},
    };
    for (const auto& c : refused) ExpectRefused(c.element, c.text);
}

// A number attribute that is there but does not read whole as the number its command
// takes is refused with the element, its line and the attribute: taken as its default (or
// as its leading number) it would be saved as a number the file never held. What tinyxml2
// read as a number before still loads, to the same value.
TEST_F(LoaderTest, NumbersThatDoNotReadWholeAreRefusedNamingTheAttribute) {
    // A comma decimal, a trailing unit, an empty value and non-numeric text are refused. So is a
    // fraction where the attribute takes a whole number, as with Nr or Times.
    const struct {
        const char* element;  // at line 2
        const char* text;
    } refused[] = {
        {R"(<Joint Nr="1" a1="abc" AbortCondition="false"/>)",
         "Joint Nr. 1 at line 2 not valid: Could not read CommandJoint: Could not parse attribute 'a1'"},
        {R"(<Joint Nr="1" a1="0" a2="1.5x" AbortCondition="false"/>)",
         "Joint Nr. 1 at line 2 not valid: Could not read CommandJoint: Could not parse attribute 'a2'"},
        {R"(<Joint Nr="1" e3="" AbortCondition="false"/>)",
         "Joint Nr. 1 at line 2 not valid: Could not read CommandJoint: Could not parse attribute 'e3'"},
        {R"(<Joint Nr="1" a1="1" velPercent="fast" AbortCondition="false"/>)",
         "Joint Nr. 1 at line 2 not valid: Could not read CommandJoint: Could not parse attribute 'velPercent'"},
        {R"(<Linear Nr="1" x="1,5" vel="10" AbortCondition="false"/>)",
         "Linear Nr. 1 at line 2 not valid: Could not read CommandLinear: Could not parse attribute 'x'"},
        {R"(<Relative Nr="1" MoType="cartbase" z="5" vel="10 mm/s" AbortCondition="false"/>)",
         "Relative Nr. 1 at line 2 not valid: Could not read CommandRelative: Could not parse attribute 'vel'"},
        {R"(<Circular Nr="1" vel="100x" acc="50" smooth="0" useAngle="false" angle="0" Source="numerical" )"
         R"(p1x="0" p1y="0" p1z="0" p2x="1" p2y="1" p2z="0" a="0" b="0" c="0" e1="0" e2="0" e3="0" )"
         R"(AbortCondition="false"/>)",
         "Circular Nr. 1 at line 2 not valid: Error: Could not read CommandCircular: Could not parse attribute 'vel'"},
        {R"(<Comment Nr="2.5" Descr="x"/>)", "Comment at line 2 not valid: Could not parse attribute 'Nr'"},
        {R"(<Comment Nr="x" Descr="x"/>)", "Comment at line 2 not valid: Could not parse attribute 'Nr'"},
        {R"(<Loop Nr="1" Mode="Count" Times="2.5"/><EndLoop/>)",
         "Loop Nr. 1 at line 2 not valid: Could not read CommandLoop: Could not parse attribute 'Times'"},
        {R"(<Wait Nr="1" Type="Time" Seconds="1.5x"/>)",
         "Wait Nr. 1 at line 2 not valid: Could not read CommandWait, invalid \"Seconds\": 1.5x"},
        {R"(<SetVel Nr="1" Joint="1" Vel="10" Acc="x"/>)",
         "SetVel Nr. 1 at line 2 not valid: Error: Could not read SetVelocity command: Could not parse attribute 'Acc'"},
        {R"(<Gripper Nr="1" Position="open"/>)",
         "Gripper Nr. 1 at line 2 not valid: ERROR - IPO: Could not read gripper command: Could not parse attribute "
         "'Position'"},
        {R"(<Store Nr="1" Type="position" Name="p" Value="1 2 3"/>)",
         "Store Nr. 1 at line 2 not valid: Error: could not read StoreData command: Could not parse attribute 'Value'"},
    };
    for (const auto& c : refused) ExpectRefused(c.element, c.text);

    // Blanks around a number, a sign, an exponent, a hexadecimal int: read as before.
    const char* const joints[] = {"-0", "1e2", " 3", "3 ", "+4.25", "-1.5E-3", ".5", "7."};
    // The blank before 7 is trimmed, so Nr reads as 7.
    std::string element = "<Joint Nr=\" 7\"";
    const char* const names[] = {"a1", "a2", "a3", "a4", "a5", "a6", "e1", "e2"};
    for (int j = 0; j < 8; ++j) {
        element += std::string(" ") + names[j] + "=\"" + joints[j] + "\"";
    }
    element += R"( AbortCondition="false"/>)";
    IpoTest::WriteProgram("numbers.xml", "<Program>\n" + element +
                                             "\n<Loop Nr=\"0x2\" Mode=\"Count\" Times=\" 3 \"/>\n<EndLoop/>\n</Program>\n");
    ASSERT_EQ(ipo->LoadProgramSynchronous("numbers.xml", true), 0);
    ASSERT_TRUE(ipo->IsProgramLoaded());
    const std::vector<RobotProgram> loaded = ipo->CopyPrograms();
    const auto& cmds = loaded[0].commands;
    ASSERT_EQ(cmds.size(), 2u);
    const auto& joint = static_cast<CommandJoint&>(*cmds[0]);
    EXPECT_EQ(joint.number, 7);
    for (int j = 0; j < 8; ++j) {
        float before = 0.0f;
        // Each value is compared with tinyxml2's own conversion bit for bit, because equality on
        // floats would treat -0 and 0 as the same value.
        ASSERT_TRUE(tinyxml2::XMLUtil::ToFloat(joints[j], &before)) << joints[j];
        EXPECT_EQ(std::memcmp(&joint.target.jointSet[j], &before, sizeof(float)), 0) << joints[j];
    }
    // The sign of -0 survives the load.
    EXPECT_TRUE(std::signbit(joint.target.jointSet[0]));
    EXPECT_EQ(cmds[1]->number, 2);
    EXPECT_EQ(static_cast<CommandLoop&>(*cmds[1]).times, 3);
}

TEST_F(LoaderTest, EntitiesAndReferencesAreReadExactly) {
    IpoTest::WriteProgram("text.xml",
                          "<Program>\n<Comment Nr=\"1\" Descr=\"&quot;A&quot; &amp; B&#9;&#x263A;&lt;&#62;&apos;\"/>\n"
                          "<If Nr=\"2\" Condition=\"(p.x &gt; 1) and din2\"/>\n<EndIf/>\n</Program>\n");
    ASSERT_EQ(ipo->LoadProgramSynchronous("text.xml", true), 0);
    const std::vector<RobotProgram> loaded = ipo->CopyPrograms();
    const auto& cmds = loaded[0].commands;
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0]->description, "\"A\" & B\t\u263A<>'");
    EXPECT_EQ(static_cast<CommandIf&>(*cmds[1]).condition, "(p.x > 1) and din2");
}

TEST_F(LoaderTest, LoadXMLFile2AppendsToWhatIsLoaded) {
    ASSERT_EQ(ipo->LoadProgramSynchronous("subs/sub2.xml", true), 0);
    // The load at index 1 appends sub1 after the loaded sub2. The loaded name and point count now
    // follow the appended program.
    EXPECT_EQ(ipo->LoadXMLFile2(1, "subs/sub1.xml", true, -1), 0);
    const auto summaries = ipo->GetProgramSummaries();
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[1].name, "subs/sub1.xml");
    EXPECT_EQ(summaries[1].commandCount, 3);
    EXPECT_EQ(ipo->GetLoadedProgramName(), "subs/sub1.xml");
    EXPECT_EQ(ipo->GetLoadedPointCount(), 3);
    // A missing file answers -3 and adds nothing to what is loaded.
    EXPECT_EQ(ipo->LoadXMLFile2(2, "none.xml", true, -1), -3);
    EXPECT_EQ(ipo->GetProgramSummaries().size(), 2u);
}

}  // namespace
