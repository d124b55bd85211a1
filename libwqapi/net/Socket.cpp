#include "net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "log/Debug.h"
#include "thread/Thread.h"

namespace {

String errtext(const char* what, int err) {
    char buf[128];
    const char* t = strerror_r(err, buf, sizeof buf);
    return String::format("%s: %s", what, t);
}

void set_why(String* why, const String& text) {
    if (why) *why = text;
}

// The run control is given up while a socket call waits (see the header).
class ControlReleased {
public:
    ControlReleased() : had_(Thread::loseControl() != 0) {}
    ~ControlReleased() {
        if (had_) Thread::gainControl();
    }
    ControlReleased(const ControlReleased&) = delete;
    ControlReleased& operator=(const ControlReleased&) = delete;

private:
    bool had_;
};

// Resolves host (a dotted address or a name) to an IPv4 or IPv6 address.
bool resolve(const String& host, int port, int socktype, sockaddr_storage& out, socklen_t& len, String* why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    String service(port);
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || !res) {
        set_why(why, String::format("cannot resolve %s: %s", host.c_str(), gai_strerror(rc)));
        return false;
    }
    // Prefer IPv4: every configured address of this system is.
    addrinfo* pick = res;
    for (addrinfo* a = res; a; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
    std::memcpy(&out, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

bool bind_source(int fd, int family, const String& source, String* why) {
    if (source.empty()) return true;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!resolve(source, 0, SOCK_STREAM, ss, len, why)) return false;
    if (ss.ss_family != family) {
        set_why(why, String::format("source address %s is of another family", source.c_str()));
        return false;
    }
    // The port is chosen at connect, for the whole address pair, not now
    // for the source address alone: a busy client host would otherwise run
    // out of ports while old connections sit in TIME_WAIT.
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        set_why(why, errtext(String::format("cannot bind to source address %s", source.c_str()).c_str(), errno));
        return false;
    }
    return true;
}

// Waits up to timeout_ms for a connect under way to end: its result.
bool await_connect(int fd, int timeout_ms, String* why) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    {
        ControlReleased released;
        do {
            r = ::poll(&p, 1, timeout_ms);
        } while (r < 0 && errno == EINTR);
    }
    if (r == 0) {
        set_why(why, "connect timed out");
        errno = ETIMEDOUT;
        return false;
    }
    int err = 0;
    socklen_t el = sizeof err;
    if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
    if (err != 0) {
        set_why(why, errtext("connect", err));
        errno = err;
        return false;
    }
    return true;
}

// connect(2) with a deadline: non-blocking connect, then poll. The socket
// was made non-blocking (SOCK_NONBLOCK) and is made blocking again once
// connected; a new socket has no other status flag.
bool connect_within(int fd, const sockaddr* sa, socklen_t len, int timeout_ms, String* why) {
    int rc = ::connect(fd, sa, len);
    if (rc != 0 && errno == EINPROGRESS) {
        if (!await_connect(fd, timeout_ms, why)) return false;
    } else if (rc != 0) {
        set_why(why, errtext("connect", errno));
        return false;
    }
    fcntl(fd, F_SETFL, 0);
    return true;
}

// A blocking connect(2) that waits at most timeout_ms (> 0): the socket's
// send timeout, which stays on it, bounds the connect. Our writes never
// block in the kernel (they wait in a poll), so it bounds nothing else.
// A signal that cuts the wait short leaves the connect going on: its end
// is waited for as a non-blocking one's.
bool connect_bounded(int fd, const sockaddr* sa, socklen_t len, int timeout_ms, String* why) {
    timeval tv{timeout_ms / 1000, static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        set_why(why, errtext("connect", errno));
        return false;
    }
    int rc;
    int err;
    {
        ControlReleased released;
        rc = ::connect(fd, sa, len);
        err = errno;
    }
    if (rc == 0) return true;
    if (err == EINPROGRESS || err == EAGAIN) {
        set_why(why, "connect timed out");
        errno = ETIMEDOUT;
        return false;
    }
    if (err == EINTR) return await_connect(fd, timeout_ms, why);
    set_why(why, errtext("connect", err));
    errno = err;
    return false;
}

// Whether a socket address is the any-address of its family.
bool wildcard(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (ss.ss_family == AF_INET6) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        return IN6_IS_ADDR_UNSPECIFIED(&s6->sin6_addr) ||
               (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr) && s6->sin6_addr.s6_addr[12] == 0 &&
                s6->sin6_addr.s6_addr[13] == 0 && s6->sin6_addr.s6_addr[14] == 0 && s6->sin6_addr.s6_addr[15] == 0);
    }
    return true;
}

