// Program control: the start permission and its refusal lines, velocities around pause and
// start, the self-pause follow-up, the error callback and the load-and-start worker.

#include "master_command_fixture.h"
#include "program/CommandComment.h"

using namespace ControlTest;

namespace {

// Puts the interpreter's run state where a test needs it without a program: the state is
// reached through the interpreter's own run control on a program of one comment put in place
// for it, which is then emptied.
void SetRunState(IPO& ipo, IPO::RunState state) {
    if (state == IPO::RUNSTATE_STOPPED) {
        ipo.Stop(IPO::STOP_USER, "");
        ipo.DeleteAll();
        return;
    }
    RobotProgram program("runstate.xml");
    program.commands.push_back(std::make_shared<CommandComment>());
    ipo.InstallPrograms({program});
    if (state == IPO::RUNSTATE_RUNNING) {
        ipo.Start();
    } else if (ipo.GetRunState() == IPO::RUNSTATE_RUNNING) {
        ipo.Pause(IPO::STOP_USER);
    } else {
        ipo.StartAt("runstate.xml", 0);
    }
    ipo.InstallPrograms({});
    ASSERT_EQ(ipo.GetRunState(), state);
}

}  // namespace

TEST_F(MasterCommandTest, StartPermission) {
    struct Case {
        bool connected;
        bool mandatory;
        bool referenced;
        bool debug;
        const char* errorText;
        bool referenceAll;
        bool starts;
        const char* line;  // expected log line
        const char* told;  // the refusal the asker is told (nullptr: as the line)
    };
    const Case cases[] = {
        {false, true, false, false, "n/a", false, true, "Starting Program", nullptr},
        {true, false, false, false, "NoError", false, true, "Starting Program", nullptr},
        {true, true, true, false, "operation_enabled", false, true, "Starting Program", nullptr},
        {true, true, true, true, "homing", false, true, "Starting Program", nullptr},
        {true, true, false, false, "NoError", false, false,
         "Cannot start: joints not referenced, reference all joints", nullptr},
        {true, false, false, false, "_MNE", false, false, "ready: debugMode=0, errorState=_MNE",
         "Cannot start: drives not enabled (_MNE), Enable them"},
        {true, false, false, false, "switch_on_disabled", false, false,
         "ready: debugMode=0, errorState=switch_on_disabled",
         "Cannot start: drives not enabled (switch_on_disabled), Enable them"},
        {true, true, false, false, "_LAG", false, false,
         "cartAllowed: connected=1, referencing mandatory=1, referenced=0",
         "Cannot start: drive fault _LAG, Reset and Enable; joints not referenced, reference all joints"},
        {false, false, false, false, "NoError", true, false, "Can not start program while referencing", nullptr},
    };
    // "Starting Program" is told only for a start that runs: a program to start.
    InitPathGenerators();
    const std::string programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
    WriteWaitProgram(programs + "permission.xml");
    ASSERT_EQ(master->GetProgramControl().Main().LoadProgramSynchronous("permission.xml", true), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(master->StopProgram(IPO::STOP_USER).IsDone());
        protocol->connected.store(c.connected);
        protocol->SetReferencing(c.mandatory, c.referenced);
        Config().DebugMode = c.debug;
        Sequences().referenceAllActive.store(c.referenceAll);
        PublishErrorText(c.errorText);
        TestSupport::LogCapture log;
        const Control::CommandResult result = master->StartProgram();
        EXPECT_EQ(result.IsDone(), c.starts) << result.reason;
        EXPECT_TRUE(log.Contains(c.line)) << log.Joined();
        if (!c.starts && !c.referenceAll) {
            EXPECT_EQ(result.reason, c.told != nullptr ? c.told : c.line);
        }
        EXPECT_EQ(log.Contains("Starting Program"), c.starts);
        EXPECT_EQ(master->GetProgramControl().Main().IsReplayRunning(), c.starts);
        if (!c.starts && !c.referenceAll) {
            EXPECT_EQ(log.Count("Cannot start: ") +
                          log.Count("cartAllowed: connected=") + log.Count("ready: debugMode="),
                      3);
        }
    }
}

// After a fault the brake is engaged as well: the start names the fault and what clears it,
// and only a brake that is engaged for no fault is named as such.
TEST_F(MasterCommandTest, AStartAfterAFaultNamesTheFaultBeforeTheEngagedBrake) {
    BrakeSettings brake;
    brake.brakeDOutChannel = 5;
    ASSERT_TRUE(master->Guard().SetBrakeSettings(brake));
    protocol->connected.store(true);
    protocol->SetReferencing(false, false);
    PublishErrorText("_LAG");
    Control::CommandResult result = master->StartProgram();
    ASSERT_TRUE(result.IsRefused());
    EXPECT_EQ(result.reason, "Cannot start: drive fault _LAG, Reset and Enable");
    PublishErrorText("NoError");
    result = master->StartProgram();
    ASSERT_TRUE(result.IsRefused());
    EXPECT_EQ(result.reason, "Start program requested but brake engaged (DOut 5)");
}

