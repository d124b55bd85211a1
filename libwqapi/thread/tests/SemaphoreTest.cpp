/*
 * Exercises Semaphore as an exclusive lock, a shared lock and a plain counter. p() takes it
 * exclusively, pr() takes it shared, and v() gives back either kind of hold. The threaded tests
 * poll with eventually() on waiting(), or on counters of their own, to know that another thread
 * has reached a given point before they go on, instead of trusting sleeps. Threads are joined
 * before the final state is compared, so no hold is in flight then.
 */
#include "thread/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "thread/LockRanks.h"

namespace {

int waiting(Semaphore& s) {
    return s.waiting();
}

// One constructor call and what must follow from it. With a count of 0 the second argument
// decides: 0 gives an exclusive hold, 2 gives two shared holds.
struct InitialState {
    int count;
    int kind;
    const char* state;
    int shared;
};

class SemaphoreInitial : public ::testing::TestWithParam<InitialState> {};

TEST_P(SemaphoreInitial, StartsInTheStateItsCountGives) {
    const InitialState& c = GetParam();
    Semaphore s(c.count, c.kind);
    EXPECT_STREQ(s.state(), c.state);
    EXPECT_EQ(s.sharedLocks(), c.shared);
}

INSTANTIATE_TEST_SUITE_P(Counts, SemaphoreInitial,
                         ::testing::Values(InitialState{1, 0, "Unlocked", 0}, InitialState{0, 0, "Locked Exclusive", 0},
                                           InitialState{0, 2, "Shared Lock", 2}));

TEST(Semaphore, ExclusiveHoldersNeverOverlap) {
    Semaphore s(1, 0);
    std::atomic<int> inside{0};
    // Highest value that inside ever reached; it stays 1 if no two holders overlap.
    std::atomic<int> most{0};
    long total = 0;  // guarded by s alone
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                s.p();
                int now = ++inside;
                int seen = most.load();
                // Raises most to now unless it is already as high. A failed exchange reloads seen,
                // so the loop ends once the store succeeds or another thread has stored at least
                // now.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                ++total;
                --inside;
                s.v();
            }
        });
    for (auto& t : ts) t.join();
    // 4 threads times 2000 rounds. total is a plain long, so overlapping holders could lose
    // increments and leave it short.
    EXPECT_EQ(total, 8000);
    EXPECT_EQ(most.load(), 1);
    EXPECT_STREQ(s.state(), "Unlocked");
}

// The lock is made on first use: threads that all take a fresh lock at
// once share the one lock (exclusive holders still never overlap), and
// each lock starts from its own count and kind and keeps its rank.
TEST(Semaphore, AFreshLockTakenByManyThreadsAtOnceIsOneLock) {
    for (int round = 0; round < 50; ++round) {
        Semaphore s(1, 0);
        std::atomic<bool> go{false};
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        long total = 0;  // guarded by s alone
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; ++t)
            ts.emplace_back([&] {
                // Spins until every thread has been created, so that the first p() calls come
                // close together and compete to make the lock.
                while (!go.load()) {
                }
                for (int i = 0; i < 50; ++i) {
                    s.p();
                    int now = ++inside;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    ++total;
                    --inside;
                    s.v();
                }
            });
        go.store(true);
        for (auto& t : ts) t.join();
        // 4 threads times 50 rounds, on a new lock each time round.
        ASSERT_EQ(total, 200) << round;
        ASSERT_EQ(most.load(), 1) << round;
    }
    // Starts at 0, so try_p() fails at once; v() raises the count to 1 and the next try_p() takes
    // it.
    Semaphore held(0, 0);
    EXPECT_FALSE(held.try_p());
    held.v();
    EXPECT_TRUE(held.try_p());
    Semaphore named(1, 0, "ScheddStep lock");
    EXPECT_EQ(named.rank(), lock_rank_of("ScheddStep lock"));
    EXPECT_NE(named.rank(), nullptr);
}

