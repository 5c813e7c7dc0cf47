/*
 * Reads a joint's gear settings from the robot ini XML, checks them, and turns a failed check into
 * a log line; it also turns a bit-flag error code into long and short texts. ReadJXRJointGear
 * stops at the first attribute that fails and returns which one. JXRJointGearFaultLine maps that
 * fault to a line about the value found, or to a fixed "not found" line when UnusableLine returns
 * nothing.
 */
#include "hardware/HardwareProtocolJXRCommon.h"

#include "core/LogSingleton.h"
#include "core/XmlNumber.h"

#include <tinyxml2.h>


namespace Hardware {

// Each table entry whose bit is set in code appends both its texts in table order, with no
// separator. If no bit matches, including code 0, "no error" and "NoError" are appended instead.
void AppendJXRErrorTexts(const JXRErrorBitText* table, std::size_t count, int code, std::string& text,
                         std::string& shortText) {
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) {
        const JXRErrorBitText& e = table[i];
        if ((code & e.bit) != 0) {
            text.append(e.text);
            shortText.append(e.shortText);
            any = true;
        }
    }
    if (!any) {
        text.append("no error");
        shortText.append("NoError");
    }
}

namespace {

// Per fault: the attribute name, why its value is unusable, and the line used when UnusableLine
// gives nothing.
struct GearAttribute {
    const char* name;
    const char* why;
    const char* missingLine;
};

// Indexed by JXRJointGearFault.
const GearAttribute kGearAttributes[] = {
    {nullptr, nullptr, nullptr},
    {"ID", "is no CAN ID", "ProtocolJXRCAN: joint ID not found!"},
    {"GearScale", "is not a finite number other than 0", "ProtocolJXRCAN: joint GearScale not found!"},
    {"GearZero", "is not a finite number", "ProtocolJXRCAN: joint GearZero not found!"},
};

}  // namespace

JXRJointGearFault ReadJXRJointGear(const tinyxml2::XMLElement& joint, int maxCanId, jointData& record) {
    int id = -1;
    // The ID must be finite and lie in 1..maxCanId. Fields are stored only as each check passes,
    // so a fault can leave the record partly filled.
    if (XmlNumber::Query(joint, "ID", id) != XmlNumber::Status::Finite || id < 1 || id > maxCanId) {
        return JXRJointGearFault::Id;
    }
    record.canId = id;
    float value = 0.0f;
    // A scale of 0 would turn every answer into a division by zero.
    if (!XmlNumber::ReadFinite(joint, "GearScale", value) || value == 0.0f) {
        return JXRJointGearFault::GearScale;
    }
    record.GearScale = value;
    if (!XmlNumber::ReadFinite(joint, "GearZero", value)) {
        return JXRJointGearFault::GearZero;
    }
    record.GearZero = value;
    return JXRJointGearFault::None;
}

void ReadJXRJointFloat(const tinyxml2::XMLElement& joint, const char* attribute, float fallback, const char* owner,
                       float& value) {
    float read = 0.0f;
    if (XmlNumber::ReadFinite(joint, attribute, read)) {
        value = read;
        return;
    }
    // A missing or non-finite attribute gives the fallback, never a partial read.
    value = fallback;
    XmlNumber::ReportUnusable(owner, "robot ini file", joint, attribute, "is not a finite number, default kept");
}

std::string JXRJointGearFaultLine(JXRJointGearFault fault, const tinyxml2::XMLElement& joint) {
    if (fault == JXRJointGearFault::None) return {};
    // The fault's integer value indexes kGearAttributes; slot 0 matches None and is never reached
    // here.
    const GearAttribute& a = kGearAttributes[static_cast<int>(fault)];
    const std::string present = XmlNumber::UnusableLine("ProtocolJXRCAN", "robot ini file", joint, a.name, a.why);
    return present.empty() ? a.missingLine : present;
}

}  // namespace Hardware
