// The real Waveq_startd through the harness: three start daemons at three
// addresses on one host each report their machine to the real central
// manager, which then knows three machines; one killed with SIGKILL leaves
// no process behind; SIGTERM tells the central manager of the end; the
// local master drains and resumes, and no other machine may; a start order
// is taken only from the step's own schedule daemon. A
// daemon started with -d reports itself drained; a communication directory
// that other users may write refuses the start; a starter's code over TCP
// is refused. A job prolog that can no longer be executed drains the
// machine at a reconfiguration and mails the administrators (an epilog
// that cannot be executed at start-up refuses the start), and the execute
// directory loses what no step accounts for; a central manager out of
// reach is reported to the master.
#include <rpc/xdr.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "StartOrderHex.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "trans/BodiesSchedd.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;

constexpr const char* kCm = "cm1";
struct Node {
    const char* name;
    const char* address;
};
constexpr Node kNodes[] = {{"node1", "127.0.0.3"}, {"node2", "127.0.0.4"}, {"node3", "127.0.0.5"}};

constexpr Node kSecondCm = {"cm2", "127.0.0.6"};

// With `secondCm`, cm2 is the second central manager of the list (nobody
// runs it: a peer plays it where needed). With `fastReports` each start
// daemon reports every second and the central manager declares one down
// after 4 seconds without a report.
ClusterSpec cluster(bool secondCm = false, bool fastReports = false) {
    ClusterSpec spec;
    spec.machine(kCm, "127.0.0.2", "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG"}});
    if (secondCm) spec.machine(kSecondCm.name, kSecondCm.address, "alternate");
    Keywords node = {{"STARTD_DEBUG", "D_STARTD"}};
    if (fastReports) {
        node.insert(node.end(), {{"POLLING_FREQUENCY", "1"}, {"POLLS_PER_UPDATE", "1"}});
        spec.set("MACHINE_UPDATE_INTERVAL", "4");
    }
    for (const Node& n : kNodes) spec.machine(n.name, n.address, "", node);
    return spec;
}

struct StartdFixture : ::testing::Test {
    explicit StartdFixture(ClusterSpec spec = cluster()) : c(std::move(spec)) {}
    Cluster c;
    Process* cm = nullptr;
    std::unique_ptr<LogWatch> cmlog;
    void SetUp() override {
        ASSERT_TRUE(c.ok()) << c.error();
        WQ_START_MUNGE(c);
        cmlog = std::make_unique<LogWatch>(c.logPath(kCm, Daemon::Negotiator));
        cm = c.startAndWait(kCm, Daemon::Negotiator, cmlog.get(), nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
    }
    Process* startd(const char* node, const std::vector<std::string>& extra = {}) {
        return c.startAndWait(node, Daemon::Startd, nullptr, nullptr, STARTD_PATH, extra);
    }
};

struct FastReports : StartdFixture {
    FastReports() : StartdFixture(cluster(false, true)) {}
    // The central manager's machine query: one line per machine, "name!
    // state!load!memory".
    std::string machines() {
        RunResult r = c.run(kCm, {WQSTATUS_PATH, "-r", "%n", "%sts", "%l", "%m"}, Ms(60000));
        return r.status.exitedWith(0) ? r.out : std::string();
    }
    // Whether the machine query shows `node` in `state` with a load and a
    // memory figure.
    bool listed(const std::string& out, const char* node, const std::string& state) {
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) {
            char name[64] = {};
            char st[64] = {};
            double load = -1;
            long long memory = 0;
            if (std::sscanf(l.c_str(), "%63[^!]!%63[^!]!%lf!%lld", name, st, &load, &memory) == 4 &&
                name == std::string(node))
                return st == state && load >= 0 && memory > 0;
        }
        return false;
    }
};

