#include "kinematics/RobotKinematicPivra4.h"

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

Joints Arm(float a1, float a2, float a3, float a4) { return Joints{a1, a2, a3, a4, 0, 0, 0, 0, 0}; }

bool AllFinite(const float* v, int n) {
    return std::all_of(v, v + n, [](float x) { return std::isfinite(x); });
}

// Keeps the process-wide operation mode and failure reason as a test found them.
class Pivra4Test : public ::testing::Test {
private:
    TestSupport::ScopedFailState failState_;
};

// ---------------------------------------------------------------------------------------
// Construction: the controller's fallback robot runs without Init.

TEST_F(Pivra4Test, ConstructorSetsWhatInitSetsBeforeReadingTheIniFile) {
    RobotKinematicPivra4 built;
    RobotKinematicPivra4 initialised;
    initialised.Init("arm", "JXRPivra4", "/nonexistent/robot.xml", 0);

    EXPECT_EQ("RobotKinematicPivra4", built.kinematicTypeName);
    EXPECT_EQ(4, built.nrOfJoints);
    const float lengths[] = {built.lz0, built.lz1, built.lz2, built.lz3, built.lz4};
    const float expectedLengths[] = {158.0f, 60.0f, 190.0f, 220.0f, 46.0f};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(expectedLengths[i], lengths[i]) << "lz" << i;
    }
    EXPECT_EQ(5.0f, built.singularityCenter);
    EXPECT_EQ(30.0f, built.singularityEllbow);
    ExpectJointsNear(Arm(0, -20, 110, 0), UserJointsOf(built), 9, 0.0f);
    EXPECT_TRUE(built.currentPosition.Equals(initialised.currentPosition, 0.0f));
    EXPECT_EQ(300.0f, built.currentPosition(2, 3));

    // Field by field equal to an object whose Init found no ini file.
    EXPECT_EQ(initialised.lz0, built.lz0);
    EXPECT_EQ(initialised.lz4, built.lz4);
    EXPECT_EQ(initialised.elbowPositive, built.elbowPositive);
    EXPECT_EQ(initialised.wristInFront, built.wristInFront);
    EXPECT_EQ(initialised.ikErrorLogged, built.ikErrorLogged);
    EXPECT_EQ(initialised.AccLin, built.AccLin);
    EXPECT_EQ(initialised.AccLinInc, built.AccLinInc);
    EXPECT_EQ(initialised.VelTrans, built.VelTrans);
    for (int i = 0; i < RobotKinematic::maxJoints; ++i) {
        EXPECT_EQ(initialised.currentJoints[i], built.currentJoints[i]) << i;
        EXPECT_EQ(initialised.jointMinMax[i][0], built.jointMinMax[i][0]) << i;
        EXPECT_EQ(initialised.jointMinMax[i][1], built.jointMinMax[i][1]) << i;
        EXPECT_EQ(initialised.jointMaxVelocity[i], built.jointMaxVelocity[i]) << i;
        EXPECT_EQ(initialised.jointMaxAcceleration[i], built.jointMaxAcceleration[i]) << i;
        EXPECT_EQ(initialised.jointMaxAccelerationInc[i], built.jointMaxAccelerationInc[i]) << i;
    }
}

TEST_F(Pivra4Test, FallbackObjectWithoutCycleTimeMovesWithFiniteValues) {
    RobotKinematicPivra4 k;  // no Init, cycleTimeMS still 0
    ASSERT_EQ(0.0, k.cycleTimeMS);

    const Joints path[] = {Arm(0, -20, 110, 0), Arm(1, -19, 109, 2), Arm(10, 0, 60, -30), Arm(-40, 30, 60, 45)};
    for (const Joints& q : path) {
        SCOPED_TRACE(testing::Message() << "A1 " << q[0]);
        Joints before = UserJointsOf(k);
        k.SetJoints(q.data(), true);
        EXPECT_TRUE(AllFinite(k.jointVelocities, RobotKinematic::maxJoints));
        EXPECT_TRUE(AllFinite(k.currentPosition.m, 16));
        // The velocity keeps the direction of the step.
        for (int i = 0; i < 4; ++i) {
            if (q[i] != before[i]) {
                EXPECT_EQ(q[i] > before[i], k.jointVelocities[i] > 0.0f) << "joint " << i;
            }
        }

        const Matrix44 pose = k.currentPosition;
        Joints ext{};
        k.SetPosition(pose, ext.data());
        EXPECT_TRUE(AllFinite(k.jointVelocities, RobotKinematic::maxJoints));
        ExpectJointsNear(q, UserJointsOf(k), 4, 1e-3f);
    }
}

