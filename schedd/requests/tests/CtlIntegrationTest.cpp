// Start verification, drain and resume with the real schedule daemon. The
// test process plays the central manager (root on the machine that is its
// own central manager); test peers play the start daemon and the master.
//
// - Steps the daemon had under way when it was killed are verified with
//   the start daemon after the restart: each machine is asked once, a
//   Pending step the start daemon does not know gets its start order again,
//   and after a second SIGKILL and restart the steps the start daemon knows
//   are left as they are: no step is started twice and none is lost.
// - A drained daemon refuses the start order and a resumed one takes it; a
//   start order forged from another configured machine is refused before
//   any handler and changes nothing.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "ScheddFixture.h"
#include "ctlCentralManager.h"
#include "net/Auth.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "store/JobQueue.h"
#include "trans/MachineQueue.h"

namespace {

using namespace wqtest;

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Job 1 as a killed daemon leaves it: step 0 Running, step 1 Starting and
// step 2 Pending, each on node1 with the machine status that goes with it.
::testing::AssertionResult store_active_job(const Cluster& c) {
    JobQueue q(job_queue_path(c).c_str(), O_RDWR | O_CREAT, 0660);
    Job* job = make_job(kScheddMachine, 1, 3, Step::IDLE, Credential::fromProcess());
    const int states[] = {Step::RUNNING, Step::STARTING, Step::PENDING};
    const int statuses[] = {Status::RUNNING, Status::READY, Status::START_ACCEPTED};
    for (int i = 0; i < 3; ++i) {
        Step* st = job->step(i);
        st->setState(states[i]);
        st->dispatchTime = 1700000500;
        Status* status = st->addMachine(Machine::get_machine(kScheddMachine));
        if (status) status->state(statuses[i]);
    }
    int rc = q.store(*job);
    job->rel_ref("test");
    if (rc != 0) return ::testing::AssertionFailure() << "job 1 not stored: " << rc;
    return ::testing::AssertionSuccess();
}

// A start daemon that answers the three verify requests with `answers`
// and, when `restart`, then reads one start order and accepts it.
std::string startd_script(const Cluster& c, const std::string& answers, bool restart) {
    std::string s;
    for (char a : answers) s += "expect-header 55\nread string\nread int\nreply int " + std::string(1, a) + "\nend\n";
    if (restart) s += "expect-header 3\nread-body StartdJobStart\nreply int 1\nend\n";
    return cm_script(c, Port::StartdStream, s);
}

TEST(CtlIntegration, StepsUnderWayAreVerifiedAfterSigkillAndNoneStartsTwice) {
    if (geteuid() != 0) GTEST_SKIP() << "the start daemon's peer must be root on a configured machine";
    Cluster c(one_machine_cluster("D_SCHEDD D_FULLDEBUG"));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    ASSERT_TRUE(store_active_job(c));

    // First life: the start daemon knows the Running and Starting steps,
    // not the Pending one, which gets its start order again.
    Process* startd = start_listening_peer(c, startd_script(c, "110", true), "startd1");
    ASSERT_NE(startd, nullptr);
    // The verification runs while the daemon reads its job queue, before
    // its banner: the waits start at the log's beginning.
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(ends_ok(startd));
    for (const std::string& line :
         {std::string("verifyJobStatus: node1.1.0 Requesting state from node1"),
          std::string("verifyJobStatus: node1.1.1 Requesting state from node1"),
          std::string("verifyJobStatus: node1.1.2 Requesting state from node1"),
          std::string("noVerification: Startd on node1 does not know step node1.1.2, which is Pending."),
          std::string("RESTART: Step node1.1.2 start order sent again to node1."),
          std::string("JOB_START: Start daemon on node1 answered 1 for step node1.1.2.")})
        EXPECT_TRUE(log.waitFor(line, Ms(20000), s)) << line;
    const std::string first = startd->output();
    EXPECT_EQ(count_of(first, "header code=55"), 3u) << first;
    EXPECT_EQ(count_of(first, "header code=3 "), 1u) << first;
    EXPECT_NE(first.find("string \"node1.1.2\""), std::string::npos) << first;

    // Killed and started again: every step is still there and asked about
    // once more; the start daemon knows them all now, so nothing starts.
    ASSERT_TRUE(s->signal(SIGKILL));
    ASSERT_TRUE(s->wait(scaled(Ms(10000))));
    Process* again = start_listening_peer(c, startd_script(c, "111", false), "startd2");
    ASSERT_NE(again, nullptr);
    LogWatch log2(c.logPath(kScheddMachine, Daemon::Schedd), true);
    LogWatch banner(c.logPath(kScheddMachine, Daemon::Schedd), true);
    s = start_schedd(c, SCHEDD_PATH, &banner);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(ends_ok(again));
    for (const char* id : {"node1.1.0", "node1.1.1", "node1.1.2"})
        EXPECT_TRUE(
            log2.waitFor(std::string("VERIFY_JOB: Startd on node1 answered 1 for step ") + id + ".", Ms(20000), s))
            << id;
    const std::string second = again->output();
    EXPECT_EQ(count_of(second, "header code=55"), 3u) << second;
    EXPECT_EQ(count_of(second, "header code=3 "), 0u) << second;
    std::shared_ptr<Job> kept = stored_job(c, "node1.1");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->stepCount(), 3);
    EXPECT_TRUE(stop_schedd(s));
    // Both lives' log: the one start order sent again, by the first.
    EXPECT_EQ(count_of(read_file(log2.path()), "start order sent again"), 1u);
}

