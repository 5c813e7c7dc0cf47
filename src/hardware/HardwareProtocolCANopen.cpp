/*
 * Runs a CANopen bus for a robot controller on top of the HardwareProtocol base. It reads bus and
 * joint settings from an XML robot file and keeps a table of records (robot joints first, then
 * external axes, other modules and the I/O modules last), each with a jointData part in joints[]
 * and a CANopen part in co[], with nodeTable mapping node IDs back to record indexes. A static
 * receive callback passes every frame to ReceiveCallback, which sorts it by COB-ID, checks its
 * length and hands it to the sdo and pdo helpers to update the record. Connect resets the records,
 * reads names and firmware, downloads parameters, starts the nodes and sets up profiles; SetJoints
 * then runs every cycle. ReceivePause and two in-flight counters keep the receive thread off the
 * table while it changes or the object is destroyed.
 */
#include "hardware/HardwareProtocolCANopen.h"

#include "core/LogSingleton.h"
#include "core/RobotState.h"
#include "core/XmlNumber.h"
#include "core/XmlParseError.h"
#include "hardware/HardwareProtocolConversions.h"
#include "kinematics/ExternalAxis.h"
#include "kinematics/RobotFileSchema.h"

#include <tinyxml2.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace Hardware {

// The instance the free callback ReceiveCallbackCANopen dispatches to. The constructor stores it,
// and the destructor clears it only while it still points at that same object, so a newer instance
// stays registered.
std::atomic<HardwareProtocolCANopen*> ctxHWPCANopen{nullptr};

namespace {

// Callbacks between reading ctxHWPCANopen and returning; the destructor waits for them.
std::atomic<int> callbacksInFlight{0};

// Error-code bits that SetJoints sets on a record whose transmit PDO is too old: kBusDead when the
// CAN interface is not connected, kModuleDead when it is. GetError reads them on the I/O records,
// and GetErrorHexCode reports kModuleDead for a drive that is not answering.
constexpr std::int32_t kBusDead = 0x100;
constexpr std::int32_t kModuleDead = 0x200;
// Halt bit of the controlword; a halted drive is disabled this long after the halt.
constexpr std::uint16_t kHaltBit = 0x100;
// 200000 µs, that is 0.2 s. StopHomingDrive sets disableDueUs to now plus this, and
// WatchReferencing sends controlword 0x00 once the due time has passed.
constexpr std::int64_t kHaltSettleUs = 200000;

// Shorthand for the logging singleton. Every method here logs through it.
LogSingleton* Log() { return LogSingleton::instance(); }

// Uses the monotonic clock, so the due times and the answer watch built on it do not jump when the
// wall clock is set.
std::int64_t MonotonicMicroSec() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return HardwareProtocol::ToMicroSec(t);
}

// Logs the line as a serious failure with its numbered reason and returns false. This lets each
// check in ReadConfigFile end the read in a single return statement.
bool Fail(const std::string& line, const char* reason) {
    Log()->SeriousFailure(line, reason);
    return false;
}

// One line per fault: the value that is there and why it is refused, else missingLine.
std::string FaultLine(const tinyxml2::XMLElement& joint, const char* name, const char* why, const char* missingLine) {
    // An empty result from UnusableLine is treated as "attribute absent", and the caller's
    // missingLine is used instead. A non-empty result names the value present and why it is
    // refused.
    const std::string present = XmlNumber::UnusableLine("ProtocolCANopen", "robot ini file", joint, name, why);
    return present.empty() ? missingLine : present;
}

// Maps the heartbeat state byte, already reduced to its low 7 bits by the caller, to a name for
// the log. For example, 5 gives OPERATIONAL, and any value not listed gives UNKNOWN.
const char* NmtStateText(int state) {
    switch (state) {
        case 5: return "OPERATIONAL";
        case 127: return "PRE-OPERATIONAL";
        case 4: return "STOPPED";
        default: return "UNKNOWN";
    }
}

}  // namespace

// Names the drive states for the log and for ControlWordStringToStatus. Any value outside the six
// listed gives "unknown".
const char* ControlWordStatusToString(std::int32_t status) {
    switch (status) {
        case ControlWordFault: return "fault";
        case ControlWordQuickStopActive: return "quick_stop_active";
        case ControlWordSwitchOnDisabled: return "switch_on_disabled";
        case ControlWordReadyToSwitchOn: return "ready_to_switch_on";
        case ControlWordSwitchedOn: return "switched_on";
        case ControlWordOperationEnabled: return "operation_enabled";
        default: return "unknown";
    }
}

// The inverse of ControlWordStatusToString for the five non-fault states. Any other text,
// including "fault", "unknown" or a misspelling, yields ControlWordFault, so bad text never asks
// for an enabled state.
ControlWordStatus ControlWordStringToStatus(const std::string& text) {
    if (text == "quick_stop_active") return ControlWordQuickStopActive;
    if (text == "switch_on_disabled") return ControlWordSwitchOnDisabled;
    if (text == "ready_to_switch_on") return ControlWordReadyToSwitchOn;
    if (text == "switched_on") return ControlWordSwitchedOn;
    if (text == "operation_enabled") return ControlWordOperationEnabled;
    return ControlWordFault;
}

// Names NMT commands for SendNMT's log lines. An unlisted value gives "UNKNOWN".
const char* NMTFunctionToString(int function) {
    switch (function) {
        case NMTEnterOperational: return "ENTER_OPERATIONAL";
        case NMTEnterStop: return "ENTER_STOP";
        case NMTEnterPreOperational: return "ENTER_PREOPERATIONAL";
        case NMTResetNode: return "RESET_NODE";
        case NMTResetCommunication: return "RESET_COMMUNICATION";
        default: return "UNKNOWN";
    }
}

// The counter is raised before ctxHWPCANopen is read and lowered only after the call returns. This
// way the destructor's wait covers every call that may still hold the old pointer. When no
// instance is registered, the frame is ignored and 0 is returned.
int ReceiveCallbackCANopen(int id, int dlc, const unsigned char* data, long extra, timespec time) {
    callbacksInFlight.fetch_add(1);
    int result = 0;
    HardwareProtocolCANopen* protocol = ctxHWPCANopen.load();
    if (protocol != nullptr) result = protocol->ReceiveCallback(id, dlc, data, extra, time);
    callbacksInFlight.fetch_sub(1);
    return result;
}

// --- Construction and configuration ---

HardwareProtocolCANopen::HardwareProtocolCANopen(RobotKinematic* kinematicIn, CANopenProfile profileIn)
    : HardwareProtocol(kinematicIn),
      profile(profileIn),
      sdo(&canInterface, debugOutput),
      pdo(&canInterface, &sdo, debugOutput) {
    // -1 marks "no record". No node ID is dispatched until RebuildNodeTable fills the table.
    for (auto& entry : nodeTable) entry.store(-1);
    for (jointData& record : joints) record = NewRecord();
    // Gives records 0, 1, 2… the default node IDs 1, 2, 3… until the config file or the module
    // set-up writes the real IDs.
    for (int i = 0; i < kMaxRecords; ++i) joints[static_cast<size_t>(i)].canId = i + 1;
    // At this point allowAlienMessages holds only its member initializer value. ReadConfigFile may
    // change it later and warns again if the check ends up disabled.
    if (allowAlienMessages) Log()->add("WARNING: CANopen alien message check is disabled!");
    // The instance is stored before the callback is registered, so the first frame the callback
    // receives already finds this object.
    ctxHWPCANopen.store(this);
    canInterface.protocolCallback.store(&ReceiveCallbackCANopen);
}

// Tear-down runs in the reverse order of the constructor: first no new calls reach the callback,
// then the context is cleared only if it is still this object, then the loop spins until every
// callback that already entered has left. After that, ReceiveCallback cannot run on a destroyed
// object.
HardwareProtocolCANopen::~HardwareProtocolCANopen() {
    canInterface.protocolCallback.store(nullptr);
    HardwareProtocolCANopen* self = this;
    ctxHWPCANopen.compare_exchange_strong(self, nullptr);
    while (callbacksInFlight.load() != 0) std::this_thread::yield();
}

// Defaults for an unconfigured record. errorCode 256 is the same value TranslateJointErrorCode
// returns while the bus is not connected. GearScale 100 stands until the file or InitExternalJoint
// sets a scale.
jointData HardwareProtocolCANopen::NewRecord() const {
    jointData record;
    record.GearScale = 100.0f;
    record.GearZero = 0.0f;
    record.measured = 0.0f;
    record.errorCode = 256;
    record.current = 0.0f;
    record.errorTextCode = kErrorTextNotAvailable;
    return record;
}

// The result of ReadConfigFile is not passed on. A failed read shows only through the
// serious-failure log entry that Fail writes.
void HardwareProtocolCANopen::Init(const std::string& nameIn, const std::string& robotTypeIn,
                                   const std::string& robotFile) {
    name = nameIn;
    robotType = robotTypeIn;
    ReadConfigFile(robotFile);
}

