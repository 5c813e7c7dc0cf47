/*
 * Builds a protocol object from its name and gives it default behaviour, a table of module records
 * and the watches that judge the drives' answers. The table holds up to kMaxRecords records
 * grouped by role in ModuleRole order, so each role's block starts at the sum of the counts before
 * it; AddRecord and ResizeRole shift later records to keep the blocks together. Answers are read
 * per ID from the CAN interface's last-message table. ReadAnswerFrame checks their length,
 * WatchAnswer and WatchInputAnswer flag silent drives and I/O modules, WatchPosition flags
 * implausible jumps and SuperviseFollowing feeds FollowingErrorWatch to latch following errors.
 * Fault flags stay set in the records until a Clear call resets them.
 */
#include "hardware/HardwareProtocol.h"

#include "core/LogSingleton.h"
#include "core/XmlNumber.h"
#include "kinematics/RobotKinematic.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "hardware/HardwareProtocolJXRCAN.h"
#include "hardware/HardwareProtocolJXRCANV2.h"

#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Hardware {

namespace {

// The CANopen builders differ only in the profile they hand to the one class.
std::unique_ptr<HardwareProtocol> BuildCANopenCSP(RobotKinematic* kinematic) {
    return std::make_unique<HardwareProtocolCANopen>(kinematic, CANopenProfileCSP);
}

std::unique_ptr<HardwareProtocol> BuildCANopenIPO(RobotKinematic* kinematic) {
    return std::make_unique<HardwareProtocolCANopen>(kinematic, CANopenProfileIPO);
}

std::unique_ptr<HardwareProtocol> BuildCANopenPosition(RobotKinematic* kinematic) {
    return std::make_unique<HardwareProtocolCANopen>(kinematic, CANopenProfilePosition);
}

std::unique_ptr<HardwareProtocol> BuildVersion1(RobotKinematic* kinematic) {
    return std::make_unique<HardwareProtocolJXRCAN>(kinematic);
}

// Versions 2 and 3 share one class and are told apart by the SetVersion value set before it is
// returned.
std::unique_ptr<HardwareProtocol> BuildVersion2(RobotKinematic* kinematic) {
    auto protocol = std::make_unique<HardwareProtocolJXRCANV2>(kinematic);
    protocol->SetVersion(2);
    return protocol;
}

std::unique_ptr<HardwareProtocol> BuildVersion3(RobotKinematic* kinematic) {
    auto protocol = std::make_unique<HardwareProtocolJXRCANV2>(kinematic);
    protocol->SetVersion(3);
    return protocol;
}

struct ProtocolEntry {
    const char* name;
    std::unique_ptr<HardwareProtocol> (*build)(RobotKinematic*);
};

// Searched in order by exact, case-sensitive name; "CANopen" alone builds the same IPO protocol as
// "CANopen_IPO".
const ProtocolEntry kProtocols[] = {
    {"JXRCAN", BuildVersion1},
    {"JXRCANV2", BuildVersion2},
    {"JXRCANV3", BuildVersion3},
    {"CANopen_CSP", BuildCANopenCSP},
    {"CANopen_IPO", BuildCANopenIPO},
    {"CANopen", BuildCANopenIPO},
    {"CANopen_Position", BuildCANopenPosition},
};

}  // namespace

// Values outside the listed enumerators fall out of the switch to "unknown".
std::string CANopenProfileToString(CANopenProfile profile) {
    switch (profile) {
        case CANopenProfilePosition: return "Position";
        case CANopenProfileIPO: return "IPO";
        case CANopenProfileCSP: return "CSP";
        case CANopenProfileVelocity: return "Velocity";
        case CANopenProfileCSV: return "CSV";
        case CANopenProfileHoming: return "Homing";
        case CANopenProfileHomingSetToZero: return "Homing (set-to-zero)";
    }
    return "unknown";
}

// Takes the first entry whose name matches and that has a builder. With no match, the name is
// logged as a serious failure and the result is null, which the caller has to check.
std::unique_ptr<HardwareProtocol> HardwareProtocol::Create(const std::string& protocolName,
                                                           RobotKinematic* kinematic) {
    for (const ProtocolEntry& entry : kProtocols) {
        if (protocolName == entry.name && entry.build != nullptr) {
            return entry.build(kinematic);
        }
    }
    LogSingleton::instance()->SeriousFailure("RobotMaster: could not recognize protocol type " + protocolName,
                                             "11 protocol type unknown");
    return nullptr;
}

// The kinematic pointer is kept as given and may be null; MaxCycleStep checks it before reading
// joint velocities.
HardwareProtocol::HardwareProtocol(RobotKinematic* kinematicIn) : kinematic(kinematicIn) {}

HardwareProtocol::~HardwareProtocol() = default;

