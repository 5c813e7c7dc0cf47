// The controller port on a robot master: what the servers' tests take from a recording
// port comes from the real interpreters, protocol and kinematic here, and the settings the
// servers hand over arrive as robot master commands (with a hold where the loop's
// kinematic changes) or as whole values.

#include "control/commands/RobotMaster.h"
#include "control/commands/ShutdownInit.h"
#include "kinematics/KinematicErrorTexts.h"
#include "master_command_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using ControlTest::MasterCommandTest;
using ControlTest::RecordingProtocol;
using Control::Interpreter;

// The protocol's own reference report: one flag per robot joint and external axis.
class ReportingProtocol : public RecordingProtocol {
public:
    using RecordingProtocol::RecordingProtocol;
    // Fills one flag per robot joint and external axis, alternating true and false from index 0
    // (index 0 true, 1 false, 2 true), and reports 1 for the whole. The caller's array must hold
    // at least joints plus external axes entries. The module test checks both values through the
    // port: referenceState 1 and referenceStatus[i] equal to i % 2 == 0.
    void GetReferenceStatus(bool* perJoint, int* all) override {
        for (int i = 0; i < GetRobotJointCount() + GetExternalAxisCount(); ++i) perJoint[i] = i % 2 == 0;
        *all = 1;
    }
};

// What the receivers got (static: the receivers are plain functions).
std::vector<std::string> received;

// Joins the event's integer value, the point, the program and the text with single spaces. An
// empty text still leaves the trailing space, so an acknowledgement at point 3 of program 0 is
// recorded as "10 3 0 ".
void OnResult(HVPEventType event, int point, int program, const std::string& text) {
    received.push_back(std::to_string(static_cast<int>(event)) + " " + std::to_string(point) + " " +
                       std::to_string(program) + " " + text);
}

// Ignores every argument and returns 1. The tests only compare its address with the one the CAN
// bridge stores.
int OnCanFrame(int, int, const unsigned char*, long, timespec) { return 1; }

// Adds a pointer to the port of the fixture's master. It is set only after the base SetUp has
// built the master, and cleared before the base TearDown, so it is never left pointing into a
// master from an earlier test.
class ControllerPortTest : public MasterCommandTest {
protected:
    void SetUp() override {
        MasterCommandTest::SetUp();
        // The receiver vector is static and outlives each test, so it is emptied here to hold only
        // this test's callbacks.
        received.clear();
        port = &master->Port();
    }
    void TearDown() override {
        port = nullptr;
        MasterCommandTest::TearDown();
    }
    Control::ControllerPort* port = nullptr;
};

