// Outbound machine queues against a small peer of the test's own.
#include "trans/MachineQueue.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TransTestUtil.h"
#include "net/Socket.h"
#include "records/Machine.h"
#include "thread/Clock.h"
#include "trans/TransActionCounter.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

using Rec = PingOut::Record;
using Clk = std::chrono::steady_clock;

// The queue settings are static on MachineQueue, so one test's values would reach the next test's
// queues. SetUp therefore sets the common ones before each test, and TearDown puts all of them
// back afterwards. A test that changes a further static setting needs it restored in TearDown as
// well.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The opener runs on a new connection before any transaction is written. The stub talks to
        // the test peer's plain opening.
        MachineQueue::setOpener(&stub_client_open);
        // Retry waits start at 10 ms and stop growing at 80 ms, short enough for tests that sit
        // through several real failures.
        MachineQueue::setRetryBackoff(10, 80);
        MachineQueue::setIdleTime(5000);
        MachineQueue::setSynchronous(false);
        target_ = Machine::get_machine("queue-target.example.org");
        // Counters are kept per machine and the tests share this machine name, so without the
        // reset the exact counts expected below would include earlier tests' traffic.
        TransActionCounter::of(target_)->reset();
    }
    void TearDown() override {
        MachineQueue::setOpener(nullptr);
        // The sender thread bound and the keep-idle switch are changed only by particular tests
        // and not by SetUp, so this is where they are put back for whoever runs next.
        MachineQueue::setSenderThreads(64);
        MachineQueue::setRetryBackoff(1000, 60000);
        MachineQueue::setIdleTime(5000);
        MachineQueue::setSynchronous(false);
        MachineQueue::setKeepIdleSynchronous(false);
    }
    int count(TransActionCounter::countType k) { return TransActionCounter::of(target_)->getData(k); }
    // The new queue starts with one reference, which belongs to the caller. Tests give it back
    // with rel_ref, which ends the queue; nothing here deletes a queue directly.
    static MachineQueue* tcpQueue(int port) { return new MachineQueue("127.0.0.1", port, WQ_STREAM_SOCKET); }

    WqMachine* target_ = nullptr;
};

// Builds 0 to n-1, so 3 gives {0, 1, 2}. Comparing it with what a peer received checks order, loss
// and duplicates in one step.
std::vector<int> iota_values(int n) {
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
    return v;
}

}  // namespace

TEST_F(QueueTest, SendsInOrderOnOneConnectionAndEndsWithEot) {
    auto peer = TestPeer::tcp();
    ASSERT_TRUE(peer);
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(peer->port());
    // The queue takes over each transaction and deletes it when done, so the test keeps no
    // pointer. What happened is read from the shared record, which outlives the pings.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(1, q->enQueue(new PingOut(i, rec), target_));
    ASSERT_TRUE(peer->wait_received(50));
    EXPECT_EQ(iota_values(50), peer->received());
    EXPECT_EQ(1, peer->connections());
    // The peer having a value does not mean the sender has read the answer and run its hooks.
    // Waiting for all 50 deletions settles the counts before they are read.
    ASSERT_TRUE(rec->wait(rec->deleted, 50));
    EXPECT_EQ(50, rec->get(rec->enqueued));
    EXPECT_EQ(50, rec->get(rec->dequeued));
    EXPECT_EQ(0, rec->get(rec->reinits));
    EXPECT_EQ(0x4Bu, peer->flags()[0]);  // code 75, kinds 0
    EXPECT_EQ(50, count(TransActionCounter::OUT_TRANSACTIONS));
    EXPECT_EQ(1, count(TransActionCounter::CONNECTIONS));
    // The idle time is 5000 ms, so the connection is still open here. The end of transmission
    // comes only with the release of the last reference.
    EXPECT_EQ(0, peer->eots());
    q->rel_ref("test");
    EXPECT_TRUE(eventually([&] { return peer->eots() == 1; }));
}

TEST_F(QueueTest, IdleConnectionIsClosedAndANewOneOpened) {
    // With no idle time a connection ends as soon as its queue runs out of work.
    MachineQueue::setIdleTime(0);
    auto peer = TestPeer::tcp();
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(peer->port());
    q->enQueue(new PingOut(1, rec), target_);
    // Waiting for the first end of transmission proves the first connection is finished. Sent
    // earlier, the second ping could still have travelled on it and only one connection would be
    // counted.
    ASSERT_TRUE(eventually([&] { return peer->eots() == 1; }));
    q->enQueue(new PingOut(2, rec), target_);
    ASSERT_TRUE(peer->wait_received(2));
    EXPECT_EQ(2, peer->connections());
    EXPECT_TRUE(eventually([&] { return peer->eots() == 2; }));
    q->rel_ref("test");
}

TEST_F(QueueTest, ConnectionClosedByThePeerIsReplacedWithoutAFailure) {
    auto peer = TestPeer::tcp();
    peer->close_after_each = true;
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(peer->port());
    q->enQueue(new PingOut(1, rec), target_);
    ASSERT_TRUE(peer->wait_received(1));
    // Both waits are needed before the second ping. The peer must really have closed, or the ping
    // could race with the close, and the first transaction must be finished on the sending side
    // too.
    ASSERT_TRUE(eventually([&] { return peer->closed() == 1; }));
    ASSERT_TRUE(rec->wait(rec->deleted, 1));
    q->enQueue(new PingOut(2, rec), target_);
    ASSERT_TRUE(peer->wait_received(2));
    ASSERT_TRUE(rec->wait(rec->deleted, 2));
    // The dead connection is noticed before the second transaction is tried on it, so no exchange
    // fails and reInit is not called.
    EXPECT_EQ(0, rec->get(rec->reinits));
    EXPECT_EQ(2, peer->connections());
    q->rel_ref("test");
}

TEST_F(QueueTest, RetriesWithBackoffAndDeliversOnceAListenerAppears) {
    // With nobody listening on this port every connection attempt fails at first.
    int port = unused_port();
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(port);
    ASSERT_EQ(1, q->enQueue(new PingOut(7, rec), target_));
    ASSERT_TRUE(rec->wait(rec->reinits, 4));
    {
        // The sending thread appends to reinit_times, so the list is read under the record's
        // mutex.
        std::lock_guard<std::mutex> g(rec->m);
        // The waits between attempts grow: 10, 20, 40 ms at least.
        for (size_t i = 1; i < 4; ++i) {
            auto gap =
                std::chrono::duration_cast<std::chrono::milliseconds>(rec->reinit_times[i] - rec->reinit_times[i - 1]);
            // The shift gives the least wait: gap 1 is 10 ms, gap 2 is 20 and gap 3 is 40. Only a
            // lower bound is checked, because a loaded machine can stretch a wait.
            EXPECT_GE(gap.count(), 10 << (i - 1)) << "gap " << i;
        }
    }
    EXPECT_EQ(0, rec->get(rec->dequeued));
    // This is a wait and not a plain read, since the fourth reInit can be on record before the
    // requeue that follows it.
    EXPECT_TRUE(rec->wait(rec->requeues, 4));
    // The peer listens on the very port the queue keeps trying. Waits are capped at 80 ms, so a
    // later attempt soon finds it.
    auto peer = TestPeer::tcp(port);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_received(1));
    EXPECT_EQ(std::vector<int>{7}, peer->received());
    ASSERT_TRUE(rec->wait(rec->deleted, 1));
    // Retries do not repeat the enqueued and dequeued hooks: each runs once for the transaction,
    // however many attempts it takes.
    EXPECT_EQ(1, rec->get(rec->enqueued));
    EXPECT_EQ(1, rec->get(rec->dequeued));
    EXPECT_GE(count(TransActionCounter::FAILED_CONNECTIONS), 4);
    // CONNECTIONS counts attempts, failed ones included. Four failures and the success that
    // follows make 5, one more than FAILED_CONNECTIONS. The deletion has been waited for, so no
    // attempt changes either count between the two reads.
    EXPECT_EQ(count(TransActionCounter::FAILED_CONNECTIONS) + 1, count(TransActionCounter::CONNECTIONS));
    EXPECT_EQ(1, count(TransActionCounter::OUT_TRANSACTIONS));
    q->rel_ref("test");
}

