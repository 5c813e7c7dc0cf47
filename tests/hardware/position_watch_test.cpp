// How far a drive's reported position may move between two of its answers: by the exchanges
// it answered meanwhile, or by the time between the answers when that is longer. When the
// answers came or were read tells nothing on its own.

#include "hardware/HardwareProtocol.h"

#include "kinematics/RobotKinematic.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// 40 deg/s on every joint, as the demo robot file's JointVelocities.
class FortyDegreesKinematic : public RobotKinematic {
public:
    FortyDegreesKinematic() {
        for (float& v : jointMaxVelocity) v = 40.0f;
    }
    std::unique_ptr<RobotKinematic> clone() const override { return nullptr; }
};

class WatchedProtocol : public Hardware::HardwareProtocol {
public:
    explicit WatchedProtocol(RobotKinematic* k) : HardwareProtocol(k) {
        SetRobotJointCount(1);
        joints[0].canId = 16;
        joints[0].GearScale = 190.0f;
    }
    using HardwareProtocol::WatchPosition;
};

struct Answer {
    double ms;           // arrival at the socket
    std::uint32_t count;  // the drive's answers so far
    float degrees;
};

struct Case {
    const char* name;
    std::vector<Answer> read;  // the answers the cycles happened to read, in order
    bool implausible;
};

// 10 ms cycles: the joint moves at most 0.4 deg a cycle; 1.5 times the cycles between two
// answers and one more is the most they may differ.
const Case kCases[] = {
    // Five answers of a moving joint that came together 40 ms late; a cycle reads the first,
    // the next the fifth 0.3 ms later.
    {"a split batch", {{0.0, 1, 0.0f}, {40.0, 2, 0.4f}, {40.3, 6, 2.0f}}, false},
    {"a split batch as the count wraps", {{0.0, 0xFFFFFFFEu, 0.0f}, {40.0, 0xFFFFFFFFu, 0.4f}, {40.3, 3, 2.0f}}, false},
    {"bunched answers", {{0.0, 1, 0.0f}, {15.0, 2, 0.4f}, {15.1, 3, 0.8f}}, false},
    {"a read a cycle late", {{0.0, 1, 0.0f}, {20.0, 3, 0.8f}}, false},
    // A joint lagging behind its set-point catches up while the cycle is held.
    {"after a pause", {{0.0, 1, 0.0f}, {300.0, 2, 3.0f}}, false},
    {"the same answer read again", {{0.0, 1, 0.0f}, {10.0, 2, 0.4f}, {10.0, 2, 0.4f}}, false},
    {"a jump", {{0.0, 1, 0.0f}, {10.0, 2, 3.0f}}, true},
    {"a jump within a batch", {{0.0, 1, 0.0f}, {40.0, 2, 0.4f}, {40.1, 3, 3.0f}}, true},
    {"a jump in a split batch", {{0.0, 1, 0.0f}, {40.0, 2, 0.4f}, {40.3, 6, 10.0f}}, true},
    {"a jump after a pause", {{0.0, 1, 0.0f}, {300.0, 2, 30.0f}}, true},
};

TEST(PositionWatch, ChangesAreJudgedByTheExchangesTheDriveAnsweredOrTheTimeBetween) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FortyDegreesKinematic kinematic;
        WatchedProtocol protocol(&kinematic);
        protocol.SetCycleTimeMs(10);
        TestSupport::LogCapture capture;
        const std::int64_t startUs = 1000000;
        for (const Answer& a : c.read) {
            protocol.WatchPosition(0, 10.0f + a.degrees, startUs + static_cast<std::int64_t>(a.ms * 1000.0), a.count,
                                   "Test");
        }
        EXPECT_EQ(protocol.GetPositionFault(0), c.implausible ? Hardware::PositionFaultImplausibleStep : 0);
        EXPECT_EQ(capture.Count("Test: joint 0 (CAN ID 16) position implausible"), c.implausible ? 1 : 0);
    }
}

}  // namespace
