// The order that moves a job to another cluster, as it leaves the central
// manager: the move request travels whole in its body, the schedule
// daemon's answer is read, and an order that cannot be delivered is sent
// again while the daemon is up, at most three times, and then given up,
// which puts the job's steps back in their queues without their
// being-moved mark. In process over a socket pair, and through the machine
// queue to a test peer playing the schedule daemon.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "Cluster.h"
#include "CmTestModel.h"
#include "LogCapture.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "core/cm.h"
#include "net/Auth.h"
#include "records/Node.h"
#include "requests/MoveJob.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "trans/ReturnData.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;

// One central manager for the whole program.
cm& shared_daemon() {
    static cm* d = new cm;
    return *d;
}

// A move request for job `job` to cluster "west"; with `waiting`, the
// command waits on node9 port 9612 for what becomes of it. The caller
// holds one reference.
WqMoveJobParms* request(const char* job, bool waiting) {
    auto* p = new WqMoveJobParms;
    p->get_ref(nullptr);
    p->text = "root";
    p->jobId = job;
    p->targetCluster = "west";
    if (waiting) {
        auto* r = new RemoteCmdParms;
        r->localCluster = "east";
        r->remoteCluster = "west";
        r->origHost = "node9";
        r->socketPort = 9612;
        r->localSchedd = "node1";
        p->remoteParms.reset(r);
    }
    return p;
}

class MoveOrder : public ::testing::Test {
protected:
    void SetUp() override {
        cmModel::install(&daemon);
        cm::thecm = &daemon;
        ClusterSpec spec;
        spec.machine(kScheddMachine, kScheddAddress, "true");
        cluster_ = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(cluster_->ok()) << cluster_->error();
        WQ_START_MUNGE(*cluster_);
        wq::auth_set_munge_socket(String(cluster_->mungeSocket().c_str()));
        MachineQueue::setRetryBackoff(10, 40);
        port_ = cluster_->port(Port::ScheddStream);
    }
    void TearDown() override {
        if (!steps_.empty())
            wait_until([&] { return steps_[0]->display_ref() <= refs_; }, Ms(20000), "the order's end");
        // Return data still on its way to a command ends with its queue,
        // before the program's exit takes apart what its sender uses.
        MachineQueue::shutdownAll();
        MachineQueue::setRetryBackoff(1000, 60000);
        if (steps_.empty()) {
            cmModel::install(&cm_test_model());
            return;
        }
        // No order may be left on its way when the records go.
        wait_until([&] { return steps_[0]->display_ref() <= refs_; }, Ms(20000), "the order's end");
        daemon.update_queues.p();
        for (cmStep* s : steps_) cm_test_unfile(daemon, s);
        daemon.update_queues.v();
        set_schedd_up(false);
        cm_test_release(job_);
        cmModel::install(&cm_test_model());
    }
    // Job node1.<number> of two idle steps, filed in the queues and marked
    // as being moved, as the move command leaves them.
    void make_job(int number, bool mark = true, bool holdFirst = false) {
        daemon.update_queues.p();
        for (int i = 0; i < 2; ++i) {
            cmStep* s = cm_test_step(job_, "node1", number, i, "carol", "crew", "small");
            s->nodes().insert(new Node);
            ASSERT_TRUE(s->initialize());
            const String id = s->id();
            daemon.global_steppath.do_enqueue(s, &id);
            s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
            if (holdFirst && i == 0) s->setFlag(USER_HOLD);
            daemon.add_to_user(s);
            daemon.enqueue_step(s);
            if (mark) {
                Step::writeLock(s, "test", __LINE__);
                daemon.dequeue_step(s);
                s->setFlag(MOVE_JOB_HOLD);
                daemon.enqueue_step(s);
                Step::unlock(s, "test", __LINE__);
            }
            steps_.push_back(s);
        }
        daemon.update_queues.v();
        refs_ = steps_[0]->display_ref();
    }
    void set_schedd_up(bool up) {
        cmMachine* m = steps_.empty() ? nullptr : steps_[0]->schedd_machine;
        if (!m) return;
        m->lock("test");
        m->schedd_state = up ? 0 : cmMachine::kScheddDown;
        m->unlock("test");
    }
    // The order for the job, through the machine queue of its schedule
    // daemon (the request's reference goes to the order).
    void send(WqMoveJobParms* p) {
        Vector<cmStep*> list;
        for (cmStep* s : steps_) list.insert(s);
        cmMachine* m = steps_[0]->schedd_machine;
        MachineQueue::sendTo(kScheddAddress, port_, WQ_STREAM_SOCKET, new MoveJobOutboundTransaction(p, m, list), m);
    }
    bool order_ended() {
        return static_cast<bool>(
            wait_until([&] { return steps_[0]->display_ref() <= refs_; }, Ms(30000), "the order's end"));
    }
    // Whether every step is (or is no longer) being moved, and is in the
    // hold queue (or back in the idle ones).
    bool steps_moving(bool moving) {
        bool all = true;
        for (cmStep* s : steps_) {
            Step::readLock(s, "test", __LINE__);
            const bool held = s->state() == Step::HOLD;
            all = all && s->hasFlag(MOVE_JOB_HOLD) == moving && held == moving;
            Step::unlock(s, "test", __LINE__);
        }
        return all;
    }

