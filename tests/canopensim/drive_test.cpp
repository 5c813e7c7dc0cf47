// The CiA 402 drive: controlword state machine, modes of operation, homing, emergencies.

#include "NodeHarness.h"

#include "canopensim/Cia402Drive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace CanopenSimTest {
namespace {

using CanopenSim::Cia402Drive;
using CanopenSim::DriveConfig;
using CanopenSim::DriveState;
using CanopenSim::HomingStep;
namespace HomingBits = CanopenSim::HomingBits;
namespace Mode = CanopenSim::Mode;

// Every drive in these tests is node 3 at position 1000. So SDO requests go to 0x603, emergencies
// arrive on 0x83, and every position trace starts from 1000.
DriveConfig Config() {
    DriveConfig config;
    config.nodeId = 3;
    config.position = 1000;
    return config;
}

// Each test gets a fresh drive wired to a NodeHarness, powered on and started with NMT command
// 0x01 before the test body runs.
class DriveTest : public ::testing::Test {
protected:
    // drive is declared before bus, so it is constructed first and the harness can take it in its
    // initializer.
    DriveTest() : drive(Config()), bus(drive) {
        bus.PowerOn();
        bus.Nmt(0x01);
    }
    // Writes each word to the controlword object 0x6040 in turn, so a sequence walks the state
    // machine one transition per write.
    void Controlwords(const std::vector<std::uint16_t>& words) {
        for (std::uint16_t word : words) {
            bus.Write(0x6040, 0, word);
        }
    }
    // The mode goes to 0x6060 before the shutdown, switch on, enable operation sequence. ASSERT_EQ
    // inside a void helper only returns from the helper, so the calling test carries on after a
    // failed enable.
    void Enable(std::int8_t mode) {
        bus.Write(0x6060, 0, static_cast<std::uint8_t>(mode));
        Controlwords({0x06, 0x07, 0x0F});
        ASSERT_EQ(DriveState::OperationEnabled, drive.Snapshot().state);
    }
    DriveState State() const { return drive.Snapshot().state; }
    std::int32_t Position() const { return drive.Snapshot().position; }

