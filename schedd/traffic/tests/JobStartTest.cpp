// The central manager's start order in-process: the test plays the central
// manager over a socket pair and stands in for the start daemons' queues.
// An Idle step takes the order's machines, goes Pending, is answered 1 and
// gets one start order per machine, in machine order and after the answer;
// unknown, busy, corrupt and drained cases are refused with -1 and what the
// central manager is told. The order a start daemon receives is the step's
// job cut down to that machine, and its answer decides the step there.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "config/ConfigSnapshot.h"
#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddStep.h"
#include "fwork/NetProcess.h"
#include "model/Element.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/Task.h"
#include "store/JobQueue.h"
#include "traffic/JobStartTransactions.h"
#include "trans/BodiesSchedd.h"
#include "trans/CommandDriver.h"
#include "xdr/WqStream.h"

namespace {

// What the daemon queued to the start daemons, in order, with the
// acknowledgement count the central manager had read by then.
struct Queued {
    int code;
    std::string machine;
    int index;
};
std::vector<Queued>* g_queued = nullptr;
std::vector<OutboundTransAction*>* g_orders = nullptr;
// The central manager's end of the socket pair, and whether every order
// was queued after the acknowledgement had been written to it.
int g_cmFd = -1;
bool g_afterAck = true;

int capture(OutboundTransAction* t, WqMachine* m) {
    auto* js = dynamic_cast<JobStartOutboundTransaction*>(t);
    int waiting = 0;
    if (g_cmFd >= 0 && (::ioctl(g_cmFd, FIONREAD, &waiting) != 0 || waiting == 0)) g_afterAck = false;
    g_queued->push_back({t->code(), m ? m->name().c_str() : "", js ? js->machineIndex() : -1});
    t->get_ref(nullptr);
    g_orders->push_back(t);
    return 1;
}

class JobStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wqjobstart.XXXXXX";
        const char* d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        spool = d;
        ConfigErrors errors;
        // No central manager port: what the daemon reports is given up at
        // once instead of being retried past the test's end.
        auto snap = ConfigSnapshot::fromText("NEGOTIATOR_STREAM_PORT = 0\nNEGOTIATOR_COLLECTOR_PORT = 0\n", kAdmin,
                                             ReadOptions{}, errors);
        ASSERT_NE(snap, nullptr);
        ConfigStore::global().install(std::move(snap));
        daemon.setSpoolDirectory(String(spool.c_str()));
        ASSERT_TRUE(daemon.createJobQueue().empty());
        g_queued = &queued;
        g_orders = &orders;
        daemon.startdQueueOverride = &capture;
    }
    void TearDown() override {
        // A forced transition the orders started runs on its own thread:
        // it ends before what it works on goes.
        for (int i = 0; i < 1000 && daemon.lifeThreadCount() > 0; ++i) usleep(10000);
        for (OutboundTransAction* t : orders) t->rel_ref(nullptr);
        g_queued = nullptr;
        g_orders = nullptr;
        std::filesystem::remove_all(spool);
    }

    static constexpr const char* kAdmin =
        "cm1: type = machine\n\tcentral_manager = true\n"
        "cm2: type = machine\n\tcentral_manager = alternate\n"
        "node2: type = machine\nnode3: type = machine\nnode4: type = machine\n";

    // A stored and filed job of one step in `state`.
    KxJob* newJob(int number, int state = Step::IDLE, int jobType = Job::BATCH) {
        auto* kx = static_cast<KxJob*>(KxJob::createKxJob());
        kx->setScheddHost("host.js");
        kx->setNumber(number);
        kx->setName("js");
        kx->setJobType(jobType);
        kx->setQueueKey(number);
        auto* s = new Step;
        s->setNumber(0);
        s->setState(state);
        kx->addStep(s);
        EXPECT_GE(daemon.jobQueueStore()->store(*kx, 1), 0);
        EXPECT_EQ(daemon.insertJob(kx, 0), 0);
        return kx;
    }

    // The central manager's side: the order for `id` naming `machines`,
    // then the acknowledgement it reads (-99: none came).
    // `nodes`: the machines of each node of the order, as a central manager
    // assigns them (none: the order carries no node).
    int order(const std::string& id, const std::vector<std::string>& machines, int dispatch = 1700000300,
              bool garbage = false, const std::vector<std::vector<std::string>>& nodes = {}) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        auto server = std::make_unique<WqStream>(new Socket(sv[0], Socket::kUnixStream));
        WqStream client(new Socket(sv[1], Socket::kUnixStream));
        int ack = -99;
        g_cmFd = sv[1];
        g_afterAck = true;
        std::thread cm([&] {
            Step* st = Step::_allocFcn();
            st->get_ref(nullptr);
            for (const std::string& m : machines) st->addMachine(Machine::get_machine(m.c_str()));
            for (const std::vector<std::string>& on : nodes) {
                auto* n = new Node;
                for (const std::string& m : on) n->addMachine(Machine::get_machine(m.c_str()));
                st->addNode(n);
            }
            st->dispatchTime = dispatch;
            wq::JobStartBody body;
            body.step = id.c_str();
            body.step_record = st;
            {
                StreamRoute stamp(client, KxDaemon::kJobStartRouteFlag);
                if (garbage) {
                    client.encode();
                    String text(id.c_str());
                    client.route(text);
                    int junk = 0x7fff0001;
                    client.route(junk);
                    client.endofrecord(true);
                } else {
                    wq::encode_body(client, body);
                }
            }
            body.step_record = nullptr;
            st->rel_ref(nullptr);
            wq::AckBody a(-99);
            // The daemon queues its orders before this side reads.
            while (!done.load()) std::this_thread::yield();
            if (wq::decode_body(client, a)) ack = a.value;
        });
        daemon.jobStartCommand(*server);
        done = true;
        server.reset();
        cm.join();
        done = false;
        g_cmFd = -1;
        return ack;
    }

    int stepState(Step* s) {
        ScheddStep* ss = daemon.findStep(s, "test");
        int st = ss ? ss->getStep()->state() : -1;
        if (ss) ss->rel_stepRef("test");
        return st;
    }

    KxDaemon daemon;
    std::string spool;
    std::vector<Queued> queued;
    std::vector<OutboundTransAction*> orders;
    std::atomic<bool> done{false};
};

