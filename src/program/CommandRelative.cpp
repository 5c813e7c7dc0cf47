/*
 * Moves the robot by a programmed offset from where it stands when the command starts, either per
 * joint or as a Cartesian translation in the base or tool frame. ReadXML fixes the frame from
 * MoType and reads the offsets, speeds and abort condition. On the first call Interpolate builds
 * the target with MoveByDelta and checks it with CheckTarget. Each call then moves the state one
 * cycle's step toward the target and returns ResultNotFinished; on arrival it snaps to the target,
 * resets firstCycle and returns nextSuccessor. GetTargetPosition gives the same target and motion
 * values without stepping.
 */
#include "program/CommandRelative.h"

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

CommandRelative::CommandRelative() {
    className = "CommandRelative";
    commandType = CMD_CARTESIAN;
}

void CommandRelative::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    const tinyxml2::XMLElement& e = *element;
    const int nr = e.IntAttribute("Nr", 0);
    const char* moType = e.Attribute("MoType");
    if (moType == nullptr) {
        valid = false;
        log->addError("Command Relative: Attribute \"MoType\" not found! Cannot read command!");
        return;
    }
    const std::string mode = Programs::ToLowerCase(moType);
    // MoType is compared in lower case, and any value other than joint or cartbase selects the
    // tool frame. For example, "CartBase" gives FrameBase and "xyz" gives FrameTool.
    frameMode = mode == "joint" ? FrameJoint : (mode == "cartbase" ? FrameBase : FrameTool);
    commandType = frameMode == FrameJoint ? CMD_JOINT : CMD_CARTESIAN;

    // When the abort attribute cannot be read, reading stops here without marking the command
    // valid.
    const char* abort = ReadAbortAttribute(e, *this);
    if (abort == nullptr) {
        return;
    }
    abortCondition = abort;
    const bool numbersRead = NumberAttribute::ReadAll(*this, [&] {
        accPercent = NumberAttribute::Positive(e, "acc", 50.0f);
        smoothPercent = NumberAttribute::Float(e, "smooth", 20.0f);
        // Joint mode reads an offset for every joint. Cartesian mode reads only x, y, z and the
        // joints from index 6 onward, so it has no rotation offset.
        if (frameMode == FrameJoint) {
            for (int j = 0; j < maxJoints; ++j) {
                delta.jointSet[j] = NumberAttribute::Float(e, JointName(j), 0.0f);
            }
            velJointPercent = NumberAttribute::Float(e, "velPercent", 0.0f);
            return;
        }
        const float x = NumberAttribute::Float(e, "x", 0.0f);
        const float y = NumberAttribute::Float(e, "y", 0.0f);
        const float z = NumberAttribute::Float(e, "z", 0.0f);
        delta.pose.SetTranslation(x, y, z);
        // Indices from 6 up are the joints that the log lines label as external joints.
        for (int j = 6; j < maxJoints; ++j) {
            delta.jointSet[j] = NumberAttribute::Float(e, JointName(j), 0.0f);
        }
        velCartesian = NumberAttribute::Float(e, "vel", 0.0f);
    });
    if (!numbersRead) {
        return;
    }
    const double acc = accPercent;
    const double smooth = smoothPercent;
    valid = true;

    // The log line is written only when not quiet, but valid is already set either way.
    if (frameMode == FrameJoint) {
        if (!quiet) {
            const float* d = delta.jointSet;
            log->addFormat("   Nr. %d: Relative Joint %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf  ExtJoints %.1lf %.1lf %.1lf  "
                           "with vel %.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                           nr, static_cast<double>(d[0]), static_cast<double>(d[1]), static_cast<double>(d[2]),
                           static_cast<double>(d[3]), static_cast<double>(d[4]), static_cast<double>(d[5]),
                           static_cast<double>(d[6]), static_cast<double>(d[7]), static_cast<double>(d[8]),
                           static_cast<double>(velJointPercent), acc, smooth, abortCondition.c_str());
        }
        return;
    }

    if (!quiet) {
        const DataTypes::Vector3 d = delta.pose.GetTranslation();
        log->addFormat("   Nr. %d: Relative %s %.1lf %.1lf %.1lf with %.1lf mm/s, acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                       nr, frameMode == FrameBase ? "CartBase" : "CartTool", static_cast<double>(d.x),
                       static_cast<double>(d.y), static_cast<double>(d.z), static_cast<double>(velCartesian), acc,
                       smooth, abortCondition.c_str());
    }
}

