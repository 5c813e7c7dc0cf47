#pragma once

// RobotMaster: the one controller object. It carries the drive, program and I/O commands
// and owns a part for each other role, handed out by one accessor each: the robot file
// (ConfigFile()), the e-stop and brake questions and refusals (Guard()), jog, motion mode and
// override (Jog()), the external axes' velocities (Velocities()), zero torque (ZeroTorque()),
// the joint limits and home position (Limits()) and the EM67 hand-shake (EM67()). It holds
// the robot loop's core (Core()): LoopCore owns the loop, its thread and the parts it works
// on (the kinematic, the joint-drive protocol, the program variables, the three
// interpreters, the jog ramps, the EM67 state machine). The commands, the parts and the
// facet services reach the core through its command side (CommandSide(), LoopCommandSide:
// the hold, the requests, the published state and what a command drives under a hold); the
// master reaches the core itself only to start and stop the loop and for the loop's own
// steps.
//
// Threads. Commands come from the main thread, the remote clients, the Modbus thread and
// the loop's outbox (the drive commands the loop asks for); the loop itself calls in too:
//  - One recursive command mutex serialises commands (they nest: Reset -> ErrorStateProgram
//    -> IPOError -> DOutResetOnError -> SetManualDOut). Take it with CommandLock.
//  - A command that talks to the drives takes a HoldScope: it raises the hold, waits until
//    the loop has acknowledged it at the start of a held cycle (at once when no loop
//    runs, bounded otherwise), then waits the command's own time before the hardware call.
//  - The loop never runs a command form. Its own calls into shared logic say so: it only
//    tries the command mutex (CommandLock::Try), posts its halts of the interpreters and
//    passes Caller::Loop where a function serves both sides; it takes no hold.
//  - Commands without the hold never write the loop's live state: they leave requests in
//    LoopRequests, which the loop applies at its next full cycle. Under an acknowledged
//    hold a command may write the live state directly: the hold hands its LiveEditToken to
//    the command's branch that has it (HoldScope::WithLiveEdit), which passes it by
//    reference to what writes the live state; each writer has a form without the token
//    that leaves the request instead.
//  - Other threads read the robot through CommandSide().GetRobotState(), a copy taken under a short
//    mutex that the loop also takes to publish.

#include "control/port/CommandResult.h"
#include "control/commands/ControllerServices.h"
#include "control/port/ControllerPort.h"
#include "control/port/ControlTypes.h"
#include "control/loop/CycleFigures.h"
#include "core/PriorityInheritanceMutex.h"
#include "control/loop/ExternalAxes.h"
#include "control/port/ExternalJointVelocitySource.h"
#include "control/loop/HoldGate.h"
#include "kinematics/KinematicErrorTexts.h"
#include "control/loop/LoopClock.h"
#include "control/loop/LoopConfig.h"
#include "control/loop/LoopCommandSide.h"
#include "control/loop/LoopCore.h"
#include "control/loop/LoopCopies.h"
#include "control/loop/LoopDevices.h"
#include "control/loop/LoopInterpreters.h"
#include "control/loop/LoopOutbox.h"
#include "control/loop/OperatorInputs.h"
#include "control/loop/OutputTargets.h"
#include "control/port/PLCInterfaceTrigger.h"
#include "control/loop/PLCTriggerFiring.h"
#include "control/loop/PLCTriggerList.h"
#include "control/commands/EM67Handshake.h"
#include "control/commands/JogCommands.h"
#include "control/commands/JointLimitCommands.h"
#include "control/commands/ProgramControl.h"
#include "control/project/ProjectController.h"
#include "control/commands/RobotConfigFile.h"
#include "control/commands/RobotFileSettings.h"
#include "control/commands/SafetyGuard.h"
#include "control/commands/VelocityCommands.h"
#include "control/commands/ZeroTorqueCommands.h"
#include "control/loop/RobotLoop.h"
#include "control/loop/SafetyLatch.h"
#include "control/loop/SequenceState.h"
#include "control/loop/StateExchange.h"
#include "control/em67/StateMachineSGM.h"
#include "core/LogSingleton.h"
#include "core/RobotState.h"
#include "core/FailureEpisode.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/ExternalAxis.h"
#include "kinematics/RobotKinematic.h"
#include "motion/JogAccelControlCart.h"
#include "motion/JogAccelControlJoint.h"
#include "program/IPO.h"
#include "program/ProgramMemory.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// True for the number of a digital input or output.
inline bool IsValidIONum(int n) { return n >= 0 && n < DataTypes::RobotState::maxIOs; }

