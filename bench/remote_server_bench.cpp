// The HVP server under load: a GetVersion round trip on loopback while status telegrams
// flow to five clients; the main loop's fan-out with five clients, also with one that has
// stopped reading; the cost of an interpreter event, a variable change and a bridged CAN
// frame to the thread that raises it; and 8,000 bridged frames a second to a reading owner.
// Latencies are reported as p50 / p99 / max in microseconds (counters).
#include "BenchSupport.h"
#include "control/port/ProjectInterfaces.h"
#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"
#include "program/IPO.h"
#include "program/ProgramMemory.h"
#include "remote/ComServerManager.h"
#include "testsupport/LoopbackSocket.h"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A client that reads and counts frames holding a marker, on its own thread.
struct Reader {
    // Connects at construction. The thread polls with a 50 ms limit, so it notices running turning
    // false within that time, and it leaves on a closed or failed receive. Each marker occurrence
    // found in the buffered text adds one to counted.
    explicit Reader(int port, const char* what = "CANBridge Msg") : fd(TestSupport::ConnectLoopback(port)), marker(what) {
        thread = std::thread([this] {
            std::string pending;
            char buffer[65536];
            while (running.load()) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
                std::size_t at = 0, found;
                while ((found = pending.find(marker, at)) != std::string::npos) {
                    counted.fetch_add(1);
                    at = found + marker.size();
                }
                // Only the last marker-length bytes survive each read, so the buffer never grows
                // beyond one read plus that tail.
                const std::size_t keep = std::min(pending.size(), marker.size());
                pending.erase(0, pending.size() - keep);
            }
        });
    }
    // The thread is stopped and joined first; then the descriptor it polls is closed.
    ~Reader() {
        running = false;
        thread.join();
        ::close(fd);
    }
    int fd;
    std::string marker;
    std::atomic<bool> running{true};
    std::atomic<long> counted{0};
    std::thread thread;
};

// The log works in a folder of its own, without its start-up pause; set up before any
// robot master asks for it.
const BenchSupport::BenchFolder benchFolder("hvpbench");

