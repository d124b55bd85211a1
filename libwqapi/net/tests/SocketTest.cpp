// Connected sockets: the peer's address as the accept and the connect know
// it, and reads and writes that take what is there at once or wait for the
// rest.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/Socket.h"

namespace {

// The peer of fd as the kernel tells it.
String kernel_peer(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return String("none");
    return Socket::address_text(reinterpret_cast<sockaddr*>(&ss), len);
}

int kernel_port(int fd, bool local) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len)
                   : getpeername(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    return rc == 0 ? ntohs(sin.sin_port) : -1;
}

int known_port(const Socket& s) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!s.known_peer(ss, len) || ss.ss_family != AF_INET) return -1;
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int nodelay(int fd) {
    int on = -1;
    socklen_t len = sizeof on;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 ? on : -1;
}

struct TcpPair {
    std::unique_ptr<Socket> listener, client, server;
    explicit TcpPair(const char* address = "127.0.0.1") {
        String why;
        listener.reset(Socket::listen_inet(Socket::kTcp, address, 0, 8, &why));
        if (!listener) return;
        client.reset(Socket::connect_inet("127.0.0.1", listener->local_port(), "", 5000, &why));
        if (client) server.reset(listener->accept(5000));
    }
    bool ok() const { return listener && client && server; }
};

TEST(SocketTest, PeerOfAcceptedAndConnectedSocketsIsTheKernelsWithoutAsking) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.server->peer_address(), kernel_peer(p.server->fd()));
    EXPECT_EQ(p.client->peer_address(), kernel_peer(p.client->fd()));
    EXPECT_EQ(p.server->peer_address(), "127.0.0.1");
    // The ports too: the server sees the client's, the client the listener's.
    EXPECT_EQ(known_port(*p.server), kernel_port(p.client->fd(), true));
    EXPECT_EQ(known_port(*p.client), p.listener->local_port());
    // A connected socket is blocking again once the connect is done.
    EXPECT_EQ(fcntl(p.client->fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(p.server->fd(), F_GETFL) & O_NONBLOCK, 0);
    // Both ends send small records at once.
    EXPECT_NE(nodelay(p.server->fd()), 0);
    EXPECT_NE(nodelay(p.client->fd()), 0);
}

TEST(SocketTest, ConnectionsOfAListenerOnOneAddressKnowTheirOwnEndAndOfAWildcardOneDoNot) {
    struct Case {
        const char* address;
        bool known;
    };
    for (const Case c : {Case{"127.0.0.1", true}, Case{"", false}, Case{"0.0.0.0", false}}) {
        TcpPair p(c.address);
        ASSERT_TRUE(p.ok()) << c.address;
        sockaddr_storage ss{};
        socklen_t len = 0;
        ASSERT_EQ(p.server->known_local(ss, len), c.known) << c.address;
        EXPECT_FALSE(p.client->known_local(ss, len));
        if (!c.known) continue;
        sockaddr_storage k{};
        socklen_t klen = sizeof k;
        ASSERT_EQ(getsockname(p.server->fd(), reinterpret_cast<sockaddr*>(&k), &klen), 0);
        ASSERT_EQ(len, klen);
        EXPECT_EQ(std::memcmp(&ss, &k, len), 0);
        EXPECT_EQ(kernel_port(p.server->fd(), true), p.listener->local_port());
    }
}

TEST(SocketTest, SocketsNotMadeByAcceptOrConnectAskTheKernel) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Socket a(sv[0], Socket::kUnixStream), b(sv[1], Socket::kUnixStream);
    sockaddr_storage ss{};
    socklen_t len = 0;
    EXPECT_FALSE(a.known_peer(ss, len));
    EXPECT_EQ(a.peer_address(), "");
    a.close();
    EXPECT_FALSE(a.known_peer(ss, len));
}

