// The start order on real sockets and the job keys of the real
// Waveq_negotiator. In process: a central manager object starts a step and
// its JobStart goes through the machine queue to a test peer playing the
// schedule daemon, whose answer decides what becomes of the step. Out of
// process: steps that come back in JobNew after a restart of the central
// manager keep their keys, and (once negotiation runs) a submitted step is
// matched and its schedule daemon receives the start order.
#include <gtest/gtest.h>

#include <rpc/xdr.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "CmTestModel.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "SentJobs.h"
#include "core/cm.h"
#include "net/Auth.h"
#include "net/TransactionCodes.h"
#include "orders/JobStartCommand.h"
#include "records/Node.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;

// ---- in process -----------------------------------------------------------------

// The start order goes to a port of the test's choosing.
class PortCm : public cm {
public:
    int port = 0;
    bool queue_job_start(cmStep* s) override {
        MachineQueue::sendTo(kScheddAddress, port, WQ_STREAM_SOCKET, new JobStartCommand(s), s->schedd_machine);
        return true;
    }
};

// One central manager for the whole program: the machines are the
// process's and keep their run-class records of its classes.
PortCm& shared_daemon() {
    static PortCm* d = new PortCm;
    return *d;
}

class StartOrder : public ::testing::Test {
protected:
    void SetUp() override {
        cmModel::install(&daemon);
        cm::thecm = &daemon;
        ClusterSpec spec;
        spec.machine(kScheddMachine, kScheddAddress, "true");
        // The peer knows the machine the step runs on by its configuration.
        spec.machine("node2", "127.0.0.3");
        cluster_ = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(cluster_->ok()) << cluster_->error();
        WQ_START_MUNGE(*cluster_);
        wq::auth_set_munge_socket(String(cluster_->mungeSocket().c_str()));
        MachineQueue::setRetryBackoff(10, 40);
        daemon.port = cluster_->port(Port::ScheddStream);
    }
    void TearDown() override {
        MachineQueue::setRetryBackoff(1000, 60000);
        if (!step_) {
            cmModel::install(&cm_test_model());
            return;
        }
        // No order may be left on its way when the records go.
        wait_until([&] { return step_->display_ref() <= refs_; }, Ms(20000), "the order's end");
        daemon.update_queues.p();
        cm_test_unfile(daemon, step_);
        daemon.update_queues.v();
        cm_test_release(job_);
        if (m_) m_->clear(MACH_ASSIGNED);
        cmModel::install(&cm_test_model());
    }
    // One step of one machine, assigned to node2 and started.
    void start_one() {
        step_ = cm_test_step(job_, "node1", 900, 0, "carol", "crew", "small");
        step_->nodes().insert(new Node);
        ASSERT_TRUE(step_->initialize());
        const String id = step_->id();
        m_ = dynamic_cast<cmMachine*>(Machine::get_machine("node2"));
        m_->get_runclass(step_->class_rec);
        daemon.update_queues.p();
        daemon.global_steppath.do_enqueue(step_, &id);
        step_->schedd_machine->schedd_steppath.do_enqueue(step_, nullptr);
        daemon.add_to_user(step_);
        daemon.enqueue_step(step_);
        refs_ = step_->display_ref();
        Step::writeLock(step_, "test", __LINE__);
        m_->lock("test");
        Vector<cmMachine*> list;
        ASSERT_EQ(daemon.assign_step(m_, step_, &list), 1);
        m_->unlock("test");
        daemon.start_step(step_);
        Step::unlock(step_, "test", __LINE__);
        daemon.update_queues.v();
    }
    int state() {
        Step::readLock(step_, "test", __LINE__);
        const int s = step_->state();
        Step::unlock(step_, "test", __LINE__);
        return s;
    }
    std::string listen_script(const std::string& answer) {
        return cm_script(
            *cluster_, Port::ScheddStream,
            "expect-header 3 kinds=3,2\nread-body JobStart\nreply body Ack value=" + answer + "\nreply end\n");
    }

    PortCm& daemon = shared_daemon();
    std::unique_ptr<Cluster> cluster_;
    Job* job_ = nullptr;
    cmStep* step_ = nullptr;
    cmMachine* m_ = nullptr;
    int refs_ = 0;
};

