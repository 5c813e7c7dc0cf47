// Numbers of the demo's robot file that are no finite numbers: tinyxml2 reads "nan", "inf"
// and "1e309" as numbers, and a NaN limit turns its check off. Each one must leave the
// controller in operation mode 1 with a reason, the defaults in place.
#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"
#include "kinematics/RobotKinematic.h"
#include "robot_master_support.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using ControlTest::RobotFileTest;

// Same demo file as in the defects test; each case writes an edited copy and leaves this one as it
// is.
const std::string kDemoRobot = std::string(BELVANTO_DEMO_DIR) + "/Data/Robots/JXRPivra4/JXRPivra4.xml";

// xml with attribute name of the first element called element set to value.
std::string WithAttribute(const std::string& xml, const std::string& element, const std::string& name,
                          const std::string& value) {
    // The trailing space makes "<Kinematic " match only that element's opening tag. Only the first
    // occurrence is edited.
    const size_t start = xml.find("<" + element + " ");
    const std::string key = " " + name + "=\"";
    const size_t at = start == std::string::npos ? start : xml.find(key, start);
    // A missing element or attribute fails the current test, but the text is returned unchanged so
    // the loop can go on.
    EXPECT_NE(at, std::string::npos) << element << " " << name;
    if (at == std::string::npos) return xml;
    const size_t from = at + key.size();
    // Replaces everything between the attribute's opening quote and the next quote: A2Max="70"
    // with "nan" becomes A2Max="nan", and with "" it becomes A2Max="".
    return xml.substr(0, from) + value + xml.substr(xml.find('"', from));
}

class RobotFileNumbersTest : public RobotFileTest {};

// Baseline for the next test: if the unedited demo already left normal mode, the failures there
// would prove nothing about the edited values.
TEST_F(RobotFileNumbersTest, TheDemoRobotFileStartsInNormalMode) {
    const std::string relative = WriteRobot("JXRPivra4", TestSupport::ReadWholeFile(kDemoRobot));
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
    RobotMaster m;
    m.Init("robot", "JXRPivra4", relative);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL) << LogSingleton::instance()->get_seriousFailReason();
}

TEST_F(RobotFileNumbersTest, NonFiniteOrEmptyLimitsLengthsVelocitiesAndAccelerationsGiveOperationModeOne) {
    struct Attribute {
        const char* element;
        const char* name;
    };
    const Attribute attributes[] = {
        {"SoftwareMinMax", "A2Max"},   {"SoftwareMinMax", "A1Min"},    {"Kinematic", "lz2"},
        {"JointVelocities", "A1"},     {"JointAccelerations", "A3"},   {"CartVelocities", "VelTrans"},
        {"CartAccelerations", "AccLin"}, {"ManufacturerJointConfig", "A1Dir"},
    };
    // "1e309" is beyond even double's largest finite value (about 1.8e308). The empty string must
    // be refused with the same reason as the non-finite values.
    const char* const values[] = {"nan", "inf", "-inf", "1e309", ""};
    const std::string demo = TestSupport::ReadWholeFile(kDemoRobot);
    ASSERT_FALSE(demo.empty()) << kDemoRobot;
    LogSingleton* log = LogSingleton::instance();

    // 8 attributes times 5 values make 40 starts, each on a freshly written file and a fresh
    // master.
    for (const Attribute& a : attributes) {
        for (const char* value : values) {
            SCOPED_TRACE(std::string(a.element) + " " + a.name + "=\"" + value + "\"");
            const std::string relative = WriteRobot("JXRPivra4", WithAttribute(demo, a.element, a.name, value));
            log->set_opMode(OPMODE_NORMAL);
            log->set_seriousFailReason("");
            TestSupport::LogCapture capture;
            RobotMaster m;
            m.Init("robot", "JXRPivra4", relative);

            EXPECT_EQ(log->get_opMode(), OPMODE_SERIOUS_FAILURE);
            EXPECT_EQ(log->get_seriousFailReason(), "52 Robot Ini not valid");
            // Contains only requires the line to appear, whatever the count; the expected text
            // quotes the value, so an empty value gives "".
            EXPECT_TRUE(capture.Contains(std::string("RobotKinematicPivra4: attribute \"") + a.name + "\" in line \"" +
                                         a.element + "\" of robot ini file is not a finite number: \"" + value + "\""))
                << capture.Joined();
            // The defaults stay: every limit and table value is a number.
            RobotKinematic* kin = m.Core().Devices().kinematic.get();
            ASSERT_NE(kin, nullptr);
            // The getter fills maxJoints rows; only the demo's four joints are checked below.
            float limits[RobotKinematic::maxJoints][2];
            kin->GetMinMaxValues(limits);
            for (int j = 0; j < 4; ++j) {
                EXPECT_TRUE(std::isfinite(limits[j][0]) && std::isfinite(limits[j][1])) << "joint " << j;
                EXPECT_TRUE(std::isfinite(kin->jointMaxVelocity[j]) && std::isfinite(kin->jointMaxAcceleration[j]))
                    << "joint " << j;
            }
            EXPECT_TRUE(std::isfinite(kin->VelTrans) && std::isfinite(kin->AccLin));
        }
    }
    // Leaves the singleton in normal mode, because the last case ended in serious failure.
    log->set_opMode(OPMODE_NORMAL);
    log->set_seriousFailReason("");
}

}  // namespace