// Reads the file top-down and stops at the first fault with a numbered reason. The fopen probe
// separates a missing file (61) from one tinyxml2 cannot parse (62). On a failed read, the
// settings already stored before the fault stay as they are.
bool HardwareProtocolCANopen::ReadConfigFile(const std::string& path) {
    LogSingleton* log = Log();
    log->add("Protocol CANopen: reading config file...");
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) {
        return Fail("File " + path + " not available! Aborting read()", "61 Protocol Ini file not found");
    }
    std::fclose(probe);
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        return Fail("ProtocolCANopen: could not read ini correctly: " + XmlParseError::FileAndReason(path, doc),
                    "62 Protocol Ini file not valid");
    }
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr) {
        return Fail("ProtocolCANopen: line Robot not found in robot ini file!", "33 Robot Ini file not complete");
    }
    const tinyxml2::XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr) {
        return Fail("ProtocolCANopen: line BusConfiguration not found in robot ini file!",
                    "34 Robot Ini file not complete");
    }
    // CycleTimeMS must parse as a finite integer in 1..kLongestCycleMs. For example, 0, a negative
    // value or text all end the read with reason 36.
    int cycle = 0;
    if (XmlNumber::Query(*bus, "CycleTimeMS", cycle) != XmlNumber::Status::Finite || cycle <= 0 ||
        cycle > RobotFile::kLongestCycleMs) {
        return Fail("ProtocolCANopen: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
                    "36 Robot Ini file not complete");
    }
    cycleTime = cycle;
    log->addFormat("ProtocolCANopen: cycletime: %d ms", cycleTime);
    float gapValue = 0.0f;
    // Non-finite waits count as missing, like the scales below: a NaN or endless gap has no use.
    if (!XmlNumber::ReadFinite(*bus, "GapMS", gapValue) || gapValue < 0.0f) {
        return Fail("ProtocolCANopen: attribute GapMS not found in line BusConfiguration of robot ini file!",
                    "65 Protocol Ini file not complete");
    }
    gap = gapValue;
    float syncGapValue = 0.0f;
    // Optional: left out it is 0 without a word; the line after this one shows it.
    if (!XmlNumber::ReadFinite(*bus, "SyncGapMS", syncGapValue) || syncGapValue < 0.0f) {
        syncGap = 0.0f;
        XmlNumber::ReportUnusable("ProtocolCANopen", "robot ini file", *bus, "SyncGapMS",
                                  "is no wait of 0 ms or more, 0 taken");
    } else {
        syncGap = syncGapValue;
    }
    log->addFormat("ProtocolCANopen: GapMS: %.1f SyncGapMS: %.1f", static_cast<double>(gap),
                   static_cast<double>(syncGap));
    bool flag = true;
    // On a parse failure, tinyxml2 leaves flag untouched and the member usePDOs is not written, so
    // the report is the only effect.
    if (bus->QueryBoolAttribute("UsePDOs", &flag) == tinyxml2::XML_SUCCESS) {
        usePDOs = flag;
    } else {
        XmlNumber::ReportUnusable("ProtocolCANopen", "robot ini file", *bus, "UsePDOs", "is not true or false, true taken");
    }
    // Only a value that parses as a bool is taken. An absent attribute leaves allowAlienMessages
    // unchanged and writes no report.
    if (bus->QueryBoolAttribute("AllowAlienMessages", &flag) == tinyxml2::XML_SUCCESS) {
        allowAlienMessages = flag;
        if (allowAlienMessages) {
            log->add("ProtocolCANopen: WARNING: Alien CAN message check is disabled!");
            log->add("Use parameter 'AllowAlienMessages' in line 'BusConfiguration' only for debugging!");
        }
    }
    const tinyxml2::XMLElement* jointsElement = bus->FirstChildElement("Joints");
    if (jointsElement == nullptr) {
        return Fail("ProtocolCANopen: line Joints not found in robot ini file!", "66 Protocol Ini file not complete");
    }
    int count = -1;
    // More robot joints than the robot state holds would index past its arrays.
    if (XmlNumber::Query(*jointsElement, "NrOfJoints", count) != XmlNumber::Status::Finite || count < 0 ||
        count > kMaxRobotJoints) {
        return Fail("ProtocolCANopen: attribute NrOfJoints not found in line Joints of robot ini file!",
                    "67 Protocol Ini file not complete");
    }
    // The robot joints come first; the records after them keep their order.
    for (int i = 0; i < kMaxRecords; ++i) co[static_cast<size_t>(i)] = CANopenRecordData{};
    // Set only after co[] has been cleared, so the robot-joint records start with fresh CANopen
    // data.
    SetRobotJointCount(count);
    log->addFormat("Protocol CANopen: %d joints:", count);
    for (int i = 0; i < count; ++i) {
        char elementName[16];
        // Builds "Joint0", "Joint1"… up to count-1. These elements are children of
        // BusConfiguration, not of the Joints element, which carries only NrOfJoints.
        std::snprintf(elementName, sizeof elementName, "Joint%d", i);
        const tinyxml2::XMLElement* joint = bus->FirstChildElement(elementName);
        if (joint == nullptr) {
            return Fail("ProtocolCANopen: joint definition not found!", "68 Protocol Ini file not complete");
        }
        jointData& record = joints[static_cast<size_t>(i)];
        record.moduleType = 0;
        record.measured = 0.0f;
        co[static_cast<size_t>(i)].referencingState = 0;
        record.errorTextCode = kErrorTextNotAvailable;
        record.enabled = 0;
        int id = 0;
        // The ID must parse as a finite integer before its range is checked. A missing ID and a
        // non-numeric ID both give reason 69 through FaultLine.
        if (XmlNumber::Query(*joint, "ID", id) != XmlNumber::Status::Finite) {
            return Fail(FaultLine(*joint, "ID", "is no CAN ID", "ProtocolCANopen: joint ID not found!"),
                        "69 Protocol Ini file not complete");
        }
        if (id < 1 || id > 127) {
            // Which joint, and where in the file: a bus of six joints has six IDs to look at.
            char line[160];
            std::snprintf(line, sizeof line, "ProtocolCANopen: joint ID %d out of range (1..127)! (%s, line %d of robot ini file)",
                          id, elementName, joint->GetLineNum());
            return Fail(line, "69 Protocol Ini file invalid");
        }
        record.canId = id;
        // Rebuilt after every joint, so nodeTable maps this ID to record i. If two joints share an
        // ID, the later record wins, because the rebuild stores in index order.
        RebuildNodeTable();
        float value = 0.0f;
        if (!XmlNumber::ReadFinite(*joint, "GearScale", value)) {
            return Fail(FaultLine(*joint, "GearScale", "is not a finite number",
                                  "ProtocolCANopen: joint GearScale not found!"),
                        "70 Protocol Ini file not complete");
        }
        record.GearScale = value;
        if (!XmlNumber::ReadFinite(*joint, "GearZero", value)) {
            return Fail(FaultLine(*joint, "GearZero", "is not a finite number",
                                  "ProtocolCANopen: joint GearZero not found!"),
                        "71 Protocol Ini file not complete");
        }
        record.GearZero = value;
        // A backlash that is there but no finite number is a fault of the file, not a 0.
        const XmlNumber::FileNumbers numbers("ProtocolCANopen", "robot ini file", "62 Protocol Ini file not valid");
        numbers.Read(joint, "GearPlay", record.GearPlay);
        numbers.Read(joint, "GearPlayInc", record.GearPlayInc);
        // Reads the joint's following-error window through the base class with the joint index i,
        // so the window belongs to this record.
        ReadFollowingWindow(*joint, i, "ProtocolCANopen");
        log->addFormat("   Joint %d: CAN ID %d - GearScale %.3lf - GearZero %.3lf - GearPlay %.3lf - GearPlayInc %.3lf",
                       i, id, static_cast<double>(record.GearScale), static_cast<double>(record.GearZero),
                       static_cast<double>(record.GearPlay), static_cast<double>(record.GearPlayInc));
    }
    // Referencing is a child of Robot, not of BusConfiguration.
    const tinyxml2::XMLElement* referencing = robot->FirstChildElement("Referencing");
    if (referencing == nullptr) {
        return Fail("ProtocolCANopen: line Referencing not found in robot ini file!", "72 Protocol Ini file not complete");
    }
    bool mandatory = true;
    // If Mandatory is absent or not a bool, tinyxml2 leaves the value untouched, so referencing
    // stays mandatory (true).
    referencing->QueryBoolAttribute("Mandatory", &mandatory);
    referencingMandatory.store(mandatory);
    log->add(mandatory ? "Protocol ProtocolCANopen: Referencing mandatory: true"
                       : "Protocol ProtocolCANopen: Referencing mandatory: false");
    ReadReferencingTimeout(*referencing, "Protocol ProtocolCANopen");
    return true;
}

int HardwareProtocolCANopen::AddCANopenRecord(ModuleRole role) {
    // AddRecord returns the insertion index, or a negative value when the table is full. In that
    // case nothing in co[] is touched.
    const int index = AddRecord(role);
    if (index < 0) return -1;
    // AddRecord moved the later records up by one; their CANopen fields follow them.
    for (int k = moduleTotal - 1; k > index; --k) co[static_cast<size_t>(k)] = co[static_cast<size_t>(k - 1)];
    co[static_cast<size_t>(index)] = CANopenRecordData{};
    return index;
}

// IDs outside 1..kNodeTableSize-1 are left unmapped. Each entry is a separate atomic, so a
// concurrent reader can see -1 in the middle of a rebuild; SetDIOModuleIDs therefore rebuilds
// under a ReceivePause.
void HardwareProtocolCANopen::RebuildNodeTable() {
    for (auto& entry : nodeTable) entry.store(-1);
    for (int i = 0; i < moduleTotal && i < kMaxRecords; ++i) {
        const int id = joints[static_cast<size_t>(i)].canId;
        if (id >= 1 && id < kNodeTableSize) nodeTable[static_cast<size_t>(id)].store(i);
    }
}

// Returns -1 for a node number outside the table or one that no record uses.
int HardwareProtocolCANopen::NodeRecord(int node) const {
    if (node < 0 || node >= kNodeTableSize) return -1;
    return nodeTable[static_cast<size_t>(node)].load();
}

const CANopenRecordData& HardwareProtocolCANopen::GetCANopenData(int index) const {
    // Bounds-checks the index against the whole table rather than moduleTotal, so an unused
    // record's data can still be read.
    if (index < 0 || index >= kMaxRecords) throw std::out_of_range("CANopen record index");
    return co[static_cast<size_t>(index)];
}

void HardwareProtocolCANopen::InitDIOModules(int canId) {
    LogSingleton* log = Log();
    // Refuses a fourth module once kMaxDIOModules is reached, and logs it without a serious
    // failure.
    if (dioModuleCount >= kMaxDIOModules) {
        log->add("CANopen: cannot add more than 3 DIO modules!");
        return;
    }
    if (canId < 1 || canId > 127) {
        // A module left out would hold every enable for its E-Stop input: the controller
        // stops with the reason the ID check gives.
        char line[96];
        std::snprintf(line, sizeof line, "CANopen: CAN ID %d for DIO module is out of range (1..127)", canId);
        log->SeriousFailure(line, "74 CAN ID out of range");
        return;
    }
    // The record is inserted through AddCANopenRecord, so the CANopen data of later records moves
    // with them. On a full table nothing is added.
    const int index = AddCANopenRecord(ModuleRole::DIO);
    if (index < 0) return;
    jointData& record = joints[static_cast<size_t>(index)];
    record.moduleType = 1;
    record.canId = canId;
    RebuildNodeTable();
    // Publishes the IDs to the atomics that GetDIOModuleIDs reads.
    PublishDIOModuleIds();
    log->add("CANopen: added DIO module on ID ", canId);
    log->add("");
}

void HardwareProtocolCANopen::InitExternalJoint(const ExternalAxis& axis) {
    LogSingleton* log = Log();
    if (externalAxisCount >= kMaxExternalAxes) {
        log->add("Cannot add more then 3 External Joints!");
        return;
    }
    // Checks the same 1..127 range as the joint IDs, and reports a failure with the same reason
    // number as InitDIOModules.
    if (axis.ID < 1 || axis.ID > 127) {
        // An axis the project names but nobody drives: as a module on no ID.
        char line[96];
        std::snprintf(line, sizeof line, "CANopen: CAN ID %d for External Joint is out of range (1..127)", axis.ID);
        log->SeriousFailure(line, "74 CAN ID out of range");
        return;
    }
    const int index = AddCANopenRecord(ModuleRole::ExternalAxis);
    if (index < 0) return;
    jointData& record = joints[static_cast<size_t>(index)];
    record.moduleType = 0;
    record.canId = axis.ID;
    const int mode = static_cast<int>(axis.MotionMode);
    // Only the modes 2, 4 and 10 are carried over from the axis. For example, MotionMode 4 becomes
    // JointMode 4, while MotionMode 3 falls back to JointModePosition.
    record.jointMode = (mode == 2 || mode == 4 || mode == 10) ? static_cast<JointMode>(mode) : JointModePosition;
    record.errorCode = 256;
    record.GearZero = 0.0f;
    // The axis has no GearZero setting, so counts equal the set-point times GearScale. The
    // temperature scale and offset are fixed here, not read from the axis.
    record.GearScale = static_cast<float>(axis.GearScale);
    record.measured = 0.0f;
    record.TempScale = 0.3125f;
    record.TempZero = -25.6f;
    record.maxVelocity = static_cast<float>(axis.VelMax);
    RebuildNodeTable();
    log->addFormat("   External Joint %d: CAN ID %d - GearScale %.3lf - TempScale %.3lf - TempZero %.3lf - Mode %d",
                   externalAxisCount - 1, record.canId, static_cast<double>(record.GearScale),
                   static_cast<double>(record.TempScale), static_cast<double>(record.TempZero),
                   static_cast<int>(record.jointMode.load()));
}

