/*
 * Drives a chain of CAN joints: it reads the bus gap and each joint's CAN ID, gear and current
 * calibration from an XML robot file, then on each SetJoints cycle sends one 6-byte position frame
 * per joint and reads each joint's answer from its ID + 1. Answers are decoded into position,
 * current, inputs and error bits. The error bits become status text through one shared bit table.
 * The atomic flags errorFree and communicationActive and the atomic lastStatusCode are shared
 * between the cycle and the status queries. Init must come before Connect, and SetJoints sends
 * nothing until Connect has succeeded and communicationActive is true.
 */
#include "hardware/HardwareProtocolJXRCAN.h"

#include "core/LogSingleton.h"
#include "core/XmlNumber.h"
#include "core/RobotState.h"
#include "core/XmlParseError.h"
#include "hardware/HardwareProtocolConversions.h"
#include "hardware/HardwareProtocolJXRCommon.h"
#include "kinematics/RobotKinematic.h"

#include <tinyxml2.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace Hardware {

namespace {

// kNotConnectedStatus is what GetError records while the interface is down. kNoStatusYet is the
// start value; no recorded status can equal it, so the first GetError always logs.
constexpr int kNotConnectedStatus = -1;
constexpr int kNoStatusYet = INT_MIN;
// Highest CAN ID whose answer (ID + 1) fits the last-message table.
constexpr int kMaxJointCanId = 0x7FF - 1;

// Each entry pairs one error bit with a long and a short text. The ten bits fill 0x3FF, the mask
// used below to decide whether errorFree may be set.
const JXRErrorBitText kErrorBits[] = {
    {0x001, " - brown out or watch dog", "BOWD"},
    {0x002, " - velLag", "VLAG"},
    {0x004, " - motor not enabled", "MNE"},
    {0x008, " - comm watch dog", "_COM"},
    {0x010, " - position lag", "_LAG"},
    {0x020, " - encoder error", "_ENC"},
    {0x040, " - over current", "_OC"},
    {0x080, " - CAN error", "_CAN"},
    {0x100, " - bus dead", "_BUS"},
    {0x200, " - module dead", "_DEAD"},
};

LogSingleton* Log() { return LogSingleton::instance(); }

// Logs the line; the process ends with status 46 unless a test replaced the exit function.
bool Fatal(const std::string& line) {
    Log()->addError(line);
    RobotKinematic::ExitOnFatalIniFault();
    // Returning false lets callers write return Fatal(...) as their failure result if the exit
    // function returns.
    return false;
}

}  // namespace

// Three joints is the count until the config file sets one.
HardwareProtocolJXRCAN::HardwareProtocolJXRCAN(RobotKinematic* kinematicIn)
    : HardwareProtocol(kinematicIn), lastStatusCode(kNoStatusYet) {
    robotJointCount = 3;
    supplyVoltage.store(0);
}

void HardwareProtocolJXRCAN::Init(const std::string& nameIn, const std::string& robotTypeIn,
                                  const std::string& robotFile) {
    name = nameIn;
    robotType = robotTypeIn;
    communicationActive.store(false);
    errorFree.store(false);
    gap = 3.0f;
    frameCounter = 0;
    // Only the first four joints get default CAN IDs; the config file overrides the ID of every
    // joint it reads.
    const int defaultIds[4] = {0x10, 0x20, 0x30, 0x08};
    for (int i = 0; i < 4; ++i) joints[static_cast<size_t>(i)].canId = defaultIds[i];
    protocolWord = 0;
    for (int i = 0; i < 9; ++i) {
        jointData& r = joints[static_cast<size_t>(i)];
        r.GearScale = 190.0f;
        r.GearZero = 32000.0f;
        r.measured = 0.0f;
        // 0x100 (bus dead) is what each record shows until its first answer is decoded.
        r.errorCode = 0x100;
        outputBytes[static_cast<size_t>(i)].store(0);
    }
    // The result is not checked here; each failure already went through Fatal.
    ReadConfigFile(robotFile);
}

