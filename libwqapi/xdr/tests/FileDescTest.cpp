// Descriptors: reads and writes wait with a deadline, survive signals and
// a vanished peer, and datagrams carry their sender.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "StreamTestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(FileDesc, ReadOnStalledPeerTimesOut) {
    DescPair p = make_socketpair();
    std::unique_ptr<FileDesc> a(p.d[0]), b(p.d[1]);
    a->set_timeout(150);
    char buf[8];
    auto t0 = Clock::now();
    EXPECT_EQ(a->read(buf, sizeof buf), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    long long took = ms_since(t0);
    EXPECT_GE(took, 140);
    EXPECT_LT(took, 5000);
    // An explicit timeout overrides the object's.
    t0 = Clock::now();
    EXPECT_EQ(a->read(buf, sizeof buf, 20), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(ms_since(t0), 140);
}

TEST(FileDesc, WriteToPeerThatStopsReadingTimesOut) {
    DescPair p = make_socketpair();
    std::unique_ptr<FileDesc> a(p.d[0]), b(p.d[1]);
    a->set_timeout(100);
    std::vector<char> big(16 << 20, 'x');  // far more than the socket buffers hold
    EXPECT_EQ(a->write(big.data(), big.size()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(FileDesc, ReadGivesZeroAtEndOfData) {
    DescPair p = make_socketpair();
    std::unique_ptr<FileDesc> a(p.d[0]), b(p.d[1]);
    ASSERT_EQ(b->write("hi", 2), 2);
    b->close();
    char buf[8];
    EXPECT_EQ(a->read(buf, sizeof buf), 2);
    EXPECT_EQ(a->read(buf, sizeof buf), 0);
}

// Writing to a reader that has gone fails with EPIPE and leaves the process
// alive, for a pipe (where the kernel raises SIGPIPE) and for a socket.
TEST(FileDesc, WriteAfterReaderClosedFailsWithoutSignal) {
    for (bool use_pipe : {true, false}) {
        SCOPED_TRACE(use_pipe ? "pipe" : "socket");
        DescPair p = use_pipe ? make_pipe() : make_socketpair();
        std::unique_ptr<FileDesc> r(p.d[0]), w(p.d[1]);
        FileDesc* writer = use_pipe ? w.get() : r.get();
        FileDesc* reader = use_pipe ? r.get() : w.get();
        reader->close();
        EXPECT_EQ(writer->write("data", 4), -1);
        EXPECT_EQ(errno, EPIPE);
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    }
}

std::atomic<int> g_signals{0};
void count_signal(int) {
    g_signals.fetch_add(1);
}

// Signals that arrive while a read waits do not fail it.
TEST(FileDesc, ReadSurvivesSignals) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait sees EINTR
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    DescPair p = make_socketpair();
    std::unique_ptr<FileDesc> a(p.d[0]), b(p.d[1]);
    a->set_timeout(10000);
    std::atomic<pthread_t> reader_id{};
    std::atomic<bool> started{false};
    ssize_t got = -2;
    char buf[4] = {};
    std::thread reader([&] {
        reader_id = pthread_self();
        started = true;
        got = a->read(buf, sizeof buf);
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    int before = g_signals.load();
    ASSERT_TRUE(eventually([&] {
        pthread_kill(reader_id.load(), SIGUSR2);
        return g_signals.load() >= before + 3;
    }));
    ASSERT_EQ(b->write("ok!", 4), 4);
    reader.join();
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_EQ(got, 4);
    EXPECT_STREQ(buf, "ok!");
}

TEST(FileDesc, OpenPipeDetachAndFileOperations) {
    errno = 0;
    EXPECT_EQ(FileDesc::open("/nonexistent/dir/file", O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);

    std::string path = temp_path("fd");
    std::unique_ptr<FileDesc> f(FileDesc::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->write("0123456789", 10), 10);
    EXPECT_EQ(f->sync(), 0);
    EXPECT_EQ(f->lseek(0, SEEK_END), 10);
    EXPECT_EQ(f->ftruncate(4), 0);
    EXPECT_EQ(f->lseek(0, SEEK_SET), 0);
    char buf[16];
    EXPECT_EQ(f->read(buf, sizeof buf), 4);

    // A detached descriptor stays open; the object has none any more.
    int raw = f->detach_fd();
    EXPECT_EQ(f->fd(), -1);
    EXPECT_EQ(f->read(buf, 1), -1);
    EXPECT_EQ(errno, EBADF);
    f.reset();
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
    ::close(raw);

    DescPair p = make_pipe();
    std::unique_ptr<FileDesc> r(p.d[0]), w(p.d[1]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(w->write("abc", 3), 3);
    EXPECT_EQ(r->read(buf, sizeof buf), 3);
}

TEST(FileDesc, NewDescriptorsTakeTheDefaultTimeout) {
    int saved = FileDesc::default_timeout();
    EXPECT_EQ(saved, FileDesc::kDaemonTimeoutMs);
    FileDesc::set_default_timeout(1234);
    FileDesc a(-1);
    FileDesc::set_default_timeout(saved);
    EXPECT_EQ(a.timeout(), 1234);
    FileDesc b(-1);
    EXPECT_EQ(b.timeout(), saved);
}

TEST(FileDesc, UnixDatagramsCarryOneMessageEach) {
    DescPair p = make_socketpair(SOCK_DGRAM);
    std::unique_ptr<FileDesc> a(p.d[0]), b(p.d[1]);
    EXPECT_EQ(a->send("one", 3, 0), 3);
    EXPECT_EQ(a->send("three", 5, 0), 5);
    char buf[16];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    EXPECT_EQ(b->recvfrom(buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 3);
    EXPECT_EQ(std::string(buf, 3), "one");
    EXPECT_EQ(b->recvfrom(buf, sizeof buf, 0, nullptr, nullptr), 5);
    b->set_timeout(50);
    EXPECT_EQ(b->recvfrom(buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

FileDesc* udp_socket(sockaddr_in& addr) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        ::close(fd);
        return nullptr;
    }
    return new FileDesc(fd);
}

TEST(FileDesc, UdpSendtoAndRecvfromOnLoopback) {
    sockaddr_in aa{}, ba{};
    std::unique_ptr<FileDesc> a(udp_socket(aa)), b(udp_socket(ba));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->sendto("ping", 4, 0, reinterpret_cast<sockaddr*>(&ba), sizeof ba), 4);
    char buf[8];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    EXPECT_EQ(b->recvfrom(buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);
    EXPECT_EQ(from.sin_port, aa.sin_port);
    EXPECT_EQ(from.sin_addr.s_addr, aa.sin_addr.s_addr);
}

// A shut-down datagram socket polls readable while every receive says
// EAGAIN: the call must still end at its deadline.
TEST(FileDesc, RecvfromOnShutDownSocketEndsAtItsDeadline) {
    sockaddr_in aa{};
    std::unique_ptr<FileDesc> a(udp_socket(aa));
    ASSERT_TRUE(a);
    ASSERT_EQ(::connect(a->fd(), reinterpret_cast<sockaddr*>(&aa), sizeof aa), 0);
    ASSERT_EQ(::shutdown(a->fd(), SHUT_RD), 0);
    char buf[8];
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(a->recvfrom(buf, sizeof buf, 0, nullptr, nullptr, 200), -1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(errno == ETIMEDOUT || errno == EAGAIN) << errno;
}

TEST(MemoryDesc, WritesGrowAndReadBack) {
    MemoryDesc m;
    std::string all;
    for (int k = 0; k < 3000; ++k) {
        std::string piece = std::to_string(k) + ",";
        ASSERT_EQ(m.write(piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        all += piece;
    }
    EXPECT_EQ(m.size(), all.size());
    std::string back(all.size(), '\0');
    EXPECT_EQ(m.read(back.data(), 5), 5);
    EXPECT_EQ(m.read(back.data() + 5, back.size()), static_cast<ssize_t>(all.size() - 5));
    EXPECT_EQ(back, all);
    EXPECT_EQ(m.read(back.data(), 1), 0);
    EXPECT_EQ(m.fd(), -1);
    // A size past the limit is refused before any byte is looked at.
    EXPECT_EQ(m.write(back.data(), MemoryDesc::kMaxSize), -1);
    EXPECT_EQ(errno, EFBIG);

    size_t n = 0;
    std::unique_ptr<char[]> taken(m.release(&n));
    EXPECT_EQ(std::string(taken.get(), n), all);
    EXPECT_EQ(m.size(), 0u);
}

TEST(MemoryDesc, ViewIsReadOnly) {
    MemoryDesc v("abc", 3);
    EXPECT_EQ(v.write("x", 1), -1);
    char buf[4];
    EXPECT_EQ(v.read(buf, 4), 3);
    EXPECT_EQ(v.read(buf, 4), 0);
}

}  // namespace

namespace {

// ---- deadlines over many calls

// A peer that sends one byte every `gap_ms` until told to stop: each read
// returns quickly, so only a deadline over all the reads ends the wait.
class Trickler {
public:
    Trickler(FileDesc* to, int gap_ms)
        : thread_([this, to, gap_ms] {
              while (!stop_.load()) {
                  char c = 'x';
                  if (to->write(&c, 1, 1000) != 1) break;
                  ::poll(nullptr, 0, gap_ms);
              }
          }) {}
    ~Trickler() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(FileDesc, DeadlineEndsReadsOfAPeerThatTrickles) {
    DescPair p = make_socketpair();
    std::unique_ptr<FileDesc> a(p.d[0]), b(p.d[1]);
    a->set_timeout(5000);  // each read would wait long enough for the next byte
    Trickler t(b.get(), 20);
    a->set_deadline(300);
    EXPECT_TRUE(a->deadline_set());
    char c;
    int got = 0;
    ssize_t n;
    while ((n = a->read(&c, 1)) == 1) ++got;
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(a->deadline_passed());
    EXPECT_GT(got, 0);  // the bytes before the deadline were read
    // Writes end by it too.
    EXPECT_EQ(a->write(&c, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    a->clear_deadline();
    EXPECT_FALSE(a->deadline_passed());
    EXPECT_EQ(a->read(&c, 1), 1);
}

TEST(FileDesc, ArmedDeadlineStartsWithTheFirstData) {
    DescPair p = make_socketpair();
    std::unique_ptr<FileDesc> a(p.d[0]), b(p.d[1]);
    a->set_timeout(100);
    a->arm_deadline(0);
    // No data: the idle wait is the descriptor's own timeout, the deadline
    // has not begun.
    char c = 'x';
    EXPECT_EQ(a->read(&c, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_FALSE(a->deadline_set());
    ASSERT_EQ(b->write("ab", 2), 2);
    EXPECT_EQ(a->read(&c, 1), 1);
    // The first data started a deadline of 0 ms: the next wait ends at once
    // although a byte is waiting.
    EXPECT_TRUE(a->deadline_set());
    EXPECT_TRUE(a->deadline_passed());
    EXPECT_EQ(a->read(&c, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

}  // namespace