// MoType is written in lower case; ReadXML lowercases it in any case.
void CommandRelative::WriteXML(std::ofstream* out, int /*commandCount*/) {
    if (out == nullptr) {
        return;
    }
    ElementWriter::Line line(*out, "Relative", *this);
    if (frameMode == FrameJoint) {
        line.Raw("MoType", "joint");
        for (int j = 0; j < maxJoints; ++j) {
            line.Number(JointName(j), delta.jointSet[j]);
        }
        line.Number("velPercent", velJointPercent);
    } else {
        line.Raw("MoType", frameMode == FrameBase ? "cartbase" : "carttool");
        const DataTypes::Vector3 d = delta.pose.GetTranslation();
        line.Number("x", d.x).Number("y", d.y).Number("z", d.z);
        for (int j = 6; j < maxJoints; ++j) {
            line.Number(JointName(j), delta.jointSet[j]);
        }
        // As programmed: the loader's limit applies where the move runs.
        line.Number("vel", velCartesian);
    }
    EndMotionLine(line, *this);
}

// This is a template, so it can fill any type with pose and jointSet members. Callers first copy
// the current state into out, so every field not set here keeps its current value.
template <typename Pose>
void CommandRelative::MoveByDelta(const DataTypes::RobotState& current, Pose* out) const {
    // A local copy: the distance itself is shared with a planner that may read it.
    float distances[maxJoints];
    for (int j = 0; j < maxJoints; ++j) {
        distances[j] = delta.jointSet[j];
    }
    // Only the copy passes through EliminateNonexistentJoints; delta itself stays as it was read.
    EliminateNonexistentJoints(distances);

    if (frameMode == FrameJoint) {
        for (int j = 0; j < maxJoints; ++j) {
            out->jointSet[j] = current.jointSet[j] + distances[j];
        }
        return;
    }
    // The Cartesian translation is taken straight from delta. Only the external joints use the
    // filtered distances.
    DataTypes::Vector3 move = delta.pose.GetTranslation();
    // Zeroing the translation leaves only the current rotation, which turns a tool-frame offset
    // into a base-frame one. For example, (10, 0, 0) with the tool turned 90° about z becomes (0,
    // 10, 0).
    if (frameMode == FrameTool) {
        DataTypes::Matrix44 rotation = current.pose;
        rotation.SetTranslation(0.0f, 0.0f, 0.0f);
        move = rotation * move;
    }
    out->pose.SetTranslation(current.pose.GetTranslation() + move);
    for (int j = 6; j < maxJoints; ++j) {
        out->jointSet[j] = current.jointSet[j] + distances[j];
    }
}

// Joint mode checks every target joint and velPercent for finiteness. Cartesian mode checks the
// target and vel.
template <typename Pose>
void CommandRelative::CheckTarget(const Pose& t) const {
    if (frameMode == FrameJoint) {
        RequireFiniteJoints(className, t.jointSet, 0, maxJoints - 1);
        RequireFinite(className, "velPercent", velJointPercent);
    } else {
        RequireFiniteCartesian(className, t);
        RequireFinite(className, "vel", velCartesian);
    }
}

int CommandRelative::Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) {
    return frameMode == FrameJoint ? InterpolateJoint(cycleMs, overridePercent, state)
                                   : InterpolateLinear(cycleMs, overridePercent, state);
}

// The target is fixed once per run, from the state at the moment of entry.
int CommandRelative::InterpolateJoint(int cycleMs, float overridePercent, DataTypes::RobotState* state) {
    if (firstCycle) {
        CopyPose(*state, target);
        MoveByDelta(*state, &target);
        CheckTarget(target);
        firstCycle = false;
    }

    // jointStep is the time, in seconds at full joint speed, covered in one cycle. For example,
    // 50% velocity, a 10 ms cycle and 100% override give 0.5 · 0.01 · 1 = 0.005.
    jointStep = static_cast<float>(static_cast<double>(velJointPercent) / 100.0 * cycleMs / 1000.0 *
                                   static_cast<double>(overridePercent) / 100.0);
    // A negative velocity or override would walk away from the target for ever: the
    // joints stand still instead, as at 0.
    if (!std::isfinite(jointStep) || jointStep < 0.0f) {
        jointStep = 0.0f;
    }
    arrivalThreshold = 0.001f;
    leadingRatio = -1.0f;
    // Each increment is the remaining distance divided by the joint's maximum velocity, which is
    // the time that joint needs at full speed. The joint with the largest time leads the move.
    for (int j = 0; j < maxJoints; ++j) {
        // A joint with no positive maximum velocity takes no steps and reaches its target only at
        // the final snap. If no joint qualifies, leadingRatio stays at -1 and the move ends at
        // once.
        if (jointMaxVelocity[j] > 0.0f) {
            increments[j] = (target.jointSet[j] - state->jointSet[j]) / jointMaxVelocity[j];
            if (std::fabs(increments[j]) > leadingRatio) {
                leadingRatio = std::fabs(increments[j]);
                // The threshold is 0.1 distance units expressed as time for the leading joint.
                // With a maximum velocity of 100, it is 0.001.
                arrivalThreshold = 0.1f / jointMaxVelocity[j];
            }
        } else {
            increments[j] = 0.0f;
        }
    }

    // The leading joint is within 0.1 of its target, or no joint can move.
    if (leadingRatio < arrivalThreshold) {
        for (int j = 0; j < maxJoints; ++j) {
            state->jointSet[j] = target.jointSet[j];
        }
        firstCycle = true;
        return nextSuccessor;
    }
    // On the last step, clamping jointStep to leadingRatio makes every increment exactly its
    // remaining distance, so no joint overshoots.
    if (leadingRatio < jointStep) {
        jointStep = leadingRatio;
    }
    for (int j = 0; j < maxJoints; ++j) {
        // The leading joint moves jointStep · maxVelocity, and the other joints move in
        // proportion, so all joints arrive together.
        increments[j] = increments[j] / leadingRatio * jointStep * jointMaxVelocity[j];
        state->jointSet[j] += increments[j];
    }
    return ResultNotFinished;
}

