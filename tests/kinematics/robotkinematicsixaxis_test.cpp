/*
 * GoogleTest checks for RobotKinematicSixAxis. They cover reading the robot ini, forward poses of
 * known joints, inverse solutions that keep the arm's configuration, rejected targets, the
 * differential wrist coupling and clone. Helpers in the anonymous namespaces build arms from the
 * six-axis robot files and edit the default ini text, removing or renaming parts to produce broken
 * files. Rejections arrive as a thrown int code, and the arm's pose and joints must stay exactly
 * as before. Tests that replace the process exit with RecordExit share the global counters and
 * must restore the previous exit function; the death test likewise restores the death test style
 * it changes.
 */
#include "kinematics/RobotKinematicSixAxis.h"

#include "core/LogSingleton.h"
#include "core/RobotState.h"
#include "testsupport/KinematicChecks.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <memory>
#include <string>

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

using namespace TestSupport;

// Directory of the six-axis robot files; it ends in a slash so MakeArm and DefaultIniText can
// append a bare file name.
const std::string kFixtures = std::string(BELVANTO_FIXTURES_DIR) + "/kinematics/sixaxis/";

// Every arm built here is named "arm" with type "StandardSixAxisPlus";
// ReadsTheRobotIniAndLogsTheData expects exactly these in the fields and in the logged header
// line.
std::unique_ptr<RobotKinematicSixAxis> MakeArm(const std::string& file) {
    return MakeKinematic<RobotKinematicSixAxis>("arm", "StandardSixAxisPlus", kFixtures + file);
}

// Reads the pose through GetPosition, as any caller of the RobotKinematic interface would;
// ToolAndLinearAxisMoveThePose shows this pose includes the tool and the external axis.
Matrix44 PoseOf(const RobotKinematic& k) {
    DataTypes::RobotState state;
    k.GetPosition(&state);
    return state.pose;
}

// Largest absolute difference of the x, y and z translations, ignoring rotation; the matrix is
// row-major, so translation sits at indices 3, 7 and 11. Example: (1, 2, 3) against (1, 2.5, 2)
// gives 1.0.
double PositionError(const Matrix44& a, const Matrix44& b) {
    double worst = 0.0;
    for (int r = 0; r < 3; ++r) {
        worst = std::max(worst, std::fabs(static_cast<double>(a.m[r * 4 + 3]) - b.m[r * 4 + 3]));
    }
    return worst;
}

// Flange pose with the given rotation whose wrist point is w (identity tool).
Matrix44 FlangeWithWristAt(const RobotKinematicSixAxis& arm, const Vector3& w, const Matrix44& rotation) {
    Matrix44 m = rotation;
    const Vector3 z = rotation.GetColumnVector(2);
    // Pushes the wrist point lx6 along the rotation's z column to get the flange: with lx6 80 and
    // z (0, 0, 1), a wrist at (730, 0, 198.7) gives a flange at (730, 0, 278.7). No tool is
    // applied, so this only matches an arm with an identity tool.
    m.SetTranslation(w.x + arm.lx6 * z.x, w.y + arm.lx6 * z.y, w.z + arm.lx6 * z.z);
    return m;
}

std::string WithoutElement(std::string text, const std::string& name) {
    // Matches only a self-closing element whose name is followed by a space, and removes the first
    // one found; if either the start or the closing "/>" is missing, the text comes back
    // unchanged.
    const size_t start = text.find("<" + name + " ");
    const size_t end = text.find("/>", start);
    if (start != std::string::npos && end != std::string::npos) {
        // The length end + 2 - start takes the two characters of "/>" with it.
        text.erase(start, end + 2 - start);
    }
    return text;
}

// Replaces every occurrence, not just the first; replacing "</Robot>" with "" removes all closing
// tags.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Resuming after the inserted text keeps a replacement that contains `from` from being
        // matched again and looping forever.
        pos += to.size();
    }
    return text;
}

// Reads the file anew on each call, so each fault case and wrist case edits an untouched copy.
std::string DefaultIniText() { return TestSupport::ReadWholeFile(kFixtures + "robot_default.xml"); }

}  // namespace

// --- construction and robot ini ---------------------------------------------------------

