// File upload and teach-in over the HVP server while the robot loop runs: a 5,000-line
// (200 KB) program upload on loopback, from its first frame to the clients' "uploaded"
// message, and 1,000 PROG lines sent back to back, to the last PROGACK. Beside each, the
// robot loop's longest cycle (10 ms cycles, timing mode 2, six-axis arm on a recording
// protocol) against idle windows of about the same length before each run. Reported as
// counters: finish time p50 / p99 / max (ms) and the loop's longest cycle idle / during (ms).
#include "../tests/control/recording_protocol.h"
#include "BenchSupport.h"
#include "control/port/ProjectInterfaces.h"
#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "remote/ComServerManager.h"
#include "testsupport/LoopbackSocket.h"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Stored into the config before FinishInit, so the loop runs 10 ms cycles for the whole process.
constexpr int kCycleMs = 10;
// The expected finish message at Expect spells out "5000 lines", so changing this count means
// changing that string too.
constexpr int kUploadLines = 5000;
// The number of PROG frames sent per run, and the number of PROGACK frames WaitCount must see.
constexpr int kProgLines = 1000;

// Reads the client's frames on its own thread and counts those that hold a marker.
struct Reader {
    // Takes over the connected socket; the destructor closes it. Frames are split on "HVPEND\n",
    // and any bytes after the last terminator stay in pending until the next recv completes them.
    explicit Reader(int socket) : fd(socket) {
        thread = std::thread([this] {
            std::string pending;
            char buffer[65536];
            while (running.load()) {
                pollfd p{fd, POLLIN, 0};
                // The 20 ms timeout lets the loop see running turn false within about 20 ms even
                // when nothing arrives; a timeout or poll error just loops.
                if (::poll(&p, 1, 20) <= 0) continue;
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                // A closed peer (0) or a recv error ends the thread; the destructor still joins
                // it.
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
                std::size_t end;
                while ((end = pending.find("HVPEND\n")) != std::string::npos) {
                    const std::string frame = pending.substr(0, end);
                    // Drops the frame together with its 7-byte terminator.
                    pending.erase(0, end + 7);
                    std::lock_guard<std::mutex> lock(mutex);
                    // An empty marker counts nothing, so frames arriving before the first Expect
                    // are ignored.
                    if (!marker.empty() && frame.find(marker) != std::string::npos) ++count;
                }
            }
        });
    }
    // The thread is joined before the fd is closed, so it never polls a closed descriptor.
    ~Reader() {
        running.store(false);
        thread.join();
        ::close(fd);
    }
    // Must be called before the frames are sent: count restarts at 0, and only frames that arrive
    // after this are matched.
    void Expect(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        marker = what;
        count = 0;
    }
    int Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }

    int fd;
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::string marker;
    int count = 0;
    std::thread thread;
};

