/*
 * Reads the controller's startup configuration and writes changed settings back to the project
 * file. OpenProject runs ReadFrontend, which finds the project name in JXRFrontend.xml. It then
 * runs ReadProjectFile, which checks the path, parses the XML and hands the robot, external axes,
 * DIO modules, output target states, PLC interface, PLC triggers, operation modes, cameras, Modbus
 * and cloud sections to the controller, the log singleton and the settings objects. For
 * write-back, QueueUpdateProjectFile stamps request times in atomics. UpdateConfiguration
 * debounces them under writeMutex and calls UpdateProjectFile, which reloads the file, rewrites
 * its sections through WriteSections and replaces it with one atomic write. projectFilePath, set
 * while reading, is the only target of the write.
 */
#include "control/project/ProjectManager.h"

#include "control/loop/ExternalAxes.h"
#include "control/loop/OutputTargets.h"
#include "control/loop/PLCTriggerList.h"
#include "core/RobotState.h"
#include "program/IPO.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "core/Filesystem.h"
#include "core/LogSingleton.h"
#include "core/RealTime.h"
#include "core/PathCheck.h"
#include "core/StringHelper.h"
#include "core/XmlNumber.h"
#include "core/XmlParseError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// Logs the line and records the serious-failure reason text; every caller returns a nonzero code
// right after it.
void Fail(const std::string& line, const std::string& reason) { Log()->SeriousFailure(line, reason); }

// A null text gives an empty string. Backslashes become forward slashes, so "arms\six" turns into
// "arms/six"; the later rfind('/') and the relative-path checks rely on this.
std::string Slashes(const char* text) {
    std::string s = text != nullptr ? text : "";
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Only checks that the file can be opened for reading right now; the handle is closed at once and
// the file is parsed later by tinyxml2.
bool Readable(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

// Whole text as a decimal int, nothing else around it.
bool ParseInt(const char* text, int& value) {
    // Null or empty text fails. errno is cleared first because strtol sets it only on overflow, so
    // an old value would reject good input.
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // The whole text must be used: "12" gives 12, but "7x" stops at 'x' and fails. Accepted values
    // run from -2147483647 to 2147483647.
    if (errno != 0 || end == text || *end != '\0' || v < -2147483647L || v > 2147483647L) return false;
    value = static_cast<int>(v);
    return true;
}

// Up to nine finite numbers separated by blanks, each a whole decimal word; false on anything
// else.
bool ParseHomepos(const char* text, double (&values)[9], int& count) {
    // Words go into values in order. A tenth word or any non-finite word returns false with the
    // earlier slots already written, so the caller resets them. An empty text returns true with
    // count 0.
    count = 0;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        // The count check comes first, so values[9] is never touched: "1 2 3 4 5 6 7 8 9 10" fails
        // at the tenth word.
        if (count == 9 || XmlNumber::Parse(word.c_str(), values[count]) != XmlNumber::Status::Finite) return false;
        ++count;
    }
    return true;
}

// The neutral PLC record: inactive, no auto-connect, and every signal number -1. Each of the nine
// joints has JointToRef -1 (references nothing) and RefDelay 5.
void SetPLCDefaults(PLCInterfaceNumbers& plc) {
    plc.Active = false;
    plc.AutoConnect = false;
    for (int* n : {&plc.RequestReferenceNumber, &plc.EnableNumber, &plc.PlayNumber, &plc.PauseNumber,
                   &plc.StartMissionNumber, &plc.ShutdownNumber, &plc.AltStartNumber, &plc.AltStopNumber,
                   &plc.AddJointNumber, &plc.AddLinearNumber, &plc.NoFaultNumber, &plc.RobotIsReferenced,
                   &plc.MissionRunningNumber, &plc.FaultNumber, &plc.ProgramNotRunningNumber,
                   &plc.ProgramRunningNumber}) {
        *n = -1;
    }
    for (int i = 0; i < 9; ++i) {
        plc.JointToRef[i] = -1;
        plc.RefDelay[i] = 5;
    }
}

// A number reader tagged with owner, file label and the reason "5 .prj not valid". Per the
// DIOModule branch below, its Read logs a value that does not read and makes the project not
// valid.
XmlNumber::FileNumbers ProjectNumbers() {
    return XmlNumber::FileNumbers("Project", "project file", "5 .prj not valid");
}

// A whole number of a settings file whose default is safe to run on: the default when the
// attribute is missing; a text that is no whole decimal number ("5.5", "0x50", "3x") keeps
// the default too, never its leading digits, with the line naming file, element, attribute
// and value.
int IntAttribOrDefault(const char* owner, const char* file, const tinyxml2::XMLElement* element, const char* name,
                       int fallback) {
    // A null element returns the fallback without any report. Only the NotNumber status is
    // reported, so a missing attribute stays silent.
    if (element == nullptr) return fallback;
    int value = fallback;
    if (XmlNumber::Query(*element, name, value) == XmlNumber::Status::NotNumber) {
        XmlNumber::ReportUnusable(owner, file, *element, name, "is not a whole number");
    }
    return value;
}

// Same reader, with the reports naming the project file.
int ProjectIntAttribOrDefault(const tinyxml2::XMLElement* element, const char* name, int fallback) {
    return IntAttribOrDefault("Project", "project file", element, name, fallback);
}

// Same reader, with the reports naming JXRFrontend.xml.
int FrontendIntAttribOrDefault(const tinyxml2::XMLElement* element, const char* name, int fallback) {
    return IntAttribOrDefault("ProjectManager", "JXRFrontend.xml", element, name, fallback);
}

// A yes-or-no of the project file, read whole: "true" or "false" in any case. Anything else
// ("1", "yes", "truex", "") keeps the default, with the line naming file, element, attribute
// and value, as a number that does not read. False when the value was not taken.
bool ProjectBool(const tinyxml2::XMLElement& element, const char* name, bool& value) {
    // A missing attribute returns false silently and leaves value as it was. The comparison is
    // case-insensitive, so "TRUE" and "False" both read.
    const char* text = element.Attribute(name);
    if (text == nullptr) return false;
    const std::string word = StringHelper::ToLower(text);
    if (word == "true" || word == "false") {
        value = word == "true";
        return true;
    }
    XmlNumber::ReportUnusable("Project", "project file", element, name, "is not true or false");
    return false;
}

// A text that does not read is still reported by ProjectBool; the fallback comes back in its
// place.
bool ProjectBoolOrDefault(const tinyxml2::XMLElement& element, const char* name, bool fallback) {
    bool value = fallback;
    ProjectBool(element, name, value);
    return value;
}

}  // namespace

// Without a given cloud settings object the owned one is used, so cloud is never null. The default
// clock counts steady_clock milliseconds, which never jump with wall-clock changes, so debounce
// intervals stay correct.
ProjectManager::ProjectManager(ProjectLinks::CloudSettings* cloudIn)
    : cloud(cloudIn != nullptr ? cloudIn : &ownCloud) {
    clock = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
}

// Null selects the owned object, so ReadEnvironment and WriteSections can call through modbus and
// cameras without checks once these have run.
void ProjectManager::SetModbus(ProjectLinks::ModbusSettings* m) { modbus = m != nullptr ? m : &ownModbus; }
void ProjectManager::SetCameras(ProjectLinks::CameraSettings* c) { cameras = c != nullptr ? c : &ownCameras; }
// Replaces the time source that Now, and through it the debounce in UpdateConfiguration, uses.
void ProjectManager::SetClock(Clock c) { clock = std::move(c); }

