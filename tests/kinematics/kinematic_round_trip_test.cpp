// The round trip FK(IK(FK(q))) = FK(q) on seeded random joint sets, written once as a typed
// suite over the robot types. A type's traits say how its kinematic is built (robot file,
// tool, joint conventions, external axis), where joints are drawn, which draws stay out of
// the refused zones, how its configurations are told apart and how close the solved joints
// must come back. The loop checks for every type that the inverse solves the pose and that
// the forward kinematics of the solution reaches it again; where the type promises it, the
// stored pose is the forward one and the solution keeps the drawn configuration.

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
#include "kinematics/RobotKinematicSixAxis.h"

#include "core/LogSingleton.h"
#include "testsupport/KinematicChecks.h"
#include "testsupport/TestSupport.h"

#include "delta_rods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

using namespace TestSupport;

std::string Fixture(const std::string& name) { return std::string(BELVANTO_FIXTURES_DIR) + "/kinematics/" + name; }

// Where a drawn joint set lies as seen from the inverse kinematics.
enum class Zone {
    Regular,   // must solve (up to the refusals a type allows), counts for its configuration
    Near,      // within the sampling margin of a refused zone: may be refused, checked when solved
    Excluded,  // too close to a refused zone for float rounding to decide: not tried
};

// What a type does not say for itself. Traits derive from this and hide what differs.
struct RoundTripDefaults {
    static constexpr bool kSeedPerCase = true;  // else one generator runs through all cases
    // Stop drawing once every configuration has its samples (else the whole grid is tried).
    static constexpr bool kStopsWhenFilled = true;
    // Joints whose linkage cannot close may be refused by the forward kinematics.
    static bool AllowedForwardRefusal(int) { return false; }
    static constexpr bool kCheckedForward = false;  // SetJoints with the limit check
    static constexpr int kConfigurations = 1;
    // Keep solving configurations that have their samples until all have them.
    static constexpr bool kSolvesFilledConfigurations = false;
    // Regular draws the inverse may refuse (with an allowed code), per thousand solved.
    static constexpr int kRefusalsPerThousand = 0;
    static bool AllowedRefusal(int) { return false; }
    // The pose the inverse stores is the forward pose it was given.
    static constexpr bool kStoresTheForwardPose = true;
    // The forward kinematics of the solution is in the drawn configuration.
    static constexpr bool kSolvesInTheDrawnConfiguration = true;
    template <class K>
    static Zone ZoneOf(const K&) {
        return Zone::Regular;
    }
    template <class K>
    static int Configuration(const K&) {
        return 0;
    }
    static std::string ConfigurationName(int config) { return "configuration " + std::to_string(config); }
    // The joints the inverse starts from, by default the drawn ones.
    static Joints IkSeed(const Joints& q) { return q; }
    // The target the inverse is given for the forward pose.
    template <class Case>
    static Matrix44 Target(const Case&, const Matrix44& pose, std::mt19937&) {
        return pose;
    }
    // Largest difference of the solved joints from the drawn ones that the type compares, and
    // the most it may be; nothing compared where several joint sets reach one pose.
    static double JointError(const Joints&, const Joints&, int) { return 0.0; }
    static double JointTolerance(const Joints&) { return 0.0; }
};

double LargestDifference(const Joints& drawn, const Joints& back, std::initializer_list<int> joints) {
    double worst = 0.0;
    for (int i : joints) {
        worst = std::max(worst, std::fabs(static_cast<double>(back[i]) - drawn[i]));
    }
    return worst;
}

double LargestDifference(const Joints& drawn, const Joints& back, int n) {
    double worst = 0.0;
    for (int i = 0; i < n; ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(back[i]) - drawn[i]));
    }
    return worst;
}

// ---------------------------------------------------------------------------------------
// Arms whose hand moves in the plane through the base axis: the flange pose decides
// elbow and wrist side (elbowPositive + 2 * wristInFront).

struct ArmCase {
    const char* name;
    Vector3 toolOffset;
    double toolA, toolB, toolC;  // as SetRotationABCDeg2 takes them
    float directions[4];
    float offsets[4];
};

template <class K>
std::unique_ptr<K> MakeArm(const char* name, const char* type, const ArmCase& c) {
    auto k = std::make_unique<K>();
    k->Init(name, type, "/nonexistent/robot.xml", 0);
    ClearLimits(*k);  // joints are drawn from the whole circle
    SetTool(*k, c.toolOffset.x, c.toolOffset.y, c.toolOffset.z, c.toolA, c.toolB, c.toolC);
    for (int i = 0; i < k->nrOfJoints; ++i) {
        k->brandTrafoJointDirections[i] = c.directions[i];
        k->brandTrafoJointOffsets[i] = c.offsets[i];
    }
    return k;
}

// Each of the four configurations gets its samples; the inverse starts from no external
// axis, as the arms have none here.
template <class K>
struct ArmRoundTrip : RoundTripDefaults {
    using Kinematic = K;
    using Case = ArmCase;
    static constexpr int kConfigurations = 4;
    static constexpr int kWanted = 20000;
    static constexpr long kMaxDraws = 400000;
    static int Configuration(const K& k) { return (k.elbowPositive ? 1 : 0) + (k.wristInFront ? 2 : 0); }
    static Joints IkSeed(const Joints&) { return Joints{}; }
};

struct PlaneArm : ArmRoundTrip<RobotKinematic3AxisPlane> {
    static constexpr const char* kName = "PlaneArm";
    static constexpr unsigned kSeed = 77031u;

    static std::vector<Case> Cases() {
        // Tool pitched in the plane, every joint with its own direction and offset.
        return {{"PitchedToolAndMotorConventions", {15.0f, 0.0f, 80.0f}, 0.0, 25.0, 0.0, {-1, 1, -1}, {5, -10, 90}}};
    }
    static std::unique_ptr<Kinematic> Make(const Case& c) { return MakeArm<Kinematic>("plane", "JXR3AxisPlane", c); }

