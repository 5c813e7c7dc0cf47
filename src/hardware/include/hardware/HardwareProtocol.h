#pragma once

// Hardware::HardwareProtocol: the one interface through which the controller talks to the
// drive electronics. It owns the CAN interface, knows the kinematic (not owned) and keeps
// up to 16 joint or module records, laid out by role:
//
//     robot joints | gripper | external axes | platform joints | DIO modules
//
// Every loop and getter finds a module through FirstRecord()/RoleCount(), so the order
// holds whatever order the Init* calls come in. Every virtual operation has a harmless
// default, so a protocol overrides only what its hardware supports.
//
// Threads: the robot loop (SendSync, SetJoints, GetJoints, getters), the CAN reader thread
// (receive callbacks) and command threads (commands, issued while the robot loop holds its
// cyclic exchange). Values shared between them are SharedValue<> fields: single words
// exchanged whole, a reader may see a value one cycle old. Texts are published as codes
// and turned into text on read.

#include "hardware/CANInterfaceSocketCAN.h"
#include "hardware/FollowingErrorWatch.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class RobotKinematic;
class ExternalAxis;

namespace tinyxml2 {
class XMLElement;
}

namespace DataTypes {
class RobotState;
}

namespace Hardware {

// Drive modes.
enum JointMode : std::int32_t {
    JointModeVelocity = 2,
    JointModePosition = 4,
    JointModeTorque = 10,
    JointModeZeroTorque = 11,
};

// CANopen drive profiles.
enum CANopenProfile : std::int32_t {
    CANopenProfilePosition = 1,
    CANopenProfileIPO = 2,
    CANopenProfileCSP = 3,
    CANopenProfileVelocity = 4,
    CANopenProfileCSV = 5,
    CANopenProfileHoming = 6,
    CANopenProfileHomingSetToZero = 7,
};

// "Position", "IPO", "CSP", "Velocity", "CSV", "Homing", "Homing (set-to-zero)" for 1..7,
// "unknown" for anything else.
std::string CANopenProfileToString(CANopenProfile profile);

// A value written on one thread and read on others: loaded and stored whole (relaxed
// atomics), copyable so that records can be moved around while the table is built.
template <typename T>
class SharedValue {
public:
    SharedValue(T v = T()) : value(v) {}  // NOLINT: used like the plain value
    SharedValue(const SharedValue& other) : value(other.load()) {}
    SharedValue& operator=(const SharedValue& other) {
        store(other.load());
        return *this;
    }
    SharedValue& operator=(T v) {
        store(v);
        return *this;
    }
    operator T() const { return load(); }  // NOLINT
    T load() const { return value.load(std::memory_order_relaxed); }
    void store(T v) { value.store(v, std::memory_order_relaxed); }

private:
    std::atomic<T> value;
};

// Error text code of a record that has not been decoded yet: its text is "na".
constexpr std::int32_t kErrorTextNotAvailable = -1;

// One joint or module. Configuration fields are set while the protocol initialises;
// the SharedValue fields are exchanged between the robot loop, the reader thread and the
// command threads.
struct jointData {
    std::int32_t moduleType = 0;  // 0 joint module (motor controller), 1 digital I/O module
    SharedValue<JointMode> jointMode{JointModePosition};
    SharedValue<float> setPoint{0.0f};   // last commanded joint value, joint units
    SharedValue<float> velocity{0.0f};   // commanded velocity, joint units per second
    SharedValue<float> measured{0.0f};   // last measured joint value, joint units
    SharedValue<float> auxValue{0.0f};   // version 1: answer byte 1 - 127
    SharedValue<float> current{0.0f};    // raw * CurrentScale + CurrentZero
    float CurrentScale = 1.0f;
    float CurrentZero = 0.0f;
    float GearScale = 0.0f;  // motor increments per joint unit
    float GearZero = 0.0f;   // motor increments at joint value 0
    // Commands go to this identifier, answers come on canId + 1.
    std::int32_t canId = 0;
    SharedValue<std::int32_t> errorCode{0};
    // The code whose decoded text is the record's error text (kErrorTextNotAvailable: "na").
    SharedValue<std::int32_t> errorTextCode{kErrorTextNotAvailable};
    SharedValue<std::int32_t> enabled{0};  // 1 while the module reports no error bit
    SharedValue<std::uint64_t> digitalInputs{0};
    SharedValue<std::uint8_t> inputsRead{0};     // DIO: bit b set once input byte b was reported
    SharedValue<std::uint8_t> statusFlag{0};     // version 1: bit 7 of answer byte 7
    SharedValue<float> temperature{0.0f};
    SharedValue<std::uint8_t> referenced{0};
    SharedValue<std::uint8_t> referencing{0};    // set by a reference command
    SharedValue<std::uint8_t> shortCurrentFormat{0};
    float GearPlay = 0.0f;      // backlash amount, joint units
    float GearPlayInc = 0.0f;   // backlash compensation step per cycle
    float backlashOffset = 0.0f;
    float backlashExtreme = 0.0f;
    std::uint8_t backlashDirection = 1;  // 1 moving up, 0 moving down
    float TempScale = 0.0f;
    float TempZero = 0.0f;
    float maxVelocity = 0.0f;  // velocity limit of a velocity-mode record
    SharedValue<std::int64_t> lastLowSupplyLog{0};  // monotonic s of the last "low supply" line
    // Answer watch: the drive answered the cycle since the last connect, and is latched not
    // answering once it then stayed silent for the answer limit (until a reset finds it back).
    SharedValue<std::uint8_t> answered{0};
    SharedValue<std::uint8_t> notAnswering{0};
    // Referencing watch: when the running referencing started (monotonic us), and whether the
    // last one was stopped unfinished (time limit, homing error, e-stop).
    SharedValue<std::int64_t> referencingSinceUs{0};
    SharedValue<std::uint8_t> referencingFailed{0};
    // A reference command went to the module and it has not reported referenced since, nor
    // was its search stopped. An error reset clears the referencing flag but does not end
    // the module's search: the e-stop and the time limit go by this.
    SharedValue<std::uint8_t> referenceSent{0};
    // Input watch (I/O modules): the time stamp of the last answer seen by a cycle, the
    // requests the module was sent since without a newer one, and whether it counts as silent.
    SharedValue<std::int64_t> lastAnswerStampNs{0};
    SharedValue<std::int32_t> requestsUnanswered{0};
    SharedValue<std::uint8_t> inputSilent{0};
    // Position watch: the last position answer checked and when it came (monotonic us, 0 for
    // none), and the joint's position fault (PositionFault).
    SharedValue<float> lastCheckedPosition{0.0f};
    SharedValue<std::int64_t> lastPositionUs{0};
    SharedValue<std::uint32_t> lastPositionCount{0};
    // Position answers the reader thread has seen (CANopen's transmit PDO 1), for the watch.
    SharedValue<std::uint32_t> positionAnswers{0};
    SharedValue<std::int32_t> positionFault{0};
    // When its last answer of the right length came (monotonic us, 0 for none): a polled
    // answer of another length is not read, and the answer watch counts from this one.
    SharedValue<std::int64_t> goodAnswerUs{0};
    // Following error: the robot file's window of the joint (joint units, 0 for the default),
    // the latch (until a reset or a connect) and, where the reader thread stores the measured
    // position (CANopen), when that answer came (monotonic us).
    float FollowingError = 0.0f;
    SharedValue<std::uint8_t> followingError{0};
    // Set when a motion ended with the joint outside its in-position window (until a reset).
    SharedValue<std::uint8_t> notInPosition{0};
    // In position: the robot file's window of the joint (joint units, 0 for the default)
    // within which a motion's end finds it at its target.
    float InPosition = 0.0f;
    SharedValue<std::int64_t> positionAnswerUs{0};
    // A value the drive reported, or one taken over from it, did not fit where it goes (see
    // HardwareProtocol::AcceptValue): the joint is in error until a reset.
    SharedValue<std::uint8_t> valueOutOfRange{0};
};

// Why a joint's reported position is not trusted.
enum PositionFault : std::int32_t {
    PositionFaultNone = 0,
    // Two answers further apart than the joint can move between them: ended by a reset.
    PositionFaultImplausibleStep = 1,
    // At a reset the enabled drive's position and its set-point disagree by more than one
    // cycle's motion: ended only when the drives are disabled.
    PositionFaultSetPointMismatch = 2,
};

class HardwareProtocol {
public:
    static constexpr int kMaxRecords = 16;
    static constexpr int kMaxRobotJoints = 6;
    static constexpr int kMaxGrippers = 3;         // RobotState::gripperHw
    static constexpr int kMaxExternalAxes = 3;     // RobotState joints 6..8
    static constexpr int kMaxPlatformJoints = 4;   // RobotState::platformSet
    static constexpr int kMaxDIOModules = 3;