// Defaults for a protocol without the feature: they do nothing, and the queries report not
// connected, motors disabled, no zero contact and no calibration flag.
void HardwareProtocol::Init(const std::string&, const std::string&, const std::string&) {}
void HardwareProtocol::InitDIOModules(int) {}
void HardwareProtocol::InitTool(int, int, float, float) {}
void HardwareProtocol::InitExternalJoint(const ExternalAxis&) {}
void HardwareProtocol::Connect() {}
void HardwareProtocol::Disconnect() {}
bool HardwareProtocol::GetConnectionStatus() { return false; }
void HardwareProtocol::GetError(std::string&, std::string&) {}
// Falls through to the virtual GetError pair, so a protocol that overrides only GetError also
// serves the last status.
void HardwareProtocol::GetLastStatus(std::string& text, std::string& shortText) { GetError(text, shortText); }
void HardwareProtocol::GetError(std::string*) {}
void HardwareProtocol::GetErrorHexCode(int*) {}
void HardwareProtocol::GetCurrentValues(int*) {}
void HardwareProtocol::GetTempValues(float*) {}
void HardwareProtocol::GetReferenceStatus(bool*, int*) {}
void HardwareProtocol::ResetError() {}
void HardwareProtocol::AlignMotors() {}
void HardwareProtocol::ReferenceSingleJoint(int) {}
void HardwareProtocol::EnableMotors(bool) {}
bool HardwareProtocol::GetMotorEnabled() { return false; }
// Goes through the virtual EnableMotors, so it does whatever a protocol's override does for false.
void HardwareProtocol::DisableDrives() { EnableMotors(false); }
void HardwareProtocol::DisableDrive(int) {}
void HardwareProtocol::SendSync() {}
void HardwareProtocol::SetJoints(const DataTypes::RobotState&) {}
void HardwareProtocol::GetJoints(DataTypes::RobotState*) {}
void HardwareProtocol::SetJointMode(int, JointMode) {}
void HardwareProtocol::SetToZeroPos(int) {}
void HardwareProtocol::SetPlatformJointsToZeroPos() {}
void HardwareProtocol::RestartMotorController(int) {}
void HardwareProtocol::RestartModules() {}
void HardwareProtocol::SetCalibrationFlag(int) {}
void HardwareProtocol::GetVelocity(float*) {}
float HardwareProtocol::GetSupplyVoltage() { return static_cast<float>(supplyVoltage.load()); }
float HardwareProtocol::GetFrequency() { return 0.0f; }
void HardwareProtocol::SetIO(int, int, bool) {}
void HardwareProtocol::SetRailIO(int, int, bool) {}
void HardwareProtocol::GetDigitalIO(int, int*) {}
void HardwareProtocol::GetDigitalIORail(bool*) {}
// By default inputs count as read and never as silent.
bool HardwareProtocol::IsDigitalInputRead(int) { return true; }
bool HardwareProtocol::IsDigitalInputSilent(int) { return false; }
void HardwareProtocol::GetDIOModuleIDs(unsigned char&, unsigned char&, unsigned char&) {}
void HardwareProtocol::SetDIOModuleIDs(unsigned char, unsigned char, unsigned char) {}
bool HardwareProtocol::GetZeroContact(int) { return false; }
bool HardwareProtocol::GetCalibFlag(int) { return false; }

void HardwareProtocol::StopReferencing() {}

// A record counts as an axis module when it lies in the table, has a CAN ID and has module type 0.
bool HardwareProtocol::IsAxisModule(int index) {
    return ValidRecord(index) && joints[static_cast<size_t>(index)].canId != 0 &&
           joints[static_cast<size_t>(index)].moduleType == 0;
}

// Walks the nine entries of the PLC's JointToRef list, skipping negative entries and records that
// are not axis modules. It resets each remaining joint's referencing, then waits 20 ms and clears
// errors.
void HardwareProtocol::ReferenceReset() {
    LogSingleton* log = LogSingleton::instance();
    const PLCInterfaceNumbers plc = log->get_plcInterfaceNr();
    for (int i = 0; i < 9; ++i) {
        const int j = plc.JointToRef[i];
        if (j < 0) continue;
        if (IsAxisModule(j)) {
            log->addFormat("Resetting ref status of joint %d", j);
            ReferenceSingleJoint(j);
        }
    }
    wait(20);
    ResetError();
}

// Returns only the short text; the long one is fetched and dropped.
std::string HardwareProtocol::GetErrorShort() {
    // Kept per thread so that the robot loop's call each cycle reuses their capacity.
    thread_local std::string text;
    thread_local std::string shortText;
    text.clear();
    shortText.clear();
    GetError(text, shortText);
    return shortText;
}

// Scans only the records before the DIO block. DIO is the last role, so moduleTotal minus the DIO
// count is where the drive records end.
bool HardwareProtocol::IsReferencing() const {
    const int end = moduleTotal - dioModuleCount;
    for (int i = 0; i < end; ++i) {
        if (joints[static_cast<size_t>(i)].referencing.load() != 0) return true;
    }
    return false;
}

// Sleeps in slices of 2 ms and checks for an abort before each, so an abort ends the wait within
// about one slice; 5 ms runs as slices of 2, 2 and 1. Returns false on abort and true when the
// time ran out. With 0 ms or less it only checks once.
bool HardwareProtocol::WaitUnlessAborted(int ms) const {
    constexpr int kSliceMs = 2;
    for (int left = ms; left > 0; left -= kSliceMs) {
        if (CommandAborted()) return false;
        wait(std::min(left, kSliceMs));
    }
    return !CommandAborted();
}

void HardwareProtocol::wait(int ms) {
    if (ms <= 0) {
        usleep(0);
        return;
    }
    usleep(static_cast<useconds_t>(ms) * 1000u);
}

// NaN and non-positive times take the zero branch; other times are truncated to whole
// microseconds.
void HardwareProtocol::wait(float ms) {
    if (!(ms > 0.0f)) {
        usleep(0);
        return;
    }
    usleep(static_cast<useconds_t>(ms * 1000.0f));
}

// Spins on the monotonic clock without sleeping and holds the thread the whole time; NaN or a
// non-positive time returns at once.
void HardwareProtocol::waitActive(float ms) {
    if (!(ms > 0.0f)) return;
    // Compared in nanoseconds: whole microseconds at both ends could end the wait early.
    const std::int64_t span = static_cast<std::int64_t>(ms * 1000.0f) * 1000;
    const auto nanos = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    const std::int64_t begin = nanos();
    while (nanos() - begin < span) {
    }
}