// Microseconds of a time stamp and back, in 64 bits.
std::uint64_t ToMicroSec(const timespec& t);
timespec FromMicroSec(std::uint64_t us);

// Error callback of the three interpreters: forwards to RobotMaster::IPOError, on the loop's
// side when the error arose in an interpreter cycle (only the robot loop runs those).
void IPOErrorFunc(void* context, IPO* ipo, bool resetOutputs, bool inCycle);

class RobotMaster;

class ProjectManager;

namespace Control {
struct TaughtCommand;
}

// The recursive command mutex. A command waits for it; the loop's own calls only try it,
// and Acquired() tells whether they may run now (else their step waits a cycle).
class CommandLock {
public:
    // A command's lock: waits for the mutex (never on the loop thread).
    explicit CommandLock(RobotMaster& master);
    // Try never waits (the loop's own calls); Block is the command's form.
    enum Mode { Block, Try };
    CommandLock(RobotMaster& master, Mode mode);
    // The same for a part of the master that runs commands: it is handed the master's
    // command mutex and the loop core whose thread may never wait for it.
    CommandLock(std::recursive_mutex& commandMutex, const LoopCommandSide& core, Mode mode = Block);
    ~CommandLock();
    CommandLock(const CommandLock&) = delete;
    CommandLock& operator=(const CommandLock&) = delete;
    bool Acquired() const { return acquired; }

private:
    std::recursive_mutex& mutex;
    bool acquired = false;
};

namespace RobotMasterCommands {
class CommandHold;  // RobotMasterCommands.h
}

// The hold hand-over around a command's hardware calls: raises the hold, waits for the
// loop's acknowledgement and then waitBeforeMs; the destructor waits waitAfterMs and lowers
// the hold. Never taken on the loop thread (it would wait for its own acknowledgement). Take
// a CommandLock first.
class HoldScope {
public:
    using Kind = HoldGate::Kind;
    HoldScope(HoldGate& gate, int waitBeforeMs, int waitAfterMs, Kind kind = Kind::Exclusive);
    ~HoldScope();
    HoldScope(const HoldScope&) = delete;
    HoldScope& operator=(const HoldScope&) = delete;
    // False only when the loop did not acknowledge within the bound (the command goes on).
    bool Acknowledged() const { return ticket.acknowledged; }
    // The one branch on the right to edit the loop's live state: withToken(token) when the
    // loop acknowledged this hold (the token is valid while the hold lasts), else
    // withoutToken() (the command leaves requests for the loop). Both answer the same type.
    template <typename WithToken, typename WithoutToken>
    decltype(auto) WithLiveEdit(WithToken&& withToken, WithoutToken&& withoutToken) const {
        if (ticket.acknowledged) return withToken(static_cast<const LiveEditToken&>(liveEdit));
        return withoutToken();
    }
    // An extra wait inside the hold.
    void Wait(int ms) const;

private:
    HoldGate& gate;
    int waitAfterMs;
    HoldGate::Ticket ticket;
    LiveEditToken liveEdit;
};

// The project reader reaches it as a ProjectLinks::Controller.
class RobotMaster : public ProjectLinks::Controller {
public:
    static constexpr int kMaxPLCTriggers = PLCTriggerList::kMax;
    static constexpr int kNrJoints = 9;
    static constexpr int kNrExternalAxes = ExternalAxes::kSlots;
    static constexpr int kNrZeroTorqueJoints = 16;
    // Longest wait for the loop to acknowledge a hold, beyond a few cycles.
    static constexpr int kHoldAckMinimumMs = HoldGate::kAckMinimumMs;

    // project: where a program change queues the project file's write; null (a test's
    // robot without a project): nothing is queued.
    explicit RobotMaster(ProjectManager* project = nullptr);
    ~RobotMaster() override;
    RobotMaster(const RobotMaster&) = delete;
    RobotMaster& operator=(const RobotMaster&) = delete;

