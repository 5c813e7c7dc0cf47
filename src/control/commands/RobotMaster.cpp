// RobotMaster: construction, start-up, the command lock and the hold hand-over.
#include "control/commands/RobotMaster.h"

#include "RobotMasterCommands.h"
#include "core/LogSingleton.h"
#include "core/PathCheck.h"
#include "kinematics/RobotKinematicNull.h"
#include "kinematics/RobotKinematicPivra4.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <thread>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

}  // namespace

static_assert(RobotFileSettings::kJoints == RobotMaster::kNrJoints, "one joint count");
static_assert(RobotFileSettings::kZeroTorqueJoints == RobotMaster::kNrZeroTorqueJoints, "one zero-torque count");

// ---------------------------------------------------------------- error callback

void IPOErrorFunc(void* context, IPO* ipo, bool resetOutputs, bool inCycle) {
    static_cast<RobotMaster*>(context)->IPOError(ipo, resetOutputs,
                                                 inCycle ? RobotMaster::Caller::Loop : RobotMaster::Caller::Command);
}

// ---------------------------------------------------------------- CommandLock

CommandLock::CommandLock(RobotMaster& m) : CommandLock(m, Block) {}

CommandLock::CommandLock(RobotMaster& m, Mode mode) : CommandLock(m.commandMutex, m.core, mode) {}

CommandLock::CommandLock(std::recursive_mutex& commandMutex, const LoopCommandSide& core, Mode mode) : mutex(commandMutex) {
    if (mode == Try) {
        acquired = mutex.try_lock();
    } else {
        // A command on the loop would stall the cycle: the loop's own calls only try.
        assert(!core.IsLoopThread());
        (void)core;
        mutex.lock();
        acquired = true;
    }
}

CommandLock::~CommandLock() {
    if (acquired) mutex.unlock();
}

// ---------------------------------------------------------------- HoldScope

HoldScope::HoldScope(HoldGate& g, int waitBeforeMs, int afterMs, Kind kind)
    : gate(g), waitAfterMs(afterMs), ticket(gate.Begin(kind)) {
    RobotMasterCommands::SleepMs(waitBeforeMs);
}

HoldScope::~HoldScope() {
    RobotMasterCommands::SleepMs(waitAfterMs);
    gate.End(ticket);
}

void HoldScope::Wait(int ms) const { RobotMasterCommands::SleepMs(ms); }

// ---------------------------------------------------------------- RobotMaster

RobotMaster::RobotMaster(ProjectManager* project)
    : services(*this, project) {
    // 1. each interpreter reports errors here, stops the state machine first and shares
    //    the program variables;
    for (IPO* ipo : {&core.Interpreters().mainIpo, &core.Interpreters().logicIpo, &core.Interpreters().moveToIpo}) {
        ipo->SetErrorCallback(&IPOErrorFunc, this);
        ipo->SetStateMachine(&core.Devices().stateMachine);
        ipo->SetMemory(&core.Interpreters().programMemory);
    }
    // 2. move-to runs single motions; its end and the main program's wait for the robot to
    //    reach the last set-points (the loop's following-error watch tells);
    core.Interpreters().moveToIpo.SetReplayMode(IPO::REPLAY_SINGLE);
    core.Interpreters().mainIpo.SetTargetCheck(&loopCore.Loop());
    core.Interpreters().moveToIpo.SetTargetCheck(&loopCore.Loop());
    // 3. the logic interpreter knows the main one and runs under its own name.
    core.Interpreters().logicIpo.SetMainInterpreter(&core.Interpreters().mainIpo);
    core.Interpreters().logicIpo.SetName("LogicIPO");
    // 4. the drive commands the loop asks for run beside it.
    core.Outbox().driveCommandAction = [this](int command, int argument) {
        RunLoopDriveCommand(static_cast<LoopDriveCommand>(command), argument);
    };
}

Control::ControllerPort& RobotMaster::Port() { return services; }

RobotMaster::~RobotMaster() {
    StopMainLoop();
    core.Holds().SetInitHold(true);
    // The protocol goes first: it points to the kinematic.
    if (core.Devices().hardware) {
        core.Devices().hardware->Disconnect();
        core.Devices().hardware.reset();
    }
}


