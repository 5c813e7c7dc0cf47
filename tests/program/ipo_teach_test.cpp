// Programs built in memory: teach-in, direct moves, program information and file removal.

#include "IpoRunSupport.h"
#include "IpoTestSupport.h"

#include "program/CommandDIO.h"
#include "program/CommandGripper.h"
#include "program/CommandJoint.h"
#include "program/CommandLinear.h"
#include "program/CommandRelative.h"
#include "program/CommandWait.h"
#include "testsupport/CommandCompare.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Non-finite values feed the refusal cases below. Every teach-in or move that gets one must be
// turned down.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A dynamic_cast on a reference throws std::bad_cast on a type mismatch, so a command of the wrong
// class makes the test fail rather than read garbage.
template <typename T>
const T& As(const Command& c) {
    return dynamic_cast<const T&>(c);
}

// CopyPrograms gives a snapshot, so the commands returned keep no tie to later changes in the
// interpreter. Nothing loaded yields an empty vector.
std::vector<std::shared_ptr<Command>> Program0(IPO& ipo) {
    const std::vector<RobotProgram> loaded = ipo.CopyPrograms();
    return loaded.empty() ? std::vector<std::shared_ptr<Command>>{} : loaded[0].commands;
}

int ProgramCount(IPO& ipo) {
    const std::vector<RobotProgram> loaded = ipo.CopyPrograms();
    return static_cast<int>(loaded.size());
}

class TeachTest : public ::testing::Test {
protected:
    // The programs folder must exist before any test writes or saves a program file into it.
    void SetUp() override {
        IpoTest::SetFixtureRobot();
        std::filesystem::create_directories(IpoTest::ProgramsDir());
        ipo = IpoTest::MakeIpo(&mem.memory);  // Cartesian maximum 250 mm/s
    }

    IpoTest::Memory mem;
    std::unique_ptr<IPO> ipo;
};

// ---------------------------------------------------------------------------------------
// Teach-in

TEST_F(TeachTest, TheFirstTeachInCreatesNewXmlAndTheNextOnesAreLinkedBehindIt) {
    const float joints[6] = {10, 20, 30, 40, 50, 60};
    // The first argument of each teach-in becomes the command's number (7, 8, 9). The second is
    // the count of joint values given, here six of the nine.
    ipo->AddCommandJoint(7, 6, joints, 25.0f);
    ipo->AddCommandLinear(8, 100, 200, 300, 10, 20, 30, 1, 2, 3, 50.0f);
    ipo->AddCommandWait(9, 250);

    ASSERT_EQ(ProgramCount(*ipo), 1);
    const auto cmds = Program0(*ipo);
    ASSERT_EQ(cmds.size(), 3u);
    {
        const std::vector<RobotProgram> loaded = ipo->CopyPrograms();
        EXPECT_EQ(loaded[0].name, "new.xml");
    }
    // Each command's predecessor and next successor. The first command is its own predecessor (0),
    // and the last ends the list with -2.
    const int links[3][2] = {{0, 1}, {0, 2}, {1, -2}};  // predecessor, next
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cmds[i]->predecessor, links[i][0]);
        EXPECT_EQ(cmds[i]->nextSuccessor, links[i][1]);
        EXPECT_EQ(cmds[i]->number, 7 + i);
        EXPECT_EQ(cmds[i]->memory, &mem.memory);
    }

    const auto& joint = As<CommandJoint>(*cmds[0]);
    EXPECT_FLOAT_EQ(joint.velJointPercent, 25.0f);
    // Acceleration 40 %, smoothing 20 % and the abort condition "false" are set by teach-in, not
    // by the caller.
    EXPECT_FLOAT_EQ(joint.accPercent, 40.0f);
    EXPECT_FLOAT_EQ(joint.smoothPercent, 20.0f);
    EXPECT_EQ(joint.abortCondition, "false");
    EXPECT_EQ(joint.jointOffsets, ipo->GetAppliedJointOffsets());
    // The joint maximum is copied into the command from the fixture robot's limits.
    EXPECT_FLOAT_EQ(joint.jointMaxVelocity[0], 90.0f);
    EXPECT_FLOAT_EQ(joint.target.jointSet[5], 60.0f);
    // Only six joint values were given, so the seventh slot stays 0.
    EXPECT_FLOAT_EQ(joint.target.jointSet[6], 0.0f);

    const auto& linear = As<CommandLinear>(*cmds[1]);
    EXPECT_FLOAT_EQ(linear.velCartesian, 75.0f);  // 50 % of 150 mm/s
    EXPECT_EQ(linear.abortCondition, "false");
    EXPECT_EQ(linear.cartesianOffsets, ipo->GetAppliedCartesianOffsets());
    // The target pose keeps x in column 3 of row 0. The A, B, C angles are kept beside the matrix,
    // whose rotation must match SetRotationABCDeg2 of the same angles.
    EXPECT_FLOAT_EQ(linear.target.pose(0, 3), 100.0f);
    EXPECT_FLOAT_EQ(linear.target.B, 20.0f);
    DataTypes::Matrix44 rotation;
    rotation.SetRotationABCDeg2(10, 20, 30);
    EXPECT_NEAR(linear.target.pose(0, 1), rotation(0, 1), 1e-6f);
    // The three trailing arguments are the external axes, stored in jointSet[6..8], so e3 = 3
    // lands in index 8.
    EXPECT_FLOAT_EQ(linear.target.jointSet[8], 3.0f);

    EXPECT_EQ(As<CommandWait>(*cmds[2]).waitTime, 250);

    std::string name;
    int count = 0;
    int point = 99;
    // The point stays -1 because the taught program was never started.
    ipo->GetProgramInformation(&name, &count, &point);
    EXPECT_EQ(name, "new.xml");
    EXPECT_EQ(count, 3);
    EXPECT_EQ(point, -1);
    EXPECT_EQ(ipo->GetLoadedProgramName(), "new.xml");
    EXPECT_EQ(ipo->GetLoadedPointCount(), 3);
    ASSERT_EQ(ipo->GetProgramSummaries().size(), 1u);
    EXPECT_EQ(ipo->GetProgramSummaries()[0].commandCount, 3);
}

