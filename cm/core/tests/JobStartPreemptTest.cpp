// The job-start preemption collection on steps made in the test: a step
// without victims is started at once, one with victims waits until each is
// reported preempted or ended, a victim still starting waits for its start
// report, stuck steps are dropped, and the orders each preempt rule sends.
// The daemon object keeps the orders and the starts instead of sending
// them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "core/Preempt.h"
#include "core/cm.h"
#include "net/TransactionCodes.h"
#include "records/Node.h"
#include "records/Task.h"
#include "requests/Queries.h"
#include "scheduler/JobStartPreempt.h"
#include "thread/Clock.h"
#include "xdr/WqStream.h"

namespace {

class CollectionCm : public cm {
public:
    std::vector<OutboundTransAction*> orders;
    std::vector<std::string> started;
    ~CollectionCm() override {
        for (OutboundTransAction* t : orders) t->rel_ref("test");
    }
    int queue_schedd_order(cmStep*, OutboundTransAction* t) override {
        t->get_ref("test");
        orders.push_back(t);
        return 1;
    }
    void cycle_start(cmStep* s) override { started.push_back(s->id().c_str()); }
    bool backfill_scheduling() const override { return true; }
};

class Collection : public ::testing::Test {
protected:
    void SetUp() override {
        d_ = std::make_unique<CollectionCm>();
        JobStartPreemptCollection::reset();
        c_ = JobStartPreemptCollection::instance();
        // p1 runs the victims, p2 takes the starting steps (on the server
        // path, where a start re-sorts it).
        for (const char* n : {"p1", "p2"}) {
            machines_.push_back(std::make_unique<cmMachine>());
            machines_.back()->init(n);
        }
        // The test's own reference: the server path's comes and goes.
        machines_[1]->get_ref("test");
        d_->serverpath_lock.p();
        ASSERT_EQ(d_->serverpath.do_enqueue(machines_[1].get(), nullptr), 1);
        d_->serverpath_lock.v();
        machines_[1]->set(MACH_ON_SERVERPATH);
        // Every caller of the collection holds "Update Queues".
        d_->update_queues.p();
    }
    void TearDown() override {
        d_->update_queues.v();
        JobStartPreemptCollection::reset();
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
    // A step in `state` with one node of two tasks on p1 (a victim: any
    // state but Idle) or p2 (an Idle step placed to start).
    cmStep* step(int state, const char* cls = "small") {
        jobs_.push_back(nullptr);
        cmStep* s = cm_test_step(jobs_.back(), "node1", next_job_++, 0, "carol", "crew", cls, state);
        cmMachine* m = machines_[state == Step::IDLE ? 1 : 0].get();
        auto* node = new Node;
        auto* task = new Task;
        task->setNumTasks(2);
        node->addTask(task);
        node->addMachine(m);
        s->addMachine(m);
        s->addNode(node);
        EXPECT_TRUE(s->initialize());
        const String id = s->id();
        d_->global_steppath.do_enqueue(s, &id);
        s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
        filed_.push_back(s);
        d_->add_to_user(s);
        d_->enqueue_step(s);
        return s;
    }
    // A step in `state`, not filed anywhere (for the state tests alone).
    cmStep* bare(int state) {
        jobs_.push_back(nullptr);
        return cm_test_step(jobs_.back(), "node1", next_job_++, 0, "carol", "crew", "small", state);
    }
    template <class T>
    T* order(size_t i) {
        return i < d_->orders.size() ? dynamic_cast<T*>(d_->orders[i]) : nullptr;
    }
    // The state a report brings, as the report handlers leave it.
    void becomes(cmStep* s, int state) {
        d_->dequeue_step(s);
        s->change_state(state);
        if (state != Step::REMOVED) d_->enqueue_step(s);
    }

    std::unique_ptr<CollectionCm> d_;
    std::vector<std::unique_ptr<cmMachine>> machines_;
    JobStartPreemptCollection* c_ = nullptr;
    std::vector<cmStep*> filed_;
    std::vector<Job*> jobs_;
    int next_job_ = 800;
};

TEST_F(Collection, AStepWithoutVictimsIsStartedAtOnceAndNothingWaits) {
    cmStep* s = step(Step::IDLE);
    c_->addStartingCMStep(s);
    EXPECT_EQ(d_->started, std::vector<std::string>{s->id().c_str()});
    EXPECT_TRUE(c_->startingList.empty());
    EXPECT_EQ(s->starting, 0);
    // No machine of this cluster runs OVX: not suspendable.
    EXPECT_EQ(s->suspendable, 0);
}

TEST_F(Collection, AStepWaitsForItsVictimsAndStartsWhenTheLastIsPreempted) {
    cmStep* starter = step(Step::IDLE);
    cmStep* v1 = step(Step::RUNNING);
    cmStep* v2 = step(Step::RUNNING);
    c_->addStartingCMStep(starter, {v1, v2}, {});
    ASSERT_EQ(c_->startingList.size(), 1u);
    EXPECT_EQ(starter->starting, 1);
    EXPECT_TRUE(d_->started.empty());
    // Both victims are ordered preempted for the starter (suspend: rule 0).
    ASSERT_EQ(d_->orders.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        auto* p = order<PreemptJobOutboundTransaction>(i);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->body().preempting_step, starter->id());
    }
    EXPECT_EQ(v1->state(), Step::PREEMPT_PENDING);
    std::vector<String> names;
    EXPECT_EQ(c_->buildPreemptWaitList(starter, names), 2);
    EXPECT_EQ(names, (std::vector<String>{v1->id(), v2->id()}));

