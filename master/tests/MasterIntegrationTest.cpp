// The real Waveq_master on a one-machine cluster: it starts the central
// manager, the schedule daemon and the start daemon in that order and the
// central manager hears the machine; a start daemon killed with SIGKILL is
// restarted with an obituary mailed to the administrators, and one that
// dies more often than RESTARTS_PER_HOUR allows brings "HELP!" and the end
// of the master; SIGTERM stops every daemon in slot order and the master
// exits 0; the control command drains and resumes the start daemon for an
// administrator (as wqstatus lists the machine) and is refused (-1) for a
// uid that is not one.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"

namespace {

using namespace wqtest;

constexpr const char* kNode = "node1";

ClusterSpec one_machine(const std::string& restarts) {
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true",
                 {{"MASTER_DEBUG", "D_FULLDEBUG"},
                  {"NEGOTIATOR_DEBUG", "D_MACHINE"},
                  {"RESTARTS_PER_HOUR", restarts},
                  {"STARTER", "/bin/true"}});
    return spec;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pids the master logged for `name` ("<name> started, pid = N"), in order.
std::vector<pid_t> started(const std::string& log, const std::string& name) {
    std::vector<pid_t> out;
    const std::string key = name + " started, pid = ";
    const std::string text = read_file(log);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size()))
        out.push_back(static_cast<pid_t>(std::atol(text.c_str() + at + key.size())));
    return out;
}

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The Startd column of node1's row in the standard listing of wqstatus,
// run as a user would; empty when the command failed or listed no node1.
std::string startd_listed(Cluster& c) {
    RunResult r = c.run(kNode, {WQSTATUS_PATH}, Ms(30000));
    if (!r.status.exitedWith(0)) return "";
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(std::string(kNode) + " ", 0) == 0 && l.size() > 48) {
            std::string col = l.substr(42, 6);
            col.erase(col.find_last_not_of(' ') + 1);
            return col;
        }
    return "";
}

struct MasterFixture : ::testing::Test {
    std::unique_ptr<Cluster> c;
    Process* master = nullptr;
    std::string mlog;

    void start(const std::string& restarts) {
        c = std::make_unique<Cluster>(one_machine(restarts));
        ASSERT_TRUE(c->ok()) << c->error();
        WQ_START_MUNGE(*c);
        for (auto [name, path] :
             {std::pair{"Waveq_master", MASTER_PATH}, std::pair{"Waveq_negotiator", NEGOTIATOR_PATH},
              std::pair{"Waveq_schedd", SCHEDD_PATH}, std::pair{"Waveq_startd", STARTD_PATH}})
            ASSERT_TRUE(c->linkProgram(name, path));
        mlog = c->logPath(kNode, Daemon::Master);
        master = c->startAndWait(kNode, Daemon::Master, nullptr, nullptr, MASTER_PATH);
        ASSERT_NE(master, nullptr);
        ASSERT_TRUE(c->waitForLog(mlog, "Startd started, pid = ", master));
    }
    std::vector<pid_t> pids(const std::string& name) { return started(mlog, name); }
};

