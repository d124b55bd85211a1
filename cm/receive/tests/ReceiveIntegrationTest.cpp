// The real Waveq_negotiator and the real Waveq_schedd on one machine: a job
// submitted to the schedule daemon reaches the central manager as JobNew
// from its own schedule daemon and is filed by state, and the same job sent
// again is a duplicate; a step report for a step the central manager does
// not hold is answered and logged, nothing else. The test peer plays the
// schedule daemon where the real one cannot do what is tested yet (it
// dispatches nothing): steps that never run come back as Not Run, user
// and group idle limits hold steps back until a completion makes room, a
// dependent step waits for the step it depends on, and a job update is
// heard only from the job's own schedule daemon.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "JobRoad.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "SentJobs.h"
#include "TestFiles.h"
#include "net/Auth.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Step.h"
#include "submit/SubmitClient.h"

namespace {

using namespace wqtest;

ClusterSpec cm_and_schedd() {
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true",
                 {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_XDR D_QUEUE"}, {"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}});
    spec.stanza("small", "class", {{"maxjobs", "2"}});
    return spec;
}

// node2 is a machine the dispatched steps of the peer's jobs run on; alice
// may have one idle step, and so may the group team.
inline const char* const kOtherMachine = "node2";
inline const char* const kOtherAddress = "127.0.0.3";

ClusterSpec cm_with_limits() {
    ClusterSpec spec = cm_and_schedd();
    spec.machine(kOtherMachine, kOtherAddress);
    spec.stanza("alice", "user", {{"maxidle", "1"}});
    spec.stanza("team", "group", {{"maxidle", "1"}});
    return spec;
}

using sentjobs::StepSpec;

// A job of the schedule daemon on node1; released when the test ends.
struct SentJob {
    SentJob(int number, const std::string& owner, const std::string& group, const std::vector<StepSpec>& steps)
        : job(sentjobs::make_job(kScheddMachine, number, owner, group, steps)) {}
    ~SentJob() { job->rel_ref(nullptr); }
    SentJob(const SentJob&) = delete;
    SentJob& operator=(const SentJob&) = delete;
    Job* job;
};

// The central manager of `c` started on node1 and ready; its log followed
// by `log`.
Process* start_cm(Cluster& c, LogWatch& log) {
    return c.startAndWait(kScheddMachine, Daemon::Negotiator, &log, nullptr, NEGOTIATOR_PATH);
}

// A peer on `machine` that connects to the central manager from its own
// address and runs `body`; true when the script ran to its end.
::testing::AssertionResult peer_sends(Cluster& c, const std::string& machine, const std::string& address,
                                      const std::string& body) {
    const std::string script = "connect " + std::string(kScheddAddress) + " " +
                               std::to_string(c.port(Port::NegotiatorStream)) + " from=" + address + "\n" + body;
    return ends_ok(c.startPeer(machine, script, "schedd-" + machine));
}

// The peer as node1's schedule daemon announces itself (ScheddReset on the
// collector port), as the real one does when it starts: jobs of a
// schedule daemon that is not up are not filed.
::testing::AssertionResult schedd_comes_up(Cluster& c, LogWatch& log, Process* cm) {
    const std::string script = "connect " + std::string(kScheddAddress) + " " +
                               std::to_string(c.port(Port::NegotiatorCollector)) + " from=" + kScheddAddress +
                               "\nsend ScheddReset\nend\neot\n";
    if (auto ok = ends_ok(c.startPeer(kScheddMachine, script, "schedd-reset")); !ok) return ok;
    return log.waitFor("Schedd on machine node1 is up", Ms(20000), cm);
}

std::string completed_lines(const std::string& step, int completion) {
    return "send JobCompleted kinds=2,3 step=" + step + " dispatch_time=0 completion=" + std::to_string(completion) +
           "\nend\nexpect body Ack value=1\nnext\n";
}

// GetJobid, then a job of one step in `cls`; the job's number, -1 when
// the schedule daemon did not take it.
int submit_one(Cluster& c, const char* cls, std::string* error) {
    SubmitClient client(kScheddAddress, c.port(Port::ScheddStream));
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    client.setSourceAddress(kScheddAddress);
    client.setTimeout(20000);
    const std::string dir = c.outDir();
    std::ofstream(dir + "/exe0") << "#!/bin/sh\necho step\n";
    std::ofstream(dir + "/job.cmd") << "# @ executable = exe0\n# @ class = " << cls << "\n# @ queue\n";
    String host, err;
    int n = -1;
    if (client.getJobid(host, n, err) != 0) {
        *error = err.c_str();
        return -1;
    }
    Job* job = Job::_allocFcn();
    job->get_ref(nullptr);
    job->setScheddHost(host);
    job->setNumber(n);
    job->setQueueKey(n);
    job->setName("received");
    job->setCredential(Credential::fromProcess());
    Step* st = Step::_allocFcn();
    st->setNumber(0);
    st->stepVars().jobClass = cls;
    job->addStep(st);
    std::vector<String> exes{String((dir + "/exe0").c_str())};
    const int rc = client.sendJob(*job, exes, String((dir + "/job.cmd").c_str()), err);
    *error = err.c_str();
    job->rel_ref(nullptr);
    return rc == 0 ? n : -1;
}

