/*
 * Tests of Event: a post stores a code that present and later waits return until clear() removes
 * it, and destroying an unposted event gives -1 to those still waiting. Where a case needs blocked
 * threads, it polls waiters() before it posts, clears or deletes. The last case lets a Timer do
 * the posting.
 */
#include "thread/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "thread/Timer.h"

namespace {

TEST(Event, WaitReturnsThePostedCodeToEveryWaiter) {
    Event ev;
    // 99 is a code nobody posts, so a waiter that never stored its result would show up.
    std::vector<int> got(3, 99);
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) ts.emplace_back([&, i] { got[i] = ev.wait(); });
    ASSERT_TRUE(eventually([&] { return ev.waiters() == 3; }));
    EXPECT_EQ(ev.post(5), 1);
    for (auto& t : ts) t.join();
    for (int g : got) EXPECT_EQ(g, 5);
    // Posted events stay posted: a later wait returns at once.
    EXPECT_EQ(ev.wait(), 5);
    EXPECT_EQ(ev.posted(), 1);
}

TEST(Event, DestroyingAnUnpostedEventWakesItsWaitersWithMinusOne) {
    auto* ev = new Event;
    std::atomic<int> got[2] = {99, 99};
    std::thread a([&] { got[0] = ev->wait(); });
    std::thread b([&] {
        int code = 0;
        // Three outcomes stay apart: 98 means the minute ran out, 99 that nothing was stored, and
        // -1 comes from the deletion.
        got[1] = ev->wait_for(60000, &code) ? code : 98;
    });
    ASSERT_TRUE(eventually([&] { return ev->waiters() == 2; }));
    delete ev;  // returns only after both have left their waits
    a.join();
    b.join();
    EXPECT_EQ(got[0].load(), -1);
    EXPECT_EQ(got[1].load(), -1);
}

struct PostCase {
    int first;  // code posted before post_ready; -2: none
    int expect;
};

class EventPostReady : public ::testing::TestWithParam<PostCase> {};

TEST_P(EventPostReady, PostsZeroOnlyWhenNotPostedYet) {
    Event ev;
    if (GetParam().first != -2) {
        EXPECT_EQ(ev.post(GetParam().first), 1);
    }
    ev.post_ready();
    // The second call finds the event posted and must change nothing. With first 7 neither call
    // does, and the wait returns 7.
    ev.post_ready();
    EXPECT_EQ(ev.wait(), GetParam().expect);
    EXPECT_EQ(ev.post(42), 0);  // a posted event keeps its code
    EXPECT_EQ(ev.wait(), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventPostReady,
                         ::testing::Values(PostCase{-2, 0}, PostCase{7, 7}, PostCase{0, 0}, PostCase{-1, -1}));

TEST(Event, ClearMakesItReusable) {
    Event ev;
    ev.post(1);
    EXPECT_EQ(ev.wait(), 1);
    ev.semaphore().p();
    ev.clear();
    ev.semaphore().v();
    EXPECT_EQ(ev.posted(), 0);
    int code = 12345;
    // Nothing has posted since the clear, so the 5 ms run out: wait_for() returns 0 and leaves
    // code as it was.
    EXPECT_EQ(ev.wait_for(5, &code), 0);
    EXPECT_EQ(code, 12345);
    std::thread poster([&] {
        ASSERT_TRUE(eventually([&] { return ev.waiters() == 1; }));
        ev.post(2);
    });
    EXPECT_EQ(ev.wait(), 2);
    poster.join();
}

TEST(Event, AWaiterBlockedAcrossAClearWakesAtTheNextPost) {
    Event ev;
    std::atomic<int> got{99};
    std::thread w([&] { got = ev.wait(); });
    ASSERT_TRUE(eventually([&] { return ev.waiters() == 1; }));
    ev.clear();
    // The clear is no post: the waiter has stored nothing yet.
    EXPECT_EQ(got.load(), 99);
    ev.post(3);
    w.join();
    EXPECT_EQ(got.load(), 3);
}

TEST(Event, ATimerExpiringOnAnEventPostsZero) {
    Event ev;
    Timer t;
    EXPECT_EQ(t.enable(10, &ev), 1);
    int code = 99;
    ASSERT_EQ(ev.wait_for(5000, &code), 1);
    EXPECT_EQ(code, 0);
}

}  // namespace