TEST(Semaphore, ReadersShareAndAWriterWaitsForAllOfThem) {
    Semaphore s(1, 0);
    constexpr int kReaders = 3;
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&] {
            s.pr();
            // Counted only after pr() returns, so holding reaches 3 only while all three readers
            // have the lock.
            ++holding;
            while (!release.load()) std::this_thread::yield();
            s.v();
        });
    // All of them hold at once: the lock is shared.
    ASSERT_TRUE(eventually([&] { return holding.load() == kReaders; }));
    EXPECT_EQ(s.sharedLocks(), kReaders);
    EXPECT_STREQ(s.state(), "Shared Lock");

    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        s.p();
        wrote = true;
        EXPECT_EQ(s.sharedLocks(), 0);
        s.v();
    });
    // Without this wait, wrote could be false below merely because the writer had not started yet.
    ASSERT_TRUE(eventually([&] { return waiting(s) == 1; }));
    EXPECT_FALSE(wrote.load());
    release = true;
    for (auto& t : readers) t.join();
    writer.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_STREQ(s.state(), "Unlocked");
}

TEST(Semaphore, CountZeroWaitsUntilAnotherThreadPosts) {
    Semaphore s(0, 0);
    std::atomic<bool> through{false};
    std::thread waiter([&] {
        s.p();
        through = true;
    });
    ASSERT_TRUE(eventually([&] { return waiting(s) == 1; }));
    EXPECT_FALSE(through.load());
    s.v();
    waiter.join();
    EXPECT_TRUE(through.load());
    // The waiter took the posted unit and did not give it back, so the lock stays held after its
    // thread has ended.
    EXPECT_STREQ(s.state(), "Locked Exclusive");
}

TEST(Semaphore, AnotherThreadMayReleaseAHold) {
    Semaphore s(1, 0);
    s.p();
    // A hold belongs to the lock and not to the thread that took it, so v() works from elsewhere,
    // for exclusive and shared holds alike.
    std::thread other([&] { s.v(nullptr); });
    other.join();
    EXPECT_STREQ(s.state(), "Unlocked");
    s.pr();
    std::thread reader_release([&] { s.v(); });
    reader_release.join();
    EXPECT_EQ(s.sharedLocks(), 0);
    s.p();  // free again
    s.v();
}

TEST(Semaphore, ReadersArrivingAfterAWaitingWriterQueueBehindIt) {
    Semaphore s(1, 0);
    std::mutex m;
    std::vector<std::string> order;
    // Uses a mutex of its own, so the record does not rely on the lock being tested.
    auto note = [&](const char* what) {
        std::lock_guard<std::mutex> g(m);
        order.emplace_back(what);
    };
    s.pr();  // the first reader
    std::thread writer([&] {
        s.p();
        note("writer");
        s.v();
    });
    // The writer must be queued before the late reader starts; otherwise the arrival order, and
    // with it the expected result, would be left to chance.
    ASSERT_TRUE(eventually([&] { return waiting(s) == 1; }));
    std::thread reader([&] {
        s.pr();
        note("reader");
        s.v();
    });
    ASSERT_TRUE(eventually([&] { return waiting(s) == 2; }));
    // The late reader could share with the first one, but the writer came
    // before it.
    EXPECT_EQ(s.sharedLocks(), 1);
    // Ends the only hold, which lets the writer in first and the late reader after it.
    s.v();
    writer.join();
    reader.join();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "writer");
    EXPECT_EQ(order[1], "reader");
}

TEST(Semaphore, WriterIsNotStarvedByOverlappingReaders) {
    Semaphore s(1, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                s.pr();
                ++reads;
                // Yields while still holding, so that the read holds of the four threads tend to
                // overlap and leave few gaps for a writer.
                std::this_thread::yield();
                s.v();
            }
        });
    ASSERT_TRUE(eventually([&] { return reads.load() > 1000; }));
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        for (int i = 0; i < 20; ++i) {
            s.p();
            s.v();
        }
        wrote = true;
    });
    // Kept in a variable and checked last: the readers run until stop is set, and all threads must
    // be joined before the test may return.
    bool got = eventually([&] { return wrote.load(); }, 5000);
    stop = true;
    for (auto& t : readers) t.join();
    writer.join();
    EXPECT_TRUE(got);
}

TEST(Semaphore, ReleaseWithoutAHoldRaisesTheCount) {
    Semaphore s(0, 0);
    s.v();
    s.v();
    // Each v() without a hold adds one, 0 to 2. The two p() calls use both up, so an exclusive and
    // a shared try then fail.
    EXPECT_EQ(s.value(), 2);
    s.p();
    s.p();
    EXPECT_FALSE(s.try_p());
    EXPECT_FALSE(s.try_pr());
}

}  // namespace
