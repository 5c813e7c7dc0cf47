/*
 * Accepts TCP clients of the HVP protocol on one port, gives each its own ComServer, and fans
 * controller events, server messages and cloud info out to all of them. Init must run before
 * Start: it stores the controller facets and registers static hooks, which reach the manager
 * through the global hooked pointer and are counted by HookCall so that the destructor can wait
 * them out. Start runs a listener thread and a flusher thread. The listener retries the bind,
 * accepts clients and evicts silent ones; the flusher wakes on an eventfd and flushes queued
 * frames in batches. listMutex guards the connection and closed lists, the controller and the
 * Modbus pointers, and queueMutex guards the server messages.
 */
#include "remote/ComServerManager.h"

#include "core/FailureEpisode.h"
#include "core/LogSingleton.h"
#include "program/ProgramMemory.h"
#include "remote/ClientLog.h"
#include "core/ThreadName.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

namespace {

// Returns the process-wide log singleton.
LogSingleton* Log() { return LogSingleton::instance(); }

// The manager the function-pointer hooks reach, and the hook calls in progress (a manager
// being destroyed waits for them).
std::atomic<ComServerManager*> hooked{nullptr};
// The number of hook calls that may still be using the pointer they loaded from hooked.
std::atomic<int> hookCalls{0};

// Counts one hook call for its whole scope and holds the manager it found, or null after the
// manager has unhooked.
class HookCall {
public:
    // The count is raised before the pointer is loaded. In the other order, a destructor could
    // find zero calls between the load and the increment and destroy the manager while this call
    // is about to use it.
    HookCall() {
        hookCalls.fetch_add(1);
        manager = hooked.load();
    }
    ~HookCall() { hookCalls.fetch_sub(1); }
    HookCall(const HookCall&) = delete;
    HookCall& operator=(const HookCall&) = delete;
    ComServerManager* manager = nullptr;
};

// Waits up to ms milliseconds or until fd becomes readable; with a negative fd it polls no
// descriptors and is a plain sleep. A write to the eventfd cuts the wait short.
void SleepInterruptible(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, fd >= 0 ? 1 : 0, ms);
}

// Reads the eventfd's 8-byte counter, which resets it so that the next poll blocks again. The
// descriptor is non-blocking, so with nothing pending the read fails at once and is ignored.
void DrainEventFd(int fd) {
    std::uint64_t count = 0;
    const ssize_t got = ::read(fd, &count, sizeof(count));
    (void)got;
}

}  // namespace