TEST_F(ControllerPortTest, InterpreterInfoOfALoadedProgramWithItsSubPrograms) {
    InitPathGenerators();
    const std::string programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
    ControlTest::WriteText(programs + "cell/subA.xml",
                           "<?xml version=\"1.0\"?>\n<Program>\n  <Comment Nr=\"1\" Descr=\"a\" />\n"
                           "  <Comment Nr=\"2\" Descr=\"b\" />\n</Program>\n");
    ControlTest::WriteText(programs + "cell/subB.xml",
                           "<?xml version=\"1.0\"?>\n<Program>\n  <Comment Nr=\"1\" Descr=\"b\" />\n</Program>\n");
    ControlTest::WriteText(programs + "cell/main.xml",
                           "<?xml version=\"1.0\"?>\n<Program>\n  <Comment Nr=\"1\" Descr=\"main\" />\n"
                           "  <Sub Nr=\"2\" File=\"cell/subA.xml\" />\n  <Sub Nr=\"3\" File=\"cell/subB.xml\" />\n"
                           "</Program>\n");
    // Before any load the port reports a neutral record: not loaded, point -1, program 0, no
    // names.
    const Control::InterpreterInfo none = port->GetInterpreterInfo(Interpreter::Main);
    EXPECT_FALSE(none.loaded);
    EXPECT_EQ(none.currentPoint, -1);
    EXPECT_EQ(none.activeProgram, 0);
    EXPECT_TRUE(none.programNames.empty());
    // These sentinel values show that GetProgramInformation writes nothing while no program is
    // loaded.
    std::string name = "untouched";
    int count = -5;
    port->GetProgramInformation(Interpreter::Main, &name, &count, nullptr);
    EXPECT_EQ(name, "untouched");
    EXPECT_EQ(count, -5);

    IPO& ipo = master->GetProgramControl().Main();
    // A return of 0 means the load succeeded. Loading main.xml also pulls in both files it names,
    // which gives three summaries.
    ASSERT_EQ(ipo.LoadProgramSynchronous("cell/main.xml", false), 0);
    const std::vector<IPO::ProgramSummary> summaries = ipo.GetProgramSummaries();
    ASSERT_EQ(summaries.size(), 3u);
    Control::InterpreterInfo loaded = port->GetInterpreterInfo(Interpreter::Main);
    EXPECT_TRUE(loaded.loaded);
    EXPECT_EQ(loaded.loadedName, ipo.GetLoadedProgramName());
    EXPECT_EQ(loaded.programCount, 3);
    EXPECT_EQ(loaded.programNames,
              (std::vector<std::string>{summaries[0].name, summaries[1].name, summaries[2].name}));
    // main.xml holds one Comment and two Sub entries, so the active program counts 3 commands.
    EXPECT_EQ(loaded.activeCommandCount, 3);
    port->GetProgramInformation(Interpreter::Main, &name, &count, nullptr);
    EXPECT_EQ(name, summaries[0].name);
    EXPECT_EQ(count, 3);

    // A point inside the second program; an active index past the list counts no commands.
    ipo.StartAt(summaries[1].name, 1);
    loaded = port->GetInterpreterInfo(Interpreter::Main);
    EXPECT_EQ(loaded.activeProgram, 1);
    EXPECT_EQ(loaded.currentPoint, 1);
    // subA.xml holds two Comment entries, so with the second program active the count is 2.
    EXPECT_EQ(loaded.activeCommandCount, 2);
    // The third program active, then a list of one put in place under it.
    ipo.StartAt(summaries[2].name, 0);
    ASSERT_EQ(ipo.GetActiveProgram(), 2);
    // Installs a one-element copy of the first program while the active index is still 2. That
    // index is now past the end of the list, so the count drops to 0 instead of reading out of
    // range.
    ipo.InstallPrograms({ipo.CopyPrograms()[0]});
    EXPECT_EQ(port->GetInterpreterInfo(Interpreter::Main).activeCommandCount, 0);
    ipo.Stop(IPO::STOP_USER, "");
    ipo.DeleteAll();
    // The error_code overload of remove_all keeps a failed clean-up from throwing at the end of
    // the test.
    std::error_code ec;
    std::filesystem::remove_all(programs + "cell", ec);
}

TEST_F(ControllerPortTest, ReceiversReachEveryInterpreterTheVariablesAndTheBus) {
    // The result receiver is shared by the main, logic and move-to interpreters. Each callback
    // lands in the same vector in call order, with its event printed as an integer.
    port->SetResultReceiver(&OnResult);
    master->GetProgramControl().Main().SendHVPServerCallback(HVP_EVENT_ACK, 3, 0, "");
    master->GetProgramControl().Logic().SendHVPServerCallback(HVP_EVENT_END, 7, 1, "user");
    master->GetProgramControl().MoveTo().SendHVPServerCallback(HVP_EVENT_ERROR, 1, 0, "no path");
    EXPECT_EQ(received, (std::vector<std::string>{"10 3 0 ", "12 7 1 user", "13 1 0 no path"}));

    std::vector<std::string> variables;
    // The receiver gets each changed variable, so one SetVariableSingle call yields one name. It
    // is reset at the end so the port keeps no receiver that refers to this local vector.
    port->SetVariableReceiver([&](const Programs::MemoryPosition& v) { variables.push_back(v.name); });
    master->GetProgramControl().Memory().SetVariableSingle("counter", 5.0, true);
    EXPECT_EQ(variables, std::vector<std::string>{"counter"});
    port->SetVariableReceiver(nullptr);

    // With hardware present, the receiver is stored as the CAN interface's atomic bridge callback,
    // which is read here with load().
    EXPECT_TRUE(port->SetCanFrameReceiver(&OnCanFrame));
    EXPECT_EQ(master->Core().Devices().hardware->GetCANInterface().bridgeCallback.load(), &OnCanFrame);
    // A master built without devices has no CAN interface. Setting a receiver fails and writing a
    // frame is refused rather than done.
    RobotMaster bare;
    Control::ControllerPort& barePort = bare.Port();
    EXPECT_FALSE(barePort.SetCanFrameReceiver(&OnCanFrame));
    const unsigned char bytes[8] = {};
    EXPECT_TRUE(barePort.WriteCanFrame(0x100, 2, bytes).IsRefused());
}

