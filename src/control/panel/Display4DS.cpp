/*
 * Drives a serial operator panel: it finds a port that streams panel frames, then on each update()
 * pass reads the waiting bytes and splits them into fixed-size input frames. From those frames it
 * takes the panel mode, override, button commands and jog axes, and answers with exactly one
 * output frame: a pending message, else a pending filename, else a position frame built from the
 * last state given to SetValues. A button's command waits in the input until TakeCommand or
 * GetCommand reads and clears it. Passes that take no whole frame send nothing, and enough of them
 * in a row zero the jog values.
 */
#include "control/panel/Display4DS.h"

#include "core/LogSingleton.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

// Dead-zone half-width around the axis centre 128, used by AxisValue; loaded once per pass, so a
// new value applies from the next frame on.
std::atomic<int> Display4DS::jogBias{30};

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

void WaitMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

constexpr std::uint8_t kFrameStart0 = 0xFF;
constexpr std::uint8_t kFrameStart1 = 0x00;
// Up to 50 one-byte reads, each empty one followed by a 20 ms wait, so a silent port is given up
// after about one second.
constexpr int kDetectAttempts = 50;

// Input frame layout.
constexpr std::size_t kModeByte = 3;
constexpr std::size_t kOverrideByte = 4;
constexpr std::size_t kFirstAxisByte = 5;
constexpr std::size_t kButtonByte = 14;

// Float to int without undefined behaviour: truncated, non-finite gives 0, saturated.
int TruncatedInt(float value) {
    // Truncates toward zero and saturates, e.g. -3.7f gives -3, 1e10f gives INT_MAX and NaN gives
    // 0.
    if (!std::isfinite(value)) return 0;
    const double v = value;
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Clamps to 0..65535, e.g. -5 gives 0 and 70000 gives 65535.
int Clamp16(long long value) { return static_cast<int>(std::min(65535LL, std::max(0LL, value))); }

void Put16(std::uint8_t* at, int value) {
    // High byte first: 0x1234 is stored as 0x12 then 0x34.
    at[0] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

// position × 10 + 3600, saturated to 16 bits; a non-finite position shows as 3600 (zero).
int PositionWord(float position) {
    if (!std::isfinite(position)) return 3600;
    // Example: 12.34 gives 123.4 + 3600 = 3723.4, sent as 3723; -400 gives -400 and is clamped to
    // 0, so only positions from -360.0 to 6193.5 show unclamped.
    const double word = static_cast<double>(position) * 10.0 + 3600.0;
    if (word <= 0.0) return 0;
    if (word >= 65535.0) return 65535;
    return static_cast<int>(word);
}

// Text cut to size - 1 characters, one 0x00, then blanks.
void PutTerminatedText(std::uint8_t* at, std::size_t size, const std::string& text) {
    std::memset(at, ' ', size);
    // The size must be at least 1. With size 33 and a 40-character text, 32 characters are copied
    // and byte 32 is 0x00; "Hi" gives 'H', 'i', 0x00, then blanks.
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(at, text.data(), n);
    at[n] = 0x00;
}

std::uint8_t Mask(const bool* states, int base) {
    // Bit j is set when states[base + j] is true, so base 20 covers entries 20 to 27.
    std::uint8_t mask = 0;
    for (int j = 0; j < 8; ++j) {
        if (states[base + j]) mask = static_cast<std::uint8_t>(mask | (1u << j));
    }
    return mask;
}

}  // namespace

Display4DS::Display4DS() = default;

Display4DS::~Display4DS() { CloseConnection(); }

void Display4DS::CloseConnection() {
    // Setting fd to -1 lets this run again (as in the destructor after Connect) without closing
    // the descriptor twice.
    if (fd >= 0) ::close(fd);
    fd = -1;
    connected = false;
    // Dropping buffered bytes keeps the old port's partial frame from being joined to a new port's
    // data.
    receiver.Clear();
}

// ------------------------------------------------------------------------------ connecting

std::vector<std::string> Display4DS::CandidatePorts() {
    // With the variable unset the fixed list is used; otherwise it is split at ':' with empty
    // entries skipped, so "a::b:" gives "a" and "b", and an empty value gives no ports at all.
    const char* configured = std::getenv(kPortsEnvironment);
    if (configured == nullptr) {
        return {"/dev/serial0", "/dev/ttyO0", "/dev/ttyO1", "/dev/ttyO2", "/dev/ttyO3"};
    }
    std::vector<std::string> ports;
    const std::string list = configured;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) ports.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return ports;
}

