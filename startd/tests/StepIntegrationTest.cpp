// Job steps in the real Waveq_startd, through the harness (StepFixture.h:
// a peer plays the step's schedule daemon, a small test starter plays
// Waveq_starter over the same Unix sockets and transactions). A start
// order launches a starter with the arguments and environment the daemon
// gives every starter; the starter fetches its step, and its statuses
// reach the schedule daemon in order; a starter that ends without a final
// status gets one recovery start, then the step ends; kill, vacate,
// suspend and resume reach the starter; a drained machine starts nothing;
// after a SIGKILL the running steps are rebuilt; prestarted starters take
// steps and the pool refills.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "StepFixture.h"
#include "base/String.h"
#include "proc/StatusFile.h"
#include "records/CmdParms.h"
#include "trans/BodiesQuery.h"

namespace {

using namespace startd_test;

TEST_F(StepFixture, AStartedStepsStarterFetchesItAndItsStatusesReachTheScheddInOrder) {
    start("complete", "0", kExactReports);
    Process* schedd = scheddPeer({63, 63, 60, 63});
    ASSERT_NE(schedd, nullptr);
    order(1);
    // Launched as every step's starter is: its program name, the protocol
    // level, the step, the communication and core directories; a step that
    // is not checkpointable gets no CHECKPOINT; the effective uid is root's;
    EXPECT_TRUE(starterSays("argv Waveq_starter -p 111 -s node2.1.0 -c " + comm() + " -C " + c->dirs(kNode).core +
                            " CHECKPOINT=(unset) euid=0 PATH="));
    // The daemon's environment, its PATH extended as every starter's is.
    EXPECT_TRUE(starterSays(":/etc:/usr/etc"));
    EXPECT_TRUE(starterSays("got step node2.1.0"));
    // The launch and the delivery are logged by different threads.
    EXPECT_TRUE(log->waitForAll({"JOB_START: Step node2.1.0: Starting. Starter process id = ",
                                 "SEND_JOB_STEP: Step node2.1.0 is delivered to its starter"},
                                Ms(20000), d));
    EXPECT_TRUE(starterSays("status 2 answered 1"));
    EXPECT_TRUE(starterSays("status 4 answered 1"));
    EXPECT_TRUE(starterSays("status 11 answered 1"));
    // Ready, running, then the usage and the completion, in that order.
    ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
    const std::string out = schedd->output();
    const size_t ready = out.find("header code=63");
    const size_t acct = out.find("header code=60");
    EXPECT_NE(ready, std::string::npos) << out;
    EXPECT_NE(acct, std::string::npos) << out;
    EXPECT_LT(ready, acct) << out;
    EXPECT_EQ(count_of(out, "header code=63"), 3u) << out;
    EXPECT_NE(out.find("string \"node2.1.0\""), std::string::npos) << out;
    EXPECT_TRUE(log->waitFor("Step node2.1.0 leaves the starter table.", Ms(20000), d));
    struct stat st;
    EXPECT_EQ(stat((c->dirs(kNode).execute + "/terminated/job_status.node2.1.0").c_str(), &st), 0);
    // The same order again: it ended here with that dispatch.
    order(1, 2);
}

TEST_F(StepFixture, AStarterThatEndsWithoutAFinalStatusGetsOneRecoveryStartThenTheStepEnds) {
    start("vanish", "0", kExactReports);
    Process* schedd = scheddPeer({63, 63, 60, 63});
    ASSERT_NE(schedd, nullptr);
    order(2);
    EXPECT_TRUE(starterSays("vanishes"));
    EXPECT_TRUE(log->waitFor("Step node2.2.0: its starter ended without a final status; starting a recovery starter.",
                             Ms(20000), d));
    EXPECT_TRUE(starterSays("argv Waveq_starter -r -p 111 -s node2.2.0 -c " + comm()));
    EXPECT_TRUE(starterSays("recovery ends"));
    EXPECT_TRUE(log->waitFor("Step node2.2.0 ends on this machine with status VACATED", Ms(20000), d));
    ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
    EXPECT_EQ(count_of(starterLog(), "recovery ends"), 1u);
}

// A starter that ends as soon as it is launched, before the daemon has
// written its pid down: its end still finds the step, which gets its
// recovery start and ends rejected, never started. Several in a row, for an end that comes at any
// moment of the launch.
TEST_F(StepFixture, AStarterThatEndsAsSoonAsItIsLaunchedStillEndsItsStep) {
    start("dies");
    for (int n = 20; n < 25; ++n) {
        const std::string id = "node2." + std::to_string(n) + ".0";
        order(n);
        EXPECT_TRUE(log->waitForMatch("Starter [0-9]+ of step " + id + " ended with status 9", Ms(20000), d));
        EXPECT_TRUE(log->waitFor("Step " + id + " ends on this machine with status REJECTED", Ms(20000), d));
    }
    EXPECT_EQ(count_of(starterLog(), "dies at once"), 5u);
    EXPECT_EQ(count_of(starterLog(), "recovery ends"), 5u);
}

// A query's parameters (QueryRequestBody) with `flags` and step ids.
std::string query_hex(int code, int flags, const std::vector<std::string>& steps) {
    auto* q = new QueryParms(code);
    q->get_ref("StepIntegrationTest");
    q->flags = flags;
    for (const std::string& id : steps) q->list6.insert(String(id.c_str()));
    wq::QueryRequestBody body(code);
    body.parms = q;
    const std::string out = body_hex(body, 0x10000000u | static_cast<unsigned>(code));
    body.parms = nullptr;
    q->rel_ref("StepIntegrationTest");
    return out;
}

TEST_F(StepFixture, KillVacateSuspendAndResumeReachTheStarters) {
    start("run");
    order(3);
    order(4);
    EXPECT_TRUE(starterSays("got step node2.3.0"));
    EXPECT_TRUE(starterSays("got step node2.4.0"));
    // A user's queries: the job of a step by its id (one that runs here,
    // one that does not), then the ending integer; the resource
    // enforcement of a step (none here: 3; without a step id: 1).
    const std::string node = "connect " + std::string(kNodeAddress) + " " +
                             std::to_string(c->port(Port::StartdStream)) + " from=" + kScheddAddr + "\n";
    RunResult q = c->runPeer(kSchedd, node + "send 31\nbytes-hex " + query_hex(31, 4, {"node2.3.0", "node2.77.0"}) +
                                          "\nend\nread-element\nread-element\neot\n");
    EXPECT_TRUE(q.status.ok()) << q.describe();
    EXPECT_NE(q.out.find("record 30 Job"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find("int 9"), std::string::npos) << q.out;
    EXPECT_TRUE(log->waitFor("QUERY: Found job node2.3.", Ms(20000), d));
    for (auto [flags, answer] : {std::pair{4, 3}, std::pair{0, 1}}) {
        q = c->runPeer(kSchedd, node + "send 97\nbytes-hex " + query_hex(97, flags, {"node2.3.0"}) +
                                    "\nend\nexpect int " + std::to_string(answer) + "\neot\n");
        EXPECT_TRUE(q.status.ok()) << flags << " " << q.describe();
    }
    // The machine's master suspends and resumes every step.
    ASSERT_TRUE(c->runPeer(kNode, "connect " + std::string(kNodeAddress) + " " +
                                      std::to_string(c->port(Port::StartdStream)) + " from=" + kNodeAddress +
                                      "\nsend 48\nend\neot\n")
                    .status.ok());
    EXPECT_TRUE(c->waitFor([&] { return count_of(starterLog(), "signal 10") == 2; }, Ms(20000), "two SIGUSR1", d));
    ASSERT_TRUE(c->runPeer(kNode, "connect " + std::string(kNodeAddress) + " " +
                                      std::to_string(c->port(Port::StartdStream)) + " from=" + kNodeAddress +
                                      "\nsend 46\nend\neot\n")
                    .status.ok());
    EXPECT_TRUE(c->waitFor([&] { return count_of(starterLog(), "signal 18") == 2; }, Ms(20000), "two SIGCONT", d));
    // The schedule daemon kills one step and vacates the other.
    RunResult r = stepOrder(53, "node2.3.0", "1");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(starterSays("signal 2"));
    EXPECT_TRUE(starterSays("status 13 answered 1"));
    r = stepOrder(56, "node2.4.0", "1");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(starterSays("signal 20"));
    EXPECT_TRUE(starterSays("status 15 answered 1"));
    EXPECT_TRUE(log->waitFor("Step node2.4.0 leaves the starter table.", Ms(20000), d));
    // Another machine may not order node2's steps about.
    stepOrder(53, "node2.4.0", "", "cm1", "127.0.0.2");
    EXPECT_TRUE(log->waitFor("The order of code 53 for step node2.4.0 from cm1 is refused", Ms(20000), d));
}

// A step the start daemon never heard of (its start order was lost with
// its schedule daemon) is answered "unknown" to that schedule daemon, so
// that it can put the step back to Idle.
TEST_F(StepFixture, AStepNeverStartedHereIsVerifiedAsUnknownForItsSchedd) {
    start("run");
    RunResult r =
        c->runPeer(kSchedd, "connect " + std::string(kNodeAddress) + " " + std::to_string(c->port(Port::StartdStream)) +
                                " from=" + kScheddAddr +
                                "\nsend 55 kinds=2,4\nstring \"node2.9.0\"\nint 12345\nend\nexpect int 0\neot\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("VERIFY_JOB: Step node2.9.0", Ms(20000), d));
}

TEST_F(StepFixture, ADrainedMachineRejectsNewStepsUntilItIsResumed) {
    start("complete");
    const std::string master = "connect " + std::string(kNodeAddress) + " " +
                               std::to_string(c->port(Port::StartdStream)) + " from=" + kNodeAddress + "\nsend ";
    ASSERT_TRUE(c->runPeer(kNode, master + "45\nend\neot\n").status.ok());
    EXPECT_TRUE(log->waitFor("Startd: Drained on the order of node1", Ms(20000), d));
    order(13);
    EXPECT_TRUE(log->waitForAll({"Job step node2.13.0 is being rejected for the following reason:",
                                 "Startd machine suspended, drained or flushed."},
                                Ms(20000), d));
    EXPECT_EQ(starterLog().find("node2.13.0"), std::string::npos);
    ASSERT_TRUE(c->runPeer(kNode, master + "46\nend\neot\n").status.ok());
    EXPECT_TRUE(log->waitFor("Startd: Resumed on the order of node1", Ms(20000), d));
    order(14);
    EXPECT_TRUE(starterSays("got step node2.14.0"));
}

// SIGKILL of the start daemon while two steps run: the new one rebuilds
// both from their status files, takes their jobs back from their starters,
// and their completions still reach the schedule daemon.
TEST_F(StepFixture, AfterASigkillTheRunningStepsAreRebuiltAndTheirCompletionsReachTheSchedd) {
    start("run", "0", kExactReports);
    order(11);
    order(12);
    EXPECT_TRUE(starterSays("status 4 answered 1"));
    EXPECT_TRUE(
        c->waitFor([&] { return count_of(starterLog(), "status 4 answered 1") == 2; }, Ms(20000), "two run", d));
    // Each rebuilt step reports three times: its status sent again, then
    // the usage and the completion.
    Process* schedd = restartAfterSigkill(6);
    ASSERT_TRUE(schedd && d);
    // The two are rebuilt in the order the directory lists them, and each
    // starter notes the job it gave back after the daemon has it.
    EXPECT_TRUE(log->waitForAll({"Step node2.11.0 is rebuilt from its status file; its starter ",
                                 "Step node2.12.0 is rebuilt from its status file; its starter "},
                                Ms(30000), d));
    EXPECT_TRUE(
        c->waitFor([&] { return count_of(starterLog(), "job given back") >= 2; }, Ms(20000), "two jobs given back", d));
    EXPECT_EQ(count_of(starterLog(), "job given back"), 2u);
    std::ofstream(comm() + "/teststarter.finish") << "\n";
    EXPECT_TRUE(c->waitFor([&] { return count_of(starterLog(), "status 11 answered 1") == 2; }, Ms(30000),
                           "two completions", d));
    ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
    const std::string out = schedd->output();
    EXPECT_EQ(count_of(out, "header code=60"), 2u) << out;
    EXPECT_EQ(count_of(out, "header code=63"), 4u) << out;
    EXPECT_NE(out.find("string \"node2.11.0\""), std::string::npos) << out;
    EXPECT_NE(out.find("string \"node2.12.0\""), std::string::npos) << out;
}

// A start daemon killed before it wrote a new step's first state leaves a
// status file with no state and no starter: the next one reports the step
// rejected to its schedule daemon, which can then start it again, instead
// of leaving it Starting for ever.
TEST_F(StepFixture, AStepLeftWithoutAStateIsReportedRejectedAfterARestart) {
    start("run");
    {
        // The record of the step's dispatch time, the first the daemon writes.
        constexpr int kDispatchTimeRecord = 18;
        StatusFile f(String((c->dirs(kNode).execute + "/terminated").c_str()), String("node2.21.0"));
        ASSERT_EQ(f.create(), kSfOk);
        ASSERT_EQ(f.save(kDispatchTimeRecord, 1700000121), kSfOk);
    }
    Process* schedd = restartAfterSigkill(1);
    ASSERT_TRUE(schedd && d);
    EXPECT_TRUE(
        log->waitFor("Step node2.21.0 left no state here; it is reported REJECTED to its schedd.", Ms(30000), d));
    ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
    const std::string out = schedd->output();
    EXPECT_NE(out.find("header code=63 name=JobStatus"), std::string::npos) << out;
    EXPECT_NE(out.find("string \"node2.21.0\""), std::string::npos) << out;
}

TEST_F(StepFixture, TwoStartsUseThePrestartedPoolAndThePoolRefills) {
    start("complete", "2");
    EXPECT_TRUE(c->waitFor([&] { return count_of(starterLog(), " available") == 2; }, Ms(20000), "two idle", d));
    EXPECT_EQ(starterLog().find("-s "), std::string::npos) << starterLog();
    order(5);
    order(6);
    EXPECT_TRUE(log->waitForAll({"JOB_START: Step node2.5.0 is handed to the prestarted starter",
                                 "JOB_START: Step node2.6.0 is handed to the prestarted starter"},
                                Ms(20000), d));
    EXPECT_TRUE(starterSays("job step node2.5.0"));
    EXPECT_TRUE(starterSays("job step node2.6.0"));
    // Two new idle starters take the places of those that took the steps.
    EXPECT_TRUE(c->waitFor([&] { return count_of(starterLog(), " available") >= 4; }, Ms(30000), "refilled", d));
}

}  // namespace
