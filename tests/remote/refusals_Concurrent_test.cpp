// A refused command reaches the client that asked, as a MESSAGE with the reason after the
// request's own answer: the queued operator codes once the main loop ran them (the main
// loop's step is played here as the application plays it), and the keywords that act at
// once right behind their CMDACK or CMDERROR.

#include "hvp_robot_fixture.h"

#include "control/commands/OperatorCommands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace HvpTest {
namespace {

constexpr int kBrakeOutput = 21;

class HvpRefusalsConcurrent : public HvpRobotFixture {
protected:
    // Every payload of the request, server messages included, up to the answer of a
    // GetVersion sent behind it.
    std::vector<std::string> Answers(const std::string& body) {
        Link& link = *active;
        link.client.ClearReceived();
        EXPECT_TRUE(link.client.Send(5, body));
        EXPECT_TRUE(link.client.Send(999, "CMD GetVersion"));
        EXPECT_TRUE(link.client.WaitFor("INFO Version", kWaitMs).has_value()) << body;
        std::vector<std::string> out;
        const auto& frames = link.client.Received();
        for (std::size_t i = 0; i + 1 < frames.size(); ++i) out.push_back(frames[i].payload);
        return out;
    }
    // The main loop's step for the active client: takes the code it queued, runs it on the
    // robot master and tells the client what it came to.
    void MainLoopPass() {
        const OperatorCommand command = active->server->TakeCommand();
        ASSERT_NE(command.code, 0);
        const Control::CommandResult result =
            ExecuteOperatorCommand(*master, OperatorCommandHooks{}, master->Core().GetRobotState(), command);
        active->server->TellCommandResult(command, result);
    }
    void EngagedBrakeOn(int output) {
        BrakeSettings settings = master->Guard().GetBrakeSettings();
        settings.brakeDOutChannel = output;
        ASSERT_TRUE(master->Guard().SetBrakeSettings(settings));
        ASSERT_FALSE(master->Guard().IsBrakeReleased());
    }
};

// Reset and enable while a program runs: acknowledged when queued, the refusal follows
// within a second of the main loop's pass that ran the code (here at once).
TEST_F(HvpRefusalsConcurrent, QueuedCodesTellTheirRefusalAfterTheAck) {
    const std::string running = " refused: a program or move is running; pause or stop it first";
    const struct {
        const char* body;
        bool programRuns;
        std::string message;
    } cases[] = {
        {"CMD Reset", true, "MESSAGE Reset" + running},
        {"CMD Enable", true, "MESSAGE Enable" + running},
        {"CMD DOUT 21 true", false,
         "MESSAGE DOut 21 is the brake output, only the safety logic sets it: release refused"},
    };
    ASSERT_NO_FATAL_FAILURE(EngagedBrakeOn(kBrakeOutput));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        master->GetProgramControl().Main().SetReplayRunning(c.programRuns);
        EXPECT_EQ(Answers(c.body), std::vector<std::string>{"CMDACK 5"});
        active->client.ClearReceived();
        const auto ran = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(MainLoopPass());
        EXPECT_TRUE(active->client.WaitFor(c.message, 1000).has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - ran, std::chrono::seconds(1));
    }
    master->GetProgramControl().Main().SetReplayRunning(false);
    // A code that is done adds nothing after its acknowledgement.
    EXPECT_EQ(Answers("CMD MotionTypeCartBase"), std::vector<std::string>{"CMDACK 5"});
    active->client.ClearReceived();
    ASSERT_NO_FATAL_FAILURE(MainLoopPass());
    EXPECT_EQ(Answers("CMD GetActive"), std::vector<std::string>{"CMD Active true"});
}

// The keywords that act at once: their usual answer, then the refusal's reason.
TEST_F(HvpRefusalsConcurrent, ImmediateKeywordsTellTheirRefusalBehindTheirAnswer) {
    ASSERT_NO_FATAL_FAILURE(EngagedBrakeOn(kBrakeOutput));
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* body;
        std::vector<std::string> answers;
    } cases[] = {
        {"a move while the brake is engaged", [] {}, "CMD Move Joint 0 0 90 0 90 0 0 0 0 50",
         {"CMDERROR 5 E-Stop detected", "MESSAGE Move Joint requested but brake engaged (DOut 21)"}},
        {"the gripper while a program runs", [this] { master->GetProgramControl().Main().SetReplayRunning(true); },
         "CMD Gripper 40", {"CMDACK 5", "MESSAGE Gripper move refused: a program or move is running"}},
        {"a joint referenced while the e-stop is latched",
         [this] {
             master->GetProgramControl().Main().SetReplayRunning(false);
             master->Core().Safety().Latch();
         },
         "CMD ReferenceSingleJoint 1", {"CMDACK 5", "MESSAGE Reference joint requested but E-Stop detected"}},
        {"a start at a command while the e-stop is latched", [] {}, "CMD StartAt main.xml 2",
         {"CMDERROR 5 invalid command", "MESSAGE StartAt requested but E-Stop detected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(Answers(c.body), c.answers);
    }
    master->Core().Safety().Release();
    EXPECT_TRUE(protocol->CallsNamed("ReferenceSingleJoint").empty());
}

}  // namespace
}  // namespace HvpTest