TEST_F(MasterFixture, StartsTheDaemonsInOrderAndTheCentralManagerHearsTheMachine) {
    start("12");
    if (HasFatalFailure() || IsSkipped()) return;
    std::string text = read_file(mlog);
    size_t cm = text.find("Negotiator started, pid = ");
    size_t sd = text.find("Schedd started, pid = ");
    size_t st = text.find("Startd started, pid = ");
    ASSERT_NE(cm, std::string::npos);
    EXPECT_LT(cm, sd);
    EXPECT_LT(sd, st);
    EXPECT_TRUE(c->waitForLog(kNode, Daemon::Negotiator, "Startd on machine node1 is up", master, Ms(60000)));
    // The central manager lists the machine to a user's machine query.
    EXPECT_TRUE(
        c->waitFor([&] { return startd_listed(*c) == "Idle"; }, Ms(60000), "wqstatus lists node1 Idle", master));
    EXPECT_TRUE(c->waitForLog(kNode, Daemon::Startd, "WAVEQ_STARTD STARTING UP", master));
    EXPECT_TRUE(c->waitForLog(kNode, Daemon::Schedd, "WAVEQ_SCHEDD STARTING UP", master));
    // The primary plays the central manager from the start.
    EXPECT_NE(text.find("Primary CM machine is node1"), std::string::npos);

    // SIGTERM: every daemon is told to stop, in slot order, and the master
    // ends with 0 once they have.
    std::vector<pid_t> all = {pids("Negotiator").back(), pids("Schedd").back(), pids("Startd").back()};
    master->signal(SIGTERM);
    std::optional<ExitStatus> end = master->wait(Ms(60000));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    text = read_file(mlog);
    size_t a = text.find("Sending SIGTERM to Negotiator");
    size_t b = text.find("Sending SIGTERM to Schedd");
    size_t d = text.find("Sending SIGTERM to Startd");
    ASSERT_NE(a, std::string::npos) << text;
    EXPECT_LT(a, b);
    EXPECT_LT(b, d);
    for (pid_t p : all) EXPECT_TRUE(gone(p)) << p;
}

TEST_F(MasterFixture, RestartsAKilledStartDaemonWithAnObituaryAndGivesUpPastTheLimit) {
    start("2");
    if (HasFatalFailure() || IsSkipped()) return;
    // Each start daemon's own "Listeners ready", one after another.
    LogWatch startd(c->logPath(kNode, Daemon::Startd));
    ASSERT_TRUE(startd.waitFor("Listeners ready", Ms(60000), master));
    // First death: restarted, obituary with the tail of the start daemon's log.
    pid_t first = pids("Startd").back();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(
        c->waitFor([&] { return pids("Startd").size() >= 2; }, Ms(20000), "the start daemon restarted", master));
    ASSERT_TRUE(c->waitFor([&] { return !c->mails().empty(); }, Ms(20000), "the obituary", master));
    std::string mail = c->mails().front();
    EXPECT_NE(mail.find("\"Startd\" on \"node1\" died due to signal 9"), std::string::npos) << mail;
    EXPECT_NE(mail.find("logfile follow"), std::string::npos) << mail;
    EXPECT_NE(mail.find("WAVEQ_STARTD STARTING UP"), std::string::npos) << mail;

    // Two more deaths: the second is restarted (no second obituary), the
    // third exceeds RESTARTS_PER_HOUR 2: "HELP!" and the master ends.
    for (size_t n = 2; n <= 3; ++n) {
        pid_t p = pids("Startd").back();
        ASSERT_TRUE(startd.waitFor("Listeners ready", Ms(60000), master));
        ASSERT_EQ(::kill(p, SIGKILL), 0);
        if (n == 2) {
            ASSERT_TRUE(c->waitFor([&] { return pids("Startd").size() >= 3; }, Ms(20000), "restarted again", master));
        }
    }
    std::optional<ExitStatus> end = master->wait(Ms(60000));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    EXPECT_NE(read_file(mlog).find("Startd daemon exceeded Restarts_Per_Hour"), std::string::npos);
    bool help = false;
    for (const std::string& m : c->mails()) help = help || m.find("HELP!") != std::string::npos;
    EXPECT_TRUE(help);
    EXPECT_EQ(pids("Startd").size(), 3u);
}

// The control parameters as the control command sends them: a CtlParms
// record (kind 303) with its operation (45301) and the user name it claims
// (45003).
std::string control_script(const Cluster& c, int op, const char* claimed) {
    return "connect 127.0.0.2 " + std::to_string(c.port(Port::MasterStream)) +
           " from=127.0.0.2\nsend 71\nrecord 303\n" + "field 45301\nelem int " + std::to_string(op) +
           "\nfield 45003\nelem string \"" + claimed + "\"\nrecord-end\nend\nexpect int " + "RESULT" + "\neot\n";
}

