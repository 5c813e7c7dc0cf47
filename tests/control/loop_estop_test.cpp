// The robot loop's safety paths on the real robot master and the recording protocol: an open
// e-stop circuit stops motion and refuses every start until a reset, joint targets past a
// soft limit are refused before anything moves, and stops the loop raises take effect in
// the cycle that raises them whatever another thread holds.

#include "control/commands/OperatorCommands.h"
#include "control/commands/RobotMaster.h"
#include "loop_test_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <tuple>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ControlTest {
namespace {

constexpr int kEStopInput = 7;   // the test robot's "EStopMonitoring DInChannel"
constexpr int kBrakeOutput = 5;  // its "Brake DOutChannel"
constexpr int kPlayInput = 12;
constexpr const char* kRefusal = "requested but E-Stop detected";
constexpr const char* kNotRead = "requested but E-Stop input not read yet";
constexpr const char* kChangeRefusal = "RobotMaster: E-Stop or brake channel change requested but E-Stop detected";
constexpr const char* kEStopLine = "RobotMaster: ***** ESTOP DETECTED! ***** Resetting outputs and applying brake!";

// A gantry whose programs are planned; the protocol keeps the set-points it was sent.
class SafetyTest : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        if (IsSkipped()) return;
        InitPlannedGantry();
        master.Core().TargetStates().SetOnError(4, DOutTrue);
        programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
    }
    void TearDown() override {
        if (!programs.empty()) {
            std::error_code ec;
            for (const std::string& name : written) std::filesystem::remove(programs + name, ec);
        }
        LoopTest::TearDown();
    }

public:
    // A program of one motion element; loaded into the main interpreter.
    void LoadProgram(const std::string& name, const std::string& element) {
        WriteText(programs + name, "<?xml version=\"1.0\"?>\n<Program>\n  " + element + "\n</Program>\n");
        written.push_back(name);
        ASSERT_EQ(master.GetProgramControl().Main().LoadProgramSynchronous(name, true), 0);
    }
    void LoadRun() {
        LoadProgram("SafetyRun.xml",
                    "<Joint Nr=\"1\" a1=\"200\" a2=\"100\" a3=\"50\" velPercent=\"50\" acc=\"50\" smooth=\"0\" "
                    "AbortCondition=\"false\" />");
    }
    // Cycles until a1 changes (a plan arrives on its planning thread), at most a few seconds.
    bool CyclesUntilMoving() {
        const float start = Live().jointSet[0];
        return WaitFor([&] {
            Cycles(1);
            return Live().jointSet[0] != start;
        });
    }
    // Cycles until the brake output has gone out released (within some seconds of loop time).
    bool CyclesUntilBrakeReleased() {
        for (int i = 0; i < 500; ++i) {
            Cycles(1);
            if (Live().DOut[kBrakeOutput] && master.Core().Loop().Outputs().BrakeReleasedSent()) return true;
        }
        return false;
    }
    // The set-points sent in the next n cycles all equal the live ones now.
    void ExpectNoSetPointChange(int n) {
        const std::array<float, 9> held = SetPointNow();
        for (int i = 0; i < n; ++i) {
            Cycles(1);
            EXPECT_EQ(SetPointNow(), held) << "cycle " << i;
        }
        for (const auto& sent : protocol->SentSetPoints(n)) EXPECT_EQ(sent, held);
    }
    std::array<float, 9> SetPointNow() {
        std::array<float, 9> out{};
        std::copy(std::begin(Live().jointSet), std::end(Live().jointSet), out.begin());
        return out;
    }
    void OpenCircuit() { protocol->SetInput(kEStopInput, false); }
    void CloseCircuit() { protocol->SetInput(kEStopInput, true); }
    void PressPlay() { Press(kPlayInput); }

    void JogAll(float percent) {
        float jog[RobotMaster::kNrJoints];
        std::fill(std::begin(jog), std::end(jog), percent);
        master.Jog().SetJogValues(jog);
    }
    std::string WriteRobotFile(const std::string& type, const std::string& xml) { return WriteRobot(type, xml); }
    std::string RobotFilePath(const std::string& relative) const { return FullPath(relative); }

protected:

    std::string programs;
    std::vector<std::string> written;
};

// Another thread holds a lock from construction until Release (or the end of the scope).
template <typename Mutex>
class HeldElsewhere {
public:
    explicit HeldElsewhere(Mutex& mutex)
        : thread([this, &mutex] {
              std::lock_guard<Mutex> held(mutex);
              std::unique_lock<std::mutex> lock(m);
              holding = true;
              cv.notify_all();
              cv.wait(lock, [this] { return release; });
          }) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return holding; });
    }
    ~HeldElsewhere() { Release(); }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        if (thread.joinable()) thread.join();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool holding = false;
    bool release = false;
    std::thread thread;
};

// Where the e-stop stands when a start or motion request arrives.
enum class EStop { Closed, OpenAtPowerUp, OpenedDuringRun, ClosedAgainWithoutReset, ClosedAndReset };

const char* Name(EStop s) {
    switch (s) {
        case EStop::Closed: return "closed";
        case EStop::OpenAtPowerUp: return "open at power-up";
        case EStop::OpenedDuringRun: return "opened during a run";
        case EStop::ClosedAgainWithoutReset: return "closed again without reset";
        case EStop::ClosedAndReset: return "closed again and reset";
    }
    return "";
}

// Every way a start or a motion reaches the robot master; what it answered (none for the
// PLC's, which has nobody to tell).
using Answer = std::optional<Control::CommandResult>;
struct Source {
    const char* name;
    std::function<Answer(SafetyTest&, RobotMaster&, TestSupport::LogCapture&)> request;
};

const std::vector<Source>& Sources() {
    static const std::vector<Source> sources = {
        {"OperatorCode2",  // console 5, panel start button, HVP StartProgram, Modbus coil 122
         [](SafetyTest&, RobotMaster& m, TestSupport::LogCapture&) {
             return Answer(
                 ExecuteOperatorCommand(m, OperatorCommandHooks{}, m.Core().GetRobotState(), OperatorCommand{2, 0, 0.0f}));
         }},
        {"PlcPlay",
         [](SafetyTest& t, RobotMaster&, TestSupport::LogCapture&) {
             t.PressPlay();
             return Answer();
         }},
        {"PlcTrigger",  // load and start
         [](SafetyTest&, RobotMaster& m, TestSupport::LogCapture& log) {
             const int starts = log.Count("Starting Program");
             const int refusals = log.Count(kRefusal);
             m.GetProgramControl().LoadProgramAndStartAsync("SafetyRun.xml", IPO::STOP_PLC);
             // The worker loads, then starts or refuses.
             EXPECT_TRUE(WaitFor(
                 [&] { return log.Count("Starting Program") > starts || log.Count(kRefusal) > refusals; }));
             return Answer();
         }},
        {"DirectMove",  // HVP Move, Modbus move coils
         [](SafetyTest&, RobotMaster& m, TestSupport::LogCapture&) {
             const float target[9] = {150, 80, 40, 0, 0, 0, 0, 0, 0};
             return Answer(m.StartDirectMove(RobotMaster::DirectMove::Joint, target, 50.0f, "Test: Move Joint"));
         }},
    };
    return sources;
}

