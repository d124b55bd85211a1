// The lanes that run the status reports and the mail: each key's pieces in
// their order and one at a time, different keys at once, nothing lost
// before start, during stop or after it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/SerialLanes.h"

namespace {

TEST(SerialLanes, RunsOnTheCallersThreadUntilStartedAndAfterStopped) {
    SerialLanes lanes("Test lanes");
    const std::thread::id me = std::this_thread::get_id();
    std::thread::id ran;
    lanes.post("a", [&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, me);
    lanes.start(2);
    EXPECT_TRUE(lanes.running());
    lanes.stop();
    EXPECT_FALSE(lanes.running());
    ran = std::thread::id();
    lanes.post("a", [&] { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, me);
    EXPECT_EQ(lanes.counts().inline_, 2);
}

TEST(SerialLanes, KeepsEachKeysOrderAndRunsOneOfAKeyAtATime) {
    constexpr int kKeys = 7, kPosters = 4, kEach = 300;
    SerialLanes lanes("Test lanes");
    lanes.start(4);
    std::mutex m;
    std::map<std::string, std::vector<int>> seen;  // per key: (poster * kEach + n) in run order
    std::map<std::string, std::atomic<int>> busy;
    for (int k = 0; k < kKeys; ++k) busy[std::to_string(k)] = 0;
    std::atomic<int> overlaps{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int n = 0; n < kEach; ++n) {
                const std::string key = std::to_string((p + n) % kKeys);
                lanes.post(key, [&, key, p, n] {
                    if (busy.at(key).fetch_add(1) != 0) ++overlaps;
                    {
                        std::lock_guard<std::mutex> g(m);
                        seen[key].push_back(p * kEach + n);
                    }
                    busy.at(key).fetch_sub(1);
                });
            }
        });
    for (std::thread& t : posters) t.join();
    lanes.stop();  // runs everything still queued
    EXPECT_EQ(overlaps.load(), 0);
    size_t total = 0;
    for (auto& [key, order] : seen) {
        total += order.size();
        // One poster's pieces of a key come in the order it posted them.
        std::map<int, int> lastOf;
        for (int v : order) {
            const int poster = v / kEach, n = v % kEach;
            auto it = lastOf.find(poster);
            if (it != lastOf.end()) {
                EXPECT_LT(it->second, n) << "key " << key;
            }
            lastOf[poster] = n;
        }
    }
    EXPECT_EQ(total, static_cast<size_t>(kPosters * kEach));
    EXPECT_EQ(lanes.counts().posted, kPosters * kEach);
}

TEST(SerialLanes, RunsDifferentKeysAtOnce) {
    SerialLanes lanes("Test lanes");
    lanes.start(2);
    std::mutex m;
    std::condition_variable cv;
    bool secondRan = false, firstSawSecond = false;
    // The first piece waits for a piece of another key: it can only end
    // when that one runs beside it (the wait is bounded so that a fault
    // fails the test instead of hanging it).
    lanes.post("one", [&] {
        std::unique_lock<std::mutex> g(m);
        firstSawSecond = cv.wait_for(g, std::chrono::seconds(30), [&] { return secondRan; });
    });
    lanes.post("two", [&] {
        std::lock_guard<std::mutex> g(m);
        secondRan = true;
        cv.notify_all();
    });
    lanes.stop();
    EXPECT_TRUE(firstSawSecond);
}

TEST(SerialLanes, StopRunsWhatIsQueuedAndWhatPiecesPostMeanwhile) {
    SerialLanes lanes("Test lanes");
    lanes.start(1);
    std::atomic<int> ran{0};
    std::mutex gate;
    gate.lock();  // holds the only thread in the first piece
    lanes.post("a", [&] {
        std::lock_guard<std::mutex> g(gate);
        ++ran;
        // A piece may queue more work; it still runs before stop returns.
        lanes.post("b", [&] { ++ran; });
    });
    for (int i = 0; i < 10; ++i) lanes.post("a", [&] { ++ran; });
    std::thread stopper([&] { lanes.stop(); });
    gate.unlock();
    stopper.join();
    EXPECT_EQ(ran.load(), 12);
    const SerialLanes::Counts c = lanes.counts();
    EXPECT_EQ(c.posted, 12);
    EXPECT_GE(c.deepest, 11u);
}

TEST(SerialLanes, TellsAPieceHowManyOfItsKeyFollowIt) {
    SerialLanes lanes("Test lanes");
    EXPECT_EQ(lanes.queuedBehind("a"), 0);
    lanes.start(2);
    std::mutex gate;
    gate.lock();
    std::vector<int> behind;
    // Each piece of "a" looks when it runs; the gate holds the first until
    // all three are queued.
    lanes.post("a", [&] {
        std::lock_guard<std::mutex> g(gate);
        behind.push_back(lanes.queuedBehind("a"));
    });
    lanes.post("a", [&] { behind.push_back(lanes.queuedBehind("a")); });
    lanes.post("a", [&] { behind.push_back(lanes.queuedBehind("a")); });
    lanes.post("b", [&] {});
    gate.unlock();
    lanes.stop();
    EXPECT_EQ(behind, (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(lanes.queuedBehind("a"), 0);
}

}  // namespace