    // The roles in record order.
    enum class ModuleRole { RobotJoint = 0, Gripper = 1, ExternalAxis = 2, Platform = 3, DIO = 4 };

    // Builds the protocol that a robot file names: "JXRCAN" (version 1), "JXRCANV2" and
    // "JXRCANV3" (version 2 or 3 set). Init is left to the caller. Any other name logs
    // "RobotMaster: could not recognize protocol type <name>", sets the serious failure
    // reason "11 protocol type unknown" and operation mode 1, and returns nullptr.
    static std::unique_ptr<HardwareProtocol> Create(const std::string& protocolName,
                                                    RobotKinematic* kinematic);

    explicit HardwareProtocol(RobotKinematic* kinematic);
    virtual ~HardwareProtocol();
    HardwareProtocol(const HardwareProtocol&) = delete;
    HardwareProtocol& operator=(const HardwareProtocol&) = delete;

    virtual void Init(const std::string& name, const std::string& robotType,
                      const std::string& robotFile);
    virtual void InitDIOModules(int canId);
    virtual void InitTool(int count, int canId, float gearScale, float gearZero);
    virtual void InitExternalJoint(const ExternalAxis& axis);
    virtual void Connect();
    virtual void Disconnect();
    virtual bool GetConnectionStatus();
    virtual void GetError(std::string& text, std::string& shortText);
    // The status as GetError found it last, for threads other than the robot loop: it
    // changes nothing (a protocol's GetError may count and log, and is the loop's alone).
    // By default GetError itself.
    virtual void GetLastStatus(std::string& text, std::string& shortText);
    virtual void GetError(std::string* perJoint);
    virtual void GetErrorHexCode(int* perJoint);
    virtual void GetCurrentValues(int* perJoint);
    virtual void GetTempValues(float* perJoint);
    virtual void GetReferenceStatus(bool* perJoint, int* all);
    virtual void ResetError();
    virtual void AlignMotors();
    virtual void ReferenceSingleJoint(int joint);
    virtual void ReferenceReset();
    virtual void EnableMotors(bool on);
    virtual bool GetMotorEnabled();
    // Switches every drive's power stage off, whatever its firmware, without waiting for
    // the drives: every connect and an orderly exit leave the drives so. The default is
    // EnableMotors(false).
    virtual void DisableDrives();
    // Switches one drive's power stage off with a single frame and no wait, so the robot
    // loop can take a suspected drive out of its cycle. By default nothing is sent.
    virtual void DisableDrive(int record);
    virtual void SendSync();
    virtual void SetJoints(const DataTypes::RobotState& target);
    virtual void GetJoints(DataTypes::RobotState* state);
    virtual void SetJointMode(int joint, JointMode mode);
    virtual void SetToZeroPos(int joint);
    virtual void SetPlatformJointsToZeroPos();
    virtual void RestartMotorController(int joint);
    virtual void RestartModules();
    virtual void SetCalibrationFlag(int joint);
    virtual void GetVelocity(float* perJoint);
    virtual float GetSupplyVoltage();
    virtual float GetFrequency();
    virtual void SetIO(int module, int channel, bool value);
    virtual void SetRailIO(int module, int channel, bool value);
    virtual void GetDigitalIO(int module, int* value);
    virtual void GetDigitalIORail(bool* inputs);
    // True once the module that carries digital input n has reported its inputs (until then
    // GetDigitalIORail leaves the input as it was). A protocol without I/O modules of its
    // own has nothing to wait for and reports every input as read.
    virtual bool IsDigitalInputRead(int n);
    // True while the module that carries digital input n is silent: it has left
    // kInputSilentRequests of its own requests unanswered and its last answer is
    // kInputSilentMs older than the newest answer of the drives (than the cycle itself when
    // there are no drives, or when they too have been quiet for kInputBusQuietMs). A late
    // read of the bus delays the drives' answers as much as the module's, and an answer that
    // comes after a drive's in the same exchange is no silence. Its inputs are then stale (a
    // monitored e-stop on it counts as suspected open). A protocol without I/O modules of its
    // own reports false.
    virtual bool IsDigitalInputSilent(int n);
    static constexpr int kInputSilentRequests = 5;
    static constexpr std::int64_t kInputSilentMs = 100;
    static constexpr std::int64_t kInputBusQuietMs = 500;
    virtual void GetDIOModuleIDs(unsigned char& a, unsigned char& b, unsigned char& c);
    virtual void SetDIOModuleIDs(unsigned char a, unsigned char b, unsigned char c);
    virtual bool GetZeroContact(int joint);
    virtual bool GetCalibFlag(int joint);
    // True for an existing joint module record (not DIO) with a CAN ID.
    virtual bool IsAxisModule(int index);

