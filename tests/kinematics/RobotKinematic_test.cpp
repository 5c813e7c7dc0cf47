/*
 * Tests the shared behaviour of the RobotKinematic base class through a minimal three-joint
 * subclass, and the factory that maps robot type strings to concrete variants. Joint values move
 * between a user form and an internal form through a direction and an offset per joint (internal =
 * direction * user + offset). CheckJoints and CheckVirtualBox check limits, velocities and the
 * virtual box on internal values. External axes are registered with AddExternalAxis and fill joint
 * slots 6 to 8; dependent linear ones shift the pose. Robot ini files are read from XML fixtures
 * by TestKinematic::ReadIniFile, and a missing element is reported either as a failure reason on
 * the log singleton or through a replaceable exit function.
 */
#include "kinematics/RobotKinematic.h"

#include "kinematics/RobotKinematic3AxisPlane.h"
#include "kinematics/RobotKinematicCartesian1Axis.h"
#include "kinematics/RobotKinematicCartesian2AxisLine.h"
#include "kinematics/RobotKinematicCartesian2AxisPlane.h"
#include "kinematics/RobotKinematicCartesian3Axis.h"
#include "kinematics/RobotKinematicDelta.h"
#include "kinematics/RobotKinematicDelta2Linear.h"
#include "kinematics/RobotKinematicDeltaLinear.h"
#include "kinematics/RobotKinematicPivra4.h"
#include "kinematics/RobotKinematicPivra5.h"
#include "kinematics/RobotKinematicSCARALRRR.h"
#include "kinematics/RobotKinematicSCARARRLR.h"
#include "kinematics/RobotKinematicSCARARRR.h"
#include "kinematics/RobotKinematicSeparateJointsLinear.h"
#include "kinematics/RobotKinematicSeparateJointsRotational.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "kinematics/RobotKinematicSlider.h"

#include "core/LogSingleton.h"
#include "core/RobotState.h"
#include "testsupport/KinematicChecks.h"
#include "testsupport/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cmath>
#include <limits>
#include <string>
#include <typeindex>
#include <typeinfo>

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

// Every ini fixture path is built from this prefix. The directory comes from a compile-time
// definition, so the tests only find their fixtures in a build that sets it.
const std::string kFixtures = std::string(BELVANTO_FIXTURES_DIR) + "/kinematics/";

// Smallest concrete kinematic: three joints, its own field, and a robot ini reader built
// from the shared helpers the way the arm variants use them.
class TestKinematic : public RobotKinematic {
public:
    // nrOfJoints of 3 limits the limit and NaN checks to indices 0 to 2, plus any registered
    // external axes. kinematicTypeName is the prefix of the reader's log lines, as in
    // "TestKinematic: line Joints not found in robot ini file!".
    TestKinematic() {
        nrOfJoints = 3;
        kinematicTypeName = "TestKinematic";
    }

    // CloneAs builds a new TestKinematic copied from this one. The factory test relies on clone
    // keeping the dynamic type.
    std::unique_ptr<RobotKinematic> clone() const override { return CloneAs<TestKinematic>(*this); }
    // The base part copies the shared fields. length exists only in this subclass, so without the
    // extra line a copy would keep the default of 100. The static_cast presumes that other really
    // is a TestKinematic.
    void clone(const RobotKinematic* other) override {
        RobotKinematic::clone(other);
        length = static_cast<const TestKinematic*>(other)->length;
    }

    // Order matters. The base Init stores the name, type and velocity setting. ReadIniFile then
    // fills jointMinMax with user-form limits, and only after both does SetMinMaxValues turn those
    // limits into internal form in place. Example: A1 with user limits (-90, 90), direction -1 and
    // offset 10 ends as (-80, 100).
    void Init(const std::string& name, const std::string& type, const std::string& iniPath,
              int velocitySettingIn) override {
        RobotKinematic::Init(name, type, iniPath, velocitySettingIn);
        ReadIniFile(iniPath);
        SetMinMaxValues(jointMinMax);
    }

    // Reads the elements in a fixed order and goes on after a missing one, so later elements are
    // still read. Each failed lookup is handled according to the fault mode, and the reason passed
    // names which element was absent.
    void ReadIniFile(const std::string& path) {
        tinyxml2::XMLDocument doc;
        // The fault cases show that a missing file, an unparsable file and a file without a Robot
        // root all end here, with reasons 51, 52 and 53. Nothing further can be read without the
        // root.
        tinyxml2::XMLElement* robot = OpenRobotIni(doc, path, RobotIniFailReason::NotValid, fault);
        if (robot == nullptr) {
            return;
        }
        if (auto* e = FindIniElement(robot, "Kinematic", RobotIniFailReason::NoKinematic, fault)) {
            // length keeps its prior value when the element or attribute is absent, as the test
            // that presets 77 checks.
            ReadIniAttribute(e, "length", length);
        }
        if (auto* e = FindIniElement(robot, "SoftwareMinMax", RobotIniFailReason::NoSoftwareMinMax, fault)) {
            // Reads user-form limits for the three robot joints. Conversion to internal form is
            // left to the SetMinMaxValues call in Init.
            ReadIniSoftwareMinMax(e, nrOfJoints);
        }
        // The base class reads the velocity and acceleration tables, logs under its own
        // "RobotKinematic:" prefix and picks the set matching velocitySetting. Only
        // JointVelocities and JointAccelerations are required; the other tables just log a line
        // when absent.
        ReadIniFileVelocities(robot);
        if (auto* e = FindIniElement(robot, "ManufacturerJointConfig", RobotIniFailReason::NoManufacturerJointConfig,
                                     fault)) {
            // If this element is absent, reason 58 is set, but limits and tables read earlier stay
            // in place.
            ReadIniManufacturerJointConfig(e, nrOfJoints);
        }
        // Only checked for presence. The trailing true is the only difference from the other
        // calls, and the expected log line for this element is the only one that quotes its name.
        FindIniElement(robot, "SINGULARITIES", RobotIniFailReason::Incomplete59, fault, true);
        // Presence check only; the Joints content itself is not read here.
        FindIniElement(robot, "Joints", RobotIniFailReason::Incomplete60, fault);
    }

