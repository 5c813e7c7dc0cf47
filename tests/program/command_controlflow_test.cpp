/*
 * Tests that the If, Loop and Sub commands read their XML attributes into fields, log the expected
 * line or error, and pick the right successor slot each time Interpolate is called. Read and
 * ReadValid parse one element into a fresh command, and the table-driven read test counts each
 * expected log line through a LogCapture, once with quiet off and once with it on. The
 * ControlFlowRun fixture links a command to fixed slots and to a shared ProgramMemory and
 * RobotState. Commands keep state between calls, so the order of Run calls inside each test is
 * part of what is checked.
 */
#include "program/CommandIf.h"
#include "program/CommandLoop.h"
#include "program/CommandSub.h"

#include "core/LogSingleton.h"
#include "program/ProgramMemory.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using DataTypes::RobotState;
using Programs::ProgramMemory;

namespace {

// Reads one element into a fresh command of type T.
template <typename T>
std::unique_ptr<T> Read(const std::string& xml, bool quiet) {
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    auto cmd = std::make_unique<T>();
    // The quiet flag is passed straight through, so callers can check which lines are logged with
    // it set.
    cmd->ReadXML(doc.FirstChildElement(), quiet);
    return cmd;
}

// Chooses the command type from the element's tag, so one table can hold cases for all three
// commands. It returns only the valid flag and leaves the log lines to the caller.
bool ReadValid(const std::string& xml, bool quiet) {
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    const std::string tag = doc.FirstChildElement()->Name();
    std::unique_ptr<Command> cmd;
    if (tag == "If") cmd = std::make_unique<CommandIf>();
    if (tag == "Loop") cmd = std::make_unique<CommandLoop>();
    if (tag == "Sub") cmd = std::make_unique<CommandSub>();
    cmd->ReadXML(doc.FirstChildElement(), quiet);
    return cmd->valid;
}

// One read case: an element, the valid flag it must yield, and the exact line that must be logged.
struct ReadCase {
    const char* xml;
    bool valid;
    // When shown, this line must appear exactly once; when hidden by quiet, it must not appear at
    // all.
    const char* line;
    bool shownWhenQuiet;  // error lines and the Loop's lines ignore the quiet flag
};

// The table shows that a missing Times gives the same error line as Times="-1". Mode is matched by
// case, so "count" is refused. 2147483647 is accepted, while 2147483648 is refused as unparsable.
// A Sub path written with a backslash is logged with a forward slash.
const ReadCase kReadCases[] = {
    {R"(<If Nr="3" Condition="a > 1" />)", true, "   Nr. 3: If Condition a > 1", false},
    {R"(<If Nr="3" />)", false, "Could not read CommandIf, incomplete arguments", true},
    {R"(<Loop Nr="5" Mode="Count" Times="3" />)", true, "   Nr. 5: Loop counting: 3 iterations", true},
    {R"(<Loop Nr="5" Mode="Count" Times="0" />)", true, "   Nr. 5: Loop counting: 0 iterations", true},
    {R"(<Loop Nr="4" Mode="Count" Times="-1" />)", false, "   Nr. 4: ERROR Loop counting: -1 iterations", true},
    {R"(<Loop Nr="4" Mode="Count" />)", false, "   Nr. 4: ERROR Loop counting: -1 iterations", true},
    {R"(<Loop Nr="4" Mode="Count" Times="many" />)", false, "Could not read CommandLoop: Could not parse attribute 'Times'",
     true},
    {R"(<Loop Nr="4" Mode="Count" Times="2.5" />)", false, "Could not read CommandLoop: Could not parse attribute 'Times'",
     true},
    // Beyond int: not an integer, never a count cut to 32 bits (4294967299 would be 3).
    {R"(<Loop Nr="4" Mode="Count" Times="4294967299" />)", false,
     "Could not read CommandLoop: Could not parse attribute 'Times'", true},
    {R"(<Loop Nr="4" Mode="Count" Times="2147483648" />)", false,
     "Could not read CommandLoop: Could not parse attribute 'Times'", true},
    {R"(<Loop Nr="5" Mode="Count" Times="2147483647" />)", true, "   Nr. 5: Loop counting: 2147483647 iterations", true},
    {R"(<Loop Nr="2" Mode="count" Times="3" />)", false, "   Nr. 2: ERROR unknown loop mode: count", true},
    {R"(<Loop Nr="6" Mode="DIn" Condition="din1 and x > 2" />)", true, "   Nr. 6: Loop conditional: din1 and x > 2",
     true},
    {R"(<Loop Nr="6" Mode="DIn" />)", false, "Could not read CommandLoop, incomplete arguments", true},
    {R"(<Loop Nr="6" Times="3" />)", false, "Could not read CommandLoop, incomplete arguments", true},
    {R"(<Sub Nr="9" File="progs\sub1.xml" />)", true, "   Nr. 9: Sub file progs/sub1.xml", false},
    {R"(<Sub Nr="9" />)", false, "Could not read CommandSub, incomplete arguments", true},
};

// Each of the two quiet passes uses a fresh LogCapture, so counts from the first pass never reach
// the second.
TEST(ControlFlowRead, ValidFlagAndExactLineQuietAndNot) {
    for (const ReadCase& c : kReadCases) {
        for (const bool quiet : {false, true}) {
            TestSupport::LogCapture log;
            EXPECT_EQ(ReadValid(c.xml, quiet), c.valid) << c.xml;
            // A line hidden by quiet must be missing entirely (count 0), not merely logged fewer
            // times.
            const bool shown = !quiet || c.shownWhenQuiet;
            EXPECT_EQ(log.Count(c.line), shown ? 1 : 0) << c.xml << " quiet " << quiet << "\n" << log.Joined();
        }
    }
}

TEST(ControlFlowRead, FieldsAsRead) {
    auto cond = Read<CommandIf>(R"(<If Condition="DIn3 AND x > 1" />)", true);
    EXPECT_EQ(cond->condition, "DIn3 AND x > 1");  // kept as written; the parser lower-cases
    EXPECT_EQ(cond->className, "CommandIf");
    EXPECT_TRUE(cond->IsCombinable());

    auto count = Read<CommandLoop>(R"(<Loop Mode="Count" Times="7" />)", true);
    EXPECT_EQ(count->mode, CommandLoop::ModeCounting);
    EXPECT_EQ(count->times, 7);
    EXPECT_EQ(count->className, "CommandLoop");

    auto din = Read<CommandLoop>(R"(<Loop Mode="DIn" Condition="din2" />)", true);
    EXPECT_EQ(din->mode, CommandLoop::ModeCondition);
    EXPECT_EQ(din->condition, "din2");

    // Every backslash is turned into a forward slash, both of them here.
    auto sub = Read<CommandSub>(R"(<Sub File="progs\deep\sub1.xml" />)", true);
    EXPECT_EQ(sub->file, "progs/deep/sub1.xml");
    EXPECT_EQ(sub->className, "CommandSub");
    EXPECT_TRUE(sub->IsCombinable());
}

// ToString lists the predecessor, then the next, body and else successors in that order. The Loop
// and Sub strings show the values a freshly read, unlinked command carries: -42 and -2.
TEST(ControlFlowRead, ToStringLines) {
    auto cond = Read<CommandIf>(R"(<If Condition="true" />)", true);
    cond->predecessor = 1;
    cond->nextSuccessor = 9;
    cond->bodySuccessor = 3;
    cond->elseSuccessor = 6;
    EXPECT_EQ(cond->ToString(), "Command IF - Pre: 1 - Succ: 9 3 6");

    auto count = Read<CommandLoop>(R"(<Loop Mode="Count" Times="4" />)", true);
    EXPECT_EQ(count->ToString(), "Command Loop counting to 4 - Pre: -42 - Succ: -2 -2 -2");
    auto din = Read<CommandLoop>(R"(<Loop Mode="DIn" Condition="din2" />)", true);
    EXPECT_EQ(din->ToString(), "Command Loop condition din2 - Pre: -42 - Succ: -2 -2 -2");

    auto sub = Read<CommandSub>(R"(<Sub File="a\b.xml" />)", true);
    EXPECT_EQ(sub->ToString(), "Command Sub a/b.xml - Pre: -42 - Succ: -2 -2 -2");
}

// Slots as the loader links them: the block's command at index 4, its body (or first
// branch) at 5, an Else branch at 8, the command after the block at 10.
constexpr int kSelf = 4;
constexpr int kBody = 5;
constexpr int kElse = 8;
constexpr int kNext = 10;

// Fixture that links a command to the slot constants and runs it against shared memory and state.
class ControlFlowRun : public ::testing::Test {
protected:
    template <typename T>
    void Link(T& cmd, int elseSlot = -2) {
        cmd.memory = &memory;
        cmd.nextSuccessor = kNext;
        cmd.bodySuccessor = kBody;
        cmd.elseSuccessor = elseSlot;
    }
    // The arguments 10 and 100.0f are fixed. These tests check only the returned slot.
    int Run(Command& cmd) { return cmd.Interpolate(10, 100.0f, &state); }