// The central manager and the real schedule daemon, both up.
class NegotiatorAndSchedd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(c.ok()) << c.error();
        WQ_START_MUNGE(c);
        cm = start_cm(c, cmLog);
        ASSERT_NE(cm, nullptr);
        schedd = start_schedd(c, SCHEDD_PATH);
        ASSERT_NE(schedd, nullptr);
    }
    void TearDown() override {
        if (schedd) {
            EXPECT_TRUE(stop_schedd(schedd));
        }
        if (cm) {
            EXPECT_TRUE(c.stop(cm).ok());
        }
    }

    Cluster c{cm_and_schedd()};
    LogWatch cmLog{c.logPath(kScheddMachine, Daemon::Negotiator)};
    Process* cm = nullptr;
    Process* schedd = nullptr;
};

// wqsubmit to the real schedule daemon; the central manager files the
// step by its state, and the same job from a peer as that schedule daemon
// is a duplicate.
TEST_F(NegotiatorAndSchedd, AJobSubmittedWithWqsubmitIsFiledByStateAndItsResendIsADuplicate) {
    const std::string jcf = write_out_file(c, "job.cmd", "# @ executable = /bin/true\n# @ class = small\n# @ queue\n");
    RunResult r = c.run(kScheddMachine, {WQSUBMIT_PATH, jcf}, Ms(60000));
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    const std::string prefix = "wqsubmit: The job \"" + std::string(kScheddMachine) + ".";
    const size_t at = r.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.describe();
    const int number = std::atoi(r.out.c_str() + at + prefix.size());
    const std::string id = std::string(kScheddMachine) + "." + std::to_string(number);

    EXPECT_TRUE(cmLog.waitFor("Job " + id + " is to be put in jobpath Btree", Ms(20000), cm));
    EXPECT_TRUE(cmLog.waitFor("Adding new step " + id + ".0 to system", Ms(20000), cm));
    EXPECT_TRUE(cmLog.waitFor("Step " + id + ".0 enqueued globalwait IDLE", Ms(20000), cm));

    SentJob again(number, current_user(), "crew", {StepSpec()});
    EXPECT_TRUE(peer_sends(c, kScheddMachine, kScheddAddress, sentjobs::send_job_lines(again.job)));
    EXPECT_TRUE(cmLog.waitFor("Job " + id + " already in jobpath Btree, duplicate job ignored", Ms(20000), cm));
    EXPECT_TRUE(
        cmLog.waitFor("Job " + id + ": duplicate dropped, 1 known steps reconciled, 0 changed state.", Ms(20000), cm));
}

// Jobs whose tasks carry equal variables share one record in the central
// manager: each is still listed by wqq -l with its own executable and
// arguments, and a job of other arguments with its own.
TEST_F(NegotiatorAndSchedd, JobsOfEqualTaskVariablesAreEachListedWithTheirOwn) {
    auto submit = [&](const std::string& name, const std::string& args) {
        const std::string jcf =
            write_out_file(c, name + ".cmd",
                           "# @ executable = /bin/echo\n# @ arguments = " + args + "\n# @ class = small\n# @ queue\n");
        RunResult r = c.run(kScheddMachine, {WQSUBMIT_PATH, jcf}, Ms(60000));
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        const std::string id = submitted_job(r.out);
        EXPECT_FALSE(id.empty()) << r.describe();
        EXPECT_TRUE(cmLog.waitFor("Adding new step " + id + ".0 to system", Ms(20000), cm));
        return id;
    };
    const struct {
        std::string id;
        const char* args;
    } jobs[] = {{submit("first", "same words"), "same words"},
                {submit("second", "same words"), "same words"},
                {submit("third", "other words"), "other words"}};
    for (const auto& j : jobs) {
        SCOPED_TRACE(j.id);
        RunResult r = c.run(kScheddMachine, {WQQ_PATH, "-l", j.id}, Ms(60000));
        ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
        EXPECT_NE(r.out.find("\n                Cmd: /bin/echo\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n               Args: " + std::string(j.args) + "\n"), std::string::npos) << r.out;
    }
}

