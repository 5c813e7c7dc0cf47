/*
 * Tests a five-joint arm kinematics class: forward placement of flange and wrist, inverse solving
 * through SetPosition, refusal of targets, choice of the nearest joint equivalent, type-2 wrist
 * redundancy handling, reading the robot ini file, and cloning. The fixture owns one kinematics
 * object k. SetUp resets the process-wide operation mode and fail reason and sets a 4 ms cycle
 * time. Most tests follow one pattern: Fk turns user joints into a pose without checks,
 * SetPosition solves that pose back, and UserOf reads the resulting user joints for comparison. A
 * refused call throws an int error code, or a std::runtime_error for the type-2 message. The tests
 * then check that the stored pose and the joints are still what they were before the call.
 */
#include "kinematics/RobotKinematicPivra5.h"

#include "core/LogSingleton.h"
#include "testsupport/KinematicChecks.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

using namespace TestSupport;

// Directory of the ini fixtures, built from a path macro supplied at build time; InitFrom appends
// the file name.
const std::string kFixtures = std::string(BELVANTO_FIXTURES_DIR) + "/kinematics/pivra5/";
// Exact text of the std::runtime_error that type-2 handling throws when a tilted target follows an
// upright one.
const std::string kUprightToFree =
    "ToolComp type2: cannot change from upright motion to free motion. Please use joint command in between!";

// Builds a user joint vector from the five arm joints and leaves every other entry (A6 and the
// external axes) at zero.
Joints UserJoints(float a1, float a2, float a3, float a4, float a5) {
    return Joints{a1, a2, a3, a4, a5, 0.0f, 0.0f, 0.0f, 0.0f};
}

// Horizontal angle between the flange axis and the vertical plane through the base axis
// and the flange point, degrees; 0 means the axis lies in the arm plane (either way).
double FlangeAxisOffPlaneDeg(const Matrix44& flange) {
    // Only the horizontal parts of the flange z axis (column 2) and of the flange point (column 3)
    // take part, so the base axis is vertical here.
    const double ax = flange(0, 2), ay = flange(1, 2);
    const double px = flange(0, 3), py = flange(1, 3);
    // atan2(cross, dot) gives the signed angle from the point direction to the axis direction; for
    // axis (-1,0) and point (1,0) it gives atan2(0,-1) = pi.
    double e = std::atan2(ax * py - ay * px, ax * px + ay * py);
    // Folding into [-pi/2, pi/2] treats an axis pointing towards the base axis the same as one
    // pointing away; the pi from the example above becomes 0.
    if (e > M_PI / 2) e -= M_PI;
    if (e < -M_PI / 2) e += M_PI;
    return std::fabs(e) * 180.0 / M_PI;
}

// A pose from a translation and A, B, C in degrees.
Matrix44 Pose(float x, float y, float z, double a, double b, double c) {
    Matrix44 m;
    m.SetRotationABCDeg2(a, b, c);
    m.SetTranslation(x, y, z);
    return m;
}

class Pivra5Test : public ::testing::Test {
protected:
    // Earlier tests, and the ini-fault cases, can leave the process-wide log state in serious
    // failure, so every test starts from normal mode with an empty reason.
    void SetUp() override {
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        LogSingleton::instance()->set_seriousFailReason("");
        // Most tests never call Init, so the cycle time is set here for the default-constructed
        // object.
        k.cycleTimeMS = 4.0;
    }

    void InitFrom(const std::string& file) {
        k.Init("Arm", "JXRPivra5", kFixtures + file, 0);
        // Set again after Init so that file-based tests run with the same 4 ms as SetUp, whatever
        // Init leaves in the field.
        k.cycleTimeMS = 4.0;
    }

    Joints UserOf() const { return UserJointsOf(k); }

    // Pose after SetJoints with check off.
    Matrix44 Fk(const Joints& user) {
        // With the check flag false, neither joint limits nor the virtual box are tested, so Fk
        // also yields poses for joints the checked path would refuse.
        k.SetJoints(user.data(), false);
        return k.currentPosition;
    }

    RobotKinematicPivra5 k;
};

// ---------------------------------------------------------------------------------------
// Forward kinematics

struct FkCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* name;
    Joints user;
    // Sideways hand offset written into k before the case runs.
    float ly0;
    Vector3 flange;
    Vector3 approach;  // flange z axis
    Vector3 wrist;
};

TEST_F(Pivra5Test, ForwardKinematicsPlacesFlangeAndWrist) {
    const FkCase cases[] = {
        {"arm forward, forearm down", UserJoints(0, 30, 0, 0, 0), 0.0f, {283.253f, 0, 439.059f},
         {0.866f, 0, -0.5f}, {213.971f, 0, 479.059f}},
        {"turned by A1", UserJoints(90, 30, 0, 0, 0), 0.0f, {0, 283.253f, 439.059f}, {0, 0.866f, -0.5f},
         {0, 213.971f, 479.059f}},
        {"hand offset sideways", UserJoints(0, 30, 0, 0, 0), 25.0f, {283.253f, 25.0f, 439.059f},
         {0.866f, 0, -0.5f}, {213.971f, 0, 479.059f}},
        {"hand pitched level", UserJoints(0, 30, 0, -30, 0), 0.0f, {293.971f, 0, 479.059f}, {1, 0, 0},
         {213.971f, 0, 479.059f}},
        {"arm upright", UserJoints(0, 0, -90, 0, 0), 0.0f, {0, 0, 673.45f}, {0, 0, 1}, {0, 0, 593.45f}},
        {"reaching over the base", UserJoints(30, -60, -60, 20, 45), 0.0f, {-294.016f, -169.75f, 491.206f},
         {-0.150f, -0.087f, 0.985f}, {-281.986f, -162.804f, 412.421f}},
    };
    for (const FkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The "hand offset sideways" case shows that ly0 shifts the flange point by ly0 along y
        // while the wrist point stays where it was.
        k.ly0 = c.ly0;
        const Matrix44 pose = Fk(c.user);
        EXPECT_LT(Distance(pose.GetTranslation(), c.flange), 0.01);
        EXPECT_LT(Distance(pose.GetColumnVector(2), c.approach), 0.001);
        EXPECT_LT(Distance(k.wristPoint, c.wrist), 0.01);
        for (int i = 0; i < RobotKinematic::maxJoints; ++i) {
            // Internal joints equal the user joints, except that A3 carries a +90 offset: user A3
            // 0 becomes internal 90, and the "arm upright" user A3 -90 becomes internal 0.
            EXPECT_FLOAT_EQ(k.currentJoints[i], c.user[i] + (i == 2 ? 90.0f : 0.0f)) << "joint " << i;
        }
    }
}