TEST_F(QueueTest, BackoffWaitsOnTheProcessClock) {
    ManualClock clock;
    Clock::install(&clock);
    // First wait and cap are equal, so each retry is due exactly 10000 ms of manual time after the
    // failure before it.
    MachineQueue::setRetryBackoff(10000, 10000);
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(unused_port());
    q->enQueue(new PingOut(1, rec), target_);
    ASSERT_TRUE(rec->wait(rec->reinits, 1));
    // Ten seconds of back-off on a clock that has not moved: no second try.
    EXPECT_EQ(1, rec->get(rec->starts));
    // The queue sets its retry time just after reInit returns: move the
    // clock on until an advance has come after it.
    EXPECT_TRUE(eventually([&] {
        clock.advance_ms(10000);
        return rec->get(rec->reinits) >= 2;
    }));
    // No upper limit is checked: the loop may advance the clock several times before it sees the
    // second reInit, letting further attempts through.
    EXPECT_GE(rec->get(rec->starts), 2);
    // The port still has no listener, so the transaction is withdrawn rather than left to keep
    // retrying.
    q->purge();
    q->rel_ref("test");
    // The installed clock is a local of this test, so it has to be taken out before the test
    // returns, and after the queue that waits on it has been released.
    Clock::install(nullptr);
}

namespace {

// Guards the two variables below, which the hooks write while a queue is sending and the test
// reads from its own thread. They outlive a test, so a test using them clears them first.
std::mutex g_failMutex;
std::vector<std::pair<std::string, int>> g_failures;
int g_otherHookCalls = 0;

void recordFailure(const String& host, int seconds) {
    std::lock_guard<std::mutex> g(g_failMutex);
    // The host text is copied into a std::string, so the list does not depend on how long the
    // caller's String lives.
    g_failures.emplace_back(host.c_str(), seconds);
}

void otherHook(const String&, int) {
    std::lock_guard<std::mutex> g(g_failMutex);
    ++g_otherHookCalls;
}

// Takes the lock itself, so it must not be called with g_failMutex already held: a std::mutex
// cannot be locked twice by one thread.
size_t failuresSeen() {
    std::lock_guard<std::mutex> g(g_failMutex);
    return g_failures.size();
}

}  // namespace

// Each failed exchange tells the queue's failure hook how long the
// exchanges have been failing, by the process clock; the first hook set
// stays.
TEST_F(QueueTest, TheFailureHookHearsHowLongTheDestinationHasFailed) {
    ManualClock clock;
    Clock::install(&clock);
    // A constant wait of one second means each further failure needs the clock to move by at least
    // 1000 ms.
    MachineQueue::setRetryBackoff(1000, 1000);
    {
        std::lock_guard<std::mutex> g(g_failMutex);
        g_failures.clear();
        g_otherHookCalls = 0;
    }
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(unused_port());
    q->setFailureHook(&recordFailure);
    // A second hook is set only to show that it is ignored: its call count has to stay at 0.
    q->setFailureHook(&otherHook);
    q->enQueue(new PingOut(1, rec), target_);
    // The clock is left alone until the first failure is on record, which is why that failure must
    // report 0 seconds.
    ASSERT_TRUE(eventually([&] { return failuresSeen() >= 1; }));
    EXPECT_TRUE(eventually([&] {
        clock.advance_ms(1000);
        return failuresSeen() >= 4;
    }));
    q->purge();
    q->rel_ref("test");
    Clock::install(nullptr);
    // Locked only now, after the polling above has finished with failuresSeen, and held while the
    // list is examined.
    std::lock_guard<std::mutex> g(g_failMutex);
    EXPECT_EQ(g_failures[0], (std::pair<std::string, int>{"127.0.0.1", 0}));
    // The seconds may repeat or jump but not fall, since the polling loop can advance the clock
    // more than once between two failures.
    for (size_t i = 1; i < g_failures.size(); ++i) EXPECT_GE(g_failures[i].second, g_failures[i - 1].second) << i;
    // Four failures have three waits of one second between them, so asking for 2 leaves a second
    // to spare.
    EXPECT_GE(g_failures.back().second, 2);
    EXPECT_EQ(g_otherHookCalls, 0);
}

TEST_F(QueueTest, BackoffIsCapped) {
    // The waits run 5, 10, 10 and so on. The seven waits before the eighth attempt add up to 65
    // ms.
    MachineQueue::setRetryBackoff(5, 10);
    int port = unused_port();
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(port);
    q->enQueue(new PingOut(1, rec), target_);
    // With no cap the seventh attempt would wait 320 ms; capped, all of
    // them fit well inside the time allowed.
    ASSERT_TRUE(rec->wait(rec->reinits, 8, 3000));
    // Nothing will ever listen on this port, so the ping is withdrawn before the queue is
    // released.
    q->purge();
    q->rel_ref("test");
}

TEST_F(QueueTest, ReInitGivingUpDropsTheTransaction) {
    int port = unused_port();
    auto rec = std::make_shared<Rec>();
    // The answer of reInit decides what becomes of a failed transaction: with this one it leaves
    // the queue after a single failure instead of waiting for a retry.
    rec->reinit_answer = OutboundTransAction::REINIT_GIVE_UP;
    MachineQueue* q = tcpQueue(port);
    q->enQueue(new PingOut(1, rec), target_);
    ASSERT_TRUE(rec->wait(rec->deleted, 1));
    EXPECT_EQ(1, rec->get(rec->reinits));
    EXPECT_EQ(1, rec->get(rec->enqueued));
    EXPECT_EQ(1, rec->get(rec->dequeued));
    // Giving up is neither a retry nor a withdrawal. The transaction is dequeued and deleted, but
    // the requeue hook and the cancel hook, which purge and cancel run, both stay silent.
    EXPECT_EQ(0, rec->get(rec->requeues));
    EXPECT_EQ(0, rec->get(rec->cancels));
    EXPECT_EQ(0, q->queued());
    q->rel_ref("test");
}

