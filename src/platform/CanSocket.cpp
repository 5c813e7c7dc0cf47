#include "platform/CanSocket.h"

#include "ReceiveStamped.h"

#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Platform {

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;
// A stamp further back than this, or ahead of now, came from a wall clock that was set
// meanwhile: the frame then counts as come when it is read.
constexpr std::int64_t kLongestQueueNs = 60 * kNsPerSecond;

std::int64_t Nanos(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }

// The kernel stamps on the wall clock; the callers time on the monotonic one. The stamp's
// age, taken on the wall clock, is carried over to the monotonic now; without a usable
// stamp the record counts as come now.
timespec ArrivalTime(bool stamped, const timespec& stamp) {
    timespec monotonicNow{};
    clock_gettime(CLOCK_MONOTONIC, &monotonicNow);
    if (!stamped) return monotonicNow;
    timespec wallNow{};
    clock_gettime(CLOCK_REALTIME, &wallNow);
    const std::int64_t age = Nanos(wallNow) - Nanos(stamp);
    if (age < 0 || age > kLongestQueueNs) return monotonicNow;
    const std::int64_t at = Nanos(monotonicNow) - age;
    timespec arrival{};
    arrival.tv_sec = static_cast<time_t>(at / kNsPerSecond);
    arrival.tv_nsec = static_cast<long>(at % kNsPerSecond);
    return arrival;
}

bool ProbeReceiveStamps() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    int on = 1;
    bool stamped = false;
    const unsigned char byte = 0;
    if (::setsockopt(pair[1], SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0 &&
        ::send(pair[0], &byte, 1, MSG_NOSIGNAL) == 1) {
        unsigned char buffer[4];
        timespec stamp{};
        if (ReceiveStamped(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT, &stamped, &stamp) != 1) stamped = false;
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return stamped;
}

}  // namespace

bool CanSocket::ReceiveStampsWork() {
    static const bool works = ProbeReceiveStamps();
    return works;
}

CanSocket::Backend CanSocket::BackendFromEnvironment(std::string* path) {
    const char* hub = std::getenv(kCanHubEnvironment);
    if (hub != nullptr && hub[0] != '\0') {
        if (path != nullptr) {
            *path = hub;
        }
        return Backend::VirtualHub;
    }
    if (path != nullptr) {
        path->clear();
    }
    return Backend::Kernel;
}

CanSocket::CanSocket() : backend(Backend::Kernel) { SetBackendFromEnvironment(); }

CanSocket::CanSocket(Backend backendIn, std::string hubPathIn)
    : backend(backendIn), hubPath(std::move(hubPathIn)) {}

CanSocket::~CanSocket() { Close(); }

void CanSocket::SetBackend(Backend newBackend, std::string newHubPath) {
    backend = newBackend;
    hubPath = std::move(newHubPath);
}

void CanSocket::SetBackendFromEnvironment() {
    std::string path;
    Backend b = BackendFromEnvironment(&path);
    SetBackend(b, path);
}

