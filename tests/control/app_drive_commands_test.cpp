// The robot loop keeps its cycle through every drive command, on the demo stack
// (tests/control/demo_drive_commands.py drives it and reads the bus from the hub's pcap): no
// interval between the loop's cycles around a reset, an enable, a disable, a start or a stop
// is longer than two periods plus the host's measured latency; an e-stop that opens during
// a reset + enable, a reference step or an alignment holds the set-points, engages the brake
// within that bound and ends the command (the alignment with no gap between the I/O frames
// beyond it); the first enable logs no overlong cycle.

#include "host_stall_support.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <string>

#if defined(BELVANTO_BINARY) && defined(BELVANTO_CANHUB_PROGRAM) && defined(BELVANTO_DRIVESIM_PROGRAM) && \
    defined(BELVANTO_CANOPENSIM_PROGRAM)

namespace {

#ifdef BELVANTO_SANITIZE_THREAD
constexpr const char* kRuns = " once";
#else
constexpr const char* kRuns = "";
#endif

// Runs one case of the script; its figures go to the test's output.
void RunCase(const std::string& name) {
    if (TestSupport::RunCommand("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
    // The gaps and the start-up are judged on the cycle's timing alone. Under an emulator the
    // code a command runs for the first time is translated first, which stalls the loop for
    // several periods: no measure of the loop (the e-stop cases still run there).
    if (TestSupport::UnderEmulator() && name.rfind("estop-", 0) != 0) {
        GTEST_SKIP() << "the loop's cycle timing is not judged under an emulator (it translates code on first use)";
    }
    const std::filesystem::path source = std::filesystem::path(BELVANTO_DEMO_DIR).parent_path();
    const std::filesystem::path build = std::filesystem::path(BELVANTO_BINARY).parent_path();
    // The gaps are bounded by the script's own bare loops; a stall beyond the late limit
    // (an e-stop case's program or alignment paused) is told apart here.
    AppTest::RunJudgingTheHost(AppTest::HostWindow::Demo(), [&](AppTest::HostAttempt& attempt) {
        int status = -1;
        const std::string out = TestSupport::RunCommand("python3 '" +
                                                            (source / "tests/control/demo_drive_commands.py").string() +
                                                            "' '" + build.string() + "' " + name + kRuns + " 2>&1",
                                                        &status);
        attempt.Saw(out);
        std::printf("%s", out.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << out;
#ifdef BELVANTO_SANITIZE_THREAD
        // ThreadSanitizer stalls the controller's threads for its own work: the commands ran
        // for its race reports, the intervals are no measure of the loop.
        GTEST_SKIP() << "timing not judged under ThreadSanitizer (the run looked for races)";
#endif
        if (out.find(name + ": skipped") != std::string::npos) {
            GTEST_SKIP() << AppTest::HostSkipped(
                "the host stalled the bare loop in every run: too busy to judge the loop's cycle by");
        }
        // The output above holds the figures and the failed checks.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(out.find(name + ": passed"), std::string::npos);
    });
}

class AppDriveCommands : public ::testing::TestWithParam<const char*> {};

TEST_P(AppDriveCommands, LoopCyclesThroughEveryCommandAtRestAndRunningWithinTwoPeriods) {
    RunCase(std::string("gaps-") + GetParam());
}

TEST_P(AppDriveCommands, EStopOpenedDuringAnEnableHoldsTheSetPointsEngagesTheBrakeAndEndsTheEnable) {
    RunCase(std::string("estop-enable-") + GetParam());
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, AppDriveCommands, ::testing::Values("modules", "canopen"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "canopen" ? "CANopen" : "MakersModules";
                         });

TEST(AppDriveCommandsOneProtocol, FirstEnableOnTheMakersModulesLogsNoOverlongCycle) { RunCase("startup-modules"); }

TEST(AppDriveCommandsOneProtocol, EStopOpenedDuringACANopenReferenceStepHaltsTheDriveAndEngagesTheBrake) {
    RunCase("estop-reference-canopen");
}

TEST(AppDriveCommandsOneProtocol, AlignMotorsKeepsTheLoopOnTheBusAndAnEStopOpeningEndsIt) {
    RunCase("estop-align-modules");
}

}  // namespace

#endif
