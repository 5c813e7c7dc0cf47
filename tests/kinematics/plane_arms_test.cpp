// What the arms whose hand moves in the vertical plane through the base axis have in
// common, written once as typed suites: the three-axis plane arm and the four-axis arm
// (the same arm on a turning base) share known poses, refused targets and robot ini
// faults; both and the five-axis arm share the refusal of non-finite targets and the
// continuity of straight paths. A type's traits give its construction, joint count and
// tables; what only one type has stays in its own test file.

#include "kinematics/RobotKinematic3AxisPlane.h"
#include "kinematics/RobotKinematicPivra4.h"
#include "kinematics/RobotKinematicPivra5.h"

#include "core/LogSingleton.h"
#include "testsupport/KinematicChecks.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

using namespace TestSupport;

const char kNoIni[] = "/nonexistent/robot.xml";

struct KnownPose {
    const char* name;
    Joints joints;
    Vector3 toolPoint;
    Vector3 wrist;
    Vector3 approach;  // tool z axis
    bool elbowPositive;
    bool wristInFront;
};

struct Refusal {
    const char* name;
    Joints start;     // SetJoints before the attempt: decides the side of the base axis
    Matrix44 target;  // flange = tool pose (identity tool)
    int code;
    const char* line;  // expected log line
    bool once;         // logged once per run of failures (else at every attempt)
};

bool AllFinite(const float* v, int n) {
    return std::all_of(v, v + n, [](float x) { return std::isfinite(x); });
}

// ---------------------------------------------------------------------------------------
// The types.

struct PlaneArm {
    static constexpr const char* kName = "PlaneArm";
    using Kinematic = RobotKinematic3AxisPlane;
    static constexpr int kJoints = 3;
    static constexpr const char* kRobotName = "plane";
    static constexpr const char* kRobotType = "JXR3AxisPlane";
    static std::string Fixture() { return std::string(BELVANTO_FIXTURES_DIR) + "/kinematics/3axisplane/robot.xml"; }

    static Joints Arm(float a1, float a2, float a3) { return Joints{a1, a2, a3, 0, 0, 0, 0, 0, 0}; }
    static Joints Home() { return Arm(-20, 110, 0); }
    static Joints OverTheBack() { return Arm(60, -55, -10); }  // internal (-60, -60, 0) with the fixture

