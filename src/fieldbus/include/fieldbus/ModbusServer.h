#pragma once

// Modbus::ModbusServer: the controller's Modbus TCP server for PLCs. One register table for
// the life of the object (the robot loop may ask for the PLC's velocities at any time), one
// joinable listener thread that follows the wanted state (Start / Stop / Restart), and the
// map handlers that refresh the table before a read and act after a write.
//
// Threads: Start, Stop, Restart and the setters run on the main thread or a remote-client
// thread, serialised by one life-cycle mutex; the handlers run on the listener thread (or
// on the caller's thread while no listener runs, as tests do); the robot loop reads the
// three PLC velocities through 32-bit atomics only, never the table.
//
// The server reads and commands the controller through six facets of the controller port
// (status, drives, motion, programs, I/O, program variables), never the robot's
// configuration or its event receivers.

#include "fieldbus/ModbusMapping.h"
#include "control/port/ControllerPort.h"
#include "core/FailureEpisode.h"
#include "core/LogThrottle.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

struct _modbus;
struct _modbus_mapping_t;

namespace Modbus {

using Control::CartesianMove;
using Control::Interpreter;
using Control::InterpreterInfo;
using Control::JointMove;
using Control::LoopFigures;
using Control::ModuleLayout;

class MbapFrames;

// The controller facets the map reads and commands (not owned): all six of them or none.
class Controller {
public:
    // None: a handler refuses ("no controller").
    Controller() = default;
    Controller(Control::RobotStatus& status, Control::DriveCommands& drives, Control::MotionCommands& motion,
               Control::ProgramCommands& programs, Control::IoCommands& io, Control::ProgramVariables& variables)
        : status(&status), drives(&drives), motion(&motion), programs(&programs), io(&io), variables(&variables) {}
    // Each facet from one object that is all of them (the application's whole port).
    template <typename Whole, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Whole>, Controller>>>
    explicit Controller(Whole& whole) : Controller(whole, whole, whole, whole, whole, whole) {}

    explicit operator bool() const { return status != nullptr; }
    bool operator==(const Controller& other) const {
        return status == other.status && drives == other.drives && motion == other.motion &&
               programs == other.programs && io == other.io && variables == other.variables;
    }

    Control::RobotStatus& Status() const { return *status; }
    Control::DriveCommands& Drives() const { return *drives; }
    Control::MotionCommands& Motion() const { return *motion; }
    Control::ProgramCommands& Programs() const { return *programs; }
    Control::IoCommands& Io() const { return *io; }
    Control::ProgramVariables& Variables() const { return *variables; }

private:
    // The map uses neither the configuration nor the events facet.
    Control::RobotStatus* status = nullptr;
    Control::DriveCommands* drives = nullptr;
    Control::MotionCommands* motion = nullptr;
    Control::ProgramCommands* programs = nullptr;
    Control::IoCommands* io = nullptr;
    Control::ProgramVariables* variables = nullptr;
};

// The four tables of the register map as plain arrays (views into the library's mapping).
struct Table {
    std::uint8_t* coils = nullptr;
    std::uint8_t* discreteInputs = nullptr;
    std::uint16_t* holding = nullptr;
    std::uint16_t* input = nullptr;
};

class ModbusServer {
public:
    // The process-wide server, made on the first call.
    static ModbusServer* Instance();

    // A server of its own (tests of the map); only Instance() serves, since the library
    // callbacks reach Instance().
    ModbusServer();
    ~ModbusServer();
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // The application's controller; none (the default) takes it away. May be called while
    // the listener serves: a request uses the facets it found at its start, whole.
    void Init(const Controller& controller);
    // The controller the handlers use instead; none gives back the one Init got.
    void SetController(const Controller& controller);
    void SetSoftwareInfo(int major, int minor, int build);

    int GetPort() const { return port.load(); }
    // 1..65535; another value keeps the old one with a log line.
    void SetPort(int port);
    unsigned GetMaxConnections() const { return maxConnections.load(); }
    // 1..1023; another value keeps the old one with a log line.
    void SetMaxConnections(unsigned count);
    // Empty means all interfaces. Takes effect at the next start or restart.
    void SetInterface(const std::string& address);
    // Interface and port together; port 0 lets the system choose a free one (GetBoundPort).
    void SetListenAddress(const std::string& address, int port);
    std::string GetInterface() const;
    // The port the listener is bound to (getsockname), 0 while none listens.
    int GetBoundPort() const { return boundPort.load(); }
    bool IsListening() const { return boundPort.load() != 0; }
    // Appended to the status line: empty unless the port cannot be bound, else
    // "   Modbus: port <n> not reachable (<reason>)".
    std::string StatusText() const;
    // A port that cannot be bound is tried again this often until it is free.
    static constexpr int kBindRetryMs = 3000;
    // A PLC that connects thousands of times must not rotate the start-up lines away: per
    // window at most this many client lines of one kind and in all, the rest counted in
    // "Modbus: connect and disconnect lines: <n> similar lines suppressed ("<line>")".
    static constexpr int kPeerLinesPerKind = 20;
    static constexpr int kPeerLines = 60;
    static constexpr std::chrono::seconds kPeerLinesWindow{60};

