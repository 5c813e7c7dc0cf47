// A program load over HVP that fails (a sub-program the file calls is missing) in the
// controller process on a copy of the demo: the client's answer says so, the loaded program
// is gone as the load replaced it, but the project keeps naming its start program, on disk
// after a write of the project and when the controller starts again.

#include "app_process_support.h"
#include "testsupport/HvpTestClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#if defined(BELVANTO_BINARY)

namespace {

namespace fs = std::filesystem;
using AppTest::BelvantoProcess;
using AppTest::ReadFile;
using TestSupport::HvpTestClient;

constexpr int kWaitMs = 60000;  // sanitizer builds start slowly

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The controller started on root without drives, its start program loaded; a client that is
// active.
void StartDemo(BelvantoProcess& p, HvpTestClient& client) {
    p.Start({"BELVANTO_CAN_HUB=" + p.dir + "/no_hub.sock"}, true);
    ASSERT_TRUE(p.WaitForOutput([](const std::string& o) { return Has(o, "IPO: Program: DemoStart.xml"); }, kWaitMs))
        << p.Output();
    ASSERT_TRUE(client.Connect(p.hvpPort, kWaitMs)) << p.Output();
    ASSERT_TRUE(client.WaitFor("CMD Active true", kWaitMs).has_value()) << p.Output();
}

std::string ProgramInfo(HvpTestClient& client, int counter) {
    client.ClearReceived();
    EXPECT_TRUE(client.Send(counter, "CMD GetProgramInfo"));
    const auto frame = client.WaitFor("INFO ProgramInfo", kWaitMs);
    return frame ? frame->payload : std::string();
}

TEST(AppFailedLoad, AMissingSubProgramIsAnErrorAnswerAndTheProjectKeepsItsStartProgramOnDiskAndAfterARestart) {
    BelvantoProcess p;
    p.CopyDataRoot(BELVANTO_DEMO_DIR);
    const std::string project = p.root + "/Data/Projects/Demo.prj";
    ASSERT_TRUE(Has(ReadFile(project), "Program File=\"DemoStart.xml\" Override=\"50\""));
    std::ofstream(p.root + "/Data/Programs/calls_gone.xml")
        << "<?xml version=\"1.0\"?>\n<Program>\n<Comment Nr=\"1\" Descr=\"calls a file that is not there\"/>\n"
           "<Sub Nr=\"2\" File=\"gone.xml\"/>\n</Program>\n";

    HvpTestClient client;
    ASSERT_NO_FATAL_FAILURE(StartDemo(p, client));
    ASSERT_TRUE(client.Send(101, "CMD LoadProgram calls_gone.xml"));
    const auto answer = client.WaitForFrame(
        [](const HvpTestClient::Frame& f) { return f.payload.rfind("CMD", 0) == 0 && Has(f.payload, " 101"); }, kWaitMs);
    ASSERT_TRUE(answer.has_value()) << p.Output();
    EXPECT_EQ(answer->payload, "CMDERROR 101 could not load program");
    EXPECT_EQ(ProgramInfo(client, 102), "INFO ProgramInfo n/a 0 0");

    // The console's override key changes the project: it is written (after its debounce) with
    // the new override and the start program it had.
    ASSERT_TRUE(p.Type("o\n"));
    ASSERT_TRUE(AppTest::WaitUntil([&] { return Has(ReadFile(project), "Override=\"60\""); }, kWaitMs))
        << ReadFile(project) << "\n" << p.Output();
    EXPECT_TRUE(Has(ReadFile(project), "Program File=\"DemoStart.xml\"")) << ReadFile(project);
    EXPECT_TRUE(Has(p.Output(), "start program stays 'DemoStart.xml'")) << p.Output();
    client.Close();
    ASSERT_NO_FATAL_FAILURE(AppTest::ExpectExitOnSigterm(p));
    EXPECT_TRUE(Has(ReadFile(project), "Program File=\"DemoStart.xml\"")) << ReadFile(project);

    // The next start loads it again.
    HvpTestClient again;
    ASSERT_NO_FATAL_FAILURE(StartDemo(p, again));
    EXPECT_EQ(ProgramInfo(again, 201).rfind("INFO ProgramInfo DemoStart.xml 13 ", 0), 0u) << p.Output();
    again.Close();
    ASSERT_NO_FATAL_FAILURE(AppTest::ExpectExitOnSigterm(p));
}

}  // namespace

#endif