    using RobotKinematic::IniFault;
    // In FailReason mode a missing element sets a failure reason and the serious-failure operation
    // mode. In Exit mode it goes through the exit function with status 46 instead.
    IniFault fault = IniFault::FailReason;
    // Default that the Kinematic element's length attribute overrides; the complete fixture sets
    // 250.5.
    float length = 100.0f;
};

// Shared fixture for the tests that need a ready TestKinematic and a clean log state.
class RobotKinematicTest : public ::testing::Test {
protected:
    // The log singleton outlives each test, and the ini fault tests leave it in serious-failure
    // mode with a reason set, so both are reset here. A 10 ms cycle makes each stored velocity 100
    // times the step; a move from 91 to 92 gives 100.
    void SetUp() override {
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        LogSingleton::instance()->set_seriousFailReason("");
        k.cycleTimeMS = 10.0;
    }

    // Internal limits for joint i (directions 1, offsets 0: user = internal).
    void SetLimits(int i, float lo, float hi) {
        // Writes internal limits directly. This matches the user values only while the directions
        // stay 1 and the offsets 0.
        k.jointMinMax[i][0] = lo;
        k.jointMinMax[i][1] = hi;
    }

    // Built anew for each test, so joints, limits and external axes start at their defaults.
    TestKinematic k;
};

// --- construction, user/internal conversion, limits conversion -------------------------

TEST_F(RobotKinematicTest, ConstructionGivesTheDocumentedDefaults) {
    // Checks the defaults the other tests build on. All directions are 1 and all offsets 0, so
    // user and internal values coincide; there are no external axes, the pose is identity and
    // limit logging is armed.
    TestKinematic fresh;
    EXPECT_EQ(fresh.velocitySetting, -1);
    EXPECT_EQ(fresh.nrOfExtJoints, 0);
    EXPECT_DOUBLE_EQ(fresh.VelTrans, 100.0);
    EXPECT_DOUBLE_EQ(fresh.AccLin, 1000.0);
    EXPECT_DOUBLE_EQ(fresh.AccLinInc, 3000.0);
    EXPECT_DOUBLE_EQ(fresh.AccOri, 1000.0);
    EXPECT_DOUBLE_EQ(fresh.AccOriInc, 3000.0);
    EXPECT_DOUBLE_EQ(fresh.VelOri, 180.0);
    EXPECT_TRUE(fresh.logLimitViolation);
    EXPECT_TRUE(fresh.currentPosition.Equals(Matrix44(), 0.0f));
    for (int i = 0; i < RobotKinematic::maxJoints; ++i) {
        EXPECT_EQ(fresh.brandTrafoJointDirections[i], 1.0f);
        EXPECT_EQ(fresh.brandTrafoJointOffsets[i], 0.0f);
    }
    for (int kx = 0; kx < RobotKinematic::maxExtJoints; ++kx) {
        EXPECT_FALSE(fresh.extAxisPresent[kx]);
        EXPECT_TRUE(fresh.extAxisIndependent[kx]);
    }
}

TEST_F(RobotKinematicTest, UserAndInternalJointValuesConvertBothWays) {
    // Only joints 0 to 2 get non-trivial transforms. The external slots keep direction 1 and
    // offset 0.
    const float dirs[9] = {-1, 1, -1, 1, 1, 1, 1, 1, 1};
    const float offs[9] = {10, -5, 2.5f, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 9; ++i) {
        k.brandTrafoJointDirections[i] = dirs[i];
        k.brandTrafoJointOffsets[i] = offs[i];
    }
    const float user[9] = {30, -20, 7, 1, 2, 3, 400, 500, 600};
    // ResetLastJoints takes user values and stores internal ones. Joint 1 gives 1 * -20 - 5 = -25,
    // and joint 2 gives -1 * 7 + 2.5 = -4.5.
    k.ResetLastJoints(user);
    EXPECT_FLOAT_EQ(k.currentJoints[0], -20.0f);  // -1 * 30 + 10
    EXPECT_FLOAT_EQ(k.currentJoints[1], -25.0f);
    EXPECT_FLOAT_EQ(k.currentJoints[2], -4.5f);
    EXPECT_FLOAT_EQ(k.currentJoints[6], 400.0f);  // external axes: d = 1, o = 0

    float back[9];
    // GetJoints applies the inverse, (internal - offset) / direction; for joint 0 that is (-20 -
    // 10) / -1 = 30. ResetLastJoints also zeroes every velocity.
    k.GetJoints(back);
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(back[i], user[i]) << "joint " << i;
        EXPECT_EQ(k.jointVelocities[i], 0.0f);
    }

    float inPlace[9] = {30, -20, 7, 1, 2, 3, 400, 500, 600};
    float z = 100.0f;
    k.zOffset = 12.5f;
    // Converts the array in place with the same map and adds zOffset to the separate z value: 100
    // + 12.5 = 112.5.
    k.KinAdaptorToInternalFormat(inPlace, &z);
    EXPECT_FLOAT_EQ(z, 112.5f);
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(inPlace[i], k.currentJoints[i]) << "joint " << i;
    }
}

TEST_F(RobotKinematicTest, MinMaxConversionSwapsReversedJointsAndRoundTrips) {
    k.brandTrafoJointDirections[0] = -1.0f;
    k.brandTrafoJointOffsets[0] = 10.0f;
    k.brandTrafoJointOffsets[1] = 5.0f;
    float user[9][2] = {{-90, 90}, {-45, 135}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {-1000, 1000}, {0, 0}, {0, 0}};

    // SetMinMaxValues maps each bound and swaps the pair when the direction is negative. Joint 0
    // maps -90 to 100 and 90 to -80, giving (-80, 100); joint 1 with offset 5 gives (-40, 140).
    k.SetMinMaxValues(user);
    EXPECT_FLOAT_EQ(k.jointMinMax[0][0], -80.0f);
    EXPECT_FLOAT_EQ(k.jointMinMax[0][1], 100.0f);
    EXPECT_FLOAT_EQ(k.jointMinMax[1][0], -40.0f);
    EXPECT_FLOAT_EQ(k.jointMinMax[1][1], 140.0f);
    EXPECT_FLOAT_EQ(k.jointMinMax[6][1], 1000.0f);

    float back[9][2] = {};
    // GetMinMaxValues applies the inverse map and swaps back, which restores the user limits in
    // all nine slots.
    k.GetMinMaxValues(back);
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(back[i][0], user[i][0]) << "joint " << i;
        EXPECT_FLOAT_EQ(back[i][1], user[i][1]) << "joint " << i;
    }

    // In place, as the variants call it at the end of Init.
    k.SetMinMaxValues(k.jointMinMax);
    // The in-place call is a second forward conversion. Joint 0 returns to (-90, 90) only because
    // x -> -x + 10 is its own inverse; joint 1 would move on to (-35, 145), which is not asserted.
    EXPECT_FLOAT_EQ(k.jointMinMax[0][0], -90.0f);
    EXPECT_FLOAT_EQ(k.jointMinMax[0][1], 90.0f);
}

