/*
 * Checks the reference counter alone and under threads. up and down return the value they
 * produced, which lets racing releases agree on the single one that must delete. A drop below zero
 * is fatal, so those cases run in a child process and match its error output. That child sets up a
 * default printer first, to tell the logged report from the plain one.
 */
#include "log/RefCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log/Printer.h"

namespace {

TEST(RefCount, ChangesReturnTheCountTheyProducedAndTraceIt) {
    RefCount c;
    std::vector<int> traced;
    auto trace = [&](int n) { traced.push_back(n); };
    EXPECT_EQ(c.up(trace), 1);
    EXPECT_EQ(c.up(), 2);
    EXPECT_EQ(c.down("a test object", "t.1", trace), 1);
    EXPECT_EQ(c.down("a test object"), 0);
    EXPECT_EQ(c.value(), 0);
    // Only the first up and the first down were given the trace, and both produced 1.
    EXPECT_EQ(traced, (std::vector<int>{1, 1}));
    RefCount three(3);
    EXPECT_EQ(three.value(), 3);
}

// Racing releases of the last references: exactly one of them sees zero.
TEST(RefCount, ExactlyOneReleaseReachesZero) {
    constexpr int kThreads = 4, kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        // Starts at one reference per thread, so the four releases end at 0 and a single one may
        // see it.
        RefCount c(kThreads);
        std::atomic<int> zeros{0}, ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                // All release together.
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                if (c.down("a test object") == 0) ++zeros;
            });
        for (auto& t : threads) t.join();
        ASSERT_EQ(zeros.load(), 1) << "round " << round;
    }
}

TEST(RefCount, BalancedChangesFromManyThreadsEndWhereTheyBegan) {
    RefCount c(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 10000; ++j) {
                c.up();
                c.down("a test object");
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(c.value(), 1);
}

void release_below_zero(bool logged) {
    // The prefix marks what came through the log. The counter starts at 0, so one release gives
    // -1.
    auto* p = new Printer(new PrinterToStderr(), D_ALWAYS);
    p->setPrefix(" LOGGED ");
    Printer::setDefPrinter(p);
    RefCount c;
    if (logged)
        c.down("a test object", "t.9");
    else
        c.downUnlogged("a printer");
}

TEST(RefCountDeathTest, BelowZeroAbortsNamingTheObjectOnStandardErrorAndInTheLog) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(release_below_zero(true),
                 "Reference count of a test object t.9 fell below zero \\(-1\\)\n.*LOGGED .*Reference count of a test "
                 "object t.9 fell below zero \\(-1\\)");
    // The printer's own count is reported on standard error only.
    EXPECT_DEATH(release_below_zero(false), "^[^\n]*Reference count of a printer fell below zero \\(-1\\)\n$");
}

}  // namespace
