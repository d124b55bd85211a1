// The state table of a step's queues: each filed state names one home
// among the state queues, the wall-clock filing follows it, and the states
// filed alike are the pairs that change without a requeue.
#include <gtest/gtest.h>

#include "queues/StepQueues.h"
#include "queues/StepStates.h"

namespace {

using namespace step_states;

TEST(StepStates, EachFiledStateHasOneHomeAndTheOthersNone) {
    // The queues a state files a step in; the preempted pair counts once
    // (its conditions are each other's opposite).
    const Queue homes[] = {kClassQueue, kClassNotQueued, kHold,      kDeferred,
                           kPending,    kRunning,        kCompleted, kUserPreempted};
    for (int st = 0; st < Step::kStateCount; ++st) {
        SCOPED_TRACE(Step::stateName(st));
        int n = 0;
        for (Queue q : homes)
            if (member(st, q) == Member::On || member(st, q) == Member::If) ++n;
        EXPECT_EQ(member(st, kUserPreempted), member(st, kSystemPreempted));
        if (!filed(st) || st == Step::TERMINATED) {
            EXPECT_EQ(n, 0);
            for (int q = 0; q < kQueueCount; ++q) EXPECT_EQ(member(st, static_cast<Queue>(q)), Member::Off);
        } else {
            EXPECT_EQ(n, 1);
        }
    }
}

TEST(StepStates, TheWallClockFilingIsTheTables) {
    struct Case {
        int state;
        cmQueues::WallClockFiling filing;
    } cases[] = {
        {Step::PENDING, cmQueues::WallClockFiling::Timed},      {Step::RUNNING, cmQueues::WallClockFiling::Timed},
        {Step::STARTING, cmQueues::WallClockFiling::Unchanged}, {Step::PREEMPTED, cmQueues::WallClockFiling::Unchanged},
        {Step::IDLE, cmQueues::WallClockFiling::Untimed},       {Step::COMPLETED, cmQueues::WallClockFiling::Untimed},
        {Step::TERMINATED, cmQueues::WallClockFiling::Untimed}, {Step::REJECTED, cmQueues::WallClockFiling::Unchanged},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cmQueues::wallclock_filing(c.state), c.filing) << Step::stateName(c.state);
        EXPECT_EQ(member(c.state, kWallClockHard), member(c.state, kWallClockSoft)) << Step::stateName(c.state);
    }
}

TEST(StepStates, DemandFollowsTheConditionsAndWhatWasKept) {
    Facts f;
    f.hard_limit = true;
    Demand d = demand(Step::RUNNING, f, 0);
    EXPECT_TRUE(d.met_by(bit(kRunning) | bit(kWallClockHard)));
    EXPECT_FALSE(d.met_by(bit(kRunning) | bit(kWallClockHard) | bit(kWallClockSoft)));
    EXPECT_FALSE(d.met_by(bit(kRunning)));
    f.timed_by_queues = false;
    EXPECT_TRUE(demand(Step::RUNNING, f, 0).met_by(bit(kRunning)));
    // The states between keep the timers as they were.
    EXPECT_TRUE(demand(Step::STARTING, f, bit(kWallClockSoft)).met_by(bit(kPending) | bit(kWallClockSoft)));
    EXPECT_FALSE(demand(Step::STARTING, f, 0).met_by(bit(kPending) | bit(kWallClockSoft)));
    f.system_preempted = true;
    EXPECT_TRUE(demand(Step::PREEMPTED, f, 0).met_by(bit(kSystemPreempted)));
    EXPECT_FALSE(demand(Step::PREEMPTED, f, 0).met_by(bit(kUserPreempted)));
    EXPECT_TRUE(demand(Step::IDLE, f, 0).met_by(bit(kClassQueue) | bit(kGlobalWait) | bit(kImmediate)));
    f.reservation = true;
    EXPECT_FALSE(demand(Step::IDLE, f, 0).met_by(bit(kClassQueue) | bit(kGlobalWait)));
    EXPECT_TRUE(same_filing(Step::COMPLETED, Step::NOT_RUN));
    EXPECT_FALSE(same_filing(Step::REMOVE_PENDING, Step::REMOVED));
    EXPECT_FALSE(same_filing(Step::REJECTED, Step::REJECTED));
    EXPECT_STREQ(cmQueues::queue_names(bit(kPending) | bit(kWallClockHard)).c_str(), "pending wallclockhard");
    EXPECT_STREQ(cmQueues::queue_names(0).c_str(), "-");
}

}  // namespace