class EStopTable : public SafetyTest, public ::testing::WithParamInterface<std::tuple<int, EStop>> {
protected:
    // Brings the e-stop into state s; the program is loaded (and, for a run, started).
    void Enter(EStop s) {
        if (s == EStop::OpenAtPowerUp) {
            OpenCircuit();
            Cycles(1);
            return;
        }
        Cycles(1);  // the first reading: closed
        if (s == EStop::Closed) return;
        if (s == EStop::OpenedDuringRun) {
            const Control::CommandResult started = master.StartProgram();
            ASSERT_TRUE(started.IsDone()) << started.reason;
            ASSERT_TRUE(CyclesUntilMoving());
        }
        OpenCircuit();
        Cycles(1);
        if (s == EStop::OpenedDuringRun) return;
        CloseCircuit();
        Cycles(1);
        if (s == EStop::ClosedAgainWithoutReset) return;
        // Reset and enable, as the operator does: the brake lifts after its delay.
        const Control::CommandResult reset = master.Reset();
        ASSERT_TRUE(reset.IsDone()) << reset.reason;
        Cycles(1);
        const Control::CommandResult enabled = master.EnableMotors(true);
        ASSERT_TRUE(enabled.IsDone()) << enabled.reason;
        ASSERT_TRUE(CyclesUntilBrakeReleased());
    }
};

TEST_P(EStopTable, StartsRunOnlyWhileTheEStopIsClosedAndReset) {
    const Source& source = Sources()[static_cast<std::size_t>(std::get<0>(GetParam()))];
    const EStop state = std::get<1>(GetParam());
    SetPLC([](PLCInterfaceNumbers& plc) { plc.PlayNumber = kPlayInput; });
    LoadRun();
    TestSupport::LogCapture log;
    Enter(state);
    const bool allowed = state == EStop::Closed || state == EStop::ClosedAndReset;
    EXPECT_EQ(master.Guard().IsEStopLatched(), !allowed);
    const int refusals = log.Count(kRefusal);
    const Answer answer = source.request(*this, master, log);
    if (answer) {
        EXPECT_EQ(answer->outcome, allowed ? Control::CommandResult::Outcome::Done
                                           : Control::CommandResult::Outcome::Refused)
            << answer->reason;
    }
    if (allowed) {
        EXPECT_TRUE(CyclesUntilMoving()) << "the request did not move the robot";
        EXPECT_EQ(log.Count(kRefusal), 0);
    } else {
        EXPECT_EQ(log.Count(kEStopLine), 1);
        EXPECT_FALSE(master.Core().GetRobotState().DOut[kBrakeOutput]);  // brake engaged
        EXPECT_TRUE(master.Core().GetRobotState().DOut[4]);              // its on-error state
        EXPECT_EQ(log.Count(kRefusal), refusals + 1) << "one line per request";
        EXPECT_FALSE(master.GetProgramControl().Main().IsReplayRunning());
        EXPECT_FALSE(master.GetProgramControl().MoveTo().IsReplayRunning());
        ExpectNoSetPointChange(10);
    }
    EXPECT_TRUE(master.StopProgram(IPO::STOP_USER).IsDone());
}

std::string TableName(const ::testing::TestParamInfo<std::tuple<int, EStop>>& info) {
    std::string state = Name(std::get<1>(info.param));
    for (char& ch : state) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return std::string(Sources()[static_cast<std::size_t>(std::get<0>(info.param))].name) + "_" + state;
}

INSTANTIATE_TEST_SUITE_P(EveryStartSource, EStopTable,
                         ::testing::Combine(::testing::Range(0, 4),
                                            ::testing::Values(EStop::Closed, EStop::OpenAtPowerUp,
                                                              EStop::OpenedDuringRun, EStop::ClosedAgainWithoutReset,
                                                              EStop::ClosedAndReset)),
                         TableName);

TEST_F(SafetyTest, OpeningDuringARunPausesInTheCycleThatSeesItAndHoldsTheSetPoint) {
    LoadRun();
    Cycles(1);
    const Control::CommandResult started = master.StartProgram();
    ASSERT_TRUE(started.IsDone()) << started.reason;
    ASSERT_TRUE(CyclesUntilMoving());
    JogAll(100.0f);
    const std::array<float, 9> before = SetPointNow();
    TestSupport::LogCapture log;
    OpenCircuit();
    Cycles(1);
    EXPECT_EQ(SetPointNow(), before) << "the cycle that read the open input moved on";
    IPO& main = master.GetProgramControl().Main();
    EXPECT_EQ(main.GetRunState(), IPO::RUNSTATE_PAUSED);
    EXPECT_EQ(main.GetLastStopReason(), IPO::STOP_PLC);
    for (int i = 0; i < RobotMaster::kNrJoints; ++i) EXPECT_EQ(Inputs().jogValues[i].load(), 0.0f) << i;
    EXPECT_EQ(log.Count(kEStopLine), 1);
    ExpectNoSetPointChange(20);

    // Jog input while it stands open moves nothing and says so once.
    for (int i = 0; i < 5; ++i) {
        JogAll(100.0f);
        Cycles(1);
    }
    EXPECT_EQ(SetPointNow(), before);
    EXPECT_EQ(std::count(Notes().begin(), Notes().end(), "Cannot jog while E-Stop detected"), 1);
}