    // Stops every referencing in progress at once (the e-stop opened): each such drive is
    // halted, then handled as after a drive fault, and its referencing fails. Never waits.
    virtual void StopReferencing();
    // Whether a drive stayed in its referencing mode after its search: it follows set-points
    // again only after a reset and an enable (which put it back into its operating mode).
    virtual bool LeftInReferencingMode() const { return false; }

    // The short text of GetError(text, shortText).
    std::string GetErrorShort();
    // True while a record other than the DIO modules has its referencing flag set.
    bool IsReferencing() const;

    // Drive commands run beside the robot loop's cycle. When the e-stop opens, the loop
    // aborts the command that runs: it sends nothing more that would enable a drive or
    // start a search, and its remaining waits end at once. Aborts are counted: a command
    // takes the count as its epoch before it tests the e-stop and begins with it, so an
    // abort raised anywhere after that test (while it waits for the command lock or the
    // hold) still ends it. The next command begins afresh.
    using CommandEpoch = std::uint64_t;
    CommandEpoch CommandEpochNow() const { return abortCount.load(); }
    void BeginCommand(CommandEpoch since) { commandSince.store(since); }
    // A command that tests nothing before it begins: only aborts from now on count.
    void BeginCommand() { BeginCommand(CommandEpochNow()); }
    void AbortCommand() { abortCount.fetch_add(1); }
    bool CommandAborted() const { return abortCount.load() != commandSince.load(); }
    // Waits ms in short slices; false at once when the running command is aborted.
    bool WaitUnlessAborted(int ms) const;