TEST_F(JobStartTest, AnIdleStepGoesPendingAndEachMachineGetsItsOrderAfterTheAnswer) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    KxJob* kx = newJob(1);
    Step* st = kx->step(0);
    const std::string id = st->id().c_str();
    EXPECT_EQ(order(id, {"node2", "node3", "node4"}), 1);
    // The answer was written before anything was queued to a start daemon.
    EXPECT_TRUE(g_afterAck);
    ASSERT_EQ(queued.size(), 3u);
    const char* names[] = {"node2", "node3", "node4"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(queued[i].code, wq::TC_JobStart) << i;
        EXPECT_EQ(queued[i].machine, names[i]) << i;
        EXPECT_EQ(queued[i].index, i) << i;
    }
    ScheddStep* ss = daemon.findStep(st, "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(st->state(), Step::PENDING);
    EXPECT_EQ(st->machineCount(), 3);
    EXPECT_EQ(st->dispatchTime, 1700000300);
    ASSERT_EQ(ss->machineCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(ss->machineOrdersAt(i) & ScheddStep::ORDER_START_QUEUED, 0u) << i;
        Status* status = st->statusOf(ss->machineAt(i));
        ASSERT_NE(status, nullptr) << i;
        EXPECT_EQ(status->state(), Status::START_ACCEPTED) << i;
    }
    ss->rel_stepRef("test");
    EXPECT_EQ(daemon.pendingSteps, 1);
    EXPECT_EQ(daemon.idleSteps, 0);
    // Stored as Pending with its machines.
    Job* stored = daemon.jobQueueStore()->fetch(kx->id());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->step(0)->state(), Step::PENDING);
    EXPECT_EQ(stored->step(0)->machineCount(), 3);
    stored->get_ref(nullptr);
    stored->rel_ref(nullptr);
    EXPECT_EQ(log.count("JOB_START: Step " + id + " on (3) servers:"), 1);
    EXPECT_EQ(log.count("JOB_START: Step " + id + " was dispatched at "), 1);
}