// Zero or negative delays return at once; UpdateProjectFile calls this with writeDelayMs before
// loading the file.
void ProjectManager::wait(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Messages indexed by tinyxml2's XMLError value minus one; XML_SUCCESS (0) has no entry.
bool ProjectManager::TranslateXmlError(tinyxml2::XMLError code, std::string& text) {
    static const char* const texts[] = {
        "no attribute", "wrong attribute type", "file not found", "file could not be opened",
        "file read error", "element mismatch", "error parsing element", "error parsing attribute",
        "error identifiying tag", "error parsing text", "error parsing data", "error parsing comment",
        "error parsing declaration", "error parsing unknown", "empty document", "mismatched element",
        "error parsing", "can not convert text", "no text node"};
    // Code 0 clears text and returns true. Codes 1 to 19 pick texts[n - 1], so code 3 gives "file
    // not found". Anything else gives "unknown error". Every nonzero code returns false.
    const int n = static_cast<int>(code);
    if (n == 0) {
        text.clear();
        return true;
    }
    text = (n >= 1 && n <= 19) ? texts[n - 1] : "unknown error";
    return false;
}

// Unlike IntAttribOrDefault this reports nothing: a missing, non-whole or non-finite value, or a
// null element, all give defaultValue.
int ProjectManager::QueryIntAttribOrDefault(const tinyxml2::XMLElement* element, const char* name,
                                            int defaultValue) {
    int value = defaultValue;
    // Only a whole decimal number: "4.5", "1O" and "0x1A" give the default, never 4, 1 or 26.
    if (element == nullptr || XmlNumber::Query(*element, name, value) != XmlNumber::Status::Finite) {
        return defaultValue;
    }
    return value;
}

// ---------------------------------------------------------------- front-end file

int ProjectManager::OpenProject(ProjectLinks::Controller* controller) {
    // Reset on every open, so ApplyOpenFailure learns only whether this attempt failed in the
    // front-end file.
    frontendFailed = false;
    std::string name;
    // ReadFrontend and ReadProjectFile both return small codes that overlap (1 to 5 and 1 to 6);
    // frontendFailed tells ApplyOpenFailure which reader produced one.
    const int result = ReadFrontend(name);
    if (result != 0) {
        frontendFailed = true;
        return result;
    }
    return ReadProjectFile(name, controller);
}

// 0 changes nothing; any other result puts the process into serious-failure mode.
void ProjectManager::ApplyOpenFailure(int result) {
    if (result == 0) return;
    // Front-end codes 4 and 5 come from caught exceptions that only logged an error and set no
    // reason, so the reason is supplied here. Project-file codes 4 and 5 already got one through
    // Fail.
    if (frontendFailed && (result == 4 || result == 5)) {
        Log()->set_seriousFailReason("2 JXRFrontend.xml not valid");
    }
    Log()->set_opMode(OPMODE_SERIOUS_FAILURE);
}

// Negative counts are clamped to 0 first; cast straight to unsigned, -3 would turn into
// 4294967293.
void ProjectManager::ApplyLogLimits(int fileCount, int entryCount) {
    Log()->SetLogFileCount(static_cast<unsigned>(std::max(fileCount, 0)));
    Log()->SetMaxEntries(static_cast<unsigned>(std::max(entryCount, 0)));
}

// Each setting has its own bounds. A missing attribute keeps the current value silently. A
// non-number or out-of-range value keeps it too and logs which value stays in use:
// LoopPriority="120" exceeds 99, so the default priority remains.
void ProjectManager::ReadRealTime(const tinyxml2::XMLElement& element) {
    struct Setting {
        const char* name;
        int* value;
        int min;
        int max;
    };
    const Setting settings[] = {
        {"LoopPriority", &realTime.loopPriority, 0, 99},
        {"LoopCPU", &realTime.loopCpu, -1, 1023},
        {"MaxLatePeriods", &realTime.maxLatePeriods, 1, 1000},
    };
    for (const Setting& s : settings) {
        const char* text = element.Attribute(s.name);
        if (text == nullptr) continue;
        int value = 0;
        if (XmlNumber::Query(element, s.name, value) == XmlNumber::Status::Finite && value >= s.min &&
            value <= s.max) {
            *s.value = value;
        } else {
            Log()->addFormat("ProjectManager: RealTime %s=\"%s\" is not a number from %d to %d; %d is used", s.name,
                             text, s.min, s.max, *s.value);
        }
    }
}

int ProjectManager::ReadFrontend(std::string& projectName) {
    // realTime is rebuilt from defaults on every read, so a RealTime element removed from the file
    // does not leave earlier values in force.
    const std::string path = Log()->get_rootPath() + "JXRFrontend.xml";
    realTime = RealTimeSettings();
    realTime.loopPriority = RealTime::kDefaultLoopPriority;
    try {
        Log()->add("Reading JXRFrontend.xml...");
        // Return codes: 1 file unreadable, 2 not parseable XML, 3 no project named, 4 or 5 an
        // exception was caught.
        if (!Readable(path)) {
            Fail("File " + path + " not available! Aborting read()", "1 JXRFrontend.xml missing");
            return 1;
        }
        tinyxml2::XMLDocument doc;
        if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
            Fail("Could not read file JXRFrontend.xml correctly! Aborting! " + XmlParseError::FileAndReason(path, doc),
                 "2 JXRFrontend.xml not valid");
            return 2;
        }
        bool named = false;
        // Only children of the JXRModule root count, and unknown tags are skipped. A later StartUp
        // with a Project attribute overwrites the name from an earlier one.
        if (tinyxml2::XMLElement* root = doc.FirstChildElement("JXRModule")) {
            for (tinyxml2::XMLElement* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
                const std::string tag = e->Name();
                if (tag == "StartUp") {
                    if (const char* project = e->Attribute("Project")) {
                        projectName = project;
                        named = true;
                        Log()->add("");
                        Log()->addFormat("ProjectManager: loading project %s", project);
                        Log()->add("");
                    }
                } else if (tag == "Logging") {
                    // The current log limits are the defaults, so a missing attribute leaves that
                    // limit unchanged.
                    ApplyLogLimits(FrontendIntAttribOrDefault(e, "FileCount", Log()->GetLogFileCount()),
                                   FrontendIntAttribOrDefault(e, "EntryCount",
                                                              static_cast<int>(Log()->GetMaxEntries())));
                } else if (tag == "RealTime") {
                    ReadRealTime(*e);
                }
            }
        }
        // named is set only by a StartUp element that has a Project attribute; a StartUp without
        // it counts as no project.
        if (!named) {
            Fail("Error: File JXRFrontend.xml did not contain the project information, missing tag \"Project\" "
                 "in line \"StartUp\"?.",
                 "3 Project not named");
            return 3;
        }
        return 0;
    } catch (const std::exception& e) {
        // No Fail here, so no reason is recorded; ApplyOpenFailure sets one for these codes.
        Log()->addError("Could not read " + path + ": " + e.what() + "!");
        return 4;
    } catch (...) {
        Log()->addError("Could not read " + path + "!");
        return 5;
    }
}

// ---------------------------------------------------------------- project file