TEST_F(StartOrder, AnAcceptedOrderCarriesTheMachineAndTheKeyAndMakesTheStepStarting) {
    Process* peer = start_listening_peer(*cluster_, listen_script("1"), "schedd");
    ASSERT_NE(peer, nullptr);
    start_one();
    ASSERT_TRUE(ends_ok(peer));
    const std::string out = peer->output();
    EXPECT_NE(out.find("body JobStart step=\"node1.900.0\""), std::string::npos) << out;
    // The step's machine travels with it (the peer, which keeps no machine
    // records, names what it drops).
    EXPECT_NE(peer->errors().find("Entry for unknown machine node2 dropped"), std::string::npos) << peer->errors();
    EXPECT_NE(out.find(" = " + std::to_string(step_->jobKey)), std::string::npos) << out;
    EXPECT_TRUE(wait_until([&] { return state() == Step::STARTING; }, Ms(20000), "Starting"));
    EXPECT_GE(step_->jobKey, 1);
}

TEST_F(StartOrder, ARefusedOrderPutsTheStepBackToIdleWithoutItsKey) {
    Process* peer = start_listening_peer(*cluster_, listen_script("0"), "schedd");
    ASSERT_NE(peer, nullptr);
    start_one();
    ASSERT_TRUE(ends_ok(peer));
    EXPECT_TRUE(wait_until([&] { return state() == Step::IDLE; }, Ms(20000), "Idle"));
    EXPECT_EQ(step_->jobKey, -1);
    EXPECT_EQ(step_->run_mach_count, 0);
}

TEST_F(StartOrder, AnOrderThatCannotBeDeliveredToADownScheduleDaemonIsGivenUp) {
    // Nobody listens, and the schedule daemon of node1 was never heard from.
    start_one();
    EXPECT_TRUE(wait_until([&] { return state() == Step::IDLE; }, Ms(20000), "Idle"));
    EXPECT_EQ(step_->jobKey, -1);
}

// ---- the real central manager -------------------------------------------------

constexpr const char* kCm = "cm1";
constexpr const char* kCmAddress = "127.0.0.4";
constexpr const char* kNode1Address = "127.0.0.5";

ClusterSpec cm_and_node() {
    ClusterSpec spec;
    spec.machine(kCm, kCmAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE D_MACHINE"}});
    spec.machine("node1", kNode1Address);
    spec.stanza("small", "class", {{"maxjobs", "2"}});
    return spec;
}

std::string to_hex(const char* p, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(p[i]));
        out += b;
    }
    return out;
}

// JobNew's body for job node1.<number> of two idle steps holding `key`, as
// a schedule daemon sends its steps again to a central manager that
// restarted.
std::string job_new_hex(int number, int key, int steps = 2, const char* requirements = "", int min = 1, int max = 1) {
    Job* job = new Job;
    job->get_ref("test");
    job->setScheddHost("node1");
    job->setSubmitHost("node1");
    job->setNumber(number);
    job->setQueueTime(1700000000);
    job->setCredential(new Credential("carol", 1000, "crew", 1000));
    for (int i = 0; i < steps; ++i) {
        Step* st = new Step;
        st->setNumber(i);
        st->stepVars().jobClass = "small";
        st->jobKey = key;
        auto* node = new Node;
        node->setRequirements(requirements);
        node->setInstances(min, max);
        if (max > 1) st->setMode(Step::PARALLEL);
        st->nodes().insert(node);
        job->addStep(st);
    }
    wq::JobNewBody body;
    body.job = job;
    std::vector<char> buf(1 << 20);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    std::string out;
    {
        WqStream s(&x);
        s.set_route_flag((2u << 28) | (3u << 24) | wq::TC_JobNew);
        wq::StreamBodyRoute r(s);
        if (body.route(r)) out = to_hex(buf.data(), xdr_getpos(&x));
    }
    xdr_destroy(&x);
    job->rel_ref("test");
    return out;
}

