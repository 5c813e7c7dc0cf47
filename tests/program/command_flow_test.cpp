/*
 * Checks how the flow commands Comment, Pause, Stop, Wait and SetVelocity read their XML elements,
 * what they log while reading, and what their Interpolate step returns. Loaded parses one element,
 * lets the command read it and then sets its successor to kNext, so a step that has finished
 * returns kNext and an unfinished one returns Command::ResultNotFinished. CheckReading reads each
 * element loud and quiet under a LogCapture and counts the exact lines written. The run tests then
 * drive Wait through 10 ms cycles, a conditional Wait through ProgramMemory variables and digital
 * inputs, and SetVelocity through its clamping and XML write-back.
 */
#include "program/CommandComment.h"
#include "program/CommandPause.h"
#include "program/CommandSetVelocity.h"
#include "program/CommandStop.h"
#include "program/CommandWait.h"

#include "program/ProgramMemory.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>

using DataTypes::RobotState;
using Programs::ProgramMemory;

namespace {

// Successor given to every loaded command; it has to differ from Command::ResultNotFinished so
// that a finished step can be told apart from one still running.
constexpr int kNext = 5;

template <typename T>
struct Loaded {
    // The document is a member declared before the command, so the element that was read lives as
    // long as the command, which is destroyed first.
    tinyxml2::XMLDocument doc;
    T cmd;
    explicit Loaded(const std::string& xml, bool quiet = true) {
        // A failed parse is reported as a failed expectation naming the XML, but the read still
        // runs after it.
        EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
        cmd.ReadXML(doc.FirstChildElement(), quiet);
        // Set after ReadXML so nothing the element holds can overwrite it.
        cmd.nextSuccessor = kNext;
    }
};

struct ReadCase {
    const char* xml;
    // Expected value of cmd.valid after the read, the same in both passes.
    bool valid;
    const char* line;       // the informational line, "" for none
    const char* errorLine;  // written also when quiet, "" for none
};

// Reads each case loud and quiet and checks the valid flag and the exact lines.
template <typename T>
void CheckReading(const ReadCase& k) {
    // Loud pass first, then quiet; each pass builds a fresh capture and a fresh command, so lines
    // from one pass never count in the other.
    for (bool quiet : {false, true}) {
        TestSupport::LogCapture log;
        Loaded<T> l(k.xml, quiet);
        EXPECT_EQ(l.cmd.valid, k.valid) << k.xml;
        size_t expected = 0;
        // The error line has to appear exactly once in both passes, the informational line only in
        // the loud one. Example: a valid Wait with no error line expects one line loud and none
        // quiet.
        if (*k.errorLine != '\0') {
            EXPECT_EQ(log.Count(k.errorLine), 1) << k.xml << "\n" << log.Joined();
            ++expected;
        }
        if (*k.line != '\0' && !quiet) {
            EXPECT_EQ(log.Count(k.line), 1) << k.xml << "\n" << log.Joined();
            ++expected;
        }
        // The total must equal the lines checked above, so any extra output fails the case.
        EXPECT_EQ(log.Lines().size(), expected) << k.xml << " quiet=" << quiet << "\n" << log.Joined();
    }
}

TEST(CommandFlowRead, CommentPauseStop) {
    CheckReading<CommandComment>({R"(<Comment Nr="3" Descr="pick the part"/>)", true, "   Nr. 3: Comment pick the part", ""});
    {
        // Without its text the comment stays valid; both lines are written even when quiet.
        for (bool quiet : {false, true}) {
            TestSupport::LogCapture log;
            Loaded<CommandComment> l(R"(<Comment Nr="4"/>)", quiet);
            EXPECT_TRUE(l.cmd.valid);
            ASSERT_EQ(log.Lines().size(), 2u) << log.Joined();
            // The incomplete-arguments line comes first, then the informational line.
            EXPECT_NE(log.Lines()[0].find("Could not read CommandComment, incomplete arguments"), std::string::npos);
            // The captured line starts with a time stamp, so the text is compared from the first
            // space on.
            EXPECT_EQ(log.Lines()[1].substr(log.Lines()[1].find(' ')), "   Nr. 4: Comment") << log.Lines()[1];
        }
    }
    CheckReading<CommandPause>({R"(<Pause Nr="6"/>)", true, "   Nr. 6: Pause", ""});
    CheckReading<CommandStop>({R"(<Stop Nr="7"/>)", true, "   Nr. 7: Stop", ""});
}

TEST(CommandFlowRead, WaitElements) {
    // Type has to be exactly Time or Conditional, and lower-case time is refused. Time needs
    // Seconds and Conditional needs Condition. Seconds must read in full as a finite number, so
    // nan, inf, a trailing unit and empty text are all refused, with the text echoed in the error.
    const ReadCase cases[] = {
        {R"(<Wait Nr="1" Type="Time" Seconds="2.5"/>)", true, "   Nr. 1: Wait 2500 ms", ""},
        {R"(<Wait Nr="2" Type="Time" Seconds="0"/>)", true, "   Nr. 2: Wait 0 ms", ""},
        {R"(<Wait Nr="3" Type="Conditional" Condition="din3 and count > 2"/>)", true,
         "   Nr. 3: Wait conditional: din3 and count > 2", ""},
        {R"(<Wait Nr="4" Type="time" Seconds="1"/>)", false, "", "Could not read CommandWait, incomplete arguments"},
        {R"(<Wait Nr="5" Seconds="1"/>)", false, "", "Could not read CommandWait, incomplete arguments"},
        {R"(<Wait Nr="6" Type="Conditional"/>)", false, "", "Could not read CommandWait, incomplete arguments"},
        {R"(<Wait Nr="7" Type="Time" Seconds="nan"/>)", false, "", "Could not read CommandWait, invalid \"Seconds\": nan"},
        {R"(<Wait Nr="8" Type="Time" Seconds="inf"/>)", false, "", "Could not read CommandWait, invalid \"Seconds\": inf"},
        // Taken as 0 s, a text that is no number would be saved as "0".
        {R"(<Wait Nr="9" Type="Time" Seconds="abc"/>)", false, "", "Could not read CommandWait, invalid \"Seconds\": abc"},
        {R"(<Wait Nr="9" Type="Time" Seconds="1.5s"/>)", false, "", "Could not read CommandWait, invalid \"Seconds\": 1.5s"},
        {R"(<Wait Nr="9" Type="Time" Seconds=""/>)", false, "", "Could not read CommandWait, invalid \"Seconds\": "},
    };
    for (const ReadCase& k : cases) {
        CheckReading<CommandWait>(k);
    }
}

TEST(CommandFlowRead, WaitSecondsBecomeMilliseconds) {
    struct Case {
        const char* seconds;
        int ms;
    };
    // Seconds are turned into milliseconds and clamped to 0..INT_MAX: 2.5 gives 2500, -0.5 gives
    // 0, 1e10 gives INT_MAX, and 2147483.647 lands exactly on INT_MAX.
    const Case cases[] = {
        {"2.5", 2500}, {"3", 3000}, {"0.7", 700}, {"0.1", 100}, {"-0.5", 0}, {"-3", 0},
        {"1e10", INT_MAX}, {"2147483.647", 2147483647}, {"3000000", INT_MAX},
        // Whole numbers beyond int are not read as a wrapped int: -4294967295 would be 1 s.
        {"-4294967295", 0}, {"4294967299", INT_MAX},
    };
    for (const Case& k : cases) {
        // Nr is left out on purpose; these elements still read as valid.
        Loaded<CommandWait> l(std::string(R"(<Wait Type="Time" Seconds=")") + k.seconds + "\"/>");
        EXPECT_TRUE(l.cmd.valid) << k.seconds;
        EXPECT_EQ(l.cmd.waitTime, k.ms) << k.seconds;
        // Every Time element sets waitType to WaitTime.
        EXPECT_EQ(l.cmd.waitType, CommandWait::WaitTime);
    }
}

TEST(CommandFlowRead, SetVelocityElements) {
    // The joint must be 0..2, since 3 and -1 are refused with the invalid joint number error and
    // write no informational line. Every other case writes the informational line even when the
    // element is invalid, with the values printed to one decimal, so 12.34 shows as 12.3.
    const ReadCase cases[] = {
        {R"(<SetVel Nr="9" Joint="1" Vel="12.34" Acc="50"/>)", true, "   Nr. 9: SetVelocity joint 1 vel 12.3 acc 50.0", ""},
        {R"(<SetVel Nr="9" Joint="0" Vel="-500" Acc="0"/>)", true, "   Nr. 9: SetVelocity joint 0 vel -500.0 acc 0.0", ""},
        {R"(<SetVel Nr="9" Joint="3" Vel="10" Acc="50"/>)", false, "",
         "Error: Could not read SetVelocity command: invalid joint number"},
        {R"(<SetVel Nr="9" Joint="-1" Vel="10" Acc="50"/>)", false, "",
         "Error: Could not read SetVelocity command: invalid joint number"},
        // Beyond int the axis does not parse (cut to 32 bits it would be e1 or e2).
        {R"(<SetVel Nr="9" Joint="4294967296" Vel="10" Acc="50"/>)", false,
         "   Nr. 9: SetVelocity joint 0 vel 10.0 acc 50.0",
         "Error: Could not read SetVelocity command: Could not parse attribute 'Joint'"},
        {R"(<SetVel Nr="9" Joint="0x100000001" Vel="10" Acc="50"/>)", false,
         "   Nr. 9: SetVelocity joint 0 vel 10.0 acc 50.0",
         "Error: Could not read SetVelocity command: Could not parse attribute 'Joint'"},
        {R"(<SetVel Nr="9" Joint="1.5" Vel="10" Acc="50"/>)", false, "   Nr. 9: SetVelocity joint 0 vel 10.0 acc 50.0",
         "Error: Could not read SetVelocity command: Could not parse attribute 'Joint'"},
        // Missing or unreadable values invalidate the element; reading goes on.
        {R"(<SetVel Nr="9" Joint="2" Vel="10"/>)", false, "   Nr. 9: SetVelocity joint 2 vel 10.0 acc 0.0", ""},
        {R"(<SetVel Joint="2" Vel="10" Acc="1"/>)", false, "   Nr. 0: SetVelocity joint 2 vel 10.0 acc 1.0", ""},
        // One that is there but unusable is named.
        {R"(<SetVel Nr="9" Joint="2" Vel="fast" Acc="1"/>)", false, "   Nr. 9: SetVelocity joint 2 vel 0.0 acc 1.0",
         "Error: Could not read SetVelocity command: Could not parse attribute 'Vel'"},
        {R"(<SetVel Nr="9" Joint="2" Vel="10" Acc="1x"/>)", false, "   Nr. 9: SetVelocity joint 2 vel 10.0 acc 0.0",
         "Error: Could not read SetVelocity command: Could not parse attribute 'Acc'"},
        {R"(<SetVel Nr="9" Joint="2" Vel="nan" Acc="1"/>)", false, "   Nr. 9: SetVelocity joint 2 vel 0.0 acc 1.0",
         "Error: Could not read SetVelocity command: Attribute 'Vel' is not a finite number"},
        {R"(<SetVel Nr="9" Joint="2" Vel="-inf" Acc="1"/>)", false, "   Nr. 9: SetVelocity joint 2 vel 0.0 acc 1.0",
         "Error: Could not read SetVelocity command: Attribute 'Vel' is not a finite number"},
    };
    for (const ReadCase& k : cases) {
        CheckReading<CommandSetVelocity>(k);
    }
}

TEST(CommandFlow, CombinableFlagsAndTypes) {
    // Among these five commands, IsCombinable is true only for Comment and SetVelocity.
    EXPECT_TRUE(CommandComment().IsCombinable());
    EXPECT_TRUE(CommandSetVelocity().IsCombinable());
    EXPECT_FALSE(CommandPause().IsCombinable());
    EXPECT_FALSE(CommandStop().IsCombinable());
    EXPECT_FALSE(CommandWait().IsCombinable());
    EXPECT_EQ(CommandWait().className, "CommandWait");
    EXPECT_EQ(CommandSetVelocity().className, "CommandSetVelocity");
    // Pause is a logic command.
    EXPECT_EQ(CommandPause().commandType, CMD_LOGIC);
}

TEST(CommandFlow, CommentPauseAndStopHandOnToTheirSuccessor) {
    RobotState s;
    Loaded<CommandComment> c(R"(<Comment Nr="1" Descr="x"/>)");
    Loaded<CommandPause> p(R"(<Pause Nr="2"/>)");
    Loaded<CommandStop> t(R"(<Stop Nr="3"/>)");
    // Each of the three finishes in its first call and hands on its successor.
    EXPECT_EQ(c.cmd.Interpolate(10, 100, &s), kNext);
    EXPECT_EQ(p.cmd.Interpolate(10, 100, &s), kNext);
    EXPECT_EQ(t.cmd.Interpolate(10, 100, &s), kNext);
}

// --- Wait ------------------------------------------------------------------------------

TEST(CommandWaitRun, TimeWaitEndsInTheCycleThatExceedsIt) {
    // 0.1 s is 100 ms. Ten calls of 10 ms bring elapsed to 100, which does not yet pass it; the
    // eleventh call brings it to 110 and finishes.
    Loaded<CommandWait> l(R"(<Wait Type="Time" Seconds="0.1"/>)");
    RobotState s;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(l.cmd.Interpolate(10, 100, &s), Command::ResultNotFinished) << "call " << i + 1;
    }
    EXPECT_EQ(l.cmd.Interpolate(10, 100, &s), kNext);
    // Finishing resets firstCycle and elapsed, so the next call starts the whole wait again.
    EXPECT_TRUE(l.cmd.firstCycle);
    EXPECT_EQ(l.cmd.elapsed, 0);
    // A second run waits the whole time again.
    EXPECT_EQ(l.cmd.Interpolate(10, 100, &s), Command::ResultNotFinished);