TEST_F(SafetyTest, ASilentEStopModuleBrakesTheMotionToRestThenEngagesTheBrake) {
    // The e-stop's module falls silent while the robot moves: latched at once (starts are
    // refused), the motion runs down within its limits, and only at rest the outputs go to
    // their on-error states and the brake engages. Its answers back reading the circuit open
    // hold the set-point at once.
    constexpr double kDt = 0.020;
    struct Case {
        const char* name;
        bool jog;
        bool readsOpenMeanwhile;
        double acceleration;  // the bound of the braking: JointAccelerations, or the jog's deceleration
    };
    const Case cases[] = {
        {"program", false, false, 400.0},
        {"joint jog", true, false, 361.0},
        {"program, then read open", false, true, 400.0},
    };
    LoadRun();
    Cycles(1);  // the first reading: closed
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture log;
        if (c.jog) {
            JogAll(100.0f);
            ASSERT_TRUE(CyclesUntilMoving());
        } else {
            ASSERT_TRUE(master.StartProgram().IsDone());
            ASSERT_TRUE(CyclesUntilMoving());
        }
        Cycles(10);
        std::vector<std::array<float, 9>> path{SetPointNow()};
        protocol->inputsSilent.store(true);
        Cycles(1);
        path.push_back(SetPointNow());
        EXPECT_EQ(log.Count("ESTOP DETECTED! ***** Braking to rest, then resetting outputs and applying brake! "
                            "(E-Stop input DIn 8: its I/O module is not answering)"),
                  1);
        EXPECT_TRUE(master.Guard().IsEStopLatched());
        EXPECT_TRUE(master.StartProgram().IsRefused());
        EXPECT_EQ(log.Count(kRefusal), 1) << "starts are refused while it brakes";
        if (c.readsOpenMeanwhile) {
            Cycles(2);
            protocol->inputsSilent.store(false);
            OpenCircuit();
            Cycles(1);
            EXPECT_EQ(log.Count(kEStopLine), 1);
            EXPECT_FALSE(Live().DOut[kBrakeOutput]) << "held and braked at once";
            ExpectNoSetPointChange(10);
        } else {
            // Braking: the set-points run on, every step within the bound, the brake released.
            int moving = 0;
            for (int i = 0; i < 200; ++i) {
                Cycles(1);
                path.push_back(SetPointNow());
                const auto& a = path[path.size() - 3];
                const auto& b = path[path.size() - 2];
                const auto& d = path.back();
                if (d == b) break;
                ++moving;
                EXPECT_TRUE(Live().DOut[kBrakeOutput]) << "brake released while braking, cycle " << i;
                for (int j = 0; j < 3; ++j) {
                    const double acc = std::fabs(double(d[j]) - 2.0 * b[j] + a[j]) / (kDt * kDt);
                    EXPECT_LE(acc, c.acceleration * 1.15) << "joint " << j << ", cycle " << i;
                }
            }
            EXPECT_GE(moving, 3) << "no dead stop";
            Cycles(1);
            EXPECT_EQ(log.Count("RobotMaster: E-Stop input's module silent: at rest, resetting outputs and applying "
                                "brake"),
                      1);
            EXPECT_FALSE(Live().DOut[kBrakeOutput]);
            EXPECT_TRUE(Live().DOut[4]) << "its on-error state";
            EXPECT_FALSE(master.GetProgramControl().Main().IsReplayRunning());
            ExpectNoSetPointChange(10);
        }
        // Back to work: answers closed, reset, enabled, brake released.
        JogAll(0.0f);
        protocol->inputsSilent.store(false);
        CloseCircuit();
        Cycles(1);
        EXPECT_TRUE(master.StopProgram(IPO::STOP_USER).IsDone());
        ASSERT_TRUE(master.Reset().IsDone());
        Cycles(2);
        ASSERT_FALSE(master.Guard().IsEStopLatched());
        ReleaseBrake();
        Cycles(1);
    }
}

TEST_F(SafetyTest, ClosingReleasesNothingTheOperatorsResetAndEnableDo) {
    protocol->motorsEnabled.store(true);
    Cycles(1);
    OpenCircuit();
    Cycles(2);
    EXPECT_FALSE(Live().DOut[kBrakeOutput]);
    TestSupport::LogCapture log;

    EXPECT_TRUE(master.EnableMotors(true).IsRefused());  // refused while open
    EXPECT_EQ(log.Count("RobotMaster: Enable requested but E-Stop detected"), 1);
    const Control::CommandResult openReset = master.Reset();  // the circuit is open: the reset releases nothing
    EXPECT_TRUE(openReset.IsDone()) << openReset.reason;
    Cycles(2);
    EXPECT_TRUE(master.Guard().IsEStopLatched());

    CloseCircuit();
    Cycles(50);
    EXPECT_TRUE(master.Guard().IsEStopLatched());
    EXPECT_FALSE(Safety().BrakeReleasePending());
    EXPECT_FALSE(Live().DOut[kBrakeOutput]);

    const Control::CommandResult reset = master.Reset();
    ASSERT_TRUE(reset.IsDone()) << reset.reason;
    Cycles(1);
    EXPECT_FALSE(master.Guard().IsEStopLatched());
    EXPECT_TRUE(log.Contains("RobotMaster: E-Stop released"));
    // The drives stayed enabled: the brake lifts after its delay.
    EXPECT_TRUE(Safety().BrakeReleasePending());
}

TEST_F(SafetyTest, AnInputOpenAtPowerUpIsLoggedAndHandled) {
    OpenCircuit();
    SetUpLive([](DataTypes::RobotState& live) { live.DOut[kBrakeOutput] = true; });
    TestSupport::LogCapture log;
    Cycles(3);
    EXPECT_EQ(log.Count(kEStopLine), 1);
    EXPECT_TRUE(Live().DOut[4]);
    EXPECT_FALSE(Live().DOut[kBrakeOutput]);
    EXPECT_TRUE(master.Guard().IsEStopLatched());
}

TEST_F(SafetyTest, OtherMotionRequestsAreRefusedWhileTheEStopIsLatched) {
    protocol->motorsEnabled.store(true);
    Cycles(1);
    OpenCircuit();
    Cycles(1);
    CloseCircuit();
    Cycles(1);  // closed again, not reset
    TestSupport::LogCapture log;
    const std::vector<std::pair<const char*, std::function<Answer()>>> requests = {
        {"RobotMaster: Reference all requested but E-Stop detected", [&] { return Answer(master.ReferenceAllJoints()); }},
        {"RobotMaster: Reference joint requested but E-Stop detected", [&] { return Answer(master.ReferenceJoint(0)); }},
        {"RobotMaster: Align motors requested but E-Stop detected", [&] { return Answer(master.AlignMotors()); }},
        {"RobotMaster: EM67 start requested but E-Stop detected", [&] { return Answer(master.EM67().StartStopEM67FSM()); }},
        {"RobotMaster: External axis velocities requested but E-Stop detected",
         [&] { return Answer(master.Velocities().SetVelocities(1.0f, 0.0f, 0.0f)); }},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.first);
        const Answer answer = r.second();
        EXPECT_EQ(log.Count(r.first), 1);
        // The refusal's reason is its line without the name of the part that logged it.
        if (answer) {
            EXPECT_TRUE(answer->IsRefused());
            EXPECT_EQ("RobotMaster: " + answer->reason, r.first);
        }
    }
    EXPECT_TRUE(protocol->CallsNamed("ReferenceSingleJoint").empty());
    EXPECT_TRUE(protocol->CallsNamed("AlignMotors").empty());
    ExpectNoSetPointChange(5);
}

TEST_F(SafetyTest, ConcurrentBrakeAndEStopSettingsChangeWhileTheLoopRuns) {
    // The configuration thread switches the brake and e-stop channels on and off while the
    // loop cycles: the loop takes them whole, never a channel of one value with the check
    // of another (a -1 read after a valid check would index DIn[-1]).
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop.load()) Cycles(1);
    });
    for (int i = 0; i < 2000; ++i) {
        BrakeSettings s;
        s.brakeDOutChannel = i % 2 == 0 ? kBrakeOutput : -1;
        s.brakeDelayMS = 100 + i % 7;
        s.eStopDInChannel = i % 3 == 0 ? -1 : kEStopInput;
        master.Guard().SetBrakeSettings(s);
        if (i % 100 == 0) std::this_thread::yield();
    }
    stop.store(true);
    loop.join();
    const BrakeSettings last = master.Guard().GetBrakeSettings();
    EXPECT_EQ(last.brakeDOutChannel, -1);
    EXPECT_EQ(last.eStopDInChannel, kEStopInput);
    Cycles(1);
    EXPECT_FALSE(master.Guard().IsEStopDetected());  // the circuit is closed
}

// ---------------------------------------------------------------- the cycle that reads it

// Where in its cycle the loop first reads the open circuit: at its first look (before the
// set-point step), at its I/O step (after it) or at its last look before the set-points leave.
enum class ReadPoint { FirstLook, IOStep, LastLook };

class EStopReadPoint : public SafetyTest, public ::testing::WithParamInterface<ReadPoint> {};