    static void wait(int ms);
    static void wait(float ms);
    // Busy wait on the monotonic clock, for gaps too short for a sleep.
    static void waitActive(float ms);
    static std::int64_t ToMicroSec(const timespec& t);

    // --- Record layout ---
    int FirstRecord(ModuleRole role) const;
    int RoleCount(ModuleRole role) const;
    int GetRobotJointCount() const { return robotJointCount; }
    // True once the robot file's joint count ("Joints" "NrOfJoints") was read.
    bool IsRobotJointCountRead() const { return robotJointCountRead; }
    // A CAN frame ID a module or the protocol itself uses, with what it carries.
    struct CanFrameUse {
        int id;
        const char* what;  // "its answers"; empty for the module's own ID
    };
    struct CanIdFault {
        std::string line;
        bool outOfRange;  // else: a frame ID used twice
    };
    // One fault for each module whose ID is out of the protocol's range ("CAN ID 0 of
    // external axis 1 of the project file is out of range 1 to 2044") and one for each frame
    // ID that two users share (robot joints, gripper, external axes, platform joints, I/O
    // modules, the protocol's own frames), each frame the protocol sends or reads for them
    // counted: "CAN ID 80 is used twice: Joint3 of the robot file and DIO module 1 of the
    // project file", "CAN ID 17 is used twice: Joint0 of the robot file (ID 16, its answers)
    // and Joint1 of the robot file". Two modules on one frame ID both answer it.
    std::vector<CanIdFault> CanIdConflicts() const;
    // The highest ID a module may have (the lowest is 1).
    virtual int HighestModuleCanId() const { return 0x7FF; }
    // The frame IDs a module of this role with this ID uses, its ID first.
    virtual std::vector<CanFrameUse> ModuleFrameIds(ModuleRole role, int canId) const;
    // The frame IDs the protocol uses for no module (broadcasts, the board's own frames).
    virtual std::vector<CanFrameUse> ProtocolFrameIds() const { return {}; }
    int GetGripperCount() const { return gripperCount; }
    int GetDIOModuleCount() const { return dioModuleCount; }
    int GetPlatformJointCount() const { return platformJointCount; }
    int GetExternalAxisCount() const { return externalAxisCount; }
    int GetModuleTotal() const { return moduleTotal; }
    // Record i (0..15); a reference to the record itself, valid for the object's lifetime.
    const jointData& GetJointData(int index) const;