// Normalizes the three IDs before changing anything. An ID above 127 becomes 0, and the first 0
// clears every ID after it. For example, (5, 0, 7) gives {5, 0, 0}, one module; (200, 6, 7) gives
// no modules.
void HardwareProtocolCANopen::SetDIOModuleIDs(unsigned char a, unsigned char b, unsigned char c) {
    LogSingleton* log = Log();
    log->addFormat("Setting DIO module IDs: %d %d %d", a, b, c);
    int ids[3] = {a, b, c};
    bool zeroRest = false;
    for (int& id : ids) {
        if (id > 127) {
            log->addError("CANopen: CAN ID for DIO module is out of range (1..127)");
            id = 0;
        }
        if (zeroRest) id = 0;
        if (id == 0) zeroRest = true;
    }
    // Modules are set up before Connect. On a live bus the change is made the way the
    // connect sequence would: no cycle traffic and no receive dispatch while the table
    // changes, then the I/O modules' profile set-up.
    const bool live = canInterface.IsConnected();
    // DisableCommunication stops SendSync and SetJoints, and waits one cycle if they were running.
    if (live) DisableCommunication();
    {
        ReceivePause pause(*this);
        // The I/O records are the last block of the table. first is taken before ResizeRole, while
        // dioModuleCount still holds the old count.
        const int first = moduleTotal - dioModuleCount;
        const int before = dioModuleCount;
        // Only the records that fit the table count as modules.
        int placed = 0;
        while (placed < 3 && ids[placed] != 0 && first + placed < kMaxRecords) ++placed;
        ResizeRole(ModuleRole::DIO, placed);
        for (int k = 0; k < dioModuleCount; ++k) {
            const int index = first + k;
            jointData& record = joints[static_cast<size_t>(index)];
            // A record that now stands for another node starts afresh, so its PDOs are set up.
            if (k >= before || record.canId != ids[k]) co[static_cast<size_t>(index)] = CANopenRecordData{};
            record.moduleType = 1;
            // Every kept record gets the I/O module type and its new ID. Records dropped by
            // ResizeRole are no longer counted in moduleTotal.
            record.canId = ids[k];
        }
        RebuildNodeTable();
        PublishDIOModuleIds();
    }
    // InitProfileIO runs only on a live bus. Otherwise Connect sets the modules up later.
    if (live) InitProfileIO();
}

// Reads the published atomics, not the records, so no ReceivePause is needed.
void HardwareProtocolCANopen::GetDIOModuleIDs(unsigned char& a, unsigned char& b, unsigned char& c) {
    a = static_cast<unsigned char>(dioModuleIds[0].load());
    b = static_cast<unsigned char>(dioModuleIds[1].load());
    c = static_cast<unsigned char>(dioModuleIds[2].load());
}

// Slots past dioModuleCount are written as 0, and each ID is cut to its low byte.
void HardwareProtocolCANopen::PublishDIOModuleIds() {
    const int first = moduleTotal - dioModuleCount;
    for (int k = 0; k < kMaxDIOModules; ++k) {
        const int id = k < dioModuleCount ? joints[static_cast<size_t>(first + k)].canId : 0;
        dioModuleIds[static_cast<size_t>(k)].store(id & 0xFF);
    }
}

// Closing the gate first means every callback that starts from now on returns early. The loop then
// waits only for callbacks already past the gate. This relies on ReceiveCallback counting itself
// before reading receiveOpen.
HardwareProtocolCANopen::ReceivePause::ReceivePause(HardwareProtocolCANopen& p) : protocol(p) {
    protocol.receiveOpen.store(false);
    // The reader leaves a callback within microseconds; it does not wait for this thread.
    while (protocol.receivesInFlight.load() != 0) std::this_thread::yield();
}

// Reopens dispatch when the scope that changed the table ends.
HardwareProtocolCANopen::ReceivePause::~ReceivePause() { protocol.receiveOpen.store(true); }

// Copies the stored firmware text into a local buffer and forces its last byte to NUL, so strstr
// cannot run past the end. The text may hold "FIR-v1650" anywhere.
bool HardwareProtocolCANopen::IsFirmware1650(int record) const {
    char text[CANopenText::kLength];
    const CANopenText& firmware = co[static_cast<size_t>(record)].firmware;
    for (int k = 0; k < CANopenText::kLength; ++k) text[k] = firmware.At(k);
    text[CANopenText::kLength - 1] = '\0';
    return std::strstr(text, "FIR-v1650") != nullptr;
}

// Maps a record to its index in the RobotState arrays. Robot joints keep their own index, and
// external axes start at slot 6. For example, with 4 robot joints and the first external axis at
// record 4, record 5 maps to slot 7. Any other record gives -1.
int HardwareProtocolCANopen::SetPointSlot(int record) const {
    if (record >= 0 && record < robotJointCount) return record;
    const int firstExternal = FirstRecord(ModuleRole::ExternalAxis);
    if (record >= firstExternal && record < firstExternal + externalAxisCount) return 6 + (record - firstExternal);
    return -1;
}

// Derives the state from errorTextCode, not from a fresh status word. Every code other than the
// five listed, including kErrorTextNotAvailable, counts as fault.
ControlWordStatus HardwareProtocolCANopen::RecordStatus(int record) const {
    switch (joints[static_cast<size_t>(record)].errorTextCode.load()) {
        case CANopenStateQuickStopActive: return ControlWordQuickStopActive;
        case CANopenStateSwitchOnDisabled: return ControlWordSwitchOnDisabled;
        case CANopenStateReadyToSwitchOn: return ControlWordReadyToSwitchOn;
        case CANopenStateSwitchedOn: return ControlWordSwitchedOn;
        case CANopenStateOperationEnabled: return ControlWordOperationEnabled;
        default: return ControlWordFault;
    }
}

// --- Receive dispatch ---

int HardwareProtocolCANopen::ReceiveCallback(int rawId, int dlc, const unsigned char* data, long, timespec time) {
    // Counted before the gate is read, so a ReceivePause either sees this frame in hand or
    // this frame sees the closed gate.
    receivesInFlight.fetch_add(1);
    // Decrements receivesInFlight on every return path below, which is what ReceivePause waits on.
    struct Leave {
        std::atomic<int>& count;
        ~Leave() { count.fetch_sub(1); }
    } leave{receivesInFlight};
    if (!receiveOpen.load()) return 0;  // the record table is being changed
    LogSingleton* log = Log();
    // Frames are dropped whenever the log is not in normal mode. Once an alien frame has set a
    // serious failure below, all later traffic is ignored.
    if (log->get_opMode() != OPMODE_NORMAL) return 0;
    // Extended and remote frames are no CANopen traffic of ours.
    if ((static_cast<unsigned>(rawId) & ~static_cast<unsigned>(CAN_SFF_MASK)) != 0) return 0;
    const int id = rawId;
    // These ranges hold the IDs a CANopen master sends: NMT, SYNC, TIME, receive PDOs and SDO
    // requests. Receiving one sets a serious failure. None of these IDs falls in a range decoded
    // below, so the frame itself still ends with 0.
    if (!allowAlienMessages) {
        const char* format = nullptr;
        if (id == 0) {
            format = "CANopen: Received alien NMT message (ID %d) - ABORT!";
        } else if (id == 0x80) {
            format = "CANopen: Received alien Sync message (ID %d) - ABORT!";
        } else if (id == 0x100) {
            format = "CANopen: Received alien TimeStamp message (ID %d) - ABORT!";
        } else if ((id >= 0x200 && id <= 0x280) || (id >= 0x300 && id <= 0x380) || (id >= 0x400 && id <= 0x480) ||
                   (id >= 0x500 && id <= 0x580) || (id >= 0x600 && id <= 0x700)) {
            format = "CANopen: Received alien PDO or SDO (ID %d) - ABORT!";
        }
        if (format != nullptr) {
            log->addFormat(format, id);
            log->set_seriousFailReason("79 alien CAN msg");
            log->set_opMode(OPMODE_SERIOUS_FAILURE);
        }
    }
    enum class Kind { TPDO, SDO, EMCY, Heartbeat } kind;
    int base = 0;
    // Sorts the frame by COB-ID, which is function code plus node number. For example, 0x283 &
    // 0x780 gives base 0x280 and node 3; 0x1FF gives base 0x180 and node 127. IDs with node number
    // 0 fall outside every range.
    if ((id >= 0x181 && id <= 0x1FF) || (id >= 0x281 && id <= 0x2FF) || (id >= 0x381 && id <= 0x3FF) ||
        (id >= 0x481 && id <= 0x4FF)) {
        kind = Kind::TPDO;
        base = id & 0x780;
    } else if (id >= 0x581 && id <= 0x5FF) {
        kind = Kind::SDO;
        base = 0x580;
    } else if (id >= 0x81 && id <= 0xFF) {
        kind = Kind::EMCY;
        base = 0x80;
    } else if (id >= 0x701 && id <= 0x77F) {
        kind = Kind::Heartbeat;
        base = 0x700;
    } else {
        return 0;
    }
    const int node = id - base;
    const int index = NodeRecord(node);
    // A frame from a node that no current record uses is ignored.
    if (index < 0 || index >= moduleTotal) return 0;
    jointData& record = joints[static_cast<size_t>(index)];
    CANopenRecordData& data402 = co[static_cast<size_t>(index)];
    // The length first: a frame of another length than its kind has is never decoded.
    int length = -1;  // any
    const char* what = "";
    switch (kind) {
        case Kind::Heartbeat: length = 1; what = "heartbeat"; break;
        case Kind::EMCY: length = 8; what = "emergency"; break;
        case Kind::SDO: length = 8; what = "SDO answer"; break;
        case Kind::TPDO:
            // Only the PDOs mapped at the connect are read; others (a drive's defaults while
            // PDOs are off or before the mapping) are not ours to judge.
            what = "PDO";
            if (!usePDOs) break;
            if (record.moduleType == 1) {
                if (base == HardwareProtocolCANopenPDO::kTPDO1 && data402.inputPdoMapped.load()) {
                    length = HardwareProtocolCANopenPDO::MappedBytes(data402.inputBytes);
                }
            } else if (base == HardwareProtocolCANopenPDO::kTPDO1 || base == HardwareProtocolCANopenPDO::kTPDO2 ||
                       base == HardwareProtocolCANopenPDO::kTPDO3) {
                length = 8;  // each maps two to four objects, 8 bytes in all
                // Before pdosConfigured, a wrong-length drive PDO is only counted, and the log
                // line is written once through unmappedPdoSaid. After configuration the same frame
                // goes to RejectAnswer below.
                if (dlc != length && !data402.pdosConfigured.load()) {
                    // A drive sends its own mapping (often the status word alone) until the
                    // connect maps ours: expected at every start, so said once, not per frame.
                    CountRejectedAnswer();
                    if (!unmappedPdoSaid.exchange(true)) {
                        log->addFormat("CANopen: PDOs of %d bytes on CAN ID 0x%X and the like come before the "
                                       "connect maps the drives' PDOs: not read until then (said once)",
                                       dlc, static_cast<unsigned>(id));
                    }
                    return 1;
                }
            }
            break;
    }
    // A wrong length is counted and reported by RejectAnswer, and the frame is not decoded, so it
    // does not refresh lastFrameTimeUs.
    if (length >= 0 && dlc != length) {
        RejectAnswer(id, dlc, length, "CANopen", what);
        return 1;
    }
    switch (kind) {
        case Kind::Heartbeat: {
            // The state is the low 7 bits of the single data byte. Admit is keyed by node and
            // state together; for example, node 3 reaching state 5 gives 0x305. The log may then
            // hold back repeats, but nmtState is updated either way.
            const std::uint8_t state = data[0] & 0x7F;
            if (state != data402.nmtState.load()) {
                if (nmtStateLog.Admit((static_cast<std::uint64_t>(node) << 8) | state)) {
                    log->addFormat("CANopen: Device %d changed state to %s", node, NmtStateText(state));
                }
                data402.nmtState = state;
            }
            break;
        }
        case Kind::EMCY:
            // After an emergency, the error register is asked for again (0x1001, the object
            // RequestErrorsErrorRegister polls), so the value TranslateJointErrorCode reads is
            // refreshed.
            sdo.ParseEmergency(record, data402, node, data);
            sdo.RequestSDO(node, 0x1001, 0);
            break;
        case Kind::TPDO:
            if (usePDOs) {
                if (record.moduleType == 0) {
                    pdo.ParsePDO(record, data402, base, node, data, time);
                    if (base == HardwareProtocolCANopenPDO::kTPDO1) {
                        // Every transmit PDO 1 passes here: one per SYNC the drive answered.
                        record.positionAnswers = record.positionAnswers.load() + 1;
                        WatchPosition(index, record.measured.load(), ToMicroSec(time), record.positionAnswers.load(),
                                      "CANopen");
                        record.positionAnswerUs = ToMicroSec(time);
                    }
                } else if (record.moduleType == 1) {
                    // Only records of type 0 (drives) and type 1 (I/O modules) are parsed. A PDO
                    // from a record of any other type is still counted as traffic below.
                    pdo.ParseDIOPDO(record, data402, base, node, data, time);
                }
            }
            break;
        case Kind::SDO:
            // A first data byte of 0x80 is an SDO abort. It goes to OnSDOAbort and is then still
            // passed to ParseSDOAnswer.
            if (data[0] == 0x80) OnSDOAbort(index, node, data);
            sdo.ParseSDOAnswer(record, data402, node, data, time);
            // The position polled without PDOs: when it came, for the following-error watch.
            if (record.moduleType == 0 && data[0] != 0x80 && data[1] == 0x64 && data[2] == 0x60) {
                record.positionAnswerUs = ToMicroSec(time);
            }
            break;
    }
    // Any frame decoded this far counts as traffic: it resets the silence count that
    // GetConnectionStatus checks.
    lastFrameTimeUs.store(ToMicroSec(time));
    silenceCount.store(0);
    return 1;
}