    // One victim reported: the starter still waits, the victim's container
    // stays until the next cycle start.
    becomes(v1, Step::PREEMPTED);
    c_->preemptSuccessEventHandler(v1);
    EXPECT_TRUE(d_->started.empty());
    EXPECT_NE(c_->findPreemptPendingStep(v1), c_->preemptPendingSet.end());
    c_->removePreemptSuccessCMSteps();
    EXPECT_EQ(c_->findPreemptPendingStep(v1), c_->preemptPendingSet.end());
    EXPECT_EQ(c_->buildPreemptWaitList(starter, names), 1);

    becomes(v2, Step::PREEMPTED);
    c_->preemptSuccessEventHandler(v2);
    EXPECT_EQ(d_->started, std::vector<std::string>{starter->id().c_str()});
    EXPECT_TRUE(c_->startingList.empty());
    EXPECT_TRUE(c_->preemptPendingSet.empty());
    EXPECT_EQ(starter->starting, 0);
    // Not starting any more: the wait list is left as it was.
    names = {String("kept")};
    EXPECT_EQ(c_->buildPreemptWaitList(starter, names), 0);
    EXPECT_EQ(names, std::vector<String>{String("kept")});
}

// A job query rebuilds each step's wait list for its answer: the victims
// while the step waits for them, nothing once it has started.
TEST_F(Collection, AJobQueryCarriesTheStepsWaitList) {
    cmStep* starter = step(Step::IDLE);
    cmStep* v1 = step(Step::RUNNING);
    cmStep* v2 = step(Step::RUNNING);
    cmStep* other = step(Step::IDLE);
    c_->addStartingCMStep(starter, {v1, v2}, {});
    std::vector<char> buf(1024);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    {
        WqStream stream(&x);
        QueryJobs q(stream, nullptr);
        EXPECT_EQ(q.check_step(starter), 1);
        ASSERT_EQ(starter->preemptWaitList.size(), 2);
        EXPECT_EQ(starter->preemptWaitList[0], v1->id());
        EXPECT_EQ(starter->preemptWaitList[1], v2->id());
        ASSERT_NE(starter->extra_if_any(), nullptr);
        EXPECT_EQ(starter->extra_if_any()->preempt_wait_list, (std::vector<String>{v1->id(), v2->id()}));
        EXPECT_EQ(q.check_step(other), 1);
        EXPECT_EQ(other->preemptWaitList.size(), 0);

        becomes(v1, Step::PREEMPTED);
        c_->preemptSuccessEventHandler(v1);
        becomes(v2, Step::PREEMPTED);
        c_->preemptSuccessEventHandler(v2);
        ASSERT_EQ(d_->started, std::vector<std::string>{starter->id().c_str()});
        EXPECT_EQ(q.check_step(starter), 1);
        EXPECT_EQ(starter->preemptWaitList.size(), 0);
        EXPECT_TRUE(starter->extra_if_any()->preempt_wait_list.empty());
    }
    xdr_destroy(&x);
}

TEST_F(Collection, AnEndedVictimStartsItsPreemptorInTheSameReport) {
    cmStep* starter = step(Step::IDLE);
    cmStep* v = step(Step::RUNNING);
    c_->addStartingCMStep(starter, {v}, {});
    becomes(v, Step::REMOVED);
    auto pos = c_->terminateSuccessEventHandler(v);
    ASSERT_TRUE(pos.has_value());
    EXPECT_TRUE(d_->started.empty());
    c_->postTerminateSuccessEventHandler(v, pos);
    EXPECT_EQ(d_->started, std::vector<std::string>{starter->id().c_str()});
    EXPECT_TRUE(c_->startingList.empty());
}

TEST_F(Collection, AnIndirectVictimIsUnlinkedAtOnceWhenReported) {
    cmStep* first = step(Step::IDLE);
    cmStep* second = step(Step::IDLE);
    cmStep* v = step(Step::RUNNING);
    c_->addStartingCMStep(first, {v}, {});
    c_->addStartingCMStep(second, {}, {v});
    ASSERT_EQ(c_->startingList.size(), 2u);
    // One order only: the second step waits for the victim of the first.
    EXPECT_EQ(d_->orders.size(), 1u);
    becomes(v, Step::PREEMPTED);
    c_->preemptSuccessEventHandler(v);
    // The direct preemptor is independent and starts; the indirect one is
    // unlinked and started at the next cycle start.
    EXPECT_EQ(d_->started, std::vector<std::string>{first->id().c_str()});
    c_->startStartableCMSteps();
    EXPECT_EQ(d_->started, (std::vector<std::string>{first->id().c_str(), second->id().c_str()}));
    EXPECT_TRUE(c_->startingList.empty());
}

TEST_F(Collection, AVictimStillStartingIsPreemptedOnceItsStartIsReported) {
    cmStep* starter = step(Step::IDLE);
    cmStep* v = step(Step::STARTING);
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
    c_->addStartingCMStep(starter, {v}, {});
    EXPECT_TRUE(d_->orders.empty());
    ASSERT_EQ(c_->toBePreemptedList.size(), 1u);
    // A second try leaves the list as it is, without a duplicate line.
    (*c_->findPreemptPendingStep(v))->preempt(nullptr);
    EXPECT_EQ(c_->toBePreemptedList.size(), 1u);
    EXPECT_EQ(log.count("BF PR: ERROR tried adding duplicate step " + std::string(v->id().c_str()) +
                        " to to-be-preempted list"),
              0);
    // Another step's start changes nothing.
    c_->startSuccessEventHandler(starter);
    EXPECT_TRUE(d_->orders.empty());
    becomes(v, Step::RUNNING);
    c_->startSuccessEventHandler(v);
    EXPECT_TRUE(c_->toBePreemptedList.empty());
    ASSERT_NE(order<PreemptJobOutboundTransaction>(0), nullptr);
    EXPECT_EQ(v->state(), Step::PREEMPT_PENDING);
}

TEST_F(Collection, TheRuleDecidesTheVictimsOrder) {
    struct Case {
        int rule;
        int code;   // 0: none
        int type;   // JobTerminate's type
        int state;  // the victim's state after
    } cases[] = {
        {0, wq::TC_PreemptJob, -1, Step::PREEMPT_PENDING}, {1, wq::TC_JobTerminate, 1, Step::VACATE_PENDING},
        {2, wq::TC_JobTerminate, 0, Step::REMOVE_PENDING}, {3, wq::TC_JobTerminate, 3, Step::VACATE_PENDING},
        {4, wq::TC_JobTerminate, 2, Step::VACATE_PENDING}, {7, 0, -1, Step::RUNNING},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rule);
        cmStep* v = step(Step::RUNNING);
        const size_t before = d_->orders.size();
        auto pos = c_->getPreemptPendingCMStepContainer(v);
        (*pos)->preemptRule = k.rule;
        (*pos)->preempt(nullptr);
        EXPECT_EQ(v->state(), k.state);
        if (k.code == 0) {
            EXPECT_EQ(d_->orders.size(), before);
            continue;
        }
        ASSERT_EQ(d_->orders.size(), before + 1);
        EXPECT_EQ(d_->orders.back()->code(), k.code);
        if (auto* t = dynamic_cast<JobTerminateCommand*>(d_->orders.back())) {
            EXPECT_EQ(t->type(), k.type);
            EXPECT_EQ(t->user(), "Waveqor");
        }
        EXPECT_EQ((*pos)->getPreemptMethod(), k.rule != 0 ? 1 : 0);
    }
}

