// The schedule daemon and its central manager after the central manager
// was killed: the real Waveq_schedd holds three jobs (one Idle, one held,
// one Starting on node2, whose start daemon a test peer plays) and the real
// Waveq_negotiator gets all three back with their states through
// SendAllJobs, both when the schedule daemon starts and when the central
// manager restarts after SIGKILL; no step is ordered to start twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "Cluster.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "net/TransactionCodes.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Step.h"
#include "store/JobQueue.h"
#include "trans/BodiesSchedd.h"

namespace {

using namespace wqtest;

constexpr const char* kCm = "cm1";
constexpr const char* kCmAddress = "127.0.0.4";
constexpr const char* kNode2 = "node2";
constexpr const char* kNode2Address = "127.0.0.3";

ClusterSpec cluster() {
    ClusterSpec spec;
    spec.machine(kCm, kCmAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}});
    spec.machine(kScheddMachine, kScheddAddress, "", {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}});
    spec.machine(kNode2, kNode2Address);
    spec.stanza("small", "class", {{"maxjobs", "4"}});
    return spec;
}

Credential* this_user() {
    struct passwd* pw = getpwuid(::getuid());
    return new Credential(pw ? pw->pw_name : "root", ::getuid(), "root", ::getgid());
}

// A job of one step of class small, as an earlier run of the schedule
// daemon left it in the store: in `state` with `flags`, on node2 when
// `on_node2`.
::testing::AssertionResult store_one(JobQueue& q, int number, int state, unsigned flags = 0, bool on_node2 = false) {
    Job* job = make_job(kScheddMachine, number, 1, state, this_user());
    Step* st = job->step(0);
    st->stepVars().jobClass = "small";
    st->setFlags(flags);
    st->addNode(new Node);
    if (on_node2) {
        WqMachine* m = Machine::get_machine(kNode2);
        st->nodes()[0]->addMachine(m);
        st->addMachine(m);
        st->dispatchTime = 1700000500;
    }
    const int rc = q.store(*job);
    job->rel_ref("test");
    if (rc != 0) return ::testing::AssertionFailure() << "job " << number << " not stored: " << rc;
    return ::testing::AssertionSuccess();
}

// The three jobs: one Idle, one held, one Starting on node2.
::testing::AssertionResult store_three_jobs(const Cluster& c) {
    JobQueue q(job_queue_path(c).c_str(), O_RDWR | O_CREAT, 0660);
    if (auto ok = store_one(q, 1, Step::IDLE); !ok) return ok;
    if (auto ok = store_one(q, 2, Step::HOLD, USER_HOLD); !ok) return ok;
    return store_one(q, 3, Step::STARTING, 0, true);
}