// Both eventfds are non-blocking; if one cannot be created it stays negative and its waits fall
// back to timed sleeps.
ComServerManager::ComServerManager(int port) : port(port) {
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    flushFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Stops if needed, then unhooks only if hooked still names this manager, so that a newer manager's
// hook survives. It waits until no hook call is in flight, then joins closed connections and
// closes the eventfds.
ComServerManager::~ComServerManager() {
    if (running.load()) Stop();
    ComServerManager* self = this;
    hooked.compare_exchange_strong(self, nullptr);
    while (hookCalls.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ReapClosed(true);
    if (wakeFd >= 0) ::close(wakeFd);
    if (flushFd >= 0) ::close(flushFd);
}

// ------------------------------------------------------------------------------ set-up

void ComServerManager::Init(Control::ControllerPort& controllerPort, ProjectManager* projectManager,
                            ProjectLinks::CloudSettings* cloudClient) {
    // Wraps the port in facets and delegates to the other Init.
    Init(Control::ControllerFacets(controllerPort), projectManager, cloudClient);
}

void ComServerManager::Init(const Control::ControllerFacets& facets, ProjectManager* projectManager,
                            ProjectLinks::CloudSettings* cloudClient) {
    {
        std::lock_guard<std::mutex> lock(listMutex);
        // Set under listMutex because Start and StartComServer read controller under it.
        controller.emplace(facets);
    }
    project = projectManager;
    cloud = cloudClient;
    // Stored before the receivers are registered, so that their first calls already find this
    // manager.
    hooked.store(this);
    facets.events.SetVariableReceiver(&ComServerManager::VariableChangedCallback);
    facets.events.SetResultReceiver(&ComServerManager::IpoResultsCallback);
    // In serious failure mode no CAN receiver is registered.
    if (Log()->get_opMode() != OPMODE_SERIOUS_FAILURE) {
        facets.events.SetCanFrameReceiver(&ComServerManager::CANReceiveCallback);
    }
    // Log server messages are only queued here; CallSendServerMessage hands them to the
    // connections later.
    Log()->SetServerMessageCallback([](const std::string& text) {
        HookCall call;
        if (call.manager != nullptr) call.manager->OnServerMessage(text);
    });
    if (cloud != nullptr) {
        // A change in the cloud settings is pushed to every client through CallPublishCloudInfo.
        cloud->SetChangedCallback([] {
            HookCall call;
            if (call.manager != nullptr) call.manager->CallPublishCloudInfo();
        });
    }
}

// StartComServer passes these to each new connection, so only connections started after this call
// receive them.
void ComServerManager::SetModbus(AppLinks::ModbusServer* server, ProjectLinks::ModbusSettings* settings) {
    std::lock_guard<std::mutex> lock(listMutex);
    modbusServer = server;
    modbusSettings = settings;
}

// lifeMutex keeps Start and Stop from interleaving.
void ComServerManager::Start() {
    std::lock_guard<std::mutex> lock(lifeMutex);
    if (running.load()) {
        Log()->add("ComServerManager: Can not start, already running");
        return;
    }
    bool initialised = false;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        initialised = controller.has_value();
    }
    // Clients talk to the controller: without one there is nothing to serve them.
    if (!initialised) {
        Log()->add("ComServerManager: Can not start, no controller (Init first)");
        return;
    }
    Log()->add("ComServerManager: Starting");
    // A listener from an earlier run may have ended on its own; it is joined before the thread
    // object is reused.
    if (listenerThread.joinable()) listenerThread.join();
    // -1 marks the port as not yet known; WaitListening polls for it.
    boundPort.store(-1);
    listenerEnded.store(false);
    running.store(true);
    listenerThread = std::thread(&ComServerManager::Listener, this);
    flusherThread = std::thread(&ComServerManager::Flusher, this);
    WakeFlusher();  // frames queued before the start go out now
}

// Clearing running and then waking both threads makes their waits end at once instead of at their
// timeouts.
void ComServerManager::Stop() {
    std::lock_guard<std::mutex> lock(lifeMutex);
    if (!running.exchange(false)) {
        Log()->add("ComServerManager: Can not stop, not running");
        return;
    }
    Log()->add("ComServerManager: Stopping");
    WakeListener();
    WakeFlusher();
    if (listenerThread.joinable()) listenerThread.join();
    if (flusherThread.joinable()) flusherThread.join();
    // The connections are swapped out under the lock and stopped and joined outside it, because
    // OnConnectionClosed takes listMutex too.
    std::deque<std::shared_ptr<ComServer>> ending;
    {
        std::lock_guard<std::mutex> listLock(listMutex);
        ending.swap(connections);
        connectionCount.store(0);
    }
    // All connections are stopped first and joined afterwards, so they shut down side by side
    // rather than one after another.
    for (const auto& connection : ending) connection->StopServer();
    for (const auto& connection : ending) connection->Join();
    ReapClosed(true);
    peerLog->FlushAll();
}

// Polls every 2 ms until the listener has stored a port or timeoutMs runs out. A listener that
// ended unbound stores 0, so the result is false at once instead of after the full timeout.
bool ComServerManager::WaitListening(int timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (boundPort.load() < 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return boundPort.load() > 0;
}

// Each write adds 1 to the eventfd counter and makes it readable; failures are ignored.
void ComServerManager::WakeListener() {
    const std::uint64_t one = 1;
    const ssize_t written = ::write(wakeFd, &one, sizeof(one));
    (void)written;
}

void ComServerManager::WakeFlusher() {
    const std::uint64_t one = 1;
    const ssize_t written = ::write(flushFd, &one, sizeof(one));
    (void)written;
}

// The flusher clears flushNeeded before it flushes, so a request that arrives during a flush wakes
// it again.
void ComServerManager::RequestFlush() {
    // Only the first request since the last flush wakes the flusher: one system call per
    // batch, whoever queues (the CAN reader in bridge mode queues a frame at a time).
    if (!flushNeeded.exchange(true)) WakeFlusher();
}

// ------------------------------------------------------------------------------ listener

void ComServerManager::Listener(ComServerManager* manager) {
    // Named, so its load can be told apart (top -H, /proc).
    NameThisThread("HvpListener");
    try {
        manager->ListenLoop();
    } catch (const std::exception& e) {
        Log()->addFormat("ComServerManager: listener ended: %s", e.what());
    } catch (...) {
        Log()->add("ComServerManager: listener ended");
    }
    // A listener that never bound stores 0, ending WaitListening's wait early with false.
    if (manager->boundPort.load() < 0) manager->boundPort.store(0);
    manager->listenerEnded.store(true);
}

// Flushes the queued frames of every connection on its own thread, at most once per wake.
void ComServerManager::Flusher(ComServerManager* manager) {
    NameThisThread("HvpFlusher");
    try {
        std::vector<std::shared_ptr<ComServer>> list;
        while (manager->running.load()) {
            // Asleep until something is queued; without an eventfd it looks every period.
            SleepInterruptible(manager->flushFd, manager->flushFd >= 0 ? kFlusherBoundMs : kFlushPeriodMs);
            // Drains the eventfd whether the wait ended by a wake or by the timeout.
            DrainEventFd(manager->flushFd);
            if (!manager->running.load()) break;
            // What the same moment queues goes out in one batch.
            std::this_thread::sleep_for(std::chrono::milliseconds(kFlushPeriodMs));
            // Nothing requested since the last flush, for example after a timeout wake: no flush.
            if (!manager->flushNeeded.exchange(false)) continue;
            {
                std::lock_guard<std::mutex> lock(manager->listMutex);
                // The list is copied under the lock and flushed outside it, so slow socket writes
                // do not hold up fan-out or accepts.
                list.assign(manager->connections.begin(), manager->connections.end());
            }
            for (const auto& connection : list) connection->FlushQueued();
            list.clear();
        }
    } catch (...) {
        Log()->add("ComServerManager: flusher ended");
    }
}

// Opens an IPv4 socket on all addresses with a backlog of 5. It returns the descriptor, or -1 with
// the reason in why.
int ComServerManager::BindListeningSocket(std::string& why) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("Error opening socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 5) != 0) {
        why = std::string("error on binding socket: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// StatusText reads this under statusMutex; an empty reason means the port is reachable.
void ComServerManager::SetUnreachable(const std::string& why) {
    std::lock_guard<std::mutex> lock(statusMutex);
    unreachable = why;
}

// Empty while the port is reachable; otherwise, for example, "   HVP: port 5000 not reachable
// (Address already in use)".
std::string ComServerManager::StatusText() const {
    std::lock_guard<std::mutex> lock(statusMutex);
    if (unreachable.empty()) return "";
    return "   HVP: port " + std::to_string(port) + " not reachable (" + unreachable + ")";
}

// Binds, then accepts until Stop, keeping the number of connections within clientLimit.
void ComServerManager::ListenLoop() {
    Log()->addFormat("ComServerManager: port %d, max %d clients", port, clientLimit);
    // A port another process holds (a controller still running, a front end's simulator) is
    // tried again until it is free: the front end reaches the controller once it is, and
    // the status line and the panel say meanwhile that it cannot.
    int fd = -1;
    std::uint64_t failedBinds = 0;
    while (running.load()) {
        std::string why;
        fd = BindListeningSocket(why);
        if (fd >= 0) break;
        // Only the first failure of a run is logged and displayed; later failures are counted
        // silently.
        if (failedBinds++ == 0) {
            // The status first: whoever reads the line finds the status saying so too.
            SetUnreachable(why.substr(why.find(": ") + 2));
            Log()->addFormat("ComServerManager: %s (port %d); trying again every %d s", why.c_str(), port,
                             kBindRetryMs / 1000);
            Log()->DisplayAndServerSetMessage("HVP port " + std::to_string(port) + " not reachable");
        }
        // Stop's wake cuts the retry wait short.
        SleepInterruptible(wakeFd, kBindRetryMs);
        DrainEventFd(wakeFd);
    }
    // The bind loop ends without a socket only when running was cleared.
    if (fd < 0) {
        Log()->add("ComServerManager: Stopped");
        return;
    }
    if (failedBinds > 0) {
        SetUnreachable("");
        Log()->addFormat("ComServerManager: port %d bound after %llu failed attempts", port,
                         static_cast<unsigned long long>(failedBinds));
        Log()->DisplayAndServerSetMessage("HVP port " + std::to_string(port) + " reachable");
    }
    const int one = 1;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The actual port comes from getsockname; when port is 0 this is the port the kernel chose.
    boundPort.store(ntohs(address.sin_port));

    bool waitingLogged = false;
    FailureEpisode acceptFailures;
    int waiting = -1;  // accepted while every place was taken by a client that has spoken
    while (running.load()) {
        // Closed connections are joined and the peer log is flushed on every pass.
        ReapClosed(false);
        peerLog->Flush();
        // A socket accepted while every place was taken by a speaking client is retried each
        // backoff until a place frees.
        if (waiting >= 0) {
            if (StartComServer(waiting)) {
                waiting = -1;
            } else {
                SleepInterruptible(wakeFd, kAcceptBackoffMs);
                DrainEventFd(wakeFd);
            }
            continue;
        }
        // Accepting also goes on at the limit when some client has never sent a frame, because
        // StartComServer can evict it.
        bool canAccept = connectionCount.load() < static_cast<std::size_t>(clientLimit);
        if (!canAccept) {
            std::lock_guard<std::mutex> lock(listMutex);
            for (const auto& connection : connections) {
                if (!connection->HasReceivedFrame()) canAccept = true;
            }
        }
        if (!canAccept) {
            SleepInterruptible(wakeFd, kAcceptBackoffMs);
            DrainEventFd(wakeFd);
            continue;
        }
        if (!waitingLogged) {
            peerLog->add("ComServerManager: Waiting for client");
            waitingLogged = true;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // The one-second timeout lets the loop recheck running and the connection count even
        // without a wake.
        const int ready = ::poll(fds, 2, 1000);
        if (ready <= 0) continue;
        if (fds[1].revents != 0) DrainEventFd(wakeFd);
        if (fds[0].revents == 0) continue;
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // Out of descriptors (EMFILE, ENFILE) the connection stays pending and the
            // socket readable: told once per run, and each retry waits longer.
            if (acceptFailures.Failed()) Log()->addFormat("ComServerManager: Error on accept: %s", std::strerror(errno));
            // The failure tracker sets the wait before the next try.
            SleepInterruptible(wakeFd, static_cast<int>(acceptFailures.RetryDelay().count()));
            DrainEventFd(wakeFd);
            continue;
        }
        // Ended returns the number of failures in the episode that just ended; a single failure is
        // not reported.
        if (const std::uint64_t failed = acceptFailures.Ended(); failed > 1) {
            Log()->addFormat("ComServerManager: Accepting clients again after %llu failed accepts",
                             static_cast<unsigned long long>(failed));
        }
        waitingLogged = false;
        // Small telegrams and replies must leave at once, not wait for an acknowledge.
        if (::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
            Log()->add("ComServerManager: setsockopt failed (1)");
        }
        // A bounded kernel buffer keeps a stalled client's backlog small, so that the
        // writer notices the stall within seconds.
        const int sendBuffer = kSocketSendBuffer;
        if (::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)) != 0) {
            Log()->add("ComServerManager: setsockopt failed (2)");
        }
        peerLog->add("ComServerManager: Client accepted");
        // A refused socket is kept open in waiting instead of closed, so the client is not turned
        // away.
        if (!StartComServer(client)) waiting = client;
    }
    // A client still waiting at shutdown is closed here, since no ComServer owns it.
    if (waiting >= 0) ::close(waiting);
    ::close(fd);
    if (acceptFailures.Running()) {
        Log()->addFormat("ComServerManager: %llu accepts failed until the server stopped",
                         static_cast<unsigned long long>(acceptFailures.Ended()));
    }
    Log()->add("ComServerManager: Stopped");
}

// Runs under listMutex. At the limit it evicts the oldest silent client, or returns false without
// taking the socket.
bool ComServerManager::StartComServer(int socket) {
    std::lock_guard<std::mutex> lock(listMutex);
    if (connections.size() >= static_cast<std::size_t>(clientLimit) && !EvictSilentConnection()) {
        return false;
    }
    bool anyActive = false;
    for (const auto& connection : connections) {
        if (connection->IsActive()) anyActive = true;
    }
    auto connection = std::make_shared<ComServer>(*controller, project, cloud, socket, bridge);
    // A new client becomes the active one only when no other is active; otherwise it starts
    // passive.
    connection->SetActive(!anyActive);
    connections.push_back(connection);
    connectionCount.store(connections.size());
    // The callbacks and settings are set before StartServer, so the connection has them from its
    // first frame.
    connection->SetConnectionClosedCallback([this](ComServer* c) { OnConnectionClosed(c); });
    connection->SetActiveRequestCallback([this](ComServer* c, bool active) { OnChangeActiveRequest(c, active); });
    connection->SetModbus(modbusServer, modbusSettings);
    connection->SetPeerLog(peerLog);
    connection->SetCloudChangedCallback([this] { CallPublishCloudInfo(); });
    connection->StartServer();
    peerLog->addFormat("ComServerManager: Client connected as %s", anyActive ? "passive" : "active");
    return true;
}

// The caller holds listMutex. connections is in arrival order, so the first client without a frame
// is the oldest. It is stopped and moved to closed, and ReapClosed joins it later.
bool ComServerManager::EvictSilentConnection() {
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if ((*it)->HasReceivedFrame()) continue;
        peerLog->add("ComServerManager: Closing the oldest client that never sent a frame");
        std::shared_ptr<ComServer> evicted = *it;
        connections.erase(it);
        connectionCount.store(connections.size());
        evicted->StopServer();
        closed.push_back(std::move(evicted));
        return true;
    }
    return false;
}

// Stops the connection and moves it to closed for ReapClosed to join. The wake lets the listener
// see the freed place at once.
void ComServerManager::OnConnectionClosed(ComServer* connection) {
    connection->StopServer();
    peerLog->add("ComServerManager: Removing closed ComServer");
    {
        std::lock_guard<std::mutex> lock(listMutex);
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (it->get() != connection) continue;
            closed.push_back(*it);
            connections.erase(it);
            connectionCount.store(connections.size());
            break;
        }
    }
    WakeListener();
}