TEST_F(RobotKinematicTest, GetMinMaxValuesSkipsAJointWithDirectionZero) {
    TestSupport::LogCapture log;
    // Dividing by a zero direction is undefined, so the converter logs the error and leaves that
    // slot of the output untouched.
    k.brandTrafoJointDirections[2] = 0.0f;
    k.jointMinMax[2][0] = -5.0f;
    k.jointMinMax[2][1] = 5.0f;
    float out[9][2];
    for (auto& pair : out) {
        pair[0] = 123.0f;
        pair[1] = 456.0f;
    }
    k.GetMinMaxValues(out);
    // The sentinel values show that slot 2 was skipped, while joint 3 still converts its zero
    // limits.
    EXPECT_EQ(out[2][0], 123.0f);
    EXPECT_EQ(out[2][1], 456.0f);
    EXPECT_EQ(out[3][0], 0.0f);
    EXPECT_TRUE(log.Contains(
        "Error while converting kinematic limits: brandTrafoJointDirections for axis 2 is 0, skipping axis"));
}

// --- CheckJoints ---------------------------------------------------------------------

struct LimitCase {
    // Also used as the generated test name.
    const char* name;
    int index;       // joint index in the 9-vector
    float current;   // internal value before the step
    float target;    // internal value requested
    int expected;    // 0: passes
};

// Runs the same limit test once for each LimitCase below, on the shared fixture.
class CheckJointsLimitTest : public RobotKinematicTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(CheckJointsLimitTest, RejectsOnlyMovesFurtherOut) {
    const LimitCase& c = GetParam();
    // A registered external axis gets its slot-6 limits from Min and Max; slot 7 stays
    // unregistered.
    ExternalAxis axis;
    axis.Min = -100.0;
    axis.Max = 100.0;
    k.AddExternalAxis(axis);
    SetLimits(0, -90.0f, 90.0f);
    SetLimits(1, -90.0f, 90.0f);

    // All other targets and currents are zero and inside their limits, so only the chosen joint
    // can cause a throw.
    float joints[9] = {};
    k.currentJoints[c.index] = c.current;
    joints[c.index] = c.target;
    // CheckJoints reports a violation by throwing a plain int error code, which is why the catch
    // below takes an int.
    if (c.expected == 0) {
        EXPECT_NO_THROW(k.CheckJoints(joints));
    } else {
        try {
            k.CheckJoints(joints);
            ADD_FAILURE() << "no code thrown";
        } catch (int code) {
            EXPECT_EQ(code, c.expected);
        }
    }
}

