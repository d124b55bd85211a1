// The schedule daemon's start-up and end as a real process, with the test
// peer playing the central manager: a job survives SIGKILL and comes back
// with its identifier and state while job numbers keep rising; SIGTERM
// with jobs on the queue gives the shutdown notice, the job counts and
// status 0 with or without a central manager; a job that ended before the
// stop is written to the history at start-up and leaves the store.
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "ScheddFixture.h"
#include "net/Auth.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Step.h"
#include "store/HistoryFile.h"
#include "submit/SubmitClient.h"

namespace {

using namespace wqtest;

ClusterSpec one_machine(Keywords extra = {}, Keywords config = {}) {
    return one_machine_cluster("D_SCHEDD D_LOCKING D_FULLDEBUG", std::move(extra), std::move(config));
}

// Whoever runs the test.
Credential* this_user() {
    struct passwd* pw = ::getpwuid(::getuid());
    return new Credential(pw ? pw->pw_name : "root", ::getuid(), "root", ::getgid());
}

Job* make_job(const String& host, int number, int steps, int state = Step::IDLE) {
    return wqtest::make_job(host, number, steps, state, this_user());
}

::testing::AssertionResult store_job(const Cluster& c, int number, int steps, int state) {
    return wqtest::store_job(c, number, steps, state, this_user());
}

class ScheddStartup : public ::testing::Test {
protected:
    Process* start_schedd(Cluster& c, LogWatch& log) { return wqtest::start_schedd(c, SCHEDD_PATH, &log); }
};

// The submitted job (or, as an earlier run would have left it, a job stored
// directly) is back after SIGKILL with its identifier and state, and the
// next job number is above every one handed out before.
TEST_F(ScheddStartup, AfterSigkillTheJobIsBackAndNumbersKeepRising) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    // An earlier run's job, kept in the store.
    ASSERT_TRUE(store_job(c, 900, 1, Step::HOLD));

    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, log);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(LogWatch(c.logPath(kScheddMachine, Daemon::Schedd))
                    .waitFor("doScanQueueJob: Step node1.900.0 is marked Hold.", Ms(5000)));

    SubmitClient cl(kScheddAddress, c.port(Port::ScheddStream));
    cl.setSourceAddress(kScheddAddress);
    String host, err;
    int first = -1, second = -1;
    ASSERT_EQ(cl.getJobid(host, first, err), 0) << err.c_str();
    ASSERT_EQ(cl.getJobid(host, second, err), 0) << err.c_str();
    EXPECT_GT(second, first);

    std::string exe = c.outDir() + "/job.sh";
    {
        std::ofstream f(exe);
        f << "#!/bin/sh\nexit 0\n";
    }
    Job* job = make_job(host, first, 2);
    ASSERT_EQ(cl.sendJob(*job, {String(exe.c_str()), String(exe.c_str())}, String(), err), 0) << err.c_str();
    job->rel_ref("test");
    const std::string id = std::string(host.c_str()) + "." + std::to_string(first);

    ASSERT_TRUE(s->signal(SIGKILL));
    auto killed = s->wait(scaled(Ms(20000)));
    ASSERT_TRUE(killed.has_value());

    LogWatch restart(c.logPath(kScheddMachine, Daemon::Schedd), true);
    Process* again = start_schedd(c, log);
    ASSERT_NE(again, nullptr);
    for (const std::string& line : {std::string("Schedd: Job Queue opened with 2 jobs"),
                                    std::string("doScanQueueJob: Step node1.900.0 is marked Hold."),
                                    "doScanQueueJob: Step " + id + ".0 is marked Idle.",
                                    "doScanQueueJob: Step " + id + ".1 is marked Idle.", std::string(kScheddBanner)})
        EXPECT_TRUE(restart.waitFor(line, Ms(5000))) << line;
    int third = -1, fourth = -1;
    // A client of its own for the new daemon process.
    SubmitClient cl2(kScheddAddress, c.port(Port::ScheddStream));
    cl2.setSourceAddress(kScheddAddress);
    ASSERT_EQ(cl2.getJobid(host, third, err), 0) << err.c_str();
    EXPECT_GT(third, second);
    // The first client's connection died with the old process: it asks
    // again on a new one.
    ASSERT_EQ(cl.getJobid(host, fourth, err), 0) << err.c_str();
    EXPECT_GT(fourth, third);

    ASSERT_TRUE(stop_schedd(again));
    EXPECT_TRUE(log.waitFor("schedd shutting down with 2 jobs on the queue.", Ms(5000)));
    // Both jobs are still stored, with their states.
    EXPECT_EQ(stored_count(c), 2);
    std::shared_ptr<Job> back = stored_job(c, id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->stepCount(), 2);
    EXPECT_EQ(back->step(0)->state(), Step::IDLE);
}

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
    ASSERT_TRUE(store_job(c, 1, 2, Step::IDLE));
    ASSERT_TRUE(store_job(c, 2, 1, Step::IDLE));
    Process* bye = nullptr;
    Process* reset = nullptr;
    if (sc.centralManager) {
        reset = start_listening_peer(c, cm_script(c, Port::NegotiatorStream, "expect-header 22\n"), "cm-stream");
        bye = start_listening_peer(
            c, cm_script(c, Port::NegotiatorCollector, "expect-header 19\nread-body ScheddInfo\nexpect-header 24\n"),
            "cm-collector");
        ASSERT_TRUE(reset && bye);
    }
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, log);
    ASSERT_NE(s, nullptr);
    if (reset) {
        ASSERT_TRUE(ends_ok(reset));
    }
    if (bye) {
        // The machine record goes out after start-up; a SIGTERM before it
        // would put the shutdown notice first.
        ASSERT_TRUE(c.waitFor([&] { return bye->output().find("header code=19 ") != std::string::npos; }, Ms(20000),
                              "the machine record at the central manager", s));
    }
    ASSERT_TRUE(s->signal(SIGTERM));
    if (bye) {
        ASSERT_TRUE(ends_ok(bye));
        EXPECT_NE(bye->output().find("header code=24"), std::string::npos) << bye->output();
    }
    ASSERT_TRUE(ends_ok(s));
    for (const char* line : {"SIGTERM occurred, exiting.", "Schedd shutting down now.", sc.noticeLine,
                             "void KxDaemon::shutdown(): schedd shutting down with 2 jobs on the queue.",
                             "void KxDaemon::shutdown(): Job node1.2, jobRef count decremented to 0. Job deleted.",
                             "void KxDaemon::shutdown(): Job node1.1, jobRef count decremented to 0. Job deleted.",
                             "RES: void KxDaemon::shutdown(): schedd shutting down with 0 reservations on the queue.",
                             "Shutdown completed. Exiting now."})
        EXPECT_TRUE(log.waitFor(line, Ms(5000))) << line;
    // The jobs stay stored for the next start.
    EXPECT_EQ(stored_count(c), 2);
}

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
    const std::string spool = c.dirs(kScheddMachine).spool;
    ASSERT_TRUE(store_job(c, 3, 2, Step::COMPLETED));
    ASSERT_TRUE(store_job(c, 4, 1, Step::IDLE));
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    // The termination runs on a thread of its own and may log before the
    // banner that start_schedd waits for: a watch of its own from the start.
    LogWatch terminating(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, log);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(terminating.waitFor("TERMINATE_JOB: Job node1.3 is terminating.", Ms(20000), s));
    // A bounded poll: the record is appended before the job leaves the store.
    std::vector<std::string> ids;
    auto deadline = std::chrono::steady_clock::now() + scaled(Ms(20000));
    while (ids.empty() && std::chrono::steady_clock::now() < deadline) {
        JobHistoryFile::read((spool + "/history").c_str(), [&](Job* j) {
            ids.push_back(j->id().c_str());
            j->get_ref("test");
            j->rel_ref("test");
            return 0;
        });
        if (ids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(ids, std::vector<std::string>{"node1.3"});
    // The job leaves the store, then the trees.
    EXPECT_TRUE(LogWatch(c.logPath(kScheddMachine, Daemon::Schedd))
                    .waitFor("Job node1.3, jobRef count decremented to 0. Job deleted.", Ms(20000), s));
    ASSERT_TRUE(stop_schedd(s));
    EXPECT_TRUE(log.waitFor("schedd shutting down with 1 jobs on the queue.", Ms(5000)));
    EXPECT_EQ(stored_count(c), 1);
}

// SIGKILL while a job's executable is arriving: after the restart the job
// is neither loaded nor stored, and nothing of it is left in the spool.
TEST_F(ScheddStartup, AJobKilledInTheMiddleOfItsArrivalIsAbsentAfterTheRestart) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    const std::string spool = c.dirs(kScheddMachine).spool;
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, log);
    ASSERT_NE(s, nullptr);

    // Large enough that its reception is still under way when the daemon
    // dies (sparse: it costs no disk here).
    const std::string exe = c.outDir() + "/big.sh";
    {
        std::ofstream f(exe);
        f << "#!/bin/sh\nexit 0\n";
    }
    ASSERT_EQ(::truncate(exe.c_str(), 1LL << 30), 0);
    SubmitClient cl(kScheddAddress, c.port(Port::ScheddStream));
    cl.setSourceAddress(kScheddAddress);
    String host, err;
    int number = -1;
    ASSERT_EQ(cl.getJobid(host, number, err), 0) << err.c_str();
    Job* job = make_job(host, number, 1);
    int sent = 0;
    std::thread submitter([&] {
        String e;
        sent = cl.sendJob(*job, {String(exe.c_str())}, String(), e);
    });
    char temp[64], final[64];
    std::snprintf(temp, sizeof temp, "/job%06d.ickpt.0.tmp", number);
    std::snprintf(final, sizeof final, "/job%06d.ickpt.0", number);
    // The executable is received into a file without a name in the spool
    // (the daemon holds it open), or under its temporary name where the
    // file system cannot make one.
    auto unnamed_spool_file = [&] {
        const std::string fds = "/proc/" + std::to_string(s->pid()) + "/fd";
        bool found = false;
        if (DIR* d = ::opendir(fds.c_str())) {
            while (dirent* e = ::readdir(d)) {
                char target[4096];
                ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
                if (n <= 0) continue;
                target[n] = '\0';
                if (std::string(target).rfind(spool + "/#", 0) == 0) found = true;
            }
            ::closedir(d);
        }
        return found;
    };
    bool receiving = false, named = false;
    auto deadline = std::chrono::steady_clock::now() + scaled(Ms(20000));
    while (!(receiving = (named = ::access((spool + temp).c_str(), F_OK) == 0) || unnamed_spool_file()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(s->signal(SIGKILL));
    ASSERT_TRUE(s->wait(scaled(Ms(20000))).has_value());
    submitter.join();
    job->rel_ref("test");
    ASSERT_TRUE(receiving) << "the executable's reception never began";
    EXPECT_NE(sent, 0);
    EXPECT_EQ(stored_count(c), 0);

    LogWatch restart(c.logPath(kScheddMachine, Daemon::Schedd), true);
    Process* again = start_schedd(c, log);
    ASSERT_NE(again, nullptr);
    if (named) {
        EXPECT_TRUE(restart.waitFor(std::string("Removed ") + spool + temp + ": a file whose reception never ended.",
                                    Ms(5000)));
    }
    EXPECT_TRUE(restart.waitFor("Schedd: 0 jobs read from the job queue.", Ms(5000)));
    EXPECT_NE(::access((spool + temp).c_str(), F_OK), 0);
    EXPECT_NE(::access((spool + final).c_str(), F_OK), 0);
    ASSERT_TRUE(stop_schedd(again));
    EXPECT_EQ(stored_count(c), 0);
}

// The history objects follow the accounting words at every parameter read.
TEST_F(ScheddStartup, SighupRereadsTheAccountingWords) {
    Cluster c(one_machine({}, {{"ACCT", "A_ON A_RES"}}));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    const std::string spool = c.dirs(kScheddMachine).spool;
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, log);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(LogWatch(log.path())
                    .waitFor("Schedd: Job accounting is on (" + spool + "/history), reservation accounting is on (" +
                                 spool + "/reservation_history).",
                             Ms(5000)));
    c.spec().config.clear();
    ASSERT_TRUE(c.writeFiles());
    ASSERT_TRUE(s->signal(SIGHUP));
    EXPECT_TRUE(log.waitFor("SIGHUP occurred. Rereading configuration files.", Ms(20000), s));
    EXPECT_TRUE(log.waitFor("Schedd: Job accounting is off", Ms(20000), s));
    ASSERT_TRUE(stop_schedd(s));
}