// The machine record of `name` (at `address`, with that load) as its
// daemon of kind `code` sends it.
std::string machine_record_script(const Cluster& c, int code, const char* name = "node1",
                                  const std::string& address = kNode1Address, double load = 0.0) {
    WqMachine* m = Machine::get_machine(name);
    // A start daemon that can take work: the server path lists only such.
    m->set_cpus(2);
    m->set_load_average(load);
    m->set_startd_state("Idle");
    m->set_startd_config_time(1000);
    wq::ScheddInfoBody info;
    EXPECT_EQ(info.set_machine(m, static_cast<unsigned>(code)), 1);
    const std::string record = to_hex(info.record.bytes, info.record.size);
    info.release();
    return "connect " + std::string(kCmAddress) + " " + std::to_string(c.port(Port::NegotiatorCollector)) +
           " from=" + address + "\nsend " + std::to_string(code) + "\nopaque-hex " + record + "\nend\neot\n";
}

// The peer playing node1's schedule daemon answers the resynchronisation
// its reset brings, holding no jobs.
std::string resync_answer() {
    return std::string(sentjobs::kNoJobsAnswer) + sentjobs::kQueueEnabled;
}

// node1's schedule daemon says it (re)started: it is up from then on.
std::string schedd_reset_script(const Cluster& c) {
    return "connect " + std::string(kCmAddress) + " " + std::to_string(c.port(Port::NegotiatorStream)) +
           " from=" + kNode1Address + "\nsend 22 kinds=2,3\nend\neot\n";
}

TEST(NegotiatorJobKeys, StepsThatComeBackAfterARestartKeepTheirKeys) {
    Cluster c(cm_and_node());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    const std::string script = "connect " + std::string(kCmAddress) + " " +
                               std::to_string(c.port(Port::NegotiatorStream)) + " from=" + kNode1Address +
                               "\nsend 7 kinds=2,3\nbytes-hex " + job_new_hex(5, 4242) +
                               "\nend\nexpect body Ack value=1\neot\n";
    LogWatch log(c.logPath(kCm, Daemon::Negotiator));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first start" : "after the restart");
        Process* cm = c.startAndWait(kCm, Daemon::Negotiator, &log, nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
        RunResult r = c.runPeer("node1", schedd_reset_script(c));
        ASSERT_TRUE(r.status.ok()) << r.describe();
        ASSERT_TRUE(log.waitFor("Schedd on machine node1 is up", Ms(20000), cm));
        r = c.runPeer("node1", script);
        ASSERT_TRUE(r.status.ok()) << r.describe();
        EXPECT_TRUE(log.waitFor("Job key 4242 was previously assigned to step node1.5.0.", Ms(20000), cm));
        EXPECT_TRUE(log.waitFor("Job key 4242 was previously assigned to step node1.5.1.", Ms(20000), cm));
        EXPECT_TRUE(log.waitFor("Job key 4242 is assigned to more than one step.", Ms(20000), cm));
        EXPECT_TRUE(log.waitFor("Duplicate count for job key 4242 is 2.", Ms(20000), cm));
        EXPECT_TRUE(c.stop(cm).ok());
    }
}

