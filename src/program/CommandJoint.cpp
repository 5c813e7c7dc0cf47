/*
 * Reads, writes and runs a joint-space move to joint values given as numbers or taken from a
 * position variable in program memory. ReadXML checks the abort condition, the source and the
 * numbers before it marks the command valid, and WriteXML writes them back. On the first
 * Interpolate cycle effectiveTarget is built from the programmed or variable joints plus any joint
 * offsets. Every cycle then moves all joints in proportion so they arrive together.
 * GetTargetPosition hands the target and speeds to the planner without moving anything.
 */
#include "program/CommandJoint.h"

#include "ElementWriter.h"
#include "MotionCommandSupport.h"
#include "NumberAttribute.h"
#include "core/LogSingleton.h"
#include "program/ProgramMemory.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdio>
#include <fstream>

using namespace MotionCommandSupport;

CommandJoint::CommandJoint() {
    className = "CommandJoint";
    commandType = CMD_JOINT;
    abortCondition = "false";
}

void CommandJoint::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    const tinyxml2::XMLElement& e = *element;
    // A null result ends the read here without this method setting valid.
    const char* abort = ReadAbortAttribute(e, *this);
    if (abort == nullptr) {
        return;
    }
    const int nr = e.IntAttribute("Nr", 0);
    if (!ReadSource(e, *this)) {
        valid = false;
        log->add("ERROR: could not read Joint cmd, wrong source type!");
        return;
    }
    // Assigned only after the source is accepted, so a rejected source leaves the previous
    // condition in place.
    abortCondition = abort;
    // If ReadAll reports failure, the method returns before valid is set true.
    const bool numbersRead = NumberAttribute::ReadAll(*this, [&] {
        velJointPercent = NumberAttribute::Float(e, "velPercent", 0.0f);
        accPercent = NumberAttribute::Positive(e, "acc", 50.0f);
        smoothPercent = NumberAttribute::Float(e, "smooth", 20.0f);
        // Joint numbers are read only for a numerical source; in variable mode they come from
        // memory at run time.
        if (!IsVariableSource()) {
            for (int j = 0; j < maxJoints; ++j) {
                target.jointSet[j] = NumberAttribute::Float(e, JointName(j), 0.0f);
            }
        }
    });
    if (!numbersRead) {
        return;
    }

    if (IsVariableSource()) {
        // A variable move whose name does not read is marked invalid.
        if (!ReadVariableName(e, *this, *this)) {
            valid = false;
            return;
        }
        valid = true;
        if (!quiet) {
            log->addFormat("   Nr. %d: JointbyVar %s with vel %.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s", nr,
                           variableName.c_str(), static_cast<double>(velJointPercent),
                           static_cast<double>(accPercent), static_cast<double>(smoothPercent),
                           abortCondition.c_str());
        }
        return;
    }

    valid = true;
    if (!quiet) {
        const float* t = target.jointSet;
        log->addFormat("   Nr. %d: Joint %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf  ExtJoints %.1lf %.1lf %.1lf  with vel "
                       "%.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                       nr, static_cast<double>(t[0]), static_cast<double>(t[1]), static_cast<double>(t[2]),
                       static_cast<double>(t[3]), static_cast<double>(t[4]), static_cast<double>(t[5]),
                       static_cast<double>(t[6]), static_cast<double>(t[7]), static_cast<double>(t[8]),
                       static_cast<double>(velJointPercent), static_cast<double>(accPercent),
                       static_cast<double>(smoothPercent), abortCondition.c_str());
    }
}

void CommandJoint::WriteXML(std::ofstream* out, int /*commandCount*/) {
    if (out == nullptr) {
        return;
    }
    ElementWriter::Line line(*out, "Joint", *this);
    if (IsVariableSource()) {
        line.Raw("Source", "variable").Text("VariableName", variableName);
    } else {
        line.Raw("Source", "numerical");
        for (int j = 0; j < maxJoints; ++j) {
            line.Number(JointName(j), target.jointSet[j]);
        }
    }
    line.Number("velPercent", velJointPercent);
    EndMotionLine(line, *this);
}