    ProgramMemory memory;
    RobotState state;
};

// With Times=3, each entry takes four calls: three return kBody and the fourth returns kNext.
// After the exit, firstCycle is true and counter is 0 again, so the second entry repeats the same
// four results without any Init.
TEST_F(ControlFlowRun, CountingLoopRunsItsPassesAgainOnEveryEntry) {
    auto loop = Read<CommandLoop>(R"(<Loop Mode="Count" Times="3" />)", true);
    Link(*loop);
    for (int entry = 0; entry < 2; ++entry) {
        std::vector<int> results;
        for (int i = 0; i < 4; ++i) {
            results.push_back(Run(*loop));
        }
        EXPECT_EQ(results, (std::vector<int>{kBody, kBody, kBody, kNext})) << "entry " << entry;
        EXPECT_TRUE(loop->firstCycle);
        EXPECT_EQ(loop->counter, 0);
    }
}

// Two passes are cut short by Init. Afterwards the loop gives a full three passes plus the exit,
// not the single pass that was left.
TEST_F(ControlFlowRun, InitRestartsALoopCutShort) {
    auto loop = Read<CommandLoop>(R"(<Loop Mode="Count" Times="3" />)", true);
    Link(*loop);
    EXPECT_EQ(Run(*loop), kBody);
    EXPECT_EQ(Run(*loop), kBody);
    loop->Init();  // program started afresh
    EXPECT_EQ(Run(*loop), kBody);
    EXPECT_EQ(Run(*loop), kBody);
    EXPECT_EQ(Run(*loop), kBody);
    EXPECT_EQ(Run(*loop), kNext);
}

// With Times=0 every call exits at once, and a second call does the same.
TEST_F(ControlFlowRun, ZeroTimesSkipsTheBody) {
    auto loop = Read<CommandLoop>(R"(<Loop Mode="Count" Times="0" />)", true);
    Link(*loop);
    EXPECT_EQ(Run(*loop), kNext);
    EXPECT_EQ(Run(*loop), kNext);
}

// In condition mode the loop returns to its body while the condition is false and exits once it
// holds, which is the reverse of a while loop.
TEST_F(ControlFlowRun, ConditionLoopRepeatsUntilTheConditionHolds) {
    auto loop = Read<CommandLoop>(R"(<Loop Mode="DIn" Condition="done = 1 or din2" />)", true);
    Link(*loop);
    memory.SetVariableSingle("done", 0.0, true);
    EXPECT_EQ(Run(*loop), kBody);
    EXPECT_EQ(Run(*loop), kBody);
    memory.SetVariableSingle("done", 1.0, true);
    EXPECT_EQ(Run(*loop), kNext);
    EXPECT_TRUE(loop->firstCycle);

    // Holding already at entry: the body never runs.
    memory.SetVariableSingle("done", 0.0, true);
    // The condition names din2, and setting DIn[1] makes it hold, so din2 reads index 1.
    state.DIn[1] = true;
    EXPECT_EQ(Run(*loop), kNext);
}

// Evaluation errors (an unknown variable, or a trailing "and") come out of Interpolate as
// std::invalid_argument; they are not turned into a slot.
TEST_F(ControlFlowRun, ConditionFaultsPassOut) {
    auto loop = Read<CommandLoop>(R"(<Loop Mode="DIn" Condition="nope > 1" />)", true);
    Link(*loop);
    EXPECT_THROW(Run(*loop), std::invalid_argument);
    auto cond = Read<CommandIf>(R"(<If Condition="true and" />)", true);
    Link(*cond, kSelf);
    EXPECT_THROW(Run(*cond), std::invalid_argument);
}

// Each entry takes two calls. The first returns the chosen branch, and the second, made when the
// branch is done, returns kNext. Running two entries on the same command shows that the pair
// resets for the next entry.
TEST_F(ControlFlowRun, IfChoosesTheBranchThenContinuesAfterEndIf) {
    struct Case {
        bool condition;
        bool withElse;  // without Else a false condition leads back to the If itself
    };
    const Case cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const Case& c : cases) {
        auto cond = Read<CommandIf>(R"(<If Condition="flag = 1" />)", true);
        Link(*cond, c.withElse ? kElse : kSelf);
        for (int entry = 0; entry < 2; ++entry) {
            // The condition flips between entries: each entry evaluates afresh.
            const bool holds = entry == 0 ? c.condition : !c.condition;
            memory.SetVariableSingle("flag", holds ? 1.0 : 0.0, true);
            // For example, a false condition without Else returns kSelf first and then kNext.
            const int expected = holds ? kBody : (c.withElse ? kElse : kSelf);
            EXPECT_EQ(Run(*cond), expected) << c.condition << c.withElse << entry;
            EXPECT_EQ(Run(*cond), kNext) << c.condition << c.withElse << entry;
        }
    }
}

