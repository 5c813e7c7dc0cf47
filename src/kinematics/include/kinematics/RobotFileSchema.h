#pragma once

// The robot file's elements and the attributes the controller knows in each of them: one
// table per element (the "Kinematic" element one per robot type, since its attributes are
// the type's geometry). The readers of the kinematics, the protocols and the robot master
// take their values from the file; these tables say which attributes exist and which must
// be given wherever their element is, so that a typo never leaves a limit, a speed or a
// length at a built-in default without a word.
//
// An attribute that a reader starts to read goes into its element's table here; a page that
// describes the robot file is checked against these tables.

#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

namespace RobotFile {

// The serious failure reason of a required attribute that is missing.
inline constexpr char kAttributeMissingReason[] = "39 Robot Ini attribute missing";
// The reasons of a value or element that is there but not usable: in "BusConfiguration" and
// its elements the protocol's, elsewhere the kinematic's.
inline constexpr char kBusNotValidReason[] = "62 Protocol Ini file not valid";
inline constexpr char kRobotNotValidReason[] = "52 Robot Ini not valid";
// The longest robot-loop period ("CycleTimeMS"): the period bounds how long a stop, a stall
// check and the exit wait.
inline constexpr int kLongestCycleMs = 100;
// At most this many lines about unknown attributes and elements; the rest are counted in one
// line, so that a file full of them does not push the start-up lines out of the log.
inline constexpr int kUnknownLinesShown = 20;

// How an attribute must be given where its element is present.
enum class Need {
    Optional,
    Required,
    // Required for the robot's joints: the attribute's joint is below the kinematic's joint
    // count.
    PerJoint,
    // Required by the protocols that compensate backlash (every one but "JXRCAN").
    Backlash,
};

// What an attribute's text must be where it is given.
enum class Kind {
    Text,       // words or flags: read by their readers
    Number,     // a finite decimal number, the whole text
    Integer,    // a whole decimal number ("4.5", "4e1" and "0x1A" are not)
    NonZero,    // a Number other than 0
    Direction,  // 1 or -1
    Triple,     // three Numbers separated by blanks
};

struct Attribute {
    std::string name;
    Need need = Need::Optional;
    int joint = -1;  // 0-based joint of a per-joint attribute
    Kind kind = Kind::Number;
    // The range a Number or Integer must be within, both ends included.
    double min = -1e300;
    double max = 1e300;
};

struct Element {
    // As written in the file, below the root "Robot"; "BusConfiguration/Joints" and
    // "BusConfiguration/JointN" (Joint0 .. Joint15) are the bus elements. The velocity
    // tables ("JointVelocities" ... "CartAccelerations") may carry a velocity-set number
    // ("JointVelocities1").
    std::string name;
    std::vector<Attribute> attributes;
};

// The robot types that have tables (every type string the kinematic factory knows but
// "Parallel2Axis", which builds no kinematic).
std::vector<std::string> KinematicTypes();

// The elements a robot of this type is read with, with their attributes. An unknown type
// gets the elements every type shares.
std::vector<Element> Elements(const std::string& kinematicType);

// The table of one element as written in the file ("Joint3" finds "BusConfiguration/JointN",
// "JointVelocities2" finds "JointVelocities"); nullptr for an element this type does not read.
const Element* FindElement(const std::vector<Element>& elements, const std::string& path);

// "robot file: <element> has no <attribute>"
std::string MissingAttributeLine(const std::string& element, const std::string& attribute);

struct CheckResult {
    int missing = 0;  // required attributes not given (each a serious failure)
    int unknown = 0;  // attributes and elements the tables do not know (each a warning)
    int invalid = 0;  // values, repeated elements and pairs the rules refuse (each a serious failure)
};

// Checks the elements present below robot against the tables of kinematicType, for a
// kinematic of jointCount joints on the named protocol:
//  - each required attribute that is missing logs "robot file: <element> has no <attribute>"
//    and sets kAttributeMissingReason with operation mode 1;
//  - each attribute the element does not know logs
//    "robot file: <element> has an unknown attribute <name> (line <n>), ignored", and each
//    element this type does not read "robot file: <element> is not read for robot type
//    <type> (line <n>), ignored".
//  - each value that is not of its attribute's kind or not within its range logs
//    "robot file: <element> <attribute>="<value>" (line <n>) <why>", an element given twice
//    "robot file: <element> is given twice (lines <a> and <b>), only the first is read", and a
//    joint whose minimum is above its maximum "robot file: SoftwareMinMax A<j>Min="<min>" is
//    above A<j>Max="<max>" (line <n>)"; each sets kBusNotValidReason (BusConfiguration) or
//    kRobotNotValidReason with operation mode 1;
//  - past kUnknownLinesShown unknown ones, "robot file: <n> more unknown attributes and elements,
//    ignored" stands for the rest.
// A missing element is its reader's to report.
CheckResult Check(const tinyxml2::XMLElement& robot, const std::string& kinematicType, const std::string& protocol,
                  int jointCount);

}  // namespace RobotFile
