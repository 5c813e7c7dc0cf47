// The robot configuration file: loop, bus choice, I/O and application sections, and the
// write-back of brake, e-stop and software limits.
#include "control/Display4DS.h"
#include "control/RobotMaster.h"

#include "core/Filesystem.h"
#include "core/LogSingleton.h"
#include "core/XmlNumber.h"
#include "core/XmlParseError.h"
#include "kinematics/RobotFileSchema.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

namespace {

// Every log line in this file goes through the one shared LogSingleton instance.
LogSingleton* Log() { return LogSingleton::instance(); }

// A robot file is a few kilobytes; this is a hundred times the demo's.
constexpr std::streamoff kLargestRobotFile = 256 * 1024;

// Lower-cases an ASCII copy of text; the lambda takes unsigned char because std::tolower on a
// negative char value is undefined. It lets "TRUE", "True" and "true" all match "true".
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A fault that stops the read: error line, numbered reason, operation mode 1.
int Fault(int result, const std::string& line, const char* reason) {
    // SeriousFailure takes both the error line and the numbered reason; the caller's result code
    // passes through unchanged, so each check can end the read with return Fault(...).
    Log()->SeriousFailure(line, reason);
    return result;
}

// Builds the "not found" message used for both error and plain lines, e.g.
// MissingAttribute("Active", "Brake") names attribute Active in line Brake.
std::string MissingAttribute(const char* attribute, const char* element) {
    return std::string("RobotMaster: attribute \"") + attribute + "\" not found in line \"" +
           element + "\" of robot ini file!";
}

// Reads a float attribute into value. "nan" and "inf" parse as floats, but a jog speed or
// ramp built on them gives NaN set-points even at rest: such a value is refused, logged,
// and value keeps what it held. Returns whether value was replaced.
bool QueryFinite(const tinyxml2::XMLElement* e, const char* attribute, const char* element,
                 float& value) {
    // XmlNumber::Query sorts the attribute into Missing, NotFinite, Finite or other states; only
    // the first three are handled here, and anything else returns false below.
    const XmlNumber::Status status = XmlNumber::Query(*e, attribute, value);
    if (status == XmlNumber::Status::NotFinite) {
        Log()->addError(std::string("RobotMaster: attribute \"") + attribute + "\" in line \"" +
                        element + "\" of robot ini file is not a finite number, ignored");
        return true;  // present: no "not found" line
    }
    // Missing and any unparsable state return false, so the caller logs its "not found" line.
    return status == XmlNumber::Status::Finite;
}

// Reads a float attribute into value; logs the "not found" line (error or information).
void ReadFloat(const tinyxml2::XMLElement* e, const char* attribute, const char* element,
               float& value, bool asError) {
    // A non-finite value has already been logged by QueryFinite, which returned true, so no second
    // line is added.
    if (QueryFinite(e, attribute, element, value)) return;
    // asError picks the log level: an optional attribute such as a jog velocity is only
    // information, while a required one is an error.
    if (asError) {
        Log()->addError(MissingAttribute(attribute, element));
    } else {
        Log()->add(MissingAttribute(attribute, element));
    }
}

}  // namespace

