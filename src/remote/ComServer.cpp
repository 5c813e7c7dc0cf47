/*
 * Serves one HVP client over a socket with two threads. The reader thread (threadComLoop, ComLoop,
 * ReadLoop) polls the socket and an eventfd used for waking. It feeds the bytes it receives to the
 * frame reader, and ParseMessage dispatches each complete frame by its type token. The writer
 * thread (WriterLoop) empties the outbound queue that SendPayload fills and wraps each payload as
 * "HVPSTART <counter> <payload> HVPEND". Clearing connected, or setting stopRequest and calling
 * Wake, ends the reader; EndConnection then stops the writer, closes the socket and calls the
 * closed callback. The robot side polls jog values and the pending operator command, each under
 * its own mutex.
 */
#include "remote/ComServer.h"

#include "core/LogSingleton.h"
#include "remote/ClientLog.h"
#include "core/ThreadName.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool HoldsMarker(std::string_view text) {
    return text.find("HVPSTART") != std::string_view::npos ||
           text.find("HVPEND") != std::string_view::npos;
}

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace

ComServer::ComServer(const Control::ControllerFacets& controller, ProjectManager* project, ProjectLinks::CloudSettings* cloud,
                     int socket, std::shared_ptr<Remote::CanBridgeOwner> bridge)
    : socketFd(socket), controller(controller), project(project), cloud(cloud), bridge(std::move(bridge)) {
    // Without a bridge owner from the caller, the connection makes one of its own.
    if (!this->bridge) this->bridge = std::make_shared<Remote::CanBridgeOwner>();
    // Wake adds to this counter and ReadLoop's poll then sees it readable. When eventfd fails,
    // wakeFd stays negative and the reader polls only the socket.
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ComServer::~ComServer() {
    // Cleared first so that ReadLoop leaves its loop at its next check.
    connected.store(false);
    StopServer();
    const std::thread::id self = std::this_thread::get_id();
    if (readerThread.joinable()) {
        // A destructor that runs on the reader thread itself cannot join it, so the thread is
        // detached instead.
        if (readerThread.get_id() == self) {
            readerThread.detach();
        } else {
            readerThread.join();
        }
    }
    if (writerThread.joinable() && writerThread.get_id() == self) {
        writerThread.detach();
    } else {
        // StopWriter only sets writerStop when no writer thread is joinable; otherwise it drains
        // the writer and joins it.
        StopWriter();
    }
    if (socketFd >= 0) {
        ::close(socketFd);
        socketFd = -1;
    }
    if (wakeFd >= 0) ::close(wakeFd);
}

void ComServer::PeerLine(const char* text) {
    if (peerLog) {
        peerLog->add(text);
    } else {
        Log()->add(text);
    }
}

void ComServer::PeerLine(const char* format, const char* detail) {
    if (peerLog) {
        peerLog->addFormat(format, detail);
    } else {
        Log()->addFormat(format, detail);
    }
}

void ComServer::wait(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ------------------------------------------------------------------------------ life cycle

void ComServer::StartServer() {
    // Reset before the threads start, so an earlier StopServer does not end the new loops at once.
    stopRequest.store(false);
    writerThread = std::thread([this] {
        NameThisThread("HvpWriter");
        WriterLoop();
    });
    readerThread = std::thread(&ComServer::threadComLoop, this);
    PeerLine("HVP-Server: starting");
}

void ComServer::StopServer() {
    stopRequest.store(true);
    Wake();
}

void ComServer::Join() {
    if (readerThread.joinable() && readerThread.get_id() != std::this_thread::get_id()) {
        readerThread.join();
    }
    StopWriter();
}

void ComServer::Wake() {
    if (wakeFd < 0) return;
    // Each write adds 1 to the eventfd counter. A failed write is ignored: the reader still wakes,
    // at the latest when its poll times out.
    const std::uint64_t one = 1;
    const ssize_t written = ::write(wakeFd, &one, sizeof(one));
    (void)written;
}

void ComServer::threadComLoop(ComServer* connection) {
    NameThisThread("HvpReader");
    try {
        connection->ComLoop();
    } catch (...) {
        // ComLoop handles its own errors; nothing may leave a thread.
    }
}

void ComServer::ComLoop() {
    try {
        // Drops any operator command queued before this connection is served.
        TakeCommand();
        // The clients' news, not the cell's: the PLC display and the panel show what the robot does.
        Log()->ServerSetMessage("Client accepted!");
        connected.store(true);
        ReadLoop();
    } catch (const std::exception& e) {
        connected.store(false);
        PeerLine("ERROR: HVP-Server Read error %s", e.what());
        // -1 disarms the jog watchdog, so GetJogValues stops counting it down.
        jogWatchdog.store(-1);
    } catch (...) {
        connected.store(false);
        PeerLine("ERROR: HVP-Server Read error %s", "unknown exception");
        jogWatchdog.store(-1);
    }
    EndConnection();
}

void ComServer::ReadLoop() {
    char buffer[4096];
    // A client that has closed its sending side (socat at the end of its input) may
    // still read: it keeps getting telegrams for the receive limit, or until a send fails.
    bool inputClosed = false;
    int inputError = 0;
    std::chrono::steady_clock::time_point lingerEnd;
    while (connected.load() && !stopRequest.load()) {
        // Counts held back are told once their window is over, also when the client went quiet.
        clientLog.Flush();
        // A descriptor of -1 makes poll ignore that entry. After the client has closed its side,
        // only the wake descriptor is watched.
        pollfd fds[2] = {{inputClosed ? -1 : socketFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const bool inFrame = frameReader.InFrame();
        // Inside a frame the receive limit applies. Between frames the one-second timeout only
        // lets the loop flush the log and recheck its flags.
        int timeout = inFrame ? kReceiveTimeoutMs : 1000;
        if (inputClosed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                lingerEnd - std::chrono::steady_clock::now());
            // The linger time has run out, so the connection ends as a head-of-message failure.
            if (left.count() <= 0) {
                // The client closed its side between frames: its ordinary leaving.
                throw std::runtime_error("40 (read failed at head of message), " +
                                         (inputError != 0 ? ErrorText(inputError) : std::string("closed by the client")));
            }
            timeout = static_cast<int>(left.count());
        }
        // Between frames a client may stay silent as long as it likes; inside a frame a
        // pause of the receive limit ends the connection.
        const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string(inFrame ? "41 (read failed at body of message), "
                                                         : "40 (read failed at head of message), ") +
                                     ErrorText(errno));
        }
        if (ready == 0) {
            if (inFrame) {
                throw std::runtime_error("41 (read failed at body of message), " + ErrorText(EAGAIN));
            }
            continue;
        }
        // Reading the eventfd resets its counter, so the next poll blocks again.
        if (fds[1].revents != 0) {
            std::uint64_t count = 0;
            const ssize_t got = ::read(wakeFd, &count, sizeof(count));
            (void)got;
        }
        if (fds[0].revents == 0) continue;
        // Reset so that a recv of 0 bytes leaves 0 in errno. inputError is then 0, and the later
        // message reads "closed by the client".
        errno = 0;
        const ssize_t n = ::recv(socketFd, buffer, sizeof(buffer), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of input between frames starts a linger of kReceiveTimeoutMs. During it the reader
        // keeps serving wakes while the writer may still send.
        if (n == 0 && !frameReader.InFrame()) {
            inputClosed = true;
            inputError = errno;
            lingerEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReceiveTimeoutMs);
            continue;
        }
        // End of input inside a frame, or any other recv error, ends the connection at once.
        if (n <= 0) {
            throw std::runtime_error(std::string(frameReader.InFrame()
                                                     ? "41 (read failed at body of message), "
                                                     : "40 (read failed at head of message), ") +
                                     ErrorText(errno));
        }
        ServeBytes(buffer, static_cast<std::size_t>(n));
    }
}

void ComServer::EndConnection() {
    connected.store(false);
    // Jog values are zeroed first, so the robot stops getting motion from this client.
    ResetJogValues();
    upload.Abandon();
    // The writer is stopped before the descriptor is closed, because StopWriter may still need to
    // shut the socket down.
    StopWriter();
    if (socketFd >= 0) {
        if (::close(socketFd) != 0) {
            Log()->addFormat("Error while closing socket: %s", std::strerror(errno));
        }
        socketFd = -1;
    }
    // Connect and disconnect lines are logged through the connections' throttle; counts still held
    // back for this client are released here.
    clientLog.FlushAll();
    PeerLine("HVP-Server: connection closed");
    ReleaseCanBridgeAtEnd();
    // Set before the callback, so an owner that runs from the callback already sees the connection
    // as finished.
    finished.store(true);
    if (closedCallback) closedCallback(this);
}

void ComServer::StopWriter() {
    std::unique_lock<std::mutex> lock(queueMutex);
    // Set even when no writer runs, so that later SendPayload calls drop their payloads.
    writerStop = true;
    if (!writerThread.joinable()) return;
    queueCondition.notify_all();
    // Frames still queued get a short while to leave; then the socket is shut so that a
    // writer blocked on a stalled client gives up at once.
    if (!writerDoneCondition.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs),
                                      [this] { return writerDone; })) {
        lock.unlock();
        // The shutdown makes a send or poll that is blocked in SendBytes fail, so the writer
        // reaches writerDone.
        if (socketFd >= 0) ::shutdown(socketFd, SHUT_RDWR);
        lock.lock();
        writerDoneCondition.wait(lock, [this] { return writerDone; });
    }
    lock.unlock();
    // A writer thread cannot join itself.
    if (writerThread.joinable() && writerThread.get_id() != std::this_thread::get_id()) {
        writerThread.join();
    }
}

