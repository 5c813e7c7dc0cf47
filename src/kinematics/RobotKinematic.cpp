/*
 * Base behaviour shared by robot kinematics: it holds joint limits, speed tables, the per-joint
 * direction and offset that map user joint values to internal ones, dependent linear external axes
 * and a virtual box. Joint values, limits and velocities are checked against these, and the checks
 * throw integer KinematicError codes. Limits and box are also published as one snapshot through
 * limitsAndBox, which clones share; RefreshLimitsAndBox pulls in a newer snapshot stored by any
 * sharer. Robot ini XML is read through tinyxml2, and each missing part is logged, raised as a
 * serious failure or ends the process. Limits are read in user units and only become internal
 * through LogJointLinesAndConvertLimits, after the joint config has been read.
 */
#include "kinematics/RobotKinematic.h"

#include "core/LogSingleton.h"
#include "core/RobotState.h"
#include "core/XmlNumber.h"
#include "core/XmlParseError.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

// Limits and velocities within this band count as "not set" / "standing still".
constexpr float kLimitEpsilon = 0.001f;

// Every log line in this file goes through the one instance this returns.
LogSingleton* Log() { return LogSingleton::instance(); }

}  // namespace

// Atomic so the hook can be swapped while another thread ends the process; null means
// ExitOnFatalIniFault calls std::exit.
std::atomic<RobotKinematic::ExitFunction> RobotKinematic::exitFunction_{nullptr};

RobotKinematic::RobotKinematic() = default;

RobotKinematic::~RobotKinematic() = default;

// Copies all maxJoints and maxExtJoints slots, used or not, so the copy's tables match the
// original slot for slot.
void RobotKinematic::clone(const RobotKinematic* other) {
    robotName = other->robotName;
    robotType = other->robotType;
    kinematicTypeName = other->kinematicTypeName;
    nrOfJoints = other->nrOfJoints;
    nrOfExtJoints = other->nrOfExtJoints;
    currentPosition = other->currentPosition;
    platformPosition = other->platformPosition;
    for (int i = 0; i < maxJoints; ++i) {
        currentJoints[i] = other->currentJoints[i];
        jointVelocities[i] = other->jointVelocities[i];
        jointMinMax[i][0] = other->jointMinMax[i][0];
        jointMinMax[i][1] = other->jointMinMax[i][1];
        jointMaxVelocity[i] = other->jointMaxVelocity[i];
        jointMaxAcceleration[i] = other->jointMaxAcceleration[i];
        jointMaxAccelerationInc[i] = other->jointMaxAccelerationInc[i];
        brandTrafoJointOffsets[i] = other->brandTrafoJointOffsets[i];
        brandTrafoJointDirections[i] = other->brandTrafoJointDirections[i];
    }
    VelTrans = other->VelTrans;
    AccLin = other->AccLin;
    AccLinInc = other->AccLinInc;
    AccOri = other->AccOri;
    AccOriInc = other->AccOriInc;
    VelOri = other->VelOri;
    TCPXDirToFront = other->TCPXDirToFront;
    for (int k = 0; k < maxExtJoints; ++k) {
        extAxisPresent[k] = other->extAxisPresent[k];
        extAxisIndependent[k] = other->extAxisIndependent[k];
        extAxisOffset[k] = other->extAxisOffset[k];
        extAxisBase[k] = other->extAxisBase[k];
        extAxisDirectionAngleToY[k] = other->extAxisDirectionAngleToY[k];
    }
    zOffset = other->zOffset;
    cycleTimeMS = other->cycleTimeMS;
    virtualBoxActive = other->virtualBoxActive;
    virtualBoxMin = other->virtualBoxMin;
    virtualBoxMax = other->virtualBoxMax;
    // A copy follows what its original publishes, and the other way round.
    limitsAndBox = other->limitsAndBox;
    // Taking the original's seen version makes the copy's next RefreshLimitsAndBox load only
    // stores newer than those the original already holds.
    limitsAndBoxSeen = other->limitsAndBoxSeen;
    tool = other->tool;
}

// Identity here: motor values and joint values are taken as the same numbers.
void RobotKinematic::AdaptJointsToMotors(float* /*values*/) {}

void RobotKinematic::AdaptMotorsToJoints(float* /*values*/) {}

// velocitySetting picks the numbered speed elements that ReadIniFileVelocities looks for; the ini
// path is not used here.
void RobotKinematic::Init(const std::string& name, const std::string& type, const std::string& /*iniPath*/,
                          int velocitySettingIn) {
    robotName = name;
    robotType = type;
    velocitySetting = velocitySettingIn;
}

void RobotKinematic::SetJoints(const float* /*joints*/, bool /*check*/) {}