    // --- Start-up ---
    void Init(const std::string& robotName, const std::string& robotType,
              const std::string& robotFile) override;
    void FinishInit();
    // The robot loop, its parts and its thread (started by FinishInit; its real-time
    // settings are set before).
    LoopCore& Core() { return loopCore; }
    // The one controller port of this robot: the facet services the servers, the cloud link
    // and the operator codes are given.
    Control::ControllerPort& Port();
    // What the facet services see of the core: its command side.
    LoopCommandSide& CommandSide() { return core; }
    // The e-stop and brake as commands ask them, the brake and e-stop settings, the refusals.
    SafetyGuard& Guard() { return guard; }
    // Stops the loop (Core().Stop()) and joins the load-and-start workers, which end with it.
    void StopMainLoop();
    // The gripper of the given tool type ("": none); Init runs it with the project's tool.
    void InitGripper(const std::string& type);
    // The command mutex, not taken: for a holder who shows the loop never waits for it.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> CommandMutexLock() {
        return std::unique_lock<std::recursive_mutex>(commandMutex, std::defer_lock);
    }

    // --- Robot configuration file ---
    // The robot file: read, applied, checked and written back (its brake and e-stop are
    // kept by Guard()).
    RobotConfigFile& ConfigFile() { return configFile; }
    // The joint limits: the loop's maximum velocities taken at start-up (SyncJointVelData,
    // which FinishInit runs), the kinematic's limits, virtual box and home position.
    JointLimitCommands& Limits() { return limits; }

    // --- Drive commands ---
    // The commands a client may ask for answer what they came to: Refused with the reason
    // of their one logged line (see Control::CommandResult).
    Control::CommandResult Reset();
    Control::CommandResult EnableMotors(bool enable);
    // The exit's part after the program's stop, shared by every orderly exit and the system
    // shut-down: no jog taken meanwhile, a jog under way braked to rest at its jog
    // deceleration (bounded wait), a reset that enables nothing and releases no e-stop, then
    // DisableDrivesForShutdown.
    void StopForExit();
    Control::CommandResult AlignMotors();
    Control::CommandResult ReferenceJoint(int joint);
    // Refused for a number that names no joint of the robot.
    Control::CommandResult ReferenceJointAlt(int n);
    // Refused while the drives are not enabled (nothing is referenced then).
    Control::CommandResult ReferenceAllJoints();
    // Refused (one line) while the e-stop is latched or the drives are enabled.
    Control::CommandResult ResetAllJointsToZero();
    // New I/O module ids for the protocol, under the command lock and a hold of the loop.
    // False, with a log line, when they were not handed over (no protocol, loop not paused).
    bool SetDIOModuleIDs(unsigned char a, unsigned char b, unsigned char c);

    // --- Program control ---
    // Refused while the e-stop forbids motion (see RefuseWhileEStop), the brake is engaged,
    // referencing runs, the robot is not referenced or enabled, or the interpreter does not
    // start. The command mutex is not held while the interpreter waits for the plans of its
    // last run to end.
    Control::CommandResult StartProgram();
    // The main program from program name's command index, under the command lock like the
    // other program commands. Refused while the e-stop forbids a start (request names the
    // asker in the refusal line), or with the text of what the interpreter threw on a
    // refusal (not logged here).
    Control::CommandResult StartAt(const std::string& programName, int commandIndex, const char* request);
    // Stops, then loads and starts on the owned worker; the latest request wins.
    void LoadProgramAndStartAsync(const std::string& file, IPO::StopReason reason);
    // Commands: they wait for the command mutex and for a controlled halt. The loop halts
    // the interpreters with its own posting calls (RobotLoop::Post...), which never wait.
    // Done also where nothing ran: a paused or stopped program stays so.
    Control::CommandResult PauseProgram(IPO::StopReason reason);
    Control::CommandResult StopProgram(IPO::StopReason reason);
    Control::CommandResult StopLogicProgram(IPO::StopReason reason);

    void CheckRunStateChanged();

    // --- Direct moves on the move-to interpreter ---
    using DirectMove = Control::DirectMove;
    // values: nine joints (joint forms) or x, y, z, a, b, c, e1, e2, e3 (Cartesian forms).
    // Installs the move and starts it; Refused (the refusal line with request) while the
    // e-stop or the engaged brake forbids motion.
    Control::CommandResult StartDirectMove(DirectMove kind, const float* values, float velocity, const char* request);

    // --- Jog, motion mode, override and velocities ---
    // The operator's jog and motion input: jog values, motion mode, override.
    JogCommands& Jog() { return jog; }
    // The external axes' velocities, the PLC's velocity source and the joint velocities'
    // reset, store and restore.
    VelocityCommands& Velocities() { return velocities; }

    // --- Digital I/O, signals, brake, gripper ---
    // Refused when not written: out of range, or a change of the brake output, which only
    // the safety logic (SetBrake) sets (refused with one line naming the channel and a
    // display message). These command forms leave the write as a request for the loop.
    Control::CommandResult SetManualDOut(int n, bool on);
    // Refused (one line) outside 0..99.
    Control::CommandResult SetGlobalSignal(int n, bool on);
    void SetBrake(bool release, bool immediately);
    void DOutResetOnError(bool engageBrake);
    // Refused for a value that is not a number, while an interpreter runs and while the
    // e-stop forbids motion.
    Control::CommandResult SetGripperPosition(float percent);

    // --- Zero torque ---
    // The zero-torque mode of the joints the robot file allows it for.
    ZeroTorqueCommands& ZeroTorque() { return zeroTorque; }

    // --- EM67 ---
    // The hand-shake's operator entries, the motion mode it took over from, its state machine.
    EM67Handshake& EM67() { return em67; }

    // --- Program browser, loads, deletes, run settings and teach-in ---
    ProgramControl& GetProgramControl() { return programs; }
    // Stops the single-motion interpreter at once (Done also when none ran).
    Control::CommandResult StopDirectMove(IPO::StopReason reason);

    // --- Seams ---
    // Test seam: replaces the protocol (the old one is disconnected and destroyed).
    void SetHardwareProtocol(std::unique_ptr<Hardware::HardwareProtocol> protocol);