    cm& daemon = shared_daemon();
    std::unique_ptr<Cluster> cluster_;
    Job* job_ = nullptr;
    std::vector<cmStep*> steps_;
    int refs_ = 0;
    int port_ = 0;
};

// ---- over a socket pair -------------------------------------------------------------

TEST_F(MoveOrder, TheRequestTravelsWholeWithOrWithoutAWaitingCommand) {
    make_job(951);
    for (bool waiting : {true, false}) {
        SCOPED_TRACE(waiting);
        int sv[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        auto order = std::make_unique<WqStream>(new FileDesc(sv[0]));
        WqStream schedd(new FileDesc(sv[1]));
        // The schedule daemon's answer is there before the order runs.
        wq::AckBody ack(-1);
        ASSERT_EQ(wq::encode_body(schedd, ack), 1);
        {
            Vector<cmStep*> list;
            for (cmStep* s : steps_) list.insert(s);
            MoveJobOutboundTransaction t(request("node1.951", waiting), steps_[0]->schedd_machine, list);
            EXPECT_EQ(t.sendingKind(), 3);
            EXPECT_EQ(t.receivingKind(), 2);
            EXPECT_EQ(steps_[0]->display_ref(), refs_ + 1);
            t.setStatus(1);
            t.setStream(order.get());
            t.do_command();
            t.setStream(nullptr);
            // Any answer ends the order.
            EXPECT_EQ(t.status(), 1);
        }
        // Every step reference goes with the order.
        EXPECT_EQ(steps_[0]->display_ref(), refs_);
        wq::MoveJobBody body;
        wq::BodyFree freed(body);
        ASSERT_EQ(wq::decode_body(schedd, body), 1);
        auto* p = dynamic_cast<WqMoveJobParms*>(body.parms);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->text, "root");
        EXPECT_EQ(p->jobId, "node1.951");
        EXPECT_EQ(p->targetCluster, "west");
        ASSERT_EQ(static_cast<bool>(p->remoteParms), waiting);
        if (waiting) {
            EXPECT_EQ(p->remoteParms->localCluster, "east");
            EXPECT_EQ(p->remoteParms->remoteCluster, "west");
            EXPECT_EQ(p->remoteParms->origHost, "node9");
            EXPECT_EQ(p->remoteParms->socketPort, 9612);
            EXPECT_EQ(p->remoteParms->localSchedd, "node1");
            EXPECT_EQ(p->remoteParms->origCmd, -1);
        }
    }
    // The steps keep their mark: the schedule daemon's reports finish a move.
    EXPECT_TRUE(steps_moving(true));
}