TEST_F(QueueTest, FailedExchangeIsResentOnANewConnection) {
    auto peer = TestPeer::tcp();
    peer->answer = 0;  // the peer refuses: status 0
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(peer->port());
    q->enQueue(new PingOut(5, rec), target_);
    // The refusal must be seen as a failure before the peer changes its answer, or the first
    // exchange could succeed and nothing would be resent.
    ASSERT_TRUE(rec->wait(rec->reinits, 1));
    peer->answer = 1;
    ASSERT_TRUE(rec->wait(rec->deleted, 1));
    // At least two, not exactly two: more attempts may be refused before the new answer takes
    // effect. A refused value has already reached the peer, so the receiver sees the same value
    // again, here {5, 5} or longer.
    EXPECT_GE(peer->received().size(), 2u);
    EXPECT_GE(peer->connections(), 2);
    EXPECT_EQ(1, rec->get(rec->dequeued));
    EXPECT_GE(count(TransActionCounter::FAILED_OUT_TRANSACTIONS), 1);
    q->rel_ref("test");
}

TEST_F(QueueTest, FailedOpeningIsAFailedConnection) {
    // An opener answering anything but success spoils a connection that TCP itself made. Here it
    // always answers 0, so the transaction is not written.
    MachineQueue::setOpener([](WqStream&, bool) { return 0; });
    auto peer = TestPeer::tcp();
    auto rec = std::make_shared<Rec>();
    // Giving up at once keeps the number of attempts at one, which lets the failed connections be
    // checked exactly.
    rec->reinit_answer = OutboundTransAction::REINIT_GIVE_UP;
    MachineQueue* q = tcpQueue(peer->port());
    q->enQueue(new PingOut(5, rec), target_);
    ASSERT_TRUE(rec->wait(rec->deleted, 1));
    EXPECT_EQ(1, count(TransActionCounter::FAILED_CONNECTIONS));
    EXPECT_TRUE(peer->received().empty());
    q->rel_ref("test");
}

TEST_F(QueueTest, AConnectorMakesTheConnectionsAndNoOpeningFollows) {
    // An opening run after the connector's connection would fail it.
    MachineQueue::setOpener([](WqStream&, bool) { return 0; });
    auto peer = TestPeer::tcp();
    ASSERT_TRUE(peer);
    auto rec = std::make_shared<Rec>();
    // Counted from whichever thread makes the connection, hence atomic. The connector holds a
    // reference to it, so the queue has to be released before this variable goes out of scope.
    std::atomic<int> calls{0};
    MachineQueue* q = tcpQueue(peer->port());
    q->setConnector(
        [&calls](const String& address, int port, const String& local, int timeoutMs, String* why) -> FileDesc* {
            ++calls;
            // A Socket is returned as the FileDesc the queue will use. On failure the reason is
            // left in why and a null pointer reports it.
            Socket* s = Socket::connect_inet(address, port, local, timeoutMs, why);
            if (!s) return nullptr;
            // The connector proves the connection its own way: here with the
            // test peer's opening, on a descriptor of its own.
            WqStream opening(new FileDesc(::dup(s->fd())));
            // The duplicate descriptor names the same socket, so the opening's bytes travel on
            // this connection, yet closing the duplicate when the stream goes leaves the one in s
            // open.
            if (stub_client_open(opening, false) != 1) {
                // On a failed opening nobody else receives the socket, so it has to be deleted
                // here.
                delete s;
                return nullptr;
            }
            return s;
        });
    for (int i = 0; i < 3; ++i) ASSERT_EQ(1, q->enQueue(new PingOut(i, rec), target_));
    ASSERT_TRUE(peer->wait_received(3));
    EXPECT_EQ(iota_values(3), peer->received());
    // The connector is called once per connection and not once per transaction: three pings, one
    // call.
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(1, peer->connections());
    q->rel_ref("test");
}

TEST_F(QueueTest, AConnectorThatMakesNoConnectionIsAFailedConnection) {
    auto peer = TestPeer::tcp();
    auto rec = std::make_shared<Rec>();
    rec->reinit_answer = OutboundTransAction::REINIT_GIVE_UP;
    MachineQueue* q = tcpQueue(peer->port());
    q->setConnector([](const String&, int, const String&, int, String* why) -> FileDesc* {
        *why = "no keys";
        // A null result counts exactly like a refused connection: one failed connection, one
        // reInit, nothing sent to the peer.
        return nullptr;
    });
    q->enQueue(new PingOut(5, rec), target_);
    ASSERT_TRUE(rec->wait(rec->deleted, 1));
    EXPECT_EQ(1, count(TransActionCounter::FAILED_CONNECTIONS));
    EXPECT_EQ(1, rec->get(rec->reinits));
    EXPECT_TRUE(peer->received().empty());
    q->rel_ref("test");
}

TEST_F(QueueTest, PurgeCancelsEverythingQueued) {
    auto peer = TestPeer::tcp();
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(peer->port());
    // Blocking keeps the sender away from the five pings, so the number purge withdraws is exact.
    q->block();
    for (int i = 0; i < 5; ++i) q->enQueue(new PingOut(i, rec), target_);
    EXPECT_EQ(5, q->queued());
    EXPECT_EQ(5, q->purge());
    // These are read without waiting: by the time purge returns it has cancelled, dequeued and
    // deleted everything it withdrew.
    EXPECT_EQ(5, rec->get(rec->cancels));
    EXPECT_EQ(5, rec->get(rec->dequeued));
    EXPECT_EQ(5, rec->get(rec->deleted));
    EXPECT_EQ(0, q->queued());
    q->unblock();
    // The queue stays usable after a purge. The sixth deletion is this ping, and the peer must see
    // it alone, with none of the five withdrawn ones.
    q->enQueue(new PingOut(99, rec), target_);
    ASSERT_TRUE(peer->wait_received(1));
    ASSERT_TRUE(rec->wait(rec->deleted, 6));
    EXPECT_EQ(std::vector<int>{99}, peer->received());
    q->rel_ref("test");
}

TEST_F(QueueTest, CancelAndPurgeOfOneTransaction) {
    auto peer = TestPeer::tcp();
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(peer->port());
    // The block is also what lets the test go on using a, b and c after queueing them: otherwise
    // the sender could send and delete them at any moment.
    q->block();
    auto* a = new PingOut(1, rec);
    auto* b = new PingOut(2, rec);
    auto* c = new PingOut(3, rec);
    for (auto* t : {a, b, c}) q->enQueue(t, target_);
    EXPECT_EQ(q, c->queue());
    EXPECT_EQ("queue-target.example.org", c->getQueueMachineName());
    EXPECT_EQ(1, q->cancel(b));
    // a and b are different objects, so the condition is false and a null pointer is passed.
    // Cancelling null answers 0 and withdraws nothing.
    EXPECT_EQ(0, q->cancel(b == a ? c : nullptr));
    c->purge();  // the transaction's own withdrawal
    // One cancel came from the queue's own cancel of b and one from c withdrawing itself, which
    // leaves only a to be sent.
    EXPECT_EQ(2, rec->get(rec->cancels));
    EXPECT_EQ(1, q->queued());
    q->unblock();
    ASSERT_TRUE(rec->wait(rec->deleted, 3));
    EXPECT_EQ(std::vector<int>{1}, peer->received());
    EXPECT_EQ(3, rec->get(rec->dequeued));
    q->rel_ref("test");
}