TEST_F(MasterCommandTest, VelocitiesRestoredOnlyFromPaused) {
    IPO& main = master->GetProgramControl().Main();
    for (IPO::RunState state : {IPO::RUNSTATE_STOPPED, IPO::RUNSTATE_RUNNING, IPO::RUNSTATE_PAUSED}) {
        SCOPED_TRACE(state);
        Requests().restoreProgramVelocities.store(false);
        SetRunState(main, state);
        // Nothing is loaded and the run state is faked: what the start answers follows the
        // fake, only the restore it asks for counts here.
        (void)master->StartProgram();
        EXPECT_EQ(Requests().restoreProgramVelocities.load(), state == IPO::RUNSTATE_PAUSED);
    }
    SetRunState(main, IPO::RUNSTATE_STOPPED);
}

TEST_F(MasterCommandTest, PauseOfARunningProgramStoresThenResetsVelocities) {
    // Without the hold the commands leave requests; the loop applies them in the order
    // store, reset, set, restore.
    protocol->motorsEnabled.store(true);
    Config().jointMaxVelocity[6] = 50.0;
    Config().jointMaxVelocity[7] = 50.0;
    ASSERT_TRUE(master->Velocities().SetVelocities(20.0f, -80.0f, 5.0f).IsDone());  // limited to the axis maximum
    ASSERT_TRUE(Requests().velocitiesPending.load());
    EXPECT_EQ(Requests().velocities[0].load(), 20.0f);
    EXPECT_EQ(Requests().velocities[1].load(), -50.0f);
    EXPECT_EQ(Requests().velocities[2].load(), 0.0f);  // joint 8 has no maximum

    IPO& main = master->GetProgramControl().Main();
    SetRunState(main, IPO::RUNSTATE_RUNNING);
    EXPECT_TRUE(master->PauseProgram(IPO::STOP_USER).IsDone());
    EXPECT_EQ(Sequences().lastMainRunState.load(), IPO::RUNSTATE_PAUSED);
    EXPECT_TRUE(Requests().storeProgramVelocities.load());
    EXPECT_TRUE(Requests().resetVelocities.load());
    EXPECT_FALSE(Requests().velocitiesPending.load());  // the reset outlives no older set

    SetRunState(main, IPO::RUNSTATE_PAUSED);
    EXPECT_TRUE(master->StartProgram().IsRefused());  // no program: the interpreter refuses, the restore is asked for
    EXPECT_TRUE(Requests().restoreProgramVelocities.load());
    SetRunState(main, IPO::RUNSTATE_STOPPED);
}

TEST_F(MasterCommandTest, SetVelocitiesRefusedWhileRunningDisabledOrNotANumber) {
    Config().jointMaxVelocity[6] = 50.0;
    EXPECT_TRUE(master->Velocities().SetVelocities(10.0f, 0.0f, 0.0f).IsRefused());  // motors disabled
    EXPECT_FALSE(Requests().velocitiesPending.load());
    protocol->motorsEnabled.store(true);
    SetRunState(master->GetProgramControl().Main(), IPO::RUNSTATE_RUNNING);
    EXPECT_TRUE(master->Velocities().SetVelocities(10.0f, 0.0f, 0.0f).IsRefused());
    EXPECT_FALSE(Requests().velocitiesPending.load());
    SetRunState(master->GetProgramControl().Main(), IPO::RUNSTATE_STOPPED);
    EXPECT_TRUE(master->Velocities().SetVelocities(std::nanf(""), 0.0f, 0.0f).IsRefused());
    EXPECT_FALSE(Requests().velocitiesPending.load());
    EXPECT_TRUE(master->Velocities().SetVelocities(10.0f, 0.0f, 0.0f).IsDone());
    EXPECT_TRUE(Requests().velocitiesPending.load());
}

