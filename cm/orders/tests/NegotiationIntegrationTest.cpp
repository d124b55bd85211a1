// The real Waveq_negotiator with each scheduler kind: with the default
// kind it runs its negotiation thread, with the backfill and the gang
// kinds their own cycles.
#include <gtest/gtest.h>

#include <string>

#include "Cluster.h"
#include "Process.h"

namespace {

using namespace wqtest;

constexpr const char* kMachine = "cm1";

TEST(NegotiatorScheduler, TheDefaultKindRunsTheNegotiationThread) {
    ClusterSpec spec;
    spec.machine(kMachine, "127.0.0.2", "true", {{"NEGOTIATOR_DEBUG", "D_NEGOTIATE"}});
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* p = c.startAndWait(kMachine, Daemon::Negotiator, nullptr, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(c.waitForLog(kMachine, Daemon::Negotiator, "Do_negotiations time = ", p));
    EXPECT_TRUE(c.stop(p).ok());
}

// The backfill and the gang kinds (the gang one started directly: the
// master refuses it) say which scheduler they use and run their own cycles.
TEST(NegotiatorScheduler, TheBackfillAndTheGangKindsRunTheirOwnCycles) {
    struct Case {
        const char* type;
        const char* said;
        const char* cycle;
    };
    for (const Case& k : {Case{"BACKFILL", "The BACKFILL scheduler will be used", "Do_hard_dispatching_time = "},
                          Case{"GANG", "The GANG scheduler will be used.", "Do_Gang_dispatching_time = "}}) {
        SCOPED_TRACE(k.type);
        ClusterSpec spec;
        spec.machine(kMachine, "127.0.0.2", "true", {{"NEGOTIATOR_DEBUG", "D_NEGOTIATE"}});
        spec.set("SCHEDULER_TYPE", k.type);
        Cluster c(spec);
        ASSERT_TRUE(c.ok()) << c.error();
        WQ_START_MUNGE(c);
        Process* p = c.startAndWait(kMachine, Daemon::Negotiator, nullptr, nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(c.waitForLog(kMachine, Daemon::Negotiator, k.said, p));
        EXPECT_TRUE(c.waitForLog(kMachine, Daemon::Negotiator, k.cycle, p));
        EXPECT_TRUE(c.stop(p).ok());
    }
}

}  // namespace
