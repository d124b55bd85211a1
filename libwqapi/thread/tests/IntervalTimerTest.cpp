/*
 * Tests of IntervalTimer through two small subclasses: Counter counts its actions and notes the
 * thread and lock state they ran with, and Blocking holds its action open until told to go on. The
 * actions run on another thread, so the tests poll with eventually(), and they stop the timer
 * before they compare what an action recorded about its thread or lock.
 */
#include "thread/IntervalTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "thread/Event.h"
#include "thread/Thread.h"

namespace {

class Counter : public IntervalTimer {
public:
    explicit Counter(int ms, int locked = 0) : locked_(locked) {
        if (ms) update_interval(ms);
    }
    // The timer must stop while this class's members still exist, since the action uses them.
    ~Counter() override { stop(); }
    int lock_needed() override { return locked_; }
    void IntervalAction() override {
        {
            std::lock_guard<std::mutex> g(m);
            threads.insert(Thread::current());
            lock_state = timerLock().state();
        }
        wait_till_inactive();  // from the action itself: returns at once
        // Counted last: a test that sees the tick knows that threads and lock_state were filled in
        // before it.
        ++ticks;
    }

    std::atomic<int> ticks{0};
    std::mutex m;
    std::set<Thread*> threads;
    std::string lock_state;

private:
    int locked_;
};

TEST(IntervalTimer, RunsItsActionEachIntervalOnItsOwnThread) {
    Counter c(10);
    EXPECT_EQ(c.interval(), 10);
    ASSERT_TRUE(eventually([&] { return c.ticks.load() >= 3; }));
    c.stop();
    std::lock_guard<std::mutex> g(c.m);
    ASSERT_EQ(c.threads.size(), 1u);
    EXPECT_NE(*c.threads.begin(), Thread::current());
}

TEST(IntervalTimer, IntervalZeroStopsIt) {
    Counter c(10);
    ASSERT_TRUE(eventually([&] { return c.ticks.load() >= 2; }));
    c.update_interval(0);
    c.wait_till_inactive();
    int stopped_at = c.ticks.load();
    // 50 ms would hold about five intervals of 10 ms, so a timer still running would be noticed.
    EXPECT_FALSE(eventually([&] { return c.ticks.load() != stopped_at; }, 50));
    // And it starts again.
    c.update_interval(10);
    EXPECT_TRUE(eventually([&] { return c.ticks.load() >= stopped_at + 2; }));
}

TEST(IntervalTimer, WakeupRunsTheActionEarly) {
    Counter stopped(0);
    stopped.wakeup();
    EXPECT_TRUE(eventually([&] { return stopped.ticks.load() == 1; }));
    // The first interval would end only after a minute, so an early tick comes from wakeup().
    Counter slow(60000);
    slow.wakeup();
    EXPECT_TRUE(eventually([&] { return slow.ticks.load() == 1; }));
}

struct LockCase {
    int lock_needed;
    const char* state;
};

class IntervalTimerLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(IntervalTimerLock, ActionRunsUnderTheTimerLockWhenNeeded) {
    Counter c(10, GetParam().lock_needed);
    ASSERT_TRUE(eventually([&] { return c.ticks.load() >= 1; }));
    c.stop();
    std::lock_guard<std::mutex> g(c.m);
    EXPECT_EQ(c.lock_state, GetParam().state);
    EXPECT_STREQ(c.timerLock().state(), "Unlocked");
}

INSTANTIATE_TEST_SUITE_P(Cases, IntervalTimerLock,
                         ::testing::Values(LockCase{0, "Unlocked"}, LockCase{1, "Locked Exclusive"}));

// The action's state lives outside the timer, so that the action may run
// on while the timer is destroyed around it.
struct Blocker {
    Event started;
    Event go;
    std::atomic<int> step{0};  // 1: action ended, 2: destructor returned
};

class Blocking : public IntervalTimer {
public:
    explicit Blocking(Blocker* b) : b_(b) { update_interval(10); }
    void IntervalAction() override {
        // The pointer is copied before the action blocks; from then on only the Blocker is used,
        // which outlives the timer.
        Blocker* b = b_;
        b->started.post(0);
        b->go.wait();
        int expected = 0;
        b->step.compare_exchange_strong(expected, 1);
    }

private:
    Blocker* b_;
};

TEST(IntervalTimer, DestroyingItWhileTheActionRunsWaitsForTheAction) {
    Blocker b;
    auto* t = new Blocking(&b);
    b.started.wait();
    std::atomic<bool> destroyed{false};
    std::thread deleter([&] {
        delete t;
        int expected = 1;
        // Succeeds only if the action has already moved step from 0 to 1. Had the destructor
        // returned first, step would stay 0 here, the action would then make it 1, and the final
        // check for 2 would fail.
        b.step.compare_exchange_strong(expected, 2);
        destroyed = true;
    });
    EXPECT_FALSE(eventually([&] { return destroyed.load(); }, 30));
    b.go.post(0);
    deleter.join();
    EXPECT_EQ(b.step.load(), 2);  // the action ended before the destructor returned
}

TEST(IntervalTimer, ExpiryReleasesTheSynchSemaphoreWithATrace) {
    LogCapture log(D_LOCKING);
    Counter c(10);
    EXPECT_TRUE(log.wait_for(
        "LOCK: (virtual void IntervalTimer::post_ready()) Releasing lock on interval timer synch.  state = "));
    c.stop();
}

}  // namespace
