// The robot loop's I/O, safety and PLC-interface steps: the output map, the digital
// gripper, drive error changes, the reference-all sequence, the e-stop edge and the PLC
// command inputs and status outputs.
#include "core/Shutdown.h"
#include "kinematics/RobotKinematicNull.h"
#include "loop_test_fixture.h"
#include "testsupport/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

using namespace ControlTest;

namespace {

int Code(int module, int channel, bool value) { return module * 1000 + channel * 10 + (value ? 1 : 0); }

class LoopIOTest : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        if (IsSkipped()) return;
        InitGantry();
        protocol->RecordCycleCalls(false);
        SetPLC([](PLCInterfaceNumbers&) {});  // active, every input and output unassigned
    }
    // A program that runs until it is stopped, loaded: "Starting Program" is told only for
    // a start that runs.
    void LoadWaitProgram() {
        PrepareInterpreters();
        const std::string programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
        WriteText(programs + "LoopIOWait.xml",
                  "<?xml version=\"1.0\"?>\n<Program>\n  <Wait Nr=\"1\" Type=\"Time\" Seconds=\"1000\" />\n"
                  "</Program>\n");
        ASSERT_EQ(master.GetProgramControl().Main().LoadProgramSynchronous("LoopIOWait.xml", true), 0);
    }
    int ReferenceCalls(int joint) {
        int n = 0;
        for (const auto& c : protocol->CallsNamed("ReferenceSingleJoint")) n += c.argument == joint;
        return n;
    }
};

TEST_F(LoopIOTest, EveryOutputGoesToItsModuleAndChannelEachCycle) {
    struct Case {
        int output;
        bool rail;
        int module;
        int channel;
    };
    const Case cases[] = {{0, false, 0, 0}, {9, false, 0, 9}, {10, false, 3, 0}, {19, false, 3, 9},
                          {20, true, 0, 0}, {35, true, 1, 5}, {49, true, 2, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        SetUpLive([&](DataTypes::RobotState& live) { live.DOut[c.output] = true; });
        protocol->ioCalls.clear();
        protocol->railCalls.clear();
        Cycles(1);
        const std::vector<int>& calls = c.rail ? protocol->railCalls : protocol->ioCalls;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), Code(c.module, c.channel, true)), 1);
        SetUpLive([&](DataTypes::RobotState& live) { live.DOut[c.output] = false; });
    }
    // 50..63 never reach the hardware: 20 joint-module and 30 rail calls, all off.
    SetUpLive([](DataTypes::RobotState& live) {
        for (int n = 50; n < 64; ++n) live.DOut[n] = true;
    });
    protocol->ioCalls.clear();
    protocol->railCalls.clear();
    Cycles(1);
    EXPECT_EQ(protocol->ioCalls.size(), 20u);
    EXPECT_EQ(protocol->railCalls.size(), 30u);
    for (int code : protocol->ioCalls) EXPECT_EQ(code % 10, 0);
    for (int code : protocol->railCalls) EXPECT_EQ(code % 10, 0);
}

TEST_F(LoopIOTest, DigitalGripperClosesAboveHalfOpen) {
    Tool& tool = master.Core().Devices().kinematic->tool;
    tool.protocol = "digital";
    tool.ChannelEnable = 20;
    tool.ChannelOpenClose = 21;
    for (const auto& c : {std::make_pair(50.0f, false), std::make_pair(50.1f, true), std::make_pair(0.0f, false)}) {
        SCOPED_TRACE(c.first);
        tool.targetPercent = tool.currentPercent = c.first;
        Cycles(1);
        EXPECT_TRUE(Live().DOut[20]);
        EXPECT_EQ(Live().DOut[21], c.second);
    }
}

