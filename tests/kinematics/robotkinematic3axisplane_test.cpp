/*
 * Google Test cases for the three-joint planar arm kinematic, checking its constructor and default
 * values, forward and inverse solving, the choice between front and rear solutions, how a
 * dependent linear track shifts the pose, and cloning. Each test builds its own kinematic. Most
 * tests call MakeFree first, so Init runs without a robot file and the joint limits are cleared.
 * After that, SetJoints and SetPosition can be called in any order. The fixture's ScopedFailState
 * member restores the process-wide failure state after each test, so a test that fails the
 * configuration does not affect the next one.
 */
#include "kinematics/RobotKinematic3AxisPlane.h"

#include "core/LogSingleton.h"
#include "testsupport/KinematicChecks.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <limits>
#include <random>
#include <string>

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

using namespace TestSupport;

// BELVANTO_FIXTURES_DIR must be defined at build time, because the path is built from it during
// static initialisation.
const std::string kFixture = std::string(BELVANTO_FIXTURES_DIR) + "/kinematics/3axisplane/robot.xml";
// Init finds no file at this path and keeps its built-in geometry and limits, as
// ConstructionAndInitDefaults shows.
const char kNoIni[] = "/nonexistent/robot.xml";

// Arm fills only the first three of the nine joint slots and sets the rest to zero, so external
// axes start at 0 unless a test sets them.
Joints Arm(float a1, float a2, float a3) { return Joints{a1, a2, a3, 0, 0, 0, 0, 0, 0}; }

// Keeps the process-wide operation mode and failure reason as a test found them.
class PlaneArmTest : public ::testing::Test {
protected:
    // Default geometry without limits, so any joint set may be applied.
    static void MakeFree(RobotKinematic3AxisPlane& k) {
        k.Init("plane", "JXR3AxisPlane", kNoIni, 0);
        ClearLimits(k);
    }

private:
    TestSupport::ScopedFailState failState_;
};

TEST_F(PlaneArmTest, ConstructionAndInitDefaults) {
    RobotKinematic3AxisPlane k;
    EXPECT_EQ("RobotKinematic3AxisPlane", k.kinematicTypeName);
    EXPECT_EQ(3, k.nrOfJoints);
    EXPECT_EQ(0.01f, k.planeTolerance);
    const float constructed[] = {10, 10, 10, 10, 0, 0, 0, 0, 0};
    for (int i = 0; i < RobotKinematic::maxJoints; ++i) {
        EXPECT_EQ(constructed[i], k.currentJoints[i]) << i;
    }
    EXPECT_EQ(158.0f, k.lz0);
    EXPECT_EQ(46.0f, k.lz4);

    // With no robot file, Init moves the user joints away from the constructor's 10s. Slot 3 still
    // holds 10.
    k.Init("plane", "JXR3AxisPlane", kNoIni, 0);
    ExpectJointsNear(Arm(0, -20, 110), UserJointsOf(k), 3, 0.0f);
    EXPECT_EQ(10.0f, k.currentJoints[3]);
    EXPECT_TRUE(k.currentPosition.Equals(
        Matrix44(Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1), Vector3(0, 0, 300)), 0.0f));
    const float limits[][2] = {{-150, 150}, {-40, 60}, {-120, 140}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    for (int i = 0; i < RobotKinematic::maxJoints; ++i) {
        EXPECT_EQ(limits[i][0], k.jointMinMax[i][0]) << i;
        EXPECT_EQ(limits[i][1], k.jointMinMax[i][1]) << i;
        EXPECT_EQ(100.0f, k.jointMaxVelocity[i]) << i;
        EXPECT_EQ(100.0f, k.jointMaxAcceleration[i]) << i;
        EXPECT_EQ(100.0f, k.jointMaxAccelerationInc[i]) << i;
    }
    EXPECT_EQ(1000.0, k.AccLin);
    EXPECT_EQ(2000.0, k.AccLinInc);
    EXPECT_TRUE(k.elbowPositive);
    EXPECT_TRUE(k.wristInFront);
}

// SetJoints copies slots 0 to 2 and 6 to 8 and leaves slots 3 to 5 as they were. So 55 and 66 are
// dropped, while 7 and 9 land in the external slots.
TEST_F(PlaneArmTest, SetJointsLeavesTheUnusedJointSlotsAlone) {
    RobotKinematic3AxisPlane k;  // slots 0..3 hold 10 after construction
    Joints q = Arm(-20, 110, 0);
    q[3] = 55.0f;
    q[4] = 66.0f;
    q[6] = 7.0f;
    q[8] = 9.0f;
    k.SetJoints(q.data(), false);
    const float expected[] = {-20, 110, 0, 10, 0, 0, 7, 0, 9};
    for (int i = 0; i < RobotKinematic::maxJoints; ++i) {
        EXPECT_EQ(expected[i], k.currentJoints[i]) << i;
    }
}