std::string with_result(std::string s, int result) {
    return s.replace(s.find("RESULT"), 6, std::to_string(result));
}

TEST_F(MasterFixture, ControlDrainsAndResumesTheStartDaemonForAnAdministrator) {
    start("12");
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(c->waitForLog(kNode, Daemon::Negotiator, "Startd on machine node1 is up", master));
    ASSERT_TRUE(
        c->waitFor([&] { return startd_listed(*c) == "Idle"; }, Ms(60000), "wqstatus lists node1 Idle", master));
    RunResult r = c->runPeer(kNode, with_result(control_script(*c, 5, "someone"), 0));
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(c->waitForLog(mlog, "Got DRAINSTARTD command from \"root\"", master));
    EXPECT_TRUE(c->waitForLog(kNode, Daemon::Startd, "Drained on the order of node1", master));
    // The central manager's machine query shows the drained start daemon
    // once its report arrived.
    EXPECT_TRUE(
        c->waitFor([&] { return startd_listed(*c) == "Drned"; }, Ms(60000), "wqstatus lists node1 drained", master));
    r = c->runPeer(kNode, with_result(control_script(*c, 12, "someone"), 0));
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(c->waitForLog(kNode, Daemon::Startd, "Resumed on the order of node1", master));
    EXPECT_TRUE(
        c->waitFor([&] { return startd_listed(*c) == "Idle"; }, Ms(60000), "wqstatus lists node1 Idle again", master));
}