TEST_F(Pivra5Test, TcpXDirToFrontTurnsFlangeHalfARevolution) {
    const Joints user = UserJoints(20, 30, 10, -15, 35);
    // Computed with TCPXDirToFront still false, the setting the fixture object starts with.
    const Matrix44 back = Fk(user);
    k.TCPXDirToFront = true;
    const Matrix44 front = Fk(user);

    // The flag keeps the flange point and its z axis but negates the x and y columns, which is a
    // half turn about the approach axis.
    EXPECT_LT(Distance(front.GetTranslation(), back.GetTranslation()), 1e-3);
    EXPECT_LT(Distance(front.GetColumnVector(2), back.GetColumnVector(2)), 1e-5);
    EXPECT_LT(Distance(front.GetColumnVector(0), -back.GetColumnVector(0)), 1e-5);
    EXPECT_LT(Distance(front.GetColumnVector(1), -back.GetColumnVector(1)), 1e-5);
}

TEST_F(Pivra5Test, ToolAndDependentLinearAxisShiftTheToolPose) {
    const Joints user = UserJoints(0, 30, 0, 0, 0);
    const Matrix44 flange = Fk(user);

    // A tool 100 mm along the flange z axis, plus a dependent linear axis at A7 (index 6).
    SetTool(k, 0, 0, 100, 0, 0, 0);
    k.AddExternalAxis(DependentAxis(90, 50.0));
    Joints withTrack = user;
    withTrack[6] = 300.0f;
    const Matrix44 tcp = Fk(withTrack);

    // A track value of 300 moves the base 300 mm towards -x and lifts it by the axis's 50 mm; the
    // tool adds 100 mm along the flange z axis.
    const Vector3 expected = flange.GetTranslation() + flange.GetColumnVector(2) * 100.0f + Vector3(-300, 0, 50);
    EXPECT_LT(Distance(tcp.GetTranslation(), expected), 1e-3);
    EXPECT_FLOAT_EQ(k.currentJoints[6], 300.0f);

    // The inverse removes the track offset again and keeps the target as the stored pose.
    k.SetPosition(tcp, withTrack.data());
    const Joints back = UserOf();
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(back[i], user[i], 1e-3) << "joint " << i;
    }
    EXPECT_FLOAT_EQ(back[6], 300.0f);
    // Equality with zero tolerance shows that the stored pose is the requested target itself, not
    // a pose recomputed from the solved joints.
    EXPECT_TRUE(k.currentPosition.Equals(tcp, 0.0f));
}

// ---------------------------------------------------------------------------------------
// Inverse kinematics with the default geometry

