/*
 * Drives the CAN modules of a robot through one table of records, `joints`, that holds robot
 * joints, grippers, external axes, platform joints and DIO modules, each under its own CAN ID. The
 * constructor publishes the instance through `ctxHWP`; Init resets the records, reads the robot
 * XML file and then hooks `ReceiveCallback2` into the CAN interface, and the Init* methods add
 * records by role. Each SetJoints call turns the set-points into one frame per record, reads every
 * answer back into the records, and polls the temperature, main DIO and shutdown frames. GetError
 * folds the records' error codes into one status with a grace count and an LED colour. The receive
 * callback runs beside the cycle, which is why shared fields are atomics and why the destructor
 * waits for callbacks still running.
 */
#include "hardware/HardwareProtocolJXRCANV2.h"

#include "core/LogSingleton.h"
#include "core/RobotState.h"
#include "core/Shutdown.h"
#include "core/XmlNumber.h"
#include "core/XmlParseError.h"
#include "hardware/HardwareProtocolConversions.h"
#include "hardware/HardwareProtocolJXRCommon.h"
#include "kinematics/ExternalAxis.h"
#include "kinematics/RobotKinematic.h"

#include <tinyxml2.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace Hardware {

// The instance that `ReceiveCallback2` forwards frames to: the constructor stores it, and the
// destructor clears it only while it still points to that object, so of two instances the one
// built last receives the frames.
std::atomic<HardwareProtocolJXRCANV2*> ctxHWP{nullptr};

namespace {

// Callbacks between reading ctxHWP and returning; the destructor waits for them.
std::atomic<int> callbacksInFlight{0};

// Status stored when GetError finds the bus down or the modules still settling. `kNoStatusYet` is
// the value before any GetError; GetError never produces it, so its first call always counts as a
// change, logs and sets the LED.
constexpr int kNotConnectedStatus = -1;
constexpr int kNoStatusYet = INT_MIN;
// Upper bound on the configured CAN dump size; ReadConfigFile clamps CanDumpSize into 0..100000,
// so -5 becomes 0 and 250000 becomes 100000.
constexpr int kMaxCanDumpSize = 100000;
// Highest CAN ID whose answer (ID + 1) and temperature (ID + 3) frames fit the table.
constexpr int kMaxModuleCanId = 0x7FF - 3;

// Payloads sent as they stand: the reference command goes out twice in ReferenceSingleJoint, the
// align command twice per motor in AlignMotors, and the restart command twice in
// RestartMotorController.
const unsigned char kReferenceFrame[2] = {0x01, 0x0B};
const unsigned char kAlignFrame[6] = {0x01, 0x0C, 0x3C, 0x96, 0x64, 0x32};
const unsigned char kRestartFrame[2] = {0x01, 0xCF};

// Each entry pairs one error-code bit with a long and a short text, and AppendJXRErrorTexts gets
// this table with the code. In this file ReadAnswer sets 0x010, 0x200, 0x400 and 0x800, GetError
// adds 0x002, and 0x100 is the code a record starts with. A code of 0x204, for example, has the
// bits 0x004 and 0x200 set.
const JXRErrorBitText kErrorBits[] = {
    {0x001, " - temp", "TEMP"},
    {0x002, " - estop / low supply", "_ESTOP"},
    {0x004, " - motor not enabled", "_MNE"},
    {0x008, " - comm watch dog", "_COM"},
    {0x010, " - position lag", "_LAG"},
    {0x020, " - encoder error", "_ENC"},
    {0x040, " - over current", "_OC"},
    {0x080, " - driver/svm", "_DRV"},
    {0x100, " - bus dead", "_BUS"},
    {0x200, " - module dead", "_DEAD"},
    {0x400, " - position implausible", "_POS"},
    {0x800, " - value out of range", "_RANGE"},
};

// Indexed by the event byte minus 0x70, so events 0x70 to 0x79 pick the ten entries in order. Each
// format gets the sending ID and the two big-endian 16-bit values from bytes 4..5 and 6..7 of the
// event frame.
const char* const kKnownEvents[10] = {
    "JXRCAN: I2TEvent on ID 0x%X02! actIntegrator: %d - Max: %d",
    "JXRCAN: TempBoard on ID 0x%X02! acttemp : %d - Max: %d",
    "JXRCAN: TempMotor  on ID 0x%X02! acttemp : %d - Max: %d",
    "JXRCAN: SupplyVoltage  on ID 0x%X02! actSupplyVoltage : %d - VoltageMin: %d",
    "JXRCAN: Vel on ID 0x%X02! actVel  : %d - MaxVel: %d",
    "JXRCAN: OvercurrentEvent on ID 0x%X02! AllowedCurrent: %d mA - MeasuredCurrent: %d mA",
    "JXRCAN: ComWDT on ID 0x%X02! 0: %d - 0: %d",
    "JXRCAN: LAG  on ID 0x%X02! actPos : %d - cmdPos: %d",
    "JXRCAN: Encoder  on ID 0x%X02! actPass : %d - 0x7E: %d",
    "JXRCAN: DriverLowAlign  on ID 0x%X02! actCurrent : %d - threshold: %d",
};

// Platform record p takes the p-th ID and gear scale. Because measured = (raw - GearZero) /
// GearScale, the negative scales of the second and third entries invert the sign of those
// positions.
const int kPlatformIds[HardwareProtocol::kMaxPlatformJoints] = {0xA0, 0xB0, 0xC0, 0xD0};
const float kPlatformGearScales[HardwareProtocol::kMaxPlatformJoints] = {500.0f, -500.0f,
                                                                         -500.0f, 500.0f};

LogSingleton* Log() { return LogSingleton::instance(); }

// The monotonic clock does not jump when the wall clock is set, so ages stay correct; if
// clock_gettime fails the zero-initialised value is returned.
timespec MonotonicNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Age in 0.1 ms between a reception time and now.
std::int64_t AgeTenthMs(const timespec& then, const timespec& now) {
    // Example: then {5 s, 900000000 ns} and now {6 s, 100000000 ns} give 1e9 - 8e8 = 2e8 ns, and
    // 2e8 / 100000 = 2000 tenths of a millisecond, 200 ms. The division truncates toward zero.
    const std::int64_t ns = (static_cast<std::int64_t>(now.tv_sec) - then.tv_sec) * 1000000000LL +
                            (static_cast<std::int64_t>(now.tv_nsec) - then.tv_nsec);
    return ns / 100000;
}

// Logs a serious failure with the detailed line and the numbered reason, then returns false so
// that each failing check in ReadConfigFile can return its result directly.
bool Fail(const std::string& line, const char* reason) {
    Log()->SeriousFailure(line, reason);
    return false;
}

// Seconds on the monotonic clock, never 0 (0 marks "never logged").
std::int64_t MonotonicSeconds() {
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(MonotonicNow().tv_sec));
}

// True when nothing was logged yet (last is 0) or at least 10 s have passed; GetError uses it so
// each low-supply message repeats at most once in ten seconds.
bool TenSecondsSince(std::int64_t last, std::int64_t now) { return last == 0 || now - last >= 10; }

}  // namespace

// Entry point that Init hands to the CAN interface. The counter goes up before the pointer is
// loaded, so a destructor that clears `ctxHWP` after this load still sees a non-zero count and
// waits. With no instance the frame is dropped and 0 returned.
int ReceiveCallback2(int id, int dlc, const unsigned char* data, long extra, timespec time) {
    callbacksInFlight.fetch_add(1);
    int result = 0;
    HardwareProtocolJXRCANV2* protocol = ctxHWP.load();
    if (protocol != nullptr) {
        result = protocol->ReceiveCallback(id, dlc, data, extra, time);
    }
    callbacksInFlight.fetch_sub(1);
    return result;
}

// Publishes the object in `ctxHWP` at once, but frames reach it only after Init has hooked the
// callback into the CAN interface. `mainDIOStatus` starts at 3 because GetError treats any other
// value as low supply, so no supply fault shows before the first main DIO frame has been read.
HardwareProtocolJXRCANV2::HardwareProtocolJXRCANV2(RobotKinematic* kinematicIn)
    : HardwareProtocol(kinematicIn), lastStatusCode(kNoStatusYet) {
    // Six robot joints until the robot file says otherwise; no record is in use before
    // Init, so nothing is sent for an object that was never initialised.
    robotJointCount = 6;
    moduleTotal = 0;
    supplyVoltage.store(0);
    mainDIOValue.store(0);
    mainDIOStatus.store(3);
    shutdownStage.store(0);
    referenced.store(true);
    referencingMandatory.store(true);
    ctxHWP.store(this);
}

// Teardown runs in this order: unhook the callback from the CAN interface, clear `ctxHWP` only if
// it still names this object, then yield until no callback is between loading the pointer and
// returning, so none of them touches the record table after it is gone.
HardwareProtocolJXRCANV2::~HardwareProtocolJXRCANV2() {
    canInterface.protocolCallback.store(nullptr);
    HardwareProtocolJXRCANV2* self = this;
    ctxHWP.compare_exchange_strong(self, nullptr);
    while (callbacksInFlight.load() != 0) {
        std::this_thread::yield();
    }
}