    // The fixture: A1 direction -1, A2 offset -5, A3 offset 10; the rest keeps its limits.
    static std::vector<std::array<float, 2>> InternalLimits() {
        return {{-130, 120}, {-35, 65}, {-90, 130}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    }
    static void CheckIniTables(const Kinematic& k) {
        EXPECT_EQ(43.0f, k.jointMaxVelocity[2]);
        EXPECT_EQ(100.0f, k.jointMaxVelocity[3]);
        EXPECT_EQ(242.0f, k.jointMaxAccelerationInc[1]);
        EXPECT_EQ(100.0f, k.jointMaxAccelerationInc[3]);
    }
    static std::vector<const char*> IniLines() {
        return {"RK3AxisPlane plane / JXR3AxisPlane  - Kinematic Data: ",
                "   Joint 0: Min -120.0 Max 130.0 MaxVel 41.0 JointOffset 0.0 JointDirection -1.0",
                "   Joint 2: Min -100.0 Max 120.0 MaxVel 43.0 JointOffset 10.0 JointDirection 1.0",
                "   Joint length: lz0 150.0, lz1 55.0, lz2 200.0, lz3 210.0, lz4 50.0"};
    }
    // The plane arm logs no singularities.
    static std::vector<const char*> IniLinesNotLogged() { return {"   Joint 3:", "Singularities"}; }
    // User joints and the internal values the fixture's conventions make of them.
    static Joints ConventionUser() { return Arm(-10, 85, -20); }
    static std::array<float, 3> ConventionInternal() { return {10.0f, 80.0f, -10.0f}; }

    // Default geometry without limits, so any joint set may be applied.
    static void MakeFree(Kinematic& k) {
        k.Init(kRobotName, kRobotType, kNoIni, 0);
        ClearLimits(k);
    }
    static void MakeForRefusals(Kinematic& k) { MakeFree(k); }
    static void MakeForNonFinite(Kinematic& k) { MakeFree(k); }

    static std::vector<KnownPose> Poses() {
        return {{"HandForward", Arm(-20, 110, 0), {201.016f, 0, 396.542f}, {155.016f, 0, 396.542f}, {1, 0, 0}, true,
                 true},
                {"OverTheBack", Arm(-60, -60, 0), {-394.908f, 0, 180.0f}, {-355.070f, 0, 203.0f},
                 {-0.86603f, 0, -0.5f}, true, false},
                {"ElbowDown", Arm(60, -60, 20), {180.278f, 0, 576.226f}, {164.545f, 0, 533.0f},
                 {0.34202f, 0, 0.93969f}, false, true},
                {"OverTheBackElbowDown", Arm(-70, 60, 0), {-224.732f, 0, 544.943f}, {-216.744f, 0, 499.642f},
                 {-0.17365f, 0, 0.98481f}, false, false}};
    }
    // The hand stays in the x-z plane: its y axis is the base's.
    static void CheckPoseFrame(const Kinematic& k) {
        EXPECT_LT(Distance(Vector3(0, 1, 0), k.currentPosition.GetColumnVector(1)), 1e-6);
    }

    static std::vector<Refusal> Refusals() {
        return {
            // The hand-forward pose moved 0.02 mm off the plane.
            {"OffThePlane", Arm(-20, 110, 0), FlangeAt({201.016f, 0.02f, 396.542f}, {1, 0, 0}), 22,
             "InvKin: OutofReach", true},
            // Working over the back (wrist x = -355.1): the mirror image in front is on the other side.
            {"MirrorInFrontWhileOverTheBack", Arm(-60, -60, 0), FlangeAt({394.908f, 0, 180.0f}, {0.86603f, 0, -0.5f}),
             22, "InvKin: OutofReach", true},
            {"BehindWhileInFront", Arm(-20, 110, 0), FlangeAt({-201.016f, 0, 396.542f}, {-1, 0, 0}), 22,
             "InvKin: OutofReach", true},
            {"CenterAxis", Arm(-20, 110, 0), FlangeAt({0, 0, 674}, {0, 0, 1}), 21,
             "Kinematic Error: too close to center axis! ", true},
            {"BeyondReach", Arm(-20, 110, 0), FlangeAt({500, 0, 218}, {1, 0, 0}), 22, "InvKin: OutofReach", true},
            // Approach axis along y: nothing of it lies in the plane.
            {"ApproachAcrossThePlane", Arm(-20, 110, 0), FlangeAt({300, 0, 300}, {0, 1, 0}), 22, "InvKin: OutofReach",
             true}};
    }

    // The arm has no external axis: the inverse starts from none.
    static Joints IkSeed(const Joints&) { return Joints{}; }

    // Straight paths: wrist point near the centre zone, full stretch or the folded elbow.
    static constexpr unsigned kPathSeed = 9173u;
    static constexpr int kCheckedSteps = 40000;
    static void MakeForPaths(Kinematic& k) { MakeFree(k); }
    static bool Singular(const Kinematic& k, const Matrix44&) {
        const Vector3 w = k.wristPoint;
        const float d = std::hypot(w.x, w.z - (k.lz0 + k.lz1));
        const float stretch = k.lz2 + k.lz3 - k.singularityEllbow;
        const float fold = std::fabs(k.lz3 - k.lz2);
        return std::fabs(w.x) < k.singularityCenter + 3.0f || d > stretch - 2.0f || d < fold + 2.0f;
    }
    // Leaves k at from; false when the start is singular.
    static bool DrawPath(std::mt19937& rng, Kinematic& k, Joints& from, Joints& to) {
        std::uniform_real_distribution<float> angle(-180.0f, 180.0f), delta(-25.0f, 25.0f);
        from = Arm(angle(rng), angle(rng), angle(rng));
        k.SetJoints(from.data(), false);
        if (Singular(k, k.currentPosition)) return false;
        to = from;
        to[0] += delta(rng);
        to[1] += delta(rng);
        return true;
    }

    static Joints NonFiniteStart() { return Arm(-20, 110, 0); }
};

struct Pivra4 {
    static constexpr const char* kName = "Pivra4";
    using Kinematic = RobotKinematicPivra4;
    static constexpr int kJoints = 4;
    static constexpr const char* kRobotName = "arm";
    static constexpr const char* kRobotType = "JXRPivra4";
    static std::string Fixture() { return std::string(BELVANTO_FIXTURES_DIR) + "/kinematics/pivra4/robot.xml"; }

