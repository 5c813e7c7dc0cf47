// Per-node drive parameters from "CANopenParameter.xml" in the robot type's folder.

#include "core/LogSingleton.h"
#include "core/XmlNumber.h"
#include "hardware/HardwareProtocolCANopen.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Hardware {

namespace {

// Base-16 text ("0x" allowed); -1 when missing or not a number.
long HexAttribute(const tinyxml2::XMLElement* element, const char* name) {
    // The whole text must be hexadecimal: "0x1A" parses, while "1A " or "G1" give -1.
    const char* text = element->Attribute(name);
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 16);
    if (end == text || *end != '\0') return -1;
    return value;
}

// Any status other than Finite from XmlNumber::Query, such as a missing attribute, gives -1. That
// value fails the node and size checks below.
int IntAttribute(const tinyxml2::XMLElement* element, const char* name) {
    int value = -1;
    if (XmlNumber::Query(*element, name, value) != XmlNumber::Status::Finite) return -1;
    return value;
}

}  // namespace

// Downloads each valid Parameter element of the robot type's file to its node by SDO and mirrors
// the homing-related ones in the CANopen records. Afterwards it reads those objects back from the
// drives.
void HardwareProtocolCANopen::InitCANopenParameterFile(const std::string& type) {
    LogSingleton* log = LogSingleton::instance();
    if (type.empty()) {
        log->add("CANopen ERROR: Trying to load parameter file but robot type is empty!");
        return;
    }
    const std::string path = log->get_rootPath() + "Data/Robots/" + type + "/CANopenParameter.xml";
    log->add("");
    log->add("CANopen parameter file: " + path);
    // Opening the file first separates a missing file, logged as an error, from one tinyxml2
    // cannot parse, which is reported as a serious failure.
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) {
        log->addError("File " + path + " not available! Aborting read()");
        return;
    }
    std::fclose(probe);
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        log->SeriousFailure("ProtocolCANopen: could not read parameter file correctly: " + path,
                            "80 Could not read CANopen parameters");
        return;
    }
    const tinyxml2::XMLElement* root = doc.FirstChildElement("CANopenParameter");
    if (root == nullptr) {
        log->addError("ProtocolCANopen: line CANopenParameter not found in parameter file!");
        return;
    }
    // Every object sent below is registered, so OnSDOAbort can tell an aborted parameter download
    // from other SDO aborts.
    parameterWatch.Begin();
    for (const tinyxml2::XMLElement* p = root->FirstChildElement("Parameter"); p != nullptr;
         p = p->NextSiblingElement("Parameter")) {
        const int node = IntAttribute(p, "NodeID");
        const char* nameText = p->Attribute("Name");
        const char* label = nameText != nullptr ? nameText : "n/a";
        const long index = HexAttribute(p, "AdressHex");
        const long subindex = HexAttribute(p, "SubAdressHex");
        const int size = IntAttribute(p, "SizeInByte");
        const int value = IntAttribute(p, "ValueDec");
        // Node, index and subindex must fit the SDO frame; anything else would address
        // some other node or object.
        const bool valid = node >= 1 && node <= 127 && index >= 1 && index <= 0xFFFF && subindex >= 0 &&
                           subindex <= 0xFF && (size == 1 || size == 2 || size == 4);
        // Invalid rows are logged and then neither sent nor registered.
        if (!valid) {
            log->addFormat("INVALID Parameter - ID: %d Adr: 0x%04X:0x%02X Size: %d Name: %s Value: %d", node,
                           static_cast<unsigned>(index), static_cast<unsigned>(subindex), size, label, value);
            continue;
        }
        log->addFormat("Parameter - ID: %d Adr: 0x%04X:0x%02X Size: %d Name: %s Value: %d", node,
                       static_cast<unsigned>(index), static_cast<unsigned>(subindex), size, label, value);
        // Registered before the download goes out, so an abort that comes back at once still
        // matches.
        parameterWatch.Add(node, static_cast<int>(index), static_cast<int>(subindex));
        sdo.SendSDO(node, static_cast<int>(index), static_cast<int>(subindex), size, static_cast<unsigned>(value));
        const int recordIndex = NodeRecord(node);
        // Only nodes below 126 that have a record get their values mirrored; the download itself
        // has already been sent either way.
        if (node < 126 && recordIndex >= 0 && recordIndex < kMaxRecords) {
            CANopenRecordData& c = co[static_cast<size_t>(recordIndex)];
            // These copies feed InitJointForHoming, InitJointForHomingSetToZero, CommonPDOStep and
            // EvaluateHoming. The narrowing casts keep only the low bits of the configured value.
            if (index == 0x607C) {
                c.homeOffset = value;
            } else if (index == 0x3243 && subindex == 1) {
                c.homingCaptureMode = static_cast<std::uint32_t>(value);
            } else if (index == 0x3701) {
                c.limitSwitchErrorOptionCode = static_cast<std::int16_t>(value);
            } else if (index == 0x6099 && subindex == 1) {
                c.homingSpeed1 = value;
            } else if (index == 0x6099 && subindex == 2) {
                c.homingSpeed2 = value;
            } else if (index == 0x6098) {
                c.homingMethod = static_cast<std::int8_t>(value);
            }
        }
        // 3 ms between parameter downloads.
        wait(3);
    }
    // Records 0..moduleTotal - dioModuleCount - 1 are asked here. Their answers go through the SDO
    // parser into the same fields, replacing the values copied from the file.
    const int nonDIO = moduleTotal - dioModuleCount;
    for (int i = 0; i < nonDIO; ++i) {
        const int node = joints[static_cast<size_t>(i)].canId;
        sdo.RequestSDO(node, 0x6098, 0);
        wait(5);
        sdo.RequestSDO(node, 0x607C, 0);
        wait(5);
        sdo.RequestSDO(node, 0x6099, 1);
        wait(5);
        sdo.RequestSDO(node, 0x6099, 2);
        wait(5);
        // Firmware-1650 drives are not asked for 0x3701 and 0x3243, matching the writes
        // CommonPDOStep and InitJointForHoming skip for them.
        if (!IsFirmware1650(i)) {
            sdo.RequestSDO(node, 0x3701, 0);
            wait(5);
            sdo.RequestSDO(node, 0x3243, 1);
            wait(5);
        }
    }
    log->add("");
}