// The order a victim gets is the method its class's entry in the starting
// step's PREEMPT_CLASS rule names, whatever the entry's place in the rule.
TEST_F(Collection, AVictimGoesByTheMethodOfItsRuleEntry) {
    // The configuration is read before "Update Queues" is taken.
    d_->update_queues.v();
    cm_test_configure(
        "PREEMPT_CLASS[big] = ALL:VACATE { small } ALL:REMOVE { medium } ENOUGH:USER_HOLD { other } "
        "ENOUGH:SYSTEM_HOLD { spare } ALL { tiny }\n");
    d_->update_queues.p();
    struct Case {
        const char* victim_class;
        int code;
        int type;  // JobTerminate's type
        int state;
    } cases[] = {
        {"small", wq::TC_JobTerminate, 1, Step::VACATE_PENDING},
        {"medium", wq::TC_JobTerminate, 0, Step::REMOVE_PENDING},
        {"other", wq::TC_JobTerminate, 2, Step::VACATE_PENDING},
        {"spare", wq::TC_JobTerminate, 3, Step::VACATE_PENDING},
        {"tiny", wq::TC_PreemptJob, -1, Step::PREEMPT_PENDING},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.victim_class);
        cmStep* starter = step(Step::IDLE, "big");
        cmStep* v = step(Step::RUNNING, k.victim_class);
        const size_t before = d_->orders.size();
        c_->addStartingCMStep(starter, {v}, {});
        EXPECT_EQ(v->state(), k.state);
        ASSERT_EQ(d_->orders.size(), before + 1);
        EXPECT_EQ(d_->orders.back()->code(), k.code);
        if (auto* t = dynamic_cast<JobTerminateCommand*>(d_->orders.back())) {
            EXPECT_EQ(t->type(), k.type);
        }
        EXPECT_TRUE(d_->started.empty());
    }
    d_->update_queues.v();
    cm_test_configure();
    d_->update_queues.p();
}