    static Joints Arm(float a1, float a2, float a3, float a4) { return Joints{a1, a2, a3, a4, 0, 0, 0, 0, 0}; }
    static Joints Home() { return Arm(0, -20, 110, 0); }
    static Joints OverTheBack() { return Arm(-120, 35, -70, 25); }

    // The fixture: A1 offset 10, A2 direction -1, A3 offset -5; externals untouched.
    static std::vector<std::array<float, 2>> InternalLimits() {
        return {{-110, 140}, {-70, 30}, {-105, 115}, {-90, 95}, {0, 0}, {0, 0}, {-150, 150}, {-150, 150}, {-150, 150}};
    }
    static void CheckIniTables(const Kinematic& k) {
        EXPECT_EQ(42.0f, k.jointMaxVelocity[1]);
        EXPECT_EQ(100.0f, k.jointMaxVelocity[4]);
        EXPECT_EQ(144.0f, k.jointMaxAcceleration[3]);
        EXPECT_EQ(241.0f, k.jointMaxAccelerationInc[0]);
        EXPECT_EQ(1500.0, k.AccLin);
        EXPECT_EQ(4500.0, k.AccLinInc);
        EXPECT_EQ(250.0, k.VelTrans);
    }
    static std::vector<const char*> IniLines() {
        return {"RK4Axis arm / JXRPivra4  - Kinematic Data: ",
                "   Joint 0: Min -120.0 Max 130.0 MaxVel 41.0 JointOffset 10.0 JointDirection 1.0",
                "   Joint 1: Min -30.0 Max 70.0 MaxVel 42.0 JointOffset 0.0 JointDirection -1.0",
                "   Joint 3: Min -90.0 Max 95.0 MaxVel 44.0 JointOffset 0.0 JointDirection 1.0",
                "   Joint length: lz0 150.0, lz1 55.0, lz2 200.0, lz3 210.0, lz4 50.0",
                "   Singularities: Center 7.0, Ellbow 25.0"};
    }
    static std::vector<const char*> IniLinesNotLogged() { return {"   Joint 4:"}; }
    static Joints ConventionUser() { return Arm(20, -10, 50, 5); }
    static std::array<float, 3> ConventionInternal() { return {30.0f, 10.0f, 45.0f}; }

    static void MakeFree(Kinematic& k) {
        k.Init(kRobotName, kRobotType, kNoIni, 0);
        ClearLimits(k);
    }
    // With its limits and a cycle time, as the controller runs it.
    static void MakeForRefusals(Kinematic& k) {
        k.Init(kRobotName, kRobotType, kNoIni, 0);
        k.cycleTimeMS = 10.0;
    }
    static void MakeForNonFinite(Kinematic& k) { k.Init(kRobotName, kRobotType, kNoIni, 0); }

    static std::vector<KnownPose> Poses() {
        return {{"HandForward", Arm(0, -20, 110, 0), {201.016f, 0, 396.542f}, {155.016f, 0, 396.542f}, {1, 0, 0},
                 true, true},
                {"OverTheBack", Arm(0, -60, -60, 0), {-394.908f, 0, 180.0f}, {-355.070f, 0, 203.0f},
                 {-0.86603f, 0, -0.5f}, true, false},
                {"TurnedElbowUp", Arm(30, 10, 45, -20), {207.492f, 119.796f, 568.981f}, {184.642f, 106.603f, 531.300f},
                 {0.49673f, 0.28679f, 0.81915f}, true, true},
                {"TurnedElbowDown", Arm(-45, 60, -60, 10), {121.999f, -121.999f, 578.301f},
                 {116.351f, -116.351f, 533.000f}, {0.12279f, -0.12279f, 0.98481f}, false, true},
                {"TurnedOverTheBack", Arm(-120, 35, -70, 25), {12.598f, 21.820f, 599.153f}, {8.604f, 14.902f, 553.852f},
                 {0.08682f, 0.15038f, 0.98481f}, true, false},
                {"OverTheBackElbowDown", Arm(0, -70, 60, 0), {-224.732f, 0, 544.943f}, {-216.744f, 0, 499.642f},
                 {-0.17365f, 0, 0.98481f}, false, false}};
    }
    static void CheckPoseFrame(const Kinematic&) {}