// A joint is rejected only when its target lies beyond a limit and further out than its current
// value. So 92 -> 91.5 against a max of 90 passes, 92 -> 92.5 throws, and 89.9 -> 90.1 throws
// because the target crosses the max.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckJointsLimitTest,
    ::testing::Values(LimitCase{"InsideMoving", 1, 10.0f, 20.0f, 0},
                      LimitCase{"BeyondMaxMovingBack", 1, 92.0f, 91.5f, 0},
                      LimitCase{"BeyondMaxStanding", 1, 92.0f, 92.0f, 0},
                      LimitCase{"BeyondMaxMovingOut", 1, 92.0f, 92.5f, KinematicError::JointAboveMax},
                      LimitCase{"CrossingMax", 0, 89.9f, 90.1f, KinematicError::JointAboveMax},
                      LimitCase{"BeyondMinMovingBack", 0, -95.0f, -94.0f, 0},
                      LimitCase{"BeyondMinMovingOut", 0, -95.0f, -96.0f, KinematicError::JointBelowMin},
                      LimitCase{"ExtBeyondMaxMovingOut", 6, 101.0f, 102.0f, KinematicError::JointAboveMax},
                      LimitCase{"ExtBeyondMinMovingBack", 6, -101.0f, -100.5f, 0},
                      LimitCase{"ExtBeyondMinMovingOut", 6, -101.0f, -102.0f, KinematicError::JointBelowMin},
                      // Joint 2 has no limits set: never checked.
                      LimitCase{"UnlimitedJoint", 2, 5000.0f, 6000.0f, 0},
                      // Index 7 is no registered external axis: never checked.
                      LimitCase{"UnregisteredExtAxis", 7, 5000.0f, 6000.0f, 0}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST_F(RobotKinematicTest, LimitsWithinTheEpsilonBandAreNotChecked) {
    // Limits as small as (-0.001, 0.0005), like (0, 0), count as unset and skip the check, so 50
    // and -50 pass.
    SetLimits(0, -0.001f, 0.0005f);
    SetLimits(1, 0.0f, 0.0f);
    float joints[9] = {50.0f, -50.0f};
    EXPECT_NO_THROW(k.CheckJoints(joints));
    // With a max of 0.002 the joint is checked, and -50 lies below its min of 0, so CheckJoints
    // throws.
    SetLimits(1, 0.0f, 0.002f);  // one limit outside the band: checked
    EXPECT_THROW(k.CheckJoints(joints), int);
}

TEST_F(RobotKinematicTest, CheckJointsStoresVelocitiesPerSecond) {
    // Velocity is (target - current) / (cycleTimeMS / 1000). Joint 0: (10.2 - 10) / 0.004 = 50.
    // Joint 1: -0.4 / 0.004 = -100. External slot 6: (99 - 100) / 0.004 = -250.
    k.cycleTimeMS = 4.0;
    ExternalAxis axis;
    k.AddExternalAxis(axis);
    k.currentJoints[0] = 10.0f;
    k.currentJoints[6] = 100.0f;
    float joints[9] = {10.2f, -0.4f, 0.0f, 0, 0, 0, 99.0f};
    k.CheckJoints(joints);
    EXPECT_NEAR(k.jointVelocities[0], 50.0f, 1e-3f);
    EXPECT_NEAR(k.jointVelocities[1], -100.0f, 1e-3f);
    EXPECT_NEAR(k.jointVelocities[6], -250.0f, 1e-3f);
}

TEST_F(RobotKinematicTest, WithoutCycleTimeVelocitiesStayFiniteAndTheLimitRuleHolds) {
    // A zero cycle time would divide by zero. The stored velocities must still be finite, and the
    // outward-move rule works from positions alone.
    k.cycleTimeMS = 0.0;
    SetLimits(0, -90.0f, 90.0f);
    k.currentJoints[0] = 95.0f;
    // Each target is compared with the stored current value of 95 against a max of 90. Standing at
    // 95 passes, moving back to 94 passes, and moving out to 96 throws.
    float standing[9] = {95.0f};
    EXPECT_NO_THROW(k.CheckJoints(standing));
    EXPECT_TRUE(std::isfinite(k.jointVelocities[0]));
    float back[9] = {94.0f};
    EXPECT_NO_THROW(k.CheckJoints(back));
    EXPECT_TRUE(std::isfinite(k.jointVelocities[0]));
    float out[9] = {96.0f};
    EXPECT_THROW(k.CheckJoints(out), int);
    EXPECT_TRUE(std::isfinite(k.jointVelocities[0]));
}

TEST_F(RobotKinematicTest, NaNIsRejectedWithTheJointNamed) {
    ExternalAxis axis;
    k.AddExternalAxis(axis);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Robot joints are named by index, as in "Joint 1: nan". External slots are named by axis
    // number, as in "Ext1" for slot 6.
    struct Case {
        int index;
        const char* line;
    } cases[] = {
        {1, "Error in computation, NAN in Joint 1: nan"},
        {6, "Error in computation, NAN in Ext1"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case, so each expected line is matched against that case's log only.
        TestSupport::LogCapture log;
        float joints[9] = {};
        joints[c.index] = nan;
        try {
            k.CheckJoints(joints);
            ADD_FAILURE() << "no code for index " << c.index;
        } catch (int code) {
            EXPECT_EQ(code, KinematicError::NaNInJoint);
        }
        EXPECT_TRUE(log.Contains(c.line)) << log.Joined();
    }
    // Entries the robot does not use are not looked at.
    float unused[9] = {0, 0, 0, nan, nan, nan, 0, nan, nan};
    EXPECT_NO_THROW(k.CheckJoints(unused));
}

TEST_F(RobotKinematicTest, LimitViolationIsLoggedOncePerRunOfFailures) {
    SetLimits(0, -90.0f, 90.0f);
    ExternalAxis axis;
    axis.Min = -10.0;
    axis.Max = 10.0;
    k.AddExternalAxis(axis);
    TestSupport::LogCapture log;
    float joints[9] = {};

    // Every cycle moves further out, so all five throw, but only the first logs and then clears
    // logLimitViolation. The logged velocity is (92 - 91) / 0.01 = 100.
    for (int cycle = 0; cycle < 5; ++cycle) {
        k.currentJoints[0] = 91.0f + cycle;
        joints[0] = 92.0f + cycle;
        EXPECT_THROW(k.CheckJoints(joints), int);
    }
    EXPECT_EQ(log.Count("JointLimits Max exceeded: Nr 0 requested 92.0\xC2\xB0 allowed 90.0\xC2\xB0, joint vel 100.00"),
              1)
        << log.Joined();
    EXPECT_EQ(log.Count("JointLimits Max exceeded"), 1);
    EXPECT_FALSE(k.logLimitViolation);

    // A passing check sets logLimitViolation again, so the next run of failures logs once more.
    joints[0] = 0.0f;  // a passing cycle re-arms the log line
    k.currentJoints[0] = 0.0f;
    k.CheckJoints(joints);
    EXPECT_TRUE(k.logLimitViolation);

    // External slot 6 is below its min of -10 and moving further down. The line names it Nr 1 and
    // gives (-12 - -11) / 0.01 = -100.
    k.currentJoints[6] = -11.0f;
    joints[6] = -12.0f;
    EXPECT_THROW(k.CheckJoints(joints), int);
    EXPECT_TRUE(log.Contains("ExtJointLimits Min exceeded: Nr 1 requested -12.0 allowed -10.0, joint vel -100.00"))
        << log.Joined();
}

// --- virtual box -------------------------------------------------------------------------

TEST_F(RobotKinematicTest, VirtualBoxRejectsOnlyMovesFurtherOut) {
    // Each coordinate is checked against its own min and max face, on the same points passed as
    // target and current.
    k.virtualBoxActive = true;
    k.virtualBoxMin = Vector3(0, -500, 0);
    k.virtualBoxMax = Vector3(1000, 500, 800);
    struct Case {
        const char* name;
        Vector3 current;
        Vector3 target;
        int expected;
    } cases[] = {
        {"inside", {100, 0, 100}, {200, 0, 100}, 0},
        {"x+ out", {990, 0, 100}, {1010, 0, 100}, KinematicError::VirtualBoxXPlus},
        {"x- out", {10, 0, 100}, {-10, 0, 100}, KinematicError::VirtualBoxXMinus},
        {"y+ out", {0, 490, 100}, {0, 510, 100}, KinematicError::VirtualBoxYPlus},
        {"y- out", {0, -490, 100}, {0, -510, 100}, KinematicError::VirtualBoxYMinus},
        {"z+ out", {0, 0, 790}, {0, 0, 810}, KinematicError::VirtualBoxZPlus},
        {"z- out", {0, 0, 10}, {0, 0, -10}, KinematicError::VirtualBoxZMinus},
        {"outside moving back", {1200, 0, -50}, {1100, 0, -40}, 0},
        {"outside standing", {1200, 0, -50}, {1200, 0, -50}, 0},
    };
    // The rule is the same as for joints: a coordinate beyond a face throws only if the target is
    // further out than the current point. That is why the last two cases, outside but moving back
    // or standing still, pass.
    for (const Case& c : cases) {
        int code = 0;
        try {
            k.CheckVirtualBox(c.target, c.current);
        } catch (int thrown) {
            code = thrown;
        }
        EXPECT_EQ(code, c.expected) << c.name;
    }
}

TEST_F(RobotKinematicTest, VirtualBoxLogsAllAxesAndThrowsTheLast) {
    k.virtualBoxActive = true;
    k.virtualBoxMin = Vector3(0, 0, 0);
    k.virtualBoxMax = Vector3(1000, 1000, 1000);
    TestSupport::LogCapture log;
    try {
        // x moves from 1100 to 1200.5, above 1000, and z moves from -40 to -50, below 0. Each
        // violated axis appends its fragment to one log line with no separator, and the code of
        // the last axis checked, z minus, is thrown.
        k.CheckVirtualBox(Vector3(1200.5f, 500, -50), Vector3(1100, 500, -40));
        ADD_FAILURE() << "no code thrown";
    } catch (int code) {
        EXPECT_EQ(code, KinematicError::VirtualBoxZMinus);
    }
    EXPECT_TRUE(log.Contains("Virtual box violated: x 1200.5 > 1000z -50 < 0")) << log.Joined();
}

TEST_F(RobotKinematicTest, InactiveVirtualBoxChecksNothing) {
    k.virtualBoxActive = false;
    k.virtualBoxMax = Vector3(1, 1, 1);
    // With the flag off, even a point far outside a tiny box passes.
    EXPECT_NO_THROW(k.CheckVirtualBox(Vector3(500, 500, 500), Vector3(0, 0, 0)));
}

// --- external axes -----------------------------------------------------------------------

TEST_F(RobotKinematicTest, DependentLinearAxisShiftsTheBaseByDirection) {
    struct Case {
        int angle;
        Vector3 expected;
    } cases[] = {
        {-90, {300, 0, 55}}, {90, {-300, 0, 55}}, {180, {0, -300, 55}}, {0, {0, 300, 55}}, {45, {0, 300, 55}},
    };
    for (const Case& c : cases) {
        // A new kinematic per case, so axes do not pile up across iterations.
        TestKinematic kin;
        kin.AddExternalAxis(TestSupport::DependentAxis(c.angle, 55.0));
        const float joints[9] = {1, 2, 3, 4, 5, 6, 300, 0, 0};
        const Vector3 v = kin.ComputeLinearAxisPositionOffset(joints);
        EXPECT_FLOAT_EQ(v.x, c.expected.x) << "angle " << c.angle;
        EXPECT_FLOAT_EQ(v.y, c.expected.y) << "angle " << c.angle;
        EXPECT_FLOAT_EQ(v.z, c.expected.z) << "angle " << c.angle;
    }
}

TEST_F(RobotKinematicTest, LinearAxisOffsetsAddUpAndApplyToPosesAndPoints) {
    ExternalAxis dependentX;
    dependentX.DirectionAngleToY = 90;
    dependentX.lz0 = 20.0;
    ExternalAxis independent;
    independent.Kinematic = ExternalAxis::Independent;
    independent.lz0 = 999.0;
    ExternalAxis dependentY;
    dependentY.lz0 = 5.0;
    k.AddExternalAxis(dependentX);
    k.AddExternalAxis(independent);
    k.AddExternalAxis(dependentY);
    // An independent axis gets no base shift. Its lz0 of 999 is not stored as its base, and its
    // joint value of 777 adds nothing below.
    EXPECT_TRUE(k.extAxisIndependent[1]);
    EXPECT_EQ(k.extAxisBase[1].z, 0.0f);

    const float joints[9] = {0, 0, 0, 0, 0, 0, 300, 777, 40};
    Matrix44 m;
    m.SetTranslation(10, 20, 30);
    // Slot 6 with angle 90 gives (-300, 0, 20), and slot 8 with angle 0 gives (0, 40, 5). The
    // total (-300, 40, 25) is added to the translation (10, 20, 30), giving (-290, 60, 55).
    const Vector3 v = k.AddLinearAxisPositionOffset(joints, m);
    EXPECT_FLOAT_EQ(v.x, -300.0f);
    EXPECT_FLOAT_EQ(v.y, 40.0f);
    EXPECT_FLOAT_EQ(v.z, 25.0f);
    EXPECT_FLOAT_EQ(m(0, 3), -290.0f);
    EXPECT_FLOAT_EQ(m(1, 3), 60.0f);
    EXPECT_FLOAT_EQ(m(2, 3), 55.0f);
    // Subtracting the same offset brings the translation back exactly to (10, 20, 30).
    k.SubtractLinearAxisPositionOffset(joints, m);
    EXPECT_TRUE(m.GetTranslation().x == 10.0f && m.GetTranslation().y == 20.0f && m.GetTranslation().z == 30.0f);

    Vector3 p(1, 2, 3);
    // The point overloads return a new vector. Adding gives x = 1 - 300 = -299; subtracting gives
    // z = 3 - 25 = -22.
    const Vector3 added = k.AddLinearAxisPositionOffset(joints, p);
    const Vector3 subtracted = k.SubtractLinearAxisPositionOffset(joints, p);
    EXPECT_FLOAT_EQ(added.x, -299.0f);
    EXPECT_FLOAT_EQ(subtracted.z, -22.0f);
    EXPECT_FLOAT_EQ(p.x, 1.0f);  // the point itself is left alone
}

TEST_F(RobotKinematicTest, AddExternalAxisRegistersLimitsAndRefusesAFourth) {
    TestSupport::LogCapture log;
    ExternalAxis axis;
    axis.Min = -250.5;
    axis.Max = 750.0;
    axis.VelMax = 300.0;
    axis.Acc = 900.0;
    axis.AccInc = 2700.0;
    axis.DirectionAngleToY = 180;
    axis.lz0 = 12.0;
    // Three registrations fill slots 6, 7 and 8. The third one's limits, velocity and
    // accelerations land in slot 8, and its registration line calls it Ext2.
    for (int i = 0; i < 3; ++i) {
        k.AddExternalAxis(axis);
    }
    EXPECT_EQ(k.nrOfExtJoints, 3);
    EXPECT_FLOAT_EQ(k.jointMinMax[8][0], -250.5f);
    EXPECT_FLOAT_EQ(k.jointMinMax[8][1], 750.0f);
    EXPECT_FLOAT_EQ(k.jointMaxVelocity[8], 300.0f);
    EXPECT_FLOAT_EQ(k.jointMaxAcceleration[8], 900.0f);
    EXPECT_FLOAT_EQ(k.jointMaxAccelerationInc[8], 2700.0f);
    EXPECT_EQ(k.extAxisDirectionAngleToY[2], 180);
    EXPECT_TRUE(log.Contains("Kin: Ext2 - lz0: 12.0  DirectionAngleToY: 180  Min: -250.5  Max: 750.0  -  MaxVel: "
                             "300.0  -  MaxAcc: 900.0"))
        << log.Joined();

    ExternalAxis fourth;
    fourth.Min = -1.0;
    // A fourth axis is refused with a log line and changes neither the count nor any limit.
    k.AddExternalAxis(fourth);
    EXPECT_EQ(k.nrOfExtJoints, 3);
    EXPECT_FLOAT_EQ(k.jointMinMax[8][0], -250.5f);
    EXPECT_TRUE(log.Contains("Cannot add more then 3 External Joints!"));
}

TEST_F(RobotKinematicTest, GetPositionCopiesPoseAndPlatform) {
    k.currentPosition.SetRotationABCDeg2(30, 20, 10);
    k.currentPosition.SetTranslation(1, 2, 3);
    k.platformPosition = Vector3(4, 5, 6);
    DataTypes::RobotState state;
    // The pose is copied unchanged, and the three platform coordinates go into the state's A, B
    // and C fields.
    k.GetPosition(&state);
    EXPECT_TRUE(state.pose.Equals(k.currentPosition, 0.0f));
    EXPECT_EQ(state.A, 4.0f);
    EXPECT_EQ(state.B, 5.0f);
    EXPECT_EQ(state.C, 6.0f);
}

TEST_F(RobotKinematicTest, BaseBodiesOfTheVariantOperations) {
    TestSupport::LogCapture log;
    // The base body accepts null arguments and logs no "not implemented" notice.
    k.UpdateConfigurationFile(nullptr, nullptr);
    EXPECT_FALSE(log.Contains("not implemented")) << "the robot file's limits are written by the robot master";

    float values[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The base motor and joint adaptions leave the values unchanged, so a variant without coupled
    // motors can rely on them.
    k.AdaptJointsToMotors(values);
    k.AdaptMotorsToJoints(values);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(values[i], i + 1.0f);
    }
}

// --- clone -------------------------------------------------------------------------------

TEST_F(RobotKinematicTest, CloneIsAnIndependentCopy) {
    // Init from the complete fixture with set 2 gives joint 1 a max velocity of 22, VelTrans 500,
    // direction -1 for A1 and zOffset 12.5, all of which the copy must carry.
    k.Init("Robby", "TestType", kFixtures + "robot_complete.xml", 2);
    ExternalAxis axis;
    axis.lz0 = 33.0;
    k.AddExternalAxis(axis);
    k.cycleTimeMS = 8.0;
    k.virtualBoxActive = true;
    k.virtualBoxMax = Vector3(1, 2, 3);
    k.currentJoints[1] = 42.0f;
    k.currentPosition.SetTranslation(7, 8, 9);
    k.platformPosition = Vector3(1, 1, 1);
    k.tool.offsetPosition = Vector3(0, 0, 150);
    k.TCPXDirToFront = true;
    k.length = 321.0f;
    k.logLimitViolation = false;

    std::unique_ptr<RobotKinematic> copy = k.clone();
    // clone returns the base pointer; the cast checks that the copy kept the TestKinematic type.
    auto* c = dynamic_cast<TestKinematic*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->robotName, "Robby");
    EXPECT_EQ(c->robotType, "TestType");
    EXPECT_EQ(c->kinematicTypeName, "TestKinematic");
    EXPECT_EQ(c->length, 321.0f);
    EXPECT_EQ(c->nrOfExtJoints, 1);
    EXPECT_EQ(c->extAxisBase[0].z, 33.0f);
    EXPECT_FALSE(c->extAxisIndependent[0]);
    EXPECT_EQ(c->cycleTimeMS, 8.0);
    EXPECT_TRUE(c->virtualBoxActive);
    EXPECT_EQ(c->currentJoints[1], 42.0f);
    EXPECT_EQ(c->jointMinMax[0][0], k.jointMinMax[0][0]);
    EXPECT_EQ(c->jointMaxVelocity[1], 22.0f);
    EXPECT_EQ(c->brandTrafoJointDirections[0], -1.0f);
    EXPECT_EQ(c->zOffset, 12.5f);
    EXPECT_DOUBLE_EQ(c->VelTrans, 500.0);
    EXPECT_EQ(c->tool.offsetPosition.z, 150.0f);
    EXPECT_TRUE(c->TCPXDirToFront);
    EXPECT_TRUE(c->currentPosition.Equals(k.currentPosition, 0.0f));
    // Not part of a copy.
    EXPECT_EQ(c->velocitySetting, -1);
    EXPECT_TRUE(c->logLimitViolation);

    // Later changes of the original do not reach the copy.
    k.currentJoints[1] = -1.0f;
    k.jointMinMax[0][0] = -1.0f;
    k.currentPosition.SetTranslation(0, 0, 0);
    k.tool.offsetPosition = Vector3();
    k.virtualBoxActive = false;
    k.AddExternalAxis(axis);
    k.robotName = "Other";
    k.length = 0.0f;
    EXPECT_EQ(c->currentJoints[1], 42.0f);
    EXPECT_NE(c->jointMinMax[0][0], -1.0f);
    EXPECT_EQ(c->currentPosition(0, 3), 7.0f);
    EXPECT_EQ(c->tool.offsetPosition.z, 150.0f);
    EXPECT_TRUE(c->virtualBoxActive);
    EXPECT_EQ(c->nrOfExtJoints, 1);
    EXPECT_EQ(c->robotName, "Robby");
    EXPECT_EQ(c->length, 321.0f);
}

// --- robot ini -----------------------------------------------------------------------------

TEST_F(RobotKinematicTest, CompleteRobotIniIsReadAndLimitsBecomeInternal) {
    TestSupport::LogCapture log;
    // A setting of -1 is stored as 0, so the unsuffixed or set-0 tables are used.
    k.Init("Robby", "TestType", kFixtures + "robot_complete.xml", -1);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL) << log.Joined();
    EXPECT_EQ(k.velocitySetting, 0);
    EXPECT_EQ(k.length, 250.5f);
    EXPECT_EQ(k.zOffset, 12.5f);
    EXPECT_EQ(k.brandTrafoJointOffsets[1], -5.0f);
    // A1: user (-90, 90), d = -1, o = 10 -> internal (-80, 100).
    EXPECT_FLOAT_EQ(k.jointMinMax[0][0], -80.0f);
    EXPECT_FLOAT_EQ(k.jointMinMax[0][1], 100.0f);
    // A2 has user limits (-45, 135), direction 1 and offset -5, which gives (-50, 130).
    EXPECT_FLOAT_EQ(k.jointMinMax[1][0], -50.0f);
    EXPECT_FLOAT_EQ(k.jointMinMax[1][1], 130.0f);
    EXPECT_FLOAT_EQ(k.jointMaxVelocity[6], 17.0f);  // A7 belongs to the table too
    EXPECT_DOUBLE_EQ(k.AccOriInc, 3600.0);
}