TEST_F(Pivra5Test, InverseGivesBackTheJointsOfTheReferencePose) {
    struct Case {
        const char* name;
        bool front;
        Joints user;
    } cases[] = {
        {"reference pose", false, UserJoints(0, 30, 0, 0, 0)},
        {"reference pose, flange x to the front", true, UserJoints(0, 30, 0, 0, 0)},
        {"rolled flange, x to the front", true, UserJoints(0, 30, 0, 0, -120)},
        {"rolled flange, x to the front, other side", true, UserJoints(10, 30, 0, 0, 150)},
        {"rolled flange, legacy x", false, UserJoints(-25, 40, -20, 30, 95)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        k.TCPXDirToFront = c.front;
        const Matrix44 pose = Fk(c.user);
        Joints current = c.user;
        k.SetPosition(pose, current.data());
        const Joints back = UserOf();
        for (int i = 0; i < 5; ++i) {
            EXPECT_NEAR(back[i], c.user[i], 1e-4) << "joint " << i;
        }
        EXPECT_TRUE(k.currentPosition.Equals(pose, 0.0f));
    }
}

TEST_F(Pivra5Test, WristBehindBaseAxisFlipsConfigurationAndSolvesBack) {
    // The +90 offset turns user A3 10 into internal 100.
    const Joints user = UserJoints(0, -60, 10, 25, 30);  // internal A3 = 100
    const Matrix44 pose = Fk(user);
    EXPECT_LT(k.wristPoint.x, 0.0f);
    EXPECT_FALSE(k.wristInFront);
    // With the wrist behind the base axis, the configuration flags invert even though internal A3
    // is positive.
    EXPECT_FALSE(k.elbowPositive);  // A3 >= 0, inverted behind the axis

    Joints current = user;
    k.SetPosition(pose, current.data());
    const Joints back = UserOf();
    for (int i = 0; i < 5; ++i) {
        // AngleDiffDeg compares modulo full turns, so a solution that differs by 360 degrees still
        // matches.
        EXPECT_NEAR(AngleDiffDeg(back[i], user[i]), 0.0, 1e-3) << "joint " << i;
    }
}

TEST_F(Pivra5Test, CenterSingularityThrows21AndLogsOnceUntilASuccess) {
    // All user joints zero put the wrist 45 mm from the base axis. That is inside the default
    // center singularity radius, 100 according to the ini-fault test's defaults.
    const Matrix44 upright = Fk(UserJoints(0, 0, 0, 0, 0));  // wrist 45 mm from the base axis
    const Matrix44 reachable = Fk(UserJoints(0, 30, 0, 0, 0));
    const Joints before = UserOf();
    Joints current = before;

    TestSupport::LogCapture log;
    // Two refused calls in a row must produce only one log line, because ikErrorLogged suppresses
    // repeats.
    for (int call = 0; call < 2; ++call) {
        try {
            k.SetPosition(upright, current.data());
            FAIL() << "no throw";
        } catch (int code) {
            EXPECT_EQ(code, KinematicError::CenterSingularity);
        }
    }
    EXPECT_EQ(log.Count("Kinematic Error: too close to center axis! 45.0 0 100"), 1);
    // reachable was the last Fk, so it is still the stored pose; the refusals left both pose and
    // joints untouched.
    EXPECT_TRUE(k.currentPosition.Equals(reachable, 0.0f));
    EXPECT_EQ(UserOf(), before);

    // A successful solve clears the logged flag, so the next refusal logs again and the count
    // reaches 2.
    k.SetPosition(reachable, current.data());
    EXPECT_THROW(k.SetPosition(upright, current.data()), int);
    EXPECT_EQ(log.Count("too close to center axis"), 2);
}

TEST_F(Pivra5Test, RejectedCallsKeepJointsAndPose) {
    InitFrom("robot_pivra5.xml");
    const Joints start = UserJoints(10, 30, 0, 10, 20);
    Fk(start);
    const Matrix44 startPose = k.currentPosition;

    // Only the translation of the start pose changes, so the orientation plays no part in these
    // refusals.
    Matrix44 farAway = startPose;
    farAway.SetTranslation(600, 80, 300);
    Matrix44 halfway = startPose;
    halfway.SetTranslation(200, 40, 450);

    struct Case {
        const char* name;
        int expected;
        bool inverse;
        Joints joints;
        Matrix44 target;
        bool box;
    } cases[] = {
        {"target out of reach", KinematicError::OutOfReach, true, start, farAway, false},
        {"joint beyond its maximum", KinematicError::JointAboveMax, false, UserJoints(10, 185, 0, 10, 20),
         Matrix44(), false},
        {"joint target outside the box", KinematicError::VirtualBoxXMinus, false, UserJoints(90, 30, 0, 10, 20),
         Matrix44(), true},
        {"cartesian target outside the box", KinematicError::VirtualBoxZPlus, true, start, halfway, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        k.virtualBoxActive = c.box;
        k.virtualBoxMin = Vector3(100, -300, 0);
        k.virtualBoxMax = Vector3(500, 300, 350);
        try {
            if (c.inverse) {
                k.SetPosition(c.target, c.joints.data());
            } else {
                k.SetJoints(c.joints.data(), true);
            }
            ADD_FAILURE() << "no throw";
        } catch (int code) {
            EXPECT_EQ(code, c.expected);
        }
        EXPECT_TRUE(k.currentPosition.Equals(startPose, 0.0f));
        EXPECT_EQ(UserOf(), start);
    }
}

// An approach axis perpendicular to the arm plane has no projection into it; such a
// target must be refused instead of being solved on zero rotation columns.
TEST_F(Pivra5Test, StandardHandlingRefusesApproachAxisPerpendicularToArmPlane) {
    const Matrix44 reachable = Fk(UserJoints(0, 30, 0, 0, 0));
    const Joints before = UserOf();

    // Builds a matrix from its x, y and z columns and its translation.
    auto frame = [](const Vector3& x, const Vector3& y, const Vector3& z, const Vector3& t) {
        return Matrix44(x, y, z, t);
    };
    const float s = std::sqrt(0.5f);
    struct Case {
        const char* name;
        Matrix44 target;
    } cases[] = {
        {"approach along +y, point on the x axis", frame({0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {300, 0, 400})},
        {"approach along -y, point on the x axis", frame({0, 0, -1}, {1, 0, 0}, {0, -1, 0}, {300, 0, 400})},
        {"approach across a 45 degree arm plane", frame({0, 0, 1}, {s, s, 0}, {-s, s, 0}, {200, 200, 400})},
        {"zero rotation", frame({0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {300, 0, 400})},
        {"y column along the approach axis", frame({0, 0, 1}, {1, 0, 0}, {1, 0, 0}, {300, 0, 400})},
    };
    TestSupport::LogCapture log;
    for (const auto& c : cases) {
        // The approach axis in each case is perpendicular to the arm plane or degenerate, so no
        // projection into the plane exists.
        SCOPED_TRACE(c.name);
        Joints current = before;
        try {
            k.SetPosition(c.target, current.data());
            ADD_FAILURE() << "no throw";
        } catch (int code) {
            EXPECT_EQ(code, KinematicError::OutOfReach);
        }
        EXPECT_TRUE(k.currentPosition.Equals(reachable, 0.0f));
        EXPECT_EQ(UserOf(), before);
    }
    // A single log line across all five refusals, because no solve succeeds in between to clear
    // the flag.
    EXPECT_EQ(log.Count("InvKin: OutofReach"), 1);
}

TEST_F(Pivra5Test, StandardHandlingProjectsApproachAxisIntoArmPlane) {
    // Reference pose turned by 20 degrees about its own x axis: the approach axis leans
    // out of the x-z plane; the solution keeps the pitch and drops the sideways lean.
    const Matrix44 reference = Fk(UserJoints(0, 30, 0, 0, 0));
    Matrix44 lean;
    // A 20 degree rotation about X; composed with the reference, it tilts the approach axis out of
    // the x-z plane, which is the arm plane at A1 0.
    lean.SetRotationDeg(Matrix44::X, 20.0);
    Matrix44 target = lean * reference;  // reference·lean
    // The composition may also move the translation, so the reference flange point is put back.
    target.SetTranslation(reference.GetTranslation());

    Joints current = UserJoints(0, 30, 0, 0, 0);
    k.SetPosition(target, current.data());
    EXPECT_TRUE(k.currentPosition.Equals(target, 0.0f));  // the stored pose is the target

    const Matrix44 reached = Fk(UserOf());
    EXPECT_LT(Distance(reached.GetTranslation(), target.GetTranslation()), 1e-3);
    const Vector3 z = target.GetColumnVector(2);
    // The expected approach axis is the target's z axis with its y part dropped and then
    // normalised, i.e. its projection into the x-z arm plane.
    Vector3 projected(z.x, 0.0f, z.z);
    projected.Normalize();
    EXPECT_LT(Distance(reached.GetColumnVector(2), projected), 1e-5);
}

// ---------------------------------------------------------------------------------------
// Continuity: the joint nearest the current one, the folded elbow, straight paths

TEST_F(Pivra5Test, TargetPastHalfTurnTakesTheEquivalentNearestTheCurrentJoint) {
    struct Case {
        const char* name;
        int joint;
        Joints from;  // user joints, the named joint just short of +180
    } cases[] = {
        {"A1", 0, UserJoints(179.95f, 30, 10, 20, 40)},
        {"A4", 3, UserJoints(20, 30, 10, 179.95f, 40)},
        {"A5", 4, UserJoints(20, 30, 10, 20, 179.95f)},
    };
    for (const Case& c : cases) {
        for (const float limit : {180.0f, 270.0f}) {
            SCOPED_TRACE(testing::Message() << c.name << ", limits +-" << limit);
            InitFrom("robot_pivra5.xml");
            // Internal limits are written directly after Init, replacing what the file set for
            // this joint.
            k.jointMinMax[c.joint][0] = -limit;
            k.jointMinMax[c.joint][1] = limit;
            Joints past = c.from;
            // -179.95 is the same angle as 180.05, one tenth of a degree past 179.95.
            past[c.joint] = -179.95f;  // 0.1 degree further on
            const Matrix44 target = Fk(past);
            // A checked SetJoints makes the case's joints the current ones that the solver
            // compares against.
            k.SetJoints(c.from.data(), true);
            Joints current = c.from;
            // With limits of +-180, the nearer equivalent 180.05 is above the maximum, so the
            // solve is refused with code 14 and the joint stays at 179.95.
            if (limit < 180.05f) {
                EXPECT_THROW(
                    try { k.SetPosition(target, current.data()); } catch (int code) {
                        EXPECT_EQ(14, code);
                        throw;
                    },
                    int);
                EXPECT_FLOAT_EQ(179.95f, UserOf()[c.joint]);
                continue;
            }
            k.SetPosition(target, current.data());
            const Joints back = UserOf();
            for (int i = 0; i < 5; ++i) {
                // With +-270 the solver picks 180.05, the value nearest the current one, rather
                // than the in-range -179.95, and leaves the other joints as they were.
                EXPECT_NEAR(i == c.joint ? 180.05f : c.from[i], back[i], 1e-3) << "joint " << i;
            }
        }
    }
}

TEST_F(Pivra5Test, ElbowBentPastTheFoldedArmKeepsItsSide) {
    InitFrom("robot_pivra5.xml");
    k.jointMinMax[2][0] = k.jointMinMax[2][1] = 0.0f;
    // Internal A3 200 degrees: 20 degrees past the folded arm, the negative elbow side.
    const Joints start = UserJoints(10, 40, 110, 30, 0);
    const Matrix44 pose = Fk(start);
    EXPECT_FALSE(k.elbowPositive);
    Matrix44 target = pose;
    // A 0.1 mm step up; a solution within 1 degree of the start shows the solver stayed on the
    // negative elbow side instead of jumping to the mirrored configuration.
    target(2, 3) += 0.1f;
    Joints current = start;
    k.SetPosition(target, current.data());
    const Joints back = UserOf();
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(start[i], back[i], 1.0) << "joint " << i;
    }
}

// ---------------------------------------------------------------------------------------
// Type-2 wrist redundancy handling

class Pivra5Type2Test : public Pivra5Test {
protected:
    void SetUp() override {
        Pivra5Test::SetUp();
        // Every test of this fixture runs with type-2 handling switched on before its body starts.
        k.wristRedundancyHandling = RobotKinematicPivra5::WristType2;
    }
};

TEST_F(Pivra5Type2Test, UprightTargetBlocksTiltedTargetUntilAJointMove) {
    // Hand pointing straight down in front of the arm.
    const Matrix44 upright = Pose(300, 0, 300, 0, 180, 0);
    Matrix44 tilted = Pose(300, 0, 300, 30, 170, 0);
    Joints current = UserJoints(0, 30, 0, 0, 0);
    EXPECT_EQ(k.type2MotionState, RobotKinematicPivra5::Type2None);

    k.SetPosition(upright, current.data());
    EXPECT_EQ(k.type2MotionState, RobotKinematicPivra5::Type2Upright);
    const Joints solvedUpright = UserOf();
    const Matrix44 reached = Fk(solvedUpright);
    EXPECT_LT(Distance(reached.GetTranslation(), upright.GetTranslation()), 1e-3);
    EXPECT_LT(RotationDiffDeg(reached, upright), 1e-3);  // solved unchanged

    // Solving upright again keeps the state at upright; it does not toggle back.
    k.SetPosition(upright, current.data());  // the state is entered, not toggled
    try {
        k.SetPosition(tilted, current.data());
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), kUprightToFree);
    }
    // The runtime_error leaves the joints at the upright solution.
    EXPECT_EQ(UserOf(), solvedUpright);

    // Only a joint move (a checked SetJoints) takes the state to Type2Free, after which the tilted
    // target solves.
    k.SetJoints(solvedUpright.data(), true);
    EXPECT_EQ(k.type2MotionState, RobotKinematicPivra5::Type2Free);
    EXPECT_NO_THROW(k.SetPosition(tilted, current.data()));
    EXPECT_EQ(k.type2MotionState, RobotKinematicPivra5::Type2Free);
}

TEST_F(Pivra5Type2Test, TargetAlreadyInArmPlaneIsSolvedUnchanged) {
    const Joints user = UserJoints(0, 30, 0, 20, 60);
    const Matrix44 pose = Fk(user);
    // The state is reset to None so the test can check that LimitOrientationType2 moves it to
    // Free.
    k.type2MotionState = RobotKinematicPivra5::Type2None;
    // A pose from Fk already has its flange axis in the arm plane, so turning by angle 0 leaves
    // zero error.
    EXPECT_EQ(k.GetErrorForAngle(0.0, pose), 0.0);

    const Matrix44 flange = k.LimitOrientationType2(pose);
    EXPECT_TRUE(flange.Equals(pose, 1e-6f));
    EXPECT_EQ(k.type2MotionState, RobotKinematicPivra5::Type2Free);

    Joints current = user;
    k.SetPosition(pose, current.data());
    const Joints back = UserOf();
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(back[i], user[i], 1e-4) << "joint " << i;
    }
}

