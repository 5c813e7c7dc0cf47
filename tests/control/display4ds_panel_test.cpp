// The serial operator panel against a peer on a pseudo-terminal. The peer builds its input
// frames and the expected output frames from the panel's frame tables, byte by byte, never
// from the controller's code. A peer thread streams frames while the controller looks
// for the panel, hence Concurrent in the names.

#include "control/panel/Display4DS.h"
#include "core/LogSingleton.h"
#include "testsupport/PseudoTerminal.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using TestSupport::PseudoTerminal;

// Input frame: FF 00, spare, mode, override, nine axes, button, two spares.
Bytes InputFrame(int mode = 0, int override = 100, std::vector<int> axes = {}, int button = 0) {
    // Missing axes rest at 128 and extra ones are cut, so every frame carries exactly nine axis
    // bytes and is 17 bytes long. Values outside 0..255 wrap in the cast.
    axes.resize(9, 128);
    Bytes f{0xFF, 0x00, 0x00, static_cast<std::uint8_t>(mode), static_cast<std::uint8_t>(override)};
    for (int a : axes) f.push_back(static_cast<std::uint8_t>(a));
    f.push_back(static_cast<std::uint8_t>(button));
    f.push_back(0x00);
    f.push_back(0x00);
    return f;
}

// Concatenates frames in order, so several frames or a stray byte reach the controller in one
// write and are seen by one pass.
Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Restores an environment variable at the end of the test.
class ScopedEnvironment {
public:
    // The old value is copied into a string because a following setenv may change what the pointer
    // from getenv shows. hadOld_ tells an unset variable from one set to the empty string.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        setenv(name, value, 1);
    }
    // Puts back the earlier value or removes the variable. Nested instances for one name undo in
    // reverse order, so the value from before the first one comes back last.
    ~ScopedEnvironment() {
        if (hadOld_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::string old_;
    bool hadOld_ = false;
};

// The panel side: writes frames on its own thread at a fixed rate until stopped.
class PanelPeer {
public:
    ~PanelPeer() { StopStreaming(); }

    // Must not be called while a stream runs, since assigning to a joinable std::thread calls
    // std::terminate. ConnectPanel stops its stream before a test starts another one.
    void StartStreaming(const Bytes& first, std::chrono::microseconds interval) {
        SetFrame(first);
        running = true;
        thread = std::thread([this, interval] {
            // Deadlines advance by a fixed step from the start, not from each write, so a slow
            // write does not lower the rate. A late thread catches up by writing without sleeping.
            auto next = std::chrono::steady_clock::now();
            while (running.load()) {
                Bytes f;
                {
                    // The frame is copied under the lock and written outside it. SetFrame from the
                    // test thread therefore never waits on the terminal, and one write never mixes
                    // two frames.
                    std::lock_guard<std::mutex> lock(mutex);
                    f = frame;
                }
                // Only successful writes are counted. The fast-panel test waits on this count to
                // know that new frames are on the line.
                if (pty.Write(f)) written.fetch_add(1);
                next += interval;
                std::this_thread::sleep_until(next);
            }
        });
    }
    void SetFrame(const Bytes& f) {
        std::lock_guard<std::mutex> lock(mutex);
        frame = f;
    }
    // Clearing the flag ends the loop after its current sleep. Once the thread is joined, a later
    // call only clears the flag again, which the destructor relies on.
    void StopStreaming() {
        running = false;
        if (thread.joinable()) thread.join();
    }

    PseudoTerminal pty;
    // Atomic because the streaming thread adds to it while the test thread reads it.
    std::atomic<std::uint64_t> written{0};

private:
    std::mutex mutex;
    Bytes frame;
    std::atomic<bool> running{false};
    std::thread thread;
};

class Display4DSConcurrentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // jogBias is static and shared by every Display4DS. Storing 30 before and after each test
        // keeps a case that changes it from reaching the next test.
        ASSERT_TRUE(peer.pty.IsOpen());
        Display4DS::jogBias.store(30);
    }
    void TearDown() override { Display4DS::jogBias.store(30); }

    // Connects while the peer streams rest frames, then takes the backlog and drops the answer.
    void ConnectPanel() {
        // Rest frames every 10 ms let detection see a streaming panel. Streaming stops before the
        // first pass, so later frames come only from the test.
        peer.StartStreaming(InputFrame(), std::chrono::milliseconds(10));
        panel.Connect(peer.pty.SlavePath());
        peer.StopStreaming();
        ASSERT_TRUE(panel.IsConnected());
        // This pass takes the backlog left from detection and answers it. Reading that answer away
        // leaves the line empty, so each Pass returns only its own answer.
        panel.update();
        peer.pty.ReadAvailable();
    }

    // Writes bytes, runs one pass and returns what the controller answered.
    Bytes Pass(const Bytes& bytes) {
        // When nothing comes back, ReadAtLeast returns an empty result after its short wait, which
        // tests use to show that no answer was sent.
        EXPECT_TRUE(peer.pty.Write(bytes));
        panel.update();
        // The answer is written within the pass; a short grace for the line.
        return peer.pty.ReadAtLeast(1, 50);
    }

    // GetJogValues fills all nine values, and only the one asked for is returned.
    float Jog(int i) const {
        float values[9];
        panel.GetJogValues(values);
        return values[i];
    }

    // Declared first, so the empty port list is in place before the panel is built and stays until
    // it is gone. An empty variable gives no candidate ports, so Connect tries only the path it is
    // given.
    ScopedEnvironment noCandidates{Display4DS::kPortsEnvironment, ""};
    // Members are destroyed in reverse order, so the panel goes before the peer stops its thread.
    PanelPeer peer;
    Display4DS panel;
};

