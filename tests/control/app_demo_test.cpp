// The controller process in a copy of the demo data root, with the virtual CAN hub and the
// drive simulator as in scripts/demo.sh. Nothing can power anything off: the shut-down
// command goes to the shut-down log of the test's temporary folder.

#include "app_process_support.h"
#include "testsupport/HvpTestClient.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#if defined(BELVANTO_BINARY) && defined(BELVANTO_CANHUB_PROGRAM) && defined(BELVANTO_DRIVESIM_PROGRAM)

namespace {

namespace fs = std::filesystem;
using AppTest::BelvantoProcess;
using AppTest::ChildProcess;

// The part of the output after the first line that holds what ("" when there is none).
std::string After(const std::string& out, const std::string& what) {
    const size_t at = out.find(what);
    return at == std::string::npos ? std::string() : out.substr(at + what.size());
}

TEST(AppDemo, ShutdownRequestFromTheDrivesStopsTheProgramAndKeepsTheProcess) {
    BelvantoProcess p;
    p.CopyDataRoot(BELVANTO_DEMO_DIR);
    AppTest::SimulatedBus bus;
    ASSERT_TRUE(bus.Start(p.dir, p.root + "/Data/Robots/JXRPivra4/JXRPivra4.xml", {"--dio", "80"}));
    ChildProcess& sim = bus.sim;

    p.Start({bus.Environment()}, true);
    ASSERT_TRUE(p.WaitForOutput([](const std::string& o) { return o.find("RobotMainLoop is executing") != std::string::npos; },
                                60000))
        << p.Output();
    // Reset and enable, then start the program, as the demo script types them.
    ASSERT_TRUE(AppTest::WaitForDemoDrives(p));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(p.Type("2\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ASSERT_TRUE(AppTest::StartProgramFromConsole(p));

    sim.Signal(SIGUSR1);
    ASSERT_TRUE(AppTest::WaitUntil(
        [&] { return AppTest::ReadFile(p.shutdownLog).find("systemctl poweroff") != std::string::npos; }, 30000))
        << p.Output();
    EXPECT_NE(sim.Output().find("shutdown request sent"), std::string::npos) << sim.Output();
    // The program stops; the process goes on with its status lines.
    EXPECT_TRUE(p.WaitForOutput(
        [](const std::string& o) { return After(o, "Shutting down the system...").find("Prog: Stp") != std::string::npos; },
        30000))
        << p.Output();
    EXPECT_FALSE(p.HasExited()) << p.Output();
    EXPECT_EQ(After(After(p.Output(), "Shutting down the system..."), "Prog: Stp").find("Prog: Run"), std::string::npos)
        << p.Output();

    ASSERT_NO_FATAL_FAILURE(AppTest::ExpectExitOnSigterm(p));
    AppTest::ExpectOrderlyExit(p.Output());
    sim.Stop();
    bus.hub.Stop();
}

// A robot file that would weaken what keeps the robot in its limits leaves the controller in
// operation mode 1: neither a joint move over HVP nor the start program moves a joint.
// tinyxml2 reads "nan" and "1e309" as numbers (a NaN limit switches its check off, a NaN
// length gives NaN poses) and "19O" as 19; a misspelled limit would leave the built-in
// default; a module on a joint's CAN ID, or on the ID its answers come on, would answer for it.
// The drives on the bus are the demo's as they are.
struct RobotFileDefect {
    const char* name;
    const char* pattern;  // in the demo robot file, replaced by replacement
    const char* replacement;
    const char* reason;
    const char* line;  // in the output
};

const RobotFileDefect kRobotFileDefects[] = {
    {"limits nan", "( A[1-4]M(in|ax)=\")[^\"]*\"", "$01nan\"", "52 Robot Ini not valid", "is not a finite number: \"nan\""},
    {"lengths 1e309", "( lz[0-4]=\")[^\"]*\"", "$011e309\"", "52 Robot Ini not valid",
     "is not a finite number: \"1e309\""},
    {"misspelled limit", " A2Max=", " A2max=", "39 Robot Ini attribute missing", "robot file: SoftwareMinMax has no A2Max"},
    {"a joint on the I/O module's CAN ID", "<Joint3 ID=\"64\"", "<Joint3 ID=\"80\"", "73 CAN ID used twice",
     "CAN ID 80 is used twice: Joint3 of the robot file and DIO module 1 of the project file"},
    // Read up to the letter O, the gear would be 19: every move of the joint ten times too far.
    {"a letter O in a gear scale", "(<Joint0 ID=\"16\" GearScale=\")190\"", "$0119O\"",
     "62 Protocol Ini file not valid", "robot file: Joint0 GearScale=\"19O\" (line 6) is not a number"},
    {"a joint on another's answers", "<Joint1 ID=\"32\"", "<Joint1 ID=\"17\"", "73 CAN ID used twice",
     "CAN ID 17 is used twice: Joint0 of the robot file (ID 16, its answers) and Joint1 of the robot file"},
    // A 100 s period would keep SIGTERM waiting as long; the exit below is bounded.
    {"a cycle of 100 s", "CycleTimeMS=\"10\"", "CycleTimeMS=\"100000\"", "36 Robot Ini file not valid",
     "attribute CycleTimeMS \"100000\" in line BusConfiguration of robot ini file is not a whole number from 1 to "
     "100!"},
};

void PrintTo(const RobotFileDefect& defect, std::ostream* os) { *os << defect.name; }

// Each defect is a controller of its own: the rows run side by side.
class AppDemoRobotFile : public ::testing::TestWithParam<RobotFileDefect> {};

TEST_P(AppDemoRobotFile, DefectsKeepTheRobotStill) {
    const RobotFileDefect& c = GetParam();
    BelvantoProcess p;
    p.CopyDataRoot(BELVANTO_DEMO_DIR);
    const std::string robotFile = p.root + "/Data/Robots/JXRPivra4/JXRPivra4.xml";
    const std::string drives = p.dir + "/drives.xml";
    fs::copy_file(robotFile, drives);
    const std::string edited =
        std::regex_replace(AppTest::ReadFile(robotFile), std::regex(c.pattern), std::string(c.replacement));
    ASSERT_NE(edited, AppTest::ReadFile(robotFile));
    std::ofstream(robotFile) << edited;
    AppTest::SimulatedBus bus;
    ASSERT_TRUE(bus.Start(p.dir, drives, {"--dio", "80"}));
    p.Start({bus.Environment()}, true);

    const std::string shown = std::string("ERROR: ") + c.reason;
    ASSERT_TRUE(p.WaitForOutput([&](const std::string& o) { return o.find(shown) != std::string::npos; }, 60000))
        << p.Output();
    EXPECT_NE(p.Output().find(c.line), std::string::npos) << p.Output();

    TestSupport::HvpTestClient client;
    ASSERT_TRUE(client.Connect(p.hvpPort, 60000)) << p.Output();
    EXPECT_TRUE(client.WaitFor(std::string("MESSAGE Serious Failure ") + c.reason, 30000).has_value());
    // The front end is told what to fix, not only the number.
    const auto fix = client.WaitForFrame(
        [&](const TestSupport::HvpTestClient::Frame& f) {
            return f.payload.rfind("MESSAGE ", 0) == 0 && f.payload.find(c.line) != std::string::npos;
        },
        30000);
    EXPECT_TRUE(fix.has_value()) << "no MESSAGE with: " << c.line;
    int counter = 100;
    for (const char* command : {"CMD Reset", "CMD Enable", "CMD Move Joint 170 10 60 20 0 0 0 0 0 50"}) {
        ASSERT_TRUE(client.Send(++counter, command));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // A queued operator command is answered with its refusal, not only its CMDACK.
    EXPECT_TRUE(
        client.WaitFor(std::string("MESSAGE Refused in operation mode 1: Serious Failure ") + c.reason, 30000).has_value());
    // The demo script's reset, enable and program start on the console.
    for (const char* key : {"2\n", "5\n"}) {
        ASSERT_TRUE(p.Type(key));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    // Some seconds of status: the joints stay where the start-up put them (the project's
    // home position 0 10 60 20 as set-point, 0 measured on a bus that never came up); the
    // move would have taken joint 1 far beyond 1 degree.
    const std::vector<float> home = {0.0f, 10.0f, 60.0f, 20.0f};
    int statuses = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        const auto status = client.WaitFor("STATUS ", 2000);
        if (!status) continue;
        ++statuses;
        const std::vector<float> set = TestSupport::HvpTestClient::ValuesAfter(status->payload, "POSJOINTSETPOINT", 4);
        const std::vector<float> current =
            TestSupport::HvpTestClient::ValuesAfter(status->payload, "POSJOINTCURRENT", 4);
        ASSERT_EQ(set.size(), 4u) << status->payload;
        ASSERT_EQ(current.size(), 4u) << status->payload;
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR(set[j], home[j], 0.5f) << "joint " << j + 1 << ": " << status->payload;
            EXPECT_NEAR(current[j], 0.0f, 0.5f) << "joint " << j + 1 << ": " << status->payload;
        }
    }
    EXPECT_GT(statuses, 0);
    const std::string out = p.Output();
    EXPECT_EQ(out.find("Prog: Run"), std::string::npos) << out;
    EXPECT_EQ(out.find("Connection succeeded"), std::string::npos) << "the bus stays down" << out;

    client.Close();
    ASSERT_NO_FATAL_FAILURE(AppTest::ExpectExitOnSigterm(p));
    bus.sim.Stop();
    bus.hub.Stop();
}

INSTANTIATE_TEST_SUITE_P(Rows, AppDemoRobotFile, ::testing::ValuesIn(kRobotFileDefects),
                         [](const ::testing::TestParamInfo<RobotFileDefect>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

}  // namespace

#endif
