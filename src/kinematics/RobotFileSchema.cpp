#include "kinematics/RobotFileSchema.h"

#include "core/LogSingleton.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <initializer_list>

namespace RobotFile {

namespace {

using Names = std::initializer_list<const char*>;

std::vector<Attribute> Optional(Names names) {
    std::vector<Attribute> out;
    for (const char* n : names) out.push_back({n, Need::Optional, -1});
    return out;
}

std::vector<Attribute> Required(Names names) {
    std::vector<Attribute> out;
    for (const char* n : names) out.push_back({n, Need::Required, -1});
    return out;
}

std::vector<Attribute> operator+(std::vector<Attribute> a, const std::vector<Attribute>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// name(1) .. name(count), e.g. "A1Min"; the first required is joint 0 when needed per joint.
std::vector<Attribute> Numbered(const char* format, int count, Need need) {
    std::vector<Attribute> out;
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, format, i + 1);
        out.push_back({name, need, need == Need::PerJoint ? i : -1});
    }
    return out;
}

// Same, counted from 0 ("AJJA0").
std::vector<Attribute> NumberedFromZero(const char* format, int count) {
    std::vector<Attribute> out;
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, format, i);
        out.push_back({name, Need::Optional, -1});
    }
    return out;
}

// Joint limits and the velocity tables, which every type with a robot ini reader reads.
std::vector<Element> LimitsAndVelocities() {
    std::vector<Attribute> limits;
    for (int i = 0; i < 6; ++i) {
        const std::string a = "A" + std::to_string(i + 1);
        limits.push_back({a + "Min", Need::PerJoint, i});
        limits.push_back({a + "Max", Need::PerJoint, i});
    }
    return {
        {"SoftwareMinMax", limits},
        {"JointVelocities", Numbered("A%d", 9, Need::PerJoint)},
        {"JointAccelerations", Numbered("A%d", 9, Need::PerJoint)},
        {"JointAccelerationIncs", Numbered("A%d", 9, Need::PerJoint)},
        {"CartVelocities", Required({"VelTrans", "VelOri"})},
        {"CartAccelerations", Required({"AccLin", "AccLinInc", "AccOri", "AccOriInc"})},
    };
}

// Manufacturer offsets and directions: zOffset lifts the base frame.
Element ManufacturerJointConfig() {
    std::vector<Attribute> attributes = Required({"zOffset"});
    for (int i = 0; i < 6; ++i) attributes.push_back({"A" + std::to_string(i + 1) + "Offset", Need::PerJoint, i});
    for (int i = 0; i < 6; ++i) attributes.push_back({"A" + std::to_string(i + 1) + "Dir", Need::PerJoint, i});
    return {"ManufacturerJointConfig", attributes};
}

// What the robot master and the protocols read, whatever the robot type.
std::vector<Element> CommonElements() {
    return {
        {"BusConfiguration", Required({"Protocol", "CycleTimeMS", "GapMS"}) +
                                 Optional({"TimingMode", "PreciseTiming", "SyncGapMS", "UsePDOs", "AllowAlienMessages",
                                           "CanDumpSize"})},
        {"BusConfiguration/Joints", Required({"NrOfJoints"})},
        {"BusConfiguration/JointN",
         Required({"ID", "GearScale", "GearZero"}) +
             std::vector<Attribute>{{"GearPlay", Need::Backlash, -1}, {"GearPlayInc", Need::Backlash, -1}} +
             Optional({"TempScale", "TempZero", "CurrentScale", "CurrentZero", "FollowingError", "InPosition"})},
        {"Referencing", Optional({"Mandatory", "TimeoutS"})},
        {"Brake", Optional({"Active", "DelayMS", "DOutChannel"})},
        {"EStopMonitoring", Optional({"DInChannel"})},
        {"Belvanto", Optional({"DebugMode", "DisplayPort", "JogBias", "FunctionButtonRefAll", "IgnoreConsistencyCheck"})},
        {"PathGeneration",
         Optional({"Optimize", "SlicingMS", "LookAhead", "GeneratorType", "SmoothDistCart", "SmoothDistJoint"})},
        {"Velocities", Required({"JogCart", "JogOri", "JogJoint"})},
        {"AccelerationJog", Required({"AccelJogJointDegPerSec2", "FastDecelJogJointDegPerSec2", "AccelJogCartMMPerSec2",
                                      "FastDecelJogCartMMPerSec2", "AccelJogCartDegPerSec2",
                                      "FastDecelJogCartDegPerSec2"}) +
                                Optional({"Active"}) + NumberedFromZero("AJJA%d", 6) +
                                NumberedFromZero("AJJE%d", 3) + NumberedFromZero("DJJA%d", 6) +
                                NumberedFromZero("DJJE%d", 3)},
        {"ZeroTorque", Numbered("A%d", 16, Need::Optional)},
    };
}

