// Timing mode choice, the microsecond conversions and the kinematic error texts.
#include "kinematics/KinematicErrorTexts.h"
#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"
#include "testsupport/TestSupport.h"
#include "testsupport/RobotFileInUse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace {

// The robot file in use with a protocol and a timing mode, at the cycle time in use.
RobotFileSettings TimedRobotFile(RobotMaster& m, const char* protocol, int timingMode) {
    RobotFileSettings file = TestSupport::RobotFileInUse(m);
    file.protocolName = protocol;
    // Keeping the cycle time in use means only the protocol and the timing mode differ from the
    // current settings.
    file.cycleTimeMS = m.Core().Config().CycleTimeMS.load();
    file.timingMode = timingMode;
    return file;
}

// ToMicroSec drops nanoseconds below a whole microsecond, so {0, 999} gives 0 and {1, 999999999}
// gives 1999999. The 5000 s case gives 5000000001, which overflows 32 bits.
TEST(RobotMasterTiming, MicrosecondConversionsUseSixtyFourBits) {
    struct Case {
        timespec time;
        std::uint64_t micros;
    };
    const Case toMicro[] = {
        {{1, 999999999}, 1999999ULL},
        {{0, 999}, 0ULL},
        {{5000, 1000}, 5000000001ULL},  // beyond 32 bits
        {{4294967, 296000000}, 4294967296000ULL},
    };
    for (const Case& c : toMicro) EXPECT_EQ(ToMicroSec(c.time), c.micros) << c.time.tv_sec;

    // FromMicroSec splits into seconds and nanoseconds: 18446744073709551 µs gives 18446744073 s
    // and 709551000 ns, near the top of a 64-bit count.
    const Case fromMicro[] = {
        {{1, 999999000}, 1999999ULL},
        {{2500, 0}, 2500000000ULL},  // more than 2^31 µs
        {{0, 1000}, 1ULL},
        {{18446744073, 709551000}, 18446744073709551ULL},
    };
    for (const Case& c : fromMicro) {
        const timespec t = FromMicroSec(c.micros);
        EXPECT_EQ(t.tv_sec, c.time.tv_sec) << c.micros;
        EXPECT_EQ(t.tv_nsec, c.time.tv_nsec) << c.micros;
    }
}

// A given mode of 0 means derive it. Names beginning with "CANopen" give 1 (so "CANopenXYZ" too),
// and any other name gives 2, including "CANope". A non-zero given mode is kept, as with CANopen
// at 2.
TEST(RobotMasterTiming, ModeFollowsTheProtocolUnlessGiven) {
    struct Case {
        const char* protocol;
        int given;
        int mode;
        const char* line;
    };
    const Case cases[] = {
        {"JXRCANV2", 0, 2, "RobotMaster: Timing mode: Mode 2"},
        {"CANopen_CSP", 0, 1, "RobotMaster: Timing mode: Mode 1"},
        {"CANopen", 2, 2, "RobotMaster: Timing mode: Mode 2"},
        {"CANopenXYZ", 0, 1, "RobotMaster: Timing mode: Mode 1"},  // prefix match
        {"CANope", 0, 2, "RobotMaster: Timing mode: Mode 2"},
        {"JXRCAN", 1, 1, "RobotMaster: Timing mode: Mode 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        TestSupport::LogCapture capture;
        RobotMaster m;
        // A reference to the atomic in the core's config, read after ApplyRobotFileSettings has
        // stored the mode.
        std::atomic<int>& timingMode = m.Core().Config().TimingMode;
        // Each apply must log its chosen mode exactly once and leave the operating mode normal.
        m.ConfigFile().ApplyRobotFileSettings(TimedRobotFile(m, c.protocol, c.given));
        EXPECT_EQ(timingMode.load(), c.mode);
        EXPECT_EQ(capture.Count(c.line), 1);
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL);
    }
}

// Mode 7 is neither 1 nor 2, so applying it logs an unknown mode and sets serious failure reason
// "00 invalid timing".
TEST(RobotMasterTiming, ACorruptedModeIsASeriousFailure) {
    TestSupport::LogCapture capture;
    RobotMaster m;
    m.ConfigFile().ApplyRobotFileSettings(TimedRobotFile(m, "JXRCAN", 7));
    EXPECT_TRUE(capture.Contains("RobotMaster: Timing mode: unknown mode"));
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "00 invalid timing");
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_SERIOUS_FAILURE);
}

// Each listed code has its own sentence and token. Any other code (5, -1, 36) gives "Unknown
// error" and "ERROR-" followed by the number, so -1 yields "ERROR--1".
TEST(KinematicErrorTexts, SentenceAndToken) {
    struct Case {
        int code;
        const char* text;
        const char* token;
    };
    const Case cases[] = {
        {0, "No error", "KinOK"},
        {13, "Joint limit min reached", "ERROR-JointLimit"},
        {14, "Joint limit max reached", "ERROR-JointLimit"},
        {21, "Center singularity", "ERROR-KinCenter"},
        {22, "Out of reach", "ERROR-KinReach"},
        {23, "Wrist singularity", "ERROR-KinWrist"},
        {30, "Virtual box violated in X+", "ERROR-VBoxX+"},
        {31, "Virtual box violated in X-", "ERROR-VBoxX-"},
        {32, "Virtual box violated in Y+", "ERROR-VBoxY+"},
        {33, "Virtual box violated in Y-", "ERROR-VBoxY-"},
        {34, "Virtual box violated in Z+", "ERROR-VBoxZ+"},
        {35, "Virtual box violated in Z-", "ERROR-VBoxZ-"},
        {50, "NAN value in joint position", "ERROR-JointNAN"},
        {99, "Motion not allowed", "MotionNotAllowed"},
        {5, "Unknown error", "ERROR-5"},
        {-1, "Unknown error", "ERROR--1"},
        {36, "Unknown error", "ERROR-36"},
    };
    RobotMaster m;
    for (const Case& c : cases) {
        EXPECT_EQ(KinematicErrorText(c.code), c.text) << c.code;
        EXPECT_EQ(KinematicErrorToken(c.code), c.token) << c.code;
    }
}

}  // namespace