// Members are initialised in declaration order: robot first, then port as a reference into it,
// then cloud. The manager is built in the constructor body once those exist and is stopped before
// any of them is destroyed.
struct Server {
    Server() {
        manager = std::make_unique<ComServerManager>(0);
        manager->Init(port, nullptr, &cloud);
        manager->Start();
        manager->WaitListening(5000);
    }
    ~Server() { manager->Stop(); }
    // Blocks with no time limit, first until n connections are registered, then until every
    // registered one reports connected.
    void WaitClients(std::size_t n) {
        while (manager->ConnectionCount() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const auto& c : manager->Connections()) {
            while (!c->IsConnected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    RobotMaster robot;
    Control::ControllerPort& port = robot.Port();
    ProjectLinks::StoredCloudSettings cloud;
    std::unique_ptr<ComServerManager> manager;
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The main loop's fan-out every 25 ms.
struct FanOut {
    // Calls the same three manager steps with a default RobotState, then sleeps 25 ms, so a pass
    // lasts 25 ms plus the steps' own time. This repeats until the destructor clears running and
    // joins.
    explicit FanOut(ComServerManager& m) : manager(m) {
        thread = std::thread([this] {
            DataTypes::RobotState state;
            while (running.load()) {
                manager.CallSetCurrentPos(state);
                manager.CallPublishData();
                manager.CallSendServerMessage();
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        });
    }
    ~FanOut() {
        running = false;
        thread.join();
    }
    ComServerManager& manager;
    std::atomic<bool> running{true};
    std::thread thread;
};

// GetVersion round trips from one client while the fan-out sends status telegrams to it
// and to four others; with stalled set, one of the four reads nothing at all.
void GetVersionRoundTrips(benchmark::State& state, bool stalled) {
    Server server;
    const int client = TestSupport::ConnectLoopback(server.manager->GetPort());
    std::vector<std::unique_ptr<Reader>> others;
    // Both cases have five clients: the timed client plus four readers, or the timed client plus
    // three readers and one connection that never reads.
    const int reading = stalled ? 3 : 4;
    for (int i = 0; i < reading; ++i) others.push_back(std::make_unique<Reader>(server.manager->GetPort(), "STATUS"));
    const int silent = stalled ? TestSupport::ConnectLoopback(server.manager->GetPort()) : -1;
    if (silent >= 0) {
        // A small window: its buffers are full within the first second.
        const int small = 4096;
        ::setsockopt(silent, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    // Timing starts only once all five clients are connected and the fan-out thread is running.
    server.WaitClients(5);
    FanOut fanOut(*server.manager);
    const std::string request = "HVPSTART 1 CMD GetVersion HVPEND";
    std::vector<double> us;
    std::string pending;
    char buffer[65536];
    for (auto _ : state) {
        const auto start = Clock::now();
        TestSupport::SendAll(client, request);
        // Reads until the reply text appears; a closed or failed receive also ends the wait, and
        // the time is still recorded. The 12 bytes erased with the match are the length of "INFO
        // Version", and what follows carries into the next iteration. Otherwise only the last 64
        // bytes are kept, so a reply split between two reads is still found.
        for (;;) {
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            const std::size_t at = pending.find("INFO Version");
            if (at != std::string::npos) {
                pending.erase(0, at + 12);
                break;
            }
            if (pending.size() > 64) pending.erase(0, pending.size() - 64);
        }
        us.push_back(Micros(Clock::now() - start));
    }
    BenchSupport::ReportPercentiles(state, us);
    // Shows how many connections the manager still holds after the run; fewer than five means one
    // was dropped during it.
    state.counters["clients_left"] = static_cast<double>(server.manager->ConnectionCount());
    ::close(client);
    if (silent >= 0) ::close(silent);
}

void BM_GetVersionRoundTripWithStatusToFiveClients(benchmark::State& state) { GetVersionRoundTrips(state, false); }
void BM_GetVersionRoundTripOneClientStalled(benchmark::State& state) { GetVersionRoundTrips(state, true); }
BENCHMARK(BM_GetVersionRoundTripWithStatusToFiveClients)->Iterations(4000)->UseRealTime();
BENCHMARK(BM_GetVersionRoundTripOneClientStalled)->Iterations(20000)->UseRealTime();

void FanOutCost(benchmark::State& state, bool oneStalled) {
    Server server;
    std::vector<std::unique_ptr<Reader>> readers;
    // Again five clients in both cases: five readers, or four readers plus one connection with a
    // 4096-byte receive buffer that never reads.
    const int reading = oneStalled ? 4 : 5;
    for (int i = 0; i < reading; ++i) readers.push_back(std::make_unique<Reader>(server.manager->GetPort(), "STATUS"));
    int stalled = -1;
    if (oneStalled) {
        stalled = TestSupport::ConnectLoopback(server.manager->GetPort());
        const int small = 4096;
        ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    server.WaitClients(5);
    DataTypes::RobotState robotState;
    std::vector<double> us;
    // Only CallSetCurrentPos and CallPublishData are timed, not CallSendServerMessage. The 500 µs
    // pause counts in the benchmark's own timing but not in the samples.
    for (auto _ : state) {
        const auto start = Clock::now();
        server.manager->CallSetCurrentPos(robotState);
        server.manager->CallPublishData();
        us.push_back(Micros(Clock::now() - start));
        // A 25 ms pass is not needed for the cost; a short pause keeps the readers level.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    BenchSupport::ReportPercentiles(state, us);
    state.counters["clients_left"] = static_cast<double>(server.manager->ConnectionCount());
    if (stalled >= 0) ::close(stalled);
}

void BM_FanOutFiveClients(benchmark::State& state) { FanOutCost(state, false); }
void BM_FanOutFiveClientsOneStalled(benchmark::State& state) { FanOutCost(state, true); }
BENCHMARK(BM_FanOutFiveClients)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_FanOutFiveClientsOneStalled)->Iterations(5000)->UseRealTime();

enum class Producer { Event, Variable, BridgeFrame };

void ProducerCost(benchmark::State& state, Producer kind) {
    Server server;
    std::vector<std::unique_ptr<Reader>> readers;
    // Each reader counts whole frames by their HVPEND marker.
    for (int i = 0; i < 5; ++i) readers.push_back(std::make_unique<Reader>(server.manager->GetPort(), "HVPEND"));
    server.WaitClients(5);
    // The bridge case switches the operating mode to CAN bridge for the run, and it is set back to
    // normal afterwards.
    if (kind == Producer::BridgeFrame) LogSingleton::instance()->set_opMode(OPMODE_CAN_BRIDGE);
    const Programs::MemoryPosition variable("counter", 5.0, false);
    const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    IPO& ipo = server.robot.GetProgramControl().Main();
    std::vector<double> us;
    int i = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        switch (kind) {
            // Each event carries a new number, 1, 2, 3 and so on, from i.
            case Producer::Event: ipo.SendHVPServerCallback(HVP_EVENT_ACK, ++i, 0, ""); break;
            case Producer::Variable: ComServerManager::VariableChangedCallback(variable); break;
            case Producer::BridgeFrame: ComServerManager::CANReceiveCallback(0x123, 8, data, 0, timespec{}); break;
        }
        us.push_back(Micros(Clock::now() - start));
        // The pause lies outside the sampled interval.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
    BenchSupport::ReportPercentiles(state, us);
}

void BM_EventCost(benchmark::State& state) { ProducerCost(state, Producer::Event); }
void BM_VariableChangeCost(benchmark::State& state) { ProducerCost(state, Producer::Variable); }
void BM_BridgeFrameCost(benchmark::State& state) { ProducerCost(state, Producer::BridgeFrame); }
BENCHMARK(BM_EventCost)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_VariableChangeCost)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_BridgeFrameCost)->Iterations(10000)->UseRealTime();

// 8,000 frames a second for two seconds from the CAN reader's side to a reading owner.
void BM_BridgeEightThousandFramesPerSecond(benchmark::State& state) {
    Server server;
    Reader owner(server.manager->GetPort());
    server.WaitClients(1);
    const std::string switchOn = "HVPSTART 1 CANBridge SwitchOn HVPEND";
    // SwitchOn goes out on the owner's own connection. The wait that follows has no time limit and
    // ends when the operating mode reads CAN bridge.
    TestSupport::SendAll(owner.fd, switchOn);
    while (LogSingleton::instance()->get_opMode() != OPMODE_CAN_BRIDGE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const int frames = 16000;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < frames; ++i) {
            // Sends follow an absolute schedule from start, 125 µs apart, so 16000 frames span 2 s
            // at 8000 a second. A late send makes the next ones go out at once instead of shifting
            // all later ones. Identifiers cycle through 0x100..0x1FF.
            std::this_thread::sleep_until(start + std::chrono::microseconds(125) * i);
            ComServerManager::CANReceiveCallback(0x100 + (i & 0xFF), 8, data, 0, timespec{});
        }
        // Gives the owner up to 5 s to count every frame; anything still uncounted is reported as
        // lost.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (owner.counted.load() < frames && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    state.counters["sent"] = frames;
    state.counters["received"] = static_cast<double>(owner.counted.load());
    state.counters["lost"] = static_cast<double>(frames - owner.counted.load());
    // Switching off and waiting until the mode leaves CAN bridge leaves the process in its usual
    // mode after this benchmark.
    const std::string switchOff = "HVPSTART 2 CANBridge SwitchOff HVPEND";
    TestSupport::SendAll(owner.fd, switchOff);
    while (LogSingleton::instance()->get_opMode() == OPMODE_CAN_BRIDGE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
BENCHMARK(BM_BridgeEightThousandFramesPerSecond)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