// A master whose administrators do not include the test's uid refuses the
// same control command, whatever user name the record claims.
TEST(MasterControl, IsRefusedForAUidThatIsNoAdministrator) {
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "", {{"SCHEDD_RUNS_HERE", "false"}, {"STARTD_RUNS_HERE", "false"}});
    spec.machine("cm1", "127.0.0.3", "true");
    spec.machine("node2", "127.0.0.4");
    spec.admins = {"nobody"};
    // Written in lower case: a choice's word in any case.
    spec.set("SCHEDULER_TYPE", "backfill");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    ASSERT_TRUE(c.linkProgram("Waveq_master", MASTER_PATH));
    Process* m = c.startAndWait(kNode, Daemon::Master, nullptr, nullptr, MASTER_PATH);
    ASSERT_NE(m, nullptr);
    RunResult r = c.runPeer(kNode, with_result(control_script(c, 1, "nobody"), -1));
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(c.waitForLog(c.logPath(kNode, Daemon::Master),
                             "Only the Waveqor administrator is permitted to issue control commands", m));
    // The refused SHUTDOWN did not run.
    EXPECT_TRUE(m->running());

    // A machine outside the central-manager list cannot move the central
    // manager: its notice, retirement, request and heartbeat are ignored;
    // a listed machine's notice naming another machine is ignored too.
    const std::string master = "connect 127.0.0.2 " + std::to_string(c.port(Port::MasterStream));
    r = c.runPeer("node2", master + " from=127.0.0.4\nsend CMnotify central_manager=node2\nend\nsend 70\nend\n" +
                               "send 69\nend\nsend 68\nend\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string log = c.logPath(kNode, Daemon::Master);
    for (const char* what :
         {"A central-manager notice", "A retirement notice", "A central-manager request", "A heartbeat"})
        EXPECT_TRUE(c.waitForLog(log, std::string(what) + " from node2 is ignored", m)) << what;
    // Any user may ask for the active public schedule daemons (none yet)
    // and the scheduler type.
    r = c.runPeer("node2", master + " from=127.0.0.4\nsend 15\nend\nread-element\nsend 51\nend\nexpect int 17038\n" +
                               "read-element\nexpect int 17080\nread-element\nexpect int 4001\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_NE(r.out.find("array string []"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("int 1\n"), std::string::npos) << r.out;  // BACKFILL
    // The same answers read with their declared bodies.
    r = c.runPeer("node2", master + " from=127.0.0.4\nsend 15\nend\nread-body ScheddListAnswer\nsend 51\nend\n" +
                               "expect-body SchedulerTypeAnswer scheduler_type=1 preempt_support=0\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_NE(r.out.find("body ScheddListAnswer"), std::string::npos) << r.out;
    r = c.runPeer("cm1", master + " from=127.0.0.3\nsend CMnotify central_manager=node2\nend\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(c.waitForLog(log, "CM_NOTIFY: cm1 names node2, not itself; ignored.", m));
    EXPECT_EQ(read_file(log).find("Switching central manager to node2"), std::string::npos);
    EXPECT_TRUE(c.stop(m).ok());
}

// A daemon that ignores SIGTERM is killed after the grace period: the
// master's end never waits for ever.
TEST(MasterStop, KillsADaemonThatIgnoresSigterm) {
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "", {{"STARTD_RUNS_HERE", "false"}});
    spec.machine("cm1", "127.0.0.3", "true");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    ASSERT_TRUE(c.linkProgram("Waveq_master", MASTER_PATH));
    const std::string script = c.outDir() + "/stubborn";
    {
        std::ofstream out(script);
        // It says it is up only once SIGTERM is ignored.
        out << "#!/bin/sh\ntrap '' TERM\necho up > " << script << ".up\nwhile :; do sleep 1; done\n";
    }
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    c.spec().find(kNode)->keywords.push_back({"SCHEDD", script});
    ASSERT_TRUE(c.writeFiles());
    Process* m = c.startAndWait(kNode, Daemon::Master, nullptr, nullptr, MASTER_PATH);
    ASSERT_NE(m, nullptr);
    const std::string log = c.logPath(kNode, Daemon::Master);
    ASSERT_TRUE(c.waitForLog(log, "Schedd started, pid = ", m));
    pid_t stubborn = started(log, "Schedd").back();
    ASSERT_TRUE(c.waitFor([&] { return !read_file(script + ".up").empty(); }, Ms(20000), "the stubborn daemon", m));
    m->signal(SIGTERM);
    std::optional<ExitStatus> end = m->wait(Ms(60000));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    EXPECT_NE(read_file(log).find("did not stop within 15 seconds of SIGTERM; killing it."), std::string::npos);
    EXPECT_TRUE(gone(stubborn));
}

}  // namespace

namespace {

using namespace wqtest;

// -d starts the start daemon drained; a reread that turns the schedule
// daemon off stops it (no obituary, no restart) and leaves the others
// running.
TEST(MasterOptions, DrainFlagAndARereadThatStopsTheScheduleDaemon) {
    ClusterSpec spec = one_machine("12");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    for (auto [name, path] : {std::pair{"Waveq_master", MASTER_PATH}, std::pair{"Waveq_negotiator", NEGOTIATOR_PATH},
                              std::pair{"Waveq_schedd", SCHEDD_PATH}, std::pair{"Waveq_startd", STARTD_PATH}})
        ASSERT_TRUE(c.linkProgram(name, path));
    Process* m = c.start(kNode, {MASTER_PATH, "-f", "-d"}, "master");
    ASSERT_NE(m, nullptr);
    const std::string log = c.logPath(kNode, Daemon::Master);
    ASSERT_TRUE(c.waitForLog(log, "Startd started, pid = ", m));
    EXPECT_TRUE(c.waitForLog(kNode, Daemon::Startd, "Startd: Machine node1 starts in state Drain.", m));
    // A daemon takes SIGHUP as a reread only once its handlers are in place
    // (before, the signal ends it): every one is up before the reread.
    for (Daemon d : {Daemon::Negotiator, Daemon::Schedd, Daemon::Startd})
        ASSERT_TRUE(c.waitForLog(kNode, d, "Listeners ready", m, Ms(60000)));
    pid_t schedd = started(log, "Schedd").back();
    pid_t startd = started(log, "Startd").back();

    c.spec().find(kNode)->keywords.push_back({"SCHEDD_RUNS_HERE", "false"});
    ASSERT_TRUE(c.writeFiles());
    m->signal(SIGHUP);
    ASSERT_TRUE(c.waitForLog(log, "Schedd has stopped.", m));
    EXPECT_TRUE(c.waitFor([&] { return gone(schedd); }, Ms(20000), "the schedule daemon ends", m));
    EXPECT_TRUE(c.waitForLog(kNode, Daemon::Startd, "SIGHUP", m));
    EXPECT_EQ(started(log, "Schedd").size(), 1u);
    EXPECT_EQ(started(log, "Startd").back(), startd);
    EXPECT_TRUE(c.mails().empty());
    EXPECT_TRUE(c.stop(m).ok());
}

}  // namespace

namespace {

using namespace wqtest;

// A communication directory that not every user can use stops the master
// with 1, and the administrators are told why.
TEST(MasterStartup, RefusesACommunicationDirectoryClosedToUsers) {
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    ASSERT_TRUE(c.linkProgram("Waveq_master", MASTER_PATH));
    ASSERT_EQ(::chmod(c.dirs(kNode).comm.c_str(), 0755), 0);
    Process* m = c.start(kNode, {MASTER_PATH, "-f"}, "master");
    ASSERT_NE(m, nullptr);
    std::optional<ExitStatus> end = m->wait(Ms(30000));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exitedWith(1)) << end->text();
    ASSERT_EQ(c.mails().size(), 1u);
    EXPECT_NE(c.mails().front().find("Access is not permitted for all users to the communication directory"),
              std::string::npos)
        << c.mails().front();
}

// A master told to be a machine the administration file does not name
// says so and ends with 1; it does not take that for a second start.
TEST(MasterStartup, RefusesAMachineThatIsNotConfigured) {
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    ASSERT_TRUE(c.linkProgram("Waveq_master", MASTER_PATH));
    Process* m = c.start("", {MASTER_PATH, "-f"}, "master", {"WAVEQ_MACHINE=node9"});
    ASSERT_NE(m, nullptr);
    std::optional<ExitStatus> end = m->wait(Ms(30000));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exitedWith(1)) << end->text();
    const std::string err = m->errors();
    EXPECT_NE(err.find("Machine node9 is not configured in the administration file"), std::string::npos) << err;
    EXPECT_EQ(err.find("already running"), std::string::npos) << err;
}

}  // namespace