TEST(MoveRequest, ItsFieldsKeepToTheirBlockAndAreNamedOnce) {
    for (int kind :
         {WQ_TYPE_MOVE_JOB_PARMS, static_cast<int>(WQ_TYPE_REMOTE_CMD_PARMS), static_cast<int>(WQ_TYPE_RETURN_DATA)}) {
        Context* c = Context::allocate_context(kind);
        ASSERT_NE(c, nullptr) << kind;
        c->get_ref(nullptr);
        std::set<int> seen;
        c->fields()->for_each([&](const FieldTable::Field& f) {
            // The common fields of a parameter record, then the block of the move.
            if (f.spec > 45003) {
                EXPECT_GE(f.spec, 45600) << f.name;
                EXPECT_LE(f.spec, 45699) << f.name;
            }
            EXPECT_TRUE(seen.insert(f.spec).second) << f.name;
        });
        c->rel_ref(nullptr);
    }
}

// ---- through the machine queue, to a peer playing the schedule daemon ----------------

TEST_F(MoveOrder, TheScheduleDaemonReceivesTheRequestAndItsAnswerEndsTheOrder) {
    make_job(952);
    set_schedd_up(true);
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_VEVEZO);
    Process* peer = start_listening_peer(
        *cluster_,
        cm_script(*cluster_, Port::ScheddStream,
                  "expect-header 143 kinds=3,2\nread-body MoveJob\nreply body Ack value=-1\nreply end\n"),
        "schedd");
    ASSERT_NE(peer, nullptr);
    send(request("node1.952", true));
    ASSERT_TRUE(ends_ok(peer));
    ASSERT_TRUE(order_ended());
    const std::string out = peer->output();
    EXPECT_NE(out.find("body MoveJob"), std::string::npos) << out;
    for (const char* v : {"\"node1.952\"", "\"west\"", "\"east\"", "\"node9\"", "9612", "\"root\""})
        EXPECT_NE(out.find(v), std::string::npos) << v << "\n" << out;
    EXPECT_TRUE(log.wait_for("Sending MoveJob data to Schedd on node1"));
    EXPECT_TRUE(log.wait_for("answered -1 for job node1.952"));
    EXPECT_EQ(log.count("will retry"), 0);
    EXPECT_EQ(log.count("cannot be moved"), 0);
    EXPECT_TRUE(steps_moving(true));
}

// The peer script that takes `n` deliveries of the order and drops each
// connection without an answer.
std::string dropping_script(const Cluster& c, int n) {
    std::string steps;
    for (int i = 0; i < n; ++i) {
        if (i > 0) steps += "accept\n";
        steps += "expect-header 143 kinds=3,2\nread-body MoveJob\nclose\n";
    }
    return cm_script(c, Port::ScheddStream, steps);
}

struct Failure {
    const char* name;
    bool schedd_up;
    bool peer_drops;  // else nobody listens: the connection is refused
    int sends;        // attempts in all
};

class MoveOrderFailure : public MoveOrder, public ::testing::WithParamInterface<Failure> {};

TEST_P(MoveOrderFailure, IsSentAgainWhileTheDaemonIsUpAtMostThreeTimesThenGivenUp) {
    const Failure& f = GetParam();
    make_job(953);
    set_schedd_up(f.schedd_up);
    LogCapture log(D_ALWAYS | D_VEVEZO);
    Process* peer = nullptr;
    if (f.peer_drops) {
        peer = start_listening_peer(*cluster_, dropping_script(*cluster_, f.sends), "schedd");
        ASSERT_NE(peer, nullptr);
    }
    send(request("node1.953", true));
    ASSERT_TRUE(order_ended());
    if (peer) {
        ASSERT_TRUE(ends_ok(peer));
        const std::string out = peer->output();
        int bodies = 0;
        for (size_t at = out.find("body MoveJob"); at != std::string::npos; at = out.find("body MoveJob", at + 1))
            ++bodies;
        EXPECT_EQ(bodies, f.sends) << out;
    }
    EXPECT_EQ(log.count("Failed to send MoveJobCmd to Schedd on node1, will retry."), f.sends - 1);
    for (int i = 1; i < f.sends; ++i) EXPECT_EQ(log.count("will retry. Retry count = " + std::to_string(i)), 1) << i;
    EXPECT_EQ(log.count("Job node1.953 cannot be moved, cannot connect to the schedd on node1."), 1);
    if (f.peer_drops) {
        EXPECT_EQ(log.count("Failed to receive acknowledgement from node1"), f.sends);
    }
    // The steps are released from the move and queued again.
    EXPECT_EQ(log.count("Step node1.953.0 is no longer being moved."), 1);
    EXPECT_EQ(log.count("Step node1.953.1 is no longer being moved."), 1);
    EXPECT_TRUE(steps_moving(false));
}

