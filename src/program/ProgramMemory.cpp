/*
 * Keeps named number and position variables, plus matrix definitions, under one mutex, with names
 * stored lower case so lookups ignore case. Each setter finds or creates the variable under the
 * lock and, when asked, converts a position between joints and pose through the kinematic. A
 * changed variable is copied into a per-thread snapshot, which goes to the change callback or a
 * defer hook only after the lock is released. The robot loop feeds "#position" and the two
 * run-state variables without the lock, and the next lookup copies the published values in. Joint
 * solves need SetKinematic and a robot state or SeedFromPosition first.
 */
#include "program/ProgramMemory.h"

#include <string_view>

#include "core/LogSingleton.h"
#include "kinematics/RobotKinematic.h"

#include <atomic>
#include <cctype>
#include <deque>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace Programs {

namespace {

// Two numbers closer than this count as equal, so storing 1.004 over 1.0 updates the value but
// sends no notification.
constexpr double kValueTolerance = 0.01;
// Tolerance passed to the pose matrix comparison; it is far tighter than the one for numbers and
// angles.
constexpr float kPoseTolerance = 0.0001f;
constexpr int kJoints = 9;
// Sixteen sets of four names each, which makes 64 variables from "mb_num_w1" to "mb_pos_r16".
constexpr int kModbusVariableSets = 16;

const char* const kPosition = "#position";
const char* const kProgramRunning = "#programrunning";
const char* const kLogicProgramRunning = "#logicprogramrunning";
const char* const kPartsGood = "#parts-good";
const char* const kPartsBad = "#parts-bad";

// It sits at namespace scope, so one hook serves every ProgramMemory. It is atomic so it can be
// swapped while setters notify, without the lock.
std::atomic<ProgramMemory::DeferHook> deferHook{nullptr};

// Stored names are lower case already; only the argument needs folding.
bool EqualsLowerCase(std::string_view stored, std::string_view name) {
    // Different lengths can never match. The rest is compared byte by byte, so "#Position" finds
    // "#position".
    if (stored.size() != name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const int c = std::tolower(static_cast<unsigned char>(name[i]));
        if (static_cast<unsigned char>(stored[i]) != c) {
            return false;
        }
    }
    return true;
}

bool Differs(double a, double b) { return std::fabs(a - b) > kValueTolerance; }
// Not simply !Differs: a NaN is neither within nor beyond the tolerance.
bool Within(double a, double b) { return std::fabs(a - b) <= kValueTolerance; }

// Truncation toward zero that stays defined for NaN and out-of-range values (a program
// may store any double in the counters).
int TruncateToInt(double value) {
    // For example, 3.9 gives 3, -3.9 gives -3, 1e12 gives INT_MAX and NaN gives 0. The clamps come
    // first because converting an out-of-range double to int is undefined.
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(value);
}

// Outside the lock: the counters are written on every call with these names.
void CopyToPartsCounters(std::string_view name, double value) {
    // The constant is passed as the stored side because it is already lower case, so "#Parts-Good"
    // matches too.
    if (EqualsLowerCase(kPartsGood, name)) {
        LogSingleton::instance()->PartsGood.store(TruncateToInt(value));
    } else if (EqualsLowerCase(kPartsBad, name)) {
        LogSingleton::instance()->PartsBad.store(TruncateToInt(value));
    }
}

bool PoseOrABCMoved(const DataTypes::RobotState& a, const DataTypes::RobotState& b) {
    // The pose uses the tight matrix tolerance; the angles use the 0.01 value tolerance.
    return !a.pose.Equals(b.pose, kPoseTolerance) || Differs(a.A, b.A) || Differs(a.B, b.B) ||
           Differs(a.C, b.C);
}

// The fields that carry a position's value: pose, A, B, C and the nine set-point joints.
bool PositionMoved(const DataTypes::RobotState& a, const DataTypes::RobotState& b) {
    bool moved = PoseOrABCMoved(a, b);
    // Joints are checked only while nothing else has moved, and the loop stops at the first joint
    // that has.
    for (int j = 0; j < kJoints && !moved; ++j) {
        moved = Differs(a.jointSet[j], b.jointSet[j]);
    }
    return moved;
}

// Only those fields: the robot loop stores "#position" every cycle.
void CopyPosition(DataTypes::RobotState& to, const DataTypes::RobotState& from) {
    to.pose = from.pose;
    to.A = from.A;
    to.B = from.B;
    to.C = from.C;
    for (int j = 0; j < kJoints; ++j) {
        to.jointSet[j] = from.jointSet[j];
    }
}

// Per-thread copies for the change callback, one per nesting level (a callback may write
// variables again). They keep their storage, so a steady writer allocates nothing.
class SnapshotSlots {
public:
    static SnapshotSlots& Get() {
        // There is one stack per thread, so nested writes on one thread and writers on other
        // threads never share a slot and need no lock.
        thread_local SnapshotSlots slots;
        return slots;
    }
    MemoryPosition& Push() {
        // A std::deque keeps earlier slots in place when it grows, so an outer Snapshot's pointer
        // stays valid while a nested write appends. A slot already allocated at this depth is
        // reused.
        if (depth == slots.size()) slots.emplace_back();
        return slots[depth++];
    }
    // Snapshots live on the stack, so they are destroyed in reverse order and the pops match the
    // pushes.
    void Pop() { --depth; }

private:
    std::deque<MemoryPosition> slots;
    std::size_t depth = 0;
};

}  // namespace

