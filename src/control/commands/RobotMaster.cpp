// RobotMaster: construction, start-up, the command lock and the hold hand-over.
#include "control/commands/RobotMaster.h"

#include "RobotMasterInternals.h"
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

// ---------------------------------------------------------------- error callback

void IPOErrorFunc(void* context, IPO* ipo, bool resetOutputs, bool inCycle) {
    static_cast<RobotMaster*>(context)->IPOError(ipo, resetOutputs,
                                                 inCycle ? RobotMaster::Caller::Loop : RobotMaster::Caller::Command);
}

// ---------------------------------------------------------------- CommandLock

CommandLock::CommandLock(RobotMaster& m) : CommandLock(m, Block) {}

CommandLock::CommandLock(RobotMaster& m, Mode mode) : master(m) {
    if (mode == Try) {
        acquired = master.commandMutex.try_lock();
    } else {
        // A command on the loop would stall the cycle: the loop's own calls only try.
        assert(!master.IsLoopThread());
        master.commandMutex.lock();
        acquired = true;
    }
}

CommandLock::~CommandLock() {
    if (acquired) master.commandMutex.unlock();
}

// ---------------------------------------------------------------- HoldScope

HoldScope::HoldScope(HoldGate& g, int waitBeforeMs, int afterMs, Kind kind)
    : gate(g), waitAfterMs(afterMs), ticket(gate.Begin(kind)) {
    RobotMaster::wait(waitBeforeMs);
}

HoldScope::~HoldScope() {
    RobotMaster::wait(waitAfterMs);
    gate.End(ticket);
}

void HoldScope::Wait(int ms) const { RobotMaster::wait(ms); }

// ---------------------------------------------------------------- RobotMaster

RobotMaster::RobotMaster() {
    // 1. the state machine's hosts are this object and the main interpreter;
    devices.stateMachine.SetOwnerHosts(TalvoStateMachine::MakeRobotMasterHost(*this, interpreters.mainIpo, false),
                                       TalvoStateMachine::MakeRobotMasterHost(*this, interpreters.mainIpo, true));
    // 2. each interpreter reports errors here, stops the state machine first and shares
    //    the program variables;
    for (IPO* ipo : {&interpreters.mainIpo, &interpreters.logicIpo, &interpreters.moveToIpo}) {
        ipo->SetErrorCallback(&IPOErrorFunc, this);
        ipo->SetStateMachine(&devices.stateMachine);
        ipo->SetMemory(&interpreters.programMemory);
    }
    // 3. move-to runs single motions; its end and the main program's wait for the robot to
    //    reach the last set-points (the loop's following-error watch tells);
    interpreters.moveToIpo.SetReplayMode(IPO::REPLAY_SINGLE);
    interpreters.mainIpo.SetTargetCheck(&loop);
    interpreters.moveToIpo.SetTargetCheck(&loop);
    // 4. the logic interpreter knows the main one and runs under its own name.
    interpreters.logicIpo.SetMainInterpreter(&interpreters.mainIpo);
    interpreters.logicIpo.SetName("LogicIPO");
    // 5. the drive commands the loop asks for run beside it.
    loopOutbox.driveCommandAction = [this](int command, int argument) {
        RunLoopDriveCommand(static_cast<LoopDriveCommand>(command), argument);
    };
}

RobotMaster::~RobotMaster() {
    StopMainLoop();
    holdGate.SetInitHold(true);
    // The protocol goes first: it points to the kinematic.
    if (devices.hardware) {
        devices.hardware->Disconnect();
        devices.hardware.reset();
    }
}

