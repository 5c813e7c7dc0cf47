// The controller stopped while A1 cruises, at process level on the virtual bus
// (tests/control/demo_stall.py): the whole process stopped for 20 ms, 300 ms or 1 s and let
// go again, for 1.5 s while the operator's pause brakes, or twenty times for 15 ms. Two
// periods late, the program runs on along its path; more than ten periods late, it is paused
// where it stands within 1.5 s with one line naming the delay, never "halted at once", and a
// start goes on from rest; every joint within its JointVelocities and JointAccelerations on
// the hub's recording (judged from rest after a stall), and no two set-points less than a
// third of a period apart.

#include "host_stall_support.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <string>

#if defined(BELVANTO_BINARY) && defined(BELVANTO_CANHUB_PROGRAM) && defined(BELVANTO_DRIVESIM_PROGRAM)

namespace {

class AppStall : public ::testing::TestWithParam<const char*> {};

TEST_P(AppStall, RunsOnAfterAShortStallAndStopsFromRestAfterALongOne) {
    if (!TestSupport::RealTimeJudged()) {
        GTEST_SKIP() << "not judged under an emulator or a sanitizer: the controller's lateness is theirs, and the "
                        "stall halt is off there";
    }
    if (TestSupport::RunCommand("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
    const std::filesystem::path source = std::filesystem::path(BELVANTO_DEMO_DIR).parent_path();
    const std::filesystem::path build = std::filesystem::path(BELVANTO_BINARY).parent_path();
    // The test stalls the controller itself; the host stalling it as well beyond the late
    // limit breaks the short stall's premise (the program runs on) and the long one's timing.
    AppTest::HostWindow window = AppTest::HostWindow::Demo();
    window.lateLinesAreTheTests = true;
    AppTest::RunJudgingTheHost(window, [&](AppTest::HostAttempt& attempt) {
        int status = -1;
        const std::string out = TestSupport::RunCommand("python3 '" + (source / "tests/control/demo_stall.py").string() +
                                                            "' '" + build.string() + "' " +
                                                            GetParam() + " 2>&1",
                                                        &status);
        attempt.Saw(out);
        std::printf("%s", out.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 0) << out;
        EXPECT_NE(out.find("peak acceleration"), std::string::npos) << out;
    });
}

INSTANTIATE_TEST_SUITE_P(Stalls, AppStall, ::testing::Values("20", "300", "1000", "pause+1500", "15x20"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (c == '+') c = '_';
                             }
                             return name + "ms";
                         });

}  // namespace

#endif
