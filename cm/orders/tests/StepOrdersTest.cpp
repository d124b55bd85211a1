// The step orders of the central manager as they leave it: what each one
// writes (read back with the shared bodies, as the schedule daemon reads
// them), when the value is read, and how the answer decides a resend.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "core/Orders.h"
#include "core/Reservations.h"
#include "core/cm.h"
#include "orders/RejectQueue.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Reservation.h"
#include "state/cmMachine.h"
#include "trans/BodiesCmOrders.h"
#include "trans/BodiesSchedd.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// The order's end of a connection and the schedule daemon's, whose answer
// is written before the order runs (the socket keeps it).
struct Wire {
    std::unique_ptr<WqStream> order, daemon;
    Wire() {
        int sv[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        order = std::make_unique<WqStream>(new FileDesc(sv[0]));
        daemon = std::make_unique<WqStream>(new FileDesc(sv[1]));
    }
    void answer(int value) {
        wq::AckBody ack(value);
        EXPECT_EQ(wq::encode_body(*daemon, ack), 1);
    }
    // Runs the order on the connection; its status word afterwards.
    int run(OutboundTransAction& t) {
        t.setStatus(1);
        t.setStream(order.get());
        t.do_command();
        t.setStream(nullptr);
        return t.status();
    }
    template <class Body>
    Body read() {
        Body b;
        EXPECT_EQ(wq::decode_body(*daemon, b), 1);
        daemon->skiprecord();
        return b;
    }
};

struct StepFixture : ::testing::Test {
    void SetUp() override { step = cm_test_step(job, "node1", 500, 0, "carol", "crew", "small"); }
    void TearDown() override { cm_test_release(job); }
    Job* job = nullptr;
    cmStep* step = nullptr;
};

using StepOrders = StepFixture;

// The flag word goes without the central manager's own bits above
// NODE_USAGE_SHARED (SCHEDD_DOWN among them).
TEST_F(StepOrders, JobFlagsCarriesOnlyTheBitsAScheduleDaemonKeeps) {
    step->setFlags(USER_HOLD | SCHEDD_DOWN | MAX_QUEUED_STEP);
    JobFlagsCommand t(step);
    Wire w;
    w.answer(1);
    EXPECT_EQ(w.run(t), 1);
    const auto body = w.read<wq::JobFlagsBody>();
    EXPECT_EQ(body.step, "node1.500.0");
    EXPECT_EQ(body.flags, static_cast<int>(USER_HOLD));
}

// The user priority is the one of the moment the order is sent (not the
// system priority).
TEST_F(StepOrders, JobPrioSendsThePriorityOfTheMomentItIsSent) {
    JobPrioCommand t(step);
    step->prio = 77;
    step->stepVars().userPriority = 10;
    step->stepVars().userPriority = 20;
    Wire w;
    w.answer(1);
    EXPECT_EQ(w.run(t), 1);
    EXPECT_EQ(w.read<wq::JobPrioBody>().priority, 20);
    step->stepVars().userPriority = 30;
    w.answer(1);
    EXPECT_EQ(w.run(t), 1);
    EXPECT_EQ(w.read<wq::JobPrioBody>().priority, 30);
}

// Only the answer 1 ends an order; any other leaves it to be sent again.
TEST_F(StepOrders, AnAnswerOtherThanOneLeavesTheOrderToBeSentAgain) {
    struct Case {
        int answer;
        int status;
    } cases[] = {{1, 1}, {0, 0}, {-1, 0}, {2, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.answer);
        JobRemoveCommand t(step, "alice");
        Wire w;
        w.answer(k.answer);
        EXPECT_EQ(w.run(t), k.status);
        const auto body = w.read<wq::JobRemoveBody>();
        EXPECT_EQ(body.step, "node1.500.0");
        EXPECT_EQ(body.user, "alice");
    }
}

// Sent at most six times: the first and five resends.
TEST(RemoveDuplicateRemoteJob, IsGivenUpAfterFiveResends) {
    RemoveDuplicateRemoteJobOutboundTransaction t("node9.4");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.reInit(1), OutboundTransAction::REINIT_RESEND) << i;
    EXPECT_EQ(t.reInit(1), OutboundTransAction::REINIT_GIVE_UP);
    Wire w;
    w.answer(1);
    EXPECT_EQ(w.run(t), 1);
    EXPECT_EQ(w.read<wq::RemoveDuplicateRemoteJobBody>().job, "node9.4");
}

// The machine a rejection is held against: the reported one only when the
// step has it; otherwise, for a step of one node, its first machine; for a
// step of several nodes none (the step is Idle again all the same).
TEST(RejectingMachine, IsOneOfTheStepsMachinesOrNone) {
    struct Case {
        const char* what;
        int nodes;
        const char* reported;
        const char* want;  // "" for none
    } cases[] = {
        {"the reported machine of a one-node step", 1, "node2", "node2"},
        {"a machine the one-node step never had", 1, "node4", "node2"},
        {"no name, one node", 1, "", "node2"},
        {"the reported machine of a two-node step", 2, "node3", "node3"},
        {"no name, two nodes", 2, "", ""},
        {"a machine the two-node step never had", 2, "node4", ""},
    };
    int number = 600;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Job* job = nullptr;
        cmStep* s = cm_test_step(job, "node1", number++, 0, "carol", "crew", "small");
        for (int i = 0; i < k.nodes; ++i) s->addNode(new Node);
        ASSERT_TRUE(s->initialize());
        const char* names[] = {"node2", "node3"};
        for (int i = 0; i < k.nodes; ++i) s->run_mach()[i] = dynamic_cast<cmMachine*>(Machine::get_machine(names[i]));
        s->run_mach_count = k.nodes;
        cmMachine* got = wq::rejecting_machine(s, k.reported);
        EXPECT_EQ(got ? std::string(got->name().c_str()) : std::string(), std::string(k.want));
        s->run_mach_count = 0;
        for (int i = 0; i < k.nodes; ++i) s->run_mach()[i] = nullptr;
        cm_test_release(job);
    }
}

