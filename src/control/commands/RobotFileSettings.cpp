// The robot file's own settings of the controller, read into one value.
#include "control/commands/RobotFileSettings.h"

#include "core/LogSingleton.h"
#include "core/XmlNumber.h"
#include "core/XmlParseError.h"
#include "kinematics/RobotFileSchema.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// A robot file is a few kilobytes; this is a hundred times the demo's.
constexpr std::streamoff kLargestRobotFile = 256 * 1024;

// Works on a copy and lowers each byte through unsigned char, since std::tolower on a negative
// char value is undefined.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A fault that stops the read: error line, numbered reason, operation mode 1.
int Fault(int result, const std::string& line, const char* reason) {
    // Logs the line with its reason and hands back the result unchanged, so a reader can stop with
    // a single "return Fault(...)".
    Log()->SeriousFailure(line, reason);
    return result;
}

// The one wording of a "not found" line, shared by the error and the information variants of
// ReadFloat and the readers below.
std::string MissingAttribute(const char* attribute, const char* element) {
    return std::string("RobotMaster: attribute \"") + attribute + "\" not found in line \"" +
           element + "\" of robot ini file!";
}

// Reads a float attribute into value. "nan" and "inf" parse as floats, but a jog speed or
// ramp built on them gives NaN set-points even at rest: such a value is refused, logged,
// and value keeps what it held. Returns whether value was replaced.
bool QueryFinite(const tinyxml2::XMLElement* e, const char* attribute, const char* element,
                 float& value) {
    // A present but non-finite value is logged here and reported as present, so the caller neither
    // overwrites its preset nor adds a second "not found" line.
    const XmlNumber::Status status = XmlNumber::Query(*e, attribute, value);
    if (status == XmlNumber::Status::NotFinite) {
        Log()->addError(std::string("RobotMaster: attribute \"") + attribute + "\" in line \"" +
                        element + "\" of robot ini file is not a finite number, ignored");
        return true;  // present: no "not found" line
    }
    // Any status other than Finite and NotFinite gives false, which every caller treats as "not
    // found".
    return status == XmlNumber::Status::Finite;
}

// Reads a float attribute into value; logs the "not found" line (error or information).
void ReadFloat(const tinyxml2::XMLElement* e, const char* attribute, const char* element,
               float& value, bool asError) {
    // On false the value keeps whatever preset the reader put in before the call, and only the log
    // line differs between error and information.
    if (QueryFinite(e, attribute, element, value)) return;
    if (asError) {
        Log()->addError(MissingAttribute(attribute, element));
    } else {
        Log()->add(MissingAttribute(attribute, element));
    }
}

// "BusConfiguration": protocol, cycle time and timing. Returns 0 or the fault's number.
int ReadBus(const tinyxml2::XMLElement& bus, RobotFileSettings& s) {
    const char* protocol = bus.Attribute("Protocol");
    if (protocol == nullptr) {
        // A name is left in s even on this fault, because ReadConfigFile keeps and applies the
        // partly read settings when the result is not zero.
        s.protocolName = "JXRCANV2";
        return Fault(6,
                     "RobotMaster: attribute Protocol not found in line BusConfiguration of robot "
                     "ini file!",
                     "35 Robot Ini file not complete");
    }
    s.protocolName = protocol;

    int cycleTime = 0;
    // Missing is split from the other statuses so that its line says "not found", while the next
    // check names the value that was written.
    const XmlNumber::Status cycleRead = XmlNumber::Query(bus, "CycleTimeMS", cycleTime);
    if (cycleRead == XmlNumber::Status::Missing) {
        return Fault(7,
                     "RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of "
                     "robot ini file!",
                     "36 Robot Ini file not complete");
    }
    // The period bounds every wait of a stop and of the exit: a longer one would leave the
    // process deaf to SIGTERM for that long.
    if (cycleRead != XmlNumber::Status::Finite || cycleTime < 1 || cycleTime > RobotFile::kLongestCycleMs) {
        // Example: CycleTimeMS="0" fails cycleTime < 1 and returns 7, and so does a value above
        // RobotFile::kLongestCycleMs; "4" passes and is stored below.
        return Fault(7,
                     std::string("RobotMaster: attribute CycleTimeMS \"") + bus.Attribute("CycleTimeMS") +
                         "\" in line BusConfiguration of robot ini file is not a whole number from 1 to " +
                         std::to_string(RobotFile::kLongestCycleMs) + "!",
                     "36 Robot Ini file not valid");
    }
    // Only a checked period reaches s. A fault before this line leaves the 0 set on entry, and
    // ApplyRobotFileTiming skips values of 0 or less.
    s.cycleTimeMS = cycleTime;

    int timing = 0;
    // The status is ignored: a missing or unreadable TimingMode leaves timing at 0.
    XmlNumber::Query(bus, "TimingMode", timing);
    // Any value other than 1 or 2 becomes 0, which UpdateTimingMode later replaces: 1 for a
    // protocol name starting with "CANopen", otherwise 2.
    s.timingMode = timing == 1 || timing == 2 ? timing : 0;

    // Without the attribute, preciseTiming keeps the value the caller passed in. With it, only
    // "true" or "1" in any case turns it on, so "yes" turns it off.
    if (const char* precise = bus.Attribute("PreciseTiming")) {
        const std::string value = Lower(precise);
        s.preciseTiming = value == "true" || value == "1";
        if (s.preciseTiming) {
            Log()->add("RobotMaster: Using precise timing. Warning, this can cause heavy CPU load.");
        }
    }
    return 0;
}