TEST_F(QueueTest, BlockHoldsTransactionsUntilUnblocked) {
    auto peer = TestPeer::tcp();
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(peer->port());
    q->blockQueue();
    EXPECT_TRUE(q->blocked());
    for (int i = 0; i < 3; ++i) q->enQueue(new PingOut(i, rec), target_);
    // A drain with no time to wait answers 0 because three transactions are still held. The later
    // drain answers 1 once the queue has emptied.
    EXPECT_EQ(0, q->drain(0));
    EXPECT_EQ(3, q->queued());
    EXPECT_EQ(0, rec->get(rec->starts));
    q->unBlockQueue();
    ASSERT_TRUE(peer->wait_received(3));
    EXPECT_EQ(1, q->drain(5000));
    EXPECT_EQ(iota_values(3), peer->received());
    q->rel_ref("test");
}

TEST_F(QueueTest, EndingQueueDropsWhatIsQueuedOnce) {
    int port = unused_port();
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(port);
    // Blocked, the queue makes no attempt on the dead port, so all three pings are still waiting
    // when the last reference goes.
    q->block();
    for (int i = 0; i < 3; ++i) q->enQueue(new PingOut(i, rec), target_);
    q->rel_ref("test");
    // Checked without waiting: the release itself drops the waiting pings before it returns. Each
    // is dequeued and deleted once, and none is cancelled, unlike after a purge.
    EXPECT_EQ(3, rec->get(rec->dequeued));
    EXPECT_EQ(3, rec->get(rec->deleted));
    EXPECT_EQ(3, rec->get(rec->enqueued));
    EXPECT_EQ(0, rec->get(rec->cancels));
}

TEST_F(QueueTest, UnixPathQueueTracesItsDestination) {
    std::string path = temp_socket_path("stream");
    auto peer = TestPeer::unix_stream(path);
    ASSERT_TRUE(peer);
    auto rec = std::make_shared<Rec>();
    MachineQueue* q;
    {
        // The capture covers only construction and the extra reference. The sends come after its
        // scope, and a new capture is opened for the final release.
        LogCapture log(D_LOCKING);
        q = new MachineQueue(path.c_str(), WQ_STREAM_SOCKET);
        EXPECT_EQ(1, log.count("Machine Queue path " + path + " reference count incremented to 1"));
        // A second count is traced next to the queue's own: it goes up when the queue is made and
        // down again when the queue ends.
        EXPECT_EQ(1, log.count("Transaction reference count incremented to 1"));
        EXPECT_EQ(1, q->refCount());
        EXPECT_EQ(MachineQueue::UNIX_PATH, q->destinationKind());
        // get_ref and rel_ref return the count after the change, and the text passed to them leads
        // the trace line.
        EXPECT_EQ(2, q->get_ref("holder"));
        EXPECT_EQ(1, log.count("holder: Machine Queue path " + path + " reference count incremented to 2"));
        EXPECT_EQ(1, q->rel_ref("holder"));
        EXPECT_EQ(1, log.count("holder: Machine Queue path " + path + " reference count decremented to 1"));
    }
    // A queue to a path accepts transactions without a machine.
    for (int i = 0; i < 3; ++i) q->enQueue(new PingOut(i, rec), nullptr);
    ASSERT_TRUE(peer->wait_received(3));
    EXPECT_EQ(iota_values(3), peer->received());
    LogCapture log(D_LOCKING);
    q->rel_ref("test");
    EXPECT_EQ(1, log.count("Machine Queue path " + path + " reference count decremented to 0"));
    EXPECT_EQ(1, log.count("Transaction reference count decremented to 0"));
    EXPECT_TRUE(eventually([&] { return peer->eots() == 1; }));
}

TEST_F(QueueTest, UnixPathQueueOpensWithTheRealPeerCredentials) {
    MachineQueue::setOpener(nullptr);  // the library's own opening
    std::string path = temp_socket_path("auth");
    auto peer = TestPeer::unix_stream(path, true);
    ASSERT_TRUE(peer);
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = MachineQueue::forPath(path.c_str(), WQ_STREAM_SOCKET);
    ASSERT_EQ(1, q->enQueue(new PingOut(11, rec), nullptr));
    ASSERT_TRUE(peer->wait_received(1));
    // Both ends of the socket are in this process, so the credentials the peer sees must carry the
    // process's own user id.
    EXPECT_EQ(static_cast<long>(::getuid()), peer->peer_uid());
    // Two references exist, the caller's and the registry's. The queue ends, and the end of
    // transmission arrives, only after both this release and dropPath.
    q->rel_ref(nullptr);
    MachineQueue::dropPath(path.c_str(), WQ_STREAM_SOCKET);
    EXPECT_TRUE(eventually([&] { return peer->eots() == 1; }));
}

TEST_F(QueueTest, HostQueueTracesItsPort) {
    LogCapture log(D_LOCKING);
    // Nothing is queued, so the test needs no listener: only the trace and the destination's text
    // are examined, and that text carries the port but not the host.
    MachineQueue* q = tcpQueue(9605);
    EXPECT_EQ(1, log.count("Machine Queue port 9605 reference count incremented to 1"));
    EXPECT_EQ("port 9605", std::string(q->destination().c_str()));
    q->rel_ref("test");
}

struct DgramCase {
    // Becomes the suffix of the generated test's name, so it must be unique among the cases and
    // hold only letters, digits and underscores, as googletest requires.
    const char* name;
    bool unix_path;
};

// Inherits the fixture's settings and reset, so both datagram kinds start from the same state as
// the other tests.
class DatagramQueueTest : public QueueTest, public ::testing::WithParamInterface<DgramCase> {};

TEST_P(DatagramQueueTest, EachTransactionIsOneDatagram) {
    std::string path = temp_socket_path("dgram");
    auto peer = GetParam().unix_path ? TestPeer::unix_dgram(path) : TestPeer::udp();
    ASSERT_TRUE(peer);
    MachineQueue* q = GetParam().unix_path ? new MachineQueue(path.c_str(), WQ_DATAGRAM_SOCKET)
                                           : new MachineQueue("127.0.0.1", peer->port(), WQ_DATAGRAM_SOCKET);
    auto rec = std::make_shared<Rec>();
    // The last two arguments give the ping its socket kind and the number 68, which the peer must
    // find in the flags it reads.
    for (int i = 0; i < 3; ++i) q->enQueue(new PingOut(i, rec, WQ_DATAGRAM_SOCKET, 68), target_);
    ASSERT_TRUE(peer->wait_received(3));
    EXPECT_EQ(iota_values(3), peer->received());
    EXPECT_EQ(68u, peer->flags()[0]);
    ASSERT_TRUE(rec->wait(rec->deleted, 3));
    q->rel_ref("test");
    // Datagrams have no connection to close, so releasing the queue sends no end of transmission
    // that would arrive as one more message.
    EXPECT_EQ(0, peer->eots());
}

INSTANTIATE_TEST_SUITE_P(Kinds, DatagramQueueTest, ::testing::Values(DgramCase{"udp", false}, DgramCase{"unix", true}),
                         [](const ::testing::TestParamInfo<DgramCase>& p) { return std::string(p.param.name); });

