/*
 * Google Test cases for the two-axis Cartesian gantries: the Plane variant, which drives x and y,
 * and the Line variant, which drives x and z in a vertical plane. Line and Plane build a kinematic
 * from a gantry fixture file through MakeKinematic. The tests then check forward and inverse
 * solving, virtual-box rejection, faults in the robot file, writing limits back into XML, and
 * cloning. SetUp resets the process-wide operation mode and failure reason before each test. Tests
 * that expect a serious failure also reset the mode before each case inside a loop.
 */
#include "core/LogSingleton.h"
#include "kinematics/RobotKinematicCartesian2AxisLine.h"
#include "kinematics/RobotKinematicCartesian2AxisPlane.h"
#include "testsupport/KinematicChecks.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace {

using DataTypes::Matrix44;
using DataTypes::Vector3;

using namespace TestSupport;

std::string GantryFixture(const std::string& name) {
    return std::string(BELVANTO_FIXTURES_DIR) + "/kinematics/gantry/" + name;
}

// The default fixture names give each variant a working configuration. Tests pass other names to
// reach fault or skewed-geometry cases.
std::unique_ptr<RobotKinematicCartesian2Axis> Line(const std::string& file = "line.xml") {
    return MakeKinematic<RobotKinematicCartesian2AxisLine>("Gantry", "Cartesian2AxisLine", GantryFixture(file));
}
std::unique_ptr<RobotKinematicCartesian2Axis> Plane(const std::string& file = "plane.xml") {
    return MakeKinematic<RobotKinematicCartesian2AxisPlane>("Gantry", "Cartesian2AxisPlane", GantryFixture(file));
}

// The whole document is printed to one string, so a single string comparison checks every written
// attribute against a golden file.
std::string Print(const tinyxml2::XMLDocument& doc) {
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return printer.CStr();
}

class Cartesian2AxisTest : public ::testing::Test {
protected:
    // LogSingleton state outlives each test, so a previous test's serious failure would otherwise
    // remain when this one starts.
    void SetUp() override {
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        LogSingleton::instance()->set_seriousFailReason("na");
    }
};

TEST_F(Cartesian2AxisTest, PlaneDrivesXAndYAndDropsTheHeight) {
    auto k = Plane();
    ASSERT_EQ(k->nrOfJoints, 2);
    // The trailing slots are zero-initialised, so only joints 1 and 2 carry values.
    const float joints[9] = {100.0f, 200.0f};
    k->SetJoints(joints, true);
    EXPECT_TRUE(k->currentPosition.Equals(
        Matrix44(Vector3(1, 0, 0), Vector3(0, -1, 0), Vector3(0, 0, 1), Vector3(100, 200, 0)), 0.0f));

    Matrix44 target;
    target.SetTranslation(100.0f, 200.0f, 50.0f);
    float ext[9] = {};
    // The joints are cleared first, so the values that follow must come from SetPosition and not
    // from the earlier SetJoints.
    k->currentJoints[0] = k->currentJoints[1] = 0.0f;
    // The target's z of 50 and its orientation are discarded. The stored pose lies at z 0 with the
    // gantry's fixed orientation.
    k->SetPosition(target, ext);
    EXPECT_NEAR(k->currentJoints[0], 100.0f, 1e-4f);
    EXPECT_NEAR(k->currentJoints[1], 200.0f, 1e-4f);
    EXPECT_TRUE(k->currentPosition.Equals(
        Matrix44(Vector3(1, 0, 0), Vector3(0, -1, 0), Vector3(0, 0, 1), Vector3(100, 200, 0)), 0.0f));
}