TEST(RobotKinematicSixAxisInitTest, ConstructorDefaults) {
    RobotKinematicSixAxis arm;
    EXPECT_EQ(arm.nrOfJoints, 6);
    EXPECT_EQ(arm.kinematicTypeName, "RobotKinematicSixAxis");
    // The A3 offset of 90 is why the forward test hands SetJoints internal A3 minus 90.
    EXPECT_FLOAT_EQ(arm.brandTrafoJointOffsets[2], 90.0f);
    EXPECT_FLOAT_EQ(arm.currentJoints[1], 30.0f);
    EXPECT_FLOAT_EQ(arm.currentJoints[2], 40.0f);
    EXPECT_TRUE(arm.configFront);
    EXPECT_TRUE(arm.configElbow);
    EXPECT_FALSE(arm.configWristFlip);
    // atan(lz3 / lx3) with the default lengths 45 and 400, about 0.112 rad;
    // DefaultConstructedArmRoundTrips depends on this matching the default lengths.
    EXPECT_FLOAT_EQ(arm.elbowOffsetAngle, std::atan(45.0f / 400.0f));
}

// Without a robot file the defaults still form one geometry: the wrist offset angle the
// inverse kinematics uses belongs to the lengths the forward kinematics uses.
TEST(RobotKinematicSixAxisInitTest, DefaultConstructedArmRoundTrips) {
    RobotKinematicSixAxis arm;
    // Nine slots: the six robot joints followed by three external axes, left at zero here.
    const float joints[9] = {10, 20, 30, 40, 50, 60, 0, 0, 0};
    arm.SetJoints(joints, false);
    const Matrix44 pose = arm.currentPosition;
    float external[9] = {};
    arm.SetPosition(pose, external);
    float back[9];
    arm.GetJoints(back);
    // Only the six robot joints are compared; the 1e-3 tolerance absorbs float rounding through
    // forward and inverse.
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(joints[i], back[i], 1e-3f) << "A" << i + 1;
    }
}

TEST(RobotKinematicSixAxisInitTest, ReadsTheRobotIniAndLogsTheData) {
    // Capture starts before MakeArm so the lines Init logs while reading are recorded.
    TestSupport::LogCapture log;
    auto arm = MakeArm("robot_mounted.xml");

    EXPECT_EQ(arm->robotName, "arm");
    EXPECT_EQ(arm->robotType, "StandardSixAxisPlus");
    EXPECT_FLOAT_EQ(arm->lz0, 122.4f);
    EXPECT_FLOAT_EQ(arm->lx3, 400.0f);
    EXPECT_FLOAT_EQ(arm->lz3, 45.0f);
    EXPECT_FLOAT_EQ(arm->lx6, 80.0f);
    EXPECT_TRUE(arm->wristDifferential);
    EXPECT_FALSE(arm->wristAngular);
    EXPECT_FLOAT_EQ(arm->zOffset, 250.0f);
    EXPECT_FLOAT_EQ(arm->brandTrafoJointDirections[0], -1.0f);
    EXPECT_FLOAT_EQ(arm->brandTrafoJointOffsets[1], -12.5f);
    EXPECT_FLOAT_EQ(arm->elbowOffsetAngle, std::atan(45.0f / 400.0f));
    EXPECT_FLOAT_EQ(arm->Center, 100.0f);
    EXPECT_FLOAT_EQ(arm->Ellbow, 20.0f);
    EXPECT_FLOAT_EQ(arm->Wrist, 5.0f);
    EXPECT_FLOAT_EQ(arm->jointMaxVelocity[2], 60.0f);
    EXPECT_DOUBLE_EQ(arm->VelTrans, 250.0);
    // Limits are internal after Init: A2 shifted by its offset, A3 by 90 degrees.
    EXPECT_FLOAT_EQ(arm->jointMinMax[1][0], -192.5f);
    // Worked from the logged Joint 1 line, which is index 1 (A2): Min -180 plus offset -12.5 gives
    // -192.5, and Max 100 plus -12.5 gives 87.5.
    EXPECT_FLOAT_EQ(arm->jointMinMax[1][1], 87.5f);
    // These are -180 and 180 after the 90-degree shift of A3.
    EXPECT_FLOAT_EQ(arm->jointMinMax[2][0], -90.0f);
    EXPECT_FLOAT_EQ(arm->jointMinMax[2][1], 270.0f);
    // Init's start pose.
    EXPECT_FLOAT_EQ(arm->currentPosition.m[3], 400.0f);
    EXPECT_FLOAT_EQ(arm->currentPosition.m[7], 50.0f);
    EXPECT_FLOAT_EQ(arm->currentPosition.m[11], 300.0f);

    // The header has two spaces before the dash, and Contains needs the exact text.
    EXPECT_TRUE(log.Contains("RKSixAxis arm / StandardSixAxisPlus  - Kinematic Data: "));
    // Limits are logged as read, before the conversion.
    EXPECT_TRUE(log.Contains("   Joint 1: Min -180.0 Max 100.0 MaxVel 45.0 MaxAcc 400.0 JointOffset -12.5 "
                             "JointDirection 1.0"));
    // Lengths absent from the file are logged as 0.0, as lx1 and lx4 are here.
    EXPECT_TRUE(log.Contains("   Joint length: lz0 122.4, lx1 0.0, lz1 76.3, lx2 350.0, lx3 400.0, lz3 45.0, "
                             "lx4 0.0, lx6 80.0"));
    EXPECT_TRUE(log.Contains("   Singularities: Center 100.0, Ellbow 20.0 Wrist 5.0"));
}