// ---------------------------------------------------------------------------------------
// Refused targets and joints.

TEST_F(Pivra4Test, SuccessfulSetPositionRearmsTheErrorLine) {
    RobotKinematicPivra4 k;
    k.Init("arm", "JXRPivra4", "/nonexistent/robot.xml", 0);
    k.SetJoints(Arm(0, -20, 110, 0).data(), false);
    const Matrix44 reachable = k.currentPosition;
    const Matrix44 unreachable = FlangeAt({500, 0, 218}, {1, 0, 0});

    TestSupport::LogCapture log;
    Joints ext{};
    EXPECT_THROW(k.SetPosition(unreachable, ext.data()), int);
    EXPECT_THROW(k.SetPosition(unreachable, ext.data()), int);
    k.SetPosition(reachable, ext.data());
    EXPECT_FALSE(k.ikErrorLogged);
    EXPECT_THROW(k.SetPosition(unreachable, ext.data()), int);
    EXPECT_EQ(2, log.Count("InvKin: OutofReach"));
}

TEST_F(Pivra4Test, RejectedSetJointsKeepsPoseJointsAndConfiguration) {
    RobotKinematicPivra4 k;
    k.Init("arm", "JXRPivra4", "/nonexistent/robot.xml", 0);
    k.cycleTimeMS = 10.0;
    k.SetJoints(Arm(0, -60, -60, 0).data(), false);  // over the back, A2 below its limit
    const Matrix44 pose = k.currentPosition;
    const Vector3 wrist = k.wristPoint;

    // A2 beyond its maximum of 60 and moving further out.
    EXPECT_THROW(
        {
            try {
                k.SetJoints(Arm(0, 61, 10, 0).data(), true);
            } catch (int code) {
                EXPECT_EQ(14, code);
                throw;
            }
        },
        int);
    EXPECT_TRUE(k.currentPosition.Equals(pose, 0.0f));
    ExpectJointsNear(Arm(0, -60, -60, 0), UserJointsOf(k), 9, 0.0f);
    EXPECT_FALSE(k.wristInFront);
    EXPECT_TRUE(k.elbowPositive);
    EXPECT_LT(Distance(wrist, {-355.070f, 0, 203.0f}), 0.002);
}

TEST_F(Pivra4Test, VirtualBoxIsCheckedBySetPositionAlwaysAndBySetJointsOnRequest) {
    RobotKinematicPivra4 k;
    k.Init("arm", "JXRPivra4", "/nonexistent/robot.xml", 0);
    ClearLimits(k);
    k.SetJoints(Arm(0, -20, 110, 0).data(), false);  // tool point x = 201
    const Matrix44 start = k.currentPosition;
    k.virtualBoxActive = true;
    k.virtualBoxMin = Vector3(-250, -250, 0);
    k.virtualBoxMax = Vector3(210, 250, 700);

    k.SetJoints(Arm(0, -10, 110, 0).data(), false);  // unchecked: leaves the box
    const Matrix44 outside = k.currentPosition;
    ASSERT_GT(outside(0, 3), 210.0f);
    k.SetJoints(Arm(0, -20, 110, 0).data(), false);

    Joints ext{};
    try {
        k.SetPosition(outside, ext.data());
        ADD_FAILURE() << "no throw";
    } catch (int code) {
        EXPECT_EQ(30, code);
    }
    EXPECT_TRUE(k.currentPosition.Equals(start, 0.0f));
    EXPECT_THROW(k.SetJoints(Arm(0, -10, 110, 0).data(), true), int);
    EXPECT_TRUE(k.currentPosition.Equals(start, 0.0f));
}

// ---------------------------------------------------------------------------------------
// Orientation projection.