    struct Sampler {
        Sampler(const Kinematic&, const Case&) {}
        Joints Draw(std::mt19937& rng) { return Joints{angle(rng), angle(rng), angle(rng), 0, 0, 0, 0, 0, 0}; }
        std::uniform_real_distribution<float> angle{-180.0f, 180.0f};
    };

    // The wrist point near the base axis or at full stretch is refused. The folded elbow
    // stays in, but not its last 0.1 mm: there both elbow configurations reach the same
    // pose within float precision, and which one comes back differs between platforms.
    static Zone ZoneOf(const Kinematic& k) {
        const Vector3 w = k.wristPoint;
        const float d = std::hypot(w.x, w.z - (k.lz0 + k.lz1));
        const float reach = k.lz2 + k.lz3 - k.singularityEllbow;
        const float fold = std::fabs(k.lz3 - k.lz2);
        const bool refused = std::fabs(w.x) < k.singularityCenter + 1.0f || d > reach - 0.5f || d < fold + 0.1f;
        return refused ? Zone::Excluded : Zone::Regular;
    }
};

struct Pivra4 : ArmRoundTrip<RobotKinematicPivra4> {
    static constexpr const char* kName = "Pivra4";
    static constexpr unsigned kSeed = 20240611u;

    static std::vector<Case> Cases() {
        return {{"PlainFlange", {0, 0, 0}, 0.0, 0.0, 0.0, {1, 1, 1, 1}, {0, 0, 0, 0}},
                {"SkewToolAndMotorConventions",
                 {12.0f, -7.5f, 95.0f},
                 40.0,
                 -30.0,
                 15.0,
                 {-1, 1, -1, 1},
                 {5.0f, -10.0f, 3.0f, 90.0f}}};
    }
    static std::unique_ptr<Kinematic> Make(const Case& c) { return MakeArm<Kinematic>("arm", "JXRPivra4", c); }

    struct Sampler {
        Sampler(const Kinematic&, const Case&) {}
        Joints Draw(std::mt19937& rng) {
            return Joints{angle(rng), angle(rng), angle(rng), angle(rng), 0, 0, 0, 0, 0};
        }
        std::uniform_real_distribution<float> angle{-180.0f, 180.0f};
    };

    // The wrist point near the base axis (the centre zone is a square of
    // singularityCenter) or at full stretch is refused. The folded elbow stays in.
    static Zone ZoneOf(const Kinematic& k) {
        const Vector3 w = k.wristPoint;
        const float d = std::hypot(std::hypot(w.x, w.y), w.z - (k.lz0 + k.lz1));
        const float reach = k.lz2 + k.lz3 - k.singularityEllbow;
        const bool refused = std::max(std::fabs(w.x), std::fabs(w.y)) < k.singularityCenter + 1.0f || d > reach - 0.5f;
        return refused ? Zone::Excluded : Zone::Regular;
    }
    // The stored pose has its y axis across the plane at the flange point's azimuth; over
    // the back that frame is the forward one turned half a turn about the approach axis.
    static constexpr bool kStoresTheForwardPose = false;
};

struct Pivra5 : RoundTripDefaults {
    static constexpr const char* kName = "Pivra5";
    using Kinematic = RobotKinematicPivra5;
    struct Case {
        const char* name;
        bool front;  // TCPXDirToFront
        int handling;
        bool tool;
    };
    static constexpr unsigned kSeed = 0x5eed5u;
    static constexpr int kWanted = 20000;
    static constexpr long kMaxDraws = 20L * kWanted;

    static std::vector<Case> Cases() {
        return {{"StandardLegacyX", false, RobotKinematicPivra5::WristStandard, false},
                {"StandardFrontX", true, RobotKinematicPivra5::WristStandard, false},
                {"Type2LegacyXWithTool", false, RobotKinematicPivra5::WristType2, true},
                {"Type2FrontXWithTool", true, RobotKinematicPivra5::WristType2, true}};
    }
    static std::unique_ptr<Kinematic> Make(const Case& c) {
        auto k = MakeKinematic<Kinematic>("Arm", "JXRPivra5", Fixture("pivra5/robot_pivra5.xml"));
        k->TCPXDirToFront = c.front;
        k->wristRedundancyHandling = c.handling;
        if (c.tool) {
            SetTool(*k, 30, -20, 110, 30, 20, 10);
        }
        return k;
    }

    // The whole circle, folded elbow (internal A3 near +-180) and +-180 wrap included.
    struct Sampler {
        Sampler(const Kinematic&, const Case&) {}
        Joints Draw(std::mt19937& rng) {
            const float q[5] = {a1(rng), a2(rng), a3(rng), a45(rng), a45(rng)};
            return Joints{q[0], q[1], q[2] - 90.0f, q[3], q[4], 0, 0, 0, 0};
        }
        std::uniform_real_distribution<float> a1{-180.0f, 180.0f}, a2{-150.0f, 150.0f}, a3{-180.0f, 180.0f},
            a45{-180.0f, 180.0f};
    };

    // Clear of the refused regions so that float rounding cannot push a sample across.
    static Zone ZoneOf(const Kinematic& k) {
        const Vector3 w = k.wristPoint;
        const float center = k.singularityCenter + 5.0f;
        const float reach = (k.lz2 + k.lz3) - k.singularityEllbow - 2.0f;
        const float shoulder = k.lz0 + k.lz1;
        const float d = std::sqrt(w.x * w.x + w.y * w.y + (w.z - shoulder) * (w.z - shoulder));
        const bool refused = (std::fabs(w.x) < center && std::fabs(w.y) < center) || d > reach;
        return refused ? Zone::Excluded : Zone::Regular;
    }
    static double JointError(const Joints& drawn, const Joints& back, int) {
        double worst = 0.0;
        for (int i = 0; i < 5; ++i) {
            worst = std::max(worst, std::fabs(AngleDiffDeg(back[i], drawn[i])));
        }
        return worst;
    }
    // Near the folded elbow the joints are ill-conditioned (the pose is not): there only the
    // pose counts.
    static double JointTolerance(const Joints& drawn) {
        return std::fabs(std::remainder(drawn[2] + 90.0f, 360.0f)) > 170.0f ? 360.0 : 1e-3;
    }
};

