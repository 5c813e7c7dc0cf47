#pragma once

// Client ends on 127.0.0.1 for tests and benches: header-only, no test framework (the
// benches use it too).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

// 127.0.0.1:port as a socket address.
inline sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Connects to 127.0.0.1:port, trying again every retryMs while refused, for timeoutMs at
// the most; -1 then. noDelay turns Nagle off, for latency measurements.
inline int ConnectLoopback(int port, int timeoutMs = 5000, bool noDelay = true, int retryMs = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in address = LoopbackAddress(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            if (noDelay) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            }
            return fd;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(retryMs));
    }
}

// Sends all of bytes; false when the peer is gone or the socket fails.
inline bool SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// True when a listening socket could take 127.0.0.1:port now (no SO_REUSEADDR: a
// connection still waiting out its close on the port counts as taken).
inline bool LoopbackPortBindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address = LoopbackAddress(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// A loopback port for a server that binds it itself (often in another process); -1 when
// none. The kernel's own choice (bind to port 0) comes from its ephemeral range, which every
// outgoing connection and every other test's choice draw from too: such a port can be
// taken again before the server binds it. So the port is drawn below that range and
// reserved for this process's life by a lock on a file named after it, which parallel
// tests respect; the kernel's choice only when no such port is found.
inline int FreePort() {
    static std::mutex mutex;
    static std::vector<int> reservations;  // lock files held open until the process ends
    std::lock_guard<std::mutex> lock(mutex);
    const std::string folder = "/tmp/belvanto-test-ports";
    ::mkdir(folder.c_str(), 0777);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = pick(random);
        const std::string path = folder + "/" + std::to_string(port);
        const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) break;  // no folder to reserve in
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && LoopbackPortBindable(port)) {
            reservations.push_back(fd);
            return port;
        }
        ::close(fd);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = LoopbackAddress(0);  // the kernel picks the port
    socklen_t size = sizeof(address);
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace TestSupport
