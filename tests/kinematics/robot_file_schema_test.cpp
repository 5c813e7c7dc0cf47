// The robot file's attribute tables: every robot type has its own, a file that gives every
// attribute of them passes, and what must be given follows the robot's joints and its
// protocol. A gap is one line and operation mode 1; an unknown name is a warning line.
#include "kinematics/RobotFileSchema.h"

#include "core/LogSingleton.h"
#include "kinematics/RobotKinematic.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A robot file with every element and attribute the tables know for type ("BusConfiguration"
// with its "Joints" and one "Joint0"), each attribute "1" (a direction "1 0 0").
std::string CompleteFile(const std::string& type) {
    std::string bus;
    std::string children;
    std::string rest;
    // Each table entry becomes attributes on one tag: BusConfiguration's own attributes go on its
    // opening tag, its Joints and JointN tables become child elements inside it, and every other
    // element becomes a sibling under Robot.
    for (const RobotFile::Element& e : RobotFile::Elements(type)) {
        std::string attributes;
        for (const RobotFile::Attribute& a : e.attributes) {
            // A Triple attribute gets three space-separated components, so a direction reads "1 0
            // 0"; every other kind gets the single value "1".
            attributes += " " + a.name + (a.kind == RobotFile::Kind::Triple ? "=\"1 0 0\"" : "=\"1\"");
        }
        if (e.name == "BusConfiguration") {
            bus = attributes;
        } else if (e.name == "BusConfiguration/Joints") {
            children += "<Joints" + attributes + "/>";
        } else if (e.name == "BusConfiguration/JointN") {
            // The per-joint table is written once, as Joint0, which the test treats as enough for
            // a complete file at any joint count.
            children += "<Joint0" + attributes + "/>";
        } else {
            rest += "<" + e.name + attributes + "/>\n";
        }
    }
    // For a type whose tables were only BusConfiguration with attribute A and Joints with B, this
    // yields <Robot>, then <BusConfiguration A="1"><Joints B="1"/></BusConfiguration>, then
    // </Robot>.
    return "<Robot>\n<BusConfiguration" + bus + ">" + children + "</BusConfiguration>\n" + rest + "</Robot>\n";
}

// Holds the counts that Check returned, every log line written during it joined into one string,
// and the operation mode read right after it.
struct Checked {
    RobotFile::CheckResult result;
    std::string lines;
    int mode;
};

Checked Check(const std::string& xml, const std::string& type, const std::string& protocol, int joints) {
    tinyxml2::XMLDocument doc;
    // EXPECT rather than ASSERT, so a parse failure is reported and the call goes on; without a
    // Robot element the result keeps its value-initialised counts.
    EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    LogSingleton* log = LogSingleton::instance();
    // The log is a singleton shared by all cases, so the mode is reset first; otherwise a serious
    // failure from an earlier case would still show in the mode read below.
    log->set_opMode(OPMODE_NORMAL);
    TestSupport::LogCapture capture;
    Checked c{};
    if (const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot")) {
        c.result = RobotFile::Check(*robot, type, protocol, joints);
    }
    c.lines = capture.Joined();
    // Read after the check, so it shows whether this check alone raised the mode.
    c.mode = log->get_opMode();
    return c;
}

TEST(RobotFileSchema, EveryRobotTypeHasItsTablesAndAFileGivingAllTheirAttributesPasses) {
    const std::vector<std::string> types = RobotFile::KinematicTypes();
    // These names must each be present in the returned list; the list may also hold types not
    // named here.
    for (const char* known :
         {"StandardSixAxisPlus", "Cartesian1Axis", "Cartesian2AxisLine", "Cartesian2AxisPlane", "Cartesian3Axis",
          "Cartesian", "JXR3AxisPlane", "JXRPivra4", "JXRPivra5", "JXRSlider", "Delta", "DeltaLinear", "Delta2Linear",
          "SCARA-LRRR", "SCARA-RRLR", "SCARA-RRR", "SeparateJointsLinear", "SeparateJoints",
          "SeparateJointsRotational"}) {
        EXPECT_NE(std::find(types.begin(), types.end(), known), types.end()) << known;
    }
    // Lives until the end of the test body, across every Check call made below.
    TestSupport::ScopedFailState keep;
    for (const std::string& type : types) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(RobotKinematic::IsKnownRobotType(type));
        // Each type is checked against three protocols with six joints, so a complete file must
        // pass whatever the protocol or joint count adds to the tables.
        for (const char* protocol : {"JXRCAN", "JXRCANV2", "CANopen_CSP"}) {
            const Checked c = Check(CompleteFile(type), type, protocol, 6);
            EXPECT_EQ(c.result.missing, 0) << c.lines;
            EXPECT_EQ(c.result.unknown, 0) << c.lines;
            EXPECT_EQ(c.mode, OPMODE_NORMAL) << c.lines;
        }
    }
}

