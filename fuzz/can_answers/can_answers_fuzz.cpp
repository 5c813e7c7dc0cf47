// The drives' answers of every protocol, arbitrary. The first byte picks the protocol
// (version 1, 2 or 3 of the maker's, CANopen in IPO or CSP) and whether the input ends with
// an error reset (the set-points taken over at the enable); then come records of 12 bytes:
// a frame (identifier, 2 bytes little-endian; length; 8 data bytes) and a set-point byte.
// The frames reach the protocol as the reader thread delivers them, through a virtual CAN
// hub of the protocol's own; after them a robot cycle runs with every status getter, on
// set-points built from the set-point bytes (NaN, infinities and huge values among them).

#include "core/LogSingleton.h"
#include "core/RobotState.h"
#include "core/Shutdown.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "platform/CanSocket.h"
#include "platform/VirtualCanHub.h"
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <linux/can.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int kProtocols = 5;
constexpr std::size_t kRecord = 12;
constexpr int kMarkerId = 0x7FE;  // no protocol's identifier: marks the end of an input's frames

const char* const kNames[kProtocols] = {"JXRCAN", "JXRCANV2", "JXRCANV3", "CANopen_IPO", "CANopen_CSP"};

const char* const kMakersV1 =
    "<Robot><BusConfiguration Protocol=\"JXRCAN\" GapMS=\"0\"><Joints NrOfJoints=\"3\"/>"
    "<Joint0 ID=\"16\" GearScale=\"190\" GearZero=\"32000\" CurrentScale=\"2\" CurrentZero=\"10\"/>"
    "<Joint1 ID=\"32\" GearScale=\"-100\" GearZero=\"0\" CurrentScale=\"1\" CurrentZero=\"0\"/>"
    "<Joint2 ID=\"48\" GearScale=\"0.01\" GearZero=\"-30000\" CurrentScale=\"1\" CurrentZero=\"0\"/>"
    "</BusConfiguration></Robot>";

const char* const kMakersV2 =
    "<Robot><BusConfiguration Protocol=\"JXRCANV2\" GapMS=\"0\"><Joints NrOfJoints=\"3\"/>"
    "<Joint0 ID=\"16\" GearScale=\"190\" GearZero=\"0\" GearPlay=\"0.5\" GearPlayInc=\"0.1\" TempScale=\"0.3125\" "
    "TempZero=\"-25.6\" CurrentScale=\"1\" CurrentZero=\"0\"/>"
    "<Joint1 ID=\"32\" GearScale=\"-200\" GearZero=\"1000\" GearPlay=\"0\" GearPlayInc=\"0\" TempScale=\"0.5\" "
    "TempZero=\"-10\" CurrentScale=\"100000\" CurrentZero=\"5\"/>"
    "<Joint2 ID=\"48\" GearScale=\"0.01\" GearZero=\"-500\" GearPlay=\"0\" GearPlayInc=\"0\" TempScale=\"0.3125\" "
    "TempZero=\"-25.6\" CurrentScale=\"1\" CurrentZero=\"0\"/>"
    "</BusConfiguration><Referencing Mandatory=\"true\"/></Robot>";

const char* const kCANopen =
    "<Robot><BusConfiguration CycleTimeMS=\"10\" GapMS=\"0\" SyncGapMS=\"0\" UsePDOs=\"true\">"
    "<Joints NrOfJoints=\"3\"/>"
    "<Joint0 ID=\"1\" GearScale=\"100\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\"/>"
    "<Joint1 ID=\"2\" GearScale=\"-0.01\" GearZero=\"2000000000\" GearPlay=\"0\" GearPlayInc=\"0\"/>"
    "<Joint2 ID=\"3\" GearScale=\"1000\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\"/>"
    "</BusConfiguration><Referencing Mandatory=\"true\"/></Robot>";

// One protocol on a hub of its own, with the peer that speaks for its drives.
struct Bus {
    std::string socket;
    Platform::VirtualCanHub hub;
    std::unique_ptr<Platform::CanSocket> peer;
    std::unique_ptr<Hardware::HardwareProtocol> protocol;
    unsigned char marker = 0;
};

struct Fixture {
    TestSupport::TempDataRoot root;
    Bus buses[kProtocols];
};

Fixture* fixture = nullptr;

void Teardown() {
    // The reader threads end before the process's statics go.
    delete fixture;
    fixture = nullptr;
}

std::string WriteRobot(const std::string& name, const char* xml) {
    const std::string path = fixture->root.Path() + "/" + name + ".xml";
    std::ofstream(path) << xml;
    return path;
}

// Connected and exchanging: at the start, and again after a protocol took a silent bus for
// a lost connection.
void Connect(Bus& bus) {
    if (bus.protocol->GetCANInterface().IsConnected()) return;
    setenv(Platform::kCanHubEnvironment, bus.socket.c_str(), 1);
    if (auto* canopen = dynamic_cast<Hardware::HardwareProtocolCANopen*>(bus.protocol.get())) {
        // The drives' set-up takes seconds: the interface alone, and the cycle let run.
        canopen->GetCANInterface().Connect();
        canopen->EnableCommunication();
    } else {
        bus.protocol->Connect();
    }
    unsetenv(Platform::kCanHubEnvironment);
}