// --------------------------------------------------------------------------------- writer

void ComServer::WriterLoop() {
    try {
        std::deque<Outbound> batch;
        std::string bytes;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                // With writerStop set, the frames still queued are sent; the loop ends only once
                // the queue is empty.
                queueCondition.wait(lock, [this] { return writerStop || !outbound.empty(); });
                if (outbound.empty()) break;
                // Takes the whole queue at once and clears the byte count, so senders can queue
                // again while this batch is written.
                batch.swap(outbound);
                queuedBytes = 0;
            }
            bytes.clear();
            char head[32];
            for (const Outbound& frame : batch) {
                // The counter stays in 0..999, so "HVPSTART 999 " (13 bytes) fits the 32-byte
                // head.
                const int n = std::snprintf(head, sizeof(head), "HVPSTART %d ", frame.counter);
                bytes.append(head, static_cast<std::size_t>(n));
                bytes.append(*frame.payload);
                bytes.append(" HVPEND\n");
            }
            batch.clear();
            int error = 0;
            // The whole batch goes out in one send; on failure, the frames not yet sent are lost
            // together with the connection.
            if (!SendBytes(bytes, kSendTimeoutMs, &error)) {
                FailConnection(std::strerror(error));
                break;
            }
        }
    } catch (...) {
        FailConnection("writer failure");
    }
    // Every exit drops the queue and sets writerDone, which StopWriter waits for.
    std::lock_guard<std::mutex> lock(queueMutex);
    outbound.clear();
    queuedBytes = 0;
    writerDone = true;
    writerDoneCondition.notify_all();
}

