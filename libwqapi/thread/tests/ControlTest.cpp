// The run control, enabled for this whole binary as a daemon would.
#include <gtest/gtest.h>

#include <atomic>

#include "LogCapture.h"
#include "thread/Event.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"

namespace {

class Control : public ::testing::Test {
protected:
    void SetUp() override { Thread::enableControl(true); }
    void TearDown() override {
        Thread::loseControl();
        Thread::enableControl(false);
    }
};

TEST_F(Control, IsHeldNotCounted) {
    EXPECT_EQ(Thread::gainControl(), 1);
    EXPECT_TRUE(Thread::hasControl());
    EXPECT_EQ(Thread::gainControl(), 0);  // a holder does not block on itself
    EXPECT_EQ(Thread::loseControl(), 1);  // one release gives it up
    EXPECT_FALSE(Thread::hasControl());
    EXPECT_EQ(Thread::loseControl(), 0);
}

struct Shared {
    long counter = 0;  // guarded by the run control only
    Event done;
    std::atomic<int> finished{0};
};

void addUnderControl(void* p) {
    auto* s = static_cast<Shared*>(p);
    EXPECT_TRUE(Thread::hasControl());
    for (int i = 0; i < 5000; ++i) ++s->counter;
    if (++s->finished == 4) s->done.post(0);
}

TEST_F(Control, ThreadsStartedWithTheControlFlagRunOneAtATime) {
    Shared s;
    for (int i = 0; i < 4; ++i) ASSERT_GE(Thread::start(Thread::default_attrs, addUnderControl, &s, 1, "adder"), 1);
    s.done.wait();
    Thread::gainControl();  // the adders have let go: their writes are ours to read
    EXPECT_EQ(s.counter, 20000);
    Thread::loseControl();
}

struct Handoff {
    Semaphore sem{0, 0};
    Event posted;
};

void postUnderControl(void* p) {
    auto* h = static_cast<Handoff*>(p);
    h->sem.v();  // runs only once the waiting holder has let the control go
    h->posted.post(0);
}

TEST_F(Control, BlockingWaitsGiveTheControlUp) {
    Handoff h;
    ASSERT_EQ(Thread::gainControl(), 1);
    ASSERT_GE(Thread::start(Thread::default_attrs, postUnderControl, &h, 1, "poster"), 1);
    h.sem.p();  // would never return if it kept the control
    EXPECT_TRUE(Thread::hasControl());
    EXPECT_EQ(h.posted.wait(), 0);
    EXPECT_TRUE(Thread::hasControl());
}

class Ticker : public IntervalTimer {
public:
    std::atomic<int> ticks{0};
    std::atomic<bool> held{false};
    void IntervalAction() override {
        held = Thread::hasControl();
        ++ticks;
    }
    ~Ticker() override { stop(); }
};

TEST_F(Control, IntervalActionsRunUnderTheControl) {
    Ticker t;
    t.update_interval(10);
    ASSERT_TRUE(eventually([&] { return t.ticks.load() >= 2; }));
    EXPECT_TRUE(t.held.load());
}

}  // namespace