// A call that threw must not leave the If in its "branch taken" state, or the next call would
// return kNext without evaluating.
TEST_F(ControlFlowRun, IfWhoseEvaluationThrewEvaluatesOnTheNextCall) {
    auto cond = Read<CommandIf>(R"(<If Condition="later > 1" />)", true);
    Link(*cond, kElse);
    EXPECT_THROW(Run(*cond), std::invalid_argument);
    memory.SetVariableSingle("later", 2.0, true);
    // Not the "branch ended" path: the condition is evaluated and the branch taken.
    EXPECT_EQ(Run(*cond), kBody);
    EXPECT_EQ(Run(*cond), kNext);
}

// A Sub returns a negative code instead of a slot: -12 for subProgramIndex 2 and -11 for index 1.
// Both cases fit -10 minus the index.
TEST_F(ControlFlowRun, SubCallsItsProgramAndReportsIt) {
    std::vector<std::string> messages;
    LogSingleton::instance()->SetServerMessageCallback([&](const std::string& m) { messages.push_back(m); });
    TestSupport::LogCapture log;
    auto sub = Read<CommandSub>(R"(<Sub File="progs\sub1.xml" />)", true);
    sub->subProgramIndex = 2;
    sub->nextSuccessor = kNext;
    EXPECT_EQ(Run(*sub), -12);
    // A repeated call with no run state gives the same code again.
    EXPECT_EQ(Run(*sub), -12);  // no run state
    sub->subProgramIndex = 1;
    EXPECT_EQ(Run(*sub), -11);
    // Clears the callback before messages goes out of scope, so later log calls do not reach the
    // lambda that captures it.
    LogSingleton::instance()->SetServerMessageCallback(nullptr);
    // The count is 2, not 3, because the third call has index 1 and logs "Subprog nr 1" instead.
    EXPECT_EQ(log.Count("Subprog nr 2: progs/sub1.xml"), 2) << log.Joined();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Subprog nr 2: progs/sub1.xml");
}

}  // namespace