// --- NMT, communication, connect ---

void HardwareProtocolCANopen::EnableCommunication() { communicationActive.store(true); }

// Waits one cycle only if communication was on, so a cycle that had already read the flag can
// finish before the caller goes on.
void HardwareProtocolCANopen::DisableCommunication() {
    if (communicationActive.exchange(false)) wait(cycleTime);
}

// NMT frames go on ID 0 with the command byte first and the node second. Node 0 addresses every
// node. The 50 ms wait after each command comes before anything else is sent.
void HardwareProtocolCANopen::SendNMT(int node, NMTFunction function) {
    if (node == 0) {
        Log()->addFormat("CANopen: NMT-Request %s for all devices", NMTFunctionToString(function));
    } else {
        Log()->addFormat("CANopen: NMT-Request %s for device %d", NMTFunctionToString(function), node);
    }
    const unsigned char frame[2] = {static_cast<unsigned char>(function), static_cast<unsigned char>(node)};
    canInterface.WriteMessage(0, 2, frame);
    if (debugOutput) std::printf("NMT ID: 0x%02X cmd: 0x%02X\n", node, static_cast<unsigned>(function));
    wait(50);
}

// Always formats eight data bytes whatever the length, so data must point to at least 8 bytes.
std::string HardwareProtocolCANopen::MsgToString(int id, int length, const unsigned char* data, long time) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "CANmsg - ID: %d Length: %d Data: 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X   Time: %ld",
                  id, length, data[0], data[1], data[2], data[3], data[4], data[5], data[6], data[7], time);
    return text;
}

// A zero-length frame on 0x80. syncSent tells the next SetJoints that a SYNC went out, which
// decides whether the I/O modules' answers are expected.
void HardwareProtocolCANopen::SendSync() {
    if (!communicationActive.load()) return;
    const unsigned char none[1] = {0};
    canInterface.WriteMessage(0x80, 0, none);
    syncSent.store(true);
}

// Clears what a previous connect left behind. This includes the name and firmware text, because
// Connect's read loop decides from these characters whether to ask for the next one.
void HardwareProtocolCANopen::ClearRecordForConnect(int index) {
    jointData& record = joints[static_cast<size_t>(index)];
    CANopenRecordData& c = co[static_cast<size_t>(index)];
    record.statusFlag = 0;
    record.enabled = 0;
    record.errorTextCode = kErrorTextNotAvailable;
    c.requestedProfile = 0;
    c.referencingState = 0;
    c.lastHomingBits = 0;
    record.referenced = 0;
    c.deviceName.Clear();
    c.firmware.Clear();
    c.parameterAborted = false;
    c.parameterAbortObject = 0;
    c.parameterAbortCode = 0;
}

// The highest node ID this protocol accepts, the same bound as the 1..127 checks above.
int HardwareProtocolCANopen::HighestModuleCanId() const { return 127; }

// A node's COB-IDs are the function codes plus its number: two nodes share one only when
// they share the number.
std::vector<HardwareProtocol::CanFrameUse> HardwareProtocolCANopen::ModuleFrameIds(ModuleRole, int canId) const {
    return {{canId, ""}};
}

void HardwareProtocolCANopen::Connect() {
    LogSingleton* log = Log();
    log->add("CANopen: connecting");
    // Communication stays off during the whole set-up, so SendSync and SetJoints send nothing
    // until something calls EnableCommunication.
    communicationActive.store(false);
    linkFlag.store(false);
    lastFrameTimeUs.store(0);
    silenceCount.store(0);
    // Clears all kMaxRecords, not just moduleTotal.
    for (int i = 0; i < kMaxRecords; ++i) ClearRecordForConnect(i);
    ClearAnswerWatch();
    for (auto& due : disableDueUs) due.store(0);
    // Tries to open the interface only if it is closed. If it still is not open, Connect returns
    // with nothing set up.
    if (!canInterface.IsConnected()) canInterface.Connect();
    if (!canInterface.IsConnected()) {
        log->add("CANopen: No connection!");
        return;
    }
    log->add("CANopen: Connection succeeded");
    wait(100);
    // Drives left enabled by an earlier run are switched off before anything else: the
    // profile set-up below then finds them off and leaves them so until the operator
    // enables them.
    DisableDrives();
    connectCount.fetch_add(1);
    const int nonDIO = moduleTotal - dioModuleCount;
    // Sent only to the records before the I/O block, with the value 1000 in object 0x1017 subindex
    // 0.
    for (int i = 0; i < nonDIO; ++i) sdo.SendSDO(joints[static_cast<size_t>(i)].canId, 0x1017, 0, 1000u);
    wait(5);
    // Reads the device name (0x1008) and firmware (0x100A) text one character per request, with
    // k+1 as the subindex. A request is sent only while the previous character was not NUL. For
    // "AB", k = 0, 1, 2 ask and k = 3 stops. The 3 ms waits let each answer arrive before the next
    // check.
    for (int k = 0; k < CANopenText::kLength - 1; ++k) {
        for (int i = 0; i < moduleTotal; ++i) {
            const int node = joints[static_cast<size_t>(i)].canId;
            const CANopenRecordData& c = co[static_cast<size_t>(i)];
            if (k == 0 || c.deviceName.At(k - 1) != '\0') {
                sdo.RequestSDO(node, 0x1008, k + 1);
                wait(3);
            }
            if (k == 0 || c.firmware.At(k - 1) != '\0') {
                sdo.RequestSDO(node, 0x100A, k + 1);
                wait(3);
            }
        }
    }
    // Asks object 0x3202 only of the robot joints, not of external axes or modules.
    for (int i = 0; i < robotJointCount; ++i) {
        sdo.RequestSDO(joints[static_cast<size_t>(i)].canId, 0x3202, 0);
        wait(3);
    }
    for (int i = 0; i < moduleTotal; ++i) {
        const CANopenRecordData& c = co[static_cast<size_t>(i)];
        log->addFormat("CANopen: Device ID: %d Name: '%s' Firmware '%s'", joints[static_cast<size_t>(i)].canId,
                       c.deviceName.Str().c_str(), c.firmware.Str().c_str());
    }
    // Downloads the parameter file for this robot type. The 100 ms wait lets the answers arrive
    // before parameterWatch ends.
    InitCANopenParameterFile(robotType);
    wait(100);
    // The parameters' answers are in by now; later downloads of the same objects (homing) are
    // no part of them.
    parameterWatch.End();
    // Sends start-remote-node to every node at once, then waits 2 s before reading control and
    // status words.
    SendNMT(0, NMTEnterOperational);
    wait(2000);
    RequestControlWord();
    wait(10);
    RequestStatusWord();
    wait(10);
    // InitProfileMotors(false) sets up the drives' profiles, then InitProfileIO sets up the I/O
    // modules. This comes last, after the state words have been requested.
    InitProfileMotors(false);
    InitProfileIO();
}

void HardwareProtocolCANopen::Disconnect() {
    linkFlag.store(false);
    if (canInterface.IsConnected()) canInterface.Disconnect();
}

// silenceCount rises in SetJoints for each call that sees no decoded frame for longer than
// kSilenceMs. Past kSilentCyclesLimit the interface is closed once and the count restarts.
bool HardwareProtocolCANopen::GetConnectionStatus() {
    if (silenceCount.load() > kSilentCyclesLimit) {
        silenceCount.store(0);
        Log()->add("CANopen: Connection timed out, disconnecting");
        Disconnect();
    }
    return canInterface.IsConnected();
}

// --- Requests ---

void HardwareProtocolCANopen::RequestStatusWord() {
    // Spaces the requests 3 ms apart, covering every record before the I/O block.
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) {
        RequestStatusWord(i);
        wait(3);
    }
}

void HardwareProtocolCANopen::RequestStatusWord(int record) {
    // ValidRecord guards the index. The answer is decoded in ReceiveCallback, not here.
    if (!ValidRecord(record)) return;
    sdo.RequestSDO(joints[static_cast<size_t>(record)].canId, 0x6041, 0);
}

void HardwareProtocolCANopen::RequestControlWord() {
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) {
        sdo.RequestSDO(joints[static_cast<size_t>(i)].canId, 0x6040, 0);
        wait(3);
    }
}

void HardwareProtocolCANopen::RequestActualProfiles() {
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) sdo.RequestSDO(joints[static_cast<size_t>(i)].canId, 0x6061, 0);
    wait(5);
}

// Records with node ID 0 are skipped. GapMS, if above 0, spaces the requests.
void HardwareProtocolCANopen::RequestPosition() {
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) {
        const int node = joints[static_cast<size_t>(i)].canId;
        if (node == 0) continue;
        sdo.RequestSDO(node, 0x6064, 0);
        if (gap > 0.0f) wait(gap);
    }
}

void HardwareProtocolCANopen::RequestTemperatures() {
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) sdo.RequestSDO(joints[static_cast<size_t>(i)].canId, 0x4014, 3);
}

void HardwareProtocolCANopen::RequestCurrents() {
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) {
        const int node = joints[static_cast<size_t>(i)].canId;
        // Bit 0 of motorDriveSubmode selects the subindex pair of 0x2039: 1 and 2 when set, 3 and
        // 4 otherwise.
        const bool closedLoop = (co[static_cast<size_t>(i)].motorDriveSubmode.load() & 1u) != 0;
        sdo.RequestSDO(node, 0x2039, closedLoop ? 1 : 3);
        sdo.RequestSDO(node, 0x2039, closedLoop ? 2 : 4);
    }
}

