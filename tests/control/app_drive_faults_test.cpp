// Drives that go wrong where their answers do not say so outright, on the demo stack: one
// that creeps, one whose reading drifts, one that moves on its own, one that falls silent
// while it moves, and one whose answers come in batches read split across two cycles; and
// jogs: stalled while they brake (let go, or in a drive's fault stop), a Cartesian jog that a
// creeping drive stops, a jog let go with its drive short of the set-point
// (tests/control/demo_drive_faults.py drives the stack and reads the bus from the hub's pcap).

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

class AppDriveFaults : public ::testing::TestWithParam<const char*> {};

TEST_P(AppDriveFaults, HoldsOnTheBus) {
    // The stall rows judge what the controller does after a stall of its own: under an emulator
    // or a sanitizer its lateness is theirs (and the stall halt is off there), as for AppStall.
    if (std::string(GetParam()).find("stall") != std::string::npos && !TestSupport::RealTimeJudged()) {
        GTEST_SKIP() << "not judged under an emulator or a sanitizer: the controller's lateness is theirs, and the "
                        "stall halt is off there";
    }
    if (TestSupport::RunCommand("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
    const std::filesystem::path source = std::filesystem::path(BELVANTO_DEMO_DIR).parent_path();
    const std::filesystem::path build = std::filesystem::path(BELVANTO_BINARY).parent_path();
    // A row whose program the host paused (a stall beyond the late limit) did not run on.
    AppTest::HostWindow window = AppTest::HostWindow::Demo();
    // The stall rows stop the controller themselves: its late lines are theirs.
    window.lateLinesAreTheTests = std::string(GetParam()).find("stall") != std::string::npos;
    AppTest::RunJudgingTheHost(window, [&](AppTest::HostAttempt& attempt) {
        int status = -1;
        const std::string out = TestSupport::RunCommand("python3 '" +
                                                            (source / "tests/control/demo_drive_faults.py").string() +
                                                            "' '" + build.string() + "' " + GetParam() + " 2>&1",
                                                        &status);
        attempt.Saw(out);
        std::printf("%s", out.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 0) << out;
        EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, AppDriveFaults,
                         ::testing::Values("creep-modules", "creep-canopen", "drift-modules", "drift-canopen",
                                           "wander-modules", "wander-canopen", "silent-modules", "silent-canopen",
                                           "batch-modules", "batch-canopen", "releasestall-300-modules",
                                           "releasestall-1000-modules", "faultstall-300-modules",
                                           "faultstall-1000-modules", "cartjogfault-modules", "cartjogfault-canopen", "jogshort-modules",
                                           "jogshort-canopen"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace

#endif