TEST_F(FastReports, ThreeStartDaemonsReportAndTheCentralManagerKnowsThreeMachines) {
    Process* d[3] = {};
    for (int i = 0; i < 3; ++i) {
        d[i] = startd(kNodes[i].name);
        ASSERT_NE(d[i], nullptr) << kNodes[i].name;
    }
    for (const Node& n : kNodes) {
        // The three report in any order, and the central manager may log a
        // daemon's adapters and its machine in either order: each node's
        // lines are looked for from the start of the log, as a set.
        LogWatch w(cmlog->path());
        EXPECT_TRUE(w.waitForAll({std::string("Got SendAllAdapters command from ") + n.name,
                                  std::string("Startd on machine ") + n.name + " is up"},
                                 Ms(20000), cm))
            << n.name;
        EXPECT_TRUE(
            c.waitForLog(n.name, Daemon::Startd,
                         std::string("Machine context of ") + n.name + " queued for the central manager: state Idle"));
        EXPECT_TRUE(c.waitForLog(n.name, Daemon::Startd, "SendContext: Machine context sent to the central manager."));
        // The adapters went first, and the central manager's scheduler is ours.
        EXPECT_TRUE(c.waitForLog(n.name, Daemon::Startd,
                                 "Startd: Central Manager scheduler type, HOLD_AND_DEFER, matches local scheduler "
                                 "type, HOLD_AND_DEFER."));
        // Each keeps its own execute and terminated directories.
        struct stat st;
        EXPECT_EQ(stat((c.dirs(n.name).execute + "/terminated").c_str(), &st), 0) << n.name;
        // Its sockets are for its own user only.
        EXPECT_EQ(stat((c.dirs(n.name).comm + "/startd_sun").c_str(), &st), 0) << n.name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << n.name;
    }

    // The central manager's machine query lists the three, with their
    // load, memory and state.
    std::string out;
    EXPECT_TRUE(c.waitFor(
        [&] {
            out = machines();
            for (const Node& n : kNodes)
                if (!listed(out, n.name, "Idle")) return false;
            return true;
        },
        Ms(30000), "the three machines Idle in the machine query", cm))
        << out;

    // SIGKILL: the process is gone and left nothing behind; the central
    // manager declares it down after the monitoring interval.
    ASSERT_TRUE(d[0]->signal(SIGKILL));
    std::optional<ExitStatus> end = d[0]->wait(Ms(10000));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->killedBy(SIGKILL)) << end->text();
    EXPECT_TRUE(orphans().empty());
    EXPECT_TRUE(cmlog->waitFor("Startd on machine node1 is down", Ms(30000), cm));
    EXPECT_TRUE(c.waitFor(
        [&] {
            out = machines();
            return out.find("node1!Down!") != std::string::npos;
        },
        Ms(30000), "node1 Down in the machine query", cm))
        << out;

    // SIGTERM: the central manager hears of the end.
    EXPECT_TRUE(c.stop(d[1]).ok());
    EXPECT_TRUE(cmlog->waitFor("STARTD shutdown for \"node2\"", Ms(20000), cm));
    EXPECT_TRUE(c.waitForLog("node2", Daemon::Startd, "Shutdown completed. Exiting now."));
    EXPECT_TRUE(c.stop(d[2]).ok());
    EXPECT_TRUE(c.stop(cm).ok());
    EXPECT_TRUE(orphans().empty());
}

TEST_F(StartdFixture, StartedDrainedItReportsTheDrainState) {
    Process* d = startd("node1", {"-d"});
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(c.waitForLog("node1", Daemon::Startd, "Machine node1 starts in state Drain."));
    EXPECT_TRUE(c.waitForLog("node1", Daemon::Startd, "queued for the central manager: state Drain"));
    EXPECT_TRUE(cmlog->waitFor("Startd on machine node1 is up", Ms(20000), cm));
    EXPECT_TRUE(c.stop(d).ok());
}

TEST_F(StartdFixture, ACommunicationDirectoryOthersMayWriteRefusesTheStart) {
    ASSERT_EQ(chmod(c.dirs("node1").comm.c_str(), 0777), 0);
    Process* d = c.startDaemon("node1", Daemon::Startd, STARTD_PATH);
    ASSERT_NE(d, nullptr);
    std::optional<ExitStatus> end = d->wait(Ms(20000));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exitedWith(1)) << end->text();
    EXPECT_TRUE(c.waitForLog("node1", Daemon::Startd, "is writable by other users and not sticky; not starting."));
}

TEST_F(StartdFixture, AStartersCodeOverTcpIsRefused) {
    Process* d = startd("node1");
    ASSERT_NE(d, nullptr);
    // node2 plays a starter that talks over the network.
    c.runPeer("node2", "connect 127.0.0.3 " + std::to_string(c.port(Port::StartdStream)) +
                           " from=127.0.0.4\nsend 88\nstring \"node1.1.0\"\nend\neot\n");
    EXPECT_TRUE(c.waitForLog("node1", Daemon::Startd, "(code 88) from 127.0.0.4"));
    EXPECT_TRUE(c.waitForLog("node1", Daemon::Startd, "refused: only"));
    EXPECT_TRUE(c.stop(d).ok());
}

