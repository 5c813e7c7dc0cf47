/*
 * Describes which elements and attributes a robot file may hold for each kinematic type, and
 * checks a parsed file against that description. Small builders (Optional, Required,
 * OptionalTexts, Ruled, Numbered) assemble attribute lists. These form the elements common to
 * every type plus each type's own "Kinematic" attributes and extra elements, built once in
 * TypeTables. Check builds the list for one type and visits each top-level element and each child
 * of BusConfiguration. Unknown names are logged as errors, up to a cap. Unusable values and
 * duplicate elements are logged as serious failures and counted invalid, and absent needed
 * attributes are counted missing.
 */
#include "kinematics/RobotFileSchema.h"

#include "core/LogSingleton.h"
#include "core/XmlNumber.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <sstream>

namespace RobotFile {

namespace {

using Names = std::initializer_list<const char*>;

// Each entry starts as Need::Optional with joint -1 and the Attribute's default kind and range.
// Ruled or a later loop changes them where needed.
std::vector<Attribute> Optional(Names names) {
    std::vector<Attribute> out;
    for (const char* n : names) out.push_back({n, Need::Optional, -1});
    return out;
}

// This builds the same list as Optional, except that each entry is Need::Required and so is needed
// whatever the protocol or joint count.
std::vector<Attribute> Required(Names names) {
    std::vector<Attribute> out;
    for (const char* n : names) out.push_back({n, Need::Required, -1});
    return out;
}

// Flags and words: their readers read them.
std::vector<Attribute> OptionalTexts(Names names) {
    // Kind::Text makes Unusable accept any value, so the check reports these only when they are
    // unknown or missing.
    std::vector<Attribute> out = Optional(names);
    for (Attribute& a : out) a.kind = Kind::Text;
    return out;
}

// The attribute name of these as kind, within min..max.
std::vector<Attribute> Ruled(std::vector<Attribute> attributes, const char* name, Kind kind, double min = -1e300,
                             double max = 1e300) {
    // The list arrives by value and the changed copy is returned, which is why calls chain as bus
    // = Ruled(bus, ...). Every entry of that name changes, and an absent name changes nothing. The
    // default bounds of ±1e300 act as no bound.
    for (Attribute& a : attributes) {
        if (a.name != name) continue;
        a.kind = kind;
        a.min = min;
        a.max = max;
    }
    return attributes;
}

// Entries of b follow those of a in order, so Find returns the earlier entry when a name appears
// in both.
std::vector<Attribute> operator+(std::vector<Attribute> a, const std::vector<Attribute>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// name(1) .. name(count), e.g. "A1Min"; the first required is joint 0 when needed per joint.
std::vector<Attribute> Numbered(const char* format, int count, Need need) {
    // Numbered("A%d", 9, PerJoint) gives A1..A9 with joints 0..8, so with jointCount 6 only A1..A6
    // are needed.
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
    // NumberedFromZero("AJJA%d", 6) gives AJJA0..AJJA5, and each one is optional.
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
    // SoftwareMinMax covers six joints, each pair needed when its joint index is below jointCount,
    // while the joint velocity tables list nine.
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
    // zOffset is needed for every joint count. A<n>Offset and A<n>Dir are needed per joint, and
    // each Dir must be 1 or -1 through Kind::Direction.
    std::vector<Attribute> attributes = Required({"zOffset"});
    for (int i = 0; i < 6; ++i) attributes.push_back({"A" + std::to_string(i + 1) + "Offset", Need::PerJoint, i});
    for (int i = 0; i < 6; ++i) {
        attributes.push_back({"A" + std::to_string(i + 1) + "Dir", Need::PerJoint, i, Kind::Direction});
    }
    return {"ManufacturerJointConfig", attributes};
}

// What the robot master and the protocols read, whatever the robot type.
std::vector<Element> CommonElements() {
    // The three required bus attributes are needed even when the protocol ignores one of them. The
    // rules below give each one its kind and range.
    std::vector<Attribute> bus = Required({"Protocol", "CycleTimeMS", "GapMS"}) +
                                 Optional({"TimingMode", "SyncGapMS", "CanDumpSize"}) +
                                 OptionalTexts({"PreciseTiming", "UsePDOs", "AllowAlienMessages"});
    bus = Ruled(bus, "Protocol", Kind::Text);
    bus = Ruled(bus, "CycleTimeMS", Kind::Integer, 1, kLongestCycleMs);
    bus = Ruled(bus, "GapMS", Kind::Number, 0, 100);
    bus = Ruled(bus, "SyncGapMS", Kind::Number, 0, 100);
    bus = Ruled(bus, "TimingMode", Kind::Integer, 0, 2);
    bus = Ruled(bus, "CanDumpSize", Kind::Integer, 0, 100000);
    // GearPlay and GearPlayInc use Need::Backlash: Needed requires them for every protocol except
    // "JXRCAN".
    std::vector<Attribute> joint =
        Required({"ID", "GearScale", "GearZero"}) +
        std::vector<Attribute>{{"GearPlay", Need::Backlash, -1}, {"GearPlayInc", Need::Backlash, -1}} +
        Optional({"TempScale", "TempZero", "CurrentScale", "CurrentZero", "FollowingError", "InPosition"});
    // The protocols check the ID against their own range and the other modules' IDs.
    joint = Ruled(joint, "ID", Kind::Integer);
    joint = Ruled(joint, "GearScale", Kind::NonZero);
    // DelayMS must be a whole 0..60000, and DOutChannel a whole -1..63.
    std::vector<Attribute> brake = Ruled(OptionalTexts({"Active"}) + Optional({"DelayMS", "DOutChannel"}), "DelayMS",
                                         Kind::Integer, 0, 60000);
    brake = Ruled(brake, "DOutChannel", Kind::Integer, -1, 63);
    std::vector<Attribute> app = OptionalTexts({"DebugMode", "DisplayPort", "FunctionButtonRefAll",
                                                "IgnoreConsistencyCheck"}) +
                                 Optional({"JogBias"});
    app = Ruled(app, "JogBias", Kind::Integer, 0, 1000);
    std::vector<Attribute> path = OptionalTexts({"Optimize", "GeneratorType"}) +
                                  Optional({"SlicingMS", "LookAhead", "SmoothDistCart", "SmoothDistJoint"});
    path = Ruled(path, "SlicingMS", Kind::Integer, 1, 1000);
    path = Ruled(path, "LookAhead", Kind::Integer, 0, 1000);
    path = Ruled(path, "SmoothDistCart", Kind::Number, 0);
    path = Ruled(path, "SmoothDistJoint", Kind::Number, 0);
    // Sixteen optional entries A1..A16, each accepted as any text.
    std::vector<Attribute> zeroTorque = Numbered("A%d", 16, Need::Optional);
    for (Attribute& a : zeroTorque) a.kind = Kind::Text;
    // "BusConfiguration/JointN" is the single table that TableName maps Joint1, Joint2 and so on
    // to, and NrOfJoints must be a whole 0..6.
    return {
        {"BusConfiguration", bus},
        {"BusConfiguration/Joints", Ruled(Required({"NrOfJoints"}), "NrOfJoints", Kind::Integer, 0, 6)},
        {"BusConfiguration/JointN", joint},
        {"Referencing", OptionalTexts({"Mandatory"}) + Optional({"TimeoutS"})},
        {"Brake", brake},
        {"EStopMonitoring", Ruled(Optional({"DInChannel"}), "DInChannel", Kind::Integer, -1, 63)},
        {"Belvanto", app},
        {"PathGeneration", path},
        {"Velocities", Required({"JogCart", "JogOri", "JogJoint"})},
        {"AccelerationJog", Required({"AccelJogJointDegPerSec2", "FastDecelJogJointDegPerSec2", "AccelJogCartMMPerSec2",
                                      "FastDecelJogCartMMPerSec2", "AccelJogCartDegPerSec2",
                                      "FastDecelJogCartDegPerSec2"}) +
                                OptionalTexts({"Active"}) + NumberedFromZero("AJJA%d", 6) +
                                NumberedFromZero("AJJE%d", 3) + NumberedFromZero("DJJA%d", 6) +
                                NumberedFromZero("DJJE%d", 3)},
        {"ZeroTorque", zeroTorque},
    };
}

// One robot type's own part: its "Kinematic" attributes besides "Type" and the elements
// its reader reads besides the common ones.
struct TypeTable {
    std::vector<std::string> types;
    std::vector<Attribute> kinematic;
    std::vector<Element> elements;
};

// The tables are built once, on the first call, as a function-local static. Later calls return the
// same vector, so the pointers FindType hands out stay valid.
const std::vector<TypeTable>& TypeTables() {
    static const std::vector<TypeTable> tables = [] {
        const std::vector<Element> limits = LimitsAndVelocities();
        // The returned list copies the common limit and velocity elements, then appends the type's
        // own extras.
        auto with = [&](std::initializer_list<Element> extra) {
            std::vector<Element> all = limits;
            all.insert(all.end(), extra.begin(), extra.end());
            return all;
        };
        const Element singularities{"SINGULARITIES", Required({"Center", "Ellbow"})};
        // The gantries' axis lengths are shown only; their offsets place the base frame.
        std::vector<Attribute> gantry = Required({"xOffset", "yOffset", "zOffset"}) +
                                        Optional({"lx", "ly", "lz", "dirA1", "dirA2"});
        // dirA1 and dirA2 (and dirA3 below) must each be exactly three finite numbers.
        gantry = Ruled(Ruled(gantry, "dirA1", Kind::Triple), "dirA2", Kind::Triple);
        return std::vector<TypeTable>{
            {{"StandardSixAxisPlus"},
             Required({"lz0", "lx1", "lz1", "lx2", "lx3", "lz3", "lx4", "lx6"}) + OptionalTexts({"Wrist"}),
             with({ManufacturerJointConfig(), {"SINGULARITIES", Required({"Wrist", "Center", "Ellbow"})}})},
            {{"JXRPivra4", "JXR3AxisPlane"},
             Required({"lz0", "lz1", "lz2", "lz3", "lz4"}),
             with({ManufacturerJointConfig(), singularities})},
            {{"JXRPivra5"},
             Required({"lz0", "lz1", "lz2", "lz3", "lz4", "lz5", "ly0"}) +
                 OptionalTexts({"TCPXDirToFront", "WristRedundancyHandling"}),
             with({ManufacturerJointConfig(), singularities})},
            {{"Cartesian1Axis", "Cartesian3Axis", "Cartesian"},
             gantry + OptionalTexts({"FourthAxis"}) + Ruled(Optional({"dirA3"}), "dirA3", Kind::Triple),
             with({})},
            {{"Cartesian2AxisLine", "Cartesian2AxisPlane"}, gantry, with({})},
            {{"DeltaLinear"},
             Required({"mountZ", "distZ1", "distZ2", "radius1", "radius2", "lengthJoint", "distJoint", "tcpRadius",
                       "tcpHeight"}) +
                 OptionalTexts({"FourthAxis"}),
             with({{"Linkage", Required({"MaxAngle"})}})},
            {{"Delta2Linear"},
             Required({"mountZ", "railLUX", "railLUZ", "railLDX", "railLDZ", "railRUX", "railRUZ", "railRDX",
                       "railRDZ", "distStab", "connDepth", "lengthJoint", "tcpLeft", "tcpRight", "tcpHeight"}),
             with({})},
            {{"SCARA-LRRR"},
             Required({"hbase", "distx1", "radius1", "radius2", "radius3", "distz1", "distz2", "distz3"}) +
                 OptionalTexts({"FourthAxis"}),
             with({ManufacturerJointConfig()})},
            {{"SCARA-RRLR"},
             Required({"hbase", "distx1", "radius1", "radius2", "radius3"}) + OptionalTexts({"FourthAxis"}),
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

// The search is linear and matches names exactly, case included. An unknown type gives nullptr,
// and Elements then gives its Kinematic element only "Type".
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
    // digits ends up just past the name without its trailing digits: "Joint12" gives digits 5 and
    // base "Joint".
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])) != 0) --digits;
    const std::string base = name.substr(0, digits);
    if (parent == "BusConfiguration") {
        // Only "Joint" followed by digits becomes JointN. "Joints" has no trailing digits and
        // stays "BusConfiguration/Joints", and a bare "Joint" becomes "BusConfiguration/Joint",
        // which no table holds.
        if (base == "Joint" && digits < name.size()) return "BusConfiguration/JointN";
        return "BusConfiguration/" + name;
    }
    // "JointVelocities2" maps to "JointVelocities", while a plain "JointVelocities" already equals
    // its base. A suffix on any other name, such as "Kinematic2", stays and finds no table.
    if (digits < name.size() && IsVelocityTable(base)) return base;
    return name;
}

const Attribute* Find(const Element& element, const char* attribute) {
    for (const Attribute& a : element.attributes) {
        if (a.name == attribute) return &a;
    }
    return nullptr;
}

// PerJoint compares the entry's joint index with the count: A6Min (joint 5) is needed only when
// jointCount is at least 6.
bool Needed(const Attribute& a, const std::string& protocol, int jointCount) {
    switch (a.need) {
        case Need::Optional: return false;
        case Need::Required: return true;
        case Need::PerJoint: return a.joint < jointCount;
        case Need::Backlash: return protocol != "JXRCAN";
    }
    // Control reaches this line only with a Need value that none of the cases names.
    return false;
}

// %g gives compact bounds in messages: 60000 becomes "60000" and 0.5 becomes "0.5".
std::string Shown(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Why text is not a value of attribute a; empty when it is.
std::string Unusable(const Attribute& a, const char* text) {
    if (a.kind == Kind::Text) return "";
    if (a.kind == Kind::Triple) {
        std::istringstream words(text);
        std::string word;
        int count = 0;
        double value = 0.0;
        // "1 0 0" passes. "1 0", "1 0 0 0" and "1 x 0" fail with the same text.
        while (words >> word) {
            if (XmlNumber::Parse(word.c_str(), value) != XmlNumber::Status::Finite) return "is not three numbers";
            ++count;
        }
        return count == 3 ? "" : "is not three numbers";
    }
    double value = 0.0;
    if (a.kind == Kind::Integer) {
        int whole = 0;
        // Whole numbers are parsed as int and then widened, so the range test below is the same
        // for every kind.
        if (XmlNumber::Parse(text, whole) != XmlNumber::Status::Finite) return "is not a whole number";
        value = whole;
    } else {
        const XmlNumber::Status status = XmlNumber::Parse(text, value);
        if (status == XmlNumber::Status::NotFinite) return "is not a finite number";
        if (status != XmlNumber::Status::Finite) return "is not a number";
    }
    // Direction is tested before the range, so "2" reports "is not 1 or -1" and not a range text.
    if (a.kind == Kind::Direction && value != 1.0 && value != -1.0) return "is not 1 or -1";
    if (a.kind == Kind::NonZero && value == 0.0) return "is 0";
    if (value < a.min || value > a.max) {
        // A maximum still at the default means only a lower bound was set: SmoothDistCart "-1"
        // gives "is below 0".
        if (a.max >= 1e300) return "is below " + Shown(a.min);
        return "is not within " + Shown(a.min) + " to " + Shown(a.max);
    }
    return "";
}

// The element list, type and protocol are held by reference to objects Check owns, so a Checker
// lives only within one Check call.
struct Checker {
    const std::vector<Element>& elements;
    const std::string& kinematicType;
    const std::string& protocol;
    int jointCount;
    CheckResult result;
    // The line of each element's first appearance, by the name as written and its parent.
    std::map<std::string, int> firstLines;

    void Invalid(const std::string& line, const std::string& parent, const std::string& name) {
        ++result.invalid;
        // Failures on BusConfiguration or its children use the bus reason, and all others use the
        // robot reason.
        const bool bus = parent == "BusConfiguration" || name == "BusConfiguration";
        LogSingleton::instance()->SeriousFailure(line, bus ? kBusNotValidReason : kRobotNotValidReason);
    }

    void Unknown(const std::string& line) {
        // Every unknown entry is counted, but only the first kUnknownLinesShown are logged. Finish
        // reports the rest in one line.
        if (++result.unknown <= kUnknownLinesShown) LogSingleton::instance()->addError(line);
    }

    void Visit(const tinyxml2::XMLElement& e, const std::string& parent) {
        const std::string shown = e.Name();
        // At the top level the name is looked up as written, after TableName: "JointVelocities2"
        // finds JointVelocities. Under BusConfiguration the parent-qualified path is used.
        const RobotFile::Element* table = FindElement(elements, parent.empty() ? shown : parent + "/" + shown);
        if (table == nullptr) {
            Unknown("robot file: " + shown + " is not read for robot type " + kinematicType + " (line " +
                    std::to_string(e.GetLineNum()) + "), ignored");
            return;
        }
        // The readers take the first of a name: an edit of a second one would never count.
        const auto first = firstLines.emplace(parent + "/" + shown, e.GetLineNum());
        if (!first.second) {
            Invalid("robot file: " + shown + " is given twice (lines " + std::to_string(first.first->second) +
                        " and " + std::to_string(e.GetLineNum()) + "), only the first is read",
                    parent, shown);
        }
        // One element can add several invalid counts, one for each unusable attribute.
        for (const tinyxml2::XMLAttribute* a = e.FirstAttribute(); a != nullptr; a = a->Next()) {
            const Attribute* known = Find(*table, a->Name());
            if (known == nullptr) {
                Unknown("robot file: " + shown + " has an unknown attribute " + a->Name() + " (line " +
                        std::to_string(a->GetLineNum()) + "), ignored");
                continue;
            }
            const std::string why = Unusable(*known, a->Value());
            if (why.empty()) continue;
            Invalid("robot file: " + shown + " " + a->Name() + "=\"" + a->Value() + "\" (line " +
                        std::to_string(a->GetLineNum()) + ") " + why,
                    parent, shown);
        }
        // A needed attribute is missing only when absent, so one present with a bad value counts
        // as invalid and not as missing.
        for (const Attribute& a : table->attributes) {
            if (!Needed(a, protocol, jointCount) || e.Attribute(a.name.c_str()) != nullptr) continue;
            ++result.missing;
            LogSingleton::instance()->SeriousFailure(MissingAttributeLine(shown, a.name), kAttributeMissingReason);
        }
        // The cross check of limits runs only for SoftwareMinMax, after its single values are
        // checked.
        if (table->name == "SoftwareMinMax") CheckMinMax(e);
    }

    // A joint whose minimum is above its maximum has no position it may take.
    void CheckMinMax(const tinyxml2::XMLElement& e) {
        // A pair is skipped when either value is absent or not finite, since those are already
        // counted above. Equal limits pass.
        for (int j = 1; j <= 6; ++j) {
            const std::string minName = "A" + std::to_string(j) + "Min";
            const std::string maxName = "A" + std::to_string(j) + "Max";
            double min = 0.0;
            double max = 0.0;
            if (XmlNumber::Query(e, minName.c_str(), min) != XmlNumber::Status::Finite ||
                XmlNumber::Query(e, maxName.c_str(), max) != XmlNumber::Status::Finite || min <= max) {
                continue;
            }
            // The empty parent sends this failure to the robot reason and not the bus reason.
            Invalid("robot file: SoftwareMinMax " + minName + "=\"" + e.Attribute(minName.c_str()) + "\" is above " +
                        maxName + "=\"" + e.Attribute(maxName.c_str()) + "\" (line " +
                        std::to_string(e.GetLineNum()) + ")",
                    "", "SoftwareMinMax");
        }
    }

    void Finish() {
        // With kUnknownLinesShown + 3 unknown entries, one extra line says "3 more".
        if (result.unknown <= kUnknownLinesShown) return;
        LogSingleton::instance()->addError("robot file: " + std::to_string(result.unknown - kUnknownLinesShown) +
                                           " more unknown attributes and elements, ignored");
    }
};

}  // namespace

// Type names come in table order, with each table's names in their listed order.
std::vector<std::string> KinematicTypes() {
    std::vector<std::string> out;
    for (const TypeTable& t : TypeTables()) out.insert(out.end(), t.types.begin(), t.types.end());
    return out;
}

// The common elements come first, then "Kinematic" with its required Type, then the type's own
// extras. For an unknown type, every Kinematic attribute except Type is reported as unknown.
std::vector<Element> Elements(const std::string& kinematicType) {
    std::vector<Element> all = CommonElements();
    const TypeTable* type = FindType(kinematicType);
    all.push_back({"Kinematic", Ruled(Required({"Type"}), "Type", Kind::Text) +
                                    (type != nullptr ? type->kinematic : std::vector<Attribute>{})});
    if (type != nullptr) all.insert(all.end(), type->elements.begin(), type->elements.end());
    return all;
}

// "BusConfiguration/Joint3" splits into parent "BusConfiguration" and name "Joint3", which
// TableName turns into "BusConfiguration/JointN". A path with no slash has an empty parent.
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
    // The result counts and firstLines start empty for each check.
    Checker checker{elements, kinematicType, protocol, jointCount, {}, {}};
    // Only BusConfiguration's children are visited beyond the top level. Children of any other
    // element are never checked.
    for (const tinyxml2::XMLElement* e = robot.FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        checker.Visit(*e, "");
        if (std::string(e->Name()) != "BusConfiguration") continue;
        for (const tinyxml2::XMLElement* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
            checker.Visit(*c, "BusConfiguration");
        }
    }
    checker.Finish();
    return checker.result;
}

}  // namespace RobotFile
