// Loaded commands as the planners reach them: through the interpreter's command access.

#include "IpoTestSupport.h"

#include "program/CommandCircular.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Each test gets a fresh memory and interpreter; the fixture robot is set before the interpreter
// is built on that memory.
class PlannerAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        IpoTest::SetFixtureRobot();
        ipo = IpoTest::MakeIpo(&mem.memory);
    }

    // Wraps the elements in a Program root, writes and loads planner.xml, and returns the commands
    // of the first loaded program. A failed load is only EXPECTed, so an empty list comes back and
    // the caller's size ASSERT then ends the test.
    std::vector<std::shared_ptr<Command>> Load(const std::string& elements) {
        IpoTest::WriteProgram("planner.xml", "<Program>" + elements + "</Program>");
        EXPECT_EQ(ipo->LoadProgramSynchronous("planner.xml", true), 0);
        const std::vector<RobotProgram> loaded = ipo->CopyPrograms();
        return loaded.empty() ? std::vector<std::shared_ptr<Command>>{} : loaded[0].commands;
    }

    IpoTest::Memory mem;
    std::unique_ptr<IPO> ipo;
};

TEST_F(PlannerAccessTest, GetCircleGivesTheCircleOfACircularOnly) {
    const auto cmds =
        Load("<Circular Nr=\"1\" vel=\"50\" acc=\"40\" smooth=\"0\" useAngle=\"false\" angle=\"0\" "
             "Source=\"numerical\" p1x=\"10\" p1y=\"10\" p1z=\"0\" p2x=\"20\" p2y=\"0\" p2z=\"0\" a=\"0\" b=\"0\" "
             "c=\"0\" e1=\"0\" e2=\"0\" e3=\"0\" AbortCondition=\"false\"/>"
             "<Joint Nr=\"2\" a1=\"5\" velPercent=\"50\" AbortCondition=\"false\"/>");
    ASSERT_EQ(cmds.size(), 2u);
    const IpoCommandAccess ipoAccess;
    // Calls go through the PathCommandAccess base reference, the view of a command that the
    // planners have.
    const PathCommandAccess& access = ipoAccess;
    DataTypes::RobotState current;
    DataTypes::RobotState target;
    float vc = 0, vj = 0, acc = 0, smooth = 0;
    // The circular's end point p2 gives the target: its x of 20 lands in the pose's translation
    // column, and vel 50 comes back as vc.
    access.GetTargetPosition(*cmds[0], &current, &target, vc, vj, acc, smooth);
    const CircleParameters* circle = access.GetCircle(*cmds[0]);
    ASSERT_NE(circle, nullptr);
    // The access hands out the command's own circle object, not a copy of it.
    EXPECT_EQ(circle, static_cast<const CommandCircular&>(*cmds[0]).circle.get());
    EXPECT_FLOAT_EQ(vc, 50.0f);
    EXPECT_NEAR(target.pose(0, 3), 20.0f, 1e-3f);
    EXPECT_EQ(access.GetCircle(*cmds[1]), nullptr);

    // Pins the type codes the loader gives a circular and a joint command.
    EXPECT_EQ(access.GetCommandType(*cmds[0]), 1);
    EXPECT_EQ(access.GetCommandType(*cmds[1]), 0);
    EXPECT_EQ(access.GetClassName(*cmds[1]), "CommandJoint");
    const PathCommandMotion motion = access.GetMotion(*cmds[1]);
    EXPECT_FLOAT_EQ(motion.velJointPercent, 50.0f);
    // The joint element sets no acc or smooth, so the motion must carry whatever values the
    // command itself holds.
    EXPECT_FLOAT_EQ(motion.accPercent, cmds[1]->accPercent);
    EXPECT_FLOAT_EQ(motion.smoothPercent, cmds[1]->smoothPercent);
}

TEST_F(PlannerAccessTest, ALoadedJointPlannedByTheJointGeneratorReachesItsTarget) {
    const auto cmds = Load("<Joint Nr=\"1\" a1=\"10\" a2=\"-20\" a3=\"5\" a6=\"30\" e1=\"7\" velPercent=\"80\" "
                           "acc=\"50\" smooth=\"0\" AbortCondition=\"false\"/>");
    ASSERT_EQ(cmds.size(), 1u);
    PathGenerator& gen = *ipo->GetPathGenerator();
    DataTypes::RobotState start;
    gen.SetFirstCmd(cmds[0], &start, 0, cmds[0]->nextSuccessor);
    gen.ComputePathStartThread();
    // Waits for either a path or the planner thread ending; the next ASSERT tells success apart
    // from a thread that stopped without a path.
    ASSERT_TRUE(IpoTest::WaitFor([&] { return gen.IsPathAvailable() || !gen.IsThreadRunning(); }));
    ASSERT_TRUE(gen.IsPathAvailable());
    ASSERT_EQ(gen.GetResult(), 0);

    float joints[9] = {};
    int index = -1;
    int result = -1;
    long t = 0;
    // Samples the plan at t = 0, 10000, 20000, and so on, until GetJointPosition returns anything
    // other than -1, giving up after 100000 samples.
    for (int cycle = 0; cycle < 100000 && result == -1; ++cycle, t += 10000) {
        result = gen.GetJointPosition(t, joints, &index);
    }
    EXPECT_EQ(result, -2);  // the successor of the last (only) command
    // Axes a1..a6 fill slots 0..5 and e1 fills slot 6: the values 10, -20, 5, 30 and 7 land there,
    // and the axes the element leaves unset stay at 0.
    const float expected[9] = {10, -20, 5, 0, 0, 30, 7, 0, 0};
    for (int j = 0; j < 9; ++j) EXPECT_NEAR(joints[j], expected[j], 1e-3f) << j;
}

}  // namespace