// Only validates: a non-finite target throws NaNInJoint, and no joints are computed.
void RobotKinematic::SetPosition(const Matrix44& target, float* /*joints*/) { CheckTargetFinite(target); }

// Nothing of its own to write: the robot control core writes the soft limits of every
// kinematic itself, so a line saying otherwise would mislead.
void RobotKinematic::UpdateConfigurationFile(tinyxml2::XMLDocument* /*doc*/, tinyxml2::XMLElement* /*robot*/) {}

// Turns user limits into internal ones as direction * value + offset and swaps the pair when the
// direction flips their order. Example: direction -1, offset 90, user [-10, 50] gives [100, 40],
// stored as [40, 100]. Publishes the result so sharers see it.
void RobotKinematic::SetMinMaxValues(const float (*limits)[2]) {
    for (int i = 0; i < maxJoints; ++i) {
        // Read the pair before writing: limits may be jointMinMax itself.
        const float lo = limits[i][0];
        const float hi = limits[i][1];
        const float d = brandTrafoJointDirections[i];
        const float o = brandTrafoJointOffsets[i];
        float newMin = d * lo + o;
        float newMax = d * hi + o;
        if (newMin > newMax) {
            std::swap(newMin, newMax);
        }
        jointMinMax[i][0] = newMin;
        jointMinMax[i][1] = newMax;
    }
    PublishLimitsAndBox();
}

// Inverse of SetMinMaxValues, applied to this object's own fields.
void RobotKinematic::GetMinMaxValues(float (*limits)[2]) const { ToUserLimits(jointMinMax, limits); }

// Reads the shared snapshot, which may be newer than this object's fields if another sharer stored
// since the last RefreshLimitsAndBox.
void RobotKinematic::GetPublishedMinMaxValues(float (*limits)[2]) const {
    const LimitsAndBox published = GetLimitsAndBox();
    ToUserLimits(published.jointMinMax, limits);
}

RobotKinematic::LimitsAndBox RobotKinematic::GetLimitsAndBox() const { return limitsAndBox->Load(); }

void RobotKinematic::SetVirtualBox(bool active, const Vector3& min, const Vector3& max) {
    virtualBoxMax = max;
    virtualBoxMin = min;
    virtualBoxActive = active;
    PublishLimitsAndBox();
}

// Limits and box go out as one value so a reader never mixes limits of one store with the box of
// another. The returned version is kept so this object does not reload its own store.
void RobotKinematic::PublishLimitsAndBox() {
    LimitsAndBox value;
    for (int i = 0; i < maxJoints; ++i) {
        value.jointMinMax[i][0] = jointMinMax[i][0];
        value.jointMinMax[i][1] = jointMinMax[i][1];
    }
    value.virtualBoxActive = virtualBoxActive;
    value.virtualBoxMin = virtualBoxMin;
    value.virtualBoxMax = virtualBoxMax;
    limitsAndBoxSeen = limitsAndBox->Store(value);
}

// The version compare comes first, so the usual unchanged case copies nothing.
void RobotKinematic::RefreshLimitsAndBox() {
    const std::uint32_t version = limitsAndBox->Version();
    if (version == limitsAndBoxSeen) return;
    LimitsAndBox value;
    // A store under way: the fields keep the last whole value until the next refresh.
    if (!limitsAndBox->TryLoad(value)) return;
    for (int i = 0; i < maxJoints; ++i) {
        jointMinMax[i][0] = value.jointMinMax[i][0];
        jointMinMax[i][1] = value.jointMinMax[i][1];
    }
    virtualBoxActive = value.virtualBoxActive;
    virtualBoxMin = value.virtualBoxMin;
    virtualBoxMax = value.virtualBoxMax;
    // Set only after a whole load, so a refresh skipped during a store is retried on the next
    // call.
    limitsAndBoxSeen = version;
}

// Computes (internal - offset) / direction and reorders the pair. Example: [40, 100] with
// direction -1 and offset 90 gives [50, -10], returned as [-10, 50]. An axis with direction 0 is
// logged and its output pair left untouched.
void RobotKinematic::ToUserLimits(const float (*internal)[2], float (*limits)[2]) const {
    for (int i = 0; i < maxJoints; ++i) {
        const float d = brandTrafoJointDirections[i];
        const float o = brandTrafoJointOffsets[i];
        if (d == 0.0f) {
            Log()->addFormat("Error while converting kinematic limits: brandTrafoJointDirections for axis %d is 0, "
                             "skipping axis",
                             i);
            continue;
        }
        float lo = (internal[i][0] - o) / d;
        float hi = (internal[i][1] - o) / d;
        if (lo > hi) {
            std::swap(lo, hi);
        }
        limits[i][0] = lo;
        limits[i][1] = hi;
    }
}