    Loaded<CommandWait> zero(R"(<Wait Type="Time" Seconds="0"/>)");
    // A wait of 0 ms finishes in its first call.
    EXPECT_EQ(zero.cmd.Interpolate(10, 100, &s), kNext);
}

TEST(CommandWaitRun, InitRestartsTheTime) {
    Loaded<CommandWait> l(R"(<Wait Type="Time" Seconds="0.05"/>)");
    RobotState s;
    for (int i = 0; i < 4; ++i) {
        l.cmd.Interpolate(10, 100, &s);
    }
    // Init clears the 40 ms already counted, so five more calls reach only 50 of the 50 ms and the
    // sixth call ends the wait.
    l.cmd.Init();  // program stopped and started again
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(l.cmd.Interpolate(10, 100, &s), Command::ResultNotFinished) << "call " << i + 1;
    }
    EXPECT_EQ(l.cmd.Interpolate(10, 100, &s), kNext);
}

TEST(CommandWaitRun, LongestWaitAndLongCyclesDoNotOverflow) {
    CommandWait w;
    w.nextSuccessor = kNext;
    w.waitTime = INT_MAX;
    RobotState s;
    // One cycle of INT_MAX brings elapsed to INT_MAX, which equals waitTime and so does not finish
    // yet.
    EXPECT_EQ(w.Interpolate(INT_MAX, 100, &s), Command::ResultNotFinished);
    EXPECT_EQ(w.elapsed, INT_MAX);
    // Adding another INT_MAX cycle finishes the wait instead of wrapping the count to a negative
    // value.
    EXPECT_EQ(w.Interpolate(INT_MAX, 100, &s), kNext);

    // A conditional wait counts up to the int maximum and stays there.
    ProgramMemory memory;
    // The condition never holds, so elapsed keeps growing until it stops at INT_MAX.
    Loaded<CommandWait> c(R"(<Wait Type="Conditional" Condition="false"/>)");
    // The condition is evaluated against this memory, so it has to be set before Interpolate runs.
    c.cmd.memory = &memory;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.cmd.Interpolate(INT_MAX, 100, &s), Command::ResultNotFinished);
    }
    EXPECT_EQ(c.cmd.elapsed, INT_MAX);
}

