/*
 * A simulated camera that reports a fixed target pose from the project XML, with no connection or
 * thread. Read fills position, orientation and the image flag, and Write emits the same
 * attributes. GetTargetPos returns the stored pose with each angle folded toward -180..180.
 */
#include "vision/CameraSimulated.h"

#include "core/LogSingleton.h"
#include "core/XmlNumber.h"

#include <tinyxml2.h>

#include <cstdio>

namespace Camera {

namespace {

// Folds by one turn: 190 becomes -170 and -200 becomes 160.
float Normalised(float angle) {
    if (angle > 180.0f) angle -= 360.0f;
    if (angle < -180.0f) angle += 360.0f;
    return angle;
}

}  // namespace

CameraSimulated::CameraSimulated(const std::string& name) : CameraInterface(TYPE_ID, name) {}

CameraSimulated::~CameraSimulated() { Stop(); }

void CameraSimulated::Start() {}

// Start does nothing, so Stop only clears the running flag.
void CameraSimulated::Stop() { running.store(false); }

bool CameraSimulated::GetTargetPos(DataTypes::Vector3& pos, DataTypes::Vector3& ori, int& modelOut) const {
    pos = position;
    ori = DataTypes::Vector3(Normalised(orientation.x), Normalised(orientation.y), Normalised(orientation.z));
    modelOut = model;
    // Always succeeds, whatever was configured.
    return true;
}

int CameraSimulated::Read(tinyxml2::XMLElement& element) {
    LogSingleton* log = LogSingleton::instance();
    log->add("Camera Sim: Loading configuration");
    if (const char* v = element.Attribute("Name")) name = v;
    const XmlNumber::FileNumbers numbers = ProjectNumbers();
    numbers.Read(&element, "X", position.x);
    numbers.Read(&element, "Y", position.y);
    numbers.Read(&element, "Z", position.z);
    numbers.Read(&element, "A", orientation.x);
    numbers.Read(&element, "B", orientation.y);
    numbers.Read(&element, "C", orientation.z);
    if (const char* v = element.Attribute("ImageEnabled")) {
        // An integer (non-zero is true) or "true"/"false" in any case; anything else keeps it.
        int number = 0;
        const std::string text = toLower(v);
        // An integer such as 0 or 2 decides first. Otherwise the lower-cased text decides, so the
        // "True"/"False" that Write emits reads back.
        if (XmlNumber::Query(element, "ImageEnabled", number) == XmlNumber::Status::Finite) {
            imageFlag = number != 0;
        } else if (text == "true" || text == "false") {
            imageFlag = text == "true";
        }
    }
    log->add("Camera Simulated '" + name + "': Configuration loaded: Pos=" + position.ToString() +
             " Ori=" + orientation.ToString());
    // The number reads are not checked, so this always returns 0.
    return 0;
}

tinyxml2::XMLElement* CameraSimulated::Write(tinyxml2::XMLDocument& doc) {
    tinyxml2::XMLElement* element = doc.NewElement("HwCamera");
    element->SetAttribute("Type", typeId.c_str());
    element->SetAttribute("Name", name.c_str());
    element->SetAttribute("X", position.x);
    element->SetAttribute("Y", position.y);
    element->SetAttribute("Z", position.z);
    element->SetAttribute("A", orientation.x);
    element->SetAttribute("B", orientation.y);
    element->SetAttribute("C", orientation.z);
    element->SetAttribute("ImageEnabled", imageFlag ? "True" : "False");
    return element;
}

std::string CameraSimulated::GetHVPConfigString(int count) const {
    char line[512];
    // A line longer than the 512-byte buffer is cut off by snprintf.
    std::snprintf(line, sizeof(line), "CONFIG Camera %d %s %s", count, typeId.c_str(), name.c_str());
    return line;
}

}  // namespace Camera