// Fills the next free external slot; slot k maps to joint index extJointIndex + k. A full table is
// logged and the axis dropped.
void RobotKinematic::AddExternalAxis(const ExternalAxis& axis) {
    if (nrOfExtJoints > maxExtJoints - 1) {
        Log()->add("Cannot add more then 3 External Joints!");
        return;
    }
    const int k = nrOfExtJoints;
    nrOfExtJoints += 1;
    extAxisPresent[k] = true;
    extAxisIndependent[k] = (axis.Kinematic == ExternalAxis::Independent);
    // Independent axes keep a zero base; dependent ones take lz0 as their base height, which
    // ComputeLinearAxisPositionOffset adds as z.
    extAxisBase[k] = Vector3();
    if (!extAxisIndependent[k]) {
        extAxisBase[k].z = static_cast<float>(axis.lz0);
    }
    const int i = extJointIndex + k;
    extAxisDirectionAngleToY[k] = axis.DirectionAngleToY;
    // Min and Max go straight into the internal table, without the direction and offset that
    // SetMinMaxValues applies.
    jointMinMax[i][0] = static_cast<float>(axis.Min);
    jointMinMax[i][1] = static_cast<float>(axis.Max);
    jointMaxVelocity[i] = static_cast<float>(axis.VelMax);
    jointMaxAcceleration[i] = static_cast<float>(axis.Acc);
    jointMaxAccelerationInc[i] = static_cast<float>(axis.AccInc);
    PublishLimitsAndBox();
    Log()->addFormat("Kin: Ext%d - lz0: %.1lf  DirectionAngleToY: %d  Min: %.1lf  Max: %.1lf  -  MaxVel: %.1lf  -  "
                     "MaxAcc: %.1lf",
                     k, static_cast<double>(extAxisBase[k].z), extAxisDirectionAngleToY[k],
                     static_cast<double>(jointMinMax[i][0]), static_cast<double>(jointMinMax[i][1]),
                     static_cast<double>(jointMaxVelocity[i]), static_cast<double>(jointMaxAcceleration[i]));
}

// Both arrays need maxJoints entries; every slot is converted, external ones included.
void RobotKinematic::UserToInternal(const float* user, float* internal) const {
    for (int i = 0; i < maxJoints; ++i) {
        internal[i] = brandTrafoJointDirections[i] * user[i] + brandTrafoJointOffsets[i];
    }
}

// Undoes UserToInternal whenever each direction is +1 or -1, since direction * direction is then
// 1.
void RobotKinematic::InternalToUser(const float* internal, float* user) const {
    for (int i = 0; i < maxJoints; ++i) {
        user[i] = brandTrafoJointDirections[i] * (internal[i] - brandTrafoJointOffsets[i]);
    }
}

void RobotKinematic::GetJoints(float* joints) const { InternalToUser(currentJoints, joints); }

// Converts in place and shifts z by zOffset, turning kinematic-adaptor values into the frame used
// here.
void RobotKinematic::KinAdaptorToInternalFormat(float* joints, float* z) const {
    *z += zOffset;
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = brandTrafoJointDirections[i] * joints[i] + brandTrafoJointOffsets[i];
    }
}

// platformPosition's x, y, z are passed on as A, B, C.
void RobotKinematic::GetPosition(DataTypes::RobotState* state) const {
    state->pose = currentPosition;
    state->A = platformPosition.x;
    state->B = platformPosition.y;
    state->C = platformPosition.z;
}

// Zeroed velocities read as standing still until the next CheckJoints computes new ones.
void RobotKinematic::ResetLastJoints(const float* joints) {
    UserToInternal(joints, currentJoints);
    for (float& v : jointVelocities) {
        v = 0.0f;
    }
}

namespace {

// Joint velocity in internal units per second. Without a cycle time (a kinematic built
// without the robot loop's set-up) the step is taken over a nominal 1 ms, which keeps the
// sign that the limit rule needs and never divides by 0.
float JointVelocity(float target, float current, double cycleTimeMS) {
    // Example: target 10.5, current 10.0, 4 ms cycle gives 0.5 / 4 * 1000 = 125 per second.
    const float diff = target - current;
    // Written as a negated test so a NaN or negative cycle time also takes the 1 ms path.
    if (!(cycleTimeMS > 0.0)) {
        return static_cast<float>(static_cast<double>(diff) * 1000.0);
    }
    return static_cast<float>(static_cast<double>(diff) / cycleTimeMS * 1000.0);
}

}  // namespace

// Checks the first 12 entries, reported as row i / 4 and column i % 4; the fourth row is not
// checked.
void RobotKinematic::CheckTargetFinite(const Matrix44& target) const {
    for (int i = 0; i < 12; ++i) {
        if (!std::isfinite(target.m[i])) {
            if (!probeQuiet) {
                Log()->addFormat("Error in computation, target pose not finite: row %d column %d is %lf", i / 4,
                                 i % 4, static_cast<double>(target.m[i]));
            }
            throw KinematicError::NaNInJoint;
        }
    }
}