TEST_F(Pivra4Test, SidewaysTiltIsProjectedIntoTheArmPlane) {
    struct Case {
        float a1;  // arm plane azimuth, degrees
        float tiltDeg;
    };
    const Case cases[] = {{0.0f, 20.0f}, {30.0f, -35.0f}, {-135.0f, 10.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "A1 " << c.a1 << " tilt " << c.tiltDeg);
        RobotKinematicPivra4 k;
        k.Init("arm", "JXRPivra4", "/nonexistent/robot.xml", 0);
        ClearLimits(k);
        const Joints q = Arm(c.a1, 10, 45, -20);
        k.SetJoints(q.data(), false);
        Matrix44 target = k.currentPosition;
        // Tilt the approach axis sideways, out of the arm plane towards its normal s.
        const float az = c.a1 * static_cast<float>(M_PI) / 180.0f;
        const Vector3 s(-std::sin(az), std::cos(az), 0);
        Vector3 axis = Vector3::Cross(target.GetColumnVector(2), s);
        axis.Normalize();
        target.RotateAxisAngle(axis, c.tiltDeg);
        ASSERT_GT(std::fabs(Vector3::Dot(target.GetColumnVector(2), s)), 0.1f);

        Joints ext{};
        k.SetPosition(target, ext.data());
        const Matrix44& stored = k.currentPosition;
        EXPECT_LT(Distance(target.GetTranslation(), stored.GetTranslation()), 1e-6);
        // y axis horizontal and perpendicular to the arm plane.
        EXPECT_LT(Distance(s, stored.GetColumnVector(1)), 1e-5);
        // The approach axis keeps its pitch in the plane: that of the untilted pose (35 degrees).
        const Vector3 a = stored.GetColumnVector(2);
        const float inPlane = a.x * std::cos(az) + a.y * std::sin(az);
        EXPECT_NEAR(std::sin(35.0f * static_cast<float>(M_PI) / 180.0f), inPlane, 1e-5f);
        EXPECT_NEAR(std::cos(35.0f * static_cast<float>(M_PI) / 180.0f), a.z, 1e-5f);
        // The solution is the untilted arm.
        ExpectJointsNear(q, UserJointsOf(k), 4, 1e-3f);
    }
}

TEST_F(Pivra4Test, FlangeOnTheBaseAxisTakesTheArmPlaneFromTheApproachAxis) {
    // Wrist 46 mm from the axis at azimuth 45 degrees, hand horizontal and pointing at the
    // axis: the flange point lies on the base axis, a reachable pose.
    const float a2 = -20.0f;
    const float a23 = static_cast<float>(std::asin((46.0 - 190.0 * std::sin(a2 * M_PI / 180.0)) / 220.0) * 180.0 / M_PI);
    const Joints q = Arm(45.0f, a2, a23 - a2, -90.0f - a23);
    for (const float offset : {0.0f, 0.05f, 0.5f, 2.0f}) {
        SCOPED_TRACE(testing::Message() << "flange " << offset << " mm off the axis");
        RobotKinematicPivra4 k;
        k.Init("arm", "JXRPivra4", "/nonexistent/robot.xml", 0);
        ClearLimits(k);
        k.SetJoints(q.data(), false);
        Matrix44 target = k.currentPosition;
        ASSERT_LT(std::hypot(target(0, 3), target(1, 3)), 0.001f);
        // Shift the pose along the hand so the flange stays on the arm plane's line.
        const Vector3 a = target.GetColumnVector(2);
        target(0, 3) = -a.x * offset;
        target(1, 3) = -a.y * offset;
        target(2, 3) -= a.z * offset;

        Joints ext{};
        k.SetPosition(target, ext.data());
        const Joints solved = UserJointsOf(k);
        EXPECT_NEAR(45.0f, solved[0], 1e-3f);
        k.SetJoints(solved.data(), false);
        EXPECT_LT(Distance(target.GetTranslation(), k.currentPosition.GetTranslation()), 1e-3);
        EXPECT_LT(RotationDiffDeg(target, k.currentPosition), 1e-3);
    }
}

// ---------------------------------------------------------------------------------------
// Continuity along straight paths.