std::int64_t HardwareProtocol::ToMicroSec(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Hands out the counter itself, so AddRecord and ResizeRole can change it in place; a value
// outside the enumerators lands on the DIO count.
int* HardwareProtocol::CountOf(ModuleRole role) {
    switch (role) {
        case ModuleRole::RobotJoint: return &robotJointCount;
        case ModuleRole::Gripper: return &gripperCount;
        case ModuleRole::ExternalAxis: return &externalAxisCount;
        case ModuleRole::Platform: return &platformJointCount;
        case ModuleRole::DIO: return &dioModuleCount;
    }
    return &dioModuleCount;
}

// The const_cast only reuses CountOf's lookup; the counter is read here, never written.
int HardwareProtocol::RoleCount(ModuleRole role) const {
    return *const_cast<HardwareProtocol*>(this)->CountOf(role);
}

// Sums the counts of every role with a lower enum value, so the blocks lie in enum order with no
// gaps; counts of 6 and 1 in the first two roles put the third role's block at 7.
int HardwareProtocol::FirstRecord(ModuleRole role) const {
    int first = 0;
    for (int r = 0; r < static_cast<int>(role); ++r) {
        first += RoleCount(static_cast<ModuleRole>(r));
    }
    return first;
}

// The bound is the table's capacity, not moduleTotal: an index past the used records returns
// whatever record sits in that slot.
const jointData& HardwareProtocol::GetJointData(int index) const {
    if (index < 0 || index >= kMaxRecords) throw std::out_of_range("joint record index");
    return joints[static_cast<size_t>(index)];
}

jointData HardwareProtocol::NewRecord() const { return jointData{}; }

// Has to follow every change of a role count, because the table loops, the shifts in AddRecord and
// ResizeRole, and the full checks all read moduleTotal.
void HardwareProtocol::UpdateModuleTotal() {
    moduleTotal = robotJointCount + gripperCount + dioModuleCount + platformJointCount +
                  externalAxisCount;
}

// Inserts the record at the end of its role's block and moves every later record up by one. With 9
// records and the new one going to index 7, records 8 and 7 first move to 9 and 8. Returns the
// index, or -1 with an error logged when the table is full.
int HardwareProtocol::AddRecord(ModuleRole role) {
    if (moduleTotal >= kMaxRecords) {
        LogSingleton::instance()->addError(
            "ERROR: Cannot add more modules, the table holds 16 modules at most!");
        return -1;
    }
    const int index = FirstRecord(role) + RoleCount(role);
    // Copies from the top down, so no record is overwritten before it has moved.
    for (int i = moduleTotal; i > index; --i) {
        joints[static_cast<size_t>(i)] = joints[static_cast<size_t>(i - 1)];
    }
    joints[static_cast<size_t>(index)] = NewRecord();
    ++*CountOf(role);
    UpdateModuleTotal();
    return index;
}

// Grows or shrinks a role to n records, with a negative n counting as 0. The fit is checked before
// any change, so the AddRecord loop cannot stop half way on a full table.
bool HardwareProtocol::ResizeRole(ModuleRole role, int n) {
    int* count = CountOf(role);
    if (n < 0) n = 0;
    if (moduleTotal - *count + n > kMaxRecords) {
        LogSingleton::instance()->addError(
            "ERROR: Cannot add more modules, the table holds 16 modules at most!");
        return false;
    }
    while (*count < n) AddRecord(role);
    // Each shrink step drops the role's last record, moves every later one down by one and blanks
    // the freed top slot.
    while (*count > n) {
        const int last = FirstRecord(role) + *count - 1;
        for (int i = last; i + 1 < moduleTotal; ++i) {
            joints[static_cast<size_t>(i)] = joints[static_cast<size_t>(i + 1)];
        }
        joints[static_cast<size_t>(moduleTotal - 1)] = jointData{};
        --*count;
        UpdateModuleTotal();
    }
    return true;
}

// Sets the count without adding or moving records and marks it as read; only then does
// CanIdConflicts judge the robot joints' IDs.
void HardwareProtocol::SetRobotJointCount(int n) {
    robotJointCount = n;
    robotJointCountRead = true;
    UpdateModuleTotal();
}

namespace {

// Who a record is, in the words of the file that gave it its CAN ID.
std::string ModuleName(HardwareProtocol::ModuleRole role, int k) {
    using Role = HardwareProtocol::ModuleRole;
    // Robot joints are numbered by k as it stands, the other roles by k + 1.
    switch (role) {
        case Role::RobotJoint: return "Joint" + std::to_string(k) + " of the robot file";
        case Role::Gripper: return "the gripper (BusID of the tool file)";
        case Role::ExternalAxis: return "external axis " + std::to_string(k + 1) + " of the project file";
        case Role::Platform: return "platform joint " + std::to_string(k + 1);
        case Role::DIO: return "DIO module " + std::to_string(k + 1) + " of the project file";
    }
    return "module " + std::to_string(k);
}

}  // namespace

// By default a module occupies only its own ID, with no description, so the module's name alone
// identifies it.
std::vector<HardwareProtocol::CanFrameUse> HardwareProtocol::ModuleFrameIds(ModuleRole, int canId) const {
    return {{canId, ""}};
}

// Gathers every user of the bus: first the protocol's own frames with ID 0, then each module in
// table order with the frames that ModuleFrameIds gives it. A module with an ID outside 1 to
// HighestModuleCanId becomes a fault of its own and takes no part in the pair checks.
std::vector<HardwareProtocol::CanIdFault> HardwareProtocol::CanIdConflicts() const {
    struct User {
        int id;  // the module's ID; 0 for the protocol's own frames
        std::string name;
        std::vector<CanFrameUse> frames;
    };
    std::vector<User> users;
    std::vector<CanIdFault> faults;
    for (const CanFrameUse& f : ProtocolFrameIds()) users.push_back({0, std::string("the protocol's ") + f.what, {f}});
    const std::size_t firstModule = users.size();
    for (int r = 0; r <= static_cast<int>(ModuleRole::DIO); ++r) {
        const auto role = static_cast<ModuleRole>(r);
        const int first = FirstRecord(role);
        for (int k = 0; k < RoleCount(role); ++k) {
            const int index = first + k;
            if (index < 0 || index >= kMaxRecords) continue;
            const int id = joints[static_cast<size_t>(index)].canId;
            // A robot joint's ID is its reader's to refuse; one not read (the file failed
            // before it) is 0 or the built-in one, nobody's.
            if (role == ModuleRole::RobotJoint && (id == 0 || !robotJointCountRead)) continue;
            const std::string name = ModuleName(role, k);
            // A module on ID 0 or past the range is driven by nobody, or by frames the bus
            // cannot carry.
            if (id < 1 || id > HighestModuleCanId()) {
                faults.push_back({"CAN ID " + std::to_string(id) + " of " + name + " is out of range 1 to " +
                                      std::to_string(HighestModuleCanId()),
                                  true});
                continue;
            }
            users.push_back({id, name, ModuleFrameIds(role, id)});
        }
    }
    // Who uses frame f: the name, and for a frame other than the module's own ID what it is.
    auto shown = [](const User& u, const CanFrameUse& f) {
        if (u.id == 0 || f.id == u.id) return u.name;
        return u.name + " (ID " + std::to_string(u.id) + ", " + f.what + ")";
    };
    for (size_t a = 0; a < users.size(); ++a) {
        // Starting b at firstModule skips pairs of two protocol frames; each pair that includes a
        // module is checked once.
        for (size_t b = std::max(a + 1, firstModule); b < users.size(); ++b) {
            // Two modules on one ID: named once, by that ID.
            if (users[a].id != 0 && users[a].id == users[b].id) {
                // A pair of modules on one ID gives this one fault and skips the frame comparison,
                // so the clash is not reported again frame by frame.
                faults.push_back({"CAN ID " + std::to_string(users[a].id) + " is used twice: " + users[a].name +
                                      " and " + users[b].name,
                                  false});
                continue;
            }
            bool found = false;
            for (const CanFrameUse& fa : users[a].frames) {
                for (const CanFrameUse& fb : users[b].frames) {
                    // Only the first shared frame of a pair is reported; once one is found, the
                    // remaining frames are skipped.
                    if (found || fa.id != fb.id) continue;
                    found = true;
                    faults.push_back({"CAN ID " + std::to_string(fa.id) + " is used twice: " + shown(users[a], fa) +
                                          " and " + shown(users[b], fb),
                                      false});
                }
            }
        }
    }
    return faults;
}

// An ID outside the message table yields INT32_MAX, the largest age, and leaves the length and
// data untouched.
std::int32_t HardwareProtocol::ReadLastMessage(int id, int* dlc, unsigned char* data) {
    if (id < 0 || id >= CANInterfaceSocketCAN::kMessageTableSize) return INT32_MAX;
    return canInterface.GetLastMessage(id, dlc, data);
}

std::int64_t HardwareProtocol::AnswerStampUs(int id) const {
    if (id < 0 || id >= CANInterfaceSocketCAN::kMessageTableSize) return 0;
    return ToMicroSec(canInterface.GetLastMessageEntry(id).time);
}

// Reads the monotonic clock in microseconds, the same unit as the answer stamps from
// AnswerStampUs.
std::int64_t HardwareProtocol::MonotonicMicros() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return ToMicroSec(t);
}

