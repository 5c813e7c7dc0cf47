// The maker's protocol, version 1: robot file, 6-byte set-point frames with a per-frame
// counter, answers polled whatever their age, commands, and the exit on a fatal gap.

#include "hardware/HardwareProtocolJXRCAN.h"

#include "core/LogSingleton.h"
#include "core/RobotState.h"
#include "kinematics/RobotKinematic.h"
#include "protocol_test_bus.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

using Hardware::HardwareProtocolJXRCAN;
using ProtocolTest::Bytes;
using ProtocolTest::WaitFor;

namespace {

// Written only by RecordExit through the exit hook; -1 means no exit has been requested since the
// last ExitRecorder was made.
std::atomic<int> exitStatus{-1};
void RecordExit(int status) { exitStatus.store(status); }

// Replaces the process exit for a fatal robot file gap while it lives.
class ExitRecorder {
public:
    // Installs RecordExit and keeps the hook that was there before, so each recorder restores its
    // predecessor when it goes. The status is reset here, so a later check for 46 can only come
    // from calls made while this recorder lives.
    ExitRecorder() : previous_(RobotKinematic::SetExitFunction(&RecordExit)) { exitStatus.store(-1); }
    ~ExitRecorder() { RobotKinematic::SetExitFunction(previous_); }

private:
    RobotKinematic::ExitFunction previous_;
};

// The search resumes after the inserted text, so a replacement that itself contains from is not
// matched again. With an empty to it resumes where the removed text began, so removing "
// GapMS=\"0\"" leaves the next search at the following attribute.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A minimal robot file with GearScale 1 and GearZero 32000 on all three joints, so a set-point of
// s degrees becomes s + 32000 counts (256 gives 32256). The fatal-gap cases edit pieces of this
// exact text, so changing its spelling breaks their from strings.
const char kUnitScale[] =
    "<Robot><BusConfiguration GapMS=\"0\"><Joints NrOfJoints=\"3\"/>"
    "<Joint0 ID=\"16\" GearScale=\"1\" GearZero=\"32000\"/>"
    "<Joint1 ID=\"32\" GearScale=\"1\" GearZero=\"32000\"/>"
    "<Joint2 ID=\"48\" GearScale=\"1\" GearZero=\"32000\"/>"
    "</BusConfiguration></Robot>";

// Member order matters: mode and bus are built before peer and protocol and destroyed after them.
// TearDown releases the protocol before the peer.
class V1Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        peer = std::make_unique<ProtocolTest::ScriptedPeer>(bus.Path());
        protocol = std::make_unique<HardwareProtocolJXRCAN>(nullptr);
    }
    void TearDown() override {
        protocol.reset();
        peer.reset();
    }
    void Init(const std::string& file = ProtocolTest::FixturePath("robot_jxrcan.xml")) {
        protocol->Init("Robot", "JXRSlider", file);
    }
    // Every call overwrites the same robot.xml in the bus's temporary folder and returns its path.
    std::string Write(const std::string& content) { return bus.Root().WriteFile("robot.xml", content); }
    void Connect() {
        protocol->Connect();
        ASSERT_TRUE(protocol->GetConnectionStatus());
        // Waits for the first frame on 0x10, then clears the record, so each test's record starts
        // with the frames its own calls cause.
        ASSERT_TRUE(WaitFor([&] { return !peer->FramesOn(0x10).empty(); }));
        peer->Clear();
    }
    // Compares the table entry's timestamp before and after sending, so it returns only once the
    // interface has stored this frame. A payload equal to the previous one would otherwise look
    // like the old entry.
    void Deliver(int id, const std::vector<std::uint8_t>& bytes) {
        CANInterfaceSocketCAN& can = protocol->GetCANInterface();
        const timespec before = can.GetLastMessageEntry(id).time;
        peer->Send(id, bytes);
        ASSERT_TRUE(WaitFor([&] {
            const timespec t = can.GetLastMessageEntry(id).time;
            return t.tv_sec != before.tv_sec || t.tv_nsec != before.tv_nsec;
        }));
    }
    // A cycle is one SetJoints followed by one GetJoints; with these robot files each SetJoints
    // sends one set-point frame per joint, three in all.
    void Cycle(int n = 1) {
        for (int i = 0; i < n; ++i) {
            protocol->SetJoints(target);
            protocol->GetJoints(&measured);
        }
    }

    ProtocolTest::ScopedOperationMode mode;
    ProtocolTest::TestBus bus;
    std::unique_ptr<ProtocolTest::ScriptedPeer> peer;
    std::unique_ptr<HardwareProtocolJXRCAN> protocol;
    DataTypes::RobotState target;
    DataTypes::RobotState measured;
};