void Build(int k) {
    Bus& bus = fixture->buses[k];
    bus.socket = fixture->root.Path() + "/bus" + std::to_string(k) + ".sock";
    if (bus.hub.Start(bus.socket) != 0) std::abort();
    const std::string name = kNames[k];
    if (k >= 3) {
        auto canopen = std::make_unique<Hardware::HardwareProtocolCANopen>(
            nullptr, k == 3 ? Hardware::CANopenProfileIPO : Hardware::CANopenProfileCSP);
        canopen->Init("fuzz", "", WriteRobot(name, kCANopen));
        canopen->InitDIOModules(0x21);
        bus.protocol = std::move(canopen);
    } else {
        bus.protocol = Hardware::HardwareProtocol::Create(name, nullptr);
        bus.protocol->Init("fuzz", "", WriteRobot(name, k == 0 ? kMakersV1 : kMakersV2));
        if (k > 0) bus.protocol->InitDIOModules(0x50);
    }
    bus.protocol->SetShutdownRequestHandler([] {});
    bus.protocol->SetCycleTimeMs(10);
    Connect(bus);
    bus.peer = std::make_unique<Platform::CanSocket>(Platform::CanSocket::Backend::VirtualHub, bus.socket);
    if (bus.peer->Open("can0") != 0) std::abort();
}

void Send(const Platform::CanSocket& peer, const can_frame& frame) {
    // The hub takes the frames in order; a full queue is tried again for a moment.
    for (int attempt = 0; attempt < 1000 && peer.Write(frame) == ENOBUFS; ++attempt) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Waits (bounded) until the reader thread has handed on every frame sent before the marker.
void AwaitDelivery(Bus& bus) {
    can_frame marker{};
    marker.can_id = kMarkerId;
    marker.can_dlc = 1;
    marker.data[0] = ++bus.marker;
    Send(*bus.peer, marker);
    CANInterfaceSocketCAN& can = bus.protocol->GetCANInterface();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (can.GetLastMessageEntry(kMarkerId).data[0] != bus.marker && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

float SetPoint(std::uint8_t b) {
    switch (b % 8) {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return std::numeric_limits<float>::infinity();
        case 2: return -3.0e38f;
        case 3: return 2.2e7f;  // beyond a 32-bit target at 100 counts a unit
        default: return static_cast<float>(static_cast<std::int8_t>(b)) * 1.5f;
    }
}

void Cycle(Hardware::HardwareProtocol& p, DataTypes::RobotState& target) {
    DataTypes::RobotState actual;
    p.SendSync();
    p.SetJoints(target);
    p.GetJoints(&actual);
    std::string text;
    std::string shortText;
    p.GetError(text, shortText);
    std::string perJoint[Hardware::HardwareProtocol::kMaxRecords];
    p.GetError(perJoint);
    int codes[Hardware::HardwareProtocol::kMaxRecords] = {};
    p.GetErrorHexCode(codes);
    p.GetCurrentValues(codes);
    float temperatures[Hardware::HardwareProtocol::kMaxRecords] = {};
    p.GetTempValues(temperatures);
    bool referenced[Hardware::HardwareProtocol::kMaxRecords] = {};
    int all = 0;
    p.GetReferenceStatus(referenced, &all);
    p.GetDigitalIORail(actual.DIn);
    for (int n = 20; n < 50; ++n) {
        p.IsDigitalInputRead(n);
        p.IsDigitalInputSilent(n);
    }
    p.GetMotorEnabled();
    p.GetSupplyVoltage();
    p.GetSupplyVoltageRaw();
    if (auto* canopen = dynamic_cast<Hardware::HardwareProtocolCANopen*>(&p)) canopen->ReadVoltagePower();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    LogSingleton::SetStartupWait(std::chrono::milliseconds(0));
    LogSingleton::instance()->SetMaxEntries(100000000);
    Shutdown::SetCommandRunner([](const std::string&) { return 0; });
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }
    fixture = new Fixture();
    for (int k = 0; k < kProtocols; ++k) Build(k);
    std::atexit(Teardown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (fixture == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
    if (size < 1) return 0;
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);  // an alien frame of the last input
    Bus& bus = fixture->buses[data[0] % kProtocols];
    Connect(bus);
    const bool reset = (data[0] & 0x80) != 0;
    DataTypes::RobotState target;
    target.override = 100.0f;
    int slot = 0;
    for (std::size_t at = 1; at + kRecord <= size; at += kRecord) {
        const std::uint8_t* r = data + at;
        can_frame frame{};
        frame.can_id = static_cast<canid_t>((r[0] | (r[1] << 8)) & 0x7FF);
        frame.can_dlc = static_cast<__u8>(r[2] % 9);
        std::memcpy(frame.data, r + 3, 8);
        if (frame.can_id != kMarkerId && frame.can_dlc > 0) Send(*bus.peer, frame);
        target.jointSet[slot % 9] = SetPoint(r[11]);
        target.jointVel[slot % 9] = SetPoint(static_cast<std::uint8_t>(r[11] >> 3));
        ++slot;
    }
    AwaitDelivery(bus);
    Cycle(*bus.protocol, target);
    if (reset) {
        // Quickly, as a reset with the e-stop open: the set-points taken over, no drive walked.
        bus.protocol->AbortCommand();
        bus.protocol->ResetError();
        Cycle(*bus.protocol, target);
    }
    return 0;
}