struct Refused {
    const char* name;
    int state;  // -1: the step is not known
    std::vector<std::string> machines;
    int drain;
    const char* line;
    int rejects;  // JobRejected reports to the central manager
    int jobType = Job::BATCH;
};

class JobStartRefusalTest : public JobStartTest, public ::testing::WithParamInterface<Refused> {};

// Each is answered -1, no start order is queued and the step keeps its
// state and machines; the central manager is told what the case calls for.
TEST_P(JobStartRefusalTest, IsAnsweredMinusOneAndQueuesNoStart) {
    const Refused c = GetParam();
    KxJob* kx = newJob(2, c.state < 0 ? Step::IDLE : c.state, c.jobType);
    daemon.setDrainState(c.drain);
    std::string id = c.state < 0 ? "host.js.99.0" : kx->step(0)->id().c_str();
    LogCapture log(D_ALWAYS | D_SCHEDD);
    const int rejectedBefore = daemon.stepCounters().rejectedReports;
    EXPECT_EQ(order(id, c.machines), -1);
    EXPECT_EQ(daemon.stepCounters().rejectedReports - rejectedBefore, c.rejects);
    if (c.state < 0) {
        EXPECT_EQ(log.count("JobStatusOutboundTransAction instantiated with STRING step id = host.js.99.0."), 1);
    }
    if (c.state > 0) {
        EXPECT_EQ(log.count("JOB_START:  ScheddReset is being sent to CM."), 1);
    }
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(stepState(kx->step(0)), c.state < 0 ? Step::IDLE : c.state);
    EXPECT_EQ(kx->step(0)->machineCount(), c.line && std::string(c.line).find("drained") != std::string::npos ? 1 : 0);
    EXPECT_EQ(log.count(c.line), 1) << c.name;
    daemon.setDrainState(0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobStartRefusalTest,
    ::testing::Values(
        Refused{"UnknownStep", -1, {"node2"}, 0, "JOB_START:  Step host.js.99.0 cannot be found in Schedd.", 0},
        Refused{"PendingStep", Step::PENDING, {"node2"}, 0, "whose state is Pending.", 0},
        Refused{"RunningStep", Step::RUNNING, {"node2"}, 0, "whose state is Running.", 0},
        Refused{"UnconfiguredMachine",
                Step::IDLE,
                {"node2", "stranger.example.com"},
                0,
                "machine list is corrupted: machine stranger.example.com is not a configured machine.",
                1},
        Refused{"InteractiveOnAnUnconfiguredMachine",
                Step::IDLE,
                {"stranger.example.com"},
                0,
                "machine list is corrupted: machine stranger.example.com is not a configured machine.",
                1,
                Job::INTERACTIVE_JOB},
        Refused{"NoMachine", Step::IDLE, {}, 0, "machine list is corrupted: it names no machine.", 1},
        Refused{"Drained", Step::IDLE, {"node2"}, 1, "rejected. Schedd flushed or drained.", 1},
        Refused{"Flushing", Step::IDLE, {"node2"}, 4, "rejected. Schedd flushed or drained.", 1}),
    [](const ::testing::TestParamInfo<Refused>& i) { return std::string(i.param.name); });

TEST_F(JobStartTest, AnUnreadableStepGetsNoAnswer) {
    LogCapture log(D_ALWAYS);
    KxJob* kx = newJob(3);
    EXPECT_EQ(order(kx->step(0)->id().c_str(), {"node2"}, 0, true), -99);
    EXPECT_EQ(log.count("JOB_START: Cannot receive step from CM."), 1);
    EXPECT_EQ(stepState(kx->step(0)), Step::IDLE);
    EXPECT_TRUE(queued.empty());
}

TEST_F(JobStartTest, AZeroDispatchTimeIsLoggedAsUnknown) {
    LogCapture log(D_ALWAYS);
    KxJob* kx = newJob(4);
    EXPECT_EQ(order(kx->step(0)->id().c_str(), {"node2"}, 0), 1);
    EXPECT_EQ(log.count("was dispatched at UNKNOWN."), 1);
}

TEST_F(JobStartTest, ASecondOrderForTheSameStepIsRefused) {
    KxJob* kx = newJob(5);
    const std::string id = kx->step(0)->id().c_str();
    EXPECT_EQ(order(id, {"node2"}), 1);
    EXPECT_EQ(order(id, {"node3"}), -1);
    EXPECT_EQ(queued.size(), 1u);
    EXPECT_EQ(kx->step(0)->machineCount(), 1);
}

// A parallel step of one node (a master task and a task of two per node
// instance) placed on three machines: every task instance is named with its
// machine, numbered across the step, the master's on the first machine; a
// second start names them anew.
TEST_F(JobStartTest, AParallelStepsTaskInstancesAreNamedWithTheirMachines) {
    KxJob* kx = newJob(6);
    Step* st = kx->step(0);
    st->setMode(Step::PARALLEL);
    auto* node = new Node;
    auto* master = new Task;
    master->setParallelType(Task::MASTER);
    auto* task = new Task;
    task->setParallelType(Task::PARALLEL);
    task->setNumTasks(2);
    node->addTask(master);
    node->addTask(task);
    st->addNode(node);
    const std::string id = st->id().c_str();
    const std::vector<std::string> three = {"node2", "node3", "node4"};
    EXPECT_EQ(order(id, three, 1700000300, false, {three}), 1);
    ASSERT_EQ(task->instances().size(), 6);
    const char* machines[] = {"node2", "node2", "node3", "node3", "node4", "node4"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(task->instances()[i]->taskId(), i) << i;
        EXPECT_STREQ(task->instances()[i]->machineName().c_str(), machines[i]) << i;
    }
    ASSERT_EQ(master->instances().size(), 1);
    EXPECT_EQ(master->instances()[0]->taskId(), -1);
    EXPECT_STREQ(master->instances()[0]->machineName().c_str(), "node2");
    ScheddStep* ss = daemon.findStep(st, "test");
    ASSERT_NE(ss, nullptr);
    ASSERT_NE(ss->getPrimaryMachine(), nullptr);
    EXPECT_STREQ(ss->getPrimaryMachine()->name().c_str(), "node2");
    ss->rel_stepRef("test");

    // Started again on two machines: the instances follow.
    Step again;
    again.setMode(Step::PARALLEL);
    auto* n2 = new Node;
    auto* t2 = new Task;
    t2->setNumTasks(1);
    n2->addTask(t2);
    again.addNode(n2);
    Step order2;
    order2.addMachine(Machine::get_machine("node3"));
    order2.addMachine(Machine::get_machine("node4"));
    auto* on = new Node;
    on->addMachine(Machine::get_machine("node3"));
    on->addMachine(Machine::get_machine("node4"));
    order2.addNode(on);
    KxDaemon::takeMachineAssignment(&again, &order2);
    KxDaemon::takeMachineAssignment(&again, &order2);
    ASSERT_EQ(t2->instances().size(), 2);
    EXPECT_STREQ(t2->instances()[1]->machineName().c_str(), "node4");
}

// ---- the order a start daemon receives -----------------------------------------

constexpr int kNoAnswer = -99;

// A job of two steps; the first has three nodes: "a" on node2, "b" on
// node3, "ab" on both, which holds the master task and a slave task.
KxJob* nodesJob(KxDaemon& d) {
    auto* kx = static_cast<KxJob*>(KxJob::createKxJob());
    kx->setScheddHost("host.js");
    kx->setNumber(7);
    kx->setName("js");
    kx->setQueueKey(7);
    for (int i = 0; i < 2; ++i) {
        auto* s = new Step;
        s->setNumber(i);
        kx->addStep(s);
    }
    Step* s = kx->step(0);
    auto node = [&](const char* name, std::vector<const char*> machines, std::vector<int> tasks) {
        auto* n = new Node;
        n->setName(name);
        for (const char* m : machines) n->addMachine(Machine::get_machine(m));
        for (int type : tasks) {
            auto* task = new Task;
            task->setParallelType(type);
            n->addTask(task);
        }
        s->addNode(n);
    };
    node("a", {"node2"}, {Task::PARALLEL});
    node("b", {"node3"}, {Task::PARALLEL});
    node("ab", {"node2", "node3"}, {Task::MASTER, Task::PARALLEL});
    EXPECT_GE(d.jobQueueStore()->store(*kx, 1), 0);
    EXPECT_EQ(d.insertJob(kx, 0), 0);
    return kx;
}

class StartdSideTest : public JobStartTest {
protected:
    void TearDown() override {
        wq::free_body(received);
        JobStartTest::TearDown();
    }
    // Runs `tx` against a start daemon's end that reads the job under the
    // order's route flag and then answers `answer` (kNoAnswer: closes).
    void exchange(JobStartOutboundTransaction* tx, int answer) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        WqStream to(new Socket(sv[0], Socket::kUnixStream));
        auto startd = std::make_unique<WqStream>(new Socket(sv[1], Socket::kUnixStream));
        std::thread peer([&] {
            {
                StreamRoute stamp(*startd, JobStartOutboundTransaction::kRouteFlag);
                read = wq::decode_body(*startd, received) && startd->skiprecord();
            }
            if (read && answer != kNoAnswer) {
                wq::AckBody ack(answer);
                wq::encode_body(*startd, ack);
            }
            startd.reset();
        });
        tx->setStream(&to);
        tx->setStatus(1);
        tx->do_command();
        peer.join();
    }
    Job* job() { return dynamic_cast<Job*>(received.job); }

    wq::StartdJobStartBody received;
    bool read = false;
};

