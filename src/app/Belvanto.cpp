// Program entry: the command line (--help, --version; anything else is refused before a
// controller exists), then the banner, version and machine lines, the application's start-up,
// its main loop until SIGINT, SIGTERM or operator command 99/99, and the orderly exit.
#include "cloud/MqttClient.h"
#include "control/application/Application.h"
#include "control/application/CameraLinks.h"
#include "control/panel/Display4DS.h"
#include "control/application/KeyboardInput.h"
#include "control/commands/ShutdownInit.h"
#include "core/LogSingleton.h"
#include "core/RealTime.h"
#include "fieldbus/ModbusLinks.h"
#include "hardware/BoardSupport.h"
#include "remote/ComServerManager.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

void wait(int ms);

namespace {

const int kVersionMajor = 980;
const int kVersionMinor = 13;
const int kVersionBuild = 30;
const std::string VersionSuffix;

std::atomic<bool> flagStop{false};
// The handlers only record the signal: logging takes a mutex, which is not safe inside a
// signal handler, so the main thread writes the line.
std::atomic<int> receivedSignal{0};

void SIGINT_Handler(int) {
    receivedSignal.store(SIGINT);
    flagStop.store(true);
}

void SIGTERM_Handler(int) {
    receivedSignal.store(SIGTERM);
    flagStop.store(true);
}

// A port number from the environment; 0 when the setting is unset or empty, -1 (with a
// line naming it) when it holds no port number.
int PortFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') return 0;
    char* end = nullptr;
    const long port = std::strtol(value, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) {
        LogSingleton::instance()->addFormat("%s '%s' is no port", name, value);
        return -1;
    }
    return static_cast<int>(port);
}

// The HVP port: BELVANTO_HVP_PORT when it holds a port number, else 3920.
int HvpPort() {
    const int port = PortFromEnvironment("BELVANTO_HVP_PORT");
    if (port > 0) return port;
    if (port < 0) {
        LogSingleton::instance()->addFormat("BELVANTO_HVP_PORT: using %d", ComServerManager::kDefaultPort);
    }
    return ComServerManager::kDefaultPort;
}

bool EnvironmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

const char* const kUsage =
    "usage: belvanto [--help | --version]\n"
    "\n"
    "Runs the robot controller. Start it in its data root, the first folder from the working\n"
    "directory upwards that holds Data/: it reads JXRFrontend.xml there, the project it names\n"
    "(Data/Projects/*.prj) and the robot file (Data/Robots/<type>/<type>.xml), and writes its\n"
    "log files (logMessages01.txt ...) into the working directory. SIGINT or SIGTERM ends it.\n"
    "\n"
    "Settings (environment, all optional):\n"
    "  BELVANTO_HVP_PORT      TCP port of the HVP server for PC front ends (default 3920)\n"
    "  BELVANTO_MODBUS_PORT   TCP port of the Modbus server, instead of the project's\n"
    "  BELVANTO_CAN_HUB       a virtual CAN hub's socket, used instead of the bus \"can0\"\n"
    "  BELVANTO_MQTT_URI      the cloud broker as a URI (default ssl://mqtt.belvanto.cloud:8883)\n"
    "  BELVANTO_MQTT_CA       the broker's CA certificate, a file in the data root or a path\n"
    "                         (default ISRG_Root_X1.pem: a private broker's CA under its own name)\n"
    "  BELVANTO_PANEL_PORTS   colon-separated serial devices the panel detection tries\n"
    "                         (empty: none; unset: /dev/serial0, /dev/ttyO0../dev/ttyO3)\n"
    "  BELVANTO_SHUTDOWN_LOG  a power-off or reboot appends its command to this file\n"
    "                         instead of running it\n"
    "  BELVANTO_LOOP_PRIORITY     the robot loop's SCHED_FIFO priority, 0-99 (0: normal\n"
    "                             scheduling, no locked memory), instead of JXRFrontend.xml's\n"
    "  BELVANTO_MAX_LATE_PERIODS  how many periods late a cycle may start while the robot\n"
    "                             moves before the motion brakes, 1-1000, instead of\n"
    "                             JXRFrontend.xml's\n"
    "\n"
    "Test seams (never set on a machine):\n"
    "  BELVANTO_WRITE_FAULT_FILE    while this file exists, every file write fails\n"
    "  BELVANTO_TEST_THROW_IN_PASS  a main-loop pass throws\n"
    "  BELVANTO_PLAN_DELAY_MS       the motion planner holds each plan back this long\n"
    "\n"
    "Options:\n"
    "  -h, --help             print this text and exit\n"
    "  --version              print the version and exit\n";

// What the command line asks for. Nothing but these is accepted: an argument the controller
// does not know must not be taken for a start (on the board that would connect the bus).
enum class CommandLine { Run, Help, Version, Refused };

CommandLine ReadCommandLine(int argc, char** argv, std::string& refused) {
    if (argc <= 1) return CommandLine::Run;
    const std::string first = argv[1];
    if (argc == 2 && (first == "--help" || first == "-h")) return CommandLine::Help;
    if (argc == 2 && first == "--version") return CommandLine::Version;
    // The first argument that is not an option alone is the one named.
    refused = (first == "--help" || first == "-h" || first == "--version") ? argv[2] : first;
    return CommandLine::Refused;
}

}  // namespace