struct SixAxis : RoundTripDefaults {
    static constexpr const char* kName = "SixAxis";
    using Kinematic = RobotKinematicSixAxis;
    struct Case {
        const char* name;
        const char* file;
        bool withTool;
    };
    static constexpr unsigned kSeed = 20240611u;
    static constexpr int kConfigurations = 8;
    static constexpr bool kSolvesFilledConfigurations = true;
    static constexpr int kWanted = 20000;
    // A configuration that never turns up must fail the test, not hang it.
    static constexpr long kMaxDraws = 3000000;
    static constexpr int kRefusalsPerThousand = 1;
    // Near the elbow flag's boundary the solution comes back within the joint tolerance
    // but may carry the other flag: the joints are what is compared.
    static constexpr bool kSolvesInTheDrawnConfiguration = false;

    static std::vector<Case> Cases() {
        return {{"DefaultGeometry", "robot_default.xml", false},
                {"ShoulderOffset", "robot_shoulder_offset.xml", false},
                {"MountedWithTool", "robot_mounted.xml", true}};
    }
    static std::unique_ptr<Kinematic> Make(const Case& c) {
        auto k = MakeKinematic<Kinematic>("arm", "StandardSixAxisPlus", Fixture(std::string("sixaxis/") + c.file));
        if (c.withTool) {
            SetTool(*k, 20, -10, 150, 30, 15, -20);
        }
        return k;
    }

    // Anywhere within the joint limits.
    struct Sampler {
        Sampler(const Kinematic& k, const Case&) { k.GetMinMaxValues(limits); }
        Joints Draw(std::mt19937& rng) {
            Joints q{};
            for (int i = 0; i < 6; ++i) {
                q[i] = limits[i][0] + (limits[i][1] - limits[i][0]) * unit(rng);
            }
            return q;
        }
        float limits[RobotKinematic::maxJoints][2];
        std::uniform_real_distribution<float> unit{0.0f, 1.0f};
    };

    // Within 1 mm of the centre zone or the reach limit, or of the wrist singularity, as the
    // inverse kinematics tests them.
    static Zone ZoneOf(const Kinematic& arm) {
        const Vector3& w = arm.wristPoint;
        const float margin = 1.0f;
        if (std::fabs(w.x) < arm.Center + margin && std::fabs(w.y) < arm.Center + margin) {
            return Zone::Near;
        }
        const float rho = std::sqrt(w.x * w.x + w.y * w.y);
        const float r = arm.configFront ? rho - arm.lx1 : rho + arm.lx1;
        const float wz = w.z - (arm.lz0 + arm.lz1);
        if (std::sqrt(r * r + wz * wz) > arm.lx2 + arm.lx3 + arm.lx4 - arm.Ellbow - margin) {
            return Zone::Near;
        }
        const float s = std::fabs(std::sin(arm.currentJoints[4] * 0.017453292f));
        return s < std::tan(arm.Wrist * 0.017453292f) + 0.002f ? Zone::Near : Zone::Regular;
    }
    static int Configuration(const Kinematic& arm) {
        return (arm.configFront ? 4 : 0) + (arm.configElbow ? 2 : 0) + (arm.configWristFlip ? 1 : 0);
    }
    static std::string ConfigurationName(int index) {
        std::string s = (index & 4) ? "front" : "back";
        s += (index & 2) ? "/elbow" : "/no-elbow";
        s += (index & 1) ? "/flipped" : "/not-flipped";
        return s;
    }
    static bool AllowedRefusal(int code) {
        return code == KinematicError::CenterSingularity || code == KinematicError::OutOfReach ||
               code == KinematicError::WristSingularity;
    }
    // Same configuration, same turn: the solution is the drawn joint set.
    static double JointError(const Joints& drawn, const Joints& back, int) { return LargestDifference(drawn, back, 6); }
    static double JointTolerance(const Joints&) { return 0.2; }
};

// Joint sets drawn inside the work space, checked on the way: every draw must solve. One
// generator runs through all cases.
struct InsideTheWorkSpace : RoundTripDefaults {
    static constexpr bool kSeedPerCase = false;
    static constexpr bool kCheckedForward = true;
    static double JointTolerance(const Joints&) { return 1e-3; }
};

// ---------------------------------------------------------------------------------------
// SCARAs, on joint sets inside the work space, with tools, joint conversions and a
// dependent external axis.

enum class Role { Lift, Shoulder, Elbow, Wrist };

struct Scara : InsideTheWorkSpace {
    static constexpr const char* kName = "Scara";
    using Kinematic = RobotKinematic;
    struct Case {
        const char* name;
        std::function<std::unique_ptr<RobotKinematic>()> make;
        std::vector<Role> roles;  // of the internal joints 0..nrOfJoints-1
    };
    static constexpr unsigned kSeed = 20240611u;
    static constexpr int kWanted = 4000;
    static constexpr long kMaxDraws = 4000;