void HardwareProtocolCANopen::RequestErrorsErrorCount() {
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) sdo.RequestSDO(joints[static_cast<size_t>(i)].canId, 0x1003, 0);
}

void HardwareProtocolCANopen::RequestErrorsErrorRegister() {
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) sdo.RequestSDO(joints[static_cast<size_t>(i)].canId, 0x1001, 0);
}

// Without PDOs, fresh values are requested by SDO first. The average below then uses the values
// already stored, since the answers arrive later.
void HardwareProtocolCANopen::ReadVoltagePower() {
    const int nonDIO = moduleTotal - dioModuleCount;
    if (!usePDOs) {
        for (int i = 0; i < nonDIO; ++i) sdo.RequestSDO(joints[static_cast<size_t>(i)].canId, 0x4014, 1);
    }
    double sum = 0.0;
    int n = 0;
    // Values of 0.1 or less count as "not reported" and are left out. For example, 24.0, 23.8 and
    // 0 average to 23.9 and are stored as 23900. With no value reported, 0 is stored.
    for (int i = 0; i < nonDIO; ++i) {
        const float v = co[static_cast<size_t>(i)].supplyVoltage.load();
        if (v > 0.1f) {
            sum += v;
            ++n;
        }
    }
    supplyVoltage.store(n > 0 ? SaturateToInt32(sum / n * 1000.0) : 0);
}

// --- State walk ---

void HardwareProtocolCANopen::SendControlWord(int record, std::uint16_t controlword) {
    // Records every controlword sent. The halt logic, Operating and the bit-4 edges in
    // SetJointsRecord all build on lastControlword.
    sdo.SendSDO(joints[static_cast<size_t>(record)].canId, 0x6040, 0, controlword);
    co[static_cast<size_t>(record)].lastControlword = controlword;
}

// Walks the drive state machine one step at a time, with 50 ms between steps. For example, from
// switch_on_disabled to operation_enabled it sends 0x06, then 0x07, then 0x0F. current is advanced
// on each successful send, not re-read from the drive, and the final status request refreshes it.
bool HardwareProtocolCANopen::SetControlWord(int record, ControlWordStatus target) {
    if (!ValidRecord(record)) return false;
    LogSingleton* log = Log();
    const int node = joints[static_cast<size_t>(record)].canId;
    // RefuseEnable can block an enable before anything is sent. A refusal returns false without a
    // walk.
    if (target == ControlWordOperationEnabled && RefuseEnable(record, "Enable")) return false;
    ControlWordStatus current = RecordStatus(record);
    if (current == target) {
        log->addFormat("CANopen: Joint %d: Ignoring requested state change from %s to %s", node,
                       ControlWordStatusToString(current), ControlWordStatusToString(target));
        return true;
    }
    log->addFormat("CANopen: Joint %d: Requested state change from %s to %s", node, ControlWordStatusToString(current),
                   ControlWordStatusToString(target));
    // Asking for quick stop from any state other than operation enabled is only logged. The walk
    // still goes on.
    if (target == ControlWordQuickStopActive && current != ControlWordOperationEnabled) {
        log->addFormat("CANopen: Requested invalid state change from %s to %s", ControlWordStatusToString(current),
                       ControlWordStatusToString(target));
    }
    bool ok = true;
    // Every walk ends within four steps; the bound only guards against a cycle.
    for (int steps = 0; current != target && ok && steps < 8; ++steps) {
        ControlWordStatus next = target;
        switch (current) {
            case ControlWordFault: next = ControlWordSwitchOnDisabled; break;
            // From quick stop, every walk passes through operation enabled first.
            case ControlWordQuickStopActive: next = ControlWordOperationEnabled; break;
            case ControlWordSwitchOnDisabled:
                next = (target == ControlWordSwitchedOn || target == ControlWordOperationEnabled)
                           ? ControlWordReadyToSwitchOn
                           : target;
                break;
            case ControlWordReadyToSwitchOn:
                next = target == ControlWordOperationEnabled ? ControlWordSwitchedOn : target;
                break;
            default: next = target; break;
        }
        // A walk towards operation enabled ends when the e-stop opens meanwhile.
        if (target == ControlWordOperationEnabled && CommandAborted()) break;
        ok = SetControlWordApplyState(record, current, next);
        if (ok) current = next;
        if (target == ControlWordOperationEnabled) {
            // While walking towards an enable, the wait itself also ends the walk if the command
            // is aborted.
            if (!WaitUnlessAborted(50)) break;
        } else {
            wait(50);
        }
    }
    // Asked even after a failed or aborted walk, so errorTextCode catches up with what the drive
    // really did.
    RequestStatusWord(record);
    return ok;
}

bool HardwareProtocolCANopen::SetControlWordApplyState(int record, ControlWordStatus from, ControlWordStatus to) {
    LogSingleton* log = Log();
    const int node = joints[static_cast<size_t>(record)].canId;
    CANopenRecordData& c = co[static_cast<size_t>(record)];
    log->addFormat("CANopen: Joint %d: Changing state from %s to %s", node, ControlWordStatusToString(from),
                   ControlWordStatusToString(to));
    // Fault reset sends 0x00 and then 0x80, so bit 7 rises, with 50 ms after each.
    if (to == ControlWordSwitchOnDisabled && from == ControlWordFault) {
        log->addFormat("CANopen: Joint %d: Fault reset from status word 0x%02X", node, c.statusword.load());
        SendControlWord(record, 0x00);
        wait(50);
        SendControlWord(record, 0x80);
        wait(50);
        return true;
    }
    if (to == ControlWordSwitchOnDisabled) {
        SendControlWord(record, 0x00);
        return true;
    }
    if (to == ControlWordReadyToSwitchOn &&
        (from == ControlWordSwitchOnDisabled || from == ControlWordSwitchedOn || from == ControlWordOperationEnabled)) {
        SendControlWord(record, 0x06);
        return true;
    }
    if (to == ControlWordSwitchedOn && (from == ControlWordReadyToSwitchOn || from == ControlWordOperationEnabled)) {
        // For a drive without the FIR-v1650 firmware that is in interpolated position mode,
        // leaving operation enabled for switched on sends 0x00 instead of 0x07. The walk still
        // records switched_on.
        const bool disableFirst = !IsFirmware1650(record) && from == ControlWordOperationEnabled &&
                                  c.requestedProfile.load() == CANopenProfileIPO;
        SendControlWord(record, disableFirst ? 0x00 : 0x07);
        return true;
    }
    if (to == ControlWordOperationEnabled && from == ControlWordSwitchedOn) {
        SendControlWord(record, 0x0F);
        return true;
    }
    // Sends 0x0B and then, 100 ms later, 0x0F.
    if (to == ControlWordOperationEnabled && from == ControlWordQuickStopActive) {
        SendControlWord(record, 0x0B);
        log->addFormat("CANopen: Joint %d: Quick stop reset via operation_enabled from status word 0x%02X", node,
                       c.statusword.load());
        wait(100);
        SendControlWord(record, 0x0F);
        return true;
    }
    // From operation enabled, any target not handled above gets 0x02.
    if (from == ControlWordOperationEnabled) {
        SendControlWord(record, 0x02);
        return true;
    }
    // The only case that returns false, and it ends the walk in SetControlWord.
    log->add("CANopen: tried invalid state change from {0} to {1}");
    return false;
}

// --- Commands ---

void HardwareProtocolCANopen::EnableMotors(bool enable) {
    // Enabling stops at the first record where a command abort is seen. Drives enabled before that
    // stay enabled.
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) {
        if (joints[static_cast<size_t>(i)].canId == 0) continue;
        if (enable && CommandAborted()) return;  // the e-stop opened: no further drive is enabled
        ControlWordStatus target = ControlWordOperationEnabled;
        if (!enable && IsFirmware1650(i)) target = ControlWordSwitchedOn;
        SetControlWord(i, target);
    }
}

// Sends shutdown (0x06) to each drive record with a node ID, without waiting or reading its state.
// Connect calls this before its own set-up.
void HardwareProtocolCANopen::DisableDrives() {
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) {
        if (joints[static_cast<size_t>(i)].canId == 0 || joints[static_cast<size_t>(i)].moduleType != 0) continue;
        SendControlWord(i, 0x06);
    }
}

void HardwareProtocolCANopen::DisableDrive(int record) {
    if (!ValidRecord(record) || record >= moduleTotal - dioModuleCount) return;
    const jointData& r = joints[static_cast<size_t>(record)];
    // Disable operation: switched on, the power stage is off and the status reads it as not
    // enabled (ready to switch on would still read as enabled), so the loop can take over
    // where the drive stands, and an enable walks on from there.
    if (r.canId != 0 && r.moduleType == 0) SendControlWord(record, 0x07);
}

// False with no robot joints. Otherwise every record before the I/O block must have enabled 1 and
// be answering.
bool HardwareProtocolCANopen::GetMotorEnabled() {
    if (robotJointCount == 0) return false;
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) {
        const jointData& record = joints[static_cast<size_t>(i)];
        if (record.enabled.load() != 1 || record.notAnswering.load() != 0) return false;
    }
    return true;
}

// For records in velocity or cyclic velocity mode only: sets the halt bit on top of the last
// controlword, then writes target velocity 0 by SDO.
void HardwareProtocolCANopen::HaltVelocityModeJoints() {
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) {
        const int node = joints[static_cast<size_t>(i)].canId;
        const std::int32_t requested = co[static_cast<size_t>(i)].requestedProfile.load();
        if (node == 0 || (requested != CANopenProfileVelocity && requested != CANopenProfileCSV)) continue;
        SendControlWord(i, static_cast<std::uint16_t>(co[static_cast<size_t>(i)].lastControlword.load() | 0x100));
        sdo.SendSDO(node, 0x60FF, 0, 0u);
    }
}

// True if any drive record with a node ID still has a homing profile requested.
bool HardwareProtocolCANopen::LeftInReferencingMode() const {
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) {
        if (joints[static_cast<size_t>(i)].canId == 0) continue;
        const std::int32_t requested = co[static_cast<size_t>(i)].requestedProfile.load();
        if (requested == CANopenProfileHoming || requested == CANopenProfileHomingSetToZero) return true;
    }
    return false;
}