INSTANTIATE_TEST_SUITE_P(EveryRead, EStopReadPoint,
                         ::testing::Values(ReadPoint::FirstLook, ReadPoint::IOStep, ReadPoint::LastLook));

TEST_P(EStopReadPoint, TheCycleThatReadsTheOpenCircuitSendsTheHeldSetPoint) {
    bool armed = false;
    auto open = [&] {
        if (!armed) return;
        armed = false;
        OpenCircuit();
    };
    // SendSync comes after the first look and before the I/O step; the read-back after the
    // I/O step and before the last look.
    if (GetParam() == ReadPoint::IOStep) protocol->onSendSync = open;
    if (GetParam() == ReadPoint::LastLook) protocol->onGetError = open;
    LoadRun();
    Cycles(1);
    const Control::CommandResult started = master.StartProgram();
    ASSERT_TRUE(started.IsDone()) << started.reason;
    ASSERT_TRUE(CyclesUntilMoving());
    Cycles(3);  // at speed
    const std::array<float, 9> sent = protocol->SentSetPoints(1).at(0);
    if (GetParam() == ReadPoint::FirstLook) {
        OpenCircuit();
    } else {
        armed = true;
    }
    TestSupport::LogCapture log;
    Cycles(1);
    ASSERT_FALSE(armed);
    EXPECT_EQ(log.Count(kEStopLine), 1);
    EXPECT_EQ(protocol->SentSetPoints(1).at(0), sent) << "a set-point step left after the open reading";
    EXPECT_EQ(SetPointNow(), sent);
    float kinematic[9] = {};
    master.Core().Devices().kinematic->GetJoints(kinematic);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kinematic[i], sent[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(master.GetProgramControl().Main().GetRunState(), IPO::RUNSTATE_PAUSED);
    ExpectNoSetPointChange(10);
    protocol->onSendSync = nullptr;
    protocol->onGetError = nullptr;
}

// ---------------------------------------------------------------- the latch and its input

// Every way to change the e-stop input or monitoring (and the brake output) while latched.
struct ChannelChange {
    const char* name;
    // The change; true when its caller was told it was taken.
    std::function<bool(SafetyTest&, RobotMaster&)> apply;
    bool checked;  // goes through the check (else it passed it just before the latch)
};

BrakeSettings With(RobotMaster& m, int eStop, int brake) {
    BrakeSettings s = m.Guard().GetBrakeSettings();
    if (eStop != -2) s.eStopDInChannel = eStop;
    if (brake != -2) s.brakeDOutChannel = brake;
    return s;
}

const std::vector<ChannelChange>& ChannelChanges() {
    static const std::vector<ChannelChange> changes = {
        {"MonitoringOff", [](SafetyTest&, RobotMaster& m) { return m.Guard().SetBrakeSettings(With(m, -1, -2)); }, true},
        {"AnotherInput", [](SafetyTest&, RobotMaster& m) { return m.Guard().SetBrakeSettings(With(m, 8, -2)); }, true},
        {"AnInputPastTheRange", [](SafetyTest&, RobotMaster& m) { return m.Guard().SetBrakeSettings(With(m, 70, -2)); }, true},
        {"AnotherBrakeOutput", [](SafetyTest&, RobotMaster& m) { return m.Guard().SetBrakeSettings(With(m, -2, 6)); }, true},
        // HVP CONFIG SetBrake, the cloud and the servers reach it through the controller port.
        {"ControllerPortMonitoringOff",
         [](SafetyTest&, RobotMaster& m) {
             Control::ControllerPort& port = m.Port();
             return port.SetBrakeSettings(With(m, -1, 21)).IsDone();
         },
         true},
        {"RobotFileReReadWithoutMonitoring",
         [](SafetyTest& t, RobotMaster& m) {
             const std::string file = t.WriteRobotFile("LoopGantryNoEStop", Edit(BaseRobotXml(), "<EStopMonitoring DInChannel=\"7\"/>",
                                                                           "<EStopMonitoring DInChannel=\"-1\"/>"));
             EXPECT_EQ(m.ConfigFile().ReadConfigFile(t.RobotFilePath(file)), 0);
             m.Core().Config().TimingMode.store(1);  // the loop is stepped in mode 1 here
             return m.Guard().GetBrakeSettings().eStopDInChannel == -1;
         },
         true},
        {"StoredJustBeforeTheLatch",
         [](SafetyTest&, RobotMaster& m) {
             m.Core().Brakes().Set(With(m, -1, -2));
             return true;
         },
         false},
    };
    return changes;
}

class EStopChannelTable : public SafetyTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

INSTANTIATE_TEST_SUITE_P(
    EveryChange, EStopChannelTable, ::testing::Combine(::testing::Range(0, 7), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
        return std::string(ChannelChanges()[static_cast<std::size_t>(std::get<0>(info.param))].name) +
               (std::get<1>(info.param) ? "_LatchedOpen" : "_LatchedClosed");
    });

TEST_P(EStopChannelTable, AChangeWhileLatchedIsRefusedOrWithoutEffectAndReleasesNothing) {
    const ChannelChange& change = ChannelChanges()[static_cast<std::size_t>(std::get<0>(GetParam()))];
    const bool open = std::get<1>(GetParam());
    protocol->motorsEnabled.store(true);
    protocol->SetInput(8, true);
    LoadRun();
    Cycles(1);
    const Control::CommandResult started = master.StartProgram();
    ASSERT_TRUE(started.IsDone()) << started.reason;
    ASSERT_TRUE(CyclesUntilMoving());
    OpenCircuit();
    Cycles(1);
    if (!open) {
        CloseCircuit();
        Cycles(1);
    }
    ASSERT_TRUE(master.Guard().IsEStopLatched());
    const BrakeSettings before = master.Guard().GetBrakeSettings();
    const std::array<float, 9> held = SetPointNow();
    TestSupport::LogCapture log;

    const bool taken = change.apply(*this, master);
    EXPECT_EQ(taken, !change.checked);
    EXPECT_EQ(log.Count(kChangeRefusal), change.checked ? 1 : 0);
    if (change.checked) {
        const BrakeSettings now = master.Guard().GetBrakeSettings();
        EXPECT_EQ(now.eStopDInChannel, before.eStopDInChannel);
        EXPECT_EQ(now.brakeDOutChannel, before.brakeDOutChannel);
    }
    Cycles(3);
    EXPECT_TRUE(master.Guard().IsEStopLatched()) << "the change released the latch";
    EXPECT_FALSE(log.Contains("RobotMaster: E-Stop released"));
    if (open) {
        // Reset and enable with the latched input still open release nothing.
        const Control::CommandResult reset = master.Reset();  // the set-point becomes the measured position
        EXPECT_TRUE(reset.IsDone()) << reset.reason;
        // Refused while the latched input reads open; taken where the change turned the
        // monitoring off just before the latch. Either way it releases nothing (below).
        (void)master.EnableMotors(true);
        Cycles(3);
        EXPECT_TRUE(master.Guard().IsEStopLatched());
        EXPECT_FALSE(log.Contains("RobotMaster: E-Stop released"));
    } else {
        EXPECT_EQ(SetPointNow(), held);
    }
    EXPECT_TRUE(master.StartProgram().IsRefused());
    EXPECT_GE(log.Count(kRefusal), 1);
    EXPECT_FALSE(master.GetProgramControl().Main().IsReplayRunning());
    ExpectNoSetPointChange(5);
    EXPECT_FALSE(Live().DOut[kBrakeOutput]);
}

TEST_F(SafetyTest, AnInputAskedForWhileLatchedIsTakenAfterTheReleaseWithAFreshFirstReading) {
    protocol->motorsEnabled.store(true);
    Cycles(1);
    OpenCircuit();
    Cycles(1);
    // A new input (open) stored just before the latch: the latched one stays monitored.
    protocol->SetInput(8, false);
    master.Core().Brakes().Set(With(master, 8, -2));
    CloseCircuit();
    Cycles(2);
    TestSupport::LogCapture log;
    const Control::CommandResult reset = master.Reset();
    ASSERT_TRUE(reset.IsDone()) << reset.reason;
    Cycles(1);
    EXPECT_TRUE(log.Contains("RobotMaster: E-Stop released"));
    // Then the new input's first reading: open, so it latches again.
    Cycles(2);
    EXPECT_EQ(log.Count(kEStopLine), 1);
    EXPECT_TRUE(master.Guard().IsEStopLatched());
}

// ---------------------------------------------------------------- the brake's release delay

struct DelayedRequest {
    const char* name;
    std::function<void(SafetyTest&, RobotMaster&)> request;  // once, during the delay
    bool jog;                                                  // repeated every cycle
};

TEST_F(SafetyTest, StartMoveAndJogDuringTheBrakeDelayBeginFromRestOnceTheBrakeIsReleased) {
    const std::vector<DelayedRequest> requests = {
        {"StartProgram",
         [](SafetyTest&, RobotMaster& m) {
             const Control::CommandResult started = m.StartProgram();
             EXPECT_TRUE(started.IsDone()) << started.reason;
         },
         false},
        {"DirectMove",
         [](SafetyTest&, RobotMaster& m) {
             const float target[9] = {150, 80, 40, 0, 0, 0, 0, 0, 0};
             EXPECT_TRUE(m.StartDirectMove(RobotMaster::DirectMove::Joint, target, 50.0f, "Test: Move Joint").IsDone());
         },
         false},
        {"Jog", [](SafetyTest& t, RobotMaster&) { t.JogAll(100.0f); }, true},
    };
    LoadRun();
    Cycles(1);
    for (const DelayedRequest& r : requests) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(master.StopProgram(IPO::STOP_USER).IsDone());
        const Control::CommandResult disabled = master.EnableMotors(false);  // brake engaged
        ASSERT_TRUE(disabled.IsDone()) << disabled.reason;
        Cycles(2);
        const Control::CommandResult enabled = master.EnableMotors(true);  // released after its 300 ms
        ASSERT_TRUE(enabled.IsDone()) << enabled.reason;
        EXPECT_TRUE(Safety().BrakeReleasePending());
        protocol->ClearSetPoints();
        protocol->ioCalls.clear();
        r.request(*this, master);
        std::vector<bool> brakeSent;
        const std::array<float, 9> start = SetPointNow();
        int after = 0;  // cycles since the first change
        auto cycle = [&] {
            if (r.jog) r.request(*this, master);
            Cycles(1);
            // SetIO(0, 5, value) once a cycle: the brake output as it went out.
            for (int call : protocol->ioCalls) {
                if (call / 10 == 5) brakeSent.push_back(call % 10 == 1);
            }
            protocol->ioCalls.clear();
            if (after > 0 || SetPointNow() != start) ++after;
            return after > 5 || brakeSent.size() > 3000;
        };
        // The plans come from planning threads: cycles go on (in real time) until it moves.
        for (int i = 0; i < 20; ++i) cycle();
        EXPECT_TRUE(WaitFor(cycle));
        const auto sent = protocol->SentSetPoints(100000);
        ASSERT_EQ(sent.size(), brakeSent.size());
        ASSERT_TRUE(brakeSent.back()) << "the brake was not released";
        ASSERT_FALSE(brakeSent.front());
        // No set-point change before the brake output that released it has gone out (the
        // joint frames leave before the I/O module's in a cycle).
        std::size_t first = 0;
        for (std::size_t k = 1; k < sent.size(); ++k) {
            if (sent[k] == sent[k - 1]) continue;
            EXPECT_TRUE(brakeSent[k - 1]) << "cycle " << k << " moved while the brake held";
            if (first == 0) first = k;
        }
        ASSERT_GT(first, 0u) << "nothing moved after the release";
        // From rest: the first step is small and the next ones grow.
        auto step = [&](std::size_t k) { return std::fabs(sent[k][0] - sent[k - 1][0]); };
        ASSERT_LT(first + 2, sent.size());
        EXPECT_LT(step(first), step(first + 2)) << step(first) << " then " << step(first + 2);
        EXPECT_LT(step(first), 0.5f);
        master.Jog().SetJogValues(std::array<float, 9>{}.data());
        Cycles(30);
    }
    EXPECT_TRUE(master.StopProgram(IPO::STOP_USER).IsDone());
}