// Each case rewrites the default file's Wrist="angular" attribute. "DIFFERENTIAL" still sets the
// differential flag, and an unknown kind such as "spherical" leaves both flags false.
TEST(RobotKinematicSixAxisInitTest, WristKindIsReadInAnyLetterCase) {
    struct Case {
        const char* wrist;
        bool angular;
        bool differential;
    } cases[] = {
        {"angular", true, false},
        {"DIFFERENTIAL", false, true},
        {"spherical", false, false},
    };
    // One temporary root serves all cases; WriteFile overwrites wrist.xml on every pass and
    // returns its path.
    TestSupport::TempDataRoot root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wrist);
        const std::string path = root.WriteFile(
            "wrist.xml", Replaced(DefaultIniText(), "Wrist=\"angular\"", std::string("Wrist=\"") + c.wrist + "\""));
        RobotKinematicSixAxis arm;
        arm.Init("arm", "StandardSixAxisPlus", path, 0);
        EXPECT_EQ(arm.wristAngular, c.angular);
        EXPECT_EQ(arm.wristDifferential, c.differential);
    }
}

namespace {

// makeText is a plain function pointer, so the table entries use captureless lambdas and
// kIniFaults can be a constant array.
struct IniFaultCase {
    const char* name;
    std::string (*makeText)();
    const char* message;  // regular expression of the logged line
};

// The first entry removes the closing tag, so the XML no longer parses. The others delete or
// rename one required element, and each expects its own "not found" line. The "robot.xml" in the
// pattern matches because every case is written under that name.
const IniFaultCase kIniFaults[] = {
    {"Unparsable", [] { return Replaced(DefaultIniText(), "</Robot>", ""); },
     "RobotKinematicSixAxis: could not read robot ini file correctly: .*robot.xml"},
    {"NoRobotRoot", [] { return Replaced(Replaced(DefaultIniText(), "<Robot>", "<Arm>"), "</Robot>", "</Arm>"); },
     "RobotKinematicSixAxis: line Robot not found in robot ini file!"},
    {"NoKinematic", [] { return WithoutElement(DefaultIniText(), "Kinematic"); },
     "RobotKinematicSixAxis: line Kinematic not found in robot ini file!"},
    {"NoSoftwareMinMax", [] { return WithoutElement(DefaultIniText(), "SoftwareMinMax"); },
     "RobotKinematicSixAxis: line SoftwareMinMax not found in robot ini file!"},
    {"NoManufacturerJointConfig", [] { return WithoutElement(DefaultIniText(), "ManufacturerJointConfig"); },
     "RobotKinematicSixAxis: line ManufacturerJointConfig not found in robot ini file!"},
    {"NoSingularities", [] { return WithoutElement(DefaultIniText(), "SINGULARITIES"); },
     "RobotKinematicSixAxis: line \"SINGULARITIES\" not found in robot ini file!"},
};

// The exit function is set from a free function, RecordExit, so what it sees must live in these
// globals; tests reset g_exitCalls before use because the values persist across tests.
int g_exitStatus = 0;
int g_exitCalls = 0;
void RecordExit(int status) {
    g_exitStatus = status;
    ++g_exitCalls;
}

}  // namespace