// Clears value faults and releases "not answering" only where AnswerAge shows fresh answers. It
// then halts velocity joints and refreshes profile and position, each with a 10 ms wait, so the
// positions compared below are current.
void HardwareProtocolCANopen::ResetError() {
    ClearValueFaults();
    // A drive not answering stays so until its answers are back.
    for (int i = 0; i < moduleTotal - dioModuleCount; ++i) {
        ReleaseAnswering(i, AnswerAge(i));
        disableDueUs[static_cast<size_t>(i)].store(0);
    }
    HaltVelocityModeJoints();
    wait(10);
    RequestActualProfiles();
    wait(10);
    RequestPosition();
    wait(10);
    const int nonDIO = moduleTotal - dioModuleCount;
    ClearPositionFaults(false);
    ClearFollowingErrors();
    for (int i = 0; i < nonDIO; ++i) {
        jointData& record = joints[static_cast<size_t>(i)];
        // An enabled drive is never sent more than one cycle's motion: where its position and
        // its set-point disagree by more, the set-point stays and the joint is in error.
        const float maxStep = MaxCycleStep(i);
        // The tolerance is ten cycle steps plus one count. For example, maxStep 0.5 and GearScale
        // 1000 give 5 + 0.001; measured 10 against set-point 4 differs by 6, so the joint gets a
        // set-point mismatch fault and keeps its set-point.
        const float disagreement = std::fabs(record.measured.load() - record.setPoint.load());
        const float count = record.GearScale != 0.0f ? 1.0f / std::fabs(record.GearScale) : 0.0f;
        if (record.positionFault.load() == PositionFaultSetPointMismatch ||
            (record.enabled.load() == 1 && maxStep > 0.0f && disagreement > 10.0f * maxStep + count)) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "CANopen: joint %d (node %d) at %.2f but set to %.2f: not taken over, in error until the "
                          "drives are disabled and enabled",
                          i, record.canId, static_cast<double>(record.measured.load()),
                          static_cast<double>(record.setPoint.load()));
            SetPositionFault(i, PositionFaultSetPointMismatch, line);
            continue;
        }
        // Takes the drive's position over as its set-point, so the next cycle sends no jump.
        record.setPoint = record.measured.load();
        // A reset that enables nothing (the e-stop open, the exit) leaves each drive's
        // profile and interpolation as they are: rewriting them would make the cycle arm the
        // interpolation again.
        if (CommandAborted()) continue;
        // Converts to drive counts. For example, set-point 12.5 with GearScale 1000 and GearZero
        // 500 gives 13000 counts.
        const double target = static_cast<double>(record.setPoint.load()) * record.GearScale + record.GearZero;
        // The drive's target is 32 bits: a position that does not fit is not sent.
        if (!AcceptValue(record, target, kInt32Limit, "CANopen", "position taken over", "counts")) continue;
        const int counts = SaturateToInt32(target);
        const std::int32_t requested = co[static_cast<size_t>(i)].requestedProfile.load();
        // For interpolated position, writes 0 and then 1 to 0x60C4 subindex 6 with 5 ms between.
        // It then writes the position to 0x60C1 subindex 1, where SetJointsRecord sends set-points
        // without PDOs. For cyclic position, the target goes to 0x607A.
        if (requested == CANopenProfileIPO) {
            sdo.SendSDO(record.canId, 0x60C4, 6, 0u);
            wait(5);
            sdo.SendSDO(record.canId, 0x60C4, 6, 1u);
            sdo.SendSDO(record.canId, 0x60C1, 1, static_cast<unsigned>(counts));
        } else if (requested == CANopenProfileCSP) {
            sdo.SendSDO(record.canId, 0x607A, 0, static_cast<unsigned>(counts));
        }
    }
    // The profiles are set up again only if no command abort came during the reset.
    if (!CommandAborted()) InitProfileMotors(true);
}

void HardwareProtocolCANopen::ReferenceSingleJoint(int joint) {
    // Only axis modules among the robot joints and external axes can be referenced.
    if (joint < 0 || joint >= robotJointCount + externalAxisCount || !IsAxisModule(joint)) return;
    jointData& record = joints[static_cast<size_t>(joint)];
    // Clears the flags and any pending disable, so WatchReferencing treats this as a new search.
    record.referenced = 0;
    record.referenceSent = 0;
    record.referencing = 1;
    record.referencingFailed = 0;
    disableDueUs[static_cast<size_t>(joint)].store(0);
    Log()->addFormat("CANopen: Starting to reference joint %d", record.canId);
    // The loop's SYNC and PDOs go on meanwhile (the e-stop input stays read); the joint gets
    // no set-point while its profile is not the cyclic one.
    SetControlWord(joint, ControlWordSwitchedOn);
    // Each wait ends early if the command is aborted. The homing set-up and the start command
    // (0x1F, enable plus bit 4) go out only if no abort came in between. StartReferencingWatch
    // runs just before the start command.
    if (WaitUnlessAborted(5)) {
        co[static_cast<size_t>(joint)].referencingState = 3;
        InitJointForHoming(joint);
        SetControlWord(joint, ControlWordOperationEnabled);
        if (WaitUnlessAborted(500)) {
            StartReferencingWatch(joint);  // the time limit runs from the start of the search
            SendControlWord(joint, 0x1F);
        }
    }
    // The e-stop opened: halted (again) after the last frame that went out.
    if (CommandAborted()) StopHomingDrive(joint, "e-stop open", MonotonicMicroSec());
}

// Communication is off while the drive is switched on and sent 0x17, so no cycle sends set-points
// in between.
void HardwareProtocolCANopen::SetToZeroPos(int joint) {
    if (joint < 0 || joint >= robotJointCount + externalAxisCount || !ValidRecord(joint)) return;
    jointData& record = joints[static_cast<size_t>(joint)];
    record.referenced = 1;
    RestartPositionWatch(joint);  // its position is set anew
    Log()->add("CANopen: Setting joint to zero ", joint);
    DisableCommunication();
    SetControlWord(joint, ControlWordSwitchedOn);
    wait(5);
    InitJointForHomingSetToZero(joint);
    SendControlWord(joint, 0x17);
    co[static_cast<size_t>(joint)].referencingState = 3;
    record.referenced = 1;
    bool all = true;
    const int nonDIO = moduleTotal - dioModuleCount;
    // The global flag is true only when every record before the I/O block is referenced.
    for (int i = 0; i < nonDIO; ++i) all = all && joints[static_cast<size_t>(i)].referenced.load() != 0;
    referenced.store(all);
    EnableCommunication();
}

void HardwareProtocolCANopen::ReferenceReset() {
    // Resets the first nine records whatever moduleTotal is, and sets their referencingState to 2.
    for (int i = 0; i < 9; ++i) {
        co[static_cast<size_t>(i)].referencingState = 2;
        joints[static_cast<size_t>(i)].referenced = 0;
        joints[static_cast<size_t>(i)].referencing = 0;
        joints[static_cast<size_t>(i)].referencingFailed = 0;
    }
    referenced.store(false);
}

// Halts each drive that is referencing or has a reference command pending. The time comes from
// MonotonicMicros.
void HardwareProtocolCANopen::StopReferencing() {
    const std::int64_t now = MonotonicMicros();
    for (int i = 0; i < moduleTotal - dioModuleCount; ++i) {
        const jointData& record = joints[static_cast<size_t>(i)];
        if (record.canId != 0 && (record.referencing.load() != 0 || record.referenceSent.load() != 0)) {
            StopHomingDrive(i, "e-stop open", now);
        }
    }
}

void HardwareProtocolCANopen::StopHomingDrive(int i, const char* reason, std::int64_t nowUs) {
    CANopenRecordData& c = co[static_cast<size_t>(i)];
    // Sets the halt bit on the last controlword; for example, 0x1F becomes 0x11F. The drive is
    // disabled kHaltSettleUs later by WatchReferencing, and referencingState 7 marks it for that
    // loop.
    SendControlWord(i, static_cast<std::uint16_t>(c.lastControlword.load() | kHaltBit));
    disableDueUs[static_cast<size_t>(i)].store(nowUs + kHaltSettleUs);
    c.referencingState = 7;
    FailReferencing("CANopen", i, reason);
}

void HardwareProtocolCANopen::WatchReferencing(std::int64_t nowUs) {
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) {
        // The due time is checked for every drive record before the referencing filter below, so a
        // drive that has since stopped referencing is still disabled.
        const std::int64_t due = disableDueUs[static_cast<size_t>(i)].load();
        if (due != 0 && nowUs >= due) {
            // Disabled as a fault leaves it: switch on disabled, enabled again by a reset.
            disableDueUs[static_cast<size_t>(i)].store(0);
            SendControlWord(i, 0x00);
        }
        const jointData& record = joints[static_cast<size_t>(i)];
        if ((record.referencing.load() == 0 && record.referenceSent.load() == 0) || record.referenced.load() != 0) {
            continue;
        }
        // State 7, whether set by a stop or by a homing answer, goes through StopHomingDrive.
        // Otherwise a search that has run past the timeout is stopped with its limit in seconds.
        if (co[static_cast<size_t>(i)].referencingState.load() == 7) {
            StopHomingDrive(i, "homing error", nowUs);
        } else if (ReferencingOverdue(i, nowUs)) {
            char reason[48];
            std::snprintf(reason, sizeof reason, "homing not finished within %d s", GetReferencingTimeoutMs() / 1000);
            StopHomingDrive(i, reason, nowUs);
        }
    }
}

// Clears the referencing flags of each record that is referenced. With no records before the I/O
// block, the global flag becomes true.
void HardwareProtocolCANopen::CheckHomingFinished() {
    bool all = true;
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) {
        jointData& record = joints[static_cast<size_t>(i)];
        const bool isReferenced = record.referenced.load() != 0;
        if (isReferenced) {
            if (record.referencing.load() != 0) record.referencing = 0;
            if (record.referenceSent.load() != 0) record.referenceSent = 0;
        }
        all = all && isReferenced;
    }
    referenced.store(all);
}

// --- Cyclic exchange ---

namespace {

// The last controlword commanded operation enabled (not a shut-down or switch-off a command
// sent since): only then does the cycle raise the bits of its profile's set-points.
bool Operating(std::uint16_t controlword) { return (controlword & 0x0Fu) == 0x0Fu; }

}  // namespace

// The length WatchInputAnswer expects: the mapped input bytes of the PDO with PDOs on, 8 for an
// SDO answer without.
int HardwareProtocolCANopen::InputAnswerLength(int i) const {
    // A PDO of the input bytes mapped, or an SDO answer.
    return usePDOs ? HardwareProtocolCANopenPDO::MappedBytes(co[static_cast<size_t>(i)].inputBytes) : 8;
}

// Looks up the last frame on 0x180 plus the node ID (transmit PDO 1) with PDOs on, or on the SDO
// answer ID without. The age is what ReadLastMessage returns for it.
std::int32_t HardwareProtocolCANopen::AnswerAge(int i) {
    int dlc = 0;
    unsigned char data[8];
    const int base = usePDOs ? 0x180 : HardwareProtocolCANopenSDO::kAnswerBase;
    return ReadLastMessage(base + joints[static_cast<size_t>(i)].canId, &dlc, data);
}

