// A job's arrival at the real daemon, submitted through the submit client
// over an authenticated connection, with the test peer in the central
// manager's place: the two-step job acknowledged, its files in the spool
// under their pinned names and JobNew with both steps at the peer; JobNew
// given up after six attempts with the job still stored; a job that claims
// another owner refused; concurrent arrivals each answered once and each
// durable when its submitter hears so, through a SIGKILL of the daemon.
#include <signal.h>
#include <unistd.h>

#include <algorithm>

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
#include "submit/SubmitClient.h"

namespace {

using namespace wqtest;

ClusterSpec one_machine(Keywords config = {}) {
    return one_machine_cluster("D_SCHEDD D_FULLDEBUG", {}, std::move(config));
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The daemon up, its ports open; the central manager's peer (when given a
// script) listening first.
struct Running {
    Process* cm = nullptr;
    Process* schedd = nullptr;
};

::testing::AssertionResult start(Cluster& c, const std::string& cmScript, Running& r) {
    if (!cmScript.empty() && !(r.cm = start_listening_peer(c, cmScript, "cm")))
        return ::testing::AssertionFailure() << "no central manager peer";
    if (!(r.schedd = start_schedd(c, SCHEDD_PATH))) return ::testing::AssertionFailure() << "no schedd";
    return ::testing::AssertionSuccess();
}

class Submitter {
public:
    explicit Submitter(Cluster& c) : client_(kScheddAddress, c.port(Port::ScheddStream)) {
        wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
        client_.setSourceAddress(kScheddAddress);
        client_.setTimeout(20000);
        dir_ = c.outDir();
        for (int i = 0; i < 2; ++i) {
            std::ofstream(exe(i)) << "#!/bin/sh\necho step " << i << "\n";
        }
        std::ofstream(dir_ + "/job.cmd") << "# @ executable = exe0\n# @ queue\n# @ executable = exe1\n# @ queue\n";
    }
    std::string exe(int i) const { return dir_ + "/exe" + std::to_string(i); }
    std::string jcf() const { return dir_ + "/job.cmd"; }

    // GetJobid, then the job of `steps` steps owned by `owner` (null: this
    // process's user). The sendJob result; -2 when no number came.
    int submit(int steps, Credential* owner, std::string* error, int* number = nullptr) {
        String host, err;
        int n = -1;
        if (client_.getJobid(host, n, err) != 0) {
            if (error) *error = err.c_str();
            return -2;
        }
        if (number) *number = n;
        Job* job = Job::_allocFcn();
        job->get_ref(nullptr);
        job->setScheddHost(host);
        job->setNumber(n);
        job->setQueueKey(n);
        job->setName("arrival");
        job->setCredential(owner ? owner : Credential::fromProcess());
        std::vector<String> exes;
        for (int s = 0; s < steps; ++s) {
            Step* st = Step::_allocFcn();
            st->setNumber(s);
            st->setName(String::format("step%d", s));
            job->addStep(st);
            exes.push_back(String(exe(s).c_str()));
        }
        host_ = host.c_str();
        int rc = client_.sendJob(*job, exes, String(jcf().c_str()), err);
        if (error) *error = err.c_str();
        job->rel_ref(nullptr);
        return rc;
    }
    const std::string& host() const { return host_; }

private:
    SubmitClient client_;
    std::string dir_;
    std::string host_;
};

std::string spool_file(Cluster& c, const char* fmt, int key, int i = 0) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, c.dirs(kScheddMachine).spool.c_str(), key, i);
    return buf;
}

TEST(ArrivalIntegration, TwoStepJobIsAcknowledgedSpooledAndReportedToTheCentralManager) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    const std::string cm =
        cm_script(c, Port::NegotiatorStream,
                  "expect-header 22\nexpect-header 7\nread-record\nread-element\nreply int 1\nreply end\n");
    Running r;
    ASSERT_TRUE(start(c, cm, r));
    // The peer reads the reset before JobNew: the job goes once the reset
    // has reached it, so that the two cannot come in the other order.
    LogWatch cmOut(r.cm->stdoutPath());
    ASSERT_TRUE(cmOut.waitFor("header code=22", Ms(20000), r.cm));
    Submitter sub(c);
    std::string err;
    int number = -1;
    ASSERT_EQ(sub.submit(2, nullptr, &err, &number), 0) << err;
    EXPECT_EQ(sub.host(), kScheddMachine);
    for (int i = 0; i < 2; ++i) {
        std::string f = spool_file(c, "%s/job%06d.ickpt.%d", number, i);
        EXPECT_EQ(read_file(f), read_file(sub.exe(i))) << f;
        EXPECT_FALSE(std::ifstream(f + ".tmp").good());
    }
    EXPECT_EQ(read_file(spool_file(c, "%s/job%06d.jcf", number)), read_file(sub.jcf()));

    ASSERT_TRUE(ends_ok(r.cm));
    const std::string out = r.cm->output();
    EXPECT_NE(out.find("header code=7"), std::string::npos) << out;
    EXPECT_NE(out.find("record 30 Job"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "record 50 Step"), 2) << out;
    EXPECT_NE(out.find("int 9"), std::string::npos) << out;
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    EXPECT_TRUE(
        log.waitFor("JOB_NEW: Job " + std::string(kScheddMachine) + "." + std::to_string(number) + " queued to CM.",
                    Ms(10000), r.schedd));
}