// With all set, every closed connection is joined, as Stop and the destructor need; otherwise only
// finished ones. The joins run after listMutex is released.
void ComServerManager::ReapClosed(bool all) {
    std::vector<std::shared_ptr<ComServer>> done;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        for (auto it = closed.begin(); it != closed.end();) {
            if (all || (*it)->IsFinished()) {
                done.push_back(std::move(*it));
                it = closed.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& connection : done) {
        connection->StopServer();
        connection->Join();
    }
}

// ------------------------------------------------------------------------------- fan-out

std::shared_ptr<ComServer> ComServerManager::GetActiveComServer() {
    // Returns the first active connection, or null when every client is passive or none is
    // connected.
    std::lock_guard<std::mutex> lock(listMutex);
    for (const auto& connection : connections) {
        if (connection->IsActive()) return connection;
    }
    return nullptr;
}

void ComServerManager::CallResetJogValues() {
    std::lock_guard<std::mutex> lock(listMutex);
    for (const auto& connection : connections) connection->ResetJogValues();
}

void ComServerManager::CallSetCurrentPos(const DataTypes::RobotState& state) {
    std::lock_guard<std::mutex> lock(listMutex);
    for (const auto& connection : connections) connection->SetCurrentPos(state);
}

void ComServerManager::CallPublishData() {
    bool queued = false;
    {
        // Declared before the lock guard, so it is destroyed after listMutex is released.
        ComServer::DeferredWakes deferred;
        std::lock_guard<std::mutex> lock(listMutex);
        for (const auto& connection : connections) connection->PublishData();
        queued = !connections.empty();
    }
    if (queued) RequestFlush();  // no client, nothing to flush: the flusher sleeps on
}

// The batch is swapped out under queueMutex so that new messages can queue while this one is sent;
// each message goes to every connection.
void ComServerManager::CallSendServerMessage() {
    bool queued = false;
    std::deque<std::string> batch;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        batch.swap(serverMessages);
    }
    {
        ComServer::DeferredWakes deferred;
        std::lock_guard<std::mutex> lock(listMutex);
        for (const std::string& text : batch) {
            for (const auto& connection : connections) connection->OnServerMessage(text);
        }
        for (const auto& connection : connections) connection->SendServerMessage();
        queued = !connections.empty();
    }
    if (queued) RequestFlush();
}