    template <class K>
    static std::unique_ptr<RobotKinematic> Make(const char* file, const char* type) {
        return MakeKinematic<K>("Scara", type, Fixture(std::string("scara/") + file));
    }
    static std::vector<Case> Cases() {
        const std::vector<Role> lrrr3 = {Role::Lift, Role::Shoulder, Role::Elbow};
        const std::vector<Role> lrrr4 = {Role::Lift, Role::Shoulder, Role::Elbow, Role::Wrist};
        const std::vector<Role> rrr = {Role::Shoulder, Role::Elbow, Role::Wrist};
        auto lrrr = [](const char* file) { return Make<RobotKinematicSCARALRRR>(file, "SCARA-LRRR"); };
        auto rrlr = [](const char* file) { return Make<RobotKinematicSCARARRLR>(file, "SCARA-RRLR"); };
        auto rrrK = [](const char* file) { return Make<RobotKinematicSCARARRR>(file, "SCARA-RRR"); };
        auto withTool = [](std::unique_ptr<RobotKinematic> k) {
            SetTool(*k, 15.0f, -8.0f, 60.0f, 25.0, 10.0, -5.0);
            return k;
        };
        auto withAxis = [](std::unique_ptr<RobotKinematic> k) {
            k->AddExternalAxis(DependentAxis(90, 50.0));
            return k;
        };
        return {
            {"LRRR", [=] { return lrrr("lrrr.xml"); }, lrrr3},
            {"LRRR tool", [=] { return withTool(lrrr("lrrr.xml")); }, lrrr3},
            {"LRRR wrist", [=] { return lrrr("lrrr_fourth.xml"); }, lrrr4},
            {"LRRR wrist tool axis", [=] { return withAxis(withTool(lrrr("lrrr_fourth.xml"))); }, lrrr4},
            {"LRRR user units", [=] { return withTool(lrrr("lrrr_user_units.xml")); }, lrrr4},
            {"RRLR", [=] { return rrlr("rrlr.xml"); }, lrrr3},
            {"RRLR wrist", [=] { return rrlr("rrlr_fourth.xml"); }, lrrr4},
            {"RRLR wrist tool axis", [=] { return withAxis(withTool(rrlr("rrlr_fourth.xml"))); }, lrrr4},
            {"RRR", [=] { return rrrK("rrr.xml"); }, rrr},
            {"RRR heights tool axis", [=] { return withAxis(withTool(rrrK("rrr_heights.xml"))); }, rrr},
        };
    }
    static std::unique_ptr<Kinematic> Make(const Case& c) { return c.make(); }

    // Internal joints by role, away from the stretched arm (5 mm margin) and from the folded
    // one, turned into user units.
    struct Sampler {
        Sampler(const Kinematic& kin, const Case& c) : k(kin), roles(c.roles) {
            EXPECT_EQ(static_cast<size_t>(k.nrOfJoints), roles.size());
        }
        Joints Draw(std::mt19937& rng) {
            float internal[9] = {};
            for (size_t i = 0; i < roles.size(); ++i) {
                switch (roles[i]) {
                    case Role::Lift: internal[i] = lift(rng); break;
                    case Role::Shoulder: internal[i] = shoulder(rng); break;
                    case Role::Elbow: internal[i] = negative(rng) ? -elbow(rng) : elbow(rng); break;
                    case Role::Wrist: internal[i] = wrist(rng); break;
                }
            }
            internal[6] = extAxis(rng);
            Joints user{};
            k.InternalToUser(internal, user.data());
            return user;
        }
        const Kinematic& k;
        std::vector<Role> roles;
        std::uniform_real_distribution<float> lift{-50.0f, 250.0f};
        std::uniform_real_distribution<float> shoulder{-165.0f, 165.0f};
        std::uniform_real_distribution<float> elbow{30.0f, 165.0f};
        std::uniform_real_distribution<float> wrist{-170.0f, 170.0f};
        std::uniform_real_distribution<float> extAxis{-400.0f, 400.0f};
        std::bernoulli_distribution negative{0.5};
    };

    // The joints come back, the external axis exactly.
    static double JointError(const Joints& drawn, const Joints& back, int n) {
        return back[6] != drawn[6] ? std::numeric_limits<double>::infinity() : LargestDifference(drawn, back, n);
    }
};

// ---------------------------------------------------------------------------------------
// Gantries, on joint sets along the rails, with skewed axes, a tool turned about every axis
// and a dependent external axis.

std::string GantryFile(const char* file) { return Fixture(std::string("gantry/") + file); }

struct Cartesian2Axis : InsideTheWorkSpace {
    static constexpr const char* kName = "Cartesian2Axis";
    using Kinematic = RobotKinematicCartesian2Axis;
    struct Case {
        std::string name;
        bool line;
        const char* file;
        bool toolAndAxis;
    };
    static constexpr unsigned kSeed = 13579u;
    static constexpr int kWanted = 3000;
    static constexpr long kMaxDraws = 3000;

    static std::vector<Case> Cases() {
        std::vector<Case> cases;
        const std::pair<const char*, const char*> files[] = {
            {"line", "line.xml"}, {"line skewed", "line_skewed.xml"}, {"plane", "plane.xml"},
            {"plane skewed", "plane_skewed.xml"}};
        for (const auto& f : files) {
            for (bool tool : {false, true}) {
                cases.push_back({std::string(f.first) + (tool ? " tool" : ""), std::string(f.first).rfind("line", 0) == 0,
                                 f.second, tool});
            }
        }
        return cases;
    }
    static std::unique_ptr<Kinematic> Make(const Case& c) {
        std::unique_ptr<Kinematic> k;
        if (c.line) {
            k = MakeKinematic<RobotKinematicCartesian2AxisLine>("Gantry", "Cartesian2AxisLine", GantryFile(c.file));
        } else {
            k = MakeKinematic<RobotKinematicCartesian2AxisPlane>("Gantry", "Cartesian2AxisPlane", GantryFile(c.file));
        }
        if (c.toolAndAxis) {
            SetTool(*k, 12.0f, -30.0f, 85.0f, 35.0, -15.0, 20.0);
            k->AddExternalAxis(DependentAxis(-90, 30.0));
        }
        return k;
    }

    struct Sampler {
        Sampler(const Kinematic&, const Case&) {}
        Joints Draw(std::mt19937& rng) { return Joints{travel(rng), travel(rng), 0, 0, 0, 0, ext(rng), 0, 0}; }
        std::uniform_real_distribution<float> travel{0.0f, 490.0f};
        std::uniform_real_distribution<float> ext{-500.0f, 500.0f};
    };
    // A target moved along the base axis the gantry does not drive (y for the line, z for
    // the plane) reaches the same joints, and the stored pose is the forward one.
    static Matrix44 Target(const Case& c, const Matrix44& pose, std::mt19937& rng) {
        Matrix44 target = pose;
        target.m[(c.line ? 1 : 2) * 4 + 3] += std::uniform_real_distribution<float>(-200.0f, 200.0f)(rng);
        return target;
    }
    static double JointError(const Joints& drawn, const Joints& back, int) {
        return LargestDifference(drawn, back, {0, 1, 6});
    }
};