bool HardwareProtocolJXRCAN::ReadConfigFile(const std::string& path) {
    LogSingleton* log = Log();
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        return Fatal("ProtocolJXRCAN: could not read ini correctly: " + XmlParseError::FileAndReason(path, doc));
    }
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr) return Fatal("ProtocolJXRCAN: line Robot not found in robot ini file!");
    const tinyxml2::XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr) {
        return Fatal("ProtocolJXRCAN: line BusConfiguration not found in robot ini file!");
    }
    // Starting at -1 makes a missing attribute fail the > -1 test, and NaN fails it too. Zero is
    // accepted and makes SetJoints skip its wait between frames.
    float gapMs = -1.0f;
    XmlNumber::Query(*bus, "GapMS", gapMs);
    if (!(gapMs > -1.0f) || !std::isfinite(gapMs)) {
        return Fatal(
            "ProtocolJXRCAN: attribute GapMS not found in line BusConfiguration of robot ini file!");
    }
    gap = gapMs;
    log->addFormat("ProtocolJXRCAN: GapMS: %.1f", static_cast<double>(gap));

    const tinyxml2::XMLElement* jointsElement = bus->FirstChildElement("Joints");
    if (jointsElement == nullptr) return Fatal("ProtocolJXRCAN: line Joints not found in robot ini file!");
    // The count must lie in 0..kMaxRobotJoints. The Joint0, Joint1… elements are then looked up as
    // children of BusConfiguration, not of Joints.
    int count = -1;
    if (XmlNumber::Query(*jointsElement, "NrOfJoints", count) != XmlNumber::Status::Finite ||
        count < 0 || count > kMaxRobotJoints) {
        return Fatal("ProtocolJXRCAN: attribute NrOfJoints not found in line Joints of robot ini file!");
    }
    SetRobotJointCount(count);
    log->addFormat("Protocol JXRCAN: %d joints:", count);

    for (int n = 0; n < count; ++n) {
        char elementName[16];
        std::snprintf(elementName, sizeof(elementName), "Joint%d", n);
        const tinyxml2::XMLElement* j = bus->FirstChildElement(elementName);
        if (j == nullptr) return Fatal("ProtocolJXRCAN: joint definition not found!");
        jointData& r = joints[static_cast<size_t>(n)];
        // Capping the ID at kMaxJointCanId keeps the answer ID, canId + 1, inside the last-message
        // table.
        const JXRJointGearFault fault = ReadJXRJointGear(*j, kMaxJointCanId, r);
        if (fault != JXRJointGearFault::None) return Fatal(JXRJointGearFaultLine(fault, *j));
        log->addFormat("   Joint %d: CAN ID %d - GearScale %.3lf - GearZero %.3lf", n, r.canId,
                       static_cast<double>(r.GearScale), static_cast<double>(r.GearZero));
        ReadFollowingWindow(*j, n, "ProtocolJXRCAN");
        ReadJXRJointFloat(*j, "CurrentScale", 1.0f, "ProtocolJXRCAN", r.CurrentScale);
        ReadJXRJointFloat(*j, "CurrentZero", 30.0f, "ProtocolJXRCAN", r.CurrentZero);
    }
    return true;
}

int HardwareProtocolJXRCAN::HighestModuleCanId() const { return kMaxJointCanId; }

// A joint takes its set-points on its ID and answers on ID + 1.
std::vector<HardwareProtocol::CanFrameUse> HardwareProtocolJXRCAN::ModuleFrameIds(ModuleRole, int canId) const {
    return {{canId, ""}, {canId + 1, "its answers"}};
}

void HardwareProtocolJXRCAN::Connect() {
    Log()->add("ProtocolJXRCAN: connecting");
    errorFree.store(false);
    communicationActive.store(false);
    // communicationActive stays false until the drives are disabled, so SetJoints sends no
    // set-point in between.
    ClearAnswerWatch();
    if (!canInterface.IsConnected()) canInterface.Connect();
    const bool connected = canInterface.IsConnected();
    if (connected) {
        // Drives left enabled by an earlier run must not take the first set-points: they
        // stay off until the operator enables them.
        connectCount.fetch_add(1);
        DisableDrives();
    }
    communicationActive.store(connected);
}