// Begin and End bracket one download round. All four functions hold the mutex, so Add and Matches
// can run at the same time without corrupting the list.
void HardwareProtocolCANopen::ParameterDownloadWatch::Begin() {
    std::lock_guard<std::mutex> lock(mutex);
    objects.clear();
    open = true;
}

void HardwareProtocolCANopen::ParameterDownloadWatch::Add(int node, int index, int subindex) {
    std::lock_guard<std::mutex> lock(mutex);
    // The key is node << 24 | index << 8 | subindex. For example, node 3 and object 0x6099:2 give
    // 0x03609902.
    objects.push_back((static_cast<std::uint32_t>(node) << 24) | (static_cast<std::uint32_t>(index) << 8) |
                      static_cast<std::uint32_t>(subindex));
}

void HardwareProtocolCANopen::ParameterDownloadWatch::End() {
    std::lock_guard<std::mutex> lock(mutex);
    objects.clear();
    open = false;
}

bool HardwareProtocolCANopen::ParameterDownloadWatch::Matches(int node, int index, int subindex) const {
    const std::uint32_t key = (static_cast<std::uint32_t>(node) << 24) | (static_cast<std::uint32_t>(index) << 8) |
                              static_cast<std::uint32_t>(subindex);
    std::lock_guard<std::mutex> lock(mutex);
    // Always false outside Begin..End, so aborts outside a round are not counted against the
    // parameters.
    return open && std::find(objects.begin(), objects.end(), key) != objects.end();
}

void HardwareProtocolCANopen::OnSDOAbort(int record, int node, const unsigned char* data) {
    // In an abort frame the object index is little-endian in bytes 1-2, the subindex is in byte 3
    // and the abort code in bytes 4-7.
    const int index = data[1] | (data[2] << 8);
    const int subindex = data[3];
    if (!NonDIO(record) || !parameterWatch.Matches(node, index, subindex)) return;
    const std::uint32_t code = static_cast<std::uint32_t>(data[4]) | (static_cast<std::uint32_t>(data[5]) << 8) |
                               (static_cast<std::uint32_t>(data[6]) << 16) |
                               (static_cast<std::uint32_t>(data[7]) << 24);
    CANopenRecordData& c = co[static_cast<size_t>(record)];
    // Keeps the latest aborted object as index << 8 | subindex, the form RefuseEnable splits for
    // its log line.
    c.parameterAbortObject = (static_cast<std::uint32_t>(index) << 8) | static_cast<std::uint32_t>(subindex);
    c.parameterAbortCode = code;
    const bool earlier = c.parameterAborted.load();
    // parameterAborted, which RefuseEnable checks, is set on every matching abort; the log line is
    // written only on the first.
    c.parameterAborted = true;
    if (earlier) return;  // one line per drive and connect
    LogSingleton::instance()->addFormat(
        "CANopen: Joint %d (node %d) aborted the download of parameter 0x%04X:%02X (abort code 0x%08X): "
        "the drive stays disabled",
        record, node, static_cast<unsigned>(index), static_cast<unsigned>(subindex), static_cast<unsigned>(code));
}

// Returns true, with a log line each time, when this drive record had a parameter download
// aborted. I/O records and drives without an abort are never refused.
bool HardwareProtocolCANopen::RefuseEnable(int record, const char* what) const {
    if (!NonDIO(record) || !co[static_cast<size_t>(record)].parameterAborted.load()) return false;
    const std::uint32_t object = co[static_cast<size_t>(record)].parameterAbortObject.load();
    LogSingleton::instance()->addFormat("CANopen: %s of joint %d (node %d) refused: its parameter 0x%04X:%02X was "
                                        "not accepted",
                                        what, record, joints[static_cast<size_t>(record)].canId, object >> 8,
                                        object & 0xFF);
    return true;
}

}  // namespace Hardware