using V1 = V1Fixture;

TEST_F(V1, ReadsTheRobotFile) {
    TestSupport::LogCapture capture;
    Init();
    EXPECT_EQ(protocol->GetRobotJointCount(), 3);
    EXPECT_EQ(protocol->GetModuleTotal(), 3);
    EXPECT_EQ(protocol->GetGap(), 0.0f);
    const int ids[3] = {16, 32, 48};
    const float scales[3] = {190.0f, 100.0f, -150.0f};
    const float zeros[3] = {32000.0f, 30000.0f, 33000.0f};
    const float currentScales[3] = {2.0f, 1.0f, 1.0f};
    const float currentZeros[3] = {10.0f, 30.0f, 0.0f};
    for (int j = 0; j < 3; ++j) {
        const Hardware::jointData& r = protocol->GetJointData(j);
        EXPECT_EQ(r.canId, ids[j]);
        EXPECT_EQ(r.GearScale, scales[j]);
        EXPECT_EQ(r.GearZero, zeros[j]);
        EXPECT_EQ(r.CurrentScale, currentScales[j]);
        EXPECT_EQ(r.CurrentZero, currentZeros[j]);
        EXPECT_EQ(r.errorCode.load(), 0x100);
    }
    EXPECT_EQ(protocol->GetJointData(3).canId, 0x08);  // default of record 3
    EXPECT_TRUE(capture.Contains("ProtocolJXRCAN: GapMS: 0.0"));
    EXPECT_TRUE(capture.Contains("Protocol JXRCAN: 3 joints:"));
    EXPECT_TRUE(capture.Contains("   Joint 2: CAN ID 48 - GearScale -150.000 - GearZero 33000.000"));
    // Optional and absent: nothing to say.
    EXPECT_EQ(capture.Count("not found"), 0);
    // Reading the file installs no receive callback in the interface; answers are taken from its
    // table at GetJoints time.
    EXPECT_EQ(protocol->GetCANInterface().protocolCallback.load(), nullptr);
}

TEST_F(V1, FatalGapsEndTheProcessWithStatus46) {
    struct Case {
        const char* from;
        const char* to;
        const char* line;
    };
    // ReplaceAll changes every occurrence, so "GearScale=\"1\"" to "0" hits all three joints and
    // the log names Joint0, the first one checked. "Robot>" to "Rob>" breaks both the opening and
    // the closing tag.
    const Case cases[] = {
        {"</Robot>", "<", "ProtocolJXRCAN: could not read ini correctly: "},
        {"Robot>", "Rob>", "ProtocolJXRCAN: line Robot not found in robot ini file!"},
        {"BusConfiguration", "Bus", "ProtocolJXRCAN: line BusConfiguration not found in robot ini file!"},
        {" GapMS=\"0\"", "", "ProtocolJXRCAN: attribute GapMS not found in line BusConfiguration of robot ini file!"},
        {"GapMS=\"0\"", "GapMS=\"-1\"",
         "ProtocolJXRCAN: attribute GapMS not found in line BusConfiguration of robot ini file!"},
        {"<Joints NrOfJoints=\"3\"/>", "", "ProtocolJXRCAN: line Joints not found in robot ini file!"},
        {"NrOfJoints=\"3\"", "NrOfJoints=\"-2\"",
         "ProtocolJXRCAN: attribute NrOfJoints not found in line Joints of robot ini file!"},
        {"NrOfJoints=\"3\"", "NrOfJoints=\"7\"",
         "ProtocolJXRCAN: attribute NrOfJoints not found in line Joints of robot ini file!"},
        {"<Joint2 ", "<JointX ", "ProtocolJXRCAN: joint definition not found!"},
        {"ID=\"48\"", "ID=\"-48\"",
         "ProtocolJXRCAN: attribute \"ID\" in line \"Joint2\" of robot ini file is no CAN ID: \"-48\""},
        {" GearScale=\"1\" GearZero=\"32000\"/></Bus", " GearZero=\"32000\"/></Bus",
         "ProtocolJXRCAN: joint GearScale not found!"},
        {"GearScale=\"1\"", "GearScale=\"0\"",
         "ProtocolJXRCAN: attribute \"GearScale\" in line \"Joint0\" of robot ini file is not a finite number other "
         "than 0: \"0\""},
        {" GearZero=\"32000\"/></Bus", "/></Bus", "ProtocolJXRCAN: joint GearZero not found!"},
    };
    // A recorder and a capture per case keep each case's status and log lines apart.
    // ReadConfigFile returns false after calling the hook, because the recorded exit returns
    // instead of ending the process.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ExitRecorder recorder;
        TestSupport::LogCapture capture;
        HardwareProtocolJXRCAN p(nullptr);
        EXPECT_FALSE(p.ReadConfigFile(Write(ReplaceAll(kUnitScale, c.from, c.to))));
        EXPECT_EQ(exitStatus.load(), 46);
        EXPECT_TRUE(capture.Contains(c.line));
    }
    ExitRecorder recorder;
    HardwareProtocolJXRCAN p(nullptr);
    // A file that does not exist also ends with status 46.
    EXPECT_FALSE(p.ReadConfigFile(bus.Root().Path() + "/none.xml"));
    EXPECT_EQ(exitStatus.load(), 46);
}