// Expects internal joint values, since they are compared with currentJoints and jointMinMax.
// Velocities are worked out against currentJoints, which this method does not update, so the
// caller stores accepted joints. NaN checks for all used joints run before any limit test, and
// velocities already written stay written when a later check throws.
void RobotKinematic::CheckJoints(const float* joints) {
    for (int i = 0; i < nrOfJoints; ++i) {
        if (std::isnan(joints[i])) {
            if (!probeQuiet) {
                Log()->addFormat("Error in computation, NAN in Joint %d: %lf", i, static_cast<double>(joints[i]));
            }
            throw KinematicError::NaNInJoint;
        }
        jointVelocities[i] = JointVelocity(joints[i], currentJoints[i], cycleTimeMS);
    }
    for (int k = 0; k < nrOfExtJoints; ++k) {
        const int i = extJointIndex + k;
        if (std::isnan(joints[i])) {
            if (!probeQuiet) {
                Log()->addFormat("Error in computation, NAN in Ext%d", k + 1);
            }
            throw KinematicError::NaNInJoint;
        }
        jointVelocities[i] = JointVelocity(joints[i], currentJoints[i], cycleTimeMS);
    }

    // Only a move further out is rejected: a joint beyond a limit may stand or move back.
    auto violation = [&](int i) -> int {
        const float lo = jointMinMax[i][0];
        const float hi = jointMinMax[i][1];
        // Both limits within 0.001 of zero mark an axis without limits, so [0, 0] never rejects
        // anything.
        if (!(std::fabs(lo) > kLimitEpsilon || std::fabs(hi) > kLimitEpsilon)) {
            return KinematicError::None;
        }
        // Example: min -170, requested -171. A velocity of -250 is refused; +50, a move back
        // toward the range, passes.
        if (joints[i] < lo && jointVelocities[i] < -kLimitEpsilon) {
            return KinematicError::JointBelowMin;
        }
        if (joints[i] > hi && jointVelocities[i] > kLimitEpsilon) {
            return KinematicError::JointAboveMax;
        }
        return KinematicError::None;
    };

    for (int i = 0; i < nrOfJoints; ++i) {
        const int code = violation(i);
        if (code == KinematicError::None) {
            continue;
        }
        // Only the first violation of a run is logged; the flag comes back only when a whole call
        // passes.
        if (logLimitViolation && !probeQuiet) {
            logLimitViolation = false;
            const bool isMin = (code == KinematicError::JointBelowMin);
            Log()->addFormat(isMin ? "JointLimits Min exceeded: Nr %d requested %.1lf\xC2\xB0 allowed %.1lf\xC2\xB0, "
                                     "joint vel %.2lf"
                                   : "JointLimits Max exceeded: Nr %d requested %.1lf\xC2\xB0 allowed %.1lf\xC2\xB0, "
                                     "joint vel %.2lf",
                             i, static_cast<double>(joints[i]), static_cast<double>(jointMinMax[i][isMin ? 0 : 1]),
                             static_cast<double>(jointVelocities[i]));
        }
        throw code;
    }
    for (int k = 0; k < nrOfExtJoints; ++k) {
        const int i = extJointIndex + k;
        const int code = violation(i);
        if (code == KinematicError::None) {
            continue;
        }
        if (logLimitViolation && !probeQuiet) {
            logLimitViolation = false;
            const bool isMin = (code == KinematicError::JointBelowMin);
            Log()->addFormat(isMin ? "ExtJointLimits Min exceeded: Nr %d requested %.1lf allowed %.1lf, joint vel %.2lf"
                                   : "ExtJointLimits Max exceeded: Nr %d requested %.1lf allowed %.1lf, joint vel %.2lf",
                             k + 1, static_cast<double>(joints[i]),
                             static_cast<double>(jointMinMax[i][isMin ? 0 : 1]),
                             static_cast<double>(jointVelocities[i]));
        }
        throw code;
    }
    // Reached only when every check passed, which lets the next violation be logged again.
    logLimitViolation = true;
}