int CommandJoint::Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) {
    if (firstCycle) {
        const bool byVariable = IsVariableSource();
        if (byVariable) {
            // CopyPose fills target with the current pose, then all joint values are taken from
            // the variable.
            const Programs::MemoryPosition variable = TargetVariable(*this, variableName);
            CopyPose(*state, target);
            for (int j = 0; j < maxJoints; ++j) {
                target.jointSet[j] = variable.state.jointSet[j];
            }
        }
        // The programmed target stays untouched (the planner may read it meanwhile); the
        // run works on its own copy.
        float goal[maxJoints];
        for (int j = 0; j < maxJoints; ++j) {
            goal[j] = target.jointSet[j];
        }
        EliminateNonexistentJoints(goal);
        for (int j = 0; j < maxJoints; ++j) {
            // Offsets are added after EliminateNonexistentJoints, so the elimination sees only the
            // programmed values.
            effectiveTarget.jointSet[j] = goal[j] + (jointOffsets != nullptr ? jointOffsets[j] : 0.0f);
        }
        // A non-finite joint throws while firstCycle is still true, so the next call rebuilds the
        // target from the start.
        RequireFiniteJoints(className, effectiveTarget.jointSet, 0, maxJoints - 1,
                            byVariable ? variableName : std::string());
        RequireFinite(className, "velPercent", velJointPercent);
        // Only now: a first cycle that threw is repeated, not resumed with half a plan.
        firstCycle = false;
    }

    // Fraction of maximum joint speed per cycle: velPercent 50, 10 ms and override 100 give
    // 0.5*0.01*1 = 0.005. It is recomputed every cycle, so override changes take effect at once.
    step = static_cast<float>(static_cast<double>(velJointPercent) / 100.0 * cycleMs / 1000.0 *
                              static_cast<double>(overridePercent) / 100.0);
    // A negative velocity or override would walk away from the target for ever: the
    // joints stand still instead, as at 0.
    if (!std::isfinite(step) || step < 0.0f) {
        step = 0.0f;
    }

    leadingRatio = 0.0f;
    for (int j = 0; j < maxJoints; ++j) {
        if (jointMaxVelocity[j] != 0.0f) {
            // The distance left divided by maximum velocity is the time this joint needs at full
            // speed; leadingRatio keeps the largest of these times.
            increments[j] = (effectiveTarget.jointSet[j] - state->jointSet[j]) / jointMaxVelocity[j];
            if (std::fabs(increments[j]) > leadingRatio) {
                leadingRatio = std::fabs(increments[j]);
            }
        } else {
            increments[j] = 0.0f;
        }
    }

    // A reached target also ends a run whose step is 0 (velocity or override 0), where
    // the division below would be 0/0.
    if (leadingRatio < step || leadingRatio == 0.0f) {
        // Snapping sets every joint, including those with maximum velocity 0 that the loop below
        // never moves.
        for (int j = 0; j < maxJoints; ++j) {
            state->jointSet[j] = effectiveTarget.jointSet[j];
        }
        firstCycle = true;
        return nextSuccessor;
    }

    for (int j = 0; j < maxJoints; ++j) {
        // Example: A has 90 left at max 180 (0.5, leading), B has 10 left at max 100 (0.1). At
        // step 0.005, A moves 0.9 and B 0.1, so both need 100 cycles.
        increments[j] = increments[j] / leadingRatio * step * jointMaxVelocity[j];
        state->jointSet[j] += increments[j];
    }
    return ResultNotFinished;
}

// Unlike Interpolate, the target handed out here has no joint offsets added.
void CommandJoint::GetTargetPosition(DataTypes::RobotState* /*current*/, DataTypes::RobotState* targetOut,
                                     float& velCartesianOut, float& velJointPercentOut, float& accPercentOut,
                                     float& smoothPercentOut) {
    const bool byVariable = IsVariableSource();
    if (byVariable) {
        const Programs::MemoryPosition variable = TargetVariable(*this, variableName);
        *targetOut = variable.state;
    } else {
        PoseToState(target, targetOut);
    }
    EliminateNonexistentJoints(targetOut->jointSet);
    RequireFiniteJoints(className, targetOut->jointSet, 0, maxJoints - 1, byVariable ? variableName : std::string());
    RequireFinite(className, "velPercent", velJointPercent);
    HandOutMotionValues(*this, velCartesianOut, velJointPercentOut, accPercentOut, smoothPercentOut);
}

// snprintf truncates anything past 255 characters, so the returned string is always terminated.
std::string CommandJoint::ToString() {
    char line[256];
    std::snprintf(line, sizeof(line), "Command Joint  - Pre: %d - Succ: %d %d %d", predecessor, nextSuccessor,
                  bodySuccessor, elseSuccessor);
    return line;
}
