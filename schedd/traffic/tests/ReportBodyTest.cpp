// The schedule daemon's outbound transactions against the library's body
// types: each one's do_command writes on a socket pair, the other end reads
// with the declared body of its code (and answers with an Ack where the
// exchange has one), and what arrives is what the transaction was given.
// Also: a state-only JobCompleted report carries the step's completion
// code, and a failed write names its item in the failure line.
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "thread/Clock.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransBody.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// A daemon whose central-manager queue keeps what it is given.
class KeepingDaemon : public KxDaemon {
public:
    ~KeepingDaemon() override {
        for (OutboundTransAction* t : queued) {
            wq::drop_unsent(t, "test");
        }
    }
    int queueNegotiator(OutboundTransAction* t) override {
        queued.push_back(t);
        return 1;
    }
    std::vector<OutboundTransAction*> queued;
};

// Runs `t` on one end of a socket pair; the other end decodes the body of
// `t`'s code and answers an Ack when `answered`. Returns the decoded body
// (null when it could not be read) and the transaction's status.
std::unique_ptr<wq::TransBody> exchange(OutboundTransAction* t, bool answered, int& status) {
    int sv[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    WqStream out(new FileDesc(sv[0]));
    WqStream in(new FileDesc(sv[1]));
    in.set_route_flag(t->routeFlag());
    std::unique_ptr<wq::TransBody> body = wq::make_body(t->code());
    bool read = false;
    std::thread peer([&] {
        if (!body) return;
        read = wq::decode_body(in, *body) && in.skiprecord();
        if (!answered) return;
        wq::AckBody ack(1);
        wq::encode_body(in, ack);
    });
    t->get_ref("test");
    t->setStream(&out);
    t->setStatus(1);
    t->do_command();
    status = t->status();
    peer.join();
    t->rel_ref("test");
    if (!read) body.reset();
    return body;
}

template <class B>
B* as(const std::unique_ptr<wq::TransBody>& b) {
    return dynamic_cast<B*>(b.get());
}

struct Case {
    const char* name;
    std::function<OutboundTransAction*()> make;
    bool answered;
    std::function<void(wq::TransBody&)> check;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class OutboundBody : public ::testing::TestWithParam<Case> {};

TEST_P(OutboundBody, TheReceiverReadsWhatTheTransactionWasGiven) {
    const Case& c = GetParam();
    int status = 0;
    std::unique_ptr<wq::TransBody> body = exchange(c.make(), c.answered, status);
    ASSERT_NE(body, nullptr) << "the declared body could not be read";
    EXPECT_EQ(status, 1);
    c.check(*body);
    wq::free_body(*body);
}

INSTANTIATE_TEST_SUITE_P(
    Transactions, OutboundBody,
    ::testing::Values(
        Case{"StepStatus", [] { return new JobStatusOutboundTransaction(wq::TC_JobVacated, String("h.1.0"), 99); },
             true,
             [](wq::TransBody& b) {
                 auto& r = dynamic_cast<wq::StepReportBody&>(b);
                 EXPECT_STREQ(r.step.c_str(), "h.1.0");
                 EXPECT_EQ(r.dispatch_time, 99);
             }},
        Case{"Completion", [] { return new CMCompletionOutboundTransaction(String("h.1.0"), 99, 7); }, true,
             [](wq::TransBody& b) { EXPECT_EQ(dynamic_cast<wq::StepReportBody&>(b).completion, 7); }},
        Case{"Rejection", [] { return new CMRejectOutboundTransaction(String("h.1.0"), 99, String("nodeC")); }, true,
             [](wq::TransBody& b) { EXPECT_STREQ(dynamic_cast<wq::StepReportBody&>(b).machine.c_str(), "nodeC"); }},
        Case{"Hold",
             [] {
                 auto* p = new WqHoldParms;
                 p->steps.insert(String("h.2.0"));
                 return new ScheddHoldOutboundTransaction(p);
             },
             true,
             [](wq::TransBody& b) {
                 auto* p = dynamic_cast<WqHoldParms*>(dynamic_cast<wq::HoldBody&>(b).parms);
                 ASSERT_NE(p, nullptr);
                 ASSERT_EQ(p->steps.size(), 1);
                 EXPECT_STREQ(p->steps[0].c_str(), "h.2.0");
             }},
        Case{
            "CMtimeout", [] { return new CMtimeoutOutboundTransaction(String("cm1")); }, false,
            [](wq::TransBody& b) { EXPECT_STREQ(dynamic_cast<wq::CMtimeoutBody&>(b).central_manager.c_str(), "cm1"); }},
        Case{"Reset", [] { return new ResetCMOutboundTransaction(); }, false,
             [](wq::TransBody& b) { EXPECT_STREQ(b.name(), "ScheddReset"); }},
        Case{"Shutdown", [] { return new ScheddShutdownOutboundTransaction(std::make_shared<ShutdownNoticeWait>()); },
             false, [](wq::TransBody& b) { EXPECT_STREQ(b.name(), "ScheddShutdown"); }},
        Case{"MachineRecord",
             [] { return new SendWqMachineOutboundTransaction(Machine::get_machine("report-body-node")); }, false,
             [](wq::TransBody& b) {
                 const datum& d = dynamic_cast<wq::ScheddInfoBody&>(b).record;
                 ASSERT_GT(d.size, 0u);
                 // The block holds the machine record, records of its own.
                 WqStream in(d);
                 Element* e = nullptr;
                 ASSERT_EQ(Element::route_decode(in, e), 1);
                 auto* m = dynamic_cast<WqMachine*>(e);
                 EXPECT_NE(m, nullptr);
                 EXPECT_STREQ(m ? m->name().c_str() : "", "report-body-node");
                 // The decoded copy is the test's to give up.
                 XDR x{};
                 x.x_op = XDR_FREE;
                 WqStream gone(&x);
                 gone.route(e);
             }}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(StateOnlyReport, ACompletedStepReportsItsOwnCompletionCode) {
    Job* job = Job::_allocFcn();
    job->get_ref("test");
    job->setScheddHost("node1");
    job->setNumber(3);
    Step* step = Step::_allocFcn();
    step->setNumber(1);
    step->completionCode = 137;
    job->addStep(step);
    auto* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    {
        KeepingDaemon daemon;
        daemon.tellCM(ss, Step::COMPLETED);
        ASSERT_EQ(daemon.queued.size(), 1u);
        OutboundTransAction* t = daemon.queued.back();
        EXPECT_EQ(t->code(), wq::TC_JobCompleted);
        daemon.queued.clear();
        int status = 0;
        std::unique_ptr<wq::TransBody> body = exchange(t, true, status);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(dynamic_cast<wq::StepReportBody&>(*body).completion, 137);
    }
    ss->rel_stepRef("test");
    job->rel_ref("test");
}

// A step identifier beyond any name's bound is not written; the failure
// line says it was the step id.
TEST(ReportFailure, TheFailureLineNamesTheItem) {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    WqStream out(new FileDesc(sv[0]));
    WqStream in(new FileDesc(sv[1]));
    String id(std::string(wq::kMaxBodyNameLength + 1, 'x').c_str());
    auto* t = new JobStatusOutboundTransaction(wq::TC_JobRemoved, id, 0);
    t->get_ref("test");
    t->setStream(&out);
    t->setStatus(1);
    LogCapture log(D_ALWAYS);
    t->do_command();
    EXPECT_EQ(t->status(), 0);
    EXPECT_EQ(log.count("JobStatusOutTx: Cannot send step id "), 1);
    t->rel_ref("test");
}

}  // namespace

namespace {

// A step this daemon does not hold is reported removed once however often
// the central manager names it (the report is resent until answered), and
// again once the interval has passed.
TEST(RemovedReport, OfAnUnknownStepIsSentOncePerInterval) {
    ManualClock clock;
    Clock::install(&clock);
    {
        KeepingDaemon d;
        for (int i = 0; i < 5; ++i) d.tellCMRemoved(String("h.7.0"));
        EXPECT_EQ(d.queued.size(), 1u);
        d.tellCMRemoved(String("h.8.0"));
        EXPECT_EQ(d.queued.size(), 2u);
        clock.advance_ms(KxDaemon::kRemovedRetellNs / 1'000'000 - 1);
        d.tellCMRemoved(String("h.7.0"));
        EXPECT_EQ(d.queued.size(), 2u);
        clock.advance_ms(1);
        d.tellCMRemoved(String("h.7.0"));
        ASSERT_EQ(d.queued.size(), 3u);
        for (OutboundTransAction* t : d.queued) EXPECT_EQ(t->code(), wq::TC_JobRemoved);
    }
    Clock::install(nullptr);
}

}  // namespace
