// The robot configuration file: its settings applied, the whole file checked once the
// kinematic and the protocol have read it, and the write-back of brake, e-stop and
// software limits.
#include "control/commands/RobotConfigFile.h"

#include "core/Filesystem.h"
#include "core/LogSingleton.h"
#include "core/XmlParseError.h"
#include "kinematics/RobotFileSchema.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

}  // namespace

int RobotConfigFile::ReadConfigFile(const std::string& path) {
    writeBack.SetPath(path);
    RobotFileSettings read = settings;
    read.brakeEStop = brakes.GetBrakeSettings();
    const int result = ReadRobotFileSettings(path, read);
    if (result == 0) {
        ApplyRobotFileSettings(read);
    } else {
        // What was read before the fault holds; the brake and the rest wait for a good file.
        settings = read;
        ApplyRobotFileTiming();
    }
    return result;
}

void RobotConfigFile::ApplyRobotFileSettings(const RobotFileSettings& fileSettings) {
    settings = fileSettings;
    ApplyRobotFileTiming();
    // Brake and e-stop are taken as one value: the loop copies them whole.
    brakes.SetBrakeSettings(settings.brakeEStop);
    core.Config().DebugMode = settings.debugMode;
    core.Interpreters().mainIpo.SetIgnoreConsistencyCheck(settings.ignoreConsistencyCheck);
    LogSingleton* log = Log();
    log->set_pathGeneratorFlagOptimize(settings.optimize);
    log->set_pathGeneratorSlicingMS(settings.slicingMS);
    for (int i = 0; i < 3; ++i) {
        core.Config().jogVelCart[i] = settings.jogCart;
        core.Config().jogVelOri[i] = settings.jogOri;
    }
    core.Config().jogVelJoint = settings.jogJoint;
}

void RobotConfigFile::ApplyRobotFileTiming() {
    if (settings.cycleTimeMS <= 0) return;
    core.Config().CycleTimeMS.store(settings.cycleTimeMS);
    core.Config().TimingMode.store(settings.timingMode);
    UpdateTimingMode();
    core.Config().PreciseTiming = settings.preciseTiming;
}

void RobotConfigFile::UpdateTimingMode() {
    LogSingleton* log = LogSingleton::instance();
    if (core.Config().TimingMode.load() == 0) {
        // CANopen drives follow a synchronised bus: align the cycles to the period.
        core.Config().TimingMode.store(settings.protocolName.compare(0, 7, "CANopen") == 0 ? 1 : 2);
    }
    switch (core.Config().TimingMode.load()) {
        case 1:
            log->add("RobotMaster: Timing mode: Mode 1");
            break;
        case 2:
            log->add("RobotMaster: Timing mode: Mode 2");
            break;
        case 0:
            log->SeriousFailure("RobotMaster: Timing mode auto detection failed", "00 timing not init'd");
            break;
        default:
            log->SeriousFailure("RobotMaster: Timing mode: unknown mode", "00 invalid timing");
            break;
    }
}

bool RobotConfigFile::CheckRobotFile(const std::string& path) {
    if (!core.Devices().kinematic || !core.Devices().hardware) return false;
    tinyxml2::XMLDocument doc;
    // The readers before have reported a file that does not parse.
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return false;
    const tinyxml2::XMLElement* root = doc.FirstChildElement("Robot");
    if (root == nullptr) return false;
    const RobotFile::CheckResult attributes =
        RobotFile::Check(*root, settings.kinematicType, settings.protocolName, core.Devices().kinematic->nrOfJoints);
    bool good = attributes.missing == 0;
    // The planners and the limits work on the kinematic's joints, the drives on the bus's:
    // a joint that only one of them has is either never limited or never driven.
    if (core.Devices().hardware->IsRobotJointCountRead() && core.Devices().hardware->GetRobotJointCount() != core.Devices().kinematic->nrOfJoints) {
        Log()->SeriousFailure("robot file: Kinematic " + settings.kinematicType + " has " +
                                  std::to_string(core.Devices().kinematic->nrOfJoints) + " joints but Joints NrOfJoints is " +
                                  std::to_string(core.Devices().hardware->GetRobotJointCount()),
                              "40 Robot Ini joint count not the bus's");
        good = false;
    }
    return good;
}

bool RobotConfigFile::CheckCanIds() {
    if (!core.Devices().hardware) return true;
    const std::vector<Hardware::HardwareProtocol::CanIdFault> faults = core.Devices().hardware->CanIdConflicts();
    for (const Hardware::HardwareProtocol::CanIdFault& fault : faults) {
        Log()->SeriousFailure("RobotMaster: " + fault.line,
                              fault.outOfRange ? "74 CAN ID out of range" : "73 CAN ID used twice");
    }
    return faults.empty();
}

