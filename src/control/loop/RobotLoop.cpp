// The robot loop: the thread, the two timing modes, the hold hand-over, idle passes, the
// exception guard of a full cycle, statistics and publishing. The steps of a full cycle
// are in RobotLoopMotion.cpp (set-points) and RobotLoopIO.cpp (I/O, safety, PLC
// interface).
#include "control/loop/RobotLoop.h"

#include "control/loop/LoopOutbox.h"

#include "core/LogSingleton.h"
#include "core/RealTime.h"
#include "core/ThreadName.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

namespace {

// The loop whose cycle runs on this thread (null elsewhere).
thread_local const RobotLoop* tlsCycleLoop = nullptr;

// Marks the calling thread as loop's for the duration of a cycle, so that commands called
// from inside it skip the hand-over, and sends the thread's log lines, messages,
// interpreter events and variable changes to the loop's outbox.
class LoopThreadMark {
public:
    LoopThreadMark(const RobotLoop* loop, LoopOutbox& outbox) : previous(tlsCycleLoop) {
        tlsCycleLoop = loop;
        IPO::SetNoStopWaitOnThisThread(true);  // stops from inside the cycle do not sleep
        LogSingleton::SetThreadSink(&outbox);
        IPO::SetEffectSinkOnThisThread(&outbox);
    }
    ~LoopThreadMark() {
        tlsCycleLoop = previous;
        IPO::SetNoStopWaitOnThisThread(previous != nullptr);
        // Cycles do not nest across two loops: the thread's sinks end with the cycle.
        LogSingleton::SetThreadSink(nullptr);
        IPO::SetEffectSinkOnThisThread(nullptr);
    }
    LoopThreadMark(const LoopThreadMark&) = delete;
    LoopThreadMark& operator=(const LoopThreadMark&) = delete;

private:
    const RobotLoop* previous;
};

LogSingleton* Log() { return LogSingleton::instance(); }

constexpr std::uint64_t kIdlePassMicros = 50000;
// A held cycle in timing mode 2 waits this long instead of spinning.
constexpr std::uint64_t kHeldCycleMicros = 1000;
// A program's name (a path below the programs folder) the loop copies without allocating.
constexpr std::size_t kProgramNameCapacity = 256;
// A precise wait under SCHED_FIFO sleeps to this long before its deadline and spins only the
// rest: a real-time thread that spun a whole period would starve its processor.
constexpr std::uint64_t kFifoSpinMicros = 200;

}  // namespace

bool IsJogRequested(const float* values) {
    for (int i = 0; i < RobotLoop::kNrJoints; ++i) {
        if (std::fabs(values[i]) > 0.001f) return true;
    }
    return false;
}

RobotLoop::RobotLoop(const RobotLoopParts& loopParts, RobotLoopHost& loopHost) : parts(loopParts), host(loopHost) {}

bool RobotLoop::IsOnThisThread() const { return tlsCycleLoop == this; }

bool RobotLoop::IsHeld() const { return parts.holds.IsHeld(); }

bool RobotLoop::IsOffTheBus() const { return parts.holds.IsOffTheBus(); }

bool RobotLoop::IsEStopDetected() const { return copies.Brake().eStopDInChannel >= 0 && !parts.safety.InputClosed(); }

bool RobotLoop::IsEStopInputUnread() const {
    return copies.Brake().eStopDInChannel >= 0 && !parts.safety.InputRead();
}

bool RobotLoop::IsEStopLatched() const { return parts.safety.IsLatched() || IsEStopDetected(); }

int RobotLoop::EStopState() const {
    if (copies.Brake().eStopDInChannel < 0) return kEStopNotMonitored;
    // An input not read yet refuses an enable as an open circuit does.
    if (!parts.safety.InputRead() || !parts.safety.InputClosed()) return kEStopOpen;
    return parts.safety.IsLatched() ? kEStopLatched : kEStopClosed;
}

void RobotLoop::Run() {
    // Named so that its CPU share can be found in /proc.
    NameThisThread("RobotLoop");
    ReduceTimerSlack();
    ApplyRealTime();
    const char* policy = "";
    int priority = 0;
    RealTime::CurrentPolicy(&policy, &priority);
    Log()->addFormat("RobotMainLoop is executing at priority %d (%s)", priority, policy);

    // The Cartesian jog's probe copy is made here, not in a cycle.
    if (parts.devices.kinematic) cartJog.Limits().Attach(*parts.devices.kinematic);
    MonotonicLoopClock clock;
    times.Unstamp();
    StampLoopStart(clock);
    while (RunCycle(clock)) {
    }
    Log()->addConsole("RobotMainLoop stopped");
}

