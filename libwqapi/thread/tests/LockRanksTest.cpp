/*
 * Tests of the lock rank table and of the check that uses it: a thread that takes a named lock
 * must not already hold one of a higher rank, nor one of equal rank unless the table lets that
 * kind nest. Semaphores and ranked mutexes count in one list of holds per thread, which the tests
 * read through lock_ranks_held(). A breach aborts the process, so those cases are death tests that
 * match the message. The table's own tests run in every build, the others only where ranks are
 * checked.
 */
#include "thread/LockRanks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/Printer.h"
#include "thread/LockTrace.h"
#include "thread/RankedMutex.h"
#include "thread/Semaphore.h"

namespace {

// Keeps two cases apart for the table tests: -1 means the name is unknown, while 0 is a known name
// that takes no part in the order.
int rank(const char* name) {
    const LockRank* r = lock_rank_of(name);
    return r ? r->rank : -1;
}

// Sends the log to standard error with a mark, so that a death test can see
// the fault line both as written directly and as logged.
void log_to_stderr() {
    // Called inside the child process of a death test, so the changed default printer does not
    // reach the other tests.
    auto* p = new Printer(new PrinterToStderr(), D_ALWAYS);
    p->setPrefix(" LOGGED ");
    Printer::setDefPrinter(p);
}

class LockRanks : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Skipping in SetUp() keeps the test body from running; without the check the death tests
        // would not die as expected.
        if (!lock_check_enabled()) GTEST_SKIP() << "this build does not check lock ranks";
    }
};

// The orders the daemons' documents give, outer first: the table must rank
// each chain strictly upwards.
TEST(LockRankTable, DocumentedOrdersRankUpwards) {
    const std::vector<std::vector<const char*>> chains = {
        {"Configuration", "ScheddJob lock", "globalScheddTreeLock", "ScheddStep lock", "count_lock", "step queue lock",
         "activeTransactions lock", "executable lock", "jobid lock"},
        {"Configuration", "ScheddJob lock", "globalScheddReservationTreeLock", "ScheddStep lock"},
        {"Configuration", "serverpath", "Update Queues", "MachineSync", "cm_machine", "classpath", "schedd_steppath",
         "Step", "job key lock"},
        {"Update Queues", "global_steppath", "Step", "cmJob count lock", "jobpath", "jobid lock"},
        {"Update Queues", "MachineSync", "cm_machine", "Step"},
        {"cm_machine", "query_fill_lock", "protocol lock"},
        {"Step", "Update MachineNumber", "cmJob count lock", "job key lock"},
        {"Configuration", "master failover", "master daemon table", "master daemon"},
        {"master schedd list", "master schedd rotation"},
        {"Configuration", "StarterTable rebuild", "StarterTable usage", "ProcessTable", "StartdStep status", "Machine",
         "Step", "StartdStep queue"},
        {"StartdStep status", "StarterTable steps", "StarterTable prestarted"},
        {"historyObjectsLock", "History File Lock"},
        {"numberBlockLock", "handedOutLock"},
        {"MachineSync", "protocol lock"},
    };
    // Comparing neighbours is enough: if A ranks below B and B below C, A also ranks below C.
    for (const auto& chain : chains)
        for (size_t i = 1; i < chain.size(); ++i) {
            // An unknown name gives -1 and a wake-up semaphore 0; either would pass as lower than
            // its successor, so both are ruled out first. The last name needs no such test, since
            // -1 or 0 would fail the comparison below.
            ASSERT_GT(rank(chain[i - 1]), 0) << chain[i - 1];
            EXPECT_LT(rank(chain[i - 1]), rank(chain[i])) << chain[i - 1] << " before " << chain[i];
        }
}

TEST(LockRankTable, NamesAreUniqueAndLookedUpExactly) {
    size_t n = 0;
    const LockRank* t = lock_rank_table(&n);
    ASSERT_GT(n, 0u);
    std::set<std::string> seen;
    for (size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(seen.insert(t[i].name).second) << t[i].name;
        // Addresses are compared, so the lookup must find this very entry.
        EXPECT_EQ(lock_rank_of(t[i].name), &t[i]);
    }
    EXPECT_EQ(lock_rank_of("configuration"), nullptr);
    EXPECT_EQ(lock_rank_of(nullptr), nullptr);
    EXPECT_EQ(rank("interval timer synch"), 0);  // a wake-up semaphore
}

TEST_F(LockRanks, InOrderTakesPassAndAreTracked) {
    Semaphore config(1, 0, "Configuration");
    Semaphore job(1, 0, "ScheddJob lock");
    Semaphore step(1, 0, "ScheddStep lock");
    Semaphore count(1, 0, "count_lock");
    config.pr();
    job.p();
    step.p();
    count.pr();
    EXPECT_EQ(lock_ranks_held(), 4);
    // Releases in any order.
    job.v();
    count.v();
    step.v();
    config.v();
    EXPECT_EQ(lock_ranks_held(), 0);
    // After a release the outer lock may be taken again.
    step.p();
    step.v();
    // Allowed only because the step lock has been released: with it still held, taking the job
    // lock is the first fault of the death test below.
    job.p();
    job.v();
}