TEST(CtlIntegration, DrainStopsStartOrdersResumeTakesThemAndAForgedOrderChangesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "the master's and central manager's orders need root";
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true", {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}});
    spec.machine("node2", "127.0.0.3");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    ASSERT_TRUE(store_job(c, 1, 1, Step::IDLE, Credential::fromProcess()));
    Process* startd = start_listening_peer(
        c, cm_script(c, Port::StartdStream, "expect-header 3\nread-body StartdJobStart\nreply int 1\nend\n"), "startd");
    ASSERT_NE(startd, nullptr);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    const std::string to = "connect " + std::string(kScheddAddress) + " " + std::to_string(c.port(Port::ScheddStream));
    auto master = [&](int code) {
        RunResult r = c.runPeer(kScheddMachine,
                                to + " from=" + kScheddAddress + "\nsend " + std::to_string(code) + "\nend\neot\n");
        EXPECT_TRUE(r.status.ok()) << r.describe();
    };

    master(45);
    EXPECT_TRUE(log.waitFor("DRAIN_COMMAND: Schedd is draining.", Ms(10000), s));
    EXPECT_EQ(ctl_start_order(c, "node1.1.0"), -1);
    EXPECT_TRUE(log.waitFor("JOB_START: Step node1.1.0 rejected. Schedd flushed or drained.", Ms(10000), s));

    // The drain order from another machine's master is refused.
    RunResult other = c.runPeer("node2", to + " from=127.0.0.3\nsend 46\nend\nexpect-eof\n");
    EXPECT_TRUE(other.status.ok()) << other.describe();
    EXPECT_TRUE(log.waitFor("Transaction ResumeSchedd (code 46) from 127.0.0.3", Ms(10000), s));

    master(46);
    EXPECT_TRUE(log.waitFor("RESUME_COMMAND: Schedd is resuming..", Ms(10000), s));

    // Forged from node2, a configured machine that is not the central
    // manager: refused before any handler, the step stays Idle.
    RunResult forged = c.runPeer("node2", to + " from=127.0.0.3\nsend 3\nstring \"node1.1.0\"\nend\nexpect-eof\n");
    EXPECT_TRUE(forged.status.ok()) << forged.describe();
    EXPECT_TRUE(log.waitFor("Transaction JobStart (code 3) from 127.0.0.3", Ms(10000), s));

    EXPECT_EQ(ctl_start_order(c, "node1.1.0"), 1);
    EXPECT_TRUE(log.waitFor("node1.1.0 state change Idle(old)->Idle(cur)->Pending(new)", Ms(10000), s));
    ASSERT_TRUE(ends_ok(startd));
    EXPECT_NE(startd->output().find("header code=3 name=JobStart"), std::string::npos) << startd->output();
    MachineQueue::setLocalAddress(String());
    EXPECT_TRUE(stop_schedd(s));
}

