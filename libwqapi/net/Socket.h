// Sockets of the framework: listening and connected TCP, UDP and
// Unix-domain stream and datagram sockets. A Socket is a FileDesc, so record
// streams read and write it with the descriptor's timeouts; its reads and
// writes give the thread model's run control up while they wait (where it
// is on, thread/Thread.h), so a blocked one never stalls the other threads.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "base/String.h"
#include "xdr/FileDesc.h"

class Socket : public FileDesc {
public:
    enum Kind { kTcp = 0, kUdp = 1, kUnixStream = 2, kUnixDgram = 3 };

    // Longest Unix-domain socket path (sun_path less its terminating NUL).
    static constexpr int kMaxUnixPath = 107;
    // Largest datagram a datagram listener reads.
    static constexpr int kMaxDatagram = 65507;

    Socket(int fd, Kind kind) : FileDesc(fd), kind_(kind) {}
    ~Socket() override = default;

    Kind kind() const { return kind_; }
    bool is_unix() const { return kind_ == kUnixStream || kind_ == kUnixDgram; }
    bool is_stream() const { return kind_ == kTcp || kind_ == kUnixStream; }

    // A TCP listener (listen backlog `backlog`) or a bound UDP socket on
    // `address` (empty: every address) and `port` (0: a free port, see
    // local_port). Null with the reason in `why`.
    static Socket* listen_inet(Kind kind, const String& address, int port, int backlog, String* why);
    // A Unix-domain stream listener or bound datagram socket at `path`. A
    // stale socket file is replaced, and so is any file of another user at
    // the path (in a shared directory, it can only be there to block this
    // socket); a file of this process's own uid that is not a socket is not
    // touched (refused). The file gets `mode` and, when uid or gid is not -1,
    // that owner. Datagram sockets pass the sender's credentials with every
    // datagram (SO_PASSCRED).
    static Socket* listen_unix(Kind kind, const String& path, uid_t uid, gid_t gid, mode_t mode, int backlog,
                               String* why);

    // The port a listener is bound to (what port 0 became); -1 when unknown.
    int local_port() const;
    // Waits up to timeout_ms (negative: without limit) for a connection and
    // accepts it: the connected socket (close-on-exec), or null with errno
    // (ETIMEDOUT, or EINVAL once the listener was shut down).
    Socket* accept(int timeout_ms);

    // A TCP connection to host:port, sent from `source` when it is not empty
    // (so the peer sees this machine's own address), within timeout_ms. The
    // source port is left to the connect (IP_BIND_ADDRESS_NO_PORT), so that
    // connections from one address can reuse ports of other destinations.
    static Socket* connect_inet(const String& host, int port, const String& source, int timeout_ms, String* why);
    // A Unix-domain stream connection to `path`.
    static Socket* connect_unix(const String& path, int timeout_ms, String* why);
    // A UDP socket connected to host:port, bound to `source` when given.
    static Socket* connect_udp(const String& host, int port, const String& source, String* why);
    // A Unix-domain datagram socket connected to `path`.
    static Socket* connect_unix_dgram(const String& path, String* why);

    // The peer's IP address in text form ("" on Unix sockets or when
    // unknown); an IPv4 peer of a dual-stack socket in its IPv4 form.
    String peer_address() const;
    // The peer's socket address as the accept or the connect that made this
    // socket had it (no system call); false when it is not known so.
    bool known_peer(sockaddr_storage& ss, socklen_t& len) const;
    // This end's socket address as the listener that accepted this socket
    // had it (a listener bound to one address gives its connections that
    // address); false when it is not known so.
    bool known_local(sockaddr_storage& ss, socklen_t& len) const;
    static String address_text(const sockaddr* sa, socklen_t len);

    // Wakes every thread waiting on the socket (accept, read, write): they
    // fail, and the owner closes. Safe from any thread, unlike close.
    void shutdown_io();

    ssize_t read(void* buf, size_t len, int timeout_ms = -1) override;
    ssize_t write(const void* buf, size_t len, int timeout_ms = -1) override;

private:
    // What a stream socket's next read will likely find: the last one
    // filled the caller's buffer, so more of the record is waiting.
    bool more_waiting_ = false;
    // The receive timeout (SO_RCVTIMEO) on a stream socket's descriptor, in
    // ms; 0: none, a receive waits without limit.
    int recv_wait_ms_ = 0;
    // Bounds the next blocking receive by at most `left_ms` (negative: no
    // bound), touching the descriptor only when its setting does not fit.
    bool bound_receive(int left_ms);
    // A TCP listener made with TCP_NODELAY, which its connections inherit.
    bool nodelay_inherited_ = false;
    Kind kind_;
    socklen_t peer_len_ = 0;   // 0: the peer is not known here
    socklen_t local_len_ = 0;  // 0: this end is not known here
    sockaddr_storage peer_{};
    sockaddr_storage local_{};
};