// Dry-run version of CheckJoints: takes user values, converts both sets and judges the move by
// target minus start instead of a velocity. It logs nothing, changes no state and returns the
// first failing code, robot joints before external ones.
int RobotKinematic::JointTargetError(const float* target, const float* from) const {
    float to[maxJoints];
    float start[maxJoints];
    UserToInternal(target, to);
    UserToInternal(from, start);
    auto error = [&](int i) -> int {
        if (std::isnan(to[i])) return KinematicError::NaNInJoint;
        const float lo = jointMinMax[i][0];
        const float hi = jointMinMax[i][1];
        if (!(std::fabs(lo) > kLimitEpsilon || std::fabs(hi) > kLimitEpsilon)) return KinematicError::None;
        // As in CheckJoints: only a move further out is refused.
        const float d = to[i] - start[i];
        if (to[i] < lo && d < -kLimitEpsilon) return KinematicError::JointBelowMin;
        if (to[i] > hi && d > kLimitEpsilon) return KinematicError::JointAboveMax;
        return KinematicError::None;
    };
    for (int i = 0; i < nrOfJoints; ++i) {
        if (const int code = error(i)) return code;
    }
    for (int k = 0; k < nrOfExtJoints; ++k) {
        if (const int code = error(extJointIndex + k)) return code;
    }
    return KinematicError::None;
}

// dir is current minus target, so on an axis where the target lies above the box, dir below 0
// means the move goes further up and is refused; a move back toward the box passes.
void RobotKinematic::CheckVirtualBox(const Vector3& target, const Vector3& current) const {
    if (!virtualBoxActive) {
        return;
    }
    const float t[3] = {target.x, target.y, target.z};
    const float dir[3] = {current.x - target.x, current.y - target.y, current.z - target.z};
    const float lo[3] = {virtualBoxMin.x, virtualBoxMin.y, virtualBoxMin.z};
    const float hi[3] = {virtualBoxMax.x, virtualBoxMax.y, virtualBoxMax.z};
    static constexpr char letters[3] = {'x', 'y', 'z'};

    // Decide first, so the passing path builds no text.
    int plus[3] = {0, 0, 0};  // +1 above the box, -1 below, 0 fine
    int code = KinematicError::None;
    for (int a = 0; a < 3; ++a) {
        if (t[a] > hi[a] && dir[a] < 0.0f) {
            plus[a] = 1;
            // Codes are taken as X, Y, Z pairs two apart. Later axes overwrite code, so z wins
            // over y over x, while the message still lists every violating axis.
            code = KinematicError::VirtualBoxXPlus + 2 * a;
        } else if (t[a] < lo[a] && dir[a] > 0.0f) {
            plus[a] = -1;
            code = KinematicError::VirtualBoxXMinus + 2 * a;
        }
    }
    if (code == KinematicError::None) {
        return;
    }
    // Probing throws at once, building no text.
    if (probeQuiet) {
        throw code;
    }
    std::ostringstream text;
    for (int a = 0; a < 3; ++a) {
        if (plus[a] > 0) {
            text << letters[a] << ' ' << t[a] << " > " << hi[a];
        } else if (plus[a] < 0) {
            text << letters[a] << ' ' << t[a] << " < " << lo[a];
        }
    }
    Log()->add("Virtual box violated: " + text.str());
    throw code;
}

// Sums the offsets of present dependent external axes and also leaves each in extAxisOffset. Angle
// -90 moves along +x, 90 along -x, 180 along -y, and any other angle along +y. Example: angle 90,
// value 250, lz0 300 gives (-250, 0, 300).
Vector3 RobotKinematic::ComputeLinearAxisPositionOffset(const float* joints) {
    Vector3 sum;
    for (int k = 0; k < nrOfExtJoints && k < maxExtJoints; ++k) {
        if (!extAxisPresent[k] || extAxisIndependent[k]) {
            continue;
        }
        const float e = joints[extJointIndex + k];
        Vector3& off = extAxisOffset[k];
        switch (extAxisDirectionAngleToY[k]) {
            case -90:
                off.x = e;
                off.y = 0.0f;
                break;
            case 90:
                off.x = -e;
                off.y = 0.0f;
                break;
            case 180:
                off.x = 0.0f;
                off.y = -e;
                break;
            default:
                off.x = 0.0f;
                off.y = e;
                break;
        }
        off.z = extAxisBase[k].z;
        sum += off;
    }
    return sum;
}

// Entries 3, 7 and 11 hold the translation; the offset is returned so the caller can reuse it.
Vector3 RobotKinematic::AddLinearAxisPositionOffset(const float* joints, Matrix44& m) {
    const Vector3 v = ComputeLinearAxisPositionOffset(joints);
    m.m[3] += v.x;
    m.m[7] += v.y;
    m.m[11] += v.z;
    return v;
}

// Returns p plus the offset and leaves p itself unchanged.
Vector3 RobotKinematic::AddLinearAxisPositionOffset(const float* joints, Vector3& p) {
    return p + ComputeLinearAxisPositionOffset(joints);
}

// Inverse of the matrix overload above, for the same joints.
Vector3 RobotKinematic::SubtractLinearAxisPositionOffset(const float* joints, Matrix44& m) {
    const Vector3 v = ComputeLinearAxisPositionOffset(joints);
    m.m[3] -= v.x;
    m.m[7] -= v.y;
    m.m[11] -= v.z;
    return v;
}

