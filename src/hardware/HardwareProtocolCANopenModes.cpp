// Operation modes of the CANopen drives and I/O modules, homing and set-to-zero.

#include "core/LogSingleton.h"
#include "hardware/HardwareProtocolCANopen.h"

namespace Hardware {

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

unsigned U(std::int32_t value) { return static_cast<unsigned>(value); }

}  // namespace

// Only records with moduleType 0 go through InitProfile here. RequestActualProfiles is called
// once, after every drive has been set up.
void HardwareProtocolCANopen::InitProfileMotors(bool enable) {
    // SYNC and the PDOs go on meanwhile (a reset runs this beside the robot loop): a drive
    // gets set-points again only once it is enabled in the cyclic profile.
    for (int i = 0; i < moduleTotal; ++i) {
        if (joints[static_cast<size_t>(i)].moduleType == 0) InitProfile(i, enable);
    }
    RequestActualProfiles();
}

// Unlike InitProfileMotors, this stops communication while the moduleType 1 records are set up and
// starts it again afterwards. Each such record goes through InitProfile, which passes it on to
// InitDigitalIO.
void HardwareProtocolCANopen::InitProfileIO() {
    DisableCommunication();
    for (int i = 0; i < moduleTotal; ++i) {
        if (joints[static_cast<size_t>(i)].moduleType == 1) InitProfile(i, true);
    }
    EnableCommunication();
}

// Records with CAN ID 0 are skipped, and so are records whose module type is neither 0 nor 1. I/O
// modules go to InitDigitalIO. A drive first gets a controlword, then the set-up for its selected
// profile.
void HardwareProtocolCANopen::InitProfile(int index, bool enable) {
    if (!ValidRecord(index)) return;
    jointData& record = joints[static_cast<size_t>(index)];
    CANopenRecordData& c = co[static_cast<size_t>(index)];
    if (record.canId == 0) return;
    if (record.moduleType == 1) {
        InitDigitalIO(index);
        return;
    }
    if (record.moduleType != 0) return;
    // True when lastControlword has its low three bits all set. A drive that was already that far
    // stays enabled through a reinit, even when enable is false.
    const bool enabledBits = (c.lastControlword.load() & 7) == 7;
    ControlWordStatus target = ControlWordReadyToSwitchOn;
    // Firmware-1650 drives are taken no further than ControlWordSwitchedOn. Other drives go to
    // ControlWordOperationEnabled.
    if (IsFirmware1650(index)) {
        if (enable || enabledBits) target = ControlWordSwitchedOn;
    } else {
        if (enable || enabledBits) target = ControlWordOperationEnabled;
        const std::int32_t actual = c.actualProfile.load();
        // When the drive is leaving a homing profile, its last controlword goes out again with bit
        // 3 cleared (mask 0xFFF7) before the new target is set.
        if (actual == CANopenProfileHoming || actual == CANopenProfileHomingSetToZero) {
            SendControlWord(index, static_cast<std::uint16_t>(c.lastControlword.load() & 0xFFF7));
        }
    }
    SetControlWord(index, target);
    // Gives the drive 10 ms to take the controlword before its mode objects are written.
    wait(10);
    // A joint in JointModeVelocity always uses Profile Velocity, whatever the protocol-wide
    // profile is.
    const int selected = record.jointMode.load() == JointModeVelocity ? CANopenProfileVelocity : profile;
    // Clears the homing progress that EvaluateHoming stores, so every mode starts from referencing
    // state 0.
    c.referencingState = 0;
    switch (selected) {
        case CANopenProfilePosition: InitJointForProfilePositionMode(index); break;
        case CANopenProfileIPO: InitJointForInterpolatedPositionMode(index); break;
        case CANopenProfileCSP: InitJointForCyclicSynchronousPosition(index); break;
        case CANopenProfileVelocity: InitJointForProfileVelocityMode(index); break;
        case CANopenProfileCSV: InitJointForCyclicSynchronousVelocity(index); break;
        case CANopenProfileHoming: InitJointForHoming(index); break;
        case CANopenProfileHomingSetToZero: InitJointForHomingSetToZero(index); break;
        // For an unknown profile value, only the controlword is changed; no mode objects are
        // written.
        default: break;
    }
}

