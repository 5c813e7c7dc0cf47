/*
 * Runs a Modbus TCP server on its own listener thread, using libmodbus for replies and poll for
 * waiting. Start, Stop and Restart, serialized by lifecycleMutex, drive the flags wanted and
 * restartRequested, and a wake pipe interrupts any wait. Listener repeatedly creates a context,
 * binds with retries and calls Serve. Serve buffers each client's bytes in its own MbapFrames and
 * answers at most one complete request per client per pass through Reply. Reply's callbacks reach
 * the singleton's On* handlers, which fill or act on the mapping arrays that table points into.
 */
#include "fieldbus/ModbusServer.h"

#include "MbapFrames.h"
#include "core/LogSingleton.h"
#include "fieldbus/ModbusWrapper.h"
#include "core/ThreadName.h"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

namespace Modbus {

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// Upper bound of one poll, so flag changes made without a wake are still seen within a second.
constexpr int kPollTimeoutMs = 1000;
// How long the rest of a started request is awaited (the library's byte time-out).
constexpr std::chrono::milliseconds kByteTimeout{500};

// errno values after which a client counts as gone while reading.
bool IsLostOnRead(int error) {
    return error == EBADF || error == ECONNREFUSED || error == ECONNRESET || error == ECONNABORTED ||
           error == EINVAL || error == ENOTCONN || error == ENOTSOCK;
}

// On a reply, EAGAIN and EWOULDBLOCK also close the client; Answer adds them.
bool IsLostOnReply(int error) {
    return error == EBADF || error == ECONNREFUSED || error == EINVAL || error == ENOTCONN || error == ENOTSOCK;
}

// Port actually bound, which differs from the configured one when port 0 is set. Returns 0 if the
// address can't be read or is neither IPv4 nor IPv6.
int LocalPort(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

}  // namespace

// ------------------------------------------------------------------------------ callbacks

void onReadDiscreteInputs(std::uint16_t address, int count) {
    // Each callback forwards to the Instance() singleton, whatever object is serving.
    ModbusServer::Instance()->OnReadDiscreteInputs(address, count);
}
void onReadCoils(std::uint16_t address, int count) { ModbusServer::Instance()->OnReadCoils(address, count); }
void onReadInputRegisters(std::uint16_t address, int count) {
    ModbusServer::Instance()->OnReadInputRegisters(address, count);
}
void onReadHoldingRegisters(std::uint16_t address, int count) {
    ModbusServer::Instance()->OnReadHoldingRegisters(address, count);
}
void onWriteCoils(std::uint16_t address, int count) { ModbusServer::Instance()->OnWriteCoils(address, count); }
void onWriteHoldingRegisters(std::uint16_t address, int count) {
    ModbusServer::Instance()->OnWriteHoldingRegisters(address, count);
}

// ------------------------------------------------------------------------------ object

ModbusServer* ModbusServer::Instance() {
    // Created on first call, with initialization thread-safe under C++11, and destroyed at exit,
    // which runs Stop through the destructor.
    static ModbusServer server;
    return &server;
}

ModbusServer::ModbusServer() {
    callbacks.SetupCallbacks(onReadDiscreteInputs, onReadCoils, onReadInputRegisters, onReadHoldingRegisters,
                             onWriteCoils, onWriteHoldingRegisters);
    // One mapping serves the object's whole life. The table pointers below alias its arrays, so
    // handlers write straight into what Reply sends.
    mapping = modbus_mapping_new(kCoilCount, kDiscreteInputCount, kHoldingRegisterCount, kInputRegisterCount);
    if (mapping == nullptr) {
        Log()->addFormat("Modbus: Could not allocate memory for mapping: %s", modbus_strerror(errno));
        throw std::bad_alloc();
    }
    table.coils = mapping->tab_bits;
    table.discreteInputs = mapping->tab_input_bits;
    table.holding = mapping->tab_registers;
    table.input = mapping->tab_input_registers;
    previousCoils.assign(kCoilCount, 0);
    peerLines = std::make_unique<LogThrottle>("Modbus: connect and disconnect lines", kPeerLinesPerKind, kPeerLines,
                                              kPeerLinesWindow, LogThrottle::Keys::Texts);
    // Without a pipe, both ends are -1. Wake then does nothing, and Stop waits until the
    // listener's current poll times out.
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
    }
    ResetTable();
}