struct Cut {
    int index;
    const char* machine;
    std::vector<std::string> nodes;  // the nodes sent, in order
    int sharedTasks;                 // the tasks of node "ab" sent
    bool master;
};

class StartdCutTest : public StartdSideTest, public ::testing::WithParamInterface<Cut> {};

// Each start daemon receives the job with the started step alone, its own
// machine (with its status) and no other, the nodes it takes part in (each
// with its own usage only), and the master task only on the first machine.
TEST_P(StartdCutTest, TheStartDaemonReceivesOnlyWhatItsMachineNeeds) {
    const Cut c = GetParam();
    LogCapture log(D_ALWAYS | D_SCHEDD | D_FULLDEBUG);
    KxJob* kx = nodesJob(daemon);
    const std::string id = kx->step(0)->id().c_str();
    // The stored assignment is stale: the order's own replaces it.
    Step* own = kx->step(0);
    own->nodes()[0]->machines().destroy();
    own->nodes()[0]->addMachine(Machine::get_machine("node3"));
    ASSERT_EQ(order(id, {"node2", "node3"}, 1700000300, false, {{"node2"}, {"node3"}, {"node2", "node3"}}), 1);
    ASSERT_EQ(orders.size(), 2u);
    auto* tx = static_cast<JobStartOutboundTransaction*>(orders[c.index]);
    exchange(tx, 1);
    ASSERT_TRUE(read);
    EXPECT_NE(tx->status(), 0);

    Job* got = job();
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->scheddHost().c_str(), "host.js");
    ASSERT_EQ(got->stepCount(), 1);
    Step* st = got->step(0);
    EXPECT_STREQ(st->id().c_str(), id.c_str());
    EXPECT_EQ(st->dispatchTime, 1700000300);
    ASSERT_EQ(st->machineCount(), 1);
    EXPECT_STREQ(st->getFirstMachine()->name().c_str(), c.machine);
    EXPECT_NE(st->statusOf(Machine::get_machine(c.machine)), nullptr);
    std::vector<std::string> nodes;
    Node* shared = nullptr;
    for (int i = 0; i < st->nodeCount(); ++i) {
        Node* n = st->nodes()[i];
        nodes.push_back(n->name().c_str());
        if (n->name() == "ab") shared = n;
        ASSERT_EQ(n->machineCount(), 1) << n->name().c_str();
        EXPECT_NE(n->usageOf(Machine::get_machine(c.machine)), nullptr) << n->name().c_str();
    }
    EXPECT_EQ(nodes, c.nodes);
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(shared->taskCount(), c.sharedTasks);
    EXPECT_EQ(shared->tasks()[0]->isMaster(), c.master);

    // Sent: that machine's order is no longer queued, the other's still is.
    ScheddStep* ss = daemon.findStep(kx->step(0), "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->machineOrdersAt(c.index) & ScheddStep::ORDER_START_QUEUED, 0u);
    EXPECT_NE(ss->machineOrdersAt(1 - c.index) & ScheddStep::ORDER_START_QUEUED, 0u);
    ss->rel_stepRef("test");

    const std::string m = c.machine;
    EXPECT_EQ(log.count("JOB_START: Sending step " + id + " (dispatched at "), 1);
    EXPECT_EQ(log.count(") to Startd on " + m + "."), 1);
    EXPECT_EQ(log.count("JOB_START: Sending step " + id + " to Startd " + m + "."), 1);
    for (const std::string& n : c.nodes)
        EXPECT_EQ(log.count("JOB_START: Step " + id + " sending node " + n + " to Startd on " + m + "."), 1) << n;
    EXPECT_EQ(log.count("JOB_START: Step " + id + " sending the Master task to Startd on " + m + "."),
              c.master ? 1 : 0);
    EXPECT_EQ(log.count("JOB_START: Step " + id + " sending the slave task to Startd on " + m + "."), 2);
    EXPECT_EQ(log.count("JOB_START: Start daemon on " + m + " answered 1 for step " + id + "."), 1);
    EXPECT_EQ(log.count("JOB_START: Rejecting step"), 0);
}