bool ComServer::SendBytes(const std::string& bytes, int timeoutMs, int* error) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (socketFd < 0) {
            *error = EBADF;
            return false;
        }
        // With MSG_NOSIGNAL, a closed peer gives EPIPE instead of a signal. With MSG_DONTWAIT, a
        // full buffer returns EAGAIN, which then waits up to timeoutMs for POLLOUT on each stall.
        const ssize_t n = ::send(socketFd, bytes.data() + sent, bytes.size() - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fd{socketFd, POLLOUT, 0};
            const int ready = ::poll(&fd, 1, timeoutMs);
            if (ready > 0) continue;
            if (ready < 0 && errno == EINTR) continue;
            *error = ready == 0 ? ETIMEDOUT : errno;
            return false;
        }
        *error = n == 0 ? EPIPE : errno;
        return false;
    }
    return true;
}

void ComServer::FailConnection(const char* reason) {
    // Only the first failure is reported; the connection is ending anyway.
    if (!connected.exchange(false)) return;
    jogWatchdog.store(-1);
    // Through the connections' throttle: a client that leaves before its greeting fails here,
    // and thousands of them must not rotate the log away.
    PeerLine("HVP-Server: Could not write to stream, closing connection (%s)", reason);
    // Wakes the reader out of poll so that it sees connected cleared.
    Wake();
}

// -------------------------------------------------------------------------------- sending

ComServer::Payload ComServer::MakePayload(std::string text) {
    // Cuts the text at the first NUL: "AB\0C" becomes "AB".
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return std::make_shared<const std::string>(std::move(text));
}

ComServer::Payload ComServer::MakePayload(const char* text) { return MakePayload(std::string(text)); }

void ComServer::SendToClient(const std::string& payload) {
    if (!connected.load()) return;
    SendPayload(MakePayload(payload));
}

namespace {
// Set while a manager fans out on this thread: the flusher wakes the writers afterwards.
thread_local int deferredWakeScopes = 0;
}  // namespace

ComServer::DeferredWakes::DeferredWakes() { ++deferredWakeScopes; }
ComServer::DeferredWakes::~DeferredWakes() { --deferredWakeScopes; }

