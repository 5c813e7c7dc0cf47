/*
 * Wraps a ModbusServer, either the one passed in or the process-wide instance, and forwards
 * lifecycle, settings and status calls to it. Its only logic of its own is a port override. After
 * OverridePort, project port changes are remembered in projectPort but not applied, and GetPort
 * reports that remembered port. The destructor stops the server it refers to.
 */
#include "fieldbus/ModbusLinks.h"

#include "core/LogSingleton.h"
#include "fieldbus/ModbusServer.h"

namespace Modbus {

ModbusServerLink::ModbusServerLink(Modbus::ModbusServer* given)
    : server(given != nullptr ? *given : *Modbus::ModbusServer::Instance()) {}

ModbusServerLink::~ModbusServerLink() { server.Stop(); }

// The application hands over its whole port; the server takes the facets it uses.
void ModbusServerLink::Init(Control::ControllerPort* port) {
    server.Init(port != nullptr ? Modbus::Controller(*port) : Modbus::Controller());
}
void ModbusServerLink::SetSoftwareInfo(int major, int minor, int build) {
    server.SetSoftwareInfo(major, minor, build);
}
void ModbusServerLink::Start() { server.Start(); }
void ModbusServerLink::Stop() { server.Stop(); }
void ModbusServerLink::Restart() { server.Restart(); }
std::string ModbusServerLink::StatusText() const { return server.StatusText(); }

// A port outside 1..65535 is ignored. Otherwise the port the server has now is kept as the
// project's before the override replaces it.
void ModbusServerLink::OverridePort(int port) {
    if (port < 1 || port > 65535) return;
    projectPort.store(server.GetPort());
    overridePort.store(port);
    server.SetPort(port);
}

void ModbusServerLink::SetPort(int port) {
    const int override = overridePort.load();
    if (override == 0) {
        server.SetPort(port);
        return;
    }
    // Kept as the project's, so that writing the project back keeps its own port.
    if (port >= 1 && port <= 65535) projectPort.store(port);
    LogSingleton::instance()->addFormat("Modbus: Port %d of the project not used, BELVANTO_MODBUS_PORT sets %d", port,
                                        override);
}
void ModbusServerLink::SetMaxConnections(unsigned count) { server.SetMaxConnections(count); }
// While an override is active, this returns the remembered project port rather than the one in
// use, so a project saved from it keeps its own value.
int ModbusServerLink::GetPort() const { return overridePort.load() == 0 ? server.GetPort() : projectPort.load(); }
unsigned ModbusServerLink::GetMaxConnections() const { return server.GetMaxConnections(); }

// An axis without a value, and any axis the server refuses, reads 0.
float ModbusServerLink::GetExternalJointVelocity(int axis) const {
    float velocity = 0.0f;
    return server.GetExternalJointVelocity(axis, &velocity) ? velocity : 0.0f;
}

void ModbusServerLink::ResetExternalJointVelocities() { server.ResetExternalJointVelocities(); }

}  // namespace Modbus