// The accounting switches from this machine's master and a purge from an
// administrator: each answered 1 once its element is read; an integer
// switches the bit, another element changes nothing; the purge names each
// machine; from another machine the switch is refused before any handler.
TEST(CtlIntegration, AccountingSwitchesAndPurgeAreAnsweredAndLogged) {
    if (geteuid() != 0) GTEST_SKIP() << "the master's orders need root";
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true", {{"SCHEDD_DEBUG", "D_SCHEDD"}});
    spec.machine("node2", "127.0.0.3");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    const std::string to = "connect " + std::string(kScheddAddress) + " " + std::to_string(c.port(Port::ScheddStream));
    auto run = [&](const char* machine, const char* from, const std::string& body) {
        RunResult r = c.runPeer(machine, to + " from=" + from + "\n" + body);
        EXPECT_TRUE(r.status.ok()) << r.describe();
        return r.out;
    };
    run(kScheddMachine, kScheddAddress, "send 113\nelem int 0\nend\nexpect int 1\neot\n");
    EXPECT_TRUE(log.waitFor("Request received to disable accounting", Ms(10000), s));
    run(kScheddMachine, kScheddAddress, "send 145\nelem int 1\nend\nexpect int 1\neot\n");
    EXPECT_TRUE(log.waitFor("Request received to resume reservation accounting", Ms(10000), s));
    run(kScheddMachine, kScheddAddress, "send 113\nelem string \"on\"\nend\nexpect int 1\neot\n");
    run("node2", "127.0.0.3", "send 113\nelem int 1\nend\nexpect-eof\n");
    EXPECT_TRUE(log.waitFor("Transaction ControlAccounting (code 113) from 127.0.0.3", Ms(10000), s));

    run(kScheddMachine, kScheddAddress,
        "send 71\nrecord 303\nfield 45302\nelem array string \"node2\" \"gone\"\nrecord-end\nend\nexpect int 1\neot\n");
    EXPECT_TRUE(log.waitFor("PURGE: Purging machine node2.", Ms(10000), s));
    EXPECT_TRUE(log.waitFor("PURGE: Purging machine gone.", Ms(10000), s));
    run(kScheddMachine, kScheddAddress, "send 71\nrecord 303\nrecord-end\nend\nexpect int 1\neot\n");
    EXPECT_TRUE(log.waitFor("PURGE: No host specified.", Ms(10000), s));
    EXPECT_TRUE(stop_schedd(s));
    const std::string whole = read_file(log.path());
    // The string element switched nothing: one line each.
    EXPECT_EQ(count_of(whole, "Request received to"), 2u) << whole;
}