TEST_F(QueueTest, LocalQueueRunsInOrderWithoutASocketAndNeverResends) {
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = new LocalMachineQueue("local-test");
    EXPECT_EQ(MachineQueue::LOCAL_QUEUE, q->destinationKind());
    for (int i = 0; i < 20; ++i) {
        auto* t = new PingOut(i, rec);
        // The status has to be set before enQueue, since afterwards the sender may already have
        // run and deleted the ping. A status of 0 marks it failed, which on a socket queue would
        // lead to reInit.
        if (i == 3) t->setStatus(0);
        q->enQueue(t, nullptr);
    }
    ASSERT_TRUE(rec->wait(rec->deleted, 20));
    {
        std::lock_guard<std::mutex> g(rec->m);
        // Value 3 appears once and in its place: a local queue takes a failed transaction off like
        // any other and moves on.
        EXPECT_EQ(iota_values(20), rec->ran);
    }
    EXPECT_EQ(0, rec->get(rec->reinits));
    EXPECT_EQ(20, rec->get(rec->dequeued));
    q->rel_ref("test");
}

TEST_F(QueueTest, SynchronousModeSendsOnTheCallersThread) {
    // Set before the queue is made, so its very first enQueue already sends on the calling thread.
    MachineQueue::setSynchronous(true);
    auto peer = TestPeer::tcp();
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(peer->port());
    EXPECT_TRUE(q->isSynchronous());
    ASSERT_EQ(1, q->enQueue(new PingOut(1, rec), target_));
    // Sent, answered and released before enQueue returned.
    EXPECT_EQ(1, rec->get(rec->deleted));
    EXPECT_EQ(std::vector<int>{1}, peer->received());
    // No thread keeps the connection: it ended with the queue's work.
    EXPECT_TRUE(eventually([&] { return peer->eots() == 1; }));
    q->rel_ref("test");
}

TEST_F(QueueTest, SynchronousModeKeepsAFailedTransactionForDrain) {
    MachineQueue::setSynchronous(true);
    int port = unused_port();
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(port);
    // enQueue answers 1 although the exchange fails: the result says the transaction was accepted,
    // not that it was delivered.
    ASSERT_EQ(1, q->enQueue(new PingOut(4, rec), target_));
    // One attempt was made inside enQueue. With no sender thread behind the queue, further
    // attempts happen on the caller's thread, during drain.
    EXPECT_EQ(1, rec->get(rec->reinits));
    EXPECT_EQ(1, q->queued());
    // The first retry is due after about 10 ms, so 30 ms leaves room for attempts that fail, and
    // drain answers 0 when its time is up with the ping still queued.
    EXPECT_EQ(0, q->drain(30));  // still nobody there
    auto peer = TestPeer::tcp(port);
    ASSERT_TRUE(peer);
    EXPECT_EQ(1, q->drain(5000));
    EXPECT_EQ(std::vector<int>{4}, peer->received());
    EXPECT_EQ(1, rec->get(rec->dequeued));
    q->rel_ref("test");
}

namespace {

// A synchronous queue that keeps its connection, to a peer of its own.
void keptSynchronousQueue(std::unique_ptr<TestPeer>& peer, std::shared_ptr<Rec>& rec, MachineQueue*& q) {
    // Both switches are static and stay on after this helper returns, until TearDown clears them.
    MachineQueue::setSynchronous(true);
    MachineQueue::setKeepIdleSynchronous(true);
    peer = TestPeer::tcp();
    // A failed ASSERT returns from this helper only, and needs it to be void. That is why results
    // go out by reference and callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(peer);
    rec = std::make_shared<Rec>();
    q = new MachineQueue("127.0.0.1", peer->port(), WQ_STREAM_SOCKET);
}

}  // namespace

// Kept for the idle time, a synchronous queue's connection serves every
// transaction of a burst; it ends once idle, by the sweep or at its next use.
TEST_F(QueueTest, KeptSynchronousConnectionServesABurstAndEndsOnceIdle) {
    ManualClock clock;
    Clock::install(&clock);
    std::unique_ptr<TestPeer> peer;
    std::shared_ptr<Rec> rec;
    MachineQueue* q = nullptr;
    ASSERT_NO_FATAL_FAILURE(keptSynchronousQueue(peer, rec, q));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(1, q->enQueue(new PingOut(i, rec), target_));
    EXPECT_EQ(iota_values(3), peer->received());
    EXPECT_EQ(1, peer->connections());
    // SetUp's idle time is 5000 ms. At 4999 the sweep must leave the connection open, and one
    // millisecond later it must end it.
    clock.advance_ms(4999);
    MachineQueue::closeIdleConnections();
    EXPECT_EQ(0, peer->eots());
    clock.advance_ms(1);
    MachineQueue::closeIdleConnections();
    EXPECT_TRUE(eventually([&] { return peer->eots() == 1; }));
    // Idle past its time with no sweep: the next use ends it first.
    ASSERT_EQ(1, q->enQueue(new PingOut(3, rec), target_));
    // The wait is up but no sweep runs, so the next enQueue finds the stale connection, ends it
    // and opens another.
    clock.advance_ms(5000);
    ASSERT_EQ(1, q->enQueue(new PingOut(4, rec), target_));
    EXPECT_EQ(iota_values(5), peer->received());
    // One connection for the burst, one for value 3 and one for value 4. Two have ended so far,
    // and the release below ends the third.
    EXPECT_EQ(3, peer->connections());
    EXPECT_TRUE(eventually([&] { return peer->eots() == 2; }));
    // Replacing a connection that went idle is not a failure, so no transaction passed through
    // reInit.
    EXPECT_EQ(0, rec->get(rec->reinits));
    q->rel_ref("test");
    EXPECT_TRUE(eventually([&] { return peer->eots() == 3; }));
    Clock::install(nullptr);
}

