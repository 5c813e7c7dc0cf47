// Following-error supervision: the watch that holds each position answer against the
// set-point its joint had been sent by then, and the protocol that latches a joint lagging
// beyond its window for a while, shows the lag code and logs the joint's line.

#include "hardware/FollowingErrorWatch.h"
#include "hardware/HardwareProtocolJXRCANV2.h"

#include "core/RobotState.h"
#include "kinematics/RobotKinematic.h"
#include "protocol_test_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Hardware::FollowingErrorWatch;

// A joint commanded at 40 deg/s in 10 ms cycles, window 3 deg: where its answers put it
// (given the cycle and the position commanded then) and when they are read.
constexpr std::int64_t kCycleUs = 10000;
constexpr float kStep = 0.4f;  // degrees per cycle
constexpr float kWindow = 3.0f;
constexpr int kFault = 20;  // the cycle a fault begins

TEST(FollowingErrorWatchTest, TripsOnlyOnALagBeyondTheWindowThatLastsItsTime) {    struct Case {
        const char* name;
        // The position the drive reports in cycle k (commanded(k) is where it was sent).
        std::function<float(int k, const std::function<float(int)>& commanded)> reports;
        // How late the reader hands the answer over (its stamp), us.
        std::int64_t readLateUs;
        int tripFrom;  // -1: never trips
        int tripBy;
    };
    const auto frozen = [](int k, const std::function<float(int)>& c) { return c(std::min(k, kFault)); };
    const Case cases[] = {
        {"an ideal drive", [](int k, const std::function<float(int)>& c) { return c(k); }, 0, -1, -1},
        // Each answer handed over 35 ms late: held against a set-point 3.5 cycles newer.
        {"answers read 35 ms late", [](int k, const std::function<float(int)>& c) { return c(k); }, 35000, -1, -1},
        {"a drive 2 cycles behind", [](int k, const std::function<float(int)>& c) { return c(k - 2); }, 0, -1, -1},
        // Outside for 5 answers (50 ms), then back: not for long enough.
        {"a glitch of five answers",
         [](int k, const std::function<float(int)>& c) { return c(k) + (k >= kFault && k < kFault + 5 ? 30.0f : 0.0f); },
         0, -1, -1},
        // 3 deg behind after 7.5 cycles, then 100 ms more.
        {"a drive that stands still", frozen, 0, kFault + 8 + 10, kFault + 8 + 11},
        {"one count per set-point",
         [](int k, const std::function<float(int)>& c) {
             return k < kFault ? c(k) : c(kFault) + static_cast<float>(k - kFault) / 190.0f;
         },
         0, kFault + 8 + 10, kFault + 8 + 11},
        {"standing still, read late", frozen, 35000, kFault + 8 + 10, kFault + 8 + 11 + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FollowingErrorWatch watch;
        const auto commanded = [](int k) { return kStep * static_cast<float>(std::max(k, 0)); };
        int tripped = -1;
        float heldAgainst = 0.0f;
        for (int k = 0; k < 80 && tripped < 0; ++k) {
            const std::int64_t sent = 1000000 + k * kCycleUs;
            watch.Sent(3, commanded(k), sent);
            // The drive answers set-point k-1 half a millisecond after it went out.
            const int answered = k - 1;
            if (answered < 0) continue;
            const std::int64_t stamp = 1000000 + answered * kCycleUs + 500 + c.readLateUs;
            if (watch.Answer(3, c.reports(answered, commanded), stamp, kWindow, &heldAgainst)) tripped = k;
        }
        if (c.tripFrom < 0) {
            EXPECT_EQ(tripped, -1);
            continue;
        }
        EXPECT_GE(tripped, c.tripFrom);
        EXPECT_LE(tripped, c.tripBy);
        EXPECT_TRUE(watch.Watched(3));
        EXPECT_GT(std::fabs(heldAgainst - c.reports(tripped - 1, commanded)), kWindow);
    }

    // An answer seen already does not count again, and a held cycle (NaN) keeps the last
    // set-point; a restart forgets everything.
    FollowingErrorWatch watch;
    watch.Sent(0, 10.0f, 100);
    for (int i = 0; i < 20; ++i) {
        watch.Sent(0, std::nanf(""), 200 + i);
        EXPECT_FALSE(watch.Answer(0, 50.0f, 150, kWindow, nullptr)) << "the same answer, only judged once";
    }
    EXPECT_FALSE(watch.Answer(0, 10.5f, 400000, kWindow, nullptr)) << "held against the last set-point";
    watch.Restart(0);
    EXPECT_FALSE(watch.Watched(0));
    EXPECT_FALSE(watch.Answer(0, 50.0f, 500000, kWindow, nullptr)) << "nothing sent since the restart";
}

// 40 deg/s on every joint, as the demo robot file's JointVelocities.
class FortyDegreesKinematic : public RobotKinematic {
public:
    FortyDegreesKinematic() {
        for (float& v : jointMaxVelocity) v = 40.0f;
    }
    std::unique_ptr<RobotKinematic> clone() const override { return nullptr; }
};

std::vector<std::uint8_t> JointAnswer(float degrees, std::uint8_t error = 0) {
    const std::uint32_t p = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(degrees * 190.0f)));
    return {error, static_cast<std::uint8_t>(p >> 24), static_cast<std::uint8_t>(p >> 16),
            static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p), 0, 0, 0};
}