TEST_F(Pivra5Type2Test, TurnsToolAboutVerticalUntilFlangeAxisLiesInArmPlane) {
    InitFrom("robot_pivra5.xml");
    k.wristRedundancyHandling = RobotKinematicPivra5::WristType2;
    // A tool with offsets on all three axes and a rotation, so the tool point, the flange and its
    // axis all differ.
    SetTool(k, 40, 25, 120, 30, -10, 15);

    // A fixed seed keeps the 3000 samples the same on every run.
    std::mt19937 rng(0x7e2u);
    std::uniform_real_distribution<float> a1(-170.0f, 170.0f), a2(-60.0f, 80.0f), a3(70.0f, 160.0f),
        a4(-100.0f, 100.0f), a5(-170.0f, 170.0f), tilt(-30.0f, 30.0f), unit(-1.0f, 1.0f);
    const int wanted = 3000;
    int searched = 0, refused = 0, solved = 0;
    double worstPlaneDeg = 0.0, worstMm = 0.0;
    // Stops after 3000 usable samples, or after 30000 draws if too many are skipped.
    for (int draw = 0; searched < wanted && draw < 10 * wanted; ++draw) {
        // a3 is drawn as internal 70..160 and turned into user -20..70 by removing the 90 offset.
        const Joints user = UserJoints(a1(rng), a2(rng), a3(rng) - 90.0f, a4(rng), a5(rng));
        Matrix44 target = Fk(user);
        // Turn the tool about a random axis through its point: in general the flange axis
        // then leaves the arm plane.
        Vector3 axis(unit(rng), unit(rng), unit(rng));
        // Short random axes are skipped so that Normalize gets a vector of useful length.
        if (axis.Magnitude() < 0.2f) {
            continue;
        }
        axis.Normalize();
        const Vector3 tcp = target.GetTranslation();
        target.RotateAxisAngle(axis, tilt(rng));
        // Puts the tool point back so that only the orientation of the target has changed.
        target.SetTranslation(tcp);
        // The flange pose belonging to the tool target; its z axis decides whether the target
        // counts as upright.
        const Matrix44 targetFlange = k.tool.toolMatrixInverse * target;
        if (std::hypot(targetFlange(0, 2), targetFlange(1, 2)) < 0.05) {
            continue;  // upright targets are solved unchanged, covered above
        }
        ++searched;

        Matrix44 flange;
        try {
            // LimitOrientationType2 returns the flange pose after a turn about the vertical, or
            // throws OutOfReach when no turn brings the axis into the plane.
            flange = k.LimitOrientationType2(target);
        } catch (int code) {
            EXPECT_EQ(code, KinematicError::OutOfReach);
            ++refused;  // no turn within the goal (checked for one case below)
            continue;
        }
        const double planeDeg = FlangeAxisOffPlaneDeg(flange);
        const Matrix44 tool = k.tool.toolMatrix * flange;
        worstPlaneDeg = std::max(worstPlaneDeg, planeDeg);
        // The turned flange axis may lie at most 0.005 degrees off the arm plane, and the tool
        // point must stay within 1e-3 mm.
        ASSERT_LE(planeDeg, 0.005) << "sample " << searched;
        ASSERT_LT(Distance(tool.GetTranslation(), tcp), 1e-3) << "sample " << searched;
        // Only a turn about the vertical: the z axis of the change stays vertical.
        const Matrix44 change = target.Inverse() * tool;  // tool·target⁻¹
        ASSERT_LT(Distance(change.GetColumnVector(2), Vector3(0, 0, 1)), 1e-5) << "sample " << searched;

        Joints current = user;
        try {
            k.SetPosition(target, current.data());
        } catch (int) {
            // A refusal here is not an error: the turned flange may lie beyond what the arm
            // reaches.
            continue;  // the turned flange may leave the reachable space
        }
        ++solved;
        // The joints reach that pose up to what the residual off-plane angle allows: seen
        // from the wrist point's plane it grows by up to about 1.4, and it acts over the
        // hand, the tool and that lateral shift (about 330 mm at most here).
        const Matrix44 reached = Fk(UserOf());
        const double mm = Distance(reached.GetTranslation(), tcp);
        worstMm = std::max(worstMm, mm);
        // The allowed error is a 500 mm lever times the off-plane angle; at 0.005 degrees that is
        // 500 × 8.7e-5 ≈ 0.044 mm, plus 1e-3.
        ASSERT_LT(mm, 1e-3 + 500.0 * planeDeg * M_PI / 180.0) << "sample " << searched;
        ASSERT_LT(RotationDiffDeg(reached, tool), 1e-3 + 2.0 * planeDeg) << "sample " << searched;
    }
    // searched equal to wanted shows the draw cap was never reached; fewer than 150 refusals and
    // more than 1500 solves are required.
    EXPECT_EQ(searched, wanted);
    EXPECT_LT(refused, wanted / 20);
    EXPECT_GT(solved, wanted / 2);
    // RecordProperty writes the worst values into the gtest result output.
    RecordProperty("worst_plane_deg", std::to_string(worstPlaneDeg));
    RecordProperty("worst_mm", std::to_string(worstMm));
}