ModbusServer::~ModbusServer() {
    Stop();
    if (wakePipe[0] >= 0) close(wakePipe[0]);
    if (wakePipe[1] >= 0) close(wakePipe[1]);
    modbus_mapping_free(mapping);
}

void ModbusServer::ResetTable() {
    std::fill(table.coils, table.coils + kCoilCount, 0);
    std::fill(table.discreteInputs, table.discreteInputs + kDiscreteInputCount, 0);
    std::fill(table.holding, table.holding + kHoldingRegisterCount, 0);
    std::fill(table.input, table.input + kInputRegisterCount, 0);
    // Every register is zero except the move speed preset. The PLC velocities are cleared too, so
    // none survives into a new run.
    table.holding[kMoveSpeedRegister] = kMoveSpeedPreset;
    std::fill(previousCoils.begin(), previousCoils.end(), 0);
    for (auto& v : plcVelocity) v.store(0);
}

// Stores one copy of each distinct controller in kept and returns that copy, so an equal
// controller passed again reuses the same pointer. Copies are only added, never removed, so a
// pointer a handler has loaded stays valid. An empty controller gives nullptr.
const Controller* ModbusServer::Keep(const Controller& controller) {
    if (!controller) return nullptr;
    std::lock_guard<std::mutex> lock(keptMutex);
    for (const auto& k : kept) {
        if (*k == controller) return k.get();
    }
    kept.push_back(std::make_unique<const Controller>(controller));
    return kept.back().get();
}

void ModbusServer::Init(const Controller& controller) { initController.store(Keep(controller)); }

void ModbusServer::SetController(const Controller& controller) { givenController.store(Keep(controller)); }

// A controller from SetController takes precedence over the one from Init. With neither, this
// throws; Guarded logs that per request, and GetExternalJointVelocity treats it as no limit.
const Controller& ModbusServer::Facets() const {
    const Controller* c = givenController.load();
    if (c != nullptr) return *c;
    c = initController.load();
    if (c != nullptr) return *c;
    throw std::runtime_error("no controller");
}

void ModbusServer::SetSoftwareInfo(int major, int minor, int build) {
    versionMajor = major;
    versionMinor = minor;
    versionBuild = build;
}

// Only stored. Listener reads the port once per round, so a running server uses it after a
// restart.
void ModbusServer::SetPort(int newPort) {
    if (newPort < 1 || newPort > 65535) {
        Log()->addFormat("Modbus: Port %d refused, keeping %d", newPort, port.load());
        return;
    }
    port.store(newPort);
    Log()->addFormat("Modbus: Port set to %d", newPort);
}

// Like the port, the limit is read when the listener starts a round.
void ModbusServer::SetMaxConnections(unsigned count) {
    if (count < 1 || count > 1023) {
        Log()->addFormat("Modbus: Max connections %u refused, keeping %u", count, maxConnections.load());
        return;
    }
    maxConnections.store(count);
    Log()->addFormat("Modbus: Max connections set to %d", static_cast<int>(count));
}

void ModbusServer::SetInterface(const std::string& address) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    interfaceAddress = address;
}

// Unlike SetPort, this accepts 0 and logs nothing. An out-of-range port silently keeps the old
// one.
void ModbusServer::SetListenAddress(const std::string& address, int newPort) {
    SetInterface(address);
    if (newPort >= 0 && newPort <= 65535) port.store(newPort);
}

std::string ModbusServer::GetInterface() const {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return interfaceAddress;
}

// ------------------------------------------------------------------------------ life cycle

void ModbusServer::Start() {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    StartLocked();
}

// Must be called with lifecycleMutex held. If a listener is running, only wanted is set again.
void ModbusServer::StartLocked() {
    if (listenerAlive.load()) {
        wanted.store(true);
        return;
    }
    // A listener that ended by itself (no context) is collected first.
    if (listener.joinable()) listener.join();
    // Each run counts its own connection lines; no listener uses the old one now.
    peerLines = std::make_unique<LogThrottle>("Modbus: connect and disconnect lines", kPeerLinesPerKind, kPeerLines,
                                              kPeerLinesWindow, LogThrottle::Keys::Texts);
    Log()->add("Modbus: Starting server");
    // Cleared on every start so values from an earlier run are not served.
    ResetTable();
    restartRequested.store(false);
    wanted.store(true);
    // Set before the thread exists, so a Restart right after sees a running listener. Listener
    // clears it on its way out.
    listenerAlive.store(true);
    try {
        listener = std::thread([this] { Listener(); });
    } catch (const std::exception& e) {
        listenerAlive.store(false);
        wanted.store(false);
        Log()->addFormat("Modbus: Could not start the listener: %s", e.what());
    }
}

