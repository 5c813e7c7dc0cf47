// RobotMaster: program control through the three interpreters and the start permission
// (the browser, loads and run settings: ProgramControl; the EM67 start: EM67Handshake).
#include "RobotMasterCommands.h"

#include "core/LogSingleton.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iterator>
#include <string>
#include <thread>

using namespace RobotMasterCommands;

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// Drive states that only want an Enable (the modules' "motor not enabled", CANopen's states
// short of operation enabled); any other text is a fault that wants a Reset first.
bool OnlyNotEnabled(const std::string& errorText) {
    return errorText == "_MNE" || errorText == "switch_on_disabled" || errorText == "ready_to_switch_on" ||
           errorText == "switched_on" || errorText == "not_ready_to_switch_on";
}

// What a start lacks and what brings it, in the words of the pages (no allocation: the
// loop's own start refuses through here too).
void DescribeMissing(const RobotMasterCommands::StartPermission& p, char* text, std::size_t size) {
    int n = std::snprintf(text, size, "Cannot start:");
    const auto append = [&](const char* part, const char* value) {
        if (n < 0 || static_cast<std::size_t>(n) >= size) return;
        n += std::snprintf(text + n, size - static_cast<std::size_t>(n), part, value);
    };
    if (!p.ready) {
        if (OnlyNotEnabled(p.errorText)) {
            append(" drives not enabled (%s), Enable them", p.errorText.c_str());
        } else {
            append(" drive fault %s, Reset and Enable", p.errorText.c_str());
        }
    }
    if (!p.cartAllowed) append("%s joints not referenced, reference all joints", p.ready ? "" : ";");
}

}  // namespace

namespace RobotMasterCommands {

StartPermission GetStartPermission(LoopCommandSide& core, const std::string* liveErrorText) {
    StartPermission p;
    Hardware::HardwareProtocol& hw = *core.Devices().hardware;
    p.connected = hw.GetConnectionStatus();
    p.mandatory = hw.IsReferencingMandatory();
    p.referenced = hw.IsReferenced();
    p.errorText = liveErrorText != nullptr ? *liveErrorText : core.GetRobotState().errorText;
    if (p.connected) {
        p.cartAllowed = !p.mandatory || p.referenced;
        p.ready = core.Config().DebugMode || p.errorText == "NoError" || p.errorText == "operation_enabled";
    }
    p.referencing = core.Sequences().referenceAllActive.load() || hw.IsReferencing();
    return p;
}

// A start refused for what it lacks: told on the display and to the asker, details logged.
Control::CommandResult RefuseStart(RobotMaster& master, const StartPermission& p, bool debugMode, bool onLoop) {
    char line[200];
    DescribeMissing(p, line, sizeof line);
    Show(master, line, onLoop);
    Control::CommandResult refused = Refuse(line);
    Log()->addFormat("cartAllowed: connected=%d, referencing mandatory=%d, referenced=%d",
                     p.connected ? 1 : 0, p.mandatory ? 1 : 0, p.referenced ? 1 : 0);
    Log()->addFormat("ready: debugMode=%d, errorState=%s", debugMode ? 1 : 0, p.errorText.c_str());
    return refused;
}

}  // namespace RobotMasterCommands

void RobotMaster::StopMoveTo(IPO::StopReason reason) { StopMoveTo(reason, Caller::Command); }

void RobotMaster::StopMoveTo(IPO::StopReason reason, Caller caller) {
    // Only while it holds a running or paused motion: its stop also stops the EM67 state
    // machine, which would otherwise end with every start.
    if (core.Interpreters().moveToIpo.GetRunState() == IPO::RUNSTATE_STOPPED) return;
    if (caller == Caller::Loop) {
        PostStopMoveTo(reason);
        return;
    }
    core.Interpreters().moveToIpo.StopControlled(reason, "");
    AwaitControlledHalts();
}

// ---------------------------------------------------------------- the loop's own halts
// The loop's (RobotLoop::Post...), for shared code that the loop calls with Caller::Loop.

void RobotMaster::PostStopMoveTo(IPO::StopReason reason) { loopCore.Loop().PostStopMoveTo(reason); }