TEST_F(RobotKinematicTest, VelocityTablesPreferTheSuffixedSet) {
    struct Case {
        int setting;
        float jointVel0;   // JointVelocities<n> or plain
        float jointAcc0;   // JointAccelerations<n> or plain
        double velTrans;   // CartVelocities<n> or plain
        double velOri;
    } cases[] = {
        {-1, 11.0f, 201.0f, 250.0, 90.0},  // set 0: only JointAccelerations0 exists
        {0, 11.0f, 201.0f, 250.0, 90.0},
        {1, 11.0f, 101.0f, 250.0, 90.0},
        {2, 21.0f, 101.0f, 500.0, 180.0},  // CartVelocities2 lacks VelOri: field unchanged
    };
    // Set 0 takes JointAccelerations0 (201) over the plain table (101). Sets 1 and 2 fall back to
    // the plain JointAccelerations. Set 2 takes JointVelocities2 (21) and CartVelocities2
    // (VelTrans 500), but VelOri stays at its default of 180 because that set lacks it.
    for (const Case& c : cases) {
        TestKinematic kin;
        kin.Init("r", "t", kFixtures + "robot_complete.xml", c.setting);
        EXPECT_EQ(kin.velocitySetting, c.setting < 0 ? 0 : c.setting);
        EXPECT_EQ(kin.jointMaxVelocity[0], c.jointVel0) << "set " << c.setting;
        EXPECT_EQ(kin.jointMaxAcceleration[0], c.jointAcc0) << "set " << c.setting;
        EXPECT_EQ(kin.jointMaxAccelerationInc[2], 303.0f) << "set " << c.setting;
        EXPECT_DOUBLE_EQ(kin.VelTrans, c.velTrans) << "set " << c.setting;
        EXPECT_DOUBLE_EQ(kin.VelOri, c.velOri) << "set " << c.setting;
        EXPECT_EQ(kin.jointMaxVelocity[3], 0.0f) << "missing attribute keeps the field";
    }
}