struct CartesianGantry : InsideTheWorkSpace {
    static constexpr const char* kName = "CartesianGantry";
    using Kinematic = RobotKinematicCartesianGantry;
    struct Case {
        const char* name;
        bool threeAxis;  // else the one-axis variant
        const char* file;
        bool tool;
        bool axis;
    };
    static constexpr unsigned kSeed = 987654u;
    static constexpr int kWanted = 3000;
    static constexpr long kMaxDraws = 3000;

    static std::vector<Case> Cases() {
        return {{"3 default", true, "cartesian_default.xml", false, false},
                {"3 fourth tool axis", true, "cartesian_fourth.xml", true, true},
                {"1 fourth tool", false, "cartesian_fourth.xml", true, false},
                {"1 up tool axis", false, "cartesian_up.xml", true, true}};
    }
    static std::unique_ptr<Kinematic> Make(const Case& c) {
        std::unique_ptr<Kinematic> k;
        if (c.threeAxis) {
            k = MakeKinematic<RobotKinematicCartesian3Axis>("Gantry", "Cartesian3Axis", GantryFile(c.file));
        } else {
            k = MakeKinematic<RobotKinematicCartesian1Axis>("Gantry", "Cartesian1Axis", GantryFile(c.file));
        }
        if (c.tool) {
            SetTool(*k, 12.0f, -30.0f, 85.0f, 35.0, -15.0, 20.0);
        }
        if (c.axis) {
            k->AddExternalAxis(DependentAxis(180, 25.0));
        }
        return k;
    }

    struct Sampler {
        Sampler(const Kinematic&, const Case&) {}
        Joints Draw(std::mt19937& rng) {
            return Joints{travel(rng), travel(rng), travel(rng), turn(rng), 0, 0, ext(rng), 0, 0};
        }
        std::uniform_real_distribution<float> travel{0.0f, 290.0f};
        std::uniform_real_distribution<float> turn{-170.0f, 170.0f};
        std::uniform_real_distribution<float> ext{-500.0f, 500.0f};
    };
    static double JointError(const Joints& drawn, const Joints& back, int n) {
        return LargestDifference(drawn, back, n);
    }
};

// ---------------------------------------------------------------------------------------
// Parallel robots, on joint grids: every grid point is tried. The inverse starts from the
// external axes alone. They are also solved the other way round, from target grids.

// A target of the other way round and the external axes the inverse is given.
struct GridTarget {
    Matrix44 pose;
    Joints ext{};
};

Joints ExternalAxesOf(const Joints& q) {
    Joints e{};
    std::copy(q.begin() + 6, q.end(), e.begin() + 6);
    return e;
}

// What the three parallel robots share: grids instead of random draws, and the defaults
// of the target grids.
struct GridRoundTrip : RoundTripDefaults {
    static constexpr unsigned kSeed = 0u;  // unused: grids
    static Joints IkSeed(const Joints& q) { return ExternalAxesOf(q); }
    static double JointTolerance(const Joints&) { return 1e-3; }
    static constexpr bool kFreshPerTarget = false;
    template <class Case>
    static bool InWorkSpace(const Case&, const GridTarget&) {
        return true;
    }
    static bool AllowedTargetError(const std::string&) { return false; }
    static constexpr bool kReachesOrientation = false;
    template <class Case, class K>
    static void CheckSolution(const Case&, const K&, const Joints&) {}
};

struct DeltaOption {
    const char* name;
    bool tool;
    bool linearAxis;
};

struct Delta : GridRoundTrip {
    static constexpr const char* kName = "Delta";
    using Kinematic = RobotKinematicDelta;
    using Case = DeltaOption;
    static constexpr int kSteps = 7;       // -30 to 60 degrees in steps of 15 on every arm
    static constexpr int kWanted = 101;
    static constexpr long kMaxDraws = kSteps * kSteps * kSteps;
    static constexpr bool kStopsWhenFilled = false;

    static std::vector<Case> Cases() {
        return {{"Plain", false, false}, {"Tool", true, false}, {"LinearAxis", false, true},
                {"ToolAndLinearAxis", true, true}};
    }
    // A fresh, initialised kinematic with the option applied; its stored pose is the start
    // pose, far away from most grid points.
    static std::unique_ptr<Kinematic> Make(const Case& c) {
        auto k = std::make_unique<Kinematic>();
        k->Init("delta", "Delta", "", 0);
        if (c.tool) {
            SetTool(*k, 8, -5, 25, 35, 0, 0);
        }
        if (c.linearAxis) {
            k->AddExternalAxis(DependentAxis(90, 40.0));  // along -x, lifting the robot by 40 mm
        }
        return k;
    }
    static float LinearAxisValue(const Case& c) { return c.linearAxis ? 275.0f : 0.0f; }
    // Base shift of the linear axis at LinearAxisValue().
    static Vector3 AxisShift(const Case& c) { return c.linearAxis ? Vector3(-275, 0, 40) : Vector3(); }

    // Arms raised further stretch arm and rod beyond the reach margin of the inverse.
    struct Sampler {
        Sampler(const Kinematic&, const Case& c) : ext(LinearAxisValue(c)) {}
        Joints Draw(std::mt19937&) {
            const auto at = [](int step) { return -30.0f + 15.0f * static_cast<float>(step); };
            const int i = index++;
            return Joints{at(i / (kSteps * kSteps)), at(i / kSteps % kSteps), at(i % kSteps), 0, 0, 0, ext, 0, 0};
        }
        float ext;
        int index = 0;
    };
    // Rods that cannot meet or tilt too far.
    static bool AllowedForwardRefusal(int code) {
        return code == KinematicError::DeltaOutOfReach || code == KinematicError::DeltaLinkageAngle;
    }
    static double JointError(const Joints& drawn, const Joints& back, int) { return LargestDifference(drawn, back, 3); }

