/*
 * Reads, writes and runs a straight-line Cartesian move to a position, an A/B/C orientation and
 * external joints 6 onward, given as numbers or taken from a position variable. On the first
 * Interpolate cycle BuildEffectiveTarget adds any Cartesian and joint offsets, and PlanSteps sizes
 * per-cycle steps for translation, rotation and external travel so they finish together.
 * Interpolate then steps toward the target each cycle, re-plans when the override changes, and
 * snaps to the target once every remainder is within tolerance. GetTargetPosition reports the
 * target without moving anything.
 */
#include "program/CommandLinear.h"

#include "ElementWriter.h"
#include "MotionCommandSupport.h"
#include "NumberAttribute.h"
#include "core/LogSingleton.h"
#include "program/ProgramMemory.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <fstream>

using namespace MotionCommandSupport;

CommandLinear::CommandLinear() {
    className = "CommandLinear";
    commandType = CMD_CARTESIAN;
}

void CommandLinear::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    const tinyxml2::XMLElement& e = *element;
    const int nr = e.IntAttribute("Nr", 0);
    // The source is checked before the abort attribute here, the opposite order to CommandJoint.
    if (!ReadSource(e, *this)) {
        valid = false;
        log->add("ERROR: could not read CommandLinear, wrong source type!");
        return;
    }
    const char* abort = ReadAbortAttribute(e, *this);
    if (abort == nullptr) {
        return;
    }
    abortCondition = abort;
    const bool numbersRead = NumberAttribute::ReadAll(*this, [&] {
        velCartesian = NumberAttribute::Float(e, "vel", 0.0f);
        // As the other moves: at 0 % acceleration the planner cannot ramp and the start fails.
        accPercent = NumberAttribute::Positive(e, "acc", 50.0f);
        smoothPercent = NumberAttribute::Float(e, "smooth", 20.0f);
        if (!IsVariableSource()) {
            const float x = NumberAttribute::Float(e, "x", 0.0f);
            const float y = NumberAttribute::Float(e, "y", 0.0f);
            const float z = NumberAttribute::Float(e, "z", 0.0f);
            target.pose.SetTranslation(x, y, z);
            target.A = NumberAttribute::Float(e, "a", 0.0f);
            target.B = NumberAttribute::Float(e, "b", 0.0f);
            target.C = NumberAttribute::Float(e, "c", 0.0f);
            // Only joints 6 onward are read, because the arm's position is given in Cartesian
            // terms here.
            for (int j = 6; j < maxJoints; ++j) {
                target.jointSet[j] = NumberAttribute::Float(e, JointName(j), 0.0f);
            }
        }
    });
    if (!numbersRead) {
        return;
    }
    const double vel = velCartesian;
    const double acc = accPercent;
    const double smooth = smoothPercent;

    if (IsVariableSource()) {
        if (!ReadVariableName(e, *this, *this)) {
            valid = false;
            return;
        }
        valid = true;
        if (!quiet) {
            log->addFormat("   Nr. %d: Linear by Variable %s  with %.1lf mm/s acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                           nr, variableName.c_str(), vel, acc, smooth, abortCondition.c_str());
        }
        return;
    }

    // Builds the rotation matrix from A/B/C on the numerical path; the variable path does this in
    // BuildEffectiveTarget.
    target.UpdateMatrixFromABC();
    valid = true;
    if (!quiet) {
        const DataTypes::Vector3 p = target.pose.GetTranslation();
        const float* x = target.jointSet;
        log->addFormat("   Nr. %d: Linear %.1lf %.1lf %.1lf -- %.1lf %.1lf %.1lf  Ext %.1lf %.1lf %.1lf   with %.1lf mm/s "
                       "acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                       nr, static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.z),
                       static_cast<double>(target.A), static_cast<double>(target.B), static_cast<double>(target.C),
                       static_cast<double>(x[6]), static_cast<double>(x[7]), static_cast<double>(x[8]), vel, acc,
                       smooth, abortCondition.c_str());
    }
}