    static std::vector<Refusal> Refusals() {
        return {
            // All joints 0: the tool point (0, 0, 674) has its wrist point on the base axis.
            {"CenterAxis", Arm(0, -20, 110, 0), FlangeAt({0, 0, 674}, {0, 0, 1}), 21,
             "Kinematic Error: too close to center axis! ", true},
            // Wrist point (454, 0, 218): farther than 190 + 220 - 30 from the shoulder.
            {"BeyondReach", Arm(0, -20, 110, 0), FlangeAt({500, 0, 218}, {1, 0, 0}), 22, "InvKin: OutofReach", true},
            // Just beyond the 380 mm limit, straight up from the shoulder at 10 mm off the axis.
            {"JustBeyondReach", Arm(0, -20, 110, 0), FlangeAt({10, 0, 218 + 380.2f + 46}, {0, 0, 1}), 22,
             "InvKin: OutofReach", true},
            // Approach axis perpendicular to the arm plane: no projection exists.
            {"ApproachAcrossArmPlane", Arm(0, -20, 110, 0), FlangeAt({300, 0, 300}, {0, 1, 0}), 22,
             "InvKin: OutofReach", true},
            {"ApproachAcrossTurnedArmPlane", Arm(30, 10, 45, -20),
             FlangeAt({200 * 0.5f, 200 * 0.8660254f, 350}, {-0.8660254f, 0.5f, 0}), 22, "InvKin: OutofReach", true},
            // Wrist point 10 mm from the shoulder, closer than |lz3 - lz2|: the triangle does not close.
            {"WristInsideFoldedArm", Arm(0, -20, 110, 0), FlangeAt({56, 0, 218}, {1, 0, 0}), 50,
             "Error in computation, NAN in Joint 1", false}};
    }

    static Joints IkSeed(const Joints&) { return Joints{}; }

    // Straight paths: besides the wrist zones, the approach axis nearly perpendicular to the
    // arm plane and the flange point near the base axis, where the arm plane turns with the
    // flange point's azimuth and swings the hand about.
    static constexpr unsigned kPathSeed = 777u;
    static constexpr int kCheckedSteps = 40000;
    static void MakeForPaths(Kinematic& k) { MakeFree(k); }
    static bool Singular(const Kinematic& k, const Matrix44& t) {
        const Vector3 w = k.wristPoint;
        const float d = std::hypot(std::hypot(w.x, w.y), w.z - (k.lz0 + k.lz1));
        const float stretch = k.lz2 + k.lz3 - k.singularityEllbow;
        const float fold = std::fabs(k.lz3 - k.lz2);
        const double r = std::hypot(t(0, 3), t(1, 3));
        return std::max(std::fabs(w.x), std::fabs(w.y)) < k.singularityCenter + 3.0f || d > stretch - 2.0f ||
               d < fold + 2.0f || r < 10.0 || ApproachInArmPlane(t) < 0.3;
    }
    static bool DrawPath(std::mt19937& rng, Kinematic& k, Joints& from, Joints& to) {
        std::uniform_real_distribution<float> angle(-180.0f, 180.0f), delta(-25.0f, 25.0f);
        from = Arm(angle(rng), angle(rng), angle(rng), angle(rng));
        k.SetJoints(from.data(), false);
        if (Singular(k, k.currentPosition)) return false;
        to = from;
        for (int i = 0; i < 3; ++i) to[i] += delta(rng);
        return true;
    }

    static Joints NonFiniteStart() { return Arm(10, -20, 110, 5); }
};

struct Pivra5 {
    static constexpr const char* kName = "Pivra5";
    using Kinematic = RobotKinematicPivra5;
    static constexpr int kJoints = 5;
    static void InitFromFixture(Kinematic& k) {
        k.Init("Arm", "JXRPivra5", std::string(BELVANTO_FIXTURES_DIR) + "/kinematics/pivra5/robot_pivra5.xml", 0);
        k.cycleTimeMS = 4.0;
    }
    static Joints UserJoints(float a1, float a2, float a3, float a4, float a5) {
        return Joints{a1, a2, a3, a4, a5, 0.0f, 0.0f, 0.0f, 0.0f};
    }
    static void MakeForNonFinite(Kinematic& k) { InitFromFixture(k); }
    static Joints NonFiniteStart() { return UserJoints(10, 30, 0, 20, 40); }
    static Joints IkSeed(const Joints& current) { return current; }

