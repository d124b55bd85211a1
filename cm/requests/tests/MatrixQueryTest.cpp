// QueryMatrix (100) in process: whole or for some hosts, expanded or not,
// the answer is one time-slice matrix and the ending integer; no scheduler
// of this central manager makes time-slice sets, so the matrix holds no
// machines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "core/cm.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/QueryRecords.h"
#include "requests/MatrixQuery.h"
#include "trans/BodiesQuery.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// Both ends of a socket pair live in this one thread, so the calls must go in order: send_query()
// writes the whole request, run() lets the transaction read it and write its answer, and answer()
// reads that from the peer's end.
class MatrixQuery : public ::testing::Test {
protected:
    void SetUp() override {
        // The global points at a member of the fixture, so TearDown clears it before the member is
        // destroyed.
        cm::thecm = &daemon_;
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_));
        in_ = std::make_unique<WqStream>(new FileDesc(sv_[0]));
        peer_ = std::make_unique<WqStream>(new FileDesc(sv_[1]));
    }
    void TearDown() override { cm::thecm = nullptr; }

    void send_query(int expanded, int flags, const char* host) {
        auto* q = new QueryParms(wq::TC_QueryMatrix);
        q->get_ref("MatrixQueryTest");
        q->flags = flags;
        if (host) q->hosts.insert(host);
        wq::QueryMatrixRequestBody body;
        body.expanded = expanded;
        body.parms = q;
        peer_->encode();
        ASSERT_EQ(wq::encode_body(*peer_, body), 1);
        ASSERT_TRUE(peer_->endofrecord(true));
        // The body only borrowed the record; it is detached before the reference is dropped.
        body.parms = nullptr;
        q->rel_ref("MatrixQueryTest");
    }
    int run() {
        QueryMatrixInboundTransaction t(*in_, nullptr);
        // Set beforehand, so the value returned is whatever do_command() leaves there.
        t.setStatus(1);
        in_->decode();
        t.do_command();
        return t.status();
    }
    // The answer: one matrix (null when there is not exactly one).
    WqGangMatrix* answer(int& objects) {
        wq::QueryAnswerBody a;
        peer_->decode();
        peer_->set_route_flag(wq::kQueryMatrixRouteFlag);
        EXPECT_TRUE(wq::decode_body(*peer_, a));
        objects = static_cast<int>(a.objects.size());
        WqGangMatrix* m = objects == 1 ? dynamic_cast<WqGangMatrix*>(a.objects[0]) : nullptr;
        // Emptying the slot keeps free_body() from freeing the matrix, which now belongs to the
        // caller. A count of 1 with a null result means that the single object was of another
        // type.
        if (m) a.objects[0] = nullptr;
        wq::free_body(a);
        return m;
    }

    cm daemon_;
    int sv_[2] = {-1, -1};
    std::unique_ptr<WqStream> in_, peer_;
};

TEST_F(MatrixQuery, EveryRequestIsAnsweredWithAMatrixWithoutMachines) {
    struct Case {
        const char* what;
        int expanded;
        int flags;
        const char* host;
        const char* logged;
    };
    const Case cases[] = {
        {"whole, expanded", 1, QueryParms::QUERY_ALL, nullptr, "QueryMatrix: requesting entire matrix."},
        {"whole, as kept", 0, QueryParms::QUERY_ALL, nullptr, "Requesting UNexpanded GANG matrix."},
        {"some hosts", 1, QueryParms::QUERY_HOST, "nowhere", "\t nowhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        send_query(c.expanded, c.flags, c.host);
        // Capturing starts after the request is sent, so the counts cover the handling alone.
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(log.count("Got QueryMatrix command."), 1);
        EXPECT_GE(log.count(c.logged), 1);
        int objects = 0;
        WqGangMatrix* m = answer(objects);
        ASSERT_EQ(objects, 1);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->nodes.size(), 0);
        // The answer repeats the form asked for, 1 or 0, even though there are no machines to
        // expand.
        EXPECT_EQ(m->expanded, c.expanded);
        // The test owns the matrix after answer(); taking one reference and dropping it lets it
        // go.
        m->get_ref("test");
        m->rel_ref("test");
    }
}

}  // namespace
