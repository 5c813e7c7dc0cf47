// What the protocol of versions 2 and 3 trusts of its modules' answers: an I/O module that
// leaves its requests unanswered for a while is silent, and a joint whose reported position
// jumps further than it can move is in error until a reset.

#include "platform/CanSocket.h"
#include "hardware/HardwareProtocolJXRCANV2.h"

#include "core/RobotState.h"
#include "kinematics/RobotKinematic.h"
#include "protocol_test_bus.h"
#include "reader_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using V2Watch = ProtocolTest::V2Fixture;

// 40 deg/s on every joint, as the demo robot file's JointVelocities.
class FortyDegreesKinematic : public RobotKinematic {
public:
    FortyDegreesKinematic() {
        for (float& v : jointMaxVelocity) v = 40.0f;
    }
    std::unique_ptr<RobotKinematic> clone() const override { return nullptr; }
};

std::vector<std::uint8_t> JointAnswer(std::int32_t raw) {
    const std::uint32_t p = static_cast<std::uint32_t>(raw);
    return {0x00, static_cast<std::uint8_t>(p >> 24), static_cast<std::uint8_t>(p >> 16),
            static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p), 0, 0, 0};
}

TEST_F(V2Watch, AnIOModuleIsSilentOnlyOnceItsOwnRequestsStayUnansweredForAWhile) {
    // Silent: five of its requests unanswered and its last answer 100 ms older than the
    // drives' newest (than the cycle, once they too have been quiet for 0.5 s).
    struct Step {
        bool joint;  // the joint module answered before the cycle
        bool io;     // the I/O module did
        int cycles;
        int sleepMs;  // after each cycle
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool silent;
        int lines;  // "not answering" lines, one each time it falls silent
    };
    const Case cases[] = {
        {"answering", {{true, true, 8, 10}}, false, 0},
        // Its answers come late, a few at once: every one of them counts.
        {"a late batch", {{true, false, 3, 10}, {true, true, 1, 0}, {true, true, 1, 10}, {true, false, 2, 10}}, false, 0},
        {"four requests unanswered", {{true, false, 4, 40}}, false, 0},
        {"silent while the drives answer", {{true, false, 12, 10}}, true, 1},
        {"back after the silence", {{true, false, 12, 10}, {true, true, 1, 0}}, false, 1},
        {"silent twice", {{true, false, 12, 10}, {true, true, 1, 0}, {true, false, 12, 10}}, true, 2},
        // Nothing from any module: a late read of the whole bus, not the module's silence.
        {"the whole bus read late", {{false, false, 8, 10}}, false, 0},
        {"the whole bus quiet for 0.6 s", {{false, false, 30, 20}}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture capture;
        protocol = std::make_unique<Hardware::HardwareProtocolJXRCANV2>(nullptr);
        protocol->SetVersion(2);
        Init();
        protocol->InitDIOModules(0x300);
        Connect();
        Deliver(0x301, {0, 0, 0, 0, 0, 0, 0, 0x01});
        Deliver(0x11, JointAnswer(0));
        Cycle();
        for (const Step& step : c.steps) {
            for (int n = 0; n < step.cycles; ++n) {
                if (step.joint) Deliver(0x11, JointAnswer(0));
                if (step.io) Deliver(0x301, {0, 0, 0, 0, 0, 0, 0, 0x01});
                Cycle();
                std::this_thread::sleep_for(std::chrono::milliseconds(step.sleepMs));
            }
        }
        EXPECT_TRUE(protocol->IsDigitalInputRead(20));
        EXPECT_EQ(protocol->IsDigitalInputSilent(20), c.silent);
        EXPECT_FALSE(protocol->IsDigitalInputSilent(30)) << "no module carries it";
        // The line gives the figures it judged: at least 100 ms, at least five requests.
        int lines = 0;
        for (const std::string& line : capture.Lines()) {
            const size_t at = line.find("(CAN ID 768) not answering (last answer ");
            if (at == std::string::npos || line.find("ProtocolJXRCANV2: I/O module ") == std::string::npos) continue;
            ++lines;
            long long ms = -1;
            int requests = -1;
            std::sscanf(line.c_str() + at, "(CAN ID 768) not answering (last answer %lld ms ago, %d requests", &ms,
                        &requests);
            EXPECT_GE(ms, 100) << line;
            EXPECT_GE(requests, 5) << line;
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(V2Watch, AnIOModuleSlowToGiveItsFirstAnswerIsNotSilentWhenItComes) {
    // On an identifier the interface keeps a placeholder for (below 256) the module gives its
    // first answer only after more than five requests and 100 ms while the drives answer.
    Init();
    protocol->InitDIOModules(0xA0);
    Connect();
    for (int n = 0; n < 12; ++n) {
        Deliver(0x11, JointAnswer(0));
        Cycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(protocol->IsDigitalInputRead(20));
    // The loop reads the e-stop input before the cycle's exchange, as the answer comes.
    Deliver(0xA1, {0, 0, 0, 0, 0, 0, 0, 0x01});
    bool inputs[DataTypes::RobotState::maxIOs] = {};
    protocol->GetDigitalIORail(inputs);
    EXPECT_TRUE(protocol->IsDigitalInputRead(20));
    EXPECT_FALSE(protocol->IsDigitalInputSilent(20));
    EXPECT_TRUE(inputs[20]);

    // From its first answer on, its silence counts as usual.
    for (int n = 0; n < 12; ++n) {
        Deliver(0x11, JointAnswer(0));
        Cycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(protocol->IsDigitalInputSilent(20));
}

TEST_F(V2Watch, AJointWhosePositionJumpsIsInErrorUntilAReset) {
    FortyDegreesKinematic kinematic;
    protocol = std::make_unique<Hardware::HardwareProtocolJXRCANV2>(&kinematic);
    protocol->SetVersion(2);
    protocol->SetCycleTimeMs(10);
    Init();
    Connect();
    TestSupport::LogCapture capture;
    // Joint 0 (GearScale 190): one cycle at 40 deg/s is 0.4 deg; 1.5 times two cycles' motion
    // plus a count is the most a 10 ms step may be (one skipped reading on a busy host).
    struct Step {
        float degrees;
        bool fault;
    };
    const Step steps[] = {{0.3f, false}, {0.8f, false}, {-0.3f, false}, {30.0f, true}};
    float at = 10.0f;
    Deliver(0x11, JointAnswer(static_cast<std::int32_t>(at * 190.0f)));
    Cycle();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.degrees);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        at += s.degrees;
        Deliver(0x11, JointAnswer(static_cast<std::int32_t>(at * 190.0f)));
        Cycle();
        EXPECT_EQ(protocol->GetPositionFault(0), s.fault ? Hardware::PositionFaultImplausibleStep : 0);
    }
    EXPECT_EQ(capture.Count("ProtocolJXRCANV2: joint 0 (CAN ID 16) position implausible"), 1);
    int codes[16] = {};
    protocol->GetErrorHexCode(codes);
    EXPECT_EQ(codes[0] & 0x400, 0x400);
    std::string texts[16];
    protocol->GetError(texts);
    EXPECT_EQ(texts[0], "_POS");

    // A set-point disagreement outlives the reset; a disable ends it.
    protocol->SetPositionFault(1, Hardware::PositionFaultSetPointMismatch, "joint 1 kept");
    protocol->ResetError();
    EXPECT_EQ(protocol->GetPositionFault(0), 0);
    EXPECT_EQ(protocol->GetPositionFault(1), Hardware::PositionFaultSetPointMismatch);
    EXPECT_EQ(protocol->FirstPositionFault(), 1);
    protocol->ClearPositionFaults(true);
    EXPECT_EQ(protocol->FirstPositionFault(), -1);
}

// Answers of a moving joint that a cycle reads the first of and the next cycle the fifth, a
// moment later: four cycles' motion between them. Either the reader was held 40 ms while the
// answers came 10 ms apart (their arrival stamps tell), or they came together late (only their
// count tells).
TEST_F(V2Watch, AnswersReadSplitWhileTheJointMovesGiveNoImplausibleStep) {
    if (!Platform::CanSocket::ReceiveStampsWork()) {
        GTEST_SKIP() << "this system's sockets give no receive stamp (an emulator): frames count as come when read";
    }
    using ReaderGateTest::readerGate;
    struct Case {
        const char* name;
        int gapMs;  // between the answers as they were sent
    };
    const Case cases[] = {{"the reader held back", 10}, {"the answers came together", 0}};
    FortyDegreesKinematic kinematic;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        protocol = std::make_unique<Hardware::HardwareProtocolJXRCANV2>(&kinematic);
        protocol->SetVersion(2);
        protocol->SetCycleTimeMs(10);
        Init();
        readerGate.Reset();
        protocol->GetCANInterface().bridgeCallback = ReaderGateTest::HoldingBridge;
        Connect();
        TestSupport::LogCapture capture;
        float at = 10.0f;
        Deliver(0x11, JointAnswer(static_cast<std::int32_t>(at * 190.0f)));
        Cycle();
        readerGate.Arm(0x7E0);
        peer->Send(0x7E0, {1});
        ASSERT_TRUE(readerGate.WaitHolding(1));
        for (int k = 0; k < 5; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
            at += 0.36f;
            peer->Send(0x11, JointAnswer(static_cast<std::int32_t>(at * 190.0f)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        readerGate.Arm(0x11);
        readerGate.Release();
        ASSERT_TRUE(readerGate.WaitHolding(2));
        Cycle();  // the first answer of the five
        readerGate.Release();
        const std::vector<std::uint8_t> last = JointAnswer(static_cast<std::int32_t>(at * 190.0f));
        ASSERT_TRUE(ProtocolTest::WaitFor([&] {
            const CANMessageEntry e = protocol->GetCANInterface().GetLastMessageEntry(0x11);
            return std::equal(last.begin(), last.end(), e.data);
        }));
        Cycle();  // the fifth
        EXPECT_NEAR(measured.jointAct[0], at, 0.01f);
        EXPECT_EQ(protocol->GetPositionFault(0), 0);
        EXPECT_EQ(capture.Count("position implausible"), 0);
        protocol->GetCANInterface().bridgeCallback = nullptr;
        protocol.reset();
    }
}

// Answers of one batch are judged together: the reader held 150 ms while the cycles go on
// and request, then the drive's and the module's answers come in one batch, and a cycle reads
// the table with the drive's stored and the module's not yet.
TEST_F(V2Watch, AnIOModuleAnsweringInTheDrivesBatchIsNotSilent) {
    using ReaderGateTest::readerGate;
    Init();
    protocol->InitDIOModules(0x300);
    readerGate.Reset();
    protocol->GetCANInterface().bridgeCallback = ReaderGateTest::HoldingBridge;
    Connect();
    const std::vector<std::uint8_t> inputs = {0, 0, 0, 0, 0, 0, 0, 0x01};
    for (int n = 0; n < 5; ++n) {
        Deliver(0x11, JointAnswer(0));
        Deliver(0x301, inputs);
        Cycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    readerGate.Arm(0x7E0);
    peer->Send(0x7E0, {1});
    ASSERT_TRUE(readerGate.WaitHolding(1));
    for (int n = 0; n < 15; ++n) {
        Cycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(protocol->IsDigitalInputSilent(20)) << "nothing read: nothing to judge";
    peer->Send(0x11, JointAnswer(0));
    peer->Send(0x301, inputs);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    readerGate.Arm(0x11);
    readerGate.Release();
    ASSERT_TRUE(readerGate.WaitHolding(2));
    Cycle();
    EXPECT_FALSE(protocol->IsDigitalInputSilent(20)) << "the drive's answer is in, the module's is behind it";
    readerGate.Release();
    for (int n = 0; n < 3; ++n) {
        Deliver(0x11, JointAnswer(0));
        Deliver(0x301, inputs);
        Cycle();
        EXPECT_FALSE(protocol->IsDigitalInputSilent(20));
    }
}

// A module's answer is 8 bytes; one of another length is never decoded (the joint keeps what
// its last answer said), and is counted and logged once. A length byte above 8 never passes
// the bus; a length code above 8 (8 bytes, the code beside them) reaches the protocol as such.
TEST_F(V2Watch, AnswersOfAnotherLengthAreNeverDecoded) {
    Init();
    protocol->InitDIOModules(0x300);
    Connect();
    TestSupport::LogCapture capture;
    Deliver(0x11, JointAnswer(10 * 190));
    Deliver(0x301, {0, 0, 0, 0, 0, 0, 0, 0x01});
    Cycle();
    ASSERT_NEAR(measured.jointAct[0], 10.0f, 0.01f);
    bool inputs[DataTypes::RobotState::maxIOs] = {};
    protocol->GetDigitalIORail(inputs);
    ASSERT_TRUE(inputs[20]);
    int codes[16] = {};
    struct Case {
        int lengthByte;
        int len8;     // the length code beside 8 bytes
        bool reaches;  // the protocol sees it (and counts it)
    };
    std::vector<Case> cases;
    for (int n = 0; n <= 7; ++n) cases.push_back({n, 0, n > 0});   // a frame without data never reaches it
    for (int n = 9; n <= 15; ++n) cases.push_back({8, n, true});
    for (int n = 9; n <= 15; ++n) cases.push_back({n, 0, false});  // dropped by the bus
    int marker = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("length byte " + std::to_string(c.lengthByte) + ", code " + std::to_string(c.len8));
        const std::uint64_t before = protocol->GetRejectedAnswerCount();
        for (int id : {0x11, 0x301}) {
            // Position 2000 deg, error bits, no inputs: what it would decode to.
            can_frame f{};
            f.can_id = static_cast<canid_t>(id);
            f.can_dlc = static_cast<__u8>(c.lengthByte);
            f.len8_dlc = static_cast<__u8>(c.len8);
            const std::vector<std::uint8_t> bytes = JointAnswer(2000 * 190);
            std::copy(bytes.begin(), bytes.end(), f.data);
            f.data[0] = 0x40;
            peer->SendFrame(f);
        }
        ++marker;
        Deliver(0x7E0, {0, static_cast<std::uint8_t>(marker)});
        Cycle();
        Cycle();
        protocol->GetDigitalIORail(inputs);
        EXPECT_NEAR(measured.jointAct[0], 10.0f, 0.01f);
        protocol->GetErrorHexCode(codes);
        EXPECT_EQ(codes[0], 0);
        EXPECT_TRUE(inputs[20]);
        EXPECT_EQ(protocol->GetRejectedAnswerCount() - before, c.reaches ? 2u : 0u);
    }
    EXPECT_EQ(capture.Count("ProtocolJXRCANV2: answer on CAN ID 0x11 has 1 bytes, not 8: not read"), 1);
    EXPECT_EQ(capture.Count("ProtocolJXRCANV2: answer on CAN ID 0x301 has 12 bytes, not 8: not read"), 1);

    // Well formed again: read as ever.
    Deliver(0x11, JointAnswer(11 * 190));
    Cycle();
    EXPECT_NEAR(measured.jointAct[0], 11.0f, 0.01f);
}

// Only well-formed answers keep a module answering: one that sends nothing else falls silent.
TEST_F(V2Watch, AModuleSendingOnlyShortAnswersIsNotAnswering) {
    Init();
    Connect();
    TestSupport::LogCapture capture;
    Deliver(0x11, JointAnswer(0));
    Cycle();
    int codes[16] = {};
    protocol->GetErrorHexCode(codes);
    ASSERT_EQ(codes[0], 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2300);
    while (std::chrono::steady_clock::now() < until) {
        Deliver(0x11, {0, 0, 0, 0});
        Cycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    protocol->GetErrorHexCode(codes);
    EXPECT_EQ(codes[0] & 0x200, 0x200);
    EXPECT_EQ(capture.Count("ProtocolJXRCANV2: joint 0 (CAN ID 16) not answering"), 1);
}

}  // namespace

namespace {

using V2Values = ProtocolTest::V2Fixture;

// A module's current that does not fit the status's int (here through a scale of 1e6 per
// count) is not converted: the joint is in error ("_RANGE", one line) until a reset, and its
// current stays the last in range.
TEST_F(V2Values, ACurrentOutOfRangeIsAnErrorOfItsJointUntilAReset) {
    const std::string file = bus.Root().WriteFile(
        "robot.xml", ProtocolTest::FixtureWithEdit("robot_jxrcanv2.xml", "CurrentScale=\"1\" CurrentZero=\"0\"/>",
                                                   "CurrentScale=\"1000000\" CurrentZero=\"0\"/>", 1));
    Init(file);
    Connect();
    TestSupport::LogCapture capture;
    auto answer = [](int current) {
        std::vector<std::uint8_t> a = JointAnswer(1900);
        a[5] = static_cast<std::uint8_t>(current >> 8);
        a[6] = static_cast<std::uint8_t>(current);
        return a;
    };
    Deliver(0x11, answer(2000));  // 2e9: within an int
    Cycle();
    int currents[16] = {};
    protocol->GetCurrentValues(currents);
    EXPECT_EQ(currents[0], 2000000000);
    Deliver(0x11, answer(3000));  // 3e9: beyond it
    Cycle();
    Cycle();
    protocol->GetCurrentValues(currents);
    EXPECT_EQ(currents[0], 2000000000) << "the current in range stays";
    int codes[16] = {};
    protocol->GetErrorHexCode(codes);
    EXPECT_EQ(codes[0] & 0x800, 0x800);
    std::string texts[16];
    protocol->GetError(texts);
    EXPECT_EQ(texts[0], "_RANGE");
    EXPECT_EQ(capture.Count("ProtocolJXRCANV2: joint with CAN ID 16: current 3000000000 out of range"), 1);
    Deliver(0x11, answer(2000));
    protocol->ResetError();
    Cycle();
    protocol->GetErrorHexCode(codes);
    EXPECT_EQ(codes[0] & 0x800, 0);
}

}  // namespace