// A cleanup pass with the real daemon: the program gets the moved list
// and the interval, its standard error is logged, what it leaves goes
// back into the list and no temporary file stays in the spool.
TEST(CtlIntegration, TheCheckpointCleanupProgramGetsTheListAndItsLeftoversComeBack) {
    if (geteuid() != 0) GTEST_SKIP() << "the cleanup program runs as the administrator";
    Cluster c(one_machine_cluster("D_SCHEDD D_CKPT"));
    ASSERT_TRUE(c.ok()) << c.error();
    const std::string program = c.outDir() + "/cleanup";
    std::ofstream(program) << "#!/bin/sh\necho \"cleaning $1 every $2\" >&2\nhead -n 1 \"$1\" > \"$1.kept\"\n"
                              "cat \"$1.kept\" > \"$1\"\nrm -f \"$1.kept\"\n";
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    c.spec().set("CKPT_CLEANUP_PROGRAM", program);
    c.spec().set("CKPT_CLEANUP_INTERVAL", "3600");
    ASSERT_TRUE(c.writeFiles());
    WQ_START_MUNGE(c);
    const std::string spool = c.dirs(kScheddMachine).spool;
    std::ofstream(spool + "/ckpt_file_list") << "job000001.ckpt.0\njob000002.ckpt.0\n";
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(log.waitFor("init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to 3600.", Ms(20000), s));
    EXPECT_TRUE(log.waitFor("CkptFileCleanup: Invoked checkpoint cleanup program " + program + ".", Ms(20000), s));
    EXPECT_TRUE(log.waitFor("Output from checkpoint cleanup program:", Ms(20000), s));
    EXPECT_TRUE(log.waitFor("every 3600", Ms(20000), s));
    EXPECT_TRUE(log.waitFor(
        "CkptFileCleanup: Checkpoint cleanup program " + program + " completed, termsig = 0, coredump = 0, retcode = 0",
        Ms(20000), s));
    EXPECT_TRUE(c.waitFor([&] { return read_file(spool + "/ckpt_file_list") == "job000001.ckpt.0\n"; }, Ms(20000),
                          "the list with the program's leftovers", s));
    EXPECT_TRUE(stop_schedd(s));
    for (const auto& e : std::filesystem::directory_iterator(spool))
        EXPECT_EQ(e.path().filename().string().rfind("ckpt_file_list_", 0), std::string::npos) << e.path();
}

// SIGHUP with print_btree_info_schedd "True": the step tree in the LOG
// directory, mode 0600; a link planted at the name is replaced, and the
// file it named is left as it was.
TEST(CtlIntegration, TreeDumpsGoToTheLogDirectoryAndNeverThroughAPlantedLink) {
    Cluster c(one_machine_cluster("D_SCHEDD", {}, {{"print_btree_info_schedd", "True"}}));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    ASSERT_TRUE(store_job(c, 1, 2, Step::IDLE, Credential::fromProcess()));
    const std::string dump = c.dirs(kScheddMachine).log + "/SCHEDD.WqStep";
    const std::string victim = c.outDir() + "/victim";
    std::ofstream(victim) << "untouched\n";
    ASSERT_EQ(::symlink(victim.c_str(), dump.c_str()), 0);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    // The daemon listens before its start-up has armed the timers: a SIGHUP
    // sent in between is reread first, so wait for the arming.
    ASSERT_TRUE(c.waitFor([&] { return count_of(read_file(log.path()), "init_wakeup_timers: ") >= 1u; }, Ms(20000),
                          "the timers armed at start-up", s));
    ASSERT_TRUE(s->signal(SIGHUP));
    EXPECT_TRUE(log.waitFor("The configuration is reread.", Ms(20000), s));
    // The reread re-armed the timers: their periods set a second time.
    EXPECT_EQ(count_of(read_file(log.path()), "init_wakeup_timers: "), 2u);
    ASSERT_TRUE(c.waitFor(
        [&] {
            struct stat st;
            return ::lstat(dump.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        },
        Ms(20000), "the step dump", s));
    struct stat st;
    ASSERT_EQ(::lstat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read_file(dump);
    EXPECT_NE(text.find("Step node1.1.0\n\tstate = Idle"), std::string::npos) << text;
    EXPECT_NE(text.find("Step node1.1.1\n"), std::string::npos) << text;
    EXPECT_EQ(read_file(victim), "untouched\n");
    // No reservation: no reservation dump.
    EXPECT_EQ(::access((c.dirs(kScheddMachine).log + "/SCHEDD.WqReservation").c_str(), F_OK), -1);
    EXPECT_TRUE(stop_schedd(s));
}

}  // namespace