// Unlike the cases above, this one lets the real exit run in the death-test child and checks both
// the status and the message on its stderr.
TEST(V1Exit, MissingGearZeroEndsTheProcessWithStatus46) {
    // The threadsafe style starts this binary again, which an emulator cannot follow:
    // there the child is forked only.
    GTEST_FLAG_SET(death_test_style, TestSupport::UnderEmulator() ? "fast" : "threadsafe");
    TestSupport::TempDataRoot root;
    const std::string file =
        root.WriteFile("robot.xml", ReplaceAll(kUnitScale, " GearZero=\"32000\"/></Bus", "/></Bus"));
    EXPECT_EXIT(
        {
            HardwareProtocolJXRCAN p(nullptr);
            p.Init("Robot", "JXRSlider", file);
        },
        ::testing::ExitedWithCode(46), "ProtocolJXRCAN: joint GearZero not found!");
}

TEST_F(V1, SetPointFramesSplitThePositionIntoTwoBytes) {
    Init(Write(kUnitScale));
    Connect();
    // Channel 3 of joint 1 sets bit 3, giving the output byte 0x08; channel 4 and joint 3 are out
    // of range and change nothing.
    protocol->SetIO(1, 3, true);
    protocol->SetIO(1, 4, true);   // version 1 modules have channels 0..3
    protocol->SetIO(3, 0, true);   // no such joint
    EXPECT_EQ(protocol->GetOutputByte(1), 0x08);
    EXPECT_EQ(protocol->GetOutputByte(3), 0);
    struct Case {
        float setPoint;
        std::uint8_t high;
        std::uint8_t low;
    };
    // The first case traces as 256 + 32000 = 32256 = 0x7E00, high byte first, so 0x7E then 0x00.
    const Case cases[3] = {{256.0f, 0x7E, 0x00}, {-32001.0f, 0x00, 0xFF}, {-33000.0f, 0xFD, 0x18}};
    for (int j = 0; j < 3; ++j) target.jointSet[j] = cases[j].setPoint;
    Cycle();
    ASSERT_TRUE(peer->WaitForCount(3));
    const std::vector<can_frame> frames = peer->Frames();
    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(static_cast<int>(frames[j].can_id), 0x10 * (j + 1));
        // Each frame is command 0x04, a fixed 0x80, the position's high and low bytes, the frame
        // counter (0, 1, 2 for the first three frames after connecting) and the joint's output
        // byte.
        EXPECT_EQ(Bytes(frames[j]), (std::vector<std::uint8_t>{0x04, 0x80, cases[j].high, cases[j].low,
                                                               static_cast<std::uint8_t>(j),
                                                               static_cast<std::uint8_t>(j == 1 ? 0x08 : 0)}));
    }
}

