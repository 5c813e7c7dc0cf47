/*
 * Sets the velocity of one of the three external axes, chosen by Joint 0 to 2, in state's jointVel
 * at index 6 + Joint. The value is clamped to that axis's maximum when it is applied. ReadXML
 * reads all four numbers and refuses non-finite velocities and joint numbers out of range.
 * Interpolate applies the velocity and continues, while InterpolateLogic continues without
 * touching the state.
 */
#include "program/CommandSetVelocity.h"

#include "ElementWriter.h"
#include "NumberAttribute.h"
#include "core/LogSingleton.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

CommandSetVelocity::CommandSetVelocity() { className = "CommandSetVelocity"; }

void CommandSetVelocity::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    // Each missing or unreadable attribute invalidates the element; reading goes on. One
    // that is there but unusable is named, so that the refusal says which.
    LogSingleton* log = LogSingleton::instance();
    valid = true;
    int nr = 0;
    int joint = 0;
    float vel = 0.0f;
    float acc = 0.0f;
    // Each attribute keeps its initial value when it is missing. Reading continues after a
    // failure, so every bad attribute is reported.
    const auto read = [&](const char* name, auto* value) {
        const tinyxml2::XMLError result = NumberAttribute::Query(*element, name, value);
        if (result == tinyxml2::XML_WRONG_ATTRIBUTE_TYPE) {
            log->addError(std::string("Error: Could not read SetVelocity command: ") +
                          XMLAttribParseException(name).what());
        }
        if (result != tinyxml2::XML_SUCCESS) {
            valid = false;
        }
    };
    read("Nr", &nr);
    read("Joint", &joint);
    read("Vel", &vel);
    read("Acc", &acc);
    // For example, a value such as "inf" can parse successfully, so finiteness is checked
    // separately and the velocity is reset to 0.
    if (!std::isfinite(vel)) {
        valid = false;
        vel = 0.0f;
        log->addError("Error: Could not read SetVelocity command: Attribute 'Vel' is not a finite number");
    }
    // An out-of-range joint returns before anything is stored, so the previous fields stay as they
    // were.
    if (joint < 0 || joint > 2) {
        valid = false;
        LogSingleton::instance()->addFormat("Error: Could not read SetVelocity command: %s", "invalid joint number");
        return;
    }
    externalAxis = joint;
    velRotation = vel;
    accPercent = acc;
    if (!quiet) {
        LogSingleton::instance()->addFormat("   Nr. %d: SetVelocity joint %d vel %0.1f acc %0.1f", nr, externalAxis,
                                            static_cast<double>(velRotation), static_cast<double>(accPercent));
    }
}

void CommandSetVelocity::WriteXML(std::ofstream* out, int /*commandCount*/) {
    LogSingleton::instance()->addConsole("****************** Writing Set Velocity*********************");
    if (out == nullptr) {
        return;
    }
    // The velocity as programmed: the axis maximum applies where it is set.
    ElementWriter::Line(*out, "SetVel", *this)
        .Int("Joint", externalAxis)
        .Number("Vel", velRotation)
        .Number("Acc", accPercent)
        .End(*this);
}

// Taking fabs of the limit keeps the clamp range well formed. For example, -300 against a maximum
// of 200 becomes -200.
int CommandSetVelocity::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state) {
    if (externalAxis >= 0 && externalAxis <= 2) {
        const float limit = std::fabs(jointMaxVelocity[6 + externalAxis]);
        state->jointVel[6 + externalAxis] = std::clamp(velRotation, -limit, limit);
    }
    return nextSuccessor;
}

int CommandSetVelocity::InterpolateLogic(int /*cycleMs*/, float /*overridePercent*/,
                                         DataTypes::RobotState* /*state*/) {
    return nextSuccessor;
}