void HardwareProtocolCANopen::SetJointsRecord(int i, const DataTypes::RobotState& target) {
    jointData& record = joints[static_cast<size_t>(i)];
    CANopenRecordData& c = co[static_cast<size_t>(i)];
    const int node = record.canId;
    // The set-point in drive counts, as in ResetError. The velocity profiles use the joint
    // velocity instead.
    const double counts = static_cast<double>(record.setPoint.load()) * record.GearScale + record.GearZero;
    const std::int32_t requested = c.requestedProfile.load();
    switch (requested) {
        case CANopenProfilePosition: {
            // Profile position has no receive PDO: its set-points always go by SDO. The drive
            // takes the target on a rising edge of bit 4, spread over two cycles rather than
            // with a wait in the cycle: bit 4 (and the halt) low and the target in one, bit 4
            // high in the next, so that the drive has had a cycle to take the target in. A
            // halt or a raised bit 4 another command left meanwhile starts the pair again.
            const std::uint16_t controlword = c.lastControlword.load();
            // low means bit 4 and the halt bit are both clear. For example, with setJointsCalls 10
            // and controlword 0x1F, call 10 sends 0x0F and notes 10, call 11 sends 0x1F, and call
            // 12 starts the pair again. Each target thus gets a rising edge every two cycles.
            const bool low = (controlword & 0x110u) == 0;
            if (!Operating(controlword)) {
                // A command is switching the drive (off): its controlword stays untouched.
                c.positionTargetCall = 0;
            } else if (low && c.positionTargetCall != 0 && c.positionTargetCall + 1 == setJointsCalls) {
                SendControlWord(i, static_cast<std::uint16_t>(controlword | 0x10u));
                c.positionTargetCall = 0;
            } else {
                if (!low) SendControlWord(i, static_cast<std::uint16_t>(controlword & ~0x110u));
                c.positionTargetCall = setJointsCalls;
            }
            // The target object always holds the latest set-point.
            sdo.SendSDO(node, 0x607A, 0, static_cast<unsigned>(SaturateToInt32(counts)));
            break;
        }
        case CANopenProfileIPO: {
            // The interpolation starts on a rising edge of bit 4, taken over cycles rather than
            // with a wait in the cycle: bit 4 (and the halt) low in one cycle, bit 4 high in the
            // next, and a few cycles for the drive's status word to report it before again.
            constexpr std::int32_t kStartCycles = 4;
            const std::uint16_t controlword = c.lastControlword.load();
            // raised means bit 4 is set and halt is clear. active adds status-word bit 12. While
            // bit 4 stays raised but the drive never reports active, the counter runs to 5, clears
            // bit 4 for a cycle and then raises it again.
            const bool raised = (controlword & 0x110) == 0x10;
            const bool active = (c.statusword.load() & 0x1000) != 0 && raised;
            bool raise = false;
            if (active || !Operating(controlword)) {
                // Interpolating, or a command is switching the drive (off): no controlword of
                // the cycle's.
                c.ipoStartCycles = 0;
            } else if (!raised || ++c.ipoStartCycles > kStartCycles) {
                // Raises only from a controlword with bit 4 and halt both clear. Otherwise this
                // cycle clears them and the next one raises.
                raise = (controlword & 0x110) == 0;
                if (!raise) SendControlWord(i, static_cast<std::uint16_t>(controlword & ~0x110u));
                c.ipoStartCycles = 0;
            }
            if (usePDOs) {
                pdo.SendPosPDO(record, c, counts);
            } else {
                sdo.SendSDO(node, 0x60C1, 1, static_cast<unsigned>(SaturateToInt32(counts)));
            }
            // Raised after the set-point has gone out, so the drive already holds a set-point when
            // the interpolation starts.
            if (raise) SendControlWord(i, static_cast<std::uint16_t>(controlword | 0x10u));
            break;
        }
        case CANopenProfileCSP:
            if (usePDOs) {
                pdo.SendPosPDO(record, c, counts);
            } else {
                sdo.SendSDO(node, 0x607A, 0, static_cast<unsigned>(SaturateToInt32(counts)));
            }
            break;
        case CANopenProfileVelocity:
        case CANopenProfileCSV: {
            const int slot = SetPointSlot(i);
            const float raw = slot >= 0 ? target.jointVel[slot] : 0.0f;
            const float limit = std::fabs(record.maxVelocity);
            // Clamps to plus or minus maxVelocity, then scales by the override percentage. For
            // example, raw 50, limit 30 and override 50 give 15. A record without a set-point slot
            // gets 0.
            const float v = std::min(std::max(raw, -limit), limit) * target.override / 100.0f;
            record.velocity = v;
            if (usePDOs) {
                pdo.SendVelPDO(record, c, v);
            } else {
                sdo.SendSDO(node, 0x60FF, 0, static_cast<unsigned>(SaturateToInt32(v)));
            }
            break;
        }
        default:
            // A profile not listed (homing or none requested) gets nothing sent and skips the gap
            // wait.
            return;
    }
    if (gap > 0.0f) wait(gap);
}

void HardwareProtocolCANopen::SetJoints(const DataTypes::RobotState& target) {
    // GetConnectionStatus may close the interface on silence before this check.
    if (!GetConnectionStatus() || !communicationActive.load()) return;
    // Counts only the cycles that went past the checks. The profile position pairing relies on
    // consecutive values.
    ++setJointsCalls;
    const int nonDIO = moduleTotal - dioModuleCount;
    const std::int64_t now = MonotonicMicroSec();
    BeginAnswerWatch(now);
    // The I/O modules answer a SYNC: by now that of the last cycle's SYNC is in, if one went.
    const int answerBase = usePDOs ? 0x180 : HardwareProtocolCANopenSDO::kAnswerBase;
    // With PDOs an I/O module is asked by the SYNC; without, by the SDO requests of every cycle.
    const bool inputsRequested = previousSyncSent || !usePDOs;
    const std::int64_t inputReference = InputWatchReferenceNs(answerBase, now);
    // syncSent is consumed here and becomes previousSyncSent for the next call. So the input watch
    // only counts on answers to a SYNC that has had a whole cycle.
    previousSyncSent = syncSent.exchange(false);
    for (int i = 0; i < moduleTotal; ++i) {
        jointData& record = joints[static_cast<size_t>(i)];
        const std::int32_t age = AnswerAge(i);
        // With PDOs, a record whose last PDO is kTPDOMaxAge old or more is marked dead and not
        // enabled, and this covers the I/O records too.
        if (usePDOs && age >= kTPDOMaxAge) {
            record.errorCode = canInterface.IsConnected() ? kModuleDead : kBusDead;
            record.enabled = 0;
        }
        if (i < nonDIO && record.canId != 0 && WatchAnswer(i, age, now)) LogNotAnswering("CANopen", i, age, now);
        if (record.moduleType == 1 && record.canId != 0) {
            WatchInputAnswer(i, answerBase + record.canId, InputAnswerLength(i), inputsRequested, inputReference,
                             "CANopen");
        }
    }
    // Compares in whole milliseconds. For example, a last frame at 1,000,000 µs and now 1,600,000
    // µs differ by 600 ms.
    if (now / 1000 - lastFrameTimeUs.load() / 1000 > kSilenceMs) silenceCount.fetch_add(1);
    if (syncGap > 0.0f) wait(syncGap);
    if (!usePDOs) {
        const int polled = robotJointCount + externalAxisCount;
        if (polled > 0) {
            // Without PDOs, one status word is asked per call, round-robin. For example, 6 joints
            // and 1 external axis are each asked every 7 calls. The index restarts if the count
            // has shrunk.
            if (statusPollIndex >= polled) statusPollIndex = 0;
            RequestStatusWord(statusPollIndex);
            statusPollIndex = (statusPollIndex + 1) % polled;
        }
    }
    CheckHomingFinished();
    WatchReferencing(now);
    bool ready = true;
    bool recordReady[kMaxRecords] = {};
    bool recordSilent[kMaxRecords] = {};
    for (int i = 0; i < nonDIO; ++i) {
        jointData& record = joints[static_cast<size_t>(i)];
        if (record.canId == 0) continue;
        const std::int32_t requested = co[static_cast<size_t>(i)].requestedProfile.load();
        const JointMode mode = record.jointMode.load();
        // A record is ready when it is enabled and answering and its requested profile fits its
        // mode. Position joints need the configured profile; velocity joints need velocity or
        // cyclic velocity.
        bool one = record.enabled.load() == 1 && record.notAnswering.load() == 0;
        if (mode == JointModePosition && requested != profile) one = false;
        if (mode == JointModeVelocity && requested != CANopenProfileVelocity && requested != CANopenProfileCSV) {
            one = false;
        }
        recordReady[i] = one;
        // Silent, but enabled at its last answer: it may still take set-points.
        recordSilent[i] = record.notAnswering.load() != 0 && record.enabled.load() == 1 &&
                          mode == JointModePosition && requested == profile;
        ready = ready && one;
    }
    // When any drive is not ready, velocity joints are halted. Position joints that are ready or
    // silent still get set-points, and the rest keep their last set-point with nothing sent.
    if (!ready) {
        HaltVelocityModeJoints();
        // A position drive that is ready keeps taking its set-points while another is set up
        // or in fault (the loop holds them, or brakes the ones that follow along the path):
        // an interpolating drive is never left without one. A silent one that was enabled is
        // sent the loop's braking too, not left to stop at its last set-point in one cycle.
        for (int i = 0; i < nonDIO; ++i) {
            if ((recordReady[i] || recordSilent[i]) &&
                joints[static_cast<size_t>(i)].jointMode.load() == JointModePosition) {
                const int slot = SetPointSlot(i);
                // A NaN in jointSet leaves the record's set-point as it is.
                if (slot >= 0 && !std::isnan(target.jointSet[slot])) {
                    joints[static_cast<size_t>(i)].setPoint = target.jointSet[slot];
                }
                SetJointsRecord(i, target);
            }
        }
    } else {
        for (int i = 0; i < nonDIO; ++i) {
            jointData& record = joints[static_cast<size_t>(i)];
            if (record.canId == 0) continue;
            // The record's set-point is the one its drive was last sent. A NaN set-point
            // holds it (the last one, or what a reset made it).
            const int slot = SetPointSlot(i);
            if (slot >= 0 && !std::isnan(target.jointSet[slot])) record.setPoint = target.jointSet[slot];
            SetJointsRecord(i, target);
        }
    }
    // Each joint held to the set-point it was last sent; one not sent any this cycle (not
    // ready) is not watched.
    for (int i = 0; i < nonDIO; ++i) {
        const jointData& record = joints[static_cast<size_t>(i)];
        if (record.canId == 0 || SetPointSlot(i) < 0) continue;
        SuperviseFollowing(i, record.setPoint.load(), now, record.positionAnswerUs.load(), recordReady[i], "CANopen");
    }
    for (int i = 0; i < moduleTotal; ++i) {
        const jointData& record = joints[static_cast<size_t>(i)];
        if (record.canId == 0 || record.moduleType != 1) continue;
        const CANopenRecordData& c = co[static_cast<size_t>(i)];
        if (usePDOs) {
            pdo.SendDIOPDO(record, c);
        } else {
            // Without PDOs, each output byte goes to 0x6200, subindex u+1, low byte first. For
            // example, outputs 0x0102 with 2 bytes send 0x02 to subindex 1 and 0x01 to subindex 2.
            // Input bytes are then requested from 0x6000. Both counts are clamped to 0..8.
            const int outBytes = std::min(std::max(c.outputBytes.load(), 0), 8);
            const std::uint64_t outputs = c.digitalOutputs.load();
            for (int u = 0; u < outBytes; ++u) {
                sdo.SendSDO(record.canId, 0x6200, u + 1, static_cast<unsigned>((outputs >> (8 * u)) & 0xFF));
            }
            const int inBytes = std::min(std::max(c.inputBytes.load(), 0), 8);
            for (int k = 0; k < inBytes; ++k) sdo.RequestSDO(record.canId, 0x6000, k + 1);
        }
        if (gap > 0.0f) wait(gap);
    }
    // Spreads slower polls over the cycles. Without PDOs, position, temperatures, currents and the
    // error register are polled at counts 20, 40, 60 and 100; the error count is polled at 80 in
    // any case. Each happens only if kSlowPollPeriod reaches that count. After kSlowPollPeriod the
    // counter restarts and the supply voltage is read.
    ++cycleCounter;
    if (!usePDOs) {
        if (cycleCounter == 20) RequestPosition();
        if (cycleCounter == 40) RequestTemperatures();
        if (cycleCounter == 60) RequestCurrents();
        if (cycleCounter == 100) RequestErrorsErrorRegister();
    }
    if (cycleCounter == 80) RequestErrorsErrorCount();
    if (cycleCounter > kSlowPollPeriod) {
        cycleCounter = 0;
        ReadVoltagePower();
    }
}

