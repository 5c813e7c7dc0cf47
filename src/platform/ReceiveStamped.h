#pragma once

// One record from a socket with the kernel's receive stamp (SO_TIMESTAMPNS, wall clock),
// shared by the CAN socket and the virtual hub's relay.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstring>
#include <ctime>

namespace Platform {

// Receives one record into buffer; *stamped tells whether it carried the receive stamp,
// then in *stamp (left as it was otherwise).
inline ssize_t ReceiveStamped(int fd, void* buffer, std::size_t size, int flags, bool* stamped,
                              timespec* stamp) {
    iovec io{buffer, size};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec)) + 64];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fd, &message, flags);
    *stamped = false;
    if (n <= 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len == CMSG_LEN(sizeof(timespec))) {
            std::memcpy(stamp, CMSG_DATA(c), sizeof(*stamp));
            *stamped = true;
            break;
        }
    }
    return n;
}

}  // namespace Platform