int ProjectManager::ReadProjectFile(const std::string& nameIn, ProjectLinks::Controller* controller) {
    // A project without "PLCInterfaceRefSequence" must reference nothing, not joint 0 nine times.
    PLCInterfaceNumbers defaults;
    // The defaults are pushed before any early return, so a failed or partial load leaves the
    // controller with the neutral PLC record.
    SetPLCDefaults(defaults);
    controller->SetPLCInterfaceSettings(defaults);

    // Return codes: 1 name empty or file missing, 2 not parseable, 3 no ProjectFile root, 4 to 6
    // from ReadRobotSection, 6 also for a failing ExternalAxis.
    if (nameIn.empty()) {
        Fail("Project: empty project file name", "4 project file not found");
        return 1;
    }
    // "\projects\a.prj" becomes "/projects/a.prj", then loses its leading slash, so it resolves
    // under the root path as "projects/a.prj".
    std::string name = Slashes(nameIn.c_str());
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    const std::string path = Log()->get_rootPath() + name;
    // A name that climbs out of the data root is treated as absent.
    if (!Filesystem::IsSafeRelativePath(name) || !Readable(path)) {
        Fail("Project: Could not find project file " + path, "4 project file not found");
        return 1;
    }
    // Set only once the file is known to be readable; UpdateProjectFile writes to nothing else and
    // does nothing while it is empty.
    projectFilePath = path;

    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        Fail("Project: Could not parse xml project file correctly: " + XmlParseError::FileAndReason(path, doc),
             "5 .prj not valid");
        return 2;
    }
    tinyxml2::XMLElement* root = doc.FirstChildElement("ProjectFile");
    if (root == nullptr) {
        Fail("Project: Line \"ProjectFile\" not found in project file!", "6 .prj file not complete");
        return 3;
    }

    // A failing robot section ends the read before axes or I/O are touched.
    const int robot = ReadRobotSection(root, controller);
    if (robot != 0) return robot;

    // External axes.
    int axes = 0;
    // Each ExternalAxis is read in file order and stored in its slot. The first one that does not
    // read returns 6, with the earlier axes already set in the controller.
    for (tinyxml2::XMLElement* e = root->FirstChildElement("ExternalAxis"); e != nullptr;
         e = e->NextSiblingElement("ExternalAxis")) {
        ExternalAxis axis;
        if (!axis.ReadProjectElement(e)) return 6;
        controller->AxisSlots().Set(axis);
        ++axes;
    }
    if (axes == 0) Log()->add("Project: No ExternalAxis found in project file!");
    // Runs once, after all axis slots are filled, even when there are none.
    controller->InitExternalJoints();
    Log()->add("");
    Log()->add("");

    // Digital I/O modules.
    tinyxml2::XMLElement* dio = root->FirstChildElement("DIOModule");
    // A missing DIOModule is only logged; the loop below then runs zero times.
    if (dio == nullptr) Log()->addError("Project: Line \"DIOModule\" not found in project file!");
    for (; dio != nullptr; dio = dio->NextSiblingElement("DIOModule")) {
        // A module named but left out would hold every enable ("E-Stop input not read yet"):
        // an ID that does not read stops the controller with its reason instead.
        int id = -1;
        // Three ways an ID can fail: missing, not a number (Read reports it), or negative. Each
        // one sets a serious-failure reason instead of leaving the module uninitialised.
        if (dio->Attribute("ID") == nullptr) {
            Log()->SeriousFailure("Project: CAN ID not found in DIOModule tag!", "5 .prj not valid");
        } else if (!ProjectNumbers().Read(dio, "ID", id)) {
            // Read has logged the value and made the project not valid.
        } else if (id < 0) {
            XmlNumber::ReportUnusable("Project", "project file", *dio, "ID", "is no CAN ID");
            Log()->SeriousFailure("Project: CAN ID not found in DIOModule tag!", "74 CAN ID out of range");
        } else {
            controller->InitDIOModule(id);
        }
    }
    // Every module has its ID now: two on one ID would both answer it.
    controller->CheckCanIds();

    // Output target states.
    for (tinyxml2::XMLElement* e = root->FirstChildElement("DOut"); e != nullptr; e = e->NextSiblingElement("DOut")) {
        // A DOut without Number is skipped silently. A Number that is not a whole decimal or lies
        // outside 0 to maxIOs - 1 is logged and skipped.
        const char* numberText = e->Attribute("Number");
        if (numberText == nullptr) continue;
        int n = -1;
        if (!ParseInt(numberText, n) || (n < 0 || n >= DataTypes::RobotState::maxIOs)) {
            Log()->addFormat("Project: DOut Number \"%s\" is not an output 0..63, skipped", numberText);
            continue;
        }
        // ResetState and ErrorState are applied independently; a missing one leaves that output's
        // current state unchanged.
        if (const char* s = e->Attribute("ResetState")) {
            controller->TargetStates().SetOnReset(n, DOutTargetStateFromString(s));
        }
        if (const char* s = e->Attribute("ErrorState")) {
            controller->TargetStates().SetOnError(n, DOutTargetStateFromString(s));
        }
    }

    // The PLC interface is read before the triggers and operation modes; all three only log their
    // problems and never fail the load.
    ReadPLCInterface(root, controller);
    ReadPLCTriggers(root, controller);
    ReadOperationModes(root);

    if (tinyxml2::XMLElement* cams = root->FirstChildElement("Cameras")) {
        // The cameras object parses its own element; with none present the camera settings stay
        // untouched.
        cameras->Read(*cams);
    } else {
        Log()->addError("Project: Line \"Cameras\" not found in project file! Cameras not active!");
    }

    // Read back from the log singleton, the same record that WriteSections saves, so the log shows
    // what will be written.
    const PLCInterfaceNumbers p = Log()->get_plcInterfaceNr();
    Log()->addFormat("PLC-Interface: Active = %d", p.Active ? 1 : 0);
    Log()->addFormat("PLC-Interface: Inputs:  Enable=%d, Reference=%d, Play=%d, Pause=%d", p.EnableNumber,
                     p.RequestReferenceNumber, p.PlayNumber, p.PauseNumber);
    Log()->addFormat("PLC-Interface: Inputs: AltStart=%d, AltStop=%d", p.AltStartNumber, p.AltStopNumber);
    Log()->addFormat("PLC-Interface, Inputs: AddJointCmd=%d, AddLinearCmd=%d, StartPltfMission", p.AddJointNumber,
                     p.AddLinearNumber);
    Log()->addFormat("PLC-Interface: Outputs: Fault=%d, NoFault=%d, Running=%d, NotRunning=%d, Referenced=%d",
                     p.FaultNumber, p.NoFaultNumber, p.ProgramRunningNumber, p.ProgramNotRunningNumber,
                     p.RobotIsReferenced);
    Log()->addFormat("PLC-Interface: Outputs: PltfMissionRunning=%d", p.MissionRunningNumber);
    Log()->addFormat("PLC-Interface: RefSequence: %d %d %d %d %d %d %d %d %d", p.JointToRef[0], p.JointToRef[1],
                     p.JointToRef[2], p.JointToRef[3], p.JointToRef[4], p.JointToRef[5], p.JointToRef[6],
                     p.JointToRef[7], p.JointToRef[8]);
    Log()->addFormat("PLC-Interface: RefDelay: %d %d %d %d %d %d %d %d %d", p.RefDelay[0], p.RefDelay[1],
                     p.RefDelay[2], p.RefDelay[3], p.RefDelay[4], p.RefDelay[5], p.RefDelay[6], p.RefDelay[7],
                     p.RefDelay[8]);

    // The Environment section is optional and comes last; a project that got this far returns 0
    // even when optional sections were missing.
    ReadEnvironment(root);
    return 0;
}