TEST(CommandWaitRun, ConditionalWaitFollowsTheVariables) {
    ProgramMemory memory;
    // count starts at 1, so count > 2 does not hold for the first two calls.
    memory.SetVariableSingle("count", 1, true);
    Loaded<CommandWait> l(R"(<Wait Type="Conditional" Condition="count > 2 and !din2"/>)");
    l.cmd.memory = &memory;
    RobotState s;
    EXPECT_EQ(l.cmd.Interpolate(10, 100, &s), Command::ResultNotFinished);
    EXPECT_EQ(l.cmd.Interpolate(10, 100, &s), Command::ResultNotFinished);
    // A conditional wait also counts its time, 10 per call.
    EXPECT_EQ(l.cmd.elapsed, 20);
    memory.SetVariableSingle("count", 3, false);
    // DIn[1] is din2, so !din2 fails even though count is now 3.
    s.DIn[1] = true;
    EXPECT_EQ(l.cmd.Interpolate(10, 100, &s), Command::ResultNotFinished);
    s.DIn[1] = false;
    EXPECT_EQ(l.cmd.Interpolate(10, 100, &s), kNext);
    // Finishing resets elapsed, as it does for a timed wait.
    EXPECT_EQ(l.cmd.elapsed, 0);

    Loaded<CommandWait> bad(R"(<Wait Type="Conditional" Condition="count >"/>)");
    bad.cmd.memory = &memory;
    // The broken condition throws from Interpolate, where it is evaluated.
    EXPECT_ANY_THROW(bad.cmd.Interpolate(10, 100, &s));
}

