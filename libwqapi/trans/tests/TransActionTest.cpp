// Transaction bases, the command driver, the command table and the
// counters.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TransTestUtil.h"
#include "net/PeerIdentity.h"
#include "records/Machine.h"
#include "trans/CommandDriver.h"
#include "trans/TransAction.h"
#include "trans/TransActionCounter.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// What the handlers of these tests did, for the assertions.
struct Seen {
    // Results and settings live outside the handler because the driver normally deletes it before
    // run returns, leaving nothing to ask afterwards.
    std::atomic<int> ran{0};
    std::atomic<int> deleted{0};
    std::atomic<int> validate{0};
    std::atomic<int> filter{0};     // commandFilter answer
    std::atomic<int> completes{1};  // status do_command leaves
    std::atomic<int> reruns{0};     // how often do_command asks to run again
    std::atomic<int> extra_ref{0};  // do_command keeps a reference
    std::atomic<void*> context{nullptr};
    std::atomic<TransAction*> kept{nullptr};
    // How many log lines had been captured when the destructor ran; -1 means that no handler was
    // deleted while a log was set.
    std::atomic<int> deleted_at_line{-1};
    // Borrowed from a test's local variable, so no handler may be deleted between the end of that
    // log and TearDown, which clears the pointer.
    LogCapture* log = nullptr;
};
// Shared by the tests of this program. SetUp resets the numbers and the context, but not kept: the
// test that fills it has to empty it.
Seen g_seen;

// A handler whose behaviour is set through g_seen, so one class can play success, failure,
// filtering and rerunning.
class Handler : public InboundTransAction {
public:
    Handler(WqStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~Handler() override {
        g_seen.deleted++;
        if (g_seen.log) g_seen.deleted_at_line = static_cast<int>(g_seen.log->lines().size());
    }
    // A nonzero answer keeps do_command from being run.
    int commandFilter() override { return g_seen.filter; }
    int validateFailure() override {
        // Counts the call and leaves the answer to the base class, so the driver is tested with
        // its real behaviour.
        g_seen.validate++;
        return InboundTransAction::validateFailure();
    }
    void do_command() override {
        g_seen.ran++;
        g_seen.context = context();
        // Asks for another run while reruns is above 0. The flag is never set back to false here,
        // so the tests also rely on it being cleared outside the handler between runs.
        if (g_seen.reruns > 0) {
            g_seen.reruns--;
            setReExecute(true);
        }
        status_ = g_seen.completes;
        if (g_seen.extra_ref) {
            // Taken while the driver still holds its own reference, so the count goes from 1 to 2
            // and the handler outlives run.
            get_ref("kept");
            g_seen.kept = this;
        }
    }
};

// Gives each test a connected stream, a known machine with its counters at zero, and a fresh
// g_seen.
class TransBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.ran = 0;
        g_seen.deleted = 0;
        g_seen.validate = 0;
        g_seen.filter = 0;
        g_seen.completes = 1;
        g_seen.reruns = 0;
        g_seen.extra_ref = 0;
        g_seen.context = nullptr;
        g_seen.deleted_at_line = -1;
        int sv[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        stream_ = std::make_unique<WqStream>(new FileDesc(sv[0]));
        // The far end stays open so that the stream counts as connected; TearDown closes it.
        other_ = sv[1];
        machine_ = Machine::get_machine("driver-test.example.org");
        ASSERT_NE(nullptr, machine_);
        // The machine is looked up by the same name in each test, so counts left by an earlier one
        // would otherwise show up here.
        TransActionCounter::of(machine_)->reset();
    }
    void TearDown() override {
        g_seen.log = nullptr;
        ::close(other_);
    }
    // Reads a counter of the fixture's machine, the one most tests hand to the driver.
    int count(TransActionCounter::countType k) { return TransActionCounter::of(machine_)->getData(k); }

    std::unique_ptr<WqStream> stream_;
    int other_ = -1;
    WqMachine* machine_ = nullptr;
};

// The least that makes WqUserCommand concrete; only its admin_match is of interest.
class UserCmd : public WqUserCommand {
public:
    UserCmd(WqStream& s, Machine* m) : WqUserCommand(s, m) {}
    void do_command() override {}
};