void RobotMaster::PostPauseProgram(IPO::StopReason reason) { loopCore.Loop().PostPauseProgram(reason); }

void RobotMaster::AwaitControlledHalts() {
    IPO* const ipos[] = {&core.Interpreters().mainIpo, &core.Interpreters().moveToIpo};
    auto pending = [&ipos] {
        for (IPO* ipo : ipos) {
            if (ipo->IsControlledHaltPending()) return true;
        }
        return false;
    };
    auto cycles = [&ipos] {
        long long n = 0;
        for (IPO* ipo : ipos) n += ipo->GetCycleCount();
        return n;
    };
    int boundMs = 0;
    for (IPO* ipo : ipos) boundMs = std::max(boundMs, ipo->ControlledHaltBoundMs());
    // The braking takes loop cycles, so its bound counts cycles: a loop that runs late on a
    // busy host still brakes along the path instead of being cut short. The wall-clock cap
    // keeps the wait bounded whatever the loop does.
    const int cycleMs = std::max(1, core.Config().CycleTimeMS.load());
    const long long boundCycles = boundMs / cycleMs + 1;
    // Without cycles nothing moves: a loop that stopped cycling ends the wait early.
    const auto stalled = std::chrono::milliseconds(std::max(200, 20 * cycleMs));
    const auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::milliseconds(10LL * boundMs);
    long long firsts[std::size(ipos)];
    for (std::size_t i = 0; i < std::size(ipos); ++i) firsts[i] = ipos[i]->GetCycleCount();
    long long seen = cycles();
    auto progress = start;
    auto lastLook = start;
    while (pending()) {
        // The cycles are read before the stall is judged: a waiter that was itself kept off
        // the processor must not take the loop's cycles meanwhile for a stalled loop.
        const long long n = cycles();
        const auto now = std::chrono::steady_clock::now();
        // A waiter kept from running as long as the stall it judges (the whole process
        // stopped) saw nothing of the loop meanwhile: the loop is given its time again, and
        // the bound moves on by that time (a loop that stalled brings its motion to rest
        // itself).
        if (now - lastLook > stalled / 2) {
            progress = now;
            deadline += now - lastLook;
        }
        lastLook = now;
        if (n != seen) {
            seen = n;
            progress = now;
        }
        if (now > deadline || now - progress > stalled) break;
        // Each interpreter counts the loop's cycles; either one past the bound ends the wait.
        bool late = false;
        for (std::size_t i = 0; i < std::size(ipos); ++i) late = late || ipos[i]->GetCycleCount() - firsts[i] > boundCycles;
        if (late) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (IPO* ipo : ipos) {
        if (!ipo->IsControlledHaltPending()) continue;
        Log()->addFormat("RobotMaster: %s did not come to rest in time, halted at once", ipo->GetName().c_str());
        ipo->FinishControlledHalt();
    }
}

Control::CommandResult RobotMaster::StartUnlessEStop(IPO& ipo, const char* request) {
    return StartUnlessEStop(ipo, request, Caller::Command);
}

Control::CommandResult RobotMaster::StartUnlessEStop(IPO& ipo, const char* request, Caller caller) {
    // No lock between a start and the loop's latch, so no start can fail on a busy one.
    // The latch is an atomic the loop sets before it pauses the programs: a start that
    // passed the check before the latch either is paused by the loop after it (the loop
    // pauses after setting the latch) or sees the latch below and gives way itself. So no
    // program runs on after the loop latched.
    if (Control::CommandResult refused = guard.EStopRefusal(request, caller); refused.IsRefused()) return refused;
    ipo.Start();
    if (guard.IsEStopLatched(caller) && ipo.IsReplayRunning()) {
        Control::CommandResult stopped = Refuse(std::string(request) + " stopped, E-Stop detected while starting");
        if (&ipo == &core.Interpreters().mainIpo) {
            if (caller == Caller::Loop) {
                PostPauseProgram(IPO::STOP_PLC);
            } else {
                (void)PauseProgram(IPO::STOP_PLC);  // a PLC's pause: nobody to tell
            }
        } else if (caller == Caller::Loop) {
            ipo.PostStop(IPO::STOP_PLC, "");
        } else {
            ipo.Stop(IPO::STOP_PLC, "");
        }
        return stopped;
    }
    return Control::CommandResult::Done();
}

Control::CommandResult RobotMaster::StartProgram() { return StartProgram(Caller::Command); }

Control::CommandResult RobotMaster::StartProgram(Caller caller) {
    const bool onLoop = caller == Caller::Loop;
    if (Control::CommandResult refused = guard.EStopRefusal("RobotMaster: Start program", caller); refused.IsRefused()) {
        return refused;
    }
    // A fault's brake is engaged too: the fault and what clears it are what the asker needs.
    if (GetHardware() != nullptr) {
        const StartPermission early =
            GetStartPermission(core, onLoop ? &loopCore.Loop().LiveState().errorText : nullptr);
        if (!early.referencing && !(early.cartAllowed && early.ready)) {
            return RefuseStart(*this, early, core.Config().DebugMode, onLoop);
        }
    }
    if (Control::CommandResult refused = guard.BrakeRefusal("RobotMaster: Start program", caller); refused.IsRefused()) {
        return refused;
    }
    // The plans of the last run end first, without the command mutex held (a stop raised
    // meanwhile by another thread must not wait behind this start). The loop never waits:
    // the interpreter re-arms on its cycles.
    if (!onLoop) core.Interpreters().mainIpo.WaitForPlannerIdle();
    CommandLock lock(*this, onLoop ? CommandLock::Try : CommandLock::Block);
    // The loop's start waits for no command (it tells nobody, so no reason is built).
    if (!lock.Acquired()) return Control::CommandResult::Refused(std::string());
    if (GetHardware() == nullptr) return Refuse("RobotMaster: Start program refused: no drive protocol");
    NoRunControlWait noWait;
    const StartPermission p = GetStartPermission(core, onLoop ? &loopCore.Loop().LiveState().errorText : nullptr);
    if (p.referencing) return Refuse("Can not start program while referencing");
    if (p.cartAllowed && p.ready) {
        if (core.Interpreters().mainIpo.GetRunState() == IPO::RUNSTATE_PAUSED) {
            // The loop's own start writes its live state itself; a command's leaves a request.
            if (onLoop) {
                loopCore.Loop().LoopRestoreProgramVelocities();
            } else {
                velocities.RestoreProgramVelocities();
            }
        }
        StopMoveTo(IPO::STOP_USER, caller);
        if (Control::CommandResult refused = StartUnlessEStop(core.Interpreters().mainIpo, "RobotMaster: Start program", caller);
            refused.IsRefused()) {
            return refused;
        }
        // Told only for a start that runs; a refused one has its own line (the interpreter
        // says why it did not start).
        if (!core.Interpreters().mainIpo.IsReplayRunning()) {
            return Control::CommandResult::Refused(
                "Start program refused: the program did not start (nothing loaded, a load or a stop pending)");
        }
        Show(*this, "Starting Program", onLoop);
        Log()->add("Starting Program");
        return Control::CommandResult::Done();
    }
    return RefuseStart(*this, p, core.Config().DebugMode, onLoop);
}

void RobotMaster::LoadProgramAndStartAsync(const std::string& file, IPO::StopReason reason, Caller caller) {
    // The loop leaves the stop (which waits for the interpreters) to the worker.
    if (caller == Caller::Loop) {
        programs.QueueLoadAndStart(file, reason);
    } else {
        programs.LoadProgramAndStartAsync(file, reason);
    }
}

Control::CommandResult RobotMaster::StartAt(const std::string& programName, int commandIndex,
                                            const char* request) {
    if (Control::CommandResult refused = guard.EStopRefusal(request, Caller::Command); refused.IsRefused()) return refused;
    CommandLock lock(*this);
    try {
        core.Interpreters().mainIpo.StartAt(programName, commandIndex);
    } catch (const std::exception& e) {
        // The interpreter logged why; the caller tells whoever asked.
        return Control::CommandResult::Refused(e.what());
    }
    return Control::CommandResult::Done();
}

Control::CommandResult RobotMaster::PauseProgram(IPO::StopReason reason) {
    CommandLock lock(*this);
    if (core.Interpreters().mainIpo.GetRunState() == IPO::RUNSTATE_RUNNING) {
        velocities.StoreProgramVelocities();
        core.Sequences().lastMainRunState.store(IPO::RUNSTATE_PAUSED);
    }
    // A moving program or move brakes along its path first.
    core.Interpreters().mainIpo.PauseControlled(reason);
    core.Interpreters().moveToIpo.StopControlled(reason, "");
    AwaitControlledHalts();
    velocities.ResetVelocities();
    return Control::CommandResult::Done();
}

Control::CommandResult RobotMaster::StopProgram(IPO::StopReason reason) {
    CommandLock lock(*this);
    core.Interpreters().mainIpo.StopControlled(reason, "");
    core.Interpreters().moveToIpo.StopControlled(reason, "");
    AwaitControlledHalts();
    velocities.ResetVelocities();
    return Control::CommandResult::Done();
}

Control::CommandResult RobotMaster::StopLogicProgram(IPO::StopReason reason) {
    CommandLock lock(*this);
    core.Interpreters().logicIpo.Stop(reason, "");
    core.Interpreters().moveToIpo.Stop(reason, "");
    velocities.ResetVelocities();
    return Control::CommandResult::Done();
}

void RobotMaster::ErrorStateProgram(IPO::StopReason reason, bool resetOutputs, const std::string& text) {
    CommandLock lock(*this);
    core.Interpreters().mainIpo.ErrorState(reason, resetOutputs, text);
    velocities.ResetVelocities();
}

Control::CommandResult RobotMaster::StopDirectMove(IPO::StopReason reason) {
    CommandLock lock(*this);
    core.Interpreters().moveToIpo.Stop(reason, "");
    return Control::CommandResult::Done();
}

void RobotMaster::CheckRunStateChanged() {
    // A pause or stop asked for is braking along the path: the pause it may end in is not
    // one the program made itself, so it is not paused (and told) a second time.
    if (core.Interpreters().mainIpo.IsControlledHaltPending()) {
        core.Sequences().lastMainRunState.store(IPO::RUNSTATE_PAUSED);
        return;
    }
    const int now = core.Interpreters().mainIpo.GetRunState();
    const int last = core.Sequences().lastMainRunState.load();
    if (now != last && last == IPO::RUNSTATE_RUNNING && now == IPO::RUNSTATE_PAUSED) {
        (void)PauseProgram(IPO::STOP_PROGRAM);  // the program paused itself: nobody to tell
    }
    core.Sequences().lastMainRunState.store(now);
}

void RobotMaster::IPOError(IPO* ipo, bool resetOutputs) { IPOError(ipo, resetOutputs, Caller::Command); }

void RobotMaster::IPOError(IPO*, bool resetOutputs, Caller caller) {
    if (!resetOutputs) return;
    Log()->add("RobotMaster: Resetting DOuts on error (IPOError)");
    DOutResetOnError(false, caller);
}

Control::CommandResult RobotMaster::StartDirectMove(DirectMove kind, const float* values, float velocity,
                                                    const char* request) {
    if (Control::CommandResult refused = guard.EStopRefusal(request, Caller::Command); refused.IsRefused()) return refused;
    if (Control::CommandResult refused = guard.BrakeRefusal(request, Caller::Command); refused.IsRefused()) return refused;
    const DataTypes::Vector3 first(values[0], values[1], values[2]);
    const DataTypes::Vector3 second(values[3], values[4], values[5]);
    const DataTypes::Vector3 external(values[6], values[7], values[8]);
    switch (kind) {
        case DirectMove::Joint: core.Interpreters().moveToIpo.MoveJoint(values, velocity); break;
        case DirectMove::RelativeJoint: core.Interpreters().moveToIpo.MoveRelativeJoint(values, velocity); break;
        case DirectMove::Linear: core.Interpreters().moveToIpo.MoveLinear(first, second, external, velocity); break;
        case DirectMove::RelativeBase: core.Interpreters().moveToIpo.MoveRelativeBase(first, second, external, velocity); break;
        case DirectMove::RelativeTool: core.Interpreters().moveToIpo.MoveRelativeTool(first, second, external, velocity); break;
    }
    return StartUnlessEStop(core.Interpreters().moveToIpo, request);
}