// ------------------------------------------------------------------------- detection

TEST_F(Display4DSConcurrentTest, StreamingPanelIsFoundWithinAboutASecond) {
    TestSupport::LogCapture log;
    peer.StartStreaming(InputFrame(), std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    panel.Connect(peer.pty.SlavePath());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    peer.StopStreaming();

    EXPECT_TRUE(panel.IsConnected());
    EXPECT_TRUE(log.Contains("Display 4DS: Connection successful")) << log.Joined();
    // Two 100 ms settling waits and a few bytes of search; generous for slow builds.
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    EXPECT_EQ(peer.pty.DescriptorsOnSlave(), 2);  // the peer's and the panel's
}

TEST_F(Display4DSConcurrentTest, SilentPortIsNoPanelAndIsClosedAgain) {
    TestSupport::LogCapture log;
    // Counting before Connect shows that the panel closed again the port it opened and found
    // silent.
    const int before = peer.pty.DescriptorsOnSlave();
    panel.Connect(peer.pty.SlavePath());

    EXPECT_FALSE(panel.IsConnected());
    EXPECT_TRUE(log.Contains("Display 4DS: Port available but no display connected")) << log.Joined();
    EXPECT_EQ(peer.pty.DescriptorsOnSlave(), before);
    // Not connected: a pass neither reads nor answers, and there is no command.
    EXPECT_TRUE(peer.pty.Write(InputFrame(0, 100, {}, 50)));
    panel.update();
    EXPECT_EQ(panel.GetCommand(), 0);
    EXPECT_TRUE(peer.pty.ReadAtLeast(1, 100).empty());
    EXPECT_EQ(panel.GetPassCount(), 0u);
}

TEST_F(Display4DSConcurrentTest, DetectionTriesTheListedPortsInOrder) {
    // The empty entry between the two colons is dropped, as CandidatePorts shows. The missing path
    // is therefore tried first and the pseudo-terminal second, and Connect("") uses this list.
    ScopedEnvironment ports(Display4DS::kPortsEnvironment, ("/nonexistent/panel0::" + peer.pty.SlavePath()).c_str());
    TestSupport::LogCapture log;
    peer.StartStreaming(InputFrame(), std::chrono::milliseconds(5));
    panel.Connect("");
    peer.StopStreaming();

    EXPECT_TRUE(panel.IsConnected());
    const std::string text = log.Joined();
    const size_t first = text.find("Trying serial port /nonexistent/panel0");
    const size_t second = text.find("Trying serial port " + peer.pty.SlavePath());
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_TRUE(log.Contains("Display 4DS: Port not available"));
}

TEST(Display4DSPorts, CandidateListComesFromTheEnvironmentWhenSet) {
    {
        // Created first so the variable is restored when the block ends. It is then removed so
        // CandidatePorts sees it unset and returns the built-in list.
        ScopedEnvironment unset("BELVANTO_PANEL_PORTS", "");
        unsetenv("BELVANTO_PANEL_PORTS");
        EXPECT_EQ(Display4DS::CandidatePorts(),
                  (std::vector<std::string>{"/dev/serial0", "/dev/ttyO0", "/dev/ttyO1", "/dev/ttyO2", "/dev/ttyO3"}));
    }
    // Leading, trailing and doubled colons give empty entries, and these are dropped.
    ScopedEnvironment list("BELVANTO_PANEL_PORTS", ":/tmp/a::/tmp/b:");
    EXPECT_EQ(Display4DS::CandidatePorts(), (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
    // The two scopes end in reverse order, so the empty value gives way to the list and the list
    // gives way to the original.
    ScopedEnvironment none("BELVANTO_PANEL_PORTS", "");
    EXPECT_TRUE(Display4DS::CandidatePorts().empty());
}

// ------------------------------------------------------------------------- decoding

TEST_F(Display4DSConcurrentTest, AxisBytesBecomeJogValuesWithTheDeadBand) {
    ConnectPanel();
    struct Case {
        int bias;
        int byte;
        float jog1;  // mode 0: jog 1 = -axis 0
    };
    // The expected values fit this rule: take the distance from 128, shrink it by the bias when it
    // lies outside, halve toward zero and negate for jog 1. Byte 200 with bias 30 gives 72 - 30 =
    // 42, halved 21, so the jog is -21. Byte 0 gives -128 + 30 = -98, so 49. Byte 255 gives 97,
    // halved to 48. Byte 96 gives -2, so 1, while 97 gives -1, which halves to 0.
    const Case cases[] = {
        {30, 150, 0.0f}, {30, 200, -21.0f}, {30, 0, 49.0f}, {30, 128, 0.0f}, {30, 255, -48.0f},
        {30, 98, 0.0f},  {30, 97, 0.0f},    {30, 96, 1.0f}, {10, 150, -6.0f},
    };
    for (const Case& c : cases) {
        Display4DS::jogBias.store(c.bias);
        Pass(InputFrame(0, 100, {c.byte}));
        EXPECT_EQ(Jog(0), c.jog1) << "byte " << c.byte << " bias " << c.bias;
    }
}

TEST_F(Display4DSConcurrentTest, PanelModeChoosesWhichAxisJogsWhichJoint) {
    ConnectPanel();
    // Axis i at byte 160 + 2i gives the axis value i + 1 with the dead band of 30.
    std::vector<int> axes;
    for (int i = 0; i < 9; ++i) axes.push_back(160 + 2 * i);
    struct Case {
        int mode;
        std::vector<float> jog;
    };
    // Modes 0 and 1 share one mapping, as do 2 and 5. Mode 6 drives only jogs 7 to 9 and mode 7
    // only the first three. Mode 8 drives none, so its pass also clears what mode 7 set.
    const Case cases[] = {
        {0, {-1, -2, 3, 4, -5, 6, 0, 0, 0}}, {1, {-1, -2, 3, 4, -5, 6, 0, 0, 0}},
        {2, {-2, 3, -1, 4, -5, 6, 0, 0, 0}}, {5, {-2, 3, -1, 4, -5, 6, 0, 0, 0}},
        {6, {0, 0, 0, 0, 0, 0, 7, 8, 9}},    {7, {-2, -1, -3, 0, 0, 0, 0, 0, 0}},
        {8, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Pass(InputFrame(c.mode, 100, axes));
        EXPECT_EQ(panel.GetPanelMode(), c.mode);
        float jog[9];
        panel.GetJogValues(jog);
        EXPECT_EQ(std::vector<float>(jog, jog + 9), c.jog) << "mode " << c.mode;
    }
}

TEST_F(Display4DSConcurrentTest, ButtonsBecomeOperatorCommands) {
    ConnectPanel();
    struct Case {
        int button;
        bool output5On;
        int overrideByte;
        int code;
        int argument;
        float value;
    };
    const Case cases[] = {
        {125, false, 100, 31, 5, 0.0f}, {125, true, 100, 32, 5, 0.0f}, {60, false, 70, 33, 0, 70.0f},
        {75, false, 100, 15, 6, 0.0f},  {70, false, 100, 15, 0, 0.0f},  {82, false, 100, 4, 0, 0.0f},
        {80, false, 100, 61, 0, 0.0f},  {50, false, 100, 11, 0, 0.0f},  {183, false, 100, 31, 63, 0.0f},
    };
    for (const Case& c : cases) {
        // A fresh state for each case, so output 5 is on only where the case asks. Button 125
        // becomes code 31 with output 5 off and 32 with it on.
        DataTypes::RobotState state;
        state.DOut[5] = c.output5On;
        panel.SetValues(state);
        // Button 60 carries the override byte as the command's value, so its case sends 70 rather
        // than 100 to tell the two apart.
        Pass(InputFrame(0, c.overrideByte, {}, c.button));
        OperatorCommand command;
        ASSERT_TRUE(panel.TakeCommand(command)) << "button " << c.button;
        EXPECT_EQ(command.code, c.code) << "button " << c.button;
        EXPECT_EQ(command.argument, c.argument) << "button " << c.button;
        EXPECT_EQ(command.value, c.value) << "button " << c.button;
        // TakeCommand consumes the pending command, so GetCommand reads zero until another button
        // arrives.
        EXPECT_EQ(panel.GetCommand(), 0);  // taken once
    }

    // Motion-type keys remember the panel's choice; unknown codes leave the pending command.
    Pass(InputFrame(0, 100, {}, 13));
    EXPECT_EQ(panel.GetMotionType(), 1);
    // Nothing takes a command between these two passes, so the 22 read here is what button 18 left
    // pending.
    Pass(InputFrame(0, 100, {}, 18));
    EXPECT_EQ(panel.GetCommand(), 22);
}

// ------------------------------------------------------------------------- framing

TEST_F(Display4DSConcurrentTest, IncompleteFrameChangesNothingAndSendsNothing) {
    ConnectPanel();
    const std::uint64_t written = panel.GetBytesWritten();
    // Mode, override, axis and button all differ from a rest frame, so any partly decoded field
    // would show. Dropping the last byte leaves 16 of 17.
    Bytes frame = InputFrame(2, 70, {200}, 50);
    frame.pop_back();
    EXPECT_TRUE(Pass(frame).empty());
    EXPECT_EQ(Jog(0), 0.0f);
    EXPECT_EQ(panel.GetPanelMode(), 0);
    EXPECT_EQ(panel.GetCommand(), 0);
    // The byte counter is unchanged too, so nothing at all was written, not just nothing read.
    EXPECT_EQ(panel.GetBytesWritten(), written);
}

TEST_F(Display4DSConcurrentTest, SilentPanelStopsJoggingAfterAboutASecond) {
    ConnectPanel();
    Pass(InputFrame(0, 100, {200}));
    ASSERT_EQ(Jog(0), -21.0f);
    // The pass with data came first. After it, quiet passes one less than kSilentPassesStopJog
    // keep the jog, the next quiet pass zeros it, and a new frame brings it back.
    for (int pass = 1; pass < Display4DS::kSilentPassesStopJog; ++pass) panel.update();
    EXPECT_EQ(Jog(0), -21.0f);  // a few quiet passes keep the jog
    panel.update();
    EXPECT_EQ(Jog(0), 0.0f);
    Pass(InputFrame(0, 100, {200}));
    EXPECT_EQ(Jog(0), -21.0f);
}

TEST_F(Display4DSConcurrentTest, SplitStrayAndShortFramesStillDecode) {
    // Axis 200 gives jog -21 and button 82 gives command 4, which each case checks after its last
    // chunk.
    const Bytes frame = InputFrame(0, 100, {200}, 82);
    // Sixteen bytes with the last one missing. The decoder must drop it once the next frame's
    // header follows.
    const Bytes shortFrame(frame.begin(), frame.end() - 1);
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;  // one pass after each
    };
    const Case cases[] = {
        {"split 10 + 7", {Bytes(frame.begin(), frame.begin() + 10), Bytes(frame.begin() + 10, frame.end())}},
        {"split 1 + 16", {Bytes(frame.begin(), frame.begin() + 1), Bytes(frame.begin() + 1, frame.end())}},
        {"stray byte", {Joined({{0x55}, frame})}},
        {"stray FF", {Joined({{0xFF}, frame})}},
        {"short frame, then a whole one", {Joined({shortFrame, frame})}},
        {"short frame alone, then a whole one", {shortFrame, frame}},
        {"button in an older frame of the pass", {Joined({frame, InputFrame(0, 100, {200}), InputFrame(0, 100, {200})})}},
    };
    // Connected only after the cases are built, since building them needs no port.
    ConnectPanel();
    for (const Case& c : cases) {
        Bytes answer;
        // Only the last pass's answer is kept. It must be a full position frame, whose third byte
        // is 0x1C as in ExpectedPositionFrame.
        for (const Bytes& chunk : c.chunks) answer = Pass(chunk);
        EXPECT_EQ(Jog(0), -21.0f) << c.name;
        EXPECT_EQ(panel.GetCommand(), 4) << c.name;
        ASSERT_EQ(answer.size(), Display4DS::kPositionFrameSize) << c.name;
        EXPECT_EQ(answer[2], 0x1C) << c.name;
        // Clears the jog so the next case's -21 must come from its own frames.
        panel.ResetJogValues();
    }
}

TEST_F(Display4DSConcurrentTest, JogFollowsTheNewestFrameOfAFastPanel) {
    ConnectPanel();
    // 200 frames a second, and half a second of them before the first pass.
    peer.StartStreaming(InputFrame(0, 100, {200}), std::chrono::microseconds(5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    panel.update();
    // Every queued frame holds byte 200, so the first pass shows -21 whichever frame it uses. The
    // ten passes then empty the line.
    EXPECT_EQ(Jog(0), -21.0f);
    for (int pass = 0; pass < 10; ++pass) {
        panel.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Drops the answers of those passes, so later reads do not see them.
    peer.pty.ReadAvailable();

    peer.SetFrame(InputFrame(0, 100, {0}));
    // Frames counted from here carry byte 0.
    const std::uint64_t mark = peer.written.load();
    // Once two new frames are on the line, two passes must show them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (peer.written.load() < mark + 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(peer.written.load(), mark + 2);
    // After two new frames, two passes must show the newest one, 49 for byte 0, rather than an
    // older 200 still queued.
    panel.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    panel.update();
    EXPECT_EQ(Jog(0), 49.0f);
    peer.StopStreaming();
}

// ------------------------------------------------------------------------- output

void Put16(Bytes& f, std::size_t at, int value) {
    // High byte first: 48760 is 0xBE78 and is stored as BE 78.
    f[at] = static_cast<std::uint8_t>(value >> 8);
    f[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

void PutText(Bytes& f, std::size_t at, std::size_t size, const std::string& text) {
    // Writes exactly size bytes. Shorter text is padded with spaces and longer text is cut, with
    // no terminator.
    for (std::size_t i = 0; i < size; ++i) f[at + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
}

DataTypes::RobotState ShownState() {
    DataTypes::RobotState s;
    // The values reach the edges: negative, zero, beyond the 16-bit range, and NaN.
    const float joints[9] = {10.5f, -20.25f, 0.0f, 300.5f, -400.0f, 45.0f, 7.5f, 1e9f,
                             std::numeric_limits<float>::quiet_NaN()};
    for (int i = 0; i < 9; ++i) {
        s.jointSet[i] = joints[i];
        s.errorCodes[i] = i + 1;
        s.boardTemps[i] = 20.9f + static_cast<float>(i);
    }
    // 258 does not fit a byte, and the frame keeps only its low byte, 2.
    s.errorCodes[7] = 258;
    // Codes 9 and 10 show only in platform mode, which sends error codes 7 to 10.
    s.errorCodes[9] = 11;
    s.errorCodes[10] = 12;
    s.boardTemps[8] = -5.5f;
    s.platformSet[0] = 1.5f;
    s.platformSet[1] = -2.5f;
    s.platformSet[2] = 100.0f;
    s.supply = 48765;
    s.currentAll = 12345;
    s.override = 55.9f;
    s.kinState = 3;
    s.programReserved = 1;
    s.runState = 1;
    s.programLine = 7;
    s.programLength = 12;
    s.programName = "DemoStart.xml";
    s.refOverall = 1;
    s.refJoint[0] = s.refJoint[3] = s.refJoint[15] = true;
    s.DIn[20] = s.DIn[27] = s.DIn[31] = s.DIn[47] = true;
    s.DOut[22] = s.DOut[30] = s.DOut[37] = s.DOut[40] = true;
    s.errorText = "Joint 2 following error!!";
    return s;
}

// The position frame of ShownState, from the frame table.
Bytes ExpectedPositionFrame(bool platformMode) {
    Bytes f(103, 0x00);
    f[0] = 0xFF, f[1] = 0x00, f[2] = 0x1C;
    if (platformMode) {
        // Platform words follow the joints' rule of 3600 plus ten times the value: 1.5 gives 3615,
        // -2.5 gives 3575 and 100 gives 4600. The fourth value, not set here, gives 3600.
        const int words[4] = {3615, 3575, 4600, 3600};
        const int errors[4] = {258 & 0xFF, 9, 11, 12};
        for (int i = 0; i < 4; ++i) {
            Put16(f, 3 + 4 * i, words[i]);
            f[5 + 4 * i] = static_cast<std::uint8_t>(errors[i]);
        }
    } else {
        // The sixth place shows e1; the others saturate, NaN shows as zero.
        const int words[9] = {3705, 3397, 3600, 6605, 0, 3675, 3675, 65535, 3600};
        const int errors[9] = {1, 2, 3, 4, 5, 6, 7, 258 & 0xFF, 9};
        // Temperatures are cut to whole degrees, so 20.9 becomes 20 and -5.5 becomes -5, sent as
        // one byte.
        const int temps[9] = {20, 21, 22, 23, 24, 25, 26, 27, -5 & 0xFF};
        for (int i = 0; i < 9; ++i) {
            Put16(f, 3 + 4 * i, words[i]);
            f[5 + 4 * i] = static_cast<std::uint8_t>(errors[i]);
            f[6 + 4 * i] = static_cast<std::uint8_t>(temps[i]);
        }
    }
    Put16(f, 39, 48760);  // average of five equal samples, down to a multiple of 10
    // Current 12345 is sent as 1234, and override 55.9 as 55.
    Put16(f, 41, 1234);
    f[43] = 55;
    f[44] = 3;
    f[45] = 1;
    f[46] = 1;
    Put16(f, 47, 7);
    Put16(f, 49, 12);
    PutText(f, 52, 20, "DemoStart.xml");
    f[72] = 1;
    // Bit 15 for refJoint[15] and bits 3 and 0 for joints 3 and 0 give 0x8009. refOverall goes
    // into byte 72.
    Put16(f, 73, 0x8009);
    f[75] = 0x81, f[76] = 0x02, f[77] = 0x80;
    f[78] = 0x04, f[79] = 0x81, f[80] = 0x01;
    // The error text is cut to its first 20 characters.
    PutText(f, 81, 20, "Joint 2 following er");
    f[101] = 'B', f[102] = 0xFF;
    return f;
}

TEST_F(Display4DSConcurrentTest, PositionFrameFollowsTheFrameTable) {
    ConnectPanel();
    panel.SetValues(ShownState());
    // Panel mode 0 and mode 7 use the two layouts, and the same ShownState feeds both.
    for (bool platformMode : {false, true}) {
        Bytes answer;
        // Five passes fill the supply average.
        for (int pass = 0; pass < 5; ++pass) answer = Pass(InputFrame(platformMode ? 7 : 0));
        EXPECT_EQ(answer, ExpectedPositionFrame(platformMode)) << (platformMode ? "panel mode 7" : "panel mode 0");
    }
}

TEST_F(Display4DSConcurrentTest, PendingMessageIsSentOnceInPlaceOfThePositionFrame) {
    // The singleton's message queue outlives each test, so a message queued earlier could be sent
    // in place of this test's.
    LogSingleton* log = LogSingleton::instance();
    // A message queued after a quiet half second (once one has been shown) is shown once and
    // removed: show one, empty the queue, then wait.
    log->DisplayAndServerSetMessage("first");
    std::string drained;
    while (log->DisplayGetMessage(drained)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // 600 ms is more than the half second of quiet, so the next message goes out on the next pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ConnectPanel();

    log->DisplayAndServerSetMessage("Program done, restarting now, and this text is longer");
    // Header, the message cut to 32 characters, a zero byte, then the same two-byte trailer: 38
    // bytes.
    Bytes expected{0xFF, 0x02, 0x22};
    const std::string shown = "Program done, restarting now, an";  // 32 characters, then 0x00
    expected.insert(expected.end(), shown.begin(), shown.end());
    expected.push_back(0x00);
    expected.push_back('B');
    expected.push_back(0xFF);
    EXPECT_EQ(Pass(InputFrame()), expected);

    // The pass after the message answers with a position frame again, so the message went out only
    // once.
    const Bytes next = Pass(InputFrame());
    ASSERT_EQ(next.size(), Display4DS::kPositionFrameSize);
    EXPECT_EQ(next[2], 0x1C);

    log->DisplaySetFilename("Pick.xml");
    // File frame: the name, a zero byte, spaces up to 23 bytes, then the trailer, 25 bytes in all.
    Bytes file{0xFF, 0x01, 0x14, 'P', 'i', 'c', 'k', '.', 'x', 'm', 'l', 0x00};
    file.resize(23, ' ');
    file.push_back('B');
    file.push_back(0xFF);
    EXPECT_EQ(Pass(InputFrame()), file);
    EXPECT_EQ(Pass(InputFrame()).size(), Display4DS::kPositionFrameSize);
}

TEST_F(Display4DSConcurrentTest, CountersAreWideAndCountWhatWasWritten) {
    // Checked when compiling, on the getters' return types.
    static_assert(sizeof(decltype(std::declval<Display4DS>().GetBytesWritten())) == 8, "64-bit byte counter");
    static_assert(sizeof(decltype(std::declval<Display4DS>().GetPassCount())) == 8, "64-bit pass counter");
    ConnectPanel();
    const std::uint64_t written = panel.GetBytesWritten();
    const std::uint64_t passes = panel.GetPassCount();
    std::size_t answered = 0;
    for (int pass = 0; pass < 3; ++pass) answered += Pass(InputFrame()).size();
    // Each pass answers with at least a message frame, so three passes write no less than three of
    // them.
    EXPECT_GE(answered, 3 * Display4DS::kMessageFrameSize);
    // The counter grows by exactly the bytes the peer read.
    EXPECT_EQ(panel.GetBytesWritten() - written, answered);
    EXPECT_EQ(panel.GetPassCount() - passes, 3u);
}

}  // namespace