// A child of fork opens a connection of its own and never writes on, or
// ends, the one its parent keeps.
TEST_F(QueueTest, AChildOfForkLeavesItsParentsKeptConnectionAlone) {
    std::unique_ptr<TestPeer> peer;
    std::shared_ptr<Rec> rec;
    MachineQueue* q = nullptr;
    ASSERT_NO_FATAL_FAILURE(keptSynchronousQueue(peer, rec, q));
    ASSERT_EQ(1, q->enQueue(new PingOut(1, rec), target_));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Only the thread that called fork exists in the child. The queue works there because a
    // synchronous one sends on the caller's thread.
    if (child == 0) {
        ::alarm(10);
        // The child's copy of the queue still has the parent's descriptor, which leads to the same
        // socket. Writing on it would mix two processes' bytes in one stream, so this ping must
        // open a second connection.
        q->enQueue(new PingOut(2, std::make_shared<Rec>()), target_);
        // The sweep must not touch the inherited connection either. The _exit that follows skips
        // destructors and the rest of the test run, which belong to the parent.
        MachineQueue::closeIdleConnections();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // If the child hangs, its alarm kills it by signal, so WIFEXITED is false and the test fails
    // instead of waiting for ever.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(peer->wait_received(2));
    EXPECT_EQ(2, peer->connections());
    // The child's connection closes with its process, without an end of transmission. A count
    // above 0 would mean that the parent's had been ended.
    EXPECT_EQ(0, peer->eots());
    // The parent's connection still carries its transactions.
    ASSERT_EQ(1, q->enQueue(new PingOut(3, rec), target_));
    ASSERT_TRUE(peer->wait_received(3));
    // Still two: the parent's third value went over its first connection, which the child left
    // intact.
    EXPECT_EQ(2, peer->connections());
    q->rel_ref("test");
    EXPECT_TRUE(eventually([&] { return peer->eots() == 1; }));
}

TEST_F(QueueTest, RegistryGivesOneQueuePerDestination) {
    auto peer = TestPeer::tcp();
    MachineQueue* a = MachineQueue::forTarget("127.0.0.1", peer->port(), WQ_STREAM_SOCKET);
    MachineQueue* b = MachineQueue::forTarget("127.0.0.1", peer->port(), WQ_STREAM_SOCKET);
    // The socket kind is part of a destination's identity, so the same host and port give a second
    // queue for datagrams.
    MachineQueue* d = MachineQueue::forTarget("127.0.0.1", peer->port(), WQ_DATAGRAM_SOCKET);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, d);
    EXPECT_EQ(3, a->refCount());  // the registry's and two callers'
    // An empty host and a port above 65535 are turned down with a null pointer.
    EXPECT_EQ(nullptr, MachineQueue::forTarget("", 1, WQ_STREAM_SOCKET));
    EXPECT_EQ(nullptr, MachineQueue::forTarget("127.0.0.1", 70000, WQ_STREAM_SOCKET));
    b->rel_ref(nullptr);
    d->rel_ref(nullptr);
    auto rec = std::make_shared<Rec>();
    // sendTo finds the registered queue by destination, so the caller holds no queue pointer. All
    // four pings share the one connection.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(1, MachineQueue::sendTo("127.0.0.1", peer->port(), WQ_STREAM_SOCKET, new PingOut(i, rec), target_));
    ASSERT_TRUE(peer->wait_received(4));
    EXPECT_EQ(1, peer->connections());
    // The order is the caller's reference first, then the registry's through dropTarget. The
    // connection ends once neither is left.
    a->rel_ref(nullptr);
    MachineQueue::dropTarget("127.0.0.1", peer->port(), WQ_STREAM_SOCKET);
    EXPECT_TRUE(eventually([&] { return peer->eots() == 1; }));
    std::string path = temp_socket_path("reg");
    MachineQueue* p = MachineQueue::forPath(path.c_str(), WQ_STREAM_SOCKET);
    EXPECT_EQ(p, MachineQueue::forPath(path.c_str(), WQ_STREAM_SOCKET));
    // Each forPath call added a reference, the one inside the EXPECT_EQ included, so two are given
    // back.
    p->rel_ref(nullptr);
    p->rel_ref(nullptr);
    // The datagram queue and the path queue were not dropped one by one, so the registry still has
    // them at this point.
    MachineQueue::shutdownAll();
}

TEST_F(QueueTest, ConcurrentSendersEachDeliveredOnce) {
    auto peer = TestPeer::tcp();
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(peer->port());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The thread number is captured by value because the loop variable changes. Values are
            // unique, since i stays below 1000: thread 2 sends 2000 to 2049.
            for (int i = 0; i < 50; ++i) q->enQueue(new PingOut(t * 1000 + i, rec), target_);
        });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(peer->wait_received(200));
    ASSERT_TRUE(rec->wait(rec->deleted, 200));
    auto got = peer->received();
    // Order between the threads is not fixed, so the values are sorted first. Equal neighbours
    // would then reveal a double delivery.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got.end(), std::adjacent_find(got.begin(), got.end()));
    EXPECT_EQ(200, rec->get(rec->enqueued));
    EXPECT_EQ(200, rec->get(rec->dequeued));
    q->rel_ref("test");
}

// ---- lanes -----------------------------------------------------------------------------

namespace {

// What the exchanges of keyed transactions did: each start and end in the
// order they happened, how many ran at once, and any overlap within a key.
struct LaneLog {
    // Guards every field below, as exchanges on several lanes write them at once.
    std::mutex m;
    std::vector<std::pair<std::string, int>> starts;  // (key, value) as started
    std::vector<std::string> events;                  // "+v" and "-v"
    // How many exchanges of each key are running now; more than 1 means that two of the same key
    // overlap.
    std::map<std::string, int> active;
    // The number of exchanges running now, the highest it has been, and how many started while
    // another of their key was running.
    int running = 0, most = 0, overlaps = 0;
    // Gives one key's values in the order their exchanges started. A resent value appears once for
    // each attempt.
    std::vector<int> values_of(const std::string& key) {
        std::lock_guard<std::mutex> g(m);
        std::vector<int> v;
        for (auto& s : starts)
            if (s.first == key) v.push_back(s.second);
        return v;
    }
};

// A ping with an order key; `fail_first` makes its first exchange fail
// before anything is written.
class KeyedPing : public PingOut {
public:
    KeyedPing(int value, std::string key, std::shared_ptr<Rec> rec, std::shared_ptr<LaneLog> log,
              bool fail_first = false)
        : PingOut(value, std::move(rec)), key_(std::move(key)), log_(std::move(log)), fail_first_(fail_first) {}
    // Transactions with the same key go one after another. An empty key means the transaction runs
    // alone, between all before it and all after it.
    String orderKey() const override { return String(key_.c_str()); }
    void do_command() override {
        {
            // The lock covers only the bookkeeping and is let go before the exchange. Held
            // throughout, it would make the exchanges take turns and no parallel run could be
            // seen.
            std::lock_guard<std::mutex> g(log_->m);
            log_->starts.emplace_back(key_, value_);
            log_->events.push_back("+" + std::to_string(value_));
            // The test uses the count before the increment: a key's first start finds 0 and is no
            // overlap, while a start that finds 1 is counted.
            if (log_->active[key_]++ > 0) ++log_->overlaps;
            log_->most = std::max(log_->most, ++log_->running);
        }
        if (fail_first_) {
            // Cleared before failing, so the resend goes through the real exchange. Status 0 is
            // what tells the queue that this attempt failed.
            fail_first_ = false;
            status_ = 0;
        } else {
            PingOut::do_command();
        }
        std::lock_guard<std::mutex> g(log_->m);
        --log_->active[key_];
        --log_->running;
        // The end is logged before do_command returns, and so before the queue can act on the
        // result. A later start that depends on this one cannot come ahead of it in the log.
        log_->events.push_back("-" + std::to_string(value_));
    }

private:
    std::string key_;
    std::shared_ptr<LaneLog> log_;
    bool fail_first_;
};

// A peer answering each exchange after `delay_ms`, the record and log its
// keyed pings keep, and queues to it.
struct LaneBench {
    explicit LaneBench(int delay_ms) {
        // Members are initialised before this body runs, so peer is already set, or null if it
        // could not be made. Tests check it before asking for a queue.
        if (peer) peer->delay_ms = delay_ms;
    }
    // A queue to the peer, of `lanes` lanes (0: the queue's own number).
    MachineQueue* queue(int lanes = 0) const {
        auto* q = new MachineQueue("127.0.0.1", peer->port(), WQ_STREAM_SOCKET);
        // The lanes are set before the queue is handed out, so before any transaction is waiting
        // in it.
        if (lanes) q->setLanes(lanes);
        return q;
    }
    // The ping belongs to the queue once queued. It shares the bench's record and log, so both
    // remain readable after it is deleted.
    KeyedPing* ping(int value, std::string key, bool fail_first = false) const {
        return new KeyedPing(value, std::move(key), rec, log, fail_first);
    }
    // Each exchange's start ("+v") and end ("-v"), in the order they happened.
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> g(log->m);
        return log->events;
    }

    std::unique_ptr<TestPeer> peer = TestPeer::tcp();
    std::shared_ptr<Rec> rec = std::make_shared<Rec>();
    std::shared_ptr<LaneLog> log = std::make_shared<LaneLog>();
};

}  // namespace