// The central manager with the peer as node1's schedule daemon, which has
// announced itself.
class PeerAsSchedd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(c.ok()) << c.error();
        WQ_START_MUNGE(c);
        cm = start_cm(c, log);
        ASSERT_NE(cm, nullptr);
        ASSERT_TRUE(schedd_comes_up(c, log, cm));
    }
    void TearDown() override {
        if (cm && cm->running()) {
            EXPECT_TRUE(c.stop(cm).ok());
        }
    }
    ::testing::AssertionResult saw(const std::string& text) { return log.waitFor(text, Ms(20000), cm); }
    bool never_logged(const std::string& text) {
        return read_file(c.logPath(kScheddMachine, Daemon::Negotiator)).find(text) == std::string::npos;
    }
    // The peer as node1 sends `lines`.
    ::testing::AssertionResult schedd_sends(const std::string& lines) {
        return peer_sends(c, kScheddMachine, kScheddAddress, lines);
    }

    Cluster c{cm_with_limits()};
    LogWatch log{c.logPath(kScheddMachine, Daemon::Negotiator)};
    Process* cm = nullptr;
};

// The order goes to the schedule daemon's stream port, where a peer plays
// it and reads the body.
TEST_F(PeerAsSchedd, AStepOfAClassThatDoesNotExistComesBackAsNotRun) {
    Process* schedd = start_listening_peer(
        c,
        "listen " + std::string(kScheddAddress) + " " + std::to_string(c.port(Port::ScheddStream)) +
            // The resynchronisation of the reset comes first.
            "\n" + sentjobs::kNoJobsAnswer + sentjobs::kReservationsAnswer +
            "expect-header 65\nread-body JobNotRunOrder\nreply body Ack value=1\nreply end\n",
        "schedd-port");
    ASSERT_NE(schedd, nullptr);

    SentJob job(6, "carol", "crew", {StepSpec().of_class("nosuchclass")});
    EXPECT_TRUE(schedd_sends(sentjobs::send_job_lines(job.job)));
    EXPECT_TRUE(saw("Class nosuchclass is not defined in the administration file."));
    EXPECT_TRUE(ends_ok(schedd));
    EXPECT_NE(
        schedd->output().find("body JobNotRunOrder step=\"node1.6.0\" message=\"Class nosuchclass is not defined"),
        std::string::npos)
        << schedd->output();
}

// Two jobs of one owner (user limit) or of two owners of one group (group
// limit): the first is dispatched (Starting, so still counted idle), the
// second is held back until the first completes.
struct LimitCase {
    const char* what;
    const char* first_owner;
    const char* second_owner;
    const char* group;
};

class NegotiatorIdleLimit : public PeerAsSchedd, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(NegotiatorIdleLimit, HoldsBackAStepBeyondTheLimitAndAdmitsItWhenACompletionMakesRoom) {
    const LimitCase lc = GetParam();
    SentJob first(1, lc.first_owner, lc.group, {StepSpec().in(Step::STARTING).on(kOtherMachine)});
    SentJob second(2, lc.second_owner, lc.group, {StepSpec()});
    ASSERT_TRUE(schedd_sends(sentjobs::send_job_lines(first.job) + sentjobs::send_job_lines(second.job)));
    EXPECT_TRUE(saw("Step node1.1.0 enqueued PENDING"));
    EXPECT_TRUE(saw("Step node1.2.0 not queued; user or group at max queued"));
    EXPECT_TRUE(saw("Job node1.2: 1 steps filed"));
    EXPECT_TRUE(never_logged("Step node1.2.0 enqueued globalwait"));

    ASSERT_TRUE(schedd_sends(completed_lines("node1.1.0", 0)));
    EXPECT_TRUE(saw("Step node1.1.0 enqueued COMPLETED"));
    EXPECT_TRUE(saw("Found max queued step node1.2.0"));
    EXPECT_TRUE(saw("Step node1.2.0 enqueued globalwait IDLE"));
}

INSTANTIATE_TEST_SUITE_P(Limits, NegotiatorIdleLimit,
                         ::testing::Values(LimitCase{"User", "alice", "alice", "crew"},
                                           LimitCase{"Group", "bob", "carol", "team"}),
                         [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.what); });

