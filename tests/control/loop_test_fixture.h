#pragma once

// The robot loop stepped by hand: a fake clock, a recording protocol with settable drive
// state, inputs and joint records, and a robot master built from the test robot file
// (a three-axis gantry) or given a kinematic of the test's choice.

#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"
#include "recording_protocol.h"
#include "robot_master_support.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <atomic>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ControlTest {

// Time moves only when the loop sleeps or spins, or when a test (or a hook) advances it.
class FakeLoopClock : public LoopClock {
public:
    explicit FakeLoopClock(std::uint64_t start = 1000000000ULL) : now(start) {}
    std::uint64_t NowMicros() override { return now; }
    void SleepUntilMicros(std::uint64_t deadline) override {
        sleeps.push_back(deadline);
        now = std::max(now, deadline);
    }
    void SpinUntilMicros(std::uint64_t deadline) override {
        spins.push_back(deadline);
        now = std::max(now, deadline);
    }
    void Advance(std::uint64_t us) { now += us; }

    std::uint64_t now;
    std::vector<std::uint64_t> sleeps;
    std::vector<std::uint64_t> spins;
};

// A recording protocol with the drive state a loop test sets.
class LoopProtocol : public RecordingProtocol {
public:
    explicit LoopProtocol(RobotKinematic* kinematic) : RecordingProtocol(kinematic) {
        inputs[7] = true;  // the test robot's e-stop circuit is closed
    }

    void GetError(std::string& text, std::string& shortText) override {
        if (onGetError) onGetError();
        std::lock_guard<std::mutex> lock(stateMutex);
        text = "Status: " + errorShort;
        shortText = errorShort;
    }
    // The I/O modules have answered (false: as before their first frame at power-up).
    bool IsDigitalInputRead(int) override { return inputsAnswered.load(); }
    std::atomic<bool> inputsAnswered{true};
    // The I/O modules have fallen silent (their inputs are stale).
    bool IsDigitalInputSilent(int) override { return inputsSilent.load(); }
    std::atomic<bool> inputsSilent{false};
    // Runs inside GetError, on the loop's thread: the read-back, after the I/O step and
    // before the last e-stop look. Set before the loop runs.
    std::function<void()> onGetError;
    void GetDigitalIORail(bool* in) override {
        std::lock_guard<std::mutex> lock(stateMutex);
        std::copy(std::begin(inputs), std::end(inputs), in);
    }
    void SetJoints(const DataTypes::RobotState& state) override {
        RecordingProtocol::SetJoints(state);
        if (superviseDrives) SuperviseDrives(state);
        std::array<float, 9> sent{};
        std::copy(std::begin(state.jointSet), std::end(state.jointSet), sent.begin());
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            setPoints.push_back(sent);
            sentAt.push_back(timeNow ? timeNow() : 0);
        }
        if (onSetJoints) onSetJoints();
    }
    // Runs inside the send, once the set-points are recorded (as after its first frames), on
    // the loop's thread. Set before the loop runs.
    std::function<void()> onSetJoints;
    // The drive goes off as told: it reports itself not enabled from then on.
    void DisableDrive(int record) override {
        RecordingProtocol::DisableDrive(record);
        if (ValidRecord(record)) joints[static_cast<size_t>(record)].enabled = 0;
    }
    void GetJoints(DataTypes::RobotState* state) override {
        RecordingProtocol::GetJoints(state);
        if (onGetJoints) onGetJoints();
    }
    // Runs right after the send (the read of the measured joints), on the loop's thread. Set
    // before the loop runs.
    std::function<void()> onGetJoints;
    // The loop's clock, stamped on each set-point sent (the fixture sets it).
    std::function<std::uint64_t()> timeNow;
    // The set-points sent, in runs split where the loop sent none for longer than 1.5 periods
    // (it stalled): the drives stood at the last one meanwhile, so each later run begins at
    // rest there (the set-point repeated) and is judged from rest.
    std::vector<std::vector<std::array<float, 9>>> SentRuns(std::uint64_t periodUs) {
        std::lock_guard<std::mutex> lock(stateMutex);
        std::vector<std::vector<std::array<float, 9>>> runs(1);
        for (std::size_t i = 0; i < setPoints.size(); ++i) {
            if (i > 0 && sentAt[i] - sentAt[i - 1] > periodUs + periodUs / 2) {
                runs.emplace_back(8, setPoints[i - 1]);
            }
            runs.back().push_back(setPoints[i]);
        }
        return runs;
    }
    // The last n joint set-points sent (all of them when fewer).
    std::vector<std::array<float, 9>> SentSetPoints(std::size_t n) {
        std::lock_guard<std::mutex> lock(stateMutex);
        const std::size_t from = setPoints.size() > n ? setPoints.size() - n : 0;
        return std::vector<std::array<float, 9>>(setPoints.begin() + static_cast<long>(from), setPoints.end());
    }
    void ClearSetPoints() {
        std::lock_guard<std::mutex> lock(stateMutex);
        setPoints.clear();
        sentAt.clear();
    }
    void SetRailIO(int module, int channel, bool value) override {
        railCalls.push_back(module * 1000 + channel * 10 + (value ? 1 : 0));
    }
    void SetIO(int module, int channel, bool value) override {
        ioCalls.push_back(module * 1000 + channel * 10 + (value ? 1 : 0));
        RecordingProtocol::SetIO(module, channel, value);
    }

    void SetErrorText(const std::string& text) {
        std::lock_guard<std::mutex> lock(stateMutex);
        errorShort = text;
    }
    void SetInput(int n, bool on) {
        std::lock_guard<std::mutex> lock(stateMutex);
        inputs[n] = on;
    }
    // n joint modules with CAN IDs (axis modules 0..n-1).
    void SetAxisModules(int n) {
        SetCounts(n, 0);
        for (int j = 0; j < n; ++j) joints[static_cast<size_t>(j)].canId = 16 * (j + 1);
    }
    void SetJointReferencing(int joint, bool on) { joints[static_cast<size_t>(joint)].referencing = on ? 1 : 0; }
    // A referencing that ended unfinished.
    void FailJointReferencing(int joint) {
        joints[static_cast<size_t>(joint)].referencing = 0;
        joints[static_cast<size_t>(joint)].referencingFailed = 1;
    }
    void SetJointErrorCode(int joint, int code) { joints[static_cast<size_t>(joint)].errorCode = code; }
    // What a protocol's successful Connect counts.
    void CountConnect() { connectCount.fetch_add(1); }
    // Robot joint record j as a drive that answered: enabled or not, in following error, not
    // answering, with a position fault.
    void SetDrive(int j, bool enabled, bool following = false, bool dead = false,
                  Hardware::PositionFault fault = Hardware::PositionFaultNone) {
        Hardware::jointData& r = joints[static_cast<size_t>(j)];
        r.answered = 1;
        r.enabled = enabled ? 1 : 0;
        r.followingError = following ? 1 : 0;
        r.notAnswering = dead ? 1 : 0;
        r.positionFault = fault;
    }
    // The robot joints' drives measure the state's jointAct (as the test sets it) and are held
    // to their set-points as a protocol's cycle holds them (answers 20 ms apart).
    std::atomic<bool> superviseDrives{false};
    void SuperviseDrives(const DataTypes::RobotState& state) {
        answerUs += 20000;
        for (int slot = 0; slot < robotJointCount; ++slot) {
            const int record = RecordOfJointSlot(slot);
            joints[static_cast<size_t>(record)].measured = state.jointAct[slot];
            SuperviseFollowing(record, state.jointSet[slot], answerUs, answerUs, true, "LoopProtocol");
        }
    }
    std::int64_t answerUs = 1000000;

    std::vector<int> ioCalls;
    std::vector<int> railCalls;