void HardwareProtocolJXRCAN::Disconnect() {
    errorFree.store(false);
    if (canInterface.IsConnected()) canInterface.Disconnect();
}

bool HardwareProtocolJXRCAN::GetConnectionStatus() { return canInterface.IsConnected(); }

void HardwareProtocolJXRCAN::AppendErrorTexts(int code, std::string& text, std::string& shortText) {
    AppendJXRErrorTexts(kErrorBits, code, text, shortText);
}

// errorFree is only ever set here, never cleared. A code with no bit inside 0x3FF, such as 0x400,
// still sets it.
void HardwareProtocolJXRCAN::DecodeErrorCode(int code, std::string* text, std::string* shortText) {
    text->clear();
    shortText->clear();
    AppendErrorTexts(code, *text, *shortText);
    if ((code & 0x3FF) == 0) errorFree.store(true);
}

// This overload clears errorFree, then ORs the codes of all joints. For example, 0x004 on joint 0
// and 0x010 on joint 1 give 0x014, which reads as motor not enabled plus position lag. The log
// line is written only when the combined code changes, and it skips the prefix by pointer offset.
void HardwareProtocolJXRCAN::GetError(std::string& text, std::string& shortText) {
    errorFree.store(false);
    static const char kPrefix[] = "Status: ";
    constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
    text.assign(kPrefix);
    shortText.clear();
    int status = kNotConnectedStatus;
    if (canInterface.IsConnected()) {
        int combined = 0;
        for (int j = 0; j < robotJointCount; ++j) combined |= joints[static_cast<size_t>(j)].errorCode.load();
        AppendErrorTexts(combined, text, shortText);
        if ((combined & 0x3FF) == 0) errorFree.store(true);
        status = combined;
    } else {
        text.append("not connected");
        shortText.assign("NotConnected");
    }
    if (status != lastStatusCode.load()) {
        Log()->addFormat("CAN status changed: %s", text.c_str() + kPrefixLength);
        lastStatusCode.store(status);
    }
}

