// The drives' answers of every protocol, arbitrary. The first byte picks the protocol
// (version 1, 2 or 3 of the maker's, CANopen in IPO, CSP or profile position) and whether the
// input ends with an error reset (the set-points taken over at the enable); then come records
// of 12 bytes:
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

// One object of each protocol class lives at a time (each class's receive function reaches
// the live one): version 2 and 3 share the maker's second class, the CANopen profiles are
// built in turn.
enum Kind { kVersion1, kVersion2, kCANopenBus, kKinds };
constexpr int kChoices = 6;  // version 1, 2, 3, CANopen IPO, CSP, profile position
constexpr std::size_t kRecord = 12;
constexpr int kMarkerId = 0x7FE;  // no protocol's identifier: marks the end of an input's frames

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
    Hardware::CANopenProfile profile = Hardware::CANopenProfileIPO;
    unsigned char marker = 0;
};

struct Fixture {
    TestSupport::TempDataRoot root;
    Bus buses[kKinds];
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

void BuildCANopen(Bus& bus, Hardware::CANopenProfile profile) {
    // The new object takes the receive function over before the old one goes.
    auto canopen = std::make_unique<Hardware::HardwareProtocolCANopen>(nullptr, profile);
    canopen->Init("fuzz", "", WriteRobot("CANopen", kCANopen));
    canopen->InitDIOModules(0x21);
    canopen->SetShutdownRequestHandler([] {});
    canopen->SetCycleTimeMs(10);
    bus.protocol = std::move(canopen);
    bus.profile = profile;
    Connect(bus);
}

void Build(Kind k) {
    Bus& bus = fixture->buses[k];
    bus.socket = fixture->root.Path() + "/bus" + std::to_string(k) + ".sock";
    if (bus.hub.Start(bus.socket) != 0) std::abort();
    if (k == kCANopenBus) {
        BuildCANopen(bus, Hardware::CANopenProfileIPO);
    } else {
        const char* name = k == kVersion1 ? "JXRCAN" : "JXRCANV2";
        bus.protocol = Hardware::HardwareProtocol::Create(name, nullptr);
        bus.protocol->Init("fuzz", "", WriteRobot(name, k == kVersion1 ? kMakersV1 : kMakersV2));
        if (k == kVersion2) bus.protocol->InitDIOModules(0x50);
        bus.protocol->SetShutdownRequestHandler([] {});
        bus.protocol->SetCycleTimeMs(10);
        Connect(bus);
    }
    bus.peer = std::make_unique<Platform::CanSocket>(Platform::CanSocket::Backend::VirtualHub, bus.socket);
    if (bus.peer->Open("can0") != 0) std::abort();
}

// The bus of the input's choice, its protocol set to the version or profile chosen.
Bus& Choose(int choice) {
    if (choice == 0) return fixture->buses[kVersion1];
    if (choice <= 2) {
        Bus& bus = fixture->buses[kVersion2];
        bus.protocol->SetVersion(choice == 1 ? 2 : 3);
        return bus;
    }
    Bus& bus = fixture->buses[kCANopenBus];
    const Hardware::CANopenProfile profiles[3] = {Hardware::CANopenProfileIPO, Hardware::CANopenProfileCSP,
                                                  Hardware::CANopenProfilePosition};
    const Hardware::CANopenProfile wanted = profiles[choice - 3];
    if (bus.profile != wanted) BuildCANopen(bus, wanted);
    return bus;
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
    for (int k = 0; k < kKinds; ++k) Build(static_cast<Kind>(k));
    std::atexit(Teardown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (fixture == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
    if (size < 1) return 0;
    LogSingleton::instance()->set_opMode(OPMODE_NORMAL);  // an alien frame of the last input
    Bus& bus = Choose((data[0] & 0x7F) % kChoices);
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
