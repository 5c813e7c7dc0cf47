// The controller's memory with its memory locked, at process level on a copy of the demo
// (no drives): a 40,000-command program loaded over HVP and replaced by the demo's again,
// twice, leaves the resident memory within 8 MB of where it was (a locked page is not given
// back by the allocator's trim unless the lock is lifted for it), and "Belvanto: memory
// locked (N kB)" tells what is resident and locked, not the size of the locked ranges.
// Skipped with the reason where the memory cannot be locked and in a sanitizer's build.

#include "app_process_support.h"
#include "testsupport/HvpTestClient.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#if defined(BELVANTO_BINARY)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using AppTest::BelvantoProcess;
using AppTest::CountOf;
using TestSupport::HvpTestClient;

constexpr int kWaitMs = 60000;

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A figure in kB of a "Name:   N kB" line of one of the process's files; -1 when missing.
long Kilobytes(pid_t pid, const char* file, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    long total = -1;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) != 0) continue;
        total = (total < 0 ? 0 : total) + std::atol(line.c_str() + std::string(name).size());
    }
    return total;
}

// The demo's kinds of commands, count of them.
std::string LargeProgram(int count) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Program>\n";
    char line[256];
    for (int i = 1; i <= count; ++i) {
        if (i % 3 == 0) {
            std::snprintf(line, sizeof line,
                          "<Joint Nr=\"%d\" a1=\"0\" a2=\"20\" a3=\"70\" a4=\"45\" velPercent=\"50\" acc=\"50\" "
                          "smooth=\"0\" AbortCondition=\"false\" />\n",
                          i);
        } else if (i % 3 == 1) {
            std::snprintf(line, sizeof line,
                          "<Linear Nr=\"%d\" x=\"360\" y=\"0\" z=\"290\" a=\"180\" b=\"45\" c=\"180\" vel=\"120\" "
                          "acc=\"50\" smooth=\"0\" AbortCondition=\"false\" />\n",
                          i);
        } else {
            std::snprintf(line, sizeof line, "<Output Nr=\"%d\" Channel=\"DOut1\" State=\"True\" />\n", i);
        }
        text += line;
    }
    return text + "</Program>\n";
}

TEST(AppMemory, ALargeProgramReplacedTwiceGivesItsLockedMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine";
#endif
    constexpr int kCommands = 40000;
    BelvantoProcess p;
    p.CopyDataRoot(BELVANTO_DEMO_DIR);
    std::ofstream(p.root + "/Data/Programs/Large.xml") << LargeProgram(kCommands);

    // A real-time loop locks the memory; the priority itself may be refused.
    p.Start({"BELVANTO_CAN_HUB=" + p.dir + "/no_hub.sock", "BELVANTO_LOOP_PRIORITY=80"}, true);
    ASSERT_TRUE(p.WaitForOutput([](const std::string& o) { return Has(o, "IPO: Program: DemoStart.xml"); }, kWaitMs))
        << p.Output();
    const std::string log = p.Output();
    const size_t notLocked = log.find("Belvanto: memory not locked");
    if (notLocked != std::string::npos) GTEST_SKIP() << log.substr(notLocked, log.find('\n', notLocked) - notLocked);
    const size_t lockedAt = log.find("Belvanto: memory locked (");
    ASSERT_NE(lockedAt, std::string::npos) << log;
    const long told = std::atol(log.c_str() + lockedAt + std::string("Belvanto: memory locked (").size());

    HvpTestClient client;
    ASSERT_TRUE(client.Connect(p.hvpPort, kWaitMs)) << p.Output();
    ASSERT_TRUE(client.WaitFor("CMD Active true", kWaitMs).has_value()) << p.Output();

    // The figure told is resident and locked memory: no more than there is now (the process
    // has only grown since), and not the locked ranges, which are many times larger.
    const long lockedNow = Kilobytes(p.pid, "smaps", "Locked:");
    const long ranges = Kilobytes(p.pid, "status", "VmLck:");
    std::printf("told %ld kB; now Locked %ld kB, VmLck %ld kB\n", told, lockedNow, ranges);

    // A load that outlasts the answer's wait is answered while it still runs (a slower board,
    // an emulator): the next load and the figures wait for its "IPO: Program:" line.
    int counter = 100;
    auto load = [&](const std::string& file) {
        const std::string done = " IPO: Program: " + file + " (";
        const int doneBefore = CountOf(p.Output(), done);
        client.ClearReceived();
        const int sent = ++counter;
        ASSERT_TRUE(client.Send(sent, "CMD LoadProgram " + file));
        const std::string tag = " " + std::to_string(sent);
        const auto answer = client.WaitForFrame(
            [&](const HvpTestClient::Frame& f) { return f.payload.rfind("CMD", 0) == 0 && Has(f.payload, tag); },
            kWaitMs);
        ASSERT_TRUE(answer.has_value()) << p.Output();
        ASSERT_EQ(answer->payload.rfind("CMDERROR", 0), std::string::npos) << answer->payload;
        ASSERT_TRUE(p.WaitForOutput([&](const std::string& o) { return CountOf(o, done) > doneBefore; }, kWaitMs))
            << file << " never finished loading";
    };
    ASSERT_NO_FATAL_FAILURE(load("DemoStart.xml"));
    const long before = Kilobytes(p.pid, "status", "VmRSS:");
    long loaded = 0;
    for (int round = 0; round < 2; ++round) {
        ASSERT_NO_FATAL_FAILURE(load("Large.xml"));
        loaded = std::max(loaded, Kilobytes(p.pid, "status", "VmRSS:"));
        ASSERT_NO_FATAL_FAILURE(load("DemoStart.xml"));
    }
    const long after = Kilobytes(p.pid, "status", "VmRSS:");
    std::printf("resident %ld kB before, %ld kB loaded (%.2f kB a command), %ld kB after; Locked %ld kB\n", before,
                loaded, static_cast<double>(loaded - before) / kCommands, after,
                Kilobytes(p.pid, "smaps", "Locked:"));
    client.Close();
    ASSERT_NO_FATAL_FAILURE(AppTest::ExpectExitOnSigterm(p));
    // Under an emulator the resident and locked figures are the emulator's own (its
    // translated code and heap grow with the code run): they say nothing of the board.
    if (TestSupport::UnderEmulator()) {
        GTEST_SKIP() << "memory not judged under an emulator (the figures are the emulator's)";
    }
    EXPECT_GT(told, 0);
    EXPECT_LE(told, lockedNow + 2048);
    EXPECT_LE(after, before + 8 * 1024);
}

}  // namespace

#endif