private:
    std::mutex stateMutex;
    std::string errorShort = "NoError";
    bool inputs[DataTypes::RobotState::maxIOs] = {};
    std::vector<std::array<float, 9>> setPoints;
    std::vector<std::uint64_t> sentAt;
};

// A master stepped cycle by cycle on a fake clock (timing mode 1, 20 ms).
class LoopTest : public RobotFileTest {
protected:
    void SetUp() override {
        RobotFileTest::SetUp();
        if (IsSkipped()) return;
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        PLCInterfaceNumbers none;
        static_cast<ProjectLinks::Controller&>(master).SetPLCInterfaceSettings(none);
    }
    // The master's parts, for the tests to set and read through their own members.
    LoopConfig& Config() { return master.Core().Config(); }
    OperatorInputs& Inputs() { return master.Core().Inputs(); }
    SequenceState& Sequences() { return master.Core().Sequences(); }
    LoopDevices& Devices() { return master.Core().Devices(); }
    LoopRequests& Requests() { return master.Core().Requests(); }
    SafetyLatch& Safety() { return master.Core().Safety(); }
    void TearDown() override {
        master.StopMainLoop();
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        PLCInterfaceNumbers none;
        static_cast<ProjectLinks::Controller&>(master).SetPLCInterfaceSettings(none);
        RobotFileTest::TearDown();
    }