void Display4DS::Connect(const std::string& port) {
    LogSingleton* log = Log();
    log->add(" ");
    log->add("Display 4DS: Connecting...");
    CloseConnection();
    // An explicit port is tried first; detection runs when it is empty or fails.
    if (!port.empty()) fd = open_port(port);
    if (fd < 0) fd = detect_port();
    connected = fd >= 0;
    // Default temperatures, zero jog values and no pending command are set even when no panel was
    // found.
    shown.ShowDefaultTemperatures();
    for (int i = 0; i < 6; ++i) input.jogValues[i] = 0.0f;
    input.commandCode = 0;
    log->add(" ");
}

int Display4DS::detect_port() {
    Log()->add("Display 4DS: Detecting serial port");
    for (const std::string& path : CandidatePorts()) {
        const int descriptor = open_port(path);
        // The first candidate, in list order, that opens and streams a frame start wins.
        if (descriptor >= 0) return descriptor;
    }
    return -1;
}

int Display4DS::open_port(const std::string& path) {
    LogSingleton* log = Log();
    log->add("Display 4DS: Trying serial port " + path);
    // Non-blocking, so the probe reads below return at once instead of hanging on a silent line.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    WaitMs(100);
    if (descriptor < 0) {
        log->addError("Display 4DS: Port not available");
        return -1;
    }
    log->add("Display 4DS: Opened successfully. Configuring...");
    if (!isatty(descriptor)) {
        log->add("Error: device is not a tty...");
        ::close(descriptor);
        return -1;
    }

    termios config{};
    if (tcgetattr(descriptor, &config) < 0) {
        log->add("Display 4DS: Error: cannot get current tty configuration...");
        ::close(descriptor);
        return -1;
    }
    // Raw 8N1 mode: no CR/NL translation, no software flow control, no echo or signal keys, eight
    // data bits, no parity and one stop bit.
    config.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | ICRNL | IXON);
    config.c_oflag = 0;
    config.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    config.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    config.c_cflag |= CS8 | CREAD | CLOCAL;
    // VMIN and VTIME of 0 make each read return at once with whatever is waiting, possibly
    // nothing.
    config.c_cc[VMIN] = 0;
    config.c_cc[VTIME] = 0;
    if (cfsetispeed(&config, B115200) < 0 || cfsetospeed(&config, B115200) < 0) {
        log->add("Display 4DS: Error: cannot set baud rate...");
        ::close(descriptor);
        return -1;
    }
    // TCSAFLUSH discards anything queued before the new settings apply.
    if (tcsetattr(descriptor, TCSAFLUSH, &config) < 0) {
        log->add("Display 4DS: Error: cannot set new configuration...");
        ::close(descriptor);
        return -1;
    }
    WaitMs(100);
    log->add("Display 4DS: Port successfully configured, checking connection");

    // A panel streams input frames: look for their start, FF 00.
    bool previousWasStart = false;
    for (int attempt = 0; attempt < kDetectAttempts; ++attempt) {
        std::uint8_t byte = 0;
        if (::read(descriptor, &byte, 1) != 1) {
            WaitMs(20);
            continue;
        }
        if (previousWasStart && byte == kFrameStart1) {
            log->add("Display 4DS: Connection successful");
            // The frame whose start was found is completed by the next pass.
            receiver.StartWithFrameStart();
            return descriptor;
        }
        // Only an FF directly before the 00 counts: "12 FF FF 00" succeeds, because the second FF
        // keeps the flag set.
        previousWasStart = byte == kFrameStart0;
    }
    log->add("Display 4DS: Port available but no display connected");
    ::close(descriptor);
    return -1;
}

// ------------------------------------------------------------------------------ input

int Display4DS::AxisValue(std::uint8_t byte, int bias) {
    // A negative bias counts as 0.
    bias = std::max(0, bias);
    // Example with bias 30: byte 150 gives 22, inside the dead zone, so 0; byte 200 gives 72 - 30
    // = 42, then 21; byte 0 gives -128 + 30 = -98, then -49.
    int v = static_cast<int>(byte) - 128;
    if (v > -bias && v < bias) {
        v = 0;
    } else if (v <= -bias) {
        v += bias;
    } else {
        v -= bias;
    }
    // Clamped to ±100 and halved with truncation toward zero, so results lie in -50..50.
    v = std::min(100, std::max(-100, v));
    return v / 2;
}

