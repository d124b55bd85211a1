// The negotiation thread and its requests: a request passes on to the
// thread only with a positive negotiator interval; with interval 0 the
// thread dispatches only when the event is posted; with an interval and a
// cycle delay it waits for the rest of the interval, and after a request
// for what is left of the cycle delay, or not at all while immediate steps
// wait. The time is a manual clock, so nothing here waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "core/cm.h"
#include "gang/GangScheduler.h"
#include "scheduler/Hard.h"
#include "scheduler/Scheduler.h"
#include "thread/Clock.h"

namespace {

class CountingScheduler : public Scheduler {
public:
    CountingScheduler() : Scheduler(HOLD_AND_DEFER) {}
    std::atomic<int> cycles{0};
    void do_dispatching() override { ++cycles; }
};

class NegotiationThread : public ::testing::Test {
protected:
    void SetUp() override { Clock::install(&clock_); }
    void TearDown() override {
        d_.stop_negotiation(true);
        Clock::install(nullptr);
    }
    void configure(int interval, int delay) {
        cm_test_configure("NEGOTIATOR_INTERVAL = " + std::to_string(interval) +
                          "\nNEGOTIATOR_CYCLE_DELAY = " + std::to_string(delay) + "\n");
        d_.serverpath_lock.p();
        d_.update_queues.p();
        d_.read_settings();
        d_.update_queues.v();
        d_.serverpath_lock.v();
        ASSERT_EQ(d_.settings().Max_CM_cycle_delay, interval);
    }
    CountingScheduler* start() {
        auto* s = new CountingScheduler;
        d_.scheduler.reset(s);
        EXPECT_EQ(d_.start_negotiation_thread(), 0);
        return s;
    }
    // The thread is blocked on the event.
    bool waiting() {
        return eventually([&] { return d_.negotiation_event.waiters() == 1; });
    }

    ManualClock clock_;
    cm d_;
};

TEST_F(NegotiationThread, ARequestPassesOnOnlyWithAPositiveInterval) {
    for (int interval : {0, 300}) {
        SCOPED_TRACE(interval);
        configure(interval, 0);
        d_.negotiation_event.semaphore().p();
        d_.negotiation_event.clear();
        d_.negotiation_event.semaphore().v();
        LogCapture log(D_NEGOTIATE);
        d_.tapNegotiatorThread();  // nothing asked: nothing happens
        EXPECT_EQ(log.count("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE"), 0);
        d_.negotiation_requested = 1;
        d_.tapNegotiatorThread();
        EXPECT_EQ(d_.negotiation_requested.load(), 0);
        EXPECT_EQ(log.count("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE"), 1);
        EXPECT_EQ(d_.negotiation_event.posted(), interval > 0 ? 1 : 0);
    }
}

TEST_F(NegotiationThread, WithIntervalZeroOnlyADirectPostDispatches) {
    configure(0, 0);
    CountingScheduler* s = start();
    ASSERT_TRUE(waiting());
    EXPECT_EQ(s->cycles.load(), 0);
    // A request through the flag is dropped.
    d_.negotiation_requested = 1;
    d_.tapNegotiatorThread();
    EXPECT_EQ(d_.negotiation_event.posted(), 0);
    for (int n = 1; n <= 2; ++n) {
        d_.post_negotiation_event();
        ASSERT_TRUE(eventually([&] { return s->cycles.load() == n; }));
        ASSERT_TRUE(waiting());
    }
}

TEST_F(NegotiationThread, WaitsForTheIntervalOrARequestThenForTheCycleDelay) {
    configure(300, 60);
    LogCapture log(D_NEGOTIATE);
    CountingScheduler* s = start();
    // A positive interval dispatches at once, then waits for the rest of it.
    ASSERT_TRUE(log.wait_for("Enabling dispatching timer for 300 seconds."));
    ASSERT_TRUE(waiting());
    EXPECT_EQ(s->cycles.load(), 1);
    // Without a request the next cycle starts when the interval ends.
    clock_.advance_ms(300 * 1000);
    ASSERT_TRUE(eventually([&] { return s->cycles.load() == 2; }));
    ASSERT_TRUE(log.wait_for("Dispatching event wait timed out."));
    ASSERT_TRUE(eventually([&] { return log.count("Enabling dispatching timer for 300 seconds.") == 2; }));
    ASSERT_TRUE(waiting());
    // A request 20 s after the cycle: it starts 60 s after the cycle's end.
    clock_.advance_ms(20 * 1000);
    d_.post_negotiation_event();
    ASSERT_TRUE(log.wait_for("Dispatching event wait was interrupted."));
    ASSERT_TRUE(log.wait_for("Enabling dispatching timer for 40 seconds."));
    ASSERT_TRUE(waiting());
    EXPECT_EQ(s->cycles.load(), 2);
    clock_.advance_ms(40 * 1000);
    ASSERT_TRUE(eventually([&] { return s->cycles.load() == 3; }));
}

TEST_F(NegotiationThread, ImmediateStepsSkipTheCycleDelay) {
    configure(300, 60);
    LogCapture log(D_NEGOTIATE);
    CountingScheduler* s = start();
    ASSERT_TRUE(log.wait_for("Enabling dispatching timer for 300 seconds."));
    ASSERT_TRUE(waiting());
    cmStep step;
    d_.update_queues.p();
    d_.immediate_steps_list.insert(&step);
    d_.update_queues.v();
    d_.post_negotiation_event();
    ASSERT_TRUE(eventually([&] { return s->cycles.load() == 2; }));
    EXPECT_EQ(log.count("Enabling dispatching timer for 60 seconds."), 0);
    d_.update_queues.p();
    d_.immediate_steps_list.remove(&step);
    d_.update_queues.v();
}

TEST_F(NegotiationThread, TheDefaultTheBackfillAndTheGangSchedulersAreBuilt) {
    EXPECT_NE(dynamic_cast<HoldandDefer*>(make_scheduler(Scheduler::HOLD_AND_DEFER).get()), nullptr);
    EXPECT_NE(dynamic_cast<Hard*>(make_scheduler(Scheduler::BACKFILL).get()), nullptr);
    EXPECT_NE(dynamic_cast<Gang*>(make_scheduler(Scheduler::GANG).get()), nullptr);
}

TEST_F(NegotiationThread, TheExternalSchedulersCycleStartsNothing) {
    std::unique_ptr<Scheduler> api = make_scheduler(Scheduler::API);
    ASSERT_NE(dynamic_cast<API_scheduler*>(api.get()), nullptr);
    EXPECT_EQ(api->type(), Scheduler::API);
    api->do_dispatching();  // no daemon needed: a cycle touches nothing
}

}  // namespace