    // Straight paths: paths may leave the working range; continuity is what is checked.
    // Singular: wrist near the centre zone, near full stretch or the folded elbow, or the
    // approach axis nearly perpendicular to the arm plane, where the projection has no
    // direction.
    static constexpr unsigned kPathSeed = 4242u;
    static constexpr int kCheckedSteps = 60000;
    static void MakeForPaths(Kinematic& k) {
        InitFromFixture(k);
        ClearLimits(k);
    }
    static bool Singular(const Kinematic& k, const Matrix44& t) {
        const Vector3 w = k.wristPoint;
        const float shoulder = k.lz0 + k.lz1;
        const float stretch = k.lz2 + k.lz3 - k.singularityEllbow;
        const float fold = k.lz2 - k.lz3;
        const float d = std::sqrt(w.x * w.x + w.y * w.y + (w.z - shoulder) * (w.z - shoulder));
        return std::max(std::fabs(w.x), std::fabs(w.y)) < k.singularityCenter + 5.0f || d > stretch - 2.0f ||
               d < fold + 2.0f || ApproachInArmPlane(t) < 0.3;
    }
    static bool DrawPath(std::mt19937& rng, Kinematic& k, Joints& from, Joints& to) {
        std::uniform_real_distribution<float> a1(-180.0f, 180.0f), a2(-90.0f, 90.0f), a3(-170.0f, 170.0f),
            a45(-180.0f, 180.0f), delta(-25.0f, 25.0f);
        from = UserJoints(a1(rng), a2(rng), a3(rng), a45(rng), a45(rng));
        to = from;
        for (int i = 0; i < 3; ++i) to[i] += delta(rng);
        k.SetJoints(from.data(), false);
        return !Singular(k, k.currentPosition);
    }
};

template <class T>
class PlaneArmFamilyTest : public NormalOperationTest {};

using PlaneArmTypes = ::testing::Types<PlaneArm, Pivra4>;
TYPED_TEST_SUITE(PlaneArmFamilyTest, PlaneArmTypes, TraitsName);

// ---------------------------------------------------------------------------------------
// Known poses (default geometry, identity tool).

TYPED_TEST(PlaneArmFamilyTest, ForwardGivesPoseAndFlagsAndInverseGivesJointsBack) {
    using T = TypeParam;
    for (const KnownPose& p : T::Poses()) {
        SCOPED_TRACE(p.name);
        typename T::Kinematic k;
        T::MakeFree(k);

        k.SetJoints(p.joints.data(), true);
        EXPECT_LT(Distance(p.toolPoint, k.currentPosition.GetTranslation()), 0.002);
        EXPECT_LT(Distance(p.wrist, k.wristPoint), 0.002);
        EXPECT_LT(Distance(p.approach, k.currentPosition.GetColumnVector(2)), 1e-5);
        T::CheckPoseFrame(k);
        EXPECT_EQ(p.elbowPositive, k.elbowPositive);
        EXPECT_EQ(p.wristInFront, k.wristInFront);

        const Matrix44 pose = k.currentPosition;
        Joints ext{};
        k.SetPosition(pose, ext.data());
        ExpectJointsNear(p.joints, UserJointsOf(k), T::kJoints, 1e-4f);
    }
}

// ---------------------------------------------------------------------------------------
// Refused targets: the code, one log line per run of failures, nothing changed.

TYPED_TEST(PlaneArmFamilyTest, RefusedTargetThrowsKeepsStateAndLogsOnce) {
    using T = TypeParam;
    for (const Refusal& r : T::Refusals()) {
        SCOPED_TRACE(r.name);
        typename T::Kinematic k;
        T::MakeForRefusals(k);
        k.SetJoints(r.start.data(), false);
        const Matrix44 poseBefore = k.currentPosition;
        const Joints jointsBefore = UserJointsOf(k);

        LogCapture log;
        Joints ext{};
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                k.SetPosition(r.target, ext.data());
                ADD_FAILURE() << "no throw on attempt " << attempt;
            } catch (int code) {
                EXPECT_EQ(r.code, code);
            }
        }
        EXPECT_TRUE(k.currentPosition.Equals(poseBefore, 0.0f));
        ExpectJointsNear(jointsBefore, UserJointsOf(k), RobotKinematic::maxJoints, 0.0f);
        EXPECT_EQ(r.once ? 1 : 2, log.Count(r.line)) << log.Joined();
        EXPECT_EQ(r.once, k.ikErrorLogged);
    }
}