private:
    friend class CommandLock;
    friend void IPOErrorFunc(void* context, IPO* ipo, bool resetOutputs, bool inCycle);

    int VelocitySetting = 0;

    std::recursive_mutex commandMutex;

    // The loop's calls into the commands, each in its loop-side form.
    class LoopHost : public RobotLoopHost {
    public:
        explicit LoopHost(RobotMaster& owner) : master(owner) {}
        void RunFullCycleWork(RobotLoop& loop, const StateExchange::LoopSide& side) override;
        bool TryLockCommands() override;
        void UnlockCommands() override;
        void StartProgram() override;
        void LoadProgramAndStartAsync(const std::string& file, IPO::StopReason reason) override;
        void CheckJogValues() override;
        ExternalJointVelocitySource& ExternalVelocities() override;

    private:
        RobotMaster& master;
    };
    LoopHost loopHost{*this};
    // The robot loop with every part it works on (devices, interpreters, live state, hold
    // hand-over, settings, safety latch, requests, outbox) and its thread; its start-up hold
    // is up from construction until FinishInit ends.
    LoopCore loopCore{loopHost};
    // The commands, the parts and the facet services reach the core through this view; the
    // core itself only to start and stop the loop and for the loop's own steps.
    LoopCommandSide core{loopCore};
    SafetyGuard guard{core, loopCore.Loop().Brake()};

    // The browser, loads, deletes, run settings and teach-in on the loop's interpreters.
    ProgramControl programs{*this, core.Interpreters().mainIpo, core.Interpreters().logicIpo,
                            core.Interpreters().moveToIpo, core.Interpreters().programMemory};

    // The operator's jog values, motion mode and override, in the loop's inputs.
    JogCommands jog{core};

    // The EM67 hand-shake, with the master's program and output commands behind its link.
    class EM67Link : public EM67Handshake::Master {
    public:
        explicit EM67Link(RobotMaster& owner) : master(owner) {}
        void StartProgram(CallerSide side) override;
        void StopMoveTo(IPO::StopReason reason) override;
        Control::CommandResult StartMainUnlessEStop(const char* request) override;
        void ErrorStateProgram(IPO::StopReason reason) override;
        void SetOutput(int channel, bool on, CallerSide side) override;

    private:
        RobotMaster& master;
    };
    EM67Link em67Link{*this};
    EM67Handshake em67{core, commandMutex, guard, jog, em67Link};

    // The robot configuration file: its settings, checks and write-back.
    RobotConfigFile configFile{core, guard};

    // The external axes' velocities and the joint velocities' reset.
    VelocityCommands velocities{core, guard};

    // Zero torque (the joints allowed: the robot file's settings).
    ZeroTorqueCommands zeroTorque{core, configFile, commandMutex};

    // The joint limits, the virtual box and the home position.
    JointLimitCommands limits{core, commandMutex};

    // The facet services over the master and its parts, composed into its port; last, so
    // they go first.
    Control::ControllerServices services;