void HardwareProtocolCANopen::InitTPDOs(int index) {
    pdo.InitTPDOs(joints[static_cast<size_t>(index)], co[static_cast<size_t>(index)]);
}

// Shared first step of every drive mode set-up. The PDO mapping runs only while pdosConfigured is
// false. The node goes to pre-operational so its PDO objects can be remapped. It gets its transmit
// PDOs and, with withRPDO, receive PDO 1 mapped to rpdoObject. Then it is started again.
void HardwareProtocolCANopen::CommonPDOStep(int index, std::uint32_t rpdoObject, unsigned transmissionType,
                                            int settleMs, bool withRPDO) {
    const int node = joints[static_cast<size_t>(index)].canId;
    CANopenRecordData& c = co[static_cast<size_t>(index)];
    if (usePDOs && !c.pdosConfigured.load()) {
        Log()->addFormat("CANopen: Initializing PDOs for joint %d", node);
        // Set before the mapping, so any later mode set-up on this record leaves the existing
        // mapping as it is.
        c.pdosConfigured = true;
        SendNMT(node, NMTEnterPreOperational);
        wait(20);
        InitTPDOs(index);
        if (withRPDO) {
            pdo.InitRPDO1(node, rpdoObject, transmissionType);
            wait(settleMs);
        }
        SendNMT(node, NMTEnterOperational);
    }
    // Drives that are not firmware 1650 get their stored limit-switch option code and homing
    // capture mode back here. InitJointForHoming overwrites these with -1 and 0.
    if (!IsFirmware1650(index)) {
        sdo.SendSDO(node, 0x3701, 0, U(c.limitSwitchErrorOptionCode.load()));
        wait(5);
        sdo.SendSDO(node, 0x3243, 1, c.homingCaptureMode.load());
        wait(5);
    }
}

void HardwareProtocolCANopen::InitJointForProfilePositionMode(int index) {
    const int node = joints[static_cast<size_t>(index)].canId;
    Log()->addFormat("CANopen: initializing Profile Position mode for CANid %d, protocol cycle time %d ms", node,
                     cycleTime);
    // Position mode maps no receive PDO; SendPosPDO sends nothing in this profile anyway.
    CommonPDOStep(index, 0, 0, 0, false);
    // requestedProfile decides whether SendPosPDO or SendVelPDO sends anything, and whether
    // ParseStatusWord evaluates homing.
    co[static_cast<size_t>(index)].requestedProfile = CANopenProfilePosition;
    // Mode 1, which CANopenProfileOfMode reads back as CANopenProfilePosition.
    sdo.SendSDO(node, 0x6060, 0, 1u);
    // End velocity is no table object: a raw download.
    sdo.SendSDO(node, 0x6082, 0, 4, 0u);
}

void HardwareProtocolCANopen::InitJointForInterpolatedPositionMode(int index) {
    const int node = joints[static_cast<size_t>(index)].canId;
    Log()->addFormat("CANopen: initializing IPO mode for CANid %d, protocol cycle time %d ms", node, cycleTime);
    // Receive PDO 1 carries the interpolation data with transmission type 1; the mapping gets 100
    // ms to settle.
    CommonPDOStep(index, HardwareProtocolCANopenPDO::kMapInterpolationData, 1, 100, true);
    co[static_cast<size_t>(index)].requestedProfile = CANopenProfileIPO;
    // The interpolation period is cycleTime units with index -3. The negative index goes out as
    // its unsigned bit pattern, and SendSDO sends only as many low bytes as the table's data type
    // allows.
    sdo.SendSDO(node, 0x60C2, 1, U(cycleTime));
    sdo.SendSDO(node, 0x60C2, 2, U(-3));
    wait(5);
    // Clears the drive's set-point buffer (0x60C4:6 "Buffer clear" in the table) before the IPO
    // mode is selected.
    sdo.SendSDO(node, 0x60C4, 6, 1u);
    wait(5);
    // Mode 7, which CANopenProfileOfMode reads back as CANopenProfileIPO.
    sdo.SendSDO(node, 0x6060, 0, 7u);
}