class V2Following : public ProtocolTest::V2Fixture {
protected:
    void SetUp() override {
        ProtocolTest::V2Fixture::SetUp();
        protocol = std::make_unique<Hardware::HardwareProtocolJXRCANV2>(&kinematic);
        protocol->SetVersion(2);
        protocol->SetCycleTimeMs(10);
    }
    // One 10 ms cycle: joint 0 (CAN ID 16, 190 counts per degree) sent commanded, its answer
    // before the cycle reporting measured (with the module's error bits).
    void FollowCycle(float commanded, float measured, std::uint8_t error = 0) {
        Deliver(0x11, JointAnswer(measured, error));
        target.jointSet[0] = commanded;
        Cycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FortyDegreesKinematic kinematic;
};

TEST_F(V2Following, AJointThatStopsFollowingIsInErrorWithItsLineUntilAReset) {
    Init();
    Connect();
    TestSupport::LogCapture capture;
    // The default window of the joint: 5 cycles at 40 deg/s plus 1 deg.
    EXPECT_FLOAT_EQ(protocol->FollowingWindow(0), 3.0f);
    float commanded = 10.0f;
    float previous = commanded;
    // Following a cycle behind, as a drive answering each set-point does: no error.
    for (int k = 0; k < 15; ++k) {
        previous = commanded;
        commanded += 0.3f;
        FollowCycle(commanded, previous);
    }
    EXPECT_FALSE(protocol->HasFollowingError(0));
    // A module that reports an error bit (not enabled) is not held to its set-points.
    const float stood = previous;
    for (int k = 0; k < 25; ++k) {
        commanded += 0.3f;
        FollowCycle(commanded, stood, 0x04);
    }
    EXPECT_FALSE(protocol->HasFollowingError(0)) << "a disabled module is not watched";

    // Enabled again and standing still while the set-points run on: 3 deg behind after 10
    // cycles, in error 100 ms later.
    commanded = stood;
    int cycles = 0;
    while (!protocol->HasFollowingError(0) && cycles < 60) {
        commanded += 0.3f;
        FollowCycle(commanded, stood);
        ++cycles;
    }
    EXPECT_GE(cycles, 12);
    EXPECT_LE(cycles, 25);
    EXPECT_EQ(capture.Count("ProtocolJXRCANV2: joint 1 following error: commanded "), 1);
    EXPECT_EQ(capture.Count("(CAN ID 16, window 3.00 for 100 ms)"), 1);
    FollowCycle(commanded, stood);
    int codes[16] = {};
    protocol->GetErrorHexCode(codes);
    EXPECT_EQ(codes[0] & 0x010, 0x010);
    std::string texts[16];
    protocol->GetError(texts);
    EXPECT_EQ(texts[0], "_LAG");
    EXPECT_FALSE(protocol->IsAtFollowingTargets(target.jointSet)) << "a program's end waits";

    // A reset ends it; a joint standing at its set-point is watched afresh and not in error.
    protocol->ResetError();
    target.jointSet[0] = stood;
    for (int k = 0; k < 15; ++k) FollowCycle(stood, stood);
    EXPECT_FALSE(protocol->HasFollowingError(0));
    EXPECT_TRUE(protocol->IsAtFollowingTargets(target.jointSet));
    EXPECT_EQ(capture.Count("following error: commanded"), 1);
    // Within the following window but not in position: 0.5 deg short is no end.
    for (int k = 0; k < 3; ++k) FollowCycle(stood, stood - 0.5f);
    EXPECT_FALSE(protocol->HasFollowingError(0));
    EXPECT_EQ(protocol->FirstOutOfPosition(target.jointSet), 0);
}

// A motion that ended with the joint out of position is a drive fault to a PLC reading the
// module errors: the lag bit until a reset, without the following-error latch.
TEST_F(V2Following, AJointMarkedNotInPositionShowsTheLagBitUntilAReset) {
    Init();
    Connect();
    for (int k = 0; k < 3; ++k) FollowCycle(10.0f, 10.0f);
    int codes[16] = {};
    protocol->GetErrorHexCode(codes);
    ASSERT_EQ(codes[0], 0);
    protocol->MarkNotInPosition(0);
    FollowCycle(10.0f, 10.0f);
    protocol->GetErrorHexCode(codes);
    EXPECT_EQ(codes[0], 0x010);
    std::string texts[16];
    protocol->GetError(texts);
    EXPECT_EQ(texts[0], "_LAG");
    EXPECT_FALSE(protocol->HasFollowingError(0)) << "only a mark";
    protocol->ResetError();
    FollowCycle(10.0f, 10.0f);
    protocol->GetErrorHexCode(codes);
    EXPECT_EQ(codes[0], 0);
}

TEST_F(V2Following, TheWindowsComeFromTheRobotFileOrTheirDefaults) {
    struct Case {
        const char* attribute;
        float window;
        int badLines;
        float inPosition;  // the in-position window
    };
    // In position by default: 5 counts at 190 counts per degree.
    constexpr float kCounts = 5.0f / 190.0f;
    const Case cases[] = {
        {"", 3.0f, 0, kCounts},                           // 5 cycles at 40 deg/s plus 1 deg
        {" FollowingError=\"1.5\"", 1.5f, 0, kCounts},
        {" FollowingError=\"0\"", 3.0f, 1, kCounts},      // not a distance: the default, with a line
        {" FollowingError=\"wide\"", 3.0f, 1, kCounts},
        {" GearPlay=\"0.5\"", 3.5f, 0, kCounts + 0.5f},   // the backlash widens both defaults
        {" InPosition=\"0.2\"", 3.0f, 0, 0.2f},
        {" InPosition=\"-1\"", 3.0f, 1, kCounts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        TestSupport::LogCapture capture;
        const std::string text = ProtocolTest::FixtureWithEdit(
            "robot_jxrcanv2.xml", "<Joint0 ID=\"16\" GearScale=\"190\" GearZero=\"0\" GearPlay=\"0\"",
            std::string("<Joint0 ID=\"16\" GearScale=\"190\" GearZero=\"0\"") +
                (std::string(c.attribute).find("GearPlay") == std::string::npos ? " GearPlay=\"0\"" : "") +
                c.attribute);
        const std::string path = bus.Root().WriteFile("following.xml", text);
        protocol = std::make_unique<Hardware::HardwareProtocolJXRCANV2>(&kinematic);
        protocol->SetVersion(2);
        protocol->SetCycleTimeMs(10);
        Init(path);
        EXPECT_FLOAT_EQ(protocol->FollowingWindow(0), c.window);
        EXPECT_FLOAT_EQ(protocol->InPositionWindow(0), c.inPosition);
        EXPECT_EQ(capture.Count("of Joint0 is not a distance above 0"), c.badLines);
    }
}

}  // namespace
