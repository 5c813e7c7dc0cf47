// Joint modules of the second generation on the virtual bus, driven by hand-made frames.

#include "SimBus.h"

#include <chrono>
#include <climits>
#include <thread>
#include <vector>

namespace DriveSimTest {
namespace {

// The two joints are 0x10 apart. Each module answers on its ID+1 and sends temperatures on ID+3,
// as the tests below read them, so these IDs never overlap.
constexpr int kJoint = 0x10;
constexpr int kOther = 0x20;

class JointModuleTest : public SimBusTest {};

// The inputs are set to 0x05 before the start. Every answer is then byte 0 error 0, bytes 1 to 4
// the position big-endian, bytes 5 and 6 a zero current, and byte 7 the inputs.
TEST_F(JointModuleTest, PositionSetPointIsTakenAndAnsweredBigEndian) {
    AddJoint(kJoint);
    ASSERT_TRUE(sim.SetInputs(kJoint, 0x05));
    StartSim();
    // These rows cover the edges of the 32-bit position: 0x12345678 becomes 12 34 56 78, -1
    // becomes four 0xFF bytes, and INT_MIN becomes 0x80 followed by zeros. Counter 254 and
    // velocity bytes 0 and 255 must reach the state unchanged.
    const struct {
        std::int32_t position;
        std::uint8_t counter;
        std::uint8_t outputs;
        std::uint8_t velocity;
    } cases[] = {
        {0, 0, 0x00, 128},
        {190, 1, 0x01, 130},
        {0x12345678, 2, 0x80, 255},
        {-1, 254, 0xFF, 0},
        {-17100, 0, 0x0F, 100},
        {INT_MIN, 7, 0x00, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        can_frame answer = Exchange(kJoint, PositionSetPoint(c.position, c.counter, c.outputs, c.velocity));
        Bytes p = BigEndian32(c.position);
        EXPECT_EQ(Bytes({0x00, p[0], p[1], p[2], p[3], 0x00, 0x00, 0x05}), Data(answer));
        DriveSim::ModuleState state = State(kJoint);
        EXPECT_EQ(c.position, state.position);
        EXPECT_EQ(c.counter, state.counter);
        EXPECT_EQ(c.outputs, state.outputs);
        EXPECT_EQ(c.velocity, state.velocityByte);
        // 0x14 is the command byte of these set-point frames, as the short frame below also shows.
        EXPECT_EQ(0x14, state.lastSetPointCommand);
    }
    // Both counters equal the six cases, so no frame was dropped or answered twice.
    EXPECT_EQ(std::size(cases), State(kJoint).setPoints);
    EXPECT_EQ(std::size(cases), State(kJoint).answers);
}

TEST_F(JointModuleTest, ShortOrWrongFramesAreIgnoredWithoutAnswer) {
    // The second argument is the starting position, which the check below expects to stay at 500.
    AddJoint(kJoint, 500);
    AddJoint(kOther);
    StartSim();
    // The controller's greeting lands on the first joint's ID; a short set-point and an
    // unknown command byte are not set-points either.
    Send(kJoint, {0x42, 0x43, 0, 0, 0, 0, 0, 0});
    // A frame with the set-point command byte but seven bytes, one short.
    Send(kJoint, {0x14, 128, 0, 0, 0x10, 0x00, 1});
    Send(kJoint, {0x33, 0x01});
    Send(kJoint, {0x01});
    // Frames are handled in order: an answer of the joint would come before this one.
    can_frame other = Exchange(kOther, PositionSetPoint(1, 1));
    EXPECT_EQ(static_cast<canid_t>(kOther + 1), other.can_id);
    EXPECT_FALSE(Next(kJoint + 1, std::chrono::milliseconds(0)).has_value());
    EXPECT_EQ(500, State(kJoint).position);
    EXPECT_EQ(0u, State(kJoint).setPoints);
}

TEST_F(JointModuleTest, EnableAndDisableDecideWhetherSetPointsAreFollowed) {
    // The false argument makes the joint power up disabled. The rows below show error byte 0x04
    // while disabled and 0x00 while enabled.
    AddJoint(kJoint, 1000, false);
    StartSim();
    const struct {
        Bytes command;  // empty: no command before the set-point
        std::int32_t setPoint;
        std::uint8_t errorByte;
        std::int32_t position;
    } steps[] = {
        {{}, 2000, 0x04, 1000},            // powers up disabled and holds its position
        {{0x01, 0x09}, 3000, 0x00, 3000},  // enabled: follows
        {{0x01, 0x0A}, 4000, 0x04, 3000},  // disabled again: holds
        {{0x01, 0x09}, 5000, 0x00, 5000},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.setPoint);
        if (!step.command.empty()) {
            Send(kJoint, step.command);
        }
        can_frame answer = Exchange(kJoint, PositionSetPoint(step.setPoint, 0));
        EXPECT_EQ(step.errorByte, answer.data[0]);
        EXPECT_EQ(step.position, AnswerPosition(answer));
    }
    // Two enables and one disable were sent, and each one is counted.
    EXPECT_EQ(2, State(kJoint).enables);
    EXPECT_EQ(1, State(kJoint).disables);
}

TEST_F(JointModuleTest, PositionLagIsLatchedUntilResetAndStopsTheDrive) {
    AddJoint(kJoint, 100);
    StartSim();
    // The injected lag sets error 0x10, and the joint holds at 100 instead of moving to 900.
    ASSERT_TRUE(sim.InjectPositionLag(kJoint));
    can_frame answer = Exchange(kJoint, PositionSetPoint(900, 1));
    EXPECT_EQ(0x10, answer.data[0]);
    EXPECT_EQ(100, AnswerPosition(answer));
    // An enable does not clear the error; a reset does, and the drive stays enabled.
    Send(kJoint, {0x01, 0x09});
    // An enable alone leaves 0x10. Only the reset clears it, and the same 900 is then followed
    // without a new enable.
    EXPECT_EQ(0x10, Exchange(kJoint, PositionSetPoint(900, 2)).data[0]);
    Send(kJoint, {0x01, 0x06});
    answer = Exchange(kJoint, PositionSetPoint(900, 3));
    EXPECT_EQ(0x00, answer.data[0]);
    EXPECT_EQ(900, AnswerPosition(answer));
    EXPECT_EQ(1, State(kJoint).resets);
}

TEST_F(JointModuleTest, InjectedErrorBitsAppearInByteZero) {
    AddJoint(kJoint);
    StartSim();
    // 0x028 is 0x008 and 0x020 together, so injected bits combine in byte 0 instead of replacing
    // each other.
    const int bits[] = {0x001, 0x008, 0x020, 0x040, 0x080, 0x028};
    int resets = 0;
    for (int b : bits) {
        SCOPED_TRACE(b);
        ASSERT_TRUE(sim.InjectError(kJoint, b));
        EXPECT_EQ(b, Exchange(kJoint, PositionSetPoint(0, 0)).data[0]);
        Send(kJoint, {0x01, 0x06});
        ++resets;
        // Send does not wait for the module. Waiting until the reset count matches keeps the next
        // injection from being handled before this reset and cleared by it.
        ASSERT_TRUE(sim.WaitUntil([&] { return State(kJoint).resets == resets; }, kFrameTimeout));
    }
    // No module has ID 0x7A0, so the injection returns false.
    EXPECT_FALSE(sim.InjectError(0x7A0, 0x10)) << "no module there";
}

TEST_F(JointModuleTest, ZeroAlignAndRestartCommands) {
    AddJoint(kJoint, 12345);
    // With a zero delay the referencing command completes at once, so the very next answer already
    // has the referenced bit 0x80 in byte 7.
    ASSERT_TRUE(sim.SetReferenceDelayMs(kJoint, 0));
    StartSim();
    Send(kJoint, {0x01, 0x0B});  // referenced at once
    EXPECT_EQ(0x80, Exchange(kJoint, PositionSetPoint(12345, 0)).data[7] & 0x80);

    Send(kJoint, {0x01, 0x0C, 0x3C, 0x96, 0x64, 0x32});
    Send(kJoint, {0x01, 0x08, 0x7D, 0x00});
    DriveSim::ModuleState state;
    // GetModuleState is polled directly so the state seen when the condition held is the one
    // checked below.
    ASSERT_TRUE(sim.WaitUntil([&] { return sim.GetModuleState(kJoint, &state) && state.zeroings == 1; },
                              kFrameTimeout));
    EXPECT_EQ(0, state.position);
    EXPECT_EQ(1, state.aligns);

    // The error injected just before the restart command must not survive it. Afterwards the
    // answer shows only 0x04 (disabled), no referenced bit, and the joint does not follow 777.
    ASSERT_TRUE(sim.InjectError(kJoint, 0x20));
    Send(kJoint, {0x01, 0xCF});
    can_frame answer = Exchange(kJoint, PositionSetPoint(777, 1));
    // Booted again: errors and reference forgotten, power stage off.
    EXPECT_EQ(0x04, answer.data[0]);
    EXPECT_EQ(0x00, answer.data[7] & 0x80);
    EXPECT_EQ(0, AnswerPosition(answer));
    EXPECT_EQ(1, State(kJoint).restarts);
}

TEST_F(JointModuleTest, ReferenceCompletesAfterTheConfiguredDelay) {
    constexpr int kDelayMs = 300;
    AddJoint(kJoint);
    ASSERT_TRUE(sim.SetReferenceDelayMs(kJoint, kDelayMs));
    StartSim();
    // Timing starts at the first referencing command. The second one is counted (references ends
    // at 2) but does not restart the 300 ms.
    const auto sent = std::chrono::steady_clock::now();
    Send(kJoint, {0x01, 0x0B});
    Send(kJoint, {0x01, 0x0B});  // the controller sends it twice; the search is not restarted
    can_frame answer = Exchange(kJoint, PositionSetPoint(0, 0));
    // Just after the commands the search is still running, so the referenced bit is clear.
    EXPECT_EQ(0x00, answer.data[7] & 0x80);
    EXPECT_TRUE(State(kJoint).referencing);

    DriveSim::ModuleState state;
    // The wait allows ten times the delay for scheduling slack; the check after it makes sure the
    // search did not end early.
    ASSERT_TRUE(sim.WaitUntil([&] { return sim.GetModuleState(kJoint, &state) && state.referenced; },
                              std::chrono::milliseconds(10 * kDelayMs)));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(kDelayMs));
    EXPECT_FALSE(state.referencing);
    EXPECT_EQ(2, state.references);
    EXPECT_EQ(0x80, Exchange(kJoint, PositionSetPoint(0, 1)).data[7] & 0x80);
}

TEST_F(JointModuleTest, ReferenceNeedsAnEnabledDriveAndDisableAbortsIt) {
    AddJoint(kJoint, 0, false);
    ASSERT_TRUE(sim.SetReferenceDelayMs(kJoint, 0));
    StartSim();
    // The joint is disabled, so the referencing command has no effect even with a zero delay.
    Send(kJoint, {0x01, 0x0B});
    EXPECT_EQ(0x00, Exchange(kJoint, PositionSetPoint(0, 0)).data[7] & 0x80);

    // A 60 s delay keeps the search running long enough for the disable below to be seen aborting
    // it.
    ASSERT_TRUE(sim.SetReferenceDelayMs(kJoint, 60000));
    Send(kJoint, {0x01, 0x09});
    Send(kJoint, {0x01, 0x0B});
    // The set-point exchange is a barrier: the commands sent before it are handled before State is
    // read.
    Exchange(kJoint, PositionSetPoint(0, 1));
    EXPECT_TRUE(State(kJoint).referencing);
    Send(kJoint, {0x01, 0x0A});
    Exchange(kJoint, PositionSetPoint(0, 2));
    EXPECT_FALSE(State(kJoint).referencing);
    EXPECT_FALSE(State(kJoint).referenced);
}

TEST_F(JointModuleTest, AReferenceThatNeverEndsRunsUntilTheDisable) {
    AddJoint(kJoint);
    // With SetReferenceNever the search never completes on its own: it is still running after 50
    // ms, and only the disable ends it, without a referenced bit.
    ASSERT_TRUE(sim.SetReferenceNever(kJoint, true));
    StartSim();
    Send(kJoint, {0x01, 0x0B});
    Exchange(kJoint, PositionSetPoint(0, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past any delay
    EXPECT_TRUE(State(kJoint).referencing);
    EXPECT_EQ(0x00, Exchange(kJoint, PositionSetPoint(0, 1)).data[7] & 0x80);
    Send(kJoint, {0x01, 0x0A});
    Exchange(kJoint, PositionSetPoint(0, 2));
    EXPECT_FALSE(State(kJoint).referencing);
    EXPECT_FALSE(State(kJoint).referenced);
}

TEST_F(JointModuleTest, CurrentInLongAndShortFormat) {
    AddJoint(kJoint);
    StartSim();
    const struct {
        int raw;
        bool shortFormat;
        std::uint8_t byte5;
        std::uint8_t byte6;
    } cases[] = {
        {0x1234, false, 0x12, 0x34},
        {0x9000, false, 0x7F, 0xFF},  // bit 7 of byte 5 would switch the reader's format
        {-5, false, 0x00, 0x00},
        {200, true, 0x80, 200},
        {300, true, 0x80, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        ASSERT_TRUE(sim.SetCurrent(kJoint, c.raw, c.shortFormat));
        can_frame answer = Exchange(kJoint, PositionSetPoint(0, 0));
        EXPECT_EQ(c.byte5, answer.data[5]);
        EXPECT_EQ(c.byte6, answer.data[6]);
    }
}

TEST_F(JointModuleTest, InputsShareByteSevenWithTheReferencedBit) {
    AddJoint(kJoint);
    ASSERT_TRUE(sim.SetReferenceDelayMs(kJoint, 0));
    StartSim();
    // Bit 7 of byte 7 is the referenced flag, and the inputs keep only their low seven bits. So
    // inputs 0xFF read 0x7F before referencing and 0xFF after it, and inputs 0 on a referenced
    // joint read 0x80.
    ASSERT_TRUE(sim.SetInputs(kJoint, 0xFF));
    EXPECT_EQ(0x7F, Exchange(kJoint, PositionSetPoint(0, 0)).data[7]);
    Send(kJoint, {0x01, 0x0B});
    EXPECT_EQ(0xFF, Exchange(kJoint, PositionSetPoint(0, 1)).data[7]);
    ASSERT_TRUE(sim.SetInputs(kJoint, 0x00));
    EXPECT_EQ(0x80, Exchange(kJoint, PositionSetPoint(0, 2)).data[7]);
}

TEST_F(JointModuleTest, VelocitySetPointsMoveTheJointTorqueFramesDoNot) {
    AddJoint(kJoint, 1000);
    StartSim();
    // 0x25 frames carry a signed 16-bit velocity big-endian in bytes 1 and 2 and a counter in byte
    // 3. For example 20000 is 0x4E20, and -20000 cast to uint16 is 0xB1E0.
    const struct {
        std::int16_t velocity;  // increments per second
        int direction;
    } cases[] = {{20000, 1}, {-20000, -1}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.velocity);
        // A 0x16 frame with a zero value ends the previous motion, so each case measures from a
        // position at rest.
        Exchange(kJoint, {0x16, 0x00, 0x00, 0});  // ends the previous motion
        const std::int32_t before = State(kJoint).position;
        const auto v = static_cast<std::uint16_t>(c.velocity);
        can_frame answer{};
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i) {
            answer = Exchange(kJoint, {0x25, static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(i)});
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::int32_t moved = AnswerPosition(answer) - before;
        if (c.direction == 0) {
            EXPECT_EQ(0, moved);
        } else {
            EXPECT_GT(moved * c.direction, 0);
            // The joint may move no faster than 20000 counts per second over the measured time,
            // plus one count for rounding. The lower bound checks only the direction, because
            // sleeps make the timing loose.
            EXPECT_LE(moved * c.direction, static_cast<int>(20000 * seconds) + 1);
        }
        // The counter is the last i sent, 9.
        EXPECT_EQ(9, State(kJoint).counter);
        EXPECT_EQ(c.velocity, State(kJoint).velocity);
    }
    const std::int32_t before = State(kJoint).position;
    // A 0x16 frame with counter 42 holds the position and replaces both the counter and the last
    // set-point command.
    can_frame answer = Exchange(kJoint, {0x16, 0x00, 0x00, 42});
    EXPECT_EQ(before, AnswerPosition(answer));
    EXPECT_EQ(42, State(kJoint).counter);
    EXPECT_EQ(0x16, State(kJoint).lastSetPointCommand);
}

TEST_F(JointModuleTest, TemperatureFramesArriveOnIdPlusThree) {
    AddJoint(kJoint);
    AddJoint(kOther);
    // Temperature frames start with 0x12 and carry the value big-endian in bytes 6 and 7: 0x1A2B
    // gives 1A 2B, and 178 gives 00 B2. The 20 ms period is set before the start.
    ASSERT_TRUE(sim.SetTemperature(kJoint, 0x1A2B));
    ASSERT_TRUE(sim.SetTemperature(kOther, 178));
    sim.SetTemperaturePeriodMs(20);
    StartSim();
    auto first = Next(kJoint + 3);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(Bytes({0x12, 0, 0, 0, 0, 0, 0x1A, 0x2B}), Data(*first));
    auto second = Next(kOther + 3);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(Bytes({0x12, 0, 0, 0, 0, 0, 0x00, 178}), Data(*second));
    // Periodic: another one follows.
    EXPECT_TRUE(Next(kJoint + 3).has_value());
}

TEST_F(JointModuleTest, SilentModuleTakesCommandsButSendsNothing) {
    AddJoint(kJoint);
    AddJoint(kOther);
    sim.SetTemperaturePeriodMs(0);
    StartSim();
    ASSERT_TRUE(sim.SetSilent(kJoint, true));
    // A silent joint still applies the set-point: its position becomes 4321 although no answer
    // comes.
    Send(kJoint, PositionSetPoint(4321, 1));
    ASSERT_EQ(0, sim.SendTemperatures());
    // Frames are handled in order: the joint's answer would arrive before the other's.
    Exchange(kOther, PositionSetPoint(0, 1));
    EXPECT_FALSE(Next(kJoint + 1, std::chrono::milliseconds(0)).has_value());
    EXPECT_FALSE(Next(kJoint + 3, std::chrono::milliseconds(0)).has_value());
    EXPECT_EQ(4321, State(kJoint).position);
    EXPECT_TRUE(State(kJoint).silent);

    ASSERT_TRUE(sim.SetSilent(kJoint, false));
    EXPECT_EQ(4322, AnswerPosition(Exchange(kJoint, PositionSetPoint(4322, 2))));

    // Silent for a time: it answers again by itself afterwards.
    ASSERT_TRUE(sim.SilenceFor(kJoint, std::chrono::milliseconds(200)));
    Send(kJoint, PositionSetPoint(4323, 3));
    Exchange(kOther, PositionSetPoint(0, 2));
    EXPECT_FALSE(Next(kJoint + 1, std::chrono::milliseconds(0)).has_value());
    ASSERT_TRUE(sim.WaitUntil([&] { return !State(kJoint).silent; }, std::chrono::seconds(5)));
    EXPECT_EQ(4324, AnswerPosition(Exchange(kJoint, PositionSetPoint(4324, 4))));
}

// SetFollowLimit applies to each set-point. Limit 0 holds the joint, limit 1 moves it one count
// toward the set-point (1000 to 1001 to 1002, then back to 1001 for set-point 0), and -1 makes it
// ideal again. Every frame gets a fresh counter.
TEST_F(JointModuleTest, AFollowLimitHoldsTheJointOrMovesItAFewCountsPerSetPoint) {
    AddJoint(kJoint, 1000);
    StartSim();
    const struct {
        std::int32_t limit;  // -1: an ideal drive again
        std::int32_t setPoint;
        std::int32_t answered;
    } steps[] = {
        {0, 2000, 1000},   // held: it stands still and keeps answering
        {0, 500, 1000},
        {1, 2000, 1001},   // one count per set-point, toward it
        {1, 2000, 1002},
        {1, 0, 1001},
        {-1, 2000, 2000},  // ideal again
    };
    std::uint8_t counter = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.setPoint);
        ASSERT_TRUE(sim.SetFollowLimit(kJoint, s.limit));
        EXPECT_EQ(s.answered, AnswerPosition(Exchange(kJoint, PositionSetPoint(s.setPoint, ++counter))));
    }
    EXPECT_FALSE(sim.SetFollowLimit(kOther, 0)) << "no such module";
}

// The faults a drive's supervision is tried with: what the joint does (its state) and what
// it reports (its answers) part ways.
TEST_F(JointModuleTest, CreepDriftAndMotionOfItsOwnShowInTheJointOrInItsAnswers) {
    enum class Fault { Creep, Drift, Wander };
    struct Step {
        Bytes command;  // empty: none before the set-point
        std::int32_t setPoint;
        std::int32_t answered;
        std::int32_t actual;
    };
    struct Case {
        const char* name;
        Fault fault;
        int value;
        std::vector<Step> steps;
    };
    // Creep at 30 %: the first set-point gives no step yet. From 2000 to 3000 the step is 1000,
    // and 30 % of it gives 1300. Steps of 10 then give 1303 and 1306, a repeat of 3020 gives no
    // change, and the step down of 1000 gives 1006. Drift at 3: 1000, then 1000, then 1100 read as
    // 1003, 1006 and 1109. Wander at 5: 1005, 1010, 1115; it stands while disabled and reaches
    // 1120 after the enable.
    const Case cases[] = {
        // 30 % of each step of the set-points, whatever they were before; 100: ideal again.
        {"creep", Fault::Creep, 30, {{{}, 2000, 1000, 1000}, {{}, 3000, 1300, 1300}, {{}, 3010, 1303, 1303},
                                     {{}, 3020, 1306, 1306}, {{}, 3020, 1306, 1306}, {{}, 2020, 1006, 1006}}},
        // The joint follows exactly; its reading runs 3 counts further with every answer.
        {"drift", Fault::Drift, 3, {{{}, 1000, 1003, 1000}, {{}, 1000, 1006, 1000}, {{}, 1100, 1109, 1100}}},
        // 5 counts a set-point on its own while powered, at rest or not; a disabled one stands.
        {"moving on its own", Fault::Wander, 5,
         {{{}, 1000, 1005, 1005}, {{}, 1000, 1010, 1010}, {{}, 1100, 1115, 1115}, {{0x01, 0x0A}, 1100, 1115, 1115},
          {{}, 1100, 1115, 1115}, {{0x01, 0x09}, 1100, 1120, 1120}}},
    };
    // A joint of its own for each case.
    const int firstId = 0x100;
    // Each case gets its own joint (0x100, 0x110, 0x120), all starting at 1000, so no fault spills
    // into another case.
    for (std::size_t i = 0; i < std::size(cases); ++i) AddJoint(firstId + 0x10 * static_cast<int>(i), 1000);
    StartSim();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const int id = firstId + 0x10 * static_cast<int>(i);
        SCOPED_TRACE(c.name);
        if (c.fault == Fault::Creep) {
            // The first set-point of the creeping joint gives it no step yet.
            ASSERT_TRUE(sim.SetCreepPercent(id, c.value));
        } else if (c.fault == Fault::Drift) {
            ASSERT_TRUE(sim.SetReadingDrift(id, c.value));
        } else {
            ASSERT_TRUE(sim.SetWanderCounts(id, c.value));
        }
        std::uint8_t counter = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.setPoint);
            if (!step.command.empty()) Send(id, step.command);
            EXPECT_EQ(step.answered, AnswerPosition(Exchange(id, PositionSetPoint(step.setPoint, ++counter))));
            // The answer gives the reported position and State gives the actual one; the drift
            // case is where the two differ.
            EXPECT_EQ(step.actual, State(id).position);
        }
    }
    EXPECT_FALSE(sim.SetCreepPercent(kOther, 50)) << "no such module";
    EXPECT_FALSE(sim.SetReadingDrift(kOther, 1));
    EXPECT_FALSE(sim.SetWanderCounts(kOther, 1));
}

