#include "program/ProgramMemory.h"

#include <string_view>

#include "core/LogSingleton.h"
#include "kinematics/RobotKinematic.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace Programs {

namespace {

constexpr double kValueTolerance = 0.01;
constexpr float kPoseTolerance = 0.0001f;
constexpr int kJoints = 9;
constexpr int kModbusVariableSets = 16;

const char* const kPosition = "#position";
const char* const kProgramRunning = "#programrunning";
const char* const kLogicProgramRunning = "#logicprogramrunning";
const char* const kPartsGood = "#parts-good";
const char* const kPartsBad = "#parts-bad";

std::atomic<ProgramMemory::DeferHook> deferHook{nullptr};
thread_local ProgramMemory::LoopWriteSink* tlsLoopSink = nullptr;

// Stored names are lower case already; only the argument needs folding.
bool EqualsLowerCase(std::string_view stored, std::string_view name) {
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
    if (EqualsLowerCase(kPartsGood, name)) {
        LogSingleton::instance()->PartsGood.store(TruncateToInt(value));
    } else if (EqualsLowerCase(kPartsBad, name)) {
        LogSingleton::instance()->PartsBad.store(TruncateToInt(value));
    }
}

bool PoseOrABCMoved(const DataTypes::RobotState& a, const DataTypes::RobotState& b) {
    return !a.pose.Equals(b.pose, kPoseTolerance) || Differs(a.A, b.A) || Differs(a.B, b.B) ||
           Differs(a.C, b.C);
}

// The fields that carry a position's value: pose, A, B, C and the nine set-point joints.
bool PositionMoved(const DataTypes::RobotState& a, const DataTypes::RobotState& b) {
    bool moved = PoseOrABCMoved(a, b);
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

VariableValue ToValue(const MemoryPosition& variable) {
    VariableValue out;
    out.type = variable.type;
    out.value = variable.value;
    out.pose = variable.state.pose;
    out.A = variable.state.A;
    out.B = variable.state.B;
    out.C = variable.state.C;
    for (int j = 0; j < kJoints; ++j) out.joints[j] = variable.state.jointSet[j];
    return out;
}

MemoryPosition FromValue(std::string_view name, const VariableValue& value) {
    MemoryPosition out;
    out.name = ToLowerCase(std::string(name));
    out.type = value.type;
    out.value = value.value;
    out.state.pose = value.pose;
    out.state.A = value.A;
    out.state.B = value.B;
    out.state.C = value.C;
    for (int j = 0; j < kJoints; ++j) out.state.jointSet[j] = value.joints[j];
    return out;
}

MatrixValue ToMatrixValue(const MatrixDefinition& definition) {
    MatrixValue out;
    out.type = 1;
    const DataTypes::RobotState& a = definition.cornerA;
    out.cornerA.type = MemoryPosition::TypePosition;
    out.cornerA.pose = a.pose;
    out.cornerA.A = a.A;
    out.cornerA.B = a.B;
    out.cornerA.C = a.C;
    for (int j = 0; j < kJoints; ++j) out.cornerA.joints[j] = a.jointSet[j];
    out.deltaAB = definition.deltaAB;
    out.deltaAC = definition.deltaAC;
    out.angleDeltaAB = definition.angleDeltaAB;
    out.angleDeltaAC = definition.angleDeltaAC;
    out.CntX = definition.CntX;
    out.CntY = definition.CntY;
    out.stepX = definition.stepX;
    out.stepY = definition.stepY;
    return out;
}

MatrixDefinition FromMatrixValue(const MatrixValue& value) {
    MatrixDefinition out(value.CntX, value.CntY);
    DataTypes::RobotState& a = out.cornerA;
    a.pose = value.cornerA.pose;
    a.A = value.cornerA.A;
    a.B = value.cornerA.B;
    a.C = value.cornerA.C;
    for (int j = 0; j < kJoints; ++j) a.jointSet[j] = value.cornerA.joints[j];
    out.deltaAB = value.deltaAB;
    out.deltaAC = value.deltaAC;
    out.angleDeltaAB = value.angleDeltaAB;
    out.angleDeltaAC = value.angleDeltaAC;
    out.stepX = value.stepX;
    out.stepY = value.stepY;
    return out;
}

// Per-thread copies for the change callback, one per nesting level (a callback may write
// variables again). They keep their storage, so a steady writer allocates nothing.
class SnapshotSlots {
public:
    static SnapshotSlots& Get() {
        thread_local SnapshotSlots slots;
        return slots;
    }
    MemoryPosition& Push() {
        if (depth == slots.size()) slots.emplace_back();
        return slots[depth++];
    }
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
        if (copy != nullptr) SnapshotSlots::Get().Pop();
    }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    void Take(const MemoryPosition& variable) {
        if (copy == nullptr) copy = &SnapshotSlots::Get().Push();
        *copy = variable;
    }
    const MemoryPosition* Get() const { return copy; }

private:
    MemoryPosition* copy = nullptr;
};

std::string ToLowerCase(std::string text) {
    for (char& c : text) {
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
    CreateSystemVariables();
    CreateModbusVariables();
}

ProgramMemory::~ProgramMemory() {
    const auto lock = Lock();
    positionVariable = nullptr;
    for (MemoryPosition*& variable : runStateVariables) variable = nullptr;
    variables.clear();
    matrices.clear();
}

void ProgramMemory::SetKinematic(std::unique_ptr<RobotKinematic> newKinematic) {
    const auto lock = Lock();
    kinematic = std::move(newKinematic);
}

void ProgramMemory::SetRobotState(const DataTypes::RobotState* newRobotState) {
    const auto lock = Lock();
    robotState = newRobotState;
}

void ProgramMemory::SeedFromPosition() {
    const auto lock = Lock();
    robotState = nullptr;
    seedFromPosition = true;
}

MemoryPosition* ProgramMemory::FindLocked(std::string_view name) const {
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
        if (reported == takenRunStates[which]) return;
        takenRunStates[which] = reported;
        variable->type = MemoryPosition::TypeNumber;
        variable->value = (reported & 1U) != 0 ? 1.0 : 0.0;
        return;
    }
}

bool ProgramMemory::HasVariable(const std::string& name) const {
    if (OnLoop()) {
        VariableValue value;
        bool present = false;
        if (LoopRead(name, value, present)) return present;
    }
    const auto lock = Lock();
    return FindLocked(name) != nullptr;
}

std::shared_ptr<const MemoryPosition> ProgramMemory::Get(const std::string& name) const {
    if (OnLoop()) {
        VariableValue value;
        bool present = false;
        if (LoopRead(name, value, present)) {
            return present ? std::make_shared<const MemoryPosition>(FromValue(name, value)) : nullptr;
        }
    }
    const auto lock = Lock();
    const MemoryPosition* found = FindLocked(name);
    if (found == nullptr) {
        return nullptr;
    }
    return std::make_shared<const MemoryPosition>(*found);
}

bool ProgramMemory::ReadValue(std::string_view name, VariableValue& out) const {
    if (OnLoop()) {
        bool present = false;
        if (LoopRead(name, out, present)) return present;
    }
    const auto lock = Lock();
    const MemoryPosition* found = FindLocked(name);
    if (found == nullptr) {
        return false;
    }
    out = ToValue(*found);
    return true;
}

MemoryPosition ProgramMemory::GetVariable(const std::string& name) const {
    bool present = false;
    VariableValue value;
    if (OnLoop() && LoopRead(name, value, present)) {
        if (present) return FromValue(name, value);
    } else {
        const auto lock = Lock();
        if (const MemoryPosition* found = FindLocked(name)) {
            return *found;
        }
    }
    throw std::runtime_error("Variable " + name + " is not defined");
}

int ProgramMemory::GetVariableType(const std::string& name) const {
    if (OnLoop()) {
        VariableValue value;
        bool present = false;
        if (LoopRead(name, value, present)) return present ? value.type : MemoryPosition::TypeNone;
    }
    const auto lock = Lock();
    const MemoryPosition* found = FindLocked(name);
    return found == nullptr ? MemoryPosition::TypeNone : found->type;
}

std::vector<std::string> ProgramMemory::GetVariableNames() const {
    const auto lock = Lock();
    std::vector<std::string> names;
    names.reserve(variables.size());
    for (const auto& variable : variables) {
        names.push_back(variable->name);
    }
    return names;
}

void ProgramMemory::SetVariable(const MemoryPosition& record, StoreContentType content) {
    if (OnLoop() && LoopWrite(record, content)) {
        CopyToPartsCounters(record.name, record.value);
        return;
    }
    bool changed = false;
    Snapshot snapshot;
    {
        const auto lock = Lock();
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
        if (content == ContentJoints) {
            changed |= ToCartesian(*variable);
        } else if (content == ContentCartesian) {
            changed |= ToJoint(*variable);
        }
        PublishLocked(variable);
        if (changed) {
            SnapshotLocked(variable, snapshot);
        }
    }
    CopyToPartsCounters(record.name, record.value);
    Notify(snapshot);
}

bool ProgramMemory::SetVariableSingle(const std::string& name, double value, bool create) {
    if (OnLoop()) {
        VariableValue current;
        bool present = false;
        if (LoopRead(name, current, present)) {
            if (!present && !create) return false;
            MemoryPosition record = present ? FromValue(name, current) : MemoryPosition(name, value, false);
            record.value = value;
            if (LoopWrite(record, ContentUnchanged)) {
                CopyToPartsCounters(name, value);
                return present;
            }
        }
    }
    bool found = false;
    Snapshot snapshot;
    {
        const auto lock = Lock();
        bool changed = false;
        MemoryPosition* variable = FindLocked(name);
        if (variable != nullptr) {
            found = true;
            changed = Differs(variable->value, value);
            variable->value = value;
        } else if (create) {
            variables.push_back(std::make_shared<MemoryPosition>(name, value, false));
            variable = variables.back().get();
        }
        PublishLocked(variable);
        if (changed || create) {
            SnapshotLocked(variable, snapshot);
        }
    }
    // Whoever sets them (a program, a client, the PLC), the stored counters follow.
    if (found || create) CopyToPartsCounters(name, value);
    Notify(snapshot);
    return found;
}

void ProgramMemory::SetVariablePos(const std::string& name, const DataTypes::RobotState& state,
                                   bool create, StoreContentType content) {
    Snapshot snapshot;
    {
        bool changed = false;
        const auto lock = Lock();
        MemoryPosition* variable = FindLocked(name);
        if (variable != nullptr) {
            changed = PositionMoved(variable->state, state);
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
        PublishLocked(variable);
        if (changed || create) {
            SnapshotLocked(variable, snapshot);
        }
    }
    Notify(snapshot);
}

bool ProgramMemory::SetVariablePosCart(const std::string& name, double x, double y, double z,
                                       double a, double b, double c, double e1, double e2,
                                       double e3, bool create) {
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
        const auto lock = Lock();
        bool changed = false;
        MemoryPosition* variable = FindLocked(name);
        if (variable != nullptr) {
            found = true;
            const DataTypes::RobotState& s = variable->state;
            const double current[9] = {s.pose.m[3], s.pose.m[7], s.pose.m[11],
                                       s.A,         s.B,         s.C,
                                       s.jointSet[6], s.jointSet[7], s.jointSet[8]};
            for (int i = 0; i < 9 && !changed; ++i) {
                changed = Differs(current[i], given[i]);
            }
            store(variable->state);
            changed |= ToJoint(*variable);
        } else if (create) {
            DataTypes::RobotState state;
            store(state);
            variables.push_back(std::make_shared<MemoryPosition>(name, state, false));
            variable = variables.back().get();
            ToJoint(*variable);
        }
        PublishLocked(variable);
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
        const auto lock = Lock();
        bool changed = false;
        MemoryPosition* variable = FindLocked(name);
        if (variable != nullptr) {
            found = true;
            for (int j = 0; j < kJoints; ++j) {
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
        PublishLocked(variable);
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
        const auto lock = Lock();
        MemoryPosition* variable = FindLocked(name);
        if (variable == nullptr) {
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
        const bool changed = PositionMoved(variable->state, candidate.state);
        CopyPosition(variable->state, candidate.state);
        PublishLocked(variable);
        if (changed) {
            SnapshotLocked(variable, snapshot);
        }
    }
    Notify(snapshot);
    return true;
}

bool ProgramMemory::ToJoint(MemoryPosition& variable) {
    // The seed of the inverse solution: the robot state when one is set, else (when asked
    // for) the last "#position", written under this lock and so never torn.
    const MemoryPosition* position =
        robotState == nullptr && seedFromPosition ? FindLocked(kPosition) : nullptr;
    if (!kinematic || (robotState == nullptr && position == nullptr)) {
        throw std::runtime_error("ProgramMemory: cannot compute the joints of variable " +
                                 variable.name + ": no kinematic or robot state set yet");
    }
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
    kinematic->GetJoints(variable.state.jointSet);
    bool changed = false;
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
    const DataTypes::Matrix44 keptPose = variable.state.pose;
    const float keptA = variable.state.A;
    const float keptB = variable.state.B;
    const float keptC = variable.state.C;
    kinematic->SetJoints(variable.state.jointSet, false);
    kinematic->GetPosition(&variable.state);
    variable.state.UpdateABC();
    return Differs(keptA, variable.state.A) || Differs(keptB, variable.state.B) ||
           Differs(keptC, variable.state.C) ||
           !keptPose.Equals(variable.state.pose, kPoseTolerance);
}

bool ProgramMemory::HasMatrixDefinition(const std::string& name) const {
    if (OnLoop()) {
        const int slot = loopMatrices.Find(name);
        MatrixValue value;
        if (slot >= 0) return loopMatrices.Read(slot, value);
        if (!loopMatrices.Full()) return false;
    }
    const auto lock = Lock();
    return matrices.count(ToLowerCase(name)) > 0;
}

MatrixDefinition ProgramMemory::GetMatrixDefinition(const std::string& name) const {
    const int slot = OnLoop() ? loopMatrices.Find(name) : -1;
    if (slot >= 0 || (OnLoop() && !loopMatrices.Full())) {
        MatrixValue value;
        if (slot >= 0 && loopMatrices.Read(slot, value)) return FromMatrixValue(value);
    } else {
        const auto lock = Lock();
        auto it = matrices.find(ToLowerCase(name));
        if (it != matrices.end()) {
            return it->second.definition;
        }
    }
    throw std::runtime_error("Matrix " + name + " is not defined");
}

void ProgramMemory::SetMatrixDefinition(const std::string& name,
                                        const MatrixDefinition& definition, bool isStatic) {
    if (OnLoop()) {
        const int slot = loopMatrices.Find(name);
        if (slot >= 0) {
            loopMatrices.Store(slot, ToMatrixValue(definition), 0, isStatic);
            if (tlsLoopSink != nullptr) tlsLoopSink->VariablesWritten(*this);
            return;
        }
    }
    const std::string lower = ToLowerCase(name);
    const auto lock = Lock();
    MemoryMatrix& stored = matrices[lower];
    stored = MemoryMatrix(definition, isStatic);
    PublishMatrixLocked(lower, &stored);
}

void ProgramMemory::Clear() {
    LogSingleton::instance()->add("Clearing variables...");
    std::size_t remaining = 0;
    {
        const auto lock = Lock();
        VariableList kept;
        for (auto& variable : variables) {
            if (variable->isStatic) {
                kept.push_back(std::move(variable));
            } else {
                PublishRemovedLocked(variable->name);
            }
        }
        variables.swap(kept);
        for (auto it = matrices.begin(); it != matrices.end();) {
            if (!it->second.isStatic) PublishMatrixLocked(it->first, nullptr);
            it = it->second.isStatic ? std::next(it) : matrices.erase(it);
        }
        remaining = variables.size();
    }
    LogSingleton::instance()->addFormat("ProgramMemory: %d static variables remained",
                                        static_cast<int>(remaining));
    CreateSystemVariables();
    CreateModbusVariables();
}

void ProgramMemory::CreateSystemVariables() {
    auto createNumber = [this](const char* name, double value) {
        if (!HasVariable(name)) {
            SetVariable(MemoryPosition(name, value, true), ContentNumber);
        }
    };
    if (!HasVariable(kPosition)) {
        SetVariable(MemoryPosition(kPosition, DataTypes::RobotState(), true), ContentUnchanged);
    }
    createNumber(kProgramRunning, 0.0);
    createNumber(kLogicProgramRunning, 0.0);
    createNumber(kPartsGood, LogSingleton::instance()->PartsGood.load());
    createNumber(kPartsBad, LogSingleton::instance()->PartsBad.load());
    const auto lock = Lock();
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
            char name[16];
            std::snprintf(name, sizeof(name), kFormats[f], n);
            if (HasVariable(name)) {
                continue;
            }
            const bool isNumber = (f % 2) == 0;
            if (isNumber) {
                SetVariable(MemoryPosition(name, 0.0, true), ContentNumber);
            } else {
                SetVariable(MemoryPosition(name, DataTypes::RobotState(), true), ContentUnchanged);
            }
        }
    }
}

void ProgramMemory::OnRunStateChanged(RunStateIndex which, bool running) {
    const std::uint32_t bit = running ? 1U : 0U;
    std::uint32_t seen = reportedRunStates[which].load(std::memory_order_relaxed);
    do {
        // Compared with the last value reported, not the variable: no lock.
        if ((seen & 1U) == bit) return;
    } while (!reportedRunStates[which].compare_exchange_weak(seen, (((seen >> 1) + 1U) << 1) | bit,
                                                             std::memory_order_acq_rel, std::memory_order_relaxed));
    if (!changeCallback) return;
    try {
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
    publishedPose.Write(pose);
}

void ProgramMemory::SetLoopSinkOnThisThread(LoopWriteSink* sink) { tlsLoopSink = sink; }

std::unique_lock<PriorityInheritanceMutex> ProgramMemory::Lock() const {
    if (tlsLoopSink != nullptr) loopLockTakes.fetch_add(1, std::memory_order_relaxed);
    return std::unique_lock<PriorityInheritanceMutex>(mutex);
}

bool ProgramMemory::OnLoop() const { return tlsLoopSink != nullptr && loopCopy.IsReserved(); }

void ProgramMemory::ReserveLoopCopy() {
    // Not counted: the loop's start, before its first cycle reads anything.
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    if (loopCopy.IsReserved()) return;
    loopCopy.Reserve(kLoopVariableSlots);
    loopMatrices.Reserve(kLoopMatrixSlots);
    for (const auto& variable : variables) PublishLocked(variable.get());
    for (const auto& matrix : matrices) PublishMatrixLocked(matrix.first, &matrix.second);
    for (const std::string& name : preparedNames) loopCopy.Assign(name);
    for (const std::string& name : preparedMatrixNames) loopMatrices.Assign(name);
    preparedNames.clear();
    preparedMatrixNames.clear();
    positionSlot.store(loopCopy.SlotOf(kPosition));
    runStateSlots[MainRunState].store(loopCopy.SlotOf(kProgramRunning));
    runStateSlots[LogicRunState].store(loopCopy.SlotOf(kLogicProgramRunning));
}

void ProgramMemory::PrepareLoopName(const std::string& name) {
    std::string lower = ToLowerCase(name);
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    if (loopCopy.IsReserved()) {
        loopCopy.Assign(lower);
    } else if (std::find(preparedNames.begin(), preparedNames.end(), lower) == preparedNames.end()) {
        preparedNames.push_back(std::move(lower));
    }
}

void ProgramMemory::PrepareLoopMatrixName(const std::string& name) {
    std::string lower = ToLowerCase(name);
    std::lock_guard<PriorityInheritanceMutex> lock(mutex);
    if (loopMatrices.IsReserved()) {
        loopMatrices.Assign(lower);
    } else if (std::find(preparedMatrixNames.begin(), preparedMatrixNames.end(), lower) == preparedMatrixNames.end()) {
        preparedMatrixNames.push_back(std::move(lower));
    }
}

void ProgramMemory::PublishMatrixLocked(const std::string& lowerName, const MemoryMatrix* matrix) {
    const int slot = matrix != nullptr ? loopMatrices.Assign(lowerName) : loopMatrices.SlotOf(lowerName);
    if (slot >= 0) loopMatrices.Publish(slot, matrix != nullptr ? ToMatrixValue(matrix->definition) : MatrixValue{});
}

void ProgramMemory::PublishLocked(const MemoryPosition* variable) {
    if (variable == nullptr) return;
    const int slot = loopCopy.Assign(variable->name);
    if (slot >= 0) loopCopy.Publish(slot, ToValue(*variable));
}

void ProgramMemory::PublishRemovedLocked(std::string_view lowerName) {
    const int slot = loopCopy.SlotOf(lowerName);
    if (slot >= 0) loopCopy.Publish(slot, VariableValue{});
}

bool ProgramMemory::LoopRead(std::string_view name, VariableValue& out, bool& present) const {
    const int slot = loopCopy.Find(name);
    if (slot < 0) {
        // Every variable has a slot while there is room: the name is unknown.
        if (loopCopy.Full()) return false;
        present = false;
        return true;
    }
    present = loopCopy.Read(slot, out);
    if (!present) return true;
    // What the loop reports itself is newest in its own publications.
    if (slot == positionSlot.load(std::memory_order_relaxed)) {
        PoseValue pose;
        if (publishedPose.TryRead(pose)) {
            out.pose = pose.pose;
            out.A = pose.A;
            out.B = pose.B;
            out.C = pose.C;
            for (int j = 0; j < kJoints; ++j) out.joints[j] = pose.jointSet[j];
        }
        return true;
    }
    for (int which = 0; which < RunStates; ++which) {
        if (slot != runStateSlots[which].load(std::memory_order_relaxed)) continue;
        const std::uint32_t reported = reportedRunStates[which].load(std::memory_order_acquire);
        // Before the first report the variable's own value stands.
        if (reported != 0) out.value = (reported & 1U) != 0 ? 1.0 : 0.0;
    }
    return true;
}

bool ProgramMemory::LoopWrite(const MemoryPosition& record, StoreContentType content) {
    const int slot = loopCopy.Find(record.name);
    if (slot < 0) return false;  // a new name: the store names its slot under the lock
    loopCopy.Store(slot, ToValue(record), content, record.isStatic);
    if (tlsLoopSink != nullptr) tlsLoopSink->VariablesWritten(*this);
    return true;
}

void ProgramMemory::ApplyLoopWrites() {
    if (!loopCopy.IsReserved()) return;
    // Grids first: a program defines one before it stores what it reads of it.
    const int grids = loopMatrices.Named();
    for (int slot = 0; slot < grids; ++slot) {
        if (!loopMatrices.HasWrite(slot)) continue;
        LoopMatrices::Write write;
        const auto lock = Lock();
        if (!loopMatrices.TakeWrite(slot, write)) continue;
        const std::string& name = loopMatrices.Name(slot);
        MemoryMatrix& stored = matrices[name];
        stored = MemoryMatrix(FromMatrixValue(write.value), write.isStatic);
        PublishMatrixLocked(name, &stored);
    }
    const int count = loopCopy.Named();
    for (int slot = 0; slot < count; ++slot) {
        if (!loopCopy.HasWrite(slot)) continue;
        Snapshot snapshot;
        std::string failure;
        LoopVariables::Write write;
        {
            const auto lock = Lock();
            if (!loopCopy.TakeWrite(slot, write)) continue;
            ApplyLoopWriteLocked(slot, write, snapshot, failure);
        }
        if (!failure.empty()) {
            LogSingleton::instance()->addFormat("ProgramMemory: variable %s stored as given, not converted: %s",
                                                loopCopy.Name(slot).c_str(), failure.c_str());
        }
        if (write.value.type == MemoryPosition::TypeNumber) CopyToPartsCounters(loopCopy.Name(slot), write.value.value);
        Notify(snapshot);
    }
}

bool ProgramMemory::ApplyLoopWriteLocked(int slot, const LoopVariables::Write& write, Snapshot& snapshot,
                                         std::string& failure) {
    const VariableValue& value = write.value;
    MemoryPosition* variable = FindLocked(loopCopy.Name(slot));
    bool changed = variable == nullptr;
    if (variable == nullptr) {
        auto created = std::make_shared<MemoryPosition>();
        created->name = loopCopy.Name(slot);
        created->isStatic = write.isStatic;
        variables.push_back(created);
        variable = created.get();
    } else {
        const VariableValue before = ToValue(*variable);
        changed = before.type != value.type ||
                  (value.type == MemoryPosition::TypeNumber
                       ? !Within(before.value, value.value)
                       : !Within(before.A, value.A) || !Within(before.B, value.B) || !Within(before.C, value.C) ||
                             !before.pose.Equals(value.pose, kPoseTolerance));
    }
    variable->type = value.type;
    variable->value = value.value;
    variable->state.pose = value.pose;
    variable->state.A = value.A;
    variable->state.B = value.B;
    variable->state.C = value.C;
    for (int j = 0; j < kJoints; ++j) variable->state.jointSet[j] = value.joints[j];
    try {
        if (write.content == ContentJoints) {
            changed |= ToCartesian(*variable);
        } else if (write.content == ContentCartesian) {
            changed |= ToJoint(*variable);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (int code) {
        failure = "kinematic code " + std::to_string(code);
    }
    PublishLocked(variable);
    if (changed) SnapshotLocked(variable, snapshot);
    return changed;
}

void ProgramMemory::SnapshotLocked(const MemoryPosition* variable, Snapshot& snapshot) const {
    // The copy is only worth making when someone listens.
    if (variable != nullptr && changeCallback) {
        snapshot.Take(*variable);
    }
}

void ProgramMemory::Notify(const Snapshot& snapshot) { Notify(snapshot.Get()); }

void ProgramMemory::Notify(const MemoryPosition* variable) {
    if (variable == nullptr) {
        return;
    }
    const DeferHook hook = deferHook.load(std::memory_order_acquire);
    if (hook != nullptr && hook(*this, *variable)) {
        return;
    }
    DeliverChange(*variable);
}

void ProgramMemory::SetDeferHook(DeferHook hook) { deferHook.store(hook, std::memory_order_release); }

void ProgramMemory::DeliverChange(const MemoryPosition& variable) {
    if (changeCallback) {
        changeCallback(variable);
    }
}

}  // namespace Programs