TEST(RobotFileSchema, WhatMustBeGivenFollowsTheJointsTheProtocolAndTheType) {
    struct Case {
        const char* name;
        const char* body;  // below <Robot>
        const char* type;
        const char* protocol;
        int joints;
        int missing;
        int unknown;
        std::vector<std::string> lines;
    };
    // Gives limits for axes A1 to A3 only, so a fourth joint makes A4Min and A4Max missing.
    const char* limits3 = "<SoftwareMinMax A1Min=\"-1\" A1Max=\"1\" A2Min=\"-1\" A2Max=\"1\" A3Min=\"-1\" A3Max=\"1\"/>";
    // Joint0 lacks GearPlay and GearPlayInc while Joint12 has them; the protocol argument, not the
    // Protocol attribute "x", decides whether they are needed, and Joint12 beyond the joint count
    // is not reported as unknown.
    const char* joint0 = "<BusConfiguration Protocol=\"x\" CycleTimeMS=\"10\" GapMS=\"0\"><Joint0 ID=\"16\" GearScale=\"1\" "
                         "GearZero=\"0\"/><Joint12 ID=\"17\" GearScale=\"1\" GearZero=\"0\" GearPlay=\"0\" "
                         "GearPlayInc=\"0\"/></BusConfiguration>";
    // Each case gives its expected missing and unknown counts and log lines that must appear. A
    // misspelled attribute such as radius_1 counts twice: once as unknown and once for the radius1
    // it fails to give.
    const Case cases[] = {
        {"limits of three joints", limits3, "Cartesian3Axis", "JXRCANV2", 3, 0, 0, {}},
        {"limits of a fourth joint missing",
         limits3,
         "Cartesian3Axis",
         "JXRCANV2",
         4,
         2,
         0,
         {"robot file: SoftwareMinMax has no A4Min", "robot file: SoftwareMinMax has no A4Max"}},
        {"no backlash on the version 1 protocol", joint0, "Cartesian3Axis", "JXRCAN", 3, 0, 0, {}},
        {"the gap between frames, on every protocol",
         "<BusConfiguration Protocol=\"JXRCAN\" CycleTimeMS=\"10\"/>",
         "Cartesian3Axis",
         "JXRCAN",
         3,
         1,
         0,
         {"robot file: BusConfiguration has no GapMS"}},
        {"backlash on the others",
         joint0,
         "Cartesian3Axis",
         "CANopen_IPO",
         3,
         2,
         0,
         {"robot file: Joint0 has no GearPlay", "robot file: Joint0 has no GearPlayInc"}},
        {"a velocity set",
         "<JointVelocities2 A1=\"10\"/><CartAccelerations1 AccLin=\"1\" AccLinInc=\"1\" AccOri=\"1\"/>",
         "JXRPivra4",
         "JXRCANV2",
         2,
         2,
         0,
         {"robot file: JointVelocities2 has no A2", "robot file: CartAccelerations1 has no AccOriInc"}},
        {"a misspelled element and attribute",
         "<SoftwareMinmax A1Min=\"-1\"/><Velocities JogCart=\"1\" JogOri=\"1\" JogJoint=\"1\" JogJnt=\"1\"/>",
         "JXRPivra4",
         "JXRCANV2",
         4,
         0,
         2,
         {"robot file: SoftwareMinmax is not read for robot type JXRPivra4 (line 1), ignored",
          "robot file: Velocities has an unknown attribute JogJnt (line 1), ignored"}},
        {"an element of another type",
         "<SINGULARITIES Center=\"1\" Ellbow=\"1\"/><Linkage MaxAngle=\"30\"/>",
         "SCARA-LRRR",
         "JXRCANV2",
         4,
         0,
         2,
         {"robot file: SINGULARITIES is not read for robot type SCARA-LRRR (line 1), ignored",
          "robot file: Linkage is not read for robot type SCARA-LRRR (line 1), ignored"}},
        {"the SCARA's geometry",
         "<Kinematic Type=\"SCARA-RRR\" hbase=\"1\" distx1=\"1\" h1=\"1\" h2=\"1\" h3=\"1\" radius_1=\"1\" radius2=\"1\" "
         "radius3=\"1\"/>",
         "SCARA-RRR",
         "JXRCANV2",
         3,
         1,
         1,
         {"robot file: Kinematic has no radius1", "robot file: Kinematic has an unknown attribute radius_1 (line 1), "
                                                  "ignored"}},
    };
    TestSupport::ScopedFailState keep;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Checked checked =
            Check(std::string("<Robot>") + c.body + "</Robot>", c.type, c.protocol, c.joints);
        EXPECT_EQ(checked.result.missing, c.missing) << checked.lines;
        EXPECT_EQ(checked.result.unknown, c.unknown) << checked.lines;
        // Only missing attributes raise the mode to serious failure; unknown names log a warning
        // and leave it normal.
        EXPECT_EQ(checked.mode, c.missing > 0 ? OPMODE_SERIOUS_FAILURE : OPMODE_NORMAL);
        if (c.missing > 0) {
            EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), RobotFile::kAttributeMissingReason);
        }
        // A substring search, so the expected lines may appear in any order and among other log
        // lines.
        for (const std::string& line : c.lines) EXPECT_NE(checked.lines.find(line), std::string::npos) << line;
    }
}

}  // namespace