// With the tool point closer to the base axis than the flange sits beside the tool axis, no
// turn about the vertical brings the flange axis into the arm plane. Solving the best turn
// anyway would put the tool point elsewhere; the target is refused instead.
TEST_F(Pivra5Type2Test, RefusesTargetNoTurnBringsIntoArmPlane) {
    // The tool point lies 150 mm along flange y, while the target is only 50 mm from the base
    // axis.
    SetTool(k, 0, 150, 0, 0, 0, 0);
    const Matrix44 target = Pose(50, 0, 400, 0, 150, 0);
    double closest = M_PI;
    // Scans the full turn in 0.1 degree steps (3600 × pi/1800) for the smallest error; it stays
    // above 1 degree.
    for (int i = 0; i < 3600; ++i) {
        closest = std::min(closest, k.GetErrorForAngle(i * M_PI / 1800.0, target));
    }
    ASSERT_GT(closest * 180.0 / M_PI, 1.0);

    const Matrix44 before = Fk(UserJoints(0, 30, 0, 0, 0));
    const Joints beforeJoints = UserOf();
    Joints current = beforeJoints;
    TestSupport::LogCapture log;
    for (int call = 0; call < 2; ++call) {
        try {
            k.SetPosition(target, current.data());
            ADD_FAILURE() << "no throw";
        } catch (int code) {
            EXPECT_EQ(code, KinematicError::OutOfReach);
        }
    }
    // The two refusals log once, set the state to Free, and keep the pose and joints from before.
    EXPECT_EQ(log.Count("InvKin: OutofReach"), 1);
    EXPECT_EQ(k.type2MotionState, RobotKinematicPivra5::Type2Free);
    EXPECT_TRUE(k.currentPosition.Equals(before, 0.0f));
    EXPECT_EQ(UserOf(), beforeJoints);
}