// --- SetVel ----------------------------------------------------------------------------

TEST(CommandSetVelocityRun, VelocityIsClampedToTheAxisMaximum) {
    struct Case {
        const char* vel;
        int joint;
        float expected;
    };
    // By default every axis has a maximum of 45, so 500 becomes 45 and -500 becomes -45, while
    // values inside the range pass unchanged.
    const Case cases[] = {{"500", 0, 45}, {"-500", 0, -45}, {"12.5", 2, 12.5f}, {"-45", 1, -45}};
    for (const Case& k : cases) {
        Loaded<CommandSetVelocity> l(std::string(R"(<SetVel Nr="1" Joint=")") + std::to_string(k.joint) +
                                     R"(" Vel=")" + k.vel + R"(" Acc="10"/>)");
        ASSERT_TRUE(l.cmd.valid);
        RobotState s;
        EXPECT_EQ(l.cmd.Interpolate(10, 100, &s), kNext);
        // External axes follow the six robot joints, so joint 0 is jointVel[6].
        EXPECT_FLOAT_EQ(s.jointVel[6 + k.joint], k.expected) << k.vel;
        // InterpolateLogic finishes at once as well and returns the same successor.
        EXPECT_EQ(l.cmd.InterpolateLogic(10, 100, &s), kNext);
    }
    // The maximum comes from the axis itself.
    Loaded<CommandSetVelocity> l(R"(<SetVel Nr="1" Joint="1" Vel="500" Acc="10"/>)");
    // The nine entries are the six joints followed by the three external axes; index 7 is external
    // axis 1, given 120 here.
    double max[9] = {45, 45, 45, 45, 45, 45, 45, 120, 45};
    l.cmd.InitJointMaxVelocities(max);
    RobotState s;
    l.cmd.Interpolate(10, 100, &s);
    EXPECT_FLOAT_EQ(s.jointVel[7], 120);
    // Axis 0 is not addressed and keeps its zero velocity.
    EXPECT_FLOAT_EQ(s.jointVel[6], 0);
}