void CommandLinear::WriteXML(std::ofstream* out, int /*commandCount*/) {
    // The banner is logged even when out is null.
    LogSingleton::instance()->addConsole("****************** Writing Linear motion*********************");
    if (out == nullptr) {
        return;
    }
    ElementWriter::Line line(*out, "Linear", *this);
    if (IsVariableSource()) {
        // The target comes from the variable at run time; the numbers would load as a
        // numerical move to them.
        line.Raw("Source", "variable").Text("VariableName", variableName);
    } else {
        const DataTypes::Vector3 p = target.pose.GetTranslation();
        // Position, A/B/C and joints 6 onward are the same attributes ReadXML reads for a
        // numerical target.
        line.Number("x", p.x).Number("y", p.y).Number("z", p.z);
        line.Number("a", target.A).Number("b", target.B).Number("c", target.C);
        for (int j = 6; j < maxJoints; ++j) {
            line.Number(JointName(j), target.jointSet[j]);
        }
    }
    // As programmed: the loader's limit applies where the move runs.
    line.Number("vel", velCartesian);
    EndMotionLine(line, *this);
}

// In variable mode target is refilled from memory on each call. effectiveTarget is then target
// plus offsets, and a non-finite result throws.
void CommandLinear::BuildEffectiveTarget(const DataTypes::RobotState& state) {
    const bool byVariable = IsVariableSource();
    if (byVariable) {
        const Programs::MemoryPosition variable = TargetVariable(*this, variableName);
        // The current pose is copied first; translation, A/B/C and the external joints are then
        // overwritten from the variable, and the matrix is rebuilt from A/B/C.
        CopyPose(state, target);
        target.pose.SetTranslation(variable.state.pose.GetTranslation());
        target.A = variable.state.A;
        target.B = variable.state.B;
        target.C = variable.state.C;
        target.UpdateMatrixFromABC();
        for (int j = 6; j < maxJoints; ++j) {
            target.jointSet[j] = variable.state.jointSet[j];
        }
    }
    // The programmed target stays untouched (the planner may read it meanwhile).
    CopyPose(target, effectiveTarget);
    EliminateNonexistentJoints(effectiveTarget.jointSet);
    // cartesianOffsets holds six values: x, y and z are added to the translation, then A, B and C
    // to the angles.
    if (cartesianOffsets != nullptr) {
        const float* o = cartesianOffsets;
        const DataTypes::Vector3 p = effectiveTarget.pose.GetTranslation();
        effectiveTarget.pose.SetTranslation(p.x + o[0], p.y + o[1], p.z + o[2]);
        effectiveTarget.A += o[3];
        effectiveTarget.B += o[4];
        effectiveTarget.C += o[5];
    }
    // Rebuilt after the angle offsets; without this the matrix would keep the rotation without its
    // offsets.
    effectiveTarget.UpdateMatrixFromABC();
    if (jointOffsets != nullptr) {
        for (int j = 6; j < maxJoints; ++j) {
            effectiveTarget.jointSet[j] += jointOffsets[j];
        }
    }
    RequireFiniteCartesian(className, effectiveTarget, byVariable ? variableName : std::string());
}

// Measures the translation, rotation and external travel left from state to effectiveTarget and
// the time each needs at its own maximum. The slowest sets the cycle count.
void CommandLinear::PlanSteps(const DataTypes::RobotState& state, int cycleMs, float overridePercent) {
    DataTypes::Matrix44 rs = state.pose;
    rs.SetTranslation(0.0f, 0.0f, 0.0f);
    DataTypes::Matrix44 rt = effectiveTarget.pose;
    rt.SetTranslation(0.0f, 0.0f, 0.0f);
    (rs.Inverse() * rt).GetAxisAngle(&rotationAxis, &remainingRotation);

    const double length = (effectiveTarget.pose.GetTranslation() - state.pose.GetTranslation()).Magnitude();
    const double rotation = remainingRotation;

    const MotionCommandSupport::SlowestExternalAxis ext = MotionCommandSupport::FindSlowestExternalAxis(
        effectiveTarget.jointSet, state.jointSet, jointMaxVelocity, maxJoints);
    const double tExt = ext.time;
    const double extDistance = ext.distance;
    const double extMaxVel = ext.maxVel;

    // Example: length 200 at 100 mm/s is 2 s and rotation 30 at velRotation 30 is 1 s, so
    // translation leads with 1 mm per 10 ms cycle over 200 cycles, and Share spreads the rotation
    // over those 200 cycles.
    const double T = cycleMs / 1000.0;
    const double velocity = UsedVelCartesian();
    const double tLin = length / velocity;
    const double tRot = rotation / velRotation;
    // The slowest quantity moves at its own maximum; the others share its cycle count.
    double tStep = 0.0;
    double rStep = 0.0;
    double eStep = 0.0;
    // On a tie, translation leads, then rotation before the external axes.
    if (tLin >= tRot && tLin >= tExt) {
        tStep = velocity * T;
        const double cycles = length / tStep;
        rStep = Share(rotation, cycles);
        eStep = Share(extDistance, cycles);
    } else if (tRot >= tExt) {
        rStep = velRotation * T;
        const double cycles = rotation / rStep;
        tStep = Share(length, cycles);
        eStep = Share(extDistance, cycles);
    } else {
        eStep = extMaxVel * T;
        const double cycles = extDistance / eStep;
        tStep = Share(length, cycles);
        rStep = Share(rotation, cycles);
    }
    const double scale = overridePercent / 100.0;
    // A zero velocity or distance can give an infinite or NaN step; it is stored as 0.
    const auto finiteOrZero = [](double v) { return std::isfinite(v) ? static_cast<float>(v) : 0.0f; };
    translationStep = finiteOrZero(tStep * scale);
    rotationStep = finiteOrZero(rStep * scale);
    externalStep = finiteOrZero(eStep * scale);
    // Stored so Interpolate can tell when the override has changed.
    lastOverride = overridePercent;
}