TEST(NegotiatorJobStart, AMatchedStepIsOrderedToStartOnItsMachineWithAKey) {
    Cluster c(cm_and_node());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kCm, Daemon::Negotiator));
    Process* cm = c.startAndWait(kCm, Daemon::Negotiator, &log, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    // node1 plays its schedule daemon (listening for the orders) and its
    // start daemon.
    const std::string orders = "listen " + std::string(kNode1Address) + " " +
                               std::to_string(c.port(Port::ScheddStream)) + "\n" + resync_answer() +
                               "expect-header 3 kinds=3,2\nread-body JobStart\nreply body Ack value=1\nreply end\n"
                               "expect-header 3 kinds=3,2\nread-body JobStart\nreply body Ack value=1\nreply end\n";
    Process* schedd = c.startPeer("node1", orders, "schedd");
    ASSERT_TRUE(peer_listening(schedd));
    RunResult r = c.runPeer("node1", machine_record_script(c, wq::TC_StartdInfo));
    ASSERT_TRUE(r.status.ok()) << r.describe();
    r = c.runPeer("node1", schedd_reset_script(c));
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(log.waitFor("Startd on machine node1 is up", Ms(20000), cm));
    ASSERT_TRUE(log.waitFor(sentjobs::resync_done("node1"), Ms(20000), cm));
    r = c.runPeer("node1", "connect " + std::string(kCmAddress) + " " + std::to_string(c.port(Port::NegotiatorStream)) +
                               " from=" + kNode1Address + "\nsend 7 kinds=2,3\nbytes-hex " + job_new_hex(6, -1) +
                               "\nend\nexpect body Ack value=1\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
    const std::string out = schedd->output();
    EXPECT_NE(out.find("body JobStart step=\"node1.6.0\""), std::string::npos) << out;
    EXPECT_NE(out.find("body JobStart step=\"node1.6.1\""), std::string::npos) << out;
    EXPECT_TRUE(log.waitFor("Received ack=1 from JOB_START for node1.6.0", Ms(20000), cm));
    // Each order carries its step's own key, and the two keys differ; the
    // machine travels with the order (the peer keeps no machine records).
    const std::string text = read_file(c.logPath(kCm, Daemon::Negotiator));
    std::vector<std::string> keys;
    for (const char* step : {"node1.6.0", "node1.6.1"}) {
        // "Job Key N assigned to step S." — the digits before the step's own text.
        const std::string tail = std::string(" assigned to step ") + step + ".";
        const size_t at = text.find(tail);
        ASSERT_NE(at, std::string::npos) << step;
        const size_t start = text.rfind("Job Key ", at);
        ASSERT_NE(start, std::string::npos) << step;
        const std::string key = text.substr(start + 8, at - start - 8);
        ASSERT_FALSE(key.empty()) << step;
        ASSERT_EQ(key.find_first_not_of("0123456789"), std::string::npos) << key;
        keys.push_back(key);
        EXPECT_NE(out.find(" = " + keys.back() + "\n"), std::string::npos) << out;
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(schedd->errors().find("Entry for unknown machine node1 dropped"), std::string::npos) << schedd->errors();
    EXPECT_TRUE(c.stop(cm).ok());
}

// The script of node1's schedule daemon that accepts one start order.
std::string one_order_script(const Cluster& c) {
    return "listen " + std::string(kNode1Address) + " " + std::to_string(c.port(Port::ScheddStream)) + "\n" +
           resync_answer() + "expect-header 3 kinds=3,2\nread-body JobStart\nreply body Ack value=1\nreply end\n";
}

// A start daemon reports and is up.
void report_startd(Cluster& c, LogWatch& log, Process* cm, const char* name, const char* address, double load) {
    RunResult r = c.runPeer(name, machine_record_script(c, wq::TC_StartdInfo, name, address, load));
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(log.waitFor(std::string("Startd on machine ") + name + " is up", Ms(20000), cm));
}

// node1's schedule daemon comes up and sends the job of JobNew body `hex`;
// with `answered`, once a peer has answered the resynchronisation.
void schedd_sends_job(Cluster& c, LogWatch& log, Process* cm, const std::string& hex, bool answered = true) {
    RunResult r = c.runPeer("node1", schedd_reset_script(c));
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(log.waitFor("Schedd on machine node1 is up", Ms(20000), cm));
    if (answered) {
        ASSERT_TRUE(log.waitFor(sentjobs::resync_done("node1"), Ms(20000), cm));
    }
    r = c.runPeer("node1", "connect " + std::string(kCmAddress) + " " + std::to_string(c.port(Port::NegotiatorStream)) +
                               " from=" + kNode1Address + "\nsend 7 kinds=2,3\nbytes-hex " + hex +
                               "\nend\nexpect body Ack value=1\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
}

// Three start daemons report with different loads (MACHPRIO is the default,
// 0 - LoadAvg); one step of node1's schedule daemon arrives and goes to the
// machine the case names. The cases differ only in data.
struct PlacementCase {
    const char* what;
    double loads[3];           // of node2, node3, node4
    const char* requirements;  // of the step's node
    const char* expected;      // the machine the step is started on
};

TEST(NegotiatorPlacement, AStepIsStartedOnTheMachineTheCycleChooses) {
    const PlacementCase cases[] = {
        {"the highest MACHPRIO wins", {0.5, 0.1, 2.0}, "", "node3"},
        {"the order follows the loads", {0.1, 0.5, 2.0}, "", "node2"},
        {"REQUIREMENTS naming one machine", {0.1, 0.5, 2.0}, "(Machine == \"node4\")", "node4"},
    };
    const char* names[] = {"node2", "node3", "node4"};
    const char* addresses[] = {"127.0.0.6", "127.0.0.7", "127.0.0.8"};
    for (const PlacementCase& k : cases) {
        SCOPED_TRACE(k.what);
        ClusterSpec spec = cm_and_node();
        for (int i = 0; i < 3; ++i) spec.machine(names[i], addresses[i]);
        Cluster c(spec);
        ASSERT_TRUE(c.ok()) << c.error();
        WQ_START_MUNGE(c);
        LogWatch log(c.logPath(kCm, Daemon::Negotiator));
        Process* cm = c.startAndWait(kCm, Daemon::Negotiator, &log, nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
        Process* schedd = c.startPeer("node1", one_order_script(c), "schedd");
        ASSERT_TRUE(peer_listening(schedd));
        for (int i = 0; i < 3; ++i)
            ASSERT_NO_FATAL_FAILURE(report_startd(c, log, cm, names[i], addresses[i], k.loads[i]));
        ASSERT_NO_FATAL_FAILURE(schedd_sends_job(c, log, cm, job_new_hex(7, -1, 1, k.requirements)));
        ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
        EXPECT_NE(schedd->output().find("body JobStart step=\"node1.7.0\""), std::string::npos) << schedd->output();
        const std::string text = read_file(c.logPath(kCm, Daemon::Negotiator));
        EXPECT_NE(text.find(std::string("Machine ") + k.expected + " assigned to step node1.7.0 as processor 1."),
                  std::string::npos);
        for (const char* other : names) {
            if (std::string(other) == k.expected) continue;
            EXPECT_EQ(text.find(std::string("Machine ") + other + " assigned to step node1.7.0"), std::string::npos)
                << other;
        }
        EXPECT_TRUE(c.stop(cm).ok());
    }
}

// A start daemon reports once and its machine takes a step; then it falls
// silent. After the machine update interval the central manager declares
// the machine down and tells the step's schedule daemon (MachineFailure).
TEST(NegotiatorMonitor, TheScheduleDaemonOfAStepOnAMachineThatStopsReportingIsTold) {
    ClusterSpec spec = cm_and_node();
    spec.machine("node2", "127.0.0.6");
    spec.set("MACHINE_UPDATE_INTERVAL", "2");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kCm, Daemon::Negotiator));
    Process* cm = c.startAndWait(kCm, Daemon::Negotiator, &log, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    const std::string orders = "listen " + std::string(kNode1Address) + " " +
                               std::to_string(c.port(Port::ScheddStream)) + "\n" + resync_answer() +
                               "expect-header 3 kinds=3,2\nread-body JobStart\nreply body Ack value=1\nreply end\n"
                               "expect-header 0\naccept\nexpect-header 2 kinds=3,2\nread-body MachineFailure\n";
    Process* schedd = c.startPeer("node1", orders, "schedd");
    ASSERT_TRUE(peer_listening(schedd));
    ASSERT_NO_FATAL_FAILURE(report_startd(c, log, cm, "node2", "127.0.0.6", 0.0));
    ASSERT_NO_FATAL_FAILURE(schedd_sends_job(c, log, cm, job_new_hex(8, -1, 1)));
    EXPECT_TRUE(log.waitFor("Received ack=1 from JOB_START for node1.8.0", Ms(20000), cm));
    // node1's schedule daemon keeps reporting, once for each monitoring
    // pass, so that only node2 goes down and the schedule daemon is told.
    bool told = false;
    for (int pass = 0; pass < 8 && !told; ++pass) {
        RunResult r = c.runPeer("node1", machine_record_script(c, wq::TC_ScheddInfo));
        ASSERT_TRUE(r.status.ok()) << r.describe();
        ASSERT_TRUE(log.waitFor("Entering Monitor Machines interval", Ms(20000), cm));
        told = !schedd->running();
    }
    ASSERT_TRUE(ends_ok(schedd, Ms(20000)));
    const std::string text = read_file(c.logPath(kCm, Daemon::Negotiator));
    EXPECT_NE(text.find("cm_machine node2 added to machine-down-candidate list"), std::string::npos);
    EXPECT_NE(text.find("cm_machine node2 down"), std::string::npos);
    EXPECT_EQ(text.find("cm_machine node1 down"), std::string::npos);
    const std::string out = schedd->output();
    EXPECT_NE(out.find("body MachineFailure step=\"node1.8.0\""), std::string::npos) << out;
    EXPECT_NE(out.find("node2"), std::string::npos) << out;
    EXPECT_TRUE(c.stop(cm).ok());
}

// A parallel step of min..max machines among `machines` start daemons.
struct ParallelCase {
    const char* what;
    int machines;
    int min, max;
    int started_with;  // machines in the start order; 0: not started
};

TEST(NegotiatorParallel, AParallelStepStartsOnlyWithEnoughMachines) {
    const ParallelCase cases[] = {
        {"both machines of two are assigned", 2, 2, 2, 2},
        {"one machine of two is not enough", 1, 2, 2, 0},
        {"the minimum met, nothing else to assign", 1, 1, 2, 1},
    };
    const char* names[] = {"node2", "node3"};
    const char* addresses[] = {"127.0.0.6", "127.0.0.7"};
    for (const ParallelCase& k : cases) {
        SCOPED_TRACE(k.what);
        ClusterSpec spec = cm_and_node();
        for (int i = 0; i < 2; ++i) spec.machine(names[i], addresses[i]);
        Cluster c(spec);
        ASSERT_TRUE(c.ok()) << c.error();
        WQ_START_MUNGE(c);
        LogWatch log(c.logPath(kCm, Daemon::Negotiator));
        Process* cm = c.startAndWait(kCm, Daemon::Negotiator, &log, nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
        Process* schedd = nullptr;
        if (k.started_with > 0) {
            schedd = c.startPeer("node1", one_order_script(c), "schedd");
            ASSERT_TRUE(peer_listening(schedd));
        }
        for (int i = 0; i < k.machines; ++i)
            ASSERT_NO_FATAL_FAILURE(report_startd(c, log, cm, names[i], addresses[i], 0.1 * i));
        ASSERT_NO_FATAL_FAILURE(
            schedd_sends_job(c, log, cm, job_new_hex(9, -1, 1, "", k.min, k.max), k.started_with > 0));
        ASSERT_TRUE(log.waitFor("Machine node2 assigned to step node1.9.0 as processor 1.", Ms(20000), cm));
        if (k.started_with > 0) {
            ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
            EXPECT_NE(schedd->output().find("body JobStart step=\"node1.9.0\""), std::string::npos);
            EXPECT_TRUE(log.waitFor("Received ack=1 from JOB_START for node1.9.0", Ms(20000), cm));
        } else {
            // Two more cycles pass and the step still waits for its second machine.
            ASSERT_TRUE(log.waitFor("Do_negotiations time = ", Ms(20000), cm));
            RunResult r = c.runPeer(names[0], machine_record_script(c, wq::TC_StartdInfo, names[0], addresses[0], 0.0));
            ASSERT_TRUE(r.status.ok()) << r.describe();
            ASSERT_TRUE(log.waitFor("Do_negotiations time = ", Ms(20000), cm));
        }
        const std::string text = read_file(c.logPath(kCm, Daemon::Negotiator));
        EXPECT_EQ(text.find("Sent JOB_START (3) for node1.9.0") != std::string::npos, k.started_with > 0);
        EXPECT_EQ(text.find("assigned to step node1.9.0 as processor 2.") != std::string::npos, k.started_with == 2);
        EXPECT_TRUE(c.stop(cm).ok());
    }
}

}  // namespace
