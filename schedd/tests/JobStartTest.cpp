// The central manager's start order in-process: the test plays the central
// manager over a socket pair and stands in for the start daemons' queues.
// An Idle step takes the order's machines, goes Pending, is answered 1 and
// gets one start order per machine, in machine order and after the answer;
// unknown, busy, corrupt and drained cases are refused with -1 and what the
// central manager is told; the order a start daemon receives carries the
// step and its machines.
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

#include "CentralManagerTransactions.h"
#include "JobStartTransactions.h"
#include "KxDaemon.h"
#include "LogCapture.h"
#include "ScheddJob.h"
#include "ScheddStep.h"
#include "config/ConfigSnapshot.h"
#include "fwork/BodiesSchedd.h"
#include "fwork/CommandDriver.h"
#include "fwork/NetProcess.h"
#include "fwork/Socket.h"
#include "util/Element.h"
#include "util/Job.h"
#include "util/JobQueue.h"
#include "util/Machine.h"
#include "util/PeerIdentity.h"
#include "util/Step.h"
#include "util/TransactionCodes.h"
#include "util/WqStream.h"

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
    int order(const std::string& id, const std::vector<std::string>& machines, int dispatch = 1700000300,
              bool garbage = false) {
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

// The order as the start daemon receives it: the step identifier and the
// step with its machines, under the schedule daemon's route flag; its
// acknowledgement is read back.
TEST_F(JobStartTest, TheStartDaemonReceivesTheStepWithItsMachines) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    KxJob* kx = newJob(6);
    const std::string id = kx->step(0)->id().c_str();
    ASSERT_EQ(order(id, {"node2", "node3"}), 1);
    ASSERT_EQ(orders.size(), 2u);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    WqStream to(new Socket(sv[0], Socket::kUnixStream));
    WqStream startd(new Socket(sv[1], Socket::kUnixStream));
    wq::JobStartBody got;
    std::thread peer([&] {
        StreamRoute stamp(startd, JobStartOutboundTransaction::kRouteFlag);
        if (!wq::decode_body(startd, got)) return;
        startd.skiprecord();
        wq::AckBody ack(1);
        wq::encode_body(startd, ack);
    });
    auto* tx = static_cast<JobStartOutboundTransaction*>(orders[1]);
    tx->setStream(&to);
    tx->do_command();
    peer.join();
    EXPECT_NE(tx->status(), 0);
    // Sent: that machine's order is no longer queued, the other's still is.
    ScheddStep* ss = daemon.findStep(kx->step(0), "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->machineOrdersAt(1) & ScheddStep::ORDER_START_QUEUED, 0u);
    EXPECT_NE(ss->machineOrdersAt(0) & ScheddStep::ORDER_START_QUEUED, 0u);
    ss->rel_stepRef("test");
    EXPECT_STREQ(got.step.c_str(), id.c_str());
    auto* st = dynamic_cast<Step*>(got.step_record);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->machineCount(), 2);
    EXPECT_EQ(st->dispatchTime, 1700000300);
    wq::free_body(got);
    EXPECT_EQ(log.count("JOB_START: Start daemon on node3 answered 1 for step " + id + "."), 1);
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