// "Brake" and "EStopMonitoring".
void ReadBrakeAndEStop(const tinyxml2::XMLElement& root, BrakeSettings& brakeEStop) {
    LogSingleton* log = Log();
    // The brake starts off. Every path that does not find a channel of 0 or more leaves it at -1,
    // which the write-back stores as Active="False".
    brakeEStop.brakeDOutChannel = -1;
    if (const tinyxml2::XMLElement* brake = root.FirstChildElement("Brake")) {
        bool active = false;
        // A missing or unreadable Active leaves active false, so the brake stays off and only the
        // error line tells.
        if (brake->QueryBoolAttribute("Active", &active) != tinyxml2::XML_SUCCESS) {
            log->addError(MissingAttribute("Active", "Brake"));
        }
        if (active) {
            // The status is ignored: without DelayMS the delay keeps the value copied in from the
            // brake settings in use.
            XmlNumber::Query(*brake, "DelayMS", brakeEStop.brakeDelayMS);
            int channel = -1;
            XmlNumber::Query(*brake, "DOutChannel", channel);
            if (channel >= 0) {
                brakeEStop.brakeDOutChannel = channel;
                // Channels are zero-based in the file and one-based in the log: DOutChannel="0" is
                // logged as DOut 1.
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
    if (const tinyxml2::XMLElement* estop = root.FirstChildElement("EStopMonitoring")) {
        XmlNumber::Query(*estop, "DInChannel", eStopDInChannel);
        // Anything outside -1..63 is treated as unmonitored. For example 64 becomes -1, while 0 is
        // kept and logged as DIn 1.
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
}

// "Belvanto", the application's own settings. False when the element is absent.
bool ReadApplication(const tinyxml2::XMLElement& root, RobotFileSettings& s) {
    LogSingleton* log = Log();
    // Both are cleared before the element is looked up, so a file without "Belvanto" runs with
    // debug off and no jog bias, not with the earlier file's values.
    s.debugMode = false;
    s.jogBias.reset();
    const tinyxml2::XMLElement* app = root.FirstChildElement("Belvanto");
    if (app == nullptr) return false;
    if (app->QueryBoolAttribute("DebugMode", &s.debugMode) != tinyxml2::XML_SUCCESS) {
        log->addError(MissingAttribute("DebugMode", "Belvanto"));
    }
    // DisplayPort is not reset: when absent, the value already in s stays.
    if (const char* port = app->Attribute("DisplayPort")) {
        s.displayPort = port;
    } else {
        log->addError(MissingAttribute("DisplayPort", "Belvanto"));
    }
    // JogBias is parsed only when present. A present value that is not a finite whole number is
    // logged and the bias stays cleared.
    if (app->Attribute("JogBias") != nullptr) {
        int bias = 0;
        if (XmlNumber::Query(*app, "JogBias", bias) == XmlNumber::Status::Finite) {
            s.jogBias = bias;
        } else {
            log->addError("RobotMaster: Could not parse JogBias value");
        }
    }
    // When absent, functionButtonRefAll keeps the value already in s. Nothing here assigns the
    // "refall" that the message names.
    if (const char* button = app->Attribute("FunctionButtonRefAll")) {
        s.functionButtonRefAll = button;
        log->add("RobotMaster: FunctionButtonRefAll set to: " + s.functionButtonRefAll);
    } else {
        log->addError("RobotMaster: attribute \"FunctionButtonRefAll\" (refall, settozero, "
                      "alignmotors)  not found in line \"Belvanto\" of robot ini file. "
                      "Preset: refall.");
    }
    // Cleared first because a failing QueryBoolAttribute leaves its target untouched, and the
    // message promises false.
    s.ignoreConsistencyCheck = false;
    if (app->QueryBoolAttribute("IgnoreConsistencyCheck", &s.ignoreConsistencyCheck) ==
        tinyxml2::XML_SUCCESS) {
        log->add(s.ignoreConsistencyCheck ? "RobotMaster: flagIgnoreConsistencyCheck set to true"
                                          : "RobotMaster: flagIgnoreConsistencyCheck set to false");
    } else {
        log->addError("RobotMaster: attribute \"IgnoreConsistencyCheck\" (true, false) not "
                      "found in line \"Belvanto\" of robot ini file! Preset: false");
    }
    return true;
}

// "PathGeneration". False when the element is absent.
bool ReadPathGeneration(const tinyxml2::XMLElement& root, RobotFileSettings& s) {
    // Presets for a file without the element. With it, a missing attribute keeps these values and
    // logs an error.
    s.optimize = true;
    s.slicingMS = 50;
    const tinyxml2::XMLElement* pg = root.FirstChildElement("PathGeneration");
    if (pg == nullptr) return false;
    auto missing = [](const char* attribute) {
        Log()->addError(MissingAttribute(attribute, "PathGeneration"));
    };
    if (pg->QueryBoolAttribute("Optimize", &s.optimize) != tinyxml2::XML_SUCCESS) {
        missing("Optimize");
    }
    if (XmlNumber::Query(*pg, "SlicingMS", s.slicingMS) != XmlNumber::Status::Finite) {
        missing("SlicingMS");
    }
    if (XmlNumber::Query(*pg, "LookAhead", s.lookAhead) != XmlNumber::Status::Finite) {
        missing("LookAhead");
    }
    if (const char* generator = pg->Attribute("GeneratorType")) {
        // The comparison is exact and case-sensitive: only "02Linear" selects PATHGEN_LINEAR, and
        // every other text, "02linear" included, selects PATHGEN_JOINT.
        s.generatorType = std::string(generator) == "02Linear" ? PATHGEN_LINEAR : PATHGEN_JOINT;
    } else {
        missing("GeneratorType");
    }
    // QueryFinite rather than XmlNumber::Query: a non-finite distance is logged once as not finite
    // and not also as missing.
    if (!QueryFinite(pg, "SmoothDistCart", "PathGeneration", s.smoothDistCart)) {
        missing("SmoothDistCart");
    }
    if (!QueryFinite(pg, "SmoothDistJoint", "PathGeneration", s.smoothDistJoint)) {
        missing("SmoothDistJoint");
    }
    return true;
}

// "Velocities". False when the element is absent.
bool ReadVelocities(const tinyxml2::XMLElement& root, RobotFileSettings& s) {
    // The speeds are preset before the lookup, and missing attributes are only information
    // (asError false), so an absent element runs with 200, 45 and 1.
    s.jogCart = 200.0f;
    s.jogOri = 45.0f;
    s.jogJoint = 1.0f;
    const tinyxml2::XMLElement* vel = root.FirstChildElement("Velocities");
    if (vel != nullptr) {
        ReadFloat(vel, "JogCart", "Velocities", s.jogCart, false);
        ReadFloat(vel, "JogOri", "Velocities", s.jogOri, false);
        ReadFloat(vel, "JogJoint", "Velocities", s.jogJoint, false);
    }
    // Logged even without the element, so the log always shows the jog speeds in use.
    Log()->addFormat("RobotMaster: JogVelocities: JogCart=%.2f, JogOri=%.2f, JogJoint=%.2f",
                     s.jogCart, s.jogOri, s.jogJoint);
    return vel != nullptr;
}

// "AccelerationJog". Every joint ramps at the common joint rates unless it has its own,
// with the element or without it (the page's 90 and 360 deg/s2 then). False when the
// element is absent.
bool ReadJogAccelerations(const tinyxml2::XMLElement& root, RobotFileSettings& s) {
    LogSingleton* log = Log();
    // No presets are set here: without the element, the six common rates keep the values already
    // in s.
    float* const common = s.jogAccelerations;
    const tinyxml2::XMLElement* acc = root.FirstChildElement("AccelerationJog");
    if (acc != nullptr) {
        static const char* const kCommon[6] = {
            "AccelJogJointDegPerSec2", "FastDecelJogJointDegPerSec2", "AccelJogCartMMPerSec2",
            "FastDecelJogCartMMPerSec2", "AccelJogCartDegPerSec2",    "FastDecelJogCartDegPerSec2"};
        for (int i = 0; i < 6; ++i) {
            ReadFloat(acc, kCommon[i], "AccelerationJog", common[i], false);
        }
    }
    // Every joint first takes common[0] and common[1], the joint accel and fast decel. The
    // per-joint attributes below then override single joints.
    for (int j = 0; j < RobotFileSettings::kJoints; ++j) {
        s.jogJointAccelerations[j] = common[0];
        s.jogJointDecelerations[j] = common[1];
    }
    if (acc != nullptr) {
        for (int j = 0; j < RobotFileSettings::kJoints; ++j) {
            char name[8];
            // Joints 0–5 are named A0–A5 and the rest E0 upwards, all zero-based. For example j =
            // 7 gives "AJJE1" and "DJJE1", which fit in name[8].
            const char axis = j < 6 ? 'A' : 'E';
            const int index = j < 6 ? j : j - 6;
            std::snprintf(name, sizeof(name), "AJJ%c%d", axis, index);
            // The status is ignored: a joint without its own attribute keeps the common rate it
            // was given above.
            QueryFinite(acc, name, "AccelerationJog", s.jogJointAccelerations[j]);
            std::snprintf(name, sizeof(name), "DJJ%c%d", axis, index);
            QueryFinite(acc, name, "AccelerationJog", s.jogJointDecelerations[j]);
        }
        // On failure jogAccelerationActive keeps its earlier value, because tinyxml2 leaves the
        // target unchanged. It is not reset anywhere in this reader.
        if (acc->QueryBoolAttribute("Active", &s.jogAccelerationActive) != tinyxml2::XML_SUCCESS) {
            log->addError(MissingAttribute("Active", "AccelerationJog"));
        }
    }
    if (s.jogAccelerationActive) {
        // Active is printed as the literal 1, since this line runs only when the flag is set.
        log->addFormat("RobotMaster: JogAccelerations/FastDecay: Active=%d Joint=%.2f/%.2f "
                       "[deg/s2], Cart=%.2f/%.2f [mm/s2], CartOri=%.2f/%.2f [deg/s2]",
                       1, common[0], common[1], common[2], common[3], common[4], common[5]);
    }
    return acc != nullptr;
}

// "ZeroTorque". False when the element is absent.
bool ReadZeroTorque(const tinyxml2::XMLElement& root, RobotFileSettings& s) {
    const tinyxml2::XMLElement* zt = root.FirstChildElement("ZeroTorque");
    if (zt == nullptr) return false;
    bool any = false;
    // Attributes are named A1 upwards, one-based unlike the AJJ names. Only a case-insensitive
    // "true" allows zero torque, so "1" does not.
    for (int j = 0; j < RobotFileSettings::kZeroTorqueJoints; ++j) {
        char name[8];
        std::snprintf(name, sizeof(name), "A%d", j + 1);
        const char* value = zt->Attribute(name);
        s.zeroTorqueAllowed[j] = value != nullptr && Lower(value) == "true";
        any = any || s.zeroTorqueAllowed[j];
    }
    if (any) {
        const bool* a = s.zeroTorqueAllowed;
        // The bools are promoted to int through the variadic call and print as 0 or 1.
        Log()->addFormat("RobotMaster: Zero Torque mode enabled for joints: %d %d %d %d %d %d "
                         "%d %d %d",
                         a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    } else {
        Log()->add("RobotMaster: Zero Torque not enabled for any joint");
    }
    return true;
}

}  // namespace

int ReadRobotFileSettings(const std::string& path, RobotFileSettings& settings) {
    // Zeroed first so that every fault return leaves a cycle time of 0, which ApplyRobotFileTiming
    // ignores.
    settings.cycleTimeMS = 0;
    {
        // Opened at the end so that tellg gives the size without reading the file. The probe
        // closes at the end of the block, before the parse.
        std::ifstream probe(path, std::ios::binary | std::ios::ate);
        if (!probe.is_open()) {
            return Fault(2, "RobotMaster: could not find robot ini file: " + path,
                         "31 Robot Ini file not found");
        }
        // The parser compares each attribute with the others of its element: a file of tens of
        // thousands of them takes seconds per read, and it is read several times at start.
        const std::streamoff size = probe.tellg();
        // kLargestRobotFile is 262144 bytes. For example, a 300000-byte file is refused with 3
        // before tinyxml2 sees it.
        if (size > kLargestRobotFile) {
            return Fault(3,
                         "RobotMaster: robot ini file " + path + " is " + std::to_string(size) +
                             " bytes, more than " + std::to_string(kLargestRobotFile) + ": not read",
                         "32 Robot Ini file not valid");
        }
    }
    tinyxml2::XMLDocument doc;
    // An unparseable file returns the same 3 as an oversized one; only the log line tells them
    // apart.
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        return Fault(3,
                     "RobotMaster: could not read robot ini file XML code correctly: " +
                         XmlParseError::FileAndReason(path, doc),
                     "32 Robot Ini file not valid");
    }

    const tinyxml2::XMLElement* root = doc.FirstChildElement("Robot");
    if (root == nullptr) {
        return Fault(4, "RobotMaster: line Robot not found in robot ini file!",
                     "33 Robot Ini file not complete");
    }
    const tinyxml2::XMLElement* bus = root->FirstChildElement("BusConfiguration");
    if (bus == nullptr) {
        return Fault(5, "RobotMaster: line BusConfiguration not found in robot ini file!",
                     "34 Robot Ini file not complete");
    }
    // Passes on 6 or 7. The returned numbers rise from 2 to 9 in the order of the checks, so the
    // number shows how far the read got.
    if (const int fault = ReadBus(*bus, settings)) return fault;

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
    // Past this point nothing fails the read: brake, e-stop and the optional elements only log,
    // and the function returns 0.
    settings.kinematicType = type;

    // A fault above returns before this line, leaving the brake settings that ReadConfigFile
    // copied in from the ones in use.
    ReadBrakeAndEStop(*root, settings.brakeEStop);

    // The optional elements the file leaves out, named in one line at the end, not one each.
    std::string defaultsUsed;
    // Every reader runs whether or not an earlier one found its element. Each absent element only
    // adds its name to the single summary line.
    if (!ReadApplication(*root, settings)) defaultsUsed += " Belvanto";
    if (!ReadPathGeneration(*root, settings)) defaultsUsed += " PathGeneration";
    if (!ReadVelocities(*root, settings)) defaultsUsed += " Velocities";
    if (!ReadJogAccelerations(*root, settings)) defaultsUsed += " AccelerationJog";
    if (!ReadZeroTorque(*root, settings)) defaultsUsed += " ZeroTorque";
    if (!defaultsUsed.empty()) {
        Log()->add("RobotMaster: optional elements not in the robot file, their defaults hold:" + defaultsUsed);
    }
    // 0 makes ReadConfigFile apply every setting read, brake and e-stop included.
    return 0;
}