    Cia402Drive drive;
    NodeHarness bus;
};

// Each case checks the resulting state, the statusword bits under mask 0x6F, and that 0x6040 reads
// back the last word written.
TEST_F(DriveTest, ControlwordSequencesWalkTheStateMachine) {
    struct Case {
        const char* what;
        std::vector<std::uint16_t> words;
        DriveState state;
        std::uint16_t statusLowBits;  // statusword & 0x6F
    };
    // For example, "switch on needs shutdown first" stays in SwitchOnDisabled because 0x07 is
    // ignored there without the preceding 0x06. "quick stop when not enabled" also ends in
    // SwitchOnDisabled, not QuickStopActive.
    const Case cases[] = {
        {"enable", {0x06, 0x07, 0x0F}, DriveState::OperationEnabled, 0x27},
        {"enable from ready at once", {0x06, 0x0F}, DriveState::OperationEnabled, 0x27},
        {"disable operation", {0x06, 0x07, 0x0F, 0x07}, DriveState::SwitchedOn, 0x23},
        {"shutdown from enabled", {0x06, 0x07, 0x0F, 0x06}, DriveState::ReadyToSwitchOn, 0x21},
        {"quick stop", {0x06, 0x07, 0x0F, 0x02}, DriveState::QuickStopActive, 0x07},
        {"quick stop then enable", {0x06, 0x07, 0x0F, 0x0B, 0x0F}, DriveState::OperationEnabled, 0x27},
        {"quick stop when not enabled", {0x06, 0x07, 0x02}, DriveState::SwitchOnDisabled, 0x40},
        {"disable voltage", {0x06, 0x07, 0x0F, 0x00}, DriveState::SwitchOnDisabled, 0x40},
        {"switch on needs shutdown first", {0x07, 0x0F}, DriveState::SwitchOnDisabled, 0x40},
    };
    for (const Case& c : cases) {
        // 0x00 puts the drive back in SwitchOnDisabled, whatever the previous case left, so every
        // case starts from the same state.
        Controlwords({0x00});
        Controlwords(c.words);
        EXPECT_EQ(c.state, State()) << c.what;
        const std::uint32_t statusword = bus.Read(0x6041, 0);
        EXPECT_EQ(c.statusLowBits, statusword & 0x6F) << c.what;
        EXPECT_EQ(c.words.back(), bus.Read(0x6040, 0)) << c.what;
    }
}

// InjectError with its last argument true puts the drive in Fault, shown as 0x08 under mask 0x4F.
// Only a rising edge of bit 7 leaves Fault, and it also clears the error register 0x1001.
TEST_F(DriveTest, FaultIsLeftOnlyOnTheRisingEdgeOfFaultReset) {
    Enable(Mode::kCyclicSyncPosition);
    { std::vector<can_frame> ignored; drive.InjectError(0x7121, 0x01, {15, 0, 0, 0, 0}, true, ignored); }
    EXPECT_EQ(DriveState::Fault, State());
    EXPECT_EQ(0x08u, bus.Read(0x6041, 0) & 0x4F);

    Controlwords({0x06, 0x0F});
    EXPECT_EQ(DriveState::Fault, State()) << "commands other than fault reset are ignored";
    // 0x80 follows 0x0F, so bit 7 rises and the drive goes from Fault to SwitchOnDisabled.
    Controlwords({0x80});
    EXPECT_EQ(DriveState::SwitchOnDisabled, State());
    EXPECT_EQ(0u, bus.Read(0x1001, 0));

    // A reset bit still held does not clear a fault that came meanwhile.
    { std::vector<can_frame> ignored; drive.InjectError(0x7121, 0x01, {15, 0, 0, 0, 0}, true, ignored); }
    // Bit 7 is still set from the previous 0x80, so this write is no edge and the new fault stays.
    // The 0x00 that follows drops the bit so that the next 0x80 is an edge again.
    Controlwords({0x80});
    EXPECT_EQ(DriveState::Fault, State());
    Controlwords({0x00, 0x80, 0x06, 0x07, 0x0F});
    EXPECT_EQ(DriveState::OperationEnabled, State());
}

// The first emergency goes out on 0x83 as code 0x8611 little-endian, register 0x21, then the five
// manufacturer bytes.
TEST_F(DriveTest, EmergencyFillsErrorRegisterAndHistoryAndResetAnnouncesIt) {
    std::vector<can_frame> out;
    drive.InjectError(0x8611, 0x21, {13, 0xAA, 0xBB, 0xCC, 0xDD}, true, out);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(0x83u, out[0].can_id);
    EXPECT_EQ(Bytes({0x11, 0x86, 0x21, 13, 0xAA, 0xBB, 0xCC, 0xDD}), Data(out[0]));
    drive.InjectError(0x4200, 0x09, {12, 0, 0, 0, 0}, false, out);
    // After the second call 0x1001 holds 0x09, the register byte of the latest error, not 0x21 |
    // 0x09.
    EXPECT_EQ(0x09u, bus.Read(0x1001, 0));
    // Sub-index 0 of 0x1003 counts the history entries: two here.
    EXPECT_EQ(2u, bus.Read(0x1003, 0));
    EXPECT_EQ(0x0C094200u, bus.Read(0x1003, 1)) << "newest first: code, register, manufacturer byte";
    EXPECT_EQ(0x0D218611u, bus.Read(0x1003, 2));

    // An expedited two-byte SDO download of 0x0080 to 0x6040 sub 0. Its rising bit 7 resets the
    // fault, and the drive sends an all-zero emergency on 0x83 beside the SDO answer, which On()
    // picks out.
    const auto reset = bus.Send(0x603, {0x2B, 0x40, 0x60, 0x00, 0x80, 0, 0, 0});
    const auto emcy = On(reset, 0x83);
    ASSERT_EQ(1u, emcy.size());
    EXPECT_EQ(Bytes(8, 0), Data(emcy[0])) << "error reset";

    // Writing 1 to 0x1003 sub 0 is refused, with the abort code in bytes 4 to 7 of the answer.
    // Writing 0 then empties the history, so sub 1 reads 0 as well.
    EXPECT_EQ(0x06090030u, Le32(bus.Download(0x1003, 0, 1, 1).data + 4)) << "only 0 clears";
    bus.Write(0x1003, 0, 0);
    EXPECT_EQ(0u, bus.Read(0x1003, 0));
    EXPECT_EQ(0u, bus.Read(0x1003, 1));
}

TEST_F(DriveTest, PositionModesFollowTheirSetPoints) {
    // Cyclic synchronous position: the target takes effect on SYNC.
    Enable(Mode::kCyclicSyncPosition);
    // In cyclic synchronous position the 0x607A write alone leaves the drive at 1000. The SYNC
    // applies it, and statusword bit 12 (0x1000) is then set.
    bus.Write(0x607A, 0, 5000);
    EXPECT_EQ(1000, Position());
    bus.Sync();
    EXPECT_EQ(5000, Position());
    EXPECT_EQ(0x1000u, bus.Read(0x6041, 0) & 0x1000);

    // Interpolated position: only while bit 4 enables the interpolation.
    bus.Write(0x6060, 0, static_cast<std::uint8_t>(Mode::kInterpolatedPosition));
    // The -2000 is cast to uint32 for the write and comes back signed. With controlword 0x0F (bit
    // 4 clear) the SYNC leaves the drive at 5000 and bit 12 clear.
    bus.Write(0x60C1, 1, static_cast<std::uint32_t>(-2000));
    bus.Sync();
    EXPECT_EQ(5000, Position());
    EXPECT_EQ(0u, bus.Read(0x6041, 0) & 0x1000);
    // 0x1F sets bit 4, so the next SYNC moves the drive to -2000.
    Controlwords({0x1F});
    bus.Sync();
    EXPECT_EQ(-2000, Position());
    EXPECT_EQ(0x1000u, bus.Read(0x6041, 0) & 0x1000);

    // Profile position: the new-set-point edge moves, absolute or relative (bit 6).
    Controlwords({0x0F});
    bus.Write(0x6060, 0, static_cast<std::uint8_t>(Mode::kProfilePosition));
    bus.Write(0x607A, 0, 300);
    Controlwords({0x1F});
    EXPECT_EQ(300, Position());
    EXPECT_EQ(0x1400u, bus.Read(0x6041, 0) & 0x1400) << "set-point acknowledged, target reached";
    // 0x0F then 0x5F is a new edge with bit 6 set, a relative move: 300 + 300 = 600. 0x11F adds
    // halt bit 8, so the drive stays at 600, and 0x6064 reports the same.
    Controlwords({0x0F, 0x5F});
    EXPECT_EQ(600, Position());
    Controlwords({0x0F, 0x11F});
    EXPECT_EQ(600, Position()) << "halt";
    EXPECT_EQ(600u, bus.Read(0x6064, 0));
}

// The limit caps the counts moved per set-point. Traced from 1000: limit 0 stays at 1000, limit 1
// gives 1001 toward 5000 and then 1000 toward 0, interpolated with limit 2 gives 1002, and -1
// reaches 5000.
TEST_F(DriveTest, AFollowLimitHoldsTheDriveOrMovesItAFewCountsPerSetPoint) {
    struct Step {
        std::int8_t mode;
        std::int32_t limit;  // -1: an ideal drive again
        std::int32_t setPoint;
        std::int32_t position;
    };
    const Step steps[] = {
        {Mode::kCyclicSyncPosition, 0, 5000, 1000},  // held: it stands still
        {Mode::kCyclicSyncPosition, 1, 5000, 1001},  // one count per set-point, toward it
        {Mode::kCyclicSyncPosition, 1, 0, 1000},
        {Mode::kInterpolatedPosition, 2, 5000, 1002},
        {Mode::kInterpolatedPosition, -1, 5000, 5000},
    };
    Enable(Mode::kCyclicSyncPosition);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.setPoint);
        drive.SetFollowLimit(s.limit);
        // The interpolated set-point goes to 0x60C1 sub 1 and needs bit 4. The 0x0F before 0x1F
        // keeps each pass a fresh edge.
        if (s.mode == Mode::kInterpolatedPosition) {
            bus.Write(0x6060, 0, static_cast<std::uint8_t>(Mode::kInterpolatedPosition));
            Controlwords({0x0F, 0x1F});
            bus.Write(0x60C1, 1, static_cast<std::uint32_t>(s.setPoint));
        } else {
            bus.Write(0x607A, 0, static_cast<std::uint32_t>(s.setPoint));
        }
        // One SYNC per step, so each limit is applied exactly once.
        bus.Sync();
        EXPECT_EQ(s.position, Position());
        EXPECT_EQ(static_cast<std::uint32_t>(s.position), bus.Read(0x6064, 0)) << "it reports where it stands";
    }
}