void ComServer::SendPayload(const Payload& given, bool wakeWriter) {
    // Inside a DeferredWakes scope nothing is notified; FlushQueued wakes the writer later.
    if (deferredWakeScopes > 0) wakeWriter = false;
    if (!connected.load() || !given) return;
    Payload payload = given;
    // A copy is made only when the payload holds a NUL.
    if (payload->find('\0') != std::string::npos) payload = MakePayload(*given);
    // A payload that contains a frame marker would break the framing at the client, so it is
    // logged and not sent.
    if (HoldsMarker(*payload)) {
        Remote::ClientLines::addFormat(
            "HVP-Server: Could not send message to HVP client, it contains a reserved token: %s", payload->c_str());
        return;
    }
    bool full = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (writerStop) return;
        // The 24 bytes cover the wrapping: "HVPSTART 999 " (13) plus " HVPEND\n" (8) is 21.
        const std::size_t size = payload->size() + 24;
        // A full queue fails the connection rather than dropping a single frame.
        if (queuedBytes + size > kMaxQueuedBytes) {
            full = true;
        } else {
            // The writer takes the whole queue at once: it waits only on an empty one.
            wake = outbound.empty();
            outbound.push_back(Outbound{sendCounter, std::move(payload)});
            queuedBytes += size;
            // The counter wraps from 999 back to 0.
            sendCounter = (sendCounter + 1) % 1000;
        }
    }
    if (full) {
        FailConnection(std::strerror(ENOBUFS));
        return;
    }
    if (!wakeWriter) {
        // Remembers that the writer still needs waking, for a later flush or send.
        if (wake) unflushed.store(true);
    } else if (wake || unflushed.exchange(false)) {
        queueCondition.notify_one();
    }
}

void ComServer::FlushQueued() {
    if (unflushed.exchange(false)) queueCondition.notify_one();
}

std::size_t ComServer::QueuedBytes() const {
    std::lock_guard<std::mutex> lock(queueMutex);
    return queuedBytes;
}

void ComServer::SendCmdAck(int counter) { SendToClient("CMDACK " + std::to_string(counter)); }

void ComServer::SendCmdError(int counter, const std::string& text) {
    SendToClient("CMDERROR " + std::to_string(counter) + " " + text);
}

