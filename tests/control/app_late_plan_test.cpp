// A planner late with every plan, at process level on the virtual bus: the demo program runs
// with each plan held back (BELVANTO_PLAN_DELAY_MS); tests/control/demo_late_plan.py judges
// the set-points on the bus with the motion oracle, counts the stand-stills told and waits
// for the program's end.

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <string>

#if defined(BELVANTO_BINARY) && defined(BELVANTO_CANHUB_PROGRAM) && defined(BELVANTO_DRIVESIM_PROGRAM)

namespace {

TEST(AppLatePlan, TheDemoRunsWithinItsLimitsWhenEveryPlanIsLate) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The oracle judges every 10 ms burst on the bus; a sanitizer's controller on a busy host
    // overruns its cycles, and the bursts then carry the host's timing, not the motion's.
    GTEST_SKIP() << "judged on the release build: a sanitizer build's cycles overrun on a busy host";
#endif
    if (TestSupport::RunCommand("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
    const std::filesystem::path source = std::filesystem::path(BELVANTO_DEMO_DIR).parent_path();
    const std::filesystem::path build = std::filesystem::path(BELVANTO_BINARY).parent_path();
    int status = -1;
    const std::string script = (source / "tests/control/demo_late_plan.py").string();
    const std::string out = TestSupport::RunCommand("python3 '" + script + "' '" + build.string() + "' 300 2>&1", &status);
    std::printf("%s", out.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("peak acceleration"), std::string::npos) << out;
}

}  // namespace

#endif