// Defaults for a fresh record: position mode, gear scale 190 and error code 0x100, the same values
// Init writes into its first nine records.
jointData HardwareProtocolJXRCANV2::NewRecord() const {
    jointData record;
    record.jointMode = JointModePosition;
    record.GearScale = 190.0f;
    record.errorCode = 0x100;
    return record;
}

// Resets the first nine records, gives the first six the CAN IDs 0x10, 0x20, …, 0x60, clears every
// output byte and then reads the robot file, whose IDs and gears replace these defaults. A failed
// read is only logged through Fail. The receive callback is hooked last, so frames reach records
// that are already set up.
void HardwareProtocolJXRCANV2::Init(const std::string& nameIn, const std::string& robotTypeIn,
                                    const std::string& robotFile) {
    name = nameIn;
    robotType = robotTypeIn;
    for (int i = 0; i < 9; ++i) {
        jointData& r = joints[static_cast<size_t>(i)];
        r.jointMode = JointModePosition;
        r.canId = 0;
        r.GearScale = 190.0f;
        r.GearZero = 0.0f;
        r.measured = 0.0f;
        r.errorCode = 0x100;
        r.backlashOffset = 0.0f;
        r.backlashExtreme = 0.0f;
        r.current = 0.0f;
        r.CurrentScale = 1.0f;
        r.CurrentZero = 0.0f;
        r.TempScale = 0.0f;
        r.TempZero = 0.0f;
    }
    for (int i = 0; i < 6; ++i) joints[static_cast<size_t>(i)].canId = 0x10 * (i + 1);
    for (auto& b : outputBytes) b.store(0);
    for (auto& b : dioModuleOutputs) b.store(0);
    ReadConfigFile(robotFile);
    canInterface.protocolCallback.store(&ReceiveCallback2);
}

// Reads Robot, then BusConfiguration with GapMS, CanDumpSize, Joints and the JointN elements, then
// Referencing. The first required element or attribute that is missing or bad ends the read with
// its own numbered reason, and the records filled before that keep their values. A file that is
// absent (61) is told apart from one that does not parse (62) by the fopen probe.
bool HardwareProtocolJXRCANV2::ReadConfigFile(const std::string& path) {
    LogSingleton* log = Log();
    log->add(version == 3 ? "Reading robot config file for HardwareProtocol JXRCAN-V3..."
                          : "Reading robot config file for HardwareProtocol JXRCAN-V2...");
    std::FILE* probe = std::fopen(path.c_str(), "r");
    if (probe == nullptr) {
        return Fail("File " + path + " not available! Aborting read()",
                    "61 Protocol Ini file not found");
    }
    std::fclose(probe);

    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        return Fail("ProtocolJXRCANV2: could not read ini correctly: " + XmlParseError::FileAndReason(path, doc),
                    "62 Protocol Ini file not valid");
    }
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr) {
        return Fail("ProtocolJXRCANV2: line Robot not found in robot ini file!",
                    "63 Protocol Ini file not complete");
    }
    const tinyxml2::XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr) {
        return Fail("ProtocolJXRCANV2: line BusConfiguration not found in robot ini file!",
                    "64 Protocol Ini file not complete");
    }
    float gapMs = -1.0f;
    // GapMS must be present, finite and not negative; 0 means SetJoints sends its frames back to
    // back.
    if (!XmlNumber::ReadFinite(*bus, "GapMS", gapMs) || gapMs < 0.0f) {
        return Fail(
            "ProtocolJXRCANV2: attribute GapMS not found in line BusConfiguration of robot ini file!",
            "65 Protocol Ini file not complete");
    }
    // `gap` is the pause that SetJoints makes after each frame it sends.
    gap = gapMs;
    log->addFormat("ProtocolJXRCANV2: GapMS: %.1f", static_cast<double>(gap));

    // CanDumpSize is optional and starts at 0; the value is clamped into 0..kMaxCanDumpSize before
    // it is handed to the CAN interface as an unsigned size.
    int dumpSize = 0;
    XmlNumber::Query(*bus, "CanDumpSize", dumpSize);
    dumpSize = std::min(std::max(dumpSize, 0), kMaxCanDumpSize);
    canInterface.SetCanDumpSize(static_cast<unsigned>(dumpSize));

    const tinyxml2::XMLElement* jointsElement = bus->FirstChildElement("Joints");
    if (jointsElement == nullptr) {
        return Fail("ProtocolJXRCANV2: line Joints not found in robot ini file!",
                    "66 Protocol Ini file not complete");
    }
    int count = -1;
    // NrOfJoints must read as a finite number within 0..kMaxRobotJoints, so a count that cannot
    // fit the record table is rejected before SetRobotJointCount is called.
    if (XmlNumber::Query(*jointsElement, "NrOfJoints", count) != XmlNumber::Status::Finite ||
        count < 0 || count > kMaxRobotJoints) {
        return Fail(
            "ProtocolJXRCANV2: attribute NrOfJoints not found in line Joints of robot ini file!",
            "67 Protocol Ini file not complete");
    }
    // The joint count is set before the loop so that records 0..count-1 are those the JointN
    // elements fill.
    SetRobotJointCount(count);
    log->addFormat("Protocol JXRCANV2: %d joints:", count);

    for (int n = 0; n < count; ++n) {
        char elementName[16];
        // The joint elements are named Joint0, Joint1, … and are looked up as children of
        // BusConfiguration, beside Joints rather than inside it.
        std::snprintf(elementName, sizeof(elementName), "Joint%d", n);
        const tinyxml2::XMLElement* j = bus->FirstChildElement(elementName);
        if (j == nullptr) {
            return Fail("ProtocolJXRCANV2: joint definition not found!",
                        "68 Protocol Ini file not complete");
        }
        jointData& r = joints[static_cast<size_t>(n)];
        // Reads the CAN ID (at most kMaxModuleCanId, so ID + 3 stays within 0x7FF), GearScale and
        // GearZero into the record; the fault value indexes kReasons to choose the numbered
        // reason.
        const JXRJointGearFault fault = ReadJXRJointGear(*j, kMaxModuleCanId, r);
        if (fault != JXRJointGearFault::None) {
            // 69 ID, 70 GearScale, 71 GearZero.
            static const char* const kReasons[] = {"", "69 Protocol Ini file not complete",
                                                   "70 Protocol Ini file not complete",
                                                   "71 Protocol Ini file not complete"};
            return Fail(JXRJointGearFaultLine(fault, *j), kReasons[static_cast<int>(fault)]);
        }
        // A backlash that is there but no finite number is a fault of the file, not a 0.
        const XmlNumber::FileNumbers numbers("ProtocolJXRCANV2", "robot ini file", "62 Protocol Ini file not valid");
        numbers.Read(j, "GearPlay", r.GearPlay);
        numbers.Read(j, "GearPlayInc", r.GearPlayInc);
        ReadFollowingWindow(*j, n, "ProtocolJXRCANV2");
        // Defaults that the optional TempScale and TempZero attributes may override. With them a
        // raw temperature word of 200 gives 200 * 0.3125 - 25.6 = 36.9.
        r.TempScale = 0.3125f;
        r.TempZero = -25.6f;
        numbers.Read(j, "TempScale", r.TempScale);
        numbers.Read(j, "TempZero", r.TempZero);
        ReadJXRJointFloat(*j, "CurrentScale", 0.0f, "ProtocolJXRCANV2", r.CurrentScale);
        ReadJXRJointFloat(*j, "CurrentZero", 0.0f, "ProtocolJXRCANV2", r.CurrentZero);
        log->addFormat(
            "   Joint %d: CAN ID %d - GearScale %.3lf - GearZero %.3lf - GearPlay %.3lf - "
            "GearPlayInc %.3lf - TempScale %.3lf - TempZero %.3lf",
            n, r.canId, static_cast<double>(r.GearScale), static_cast<double>(r.GearZero),
            static_cast<double>(r.GearPlay), static_cast<double>(r.GearPlayInc),
            static_cast<double>(r.TempScale), static_cast<double>(r.TempZero));
    }

    // Referencing is a child of Robot, not of BusConfiguration.
    const tinyxml2::XMLElement* referencing = robot->FirstChildElement("Referencing");
    if (referencing == nullptr) {
        return Fail("ProtocolJXRCAN: line Referencing not found in robot ini file!",
                    "72 Protocol Ini file not complete");
    }
    bool mandatory = true;
    // tinyxml2 leaves the value unchanged when the attribute is missing or not a bool, so
    // referencing then stays mandatory.
    referencing->QueryBoolAttribute("Mandatory", &mandatory);
    referencingMandatory.store(mandatory);
    log->add(mandatory ? "Protocol JXRCANV2: Referencing mandatory: true"
                       : "Protocol JXRCANV2: Referencing mandatory: false");
    ReadReferencingTimeout(*referencing, "Protocol JXRCANV2");
    return true;
}

// Adds one DIO record. The slot is read before AddRecord and the module's ID goes into
// `dioModuleIds` at that slot. moduleType 1 makes ReadAnswer decode no position for the record,
// and makes DisableDrive and RestartModules skip it.
void HardwareProtocolJXRCANV2::InitDIOModules(int canId) {
    LogSingleton* log = Log();
    if (dioModuleCount >= kMaxDIOModules) {
        log->addError("ERROR: Cannot add more than 3 DIO modules!");
        return;
    }
    const int slot = dioModuleCount;
    const int index = AddRecord(ModuleRole::DIO);
    if (index < 0) return;
    dioModuleIds[static_cast<size_t>(slot)].store(canId);
    jointData& r = joints[static_cast<size_t>(index)];
    r.moduleType = 1;
    r.canId = canId;
    log->addFormat("DIO module added on CAN ID %d.", canId);
}