// --- Answer frames ---

void HardwareProtocol::RejectAnswer(int id, int dlc, int length, const char* who, const char* what) {
    rejectedAnswers.fetch_add(1);
    // The key joins the ID and the length, so each wrong length on each ID is admitted to the log
    // on its own; ID 0x181 with 3 bytes gives key 0x18103.
    const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(id)) << 8) |
                              static_cast<std::uint8_t>(dlc);
    if (!rejectedAnswerLog.Admit(key)) return;
    LogSingleton::instance()->addFormat("%s: %s on CAN ID 0x%X has %d bytes, not %d: not read", who, what,
                                        static_cast<unsigned>(id), dlc, length);
}

bool HardwareProtocol::PolledFrameFits(int id, int dlc, std::int64_t stampUs, int length, const char* who,
                                       const char* what) {
    // A length of 0, which WatchInputAnswer treats as the interface's placeholder, passes like the
    // right length.
    if (dlc == length || dlc == 0) return true;
    if (id < 0 || id >= CANInterfaceSocketCAN::kMessageTableSize) return false;
    // The stamp stored per ID makes one stored frame that is read again each cycle count and log
    // as a single rejection.
    if (rejectedFrameUs[static_cast<size_t>(id)].load() != stampUs) {
        rejectedFrameUs[static_cast<size_t>(id)] = stampUs;
        RejectAnswer(id, dlc, length, who, what);
    }
    return false;
}

// Reads the latest frame on one ID for a record. When connected and the ID is in the table, it
// takes one snapshot, gives the age in units of 100 µs and copies the data only when the length
// fits. A frame of the wrong length leaves the data untouched, reports the age of the record's
// last good answer and returns false.
bool HardwareProtocol::ReadAnswerFrame(int record, int id, int length, std::int32_t* age, int* dlc,
                                       unsigned char* data, const char* who, std::int64_t* arrivalUs,
                                       std::uint32_t* arrivalCount) {
    // Without a connection, or for an ID outside the table, the plain last-message read is used
    // with no length check, and this branch always returns true.
    if (!canInterface.IsConnected() || id < 0 || id >= CANInterfaceSocketCAN::kMessageTableSize) {
        *age = ReadLastMessage(id, dlc, data);
        if (arrivalUs != nullptr) *arrivalUs = AnswerStampUs(id);
        if (arrivalCount != nullptr) {
            const bool inTable = id >= 0 && id < CANInterfaceSocketCAN::kMessageTableSize;
            *arrivalCount = inTable ? canInterface.GetLastMessageEntry(id).count : 0;
        }
        return true;
    }
    // One read of the slot: its data, length, arrival and count belong to one frame.
    const CANMessageEntry entry = canInterface.GetLastMessageEntry(id);
    const std::int64_t stampUs = ToMicroSec(entry.time);
    if (arrivalCount != nullptr) *arrivalCount = entry.count;
    const std::int64_t nowUs = MonotonicMicros();
    auto ageOf = [nowUs](std::int64_t us) {
        // Ages are in units of 100 µs and clamped at INT32_MAX; a frame that came 2.5 ms ago gives
        // 25.
        return static_cast<std::int32_t>(std::min<std::int64_t>((nowUs - us) / 100, INT32_MAX));
    };
    *dlc = entry.dlc;
    if (arrivalUs != nullptr) *arrivalUs = stampUs;
    jointData* r = ValidRecord(record) ? &joints[static_cast<size_t>(record)] : nullptr;
    if (PolledFrameFits(id, entry.dlc, stampUs, length, who, "answer")) {
        *age = ageOf(stampUs);
        // The whole buffer is copied, not just dlc bytes.
        std::memcpy(data, entry.data, sizeof entry.data);
        // A length-0 frame passes the check but is not remembered as a good answer.
        if (entry.dlc == length && r != nullptr) r->goodAnswerUs = stampUs;
        return true;
    }
    const std::int64_t good = r != nullptr ? r->goodAnswerUs.load() : 0;
    *age = good == 0 ? INT32_MAX : ageOf(good);
    return false;
}

// --- Answer watch ---

namespace {

// A cycle that follows the last one after this long comes after a pause (a command holds
// the cycle, SYNCs and set-points stop): the drives' silence is counted afresh from it.
constexpr std::int64_t kAnswerWatchPauseUs = 500000;

}  // namespace