// An outbound order with chosen code and kinds, made to look at the flag and the defaults; it is
// not sent.
class Probe : public OutboundTransAction {
public:
    Probe(int code, int send, int recv) : OutboundTransAction(code, WQ_STREAM_SOCKET) {
        setSendingKind(send);
        setReceivingKind(recv);
    }
    void do_command() override {}
};

}  // namespace

// ---- route flag ------------------------------------------------------------------

struct FlagCase {
    int code, send, recv;
    unsigned flag;
};

class RouteFlagTest : public ::testing::TestWithParam<FlagCase> {};

// The sending kind fills the top four bits, the receiving kind the next four and the code the low
// 24. For code 90 with kinds 3 and 2 that is 0x30000000 + 0x02000000 + 0x5A = 0x3200005A.
TEST_P(RouteFlagTest, PacksKindsAndCode) {
    const FlagCase& c = GetParam();
    Probe p(c.code, c.send, c.recv);
    EXPECT_EQ(c.flag, p.routeFlag());
}

// The later rows show that each part is cut to its width before packing: 0x12 becomes 2, 0x7123456
// becomes 0x123456, and -1 becomes 0xFFFFFF without its sign bits spilling into the kinds.
INSTANTIATE_TEST_SUITE_P(Cases, RouteFlagTest,
                         ::testing::Values(FlagCase{90, 3, 2, 0x3200005Au},         // order from the manager
                                           FlagCase{3, 2, 4, 0x24000003u},          // start order to a startd
                                           FlagCase{128, 4, 5, 0x45000080u},        // step to a starter
                                           FlagCase{25, 0, 2, 0x02000019u},         // only the receiving kind
                                           FlagCase{0, 0, 0, 0u},                   // end of transmission
                                           FlagCase{90, 3, 0x12, 0x3200005Au},      // receiving kind above 15
                                           FlagCase{0x7123456, 1, 1, 0x11123456u},  // code above 24 bits
                                           FlagCase{5, 0xF, 0xF, 0xFF000005u},      // top kinds
                                           FlagCase{-1, 0, 0, 0x00FFFFFFu}));       // negative code masked

TEST_F(TransBaseTest, InboundRouteFlagAndVersionComeFromTheStream) {
    // Both values are put on the stream, not on the handler: an inbound action reports what
    // arrived and does not pack a flag from its own kinds.
    stream_->set_route_flag(0x24000003u);
    stream_->set_protocol_level(90);
    // On the stack and without a reference taken; a release that reached zero would try to delete
    // it.
    Handler h(*stream_, machine_);
    EXPECT_EQ(0x24000003u, h.routeFlag());
    EXPECT_EQ(90, h.remoteVersion());
    EXPECT_EQ(machine_, h.machine());
}

TEST(TransDefaults, BaseHooksAnswerTheirDefaults) {
    Probe p(3, 0, 0);
    EXPECT_EQ(1, p.enableRoute(nullptr));
    EXPECT_EQ(nullptr, p.specificationVector());
    EXPECT_EQ(OutboundTransAction::REINIT_RESEND, p.reInit(7));
    EXPECT_NE(0, p.status());  // an order starts with a nonzero status
    EXPECT_EQ(WQ_STREAM_SOCKET, p.socketType());
    // With no peer's version known, an outbound action answers with the version of this build.
    EXPECT_EQ(wq::kProtocolVersion, p.remoteVersion());
    EXPECT_EQ("", p.getQueueMachineName());
    // The end of transmission has code 0 and no kinds, so its whole flag is 0; only the socket
    // type is chosen by the caller.
    EOTCmd eot(WQ_DATAGRAM_SOCKET);
    EXPECT_EQ(0, eot.code());
    EXPECT_EQ(WQ_DATAGRAM_SOCKET, eot.socketType());
    EXPECT_EQ(0u, eot.routeFlag());
}

// ---- reference counts ---------------------------------------------------------------

TEST_F(TransBaseTest, ReferenceCountDeletesAtZeroOnly) {
    // A new action starts at 0 references, not 1, so its creator has to take the first one. Both
    // calls return the new count, and after the release that returns 0 the pointer must not be
    // used.
    auto* h = new Handler(*stream_, machine_);
    EXPECT_EQ(0, h->display_ref());
    EXPECT_EQ(1, h->get_ref(nullptr));
    EXPECT_EQ(2, h->get_ref("second"));
    EXPECT_EQ(1, h->rel_ref(nullptr));
    EXPECT_EQ(0, g_seen.deleted);
    EXPECT_EQ(0, h->rel_ref(nullptr));
    EXPECT_EQ(1, g_seen.deleted);
}

