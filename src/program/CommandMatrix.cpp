/*
 * Steps through a CntX by CntY grid of robot states spanned by three stored positions, one place
 * per call, and writes each place and its indices into program variables. ReadXML reads the two
 * counts and the six variable names. On the first call, Interpolate fetches corners A, B and C
 * from program memory and derives per-axis deltas and step fractions. Each later call interpolates
 * one place, stores it together with counterX and counterY, advances X first and then Y, and
 * returns bodySuccessor. After the last row it returns nextSuccessor and sets firstCycle, so the
 * next entry fetches the corners again.
 */
#include "program/CommandMatrix.h"

#include "ElementWriter.h"
#include "NumberAttribute.h"
#include "core/LogSingleton.h"
#include "program/ProgramMemory.h"

#include <tinyxml2.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

CommandMatrix::CommandMatrix() {
    className = "CommandMatrix";
    commandType = CMD_LOGIC;
}

void CommandMatrix::ReadXML(tinyxml2::XMLElement* element, bool /*quiet*/) {
    // Pallet commands always log their line, quiet or not.
    LogSingleton* log = LogSingleton::instance();
    try {
        const int nr = element->IntAttribute("Nr", 0);
        // A missing or unreadable count is an incomplete command: there is no default.
        const tinyxml2::XMLError readX = NumberAttribute::Query(*element, "CntX", &CntX);
        const tinyxml2::XMLError readY = NumberAttribute::Query(*element, "CntY", &CntY);
        // Both counts are checked for a wrong type before anything else. The first wrongly typed
        // one is named in the error, and reading stops there.
        for (const auto& [read, name] : {std::pair{readX, "CntX"}, std::pair{readY, "CntY"}}) {
            if (read == tinyxml2::XML_WRONG_ATTRIBUTE_TYPE) {
                valid = false;
                log->addError(std::string("Could not read CommandMatrix: ") + XMLAttribParseException(name).what());
                return;
            }
        }
        const bool haveX = readX == tinyxml2::XML_SUCCESS;
        const bool haveY = readY == tinyxml2::XML_SUCCESS;
        const char* a = element->Attribute("VarPointA");
        const char* b = element->Attribute("VarPointB");
        const char* c = element->Attribute("VarPointC");
        const char* target = element->Attribute("VarTargetPos");
        const char* cntX = element->Attribute("VarCntX");
        const char* cntY = element->Attribute("VarCntY");
        // All six variable names and both counts must be present. A missing count has no default.
        if (a == nullptr || b == nullptr || c == nullptr || target == nullptr || cntX == nullptr ||
            cntY == nullptr || !haveX || !haveY) {
            valid = false;
            log->addError("Could not read CommandMatrix, incomplete arguments");
            return;
        }
        // The names are stored before the range check, so a command refused for its counts still
        // shows its names in ToString and WriteXML.
        varPointA = a;
        varPointB = b;
        varPointC = c;
        varTargetPos = target;
        varCntX = cntX;
        varCntY = cntY;
        // Counts below 1 are refused, and the values are logged with the command number.
        if (CntX < 1 || CntY < 1) {
            valid = false;
            log->addFormat("   Nr. %d: ERROR Matrix: [%i,%i] needs at least one place in each direction", nr, CntX,
                           CntY);
            return;
        }
        valid = true;
        log->addFormat("   Nr. %d: Matrix: [%i,%i] A: %s, B: %s, C: %s, Target: %s, cntX: %s, cntY: %s", nr, CntX, CntY,
                       a, b, c, target, cntX, cntY);
    } catch (const std::exception&) {
        valid = false;
        log->addError("Error: could not read Matrix command...");
    }
}