    // --- Values for the robot loop, the robot master, the servers and Modbus ---
    int GetVersion() const { return version; }
    void SetVersion(int v) { version = v; }
    const std::string& GetName() const { return name; }
    const std::string& GetRobotType() const { return robotType; }
    RobotKinematic* GetKinematic() const { return kinematic; }
    bool IsReferenced() const { return referenced.load(); }
    bool IsReferencingMandatory() const { return referencingMandatory.load(); }
    int GetSupplyVoltageRaw() const { return supplyVoltage.load(); }  // mV
    int GetMinSupplyVoltage() const { return minSupplyVoltage.load(); }
    // Below this supply (mV) versions 2/3 report low supply; below 2 switches it off.
    void SetMinSupplyVoltage(int mV) { minSupplyVoltage.store(mV); }
    int GetMainDIOValue() const { return mainDIOValue.load(); }
    int GetMainDIOStatus() const { return mainDIOStatus.load(); }
    int GetShutdownStage() const { return shutdownStage.load(); }
    // Who carries out a power-off the drives asked for (the bus's shutdown request). The
    // request is seen in the robot loop's cycle, which must not wait for the shut-down: the
    // robot master hands it to a thread of its own. Without a handler the protocol runs the
    // system shut-down itself. Set before the cycle runs.
    void SetShutdownRequestHandler(std::function<void()> handler) { shutdownRequestHandler = std::move(handler); }
    // --- Position faults (the robot master's reset and enable, the status) ---
    // The robot loop's cycle, for the step limits (robot file CycleTimeMS).
    void SetCycleTimeMs(int ms) { cycleTimeMs.store(ms > 0 ? ms : 1); }
    // The most a record's set-point may move in one cycle at its JointVelocities (joint
    // units); 0 when the joint has no velocity limit (no check).
    float MaxCycleStep(int record) const;
    // The record's joint slot in the robot state (robot joint j -> j, external axis e -> 6 + e),
    // -1 for other records.
    int JointSlotOfRecord(int record) const;
    // The record of joint slot (the inverse), -1 for none.
    int RecordOfJointSlot(int slot) const;
    // Marks record with fault and logs line (already marked so: nothing).
    void SetPositionFault(int record, PositionFault fault, const char* line);
    std::int32_t GetPositionFault(int record) const;
    // The first record with a position fault, -1 for none.
    int FirstPositionFault() const;
    // A reset ends the implausible steps; a disable of the drives ends every fault.
    void ClearPositionFaults(bool all);