std::string order(const Cluster& c, const char* from, int code) {
    return "connect 127.0.0.3 " + std::to_string(c.port(Port::StartdStream)) + " from=" + from + "\nsend " +
           std::to_string(code) + "\nend\neot\n";
}

// The master of node1 drains and resumes its start daemon, and each change
// reaches the central manager in the next machine context; the same order
// from another machine is refused. The central manager may ask for the
// context; another machine may not.
TEST_F(StartdFixture, TheLocalMasterDrainsAndResumesAndOthersMayNot) {
    Process* d = startd("node1");
    ASSERT_NE(d, nullptr);
    LogWatch log(c.logPath("node1", Daemon::Startd));
    ASSERT_TRUE(log.waitFor("queued for the central manager: state Idle", Ms(20000), d));
    EXPECT_TRUE(c.runPeer("node1", order(c, "127.0.0.3", 45)).status.ok());
    // The order's line and the report it queues (and its sending) come
    // from different threads.
    EXPECT_TRUE(log.waitForAll(
        {"Startd: Drained on the order of node1: no new job step starts here.",
         "queued for the central manager: state Drain", "SendContext: Machine context sent to the central manager."},
        Ms(20000), d));

    c.runPeer("node2", order(c, "127.0.0.4", 46));
    EXPECT_TRUE(log.waitFor("Transaction ResumeStartd (code 46) from 127.0.0.4 (uid 0) refused", Ms(20000), d));
    EXPECT_TRUE(c.runPeer("node1", order(c, "127.0.0.3", 46)).status.ok());
    EXPECT_TRUE(log.waitForAll({"Startd: Resumed on the order of node1: job steps may start here again.",
                                "queued for the central manager: state Idle"},
                               Ms(20000), d));

    // Flush, then suspend, which shows over it; resume lifts both.
    EXPECT_TRUE(c.runPeer("node1", order(c, "127.0.0.3", 47)).status.ok());
    EXPECT_TRUE(log.waitFor("queued for the central manager: state Flush", Ms(20000), d));
    EXPECT_TRUE(c.runPeer("node1", order(c, "127.0.0.3", 48)).status.ok());
    EXPECT_TRUE(log.waitForAll(
        {"Startd: Suspended on the order of node1.", "queued for the central manager: state Suspend"}, Ms(20000), d));
    EXPECT_TRUE(c.runPeer("node1", order(c, "127.0.0.3", 46)).status.ok());
    EXPECT_TRUE(log.waitFor("queued for the central manager: state Idle", Ms(20000), d));

    // The keyboard daemon's notice; the central manager's verify.
    EXPECT_TRUE(c.runPeer("node1", order(c, "127.0.0.3", 28)).status.ok());
    EXPECT_TRUE(log.waitFor("X_EVENT_NOTIFICATION: Completed.", Ms(20000), d));
    EXPECT_TRUE(c.runPeer(kCm, order(c, "127.0.0.2", 50)).status.ok());
    EXPECT_TRUE(log.waitFor("VERIFY_ACTIVE: Verifying all active job steps in READY state.", Ms(20000), d));

    // A step limit for a step this daemon does not run is answered 0.
    RunResult limit = c.runPeer(kCm, "connect 127.0.0.3 " + std::to_string(c.port(Port::StartdStream)) +
                                         " from=127.0.0.2\nsend StepLimitCmd step=node2.9.0 limit_type=2\n"
                                         "expect-body Ack value=0\neot\n");
    EXPECT_TRUE(limit.status.ok()) << limit.describe();
    EXPECT_TRUE(log.waitFor("StepLimit: Unable to locate job data for step node2.9.0.", Ms(20000), d));

    c.runPeer("node2", order(c, "127.0.0.4", 80));
    EXPECT_TRUE(log.waitFor("Transaction SendContextCmd (code 80) from 127.0.0.4 (uid 0) refused", Ms(20000), d));
    EXPECT_TRUE(c.runPeer(kCm, order(c, "127.0.0.2", 80)).status.ok());
    EXPECT_TRUE(log.waitFor("queued for the central manager: state Idle", Ms(20000), d));
    EXPECT_TRUE(c.stop(d).ok());
}