TEST_F(MasterCommandTest, SelfPauseIsHandledLikeAPauseFromOutside) {
    IPO& main = master->GetProgramControl().Main();
    SetRunState(main, IPO::RUNSTATE_RUNNING);
    master->CheckRunStateChanged();
    EXPECT_EQ(Sequences().lastMainRunState.load(), IPO::RUNSTATE_RUNNING);
    Requests().resetVelocities.store(false);
    SetRunState(main, IPO::RUNSTATE_PAUSED);
    master->CheckRunStateChanged();
    EXPECT_EQ(Sequences().lastMainRunState.load(), IPO::RUNSTATE_PAUSED);
    EXPECT_TRUE(Requests().resetVelocities.load());  // PauseProgram ran
    SetRunState(main, IPO::RUNSTATE_STOPPED);
}

TEST_F(MasterCommandTest, IpoErrorResetsOutputsOnlyWhenAsked) {
    master->Core().TargetStates().SetOnError(3, DOutTrue);
    master->Core().TargetStates().SetOnError(4, DOutFalse);
    IPOErrorFunc(master.get(), &master->GetProgramControl().Main(), false, false);
    EXPECT_EQ(Requests().dout[3].load(), LoopRequests::kNone);

    TestSupport::LogCapture log;
    IPOErrorFunc(master.get(), &master->GetProgramControl().Main(), true, false);
    EXPECT_TRUE(log.Contains("RobotMaster: Resetting DOuts on error (IPOError)"));
    EXPECT_EQ(Requests().dout[3].load(), LoopRequests::kOn);
    EXPECT_EQ(Requests().dout[4].load(), LoopRequests::kOff);
}

TEST_F(MasterCommandTest, LoadAndStartReportsAFileThatDoesNotLoadAndTheLatestRequestWins) {
    TestSupport::LogCapture log;
    for (int i = 0; i < 20; ++i) {
        master->GetProgramControl().LoadProgramAndStartAsync("missing" + std::to_string(i) + ".xml", IPO::STOP_PLC);
    }
    EXPECT_TRUE(WaitFor([&] { return log.Contains("RobotMaster: Could not load program 'missing19.xml'"); }));
    // Requests replaced before their turn never load.
    EXPECT_LE(log.Count("RobotMaster: Could not load program"), 20);
    master->StopMainLoop();  // joins the worker
    master->GetProgramControl().LoadProgramAndStartAsync("again.xml", IPO::STOP_PLC);  // a new worker after the stop
    EXPECT_TRUE(WaitFor([&] { return log.Contains("RobotMaster: Could not load program 'again.xml'"); }));
}

TEST_F(MasterCommandTest, Em67StartActivatesThenStartsWithoutEndingItself) {
    master->Jog().SetMotionMode(MOTION_ROBOT_CART_BASE);
    EXPECT_TRUE(master->EM67().StartStopEM67FSM().IsRefused());  // no Auto input
    EXPECT_FALSE(Devices().stateMachineActive.load());

    master->Core().Loop().SetUpLive(
        [](DataTypes::RobotState& live) { live.DIn[TalvoStateMachine::StateMachineSGM::kInputAuto] = true; });
    TestSupport::LogCapture log;
    EXPECT_TRUE(master->EM67().StartStopEM67FSM().IsDone());
    EXPECT_TRUE(Devices().stateMachineActive.load());
    EXPECT_EQ(master->Jog().GetMotionMode(), MOTION_FSM);
    EXPECT_EQ(master->EM67().GetSavedMotionType(), MOTION_ROBOT_CART_BASE);
    EXPECT_EQ(master->GetProgramControl().Main().GetReplayMode(), IPO::REPLAY_SINGLE);
    EXPECT_TRUE(log.Contains("FSM EM67 initialized."));
    EXPECT_EQ(log.Count("FSM running in state  0"), 1);
    EXPECT_EQ(master->EM67().GetStateMachine().GetState(), TalvoStateMachine::StateMachineSGM::StateStart);
    EXPECT_EQ(Requests().dout[32].load(), LoopRequests::kOff);

    // The start stops an idle move-to interpreter no more, so the machine stays active;
    // a program start does the same.
    EXPECT_TRUE(master->EM67().StartStopEM67FSM().IsRefused());  // nothing loaded
    EXPECT_TRUE(master->StartProgram().IsRefused());  // nothing loaded
    EXPECT_TRUE(Devices().stateMachineActive.load());

    // A busy move-to interpreter is stopped, and with it the state machine.
    SetRunState(master->GetProgramControl().MoveTo(), IPO::RUNSTATE_PAUSED);
    EXPECT_TRUE(master->StartProgram().IsRefused());  // nothing loaded
    EXPECT_FALSE(Devices().stateMachineActive.load());
    EXPECT_EQ(master->Jog().GetMotionMode(), MOTION_ROBOT_CART_BASE);
}

