// The orders to start daemons without a network: how many sends each
// allows before it gives up, and what a withdrawn order reports; which
// step identifiers from the network are taken at all; and the step's
// message, which travels with the step; and the answer to a checkpoint
// command still waiting when its step ends.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "core/ApiNotices.h"
#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "traffic/JobStartTransactions.h"
#include "traffic/StartdOrders.h"
#include "trans/BodiesStepData.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

class OrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        KxDaemon::installAllocators();
        step = new Step;
        step->get_ref("test");
        step->setId("host.orders.5.0");
        step->addMachine(Machine::get_machine("ordernode1"));
        step->addMachine(Machine::get_machine("ordernode2"));
        ss = new ScheddStep(step);
        ss->get_stepRef("test");
    }
    void TearDown() override {
        // Off the machines' step queues, which hold references of their own.
        for (int i = 0; i < ss->machineCount(); ++i) ss->dequeueStep(i);
        EXPECT_EQ(ss->rel_stepRef("test"), 0);
        step->rel_ref("test");
    }
    // The sends an order makes in all when every send fails: the first
    // and each one reInit allows again, up to `cap`.
    static int sends(OutboundTransAction* t, int cap = 50) {
        t->get_ref(nullptr);
        int n = 1;
        while (n < cap && t->reInit(n) == OutboundTransAction::REINIT_RESEND) ++n;
        t->rel_ref(nullptr);
        return n;
    }

    Step* step = nullptr;
    ScheddStep* ss = nullptr;
};

TEST_F(OrderTest, EachOrderGivesUpAfterItsOwnNumberOfFailedSends) {
    struct Case {
        const char* order;
        OutboundTransAction* t;
        int sends;  // 50: never gives up
    };
    LogCapture log(D_ALWAYS);
    const std::vector<Case> cases = {
        {"start", new JobStartOutboundTransaction(ss, 1), 4},
        {"remove", new StartdRemoveOutboundTransaction(ss, 1), 2},
        {"vacate from a reject", new StartdVacateOutboundTransaction(ss, 1, OutboundStepTransAction::REQUEUE_UNBOUNDED),
         50},
        {"vacate ordered", new StartdVacateOutboundTransaction(ss, 1, OutboundStepTransAction::REQUEUE_BOUNDED), 4},
        {"complete", new CompleteJobOutboundTransaction(ss, 1), 6},
        {"remove files", new RmStartdFilesOutboundTransaction(ss, 1), 4},
        {"verify", new VerifyJobOutboundTransaction(ss, 1), 50},
        {"preempt", new StartdPreemptOutboundTransaction(ss, 1), 50},
        {"resume", new StartdResumeOutboundTransaction(ss, 1), 50},
        {"initiate exec", new InitiateExecOutboundTransaction(ss), 50},
        {"api notice", new ZreEventOutboundTransaction(ss), 3},
        {"checkpoint notice", new CkptStartFailOutboundTransaction("host.orders.5.0", "ended", "ckpthost", 9617), 3},
    };
    for (const Case& c : cases) EXPECT_EQ(sends(c.t), c.sends) << c.order;
    EXPECT_EQ(1, log.count("JOB_START: Step host.orders.5.0 failed to send job to Startd on ordernode2 4 times."));
    EXPECT_EQ(
        1, log.count("COMPLETE_JOB: Step host.orders.5.0 tried to send to Startd on ordernode2 6 times. Giving up."));
    EXPECT_EQ(1, log.count("VACATE_FRGN_JOB: Step host.orders.5.0 cannot contact Startd on ordernode2. Purging "
                           "vacate request."));
    EXPECT_EQ(1, log.count("Tried to send \"remove startd files\" transaction for step host.orders.5.0 to Startd on "
                           "ordernode2 4 times. Giving up."));
    // A notice about a step without a job names no host and no port.
    EXPECT_EQ(2, log.count("API_EVENT: Step host.orders.5.0 cannot notify API on unknown port -1. Retrying "
                           "notification."));
    EXPECT_EQ(1, log.count("API_EVENT: Maximum retries exceeded for step host.orders.5.0 on unknown to port -1. "
                           "Cancelling notification."));
    EXPECT_EQ(1, log.count("host.orders.5.0 Checkpoint startup failure not delivered to host ckpthost port 9617. "
                           "Giving up."));
}

TEST_F(OrderTest, ARemoveOrderWhoseMachineEndedTheStepIsDroppedAtOnce) {
    Status* there = step->statusOf(ss->machineAt(1));
    ASSERT_NE(there, nullptr);
    there->state(Status::COMPLETED);
    EXPECT_EQ(sends(new StartdRemoveOutboundTransaction(ss, 1)), 1);
}

TEST_F(OrderTest, StartAndVerifyOrdersMarkTheirMachineWhileTheyLive) {
    auto* verify = new VerifyJobOutboundTransaction(ss, 0);
    verify->get_ref(nullptr);
    EXPECT_TRUE(ss->machineOrdersAt(0) & ScheddStep::ORDER_VERIFY_QUEUED);
    EXPECT_FALSE(ss->machineOrdersAt(1) & ScheddStep::ORDER_VERIFY_QUEUED);
    verify->rel_ref(nullptr);
    EXPECT_FALSE(ss->machineOrdersAt(0) & ScheddStep::ORDER_VERIFY_QUEUED);
}

// What the notice queue was given, in place of the network.
struct QueuedNotice {
    int code = -1;
    std::string machine, step, message;
    int event = -1;
};
std::vector<QueuedNotice> queuedNotices;