TEST(RobotKinematicSixAxisDeathTest, UnusableRobotIniEndsTheProcessWithStatus46) {
    // Fork-style children leave no temporary folders behind; nothing here runs threads.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // With "fast", each EXPECT_EXIT forks the current process directly.
    GTEST_FLAG_SET(death_test_style, "fast");
    TestSupport::TempDataRoot root;
    for (const IniFaultCase& c : kIniFaults) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same robot.xml before its child process runs Init.
        const std::string path = root.WriteFile("robot.xml", c.makeText());
        // The child is expected to end with status 46, and GoogleTest matches c.message against
        // the child's stderr, so the logged line must reach stderr.
        EXPECT_EXIT(
            {
                RobotKinematicSixAxis arm;
                arm.Init("arm", "StandardSixAxisPlus", path, 0);
            },
            ::testing::ExitedWithCode(46), c.message);
    }
    // Points into a Data folder where nothing was written, so Init takes its "could not find"
    // path.
    const std::string missing = root.Path() + "/Data/none.xml";
    EXPECT_EXIT(
        {
            RobotKinematicSixAxis arm;
            arm.Init("arm", "StandardSixAxisPlus", missing, 0);
        },
        ::testing::ExitedWithCode(46), "RobotKinematicSixAxis: could not find robot ini file: .*none.xml");
    // Restored so later death tests in the same binary run with the style they had before.
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(RobotKinematicSixAxisInitTest, ReaderStopsWhenTheExitReturnsAndSetsNoFailure) {
    // A gap ends reading there: the values after it keep their defaults.
    TestSupport::TempDataRoot root;
    // Center is changed to 110 as a marker: if reading went past the removed element, arm.Center
    // would become 110 instead of Init's default of 100.
    const std::string text = Replaced(WithoutElement(DefaultIniText(), "ManufacturerJointConfig"), "Center=\"100\"",
                                      "Center=\"110\"");
    const std::string path = root.WriteFile("robot.xml", text);
    // Set beforehand so the check below can tell that the exit path leaves the op mode at normal.
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
    g_exitCalls = 0;
    // SetExitFunction returns the function it replaces; putting it back right after Init keeps
    // RecordExit from catching exits in any later test.
    const auto previous = RobotKinematic::SetExitFunction(&RecordExit);
    TestSupport::LogCapture log;
    RobotKinematicSixAxis arm;
    arm.Init("arm", "StandardSixAxisPlus", path, 0);
    RobotKinematic::SetExitFunction(previous);

    EXPECT_EQ(g_exitCalls, 1);
    EXPECT_EQ(g_exitStatus, 46);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL);
    // 120 is the file's value, read before the gap, unlike Center below.
    EXPECT_FLOAT_EQ(arm.jointMaxVelocity[5], 120.0f);  // read before the gap
    EXPECT_FLOAT_EQ(arm.Center, 100.0f);               // after the gap: not read
    EXPECT_TRUE(log.Contains("   Joint length: "));     // Init carried on
    // The last line before the exit says why the controller ends.
    EXPECT_TRUE(log.Contains("RobotKinematic: the robot file lacks what this robot cannot run without (the line before "
                             "names it): the controller ends with exit status 46"));
}

TEST(RobotKinematicSixAxisInitTest, GapsInTheVelocityTablesDoNotEndTheProcess) {
    TestSupport::TempDataRoot root;
    // Removes JointVelocities, whose absence is logged but not fatal; Center becomes 110 again,
    // this time to show reading carried on.
    const std::string text = Replaced(WithoutElement(DefaultIniText(), "JointVelocities"), "Center=\"100\"",
                                      "Center=\"110\"");
    const std::string path = root.WriteFile("robot.xml", text);
    g_exitCalls = 0;
    const auto previous = RobotKinematic::SetExitFunction(&RecordExit);
    TestSupport::LogCapture log;
    RobotKinematicSixAxis arm;
    arm.Init("arm", "StandardSixAxisPlus", path, 0);
    RobotKinematic::SetExitFunction(previous);
    // Reset after Init so later tests start from OPMODE_NORMAL whatever Init left.
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);

    EXPECT_EQ(g_exitCalls, 0);
    EXPECT_TRUE(log.Contains("RobotKinematic: line JointVelocities not found in robot ini file!"));
    // A1's velocity stays at the 20 Init set, since the table that would overwrite it is gone.
    EXPECT_FLOAT_EQ(arm.jointMaxVelocity[0], 20.0f);  // Init's default stays
    EXPECT_FLOAT_EQ(arm.Center, 110.0f);              // reading went on
}

// --- forward kinematics -----------------------------------------------------------------