Vector3 RobotKinematic::SubtractLinearAxisPositionOffset(const float* joints, Vector3& p) {
    return p - ComputeLinearAxisPositionOffset(joints);
}

namespace {

// Child named base + set number, else the plain base name.
tinyxml2::XMLElement* FindVelocityElement(tinyxml2::XMLElement* robot, const char* base, int set) {
    char name[64];
    std::snprintf(name, sizeof(name), "%s%d", base, set);
    tinyxml2::XMLElement* e = robot->FirstChildElement(name);
    if (e == nullptr) {
        e = robot->FirstChildElement(base);
    }
    return e;
}

// The numbers of the robot ini file, with the kinematic's name in front of their lines.
XmlNumber::FileNumbers IniNumbers(const std::string& kinematicTypeName) {
    // An empty type name falls back to RobotKinematic as the name on error lines.
    return XmlNumber::FileNumbers(kinematicTypeName.empty() ? "RobotKinematic" : kinematicTypeName, "robot ini file",
                                  RobotIniFailReason::NotValid);
}

void ReadJointTable(const XmlNumber::FileNumbers& numbers, const tinyxml2::XMLElement* e, float* table) {
    char attr[16];
    for (int i = 0; i < RobotKinematic::maxJoints; ++i) {
        // Attribute names A1 up to AmaxJoints, one per table slot.
        std::snprintf(attr, sizeof(attr), "A%d", i + 1);
        numbers.Read(e, attr, table[i]);
    }
}

}  // namespace

// A negative set is clamped to 0 before anything else, even when robot is null. Missing joint
// velocities or accelerations are serious failures; missing acceleration increments or Cartesian
// lines are only logged.
void RobotKinematic::ReadIniFileVelocities(tinyxml2::XMLElement* robot) {
    if (velocitySetting < 0) {
        velocitySetting = 0;
    }
    if (robot == nullptr) {
        return;
    }
    const XmlNumber::FileNumbers numbers = IniNumbers(kinematicTypeName);
    if (tinyxml2::XMLElement* e = FindVelocityElement(robot, "JointVelocities", velocitySetting)) {
        ReadJointTable(numbers, e, jointMaxVelocity);
    } else {
        SetFailure("RobotKinematic: line JointVelocities not found in robot ini file!",
                   RobotIniFailReason::NoJointVelocities);
    }
    if (tinyxml2::XMLElement* e = FindVelocityElement(robot, "JointAccelerations", velocitySetting)) {
        ReadJointTable(numbers, e, jointMaxAcceleration);
    } else {
        SetFailure("RobotKinematic: line JointAccelerations not found in robot ini file!",
                   RobotIniFailReason::NoJointAccelerations);
    }
    if (tinyxml2::XMLElement* e = FindVelocityElement(robot, "JointAccelerationIncs", velocitySetting)) {
        ReadJointTable(numbers, e, jointMaxAccelerationInc);
    } else {
        Log()->addError("RobotKinematic: line JointAccelerationIncs not found in robot ini file!");
    }
    if (tinyxml2::XMLElement* e = FindVelocityElement(robot, "CartVelocities", velocitySetting)) {
        ReadIniAttribute(e, "VelTrans", VelTrans);
        ReadIniAttribute(e, "VelOri", VelOri);
    } else {
        Log()->addError("RobotKinematic: line CartVelocities not found in robot ini file!");
    }
    if (tinyxml2::XMLElement* e = FindVelocityElement(robot, "CartAccelerations", velocitySetting)) {
        ReadIniAttribute(e, "AccLin", AccLin);
        ReadIniAttribute(e, "AccLinInc", AccLinInc);
        ReadIniAttribute(e, "AccOri", AccOri);
        ReadIniAttribute(e, "AccOriInc", AccOriInc);
    } else {
        Log()->addError("RobotKinematic: line CartAccelerations not found in robot ini file!");
    }
}

// Returns the previous hook so a caller can put it back afterwards.
RobotKinematic::ExitFunction RobotKinematic::SetExitFunction(ExitFunction f) { return exitFunction_.exchange(f); }

// With a hook set, the hook gets the status and control comes back to the caller instead of the
// process ending.
void RobotKinematic::ExitOnFatalIniFault() {
    // The last line says why the process ends: under a service manager that restarts it,
    // it ends the same way again until the robot file is mended.
    Log()->addError("RobotKinematic: the robot file lacks what this robot cannot run without (the line before names "
                    "it): the controller ends with exit status " +
                    std::to_string(fatalExitStatus));
    ExitFunction f = exitFunction_.load();
    if (f != nullptr) {
        f(fatalExitStatus);
        return;
    }
    // Flushed first so the lines above reach the log before std::exit.
    Log()->Flush();
    std::exit(fatalExitStatus);
}

