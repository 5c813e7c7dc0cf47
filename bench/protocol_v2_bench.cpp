// One robot cycle of the maker's protocol version 2 with six joints and GapMS 0:
// SetJoints (six set-point frames out, six answers read back, main DIO and shutdown
// checks) followed by GetJoints, over the virtual CAN bus with a peer that answers every
// set-point like an ideal drive. Reported: time per cycle and heap allocations per cycle
// made by the cycling thread (expected 0 in a steady cycle). Separately, the following-error
// watch's share of a cycle: six joints each sent a set-point and judged on a fresh answer.
#include "core/LogSingleton.h"
#include "core/RobotState.h"
#include "hardware/FollowingErrorWatch.h"
#include "hardware/HardwareProtocolJXRCANV2.h"
#include "platform/CanSocket.h"
#include "platform/VirtualCanHub.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace {

// Counts every operator new call made on the calling thread. Because it is thread_local,
// allocations made on the drive peer's thread or any other thread stay out of the tally that each
// benchmark reads before and after its loop.
thread_local long threadAllocations = 0;

}  // namespace

// Replaces the global allocation for the whole program, so each heap allocation raises the
// counter. A zero-byte request becomes a one-byte malloc, so a distinct non-null pointer comes
// back. A failed malloc throws std::bad_alloc.
void* operator new(std::size_t size) {
    ++threadAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Memory from the replaced operator new comes from malloc, so the plain and the sized delete both
// return it with free; the size argument is ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Six joints on IDs 16 to 96 in steps of 16, all with GearScale 190; only Joint3 has a non-zero
// GearPlay and GearPlayInc.
const char kRobotFile[] =
    "<Robot><BusConfiguration GapMS=\"0\"><Joints NrOfJoints=\"6\"/>"
    "<Joint0 ID=\"16\" GearScale=\"190\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\" CurrentScale=\"1\" CurrentZero=\"0\"/>"
    "<Joint1 ID=\"32\" GearScale=\"190\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\" CurrentScale=\"1\" CurrentZero=\"0\"/>"
    "<Joint2 ID=\"48\" GearScale=\"190\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\" CurrentScale=\"1\" CurrentZero=\"0\"/>"
    "<Joint3 ID=\"64\" GearScale=\"190\" GearZero=\"0\" GearPlay=\"0.2\" GearPlayInc=\"0.01\" CurrentScale=\"1\" CurrentZero=\"0\"/>"
    "<Joint4 ID=\"80\" GearScale=\"190\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\" CurrentScale=\"1\" CurrentZero=\"0\"/>"
    "<Joint5 ID=\"96\" GearScale=\"190\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\" CurrentScale=\"1\" CurrentZero=\"0\"/>"
    "</BusConfiguration><Referencing Mandatory=\"true\"/></Robot>";

// Answers each position set-point with the same position and no error.
class IdealDrives {
public:
    // The socket opens can0 on the virtual hub backend, and a failed open aborts the process. The
    // peer thread then runs until the destructor sets stop.
    explicit IdealDrives(const std::string& hub) : socket(Platform::CanSocket::Backend::VirtualHub, hub) {
        if (socket.Open("can0") != 0) std::abort();
        thread = std::thread([this] {
            while (!stop.load()) {
                // The bounded wait sends the loop back to the stop flag even on a silent bus.
                if (socket.WaitReadable(20) <= 0) continue;
                can_frame in{};
                if (socket.Read(&in) != static_cast<int>(Platform::kCanFrameSize)) continue;
                // Only 8-byte frames whose first byte is 0x14 get an answer; every other frame is
                // dropped unanswered.
                if (in.can_dlc != 8 || in.data[0] != 0x14) continue;
                can_frame out{};
                // The answer goes out on the next identifier, e.g. a frame on 0x10 is answered on
                // 0x11. Bytes 2..5 of the request move to bytes 1..4, byte 7 becomes 0x80, and the
                // rest stay zero.
                out.can_id = in.can_id + 1;
                out.can_dlc = 8;
                out.data[1] = in.data[2];
                out.data[2] = in.data[3];
                out.data[3] = in.data[4];
                out.data[4] = in.data[5];
                out.data[7] = 0x80;
                socket.Write(out);
            }
        });
    }
    // The thread is stopped and joined before the socket it reads is closed; it sees the flag
    // within one WaitReadable period.
    ~IdealDrives() {
        stop.store(true);
        thread.join();
        socket.Close();
    }

private:
    Platform::CanSocket socket;
    std::atomic<bool> stop{false};
    std::thread thread;
};

void BM_SetGetJointsSixJoints(benchmark::State& state) {
    // mkdtemp fills the X's in place; if it fails, /tmp itself is used. The working directory
    // moves there so the log writes into the folder, and at the end it goes back to the previous
    // one.
    char pattern[] = "/tmp/belvanto-protobench-XXXXXX";
    const std::string folder = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    const std::string previous = std::filesystem::current_path().string();
    std::filesystem::current_path(folder);
    LogSingleton::SetStartupWait(std::chrono::milliseconds(0));
    LogSingleton::instance();

    const std::string hubPath = folder + "/bus.sock";
    const std::string robotFile = folder + "/robot.xml";
    std::ofstream(robotFile) << kRobotFile;
    {
        // Hub, drives and protocol live in this block, so all are destroyed before the working
        // directory is restored and the folder removed.
        Platform::VirtualCanHub hub;
        if (hub.Start(hubPath) != 0) {
            state.SkipWithError("hub did not start");
            return;
        }
        // The hub path is put in the environment before the protocol exists and is removed only
        // after protocol and drives are gone.
        setenv(Platform::kCanHubEnvironment, hubPath.c_str(), 1);
        // Argument 1: drives answer every set-point; 0: nobody answers (modules dead).
        std::unique_ptr<IdealDrives> drives;
        if (state.range(0) != 0) drives = std::make_unique<IdealDrives>(hubPath);
        auto protocol = std::make_unique<Hardware::HardwareProtocolJXRCANV2>(nullptr);
        protocol->SetVersion(2);
        protocol->Init("Robot", "JXRPivra4", robotFile);
        protocol->Connect();
        if (!protocol->GetConnectionStatus()) {
            state.SkipWithError("no connection to the virtual bus");
            return;
        }

        DataTypes::RobotState target;
        DataTypes::RobotState measured;
        // Settle: answers present, statuses and flags in their steady state (a change of
        // the referenced flag is logged, and a log line allocates).
        const auto settleEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Runs at least 200 cycles. With drives, it keeps cycling until the motor is enabled and
        // referencing is reported, or 10 s have passed. Without drives, the condition is false
        // after 200, so exactly 200 run.
        for (int i = 0; i < 200 || (drives && !(protocol->GetMotorEnabled() && protocol->IsReferenced()) &&
                                    std::chrono::steady_clock::now() < settleEnd);
             ++i) {
            protocol->SetJoints(target);
            protocol->GetJoints(&measured);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

        long cycles = 0;
        const long allocationsBefore = threadAllocations;
        for (auto _ : state) {
            // t grows 0.001 per cycle and each joint is shifted by its index, so every cycle sends
            // new set-points; at cycle 1000, joint 2 gets sin(3) ≈ 0.141.
            const float t = static_cast<float>(cycles) * 0.001f;
            for (int j = 0; j < 6; ++j) target.jointSet[j] = std::sin(t + static_cast<float>(j));
            protocol->SetJoints(target);
            protocol->GetJoints(&measured);
            benchmark::DoNotOptimize(measured.jointAct[0]);
            ++cycles;
        }
        // Counts only the cycling thread's allocations since the loop began; over 20000 cycles,
        // 20000 allocations would show as 1.0 per cycle.
        const long allocations = threadAllocations - allocationsBefore;
        state.counters["allocs_per_cycle"] = cycles > 0 ? static_cast<double>(allocations) / cycles : 0.0;
        state.counters["frames_per_cycle"] = 6;
        protocol.reset();
        drives.reset();
        unsetenv(Platform::kCanHubEnvironment);
    }
    std::filesystem::current_path(previous);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

BENCHMARK(BM_SetGetJointsSixJoints)->Arg(1)->Arg(0)->Unit(benchmark::kNanosecond)->Iterations(20000);

void BM_FollowingErrorWatchSixJoints(benchmark::State& state) {
    Hardware::FollowingErrorWatch watch;
    // now advances 10000 per cycle. Each answer is stamped 9500 before the current send, i.e. 500
    // after the previous cycle's send, and carries exactly the set-point just sent.
    std::int64_t now = 1000000;
    long cycles = 0;
    int tripped = 0;
    const long allocationsBefore = threadAllocations;
    for (auto _ : state) {
        now += 10000;
        for (int j = 0; j < 6; ++j) {
            const float set = std::sin(static_cast<float>(cycles) * 0.01f + static_cast<float>(j));
            watch.Sent(j, set, now);
            float commanded = 0.0f;
            // tripped counts the answers that Answer reports as true; together with DoNotOptimize
            // it keeps the calls from being dropped.
            tripped += watch.Answer(j, set, now - 9500, 3.0f, &commanded) ? 1 : 0;
        }
        ++cycles;
    }
    benchmark::DoNotOptimize(tripped);
    state.counters["allocs_per_cycle"] =
        cycles > 0 ? static_cast<double>(threadAllocations - allocationsBefore) / cycles : 0.0;
}

BENCHMARK(BM_FollowingErrorWatchSixJoints)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