TEST_F(PlaneArmTest, SideFollowsTheLastJointSetPoint) {
    RobotKinematic3AxisPlane k;
    MakeFree(k);
    k.SetJoints(Arm(-60, -60, 0).data(), false);
    const Matrix44 behind = k.currentPosition;
    k.SetJoints(Arm(60, 60, 0).data(), false);  // mirror image in front
    const Matrix44 front = k.currentPosition;
    // Mirroring the rear pose in x gives the front pose, which also shows that both poses lie in y
    // = 0.
    ASSERT_LT(Distance(Vector3(-behind(0, 3), 0, behind(2, 3)), front.GetTranslation()), 0.01);

    Joints ext{};
    k.SetPosition(front, ext.data());
    ExpectJointsNear(Arm(60, 60, 0), UserJointsOf(k), 3, 1e-3f);
    // SetPosition keeps the side of the last joint set point. A target on the other side throws an
    // int instead of flipping the arm.
    EXPECT_THROW(k.SetPosition(behind, ext.data()), int);

    k.SetJoints(Arm(-60, -60, 0).data(), false);
    k.SetPosition(behind, ext.data());
    ExpectJointsNear(Arm(-60, -60, 0), UserJointsOf(k), 3, 1e-3f);
    EXPECT_THROW(k.SetPosition(front, ext.data()), int);
}

TEST_F(PlaneArmTest, SidewaysTiltIsSolvedWithoutItWhileThePoseKeepsIt) {
    for (const float tilt : {15.0f, -40.0f}) {
        SCOPED_TRACE(testing::Message() << "tilt " << tilt);
        RobotKinematic3AxisPlane k;
        MakeFree(k);
        const Joints q = Arm(10, 60, -30);
        k.SetJoints(q.data(), false);
        Matrix44 target = k.currentPosition;
        // Turn the approach axis towards y about the flange point; its part in the plane
        // keeps its direction.
        Vector3 axis = Vector3::Cross(target.GetColumnVector(2), Vector3(0, 1, 0));
        axis.Normalize();
        target.RotateAxisAngle(axis, tilt);
        // This guard makes sure the tilt really moves the approach axis out of the plane, so the
        // test is not satisfied trivially.
        ASSERT_GT(std::fabs(target(1, 2)), 0.2f);

        Joints ext{};
        k.SetPosition(target, ext.data());
        // The stored pose is the tilted target unchanged, while the joints are solved from its
        // in-plane part only.
        EXPECT_TRUE(k.currentPosition.Equals(target, 0.0f));
        ExpectJointsNear(q, UserJointsOf(k), 3, 0.01f);
    }
}

TEST_F(PlaneArmTest, TargetPastHalfTurnTakesTheWristEquivalentNearestTheCurrentOne) {
    RobotKinematic3AxisPlane k;
    MakeFree(k);
    // Joint 3 of -179.95 and 179.95 differ by 359.9 as numbers but only 0.1 as angles. Starting
    // from 179.95, the nearest equivalent is 180.05, which lies beyond the half turn.
    const Joints from = Arm(-20, 110, 179.95f);
    k.SetJoints(Arm(-20, 110, -179.95f).data(), false);
    const Matrix44 target = k.currentPosition;
    k.SetJoints(from.data(), false);
    Joints ext{};
    k.SetPosition(target, ext.data());
    ExpectJointsNear(Arm(-20, 110, 180.05f), UserJointsOf(k), 3, 1e-3f);
}

TEST_F(PlaneArmTest, DependentLinearAxisAlongXCarriesTheArm) {
    RobotKinematic3AxisPlane k;
    MakeFree(k);
    const Joints q = Arm(10, 60, -30);
    k.SetJoints(q.data(), false);
    const Vector3 withoutAxis = k.currentPosition.GetTranslation();

    k.AddExternalAxis(DependentAxis(-90, 50.0));  // travel along +x
    Joints withTrack = q;
    withTrack[6] = 250.0f;
    k.SetJoints(withTrack.data(), false);
    const Matrix44 pose = k.currentPosition;
    // The dependent axis at 250 moves the flange 250 in x, and its 50 offset lifts it 50 in z.
    EXPECT_LT(Distance(withoutAxis + Vector3(250.0f, 0, 50.0f), pose.GetTranslation()), 1e-4);

    k.SetJoints(Arm(-20, 110, 0).data(), false);
    Joints ext{};
    ext[6] = 250.0f;
    // The track value comes from ext and is not solved, so slot 6 returns exactly 250.
    k.SetPosition(pose, ext.data());
    const Joints solved = UserJointsOf(k);
    ExpectJointsNear(withTrack, solved, 3, 1e-3f);
    EXPECT_EQ(250.0f, solved[6]);
    // The stored pose is the target itself, track offset included.
    EXPECT_TRUE(k.currentPosition.Equals(pose, 0.0f));
}

// ---------------------------------------------------------------------------------------
// Copies.

TEST_F(PlaneArmTest, CloneDoesNotCopyThePlaneTolerance) {
    RobotKinematic3AxisPlane original;
    original.Init("plane", "JXR3AxisPlane", kFixture, 0);
    original.planeTolerance = 2.0f;

    std::unique_ptr<RobotKinematic> copy = original.clone();
    auto* c = dynamic_cast<RobotKinematic3AxisPlane*>(copy.get());
    ASSERT_NE(nullptr, c);
    // clone resets planeTolerance to the constructor's 0.01 but copies geometry such as lz0.
    EXPECT_EQ(0.01f, c->planeTolerance);
    EXPECT_EQ(original.lz0, c->lz0);
}

}  // namespace
