// Stopping steps: a preempted step is filed as Preempt Pending with its
// tasks taken off its machines (under the schedulers that start another
// step in its place, not the backfill one, which waits for the report),
// or keeping them (the default scheduler, which resumes it in place), a
// removed or vacated one is filed by its new state with the order queued
// for its schedule daemon, the PREEMPT_CLASS entry that applies, machines
// two steps share, and the orders a step lists while they are queued. The
// orders' exchange is run against the other end of a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "core/Preempt.h"
#include "core/cm.h"
#include "net/TransactionCodes.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// The daemon object with the scheduler kind chosen by the test and the
// orders kept instead of sent.
class PreemptCm : public cm {
public:
    int kind = 0;  // 1 backfill, 2 external, 3 gang, else the default scheduler
    std::vector<OutboundTransAction*> orders;
    ~PreemptCm() override {
        for (OutboundTransAction* t : orders) t->rel_ref("test");
    }
    int queue_schedd_order(cmStep*, OutboundTransAction* t) override {
        t->get_ref("test");
        orders.push_back(t);
        return 1;
    }
    bool backfill_scheduling() const override { return kind == 1; }
    bool gang_scheduling() const override { return kind == 3; }
    wq::SchedulerKind configured_scheduler() const override {
        return kind == 1   ? wq::SchedulerKind::Backfill
               : kind == 2 ? wq::SchedulerKind::Api
               : kind == 3 ? wq::SchedulerKind::Gang
                           : wq::SchedulerKind::HoldAndDefer;
    }
};

class Preempt : public ::testing::Test {
protected:
    // The steps run on machines of the test's own, which go with the
    // daemon object and the class records their run classes point at.
    void SetUp() override {
        d_ = std::make_unique<PreemptCm>();
        for (const char* n : {"p1", "p2", "p3"}) {
            machines_.push_back(std::make_unique<cmMachine>());
            machines_.back()->init(n);
        }
    }
    void TearDown() override {
        for (cmStep* s : filed_) {
            for (auto& m : machines_) {
                m->resident_steps.remove(s);
                m->running_steps.remove(s);
                m->pending_steps.remove(s);
            }
            s->schedd_machine->schedd_steppath.dequeue(s);
        }
        for (Job*& j : jobs_) cm_test_release(j);
        d_.reset();
        machines_.clear();
        cmModel::install(&cm_test_model());
    }
    cmMachine* machine(const char* name) {
        for (auto& m : machines_)
            if (m->name() == name) return m.get();
        ADD_FAILURE() << "no machine " << name;
        return nullptr;
    }
    // A step of class `cls` filed in `state`; with machines, one node of
    // two tasks per instance on each of them.
    cmStep* step(const char* cls, int state, std::vector<const char*> machines = {}) {
        jobs_.push_back(nullptr);
        cmStep* s = cm_test_step(jobs_.back(), "node1", next_job_++, 0, "carol", "crew", cls, state);
        if (!machines.empty()) {
            auto* node = new Node;
            auto* task = new Task;
            task->setNumTasks(2);
            node->addTask(task);
            for (const char* n : machines) {
                node->addMachine(machine(n));
                s->addMachine(machine(n));
            }
            s->addNode(node);
        }
        EXPECT_TRUE(s->initialize());
        const String id = s->id();
        d_->global_steppath.do_enqueue(s, &id);
        s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
        filed_.push_back(s);
        d_->add_to_user(s);
        d_->enqueue_step(s);
        return s;
    }
    // What a running step would have been counted with on each machine.
    void count_in(cmStep* s) {
        UiLink* c = nullptr;
        while (WqMachine* w = s->machineList().next(c)) {
            auto* m = dynamic_cast<cmMachine*>(w);
            m->get_runclass(s->class_rec)->count.setReal(2);
            m->tasks_running.setReal(2);
            m->steps_running.setReal(1);
            m->exclusive_use.setReal(1);
        }
    }
    template <class T>
    T* order(size_t i) {
        return i < d_->orders.size() ? dynamic_cast<T*>(d_->orders[i]) : nullptr;
    }

    std::unique_ptr<PreemptCm> d_;
    std::vector<std::unique_ptr<cmMachine>> machines_;
    std::vector<cmStep*> filed_;
    std::vector<Job*> jobs_;
    int next_job_ = 700;
};