struct TwoCentralManagers : StartdFixture {
    TwoCentralManagers() : StartdFixture(cluster(true)) {}
};

// After a failover the local master names the new central manager: the
// start daemon sends it its adapters at once. A name outside the central
// managers' list changes nothing, and no other machine may send the notice.
TEST_F(TwoCentralManagers, TheMastersNoticeOfANewCentralManagerIsFollowed) {
    Process* d = startd("node1");
    ASSERT_NE(d, nullptr);
    LogWatch log(c.logPath("node1", Daemon::Startd));
    ASSERT_TRUE(log.waitFor("SendContext: Machine context sent to the central manager.", Ms(20000), d));
    auto notice = [&](const char* machine, const char* from, const char* cm) {
        return c.runPeer(machine, "connect 127.0.0.3 " + std::to_string(c.port(Port::StartdStream)) + " from=" + from +
                                      "\nsend CMnotify central_manager=" + cm + "\neot\n");
    };
    c.runPeer("node2", "connect 127.0.0.3 " + std::to_string(c.port(Port::StartdStream)) +
                           " from=127.0.0.4\nsend CMnotify central_manager=cm2\neot\n");
    EXPECT_TRUE(log.waitFor("Transaction CMnotifyStartd (code 67) from 127.0.0.4 (uid 0) refused", Ms(20000), d));
    EXPECT_TRUE(notice("node1", "127.0.0.3", "node2").status.ok());
    EXPECT_TRUE(log.waitFor("CM_NOTIFY: node2 is not a configured central manager; the central manager stays cm1.",
                            Ms(20000), d));
    // cm2 hears from the start daemon: its adapters first.
    Process* cm2 = c.startPeer(kSecondCm.name,
                               std::string("listen ") + kSecondCm.address + " " +
                                   std::to_string(c.port(Port::NegotiatorCollector)) + "\nexpect-header 120\n",
                               "cm2");
    ASSERT_TRUE(peer_listening(cm2));
    EXPECT_TRUE(notice("node1", "127.0.0.3", "cm2").status.ok());
    EXPECT_TRUE(log.waitFor("CM_NOTIFY: Received new central manager cm2.", Ms(20000), d));
    EXPECT_TRUE(log.waitFor("The central manager is now cm2.", Ms(20000), d));
    EXPECT_TRUE(ends_ok(cm2, Ms(30000)));
    EXPECT_TRUE(c.stop(d).ok());
}

// The start order of job `number` of schedd `schedd`, its one step
// assigned to `machines`.
std::string job_start_hex(const char* schedd, int number, std::vector<std::string> machines) {
    return start_order_hex({schedd, number, std::move(machines)});
}

std::string start_order(const Cluster& c, const char* from, const std::string& hex, int answer) {
    return "connect 127.0.0.3 " + std::to_string(c.port(Port::StartdStream)) + " from=" + from +
           "\nsend 3\nbytes-hex " + hex + "\nend\nexpect-body Ack value=" + std::to_string(answer) + "\neot\n";
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Over the Unix socket in the communication directory: a process that this
// daemon did not launch may not send a starter's code; the master's order
// is served there too. SIGHUP rereads and forces a report.
TEST_F(StartdFixture, TheUnixSocketServesTheMachineButNoStrangerStarterAndSighupReports) {
    Process* d = startd("node1");
    ASSERT_NE(d, nullptr);
    LogWatch log(c.logPath("node1", Daemon::Startd));
    ASSERT_TRUE(log.waitFor("SendContext: Machine context sent to the central manager.", Ms(20000), d));
    const std::string sock = c.dirs("node1").comm + "/startd_sun";
    c.runPeer("node1", "connect-unix " + sock + "\nsend 88\nstring \"node1.1.0\"\nend\neot\n");
    EXPECT_TRUE(
        log.waitForMatch("Transaction SendJobStepCmd \\(code 88\\) from a local process .* refused: only "
                         "starters this daemon launched may send it",
                         Ms(20000), d));
    RunResult r = c.runPeer("node1", "connect-unix " + sock + "\nsend 45\nend\neot\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log.waitForAll({"Startd: Drained on the order of node1", "queued for the central manager: state Drain"},
                               Ms(20000), d));

    // The reread sends its report before it logs that it is done, and the
    // signal thread's line may come after either: any order.
    ASSERT_TRUE(d->signal(SIGHUP));
    EXPECT_TRUE(log.waitForAll(
        {"SIGHUP occurred.", "The configuration is reread.", "queued for the central manager: state Drain"}, Ms(20000),
        d));
    EXPECT_TRUE(c.stop(d).ok());
}