TEST_F(V1, FrameCounterAdvancesPerFrameModulo100) {
    Init();
    Connect();
    // 33 cycles of 3 frames make 99 frames, so the counter reads 99. The next frame carries 99 and
    // the two after it wrap to 0 and 1.
    Cycle(33);
    EXPECT_EQ(protocol->GetFrameCounter(), 99);
    peer->Clear();
    Cycle();
    ASSERT_TRUE(peer->WaitForCount(3));
    const std::vector<can_frame> frames = peer->Frames();
    EXPECT_EQ(frames[0].data[4], 99);
    EXPECT_EQ(frames[1].data[4], 0);
    EXPECT_EQ(frames[2].data[4], 1);
}

TEST_F(V1, NothingIsSentWhileNotConnected) {
    Init();
    target.jointSet[0] = 1.0f;
    Cycle(2);
    // The counter staying 0 shows that SetJoints counted no frames; the sleep gives any stray
    // frame time to arrive before Count.
    EXPECT_EQ(protocol->GetFrameCounter(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer->Count(), 0u);
}

TEST_F(V1, AnswersAreReadWhateverTheirAge) {
    Init();
    Connect();
    // Joint 0: 32380 -> (32380 - 32000) / 190 = 2; aux 130 - 127; current 7 * 2 + 10.
    Deliver(0x11, {0x00, 130, 0x7E, 0x7C, 7, 0, 0, 0x81});
    // Joint 1: error bits, aux 127 - 127.
    Deliver(0x21, {0x14, 127, 0x75, 0x30, 0, 0, 0, 0x01});
    // One cycle after delivery is enough: GetJoints reads whatever the interface's table holds at
    // that moment.
    Cycle();
    EXPECT_FLOAT_EQ(measured.jointAct[0], 2.0f);
    EXPECT_FLOAT_EQ(measured.jointAct[1], 0.0f);
    const Hardware::jointData& j0 = protocol->GetJointData(0);
    EXPECT_FLOAT_EQ(j0.auxValue.load(), 3.0f);
    EXPECT_FLOAT_EQ(j0.current.load(), 24.0f);
    EXPECT_EQ(j0.digitalInputs.load(), 0x81u);
    // The two answers differ in the error byte (0x00 against 0x14) and the inputs (0x81 against
    // 0x01); joint 0 reads as enabled and joint 1 does not.
    EXPECT_EQ(j0.statusFlag.load(), 1);
    EXPECT_EQ(j0.enabled.load(), 1);
    EXPECT_EQ(protocol->GetJointData(1).enabled.load(), 0);
    EXPECT_EQ(protocol->GetJointData(1).statusFlag.load(), 0);
    // Joint 2 never answered: it reads the neutral table entry, 0x80 is its error byte.
    EXPECT_EQ(protocol->GetJointData(2).errorCode.load(), 0x80);

    // Codes come per joint. 0x14 decodes to MNE_LAG and the untouched entry's 0x80 to _CAN; the
    // combined short text joins these in joint order.
    int codes[16] = {};
    protocol->GetErrorHexCode(codes);
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 0x14);
    EXPECT_EQ(codes[2], 0x80);
    std::string texts[16];
    protocol->GetError(texts);
    EXPECT_EQ(texts[0], "NoError");
    EXPECT_EQ(texts[1], "MNE_LAG");
    EXPECT_EQ(texts[2], "_CAN");
    EXPECT_FALSE(protocol->GetMotorEnabled());

    TestSupport::LogCapture capture;
    std::string text;
    std::string shortText;
    // Asking twice with an unchanged status logs the change line only once, as the count of 1
    // checks.
    protocol->GetError(text, shortText);
    protocol->GetError(text, shortText);
    EXPECT_EQ(text, "Status:  - motor not enabled - position lag - CAN error");
    EXPECT_EQ(shortText, "MNE_LAG_CAN");
    EXPECT_FALSE(protocol->IsErrorFree());
    EXPECT_EQ(capture.Count("CAN status changed:  - motor not enabled - position lag - CAN error"), 1);

    // Answers are not aged out: a silent joint keeps its last answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Cycle();
    EXPECT_FLOAT_EQ(measured.jointAct[0], 2.0f);
}