// One robot type's own part: its "Kinematic" attributes besides "Type" and the elements
// its reader reads besides the common ones.
struct TypeTable {
    std::vector<std::string> types;
    std::vector<Attribute> kinematic;
    std::vector<Element> elements;
};

const std::vector<TypeTable>& TypeTables() {
    static const std::vector<TypeTable> tables = [] {
        const std::vector<Element> limits = LimitsAndVelocities();
        auto with = [&](std::initializer_list<Element> extra) {
            std::vector<Element> all = limits;
            all.insert(all.end(), extra.begin(), extra.end());
            return all;
        };
        const Element singularities{"SINGULARITIES", Required({"Center", "Ellbow"})};
        // The gantries' axis lengths are shown only; their offsets place the base frame.
        const std::vector<Attribute> gantry = Required({"xOffset", "yOffset", "zOffset"}) +
                                              Optional({"lx", "ly", "lz", "dirA1", "dirA2"});
        return std::vector<TypeTable>{
            {{"StandardSixAxisPlus"},
             Required({"lz0", "lx1", "lz1", "lx2", "lx3", "lz3", "lx4", "lx6"}) + Optional({"Wrist"}),
             with({ManufacturerJointConfig(), {"SINGULARITIES", Required({"Wrist", "Center", "Ellbow"})}})},
            {{"JXRPivra4", "JXR3AxisPlane"},
             Required({"lz0", "lz1", "lz2", "lz3", "lz4"}),
             with({ManufacturerJointConfig(), singularities})},
            {{"JXRPivra5"},
             Required({"lz0", "lz1", "lz2", "lz3", "lz4", "lz5", "ly0"}) +
                 Optional({"TCPXDirToFront", "WristRedundancyHandling"}),
             with({ManufacturerJointConfig(), singularities})},
            {{"Cartesian1Axis", "Cartesian3Axis", "Cartesian"}, gantry + Optional({"FourthAxis", "dirA3"}), with({})},
            {{"Cartesian2AxisLine", "Cartesian2AxisPlane"}, gantry, with({})},
            {{"DeltaLinear"},
             Required({"mountZ", "distZ1", "distZ2", "radius1", "radius2", "lengthJoint", "distJoint", "tcpRadius",
                       "tcpHeight"}) +
                 Optional({"FourthAxis"}),
             with({{"Linkage", Required({"MaxAngle"})}})},
            {{"Delta2Linear"},
             Required({"mountZ", "railLUX", "railLUZ", "railLDX", "railLDZ", "railRUX", "railRUZ", "railRDX",
                       "railRDZ", "distStab", "connDepth", "lengthJoint", "tcpLeft", "tcpRight", "tcpHeight"}),
             with({})},
            {{"SCARA-LRRR"},
             Required({"hbase", "distx1", "radius1", "radius2", "radius3", "distz1", "distz2", "distz3"}) +
                 Optional({"FourthAxis"}),
             with({ManufacturerJointConfig()})},
            {{"SCARA-RRLR"},
             Required({"hbase", "distx1", "radius1", "radius2", "radius3"}) + Optional({"FourthAxis"}),
             with({ManufacturerJointConfig()})},
            {{"SCARA-RRR"},
             Required({"hbase", "distx1", "h1", "h2", "h3", "radius1", "radius2", "radius3"}),
             with({ManufacturerJointConfig()})},
            {{"SeparateJointsLinear", "SeparateJoints", "SeparateJointsRotational"}, {}, with({})},
            // Fixed geometry and speeds: nothing but the common elements is read.
            {{"Delta", "JXRSlider"}, {}, {}},
        };
    }();
    return tables;
}

