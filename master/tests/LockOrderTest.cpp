// The master's locks in the order check: each pair of its real locks taken
// against the order ends the process with both names.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "Master.h"
#include "config/SemaphoreConfig.h"
#include "thread/LockRanks.h"

// Takes real locks of a Master in wrong and right order and checks what the rank check makes of
// it. The first three functions each take a second lock that should have come before the first;
// the test runs them in death-test children and matches the abort message. The last nests three
// locks correctly in the test process itself, where the count of held ranks must rise to three and
// return to zero.
struct MasterLockOrderProbe {
    static void table_then_failover() {
        auto* m = new Master(0);
        std::shared_lock<RankedSharedMutex> t(m->table_mutex_);
        std::lock_guard<RankedMutex> f(m->failover_mutex_);
    }
    static void rotation_then_list() {
        auto* m = new Master(0);
        std::lock_guard<RankedMutex> r(m->rotation_mutex_);
        std::shared_lock<RankedSharedMutex> l(m->schedd_list_mutex_);
    }
    static void failover_then_configuration() {
        auto* m = new Master(0);
        std::lock_guard<RankedMutex> f(m->failover_mutex_);
        SemaphoreConfig::global().pr();
    }
    static void in_order() {
        Master m(0);
        SemaphoreConfig::global().pr();
        {
            // The inner scope releases the table and then failover before the configuration is
            // given back by v(), so the locks are undone in reverse order.
            std::lock_guard<RankedMutex> f(m.failover_mutex_);
            std::unique_lock<RankedSharedMutex> t(m.table_mutex_);
            // Three are held: the configuration, failover and the daemon table.
            EXPECT_EQ(lock_ranks_held(), 3);
        }
        SemaphoreConfig::global().v();
    }
};

namespace {

// The message names the lock being taken first and the one already held second, the reverse of the
// order in which the probe takes them.
struct Fault {
    const char* what;
    void (*take)();
    const char* taken;
    const char* held;
};

class MasterLockOrder : public ::testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style runs the test binary anew for the child instead of continuing from
        // a bare fork.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Without the check a wrong order simply succeeds on one thread, nothing aborts, and the
        // death tests would fail.
        if (!lock_check_enabled()) GTEST_SKIP() << "this build does not check lock ranks";
    }
};

TEST_F(MasterLockOrder, EveryPairTakenAgainstTheOrderAborts) {
    const Fault cases[] = {
        {"the daemon table, then failover", MasterLockOrderProbe::table_then_failover, "master failover",
         "master daemon table"},
        {"the rotation, then the schedd list", MasterLockOrderProbe::rotation_then_list, "master schedd list",
         "master schedd rotation"},
        {"failover, then the configuration", MasterLockOrderProbe::failover_then_configuration, "Configuration",
         "master failover"},
    };
    for (const Fault& f : cases) {
        SCOPED_TRACE(f.what);
        // The pattern accepts any rank number, so renumbering the ranks does not break it, but
        // renaming a lock does.
        EXPECT_DEATH(f.take(), std::string("Lock order fault: ") + f.taken +
                                   " \\(rank [0-9]+\\) taken while this thread holds " + f.held);
    }
}

TEST_F(MasterLockOrder, InOrderTakesPass) {
    MasterLockOrderProbe::in_order();
    EXPECT_EQ(lock_ranks_held(), 0);
}

}  // namespace
