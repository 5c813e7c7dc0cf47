// The operator command codes: which robot operations each code calls, in which order, and
// whether it zeroes the jog values first; then a few codes on a real robot master.

#include "control/commands/OperatorCommands.h"
#include "control/commands/ShutdownInit.h"
#include "master_command_fixture.h"
#include "testsupport/TestSupport.h"
#include "testsupport/RobotFileInUse.h"
#include "testsupport/UnexpectedFacets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

// Uses the stream's default float format, so 100.0f prints as "100", 37.5f as "37.5" and -20.5f as
// "-20.5". That is the form the expected texts in the tables are written in.
std::string Fmt(float v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// The calls and hooks of one run as texts, in order; one log for the role fakes an object is
// made of.
struct CallLog {
    // Every role fake inherits CallLog virtually, so RecordingRobot holds one vector. Calls from
    // different roles and from the hooks therefore land in a single order, and that order is what
    // the tables compare.
    Calls calls;
};

// A whole controller port whose facets answer quietly: the roles a fake leaves out are
// there but do nothing (commands are Refused, so no project write follows them).
class QuietPort : public TestSupport::UnexpectedFacets {
public:
    // QuietPort is also a virtual base, so the five role fakes inside RecordingRobot share one
    // port rather than five.
    QuietPort() : UnexpectedFacets(true) {}
};

// Recording fakes, one per role, each on the port's facets: a test of some codes fakes only
// the roles they call. The texts name what the operator asked for.

class RecordingDrives : public virtual CallLog, public virtual QuietPort {
public:
    // When false, ResetAllJointsToZero still logs its call but answers Refused("zeroing refused").
    // The refusals map does not reach that call; only this flag does.
    bool zeroAccepted = true;
    // Code 16 reads this text and picks its drive call by exact match. See
    // ReferenceAllFollowsTheFunctionButtonTextExactly.
    std::string refAllAction = "refall";
    // Calls answered Refused with the reason given (the call's text as recorded).
    std::map<std::string, std::string> refusals;

    // Logs the call before looking up a refusal, so a refused call still shows in the log.
    // Example: with refusals {"Reset": "reset no"}, Call("Reset") logs "Reset" and returns
    // Refused("reset no").
    Control::CommandResult Call(const std::string& call) {
        calls.push_back(call);
        const auto found = refusals.find(call);
        if (found == refusals.end()) return Control::CommandResult::Done();
        return Control::CommandResult::Refused(found->second);
    }

    Control::CommandResult Reset() override { return Call("Reset"); }
    Control::CommandResult EnableMotors(bool on) override {
        return Call(std::string("EnableMotors ") + (on ? "1" : "0"));
    }
    // Bypasses Call, so only zeroAccepted decides the answer. An entry for it in refusals has no
    // effect.
    Control::CommandResult ResetAllJointsToZero() override {
        calls.push_back("ResetAllJointsToZero");
        return zeroAccepted ? Control::CommandResult::Done() : Control::CommandResult::Refused("zeroing refused");
    }
    Control::CommandResult ReferenceJointAlt(int j) override { return Call("ReferenceJointAlt " + std::to_string(j)); }
    Control::CommandResult ReferenceAllJoints() override { return Call("ReferenceAllJoints"); }
    Control::CommandResult AlignMotors() override { return Call("AlignMotors"); }
    Control::CommandResult RestartModules() override { return Call("RestartModules"); }
    // Returned unchanged, including an empty string or one with a trailing space.
    std::string GetFunctionButtonRefAll() const override { return refAllAction; }
};

// The main program's run state, replay mode, browser and stored file (always with the user's
// stop reason, 0).
class RecordingProgram : public virtual CallLog, public virtual QuietPort {
public:
    int loadResult = 0;  // the interpreter's: 0 a load begun, -1 a folder entered, else nothing loaded

    // Unlike the drives fake, this one has no refusals map: every call it records answers Done.
    Control::CommandResult Call(const std::string& call) {
        calls.push_back(call);
        return Control::CommandResult::Done();
    }

    Control::CommandResult StartProgram() override { return Call("StartProgram"); }
    // The trailing "0" in the text is the stop reason the class comment speaks of; the fake always
    // records 0.
    Control::CommandResult PauseProgram() override { return Call("PauseProgram 0"); }
    Control::CommandResult StopProgram() override { return Call("StopProgram 0"); }
    // Any interpreter other than Main is logged as "DeleteProgram other", so the table can tell
    // which one code 5 names.
    Control::CommandResult DeleteProgram(Control::Interpreter which) override {
        return Call(which == Control::Interpreter::Main ? "DeleteProgram" : "DeleteProgram other");
    }
    Control::CommandResult SetReplayMode(int m) override { return Call("SetReplayMode " + std::to_string(m)); }
    // The browser calls are logged under the interpreter's own call names, which is how the table
    // spells them.
    Control::CommandResult BrowserNext() override { return Call("ProgShowCntIncrease"); }
    Control::CommandResult BrowserPrevious() override { return Call("ProgShowCntDecrease"); }
    Control::CommandResult AnnounceSelectedEntry() override { return Call("SendCurrentProgShowName"); }
    // Maps loadResult to an answer. 0 gives plain Done, -1 gives Done with the Folder detail, and
    // anything else gives Refused. Code 82 follows with StopProgram and the project write only in
    // the plain-Done case.
    Control::CommandResult LoadCurrentDirectoryOrProgram() override {
        calls.push_back("LoadCurrentDirectoryOrProgram");
        if (loadResult == 0) return Control::CommandResult::Done();
        if (loadResult == -1) return Control::CommandResult::Done(Control::CommandResult::Detail::Folder);
        return Control::CommandResult::Refused("nothing loaded");
    }
    // Code 83 passes the name, so its table row expects "WriteXMLFile 0 storage01.xml".
    Control::CommandResult WriteProgramFile(const std::string& name) override { return Call("WriteXMLFile 0 " + name); }
};

// Teach-in lines on the main program, written as the interpreter's teach calls.
class RecordingTeachIn : public virtual CallLog, public virtual QuietPort {
public:
    // Read by taught joint moves. In the teach-in test 70 is set and the joint line ends in 35.
    float overridePercent = 40.0f;

    // Renders each taught command as the text of the matching interpreter teach call: the id
    // first, then the kind's own fields. Other kinds fall to the default branch and log their
    // numeric kind.
    Control::CommandResult AppendTaughtCommand(const Control::TaughtCommand& t) override {
        const float* v = t.values;
        const std::string number = std::to_string(t.id);
        switch (t.kind) {
            case Control::TaughtCommand::Linear:
                // Ten values in order. In the teach-in test they come out as x, y, z, A, B, C, the
                // three values 7 8 9 and the state's override 55.
                calls.push_back("AddCommandLinear " + number + " " + Fmt(v[0]) + " " + Fmt(v[1]) + " " + Fmt(v[2]) +
                                " " + Fmt(v[3]) + " " + Fmt(v[4]) + " " + Fmt(v[5]) + " " + Fmt(v[6]) + " " +
                                Fmt(v[7]) + " " + Fmt(v[8]) + " " + Fmt(v[9]));
                break;
            // Braces give the local text its own scope inside the case. The line lists t.joints
            // values, then v[9]. In the teach-in test that is 6 joints, 1..6, then 35.
            case Control::TaughtCommand::Joint: {
                std::string text = "AddCommandJoint " + number + " " + std::to_string(t.joints);
                for (int i = 0; i < t.joints; ++i) text += " " + Fmt(v[i]);
                calls.push_back(text + " " + Fmt(v[9]));
                break;
            }
            case Control::TaughtCommand::Wait:
                // Code 54 is expected to produce "AddCommandWait 7 1000".
                calls.push_back("AddCommandWait " + number + " " + std::to_string(t.milliseconds));
                break;
            case Control::TaughtCommand::Gripper: calls.push_back("AddCommandGripper " + number + " " + Fmt(v[0])); break;
            case Control::TaughtCommand::DOut:
                calls.push_back("AddCommandDIO " + number + " " + std::to_string(t.channel) + (t.on ? " 1" : " 0"));
                break;
            default: calls.push_back("AppendTaughtCommand " + std::to_string(static_cast<int>(t.kind))); break;
        }
        return Control::CommandResult::Done();
    }
    Control::CommandResult TouchUpLastCommand() override {
        calls.push_back("TouchUpLastCommand");
        return Control::CommandResult::Done();
    }
    // A taught joint move runs at half the override.
    float GetOverride() const override { return overridePercent; }
};

class RecordingMotionAndIo : public virtual CallLog, public virtual QuietPort {
public:
    // Logged as "ToggleMotionMode", the name the code table uses for code 14.
    Control::CommandResult ToggleMotionType() override {
        calls.push_back("ToggleMotionMode");
        return Control::CommandResult::Done();
    }
    Control::CommandResult SetMotionType(int m) override {
        calls.push_back("SetMotionMode " + std::to_string(m));
        return Control::CommandResult::Done();
    }
    // Fmt keeps a clamped value whole. A request of 150 reaches here as 100 and logs "SetOverride
    // 100".
    Control::CommandResult SetOverride(float p) override {
        calls.push_back("SetOverride " + Fmt(p));
        return Control::CommandResult::Done();
    }
    Control::CommandResult SetManualDOut(int n, bool on) override {
        calls.push_back("SetManualDOut " + std::to_string(n) + (on ? " 1" : " 0"));
        return Control::CommandResult::Done();
    }
};

class RecordingEM67 : public virtual CallLog, public virtual QuietPort {
public:
    Control::CommandResult StartStopEM67() override {
        calls.push_back("StartStopEM67FSM");
        return Control::CommandResult::Done();
    }
    Control::CommandResult SetEM67ManualOperation() override {
        calls.push_back("SetEM67ManualOperation");
        return Control::CommandResult::Done();
    }
};

// Every role, one log.
class RecordingRobot : public RecordingDrives,
                       public RecordingProgram,
                       public RecordingTeachIn,
                       public RecordingMotionAndIo,
                       public RecordingEM67 {};

// Runs codes on the roles Robot fakes, the hooks recorded in the same log.
template <class Robot>
struct CodeRunOf {
    // Built fresh for each runner. The hooks below capture this, so the robot must live as long as
    // the runner.
    Robot robot;
    OperatorCommandHooks hooks;
    DataTypes::RobotState rs;

    // Each hook writes into the robot's own log, so the order of hooks and robot calls can be
    // checked. For example, code 2 must log "ResetJog" before "StartProgram".
    CodeRunOf() {
        hooks.resetJogValues = [this] { robot.calls.push_back("ResetJog"); };
        hooks.shutdownApplication = [this] { robot.calls.push_back("ShutdownApplication"); };
        hooks.queueProjectWrite = [this] { robot.calls.push_back("QueueProjectWrite"); };
        hooks.shutdownSystem = [this] { robot.calls.push_back("ShutdownSystem"); };
    }
    // Copying is deleted because the hook lambdas capture this. A copy would keep logging into the
    // original's robot.
    CodeRunOf(const CodeRunOf&) = delete;
    CodeRunOf& operator=(const CodeRunOf&) = delete;

    // Clears the log first so the return holds only this code's calls. rs is never reset, so state
    // set on it carries across runs.
    Calls Run(int code, int argument = 0, float value = 0.0f) {
        robot.calls.clear();
        result = OperatorCommands::Execute(robot, hooks, rs, OperatorCommand{code, argument, value});
        return robot.calls;
    }
    // What the last Run came to.
    Control::CommandResult result;
};

using CodeRun = CodeRunOf<RecordingRobot>;

// One table row: the code, its argument and value, and the exact calls expected on a robot with
// every role.
struct Case {
    int code;
    int argument;
    float value;
    Calls expected;
};

// Labels a failing row, since the same code appears in several rows.
std::string Describe(const Case& c) {
    return "code " + std::to_string(c.code) + " arg " + std::to_string(c.argument) + " value " + Fmt(c.value);
}

// J leads every row whose code resets the jog values before anything else. W marks the
// project-write hook.
const std::string J = "ResetJog";
const std::string W = "QueueProjectWrite";

// Every code's calls on a robot with all roles.
const std::vector<Case>& CodeTable() {
    // A function-local static, so the table is built once and shared by both table tests. Rows
    // with {} cover unknown codes and out-of-range outputs (31 and 32 accept 0..63 here; 64, 70
    // and -1 do nothing).
    static const std::vector<Case> cases = {
        {2, 0, 0, {J, "StartProgram"}},
        {3, 0, 0, {J, "PauseProgram 0"}},
        {4, 0, 0, {J, "StopProgram 0"}},
        {5, 0, 0, {J, "DeleteProgram", W}},
        {7, 0, 0, {J, "SetReplayMode 0", W}},
        {8, 0, 0, {J, "SetReplayMode 1", W}},
        {9, 0, 0, {J, "SetReplayMode 2", W}},
        {10, 0, 0, {J, "Reset"}},
        {11, 0, 0, {J, "Reset", "EnableMotors 1"}},
        {12, 0, 0, {J, "EnableMotors 0"}},
        {13, 0, 0, {J, "ResetAllJointsToZero", "Reset"}},
        {14, 0, 0, {J, "ToggleMotionMode"}},
        {15, 7, 0, {J, "ReferenceJointAlt 7"}},
        {16, 0, 0, {J, "ReferenceAllJoints"}},
        {17, 0, 0, {J, "AlignMotors"}},
        {21, 0, 0, {J, "SetMotionMode 0"}},
        {22, 0, 0, {J, "SetMotionMode 1"}},
        {23, 0, 0, {J, "SetMotionMode 2"}},
        {24, 0, 0, {J, "SetMotionMode 3"}},
        // Outputs leave the jog values alone; the channel is checked first.
        {31, 5, 0, {"SetManualDOut 5 1"}},
        {32, 63, 0, {"SetManualDOut 63 0"}},
        {31, 70, 0, {}},
        {32, 70, 0, {}},
        {31, -1, 0, {}},
        {32, 64, 0, {}},
        // Override, limited to 0..100, no jog reset.
        {33, 0, 150.0f, {"SetOverride 100", W}},
        {33, 0, -5.0f, {"SetOverride 0", W}},
        {33, 0, 37.5f, {"SetOverride 37.5", W}},
        {33, 0, std::nanf(""), {"SetOverride 0", W}},
        {51, 0, 0, {J}},
        {53, 0, 0, {J}},
        {54, 0, 0, {J, "AddCommandWait 7 1000"}},
        {57, 0, 0, {J, "TouchUpLastCommand"}},
        {61, 0, 0, {J, "SetReplayMode 0", "StartProgram"}},
        {62, 0, 0, {J, "SetReplayMode 1", "StartProgram"}},
        {70, 0, 0, {J, "StartStopEM67FSM"}},
        {71, 0, 0, {J, "SetEM67ManualOperation"}},
        {80, 0, 0, {J, "ProgShowCntIncrease", "SendCurrentProgShowName"}},
        {81, 0, 0, {J, "ProgShowCntDecrease", "SendCurrentProgShowName"}},
        {82, 0, 0, {J, "LoadCurrentDirectoryOrProgram", "StopProgram 0", W}},
        {83, 0, 0, {J, "WriteXMLFile 0 storage01.xml"}},
        {84, 0, 0, {J, "SendCurrentProgShowName"}},
        {99, 98, 0, {J}},
        {99, 0, 0, {J}},
        {99, 99, 0, {J, "ShutdownApplication"}},
        {99, 100, 0, {J, "ShutdownSystem"}},
        {99, 101, 0, {J, "Reset", "RestartModules"}},
        // No entry: nothing at all.
        {0, 0, 0, {}},
        {1, 0, 0, {}},
        {6, 0, 0, {}},
        {18, 0, 0, {}},
        {30, 5, 5, {}},
        {49, 0, 0, {}},
        {85, 0, 0, {}},
        {98, 99, 0, {}},
        {100, 99, 0, {}},
        {-2, 0, 0, {}},
    };
    return cases;
}

// Checks each row's call list and that ResetsJog agrees with it. ResetsJog is true exactly when
// the list starts with J. It takes only the code, so all rows of one code must agree. Code 31 at
// 70 gives {}, so ResetsJog(31) must be false; code 99 at 98 gives {J}, so ResetsJog(99) must be
// true.
TEST(OperatorCodesTest, EachCodeCallsItsOperationsAfterTheJogResetWhereDue) {
    // One runner serves every row because Run clears the log each time.
    CodeRun run;
    for (const Case& c : CodeTable()) {
        EXPECT_EQ(run.Run(c.code, c.argument, c.value), c.expected) << Describe(c);
        EXPECT_EQ(OperatorCommands::ResetsJog(c.code), !c.expected.empty() && c.expected[0] == J)
            << Describe(c);
    }
}

// Each code calls one role: on that role alone it does all it does with every role, and
// without that role it does no more than reset the jog values.
TEST(OperatorCodesTest, EachCodeNeedsOnlyItsOwnRole) {
    // One runner per role, each faking that role alone. The other roles answer through the quiet
    // port.
    CodeRunOf<RecordingDrives> drives;
    CodeRunOf<RecordingProgram> program;
    CodeRunOf<RecordingTeachIn> teachIn;
    CodeRunOf<RecordingMotionAndIo> motionAndIo;
    CodeRunOf<RecordingEM67> em67;
    for (const Case& c : CodeTable()) {
        // What a run must log on a role the code does not use: only the jog reset, if the code
        // does one.
        const Calls jogOnly = OperatorCommands::ResetsJog(c.code) ? Calls{J} : Calls{};
        const Calls runs[] = {drives.Run(c.code, c.argument, c.value), program.Run(c.code, c.argument, c.value),
                              teachIn.Run(c.code, c.argument, c.value),
                              motionAndIo.Run(c.code, c.argument, c.value), em67.Run(c.code, c.argument, c.value)};
        // Counts the fakes that reproduce the full list. Code 83 completes only on the program
        // fake. Rows expecting {} or {J} complete on all five.
        int complete = 0;
        for (const Calls& calls : runs) {
            if (calls == c.expected) {
                ++complete;
            } else {
                // A partial run must be exactly jogOnly. The project-write hook must not fire: the
                // quiet facets refuse, and a refused command is not followed by a write.
                EXPECT_EQ(calls, jogOnly) << Describe(c);
            }
        }
        // At least one role must carry the whole behaviour, so no code needs two roles to do its
        // work.
        EXPECT_GE(complete, 1) << Describe(c);
    }
}

// The match is case- and space-sensitive. "AlignMotors", "settozero " and "" all fall back to
// ReferenceAllJoints.
TEST(OperatorCodesTest, ReferenceAllFollowsTheFunctionButtonTextExactly) {
    const struct {
        const char* action;
        const char* call;
    } cases[] = {{"settozero", "ResetAllJointsToZero"}, {"alignmotors", "AlignMotors"},
                 {"refall", "ReferenceAllJoints"},      {"", "ReferenceAllJoints"},
                 {"AlignMotors", "ReferenceAllJoints"}, {"settozero ", "ReferenceAllJoints"}};
    CodeRunOf<RecordingDrives> run;
    for (const auto& c : cases) {
        run.robot.refAllAction = c.action;
        // Parentheses keep the comma inside the braces from splitting the macro's arguments.
        EXPECT_EQ(run.Run(16), (Calls{"ResetJog", c.call})) << "'" << c.action << "'";
    }
}

TEST(OperatorCodesTest, ARefusedZeroingIsNotFollowedByAReset) {
    // The reset after it would release a latched e-stop that the refusal left alone.
    CodeRunOf<RecordingDrives> run;
    run.robot.zeroAccepted = false;
    // The log stops after the refused zeroing, with no "Reset" following it.
    EXPECT_EQ(run.Run(13), (Calls{"ResetJog", "ResetAllJointsToZero"}));
}

// What a code answers goes back to whoever queued it: the refusal of the command the code
// is named for, where it runs two.
TEST(OperatorCodesTest, ACodeAnswersTheRefusalOfTheCommandItIsNamedFor) {
    // A local Case that shadows the table's Case, holding refusals and the expected answer.
    struct Case {
        const char* name;
        int code;
        int argument;
        std::map<std::string, std::string> refusals;  // call -> reason
        bool refused;
        std::string reason;
    };
    // For code 11, the answer is EnableMotors' reason whenever that call is refused, even if Reset
    // was refused too. When only Reset is refused, the answer carries Reset's reason.
    const Case cases[] = {
        {"reset", 10, 0, {{"Reset", "reset no"}}, true, "reset no"},
        {"enable after a refused reset", 11, 0, {{"Reset", "reset no"}, {"EnableMotors 1", "enable no"}}, true,
         "enable no"},
        {"enable after a reset", 11, 0, {{"EnableMotors 1", "enable no"}}, true, "enable no"},
        {"reset alone refused", 11, 0, {{"Reset", "reset no"}}, true, "reset no"},
        {"disable", 12, 0, {}, false, ""},
        {"referencing one joint", 15, 9, {{"ReferenceJointAlt 9", "no joint 9"}}, true, "no joint 9"},
        {"reference all", 16, 0, {{"ReferenceAllJoints", "drives off"}}, true, "drives off"},
        {"align", 17, 0, {{"AlignMotors", "e-stop"}}, true, "e-stop"},
        {"an output out of range", 31, 64, {}, true, "Operator command 31: digital output 64 out of range, ignored"},
        {"a code without an entry", 6, 0, {}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh runner per case, so no earlier case's refusals remain.
        CodeRun run;
        run.robot.refusals = c.refusals;
        run.Run(c.code, c.argument);
        EXPECT_EQ(run.result.IsRefused(), c.refused);
        EXPECT_EQ(run.result.reason, c.reason);
    }
    // Zeroing is checked apart, because its refusal comes from zeroAccepted, not the refusals map.
    CodeRunOf<RecordingDrives> zeroing;
    zeroing.robot.zeroAccepted = false;
    zeroing.Run(13);
    EXPECT_EQ(zeroing.result.reason, "zeroing refused");
}

TEST(OperatorCodesTest, ProgramBrowserLoadOnlyStopsAndWritesWhenALoadStarted) {
    CodeRunOf<RecordingProgram> run;
    // Any value other than 0 or -1 is a refused load: the log stops after the load call.
    run.robot.loadResult = 1;
    EXPECT_EQ(run.Run(82), (Calls{"ResetJog", "LoadCurrentDirectoryOrProgram"}));
    EXPECT_TRUE(run.result.IsRefused());
    // A folder entered is done, but nothing was loaded to stop or write.
    run.robot.loadResult = -1;
    EXPECT_EQ(run.Run(82), (Calls{"ResetJog", "LoadCurrentDirectoryOrProgram"}));
    EXPECT_TRUE(run.result.IsDone());
}

// Positions, joints, gripper and outputs come from the rs passed to Execute. Only the joint move's
// speed comes from the robot's GetOverride: the linear line ends in the state's 55, the joint line
// in 70 / 2 = 35.
TEST(OperatorCodesTest, TeachInTakesTheMainLoopsRobotState) {
    CodeRunOf<RecordingTeachIn> run;
    run.rs.pose(0, 3) = 100.0f;
    run.rs.pose(1, 3) = -20.5f;
    run.rs.pose(2, 3) = 300.0f;
    run.rs.A = 10.0f;
    run.rs.B = 20.0f;
    run.rs.C = 30.0f;
    // Joints take the values 1..9, so their place in each taught line can be traced.
    for (int i = 0; i < 9; ++i) run.rs.jointSet[i] = static_cast<float>(i + 1);
    run.rs.override = 55.0f;
    run.rs.gripper[0] = 80.0f;
    run.rs.DOut[0] = true;
    run.robot.overridePercent = 70.0f;

    EXPECT_EQ(run.Run(50), (Calls{"ResetJog", "AddCommandLinear 4 100 -20.5 300 10 20 30 7 8 9 55"}));
    EXPECT_EQ(run.Run(52), (Calls{"ResetJog", "AddCommandJoint 5 6 1 2 3 4 5 6 35"}));
    EXPECT_EQ(run.Run(55), (Calls{"ResetJog", "AddCommandGripper 8 80"}));
    // Channel 0 and level 1 follow from rs.DOut[0] being true.
    EXPECT_EQ(run.Run(56), (Calls{"ResetJog", "AddCommandDIO 9 0 1"}));
}

// Each shutdown argument logs its own request line exactly once. Argument 98, which only resets
// jog, logs nothing containing "requested".
TEST(OperatorCodesTest, CodeNinetyNineLogsItsRequestLines) {
    const struct {
        int argument;
        const char* line;
    } cases[] = {{99, "Shutdown requested"}, {100, "System shutdown requested"}, {101, "Module restart requested"}};
    CodeRunOf<RecordingDrives> run;
    for (const auto& c : cases) {
        // A capture per pass keeps counts from the earlier arguments out of this one.
        TestSupport::LogCapture log;
        run.Run(99, c.argument);
        EXPECT_EQ(log.Count(c.line), 1) << c.argument;
    }
    TestSupport::LogCapture log;
    run.Run(99, 98);
    EXPECT_EQ(log.Count("requested"), 0);
}

// Default hooks are empty functions and must be skipped, not called. Code 99 at 99 still answers
// Done without a shutdown hook, and the log holds only the robot's "SetOverride 60".
TEST(OperatorCodesTest, EmptyHooksAreSkipped) {
    RecordingMotionAndIo robot;
    DataTypes::RobotState rs;
    EXPECT_TRUE(
        OperatorCommands::Execute(robot, OperatorCommandHooks{}, rs, OperatorCommand{33, 0, 60.0f})
            .IsDone());
    EXPECT_TRUE(
        OperatorCommands::Execute(robot, OperatorCommandHooks{}, rs, OperatorCommand{99, 99, 0.0f})
            .IsDone());
    EXPECT_EQ(robot.calls, (Calls{"SetOverride 60"}));
}

// The same table on a robot master with a recording protocol.
using OperatorCodesMasterTest = ControlTest::MasterCommandTest;

// The real master stores the clamped override: 150 becomes 100, -5 becomes 0. The write hook runs
// for all three, clamped ones included, so writes ends at 3.
TEST_F(OperatorCodesMasterTest, OverrideIsClampedOnTheRobotMaster) {
    int writes = 0;
    OperatorCommandHooks hooks;
    hooks.queueProjectWrite = [&] { ++writes; };
    const DataTypes::RobotState rs;
    const struct {
        float value;
        float expected;
    } cases[] = {{150.0f, 100.0f}, {-5.0f, 0.0f}, {65.0f, 65.0f}};
    for (const auto& c : cases) {
        EXPECT_TRUE(ExecuteOperatorCommand(*master, hooks, rs, OperatorCommand{33, 0, c.value}).IsDone()) << c.value;
        EXPECT_EQ(master->Jog().GetOverride(), c.expected) << c.value;
    }
    EXPECT_EQ(writes, 3);
}

// WaitPublished waits for the published state to show the output change. Channel 70 must be
// refused by the command itself, with its own message, before the master logs anything about the
// output. The jog hook never runs for the output codes.
TEST_F(OperatorCodesMasterTest, OutputsReachTheRobotAndChannelSeventyIsRefused) {
    StartLoop(20, 2);
    const DataTypes::RobotState rs;
    int jogResets = 0;
    OperatorCommandHooks hooks;
    hooks.resetJogValues = [&] { ++jogResets; };
    EXPECT_TRUE(ExecuteOperatorCommand(*master, hooks, rs, OperatorCommand{31, 12, 0.0f}).IsDone());
    EXPECT_TRUE(WaitPublished([](const DataTypes::RobotState& s) { return s.DOut[12]; }));
    EXPECT_TRUE(ExecuteOperatorCommand(*master, hooks, rs, OperatorCommand{32, 12, 0.0f}).IsDone());
    EXPECT_TRUE(WaitPublished([](const DataTypes::RobotState& s) { return !s.DOut[12]; }));

    TestSupport::LogCapture log;
    const Control::CommandResult refused = ExecuteOperatorCommand(*master, hooks, rs, OperatorCommand{31, 70, 0.0f});
    EXPECT_TRUE(refused.IsRefused());
    EXPECT_EQ(refused.reason, "Operator command 31: digital output 70 out of range, ignored");
    EXPECT_EQ(log.Count("digital output 70 out of range"), 1);
    EXPECT_EQ(log.Count("RobotMaster: digital output"), 0) << "refused before the robot master";
    EXPECT_EQ(jogResets, 0);
}

// Code 7 maps to single, 8 to repeat and 9 to step, the same modes the fake records as 0, 1 and 2.
TEST_F(OperatorCodesMasterTest, ReplayModeCodesSetTheMainInterpreter) {
    const DataTypes::RobotState rs;
    const struct {
        int code;
        IPO::ReplayMode mode;
    } cases[] = {{7, IPO::REPLAY_SINGLE}, {9, IPO::REPLAY_STEP}, {8, IPO::REPLAY_REPEAT}};
    for (const auto& c : cases) {
        EXPECT_TRUE(ExecuteOperatorCommand(*master, OperatorCommandHooks{}, rs, OperatorCommand{c.code, 0, 0.0f}).IsDone())
            << c.code;
        EXPECT_EQ(master->GetProgramControl().Main().GetReplayMode(), c.mode) << c.code;
    }
}

// The robot-file setting is changed before StartLoop. Code 16 must then send one AlignMotors, no
// ReferenceReset, and leave the reference-all sequence inactive.
TEST_F(OperatorCodesMasterTest, ReferenceAllByAlignMotorsAlignsWithoutReferencing) {
    TestSupport::ChangeRobotFile(*master, [](RobotFileSettings& file) { file.functionButtonRefAll = "alignmotors"; });
    StartLoop(20, 2);
    const DataTypes::RobotState rs;
    const Control::CommandResult aligned =
        ExecuteOperatorCommand(*master, OperatorCommandHooks{}, rs, OperatorCommand{16, 0, 0.0f});
    EXPECT_TRUE(aligned.IsDone()) << aligned.reason;
    EXPECT_EQ(protocol->CallsNamed("AlignMotors").size(), 1u);
    EXPECT_TRUE(protocol->CallsNamed("ReferenceReset").empty());
    EXPECT_FALSE(master->Core().Sequences().referenceAllActive.load());
}

TEST_F(OperatorCodesMasterTest, SystemShutdownIsRefusedBeforeShutdownIsInitialised) {
    // Puts shutdown back into its not-initialised state, so system shutdown must refuse.
    ShutdownInit::Clear();
    std::vector<std::string> commands;
    Shutdown::SetCommandRunner([&](const std::string& c) {
        commands.push_back(c);
        return 0;
    });
    TestSupport::LogCapture log;
    const DataTypes::RobotState rs;
    const Control::CommandResult refused =
        ExecuteOperatorCommand(*master, OperatorCommandHooks{}, rs, OperatorCommand{99, 100, 0.0f});
    EXPECT_TRUE(refused.IsRefused());
    EXPECT_EQ(refused.reason, "System shutdown refused: shut-down not initialised");
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(log.Contains("System shutdown refused"));
    // Clears the runner, because its lambda refers to commands, a local that ends with this test.
    Shutdown::SetCommandRunner(nullptr);
}

}  // namespace
