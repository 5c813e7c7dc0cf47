#pragma once

#include "core/Matrix44.h"
#include "program/BooleanLogicParserFrontend.h"
#include "program/Command.h"

#include <string>

// What a motion target carries: pose, A, B, C and the nine set-point joints, with the
// names of the robot state's fields. A loaded program holds thousands of targets; a
// whole robot state each (I/O, texts, temperatures) would take most of its memory.
struct MotionPose {
    DataTypes::Matrix44 pose;
    float A = 0.0f;
    float B = 0.0f;
    float C = 0.0f;
    float jointSet[9] = {};

    void UpdateMatrixFromABC() { pose.SetRotationABCDeg2(A, B, C); }
};

// What the moves Joint, Linear and Relative share: the interpreter's offsets and the abort
// condition. InterpolateLogic touches only the abort parser, so it may run while
// Interpolate moves the same command.
class MotionCommand : public Command {
public:
    const float* jointOffsets = nullptr;      // the interpreter's 9 joint offsets; null = none
    const float* cartesianOffsets = nullptr;  // x, y, z, a, b, c; null = none
    std::string abortCondition;

    // The successor once the abort condition holds, else ResultNotFinished.
    int InterpolateLogic(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state) override {
        return abortCheck.Holds(abortCondition, memory, state) ? nextSuccessor : ResultNotFinished;
    }

protected:
    LazyCondition abortCheck;
};

// A target given by numbers in the file or read from a position variable at run time.
struct VariableTarget {
    std::string source = "numerical";  // "numerical" or "variable"
    std::string variableName;          // lower case

    bool IsVariableSource() const { return source == "variable"; }
};