bool unix_address(const String& path, sockaddr_un& sun, String* why) {
    if (path.empty() || path.length() > Socket::kMaxUnixPath) {
        set_why(why, String::format("Unix-domain socket path of %d characters (at most %d)", path.length(),
                                    Socket::kMaxUnixPath));
        return false;
    }
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.c_str(), static_cast<size_t>(path.length()));
    return true;
}

}  // namespace

Socket* Socket::listen_inet(Kind kind, const String& address, int port, int backlog, String* why) {
    if (kind != kTcp && kind != kUdp) {
        set_why(why, "not an IP socket kind");
        return nullptr;
    }
    if (port < 0 || port > 65535) {
        set_why(why, String::format("port %d out of range", port));
        return nullptr;
    }
    int socktype = kind == kTcp ? SOCK_STREAM : SOCK_DGRAM;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (address.empty()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        sin->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    } else if (!resolve(address, port, socktype, ss, len, why)) {
        return nullptr;
    }
    int fd = ::socket(ss.ss_family, socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_why(why, errtext("socket", errno));
        return nullptr;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        set_why(
            why,
            errtext(String::format("cannot bind to %s port %d", address.empty() ? "*" : address.c_str(), port).c_str(),
                    errno));
        ::close(fd);
        return nullptr;
    }
    if (kind == kTcp && ::listen(fd, backlog > 0 ? backlog : 64) != 0) {
        set_why(why, errtext("listen", errno));
        ::close(fd);
        return nullptr;
    }
    auto* s = new Socket(fd, kind);
    if (kind == kTcp) {
        // Set once here rather than on every accepted connection.
        s->nodelay_inherited_ = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
        // Bound to one address: every connection's own end is that address
        // and this port.
        sockaddr_storage bound{};
        socklen_t blen = sizeof bound;
        if (!address.empty() && !wildcard(ss) && getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0 &&
            blen <= sizeof bound) {
            s->local_ = bound;
            s->local_len_ = blen;
        }
    }
    return s;
}

Socket* Socket::listen_unix(Kind kind, const String& path, uid_t uid, gid_t gid, mode_t mode, int backlog,
                            String* why) {
    if (kind != kUnixStream && kind != kUnixDgram) {
        set_why(why, "not a Unix-domain socket kind");
        return nullptr;
    }
    sockaddr_un sun;
    if (!unix_address(path, sun, why)) return nullptr;
    int fd = ::socket(AF_UNIX, (kind == kUnixStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_why(why, errtext("socket", errno));
        return nullptr;
    }
    // A socket at the path was left by an earlier process; anything else
    // of another user's (in a shared, sticky directory) names this socket
    // only to block it and goes too. A file of our own that is not a
    // socket is never touched. Someone may put a file back between the
    // removal and the bind: a few tries.
    for (int attempt = 0;; ++attempt) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) {
                set_why(why, String::format("%s exists and is not a socket", path.c_str()));
                ::close(fd);
                return nullptr;
            }
            if (!S_ISSOCK(st.st_mode))
                dprintfx(D_ALWAYS, "Socket: %s was a file of uid %d, not a socket; it is replaced.\n", path.c_str(),
                         static_cast<int>(st.st_uid));
            const int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
            if (rc != 0 && errno != ENOENT) {
                set_why(why, errtext(String::format("cannot remove %s", path.c_str()).c_str(), errno));
                ::close(fd);
                return nullptr;
            }
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0) break;
        if (errno != EADDRINUSE || attempt == 2) {
            set_why(why, errtext(String::format("cannot bind to %s", path.c_str()).c_str(), errno));
            ::close(fd);
            return nullptr;
        }
    }
    if (::chmod(path.c_str(), mode) != 0 ||
        ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) && ::chown(path.c_str(), uid, gid) != 0)) {
        set_why(why, errtext(String::format("cannot set the mode or owner of %s", path.c_str()).c_str(), errno));
        ::unlink(path.c_str());
        ::close(fd);
        return nullptr;
    }
    if (kind == kUnixStream && ::listen(fd, backlog > 0 ? backlog : 64) != 0) {
        set_why(why, errtext("listen", errno));
        ::unlink(path.c_str());
        ::close(fd);
        return nullptr;
    }
    if (kind == kUnixDgram) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    }
    return new Socket(fd, kind);
}

