// The schedule daemon's locks in the order check: each pair of its real
// locks taken against the order, through its trace helpers or plainly,
// ends the process with both names.
#include <gtest/gtest.h>

#include <string>

#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddMachine.h"
#include "core/ScheddRecords.h"
#include "core/ScheddStep.h"
#include "records/Step.h"
#include "thread/LockRanks.h"

namespace {

// Each function below takes two locks in the forbidden order, and the test runs each one in a
// death-test child, matching the message the child dies with. The objects are never released and
// the locks never unlocked, because the process that holds them is expected to end at the second
// lock. The table in the test pairs each function with the names the message must carry.
const char* const kFn = "schedd lock order test";

ScheddStep* new_step() {
    auto* step = new Step;
    step->get_ref("test");
    step->setId("host.test.9.0");
    return new ScheddStep(step);
}

ScheddJob* new_job() {
    auto* kx = static_cast<KxJob*>(KxJob::createKxJob());
    kx->setScheddHost("host.test");
    kx->setNumber(9);
    return new ScheddJob(kx);
}

void step_then_job() {
    ScheddStep* s = new_step();
    ScheddJob* j = new_job();
    schedd_write_lock(s->stepLock, kFn, "ScheddStep lock");
    schedd_write_lock(j->scheddJobLock(), kFn, "ScheddJob lock");
}

// The locks belong to two different steps, so the order must hold between kinds of lock and not
// just within one object. Calling p() directly leaves out the trace helpers.
void executable_then_step_plain() {
    ScheddStep* s = new_step();
    ScheddStep* other = new_step();
    s->executableLock().p();
    other->stepLock.p();
}

void transactions_then_counters() {
    ScheddStep* s = new_step();
    auto* d = new KxDaemon;
    s->activeTransactionsLock().p();
    d->count_lock.p();
}

// Both locks are taken for reading here: shared holders are held to the order too.
void tree_then_job() {
    auto* d = new KxDaemon;
    ScheddJob* j = new_job();
    schedd_tree_lock_shared(d->globalScheddTreeLock, kFn);
    schedd_read_lock(j->scheddJobLock(), kFn, "ScheddJob lock");
}

void both_trees() {
    auto* d = new KxDaemon;
    schedd_tree_lock(d->globalScheddReservationTreeLock, kFn);
    schedd_tree_lock(d->globalScheddTreeLock, kFn);
}

// The field taken names the second lock, the one that triggers the fault; held names the first.
struct Fault {
    const char* what;
    void (*take)();
    const char* taken;
    const char* held;
};

class ScheddLockOrder : public ::testing::Test {
protected:
    void SetUp() override {
        // In this style the child starts the test program afresh instead of going on from a bare
        // fork, so threads of the parent cannot disturb it.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Without the check the second lock would simply be granted, and every EXPECT_DEATH would
        // fail.
        if (!lock_check_enabled()) GTEST_SKIP() << "this build does not check lock ranks";
    }
};

TEST_F(ScheddLockOrder, EveryPairTakenAgainstTheOrderAborts) {
    const Fault cases[] = {
        {"a step, then its job", step_then_job, "ScheddJob lock", "ScheddStep lock"},
        {"an executable, then a step, plainly", executable_then_step_plain, "ScheddStep lock", "executable lock"},
        {"transactions, then the counters", transactions_then_counters, "count_lock", "activeTransactions lock"},
        {"the job tree, then a job", tree_then_job, "ScheddJob lock", "globalScheddTreeLock"},
        {"the reservation tree, then the job tree", both_trees, "globalScheddTreeLock",
         "globalScheddReservationTreeLock"},
    };
    for (const Fault& f : cases) {
        SCOPED_TRACE(f.what);
        // The rank is matched as any number, so ranks can be renumbered without touching this
        // test.
        EXPECT_DEATH(f.take(), std::string("Lock order fault: ") + f.taken +
                                   " \\(rank [0-9]+\\) taken while this thread holds " + f.held);
    }
}

}  // namespace
