// The HVP listener on a port another process holds: the reason once in the log, the status
// text for the status line, a Stop that ends the retries at once, and a bind as soon as the
// port is free (the process-level case is AppHvpPort in tests/control).

#include "remote/ComServerManager.h"
#include "testsupport/HvpTestClient.h"
#include "testsupport/LoopbackListener.h"
#include "testsupport/RecordingPort.h"
#include "testsupport/TestSupport.h"
#include "testsupport/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

constexpr int kWaitMs = 10000;

TEST(HvpBindConcurrent, ATakenPortIsToldOnceRetriedUntilFreeAndAStopEndsTheRetriesAtOnce) {
    TestSupport::LogCapture log;
    auto holder = std::make_unique<TestSupport::LoopbackListener>();
    const int port = holder->Port();
    ASSERT_GT(port, 0);
    const std::string taken = "ComServerManager: error on binding socket: Address already in use (port " +
                              std::to_string(port) + "); trying again every 3 s";

    TestSupport::RecordingPort controller;
    {
        ComServerManager manager(port);
        manager.Init(controller, nullptr, nullptr);
        EXPECT_EQ(manager.StatusText(), "");
        manager.Start();
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return log.Contains(taken); }, kWaitMs)) << log.Joined();
        EXPECT_EQ(manager.StatusText(),
                  "   HVP: port " + std::to_string(port) + " not reachable (Address already in use)");
        EXPECT_FALSE(manager.WaitListening(100));
        // A Stop does not wait out the retry period.
        const auto before = std::chrono::steady_clock::now();
        manager.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
        EXPECT_EQ(manager.GetPort(), 0);
        EXPECT_EQ(log.Count("error on binding socket"), 1) << "told once per run of failures";
    }

    // Freed while the listener retries: bound at the next try, said once, and served.
    ComServerManager manager(port);
    manager.Init(controller, nullptr, nullptr);
    manager.Start();
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return log.Count("error on binding socket") == 2; }, kWaitMs));
    holder.reset();
    ASSERT_TRUE(manager.WaitListening(kWaitMs + ComServerManager::kBindRetryMs));
    EXPECT_EQ(manager.GetPort(), port);
    EXPECT_TRUE(log.Contains("ComServerManager: port " + std::to_string(port) + " bound after "));
    EXPECT_EQ(manager.StatusText(), "");
    TestSupport::HvpTestClient client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_TRUE(client.Send(5, "CMD GetVersion"));
    EXPECT_TRUE(client.WaitFor("INFO Version Belvanto 16", kWaitMs).has_value());
    manager.Stop();
}

}  // namespace