void ModbusServer::Stop() {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    // Nothing to do if no thread was started or it was already joined. A listener that ended by
    // itself is still joined here.
    if (!listener.joinable()) return;
    if (listenerAlive.load()) Log()->add("Modbus: Stopping server");
    wanted.store(false);
    // Wakes the listener so its poll returns at once rather than after its time-out.
    Wake();
    listener.join();
}

void ModbusServer::Restart() {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    // A listener that is wanted restarts in place: restartRequested makes ListenWithRetries or
    // Serve return, and Listener's loop starts a new round with fresh settings.
    if (listenerAlive.load() && wanted.load()) {
        Log()->add("Modbus: Restarting server");
        restartRequested.store(true);
        Wake();
        return;
    }
    StartLocked();
}

void ModbusServer::Wake() {
    // The pipe is non-blocking, so a full pipe drops the byte. One pending byte is enough to end a
    // poll.
    if (wakePipe[1] < 0) return;
    const char byte = 1;
    [[maybe_unused]] ssize_t written = write(wakePipe[1], &byte, 1);
}

// ------------------------------------------------------------------------------ listener

void ModbusServer::Listener() {
    NameThisThread("ModbusListener");
    try {
        Log()->add("Modbus: Initializing");
        // Each round rereads interface, port and limit, so changed settings apply on restart.
        do {
            restartRequested.store(false);
            const std::string address = GetInterface();
            const std::string service = std::to_string(port.load());
            const unsigned limit = maxConnections.load();
            Log()->addFormat("Modbus: Starting server at interface %s and port %s, max %d clients, mapping version %d",
                             address.empty() ? "any" : address.c_str(), service.c_str(), static_cast<int>(limit),
                             MODBUS_MAPPING_VERSION);
            // An empty address becomes nullptr, which listens on every interface.
            modbus_t* context = modbus_new_tcp_pi(address.empty() ? nullptr : address.c_str(), service.c_str());
            if (context == nullptr) {
                Log()->addFormat("Modbus: Could not create context: %s", modbus_strerror(errno));
                // Ends the thread. listenerAlive then turns false, so the next Start creates a new
                // listener.
                break;
            }
            const int listenSocket = ListenWithRetries(context, service, limit);
            if (listenSocket != -1) {
                boundPort.store(LocalPort(listenSocket));
                Log()->add("Modbus Server started");
                Serve(context, listenSocket);
                Log()->add("Modbus: Stopping...");
                boundPort.store(0);
                close(listenSocket);
                // Clients are closed through the context before it is freed, because CloseClient
                // sets each socket into it.
                for (const auto& client : clients) CloseClient(context, client.first);
                clients.clear();
            }
            modbus_free(context);
            Log()->add("Modbus: Server stopped");
        } while (restartRequested.load() && wanted.load());
    } catch (const std::exception& e) {
        Log()->addFormat("Modbus: Listener ended by an exception: %s", e.what());
    } catch (...) {
        Log()->add("Modbus: Listener ended by an exception");
    }
    // Cleared on every way out, exceptions included, so Start can launch a new thread.
    boundPort.store(0);
    listenerAlive.store(false);
}

