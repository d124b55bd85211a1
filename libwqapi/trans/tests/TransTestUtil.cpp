/*
 * Gives both ends of a test connection a simple opening handshake and runs a peer in its own
 * threads for transactions to be sent to. A factory binds the socket and starts one thread:
 * accept_loop hands each stream connection to a worker running serve, while dgram_loop reads
 * datagrams itself. Both paths store what they decode through record, and the test thread reads it
 * back with received, flags or wait_received. PingOut is the sending side: its do_command writes
 * the int that serve reads and then waits for the answer. The destructor must stop the threads in
 * order before it closes their descriptors.
 */
#include "TransTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/Printer.h"
#include "net/Auth.h"
#include "net/PeerIdentity.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

// ---- stub opening -------------------------------------------------------------------

int stub_client_open(WqStream& s, bool) {
    int magic = wq::kOpeningMagic, method = 2;
    datum cred;
    s.encode();
    if (!s.route(magic) || !s.route(method) || !s.route(cred) || !s.endofrecord(true)) return 0;
    s.decode();
    // Starts as a refusal, so only a decoded 0 counts as acceptance.
    int answer = -1;
    if (!s.route(answer)) return 0;
    s.skiprecord();
    return answer == 0 ? 1 : 0;
}

int stub_server_accept(WqStream& s) {
    int magic = 0, method = 0;
    datum cred;
    s.decode();
    if (!s.route(magic) || !s.route(method) || !s.route_opaque(cred, wq::kMaxCredentialLength)) return 0;
    // Decoding allocated the credential bytes; their content plays no part in the answer.
    delete[] cred.bytes;
    s.skiprecord();
    s.encode();
    // A wrong magic still gets a reply: -1 goes out and the client reads a refusal instead of
    // waiting for an answer, then this side returns 0 as well.
    int answer = magic == wq::kOpeningMagic ? 0 : -1;
    if (!s.route(answer) || !s.endofrecord(true)) return 0;
    return answer == 0 ? 1 : 0;
}

// ---- peer -----------------------------------------------------------------------------

