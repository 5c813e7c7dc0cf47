/*
 * Holds one external axis: its number, CAN ID, motion mode, kinematic kind, gear scale, motion
 * limits and placement values. They are read from and written to a project file's "ExternalAxis"
 * element, and text conversions serve both directions and ToString. ReadProjectElement fails only
 * when "Type" is absent. Its numeric attributes go through an XmlNumber::FileNumbers reader bound
 * to the project file's names and failure reason. WriteProjectElement writes "Name" only when one
 * was read, and writes every other field unconditionally.
 */
#include "kinematics/ExternalAxis.h"

#include "core/LogSingleton.h"
#include "core/StringHelper.h"
#include "core/XmlNumber.h"

#include <tinyxml2.h>

#include <algorithm>
#include <sstream>

ExternalAxis::ExternalAxis(int number, const std::string& type, JointMode mode)
    : Number(number), Type(type), MotionMode(mode) {}

ExternalAxis::ExternalAxisKinematic ExternalAxis::KinematicFromString(const std::string& text) {
    // The comparison ignores case, and any other text, including an empty one, gives Dependent:
    // "INDEPENDENT" gives Independent, "free" gives Dependent.
    return StringHelper::ToLower(text) == "independent" ? Independent : Dependent;
}

std::string ExternalAxis::KinematicToString(ExternalAxisKinematic k) {
    return k == Independent ? "Independent" : "Dependent";
}

// The comparison ignores case, and unknown text falls back to Position: "Torque" gives Torque,
// "speed" gives Position.
ExternalAxis::JointMode ExternalAxis::MotionModeFromString(const std::string& text) {
    const std::string lower = StringHelper::ToLower(text);
    if (lower == "velocity") {
        return Velocity;
    }
    if (lower == "torque") {
        return Torque;
    }
    return Position;
}

std::string ExternalAxis::MotionModeToString(JointMode m) {
    switch (m) {
        case Velocity:
            return "Velocity";
        case Torque:
            return "Torque";
        default:
            return "Position";
    }
}

// Velocity adds only its mode, and Position adds its kinematic and Min/Max. Any other mode, such
// as Torque, shows only the two IDs.
std::string ExternalAxis::ToString() const {
    std::ostringstream s;
    s << "ID=" << Number << ", CAN-ID=" << ID;
    if (MotionMode == Velocity) {
        s << ", Mode=Velocity";
    } else if (MotionMode == Position) {
        s << ", Mode=Position, Type=" << KinematicToString(Kinematic) << ", Min=" << Min << ", Max=" << Max;
    }
    return s.str();
}

bool ExternalAxis::ReadProjectElement(const tinyxml2::XMLElement* element) {
    const char* type = element->Attribute("Type");
    // A missing Type ends the read before any other field changes, so the axis keeps all its
    // earlier values.
    if (type == nullptr) {
        LogSingleton::instance()->SeriousFailure(
            "Project: Attribute \"Type\" not found in line \"ExternalAxis\" of project file!",
            "10 .prj file not complete");
        return false;
    }
    Type = type;
    // Backslashes become forward slashes, so "a\b" is stored as "a/b".
    std::replace(Type.begin(), Type.end(), '\\', '/');

    // hasName records that the file gave a name, which decides whether WriteProjectElement writes
    // one back.
    if (const char* n = element->Attribute("Name")) {
        name = n;
        hasName = true;
    }
    // Every numeric attribute below is read through this reader, which carries the project file's
    // names and its "5 .prj not valid" reason.
    const XmlNumber::FileNumbers numbers("Project", "project file", "5 .prj not valid");
    numbers.Read(element, "Number", Number);
    if (const char* mode = element->Attribute("MotionMode")) {
        // The project knows velocity and position only; anything else drives by position.
        MotionMode = (StringHelper::ToLower(mode) == "velocity") ? Velocity : Position;
    }
    // An absent Kinematic attribute leaves the current value. A present one uses
    // KinematicFromString, so any unknown word gives Dependent.
    if (const char* kin = element->Attribute("Kinematic")) {
        Kinematic = KinematicFromString(kin);
    }
    numbers.Read(element, "ID", ID);
    numbers.Read(element, "GearScale", GearScale);
    numbers.Read(element, "Min", Min);
    numbers.Read(element, "Max", Max);
    numbers.Read(element, "VelMax", VelMax);
    numbers.Read(element, "Acc", Acc);
    numbers.Read(element, "AccInc", AccInc);
    numbers.Read(element, "DirectionAngleToY", DirectionAngleToY);
    numbers.Read(element, "lz0", lz0);
    numbers.Read(element, "Dir", Dir);
    numbers.Read(element, "Offset", Offset);
    return true;
}

// Each field is written as its current value. Modes and kinematics go out as the words that the
// From-string functions read back.
void ExternalAxis::WriteProjectElement(tinyxml2::XMLElement* element) const {
    if (hasName) {
        element->SetAttribute("Name", name.c_str());
    }
    element->SetAttribute("Type", Type.c_str());
    element->SetAttribute("Kinematic", KinematicToString(Kinematic).c_str());
    // Written for named axes too: nothing else restores these values on the next read.
    element->SetAttribute("Number", Number);
    element->SetAttribute("ID", ID);
    element->SetAttribute("MotionMode", MotionModeToString(MotionMode).c_str());
    element->SetAttribute("GearScale", GearScale);
    element->SetAttribute("Min", Min);
    element->SetAttribute("Max", Max);
    element->SetAttribute("VelMax", VelMax);
    element->SetAttribute("Acc", Acc);
    element->SetAttribute("AccInc", AccInc);
    element->SetAttribute("DirectionAngleToY", DirectionAngleToY);
    element->SetAttribute("lz0", lz0);
    element->SetAttribute("Dir", Dir);
    element->SetAttribute("Offset", Offset);
}