TEST(SocketTest, ReadsAndWritesOfEverySizeArriveWholeAndInOrder) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    // Far more than the socket buffers hold: the writer must wait for the
    // reader part of the way, and the reader's buffer is filled again and
    // again (the reads that find more data at once).
    const size_t total = 8u << 20;
    std::vector<char> out(total);
    for (size_t i = 0; i < total; ++i) out[i] = static_cast<char>(i * 7 + (i >> 13));
    ssize_t wrote = -2;
    std::thread writer([&] { wrote = p.client->write(out.data(), out.size(), 10000); });
    std::vector<char> in;
    in.reserve(total);
    char buf[4096];
    for (const size_t want : {size_t(1), size_t(4096), size_t(100)}) {
        ssize_t n = p.server->read(buf, want, 10000);
        ASSERT_GT(n, 0);
        in.insert(in.end(), buf, buf + n);
    }
    while (in.size() < total) {
        ssize_t n = p.server->read(buf, sizeof buf, 10000);
        ASSERT_GT(n, 0) << "errno " << errno;
        in.insert(in.end(), buf, buf + n);
    }
    writer.join();
    EXPECT_EQ(wrote, static_cast<ssize_t>(total));
    EXPECT_TRUE(in == out);
    // End of file after a read that filled the buffer is still end of file.
    p.client->close();
    EXPECT_EQ(p.server->read(buf, sizeof buf, 5000), 0);
}