int captureNotice(OutboundTransAction* t, WqMachine* m) {
    QueuedNotice n;
    n.code = t->code();
    n.machine = m ? m->name().c_str() : "";
    if (auto* c = dynamic_cast<CkptStartFailOutboundTransaction*>(t); c && c->update()) {
        n.step = c->update()->stepId.c_str();
        n.message = c->update()->message.c_str();
        n.event = c->update()->event;
    }
    queuedNotices.push_back(n);
    wq::drop_unsent(t);
    return 1;
}

// A checkpoint command that waits when the step ends is told once that the
// checkpoint could not start; a step nobody waits for sends nothing, and a
// command on an unknown host is logged and not waited for again.
TEST_F(OrderTest, AWaitingCheckpointCommandIsToldOnceThatTheStepEnded) {
    KxDaemon d;
    d.apiQueueOverride = &captureNotice;
    queuedNotices.clear();
    d.tellCkptAPI(ss);
    EXPECT_TRUE(queuedNotices.empty());

    Machine::get_machine("ckptclient");
    step->editCkpt().ckptReplyHost = "ckptclient";
    step->editCkpt().ckptReplyPort = 9617;
    d.tellCkptAPI(ss);
    ASSERT_EQ(queuedNotices.size(), 1u);
    const QueuedNotice& n = queuedNotices[0];
    EXPECT_EQ(n.code, wq::TC_CkptUpdate);
    EXPECT_EQ(n.machine, "ckptclient");
    EXPECT_EQ(n.step, "host.orders.5.0");
    EXPECT_EQ(n.event, CkptUpdateData::START_FAIL);
    EXPECT_NE(n.message.find(": Step host.orders.5.0 terminated before checkpoint status could be determined."),
              std::string::npos)
        << n.message;
    EXPECT_EQ(step->ckpt().ckptReplyPort, -1);
    d.tellCkptAPI(ss);
    EXPECT_EQ(queuedNotices.size(), 1u);

    LogCapture log(D_ALWAYS);
    step->editCkpt().ckptReplyHost = "nosuchckpthost";
    step->editCkpt().ckptReplyPort = 9617;
    d.tellCkptAPI(ss);
    EXPECT_EQ(queuedNotices.size(), 1u);
    EXPECT_EQ(1, log.count("host.orders.5.0 Unable to send checkpoint startup failure transaction to host "
                           "nosuchckpthost, machine object not found."));
    EXPECT_EQ(step->ckpt().ckptReplyPort, -1);
}

// The state notice of an interactive job goes to its submitting host at
// the job's API port; a submitting host this daemon does not know gets
// nothing.
TEST_F(OrderTest, TheStateNoticeOfAnInteractiveJobGoesToItsSubmittingHost) {
    KxDaemon d;
    d.apiQueueOverride = &captureNotice;
    queuedNotices.clear();
    Job* job = new Job;
    job->get_ref("test");
    job->setJobType(Job::INTERACTIVE_JOB);
    job->setApiPort(9618);
    Machine::get_machine("apisubmitter");
    job->setSubmitHost("apisubmitter");
    step->setJob(job);
    d.tellAPI(ss);
    ASSERT_EQ(queuedNotices.size(), 1u);
    EXPECT_EQ(queuedNotices[0].code, wq::TC_ZreEvent);
    EXPECT_EQ(queuedNotices[0].machine, "apisubmitter");

    LogCapture log(D_ALWAYS);
    job->setSubmitHost("nosuchapihost");
    d.tellAPI(ss);
    EXPECT_EQ(queuedNotices.size(), 1u);
    EXPECT_EQ(1, log.count("tellAPI: Unable to send state Idle to nosuchapihost."));
    d.tellISS(ss);
    EXPECT_EQ(queuedNotices.size(), 1u);
    EXPECT_EQ(1, log.count("tellISS: Unable to queue APINotifyOutboundTx to nosuchapihost."));
    step->setJob(nullptr);
    job->rel_ref("test");
}

TEST(StepIdentifiers, OnlyIdentifiersThisDaemonCouldHaveMadeAreTaken) {
    struct Case {
        const char* id;
        bool taken;
    };
    const Case cases[] = {
        {"node1.12.0", true},
        {"node1.example.org.7.3", true},
        {"node-1_a.1.22", true},
        {"../../etc.1.0", false},
        {"node1/../x.1.0", false},
        {"node1.12", false},
        {"node1..12.0", false},
        {"node1.12.x", false},
        {".12.0", false},
        {"node1.12.0.", false},
        {"", false},
        {"node 1.2.0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(KxDaemon::plausibleStepId(String(c.id)), c.taken) << c.id;
}

TEST(StepMessage, TravelsWithTheStepAndKeepsItsBound) {
    KxDaemon::installAllocators();
    Step* st = new Step;
    st->get_ref("test");
    st->appendMessage("not run: the schedule daemon is drained");
    st->appendMessage("node2: no space left in the execute directory");
    EXPECT_EQ(std::string(st->message.c_str()),
              "not run: the schedule daemon is drained\nnode2: no space left in the execute directory");
    // Encoded and decoded as any step field.
    datum bytes{};
    {
        WqStream mem(new MemoryDesc());
        Element* e = st;
        ASSERT_TRUE(mem.route(e));
        ASSERT_TRUE(mem.take_buffer(bytes));
    }
    Element* back = nullptr;
    {
        WqStream in(bytes);
        ASSERT_TRUE(in.route(back));
    }
    delete[] bytes.bytes;
    auto* copy = dynamic_cast<Step*>(back);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy->message.c_str()), std::string(st->message.c_str()));
    // A decoded record holds no reference: one taken and given back frees it.
    copy->get_ref("test");
    copy->rel_ref("test");
    std::string big(Step::kMaxMessageLength + 100, 'x');
    st->appendMessage(String(big.c_str()));
    EXPECT_EQ(st->message.length(), Step::kMaxMessageLength);
    st->rel_ref("test");
}

}  // namespace