TEST_F(LoopIOTest, ErrorChangesResetTheOutputsUnlessTheNewStateIsHarmless) {
    master.Core().TargetStates().SetOnError(3, DOutTrue);
    struct Case {
        const char* from;
        const char* to;
        bool referencing;
        bool reset;
    };
    const Case cases[] = {
        {"NoError", "operation_enabled", false, false},
        {"operation_enabled", "NoError", false, false},
        {"NoError", "switched_on", false, false},
        {"NoError", "n/a", false, false},
        {"NoError", "Homing", false, false},
        {"NoError", "_MNE", false, false},
        {"NoError", "OverCurrent", false, true},
        {"NoError", "_MNE_LAG", true, false},
        {"NoError", "_MNE_LAG", false, true},
    };
    protocol->SetAxisModules(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to + (c.referencing ? " referencing" : ""));
        protocol->SetJointReferencing(0, false);
        protocol->SetErrorText(c.from);
        Cycles(2);
        SetUpLive([](DataTypes::RobotState& live) { live.DOut[3] = false; });
        Sequences().referenceAllActive.store(true);
        protocol->SetJointReferencing(0, c.referencing);
        TestSupport::LogCapture log;
        protocol->SetErrorText(c.to);
        Cycles(3);
        EXPECT_EQ(Live().DOut[3], c.reset);
        EXPECT_EQ(log.Count("RobotMaster: Resetting DOuts on error (main loop), error state: "), c.reset ? 1 : 0);
        if (c.reset) {
            EXPECT_FALSE(Sequences().referenceAllActive.load());
        }
        Sequences().referenceAllActive.store(false);
    }
    // The end of referencing is a change of its own when the last change came while
    // referencing: "_MNE_LAG" then resets.
    protocol->SetErrorText("NoError");
    Cycles(2);
    SetUpLive([](DataTypes::RobotState& live) { live.DOut[3] = false; });
    protocol->SetJointReferencing(0, true);
    protocol->SetErrorText("_MNE_LAG");
    Cycles(3);
    EXPECT_FALSE(Live().DOut[3]);
    SetUpLive([](DataTypes::RobotState& live) { live.DOut[3] = false; });
    protocol->SetJointReferencing(0, false);
    Cycles(1);
    EXPECT_TRUE(Live().DOut[3]);
}

TEST_F(LoopIOTest, ReferenceAllEndsAtTheFirstStepWithoutAJoint) {
    protocol->SetAxisModules(6);
    SetPLC([](PLCInterfaceNumbers& plc) {
        plc.Active = false;  // the sequence runs without the PLC interface too
        const int joints[9] = {0, 1, 2, -1, 4, 5, -1, -1, -1};
        std::copy(joints, joints + 9, plc.JointToRef);
        std::fill(std::begin(plc.RefDelay), std::end(plc.RefDelay), 0);
    });
    TestSupport::LogCapture log;
    Sequences().referenceAllActive.store(true);
    Cycles(1);
    EXPECT_EQ(ReferenceCalls(0), 1);  // delay 0: at once in the first cycle
    Cycles(10);
    for (int j : {1, 2}) EXPECT_EQ(ReferenceCalls(j), 1) << j;
    for (int j : {3, 4, 5}) EXPECT_EQ(ReferenceCalls(j), 0) << j;
    EXPECT_FALSE(Sequences().referenceAllActive.load());
    // Each step's reference command runs beside the loop, not through its outbox.
    for (int j : {0, 1, 2}) EXPECT_EQ(log.Count("Referencing joint " + std::to_string(j)), 1) << j;
    EXPECT_EQ(log.Count("Referencing joint 4"), 0);
    EXPECT_TRUE(Notes().empty());
}

TEST_F(LoopIOTest, ReferenceAllWaitsItsDelayAndForAJointErrorToClear) {
    protocol->SetAxisModules(2);
    protocol->SetJointErrorCode(1, 0x10);
    SetPLC([](PLCInterfaceNumbers& plc) {
        plc.JointToRef[0] = 0;
        plc.JointToRef[1] = 1;
        plc.RefDelay[0] = 0;
        plc.RefDelay[1] = 2;
        plc.RefDelay[2] = 0;
    });
    Sequences().referenceAllActive.store(true);
    TestSupport::LogCapture log;
    Cycles(1);
    EXPECT_EQ(ReferenceCalls(0), 1);
    EXPECT_TRUE(log.Contains("Referencing joint 0"));
    Cycles(50);  // one second: step 1 still waits its delay
    EXPECT_EQ(ReferenceCalls(1), 0);
    Cycles(49);
    // Two whole seconds after the first step (cycle 100) the joint's error holds it for
    // ten more cycles.
    Cycles(9);
    EXPECT_EQ(ReferenceCalls(1), 0);
    Cycles(1);
    EXPECT_EQ(ReferenceCalls(1), 1);
    EXPECT_TRUE(log.Contains("Referencing joint 1 despite error code 16"));
    Cycles(1);
    EXPECT_FALSE(Sequences().referenceAllActive.load());
}