void Display4DS::update() {
    if (!connected) return;
    ++passCount;
    receiver.StartPass();
    ReadAvailable();
    if (!receiver.FrameTaken()) {
        // No whole frame this pass: nothing is sent either. A panel that falls silent with
        // an axis deflected (cable pulled) must not keep the robot jogging.
        if (receiver.CountSilentPass()) ResetJogValues();
        return;
    }
    receiver.CountFramePass();

    ApplyAxes(receiver.NewestAxes());

    // Messages go before filenames and filenames before positions; one frame is sent per pass, so
    // the others wait for later passes.
    texts.Collect();
    if (texts.messagePending) {
        SendMessage();
    } else if (texts.filenamePending) {
        SendFilename();
    } else {
        SendPosition();
    }
}

void Display4DS::PendingTexts::Collect() {
    LogSingleton* log = Log();
    std::string text;
    // A newer text replaces an unsent one of the same kind.
    if (log->DisplayGetMessage(text)) {
        messageText = text;
        messagePending = true;
    }
    if (log->DisplayGetFilename(text)) {
        filenameText = text;
        filenamePending = true;
    }
}

void Display4DS::FrameReceiver::StartWithFrameStart() {
    received[0] = kFrameStart0;
    received[1] = kFrameStart1;
    receivedCount = 2;
}

bool Display4DS::FrameReceiver::CountSilentPass() {
    // The short circuit stops the count at the limit. With limit N, passes 1 to N-1 return false,
    // pass N returns true and later passes false, until the counter is reset.
    return passesWithoutFrame < kSilentPassesStopJog && ++passesWithoutFrame == kSilentPassesStopJog;
}

template <typename OnFrame>
void Display4DS::FrameReceiver::ReadFrom(int fd, OnFrame&& onFrame) {
    // A panel faster than the pass leaves a backlog: drain it all, bounded per pass.
    for (int reads = 0; reads < kMaxReadsPerPass && receivedCount < received.size(); ++reads) {
        // Reads only into the free tail of the buffer. A read of 0 or less (no data or an error)
        // ends the pass, and so does a full buffer or kMaxReadsPerPass reads.
        const ssize_t n = ::read(fd, received.data() + receivedCount, received.size() - receivedCount);
        if (n <= 0) break;
        receivedCount += static_cast<std::size_t>(n);
        // Taking frames after each read moves leftover bytes to the front, making room for the
        // next read.
        TakeFrames(onFrame);
    }
}

template <typename OnFrame>
void Display4DS::FrameReceiver::TakeFrames(OnFrame& onFrame) {
    const std::uint8_t* data = received.data();
    const std::size_t count = receivedCount;
    auto isStart = [&](std::size_t at) {
        return at + 1 < count && data[at] == kFrameStart0 && data[at + 1] == kFrameStart1;
    };
    auto findStart = [&](std::size_t from, std::size_t before) {
        for (std::size_t at = from; at < before; ++at) {
            if (isStart(at)) return at;
        }
        return count;
    };

    std::size_t keepFrom = count;
    std::size_t at = 0;
    while (true) {
        // Bytes before the first FF 00 are dropped as noise.
        const std::size_t start = findStart(at, count);
        if (start >= count) {
            // A last FF may begin the next frame.
            if (count > at && data[count - 1] == kFrameStart0) keepFrom = count - 1;
            break;
        }
        if (start + kInputFrameSize > count) {
            // Example: a start at 10 with fewer than kInputFrameSize bytes from there keeps bytes
            // 10 onward for the next read.
            keepFrom = start;  // incomplete: wait for the rest
            break;
        }
        const std::size_t next = start + kInputFrameSize;
        // A frame counts as whole when it ends exactly at the data's end, or is followed by FF 00,
        // or by an FF that is the last byte.
        const bool followedByStart = next == count ||
                                     (data[next] == kFrameStart0 && (next + 1 == count || data[next + 1] == kFrameStart1));
        if (!followedByStart) {
            // A short frame followed by a whole one: the later start is the real one.
            const std::size_t inner = findStart(start + 1, next);
            if (inner < next) {
                at = inner;
                continue;
            }
        }
        frameTaken = true;
        // Each frame overwrites the axes, so the newest frame of the pass wins.
        std::copy(data + start + kFirstAxisByte, data + start + kFirstAxisByte + kNrJogValues, newestAxes.begin());
        onFrame(data + start);
        at = next;
    }
    if (keepFrom < count) {
        // memmove, because the kept tail and the buffer's start may overlap.
        std::memmove(received.data(), data + keepFrom, count - keepFrom);
        receivedCount = count - keepFrom;
    } else {
        receivedCount = 0;
    }
}