TEST(RobotKinematicSixAxisForwardTest, PosesOfKnownJointValues) {
    // Internal joint values; A3 is given to SetJoints as internal - 90 (its drive offset).
    struct Case {
        const char* name;
        float q[6];
        Vector3 wrist;
        Vector3 flange;
        // Flange z is the unit z column of the pose; it gives the direction from wrist to flange.
        Vector3 flangeZ;
    } cases[] = {
        {"Upright", {0, 0, 0, 0, 0, 0}, {-45, 0, 948.7f}, {-45, 0, 1028.7f}, {0, 0, 1}},
        {"TurnedA1", {90, 0, 0, 0, 0, 0}, {0, -45, 948.7f}, {0, -45, 1028.7f}, {0, 0, 1}},
        {"ShoulderForward", {0, 90, 0, 0, 0, 0}, {750, 0, 243.7f}, {830, 0, 243.7f}, {1, 0, 0}},
        {"ForearmBackWristUp", {0, 0, -90, 0, 90, 0}, {-400, 0, 503.7f}, {-400, 0, 583.7f}, {0, 0, 1}},
        {"WristTurned", {0, 0, 0, 90, 90, 0}, {-45, 0, 948.7f}, {-45, 80, 948.7f}, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RobotKinematicSixAxis arm;
        // User A3 is internal minus 90: internal 0 is handed over as -90, matching
        // brandTrafoJointOffsets[2].
        float user[9] = {c.q[0], c.q[1], c.q[2] - 90.0f, c.q[3], c.q[4], c.q[5], 0, 0, 0};
        arm.SetJoints(user, false);
        const Matrix44 pose = PoseOf(arm);
        const Vector3 z = pose.GetColumnVector(2);
        // Flange minus wrist is 80 along flange z in every case: Upright gives 948.7 + 80 = 1028.7
        // in z, and ShoulderForward gives 750 + 80 = 830 in x.
        EXPECT_NEAR(arm.wristPoint.x, c.wrist.x, 1e-3);
        EXPECT_NEAR(arm.wristPoint.y, c.wrist.y, 1e-3);
        EXPECT_NEAR(arm.wristPoint.z, c.wrist.z, 1e-3);
        EXPECT_NEAR(pose.m[3], c.flange.x, 1e-3);
        EXPECT_NEAR(pose.m[7], c.flange.y, 1e-3);
        EXPECT_NEAR(pose.m[11], c.flange.z, 1e-3);
        EXPECT_NEAR(z.x, c.flangeZ.x, 1e-5);
        EXPECT_NEAR(z.y, c.flangeZ.y, 1e-5);
        EXPECT_NEAR(z.z, c.flangeZ.z, 1e-5);
        // Reading the joints back in user values checks that SetJoints' conversion to internal
        // values inverts exactly.
        const auto back = UserJointsOf(arm);
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(back[i], user[i], 1e-4) << "joint " << i;
        }
    }
}

TEST(RobotKinematicSixAxisForwardTest, ToolAndLinearAxisMoveThePose) {
    RobotKinematicSixAxis arm;
    // The tool sits 100 along the flange z; with A2 at 90 the flange z is world +x, so the tool
    // adds 100 in x.
    arm.tool.toolMatrix.SetTranslation(0, 0, 100);
    // The inverse is set by hand alongside the matrix; the arm keeps both.
    arm.tool.toolMatrixInverse = arm.tool.toolMatrix.Inverse();
    arm.AddExternalAxis(DependentAxis(90, 50));
    // User A3 of -90 is internal 0, so the flange pose is that of ShoulderForward: (830, 0,
    // 243.7).
    const float user[9] = {0, 90, -90, 0, 0, 0, 300, 0, 0};
    arm.SetJoints(user, false);
    const Matrix44 pose = PoseOf(arm);
    // Flange (830, 0, 243.7), tool 100 further along x, axis: x - 300, z + 50.
    EXPECT_NEAR(pose.m[3], 830.0f + 100.0f - 300.0f, 1e-3);
    EXPECT_NEAR(pose.m[7], 0.0f, 1e-3);
    EXPECT_NEAR(pose.m[11], 243.7f + 50.0f, 1e-3);
}

