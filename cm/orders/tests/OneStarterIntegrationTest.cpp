// A machine of one starter, in the real Waveq_negotiator: the steps of one
// job, sent by a test peer playing their schedule daemon, start on it one
// at a time. Each start takes the machine's starter until the step's end
// gives it back; nothing in between (the step's start report, the start
// daemon's next machine report, even with a new configuration) frees it,
// whichever classes the steps are of.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Cluster.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "SentJobs.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Task.h"
#include "trans/BodiesSchedd.h"

namespace {

using namespace wqtest;

constexpr const char* kCm = "cm1";
constexpr const char* kCmAddress = "127.0.0.4";
constexpr const char* kSchedd = "node1";
constexpr const char* kScheddAt = "127.0.0.5";
constexpr const char* kExec = "node2";
constexpr const char* kExecAt = "127.0.0.6";
constexpr int kJob = 31;

ClusterSpec one_starter_cluster() {
    ClusterSpec spec;
    spec.machine(kCm, kCmAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE D_MACHINE"}});
    spec.machine(kSchedd, kScheddAt);
    spec.machine(kExec, kExecAt, "", {{"MAX_STARTERS", "1"}});
    spec.stanza("large", "class", {});
    spec.stanza("small", "class", {});
    return spec;
}

std::string step_id(int i) {
    return std::string(kSchedd) + "." + std::to_string(kJob) + "." + std::to_string(i);
}

// The job of node1's schedule daemon with one idle step per class named,
// each of one task on one machine, as the lines that send it in JobNew.
std::string job_lines(const std::vector<std::string>& classes) {
    std::vector<sentjobs::StepSpec> steps;
    for (size_t i = 0; i < classes.size(); ++i)
        steps.push_back(sentjobs::StepSpec().numbered(static_cast<int>(i)).of_class(classes[i]));
    Job* job = sentjobs::make_job(kSchedd, kJob, "carol", "crew", steps);
    for (int i = 0; i < job->stepCount(); ++i) {
        auto* node = new Node;
        auto* task = new Task;
        task->setNumTasks(1);
        node->addTask(task);
        job->step(i)->nodes().insert(node);
    }
    const std::string lines = sentjobs::send_job_lines(job);
    job->rel_ref(nullptr);
    return lines;
}

// node2's start daemon reports: one starter, two CPUs, idle, with its
// configuration of time `config`.
std::string startd_report(const Cluster& c, int config) {
    WqMachine* m = Machine::get_machine(kExec);
    m->set_cpus(2);
    m->set_max_starters(1);
    m->set_load_average(0.0);
    m->set_startd_state("Idle");
    m->set_startd_config_time(config);
    wq::ScheddInfoBody info;
    EXPECT_EQ(info.set_machine(m, static_cast<unsigned>(wq::TC_StartdInfo)), 1);
    const std::string record =
        sentjobs::hex(std::vector<uint8_t>(info.record.bytes, info.record.bytes + info.record.size));
    info.release();
    return "connect " + std::string(kCmAddress) + " " + std::to_string(c.port(Port::NegotiatorCollector)) +
           " from=" + kExecAt + "\nsend " + std::to_string(wq::TC_StartdInfo) + "\nopaque-hex " + record +
           "\nend\neot\n";
}

// node1's schedule daemon, listening for the orders on a connection of
// their own: the resynchronisation its reset brings (it holds no jobs), or
// one start order, accepted. Nothing else may follow on that connection
// before the central manager's queue ends it, which it does once it has
// had nothing to send for a while.
std::string schedd_script(const Cluster& c, const std::string& orders) {
    return "listen " + std::string(kScheddAt) + " " + std::to_string(c.port(Port::ScheddStream)) + "\n" + orders +
           "expect-header 0\n";
}
std::string resync_orders() {
    return std::string(sentjobs::kNoJobsAnswer) + sentjobs::kQueueEnabled;
}
std::string start_order(int i) {
    return "expect-header 3 kinds=3,2\nexpect-body JobStart step=" + step_id(i) +
           "\nreply body Ack value=1\nreply end\n";
}

class OneStarter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(c.ok()) << c.error();
        WQ_START_MUNGE(c);
        cm = c.startAndWait(kCm, Daemon::Negotiator, &log, nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
    }
    void TearDown() override {
        if (cm && cm->running()) {
            EXPECT_TRUE(c.stop(cm).ok());
        }
    }
    std::string cm_log() { return read_file(c.logPath(kCm, Daemon::Negotiator)); }
    ::testing::AssertionResult saw(const std::string& text) { return log.waitFor(text, Ms(20000), cm); }
    // node1 sends `lines` to the central manager's stream port.
    ::testing::AssertionResult schedd_sends(const std::string& lines) {
        RunResult r = c.runPeer(kSchedd, "connect " + std::string(kCmAddress) + " " +
                                             std::to_string(c.port(Port::NegotiatorStream)) + " from=" + kScheddAt +
                                             "\n" + lines + "eot\n");
        if (!r.status.ok()) return ::testing::AssertionFailure() << r.describe();
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult startd_reports(int config) {
        RunResult r = c.runPeer(kExec, startd_report(c, config));
        if (!r.status.ok()) return ::testing::AssertionFailure() << r.describe();
        return ::testing::AssertionSuccess();
    }
    // The dispatch time the central manager gave step `i`, as it logged it.
    std::string dispatch_time(int i) {
        const std::string text = cm_log();
        const std::string head = "step " + step_id(i) + " dispatch time is ";
        const size_t at = text.rfind(head);
        if (at == std::string::npos) return "0";
        return std::to_string(std::atol(text.c_str() + at + head.size()));
    }
    std::string report_lines(const char* name, int i, const char* extra = "") {
        return std::string("send ") + name + " kinds=2,3 step=" + step_id(i) + " dispatch_time=" + dispatch_time(i) +
               extra + "\nend\nexpect body Ack value=1\nnext\n";
    }
    // A whole cycle runs after the line `request`: the report that logs it
    // holds "serverpath" for reading, which a cycle holds for writing
    // before it counts the servers.
    ::testing::AssertionResult a_cycle_passes(const std::string& request) {
        if (auto ok = saw(request); !ok) return ok;
        if (auto ok = saw("Count of available servers is "); !ok) return ok;
        return saw("Do_negotiations time = ");
    }

    // The job of one step per class named (in step order) on the machine.
    void run_job(const std::vector<std::string>& classes);

    Cluster c{one_starter_cluster()};
    LogWatch log{c.logPath(kCm, Daemon::Negotiator)};
    Process* cm = nullptr;
};

// Each step is ordered to start only once the one before it has ended;
// until then cycles pass, the step starts running and the start daemon
// reports again (with a new configuration), and the machine stays busy.
void OneStarter::run_job(const std::vector<std::string>& classes) {
    Process* schedd = c.startPeer(kSchedd, schedd_script(c, resync_orders()), "resync");
    ASSERT_TRUE(peer_listening(schedd));
    ASSERT_TRUE(startd_reports(1000));
    ASSERT_TRUE(saw(std::string("Startd on machine ") + kExec + " is up"));
    ASSERT_TRUE(schedd_sends("send 22 kinds=2,3\nend\n"));
    ASSERT_TRUE(saw(std::string("Schedd on machine ") + kSchedd + " is up"));
    ASSERT_TRUE(saw(sentjobs::resync_done(kSchedd)));
    ASSERT_TRUE(ends_ok(schedd));
    const int n = static_cast<int>(classes.size());
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE("step " + step_id(i));
        schedd = c.startPeer(kSchedd, schedd_script(c, start_order(i)), "start" + std::to_string(i));
        ASSERT_TRUE(peer_listening(schedd));
        if (i == 0) {
            ASSERT_TRUE(schedd_sends(job_lines(classes)));
        } else {
            ASSERT_TRUE(schedd_sends(report_lines("JobCompleted", i - 1, " completion=0")));
        }
        ASSERT_TRUE(saw("Received ack=1 from JOB_START for " + step_id(i)));
        ASSERT_TRUE(schedd_sends(report_lines("JobStarted", i)));
        ASSERT_TRUE(saw("Step " + step_id(i) + " enqueued RUNNING"));
        ASSERT_TRUE(startd_reports(1001 + i));
        ASSERT_TRUE(saw(std::string("Updating initiators for ") + kExec));
        ASSERT_TRUE(a_cycle_passes("StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE"));
        // The machine's one starter is taken: no other step was placed, and
        // no other order came.
        const std::string text = cm_log();
        for (int j = i + 1; j < n; ++j)
            EXPECT_EQ(text.find("assigned to step " + step_id(j)), std::string::npos) << step_id(j);
        ASSERT_TRUE(ends_ok(schedd));
    }
    ASSERT_TRUE(schedd_sends(report_lines("JobCompleted", n - 1, " completion=0")));
    ASSERT_TRUE(saw("Step " + step_id(n - 1) + " enqueued COMPLETED"));
}

TEST_F(OneStarter, StepsOfOneAndOfTwoClassesStartOneAfterTheOther) {
    // The second step is of the first one's class, the third of another.
    run_job({"small", "small", "large"});
}

}  // namespace
