// The start daemon's locks in the order check: each pair of its real locks
// taken against the order, Semaphores and ranked mutexes alike, ends the
// process with both names.
#include <gtest/gtest.h>

#include <string>

#include "config/SemaphoreConfig.h"
#include "machine/StartdMachine.h"
#include "starters/StartdStep.h"
#include "thread/LockRanks.h"

namespace {

const char* const kFn = "startd lock order test";

// Runs only in the child of a death test: the second lock call is expected to abort, so nothing is
// unlocked or deleted here or in the functions below.
void machine_then_status() {
    auto* m = new StartdMachine;
    auto* s = new StartdStep;
    m->writeLock(kFn);
    s->statusLock().lock();
}

void step_then_status() {
    auto* s = new StartdStep;
    s->lockStep(kFn);
    s->statusLock().lock();
}

void status_then_configuration() {
    auto* s = new StartdStep;
    s->statusLock().lock();
    SemaphoreConfig::global().pr();
}

void step_then_machine() {
    auto* m = new StartdMachine;
    auto* s = new StartdStep;
    s->lockStep(kFn);
    m->readLock(kFn);
}

// `taken` and `held` go unescaped into a regular expression, so a lock name with characters
// special to it would need escaping.
struct Fault {
    const char* what;
    void (*take)();
    const char* taken;
    const char* held;
};

class StartdLockOrder : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Without the check the second lock raises no fault, and EXPECT_DEATH would fail because
        // the child lives on.
        if (!lock_check_enabled()) GTEST_SKIP() << "this build does not check lock ranks";
    }
};

TEST_F(StartdLockOrder, EveryPairTakenAgainstTheOrderAborts) {
    // Read together, the cases fix one order of taking: Configuration, step status, Machine, Step.
    const Fault cases[] = {
        {"the machine, then a step's status", machine_then_status, "StartdStep status", "Machine"},
        {"a step record, then its status", step_then_status, "StartdStep status", "Step"},
        {"a step's status, then the configuration", status_then_configuration, "Configuration", "StartdStep status"},
        {"a step record, then the machine", step_then_machine, "Machine", "Step"},
    };
    for (const Fault& f : cases) {
        SCOPED_TRACE(f.what);
        // For the second case the pattern reads "StartdStep status (rank N) taken while this
        // thread holds Step", so a death for another reason does not pass.
        EXPECT_DEATH(f.take(), std::string("Lock order fault: ") + f.taken +
                                   " \\(rank [0-9]+\\) taken while this thread holds " + f.held);
    }
}

}  // namespace