    // --- Following error (the loop's cycle; the status getters) ---
    // Default window: the distance of this many cycles at the joint's JointVelocities plus
    // the allowance (degrees or mm) and the joint's backlash.
    static constexpr float kFollowingWindowCycles = 5.0f;
    static constexpr float kFollowingAllowance = 1.0f;
    // The record's window in joint units: the robot file's FollowingError of its joint, else
    // the default above; 0 when it is not watched (no joint slot, no velocity limit).
    float FollowingWindow(int record) const;
    bool HasFollowingError(int record) const;
    // The first record in following error, -1 for none.
    int FirstFollowingError() const;
    // A reset (every protocol's ResetError) and a connect end the following errors (and the
    // not-in-position marks).
    void ClearFollowingErrors();
    // A joint that did not reach its target at a motion's end: its module shows the lag bit
    // until a reset, so a PLC reading the error codes sees a drive fault. Only a mark: the
    // following-error handling of the loop is not engaged by it. Loop-safe (one store).
    void MarkNotInPosition(int record);
    // Whether the record's module shows the lag bit: in following error or marked above.
    bool ShowsLag(int record) const;
    // In-position window: the robot file's InPosition of the joint, else this many counts
    // (kInPositionNoScale without a gear scale), plus the joint's backlash.
    static constexpr float kInPositionCounts = 5.0f;
    static constexpr float kInPositionNoScale = 0.05f;
    // The record's in-position window in joint units; 0 for a record without a joint slot.
    float InPositionWindow(int record) const;
    // The first record the watch follows that does not measure within its in-position window
    // of targets (joint slots, as the robot state's jointSet), or that is in following
    // error; -1 when every one stands there. Loop thread only.
    int FirstOutOfPosition(const float* targets) const;
    // True when FirstOutOfPosition finds none: a program's or move's end waits for it.
    bool IsAtFollowingTargets(const float* targets) const { return FirstOutOfPosition(targets) < 0; }
    // --- Values from outside (the drives' answers) ---
    // The largest magnitude a value may have where it goes: an int of the status (a current
    // in mA, the supply in mV) or a drive's 32-bit target.
    static constexpr double kInt32Limit = 2147483647.0;
    // True when value is finite and its magnitude at most limit: then it may be converted
    // and stored. Otherwise the record is in error (valueOutOfRange) and, the first time in
    // a run of them, one line "<who>: joint with CAN ID n: <what> <value> <unit> out of range
    // (at most <limit>), in error until a reset" (unit may be ""); the caller keeps the last
    // value it had.
    static bool AcceptValue(jointData& record, double value, double limit, const char* who, const char* what,
                            const char* unit);
    // A reset: the records' values are checked afresh.
    void ClearValueFaults();
    // Frames not decoded because their length (or kind) is not that of the answer due on
    // their identifier, since the object was built.
    std::uint64_t GetRejectedAnswerCount() const { return rejectedAnswers.load(); }
    // The first record whose value was out of range, -1 for none.
    int FirstValueFault() const;

    // Successful connects so far. The robot loop holds the set-points at the measured
    // joints from a connect until an operator's reset or enable takes the drives over.
    std::uint32_t GetConnectCount() const { return connectCount.load(); }
    // A referencing run that has not finished within this time is stopped and fails (robot
    // file "Referencing" attribute TimeoutS).
    static constexpr int kDefaultReferencingTimeoutMs = 60000;
    int GetReferencingTimeoutMs() const { return referencingTimeoutMs.load(); }
    void SetReferencingTimeoutMs(int ms) { referencingTimeoutMs.store(ms > 0 ? ms : kDefaultReferencingTimeoutMs); }

    // The bus connection: the robot master hands it to the CAN bridge.
    CANInterfaceSocketCAN& GetCANInterface() { return canInterface; }

protected:
    // Makes room for one more module of role at the end of its block (later records move
    // up) and returns its index, or -1 with a log line when the table is full.
    int AddRecord(ModuleRole role);
    // Sets the count of role to n, adding or removing records at the end of its block.
    // Returns false with a log line when the table would pass 16 records.
    bool ResizeRole(ModuleRole role, int n);
    // Sets the robot joint count (the robot file's NrOfJoints) and the module total.
    void SetRobotJointCount(int n);
    bool ValidRecord(int index) const { return index >= 0 && index < moduleTotal; }
    // The content of a record that AddRecord puts in place; a protocol gives its defaults.
    virtual jointData NewRecord() const;

    // Last frame of id with its age in 0.1 ms; an id outside the table answers as a frame
    // that never came (age INT32_MAX, data untouched).
    std::int32_t ReadLastMessage(int id, int* dlc, unsigned char* data);
    static std::int64_t MonotonicMicros();
    // When the last frame of id came (monotonic us), 0 for none yet or an id outside the table.
    std::int64_t AnswerStampUs(int id) const;

