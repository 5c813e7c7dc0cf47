#pragma once

// The serial operator panel: jog axes, a mode selector, an override knob and buttons on the
// panel side; joint positions, states, program and error texts on its display. The main
// loop calls update() every pass: it takes the panel's input frames, turns the axes into
// nine jog values and a button into an operator command code, and answers with one output
// frame (a message, a file name or the position frame). Only the main thread uses it.

#include "control/port/ApplicationLinks.h"
#include "control/commands/OperatorCommands.h"
#include "core/FilterAverage.h"
#include "core/RobotState.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Display4DS : public AppLinks::Panel {
public:
    // Dead band of the panel's axis values ("JogBias" of the robot file).
    static std::atomic<int> jogBias;
    // The robot file's bias, when it gives one (handed over once the file is read).
    static void TakeJogBias(const std::optional<int>& bias) {
        if (bias) jogBias.store(*bias);
    }

    static constexpr int kNrJogValues = 9;
    static constexpr std::size_t kInputFrameSize = 17;
    static constexpr std::size_t kMessageFrameSize = 38;
    static constexpr std::size_t kFilenameFrameSize = 25;
    static constexpr std::size_t kPositionFrameSize = 103;
    // Passes (about 1 s) without a whole input frame after which the jog values become 0.
    static constexpr int kSilentPassesStopJog = 40;
    // Colon-separated device paths that replace the detection candidates (tests, demo).
    static constexpr const char* kPortsEnvironment = "BELVANTO_PANEL_PORTS";

    Display4DS();
    ~Display4DS() override;  // closes the port
    Display4DS(const Display4DS&) = delete;
    Display4DS& operator=(const Display4DS&) = delete;

    // Opens the panel on port, else on the first detected one. Called once at start-up.
    void Connect(const std::string& port) override;
    // One input and one output exchange; every main-loop pass.
    void update();
    // Copies what the display shows.
    void SetValues(const DataTypes::RobotState& state) override;
    // The pending command code, then 0.
    int GetCommand();
    void ResetJogValues() override;

    // Descriptor of a configured port with a panel behind it, or -1 (port closed again).
    int open_port(const std::string& path);
    // The first candidate port open_port accepts, or -1.
    int detect_port();
    void SendPosition();
    void SendMessage();
    void SendFilename();

    // The candidates detect_port tries: BELVANTO_PANEL_PORTS when set (empty: none), else
    // "/dev/serial0", "/dev/ttyO0".."/dev/ttyO3".
    static std::vector<std::string> CandidatePorts();
    // One axis byte (128 at rest) as a value in -50..50 with the given dead band.
    static int AxisValue(std::uint8_t byte, int bias);

    // The application's view of the panel.
    void Update() override { update(); }
    void GetJogValues(float* values) const override;
    bool TakeCommand(OperatorCommand& out) override;

    bool IsConnected() const { return connected; }
    int GetIntArgument() const { return input.intArgument; }
    float GetFloatArgument() const { return input.floatArgument; }
    int GetPanelMode() const { return input.panelMode; }
    int GetPanelOverride() const { return input.panelOverride; }
    int GetMotionType() const { return input.motionType; }
    std::uint64_t GetBytesWritten() const { return bytesWritten; }
    std::uint64_t GetPassCount() const { return passCount; }

private:
    static constexpr std::size_t kReceiveSize = 256;
    static constexpr int kMaxReadsPerPass = 64;

    // What the panel gave: its mode and override knob, the jog values of its axes and the
    // operator command a button asked for, with its arguments and motion type.
    struct PanelInput {
        float jogValues[kNrJogValues] = {};
        int panelMode = 0;
        int panelOverride = 0;
        int commandCode = 0;
        int intArgument = 0;
        float floatArgument = 0.0f;
        int motionType = 0;
    };

    // The robot state the display shows, and the position frame built from it.
    class ShownState {
    public:
        ShownState();
        void Take(const DataTypes::RobotState& state);
        // Shown until the first state arrives.
        void ShowDefaultTemperatures();
        bool OutputOn(int output) const { return outputStates[output]; }
        // The supply and current shown are averaged over the frames built.
        void BuildPositionFrame(std::array<std::uint8_t, kPositionFrameSize>& frame, int panelMode);

    private:
        float jointPositions[9] = {};
        int moduleErrors[9] = {};
        int moduleTemperatures[9] = {};
        int refOverall = 0;
        int refBits = 0;
        int supply = 0;
        int currentAll = 0;
        DataTypes::FilterAverage supplyFilter{5};
        DataTypes::FilterAverage currentFilter{1};
        float platformValues[4] = {};
        int platformErrors[4] = {};
        int platformStatus2[4] = {};
        int kinState = 0;
        int overrideShown = 0;
        std::string errorText;
        int programInfo[5] = {};
        char programName[20];
        bool inputStates[DataTypes::RobotState::maxIOs] = {};
        bool outputStates[DataTypes::RobotState::maxIOs] = {};
        std::uint8_t inputMasks[3] = {};
        std::uint8_t outputMasks[3] = {};
    };

    // Texts from the log waiting to go to the display; a message goes before a file name.
    struct PendingTexts {
        // Takes what the log has for the display.
        void Collect();
        bool messagePending = false;
        std::string messageText;
        bool filenamePending = false;
        std::string filenameText;
    };

    // Bytes received from the panel and the input frames taken from them.
    class FrameReceiver {
    public:
        void Clear() { receivedCount = 0; }
        // The start of a frame already seen while detecting the panel.
        void StartWithFrameStart();
        void StartPass() { frameTaken = false; }
        // Reads what the port has, handing every whole frame to onFrame.
        template <typename OnFrame>
        void ReadFrom(int fd, OnFrame&& onFrame);
        bool FrameTaken() const { return frameTaken; }
        const std::uint8_t* NewestAxes() const { return newestAxes.data(); }
        // Counts a pass without a frame; true on the pass that makes the panel silent.
        bool CountSilentPass();
        void CountFramePass() { passesWithoutFrame = 0; }

    private:
        // Takes every complete input frame from the buffer and keeps the rest.
        template <typename OnFrame>
        void TakeFrames(OnFrame& onFrame);

        // Bytes received but not yet taken as a frame.
        std::array<std::uint8_t, kReceiveSize> received{};
        std::size_t receivedCount = 0;
        // What this pass's frames gave.
        bool frameTaken = false;
        std::array<std::uint8_t, kNrJogValues> newestAxes{};
        int passesWithoutFrame = 0;
    };

    void CloseConnection();
    void ReadAvailable();
    void TakeFrame(const std::uint8_t* frame);
    void ApplyButton(int button, int overrideByte);
    void ApplyAxes(const std::uint8_t* axes);
    void Write(const std::uint8_t* data, std::size_t size);

    bool connected = false;
    int fd = -1;
    std::uint64_t bytesWritten = 0;
    std::uint64_t passCount = 0;
    PanelInput input;
    ShownState shown;
    PendingTexts texts;
    FrameReceiver receiver;
    std::array<std::uint8_t, kPositionFrameSize> positionFrame{};
};
