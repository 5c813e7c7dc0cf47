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

struct Attribute {
    std::string name;
    Need need = Need::Optional;
    int joint = -1;  // 0-based joint of a per-joint attribute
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
};

// Checks the elements present below robot against the tables of kinematicType, for a
// kinematic of jointCount joints on the named protocol:
//  - each required attribute that is missing logs "robot file: <element> has no <attribute>"
//    and sets kAttributeMissingReason with operation mode 1;
//  - each attribute the element does not know logs
//    "robot file: <element> has an unknown attribute <name> (line <n>), ignored", and each
//    element this type does not read "robot file: <element> is not read for robot type
//    <type> (line <n>), ignored".
// A missing element is its reader's to report, and a value that is not a number too.
CheckResult Check(const tinyxml2::XMLElement& robot, const std::string& kinematicType, const std::string& protocol,
                  int jointCount);

}  // namespace RobotFile