TEST_F(TeachTest, TeachInAppendsToALoadedProgramUnderItsOwnName) {
    IpoTest::WriteProgram("loaded.xml", "<Program><Gripper Nr=\"1\" Position=\"10\"/></Program>");
    ASSERT_EQ(ipo->LoadProgramSynchronous("loaded.xml", true), 0);
    // The new command is linked behind the loaded one: the loaded command's successor becomes 1,
    // and the new one ends the list with -2.
    ipo->AddCommandDIO(2, 3, true);

    const auto cmds = Program0(*ipo);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0]->nextSuccessor, 1);
    EXPECT_EQ(cmds[1]->predecessor, 0);
    EXPECT_EQ(cmds[1]->nextSuccessor, -2);
    EXPECT_EQ(ipo->GetLoadedProgramName(), "loaded.xml");
    std::string name;
    int count = 0;
    // A null output pointer is allowed; only the name and count are asked for here.
    ipo->GetProgramInformation(&name, &count, nullptr);
    EXPECT_EQ(name, "loaded.xml");
    EXPECT_EQ(count, 2);
}

// Every kind of teach-in (the PROG lines and the panel's teach keys come here), with values
// a 0.1 or 0.001 rounding would change.
void TeachEveryKind(IPO& ipo, int firstNumber) {
    int nr = firstNumber;
    // The values carry digits that rounding to 0.1 or 0.001 would change, so a write-and-load
    // round trip with any rounding would break the comparison.
    const float joints[9] = {10.5f, -20.25f, 30.001f, 40, 50, 60.125f, 323.456f, 0.1f, -7};
    ipo.AddCommandJoint(nr++, 9, joints, 25.55f);
    const float deltas[9] = {1, -2.005f, 3, 0, 0, 0, 0.0001f, 0, 0};
    ipo.AddCommandRelativeJoint(nr++, 9, deltas, 40.0f);
    ipo.AddCommandRelativeLinear(nr++, 5.125f, 6, -7.0003f, 80.5f);
    ipo.AddCommandRelativeTool(nr++, -5, 0, 2.5f, 60.0f);
    ipo.AddCommandLinear(nr++, 323.456f, -200.125f, 300.1f, 179.999f, -45.5f, 0.001f, 1, 2.25f, 3, 33.3f);
    ipo.AddCommandDIO(nr++, 5, true);
    const float gripper[3] = {37.25f, 20.5f, 0.1f};
    ipo.AddCommandGripper(nr++, gripper);
    ipo.AddCommandWait(nr++, 251);
}

std::vector<std::shared_ptr<Command>> WrittenAndLoadedAgain(IPO& ipo, Programs::ProgramMemory& memory,
                                                            const std::string& file, bool ignoreHeader = false) {
    // WriteXMLFile returns the number of commands written, which must equal the size of program 0.
    // A fresh interpreter then loads the file, so nothing is shared with the writer.
    EXPECT_EQ(ipo.WriteXMLFile(0, file.c_str()), static_cast<int>(Program0(ipo).size()));
    auto fresh = IpoTest::MakeIpo(&memory);
    // The flag lets a file whose header belongs to another robot load anyway.
    fresh->SetIgnoreConsistencyCheck(ignoreHeader);
    EXPECT_EQ(fresh->LoadProgramSynchronous(file, true), 0);
    return Program0(*fresh);
}

TEST_F(TeachTest, ATaughtProgramWrittenAndLoadedAgainIsTheSameList) {
    TeachEveryKind(*ipo, 7);
    const auto taught = Program0(*ipo);
    // TeachEveryKind always adds eight commands, numbered from the first number given.
    ASSERT_EQ(taught.size(), 8u);
    EXPECT_EQ(taught[0]->number, 7);
    CommandCompare::ExpectSameCommands(taught, WrittenAndLoadedAgain(*ipo, mem.memory, "taught.xml"));
}

// The default program starts with a Comment, which the former writer could not write.
TEST_F(TeachTest, TeachingOntoTheDemoProgramCanBeSaved) {
    IpoTest::WriteProgram("DemoStart.xml",
                          TestSupport::ReadWholeFile(std::string(BELVANTO_DEMO_DIR) + "/Data/Programs/DemoStart.xml"));
    ipo->SetIgnoreConsistencyCheck(true);  // the demo's arm is another robot
    ASSERT_EQ(ipo->LoadProgramSynchronous("DemoStart.xml", true), 0);
    const size_t loaded = Program0(*ipo).size();
    TeachEveryKind(*ipo, 20);
    const auto taught = Program0(*ipo);
    // Teaching onto the loaded program appends, so the list grows by exactly the eight taught
    // commands.
    ASSERT_EQ(taught.size(), loaded + 8);
    const auto again = WrittenAndLoadedAgain(*ipo, mem.memory, IPO::kStoredProgramFile, true);
    CommandCompare::ExpectSameCommands(taught, again);
    // After the round trip, the list still starts with the comment command.
    EXPECT_EQ(again[0]->className, "CommandComment");
}

