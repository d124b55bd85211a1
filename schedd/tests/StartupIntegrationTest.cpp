// The schedule daemon's start-up and end as a real process, with the test
// peer playing the central manager: a job survives SIGKILL and comes back
// with its identifier and state while job numbers keep rising; SIGTERM
// with jobs on the queue gives the shutdown notice, the job counts and
// status 0 with or without a central manager; a job that ended before the
// stop is written to the history at start-up and leaves the store.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "fwork/Auth.h"
#include "util/Credential.h"
#include "util/HistoryFile.h"
#include "util/Job.h"
#include "util/JobQueue.h"
#include "util/Step.h"
#include "util/SubmitClient.h"

namespace {

using wqtest::Cluster;
using wqtest::ClusterSpec;
using wqtest::Daemon;
using wqtest::LogWatch;
using wqtest::Ms;
using wqtest::Port;
using wqtest::Process;

// Runs the daemon as a real process on a one-machine cluster and judges it by its log, its exit
// status, its job store, the history file and mail. Most tests put jobs straight into the store
// first, then start the daemon through the fixture, act on it with a client or a signal, and wait
// for it to end. The order matters: the store is filled before the daemon starts and opened again
// only after it has ended. Where a central manager is wanted, a scripted peer must be listening
// before the daemon starts.
const char* const kMachine = "node1";
const char* const kAddress = "127.0.0.2";
const char* const kBanner = "**          WAVEQ_SCHEDD STARTING UP          **";

// The two lists go to different places: extra is added to the keywords of the machine, config to
// the configuration of the whole cluster. ACCT is passed through config and HISTORY through extra,
// for example.
ClusterSpec one_machine(wqtest::Keywords extra = {}, wqtest::Keywords config = {}) {
    wqtest::Keywords kw = {{"SCHEDD_DEBUG", "D_SCHEDD D_LOCKING D_FULLDEBUG"}};
    for (auto& k : extra) kw.push_back(k);
    ClusterSpec spec;
    spec.machine(kMachine, kAddress, "true", kw);
    for (auto& k : config) spec.config.push_back(k);
    return spec;
}

std::string user_name() {
    struct passwd* pw = ::getpwuid(::getuid());
    // A uid without a passwd entry, as in some containers, falls back to root.
    return pw ? pw->pw_name : "root";
}

// A job of `steps` steps in the given state, owned by whoever runs the test.
Job* make_job(const String& host, int number, int steps, int state = Step::IDLE) {
    Job* job = Job::_allocFcn();
    // The caller gets the job with this one reference and must drop it with rel_ref("test").
    job->get_ref("test");
    job->setNumber(number);
    job->setName(String::format("job%d", number));
    job->setScheddHost(host);
    job->setSubmitHost(kMachine);
    // Everything is derived from the number: 900 gives the name job900, queue key 900 and queue
    // time 1700000900, so jobs with higher numbers are also queued later.
    job->setQueueKey(number);
    job->setQueueTime(1700000000 + number);
    job->setCredential(new Credential(user_name().c_str(), ::getuid(), "root", ::getgid()));
    for (int i = 0; i < steps; ++i) {
        Step* step = Step::_allocFcn();
        // Steps count from 0, so the only step of job 900 on node1 appears in the log as
        // node1.900.0.
        step->setNumber(i);
        step->setName(String::format("step%d", i));
        step->setState(state);
        job->addStep(step);
    }
    return job;
}

// The queue object is local, so it is gone before the caller starts the daemon on the same path. A
// failed ASSERT leaves only this function, which is why callers wrap the call in
// ASSERT_NO_FATAL_FAILURE.
void store_job(const std::string& path, int number, int steps, int state) {
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
    Job* job = make_job(kMachine, number, steps, state);
    ASSERT_EQ(q.store(*job), 0);
    job->rel_ref("test");
}

// The script makes the peer listen on the given port and expect one transaction header with this
// code; the tests use 22 for the reset request and 24 for the shutdown notice.
std::string cm_script(int port, int code) {
    return "listen " + std::string(kAddress) + " " + std::to_string(port) + "\nexpect-header " + std::to_string(code) +
           "\n";
}

::testing::AssertionResult peer_listening(Process* peer) {
    // The peer announces itself on its standard output. Waiting for that keeps the daemon's first
    // attempt from meeting a closed port.
    LogWatch w(peer->stdoutPath());
    return w.waitFor("listening", Ms(20000), peer);
}

class ScheddStartup : public ::testing::Test {
protected:
    // Returns null only if the process could not be started. A missing banner or a closed port is
    // recorded as a failure but the process is still returned, so callers can go on to stop it.
    // Once both ports answer, a client can connect.
    Process* start_schedd(Cluster& c, LogWatch& log) {
        Process* s = c.startDaemon(kMachine, Daemon::Schedd, SCHEDD_PATH);
        if (!s) return nullptr;
        EXPECT_TRUE(log.waitFor(kBanner, Ms(20000), s));
        EXPECT_TRUE(c.waitForPort(kMachine, Port::ScheddStream, s));
        EXPECT_TRUE(c.waitForPort(kMachine, Port::ScheddStatus, s));
        return s;
    }
};

// The submitted job (or, as an earlier run would have left it, a job stored
// directly) is back after SIGKILL with its identifier and state, and the
// next job number is above every one handed out before.
TEST_F(ScheddStartup, AfterSigkillTheJobIsBackAndNumbersKeepRising) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    // The test process is itself a client here and must authenticate through the cluster's own
    // munge socket.
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    // An earlier run's job, kept in the store.
    ASSERT_NO_FATAL_FAILURE(store_job(c.dirs(kMachine).spool + "/job_queue", 900, 1, Step::HOLD));