// Sizes the gripper role to `count` and gives the ID and gears only to the last gripper record;
// with count 2 that is FirstRecord(Gripper) + 1. A count of 0 resizes the role and configures no
// record.
void HardwareProtocolJXRCANV2::InitTool(int count, int canId, float gearScale, float gearZero) {
    LogSingleton* log = Log();
    if (count < 0 || count > kMaxGrippers) {
        log->addFormat("ERROR: Cannot add %d gripper modules, 3 at most!", count);
        return;
    }
    if (!ResizeRole(ModuleRole::Gripper, count)) return;
    if (count > 0) {
        jointData& r = joints[static_cast<size_t>(FirstRecord(ModuleRole::Gripper) + count - 1)];
        r.canId = canId;
        r.GearScale = gearScale;
        r.GearZero = gearZero;
        r.measured = 0.0f;
        r.errorCode = 0x100;
        log->addFormat("   Gripper Joint: CAN ID %d - GearScale %.3lf - GearZero %.3lf", canId,
                       static_cast<double>(gearScale), static_cast<double>(gearZero));
    }
}

// Adds one external-axis record from the axis description. A motion mode other than velocity,
// position or torque falls back to position. maxVelocity is the bound SetJoints clamps the axis's
// velocity set-point to in velocity mode.
void HardwareProtocolJXRCANV2::InitExternalJoint(const ExternalAxis& axis) {
    LogSingleton* log = Log();
    if (externalAxisCount >= kMaxExternalAxes) {
        log->addError("Cannot add more then 3 External Joints!");
        return;
    }
    const int number = externalAxisCount;
    const int index = AddRecord(ModuleRole::ExternalAxis);
    if (index < 0) return;
    jointData& r = joints[static_cast<size_t>(index)];
    r.canId = axis.ID;
    const int mode = static_cast<int>(axis.MotionMode);
    r.jointMode = (mode == JointModeVelocity || mode == JointModePosition || mode == JointModeTorque)
                      ? static_cast<JointMode>(mode)
                      : JointModePosition;
    r.errorCode = 0x100;
    r.GearScale = static_cast<float>(axis.GearScale);
    r.GearZero = 0.0f;
    r.measured = 0.0f;
    r.TempScale = 0.3125f;
    r.TempZero = -25.6f;
    r.CurrentScale = 1.0f;
    r.CurrentZero = 0.0f;
    r.maxVelocity = static_cast<float>(axis.VelMax);
    log->addFormat("   External Joint %d: CAN ID %d - GearScale %.3lf - TempScale %.3lf - TempZero %.3lf",
                   number, r.canId, static_cast<double>(r.GearScale),
                   static_cast<double>(r.TempScale), static_cast<double>(r.TempZero));
}

// Sizes the platform role to `count` and gives platform record p the p-th fixed ID and gear scale;
// with count 2 these are 0xA0 with 500 and 0xB0 with -500.
void HardwareProtocolJXRCANV2::InitPlatform(int count) {
    LogSingleton* log = Log();
    if (count < 0 || count > kMaxPlatformJoints) {
        log->addFormat("ERROR: Cannot add %d platform joints, 4 at most!", count);
        return;
    }
    if (!ResizeRole(ModuleRole::Platform, count)) return;
    const int first = FirstRecord(ModuleRole::Platform);
    for (int p = 0; p < count; ++p) {
        jointData& r = joints[static_cast<size_t>(first + p)];
        r.canId = kPlatformIds[p];
        r.GearScale = kPlatformGearScales[p];
        r.GearZero = 0.0f;
        r.measured = 0.0f;
        r.errorCode = 0x100;
        r.TempScale = 0.3125f;
        r.TempZero = -25.6f;
        r.CurrentScale = 1.0f;
        r.CurrentZero = 0.0f;
        log->addFormat(
            "   Platform Joint %d: CAN ID %d - GearScale %.3lf - GearZero %.3lf - TempScale %.3lf - "
            "TempZero %.3lf",
            p, r.canId, static_cast<double>(r.GearScale), static_cast<double>(r.GearZero),
            static_cast<double>(r.TempScale), static_cast<double>(r.TempZero));
    }
}

// The highest module ID accepted here is 0x7FF - 3 = 2044.
int HardwareProtocolJXRCANV2::HighestModuleCanId() const { return kMaxModuleCanId; }

// A module takes its frames on its ID, answers on ID + 1 and reports its temperature on ID + 3
// (the gripper's is not read).
std::vector<HardwareProtocol::CanFrameUse> HardwareProtocolJXRCANV2::ModuleFrameIds(ModuleRole role,
                                                                                  int canId) const {
    if (role == ModuleRole::Gripper) return {{canId, ""}, {canId + 1, "its answers"}};
    return {{canId, ""}, {canId + 1, "its answers"}, {canId + 3, "its temperature"}};
}

// IDs the protocol itself uses outside any module: SetLED sends on 0x001, ReadMainDIO reads 0x006
// and ReadShutdownMessage reads 0x0FF.
std::vector<HardwareProtocol::CanFrameUse> HardwareProtocolJXRCANV2::ProtocolFrameIds() const {
    return {{0x001, "LED frame"}, {0x006, "main DIO frame"}, {0x0FF, "shutdown request"}};
}

// Both flags are cleared first, so SetJoints sends nothing and the status is not error-free while
// the connection is being set up. The interface is connected only if it is not already, and
// communication is marked active only when the link is up.
void HardwareProtocolJXRCANV2::Connect() {
    LogSingleton* log = Log();
    log->add("ProtocolJXRCANV2: connecting");
    errorFree.store(false);
    communicationActive.store(false);
    ClearAnswerWatch();
    if (!canInterface.IsConnected()) canInterface.Connect();
    const bool connected = canInterface.IsConnected();
    if (connected) {
        // Drives left enabled by an earlier run must not take the first set-points: they
        // stay off until the operator enables them, and until the modules have answered
        // the status shows no drive as ready (see GetError).
        settling.store(true);
        // Counts each successful connect.
        connectCount.fetch_add(1);
        DisableDrives();
    }
    communicationActive.store(connected);
    log->add(connected ? "ProtocolJXRCANV2: Connection succeeded" : "ProtocolJXRCANV2: No connection!");
}

// Clearing `errorFree` also makes ApplyBacklash stop adding the backlash offset from then on.
void HardwareProtocolJXRCANV2::Disconnect() {
    errorFree.store(false);
    if (canInterface.IsConnected()) canInterface.Disconnect();
}

// SetJoints increments `noAnswerCycles` on each cycle in which no module answered; past
// kSilentCyclesLimit such cycles the link is dropped and the count restarts, so the status reports
// not connected.
bool HardwareProtocolJXRCANV2::GetConnectionStatus() {
    if (noAnswerCycles.load() > kSilentCyclesLimit) {
        Disconnect();
        noAnswerCycles.store(0);
    }
    return canInterface.IsConnected();
}

void HardwareProtocolJXRCANV2::AppendErrorTexts(int code, std::string& text, std::string& shortText) {
    AppendJXRErrorTexts(kErrorBits, code, text, shortText);
}

// Clears both outputs before appending, so the caller can reuse the same strings.
void HardwareProtocolJXRCANV2::DecodeErrorCode(int code, std::string* text, std::string* shortText) {
    text->clear();
    shortText->clear();
    AppendErrorTexts(code, *text, *shortText);
}

