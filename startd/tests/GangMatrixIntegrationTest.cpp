// The real Waveq_startd given gang matrices by the central manager: a
// matrix (104), a packed list of them (105 and 109) and a cancellation
// (106) are each read whole and refused with the log line of a daemon
// without a gang executor (the forwarded ones from this machine's master,
// the packed ones from the central manager); a block that does not hold what its count says
// is refused with its reason and the daemon goes on; a machine that is not
// the central manager is not heard.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StepFixture.h"
#include "net/TransactionCodes.h"
#include "records/GangSchedulingMatrix.h"
#include "trans/BodiesGang.h"

namespace {

using namespace startd_test;

std::string hex_of(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

GangSchedulingMatrix* node_matrix(long long id) {
    auto* m = new GangSchedulingMatrix(2, id, 30);
    m->get_ref("test");
    auto* row = new NodeSchedule(kNode, 2, 2);
    row->setSlice(0, 0, "node2.1.0");
    row->setSlice(1, 1, "node2.2.0");
    m->addNode(kNode, row);
    return m;
}

struct GangFixture : StepFixture {
    // A script from the central manager's address (or `from`).
    RunResult send(const std::string& items, const std::string& from = "127.0.0.2") {
        return c->runPeer("cm1", "connect " + std::string(kNodeAddress) + " " +
                                     std::to_string(c->port(Port::StartdStream)) + " from=" + from + "\n" + items +
                                     "eot\n");
    }
};

constexpr const char* kRefused =
    "virtual void Startd::newGangSchedulingMatrix(GangSchedulingMatrix*): Gang Scheduling Matrix received by Startd "
    "but no GEE is present";
constexpr const char* kCancelRefused =
    "virtual void Startd::cancelGangSchedulingMatrix(long int): Cancel Gang Scheduling Matrix command received by "
    "Startd but no GEE is present";

}  // namespace

TEST_F(GangFixture, MatricesAndCancellationsAreRefusedWithoutAnExecutor) {
    start("run");
    GangSchedulingMatrix* a = node_matrix(1700000000);
    GangSchedulingMatrix* b = node_matrix(1700000030);
    std::vector<GangSchedulingMatrix*> both = {a, b};
    std::string block;
    ASSERT_EQ(wq::pack_gang_matrices(both, kNode, block), 2);

    // One matrix (104).
    wq::GangMatrixBody one;
    one.matrix = a;
    // Forwarded by the master of this machine.
    RunResult r = send("send 104\nbytes-hex " + body_hex(one, 0x94000068u) + "\nend\n", kNodeAddress);
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor(kRefused, Ms(20000), d));

    // Two packed matrices, by either code: one refusal each.
    for (int code : {105, 109}) {
        r = send("send " + std::to_string(code) + "\nint 2\nopaque-hex " + hex_of(block) + "\nend\n");
        EXPECT_TRUE(r.status.ok()) << r.describe();
    }
    EXPECT_TRUE(c->waitFor([&] { return count_of(file_text(c->logPath(kNode, Daemon::Startd)), kRefused) == 5; },
                           Ms(20000), "five refusals", d));

    // The cancellation of one (106).
    auto* cancel = new GangSchedulingMatrixCancellation(1700000000);
    cancel->get_ref("test");
    wq::GangMatrixCancelBody cb(wq::TC_CancelGangSchedulingMatrixCmd);
    cb.cancellation = cancel;
    r = send("send 106\nbytes-hex " + body_hex(cb, 0x9400006Au) + "\nend\n", kNodeAddress);
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor(kCancelRefused, Ms(20000), d));

    // A block that holds fewer matrices than its count says.
    r = send("send 105\nint 3\nopaque-hex " + hex_of(block) + "\nend\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("Unable to read gang scheduling matrix from buffer (matrix 3 of 3 could not be read)",
                             Ms(20000), d));
    // Garbage where the matrices should be.
    r = send("send 109\nint 1\nopaque-hex 00000011000000ff0000000000000000\nend\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("Unable to read gang scheduling matrix from buffer", Ms(20000), d));

    // Another machine is not the central manager: not heard.
    r = send("send 105\nint 2\nopaque-hex " + hex_of(block) + "\nend\n", kScheddAddr);
    EXPECT_TRUE(log->waitFor("the connection is closed", Ms(20000), d));
    // The daemon is still there and still refuses what the central manager sends.
    r = send("send 105\nint 2\nopaque-hex " + hex_of(block) + "\nend\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(c->waitFor([&] { return count_of(file_text(c->logPath(kNode, Daemon::Startd)), kRefused) == 7; },
                           Ms(20000), "seven refusals", d));
    EXPECT_EQ(count_of(file_text(c->logPath(kNode, Daemon::Startd)), kRefused), 7u);

    one.matrix = nullptr;
    cb.cancellation = nullptr;
    cancel->rel_ref("test");
    a->rel_ref("test");
    b->rel_ref("test");
}