TEST(ArrivalIntegration, JobNewIsGivenUpAfterSixAttemptsAndTheJobStaysQueued) {
    // The central manager takes the reset request and goes away.
    Cluster c(one_machine({{"SCHEDD_CM_RETRY_DELAY", "20"}}));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    const std::string cm = cm_script(c, Port::NegotiatorStream, "expect-header 22\n");
    Running r;
    ASSERT_TRUE(start(c, cm, r));
    ASSERT_TRUE(ends_ok(r.cm));

    Submitter sub(c);
    std::string err;
    int number = -1;
    ASSERT_EQ(sub.submit(2, nullptr, &err, &number), 0) << err;
    const std::string id = std::string(kScheddMachine) + "." + std::to_string(number);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    ASSERT_TRUE(log.waitFor("JOB_NEW: Job " + id + " tried to send to central manager 6 times. Giving up.", Ms(20000),
                            r.schedd));
    EXPECT_TRUE(r.schedd->running());

    // Still stored: the daemon's store, read once the daemon has stopped.
    c.stop(r.schedd);
    EXPECT_EQ(stored_count(c), 1);
    std::shared_ptr<Job> stored = stored_job(c, id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->stepCount(), 2);
}

TEST(ArrivalIntegration, AJobThatClaimsAnotherOwnerIsRefused) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Running r;
    ASSERT_TRUE(start(c, "", r));
    Submitter sub(c);
    const bool root = getuid() == 0;
    // Someone this process is not.
    auto* other =
        new Credential(root ? "nobody" : "root", root ? 65534 : 0, root ? "nogroup" : "root", root ? 65534 : 0);
    std::string err;
    int number = -1;
    EXPECT_EQ(sub.submit(2, other, &err, &number), 1) << err;
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    std::string line;
    ASSERT_TRUE(log.waitFor("but was submitted by", Ms(10000), r.schedd, &line));
    EXPECT_NE(line.find(root ? "nobody" : "root"), std::string::npos) << line;
    EXPECT_FALSE(std::ifstream(spool_file(c, "%s/job%06d.ickpt.%d", number, 0)).good());
    EXPECT_TRUE(r.schedd->running());

    // The submitter's own job goes through on the same daemon.
    EXPECT_EQ(sub.submit(1, nullptr, &err), 0) << err;
    c.stop(r.schedd);
    EXPECT_EQ(stored_count(c), 1);
}

// Eight submitters at once, each on its own connection: every job gets
// both its answers, no number serves two, and every job whose submitter
// was told it was accepted is in the store with its files when the daemon
// is killed right after the last answer and started again.
TEST(ArrivalIntegration, ConcurrentArrivalsAreEachAnsweredOnceAndDurableThroughAKill) {
    constexpr int kSubmitters = 8;
    constexpr int kJobsEach = 12;
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Running r;
    ASSERT_TRUE(start(c, "", r));
    // Made one after another: each writes the same files.
    std::vector<std::unique_ptr<Submitter>> subs;
    for (int i = 0; i < kSubmitters; ++i) subs.push_back(std::make_unique<Submitter>(c));
    std::vector<std::vector<int>> accepted(kSubmitters);
    std::vector<std::string> errors(kSubmitters);
    std::vector<std::thread> threads;
    for (int t = 0; t < kSubmitters; ++t)
        threads.emplace_back([&, t] {
            for (int j = 0; j < kJobsEach; ++j) {
                int number = -1;
                std::string err;
                if (subs[t]->submit(1, nullptr, &err, &number) == 0)
                    accepted[t].push_back(number);
                else
                    errors[t] += err + "; ";
            }
        });
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(r.schedd->signal(SIGKILL));
    r.schedd->wait(Ms(20000));

    std::vector<int> all;
    for (int t = 0; t < kSubmitters; ++t) {
        EXPECT_EQ(accepted[t].size(), static_cast<size_t>(kJobsEach)) << errors[t];
        all.insert(all.end(), accepted[t].begin(), accepted[t].end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a number served two jobs";
    const std::string log = read_file(c.logPath(kScheddMachine, Daemon::Schedd));
    EXPECT_EQ(count_of(log, "JOB_ARRIVED: Receiving job from request."), kSubmitters * kJobsEach);
    EXPECT_EQ(stored_count(c), kSubmitters * kJobsEach);
    for (int number : all) {
        const std::string id = std::string(kScheddMachine) + "." + std::to_string(number);
        EXPECT_TRUE(stored_job(c, id)) << id;
        EXPECT_EQ(read_file(spool_file(c, "%s/job%06d.ickpt.%d", number, 0)), read_file(subs[0]->exe(0))) << id;
        EXPECT_EQ(read_file(spool_file(c, "%s/job%06d.jcf", number)), read_file(subs[0]->jcf())) << id;
    }

    // Started again, the daemon goes on above every number it handed out.
    Running again;
    ASSERT_TRUE(start(c, "", again));
    Submitter late(c);
    int number = -1;
    std::string err;
    ASSERT_EQ(late.submit(1, nullptr, &err, &number), 0) << err;
    EXPECT_GT(number, all.back());
    c.stop(again.schedd);
    EXPECT_EQ(stored_count(c), kSubmitters * kJobsEach + 1);
}

}  // namespace