    // --- Answer frames ---
    // Every answer is checked for its length before it is read: one of another length is
    // never decoded; it is counted and logged "<who>: <what> on CAN ID 0x%X has %d bytes,
    // not %d: not read" (throttled per identifier and length).
    void RejectAnswer(int id, int dlc, int length, const char* who, const char* what);
    // Counted the same, for a frame whose caller says why once itself.
    void CountRejectedAnswer() { rejectedAnswers.fetch_add(1); }
    // A frame read from the table (its length and arrival stamp): true when it has length
    // bytes, or is the interface's placeholder (length 0: nothing came on id yet). Another
    // length is rejected once per frame, however many cycles read it.
    bool PolledFrameFits(int id, int dlc, std::int64_t stampUs, int length, const char* who, const char* what);
    // Record's answer on id, read from the table into age, dlc and data: true when it may be
    // decoded (PolledFrameFits). Otherwise its bytes are not to be read, and age is that of
    // the record's last answer of the right length (INT32_MAX for none), so a module that
    // sends only frames of the wrong length falls silent.
    // arrivalUs, when given, gets when the frame read arrived (monotonic us), arrivalCount
    // how many frames came on id up to it (CANMessageEntry::count).
    bool ReadAnswerFrame(int record, int id, int length, std::int32_t* age, int* dlc, unsigned char* data,
                         const char* who, std::int64_t* arrivalUs = nullptr, std::uint32_t* arrivalCount = nullptr);

    // --- Answer watch (the cycle's drives) ---
    // An answer older than this (2 s, in 0.1 ms) is missing.
    static constexpr std::int32_t kAnswerLimitAge = 20000;
    // A drive sent a new set-point since its last answer is driven blind: it is missing
    // once its answer is this old (200 ms: twice an I/O module's 100 ms, since a loaded host
    // can hold a drive's answers back that long) in this many cycles in a row (one cycle
    // after a stall of the host is no silence).
    static constexpr std::int32_t kMovingAnswerLimitAge = 2000;
    static constexpr int kMovingSilentCycles = 3;
    // Once per cycle that exchanges with the drives, before WatchAnswer. Silence counts only
    // while cycles run: after a pause of the cycle (a command) it starts again.
    void BeginAnswerWatch(std::int64_t nowUs);
    // One record's last answer age this cycle; true when the record has just been latched
    // not answering (the caller logs it): at the moving limit when its set-point (the
    // record's setPoint) changed since that answer, else at kAnswerLimitAge.
    bool WatchAnswer(int record, std::int32_t age, std::int64_t nowUs);
    // A reset: a latched record whose answers are back (age below the limit) is released.
    void ReleaseAnswering(int record, std::int32_t age);
    // Connect: every record starts unwatched.
    void ClearAnswerWatch();
    // "<who>: joint N (CAN ID n) not answering (last answer A ms ago, S ms of it while the
    // cycle ran)": the two ages WatchAnswer judged with age and nowUs.
    void LogNotAnswering(const char* who, int record, std::int32_t age, std::int64_t nowUs) const;
    // The part of a silence of age (0.1 ms) the watch counts: only while the cycle ran.
    std::int64_t CountedSilenceUs(std::int32_t age, std::int64_t nowUs) const;

    // --- Position watch ---
    // A step between two answers is implausible beyond this factor on the joint's
    // JointVelocities over the cycles between them plus one (a reading skipped on a busy
    // host), plus one count. The cycles between them are the exchanges the drive answered
    // meanwhile, or the time between their arrivals when that is longer (at least one).
    static constexpr float kPositionStepMargin = 1.5f;
    // One answer of record at answerUs (monotonic us), answerCount the record's answers so
    // far (any counter that grows by one per answer the drive gives): a step larger than the
    // joint can move since the previous answer marks PositionFaultImplausibleStep with one
    // line. Not while the record references, nor across a connect or a zero set
    // (RestartPositionWatch).
    void WatchPosition(int record, float position, std::int64_t answerUs, std::uint32_t answerCount,
                       const char* who);
    void RestartPositionWatch(int record);

    // --- Following error ---
    // Once per exchanging cycle for each joint record, after its answer was read (loop
    // thread): commanded is the joint-side set-point it was sent at sentUs (NaN: held, the
    // last one again), answerUs when its measured position came (0: none yet). follows is the
    // protocol's own condition that the drive takes set-points now; enabled, position mode,
    // answering, not referencing and a trusted position are checked here. Latches the record
    // in following error with one line "<who>: joint N following error: commanded A,
    // measured B (...)".
    void SuperviseFollowing(int record, float commanded, std::int64_t sentUs, std::int64_t answerUs, bool follows,
                            const char* who);
    // The joint element's optional "FollowingError" and "InPosition" (joint units, above 0)
    // into the record; the one place the robot file names them. A bad value logs and keeps
    // the default.
    void ReadFollowingWindow(const tinyxml2::XMLElement& joint, int record, const char* who);