// Builds the overall status. When connected it ORs every record's error code, adds 0x002 when the
// main DIO status is not 3 or the supply is under its minimum, and then applies a grace count: for
// the first kGraceCalls - 1 consecutive calls that find an error, the status is still reported as
// 0, and the call that brings the count to kGraceCalls reports the code. One call without an error
// resets the count. While settling after Connect, errors read as "not connected".
void HardwareProtocolJXRCANV2::GetError(std::string& text, std::string& shortText) {
    LogSingleton* log = Log();
    errorFree.store(false);
    static const char kPrefix[] = "Status: ";
    // Length of "Status: ", 8 characters; log lines print the text from this offset to leave the
    // prefix out.
    constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
    text.assign(kPrefix);
    shortText.clear();

    int combined = 0;
    int status = kNotConnectedStatus;
    if (!canInterface.IsConnected()) {
        text.append("not connected");
        shortText.assign("NotConnected");
    } else {
        const std::int64_t now = MonotonicSeconds();
        for (int j = 0; j < moduleTotal; ++j) {
            jointData& r = joints[static_cast<size_t>(j)];
            const int code = r.errorCode.load();
            combined |= code;
            // Each record keeps its own last-log time, so a module with low supply is logged at
            // most once in ten seconds.
            if ((code & 0x002) != 0 && TenSecondsSince(r.lastLowSupplyLog.load(), now)) {
                r.lastLowSupplyLog = now;
                log->addFormat("ProtocolJXRCANV2: low supply in module %d", j + 1);
            }
        }
        // ReadMainDIO sets the status to 3 only when both of its flag bits are set; anything else
        // counts as low supply.
        if (mainDIOStatus.load() != 3) combined |= 0x002;
        const int minimum = minSupplyVoltage.load();
        const int supply = supplyVoltage.load();
        // A minimum under 2 turns the supply check off. With a minimum of 24000 and a reading of
        // 23000, bit 0x002 is set.
        if (minimum >= 2 && supply < minimum) {
            combined |= 0x002;
            if (TenSecondsSince(lastUndervoltageLog.load(), now)) {
                lastUndervoltageLog.store(now);
                log->add("ProtocolJXRCANV2: low supply due to supply voltage: ", supply);
            }
        }
        AppendErrorTexts(combined, text, shortText);

        int count = hardwareErrorCount.load();
        if (combined == 0) {
            count = 0;
        } else if (count < kGraceCalls) {
            ++count;
            log->addFormat("ProtocolJXRCANV2: allowing NoError, cntHWError: %d/%d - Error: %s", count,
                           kGraceCalls, text.c_str() + kPrefixLength);
            // The CAN dump is written once, at the first call of a run of errors, so it holds the
            // traffic of when the error first appeared.
            if (count == 1) canInterface.WriteCanDump();
        }
        hardwareErrorCount.store(count);
        if (combined != 0 && count >= kGraceCalls) {
            status = combined;
            settling.store(false);
        } else if (combined != 0 && settling.load()) {
            // The grace is for errors of running drives: right after a connect the modules
            // have not yet answered as ready, so the status stays "not connected".
            status = kNotConnectedStatus;
            // resize keeps "Status: " and drops the error texts appended above.
            text.resize(kPrefixLength);
            text.append("not connected");
            shortText.assign("NotConnected");
        } else {
            status = 0;
            errorFree.store(true);
            settling.store(false);
            // An error still in its grace calls is reported as no error, so the text is rebuilt
            // from code 0.
            if (combined != 0) {
                text.resize(kPrefixLength);
                shortText.clear();
                AppendErrorTexts(0, text, shortText);
            }
        }
    }

    // Only a change of status is logged. The per-record codes are appended while the buffer has
    // room, and the LED gets the raw combined code, so during grace or settling it already shows
    // the error colour.
    if (status != lastStatusCode.load()) {
        char codes[16 * 12 + 16] = "";
        if (combined != 0) {
            size_t used = static_cast<size_t>(std::snprintf(codes, sizeof(codes), ", codes:"));
            for (int j = 0; j < moduleTotal && used < sizeof(codes); ++j) {
                used += static_cast<size_t>(std::snprintf(codes + used, sizeof(codes) - used, " %d",
                                                          joints[static_cast<size_t>(j)].errorCode.load()));
            }
        }
        log->addFormat("CAN status changed: %s, cntHWError: %d%s", text.c_str() + kPrefixLength,
                       hardwareErrorCount.load(), codes);
        SetLED(combined);
        lastStatusCode.store(status);
    }
}

// Rebuilds the text from the status stored by the last GetError without reading the records again;
// no status yet, the not-connected status and a link that is down now all read as not connected.
void HardwareProtocolJXRCANV2::GetLastStatus(std::string& text, std::string& shortText) {
    static const char kPrefix[] = "Status: ";
    text.assign(kPrefix);
    shortText.clear();
    const int status = lastStatusCode.load();
    if (status == kNoStatusYet || status == kNotConnectedStatus || !canInterface.IsConnected()) {
        text.append("not connected");
        shortText.assign("NotConnected");
        return;
    }
    AppendErrorTexts(status, text, shortText);
}

// Writes the short text of each record's `errorTextCode` into perJoint[0..moduleTotal-1], or "na"
// when that code is marked unavailable; the caller's array must have moduleTotal entries.
void HardwareProtocolJXRCANV2::GetError(std::string* perJoint) {
    std::string scratch;
    for (int j = 0; j < moduleTotal; ++j) {
        const int code = joints[static_cast<size_t>(j)].errorTextCode.load();
        if (code == kErrorTextNotAvailable) {
            perJoint[j] = "na";
        } else {
            DecodeErrorCode(code, &scratch, &perJoint[j]);
        }
    }
}

void HardwareProtocolJXRCANV2::GetErrorHexCode(int* perJoint) {
    for (int j = 0; j < moduleTotal; ++j) perJoint[j] = joints[static_cast<size_t>(j)].errorCode.load();
}

// Covers every record except the last dioModuleCount, the same bound SetJoints uses for the joint
// frames. Currents are stored as floats and clamped into the int32 range here.
void HardwareProtocolJXRCANV2::GetCurrentValues(int* perJoint) {
    const int end = moduleTotal - dioModuleCount;
    for (int j = 0; j < end; ++j) {
        perJoint[j] = SaturateToInt32(joints[static_cast<size_t>(j)].current.load());
    }
}

void HardwareProtocolJXRCANV2::GetTempValues(float* perJoint) {
    const int end = moduleTotal - dioModuleCount;
    for (int j = 0; j < end; ++j) perJoint[j] = joints[static_cast<size_t>(j)].temperature.load();
}

// Packs robot joints first and external axes right after them: with 6 robot joints and 1 axis,
// perJoint[0..6] are filled. *all is 1 only if each of them is referenced, and also when there is
// none.
void HardwareProtocolJXRCANV2::GetReferenceStatus(bool* perJoint, int* all) {
    bool allReferenced = true;
    int k = 0;
    const ModuleRole roles[2] = {ModuleRole::RobotJoint, ModuleRole::ExternalAxis};
    for (ModuleRole role : roles) {
        const int first = FirstRecord(role);
        for (int i = 0; i < RoleCount(role); ++i) {
            const bool ref = joints[static_cast<size_t>(first + i)].referenced.load() != 0;
            perJoint[k++] = ref;
            allReferenced = allReferenced && ref;
        }
    }
    *all = allReferenced ? 1 : 0;
}

void HardwareProtocolJXRCANV2::SendFrame(int id, int dlc, const unsigned char* data) {
    canInterface.WriteMessage(id, dlc, data);
}

// Sends to the CAN ID of the record at that index; the callers check the index first.
void HardwareProtocolJXRCANV2::SendToRecord(int record, int dlc, const unsigned char* data) {
    SendFrame(joints[static_cast<size_t>(record)].canId, dlc, data);
}

// Clears the supervision faults, releases each module's not-answering state according to the age
// of its latest answer on ID + 1, then sends every record, DIO modules included, the reset frame
// with a short wait after each, and ends any referencing in progress.
void HardwareProtocolJXRCANV2::ResetError() {
    // The loop's position frames go on between the reset frames: the drives keep their set-points.
    ClearPositionFaults(false);
    ClearFollowingErrors();
    ClearValueFaults();
    // A module not answering stays so until its answers are back.
    for (int j = 0; j < moduleTotal; ++j) {
        int dlc = 0;
        unsigned char d[8];
        ReleaseAnswering(j, ReadLastMessage(joints[static_cast<size_t>(j)].canId + 1, &dlc, d));
    }
    for (int j = 0; j < moduleTotal; ++j) {
        joints[static_cast<size_t>(j)].referencing = 0;
        SendToRecord(j, 2, kJXRResetFrame);
        wait(2);
    }
}

// Aligns only the first min(6, robotJointCount) records: each gets the align frame, a short wait,
// the same frame again and a long wait. Both waits end early when the command is aborted, and the
// loop then stops before the next motor.
void HardwareProtocolJXRCANV2::AlignMotors() {
    LogSingleton* log = Log();
    log->add("JXRCAN2: Starting to align torque motors");
    // The cycle goes on between the align frames (the held set-points, the I/O modules'
    // frames): the e-stop input stays read, and an opening ends the alignment at once.
    const int n = std::min(6, robotJointCount);
    for (int j = 0; j < n && !CommandAborted(); ++j) {
        log->add("JXRCAN2: Aligning motor ", j);
        SendToRecord(j, 6, kAlignFrame);
        if (!WaitUnlessAborted(10)) break;
        SendToRecord(j, 6, kAlignFrame);
        WaitUnlessAborted(2000);
    }
    if (CommandAborted()) log->add("JXRCAN2: Aligning motors ended, the e-stop opened");
}

// Only joint records whose error code is 0 are referenced. `referencing` and the referencing watch
// are set before the frames go out, so ReadAnswer ignores a reference bit from an answer sent
// before the command reached the module (kReferenceFrameUs).
void HardwareProtocolJXRCANV2::ReferenceSingleJoint(int joint) {
    LogSingleton* log = Log();
    if (!ValidRecord(joint) || joint >= moduleTotal - dioModuleCount) {
        log->addFormat("JXRCAN2: Can not reference joint %d, no such joint", joint);
        return;
    }
    jointData& r = joints[static_cast<size_t>(joint)];
    const int code = r.errorCode.load();
    if (code != 0) {
        log->addFormat("JXRCAN2: Can not reference joint %d, error code %d", joint, code);
        return;
    }
    log->add("JXRCAN2: Starting to reference joint ", joint);
    r.referencing = 1;
    StartReferencingWatch(joint);
    for (int frame = 0; frame < 2; ++frame) {
        if (!CommandAborted()) SendToRecord(joint, 2, kReferenceFrame);
        // The e-stop opened: stopped (again) after the last frame that went out.
        if (CommandAborted()) {
            StopReferencingRecord(joint, "e-stop open");
            return;
        }
        wait(2);
    }
}