TEST_F(LockRanks, NestingEntriesAllowSeveralLocksOfOneKind) {
    // Both locks have the same rank, which this name permits; globalScheddTreeLock, taken twice in
    // the death test below, does not.
    Semaphore a(1, 0, "ScheddStep lock"), b(1, 0, "ScheddStep lock"), c(1, 0, "Step");
    a.p();
    b.p();
    c.pr();
    EXPECT_EQ(lock_ranks_held(), 3);
    c.v();
    b.v();
    a.v();
}

// A placement locks every machine it uses at once: many holds of one kind,
// each released again, leave nothing behind, and a lock of a lower rank is
// then taken without a fault.
TEST_F(LockRanks, ManyHoldsOfOneKindAreAllTrackedAndAllReleased) {
    std::vector<std::unique_ptr<Semaphore>> machines;
    for (int i = 0; i < 100; ++i) machines.push_back(std::make_unique<Semaphore>(1, 0, "cm_machine"));
    for (auto& m : machines) m->p();
    EXPECT_EQ(lock_ranks_held(), 100);
    for (auto& m : machines) m->v();
    EXPECT_EQ(lock_ranks_held(), 0);
    // Ranks below cm_machine, so one hold left over from the hundred would make this take abort.
    Semaphore queues(1, 0, "Update Queues");
    queues.p();
    EXPECT_EQ(lock_ranks_held(), 1);
    queues.v();
}

TEST_F(LockRanks, UnnamedAndWakeUpSemaphoresAreNotChecked) {
    Semaphore step(1, 0, "ScheddStep lock");
    Semaphore plain(1, 0);
    step.p();
    plain.p();
    plain.v();
    // A wake-up semaphore is posted by one thread and taken by another.
    Semaphore synch(0, 0);
    // The post comes from a thread that never took the semaphore. Rank 0 keeps it out of the lists
    // of holds, so neither the poster's release nor the take under the step lock is a fault.
    std::thread poster([&] { WQ_UNLOCK(synch, "interval timer synch"); });
    WQ_WRITE_LOCK(synch, "interval timer synch");
    poster.join();
    step.v();
    EXPECT_EQ(lock_ranks_held(), 0);
}

TEST_F(LockRanks, EachThreadKeepsItsOwnList) {
    Semaphore step(1, 0, "ScheddStep lock");
    step.p();
    // Another thread holds nothing and may take an outer lock.
    std::thread other([] {
        Semaphore job(1, 0, "ScheddJob lock");
        // The same take on the outer thread would abort, as that thread holds the inner step lock.
        job.p();
        EXPECT_EQ(lock_ranks_held(), 1);
        job.v();
    });
    other.join();
    EXPECT_EQ(lock_ranks_held(), 1);
    step.v();
}

struct Fault {
    const char* held;
    const char* taken;
    bool shared;
};

void take_against_order(const Fault& f) {
    log_to_stderr();
    Semaphore held(1, 0, f.held);
    Semaphore taken(1, 0, f.taken);
    held.p();
    if (f.shared)
        taken.pr();
    else
        taken.p();
}

void take_unnamed_under_name() {
    Semaphore step(1, 0, "Step");
    Semaphore queues(1, 0);
    step.p();
    WQ_WRITE_LOCK(queues, "Update Queues");
}

TEST_F(LockRanks, OutOfOrderTakeAbortsWithBothNames) {
    const Fault cases[] = {
        {"ScheddStep lock", "ScheddJob lock", false},
        {"ScheddStep lock", "globalScheddTreeLock", true},
        {"Update Queues", "serverpath", false},
        {"Step", "Configuration", true},
        {"master daemon table", "master failover", true},
        // Equal rank, no nesting: two trees' locks at once.
        {"globalScheddTreeLock", "globalScheddTreeLock", false},
    };
    for (const Fault& f : cases) {
        SCOPED_TRACE(std::string(f.held) + " then " + f.taken);
        // The message names the lock being taken first and the held one second, the reverse of the
        // order in a case: the first case expects ScheddJob lock to be taken while ScheddStep lock
        // is held.
        std::string both = std::string(f.taken) + " \\(rank [0-9]+\\) taken while this thread holds " + f.held;
        // The text must appear twice, first plain and then behind the LOGGED mark that
        // log_to_stderr() sets.
        EXPECT_DEATH(take_against_order(f), "Lock order fault: " + both + ".*LOGGED Lock order fault: " + both);
    }
}