// Walks the flange point from a to b in 0.1 mm steps with the orientation of pose and calls
// visit(target, solved user joints) for each solved step, or visit(target, nullptr) for a
// refused one.
template <typename Visit>
void WalkStraight(RobotKinematicPivra4& k, const Matrix44& pose, const Vector3& a, const Vector3& b, Visit visit) {
    const int steps = static_cast<int>(Distance(a, b) / 0.1) + 1;
    for (int n = 1; n <= steps; ++n) {
        const float f = static_cast<float>(n) / steps;
        Matrix44 target = pose;
        target.SetTranslation(a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, a.z + (b.z - a.z) * f);
        Joints ext{};
        try {
            k.SetPosition(target, ext.data());
        } catch (int) {
            visit(target, nullptr);
            continue;
        }
        const Joints q = UserJointsOf(k);
        visit(target, &q);
    }
}

// The flange point passes the base axis at a distance, the hand horizontal along x: only a
// path through the axis can keep the orientation; off it the arm plane turns with the
// flange point's azimuth, and within the near-axis radius nothing fixes the plane. A1 never
// jumps: each solved step moves every joint less than 5 degrees, and a refusal is 21.
TEST_F(Pivra4Test, FlangePassingTheBaseAxisMovesA1ContinuouslyOrIsRefused) {
    for (const float miss : {0.0f, 0.3f, 0.9f, 1.4f, 1.6f, 3.0f}) {
        SCOPED_TRACE(testing::Message() << "passes the axis at " << miss << " mm");
        RobotKinematicPivra4 k;
        k.Init("arm", "JXRPivra4", "/nonexistent/robot.xml", 0);
        ClearLimits(k);
        const Joints start = Arm(180, 20, 40, 30);  // arm turned to -x, flange and hand along -x
        k.SetJoints(start.data(), false);
        Matrix44 pose;
        pose.SetRotationABCDeg2(0.0, 90.0, 0.0);  // hand along +x, back towards the axis
        const float z = 350.0f;
        pose.SetTranslation(-4.0f, miss, z);
        Joints ext{};
        k.SetPosition(pose, ext.data());
        Joints prev = UserJointsOf(k);
        bool prevSolved = true;
        int refused = 0;
        WalkStraight(k, pose, Vector3(-4.0f, miss, z), Vector3(4.0f, miss, z), [&](const Matrix44& t, const Joints* q) {
            if (q == nullptr) {
                ++refused;
                prevSolved = false;
                EXPECT_LT(std::hypot(t(0, 3), t(1, 3)), 1.6f);
                return;
            }
            // Off the axis the path crosses the plane perpendicular to the hand, where no
            // projection exists; that is the other singular zone.
            const bool regular = ApproachInArmPlane(t) > 0.3;
            if (prevSolved && regular) {
                EXPECT_LT(LargestStep(prev, *q, 4), 5.0) << "at x " << t(0, 3);
            }
            prev = *q;
            prevSolved = regular;
        });
        if (miss == 0.0f) {
            EXPECT_EQ(0, refused);  // the reachable path through the axis
            EXPECT_NEAR(180.0f, prev[0], 1e-3f);
        }
    }
}

// ---------------------------------------------------------------------------------------
// External axes.

TEST_F(Pivra4Test, DependentLinearAxisCarriesTheArm) {
    RobotKinematicPivra4 k;
    k.Init("arm", "JXRPivra4", "/nonexistent/robot.xml", 0);
    Joints q = Arm(30, 10, 45, -20);
    k.SetJoints(q.data(), false);
    const Vector3 withoutAxis = k.currentPosition.GetTranslation();

    // Travel towards -x, robot base lifted by 100 mm.
    k.AddExternalAxis(DependentAxis(90, 100.0));
    q[6] = 300.0f;
    k.SetJoints(q.data(), false);
    const Vector3 withAxis = k.currentPosition.GetTranslation();
    EXPECT_LT(Distance(withoutAxis + Vector3(-300.0f, 0, 100.0f), withAxis), 1e-4);

    const Matrix44 pose = k.currentPosition;
    k.SetJoints(Arm(0, -20, 110, 0).data(), false);
    Joints ext{};
    ext[6] = 300.0f;
    k.SetPosition(pose, ext.data());
    ExpectJointsNear(q, UserJointsOf(k), 7, 1e-3f);
    EXPECT_LT(Distance(pose.GetTranslation(), k.currentPosition.GetTranslation()), 1e-3);
}

}  // namespace
