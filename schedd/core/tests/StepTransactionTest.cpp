// Outbound step transactions on a step's list of active transactions (the
// queue's hooks list and unlist them; a purge withdraws them all) and the
// machine step queues under concurrent use.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "core/KxDaemon.h"
#include "core/ScheddMachine.h"
#include "core/ScheddStep.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "trans/MachineQueue.h"

namespace {

struct TxCounters {
    std::atomic<int> ran{0};
    std::atomic<int> cancels{0};
    std::atomic<int> destroyed{0};
};

class TestStepTx : public OutboundStepTransAction {
public:
    TestStepTx(ScheddStep* s, TxCounters& c)
        : OutboundStepTransAction(17, WQ_STREAM_SOCKET, s, REQUEUE_UNBOUNDED), c_(c) {}
    ~TestStepTx() override { ++c_.destroyed; }
    void do_command() override {
        ++c_.ran;
        status_ = 1;
    }
    void cancel_requeue() override { ++c_.cancels; }

private:
    TxCounters& c_;
};

class StepTransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        KxDaemon::installAllocators();
        step = new Step;
        step->get_ref("test");
        step->setId("host.tx.3.0");
        ss = new ScheddStep(step);
        ss->get_stepRef("test");
        queue = new LocalMachineQueue("steptx");
    }
    void TearDown() override {
        if (queue) queue->rel_ref("test");
        EXPECT_EQ(ss->rel_stepRef("test"), 0);
        step->rel_ref("test");
    }

    Step* step = nullptr;
    ScheddStep* ss = nullptr;
    MachineQueue* queue = nullptr;
    TxCounters counters;
};

TEST_F(StepTransactionTest, ATransactionIsListedWhileQueuedAndUnlistedWhenSent) {
    queue->block();
    auto* tx = new TestStepTx(ss, counters);
    EXPECT_EQ(ss->stepRefCount(), 2);
    ASSERT_EQ(queue->enQueue(tx, nullptr), 1);
    EXPECT_EQ(ss->activeTransactionCount(), 1);
    // The queue's reference and the list's.
    EXPECT_EQ(tx->display_ref(), 2);

    queue->unblock();
    ASSERT_TRUE(eventually([&] { return counters.destroyed.load() == 1; }));
    EXPECT_EQ(counters.ran.load(), 1);
    EXPECT_EQ(counters.cancels.load(), 0);
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    // The transaction's step reference went with it.
    EXPECT_EQ(ss->stepRefCount(), 1);
}

TEST_F(StepTransactionTest, APurgeWithdrawsEveryListedTransactionUnsent) {
    LogCapture log(D_LOCKING);
    queue->block();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(queue->enQueue(new TestStepTx(ss, counters), nullptr), 1);
    EXPECT_EQ(ss->activeTransactionCount(), 2);
    EXPECT_EQ(ss->stepRefCount(), 3);

    ss->purgeTransActions();
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    ASSERT_TRUE(eventually([&] { return counters.destroyed.load() == 2; }));
    EXPECT_EQ(counters.cancels.load(), 2);
    EXPECT_EQ(counters.ran.load(), 0);
    EXPECT_EQ(ss->stepRefCount(), 1);
    EXPECT_EQ(log.count("void ScheddStep::purgeTransActions(): Transaction reference count decremented to"), 2);
    // The dequeued hooks that ran during the purge found nothing to release.
    EXPECT_EQ(log.count("void ScheddStep::dequeued(OutboundTransAction*): Transaction reference count"), 0);
    EXPECT_EQ(queue->queued(), 0);
}

TEST_F(StepTransactionTest, APurgeOfAnEmptyListOnlyTracesItsLock) {
    // The list is made by the first transaction listed; once emptied it
    // stays, and a purge takes its lock and finds nothing.
    queue->block();
    ASSERT_EQ(queue->enQueue(new TestStepTx(ss, counters), nullptr), 1);
    queue->unblock();
    ASSERT_TRUE(eventually([&] { return counters.destroyed.load() == 1; }));
    ASSERT_EQ(ss->activeTransactionCount(), 0);

    LogCapture log(D_ALWAYS | D_LOCKING);
    ss->purgeTransActions();
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("void ScheddStep::purgeTransActions(): Attempting to get activeTransactions lock"),
              std::string::npos);
    EXPECT_NE(lines[1].find("Got activeTransactions lock"), std::string::npos);
    EXPECT_NE(lines[2].find("Releasing activeTransactions lock"), std::string::npos);
}

TEST_F(StepTransactionTest, AStepThatNeverListedATransactionTakesNoListLock) {
    // A queued step without orders keeps no list: its count, a purge and an
    // unlisting find nothing and trace nothing.
    auto* tx = new TestStepTx(ss, counters);
    tx->get_ref("test");
    LogCapture log(D_ALWAYS | D_LOCKING);
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    ss->purgeTransActions();
    ss->dequeued(tx);
    EXPECT_EQ(log.count("activeTransactions lock"), 0);
    EXPECT_EQ(tx->display_ref(), 1);
    tx->rel_ref("test");
    EXPECT_EQ(counters.destroyed.load(), 1);
}

TEST_F(StepTransactionTest, DroppingTheQueueUnlistsWhatItHeld) {
    queue->block();
    ASSERT_EQ(queue->enQueue(new TestStepTx(ss, counters), nullptr), 1);
    EXPECT_EQ(ss->activeTransactionCount(), 1);
    queue->rel_ref("test");
    queue = nullptr;
    ASSERT_TRUE(eventually([&] { return counters.destroyed.load() == 1; }));
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    EXPECT_EQ(ss->stepRefCount(), 1);
}