// ---------------------------------------------------------------------------------------
// Robot ini faults: a line, the reason, operation mode 1, and the rest still read.

struct IniFault {
    const char* name;
    const char* removeElement;  // element dropped from the complete file; nullptr: see content
    const char* content;        // whole file when removeElement is nullptr; nullptr: no file
    bool ownPrefix;             // the line starts with the variant's name, else "RobotKinematic"
    const char* line;
    const char* reason;
};

const IniFault kIniFaults[] = {
    {"NoFile", nullptr, nullptr, true, ": could not find robot ini file: ", "51 Robot Ini not found"},
    {"NotXml", nullptr, "<Robot><Kinematic lz0=\"1\"></Robot>", true, ": could not read robot ini file correctly: ",
     "52 Robot Ini not valid"},
    {"NoRoot", nullptr, "<?xml version=\"1.0\"?>\n<Robots><Kinematic lz0=\"1\"/></Robots>\n", true,
     ": line Robot not found in robot ini file!", "53 Robot Ini not complete"},
    {"NoKinematic", "Kinematic", nullptr, true, ": line Kinematic not found in robot ini file!",
     "54 Robot Ini not complete"},
    {"NoSoftwareMinMax", "SoftwareMinMax", nullptr, true, ": line SoftwareMinMax not found in robot ini file!",
     "55 Robot Ini not complete"},
    {"NoJointVelocities", "JointVelocities", nullptr, false, ": line JointVelocities not found in robot ini file!",
     "56 Robot Ini not complete"},
    {"NoJointAccelerations", "JointAccelerations", nullptr, false,
     ": line JointAccelerations not found in robot ini file!", "57 Robot Ini not complete"},
    {"NoManufacturerJointConfig", "ManufacturerJointConfig", nullptr, true,
     ": line ManufacturerJointConfig not found in robot ini file!", "58 Robot Ini not complete"},
    {"NoSingularities", "SINGULARITIES", nullptr, true, ": line \"SINGULARITIES\" not found in robot ini file!",
     "59 Robot Ini not complete"},
};

TYPED_TEST(PlaneArmFamilyTest, IniFaultLogsSetsTheReasonAndReadsTheRest) {
    using T = TypeParam;
    for (const IniFault& f : kIniFaults) {
        SCOPED_TRACE(f.name);
        TempDataRoot root;
        std::string path = root.Path() + "/missing/robot.xml";
        if (f.removeElement != nullptr) {
            std::string text = ReadWholeFile(T::Fixture());
            const size_t begin = text.find(std::string("<") + f.removeElement + " ");
            ASSERT_NE(std::string::npos, begin);
            text.erase(begin, text.find("/>", begin) + 2 - begin);
            path = root.WriteFile("robot.xml", text);
        } else if (f.content != nullptr) {
            path = root.WriteFile("robot.xml", f.content);
        }

        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        LogCapture log;
        typename T::Kinematic k;
        k.Init(T::kRobotName, T::kRobotType, path, 0);

        const std::string line = (f.ownPrefix ? k.kinematicTypeName : std::string("RobotKinematic")) + f.line;
        EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Joined();
        EXPECT_EQ(f.reason, LogSingleton::instance()->get_seriousFailReason());
        EXPECT_EQ(OPMODE_SERIOUS_FAILURE, LogSingleton::instance()->get_opMode());
        // The object stays usable.
        k.SetJoints(T::Home().data(), false);
        EXPECT_TRUE(AllFinite(k.currentPosition.m, 16));
        // Elements after the missing one are still read.
        const std::string removed = f.removeElement != nullptr ? f.removeElement : "";
        const bool parsed = f.removeElement != nullptr;
        EXPECT_EQ(parsed && removed != "SINGULARITIES" ? 7.0f : 5.0f, k.singularityCenter);
        EXPECT_EQ(parsed && removed != "Kinematic" ? 150.0f : 158.0f, k.lz0);
    }
}

