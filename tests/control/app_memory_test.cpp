// The controller's memory with its memory locked, at process level on a copy of the demo
// (no drives): a 40,000-command program loaded over HVP and replaced by the demo's again,
// twice, leaves the resident memory within 8 MB of where it was (a locked page is not given
// back by the allocator's trim unless the lock is lifted for it), and loaded once more and
// deleted, within 2 MB of it; "Belvanto: memory locked (N kB)" tells the resident size of
// the locked mappings (not their proportional share, nor the size of the locked ranges).
// Skipped with the reason where the memory cannot be locked and in a sanitizer's build.

#include "app_process_support.h"
#include "testsupport/HvpTestClient.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#if defined(BELVANTO_BINARY)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using AppTest::BelvantoProcess;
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

// The resident size of the mappings flagged locked ("lo" in VmFlags) in kB; -1 when missing.
long LockedMappingsRss(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    long total = -1;
    long rss = 0;
    while (std::getline(in, line)) {
        if (line.rfind("Rss:", 0) == 0) rss = std::atol(line.c_str() + 4);
        if (line.rfind("VmFlags:", 0) != 0) continue;
        if (total < 0) total = 0;
        if ((line + " ").find(" lo ") != std::string::npos) total += rss;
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

TEST(AppMemory, ALargeProgramReplacedTwiceOrDeletedGivesItsLockedMemoryBack) {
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

    // The figure told is the resident size of the locked mappings: the process has grown
    // little since it was told (servers started, the start-up program loaded); not their
    // proportional share, and not the locked ranges, which are many times larger.
    const long lockedNow = LockedMappingsRss(p.pid);
    const long share = Kilobytes(p.pid, "smaps", "Locked:");
    const long ranges = Kilobytes(p.pid, "status", "VmLck:");
    std::printf("told %ld kB; now locked mappings' Rss %ld kB (their share %ld kB), VmLck %ld kB\n", told, lockedNow,
                share, ranges);

    // A load that outlasts the answer's wait is answered while it still runs (a slower board,
    // an emulator): the next load and the figures wait for it to be done.
    int counter = 100;
    auto command = [&](const std::string& text) {
        client.ClearReceived();
        const int sent = ++counter;
        ASSERT_TRUE(client.Send(sent, text));
        const std::string tag = " " + std::to_string(sent);
        const auto answer = client.WaitForFrame(
            [&](const HvpTestClient::Frame& f) { return f.payload.rfind("CMD", 0) == 0 && Has(f.payload, tag); },
            kWaitMs);
        ASSERT_TRUE(answer.has_value()) << p.Output();
        ASSERT_EQ(answer->payload.rfind("CMDERROR", 0), std::string::npos) << answer->payload;
    };
    // Done when the program information names the file with its command count (the load's
    // end line may be dropped by a console that cannot keep up) and the resident size has
    // settled (the loading thread gives the freed memory back after the program went in).
    auto load = [&](const std::string& file, int commands) {
        ASSERT_NO_FATAL_FAILURE(command("CMD LoadProgram " + file));
        const std::string installed = "INFO ProgramInfo " + file + " " + std::to_string(commands) + " ";
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        bool done = false;
        while (!done && std::chrono::steady_clock::now() < until) {
            client.ClearReceived();
            ASSERT_TRUE(client.Send(++counter, "CMD GetProgramInfo"));
            const auto info = client.WaitFor("INFO ProgramInfo", kWaitMs);
            ASSERT_TRUE(info.has_value()) << p.Output();
            done = info->payload.rfind(installed, 0) == 0;
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(done) << file << " never finished loading";
        long last = -1;
        for (int i = 0; i < 100; ++i) {
            const long now = Kilobytes(p.pid, "status", "VmRSS:");
            if (now == last) break;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    ASSERT_NO_FATAL_FAILURE(load("DemoStart.xml", 13));
    const long before = Kilobytes(p.pid, "status", "VmRSS:");
    long loaded = 0;
    for (int round = 0; round < 2; ++round) {
        ASSERT_NO_FATAL_FAILURE(load("Large.xml", kCommands));
        loaded = std::max(loaded, Kilobytes(p.pid, "status", "VmRSS:"));
        ASSERT_NO_FATAL_FAILURE(load("DemoStart.xml", 13));
    }
    const long after = Kilobytes(p.pid, "status", "VmRSS:");
    // A delete gives the memory back as a load does (answered once done).
    ASSERT_NO_FATAL_FAILURE(load("Large.xml", kCommands));
    const long loadedAgain = Kilobytes(p.pid, "status", "VmRSS:");
    ASSERT_NO_FATAL_FAILURE(command("CMD DeleteProgram"));
    const long deleted = Kilobytes(p.pid, "status", "VmRSS:");
    std::printf("resident %ld kB before, %ld kB loaded (%.2f kB a command), %ld kB after; %ld kB loaded again, %ld kB "
                "deleted; locked mappings' Rss %ld kB\n",
                before, loaded, static_cast<double>(loaded - before) / kCommands, after, loadedAgain, deleted,
                LockedMappingsRss(p.pid));
    client.Close();
    ASSERT_NO_FATAL_FAILURE(AppTest::ExpectExitOnSigterm(p));
    // Under an emulator the resident and locked figures are the emulator's own (its
    // translated code and heap grow with the code run): they say nothing of the board.
    if (TestSupport::UnderEmulator()) {
        GTEST_SKIP() << "memory not judged under an emulator (the figures are the emulator's)";
    }
    EXPECT_GT(told, 0);
    EXPECT_GE(told, lockedNow * 9 / 10);
    EXPECT_LE(told, lockedNow * 11 / 10);
    EXPECT_LE(after, before + 8 * 1024);
    EXPECT_GT(loadedAgain, before + 8 * 1024) << "the large program took too little to judge its delete";
    EXPECT_LE(deleted, before + 2 * 1024);
}

}  // namespace

#endif