// Called once per cycle with the cycle's time. The first cycle, or the first after a gap longer
// than kAnswerWatchPauseUs, restarts the point from which silence is counted, so a pause does not
// count against the drives.
void HardwareProtocol::BeginAnswerWatch(std::int64_t nowUs) {
    const std::int64_t last = answerWatchLastCycleUs.exchange(nowUs);
    if (last == 0 || nowUs - last > kAnswerWatchPauseUs) answerWatchSinceUs.store(nowUs);
}

// Returns true just once, when a drive that has answered before is judged not answering;
// notAnswering then holds until ReleaseAnswering or ClearAnswerWatch clears it. Ages are in units
// of 100 µs.
bool HardwareProtocol::WatchAnswer(int record, std::int32_t age, std::int64_t nowUs) {
    if (!ValidRecord(record)) return false;
    jointData& r = joints[static_cast<size_t>(record)];
    const float setPoint = r.setPoint.load();
    // Remembers when the set-point last changed, for the blind check below.
    if (setPoint != watchedSetPoint[record]) {
        watchedSetPoint[record] = setPoint;
        setPointMovedUs[record] = nowUs;
    }
    const std::int64_t ageUs = static_cast<std::int64_t>(age) * 100;
    const std::int64_t silentUs = CountedSilenceUs(age, nowUs);
    // A drive sent set-points it has not answered since goes on blind: it may not for long.
    const bool movedSince = setPointMovedUs[record] > nowUs - ageUs;
    if (movedSince && silentUs >= static_cast<std::int64_t>(kMovingAnswerLimitAge) * 100) {
        // Counts consecutive cycles of moving without an answer, capped at kMovingSilentCycles;
        // any other cycle starts the count again.
        if (staleMovingCycles[record] < kMovingSilentCycles) ++staleMovingCycles[record];
    } else {
        staleMovingCycles[record] = 0;
    }
    const bool blind = staleMovingCycles[record] >= kMovingSilentCycles;
    // A fresh answer while not blind marks the drive as having answered, which must happen before
    // it can ever be reported.
    if (age < kAnswerLimitAge && !blind) {
        r.answered = 1;
        return false;
    }
    // A drive that has never answered, or one already reported, has nothing new to report.
    if (r.answered.load() == 0 || r.notAnswering.load() != 0) return false;
    // Unless the drive is blind, the silence counted while the cycle ran must also reach
    // kAnswerLimitAge, not only the raw age.
    if (!blind && silentUs < static_cast<std::int64_t>(kAnswerLimitAge) * 100) return false;
    r.notAnswering = 1;
    return true;
}

// Lifts the not-answering mark only on a fresh age; the blind count is left as it is.
void HardwareProtocol::ReleaseAnswering(int record, std::int32_t age) {
    if (ValidRecord(record) && age < kAnswerLimitAge) joints[static_cast<size_t>(record)].notAnswering = 0;
}

// Resets the watch flags of every record, in use or not, and the blind counts. Clearing the
// last-cycle time makes the next BeginAnswerWatch start counting silence afresh.
void HardwareProtocol::ClearAnswerWatch() {
    for (jointData& r : joints) {
        r.answered = 0;
        r.notAnswering = 0;
        r.requestsUnanswered = 0;
        r.inputSilent = 0;
        r.referenceSent = 0;
        r.lastPositionUs = 0;
        r.positionFault = PositionFaultNone;
        r.followingError = 0;
        r.notInPosition = 0;
        r.valueOutOfRange = 0;
    }
    for (int& n : staleMovingCycles) n = 0;
    answerWatchLastCycleUs.store(0);
}

// With an age of 30000 (3 s) and the count restarted 1 s ago, 1000000 µs is counted.
std::int64_t HardwareProtocol::CountedSilenceUs(std::int32_t age, std::int64_t nowUs) const {
    // Silent since the last answer, but only counted while the cycle ran.
    return std::min<std::int64_t>(static_cast<std::int64_t>(age) * 100, nowUs - answerWatchSinceUs.load());
}

// The age is in units of 100 µs, so dividing it by 10 gives milliseconds; the counted silence is
// in µs.
void HardwareProtocol::LogNotAnswering(const char* who, int record, std::int32_t age, std::int64_t nowUs) const {
    LogSingleton::instance()->addFormat("%s: joint %d (CAN ID %d) not answering (last answer %lld ms ago, %lld ms "
                                        "of it while the cycle ran)",
                                        who, record, joints[static_cast<size_t>(record)].canId,
                                        static_cast<long long>(age) / 10,
                                        static_cast<long long>(CountedSilenceUs(age, nowUs) / 1000));
}

// --- Position watch ---

int HardwareProtocol::JointSlotOfRecord(int record) const {
    // Robot joints take slots from 0 and external axes from 6; if record 8 is the second external
    // axis it gets slot 7. Any other record gives -1.
    const int robotFirst = FirstRecord(ModuleRole::RobotJoint);
    if (record >= robotFirst && record < robotFirst + robotJointCount) return record - robotFirst;
    const int externalFirst = FirstRecord(ModuleRole::ExternalAxis);
    if (record >= externalFirst && record < externalFirst + externalAxisCount) return 6 + record - externalFirst;
    return -1;
}

int HardwareProtocol::RecordOfJointSlot(int slot) const {
    // The inverse of JointSlotOfRecord, also bounded by kMaxRobotJoints; a slot without a record
    // gives -1.
    if (slot >= 0 && slot < robotJointCount && slot < kMaxRobotJoints) return FirstRecord(ModuleRole::RobotJoint) + slot;
    if (slot >= 6 && slot - 6 < externalAxisCount) return FirstRecord(ModuleRole::ExternalAxis) + slot - 6;
    return -1;
}

// The farthest a joint may travel in one cycle: its maximum velocity times the cycle time, so 90
// per second at a 4 ms cycle gives 0.36. Returns 0 when the record has no joint slot or there is
// no kinematic, which turns off the step check and the default following window.
float HardwareProtocol::MaxCycleStep(int record) const {
    const int slot = JointSlotOfRecord(record);
    if (slot < 0 || kinematic == nullptr || slot >= RobotKinematic::maxJoints) return 0.0f;
    const float velocity = std::fabs(kinematic->jointMaxVelocity[slot]);
    return velocity * static_cast<float>(cycleTimeMs.load()) / 1000.0f;
}