// A table of lane counts: one lane is strictly serial; several let the keys
// pass each other while each key keeps its order and never overlaps itself.
TEST_F(QueueTest, LanesKeepEachKeyInOrderAndLetKeysPassEachOther) {
    struct Case {
        int lanes;
        bool parallel;
    };
    for (const Case c : {Case{1, false}, Case{4, true}}) {
        SCOPED_TRACE(c.lanes);
        // The peer takes 20 ms for each answer, long enough for exchanges on different lanes to
        // overlap visibly.
        LaneBench b(20);
        ASSERT_TRUE(b.peer);
        MachineQueue* q = b.queue(c.lanes);
        // More keys than wait before another lane opens.
        const char* keys[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
        // The keys take turns: value 9 has 9 % 8 = 1 and goes to "b". Each key ends up with four
        // values, for example 2, 10, 18 and 26 for "c".
        for (int i = 0; i < 32; ++i) q->enQueue(b.ping(i, keys[i % 8]), target_);
        ASSERT_TRUE(b.rec->wait(b.rec->deleted, 32));
        EXPECT_EQ(32u, b.peer->received().size());
        EXPECT_EQ(0, b.log->overlaps);
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ((std::vector<int>{k, k + 8, k + 16, k + 24}), b.log->values_of(keys[k])) << keys[k];
        if (c.parallel) {
            // Each lane has a connection of its own, so parallel work shows both as overlapping
            // exchanges and as more than one connection. The lane count limits it to 4.
            EXPECT_GT(b.log->most, 1);
            EXPECT_LE(b.log->most, 4);
            EXPECT_GT(b.peer->connections(), 1);
        } else {
            EXPECT_EQ(1, b.log->most);
            EXPECT_EQ(1, b.peer->connections());
        }
        EXPECT_EQ(32, b.rec->get(b.rec->dequeued));
        q->rel_ref("test");
        // Each lane ends its own connection properly when the queue goes, so there are as many
        // ends of transmission as connections.
        EXPECT_TRUE(eventually([&] { return b.peer->eots() == b.peer->connections(); }));
    }
}

TEST_F(QueueTest, ATransactionWithoutAKeyIsSentAloneInItsPlace) {
    LaneBench b(10);
    ASSERT_TRUE(b.peer);
    MachineQueue* q = b.queue(4);
    // All five must be waiting before any is sent. Otherwise the first ones could finish before
    // the unkeyed one arrived, and its place would not be tested.
    q->block();
    q->enQueue(b.ping(0, "a"), target_);
    q->enQueue(b.ping(1, "b"), target_);
    q->enQueue(b.ping(2, ""), target_);
    q->enQueue(b.ping(3, "c"), target_);
    q->enQueue(b.ping(4, "d"), target_);
    q->unblock();
    ASSERT_TRUE(b.rec->wait(b.rec->deleted, 5));
    const std::vector<std::string> ev = b.events();
    // Gives an event's position in the log. One valid log is +0 +1 -0 -1 +2 -2 +3 +4 -3 -4. An
    // event that is missing gets the position past the end.
    auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
    // Both before it ended before it started; none after started before it ended.
    EXPECT_LT(at("-0"), at("+2"));
    EXPECT_LT(at("-1"), at("+2"));
    // Start and end stand next to each other, so nothing else started or ended while the unkeyed
    // one ran.
    EXPECT_EQ(at("+2") + 1, at("-2"));
    EXPECT_LT(at("-2"), at("+3"));
    EXPECT_LT(at("-2"), at("+4"));
    q->rel_ref("test");
}

TEST_F(QueueTest, AFailedKeyedTransactionIsResentBeforeTheRestOfItsKey) {
    LaneBench b(5);
    ASSERT_TRUE(b.peer);
    MachineQueue* q = b.queue(4);
    q->block();
    q->enQueue(b.ping(0, "a", true), target_);
    // Odd values go to "b" and even ones to "a", behind the ping whose first exchange fails.
    for (int i = 1; i < 8; ++i) q->enQueue(b.ping(i, i % 2 ? "b" : "a"), target_);
    q->unblock();
    ASSERT_TRUE(b.rec->wait(b.rec->deleted, 8));
    EXPECT_EQ(1, b.rec->get(b.rec->reinits));
    EXPECT_EQ(1, b.rec->get(b.rec->requeues));
    // Value 0 stands twice, for the failed attempt and the resend, and both come before 2: the
    // rest of the key waits until its failed transaction has gone through.
    EXPECT_EQ((std::vector<int>{0, 0, 2, 4, 6}), b.log->values_of("a"));
    EXPECT_EQ((std::vector<int>{1, 3, 5, 7}), b.log->values_of("b"));
    EXPECT_EQ(0, b.log->overlaps);
    EXPECT_EQ(8, b.rec->get(b.rec->dequeued));
    q->rel_ref("test");
}

TEST_F(QueueTest, PurgeWithdrawsFromEveryLane) {
    LaneBench b(50);
    ASSERT_TRUE(b.peer);
    MachineQueue* q = b.queue(3);
    for (int i = 0; i < 12; ++i) q->enQueue(b.ping(i, std::to_string(i % 6)), target_);
    // Once the peer has a value the lanes are at work, so the purge meets finished, running and
    // waiting transactions together.
    ASSERT_TRUE(eventually([&] { return b.peer->received().size() >= 1; }));
    const int withdrawn = q->purge();
    ASSERT_TRUE(b.rec->wait(b.rec->deleted, 12));
    // How many are withdrawn depends on timing, so it is compared with the cancel count instead of
    // a fixed number. The exchanges already running finish normally, and all 12 are dequeued
    // either way.
    EXPECT_EQ(withdrawn, b.rec->get(b.rec->cancels));
    EXPECT_EQ(12, b.rec->get(b.rec->dequeued));
    EXPECT_EQ(1, q->drain(1000));
    q->rel_ref("test");
}

TEST_F(QueueTest, AKeyKeptByABusyLaneIsSentWhileAnEarlierLaneWaits) {
    LaneBench b(10);
    ASSERT_TRUE(b.peer);
    MachineQueue* q = b.queue(4);
    const char* keys[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (int i = 0; i < 32; ++i) q->enQueue(b.ping(i, keys[i % 8]), target_);
    ASSERT_TRUE(b.rec->wait(b.rec->deleted, 32));
    // Confirms that the burst opened more than one lane, without which the second part would prove
    // nothing.
    EXPECT_GT(b.peer->connections(), 1);
    // Each key again, one at a time: each goes at once, whichever lane
    // kept it, though the first lane waits for work (the idle time is 5 s).
    for (int k = 0; k < 8; ++k) {
        const auto t0 = Clk::now();
        q->enQueue(b.ping(100 + k, keys[k]), target_);
        // The burst left 32 deletions, so key k brings the count to 33 + k. The limit of 2000 ms
        // is below the 5000 ms idle time, so a ping held up until an idle lane gave up would be
        // too late.
        ASSERT_TRUE(b.rec->wait(b.rec->deleted, 33 + k, 2000)) << keys[k];
        EXPECT_LT(Clk::now() - t0, std::chrono::milliseconds(2000));
    }
    q->rel_ref("test");
}

// ---- the shared sender threads ---------------------------------------------------------

// Many destinations, a pool bounded below their number: every queue's
// work is sent, each key in order and never overlapping itself, and no
// more exchanges run at once than the pool has threads.
TEST_F(QueueTest, ManyQueuesShareTheBoundedPoolAndKeepEachKeysOrder) {
    for (const int bound : {1, 3}) {
        SCOPED_TRACE(bound);
        // The bound holds for the whole process. TearDown raises it again for later tests.
        MachineQueue::setSenderThreads(bound);
        LaneBench b(2);
        ASSERT_TRUE(b.peer);
        constexpr int kQueues = 24, kEach = 4;
        std::vector<MachineQueue*> queues;
        std::vector<std::string> names;
        for (int i = 0; i < kQueues; ++i) {
            names.push_back(std::string(1, 'q') + std::to_string(i));
            queues.push_back(b.queue(2));
        }
        // The outer loop goes by round, so the queues' work arrives interleaved instead of one
        // queue at a time. Queue 5 gets 20, 21, 22 and 23, each in a different round.
        for (int n = 0; n < kEach; ++n)
            for (int i = 0; i < kQueues; ++i)
                queues[static_cast<size_t>(i)]->enQueue(b.ping(i * kEach + n, names[static_cast<size_t>(i)]), target_);
        ASSERT_TRUE(b.rec->wait(b.rec->deleted, kQueues * kEach));
        EXPECT_EQ(static_cast<size_t>(kQueues * kEach), b.peer->received().size());
        EXPECT_EQ(0, b.log->overlaps);
        // All queues write to one log, so the highest count of running exchanges covers the whole
        // pool and not a single queue.
        EXPECT_LE(b.log->most, bound);
        EXPECT_LE(MachineQueue::senderThreads(), bound);
        for (int i = 0; i < kQueues; ++i) {
            std::vector<int> want;
            for (int n = 0; n < kEach; ++n) want.push_back(i * kEach + n);
            EXPECT_EQ(want, b.log->values_of(names[static_cast<size_t>(i)])) << i;
        }
        for (MachineQueue* q : queues) q->rel_ref("test");
        EXPECT_TRUE(eventually([&] { return b.peer->eots() == b.peer->connections(); }));
    }
}

// With fewer threads than lanes the one without a key still goes alone in
// its place, and what one queue waits for does not hold the others up.
TEST_F(QueueTest, AFullPoolKeepsAnUnkeyedTransactionsPlace) {
    for (const int bound : {1, 2}) {
        SCOPED_TRACE(bound);
        MachineQueue::setSenderThreads(bound);
        LaneBench b(5);
        ASSERT_TRUE(b.peer);
        // Keeps the queue's own number of lanes, to meet a pool of one or two threads.
        MachineQueue* q = b.queue();
        MachineQueue* other = b.queue(4);
        q->block();
        // Positions 2 and 5 have no key and divide the rest into groups: 0 and 1, then 3 and 4,
        // then 6. The "a" at 6 must wait behind both although its key was used first.
        const char* keys[] = {"a", "b", "", "c", "d", "", "a"};
        for (int i = 0; i < 7; ++i) q->enQueue(b.ping(i, keys[i]), target_);
        // The second queue is not blocked, so its work can proceed while the first queue's pings
        // are held.
        for (int i = 0; i < 4; ++i) other->enQueue(b.ping(10 + i, "x"), target_);
        q->unblock();
        ASSERT_TRUE(b.rec->wait(b.rec->deleted, 11));
        const std::vector<std::string> ev = b.events();
        // Gives the log positions of a value's start and end as a pair, so first is the start and
        // second the end.
        auto at = [&](int v) {
            auto pos = [&](char sign) {
                std::string e(1, sign);
                e += std::to_string(v);
                return std::find(ev.begin(), ev.end(), e) - ev.begin();
            };
            return std::make_pair(pos('+'), pos('-'));
        };
        // Each unkeyed one starts after all before it ended and ends
        // before any after it starts.
        for (const int lone : {2, 5})
            for (int i = 0; i < 7; ++i) {
                // For the unkeyed value 2, values 0 and 1 must end before it starts, and 3 to 6
                // must start after it ends.
                if (i < lone) {
                    EXPECT_LT(at(i).second, at(lone).first) << i << " before " << lone;
                } else if (i > lone) {
                    EXPECT_LT(at(lone).second, at(i).first) << lone << " before " << i;
                }
            }
        EXPECT_EQ((std::vector<int>{10, 11, 12, 13}), b.log->values_of("x"));
        EXPECT_EQ(11u, b.peer->received().size());
        q->rel_ref("test");
        other->rel_ref("test");
    }
}

namespace {

// Gives the queue's last reference back from its own dequeued hook, on the
// sending thread.
class ReleasingPing : public PingOut {
public:
    ReleasingPing(int value, std::shared_ptr<Rec> rec, MachineQueue* q) : PingOut(value, std::move(rec)), q_(q) {}
    void dequeued() override {
        // The base hook runs first, so the record is complete before the queue's last reference
        // goes. Nothing may use the queue through q_ after the release.
        PingOut::dequeued();
        q_->rel_ref("hook");
    }

private:
    // A plain pointer that adds no reference: the ping gives back the one the test received from
    // the constructor.
    MachineQueue* q_;
};

}  // namespace

// A queue released while its exchange runs ends after it (the exchange
// answered, the end of transmission sent); released from a hook on the
// sender, the sender ends it, and the pool goes on serving other queues.
TEST_F(QueueTest, AQueueEndsAfterItsExchangesWhereverItIsReleased) {
    // With a single thread, a queue that failed to end itself cleanly on the sender would stop the
    // whole pool, and the last ping would not arrive.
    MachineQueue::setSenderThreads(1);
    auto peer = TestPeer::tcp();
    ASSERT_TRUE(peer);
    peer->delay_ms = 20;
    auto rec = std::make_shared<Rec>();
    MachineQueue* q = tcpQueue(peer->port());
    q->enQueue(new PingOut(1, rec), target_);
    // The release has to come while the exchange is running. The peer's 20 ms delay keeps it
    // running after the start is seen.
    ASSERT_TRUE(eventually([&] { return rec->get(rec->starts) >= 1; }));
    q->rel_ref("test");
    // Read without waiting: the release returns only after the running exchange has been answered
    // and its transaction deleted.
    EXPECT_EQ(1, rec->get(rec->deleted));
    EXPECT_EQ(std::vector<int>{1}, peer->received());
    EXPECT_TRUE(eventually([&] { return peer->eots() == 1; }));

    MachineQueue* selfEnding = tcpQueue(peer->port());
    // The test's only reference passes to the ping, so there is no rel_ref for this queue here and
    // the pointer is not used again.
    selfEnding->enQueue(new ReleasingPing(2, rec, selfEnding), target_);
    ASSERT_TRUE(rec->wait(rec->deleted, 2));
    EXPECT_TRUE(eventually([&] { return peer->eots() == 2; }));
    MachineQueue* after = tcpQueue(peer->port());
    // A fresh queue on the same single thread shows that the thread survived ending the queue it
    // was serving.
    after->enQueue(new PingOut(3, rec), target_);
    ASSERT_TRUE(rec->wait(rec->deleted, 3));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), peer->received());
    after->rel_ref("test");
}