// A program that ends with a block: what is taught follows the block, as in the file, and
// the block's last command still leads back to its opener.
TEST_F(TeachTest, TeachingBehindAClosingBlockKeepsTheBlock) {
    IpoTest::WriteProgram("block_end.xml",
                          "<Program><Comment Nr=\"1\" Descr=\"x\"/>"
                          "<Loop Nr=\"2\" Mode=\"Count\" Times=\"2\"/>"
                          "<If Nr=\"3\" Condition=\"din1\"/><Wait Nr=\"4\" Type=\"Time\" Seconds=\"1\"/><EndIf/>"
                          "<EndLoop/></Program>");
    // The closing tags are not commands, so the loaded list has four entries: 0 comment, 1 loop, 2
    // if, 3 wait. The taught Wait becomes index 4.
    ASSERT_EQ(ipo->LoadProgramSynchronous("block_end.xml", true), 0);
    ipo->AddCommandWait(5, 100);
    const auto cmds = Program0(*ipo);
    ASSERT_EQ(cmds.size(), 5u);
    EXPECT_EQ(cmds[1]->nextSuccessor, 4);  // the Loop goes on to the taught Wait
    EXPECT_EQ(cmds[4]->predecessor, 1);
    EXPECT_EQ(cmds[3]->nextSuccessor, 2);  // the If's branch still ends at the If
    EXPECT_EQ(cmds[2]->nextSuccessor, 1);  // and the If at the Loop
    ipo->AddCommandWait(6, 200);
    // The second taught Wait (index 5) is linked behind the first, not behind the loop.
    EXPECT_EQ(Program0(*ipo)[4]->nextSuccessor, 5);

    CommandCompare::ExpectSameCommands(Program0(*ipo), WrittenAndLoadedAgain(*ipo, mem.memory, "block_end_saved.xml"));

    // Run: two passes of the loop, then both taught waits, then the end.
    const auto run = Program0(*ipo);
    std::vector<int> order;
    int point = 0;
    DataTypes::RobotState state;
    // The guard of 50 steps ends the run if the links ever form a cycle. A negative successor,
    // such as the -2 after the last command, ends it normally.
    for (int guard = 0; guard < 50 && point >= 0; ++guard) {
        order.push_back(point);
        Command& c = *run[static_cast<size_t>(point)];
        // A return of -1 means the command has not finished, so the next line calls it again with
        // a larger first argument until it returns a successor.
        int next = c.Interpolate(10, 100.0f, &state);
        while (next == -1) next = c.Interpolate(1000, 100.0f, &state);
        point = next;
    }
    // Index 3 never runs, so the If's branch is not taken. Each pass visits the If twice before
    // going back to the Loop; after two passes the Loop goes on to 4 and then 5.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 2, 1, 2, 2, 1, 4, 5}));
}