void RobotMaster::SetHardwareProtocol(std::unique_ptr<Hardware::HardwareProtocol> protocol) {
    CommandLock lock(*this);
    HoldScope hold(core.Holds(), 0, 0);
    if (core.Devices().hardware) core.Devices().hardware->Disconnect();
    core.Devices().hardware = std::move(protocol);
    if (core.Devices().hardware) core.Devices().hardware->SetShutdownRequestHandler([this] { core.Outbox().RequestShutdown(); });
    loopCore.ApplyReaderPriority();
    // Only a connect of this protocol puts the loop's set-points on the measured joints.
    core.Safety().TakeOverConnect(core.Devices().hardware ? core.Devices().hardware->GetConnectCount() : 0);
}

// ---------------------------------------------------------------- start-up

void RobotMaster::Init(const std::string& robotName, const std::string& robotType,
                       const std::string& robotFile) {
    // Whatever the outcome, other threads read the limits and the box of the kinematic made here.
    struct PublishOnReturn {
        RobotMaster& master;
        ~PublishOnReturn() {
            if (master.core.Devices().kinematic) master.core.Devices().kinematic->PublishLimitsAndBox();
        }
    } publish{*this};

    const std::string fullPath = Log()->get_rootPath() + "Data/Robots/" + robotFile;
    int result;
    if (!Filesystem::IsSafeRelativePath(robotFile)) {
        // A type that climbs out of the robots folder is treated as a missing file.
        configFile.RobotFileWrites().SetPath(fullPath);
        Log()->SeriousFailure("RobotMaster: could not find robot ini file: " + fullPath, "31 Robot Ini file not found");
        result = 2;
    } else {
        result = configFile.ReadConfigFile(fullPath);
    }

    const RobotFileSettings& fileSettings = configFile.GetRobotFileSettings();
    core.Interpreters().mainIpo.SetVelocitySetting(VelocitySetting);
    core.Interpreters().logicIpo.SetVelocitySetting(VelocitySetting);
    for (IPO* ipo : {&core.Interpreters().mainIpo, &core.Interpreters().logicIpo, &core.Interpreters().moveToIpo}) {
        ipo->InitPathGen(fileSettings.generatorType, fileSettings.smoothDistCart, fileSettings.smoothDistJoint,
                         fileSettings.lookAhead);
    }

    if (result != 0) {
        // Reason and operation mode are set; keep objects that callers can use.
        core.Devices().kinematic = std::make_unique<RobotKinematicPivra4>();
        core.Devices().hardware = Hardware::HardwareProtocol::Create("JXRCANV2", core.Devices().kinematic.get());
        return;
    }

    Log()->addFormat("RobotMaster: %d ms cycle time", core.Config().CycleTimeMS.load());

    const float* ramps = fileSettings.jogAccelerations;
    core.Devices().jogRampJoint.Init(fileSettings.jogAccelerationActive, core.Config().CycleTimeMS.load(), fileSettings.jogJointAccelerations,
                              fileSettings.jogJointDecelerations);
    core.Devices().jogRampCart.Init(fileSettings.jogAccelerationActive, core.Config().CycleTimeMS.load(), ramps[2], ramps[3], ramps[4],
                             ramps[5]);

    core.Devices().kinematic = RobotKinematic::Create(fileSettings.kinematicType);
    if (!core.Devices().kinematic) {
        // Unknown types and "Parallel2Axis" (no variant exists) end here. Quoted, so that a
        // blank or a case slip in the file shows.
        Log()->SeriousFailure("RobotMaster: could not recognize robot type \"" + fileSettings.kinematicType + "\" (Kinematic Type in " +
                                  fullPath + "); the types: " + RobotKinematic::CreatableRobotTypes(),
                              "10 robot type unknown");
        core.Devices().kinematic = std::make_unique<RobotKinematicNull>();
        core.Devices().hardware = std::make_unique<Hardware::HardwareProtocol>(core.Devices().kinematic.get());
        return;
    }
    core.Devices().kinematic->Init(robotName, robotType, fullPath, VelocitySetting);

    // Create logs the unknown name and sets reason 11 itself.
    core.Devices().hardware = Hardware::HardwareProtocol::Create(fileSettings.protocolName, core.Devices().kinematic.get());
    if (!core.Devices().hardware) {
        core.Devices().hardware = std::make_unique<Hardware::HardwareProtocol>(core.Devices().kinematic.get());
        return;
    }
    core.Devices().hardware->Init(robotName, robotType, fullPath);
    configFile.CheckRobotFile(fullPath);

    Log()->add(" ");
    Log()->add(core.Config().DebugMode ? "Belvanto DebugMode: On" : "Belvanto DebugMode: Off");
    Log()->add("Set to true to run without or with partial hardware. Tag \"DebugMode\" in line "
               "\"Belvanto\", robot ini file.");
    Log()->add(" ");

    InitGripper(Log()->get_robotGripper());

    RobotMasterCommands::SleepMs(20);

    core.Devices().kinematic->cycleTimeMS = static_cast<double>(core.Config().CycleTimeMS.load());
    for (int j = 0; j < kNrJoints; ++j) {
        core.Devices().kinematic->currentJoints[j] = 0.0f;
    }
    for (int j = 0; j < kNrJoints; ++j) core.Config().jointMaxVelocity[j] = core.Devices().kinematic->jointMaxVelocity[j];
    // The loop does not run yet: its live state starts at the kinematic's joints.
    loopCore.Loop().SetUpLive([&](DataTypes::RobotState& live) {
        std::copy(core.Devices().kinematic->currentJoints, core.Devices().kinematic->currentJoints + kNrJoints, live.jointSet);
    });
    RobotMasterCommands::SleepMs(1);
}

