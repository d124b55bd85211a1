// Descriptor passing over a Unix stream socket.
#include "net/FdPass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SocketPair.h"

namespace {

using nettest::Pair;
using nettest::same_file;

// Probes each number with F_GETFD, which fails on a closed descriptor. Descriptors numbered 1024
// or higher are not counted, and two counts compare only while no other thread opens or closes
// any.
int open_fd_count() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) ++n;
    return n;
}

}  // namespace

TEST(FdPassTest, ThreeDescriptorsRoundTripCloseOnExec) {
    Pair p;
    int pipes[3][2];
    int sent[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, ::pipe(pipes[i]));
        sent[i] = pipes[i][1];
    }
    const char msg[] = "step 12.0";
    // sizeof counts the terminating NUL, so 10 bytes travel and the received text can be compared
    // as a C string.
    ASSERT_EQ(static_cast<ssize_t>(sizeof(msg)), wq::send_fds(p.a, msg, sizeof(msg), sent, 3, 1000));
    char buf[64] = {};
    int got[wq::kMaxPassedFds];
    int n = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(msg)), wq::recv_fds(p.b, buf, sizeof(buf), got, 8, &n, 1000));
    EXPECT_STREQ(msg, buf);
    ASSERT_EQ(3, n);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(same_file(sent[i], got[i]));
        // The sent descriptors are still open here, so received ones must have new numbers though
        // they refer to the same pipes.
        EXPECT_NE(sent[i], got[i]);
        EXPECT_TRUE(::fcntl(got[i], F_GETFD) & FD_CLOEXEC);
        // The passed write end really writes into the pipe.
        ASSERT_EQ(1, ::write(got[i], "x", 1));
        char c = 0;
        ASSERT_EQ(1, ::read(pipes[i][0], &c, 1));
        EXPECT_EQ('x', c);
        ::close(got[i]);
        ::close(pipes[i][0]);
        ::close(pipes[i][1]);
    }
}

TEST(FdPassTest, PayloadWithoutDescriptors) {
    Pair p;
    ASSERT_EQ(2, wq::send_fds(p.a, "ok", 2, nullptr, 0, 1000));
    char buf[8] = {};
    int fds[4];
    int n = -1;
    ASSERT_EQ(2, wq::recv_fds(p.b, buf, sizeof(buf), fds, 4, &n, 1000));
    EXPECT_EQ(0, n);
}

TEST(FdPassTest, TruncatedControlIsRefusedAndNothingLeaks) {
    Pair p;
    int fds[3] = {::dup(0), ::dup(0), ::dup(0)};
    ASSERT_EQ(1, wq::send_fds(p.a, "m", 1, fds, 3, 1000));
    for (int fd : fds) ::close(fd);
    // Counted after the originals are closed: the queued message alone now holds the three files.
    // Were the two that fit in got installed and left open, the later count would be higher by
    // two.
    int before = open_fd_count();
    char buf[4];
    int got[4];
    int n = -1;
    errno = 0;
    EXPECT_EQ(-1, wq::recv_fds(p.b, buf, sizeof(buf), got, 2, &n, 1000));
    EXPECT_EQ(EMSGSIZE, errno);
    EXPECT_EQ(0, n);
    EXPECT_EQ(before, open_fd_count());
}

TEST(FdPassTest, BadArgumentsAndTimeout) {
    Pair p;
    int fd = 0;
    errno = 0;
    EXPECT_EQ(-1, wq::send_fds(p.a, "", 0, &fd, 1));
    EXPECT_EQ(EINVAL, errno);
    // fd is a single int, so the count must be refused before the array is read.
    EXPECT_EQ(-1, wq::send_fds(p.a, "x", 1, &fd, wq::kMaxPassedFds + 1));
    EXPECT_EQ(EINVAL, errno);
    char buf[4];
    int got[4];
    int n = 7;
    EXPECT_EQ(-1, wq::recv_fds(p.b, buf, sizeof(buf), got, wq::kMaxPassedFds + 1, &n));
    EXPECT_EQ(EINVAL, errno);
    // This also shows that the refused sends queued nothing, as a stray byte would be returned
    // instead of the timeout.
    EXPECT_EQ(-1, wq::recv_fds(p.b, buf, sizeof(buf), got, 4, &n, 20));
    EXPECT_EQ(ETIMEDOUT, errno);
    ::close(p.a);
    // Keeps Pair's destructor from closing the same number again.
    p.a = -1;
    EXPECT_EQ(0, wq::recv_fds(p.b, buf, sizeof(buf), got, 4, &n, 1000));
}