TEST_F(TeachTest, OutOfRangeAndNonFiniteTeachInIsRefusedAndTheLimitsAreAccepted) {
    const float six[6] = {1, 2, 3, 4, 5, 6};
    const float nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const float withNaN[3] = {1, kNaN, 3};
    const float gripperInf[3] = {kInf, 0, 0};
    struct Case {
        const char* what;
        std::function<void(IPO&)> call;
        bool accepted;
    };
    // The accepted rows mark the valid edges: DIO channels 0 to 63, and joint counts 0 to 9. A
    // null value array is accepted only with a count of 0. NaN, infinity, a negative velocity or a
    // null gripper array refuses the whole teach-in.
    const Case cases[] = {
        {"DIO channel 64", [](IPO& i) { i.AddCommandDIO(1, 64, true); }, false},
        {"DIO channel -1", [](IPO& i) { i.AddCommandDIO(1, -1, true); }, false},
        {"DIO channel 63", [](IPO& i) { i.AddCommandDIO(1, 63, true); }, true},
        {"DIO channel 0", [](IPO& i) { i.AddCommandDIO(1, 0, false); }, true},
        {"joint count 10", [&](IPO& i) { i.AddCommandJoint(1, 10, nine, 10); }, false},
        {"joint count -1", [&](IPO& i) { i.AddCommandJoint(1, -1, nine, 10); }, false},
        {"joint count 9", [&](IPO& i) { i.AddCommandJoint(1, 9, nine, 10); }, true},
        {"joint count 0 without values", [](IPO& i) { i.AddCommandJoint(1, 0, nullptr, 10); }, true},
        {"relative joint count 10", [&](IPO& i) { i.AddCommandRelativeJoint(1, 10, nine, 10); }, false},
        {"joints missing", [](IPO& i) { i.AddCommandJoint(1, 3, nullptr, 10); }, false},
        {"joint NaN", [&](IPO& i) { i.AddCommandJoint(1, 3, withNaN, 10); }, false},
        {"relative joint NaN", [&](IPO& i) { i.AddCommandRelativeJoint(1, 3, withNaN, 10); }, false},
        {"joint velocity NaN", [&](IPO& i) { i.AddCommandJoint(1, 6, six, kNaN); }, false},
        {"joint velocity negative", [&](IPO& i) { i.AddCommandJoint(1, 6, six, -1); }, false},
        {"linear x infinite", [](IPO& i) { i.AddCommandLinear(1, kInf, 0, 0, 0, 0, 0, 0, 0, 0, 10); }, false},
        {"linear e3 NaN", [](IPO& i) { i.AddCommandLinear(1, 0, 0, 0, 0, 0, 0, 0, 0, kNaN, 10); }, false},
        {"relative linear NaN", [](IPO& i) { i.AddCommandRelativeLinear(1, 0, kNaN, 0, 10); }, false},
        {"relative tool velocity infinite", [](IPO& i) { i.AddCommandRelativeTool(1, 0, 0, 0, kInf); }, false},
        {"gripper missing", [](IPO& i) { i.AddCommandGripper(1, nullptr); }, false},
        {"gripper infinite", [&](IPO& i) { i.AddCommandGripper(1, gripperInf); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a fresh interpreter, so an accepted case shows exactly one command and a
        // refused one none.
        auto fresh = IpoTest::MakeIpo(&mem.memory);
        TestSupport::LogCapture log;
        c.call(*fresh);
        EXPECT_EQ(fresh->IsProgramLoaded(), c.accepted);
        EXPECT_EQ(Program0(*fresh).size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(log.Contains("IPO:     Teach-in refused"), !c.accepted) << log.Joined();
    }
}

TEST_F(TeachTest, VelocitiesAreCappedAsTheLoaderCapsThem) {
    const float six[6] = {1, 2, 3, 4, 5, 6};
    // Joint velocities are percentages capped at 100, so 250 and 101 both become 100.
    ipo->AddCommandJoint(1, 6, six, 250.0f);
    ipo->AddCommandRelativeJoint(2, 6, six, 101.0f);
    // The relative Cartesian velocities are kept as given up to the 250 mm/s maximum: 500 becomes
    // 250 and 249 stays.
    ipo->AddCommandRelativeLinear(3, 1, 0, 0, 500.0f);
    ipo->AddCommandRelativeTool(4, 1, 0, 0, 249.0f);
    // AddCommandLinear takes a percentage of 150 mm/s, so 200 % asks for 300 and is capped at 250.
    ipo->AddCommandLinear(5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200.0f);  // 300 mm/s asked
    // Gripper values are clamped to 0 to 100: 150 gives 100 and -5 gives 0. A negative wait time
    // becomes 0.
    const float gripper[3] = {150, -5, 50};
    ipo->AddCommandGripper(6, gripper);
    ipo->AddCommandWait(7, -5);

    const auto cmds = Program0(*ipo);
    ASSERT_EQ(cmds.size(), 7u);
    EXPECT_FLOAT_EQ(cmds[0]->velJointPercent, 100.0f);
    EXPECT_FLOAT_EQ(cmds[1]->velJointPercent, 100.0f);
    EXPECT_FLOAT_EQ(cmds[2]->velCartesian, 250.0f);
    EXPECT_FLOAT_EQ(cmds[3]->velCartesian, 249.0f);
    EXPECT_FLOAT_EQ(cmds[4]->velCartesian, 250.0f);
    EXPECT_FLOAT_EQ(As<CommandGripper>(*cmds[5]).position[0], 100.0f);
    EXPECT_FLOAT_EQ(As<CommandGripper>(*cmds[5]).position[1], 0.0f);
    EXPECT_FLOAT_EQ(As<CommandGripper>(*cmds[5]).position[2], 50.0f);
    EXPECT_EQ(As<CommandWait>(*cmds[6]).waitTime, 0);
    // A relative joint move is typed as a joint command, and a relative linear move as a Cartesian
    // one.
    EXPECT_EQ(cmds[1]->commandType, CMD_JOINT);
    EXPECT_EQ(cmds[2]->commandType, CMD_CARTESIAN);
}

TEST_F(TeachTest, TeachInLeavesAProgramThatRunsOrIsPausedAlone) {
    ipo->AddCommandWait(1, 10);
    ipo->StartAt("new.xml", 0);
    ASSERT_EQ(ipo->GetRunState(), IPO::RUNSTATE_PAUSED);
    // While the program is paused, and below while it runs, teach-in leaves the list alone. Only
    // the first wait is still there after Stop.
    ipo->AddCommandWait(2, 10);
    ipo->Start();
    ASSERT_EQ(ipo->GetRunState(), IPO::RUNSTATE_RUNNING);
    ipo->AddCommandWait(3, 10);
    ipo->Stop(IPO::STOP_USER, "");
    ASSERT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);
    const auto cmds = Program0(*ipo);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]->nextSuccessor, -2);
    // Once stopped, teach-in appends again.
    ipo->AddCommandWait(4, 10);
    EXPECT_EQ(Program0(*ipo).size(), 2u);
}

TEST_F(TeachTest, WithoutAKinematicTeachInAndMovesLogAndStayEmpty) {
    // A bare move-to interpreter has no path generator, so there is no kinematic to check against.
    // Each call is refused and logs one line: two for the teach-ins and two for the moves.
    IPO bare(IPO::IPO_MOVETO);
    bare.SetMemory(&mem.memory);
    const float nine[9] = {};
    TestSupport::LogCapture log;
    bare.AddCommandJoint(1, 9, nine, 10);
    bare.AddCommandWait(2, 10);
    EXPECT_FALSE(bare.IsProgramLoaded());
    EXPECT_EQ(log.Count("IPO:     Teach-in refused"), 2) << log.Joined();
    bare.MoveJoint(nine, 10);
    bare.MoveLinear({1, 2, 3}, {}, {}, 10);
    EXPECT_FALSE(bare.IsProgramLoaded());
    EXPECT_EQ(log.Count("IPO: Move refused"), 2) << log.Joined();
}

