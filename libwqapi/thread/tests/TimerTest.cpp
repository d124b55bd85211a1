#include "thread/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "thread/Clock.h"
#include "thread/Event.h"

namespace {

// Timers measured on a clock the test moves.
class ManualTimer : public ::testing::Test {
protected:
    void SetUp() override { Clock::install(&clock_); }
    void TearDown() override { Clock::install(nullptr); }

    // Moves the clock by `ms` and waits until the timer thread has served
    // everything due by then: a probe armed for exactly that moment fires
    // after every timer that expires earlier.
    void advanceAndSettle(int ms) {
        Event probe;
        Timer t;
        ASSERT_EQ(t.enable(ms, &probe), 1);
        clock_.advance_ms(ms);
        int code;
        ASSERT_EQ(probe.wait_for(5000, &code), 1);
    }

    ManualClock clock_;
};

struct EnableCase {
    int ms;
    bool with_event;
    int expect;
};

class TimerEnable : public ManualTimer, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(TimerEnable, ArmsOnlyForAPositiveTimeAndAnEvent) {
    Event ev;
    Timer t;
    EXPECT_EQ(t.enable(GetParam().ms, GetParam().with_event ? &ev : nullptr), GetParam().expect);
    EXPECT_EQ(t.armed(), GetParam().expect == 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerEnable,
                         ::testing::Values(EnableCase{10, true, 1}, EnableCase{0, true, 0}, EnableCase{-5, true, -1},
                                           EnableCase{10, false, -1}, EnableCase{0, false, 0}));

TEST_F(ManualTimer, FiresWhenItsTimeHasPassedAndNotBefore) {
    Event ev;
    Timer t;
    ASSERT_EQ(t.enable(1000, &ev), 1);
    advanceAndSettle(999);
    EXPECT_EQ(ev.posted(), 0);
    EXPECT_TRUE(t.armed());
    clock_.advance_ms(1);
    int code = 99;
    ASSERT_EQ(ev.wait_for(5000, &code), 1);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(t.armed());
}

TEST_F(ManualTimer, CancelPreventsFiring) {
    Event ev;
    Timer t;
    ASSERT_EQ(t.enable(100, &ev), 1);
    EXPECT_EQ(t.cancel(), 1);
    EXPECT_EQ(t.cancel(), 0);
    advanceAndSettle(300);
    EXPECT_EQ(ev.posted(), 0);
}

TEST_F(ManualTimer, DestroyingATimerCancelsIt) {
    Event ev;
    auto* t = new Timer;
    ASSERT_EQ(t->enable(100, &ev), 1);
    delete t;
    advanceAndSettle(300);
    EXPECT_EQ(ev.posted(), 0);
}

TEST_F(ManualTimer, ArmingAgainMovesTheTimer) {
    Event ev;
    Timer t;
    ASSERT_EQ(t.enable(100, &ev), 1);
    ASSERT_EQ(t.enable(300, &ev), 1);
    advanceAndSettle(200);
    EXPECT_EQ(ev.posted(), 0);
    advanceAndSettle(100);
    EXPECT_EQ(ev.posted(), 1);
}

struct Order {
    std::mutex m;
    std::vector<int> ids;
};

class Mark : public SynchronizationEvent {
public:
    Mark(Order* o, int id) : o_(o), id_(id) {}
    void post_ready() override {
        std::lock_guard<std::mutex> g(o_->m);
        o_->ids.push_back(id_);
    }

private:
    Order* o_;
    int id_;
};

TEST_F(ManualTimer, FiresInTheOrderOfExpiryThenOfArming) {
    Order order;
    Mark m1(&order, 1), m2(&order, 2), m3(&order, 3), m4(&order, 4);
    Timer t1, t2, t3, t4;
    t1.enable(30, &m1);
    t2.enable(10, &m2);
    t3.enable(20, &m3);
    t4.enable(20, &m4);
    advanceAndSettle(50);
    std::lock_guard<std::mutex> g(order.m);
    EXPECT_EQ(order.ids, (std::vector<int>{2, 3, 4, 1}));
}

// A post that blocks until the test lets it go.
class SlowPost : public SynchronizationEvent {
public:
    Event entered;
    Event go;
    void post_ready() override {
        entered.post(0);
        go.wait();
    }
};

TEST_F(ManualTimer, CancelWaitsForAPostThatIsRunning) {
    SlowPost slow;
    Timer t;
    ASSERT_EQ(t.enable(10, &slow), 1);
    clock_.advance_ms(10);
    slow.entered.wait();
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        EXPECT_EQ(t.cancel(), 0);
        cancelled = true;
    });
    // It stays in cancel() while the post runs.
    EXPECT_FALSE(eventually([&] { return cancelled.load(); }, 30));
    slow.go.post(0);
    canceller.join();
    EXPECT_TRUE(cancelled.load());
}

TEST_F(ManualTimer, TimerMgrReadsTheTimeOfDayAndSetsTheSelectTimeout) {
    TimerMgr mgr;
    mgr.init();
    mgr.lock();
    mgr.refetchTod();
    struct timeval now = Clock::time_of_day();
    EXPECT_EQ(Timer::tod.tv_sec, now.tv_sec);
    EXPECT_EQ(Timer::tod.tv_usec, now.tv_usec);
    Timer::window_time = {3, 250000};
    mgr.ready();
    EXPECT_EQ(Timer::select_timer.tv_sec, 3);
    EXPECT_EQ(Timer::select_timer.tv_usec, 250000);
    mgr.cancelPost(nullptr);
    mgr.unlock();
}

// The timer thread sleeps until the earliest expiry; a timer armed for an
// earlier one wakes it, one moved later leaves it asleep and still fires.
TEST(Timer, AnEarlierTimerWakesTheThreadSleepingForALaterOne) {
    Event late, early, probe, moved;
    Timer a, b, c, d;
    ASSERT_EQ(a.enable(600000, &late), 1);
    // Once the probe has fired, the thread sleeps for a (or is about to).
    ASSERT_EQ(c.enable(1, &probe), 1);
    int code;
    ASSERT_EQ(probe.wait_for(5000, &code), 1);
    ASSERT_EQ(b.enable(20, &early), 1);
    ASSERT_EQ(early.wait_for(5000, &code), 1);
    // Moved later while it is the earliest: it fires once, at its new time.
    ASSERT_EQ(d.enable(10, &moved), 1);
    ASSERT_EQ(d.enable(30, &moved), 1);
    ASSERT_EQ(moved.wait_for(5000, &code), 1);
    EXPECT_EQ(moved.posted(), 1);
    EXPECT_EQ(late.posted(), 0);
    EXPECT_EQ(a.cancel(), 1);
}

TEST(Timer, FiresOnTheSystemClock) {
    Event ev;
    Timer t;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(t.enable(20, &ev), 1);
    int code;
    ASSERT_EQ(ev.wait_for(5000, &code), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