void RobotMaster::FinishInit() {
    RobotMasterCommands::SleepMs(1);

    LogSingleton* log = Log();
    core.Config().operationModesActive = log->operationModesActive;
    core.Config().manualModeMaxVel = log->manualMaxVelMMPerSec;
    core.Config().dInOpModeAuto = log->dInOpModeAuto;
    core.Config().dInEnableManualMotion = log->dInEnableMotionInManualMode;
    if (core.Config().operationModesActive) {
        log->addFormat("RobotMaster: OperationModes: Active=%d ManualModeMaxVel=%.2f [mm/s]   "
                       "DInCh-Auto: %d  DInCh-EnableManualMotion: %d",
                       core.Config().operationModesActive ? 1 : 0, core.Config().manualModeMaxVel, core.Config().dInOpModeAuto,
                       core.Config().dInEnableManualMotion);
    }

    // A server's command may already run (the servers start first): the copies below and
    // the loop's start wait until it is done with the kinematic and the live state.
    CommandLock lock(*this);
    if (!core.Devices().kinematic) {
        // Init was not called: keep the objects that the loop and the commands use valid.
        core.Devices().kinematic = std::make_unique<RobotKinematicNull>();
    }
    if (!core.Devices().hardware) core.Devices().hardware = std::make_unique<Hardware::HardwareProtocol>(core.Devices().kinematic.get());
    // The drives' power-off request is seen in the cycle: its shut-down runs on the outbox's
    // shut-down thread, as the PLC's does, so the loop never waits for it.
    core.Devices().hardware->SetShutdownRequestHandler([this] { core.Outbox().RequestShutdown(); });
    core.Devices().hardware->SetCycleTimeMs(core.Config().CycleTimeMS.load());

    limits.SyncJointVelData();

    // What other threads and the copies read of the limits and the box, as they stand now.
    core.Devices().kinematic->PublishLimitsAndBox();
    for (IPO* ipo : {&core.Interpreters().mainIpo, &core.Interpreters().logicIpo, &core.Interpreters().moveToIpo}) {
        if (PathGenerator* generator = ipo->GetPathGenerator()) generator->SetKinematic(core.Devices().kinematic->clone());
    }

    // The program variables get a kinematic of their own. Their inverse kinematics starts
    // from "#position" (the loop publishes it whole, without a lock), never from the live
    // state, which the loop changes while client threads convert.
    core.Interpreters().programMemory.SetKinematic(core.Devices().kinematic->clone());
    core.Interpreters().programMemory.SeedFromPosition();
    core.Interpreters().programMemory.SetVariablePos("#position", loopCore.Loop().LiveState(), false, Programs::ContentUnchanged);

    core.Interpreters().programMemory.SetVariableSingle("#parts-good", log->PartsGood.load(), false);
    core.Interpreters().programMemory.SetVariableSingle("#parts-bad", log->PartsBad.load(), false);

    loopCore.Start();
    core.Holds().SetInitHold(false);
}