// Returns 0 on success or the fault code of the first check that fails: 2 file missing, 3 too
// large or not XML, 4 no Robot, 5 no BusConfiguration, 6 no Protocol, 7 bad CycleTimeMS, 8 no
// Kinematic, 9 no Type. Optional elements fall back to defaults and never fail the read.
int RobotMaster::ReadConfigFile(const std::string& path) {
    // The optional elements the file leaves out, named in one line at the end.
    std::string defaultsUsed;
    LogSingleton* log = Log();
    // Stored before any check, so the later write-back and CheckRobotFile use this path even when
    // the read fails.
    robotFilePath = path;

    {
        // Opening with ate places the read position at the end, so tellg below yields the file
        // size without reading the file.
        std::ifstream probe(path, std::ios::binary | std::ios::ate);
        if (!probe.is_open()) {
            return Fault(2, "RobotMaster: could not find robot ini file: " + path,
                         "31 Robot Ini file not found");
        }
        // The parser compares each attribute with the others of its element: a file of tens of
        // thousands of them takes seconds per read, and it is read several times at start.
        const std::streamoff size = probe.tellg();
        // With a 256 KiB limit, a 300000-byte file is refused here with code 3 before tinyxml2
        // ever parses it.
        if (size > kLargestRobotFile) {
            return Fault(3,
                         "RobotMaster: robot ini file " + path + " is " + std::to_string(size) +
                             " bytes, more than " + std::to_string(kLargestRobotFile) + ": not read",
                         "32 Robot Ini file not valid");
        }
    }
    tinyxml2::XMLDocument doc;
    // XmlParseError::FileAndReason adds the parser's own reason to the logged line.
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        return Fault(3,
                     "RobotMaster: could not read robot ini file XML code correctly: " +
                         XmlParseError::FileAndReason(path, doc),
                     "32 Robot Ini file not valid");
    }

    tinyxml2::XMLElement* root = doc.FirstChildElement("Robot");
    if (root == nullptr) {
        return Fault(4, "RobotMaster: line Robot not found in robot ini file!",
                     "33 Robot Ini file not complete");
    }
    const tinyxml2::XMLElement* bus = root->FirstChildElement("BusConfiguration");
    if (bus == nullptr) {
        return Fault(5, "RobotMaster: line BusConfiguration not found in robot ini file!",
                     "34 Robot Ini file not complete");
    }
    const char* protocol = bus->Attribute("Protocol");
    if (protocol == nullptr) {
        // protocolName is given a value even on this fault, so it never keeps a name from an
        // earlier read.
        protocolName = "JXRCANV2";
        return Fault(6,
                     "RobotMaster: attribute Protocol not found in line BusConfiguration of robot "
                     "ini file!",
                     "35 Robot Ini file not complete");
    }
    protocolName = protocol;

    int cycleTime = 0;
    // Only Missing gets the "not found" line; any other non-Finite state falls into the range
    // check below with its own message.
    const XmlNumber::Status cycleRead = XmlNumber::Query(*bus, "CycleTimeMS", cycleTime);
    if (cycleRead == XmlNumber::Status::Missing) {
        return Fault(7,
                     "RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of "
                     "robot ini file!",
                     "36 Robot Ini file not complete");
    }
    // The period bounds every wait of a stop and of the exit: a longer one would leave the
    // process deaf to SIGTERM for that long.
    if (cycleRead != XmlNumber::Status::Finite || cycleTime < 1 || cycleTime > RobotFile::kLongestCycleMs) {
        // The attribute text is quoted as written, e.g. "0" or "abc"; it cannot be null here
        // because the status was not Missing.
        return Fault(7,
                     std::string("RobotMaster: attribute CycleTimeMS \"") + bus->Attribute("CycleTimeMS") +
                         "\" in line BusConfiguration of robot ini file is not a whole number from 1 to " +
                         std::to_string(RobotFile::kLongestCycleMs) + "!",
                     "36 Robot Ini file not valid");
    }
    config.CycleTimeMS.store(cycleTime);

    int timing = 0;
    XmlNumber::Query(*bus, "TimingMode", timing);
    // Only 1 and 2 are kept; 3, a negative value or an absent attribute all become timing mode 0.
    config.TimingMode.store(timing == 1 || timing == 2 ? timing : 0);
    // Must follow the store, since UpdateTimingMode acts on the value just set.
    UpdateTimingMode();

    if (const char* precise = bus->Attribute("PreciseTiming")) {
        const std::string value = Lower(precise);
        // Only "true" or "1" in any case turns precise timing on; if the attribute is absent,
        // config.PreciseTiming keeps its previous value.
        config.PreciseTiming = value == "true" || value == "1";
        if (config.PreciseTiming) {
            log->add("RobotMaster: Using precise timing. Warning, this can cause heavy CPU load.");
        }
    }

    const tinyxml2::XMLElement* kin = root->FirstChildElement("Kinematic");
    if (kin == nullptr) {
        return Fault(8, "RobotMaster: line Kinematic not found in robot ini file!",
                     "37 Robot Ini file not complete");
    }
    const char* type = kin->Attribute("Type");
    if (type == nullptr) {
        return Fault(9,
                     "RobotMaster: attribute \"Type\" not found in line \"Kinematic\" of robot ini "
                     "file!",
                     "38 Robot Ini file not complete");
    }
    // Stored for CheckRobotFile, which checks the file's attributes against this kinematic type.
    kinematicType = type;
    // Brake and e-stop are taken as one value: the loop copies them whole.
    BrakeSettings brakeEStop = GetBrakeSettings();
    // The brake is off unless an active Brake element supplies a channel of 0 or more; -1 means no
    // brake output.
    brakeEStop.brakeDOutChannel = -1;

    if (const tinyxml2::XMLElement* brake = root->FirstChildElement("Brake")) {
        bool active = false;
        if (brake->QueryBoolAttribute("Active", &active) != tinyxml2::XML_SUCCESS) {
            log->addError(MissingAttribute("Active", "Brake"));
        }
        if (active) {
            XmlNumber::Query(*brake, "DelayMS", brakeEStop.brakeDelayMS);
            int channel = -1;
            XmlNumber::Query(*brake, "DOutChannel", channel);
            if (channel >= 0) {
                brakeEStop.brakeDOutChannel = channel;
                // Channels are zero-based internally and shown one-based: DOutChannel 3 is logged
                // as DOut 4.
                log->addFormat("RobotMaster: Brake functionality activated on DOut %d with delay "
                               "%d ms",
                               channel + 1, brakeEStop.brakeDelayMS);
            } else {
                log->addError("RobotMaster: Brake functionality NOT activated! Attribute "
                              "\"DOutChannel\" not found in line \"Brake\" of robot ini file!");
            }
        } else {
            log->add("RobotMaster: Brake functionality NOT activated.");
        }
    } else {
        log->addError("RobotMaster: line \"Brake\" not found in robot ini file!");
    }

    int& eStopDInChannel = brakeEStop.eStopDInChannel;
    if (const tinyxml2::XMLElement* estop = root->FirstChildElement("EStopMonitoring")) {
        XmlNumber::Query(*estop, "DInChannel", eStopDInChannel);
        // Any channel outside -1..63 is treated as unmonitored, e.g. 64 or -5 both become -1.
        if (eStopDInChannel < -1 || eStopDInChannel > 63) eStopDInChannel = -1;
        if (eStopDInChannel >= 0) {
            log->addFormat("RobotMaster: EStop monitoring enabled, using DIn %d",
                           eStopDInChannel + 1);
        }
    } else {
        eStopDInChannel = -1;
        // Its absence matters: nothing watches the e-stop circuit.
        log->add("RobotMaster: the e-stop circuit is not monitored (no \"EStopMonitoring\" in the robot file)");
    }
    // Brake and e-stop are stored in one call, after both sections have been read.
    SetBrakeSettings(brakeEStop);

    // Reset first so that a file without the Belvanto element never keeps debug mode on from an
    // earlier read.
    config.DebugMode = false;
    if (const tinyxml2::XMLElement* app = root->FirstChildElement("Belvanto")) {
        if (app->QueryBoolAttribute("DebugMode", &config.DebugMode) != tinyxml2::XML_SUCCESS) {
            log->addError(MissingAttribute("DebugMode", "Belvanto"));
        }
        if (const char* port = app->Attribute("DisplayPort")) {
            displayPort = port;
        } else {
            log->addError(MissingAttribute("DisplayPort", "Belvanto"));
        }
        if (app->Attribute("JogBias") != nullptr) {
            int bias = 0;
            if (XmlNumber::Query(*app, "JogBias", bias) == XmlNumber::Status::Finite) {
                Display4DS::jogBias.store(bias);
            } else {
                log->addError("RobotMaster: Could not parse JogBias value");
            }
        }
        if (const char* button = app->Attribute("FunctionButtonRefAll")) {
            functionButtonRefAll = button;
            log->add("RobotMaster: FunctionButtonRefAll set to: " + functionButtonRefAll);
        } else {
            log->addError("RobotMaster: attribute \"FunctionButtonRefAll\" (refall, settozero, "
                          "alignmotors)  not found in line \"Belvanto\" of robot ini file. "
                          "Preset: refall.");
        }
        // Reset before the query because QueryBoolAttribute leaves the variable unchanged when it
        // fails; a missing or unparsable attribute therefore means false.
        IgnoreConsistencyCheck = false;
        if (app->QueryBoolAttribute("IgnoreConsistencyCheck", &IgnoreConsistencyCheck) ==
            tinyxml2::XML_SUCCESS) {
            log->add(IgnoreConsistencyCheck
                         ? "RobotMaster: flagIgnoreConsistencyCheck set to true"
                         : "RobotMaster: flagIgnoreConsistencyCheck set to false");
        } else {
            log->addError("RobotMaster: attribute \"IgnoreConsistencyCheck\" (true, false) not "
                          "found in line \"Belvanto\" of robot ini file! Preset: false");
        }
        // Handed to the main interpreter every time Belvanto exists, including when the attribute
        // was missing and the value is false.
        interpreters.mainIpo.SetIgnoreConsistencyCheck(IgnoreConsistencyCheck);
    } else {
        defaultsUsed += " Belvanto";
    }

    bool optimize = true;
    // Defaults for a file without PathGeneration; inside the element a failed attribute is logged
    // as missing.
    int slicingMS = 50;
    if (const tinyxml2::XMLElement* pg = root->FirstChildElement("PathGeneration")) {
        auto missing = [&](const char* attribute) {
            log->addError(MissingAttribute(attribute, "PathGeneration"));
        };
        if (pg->QueryBoolAttribute("Optimize", &optimize) != tinyxml2::XML_SUCCESS) {
            missing("Optimize");
        }
        if (XmlNumber::Query(*pg, "SlicingMS", slicingMS) != XmlNumber::Status::Finite) {
            missing("SlicingMS");
        }
        if (XmlNumber::Query(*pg, "LookAhead", lookAhead) != XmlNumber::Status::Finite) {
            missing("LookAhead");
        }
        if (const char* generator = pg->Attribute("GeneratorType")) {
            // Only the exact text "02Linear" selects the linear generator; any other value selects
            // the joint generator.
            generatorType = std::string(generator) == "02Linear" ? PATHGEN_LINEAR : PATHGEN_JOINT;
        } else {
            missing("GeneratorType");
        }
        if (!QueryFinite(pg, "SmoothDistCart", "PathGeneration", smoothDistCart)) {
            missing("SmoothDistCart");
        }
        if (!QueryFinite(pg, "SmoothDistJoint", "PathGeneration", smoothDistJoint)) {
            missing("SmoothDistJoint");
        }
    } else {
        defaultsUsed += " PathGeneration";
    }
    // Both settings are published to the log singleton whether they came from the file or from the
    // defaults.
    log->set_pathGeneratorFlagOptimize(optimize);
    log->set_pathGeneratorSlicingMS(slicingMS);

    float jogCart = 200.0f;
    float jogOri = 45.0f;
    float jogJoint = 1.0f;
    if (const tinyxml2::XMLElement* vel = root->FirstChildElement("Velocities")) {
        ReadFloat(vel, "JogCart", "Velocities", jogCart, false);
        ReadFloat(vel, "JogOri", "Velocities", jogOri, false);
        ReadFloat(vel, "JogJoint", "Velocities", jogJoint, false);
    } else {
        defaultsUsed += " Velocities";
    }
    // The same Cartesian and orientation jog speed is used for all three axes.
    for (int i = 0; i < 3; ++i) {
        config.jogVelCart[i] = jogCart;
        config.jogVelOri[i] = jogOri;
    }
    config.jogVelJoint = jogJoint;
    log->addFormat("RobotMaster: JogVelocities: JogCart=%.2f, JogOri=%.2f, JogJoint=%.2f",
                   jogCart, jogOri, jogJoint);

    // Every joint ramps at the common joint rates unless it has its own, with the element
    // or without it (the page's 90 and 360 deg/s2 then).
    const tinyxml2::XMLElement* acc = root->FirstChildElement("AccelerationJog");
    if (acc != nullptr) {
        // The order matches jogAccelerations indices 0 to 5; indices 0 and 1 also feed the
        // per-joint defaults below.
        static const char* const kCommon[6] = {
            "AccelJogJointDegPerSec2", "FastDecelJogJointDegPerSec2", "AccelJogCartMMPerSec2",
            "FastDecelJogCartMMPerSec2", "AccelJogCartDegPerSec2",    "FastDecelJogCartDegPerSec2"};
        for (int i = 0; i < 6; ++i) {
            ReadFloat(acc, kCommon[i], "AccelerationJog", jogAccelerations[i], false);
        }
    }
    // Runs even without the element, so every joint starts from the common joint acceleration and
    // fast deceleration, either read or left as they were.
    for (int j = 0; j < kNrJoints; ++j) {
        jogJointAccelerations[j] = jogAccelerations[0];
        jogJointDecelerations[j] = jogAccelerations[1];
    }
    if (acc != nullptr) {
        for (int j = 0; j < kNrJoints; ++j) {
            char name[8];
            // Joints 0 to 5 use A and their own index, later joints use E and an index from 0:
            // joint 7 reads "AJJE1" and "DJJE1".
            const char axis = j < 6 ? 'A' : 'E';
            const int index = j < 6 ? j : j - 6;
            std::snprintf(name, sizeof(name), "AJJ%c%d", axis, index);
            // A per-joint attribute is optional: when absent, the joint keeps the common rate and
            // nothing is logged, because the return value is ignored.
            QueryFinite(acc, name, "AccelerationJog", jogJointAccelerations[j]);
            std::snprintf(name, sizeof(name), "DJJ%c%d", axis, index);
            QueryFinite(acc, name, "AccelerationJog", jogJointDecelerations[j]);
        }
        if (acc->QueryBoolAttribute("Active", &jogAccelerationActive) != tinyxml2::XML_SUCCESS) {
            log->addError(MissingAttribute("Active", "AccelerationJog"));
        }
    } else {
        defaultsUsed += " AccelerationJog";
    }
    // The log line is written only when acceleration jog is active, so its Active field is the
    // literal 1.
    if (jogAccelerationActive) {
        log->addFormat("RobotMaster: JogAccelerations/FastDecay: Active=%d Joint=%.2f/%.2f "
                       "[deg/s2], Cart=%.2f/%.2f [mm/s2], CartOri=%.2f/%.2f [deg/s2]",
                       1, jogAccelerations[0], jogAccelerations[1], jogAccelerations[2],
                       jogAccelerations[3], jogAccelerations[4], jogAccelerations[5]);
    }

    if (const tinyxml2::XMLElement* zt = root->FirstChildElement("ZeroTorque")) {
        bool any = false;
        for (int j = 0; j < kNrZeroTorqueJoints; ++j) {
            char name[8];
            std::snprintf(name, sizeof(name), "A%d", j + 1);
            const char* value = zt->Attribute(name);
            // A joint is allowed only when its attribute A1, A2 and so on reads "true" in any
            // case; absent or any other text denies it.
            zeroTorqueAllowed[j] = value != nullptr && Lower(value) == "true";
            any = any || zeroTorqueAllowed[j];
        }
        if (any) {
            const bool* a = zeroTorqueAllowed;
            // Each flag prints as 0 or 1, one per joint, in joint order.
            log->addFormat("RobotMaster: Zero Torque mode enabled for joints: %d %d %d %d %d %d "
                           "%d %d %d",
                           a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
        } else {
            log->add("RobotMaster: Zero Torque not enabled for any joint");
        }
    } else {
        // Without the element, zeroTorqueAllowed is not touched and keeps whatever it held.
        defaultsUsed += " ZeroTorque";
    }
    // The optional elements left out: one line, not one each.
    if (!defaultsUsed.empty()) {
        // Example: a file without Velocities and ZeroTorque logs "... their defaults hold:
        // Velocities ZeroTorque".
        log->add("RobotMaster: optional elements not in the robot file, their defaults hold:" + defaultsUsed);
    }
    return 0;
}