namespace {

int bind_tcp(int port, int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Port 0 lets the kernel choose at bind time, so the real number has to be read back from the
// socket.
int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The old path is unlinked first because bind fails with EADDRINUSE when a socket file is already
// there.
int bind_unix(const std::string& path, int type) {
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::unique_ptr<TestPeer> TestPeer::tcp(int port) {
    std::unique_ptr<TestPeer> p(new TestPeer);
    p->listen_fd_ = bind_tcp(port, SOCK_STREAM);
    // Returning null destroys p, whose destructor closes the descriptor; no thread has started
    // yet, so there is nothing to join.
    if (p->listen_fd_ < 0 || ::listen(p->listen_fd_, 64) < 0) return nullptr;
    p->port_ = bound_port(p->listen_fd_);
    // The thread keeps the raw pointer, which stays valid when the unique_ptr is moved to the
    // caller. Fields set without a lock, such as port_, must be written before this line.
    p->acceptor_ = std::thread([q = p.get()] { q->accept_loop(); });
    return p;
}

std::unique_ptr<TestPeer> TestPeer::udp(int port) {
    std::unique_ptr<TestPeer> p(new TestPeer);
    p->dgram_ = true;
    p->listen_fd_ = bind_tcp(port, SOCK_DGRAM);
    if (p->listen_fd_ < 0) return nullptr;
    p->port_ = bound_port(p->listen_fd_);
    p->acceptor_ = std::thread([q = p.get()] { q->dgram_loop(); });
    return p;
}

std::unique_ptr<TestPeer> TestPeer::unix_stream(const std::string& path, bool real_auth) {
    std::unique_ptr<TestPeer> p(new TestPeer);
    p->path_ = path;
    p->real_auth_ = real_auth;
    p->listen_fd_ = bind_unix(path, SOCK_STREAM);
    if (p->listen_fd_ < 0 || ::listen(p->listen_fd_, 64) < 0) return nullptr;
    p->acceptor_ = std::thread([q = p.get()] { q->accept_loop(); });
    return p;
}

std::unique_ptr<TestPeer> TestPeer::unix_dgram(const std::string& path) {
    std::unique_ptr<TestPeer> p(new TestPeer);
    p->dgram_ = true;
    p->path_ = path;
    p->listen_fd_ = bind_unix(path, SOCK_DGRAM);
    if (p->listen_fd_ < 0) return nullptr;
    p->acceptor_ = std::thread([q = p.get()] { q->dgram_loop(); });
    return p;
}

// The acceptor is joined first, so workers_ and conn_fds_ can no longer grow. Shutting down the
// connections then wakes workers blocked in a read, and the descriptors are closed only after the
// joins, so that no worker can meet a reused number.
TestPeer::~TestPeer() {
    stop_ = true;
    // A datagram peer notices stop_ within its read timeout.
    if (listen_fd_ >= 0 && !dgram_) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> g(m_);
        for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int fd : conn_fds_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

void TestPeer::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ again even when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_++;
        std::lock_guard<std::mutex> g(m_);
        conn_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// Both vectors grow under one lock, so entry i of received_ and entry i of flags_ belong to the
// same transaction.
void TestPeer::record(int v, unsigned flag) {
    std::lock_guard<std::mutex> g(data_m_);
    received_.push_back(v);
    flags_.push_back(flag);
    data_cv_.notify_all();
}

void TestPeer::serve(int fd) {
    // Runs on every return from serve. It is declared before the stream and so destroyed after it,
    // and its shutdown tells the other end at once although fd itself stays open until the peer is
    // destroyed.
    struct Closed {
        std::atomic<int>& n;
        int fd;
        ~Closed() {
            ::shutdown(fd, SHUT_RDWR);
            n++;
        }
    } closed{closed_, fd};
    // The stream owns a duplicate; fd itself stays for shutdown() at the end.
    WqStream s(new FileDesc(::dup(fd)));
    if (real_auth_) {
        PeerIdentity id;
        if (!wq::auth_server_accept(s, fd, true, id)) return;
        peer_uid_ = static_cast<long>(id.uid);
    } else if (!stub_server_accept(s)) {
        return;
    }
    if (hang_up) {
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    for (;;) {
        s.decode();
        unsigned flag = 0;
        int version = 0;
        if (!wq::route_trans_header(s, flag, version)) return;
        // Only the low 24 bits hold the code: 0x0100004B gives 75, a transaction, while 0x01000000
        // gives 0 and ends the connection.
        if ((flag & 0xFFFFFF) == 0) {
            eots_++;
            return;
        }
        int v = 0;
        if (!s.route(v)) return;
        s.skiprecord();
        // Recorded before the delay and the answer, so wait_received can return while the client
        // is still waiting for its reply.
        record(v, flag);
        s.encode();
        if (int d = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
        int a = answer.load();
        if (!s.route(a) || !s.endofrecord(true)) return;
        if (close_after_each) return;
    }
}

void TestPeer::dgram_loop() {
    WqStream s(new FileDesc(::dup(listen_fd_)));
    s.set_datagram(true);
    // The short timeout makes an idle read fail every 50 ms, which brings the loop back to its
    // stop_ test.
    s.fileDesc()->set_timeout(50);
    while (!stop_) {
        s.decode();
        unsigned flag = 0;
        int version = 0, v = 0;
        if (!wq::route_trans_header(s, flag, version) || !s.route(v)) {
            // Idle timeouts and malformed datagrams both end here; what is left of the record is
            // dropped so the next pass starts on a new one.
            s.skiprecord();
            continue;
        }
        s.skiprecord();
        record(v, flag);
    }
}

std::vector<int> TestPeer::received() const {
    std::lock_guard<std::mutex> g(data_m_);
    return received_;
}

std::vector<unsigned> TestPeer::flags() const {
    std::lock_guard<std::mutex> g(data_m_);
    return flags_;
}

bool TestPeer::wait_received(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lk(data_m_);
    return data_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= n; });
}

int unused_port() {
    int fd = bind_tcp(0, SOCK_STREAM);
    int port = bound_port(fd);
    ::close(fd);
    return port;
}

// The process id separates concurrent test programs and the counter separates calls within one:
// tag "q" in process 1200 first gives /tmp/wqtrans-1200-q-0, then a name ending in -1. An empty
// TMPDIR counts as unset.
std::string temp_socket_path(const char* tag) {
    static std::atomic<int> n{0};
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/wqtrans-" + std::to_string(::getpid()) + "-" + tag + "-" +
           std::to_string(n++);
}

// ---- ping transaction -------------------------------------------------------------------

void PingOut::do_command() {
    // Without a stream there is no peer to talk to, so the run is only noted in the shared record,
    // under its lock, and waiters are woken.
    if (!stream_) {
        std::lock_guard<std::mutex> g(rec_->m);
        rec_->ran.push_back(value_);
        rec_->cv.notify_all();
        return;
    }
    int v = value_;
    if (!stream_->route(v) || !stream_->endofrecord(true)) {
        status_ = 0;
        return;
    }
    // Datagram peers send no answer, so reading one would only run into the timeout; status_ keeps
    // the value it had.
    if (socket_type_ == WQ_DATAGRAM_SOCKET) return;
    stream_->decode();
    int ack = -1;
    if (!stream_->route(ack)) {
        status_ = 0;
        return;
    }
    stream_->skiprecord();
    status_ = ack == 1 ? 1 : 0;
}