    LogWatch log(c.logPath(kMachine, Daemon::Schedd));
    Process* s = start_schedd(c, log);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(LogWatch(c.logPath(kMachine, Daemon::Schedd))
                    .waitFor("doScanQueueJob: Step node1.900.0 is marked Hold.", Ms(5000)));

    SubmitClient cl(kAddress, c.port(Port::ScheddStream));
    cl.setSourceAddress(kAddress);
    String host, err;
    int first = -1, second = -1;
    ASSERT_EQ(cl.getJobid(host, first, err), 0) << err.c_str();
    // No job is ever sent under this second number. It is used up all the same, which the check on
    // the third number relies on.
    ASSERT_EQ(cl.getJobid(host, second, err), 0) << err.c_str();
    EXPECT_GT(second, first);

    std::string exe = c.outDir() + "/job.sh";
    {
        // The inner block closes the script before sendJob is given its path.
        std::ofstream f(exe);
        f << "#!/bin/sh\nexit 0\n";
    }
    Job* job = make_job(host, first, 2);
    // One executable is passed for each of the two steps, here the same file twice.
    ASSERT_EQ(cl.sendJob(*job, {String(exe.c_str()), String(exe.c_str())}, String(), err), 0) << err.c_str();
    job->rel_ref("test");
    const std::string id = std::string(host.c_str()) + "." + std::to_string(first);

    // SIGKILL cannot be caught, so the daemon gets no chance to save anything on its way out: what
    // comes back must have been stored by the time sendJob succeeded.
    ASSERT_TRUE(s->signal(SIGKILL));
    // The old process must be gone before the next one opens the same store and ports.
    auto killed = s->wait(wqtest::scaled(Ms(20000)));
    ASSERT_TRUE(killed.has_value());