TEST_F(TeachTest, TouchUpOnlyLogs) {
    TestSupport::LogCapture log;
    ipo->TouchUpLastCommand();
    EXPECT_TRUE(log.Contains("IPO:     TouchUp - not implemented yet"));
    EXPECT_FALSE(ipo->IsProgramLoaded());
}

// ---------------------------------------------------------------------------------------
// Direct moves

TEST_F(TeachTest, MoveJointReplacesEverythingByOneCappedJointMove) {
    IpoTest::WriteProgram("loaded.xml", "<Program><Gripper Nr=\"1\" Position=\"10\"/><Gripper/></Program>");
    ASSERT_EQ(ipo->LoadProgramSynchronous("loaded.xml", true), 0);
    const float joints[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // MoveJoint drops the loaded program and puts one joint move in its place, with the 250 %
    // request capped to 100.
    ipo->MoveJoint(joints, 250.0f);

    ASSERT_EQ(ProgramCount(*ipo), 1);
    const auto cmds = Program0(*ipo);
    ASSERT_EQ(cmds.size(), 1u);
    const auto& move = As<CommandJoint>(*cmds[0]);
    EXPECT_FLOAT_EQ(move.velJointPercent, 100.0f);
    EXPECT_FLOAT_EQ(move.accPercent, 40.0f);
    EXPECT_FLOAT_EQ(move.smoothPercent, 20.0f);
    EXPECT_EQ(move.abortCondition, "false");
    // The split into 6 robot and 3 external joints comes from the fixture robot.
    EXPECT_EQ(move.nrRobotJoints, 6);
    EXPECT_EQ(move.nrExternalJoints, 3);
    EXPECT_EQ(move.jointOffsets, ipo->GetAppliedJointOffsets());
    EXPECT_EQ(move.memory, &mem.memory);
    EXPECT_EQ(move.predecessor, 0);
    EXPECT_EQ(move.nextSuccessor, -2);
    for (int j = 0; j < 9; ++j) EXPECT_FLOAT_EQ(move.target.jointSet[j], joints[j]);
    std::string name = "unset";
    ipo->GetProgramInformation(&name, nullptr, nullptr);
    // A direct move has an empty program name, and the name output is overwritten with it.
    EXPECT_EQ(name, "");

    // A velocity of 0.0005 % leaves no program at all. Even the earlier move is gone.
    ipo->MoveJoint(joints, 0.0005f);
    EXPECT_FALSE(ipo->IsProgramLoaded());
    EXPECT_EQ(ProgramCount(*ipo), 0);
}

TEST_F(TeachTest, MoveLinearTakesThePoseAndCapsTheVelocityAtTheMaximum) {
    // With the Cartesian maximum set to 100, the 500 mm/s asked for is capped to 100.
    IpoTest::InitLimits(*ipo, 100.0f);
    ipo->MoveLinear({10, 20, 30}, {45, -30, 90}, {1, 2, 3}, 500.0f);
    const auto cmds = Program0(*ipo);
    ASSERT_EQ(cmds.size(), 1u);
    const auto& move = As<CommandLinear>(*cmds[0]);
    EXPECT_FLOAT_EQ(move.velCartesian, 100.0f);
    EXPECT_EQ(move.abortCondition, "false");
    EXPECT_EQ(move.cartesianOffsets, ipo->GetAppliedCartesianOffsets());
    DataTypes::Matrix44 expected;
    // The expected pose applies the ABC rotation first and then the translation, and all sixteen
    // entries are compared.
    expected.SetRotationABCDeg2(45, -30, 90);
    expected.SetTranslation(10, 20, 30);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(move.target.pose(r, c), expected(r, c), 1e-6f) << r << c;
    }
    EXPECT_FLOAT_EQ(move.target.A, 45.0f);
    EXPECT_FLOAT_EQ(move.target.C, 90.0f);
    EXPECT_FLOAT_EQ(move.target.jointSet[6], 1.0f);
    EXPECT_FLOAT_EQ(move.target.jointSet[8], 3.0f);

    // A request below the maximum is kept as given (60 mm/s).
    ipo->MoveLinear({10, 20, 30}, {}, {}, 60.0f);
    EXPECT_FLOAT_EQ(Program0(*ipo)[0]->velCartesian, 60.0f);
}

