// What the controller trusts of its drives and I/O modules, on the demo stack: a silent or
// late e-stop module, a joint that stops following its set-points, the CANopen start-up with
// the e-stop monitored, a drive reporting an implausible position, an e-stop during
// reference-all and a drive that aborts its parameter download
// (tests/control/demo_drive_checks.py drives the stack and reads the bus from the hub's pcap).

#include "host_stall_support.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>

#if defined(BELVANTO_BINARY) && defined(BELVANTO_CANHUB_PROGRAM) && defined(BELVANTO_DRIVESIM_PROGRAM) && \
    defined(BELVANTO_CANOPENSIM_PROGRAM)

namespace {

class AppDriveChecks : public ::testing::TestWithParam<const char*> {};

TEST_P(AppDriveChecks, HoldsOnTheBus) {
    if (TestSupport::RunCommand("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
    const std::filesystem::path source = std::filesystem::path(BELVANTO_DEMO_DIR).parent_path();
    const std::filesystem::path build = std::filesystem::path(BELVANTO_BINARY).parent_path();
    // A case whose program the host paused (a stall beyond the late limit) did not run on.
    AppTest::RunJudgingTheHost(AppTest::HostWindow::Demo(), [&](AppTest::HostAttempt& attempt) {
        int status = -1;
        const std::string out = TestSupport::RunCommand("python3 '" +
                                                            (source / "tests/control/demo_drive_checks.py").string() +
                                                            "' '" + build.string() + "' " + GetParam() + " 2>&1",
                                                        &status);
        attempt.Saw(out);
        std::printf("%s", out.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 0) << out;
        EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppDriveChecks,
    ::testing::Values("estop-silent-modules", "estop-silent-canopen", "estop-late-modules", "estop-late-canopen",
                      "following-hold-modules", "following-hold-canopen", "following-count-modules",
                      "following-count-canopen", "following-clear-modules", "following-none-modules", "following-none-canopen",
                      "canopen-startup", "position-glitch-reset", "position-offset-reset",
                      "position-glitch-enable", "position-offset-enable", "position-glitch-motion",
                      "position-offset-motion", "refall-estop-modules", "refall-estop-canopen", "parameter-abort"),
    [](const ::testing::TestParamInfo<const char*>& info) {
        std::string name = info.param;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace

#endif