TEST_F(Collection, OnlyVictimsThatLetGoOfTheirMachinesArePreempted) {
    struct Case {
        int state;
        bool preempted;
        bool preemptable;
    } cases[] = {
        {Step::RUNNING, false, true},    {Step::PENDING, false, true},   {Step::COMPLETED, true, false},
        {Step::REMOVED, true, false},    {Step::VACATED, true, false},   {Step::CANCELED, true, false},
        {Step::TERMINATED, true, false}, {Step::PREEMPTED, true, false}, {Step::REJECTED, false, false},
        {Step::NOT_RUN, false, false},   {Step::IDLE, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(Step::stateName(k.state));
        cmStep* v = bare(k.state);
        auto pos = c_->getPreemptPendingCMStepContainer(v);
        EXPECT_EQ((*pos)->isPreempted(), k.preempted);
        EXPECT_EQ((*pos)->isPreemptable(), k.preemptable);
    }
    // An Idle victim gets no order and no place on the to-be-preempted list.
    cmStep* idle = step(Step::IDLE);
    (*c_->getPreemptPendingCMStepContainer(idle))->preempt(nullptr);
    EXPECT_TRUE(d_->orders.empty());
    EXPECT_TRUE(c_->toBePreemptedList.empty());
}

TEST_F(Collection, AStepWaitingLongerThanHalfAnHourIsDroppedAndScheduledAnew) {
    cmStep* starter = step(Step::IDLE);
    cmStep* v = step(Step::RUNNING);
    c_->addStartingCMStep(starter, {v}, {});
    StartingCMStepContainer& s = *c_->startingList.front();
    s.creationTime = Clock::now() - JobStartPreemptCollection::kMaxStartingSeconds;
    c_->removeStuckStartingCMSteps();
    ASSERT_EQ(c_->startingList.size(), 1u);
    c_->startingList.front()->creationTime = Clock::now() - JobStartPreemptCollection::kMaxStartingSeconds - 1;
    c_->removeStuckStartingCMSteps();
    EXPECT_TRUE(c_->startingList.empty());
    EXPECT_EQ(starter->starting, 0);
    EXPECT_EQ(starter->state(), Step::IDLE);
    EXPECT_TRUE(d_->started.empty());
    // The victim, left without a preemptor, is reported later: only its
    // container goes.
    becomes(v, Step::PREEMPTED);
    c_->preemptSuccessEventHandler(v);
    EXPECT_TRUE(c_->preemptPendingSet.empty());
    EXPECT_TRUE(d_->started.empty());
}

TEST_F(Collection, APreemptedStepResumesWithTheResumeOrderOnly) {
    cmStep* s = step(Step::PREEMPTED);
    s->preemptingStepId = "node1.1.0";
    c_->addStartingCMStep(s);
    EXPECT_EQ(s->state(), Step::RESUME_PENDING);
    EXPECT_EQ(s->preemptingStepId, "");
    EXPECT_TRUE(d_->started.empty());
    ASSERT_EQ(d_->orders.size(), 1u);
    auto* r = order<ResumeJobOutboundTransaction>(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code(), wq::TC_JobResume);
    EXPECT_EQ(r->step(), s);
}

TEST_F(Collection, AReportAboutAStepItDoesNotKnowOnlyLogs) {
    cmStep* s = step(Step::RUNNING);
    LogCapture log(D_NEGOTIATE);
    c_->preemptSuccessEventHandler(s);
    EXPECT_FALSE(c_->terminateSuccessEventHandler(s).has_value());
    EXPECT_EQ(log.count("BF PR:   step " + std::string(s->id().c_str()) + " state " + s->stateName() +
                        " not found in preempt pending or starting lists"),
              2);
}

}  // namespace