// Each step (and the end of the sequence) waits until the joint of the step before has
// finished; a joint whose referencing failed ends the sequence there with a line.
TEST_F(LoopIOTest, ReferenceAllWaitsForEachJointAndEndsWhereOneFailed) {
    protocol->SetAxisModules(3);
    SetPLC([](PLCInterfaceNumbers& plc) {
        for (int k = 0; k < 3; ++k) plc.JointToRef[k] = k;
        std::fill(std::begin(plc.RefDelay), std::end(plc.RefDelay), 0);
    });
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "joint 1 fails" : "every joint finishes");
        protocol->Clear();
        TestSupport::LogCapture log;
        Sequences().referenceAllActive.store(true);
        Cycles(1);
        ASSERT_EQ(ReferenceCalls(0), 1);
        protocol->SetJointReferencing(0, true);  // the drive reports its search
        Cycles(20);
        EXPECT_EQ(ReferenceCalls(1), 0);
        protocol->SetJointReferencing(0, false);
        Cycles(1);
        EXPECT_EQ(ReferenceCalls(1), 1);
        protocol->SetJointReferencing(1, true);
        Cycles(5);
        if (fails) {
            protocol->FailJointReferencing(1);
            Cycles(5);
            EXPECT_EQ(ReferenceCalls(2), 0);
            EXPECT_FALSE(Sequences().referenceAllActive.load());
            EXPECT_EQ(log.Count("Reference all stopped: referencing of joint 1 failed"), 1);
        } else {
            protocol->SetJointReferencing(1, false);
            Cycles(1);
            EXPECT_EQ(ReferenceCalls(2), 1);
            protocol->SetJointReferencing(2, true);
            Cycles(5);
            EXPECT_TRUE(Sequences().referenceAllActive.load());  // the last joint still homes
            protocol->SetJointReferencing(2, false);
            Cycles(2);
            EXPECT_FALSE(Sequences().referenceAllActive.load());
            EXPECT_FALSE(log.Contains("Reference all stopped"));
        }
    }
}

TEST_F(LoopIOTest, AJointNumberOutsideTheModulesEndsTheSequence) {
    protocol->SetAxisModules(2);
    SetPLC([](PLCInterfaceNumbers& plc) {
        plc.JointToRef[0] = 40;  // no such record: never read
        plc.RefDelay[0] = 0;
    });
    Sequences().referenceAllActive.store(true);
    Cycles(1);
    EXPECT_FALSE(Sequences().referenceAllActive.load());
    EXPECT_TRUE(protocol->CallsNamed("ReferenceSingleJoint").empty());
}

TEST_F(LoopIOTest, AnOpenEStopResetsOnceAndRefusesPlay) {
    master.Core().TargetStates().SetOnError(4, DOutTrue);
    SetPLC([](PLCInterfaceNumbers& plc) { plc.PlayNumber = 12; });
    Cycles(1);
    EXPECT_FALSE(master.Guard().IsEStopDetected());

    TestSupport::LogCapture log;
    protocol->SetInput(7, false);  // the circuit opens
    Cycles(5);
    EXPECT_EQ(log.Count("RobotMaster: ***** ESTOP DETECTED! ***** Resetting outputs and applying brake!"), 1);
    EXPECT_EQ(protocol->CallsNamed("StopReferencing").size(), 1u);  // every homing stops with it
    EXPECT_TRUE(Live().DOut[4]);
    EXPECT_FALSE(Live().DOut[5]);  // the brake output
    EXPECT_TRUE(master.Guard().IsEStopDetected());

    Press(12);
    EXPECT_EQ(log.Count("PLCInterface: Play requested but E-Stop detected"), 1);
    EXPECT_FALSE(log.Contains("Starting Program"));
    EXPECT_TRUE(Notes().empty());
}