void HardwareProtocolCANopen::InitJointForCyclicSynchronousPosition(int index) {
    const int node = joints[static_cast<size_t>(index)].canId;
    Log()->addFormat("CANopen: initializing CSP mode for CANid %d, protocol cycle time %d ms", node, cycleTime);
    // Receive PDO 1 carries the target position with transmission type 0.
    CommonPDOStep(index, HardwareProtocolCANopenPDO::kMapTargetPosition, 0, 10, true);
    co[static_cast<size_t>(index)].requestedProfile = CANopenProfileCSP;
    // Mode 8 (CSP) is selected before its interpolation period is written, the reverse of the IPO
    // order.
    sdo.SendSDO(node, 0x6060, 0, 8u);
    wait(5);
    sdo.SendSDO(node, 0x60C2, 1, U(cycleTime));
    wait(5);
    sdo.SendSDO(node, 0x60C2, 2, U(-3));
    wait(5);
}

void HardwareProtocolCANopen::InitJointForProfileVelocityMode(int index) {
    const int node = joints[static_cast<size_t>(index)].canId;
    Log()->addFormat("CANopen: initializing Profile Velocity mode for CANid %d, protocol cycle time %d ms", node,
                     cycleTime);
    // Profile Velocity and CSV map the same target velocity object into receive PDO 1.
    CommonPDOStep(index, HardwareProtocolCANopenPDO::kMapTargetVelocity, 1, 10, true);
    co[static_cast<size_t>(index)].requestedProfile = CANopenProfileVelocity;
    // Sets the velocity unit object and zeroes the target velocity before the mode switches, so
    // the drive does not start from a stale target.
    sdo.SendSDO(node, 0x60A9, 0, 0x00410300u);
    sdo.SendSDO(node, 0x60FF, 0, 0u);
    // Mode 3, which CANopenProfileOfMode reads back as CANopenProfileVelocity.
    sdo.SendSDO(node, 0x6060, 0, 3u);
}

void HardwareProtocolCANopen::InitJointForCyclicSynchronousVelocity(int index) {
    const int node = joints[static_cast<size_t>(index)].canId;
    Log()->addFormat("CANopen: initializing CSV mode for CANid %d, protocol cycle time %d ms", node, cycleTime);
    CommonPDOStep(index, HardwareProtocolCANopenPDO::kMapTargetVelocity, 1, 10, true);
    co[static_cast<size_t>(index)].requestedProfile = CANopenProfileCSV;
    sdo.SendSDO(node, 0x60A9, 0, 0x00410300u);
    sdo.SendSDO(node, 0x60FF, 0, 0u);
    // Mode 9 (CSV), followed by the same interpolation period that CSP uses.
    sdo.SendSDO(node, 0x6060, 0, 9u);
    sdo.SendSDO(node, 0x60C2, 1, U(cycleTime));
    sdo.SendSDO(node, 0x60C2, 2, U(-3));
}