    // Targets: a grid around the base, shifted with the linear axis. Those with some margin
    // to the rod tilt limit form the work space; each is solved and checked by kinematics
    // of their own, so nothing depends on the pose before.
    static constexpr int kMinInside = 101;
    static constexpr bool kFreshPerTarget = true;
    static std::vector<Case> TargetCases() { return Cases(); }
    static std::vector<GridTarget> Targets(const Case& c, const Kinematic&) {
        std::vector<GridTarget> targets;
        for (int x = -120; x <= 120; x += 40) {
            for (int y = -120; y <= 120; y += 40) {
                for (int z = 170; z <= 330; z += 20) {
                    GridTarget t;
                    t.pose.SetTranslation(Vector3(x, y, z) + AxisShift(c));
                    t.ext[6] = LinearAxisValue(c);
                    targets.push_back(t);
                }
            }
        }
        return targets;
    }
    static bool InWorkSpace(const Case& c, const GridTarget& t) {
        auto probe = Make(c);
        probe->maxLinkageAngle = 28.0f;
        Joints ext = t.ext;
        return CodeOf([&] { probe->SetPosition(t.pose, ext.data()); }) == -1;
    }
    static bool AllowedTargetRefusal(int) { return false; }
    static bool OnRails(const Kinematic&, const Joints&) { return true; }
    // Every rod has its length at the solution.
    static void CheckSolution(const Case& c, const Kinematic& forward, const Joints& q) {
        const Vector3 platform =
            forward.currentPosition.GetTranslation() - AxisShift(c) - forward.tool.toolMatrix.GetTranslation();
        for (double rod : RodLengths(forward, platform, q.data())) {
            EXPECT_NEAR(180.0, rod, 1e-3);
        }
    }
};

struct LinearOption {
    const char* name;
    bool fourthAxis;
    bool tool;
    bool linearAxis;
};

struct DeltaLinear : GridRoundTrip {
    static constexpr const char* kName = "DeltaLinear";
    using Kinematic = RobotKinematicDeltaLinear;
    using Case = LinearOption;
    // Carriage travels 0 to 260 in steps of 20: equal-height triples and pairs as well as
    // platform joints on the rail side of the plane through a lower rail end.
    static constexpr int kSteps = 14;
    static constexpr int kWanted = kSteps * kSteps * kSteps;
    static constexpr long kMaxDraws = kWanted;

    static std::vector<Case> Cases() {
        return {{"Plain", false, false, false}, {"FourthAxis", true, false, false}, {"Tool", false, true, false},
                {"FourthAxisAndTool", true, true, false}, {"LinearAxis", false, false, true}};
    }
    static std::unique_ptr<Kinematic> Make(const Case& c) {
        auto k = std::make_unique<Kinematic>();
        ClearLimits(*k);  // soft limits off: the grids probe the geometry itself
        if (c.fourthAxis) {
            k->FourthAxis = true;
            k->nrOfJoints = 4;
        }
        if (c.tool) {
            SetTool(*k, 5, -7, 30, 40, -5, 10);
        }
        if (c.linearAxis) {
            k->AddExternalAxis(DependentAxis(-90, 25.0));
        }
        return k;
    }
    static float Ext(const Case& c) { return c.linearAxis ? 150.0f : 0.0f; }
    // Turns of the fourth axis, taken in turn.
    static float Turn(const Case& c, int index) {
        static const float turns[] = {-170.0f, -90.0f, -30.0f, 0.0f, 45.0f, 120.0f, 175.0f};
        return c.fourthAxis ? turns[index % 7] : 0.0f;
    }

    struct Sampler {
        Sampler(const Kinematic&, const Case& c) : option(c) {}
        Joints Draw(std::mt19937&) {
            const auto at = [](int step) { return 20.0f * static_cast<float>(step); };
            const int i = index++;
            return Joints{at(i / (kSteps * kSteps)), at(i / kSteps % kSteps), at(i % kSteps), Turn(option, i), 0, 0,
                          Ext(option), 0, 0};
        }
        Case option;
        int index = 0;
    };
    static double JointError(const Joints& drawn, const Joints& back, int) { return LargestDifference(drawn, back, 4); }

    // Targets: tool down, turned by the fourth axis, shifted with the linear axis.
    static constexpr int kMinInside = 301;
    static std::vector<Case> TargetCases() { return Cases(); }
    static std::vector<GridTarget> Targets(const Case& c, const Kinematic& k) {
        std::vector<GridTarget> targets;
        int index = 0;
        for (int x = -150; x <= 150; x += 30) {
            for (int y = -150; y <= 150; y += 30) {
                for (int z = 0; z <= 240; z += 30) {
                    const Matrix44 platform(Vector3(1, 0, 0), Vector3(0, -1, 0), Vector3(0, 0, -1), Vector3(x, y, z));
                    Matrix44 turn;
                    turn.SetRotationDeg(Matrix44::Z, Turn(c, index++));
                    GridTarget t;
                    t.pose = k.tool.toolMatrix * (turn * platform);
                    t.pose(0, 3) += c.linearAxis ? Ext(c) : 0.0f;
                    t.pose(2, 3) += c.linearAxis ? 25.0f : 0.0f;
                    t.ext[6] = Ext(c);
                    targets.push_back(t);
                }
            }
        }
        return targets;
    }
    static bool AllowedTargetRefusal(int code) { return code == KinematicError::OutOfReach; }
    // Carriages on their rails.
    static bool OnRails(const Kinematic&, const Joints& q) {
        return std::all_of(q.begin(), q.begin() + 3, [](float travel) { return travel >= 0 && travel <= 270; });
    }
    static constexpr bool kReachesOrientation = true;
};

// Rail layouts: {U x, U depth, D x, D depth} of both rails.
struct RailLayout {
    const char* name;
    float left[4];
    float right[4];
};

const RailLayout kRailLayouts[] = {{"Default", {250, 50, 100, 200}, {250, 50, 100, 200}},
                                   {"HorizontalOutwards", {100, 50, 250, 50}, {100, 50, 250, 50}},
                                   {"HorizontalInwards", {250, 50, 100, 50}, {250, 50, 100, 50}},
                                   {"Vertical", {250, 50, 250, 250}, {250, 50, 250, 250}},
                                   {"Uneven", {260, 40, 110, 210}, {240, 80, 120, 180}}};

