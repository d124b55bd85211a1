// The multicluster query's answer (141) of a schedule daemon that works
// with no other cluster: the count 0 in a record, then the stanzas' record,
// empty, so that the answer has the same two records whatever the count.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/KxDaemon.h"
#include "multicluster/RemoteQuery.h"
#include "net/Socket.h"
#include "trans/BodiesSchedd.h"
#include "trans/QueryReturnData.h"
#include "xdr/WqStream.h"

namespace {

// Everything the other end has written, once it has stopped for 200 ms.
std::string drain(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) != 1) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(MclusterAnswer, WithoutAMulticlusterTheCountZeroIsFollowedByAnEmptyRecord) {
    KxDaemon daemon;
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    {
        WqStream out(new Socket(sv[0], Socket::kUnixStream));
        EXPECT_EQ(remotequery::write_mcluster_answer(out), 1);
        // The first record: the last-fragment mark with 4 bytes, the count 0;
        // the second: the last-fragment mark with no bytes.
        EXPECT_EQ(hex(drain(sv[1])),
                  "80000004"
                  "00000000"
                  "80000000");
    }
    ::close(sv[1]);
    // The readers' way: the count, then the stanzas' record (none); a later
    // record on the same connection is read past the empty one.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    WqStream out(new Socket(sv[0], Socket::kUnixStream));
    WqStream in(new Socket(sv[1], Socket::kUnixStream));
    ASSERT_EQ(remotequery::write_mcluster_answer(out), 1);
    ASSERT_EQ(KxDaemon::send_ack(out, 7), 1);
    wq::AckBody count(-1);
    ASSERT_TRUE(wq::decode_body(in, count));
    EXPECT_EQ(count.value, 0);
    ASSERT_TRUE(in.skiprecord());
    wq::MclusterRecordsBody records;
    records.expected = count.value;
    EXPECT_TRUE(wq::decode_body(in, records));
    EXPECT_TRUE(records.records.empty());
    ASSERT_TRUE(in.skiprecord());
    wq::AckBody later(-1);
    ASSERT_TRUE(wq::decode_body(in, later));
    EXPECT_EQ(later.value, 7);
}

}  // namespace