    // Made between the two runs, because the first run has already logged the banner and the Hold
    // line of node1.900.0, and those must not count for the second.
    LogWatch restart(c.logPath(kMachine, Daemon::Schedd), true);
    Process* again = start_schedd(c, log);
    ASSERT_NE(again, nullptr);
    // The two jobs are number 900, stored directly, and the submitted one; both must keep the
    // state they had, Hold and Idle.
    for (const std::string& line : {std::string("Schedd: Job Queue opened with 2 jobs"),
                                    std::string("doScanQueueJob: Step node1.900.0 is marked Hold."),
                                    "doScanQueueJob: Step " + id + ".0 is marked Idle.",
                                    "doScanQueueJob: Step " + id + ".1 is marked Idle.", std::string(kBanner)})
        EXPECT_TRUE(restart.waitFor(line, Ms(5000))) << line;
    int third = -1, fourth = -1;
    // A client of its own for the new daemon process.
    SubmitClient cl2(kAddress, c.port(Port::ScheddStream));
    cl2.setSourceAddress(kAddress);
    ASSERT_EQ(cl2.getJobid(host, third, err), 0) << err.c_str();
    // The number must outlast the process even without a job. If 901 and 902 were handed out and
    // only 901 was sent, counting on from the highest stored job would give 902 a second time.
    EXPECT_GT(third, second);
    // The first client's connection died with the old process: it asks
    // again on a new one.
    ASSERT_EQ(cl.getJobid(host, fourth, err), 0) << err.c_str();
    EXPECT_GT(fourth, third);

    ASSERT_TRUE(again->signal(SIGTERM));
    auto end = again->wait(wqtest::scaled(Ms(20000)));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    EXPECT_TRUE(log.waitFor("schedd shutting down with 2 jobs on the queue.", Ms(5000)));
    // Both jobs are still stored, with their states.
    JobQueue q((c.dirs(kMachine).spool + "/job_queue").c_str(), O_RDWR, 0660);
    // Opened only after the daemon has ended, so this reads what it left behind.
    EXPECT_EQ(q.count(), 2);
    Job* back = q.fetch(String(id.c_str()));
    ASSERT_NE(back, nullptr);
    back->get_ref("test");
    EXPECT_EQ(back->stepCount(), 2);
    EXPECT_EQ(back->step(0)->state(), Step::IDLE);
    back->rel_ref("test");
}

// One row for each situation: whether a central manager is played, and the log line that tells how
// the shutdown notice fared.
struct ShutdownCase {
    const char* name;
    bool centralManager;
    const char* noticeLine;
};

class ScheddShutdown : public ScheddStartup, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ScheddShutdown, SigtermEmptiesTheTreesAndEndsWithStatusZero) {
    const ShutdownCase& sc = GetParam();
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    const std::string store = c.dirs(kMachine).spool + "/job_queue";
    // Three steps in two jobs: the counts expected below are of jobs, so they are 2.
    ASSERT_NO_FATAL_FAILURE(store_job(store, 1, 2, Step::IDLE));
    ASSERT_NO_FATAL_FAILURE(store_job(store, 2, 1, Step::IDLE));
    // Both stay null in the Down case, and the later steps test these pointers to know whether
    // there is a peer to wait for.
    Process* bye = nullptr;
    Process* reset = nullptr;
    if (sc.centralManager) {
        reset = c.startPeer(kMachine, cm_script(c.port(Port::NegotiatorStream), 22), "cm-stream");
        bye = c.startPeer(kMachine, cm_script(c.port(Port::NegotiatorCollector), 24), "cm-collector");
        ASSERT_TRUE(reset && bye);
        ASSERT_TRUE(peer_listening(reset));
        ASSERT_TRUE(peer_listening(bye));
    }
    LogWatch log(c.logPath(kMachine, Daemon::Schedd));
    Process* s = start_schedd(c, log);
    ASSERT_NE(s, nullptr);
    // The reset request must be through before SIGTERM, so that start-up work with the central
    // manager does not overlap the shutdown.
    if (reset) {
        auto r = reset->wait(wqtest::scaled(Ms(30000)));
        ASSERT_TRUE(r && r->ok()) << reset->errors();
    }
    ASSERT_TRUE(s->signal(SIGTERM));
    // The peer ends by itself once its script is satisfied, so its clean end and the printed code
    // 24 show that the notice arrived.
    if (bye) {
        auto b = bye->wait(wqtest::scaled(Ms(30000)));
        ASSERT_TRUE(b && b->ok()) << bye->errors();
        EXPECT_NE(bye->output().find("header code=24"), std::string::npos) << bye->output();
    }
    auto end = s->wait(wqtest::scaled(Ms(30000)));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    for (const char* line : {"SIGTERM occurred, exiting.", "Schedd shutting down now.", sc.noticeLine,
                             "void KxDaemon::shutdown(): schedd shutting down with 2 jobs on the queue.",
                             "void KxDaemon::shutdown(): Job node1.2, jobRef count decremented to 0. Job deleted.",
                             "void KxDaemon::shutdown(): Job node1.1, jobRef count decremented to 0. Job deleted.",
                             "RES: void KxDaemon::shutdown(): schedd shutting down with 0 reservations on the queue.",
                             "Shutdown completed. Exiting now."})
        EXPECT_TRUE(log.waitFor(line, Ms(5000))) << line;
    // The jobs stay stored for the next start.
    JobQueue q(store.c_str(), O_RDWR, 0660);
    // The lines about deleted jobs concern the daemon's objects in memory; the stored records must
    // be untouched.
    EXPECT_EQ(q.count(), 2);
}