    // --- Input watch (I/O modules) ---
    // Once per exchanging cycle for an I/O module whose answers come on answerId, length bytes
    // each (a frame of another length is no answer): requested tells whether it was sent a
    // request since the last cycle; referenceNs is the cycle's InputWatchReferenceNs. Nothing
    // is counted before the module's first answer. Falling silent logs "<who>: I/O module N
    // (CAN ID n) not answering (last answer A ms ago, R requests unanswered)", A measured
    // against referenceNs.
    void WatchInputAnswer(int record, int answerId, int length, bool requested, std::int64_t referenceNs,
                          const char* who);
    bool IsRecordSilent(int record) const;
    // What an I/O module's last answer is measured against this cycle (monotonic ns): the
    // arrival of the newest answer of the joint modules (on canId + answerOffset), or nowUs
    // when there is none or it is older than kInputBusQuietMs; never later than the time up
    // to which the interface has read the bus (ReadThroughNs), so the module's answer that
    // came with the drives' in one batch, not stored yet, is judged with theirs.
    std::int64_t InputWatchReferenceNs(int answerOffset, std::int64_t nowUs) const;

    // --- Referencing watch ---
    void StartReferencingWatch(int record);
    bool ReferencingOverdue(int record, std::int64_t nowUs) const;
    // Ends record's referencing unfinished: flags cleared, failure marked, one line
    // "<who>: Referencing joint N (CAN ID n) failed: <reason>".
    void FailReferencing(const char* who, int record, const char* reason);
    // "Referencing" TimeoutS (seconds, > 0) when present; a bad value logs and keeps the default.
    void ReadReferencingTimeout(const tinyxml2::XMLElement& referencing, const char* who);

    CANInterfaceSocketCAN canInterface;
    RobotKinematic* kinematic;
    int version = 0;
    std::string name;
    std::string robotType;
    int robotJointCount = 0;
    bool robotJointCountRead = false;
    int gripperCount = 0;
    int dioModuleCount = 0;
    int platformJointCount = 0;
    int externalAxisCount = 0;
    int moduleTotal = 0;
    std::array<jointData, kMaxRecords> joints;
    int protocolWord = 0;
    std::atomic<int> supplyVoltage{0};
    std::atomic<int> minSupplyVoltage{0};
    std::atomic<int> mainDIOValue{0};
    std::atomic<int> mainDIOStatus{0};
    std::atomic<int> shutdownStage{0};
    std::function<void()> shutdownRequestHandler;
    std::atomic<bool> referenced{false};
    std::atomic<bool> referencingMandatory{true};
    // Counted by Connect once the drives are reached and switched off.
    std::atomic<std::uint32_t> connectCount{0};
    std::atomic<int> referencingTimeoutMs{kDefaultReferencingTimeoutMs};
    std::atomic<int> cycleTimeMs{10};

private:
    std::atomic<CommandEpoch> abortCount{0};
    std::atomic<CommandEpoch> commandSince{0};
    int* CountOf(ModuleRole role);
    void UpdateModuleTotal();

    FollowingErrorWatch followingWatch;  // loop thread only
    // The watch's view of each record's latch: a latch cleared by a reset restarts it.
    bool followingLatched[kMaxRecords] = {};
    // Answer watch of a moving drive (loop thread only): the set-point last seen, when it
    // last changed, and the cycles in a row its answer was past the moving limit.
    float watchedSetPoint[kMaxRecords] = {};
    std::int64_t setPointMovedUs[kMaxRecords] = {};
    int staleMovingCycles[kMaxRecords] = {};
    std::atomic<std::int64_t> answerWatchLastCycleUs{0};
    std::atomic<std::int64_t> answerWatchSinceUs{0};
    std::atomic<std::uint64_t> rejectedAnswers{0};
    // Per identifier: the stamp (us) of the frame last rejected, so a polled one counts once.
    std::array<SharedValue<std::int64_t>, CANInterfaceSocketCAN::kMessageTableSize> rejectedFrameUs{};
    LogThrottle rejectedAnswerLog{"answers of the wrong length"};
};

}  // namespace Hardware