int ProjectManager::ReadRobotSection(tinyxml2::XMLElement* root, ProjectLinks::Controller* controller) {
    // Return codes: 4 no Robot element, 5 no Name, 6 Type missing or not a safe relative path.
    tinyxml2::XMLElement* robot = root->FirstChildElement("Robot");
    if (robot == nullptr) {
        Fail("Project: Line \"Robot\" not found in project file!", "7 .prj file not complete");
        return 4;
    }
    const char* name = robot->Attribute("Name");
    if (name == nullptr) {
        Fail("Project: Attribute \"Name\" not found in line Robot of project file!", "8 .prj file not complete");
        return 5;
    }
    Log()->set_robotName(name);
    const char* typeText = robot->Attribute("Type");
    // Type later forms the kinematic's file path, so one that fails Filesystem::IsSafeRelativePath
    // counts as missing.
    const std::string type = Slashes(typeText);
    if (typeText == nullptr || !Filesystem::IsSafeRelativePath(type)) {
        Fail("Project: Attribute \"Type\" not found in line Robot of project file!", "9 .prj file not complete");
        return 6;
    }
    Log()->set_robotType(type);
    // A missing Tool clears the gripper name, so a gripper from an earlier load does not remain.
    if (const char* tool = robot->Attribute("Tool")) {
        Log()->set_robotGripper(tool);
    } else {
        Log()->set_robotGripper("");
        Log()->addError("Project: Attribute \"Tool\" not found - gripper not available!");
    }
    // Unlisted joints stay 0: Homepos="0 90 -90" gives count 3 and home[3..8] = 0.
    double home[9] = {};
    bool haveHome = false;
    if (const char* text = robot->Attribute("Homepos")) {
        int count = 0;
        if (ParseHomepos(text, home, count)) {
            haveHome = true;
            Log()->addFormat("Project: Read %d home position values: %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f",
                             count, home[0], home[1], home[2], home[3], home[4], home[5], home[6], home[7], home[8]);
        } else {
            // A rejected text may have filled some slots already; they are zeroed, and haveHome
            // stays false so SetHomePos is not called.
            std::fill(std::begin(home), std::end(home), 0.0);
            Log()->addError(std::string("Project: Attribute \"Homepos\" is not valid, ignored: ") + text);
        }
    }
    // The controller's current setting is the starting value handed to Read and is written back
    // unchanged when the attribute is absent.
    int velocitySetting = controller->GetVelocitySetting();
    ProjectNumbers().Read(robot, "VelocitySetting", velocitySetting);
    controller->SetVelocitySetting(velocitySetting);
    Log()->add("");
    Log()->add("*************************** ROBOT TYPE "
               "******************************************************************");
    Log()->addFormat("Project:    robotName: %s, robotType: %s, gripper: %s", name, type.c_str(),
                     Log()->get_robotGripper().c_str());
    // Only 2 is logged as 48V; every other value, 0 included, is logged as 24V.
    if (velocitySetting == 2) {
        Log()->addFormat("            Configured for 48V open loop (VelocitySetting %d)", velocitySetting);
    } else {
        Log()->addFormat("            Configured for 24V open loop (VelocitySetting %d)", velocitySetting);
    }

    // Program.
    if (tinyxml2::XMLElement* program = root->FirstChildElement("Program")) {
        if (const char* file = program->Attribute("File")) {
            // startProgram changes only when File is present; otherwise the previous value stays
            // and an error is logged.
            startProgram = Slashes(file);
        } else {
            Log()->addError("Project: Attribute \"File\" not found in line Program of project file!");
        }
        // -1 doubles as the "missing" mark, so an Override of exactly -1 is treated as absent.
        float value = -1.0f;
        // A value that is no finite number counts as missing (40 is safe), named first.
        if (XmlNumber::Query(*program, "Override", value) != XmlNumber::Status::Finite) {
            XmlNumber::ReportUnusable("Project", "project file", *program, "Override", "is not a finite number");
            value = -1.0f;
        }
        // -1 is the "not given" mark; other values, -5 included, are clamped.
        if (value == -1.0f) {
            Log()->addError("Project: Attribute \"Override\" not found in line Program of project file!");
        } else {
            // Clamped to 0..100: 150 becomes 100 and -5 becomes 0.
            overrideValue = std::min(100.0f, std::max(0.0f, value));
        }
        // A missing or unreadable Repeat leaves the member repeat as it was.
        ProjectBool(*program, "Repeat", repeat);
        // A nonzero DefaultState makes the main interpreter stop on error; a missing or unreadable
        // one gives 0, so it does not stop.
        controller->GetMainInterpreter().SetStopOnError(ProjectIntAttribOrDefault(program, "DefaultState", 0) != 0);
        if (const char* file = program->Attribute("FileLogic")) {
            logicProgram = Slashes(file);
        } else {
            Log()->addError("Project: Attribute \"FileLogic\" not found in line Program of project file!");
        }
        // A program name too long for 256 bytes is cut off in this log line only.
        char line[256];
        std::snprintf(line, sizeof(line), repeat ? "Project: Program:       %s  override %.1lf  mode: repeat"
                                                 : "Project: Program:       %s  override %.1lf  mode: single play",
                      startProgram.c_str(), static_cast<double>(overrideValue));
        Log()->add(line);
        Log()->addFormat("Project: Logic program: %s", logicProgram.c_str());
        Log()->add("");
    } else {
        Log()->addError("Project: Line \"Program\" not found in project file!");
    }

    // Virtual box, applied after the kinematic exists.
    bool boxActive = false;
    // Without a VirtualBox element every corner stays 0 and the box stays inactive.
    float box[6] = {};
    if (tinyxml2::XMLElement* vb = root->FirstChildElement("VirtualBox")) {
        const char* names[6] = {"xMin", "yMin", "zMin", "xMax", "yMax", "zMax"};
        // A NaN corner would switch the box check off: no comparison with it holds.
        const XmlNumber::FileNumbers numbers("Project", "project file", "5 .prj not valid");
        // Corners that are missing stay 0; each corner that does not read is reported and makes
        // the project not valid.
        for (int i = 0; i < 6; ++i) numbers.Read(vb, names[i], box[i]);
        boxActive = ProjectBoolOrDefault(*vb, "active", false);
    }

    // The last path part names the kinematic file: "arms/six" gives "six" and "arms/six/six.xml".
    // With no slash, rfind yields npos and npos + 1 is 0, so "six" gives "six/six.xml".
    const std::string last = type.substr(type.rfind('/') + 1);
    // Init comes before the home position and virtual box, which both act on the kinematic that
    // Init sets up.
    controller->Init(name, type, type + "/" + last + ".xml");
    if (haveHome) controller->SetHomePos(home);
    // Without a kinematic the box read above is not applied.
    if (RobotKinematic* kin = controller->GetKinematic()) {
        kin->SetVirtualBox(boxActive, DataTypes::Vector3(box[0], box[1], box[2]),
                           DataTypes::Vector3(box[3], box[4], box[5]));
    }
    return 0;
}