// A joint answer is 8 bytes; a shorter one (or a length code above 8) is never decoded: the
// joint keeps its last answer, and the frame is counted and logged once.
TEST_F(V1, AnswersOfAnotherLengthAreNeverDecoded) {
    Init();
    Connect();
    TestSupport::LogCapture capture;
    Deliver(0x11, {0x00, 130, 0x7E, 0x7C, 7, 0, 0, 0x01});  // 2 deg, no error
    // Establishes a decoded answer of 2 degrees with no error, so any decoding of the other-length
    // frames would show up as 0 degrees with error 0x40.
    Cycle();
    ASSERT_FLOAT_EQ(measured.jointAct[0], 2.0f);
    const int lengths[] = {1, 2, 4, 6, 7, 9, 12, 15};
    for (int length : lengths) {
        SCOPED_TRACE(length);
        const std::uint64_t before = protocol->GetRejectedAnswerCount();
        can_frame f{};
        f.can_id = 0x11;
        // Lengths above 8 go into len8_dlc while can_dlc stays 8, since the data field holds 8
        // bytes. All eight bytes are copied whatever the length, so only the length fields differ
        // from a valid answer.
        f.can_dlc = static_cast<__u8>(length > 8 ? 8 : length);
        f.len8_dlc = static_cast<__u8>(length > 8 ? length : 0);
        const unsigned char bytes[8] = {0x40, 127, 0x00, 0x00, 9, 0, 0, 0x00};  // error, 0 counts
        std::memcpy(f.data, bytes, 8);
        CANInterfaceSocketCAN& can = protocol->GetCANInterface();
        const timespec stamp = can.GetLastMessageEntry(0x11).time;
        peer->SendFrame(f);
        // Waiting on the table timestamp proves the frame reached the interface and was stored
        // before the cycles check that it was not decoded.
        ASSERT_TRUE(WaitFor([&] {
            const timespec t = can.GetLastMessageEntry(0x11).time;
            return t.tv_sec != stamp.tv_sec || t.tv_nsec != stamp.tv_nsec;
        }));
        Cycle(2);
        EXPECT_FLOAT_EQ(measured.jointAct[0], 2.0f);
        EXPECT_EQ(protocol->GetJointData(0).errorCode.load(), 0);
        EXPECT_EQ(protocol->GetJointData(0).enabled.load(), 1);
        // Each rejected frame adds exactly one to the count, across both cycles.
        EXPECT_EQ(protocol->GetRejectedAnswerCount() - before, 1u);
    }
    // Only the 6-byte case's line is checked here, and it appears exactly once.
    EXPECT_EQ(capture.Count("ProtocolJXRCAN: answer on CAN ID 0x11 has 6 bytes, not 8: not read"), 1);
    // 0x7F3A = 32570, and (32570 - 32000) / 190 = 3, so decoding still works after the rejected
    // frames.
    Deliver(0x11, {0x00, 130, 0x7F, 0x3A, 7, 0, 0, 0x01});  // 32570: 3 deg
    Cycle();
    EXPECT_FLOAT_EQ(measured.jointAct[0], 3.0f);
}

TEST_F(V1, StatusDecodesTheVersionOneBits) {
    struct Case {
        int code;
        const char* text;
        const char* shortText;
    };
    // Error-free is only ever set by decoding; the code without bits comes last.
    const Case cases[] = {
        {0x003, " - brown out or watch dog - velLag", "BOWDVLAG"},
        {0x0C8, " - comm watch dog - over current - CAN error", "_COM_OC_CAN"},
        {0x320, " - encoder error - bus dead - module dead", "_ENC_BUS_DEAD"},
        {0x000, "no error", "NoError"},
    };
    std::string text;
    std::string shortText;
    for (const Case& c : cases) {
        // DecodeErrorCode fills both texts and sets the error-free state, so IsErrorFree follows
        // the code decoded last.
        protocol->DecodeErrorCode(c.code, &text, &shortText);
        EXPECT_EQ(text, c.text) << c.code;
        EXPECT_EQ(shortText, c.shortText) << c.code;
        EXPECT_EQ(protocol->IsErrorFree(), c.code == 0) << c.code;
    }
    // While not connected, GetError reports that instead of any decoded status.
    protocol->GetError(text, shortText);
    EXPECT_EQ(text, "Status: not connected");
    EXPECT_EQ(shortText, "NotConnected");
}