int Socket::local_port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd() < 0 || getsockname(fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return -1;
}

Socket* Socket::accept(int timeout_ms) {
    if (fd() < 0) {
        errno = EBADF;
        return nullptr;
    }
    for (;;) {
        // Without a limit the wait is the accept itself (a listener is
        // blocking; shutdown_io wakes it with EINVAL): one call per
        // connection, not a poll before each.
        const bool blocking = timeout_ms < 0;
        if (!blocking) {
            pollfd p{fd(), POLLIN, 0};
            int r;
            {
                ControlReleased released;
                r = ::poll(&p, 1, timeout_ms);
            }
            if (r == 0) {
                errno = ETIMEDOUT;
                return nullptr;
            }
            if (r < 0) {
                if (errno == EINTR) continue;
                return nullptr;
            }
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return nullptr;
            }
        }
        // The peer's address comes with the connection: no getpeername
        // for it later.
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int c;
        int err;
        {
            std::optional<ControlReleased> released;
            if (blocking) released.emplace();
            c = ::accept4(fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
            err = errno;
        }
        errno = err;  // taking the run control back may change it
        if (c >= 0) {
            auto* s = new Socket(c, kind_);
            if (kind_ == kTcp) {
                if (!nodelay_inherited_) {
                    int one = 1;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                }
                if (len > 0 && len <= sizeof ss) {
                    s->peer_ = ss;
                    s->peer_len_ = len;
                }
                s->local_ = local_;
                s->local_len_ = local_len_;
            }
            return s;
        }
        // The connection went before it was taken: wait for the next.
        if (errno == EAGAIN || errno == ECONNABORTED || errno == EINTR) continue;
        return nullptr;
    }
}

Socket* Socket::connect_inet(const String& host, int port, const String& source, int timeout_ms, String* why) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!resolve(host, port, SOCK_STREAM, ss, len, why)) return nullptr;
    // With a limit the wait is the connect itself, bounded by the send
    // timeout (which a blocking connect keeps to): one call instead of a
    // non-blocking connect, a poll, the error query and the flag change.
    const bool bounded = timeout_ms > 0;
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (bounded ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) {
        set_why(why, errtext("socket", errno));
        return nullptr;
    }
    if (!bind_source(fd, ss.ss_family, source, why) ||
        !(bounded ? connect_bounded(fd, reinterpret_cast<sockaddr*>(&ss), len, timeout_ms, why)
                  : connect_within(fd, reinterpret_cast<sockaddr*>(&ss), len, timeout_ms, why))) {
        ::close(fd);
        return nullptr;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* s = new Socket(fd, kTcp);
    // Connected to exactly the address it was sent to.
    s->peer_ = ss;
    s->peer_len_ = len;
    return s;
}

Socket* Socket::connect_unix(const String& path, int timeout_ms, String* why) {
    sockaddr_un sun;
    if (!unix_address(path, sun, why)) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        set_why(why, errtext("socket", errno));
        return nullptr;
    }
    if (!connect_within(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun, timeout_ms, why)) {
        ::close(fd);
        return nullptr;
    }
    return new Socket(fd, kUnixStream);
}

Socket* Socket::connect_udp(const String& host, int port, const String& source, String* why) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!resolve(host, port, SOCK_DGRAM, ss, len, why)) return nullptr;
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_why(why, errtext("socket", errno));
        return nullptr;
    }
    if (!bind_source(fd, ss.ss_family, source, why) || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (why && why->empty()) *why = errtext("connect", errno);
        ::close(fd);
        return nullptr;
    }
    return new Socket(fd, kUdp);
}

Socket* Socket::connect_unix_dgram(const String& path, String* why) {
    sockaddr_un sun;
    if (!unix_address(path, sun, why)) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_why(why, errtext("socket", errno));
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        set_why(why, errtext(String::format("cannot connect to %s", path.c_str()).c_str(), errno));
        ::close(fd);
        return nullptr;
    }
    return new Socket(fd, kUnixDgram);
}

String Socket::address_text(const sockaddr* sa, socklen_t len) {
    if (!sa || len == 0) return String();
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr))
            inet_ntop(AF_INET, &s6->sin6_addr.s6_addr[12], buf, sizeof buf);
        else
            inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    } else {
        return String();
    }
    return String(buf);
}