// A last-answer time of 0 makes the next answer a new baseline, with nothing compared.
void HardwareProtocol::RestartPositionWatch(int record) {
    if (ValidRecord(record)) joints[static_cast<size_t>(record)].lastPositionUs = 0;
}

void HardwareProtocol::WatchPosition(int record, float position, std::int64_t answerUs, std::uint32_t answerCount,
                                     const char* who) {
    if (!ValidRecord(record)) return;
    jointData& r = joints[static_cast<size_t>(record)];
    const std::int64_t lastUs = r.lastPositionUs.load();
    const std::uint32_t lastCount = r.lastPositionCount.load();
    const float last = r.lastCheckedPosition.load();
    if (answerUs == lastUs && answerCount == lastCount) return;  // the same answer again
    // The new answer becomes the baseline before the checks below, so a skipped comparison still
    // leaves a fresh reference.
    r.lastCheckedPosition = position;
    r.lastPositionUs = answerUs;
    r.lastPositionCount = answerCount;
    // Homing moves the joint and resets its position: nothing to compare across it.
    if (lastUs == 0 || r.referencing.load() != 0 || r.referenceSent.load() != 0 ||
        r.jointMode.load() != JointModePosition) {
        return;
    }
    // Zero means no limit is known, so nothing is judged.
    const float perCycle = MaxCycleStep(record);
    if (perCycle <= 0.0f) return;
    // A drive answers each exchange once, so the answers counted between the two tell how
    // many set-points (SYNCs) it followed meanwhile, however close together the answers came
    // or were read. Their arrival times still bound a drive that catches up across a pause
    // of the cycle, and one more cycle covers an answer read a cycle late.
    const float periodUs = static_cast<float>(cycleTimeMs.load()) * 1000.0f;
    // Unsigned subtraction keeps the count right across a wrap of the counter.
    const std::uint32_t exchanges = answerCount - lastCount;
    const float cycles =
        std::max({static_cast<float>(answerUs - lastUs) / periodUs, static_cast<float>(exchanges), 1.0f});
    // One step of the gear scale (1 over GearScale) is added to the limit. With 0.36 per cycle,
    // answers 8 ms apart at a 4 ms cycle and 2 exchanges, cycles is 2, so the step may reach 0.36
    // × 3 × kPositionStepMargin plus that step.
    const float allowed = perCycle * (cycles + 1.0f) * kPositionStepMargin +
                          (r.GearScale != 0.0f ? 1.0f / std::fabs(r.GearScale) : 0.0f);
    const float step = std::fabs(position - last);
    if (!(step > allowed)) return;
    char line[220];
    std::snprintf(line, sizeof line,
                  "%s: joint %d (CAN ID %d) position implausible: %.2f to %.2f in %.1f ms over %u answers (at most "
                  "%.2f)",
                  who, record, r.canId, static_cast<double>(last), static_cast<double>(position),
                  static_cast<double>(answerUs - lastUs) / 1000.0, exchanges, static_cast<double>(allowed));
    SetPositionFault(record, PositionFaultImplausibleStep, line);
}

// Only raises a record's fault: a fault no higher than the one held is ignored, so each rise is
// logged once.
void HardwareProtocol::SetPositionFault(int record, PositionFault fault, const char* line) {
    if (!ValidRecord(record)) return;
    jointData& r = joints[static_cast<size_t>(record)];
    if (r.positionFault.load() >= fault) return;
    r.positionFault = fault;
    LogSingleton::instance()->add(line);
}

std::int32_t HardwareProtocol::GetPositionFault(int record) const {
    return ValidRecord(record) ? joints[static_cast<size_t>(record)].positionFault.load() : 0;
}

int HardwareProtocol::FirstPositionFault() const {
    for (int i = 0; i < moduleTotal; ++i) {
        if (joints[static_cast<size_t>(i)].positionFault.load() != PositionFaultNone) return i;
    }
    return -1;
}

// With all false, only implausible-step faults are cleared; faults of other kinds stay.
void HardwareProtocol::ClearPositionFaults(bool all) {
    for (jointData& r : joints) {
        if (all || r.positionFault.load() == PositionFaultImplausibleStep) r.positionFault = PositionFaultNone;
    }
}

// --- Following error ---

float HardwareProtocol::FollowingWindow(int record) const {
    // Records without a joint slot get 0 and are not watched. A configured FollowingError wins;
    // otherwise the window is kFollowingWindowCycles cycles of travel plus kFollowingAllowance
    // plus the gear play. A window of 0 makes SuperviseFollowing skip the record.
    if (!ValidRecord(record) || JointSlotOfRecord(record) < 0) return 0.0f;
    const jointData& r = joints[static_cast<size_t>(record)];
    if (r.FollowingError > 0.0f) return r.FollowingError;
    const float perCycle = MaxCycleStep(record);
    if (!(perCycle > 0.0f)) return 0.0f;
    return kFollowingWindowCycles * perCycle + kFollowingAllowance + std::fabs(r.GearPlay);
}

bool HardwareProtocol::HasFollowingError(int record) const {
    return ValidRecord(record) && joints[static_cast<size_t>(record)].followingError.load() != 0;
}

int HardwareProtocol::FirstFollowingError() const {
    for (int i = 0; i < moduleTotal; ++i) {
        if (joints[static_cast<size_t>(i)].followingError.load() != 0) return i;
    }
    return -1;
}

// --- Values from outside ---

bool HardwareProtocol::AcceptValue(jointData& record, double value, double limit, const char* who, const char* what,
                                   const char* unit) {
    // A value passes when it is finite and within ±limit. The first failure latches
    // valueOutOfRange and is logged; later failures are only refused, until ClearValueFaults or
    // ClearAnswerWatch.
    if (std::isfinite(value) && std::fabs(value) <= limit) return true;
    if (record.valueOutOfRange.load() == 0) {
        record.valueOutOfRange = 1;
        LogSingleton::instance()->addFormat("%s: joint with CAN ID %d: %s %.0f%s%s out of range (at most %.0f), in "
                                            "error until a reset",
                                            who, record.canId, what, value, unit[0] != '\0' ? " " : "", unit, limit);
    }
    return false;
}

void HardwareProtocol::ClearValueFaults() {
    for (jointData& r : joints) r.valueOutOfRange = 0;
}

int HardwareProtocol::FirstValueFault() const {
    for (int i = 0; i < moduleTotal; ++i) {
        if (joints[static_cast<size_t>(i)].valueOutOfRange.load() != 0) return i;
    }
    return -1;
}