TEST_F(JointModuleTest, ABatchOfAnswersIsHeldAndSentInTwoHalvesOneSetPointApart) {
    AddJoint(kJoint);
    sim.SetTemperaturePeriodMs(0);
    StartSim();
    ASSERT_TRUE(sim.SetAnswerBatch(kJoint, 4));
    // Sends a set-point whose position and counter both equal the argument, then collects answers
    // until 100 ms pass with nothing new.
    const auto answersAfter = [&](std::int32_t setPoint) {
        Send(kJoint, PositionSetPoint(setPoint, static_cast<std::uint8_t>(setPoint)));
        // Whatever the set-point releases comes at once; the next ones are not due yet.
        std::vector<std::int32_t> got;
        for (auto f = Next(kJoint + 1, std::chrono::milliseconds(100)); f.has_value();
             f = Next(kJoint + 1, std::chrono::milliseconds(100))) {
            got.push_back(AnswerPosition(*f));
        }
        return got;
    };
    EXPECT_EQ(std::vector<std::int32_t>{}, answersAfter(1));
    EXPECT_EQ(std::vector<std::int32_t>{}, answersAfter(2));
    EXPECT_EQ(std::vector<std::int32_t>{}, answersAfter(3));
    // With a batch of 4, set-points 1 to 3 get no answer. The fourth releases the first two
    // answers, the fifth releases the other two plus its own, and the sixth is held again.
    EXPECT_EQ((std::vector<std::int32_t>{1, 2}), answersAfter(4));
    EXPECT_EQ((std::vector<std::int32_t>{3, 4, 5}), answersAfter(5));
    EXPECT_EQ(std::vector<std::int32_t>{}, answersAfter(6));
    // Ended: the held one goes out, and every set-point is answered at once again.
    ASSERT_TRUE(sim.SetAnswerBatch(kJoint, 0));
    EXPECT_EQ(6, AnswerPosition(Next(kJoint + 1).value_or(can_frame{})));
    EXPECT_EQ(7, AnswerPosition(Exchange(kJoint, PositionSetPoint(7, 7))));
    EXPECT_EQ(7u, State(kJoint).answers);
}