struct Delta2Linear : GridRoundTrip {
    static constexpr const char* kName = "Delta2Linear";
    using Kinematic = RobotKinematicDelta2Linear;
    struct Case {
        std::string name;
        RailLayout layout;
        bool tool;
    };
    static constexpr int kSteps = 21;      // each rail in 20 equal parts
    static constexpr int kWanted = kSteps * kSteps;
    static constexpr long kMaxDraws = kWanted;

    static std::vector<Case> Cases() {
        std::vector<Case> cases;
        for (const RailLayout& layout : kRailLayouts) {
            for (bool tool : {false, true}) {
                cases.push_back({std::string(layout.name) + (tool ? " tool" : ""), layout, tool});
            }
        }
        return cases;
    }
    static std::unique_ptr<Kinematic> Make(const Case& c) {
        auto k = std::make_unique<Kinematic>();
        const RailLayout& l = c.layout;
        k->railLUX = l.left[0];
        k->railLUZ = l.left[1];
        k->railLDX = l.left[2];
        k->railLDZ = l.left[3];
        k->railRUX = l.right[0];
        k->railRUZ = l.right[1];
        k->railRDX = l.right[2];
        k->railRDZ = l.right[3];
        k->PrepareKinematic();
        if (c.tool) {
            SetTool(*k, 6, 0, 35, 0, 15, 0);
        }
        return k;
    }
    static float RailLength(const Kinematic& k, int r) { return static_cast<float>(Distance(k.railU[r], k.railD[r])); }

    struct Sampler {
        Sampler(const Kinematic& k, const Case&) : left(RailLength(k, 0)), right(RailLength(k, 1)) {}
        Joints Draw(std::mt19937&) {
            const int i = index / kSteps;
            const int j = index % kSteps;
            ++index;
            return Joints{left * i / 20.0f, right * j / 20.0f, 0, 0, 0, 0, 0, 0, 0};
        }
        float left;
        float right;
        int index = 0;
    };
    static double JointError(const Joints& drawn, const Joints& back, int) { return LargestDifference(drawn, back, 2); }

    // Targets: the platform in the x-z plane, with the tool.
    static constexpr int kMinInside = 41;
    static std::vector<Case> TargetCases() {
        std::vector<Case> cases;
        for (const RailLayout& layout : kRailLayouts) {
            cases.push_back({layout.name, layout, true});
        }
        return cases;
    }
    static std::vector<GridTarget> Targets(const Case&, const Kinematic& k) {
        std::vector<GridTarget> targets;
        for (int x = -200; x <= 200; x += 10) {
            for (int z = 0; z <= 500; z += 10) {
                const Matrix44 platform(Vector3(1, 0, 0), Vector3(0, -1, 0), Vector3(0, 0, -1), Vector3(x, 0, z));
                GridTarget t;
                t.pose = k.tool.toolMatrix * platform;
                targets.push_back(t);
            }
        }
        return targets;
    }
    // A carriage beyond its soft limits.
    static bool AllowedTargetRefusal(int) { return true; }
    static bool AllowedTargetError(const std::string& text) { return text == "Kinematics Error Delta2: not reachable"; }
    static bool OnRails(const Kinematic& k, const Joints& q) {
        return q[0] >= 0 && q[1] >= 0 && q[0] <= RailLength(k, 0) && q[1] <= RailLength(k, 1);
    }
};

// ---------------------------------------------------------------------------------------
// The round trip.

constexpr double kPoseMm = 1e-3;
constexpr double kPoseDeg = 1e-3;
constexpr int kReportedFailures = 5;  // a broken case stops after this many

template <class T>
class KinematicRoundTripTest : public NormalOperationTest {
protected:
    // Runs one case; failures are reported through gtest.
    void Run(const typename T::Case& c, std::mt19937& rng);
};