// Whichever takes longer leads: the translation at the used Cartesian velocity, or the slowest
// external axis at its maximum velocity. Share receives the other distance and the leader's cycle
// count. For example, 100 mm at 50 mm/s takes 2 s; against an axis time of 1 s the translation
// leads, with 0.5 mm per 10 ms cycle.
void CommandRelative::PlanLinearSteps(const DataTypes::RobotState& state, int cycleMs, float overridePercent) {
    const double length = (target.pose.GetTranslation() - state.pose.GetTranslation()).Magnitude();
    const MotionCommandSupport::SlowestExternalAxis ext = MotionCommandSupport::FindSlowestExternalAxis(
        target.jointSet, state.jointSet, jointMaxVelocity, maxJoints);
    const double tExt = ext.time;
    const double extDistance = ext.distance;
    const double extMaxVel = ext.maxVel;

    const double T = cycleMs / 1000.0;
    double tStep = 0.0;
    double eStep = 0.0;
    const double velocity = UsedVelCartesian();
    if (length / velocity >= tExt) {
        tStep = velocity * T;
        eStep = Share(extDistance, length / tStep);
    } else {
        eStep = extMaxVel * T;
        tStep = Share(length, extDistance / eStep);
    }
    // Override scales both steps. Any non-finite product becomes a step of 0.
    const double scale = overridePercent / 100.0;
    translationStep = std::isfinite(tStep * scale) ? static_cast<float>(tStep * scale) : 0.0f;
    externalStep = std::isfinite(eStep * scale) ? static_cast<float>(eStep * scale) : 0.0f;
    // lastOverride is stored so that InterpolateLinear can replan from the remaining distance
    // whenever the override changes.
    lastOverride = overridePercent;
}

int CommandRelative::InterpolateLinear(int cycleMs, float overridePercent, DataTypes::RobotState* state) {
    if (firstCycle) {
        CopyPose(*state, target);
        MoveByDelta(*state, &target);
        CheckTarget(target);
        PlanLinearSteps(*state, cycleMs, overridePercent);
        firstCycle = false;
    } else if (overridePercent != lastOverride) {
        PlanLinearSteps(*state, cycleMs, overridePercent);
    }

    const DataTypes::Vector3 p0 = state->pose.GetTranslation();
    DataTypes::Vector3 d = target.pose.GetTranslation() - p0;
    float ld = d.Magnitude();
    // Distances of 0.1 or less count as reached. Longer ones are turned into unit directions.
    if (ld > 0.1f) {
        d = d / ld;
    } else {
        ld = 0.0f;
    }
    // External joints 6 to 8 move together as one 3-vector along their combined direction, with
    // externalStep measured along its length.
    DataTypes::Vector3 de(target.jointSet[6] - state->jointSet[6], target.jointSet[7] - state->jointSet[7],
                          target.jointSet[8] - state->jointSet[8]);
    float le = de.Magnitude();
    if (le > 0.1f) {
        de = de / le;
    } else {
        le = 0.0f;
    }

    if (ld > 0.1f || le > 0.1f) {
        // Taking the minimum keeps the final step from passing the target.
        state->pose.SetTranslation(p0 + d * std::min(translationStep, ld));
        const float me = std::min(externalStep, le);
        state->jointSet[6] += de.x * me;
        state->jointSet[7] += de.y * me;
        state->jointSet[8] += de.z * me;
        return ResultNotFinished;
    }

    // On arrival the whole pose is set from the target, which was copied from the start state, and
    // the external joints snap to their targets.
    state->pose = target.pose;
    for (int j = 6; j < maxJoints; ++j) {
        state->jointSet[j] = target.jointSet[j];
    }
    firstCycle = true;
    return nextSuccessor;
}

// The offset is applied to a copy of current. The member target and firstCycle are not touched, so
// a move in progress is unaffected.
void CommandRelative::GetTargetPosition(DataTypes::RobotState* current, DataTypes::RobotState* targetOut,
                                        float& velCartesianOut, float& velJointPercentOut, float& accPercentOut,
                                        float& smoothPercentOut) {
    *targetOut = *current;
    MoveByDelta(*current, targetOut);
    CheckTarget(*targetOut);
    HandOutMotionValues(*this, velCartesianOut, velJointPercentOut, accPercentOut, smoothPercentOut);
}
