// The hand-off of a client's connection to a starter: the bytes on the
// hand-off socket, both ends together, and what the receiver refuses.
#include "net/HandOff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "SocketPair.h"
#include "net/FdPass.h"

namespace {

// A listener at a fresh path; accept() gives the next connection.
struct Listener {
    std::string dir;
    std::string path;
    int fd = -1;
    Listener() {
        char tmpl[] = "/tmp/wqhandoff.XXXXXX";
        dir = ::mkdtemp(tmpl);
        path = dir + "/.4242_pos_sun";
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    ~Listener() {
        ::close(fd);
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    int accept() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

using nettest::Pair;
using nettest::same_file;

}  // namespace

TEST(HandOff, TheCommandGoesAloneThenTwoZeroBytesCarryTheDescriptor) {
    for (int command : {76, 130}) {
        Listener l;
        Pair client;
        int rc = -1;
        std::thread sender([&] { rc = wq::hand_off_connection(l.path.c_str(), command, client.a, 2000); });
        const int conn = l.accept();
        ASSERT_GE(conn, 0);
        unsigned char word[4] = {};
        ASSERT_EQ(::read(conn, word, 4), 4);
        const unsigned char expected[4] = {static_cast<unsigned char>(command), 0, 0, 0};
        EXPECT_EQ(std::memcmp(word, expected, 4), 0) << command;
        char data[8];
        int fds[4];
        int n = 0;
        EXPECT_EQ(wq::recv_fds(conn, data, sizeof data, fds, 4, &n, 2000), 2);
        EXPECT_EQ(data[0], 0);
        EXPECT_EQ(data[1], 0);
        ASSERT_EQ(n, 1);
        EXPECT_TRUE(same_file(fds[0], client.a));
        ::close(fds[0]);
        sender.join();
        EXPECT_EQ(rc, wq::kHandOffOk);
        ::close(conn);
    }
}

TEST(HandOff, TheReceiverGetsTheClientsConnectionAndItStillWorks) {
    Listener l;
    Pair client;
    int rc = -1;
    std::thread sender([&] { rc = wq::hand_off_connection(l.path.c_str(), 130, client.a, 2000); });
    const int conn = l.accept();
    ASSERT_GE(conn, 0);
    int command = 0;
    int fd = -1;
    EXPECT_EQ(wq::receive_handed_off(conn, &command, &fd, 2000), wq::kHandOffOk);
    sender.join();
    EXPECT_EQ(rc, wq::kHandOffOk);
    EXPECT_EQ(command, 130);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    // The sender's copy can go: the passed one reaches the client.
    ::close(client.a);
    client.a = -1;
    ASSERT_EQ(::write(fd, "hi", 2), 2);
    char got[2] = {};
    EXPECT_EQ(::read(client.b, got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
    ::close(fd);
    ::close(conn);
}

TEST(HandOff, NoListenerIsNoContact) {
    Pair client;
    EXPECT_EQ(wq::hand_off_connection("/nonexistent/.1_pos_sun", 76, client.a, 500), wq::kHandOffNoContact);
}

// What the receiver refuses: another command, a short command, and data
// bytes other than two zeros (the descriptor that came is closed).
TEST(HandOff, TheReceiverRefusesABadCommandAShortOneAndBadCheckBytes) {
    struct Case {
        const char* what;
        std::string bytes;  // what is written before the descriptor message
        const char* data;   // the descriptor message's data (null: none sent)
        int result;
    };
    const Case cases[] = {
        {"command 75", std::string("\x4b\0\0\0", 4), nullptr, wq::kHandOffBadCommand},
        {"two bytes only", std::string("\x4c\0", 2), nullptr, wq::kHandOffNoCommand},
        {"check bytes xy", std::string("\x4c\0\0\0", 4), "xy", wq::kHandOffBadData},
    };
    for (const Case& c : cases) {
        Pair link;
        Pair client;
        ASSERT_EQ(::write(link.a, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        if (c.data) {
            ASSERT_EQ(wq::send_fds(link.a, c.data, 2, &client.a, 1, 1000), 2);
        } else {
            ::shutdown(link.a, SHUT_WR);
        }
        int command = 0;
        int fd = 7777;
        EXPECT_EQ(wq::receive_handed_off(link.b, &command, &fd, 1000), c.result) << c.what;
        EXPECT_EQ(fd, -1) << c.what;
    }
}