// Parses the file again and checks it against kinematicType and protocolName, so ReadConfigFile
// must have run before; both the attribute check and the joint-count check are reported before the
// result is returned.
bool RobotMaster::CheckRobotFile(const std::string& path) {
    // Without both devices there is nothing to compare the file with, so the check fails.
    if (!devices.kinematic || !devices.hardware) return false;
    tinyxml2::XMLDocument doc;
    // The readers before have reported a file that does not parse.
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return false;
    const tinyxml2::XMLElement* root = doc.FirstChildElement("Robot");
    if (root == nullptr) return false;
    const RobotFile::CheckResult attributes =
        RobotFile::Check(*root, kinematicType, protocolName, devices.kinematic->nrOfJoints);
    // Any missing attribute fails the file; Check reports the missing attributes by its own means.
    bool good = attributes.missing == 0;
    // The planners and the limits work on the kinematic's joints, the drives on the bus's:
    // a joint that only one of them has is either never limited or never driven.
    if (devices.hardware->IsRobotJointCountRead() && devices.hardware->GetRobotJointCount() != devices.kinematic->nrOfJoints) {
        // Example: a six-joint kinematic with a bus reporting seven robot joints fails with reason
        // 40.
        Log()->SeriousFailure("robot file: Kinematic " + kinematicType + " has " +
                                  std::to_string(devices.kinematic->nrOfJoints) + " joints but Joints NrOfJoints is " +
                                  std::to_string(devices.hardware->GetRobotJointCount()),
                              "40 Robot Ini joint count not the bus's");
        // The result is cleared but the function still returns the same way, so one call reports
        // both faults.
        good = false;
    }
    return good;
}