TEST_F(LoopIOTest, AltStartWalksFromResetToReferencingToStart) {
    protocol->SetReferencing(true, false);
    SetPLC([](PLCInterfaceNumbers& plc) {
        plc.AltStartNumber = 11;
        plc.JointToRef[0] = -1;  // the sequence ends at once
        plc.RefDelay[0] = 0;
    });
    TestSupport::LogCapture log;
    Press(11);
    EXPECT_TRUE(log.Contains("PLCInterface: AltStart - Reset/Enable"));
    EXPECT_EQ(protocol->CallsNamed("EnableMotors").size(), 1u);
    EXPECT_TRUE(protocol->motorsEnabled.load());

    protocol->SetInput(11, true);
    Cycles(1);
    EXPECT_TRUE(log.Contains("PLCInterface: AltStart - RefAll"));
    EXPECT_TRUE(Sequences().referenceAllActive.load());
    protocol->SetInput(11, false);
    Cycles(1);
    EXPECT_FALSE(Sequences().referenceAllActive.load());

    protocol->SetReferencing(true, true);
    LoadWaitProgram();
    Press(11);
    EXPECT_TRUE(log.Contains("PLCInterface: AltStart - StartProgram"));
    EXPECT_TRUE(log.Contains("Starting Program"));
    const std::vector<std::string> expected = {"PLC: Reset/Enable", "PLC: RefAll", "PLC: Start",
                                               "Starting Program"};
    EXPECT_EQ(Notes(), expected);
}

TEST_F(LoopIOTest, CommandTextsLeaveThroughTheOutboxOnTheLoopAndDirectlyElsewhere) {
    LogSingleton* log = LogSingleton::instance();
    // What reached the display channel so far (the interpreter adds texts of its own).
    auto displayed = [log] {
        std::vector<std::string> texts;
        std::string text;
        while (log->DisplayGetMessage(text)) texts.push_back(text);
        return texts;
    };
    auto contains = [](const std::vector<std::string>& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    displayed();
    std::vector<std::pair<LoopOutbox::Kind, std::string>> sent;
    master.Core().Outbox().messageSink = [&](LoopOutbox::Kind kind, const char* t) { sent.emplace_back(kind, t); };
    protocol->SetReferencing(true, true);
    ReleaseBrake();  // an engaged brake refuses the start
    LoadWaitProgram();
    SetPLC([](PLCInterfaceNumbers& plc) { plc.PlayNumber = 12; });
    Press(12);
    // The loop never reached the display itself: the text waits in the outbox.
    EXPECT_FALSE(contains(displayed(), "Starting Program"));
    master.Core().Outbox().Deliver();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::make_pair(LoopOutbox::Server, std::string("PLC: Play")));
    EXPECT_EQ(sent[1], std::make_pair(LoopOutbox::DisplayAndServer, std::string("Starting Program")));

    // The same command on another thread shows its text at once.
    sent.clear();
    const Control::CommandResult started = master.StartProgram();
    EXPECT_TRUE(started.IsDone()) << started.reason;
    EXPECT_TRUE(contains(displayed(), "Starting Program"));
    master.Core().Outbox().Deliver();
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(master.StopProgram(IPO::STOP_USER).IsDone());
}