// SuperviseFollowing sees the cleared flag on its next call, drops its own latch there and
// restarts the watch; judging resumes on the call after that.
void HardwareProtocol::ClearFollowingErrors() {
    for (jointData& r : joints) {
        r.followingError = 0;
        r.notInPosition = 0;
    }
}

void HardwareProtocol::MarkNotInPosition(int record) {
    if (ValidRecord(record)) joints[static_cast<size_t>(record)].notInPosition = 1;
}

// Lag shows as either a latched following error or a not-in-position mark.
bool HardwareProtocol::ShowsLag(int record) const {
    if (!ValidRecord(record)) return false;
    const jointData& r = joints[static_cast<size_t>(record)];
    return r.followingError.load() != 0 || r.notInPosition.load() != 0;
}

float HardwareProtocol::InPositionWindow(int record) const {
    if (!ValidRecord(record) || JointSlotOfRecord(record) < 0) return 0.0f;
    const jointData& r = joints[static_cast<size_t>(record)];
    // A configured InPosition wins. Otherwise the window is kInPositionCounts turned into joint
    // units through the gear scale, or kInPositionNoScale without a scale, plus the gear play.
    if (r.InPosition > 0.0f) return r.InPosition;
    const float counts = r.GearScale != 0.0f ? kInPositionCounts / std::fabs(r.GearScale) : kInPositionNoScale;
    return counts + std::fabs(r.GearPlay);
}

// targets is indexed by joint slot and must cover every slot in use, that is 6 plus the external
// axis count when there are externals. A latched following error counts as out of position first.
// Records the following watch never judged, and NaN targets, are skipped, while a NaN measurement
// counts as out.
int HardwareProtocol::FirstOutOfPosition(const float* targets) const {
    for (int i = 0; i < moduleTotal; ++i) {
        const int slot = JointSlotOfRecord(i);
        if (slot < 0) continue;
        if (joints[static_cast<size_t>(i)].followingError.load() != 0) return i;
        if (!followingWatch.Watched(i)) continue;
        const float target = targets[slot];
        if (std::isnan(target)) continue;
        const float measured = joints[static_cast<size_t>(i)].measured.load();
        if (!(std::fabs(measured - target) <= InPositionWindow(i))) return i;
    }
    return -1;
}

// Feeds one cycle's set-point to the following watch, plus the drive's latest answer when answerUs
// is above 0, and latches the record's followingError when the watch trips.
void HardwareProtocol::SuperviseFollowing(int record, float commanded, std::int64_t sentUs, std::int64_t answerUs,
                                          bool follows, const char* who) {
    if (!ValidRecord(record)) return;
    jointData& r = joints[static_cast<size_t>(record)];
    const bool latched = r.followingError.load() != 0;
    // followingLatched mirrors the record's flag. While either is set the watch is kept empty, and
    // once a clear has lowered the record's flag this call lowers the mirror too.
    if (latched || followingLatched[record]) {
        // Latched: nothing more to watch until a reset or a connect ends it; then afresh.
        followingLatched[record] = latched;
        followingWatch.Restart(record);
        return;
    }
    const float window = FollowingWindow(record);
    // Only a drive that takes its set-points, with a position it reports and one trusted, is
    // held to them: not while disabled or in fault, homing, in another mode, silent.
    const bool watched = follows && window > 0.0f && r.moduleType == 0 && r.canId != 0 &&
                         r.jointMode.load() == JointModePosition && r.enabled.load() == 1 &&
                         r.notAnswering.load() == 0 && r.referencing.load() == 0 && r.referenceSent.load() == 0 &&
                         r.positionFault.load() == PositionFaultNone;
    // Any unwatched cycle empties the watch, so an answer is never judged against set-points from
    // before a pause in watching.
    if (!watched) {
        followingWatch.Restart(record);
        return;
    }
    followingWatch.Sent(record, commanded, sentUs);
    if (answerUs <= 0) return;
    float setPoint = 0.0f;
    const float measured = r.measured.load();
    if (!followingWatch.Answer(record, measured, answerUs, window, &setPoint)) return;
    r.followingError = 1;
    followingLatched[record] = true;
    LogSingleton::instance()->addFormat("%s: joint %d following error: commanded %.2f, measured %.2f (CAN ID %d, "
                                        "window %.2f for %d ms)",
                                        who, JointSlotOfRecord(record) + 1, static_cast<double>(setPoint),
                                        static_cast<double>(measured), r.canId, static_cast<double>(window),
                                        static_cast<int>(FollowingErrorWatch::kTripUs / 1000));
}

void HardwareProtocol::ReadFollowingWindow(const tinyxml2::XMLElement& joint, int record, const char* who) {
    if (record < 0 || record >= kMaxRecords) return;
    jointData& r = joints[static_cast<size_t>(record)];
    // Each window: above 0, else the default with one line.
    const auto window = [&](bool present, const char* attribute, const char* what, float* into) {
        *into = 0.0f;
        if (!present) return;
        float value = 0.0f;
        if (XmlNumber::Query(joint, attribute, value) != XmlNumber::Status::Finite || !std::isfinite(value) ||
            value <= 0.0f) {
            LogSingleton::instance()->addFormat("%s: attribute %s of %s is not a distance above 0, using "
                                                "the default window",
                                                who, attribute, joint.Name());
            return;
        }
        *into = value;
        LogSingleton::instance()->addFormat("%s: %s %s window %.3f", who, joint.Name(), what,
                                            static_cast<double>(value));
    };
    // Each window is reset to 0, the default, before its attribute is read, so a reread line
    // without the attribute drops an earlier value.
    window(joint.Attribute("FollowingError") != nullptr, "FollowingError", "following error", &r.FollowingError);
    window(joint.Attribute("InPosition") != nullptr, "InPosition", "in-position", &r.InPosition);
}

// --- Input watch ---

