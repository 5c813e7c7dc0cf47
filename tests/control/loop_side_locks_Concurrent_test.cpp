// The loop's own calls into shared master code (an interpreter error raised in its cycle,
// an EM67 step) take the loop's side: a thread that holds a lock those paths take for a
// command does not hold the cycle.

#include "loop_test_fixture.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ControlTest {
namespace {

class LoopSideLocks : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        if (IsSkipped()) return;
        InitPlannedGantry();
    }
    void TearDown() override {
        std::error_code ec;
        if (!program.empty()) std::filesystem::remove(program, ec);
        LoopTest::TearDown();
    }

    template <typename... Mutex>
    bool CycleWhileAnotherThreadHolds(Mutex&... mutexes) {
        return CyclesWhileAnotherThreadHolds([this] { Cycles(1); }, mutexes...);
    }
    // The main program, one long wait, loaded.
    void LoadLongWait() {
        program = LogSingleton::instance()->get_rootPath() + "Data/Programs/LoopSideLocks.xml";
        WriteText(program,
                  "<?xml version=\"1.0\"?>\n<Program>\n  <Wait Nr=\"1\" Type=\"Time\" Seconds=\"100000\" />\n"
                  "</Program>\n");
        ASSERT_EQ(master.GetProgramControl().Main().LoadProgramSynchronous("LoopSideLocks.xml", true), 0);
    }
    // The same, running.
    void RunLongWait() {
        ASSERT_NO_FATAL_FAILURE(LoadLongWait());
        IPO& main = master.GetProgramControl().Main();
        main.Start();
        Cycles(2);
        ASSERT_TRUE(main.IsReplayRunning());
    }
    // Posts a halt from the cycle's side while a command holds the interpreter: the next
    // cycle carries it out.
    void PostWhileTheInterpreterIsBusy(const std::function<void(IPO&)>& post) {
        IPO& main = master.GetProgramControl().Main();
        std::atomic<bool> locked{false};
        std::atomic<bool> posted{false};
        std::thread command([&] {
            std::unique_lock<std::mutex> busy = main.InterpreterLock();
            busy.lock();
            locked.store(true);
            while (!posted.load()) std::this_thread::yield();
        });
        while (!locked.load()) std::this_thread::yield();
        post(main);
        posted.store(true);
        command.join();
    }

    std::string program;
};

// An error of the loop's carried out in its cycle writes the on-error outputs in that same
// cycle, not as requests, while a reader holds the published state and a writer the
// on-error settings.
TEST_F(LoopSideLocks, AnErrorInTheCycleSetsTheOnErrorOutputsInThatCycle) {
    master.Core().TargetStates().SetOnError(3, DOutTrue);
    master.Core().TargetStates().SetOnError(4, DOutFalse);
    const Control::CommandResult on = master.SetManualDOut(4, true);
    ASSERT_TRUE(on.IsDone()) << on.reason;
    Cycles(2);  // the request applied, the on-error states copied by the loop
    ASSERT_TRUE(Live().DOut[4]);
    ASSERT_FALSE(Live().DOut[3]);
    ASSERT_NO_FATAL_FAILURE(RunLongWait());
    IPO& main = master.GetProgramControl().Main();
    PostWhileTheInterpreterIsBusy([](IPO& ipo) { ipo.PostErrorState(IPO::STOP_ERROR, true, "test error"); });
    ASSERT_FALSE(Live().DOut[3]) << "not carried out yet";

    TestSupport::LogCapture log;
    std::unique_lock<std::mutex> publish = master.Core().Exchange().PublishLock();
    EXPECT_TRUE(CycleWhileAnotherThreadHolds(publish,
                                             master.Core().TargetStates().WritersMutex()))
        << "the cycle waited for a lock another thread held";
    EXPECT_FALSE(main.IsReplayRunning());
    master.Core().Outbox().Deliver();  // the loop's lines leave through its outbox
    EXPECT_TRUE(log.Contains("RobotMaster: Resetting DOuts on error (IPOError)")) << log.Joined();
    EXPECT_TRUE(Live().DOut[3]);
    EXPECT_FALSE(Live().DOut[4]);
    EXPECT_EQ(Requests().dout[3].load(), LoopRequests::kNone);
    EXPECT_EQ(Requests().dout[4].load(), LoopRequests::kNone);
}

// An EM67 step finding the command mutex taken is put off by a cycle, never waited for.
TEST_F(LoopSideLocks, AnEm67StepIsPutOffWhileACommandHoldsTheMutex) {
    TalvoStateMachine::StateMachineSGM& machine = master.EM67().GetStateMachine();
    machine.Init();
    Cycles(1);
    ASSERT_EQ(machine.GetState(), TalvoStateMachine::StateMachineSGM::StateStart);
    ASSERT_EQ(machine.GetSubStep(), 1) << "the first step ran";
    // Back to the first sub-step, active again.
    machine.Stop();
    machine.Init();
    ASSERT_EQ(machine.GetSubStep(), 0);
    std::unique_lock<std::recursive_mutex> commands = master.CommandMutexLock();
    EXPECT_TRUE(CycleWhileAnotherThreadHolds(commands))
        << "the step waited for the command mutex";
    EXPECT_EQ(machine.GetSubStep(), 0) << "the step ran without the mutex";
    Cycles(1);
    EXPECT_EQ(machine.GetSubStep(), 1);
}