void ProjectManager::ReadPLCInterface(tinyxml2::XMLElement* root, ProjectLinks::Controller* controller) {
    // Starts from the neutral record so every field left unread ends up -1 (or 5 for delays).
    PLCInterfaceNumbers plc;
    SetPLCDefaults(plc);
    tinyxml2::XMLElement* base = root->FirstChildElement("PLCInterface");
    // Without the PLCInterface element the neutral, inactive record is pushed and none of the
    // companion elements are read.
    if (base == nullptr) {
        Log()->addError("Project: Line \"PLCInterface\" not found in project file! PLCInterface is not active!");
        controller->SetPLCInterfaceSettings(plc);
        return;
    }
    ProjectBool(*base, "Active", plc.Active);
    ProjectBool(*base, "AutoConnect", plc.AutoConnect);
    // A missing companion element forces Active off but does not stop the others from being read,
    // so their numbers still reach the controller.
    auto companion = [&](const char* tag) {
        tinyxml2::XMLElement* e = root->FirstChildElement(tag);
        if (e == nullptr) {
            Log()->addError(std::string("Project: Line \"") + tag +
                            "\" not found in project file! PLCInterface is not active!");
            plc.Active = false;
        }
        return e;
    };
    if (tinyxml2::XMLElement* in = companion("PLCInterfaceIn")) {
        const std::pair<const char*, int*> fields[] = {
            {"RequestReferenceNumber", &plc.RequestReferenceNumber}, {"EnableNumber", &plc.EnableNumber},
            {"PlayNumber", &plc.PlayNumber}, {"PauseNumber", &plc.PauseNumber},
            {"StartMissionNumber", &plc.StartMissionNumber}, {"ShutdownNumber", &plc.ShutdownNumber},
            {"AltStartNumber", &plc.AltStartNumber}, {"AltStopNumber", &plc.AltStopNumber},
            {"AddJointNumber", &plc.AddJointNumber}, {"AddLinearNumber", &plc.AddLinearNumber}};
        // Each missing or unreadable input number becomes -1, meaning none.
        for (const auto& f : fields) *f.second = ProjectIntAttribOrDefault(in, f.first, -1);
    }
    if (tinyxml2::XMLElement* out = companion("PLCInterfaceOut")) {
        const std::pair<const char*, int*> fields[] = {
            {"NoFaultNumber", &plc.NoFaultNumber}, {"RobotIsReferenced", &plc.RobotIsReferenced},
            {"MissionRunningNumber", &plc.MissionRunningNumber}, {"FaultNumber", &plc.FaultNumber},
            {"ProgramNotRunningNumber", &plc.ProgramNotRunningNumber},
            {"ProgramRunningNumber", &plc.ProgramRunningNumber}};
        for (const auto& f : fields) *f.second = ProjectIntAttribOrDefault(out, f.first, -1);
    }
    if (tinyxml2::XMLElement* seq = companion("PLCInterfaceRefSequence")) {
        for (int i = 0; i < 9; ++i) {
            // Attribute names run JointToRef0..JointToRef8 and RefDelay0..RefDelay8; the defaults
            // are -1 and 5, as in SetPLCDefaults.
            plc.JointToRef[i] = ProjectIntAttribOrDefault(seq, ("JointToRef" + std::to_string(i)).c_str(), -1);
            plc.RefDelay[i] = ProjectIntAttribOrDefault(seq, ("RefDelay" + std::to_string(i)).c_str(), 5);
        }
    }
    // The whole record is pushed in one call.
    controller->SetPLCInterfaceSettings(plc);
}

void ProjectManager::ReadPLCTriggers(tinyxml2::XMLElement* root, ProjectLinks::Controller* controller) {
    for (tinyxml2::XMLElement* e = root->FirstChildElement("PLCTrigger"); e != nullptr;
         e = e->NextSiblingElement("PLCTrigger")) {
        // A trigger starts active. Each problem below switches it off but still adds it, so it
        // keeps its place and is written back disabled.
        bool active = true;
        ProjectBool(*e, "Active", active);
        auto signal = PLCTrigger::PLCInterfaceTrigger::DIn;
        int channel = -1;
        // With neither DIn nor GSig the trigger keeps the DIn signal and channel -1; with both it
        // is disabled.
        const bool hasDIn = e->Attribute("DIn") != nullptr;
        const bool hasGSig = e->Attribute("GSig") != nullptr;
        if (hasDIn && hasGSig) {
            Log()->addError("Error in Project: PLCTrigger defines both DIn and GSig! Disabling trigger.");
            active = false;
        } else if (hasDIn) {
            channel = ProjectIntAttribOrDefault(e, "DIn", -1);
        } else if (hasGSig) {
            signal = PLCTrigger::PLCInterfaceTrigger::GSig;
            channel = ProjectIntAttribOrDefault(e, "GSig", -1);
        }
        auto target = PLCTrigger::PLCInterfaceTrigger::Program;
        const char* type = e->Attribute("Type");
        if (type == nullptr) {
            Log()->addError("Error in Project: PLCTrigger type not defined! Disabling trigger.");
            active = false;
        } else {
            // Type is case-insensitive: "Mission" selects Mission, "program" keeps Program, and
            // any other text disables the trigger with target Program.
            const std::string lower = StringHelper::ToLower(type);
            if (lower == "mission") {
                target = PLCTrigger::PLCInterfaceTrigger::Mission;
            } else if (lower != "program") {
                Log()->addError("Error in Project: PLCTrigger type is invalid! Disabling trigger.");
                active = false;
            }
        }
        const char* name = e->Attribute("Name");
        if (name == nullptr) {
            Log()->addError("Error in Project: PLCTrigger program not defined! Disabling trigger.");
            active = false;
        }
        // A missing Name is stored as an empty string.
        controller->Triggers().Add(PLCTrigger::PLCInterfaceTrigger(active, signal, channel, target, name ? name : ""));
    }
    const auto triggers = controller->Triggers().Get();
    // Logs the count and each trigger's ToString for everything Triggers().Get() holds after the
    // loop.
    Log()->addFormat("Project: %d PLC triggers loaded:", static_cast<int>(triggers.size()));
    for (size_t i = 0; i < triggers.size(); ++i) {
        Log()->addFormat("   Trigger %d: %s", static_cast<int>(i), triggers[i].ToString().c_str());
    }
}

void ProjectManager::ReadOperationModes(tinyxml2::XMLElement* root) {
    // Without the element the operation-mode values in the log singleton stay as they were.
    tinyxml2::XMLElement* e = root->FirstChildElement("OperationModes");
    if (e == nullptr) {
        Log()->addError("Project: Line \"OperationModes\" not found in project file! OperationModes is not active!");
        return;
    }
    // The values are written straight into fields of the log singleton.
    LogSingleton* log = Log();
    auto missing = [&](const char* name) {
        log->addFormat("Project: attribute \"%s\" not found in line \"OperationModes\" of project file!", name);
    };
    // A value that is no finite (or whole) number counts as missing, named first.
    if (!XmlNumber::ReadFinite(*e, "ManualMaxVelMMPerSec", log->manualMaxVelMMPerSec)) {
        XmlNumber::ReportUnusable("Project", "project file", *e, "ManualMaxVelMMPerSec", "is not a finite number");
        missing("ManualMaxVelMMPerSec");
    }
    if (!XmlNumber::ReadInteger(*e, "DInOpModeAuto", log->dInOpModeAuto)) {
        XmlNumber::ReportUnusable("Project", "project file", *e, "DInOpModeAuto", "is not a whole number");
        missing("DInOpModeAuto");
    }
    if (!XmlNumber::ReadInteger(*e, "DInEnableMotionInManualMode", log->dInEnableMotionInManualMode)) {
        XmlNumber::ReportUnusable("Project", "project file", *e, "DInEnableMotionInManualMode", "is not a whole number");
        missing("DInEnableMotionInManualMode");
    }
    // A missing or unreadable Active keeps the previous operationModesActive and logs the
    // attribute as missing.
    if (!ProjectBool(*e, "Active", log->operationModesActive)) missing("Active");
}