TEST_F(Pivra5Type2Test, RotateFlangeZRefusesZeroRotationColumn) {
    Matrix44 broken = Pose(300, 0, 400, 0, 120, 0);
    // A zero y column leaves the rotation without a full frame.
    broken.SetColumnVector(1, Vector3(0, 0, 0));
    try {
        k.RotateFlangeZ(0.3, broken);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Tried to normalize matrix with zero column");
    }
}

// ---------------------------------------------------------------------------------------
// Robot ini file, Init and clone

TEST_F(Pivra5Test, InitReadsGeometryLimitsAndOptionsFromIniFile) {
    TestSupport::LogCapture log;
    // The log capture starts before Init so that the messages written while reading the file are
    // recorded.
    InitFrom("robot_pivra5_custom.xml");

    EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL);
    const float geometry[] = {k.lz0, k.lz1, k.lz2, k.lz3, k.lz4, k.lz5, k.ly0};
    // Order matches geometry: lz0..lz5, then ly0.
    const float expectedGeometry[] = {110.0f, 70.5f, 320.0f, 60.0f, 10.0f, 75.0f, 12.5f};
    for (int i = 0; i < 7; ++i) {
        EXPECT_FLOAT_EQ(geometry[i], expectedGeometry[i]) << "length " << i;
    }
    EXPECT_TRUE(k.TCPXDirToFront);
    EXPECT_EQ(k.wristRedundancyHandling, RobotKinematicPivra5::WristType2);
    EXPECT_FLOAT_EQ(k.singularityCenter, 80.0f);
    EXPECT_FLOAT_EQ(k.singularityEllbow, 15.0f);
    EXPECT_FLOAT_EQ(k.zOffset, 3.5f);

    // Internal limits: user limits through direction and offset; A6 and the external
    // axes keep the defaults of Init.
    const float expectedLimits[RobotKinematic::maxJoints][2] = {
        {-155, 175}, {-40, 120}, {-110, 135}, {-112, 98}, {-60, 30}, {-150, 150}, {-150, 150}, {-150, 150},
        {-150, 150}};
    for (int i = 0; i < RobotKinematic::maxJoints; ++i) {
        EXPECT_FLOAT_EQ(k.jointMinMax[i][0], expectedLimits[i][0]) << "joint " << i;
        EXPECT_FLOAT_EQ(k.jointMinMax[i][1], expectedLimits[i][1]) << "joint " << i;
    }
    EXPECT_FLOAT_EQ(k.jointMaxVelocity[4], 15.0f);
    EXPECT_FLOAT_EQ(k.jointMaxVelocity[5], 20.0f);
    EXPECT_FLOAT_EQ(k.jointMaxAcceleration[0], 21.0f);
    EXPECT_DOUBLE_EQ(k.AccLin, 1500.0);
    EXPECT_DOUBLE_EQ(k.AccLinInc, 2500.0);
    // Init leaves the stored pose at the translation (400, 50, 300) for this file.
    EXPECT_FLOAT_EQ(k.currentPosition(0, 3), 400.0f);
    EXPECT_FLOAT_EQ(k.currentPosition(1, 3), 50.0f);
    EXPECT_FLOAT_EQ(k.currentPosition(2, 3), 300.0f);

    EXPECT_TRUE(log.Contains("RK5Axis Arm / JXRPivra5  - Kinematic Data: "));
    EXPECT_TRUE(log.Contains("RobotKinematicPivra5: Wrist redundancy handling: type2"));
    EXPECT_TRUE(log.Contains("   Joint 4: Min -30.0 Max 60.0 MaxVel 15.0 JointOffset 0.0 JointDirection -1.0"));
    EXPECT_TRUE(log.Contains(
        "   Joint length: lz0 110.0, lz1 70.5, lz2 320.0, lz3 60.0, lz4 10.0, lz5 75.0, ly0 12.5"));
    EXPECT_TRUE(log.Contains("   Singularities: Center 80.0, Ellbow 15.0"));
    EXPECT_TRUE(log.Contains("TCP X-Direction points forwards (not compatible with old programs) - Change in robot "
                             "ini file, line \"Kinematic\", tag \"TCPXDirToFront\""));
}