TEST_F(TransBaseTest, ReleaseBelowZeroAborts) {
    // The block runs in a child process, so neither the abort nor its changes to g_seen reach this
    // one. The empty pattern accepts whatever the child prints.
    EXPECT_DEATH(
        {
            auto* h = new Handler(*stream_, machine_);
            h->rel_ref(nullptr);
        },
        "");
}

TEST_F(TransBaseTest, ConcurrentReferencesBalance) {
    auto* h = new Handler(*stream_, machine_);
    // The owner's reference keeps the count at 1 or more, so no thread's release can delete the
    // handler under the others.
    h->get_ref("owner");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([h] {
            // Eight threads make 2000 balanced pairs each, 16000 in all; a single lost update
            // would leave the final count at something other than 1.
            for (int j = 0; j < 2000; ++j) {
                h->get_ref(nullptr);
                h->rel_ref(nullptr);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(1, h->display_ref());
    EXPECT_EQ(0, g_seen.deleted);
    h->rel_ref("owner");
    EXPECT_EQ(1, g_seen.deleted);
}

// ---- command driver ------------------------------------------------------------------

TEST_F(TransBaseTest, DriverRunsCountsAndDeletesAfterTheLastLine) {
    LogCapture log(D_LOCKING);
    // Lets the handler's destructor note how far the log had got, which is how the order of
    // deletion and logging is checked.
    g_seen.log = &log;
    int ctx = 0;
    EXPECT_EQ(1, CommandDriver<Handler>::run(*stream_, machine_, &ctx));
    EXPECT_EQ(1, g_seen.ran);
    EXPECT_EQ(&ctx, g_seen.context.load());
    EXPECT_EQ(1, g_seen.deleted);
    EXPECT_EQ(1, count(TransActionCounter::IN_TRANSACTIONS));
    EXPECT_EQ(0, count(TransActionCounter::FAILED_IN_TRANSACTIONS));
    // Positions in the log count from 0, so with the decrement line at index 1 the log holds 2
    // lines. A destructor run right after it notes dec + 1; one run before it would note less.
    int inc = log.index_of("Transaction reference count incremented to 1");
    int dec = log.index_of("Transaction reference count decremented to 0");
    ASSERT_GE(inc, 0);
    ASSERT_GT(dec, inc);
    // The handler went inside run, after the "decremented to 0" line.
    EXPECT_EQ(dec + 1, g_seen.deleted_at_line.load());
    // The signature text names the handling class.
    EXPECT_NE(std::string::npos, log.lines()[static_cast<size_t>(dec)].find("CommandDriver<"));
    EXPECT_NE(std::string::npos, log.lines()[static_cast<size_t>(dec)].find("Handler"));
}

TEST_F(TransBaseTest, DriverKeepsAHandlerWithAFurtherReference) {
    g_seen.extra_ref = 1;
    EXPECT_EQ(1, CommandDriver<Handler>::run(*stream_, machine_, nullptr));
    EXPECT_EQ(0, g_seen.deleted);
    // Taking the pointer out also leaves g_seen.kept empty for the next test, as SetUp does not
    // clear it.
    TransAction* kept = g_seen.kept.exchange(nullptr);
    ASSERT_NE(nullptr, kept);
    // The count went to 1 in the driver and 2 in do_command, and is back at 1 now that run has
    // released its own.
    EXPECT_EQ(1, kept->display_ref());
    // The new holder's release is the last one.
    EXPECT_EQ(0, kept->rel_ref("kept"));
    EXPECT_EQ(1, g_seen.deleted);
}

// Two requests make three runs: reruns goes 2, 1, 0, and the third run asks for nothing more.
TEST_F(TransBaseTest, DriverRerunsUntilDone) {
    g_seen.reruns = 2;
    EXPECT_EQ(1, CommandDriver<Handler>::run(*stream_, machine_, nullptr));
    EXPECT_EQ(3, g_seen.ran);
}

struct FailCase {
    bool connected;
    int expected;
};

// TransBaseTest is already a gtest Test, so only the parameter interface is added; TestWithParam
// would bring in Test a second time.
class ValidationFailedTest : public TransBaseTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ValidationFailedTest, RunsNothingCountsNothingAndAnswersByConnection) {
    WqStream none;  // a stream without a connection
    WqStream& s = GetParam().connected ? *stream_ : none;
    // The marker takes the place of the machine and sends the driver to validateFailure instead of
    // do_command. The answer then tells only whether the stream is still connected.
    EXPECT_EQ(GetParam().expected, CommandDriver<Handler>::run(s, WQ_VALIDATION_FAILED, nullptr));
    EXPECT_EQ(1, g_seen.validate);
    EXPECT_EQ(0, g_seen.ran);
    EXPECT_EQ(1, g_seen.deleted);
    EXPECT_EQ(0, count(TransActionCounter::IN_TRANSACTIONS));
    EXPECT_EQ(0, count(TransActionCounter::FAILED_IN_TRANSACTIONS));
}

INSTANTIATE_TEST_SUITE_P(Connection, ValidationFailedTest, ::testing::Values(FailCase{true, 1}, FailCase{false, 0}));

// Unlike a failed validation, a filtered transaction is counted, both as received and as failed.
TEST_F(TransBaseTest, FilterLogsAndCountsAFailure) {
    LogCapture log(D_DAEMON | D_NLS);
    g_seen.filter = 1;
    EXPECT_EQ(0, CommandDriver<Handler>::run(*stream_, machine_, nullptr));
    EXPECT_EQ(0, g_seen.ran);
    EXPECT_EQ(1, log.count("Filter prevented transaction from executing."));
    EXPECT_EQ(1, count(TransActionCounter::IN_TRANSACTIONS));
    EXPECT_EQ(1, count(TransActionCounter::FAILED_IN_TRANSACTIONS));
}

// do_command does run here, but leaves status 0, and that alone makes the transaction a failed
// one.
TEST_F(TransBaseTest, IncompleteTransactionCountsAsFailed) {
    g_seen.completes = 0;
    EXPECT_EQ(0, CommandDriver<Handler>::run(*stream_, machine_, nullptr));
    EXPECT_EQ(1, count(TransActionCounter::FAILED_IN_TRANSACTIONS));
}

// The handler finishes with status 1, yet run answers 0 because the stream has no connection to go
// on with.
TEST_F(TransBaseTest, ClosedStreamGivesZeroEvenWhenComplete) {
    WqStream none;
    EXPECT_EQ(0, CommandDriver<Handler>::run(none, machine_, nullptr));
    EXPECT_EQ(1, g_seen.ran);
}

// ---- administrator match ---------------------------------------------------------------

class AdminMatchTest : public TransBaseTest {
protected:
    void SetUp() override {
        TransBaseTest::SetUp();
        // A fixed table of names replaces the system's, so the results do not hang on the accounts
        // of the host; -1 stands for an unknown name.
        wq::set_uid_lookup([](const char* name) -> long {
            std::string n(name);
            if (n == "root") return 0;
            if (n == "admin") return 1001;
            if (n == "alice") return 1002;
            return -1;
        });
    }
    void TearDown() override {
        // The lookup is shared by the whole process, so it is put back for the tests that need the
        // system database.
        wq::set_uid_lookup(nullptr);
        TransBaseTest::TearDown();
    }
    // Puts the identity on the stream, then asks a new command whether one of the names has that
    // identity's uid. A null identity stands for a connection without one.
    bool match(std::initializer_list<const char*> names, const PeerIdentity* id) {
        stream_->set_peer_identity(id);
        UserCmd cmd(*stream_, machine_);
        cmd.setUserName("admin");  // what a record claims; never counts
        Vector<String> list;
        for (const char* n : names) list.insert(String(n));
        return cmd.admin_match(&list);
    }
};

TEST_F(AdminMatchTest, MatchesByAuthenticatedUid) {
    PeerIdentity id;
    id.authenticated = true;
    id.method = PeerIdentity::kMunge;
    id.uid = 1001;
    // admin resolves to 1001, the peer's uid, so one fitting name anywhere in the list is enough.
    EXPECT_TRUE(match({"alice", "admin"}, &id));
    EXPECT_FALSE(match({"alice", "nobody-here"}, &id));
    EXPECT_FALSE(match({}, &id));
    id.uid = 1002;  // alice's connection, claiming to be admin
    EXPECT_FALSE(match({"admin"}, &id));
}

TEST_F(AdminMatchTest, UnauthenticatedOrMissingIdentityNeverMatches) {
    PeerIdentity id;
    // The uid would fit admin, so the refusal can only come from the identity not being marked
    // authenticated.
    id.uid = 1001;  // not proved
    EXPECT_FALSE(match({"admin"}, &id));
    EXPECT_FALSE(match({"admin"}, nullptr));
    UserCmd cmd(*stream_, machine_);
    EXPECT_FALSE(cmd.admin_match(nullptr));
}

TEST(AdminLookup, SystemDatabaseKnowsRoot) {
    wq::set_uid_lookup(nullptr);
    EXPECT_EQ(0, wq::lookup_uid("root"));
    // An empty name and an unknown one both give -1, which keeps them apart from root's 0.
    EXPECT_EQ(-1, wq::lookup_uid(""));
    EXPECT_EQ(-1, wq::lookup_uid("no-such-user-wq-test"));
}

// ---- command table and counters ----------------------------------------------------------

TEST(CommandTableTest, RegistersByProgramName) {
    CommandTable table(wq::Program::Negotiator);
    // Given a code alone, the table takes the name from the shared command list and answers 0 for
    // a code this program does not receive.
    EXPECT_EQ(1, table.registerHandler<Handler>(31, wq::SenderRole::User));
    EXPECT_EQ(1, table.registerHandler<Handler>(147, wq::SenderRole::User));
    EXPECT_EQ(1, table.registerHandler<Handler>(21, wq::SenderRole::User));
    EXPECT_EQ(1, table.registerHandler<Handler>(21, wq::SenderRole::User));  // twice, as the manager does
    EXPECT_STREQ("QueryJobs", table.lookup(31)->name.c_str());
    // The entry holds the driver function of the handler's class, so two codes with the same class
    // share one pointer.
    EXPECT_EQ(table.lookup(31)->run, table.lookup(147)->run);
    EXPECT_EQ(&CommandDriver<Handler>::run, table.lookup(21)->run);
    EXPECT_EQ(0, table.registerHandler<Handler>(3, wq::SenderRole::User));    // the manager does not receive JobStart
    EXPECT_EQ(0, table.registerHandler<Handler>(150, wq::SenderRole::User));  // out of range
    EXPECT_EQ(nullptr, table.lookup(3));
    EXPECT_EQ(nullptr, table.lookup(-1));
    EXPECT_EQ(nullptr, table.lookup(150));
    // 31, 147 and 21 make three: registering 21 a second time succeeds but adds no entry, and the
    // refused codes left none.
    EXPECT_EQ(3, table.registered());
    EXPECT_EQ(1, table.registerHandler<Handler>(140, "TestOnly", wq::SenderRole::User));
    EXPECT_STREQ("TestOnly", table.lookup(140)->name.c_str());
}

TEST(CommandTableTest, DifferencesFromTheSharedTableAreListed) {
    using wq::SenderRole;
    // The starter's table, filled completely, is its program's.
    CommandTable full(wq::Program::Starter);
    // Registers just the codes the shared list gives to the starter, so that differences has
    // nothing to report.
    for (int code = 0; code < CommandTable::kSize; ++code)
        if (wq::trans_code_received_by(code, wq::Program::Starter))
            full.registerHandler<Handler>(code, SenderRole::Daemon);
    EXPECT_TRUE(full.differences().empty());
    // Codes no program uses may stand beside it when declared; a code the
    // shared table gives another program may not, nor may a typed name.
    EXPECT_EQ(1, full.registerPrivate<Handler>(44, "TestOnly", SenderRole::User));
    // Code 30 belongs to another program in the shared list, so it cannot be made private here.
    EXPECT_EQ(0, full.registerPrivate<Handler>(30, "GetJobid", SenderRole::User));
    EXPECT_TRUE(full.differences({44}).empty());
    // Without being declared in the call, the private code 44 is itself reported as a difference.
    EXPECT_EQ(full.differences().size(), 1u);
    // The form with a typed name does not check the program or the name, so these two wrong
    // entries get in and it is left to differences to find them.
    full.registerHandler<Handler>(wq::TC_Ping, "Pong", SenderRole::User);
    full.registerHandler<Handler>(wq::TC_GetJobid, "GetJobid", SenderRole::User);
    // Declaring code 30 does not excuse it, because the shared list uses it. The report goes by
    // code, so 30 comes before 75.
    std::vector<String> d = full.differences({44, wq::TC_GetJobid});
    ASSERT_EQ(d.size(), 2u);
    EXPECT_STREQ(d[0].c_str(), "code 30 (GetJobid) is registered but program T does not receive it");
    EXPECT_STREQ(d[1].c_str(), "code 75 is registered as Pong, not Ping");
    // A table with a code missing names it.
    CommandTable part(wq::Program::Kbdd);
    EXPECT_TRUE(part.differences().empty());  // the keyboard daemon receives nothing
    CommandTable master(wq::Program::Master);
    // Only one of the master's codes is registered, so the others are reported as missing,
    // beginning with 15.
    master.registerHandler<Handler>(wq::TC_CMheartbeat, SenderRole::AnyMachine);
    std::vector<String> m = master.differences();
    EXPECT_FALSE(m.empty());
    EXPECT_STREQ(m[0].c_str(), "code 15 (GetScheddListTx) of program M is not registered");
    EXPECT_EQ(master.lookup(wq::TC_CMheartbeat)->role, SenderRole::AnyMachine);
}

TEST(CounterTest, PrintsTheSixLines) {
    // A machine name of its own keeps these counts apart from those of the driver tests.
    WqMachine* m = Machine::get_machine("counter-test.example.org");
    TransActionCounter* c = TransActionCounter::of(m);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(c, TransActionCounter::of(m));
    EXPECT_EQ(nullptr, TransActionCounter::of(nullptr));
    // The validation marker is no machine and has no counter, just like a null pointer.
    EXPECT_EQ(nullptr, TransActionCounter::of(WQ_VALIDATION_FAILED));
    c->reset();
    // Type k is raised k + 1 times, so the six lines show 1 to 6 and a swapped label or counter
    // would be noticed.
    for (int k = 0; k < TransActionCounter::kCountTypes; ++k)
        for (int i = 0; i <= k; ++i) c->incrData(TransActionCounter::countType(k));
    c->incrData(TransActionCounter::countType(6));  // ignored
    EXPECT_STREQ(
        "Total Connections = 1.\nFailed Connections = 2.\nTotal In Transactions = 3.\n"
        "Failed In Transactions = 4.\nTotal Out Transactions = 5.\nFailed Out Transactions = 6.\n",
        c->text().c_str());
    LogCapture log(D_FULLDEBUG);
    c->display(D_FULLDEBUG);
    EXPECT_EQ(1, log.count("Failed Out Transactions = 6."));
}

TEST(HeaderTest, RoundTripsTheHeader) {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    WqStream out(new FileDesc(sv[0])), in(new FileDesc(sv[1]));
    unsigned flag = 0x3200005Au;
    int version = wq::kProtocolVersion;
    // One function both writes and reads the header, so the direction has to be set on each stream
    // before it is called.
    out.encode();
    ASSERT_EQ(1, wq::route_trans_header(out, flag, version));
    // Both ends run in this one thread, so the record must be sent off here; otherwise the read
    // below would wait for it.
    ASSERT_EQ(1, out.endofrecord(true));
    in.decode();
    // Starting from 0, the variables can only match if the header was really read into them.
    unsigned f = 0;
    int v = 0;
    ASSERT_EQ(1, wq::route_trans_header(in, f, v));
    EXPECT_EQ(flag, f);
    EXPECT_EQ(version, v);
    ::shutdown(sv[0], SHUT_RDWR);
    // Leaves the record already read, so that the next header is looked for in a new one; the
    // connection is shut down by now and none comes.
    in.skiprecord();
    EXPECT_EQ(0, wq::route_trans_header(in, f, v));
    EXPECT_EQ(flag, f);  // unchanged by the failed read
}