void RobotLoop::ApplyRealTime() {
    // The pages the cycles use are touched now, not in a cycle (the process's memory is
    // locked as they are touched).
    RealTime::PrefaultStack();
    runsFifo = false;
    if (realTime.loopCpu >= 0) {
        const RealTime::Outcome pinned = RealTime::PinToCpu(realTime.loopCpu);
        if (pinned.ok) {
            Log()->addFormat("RobotLoop: pinned to CPU %d", realTime.loopCpu);
        } else {
            Log()->addFormat("RobotLoop: pinning to CPU %d refused: %s; the loop runs on any CPU", realTime.loopCpu,
                             pinned.reason.c_str());
        }
    }
    if (realTime.loopPriority > 0) {
        const RealTime::Outcome fifo = RealTime::SetFifo(0, realTime.loopPriority);
        runsFifo = fifo.ok;
        if (!fifo.ok) {
            Log()->addFormat("RobotLoop: real-time priority %d refused: %s; the loop runs at normal priority",
                             realTime.loopPriority, fifo.reason.c_str());
        }
    }
}

void RobotLoop::ReduceTimerSlack() {
    // The cycle's absolute sleep wakes without the default 50 µs of timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void RobotLoop::StampLoopStart(LoopClock& clock) {
    // Room for any drive state text, so that reading it never allocates in a cycle.
    readBack.Reserve();
    LoopSide().ReserveTexts(64, kProgramNameCapacity);
    held.Reserve(64, kProgramNameCapacity);
    const std::uint64_t now = clock.NowMicros();
    times.Stamp(now);
    statistics.Start(now);
}

bool RobotLoop::RunCycle(LoopClock& clock) {
    if (parts.stopFlag.load()) return false;
    {
        LoopThreadMark mark(this, parts.loopOutbox);
        CycleBody(clock);
    }
    // Without a worker (a test stepping the loop) the cycle's lines and events go out here.
    if (!parts.loopOutbox.IsWorkerRunning()) parts.loopOutbox.DeliverEffects();
    return true;
}

void RobotLoop::CycleBody(LoopClock& clock) {
    if (!times.IsStamped()) StampLoopStart(clock);
    if (LogSingleton::instance()->get_opMode() != OPMODE_NORMAL) {
        RunIdlePass(clock);
        return;
    }
    idleDisconnected = false;

    // 64 bits: CycleTimeMS x 1200 does not fit an int for long periods.
    const std::uint64_t period =
        static_cast<std::uint64_t>(std::max(1, parts.config.CycleTimeMS.load())) * 1000ULL;
    const int mode = parts.config.TimingMode.load();
    if (mode == 1) WaitTimingMode1(clock, period);

    // The hold is read once, before any hardware work; the requests counter first, so a
    // hold counted in it is also seen as held.
    const std::uint64_t requested = parts.holds.Requested();
    if (IsHeld()) {
        setPoint.Forget();  // held set-points stand still
        AcknowledgeHold(requested);
        if (IsOffTheBus()) {
            // Held cycles in mode 2 would otherwise follow each other without any wait; the
            // schedule starts afresh after the hold.
            if (mode == 2) {
                clock.SleepUntilMicros(clock.NowMicros() + kHeldCycleMicros);
                schedule.Forget();
            }
        } else {
            // In the phase of a full cycle: SYNC first, the set-points after the mode-2 wait.
            HeldCycleWork(false);
            if (mode == 2) WaitTimingMode2(clock, period);
            HeldCycleWork(true);
        }
        // Nothing of the loop's own moves under a hold: a stall meanwhile halts nothing later.
        stalls.ForgetSkipped();
    } else {
        held.Forget();
        times.BeginFullCycle();
        profile.Begin(clock.NowMicros());
        CycleSteps(clock);
        // A stand-in cycle or one cut short by an exception still keeps the period.
        if (mode == 2 && !times.Mode2Waited()) WaitTimingMode2(clock, period);
    }

    statistics.Update(clock, parts.config.CycleTimeMS.load(), LoopSide(), parts.loopOutbox, parts.figures,
                      &RobotLoop::IsDriveReadyState);
    PublishState();
    const std::uint64_t end = clock.NowMicros();
    times.Ended(end);  // the next deadline and stall keep their distance from this cycle's set-points
    profile.Mark(LoopStepProfile::Publish, end);
    profile.End(end);
    if (IsHeld()) AcknowledgeHold(parts.holds.Requested());  // the cycle's work is done
}