TEST_F(ControllerPortTest, ModulesCarryTheRolesAndTheProtocolsReferenceReport) {
    auto owned = std::make_unique<ReportingProtocol>(kinematic);
    // The role counts sum to 10 modules, which GetModules reports as the total. Eight of them are
    // joint modules, and external axes start at module 5.
    owned->SetRoles(4, 1, 2, 1, 2);
    // The master takes ownership of the protocol, and the port then reads roles and the reference
    // report from it.
    master->SetHardwareProtocol(std::move(owned));
    const Control::ModuleLayout m = port->GetModules();
    EXPECT_EQ(m.total, 10);
    EXPECT_EQ(m.JointModuleCount(), 8);
    EXPECT_EQ(m.first[Control::ModuleLayout::ExternalAxis], 5);
    EXPECT_EQ(m.referenceState, 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.referenceStatus[i], i % 2 == 0) << i;
    // Modules 0 to 3, 5 and 6 can be referenced; 4 and 7 to 9 cannot. Index 10 equals the total
    // and is out of range, so it is false, as is -1.
    const bool referencable[11] = {true, true, true, true, false, true, true, false, false, false, false};
    for (int r = 0; r < 11; ++r) EXPECT_EQ(m.IsReferencable(r), referencable[r]) << r;
    EXPECT_FALSE(m.IsReferencable(-1));

    // Without a protocol or kinematic, every query answers empty or unavailable instead of
    // failing.
    RobotMaster bare;
    Control::ControllerPort& barePort = bare.Port();
    EXPECT_EQ(barePort.GetModules().total, 0);
    std::string text, code;
    EXPECT_FALSE(barePort.GetHardwareStatus(text, code));
    EXPECT_FALSE(barePort.GetJointLimits().available);
    EXPECT_FALSE(barePort.GetVirtualBox().available);
}

TEST_F(ControllerPortTest, KinematicSettingsAreCommandsUnderAHold) {
    Control::JointLimits limits = port->GetJointLimits();
    ASSERT_TRUE(limits.available);
    limits.minMax[0][0] = -120.0f;
    limits.minMax[0][1] = 130.0f;
    // The hold counter is read first, so each setter can be shown to request exactly one hold.
    const std::uint64_t holds = master->Core().Holds().Requested();
    port->SetJointLimits(limits);
    EXPECT_EQ(master->Core().Holds().Requested(), holds + 1);
    EXPECT_FLOAT_EQ(port->GetJointLimits().minMax[0][0], -120.0f);
    EXPECT_FLOAT_EQ(port->GetJointLimits().minMax[0][1], 130.0f);

    Control::VirtualBox box;
    box.active = true;
    box.min = DataTypes::Vector3(-1, -2, -3);
    box.max = DataTypes::Vector3(4, 5, 6);
    // The box is written onto the fixture's kinematic under a second hold, then read back through
    // the port.
    port->SetVirtualBox(box);
    EXPECT_EQ(master->Core().Holds().Requested(), holds + 2);
    EXPECT_TRUE(kinematic->virtualBoxActive);
    EXPECT_FLOAT_EQ(kinematic->virtualBoxMin.y, -2.0f);
    EXPECT_FLOAT_EQ(kinematic->virtualBoxMax.z, 6.0f);
    const Control::VirtualBox read = port->GetVirtualBox();
    EXPECT_TRUE(read.active);
    EXPECT_FLOAT_EQ(read.max.x, 4.0f);
}