void RobotKinematic::SetFailure(const std::string& line, const char* failReason) {
    Log()->SeriousFailure(line, failReason);
}

// Exit ends the process; otherwise a null failReason only logs, and a non-null one raises a
// serious failure.
void RobotKinematic::ReportIniFault(const std::string& line, const char* failReason, IniFault fault) {
    if (fault == IniFault::Exit) {
        Log()->addError(line);
        ExitOnFatalIniFault();
        return;
    }
    if (failReason == nullptr) {
        Log()->addError(line);
        return;
    }
    SetFailure(line, failReason);
}

// The fopen probe separates a missing file (NotFound) from one that fails to parse
// (parseFailReason). The returned element belongs to doc, so doc must outlive its use; any failure
// returns null.
tinyxml2::XMLElement* RobotKinematic::OpenRobotIni(tinyxml2::XMLDocument& doc, const std::string& path,
                                                   const char* parseFailReason, IniFault fault) const {
    std::FILE* probe = std::fopen(path.c_str(), "r");
    if (probe == nullptr) {
        ReportIniFault(kinematicTypeName + ": could not find robot ini file: " + path, RobotIniFailReason::NotFound,
                       fault);
        return nullptr;
    }
    std::fclose(probe);
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        ReportIniFault(kinematicTypeName + ": could not read robot ini file correctly: " +
                           XmlParseError::FileAndReason(path, doc),
                       parseFailReason, fault);
        return nullptr;
    }
    tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr) {
        ReportIniFault(kinematicTypeName + ": line Robot not found in robot ini file!", RobotIniFailReason::NoRobot,
                       fault);
    }
    return robot;
}

// A null parent returns null with no report, so a missing parent is reported once, not again for
// each child.
tinyxml2::XMLElement* RobotKinematic::FindIniElement(tinyxml2::XMLElement* parent, const char* name,
                                                     const char* failReason, IniFault fault, bool quoteName) const {
    if (parent == nullptr) {
        return nullptr;
    }
    tinyxml2::XMLElement* e = parent->FirstChildElement(name);
    if (e == nullptr) {
        const std::string shown = quoteName ? std::string("\"") + name + "\"" : std::string(name);
        ReportIniFault(kinematicTypeName + ": line " + shown + " not found in robot ini file!", failReason, fault);
    }
    return e;
}

bool RobotKinematic::ReadIniAttribute(const tinyxml2::XMLElement* e, const char* name, float& value) const {
    return IniNumbers(kinematicTypeName).Read(e, name, value);
}

bool RobotKinematic::ReadIniAttribute(const tinyxml2::XMLElement* e, const char* name, double& value) const {
    return IniNumbers(kinematicTypeName).Read(e, name, value);
}

// A null element reads nothing and returns false.
bool RobotKinematic::ReadIniAttribute(const tinyxml2::XMLElement* e, const char* name, int& value) {
    return e != nullptr && XmlNumber::ReadInteger(*e, name, value);
}

// Uses tinyxml2's own bool parsing; value changes only on success.
bool RobotKinematic::ReadIniAttribute(const tinyxml2::XMLElement* e, const char* name, bool& value) {
    return e != nullptr && e->QueryBoolAttribute(name, &value) == tinyxml2::XML_SUCCESS;
}

bool RobotKinematic::ReadIniAttribute(const tinyxml2::XMLElement* e, const char* name, std::string& value) {
    const char* text = (e != nullptr) ? e->Attribute(name) : nullptr;
    if (text == nullptr) {
        return false;
    }
    value = text;
    return true;
}

// Values land in jointMinMax in user units, as written in the file; LogJointLinesAndConvertLimits
// turns them internal later.
void RobotKinematic::ReadIniSoftwareMinMax(const tinyxml2::XMLElement* e, int count) {
    char attr[16];
    for (int i = 0; i < count && i < maxJoints; ++i) {
        std::snprintf(attr, sizeof(attr), "A%dMin", i + 1);
        ReadIniAttribute(e, attr, jointMinMax[i][0]);
        std::snprintf(attr, sizeof(attr), "A%dMax", i + 1);
        ReadIniAttribute(e, attr, jointMinMax[i][1]);
    }
}

// Directions and offsets read here must be in place before SetMinMaxValues converts the limits.
void RobotKinematic::ReadIniManufacturerJointConfig(const tinyxml2::XMLElement* e, int count) {
    ReadIniAttribute(e, "zOffset", zOffset);
    char attr[16];
    for (int i = 0; i < count && i < maxJoints; ++i) {
        std::snprintf(attr, sizeof(attr), "A%dOffset", i + 1);
        ReadIniAttribute(e, attr, brandTrafoJointOffsets[i]);
    }
    for (int i = 0; i < count && i < maxJoints; ++i) {
        std::snprintf(attr, sizeof(attr), "A%dDir", i + 1);
        ReadIniAttribute(e, attr, brandTrafoJointDirections[i]);
    }
}

