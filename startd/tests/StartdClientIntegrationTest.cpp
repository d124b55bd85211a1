// The real Waveq_startd and the programs off the road of a job, through
// the harness: the schedd purge program's order takes a step's reports
// over and ends the step; a client's connection is handed to the step's
// starter (PassOpenSocket 76, SpawnParallelTaskManager 130); the
// performance query answers the daemon's figures. With the real central
// manager, the machine query shows the machine's architecture and
// operating system; with the real starter, an idle prestarted starter
// whose start daemon is killed ends by itself even when a subreaper, not
// init, adopts it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <unistd.h>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "JobRoad.h"
#include "StepFixture.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "trans/BodiesQuery.h"

namespace {

using namespace startd_test;

// The purge program plays cm1's machine (not the step's schedule daemon)
// and listens where no daemon of this test does.
constexpr const char* kPurgeHost = "cm1";
constexpr const char* kPurgeAddr = "127.0.0.2";

// DaemonInfo's query parameters with `flags`.
std::string perf_query_hex(int flags) {
    auto* q = new QueryParms(wq::TC_DaemonInfo);
    q->get_ref("StartdClientIntegrationTest");
    q->flags = flags;
    wq::QueryRequestBody body(wq::TC_DaemonInfo);
    body.parms = q;
    const std::string out = body_hex(body, 0x10000000u | wq::TC_DaemonInfo);
    body.parms = nullptr;
    q->rel_ref("StartdClientIntegrationTest");
    return out;
}

struct ClientOrders : StepFixture {
    std::string connect(const char* from) const {
        return "connect " + std::string(kNodeAddress) + " " + std::to_string(c->port(Port::StartdStream)) +
               " from=" + from + "\n";
    }
};

TEST_F(ClientOrders, APurgeOrderSendsTheStepsReportsToThePurgeProgramAndEndsTheStep) {
    start("run");
    order(7);
    EXPECT_TRUE(starterSays("status 4 answered 1"));
    const int port = c->port(Port::MasterStream);
    // The purge program's listener takes the step's final status.
    Process* purge = start_listening_peer(*c,
                                          "listen " + std::string(kPurgeAddr) + " " + std::to_string(port) +
                                              "\nexpect-header 63\nexpect string \"node2.7.0\"\nread int\n"
                                              "read-record\nreply int 1\nreply end\n",
                                          "purge");
    ASSERT_NE(purge, nullptr);
    const std::string order = "send PurgeJobCmd kinds=2,4 step=node2.7.0 port=" + std::to_string(port) + "\n";
    // A step that is not here is answered 0; a port no listener can have is
    // refused.
    RunResult r = c->runPeer(kPurgeHost, connect(kPurgeAddr) + "send PurgeJobCmd kinds=2,4 step=node2.99.0 port=" +
                                             std::to_string(port) + "\nexpect-body Ack value=0\neot\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    r = c->runPeer(kPurgeHost, connect(kPurgeAddr) +
                                   "send PurgeJobCmd kinds=2,4 step=node2.7.0 port=0\nexpect-body Ack value=0\neot\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("PURGE_JOB: Step node2.7.0: port 0 at cm1 cannot take its reports", Ms(20000), d));
    r = c->runPeer(kPurgeHost, connect(kPurgeAddr) + order + "expect-body Ack value=1\neot\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor(
        "PURGE_JOB: Step node2.7.0: its status reports go to the purge program on cm1 port " + std::to_string(port),
        Ms(20000), d));
    // The orderly kill, and the removed status reaches the purge program.
    EXPECT_TRUE(starterSays("signal 2"));
    EXPECT_TRUE(starterSays("status 13 answered 1"));
    ASSERT_TRUE(ends_ok(purge, Ms(60000)));
    EXPECT_NE(purge->output().find("header code=63"), std::string::npos) << purge->output();

    // The performance query counts that status and the step that is gone.
    EXPECT_TRUE(log->waitFor("Step node2.7.0 leaves the starter table.", Ms(20000), d));
    r = c->runPeer(kSchedd, connect(kScheddAddr) + "send 82\nbytes-hex " + perf_query_hex(QueryParms::QUERY_PERF) +
                                "\nend\nread-body StartdPerfData\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_NE(r.out.find("record 305 StartdPerfData"), std::string::npos) << r.out;
    // removed statuses 1, steps with a starter 0, inbound transactions some.
    EXPECT_NE(r.out.find("49003 = 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("49016 = 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("49011 = 0\n"), std::string::npos) << r.out;
    // Without the performance bit nothing is answered.
    r = c->runPeer(
        kSchedd, connect(kScheddAddr) + "send 82\nbytes-hex " + perf_query_hex(QueryParms::QUERY_ALL) + "\nend\neot\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("DaemonInfoCommand: Query flag was not QUERY_PERF.", Ms(20000), d));
}

TEST_F(ClientOrders, AClientsConnectionIsHandedToTheStepsStarterWhichAnswersOnIt) {
    start("handoff");
    order(8);
    // The hand-off listener is up before the ready report.
    EXPECT_TRUE(starterSays("status 2 answered 1"));
    // PassOpenSocket: answered 1 by the start daemon, then the starter
    // answers 7 on the same connection.
    RunResult r = c->runPeer(kSchedd, connect(kScheddAddr) +
                                          "send 76 kinds=0,4 step=node2.8.0\nend\nexpect int 1\nnext\nexpect int 7\n"
                                          "close\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(starterSays("handed off 76"));
    EXPECT_TRUE(log->waitFor("PASS_OPEN_SOCKET: Job node2.8.0: the connection is handed to starter", Ms(20000), d));
    // SpawnParallelTaskManager: no answer of the start daemon's own.
    r = c->runPeer(kSchedd, connect(kScheddAddr) + "send 130 kinds=0,4 step=node2.8.0\nend\nexpect int 7\nclose\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(starterSays("handed off 130"));
    // A step that is not here: 1, then -8.
    r = c->runPeer(kSchedd, connect(kScheddAddr) +
                                "send 76 kinds=0,4 step=node2.99.0\nend\nexpect int 1\nnext\nexpect int -8\neot\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("PASS_OPEN_SOCKET: Job node2.99.0 cannot find starter process.", Ms(20000), d));

    // A starter without a hand-off listener (as a serial step's is): the
    // client's connection is closed.
    std::ofstream(comm() + "/teststarter.mode") << "run\n";
    order(9);
    EXPECT_TRUE(starterSays("got step node2.9.0"));
    r = c->runPeer(kSchedd, connect(kScheddAddr) + "send 130 kinds=0,4 step=node2.9.0\nend\nexpect-eof\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("PASS_OPEN_SOCKET: Job node2.9.0 Cannot contact starter.", Ms(20000), d));
    // The performance query: two steps with a starter now.
    r = c->runPeer(kSchedd, connect(kScheddAddr) + "send 82\nbytes-hex " + perf_query_hex(QueryParms::QUERY_PERF) +
                                "\nend\nread-body StartdPerfData\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_NE(r.out.find("49016 = 2\n"), std::string::npos) << r.out;
}

// A plain user who is not the step's owner (alice, uid 1001) may not have
// its connection handed to the step's starter, nor send the purge order,
// which only daemons may send.
TEST_F(ClientOrders, APlainUserWhoIsNotTheOwnerMayNeitherHandAConnectionOffNorPurge) {
    if (!running_as_root()) GTEST_SKIP() << "a plain user is made with useradd";
    // A made user may be given the owner's uid itself when it is free on
    // this host; a second one then has another.
    std::optional<TestUser> first, second;
    first.emplace("wqsdord");
    ASSERT_TRUE(first->ok()) << first->error();
    if (first->uid() == 1001u) {
        second.emplace("wqsdore");
        ASSERT_TRUE(second->ok()) << second->error();
    }
    const TestUser& u = second ? *second : *first;
    ASSERT_NE(u.uid(), 1001u);
    start("handoff");
    order(12);
    EXPECT_TRUE(starterSays("status 2 answered 1"));
    auto as_user = [&](const std::string& body) {
        const std::string path = c->outDir() + "/" + u.name() + ".script." + std::to_string(::getpid());
        std::ofstream(path) << connect(kScheddAddr) << body;
        ::chmod(path.c_str(), 0644);
        return run_as(*c, u, kSchedd, {peer_program(), path}, "/", Ms(60000));
    };
    RunResult r = as_user("send 76 kinds=0,4 step=node2.12.0\nend\nexpect-eof\n");
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(log->waitFor("PASS_OPEN_SOCKET: Job node2.12.0: uid " + std::to_string(u.uid()) +
                                 " is neither its owner (1001) nor a daemon; the connection is refused.",
                             Ms(20000), d));
    r = as_user("send PurgeJobCmd kinds=2,4 step=node2.12.0 port=9999\nexpect-eof\n");
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(log->waitFor("Transaction PurgeJobCmd (code 16) from 127.0.0.4 (uid " + std::to_string(u.uid()) +
                                 ") refused: only daemons may send it",
                             Ms(20000), d));
    // Nothing reached the starter.
    EXPECT_EQ(starterLog().find("handed off"), std::string::npos) << starterLog();
    EXPECT_EQ(starterLog().find("signal 2"), std::string::npos) << starterLog();
}

// After a restart the rebuilt step's starter is pinged (75) on its order
// listener, and only its answer sends the step's status again.
TEST_F(ClientOrders, ARebuiltStepsStarterIsPingedAndItsAnswerSendsTheStatusAgain) {
    start("run");
    order(10);
    EXPECT_TRUE(starterSays("status 4 answered 1"));
    Process* schedd = restartAfterSigkill(1);
    ASSERT_NE(schedd, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(starterSays("order 75"));
    EXPECT_TRUE(c->waitForLog(kNode, Daemon::Startd, "PING: The starter "));
    EXPECT_TRUE(c->waitForLog(kNode, Daemon::Startd, " of step node2.10.0 answers."));
    ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
    EXPECT_NE(schedd->output().find("header code=63"), std::string::npos) << schedd->output();
}

// ---- with the real central manager and the real starter ------------------------

ClusterSpec platform_cluster(const std::string& arch) {
    ClusterSpec spec;
    spec.machine("cm1", "127.0.0.2", "true");
    Keywords node = {{"STARTD_DEBUG", "D_STARTD"},
                     {"POLLING_FREQUENCY", "1"},
                     {"POLLS_PER_UPDATE", "1"},
                     {"PRESTARTED_STARTERS", "1"},
                     {"MAX_STARTERS", "2"}};
    if (!arch.empty()) node.push_back({"ARCH", arch});
    spec.machine(kNode, kNodeAddress, "", node);
    spec.machine(kSchedd, kScheddAddr, "", node);
    return spec;
}

struct RealDaemons : ::testing::Test {
    Cluster c{platform_cluster("")};
    Process* cm = nullptr;
    void SetUp() override {
        ASSERT_TRUE(c.ok()) << c.error();
        WQ_START_MUNGE(c);
        std::string why;
        ASSERT_TRUE(c.linkProgram("Waveq_starter", STARTER_PATH, &why)) << why;
        cm = c.startAndWait("cm1", Daemon::Negotiator, nullptr, nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
    }
};

// The machine query shows what uname says, or what ARCH says where it is
// written (node2's machine stanza here).
TEST_F(RealDaemons, TheMachineQueryShowsTheArchitectureAndOperatingSystem) {
    for (MachineSpec& m : c.spec().machines)
        if (m.name == kSchedd) m.keywords.push_back({"ARCH", "i686"});
    ASSERT_TRUE(c.writeFiles());
    ASSERT_NE(c.startAndWait(kNode, Daemon::Startd, nullptr, nullptr, STARTD_PATH), nullptr);
    ASSERT_NE(c.startAndWait(kSchedd, Daemon::Startd, nullptr, nullptr, STARTD_PATH), nullptr);
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    const std::string first = std::string(kNode) + "!" + u.machine + "!" + u.sysname;
    const std::string second = std::string(kSchedd) + "!i686!" + u.sysname;
    std::string out;
    EXPECT_TRUE(c.waitFor(
        [&] {
            RunResult r = c.run("cm1", {WQSTATUS_PATH, "-r", "%n", "%a", "%o"}, Ms(60000));
            out = r.out;
            return out.find(first) != std::string::npos && out.find(second) != std::string::npos;
        },
        Ms(30000), "the architecture and operating system in the machine query", cm))
        << out;
}

// The machine's master (a peer at node1's own address) drains its start
// daemon: the central manager's machine query shows it Drained, and the
// resume lifts it.
TEST_F(RealDaemons, ADrainFromTheMasterShowsInTheCentralManagersMachineQueryAndAResumeLiftsIt) {
    Process* d = c.startAndWait(kNode, Daemon::Startd, nullptr, nullptr, STARTD_PATH);
    ASSERT_NE(d, nullptr);
    auto state_is = [&](const std::string& state) {
        std::string out;
        return c.waitFor(
            [&] {
                RunResult r = c.run("cm1", {WQSTATUS_PATH, "-r", "%n", "%sts"}, Ms(60000));
                out = r.out;
                return out.find(std::string(kNode) + "!" + state + "\n") != std::string::npos;
            },
            Ms(30000), "node1 " + state + " in the machine query", d);
    };
    const std::string master = "connect " + std::string(kNodeAddress) + " " +
                               std::to_string(c.port(Port::StartdStream)) + " from=" + kNodeAddress + "\n";
    EXPECT_TRUE(state_is("Idle"));
    ASSERT_TRUE(c.runPeer(kNode, master + "send 45\nend\neot\n").status.ok());
    EXPECT_TRUE(state_is("Drained"));
    ASSERT_TRUE(c.runPeer(kNode, master + "send 46\nend\neot\n").status.ok());
    EXPECT_TRUE(state_is("Idle"));
}

// The test process is a child subreaper (the harness makes it one; said
// here again): the killed start daemon's idle prestarted starter comes to
// it, not to init, and must still see that its start daemon is gone.
TEST_F(RealDaemons, AnIdlePrestartedStarterEndsWhenItsStartDaemonIsGoneThoughASubreaperAdoptsIt) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    LogWatch log(c.logPath(kNode, Daemon::Startd));
    Process* d = c.startAndWait(kNode, Daemon::Startd, nullptr, nullptr, STARTD_PATH);
    ASSERT_NE(d, nullptr);
    std::string line;
    ASSERT_TRUE(log.waitForMatch("Prestarted starter [0-9]+ is available", Ms(30000), d, &line));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("Prestarted starter ([0-9]+) is available"))) << line;
    const pid_t starter = static_cast<pid_t>(std::stoi(m[1]));
    ASSERT_TRUE(d->signal(SIGKILL));
    ASSERT_TRUE(d->wait(Ms(10000)).has_value());
    // Now the test process's child: its end can be waited for.
    int status = 0;
    EXPECT_TRUE(c.waitFor([&] { return ::waitpid(starter, &status, WNOHANG) == starter; }, Ms(30000),
                          "the prestarted starter's own end"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