protected:
    // The stages of a cycle that is not held (RobotLoop::FullCycleWork), inside the cycle's
    // exception guard. A test's stand-in loop may replace it, working on the live state
    // through the loop's side (for this call only); the timing mode 2 wait then follows it.
    virtual void FullCycleWork(const StateExchange::LoopSide& side);
    // Applies the requests of LoopRequests to the live state (full cycles only); for a
    // test's stand-in FullCycleWork.
    void ApplyRequests();

private:
    // --- Members only the robot master itself calls ---
    std::string TranslateKinError(int code) const { return KinematicErrorText(code); }
    std::string TranslateKinErrorLog(int code) const { return KinematicErrorToken(code); }
    // The interpreters and the program variables (ProgramControl hands them out).
    Programs::ProgramMemory& GetProgramMemory() { return core.Interpreters().programMemory; }
    // The project reader's (ProjectLinks::Controller), only through that interface; the
    // parts themselves are the loop core's (Core()).
    IPO& GetMainInterpreter() override { return core.Interpreters().mainIpo; }
    IPO& GetLogicInterpreter() override { return core.Interpreters().logicIpo; }
    // The drive supply variant of the project file's robot entry (set at start-up).
    int GetVelocitySetting() const override { return VelocitySetting; }
    void SetVelocitySetting(int setting) override { VelocitySetting = setting; }
    Hardware::HardwareProtocol* GetHardware() const override { return core.Devices().hardware.get(); }
    RobotKinematic* GetKinematic() const override { return core.Devices().kinematic.get(); }
    OutputTargets& TargetStates() override { return core.TargetStates(); }
    ExternalAxes& AxisSlots() override { return core.AxisSlots(); }
    PLCTriggerList& Triggers() override { return core.Triggers(); }
    void SetHomePos(double* joints) override { limits.SetHomePos(joints); }
    // The PLC-interface settings, written whole (the loop copies them when they change).
    void SetPLCInterfaceSettings(const PLCInterfaceNumbers& settings) override;
    void InitExternalJoints() override;
    void InitDIOModule(int id) override;
    // Once every module has its CAN ID (robot file, gripper, project's external axes and
    // I/O modules): each ID that two modules share is a line naming the ID and both, and
    // the serious failure "73 CAN ID used twice" with operation mode 1. False then.
    bool CheckCanIds() override { return configFile.CheckCanIds(); }
    float GetOverride() const override { return jog.GetOverride(); }
    IPO& GetMoveToInterpreter() { return core.Interpreters().moveToIpo; }
    // Reset: where an enabled drive disagrees with its set-point by more than one cycle at its
    // JointVelocities, measured takes the set-point (kept) and the joint is put in error.
    void KeepDisagreeingSetPoints(const float* setPoints, float* measured);
    // The robot as an orderly exit or the system shut-down leaves it: velocities zero,
    // the brake engaged and every drive's power stage off. Bounded: it waits for no
    // answer, only the loop's next cycles for the brake output to go out.
    void DisableDrivesForShutdown();
    void ReferenceJointsReset();
    // True, with one line, when the brake is engaged and no release is under way: nothing
    // may start a motion then (request names the refused request).
    bool RefuseWhileBrakeEngaged(const char* request);
    // The outputs' reset states and the brake engaged: written to the live state with the
    // token of the reset's acknowledged hold, else left as requests.
    void DOutResetOnReset(const LiveEditToken& edit);
    void DOutResetOnReset();
    // While IsEStopLatched: logs "<request> requested but E-Stop detected" (or "... but
    // E-Stop input not read yet" before the input's first reading) and returns true
    // (refuse the request); else false.
    bool RefuseWhileEStop(const char* request) const;
    void ErrorStateProgram(IPO::StopReason reason, bool resetOutputs, const std::string& text);
    // True while the loop keeps off the hardware altogether (init hold or an exclusive
    // hold); under a drive command's hold alone it keeps the bus alive.
    bool IsOffTheBus() const { return core.Holds().IsOffTheBus(); }
    // The command form of the interpreters' error callback (IPOErrorFunc).
    void IPOError(IPO* ipo, bool resetOutputs);
    // The velocities zero and the brake engaged, through the hold's token where it has one:
    // what a disable does before the drives go off.
    void StopVelocitiesAndEngageBrake(const RobotMasterCommands::CommandHold& hold);

    // Asks the loop to release the e-stop latch (reset, enable) when the circuit is closed.
    void RequestEStopRelease();
    // Who calls a function that the loop reaches as well (SafetyGuard.h); the forms without
    // it are the commands'.
    using Caller = CallerSide;
    // A start of the main program; on the loop the caller holds the command mutex already
    // (a PLC action, an EM67 step).
    Control::CommandResult StartProgram(Caller caller);
    void LoadProgramAndStartAsync(const std::string& file, IPO::StopReason reason, Caller caller);
    // Stops the move-to interpreter when it holds a motion (posted by the loop).
    void StopMoveTo(IPO::StopReason reason);
    void StopMoveTo(IPO::StopReason reason, Caller caller);
    bool RefuseWhileBrakeEngaged(const char* request, Caller caller);
    bool RefuseWhileEStop(const char* request, Caller caller) const;
    // The loop's own halts of the interpreters (RobotLoop's), for shared code called with
    // Caller::Loop.
    void PostStopMoveTo(IPO::StopReason reason);
    void PostPauseProgram(IPO::StopReason reason);
    // Refused, with the one line saying why, while a program or move runs.
    Control::CommandResult RefuseWhileMoving(const char* request);
    // SetManualDOut's refusals: n out of range (one line), or n the brake output and on not
    // what the safety logic has it at (one line and a display message).
    Control::CommandResult ManualDOutRefusal(int n, bool on);
    // Reset, with or without asking the loop to release the e-stop; enableNothing: a reset
    // that enables no drive (as with the e-stop open), the exit's.
    Control::CommandResult ResetJoints(bool releaseEStop, bool enableNothing = false);
    // Zeroes the jog and waits (bounded) until the loop's jog ramps have come to rest.
    void BrakeJogToRest();
    // Runs a drive command the loop asked for (on the outbox's drive thread).
    void RunLoopDriveCommand(LoopDriveCommand command, int argument);
    // A command's: waits (bounded) until the controlled halts of the main and
    // move-to interpreters have come to rest; what has not is carried out at once.
    void AwaitControlledHalts();
    // Starts ipo unless the e-stop forbids it (request names the refusal), with the latch
    // checked right before the start and again after it; a latch the loop set meanwhile
    // pauses it again. Refused when the e-stop refused it, with a line; Done otherwise: the
    // interpreter's own refusals (nothing loaded, a pending stop) say why themselves.
    Control::CommandResult StartUnlessEStop(IPO& ipo, const char* request);
    Control::CommandResult StartUnlessEStop(IPO& ipo, const char* request, Caller caller);
    // The on-error outputs after an interpreter error: on the loop with its copy of the
    // on-error states, written to the live outputs at once (no lock); for a command as
    // SetManualDOut writes them.
    void IPOError(IPO* ipo, bool resetOutputs, Caller caller);
    void DOutResetOnError(bool engageBrake, Caller caller);
    // SetManualDOut with the caller's side given: the loop writes the live output itself.
    bool SetManualDOut(int n, bool on, Caller caller);
    // The command forms under an acknowledged hold: written to the live state directly with
    // the hold's token (the public forms without it leave requests).
    Control::CommandResult SetManualDOut(int n, bool on, const LiveEditToken& edit);
    void SetBrake(bool release, bool immediately, const LiveEditToken& edit);
    Control::CommandResult SetGripperPosition(float percent, const LiveEditToken& edit);
    // SetGripperPosition's refusals (Done when the gripper may move).
    Control::CommandResult GripperRefusal(float percent);
};