TEST_F(Pivra5Test, WristRedundancyHandlingTextSelectsMode) {
    struct Case {
        // A null attribute means the attribute is left out of the file altogether.
        const char* attribute;  // nullptr: attribute left out
        int mode;
    } cases[] = {
        {"Type2", RobotKinematicPivra5::WristType2},     {"TYPE2", RobotKinematicPivra5::WristType2},
        {"type1", RobotKinematicPivra5::WristStandard},  {"Standard", RobotKinematicPivra5::WristStandard},
        {"type 2", RobotKinematicPivra5::WristStandard}, {"", RobotKinematicPivra5::WristStandard},
        {nullptr, RobotKinematicPivra5::WristStandard},
    };
    TestSupport::TempDataRoot root;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute ? c.attribute : "(none)");
        // Each file holds a Kinematic element with one length and, for most cases, the handling
        // attribute.
        std::string kinematic = "<Kinematic lz0=\"122.15\"";
        if (c.attribute != nullptr) {
            kinematic += std::string(" WristRedundancyHandling=\"") + c.attribute + "\"";
        }
        kinematic += "/>";
        const std::string path = root.WriteFile("robot.xml", "<Robot>" + kinematic + "</Robot>");
        RobotKinematicPivra5 arm;
        // Starting from type 2 shows that ReadIniFile sets the mode from the file, standard
        // included.
        arm.wristRedundancyHandling = RobotKinematicPivra5::WristType2;  // reading resets it first
        TestSupport::LogCapture log;
        arm.ReadIniFile(path);
        EXPECT_EQ(arm.wristRedundancyHandling, c.mode);
        EXPECT_TRUE(log.Contains(c.mode == RobotKinematicPivra5::WristType2
                                     ? "RobotKinematicPivra5: Wrist redundancy handling: type2"
                                     : "RobotKinematicPivra5: Wrist redundancy handling: standard"));
    }
    // The sparse files above lack the other elements.
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
    LogSingleton::instance()->set_seriousFailReason("");
}