TEST_F(LoopIOTest, ConcurrentCycleReadsTheProgramInformationWithoutWaitingForIt) {
    const std::string programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
    const std::vector<std::string> names = {"EM67_01_moveToHomePos.xml", "EM67_03_grabPart.xml"};
    std::filesystem::create_directories(programs);
    for (const std::string& name : names) {
        std::filesystem::copy_file(std::string(BELVANTO_FIXTURES_DIR) + "/em67/" + name, programs + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    IPO& main = master.GetProgramControl().Main();
    main.InitPathGen(PATHGEN_JOINT, 100.0f, 10.0f, 3);
    PrepareInterpreters();
    ASSERT_EQ(main.LoadProgramSynchronous(names[0], false), 0);
    Cycles(1);
    EXPECT_EQ(Live().programName, names[0]);
    EXPECT_EQ(Live().programLength, 3);
    EXPECT_EQ(master.Core().GetRobotState().programName, names[0]);

    main.DeleteAll();
    ASSERT_EQ(main.LoadProgramSynchronous(names[1], false), 0);
    {
        // Another thread holds the names: the cycle goes on with the old ones.
        std::unique_lock<std::mutex> busy = main.InfoLock();
        busy.lock();
        auto cycle = std::async(std::launch::async, [&] { Cycles(1); });
        const std::future_status status = cycle.wait_for(std::chrono::seconds(10));
        busy.unlock();
        cycle.get();
        EXPECT_EQ(status, std::future_status::ready) << "the cycle waited for the program names";
        EXPECT_EQ(Live().programName, names[0]);
    }
    Cycles(1);
    EXPECT_EQ(Live().programName, names[1]);
    std::error_code ec;
    for (const std::string& name : names) std::filesystem::remove(programs + name, ec);
}

// An enable runs beside the loop: the held cycles go on reading the e-stop input, and an
// opening ends the enable there (no further drive enabled, the brake engaged in that
// cycle's outputs, the drives off again afterwards).
TEST_F(LoopIOTest, ConcurrentEStopOpeningDuringAnEnableIsSeenInTheHeldCycleAndEndsTheEnable) {
    Cycles(2);  // the e-stop input read closed
    ASSERT_FALSE(master.Guard().IsEStopLatched());
    std::atomic<bool> enabling{false};
    protocol->onEnableMotors = [&](bool on) {
        if (!on) return;
        enabling.store(true);
        protocol->WaitUnlessAborted(20000);  // the enable's waits, ended by the abort
    };
    TestSupport::LogCapture log;
    master.Core().MarkRunning(true);
    Control::CommandResult enable;
    std::thread command([&] { enable = master.EnableMotors(true); });
    // Held cycles until the enable talks to the drives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!enabling.load() && std::chrono::steady_clock::now() < deadline) {
        Cycles(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(enabling.load());
    const std::size_t ioBefore = protocol->ioCalls.size();
    protocol->SetInput(7, false);
    Cycles(1);
    EXPECT_TRUE(master.Core().Holds().IsHeld());
    EXPECT_EQ(log.Count("RobotMaster: ***** ESTOP DETECTED! *****"), 1);
    // This held cycle's outputs already carry the brake engaged (DOut 5 off).
    const std::vector<int> io(protocol->ioCalls.begin() + static_cast<long>(ioBefore), protocol->ioCalls.end());
    EXPECT_NE(std::find(io.begin(), io.end(), 50), io.end());
    EXPECT_EQ(std::find(io.begin(), io.end(), 51), io.end());
    while (master.Core().Holds().IsHeld() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10)) {
        Cycles(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    command.join();
    master.Core().MarkRunning(false);
    Cycles(2);

    const auto enables = protocol->CallsNamed("EnableMotors");
    ASSERT_EQ(enables.size(), 2u);
    EXPECT_EQ(enables[1].argument, 0);  // switched off again
    EXPECT_FALSE(protocol->motorsEnabled.load());
    EXPECT_TRUE(log.Contains("RobotMaster: Enable ended, the e-stop opened: drives disabled again"));
    EXPECT_TRUE(enable.IsRefused());
    EXPECT_EQ(enable.reason, "Enable ended, the e-stop opened: drives disabled again");
    EXPECT_FALSE(log.Contains("Releasing brake"));
    EXPECT_TRUE(master.Guard().IsEStopLatched());
    EXPECT_FALSE(Live().DOut[5]);
}

// A drive command tests the e-stop before it waits for the command lock and the hold: an
// opening the loop handles in that wait still ends the command. The opening falls into the
// window for certain: the command's hold waits for the acknowledgement of the held cycle
// that reads the open circuit, and the command begins only after it.
TEST_F(LoopIOTest, ConcurrentOpeningAfterTheEStopTestEndsTheEnableAndTheReference) {
    const struct {
        const char* name;
        const char* call;
        std::function<Control::CommandResult()> command;
    } cases[] = {{"enable", "EnableMotors", [this] { return master.EnableMotors(true); }},
                 {"reference", "ReferenceSingleJoint", [this] { return master.ReferenceJoint(0); }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Closed and released (a reset without a loop running takes its hold at once).
        protocol->SetInput(7, true);
        Cycles(2);
        ASSERT_TRUE(master.Reset().IsDone());
        Cycles(2);
        ASSERT_FALSE(master.Guard().IsEStopLatched());
        protocol->Clear();
        TestSupport::LogCapture log;
        master.Core().MarkRunning(true);
        std::atomic<bool> done{false};
        Control::CommandResult result = Control::CommandResult::Done();
        std::thread command([&] {
            result = c.command();
            done.store(true);
        });
        // The command passed its test and waits for its hold.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (master.Core().Holds().Requested() == master.Core().Holds().Acknowledged() && !done.load() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(done.load()) << "the command did not wait for its hold";
        protocol->SetInput(7, false);
        Cycles(1);  // the held cycle reads the opening, then acknowledges the hold
        EXPECT_EQ(log.Count("RobotMaster: ***** ESTOP DETECTED! *****"), 1);
        while (!done.load() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10)) {
            Cycles(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        command.join();
        master.Core().MarkRunning(false);
        Cycles(2);

        const auto calls = protocol->CallsNamed(c.call);
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(calls.front().aborted) << "the command began as if nothing had opened";
        EXPECT_TRUE(result.IsRefused()) << "the command that the e-stop ended answers so";
        EXPECT_FALSE(protocol->motorsEnabled.load());
        EXPECT_TRUE(master.Guard().IsEStopLatched());
    }
}

TEST_F(LoopIOTest, ConcurrentCommandKeepsThePLCEdgeForTheNextCycle) {
    SetPLC([](PLCInterfaceNumbers& plc) { plc.EnableNumber = 13; });
    protocol->SetInput(13, true);
    {
        // A command runs on another thread: the edge waits for it.
        std::mutex m;
        std::condition_variable cv;
        bool locked = false;
        bool release = false;
        std::thread command([&] {
            std::unique_lock<std::recursive_mutex> busy = master.CommandMutexLock();
            busy.lock();
            std::unique_lock<std::mutex> lock(m);
            locked = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return locked; });
        }
        Cycles(2);
        EXPECT_TRUE(protocol->CallsNamed("EnableMotors").empty());
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        command.join();
    }
    Cycles(3);
    EXPECT_EQ(protocol->CallsNamed("EnableMotors").size(), 1u);
    protocol->SetInput(13, false);
    Cycles(1);
    protocol->SetInput(13, true);  // motors on now: only a reset
    TestSupport::LogCapture log;
    Cycles(1);
    EXPECT_TRUE(log.Contains("PLCInterface: Reset"));
    EXPECT_EQ(protocol->CallsNamed("EnableMotors").size(), 1u);
}

TEST_F(LoopIOTest, StatusOutputsFollowTheDriveAndTheProgram) {
    SetPLC([](PLCInterfaceNumbers& plc) {
        plc.NoFaultNumber = 40;
        plc.FaultNumber = 41;
        plc.ProgramRunningNumber = 42;
        plc.ProgramNotRunningNumber = 43;
        plc.RobotIsReferenced = 44;
    });
    protocol->SetReferencing(true, true);
    Cycles(2);
    EXPECT_TRUE(Live().DOut[40]);
    EXPECT_FALSE(Live().DOut[41]);
    EXPECT_FALSE(Live().DOut[42]);
    EXPECT_TRUE(Live().DOut[43]);
    EXPECT_TRUE(Live().DOut[44]);
    protocol->SetErrorText("OverCurrent");
    Cycles(2);
    EXPECT_FALSE(Live().DOut[40]);
    EXPECT_TRUE(Live().DOut[41]);
    EXPECT_FALSE(Live().DOut[43]);
}

TEST_F(LoopIOTest, ShutdownEdgeLeavesThePowerOffToAnotherThread) {
    std::mutex mutex;
    std::vector<std::string> commands;
    std::thread::id ranOn;
    Shutdown::SetCommandRunner([&](const std::string& command) {
        std::lock_guard<std::mutex> lock(mutex);
        commands.push_back(command);
        ranOn = std::this_thread::get_id();
        return 0;
    });
    auto ran = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return commands;
    };
    SetPLC([](PLCInterfaceNumbers& plc) { plc.ShutdownNumber = 14; });
    TestSupport::LogCapture log;
    Press(14);
    EXPECT_TRUE(log.Contains("PLCInterface: Shutting down the system"));
    EXPECT_TRUE(ran().empty());  // nothing ran on the loop
    // The delivery hands it to the shut-down's own thread and returns.
    master.Core().Outbox().Deliver();
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return !ran().empty() && !master.Core().Outbox().IsShutdownRunning(); },
                                       20000, 5));
    Shutdown::SetCommandRunner(nullptr);
    EXPECT_EQ(ran(), std::vector<std::string>{"systemctl poweroff"});
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(Notes(), std::vector<std::string>{"PLC: Shutdown"});
}

TEST_F(LoopIOTest, DelayedBrakeReleasesOnceTheDelayPassedWithTheDrivesReady) {
    master.SetBrake(true, false);
    Cycles(10);  // 200 ms of 300: not yet
    EXPECT_FALSE(Live().DOut[5]);
    protocol->SetErrorText("switched_on");  // not ready, but no reset either
    Cycles(10);  // past the delay, the drives not ready
    EXPECT_FALSE(Live().DOut[5]);
    EXPECT_TRUE(Safety().BrakeReleasePending());
    protocol->SetErrorText("NoError");
    Cycles(2);
    EXPECT_TRUE(Live().DOut[5]);
    EXPECT_FALSE(Safety().BrakeReleasePending());
}

}  // namespace