void HardwareProtocol::WatchInputAnswer(int record, int answerId, int length, bool requested,
                                        std::int64_t referenceNs, const char* who) {
    // For an I/O module polled by request, tracks its last answer and how many requests have gone
    // unanswered since, and sets inputSilent from both.
    if (!ValidRecord(record) || answerId < 0 || answerId >= CANInterfaceSocketCAN::kMessageTableSize) return;
    jointData& r = joints[static_cast<size_t>(record)];
    // The frame's own time stamp tells a new answer from the one already seen.
    const CANMessageEntry entry = canInterface.GetLastMessageEntry(answerId);
    const std::int64_t stamp = static_cast<std::int64_t>(entry.time.tv_sec) * 1000000000LL + entry.time.tv_nsec;
    // Never answered: its inputs are not read yet. The interface's placeholder (no data, an
    // old stamp) is no answer either, else a module slow to give its first answer after the
    // connect would count as silent the moment that answer comes.
    if (stamp == 0 || entry.dlc == 0) return;
    // A frame of another length is no answer: the module's last answer stays the one it was.
    if (entry.dlc == length && stamp != r.lastAnswerStampNs.load()) {
        r.lastAnswerStampNs = stamp;
        r.requestsUnanswered = 0;
    } else if (requested && r.requestsUnanswered.load() < 1000000) {
        // Counts only calls that sent a request, capped at 1000000.
        r.requestsUnanswered = r.requestsUnanswered.load() + 1;
    }
    const std::int64_t answered = r.lastAnswerStampNs.load();
    if (answered == 0) return;
    // Silence needs both kInputSilentRequests unanswered requests and kInputSilentMs since the
    // last answer, measured up to referenceNs.
    const bool silent = r.requestsUnanswered.load() >= kInputSilentRequests &&
                        referenceNs - answered >= kInputSilentMs * 1000000LL;
    // Logged only on the step into silence. The flag is recomputed on each call, so it drops as
    // soon as a new answer resets the count.
    if (silent && r.inputSilent.load() == 0) {
        LogSingleton::instance()->addFormat(
            "%s: I/O module %d (CAN ID %d) not answering (last answer %lld ms ago, %d requests unanswered)", who,
            record, r.canId, static_cast<long long>((referenceNs - answered) / 1000000), r.requestsUnanswered.load());
    }
    r.inputSilent = silent ? 1 : 0;
}

// Gives the time up to which a module's silence is measured: the newest answer stamp among the
// drives' answer IDs, each drive's CAN ID plus answerOffset.
std::int64_t HardwareProtocol::InputWatchReferenceNs(int answerOffset, std::int64_t nowUs) const {
    const std::int64_t nowNs = nowUs * 1000;
    std::int64_t newest = 0;
    for (int i = 0; i < moduleTotal; ++i) {
        const jointData& r = joints[static_cast<size_t>(i)];
        const int id = r.canId + answerOffset;
        if (r.moduleType != 0 || r.canId == 0 || id < 0 || id >= CANInterfaceSocketCAN::kMessageTableSize) continue;
        const timespec t = canInterface.GetLastMessageEntry(id).time;
        newest = std::max<std::int64_t>(newest, static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec);
    }
    // Drives that answer recently set the pace of the bus as it is read; without them (none,
    // or a bus gone quiet) the cycle's own time does.
    const std::int64_t reference = newest == 0 || nowNs - newest > kInputBusQuietMs * 1000000LL ? nowNs : newest;
    // Answers that came after the bus was last read through may sit unread behind a drive's
    // already stored: the module's among them is no later than that point.
    const std::int64_t readThrough = canInterface.ReadThroughNs();
    return readThrough > 0 ? std::min(reference, readThrough) : reference;
}

bool HardwareProtocol::IsRecordSilent(int record) const {
    return ValidRecord(record) && joints[static_cast<size_t>(record)].inputSilent.load() != 0;
}

// --- Referencing watch ---

void HardwareProtocol::StartReferencingWatch(int record) {
    // Clears any earlier failure, marks the search as sent and starts its clock.
    if (!ValidRecord(record)) return;
    jointData& r = joints[static_cast<size_t>(record)];
    r.referencingFailed = 0;
    r.referenceSent = 1;
    r.referencingSinceUs = MonotonicMicros();
}

// Takes the record unchecked, so the caller must pass a valid index. With a limit of 90000 ms, the
// search is overdue from just over 90 s after StartReferencingWatch if the joint is not yet
// referenced.
bool HardwareProtocol::ReferencingOverdue(int record, std::int64_t nowUs) const {
    const jointData& r = joints[static_cast<size_t>(record)];
    // Timed from the search's start: a drive being set up for it (beside the loop) is not yet.
    return r.referenceSent.load() != 0 && r.referenced.load() == 0 &&
           nowUs - r.referencingSinceUs.load() > static_cast<std::int64_t>(referencingTimeoutMs.load()) * 1000;
}

// Also unchecked: clears all referencing marks, latches referencingFailed and logs the reason.
void HardwareProtocol::FailReferencing(const char* who, int record, const char* reason) {
    jointData& r = joints[static_cast<size_t>(record)];
    r.referencing = 0;
    r.referenceSent = 0;
    r.referenced = 0;
    r.referencingFailed = 1;
    LogSingleton::instance()->addFormat("%s: Referencing joint %d (CAN ID %d) failed: %s", who, record, r.canId,
                                        reason);
}

// A missing TimeoutS keeps the current limit. A value that is not a number in (0, 86400] seconds
// restores kDefaultReferencingTimeoutMs and logs a line. A valid value is stored in ms with a
// floor of 1, so 0.0004 s gives 1 ms rather than 0.
void HardwareProtocol::ReadReferencingTimeout(const tinyxml2::XMLElement& referencing, const char* who) {
    if (referencing.Attribute("TimeoutS") == nullptr) return;
    float seconds = 0.0f;
    if (XmlNumber::Query(referencing, "TimeoutS", seconds) != XmlNumber::Status::Finite || !std::isfinite(seconds) ||
        seconds <= 0.0f || seconds > 86400.0f) {
        LogSingleton::instance()->addFormat("%s: attribute TimeoutS of line Referencing is not a time in seconds, "
                                            "using %d s",
                                            who, kDefaultReferencingTimeoutMs / 1000);
        referencingTimeoutMs.store(kDefaultReferencingTimeoutMs);
        return;
    }
    referencingTimeoutMs.store(std::max(1, static_cast<int>(seconds * 1000.0f)));
    LogSingleton::instance()->addFormat("%s: referencing time limit: %.1f s", who, static_cast<double>(seconds));
}

}  // namespace Hardware