TEST_F(Preempt, APreemptedRunningStepIsFiledPreemptPendingAndItsTasksLeaveItsMachines) {
    d_->kind = 2;  // the external scheduler starts others in its place
    cmStep* s = step("small", Step::RUNNING, {"p2", "p3"});
    count_in(s);
    s->sharing = Step::NOT_SHARED;
    s->mplId = 0;
    LogCapture log(D_NEGOTIATE);
    s->preempt_hold();

    EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(s->last_state, Step::RUNNING);  // the state before the preemption
    EXPECT_TRUE(d_->userpreemptedpath.contains(s));
    EXPECT_EQ(s->preempt_count(), 1);
    EXPECT_NE(s->last_preempt_time(), 0);
    EXPECT_EQ(s->mplId, -1);
    EXPECT_EQ(s->released_by_preempt, 1);
    EXPECT_EQ(d_->negotiation_requested, 1);
    for (const char* n : {"p2", "p3"}) {
        SCOPED_TRACE(n);
        cmMachine* m = machine(n);
        EXPECT_EQ(m->tasks_running.getReal(), 0);
        EXPECT_EQ(m->steps_running.getReal(), 0);
        EXPECT_EQ(m->exclusive_use.getReal(), 0);
        EXPECT_EQ(m->get_runclass(s->class_rec)->count.getReal(), 0);
        EXPECT_EQ(m->get_runclass(s->class_rec)->preempted_tasks, 2);
        EXPECT_FALSE(m->resident_steps.contains(s));
        EXPECT_EQ(log.count("void cmStep::preempt_used_resources(): after decrement on machine " + std::string(n) +
                            ": tasks_running=0 steps_running=0 runclass_rec->count=0"),
                  1);
    }
    auto* p = order<PreemptJobOutboundTransaction>(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->body().step, s->id());
    EXPECT_EQ(p->body().preempting_step, "");
    EXPECT_EQ(p->code(), wq::TC_PreemptJob);
    EXPECT_EQ(p->routeFlag() >> 24, 0x32u);  // from the central manager to a schedule daemon
}

