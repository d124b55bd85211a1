#include "thread/LockRanks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "thread/LockTrace.h"
#include "thread/Semaphore.h"
#include "util/Printer.h"

namespace {

int rank(const char* name) {
    const LockRank* r = lock_rank_of(name);
    return r ? r->rank : -1;
}

// Sends the log to standard error with a mark, so that a death test can see
// the fault line both as written directly and as logged.
void log_to_stderr() {
    auto* p = new Printer(new PrinterToStderr(), D_ALWAYS);
    p->setPrefix(" LOGGED ");
    Printer::setDefPrinter(p);
}

class LockRanks : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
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
        {"Update Queues", "JobStartPreemptCollection", "Step"},
        {"Update Queues", "Gdisjsetpath", "cm_machine", "globalwaitpath", "Step"},
        {"Update Queues", "global_steppath", "jobpath", "Step"},
        {"Configuration", "shutting_down_lock", "daemon_list_lock"},
        {"shutdown_lock", "Gee Matrix List", "Time Slice Timer"},
        {"Gee Step List", "Step"},
        {"MachineSync", "protocol lock"},
    };
    for (const auto& chain : chains)
        for (size_t i = 1; i < chain.size(); ++i) {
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
    job.p();
    job.v();
}

TEST_F(LockRanks, NestingEntriesAllowSeveralLocksOfOneKind) {
    Semaphore a(1, 0, "ScheddStep lock"), b(1, 0, "ScheddStep lock"), c(1, 0, "Step");
    a.p();
    b.p();
    c.pr();
    EXPECT_EQ(lock_ranks_held(), 3);
    c.v();
    b.v();
    a.v();
}

TEST_F(LockRanks, UnnamedAndWakeUpSemaphoresAreNotChecked) {
    Semaphore step(1, 0, "ScheddStep lock");
    Semaphore plain(1, 0);
    step.p();
    plain.p();
    plain.v();
    // A wake-up semaphore is posted by one thread and taken by another.
    Semaphore synch(0, 0);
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
        {"daemon_list_lock", "shutting_down_lock", true},
        // Equal rank, no nesting: two trees' locks at once.
        {"globalScheddTreeLock", "globalScheddTreeLock", false},
    };
    for (const Fault& f : cases) {
        SCOPED_TRACE(std::string(f.held) + " then " + f.taken);
        std::string both = std::string(f.taken) + " \\(rank [0-9]+\\) taken while this thread holds " + f.held;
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

}  // namespace