void ProjectManager::ReadEnvironment(tinyxml2::XMLElement* root) {
    tinyxml2::XMLElement* env = root->FirstChildElement("Environment");
    // No Environment element: Modbus and cloud settings stay untouched and nothing is logged.
    if (env == nullptr) return;

    if (tinyxml2::XMLElement* mb = env->FirstChildElement("ModbusServer")) {
        // Stored in an atomic that WriteSections reads back. Defaults: inactive, port 502, 5
        // connections; a negative MaxConnections clamps to 0 before the unsigned cast.
        modbusEnabled.store(ProjectBoolOrDefault(*mb, "Active", false));
        modbus->SetPort(ProjectIntAttribOrDefault(mb, "Port", 502));
        modbus->SetMaxConnections(static_cast<unsigned>(std::max(0, ProjectIntAttribOrDefault(mb, "MaxConnections", 5))));
        Log()->add(modbusEnabled.load() ? "Project: ModbusServer enabled" : "Project: ModbusServer not enabled");
    } else {
        Log()->addError("Project: Line \"ModbusServer\" not found in project file! ModbusServer not active!");
    }

    tinyxml2::XMLElement* c = env->FirstChildElement("Cloud");
    // Returning before any setter leaves the cloud settings exactly as they were.
    if (c == nullptr) {
        Log()->add("Project: Line \"Cloud\" not found in project file! Cloud connection is not active!");
        return;
    }
    const char* credentials = c->Attribute("Credentials");
    const char* clientId = c->Attribute("ClientID");
    const char* robotName = c->Attribute("RobotName");
    const char* robotOwner = c->Attribute("RobotOwner");
    // All four attributes are required; the two camera names are optional and fall back to empty
    // text.
    if (credentials == nullptr || clientId == nullptr || robotName == nullptr || robotOwner == nullptr) {
        Log()->add("Project: Line \"Cloud\" is incomplete! Cloud connection is not enabled!");
        return;
    }
    // A missing or unreadable Active leaves the cloud connection disabled.
    const bool enabled = ProjectBoolOrDefault(*c, "Active", false);
    const char* camEnv = c->Attribute("CameraEnvironmentName");
    const char* camWork = c->Attribute("CameraWorkareaName");
    Log()->addFormat("Project: Cloud connection: enabled='%s', clientID='%s', robotName='%s', robotOwner='%s', "
                     "cam environment='%s', cam workarea='%s'",
                     enabled ? "true" : "false", clientId, robotName, robotOwner, camEnv ? camEnv : "",
                     camWork ? camWork : "");
    // The credentials are stored in the form the file holds them; WriteSections writes back the
    // same encrypted text.
    cloud->SetClientId(clientId);
    cloud->SetEncryptedCredentials(credentials);
    cloud->SetRobotName(robotName);
    cloud->SetRobotOwner(robotOwner);
    cloud->SetEnabled(enabled);
    cloud->SetCameraEnvironment(camEnv ? camEnv : "");
    cloud->SetCameraWorkarea(camWork ? camWork : "");
}

// ---------------------------------------------------------------- write-back

std::int64_t ProjectManager::Now() const {
    // 0 means "none pending", so the clock never yields it.
    return std::max<std::int64_t>(1, clock());
}

// Requests at 1000 ms and 1500 ms leave first 1000 and last 1500; first moves again only after
// UpdateConfiguration clears it.
void ProjectManager::QueueUpdateProjectFile() {
    const std::int64_t now = Now();
    // Last first: a reader that sees a pending first request also sees a last one.
    lastRequestMs.store(now);
    std::int64_t none = 0;
    // Succeeds only while first is 0, so the earliest pending request time is kept.
    firstRequestMs.compare_exchange_strong(none, now);
    // Tells UpdateConfiguration that a request came in after the last attempt, for the failure
    // message.
    requestSinceWrite.store(true);
}

void ProjectManager::UpdateConfiguration(ProjectLinks::Controller* controller, bool force) {
    // The main loop never blocks on a write; a forced write (power-off) waits for it, or
    // the last change would be lost.
    std::unique_lock<std::mutex> lock(writeMutex, std::defer_lock);
    // A forced call blocks on the mutex; any other call returns at once when a write is already
    // running.
    if (force) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return;
    }
    const std::int64_t now = Now();
    const std::int64_t first = firstRequestMs.load();
    // 0 means nothing pending (Now never yields 0).
    if (first == 0) return;
    const std::int64_t last = lastRequestMs.load();
    // Due when forced, when the first pending request is older than kDebounceLimitS seconds, or
    // when nothing new arrived for kDebounceQuietS seconds. The comparisons are strict, so an age
    // exactly at the limit is not yet due.
    const bool due = force || now - first > kDebounceLimitS * 1000 || now - last > kDebounceQuietS * 1000;
    if (!due) return;
    // Cleared before the write: requests arriving meanwhile start a new period.
    firstRequestMs.store(0);
    lastRequestMs.store(0);
    // Read and cleared together, so a request that arrives later sets it again for the next
    // attempt.
    const bool newRequests = requestSinceWrite.exchange(false);
    std::string failure;
    if (UpdateProjectFile(controller, failure)) {
        // On success, a positive writeFailures.Ended() count means earlier attempts had failed;
        // that is logged and sent as a server message.
        if (writeFailures.Ended() > 0) {
            const std::string text = "Project file " + projectFilePath + " saved after failed writes";
            Log()->add("ProjectManager: " + text);
            Log()->ServerSetMessage(text);
        }
        return;
    }
    // An empty failure with false means UpdateProjectFile stopped at Fail (file unparsable or no
    // root), which set a serious failure already; the request stays cleared.
    if (failure.empty()) return;  // nothing was written, and writing again would not help
    // Stays pending with its first request time, so the next check (every status pass)
    // tries again; the settings in use and the file must not drift apart.
    std::int64_t none = 0;
    // Restores last only if no new request set it meanwhile. first goes back to the old, earlier
    // time, so the limit keeps counting from the first request and the retry is due at once.
    lastRequestMs.compare_exchange_strong(none, first);
    firstRequestMs.store(first);
    // Failed()'s result, together with force, decides whether the error goes to the log.
    const bool firstFailure = writeFailures.Failed();
    // A forced write comes before an exit or power-off: its failure is always told.
    if (firstFailure || force) {
        Log()->addError("ProjectManager: Error while updating project file: " + failure +
                        (force ? "; the change is lost" : "; trying again"));
    }
    // Whoever asked for this change since the last attempt hears that it is not saved;
    // after the last attempt, that it is lost.
    if (firstFailure || force || newRequests) {
        // Sent on the first failure, a forced write, or when new requests came in since the last
        // attempt, so repeated retries do not repeat the message.
        Log()->ServerSetMessage("Project file " + projectFilePath + " could not be saved (" + failure +
                                (force ? "); the change is lost" : "), trying again"));
    }
}

