// Linking of loaded programs: link tables, the every-element golden table, and empty
// blocks whose flow must still reach the end.

#include "IpoTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// index, class, predecessor, next, body, else
struct Row {
    // Position of the command in the loaded list. Expect looks the command up by this value, so
    // rows need not be listed in order.
    int index;
    const char* className;
    int predecessor;
    int next;
    int body;
    // Compared with the command's elseSuccessor. The field cannot be named else because that is a
    // C++ keyword.
    int otherwise;
};

// Each test gets a fresh IPO over its own memory. It then loads XML and compares the successor
// fields of the linked commands, row by row, with a table.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        IpoTest::SetFixtureRobot();
        IpoTest::CopyFixtures();
        ipo = IpoTest::MakeIpo(&mem.memory);
    }

    // Loads the elements as a program of their own.
    std::vector<std::shared_ptr<Command>> Load(const std::string& elements) {
        IpoTest::WriteProgram("link.xml", "<Program>" + elements + "</Program>");
        // This is EXPECT rather than ASSERT because gtest's ASSERT macros return from the
        // enclosing function, which must then return void. A failed load still returns whatever
        // Commands(0) yields.
        EXPECT_EQ(ipo->LoadProgramSynchronous("link.xml", true), 0);
        return Commands(0);
    }

    std::vector<std::shared_ptr<Command>> Commands(size_t program) {
        // Works on a copy of the loaded programs. The argument indexes the programs that one load
        // brings in; the golden table reads programs 0 to 2 after loading a single file.
        const std::vector<RobotProgram> loaded = ipo->CopyPrograms();
        // A program index out of range yields an empty list, so Expect then fails on its size
        // check instead of indexing past the end.
        if (program >= loaded.size()) return {};
        return loaded[program].commands;
    }

    static void Expect(const std::vector<std::shared_ptr<Command>>& cmds, const std::vector<Row>& rows) {
        // Checked first, and it returns on a mismatch, so rows numbered 0 to n-1 stay inside cmds.
        // Block end markers become no commands: Loop, Wait, EndLoop gives two rows.
        ASSERT_EQ(cmds.size(), rows.size());
        for (const Row& r : rows) {
            SCOPED_TRACE(r.index);
            const Command& c = *cmds[static_cast<size_t>(r.index)];
            EXPECT_EQ(c.className, r.className);
            EXPECT_EQ(c.predecessor, r.predecessor);
            EXPECT_EQ(c.nextSuccessor, r.next);
            EXPECT_EQ(c.bodySuccessor, r.body);
            EXPECT_EQ(c.elseSuccessor, r.otherwise);
        }
    }

    IpoTest::Memory mem;
    std::unique_ptr<IPO> ipo;
};

// Every snippet carries Nr 0, so commands are told apart here only by their position in the list.
const char* kWait = "<Wait Nr=\"0\" Type=\"Time\" Seconds=\"0\"/>";
const char* kComment = "<Comment Nr=\"0\" Descr=\"c\"/>";
// Times is 2, which LoopBodiesAndBranchesRunAsWritten relies on: the walk passes through the body
// twice before leaving the loop.
const char* kLoop = "<Loop Nr=\"0\" Mode=\"Count\" Times=\"2\"/>";
const char* kIfTrue = "<If Nr=\"0\" Condition=\"true\"/>";
const char* kIfFalse = "<If Nr=\"0\" Condition=\"false\"/>";
// All three corner points name the same variable pa, which EmptyBlocksAnywhereReachTheEnd sets
// before walking a program holding a Matrix.
const char* kMatrix =
    "<Matrix Nr=\"0\" CntX=\"2\" CntY=\"2\" VarPointA=\"pa\" VarPointB=\"pa\" VarPointC=\"pa\" VarTargetPos=\"t\" "
    "VarCntX=\"cx\" VarCntY=\"cy\"/>";

// Concatenates the snippets in the order given, which sets the expected link tables.
std::string Join(std::initializer_list<const char*> parts) {
    std::string s;
    for (const char* p : parts) s += p;
    return s;
}

