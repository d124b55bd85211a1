// The wall-clock extension of the modify request, on a step of its own
// (the gang form, which leaves the timer queues alone): both limits grow
// together with their original values, never past the unlimited mark,
// and a limit that is not given, is unlimited or (soft) was reached
// already stays as it is (one not given takes no storage).
#include <climits>

#include <gtest/gtest.h>

#include "CmTestModel.h"
#include "records/StepVars.h"
#include "requests/ModifyJob.h"

namespace {

TEST(WallClockExtension, LimitsGrowUpToTheUnlimitedMarkAndOnlyWhenGivenAndNotReached) {
    struct Case {
        const char* what;
        long long hard, soft;
        long long seconds;
        int soft_reached;
        int hard_done, soft_done;
        long long hard_after, soft_after;
    };
    const Case cases[] = {
        {"an hour and a half-hour by ten minutes", 3600, 1800, 600, 0, 1, 1, 4200, 2400},
        {"not given", -1, -1, 600, 0, 0, 0, -1, -1},
        {"600 s below the mark by an hour", INT_MAX - 600, -1, 3600, 0, 1, 0, INT_MAX, -1},
        {"unlimited", INT_MAX, INT_MAX, 600, 0, 0, 0, INT_MAX, INT_MAX},
        {"the soft limit reached", 3600, 1800, 600, 1, 1, 0, 4200, 1800},
    };
    int number = 700;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Job* job = nullptr;
        cmStep* s = cm_test_step(job, "node1", number++, 0, "carol", "crew", "small", Step::RUNNING);
        s->stepVars().wallClockLimit.set(k.hard, k.soft);
        s->stepVars().origWallClockLimit.set(k.hard, k.soft);
        s->soft_limit_passed = k.soft_reached;
        s->hard_end = 1000000;
        s->soft_end = 900000;
        EXPECT_EQ(ModifyJobInboundTransaction::extend_hard_wall_clock_limit(s, k.seconds, 1), k.hard_done);
        EXPECT_EQ(ModifyJobInboundTransaction::extend_soft_wall_clock_limit(s, k.seconds, 1), k.soft_done);
        EXPECT_EQ(s->stepVars().wallClockLimit.hard(), k.hard_after);
        EXPECT_EQ(s->stepVars().origWallClockLimit.hard(), k.hard_after);
        EXPECT_EQ(s->stepVars().wallClockLimit.soft(), k.soft_after);
        EXPECT_EQ(s->stepVars().origWallClockLimit.soft(), k.soft_after);
        // A limit not given is held nowhere, before and after the request.
        const bool given = k.hard_after != -1 || k.soft_after != -1;
        EXPECT_EQ(s->stepVars().wallClockLimit.held(), given);
        EXPECT_EQ(s->stepVars().origWallClockLimit.held(), given);
        // The end times the timer queues order by move with the limits.
        EXPECT_EQ(s->hard_end, 1000000 + (k.hard_done ? k.seconds : 0));
        EXPECT_EQ(s->soft_end, 900000 + (k.soft_done ? k.seconds : 0));
        cm_test_release(job);
    }
}

}  // namespace