void RobotLoop::AcknowledgeHold(std::uint64_t requested) {
    if (!held.IsTaken() || requested > parts.holds.Acknowledged()) {
        // Held means still: each drive gets its protocol's last set-point again (a NaN
        // set-point holds it; a reset may make it the measured position meanwhile), and
        // velocity-mode axes no velocity.
        held.Take(Live());
    }
    parts.holds.Acknowledge(requested);
}

void RobotLoop::HeldCycleWork(bool exchange) {
    Hardware::HardwareProtocol& hw = *parts.devices.hardware;
    try {
        HeldEStopStep();
        if (!exchange) {
            hw.SendSync();
            return;
        }
        DataTypes::RobotState& target = held.Target();
        KeepBrakeOutput(target, nullptr);
        SendOutputsOf(target);
        hw.SetJoints(target);
    } catch (const std::exception& e) {
        LoopException(e.what());
    } catch (...) {
        LoopException("unknown exception");
    }
}

void RobotLoop::CycleSteps(LoopClock& clock) {
    // The stages of a full cycle. Whatever is thrown ends the cycle's work here; the loop goes on.
    cycleClock = &clock;
    try {
        host.RunFullCycleWork(*this, LoopSide());  // a test's stand-in may replace the steps
    } catch (const std::exception& e) {
        LoopException(e.what());
    } catch (int code) {
        char text[32];
        std::snprintf(text, sizeof text, "%d", code);
        LoopException(text);
    } catch (...) {
        LoopException("unknown exception");
    }
    cycleClock = nullptr;
}

void RobotLoop::FullCycleWork() {
    // The stages of a full cycle, in order, each timed under its name in the step profile.
    LoopClock& clock = *cycleClock;
    const std::uint64_t now = clock.NowMicros();
    RequestsStage();
    profile.Mark(LoopStepProfile::Requests, clock.NowMicros());
    parts.devices.hardware->SendSync();
    profile.Mark(LoopStepProfile::Sync, clock.NowMicros());
    ModesStage(now);
    profile.Mark(LoopStepProfile::Modes, clock.NowMicros());
    SetPointStage();
    profile.Mark(LoopStepProfile::SetPoint, clock.NowMicros());
    LogicProgramStep();
    profile.Mark(LoopStepProfile::Logic, clock.NowMicros());
    IOStage();
    profile.Mark(LoopStepProfile::IO, clock.NowMicros());
    const std::uint64_t period =
        static_cast<std::uint64_t>(std::max(1, parts.config.CycleTimeMS.load())) * 1000ULL;
    ReadBackStep(clock, period);
    profile.Mark(LoopStepProfile::ReadBack, clock.NowMicros());
    HardwareExchangeStep();
    profile.Mark(LoopStepProfile::Exchange, clock.NowMicros());
}

void RobotLoop::RequestsStage() {
    setPoint.BeginCycle();
    outputs.BeginCycle();
    ApplyRequests();
    RefreshLoopCopies();
    // Stops posted in an earlier cycle whose interpreter lock was busy then.
    parts.interpreters.mainIpo.ServiceCycleRequests();
    parts.interpreters.moveToIpo.ServiceCycleRequests();
    parts.interpreters.logicIpo.ServiceCycleRequests();
    // The e-stop input is read afresh before anything acts: an opening stops the motion
    // in the cycle that first sees it.
    if (IsValidIONum(copies.Brake().eStopDInChannel)) ReadEStopInput();
    HeldEStopFollowUp();
    // While braking for a silent e-stop module or a drive fault no jog input counts.
    jog.Take(parts.inputs.jogValues, eStop.IsBraking() || faultStop.IsActive());
    LateStartStep();
}

