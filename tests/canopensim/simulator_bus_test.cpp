// The simulator on the virtual bus: boot-up, answers, records, injected frames, and the
// program.

#include "canopensim/CanopenSimulator.h"
#include "platform/CanSocket.h"
#include "platform/VirtualCanHub.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
// Upper bound for every wait on the bus in these tests: 3 s.
constexpr auto kTimeout = std::chrono::milliseconds(3000);

class SimulatorBusTest : public ::testing::Test {
protected:
    // The hub listens on a socket in the working directory, and the master joins it as can0. Setup
    // waits until the hub counts that single endpoint before any test sends.
    void SetUp() override {
        socketPath = (std::filesystem::current_path() / "canopen.sock").string();
        ASSERT_EQ(0, hub.Start(socketPath)) << hub.ErrorText();
        master.SetBackend(Platform::CanSocket::Backend::VirtualHub, socketPath);
        ASSERT_EQ(0, master.Open("can0"));
        WaitEndpoints(1);
    }
    // The simulator and the master leave before the hub they connect through stops.
    void TearDown() override {
        sim.Stop();
        master.Close();
        hub.Stop();
    }
    // Polls every 1 ms until the hub counts the given endpoints or kTimeout passes. The ASSERT
    // then fails the test on a time-out.
    void WaitEndpoints(int count) {
        const auto end = std::chrono::steady_clock::now() + kTimeout;
        while (hub.EndpointCount() < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(count, hub.EndpointCount());
    }
    // An empty vector sends a zero-length frame, as for SYNC 0x080 below.
    void Send(int id, const Bytes& data) {
        can_frame frame{};
        frame.can_id = static_cast<canid_t>(id);
        frame.can_dlc = static_cast<__u8>(data.size());
        std::copy(data.begin(), data.end(), frame.data);
        ASSERT_EQ(0, master.Write(frame));
    }
    // The next frame on `id`, skipping others; false on time-out.
    bool Expect(int id, can_frame* frame) {
        const auto end = std::chrono::steady_clock::now() + kTimeout;
        while (std::chrono::steady_clock::now() < end) {
            // Each 20 ms wait lets the loop recheck the deadline. Frames on other ids are read and
            // dropped, so later calls never see them.
            if (master.WaitReadable(20) > 0 && master.Read(frame) > 0 && int(frame->can_id) == id) {
                return true;
            }
        }
        return false;
    }

    std::string socketPath;
    Platform::VirtualCanHub hub;
    Platform::CanSocket master;
    CanopenSim::CanopenSimulator sim;
};

// A second module on 0x21 fails with an error mentioning "taken", and node 128 is refused. After
// Start each node sends its boot-up on 0x700 + id with byte 0x00.
TEST_F(SimulatorBusTest, NodesBootAnswerAndEveryWriteIsRecorded) {
    CanopenSim::DriveConfig drive;
    drive.nodeId = 1;
    drive.firmware = "FIR-v1650";
    ASSERT_TRUE(sim.AddDrive(drive));
    CanopenSim::IoConfig io;
    io.nodeId = 0x21;
    ASSERT_TRUE(sim.AddIoModule(io));
    std::string error;
    EXPECT_FALSE(sim.AddIoModule(io, &error));
    EXPECT_NE(std::string::npos, error.find("taken"));
    drive.nodeId = 128;
    EXPECT_FALSE(sim.AddDrive(drive, &error));
    ASSERT_EQ(0, sim.Start(socketPath));

    can_frame frame{};
    ASSERT_TRUE(Expect(0x701, &frame));
    EXPECT_EQ(Bytes({0x00}), Bytes(frame.data, frame.data + frame.can_dlc));
    ASSERT_TRUE(Expect(0x721, &frame));

    // Upload of 0x100A: sub-index 5 answers with 'v', the fifth character of "FIR-v1650", as first
    // data byte. In the program test sub-index 1 gives 'F'.
    Send(0x601, {0x40, 0x0A, 0x10, 0x05, 0, 0, 0, 0});
    ASSERT_TRUE(Expect(0x581, &frame));
    EXPECT_EQ('v', frame.data[4]) << "5th firmware character";

    // Writes 50 (0x0032) to 0x1017. The 0x60 answer confirms it, then a heartbeat with state byte
    // 0x7F follows.
    Send(0x601, {0x2B, 0x17, 0x10, 0x00, 0x32, 0x00, 0, 0});
    ASSERT_TRUE(Expect(0x581, &frame));
    EXPECT_EQ(0x60, frame.data[0]);
    ASSERT_TRUE(Expect(0x701, &frame)) << "heartbeat every 50 ms";
    EXPECT_EQ(0x7F, frame.data[0]);

    // NMT start for all nodes, a PDO to the IO module and an empty SYNC. WaitUntil is needed
    // because the frames reach the simulator through the hub asynchronously.
    Send(0x000, {0x01, 0x00});
    Send(0x221, {0x01, 0x03});
    Send(0x080, {});
    ASSERT_TRUE(sim.WaitUntil(
        [&] { return sim.AcceptedPdoCount(0x21) == 1 && sim.ReceivedOn(0x080).size() == 1; }, kTimeout));
    CanopenSim::IoSnapshot snapshot;
    ASSERT_TRUE(sim.GetIoModule(0x21, &snapshot));
    // Bytes 0x01, 0x03 are read little-endian as 0x0301.
    EXPECT_EQ(0x0301u, snapshot.outputs);

    // Only the 0x1017 write is recorded for node 1, since uploads are not writes. Node 0x21 got
    // only a PDO.
    const auto writes = sim.SdoWrites(1);
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(0x1017, writes[0].index);
    EXPECT_EQ(2, writes[0].size);
    EXPECT_EQ(50u, writes[0].value);
    EXPECT_TRUE(sim.SdoWrites(0x21).empty());
    ASSERT_EQ(1u, sim.NmtCommands().size());
    EXPECT_EQ(0x01, sim.NmtCommands()[0][0]);
    EXPECT_EQ(1u, sim.PdoWrites(0x21).size());
}

TEST_F(SimulatorBusTest, InjectedEmergenciesAndForeignFramesReachTheMaster) {
    CanopenSim::DriveConfig drive;
    drive.nodeId = 2;
    ASSERT_TRUE(sim.AddDrive(drive));
    ASSERT_EQ(0, sim.Start(socketPath));
    can_frame frame{};
    ASSERT_TRUE(Expect(0x702, &frame));

    // The emergency on 0x080 + 2 carries code 0x2300 little-endian, register 0x03 and the five
    // bytes. It also puts the drive in Fault and adds one history entry.
    ASSERT_TRUE(sim.InjectEmergency(2, 0x2300, 0x03, {2, 0, 0, 0, 1}));
    ASSERT_TRUE(Expect(0x082, &frame));
    EXPECT_EQ(Bytes({0x00, 0x23, 0x03, 2, 0, 0, 0, 1}), Bytes(frame.data, frame.data + 8));
    CanopenSim::DriveSnapshot snapshot;
    ASSERT_TRUE(sim.GetDrive(2, &snapshot));
    EXPECT_EQ(CanopenSim::DriveState::Fault, snapshot.state);
    std::uint32_t count = 0;
    ASSERT_TRUE(sim.ReadObject(2, 0x1003, 0, &count));
    EXPECT_EQ(1u, count);

    // A second master's SDO request, as a test of the controller's alien check needs it.
    const std::uint8_t request[8] = {0x40, 0x41, 0x60, 0, 0, 0, 0, 0};
    // The simulator sends a frame under node 1's request id, and the master receives it as from
    // another master. Id 0x800 is past the 11-bit range and refused, as is an emergency for node
    // 9, which was never added.
    ASSERT_EQ(0, sim.SendFrame(0x601, request, 8));
    ASSERT_TRUE(Expect(0x601, &frame));
    EXPECT_NE(0, sim.SendFrame(0x800, request, 8));
    EXPECT_FALSE(sim.InjectEmergency(9, 0x1000, 1, {}));
}

// The program runs drive 0x0A and IO node 11 from its command line. Its stdin is a pipe so the
// test can feed it fault lines.
TEST_F(SimulatorBusTest, ProgramPlaysTheNodesItIsGivenUntilTerminated) {
    int input[2] = {-1, -1};
    ASSERT_EQ(0, pipe(input));
    const TestSupport::ProgramArgv program({BELVANTO_CANOPENSIM_PROGRAM, "--drive", "0x0A:FIR-v1650", "--io",
                                            "11:1:1", "--homing-ms", "10", "--homing-never", "0x0A"});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // In the child, the pipe's read end becomes stdin and the write end is closed, leaving only
    // the parent holding it. The hub path goes in the environment; exit 127 marks a failed exec.
    if (child == 0) {
        dup2(input[0], 0);
        close(input[1]);
        setenv(Platform::kCanHubEnvironment, socketPath.c_str(), 1);
        execv(program.Path(), program.Argv());
        _exit(127);
    }
    close(input[0]);
    can_frame frame{};
    EXPECT_TRUE(Expect(0x70A, &frame));
    Send(0x60A, {0x40, 0x0A, 0x10, 0x01, 0, 0, 0, 0});
    EXPECT_TRUE(Expect(0x58A, &frame));
    EXPECT_EQ('F', frame.data[4]);
    // The IO module, node 0x0B, answers the upload of 0x6200 sub 0 with 1.
    Send(0x60B, {0x40, 0x00, 0x62, 0x00, 0, 0, 0, 0});
    EXPECT_TRUE(Expect(0x58B, &frame));
    EXPECT_EQ(1, frame.data[4]);

    // The faults reach the nodes from stdin: "drift ID COUNTS" reads 5 counts off after a SYNC.
    const std::string drift = "drift 10 5\n";
    ASSERT_EQ(static_cast<ssize_t>(drift.size()), write(input[1], drift.data(), drift.size()));
    // After NMT start, each round sends a SYNC and reads 0x6064 until its low byte is nonzero,
    // which happens only once the program has read the drift line.
    Send(0x000, {0x01, 0x0A});  // operational: it answers SYNCs
    bool drifted = false;
    const auto driftEnd = std::chrono::steady_clock::now() + kTimeout;
    while (!drifted && std::chrono::steady_clock::now() < driftEnd) {
        Send(0x080, {});
        Send(0x60A, {0x40, 0x64, 0x60, 0x00, 0, 0, 0, 0});
        if (!Expect(0x58A, &frame)) break;
        drifted = frame.data[4] != 0;
        if (drifted) EXPECT_EQ(0, frame.data[4] % 5) << "5 counts a SYNC";
    }
    EXPECT_TRUE(drifted);

    // "silent ID MS" on stdin: the node answers nothing for that long, then again.
    const std::string line = "silent 10 2000\n";
    ASSERT_EQ(static_cast<ssize_t>(line.size()), write(input[1], line.data(), line.size()));
    // The 200 ms pause gives the program time to read the line. Then no answer on 0x58A may arrive
    // for 300 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Send(0x60A, {0x40, 0x0A, 0x10, 0x01, 0, 0, 0, 0});
    bool answered = false;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
         std::chrono::steady_clock::now() < end;) {
        answered = answered || (master.WaitReadable(20) > 0 && master.Read(&frame) > 0 && frame.can_id == 0x58A);
    }
    EXPECT_FALSE(answered);
    const auto until = std::chrono::steady_clock::now() + kTimeout;
    // Requests repeat until the 2000 ms of silence have passed, within kTimeout.
    while (!answered && std::chrono::steady_clock::now() < until) {
        Send(0x60A, {0x40, 0x0A, 0x10, 0x01, 0, 0, 0, 0});
        answered = master.WaitReadable(100) > 0 && master.Read(&frame) > 0 && frame.can_id == 0x58A;
    }
    EXPECT_TRUE(answered);
    // Closing the write end and sending SIGTERM must end the program with exit status 0.
    close(input[1]);
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));

    // Out of range, and a --homing-never that names no drive of the bus.
    for (const auto& bad : {std::make_pair("--drive", "200"), std::make_pair("--io", "200"),
                            std::make_pair("--homing-never", "6")}) {
        const TestSupport::ProgramArgv usageProgram({BELVANTO_CANOPENSIM_PROGRAM, "--drive", "5", bad.first, bad.second});
        const pid_t usage = fork();
        ASSERT_GE(usage, 0);
        if (usage == 0) {
            setenv(Platform::kCanHubEnvironment, socketPath.c_str(), 1);
            execv(usageProgram.Path(), usageProgram.Argv());
            _exit(127);
        }
        ASSERT_EQ(usage, waitpid(usage, &status, 0));
        EXPECT_EQ(2, WEXITSTATUS(status)) << bad.first;
    }
}

}  // namespace