void wait(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

std::string GetSoftwareVersion() {
    char build[16];
    std::snprintf(build, sizeof(build), "%03d", kVersionBuild);
    std::string version =
        "V" + std::to_string(kVersionMajor) + "-" + std::to_string(kVersionMinor) + "-" + build;
    if (!VersionSuffix.empty()) {
        version += "-" + VersionSuffix;
    }
    return version;
}

int main(int argc, char** argv) {
    // Answered before anything of the controller exists: no log file, no thread, no bus.
    std::string refused;
    switch (ReadCommandLine(argc, argv, refused)) {
        case CommandLine::Help:
            std::fputs(kUsage, stdout);
            return 0;
        case CommandLine::Version:
            std::printf("belvanto %s\n", GetSoftwareVersion().c_str());
            return 0;
        case CommandLine::Refused:
            std::fprintf(stderr, "belvanto: unknown argument '%s'\nTry 'belvanto --help'.\n", refused.c_str());
            return 2;
        case CommandLine::Run:
            break;
    }

    // A reader that went away (the console pipe, a client's socket) is a failed write for
    // whoever wrote, never the end of the controller.
    std::signal(SIGPIPE, SIG_IGN);
    // Before the first thread (the log's): every thread allocates from one heap, which
    // gives freed memory back also when the memory is locked (see RealTime::UseOneHeap).
    RealTime::UseOneHeap();
    LogSingleton* log = LogSingleton::instance();
    const std::string version = GetSoftwareVersion();

    log->add("");
    log->add("JXR Belvanto robot controller");
    log->add("");
    log->add(version);
    log->set_softwareVersion(version, kVersionMinor, kVersionBuild);
    log->set_opMode(static_cast<operationMode>(0));

    log->addFormat("Board Type: %s", Hardware::BoardSupport::BoardTypeToString(
                                         Hardware::BoardSupport::GetBoardType()));
    log->add("");

    log->add("Numeric Limits on this machine:");
    char buf[512];
    std::snprintf(buf, sizeof(buf), "Type (unsigned long long):    Size %u byte     Max %llu",
                  static_cast<unsigned>(sizeof(unsigned long long)), ULLONG_MAX);
    log->add(buf);
    std::snprintf(buf, sizeof(buf), "Type (long):                  Size %u byte     Max %ld",
                  static_cast<unsigned>(sizeof(long)), LONG_MAX);
    log->add(buf);
    std::snprintf(buf, sizeof(buf), "Type (int):                   Size %u byte     Max %d",
                  static_cast<unsigned>(sizeof(int)), INT_MAX);
    log->add(buf);
    log->add("");
    log->add("");

    // With BELVANTO_SHUTDOWN_LOG set, a power-off only appends its command to that file.
    ShutdownInit::InstallShutdownCommandRunner();

    // Installed before the start-up: a signal during its seconds of waiting still ends the
    // process through the orderly exit, with the counters saved.
    flagStop.store(false);
    std::signal(SIGINT, SIGINT_Handler);
    std::signal(SIGTERM, SIGTERM_Handler);

    KeyboardInput keys(std::cin);
    // The Modbus server: the application starts and stops it (its Stop joins the listener
    // before the robot master goes), the project sets its port and client limit, and the
    // robot loop takes the PLC's external-axis velocities from it.
    Application::Links links = Application::NoOpLinks();
    auto modbus = std::make_unique<Modbus::ModbusServerLink>();
    Modbus::ModbusServerLink* modbusLink = modbus.get();
    links.modbus = std::move(modbus);
    // The process-wide cloud client; the exit closes it (updater, then library client)
    // before the robot master goes.
    auto cloud = std::make_unique<Cloud::MqttClient>(nullptr);
    Cloud::MqttClient* cloudClient = cloud.get();
    links.cloud = std::move(cloud);
    // The HVP server for the PC front ends; the exit stops it and joins its threads.
    auto hvp = std::make_unique<ComServerManager>(HvpPort());
    // Its CONFIG messages read and switch the Modbus server.
    hvp->SetModbus(modbusLink, modbusLink);
    links.servers = std::move(hvp);
    // The serial operator panel, connected at start-up on the robot file's "DisplayPort".
    links.panel = std::make_unique<Display4DS>();
    // The cameras of the project; the main loop builds their HVP lines.
    links.cameras = std::make_unique<CameraManagerLink>();
    Application app(keys, flagStop, std::move(links));
    cloudClient->SetRobotStatus(&app.GetControllerPort());
    app.GetRobotMaster().Velocities().SetExternalJointVelocitySource(modbusLink);
    app.GetProjectManager()->SetModbus(modbusLink);
    // A second controller on one host (a second demo) serves its PLC side on another port
    // without an edited project.
    if (const int modbusPort = PortFromEnvironment("BELVANTO_MODBUS_PORT"); modbusPort > 0) {
        log->addFormat("Modbus: port %d from BELVANTO_MODBUS_PORT", modbusPort);
        modbusLink->OverridePort(modbusPort);
    } else if (modbusPort < 0) {
        log->add("BELVANTO_MODBUS_PORT: using the project's port");
    }
    app.SetThrowInPass(EnvironmentSet("BELVANTO_TEST_THROW_IN_PASS"));
    app.Start(ApplicationVersion{version, kVersionMajor, kVersionMinor, kVersionBuild});

    const bool loopEndedCleanly = app.Run();

    const int signal = receivedSignal.load();
    if (signal == SIGINT) log->add("SIGINT received.");
    if (signal == SIGTERM) log->add("SIGTERM received.");
    app.Shutdown();
    log->add("Belvanto: Exiting...");
    log->Flush();
    return loopEndedCleanly ? 0 : 1;
}