void Display4DS::ReadAvailable() {
    receiver.ReadFrom(fd, [this](const std::uint8_t* frame) { TakeFrame(frame); });
}

void Display4DS::TakeFrame(const std::uint8_t* frame) {
    // Mode and override come from every frame, so the last frame of the pass wins.
    input.panelMode = frame[kModeByte];
    input.panelOverride = frame[kOverrideByte];
    // A press shows in few frames: one in any frame of the pass counts.
    const int button = frame[kButtonByte];
    // With several button frames in one pass, the later command replaces the earlier one.
    if (button != 0) ApplyButton(button, frame[kOverrideByte]);
}

void Display4DS::ApplyAxes(const std::uint8_t* axes) {
    const int bias = jogBias.load();
    int ax[kNrJogValues];
    for (int i = 0; i < kNrJogValues; ++i) ax[i] = AxisValue(axes[i], bias);
    float jog[kNrJogValues] = {};
    // The mode picks which panel axis drives which jog value and its sign; jog values a mode
    // leaves unset stay 0, and an unknown mode stops all of them.
    switch (input.panelMode) {
        case 0:
        case 1:
            jog[0] = -ax[0], jog[1] = -ax[1], jog[2] = ax[2];
            jog[3] = ax[3], jog[4] = -ax[4], jog[5] = ax[5];
            break;
        case 2:
        case 3:
        case 4:
        case 5:
            // Example in mode 2: panel axis 1 at +20 gives jog value 0 of -20.
            jog[0] = -ax[1], jog[1] = ax[2], jog[2] = -ax[0];
            jog[3] = ax[3], jog[4] = -ax[4], jog[5] = ax[5];
            break;
        case 6:
            jog[6] = ax[6], jog[7] = ax[7], jog[8] = ax[8];
            break;
        case 7:
            jog[0] = -ax[1], jog[1] = -ax[0], jog[2] = -ax[2];
            break;
        default:
            break;
    }
    std::copy(std::begin(jog), std::end(jog), std::begin(input.jogValues));
}

void Display4DS::ApplyButton(int button, int overrideByte) {
    // A new command replaces the pending one with its own arguments.
    auto command = [this](int code, int argument = 0) {
        input.commandCode = code;
        input.intArgument = argument;
        input.floatArgument = 0.0f;
    };
    switch (button) {
        case 10: case 11: input.motionType = 0; command(21); return;
        case 12: case 13: input.motionType = 1; command(22); return;
        case 14: case 15: input.motionType = 2; command(23); return;
        case 17: input.motionType = 3; command(24); return;
        case 30: command(10); return;
        case 40: command(13); return;
        case 50: command(11); return;
        case 60:
            command(33);
            // The override byte comes from the same frame as the button.
            input.floatArgument = static_cast<float>(overrideByte);
            return;
        case 70: command(15, 0); return;
        case 71: command(15, 1); return;
        case 72: command(15, 2); return;
        case 73: command(15, 3); return;
        case 74: command(15, 4); return;
        case 75: command(15, 6); return;  // the panel's sixth key references joint 7
        case 79: command(16); return;
        case 80: command(61); return;
        case 81: command(3); return;
        case 82: command(4); return;
        case 83: command(62); return;
        case 85: command(7); return;
        case 86: command(8); return;
        case 87: command(9); return;
        case 90: command(5); return;
        case 91: command(52); return;
        case 92: command(50); return;
        case 93: command(54); return;
        case 94: command(55); return;
        case 95: command(83); return;
        case 96: command(56); return;
        case 97: command(57); return;
        case 100: command(80); return;
        case 101: command(81); return;
        case 102: command(82); return;
        case 103: command(84); return;
        case 110: command(70); return;
        case 111: command(71); return;
        default: break;
    }
    if (button >= 120 && button <= 183) {
        // Buttons 120 to 183 address outputs 0 to 63. Button 125 gives output 5, and the code is
        // 32 when output 5 was shown on in the last SetValues state, else 31.
        const int output = button - 120;
        command(shown.OutputOn(output) ? 32 : 31, output);
    }
}

