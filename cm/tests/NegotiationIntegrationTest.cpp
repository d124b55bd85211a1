// The real Waveq_negotiator refuses to start with a scheduler kind that
// this build does not have, saying so, and ends with a non-zero status;
// with the default kind it runs its negotiation thread, and with the
// backfill kind its own cycle.
#include <gtest/gtest.h>

#include <string>

#include "Cluster.h"
#include "Process.h"

namespace {

using namespace wqtest;

constexpr const char* kMachine = "cm1";

TEST(NegotiatorScheduler, AKindThatIsNotBuiltStopsTheStart) {
    // In each row, type is the value given to SCHEDULER_TYPE and name is the word the refusal line
    // must contain.
    struct Case {
        const char* type;
        const char* name;
    };
    for (const Case& k : {Case{"GANG", "GANG"}, Case{"API", "API"}}) {
        SCOPED_TRACE(k.type);
        ClusterSpec spec;
        spec.machine(kMachine, "127.0.0.2", "true");
        spec.set("SCHEDULER_TYPE", k.type);
        Cluster c(spec);
        ASSERT_TRUE(c.ok()) << c.error();
        WQ_START_MUNGE(c);
        // Uses startDaemon, not the startAndWait of the tests below, because this process is
        // expected to end by itself instead of coming up.
        Process* p = c.startDaemon(kMachine, Daemon::Negotiator, NEGOTIATOR_PATH);
        ASSERT_NE(p, nullptr);
        // Allows 30 seconds for the process to end; an empty result stops the test at the
        // assertion, before st is dereferenced.
        std::optional<ExitStatus> st = p->wait(Ms(30000));
        ASSERT_TRUE(st.has_value());
        // Both halves are needed: death by a signal is not an exit, and an exit with code 0 would
        // report the refusal as a success.
        EXPECT_TRUE(st->exited && st->code != 0) << st->text();
        EXPECT_TRUE(c.waitForLog(kMachine, Daemon::Negotiator,
                                 std::string("The ") + k.name +
                                     " scheduler (SCHEDULER_TYPE) is not available in this version; the central "
                                     "manager does not start."));
        // The process has already ended, so it can write no further line, and 1 ms is enough to
        // show that this one is absent.
        EXPECT_FALSE(c.waitForLog(kMachine, Daemon::Negotiator, "WAVEQ_NEGOTIATOR STARTING UP", nullptr, Ms(1)));
    }
}

TEST(NegotiatorScheduler, TheDefaultKindRunsTheNegotiationThread) {
    ClusterSpec spec;
    // SCHEDULER_TYPE stays unset here, which is what selects the default kind.
    spec.machine(kMachine, "127.0.0.2", "true", {{"NEGOTIATOR_DEBUG", "D_NEGOTIATE"}});
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* p = c.startAndWait(kMachine, Daemon::Negotiator, nullptr, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(c.waitForLog(kMachine, Daemon::Negotiator, "Do_negotiations time = ", p));
    EXPECT_TRUE(c.stop(p).ok());
}

TEST(NegotiatorScheduler, TheBackfillKindRunsItsOwnCycle) {
    ClusterSpec spec;
    spec.machine(kMachine, "127.0.0.2", "true", {{"NEGOTIATOR_DEBUG", "D_NEGOTIATE"}});
    spec.set("SCHEDULER_TYPE", "BACKFILL");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* p = c.startAndWait(kMachine, Daemon::Negotiator, nullptr, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(p, nullptr);
    // The default kind's test waits for "Do_negotiations time = " instead, so the two lines tell
    // the cycles apart.
    EXPECT_TRUE(c.waitForLog(kMachine, Daemon::Negotiator, "Do_hard_dispatching_time = ", p));
    EXPECT_TRUE(c.stop(p).ok());
}

}  // namespace