// ---------------------------------------------------------------- the brake output

// The brake output as it went out in each cycle (SetIO(0, 5, value)), cleared after.
std::vector<bool> TakeBrakeSent(std::vector<int>& ioCalls) {
    std::vector<bool> sent;
    for (int call : ioCalls) {
        if (call / 10 == kBrakeOutput) sent.push_back(call % 10 == 1);
    }
    ioCalls.clear();
    return sent;
}

TEST_F(SafetyTest, TheBrakeOutputIsTheSafetyLogicsWhateverElseWritesIt) {
    struct Writer {
        const char* name;
        // Tries to put the brake output to value; returns the line that refuses it.
        std::function<std::string(SafetyTest&, RobotMaster&, bool value)> write;
    };
    const std::string refused = "RobotMaster: DOut 5 is the brake output, only the safety logic sets it: ";
    const Writer writers[] = {
        {"command (HVP DOUT, panel, console, Modbus coil)",
         [&](SafetyTest&, RobotMaster& m, bool value) {
             EXPECT_TRUE(m.SetManualDOut(kBrakeOutput, value).IsRefused());
             return refused + (value ? "release" : "engage") + " refused";
         }},
        {"whole output word (Modbus register 207)",
         [&](SafetyTest&, RobotMaster& m, bool value) {
             const unsigned word = 0x0001u | (value ? 1u << kBrakeOutput : 0u);
             // Every bit is written; only the brake's change is refused.
             for (int b = 0; b < 16; ++b) {
                 EXPECT_EQ(m.SetManualDOut(b, ((word >> b) & 1u) != 0).IsRefused(), b == kBrakeOutput) << b;
             }
             return refused + (value ? "release" : "engage") + " refused";
         }},
        {"on-error output target",
         [&](SafetyTest&, RobotMaster& m, bool value) {
             m.Core().TargetStates().SetOnError(kBrakeOutput, value ? DOutTrue : DOutFalse);
             m.DOutResetOnError(false);
             m.Core().TargetStates().SetOnError(kBrakeOutput, DOutNoChange);
             return refused + (value ? "release" : "engage") + " refused";
         }},
        {"PLC status output on the brake channel",
         [&](SafetyTest&, RobotMaster&, bool value) {
             // Ready (no fault) writes true, fault writes false.
             SetPLC([&](PLCInterfaceNumbers& plc) { (value ? plc.NoFaultNumber : plc.FaultNumber) = kBrakeOutput; });
             return refused + (value ? "release" : "engage") + " by an output setting refused";
         }},
    };
    for (const bool released : {false, true}) {
        for (const Writer& w : writers) {
            SCOPED_TRACE(std::string(w.name) + (released ? ", brake released" : ", brake engaged"));
            if (released) {
                ReleaseBrake();
            } else {
                master.SetBrake(false, false);
            }
            Cycles(2);
            protocol->ioCalls.clear();
            TestSupport::LogCapture log;
            const std::string line = w.write(*this, master, !released);
            Cycles(5);
            const std::vector<bool> sent = TakeBrakeSent(protocol->ioCalls);
            ASSERT_EQ(sent.size(), 5u);
            for (bool b : sent) EXPECT_EQ(b, released);
            EXPECT_EQ(log.Count(line), 1) << line;
            EXPECT_EQ(master.Guard().IsBrakeReleased(), released);
            if (std::string(w.name).rfind("whole", 0) == 0) {
                // The word's other bits are set as written.
                EXPECT_TRUE(Live().DOut[0]);
                for (int b = 1; b < 16; ++b) {
                    if (b != kBrakeOutput) {
                        EXPECT_FALSE(Live().DOut[b]) << b;
                    }
                }
            }
            SetPLC([](PLCInterfaceNumbers&) {});
            // Writes that keep it are no refusal.
            EXPECT_TRUE(master.SetManualDOut(kBrakeOutput, released).IsDone());
            EXPECT_EQ(log.Count(line), 1);
        }
    }
}