// Corner A is the grid origin. B spans the X direction and C spans the Y direction, and each place
// is A plus fractions of the two spans.
int CommandMatrix::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state) {
    Programs::ProgramMemory& store = Memory();
    if (firstCycle) {
        DataTypes::RobotState* corners[3] = {&cornerA, &cornerB, &cornerC};
        const std::string* names[3] = {&varPointA, &varPointB, &varPointC};
        // A missing corner variable is logged and thrown as std::invalid_argument. Because
        // firstCycle is still true at that point, the next entry tries the fetch again.
        for (int i = 0; i < 3; ++i) {
            if (!store.HasVariable(*names[i])) {
                const std::string text = "CommandMatrix: Variable '" + *names[i] + "' is not defined.";
                LogSingleton::instance()->add(text);
                throw std::invalid_argument(text);
            }
            *corners[i] = store.GetVariable(*names[i]).state;
        }
        // Translation spans are taken relative to corner A. A, B and C are interpolated as raw
        // per-component differences, and the joint spans are computed in double.
        const DataTypes::Vector3 ta = cornerA.pose.GetTranslation();
        deltaAB = cornerB.pose.GetTranslation() - ta;
        deltaAC = cornerC.pose.GetTranslation() - ta;
        angleDeltaAB = DataTypes::Vector3(cornerB.A - cornerA.A, cornerB.B - cornerA.B, cornerB.C - cornerA.C);
        angleDeltaAC = DataTypes::Vector3(cornerC.A - cornerA.A, cornerC.B - cornerA.B, cornerC.C - cornerA.C);
        for (int j = 0; j < maxJoints; ++j) {
            jointDeltaAB[j] = static_cast<double>(cornerB.jointSet[j]) - cornerA.jointSet[j];
            jointDeltaAC[j] = static_cast<double>(cornerC.jointSet[j]) - cornerA.jointSet[j];
        }
        // A single column or row lies at corner A.
        stepX = CntX > 1 ? 1.0 / (CntX - 1) : 0.0;
        // With CntY = 4, stepY is 1/3, so the rows lie at 0, 1/3, 2/3 and 1 of the way from A to
        // C. The last row therefore falls on C.
        stepY = CntY > 1 ? 1.0 / (CntY - 1) : 0.0;
        counterX = 0;
        counterY = 0;
        // Only now: a failed entry must fetch the corners again, not write places from
        // the corners of an earlier entry (or default ones).
        firstCycle = false;
    }

    // counterY reaches CntY only after the last place has been written. The CntX check stops a
    // refused command from producing places.
    if (CntX < 1 || counterY >= CntY) {
        firstCycle = true;
        return nextSuccessor;
    }

    // For example, with CntX = 3, CntY = 2, counterX = 1 and counterY = 1, the fractions are fx =
    // 0.5 and fy = 1. The place is then A + 0.5·AB + 1·AC.
    const double fx = counterX * stepX;
    const double fy = counterY * stepY;
    const float sx = static_cast<float>(fx);
    const float sy = static_cast<float>(fy);
    // The place starts as a copy of the current state, so every field that is not set below keeps
    // the cycle's value. This includes the rotation part of the pose.
    DataTypes::RobotState target = *state;
    const DataTypes::Vector3 ta = cornerA.pose.GetTranslation();
    target.pose.SetTranslation(ta.x + deltaAB.x * sx + deltaAC.x * sy, ta.y + deltaAB.y * sx + deltaAC.y * sy,
                               ta.z + deltaAB.z * sx + deltaAC.z * sy);
    target.A = static_cast<float>(cornerA.A + angleDeltaAB.x * fx + angleDeltaAC.x * fy);
    target.B = static_cast<float>(cornerA.B + angleDeltaAB.y * fx + angleDeltaAC.y * fy);
    target.C = static_cast<float>(cornerA.C + angleDeltaAB.z * fx + angleDeltaAC.z * fy);
    for (int j = 0; j < maxJoints; ++j) {
        target.jointSet[j] = static_cast<float>(cornerA.jointSet[j] + jointDeltaAB[j] * fx + jointDeltaAC[j] * fy);
    }
    store.SetVariable(Programs::MemoryPosition(varTargetPos, target, false), Programs::ContentUnchanged);
    // The stored indices are zero-based and name the place just written, before the counters
    // advance.
    store.SetVariableSingle(varCntX, counterX, true);
    store.SetVariableSingle(varCntY, counterY, true);

    // X advances fastest. With a 2 by 2 grid the places come in the order (0,0), (1,0), (0,1),
    // (1,1), and the fifth call returns nextSuccessor.
    if (++counterX >= CntX) {
        counterX = 0;
        ++counterY;
    }
    return bodySuccessor;
}

std::string CommandMatrix::ToString() {
    char line[1024];
    std::snprintf(line, sizeof(line),
                  "Command Matrix [%i,%i] A: %s, B: %s, C: %s, Target: %s, cntX: %s, cntY: %s - Pre: %d - Succ: %d %d "
                  "%d",
                  CntX, CntY, varPointA.c_str(), varPointB.c_str(), varPointC.c_str(), varTargetPos.c_str(),
                  varCntX.c_str(), varCntY.c_str(), predecessor, nextSuccessor, bodySuccessor, elseSuccessor);
    return line;
}

// The attribute names match those ReadXML reads. A null stream writes nothing.
void CommandMatrix::WriteXML(std::ofstream* out, int /*commandCount*/) {
    if (out != nullptr) {
        ElementWriter::Line(*out, "Matrix", *this)
            .Int("CntX", CntX)
            .Int("CntY", CntY)
            .Text("VarPointA", varPointA)
            .Text("VarPointB", varPointB)
            .Text("VarPointC", varPointC)
            .Text("VarTargetPos", varTargetPos)
            .Text("VarCntX", varCntX)
            .Text("VarCntY", varCntY)
            .End(*this);
    }
}
