// The starter's lock in the order check: its work queue's lock is a leaf,
// so the configuration taken while it is held ends the process with both
// names.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "Starter.h"
#include "config/SemaphoreConfig.h"
#include "thread/LockRanks.h"

struct StarterLockOrderProbe {
    static void work_then_configuration() {
        auto* s = new Starter;
        std::lock_guard<RankedMutex> w(s->work_mutex_);
        SemaphoreConfig::global().pr();
    }
    static void configuration_then_work() {
        Starter s;
        SemaphoreConfig::global().pr();
        {
            std::lock_guard<RankedMutex> w(s.work_mutex_);
            EXPECT_EQ(lock_ranks_held(), 2);
        }
        SemaphoreConfig::global().v();
    }
};

namespace {

class StarterLockOrder : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (!lock_check_enabled()) GTEST_SKIP() << "this build does not check lock ranks";
    }
};

TEST_F(StarterLockOrder, TheConfigurationUnderTheWorkQueueAborts) {
    EXPECT_DEATH(StarterLockOrderProbe::work_then_configuration(),
                 "Lock order fault: Configuration \\(rank [0-9]+\\) taken while this thread holds starter work");
}

TEST_F(StarterLockOrder, TheWorkQueueUnderTheConfigurationPasses) {
    StarterLockOrderProbe::configuration_then_work();
    EXPECT_EQ(lock_ranks_held(), 0);
}

}  // namespace