int CanSocket::Create() {
    Close();
    int newFd = -1;
    if (backend == Backend::Kernel) {
        newFd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    } else {
        newFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    }
    if (newFd < 0) {
        return errno;
    }
    const int newWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (newWake < 0) {
        const int error = errno;
        ::close(newFd);
        return error;
    }
    wakeFd.store(newWake);
    // Without the stamp a frame counts as come when it is read (a kernel that refuses it).
    int on = 1;
    (void)::setsockopt(newFd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    fd.store(newFd);
    return 0;
}

int CanSocket::Bind(const char* interfaceName) {
    int current = fd.load();
    if (current < 0) {
        return EBADF;
    }
    if (backend == Backend::Kernel) {
        ifreq request{};
        std::strncpy(request.ifr_name, interfaceName, IFNAMSIZ - 1);
        // A missing interface leaves index 0, which bind rejects with its own error.
        ioctl(current, SIOCGIFINDEX, &request);
        sockaddr_can address{};
        address.can_family = AF_CAN;
        address.can_ifindex = request.ifr_ifindex;
        if (::bind(current, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
            return errno;
        }
        return 0;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (hubPath.empty() || hubPath.size() >= sizeof(address.sun_path)) {
        return hubPath.empty() ? ENOENT : ENAMETOOLONG;
    }
    std::memcpy(address.sun_path, hubPath.c_str(), hubPath.size() + 1);
    int rc;
    do {
        rc = ::connect(current, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? errno : 0;
}

int CanSocket::Open(const char* interfaceName) {
    int rc = Create();
    if (rc != 0) {
        return rc;
    }
    return Bind(interfaceName);
}

int CanSocket::WaitReadable(int timeoutMs) const {
    pollfd entries[2]{};
    entries[0].fd = fd.load();
    if (entries[0].fd < 0) {
        return -EBADF;
    }
    entries[0].events = POLLIN;
    entries[1].fd = wakeFd.load();  // -1 (none) is skipped by poll
    entries[1].events = POLLIN;
    int rc = ::poll(entries, 2, timeoutMs);
    if (rc < 0) {
        return -errno;
    }
    if (entries[1].revents != 0) {
        return -ESHUTDOWN;  // the eventfd is never read: it stays signalled
    }
    return rc > 0 ? 1 : 0;
}

void CanSocket::Shutdown() {
    const int wake = wakeFd.load();
    if (wake >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof(one));
    }
    const int current = fd.load();
    if (current >= 0) {
        (void)::shutdown(current, SHUT_RDWR);  // EOPNOTSUPP on a raw CAN socket
    }
}

int CanSocket::Read(can_frame* frame, std::size_t* recordSize, timespec* arrival) const {
    int current = fd.load();
    if (current < 0) {
        return -EBADF;
    }
    // Room for a larger record, so that one is seen as such instead of being cut down.
    unsigned char buffer[kCanFrameSize * 5];
    bool stamped = false;
    timespec stamp{};
    const ssize_t n = ReceiveStamped(current, buffer, sizeof(buffer), 0, &stamped, &stamp);
    if (n < 0) {
        return -errno;
    }
    if (n == 0) {
        return -ECONNRESET;  // the hub closed the link
    }
    if (arrival != nullptr) {
        *arrival = ArrivalTime(stamped, stamp);
    }
    const std::size_t size = static_cast<std::size_t>(n);
    if (recordSize != nullptr) {
        *recordSize = size;
    }
    // A malformed record is handed out too (cut to, or zero-filled up to, one frame), so
    // the caller can dump what came.
    std::memset(frame, 0, kCanFrameSize);
    std::memcpy(frame, buffer, size < kCanFrameSize ? size : kCanFrameSize);
    if (size != kCanFrameSize || frame->can_dlc > CAN_MAX_DLEN) {
        return -EBADMSG;
    }
    return static_cast<int>(kCanFrameSize);
}

int CanSocket::Write(const can_frame& frame) const {
    int current = fd.load();
    if (current < 0) {
        return EBADF;
    }
    // Never waits: a full queue refuses the frame at once, as SocketCAN answers a full
    // transmit queue. The robot loop writes here and must not stall on a slow hub.
    ssize_t n;
    do {
        n = ::send(current, &frame, kCanFrameSize, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // A full socket buffer reads as the kernel's full transmit queue.
        return errno == EAGAIN || errno == EWOULDBLOCK ? ENOBUFS : errno;
    }
    return static_cast<std::size_t>(n) == kCanFrameSize ? 0 : EIO;
}

void CanSocket::Close() {
    int old = fd.exchange(-1);
    if (old >= 0) {
        ::close(old);
    }
    old = wakeFd.exchange(-1);
    if (old >= 0) {
        ::close(old);
    }
}

}  // namespace Platform