// Stops each joint record that is searching (`referencing`) or was sent the command
// (`referenceSent`), with the e-stop as the logged reason.
void HardwareProtocolJXRCANV2::StopReferencing() {
    for (int j = 0; j < moduleTotal - dioModuleCount; ++j) {
        const jointData& r = joints[static_cast<size_t>(j)];
        // Every module still searching: reference-all sends the command to all of them first.
        if (r.referencing.load() != 0 || r.referenceSent.load() != 0) StopReferencingRecord(j, "e-stop open");
    }
}

void HardwareProtocolJXRCANV2::StopReferencingRecord(int j, const char* reason) {
    // The modules have no halt: disabling stops the search, and the module then reports
    // its motor not enabled until the operator enables it again.
    SendToRecord(j, 2, kJXRDisableFrame);
    FailReferencing("ProtocolJXRCANV2", j, reason);
}

// Stops each joint record whose referencing has run past the timeout; the reason gives whole
// seconds, so a timeout of 1500 ms reads "within 1 s".
void HardwareProtocolJXRCANV2::WatchReferencing(std::int64_t nowUs) {
    for (int j = 0; j < moduleTotal - dioModuleCount; ++j) {
        if (!ReferencingOverdue(j, nowUs)) continue;
        char reason[48];
        // The buffer holds the fixed text and any int count of seconds, so snprintf does not cut
        // it off.
        std::snprintf(reason, sizeof reason, "referencing not finished within %d s", GetReferencingTimeoutMs() / 1000);
        StopReferencingRecord(j, reason);
    }
}

// Sends to every record, DIO modules included, with a short wait between frames. Only enabling
// stops when the command is aborted; disabling always goes to every record.
void HardwareProtocolJXRCANV2::EnableMotors(bool on) {
    for (int j = 0; j < moduleTotal; ++j) {
        if (on && CommandAborted()) return;  // the e-stop opened: no further module is enabled
        SendToRecord(j, 2, on ? kJXREnableFrame : kJXRDisableFrame);
        wait(2);
    }
}

// Does nothing for an invalid index or a DIO record (moduleType other than 0).
void HardwareProtocolJXRCANV2::DisableDrive(int record) {
    if (!ValidRecord(record) || joints[static_cast<size_t>(record)].moduleType != 0) return;
    SendToRecord(record, 2, kJXRDisableFrame);
}

// False when there is no joint record. Every record, DIO ones included, must report enabled
// (ReadAnswer sets that when its error byte is 0) and must not be in zero-torque mode.
bool HardwareProtocolJXRCANV2::GetMotorEnabled() {
    if (moduleTotal - dioModuleCount <= 0) return false;
    for (int j = 0; j < moduleTotal; ++j) {
        const jointData& r = joints[static_cast<size_t>(j)];
        if (r.enabled.load() != 1 || r.jointMode.load() == JointModeZeroTorque) return false;
    }
    return true;
}

// Tracks the direction of motion with 0.01 of hysteresis around the last extreme and moves the
// offset by GearPlayInc per cycle toward -GearPlay or +GearPlay. Example, GearPlay 0.5,
// GearPlayInc 0.1, direction 0, extreme 10, offset 0: t = 10.005 keeps direction 0 and gives
// offset -0.1; t = 10.5 switches to direction 1 with extreme 10.5 and offset 0. setPoint keeps t
// without the offset, and the offset is added only while the status is error-free.
void HardwareProtocolJXRCANV2::ApplyBacklash(jointData& r, float& value) {
    const float t = value;
    if (std::isnan(t)) return;  // the position frame holds the last set-point
    // A play of 0.05 or less leaves the offset where it is.
    if (r.GearPlay > 0.05f) {
        float e = r.backlashExtreme;
        std::uint8_t d = r.backlashDirection;
        if (d == 0 && t > e + 0.01f) {
            d = 1;
        } else if (d == 1 && t < e - 0.01f) {
            d = 0;
        }
        if (d == 0) {
            e = std::min(e, t);
            r.backlashOffset = std::max(r.backlashOffset - r.GearPlayInc, -r.GearPlay);
        } else {
            e = std::max(e, t);
            r.backlashOffset = std::min(r.backlashOffset + r.GearPlayInc, r.GearPlay);
        }
        r.backlashExtreme = e;
        r.backlashDirection = d;
    }
    r.setPoint = t;
    value = errorFree.load() ? t + r.backlashOffset : t;
}