TEST_F(LockRanks, AnUnnamedLockIsRankedByTheNameItIsTakenUnder) {
    EXPECT_DEATH(take_unnamed_under_name(), "Update Queues \\(rank [0-9]+\\) taken while this thread holds Step");
    // Names outside the table leave the take unchecked.
    Semaphore step(1, 0, "Step"), other(1, 0);
    step.p();
    WQ_READ_LOCK(other, "a lock of a test");
    WQ_UNLOCK(other, "a lock of a test");
    step.v();
}

TEST_F(LockRanks, TakingAHeldLockAgainAborts) {
    // Even two shared takes by one thread are refused, with a message of their own that says taken
    // again.
    EXPECT_DEATH(
        {
            Semaphore config(1, 0, "Configuration");
            config.pr();
            config.pr();
        },
        "Configuration \\(rank [0-9]+\\) taken again while this thread holds Configuration");
}

TEST_F(LockRanks, ANameOutsideTheTableCannotNameALock) {
    EXPECT_DEATH({ Semaphore s(1, 0, "no such lock"); }, "The lock name no such lock is not in the table");
}

// The daemons' mutexes take part in the same order as the Semaphores.
TEST_F(LockRanks, RankedMutexesAreTrackedWithTheSemaphores) {
    Semaphore config(1, 0, "Configuration");
    RankedSharedMutex table("master daemon table");
    RankedMutex daemon("master daemon");
    config.pr();
    {
        std::shared_lock<RankedSharedMutex> t(table);
        std::lock_guard<RankedMutex> d(daemon);
        EXPECT_EQ(lock_ranks_held(), 3);
    }
    EXPECT_EQ(lock_ranks_held(), 1);
    config.v();
    // A try that cannot wait is recorded, not checked.
    std::lock_guard<RankedMutex> d(daemon);
    // The table ranks below the daemon mutex held here, so a blocking take would be out of order.
    // A try cannot wait and so cannot deadlock, yet its hold is counted until the unlock.
    ASSERT_TRUE(table.try_lock());
    EXPECT_EQ(lock_ranks_held(), 2);
    table.unlock();
    EXPECT_EQ(lock_ranks_held(), 1);
}

// A wait on a condition gives the mutex back and takes it again through
// the checked calls: while it waits, the thread holds nothing.
TEST_F(LockRanks, AWaitOnARankedMutexReleasesItsHold) {
    RankedMutex m("starter ping end");
    std::condition_variable_any cv;
    bool ready = false;
    int held_while_waiting = -1;
    std::thread other([&] {
        std::lock_guard<RankedMutex> g(m);
        ready = true;
        cv.notify_one();
    });
    {
        std::unique_lock<RankedMutex> g(m);
        // The predicate covers both orders of the threads: if ready is set already, no wait takes
        // place.
        cv.wait(g, [&] { return ready; });
        // Read after the wait has returned, with the mutex taken again: hence the 1 expected
        // below.
        held_while_waiting = lock_ranks_held();
    }
    other.join();
    EXPECT_EQ(held_while_waiting, 1);
    EXPECT_EQ(lock_ranks_held(), 0);
}

void mutex_then_semaphore() {
    log_to_stderr();
    RankedMutex fill("query_fill_lock");
    Semaphore machines(1, 0, "MachineSync");
    std::lock_guard<RankedMutex> g(fill);
    // MachineSync ranks below cm_machine, and that below query_fill_lock, so this take goes
    // outwards.
    machines.pr();
}

void semaphore_then_mutex() {
    log_to_stderr();
    Semaphore step(1, 0, "Step");
    RankedMutex status("StartdStep status");
    step.p();
    status.lock();
}

void shared_after_mutex() {
    log_to_stderr();
    RankedMutex rotation("master schedd rotation");
    RankedSharedMutex list("master schedd list");
    std::lock_guard<RankedMutex> g(rotation);
    list.lock_shared();
}

void mutex_after_mutex() {
    log_to_stderr();
    RankedMutex numbers("numberBlockLock");
    RankedMutex handed("handedOutLock");
    // The order of the guards counts, not that of the declarations: the inner handedOutLock is
    // held first, which makes the next line the fault.
    std::lock_guard<RankedMutex> h(handed);
    std::lock_guard<RankedMutex> n(numbers);
}

// The helpers pair the kinds differently: a semaphore after a mutex, a mutex after a semaphore, a
// shared take after a mutex, and a mutex after a mutex.
TEST_F(LockRanks, RankedMutexTakenOutOfOrderAborts) {
    const std::string held = " \\(rank [0-9]+\\) taken while this thread holds ";
    EXPECT_DEATH(mutex_then_semaphore(), "MachineSync" + held + "query_fill_lock");
    EXPECT_DEATH(semaphore_then_mutex(), "StartdStep status" + held + "Step");
    EXPECT_DEATH(shared_after_mutex(), "master schedd list" + held + "master schedd rotation");
    EXPECT_DEATH(mutex_after_mutex(), "numberBlockLock" + held + "handedOutLock");
    EXPECT_DEATH({ RankedMutex m("no such mutex"); }, "The lock name no such mutex is not in the table");
}

}  // namespace
