/*
 * Steps the EM67 hand-shake. ProcessFSM runs once per robot-loop cycle: it skips the cycle while a
 * deadline is pending or the step lock is busy, switches to Fault whenever the robot-failure
 * output is set, and hands the step to one Trigger action for the current state. Each phase runs
 * its program through ProgramStep's sub-steps, and the gaps between them are deadlines, not
 * sleeps. Init, Stop and SetManualMode go through the command host, while steps go through the
 * step host. state, subStep and deadlineNs are atomics shared by command threads and the loop;
 * nowNs holds the running step's time.
 */
#include "control/em67/StateMachineSGM.h"

#include "core/LogSingleton.h"

#include <chrono>
#include <thread>
#include <utility>

namespace TalvoStateMachine {

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// steady_clock is monotonic, so a change of the wall clock cannot move a pending deadline.
class SteadyClock : public EM67Clock {
public:
    std::int64_t NowNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void SleepMs(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// A function-local static, built on first use and shared by every machine; SetClock(nullptr)
// returns to it.
SteadyClock& DefaultClock() {
    static SteadyClock clock;
    return clock;
}

// The host's step lock for the length of one step.
class StepLock {
public:
    // acquired keeps the try-lock's answer, so the destructor unlocks only a lock that was taken,
    // on every return path of the step.
    explicit StepLock(EM67Host& h) : host(h), acquired(h.TryLockStep()) {}
    ~StepLock() {
        if (acquired) host.UnlockStep();
    }
    StepLock(const StepLock&) = delete;
    StepLock& operator=(const StepLock&) = delete;
    bool Acquired() const { return acquired; }

private:
    EM67Host& host;
    bool acquired;
};

// The gap between program sub-steps, the repeat of the fault action and the width of each manual
// pulse level, all in milliseconds.
constexpr int kProgramWaitMs = 50;
constexpr int kFaultRepeatMs = 100;
constexpr int kManualPulseMs = 100;

}  // namespace

StateMachineSGM::StateMachineSGM() : clock(&DefaultClock()) {}

StateMachineSGM::~StateMachineSGM() = default;

void StateMachineSGM::SetOwnerHosts(std::unique_ptr<EM67Host> commands, std::unique_ptr<EM67Host> steps) {
    ownerHost = std::move(commands);
    ownerStepHost = std::move(steps);
    host = ownerHost.get();
    stepHost = ownerStepHost.get();
}

void StateMachineSGM::SetHost(EM67Host* other) {
    // A null host restores the two owned hosts; a non-null one serves commands and steps alike.
    host = other != nullptr ? other : ownerHost.get();
    stepHost = other != nullptr ? other : ownerStepHost.get();
}

void StateMachineSGM::SetClock(EM67Clock* other) { clock = other != nullptr ? other : &DefaultClock(); }

bool StateMachineSGM::IsActive() const { return host != nullptr && host->IsActive(); }

bool StateMachineSGM::GetActive(const DataTypes::RobotState& robotState) const {
    return robotState.DIn[inputAuto];
}

void StateMachineSGM::SetOutput(int channel, bool on) {
    // outputGroup[2] has no channel, so every output write passes through this check.
    if (channel == kNoChannel) return;
    host->SetOutput(channel, on);
}

void StateMachineSGM::StepOutput(int channel, bool on) {
    if (channel == kNoChannel) return;
    stepHost->SetOutput(channel, on);
}

void StateMachineSGM::Init() {
    if (host == nullptr) return;
    SetOutput(outputAfterGrab, false);
    SetOutput(outputInMould, false);
    for (int channel : outputGroup) SetOutput(channel, false);
    SetOutput(outputOperationMode, false);
    SetOutput(outputRobotFailure, false);
    host->EnterStateMachineMotionMode();
    host->SetReplaySingle();
    state.store(StateStart);
    subStep.store(0);  // as in Stop()
    deadlineNs.store(0);
    host->SetActive(true);
    Log()->add("FSM EM67 initialized.");
    Log()->add("FSM running in state ", static_cast<int>(StateStart));
}

void StateMachineSGM::Stop() { StopWith(host); }

void StateMachineSGM::StopInCycle() { StopWith(stepHost); }

void StateMachineSGM::StopWith(EM67Host* with) {
    state.store(StateStart);
    // The machine stays active across its own program starts, so a stop always cuts a
    // phase short: the next activation starts over at home, not in the middle of a phase
    // whose program is no longer the one loaded.
    subStep.store(0);
    deadlineNs.store(0);
    if (with == nullptr) return;
    // Deactivate exchanges the flag: two threads stopping at once switch the outputs once.
    if (with->Deactivate()) {
        if (outputOperationMode != kNoChannel) with->SetOutput(outputOperationMode, false);
        if (outputRobotFailure != kNoChannel) with->SetOutput(outputRobotFailure, false);
        with->RestoreMotionMode();
    }
}

void StateMachineSGM::SetManualMode() {
    if (host == nullptr) return;
    host->Show("EM67 Manual Mode activated");
    // Low, high, low: each level is held kManualPulseMs after the host reports it applied, so the
    // calling thread sleeps about 300 ms in all.
    for (bool level : {false, true, false}) {
        SetOutput(kOutputManualPulse, level);
        host->WaitOutputApplied(kOutputManualPulse);
        clock->SleepMs(kManualPulseMs);
    }
    SetOutput(outputGroup[0], true);
    SetOutput(outputGroup[1], true);
    SetOutput(outputOperationMode, true);
}

void StateMachineSGM::SetWaitTime(int ms) {
    // Counts from nowNs, the running step's time, not from a fresh clock read: nowNs 1,000,000,000
    // and ms 50 give deadline 1,050,000,000, and steps before then return at the deadline check.
    deadlineNs.store(nowNs + static_cast<std::int64_t>(ms) * 1000000LL);
}

void StateMachineSGM::ProcessFSM(const DataTypes::RobotState& robotState) {
    if (stepHost == nullptr || !stepHost->IsActive()) return;
    nowNs = clock->NowNs();
    // The deadline is checked before the lock is tried, so a waiting step takes no lock.
    if (nowNs < deadlineNs.load()) return;
    // On the robot loop a busy command mutex postpones the step by a cycle.
    StepLock lock(*stepHost);
    if (!lock.Acquired()) return;

    const int before = state.load();
    // Checked in every state; subStep is reset only on entering Fault, so the interrupted phase's
    // sub-step is not carried into it.
    if (robotState.DOut[outputRobotFailure]) {
        if (before != StateFault) {
            Log()->add("SGM-FSM: Received robot failure state, proceed to fail mode!");
            subStep.store(0);
        }
        state.store(StateFault);
    }
    // State is read again after the fault check, so a Fault entered in this step is served at
    // once; any value outside the phases gets the fault action.
    switch (state.load()) {
        case StateStart:
            TriggerStartAction(robotState);
            break;
        case StateIdle:
            TriggerIdleAction(robotState);
            break;
        case StateInMould:
            TriggerInMouldAction(robotState);
            break;
        case StateInMouldEjectorFront:
            TriggerInMouldEjectorFrontAction(robotState);
            break;
        case StateInMouldEjectorBack:
            TriggerInMouldEjectorBackAction(robotState);
            break;
        case StateOutOfMould:
            TriggerOutOfMouldAction(robotState);
            break;
        default:
            TriggerFaultAction(robotState);
            break;
    }
    const int after = state.load();
    if (after != before) Log()->add("FSM running in state ", after);
}

// Returns false on every call until the program has ended. Sub-step 0 waits for idle only when
// firstWaitsForIdle. Sub-step 1, once idle, deletes all and starts the load. Sub-step 2, once
// loading has finished, checks the load and starts the program. Sub-step 3, once the replay has
// ended, resets to 0 and returns true. Sub-steps 0 and 1 each set a 50 ms deadline before the
// next.
bool StateMachineSGM::ProgramStep(ProgramIndex program, bool firstWaitsForIdle, bool waitAfterStart) {
    const bool idle = stepHost->IsInterpreterIdle();
    switch (subStep.load()) {
        case 0:
            if (firstWaitsForIdle && !idle) return false;
            subStep.store(1);
            SetWaitTime(kProgramWaitMs);
            return false;
        case 1:
            if (!idle) return false;
            stepHost->DeleteAll();
            if (!stepHost->LoadProgram(programs[program])) {
                PhaseFailed(program, "load");
                return false;
            }
            SetWaitTime(kProgramWaitMs);
            subStep.store(2);
            return false;
        case 2:
            if (!idle) return false;
            if (!stepHost->IsProgramLoaded()) {
                PhaseFailed(program, "load");
                return false;
            }
            if (!stepHost->StartProgram()) {
                PhaseFailed(program, "start");
                return false;
            }
            subStep.store(3);
            // Only the out-of-mould phase asks for this extra 50 ms before its end is checked.
            if (waitAfterStart) SetWaitTime(kProgramWaitMs);
            return false;
        default:
            if (!idle) return false;
            subStep.store(0);
            return true;
    }
}

void StateMachineSGM::PhaseFailed(ProgramIndex program, const char* what) {
    Log()->addFormat("SGM-FSM: Could not %s program '%s', proceed to fail mode!", what,
                     programs[program].c_str());
    // Resetting the sub-step means a later Stop and Init start the home phase from its beginning.
    subStep.store(0);
    state.store(StateFault);
}

void StateMachineSGM::TriggerStartAction(const DataTypes::RobotState&) {
    if (!ProgramStep(ProgramHome, true, false)) return;
    StepOutput(outputGroup[0], true);
    StepOutput(outputGroup[1], true);
    state.store(StateIdle);
}

void StateMachineSGM::TriggerIdleAction(const DataTypes::RobotState&) {
    if (!ProgramStep(ProgramOnConveyor, false, false)) return;
    state.store(StateInMould);
}

void StateMachineSGM::TriggerInMouldAction(const DataTypes::RobotState& robotState) {
    // Losing Auto aborts the cycle through the step host, since this runs on the robot loop; the
    // state returns to Start.
    if (!robotState.DIn[inputAuto]) {
        Log()->add("SGM: BA Auto nicht gesetzt --> Abbruch des Zyklus!");
        StopInCycle();  // a step: the loop's host
        return;
    }
    // Until the machine permits entry, is not blocked and has its ejector back, the step returns
    // without touching outputs or the program.
    if (!(robotState.DIn[inputMayEnter] && !robotState.DIn[inputBlocked] &&
          robotState.DIn[inputEjectorBack])) {
        return;
    }
    // These outputs are written off again on each step while the program runs, not only once.
    StepOutput(outputGroup[0], false);
    StepOutput(outputGroup[1], false);
    if (!ProgramStep(ProgramIntoMould, false, false)) return;
    StepOutput(outputInMould, true);
    state.store(StateInMouldEjectorFront);
}

void StateMachineSGM::TriggerInMouldEjectorFrontAction(const DataTypes::RobotState& robotState) {
    if (!(robotState.DIn[inputEjectorFront] && !robotState.DIn[inputEjectorBack])) return;
    StepOutput(outputInMould, false);
    if (!ProgramStep(ProgramGrabPart, false, false)) return;
    StepOutput(outputAfterGrab, true);
    state.store(StateInMouldEjectorBack);
}

void StateMachineSGM::TriggerInMouldEjectorBackAction(const DataTypes::RobotState& robotState) {
    if (!(!robotState.DIn[inputEjectorFront] && robotState.DIn[inputEjectorBack])) return;
    StepOutput(outputAfterGrab, false);
    if (!ProgramStep(ProgramPlacePart, false, false)) return;
    state.store(StateOutOfMould);
}

void StateMachineSGM::TriggerOutOfMouldAction(const DataTypes::RobotState&) {
    if (!ProgramStep(ProgramOutOfMould, false, true)) return;
    StepOutput(outputGroup[0], true);
    StepOutput(outputGroup[1], true);
    state.store(StateIdle);
}

// Fault has no exit of its own: the first-group outputs are cleared every 100 ms until a Stop or
// Init sets state Start.
void StateMachineSGM::TriggerFaultAction(const DataTypes::RobotState&) {
    StepOutput(outputGroup[0], false);
    StepOutput(outputGroup[1], false);
    SetWaitTime(kFaultRepeatMs);
}

}  // namespace TalvoStateMachine