TEST_F(ControllerPortTest, OutputStatesAndExternalAxesChangeAsOneValue) {
    Control::DOutTargets targets;
    targets.onReset[3] = DOutTrue;
    targets.onError[63] = DOutFalse;
    port->SetDOutTargets(targets);
    EXPECT_EQ(master->Core().TargetStates().OnReset(3), DOutTrue);
    EXPECT_EQ(master->Core().TargetStates().OnError(63), DOutFalse);
    EXPECT_EQ(master->Core().TargetStates().OnError(3), DOutNoChange);
    EXPECT_EQ(port->GetDOutTargets().onReset[3], DOutTrue);

    TestSupport::LogCapture log;
    Control::ExternalAxesChange all;
    all.clearAll = true;
    for (int n = 0; n < 3; ++n) all.add.push_back(ExternalAxis(n, "axis" + std::to_string(n), ExternalAxis::Position));
    // clearAll runs before the additions, giving one "Clearing" line and one "Adding" line per
    // axis.
    port->ChangeExternalAxes(all);
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(master->Core().AxisSlots().Has(n)) << n;
    EXPECT_TRUE(log.Contains("Clearing external axes"));
    EXPECT_EQ(log.Count("Adding external axis"), 3);

    // From slot 1 on the axes go, axis 2 comes back.
    Control::ExternalAxesChange some;
    // removeFrom = 1 removes every axis from slot 1 upward. The log shows slots 1 and 2 removed,
    // then axis 2 is added back in velocity mode while slot 1 stays empty. Slot 0 is untouched,
    // and slot 5 was never filled.
    some.removeFrom = 1;
    some.add.push_back(ExternalAxis(2, "again", ExternalAxis::Velocity));
    port->ChangeExternalAxes(some);
    ExternalAxis axis;
    EXPECT_TRUE(port->GetExternalAxis(0, axis));
    EXPECT_FALSE(port->GetExternalAxis(1, axis));
    ASSERT_TRUE(port->GetExternalAxis(2, axis));
    EXPECT_EQ(axis.MotionMode, ExternalAxis::Velocity);
    EXPECT_TRUE(log.Contains("Removing external axis 1"));
    EXPECT_TRUE(log.Contains("Removing external axis 2"));
    EXPECT_FALSE(port->GetExternalAxis(5, axis));
}

}  // namespace