    // The test gantry from its robot file, then the loop protocol in place of its own.
    void InitGantry(const std::string& xml = BaseRobotXml()) {
        master.Init("loop", "LoopGantry", WriteRobot("LoopGantry", xml));
        ASSERT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL);
        UseLoopProtocol();
        // The pose of the start joints, as the loop's first cycles would leave it.
        master.Core().Devices().kinematic->SetJoints(Live().jointSet, false);
    }
    // A kinematic of the test's choice (no robot file).
    void InitWith(std::unique_ptr<RobotKinematic> kinematic) {
        Devices().kinematic = std::move(kinematic);
        master.Core().Devices().kinematic->cycleTimeMS = Config().CycleTimeMS.load();
        UseLoopProtocol();
    }
    void UseLoopProtocol() {
        auto p = std::make_unique<LoopProtocol>(master.Core().Devices().kinematic.get());
        protocol = p.get();
        protocol->timeNow = [this] { return clock.now; };
        master.SetHardwareProtocol(std::move(p));
        protocol->Observe(&master);
        protocol->Clear();
        Config().TimingMode.store(1);
        master.Core().Holds().SetInitHold(false);
        // Texts for the remote clients are collected instead of sent.
        master.Core().Outbox().messageSink = [this](LoopOutbox::Kind, const char* text) {
            notes.emplace_back(text);
        };
    }
    // The interpreters get their planners' kinematics as FinishInit gives them, without
    // starting the loop thread.
    void PrepareInterpreters() {
        for (IPO* ipo : {&master.GetProgramControl().Main(), &master.GetProgramControl().Logic(),
                         &master.GetProgramControl().MoveTo()}) {
            if (ipo->GetPathGenerator()) ipo->GetPathGenerator()->SetKinematic(master.Core().Devices().kinematic->clone());
        }
        master.Limits().SyncJointVelData();
    }

    // The gantry with planned programs and the brake released: ready to move.
    void InitPlannedGantry() {
        InitGantry();
        PrepareInterpreters();
        ReleaseBrake();
    }
    // The brake released as after an enable and its delay, already sent: the set-point
    // moves from the next cycle on (nothing moves while the brake output holds it).
    void ReleaseBrake() {
        master.SetBrake(true, true);
        master.Core().Loop().Outputs().BrakeHandedOver(true);
    }
    void Cycles(int n) {
        for (int i = 0; i < n; ++i) master.Core().RunCycle(clock);
    }
    // The notes delivered so far.
    std::vector<std::string>& Notes() {
        master.Core().Outbox().Deliver();
        return notes;
    }
    // The live state, read between cycles.
    const DataTypes::RobotState& Live() { return master.Core().Loop().LiveState(); }
    // f(live) between cycles, then published as it stands (the loop's start-up route).
    template <typename F>
    void SetUpLive(F&& f) {
        master.Core().Loop().SetUpLive(std::forward<F>(f));
    }
    void SetPLC(const std::function<void(PLCInterfaceNumbers&)>& edit) {
        PLCInterfaceNumbers plc;
        plc.Active = true;
        for (int* n : {&plc.RequestReferenceNumber, &plc.EnableNumber, &plc.PlayNumber, &plc.PauseNumber,
                       &plc.StartMissionNumber, &plc.ShutdownNumber, &plc.AltStartNumber, &plc.AltStopNumber,
                       &plc.AddJointNumber, &plc.AddLinearNumber, &plc.NoFaultNumber, &plc.RobotIsReferenced,
                       &plc.MissionRunningNumber, &plc.FaultNumber, &plc.ProgramNotRunningNumber,
                       &plc.ProgramRunningNumber}) {
            *n = -1;
        }
        std::fill(std::begin(plc.JointToRef), std::end(plc.JointToRef), -1);
        std::fill(std::begin(plc.RefDelay), std::end(plc.RefDelay), 5);
        edit(plc);
        static_cast<ProjectLinks::Controller&>(master).SetPLCInterfaceSettings(plc);
    }
    // One press of a PLC input: on for a cycle, off for a cycle (inputs are read and
    // acted on in the same cycle).
    void Press(int input) {
        protocol->SetInput(input, true);
        Cycles(1);
        protocol->SetInput(input, false);
        Cycles(1);
    }

    // Runs cycles() (the loop's steps) while another thread holds the given locks; false
    // when they returned only once the holder let go (after a bound that marks them as
    // blocked): the loop waited for a lock another thread held.
    template <typename... Mutex>
    bool CyclesWhileAnotherThreadHolds(const std::function<void()>& cycles, Mutex&... mutexes) {
        std::atomic<bool> holding{false};
        std::atomic<bool> cycled{false};
        std::atomic<bool> heldUntilCycled{false};
        std::thread holder([&] {
            std::scoped_lock lock(mutexes...);
            holding.store(true);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!cycled.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            heldUntilCycled.store(cycled.load());
        });
        while (!holding.load()) std::this_thread::yield();
        cycles();
        cycled.store(true);
        holder.join();
        return heldUntilCycled.load();
    }

    RobotMaster master;
    LoopProtocol* protocol = nullptr;
    FakeLoopClock clock;
    std::vector<std::string> notes;
};

}  // namespace ControlTest