// A setter's copy of the changed variable; empty unless someone listens.
class ProgramMemory::Snapshot {
public:
    Snapshot() = default;
    ~Snapshot() {
        // Only a Snapshot that took a slot gives one back, so a Snapshot made while nobody listens
        // leaves the stack as it is.
        if (copy != nullptr) SnapshotSlots::Get().Pop();
    }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    void Take(const MemoryPosition& variable) {
        // A second Take overwrites the same slot instead of pushing another.
        if (copy == nullptr) copy = &SnapshotSlots::Get().Push();
        *copy = variable;
    }
    const MemoryPosition* Get() const { return copy; }

private:
    MemoryPosition* copy = nullptr;
};

std::string ToLowerCase(std::string text) {
    for (char& c : text) {
        // tolower gets the byte as unsigned char, since a negative char value is not a valid
        // argument for it.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// --- MemoryPosition ---

MemoryPosition::MemoryPosition(const std::string& name, const DataTypes::RobotState& state,
                               bool isStatic)
    : name(ToLowerCase(name)), type(TypePosition), state(state), isStatic(isStatic) {}

MemoryPosition::MemoryPosition(const std::string& name, double value, bool isStatic)
    : name(ToLowerCase(name)), type(TypeNumber), value(value), isStatic(isStatic) {}

// Only the name, the type, and the value or the pose with A, B and C are compared. Joints are
// ignored, and a NaN value never equals anything.
bool MemoryPosition::operator==(const MemoryPosition& other) const {
    if (name != other.name || type != other.type) {
        return false;
    }
    if (type == TypeNumber) {
        return Within(value, other.value);
    }
    return Within(state.A, other.state.A) && Within(state.B, other.state.B) &&
           Within(state.C, other.state.C) && state.pose.Equals(other.state.pose, kPoseTolerance);
}

// --- ProgramMemory ---

ProgramMemory::ProgramMemory()
    : runStateRecords{{MemoryPosition(kProgramRunning, 0.0, true), MemoryPosition(kProgramRunning, 1.0, true)},
                      {MemoryPosition(kLogicProgramRunning, 0.0, true), MemoryPosition(kLogicProgramRunning, 1.0, true)}},
      takenPoseVersion(publishedPose.Version()) {
    // runStateRecords holds a ready record per run state and per bit, [which][0] for stopped and
    // [which][1] for running, so OnRunStateChanged can notify without the lock. takenPoseVersion
    // starts at the current version, so nothing is copied into "#position" before the first
    // publish.
    CreateSystemVariables();
    CreateModbusVariables();
}

ProgramMemory::~ProgramMemory() {
    // The raw pointers into the list are dropped before the list that owns their targets is
    // cleared.
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    positionVariable = nullptr;
    for (MemoryPosition*& variable : runStateVariables) variable = nullptr;
    variables.clear();
    matrices.clear();
}

void ProgramMemory::SetKinematic(std::unique_ptr<RobotKinematic> newKinematic) {
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    // Replaces the solver used by ToJoint and ToCartesian; until one is set, every conversion
    // throws.
    kinematic = std::move(newKinematic);
}

void ProgramMemory::SetRobotState(const DataTypes::RobotState* newRobotState) {
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    // Only the pointer is kept, and ToJoint reads the joints it points to as its seed at each
    // solve. The object must outlive its use here, or be replaced by nullptr first.
    robotState = newRobotState;
}

void ProgramMemory::SeedFromPosition() {
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    // Clearing robotState is what makes ToJoint fall back to "#position", since a set robot state
    // wins.
    robotState = nullptr;
    seedFromPosition = true;
}

MemoryPosition* ProgramMemory::FindLocked(std::string_view name) const {
    // A linear scan under the caller's lock, where the first match wins. Before returning, a
    // loop-fed variable gets the latest published value, which is why this const lookup writes.
    for (const auto& variable : variables) {
        if (EqualsLowerCase(variable->name, name)) {
            TakeLoopValueLocked(variable.get());
            return variable.get();
        }
    }
    return nullptr;
}

void ProgramMemory::TakeLoopValueLocked(MemoryPosition* variable) const {
    if (variable == positionVariable) {
        // A store by someone else stands until the loop publishes again.
        const std::uint32_t version = publishedPose.Version();
        PoseValue pose;
        // A failed TryRead leaves takenPoseVersion alone, so the next lookup tries the same
        // version again.
        if (version == takenPoseVersion || !publishedPose.TryRead(pose)) return;
        takenPoseVersion = version;
        variable->state.pose = pose.pose;
        variable->state.A = pose.A;
        variable->state.B = pose.B;
        variable->state.C = pose.C;
        for (int j = 0; j < kJoints; ++j) variable->state.jointSet[j] = pose.jointSet[j];
        return;
    }
    for (int which = 0; which < RunStates; ++which) {
        if (variable != runStateVariables[which]) continue;
        const std::uint32_t reported = reportedRunStates[which].load(std::memory_order_acquire);
        // The reported word holds a counter above bit 0, so even a stop and a start between two
        // lookups differ from the taken word. For example, 5 is count 2 with bit 1 set, which
        // gives 1.0.
        if (reported == takenRunStates[which]) return;
        takenRunStates[which] = reported;
        // The type is reset as well, because a setter may have stored a position under this name.
        variable->type = MemoryPosition::TypeNumber;
        variable->value = (reported & 1U) != 0 ? 1.0 : 0.0;
        return;
    }
}

bool ProgramMemory::HasVariable(const std::string& name) const {
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    return FindLocked(name) != nullptr;
}

std::shared_ptr<const MemoryPosition> ProgramMemory::Get(const std::string& name) const {
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    const MemoryPosition* found = FindLocked(name);
    if (found == nullptr) {
        return nullptr;
    }
    // The copy is made under the lock, so later in-place writes do not show through the returned
    // pointer.
    return std::make_shared<const MemoryPosition>(*found);
}

bool ProgramMemory::ReadValue(std::string_view name, VariableValue& out) const {
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    const MemoryPosition* found = FindLocked(name);
    if (found == nullptr) {
        return false;
    }
    // Every field is filled whatever the type, so a reader has to look at out.type first.
    out.type = found->type;
    out.value = found->value;
    out.pose = found->state.pose;
    out.A = found->state.A;
    out.B = found->state.B;
    out.C = found->state.C;
    for (int j = 0; j < kJoints; ++j) {
        out.joints[j] = found->state.jointSet[j];
    }
    return true;
}

MemoryPosition ProgramMemory::GetVariable(const std::string& name) const {
    {
        std::lock_guard<PriorityInheritanceMutex> lock(mutex);
        if (const MemoryPosition* found = FindLocked(name)) {
            return *found;
        }
    }
    throw std::runtime_error("Variable " + name + " is not defined");
}

int ProgramMemory::GetVariableType(const std::string& name) const {
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    const MemoryPosition* found = FindLocked(name);
    return found == nullptr ? MemoryPosition::TypeNone : found->type;
}

std::vector<std::string> ProgramMemory::GetVariableNames() const {
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    std::vector<std::string> names;
    names.reserve(variables.size());
    for (const auto& variable : variables) {
        names.push_back(variable->name);
    }
    return names;
}

void ProgramMemory::SetVariable(const MemoryPosition& record, StoreContentType content) {
    bool changed = false;
    // Declared before the locked block so its slot outlives the lock and stays until Notify has
    // delivered it.
    Snapshot snapshot;
    {
        std::lock_guard<PriorityInheritanceMutex> lock(mutex);
        MemoryPosition* variable = FindLocked(record.name);
        if (variable != nullptr) {
            // Written in place: no reader holds the stored object outside the lock.
            changed = variable->type != record.type ||
                      (record.type == MemoryPosition::TypeNumber ? !Within(variable->value, record.value)
                                                                 : !Within(variable->state.A, record.state.A) ||
                                                                       !Within(variable->state.B, record.state.B) ||
                                                                       !Within(variable->state.C, record.state.C) ||
                                                                       !variable->state.pose.Equals(record.state.pose,
                                                                                                    kPoseTolerance));
            // Type, whole state and value are all overwritten, although only the fields of the
            // record's own type were compared above.
            variable->type = record.type;
            variable->state = record.state;
            variable->value = record.value;
            // The record's static flag counts only when the variable is new.
        } else {
            auto created = std::make_shared<MemoryPosition>(record);
            created->name = ToLowerCase(record.name);
            variables.push_back(created);
            variable = created.get();
            changed = true;
        }
        // ContentJoints means the joints are given and the pose is derived; ContentCartesian is
        // the reverse. A conversion that moves the variable also counts as a change.
        if (content == ContentJoints) {
            changed |= ToCartesian(*variable);
        } else if (content == ContentCartesian) {
            changed |= ToJoint(*variable);
        }
        if (changed) {
            SnapshotLocked(variable, snapshot);
        }
    }
    // Runs after the lock is released and on every call, changed or not, so the log counters
    // follow each write to "#parts-good" or "#parts-bad".
    CopyToPartsCounters(record.name, record.value);
    Notify(snapshot);
}

bool ProgramMemory::SetVariableSingle(const std::string& name, double value, bool create) {
    bool found = false;
    Snapshot snapshot;
    {
        std::lock_guard<PriorityInheritanceMutex> lock(mutex);
        bool changed = false;
        MemoryPosition* variable = FindLocked(name);
        if (variable != nullptr) {
            found = true;
            // The stored type is left as it is and only the value is written. For example, a
            // stored 2.0 set to 2.005 is updated but sends nothing.
            changed = Differs(variable->value, value);
            variable->value = value;
        } else if (create) {
            variables.push_back(std::make_shared<MemoryPosition>(name, value, false));
            variable = variables.back().get();
        }
        // With create set, a notification is taken even for an unchanged existing variable. When
        // nothing is found and create is false, variable is null and SnapshotLocked takes nothing.
        if (changed || create) {
            SnapshotLocked(variable, snapshot);
        }
    }
    // Whoever sets them (a program, a client, the PLC), the stored counters follow.
    if (found || create) CopyToPartsCounters(name, value);
    Notify(snapshot);
    // True only when the variable already existed, so a fresh creation returns false.
    return found;
}

void ProgramMemory::SetVariablePos(const std::string& name, const DataTypes::RobotState& state,
                                   bool create, StoreContentType content) {
    Snapshot snapshot;
    {
        bool changed = false;
        std::lock_guard<PriorityInheritanceMutex> lock(mutex);
        MemoryPosition* variable = FindLocked(name);
        if (variable != nullptr) {
            changed = PositionMoved(variable->state, state);
            // Only the position fields are written; the variable's type and value stay as they
            // were.
            CopyPosition(variable->state, state);
        } else if (create) {
            variables.push_back(std::make_shared<MemoryPosition>(name, state, false));
            variable = variables.back().get();
        }
        if (variable != nullptr && content == ContentJoints) {
            changed |= ToCartesian(*variable);
        } else if (variable != nullptr && content == ContentCartesian) {
            changed |= ToJoint(*variable);
        }
        // Taken under the same lock: the robot loop comes here every cycle.
        if (changed || create) {
            SnapshotLocked(variable, snapshot);
        }
    }
    Notify(snapshot);
}

bool ProgramMemory::SetVariablePosCart(const std::string& name, double x, double y, double z,
                                       double a, double b, double c, double e1, double e2,
                                       double e3, bool create) {
    // Kept as doubles so the change test compares the given values before they are narrowed to
    // float.
    const double given[9] = {x, y, z, a, b, c, e1, e2, e3};
    auto store = [&given](DataTypes::RobotState& s) {
        s.pose.SetTranslation(static_cast<float>(given[0]), static_cast<float>(given[1]),
                              static_cast<float>(given[2]));
        s.A = static_cast<float>(given[3]);
        s.B = static_cast<float>(given[4]);
        s.C = static_cast<float>(given[5]);
        for (int e = 0; e < 3; ++e) {
            s.jointSet[6 + e] = static_cast<float>(given[6 + e]);
        }
    };
    bool found = false;
    Snapshot snapshot;
    {
        std::lock_guard<PriorityInheritanceMutex> lock(mutex);
        bool changed = false;
        MemoryPosition* variable = FindLocked(name);
        if (variable != nullptr) {
            found = true;
            const DataTypes::RobotState& s = variable->state;
            // These are the stored counterparts of given, in the same order: the three pose
            // entries compared with x, y and z, then A, B and C, then the last three joints.
            const double current[9] = {s.pose.m[3], s.pose.m[7], s.pose.m[11],
                                       s.A,         s.B,         s.C,
                                       s.jointSet[6], s.jointSet[7], s.jointSet[8]};
            for (int i = 0; i < 9 && !changed; ++i) {
                changed = Differs(current[i], given[i]);
            }
            store(variable->state);
            // The pose changed, so the joints are solved again, and a solve that moves any joint
            // also counts as a change.
            changed |= ToJoint(*variable);
        } else if (create) {
            DataTypes::RobotState state;
            store(state);
            variables.push_back(std::make_shared<MemoryPosition>(name, state, false));
            variable = variables.back().get();
            ToJoint(*variable);
        }
        if (changed || create) {
            SnapshotLocked(variable, snapshot);
        }
    }
    Notify(snapshot);
    return found;
}

bool ProgramMemory::SetVariablePosJoint(const std::string& name, double a1, double a2, double a3,
                                        double a4, double a5, double a6, double e1, double e2,
                                        double e3, bool create) {
    const double given[kJoints] = {a1, a2, a3, a4, a5, a6, e1, e2, e3};
    bool found = false;
    Snapshot snapshot;
    {
        std::lock_guard<PriorityInheritanceMutex> lock(mutex);
        bool changed = false;
        MemoryPosition* variable = FindLocked(name);
        if (variable != nullptr) {
            found = true;
            for (int j = 0; j < kJoints; ++j) {
                // Uses |= with no early exit, since every joint must be written even after a
                // change is found.
                changed |= Differs(variable->state.jointSet[j], given[j]);
                variable->state.jointSet[j] = static_cast<float>(given[j]);
            }
            changed |= ToCartesian(*variable);
        } else if (create) {
            DataTypes::RobotState state;
            for (int j = 0; j < kJoints; ++j) {
                state.jointSet[j] = static_cast<float>(given[j]);
            }
            variables.push_back(std::make_shared<MemoryPosition>(name, state, false));
            variable = variables.back().get();
            ToCartesian(*variable);
        }
        if (changed || create) {
            SnapshotLocked(variable, snapshot);
        }
    }
    Notify(snapshot);
    return found;
}

bool ProgramMemory::ReplaceVariablePos(const std::string& name, const DataTypes::RobotState& state,
                                       StoreContentType content) {
    Snapshot snapshot;
    {
        std::lock_guard<PriorityInheritanceMutex> lock(mutex);
        MemoryPosition* variable = FindLocked(name);
        if (variable == nullptr) {
            // Unlike the other setters this never creates a variable; an unknown name gives false
            // and no notification.
            return false;
        }
        // Converted on a copy: the stored variable is written only once the solve succeeded.
        MemoryPosition candidate = *variable;
        CopyPosition(candidate.state, state);
        if (content == ContentJoints) {
            ToCartesian(candidate);
        } else if (content == ContentCartesian) {
            ToJoint(candidate);
        }
        // Compares the pose, A, B, C and all nine joints of the converted copy with what is
        // stored.
        const bool changed = PositionMoved(variable->state, candidate.state);
        CopyPosition(variable->state, candidate.state);
        if (changed) {
            SnapshotLocked(variable, snapshot);
        }
    }
    Notify(snapshot);
    return true;
}

// Must be called with the lock held, since FindLocked needs it.
bool ProgramMemory::ToJoint(MemoryPosition& variable) {
    // The seed of the inverse solution: the robot state when one is set, else (when asked
    // for) the last "#position", written under this lock and so never torn.
    const MemoryPosition* position =
        robotState == nullptr && seedFromPosition ? FindLocked(kPosition) : nullptr;
    if (!kinematic || (robotState == nullptr && position == nullptr)) {
        throw std::runtime_error("ProgramMemory: cannot compute the joints of variable " +
                                 variable.name + ": no kinematic or robot state set yet");
    }
    // A set robot state wins over "#position" as the seed.
    const float* seed = robotState != nullptr ? robotState->jointSet : position->state.jointSet;
    float kept[kJoints];
    for (int j = 0; j < kJoints; ++j) {
        kept[j] = variable.state.jointSet[j];
    }
    // Start the inverse solution from the robot's present configuration. The solver
    // works on a scratch array so that a failure leaves the variable's joints alone.
    float solution[kJoints];
    for (int j = 0; j < kJoints; ++j) {
        solution[j] = kept[j];
    }
    // The limits and the box the robot uses now.
    kinematic->RefreshLimitsAndBox();
    kinematic->SetJoints(seed, false);
    kinematic->SetPosition(variable.state.pose, solution);
    // The variable's joints are read back from the kinematic after the solve, not taken from
    // solution.
    kinematic->GetJoints(variable.state.jointSet);
    bool changed = false;
    // Changed means that some joint moved by more than 0.01 from its value before the solve.
    for (int j = 0; j < kJoints; ++j) {
        changed |= Differs(kept[j], variable.state.jointSet[j]);
    }
    return changed;
}

bool ProgramMemory::ToCartesian(MemoryPosition& variable) {
    if (!kinematic) {
        throw std::runtime_error("ProgramMemory: cannot compute the pose of variable " +
                                 variable.name + ": no kinematic set yet");
    }
    // The old pose and angles are kept only to tell whether the forward solve moved them.
    const DataTypes::Matrix44 keptPose = variable.state.pose;
    const float keptA = variable.state.A;
    const float keptB = variable.state.B;
    const float keptC = variable.state.C;
    kinematic->SetJoints(variable.state.jointSet, false);
    kinematic->GetPosition(&variable.state);
    // A, B and C are recomputed by UpdateABC after GetPosition has written the new state.
    variable.state.UpdateABC();
    return Differs(keptA, variable.state.A) || Differs(keptB, variable.state.B) ||
           Differs(keptC, variable.state.C) ||
           !keptPose.Equals(variable.state.pose, kPoseTolerance);
}

bool ProgramMemory::HasMatrixDefinition(const std::string& name) const {
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    // Matrices live in their own map, keyed by the lower-cased name and kept apart from the
    // variables.
    return matrices.count(ToLowerCase(name)) > 0;
}

MatrixDefinition ProgramMemory::GetMatrixDefinition(const std::string& name) const {
    {
        std::lock_guard<PriorityInheritanceMutex> lock(mutex);
        auto it = matrices.find(ToLowerCase(name));
        if (it != matrices.end()) {
            return it->second.definition;
        }
    }
    throw std::runtime_error("Matrix " + name + " is not defined");
}

void ProgramMemory::SetMatrixDefinition(const std::string& name,
                                        const MatrixDefinition& definition, bool isStatic) {
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    // Overwrites any definition of that name, static flag included.
    matrices[ToLowerCase(name)] = MemoryMatrix(definition, isStatic);
}

void ProgramMemory::Clear() {
    LogSingleton::instance()->add("Clearing variables...");
    std::size_t remaining = 0;
    {
        std::lock_guard<PriorityInheritanceMutex> lock(mutex);
        // Static variables are moved over in their order, so positionVariable and
        // runStateVariables still point at live objects.
        VariableList kept;
        for (auto& variable : variables) {
            if (variable->isStatic) {
                kept.push_back(std::move(variable));
            }
        }
        variables.swap(kept);
        for (auto it = matrices.begin(); it != matrices.end();) {
            // erase returns the next iterator, so the loop never steps past an erased element.
            it = it->second.isStatic ? std::next(it) : matrices.erase(it);
        }
        remaining = variables.size();
    }
    LogSingleton::instance()->addFormat("ProgramMemory: %d static variables remained",
                                        static_cast<int>(remaining));
    // These are recreated after the lock is released because they take the lock themselves through
    // HasVariable and SetVariable.
    CreateSystemVariables();
    CreateModbusVariables();
}

void ProgramMemory::CreateSystemVariables() {
    auto createNumber = [this](const char* name, double value) {
        // Existing variables keep their value, so the static ones that survive Clear are skipped
        // here.
        if (!HasVariable(name)) {
            SetVariable(MemoryPosition(name, value, true), ContentNumber);
        }
    };
    if (!HasVariable(kPosition)) {
        SetVariable(MemoryPosition(kPosition, DataTypes::RobotState(), true), ContentUnchanged);
    }
    createNumber(kProgramRunning, 0.0);
    createNumber(kLogicProgramRunning, 0.0);
    // The part counters start from the log's current counts, so a new memory shows the counts
    // already kept.
    createNumber(kPartsGood, LogSingleton::instance()->PartsGood.load());
    createNumber(kPartsBad, LogSingleton::instance()->PartsBad.load());
    // The lock is taken only after the SetVariable calls above, which take the same lock.
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    // Static: they outlive every Clear, so the pointers stay valid.
    positionVariable = FindLocked(kPosition);
    runStateVariables[MainRunState] = FindLocked(kProgramRunning);
    runStateVariables[LogicRunState] = FindLocked(kLogicProgramRunning);
}

void ProgramMemory::CreateModbusVariables() {
    static const char* const kFormats[4] = {"mb_num_w%d", "mb_pos_w%d", "mb_num_r%d",
                                            "mb_pos_r%d"};
    for (int n = 1; n <= kModbusVariableSets; ++n) {
        for (int f = 0; f < 4; ++f) {
            // The longest name, "mb_pos_r16", needs 11 bytes with its terminator, so 16 is enough.
            char name[16];
            std::snprintf(name, sizeof(name), kFormats[f], n);
            if (HasVariable(name)) {
                continue;
            }
            // Even formats name numbers and odd formats name positions.
            const bool isNumber = (f % 2) == 0;
            if (isNumber) {
                SetVariable(MemoryPosition(name, 0.0, true), ContentNumber);
            } else {
                // ContentUnchanged stores the zero state without calling ToJoint or ToCartesian,
                // so creating these needs no kinematic.
                SetVariable(MemoryPosition(name, DataTypes::RobotState(), true), ContentUnchanged);
            }
        }
    }
}

void ProgramMemory::OnRunStateChanged(RunStateIndex which, bool running) {
    const std::uint32_t bit = running ? 1U : 0U;
    // Bit 0 holds the state and the bits above it hold a counter. For example, seen 4 (count 2,
    // stopped) with running becomes ((4>>1)+1)<<1|1 = 7. A report equal to bit 0 returns early, so
    // repeats are dropped.
    std::uint32_t seen = reportedRunStates[which].load(std::memory_order_relaxed);
    do {
        // Compared with the last value reported, not the variable: no lock.
        if ((seen & 1U) == bit) return;
    } while (!reportedRunStates[which].compare_exchange_weak(seen, (((seen >> 1) + 1U) << 1) | bit,
                                                             std::memory_order_acq_rel, std::memory_order_relaxed));
    // Nothing is sent when nobody listens; the stored variable is brought up to date at its next
    // lookup.
    if (!changeCallback) return;
    try {
        // The prebuilt record is sent instead of the stored variable, so no lock is needed.
        Notify(&runStateRecords[which][bit]);
    } catch (...) {
        // A run-state notification must never disturb the interpreter that sends it.
    }
}

void ProgramMemory::OnProgramRunStateChanged(bool running) { OnRunStateChanged(MainRunState, running); }

void ProgramMemory::OnLogicProgramRunStateChanged(bool running) { OnRunStateChanged(LogicRunState, running); }

void ProgramMemory::OnPoseChanged(const DataTypes::RobotState& state) {
    PoseValue pose;
    pose.pose = state.pose;
    pose.A = state.A;
    pose.B = state.B;
    pose.C = state.C;
    for (int j = 0; j < kJoints; ++j) pose.jointSet[j] = state.jointSet[j];
    // No lock is taken; the published value is copied into "#position" only at the next lookup of
    // that variable.
    publishedPose.Write(pose);
}

// Called with the lock held, which keeps the copy consistent with the write just made.
void ProgramMemory::SnapshotLocked(const MemoryPosition* variable, Snapshot& snapshot) const {
    // The copy is only worth making when someone listens.
    if (variable != nullptr && changeCallback) {
        snapshot.Take(*variable);
    }
}

void ProgramMemory::Notify(const Snapshot& snapshot) { Notify(snapshot.Get()); }

void ProgramMemory::Notify(const MemoryPosition* variable) {
    // Null means that nothing changed, or that nobody listened when the snapshot was taken.
    if (variable == nullptr) {
        return;
    }
    const DeferHook hook = deferHook.load(std::memory_order_acquire);
    // A hook that returns true takes over delivery; otherwise the change is delivered here, on the
    // caller's thread.
    if (hook != nullptr && hook(*this, *variable)) {
        return;
    }
    DeliverChange(*variable);
}

// The release store pairs with the acquire load in Notify, so a notifier that sees the new hook
// also sees what was written before it was stored.
void ProgramMemory::SetDeferHook(DeferHook hook) { deferHook.store(hook, std::memory_order_release); }

void ProgramMemory::DeliverChange(const MemoryPosition& variable) {
    // Each caller in this file gets here only after its lock is released, so the callback may
    // write variables again.
    if (changeCallback) {
        changeCallback(variable);
    }
}

}  // namespace Programs