TEST_F(SafetyTest, AnEngagedBrakePausesARunningProgramAndOnlyAStartResumesIt) {
    struct Cause {
        const char* name;
        std::function<void(RobotMaster&)> engage;
    };
    const Cause causes[] = {
        {"disable", [](RobotMaster& m) { EXPECT_TRUE(m.EnableMotors(false).IsDone()); }},
        {"safety logic", [](RobotMaster& m) { m.SetBrake(false, false); }},
        {"output reset on error", [](RobotMaster& m) { m.DOutResetOnError(true); }},
        {"refused PLC word write",
         [](RobotMaster& m) { EXPECT_TRUE(m.SetManualDOut(kBrakeOutput, false).IsRefused()); }},
    };
    const char* pauseLine = "RobotMaster: brake engaged (DOut 5) while the robot moves, program paused";
    IPO& main = master.GetProgramControl().Main();
    for (const Cause& c : causes) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(master.StopProgram(IPO::STOP_USER).IsDone());
        protocol->motorsEnabled.store(true);
        ReleaseBrake();
        LoadRun();
        Cycles(1);
        const Control::CommandResult started = master.StartProgram();
        ASSERT_TRUE(started.IsDone()) << started.reason;
        ASSERT_TRUE(CyclesUntilMoving());
        TestSupport::LogCapture log;
        c.engage(master);
        Cycles(2);
        const bool engaged = !master.Guard().IsBrakeReleased();
        EXPECT_EQ(log.Count(pauseLine), engaged ? 1 : 0);
        if (!engaged) {
            // The refused write left the brake released: the program runs on.
            EXPECT_TRUE(main.IsReplayRunning());
            continue;
        }
        EXPECT_EQ(main.GetRunState(), IPO::RUNSTATE_PAUSED);
        ExpectNoSetPointChange(10);
        // Released again (an enable and its delay): it stays paused.
        const Control::CommandResult enabled = master.EnableMotors(true);
        ASSERT_TRUE(enabled.IsDone()) << enabled.reason;
        ASSERT_TRUE(CyclesUntilBrakeReleased());
        ExpectNoSetPointChange(30);
        EXPECT_EQ(main.GetRunState(), IPO::RUNSTATE_PAUSED);
        EXPECT_EQ(log.Count(pauseLine), 1);
        // A start resumes it.
        const Control::CommandResult resumed = master.StartProgram();
        EXPECT_TRUE(resumed.IsDone()) << resumed.reason;
        EXPECT_TRUE(CyclesUntilMoving());
        EXPECT_TRUE(main.IsReplayRunning());
    }
    EXPECT_TRUE(master.StopProgram(IPO::STOP_USER).IsDone());
}

TEST_F(SafetyTest, StartsAndMovesAreRefusedWhileTheBrakeIsEngaged) {
    LoadRun();
    master.SetBrake(false, false);
    Cycles(2);
    TestSupport::LogCapture log;
    EXPECT_TRUE(master.StartProgram().IsRefused());
    const float target[9] = {150, 80, 40, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(master.StartDirectMove(RobotMaster::DirectMove::Joint, target, 50.0f, "Test: Move Joint").IsRefused());
    EXPECT_EQ(log.Count("RobotMaster: Start program requested but brake engaged (DOut 5)"), 1);
    EXPECT_EQ(log.Count("Test: Move Joint requested but brake engaged (DOut 5)"), 1);
    EXPECT_FALSE(log.Contains("Starting Program"));
    ExpectNoSetPointChange(20);
    EXPECT_FALSE(master.GetProgramControl().Main().IsReplayRunning());
    EXPECT_FALSE(master.GetProgramControl().MoveTo().IsReplayRunning());
}

TEST_F(SafetyTest, AProgramOutputToTheBrakeIsRefusedAndPausesTheProgram) {
    LoadProgram("SafetyBrakeOutput.xml",
                "<Output Nr=\"1\" Channel=\"DOut6\" State=\"False\" />\n"
                "  <Joint Nr=\"2\" a1=\"200\" a2=\"100\" a3=\"50\" velPercent=\"50\" acc=\"50\" smooth=\"0\" "
                "AbortCondition=\"false\" />");
    Cycles(2);
    protocol->ioCalls.clear();
    TestSupport::LogCapture log;
    const Control::CommandResult started = master.StartProgram();  // the output pauses it on its way
    ASSERT_TRUE(started.IsDone()) << started.reason;
    Cycles(20);
    for (bool b : TakeBrakeSent(protocol->ioCalls)) EXPECT_TRUE(b);
    EXPECT_EQ(log.Count("RobotMaster: DOut 5 is the brake output, only the safety logic sets it: engage by a program "
                        "output refused, program paused"),
              1);
    EXPECT_EQ(master.GetProgramControl().Main().GetRunState(), IPO::RUNSTATE_PAUSED);
    EXPECT_EQ(master.GetProgramControl().Main().GetLastStopReason(), IPO::STOP_ERROR);
}

// ---------------------------------------------------------------- before the first reading

TEST_F(SafetyTest, TheInputCountsFromItsModulesFirstAnswer) {
    SetPLC([](PLCInterfaceNumbers& plc) { plc.PlayNumber = kPlayInput; });
    protocol->inputsAnswered.store(false);
    protocol->motorsEnabled.store(true);
    LoadRun();
    TestSupport::LogCapture log;
    Cycles(3);
    // A closed circuit before the module's answer: no opening logged, no output reset.
    EXPECT_EQ(log.Count(kEStopLine), 0);
    EXPECT_FALSE(Live().DOut[4]);
    EXPECT_TRUE(master.Guard().IsEStopInputUnread());
    const std::vector<std::pair<const char*, std::function<void()>>> requests = {
        {"RobotMaster: Start program requested but E-Stop input not read yet",
         [&] { EXPECT_TRUE(master.StartProgram().IsRefused()); }},
        {"Test: Move Joint requested but E-Stop input not read yet",
         [&] {
             const float target[9] = {150, 80, 40, 0, 0, 0, 0, 0, 0};
             EXPECT_TRUE(master.StartDirectMove(RobotMaster::DirectMove::Joint, target, 50.0f, "Test: Move Joint").IsRefused());
         }},
        {"RobotMaster: Enable requested but E-Stop input not read yet",
         [&] { EXPECT_TRUE(master.EnableMotors(true).IsRefused()); }},
        {"PLCInterface: Play requested but E-Stop input not read yet", [&] { PressPlay(); }},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.first);
        r.second();
        EXPECT_EQ(log.Count(r.first), 1);
    }
    EXPECT_EQ(log.Count(kRefusal), 0);
    for (int i = 0; i < 5; ++i) {
        JogAll(100.0f);
        Cycles(1);
    }
    EXPECT_EQ(std::count(Notes().begin(), Notes().end(), "Cannot jog while E-Stop input not read yet"), 1);
    master.Jog().SetJogValues(std::array<float, 9>{}.data());
    ExpectNoSetPointChange(3);

    // The first answer: closed. Nothing to reset; the program starts.
    protocol->inputsAnswered.store(true);
    Cycles(1);
    EXPECT_FALSE(master.Guard().IsEStopInputUnread());
    EXPECT_FALSE(master.Guard().IsEStopLatched());
    EXPECT_EQ(log.Count(kEStopLine), 0);
    EXPECT_FALSE(Live().DOut[4]);
    const Control::CommandResult started = master.StartProgram();
    EXPECT_TRUE(started.IsDone()) << started.reason;
    EXPECT_TRUE(CyclesUntilMoving());
    EXPECT_TRUE(master.StopProgram(IPO::STOP_USER).IsDone());
}