TEST_F(PeerAsSchedd, ADependentStepIsReleasedOnlyAfterTheStepItDependsOnCompletes) {
    SentJob job(5, "carol", "crew",
                {StepSpec().in(Step::STARTING).named("first").on(kOtherMachine),
                 StepSpec().numbered(1).named("second").after("first == 0")});
    ASSERT_TRUE(schedd_sends(sentjobs::send_job_lines(job.job)));
    EXPECT_TRUE(saw("Step node1.5.1 enqueued NOTQUEUED"));
    EXPECT_TRUE(saw("Job node1.5: 2 steps filed"));

    // Started is no completion: the dependent step still waits.
    ASSERT_TRUE(
        schedd_sends("send JobStarted kinds=2,3 step=node1.5.0 dispatch_time=0\nend\n"
                     "expect body Ack value=1\nnext\n"));
    EXPECT_TRUE(saw("Step node1.5.0 enqueued RUNNING"));
    EXPECT_TRUE(never_logged("Step node1.5.1 enqueued globalwait"));

    ASSERT_TRUE(schedd_sends(completed_lines("node1.5.0", 0)));
    EXPECT_TRUE(saw("Step node1.5.0 enqueued COMPLETED"));
    EXPECT_TRUE(saw("Step node1.5.1 enqueued globalwait IDLE"));
}

// JobUpdate carries a copy of a known job: the known step takes the state
// its own schedule daemon reports; the same copy from another machine is
// refused before it is read into the queues.
TEST_F(PeerAsSchedd, AJobUpdateIsHeardOnlyFromTheJobsOwnScheduleDaemon) {
    SentJob job(7, "carol", "crew", {StepSpec().in(Step::STARTING).on(kOtherMachine)});
    ASSERT_TRUE(schedd_sends(sentjobs::send_job_lines(job.job)));
    EXPECT_TRUE(saw("Step node1.7.0 enqueued PENDING"));

    job.job->step(0)->setState(Step::RUNNING);
    const std::string update = "send 13 kinds=2,3\nbytes-hex " +
                               sentjobs::hex(sentjobs::job_body_bytes(job.job, wq::TC_JobUpdate)) + "\nend\n";
    // node2 gets no answer: the connection ends.
    EXPECT_TRUE(peer_sends(c, kOtherMachine, kOtherAddress, update + "expect-eof\n"));
    EXPECT_TRUE(saw("Job node1.7 of schedd node1 sent by node2 is dropped."));

    EXPECT_TRUE(schedd_sends(update + "expect body Ack value=1\n"));
    EXPECT_TRUE(saw("Got JobUpdate command from node1"));
    EXPECT_TRUE(saw("Changing status of step node1.7.0 from 2 to 3."));
    EXPECT_TRUE(saw("Step node1.7.0 enqueued RUNNING"));
}

TEST(NegotiatorReceive, ASubmittedJobReachesTheCentralManagerFromItsScheduleDaemon) {
    Cluster c(cm_and_schedd());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch cmLog(c.logPath(kScheddMachine, Daemon::Negotiator));
    Process* cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    Process* schedd = start_schedd(c, SCHEDD_PATH);
    ASSERT_NE(schedd, nullptr);

    std::string err;
    const int number = submit_one(c, "small", &err);
    ASSERT_GE(number, 0) << err;
    const std::string id = std::string(kScheddMachine) + "." + std::to_string(number);
    EXPECT_TRUE(cmLog.waitFor("Got JobNewCmd command from " + std::string(kScheddMachine), Ms(20000), cm));
    EXPECT_TRUE(cmLog.waitFor("Received Job " + id + " from schedd", Ms(20000), cm));

    EXPECT_TRUE(stop_schedd(schedd));
    EXPECT_TRUE(c.stop(cm).ok());
}

TEST(NegotiatorReceive, AReportForAStepItDoesNotHoldIsAnsweredAndLogged) {
    Cluster c(cm_and_schedd());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch cmLog(c.logPath(kScheddMachine, Daemon::Negotiator));
    Process* cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    const std::string script = "connect " + std::string(kScheddAddress) + " " +
                               std::to_string(c.port(Port::NegotiatorStream)) + " from=" + kScheddAddress +
                               "\n"
                               "send JobStarted kinds=2,3 step=node1.77.0 dispatch_time=0\n"
                               "end\n"
                               "expect body Ack value=1\n";
    Process* peer = c.startPeer(kScheddMachine, script, "schedd");
    ASSERT_TRUE(ends_ok(peer));
    EXPECT_TRUE(cmLog.waitFor("Step node1.77.0 not found by JobStarted command.", Ms(20000), cm));
    EXPECT_TRUE(c.stop(cm).ok());
}

}  // namespace