void HardwareProtocolJXRCANV2::ReadAnswer(int j, float* values, bool* answered, std::int64_t nowUs) {
    jointData& r = joints[static_cast<size_t>(j)];
    int dlc = 0;
    unsigned char d[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int32_t age = INT32_MAX;
    // When the answer arrived, not when the cycle reads it.
    std::int64_t answerUs = 0;
    std::uint32_t answerCount = 0;
    // An answer of another length is not read: the record keeps what its last one said.
    const bool readable =
        ReadAnswerFrame(j, r.canId + 1, kAnswerLength, &age, &dlc, d, "ProtocolJXRCANV2", &answerUs, &answerCount);
    if (r.moduleType == 0 && WatchAnswer(j, age, nowUs)) LogNotAnswering("ProtocolJXRCANV2", j, age, nowUs);
    // A young answer of the wrong length still counts as an answer for the no-answer counter.
    if (age < kAnswerMaxAge && !readable) {
        *answered = true;
    } else if (age < kAnswerMaxAge) {
        *answered = true;
        const int code = d[0];
        r.errorCode = code;
        r.errorTextCode = code;
        r.enabled = code == 0 ? 1 : 0;
        r.digitalInputs = static_cast<std::uint64_t>(d[7]);
        if (r.moduleType == 1) r.inputsRead = 1;
        // DIO modules carry no position: their records are not converted as joints.
        if (r.moduleType == 0) {
            if ((d[5] & 0x80) != 0) r.shortCurrentFormat = 1;
            const std::int32_t rawPosition = ReadBigEndianInt32(d + 1);
            const int rawCurrent = r.shortCurrentFormat.load() != 0 ? d[6] : d[5] * 256 + d[6];
            if (r.GearScale != 0.0f) {
                // Example: raw 19000 with GearZero 0 and GearScale 190 gives a measured value of
                // 100. A gear scale of 0 leaves `measured` unchanged.
                r.measured = (static_cast<float>(rawPosition) - r.GearZero) / r.GearScale;
                WatchPosition(j, r.measured.load(), answerUs, answerCount, "ProtocolJXRCANV2");
            }
            // The status carries the current as an int.
            const double current = static_cast<double>(rawCurrent) * r.CurrentScale + r.CurrentZero;
            if (AcceptValue(r, current, kInt32Limit, "ProtocolJXRCANV2", "current", "")) {
                r.current = static_cast<float>(current);
            }
            r.auxValue = 0.0f;
            if ((d[7] & 0x80) != 0) {
                // The loop reads answers beside a reference command: one that left the module
                // before the reference frame reached it still reports the old reference.
                constexpr std::int64_t kReferenceFrameUs = 5000;
                // The reference bit is accepted when no search is in progress, or when the answer
                // arrived more than 5 ms after the search started.
                if (r.referencing.load() == 0 || answerUs > r.referencingSinceUs.load() + kReferenceFrameUs) {
                    r.referenced = 1;
                    r.referencing = 0;
                    r.referenceSent = 0;
                }
            } else {
                r.referenced = 0;
            }
        }
    } else {
        // No young answer: 0x200 marks a module that does not answer on a live bus, 0x100 a bus
        // that is down.
        r.errorCode = canInterface.IsConnected() ? 0x200 : 0x100;
        r.enabled = 0;
    }
    // A joint whose position is not trusted is in error (the status shows "_POS"), as is one
    // that reported a value out of range ("_RANGE").
    if (r.positionFault.load() != PositionFaultNone) {
        r.errorCode = r.errorCode.load() | 0x400;
        r.errorTextCode = r.errorCode.load();
    }
    // A joint in following error, or one a motion's end found out of position, is in error
    // (the status shows "_LAG").
    if (ShowsLag(j)) {
        r.errorCode = r.errorCode.load() | 0x010;
        r.errorTextCode = r.errorCode.load();
    }
    if (r.valueOutOfRange.load() != 0) {
        r.errorCode = r.errorCode.load() | 0x800;
        r.errorTextCode = r.errorCode.load();
    }
    if (r.notAnswering.load() != 0) {
        // Module dead until a reset finds it answering again.
        r.errorCode = r.errorCode.load() | 0x200;
        r.errorTextCode = r.errorCode.load();
        r.enabled = 0;
    }
    // Records without a new answer pass on their last measured value, so the motor-to-joint
    // conversion in SetJoints gets a full array.
    values[j] = r.measured.load();
}

// One control cycle. It gathers the set-points by role, adds backlash, converts joints to motors
// and sends one frame per joint record and one per DIO module. Then it reads every answer,
// converts back to joints and runs the following and referencing supervision. Every 10th cycle it
// rechecks `referenced`, and it reads the temperatures once every 101 cycles and the main DIO and
// shutdown frames each cycle. Nothing is sent while the link is down or Connect and the
// zero-position commands have paused communication.
void HardwareProtocolJXRCANV2::SetJoints(const DataTypes::RobotState& target) {
    if (!canInterface.IsConnected() || !communicationActive.load()) return;
    const std::int64_t now = MonotonicMicros();
    BeginAnswerWatch(now);

    const int robotFirst = FirstRecord(ModuleRole::RobotJoint);
    const int gripperFirst = FirstRecord(ModuleRole::Gripper);
    const int externalFirst = FirstRecord(ModuleRole::ExternalAxis);
    const int platformFirst = FirstRecord(ModuleRole::Platform);
    const int dioFirst = FirstRecord(ModuleRole::DIO);

    // Slots of roles without records stay 0, and values[] is indexed by record throughout the
    // cycle.
    float values[kMaxRecords] = {};
    for (int i = 0; i < robotJointCount; ++i) values[robotFirst + i] = target.jointSet[i];
    for (int i = 0; i < gripperCount; ++i) values[gripperFirst + i] = target.gripperHw[i];
    for (int i = 0; i < externalAxisCount; ++i) {
        values[externalFirst + i] = target.jointSet[RobotKinematic::extJointIndex + i];
    }
    for (int i = 0; i < platformJointCount; ++i) values[platformFirst + i] = target.platformSet[i];

    // The counter runs 0..254 and is put into each frame sent in this cycle.
    cycleCounter = (cycleCounter + 1) % 255;

    // Backlash compensation of the robot joints and external axes in position mode.
    for (int j = robotFirst; j < robotFirst + robotJointCount; ++j) {
        if (joints[static_cast<size_t>(j)].jointMode.load() == JointModePosition) {
            ApplyBacklash(joints[static_cast<size_t>(j)], values[j]);
        }
    }
    for (int j = externalFirst; j < externalFirst + externalAxisCount; ++j) {
        if (joints[static_cast<size_t>(j)].jointMode.load() == JointModePosition) {
            ApplyBacklash(joints[static_cast<size_t>(j)], values[j]);
        }
    }

    // The motor coupling is applied after backlash, to the whole array.
    if (kinematic != nullptr) kinematic->AdaptJointsToMotors(values);

    const std::uint8_t counter = static_cast<std::uint8_t>(cycleCounter);
    const int jointModules = moduleTotal - dioModuleCount;
    for (int j = 0; j < jointModules; ++j) {
        jointData& r = joints[static_cast<size_t>(j)];
        unsigned char frame[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        switch (r.jointMode.load()) {
            case JointModePosition: {
                // A NaN set-point sends the setPoint held from before.
                if (!std::isnan(values[j])) r.setPoint = values[j];
                // Example: setPoint 100 with GearScale 190 and GearZero 0 gives 19000 = 0x4A38,
                // written as 00 00 4A 38 into bytes 2..5. A velocity of 0 puts 128 into byte 1,
                // and 40 puts 138.
                const std::int32_t position =
                    SaturateToInt32(r.setPoint.load() * r.GearScale + r.GearZero);
                frame[0] = 0x14;
                frame[1] = SaturateToUint8(r.velocity.load() / 4.0f + 128.0f, 128);
                WriteBigEndianInt32(frame + 2, position);
                frame[6] = counter;
                // Byte 7 carries the record's output bits set through SetIO.
                frame[7] = static_cast<unsigned char>(outputBytes[static_cast<size_t>(j)].load() & 0xFF);
                SendFrame(r.canId, 8, frame);
                break;
            }
            case JointModeTorque:
            case JointModeZeroTorque:
                // Torque and zero-torque records get a 4-byte frame that carries only the command
                // and the counter.
                frame[0] = 0x16;
                frame[3] = counter;
                SendFrame(r.canId, 4, frame);
                break;
            case JointModeVelocity: {
                // Velocity set-points of external axes sit at joint index 6 onward.
                float v = 0.0f;
                if (j >= externalFirst && j < externalFirst + externalAxisCount) {
                    v = target.jointVel[RobotKinematic::extJointIndex + (j - externalFirst)];
                } else if (j >= robotFirst && j < robotFirst + robotJointCount) {
                    v = target.jointVel[j - robotFirst];
                }
                const float limit = std::fabs(r.maxVelocity);
                if (!std::isnan(v)) {
                    // Clamped to ±|maxVelocity| and then scaled by the override percentage:
                    // maxVelocity 50, a set-point of 80 and override 50 give 50 * 50 / 100 = 25,
                    // sent as the int16 value 25 * GearScale.
                    v = std::min(std::max(v, -limit), limit) * target.override / 100.0f;
                }
                // A NaN velocity keeps the previous one.
                if (!std::isnan(v)) r.velocity = v;
                frame[0] = 0x25;
                WriteBigEndianInt16(frame + 1, SaturateToInt16(r.velocity.load() * r.GearScale));
                frame[3] = counter;
                SendFrame(r.canId, 4, frame);
                break;
            }
            default:
                break;
        }
        // The configured gap spaces the frames on the bus.
        if (gap > 0.0f) waitActive(gap);
    }

    for (int i = 0; i < dioModuleCount; ++i) {
        const int k = dioFirst + i;
        // A DIO frame carries only the command byte, the counter in byte 6 and the outputs in byte
        // 7: the rail bits of that slot from SetRailIO ORed with the record's own bits from SetIO.
        unsigned char frame[8] = {0x14, 0, 0, 0, 0, 0, counter, 0};
        frame[7] = static_cast<unsigned char>(
            (dioModuleOutputs[static_cast<size_t>(i)].load() | outputBytes[static_cast<size_t>(k)].load()) &
            0xFF);
        SendFrame(joints[static_cast<size_t>(k)].canId, 8, frame);
        if (gap > 0.0f) waitActive(gap);
    }

    bool answered = false;
    // `answered` becomes true if any record had a young answer; it decides whether the no-answer
    // counter is reset or incremented below.
    for (int j = 0; j < moduleTotal; ++j) ReadAnswer(j, values, &answered, now);
    // Each I/O module was sent its frame above: one request more unless its answer came.
    const std::int64_t inputReference = InputWatchReferenceNs(1, now);
    for (int i = 0; i < dioModuleCount; ++i) {
        const int k = dioFirst + i;
        WatchInputAnswer(k, joints[static_cast<size_t>(k)].canId + 1, kAnswerLength, true, inputReference,
                         "ProtocolJXRCANV2");
    }
    WatchReferencing(now);
    // The coupling is undone on the measured motor values, and only joint records (moduleType 0)
    // take the result as their joint position.
    if (kinematic != nullptr) kinematic->AdaptMotorsToJoints(values);
    for (int j = 0; j < moduleTotal; ++j) {
        jointData& r = joints[static_cast<size_t>(j)];
        if (r.moduleType == 0) r.measured = values[j];
    }
    // Each joint held to the joint value it was sent (before backlash and motor coupling).
    for (int i = 0; i < robotJointCount; ++i) {
        const int j = robotFirst + i;
        SuperviseFollowing(j, target.jointSet[i], now, joints[static_cast<size_t>(j)].goodAnswerUs.load(), true,
                           "ProtocolJXRCANV2");
    }
    for (int i = 0; i < externalAxisCount; ++i) {
        const int j = externalFirst + i;
        SuperviseFollowing(j, target.jointSet[RobotKinematic::extJointIndex + i], now,
                           joints[static_cast<size_t>(j)].goodAnswerUs.load(), true, "ProtocolJXRCANV2");
    }

    // GetConnectionStatus drops the link once this counter passes kSilentCyclesLimit.
    if (answered) {
        noAnswerCycles.store(0);
    } else {
        noAnswerCycles.fetch_add(1);
    }

    // The count goes 1 to 101 and then restarts at 0, so the referenced check runs at 10, 20, …,
    // 100 and temperatures are read when it reaches 101.
    ++cycleCount;
    if (cycleCount % 10 == 0) {
        bool all = true;
        for (int j = robotFirst; j < robotFirst + robotJointCount; ++j) {
            all = all && joints[static_cast<size_t>(j)].referenced.load() != 0;
        }
        for (int j = externalFirst; j < externalFirst + externalAxisCount; ++j) {
            all = all && joints[static_cast<size_t>(j)].referenced.load() != 0;
        }
        // Only a change is stored and logged.
        if (all != referenced.load()) {
            referenced.store(all);
            Log()->add(all ? "JXRCANV2 protocol: robot is referenced now"
                           : "JXRCANV2 protocol: robot is NOT referenced");
        }
    }
    if (cycleCount > 100) {
        cycleCount = 0;
        ReadTemp();
    }
    ReadMainDIO();
    ReadShutdownMessage();
}

// Copies the measured values out by role into the state; an external axis in velocity mode reports
// 0 instead of its position.
void HardwareProtocolJXRCANV2::GetJoints(DataTypes::RobotState* state) {
    const int robotFirst = FirstRecord(ModuleRole::RobotJoint);
    const int gripperFirst = FirstRecord(ModuleRole::Gripper);
    const int externalFirst = FirstRecord(ModuleRole::ExternalAxis);
    const int platformFirst = FirstRecord(ModuleRole::Platform);
    for (int i = 0; i < robotJointCount; ++i) {
        state->jointAct[i] = joints[static_cast<size_t>(robotFirst + i)].measured.load();
    }
    for (int i = 0; i < externalAxisCount; ++i) {
        const jointData& r = joints[static_cast<size_t>(externalFirst + i)];
        state->jointAct[RobotKinematic::extJointIndex + i] =
            r.jointMode.load() == JointModeVelocity ? 0.0f : r.measured.load();
    }
    for (int i = 0; i < gripperCount; ++i) {
        state->gripperHw[i] = joints[static_cast<size_t>(gripperFirst + i)].measured.load();
    }
    for (int i = 0; i < platformJointCount; ++i) {
        state->platformAct[i] = joints[static_cast<size_t>(platformFirst + i)].measured.load();
    }
}

// Only joint records can change mode; setting the mode a record already has is logged and does
// nothing.
void HardwareProtocolJXRCANV2::SetJointMode(int joint, JointMode mode) {
    if (joint < 0 || joint >= moduleTotal - dioModuleCount) return;
    jointData& r = joints[static_cast<size_t>(joint)];
    if (r.jointMode.load() == mode) {
        Log()->addFormat("Not setting mode of joint %d to %d, already set", joint, static_cast<int>(mode));
        return;
    }
    Log()->addFormat("Setting mode of joint %d to %d", joint, static_cast<int>(mode));
    r.jointMode = mode;
}

// Pauses the cycle's frames while the zero command goes out twice, with a wait after each, so no
// position frame arrives during the sequence. The position watch is restarted before and after
// because the joint's position jumps. The index must be below the count of robot joints, external
// axes and grippers.
void HardwareProtocolJXRCANV2::SetToZeroPos(int joint) {
    LogSingleton* log = Log();
    log->addFormat("ProtocolJXRCANV2: SetToZeroPos joint %d started...", joint);
    if (!canInterface.IsConnected()) {
        log->add("ProtocolJXRCANV2: Can not set to zero pos before connecting");
        return;
    }
    if (joint < 0 || joint >= robotJointCount + externalAxisCount + gripperCount) return;
    communicationActive.store(false);
    RestartPositionWatch(joint);  // the joint's position is set anew
    SendToRecord(joint, 4, kJXRZeroFrame);
    wait(0.5f);
    SendToRecord(joint, 4, kJXRZeroFrame);
    wait(1.0f);
    RestartPositionWatch(joint);
    log->addFormat("ProtocolJXRCANV2: Setting joint %d to zero pos", joint);
    communicationActive.store(true);
}

// Sends the same zero sequence to each platform record in turn, with the cycle paused for all of
// them.
void HardwareProtocolJXRCANV2::SetPlatformJointsToZeroPos() {
    if (!canInterface.IsConnected() || platformJointCount < 1) return;
    communicationActive.store(false);
    const int first = FirstRecord(ModuleRole::Platform);
    for (int p = 0; p < platformJointCount; ++p) {
        SendToRecord(first + p, 4, kJXRZeroFrame);
        wait(0.5f);
        SendToRecord(first + p, 4, kJXRZeroFrame);
        wait(1.0f);
    }
    communicationActive.store(true);
}

// Sends the restart frame twice, with a wait between them, while the cycle is paused.
void HardwareProtocolJXRCANV2::RestartMotorController(int joint) {
    LogSingleton* log = Log();
    if (!canInterface.IsConnected()) {
        log->add("Can not restart motor controller before connecting.");
        return;
    }
    if (joint < 0 || joint >= moduleTotal - dioModuleCount) return;
    communicationActive.store(false);
    SendToRecord(joint, 2, kRestartFrame);
    wait(10);
    SendToRecord(joint, 2, kRestartFrame);
    log->addFormat("Sent restart request to motor controller %d", joint);
    communicationActive.store(true);
}

// Resets errors first and then restarts each record with moduleType 0; DIO records are skipped.
void HardwareProtocolJXRCANV2::RestartModules() {
    ResetError();
    for (int j = 0; j < moduleTotal; ++j) {
        if (joints[static_cast<size_t>(j)].moduleType == 0) RestartMotorController(j);
    }
}

// Sets or clears one of the 8 output bits of a record while connected. Setting channel 3 ORs in
// 0x08, and the next SetJoints puts the byte into the frame of that record.
void HardwareProtocolJXRCANV2::SetIO(int module, int channel, bool value) {
    if (!canInterface.IsConnected() || channel < 0 || channel > 7 || !ValidRecord(module)) return;
    std::atomic<int>& b = outputBytes[static_cast<size_t>(module)];
    if (value) {
        b.fetch_or(1 << channel);
    } else {
        b.fetch_and(~(1 << channel));
    }
}

// The same for a DIO module's rail outputs, channels 0..6 and module slots 0..kMaxDIOModules-1.
void HardwareProtocolJXRCANV2::SetRailIO(int module, int channel, bool value) {
    if (!canInterface.IsConnected() || channel < 0 || channel > 6 || module < 0 ||
        module >= kMaxDIOModules) {
        return;
    }
    std::atomic<int>& b = dioModuleOutputs[static_cast<size_t>(module)];
    if (value) {
        b.fetch_or(1 << channel);
    } else {
        b.fetch_and(~(1 << channel));
    }
}

// Leaves *value untouched when there are no robot joints or the index is invalid.
void HardwareProtocolJXRCANV2::GetDigitalIO(int module, int* value) {
    if (robotJointCount > 0 && ValidRecord(module)) {
        *value = static_cast<int>(joints[static_cast<size_t>(module)].digitalInputs.load());
    }
}

// Module m's seven input bits go to inputs[20 + 10*m + b]; bit 3 of module 1, for example, lands
// in inputs[33]. The caller's array must reach index 46 when there are three modules. A module
// that has never answered leaves its entries as the caller had them.
void HardwareProtocolJXRCANV2::GetDigitalIORail(bool* inputs) {
    const int first = FirstRecord(ModuleRole::DIO);
    const int modules = std::min(dioModuleCount, kMaxDIOModules);
    for (int m = 0; m < modules; ++m) {
        jointData& r = joints[static_cast<size_t>(first + m)];
        // The module's latest answer, not the one SetJoints last decoded: an input that
        // changed since is seen by the read that follows its frame (the e-stop).
        int dlc = 0;
        unsigned char d[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::int32_t age = INT32_MAX;
        if (canInterface.IsConnected() &&
            ReadAnswerFrame(first + m, r.canId + 1, kAnswerLength, &age, &dlc, d, "ProtocolJXRCANV2") &&
            age < kAnswerMaxAge) {
            r.digitalInputs = static_cast<std::uint64_t>(d[7]);
            r.inputsRead = 1;
        }
        if (r.inputsRead.load() == 0) continue;  // not answered yet: the inputs stay as they are
        const std::uint64_t bits = r.digitalInputs.load();
        for (int b = 0; b < 7; ++b) inputs[20 + 10 * m + b] = ((bits >> b) & 1u) != 0;
    }
}

bool HardwareProtocolJXRCANV2::IsDigitalInputRead(int n) {
    // Inputs 20..26, 30..36 and 40..46 are the I/O modules' seven; no other input is read.
    if (n < 20 || n >= 20 + 10 * kMaxDIOModules || (n - 20) % 10 >= 7) return false;
    // Example: n = 34 gives module 1, bit 4; n = 27 is refused above because (27 - 20) % 10 = 7.
    const int m = (n - 20) / 10;
    if (m >= dioModuleCount) return false;
    return joints[static_cast<size_t>(FirstRecord(ModuleRole::DIO) + m)].inputsRead.load() != 0;
}

bool HardwareProtocolJXRCANV2::IsDigitalInputSilent(int n) {
    // Only an input that has been read can count as silent, and it is silent when its DIO record
    // is.
    if (!IsDigitalInputRead(n)) return false;
    return IsRecordSilent(FirstRecord(ModuleRole::DIO) + (n - 20) / 10);
}

// IDs are cut to one byte each.
void HardwareProtocolJXRCANV2::GetDIOModuleIDs(unsigned char& a, unsigned char& b, unsigned char& c) {
    a = static_cast<unsigned char>(dioModuleIds[0].load());
    b = static_cast<unsigned char>(dioModuleIds[1].load());
    c = static_cast<unsigned char>(dioModuleIds[2].load());
}

// Only stores the IDs.
void HardwareProtocolJXRCANV2::SetDIOModuleIDs(unsigned char a, unsigned char b, unsigned char c) {
    Log()->addFormat("Setting DIO module IDs: %d %d %d (will be applied after restart)", a, b, c);
    dioModuleIds[0].store(a);
    dioModuleIds[1].store(b);
    dioModuleIds[2].store(c);
}

// An index outside the table reads 0, as does an out-of-range module in GetDIOModuleOutput.
int HardwareProtocolJXRCANV2::GetOutputByte(int record) const {
    if (record < 0 || record >= kMaxRecords) return 0;
    return outputBytes[static_cast<size_t>(record)].load();
}

int HardwareProtocolJXRCANV2::GetDIOModuleOutput(int module) const {
    if (module < 0 || module >= static_cast<int>(dioModuleOutputs.size())) return 0;
    return dioModuleOutputs[static_cast<size_t>(module)].load();
}

// Reads the temperature frame on ID + 3 of each record except the grippers, which keep their
// value. A frame that fits, has the answer length and begins with 0x12 gives bytes 6..7 scaled by
// TempScale plus TempZero; anything else sets -1.
void HardwareProtocolJXRCANV2::ReadTemp() {
    const int gripperFirst = FirstRecord(ModuleRole::Gripper);
    for (int j = 0; j < moduleTotal; ++j) {
        if (j >= gripperFirst && j < gripperFirst + gripperCount) continue;
        jointData& r = joints[static_cast<size_t>(j)];
        int dlc = 0;
        unsigned char d[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        ReadLastMessage(r.canId + 3, &dlc, d);
        const bool fits = PolledFrameFits(r.canId + 3, dlc, AnswerStampUs(r.canId + 3), kAnswerLength,
                                          "ProtocolJXRCANV2", "temperature frame");
        if (fits && dlc == kAnswerLength && d[0] == 0x12) {
            r.temperature = static_cast<float>(d[6] * 256 + d[7]) * r.TempScale + r.TempZero;
        } else {
            r.temperature = -1.0f;
        }
    }
}

// Reads the main DIO frame on 0x006 and, when it is old, does not fit or is empty, keeps the
// values from before. Bytes 2..3 times 10 are the supply (0x09 0x60 gives 2400 * 10 = 24000),
// bytes 4..5 minus 3300 are the analog value, and the 0x80 bits of bytes 6 and 7 add 1 and 2 to
// the status.
void HardwareProtocolJXRCANV2::ReadMainDIO() {
    int dlc = 0;
    unsigned char d[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (ReadLastMessage(0x006, &dlc, d) >= kAnswerMaxAge) return;
    if (!PolledFrameFits(0x006, dlc, AnswerStampUs(0x006), kAnswerLength, "ProtocolJXRCANV2", "main DIO frame") ||
        dlc == 0) {
        return;
    }
    supplyVoltage.store((d[2] * 256 + d[3]) * 10);
    mainDIOValue.store((d[4] * 256 + d[5]) - 3300);
    mainDIOStatus.store(((d[6] & 0x80) != 0 ? 1 : 0) + ((d[7] & 0x80) != 0 ? 2 : 0));
}

// A two-stage request on 0x0FF: a frame with stage byte 0x0C arms stage 13 for 100 calls of this
// method (one per SetJoints), and a 0x29 frame within that window triggers the shutdown handler,
// or a system shutdown if none is set. Any other stage byte, or 0x29 outside the window, is logged
// as a sequence error. Frames that are old, do not fit, are empty or lack bytes 0x01 and 0x71 are
// ignored.
void HardwareProtocolJXRCANV2::ReadShutdownMessage() {
    // The window counts down on every call, even while disconnected.
    if (shutdownWindow > 0) --shutdownWindow;
    if (!canInterface.IsConnected()) return;
    const CANMessageEntry entry = canInterface.GetLastMessageEntry(0x0FF);
    if (AgeTenthMs(entry.time, MonotonicNow()) >= kShutdownMaxAge) return;
    if (!PolledFrameFits(0x0FF, entry.dlc, ToMicroSec(entry.time), kAnswerLength, "ProtocolJXRCANV2",
                         "shutdown request") ||
        entry.dlc == 0) {
        return;
    }
    if (entry.data[0] != 0x01 || entry.data[2] != 0x71) return;
    // One action per received frame, however many cycles see it young.
    if (entry.time.tv_sec == lastShutdownFrame.tv_sec &&
        entry.time.tv_nsec == lastShutdownFrame.tv_nsec) {
        return;
    }
    // The reception time tells frames apart, so a frame that is still young in later cycles acts
    // only once.
    lastShutdownFrame = entry.time;
    LogSingleton* log = Log();
    const unsigned char stage = entry.data[1];
    if (stage == 0x0C) {
        shutdownStage.store(13);
        shutdownWindow = 100;
        log->add("ProtocolJXRCANV2: Shutdown request stage 1 ");
    } else if (stage == 0x29 && shutdownWindow > 0 && shutdownStage.load() == 13) {
        shutdownStage.store(0);
        log->add("ProtocolJXRCANV2: Shutdown request stage 2 final");
        if (shutdownRequestHandler) {
            shutdownRequestHandler();
        } else {
            Shutdown::ShutdownSystem(true);
        }
    } else {
        log->addError("ProtocolJXRCANV2: Shutdown request - error in sequence");
    }
}

// Code 0 or 0x100 shows green, 0x004 alone or with 0x100 shows the 220/95/0 colour, and any other
// code shows red; the colour goes out in bytes 3..5 of the LED frame.
void HardwareProtocolJXRCANV2::SetLED(int code) {
    unsigned char red = 150;
    unsigned char green = 0;
    unsigned char blue = 0;
    if (code == 0 || code == 0x100) {
        red = 0;
        green = 150;
    } else if (code == 0x004 || code == 0x104) {
        red = 220;
        green = 95;
    }
    const unsigned char frame[8] = {0x01, 0x30, 0x00, red, green, blue, 0x00, 0x00};
    SendFrame(0x001, 8, frame);
}

// Called through ReceiveCallback2 for each received frame. A frame whose first byte is one of the
// three listed commands and whose ID is a record's own ID raises a serious failure in normal
// operating mode. Event frames (command 0x07, answer length) with byte 2 equal to 0 and event
// 0x70..0x79 are logged from kKnownEvents through a throttle keyed by ID and event; other events
// go to LogUnknownEvent.
int HardwareProtocolJXRCANV2::ReceiveCallback(int id, int dlc, const unsigned char* data, long,
                                              timespec time) {
    LogSingleton* log = Log();
    const unsigned char command = data[0];
    if (command == 0x14 || command == 0xBB || command == 0xFE) {
        for (int j = 0; j < moduleTotal; ++j) {
            // The check is made for each matching record, so two records with the same ID report
            // it twice.
            if (joints[static_cast<size_t>(j)].canId == id && log->get_opMode() == OPMODE_NORMAL) {
                log->SeriousFailure("ERROR - alien CAN command detected - ABORT!", "79 alien CAN msg");
            }
        }
    }
    // The flags (extended, remote, error frame) put such a word outside 0..0x7FF.
    if (static_cast<unsigned>(id) >= static_cast<unsigned>(kEventIdCount)) return 1;
    // Counts held back by a burst are reported once it is over, as long as frames come.
    const LogThrottle::Clock::time_point now = LogThrottle::Clock::now();
    // Each frame in range flushes the counts both throttles held back.
    knownEventLog.Flush(now);
    unknownEventLog.Flush(now);
    if (command != 0x07) return 1;
    if (dlc != kAnswerLength) {
        RejectAnswer(id, dlc, kAnswerLength, "ProtocolJXRCANV2", "error event");
        return 1;
    }
    const int event = data[3];
    if (data[2] == 0x00 && event >= 0x70 && event <= 0x79) {
        if (knownEventLog.Admit(EventKey(id, event), now)) {
            log->addFormat(kKnownEvents[event - 0x70], static_cast<unsigned>(id), ReadBigEndianUint16(data + 4),
                           ReadBigEndianUint16(data + 6));
        }
        return 1;
    }
    LogUnknownEvent(id, data, time);
    return 1;
}

// Keeps the last unknown event per sending ID. A repeat of the same event within 10 s of when that
// entry was created increments its count and is logged at counts up to 9, at each multiple of 10
// up to 99, and at each multiple of 100 after that. The entry's time is not moved on a repeat, so
// a repeat more than 10 s after the first starts a new entry.
void HardwareProtocolJXRCANV2::LogUnknownEvent(int id, const unsigned char* data, const timespec& time) {
    LogSingleton* log = Log();
    const std::uint8_t event = data[3];
    const std::uint16_t value1 = static_cast<std::uint16_t>(ReadBigEndianUint16(data + 4));
    const std::uint16_t value2 = static_cast<std::uint16_t>(ReadBigEndianUint16(data + 6));
    // The slot is the raw ID, which the caller has already checked against kEventIdCount.
    const size_t slot = static_cast<size_t>(id);  // 0..kEventIdCount - 1, checked by the caller
    LastUnknownErrorData& entry = unknownErrors[slot];
    if (unknownErrorUsed.test(slot) && entry.errorNumber == event && time.tv_sec - entry.eventTime.tv_sec <= 10) {
        const int count = ++entry.count;
        if ((count <= 9 || (count <= 99 && count % 10 == 0) || count % 100 == 0) &&
            unknownEventLog.Admit(EventKey(id, event))) {
            log->addFormat(
                "JXRCAN: unknown error message %d from ID 0x%X02! byte1: %d - byte2: %d (repeated %d "
                "times, omitting further messages)",
                event, static_cast<unsigned>(id), value1, value2, count);
        }
        return;
    }
    // `unknownErrorIds` counts each ID once, the first time it sends an unknown event.
    if (!unknownErrorUsed.test(slot)) {
        unknownErrorUsed.set(slot);
        unknownErrorIds.fetch_add(1);
    }
    // A different event, or one past the 10 s window, replaces the entry.
    entry = LastUnknownErrorData(event, value1, value2, time);
    if (unknownEventLog.Admit(EventKey(id, event))) {
        log->addFormat("JXRCAN: unknown error message %d from ID 0x%X02! byte1: %d - byte2: %d", event,
                       static_cast<unsigned>(id), value1, value2);
    }
}

}  // namespace Hardware
