// DaemonInfo (82) in process: with QUERY_PERF the preemption dumps go to
// the log under the queues' and the collection's locks, which are free
// again afterwards; any other request, or a record that cannot be read,
// dumps nothing. Nothing is answered.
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
#include "requests/DaemonInfo.h"
#include "scheduler/JobStartPreempt.h"
#include "trans/BodiesQuery.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// Runs the transaction against one end of a socket pair while the test writes to the other. It is
// all one thread: the request is written whole first and waits in the socket until run() reads it.
class DaemonInfo : public ::testing::Test {
protected:
    void SetUp() override {
        cm::thecm = &daemon_;
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_));
        in_ = std::make_unique<WqStream>(new FileDesc(sv_[0]));
        peer_ = std::make_unique<WqStream>(new FileDesc(sv_[1]));
    }
    void TearDown() override {
        // The collection outlives a single test, so it is dropped here; otherwise a later test
        // could not tell that its own request made it.
        JobStartPreemptCollection::reset();
        cm::thecm = nullptr;
    }
    void send_query(int flags) {
        auto* q = new QueryParms(wq::TC_DaemonInfo);
        q->get_ref("DaemonInfoTest");
        q->flags = flags;
        wq::QueryRequestBody body(wq::TC_DaemonInfo);
        body.parms = q;
        ASSERT_EQ(wq::encode_body(*peer_, body), 1);
        // The body must not keep pointing at the record once the reference taken above is
        // released.
        body.parms = nullptr;
        q->rel_ref("DaemonInfoTest");
    }
    int run() {
        DaemonInfoInboundTransaction t(*in_, nullptr);
        // Starting from 1 means that a 0 afterwards can only have been set by do_command().
        t.setStatus(1);
        t.do_command();
        return t.status();
    }
    // Both locks the dumps take can be taken again.
    void expect_locks_free() {
        // A lock left held would block here, so that failure shows as a hang and not as a failed
        // expectation.
        daemon_.update_queues.p();
        daemon_.update_queues.v();
        // Without a collection there is no second lock to try.
        if (JobStartPreemptCollection* c = JobStartPreemptCollection::me) {
            c->writeLock("DaemonInfoTest");
            c->unlock("DaemonInfoTest");
        }
    }

    cm daemon_;
    int sv_[2] = {-1, -1};
    std::unique_ptr<WqStream> in_, peer_;
};

const char* const kDumps[] = {"BF PR: inventory, START", "BF PR: global_step_path:"};

TEST_F(DaemonInfo, APerformanceRequestWritesEveryDumpAndFreesItsLocks) {
    send_query(QueryParms::QUERY_PERF);
    LogCapture log;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(log.count("DAEMON_INFO: Got request for daemon info."), 1);
    for (const char* d : kDumps) EXPECT_EQ(log.count(d), 1) << d;
    // The collection is made on first use.
    EXPECT_NE(JobStartPreemptCollection::me.load(), nullptr);
    expect_locks_free();
}

TEST_F(DaemonInfo, OtherRequestsAndUnreadableRecordsDumpNothing) {
    struct Case {
        const char* name;
        int flags;  // < 0: the peer closes without a record
        const char* line;
        int status;
    };
    const Case cases[] = {
        {"another kind", QueryParms::QUERY_ALL, "DAEMON_INFO: Request for unknown data type.", 1},
        {"no flags", 0, "DAEMON_INFO: Request for unknown data type.", 1},
        {"no record", -1, "DAEMON_INFO: Cannot receive command parameters.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp() once, so each case tears that down first and gets
        // a new socket pair; the last SetUp() is matched by the framework's own TearDown().
        TearDown();
        SetUp();
        // Flags of 0 still send a record, which is read and refused with status 1; only -1 closes
        // the peer, so the read fails with status 0.
        if (c.flags >= 0)
            send_query(c.flags);
        else
            peer_.reset();
        LogCapture log;
        EXPECT_EQ(run(), c.status);
        EXPECT_EQ(log.count(c.line), 1);
        EXPECT_EQ(log.count("DAEMON_INFO: Got request for daemon info."), 0);
        for (const char* d : kDumps) EXPECT_EQ(log.count(d), 0) << d;
        expect_locks_free();
    }
}

}  // namespace