// A history file that cannot be written: the append fails, the job stays in
// the job queue waiting for its record, the administrators get one mail
// however often the write is tried again, and once the file can be made the
// record is written and the job leaves.
TEST_F(ScheddStartup, AFailedHistoryAppendKeepsTheJobUntilItsRecordIsWrittenAndMailsTheAdministratorsOnce) {
    Cluster c(one_machine({}, {{"ACCT", "A_ON"}}));
    ASSERT_TRUE(c.ok()) << c.error();
    // A directory that is made only later.
    const std::string dir = c.dir() + "/later";
    c.spec().find(kScheddMachine)->keywords.push_back({"HISTORY", dir + "/history"});
    ASSERT_TRUE(c.writeFiles());
    WQ_START_MUNGE(c);
    ASSERT_TRUE(store_job(c, 3, 1, Step::COMPLETED));
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, log);
    ASSERT_NE(s, nullptr);
    LogWatch after(c.logPath(kScheddMachine, Daemon::Schedd));
    EXPECT_TRUE(after.waitForAll({"Writing node1.3[job3] to history file FAILED, errno = 2.",
                                  "Job node1.3 stays in the job queue until its history record is written."},
                                 Ms(20000), s));
    // Tried again, and again without a second FAILED line or mail.
    EXPECT_TRUE(after.waitFor("Writing the history record of job node1.3 again.", Ms(40000), s));
    EXPECT_TRUE(after.waitFor("Writing the history record of job node1.3 again.", Ms(40000), s));
    const std::string text = read_file(log.path());
    size_t failed = 0;
    for (size_t at = text.find("to history file FAILED"); at != std::string::npos;
         at = text.find("to history file FAILED", at + 1))
        ++failed;
    EXPECT_EQ(failed, 1u);
    std::vector<std::string> mails = c.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("Problem with history file."), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Error appending job job3 to the history file, errno = 2."), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("stay in the job queue until their history records are written"), std::string::npos)
        << mails[0];
    // The file can be made now: the record goes in and the job leaves.
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    EXPECT_TRUE(
        after.waitForAll({"EVENT step node1.3.0 history", "Job node1.3, jobRef count decremented to 0. Job deleted.",
                          "can be written again; no job waits for its record."},
                         Ms(40000), s));
    EXPECT_EQ(c.mails().size(), 1u);
    ASSERT_TRUE(stop_schedd(s));
}

}  // namespace