void ComServerManager::CallPublishLogMessage() {
    std::lock_guard<std::mutex> lock(listMutex);
    for (const auto& connection : connections) connection->PublishLogMessage();
}

void ComServerManager::CallPublishCloudInfo() {
    if (cloud == nullptr) return;
    // The payload is built once and shared by every connection.
    const ComServer::Payload payload = ComServer::CloudInfoPayload(*cloud);
    std::lock_guard<std::mutex> lock(listMutex);
    for (const auto& connection : connections) connection->SendPayload(payload);
}

// ----------------------------------------------------------------------------- receivers

void ComServerManager::OnVariableChanged(const Programs::MemoryPosition& variable) {
    const ComServer::Payload payload = ComServer::VariablePayload(variable);
    // An empty payload means nothing to send for this variable.
    if (!payload) return;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        for (const auto& connection : connections) connection->SendPayload(payload, false);
    }
    RequestFlush();
}

void ComServerManager::OnIpoResultsReceived(HVPEventType event, int point, int program, const std::string& text) {
    const ComServer::Payload payload = ComServer::IpoResultPayload(event, point, program, text);
    if (!payload) return;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        for (const auto& connection : connections) connection->SendPayload(payload, false);
    }
    RequestFlush();
}

int ComServerManager::OnCANMessageReceived(int id, int dlc, const unsigned char* data, long value, timespec time) {
    if (Log()->get_opMode() != OPMODE_CAN_BRIDGE) return 0;
    int taken = 0;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        if (connections.empty()) return 0;
        // Frames go to the connection that owns the bridge, or else to the oldest connection.
        const void* owner = bridge->Owner();
        ComServer* target = connections.front().get();
        for (const auto& connection : connections) {
            if (connection.get() == owner) target = connection.get();
        }
        // Returns 1 when the target took the frame and 0 otherwise.
        taken = target->CANReceiveCallback(id, dlc, data, value, time, false) != 0 ? 1 : 0;
    }
    RequestFlush();
    return taken;
}

