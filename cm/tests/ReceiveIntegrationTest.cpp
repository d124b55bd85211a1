// The real Waveq_negotiator and the real Waveq_schedd on one machine: a job
// submitted to the schedule daemon reaches the central manager as JobNew
// from its own schedule daemon; a step report for a step the central
// manager does not hold is answered and logged, nothing else.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "fwork/Auth.h"
#include "util/Credential.h"
#include "util/Job.h"
#include "util/Step.h"
#include "util/SubmitClient.h"

namespace {

using namespace wqtest;

// Both tests use this setup, though the second never starts the schedule daemon. The class "small"
// must be the one the submitted step names.
ClusterSpec cm_and_schedd() {
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true",
                 {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_XDR"}, {"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}});
    spec.stanza("small", "class", {{"maxjobs", "2"}});
    return spec;
}

// GetJobid, then a job of one step in `cls`; the job's number, -1 when
// the schedule daemon did not take it.
int submit_one(Cluster& c, const char* cls, std::string* error) {
    SubmitClient client(kScheddAddress, c.port(Port::ScheddStream));
    // Set before getJobid, the first call here that talks to the schedule daemon.
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    client.setSourceAddress(kScheddAddress);
    client.setTimeout(20000);
    const std::string dir = c.outDir();
    // Each ofstream is a temporary, destroyed at the end of its statement, so both files are
    // written and closed before sendJob is given their paths.
    std::ofstream(dir + "/exe0") << "#!/bin/sh\necho step\n";
    std::ofstream(dir + "/job.cmd") << "# @ executable = exe0\n# @ class = " << cls << "\n# @ queue\n";
    String host, err;
    int n = -1;
    // A failure here returns before the job record exists, so there is no reference to give back.
    if (client.getJobid(host, n, err) != 0) {
        *error = err.c_str();
        return -1;
    }
    Job* job = Job::_allocFcn();
    // This reference is held across sendJob and given back by rel_ref on the one path that
    // follows, whether the job was taken or not.
    job->get_ref(nullptr);
    job->setScheddHost(host);
    job->setNumber(n);
    job->setQueueKey(n);
    job->setName("received");
    job->setCredential(Credential::fromProcess());
    Step* st = Step::_allocFcn();
    st->setNumber(0);
    // The same class goes into the command file and into the step record; keep the two in step.
    st->stepVars().jobClass = cls;
    job->addStep(st);
    std::vector<String> exes{String((dir + "/exe0").c_str())};
    // The error text is copied whatever the result, so callers must judge by the returned number
    // and use the text only as an explanation.
    const int rc = client.sendJob(*job, exes, String((dir + "/job.cmd").c_str()), err);
    *error = err.c_str();
    job->rel_ref(nullptr);
    return rc == 0 ? n : -1;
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
    // Only -1 means failure; 0 passes as a job number.
    ASSERT_GE(number, 0) << err;
    // Job 5, for example, gives the machine's name followed by ".5", without a step number.
    const std::string id = std::string(kScheddMachine) + "." + std::to_string(number);
    EXPECT_TRUE(cmLog.waitFor("Got JobNewCmd command from " + std::string(kScheddMachine), Ms(20000), cm));
    EXPECT_TRUE(cmLog.waitFor("Received Job " + id + " from schedd", Ms(20000), cm));

    // The schedule daemon is stopped first, while the central manager it reports to is still
    // running.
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
    // The peer plays the schedule daemon: kinds=2,3 is sender 2, a schedule daemon, to receiver 3,
    // the central manager. No job is submitted in this test, so step 0 of job 77 on node1 cannot
    // be known, yet the answer must still be 1.
    const std::string script = "connect " + std::string(kScheddAddress) + " " +
                               std::to_string(c.port(Port::NegotiatorStream)) + " from=" + kScheddAddress +
                               "\n"
                               "send JobStarted kinds=2,3 step=node1.77.0 dispatch_time=0\n"
                               "end\n"
                               "expect body Ack value=1\n";
    Process* peer = c.startPeer(kScheddMachine, script, "schedd");
    // The peer's script must end well first, which covers the answer; the log line is then checked
    // separately.
    ASSERT_TRUE(ends_ok(peer));
    EXPECT_TRUE(cmLog.waitFor("Step node1.77.0 not found by JobStarted command.", Ms(20000), cm));
    EXPECT_TRUE(c.stop(cm).ok());
}

}  // namespace