void HardwareProtocolCANopen::GetJoints(DataTypes::RobotState* state) {
    if (state == nullptr) return;
    for (int i = 0; i < robotJointCount && i < kMaxRobotJoints; ++i) {
        state->jointAct[i] = joints[static_cast<size_t>(i)].measured.load();
    }
    const int firstExternal = FirstRecord(ModuleRole::ExternalAxis);
    for (int e = 0; e < externalAxisCount && e < kMaxExternalAxes; ++e) {
        const jointData& record = joints[static_cast<size_t>(firstExternal + e)];
        // External axes fill jointAct from slot 6 on. A velocity-mode axis reports 0 rather than
        // its position.
        state->jointAct[6 + e] = record.jointMode.load() == JointModeVelocity ? 0.0f : record.measured.load();
    }
    const int firstGripper = FirstRecord(ModuleRole::Gripper);
    for (int g = 0; g < gripperCount && g < kMaxGrippers; ++g) {
        state->gripperHw[g] = joints[static_cast<size_t>(firstGripper + g)].measured.load();
    }
    const int firstPlatform = FirstRecord(ModuleRole::Platform);
    for (int p = 0; p < platformJointCount && p < kMaxPlatformJoints; ++p) {
        state->platformAct[p] = joints[static_cast<size_t>(firstPlatform + p)].measured.load();
    }
}

void HardwareProtocolCANopen::SetRailIO(int module, int bit, bool value) {
    // Changes only the stored 64-bit output word of the module. SetJoints sends it in its next
    // cycle.
    if (module < 0 || module >= dioModuleCount || bit < 0 || bit >= 64) return;
    CANopenRecordData& c = co[static_cast<size_t>(moduleTotal - dioModuleCount + module)];
    std::uint64_t outputs = c.digitalOutputs.load();
    const std::uint64_t mask = std::uint64_t{1} << bit;
    outputs = value ? (outputs | mask) : (outputs & ~mask);
    c.digitalOutputs = outputs;
}

void HardwareProtocolCANopen::GetDigitalIORail(bool* inputs) {
    if (inputs == nullptr) return;
    const int first = moduleTotal - dioModuleCount;
    for (int m = 0; m < dioModuleCount && m < kMaxDIOModules; ++m) {
        const jointData& r = joints[static_cast<size_t>(first + m)];
        // Only the low 10 bits of each module's input word are used. For example, module 1, bit 3
        // lands in inputs[33].
        if (r.inputsRead.load() == 0) continue;  // nothing reported yet: the inputs stay as they are
        const std::uint64_t mask = r.digitalInputs.load();
        for (int k = 0; k < 10; ++k) inputs[20 + 10 * m + k] = ((mask >> k) & 1u) != 0;
    }
}

bool HardwareProtocolCANopen::IsDigitalInputRead(int n) {
    // Inputs 20..49 are the I/O modules' ten each, from their input PDO (all bytes at once)
    // or, without PDOs, byte by byte from their SDO answers.
    if (n < 20 || n >= 20 + 10 * kMaxDIOModules) return false;
    const int m = (n - 20) / 10;
    if (m >= dioModuleCount) return false;
    // Which byte of the module's input word holds the input. For example, n = 38 gives module 1
    // and bit 8 of its ten, which is in byte 1, so bit 1 of inputsRead must be set.
    const int byte = ((n - 20) % 10) / 8;
    return ((joints[static_cast<size_t>(moduleTotal - dioModuleCount + m)].inputsRead.load() >> byte) & 1u) != 0;
}

// --- Status getters ---

bool HardwareProtocolCANopen::IsDigitalInputSilent(int n) {
    // An input not read yet counts as not silent.
    if (!IsDigitalInputRead(n)) return false;
    return IsRecordSilent(moduleTotal - dioModuleCount + (n - 20) / 10);
}

void HardwareProtocolCANopen::GetCurrentValues(int* perJoint) {
    const int nonDIO = moduleTotal - dioModuleCount;
    // perJoint must hold one entry per record before the I/O block.
    for (int i = 0; i < nonDIO; ++i) perJoint[i] = SaturateToInt32(joints[static_cast<size_t>(i)].current.load());
}

void HardwareProtocolCANopen::GetTempValues(float* perJoint) {
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) perJoint[i] = joints[static_cast<size_t>(i)].temperature.load();
}

void HardwareProtocolCANopen::GetReferenceStatus(bool* perJoint, int* all) {
    // Covers the robot joints and external axes, bounded by moduleTotal. With none, *all becomes
    // 1. all may be null.
    const int n = std::min(robotJointCount + externalAxisCount, moduleTotal);
    bool every = true;
    for (int i = 0; i < n; ++i) {
        perJoint[i] = joints[static_cast<size_t>(i)].referenced.load() != 0;
        every = every && perJoint[i];
    }
    if (all != nullptr) *all = every ? 1 : 0;
}

void HardwareProtocolCANopen::GetError(std::string* perJoint) {
    for (int i = 0; i < moduleTotal; ++i) {
        // A parameter download that was aborted is reported in place of the drive state.
        perJoint[i] = co[static_cast<size_t>(i)].parameterAborted.load()
                          ? "parameter_download_aborted"
                          : CANopenStateText(joints[static_cast<size_t>(i)].errorTextCode.load());
    }
}

void HardwareProtocolCANopen::GetErrorHexCode(int* perJoint) {
    for (int i = 0; i < moduleTotal; ++i) {
        // I/O records give their raw errorCode, and drives that are not answering give
        // kModuleDead. With no profile requested or homing, a drive reports 4; otherwise the
        // status word is translated.
        if (joints[static_cast<size_t>(i)].moduleType == 1) {
            perJoint[i] = joints[static_cast<size_t>(i)].errorCode.load();
            continue;
        }
        if (joints[static_cast<size_t>(i)].notAnswering.load() != 0) {
            perJoint[i] = kModuleDead;
            continue;
        }
        const std::int32_t requested = co[static_cast<size_t>(i)].requestedProfile.load();
        perJoint[i] = (requested == 0 || requested == CANopenProfileHoming) ? 4 : TranslateJointErrorCode(i);
        // The following error the controller found (or a motion's end out of position) shows
        // as the drive's own would (16).
        if (ShowsLag(i)) perJoint[i] |= 16;
    }
}

int HardwareProtocolCANopen::TranslateJointErrorCode(int index) {
    // 256 while the interface is down. A status word of 0, meaning none received yet, gives 512.
    if (!GetConnectionStatus()) return 256;
    if (!ValidRecord(index)) return 0;
    const CANopenRecordData& c = co[static_cast<size_t>(index)];
    const unsigned sw = c.statusword.load();
    if (sw == 0) return 512;
    int code = 0;
    // Masks the status word as in the CiA 402 state decoding. For example, 0x0627 masked with 0x6F
    // is 0x27, which gives 0; 0x0008 masked with 0x4F gives 132. A status word that fits none of
    // the patterns leaves 0.
    if ((sw & 0x4F) == 0) {
        code = 132;
    } else if ((sw & 0x4F) == 0x40) {
        code = 4;
    } else if ((sw & 0x6F) == 0x21 || (sw & 0x6F) == 0x23) {
        code = 4;
    } else if ((sw & 0x6F) == 0x27) {
        code = 0;
    } else if ((sw & 0x6F) == 0x07) {
        code = 6;
    } else if ((sw & 0x4F) == 0x0F || (sw & 0x4F) == 0x08) {
        code = 132;
    }
    const std::int32_t requested = c.requestedProfile.load();
    // In profile or cyclic position mode, status-word bit 13 adds 16.
    if ((requested == CANopenProfilePosition || requested == CANopenProfileCSP) && (sw & 0x2000) != 0) code |= 16;
    // Error-register bits are ORed onto the code. For example, a register of 0x09 adds 128 and 1.
    const unsigned reg = c.errorRegister.load();
    if (reg & 0x01) code |= 128;
    if (reg & 0x02) code |= 64;
    if (reg & 0x04) code |= 128;
    if (reg & 0x08) code |= 1;
    if (reg & 0x10) code |= 8;
    if (reg & 0x20) code |= 128;
    if (reg & 0x80) code |= 128;
    return code;
}

// Reports the first problem found, in a fixed order: no link, no modules, a drive not answering, a
// position fault, a value out of range, a lag, an aborted parameter download, then the drive
// states.
void HardwareProtocolCANopen::GetError(std::string& text, std::string& shortText) {
    if (!canInterface.IsConnected()) {
        text = "not connected";
        shortText = "NotConnected";
        return;
    }
    if (moduleTotal == 0) {
        text = "not inited";
        shortText = "NotInited";
        return;
    }
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) {
        if (joints[static_cast<size_t>(i)].notAnswering.load() == 0) continue;
        char line[48];
        std::snprintf(line, sizeof line, "joint %d not answering", i);
        text.assign(line);
        shortText.assign("DEAD");
        return;
    }
    for (int i = 0; i < nonDIO; ++i) {
        if (joints[static_cast<size_t>(i)].positionFault.load() == PositionFaultNone) continue;
        char line[64];
        std::snprintf(line, sizeof line, "joint %d position not trusted", i);
        text.assign(line);
        shortText.assign("POS");
        return;
    }
    for (int i = 0; i < nonDIO; ++i) {
        if (joints[static_cast<size_t>(i)].valueOutOfRange.load() == 0) continue;
        char line[64];
        std::snprintf(line, sizeof line, "joint %d value out of range", i);
        text.assign(line);
        shortText.assign("RANGE");
        return;
    }
    for (int i = 0; i < nonDIO; ++i) {
        if (!ShowsLag(i)) continue;
        char line[64];
        std::snprintf(line, sizeof line,
                      joints[static_cast<size_t>(i)].followingError.load() != 0 ? "joint %d following error"
                                                                                : "joint %d not in position",
                      i);
        text.assign(line);
        shortText.assign("LAG");
        return;
    }
    for (int i = 0; i < nonDIO; ++i) {
        if (!co[static_cast<size_t>(i)].parameterAborted.load()) continue;
        char line[64];
        std::snprintf(line, sizeof line, "joint %d parameter download aborted", i);
        text.assign(line);
        shortText.assign("PARAM");
        return;
    }
    int worst = -1;
    ControlWordStatus worstStatus = ControlWordOperationEnabled;
    for (int i = 0; i < nonDIO; ++i) {
        const ControlWordStatus s = RecordStatus(i);
        // Keeps the lowest status, with <= letting a later record win a tie. worst stays -1 only
        // when there is no record before the I/O block.
        if (worst < 0 || s <= worstStatus) {
            worst = i;
            worstStatus = s;
        }
    }
    // Only when every drive reports operation enabled is a pending homing profile reported
    // instead.
    if (worstStatus == ControlWordOperationEnabled) {
        for (int i = 0; i < nonDIO; ++i) {
            const std::int32_t requested = co[static_cast<size_t>(i)].requestedProfile.load();
            if (requested == CANopenProfileHoming || requested == CANopenProfileHomingSetToZero) {
                text = "homing";
                shortText = "Homing";
                return;
            }
        }
    }
    // I/O bus or module errors are reported only while no drive is in fault, since a drive fault
    // takes precedence.
    if (worst < 0 || worstStatus != ControlWordFault) {
        for (int i = nonDIO; i < moduleTotal; ++i) {
            const std::int32_t error = joints[static_cast<size_t>(i)].errorCode.load();
            if (error & kBusDead) {
                text = "bus dead";
                shortText = "BUS";
                return;
            }
            if (error & kModuleDead) {
                text = "dio module dead";
                shortText = "DEAD";
                return;
            }
        }
    }
    if (worst < 0) {
        // Only I/O modules and none of them reports an error.
        text = "operation_enabled";
        shortText = "operation_enabled";
        return;
    }
    const std::int32_t code = joints[static_cast<size_t>(worst)].errorTextCode.load();
    // A fault with no text code, for example a drive that has never answered, reads as "module
    // dead".
    if (worstStatus == ControlWordFault && code == kErrorTextNotAvailable) {
        text = "module dead";
        shortText = "DEAD";
        return;
    }
    text = CANopenStateText(code);
    shortText = text;
}

}  // namespace Hardware