// In these tables, the first command of a body has its opener as predecessor, and a command last
// in a body has the opener as next. The last top-level command has next -2. An If with no Else
// commands has its own index as else; in the second case, the If at 1 has body 2 and else 1.
TEST_F(LinkTest, BlockTables) {
    struct Case {
        const char* name;
        std::string xml;
        std::vector<Row> rows;
    };
    const Case cases[] = {
        {"Loop, Wait, EndLoop",
         Join({kLoop, kWait, "<EndLoop/>"}),
         {{0, "CommandLoop", -42, -2, 1, -2}, {1, "CommandWait", 0, 0, -2, -2}}},
        {"first command and If without Else",
         Join({kWait, kIfTrue, kComment, "<EndIf/>", kWait}),
         {{0, "CommandWait", 0, 1, -2, -2},
          {1, "CommandIf", 0, 3, 2, 1},
          {2, "CommandComment", 1, 1, -2, -2},
          {3, "CommandWait", 1, -2, -2, -2}}},
        {"If/Else",
         Join({kIfTrue, kWait, "<Else/>", kComment, "<EndIf/>", kWait}),
         {{0, "CommandIf", -42, 3, 1, 2},
          {1, "CommandWait", 0, 0, -2, -2},
          {2, "CommandComment", 0, 0, -2, -2},
          {3, "CommandWait", 0, -2, -2, -2}}},
        {"If in Loop",
         Join({kLoop, kIfTrue, kWait, "<EndIf/>", "<EndLoop/>"}),
         {{0, "CommandLoop", -42, -2, 1, -2}, {1, "CommandIf", 0, 0, 2, 1}, {2, "CommandWait", 1, 1, -2, -2}}},
        {"Loop in If",
         Join({kIfTrue, kLoop, kWait, "<EndLoop/>", "<EndIf/>"}),
         {{0, "CommandIf", -42, -2, 1, 0}, {1, "CommandLoop", 0, 0, 2, -2}, {2, "CommandWait", 1, 1, -2, -2}}},
        {"Matrix body",
         Join({kComment, kMatrix, kWait, "<MatrixEnd/>", kComment}),
         {{0, "CommandComment", 0, 1, -2, -2},
          {1, "CommandMatrix", 0, 3, 2, -2},
          {2, "CommandWait", 1, 1, -2, -2},
          {3, "CommandComment", 1, -2, -2, -2}}},
        // An empty block is a no-op: its opener never becomes its own successor.
        {"empty Loop at the end",
         Join({kComment, kLoop, "<EndLoop/>"}),
         {{0, "CommandComment", 0, 1, -2, -2}, {1, "CommandLoop", 0, -2, 1, -2}}},
        {"empty Loop last in a body",
         Join({kLoop, kComment, kLoop, "<EndLoop/>", "<EndLoop/>"}),
         {{0, "CommandLoop", -42, -2, 1, -2}, {1, "CommandComment", 0, 2, -2, -2}, {2, "CommandLoop", 1, 0, 2, -2}}},
        {"empty If and Else at the end",
         Join({kComment, kIfTrue, "<Else/>", "<EndIf/>"}),
         {{0, "CommandComment", 0, 1, -2, -2}, {1, "CommandIf", 0, -2, 1, 1}}},
        {"empty Matrix at the end",
         Join({kComment, kMatrix, "<MatrixEnd/>"}),
         {{0, "CommandComment", 0, 1, -2, -2}, {1, "CommandMatrix", 0, -2, 1, -2}}},
    };
    // Every case reloads into the same IPO and reads program 0 afresh, so indexes restart at 0 for
    // each case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Expect(Load(c.xml), c.rows);
    }
}

TEST_F(LinkTest, EveryElementGoldenTable) {
    // every_element.xml is not written by the test but loaded by name, so it relies on the
    // fixtures SetUp copies.
    ASSERT_EQ(ipo->LoadProgramSynchronous("every_element.xml", true), 0);
    // Nested blocks: the If at 9 sits in the Loop at 7. Its branches 10 and 11 both lead back to
    // 9, and 9's next is 7, so leaving the If continues the loop. After the loop, flow goes on to
    // 12.
    Expect(Commands(0), {
                            {0, "CommandComment", 0, 1, -2, -2},
                            {1, "CommandStoreData", 0, 2, -2, -2},
                            {2, "CommandStoreData", 1, 3, -2, -2},
                            {3, "CommandJoint", 2, 4, -2, -2},
                            {4, "CommandLinear", 3, 5, -2, -2},
                            {5, "CommandRelative", 4, 6, -2, -2},
                            {6, "CommandCircular", 5, 7, -2, -2},
                            {7, "CommandLoop", 6, 12, 8, -2},
                            {8, "CommandMathFunction", 7, 9, -2, -2},
                            {9, "CommandIf", 8, 7, 10, 11},
                            {10, "CommandDIO", 9, 9, -2, -2},
                            {11, "CommandGripper", 9, 9, -2, -2},
                            {12, "CommandWait", 7, 13, -2, -2},
                            {13, "CommandSetVelocity", 12, 14, -2, -2},
                            {14, "CommandMatrixDefinition", 13, 15, -2, -2},
                            {15, "CommandStoreData", 14, 16, -2, -2},
                            {16, "CommandMatrixQuery", 15, 17, -2, -2},
                            {17, "CommandMatrix", 16, 19, 18, -2},
                            {18, "CommandSystem", 17, 17, -2, -2},
                            {19, "CommandCamera", 17, 20, -2, -2},
                            {20, "CommandPlugin", 19, 21, -2, -2},
                            {21, "CommandSub", 20, 22, -2, -2},
                            {22, "CommandSub", 21, 23, -2, -2},
                            {23, "CommandIf", 22, -2, 24, 23},
                            {24, "CommandPause", 23, 25, -2, -2},
                            {25, "CommandStop", 24, 23, -2, -2},
                        });
    // Programs 1 and 2 come from the same load, and their commands are numbered from 0 again.
    Expect(Commands(1), {{0, "CommandComment", 0, 1, -2, -2},
                         {1, "CommandSub", 0, 2, -2, -2},
                         {2, "CommandMathFunction", 1, -2, -2, -2}});
    Expect(Commands(2), {{0, "CommandComment", 0, 1, -2, -2}, {1, "CommandMathFunction", 0, -2, -2, -2}});
}