// The last argument turns the name of each case into the test's suffix, so the two run as .../Up
// and .../Down.
INSTANTIATE_TEST_SUITE_P(
    CentralManager, ScheddShutdown,
    ::testing::Values(ShutdownCase{"Up", true, "ScheddShutdown: Shutdown notice sent to the central manager."},
                      ShutdownCase{"Down", false,
                                   "ScheddShutdown: The shutdown notice did not reach the central manager; not "
                                   "retried."}),
    [](const ::testing::TestParamInfo<ShutdownCase>& p) { return std::string(p.param.name); });

TEST_F(ScheddStartup, AJobThatEndedBeforeTheStopIsWrittenToTheHistoryAndLeaves) {
    Cluster c(one_machine({}, {{"ACCT", "A_ON"}}));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    const std::string spool = c.dirs(kMachine).spool;
    // Job 3 has every step completed and should leave; job 4 is idle and shows that only ended
    // jobs are removed.
    ASSERT_NO_FATAL_FAILURE(store_job(spool + "/job_queue", 3, 2, Step::COMPLETED));
    ASSERT_NO_FATAL_FAILURE(store_job(spool + "/job_queue", 4, 1, Step::IDLE));
    LogWatch log(c.logPath(kMachine, Daemon::Schedd));
    Process* s = start_schedd(c, log);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(log.waitFor("TERMINATE_JOB: Job node1.3 is terminating.", Ms(20000), s));
    // A bounded poll: the record is appended before the job leaves the store.
    std::vector<std::string> ids;
    auto deadline = std::chrono::steady_clock::now() + wqtest::scaled(Ms(20000));
    // The history file may not exist yet or may still be empty, so the read is repeated until it
    // yields a job or the time is up.
    while (ids.empty() && std::chrono::steady_clock::now() < deadline) {
        JobHistoryFile::read((spool + "/history").c_str(), [&](Job* j) {
            // The id is copied out before the reference is dropped, as the job may be gone after
            // rel_ref.
            ids.push_back(j->id().c_str());
            j->get_ref("test");
            j->rel_ref("test");
            return 0;
        });
        if (ids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Compares the whole list, so a second record for job 3 or any record for job 4 fails as well.
    ASSERT_EQ(ids, std::vector<std::string>{"node1.3"});
    // The job leaves the store, then the trees.
    EXPECT_TRUE(LogWatch(c.logPath(kMachine, Daemon::Schedd))
                    .waitFor("Job node1.3, jobRef count decremented to 0. Job deleted.", Ms(20000), s));
    ASSERT_TRUE(s->signal(SIGTERM));
    auto end = s->wait(wqtest::scaled(Ms(20000)));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    EXPECT_TRUE(log.waitFor("schedd shutting down with 1 jobs on the queue.", Ms(5000)));
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0660);
    // Job 4 is the one left.
    EXPECT_EQ(q.count(), 1);
}

// The history objects follow the accounting words at every parameter read.
TEST_F(ScheddStartup, SighupRereadsTheAccountingWords) {
    Cluster c(one_machine({}, {{"ACCT", "A_ON A_RES"}}));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    const std::string spool = c.dirs(kMachine).spool;
    LogWatch log(c.logPath(kMachine, Daemon::Schedd));
    Process* s = start_schedd(c, log);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(LogWatch(log.path())
                    .waitFor("Schedd: Job accounting is on (" + spool + "/history), reservation accounting is on (" +
                                 spool + "/reservation_history).",
                             Ms(5000)));
    // ACCT was the only entry in this list, so the rewritten configuration carries no accounting
    // words. The files must be written before SIGHUP is sent, or the daemon would reread the old
    // ones.
    c.spec().config.clear();
    ASSERT_TRUE(c.writeFiles());
    ASSERT_TRUE(s->signal(SIGHUP));
    EXPECT_TRUE(log.waitFor("SIGHUP occurred. Rereading configuration files.", Ms(20000), s));
    EXPECT_TRUE(log.waitFor("Schedd: Job accounting is off", Ms(20000), s));
    ASSERT_TRUE(s->signal(SIGTERM));
    auto end = s->wait(wqtest::scaled(Ms(20000)));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
}

// A history file that cannot be written: the append fails, job accounting
// is switched off and the administrators get mail; the job still leaves.
TEST_F(ScheddStartup, AFailedHistoryAppendSwitchesAccountingOffAndMailsTheAdministrators) {
    // The directory does not exist, so opening the file fails with ENOENT, the errno 2 expected in
    // both the log and the mail.
    Cluster c(one_machine({{"HISTORY", "/nonexistent/wq-history/history"}}, {{"ACCT", "A_ON"}}));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    ASSERT_NO_FATAL_FAILURE(store_job(c.dirs(kMachine).spool + "/job_queue", 3, 1, Step::COMPLETED));
    LogWatch log(c.logPath(kMachine, Daemon::Schedd));
    Process* s = start_schedd(c, log);
    ASSERT_NE(s, nullptr);
    LogWatch after(c.logPath(kMachine, Daemon::Schedd));
    EXPECT_TRUE(after.waitFor("Writing node1.3[job3] to history file FAILED, errno = 2.", Ms(20000), s));
    EXPECT_TRUE(after.waitFor("Job node1.3, jobRef count decremented to 0. Job deleted.", Ms(20000), s));
    std::vector<std::string> mails;
    auto deadline = std::chrono::steady_clock::now() + wqtest::scaled(Ms(20000));
    // The mail may arrive after the log lines, so it is polled for; the loop stops at the first
    // one seen.
    while (mails.empty() && std::chrono::steady_clock::now() < deadline) {
        mails = c.mails();
        if (mails.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("Problem with history file."), std::string::npos) << mails[0];
    // The mail gives the job's name, job3, as make_job formed it from the number 3, while the log
    // line puts the id in front: node1.3[job3].
    EXPECT_NE(mails[0].find("Error appending job job3 to the history file, errno = 2."), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Accounting has been disabled on machine"), std::string::npos) << mails[0];
    ASSERT_TRUE(s->signal(SIGTERM));
    auto end = s->wait(wqtest::scaled(Ms(20000)));
    ASSERT_TRUE(end.has_value());
    // Losing the history file is not fatal: the daemon still ends with status 0.
    EXPECT_TRUE(end->ok()) << end->text();
}

}  // namespace
