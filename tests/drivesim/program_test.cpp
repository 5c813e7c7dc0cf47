// The belvanto-drivesim program on a hub of the test's own.

#include "SimBus.h"
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace DriveSimTest {
namespace {

constexpr auto kExitTimeout = std::chrono::milliseconds(10000);

// A child process of the simulator program; killed when still running at the end.
class Program {
public:
    // withInput: its stdin is a pipe the test types into (Type), else it reads nothing.
    Program(std::vector<std::string> args, std::vector<std::string> environment, bool withInput = false) {
        // The program path is inserted as argv[0] ahead of the test's arguments.
        args.insert(args.begin(), BELVANTO_DRIVESIM_PROGRAM);
        const TestSupport::ProgramArgv program(args);
        // envp points into the by-value environment parameter, which outlives the spawn. The child
        // gets exactly these entries and none of the test's own environment.
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The program's output is discarded; the tests judge it only by its frames and its exit
        // status.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        int input[2] = {-1, -1};
        // The child gets the pipe's read end as stdin and closes its copy of the write end, so it
        // sees end of input once the test closes inputFd. If the pipe cannot be made, inputFd
        // stays -1 and Type returns false.
        if (withInput && pipe(input) == 0) {
            posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
            posix_spawn_file_actions_addclose(&actions, input[1]);
        }
        started = posix_spawn(&pid, program.Path(), &actions, nullptr, program.Argv(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        // The parent keeps only the write end of the pipe.
        if (input[0] >= 0) close(input[0]);
        inputFd = input[1];
    }

    // Closing the input first lets the child see end of input. A child still running is killed and
    // reaped, so it does not outlive the test.
    ~Program() {
        if (inputFd >= 0) close(inputFd);
        if (started && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    bool Started() const { return started; }
    bool Type(const std::string& line) {
        return inputFd >= 0 && write(inputFd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    void Signal(int number) { kill(pid, number); }

    // Exit status, or -1 when the program is still running after the time-out.
    int Wait(std::chrono::milliseconds timeout = kExitTimeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

private:
    pid_t pid = -1;
    int inputFd = -1;
    bool started = false;
    bool exited = false;
};

class ProgramTest : public SimBusTest {
protected:
    // Writes Data/Robots/<protocol>.xml under the temporary root, with two joints, IDs 16 and 32
    // (0x10 and 0x20), and returns its path.
    std::string RobotFile(const std::string& protocol) {
        return root.WriteFile("Data/Robots/" + protocol + ".xml",
                              "<Robot><BusConfiguration Protocol=\"" + protocol +
                                  "\" CycleTimeMS=\"4\" GapMS=\"0\"><Joints NrOfJoints=\"2\"/>"
                                  "<Joint0 ID=\"16\" GearScale=\"190\" GearZero=\"0\"/>"
                                  "<Joint1 ID=\"32\" GearScale=\"190\" GearZero=\"0\"/>"
                                  "</BusConfiguration></Robot>");
    }

    // Polls every 2 ms until the hub counts at least the given number of endpoints, or the 10 s
    // timeout passes. The tests call it before their first frame.
    bool WaitForEndpoints(int count) {
        const auto end = std::chrono::steady_clock::now() + kExitTimeout;
        while (hub.EndpointCount() < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return hub.EndpointCount() >= count;
    }

    TestSupport::TempDataRoot root;
};

TEST_F(ProgramTest, PlaysTheModulesOfTheRobotFileUntilTerminated) {
    // Modules come from the robot file (0x10 and 0x20) and from --joint 0x70; each powers up
    // disabled at position 0. The --dio module answers with eight zero bytes, a frame follows on
    // 0x006, and SIGUSR1 produces two frames on 0x0FF.
    Program program({RobotFile("JXRCANV2"), "--dio", "0x50", "--joint", "0x70"},
                    {std::string("BELVANTO_CAN_HUB=") + socketPath});
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(WaitForEndpoints(2));

    for (int id : {0x10, 0x20, 0x70}) {
        SCOPED_TRACE(id);
        can_frame answer = Exchange(id, PositionSetPoint(1234, 1));
        EXPECT_EQ(0x04, answer.data[0]) << "modules power up disabled";
        EXPECT_EQ(0, AnswerPosition(answer));
    }
    EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 0, 0, 0}), Data(Exchange(0x50, {0x14, 0, 0, 0, 0, 0, 1, 0x03})));
    auto board = Next(0x006);
    ASSERT_TRUE(board.has_value());
    EXPECT_EQ(Bytes({0x00, 0x00, 0x09, 0x60, 0x0C, 0xE4, 0x80, 0x80}), Data(*board));

    program.Signal(SIGUSR1);
    auto stage1 = Next(0x0FF);
    auto stage2 = Next(0x0FF);
    ASSERT_TRUE(stage1.has_value() && stage2.has_value());
    EXPECT_EQ(0x0C, stage1->data[1]);
    EXPECT_EQ(0x29, stage2->data[1]);

    program.Signal(SIGTERM);
    EXPECT_EQ(0, program.Wait());
}

// The faults reach the modules from stdin: "drift ID COUNTS" reads 5 counts further off with
// every answer of a module that stands where it is.
TEST_F(ProgramTest, TakesItsFaultsFromStdin) {
    Program program({RobotFile("JXRCANV2")}, {std::string("BELVANTO_CAN_HUB=") + socketPath}, true);
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(WaitForEndpoints(2));
    ASSERT_TRUE(program.Type("drift 16 5\n"));
    std::int32_t reported = 0;
    // Stdin is handled while frames flow, so set-points are exchanged until the drift shows. By
    // then several answers may already have drifted, so the reading is only known to be a positive
    // multiple of 5.
    for (const auto end = std::chrono::steady_clock::now() + kExitTimeout;
         reported == 0 && std::chrono::steady_clock::now() < end;) {
        reported = AnswerPosition(Exchange(0x10, PositionSetPoint(0, 1)));
    }
    EXPECT_GT(reported, 0);
    EXPECT_EQ(0, reported % 5);
    EXPECT_EQ(reported + 5, AnswerPosition(Exchange(0x10, PositionSetPoint(0, 2)))) << "5 more an answer";
    EXPECT_EQ(0, AnswerPosition(Exchange(0x20, PositionSetPoint(0, 1)))) << "the other module reads true";
    program.Signal(SIGTERM);
    EXPECT_EQ(0, program.Wait());
}

TEST_F(ProgramTest, ReadsTheRobotFileFromTheEnvironmentAndPlaysTheFirstGeneration) {
    // No robot file is given as an argument; it is taken from BELVANTO_DRIVESIM_ROBOT, and the
    // JXRCAN protocol gives the first-generation frames checked below.
    Program program({"--no-main-dio"}, {std::string("BELVANTO_CAN_HUB=") + socketPath,
                                        "BELVANTO_DRIVESIM_ROBOT=" + RobotFile("JXRCAN")});
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(WaitForEndpoints(2));
    can_frame answer = Exchange(0x20, {0x04, 128, 0x7E, 0x00, 5, 0});
    EXPECT_EQ(Bytes({0x04, 127, 0x00, 0x00, 0, 0, 0, 0}), Data(answer));
    program.Signal(SIGINT);
    EXPECT_EQ(0, program.Wait());
}

TEST_F(ProgramTest, RefusesToRunWithoutItsInputs) {
    const std::string hubEnv = "BELVANTO_CAN_HUB=" + socketPath;
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        int status;
    } cases[] = {
        {"no hub", {RobotFile("JXRCANV2")}, {}, 2},
        {"no robot file", {}, {hubEnv}, 2},
        {"unknown option", {RobotFile("JXRCANV2"), "--fast"}, {hubEnv}, 2},
        {"bad DIO ID", {RobotFile("JXRCANV2"), "--dio", "0x800"}, {hubEnv}, 2},
        {"DIO on a joint's ID", {RobotFile("JXRCANV2"), "--dio", "16"}, {hubEnv}, 2},
        {"never referencing a module not there", {RobotFile("JXRCANV2"), "--reference-never", "0x70"}, {hubEnv}, 2},
        {"CANopen robot", {RobotFile("CANopen")}, {hubEnv}, 2},
        {"missing robot file", {root.Path() + "/none.xml"}, {hubEnv}, 2},
        {"hub not there", {RobotFile("JXRCANV2")}, {"BELVANTO_CAN_HUB=" + socketPath + ".none"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Program program(c.args, c.environment);
        ASSERT_TRUE(program.Started());
        EXPECT_EQ(c.status, program.Wait());
    }
}

TEST_F(ProgramTest, EndsWhenTheHubGoesAway) {
    Program program({RobotFile("JXRCANV3")}, {std::string("BELVANTO_CAN_HUB=") + socketPath});
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(WaitForEndpoints(2));
    // Stopping the hub ends the program with status 1.
    hub.Stop();
    EXPECT_EQ(1, program.Wait());
}

}  // namespace
}  // namespace DriveSimTest