// Runs the loaded program through the commands' own results; the number of steps until
// the end, or -1 when it never got there.
int Walk(const std::vector<std::shared_ptr<Command>>& cmds, int limit = 1000) {
    DataTypes::RobotState state;
    int index = 0;
    for (int step = 1; step <= limit; ++step) {
        const int r = cmds[static_cast<size_t>(index)]->Interpolate(10, 100.0f, &state);
        if (r == Command::ResultEndOfProgram) return step;
        // A negative result other than the end leaves index unchanged, so the same command runs
        // again on the next step.
        if (r >= 0) index = r;
    }
    // Reached only when limit steps pass without the end result, for instance when flow keeps
    // circling inside a block.
    return -1;
}

// Each program has a block with nothing in it, at the start, in the middle, at the end or nested.
// Every program must reach the end within Walk's 1000 steps.
TEST_F(LinkTest, EmptyBlocksAnywhereReachTheEnd) {
    const std::string cases[] = {
        Join({kComment, kLoop, "<EndLoop/>"}),
        Join({kLoop, "<EndLoop/>", kComment}),
        Join({kLoop, kComment, kLoop, "<EndLoop/>", "<EndLoop/>"}),
        Join({kComment, kIfTrue, "<EndIf/>"}),
        Join({kComment, kIfFalse, "<EndIf/>"}),
        Join({kIfTrue, "<EndIf/>", kComment}),
        Join({kComment, kIfFalse, "<Else/>", "<EndIf/>"}),
        Join({kIfTrue, "<Else/>", kComment, "<EndIf/>"}),
        Join({kLoop, kComment, kIfTrue, "<EndIf/>", "<EndLoop/>"}),
        Join({kLoop, kComment, kIfFalse, "<Else/>", "<EndIf/>", "<EndLoop/>"}),
        Join({kComment, kMatrix, "<MatrixEnd/>"}),
        Join({kMatrix, "<MatrixEnd/>", kComment}),
        Join({kLoop, kComment, kMatrix, "<MatrixEnd/>", "<EndLoop/>"}),
        Join({kIfTrue, kLoop, "<EndLoop/>", "<EndIf/>"}),
    };
    for (const std::string& xml : cases) {
        SCOPED_TRACE(xml);
        const auto cmds = Load(xml);
        ASSERT_FALSE(cmds.empty());
        // Every load clears the variables: the pallet corner comes after it.
        mem.memory.SetVariablePos("pa", DataTypes::RobotState(), true, Programs::ContentUnchanged);
        // Walk gives the step count on reaching the end and -1 otherwise, so a positive result
        // means the end was reached.
        EXPECT_GT(Walk(cmds), 0);
    }
}

TEST_F(LinkTest, LoopBodiesAndBranchesRunAsWritten) {
    // Loop twice over an If/Else: the walk visits the branch commands in order.
    const auto cmds = Load(Join({kLoop, kIfFalse, kComment, "<Else/>", kWait, "<EndIf/>", "<EndLoop/>", kComment}));
    std::vector<int> visited;
    DataTypes::RobotState state;
    int index = 0;
    // Unlike Walk, any negative result stops this walk, because index takes that value and the
    // loop condition needs index >= 0.
    for (int step = 0; step < 100 && index >= 0; ++step) {
        visited.push_back(index);
        const int r = cmds[static_cast<size_t>(index)]->Interpolate(10, 100.0f, &state);
        index = r == Command::ResultEndOfProgram ? -1 : r;
    }
    // The Loop at 0 enters its body at 1. The If is false, so it goes to its else branch at 3, and
    // the Wait returns to 1, which returns to 0. The second pass repeats 1, 3, 1, then the Loop
    // moves on to 4, whose result is the end. The Comment at 2 is never visited.
    EXPECT_EQ(visited, (std::vector<int>{0, 1, 3, 1, 0, 1, 3, 1, 0, 4}));
}

}  // namespace
