// The central manager's locks in the order check: each pair of its real
// locks taken against the order ends the process with both names, whether
// the lock is taken through the trace helper or plainly; the records and
// indexes that share "Update Queues" as their guard may be taken in either
// order only while it is held for writing.
#include <gtest/gtest.h>

#include <string>

#include "CmTestModel.h"
#include "records/Machine.h"
#include "thread/LockRanks.h"
#include "thread/LockTrace.h"

namespace {

const char* const kFn = "cm lock order test";

struct Fault {
    const char* what;
    void (*take)();
    const char* taken;
    const char* held;
};

void machine_then_queues() {
    cmMachine m;
    m.lock(kFn);
    TracedLock::write(cm_test_model().update_queues, kFn, "Update Queues");
}

void machine_then_queues_plain() {
    // Taken plainly: the lock is ranked by the name it was made with.
    cmMachine m;
    m.machine_lock().p();
    cm_test_model().update_queues.p();
}

void classpath_then_queues() {
    TracedLock::write(cm_test_model().classpath.lock(), kFn, "classpath");
    TracedLock::read(cm_test_model().update_queues, kFn, "Update Queues");
}

void numbers_then_registry() {
    cm_test_model().machine_number_lock.p();
    TracedLock::read(Machine::MachineSync, kFn, "MachineSync");
}

void machine_then_registry_without_the_guard() {
    cmMachine m;
    m.lock(kFn);
    TracedLock::read(Machine::MachineSync, kFn, "MachineSync");
}

void machine_then_registry_under_a_shared_guard() {
    cmMachine m;
    TracedLock::read(cm_test_model().update_queues, kFn, "Update Queues");
    m.lock(kFn);
    TracedLock::read(Machine::MachineSync, kFn, "MachineSync");
}

void jobs_then_queues() {
    cm_test_model().jobpath_lock().p();
    TracedLock::write(cm_test_model().update_queues, kFn, "Update Queues");
}

class CmLockOrder : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (!lock_check_enabled()) GTEST_SKIP() << "this build does not check lock ranks";
        cm_test_model();
    }
};

TEST_F(CmLockOrder, EveryPairTakenAgainstTheOrderAborts) {
    const Fault cases[] = {
        {"the machine, then Update Queues", machine_then_queues, "Update Queues", "cm_machine"},
        {"both taken plainly", machine_then_queues_plain, "Update Queues", "cm_machine"},
        {"classpath, then Update Queues shared", classpath_then_queues, "Update Queues", "classpath"},
        {"the machine table, then the registry", numbers_then_registry, "MachineSync", "Update MachineNumber"},
        {"the job index, then Update Queues", jobs_then_queues, "Update Queues", "jobpath"},
        {"guarded pair without its guard", machine_then_registry_without_the_guard, "MachineSync", "cm_machine"},
        {"guarded pair under its guard held shared", machine_then_registry_under_a_shared_guard, "MachineSync",
         "cm_machine"},
    };
    for (const Fault& f : cases) {
        SCOPED_TRACE(f.what);
        EXPECT_DEATH(f.take(), std::string("Lock order fault: ") + f.taken +
                                   " \\(rank [0-9]+\\) taken while this thread holds " + f.held);
    }
}

TEST_F(CmLockOrder, GuardedRecordsTakeTheirOwnOrderUnderUpdateQueues) {
    cmMachine m;
    TracedLock::write(cm_test_model().update_queues, kFn, "Update Queues");
    m.lock(kFn);
    TracedLock::read(Machine::MachineSync, kFn, "MachineSync");
    EXPECT_EQ(lock_ranks_held(), 3);
    TracedLock::release(Machine::MachineSync, kFn, "MachineSync");
    m.unlock(kFn);
    TracedLock::release(cm_test_model().update_queues, kFn, "Update Queues");
    EXPECT_EQ(lock_ranks_held(), 0);
}

}  // namespace