TEST_F(JointModuleTest, LateAnswersLeaveInOrderAfterTheirDelayUntilItEnds) {
    AddJoint(kJoint);
    sim.SetTemperaturePeriodMs(0);
    StartSim();
    ASSERT_TRUE(sim.DelayAnswers(kJoint, std::chrono::milliseconds(100), std::chrono::milliseconds(0)));
    const auto sent = std::chrono::steady_clock::now();
    Send(kJoint, PositionSetPoint(11, 1));
    Send(kJoint, PositionSetPoint(12, 2));
    // Both answers are held for at least 100 ms, so none arrive in the first 50 ms. They then come
    // in the order sent, 11 before 12.
    EXPECT_FALSE(Next(kJoint + 1, std::chrono::milliseconds(50)).has_value()) << "not before its delay";
    auto first = Next(kJoint + 1);
    auto second = Next(kJoint + 1);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(100));
    EXPECT_EQ(11, AnswerPosition(*first));
    EXPECT_EQ(12, AnswerPosition(*second));
    // A zero delay ends it: answered at once again.
    ASSERT_TRUE(sim.DelayAnswers(kJoint, std::chrono::milliseconds(0), std::chrono::milliseconds(0)));
    EXPECT_EQ(13, AnswerPosition(Exchange(kJoint, PositionSetPoint(13, 3))));
}