int CommandLinear::Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) {
    if (firstCycle) {
        BuildEffectiveTarget(*state);
        RequireFinite(className, "vel", velCartesian);
        RequireFinite(className, "rotation velocity", velRotation);
        PlanSteps(*state, cycleMs, overridePercent);
        firstCycle = false;
    } else if (overridePercent != lastOverride) {
        PlanSteps(*state, cycleMs, overridePercent);
    }

    const DataTypes::Vector3 p0 = state->pose.GetTranslation();
    DataTypes::Vector3 d = effectiveTarget.pose.GetTranslation() - p0;
    float ld = d.Magnitude();
    // Within 0.1 the distance counts as 0, so the min below gives no translation even though d is
    // then not normalised.
    if (ld > 0.1f) {
        d = d / ld;
    } else {
        ld = 0.0f;
    }
    DataTypes::Vector3 de(effectiveTarget.jointSet[6] - state->jointSet[6],
                          effectiveTarget.jointSet[7] - state->jointSet[7],
                          effectiveTarget.jointSet[8] - state->jointSet[8]);
    float le = de.Magnitude();
    if (le > 0.1f) {
        de = de / le;
    } else {
        le = 0.0f;
    }

    // The move goes on while any of the three remainders exceeds its tolerance; each step is
    // capped at what is left.
    if (ld > 0.1f || remainingRotation > 0.05f || le > 0.1f) {
        state->pose.SetTranslation(p0 + d * std::min(translationStep, ld));
        const float r = std::min(rotationStep, remainingRotation);
        state->pose.RotateAxisAngle(rotationAxis, r);
        remainingRotation -= r;
        const float me = std::min(externalStep, le);
        // The external joints share one step along the direction of their combined difference, so
        // they arrive together.
        state->jointSet[6] += de.x * me;
        state->jointSet[7] += de.y * me;
        state->jointSet[8] += de.z * me;
        return ResultNotFinished;
    }

    // The final cycle snaps the pose and external joints exactly onto the target and resets
    // firstCycle for the next run.
    state->pose = effectiveTarget.pose;
    for (int j = 6; j < maxJoints; ++j) {
        state->jointSet[j] = effectiveTarget.jointSet[j];
    }
    firstCycle = true;
    return nextSuccessor;
}

// In variable mode the state comes straight from memory with its matrix rebuilt from A/B/C. No
// offsets are applied here, unlike in BuildEffectiveTarget.
void CommandLinear::GetTargetPosition(DataTypes::RobotState* /*current*/, DataTypes::RobotState* targetOut,
                                      float& velCartesianOut, float& velJointPercentOut, float& accPercentOut,
                                      float& smoothPercentOut) {
    const bool byVariable = IsVariableSource();
    if (byVariable) {
        const Programs::MemoryPosition variable = TargetVariable(*this, variableName);
        *targetOut = variable.state;
        targetOut->UpdateMatrixFromABC();
    } else {
        PoseToState(target, targetOut);
    }
    EliminateNonexistentJoints(targetOut->jointSet);
    RequireFiniteCartesian(className, *targetOut, byVariable ? variableName : std::string());
    RequireFinite(className, "vel", velCartesian);
    HandOutMotionValues(*this, velCartesianOut, velJointPercentOut, accPercentOut, smoothPercentOut);
}