// ---- the move command's request ----------------------------------------------------

// The request's step checks and marks, run as the handler runs them once it
// has answered; what is refused reaches a waiting command on this host.
class MoveRequestSteps : public MoveOrder {
protected:
    void SetUp() override {
        MoveOrder::SetUp();
        wq::auth_set_daemon_uid(static_cast<long>(::getuid()));
        String why;
        ASSERT_EQ(waiting_.listen("127.0.0.1", &why), 0) << why.c_str();
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_));
        ::close(sv_[1]);
        stream_ = std::make_unique<WqStream>(new FileDesc(sv_[0]));
    }
    void TearDown() override {
        handler_.reset();
        stream_.reset();
        MoveOrder::TearDown();
        wq::auth_set_daemon_uid(-1);
    }
    // A request whose command waits on this host's listener.
    WqMoveJobParms* waiting_request(const char* job) {
        WqMoveJobParms* p = request(job, true);
        p->remoteParms->origHost = "127.0.0.1";
        p->remoteParms->socketPort = waiting_.port();
        return p;
    }
    int check_and_mark(WqMoveJobParms* p) {
        handler_ = std::make_unique<MoveJobInboundTransaction>(*stream_, nullptr);
        Vector<cmStep*> list;
        for (cmStep* s : steps_) list.insert(s);
        daemon.update_queues.p();
        const int rc = handler_->process_step_list(&list, p);
        daemon.update_queues.v();
        return rc;
    }
    int state(int i) {
        Step::readLock(steps_[i], "test", __LINE__);
        const int st = steps_[i]->state();
        Step::unlock(steps_[i], "test", __LINE__);
        return st;
    }
    bool marked(int i) {
        Step::readLock(steps_[i], "test", __LINE__);
        const bool m = steps_[i]->hasFlag(MOVE_JOB_HOLD);
        Step::unlock(steps_[i], "test", __LINE__);
        return m;
    }

    wq::ReturnDataListener waiting_;
    int sv_[2] = {-1, -1};
    std::unique_ptr<WqStream> stream_;
    std::unique_ptr<MoveJobInboundTransaction> handler_;
};

TEST_F(MoveRequestSteps, AHeldStepStaysHeldThroughTheMoveAndAfterAFailedOne) {
    make_job(961, false, true);
    ASSERT_EQ(state(0), Step::HOLD);
    ASSERT_EQ(state(1), Step::IDLE);
    WqMoveJobParms* p = waiting_request("node1.961");
    ASSERT_EQ(check_and_mark(p), 0);
    for (int i : {0, 1}) {
        EXPECT_TRUE(marked(i)) << i;
        EXPECT_EQ(state(i), Step::HOLD) << i;
    }
    // The schedule daemon is down and nobody listens: the order is given
    // up at once, and the waiting command learns why.
    set_schedd_up(false);
    send(p);
    ReturnData got;
    String why;
    ASSERT_EQ(waiting_.wait(wq::TC_MoveJob, String(), 30000, got, &why), 1) << why.c_str();
    EXPECT_EQ(got.rc, -2);
    EXPECT_EQ(got.flags, 1);
    EXPECT_EQ(got.jobId, "node1.961");
    EXPECT_NE(std::string(got.messages.c_str()).find("7831-021"), std::string::npos) << got.messages.c_str();
    ASSERT_TRUE(order_ended());
    // The held step is still held, the other one is idle again.
    EXPECT_FALSE(marked(0));
    EXPECT_FALSE(marked(1));
    EXPECT_EQ(state(0), Step::HOLD);
    Step::readLock(steps_[0], "test", __LINE__);
    EXPECT_TRUE(steps_[0]->hasFlag(USER_HOLD));
    Step::unlock(steps_[0], "test", __LINE__);
    EXPECT_EQ(state(1), Step::IDLE);
}