// Under the default scheduler the suspended step keeps its share of its
// machines (nothing starts beside it); a resume files it Resume Pending
// there and orders its schedule daemon to continue it.
TEST_F(Preempt, UnderTheDefaultSchedulerASuspendedStepKeepsItsMachinesAndResumesInPlace) {
    cmStep* s = step("small", Step::RUNNING, {"p2", "p3"});
    count_in(s);
    ASSERT_TRUE(cmStep::suspended_steps_keep_share());
    s->preempt_hold();
    EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
    EXPECT_TRUE(d_->userpreemptedpath.contains(s));
    EXPECT_EQ(s->released_by_preempt, 0);
    for (const char* n : {"p2", "p3"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(machine(n)->tasks_running.getReal(), 2);
        EXPECT_EQ(machine(n)->steps_running.getReal(), 1);
        EXPECT_EQ(machine(n)->get_runclass(s->class_rec)->count.getReal(), 2);
    }
    s->change_state(Step::PREEMPTED);  // the schedule daemon's report
    s->resume_in_place();
    EXPECT_EQ(s->state(), Step::RESUME_PENDING);
    EXPECT_FALSE(d_->userpreemptedpath.contains(s));
    EXPECT_FALSE(d_->systempreemptedpath.contains(s));
    EXPECT_EQ(s->preemptingStepId, "");
    EXPECT_EQ(machine("p2")->tasks_running.getReal(), 2);
    auto* r = order<ResumeJobOutboundTransaction>(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code(), wq::TC_JobResume);
    EXPECT_EQ(r->step(), s);
    for (const int k : {1, 2, 3}) {
        d_->kind = k;
        EXPECT_FALSE(cmStep::suspended_steps_keep_share()) << k;
    }
}

TEST_F(Preempt, OnlyTheMachinesTheStepWasCountedOnGiveBackAndOnlyOnce) {
    cmStep* s = step("small", Step::RUNNING, {"p2", "p3"});
    count_in(s);
    // Counted on p2 only (p3 refused it, or it was never counted there);
    // p3 holds another step's counts.
    ASSERT_EQ(s->counted_uses.size(), 2u);
    ASSERT_EQ(s->counted_uses[1].machine, machine("p3"));
    s->counted_uses.pop_back();
    s->sharing = Step::NOT_SHARED;
    s->preempt_used_resources();
    EXPECT_EQ(machine("p2")->tasks_running.getReal(), 0);
    EXPECT_EQ(machine("p2")->steps_running.getReal(), 0);
    EXPECT_EQ(machine("p2")->get_runclass(s->class_rec)->count.getReal(), 0);
    cmMachine* p3 = machine("p3");
    EXPECT_EQ(p3->tasks_running.getReal(), 2);
    EXPECT_EQ(p3->steps_running.getReal(), 1);
    EXPECT_EQ(p3->exclusive_use.getReal(), 1);
    EXPECT_EQ(p3->get_runclass(s->class_rec)->count.getReal(), 2);
    EXPECT_EQ(p3->get_runclass(s->class_rec)->preempted_tasks, 0);
    // A second release (or the step's end after it) lowers nothing again.
    s->preempt_used_resources();
    s->decrement_count();
    EXPECT_EQ(machine("p2")->tasks_running.getReal(), 0);
    EXPECT_EQ(machine("p2")->steps_running.getReal(), 0);
    EXPECT_EQ(machine("p2")->get_runclass(s->class_rec)->count.getReal(), 0);
    EXPECT_EQ(p3->tasks_running.getReal(), 2);
}

TEST_F(Preempt, TheTotalsOfAPreemptedStepGoBackOnceAtItsEnd) {
    cmStep* s = step("small", Step::RUNNING, {"p2"});
    ASSERT_NE(s->user_rec, nullptr);
    ResourceAmount<int>* totals = &s->user_rec->cur_total_tasks;
    const int before = totals->getReal() - 2;  // the step's two tasks are in
    s->preempt_used_resources();
    EXPECT_EQ(machine("p2")->tasks_running.getReal(), 0);
    EXPECT_EQ(totals->getReal(), before + 2);  // the default scheduler keeps them until the end
    s->decrement_count();
    EXPECT_EQ(totals->getReal(), before);
    s->decrement_count();
    EXPECT_EQ(totals->getReal(), before);
    EXPECT_TRUE(s->counted_uses.empty());
}

TEST_F(Preempt, UnderTheBackfillSchedulerThePreemptionLeavesTheCountsToTheReport) {
    d_->kind = 1;
    cmStep* s = step("small", Step::RUNNING, {"p2"});
    count_in(s);
    s->preemptingStepId = "node1.9.0";
    s->preempt_nohold();
    EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
    EXPECT_TRUE(d_->systempreemptedpath.contains(s));
    EXPECT_EQ(machine("p2")->tasks_running.getReal(), 2);
    EXPECT_EQ(machine("p2")->steps_running.getReal(), 1);
    EXPECT_EQ(s->released_by_preempt, 0);
    auto* p = order<PreemptJobOutboundTransaction>(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->body().preempting_step, "node1.9.0");
}

TEST_F(Preempt, AGangStepWithoutItsSlotGivesNothingBack) {
    d_->kind = 3;
    cmStep* s = step("small", Step::RUNNING, {"p2"});
    count_in(s);
    s->mplId = -1;
    LogCapture log;
    s->preempt_used_resources();
    EXPECT_EQ(log.count("void cmStep::preempt_used_resources(): mpl -1 - mpl not set returning"), 1);
    EXPECT_EQ(machine("p2")->tasks_running.getReal(), 2);
    EXPECT_EQ(s->released_by_preempt, 0);
}

TEST_F(Preempt, AGangStepGivesUpItsSlotAtItsMpl) {
    d_->kind = 3;
    cmStep* s = step("small", Step::RUNNING, {"p2"});  // resident at MPL 0
    ASSERT_EQ(machine("p2")->running_steps_mpl.size(), 1u);
    ASSERT_EQ(machine("p2")->running_steps_mpl[0], 1);
    count_in(s);
    LogCapture log(D_NEGOTIATE);
    s->preempt_used_resources();
    EXPECT_EQ(machine("p2")->running_steps_mpl[0], 0);
    EXPECT_EQ(log.count("after decrement, running_steps_mpl[0]=0 on machine p2"), 1);
    // Not resident any more: nothing more to give up there.
    s->preempt_used_resources();
    EXPECT_EQ(machine("p2")->running_steps_mpl[0], 0);
    EXPECT_EQ(log.count("Step " + std::string(s->id().c_str()) + " not found at MPL 0 on machine p2"), 1);
}

TEST_F(Preempt, UnholdTurnsAUserPreemptionIntoASystemOne) {
    cmStep* s = step("small", Step::RUNNING, {"p2"});
    count_in(s);
    s->preempt_hold();
    ASSERT_TRUE(d_->userpreemptedpath.contains(s));
    d_->negotiation_requested = 0;
    s->preempt_unhold();
    EXPECT_FALSE(d_->userpreemptedpath.contains(s));
    EXPECT_TRUE(d_->systempreemptedpath.contains(s));
    EXPECT_EQ(s->preemptingStepId, "user-initiated-unpreempted");
    EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(d_->negotiation_requested, 1);

    // Not user-preempted (any more): a line, nothing changes.
    LogCapture log;
    s->preempt_unhold();
    EXPECT_EQ(log.count("step " + std::string(s->id().c_str()) + " not found in user preempted queue"), 1);
    EXPECT_TRUE(d_->systempreemptedpath.contains(s));
}

TEST_F(Preempt, TerminationFilesTheStepByItsKindAndOrdersIt) {
    struct Case {
        int type;
        int state;
        unsigned flags;
        const char* name;
    } cases[] = {
        {0, Step::REMOVE_PENDING, 0, "JOB_REMOVE"},
        {1, Step::VACATE_PENDING, 0, "JOB_VACATE"},
        {2, Step::VACATE_PENDING, USER_HOLD, "JOB_VACATE"},
        {3, Step::VACATE_PENDING, SYSTEM_HOLD, "JOB_VACATE"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        cmStep* s = step("small", Step::RUNNING, {"p2"});
        d_->negotiation_requested = 0;
        s->terminate("alice", c.type);
        EXPECT_EQ(s->state(), c.state);
        EXPECT_EQ(s->flags() & (USER_HOLD | SYSTEM_HOLD), c.flags);
        EXPECT_EQ(d_->completed_list.contains(s), c.type == 0);
        EXPECT_EQ(machine("p2")->running_steps.contains(s), c.type != 0);
        // Only a removal asks for a negotiation.
        EXPECT_EQ(d_->negotiation_requested, c.type == 0 ? 1 : 0);
        auto* t = order<JobTerminateCommand>(n++);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->step(), s);
        EXPECT_EQ(t->type(), c.type);
        EXPECT_EQ(t->user(), "alice");
        EXPECT_STREQ(t->order_name(), c.name);
        EXPECT_EQ(t->code(), wq::TC_JobTerminate);
    }
}

TEST_F(Preempt, TheFirstMatchingRuleEntryApplies) {
    cm_test_configure("PREEMPT_CLASS[first] = ENOUGH { allclasses } ALL:REMOVE { small }\n");
    cmStep* big = step("big", Step::RUNNING);
    cmStep* big2 = step("big", Step::RUNNING);
    cmStep* medium = step("medium", Step::RUNNING);
    cmStep* small = step("small", Step::RUNNING);
    cmStep* other = step("other", Step::RUNNING);
    cmStep* first = step("first", Step::RUNNING);
    struct Case {
        cmStep* by;
        cmStep* victim;
        bool applies;
        int type;
        int priority;
        int method;
    } cases[] = {
        {big, small, true, 0, 0, PM_SUSPEND},                                     // ALL { small }
        {big, medium, true, 1, 1, PM_VACATE},                                     // ENOUGH:VACATE { medium ... }
        {big, other, true, 1, 3, PM_VACATE},                                      // allclasses
        {big, big2, false, -1, -1, -1},                                           // the same class, although named
        {medium, small, false, -1, -1, -1},     {small, big, false, -1, -1, -1},  // no rule
        {first, small, true, 1, 0, PM_SUSPEND},                                   // "allclasses" comes before small
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.by->stepVars().jobClass.c_str()) + " over " + c.victim->stepVars().jobClass.c_str());
        int type = -1, priority = -1, type_only = -1, method = -1;
        EXPECT_EQ(c.by->getPreemptRuleForStep(c.victim, type, priority), c.applies);
        EXPECT_EQ(c.by->getPreemptRuleForStep(c.victim, type_only), c.applies);
        EXPECT_EQ(c.by->canPreemptStep(c.victim), c.applies);
        EXPECT_EQ(c.by->getPreemptMethodForStep(c.victim, method), c.applies);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(priority, c.priority);
        EXPECT_EQ(type_only, c.type);
        EXPECT_EQ(method, c.method);
    }
    cm_test_configure();
}