int ModbusServer::ListenWithRetries(_modbus* context, const std::string& service, unsigned limit) {
    // A port another process holds (an earlier controller still ending, a second demo) is
    // tried again until it is free, so the PLC reaches the controller once it is; the
    // status line and the panel say meanwhile that it cannot.
    std::uint64_t failed = 0;
    // Retries only while the server is wanted and no restart is pending; either one ends the wait.
    while (wanted.load() && !restartRequested.load()) {
        const int listenSocket = modbus_tcp_pi_listen(context, static_cast<int>(limit));
        if (listenSocket != -1) {
            if (failed > 0) {
                SetUnreachable("");
                Log()->addFormat("Modbus: port %s bound after %llu failed attempts", service.c_str(),
                                 static_cast<unsigned long long>(failed));
                Log()->DisplayAndServerSetMessage("Modbus port " + service + " reachable");
            }
            return listenSocket;
        }
        const int error = errno;
        // Only the first failure of a run is reported. Later tries stay silent until a bind
        // succeeds, which reports the count.
        if (failed++ == 0) {
            // The status first: whoever reads the line finds the status saying so too.
            SetUnreachable("port " + service + " not reachable (" + modbus_strerror(error) + ")");
            Log()->addFormat("Modbus: Could not create listener socket: %s (port %s); trying again every %d s",
                             modbus_strerror(error), service.c_str(), kBindRetryMs / 1000);
            Log()->DisplayAndServerSetMessage("Modbus port " + service + " not reachable");
        }
        pollfd wake{wakePipe[0], POLLIN, 0};
        // Waits kBindRetryMs between tries unless woken. The pipe is drained so an old wake byte
        // does not end the next wait at once.
        if (poll(&wake, 1, kBindRetryMs) > 0) {
            char drain[64];
            while (read(wakePipe[0], drain, sizeof(drain)) > 0) {
            }
        }
    }
    // Stopped or restarted before the port was free: the next start tells it afresh.
    SetUnreachable("");
    // -1 tells Listener there is no socket, and it frees the context.
    return -1;
}

void ModbusServer::SetUnreachable(const std::string& why) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    unreachable = why;
}

std::string ModbusServer::StatusText() const {
    std::lock_guard<std::mutex> lock(settingsMutex);
    // Empty while the port is reachable; otherwise the reason is prefixed for the status line.
    return unreachable.empty() ? std::string() : "   Modbus: " + unreachable;
}

void ModbusServer::PeerLine(const char* format, ...) {
    // Throttled by the format string's address, so lines sharing a format count as one kind. Lines
    // longer than 511 characters are cut.
    if (!peerLines->Admit(reinterpret_cast<std::uintptr_t>(format))) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    Log()->add(line);
}

void ModbusServer::CloseClient(_modbus* context, int socket) {
    modbus_set_socket(context, socket);
    modbus_close(context);
}

void ModbusServer::Serve(_modbus* context, int listenSocket) {
    std::vector<pollfd> fds;
    std::vector<int> lost;
    while (wanted.load() && !restartRequested.load()) {
        // After a failed accept the listening socket rests: the connection stays pending,
        // so it would be readable at once again.
        const auto start = MbapFrames::Clock::now();
        // During an episode of failed accepts, the listening socket is not polled until
        // acceptAgainAt.
        const bool accepting = !acceptFailures.Running() || start >= acceptAgainAt;
        fds.clear();
        fds.push_back({wakePipe[0], POLLIN, 0});
        // Events 0 keeps the slot, so indexes stay fixed: wake pipe at 0, listener at 1, clients
        // from 2.
        fds.push_back({listenSocket, static_cast<short>(accepting ? POLLIN : 0), 0});
        for (const auto& [s, frames] : clients) {
            // Reading stops while the buffer is full; an answer waits until the client takes it.
            short events = frames->SpaceLeft() > 0 ? POLLIN : 0;
            // POLLOUT is asked only when a whole request waits, so an idle writable socket does
            // not end the poll at once.
            if (frames->Check() == MbapFrames::Front::Complete) events |= POLLOUT;
            fds.push_back({s, events, 0});
        }
        // Shortened so partial requests time out on time, and further while accepting rests.
        int timeoutMs = PollTimeoutMs(start);
        if (!accepting) {
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(acceptAgainAt - start);
            timeoutMs = std::min(timeoutMs, static_cast<int>(rest.count()));
        }
        const int ready = poll(fds.data(), fds.size(), timeoutMs);
        peerLines->Flush();
        if (ready == -1) {
            if (errno != EINTR) Log()->addFormat("Modbus: Select() failed: %s", std::strerror(errno));
            // After a poll error the loop checks the flags again before retrying.
            continue;
        }
        if (fds[0].revents != 0) {
            char drain[64];
            while (read(wakePipe[0], drain, sizeof(drain)) > 0) {
            }
            // A wake pass serves no client, so a stop or restart takes effect before any more
            // work.
            continue;
        }
        // A new client does not keep the others waiting: they are served in the same pass.
        if (accepting && fds[1].revents != 0) Accept(context, listenSocket);
        // Every client in turn, one request each, and the unfinished ones' time-outs.
        lost.clear();
        const auto now = MbapFrames::Clock::now();
        for (size_t i = 2; i < fds.size(); ++i) {
            const int s = fds[i].fd;
            // A client accepted in this pass is not in fds yet and is first served in the next
            // pass.
            if (!ServeClient(context, s, *clients.at(s), fds[i].revents, now)) lost.push_back(s);
        }
        // Erased only after the loop, so the map does not change while its frames are being used.
        for (int s : lost) clients.erase(s);
    }
    // Flushes with a time one window ahead, so lines still held by the throttle are written before
    // the run ends.
    peerLines->Flush(LogThrottle::Clock::now() + kPeerLinesWindow);
    if (acceptFailures.Running()) {
        Log()->addFormat("Modbus: %llu accepts failed until the server stopped",
                         static_cast<unsigned long long>(acceptFailures.Ended()));
    }
}

