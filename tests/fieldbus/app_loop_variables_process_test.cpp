// The controller process with a logic program that reads a Modbus exchange variable in a
// condition every cycle and writes one back, under Modbus writes and HVP variable traffic:
// the robot loop never takes the program variables' lock (the statistics line's "Variable
// locks" stays 0) while the program follows the client's writes.
#include "app_process_support.h"
#include "testsupport/HvpTestClient.h"

#include <gtest/gtest.h>

#include <modbus/modbus.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#if defined(BELVANTO_BINARY) && defined(BELVANTO_CANHUB_PROGRAM) && defined(BELVANTO_DRIVESIM_PROGRAM)

namespace {

using AppTest::BelvantoProcess;
using TestSupport::HvpTestClient;

constexpr int kWaitMs = 60000;       // sanitizer builds start slowly
constexpr int kTrafficSeconds = 15;
constexpr int kExchangeRegister = 440;  // mb_num_w1

const char kLogicProgram[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Program>\n"
    "<Wait Nr=\"1\" Type=\"Conditional\" Condition=\"mb_num_w1 = 150\"/>\n"
    "<Store Nr=\"2\" Type=\"number\" Name=\"mb_num_r1\" Value=\"150\"/>\n"
    "<Wait Nr=\"3\" Type=\"Conditional\" Condition=\"mb_num_w1 = 0\"/>\n"
    "<Store Nr=\"4\" Type=\"number\" Name=\"mb_num_r1\" Value=\"0\"/>\n"
    "</Program>\n";

// The value of a number variable as HVP answers it; NaN when it did not.
double NumberVariable(HvpTestClient& client, const std::string& name) {
    client.ClearReceived();
    if (!client.Send(0, "VAR GetNrVariable " + name)) return std::nan("");
    const auto frame = client.WaitFor("VARINFO ValueNrVariable " + name + " ", 5000);
    if (!frame) return std::nan("");
    return std::stod(frame->payload.substr(std::string("VARINFO ValueNrVariable ").size() + name.size() + 1));
}

// The "Variable locks N" of the newest statistics line in out; -1 when there is none.
long long VariableLocks(const std::string& out) {
    static const std::regex figure("Variable locks ([0-9]+)");
    long long last = -1;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), figure); it != std::sregex_iterator(); ++it) {
        last = std::stoll((*it)[1].str());
    }
    return last;
}

TEST(AppLoopVariables, ALogicProgramReadingVariablesEveryCycleTakesNoLockUnderClientTraffic) {
    BelvantoProcess p;
    AppTest::SimulatedBus bus;
    p.CopyDataRoot(BELVANTO_DEMO_DIR);
    ASSERT_NE(p.modbusPort, 0) << "the demo serves Modbus";
    std::ofstream(p.root + "/Data/Programs/LoopVariables.xml") << kLogicProgram;
    ASSERT_TRUE(bus.Start(p.dir, p.root + "/Data/Robots/JXRPivra4/JXRPivra4.xml"));
    p.Start({bus.Environment()});
    ASSERT_TRUE(p.WaitForOutput(
        [](const std::string& o) {
            return o.find("RobotMainLoop is executing") != std::string::npos &&
                   o.find("Modbus Server started") != std::string::npos;
        },
        kWaitMs))
        << p.Output();

    HvpTestClient hvp;
    ASSERT_TRUE(hvp.Connect(p.hvpPort, kWaitMs)) << p.Output();
    ASSERT_TRUE(hvp.WaitFor("CMD Active true", kWaitMs).has_value()) << p.Output();
    ASSERT_TRUE(hvp.Send(1, "CMD LoadLogicProgram LoopVariables.xml"));
    ASSERT_TRUE(hvp.WaitFor("CMDACK 1", kWaitMs).has_value()) << p.Output();

    modbus_t* plc = modbus_new_tcp("127.0.0.1", p.modbusPort);
    ASSERT_NE(plc, nullptr);
    ASSERT_EQ(modbus_connect(plc), 0) << modbus_strerror(errno);
    // The program follows the exchange variable both ways before the traffic begins.
    for (const int value : {150, 0}) {
        ASSERT_EQ(modbus_write_register(plc, kExchangeRegister, value), 1) << modbus_strerror(errno);
        EXPECT_TRUE(AppTest::WaitUntil([&] { return NumberVariable(hvp, "mb_num_r1") == value; }, 10000))
            << "the logic program did not follow mb_num_w1 = " << value << "\n"
            << p.Output();
    }

    // A second HVP client reads and writes variables as fast as it is answered; the PLC
    // toggles the exchange variable and the program answers in mb_num_r1.
    std::atomic<bool> stop{false};
    std::atomic<long long> hvpRequests{0};
    std::thread traffic([&] {
        HvpTestClient other;
        if (!other.Connect(p.hvpPort, kWaitMs)) return;
        for (int n = 0; !stop.load(); ++n) {
            other.ClearReceived();
            if (!other.Send(n, "VAR SetVariableSingle client_counter " + std::to_string(n))) break;
            if (!other.Send(n, "VAR GetNrVariable mb_num_r1")) break;
            if (other.WaitFor("VARINFO ValueNrVariable mb_num_r1", 5000)) hvpRequests.fetch_add(2);
        }
    });
    int toggles = 0;
    int followed = 0;
    long long writes = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kTrafficSeconds);
    while (std::chrono::steady_clock::now() < until) {
        const int value = (toggles % 2) == 0 ? 150 : 0;
        // Written repeatedly, as a PLC does each scan, until the program answered.
        bool answered = false;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!answered && std::chrono::steady_clock::now() < giveUp) {
            ASSERT_EQ(modbus_write_register(plc, kExchangeRegister, value), 1) << modbus_strerror(errno);
            ++writes;
            answered = NumberVariable(hvp, "mb_num_r1") == value;
        }
        ++toggles;
        if (answered) ++followed;
    }
    stop.store(true);
    traffic.join();
    modbus_close(plc);
    modbus_free(plc);

    // The statistics line comes every 750 passes of the main loop (about 20 s): the first
    // one after the traffic counts all of it.
    const std::size_t trafficEnd = p.Output().size();
    ASSERT_TRUE(p.WaitForOutput(
        [&](const std::string& o) { return o.size() > trafficEnd && VariableLocks(o.substr(trafficEnd)) >= 0; }, kWaitMs))
        << p.Output();
    const long long locks = VariableLocks(p.Output().substr(trafficEnd));
    std::printf("%d toggles of mb_num_w1 in %d s, %d followed by the program, %lld Modbus writes, %lld HVP variable "
                "requests; the loop took the program variables' lock %lld times\n",
                toggles, kTrafficSeconds, followed, writes, hvpRequests.load(), locks);
    EXPECT_EQ(followed, toggles);
    EXPECT_GT(toggles, 10);
    EXPECT_GT(hvpRequests.load(), 100);
    EXPECT_EQ(locks, 0);

    hvp.Close();
    p.Stop(30000);
    bus.sim.Stop();
    bus.hub.Stop();
}

}  // namespace

#endif