TEST_F(TeachTest, RelativeMovesTakeTheirFrameAndCappedVelocity) {
    const float deltas[9] = {1, -1, 2, 0, 0, 0, 0.5f, 0, 0};
    // A relative joint velocity is a percentage too, so 150 becomes 100. Its seventh delta (0.5)
    // sits in jointSet[6].
    ipo->MoveRelativeJoint(deltas, 150.0f);
    auto cmds = Program0(*ipo);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(As<CommandRelative>(*cmds[0]).frameMode, CommandRelative::FrameJoint);
    EXPECT_EQ(cmds[0]->commandType, CMD_JOINT);
    EXPECT_FLOAT_EQ(cmds[0]->velJointPercent, 100.0f);
    EXPECT_FLOAT_EQ(As<CommandRelative>(*cmds[0]).delta.jointSet[6], 0.5f);

    struct Row {
        const char* what;
        void (IPO::*move)(DataTypes::Vector3, DataTypes::Vector3, DataTypes::Vector3, float);
        int frame;
    };
    // The base and tool moves share one signature, so one row each, reached through a member
    // pointer, covers both frames.
    const Row rows[] = {{"base", &IPO::MoveRelativeBase, CommandRelative::FrameBase},
                        {"tool", &IPO::MoveRelativeTool, CommandRelative::FrameTool}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ((*ipo).*row.move)({5, -6, 7}, {0, 0, 30}, {1, 2, 3}, 900.0f);
        cmds = Program0(*ipo);
        ASSERT_EQ(cmds.size(), 1u);
        const auto& move = As<CommandRelative>(*cmds[0]);
        EXPECT_EQ(move.frameMode, row.frame);
        EXPECT_EQ(move.commandType, CMD_CARTESIAN);
        // 900 mm/s is capped to the 250 mm/s maximum.
        EXPECT_FLOAT_EQ(move.velCartesian, 250.0f);
        EXPECT_EQ(move.abortCondition, "false");
        // The translation delta sits in column 3 of the delta pose (y = -6), and the second
        // external axis in jointSet[7].
        EXPECT_FLOAT_EQ(move.delta.pose(1, 3), -6.0f);
        EXPECT_FLOAT_EQ(move.delta.jointSet[7], 2.0f);
        EXPECT_FLOAT_EQ(move.delta.C, 30.0f);
    }
}