int Display4DS::GetCommand() {
    const int code = input.commandCode;
    // Cleared on read, so each press is returned once.
    input.commandCode = 0;
    return code;
}

bool Display4DS::TakeCommand(OperatorCommand& out) {
    const int code = GetCommand();
    // Code 0 means no command is pending.
    if (code == 0) return false;
    out.code = code;
    out.argument = input.intArgument;
    out.value = input.floatArgument;
    return true;
}

void Display4DS::GetJogValues(float* values) const {
    // The target needs room for every jog value.
    std::copy(std::begin(input.jogValues), std::end(input.jogValues), values);
}

void Display4DS::ResetJogValues() { std::fill(std::begin(input.jogValues), std::end(input.jogValues), 0.0f); }

// ------------------------------------------------------------------------------ output

void Display4DS::SetValues(const DataTypes::RobotState& state) { shown.Take(state); }

Display4DS::ShownState::ShownState() {
    // Blanks with "na" at the start until the first state arrives.
    std::memset(programName, ' ', sizeof(programName));
    programName[0] = 'n';
    programName[1] = 'a';
}

void Display4DS::ShownState::ShowDefaultTemperatures() {
    // 33 per module until the first Take supplies real temperatures.
    std::fill(std::begin(moduleTemperatures), std::end(moduleTemperatures), 33);
}

void Display4DS::ShownState::Take(const DataTypes::RobotState& state) {
    for (int i = 0; i < 9; ++i) {
        jointPositions[i] = state.jointSet[i];
        moduleErrors[i] = state.errorCodes[i];
        moduleTemperatures[i] = TruncatedInt(state.boardTemps[i]);
    }
    // Overwrites the sixth slot after the loop with joint index 6.
    jointPositions[5] = state.jointSet[6];  // the panel shows e1 in the sixth place
    for (int i = 0; i < 4; ++i) {
        platformValues[i] = state.platformSet[i];
        platformErrors[i] = state.errorCodes[7 + i];
    }
    std::copy(std::begin(state.DIn), std::end(state.DIn), std::begin(inputStates));
    std::copy(std::begin(state.DOut), std::end(state.DOut), std::begin(outputStates));
    for (int k = 0; k < 3; ++k) {
        // Masks cover inputs and outputs 20 to 27, 30 to 37 and 40 to 47.
        inputMasks[k] = Mask(inputStates, 20 + 10 * k);
        outputMasks[k] = Mask(outputStates, 20 + 10 * k);
    }
    refBits = 0;
    for (int j = 0; j < 16; ++j) {
        // Only the first 16 reference flags fit the 16-bit field sent later.
        if (state.refJoint[j]) refBits |= 1 << j;
    }
    refOverall = state.refOverall;
    supply = state.supply;
    currentAll = state.currentAll;
    kinState = state.kinState;
    overrideShown = TruncatedInt(state.override);
    errorText = state.errorText;
    // Slot 0 is never sent by BuildPositionFrame.
    programInfo[0] = 0;
    programInfo[1] = state.programReserved;
    programInfo[2] = state.runState;
    programInfo[3] = state.programLine;
    programInfo[4] = state.programLength;
    std::memset(programName, ' ', sizeof(programName));
    // Blank-padded and cut to the array, with no terminator.
    std::memcpy(programName, state.programName.data(), std::min(state.programName.size(), sizeof(programName)));
}

void Display4DS::Write(const std::uint8_t* data, std::size_t size) {
    // A short or failed write is not repeated; bytesWritten counts only what the call accepted.
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) bytesWritten += static_cast<std::uint64_t>(n);
}