// One robot master with a six-axis arm, an HVP server on a loopback port, one client Reader, and a
// thread that does the main loop's fan-out; shared by both benchmarks.
struct Rig {
    Rig() {
        std::filesystem::create_directories(folder.Path() + "/Data/Programs");

        auto arm = std::make_unique<RobotKinematicSixAxis>();
        arm->Init("arm", "StandardSixAxisPlus", std::string(BELVANTO_FIXTURES_DIR) + "/kinematics/sixaxis/robot_default.xml", 0);
        master.Core().Devices().kinematic = std::move(arm);
        auto protocol = std::make_unique<ControlTest::RecordingProtocol>(master.Core().Devices().kinematic.get());
        protocol->RecordCycleCalls(false);
        master.SetHardwareProtocol(std::move(protocol));
        for (IPO* ipo : {&master.GetProgramControl().Main(), &master.GetProgramControl().Logic(), &master.GetProgramControl().MoveTo()}) {
            ipo->InitPathGen(PATHGEN_JOINT, 100.0f, 10.0f, 3);
        }
        // Cycle time and timing mode are set before FinishInit.
        master.Core().Config().CycleTimeMS.store(kCycleMs);
        master.Core().Config().TimingMode.store(2);
        master.FinishInit();

        // The actual listening port is read back through GetPort once WaitListening returns, and
        // only then does the client connect.
        manager = std::make_unique<ComServerManager>(0);
        manager->Init(controller, nullptr, &cloud);
        manager->Start();
        manager->WaitListening(10000);
        reader = std::make_unique<Reader>(TestSupport::ConnectLoopback(manager->GetPort()));
        // The main loop's fan-out, every 25 ms: status to the client and the server messages.
        fanOut = std::thread([this] {
            while (fanOutRunning.load()) {
                manager->CallSetCurrentPos(master.Core().GetRobotState());
                manager->CallPublishData();
                manager->CallSendServerMessage();
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Stopped in reverse dependency order: the fan-out thread first because it calls the manager,
    // then the client, then the server, and the robot loop last.
    ~Rig() {
        fanOutRunning.store(false);
        fanOut.join();
        reader.reset();
        manager->Stop();
        manager.reset();
        master.StopMainLoop();
    }

    // The loop's longest cycle (ms) while work runs.
    double LongestCycleDuring(const std::function<void()>& work) {
        master.Core().Figures().ResetExtremes();
        work();
        return master.Core().Figures().MaxCycleTime() / 1000.0;
    }

    BenchSupport::BenchFolder folder{"uploadbench"};  // first: removed last
    RobotMaster master;
    Control::ControllerPort& controller = master.Port();
    ProjectLinks::StoredCloudSettings cloud;
    std::unique_ptr<ComServerManager> manager;
    std::unique_ptr<Reader> reader;
    std::atomic<bool> fanOutRunning{true};
    std::thread fanOut;
};

// A function-local static: built by the first benchmark that runs, reused by the second on the
// same connection and master, and destroyed at process exit.
Rig& TheRig() {
    static Rig rig;
    return rig;
}

// Polls every 200 µs, so a measured finish time can run up to about 0.2 ms late. Returns false
// once timeoutMs passes without count being reached.
bool WaitCount(Reader& reader, int count, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (reader.Count() >= count) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// idle and during are maxima over all iterations; only finish is reported as percentiles.
void Report(benchmark::State& state, std::vector<double>& finish, double idle, double during) {
    BenchSupport::ReportPercentiles(state, finish, "finish_", "ms");
    state.counters["loop_max_idle_ms"] = idle;
    state.counters["loop_max_during_ms"] = during;
}

void BM_Upload5000Lines(benchmark::State& state) {
    Rig& rig = TheRig();
    // 40-byte lines: 200 KB.
    std::string frames;
    // All frames are concatenated into one string, so each run is a single SendAll.
    frames += "HVPSTART 1 CMD UploadFileInit Programs/bench.xml " + std::to_string(kUploadLines) + " HVPEND";
    for (int i = 0; i < kUploadLines; ++i) {
        std::string line = "  <Wait Nr=\"" + std::to_string(i) + "\" Type=\"Time\" Seconds=\"0\"/>";
        // Forces every line to 39 characters, so the upload size does not depend on how many
        // digits i has.
        line.resize(39, ' ');
        frames += "HVPSTART " + std::to_string(i + 2) + " CMD UploadFileLine " + line + " HVPEND";
    }
    frames += "HVPSTART 9 CMD UploadFileFinish HVPEND";
    std::vector<double> finish;
    double idle = 0.0;
    double during = 0.0;
    for (auto _ : state) {
        // An idle window of about the same length before each run: the machine's own jitter.
        idle = std::max(idle, rig.LongestCycleDuring([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }));
        rig.reader->Expect("MESSAGE Programs/bench.xml uploaded, 5000 lines");
        during = std::max(during, rig.LongestCycleDuring([&] {
            const auto start = Clock::now();
            TestSupport::SendAll(rig.reader->fd, frames);
            if (!WaitCount(*rig.reader, 1, 20000)) state.SkipWithError("no finish message");
            finish.push_back(Ms(Clock::now() - start));
        }));
    }
    Report(state, finish, idle, during);
}
// UseRealTime, because the work is mostly waiting on the server and reader threads rather than
// using this thread's CPU.
BENCHMARK(BM_Upload5000Lines)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ThousandProgLines(benchmark::State& state) {
    Rig& rig = TheRig();
    std::string frames;
    // Frames are numbered 0 to 999, each holding a WAIT 10 line.
    for (int i = 0; i < kProgLines; ++i) {
        frames += "HVPSTART " + std::to_string(i) + " PROG " + std::to_string(i) + " WAIT 10 HVPEND";
    }
    std::vector<double> finish;
    double idle = 0.0;
    double during = 0.0;
    for (auto _ : state) {
        idle = std::max(idle, rig.LongestCycleDuring([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }));
        // Clears the main program before each run, so every iteration's 1000 lines go into an
        // empty program.
        rig.master.GetProgramControl().Main().DeleteAll();
        // One PROGACK frame is expected per PROG line.
        rig.reader->Expect("PROGACK ");
        during = std::max(during, rig.LongestCycleDuring([&] {
            const auto start = Clock::now();
            TestSupport::SendAll(rig.reader->fd, frames);
            if (!WaitCount(*rig.reader, kProgLines, 20000)) state.SkipWithError("PROGACKs missing");
            finish.push_back(Ms(Clock::now() - start));
        }));
    }
    Report(state, finish, idle, during);
}
BENCHMARK(BM_ThousandProgLines)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs both registered benchmarks.
BENCHMARK_MAIN();
