// Descriptor passing over Unix-domain stream sockets (SCM_RIGHTS).
#include "net/FdPass.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wq {

namespace {

// Control buffer big enough for the most descriptors one message carries,
// aligned for cmsghdr (CMSG_SPACE pads to the platform's alignment, which
// is 8 bytes on 64-bit Linux).
union ControlBuffer {
    char buf[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
    cmsghdr align;
};

// Returns 1 when the socket is ready, otherwise -1 with errno set. POLLERR and POLLHUP also count
// as ready, so the sendmsg or recvmsg that follows reports the real error or the end of file.
int wait_ready(int sock, short events, int timeout_ms) {
    for (;;) {
        pollfd p{sock, events, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r > 0) {
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1;
        }
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
}

}  // namespace

ssize_t send_fds(int sock, const void* payload, size_t len, const int* fds, int nfds, int timeout_ms) {
    // A stream socket carries control data only along with real bytes, so an empty payload is
    // refused even when there are descriptors.
    if (!payload || len == 0 || nfds < 0 || nfds > kMaxPassedFds || (nfds > 0 && !fds)) {
        errno = EINVAL;
        return -1;
    }
    iovec iov{const_cast<void*>(payload), len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ControlBuffer control;
    std::memset(&control, 0, sizeof(control));
    if (nfds > 0) {
        size_t bytes = sizeof(int) * static_cast<size_t>(nfds);
        msg.msg_control = control.buf;
        // This length includes the trailing padding, cmsg_len below does not: for one descriptor
        // on 64-bit Linux they are 24 and 20.
        msg.msg_controllen = CMSG_SPACE(bytes);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(bytes);
        std::memcpy(CMSG_DATA(c), fds, bytes);
    }
    for (;;) {
        if (wait_ready(sock, POLLOUT, timeout_ms) < 0) return -1;
        // Another sender may take the room after the poll; MSG_DONTWAIT then gives EAGAIN and the
        // loop polls again instead of blocking here. A short count can be returned, and the
        // descriptors went with those bytes, so they must not be sent again with the rest.
        ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

ssize_t recv_fds(int sock, void* payload, size_t len, int* fds, int maxfds, int* nfds, int timeout_ms) {
    if (nfds) *nfds = 0;
    if (!payload || len == 0 || maxfds < 0 || maxfds > kMaxPassedFds || (maxfds > 0 && !fds) || !nfds) {
        errno = EINVAL;
        return -1;
    }
    iovec iov{payload, len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ControlBuffer control;
    std::memset(&control, 0, sizeof(control));
    // Room for exactly maxfds: more makes the kernel truncate, which is
    // refused below (the kernel closes the ones that did not fit).
    msg.msg_control = control.buf;
    msg.msg_controllen = maxfds > 0 ? CMSG_SPACE(sizeof(int) * static_cast<size_t>(maxfds)) : 0;
    if (maxfds == 0) msg.msg_control = nullptr;
    ssize_t n;
    for (;;) {
        if (wait_ready(sock, POLLIN, timeout_ms) < 0) return -1;
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n >= 0) break;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    int got = 0;
    bool overflow = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        // The length test keeps the unsigned subtraction below from wrapping.
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(c);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
            // Padding can let in one descriptor too many without MSG_CTRUNC: for maxfds 1 on
            // 64-bit Linux the 24 bytes less a 16-byte header hold two ints. The extra one is
            // already open in this process, so it is closed and the message refused.
            if (got < maxfds)
                fds[got++] = fd;
            else {
                ::close(fd);
                overflow = true;
            }
        }
    }
    if (overflow || (msg.msg_flags & MSG_CTRUNC)) {
        // *nfds is still 0 here, so the caller does not close these numbers a second time.
        for (int i = 0; i < got; ++i) ::close(fds[i]);
        errno = EMSGSIZE;
        return -1;
    }
    *nfds = got;
    return n;
}

}  // namespace wq