// Homing with the method held in homingMethod, which comes from the parameter file or from the
// drive's answer. Method 35 is marked as set-to-zero; ParseStatusWord evaluates homing for both
// profiles.
void HardwareProtocolCANopen::InitJointForHoming(int index) {
    const int node = joints[static_cast<size_t>(index)].canId;
    CANopenRecordData& c = co[static_cast<size_t>(index)];
    const int method = c.homingMethod.load();
    Log()->addFormat("CANopen: initializing Homing mode for CANid %d, method %d", node, method);
    c.requestedProfile = method == 35 ? CANopenProfileHomingSetToZero : CANopenProfileHoming;
    // 0xFFFF can never equal statusword & 0x3400, so EvaluateHoming logs the first homing state it
    // sees.
    c.lastHomingBits = 0xFFFF;
    const bool fir1650 = IsFirmware1650(index);
    if (!fir1650) {
        // Capture mode 0, which ParseSDOAnswerGeneral logs as "deactivated". CommonPDOStep writes
        // the stored value back at the next mode set-up.
        sdo.SendSDO(node, 0x3243, 1, 0u);
        wait(5);
    }
    sdo.SendSDO(node, 0x607C, 0, U(c.homeOffset.load()));
    wait(5);
    sdo.SendSDO(node, 0x6099, 1, U(c.homingSpeed1.load()));
    wait(5);
    sdo.SendSDO(node, 0x6099, 2, U(c.homingSpeed2.load()));
    wait(5);
    if (!fir1650 && method != 35) {
        // The limit-switch option code is -1 while homing, except with method 35. EvaluateHoming
        // sends the stored code again once homing finishes.
        sdo.SendSDO(node, 0x3701, 0, U(-1));
        wait(5);
    }
    sdo.SendSDO(node, 0x6098, 0, U(method));
    wait(5);
    // Mode 6, which CANopenProfileOfMode reads back as CANopenProfileHoming.
    sdo.SendSDO(node, 0x6060, 0, 6u);
    wait(5);
}

// Set-to-zero homing: method 35, a home offset of 0, and speeds derived from the stored values.
void HardwareProtocolCANopen::InitJointForHomingSetToZero(int index) {
    const int node = joints[static_cast<size_t>(index)].canId;
    CANopenRecordData& c = co[static_cast<size_t>(index)];
    Log()->addFormat("CANopen: initializing Homing mode (set-to-zero) for CANid %d", node);
    c.requestedProfile = CANopenProfileHomingSetToZero;
    c.lastHomingBits = 0xFFFF;
    sdo.SendSDO(node, 0x607C, 0, 0u);
    wait(5);
    const std::int32_t speed1 = c.homingSpeed1.load();
    const std::int32_t speed2 = c.homingSpeed2.load();
    // If either configured speed is 0, both speeds are sent as 0.
    if (speed1 == 0 || speed2 == 0) {
        sdo.SendSDO(node, 0x6099, 1, 0u);
        wait(5);
        sdo.SendSDO(node, 0x6099, 2, 0u);
    } else {
        const std::int32_t offset = c.homeOffset.load();
        // Each speed is offset plus speed in unsigned arithmetic, which wraps like int32 addition.
        // For example, offset -100 and speed1 500 send 400.
        sdo.SendSDO(node, 0x6099, 1, U(offset) + U(speed1));
        wait(5);
        sdo.SendSDO(node, 0x6099, 2, U(offset) + U(speed2));
    }
    wait(5);
    sdo.SendSDO(node, 0x6098, 0, 35u);
    wait(5);
    sdo.SendSDO(node, 0x6060, 0, 6u);
    wait(5);
}

void HardwareProtocolCANopen::InitDigitalIO(int index) {
    const int node = joints[static_cast<size_t>(index)].canId;
    CANopenRecordData& c = co[static_cast<size_t>(index)];
    // Asks for the number of input and output bytes. ParseSDOAnswerProfileIO stores the answers in
    // inputBytes and outputBytes, and InitDIOPDOs sizes the mapping from them.
    sdo.RequestSDO(node, 0x6000, 0);
    wait(5);
    sdo.RequestSDO(node, 0x6200, 0);
    if (usePDOs && !c.pdosConfigured.load()) {
        Log()->addFormat("CANopen: Initializing PDOs for IO module %d", node);
        c.pdosConfigured = true;
        SendNMT(node, NMTEnterPreOperational);
        // I/O modules get 100 ms around each NMT change and the mapping; drives get 20 ms.
        wait(100);
        pdo.InitDIOPDOs(joints[static_cast<size_t>(index)], c);
        // From here on, ParseDIOPDO takes transmit PDO 1 frames as inputs.
        c.inputPdoMapped = true;
        wait(100);
        SendNMT(node, NMTEnterOperational);
        wait(100);
    }
    // Also set when the PDOs were mapped in an earlier set-up, so a reinit accepts input frames
    // again.
    if (usePDOs) c.inputPdoMapped = true;
}

}  // namespace Hardware