TEST_F(MoveRequestSteps, TheWaitingCommandTakesReturnDataOnlyFromTheAddressItAddressed) {
    RemoteCmdParms r;
    r.origHost = "127.0.0.1";
    r.socketPort = waiting_.port();
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(wq::send_cmd_return_data(r, 2, 1, wq::TC_MoveJob, -2, String("not from there\n")), 1);
    ReturnData got;
    String why;
    // The sender is this host, not the central manager's address.
    EXPECT_EQ(waiting_.wait(wq::TC_MoveJob, String("127.0.0.9"), 3000, got, &why), 0);
    EXPECT_GE(log.count("Return data from 127.0.0.1"), 1);
    EXPECT_EQ(got.rc, 1);
    EXPECT_TRUE(got.messages.empty());
    // No port, no host: nothing is sent.
    r.socketPort = -1;
    EXPECT_EQ(wq::send_cmd_return_data(r, 2, 1, wq::TC_MoveJob, -2, String("x")), 0);
}

TEST_F(MoveRequestSteps, TheOrderGoesThroughTheScheduleDaemonsQueueAndAFailureGivesTheStepsBack) {
    make_job(963, true, true);
    Vector<cmStep*> list;
    for (cmStep* s : steps_) list.insert(s);
    LogCapture log(D_ALWAYS);
    // The schedule daemon is down and nobody listens on its port.
    set_schedd_up(false);
    EXPECT_EQ(MoveJobInboundTransaction::queue_order(waiting_request("node1.963"), list), 1);
    ReturnData got;
    String why;
    ASSERT_EQ(waiting_.wait(wq::TC_MoveJob, String(), 30000, got, &why), 1) << why.c_str();
    EXPECT_EQ(got.rc, -2);
    ASSERT_TRUE(order_ended());
    EXPECT_EQ(log.count("Job node1.963 cannot be moved"), 1);
    EXPECT_FALSE(marked(0));
    EXPECT_FALSE(marked(1));
    EXPECT_EQ(state(0), Step::HOLD);
    EXPECT_EQ(state(1), Step::IDLE);
}

struct Refusal {
    const char* name;
    bool interactive;
    bool alreadyMoving;
    int result;
    const char* message;
};

class MoveRequestRefusal : public MoveRequestSteps, public ::testing::WithParamInterface<Refusal> {};

TEST_P(MoveRequestRefusal, ChangesNoStepAndTellsTheWaitingCommand) {
    const Refusal& r = GetParam();
    make_job(962, r.alreadyMoving);
    if (r.interactive) job_->setJobType(Job::INTERACTIVE_JOB);
    std::vector<int> before{state(0), state(1)};
    WqMoveJobParms* p = waiting_request("node1.962");
    EXPECT_EQ(check_and_mark(p), r.result);
    EXPECT_EQ(state(0), before[0]);
    EXPECT_EQ(state(1), before[1]);
    EXPECT_EQ(marked(0), r.alreadyMoving);
    ReturnData got;
    String why;
    ASSERT_EQ(waiting_.wait(wq::TC_MoveJob, String(), 30000, got, &why), 1) << why.c_str();
    EXPECT_EQ(got.rc, r.result);
    EXPECT_EQ(got.cmd, wq::TC_MoveJob);
    EXPECT_NE(std::string(got.messages.c_str()).find(r.message), std::string::npos) << got.messages.c_str();
    EXPECT_NE(std::string(got.messages.c_str()).find("node1.962"), std::string::npos) << got.messages.c_str();
    if (r.interactive) job_->setJobType(Job::BATCH);
    p->rel_ref(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, MoveRequestRefusal,
                         ::testing::Values(Refusal{"Interactive", true, false, -1, "7831-385"},
                                           Refusal{"AlreadyBeingMoved", false, true, -32, "7831-388"}),
                         [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, MoveOrderFailure,
                         ::testing::Values(
                             // four sends in all: the first and three resends
                             Failure{"RefusedWhileUp", true, false, 4}, Failure{"DroppedWhileUp", true, true, 4},
                             // a daemon marked down: the first failure gives up
                             Failure{"RefusedWhileDown", false, false, 1}, Failure{"DroppedWhileDown", false, true, 1}),
                         [](const ::testing::TestParamInfo<Failure>& p) { return std::string(p.param.name); });

}  // namespace