// The faults a drive's supervision is tried with: where the drive stands and what it reports
// (0x6064) part ways. Set-points in cyclic synchronous position, one SYNC each.
TEST_F(DriveTest, CreepDriftAndMotionOfItsOwnShowInTheDriveOrInItsReading) {
    enum class Fault { Creep, Drift, Wander };
    struct Step {
        std::vector<std::uint16_t> controlwords;  // before the set-point
        std::int32_t setPoint;
        std::int32_t reported;
        std::int32_t actual;
    };
    struct Case {
        const char* name;
        Fault fault;
        int value;
        std::vector<Step> steps;
    };
    // Creep traced: from 3000 to 3010 the step is 10, giving 3 counts (1303); the unchanged 3010
    // moves nothing; the step of -1000 to 2010 gives -300 (1003). Drift adds 3 per SYNC to the
    // reading only, so 1100 reads 1109 on the third SYNC. Wander adds 5 per SYNC.
    const Case cases[] = {
        // 30 % of each step of the set-points; the first gives no step yet.
        {"creep", Fault::Creep, 30, {{{}, 2000, 1000, 1000}, {{}, 3000, 1300, 1300}, {{}, 3010, 1303, 1303},
                                     {{}, 3010, 1303, 1303}, {{}, 2010, 1003, 1003}}},
        {"drift", Fault::Drift, 3, {{{}, 1000, 1003, 1000}, {{}, 1000, 1006, 1000}, {{}, 1100, 1109, 1100}}},
        // Only while operation is enabled: switched on, it stands.
        {"moving on its own", Fault::Wander, 5,
         {{{}, 1000, 1005, 1005}, {{}, 1000, 1010, 1010}, {{0x07}, 1000, 1010, 1010}, {{0x0F}, 1000, 1015, 1015}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own drive and harness, so a fault set here never reaches the
        // fixture's drive or another case.
        Cia402Drive fresh(Config());
        NodeHarness node(fresh);
        node.PowerOn();
        node.Nmt(0x01);
        node.Write(0x6060, 0, static_cast<std::uint8_t>(Mode::kCyclicSyncPosition));
        for (std::uint16_t word : {0x06, 0x07, 0x0F}) node.Write(0x6040, 0, word);
        if (c.fault == Fault::Creep) {
            fresh.SetCreepPercent(c.value);
        } else if (c.fault == Fault::Drift) {
            fresh.SetReadingDrift(c.value);
        } else {
            fresh.SetWanderCounts(c.value);
        }
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.setPoint);
            for (std::uint16_t word : step.controlwords) node.Write(0x6040, 0, word);
            node.Write(0x607A, 0, static_cast<std::uint32_t>(step.setPoint));
            node.Sync();
            // Under drift the reported 0x6064 and the snapshot's actual position part ways. Under
            // creep and wander they stay equal.
            EXPECT_EQ(static_cast<std::uint32_t>(step.reported), node.Read(0x6064, 0));
            EXPECT_EQ(step.actual, fresh.Snapshot().position);
        }
    }
}