// node2's schedule daemon starts its step on node1: accepted, its status
// file made, the same order again ignored; node3 may not start node2's
// step, and nothing is written for it; a step not assigned to node1 is
// not accepted; one whose status file cannot be made drains the machine
// and mails the administrators.
TEST_F(StartdFixture, AStartOrderIsTakenOnlyFromTheStepsScheduleDaemon) {
    Process* d = startd("node1");
    ASSERT_NE(d, nullptr);
    LogWatch log(c.logPath("node1", Daemon::Startd));
    const std::string exec = c.dirs("node1").execute;

    const std::string own = job_start_hex("node2", 1, {"node1"});
    ASSERT_FALSE(own.empty());
    RunResult r = c.runPeer("node2", start_order(c, "127.0.0.4", own, 1));
    EXPECT_TRUE(r.status.ok()) << r.describe();
    // No starter is installed in this cluster: the step is rejected and its
    // status file goes to the terminated directory; the same order again
    // is ignored, for the step ended here with that dispatch. The start
    // runs off the thread that accepted the order: its lines come in any
    // order with the acceptance.
    EXPECT_TRUE(log.waitForAll(
        {"JOB_START: Step node2.1.0 of alice accepted.",
         "Job step node2.1.0 is being rejected for the following reason:", "Startd unable to start Starter process."},
        Ms(20000), d));
    EXPECT_TRUE(c.waitFor([&] { return exists(exec + "/terminated/job_status.node2.1.0"); }, Ms(20000),
                          "the status file in the terminated directory", d));
    r = c.runPeer("node2", start_order(c, "127.0.0.4", own, 2));
    EXPECT_TRUE(r.status.ok()) << r.describe();

    RunResult refused = c.runPeer("node3", start_order(c, "127.0.0.5", job_start_hex("node2", 2, {"node1"}), 1));
    EXPECT_FALSE(refused.status.ok()) << refused.describe();
    EXPECT_TRUE(log.waitFor("JOB_START: Step node2.2.0 names schedd node2; the start order from node3 is refused.",
                            Ms(20000), d));
    EXPECT_FALSE(exists(exec + "/job_status.node2.2.0"));

    r = c.runPeer("node2", start_order(c, "127.0.0.4", job_start_hex("node2", 3, {"node3"}), 0));
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log.waitFor("JOB_START: Step node2.3.0 is not assigned to this machine.", Ms(20000), d));
    EXPECT_FALSE(exists(exec + "/job_status.node2.3.0"));

    // A status file that cannot be made: not accepted, the daemon drains
    // and the administrators get the end of its log.
    ASSERT_EQ(rename(exec.c_str(), (exec + ".away").c_str()), 0);
    { std::ofstream(exec) << "not a directory\n"; }
    r = c.runPeer("node2", start_order(c, "127.0.0.4", job_start_hex("node2", 4, {"node1"}), 0));
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(
        log.waitForAll({"cannot be written; draining.", "queued for the central manager: state Drain"}, Ms(20000), d));
    EXPECT_TRUE(c.waitFor(
        [&] {
            for (const std::string& m : c.mails())
                if (m.find("StartLog Error attempting to write a status file on \"node1\"") != std::string::npos &&
                    m.find("*** The last 25 lines of the \"StartLog\" logfile follow: ***") != std::string::npos &&
                    m.find("JOB_START: Received start order from node2.") != std::string::npos)
                    return true;
            return false;
        },
        Ms(20000), "the status-file error mail", d));
    EXPECT_TRUE(c.stop(d).ok());
}