TEST_F(RobotKinematicTest, MissingOptionalVelocityTablesOnlyLog) {
    TestSupport::LogCapture log;
    // This fixture lacks the increment and Cartesian tables but has the required joint tables, so
    // reading succeeds.
    k.Init("r", "t", kFixtures + "robot_no_optional_tables.xml", 0);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL);
    EXPECT_TRUE(log.Contains("RobotKinematic: line JointAccelerationIncs not found in robot ini file!"));
    EXPECT_TRUE(log.Contains("RobotKinematic: line CartVelocities not found in robot ini file!"));
    EXPECT_TRUE(log.Contains("RobotKinematic: line CartAccelerations not found in robot ini file!"));
    // The absent Cartesian tables leave VelTrans and AccLinInc at their constructor values.
    EXPECT_DOUBLE_EQ(k.VelTrans, 100.0);
    EXPECT_DOUBLE_EQ(k.AccLinInc, 3000.0);
}

struct IniFaultCase {
    // Fixture file name; the part before the first dot also names the generated test.
    const char* file;
    const char* reason;
    // Expected log line; a trailing space means the fixture path is appended before matching.
    const char* line;
};

class RobotIniFaultTest : public RobotKinematicTest, public ::testing::WithParamInterface<IniFaultCase> {};

TEST_P(RobotIniFaultTest, SetsReasonAndOperationModeOne) {
    const IniFaultCase& c = GetParam();
    TestSupport::LogCapture log;
    const std::string path = kFixtures + c.file;
    // Init runs with the fixture's default FailReason mode, so a missing element sets a reason
    // instead of exiting.
    k.Init("r", "t", path, 0);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_SERIOUS_FAILURE);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason);
    std::string line = c.line;
    // Lines about unreadable files end with the path, which the table marks with a trailing space.
    if (line.back() == ' ') {
        line += path;
    }
    EXPECT_TRUE(log.Contains(line)) << log.Joined();
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RobotIniFaultTest,
    ::testing::Values(
        IniFaultCase{"robot_missing.xml", "51 Robot Ini not found", "TestKinematic: could not find robot ini file: "},
        IniFaultCase{"robot_not_xml.xml", "52 Robot Ini not valid",
                     "TestKinematic: could not read robot ini file correctly: "},
        IniFaultCase{"robot_no_root.xml", "53 Robot Ini not complete",
                     "TestKinematic: line Robot not found in robot ini file!"},
        IniFaultCase{"robot_no_kinematic.xml", "54 Robot Ini not complete",
                     "TestKinematic: line Kinematic not found in robot ini file!"},
        IniFaultCase{"robot_no_softwareminmax.xml", "55 Robot Ini not complete",
                     "TestKinematic: line SoftwareMinMax not found in robot ini file!"},
        IniFaultCase{"robot_no_jointvelocities.xml", "56 Robot Ini not complete",
                     "RobotKinematic: line JointVelocities not found in robot ini file!"},
        IniFaultCase{"robot_no_jointaccelerations.xml", "57 Robot Ini not complete",
                     "RobotKinematic: line JointAccelerations not found in robot ini file!"},
        IniFaultCase{"robot_no_manufacturerjointconfig.xml", "58 Robot Ini not complete",
                     "TestKinematic: line ManufacturerJointConfig not found in robot ini file!"},
        IniFaultCase{"robot_no_singularities.xml", "59 Robot Ini not complete",
                     "TestKinematic: line \"SINGULARITIES\" not found in robot ini file!"},
        IniFaultCase{"robot_no_joints.xml", "60 Robot Ini not complete",
                     "TestKinematic: line Joints not found in robot ini file!"}),
    [](const ::testing::TestParamInfo<IniFaultCase>& info) {
        // The generated name is the fixture name up to the first dot, for example robot_missing.
        std::string name = info.param.file;
        return name.substr(0, name.find('.'));
    });