// What the central manager logs when it files the three jobs' steps.
::testing::AssertionResult all_three_filed(LogWatch& log, Process* cm) {
    for (const char* line : {"SendAllJobs: 3 jobs received from schedd node1.",
                             "Step node1.1.0 enqueued globalwait IDLE", "Step node1.2.0 enqueued HOLD",
                             "Step node1.3.0 enqueued PENDING", "EnableNegotiatorQueue acknowledged by node1."})
        if (auto ok = log.waitFor(line, Ms(30000), cm); !ok) return ok;
    return ::testing::AssertionSuccess();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ScheddResync, AfterTheCentralManagerIsKilledItGetsEveryJobBackWithItsState) {
    Cluster c(cluster());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    ASSERT_TRUE(store_three_jobs(c));
    LogWatch cmLog(c.logPath(kCm, Daemon::Negotiator));
    Process* cm = c.startAndWait(kCm, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    LogWatch scheddLog(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &scheddLog);
    ASSERT_NE(s, nullptr);

    // The daemon's reset brings the first resynchronisation.
    ASSERT_TRUE(all_three_filed(cmLog, cm));
    EXPECT_TRUE(scheddLog.waitFor("SEND_ALL_JOBS: Completed, sent 3 jobs.", Ms(20000), s));
    EXPECT_TRUE(scheddLog.waitFor("The queue to the central manager cm1 sends again", Ms(20000), s));

    ASSERT_TRUE(cm->signal(SIGKILL));
    ASSERT_TRUE(cm->wait(scaled(Ms(20000))));
    cm = c.startAndWait(kCm, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    // The master of node1 tells the schedule daemon that the central
    // manager runs again; its machine record brings the resynchronisation.
    RunResult r = c.runPeer(kScheddMachine, "connect " + std::string(kScheddAddress) + " " +
                                                std::to_string(c.port(Port::ScheddStream)) + " from=" + kScheddAddress +
                                                "\nsend 67 central_manager=cm1\nend\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(all_three_filed(cmLog, cm));
    EXPECT_TRUE(scheddLog.waitFor("SEND_ALL_JOBS: Completed, sent 3 jobs.", Ms(20000), s));

    // node2's start daemon reports after the restart: the starting step
    // keeps its machine and is not ordered again, the held one waits.
    WqMachine* m = Machine::get_machine(kNode2);
    m->set_cpus(2);
    m->set_startd_state("Idle");
    m->set_startd_config_time(1000);
    wq::ScheddInfoBody info;
    ASSERT_EQ(info.set_machine(m, wq::TC_StartdInfo), 1);
    std::string record;
    static const char* const digits = "0123456789abcdef";
    for (unsigned i = 0; i < info.record.size; ++i) {
        const unsigned char b = static_cast<unsigned char>(info.record.bytes[i]);
        record += digits[b >> 4];
        record += digits[b & 0xF];
    }
    info.release();
    r = c.runPeer(kNode2, "connect " + std::string(kCmAddress) + " " +
                              std::to_string(c.port(Port::NegotiatorCollector)) + " from=" + kNode2Address +
                              "\nsend 20\nopaque-hex " + record + "\nend\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(cmLog.waitFor("Startd on machine node2 is up", Ms(20000), cm));
    ASSERT_TRUE(cmLog.waitFor("Do_negotiations time = ", Ms(20000), cm));
    ASSERT_TRUE(cmLog.waitFor("Do_negotiations time = ", Ms(20000), cm));

    const std::string text = read_file(c.logPath(kCm, Daemon::Negotiator));
    EXPECT_EQ(count(text, "Sent JOB_START (3) for node1.3.0"), 0u);
    EXPECT_EQ(count(text, "Sent JOB_START (3) for node1.2.0"), 0u);
    EXPECT_LE(count(text, "Sent JOB_START (3) for node1.1.0"), 1u);
    EXPECT_EQ(text.find("No machines assigned to pending or running step node1.3.0"), std::string::npos);
    EXPECT_TRUE(c.stop(cm).ok());
    EXPECT_TRUE(stop_schedd(s));
}

// A test peer plays the central manager. From SendAllJobs on, a report the
// daemon makes (the removal of a step it does not hold, after a start
// order for it) waits in the queue; EnableNegotiatorQueue lets it go.
TEST(ScheddResync, ReportsWaitFromSendAllJobsUntilEnableNegotiatorQueue) {
    Cluster c(one_machine_cluster("D_SCHEDD D_FULLDEBUG"));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* reset = start_listening_peer(c, cm_script(c, Port::NegotiatorStream, "expect-header 22\n"), "cm-reset");
    ASSERT_NE(reset, nullptr);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(ends_ok(reset));
    const std::string to = "connect " + std::string(kScheddAddress) + " " + std::to_string(c.port(Port::ScheddStream)) +
                           " from=" + kScheddAddress + "\n";
    // The daemon holds no jobs: the list is the end marker alone.
    RunResult r = c.runPeer(kScheddMachine, to + "send 25 kinds=3,2\nend\nread-element\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_NE(r.out.find("int 29"), std::string::npos) << r.describe();
    EXPECT_TRUE(log.waitFor("SEND_ALL_JOBS: Completed, sent 0 jobs.", Ms(20000), s));

    Process* cm =
        start_listening_peer(c,
                             cm_script(c, Port::NegotiatorStream,
                                       "expect-header 8\nread-body JobRemoved\nreply body Ack value=1\nreply end\n"),
                             "cm-reports");
    ASSERT_NE(cm, nullptr);
    r = c.runPeer(kScheddMachine, to + "send 3 kinds=3,2\nstring \"node1.77.0\"\nend\n");
    EXPECT_TRUE(log.waitFor("JOB_START:  Step node1.77.0 cannot be found in Schedd.", Ms(20000), s));
    r = c.runPeer(kScheddMachine, to + "send 118 kinds=3,2\nend\nexpect body Ack value=1\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    // The removal waited in the queue until now.
    EXPECT_TRUE(log.waitFor("The queue to the central manager node1 sends again (1 waiting).", Ms(20000), s));
    ASSERT_TRUE(ends_ok(cm));
    EXPECT_NE(cm->output().find("body JobRemoved step=\"node1.77.0\""), std::string::npos) << cm->output();
    EXPECT_TRUE(stop_schedd(s));
}

// A job list larger than the record bound still arrives whole: each job
// travels in a record of its own.
TEST(ScheddResync, AJobListLargerThanTheRecordBoundArrivesWhole) {
    ClusterSpec spec = cluster();
    spec.set("MAX_RECORD_SIZE", "65536");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    constexpr int kJobs = 80;  // some 2 KB each: more than twice the bound
    {
        JobQueue q(job_queue_path(c).c_str(), O_RDWR | O_CREAT, 0660);
        for (int n = 1; n <= kJobs; ++n) ASSERT_TRUE(store_one(q, n, Step::IDLE));
    }
    LogWatch cmLog(c.logPath(kCm, Daemon::Negotiator));
    Process* cm = c.startAndWait(kCm, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    LogWatch scheddLog(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &scheddLog);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(scheddLog.waitFor("SEND_ALL_JOBS: Completed, sent " + std::to_string(kJobs) + " jobs.", Ms(30000), s));
    EXPECT_TRUE(
        cmLog.waitFor("SendAllJobs: " + std::to_string(kJobs) + " jobs received from schedd node1.", Ms(30000), cm));
    EXPECT_TRUE(cmLog.waitFor("EnableNegotiatorQueue acknowledged by node1.", Ms(30000), cm));
    EXPECT_TRUE(c.stop(cm).ok());
    EXPECT_TRUE(stop_schedd(s));
}

}  // namespace