void ModbusServer::AcceptFailed(int error) {
    if (acceptFailures.Failed()) {
        Log()->addFormat("Modbus: Could not accept new client: %s", modbus_strerror(error));
    }
    // Each failure moves acceptAgainAt forward, though only some failures are logged.
    acceptAgainAt = MbapFrames::Clock::now() + acceptFailures.RetryDelay();
}

void ModbusServer::AcceptSucceeded() {
    const std::uint64_t failed = acceptFailures.Ended();
    if (failed > 1) {
        Log()->addFormat("Modbus: Accepting clients again after %llu failed accepts",
                         static_cast<unsigned long long>(failed));
    }
}

void ModbusServer::Accept(_modbus* context, int listenSocket) {
    const unsigned limit = maxConnections.load();
    int acceptSocket = listenSocket;
    // Descriptors at or above FD_SETSIZE cannot go into select(), so the limit also keeps the
    // client count below it.
    if (clients.size() < limit && clients.size() < FD_SETSIZE) {
        const int client = modbus_tcp_pi_accept(context, &acceptSocket);
        if (client == -1) {
            // Out of descriptors (EMFILE, ENFILE) the connection stays pending: the
            // episode is told once, and accepting rests while it lasts.
            AcceptFailed(errno);
            return;
        }
        AcceptSucceeded();
        if (client >= FD_SETSIZE) {
            // The library's own waits use select(), which cannot hold it.
            PeerLine("Modbus: Cannot accept new client (descriptor %d too high), closing connection", client);
            // The accept set the new socket into the context, so this closes that connection, not
            // the listener.
            modbus_close(context);
        } else {
            // Never blocks the listener: reads take what is there, answers go out only to a
            // client whose socket has room.
            fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
            clients.emplace(client, std::make_unique<MbapFrames>());
            PeerLine("Modbus: Accepted new client");
        }
    } else {
        // Refusing takes a descriptor too; without one the connection waits, told once.
        if (modbus_tcp_pi_accept(context, &acceptSocket) == -1) {
            AcceptFailed(errno);
            return;
        }
        AcceptSucceeded();
        PeerLine("Modbus: Cannot accept new client (limit %d reached), closing connection",
                 static_cast<int>(clients.size()));
        modbus_close(context);
    }
}

bool ModbusServer::ServeClient(_modbus* context, int socket, MbapFrames& frames, short events,
                               MbapFrames::Clock::time_point now) {
    // Reads only while the buffer has room. POLLHUP and POLLERR also lead to a read, so recv
    // reports the loss.
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && frames.SpaceLeft() > 0) {
        if (!ReadFrom(context, socket, frames, now)) return false;
    }
    switch (frames.Check()) {
        case MbapFrames::Front::Invalid:
            PeerLine("Modbus: Closing client, request length %d not valid", frames.LengthField());
            CloseClient(context, socket);
            return false;
        case MbapFrames::Front::Incomplete:
            // The rest of a request is awaited as long as the library's byte time-out.
            if (!frames.Empty() && now - frames.LastBytes() > kByteTimeout) {
                Log()->addFormat("Modbus: Error during read (%s)", modbus_strerror(ETIMEDOUT));
                frames.Clear();
            }
            return true;
        case MbapFrames::Front::Complete:
            break;
    }
    // The MBAP protocol identifier of a Modbus request is 0.
    if (frames.ProtocolField() != 0) {
        // Not a Modbus request: dropped unanswered, the requests after it are served.
        PeerLine("Modbus: Request with protocol id %d dropped unanswered", frames.ProtocolField());
        frames.Consume();
        return true;
    }
    if ((events & POLLOUT) == 0) {
        pollfd writable{socket, POLLOUT, 0};
        // Without a POLLOUT event, writability is checked now with a zero wait. If the socket is
        // not writable, the request stays buffered for a later pass.
        if (poll(&writable, 1, 0) != 1 || (writable.revents & POLLOUT) == 0) return true;
    }
    return Answer(context, socket, frames);
}