// Beyond kMaxQueuedServerMessages the oldest messages are dropped, so the queue stays bounded when
// no send runs.
void ComServerManager::OnServerMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(queueMutex);
    serverMessages.push_back(text);
    while (serverMessages.size() > kMaxQueuedServerMessages) serverMessages.pop_front();
}

void ComServerManager::OnChangeActiveRequest(ComServer* connection, bool active) {
    // On the requesting client's reader: its lines are that client's.
    std::lock_guard<std::mutex> lock(listMutex);
    // The other clients are set passive before the requester is set active, so at most one stays
    // active.
    if (active) {
        Remote::ClientLines::add("ComServerManager: Instance requested active mode");
        // The requester is not switched off first: an active one would flicker.
        for (const auto& c : connections) {
            if (c.get() != connection) c->SetActive(false);
        }
        connection->SetActive(true);
    } else {
        Remote::ClientLines::add("ComServerManager: Instance requested passive mode");
        connection->SetActive(false);
    }
}

void ComServerManager::VariableChangedCallback(const Programs::MemoryPosition& variable) {
    // The robot loop stores "#position" every cycle: dropped before any lock or copy.
    if (variable.name == "#position") return;
    HookCall call;
    if (call.manager != nullptr) call.manager->OnVariableChanged(variable);
}