TEST_F(DriveTest, ABatchOfSyncAnswersIsHeldAndSentInTwoHalvesOneSyncApart) {
    // Transmit PDO 1 carries the position on every SYNC.
    bus.Write(0x1800, 1, 0x80000183);
    bus.Write(0x1A00, 0, 0);
    bus.Write(0x1A00, 1, 0x60640020);
    bus.Write(0x1A00, 0, 1);
    bus.Write(0x1800, 2, 1);
    bus.Write(0x1800, 1, 0x183);
    Enable(Mode::kCyclicSyncPosition);
    drive.SetSyncAnswerBatch(4);
    // Writes the set-point, sends one SYNC and keeps the positions carried by 0x183 frames among
    // the answers.
    const auto positionsAfter = [&](std::int32_t setPoint) {
        bus.Write(0x607A, 0, static_cast<std::uint32_t>(setPoint));
        std::vector<std::int32_t> got;
        for (const can_frame& f : bus.Sync()) {
            if (f.can_id == 0x183) got.push_back(static_cast<std::int32_t>(Le32(f.data)));
        }
        return got;
    };
    // SYNCs 1 to 3 return nothing. The fourth releases the first two held positions, the fifth the
    // other two plus its own, and the sixth is held again.
    EXPECT_EQ(std::vector<std::int32_t>{}, positionsAfter(1));
    EXPECT_EQ(std::vector<std::int32_t>{}, positionsAfter(2));
    EXPECT_EQ(std::vector<std::int32_t>{}, positionsAfter(3));
    EXPECT_EQ((std::vector<std::int32_t>{1, 2}), positionsAfter(4));
    EXPECT_EQ((std::vector<std::int32_t>{3, 4, 5}), positionsAfter(5));
    EXPECT_EQ(std::vector<std::int32_t>{}, positionsAfter(6));
    // Ended: the held answer goes out at the next tick, then every SYNC is answered again.
    drive.SetSyncAnswerBatch(0);
    // Advance(1) moves the harness clock by 1 ms. The answer held from SYNC 6 goes out then, and
    // SYNC 7 is answered at once.
    const std::vector<can_frame> released = bus.Advance(1);
    ASSERT_FALSE(released.empty());
    EXPECT_EQ(6, static_cast<std::int32_t>(Le32(released.back().data)));
    EXPECT_EQ(std::vector<std::int32_t>{7}, positionsAfter(7));
}