// Every conflict is logged, not only the first; a missing hardware device counts as no conflict.
bool RobotMaster::CheckCanIds() {
    if (!devices.hardware) return true;
    const std::vector<Hardware::HardwareProtocol::CanIdFault> faults = devices.hardware->CanIdConflicts();
    for (const Hardware::HardwareProtocol::CanIdFault& fault : faults) {
        Log()->SeriousFailure("RobotMaster: " + fault.line,
                              fault.outOfRange ? "74 CAN ID out of range" : "73 CAN ID used twice");
    }
    return faults.empty();
}

bool RobotMaster::UpdateConfigurationFile(bool requested) {
    // Without a kinematic there are no limits to save, and this counts as success.
    if (!devices.kinematic) return true;
    // Serializes writers and guards the pending-request times that WritePendingRobotFile and
    // UpdateConfiguration also read.
    std::lock_guard<std::mutex> lock(robotFileMutex);
    LogSingleton* log = Log();

    // Whitespace is preserved so that rewriting the file changes as little as possible of its
    // layout.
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

    // The kinematic writes its own elements into the same document before the brake, e-stop and
    // limits are added.
    devices.kinematic->UpdateConfigurationFile(&doc, root);

    const BrakeSettings brakeEStop = GetBrakeSettings();
    tinyxml2::XMLElement* brake = root->FirstChildElement("Brake");
    // A missing Brake element is appended at the end of Robot.
    if (brake == nullptr) brake = root->InsertNewChildElement("Brake");
    // Active is derived from the channel: -1 writes "False" and 0 or more writes "True", matching
    // how ReadConfigFile turns the brake on.
    brake->SetAttribute("Active", brakeEStop.brakeDOutChannel >= 0 ? "True" : "False");
    brake->SetAttribute("DOutChannel", brakeEStop.brakeDOutChannel);
    brake->SetAttribute("DelayMS", static_cast<unsigned>(brakeEStop.brakeDelayMS));

    tinyxml2::XMLElement* estop = root->FirstChildElement("EStopMonitoring");
    if (estop == nullptr) {
        estop = doc.NewElement("EStopMonitoring");
        // A new EStopMonitoring element is placed directly after Brake.
        root->InsertAfterChild(brake, estop);
    }
    estop->SetAttribute("DInChannel", brakeEStop.eStopDInChannel);

    // The limits as handed over, whole: a change meanwhile is written whole or not at all.
    float limits[RobotKinematic::maxJoints][2] = {};
    devices.kinematic->GetPublishedMinMaxValues(limits);
    tinyxml2::XMLElement* minMax = root->FirstChildElement("SoftwareMinMax");
    if (minMax == nullptr) minMax = root->InsertNewChildElement("SoftwareMinMax");
    // At most six joints are written: a seven-joint kinematic writes A1Min to A6Max only.
    const int joints = std::min(devices.kinematic->nrOfJoints, 6);
    // A kinematic with no joints leaves SoftwareMinMax without limit attributes.
    if (joints <= 0) log->add("RobotKinematic: UpdateConfigurationFile not implemented for this kinematic");
    for (int j = 0; j < joints; ++j) {
        char name[16];
        std::snprintf(name, sizeof(name), "A%dMin", j + 1);
        minMax->SetAttribute(name, limits[j][0]);
        std::snprintf(name, sizeof(name), "A%dMax", j + 1);
        minMax->SetAttribute(name, limits[j][1]);
    }

    // A null file with compact set to false prints the whole document into the printer's own
    // buffer, laid out in full.
    tinyxml2::XMLPrinter printer(nullptr, false);
    doc.Print(&printer);
    // Atomic replace: a crash mid-write never leaves a broken robot file behind.
    if (!Filesystem::WriteFileAtomic(robotFilePath, printer.CStr(),
                                     static_cast<size_t>(printer.CStrSize() - 1))) {
        // errno is read at once, before the later calls below can overwrite it.
        const std::string why = std::strerror(errno);
        // Stays pending: the main loop's check writes it once writing works again, so the
        // limits in use and the file never drift apart unnoticed.
        const std::int64_t now = static_cast<std::int64_t>(time(nullptr));
        // Only the first failure sets the first-request time, so repeated failures do not push
        // back the first-request delay in UpdateConfiguration.
        if (robotFileFirstRequest == 0) robotFileFirstRequest = now;
        robotFileLastRequest = now;
        const int err = errno;
        // Only a true result from Failed() adds the error line, so repeated failures do not add
        // more log lines.
        const bool first = robotFileWriteFailures.Failed();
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
    // A positive count from Ended() means earlier writes had failed; the clients are then told
    // that the file is now saved.
    if (robotFileWriteFailures.Ended() > 0) {
        log->add("RobotMaster: robot configuration file " + robotFilePath + " saved after failed writes");
        log->ServerSetMessage("Robot file " + robotFilePath + " saved after failed writes");
    }
    // Whatever was pending is in the file now.
    robotFileFirstRequest = 0;
    robotFileLastRequest = 0;
    return true;
}

// Writes at once with requested set, so a failed write reaches the client on every call, not only
// on the first failure.
void RobotMaster::QueueUpdateRobotFile() { UpdateConfigurationFile(true); }

// The pending times are cleared and the lock released before writing, because
// UpdateConfigurationFile takes the same non-recursive mutex itself.
bool RobotMaster::WritePendingRobotFile() {
    {
        std::lock_guard<std::mutex> lock(robotFileMutex);
        if (robotFileFirstRequest == 0) return true;
        robotFileFirstRequest = 0;
        robotFileLastRequest = 0;
    }
    if (UpdateConfigurationFile()) return true;
    // The last attempt (exit, power-off): the change is lost, and the clients hear it.
    const std::string why = std::strerror(errno);
    Log()->addError("RobotMaster: pending change of robot configuration file " + robotFilePath + " not saved (" +
                    why + "); the change is lost");
    Log()->ServerSetMessage("Robot file " + robotFilePath + " could not be saved (" + why + "); the change is lost");
    return false;
}

// Uses the wall clock in seconds; the overload below takes the time as an argument and makes the
// same check.
void RobotMaster::UpdateConfiguration() { UpdateConfiguration(static_cast<std::int64_t>(time(nullptr))); }

void RobotMaster::UpdateConfiguration(std::int64_t now) {
    {
        std::lock_guard<std::mutex> lock(robotFileMutex);
        if (robotFileFirstRequest == 0) return;
        // Waits while both delays still run: with delays of 10 s and 2 s and requests at 100 and
        // 105, a call at 107 waits (7 ≤ 10, 2 ≤ 2) and one at 108 writes.
        if (now - robotFileFirstRequest <= robotFileDelayFirstS &&
            now - robotFileLastRequest <= robotFileDelayLastS) {
            return;
        }
        // Cleared before writing; a failed write sets the times again, so the request is retried
        // on a later call.
        robotFileFirstRequest = 0;
        robotFileLastRequest = 0;
    }
    UpdateConfigurationFile();
}