TEST(RobotKinematicSixAxisInverseTest, KeepsTheConfigurationOfTheLastJoints) {
    // Each case is a joint set that a Cartesian move must not leave: the pose it reaches,
    // solved again, gives the same joints.
    struct Case {
        const char* name;
        const char* file;
        float joints[6];  // user values
        bool front;
        bool elbow;
        bool flipped;
    } cases[] = {
        {"FrontElbow", "robot_default.xml", {10, 30, 0, 20, 45, -30}, true, true, false},
        {"FrontWristFlipped", "robot_default.xml", {10, 30, 0, 20, -45, -30}, true, true, true},
        {"BackWithElbowOffset", "robot_default.xml", {30, -60, -30, 10, -40, 20}, false, false, true},
        {"BackWithNegativeA1", "robot_default.xml", {-60, -60, -30, 10, 40, 20}, false, false, false},
        {"ElbowDownBehindShoulder", "robot_shoulder_offset.xml", {0, 20, -124.7f, 10, 60, -20}, true, false, false},
        {"BentBeyondTheFoldFront", "robot_shoulder_offset.xml", {0, 80, 150, 30, 50, 10}, true, false, false},
        {"BentBeyondTheFoldBack", "robot_default.xml", {0, -50, 150, 30, 50, 10}, false, true, false},
        {"WristAcrossHalfTurn", "robot_default.xml", {10, 30, 0, 179.5f, 45, -179.5f}, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto arm = MakeArm(c.file);
        float joints[9] = {c.joints[0], c.joints[1], c.joints[2], c.joints[3], c.joints[4], c.joints[5], 0, 0, 0};
        // The flags checked next are the configuration the solver must keep when it solves the
        // pose again.
        arm->SetJoints(joints, true);
        EXPECT_EQ(arm->configFront, c.front);
        EXPECT_EQ(arm->configElbow, c.elbow);
        EXPECT_EQ(arm->configWristFlip, c.flipped);
        const Matrix44 pose = PoseOf(*arm);
        // The joints array supplies the external-axis values; LinearAxisAndToolAreTakenOff shows
        // its robot slots are not needed as a starting guess.
        arm->SetPosition(pose, joints);
        const auto solved = UserJointsOf(*arm);
        for (int i = 0; i < 6; ++i) {
            // A tolerance of 0.01 degrees means a solution in another configuration, or one with
            // A4 or A6 wrapped by 360 as in WristAcrossHalfTurn, fails here.
            EXPECT_NEAR(solved[i], joints[i], 0.01) << "joint " << i;
        }
        // PositionError ignores rotation; the joint comparison above covers the orientation.
        EXPECT_LT(PositionError(PoseOf(*arm), pose), 1e-3);
    }
}

TEST(RobotKinematicSixAxisInverseTest, SolvedPoseIsTheTargetAndCartesianJogDoesNotCreep) {
    auto arm = MakeArm("robot_mounted.xml");
    float joints[9] = {20, -10, 10, 30, 40, 50, 0, 0, 0};
    arm->SetJoints(joints, true);
    const Matrix44 start = PoseOf(*arm);

    // The same joints without the plinth reach 250 mm higher.
    auto flat = arm->clone();
    flat->zOffset = 0.0f;
    flat->SetJoints(joints, false);
    EXPECT_NEAR(PoseOf(*flat).m[11] - start.m[11], 250.0f, 1e-3);

    // A jog cycle reads the pose and sends it back; nothing may drift.
    for (int cycle = 0; cycle < 200; ++cycle) {
        arm->SetPosition(PoseOf(*arm), joints);
    }
    EXPECT_LT(PositionError(PoseOf(*arm), start), 1e-3);
    const auto after = UserJointsOf(*arm);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(after[i], joints[i], 1e-3) << "joint " << i;
    }

    // SetPosition leaves the target itself as the current pose.
    Matrix44 target = start;
    target.m[3] += 5.0f;
    target.m[11] -= 7.0f;
    arm->SetPosition(target, joints);
    // A tolerance of 0 requires the stored pose to be the target itself, not a pose recomputed
    // from the solved joints.
    EXPECT_TRUE(PoseOf(*arm).Equals(target, 0.0f));
    arm->GetJoints(joints);
    // Running forward kinematics on the solved joints shows they really reach the target to within
    // 1e-3.
    arm->SetJoints(joints, false);
    EXPECT_LT(PositionError(PoseOf(*arm), target), 1e-3);
}

TEST(RobotKinematicSixAxisInverseTest, LinearAxisAndToolAreTakenOff) {
    auto arm = MakeArm("robot_default.xml");
    // The tool is rotated and offset so the solver must strip off both a rotation and a
    // translation.
    arm->tool.toolMatrix.SetRotationABCDeg2(0, 90, 0);
    arm->tool.toolMatrix.SetTranslation(0, 30, 120);
    arm->tool.toolMatrixInverse = arm->tool.toolMatrix.Inverse();
    arm->AddExternalAxis(DependentAxis(0, 40));
    float joints[9] = {15, 20, -30, 40, 50, 60, 250, 0, 0};
    arm->SetJoints(joints, true);
    const Matrix44 pose = PoseOf(*arm);

    // Only the external axis value, 250, is given; the six robot slots are zero, yet the solution
    // must recover them from the pose.
    float moved[9] = {0, 0, 0, 0, 0, 0, 250, 0, 0};
    arm->SetPosition(pose, moved);
    const auto solved = UserJointsOf(*arm);
    // Seven values: the six robot joints plus the external axis at index 6.
    for (int i = 0; i < 7; ++i) {
        EXPECT_NEAR(solved[i], joints[i], 0.01) << "joint " << i;
    }
}

// --- inverse kinematics: rejections -----------------------------------------------------