void ComServer::SendRefusal(const Control::CommandResult& result) {
    // Accepted results send nothing; only refusals reach the client.
    if (!result.IsRefused()) return;
    // One line: a reason never breaks the frame it travels in.
    std::string reason = result.reason;
    std::replace_if(reason.begin(), reason.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    SendToClient("MESSAGE " + reason);
}

// -------------------------------------------------------------------------------- parsing

void ComServer::ServeBytes(const char* data, std::size_t size) {
    // While bytes are served, lines logged during parsing count against this client's throttle.
    const Remote::ClientLog::Serving serving(clientLog);
    frameReader.Feed(
        data, size,
        [this](std::string_view frame) {
            receivedFrame.store(true);
            ParseMessage(frame.data(), frame.size());
        },
        [] { Remote::ClientLines::add("HVP-Server: Read buffer filled without HVPEND token, skipping message"); });
}

void ComServer::ParseMessage(const char* frame, std::size_t length) {
    const Remote::ClientLog::Serving serving(clientLog);
    const std::string_view text(frame, length);
    if (text.find('\0') != std::string_view::npos) {
        Remote::ClientLines::add("HVP-Server: Frame holds a NUL byte, not parsed");
        return;
    }
    Remote::HvpArgumentReader args(text);
    if (!args.IsParsable()) return;
    // Token 0 is the counter and token 1 the type; the arguments are read from token 2 on.
    const std::string_view type = args.Token(1);
    args.SetPosition(2);
    try {
        // The types are matched by prefix and in this order. Only CONFIG must match exactly. A
        // PROG frame in passive mode falls through to the unparsed branch.
        if (StartsWith(type, "ALIVEJOG")) {
            HandleAliveJog(args);
        } else if (StartsWith(type, "CMD")) {
            HandleCmd(args);
        } else if (StartsWith(type, "VAR")) {
            HandleVar(args);
        } else if (StartsWith(type, "SYSTEM")) {
            HandleSystem(args);
        } else if (StartsWith(type, "CANBri")) {
            HandleCanBridge(args);
        } else if (StartsWith(type, "PROG") && !passive.load()) {
            HandleProg(args);
        } else if (type == "CONFIG") {
            HandleConfig(args);
        } else {
            // On standard output only, as one whole line.
            Remote::ClientLines::Print("unparsed frame",
                                       "Read, but not parsed: PROG " + std::string(type) + ": " + std::string(text));
        }
    } catch (...) {
        // The last token read, at least token 1 (the type), names the message in the log line.
        const std::size_t last = std::max<std::size_t>(args.Position(), 2) - 1;
        const std::string token(args.Token(last));
        std::string what = "unknown exception";
        try {
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        Remote::ClientLines::addFormat("HVP-Server: Exception while parsing message of type '%s': %s",
                                       token.c_str(), what.c_str());
        // After logging, a plain std::exception leaves ParseMessage for its caller.
        throw std::exception();
    }
}

void ComServer::HandleAliveJog(Remote::HvpArgumentReader& args) {
    int counter = 0;
    float values[kNrJogValues] = {};
    const bool counterValid = Remote::HvpArgumentReader::ParseInt(args.Token(0), counter);
    int read = 0;
    while (read < kNrJogValues && args.ReadFloat(values[read])) ++read;
    const bool complete = counterValid && read == kNrJogValues;
    {
        std::lock_guard<std::mutex> lock(jogMutex);
        // A malformed one stops every axis rather than leaving some moving.
        for (int i = 0; i < kNrJogValues; ++i) jogValues[i] = complete ? values[i] : 0.0f;
    }
    // The watchdog is re-armed even by a malformed message.
    jogWatchdog.store(kJogWatchdogStart);
    // Said once per connection: a front end sending short messages sends them all the time.
    if (read < kNrJogValues && !shortJogLogged) {
        shortJogLogged = true;
        Remote::ClientLines::addFormat("HVP-Server: ALIVEJOG with %d values, %d expected: jog values zeroed", read,
                                       kNrJogValues);
    }
}

// ------------------------------------------------------------------- jog and pending command

void ComServer::GetJogValues(float* out) {
    // Each call counts the armed watchdog down by one. With a start of N, the Nth call without a
    // new ALIVEJOG takes it from 1 and closes the connection.
    int armed = jogWatchdog.load();
    // Counts only while armed; disarmed (0 never armed, -1 after an error) stays as it is.
    while (armed > 0 && !jogWatchdog.compare_exchange_weak(armed, armed - 1)) {
    }
    if (armed == 1) {
        jogWatchdog.store(-1);
        connected.store(false);
        Log()->add("HVP-Server: client does not send anymore (watchdog), closing connection");
        ResetJogValues();
        // Wakes the reader so that it sees connected cleared and ends the connection.
        Wake();
    }
    std::lock_guard<std::mutex> lock(jogMutex);
    std::copy(std::begin(jogValues), std::end(jogValues), out);
}

void ComServer::ResetJogValues() {
    std::lock_guard<std::mutex> lock(jogMutex);
    std::fill(std::begin(jogValues), std::end(jogValues), 0.0f);
}

OperatorCommand ComServer::TakeCommand() {
    std::lock_guard<std::mutex> lock(commandMutex);
    const OperatorCommand taken = pendingCommand;
    // Taking clears the code, so each queued command is handed out only once.
    pendingCommand.code = 0;
    return taken;
}

void ComServer::TellCommandResult(const OperatorCommand& /*command*/, const Control::CommandResult& result) {
    SendRefusal(result);
}

void ComServer::QueueCommand(int code, int argument, float value) {
    std::lock_guard<std::mutex> lock(commandMutex);
    pendingCommand = OperatorCommand{code, argument, value};
}

void ComServer::QueueCommandCode(int code) {
    std::lock_guard<std::mutex> lock(commandMutex);
    // Only the code changes; the argument and value of the earlier command stay.
    pendingCommand.code = code;
}

OperatorCommand ComServer::PeekCommand() const {
    std::lock_guard<std::mutex> lock(commandMutex);
    return pendingCommand;
}

// ---------------------------------------------------------------------- active and passive

void ComServer::SetActive(bool active) {
    // passive equal to !active means the state already holds, so nothing is published.
    if (passive.load() != active) return;  // already in that state
    passive.store(!active);
    PublishActiveState();
}

void ComServer::PublishActiveState() {
    SendToClient(passive.load() ? "CMD Active false" : "CMD Active true");
}

void ComServer::RequestActivate(bool active) {
    if (activeRequestCallback) activeRequestCallback(this, active);
}

void ComServer::SetPassive(bool on) {
    // Unlike SetActive, this only logs and sets the flag; nothing is sent to the client.
    if (passive.load() == on) return;
    Log()->add(on ? "ComServer: Switching to passive mode" : "ComServer: Switching to active mode");
    passive.store(on);
}