// A report about a step that has ended already (out of every queue) is
// logged and dropped: the step stays as it is and nothing is requeued.
TEST(EndedStep, ReportsAboutItAreDropped) {
    struct Case {
        const char* what;
        bool (*report)(cm&, cmStep*);
        const char* line;
    } cases[] = {
        {"JobRemoved", [](cm& d, cmStep* s) { return wq::cm_step_removed(d, s); },
         "has already ended; the JobRemoved command for it is dropped."},
        {"JobRejected", [](cm& d, cmStep* s) { return wq::cm_step_rejected(d, s, String("node2")); },
         "found to be not pending or running by JobRejected command."},
        {"JobVacated", [](cm& d, cmStep* s) { return wq::cm_step_vacated(d, s); }, "by JobVacated command."},
    };
    cm d;
    int number = 700;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Job* job = nullptr;
        cmStep* s = cm_test_step(job, "node1", number++, 0, "carol", "crew", "small", Step::TERMINATED);
        ASSERT_TRUE(s->initialize());
        LogCapture log(D_ALWAYS);
        EXPECT_FALSE(k.report(d, s));
        EXPECT_EQ(log.count(k.line), 1);
        EXPECT_EQ(s->state(), Step::TERMINATED);
        cm_test_release(job);
    }
}

// The reservation orders read one answer each: only RemoveReservation's 0
// says the daemon dropped the reservation; any answer that arrives ends
// the order (only a failed exchange sends it again).
TEST(ReservationOrders, OneAnswerEndsEachAndOnlyZeroDropsAReservation) {
    auto* r = new Reservation;
    r->get_ref("test");
    r->reservation_id = "node1.3.r";
    r->actual_end_time = 1700000900;
    for (int answer : {0, 1, -1}) {
        SCOPED_TRACE(answer);
        Wire w;
        RemoveReservationOutboundTransaction remove(r);
        w.answer(answer);
        EXPECT_EQ(w.run(remove), 1);
        EXPECT_EQ(remove.dropped(), answer == 0);
        const auto body = w.read<wq::RemoveReservationBody>();
        EXPECT_EQ(body.reservation, "node1.3.r");
        EXPECT_EQ(body.end_time, 1700000900);
    }
    {
        Wire w;
        JobBindOutboundTransaction bind("node1.500.0", "node1.3.r");
        w.answer(-1);
        EXPECT_EQ(w.run(bind), 1);
        const auto body = w.read<wq::JobBindBody>();
        EXPECT_EQ(body.step, "node1.500.0");
        EXPECT_EQ(body.reservation, "node1.3.r");
    }
    {
        Wire w;
        ChangeReservationOutboundTransaction change(r);
        w.answer(0);
        EXPECT_EQ(w.run(change), 1);
        wq::ChangeReservationBody body;
        wq::BodyFree freed(body);
        ASSERT_EQ(wq::decode_body(*w.daemon, body), 1);
        auto* got = dynamic_cast<Reservation*>(body.reservation);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->reservation_id, "node1.3.r");
        EXPECT_EQ(got->actual_end_time, 1700000900);
    }
    // Nothing answers: the exchange failed and the order goes again.
    {
        int sv[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        WqStream order(new FileDesc(sv[0]));
        ::close(sv[1]);
        RemoveReservationOutboundTransaction remove(r);
        remove.setStatus(1);
        remove.setStream(&order);
        remove.do_command();
        remove.setStream(nullptr);
        EXPECT_EQ(remove.status(), 0);
        EXPECT_FALSE(remove.dropped());
    }
    r->rel_ref("test");
}

}  // namespace

namespace {

// SendAllReservations: the answer ends it; without one it goes again, at
// most three times and only while the daemon is up.
TEST(SendAllReservations, OneAnswerEndsItAndItIsGivenUpAfterThreeResends) {
    auto* m = dynamic_cast<cmMachine*>(Machine::get_machine("node7"));
    ASSERT_NE(m, nullptr);
    m->set(MACH_SCHEDD_UP);
    {
        SendAllReservationsOutboundTransaction t(m);
        Wire w;
        w.answer(1);
        EXPECT_EQ(w.run(t), 1);
        for (int i = 0; i < SendAllReservationsOutboundTransaction::kRetryLimit; ++i)
            EXPECT_EQ(t.reInit(1), OutboundTransAction::REINIT_RESEND) << i;
        EXPECT_EQ(t.reInit(1), OutboundTransAction::REINIT_GIVE_UP);
    }
    {
        SendAllReservationsOutboundTransaction t(m);
        Wire w;
        w.daemon.reset();  // nobody answers
        EXPECT_EQ(w.run(t), 0);
        m->clear(MACH_SCHEDD_UP);
        EXPECT_EQ(t.reInit(1), OutboundTransAction::REINIT_GIVE_UP);
    }
}

}  // namespace