TEST_F(StepTransactionTest, AnUnlistedTransactionIsLeftAlone) {
    auto* tx = new TestStepTx(ss, counters);
    tx->get_ref("test");
    ss->dequeued(tx);
    EXPECT_EQ(tx->display_ref(), 1);
    tx->rel_ref("test");
    EXPECT_EQ(counters.destroyed.load(), 1);
    EXPECT_EQ(ss->stepRefCount(), 1);
}

TEST_F(StepTransactionTest, ATransactionWithoutAStepListsNothing) {
    queue->block();
    auto* tx = new TestStepTx(nullptr, counters);
    EXPECT_EQ(tx->getStep(), nullptr);
    ASSERT_EQ(queue->enQueue(tx, nullptr), 1);
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    queue->unblock();
    ASSERT_TRUE(eventually([&] { return counters.destroyed.load() == 1; }));
    EXPECT_EQ(ss->stepRefCount(), 1);
}

TEST_F(StepTransactionTest, CancelRunsTheSubclassRequeueChoice) {
    auto* tx = new TestStepTx(ss, counters);
    tx->get_ref("test");
    tx->cancel();
    EXPECT_EQ(counters.cancels.load(), 1);
    EXPECT_EQ(tx->requeueMode(), OutboundStepTransAction::REQUEUE_UNBOUNDED);
    EXPECT_EQ(tx->retryCount, 0);
    EXPECT_EQ(tx->retryLimit, 0);
    tx->rel_ref("test");
}

// Transactions queued, sent and purged from several threads at once: every
// reference comes back.
TEST_F(StepTransactionTest, ConcurrentQueueingSendingAndPurgingBalanceTheReferences) {
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) queue->enQueue(new TestStepTx(ss, counters), nullptr);
        });
    std::thread purger([&] {
        for (int i = 0; i < 20; ++i) ss->purgeTransActions();
    });
    for (auto& th : threads) th.join();
    purger.join();
    ss->purgeTransActions();
    ASSERT_TRUE(eventually([&] { return counters.destroyed.load() == kThreads * kEach; }, 20000));
    EXPECT_EQ(counters.ran.load() + counters.cancels.load(), kThreads * kEach);
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    // The count is raised in the test class's destructor; the step reference
    // goes in the base class's destructor, just after, on the queue's thread.
    EXPECT_TRUE(eventually([&] { return ss->stepRefCount() == 1; }, 20000)) << ss->stepRefCount();
}

// ---- machine step queues ------------------------------------------------------------

ScheddMachine* newMachine() {
    static std::atomic<int> n{0};
    KxDaemon::installAllocators();
    std::string name = "steptx" + std::to_string(n++) + ".test";
    return dynamic_cast<ScheddMachine*>(Machine::get_machine(name.c_str()));
}

std::atomic<int> gVisits{0};

void visitUnderStepLock(ScheddStep* s) {
    s->readLockStep("visit");
    ++gVisits;
    s->unlockStep("visit");
}

TEST_F(StepTransactionTest, AScanVisitsEveryEntryAndMayTakeTheStepLock) {
    ScheddMachine* m = newMachine();
    ASSERT_NE(m, nullptr);
    gVisits = 0;
    m->scanQueuedSteps(&visitUnderStepLock);
    EXPECT_EQ(gVisits.load(), 0);
    m->enqueueStep(ss);
    m->enqueueStep(ss);
    EXPECT_EQ(ss->stepRefCount(), 3);
    m->scanQueuedSteps(&visitUnderStepLock);
    EXPECT_EQ(gVisits.load(), 2);
    EXPECT_EQ(ss->stepRefCount(), 3);
    m->dequeueStep(ss);
    m->dequeueStep(ss);
    EXPECT_EQ(m->queuedCount(), 0);
}

// A scan whose function waits for a step lock held by a thread that is
// itself changing the machine's queue must not deadlock.
TEST_F(StepTransactionTest, AScanDoesNotHoldTheQueueLockWhileWaitingForAStepLock) {
    ScheddMachine* m = newMachine();
    ASSERT_NE(m, nullptr);
    m->enqueueStep(ss);
    ss->lockStep("holder");
    gVisits = 0;
    std::thread scanner([&] { m->scanQueuedSteps(&visitUnderStepLock); });
    // The holder changes the machine's queue under the step lock, as the
    // state machine does, while the scanner waits for that lock.
    for (int i = 0; i < 100; ++i) {
        m->enqueueStep(ss);
        m->dequeueStep(ss);
    }
    ss->unlockStep("holder");
    scanner.join();
    // The scanner's snapshot is taken once, either before the loop or
    // between an enqueue and its dequeue (the step then stands twice).
    EXPECT_GE(gVisits.load(), 1);
    EXPECT_LE(gVisits.load(), 2);
    m->dequeueStep(ss);
    EXPECT_EQ(ss->stepRefCount(), 1);
}

TEST_F(StepTransactionTest, ConcurrentEnqueueAndDequeueKeepTheCounts) {
    ScheddMachine* m = newMachine();
    ASSERT_NE(m, nullptr);
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                m->enqueueStep(ss);
                if (i % 2) m->dequeueStep(ss);
            }
        });
    std::thread scanner([&] {
        for (int i = 0; i < 50; ++i) m->scanQueuedSteps(&visitUnderStepLock);
    });
    for (auto& th : threads) th.join();
    scanner.join();
    EXPECT_EQ(m->queuedCount(ss), kThreads * 100);
    EXPECT_EQ(ss->stepRefCount(), 1 + kThreads * 100);
    while (m->queuedCount(ss) > 0) m->dequeueStep(ss);
    EXPECT_EQ(ss->stepRefCount(), 1);
}

}  // namespace