// Reports the code stored by the last GetError without reading the joints or logging. It still
// shows not connected if the interface dropped since then.
void HardwareProtocolJXRCAN::GetLastStatus(std::string& text, std::string& shortText) {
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

// perJoint must hold robotJointCount strings. Each string gets the short texts; the long texts go
// to scratch and are discarded.
void HardwareProtocolJXRCAN::GetError(std::string* perJoint) {
    std::string scratch;
    for (int j = 0; j < robotJointCount; ++j) {
        const int code = joints[static_cast<size_t>(j)].errorTextCode.load();
        if (code == kErrorTextNotAvailable) {
            perJoint[j] = "na";
        } else {
            scratch.clear();
            perJoint[j].clear();
            AppendErrorTexts(code, scratch, perJoint[j]);
        }
    }
}

void HardwareProtocolJXRCAN::GetErrorHexCode(int* perJoint) {
    for (int j = 0; j < robotJointCount; ++j) perJoint[j] = joints[static_cast<size_t>(j)].errorCode.load();
}

// joint must be a valid index into joints; it is not checked here.
void HardwareProtocolJXRCAN::SendToJoint(int joint, int dlc, const unsigned char* data) {
    canInterface.WriteMessage(joints[static_cast<size_t>(joint)].canId, dlc, data);
}

void HardwareProtocolJXRCAN::ResetError() {
    // The loop's position frames go on between the reset frames: the drives keep their set-points.
    ClearFollowingErrors();
    // A joint not answering stays so until its answers are back.
    for (int j = 0; j < robotJointCount; ++j) {
        int dlc = 0;
        unsigned char d[8];
        ReleaseAnswering(j, ReadLastMessage(joints[static_cast<size_t>(j)].canId + 1, &dlc, d));
    }
    for (int j = 0; j < robotJointCount; ++j) {
        // The joints are reset one at a time, with a wait after each reset frame.
        SendToJoint(j, 2, kJXRResetFrame);
        wait(0.5f);
    }
}

void HardwareProtocolJXRCAN::EnableMotors(bool on) {
    Log()->add(on ? "Enabling motors" : "Disabling motors");
    for (int j = 0; j < robotJointCount; ++j) {
        if (on && CommandAborted()) return;  // the e-stop opened: no further drive is enabled
        SendToJoint(j, 2, on ? kJXREnableFrame : kJXRDisableFrame);
        // Each drive is switched with a wait after its frame, so a full pass lasts about
        // robotJointCount times that wait.
        wait(2);
    }
}

void HardwareProtocolJXRCAN::DisableDrive(int record) {
    if (record < 0 || record >= robotJointCount) return;
    SendToJoint(record, 2, kJXRDisableFrame);
}

// True only if every joint reports enabled == 1; with zero joints it returns false.
bool HardwareProtocolJXRCAN::GetMotorEnabled() {
    if (robotJointCount <= 0) return false;
    for (int j = 0; j < robotJointCount; ++j) {
        if (joints[static_cast<size_t>(j)].enabled.load() != 1) return false;
    }
    return true;
}

void HardwareProtocolJXRCAN::SetJoints(const DataTypes::RobotState& target) {
    if (!canInterface.IsConnected() || !communicationActive.load()) return;
    const std::int64_t now = MonotonicMicros();
    BeginAnswerWatch(now);
    // All frames of the cycle go out first, with gap waited after each, and only then are the
    // answers read in a second pass.
    for (int j = 0; j < robotJointCount; ++j) {
        jointData& r = joints[static_cast<size_t>(j)];
        // A NaN set-point holds the last one.
        if (!std::isnan(target.jointSet[j])) r.setPoint = target.jointSet[j];
        // For example, setPoint 10 with GearScale 190 and GearZero 32000 gives 33900, sent
        // big-endian as frame[2] = 132 and frame[3] = 108.
        const std::int32_t p = SaturateToInt32(r.setPoint.load() * r.GearScale + r.GearZero);
        unsigned char frame[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        frame[0] = 0x04;
        // The velocity is offset around 128; velocity 40 gives byte 138.
        frame[1] = SaturateToUint8(r.velocity.load() / 4.0f + 128.0f, 128);
        frame[2] = static_cast<unsigned char>(p / 256);
        frame[3] = static_cast<unsigned char>(p % 256);
        // frameCounter is shared by all joints and wraps from 99 to 0, so each frame carries the
        // next count.
        frame[4] = static_cast<unsigned char>(frameCounter);
        // The low byte of the outputs set by SetIO reaches the joint in this frame.
        frame[5] = static_cast<unsigned char>(outputBytes[static_cast<size_t>(j)].load() & 0xFF);
        frameCounter = (frameCounter + 1) % 100;
        SendToJoint(j, 6, frame);
        if (gap > 0.0f) wait(gap);
    }
    for (int j = 0; j < robotJointCount; ++j) {
        jointData& r = joints[static_cast<size_t>(j)];
        int dlc = 0;
        unsigned char d[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::int32_t age = INT32_MAX;
        std::int64_t answerUs = 0;
        const bool readable =
            ReadAnswerFrame(j, r.canId + 1, kAnswerLength, &age, &dlc, d, "ProtocolJXRCAN", &answerUs);
        if (WatchAnswer(j, age, now)) LogNotAnswering("ProtocolJXRCAN", j, age, now);
        if (!readable) {
            // An answer of another length is not read: the joint keeps what its last one said,
            // and is marked dead once its well-formed answers stay away.
            if (r.notAnswering.load() != 0) {
                r.errorCode = r.errorCode.load() | 0x200;
                r.errorTextCode = r.errorCode.load();
                r.enabled = 0;
            }
            SuperviseFollowing(j, target.jointSet[j], now, r.goodAnswerUs.load(), true, "ProtocolJXRCAN");
            continue;
        }
        // A joint that stopped answering reads its last answer, marked dead until a reset; one
        // in following error shows the lag bit.
        const int code = d[0] | (r.notAnswering.load() != 0 ? 0x200 : 0);
        const int shown = code | (ShowsLag(j) ? 0x010 : 0);
        r.errorCode = shown;
        r.errorTextCode = shown;
        // errorFree is set as soon as any one joint shows no error; it is not cleared here.
        if (shown == 0) errorFree.store(true);
        // enabled depends on code, not shown, so a following-error lag bit alone leaves the joint
        // enabled.
        r.enabled = code == 0 ? 1 : 0;
        // This undoes the set-point mapping: 33900 with GearZero 32000 and GearScale 190 reads
        // back as 10.
        r.measured = (static_cast<float>(d[2] * 256 + d[3]) - r.GearZero) / r.GearScale;
        // With the defaults CurrentScale 1 and CurrentZero 30, d[4] = 50 gives 80.
        r.current = static_cast<float>(d[4]) * r.CurrentScale + r.CurrentZero;
        r.auxValue = static_cast<float>(d[1] - 127);
        r.digitalInputs = static_cast<std::uint64_t>(d[7]);
        // statusFlag is the top bit of d[7]; digitalInputs keeps all eight bits.
        r.statusFlag = static_cast<std::uint8_t>(d[7] >> 7);
        SuperviseFollowing(j, target.jointSet[j], now, answerUs, true, "ProtocolJXRCAN");
    }
}

void HardwareProtocolJXRCAN::GetJoints(DataTypes::RobotState* state) {
    for (int j = 0; j < robotJointCount; ++j) state->jointAct[j] = joints[static_cast<size_t>(j)].measured.load();
}

// Clearing communicationActive makes SetJoints skip its frames while the zero frame is sent twice
// with a wait in between. The flag is set to true afterwards, even if it was false before.
void HardwareProtocolJXRCAN::SetToZeroPos(int joint) {
    LogSingleton* log = Log();
    if (!canInterface.IsConnected()) {
        log->add("ProtocolJXRCAN: Can not set to zero pos before connecting");
        return;
    }
    if (joint < 0 || joint >= robotJointCount) return;
    communicationActive.store(false);
    SendToJoint(joint, 4, kJXRZeroFrame);
    wait(1);
    SendToJoint(joint, 4, kJXRZeroFrame);
    communicationActive.store(true);
    log->addFormat("Setting joint %d to zero pos", joint);
}

// Only channels 0..3 of an existing joint's byte can be changed, and only while connected. For
// example, module 1 channel 2 on ORs in 4, which goes out in the next SetJoints frame.
void HardwareProtocolJXRCAN::SetIO(int module, int channel, bool value) {
    if (!canInterface.IsConnected() || channel < 0 || channel > 3 || module < 0 ||
        module >= std::min(robotJointCount, kOutputBytes)) {
        return;
    }
    std::atomic<int>& b = outputBytes[static_cast<size_t>(module)];
    if (value) {
        b.fetch_or(1 << channel);
    } else {
        b.fetch_and(~(1 << channel));
    }
}

// This check uses kOutputBytes rather than the joint count, so it can return bytes of joints
// beyond robotJointCount.
int HardwareProtocolJXRCAN::GetOutputByte(int joint) const {
    if (joint < 0 || joint >= kOutputBytes) return 0;
    return outputBytes[static_cast<size_t>(joint)].load();
}

// The DIO module hooks do nothing here, and the module IDs always read as 0.
void HardwareProtocolJXRCAN::InitDIOModules(int) {}

void HardwareProtocolJXRCAN::GetDIOModuleIDs(unsigned char& a, unsigned char& b, unsigned char& c) {
    a = 0;
    b = 0;
    c = 0;
}

void HardwareProtocolJXRCAN::SetDIOModuleIDs(unsigned char, unsigned char, unsigned char) {}

}  // namespace Hardware