void RobotLoop::ModesStage(std::uint64_t now) {
    Live().override = parts.inputs.overrideValue.load();
    UpdateOperationMode();
    ReferenceAllStep(now);
    DelayedBrakeStep(now);
    ErrorChangeStep();
    if (parts.devices.stateMachineActive.load()) {
        parts.devices.stateMachine.ProcessFSM(Live());
    }
}

void RobotLoop::SetPointStage() {
    float joints[kNrJoints];
    parts.devices.kinematic->GetJoints(joints);
    // What the last cycle's set-points did: a Cartesian jog speeds up from there.
    setPoint.Start(joints, static_cast<double>(std::max(1, parts.config.CycleTimeMS.load())) / 1000.0);
    // While the set-points follow the drives (after a connect) there is no step to take back.
    jog.BeginSetPoint();
    if (!FollowMeasuredStep()) {
        SetPointStep();
        // A drive's fault is latched cycles before the error state shows it (the protocol's
        // grace): from the trip its set-point is held, never driven on or toward its reading.
        Hardware::HardwareProtocol& hw = *parts.devices.hardware;
        if (!parts.config.DebugMode && IsLiveErrorFree() && !faultStop.IsActive() &&
            (hw.FirstFollowingError() >= 0 || hw.FirstPositionFault() >= 0)) {
            HoldFaultedJoints(true);
        }
        setPoint.MarkStepDone();
    }
    EStopBrakingStep();
    FaultStopStep();
    if (!faultStop.IsActive()) cartBrake.Stop();
    JogEndStep();
    parts.sequences.jogMoving.store(jog.Moved());
}

void RobotLoop::IOStage() {
    ToolStep();
    PLCOutputsStep();
    DigitalGripperStep();
    DigitalIOStep();
    EStopStep(Live().DIn);
    PLCInputSignalsStep();
    ProcessPLCTriggers();
}

void RobotLoop::LoopException(const char* text) {
    Log()->addFormat("ROBOTMASTER LOOP EXCEPTION: %s", text);
    char line[LoopOutbox::kEffectText];
    std::snprintf(line, sizeof line, "Error in Main Loop: %s", text);
    parts.loopOutbox.PostConsole(line);
}

void RobotLoop::WaitTimingMode1(LoopClock& clock, std::uint64_t period) {
    const std::uint64_t now = clock.NowMicros();
    statistics.AddBusy(now - times.WorkStart());
    WaitForDeadline(clock, now, period, true);
}

void RobotLoop::WaitTimingMode2(LoopClock& clock, std::uint64_t period) {
    times.MarkMode2Waited();
    const std::uint64_t now = clock.NowMicros();
    profile.Mark(LoopStepProfile::ReadBack, now);
    statistics.AddBusy(now - times.WorkStart());
    WaitForDeadline(clock, now, period, false);
    profile.Mark(LoopStepProfile::Wait, times.WorkStart());
}

void RobotLoop::WaitForDeadline(LoopClock& clock, std::uint64_t now, std::uint64_t period, bool onMultiples) {
    // The deadline is the last one plus the period: a late wake-up shortens the next wait,
    // but never to less than half a period after the last cycle's set-points. The absolute
    // sleep wakes as close to it as a spin would and leaves the core free; only a robot file
    // that asks for precise timing spins (under SCHED_FIFO only the last bit).
    const bool fresh = schedule.Begin(times.CycleStart(), now, period, onMultiples, times.LastEnd());
    const std::uint64_t deadline = schedule.Deadline();
    if (parts.config.PreciseTiming) {
        if (runsFifo && deadline > now + kFifoSpinMicros) clock.SleepUntilMicros(deadline - kFifoSpinMicros);
        clock.SpinUntilMicros(deadline);
    } else if (deadline > now) {
        clock.SleepUntilMicros(deadline);
    }
    const std::uint64_t t = clock.NowMicros();
    const LoopSchedule::Arrival arrival = schedule.Arrive(t);
    const std::uint64_t actual = t - times.CycleStart();
    times.Arrived(t);
    RecordCycleTime(actual);
    // The first wait of a schedule follows a start, a hold or an idle phase: no measure.
    if (fresh) return;
    overruns.Cycle(t, actual, period, arrival.skipped);
    stalls.AddSkipped(arrival.skipped);
}