TEST(SocketTest, ErrorsAndTimeoutsAreTheDescriptorsOwn) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    char buf[16];
    // Nothing sent: the read waits its timeout.
    errno = 0;
    EXPECT_EQ(p.server->read(buf, sizeof buf, 50), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // A passed deadline fails the write before anything is sent.
    p.client->set_deadline(0);
    errno = 0;
    EXPECT_EQ(p.client->write("x", 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    p.client->clear_deadline();
    // The reader has gone: the write fails (no SIGPIPE) with the reset.
    p.server->close();
    ssize_t rc = 0;
    for (int i = 0; i < 100 && rc >= 0; ++i) rc = p.client->write(buf, sizeof buf, 1000);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

// The receive timeout the descriptor has (ms), 0 when none.
long receive_timeout_ms(int fd) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return -1;
    return tv.tv_sec * 1000L + tv.tv_usec / 1000;
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// A read that waits waits in the receive, bounded by the descriptor's
// receive timeout: never longer than the time it was given (its own, or
// what is left of a deadline), and a later read given more time gets it.
TEST(SocketTest, AWaitingReadIsBoundedByTheTimeItWasGivenAndNoLonger) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    char buf[64];
    // Silence: the read ends with ETIMEDOUT after its time, not before.
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(p.server->read(buf, sizeof buf, 120), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(elapsed_ms(t0), 115);
    EXPECT_LT(elapsed_ms(t0), 3000);
    const long set = receive_timeout_ms(p.server->fd());
    EXPECT_GT(set, 0);
    EXPECT_LE(set, 120);
    // Data that comes after the short setting has passed still arrives
    // within a longer read's time.
    std::thread late([&] {
        ::poll(nullptr, 0, 300);
        EXPECT_EQ(p.client->write("late", 4, 1000), 4);
    });
    EXPECT_EQ(p.server->read(buf, sizeof buf, 5000), 4);
    late.join();
    EXPECT_EQ(std::string(buf, 4), "late");
    // A deadline shortens the wait of a read given far more.
    p.server->set_deadline(150);
    t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(p.server->read(buf, sizeof buf, 60000), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(elapsed_ms(t0), 140);
    EXPECT_LT(elapsed_ms(t0), 3000);
    p.server->clear_deadline();
    // A time of 0 takes only what is there.
    EXPECT_EQ(p.client->write("now", 3, 1000), 3);
    ::poll(nullptr, 0, 50);
    EXPECT_EQ(p.server->read(buf, sizeof buf, 0), 3);
    errno = 0;
    EXPECT_EQ(p.server->read(buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

// A descriptor someone made non-blocking does not turn the wait into a
// failure at once: the read still waits its time, or for the data.
TEST(SocketTest, ANonBlockingDescriptorStillWaitsItsTime) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    char buf[16];
    // A first read sets the descriptor's receive timeout.
    EXPECT_EQ(p.server->read(buf, sizeof buf, 60), -1);
    ASSERT_EQ(fcntl(p.server->fd(), F_SETFL, O_NONBLOCK), 0);
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(p.server->read(buf, sizeof buf, 200), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(elapsed_ms(t0), 190);
    std::thread late([&] {
        ::poll(nullptr, 0, 100);
        EXPECT_EQ(p.client->write("ok", 2, 1000), 2);
    });
    EXPECT_EQ(p.server->read(buf, sizeof buf, 5000), 2);
    late.join();
}

// A connect with a limit that is refused says so, and the socket it makes
// is an ordinary blocking one that reads and writes as any other.
TEST(SocketTest, ABoundedConnectFailsAsAnyAndGivesABlockingSocket) {
    String why;
    // A refused connect says so.
    std::unique_ptr<Socket> l(Socket::listen_inet(Socket::kTcp, "127.0.0.1", 0, 8, &why));
    ASSERT_TRUE(l);
    const int port = l->local_port();
    l.reset();
    why = String();
    EXPECT_EQ(std::unique_ptr<Socket>(Socket::connect_inet("127.0.0.1", port, "", 2000, &why)), nullptr);
    EXPECT_NE(std::string(why.c_str()).find("connect"), std::string::npos) << why.c_str();
    TcpPair p;
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(fcntl(p.client->fd(), F_GETFL) & O_NONBLOCK, 0);
    char buf[8];
    EXPECT_EQ(p.client->write("abc", 3, 1000), 3);
    EXPECT_EQ(p.server->read(buf, sizeof buf, 1000), 3);
}

}  // namespace

// A wait without limit is the accept itself: it takes a connection that
// comes while it waits, and a shutdown of the listener ends it (and any
// later one) with EINVAL, on either kind of stream listener.
TEST(SocketTest, AcceptWithoutLimitTakesAConnectionAndEndsAtTheListenersShutdown) {
    char dir[] = "/tmp/wq_socket_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const String path = String(dir) + "/sun";
    struct Case {
        const char* name;
        bool unix;
    } const cases[] = {{"tcp", false}, {"unix", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        String why;
        std::unique_ptr<Socket> listener(
            c.unix ? Socket::listen_unix(Socket::kUnixStream, path, getuid(), getgid(), 0600, 8, &why)
                   : Socket::listen_inet(Socket::kTcp, "127.0.0.1", 0, 8, &why));
        ASSERT_TRUE(listener) << why.c_str();
        auto connect = [&] {
            return c.unix ? Socket::connect_unix(path, 5000, &why)
                          : Socket::connect_inet("127.0.0.1", listener->local_port(), "", 5000, &why);
        };

        std::unique_ptr<Socket> served;
        std::thread waiter([&] { served.reset(listener->accept(-1)); });
        std::unique_ptr<Socket> client(connect());
        waiter.join();
        ASSERT_TRUE(client) << why.c_str();
        ASSERT_TRUE(served);
        ASSERT_EQ(client->write("x", 1, 5000), 1);
        char got = 0;
        EXPECT_EQ(served->read(&got, 1, 5000), 1);
        EXPECT_EQ(got, 'x');

        int woken_errno = 0;
        Socket* woken = nullptr;
        std::thread stopped([&] {
            woken = listener->accept(-1);
            woken_errno = errno;
        });
        // Whether the shutdown comes before the accept or during it, the
        // accept ends.
        listener->shutdown_io();
        stopped.join();
        EXPECT_EQ(woken, nullptr);
        EXPECT_EQ(woken_errno, EINVAL);
        delete woken;
        errno = 0;
        EXPECT_EQ(listener->accept(-1), nullptr);
        EXPECT_EQ(errno, EINVAL);
        listener.reset();
        unlink(path.c_str());
    }
    rmdir(dir);
}