TEST_F(SafetyTest, AnOpenFirstAnswerIsTheOpeningOnce) {
    protocol->inputsAnswered.store(false);
    OpenCircuit();
    TestSupport::LogCapture log;
    Cycles(3);
    EXPECT_EQ(log.Count(kEStopLine), 0);
    protocol->inputsAnswered.store(true);
    Cycles(3);
    EXPECT_EQ(log.Count(kEStopLine), 1);
    EXPECT_TRUE(Live().DOut[4]);
    EXPECT_TRUE(master.Guard().IsEStopLatched());
    EXPECT_FALSE(master.Guard().IsEStopInputUnread());
}

// ---------------------------------------------------------------- a start against the latch

TEST_F(SafetyTest, ConcurrentOpeningWhileAStartWaitsForThePlannerLeavesTheProgramStopped) {
    protocol->motorsEnabled.store(true);
    LoadRun();
    Cycles(1);
    IPO& main = master.GetProgramControl().Main();
    // A planning thread of the last run that cannot finish: the start waits for it after
    // its first latch check.
    DataTypes::RobotState state = Live();
    main.GetPathGenerator()->SetFirstCmd(main.CopyPrograms()[0].commands[0], &state, 0, -2);
    std::unique_lock<std::mutex> busy = main.GetPathGenerator()->PlanningLock();
    busy.lock();
    main.GetPathGenerator()->ComputePathStartThread();
    ASSERT_TRUE(main.GetPathGenerator()->IsThreadRunning());

    TestSupport::LogCapture log;
    std::atomic<bool> returned{false};
    Control::CommandResult result;
    std::thread start([&] {
        result = master.StartProgram();
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(returned.load()) << "the start did not wait for the planner";
    // The circuit opens meanwhile: the loop latches (and pauses nothing: no program runs).
    OpenCircuit();
    Cycles(2);
    ASSERT_TRUE(master.Guard().IsEStopLatched());
    const std::array<float, 9> held = SetPointNow();
    busy.unlock();
    start.join();
    EXPECT_TRUE(result.IsRefused());
    EXPECT_FALSE(main.IsReplayRunning()) << "the program started against the latch";
    EXPECT_EQ(log.Count("RobotMaster: Start program requested but E-Stop detected"), 1);
    ExpectNoSetPointChange(5);

    // A release later moves nothing by itself.
    CloseCircuit();
    Cycles(1);
    const Control::CommandResult reset = master.Reset();
    ASSERT_TRUE(reset.IsDone()) << reset.reason;
    const Control::CommandResult enabled = master.EnableMotors(true);
    ASSERT_TRUE(enabled.IsDone()) << enabled.reason;
    Cycles(30);
    EXPECT_FALSE(master.Guard().IsEStopLatched());
    EXPECT_FALSE(main.IsReplayRunning());
    EXPECT_EQ(SetPointNow(), held);
}

TEST_F(SafetyTest, ConcurrentLatchWhileAStartWaitsForTheInterpreterLeavesTheProgramStopped) {
    // The start has passed its latch check and waits for the interpreter (another thread
    // holds it); the loop latches meanwhile: no lock between them, the start gives way.
    protocol->motorsEnabled.store(true);
    LoadRun();
    Cycles(1);
    IPO& main = master.GetProgramControl().Main();
    std::unique_lock<std::mutex> programLock = main.InterpreterLock();
    HeldElsewhere<std::unique_lock<std::mutex>> program(programLock);
    std::atomic<bool> returned{false};
    Control::CommandResult result;
    std::thread start([&] {
        result = master.StartProgram();
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(returned.load()) << "the start did not wait for the interpreter";
    const std::array<float, 9> held = SetPointNow();
    OpenCircuit();
    Cycles(1);  // latches; the start still waits
    EXPECT_TRUE(master.Guard().IsEStopLatched());
    program.Release();
    start.join();
    EXPECT_TRUE(result.IsRefused());
    Cycles(2);
    EXPECT_FALSE(main.IsReplayRunning()) << "the program runs against the latch";
    ExpectNoSetPointChange(5);
    EXPECT_EQ(SetPointNow(), held);
}

// ---------------------------------------------------------------- joint limits// ---------------------------------------------------------------- joint limits

class JointLimitTable : public SafetyTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        if (IsSkipped()) return;
        // The robot file's planner: "02Linear" or the joint-space one.
        InitGantry(Edit(BaseRobotXml(), "GeneratorType=\"02Linear\"",
                        std::string("GeneratorType=\"") + GetParam() + "\""));
        PrepareInterpreters();
        ReleaseBrake();
        programs = LogSingleton::instance()->get_rootPath() + "Data/Programs/";
    }
};

INSTANTIATE_TEST_SUITE_P(BothPlanners, JointLimitTable, ::testing::Values("02Linear", "01Joint"));

TEST_P(JointLimitTable, JointTargetsPastASoftLimitAreRefusedBeforeAnythingMoves) {
    // The test gantry: A1 -5..500, A2 -5..500, A3 -5..300.
    struct Case {
        const char* name;
        std::function<void(SafetyTest&, RobotMaster&)> start;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"program Joint",
         [](SafetyTest& t, RobotMaster& m) {
             t.LoadProgram("SafetyLimit.xml",
                           "<Joint Nr=\"1\" a1=\"600\" a2=\"10\" a3=\"10\" velPercent=\"50\" acc=\"50\" smooth=\"0\" "
                           "AbortCondition=\"false\" />");
             // The start is taken: the planner refuses the target afterwards, in a cycle.
             const Control::CommandResult started = m.StartProgram();
             EXPECT_TRUE(started.IsDone()) << started.reason;
         },
         "Kinematic error: Joint limit max reached"},
        {"program Relative joint",
         [](SafetyTest& t, RobotMaster& m) {
             t.LoadProgram("SafetyLimit.xml",
                           "<Relative Nr=\"1\" MoType=\"joint\" a1=\"10\" a3=\"-320\" velPercent=\"50\" acc=\"50\" "
                           "smooth=\"0\" AbortCondition=\"false\" />");
             const Control::CommandResult started = m.StartProgram();
             EXPECT_TRUE(started.IsDone()) << started.reason;
         },
         "Kinematic error: Joint limit min reached"},
        {"direct Joint move (HVP Move Joint, Modbus coil 103)",
         [](SafetyTest&, RobotMaster& m) {
             const float target[9] = {10, 520, 10, 0, 0, 0, 0, 0, 0};
             EXPECT_TRUE(m.StartDirectMove(RobotMaster::DirectMove::Joint, target, 50.0f, "Test: Move Joint").IsDone());
         },
         "Kinematic error: Joint limit max reached"},
        {"direct relative Joint move",
         [](SafetyTest&, RobotMaster& m) {
             const float step[9] = {-20, 0, 0, 0, 0, 0, 0, 0, 0};
             EXPECT_TRUE(m.StartDirectMove(RobotMaster::DirectMove::RelativeJoint, step, 50.0f, "Test: Move").IsDone());
         },
         "Kinematic error: Joint limit min reached"},
    };
    std::vector<std::string> events;
    std::mutex eventsMutex;
    static std::function<void(const std::string&)> sink;
    sink = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back(text);
    };
    for (IPO* ipo : {&master.GetProgramControl().Main(), &master.GetProgramControl().MoveTo()}) {
        ipo->SetResultCallback([](HVPEventType event, int, int, const std::string& text) {
            if (event == HVP_EVENT_ERROR) sink(text);
        });
    }
    Cycles(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(eventsMutex);
            events.clear();
        }
        protocol->ClearSetPoints();
        const std::array<float, 9> before = SetPointNow();
        c.start(*this, master);
        // The refusal comes from the planning thread; until then and after it nothing moves.
        EXPECT_TRUE(WaitFor([&] {
            Cycles(1);
            std::lock_guard<std::mutex> lock(eventsMutex);
            return std::find(events.begin(), events.end(), c.text) != events.end();
        })) << "no error event with the kinematic text";
        Cycles(5);
        EXPECT_EQ(SetPointNow(), before);
        for (const auto& sent : protocol->SentSetPoints(1000)) EXPECT_EQ(sent, before);
        EXPECT_FALSE(master.GetProgramControl().Main().IsReplayRunning());
        EXPECT_FALSE(master.GetProgramControl().MoveTo().IsReplayRunning());
        EXPECT_TRUE(master.StopProgram(IPO::STOP_USER).IsDone());
    }
    sink = nullptr;
}