// A job prolog that the daemon can no longer execute when it rereads its
// configuration drains the machine and mails the administrators how to
// resume; an epilog it cannot execute at start-up keeps it from starting.
// Before it serves, what no step's status file accounts for leaves the
// execute directory, a planted link only as a link.
TEST_F(StartdFixture, APrologThatCannotBeExecutedDrainsAtAReconfigurationAndMails) {
    const std::string prolog = c.outDir() + "/prolog";
    { std::ofstream(prolog) << "#!/bin/sh\nexit 0\n"; }
    ASSERT_EQ(chmod(prolog.c_str(), 0755), 0);
    const std::string missing = c.outDir() + "/no-epilog";
    c.spec().find("node1")->keywords.push_back({"JOB_PROLOG", prolog});
    c.spec().find("node2")->keywords.push_back({"JOB_EPILOG", missing});
    std::string why;
    ASSERT_TRUE(c.writeFiles(&why)) << why;
    const std::string exec = c.dirs("node1").execute;
    const std::string outside = c.outDir() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    { std::ofstream(outside + "/keep.txt") << "not the daemon's\n"; }
    { std::ofstream(exec + "/stray") << "left behind\n"; }
    { std::ofstream(exec + "/job_usage.node2.8.0") << "a gone step's usage\n"; }
    ASSERT_EQ(symlink(outside.c_str(), (exec + "/node2.9.0").c_str()), 0);

    Process* d = startd("node1");
    ASSERT_NE(d, nullptr);
    // The link in a step directory's place goes as a file would.
    for (const char* name : {"stray", "job_usage.node2.8.0", "node2.9.0"})
        EXPECT_TRUE(c.waitForLog("node1", Daemon::Startd, "Cleanup: erasing " + exec + "/" + name, d)) << name;
    EXPECT_FALSE(exists(exec + "/stray"));
    EXPECT_FALSE(exists(exec + "/node2.9.0"));
    EXPECT_TRUE(exists(outside + "/keep.txt"));
    EXPECT_TRUE(exists(exec + "/terminated"));

    LogWatch log(c.logPath("node1", Daemon::Startd), true);
    ASSERT_EQ(chmod(prolog.c_str(), 0644), 0);
    ASSERT_TRUE(d->signal(SIGHUP));
    EXPECT_TRUE(log.waitForAll(
        {"Access error for prolog program, " + prolog + ". errno = 13: Permission denied, draining node.",
         "queued for the central manager: state Drain"},
        Ms(20000), d));
    EXPECT_TRUE(c.waitFor(
        [&] {
            for (const std::string& m : c.mails())
                if (m.find("Subject: Waveqor Reconfig Problem") != std::string::npos &&
                    m.find("Error accessing job_prolog file: \"" + prolog + "\" on \"node1\"") != std::string::npos &&
                    m.find("\texec:  wqctl -h <host> resume.") != std::string::npos)
                    return true;
            return false;
        },
        Ms(20000), "the prolog access-error mail", d));
    EXPECT_TRUE(c.stop(d).ok());

    Process* refused = c.startDaemon("node2", Daemon::Startd, STARTD_PATH);
    ASSERT_NE(refused, nullptr);
    std::optional<ExitStatus> end = refused->wait(Ms(20000));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exitedWith(1)) << end->text();
    EXPECT_TRUE(c.waitForLog(
        "node2", Daemon::Startd,
        "Access error for epilog program, " + missing + ". errno = 2: No such file or directory, aborting"));
}

// A central manager that stays out of reach longer than its time-out is
// reported by the framework's queues to the start daemon's recovery, which
// tells the master of its machine which central manager stopped answering.
TEST(StartdRecovery, ACentralManagerOutOfReachIsReportedToTheMaster) {
    ClusterSpec spec;
    spec.machine(kCm, "127.0.0.2", "true");
    spec.machine("node1", "127.0.0.3", "",
                 {{"STARTD_DEBUG", "D_STARTD"}, {"POLLING_FREQUENCY", "1"}, {"POLLS_PER_UPDATE", "1"}});
    spec.set("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "1");
    spec.set("CENTRAL_MANAGER_TIMEOUT", "1");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    // Nobody runs the central manager; a peer plays node1's master.
    Process* master = c.startPeer(
        "node1",
        "listen 127.0.0.3 " + std::to_string(c.port(Port::MasterStream)) + "\nexpect-header 66\nread-body CMtimeout\n",
        "master");
    ASSERT_TRUE(peer_listening(master));
    Process* d = c.startDaemon("node1", Daemon::Startd, STARTD_PATH);
    ASSERT_NE(d, nullptr);
    LogWatch log(c.logPath("node1", Daemon::Startd));
    EXPECT_TRUE(log.waitFor("cmRecovery: CM \"cm1\" timed out after ", Ms(30000), d));
    ASSERT_TRUE(ends_ok(master, Ms(30000)));
    EXPECT_NE(master->output().find("body CMtimeout central_manager=\"cm1\""), std::string::npos) << master->output();
    EXPECT_TRUE(c.stop(d).ok());
}

}  // namespace