TEST_F(RobotKinematicTest, MissingElementKeepsDefaultsAndReadingGoesOn) {
    k.length = 77.0f;
    // Reading goes on past the missing Kinematic element. length keeps 77, while zOffset and the
    // joint velocity from later elements are still set.
    k.Init("r", "t", kFixtures + "robot_no_kinematic.xml", 0);
    EXPECT_EQ(k.length, 77.0f);
    EXPECT_EQ(k.zOffset, 12.5f);                   // later elements still read
    EXPECT_EQ(k.jointMaxVelocity[0], 11.0f);
}

// The exit seam: a fatal reader ends the process with status 46.
int g_exitStatus = 0;
// The recording function returns instead of ending the process, so ReadIniFile carries on past the
// missing element.
void RecordExit(int status) { g_exitStatus = status; }

TEST_F(RobotKinematicTest, FatalIniFaultGoesThroughTheExitFunction) {
    g_exitStatus = 0;
    // SetExitFunction returns the previous function so it can be put back. Restoring it right
    // after the read keeps later tests on the process-ending function.
    RobotKinematic::ExitFunction previous = RobotKinematic::SetExitFunction(&RecordExit);
    k.fault = TestKinematic::IniFault::Exit;
    TestSupport::LogCapture log;
    // Called directly, without Init, so only the reader runs.
    k.ReadIniFile(kFixtures + "robot_no_singularities.xml");
    RobotKinematic::SetExitFunction(previous);

    EXPECT_EQ(g_exitStatus, 46);
    EXPECT_TRUE(log.Contains("TestKinematic: line \"SINGULARITIES\" not found in robot ini file!"));
    // A fatal reader sets no failure reason.
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL);
}