namespace {

using tinyxml2::XMLElement;

// Capitalised text; ProjectBool reads it case-insensitively, so it reads back.
const char* TrueFalse(bool b) { return b ? "True" : "False"; }

// The named child of root; created after `after` (first child when null) when missing.
XMLElement* FindOrInsert(tinyxml2::XMLDocument& doc, XMLElement* root, const char* name, XMLElement* after) {
    // An existing element keeps its place and all its other attributes; only a missing one is
    // created.
    if (XMLElement* e = root->FirstChildElement(name)) return e;
    XMLElement* e = doc.NewElement(name);
    if (after != nullptr) {
        root->InsertAfterChild(after, e);
    } else {
        root->InsertFirstChild(e);
    }
    return e;
}

// Missing children are added as the parent's last child.
XMLElement* FindOrAppend(tinyxml2::XMLDocument& doc, XMLElement* parent, const char* name) {
    if (XMLElement* e = parent->FirstChildElement(name)) return e;
    return parent->InsertEndChild(doc.NewElement(name))->ToElement();
}

// Removes every child of that name, not only the first.
void DeleteAll(XMLElement* root, const char* name) {
    while (XMLElement* e = root->FirstChildElement(name)) root->DeleteChild(e);
}

// Always creates a new element. With no anchor it goes last, unlike FindOrInsert, which puts it
// first.
XMLElement* InsertNew(tinyxml2::XMLDocument& doc, XMLElement* root, const char* name, XMLElement* after) {
    XMLElement* e = doc.NewElement(name);
    if (after != nullptr) {
        root->InsertAfterChild(after, e);
    } else {
        root->InsertEndChild(e);
    }
    return e;
}

}  // namespace

bool ProjectManager::UpdateProjectFile(ProjectLinks::Controller* controller, std::string& failure) {
    // false with an empty failure means Fail was called; false with text means an exception that
    // UpdateConfiguration retries.
    failure.clear();
    // Without a project there is nothing to write back, and no reason to replace.
    if (projectFilePath.empty() || controller == nullptr) return true;
    // Pauses for writeDelayMs before the file is read, when that is positive.
    wait(writeDelayMs);
    const std::string path = projectFilePath;

    tinyxml2::XMLDocument doc;
    // The file is reloaded each time, so elements and attributes this class never writes survive
    // the rewrite.
    const tinyxml2::XMLError loaded = doc.LoadFile(path.c_str());
    if (loaded != tinyxml2::XML_SUCCESS) {
        std::string text;
        TranslateXmlError(loaded, text);
        Fail("Updating project: Could not parse project file '" + path + "' correctly: " + text,
             "10 .prj file corrupt");
        return false;
    }
    XMLElement* root = doc.FirstChildElement("ProjectFile");
    if (root == nullptr) {
        Fail("ProjectManager: Line ProjectFile not found in project file!", "11 .prj file corrupt");
        return false;
    }

    // Any exception from WriteSections or the write becomes the failure text, and the original
    // file stays as it was.
    try {
        WriteSections(doc, root, controller);

        tinyxml2::XMLPrinter printer;  // indented
        doc.Print(&printer);
        // CStrSize counts the terminating null, so a printed document of 120 characters reports
        // 121 and 120 bytes are written.
        const size_t size = printer.CStrSize() > 0 ? static_cast<size_t>(printer.CStrSize() - 1) : 0;
        // A temporary left by an older writer must not linger beside the project.
        if (Filesystem::Exists(path + Filesystem::kOldTemporarySuffix)) {
            Filesystem::Delete(path + Filesystem::kOldTemporarySuffix);
        }
        if (size == 0) throw std::runtime_error("Temporary project file is empty");
        // errno is taken at once, before building the message can change it.
        if (!Filesystem::WriteFileAtomic(path, printer.CStr(), size)) {
            const int err = errno;
            throw std::runtime_error(std::string("Could not write temporary file: ") + std::strerror(err));
        }
        Log()->addFormat("ProjectManager: Project file %s updated", path.c_str());
        return true;
    } catch (const std::exception& e) {
        failure = e.what();
        return false;
    }
}

