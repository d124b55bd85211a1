// The reports of a step's schedule daemon that take the step out of
// execution, on the real Waveq_negotiator. A test peer plays node1's
// schedule daemon: it takes the resynchronisation (no jobs), accepts the
// start order and then reports the step rejected or removed; other peers
// play the start daemons of node2 and node3 with their machine records.
#include <gtest/gtest.h>

#include <csignal>

#include <cstdlib>
#include <string>

#include "Cluster.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "SentJobs.h"
#include "model/ModelFields.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "trans/BodiesSchedd.h"

namespace {

using namespace wqtest;

constexpr const char* kCm = "cm1";
constexpr const char* kCmAddress = "127.0.0.4";
constexpr const char* kNode1Address = "127.0.0.5";
struct Startd {
    const char* name;
    const char* address;
    double load;  // MACHPRIO is 0 - LoadAvg: the lower load is offered first
};
constexpr Startd kNode2{"node2", "127.0.0.6", 0.0};
constexpr Startd kNode3{"node3", "127.0.0.7", 0.5};

ClusterSpec cluster(int reject_defer) {
    ClusterSpec spec;
    spec.machine(kCm, kCmAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE D_PROC"}});
    spec.machine("node1", kNode1Address);
    spec.machine(kNode2.name, kNode2.address);
    spec.machine(kNode3.name, kNode3.address);
    spec.stanza("small", "class", {{"maxjobs", "4"}});
    spec.set("NEGOTIATOR_REJECT_DEFER", std::to_string(reject_defer));
    return spec;
}

std::string cm_connect(const Cluster& c, Port p, const std::string& from) {
    return "connect " + std::string(kCmAddress) + " " + std::to_string(c.port(p)) + " from=" + from + "\n";
}

// A start daemon that can take work reports its machine.
std::string startd_record_script(const Cluster& c, const Startd& d) {
    WqMachine* m = Machine::get_machine(d.name);
    m->set_cpus(2);
    m->set_load_average(d.load);
    m->set_startd_state("Idle");
    m->set_startd_config_time(1000);
    wq::ScheddInfoBody info;
    EXPECT_EQ(info.set_machine(m, wq::TC_StartdInfo), 1);
    const std::string record =
        sentjobs::hex(std::vector<uint8_t>(info.record.bytes, info.record.bytes + info.record.size));
    info.release();
    return cm_connect(c, Port::NegotiatorCollector, d.address) + "send " + std::to_string(wq::TC_StartdInfo) +
           "\nopaque-hex " + record + "\nend\neot\n";
}

// The schedule daemon's side of the resynchronisation that its reset
// brings: it holds no jobs.
const std::string kResyncAnswer = std::string(sentjobs::kNoJobsAnswer) + sentjobs::kQueueEnabled;
const char* const kAcceptStart = "expect-header 3 kinds=3,2\nread-body JobStart\nreply body Ack value=1\nreply end\n";

class StepReports : public ::testing::Test {
protected:
    void start(int reject_defer, std::initializer_list<Startd> startds) {
        c = std::make_unique<Cluster>(cluster(reject_defer));
        ASSERT_TRUE(c->ok()) << c->error();
        WQ_START_MUNGE(*c);
        log = std::make_unique<LogWatch>(c->logPath(kCm, Daemon::Negotiator));
        cm = c->startAndWait(kCm, Daemon::Negotiator, log.get(), nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
        for (const Startd& d : startds) {
            RunResult r = c->runPeer(d.name, startd_record_script(*c, d));
            ASSERT_TRUE(r.status.ok()) << r.describe();
            ASSERT_TRUE(log->waitFor(std::string("Startd on machine ") + d.name + " is up", Ms(20000), cm));
        }
    }
    // node1's schedule daemon, listening with `script` after the header.
    Process* schedd(const std::string& script, const std::string& label) {
        Process* p = c->startPeer(
            "node1",
            "listen " + std::string(kNode1Address) + " " + std::to_string(c->port(Port::ScheddStream)) + "\n" + script,
            label);
        EXPECT_TRUE(peer_listening(p));
        return p;
    }
    // node1's schedule daemon comes up (resynchronised by `first`), then
    // sends job node1.<number> of one idle step; the step is started and
    // `first` ends with the start order read. The dispatch time it carried.
    int job_started(Process* first, int number) {
        RunResult r = c->runPeer(
            "node1", cm_connect(*c, Port::NegotiatorStream, kNode1Address) + "send 22 kinds=2,3\nend\neot\n");
        EXPECT_TRUE(r.status.ok()) << r.describe();
        EXPECT_TRUE(log->waitFor(sentjobs::resync_done("node1"), Ms(20000), cm));
        Job* job = sentjobs::make_job("node1", number, "carol", "crew", {sentjobs::StepSpec()});
        // One node of one instance: a step the cycle can place.
        job->step(0)->addNode(new Node);
        r = c->runPeer("node1",
                       cm_connect(*c, Port::NegotiatorStream, kNode1Address) + sentjobs::send_job_lines(job) + "eot\n");
        job->rel_ref(nullptr);
        EXPECT_TRUE(r.status.ok()) << r.describe();
        EXPECT_TRUE(ends_ok(first, Ms(60000)));
        return dispatch_time(first->output());
    }
    // The dispatch time the start order's step record carries (its field
    // line "<field> = <seconds>"); a plain search, no regular expression.
    static int dispatch_time(const std::string& out) {
        const std::string field = std::to_string(WQ_STEP_DISPATCH_TIME) + " = ";
        const size_t at = out.find(field);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no dispatch time in the start order:\n" << out;
            return 0;
        }
        return std::atoi(out.c_str() + at + field.size());
    }
    // node1 reports `what` ("JobRejected ... machine=node2") and is answered 1.
    void report(const std::string& what) {
        RunResult r = c->runPeer("node1", cm_connect(*c, Port::NegotiatorStream, kNode1Address) + "send " + what +
                                              "\nend\nexpect body Ack value=1\neot\n");
        ASSERT_TRUE(r.status.ok()) << r.describe();
    }
    std::string text() { return read_file(c->logPath(kCm, Daemon::Negotiator)); }

    std::unique_ptr<Cluster> c;
    std::unique_ptr<LogWatch> log;
    Process* cm = nullptr;
};

// Rejected by node2 while the reject-defer interval runs: the step is Idle
// again and is started on node3, never on node2 again.
TEST_F(StepReports, ARejectedStepIsIdleAgainAndNotOfferedToThatMachineWithinTheInterval) {
    ASSERT_NO_FATAL_FAILURE(start(600, {kNode2, kNode3}));
    Process* first = schedd(kResyncAnswer + kAcceptStart, "schedd-1");
    ASSERT_NE(first, nullptr);
    const int dispatched = job_started(first, 11);
    ASSERT_TRUE(log->waitFor("Machine node2 assigned to step node1.11.0 as processor 1.", Ms(20000), cm));
    Process* second = schedd(kAcceptStart, "schedd-2");
    ASSERT_NE(second, nullptr);
    ASSERT_NO_FATAL_FAILURE(
        report("JobRejected kinds=2,3 step=node1.11.0 dispatch_time=" + std::to_string(dispatched) + " machine=node2"));
    EXPECT_TRUE(
        log->waitFor("Adding rejected_step_mach to rejectqueue for step node1.11.0 on machine node2", Ms(20000), cm));
    EXPECT_TRUE(log->waitFor("node1.11.0 state change Pending(old)->Starting(cur)->Idle(new)", Ms(20000), cm));
    EXPECT_TRUE(log->waitFor("Machine node3 assigned to step node1.11.0 as processor 1.", Ms(20000), cm));
    ASSERT_TRUE(ends_ok(second, Ms(60000)));
    EXPECT_NE(second->output().find("body JobStart step=\"node1.11.0\""), std::string::npos) << second->output();
    EXPECT_EQ(text().find("Machine node2 assigned to step node1.11.0 as processor 1.",
                          text().find("Adding rejected_step_mach")),
              std::string::npos);
    EXPECT_TRUE(c->stop(cm).ok());
}

// With node2 alone and a short interval, the step waits until the
// rejection expires and is then offered to node2 again.
TEST_F(StepReports, AfterTheRejectDeferIntervalTheMachineIsOfferedAgain) {
    ASSERT_NO_FATAL_FAILURE(start(3, {kNode2}));
    Process* first = schedd(kResyncAnswer + kAcceptStart, "schedd-1");
    ASSERT_NE(first, nullptr);
    const int dispatched = job_started(first, 12);
    Process* second = schedd(kAcceptStart, "schedd-2");
    ASSERT_NE(second, nullptr);
    ASSERT_NO_FATAL_FAILURE(
        report("JobRejected kinds=2,3 step=node1.12.0 dispatch_time=" + std::to_string(dispatched) + " machine=node2"));
    EXPECT_TRUE(log->waitFor("Step node1.12.0 was recently rejected by machine node2", Ms(20000), cm));
    EXPECT_TRUE(log->waitFor(
        "Removing rejected_step_mach from rejectqueue for Step node1.12.0 rejected by machine node2", Ms(30000), cm));
    EXPECT_TRUE(log->waitFor("Machine node2 assigned to step node1.12.0 as processor 1.", Ms(30000), cm));
    ASSERT_TRUE(ends_ok(second, Ms(60000)));
    EXPECT_NE(second->output().find("body JobStart step=\"node1.12.0\""), std::string::npos) << second->output();
    EXPECT_TRUE(c->stop(cm).ok());
}

// A rejection whose dispatch time is not the step's is an old one: the
// step stays where it is.
TEST_F(StepReports, ARejectionOfAnEarlierDispatchLeavesTheStep) {
    ASSERT_NO_FATAL_FAILURE(start(600, {kNode2}));
    Process* first = schedd(kResyncAnswer + kAcceptStart, "schedd-1");
    ASSERT_NE(first, nullptr);
    const int dispatched = job_started(first, 13);
    ASSERT_NO_FATAL_FAILURE(report(
        "JobRejected kinds=2,3 step=node1.13.0 dispatch_time=" + std::to_string(dispatched - 1) + " machine=node2"));
    EXPECT_TRUE(log->waitFor(
        "Step node1.13.0 dispatch time, " + std::to_string(dispatched) + ", differs from dispatch time in command",
        Ms(20000), cm));
    EXPECT_EQ(text().find("Adding rejected_step_mach to rejectqueue for step node1.13.0"), std::string::npos);
    EXPECT_TRUE(c->stop(cm).ok());
}

// Removed while starting: the step ends as Removed and leaves its machine.
TEST_F(StepReports, ARemovedStepEndsAsRemoved) {
    ASSERT_NO_FATAL_FAILURE(start(600, {kNode2}));
    Process* first = schedd(kResyncAnswer + kAcceptStart, "schedd-1");
    ASSERT_NE(first, nullptr);
    job_started(first, 14);
    ASSERT_TRUE(log->waitFor("Received ack=1 from JOB_START for node1.14.0", Ms(20000), cm));
    ASSERT_NO_FATAL_FAILURE(report("JobRemoved kinds=2,3 step=node1.14.0 dispatch_time=0"));
    EXPECT_TRUE(log->waitFor("Got JobRemoved command for node1.14.0", Ms(20000), cm));
    EXPECT_TRUE(log->waitFor("node1.14.0 state change Pending(old)->Starting(cur)->Removed(new)", Ms(20000), cm));
    // A second report finds it ended: Canceled, nothing else.
    ASSERT_NO_FATAL_FAILURE(report("JobRemoved kinds=2,3 step=node1.14.0 dispatch_time=0"));
    EXPECT_TRUE(log->waitFor("node1.14.0 state change Starting(old)->Removed(cur)->Canceled(new)", Ms(20000), cm));
    EXPECT_TRUE(c->stop(cm).ok());
}

// Only the step's own schedule daemon is heard.
TEST_F(StepReports, AReportFromAnotherMachineIsDropped) {
    ASSERT_NO_FATAL_FAILURE(start(600, {kNode2}));
    Process* first = schedd(kResyncAnswer + kAcceptStart, "schedd-1");
    ASSERT_NE(first, nullptr);
    const int dispatched = job_started(first, 15);
    RunResult r = c->runPeer(
        kNode3.name, cm_connect(*c, Port::NegotiatorStream, kNode3.address) +
                         "send JobRejected kinds=2,3 step=node1.15.0 dispatch_time=" + std::to_string(dispatched) +
                         " machine=node2\nend\nexpect body Ack value=-1\neot\n");
    // Answered once the check is done: refused.
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("JobRejected for step node1.15.0 from node3 is dropped.", Ms(20000), cm));
    EXPECT_EQ(text().find("Adding rejected_step_mach to rejectqueue for step node1.15.0"), std::string::npos);
    EXPECT_TRUE(c->stop(cm).ok());
}

// Another machine's JobRemoved is dropped while the step's schedule daemon
// is in office; once the administration file fences it and the central
// manager rereads, the removal from another machine (root's) ends the step,
// as the purge program that stands in for the lost daemon sends it.
TEST_F(StepReports, AStandInsRemovalIsHeardOnlyForAFencedScheddsSteps) {
    ASSERT_NO_FATAL_FAILURE(start(600, {kNode2}));
    Process* first = schedd(kResyncAnswer + kAcceptStart, "schedd-1");
    ASSERT_NE(first, nullptr);
    job_started(first, 16);
    ASSERT_TRUE(log->waitFor("Received ack=1 from JOB_START for node1.16.0", Ms(20000), cm));
    const std::string removal = cm_connect(*c, Port::NegotiatorStream, kNode3.address) +
                                "send JobRemoved kinds=2,3 step=node1.16.0 dispatch_time=0\nend\n";
    // Refused, and the sender is told so: the step was not removed.
    RunResult r = c->runPeer(kNode3.name, removal + "expect body Ack value=-1\neot\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("JobRemoved for step node1.16.0 from node3 is dropped.", Ms(20000), cm));
    EXPECT_EQ(text().find("node1.16.0 state change Pending(old)->Starting(cur)->Removed(new)"), std::string::npos);

    c->spec().find("node1")->keywords.push_back({"schedd_fenced", "true"});
    std::string why;
    ASSERT_TRUE(c->writeFiles(&why)) << why;
    ASSERT_TRUE(cm->signal(SIGHUP));
    ASSERT_TRUE(log->waitFor("The schedd of machine node1 is fenced.", Ms(20000), cm));
    r = c->runPeer(kNode3.name, removal + "expect body Ack value=1\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(
        log->waitFor("JobRemoved for step node1.16.0 of the fenced schedd node1 comes from node3 (uid 0); it "
                     "is accepted.",
                     Ms(20000), cm));
    EXPECT_TRUE(log->waitFor("node1.16.0 state change Pending(old)->Starting(cur)->Removed(new)", Ms(20000), cm));
    EXPECT_TRUE(c->stop(cm).ok());
}

// A start daemon of the step's machine reports a limit: it is answered 1
// and the limit order goes back to the step's first machine; a step the
// central manager does not know is answered 0; a machine the step does
// not run on is not heard. A matrix request is answered, no gang
// scheduler runs.
TEST_F(StepReports, AStepLimitFromTheStepsStartDaemonBecomesALimitOrder) {
    ASSERT_NO_FATAL_FAILURE(start(600, {kNode2}));
    Process* first = schedd(kResyncAnswer + kAcceptStart, "schedd-1");
    ASSERT_NE(first, nullptr);
    job_started(first, 16);
    ASSERT_TRUE(log->waitFor("Received ack=1 from JOB_START for node1.16.0", Ms(20000), cm));
    Process* startd =
        c->startPeer(kNode2.name,
                     "listen " + std::string(kNode2.address) + " " + std::to_string(c->port(Port::StartdStream)) +
                         "\nexpect-header 90\nread-body StepLimitCmd\nreply body Ack value=1\nreply end\n",
                     "startd");
    ASSERT_TRUE(peer_listening(startd));
    RunResult r = c->runPeer(kNode3.name, cm_connect(*c, Port::NegotiatorStream, kNode3.address) +
                                              "send StepLimitCmd step=node1.16.0 limit_type=2\nend\n");
    EXPECT_TRUE(log->waitFor("StepLimit for step node1.16.0 from node3 is dropped.", Ms(20000), cm));
    r = c->runPeer(kNode2.name, cm_connect(*c, Port::NegotiatorStream, kNode2.address) +
                                    "send StepLimitCmd step=node1.16.0 limit_type=7\nend\nexpect body Ack value=1\n"
                                    "send StepLimitCmd step=node1.99.0 limit_type=2\nend\nexpect body Ack value=0\n"
                                    "send RequestMatrixCmd\nend\nexpect body Ack value=1\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("Step node1.16.0 exceeded the Soft Wall Clock limit", Ms(20000), cm));
    EXPECT_TRUE(log->waitFor("Step node1.99.0 not found by StepLimit command.", Ms(20000), cm));
    EXPECT_TRUE(log->waitFor(
        "Received a request to refresh the gang scheduling matricies from node2 but Gang Scheduling is not active",
        Ms(20000), cm));
    ASSERT_TRUE(ends_ok(startd, Ms(60000)));
    // Any type but 2 is the soft limit, and the order says so with 3.
    EXPECT_NE(startd->output().find("body StepLimitCmd step=\"node1.16.0\" limit_type=3"), std::string::npos)
        << startd->output();
    EXPECT_TRUE(c->stop(cm).ok());
}

// Vacated while starting: the step is Idle again and, with no rejection
// kept, may go back to the same machine.
TEST_F(StepReports, AVacatedStepIsIdleAgainAndMayGoBackToItsMachine) {
    ASSERT_NO_FATAL_FAILURE(start(600, {kNode2}));
    Process* first = schedd(kResyncAnswer + kAcceptStart, "schedd-1");
    ASSERT_NE(first, nullptr);
    const int dispatched = job_started(first, 17);
    Process* second = schedd(kAcceptStart, "schedd-2");
    ASSERT_NE(second, nullptr);
    ASSERT_NO_FATAL_FAILURE(report("JobVacated kinds=2,3 step=node1.17.0 dispatch_time=" + std::to_string(dispatched)));
    EXPECT_TRUE(log->waitFor("node1.17.0 state change Pending(old)->Starting(cur)->Idle(new)", Ms(20000), cm));
    EXPECT_TRUE(log->waitFor("Machine node2 assigned to step node1.17.0 as processor 1.", Ms(20000), cm));
    ASSERT_TRUE(ends_ok(second, Ms(60000)));
    EXPECT_NE(second->output().find("body JobStart step=\"node1.17.0\""), std::string::npos) << second->output();
    EXPECT_EQ(text().find("Adding rejected_step_mach to rejectqueue for step node1.17.0"), std::string::npos);
    EXPECT_TRUE(c->stop(cm).ok());
}

// The answer to SendAllJobs is its daemon's word about its own jobs only:
// a job naming another schedule daemon is dropped, the daemon's own filed.
TEST_F(StepReports, AResynchronisationTakesOnlyTheSendersOwnJobs) {
    ASSERT_NO_FATAL_FAILURE(start(600, {}));
    auto job_hex = [](const char* host, int number) {
        Job* job = sentjobs::make_job(host, number, "carol", "crew", {sentjobs::StepSpec()});
        job->step(0)->addNode(new Node);
        std::vector<uint8_t> bytes = sentjobs::job_body_bytes(job);
        job->rel_ref(nullptr);
        // The job element without JobNew's end marker (two words).
        bytes.resize(bytes.size() - 8);
        return sentjobs::hex(bytes);
    };
    Process* daemon =
        // A record per job, then the end marker's.
        schedd("expect-header 25 kinds=0,2\nnext\nreply bytes-hex " + job_hex("node1", 18) +
                   "\nreply end\nreply bytes-hex " + job_hex("node3", 19) +
                   "\nreply end\nreply elem int 29\nreply end\n" + sentjobs::kQueueEnabled,
               "schedd-1");
    ASSERT_NE(daemon, nullptr);
    RunResult r =
        c->runPeer("node1", cm_connect(*c, Port::NegotiatorStream, kNode1Address) + "send 22 kinds=2,3\nend\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("SendAllJobs: Job node3.19 of schedd node3 sent by node1 is dropped.", Ms(20000), cm));
    EXPECT_TRUE(log->waitFor(sentjobs::resync_done("node1"), Ms(20000), cm));
    ASSERT_TRUE(ends_ok(daemon));
    const std::string t = text();
    EXPECT_NE(t.find("SendAllJobs: Job node1.18: 1 steps filed"), std::string::npos);
    EXPECT_EQ(t.find("SendAllJobs: Job node3.19:"), std::string::npos);
    // An idle step reported removed ends as Removed too.
    ASSERT_NO_FATAL_FAILURE(report("JobRemoved kinds=2,3 step=node1.18.0 dispatch_time=0"));
    EXPECT_TRUE(log->waitFor("Idle(cur)->Removed(new)", Ms(20000), cm));
    EXPECT_TRUE(c->stop(cm).ok());
}

}  // namespace