namespace {

using namespace wqtest;

// RECYCLE: the master stops its daemons and executes itself again with -r;
// the new image detaches (the process the test started ends with 0) and
// starts the daemons anew.
TEST_F(MasterFixture, RecycleExecutesTheMasterAgainAndStartsTheDaemonsAnew) {
    start("12");
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(c->waitForLog(kNode, Daemon::Startd, "Listeners ready", master));
    pid_t old = pids("Startd").back();
    RunResult r = c->runPeer(kNode, with_result(control_script(*c, 2, "someone"), 0));
    ASSERT_TRUE(r.status.ok()) << r.describe();
    std::optional<ExitStatus> end = master->wait(Ms(60000));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    EXPECT_TRUE(gone(old));
    ASSERT_TRUE(c->waitFor([&] { return pids("Startd").size() >= 2; }, Ms(30000), "the daemons started anew"));
    EXPECT_TRUE(c->waitFor([&] { return pids("Negotiator").size() >= 2 && pids("Schedd").size() >= 2; }, Ms(30000),
                           "all three"));
}

}  // namespace

namespace {

using namespace wqtest;

// Without -f the master detaches: the command that started it returns 0
// once the start-up checks are done, and the detached master serves; a
// SHUTDOWN from an administrator ends it and its daemons.
TEST(MasterStartup, DetachesAfterItsChecksAndShutsDownOnControl) {
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true", {{"STARTD_RUNS_HERE", "false"}, {"SCHEDD_RUNS_HERE", "false"}});
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    ASSERT_TRUE(c.linkProgram("Waveq_master", MASTER_PATH));
    ASSERT_TRUE(c.linkProgram("Waveq_negotiator", NEGOTIATOR_PATH));
    RunResult started_cmd = c.run(kNode, {MASTER_PATH}, Ms(60000));
    EXPECT_TRUE(started_cmd.status.ok()) << started_cmd.describe();
    EXPECT_NE(started_cmd.out.find("CentralManager = node1"), std::string::npos) << started_cmd.out;
    const std::string log = c.logPath(kNode, Daemon::Master);
    ASSERT_TRUE(c.waitForPort(kNode, Port::MasterStream));
    ASSERT_TRUE(c.waitForLog(log, "Negotiator started, pid = "));
    pid_t cm = started(log, "Negotiator").back();
    RunResult r = c.runPeer(kNode, with_result(control_script(c, 1, "someone"), 0));
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(c.waitForLog(log, "Master: Exiting with status 0."));
    EXPECT_TRUE(c.waitFor([&] { return gone(cm); }, Ms(30000), "the central manager ends"));
}

}  // namespace

