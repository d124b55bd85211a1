// The start order with the real schedule daemon: the test process plays the
// central manager (it is root on the machine that is its own central
// manager) and a test peer the machine's start daemon. A submitted job's
// step is ordered to start on the machine: the central manager reads 1,
// the start daemon receives the step's job and answers, and
// the daemon's log shows the step Pending. A second order for the same
// step is refused with -1 and a reset request.
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "ScheddFixture.h"
#include "StepOrderClient.h"
#include "core/KxDaemon.h"
#include "model/Element.h"
#include "net/Auth.h"
#include "net/TransactionCodes.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "submit/SubmitClient.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;

TEST(JobStartIntegration, AnOrderedStepGoesPendingOnItsMachineAndReachesItsStartDaemon) {
    if (geteuid() != 0) GTEST_SKIP() << "the central manager's orders need root on its machine";
    Cluster c(one_machine_cluster("D_SCHEDD D_FULLDEBUG D_MACHINE"));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    MachineQueue::setLocalAddress(kScheddAddress);
    Process* startd = start_listening_peer(
        c, cm_script(c, Port::StartdStream, "expect-header 3\nread-body StartdJobStart\nreply int 1\nend\n"), "startd");
    ASSERT_NE(startd, nullptr);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);

    const std::string id = submit_job(c, "start");
    ASSERT_FALSE(id.empty());

    EXPECT_EQ(send_order(c, id), 1);
    ASSERT_TRUE(ends_ok(startd));
    const std::string out = startd->output();
    EXPECT_NE(out.find("header code=3 name=JobStart sender=2 receiver=4"), std::string::npos) << out;
    EXPECT_NE(out.find("body StartdJobStart"), std::string::npos) << out;
    EXPECT_NE(out.find("record 30 Job"), std::string::npos) << out;
    EXPECT_NE(out.find("record 50 Step"), std::string::npos) << out;
    for (const std::string& line :
         {"JOB_START: Step id " + id + " received from CM.",
          "JOB_START: Step " + id + " on (1) servers:", id + " state change Idle(old)->Idle(cur)->Pending(new)",
          "JOB_START: Start daemon on node1 answered 1 for step " + id + "."})
        EXPECT_TRUE(log.waitFor(line, Ms(10000), s)) << line;

    // The step is Pending now: a second order is refused.
    EXPECT_EQ(send_order(c, id), -1);
    EXPECT_TRUE(
        log.waitFor("JOB_START:  CM sent start order for Step " + id + " whose state is Pending.", Ms(10000), s));
    EXPECT_TRUE(log.waitFor("JOB_START:  ScheddReset is being sent to CM.", Ms(10000), s));
    MachineQueue::setLocalAddress(String());
    EXPECT_TRUE(stop_schedd(s));
}

// The real schedule daemon on node1 and the real start daemon on node2,
// each at its own address; the test process plays the central manager
// (node1) and orders a submitted job's step to start on node2: the start
// daemon reads the job the schedule daemon sends, accepts the step from
// its own schedule daemon, and the schedule daemon logs the answer 1.
TEST(JobStartIntegration, TheRealStartDaemonAcceptsTheStepTheScheduleDaemonSends) {
    if (geteuid() != 0) GTEST_SKIP() << "the central manager's orders need root on its machine";
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true", {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}});
    spec.machine("node2", "127.0.0.3", "", {{"STARTD_DEBUG", "D_STARTD"}});
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    MachineQueue::setLocalAddress(kScheddAddress);
    LogWatch startdLog(c.logPath("node2", Daemon::Startd));
    Process* startd = c.startAndWait("node2", Daemon::Startd, &startdLog, nullptr, STARTD_PATH);
    ASSERT_NE(startd, nullptr);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);

    const std::string id = submit_job(c, "cross");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(send_order(c, id, "node2"), 1);
    EXPECT_TRUE(log.waitFor("JOB_START: Sending step " + id, Ms(20000), s));
    EXPECT_TRUE(log.waitFor("JOB_START: Sending step " + id + " to Startd node2.", Ms(20000), s));
    for (const std::string& line :
         {std::string("JOB_START: Received start order from node1."), "JOB_START: Step " + id + " (dispatched at "})
        EXPECT_TRUE(startdLog.waitFor(line, Ms(20000), startd)) << line;
    EXPECT_TRUE(startdLog.waitForMatch("JOB_START: Step " + id + " of [a-z0-9_]+ accepted\\.", Ms(20000), startd));
    EXPECT_TRUE(log.waitFor("JOB_START: Start daemon on node2 answered 1 for step " + id + ".", Ms(20000), s));
    std::stringstream text;
    text << std::ifstream(c.logPath(kScheddMachine, Daemon::Schedd)).rdbuf();
    EXPECT_EQ(text.str().find("JOB_START: Rejecting step"), std::string::npos);
    // No starter is installed here: the accepted step is then rejected and
    // its status file moves to the terminated directory, until the schedule
    // daemon, told of the reject, has the start daemon remove the step's
    // files (which it logs).
    const bool statusFile = std::ifstream(c.dirs("node2").execute + "/job_status." + id).good() ||
                            std::ifstream(c.dirs("node2").execute + "/terminated/job_status." + id).good();
    if (!statusFile) {
        EXPECT_TRUE(startdLog.waitFor("REMOVE_FILES: The files of step " + id + " are removed.", Ms(20000), startd));
    }
    MachineQueue::setLocalAddress(String());
    EXPECT_TRUE(stop_schedd(s));
    EXPECT_TRUE(c.stop(startd).ok());
}

}  // namespace