// A stop of the main program carried out in the cycle ends an active EM67 machine on the
// loop's side: its outputs written and the saved motion mode back in that cycle, while
// other threads hold the published state and the brake settings a command would wait for.
TEST_F(LoopSideLocks, AStopInTheCycleEndsTheEm67MachineInThatCycle) {
    TalvoStateMachine::StateMachineSGM& machine = master.EM67().GetStateMachine();
    const int operationMode = TalvoStateMachine::StateMachineSGM::kOutputOperationMode;
    ASSERT_NO_FATAL_FAILURE(RunLongWait());
    // Armed from the Cartesian base mode, which it saves; the Auto input only for the arming.
    master.Jog().SetMotionMode(MOTION_ROBOT_CART_BASE);
    SetUpLive([](DataTypes::RobotState& live) { live.DIn[TalvoStateMachine::StateMachineSGM::kInputAuto] = true; });
    const Control::CommandResult armed = master.EM67().StartStopEM67FSM();
    ASSERT_TRUE(armed.IsDone()) << armed.reason;
    const Control::CommandResult on = master.SetManualDOut(operationMode, true);
    ASSERT_TRUE(on.IsDone()) << on.reason;
    Cycles(1);
    ASSERT_TRUE(machine.IsActive());
    ASSERT_TRUE(Live().DOut[operationMode]);
    ASSERT_EQ(master.Jog().GetMotionMode(), MOTION_FSM);

    PostWhileTheInterpreterIsBusy([](IPO& ipo) { ipo.PostStop(IPO::STOP_USER, ""); });
    ASSERT_TRUE(machine.IsActive()) << "not carried out yet";
    std::unique_lock<std::mutex> publish = master.Core().Exchange().PublishLock();
    EXPECT_TRUE(CycleWhileAnotherThreadHolds(publish,
                                             master.Core().Brakes().WritersMutex()))
        << "the cycle waited for a lock another thread held";
    EXPECT_FALSE(master.GetProgramControl().Main().IsReplayRunning());
    EXPECT_FALSE(machine.IsActive());
    EXPECT_FALSE(Live().DOut[operationMode]);
    EXPECT_EQ(Requests().dout[operationMode].load(), LoopRequests::kNone);
    EXPECT_EQ(master.Jog().GetMotionMode(), MOTION_ROBOT_CART_BASE);
}

// What the loop reports to the program variables (the pose every cycle, the run states as
// they change) goes through values of its own: a client holding the variables' lock (a VAR
// request, a program load, the Modbus server) does not hold the cycle, and the next lookup
// finds what the loop reported meanwhile.
TEST_F(LoopSideLocks, CyclesReportPoseAndRunStateWhileAClientHoldsTheProgramVariables) {
    Programs::ProgramMemory& memory = master.GetProgramControl().Memory();
    ASSERT_NO_FATAL_FAILURE(LoadLongWait());
    IPO& main = master.GetProgramControl().Main();
    Cycles(1);
    ASSERT_DOUBLE_EQ(memory.GetVariable("#programrunning").value, 0.0);
    std::unique_lock<PriorityInheritanceMutex> variables = memory.ClientLock();
    EXPECT_TRUE(CyclesWhileAnotherThreadHolds(
        [&] {
            main.Start();
            Cycles(3);
        },
        variables))
        << "the cycle waited for the program variables' lock";
    ASSERT_TRUE(main.IsReplayRunning());
    EXPECT_DOUBLE_EQ(memory.GetVariable("#programrunning").value, 1.0);
    const Programs::MemoryPosition position = memory.GetVariable("#position");
    for (int j = 0; j < 6; ++j) EXPECT_FLOAT_EQ(position.state.jointSet[j], Live().jointSet[j]) << j;
    EXPECT_TRUE(position.state.pose.Equals(Live().pose, 1e-4f));
}

// A change of the PLC trigger list is taken by the loop only when the list's mutex is free:
// held by a command, the cycle runs on with its copy and takes the change a cycle later.
TEST_F(LoopSideLocks, ATriggerListChangeIsTakenOnceItsMutexIsFree) {
    Cycles(1);
    master.Core().Triggers().Add(PLCTrigger::PLCInterfaceTrigger(true, PLCTrigger::PLCInterfaceTrigger::DIn, 3,
                                                          PLCTrigger::PLCInterfaceTrigger::Program, "pick.xml"));
    EXPECT_TRUE(CycleWhileAnotherThreadHolds(master.Core().Triggers().WritersMutex()))
        << "the cycle waited for the trigger list's mutex";
}

}  // namespace
}  // namespace ControlTest