TEST(RobotKinematicDeathTest, FatalIniFaultEndsTheProcessWithStatus46) {
    // The threadsafe style starts this binary again, which an emulator cannot follow:
    // there the child is forked only.
    GTEST_FLAG_SET(death_test_style, TestSupport::UnderEmulator() ? "fast" : "threadsafe");
    // In Exit mode a missing file ends the child process with status 46 through the default exit
    // function; no output is matched.
    EXPECT_EXIT(
        {
            TestKinematic kin;
            kin.fault = TestKinematic::IniFault::Exit;
            kin.ReadIniFile(kFixtures + "robot_missing.xml");
        },
        ::testing::ExitedWithCode(46), "");
}

// --- creation from the robot type string -----------------------------------------------

TEST(RobotKinematicFactoryTest, CreatesTheVariantOfEveryRobotTypeString) {
    struct Case {
        const char* type;
        std::type_index variant;
    } cases[] = {
        {"StandardSixAxisPlus", typeid(RobotKinematicSixAxis)},
        {"Cartesian1Axis", typeid(RobotKinematicCartesian1Axis)},
        {"Cartesian2AxisLine", typeid(RobotKinematicCartesian2AxisLine)},
        {"Cartesian2AxisPlane", typeid(RobotKinematicCartesian2AxisPlane)},
        {"Cartesian3Axis", typeid(RobotKinematicCartesian3Axis)},
        {"Cartesian", typeid(RobotKinematicCartesian3Axis)},
        {"JXR3AxisPlane", typeid(RobotKinematic3AxisPlane)},
        {"JXRPivra4", typeid(RobotKinematicPivra4)},
        {"JXRPivra5", typeid(RobotKinematicPivra5)},
        {"JXRSlider", typeid(RobotKinematicSlider)},
        {"Delta", typeid(RobotKinematicDelta)},
        {"DeltaLinear", typeid(RobotKinematicDeltaLinear)},
        {"Delta2Linear", typeid(RobotKinematicDelta2Linear)},
        {"SCARA-LRRR", typeid(RobotKinematicSCARALRRR)},
        {"SCARA-RRLR", typeid(RobotKinematicSCARARRLR)},
        {"SCARA-RRR", typeid(RobotKinematicSCARARRR)},
        {"SeparateJointsLinear", typeid(RobotKinematicSeparateJointsLinear)},
        {"SeparateJoints", typeid(RobotKinematicSeparateJointsLinear)},
        {"SeparateJointsRotational", typeid(RobotKinematicSeparateJointsRotational)},
    };
    // Each string must be known and must create exactly its variant without running Init, which
    // leaves robotType empty. A clone must keep the same dynamic type. "Cartesian" and
    // "SeparateJoints" map to the same variants as "Cartesian3Axis" and "SeparateJointsLinear".
    for (const Case& c : cases) {
        EXPECT_TRUE(RobotKinematic::IsKnownRobotType(c.type)) << c.type;
        std::unique_ptr<RobotKinematic> kin = RobotKinematic::Create(c.type);
        ASSERT_NE(kin, nullptr) << c.type;
        EXPECT_EQ(std::type_index(typeid(*kin)), c.variant) << c.type;
        EXPECT_TRUE(kin->robotType.empty()) << "Init must not run on creation: " << c.type;
        std::unique_ptr<RobotKinematic> copy = kin->clone();
        ASSERT_NE(copy, nullptr) << c.type;
        EXPECT_EQ(std::type_index(typeid(*copy)), c.variant) << c.type;
    }
}

TEST(RobotKinematicFactoryTest, Parallel2AxisIsKnownButCreatesNoKinematic) {
    // Recognising a type and creating it are separate steps: this string passes the check, yet
    // Create returns null, so callers must check Create's result.
    EXPECT_TRUE(RobotKinematic::IsKnownRobotType("Parallel2Axis"));
    EXPECT_EQ(RobotKinematic::Create("Parallel2Axis"), nullptr);
}

TEST(RobotKinematicFactoryTest, UnknownStringsAreRejected) {
    // Matching is exact. Lower case, a trailing space, a shortened name, a bare prefix and the
    // empty string are all rejected.
    for (const char* type : {"", "delta", "JXRPivra4 ", "Pivra4", "SCARA"}) {
        EXPECT_FALSE(RobotKinematic::IsKnownRobotType(type)) << "'" << type << "'";
        EXPECT_EQ(RobotKinematic::Create(type), nullptr) << "'" << type << "'";
    }
}

}  // namespace