TEST(CommandSetVelocityRun, WritesItsElementBack) {
    TestSupport::TempDataRoot root;
    const std::string path = root.Path() + "/setvel.xml";
    // Above the axis maximum: the maximum applies where the velocity is set, not here.
    Loaded<CommandSetVelocity> l(R"(<SetVel Nr="1" Joint="2" Vel="-512.25" Acc="40.125"/>)");
    // The number set here overrides the Nr that was read.
    l.cmd.number = 17;
    {
        std::ofstream out(path);
        l.cmd.WriteXML(&out, 3);
    }
    // The values are written back exactly as read, followed by an empty Descr attribute.
    EXPECT_EQ(TestSupport::ReadWholeFile(path),
              "<SetVel Nr=\"17\" Joint=\"2\" Vel=\"-512.25\" Acc=\"40.125\" Descr=\"\" />\n");

    // What it writes reads back to the same element.
    Loaded<CommandSetVelocity> again(TestSupport::ReadWholeFile(path));
    EXPECT_TRUE(again.cmd.valid);
    EXPECT_EQ(again.cmd.externalAxis, 2);
    // Exact float equality holds because -512.25 and 40.125 are exact in binary.
    EXPECT_EQ(again.cmd.velRotation, -512.25f);
    EXPECT_EQ(again.cmd.accPercent, 40.125f);
}

}  // namespace