// ---------------------------------------------------------------------------------------
// Robot ini file and copies. Both fixtures describe the same arm.

TYPED_TEST(PlaneArmFamilyTest, InitReadsTheIniFileAndLogsTheData) {
    using T = TypeParam;
    LogCapture log;
    typename T::Kinematic k;
    k.Init(T::kRobotName, T::kRobotType, T::Fixture(), 0);

    EXPECT_EQ(OPMODE_NORMAL, LogSingleton::instance()->get_opMode());
    EXPECT_EQ(T::kRobotName, k.robotName);
    EXPECT_EQ(T::kRobotType, k.robotType);
    const float lengths[] = {k.lz0, k.lz1, k.lz2, k.lz3, k.lz4};
    const float expectedLengths[] = {150.0f, 55.0f, 200.0f, 210.0f, 50.0f};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(expectedLengths[i], lengths[i]) << "lz" << i;
    }
    EXPECT_EQ(7.0f, k.singularityCenter);
    EXPECT_EQ(25.0f, k.singularityEllbow);
    EXPECT_EQ(12.5f, k.zOffset);
    const auto internal = T::InternalLimits();
    for (int i = 0; i < RobotKinematic::maxJoints; ++i) {
        EXPECT_EQ(internal[i][0], k.jointMinMax[i][0]) << i;
        EXPECT_EQ(internal[i][1], k.jointMinMax[i][1]) << i;
    }
    T::CheckIniTables(k);

    for (const char* line : T::IniLines()) {
        EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Joined();
    }
    for (const char* line : T::IniLinesNotLogged()) {
        EXPECT_FALSE(log.Contains(line)) << line;
    }
}

// User joints go through direction and offset before the equations, and back.
TYPED_TEST(PlaneArmFamilyTest, IniFileAgreesWithTheManufacturerConventions) {
    using T = TypeParam;
    typename T::Kinematic k;
    k.Init(T::kRobotName, T::kRobotType, T::Fixture(), 0);
    ClearLimits(k);
    const Joints user = T::ConventionUser();
    k.SetJoints(user.data(), false);
    const auto internal = T::ConventionInternal();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(internal[i], k.currentJoints[i]) << i;
    }
    const Matrix44 pose = k.currentPosition;
    Joints ext{};
    k.SetPosition(pose, ext.data());
    ExpectJointsNear(user, UserJointsOf(k), T::kJoints, 1e-3f);
}

TYPED_TEST(PlaneArmFamilyTest, CloneCopiesGeometryAndConfigurationAndStaysIndependent) {
    using T = TypeParam;
    using K = typename T::Kinematic;
    K original;
    original.Init(T::kRobotName, T::kRobotType, T::Fixture(), 0);
    ClearLimits(original);
    original.SetJoints(T::OverTheBack().data(), false);
    ASSERT_FALSE(original.wristInFront);
    original.ikErrorLogged = true;

    std::unique_ptr<RobotKinematic> copy = original.clone();
    auto* c = dynamic_cast<K*>(copy.get());
    ASSERT_NE(nullptr, c);
    const float geometry[] = {original.lz0, original.lz1, original.lz2, original.lz3, original.lz4,
                              original.singularityCenter, original.singularityEllbow};
    const float copied[] = {c->lz0, c->lz1, c->lz2, c->lz3, c->lz4, c->singularityCenter, c->singularityEllbow};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(geometry[i], copied[i]) << "geometry field " << i;
    }
    EXPECT_EQ(original.elbowPositive, c->elbowPositive);
    EXPECT_FALSE(c->wristInFront);
    EXPECT_TRUE(c->ikErrorLogged);
    EXPECT_EQ(0.0, Distance(original.wristPoint, c->wristPoint));
    EXPECT_TRUE(c->currentPosition.Equals(original.currentPosition, 0.0f));

    // The copy solves the same pose in the same configuration.
    const Matrix44 pose = original.currentPosition;
    Joints ext{};
    c->SetPosition(pose, ext.data());
    original.SetPosition(pose, ext.data());
    ExpectJointsNear(UserJointsOf(original), UserJointsOf(*c), RobotKinematic::maxJoints, 0.0f);

    original.lz2 = 500.0f;
    original.SetJoints(T::Home().data(), false);
    EXPECT_EQ(200.0f, c->lz2);
    EXPECT_FALSE(c->wristInFront);
}