INSTANTIATE_TEST_SUITE_P(Machines, StartdCutTest,
                         ::testing::Values(Cut{0, "node2", {"a", "ab"}, 2, true},
                                           Cut{1, "node3", {"b", "ab"}, 1, false}),
                         [](const ::testing::TestParamInfo<Cut>& i) { return std::string(i.param.machine); });

struct Answered {
    const char* name;
    int answer;
    bool status;  // the exchange completed
    std::vector<std::string> lines;
    bool rejected;
};

class StartdAnswerTest : public StartdSideTest, public ::testing::WithParamInterface<Answered> {};

// 1 and 2 are accepted; 0 and -1 reject the step on that machine; no answer
// leaves the order failed, for the queue to send again.
TEST_P(StartdAnswerTest, TheAnswerDecidesTheStepOnThatMachine) {
    const Answered c = GetParam();
    LogCapture log(D_ALWAYS | D_SCHEDD | D_FULLDEBUG);
    KxJob* kx = newJob(8);
    const std::string id = kx->step(0)->id().c_str();
    ASSERT_EQ(order(id, {"node3"}), 1);
    ASSERT_EQ(orders.size(), 1u);
    auto* tx = static_cast<JobStartOutboundTransaction*>(orders[0]);
    exchange(tx, c.answer);
    ASSERT_TRUE(read);
    EXPECT_EQ(tx->status() != 0, c.status);
    for (std::string line : c.lines) {
        for (auto at = line.find("ID"); at != std::string::npos; at = line.find("ID")) line.replace(at, 2, id);
        EXPECT_EQ(log.count(line), 1) << line;
    }
    EXPECT_EQ(log.count("JOB_START: Rejecting step " + id + "."), c.rejected ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StartdAnswerTest,
    ::testing::Values(
        Answered{"Accepted", 1, true, {"JOB_START: Start daemon on node3 answered 1 for step ID."}, false},
        Answered{"Ignored", 2, true, {"JOB_START: Start daemon on node3 answered 2 for step ID."}, false},
        Answered{"CannotStart", 0, true, {"JOB_START: Startd on node3 is unable to start job step ID.."}, true},
        Answered{"AlreadyDispatched", -1, true, {"JOB_START: Step ID was already dispatched on node3.."}, true},
        Answered{"NoAnswer", kNoAnswer, false, {"JOB_START: Step ID cannot receive ack from Startd on node3."}, false}),
    [](const ::testing::TestParamInfo<Answered>& i) { return std::string(i.param.name); });

// Three failed sends are sent again; the fourth gives the machine up.
TEST_F(StartdSideTest, AFourthFailedSendRejectsTheStepOnThatMachine) {
    LogCapture log(D_ALWAYS);
    KxJob* kx = newJob(9);
    const std::string id = kx->step(0)->id().c_str();
    ASSERT_EQ(order(id, {"node3"}), 1);
    auto* tx = static_cast<JobStartOutboundTransaction*>(orders[0]);
    for (int i = 0; i < JobStartOutboundTransaction::kRetryLimit; ++i)
        EXPECT_EQ(tx->reInit(0), OutboundTransAction::REINIT_RESEND) << i;
    EXPECT_EQ(log.count("JOB_START: Rejecting step"), 0);
    EXPECT_EQ(tx->reInit(0), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(log.count("JOB_START: Step " + id + " failed to send job to Startd on node3 4 times."), 1);
    EXPECT_EQ(log.count("JOB_START: Rejecting step " + id + "."), 1);
}

// The master names the central manager that runs now (67): only a machine
// the configuration names central manager or alternate is taken, and from
// then on only its orders pass.
TEST_F(JobStartTest, OnlyAConfiguredCentralManagerCanBeNamedTheNewOne) {
    daemon.registerCommands();
    const CommandTableEntry* start = daemon.commandTable()->lookup(wq::TC_JobStart);
    ASSERT_NE(start, nullptr);
    PeerIdentity root;
    root.authenticated = true;
    root.uid = 0;
    WqMachine* cm1 = Machine::get_machine("cm1");
    WqMachine* cm2 = Machine::get_machine("cm2");
    WqMachine* node2 = Machine::get_machine("node2");
    auto admits = [&](WqMachine* m) {
        return daemon.admitSender(*start, wq::TC_JobStart, &root, m, "x", "Transaction");
    };
    EXPECT_TRUE(admits(cm1));
    EXPECT_FALSE(admits(cm2));

    LogCapture log(D_ALWAYS);
    for (const char* name : {"node2", "stranger.example.com", ""}) {
        EXPECT_FALSE(daemon.takeNewCentralManager(name)) << name;
        EXPECT_EQ(log.count(std::string("CM_NOTIFY: ") + name +
                            " is not a configured central manager; the central "
                            "manager stays cm1."),
                  1)
            << name;
    }
    EXPECT_TRUE(admits(cm1));
    EXPECT_FALSE(admits(node2));

    EXPECT_TRUE(daemon.takeNewCentralManager("cm2"));
    EXPECT_STREQ(daemon.activeCentralManager().c_str(), "cm2");
    EXPECT_TRUE(admits(cm2));
    EXPECT_FALSE(admits(cm1));
    daemon.setActiveCentralManager(String());
}

}  // namespace