TEST_F(Cartesian2AxisTest, LineDrivesAVerticalPlaneAndDropsY) {
    auto k = Line();
    Matrix44 target;
    target.SetTranslation(300.0f, 40.0f, 120.0f);
    float ext[9] = {};
    // The target's y of 40 is dropped. Joint 2 takes the target's z of 120, and the stored pose
    // has y 0.
    k->SetPosition(target, ext);
    EXPECT_NEAR(k->currentJoints[0], 300.0f, 1e-4f);
    EXPECT_NEAR(k->currentJoints[1], 120.0f, 1e-4f);
    EXPECT_TRUE(k->currentPosition.Equals(
        Matrix44(Vector3(1, 0, 0), Vector3(0, -1, 0), Vector3(0, 0, -1), Vector3(300, 0, 120)), 0.0f));

    // "0 0 -1" for axis 1: positive joint values lower the tool.
    auto down = Line("line_down.xml");
    down->SetJoints(std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0}.data(), true);
    // Element 11 of the pose is read here as the z translation.
    const float top = down->currentPosition.m[11];
    down->SetJoints(std::vector<float>{40, 0, 0, 0, 0, 0, 0, 0, 0}.data(), true);
    EXPECT_NEAR(down->currentPosition.m[11], top - 40.0f, 1e-5f);
}

TEST_F(Cartesian2AxisTest, LineWithItsDefaultSecondDirectionFailsTheConfiguration) {
    TestSupport::LogCapture log;
    std::unique_ptr<RobotKinematicCartesian2Axis> k;
    // The configuration error is reported through LogSingleton, so construction must not throw.
    EXPECT_NO_THROW(k = Line("line_default_dir2.xml"));
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_SERIOUS_FAILURE);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "54 Robot Ini not complete");
    EXPECT_TRUE(log.Contains("RobotKinematicCartesian2AxisLine: axis directions are linearly dependent: "
                             "Matrix inversion: determinant is zero"))
        << log.Joined();
}

TEST_F(Cartesian2AxisTest, VirtualBoxChecksTheToolPoint) {
    auto k = Plane();
    SetTool(*k, 0.0f, 0.0f, 0.0f, 0.0, 0.0, 0.0);
    k->tool.toolMatrix.SetTranslation(60.0f, 0.0f, 0.0f);  // tool reaching 60 mm out in x
    // toolMatrix is set directly, so its inverse has to be refreshed by hand to keep the pair
    // consistent.
    k->tool.toolMatrixInverse = k->tool.toolMatrix.Inverse();
    k->SetJoints(std::vector<float>{100, 100, 0, 0, 0, 0, 0, 0, 0}.data(), true);
    const Matrix44 start = k->currentPosition;
    k->virtualBoxActive = true;
    k->virtualBoxMin = Vector3(-1000.0f, -1000.0f, -1000.0f);
    k->virtualBoxMax = Vector3(200.0f, 1000.0f, 1000.0f);
    // The flange at 150 would pass; the tool point at 210 does not.
    EXPECT_EQ(CodeOf([&] { k->SetJoints(std::vector<float>{150, 100, 0, 0, 0, 0, 0, 0, 0}.data(), true); }),
              KinematicError::VirtualBoxXPlus);
    // A rejected move leaves the stored pose unchanged.
    EXPECT_TRUE(k->currentPosition.Equals(start, 0.0f));
}

TEST_F(Cartesian2AxisTest, MissingRobotIniNamesEachVariantItsOwnWay) {
    struct Case {
        std::function<std::unique_ptr<RobotKinematicCartesian2Axis>(const std::string&)> make;
        std::string line;
        // The line gantry's default directions are parallel, so without its file it also
        // fails on them, and that reason is the last one set.
        std::string reason;
    };
    // Each expected log line ends with this full path.
    const std::string path = GantryFixture("absent.xml");
    const Case cases[] = {
        {[](const std::string& f) { return Line(f); }, "RobotKinematicCartesian: could not find robot ini file: ",
         "54 Robot Ini not complete"},
        {[](const std::string& f) { return Plane(f); },
         "RobotKinematicCartesian2AxisPlane: could not find robot ini file: ", "51 Robot Ini not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The first case leaves OPMODE_SERIOUS_FAILURE set, so the mode is reset before each case
        // to make sure the check sees this case's failure.
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        TestSupport::LogCapture log;
        auto k = c.make("absent.xml");
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_SERIOUS_FAILURE);
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason);
        EXPECT_TRUE(log.Contains(c.line + path)) << log.Joined();
    }
}