// ---------------------------------------------------------------- stops of the loop

TEST_F(SafetyTest, ConcurrentHardwareErrorStopTakesEffectInOneCycleWhateverAnotherThreadHolds) {
    Config().DebugMode = false;
    master.GetProgramControl().Main().SetStopOnError(false);  // the error state pauses
    LoadRun();
    Cycles(1);
    const Control::CommandResult started = master.StartProgram();
    ASSERT_TRUE(started.IsDone()) << started.reason;
    ASSERT_TRUE(CyclesUntilMoving());
    IPO& main = master.GetProgramControl().Main();

    // Other threads hold the command mutex and the interpreter's lock meanwhile.
    std::unique_lock<std::recursive_mutex> commands = master.CommandMutexLock();
    HeldElsewhere<std::unique_lock<std::recursive_mutex>> command(commands);
    std::unique_lock<std::mutex> programLock = main.InterpreterLock();
    HeldElsewhere<std::unique_lock<std::mutex>> program(programLock);
    const std::array<float, 9> held = SetPointNow();
    protocol->SetErrorText("OverCurrent");
    Cycles(1);  // reads the drive error at its end
    EXPECT_TRUE(main.IsReplayRunning());
    EXPECT_NE(SetPointNow(), held) << "the path goes on while the lock is held";
    TestSupport::LogCapture log;
    Cycles(1);  // raises the error stop: the motion brakes along its path
    EXPECT_TRUE(main.IsControlledHaltPending()) << "raised within one cycle";
    EXPECT_TRUE(log.Contains("RobotMaster: drive fault while moving (error state: OverCurrent)")) << log.Joined();
    Cycles(3);
    program.Release();
    command.Release();

    // Once the lock is free the pause is carried out, at rest, with its reason and event.
    for (int n = 0; n < 500 && main.IsReplayRunning(); ++n) Cycles(1);
    EXPECT_FALSE(main.IsHaltPending());
    EXPECT_EQ(main.GetLastStopReason(), IPO::STOP_ERROR);
    EXPECT_TRUE(log.Contains("IPO:    Pausing Program"));
    // A start by another thread in the meantime would have given way to it.
    EXPECT_EQ(main.GetRunState(), IPO::RUNSTATE_PAUSED);
}

TEST_F(SafetyTest, ConcurrentStartWaitingForABusyPlannerDoesNotHoldTheCommandMutex) {
    LoadRun();
    Cycles(1);
    IPO& main = master.GetProgramControl().Main();
    // A planning thread of the last run that cannot finish: it waits for the generator.
    DataTypes::RobotState state = Live();
    main.GetPathGenerator()->SetFirstCmd(main.CopyPrograms()[0].commands[0], &state, 0, -2);
    std::unique_lock<std::mutex> busy = main.GetPathGenerator()->PlanningLock();
    busy.lock();
    main.GetPathGenerator()->ComputePathStartThread();
    ASSERT_TRUE(main.GetPathGenerator()->IsThreadRunning());

    std::atomic<bool> returned{false};
    Control::CommandResult result;
    std::thread start([&] {
        result = master.StartProgram();
        returned.store(true);
    });
    // While the start waits for the planner, the command mutex is free for others.
    bool taken = false;
    std::unique_lock<std::recursive_mutex> commands = master.CommandMutexLock();
    for (int i = 0; i < 200 && !taken && !returned.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (commands.try_lock()) {
            taken = true;
            commands.unlock();
        }
    }
    EXPECT_TRUE(taken);
    EXPECT_FALSE(returned.load()) << "the start did not wait for the planner";
    busy.unlock();
    start.join();
    EXPECT_TRUE(result.IsDone()) << result.reason;
    EXPECT_TRUE(main.IsReplayRunning());
}

}  // namespace
}  // namespace ControlTest
