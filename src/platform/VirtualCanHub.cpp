#include "platform/VirtualCanHub.h"

#include "platform/CanSocket.h"
#include "platform/ThreadName.h"
#include "ReceiveStamped.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

namespace Platform {

namespace {

constexpr int kListenBacklog = 16;
// Records taken from one endpoint per wake-up, so a flooding endpoint cannot starve the
// others.
constexpr int kBurstPerEndpoint = 64;
// Bursts read from each endpoint at the stop: more than a socket buffer holds, and bounded
// against an endpoint that goes on writing.
constexpr int kDrainBursts = 256;

std::string ErrnoText(const char* step, int error) {
    return std::string(step) + ": " + std::strerror(error);
}

// Receives one record without waiting. *stamp is the realtime its sender wrote it, as the
// kernel stamped it, so a relay that wakes late still records the pace the frames were
// written at; now where no stamp came.
ssize_t ReceiveRelayed(int fd, unsigned char* record, std::size_t size, timespec* stamp) {
    bool stamped = false;
    const ssize_t n = ReceiveStamped(fd, record, size, MSG_DONTWAIT, &stamped, stamp);
    if (!stamped) clock_gettime(CLOCK_REALTIME, stamp);
    return n;
}

bool IsReadable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

bool IsLiveSocket(const sockaddr_un& address) {
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address),
                          sizeof(address)) == 0;
    ::close(probe);
    return live;
}

}  // namespace

VirtualCanHub::VirtualCanHub() = default;

VirtualCanHub::~VirtualCanHub() { Stop(); }

int VirtualCanHub::Start(const std::string& socketPathIn, const std::string& pcapPathIn) {
    if (running.load() || relayThread.joinable()) {
        errorText = "hub already running";
        return EBUSY;
    }
    errorText.clear();
    socketPath = socketPathIn;
    pcapPath = pcapPathIn;
    frameCount.store(0);
    droppedCount.store(0);
    endpointCount.store(0);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
        errorText = "socket path empty or too long: " + socketPath;
        return ENAMETOOLONG;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    struct stat info{};
    if (lstat(socketPath.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            errorText = "not a socket: " + socketPath;
            return EEXIST;
        }
        if (IsLiveSocket(address)) {
            errorText = "another hub is listening on " + socketPath;
            return EADDRINUSE;
        }
        ::unlink(socketPath.c_str());
    }

    auto fail = [this](const char* step, int error) {
        errorText = ErrnoText(step, error);
        if (listenFd >= 0) {
            ::close(listenFd);
            listenFd = -1;
            ::unlink(socketPath.c_str());
        }
        for (int& w : wakeFds) {
            if (w >= 0) {
                ::close(w);
                w = -1;
            }
        }
        recorder.Close();
        return error;
    };

    listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        return fail("socket", errno);
    }
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        int error = errno;
        ::close(listenFd);
        listenFd = -1;
        return fail("bind", error);
    }
    if (::listen(listenFd, kListenBacklog) < 0) {
        return fail("listen", errno);
    }
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) < 0) {
        return fail("pipe", errno);
    }
    if (!pcapPath.empty()) {
        int error = recorder.Open(pcapPath);
        if (error != 0) {
            return fail("pcap file", error);
        }
    }
    running.store(true);
    try {
        relayThread = std::thread(&VirtualCanHub::Run, this);
    } catch (const std::system_error& e) {
        running.store(false);
        return fail("thread", e.code().value());
    }
    return 0;
}

void VirtualCanHub::Stop() {
    if (!relayThread.joinable()) {
        return;
    }
    running.store(false);
    char wake = 1;
    ssize_t ignored = ::write(wakeFds[1], &wake, 1);
    (void)ignored;
    relayThread.join();
    ::close(listenFd);
    listenFd = -1;
    ::unlink(socketPath.c_str());
    for (int& w : wakeFds) {
        ::close(w);
        w = -1;
    }
    recorder.Close();
}

void VirtualCanHub::Run() {
    NameThisThread("CanHubRelay");
    // pollfd slots: 0 wake pipe, 1 listening socket, then the endpoints.
    std::vector<pollfd> fds;
    fds.reserve(2 + kMaxEndpoints);
    fds.push_back(pollfd{wakeFds[0], POLLIN, 0});
    fds.push_back(pollfd{listenFd, POLLIN, 0});

    auto relay = [&](std::size_t from, const unsigned char* record, const timespec& stamp) {
        frameCount.fetch_add(1, std::memory_order_relaxed);
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (i == from) {
                continue;
            }
            // A receiver that does not keep up loses this frame, as on a real bus
            // whose listener's queue is full.
            ssize_t n = ::send(fds[i].fd, record, kCanFrameSize, MSG_DONTWAIT | MSG_NOSIGNAL);
            (void)n;
        }
        recorder.Add(record, stamp);
    };
    // Reads up to `limit` records from endpoint i; false once it closed or failed.
    auto receive = [&](std::size_t i, int limit) {
        for (int k = 0; k < limit; ++k) {
            unsigned char record[kCanFrameSize * 5];
            timespec stamp{};
            ssize_t n = ReceiveRelayed(fds[i].fd, record, sizeof(record), &stamp);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            // Only classic frames travel: a record of another size or with a length byte
            // above 8 would be refused by every endpoint anyway.
            if (static_cast<std::size_t>(n) == kCanFrameSize && record[offsetof(can_frame, can_dlc)] <= CAN_MAX_DLEN) {
                relay(i, record, stamp);
            } else {
                droppedCount.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return true;
    };

    while (running.load()) {
        int rc = ::poll(fds.data(), fds.size(), -1);
        if (rc < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents != 0) {
            break;  // Stop()
        }
        if (fds[1].revents & POLLIN) {
            int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0) {
                if (static_cast<int>(fds.size()) - 2 >= kMaxEndpoints) {
                    ::close(client);
                } else {
                    int on = 1;
                    (void)::setsockopt(client, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
                    fds.push_back(pollfd{client, POLLIN, 0});
                    endpointCount.store(static_cast<int>(fds.size()) - 2);
                }
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            short events = fds[i].revents;
            fds[i].revents = 0;
            if (events == 0) {
                continue;
            }
            bool closed = (events & (POLLERR | POLLNVAL)) != 0;
            if (!closed && (events & (POLLIN | POLLHUP))) closed = !receive(i, kBurstPerEndpoint);
            if (closed) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                endpointCount.store(static_cast<int>(fds.size()) - 2);
                --i;
            }
        }
    }
    // What the endpoints wrote before the stop is still relayed and recorded: a capture
    // must not lose the last frames because the relay was late.
    for (std::size_t i = 2; i < fds.size(); ++i) {
        for (int burst = 0; burst < kDrainBursts && receive(i, kBurstPerEndpoint) && IsReadable(fds[i].fd);
             ++burst) {
        }
        ::close(fds[i].fd);
    }
    endpointCount.store(0);
}

}  // namespace Platform
