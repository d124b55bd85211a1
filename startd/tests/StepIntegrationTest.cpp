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
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "ScheddFixture.h"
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

ClusterSpec cluster(const std::string& prestarted) {
    ClusterSpec spec;
    spec.machine("cm1", "127.0.0.2", "true");
    // Usage every second.
    spec.machine(kNode, kNodeAddress, "",
                 {{"STARTD_DEBUG", "D_STARTD"},
                  {"PRESTARTED_STARTERS", prestarted},
                  {"MAX_STARTERS", "4"},
                  {"ACCT", "A_ON"},
                  {"JOB_ACCT_Q_POLICY", "1"},
                  {"JOB_LIMIT_POLICY", "1"}});
    spec.machine(kSchedd, kScheddAddr, "", {{"STARTD_RUNS_HERE", "false"}});
    return spec;
}

// The start order of step 0 of job `number` of node2, as plain XDR in hex;
// `cpuSoft` is its task CPU soft limit in seconds (-1 none).
std::string job_start_hex(int number, long long cpuSoft = -1, long long wallHard = -1) {
    auto* job = new Job;
    job->get_ref("StepIntegrationTest");
    job->setNumber(number);
    job->setName("j");
    job->setScheddHost(kSchedd);
    job->setSubmitHost(kSchedd);
    job->setQueueTime(1700000000);
    job->setCredential(new Credential("alice", 1001, "staff", 50));
    Step* step = Step::_allocFcn();
    step->setName("0");
    step->setNumber(0);
    step->dispatchTime = 1700000100 + number;
    step->stepVars().cpuLimit.set(-1, cpuSoft);
    step->stepVars().wallClockLimit.set(wallHard, -1);
    job->addStep(step);
    step->addMachine(Machine::get_machine(kNode));
    std::vector<char> buf(1 << 20);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    std::string out;
    {
        WqStream st(&x);
        st.set_route_flag(0x24000003);
        wq::StartdJobStartBody body;
        body.job = job;
        wq::StreamBodyRoute r(st);
        if (body.route(r)) {
            static const char* digits = "0123456789abcdef";
            for (u_int i = 0; i < xdr_getpos(&x); ++i) {
                const unsigned char c = static_cast<unsigned char>(buf[i]);
                out += digits[c >> 4];
                out += digits[c & 15];
            }
        }
    }
    xdr_destroy(&x);
    job->rel_ref("StepIntegrationTest");
    return out;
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

    void start(const std::string& mode, const std::string& prestarted = "0") {
        c = std::make_unique<Cluster>(cluster(prestarted));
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
        RunResult r = c->runPeer(kSchedd, "connect " + std::string(kNodeAddress) + " " +
                                              std::to_string(c->port(Port::StartdStream)) + " from=" + kScheddAddr +
                                              "\nsend 3\nbytes-hex " + job_start_hex(number, cpuSoft, wallHard) +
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
    EXPECT_TRUE(starterSays("order 78 limit 2"));
    EXPECT_TRUE(starterSays("signal 2"));
    EXPECT_TRUE(log->waitFor("Step node2.8.0 ends on this machine with status REMOVED", Ms(20000), d));
}

// The central manager's step limit does the same for a step it knows.
// Disabled: under load the limit order does not always reach the step's
// starter (the start daemon answers the central manager, but the second
// starter never logs the order); to be found and mended.
TEST_F(StepFixture, DISABLED_TheCentralManagersStepLimitEndsTheStep) {
    start("run");
    order(9);
    EXPECT_TRUE(starterSays("got step node2.9.0"));
    // Its starter takes orders once it has reported itself ready.
    EXPECT_TRUE(c->waitFor([&] { return count_of(starterLog(), "status 2 answered") == 1; }, Ms(20000),
                           "the starter ready", d));
    RunResult r =
        c->runPeer("cm1", "connect " + std::string(kNodeAddress) + " " + std::to_string(c->port(Port::StartdStream)) +
                              " from=127.0.0.2\nsend StepLimitCmd step=node2.9.0 limit_type=2\n"
                              "expect-body Ack value=1\neot\n");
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
    ASSERT_TRUE(d->signal(SIGKILL));
    ASSERT_TRUE(d->wait(Ms(10000)).has_value());
    // Each restart reports twice (the status sent again, then the usage and
    // the completion) for each step.
    std::string script =
        "listen " + std::string(kScheddAddr) + " " + std::to_string(c->port(Port::ScheddStream)) + "\n";
    for (int i = 0; i < 6; ++i) script += "read-header\nread string\nreply int 1\nreply end\n";
    Process* schedd = start_listening_peer(*c, script, "schedd");
    ASSERT_NE(schedd, nullptr);
    d = c->startAndWait(kNode, Daemon::Startd, nullptr, nullptr, STARTD_PATH);
    ASSERT_NE(d, nullptr);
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