TEST_F(Preempt, StepsShareAMachineOnlyWhenOneOfTheirNodesUsesIt) {
    cmStep* a = step("small", Step::RUNNING, {"p2", "p3"});
    cmStep* b = step("small", Step::RUNNING, {"p3"});
    cmStep* c = step("small", Step::RUNNING, {"p1"});
    EXPECT_TRUE(a->sharesMachinesWithStep(b));
    EXPECT_TRUE(b->sharesMachinesWithStep(a));
    EXPECT_FALSE(a->sharesMachinesWithStep(c));
    EXPECT_FALSE(c->sharesMachinesWithStep(b));
    // No mark is left behind.
    for (const char* n : {"p1", "p2", "p3"}) EXPECT_EQ(machine(n)->preemption_mark, 0) << n;
}

// A queue that holds what it is given: a destination nobody listens on,
// blocked so that nothing is tried.
struct HeldQueue {
    MachineQueue* q = new MachineQueue("127.0.0.1", 1, WQ_STREAM_SOCKET);
    HeldQueue() { q->block(); }
    ~HeldQueue() { q->rel_ref("test"); }
};

TEST_F(Preempt, QueuedOrdersAreListedByTheirStepAndARemovalWithdrawsThem) {
    cmStep* s = step("small", Step::RUNNING, {"p2"});
    HeldQueue held;
    auto* vacate = new JobTerminateCommand(s, 1, "alice");
    vacate->get_ref("test");
    ASSERT_EQ(held.q->enQueue(vacate, machine("p1")), 1);
    EXPECT_EQ(s->outstanding_transactions(), 1);
    EXPECT_EQ(vacate->display_ref(), 3);  // the test, the queue and the step's list

    // Without orders, the purge says nothing.
    cmStep* quiet = step("small", Step::RUNNING, {"p3"});
    {
        LogCapture log(D_FULLDEBUG);
        quiet->purgeTransActions();
        EXPECT_EQ(log.count("purging"), 0);
    }

    LogCapture log(D_FULLDEBUG);
    s->terminate("bob", 0);
    EXPECT_TRUE(vacate->purged());
    EXPECT_EQ(held.q->queued(), 0);
    EXPECT_EQ(s->outstanding_transactions(), 0);
    EXPECT_EQ(vacate->display_ref(), 1);  // the test's alone
    EXPECT_EQ(log.count("Step " + std::string(s->job()->id().c_str()) + " purging 1 transactions before terminating."),
              1);
    // The removal order itself is queued after the purge.
    auto* removal = order<JobTerminateCommand>(0);
    ASSERT_NE(removal, nullptr);
    EXPECT_EQ(removal->type(), 0);
    vacate->rel_ref("test");
}