void RobotMaster::wait(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string RobotMaster::GetDisplayPortDefault() const { return fileSettings.displayPort; }

std::string RobotMaster::GetFunctionButtonRefAll() const { return fileSettings.functionButtonRefAll; }

void RobotMaster::SetExternalJointVelocitySource(ExternalJointVelocitySource* source) {
    externalVelocitySource = source;
}

ExternalJointVelocitySource& RobotMaster::GetExternalJointVelocitySource() const {
    static ExternalJointVelocitySource none;
    return externalVelocitySource != nullptr ? *externalVelocitySource : none;
}

void RobotMaster::SetHardwareProtocol(std::unique_ptr<Hardware::HardwareProtocol> protocol) {
    CommandLock lock(*this);
    HoldScope hold(holdGate, 0, 0);
    if (devices.hardware) devices.hardware->Disconnect();
    devices.hardware = std::move(protocol);
    if (devices.hardware) devices.hardware->SetShutdownRequestHandler([this] { loopOutbox.RequestShutdown(); });
    ApplyReaderPriority();
    // Only a connect of this protocol puts the loop's set-points on the measured joints.
    safety.TakeOverConnect(devices.hardware ? devices.hardware->GetConnectCount() : 0);
}

DataTypes::RobotState RobotMaster::GetRobotState() const {
    return exchange.Copy();
}

// ---------------------------------------------------------------- start-up

void RobotMaster::Init(const std::string& robotName, const std::string& robotType,
                       const std::string& robotFile) {
    // Whatever the outcome, other threads read the limits and the box of the kinematic made here.
    struct PublishOnReturn {
        RobotMaster& master;
        ~PublishOnReturn() {
            if (master.devices.kinematic) master.devices.kinematic->PublishLimitsAndBox();
        }
    } publish{*this};

    const std::string fullPath = Log()->get_rootPath() + "Data/Robots/" + robotFile;
    int result;
    if (!Filesystem::IsSafeRelativePath(robotFile)) {
        // A type that climbs out of the robots folder is treated as a missing file.
        robotFileWriteBack.SetPath(fullPath);
        Log()->SeriousFailure("RobotMaster: could not find robot ini file: " + fullPath, "31 Robot Ini file not found");
        result = 2;
    } else {
        result = ReadConfigFile(fullPath);
    }

    interpreters.mainIpo.SetVelocitySetting(VelocitySetting);
    interpreters.logicIpo.SetVelocitySetting(VelocitySetting);
    for (IPO* ipo : {&interpreters.mainIpo, &interpreters.logicIpo, &interpreters.moveToIpo}) {
        ipo->InitPathGen(fileSettings.generatorType, fileSettings.smoothDistCart, fileSettings.smoothDistJoint,
                         fileSettings.lookAhead);
    }

    if (result != 0) {
        // Reason and operation mode are set; keep objects that callers can use.
        devices.kinematic = std::make_unique<RobotKinematicPivra4>();
        devices.hardware = Hardware::HardwareProtocol::Create("JXRCANV2", devices.kinematic.get());
        return;
    }

    Log()->addFormat("RobotMaster: %d ms cycle time", config.CycleTimeMS.load());

    const float* ramps = fileSettings.jogAccelerations;
    devices.jogRampJoint.Init(fileSettings.jogAccelerationActive, config.CycleTimeMS.load(), fileSettings.jogJointAccelerations,
                              fileSettings.jogJointDecelerations);
    devices.jogRampCart.Init(fileSettings.jogAccelerationActive, config.CycleTimeMS.load(), ramps[2], ramps[3], ramps[4],
                             ramps[5]);

    devices.kinematic = RobotKinematic::Create(fileSettings.kinematicType);
    if (!devices.kinematic) {
        // Unknown types and "Parallel2Axis" (no variant exists) end here. Quoted, so that a
        // blank or a case slip in the file shows.
        Log()->SeriousFailure("RobotMaster: could not recognize robot type \"" + fileSettings.kinematicType + "\" (Kinematic Type in " +
                                  fullPath + "); the types: " + RobotKinematic::CreatableRobotTypes(),
                              "10 robot type unknown");
        devices.kinematic = std::make_unique<RobotKinematicNull>();
        devices.hardware = std::make_unique<Hardware::HardwareProtocol>(devices.kinematic.get());
        return;
    }
    devices.kinematic->Init(robotName, robotType, fullPath, VelocitySetting);

    // Create logs the unknown name and sets reason 11 itself.
    devices.hardware = Hardware::HardwareProtocol::Create(fileSettings.protocolName, devices.kinematic.get());
    if (!devices.hardware) {
        devices.hardware = std::make_unique<Hardware::HardwareProtocol>(devices.kinematic.get());
        return;
    }
    devices.hardware->Init(robotName, robotType, fullPath);
    CheckRobotFile(fullPath);

    Log()->add(" ");
    Log()->add(config.DebugMode ? "Belvanto DebugMode: On" : "Belvanto DebugMode: Off");
    Log()->add("Set to true to run without or with partial hardware. Tag \"DebugMode\" in line "
               "\"Belvanto\", robot ini file.");
    Log()->add(" ");

    InitGripper(Log()->get_robotGripper());

    wait(20);

    devices.kinematic->cycleTimeMS = static_cast<double>(config.CycleTimeMS.load());
    for (int j = 0; j < kNrJoints; ++j) {
        devices.kinematic->currentJoints[j] = 0.0f;
    }
    for (int j = 0; j < kNrJoints; ++j) config.jointMaxVelocity[j] = devices.kinematic->jointMaxVelocity[j];
    // The loop does not run yet: its live state starts at the kinematic's joints.
    loop.SetUpLive([&](DataTypes::RobotState& live) {
        std::copy(devices.kinematic->currentJoints, devices.kinematic->currentJoints + kNrJoints, live.jointSet);
    });
    wait(1);
}

void RobotMaster::FinishInit() {
    wait(1);

    LogSingleton* log = Log();
    config.operationModesActive = log->operationModesActive;
    config.manualModeMaxVel = log->manualMaxVelMMPerSec;
    config.dInOpModeAuto = log->dInOpModeAuto;
    config.dInEnableManualMotion = log->dInEnableMotionInManualMode;
    if (config.operationModesActive) {
        log->addFormat("RobotMaster: OperationModes: Active=%d ManualModeMaxVel=%.2f [mm/s]   "
                       "DInCh-Auto: %d  DInCh-EnableManualMotion: %d",
                       config.operationModesActive ? 1 : 0, config.manualModeMaxVel, config.dInOpModeAuto,
                       config.dInEnableManualMotion);
    }

    // A server's command may already run (the servers start first): the copies below and
    // the loop's start wait until it is done with the kinematic and the live state.
    CommandLock lock(*this);
    if (!devices.kinematic) {
        // Init was not called: keep the objects that the loop and the commands use valid.
        devices.kinematic = std::make_unique<RobotKinematicNull>();
    }
    if (!devices.hardware) devices.hardware = std::make_unique<Hardware::HardwareProtocol>(devices.kinematic.get());
    // The drives' power-off request is seen in the cycle: its shut-down runs on the outbox's
    // shut-down thread, as the PLC's does, so the loop never waits for it.
    devices.hardware->SetShutdownRequestHandler([this] { loopOutbox.RequestShutdown(); });
    devices.hardware->SetCycleTimeMs(config.CycleTimeMS.load());

    SyncJointVelData();

    // What other threads and the copies read of the limits and the box, as they stand now.
    devices.kinematic->PublishLimitsAndBox();
    for (IPO* ipo : {&interpreters.mainIpo, &interpreters.logicIpo, &interpreters.moveToIpo}) {
        if (PathGenerator* generator = ipo->GetPathGenerator()) generator->SetKinematic(devices.kinematic->clone());
    }

    // The program variables get a kinematic of their own. Their inverse kinematics starts
    // from "#position" (the loop publishes it whole, without a lock), never from the live
    // state, which the loop changes while client threads convert.
    interpreters.programMemory.SetKinematic(devices.kinematic->clone());
    interpreters.programMemory.SeedFromPosition();
    interpreters.programMemory.SetVariablePos("#position", loop.LiveState(), false, Programs::ContentUnchanged);

    interpreters.programMemory.SetVariableSingle("#parts-good", log->PartsGood.load(), false);
    interpreters.programMemory.SetVariableSingle("#parts-bad", log->PartsBad.load(), false);

    StartMainLoop();
    holdGate.SetInitHold(false);
}

double RobotMaster::GetJointMaxVelocity(int joint) const {
    return joint >= 0 && joint < kNrJoints ? config.jointMaxVelocity[joint] : 0.0;
}

void RobotMaster::SyncJointVelData() {
    if (!devices.kinematic) return;
    for (int j = 0; j < kNrJoints; ++j) {
        config.jointMaxVelocity[j] = devices.kinematic->jointMaxVelocity[j];
        jointMaxAcceleration[j] = devices.kinematic->jointMaxAcceleration[j];
        jointAccelerationIncrease[j] = devices.kinematic->jointMaxAccelerationInc[j];
    }
    cartesianLimits[0] = devices.kinematic->VelTrans;
    cartesianLimits[1] = devices.kinematic->AccLin;
    cartesianLimits[2] = devices.kinematic->AccLinInc;
    cartesianLimits[3] = devices.kinematic->VelOri;
    cartesianLimits[4] = devices.kinematic->AccOri;
    cartesianLimits[5] = devices.kinematic->AccOriInc;
    const ExternalAxisSlots slots = externalAxes.Slots();
    for (int e = 0; e < kNrExternalAxes; ++e) {
        if (!slots.defined[e]) continue;
        config.jointMaxVelocity[6 + e] = slots.axes[e].VelMax;
        jointMaxAcceleration[6 + e] = slots.axes[e].Acc;
        jointAccelerationIncrease[6 + e] = slots.axes[e].AccInc;
    }
    // The interpreters take the kinematic's own arrays, not the external-axis values.
    for (IPO* ipo : {&interpreters.mainIpo, &interpreters.logicIpo, &interpreters.moveToIpo}) {
        ipo->InitJointMaxValues(devices.kinematic->jointMaxVelocity, devices.kinematic->jointMaxAcceleration,
                                devices.kinematic->jointMaxAccelerationInc,
                                static_cast<float>(devices.kinematic->VelTrans),
                                static_cast<float>(devices.kinematic->AccLin),
                                static_cast<float>(devices.kinematic->AccLinInc), devices.kinematic->VelOri,
                                devices.kinematic->AccOri, devices.kinematic->AccOriInc);
    }
}