TEST_F(TeachTest, RefusedMovesLeaveTheInterpreterEmpty) {
    const float joints[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const float withNaN[9] = {0, 0, kNaN, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        std::function<void(IPO&)> call;
    };
    const Case cases[] = {
        {"joint velocity NaN", [&](IPO& i) { i.MoveJoint(joints, kNaN); }},
        {"joint target NaN", [&](IPO& i) { i.MoveJoint(withNaN, 50); }},
        {"joint target missing", [](IPO& i) { i.MoveJoint(nullptr, 50); }},
        {"relative joint NaN", [&](IPO& i) { i.MoveRelativeJoint(withNaN, 50); }},
        {"linear velocity infinite", [](IPO& i) { i.MoveLinear({1, 2, 3}, {}, {}, kInf); }},
        {"linear orientation NaN", [](IPO& i) { i.MoveLinear({1, 2, 3}, {0, kNaN, 0}, {}, 50); }},
        {"relative base NaN", [](IPO& i) { i.MoveRelativeBase({kNaN, 0, 0}, {}, {}, 50); }},
        {"relative tool external infinite", [](IPO& i) { i.MoveRelativeTool({}, {}, {0, 0, kInf}, 50); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case first installs a valid move, so the check shows a refused move also removing
        // the move loaded before it.
        ipo->MoveJoint(joints, 50);
        ASSERT_TRUE(ipo->IsProgramLoaded());
        TestSupport::LogCapture log;
        c.call(*ipo);
        EXPECT_FALSE(ipo->IsProgramLoaded());
        EXPECT_TRUE(log.Contains("IPO: Move refused")) << log.Joined();
    }
}

// ---------------------------------------------------------------------------------------
// Program information and file removal

TEST_F(TeachTest, ProgramInformationOfAnEmptyInterpreterLeavesTheOutputsAlone) {
    // With nothing loaded, none of the three outputs is written, and the values set here must
    // survive.
    std::string name = "untouched";
    int count = 123;
    int point = 456;
    ipo->GetProgramInformation(&name, &count, &point);
    EXPECT_EQ(name, "untouched");
    EXPECT_EQ(count, 123);
    EXPECT_EQ(point, 456);
}

// The robot loop's read gives what GetProgramInformation gives, copies name and count only
// after a change, and never waits for the lock that guards them.
TEST_F(TeachTest, LoopReadOfProgramInformationCopiesOnlyOnChangesAndNeverWaitsConcurrent) {
    // The seen record remembers what the last read copied. It must live across calls so that
    // unchanged values are not copied again.
    IPO::ProgramInfoSeen seen;
    std::string name = "untouched";
    int count = 123;
    int point = 456;
    ipo->ReadProgramInformation(seen, &name, &count, &point);
    EXPECT_EQ(name, "untouched");
    EXPECT_EQ(count, 123);
    EXPECT_EQ(point, 456);

    IpoTest::CopyFixtures();
    ASSERT_EQ(ipo->LoadProgramSynchronous("every_element.xml", true), 0);
    ipo->ReadProgramInformation(seen, &name, &count, &point);
    EXPECT_EQ(name, "every_element.xml");
    // every_element.xml holds 26 commands, and the point is -1 because nothing has started.
    EXPECT_EQ(count, 26);
    EXPECT_EQ(point, -1);

    // Unchanged: the name is not assigned again; the point follows every call.
    name = "kept";
    ipo->StartAt("every_element.xml", 3);
    ASSERT_EQ(ipo->GetActiveProgram(), 0);
    ipo->ReadProgramInformation(seen, &name, &count, &point);
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(point, 3);

    // Switching the active program to subs/sub1.xml counts as a change, so its name and count (3)
    // are copied.
    ipo->StartAt("subs/sub1.xml", 0);
    ASSERT_EQ(ipo->GetActiveProgram(), 1);
    ipo->ReadProgramInformation(seen, &name, &count, &point);
    EXPECT_EQ(name, "subs/sub1.xml");
    EXPECT_EQ(count, 3);

    // With the names' lock held elsewhere the read returns at once with the old name and
    // count, and catches up on the next call.
    ipo->StartAt("subs/sub2.xml", 1);
    ASSERT_EQ(ipo->GetActiveProgram(), 2);
    ASSERT_EQ(ipo->GetCurrentPoint(), 1);
    // The test locks the guard itself, so InfoLock must hand the unique_lock back not yet holding
    // it. Calling lock on a lock that already owns it would throw.
    std::unique_lock<std::mutex> names = ipo->InfoLock();
    names.lock();
    auto reader = std::async(std::launch::async, [&] { ipo->ReadProgramInformation(seen, &name, &count, &point); });
    // If the read blocked on the lock, the status after 5 seconds would be a timeout. Unlocking
    // before get lets a blocked reader finish instead of hanging the test.
    const std::future_status status = reader.wait_for(std::chrono::seconds(5));
    names.unlock();
    reader.get();
    EXPECT_EQ(status, std::future_status::ready) << "the read waited for the lock";
    EXPECT_EQ(name, "subs/sub1.xml");
    EXPECT_EQ(count, 3);
    // The point is read without the lock, so it is already 1 while the name and count are still
    // those of subs/sub1.xml.
    EXPECT_EQ(point, 1);
    ipo->ReadProgramInformation(seen, &name, &count, &point);
    EXPECT_EQ(name, "subs/sub2.xml");
    EXPECT_EQ(count, 2);

    // Teach-in on an emptied interpreter, then nothing loaded: outputs left alone.
    ipo->DeleteAll();
    const float joints[6] = {1, 2, 3, 4, 5, 6};
    ipo->AddCommandJoint(1, 6, joints, 50);
    ipo->ReadProgramInformation(seen, &name, &count, &point);
    EXPECT_EQ(name, "new.xml");
    EXPECT_EQ(count, 1);
    ipo->AddCommandJoint(2, 6, joints, 50);
    ipo->ReadProgramInformation(seen, &name, &count, &point);
    EXPECT_EQ(count, 2);
    ipo->DeleteAll();
    name = "after";
    point = 77;
    // With nothing loaded after the last DeleteAll, all three outputs keep what they held,
    // including the old count of 2.
    ipo->ReadProgramInformation(seen, &name, &count, &point);
    EXPECT_EQ(name, "after");
    EXPECT_EQ(count, 2);
    EXPECT_EQ(point, 77);
}

TEST_F(TeachTest, DeleteProgramFileRemovesOnlyProgramFilesBelowTheProgramsFolder) {
    IpoTest::WriteProgram("doomed.xml", "<Program/>");
    IpoTest::WriteProgram("folder/kept.xml", "<Program/>");
    // This file lies one folder above the programs folder, so a name with ../ could reach it.
    const std::string outside = LogSingleton::instance()->get_rootPath() + "Data/outside.xml";
    { std::ofstream(outside) << "<Program/>"; }

    IpoTest::ServerMessages messages;
    TestSupport::LogCapture log;
    char doomed[] = "doomed.xml";
    // A successful delete both logs and sends the same text as a server message.
    ipo->DeleteProgramFile(doomed);
    EXPECT_FALSE(std::filesystem::exists(IpoTest::ProgramsDir() + "doomed.xml"));
    EXPECT_TRUE(log.Contains("Deleted file doomed.xml"));
    ASSERT_FALSE(messages.Texts().empty());
    EXPECT_EQ(messages.Texts().back(), "Deleted file doomed.xml");

    // Refused names: the file already deleted, a path leaving the folder, a folder name with or
    // without a slash, an absolute path, and the empty name. Each sends "Error: Could not delete
    // file" followed by the name.
    for (const char* refused : {"doomed.xml", "../outside.xml", "folder", "folder/", "/etc/passwd", ""}) {
        SCOPED_TRACE(refused);
        ipo->DeleteProgramFile(refused);
        EXPECT_EQ(messages.Texts().back(), std::string("Error: Could not delete file ") + refused);
    }
    // A null name must return without crashing. The checks after it confirm that the outside file
    // and the file in the subfolder still exist.
    ipo->DeleteProgramFile(nullptr);
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::exists(IpoTest::ProgramsDir() + "folder/kept.xml"));
    std::filesystem::remove(outside);
}

// ---------------------------------------------------------------------------------------
// Concurrency

// Teach-in, deletions, loads and readers race; every list a reader sees is linked whole.
TEST_F(TeachTest, TeachInDeleteLoadAndReadersConcurrent) {
    IpoTest::WriteProgram("race.xml", "<Program><Gripper Nr=\"1\" Position=\"10\"/><Gripper/></Program>");
    std::atomic<bool> stop{false};
    std::atomic<int> broken{0};
    std::vector<std::thread> threads;
    // The teach-in thread cycles through three kinds of command. The channel i % 64 keeps every
    // DIO teach-in in the valid 0 to 63 range, so none is refused.
    threads.emplace_back([&] {
        const float joints[6] = {1, 2, 3, 4, 5, 6};
        for (int i = 0; !stop.load(); ++i) {
            if (i % 3 == 0) ipo->AddCommandJoint(i, 6, joints, 50);
            if (i % 3 == 1) ipo->AddCommandDIO(i, i % 64, true);
            if (i % 3 == 2) ipo->AddCommandWait(i, i);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    // The other writer keeps emptying the interpreter and loading a two-command program, so
    // teach-in meets both empty and loaded lists.
    threads.emplace_back([&] {
        while (!stop.load()) {
            ipo->DeleteAll();
            ipo->LoadProgramSynchronous("race.xml", true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            std::string name;
            int count = 0;
            int point = 0;
            ipo->GetProgramInformation(&name, &count, &point);
            ipo->GetProgramSummaries();
            ipo->GetLoadedProgramName();
            // Inside the callback, each command's nextSuccessor must be the next index, and the
            // last must be -2. Any other link seen mid-change counts as broken.
            ipo->ReadPrograms([&](const std::vector<RobotProgram>& programs) {
                if (programs.empty()) return;
                const auto& cmds = programs[0].commands;
                for (size_t i = 1; i < cmds.size(); ++i) {
                    if (cmds[i - 1]->nextSuccessor != static_cast<int>(i)) broken.fetch_add(1);
                }
                if (!cmds.empty() && cmds.back()->nextSuccessor != -2) broken.fetch_add(1);
            });
        }
    });
    // 300 ms of racing is enough for many rounds of each thread before all three are stopped and
    // joined.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(broken.load(), 0);

    const auto cmds = Program0(*ipo);
    const auto summaries = ipo->GetProgramSummaries();
    // The last writer may have left the interpreter empty. Otherwise the summary and the loaded
    // point count must match the final list.
    if (!cmds.empty()) {
        ASSERT_EQ(summaries.size(), 1u);
        EXPECT_EQ(summaries[0].commandCount, static_cast<int>(cmds.size()));
        EXPECT_EQ(ipo->GetLoadedPointCount(), static_cast<int>(cmds.size()));
    } else {
        EXPECT_TRUE(summaries.empty());
    }
}

// ---------------------------------------------------------------------------------------
// Direct moves run by the move-to interpreter on the six-axis arm

class DirectMoveOnArm : public ::testing::TestWithParam<PathGenType> {
protected:
    void SetUp() override {
        IpoTest::SetFixtureRobot();
        // The move-to interpreter is built on the six-axis arm with the generator under test, and
        // the shared event log is emptied so that Run sees only this test's events.
        ipo = IpoTest::MakeArmIpo(&mem.memory, GetParam(), IPO::IPO_MOVETO);
        IpoTest::EventLog::Take();
    }

    // Starts the installed move and runs it to its end.
    void Run() {
        ASSERT_TRUE(ipo->IsProgramLoaded());
        ipo->Start();
        // RunToEnd must succeed with no kinematic error, and the last event must be the end event
        // with the text "PLAN".
        ASSERT_TRUE(loop.RunToEnd(*ipo));
        EXPECT_EQ(loop.lastKinematicError, "");
        const auto events = IpoTest::EventLog::Take();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().type, HVP_EVENT_END);
        EXPECT_EQ(events.back().text, "PLAN");
    }

    IpoTest::ArmMemory mem;
    std::unique_ptr<IPO> ipo;
    IpoTest::StandInLoop loop{IpoTest::SixAxisArm()};
};

TEST_P(DirectMoveOnArm, JointLinearAndRelativeMovesEndAtTheirTargets) {
    const float joints[9] = {10, 20, 30, 0, 40, 0, 0, 0, 0};
    ipo->MoveJoint(joints, 80.0f);
    Run();
    // All nine joints, the zeros included, must end within 1e-3 of the target.
    for (int j = 0; j < 9; ++j) EXPECT_NEAR(loop.state.jointSet[j], joints[j], 1e-3f) << j;

    // A relative move shifts the tool; its rotation is not applied.
    const DataTypes::Matrix44 startPose = loop.state.pose;
    const DataTypes::Vector3 start = startPose.GetTranslation();
    // The base-frame shift of (10, -5, 20) must show in the translation. The upper 3×3 rotation
    // block must stay as it was, within 1e-4.
    ipo->MoveRelativeBase({10, -5, 20}, {0, 0, 30}, {}, 100.0f);
    Run();
    const DataTypes::Vector3 moved = loop.state.pose.GetTranslation();
    EXPECT_NEAR(moved.x, start.x + 10, 1e-3f);
    EXPECT_NEAR(moved.y, start.y - 5, 1e-3f);
    EXPECT_NEAR(moved.z, start.z + 20, 1e-3f);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(loop.state.pose(r, c), startPose(r, c), 1e-4f) << r << c;
    }
    float a = 0, b = 0, c = 0;
    // The current orientation is read back as ABC angles, so the linear move below keeps it and
    // only lowers z by 15.
    loop.state.pose.GetABCDeg(a, b, c);

    ipo->MoveLinear({moved.x, moved.y, moved.z - 15}, {a, b, c}, {}, 100.0f);
    Run();
    const DataTypes::Vector3 end = loop.state.pose.GetTranslation();
    EXPECT_NEAR(end.x, moved.x, 1e-3f);
    EXPECT_NEAR(end.y, moved.y, 1e-3f);
    EXPECT_NEAR(end.z, moved.z - 15, 1e-3f);
}

// The suffix names each instance after its generator: Joint or Linear.
INSTANTIATE_TEST_SUITE_P(Generators, DirectMoveOnArm, ::testing::Values(PATHGEN_JOINT, PATHGEN_LINEAR),
                         [](const ::testing::TestParamInfo<PathGenType>& info) {
                             return info.param == PATHGEN_LINEAR ? std::string("Linear") : std::string("Joint");
                         });

}  // namespace