void Display4DS::SendMessage() {
    std::uint8_t frame[kMessageFrameSize];
    frame[0] = 0xFF;
    frame[1] = 0x02;
    frame[2] = 0x22;
    // Bytes 3 to 35 hold the text, followed by 'B' and 0xFF as the trailer.
    PutTerminatedText(frame + 3, 33, texts.messageText);
    frame[36] = 'B';
    frame[37] = 0xFF;
    Write(frame, sizeof(frame));
    // Cleared even when the write failed, so the text is not sent again.
    texts.messagePending = false;
}

void Display4DS::SendFilename() {
    std::uint8_t frame[kFilenameFrameSize];
    frame[0] = 0xFF;
    frame[1] = 0x01;
    frame[2] = 0x14;
    // Bytes 3 to 22 hold the text, with the same 'B' and 0xFF trailer at 23 and 24.
    PutTerminatedText(frame + 3, 20, texts.filenameText);
    frame[23] = 'B';
    frame[24] = 0xFF;
    Write(frame, sizeof(frame));
    texts.filenamePending = false;
}

void Display4DS::SendPosition() {
    // Rebuilt on every pass, so the layout follows the panel mode of the newest frame.
    shown.BuildPositionFrame(positionFrame, input.panelMode);
    Write(positionFrame.data(), kPositionFrameSize);
}

void Display4DS::ShownState::BuildPositionFrame(std::array<std::uint8_t, kPositionFrameSize>& frame,
                                                int panelMode) {
    std::uint8_t* f = frame.data();
    frame.fill(0);
    f[0] = 0xFF;
    f[1] = 0x00;
    f[2] = 0x1C;
    // Mode 7 fills four platform groups at bytes 3 to 18; other modes fill nine joint groups at
    // bytes 3 to 38. Each group is a 16-bit position word followed by two low bytes.
    if (panelMode == 7) {
        for (int i = 0; i < 4; ++i) {
            std::uint8_t* group = f + 3 + 4 * i;
            Put16(group, PositionWord(platformValues[i]));
            group[2] = static_cast<std::uint8_t>(platformErrors[i] & 0xFF);
            group[3] = static_cast<std::uint8_t>(platformStatus2[i] & 0xFF);
        }
    } else {
        for (int i = 0; i < 9; ++i) {
            std::uint8_t* group = f + 3 + 4 * i;
            Put16(group, PositionWord(jointPositions[i]));
            group[2] = static_cast<std::uint8_t>(moduleErrors[i] & 0xFF);
            group[3] = static_cast<std::uint8_t>(moduleTemperatures[i] & 0xFF);
        }
    }
    // The filters advance only on passes that build a position frame. Supply is shown in steps of
    // 10, so 12345 becomes 12340.
    const int supplyAverage = TruncatedInt(supplyFilter.GetNewAverage(static_cast<float>(supply)));
    Put16(f + 39, Clamp16(supplyAverage / 10 * 10));
    const int current = TruncatedInt(currentFilter.GetNewAverage(static_cast<float>(currentAll)));
    // Current is divided by 10, so 1234 becomes 123.
    Put16(f + 41, Clamp16(current / 10));
    f[43] = static_cast<std::uint8_t>(std::min(255, std::max(0, overrideShown)));
    f[44] = static_cast<std::uint8_t>(kinState & 0xFF);
    f[45] = static_cast<std::uint8_t>(programInfo[1] & 0xFF);
    f[46] = static_cast<std::uint8_t>(programInfo[2] & 0xFF);
    // Program line and length are clamped to 0..65535.
    Put16(f + 47, Clamp16(programInfo[3]));
    Put16(f + 49, Clamp16(programInfo[4]));
    f[51] = 0;
    std::memcpy(f + 52, programName, sizeof(programName));
    f[72] = static_cast<std::uint8_t>(refOverall & 0xFF);
    Put16(f + 73, refBits & 0xFFFF);
    f[75] = inputMasks[0];
    f[76] = inputMasks[1];
    f[77] = inputMasks[2];
    f[78] = outputMasks[0];
    f[79] = outputMasks[1];
    f[80] = outputMasks[2];
    std::memset(f + 81, ' ', 20);
    // Only the first 20 error characters are sent, blank-padded with no terminator.
    std::memcpy(f + 81, errorText.data(), std::min<std::size_t>(errorText.size(), 20));
    // Same 'B', 0xFF trailer as the message and filename frames.
    f[101] = 'B';
    f[102] = 0xFF;
}