TEST_F(Cartesian2AxisTest, InitReadsTheRobotIni) {
    TestSupport::LogCapture log;
    auto k = Plane("plane_skewed.xml");
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL);
    EXPECT_EQ(k->kinematicTypeName, "RobotKinematicCartesian2AxisPlane");
    // These values come from plane_skewed.xml and differ from the defaults, which shows they were
    // read from the file.
    EXPECT_EQ(k->gantryOffset.z, 80.0f);
    EXPECT_EQ(k->dirA1.y, 0.3f);
    EXPECT_EQ(k->jointMinMax[2][1], 300.0f);  // joint 3 limits are kept in the file
    EXPECT_EQ(k->AccLin, 1200.0);
    // The log prints numbers with one decimal place, and the Plane header uses the RKCartesianFlat
    // label.
    for (const char* line : {"RKCartesianFlat Gantry / Cartesian2AxisPlane  - Kinematic Data: ",
                             "   Linear Axis 1:  Dir 1.0, 0.3, 0.0   Length: 500.0",
                             "   Joint 1:  Min -5.0  Max 500.0   MaxVel 80.0   MaxAcc 400.0   JointOffset 0.0   "
                             "JointDirection 1.0"}) {
        EXPECT_TRUE(log.Contains(line)) << line;
    }
    // A Line kinematic is built only to check that its header uses the RKCartesian label instead.
    auto line = Line();
    EXPECT_TRUE(log.Contains("RKCartesian Gantry / Cartesian2AxisLine  - Kinematic Data: "));
}

TEST_F(Cartesian2AxisTest, UpdateConfigurationFileWritesTheLimits) {
    // Values such as 333.33334f and 480.25f check how the written limits are formatted. Both
    // variants must then match their own golden file.
    const float limits[9][2] = {{-12.5f, 480.25f}, {0.1f, 333.33334f}, {-7.0f, 299.5f},
                                {-170.0f, 170.0f}, {0, 0},            {0, 0},
                                {-179.5f, 179.5f}, {-179.5f, 179.5f}, {-179.5f, 179.5f}};
    struct Case {
        std::function<std::unique_ptr<RobotKinematicCartesian2Axis>()> make;
        const char* golden;
    };
    for (const Case& c : {Case{[] { return Line(); }, "update_line_expected.xml"},
                          Case{[] { return Plane(); }, "update_plane_expected.xml"}}) {
        SCOPED_TRACE(c.golden);
        auto k = c.make();
        k->SetMinMaxValues(limits);
        tinyxml2::XMLDocument doc;
        // Each case loads a fresh copy of update_in.xml, so the two variants are compared against
        // the same input.
        ASSERT_EQ(doc.LoadFile(GantryFixture("update_in.xml").c_str()), tinyxml2::XML_SUCCESS);
        k->UpdateConfigurationFile(&doc, doc.FirstChildElement("Robot"));
        EXPECT_EQ(Print(doc), TestSupport::ReadWholeFile(GantryFixture(c.golden)));
    }

    auto k = Plane();
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile(GantryFixture("update_no_limits.xml").c_str()), tinyxml2::XML_SUCCESS);
    const std::string before = Print(doc);
    TestSupport::LogCapture log;
    // Without a SoftwareMinMax element, UpdateConfigurationFile only logs and leaves the document
    // byte-for-byte unchanged.
    k->UpdateConfigurationFile(&doc, doc.FirstChildElement("Robot"));
    EXPECT_EQ(Print(doc), before);
    EXPECT_TRUE(
        log.Contains("RobotKinematicCartesian2AxisPlane: line SoftwareMinMax not found in robot configuration file!"));
}

TEST_F(Cartesian2AxisTest, CloneKeepsTheVariantAndItsGeometry) {
    auto k = Line("line_skewed.xml");
    auto copy = k->clone();
    // Changing the original after cloning must not affect the copy, so the copy's directions are
    // separate from the original's.
    k->dirA2 = Vector3(0.0f, 0.0f, 1.0f);
    const float joints[9] = {120.0f, 80.0f};
    copy->cycleTimeMS = 4.0;
    copy->SetJoints(joints, true);
    auto reference = Line("line_skewed.xml");
    reference->SetJoints(joints, true);
    // The copy's pose must match a fresh kinematic loaded from the same file.
    EXPECT_TRUE(copy->currentPosition.Equals(reference->currentPosition, 0.0f));
    EXPECT_NE(dynamic_cast<RobotKinematicCartesian2AxisLine*>(copy.get()), nullptr);
}

}  // namespace