    void Start();
    // Ends and joins the listener.
    void Stop();
    // A running listener closes everything and listens again with the current settings,
    // keeping the table; otherwise Start.
    void Restart();

    // --- Map handlers ---
    void OnReadCoils(std::uint16_t address, int count);
    void OnReadDiscreteInputs(std::uint16_t address, int count);
    void OnReadInputRegisters(std::uint16_t address, int count);
    void OnReadHoldingRegisters(std::uint16_t address, int count);
    void OnWriteCoils(std::uint16_t address, int count);
    void OnWriteHoldingRegisters(std::uint16_t address, int count);

    // --- Robot loop ---
    // The PLC's velocity of external axis 0..2 (holding registers 181-186 as last written,
    // times 0.1, limited to the axis's maximum velocity); false when none is held.
    bool GetExternalJointVelocity(int axis, float* velocity) const;
    void ResetExternalJointVelocities();

    // The table (tests read and preset it while no listener runs).
    Table GetTable() const { return table; }
    // Back to the creation state: zeros, 180 = 500, previous coils 0, no PLC velocities.
    void ResetTable();
    const Callbacks& GetCallbacks() const { return callbacks; }

    // Coil edges against the value the PLC last wrote.
    bool CoilRisingEdge(int address) const;
    bool CoilChanged(int address) const;
    bool CoilFallingEdge(int address) const;

private:
    void OnReadBits(std::uint8_t* bits, int size, std::uint16_t address, int count);
    // A PLC command's refusal where the PLC reads text: the display messages (400-431),
    // which the panel and the HVP clients also show, as "Modbus: <reason>".
    static void TellPlc(const Control::CommandResult& result);
    void Listener();
    // Serves the clients of one listening socket until stopped or restarted.
    void Serve(_modbus* context, int listenSocket);
    void Accept(_modbus* context, int listenSocket);
    // A failed accept: the first of a run is logged, and accepting rests for a while.
    void AcceptFailed(int error);
    // An accept succeeded: the end of a run of failures is logged with their number.
    void AcceptSucceeded();
    // Reads what the client sent and answers its first whole request; false when the
    // connection was closed.
    bool ServeClient(_modbus* context, int socket, MbapFrames& frames, short events,
                     std::chrono::steady_clock::time_point now);
    bool ReadFrom(_modbus* context, int socket, MbapFrames& frames, std::chrono::steady_clock::time_point now);
    bool Answer(_modbus* context, int socket, MbapFrames& frames);
    // Until the first unfinished request runs out of time, at most the poll period.
    int PollTimeoutMs(std::chrono::steady_clock::time_point now) const;
    void CloseClient(_modbus* context, int socket);
    // The listening socket, tried every kBindRetryMs while the port cannot be bound; -1 when
    // stopped or restarted first.
    int ListenWithRetries(_modbus* context, const std::string& service, unsigned limit);
    void SetUnreachable(const std::string& why);
    // A line of a client coming, being refused or going, through the run's throttle.
    void PeerLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Wake();
    // The given controller, else Init's; throws when there is none.
    const Controller& Facets() const;
    // A copy of controller that stays unchanged for the server's life (the same facets give
    // the same copy), so a handler or the robot loop still using one never sees it change
    // or go; null for none.
    const Controller* Keep(const Controller& controller);
    void StartLocked();

    // Settings.
    mutable std::mutex settingsMutex;
    std::string interfaceAddress;
    std::atomic<int> port{502};
    std::atomic<unsigned> maxConnections{5};
    std::atomic<int> boundPort{0};
    std::string unreachable;  // settingsMutex; why the port is not bound, empty when it is

    // The table, made once.
    _modbus_mapping_t* mapping = nullptr;
    Table table;
    std::vector<std::uint8_t> previousCoils;
    // The client connections and their unanswered bytes (listener only).
    std::map<int, std::unique_ptr<MbapFrames>> clients;
    // Failed accepts in a row, and when to try again (listener only).
    FailureEpisode acceptFailures;
    // The connection lines of the current run (made at each start, before the listener).
    std::unique_ptr<LogThrottle> peerLines;
    std::chrono::steady_clock::time_point acceptAgainAt{};

    // Life cycle.
    std::mutex lifecycleMutex;
    std::thread listener;
    std::atomic<bool> wanted{false};
    std::atomic<bool> restartRequested{false};
    std::atomic<bool> listenerAlive{false};
    int wakePipe[2] = {-1, -1};

    // Handed over whole: readers (the listener, the robot loop) load one pointer, lock-free.
    std::mutex keptMutex;
    std::vector<std::unique_ptr<const Controller>> kept;
    std::atomic<const Controller*> initController{nullptr};
    std::atomic<const Controller*> givenController{nullptr};

    int versionMajor = 980;
    int versionMinor = 0;
    int versionBuild = 0;

    // PLC velocities of the three external axes: the raw pair value (tenths).
    std::atomic<std::int32_t> plcVelocity[3] = {};

    Callbacks callbacks;
};

}  // namespace Modbus