TEST_F(JointModuleTest, EStopCutsTheDrivesUntilReleasedAndEnabled) {
    AddJoint(kJoint, 50);
    AddJoint(kOther, 60);
    StartSim();
    // The e-stop reaches every module: both report 0x06 and do not move to 999. While it is on, an
    // enable and a reset change nothing.
    sim.SetEStop(true);
    for (int id : {kJoint, kOther}) {
        SCOPED_TRACE(id);
        can_frame answer = Exchange(id, PositionSetPoint(999, 1));
        EXPECT_EQ(0x06, answer.data[0]);  // supply cut, motor not enabled
        EXPECT_NE(999, AnswerPosition(answer));
    }
    Send(kJoint, {0x01, 0x09});
    Send(kJoint, {0x01, 0x06});
    EXPECT_EQ(0x06, Exchange(kJoint, PositionSetPoint(999, 2)).data[0]) << "enable refused";

    sim.SetEStop(false);
    // After the release the joint reports only 0x04 (disabled) and follows 999 only after an
    // explicit enable.
    EXPECT_EQ(0x04, Exchange(kJoint, PositionSetPoint(999, 3)).data[0]);
    Send(kJoint, {0x01, 0x09});
    can_frame answer = Exchange(kJoint, PositionSetPoint(999, 4));
    EXPECT_EQ(0x00, answer.data[0]);
    EXPECT_EQ(999, AnswerPosition(answer));
}

TEST_F(JointModuleTest, ModuleIdsAreChecked) {
    const struct {
        int id;
        bool accepted;
    } cases[] = {{0x10, true}, {0x10, false}, {-1, false}, {0x7FC, true}, {0x7FD, false}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        DriveSim::ModuleConfig config;
        config.canId = c.id;
        std::string error;
        EXPECT_EQ(c.accepted, sim.AddModule(config, &error));
        EXPECT_EQ(c.accepted, error.empty()) << error;
    }
    // The IDs are listed in the order they were added, not sorted.
    EXPECT_EQ(std::vector<int>({0x10, 0x7FC, 0}), sim.ModuleIds());
}

}  // namespace
}  // namespace DriveSimTest
