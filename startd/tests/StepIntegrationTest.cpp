// Job steps in the real Waveq_startd, through the harness: a peer plays
// the step's schedule daemon (node2) and a small test starter plays
// Waveq_starter, launched by the start daemon as the real one is and
// talking to it over the same Unix sockets and transactions. A start
// order launches a starter with the arguments and environment the daemon
// gives every starter; the starter fetches its step, and its statuses
// reach the schedule daemon in order; a starter that ends without a final
// status gets one recovery start, then the step ends; kill, vacate,
// suspend and resume reach the starter; prestarted starters take steps
// and the pool refills.
#include <rpc/xdr.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "StartOrderHex.h"
#include "fwork/BodiesSchedd.h"
#include "util/Credential.h"
#include "util/Job.h"
#include "util/Machine.h"
#include "util/Step.h"
#include "util/WqStream.h"

namespace {

using namespace wqtest;

constexpr const char* kNode = "node1";
constexpr const char* kNodeAddress = "127.0.0.3";
constexpr const char* kSchedd = "node2";
constexpr const char* kScheddAddr = "127.0.0.4";

using Settings = Keywords;

ClusterSpec cluster(const std::string& prestarted, const Settings& extra) {
    ClusterSpec spec;
    spec.machine("cm1", "127.0.0.2", "true");
    // Usage every second.
    Settings node = {{"STARTD_DEBUG", "D_STARTD"}, {"PRESTARTED_STARTERS", prestarted},
                     {"MAX_STARTERS", "4"},        {"ACCT", "A_ON"},
                     {"JOB_ACCT_Q_POLICY", "1"},   {"JOB_LIMIT_POLICY", "1"}};
    node.insert(node.end(), extra.begin(), extra.end());
    spec.machine(kNode, kNodeAddress, "", node);
    spec.machine(kSchedd, kScheddAddr, "", {{"STARTD_RUNS_HERE", "false"}});
    return spec;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct StepFixture : ::testing::Test {
    std::unique_ptr<Cluster> c;
    Process* d = nullptr;
    std::unique_ptr<LogWatch> log;

    void start(const std::string& mode, const std::string& prestarted = "0", const Settings& extra = {}) {
        c = std::make_unique<Cluster>(cluster(prestarted, extra));
        ASSERT_TRUE(c->ok()) << c->error();
        WQ_START_MUNGE(*c);
        std::string why;
        ASSERT_TRUE(c->linkProgram("Waveq_starter", TEST_STARTER_PATH, &why)) << why;
        std::ofstream(comm() + "/teststarter.mode") << mode << "\n";
        log = std::make_unique<LogWatch>(c->logPath(kNode, Daemon::Startd));
        d = c->startAndWait(kNode, Daemon::Startd, nullptr, nullptr, STARTD_PATH);
        ASSERT_NE(d, nullptr);
    }
    std::string comm() const { return c->dirs(kNode).comm; }
    std::string starterLog() const { return file_text(comm() + "/teststarter.log"); }
    bool starterSays(const std::string& text) {
        return bool(c->waitFor([&] { return starterLog().find(text) != std::string::npos; }, Ms(20000), text, d));
    }
    // node2's schedule daemon gives its start order; the answer must be `answer`.
    void order(int number, int answer = 1, long long cpuSoft = -1, long long wallHard = -1) {
        RunResult r = c->runPeer(
            kSchedd, "connect " + std::string(kNodeAddress) + " " + std::to_string(c->port(Port::StartdStream)) +
                         " from=" + kScheddAddr + "\nsend 3\nbytes-hex " +
                         start_order_hex({kSchedd, number, {kNode}, 1700000100 + number, cpuSoft, wallHard}) +
                         "\nend\nexpect-body Ack value=" + std::to_string(answer) + "\neot\n");
        ASSERT_TRUE(r.status.ok()) << r.describe();
    }
    // An order of `code` about `step` from `from` (the address of the
    // machine the peer plays); `answer` is the answer it must get.
    RunResult stepOrder(int code, const std::string& step, const std::string& answer, const char* machine = kSchedd,
                        const char* from = kScheddAddr) {
        return c->runPeer(machine, "connect " + std::string(kNodeAddress) + " " +
                                       std::to_string(c->port(Port::StartdStream)) + " from=" + from + "\nsend " +
                                       std::to_string(code) + " kinds=2,4\nstring \"" + step + "\"\nend\n" +
                                       (answer.empty() ? "" : "expect int " + answer + "\n") + "eot\n");
    }
    // The schedule daemon's side: `codes` in this order, each answered 1.
    Process* scheddPeer(const std::vector<int>& codes) {
        std::string script =
            "listen " + std::string(kScheddAddr) + " " + std::to_string(c->port(Port::ScheddStream)) + "\n";
        for (int code : codes) {
            script += "expect-header " + std::to_string(code) + "\nread string\n";
            if (code == 63) script += "read int\n";
            script += "read-record\nreply int 1\nreply end\n";
        }
        return start_listening_peer(*c, script, "schedd");
    }
    // SIGKILL of the start daemon, then a new one, with a peer playing the
    // schedule daemon that answers `reports` reports; the peer.
    Process* restartAfterSigkill(int reports) {
        EXPECT_TRUE(d->signal(SIGKILL));
        EXPECT_TRUE(d->wait(Ms(10000)).has_value());
        std::string script =
            "listen " + std::string(kScheddAddr) + " " + std::to_string(c->port(Port::ScheddStream)) + "\n";
        for (int i = 0; i < reports; ++i) script += "read-header\nread string\nreply int 1\nreply end\n";
        Process* schedd = start_listening_peer(*c, script, "schedd");
        d = c->startAndWait(kNode, Daemon::Startd, nullptr, nullptr, STARTD_PATH);
        return schedd;
    }
    void TearDown() override {
        // No central manager runs here: the end waits its bounded time
        // for the shutdown notice.
        if (c && d) {
            EXPECT_TRUE(c->stop(d, Ms(30000)).ok());
        }
    }
};

TEST_F(StepFixture, AStartedStepsStarterFetchesItAndItsStatusesReachTheScheddInOrder) {
    start("complete");
    Process* schedd = scheddPeer({63, 63, 60, 63});
    ASSERT_NE(schedd, nullptr);
    order(1);
    // Launched as every step's starter is: its program name, the protocol
    // level, the step, the communication and core directories; a step that
    // is not checkpointable gets no CHECKPOINT; the effective uid is root's.
    EXPECT_TRUE(starterSays("argv Waveq_starter -p 111 -s node2.1.0 -c " + comm() + " -C " + c->dirs(kNode).core +
                            " CHECKPOINT=(unset) euid=0"));
    EXPECT_TRUE(starterSays("got step node2.1.0"));
    EXPECT_TRUE(log->waitFor("JOB_START: Step node2.1.0: Starting. Starter process id = ", Ms(20000), d));
    EXPECT_TRUE(log->waitFor("SEND_JOB_STEP: Step node2.1.0 is delivered to its starter", Ms(20000), d));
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
    start("vanish");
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

TEST_F(StepFixture, KillVacateSuspendAndResumeReachTheStarters) {
    start("run");
    order(3);
    order(4);
    EXPECT_TRUE(starterSays("got step node2.3.0"));
    EXPECT_TRUE(starterSays("got step node2.4.0"));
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

// The machine's expressions on every poll: SUSPEND suspends a running
// step and CONTINUE lets it run again; VACATE vacates a suspended step.
TEST_F(StepFixture, TheMachinesSuspendAndContinueExpressionsActOnThePoll) {
    start("run", "0", {{"POLLING_FREQUENCY", "1"}, {"SUSPEND", "T"}, {"CONTINUE", "T"}});
    order(15);
    EXPECT_TRUE(starterSays("status 4 answered 1"));
    EXPECT_TRUE(
        log->waitFor("Step node2.15.0: the machine's SUSPEND expression is true; it is suspended.", Ms(20000), d));
    EXPECT_TRUE(starterSays("signal 10"));
    EXPECT_TRUE(
        log->waitFor("Step node2.15.0: the machine's CONTINUE expression is true; it continues.", Ms(20000), d));
    EXPECT_TRUE(starterSays("signal 18"));
}

TEST_F(StepFixture, TheMachinesVacateExpressionVacatesASuspendedStep) {
    start("run", "0", {{"POLLING_FREQUENCY", "1"}, {"SUSPEND", "T"}, {"CONTINUE", "F"}, {"VACATE", "T"}});
    order(16);
    EXPECT_TRUE(starterSays("signal 10"));
    EXPECT_TRUE(log->waitFor("Step node2.16.0: the machine's VACATE expression is true; it is vacated.", Ms(20000), d));
    EXPECT_TRUE(starterSays("signal 12"));
    EXPECT_TRUE(starterSays("status 15 answered 1"));
    EXPECT_TRUE(log->waitFor("Step node2.16.0 leaves the starter table.", Ms(20000), d));
    EXPECT_EQ(starterLog().find("signal 18"), std::string::npos);
}

// The usage the test starter's child measured of itself, against what the
// start daemon reads from the process table for the step.
TEST_F(StepFixture, TheUsageOfABusyStepIsMeasuredAndItsCpuLimitToldToTheStarter) {
    start("burn");
    order(7, 1, 1);
    ASSERT_TRUE(starterSays(" burned "));
    const std::string text = starterLog();
    const size_t at = text.find(" burned ");
    const double burned = std::stod(text.substr(at + 8));
    // The child has stopped burning: the samples come to what it used
    // (the latest usage line once it is near; then it must stay within 10%).
    double used = 0;
    std::string line;
    const bool near = bool(c->waitFor(
        [&] {
            const std::string startd = file_text(c->logPath(kNode, Daemon::Startd));
            const size_t last = startd.rfind("Step node2.7.0 has used ");
            if (last == std::string::npos) return false;
            line = startd.substr(last, startd.find('\n', last) - last);
            double user = 0;
            double sys = 0;
            if (std::sscanf(line.c_str(), "Step node2.7.0 has used %lf seconds of user time and %lf", &user, &sys) != 2)
                return false;
            used = user + sys;
            return used >= burned * 0.9;
        },
        Ms(20000), "a usage sample near what the child burned", d));
    EXPECT_TRUE(near) << line;
    EXPECT_NEAR(used, burned, burned * 0.1) << line;
    // Over its soft CPU limit of one second: told once.
    EXPECT_TRUE(log->waitFor("Step node2.7.0 used ", Ms(20000), d));
    EXPECT_TRUE(starterSays("order 78 limit 1"));
    EXPECT_TRUE(log->waitFor("JobLimit: limit 1 of step node2.7.0 sent to its starter.", Ms(20000), d));
}

TEST_F(StepFixture, AHardWallClockLimitEndsTheStep) {
    start("run");
    order(8, 1, -1, 2);
    EXPECT_TRUE(starterSays("got step node2.8.0"));
    EXPECT_TRUE(log->waitFor("Step node2.8.0 reached its hard wall-clock limit of 2 seconds.", Ms(20000), d));
    // The starter, told of the hard limit, ends the step itself.
    EXPECT_TRUE(starterSays("order 78 limit 2"));
    EXPECT_TRUE(starterSays("hard limit ends the step"));
    EXPECT_TRUE(log->waitFor("Step node2.8.0 ends on this machine with status REMOVED", Ms(20000), d));
}

// The schedule daemon extends a running step's hard wall-clock limit and
// has its tasks started; a step this daemon does not run is answered -1.
TEST_F(StepFixture, TheScheddExtendsTheWallClockLimitAndInitiatesTheTasks) {
    start("run");
    order(18, 1, -1, 300);
    EXPECT_TRUE(starterSays("got step node2.18.0"));
    RunResult r = c->runPeer(kSchedd, "connect " + std::string(kNodeAddress) + " " +
                                          std::to_string(c->port(Port::StartdStream)) + " from=" + kScheddAddr +
                                          "\nsend ExtendWallClock step=node2.18.0 increment=600 hard=1 soft=1\neot\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("EXTEND_WALLCLOCK_LIMIT: received modify order for node2.18.0", Ms(20000), d));
    EXPECT_TRUE(log->waitFor("Current Hard Wall Clock Limit: old:  300 sec. new: 900 sec.", Ms(20000), d));
    EXPECT_TRUE(log->waitFor("_hard_wall_clock_timer prolonged by 600 sec.", Ms(20000), d));
    // No soft limit to extend.
    EXPECT_EQ(file_text(c->logPath(kNode, Daemon::Startd)).find("Current Soft Wall Clock Limit"), std::string::npos);
    r = stepOrder(64, "node2.18.0", "1");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(starterSays("order 64"));
    r = stepOrder(64, "node2.98.0", "-1");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("EXEC_START: Unable to locate job data for step node2.98.0. Can't contact starter.",
                             Ms(20000), d));
}

// The central manager's step limit does the same for a step it knows; a
// step it does not know is answered 0.
TEST_F(StepFixture, TheCentralManagersStepLimitEndsTheStep) {
    start("run");
    order(9);
    EXPECT_TRUE(starterSays("got step node2.9.0"));
    // Its starter takes orders once it has reported itself ready.
    EXPECT_TRUE(c->waitFor([&] { return count_of(starterLog(), "status 2 answered") == 1; }, Ms(20000),
                           "the starter ready", d));
    auto limit = [&](const std::string& step, int answer) {
        return c->runPeer("cm1", "connect " + std::string(kNodeAddress) + " " +
                                     std::to_string(c->port(Port::StartdStream)) +
                                     " from=127.0.0.2\nsend StepLimitCmd step=" + step +
                                     " limit_type=2\nexpect-body Ack value=" + std::to_string(answer) + "\neot\n");
    };
    RunResult r = limit("node2.99.0", 0);
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("StepLimit: Unable to locate job data for step node2.99.0.", Ms(20000), d));
    r = limit("node2.9.0", 1);
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(
        c->waitFor([&] { return count_of(starterLog(), "order 78 limit 2") == 1; }, Ms(20000), "the hard limit", d));
    EXPECT_TRUE(log->waitFor("Step node2.9.0 ends on this machine with status REMOVED", Ms(20000), d));
}

// The master's drain stops new starts (the step is rejected with the
// reason); its resume lets them start again.
TEST_F(StepFixture, ADrainedMachineRejectsNewStepsUntilItIsResumed) {
    start("complete");
    const std::string master = "connect " + std::string(kNodeAddress) + " " +
                               std::to_string(c->port(Port::StartdStream)) + " from=" + kNodeAddress + "\nsend ";
    ASSERT_TRUE(c->runPeer(kNode, master + "45\nend\neot\n").status.ok());
    EXPECT_TRUE(log->waitFor("Startd: Drained on the order of node1", Ms(20000), d));
    order(13);
    EXPECT_TRUE(log->waitFor("Job step node2.13.0 is being rejected for the following reason:", Ms(20000), d));
    EXPECT_TRUE(log->waitFor("Startd machine suspended, drained or flushed.", Ms(20000), d));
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
    start("run");
    order(11);
    order(12);
    EXPECT_TRUE(starterSays("status 4 answered 1"));
    EXPECT_TRUE(
        c->waitFor([&] { return count_of(starterLog(), "status 4 answered 1") == 2; }, Ms(20000), "two run", d));
    // Each rebuilt step reports three times: its status sent again, then
    // the usage and the completion.
    Process* schedd = restartAfterSigkill(6);
    ASSERT_TRUE(schedd && d);
    EXPECT_TRUE(log->waitFor("Step node2.11.0 is rebuilt from its status file; its starter ", Ms(30000), d));
    EXPECT_TRUE(log->waitFor("Step node2.12.0 is rebuilt from its status file; its starter ", Ms(30000), d));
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

// A rebuilt step's starter is not the new daemon's child: its end is
// noticed all the same, and it gets its one recovery start.
TEST_F(StepFixture, TheEndOfARebuiltStepsStarterIsNoticed) {
    start("run");
    order(17);
    EXPECT_TRUE(starterSays("status 4 answered 1"));
    const std::string started = "JOB_START: Step node2.17.0: Starting. Starter process id = ";
    ASSERT_TRUE(log->waitFor(started, Ms(20000), d));
    const std::string text = file_text(c->logPath(kNode, Daemon::Startd));
    const pid_t starter = static_cast<pid_t>(std::stol(text.substr(text.find(started) + started.size())));
    // The status sent again, then the usage and the end.
    Process* schedd = restartAfterSigkill(3);
    ASSERT_TRUE(schedd && d);
    ASSERT_TRUE(log->waitFor(
        "Step node2.17.0 is rebuilt from its status file; its starter " + std::to_string(starter) + " runs on.",
        Ms(30000), d));
    ASSERT_EQ(::kill(starter, SIGKILL), 0);
    EXPECT_TRUE(log->waitFor("The rebuilt step's starter " + std::to_string(starter) + " has ended.", Ms(20000), d));
    EXPECT_TRUE(log->waitFor("Step node2.17.0: its starter ended without a final status; starting a recovery starter.",
                             Ms(20000), d));
    EXPECT_TRUE(starterSays("recovery ends"));
    EXPECT_TRUE(log->waitFor("Step node2.17.0 ends on this machine with status VACATED", Ms(20000), d));
    // The schedule daemon heard of it (usage updates may come in between,
    // so only the status sent again is sure to come first).
    ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
    const std::string out = schedd->output();
    EXPECT_LT(out.find("header code=63"), out.find("header code=60")) << out;
}

TEST_F(StepFixture, TwoStartsUseThePrestartedPoolAndThePoolRefills) {
    start("complete", "2");
    EXPECT_TRUE(c->waitFor([&] { return count_of(starterLog(), " available") == 2; }, Ms(20000), "two idle", d));
    EXPECT_EQ(starterLog().find("-s "), std::string::npos) << starterLog();
    order(5);
    order(6);
    EXPECT_TRUE(log->waitFor("JOB_START: Step node2.5.0 is handed to the prestarted starter", Ms(20000), d));
    EXPECT_TRUE(log->waitFor("JOB_START: Step node2.6.0 is handed to the prestarted starter", Ms(20000), d));
    EXPECT_TRUE(starterSays("job step node2.5.0"));
    EXPECT_TRUE(starterSays("job step node2.6.0"));
    // Two new idle starters take the places of those that took the steps.
    EXPECT_TRUE(c->waitFor([&] { return count_of(starterLog(), " available") >= 4; }, Ms(30000), "refilled", d));
}

}  // namespace