bool ModbusServer::ReadFrom(_modbus* context, int socket, MbapFrames& frames, MbapFrames::Clock::time_point now) {
    const ssize_t n = recv(socket, frames.Space(), frames.SpaceLeft(), MSG_DONTWAIT);
    if (n > 0) {
        frames.Added(static_cast<size_t>(n), now);
        return true;
    }
    // A closed peer reads as the library reports it.
    const int error = n == 0 ? ECONNRESET : errno;
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) return true;
    if (IsLostOnRead(error)) {
        CloseClient(context, socket);
        PeerLine("Modbus: Lost client during read (%s)", modbus_strerror(error));
        return false;
    }
    Log()->addFormat("Modbus: Error during read (%s)", modbus_strerror(error));
    // Any other error is logged, and the client is kept.
    return true;
}

bool ModbusServer::Answer(_modbus* context, int socket, MbapFrames& frames) {
    modbus_set_socket(context, socket);
    // Reply runs the handler callbacks on the mapping and sends the answer.
    const int result = Reply(context, frames.Frame(), frames.FrameLength(), mapping, callbacks);
    const int error = errno;
    // Consumed whether or not the reply worked, so a failing request is not tried again.
    frames.Consume();
    if (result != -1) return true;
    // A client that takes no answers is closed rather than waited for.
    if (IsLostOnReply(error) || error == EAGAIN || error == EWOULDBLOCK) {
        CloseClient(context, socket);
        PeerLine("Modbus: Lost client while replying (%s)", modbus_strerror(error));
        return false;
    }
    Log()->addFormat("Modbus: Error while replying (%s)", modbus_strerror(error));
    return true;
}

int ModbusServer::PollTimeoutMs(MbapFrames::Clock::time_point now) const {
    auto wait = std::chrono::milliseconds(kPollTimeoutMs);
    for (const auto& [s, frames] : clients) {
        if (frames->Empty() || frames->Check() != MbapFrames::Front::Incomplete) continue;
        // For example, bytes that came 200 ms ago leave 300 ms, and the wait becomes 301 ms.
        const auto left = frames->LastBytes() + kByteTimeout - now;
        // Rounded up, so the wake-up finds the time-out passed.
        wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                           std::chrono::milliseconds(1)));
    }
    return static_cast<int>(wait.count());
}

// ------------------------------------------------------------------------------ PLC velocities

bool ModbusServer::GetExternalJointVelocity(int axis, float* velocity) const {
    if (velocity != nullptr) *velocity = 0.0f;
    // The output is zeroed first, so it reads 0 on every false return.
    if (axis < 0 || axis > 2 || velocity == nullptr) return false;
    const std::int32_t raw = plcVelocity[axis].load();
    // A raw 0 counts as no value from the PLC.
    if (raw == 0) return false;
    float value = static_cast<float>(raw) * 0.1f;
    double maximum = 0.0;
    try {
        // The limit comes from joint index 6 + axis, so axis 0 asks for 6. If no controller is
        // available, there is no limit.
        maximum = Facets().Status().GetMaxJointVelocity(6 + axis);
    } catch (...) {
        maximum = 0.0;
    }
    if (maximum > 0.0) {
        // For example, raw 1234 gives 123.4, which a limit of 100 clamps to 100. A limit of 0 or
        // less leaves the value unclamped.
        value = static_cast<float>(std::clamp(static_cast<double>(value), -maximum, maximum));
    }
    *velocity = value;
    return true;
}

void ModbusServer::ResetExternalJointVelocities() {
    // Only the stored PLC values are cleared; the controller is not told.
    for (auto& v : plcVelocity) v.store(0);
}

}  // namespace Modbus