TEST(RobotKinematicSixAxisInverseTest, SingularitiesAndReachLimit) {
    // The flange rotation is fixed, so the cases differ only in the wrist point set by
    // FlangeWithWristAt.
    Matrix44 tilted;  // flange turned 30 degrees about x: no wrist singularity at these points
    tilted.SetRotationDeg(Matrix44::X, 30.0);
    struct Case {
        const char* name;
        Vector3 wrist;
        int code;  // 0: solved
        const char* logged;
    } cases[] = {
        {"InsideCenterSquareCorner", {99, 99, 500}, KinematicError::CenterSingularity,
         "Kinematic Error: too close to center axis! 99.0 99 100"},
        {"InsideCenterSquareOtherSide", {-99, 60, 500}, KinematicError::CenterSingularity,
         "Kinematic Error: too close to center axis!"},
        {"JustOutsideOnX", {101, 0, 500}, 0, nullptr},
        {"JustOutsideOnY", {0, 101, 500}, 0, nullptr},
        {"ExactlyAtReach", {730, 0, 198.7f}, 0, nullptr},
        {"BeyondReach", {730.1f, 0, 198.7f}, KinematicError::OutOfReach, "InvKin: OutofReach"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto arm = MakeArm("robot_default.xml");
        const float start[9] = {0, 30, -40, 0, 45, 0, 0, 0, 0};
        arm->SetJoints(start, false);
        const Matrix44 before = PoseOf(*arm);
        const auto jointsBefore = UserJointsOf(*arm);
        TestSupport::LogCapture log;
        float joints[9] = {};
        int code = 0;
        // Rejections arrive as a thrown int holding a KinematicError value, and code stays 0 when
        // SetPosition returns normally.
        try {
            arm->SetPosition(FlangeWithWristAt(*arm, c.wrist, tilted), joints);
        } catch (int thrown) {
            code = thrown;
        }
        EXPECT_EQ(code, c.code);
        if (c.code != 0) {
            // A rejected target must leave the pose and the joints exactly as they were.
            EXPECT_TRUE(PoseOf(*arm).Equals(before, 0.0f));
            EXPECT_EQ(UserJointsOf(*arm), jointsBefore);
            EXPECT_TRUE(log.Contains(c.logged)) << log.Joined();
        }
    }
}

TEST(RobotKinematicSixAxisInverseTest, WristSingularityBelowTheWristAngle) {
    struct Case {
        float a5;
        int code;
    } cases[] = {{4.0f, KinematicError::WristSingularity}, {-4.0f, KinematicError::WristSingularity},
                 {6.0f, 0}, {-6.0f, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a5);
        auto arm = MakeArm("robot_default.xml");
        float joints[9] = {20, 30, -20, 10, c.a5, 10, 0, 0, 0};
        arm->SetJoints(joints, false);
        TestSupport::LogCapture log;
        int code = 0;
        try {
            // Solving the arm's own pose means only A5's closeness to zero decides the outcome.
            arm->SetPosition(PoseOf(*arm), joints);
        } catch (int thrown) {
            code = thrown;
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(log.Contains("InvKin: HandSingularity: 0.1"), c.code != 0);
    }
}

TEST(RobotKinematicSixAxisInverseTest, ErrorIsLoggedOnceUntilTheNextSuccess) {
    auto arm = MakeArm("robot_default.xml");
    const float start[9] = {0, 30, -40, 0, 45, 0, 0, 0, 0};
    arm->SetJoints(start, false);
    const Matrix44 reachable = PoseOf(*arm);
    Matrix44 far = reachable;
    // x 2000 is beyond reach; x = y = 10 below is inside the center square.
    far.m[3] = 2000.0f;
    Matrix44 center = reachable;
    center.m[3] = 10.0f;
    center.m[7] = 10.0f;
    float joints[9] = {};

    TestSupport::LogCapture log;
    // The sequence far, far, center, far logs only the first OutofReach: once an error is logged,
    // no further error line appears, of any kind, until a solution succeeds.
    for (const Matrix44& target : {far, far, center, far}) {
        EXPECT_ANY_THROW(arm->SetPosition(target, joints));
    }
    EXPECT_EQ(log.Count("InvKin: OutofReach"), 1);
    EXPECT_EQ(log.Count("too close to center axis"), 0);
    // This success re-arms the logging, so the next center error is written once.
    arm->SetPosition(reachable, joints);
    EXPECT_ANY_THROW(arm->SetPosition(center, joints));
    EXPECT_EQ(log.Count("too close to center axis"), 1);
}

TEST(RobotKinematicSixAxisInverseTest, ChecksLimitsAndVirtualBoxEveryTime) {
    struct Case {
        const char* name;
        void (*configure)(RobotKinematicSixAxis&);
        Matrix44 (*target)(const RobotKinematicSixAxis&);
        int code;
    } cases[] = {
        {"A1MovingBeyondItsLimit",
         [](RobotKinematicSixAxis& a) {
             // A1 is limited to ±5 around its start of 0, and the target below needs A1 at 10.
             a.jointMinMax[0][0] = -5.0f;
             a.jointMinMax[0][1] = 5.0f;
         },
         [](const RobotKinematicSixAxis&) {
             // The captureless lambda cannot use the arm under test, so it builds another arm with
             // A1 turned to 10 and takes its pose.
             auto other = MakeArm("robot_default.xml");
             const float turned[9] = {10, 30, -40, 0, 45, 0, 0, 0, 0};
             other->SetJoints(turned, false);
             return PoseOf(*other);
         },
         KinematicError::JointAboveMax},
        {"MovingOutOfTheBoxInX",
         [](RobotKinematicSixAxis& a) {
             a.virtualBoxActive = true;
             a.virtualBoxMin = Vector3(-2000, -2000, -2000);
             // The box edge is 1 mm beyond the current flange x; moving 5 mm further in x crosses
             // it.
             a.virtualBoxMax = Vector3(a.currentPosition.m[3] + 1.0f, 2000, 2000);
         },
         [](const RobotKinematicSixAxis& a) {
             Matrix44 t = PoseOf(a);
             t.m[3] += 5.0f;
             return t;
         },
         KinematicError::VirtualBoxXPlus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto arm = MakeArm("robot_default.xml");
        float joints[9] = {0, 30, -40, 0, 45, 0, 0, 0, 0};
        arm->SetJoints(joints, false);
        // Configured after SetJoints so the box is built around the pose the arm now holds.
        c.configure(*arm);
        const Matrix44 before = PoseOf(*arm);
        const auto jointsBefore = UserJointsOf(*arm);
        int code = 0;
        try {
            arm->SetPosition(c.target(*arm), joints);
        } catch (int thrown) {
            code = thrown;
        }
        EXPECT_EQ(code, c.code);
        EXPECT_TRUE(PoseOf(*arm).Equals(before, 0.0f));
        EXPECT_EQ(UserJointsOf(*arm), jointsBefore);
    }
}

// --- differential wrist and copies ------------------------------------------------------

TEST(RobotKinematicSixAxisWristTest, DifferentialWristCouplesA5AndA6) {
    struct Case {
        bool differential;
        float joints[2];
        float motors[2];
    } cases[] = {
        {false, {10, 4}, {10, 4}},
        {true, {10, 4}, {6, 14}},
        {true, {-30, 12.5f}, {-42.5f, -17.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.differential);
        RobotKinematicSixAxis arm;
        arm.wristDifferential = c.differential;
        float v[9] = {1, 2, 3, 4, c.joints[0], c.joints[1], 7, 8, 9};
        arm.AdaptJointsToMotors(v);
        EXPECT_FLOAT_EQ(v[4], c.motors[0]);
        EXPECT_FLOAT_EQ(v[5], c.motors[1]);
        // Slots other than A5 and A6 pass through untouched.
        EXPECT_FLOAT_EQ(v[3], 4.0f);
        EXPECT_FLOAT_EQ(v[6], 7.0f);
        arm.AdaptMotorsToJoints(v);
        EXPECT_FLOAT_EQ(v[4], c.joints[0]);
        EXPECT_FLOAT_EQ(v[5], c.joints[1]);
    }
}

TEST(RobotKinematicSixAxisCloneTest, CopyKeepsGeometryAndConfigurationAndIsIndependent) {
    // The shoulder-offset file has lx1 150, which the copy must keep.
    auto arm = MakeArm("robot_shoulder_offset.xml");
    arm->wristDifferential = true;
    float joints[9] = {30, -60, -30, 10, -40, 20, 0, 0, 0};
    arm->SetJoints(joints, false);
    const Matrix44 pose = PoseOf(*arm);

    // clone returns the base type, so dynamic_cast confirms the copy is still a six-axis arm.
    std::unique_ptr<RobotKinematic> copy = arm->clone();
    auto* six = dynamic_cast<RobotKinematicSixAxis*>(copy.get());
    ASSERT_NE(six, nullptr);
    EXPECT_FLOAT_EQ(six->lx1, 150.0f);
    EXPECT_FLOAT_EQ(six->elbowOffsetAngle, arm->elbowOffsetAngle);
    EXPECT_EQ(six->configFront, arm->configFront);
    EXPECT_EQ(six->configElbow, arm->configElbow);
    EXPECT_EQ(six->configWristFlip, arm->configWristFlip);
    EXPECT_TRUE(six->wristDifferential);
    EXPECT_FLOAT_EQ(six->wristPoint.x, arm->wristPoint.x);
    EXPECT_FLOAT_EQ(six->Center, arm->Center);

    // The copy solves the same pose to the same joints, and later changes stay apart.
    arm->lx2 = 500.0f;
    six->SetPosition(pose, joints);
    const auto solved = UserJointsOf(*six);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(solved[i], joints[i], 0.01) << "joint " << i;
    }
}