TEST_F(Pivra5Test, IniFaultsLogSetFailReasonAndKeepDefaults) {
    // Each case omits exactly one of these fragments, or the file or root, and checks which values
    // were still read.
    const std::string kinematic = "<Kinematic lz0=\"100\" WristRedundancyHandling=\"type2\"/>";
    const std::string limits = "<SoftwareMinMax A1Min=\"-90\" A1Max=\"90\" A5Min=\"-10\" A5Max=\"10\"/>";
    const std::string velocities = "<JointVelocities A1=\"5\"/><JointAccelerations A1=\"6\"/>"
                                   "<JointAccelerationIncs A1=\"7\"/><CartVelocities VelTrans=\"1\"/>"
                                   "<CartAccelerations AccLin=\"2\"/>";
    const std::string manufacturer = "<ManufacturerJointConfig A1Offset=\"4\"/>";
    const std::string singularities = "<SINGULARITIES Center=\"50\" Ellbow=\"10\"/>";
    struct Case {
        const char* name;
        // An empty content means no file is written; the path points to a missing one.
        std::string content;  // empty: no file
        const char* line;
        const char* reason;
        // Which groups of values were read; a missing element keeps its defaults.
        bool kinematicRead, limitsRead, manufacturerRead, singularitiesRead;
    } cases[] = {
        {"no file", "", "RobotKinematicPivra5: could not find robot ini file: ", "51 Robot Ini not found", false,
         false, false, false},
        {"not XML", "<Robot><Kinematic", "RobotKinematicPivra5: could not read robot ini file correctly: ",
         "52 Robot Ini not correct", false, false, false, false},
        {"no root", "<Other>" + kinematic + "</Other>", "RobotKinematicPivra5: line Robot not found in robot ini file!",
         "53 Robot Ini not complete", false, false, false, false},
        {"no Kinematic", "<Robot>" + limits + velocities + manufacturer + singularities + "</Robot>",
         "RobotKinematicPivra5: line Kinematic not found in robot ini file!", "54 Robot Ini not complete", false, true,
         true, true},
        {"no SoftwareMinMax", "<Robot>" + kinematic + velocities + manufacturer + singularities + "</Robot>",
         "RobotKinematicPivra5: line SoftwareMinMax not found in robot ini file!", "55 Robot Ini not complete", true,
         false, true, true},
        {"no ManufacturerJointConfig", "<Robot>" + kinematic + limits + velocities + singularities + "</Robot>",
         "RobotKinematicPivra5: line ManufacturerJointConfig not found in robot ini file!",
         "58 Robot Ini not complete", true, true, false, true},
        {"no SINGULARITIES", "<Robot>" + kinematic + limits + velocities + manufacturer + "</Robot>",
         "RobotKinematicPivra5: line \"SINGULARITIES\" not found in robot ini file!", "59 Robot Ini not complete",
         true, true, true, false},
    };
    TestSupport::TempDataRoot root;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must set serious failure again itself, so the state is reset first.
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        LogSingleton::instance()->set_seriousFailReason("");
        const std::string path =
            c.content.empty() ? root.Path() + "/missing.xml" : root.WriteFile("robot.xml", c.content);
        RobotKinematicPivra5 arm;
        TestSupport::LogCapture log;
        arm.Init("Arm", "JXRPivra5", path, 0);

        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason);
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_SERIOUS_FAILURE);
        // 122.15 and standard handling are the values used when Kinematic is not read.
        EXPECT_FLOAT_EQ(arm.lz0, c.kinematicRead ? 100.0f : 122.15f);
        EXPECT_EQ(arm.wristRedundancyHandling,
                  c.kinematicRead ? RobotKinematicPivra5::WristType2 : RobotKinematicPivra5::WristStandard);
        // Internal A1 maximum: user 90 (file) or 150 (default), plus the A1 offset 4 (file) or 0.
        EXPECT_FLOAT_EQ(arm.jointMinMax[0][1], (c.limitsRead ? 90.0f : 150.0f) + (c.manufacturerRead ? 4.0f : 0.0f));
        // No file sets A3, so every case gets the default 240.
        EXPECT_FLOAT_EQ(arm.jointMinMax[2][1], 240.0f);  // default 150 user, A3 offset 90
        EXPECT_FLOAT_EQ(arm.singularityCenter, c.singularitiesRead ? 50.0f : 100.0f);
        // The legacy TCP direction message is logged in every case, even when reading fails.
        EXPECT_TRUE(log.Contains("TCP X-Direction points backwards (legacy setting) - Change in robot ini file, "
                                 "line \"Kinematic\", tag \"TCPXDirToFront\""));
    }
    // Leaves the process-wide state normal for the tests that follow.
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
    LogSingleton::instance()->set_seriousFailReason("");
}

TEST_F(Pivra5Test, CloneCopiesGeometryAndConfigurationButNotType2State) {
    InitFrom("robot_pivra5_custom.xml");
    k.type2MotionState = RobotKinematicPivra5::Type2Upright;
    k.ikErrorLogged = true;
    const Joints user = UserJoints(30, -60, -60, 20, 45);
    // The wrist behind the base flips the configuration flags, so the copy must carry non-default
    // flags too.
    const Matrix44 pose = Fk(user);  // wrist behind the base: configuration flags flip

    const std::unique_ptr<RobotKinematic> copy = k.clone();
    // dynamic_cast confirms that clone produced the derived type, not just the base.
    auto* arm = dynamic_cast<RobotKinematicPivra5*>(copy.get());
    ASSERT_NE(arm, nullptr);
    EXPECT_EQ(arm->kinematicTypeName, "RobotKinematicPivra5");
    EXPECT_EQ(arm->nrOfJoints, 5);
    EXPECT_FLOAT_EQ(arm->ly0, 12.5f);
    EXPECT_FLOAT_EQ(arm->singularityCenter, 80.0f);
    EXPECT_EQ(arm->wristRedundancyHandling, RobotKinematicPivra5::WristType2);
    EXPECT_TRUE(arm->TCPXDirToFront);
    EXPECT_EQ(arm->wristInFront, k.wristInFront);
    EXPECT_EQ(arm->elbowPositive, k.elbowPositive);
    EXPECT_LT(Distance(arm->wristPoint, k.wristPoint), 1e-6);
    EXPECT_EQ(arm->ikErrorLogged, k.ikErrorLogged);
    // The copy starts with type-2 state None, though the original is upright; ikErrorLogged, by
    // contrast, is copied.
    EXPECT_EQ(arm->type2MotionState, RobotKinematicPivra5::Type2None);
    EXPECT_TRUE(arm->currentPosition.Equals(pose, 0.0f));

    // The copy computes on its own: moving it leaves the original alone.
    arm->SetJoints(UserJoints(0, 30, 0, 0, 0).data(), false);
    EXPECT_TRUE(k.currentPosition.Equals(pose, 0.0f));
    EXPECT_FALSE(arm->currentPosition.Equals(pose, 1.0f));
}

}  // namespace