TEST_F(DriveTest, DelayedFramesLeaveInOrderOnceDueUntilTheDelayEnds) {
    // The statusword upload answers come late; a zero delay ends it.
    drive.DelayFrames(std::chrono::milliseconds(20), Clock::time_point{});
    // Neither upload, of 0x6041 and then of 0x6064, is answered at once. At +10 ms there is still
    // nothing; at +20 ms both arrive in request order, told apart by index byte 1.
    EXPECT_TRUE(bus.Send(0x603, {0x40, 0x41, 0x60, 0, 0, 0, 0, 0}).empty());
    EXPECT_TRUE(bus.Send(0x603, {0x40, 0x64, 0x60, 0, 0, 0, 0, 0}).empty());
    EXPECT_TRUE(bus.Advance(10).empty()) << "not before its delay";
    const std::vector<can_frame> due = bus.Advance(10);
    ASSERT_EQ(2u, due.size());
    EXPECT_EQ(0x41, due[0].data[1]);
    EXPECT_EQ(0x64, due[1].data[1]);
    // A zero delay ends the delaying, so this upload is answered within the same Send.
    drive.DelayFrames(std::chrono::milliseconds(0), Clock::time_point{});
    EXPECT_EQ(1u, bus.Send(0x603, {0x40, 0x41, 0x60, 0, 0, 0, 0, 0}).size());
}

TEST_F(DriveTest, VelocityModesIntegrateTheTargetVelocity) {
    // Cyclic synchronous velocity advances by one interpolation period per SYNC.
    Enable(Mode::kCyclicSyncVelocity);
    // Sub 1 = 20 and sub 2 = -3 give a period of 20 × 10^-3 s. At 1000 counts/s each SYNC adds 20,
    // so two SYNCs take 1000 to 1040. 0x10F then sets halt bit 8, and the next SYNC moves nothing.
    bus.Write(0x60C2, 1, 20);
    bus.Write(0x60C2, 2, static_cast<std::uint8_t>(-3));
    bus.Write(0x60FF, 0, 1000);
    bus.Sync();
    bus.Sync();
    EXPECT_EQ(1040, Position());
    EXPECT_EQ(1000u, bus.Read(0x606C, 0));
    Controlwords({0x10F});
    bus.Sync();
    EXPECT_EQ(1040, Position()) << "halt";

    // Profile velocity runs on time, not on SYNC.
    Controlwords({0x0F});
    bus.Write(0x6060, 0, static_cast<std::uint8_t>(Mode::kProfileVelocity));
    bus.Write(0x60FF, 0, static_cast<std::uint32_t>(-500));
    // 940 = 1040 - 500 × 0.2, so only the 200 ms advance shows in the position.
    bus.Advance(1);
    bus.Advance(200);
    EXPECT_EQ(940, Position());
}

