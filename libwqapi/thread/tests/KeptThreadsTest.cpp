#include "thread/KeptThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// The pieces run, by number: each must run exactly once.
std::mutex g_ranM;
std::vector<int> g_ran;
std::atomic<int> g_done{0};

void record(int piece) {
    {
        std::lock_guard<std::mutex> g(g_ranM);
        g_ran.push_back(piece);
    }
    g_done.fetch_add(1);
}

bool waitFor(const std::atomic<int>& n, int want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (n.load() < want) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Pieces handed over from many threads at once, some to threads that wait
// and some to new ones: none is lost and none runs twice, and the threads
// that came free are used again.
TEST(KeptThreads, EveryPieceHandedOverRunsOnceAndWaitingThreadsTakeLaterOnes) {
    static auto* kept = new KeptThreads<int>(&record, "kept test", 4, 30);
    constexpr int kPosters = 6, kEach = 200;
    g_ran.clear();
    g_done = 0;
    std::atomic<int> failed{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([p, &failed] {
            for (int i = 0; i < kEach; ++i)
                if (kept->run(p * kEach + i, Thread::default_attrs) < 0) failed.fetch_add(1);
        });
    for (auto& t : posters) t.join();
    ASSERT_EQ(failed.load(), 0);
    ASSERT_TRUE(waitFor(g_done, kPosters * kEach));
    std::set<int> seen;
    {
        std::lock_guard<std::mutex> g(g_ranM);
        ASSERT_EQ(g_ran.size(), static_cast<size_t>(kPosters * kEach));
        seen.insert(g_ran.begin(), g_ran.end());
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kPosters * kEach));
    // Once the burst is over, at most four wait; a piece given now goes to
    // one of them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kept->waiting() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(kept->waiting(), 0);
    EXPECT_LE(kept->waiting(), 4);
    EXPECT_EQ(kept->run(-1, Thread::default_attrs), 0);
    ASSERT_TRUE(waitFor(g_done, kPosters * kEach + 1));
}

}  // namespace