// A program a client names: the checks come before anything is stopped or deleted, each
// refusal is one line, and the asynchronous form loads the same way on the worker.
TEST_F(MasterCommandTest, ProgramLoadsByNameCheckTheNameBeforeTheyStopAnything) {
    namespace fs = std::filesystem;
    const std::string programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
    for (const char* name : {"keep.xml", "next.xml", "logic.xml", "sub/inner.xml"}) WriteWaitProgram(programs + name);
    IPO& main = master->GetProgramControl().Main();
    IPO& logic = master->GetProgramControl().Logic();
    InitPathGenerators();
    auto loaded = [](IPO& ipo, const std::string& name) {
        return WaitFor([&] { return !ipo.IsLoading() && ipo.IsProgramLoaded() && ipo.GetLoadedProgramName() == name; });
    };
    ASSERT_EQ(master->GetProgramControl().LoadProgramByName("keep.xml"), ProgramControl::NamedLoad::Loading);
    ASSERT_TRUE(loaded(main, "keep.xml"));
    ASSERT_EQ(master->GetProgramControl().LoadLogicProgramByName("logic.xml"), ProgramControl::NamedLoad::Loading);
    ASSERT_TRUE(loaded(logic, "logic.xml"));
    EXPECT_EQ(logic.GetName(), "LogicIPO");
    EXPECT_EQ(logic.GetReplayMode(), IPO::REPLAY_REPEAT);

    using Load = ProgramControl::NamedLoad;
    struct Case {
        bool logic;
        const char* name;
        Load result;
        const char* line;  // the one line logged
    };
    const Case cases[] = {
        {false, "", Load::Refused, "RobotMaster: Program name empty, nothing loaded"},
        {false, "../x.xml", Load::Refused, "RobotMaster: Program name ../x.xml not allowed, nothing loaded"},
        {false, "/etc/x.xml", Load::Refused, "RobotMaster: Program name /etc/x.xml not allowed, nothing loaded"},
        {false, "a b.xml", Load::Refused, "RobotMaster: Program name a b.xml not allowed, nothing loaded"},
        {false, "missing.xml", Load::NotLoaded, "RobotMaster: Program missing.xml not found, nothing loaded"},
        {false, "sub", Load::NotLoaded, "RobotMaster: Program sub not found, nothing loaded"},
        {true, "../x.xml", Load::Refused, "RobotMaster: Logic program name ../x.xml not allowed, nothing loaded"},
        {true, "missing.xml", Load::NotLoaded, "RobotMaster: Logic program missing.xml not found, nothing loaded"},
        {true, "sub/", Load::NotLoaded, "RobotMaster: Logic program sub/ not found, nothing loaded"},
    };
    for (const Case& c : cases) {
        for (bool async : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (c.logic ? " logic" : " main") + (async ? " requested" : ""));
            TestSupport::LogCapture log;
            const Load result = async ? master->GetProgramControl().RequestLoadByName(c.logic, c.name)
                                      : (c.logic ? master->GetProgramControl().LoadLogicProgramByName(c.name) : master->GetProgramControl().LoadProgramByName(c.name));
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(log.Lines().size(), 1u) << log.Joined();
            EXPECT_TRUE(log.Contains(c.line)) << log.Joined();
            EXPECT_EQ(main.GetLoadedProgramName(), "keep.xml");
            EXPECT_EQ(logic.GetLoadedProgramName(), "logic.xml");
            EXPECT_EQ(logic.GetRunState(), IPO::RUNSTATE_RUNNING);
        }
    }

    // A folder moves the browser only; an unknown one is refused.
    EXPECT_EQ(master->GetProgramControl().LoadProgramByName("sub/"), Load::Folder);
    EXPECT_EQ(main.GetBrowserDirectory(), "sub/");
    EXPECT_EQ(master->GetProgramControl().RequestLoadByName(false, "nowhere/"), Load::Refused);
    EXPECT_EQ(main.GetLoadedProgramName(), "keep.xml");

    // The requested loads replace what is loaded, the logic program running again.
    EXPECT_EQ(master->GetProgramControl().RequestLoadByName(false, "next.xml"), Load::Loading);
    EXPECT_TRUE(loaded(main, "next.xml"));
    EXPECT_EQ(master->GetProgramControl().RequestLoadByName(true, "sub/inner.xml"), Load::Loading);
    EXPECT_TRUE(loaded(logic, "sub/inner.xml"));
    EXPECT_TRUE(WaitFor([&] { return logic.GetRunState() == IPO::RUNSTATE_RUNNING; }));
    logic.Stop(IPO::STOP_USER, "");
    std::error_code ec;
    fs::remove_all(programs, ec);
}