void ComServerManager::IpoResultsCallback(HVPEventType event, int point, int program, const std::string& text) {
    HookCall call;
    if (call.manager != nullptr) call.manager->OnIpoResultsReceived(event, point, program, text);
}

// The mode check comes before HookCall, so in other modes no call is counted.
int ComServerManager::CANReceiveCallback(int id, int dlc, const unsigned char* data, long value, timespec time) {
    if (Log()->get_opMode() != OPMODE_CAN_BRIDGE) return 0;
    HookCall call;
    return call.manager != nullptr ? call.manager->OnCANMessageReceived(id, dlc, data, value, time) : 0;
}

// ----------------------------------------------------------------------------- inspection

std::vector<std::shared_ptr<ComServer>> ComServerManager::Connections() {
    // Returns a copy, so the caller can use it without holding listMutex.
    std::lock_guard<std::mutex> lock(listMutex);
    return {connections.begin(), connections.end()};
}

std::size_t ComServerManager::ConnectionCount() {
    std::lock_guard<std::mutex> lock(listMutex);
    return connections.size();
}

// The number of log messages waiting for the next CallSendServerMessage.
std::size_t ComServerManager::QueuedServerMessages() {
    std::lock_guard<std::mutex> lock(queueMutex);
    return serverMessages.size();
}