// Velocities are read whether or not SoftwareMinMax was found.
void RobotKinematic::ReadIniJointLimits(tinyxml2::XMLElement* robot, int count) {
    if (tinyxml2::XMLElement* e = FindIniElement(robot, "SoftwareMinMax", RobotIniFailReason::NoSoftwareMinMax)) {
        ReadIniSoftwareMinMax(e, count);
    }
    ReadIniFileVelocities(robot);
}

// Reads limits before config; both stay as in the file until LogJointLinesAndConvertLimits.
void RobotKinematic::ReadIniJointLimitsAndConfig(tinyxml2::XMLElement* robot, int count) {
    ReadIniJointLimits(robot, count);
    if (tinyxml2::XMLElement* e =
            FindIniElement(robot, "ManufacturerJointConfig", RobotIniFailReason::NoManufacturerJointConfig)) {
        ReadIniManufacturerJointConfig(e, count);
    }
}

// Only a missing element is reported, as a serious failure; center and ellbow keep their values
// when it is absent.
void RobotKinematic::ReadIniSingularities(tinyxml2::XMLElement* robot, float& center, float& ellbow) const {
    if (const tinyxml2::XMLElement* e =
            FindIniElement(robot, "SINGULARITIES", RobotIniFailReason::Incomplete59, IniFault::FailReason, true)) {
        ReadIniAttribute(e, "Center", center);
        ReadIniAttribute(e, "Ellbow", ellbow);
    }
}

void RobotKinematic::LogJointLines(int count) const {
    for (int i = 0; i < count && i < maxJoints; ++i) {
        Log()->addFormat("   Joint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf", i,
                         static_cast<double>(jointMinMax[i][0]), static_cast<double>(jointMinMax[i][1]),
                         static_cast<double>(jointMaxVelocity[i]), static_cast<double>(brandTrafoJointOffsets[i]),
                         static_cast<double>(brandTrafoJointDirections[i]));
    }
}

void RobotKinematic::LogJointLinesWithAcceleration(int count) const {
    for (int i = 0; i < count && i < maxJoints; ++i) {
        Log()->addFormat("   Joint %d:  Min %.1lf  Max %.1lf   MaxVel %.1lf   MaxAcc %.1lf   JointOffset %.1lf   "
                         "JointDirection %.1lf",
                         i, static_cast<double>(jointMinMax[i][0]), static_cast<double>(jointMinMax[i][1]),
                         static_cast<double>(jointMaxVelocity[i]), static_cast<double>(jointMaxAcceleration[i]),
                         static_cast<double>(brandTrafoJointOffsets[i]),
                         static_cast<double>(brandTrafoJointDirections[i]));
    }
}

// Logs file values first, then converts jointMinMax in place, which works because SetMinMaxValues
// reads each pair before writing it. Each call applies the transform again, so it belongs once
// after each read.
void RobotKinematic::LogJointLinesAndConvertLimits(int count) {
    LogJointLines(count);
    LogExtJointLines();
    SetMinMaxValues(jointMinMax);
}

// Start values are stored as given; with all directions 1 and only joint index 2 offset by 90,
// user 0 on that joint is internal 90.
void RobotKinematic::SetStartJointsRightAngledElbow(const float* start) {
    for (int i = 0; i < maxJoints; ++i) {
        currentJoints[i] = start[i];
        brandTrafoJointOffsets[i] = 0.0f;
        brandTrafoJointDirections[i] = 1.0f;
    }
    brandTrafoJointOffsets[2] = 90.0f;
    zOffset = 0.0f;
}

// Values are stored without conversion and become the reference for the next CheckJoints velocity.
void RobotKinematic::StoreJoints(const float* q) {
    for (int i = 0; i < maxJoints; ++i) {
        currentJoints[i] = q[i];
    }
}

void RobotKinematic::LogExtJointLines() const {
    for (int k = 0; k < nrOfExtJoints && k < maxExtJoints; ++k) {
        const int i = extJointIndex + k;
        Log()->addFormat("   ExtJoint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf", k,
                         static_cast<double>(jointMinMax[i][0]), static_cast<double>(jointMinMax[i][1]),
                         static_cast<double>(jointMaxVelocity[i]), static_cast<double>(brandTrafoJointOffsets[i]),
                         static_cast<double>(brandTrafoJointDirections[i]));
    }
}

// Probing suppresses the line without setting the flag, so it can still be logged once later when
// not probing.
void RobotKinematic::LogOnce(bool& logged, const char* text) const {
    if (logged || probeQuiet) {
        return;
    }
    logged = true;
    Log()->add(text);
}