std::uint64_t RobotLoop::SentLate(std::uint64_t now) const {
    const std::uint64_t period =
        static_cast<std::uint64_t>(std::max(1, parts.config.CycleTimeMS.load())) * 1000ULL;
    const std::uint64_t end = times.StandingSince();
    if (end == 0 || now <= end + period) return 0;
    return now - end - period;
}

bool RobotLoop::BeyondLateLimit(std::uint64_t late) const {
    const int maxLate = realTime.maxLatePeriods;
    const std::uint64_t period =
        static_cast<std::uint64_t>(std::max(1, parts.config.CycleTimeMS.load())) * 1000ULL;
    // Judged in the tenths of a period the line tells, so that its figure is the one compared.
    return maxLate > 0 && late * 10 / period > static_cast<std::uint64_t>(maxLate) * 10;
}

void RobotLoop::LateStartStep() {
    if (stalls.IsJogHeld()) {
        if (IsJogRequested(jog.Values())) {
            jog.Drop();
        } else {
            stalls.ReleaseJog();
        }
    }
    stalls.BeginCycle();
    if (cycleClock != nullptr) StallStep(cycleClock->NowMicros(), false);
}

void RobotLoop::StallStep(std::uint64_t now, bool unsent) {
    const std::uint64_t late = SentLate(now);
    const std::uint64_t period =
        static_cast<std::uint64_t>(std::max(1, parts.config.CycleTimeMS.load())) * 1000ULL;
    // Two periods without a set-point: the drives stood at the last one meanwhile. One late
    // period is left alone: a loaded host has it often, and a restart each time would crawl.
    if (late < period * kRestLatePeriods) return;
    if (BeyondLateLimit(late)) {
        StallStop(late, unsent);
    } else {
        RestartFromRest(unsent);
    }
}

bool RobotLoop::SetPointsMoved() const {
    // At the top of a cycle: the last cycle's set-points against the ones before them;
    // unsent: this cycle's against the last.
    const float* startJoints = setPoint.StartJoints();
    for (int i = 0; i < kNrJoints; ++i) {
        if (Live().jointSet[i] != startJoints[i]) return true;
    }
    return false;
}

void RobotLoop::RestFromStall(bool unsent, bool moving) {
    // The drives got no set-point for the whole stall and stand where the last one left
    // them: whatever moved starts again from rest, never at the speed it had before.
    setPoint.Forget();
    if (unsent && moving) setPoint.RequestTakeBack();
    parts.devices.jogRampJoint.Reset();
    parts.devices.jogRampCart.Reset();
    cartBrake.Stop();
}

void RobotLoop::RestartFromRest(bool unsent) {
    stalls.MarkHandled();
    const bool moving = SetPointsMoved();
    RestFromStall(unsent, moving);
    if (!moving) return;
    // A short stall needs no pause: the path goes on from where the drives stand, ramped up
    // from rest (a pause or stop braking along it is carried out there).
    for (IPO* ipo : {&parts.interpreters.mainIpo, &parts.interpreters.moveToIpo}) {
        if (ipo->IsReplayRunning() || ipo->IsControlledHaltPending()) ipo->PostRestartFromRest(unsent);
    }
}

void RobotLoop::StallStop(std::uint64_t late, bool unsent) {
    stalls.MarkHandled();
    const std::uint64_t period =
        static_cast<std::uint64_t>(std::max(1, parts.config.CycleTimeMS.load())) * 1000ULL;
    const std::uint64_t skipped = stalls.TakeSkipped();
    const double lateMs = static_cast<double>(late) / 1000.0;
    const std::uint64_t tenths = late * 10 / period;
    const unsigned long long whole = static_cast<unsigned long long>(tenths / 10);
    const unsigned long long tenth = static_cast<unsigned long long>(tenths % 10);
    const bool moving = SetPointsMoved();
    const bool program = moving && (parts.interpreters.mainIpo.IsReplayRunning() || parts.interpreters.moveToIpo.IsReplayRunning());
    const bool jogging = moving && IsJogRequested(jog.Values());
    // A released jog that brakes, or one in a fault stop, stops where it stands too.
    RestFromStall(unsent, moving);
    if (program) {
        // Halted where it stands (a braking pause or stop is carried out there too); a start
        // ramps the path up from rest.
        Log()->addFormat("RobotMaster::Loop - a cycle started %.1f ms late (%llu.%llu periods, more than %d): the "
                         "drives stood still, the program is paused where it stands",
                         lateMs, whole, tenth, realTime.maxLatePeriods);
        LoopShow("Program paused: the controller ran late");
        PostPauseProgram(IPO::STOP_ERROR, unsent);
    } else if (jogging) {
        // Stopped where it stands, and at rest until it is let go.
        Log()->addFormat("RobotMaster::Loop - a cycle started %.1f ms late (%llu.%llu periods, more than %d): the "
                         "drives stood still, the jog stays at rest until it is let go",
                         lateMs, whole, tenth, realTime.maxLatePeriods);
        stalls.HoldJog();
        jog.Drop();
    } else {
        const std::uint64_t now = cycleClock != nullptr ? cycleClock->NowMicros() : 0;
        if (!stalls.LineDue(now)) return;
        Log()->addFormat("RobotMaster::Loop - a cycle started %.1f ms late (%llu.%llu periods): the schedule goes on "
                         "from now, %llu cycles skipped",
                         lateMs, whole, tenth, static_cast<unsigned long long>(skipped));
    }
}