bool Socket::known_peer(sockaddr_storage& ss, socklen_t& len) const {
    if (fd() < 0 || peer_len_ == 0) return false;
    ss = peer_;
    len = peer_len_;
    return true;
}

bool Socket::known_local(sockaddr_storage& ss, socklen_t& len) const {
    if (fd() < 0 || local_len_ == 0) return false;
    ss = local_;
    len = local_len_;
    return true;
}

String Socket::peer_address() const {
    if (fd() < 0 || is_unix()) return String();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (!known_peer(ss, len) && getpeername(fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return String();
    return address_text(reinterpret_cast<sockaddr*>(&ss), len);
}

void Socket::shutdown_io() {
    if (fd() >= 0) ::shutdown(fd(), SHUT_RDWR);
}

// Both take what the socket has at once without the wait (a poll and
// the run control's hand-over): a write finds room nearly always, a read
// finds data when its last one filled the buffer. Only what is left waits.
//
// A stream socket's read that has to wait waits in the receive itself,
// bounded by the descriptor's receive timeout, instead of in a poll before
// it: one system call per read. The timeout is set only when the one on the
// descriptor does not fit the wait (longer than the time left, or far
// shorter), and to half the time left, so the shrinking rest of a deadline
// keeps fitting it for the reads that follow; a receive that times out
// early only loops, so no wait passes the time it was given.
bool Socket::bound_receive(int left_ms) {
    int want;
    if (left_ms < 0) {
        if (recv_wait_ms_ == 0) return true;
        want = 0;
    } else {
        if (recv_wait_ms_ > 0 && recv_wait_ms_ <= left_ms && recv_wait_ms_ >= left_ms / 4) return true;
        want = left_ms / 2 > 0 ? left_ms / 2 : 1;
    }
    timeval tv{want / 1000, static_cast<suseconds_t>(want % 1000) * 1000};
    if (setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    recv_wait_ms_ = want;
    return true;
}

namespace {

long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ssize_t Socket::read(void* buf, size_t len, int timeout_ms) {
    if (!is_stream() || len == 0 || fd() < 0) {
        ControlReleased released;
        return FileDesc::read(buf, len, timeout_ms);
    }
    if (deadline_passed()) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (more_waiting_) {
        more_waiting_ = false;
        ssize_t n;
        do {
            n = ::recv(fd(), buf, len, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            note_data();
            more_waiting_ = static_cast<size_t>(n) == len;
            return n;
        }
        if (n == 0) return 0;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    const int wait_ms = call_timeout(timeout_ms);
    const long long end = wait_ms > 0 ? monotonic_ms() + wait_ms : 0;
    for (int left = wait_ms;;) {
        ssize_t n;
        int err;
        if (left == 0) {
            n = ::recv(fd(), buf, len, MSG_DONTWAIT);
            err = errno;
        } else {
            if (!bound_receive(left)) return -1;
            const long long began = monotonic_ms();
            {
                ControlReleased released;
                n = ::recv(fd(), buf, len, 0);
                err = errno;
            }
            // A descriptor someone made non-blocking does not wait in the
            // receive: the rest waits in a poll.
            if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK) && recv_wait_ms_ > 1 &&
                monotonic_ms() - began < recv_wait_ms_ - 1) {
                const long long rest = end - monotonic_ms();
                ControlReleased released;
                n = FileDesc::read(buf, len, rest > 0 ? static_cast<int>(rest) : 0);
                more_waiting_ = n > 0 && static_cast<size_t>(n) == len;
                return n;
            }
        }
        if (n >= 0) {
            if (n > 0) note_data();
            more_waiting_ = static_cast<size_t>(n) == len;
            return n;
        }
        errno = err;
        if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) return -1;
        if (err != EINTR && left == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (left > 0) {
            const long long rest = end - monotonic_ms();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
    }
}

ssize_t Socket::write(const void* buf, size_t len, int timeout_ms) {
    size_t done = 0;
    if (is_stream() && len > 0 && fd() >= 0 && !deadline_passed()) {
        ssize_t n;
        do {
            n = ::send(fd(), buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(len)) return n;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (n > 0) done = static_cast<size_t>(n);
    }
    ControlReleased released;
    ssize_t rest = FileDesc::write(static_cast<const char*>(buf) + done, len - done, timeout_ms);
    return rest < 0 ? -1 : static_cast<ssize_t>(done) + rest;
}