template <class T>
void KinematicRoundTripTest<T>::Run(const typename T::Case& c, std::mt19937& rng) {
    using K = typename T::Kinematic;
    std::unique_ptr<K> k = T::Make(c);
    const int n = k->nrOfJoints;
    typename T::Sampler sampler(*k, c);

    int solved[T::kConfigurations] = {};
    std::map<int, int> refused;      // regular draws, by code
    std::map<int, int> refusedNear;  // draws near a refused zone, by code
    long drawn = 0;
    long solvedNear = 0;
    int failures = 0;
    double worstMm = 0.0;
    double worstDeg = 0.0;
    double worstJoint = 0.0;
    Joints worstQ{};
    auto filled = [&] {
        return std::all_of(std::begin(solved), std::end(solved), [](int count) { return count >= T::kWanted; });
    };
    auto fail = [&](const Joints& q, const std::string& what) {
        ADD_FAILURE() << "joints " << JointsText(q.data(), n) << ": " << what;
        ++failures;
    };

    while (!(T::kStopsWhenFilled && filled()) && drawn < T::kMaxDraws && failures < kReportedFailures) {
        ++drawn;
        const Joints q = sampler.Draw(rng);
        try {
            k->SetJoints(q.data(), T::kCheckedForward);
        } catch (int code) {
            if (!T::AllowedForwardRefusal(code)) {
                fail(q, "forward refused with code " + std::to_string(code));
            }
            continue;
        }
        const Zone zone = T::ZoneOf(*k);
        const int config = T::Configuration(*k);
        if (zone == Zone::Excluded || (!T::kSolvesFilledConfigurations && solved[config] >= T::kWanted)) {
            continue;
        }
        const Matrix44 pose = k->currentPosition;
        const Matrix44 target = T::Target(c, pose, rng);
        Joints seed = T::IkSeed(q);
        try {
            k->SetPosition(target, seed.data());
        } catch (int code) {
            if (zone == Zone::Near) {
                ++refusedNear[code];
            } else {
                ++refused[code];
            }
            if (!T::AllowedRefusal(code)) {
                fail(q, T::ConfigurationName(config) + ": refused with code " + std::to_string(code));
            }
            continue;
        }
        if (zone == Zone::Near) {
            ++solvedNear;
        } else {
            ++solved[config];
        }

        const Joints back = UserJointsOf(*k);
        std::ostringstream what;
        const double joint = T::JointError(q, back, n);
        worstJoint = std::max(worstJoint, joint);
        if (joint > T::JointTolerance(q)) {
            what << "came back as " << JointsText(back.data(), n) << ", joints off by " << joint << "; ";
        }
        const double storedMm = Distance(k->currentPosition, pose);
        const double storedDeg = RotationDiffDeg(k->currentPosition, pose);
        if (T::kStoresTheForwardPose && (storedMm > kPoseMm || storedDeg > kPoseDeg)) {
            what << "stored pose off by " << storedMm << " mm, " << storedDeg << " deg; ";
        }
        std::unique_ptr<RobotKinematic> forward = k->clone();
        try {
            forward->SetJoints(back.data(), false);
        } catch (int code) {
            fail(q, "forward of the solution " + JointsText(back.data(), n) + " refused with code " + std::to_string(code));
            continue;
        }
        const double mm = Distance(forward->currentPosition, pose);
        const double deg = RotationDiffDeg(forward->currentPosition, pose);
        if (mm > worstMm || deg > worstDeg) {
            worstQ = q;
        }
        worstMm = std::max(worstMm, mm);
        worstDeg = std::max(worstDeg, deg);
        if (mm > kPoseMm || deg > kPoseDeg) {
            what << "FK(IK(p)) misses p by " << mm << " mm, " << deg << " deg; ";
        }
        const int configBack = T::Configuration(static_cast<const K&>(*forward));
        if (T::kSolvesInTheDrawnConfiguration && configBack != config) {
            what << "solved in " << T::ConfigurationName(configBack) << "; ";
        }
        if (!what.str().empty()) {
            fail(q, T::ConfigurationName(config) + ": " + what.str());
        }
    }

    long solvedTotal = 0;
    for (int config = 0; config < T::kConfigurations; ++config) {
        solvedTotal += solved[config];
        EXPECT_GE(solved[config], T::kWanted) << T::ConfigurationName(config) << " after " << drawn << " draws";
    }
    auto codes = [](const std::map<int, int>& counts, long* total) {
        std::string text;
        for (const auto& entry : counts) {
            *total += entry.second;
            text += " " + std::to_string(entry.first) + ":" + std::to_string(entry.second);
        }
        return text.empty() ? std::string(" none") : text;
    };
    long refusedTotal = 0;
    long refusedNearTotal = 0;
    const std::string refusedText = codes(refused, &refusedTotal);
    const std::string refusedNearText = codes(refusedNear, &refusedNearTotal);
    EXPECT_LE(refusedTotal * 1000, T::kRefusalsPerThousand * solvedTotal) << "refusals:" << refusedText;
    EXPECT_EQ(0, failures) << "worst " << worstMm << " mm, " << worstDeg << " deg at " << JointsText(worstQ.data(), n);

    std::printf("%s %s: drawn %ld, solved %ld, refused%s; near a refused zone solved %ld, refused%s; "
                "worst %.2e mm %.2e deg, joints %.2e\n",
                T::kName, std::string(c.name).c_str(), drawn, solvedTotal, refusedText.c_str(), solvedNear,
                refusedNearText.c_str(), worstMm, worstDeg, worstJoint);
}

using RobotTypes = ::testing::Types<PlaneArm, Pivra4, Pivra5, SixAxis, Scara, Cartesian2Axis, CartesianGantry, Delta,
                                    DeltaLinear, Delta2Linear>;

TYPED_TEST_SUITE(KinematicRoundTripTest, RobotTypes, TraitsName);

TYPED_TEST(KinematicRoundTripTest, SolvedJointsReproduceThePoseInEveryConfiguration) {
    std::mt19937 rng(TypeParam::kSeed);
    for (const typename TypeParam::Case& c : TypeParam::Cases()) {
        SCOPED_TRACE(c.name);
        if (TypeParam::kSeedPerCase) {
            rng.seed(TypeParam::kSeed);
        }
        this->Run(c, rng);
    }
}

// FK(IK(p)) = p on the target grids: a solved target that leaves every carriage on its rail
// is reached again by the forward kinematics of the solution.
template <class T>
class TargetRoundTripTest : public NormalOperationTest {};

using ParallelRobotTypes = ::testing::Types<Delta, DeltaLinear, Delta2Linear>;
TYPED_TEST_SUITE(TargetRoundTripTest, ParallelRobotTypes, TraitsName);

TYPED_TEST(TargetRoundTripTest, ForwardOfTheSolutionReachesTheTarget) {
    using T = TypeParam;
    for (const typename T::Case& c : T::TargetCases()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<typename T::Kinematic> k = T::Make(c);
        int inside = 0;
        for (const GridTarget& t : T::Targets(c, *k)) {
            if (!T::InWorkSpace(c, t)) {
                continue;
            }
            if (T::kFreshPerTarget) {
                k = T::Make(c);
            }
            const std::string where = "target " + t.pose.GetTranslation().ToString();
            Joints ext = t.ext;
            try {
                k->SetPosition(t.pose, ext.data());
            } catch (int code) {
                EXPECT_TRUE(T::AllowedTargetRefusal(code)) << where << ": refused with code " << code;
                continue;
            } catch (const std::runtime_error& e) {
                EXPECT_TRUE(T::AllowedTargetError(e.what())) << where << ": " << e.what();
                continue;
            }
            const Joints q = UserJointsOf(*k);
            if (!T::OnRails(*k, q)) {
                continue;
            }
            ++inside;
            if (T::kFreshPerTarget) {
                k = T::Make(c);
            }
            k->SetJoints(q.data(), false);
            EXPECT_LT(Distance(t.pose, k->currentPosition), 1e-3) << where;
            if (T::kReachesOrientation) {
                EXPECT_TRUE(k->currentPosition.Equals(t.pose, 1e-3f)) << where << "\n" << k->currentPosition.ToString();
            }
            T::CheckSolution(c, *k, q);
        }
        EXPECT_GE(inside, T::kMinInside);
    }
}

}  // namespace
