// Motion within its limits on every transition, at process level on the virtual bus: the
// demo arm on the maker's joint modules, each row of tests/control/demo_motion_limits.py
// started while A1 cruises, its set-points read from the hub's recording and judged by the
// motion oracle (speed <= 1.01 x JointVelocities, acceleration <= 1.15 x JointAccelerations,
// or x the jog's own deceleration on the jog rows; SIGTERM during a jog brakes it before the
// drives are switched off). Also with every plan late (tests/control/demo_late_plan.py): the
// demo program stands still while it waits, one line per stand-still, and completes.

#include "host_stall_support.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <string>

#if defined(BELVANTO_BINARY) && defined(BELVANTO_CANHUB_PROGRAM) && defined(BELVANTO_DRIVESIM_PROGRAM) && \
    defined(BELVANTO_PANELSIM_PROGRAM)

namespace {

// Runs a script of tests/control on the build; its output, and its exit status in *status.
std::string RunScript(const char* script, const std::string& arguments, int* status) {
    const std::filesystem::path source = std::filesystem::path(BELVANTO_DEMO_DIR).parent_path();
    const std::filesystem::path build = std::filesystem::path(BELVANTO_BINARY).parent_path();
    const std::string path = (source / "tests/control" / script).string();
    return TestSupport::RunCommand("python3 '" + path + "' '" + build.string() + "' " + arguments + " 2>&1", status);
}

const char* const kRows[] = {
    "override_up_hvp", "override_down_hvp", "override_up_modbus", "override_down_modbus",
    "override_up_panel", "override_down_panel", "override_up_console", "override_down_console",
    "pause", "stop", "reference", "reset", "enable", "reversing_blend", "arc",
    "jointjog_console", "jointjog_hvp", "jointjog_panel", "cartjog_box", "cartjog_reach", "cartjog_base_axis",
    "joint_pause", "joint_stop",
    "joint_demo", "joint_demo_pause", "joint_demo_stop", "joint_demo_override",
    "joint_blend", "joint_blend_pause", "joint_blend_stop", "joint_blend_override",
    "joint_line_arc", "joint_line_arc_pause", "joint_line_arc_stop", "joint_line_arc_override",
    "exit_jointjog",
};

class AppMotionLimits : public ::testing::TestWithParam<const char*> {};

TEST_P(AppMotionLimits, EveryJointWithinItsSpeedAndAcceleration) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The oracle judges every 10 ms burst on the bus; a sanitizer's controller on a busy host
    // overruns its cycles, and the bursts then carry the host's timing, not the motion's.
    GTEST_SKIP() << "judged on the release build: a sanitizer build's cycles overrun on a busy host";
#endif
    if (TestSupport::RunCommand("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
    // A row the host paused (a stall beyond the late limit) did not show its transition; a
    // joint beyond its limits is the controller's whatever the host did (after such a stall
    // the set-points are judged from the rest the drives stood in through it).
    AppTest::RunJudgingTheHost(AppTest::HostWindow::Demo(), [&](AppTest::HostAttempt& attempt) {
        int status = -1;
        const std::string out = RunScript("demo_motion_limits.py", GetParam(), &status);
        attempt.Saw(out);
        std::printf("%s", out.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 0) << out;
        EXPECT_NE(out.find("peak acceleration"), std::string::npos) << out;
    });
}

// Every plan held back 300 ms (BELVANTO_PLAN_DELAY_MS), as a starved planner would be: the
// set-points on the bus stay within the limits, each of the program's requests stands still
// at rest and is told in one line, and the program completes.
TEST(AppLatePlan, TheDemoRunsWithinItsLimitsWhenEveryPlanIsLate) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "judged on the release build: a sanitizer build's cycles overrun on a busy host";
#endif
    if (TestSupport::RunCommand("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
    AppTest::RunJudgingTheHost(AppTest::HostWindow::Demo(), [&](AppTest::HostAttempt& attempt) {
        int status = -1;
        const std::string out = RunScript("demo_late_plan.py", "300", &status);
        attempt.Saw(out);
        std::printf("%s", out.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 0) << out;
        EXPECT_NE(out.find("peak acceleration"), std::string::npos) << out;
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, AppMotionLimits, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace

#endif