TEST_F(V1, MeasuredValuesFollowTheSetPointsOfIdealDrives) {
    Init();
    // Ideal first-generation drives: the 16-bit position of each set-point comes back.
    peer->SetResponder([](const can_frame& f, ProtocolTest::ScriptedPeer& p) {
        if (f.can_dlc == 6 && f.data[0] == 0x04) {
            p.Send(static_cast<int>(f.can_id) + 1, {0x00, 127, f.data[2], f.data[3], 0, 0, 0, 0});
        }
    });
    Connect();
    const float setPoints[][3] = {{0.0f, 0.0f, 0.0f}, {1.234f, -20.5f, 7.77f}, {-150.0f, 25.0f, -10.0f}};
    for (const auto& s : setPoints) {
        for (int j = 0; j < 3; ++j) target.jointSet[j] = s[j];
        // Cycles repeat until each joint is within one count, 1/|GearScale| degrees, because
        // answers arrive asynchronously after their set-points.
        ASSERT_TRUE(WaitFor([&] {
            Cycle();
            for (int j = 0; j < 3; ++j) {
                const float scale = std::fabs(protocol->GetJointData(j).GearScale);
                if (std::fabs(measured.jointAct[j] - s[j]) > 1.0f / scale) return false;
            }
            return true;
        }));
    }
    EXPECT_TRUE(protocol->GetMotorEnabled());
}

TEST_F(V1, CommandsGoToTheRobotJoints) {
    Init();
    TestSupport::LogCapture capture;
    protocol->SetToZeroPos(0);
    EXPECT_TRUE(capture.Contains("ProtocolJXRCAN: Can not set to zero pos before connecting"));
    Connect();
    struct Case {
        const char* what;
        std::function<void()> command;
        std::vector<int> to;
        std::vector<std::uint8_t> data;
    };
    const Case cases[] = {
        {"enable", [&] { protocol->EnableMotors(true); }, {0x10, 0x20, 0x30}, {0x01, 0x09}},
        {"disable", [&] { protocol->EnableMotors(false); }, {0x10, 0x20, 0x30}, {0x01, 0x0A}},
        {"reset", [&] { protocol->ResetError(); }, {0x10, 0x20, 0x30}, {0x01, 0x06}},
        {"zero", [&] { protocol->SetToZeroPos(1); }, {0x20, 0x20}, {0x01, 0x08, 0x7D, 0x00}},
        {"zero beyond the joints", [&] { protocol->SetToZeroPos(3); }, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer->Clear();
        c.command();
        // Each command, even the one for the missing joint, leaves communication active.
        EXPECT_TRUE(protocol->IsCommunicationActive());
        if (!c.to.empty()) {
            ASSERT_TRUE(peer->WaitForCount(c.to.size()));
        }
        // The sleep lets any extra frame arrive, so the exact size check catches more frames than
        // expected.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const std::vector<can_frame> frames = peer->Frames();
        ASSERT_EQ(frames.size(), c.to.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(static_cast<int>(frames[i].can_id), c.to[i]);
            EXPECT_EQ(Bytes(frames[i]), c.data);
        }
    }
    EXPECT_TRUE(capture.Contains("Enabling motors"));
    EXPECT_TRUE(capture.Contains("Disabling motors"));
    EXPECT_EQ(capture.Count("Setting joint 1 to zero pos"), 1);
    EXPECT_EQ(capture.Count("to zero pos"), 2);  // the not-connected line and joint 1

    // No DIO modules in this version.
    protocol->InitDIOModules(0x300);
    protocol->SetDIOModuleIDs(1, 2, 3);
    unsigned char a = 9, b = 9, c = 9;
    protocol->GetDIOModuleIDs(a, b, c);
    EXPECT_EQ(a + b + c, 0);
    EXPECT_EQ(protocol->GetModuleTotal(), 3);
}

TEST_F(V1, NoJointsMeansMotorsNotEnabled) {
    // Zero joints is accepted, unlike -2 or 7 in the fatal cases, and leaves GetMotorEnabled
    // false.
    Init(Write(ReplaceAll(kUnitScale, "NrOfJoints=\"3\"", "NrOfJoints=\"0\"")));
    EXPECT_EQ(protocol->GetRobotJointCount(), 0);
    EXPECT_FALSE(protocol->GetMotorEnabled());
}

}  // namespace
