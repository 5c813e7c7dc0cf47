// EM67Handshake: the hand-shake's operator entries and the state machine's hosts.
#include "control/commands/EM67Handshake.h"

#include "RobotMasterCommands.h"
#include "control/commands/JogCommands.h"
#include "control/commands/RobotMaster.h"
#include "control/em67/StateMachineSGM.h"
#include "control/loop/LoopCommandSide.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <memory>
#include <thread>

using namespace RobotMasterCommands;

// onLoop: the host of the steps the robot loop runs, which never wait.
class EM67Handshake::Host : public TalvoStateMachine::EM67Host {
public:
    Host(EM67Handshake& part, bool loop) : part(part), mainIpo(part.core.Interpreters().mainIpo), onLoop(loop) {}

    // The command mutex as a CommandLock takes it: tried on the loop, locked for a command.
    bool TryLockStep() override {
        if (onLoop) return part.commandMutex.try_lock();
        part.commandMutex.lock();
        return true;
    }
    void UnlockStep() override { part.commandMutex.unlock(); }

    bool IsActive() const override { return part.core.Devices().stateMachineActive.load(); }
    void SetActive(bool active) override { part.core.Devices().stateMachineActive.store(active); }
    bool Deactivate() override { return part.core.Devices().stateMachineActive.exchange(false); }

    // The hand-shake's own outputs: a command's refused one (the brake output) is in the log.
    void SetOutput(int channel, bool on) override { part.master.SetOutput(channel, on, Side()); }
    // Output requests are taken by the loop's next full cycle; none while it is held or
    // stopped, hence the bound. The loop's own writes are in place at once.
    void WaitOutputApplied(int channel) override {
        if (onLoop || !IsValidIONum(channel) || !part.core.IsRunning()) return;
        const auto bound = std::chrono::milliseconds(
            std::max(RobotMaster::kHoldAckMinimumMs, 10 * part.core.Config().CycleTimeMS.load()));
        const auto until = std::chrono::steady_clock::now() + bound;
        while (part.core.Requests().dout[channel].load() != LoopRequests::kNone &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void EnterStateMachineMotionMode() override { SetMotionMode(MOTION_FSM); }
    void RestoreMotionMode() override { SetMotionMode(part.GetSavedMotionType()); }
    void Show(const std::string& text) override { RobotMasterCommands::Show(part.core, text.c_str(), onLoop); }

    void SetReplaySingle() override { mainIpo.SetReplayMode(IPO::REPLAY_SINGLE); }
    bool IsInterpreterIdle() const override {
        return !mainIpo.IsLoading() && !mainIpo.IsReplayRunning();
    }
    void DeleteAll() override { mainIpo.DeleteAll(); }
    bool LoadProgram(const std::string& name) override { return mainIpo.LoadProgram(name, true) == 0; }
    bool IsProgramLoaded() const override { return mainIpo.IsProgramLoaded(); }
    // The steps run on the loop and hold the command mutex, so the loop's own start runs
    // now; a refusal (permission, referencing, the interpreter) leaves the program not
    // replaying, its line in the log.
    bool StartProgram() override {
        part.master.StartProgram(Side());
        return mainIpo.IsReplayRunning();
    }

private:
    CallerSide Side() const { return onLoop ? CallerSide::Loop : CallerSide::Command; }
    void SetMotionMode(MotionType mode) {
        if (onLoop) {
            part.jog.SetMotionModeOnLoop(mode);
        } else {
            part.jog.SetMotionMode(mode);
        }
    }

    EM67Handshake& part;
    IPO& mainIpo;
    const bool onLoop;
};

EM67Handshake::EM67Handshake(LoopCommandSide& core, std::recursive_mutex& commandMutex, SafetyGuard& guard, JogCommands& jog,
                             Master& master)
    : core(core), commandMutex(commandMutex), guard(guard), jog(jog), master(master) {
    core.Devices().stateMachine.SetOwnerHosts(std::make_unique<Host>(*this, false), std::make_unique<Host>(*this, true));
}

// The hosts point here: the machine, which outlives the part in the loop core, is left with
// none (its stop then only resets the state).
EM67Handshake::~EM67Handshake() { core.Devices().stateMachine.SetOwnerHosts(nullptr, nullptr); }

TalvoStateMachine::StateMachineSGM& EM67Handshake::GetStateMachine() { return core.Devices().stateMachine; }

Control::CommandResult EM67Handshake::StartStopEM67FSM() {
    if (Control::CommandResult refused = guard.EStopRefusal("RobotMaster: EM67 start", CallerSide::Command);
        refused.IsRefused()) {
        return refused;
    }
    CommandLock lock(commandMutex, core);
    if (core.Devices().hardware == nullptr) return Control::CommandResult::Refused("EM67: no hardware protocol");
    const StartPermission p = GetStartPermission(core);
    if (!p.cartAllowed || !p.ready) {
        Show(core, "Error EM67, robot not referenced!", false);
        return Control::CommandResult::Refused("Error EM67, robot not referenced!");
    }
    if (!core.Devices().stateMachine.GetActive(core.GetRobotState())) {
        Show(core, "Error EM67, no Auto signal!", false);
        return Control::CommandResult::Refused("Error EM67, no Auto signal!");
    }
    if (!core.Devices().stateMachineActive.load()) {
        savedMotionType.store(core.Inputs().motionType.load());
        core.Devices().stateMachine.Init();
        return Control::CommandResult::Done();
    }
    Show(core, "Starting EM67", false);
    NoRunControlWait noWait;
    master.StopMoveTo(IPO::STOP_USER);
    // The EM67 hand-shake also tells its refusals on the display and server channel.
    if (Control::CommandResult refused = master.StartMainUnlessEStop("RobotMaster: EM67 start"); refused.IsRefused()) {
        return refused;
    }
    // As for a program start: the interpreter has said why nothing runs.
    if (!core.Interpreters().mainIpo.IsReplayRunning()) {
        return Control::CommandResult::Refused(
            "EM67 start refused: the program did not start (nothing loaded, a load or a stop pending)");
    }
    return Control::CommandResult::Done();
}

Control::CommandResult EM67Handshake::SetEM67ManualOperation() {
    // The pulse sleeps: a command's, never the loop's.
    assert(!core.IsLoopThread());
    master.ErrorStateProgram(IPO::STOP_USER);
    // Without the command mutex: the pulse takes 300 ms and must not hold other commands.
    core.Devices().stateMachine.SetManualMode();
    return Control::CommandResult::Done();
}