bool RobotConfigFile::UpdateConfigurationFile(bool requested) {
    if (!core.Devices().kinematic) return true;
    std::lock_guard<std::mutex> lock(writeBack.WriterMutex());
    LogSingleton* log = Log();
    const std::string& robotFilePath = writeBack.Path();

    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.LoadFile(robotFilePath.c_str()) != tinyxml2::XML_SUCCESS) {
        log->addError("RobotMaster: Updating robot configuration: Could not parse configuration "
                      "file correctly: " +
                      XmlParseError::FileAndReason(robotFilePath, doc));
        return false;
    }
    tinyxml2::XMLElement* root = doc.FirstChildElement("Robot");
    if (root == nullptr) {
        log->addError("RobotMaster: line Robot not found in robot configuration file!");
        return false;
    }

    core.Devices().kinematic->UpdateConfigurationFile(&doc, root);

    const BrakeSettings brakeEStop = brakes.GetBrakeSettings();
    tinyxml2::XMLElement* brake = root->FirstChildElement("Brake");
    if (brake == nullptr) brake = root->InsertNewChildElement("Brake");
    brake->SetAttribute("Active", brakeEStop.brakeDOutChannel >= 0 ? "True" : "False");
    brake->SetAttribute("DOutChannel", brakeEStop.brakeDOutChannel);
    brake->SetAttribute("DelayMS", static_cast<unsigned>(brakeEStop.brakeDelayMS));

    tinyxml2::XMLElement* estop = root->FirstChildElement("EStopMonitoring");
    if (estop == nullptr) {
        estop = doc.NewElement("EStopMonitoring");
        root->InsertAfterChild(brake, estop);
    }
    estop->SetAttribute("DInChannel", brakeEStop.eStopDInChannel);

    // The limits as handed over, whole: a change meanwhile is written whole or not at all.
    float limits[RobotKinematic::maxJoints][2] = {};
    core.Devices().kinematic->GetPublishedMinMaxValues(limits);
    tinyxml2::XMLElement* minMax = root->FirstChildElement("SoftwareMinMax");
    if (minMax == nullptr) minMax = root->InsertNewChildElement("SoftwareMinMax");
    const int joints = std::min(core.Devices().kinematic->nrOfJoints, 6);
    if (joints <= 0) log->add("RobotKinematic: UpdateConfigurationFile not implemented for this kinematic");
    for (int j = 0; j < joints; ++j) {
        char name[16];
        std::snprintf(name, sizeof(name), "A%dMin", j + 1);
        minMax->SetAttribute(name, limits[j][0]);
        std::snprintf(name, sizeof(name), "A%dMax", j + 1);
        minMax->SetAttribute(name, limits[j][1]);
    }

    tinyxml2::XMLPrinter printer(nullptr, false);
    doc.Print(&printer);
    // Atomic replace: a crash mid-write never leaves a broken robot file behind.
    if (!Filesystem::WriteFileAtomic(robotFilePath, printer.CStr(),
                                     static_cast<size_t>(printer.CStrSize() - 1))) {
        const std::string why = std::strerror(errno);
        // Stays pending: the main loop's check writes it once writing works again, so the
        // limits in use and the file never drift apart unnoticed.
        const int err = errno;
        const bool first = writeBack.Failed(static_cast<std::int64_t>(time(nullptr)));
        if (first) {
            log->addError("RobotMaster: Updating robot configuration: could not write " + robotFilePath + ": " +
                          why + "; trying again");
        }
        // The client whose change could not be saved hears of it.
        if (first || requested) {
            log->ServerSetMessage("Robot file " + robotFilePath + " could not be saved (" + why +
                                  "), trying again");
        }
        errno = err;  // the write's, for a caller that reports it
        return false;
    }
    log->addFormat("RobotMaster: robot configuration file %s updated", robotFilePath.c_str());
    // Whatever was pending is in the file now.
    if (writeBack.Landed() > 0) {
        log->add("RobotMaster: robot configuration file " + robotFilePath + " saved after failed writes");
        log->ServerSetMessage("Robot file " + robotFilePath + " saved after failed writes");
    }
    return true;
}

void RobotConfigFile::QueueUpdateRobotFile() { UpdateConfigurationFile(true); }

bool RobotConfigFile::WritePendingRobotFile() {
    {
        std::lock_guard<std::mutex> lock(writeBack.WriterMutex());
        if (!writeBack.TakePending()) return true;
    }
    if (UpdateConfigurationFile()) return true;
    const std::string& robotFilePath = writeBack.Path();
    // The last attempt (exit, power-off): the change is lost, and the clients hear it.
    const std::string why = std::strerror(errno);
    Log()->addError("RobotMaster: pending change of robot configuration file " + robotFilePath + " not saved (" +
                    why + "); the change is lost");
    Log()->ServerSetMessage("Robot file " + robotFilePath + " could not be saved (" + why + "); the change is lost");
    return false;
}

void RobotConfigFile::UpdateConfiguration() { UpdateConfiguration(static_cast<std::int64_t>(time(nullptr))); }

void RobotConfigFile::UpdateConfiguration(std::int64_t now) {
    {
        std::lock_guard<std::mutex> lock(writeBack.WriterMutex());
        if (!writeBack.Due(now)) return;
        writeBack.TakePending();
    }
    UpdateConfigurationFile();
}
