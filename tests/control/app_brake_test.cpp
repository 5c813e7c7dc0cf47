// The brake output on the demo stack, as operators and PLCs meet it: HVP, Modbus coils and
// words, the panel and a program each try to turn the brake output over while the demo
// program runs, with the drives off and with the e-stop latched (tests/control/
// demo_brake.py drives the stack and reads the I/O frames from the hub's pcap): the brake
// bit never changes, each try is refused, and a program paused by the brake runs again
// only after a start.

#include "host_stall_support.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <string>

#if defined(BELVANTO_BINARY) && defined(BELVANTO_CANHUB_PROGRAM) && defined(BELVANTO_DRIVESIM_PROGRAM) && \
    defined(BELVANTO_PANELSIM_PROGRAM)

namespace {

TEST(AppBrake, EveryOutputPathLeavesTheBrakeBitToTheSafetyLogic) {
    if (TestSupport::RunCommand("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
    const std::filesystem::path source = std::filesystem::path(BELVANTO_DEMO_DIR).parent_path();
    const std::filesystem::path build = std::filesystem::path(BELVANTO_BINARY).parent_path();
    AppTest::RunJudgingTheHost(AppTest::HostWindow::Demo(), [&](AppTest::HostAttempt& attempt) {
        int status = -1;
        const std::string out = TestSupport::RunCommand(
            "python3 '" + (source / "tests/control/demo_brake.py").string() + "' '" + build.string() + "' 2>&1", &status);
        attempt.Saw(out);
        std::printf("%s", out.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 0) << out;
        EXPECT_NE(out.find("brake output: 15 cells, 0 failures"), std::string::npos) << out;
    });
}

}  // namespace

#endif
