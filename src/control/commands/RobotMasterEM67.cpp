// RobotMaster and the EM67 hand-shake: the robot master as the state machine's host, and
// the manual-operation entry.
#include "RobotMasterCommands.h"

#include "core/LogSingleton.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <thread>

namespace TalvoStateMachine {

namespace {

class RobotMasterHost : public EM67Host {
public:
    // onLoop: the host of the steps the robot loop runs, which never wait.
    RobotMasterHost(RobotMaster& m, IPO& ipo, bool loop) : master(m), mainIpo(ipo), onLoop(loop) {}

    // The command mutex as a CommandLock takes it: tried on the loop, locked for a command.
    bool TryLockStep() override {
        std::recursive_mutex& mutex = RobotMasterInternals::CommandMutex(master);
        if (onLoop) return mutex.try_lock();
        mutex.lock();
        return true;
    }
    void UnlockStep() override { RobotMasterInternals::CommandMutex(master).unlock(); }

    bool IsActive() const override { return master.Core().Devices().stateMachineActive.load(); }
    void SetActive(bool active) override { master.Core().Devices().stateMachineActive.store(active); }
    bool Deactivate() override { return master.Core().Devices().stateMachineActive.exchange(false); }

    void SetOutput(int channel, bool on) override {
        if (onLoop) {
            RobotMasterInternals::SetDOutOnLoop(master, channel, on);
        } else {
            // The hand-shake's own outputs: a refused one (the brake output) is in the log.
            (void)master.SetManualDOut(channel, on);
        }
    }
    // Output requests are taken by the loop's next full cycle; none while it is held or
    // stopped, hence the bound. The loop's own writes are in place at once.
    void WaitOutputApplied(int channel) override {
        if (onLoop || !IsValidIONum(channel) || !master.Core().IsRunning()) return;
        const auto bound = std::chrono::milliseconds(
            std::max(RobotMaster::kHoldAckMinimumMs, 10 * master.Core().Config().CycleTimeMS.load()));
        const auto until = std::chrono::steady_clock::now() + bound;
        while (master.Core().Requests().dout[channel].load() != LoopRequests::kNone &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void EnterStateMachineMotionMode() override { SetMotionMode(MOTION_FSM); }
    void RestoreMotionMode() override { SetMotionMode(master.GetSavedMotionType()); }
    void Show(const std::string& text) override { RobotMasterCommands::Show(master, text.c_str(), onLoop); }

    void SetReplaySingle() override { mainIpo.SetReplayMode(IPO::REPLAY_SINGLE); }
    bool IsInterpreterIdle() const override {
        return !mainIpo.IsLoading() && !mainIpo.IsReplayRunning();
    }
    void DeleteAll() override { mainIpo.DeleteAll(); }
    bool LoadProgram(const std::string& name) override { return mainIpo.LoadProgram(name, true) == 0; }
    bool IsProgramLoaded() const override { return mainIpo.IsProgramLoaded(); }
    // The steps run on the loop and hold the command mutex, so the loop's own start runs
    // now; a refusal (permission, referencing, the interpreter) leaves the program not
    // replaying.
    bool StartProgram() override {
        if (onLoop) {
            RobotMasterInternals::StartProgramOnLoop(master);
        } else {
            (void)master.StartProgram();  // answered below by the interpreter's state
        }
        return mainIpo.IsReplayRunning();
    }

private:
    void SetMotionMode(MotionType mode) {
        if (onLoop) {
            master.Jog().SetMotionModeOnLoop(mode);
        } else {
            master.Jog().SetMotionMode(mode);
        }
    }

    RobotMaster& master;
    IPO& mainIpo;
    const bool onLoop;
};

}  // namespace

std::unique_ptr<EM67Host> MakeRobotMasterHost(RobotMaster& master, IPO& mainInterpreter, bool onLoop) {
    return std::make_unique<RobotMasterHost>(master, mainInterpreter, onLoop);
}

}  // namespace TalvoStateMachine

Control::CommandResult RobotMaster::SetEM67ManualOperation() {
    // The pulse sleeps: a command's, never the loop's.
    assert(!core.IsLoopThread());
    ErrorStateProgram(IPO::STOP_USER, false, "");
    // Without the command mutex: the pulse takes 300 ms and must not hold other commands.
    core.Devices().stateMachine.SetManualMode();
    return Control::CommandResult::Done();
}