// ---------------------------------------------------------------------------------------
// Suites over the plane arms and the five-axis arm.

template <class T>
class ArmInPlaneTest : public NormalOperationTest {};

using ArmInPlaneTypes = ::testing::Types<PlaneArm, Pivra4, Pivra5>;
TYPED_TEST_SUITE(ArmInPlaneTest, ArmInPlaneTypes, TraitsName);

// NaN and infinities in the rotation or translation: code 50, joints and pose kept.
TYPED_TEST(ArmInPlaneTest, NonFiniteTargetThrowsAndKeepsState) {
    using T = TypeParam;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        int row, col;
        float value;
    } cases[] = {{0, 0, nan}, {1, 0, inf},  {2, 1, -inf}, {2, 2, nan}, {1, 1, -inf},
                 {1, 2, -inf}, {0, 3, nan}, {2, 3, -inf}, {2, 3, inf}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "R(" << c.row << "," << c.col << ") = " << c.value);
        typename T::Kinematic k;
        T::MakeForNonFinite(k);
        const Joints start = T::NonFiniteStart();
        k.SetJoints(start.data(), false);
        const Matrix44 pose = k.currentPosition;
        Matrix44 target = pose;
        target(c.row, c.col) = c.value;
        Joints seed = T::IkSeed(start);
        EXPECT_EQ(50, CodeOf([&] { k.SetPosition(target, seed.data()); }));
        EXPECT_TRUE(k.currentPosition.Equals(pose, 0.0f));
        ExpectJointsNear(start, UserJointsOf(k), T::kJoints, 0.0f);
    }
}

// Straight lines between random poses in 0.1 mm steps, the orientation of the start pose
// kept: no joint moves 5 degrees or more in a step unless the step touches a singular zone
// of the type.
TYPED_TEST(ArmInPlaneTest, StraightPathsMoveEveryJointContinuously) {
    using T = TypeParam;
    typename T::Kinematic k;
    T::MakeForPaths(k);
    typename T::Kinematic probe;
    probe.clone(&k);

    std::mt19937 rng(T::kPathSeed);
    int paths = 0;
    int checked = 0;
    for (int draw = 0; paths < 150 && draw < 5000; ++draw) {
        Joints from{};
        Joints to{};
        if (!T::DrawPath(rng, k, from, to)) continue;
        const Matrix44 start = k.currentPosition;
        probe.SetJoints(to.data(), false);
        const Vector3 a = start.GetTranslation();
        const Vector3 b = probe.currentPosition.GetTranslation();
        const double length = Distance(a, b);
        if (length > 150.0) continue;
        ++paths;
        const int steps = static_cast<int>(length / 0.1) + 1;
        Joints prev = UserJointsOf(k);
        bool prevRegular = true;
        for (int n = 1; n <= steps; ++n) {
            const float f = static_cast<float>(n) / steps;
            Matrix44 target = start;
            target.SetTranslation(a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, a.z + (b.z - a.z) * f);
            Joints seed = T::IkSeed(prev);
            try {
                k.SetPosition(target, seed.data());
            } catch (int) {
                prevRegular = false;  // refused: the next step starts afresh
                continue;
            }
            const Joints q = UserJointsOf(k);
            const bool regular = !T::Singular(k, target);
            if (regular && prevRegular) {
                ++checked;
                const double step = LargestStep(prev, q, T::kJoints);
                if (!(step < 5.0)) {
                    ADD_FAILURE() << "a joint steps " << step << " at n " << n << " on the path from "
                                  << ::testing::PrintToString(from) << ", flange at " << target(0, 3) << " "
                                  << target(1, 3) << " " << target(2, 3);
                    return;
                }
            }
            prev = q;
            prevRegular = regular;
        }
    }
    EXPECT_EQ(150, paths);
    EXPECT_GT(checked, T::kCheckedSteps);
}

}  // namespace
