// Commands from several threads at once while the master's loop runs: every hardware call
// of a command thread happens under an acknowledged hold, and (under ThreadSanitizer) no
// data race is reported.

#include "master_command_fixture.h"
#include "testsupport/RobotFileInUse.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

using namespace ControlTest;

namespace {

struct LoopSetting {
    int cycleMs;
    int timingMode;
    int rounds;
};

class MasterCommandsConcurrent : public MasterCommandTest,
                                 public ::testing::WithParamInterface<LoopSetting> {};

}  // namespace

TEST_P(MasterCommandsConcurrent, CommandsFromFourThreadsDuringTheLoop) {
    const LoopSetting setting = GetParam();
    protocol->RecordCycleCalls(false);
    SetBrakeOutput(*master, 5);
    TestSupport::ChangeRobotFile(*master, [](RobotFileSettings& file) { file.zeroTorqueAllowed[2] = true; });
    Config().jointMaxVelocity[6] = 30.0;
    protocol->SetCounts(6, 1);
    StartLoop(setting.cycleMs, setting.timingMode);

    std::vector<std::thread> threads;
    // What a command comes to here depends on what the other threads did just before (a
    // program start, the brake, the drives' state): only the signal and override writes
    // have one answer. The test judges the holds, not the outcomes.
    threads.emplace_back([&] {  // drive commands
        for (int i = 0; i < setting.rounds; ++i) {
            (void)master->Reset();
            (void)master->EnableMotors(true);
            (void)master->ReferenceAllJoints();
            (void)master->ResetAllJointsToZero();
            (void)master->ZeroTorque().SetZeroTorqueMode(i % 2 == 0);
        }
    });
    threads.emplace_back([&] {  // I/O, jog and state readers
        for (int i = 0; i < setting.rounds * 20; ++i) {
            (void)master->SetManualDOut(i % 64, i % 3 == 0);
            EXPECT_TRUE(master->SetGlobalSignal(i % 100, i % 2 == 0).IsDone());
            float jog[9] = {static_cast<float>(i % 7), 0, 0, 0, 0, 0, 0, 0, 0};
            master->Jog().SetJogValues(jog);
            if (i % 5 == 0) (void)master->Jog().ToggleMotionMode();
            if (i % 11 == 0) master->Jog().SetMotionMode(MOTION_ROBOT_JOINT);
            EXPECT_TRUE(master->Jog().SetOverride(static_cast<float>(i % 100)).IsDone());
            (void)master->SetGripperPosition(static_cast<float>(i % 100));
            const DataTypes::RobotState state = master->Core().GetRobotState();
            EXPECT_GE(state.errorText.size(), 0u);
            master->Jog().IsMoving();
        }
    });
    threads.emplace_back([&] {  // configuration
        for (int i = 0; i < setting.rounds * 5; ++i) {
            master->Core().Triggers().Add(PLCTrigger::PLCInterfaceTrigger(true, PLCTrigger::SignalDIn, i % 64,
                                                                  PLCTrigger::TargetProgram, "t.xml"));
            if (i % 8 == 7) master->Core().Triggers().Clear();
            EXPECT_LE(master->Core().Triggers().Get().size(), 10u);
            master->Core().AxisSlots().Set(ExternalAxis(i % 3, "track", ExternalAxis::Position));
            if (master->Core().AxisSlots().Has(i % 3)) {
                try {
                    master->Core().AxisSlots().Get(i % 3);
                } catch (const std::exception&) {
                    // removed meanwhile by ClearExternalAxes below
                }
            }
            if (i % 4 == 3) master->Core().AxisSlots().Clear();
            master->SetBrake(i % 2 == 0, i % 3 == 0);
            master->Core().TargetStates().SetOnError(i % 64, DOutTrue);
        }
    });
    threads.emplace_back([&] {  // program control with load bursts
        for (int i = 0; i < setting.rounds; ++i) {
            for (int k = 0; k < 3; ++k) {
                master->GetProgramControl().LoadProgramAndStartAsync("burst" + std::to_string(k) + ".xml", IPO::STOP_PLC);
            }
            (void)master->StartProgram();
            (void)master->PauseProgram(IPO::STOP_USER);
            (void)master->StopProgram(IPO::STOP_USER);
            (void)master->Velocities().SetVelocities(10.0f, 0.0f, 0.0f);
            float e1, e2, e3;
            master->Velocities().GetVelocities(e1, e2, e3);
            master->CheckRunStateChanged();
        }
    });
    for (auto& t : threads) t.join();

    master->StopMainLoop();
    for (const auto& call : protocol->Calls()) {
        EXPECT_TRUE(call.held) << call.name;
        EXPECT_TRUE(call.acknowledged) << call.name;
        EXPECT_FALSE(call.onLoopThread) << call.name;
    }
    EXPECT_EQ(master->Core().Holds().Acknowledged(), master->Core().Holds().Requested());
    EXPECT_FALSE(master->Core().Holds().IsHeld());
}

// Loads by name from an HVP-like thread and from the Modbus-like requests at once, while the
// loop runs the interpreters: each ends with one of the named programs loaded.
TEST_F(MasterCommandTest, NamedLoadsConcurrentFromClientsWhileTheLoopRuns) {
    const std::string programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
    const std::vector<std::string> names = {"n0.xml", "n1.xml", "n2.xml"};
    for (const auto& name : names) WriteWaitProgram(programs + name);
    InitPathGenerators();
    StartLoop(4, 1);
    std::thread hvp([&] {
        for (int i = 0; i < 6; ++i) {
            master->GetProgramControl().LoadProgramByName(names[i % 3]);
            master->GetProgramControl().LoadLogicProgramByName(names[(i + 1) % 3]);
        }
    });
    std::thread plc([&] {
        for (int i = 0; i < 30; ++i) {
            master->GetProgramControl().RequestLoadByName(i % 2 == 1, names[i % 3]);
            master->GetProgramControl().RequestLoadByName(false, "../x.xml");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    hvp.join();
    plc.join();
    IPO& main = master->GetProgramControl().Main();
    IPO& logic = master->GetProgramControl().Logic();
    auto settled = [&](IPO& ipo) {
        return WaitFor([&] { return !ipo.IsLoading() && ipo.IsProgramLoaded(); }, 10000);
    };
    // The worker's last loads may still run: wait for both, then stop everything.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(settled(main));
    EXPECT_TRUE(settled(logic));
    master->StopMainLoop();
    for (IPO* ipo : {&main, &logic}) {
        EXPECT_NE(std::find(names.begin(), names.end(), ipo->GetLoadedProgramName()), names.end())
            << ipo->GetLoadedProgramName();
    }
    logic.Stop(IPO::STOP_USER, "");
    std::error_code ec;
    std::filesystem::remove_all(programs, ec);
}

INSTANTIATE_TEST_SUITE_P(Loop, MasterCommandsConcurrent,
                         ::testing::Values(LoopSetting{4, 1, 6}, LoopSetting{200, 2, 2}),
                         [](const ::testing::TestParamInfo<LoopSetting>& info) {
                             return "Cycle" + std::to_string(info.param.cycleMs) + "msMode" +
                                    std::to_string(info.param.timingMode);
                         });