void ProjectManager::WriteSections(tinyxml2::XMLDocument& doc, XMLElement* root, ProjectLinks::Controller* controller) {
    // Only Tool is rewritten; Name, Type and Homepos stay as the file has them.
    XMLElement* robot = FindOrInsert(doc, root, "Robot", nullptr);
    robot->SetAttribute("Tool", Log()->get_robotGripper().c_str());

    // A new Program element goes after Robot.
    XMLElement* program = FindOrInsert(doc, root, "Program", robot);
    IPO& mainIpo = controller->GetMainInterpreter();
    IPO& logicIpo = controller->GetLogicInterpreter();
    // Repeat is derived from the main interpreter's replay mode, not from the member repeat read
    // at load.
    const bool repeatMode = mainIpo.GetReplayMode() == IPO::REPLAY_REPEAT;
    // Three cases: a loaded program is named only if it is a program file; after a failed or
    // running load the file keeps its name; with neither, File is cleared.
    if (mainIpo.IsProgramLoaded()) {
        const std::string name = mainIpo.GetLoadedProgramName();
        // A program taught in memory and not saved has no file yet: naming it would leave
        // the next start without a program, so the project keeps the one it names.
        if (IPO::IsProgramFile(name)) {
            program->SetAttribute("File", name.c_str());
            Log()->addFormat("ProjectManager: Start program set to %s, override %.1lf, repeat %d", name.c_str(),
                             static_cast<double>(controller->GetOverride()), static_cast<int>(mainIpo.GetReplayMode()));
        } else {
            const char* kept = program->Attribute("File");
            Log()->addFormat("ProjectManager: Program %s is not saved, start program stays '%s'", name.c_str(),
                             kept != nullptr ? kept : "");
        }
    } else if (mainIpo.LastLoadFailed() || mainIpo.IsLoading()) {
        // Empty because a load failed (or one is still under way), not because anyone
        // emptied it: the next start still begins with the program the project names.
        const char* kept = program->Attribute("File");
        Log()->addFormat("ProjectManager: No program loaded after a failed load, start program stays '%s'",
                         kept != nullptr ? kept : "");
    } else {
        program->SetAttribute("File", "");
        Log()->addError("ProjectManager: No start file set");
    }
    // The logic program follows the same rule without the program-file check; after a failed or
    // running load FileLogic is left as it is.
    if (logicIpo.IsProgramLoaded()) {
        program->SetAttribute("FileLogic", logicIpo.GetLoadedProgramName().c_str());
    } else if (!logicIpo.LastLoadFailed() && !logicIpo.IsLoading()) {
        program->SetAttribute("FileLogic", "");
    }
    program->SetAttribute("Repeat", TrueFalse(repeatMode));
    program->SetAttribute("Override", controller->GetOverride());
    program->SetAttribute("DefaultState", mainIpo.GetStopOnError() ? 1 : 0);

    // Each section written below is inserted after the previous one, giving the order Program,
    // VirtualBox, ExternalAxis, DIOModule, DOut for new elements.
    XMLElement* anchor = program;
    // Without a kinematic the VirtualBox element is left as it is and ExternalAxis follows
    // Program.
    if (const RobotKinematic* kin = controller->GetKinematic()) {
        // One whole box: a SetVBox meanwhile is written before or after, never half.
        const RobotKinematic::LimitsAndBox limits = kin->GetLimitsAndBox();
        XMLElement* box = FindOrInsert(doc, root, "VirtualBox", program);
        box->SetAttribute("active", TrueFalse(limits.virtualBoxActive));
        box->SetAttribute("xMin", limits.virtualBoxMin.x);
        box->SetAttribute("xMax", limits.virtualBoxMax.x);
        box->SetAttribute("yMin", limits.virtualBoxMin.y);
        box->SetAttribute("yMax", limits.virtualBoxMax.y);
        box->SetAttribute("zMin", limits.virtualBoxMin.z);
        box->SetAttribute("zMax", limits.virtualBoxMax.z);
        anchor = box;
    }

    // All ExternalAxis elements are removed and rebuilt from defined slots in slot order;
    // undefined slots get none.
    DeleteAll(root, "ExternalAxis");
    const ExternalAxisSlots axes = controller->AxisSlots().Slots();
    for (int slot = 0; slot < ExternalAxes::kSlots; ++slot) {
        if (!axes.defined[slot]) continue;
        XMLElement* e = InsertNew(doc, root, "ExternalAxis", anchor);
        axes.axes[slot].WriteProjectElement(e);
        anchor = e;
    }

    // Without a hardware protocol the DIOModule elements stay untouched.
    if (Hardware::HardwareProtocol* hw = controller->GetHardware()) {
        // The base protocol leaves the outputs alone: they must start as "none".
        unsigned char ids[3] = {0, 0, 0};
        hw->GetDIOModuleIDs(ids[0], ids[1], ids[2]);
        XMLElement* existing[3] = {nullptr, nullptr, nullptr};
        XMLElement* e = root->FirstChildElement("DIOModule");
        // The first three DIOModule elements are paired with the three IDs in order; any beyond
        // the third are left as they are.
        for (int i = 0; i < 3 && e != nullptr; ++i, e = e->NextSiblingElement("DIOModule")) existing[i] = e;
        // A nonzero ID reuses or creates its element; ID 0 deletes the paired element. IDs {16, 0,
        // 0} with two existing elements set the first to 16 and delete the second.
        for (int i = 0; i < 3; ++i) {
            if (ids[i] != 0) {
                XMLElement* module = existing[i] != nullptr ? existing[i] : InsertNew(doc, root, "DIOModule", anchor);
                module->SetAttribute("ID", static_cast<int>(ids[i]));
                anchor = module;
            } else if (existing[i] != nullptr) {
                root->DeleteChild(existing[i]);
            }
        }
    }

    // DOut is rebuilt from scratch: only outputs with a reset or error state other than
    // DOutNoChange get an element, and Name is written empty.
    DeleteAll(root, "DOut");
    for (int n = 0; n < DataTypes::RobotState::maxIOs; ++n) {
        const DOutTargetState onReset = controller->TargetStates().OnReset(n);
        const DOutTargetState onError = controller->TargetStates().OnError(n);
        if (onReset == DOutNoChange && onError == DOutNoChange) continue;
        XMLElement* e = InsertNew(doc, root, "DOut", anchor);
        e->SetAttribute("Number", n);
        e->SetAttribute("Name", "");
        e->SetAttribute("ResetState", DOutTargetStateToString(onReset).c_str());
        e->SetAttribute("ErrorState", DOutTargetStateToString(onError).c_str());
        anchor = e;
    }

    // One whole record: a CONFIG change meanwhile is written before or after, never half.
    const PLCInterfaceNumbers plc = Log()->get_plcInterfaceNr();
    // PLCInterface is appended last if missing; In goes after it and Out after In. The booleans
    // are written in lowercase, which ProjectBool reads.
    XMLElement* base = FindOrAppend(doc, root, "PLCInterface");
    base->SetAttribute("Active", plc.Active ? "true" : "false");
    base->SetAttribute("AutoConnect", plc.AutoConnect ? "true" : "false");
    XMLElement* in = FindOrInsert(doc, root, "PLCInterfaceIn", base);
    in->SetAttribute("EnableNumber", plc.EnableNumber);
    in->SetAttribute("PlayNumber", plc.PlayNumber);
    in->SetAttribute("PauseNumber", plc.PauseNumber);
    in->SetAttribute("AltStartNumber", plc.AltStartNumber);
    in->SetAttribute("AltStopNumber", plc.AltStopNumber);
    in->SetAttribute("RequestReferenceNumber", plc.RequestReferenceNumber);
    in->SetAttribute("ShutdownNumber", plc.ShutdownNumber);
    in->SetAttribute("AddJointNumber", plc.AddJointNumber);
    in->SetAttribute("AddLinearNumber", plc.AddLinearNumber);
    in->SetAttribute("StartMissionNumber", plc.StartMissionNumber);
    XMLElement* out = FindOrInsert(doc, root, "PLCInterfaceOut", in);
    out->SetAttribute("NoFaultNumber", plc.NoFaultNumber);
    out->SetAttribute("FaultNumber", plc.FaultNumber);
    out->SetAttribute("ProgramRunningNumber", plc.ProgramRunningNumber);
    out->SetAttribute("ProgramNotRunningNumber", plc.ProgramNotRunningNumber);
    out->SetAttribute("RobotIsReferenced", plc.RobotIsReferenced);
    out->SetAttribute("MissionRunningNumber", plc.MissionRunningNumber);

    // Triggers go after PLCInterfaceRefSequence when it exists, else after PLCInterfaceOut, each
    // after the one before, so their list order is kept.
    XMLElement* triggerAnchor = root->FirstChildElement("PLCInterfaceRefSequence");
    if (triggerAnchor == nullptr) triggerAnchor = out;
    // All PLCTrigger elements are rebuilt, disabled ones included; the channel is written under
    // GSig or DIn to match the signal.
    DeleteAll(root, "PLCTrigger");
    for (const PLCTrigger::PLCInterfaceTrigger& t : controller->Triggers().Get()) {
        XMLElement* e = InsertNew(doc, root, "PLCTrigger", triggerAnchor);
        e->SetAttribute("Active", TrueFalse(t.IsActive()));
        e->SetAttribute(t.GetSignalType() == PLCTrigger::PLCInterfaceTrigger::GSig ? "GSig" : "DIn", t.GetChannel());
        e->SetAttribute("Type", t.GetTargetType() == PLCTrigger::PLCInterfaceTrigger::Mission ? "Mission" : "Program");
        e->SetAttribute("Name", t.GetTargetFileRelative().c_str());
        triggerAnchor = e;
    }

    // Cameras is always removed and the element from cameras->Write appended last; a null result
    // leaves the file with no Cameras element.
    if (XMLElement* cams = root->FirstChildElement("Cameras")) root->DeleteChild(cams);
    if (XMLElement* cams = cameras->Write(doc)) root->InsertEndChild(cams);

    // Environment and both its children are appended when missing, so every write includes the
    // Modbus and cloud settings.
    XMLElement* env = FindOrAppend(doc, root, "Environment");
    XMLElement* mb = FindOrAppend(doc, env, "ModbusServer");
    mb->SetAttribute("Active", TrueFalse(modbusEnabled.load()));
    mb->SetAttribute("Port", modbus->GetPort());
    mb->SetAttribute("MaxConnections", modbus->GetMaxConnections());
    XMLElement* c = FindOrAppend(doc, env, "Cloud");
    c->SetAttribute("Active", TrueFalse(cloud->IsEnabled()));
    c->SetAttribute("Credentials", cloud->GetEncryptedCredentials().c_str());
    c->SetAttribute("ClientID", cloud->GetClientId().c_str());
    c->SetAttribute("RobotName", cloud->GetRobotName().c_str());
    c->SetAttribute("RobotOwner", cloud->GetRobotOwner().c_str());
    c->SetAttribute("CameraEnvironmentName", cloud->GetCameraEnvironment().c_str());
    c->SetAttribute("CameraWorkareaName", cloud->GetCameraWorkarea().c_str());
}