namespace {

using namespace wqtest;

// The line a program's -v prints starts with its name in 16 columns.
size_t version_line(const std::string& out, const std::string& name) {
    std::string key = name;
    key.resize(16, ' ');
    key = "\n" + key + " 1.0.0  ";
    return ("\n" + out).find(key);
}

// -V: this machine's name, then the version line of the master and of each
// configured daemon program and the starter (each run with -v), then the
// commands of BIN; the master ends with 0 and starts no daemon.
TEST(MasterStartup, VersionOptionPrintsTheVersionOfEveryProgram) {
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    for (auto [name, path] : {std::pair{"Waveq_master", MASTER_PATH}, std::pair{"Waveq_negotiator", NEGOTIATOR_PATH},
                              std::pair{"Waveq_schedd", SCHEDD_PATH}, std::pair{"Waveq_startd", STARTD_PATH},
                              std::pair{"Waveq_starter", STARTER_PATH}, std::pair{"wqstatus", WQSTATUS_PATH}})
        ASSERT_TRUE(c.linkProgram(name, path));
    RunResult r = c.run(kNode, {MASTER_PATH, "-V"}, Ms(60000));
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_NE(r.out.find("***********************************************\n" + std::string(kNode) + "\n"),
              std::string::npos)
        << r.out;
    size_t last = 0;
    for (const char* name : {"Waveq_master", "Waveq_negotiator", "Waveq_schedd", "Waveq_startd", "Waveq_starter"}) {
        const size_t at = version_line(r.out, name);
        ASSERT_NE(at, std::string::npos) << name << "\n" << r.out;
        EXPECT_GE(at, last) << name << "\n" << r.out;
        last = at;
    }
    EXPECT_NE(r.out.find("wqstatus", last), std::string::npos) << r.out;
    EXPECT_EQ(read_file(c.logPath(kNode, Daemon::Master)).find(" started, pid = "), std::string::npos);
}

// A daemon's -v needs no configuration: it prints the line and ends with 0,
// wherever it stands among the options; the word after -c is a directory.
TEST(DaemonVersion, EachDaemonPrintsItsVersionLineForV) {
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    for (auto [name, path] : {std::pair{"Waveq_negotiator", NEGOTIATOR_PATH}, std::pair{"Waveq_schedd", SCHEDD_PATH}}) {
        SCOPED_TRACE(name);
        RunResult r = c.run(kNode, {path, "-f", "-c", c.dirs(kNode).comm, "-v", "-x"}, Ms(30000));
        ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
        EXPECT_EQ(version_line(r.out, name), 0u) << r.out;
        EXPECT_NE(r.out.find("  waveq  2026/12/26  SLES  9.0  110\n"), std::string::npos) << r.out;
    }
}

}  // namespace
