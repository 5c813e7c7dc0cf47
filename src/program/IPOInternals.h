/*
 * Hands out references and pointers to the interpreter's private fields, and calls two of its
 * methods, so helpers outside the class read and write that state in place rather than through
 * copies. No accessor takes a lock. A caller must already hold ProgramMutex or ServedPathMutex for
 * the plain fields marked as guarded by them. Fields that are std::atomic are returned as the
 * atomics themselves, so each single load or store on them is atomic without either mutex.
 */
#pragma once

// The interpreter's own helpers outside its member functions (the cycle's steps, the
// side-effect queue, the loader's and teach-in's command set-up) reach its fields here.
// Private to the program layer: nothing outside it includes this.

#include "program/IPO.h"

#include <functional>
#include <mutex>
#include <vector>

class IpoInternals {
public:
    static std::mutex& ProgramMutex(IPO& ipo) { return ipo.programMutex; }
    static std::mutex& ServedPathMutex(IPO& ipo) { return ipo.servedPathMutex; }
    // Guarded by servedPathMutex.
    static bool& PathHandedToCycle(IPO& ipo) { return ipo.pathHandedToCycle; }
    // Guarded by programMutex.
    static std::vector<RobotProgram>& Programs(IPO& ipo) { return ipo.programs; }
    static const std::vector<RobotProgram>& Programs(const IPO& ipo) { return ipo.programs; }
    static int& PreparedPoint(IPO& ipo) { return ipo.preparedPoint; }
    static std::int64_t& PathTime(IPO& ipo) { return ipo.pathTime; }
    static bool& ReinitPending(IPO& ipo) { return ipo.reinitPending; }
    static bool& EndPending(IPO& ipo) { return ipo.endPending; }
    // Gives the pointer stored at the moment of the call; a later store in the interpreter is not
    // seen through it.
    static IPO::TargetCheck* TargetCheck(const IPO& ipo) { return ipo.targetCheck.load(); }
    static PathRateRamp& RateRamp(IPO& ipo) { return ipo.rateRamp; }
    static std::int64_t& LastPathStep(IPO& ipo) { return ipo.lastPathStep; }
    static std::int64_t& StepBeforeLast(IPO& ipo) { return ipo.stepBeforeLast; }
    static std::atomic<double>& PathRate(IPO& ipo) { return ipo.pathRate; }
    static void ApplyRestLocked(IPO& ipo) { ipo.ApplyRestLocked(); }
    static bool& PathSteppedThisCycle(IPO& ipo) { return ipo.pathSteppedThisCycle; }
    static std::atomic<bool>& ControlledHaltPending(IPO& ipo) { return ipo.controlledHaltPending; }
    static void PauseControlledLocked(IPO& ipo, IPO::StopReason reason) { ipo.PauseControlledLocked(reason); }
    static int& PlanWaitCycles(IPO& ipo) { return ipo.planWaitCycles; }
    static int& PlanWaitLateMs(IPO& ipo) { return ipo.planWaitLateMs; }
    static std::atomic<long long>& LatePlanEpisodes(IPO& ipo) { return ipo.latePlanEpisodes; }
    static std::atomic<long long>& LatePlanCycles(IPO& ipo) { return ipo.latePlanCycles; }
    static int& AbortSuccessor(IPO& ipo) { return ipo.abortSuccessor; }
    static const double* JointAccelerations(const IPO& ipo) { return ipo.jointAccelerations; }

    static std::atomic<int>& CurrentPoint(IPO& ipo) { return ipo.currentPoint; }
    static std::atomic<int>& ActiveProgram(IPO& ipo) { return ipo.activeProgram; }
    static std::atomic<bool>& ReplayRunning(IPO& ipo) { return ipo.replayRunning; }
    static std::atomic<IPO::StopReason>& LastStopReason(IPO& ipo) { return ipo.lastStopReason; }
    static std::atomic<std::uint64_t>& RunGeneration(IPO& ipo) { return ipo.runGeneration; }
    static std::atomic<bool>& PluginsNeeded(IPO& ipo) { return ipo.pluginsNeeded; }

    // Receivers of the deferred effects.
    static const std::function<void(bool)>& RunStateCallback(const IPO& ipo) { return ipo.runStateCallback; }
    // The callback and its context come back as copies, read without any lock.
    static IPO::ErrorCallback ErrorCallback(const IPO& ipo) { return ipo.errorCallback; }
    static void* ErrorCallbackContext(const IPO& ipo) { return ipo.errorCallbackContext; }
    static ProgramStopInterface* StateMachine(const IPO& ipo) { return ipo.stateMachine; }

    // What the commands of this interpreter's programs are set up with.
    static IPO* MainInterpreter(const IPO& ipo) { return ipo.mainInterpreter; }
    // Raw arrays written in place. ApplyPendingOffsets writes the same arrays under offsetMutex,
    // which these accessors never take.
    static float* JointOffset(IPO& ipo) { return ipo.jointOffset; }
    static float* CartesianOffset(IPO& ipo) { return ipo.cartesianOffset; }
    static const double* JointMaxVelocities(const IPO& ipo) { return ipo.jointMaxVelocities; }
    static double CartesianMaxVelocity(const IPO& ipo) { return ipo.cartesianMaxVelocity; }
};