namespace {

TEST_F(ControllerPortTest, TheGripperPositionIsTheOneTheLoopPublished) {
    // The tool belongs to the loop (and to a reset inside the loop's hold): other threads
    // get the value the loop published, not the tool's own.
    for (float published : {0.0f, 42.5f, 100.0f}) {
        SCOPED_TRACE(published);
        // SetUpLive edits the state the loop publishes. The port must return exactly that gripper
        // value, including both ends of the range.
        master->Core().Loop().SetUpLive(
            [&](DataTypes::RobotState& live) { live.gripper[0] = published; });
        EXPECT_FLOAT_EQ(port->GetGripperPercent(), published);
    }
}

// StartAt is a robot master command: it waits for a command that holds the lock instead of
// reaching into the interpreter beside it, then starts the loaded program at the index.
TEST_F(ControllerPortTest, StartAtWaitsForTheCommandLockThenSetsTheStartCommand) {
    InitPathGenerators();
    const std::string programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
    ControlTest::WriteText(programs + "cell/main.xml",
                           "<?xml version=\"1.0\"?>\n<Program>\n  <Comment Nr=\"1\" Descr=\"a\" />\n"
                           "  <Comment Nr=\"2\" Descr=\"b\" />\n  <Comment Nr=\"3\" Descr=\"c\" />\n"
                           "</Program>\n");
    IPO& ipo = master->GetProgramControl().Main();
    ASSERT_EQ(ipo.LoadProgramSynchronous("cell/main.xml", false), 0);
    // at(0) throws instead of reading past an empty summary list.
    const std::string name = ipo.GetProgramSummaries().at(0).name;

    std::future<Control::CommandResult> started;
    {
        // While this lock is held, the StartAt running on the async thread must block. The 100 ms
        // wait therefore has to time out with the point not yet moved to 2.
        CommandLock lock(*master);
        started = std::async(std::launch::async, [&] { return port->StartAt(name, 2, "Test: StartAt"); });
        EXPECT_EQ(started.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        EXPECT_NE(ipo.GetCurrentPoint(), 2);
    }
    // Leaving the scope released the lock, so StartAt can now finish within the generous bound and
    // set point 2.
    ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(started.get().IsDone());
    EXPECT_EQ(ipo.GetCurrentPoint(), 2);

    ipo.Stop(IPO::STOP_USER, std::string());
    ipo.DeleteAll();
    std::error_code ec;
    std::filesystem::remove_all(programs + "cell", ec);
}

// The port's own commands answer a result instead of a bool, an enum or a throw. A refusal
// carries its reason and is logged once, where it was made: the robot master's or the
// interpreter's line, never a second one from the port.
// The verbs the operator codes reach as the servers do answer what happened: a pause or stop
// with nothing running is Done (it stays as asked); a verb that did nothing is Refused.
TEST_F(ControllerPortTest, OperatorVerbsAnswerWhatHappened) {
    // With the shut-down state cleared, ShutdownSystem is expected to be refused. The runner
    // records any command it is asked to run, and none may arrive.
    ShutdownInit::Clear();
    std::vector<std::string> powerOffs;
    Shutdown::SetCommandRunner([&powerOffs](const std::string& command) {
        powerOffs.push_back(command);
        return 0;
    });
    const struct {
        const char* name;
        std::function<Control::CommandResult()> call;
        bool done;
    } rows[] = {
        {"pause with nothing running", [this] { return port->PauseProgram(); }, true},
        {"stop", [this] { return port->StopProgram(); }, true},
        {"stop the logic program", [this] { return port->StopLogicProgram(); }, true},
        {"stop the direct move", [this] { return port->StopDirectMove(); }, true},
        {"delete the empty main program", [this] { return port->DeleteProgram(Interpreter::Main); }, true},
        {"restart the modules", [this] { return port->RestartModules(); }, true},
        {"toggle the motion type", [this] { return port->ToggleMotionType(); }, true},
        {"tell the selected entry", [this] { return port->AnnounceSelectedEntry(); }, true},
        {"touch-up", [this] { return port->TouchUpLastCommand(); }, false},
        {"write without a program", [this] { return port->WriteProgramFile("portwrite.xml"); }, false},
        {"EM67 start when not referenced", [this] { return port->StartStopEM67(); }, false},
        {"power-off before the shut-down hooks", [this] { return port->ShutdownSystem(); }, false},
    };
    // The rows run in table order against the same master, so any state a row leaves behind is
    // seen by the rows after it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Control::CommandResult result = row.call();
        EXPECT_EQ(result.IsDone(), row.done) << result.reason;
        EXPECT_EQ(result.reason.empty(), row.done);
    }
    EXPECT_TRUE(powerOffs.empty());
    // The runner is reset so no later test calls a lambda that captures this test's local vector.
    Shutdown::SetCommandRunner(nullptr);

    // The EM67 hand-shake holds the motion type: a toggle is refused and changes nothing.
    ASSERT_TRUE(port->SetMotionType(MOTION_FSM).IsDone());
    EXPECT_TRUE(port->ToggleMotionType().IsRefused());
    EXPECT_EQ(port->GetMotionType(), static_cast<int>(MOTION_FSM));
}

TEST_F(ControllerPortTest, OwnCommandsAnswerResultsAndLogTheirRefusalsOnce) {
    using Detail = Control::CommandResult::Detail;
    using Outcome = Control::CommandResult::Outcome;
    namespace fs = std::filesystem;
    InitPathGenerators();
    const std::string programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
    // This program gives the portload folder one loadable file, used by the folder rows and the
    // deferred load below.
    WriteWaitProgram(programs + "portload/a.xml");

    // lines counts the log lines containing the requested name. It is 2 only for "nowhere/", where
    // the interpreter logs its change and then its refusal, and 1 everywhere else.
    const struct {
        bool wait;  // LoadProgramByName, else the load handed on (LoadProgram)
        Interpreter which;
        const char* name;
        Outcome outcome;
        Detail detail;
        size_t lines;  // logged lines naming it
    } loads[] = {
        {true, Interpreter::Main, "../x.xml", Outcome::Refused, Detail::NameRefused, 1},
        {false, Interpreter::Logic, "a b.xml", Outcome::Refused, Detail::NameRefused, 1},
        {true, Interpreter::Main, "missing.xml", Outcome::Refused, Detail::NotLoaded, 1},
        {false, Interpreter::Main, "missing.xml", Outcome::Refused, Detail::NotLoaded, 1},
        {true, Interpreter::Main, "portload/", Outcome::Done, Detail::Folder, 1},
        {false, Interpreter::Main, "portload/", Outcome::Done, Detail::Folder, 1},
        // The interpreter's change and its refusal.
        {false, Interpreter::Main, "nowhere/", Outcome::Refused, Detail::NameRefused, 2},
    };
    for (const auto& c : loads) {
        SCOPED_TRACE(std::string(c.name) + (c.wait ? " waited" : " handed on"));
        TestSupport::LogCapture log;
        // The same request goes either through the waiting call or through the one that hands the
        // load on, so both paths must give the same outcome and detail.
        const Control::CommandResult result = c.wait ? port->LoadProgramByName(c.which, c.name)
                                                     : port->LoadProgram(c.which, c.name);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.detail, c.detail);
        if (result.IsRefused()) {
            EXPECT_NE(result.reason.find(c.name), std::string::npos) << result.reason;
        }
        const auto& lines = log.Lines();
        // count_if returns a difference type, so the expected count is cast to long for the
        // comparison.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(c.name) != std::string::npos; }),
                  static_cast<long>(c.lines))
            << log.Joined();
        EXPECT_FALSE(master->GetProgramControl().Main().IsLoading());
    }
    // Handing on a real file gives Deferred. WaitFor then polls until loading has ended and the
    // loaded name matches.
    EXPECT_TRUE(port->LoadProgram(Interpreter::Main, "portload/a.xml").IsDeferred());
    EXPECT_TRUE(ControlTest::WaitFor([&] {
        const IPO& main = master->GetProgramControl().Main();
        return !main.IsLoading() && main.GetLoadedProgramName() == "portload/a.xml";
    }));

    {
        // The interpreter's refusal arrives as its text, not as a throw.
        TestSupport::LogCapture log;
        Control::CommandResult started;
        // The refusal comes back only as the result's reason, and the port adds no log line of its
        // own with that text.
        EXPECT_NO_THROW(started = port->StartAt("a b.xml", 1, "Test: StartAt"));
        EXPECT_TRUE(started.IsRefused());
        EXPECT_EQ(started.reason, "could not load program");
        EXPECT_FALSE(log.Contains("could not load program")) << log.Joined();
    }

    Control::TaughtCommand joint;
    joint.kind = Control::TaughtCommand::Joint;
    joint.values[9] = -10.0f;  // no velocity the interpreter can run
    EXPECT_TRUE(port->AppendTaughtCommand(joint).IsRefused());
    joint.values[9] = 10.0f;
    // The same command with a positive value is accepted.
    EXPECT_TRUE(port->AppendTaughtCommand(joint).IsDone());

    // A failed solve is refused with the kinematic's text and keeps the stored position; an
    // unknown name stays apart from it.
    auto solver = std::make_unique<ControlTest::ThrowingKinematic>();
    solver->throwCode = 22;
    // A raw pointer is kept so the error code can still be changed after ownership moves into the
    // program memory.
    ControlTest::ThrowingKinematic* armed = solver.get();
    master->GetProgramControl().Memory().SetKinematic(std::move(solver));
    DataTypes::RobotState stored;
    stored.jointSet[0] = 10.0f;
    // The stored position starts with joint 0 at 10, which the failed replacement must leave in
    // place.
    port->StoreVariable(Programs::MemoryPosition("p", stored, false), Programs::ContentUnchanged);
    DataTypes::RobotState target;
    target.jointSet[0] = 20.0f;
    const Control::CommandResult unsolved = port->ReplacePosition("p", target, Programs::ContentJoints);
    EXPECT_TRUE(unsolved.IsRefused());
    EXPECT_EQ(unsolved.detail, Detail::None);
    EXPECT_EQ(unsolved.reason, KinematicErrorText(22));
    EXPECT_FLOAT_EQ(port->GetVariable("p")->state.jointSet[0], 10.0f);
    // An unknown name is refused with NoSuchVariable, kept apart from the solver failure, whose
    // detail is None.
    const Control::CommandResult unknown = port->ReplacePosition("nothere", target, Programs::ContentJoints);
    EXPECT_TRUE(unknown.IsRefused());
    EXPECT_EQ(unknown.detail, Detail::NoSuchVariable);
    // With code 0 the kinematic no longer throws, so the replacement succeeds and joint 0 becomes
    // 20.
    armed->throwCode = 0;
    EXPECT_TRUE(port->ReplacePosition("p", target, Programs::ContentJoints).IsDone());
    EXPECT_FLOAT_EQ(port->GetVariable("p")->state.jointSet[0], 20.0f);

    // Deletes the loaded programs before their folder is removed.
    master->GetProgramControl().Main().DeleteAll();
    std::error_code ec;
    fs::remove_all(programs + "portload", ec);
}

}  // namespace