const TypeTable* FindType(const std::string& type) {
    for (const TypeTable& t : TypeTables()) {
        if (std::find(t.types.begin(), t.types.end(), type) != t.types.end()) return &t;
    }
    return nullptr;
}

bool IsVelocityTable(const std::string& name) {
    for (const char* base :
         {"JointVelocities", "JointAccelerations", "JointAccelerationIncs", "CartVelocities", "CartAccelerations"}) {
        if (name == base) return true;
    }
    return false;
}

// "Joint12" -> "JointN", "JointVelocities1" -> "JointVelocities"; other names unchanged.
std::string TableName(const std::string& parent, const std::string& name) {
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])) != 0) --digits;
    const std::string base = name.substr(0, digits);
    if (parent == "BusConfiguration") {
        if (base == "Joint" && digits < name.size()) return "BusConfiguration/JointN";
        return "BusConfiguration/" + name;
    }
    if (digits < name.size() && IsVelocityTable(base)) return base;
    return name;
}

bool Knows(const Element& element, const char* attribute) {
    for (const Attribute& a : element.attributes) {
        if (a.name == attribute) return true;
    }
    return false;
}

bool Needed(const Attribute& a, const std::string& protocol, int jointCount) {
    switch (a.need) {
        case Need::Optional: return false;
        case Need::Required: return true;
        case Need::PerJoint: return a.joint < jointCount;
        case Need::Backlash: return protocol != "JXRCAN";
    }
    return false;
}

struct Checker {
    const std::vector<Element>& elements;
    const std::string& kinematicType;
    const std::string& protocol;
    int jointCount;
    CheckResult result;

    void Visit(const tinyxml2::XMLElement& e, const std::string& parent) {
        const std::string shown = e.Name();
        const RobotFile::Element* table = FindElement(elements, parent.empty() ? shown : parent + "/" + shown);
        if (table == nullptr) {
            ++result.unknown;
            LogSingleton::instance()->addError("robot file: " + shown + " is not read for robot type " +
                                               kinematicType + " (line " + std::to_string(e.GetLineNum()) +
                                               "), ignored");
            return;
        }
        for (const tinyxml2::XMLAttribute* a = e.FirstAttribute(); a != nullptr; a = a->Next()) {
            if (Knows(*table, a->Name())) continue;
            ++result.unknown;
            LogSingleton::instance()->addError("robot file: " + shown + " has an unknown attribute " + a->Name() +
                                               " (line " + std::to_string(a->GetLineNum()) + "), ignored");
        }
        for (const Attribute& a : table->attributes) {
            if (!Needed(a, protocol, jointCount) || e.Attribute(a.name.c_str()) != nullptr) continue;
            ++result.missing;
            LogSingleton::instance()->SeriousFailure(MissingAttributeLine(shown, a.name), kAttributeMissingReason);
        }
    }
};

}  // namespace

std::vector<std::string> KinematicTypes() {
    std::vector<std::string> out;
    for (const TypeTable& t : TypeTables()) out.insert(out.end(), t.types.begin(), t.types.end());
    return out;
}

std::vector<Element> Elements(const std::string& kinematicType) {
    std::vector<Element> all = CommonElements();
    const TypeTable* type = FindType(kinematicType);
    all.push_back({"Kinematic", Required({"Type"}) + (type != nullptr ? type->kinematic : std::vector<Attribute>{})});
    if (type != nullptr) all.insert(all.end(), type->elements.begin(), type->elements.end());
    return all;
}

const Element* FindElement(const std::vector<Element>& elements, const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = TableName(parent, slash == std::string::npos ? path : path.substr(slash + 1));
    for (const Element& e : elements) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

std::string MissingAttributeLine(const std::string& element, const std::string& attribute) {
    return "robot file: " + element + " has no " + attribute;
}

CheckResult Check(const tinyxml2::XMLElement& robot, const std::string& kinematicType, const std::string& protocol,
                  int jointCount) {
    const std::vector<Element> elements = Elements(kinematicType);
    Checker checker{elements, kinematicType, protocol, jointCount, {}};
    for (const tinyxml2::XMLElement* e = robot.FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        checker.Visit(*e, "");
        if (std::string(e->Name()) != "BusConfiguration") continue;
        for (const tinyxml2::XMLElement* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
            checker.Visit(*c, "BusConfiguration");
        }
    }
    return checker.result;
}

}  // namespace RobotFile