void RobotLoop::RecordCycleTime(std::uint64_t actual) {
    const int us = static_cast<int>(std::min<std::uint64_t>(actual, 0x7fffffffULL));
    parts.figures.RecordCycleTime(us);
}

void RobotLoop::RunIdlePass(LoopClock& clock) {
    setPoint.Forget();
    const std::uint64_t requested = parts.holds.Requested();
    if (IsHeld()) {
        AcknowledgeHold(requested);
    } else if (LogSingleton::instance()->get_opMode() == OPMODE_SERIOUS_FAILURE &&
               !idleDisconnected && parts.devices.hardware && parts.devices.hardware->GetConnectionStatus()) {
        parts.devices.hardware->Disconnect();
        idleDisconnected = true;
    }
    PublishState();
    clock.SleepUntilMicros(clock.NowMicros() + kIdlePassMicros);
    schedule.Forget();
    // No set-points go out while idle: the first full cycle after it is no stall.
    times.Ended(0);
}

void RobotLoop::PublishState() {
    // Never waits for a reader: while one copies, the next cycle publishes.
    (void)LoopSide().Publish();
}

void RobotLoop::ApplyRequests() {
    DataTypes::RobotState& live = Live();
    const std::uint32_t ioChange = parts.requests.ioChange.load();
    if (ioChange != appliedIoChange) {
        appliedIoChange = ioChange;
        for (int i = 0; i < DataTypes::RobotState::maxIOs; ++i) {
            const std::uint8_t r = parts.requests.dout[i].exchange(LoopRequests::kNone);
            if (r != LoopRequests::kNone) live.DOut[i] = r == LoopRequests::kOn;
        }
        for (int i = 0; i < DataTypes::RobotState::maxSignals; ++i) {
            const std::uint8_t r = parts.requests.gsig[i].exchange(LoopRequests::kNone);
            if (r != LoopRequests::kNone) live.GSig[i] = r == LoopRequests::kOn;
        }
    }
    // The brake output follows the safety logic alone: a request for it that raced with
    // SetBrake (checked against the old brake state) is undone here, silently.
    KeepBrakeOutput(live, nullptr);
    if (parts.requests.gripperPending.exchange(false) && parts.devices.kinematic) {
        parts.devices.kinematic->tool.SetTargetValue(parts.requests.gripperPercent.load());
        parts.devices.kinematic->tool.UpdateNoVel();
    }
    // Order: store, reset, set, restore (see LoopRequests).
    if (parts.requests.storeProgramVelocities.exchange(false)) {
        for (int j = 6; j < kNrJoints; ++j) live.jointVelProgram[j] = live.jointVel[j];
    }
    if (parts.requests.resetVelocities.exchange(false)) {
        for (float& v : live.jointVel) v = 0.0f;
    }
    if (parts.requests.velocitiesPending.exchange(false)) {
        for (int e = 0; e < kNrExternalAxes; ++e) {
            live.jointVel[6 + e] = parts.requests.velocities[e].load();
        }
    }
    if (parts.requests.restoreProgramVelocities.exchange(false)) RestoreProgramVelocities(live);
    if (parts.requests.resetJointRamp.exchange(false)) parts.devices.jogRampJoint.Reset();
    if (parts.requests.resetCartRamp.exchange(false)) parts.devices.jogRampCart.Reset();
}
