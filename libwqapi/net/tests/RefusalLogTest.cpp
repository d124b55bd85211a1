// Refusals of one peer are logged at a bounded rate: the first of an
// interval in full, the rest counted and the count logged with the peer's
// next logged refusal; other peers are not held back by one that floods.
#include "net/RefusalLog.h"

#include <gtest/gtest.h>

#include <string>

#include "LogCapture.h"
#include "thread/Clock.h"

namespace {

class Refusals : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::install(&clock_);
        RefusalLog::shared().clear();
    }
    void TearDown() override {
        RefusalLog::shared().clear();
        Clock::install(nullptr);
    }
    ManualClock clock_;
};

TEST_F(Refusals, OnePeerIsLoggedAtABoundedRateWithACount) {
    LogCapture log;
    for (int i = 0; i < 1000; ++i) log_refusal("10.0.0.1 (uid 500)", "Test: refusal %d from 10.0.0.1.\n", i);
    EXPECT_EQ(log.count("Test: refusal "), RefusalLog::kBurst);
    EXPECT_EQ(log.count("Test: refusal 9 from"), 1);
    EXPECT_EQ(log.count("Test: refusal 10 from"), 0);
    // Another peer is logged meanwhile.
    log_refusal("10.0.0.2 (uid 501)", "Test: other peer.\n");
    EXPECT_EQ(log.count("Test: other peer."), 1);

    // Within the interval nothing more; after it the count, then the line.
    clock_.advance_ms(RefusalLog::kIntervalNs / 1'000'000 - 1);
    log_refusal("10.0.0.1 (uid 500)", "Test: refusal late.\n");
    EXPECT_EQ(log.count("Test: refusal late."), 0);
    clock_.advance_ms(1);
    log_refusal("10.0.0.1 (uid 500)", "Test: refusal next.\n");
    EXPECT_EQ(log.count("(991 more refused from 10.0.0.1 (uid 500) since "), 1);
    EXPECT_EQ(log.count("Test: refusal next."), 1);
    EXPECT_LT(log.index_of("more refused from 10.0.0.1"), log.index_of("Test: refusal next."));
    // A quiet interval: no count line.
    clock_.advance_ms(RefusalLog::kIntervalNs / 1'000'000);
    log_refusal("10.0.0.1 (uid 500)", "Test: refusal after quiet.\n");
    EXPECT_EQ(log.count("more refused from"), 1);
    EXPECT_EQ(log.count("Test: refusal after quiet."), 1);
}

TEST_F(Refusals, ManyPeersAreBoundedInMemoryAndStillLogged) {
    LogCapture log;
    const int peers = static_cast<int>(RefusalLog::kMaxPeers) + 10;
    for (int i = 0; i < peers; ++i) {
        const std::string who = "peer" + std::to_string(i);
        log_refusal(who.c_str(), "Test: first refusal of %s.\n", who.c_str());
    }
    EXPECT_EQ(log.count("Test: first refusal of peer"), peers);
}

}  // namespace