TEST_F(DriveTest, HomingShowsTheScriptedBitsAndEndsAtTheHomeOffset) {
    // Each step shows its bits for its duration in ms. Traced from the 0x1F edge: at +5 still
    // NotStarted, at 15 InProgress, at 45 ErrorMoving, at 65 Completed, with the position at the
    // home offset 250 written to 0x607C.
    drive.SetHomingScript({{HomingBits::kNotStarted, 10},
                           {HomingBits::kInProgress, 30},
                           {HomingBits::kErrorMoving, 20},
                           {HomingBits::kCompleted, 0}});
    bus.Write(0x607C, 0, 250);
    bus.Write(0x6098, 0, 17);
    Enable(Mode::kHoming);
    EXPECT_EQ(HomingBits::kNotStarted, bus.Read(0x6041, 0) & HomingBits::kMask) << "not started";
    Controlwords({0x1F});
    const std::vector<std::pair<int, std::uint16_t>> timeline = {
        {5, HomingBits::kNotStarted}, {10, HomingBits::kInProgress}, {30, HomingBits::kErrorMoving},
        {20, HomingBits::kCompleted}};
    for (const auto& step : timeline) {
        bus.Advance(step.first);
        EXPECT_EQ(step.second, bus.Read(0x6041, 0) & HomingBits::kMask) << "after +" << step.first << " ms";
    }
    EXPECT_EQ(250, Position());

    // Dropping bit 4 interrupts a running homing.
    Controlwords({0x0F, 0x1F});
    bus.Advance(15);
    Controlwords({0x0F});
    EXPECT_EQ(HomingBits::kNotStarted, bus.Read(0x6041, 0) & HomingBits::kMask);
}

TEST_F(DriveTest, ASearchThatNeverEndsRunsUntilTheHaltBitAndTimedSilenceEndsByItself) {
    // A script of one 0 ms step keeps InProgress, so after 60 s the search is still running.
    drive.SetHomingScript({{HomingBits::kInProgress, 0}});  // the last step stays
    bus.Write(0x6098, 0, 17);
    Enable(Mode::kHoming);
    Controlwords({0x1F});
    bus.Advance(60000);
    EXPECT_TRUE(drive.Snapshot().homingRunning);
    EXPECT_EQ(HomingBits::kInProgress, bus.Read(0x6041, 0) & HomingBits::kMask);
    // The halt interrupts the search where it is; a start while halted does not start one.
    Controlwords({0x11F});
    EXPECT_FALSE(drive.Snapshot().homingRunning);
    EXPECT_EQ(HomingBits::kNotStarted, bus.Read(0x6041, 0) & HomingBits::kMask);
    Controlwords({0x10F, 0x11F});
    EXPECT_FALSE(drive.Snapshot().homingRunning);

    // Silent for a while: neither heartbeats nor answers, then by itself again.
    bus.Write(0x1017, 0, 100);
    drive.SetSilentUntil(bus.now + std::chrono::milliseconds(500));
    EXPECT_TRUE(bus.Advance(200).empty());
    EXPECT_TRUE(bus.Sync().empty());
    EXPECT_TRUE(drive.IsSilent());
    bus.Advance(400);
    EXPECT_FALSE(drive.IsSilent());
    EXPECT_FALSE(bus.Advance(200).empty());
}

// Method 35 with offset 0 completes on the 0x17 write, although bit 3 is clear and the drive is
// only SwitchedOn. The position becomes the offset, 0.
TEST_F(DriveTest, HomingOnTheCurrentPositionCompletesAtOnceEvenWhenOnlySwitchedOn) {
    bus.Write(0x607C, 0, 0);
    bus.Write(0x6098, 0, 35);
    bus.Write(0x6060, 0, static_cast<std::uint8_t>(Mode::kHoming));
    Controlwords({0x06, 0x07, 0x17});
    EXPECT_EQ(DriveState::SwitchedOn, State());
    EXPECT_EQ(HomingBits::kCompleted, bus.Read(0x6041, 0) & HomingBits::kMask);
    EXPECT_EQ(0, Position());

    // Other methods need operation enabled.
    Cia402Drive other(Config());
    NodeHarness otherBus(other);
    otherBus.PowerOn();
    otherBus.Write(0x6098, 0, 17);
    otherBus.Write(0x6060, 0, static_cast<std::uint8_t>(Mode::kHoming));
    for (std::uint16_t word : {0x06, 0x07, 0x17}) {
        otherBus.Write(0x6040, 0, word);
    }
    EXPECT_FALSE(other.Snapshot().homingRunning);
    EXPECT_EQ(HomingBits::kNotStarted, otherBus.Read(0x6041, 0) & HomingBits::kMask);
}

}  // namespace
}  // namespace CanopenSimTest