TEST_F(Preempt, AnOrderForAStepWithoutAScheduleDaemonIsDroppedWithALine) {
    auto* t = new PreemptJobOutboundTransaction("node1.1.0", "");
    LogCapture log;
    EXPECT_EQ(d_->cm::queue_schedd_order(nullptr, t), 0);  // the order is deleted
    EXPECT_EQ(log.count("port on (no machine) for PreemptJob for step ; it is not sent."), 1);
}

// ---- the orders on the wire -------------------------------------------------------

// Runs the order's exchange with `ack` waiting on the other end; returns
// the status and leaves what was sent on `peer`.
struct Exchange {
    int sv[2] = {-1, -1};
    std::unique_ptr<WqStream> out, peer;
    Exchange() {
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        out = std::make_unique<WqStream>(new FileDesc(sv[0]));
        peer = std::make_unique<WqStream>(new FileDesc(sv[1]));
    }
    int run(OutboundTransAction& t, int ack) {
        wq::AckBody a(ack);
        EXPECT_EQ(wq::encode_body(*peer, a), 1);
        t.setStream(out.get());
        t.setStatus(1);
        t.do_command();
        return t.status();
    }
};

TEST_F(Preempt, TheOrdersCarryTheirBodiesAndCountOnlyAnAcceptance) {
    cmStep* s = step("small", Step::RUNNING, {"p2"});
    for (int ack : {1, 0}) {
        SCOPED_TRACE(ack);
        auto* p = new PreemptJobOutboundTransaction(s->id(), "node1.5.0");
        p->get_ref("test");
        Exchange x;
        EXPECT_EQ(x.run(*p, ack), ack);
        wq::PreemptJobBody got;
        ASSERT_EQ(wq::decode_body(*x.peer, got), 1);
        EXPECT_EQ(got.step, s->id());
        EXPECT_EQ(got.preempting_step, "node1.5.0");
        p->setStream(nullptr);
        p->rel_ref("test");
    }
    auto* t = new JobTerminateCommand(s, 2, "alice");
    t->get_ref("test");
    {
        Exchange x;
        LogCapture log(D_FULLDEBUG);
        EXPECT_EQ(x.run(*t, 1), 1);
        wq::JobTerminateBody got;
        ASSERT_EQ(wq::decode_body(*x.peer, got), 1);
        EXPECT_EQ(got.step, s->id());
        EXPECT_EQ(got.user, "alice");
        EXPECT_EQ(got.type, 2);
        EXPECT_EQ(log.count("Sent JOB_VACATE (133) for " + std::string(s->id().c_str()) + " by alice"), 1);
        t->setStream(nullptr);
    }
    t->rel_ref("test");
}

}  // namespace
