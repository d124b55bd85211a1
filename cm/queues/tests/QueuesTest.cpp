// The step queues: filing by state, requeue moves, admission under the
// user and group queued and idle limits, the dependency cascade on
// completion and the preempted queues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "queues/StepQueues.h"
#include "receive/ReceiveSteps.h"

namespace {

// The model the tests install as the queues' daemon. It overrides the services the queues ask of
// the daemon object, so a not-run notice ends in a vector and the immediate list is a plain
// member, and both can be inspected after a move.
class QueueModel : public cmQueues {
public:
    std::vector<std::string> not_run;
    // Keeps the id's text rather than the step pointer, so an entry does not depend on how long
    // the step lives.
    void send_not_run(cmStep* s, const String&) override { not_run.emplace_back(s->id().c_str()); }
    // The immediate list, as the daemon keeps it.
    StepQueue immediate{step_compare_v, 8};
    // True only for an insert that returned 1; any other result reads as not added.
    bool add_immediate(cmStep* s) override { return immediate.insert(s) == 1; }
    void remove_immediate(cmStep* s) override { immediate.remove(s); }
    bool in_immediate(cmStep* s) override { return immediate.contains(s); }
};

// Each test gets its own QueueModel, with empty queues, while the machines found by name are
// shared with other tests. That is why the steps are remembered in filed_ and taken off the
// machines by hand at the end.
class Queues : public ::testing::Test {
protected:
    void SetUp() override { cmModel::install(&q_); }
    void TearDown() override {
        // The machines outlive the fixture, so entries left in their trees would point at steps
        // that went with their jobs. This loop still reads the steps and therefore runs before the
        // jobs are released.
        for (cmStep* s : filed_) {
            if (!s->schedd_machine) continue;
            s->schedd_machine->schedd_steppath.dequeue(s);
            for (const char* n : {"node2", "node3"})
                if (auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(n))) m->resident_steps.remove(s);
        }
        for (Job*& j : jobs_) cm_test_release(j);
        // The steps counted on the machines made run-class records of this
        // model's classes, which go with it.
        for (const char* n : {"node2", "node3"})
            if (auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(n))) m->forget_run_classes();
        // q_ is a member and is destroyed right after TearDown returns. The shared model has to be
        // installed again before that, or the installed pointer would outlive its object.
        cmModel::install(&cm_test_model());
    }
    // A step of job `jobnum`, initialised and entered in the step indexes
    // as the receiving code does, not yet filed.
    cmStep* make(int jobnum, int number, const char* owner, const char* group, int state = Step::IDLE,
                 const char* dependency = nullptr, const char* name = nullptr) {
        // The reference points into jobs_ and holds only until job() is called with a new number,
        // which may grow the vector. It is used at once here and not kept.
        Job*& j = job(jobnum);
        cmStep* s = cm_test_step(j, "node1", jobnum, number, owner, group, "small", state);
        if (dependency) s->dependency = dependency;
        if (name) s->setName(name);
        EXPECT_TRUE(s->initialize());
        const String id = s->id();
        q_.global_steppath.do_enqueue(s, &id);
        s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
        filed_.push_back(s);
        return s;
    }
    // Arrival: admission, then filing by state.
    cmStep* arrive(int jobnum, int number, const char* owner, const char* group, int state = Step::IDLE,
                   const char* dependency = nullptr, const char* name = nullptr) {
        // Admission comes first because filing depends on its outcome: an admitted Idle step goes
        // to the waiting queue of its class, one held back becomes Not Queued and goes to the
        // class's not-queued queue.
        cmStep* s = make(jobnum, number, owner, group, state, dependency, name);
        q_.add_to_user(s);
        q_.enqueue_step(s);
        return s;
    }
    // The step is dequeued while it still has the state it was filed under, and changes state only
    // when off those queues. The state asked for is not always the one it ends in: Idle with
    // USER_HOLD set ends as Hold, and Idle with SCHEDD_DOWN as Not Queued. Admission is not
    // repeated here, so a held-back step needs add_to_user besides.
    void requeue(cmStep* s, int state) {
        q_.dequeue_step(s);
        s->change_state(state);
        q_.enqueue_step(s);
    }
    // One slot per job number, filled in by cm_test_step. Steps that share a number share the
    // slot: job(600) first appends a null pointer, and the second call finds it again, so steps 0
    // and 1 belong to the same job, as the dependency tests need.
    Job*& job(int jobnum) {
        for (size_t i = 0; i < numbers_.size(); ++i)
            if (numbers_[i] == jobnum) return jobs_[i];
        numbers_.push_back(jobnum);
        jobs_.push_back(nullptr);
        return jobs_.back();
    }
    // The flag and both queues must agree. This is not the opposite of held_back: a step on only
    // one of the two queues, or a discarded step that is on none, fails both, so tests check the
    // one they mean.
    bool admitted(cmStep* s) {
        return (s->cm_flags & QUEUED_STEP) && s->user_class_rec->class_queue.contains(s) &&
               s->group_class_rec->class_queue.contains(s);
    }
    bool held_back(cmStep* s) {
        return !(s->cm_flags & QUEUED_STEP) && s->user_class_rec->class_not_queued_queue.contains(s) &&
               s->group_class_rec->class_not_queued_queue.contains(s);
    }

    QueueModel q_;
    std::vector<cmStep*> filed_;
    std::vector<Job*> jobs_;
    // Runs parallel to jobs_: numbers_[i] is the number of the job in jobs_[i], so both must grow
    // together.
    std::vector<int> numbers_;
};

// The list is a template argument, so each instance is an ordinary function with the same
// signature and can be stored in the in_list column of a case table.
template <StepQueue cmQueues::*list>
bool in(cmQueues& q, cmStep* s) {
    return (q.*list).contains(s);
}
// The deferred queue is a timer queue and not a StepQueue, so in<> cannot name it; this gives its
// lookup the same signature.
bool deferred(cmQueues& q, cmStep* s) {
    return q.deferred_queue.contains(s);
}

// Where a step of each state is after arrival.
TEST_F(Queues, ArrivalFilesEachStateInItsContainers) {
    // One row per arrival. The rows run in one fixture with the same user and group, so admitted
    // steps add up: two rows are admitted, which stays below crew's limit of 4 idle. Further
    // admitted rows have to fit under that limit too.
    struct Case {
        int state;
        unsigned flags;
        int start_in;  // seconds from now; 0: none
        int want_state;
        bool user_pair_admitted;
        bool (*in_list)(cmQueues&, cmStep*);  // null: the class queues are checked
        bool class_waiting;
    } cases[] = {
        {Step::IDLE, 0, 0, Step::IDLE, true, in<&cmQueues::globalwaitpath>, true},
        {Step::IDLE, USER_HOLD, 0, Step::HOLD, false, in<&cmQueues::hold_list>, false},
        {Step::IDLE, SYSTEM_HOLD, 0, Step::HOLD, false, in<&cmQueues::hold_list>, false},
        {Step::IDLE, 0, 3600, Step::DEFERRED, false, deferred, false},
        {Step::IDLE, 0, -3600, Step::IDLE, true, in<&cmQueues::globalwaitpath>, true},
        {Step::IDLE, SCHEDD_DOWN, 0, Step::NOT_QUEUED, false, nullptr, false},
        {Step::COMPLETED, 0, 0, Step::COMPLETED, false, in<&cmQueues::completed_list>, false},
        {Step::REMOVED, 0, 0, Step::REMOVED, false, in<&cmQueues::completed_list>, false},
        {Step::CANCELED, 0, 0, Step::CANCELED, false, in<&cmQueues::completed_list>, false},
        {Step::NOT_RUN, 0, 0, Step::NOT_RUN, false, in<&cmQueues::completed_list>, false},
    };
    int jobnum = 100;
    for (const Case& c : cases) {
        Job*& j = job(jobnum);
        cmStep* s = cm_test_step(j, "node1", jobnum, 0, "carol", "crew", "small", c.state);
        ASSERT_TRUE(s->initialize());
        // Flags and start date must be in place before admission and filing, which read them;
        // arrive() offers no point to set them, so the step is built by hand. A date an hour ahead
        // makes the step Deferred, one an hour past leaves it Idle.
        s->setFlag(c.flags);
        if (c.start_in) s->stepVars().startDate = static_cast<int>(time(nullptr)) + c.start_in;
        const String id = s->id();
        q_.global_steppath.do_enqueue(s, &id);
        filed_.push_back(s);
        q_.add_to_user(s);
        q_.enqueue_step(s);
        SCOPED_TRACE("state " + std::to_string(c.state) + " flags " + std::to_string(c.flags));
        // Filing may change the state itself: the row that arrives Idle with USER_HOLD is expected
        // in Hold. last_state has to follow to the final state, not stay at the one the step
        // arrived with.
        EXPECT_EQ(s->state(), c.want_state);
        EXPECT_EQ(s->last_state, c.want_state);
        EXPECT_EQ(admitted(s), c.user_pair_admitted);
        // Whatever its state, a filed step is on exactly one pair of user and group queues. Even
        // completed and removed steps are on the not-queued pair.
        EXPECT_EQ(held_back(s), !c.user_pair_admitted);
        if (c.in_list) {
            EXPECT_TRUE(c.in_list(q_, s));
        }
        EXPECT_EQ(s->class_rec->class_queue.contains(s), c.class_waiting);
        EXPECT_EQ(s->class_rec->class_not_queued_queue.contains(s), c.want_state == Step::NOT_QUEUED);
        ++jobnum;
    }
}

TEST_F(Queues, HoldIsReleasedToIdleAndBackToHoldWhileTheFlagStays) {
    cmStep* s = arrive(200, 0, "carol", "crew");
    ASSERT_TRUE(admitted(s));
    // The baseline is read after admission and so includes this step: holding it must give one
    // less, and releasing it must bring back exactly this number.
    const int queued = s->user_rec->queued;
    s->setFlag(USER_HOLD);
    requeue(s, Step::IDLE);  // the hold leaves the queues and the count
    EXPECT_EQ(s->state(), Step::HOLD);
    EXPECT_TRUE(q_.hold_list.contains(s));
    EXPECT_FALSE(q_.globalwaitpath.contains(s));
    EXPECT_FALSE(s->class_rec->class_queue.contains(s));
    EXPECT_TRUE(held_back(s));
    EXPECT_EQ(s->user_rec->queued, queued - 1);

    q_.dequeue_step(s);  // still held: filed on the hold list again
    // Leaving the hold list by itself puts the step back to Idle. The next filing makes it Hold
    // again because USER_HOLD is still set.
    EXPECT_EQ(s->state(), Step::IDLE);
    // add_to_user enters the step in the user's and the group's queues anew, so its old not-queued
    // entries are removed first. Otherwise the step could be on the waiting and the not-queued
    // queue at once.
    s->user_class_rec->class_not_queued_queue.remove(s);
    s->group_class_rec->class_not_queued_queue.remove(s);
    q_.add_to_user(s);
    q_.enqueue_step(s);
    EXPECT_EQ(s->state(), Step::HOLD);
    EXPECT_TRUE(q_.hold_list.contains(s));

    s->clearFlag(USER_HOLD);
    q_.dequeue_step(s);
    s->user_class_rec->class_not_queued_queue.remove(s);
    s->group_class_rec->class_not_queued_queue.remove(s);
    q_.add_to_user(s);
    q_.enqueue_step(s);
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_FALSE(q_.hold_list.contains(s));
    EXPECT_TRUE(admitted(s));
    EXPECT_TRUE(s->class_rec->class_queue.contains(s));
    EXPECT_EQ(s->user_rec->queued, queued);
}

TEST_F(Queues, RunningMovesToTheMachineTreesAndBackWithTheCounts) {
    auto* node2 = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
    ASSERT_NE(node2, nullptr);
    Job*& j = job(300);
    cmStep* s = cm_test_step(j, "node1", 300, 0, "carol", "crew", "small");
    // The step needs a node and a machine before it can go to Pending: a Pending or Running step
    // without machines is discarded when it is filed.
    auto* node = new Node;
    node->addMachine(node2);
    s->addNode(node);
    s->addMachine(node2);
    ASSERT_TRUE(s->initialize());
    const String id = s->id();
    q_.global_steppath.do_enqueue(s, &id);
    filed_.push_back(s);
    q_.add_to_user(s);
    q_.enqueue_step(s);
    // Baselines while the step is Idle. steps_running rises by one at Pending, stays there at
    // Running and falls back on completion.
    const int user_running = s->user_rec->steps_running.getReal();
    const int class_running = s->class_rec->steps_running.getReal();

    requeue(s, Step::PENDING);
    EXPECT_TRUE(node2->pending_steps.contains(s));
    EXPECT_FALSE(s->class_rec->class_queue.contains(s));
    EXPECT_FALSE(q_.globalwaitpath.contains(s));
    EXPECT_TRUE(admitted(s));  // an admitted step stays in its user's queues
    EXPECT_EQ(s->user_rec->steps_running.getReal(), user_running + 1);
    EXPECT_EQ(s->class_rec->steps_running.getReal(), class_running + 1);

    // This count is separate from steps_running and rises only at Running. Through Pending,
    // Running and Completed it goes +0, +1, +0 against its value here, where steps_running goes
    // +1, +1, +0.
    const int running = s->user_rec->running;
    requeue(s, Step::RUNNING);
    EXPECT_FALSE(node2->pending_steps.contains(s));
    EXPECT_TRUE(node2->running_steps.contains(s));
    EXPECT_EQ(s->user_rec->running, running + 1);
    EXPECT_EQ(s->user_rec->steps_running.getReal(), user_running + 1);

    s->completionCode = 3 << 8;  // exit status 3
    LogCapture log(D_NEGOTIATE);
    requeue(s, Step::COMPLETED);
    EXPECT_FALSE(node2->running_steps.contains(s));
    EXPECT_TRUE(q_.completed_list.contains(s));
    // Completion takes the step out of the admitted pair and puts it on the not-queued pair,
    // clears its machine counts and, as it was the only step, leaves the job with no active steps.
    EXPECT_TRUE(held_back(s));
    EXPECT_EQ(s->user_rec->running, running);
    EXPECT_EQ(s->user_rec->steps_running.getReal(), user_running);
    EXPECT_EQ(s->run_mach_count, 0);
    EXPECT_EQ(s->totalMachines(), 0);
    EXPECT_NE(s->completionDate, 0);
    EXPECT_EQ(s->cmjob()->active_steps(), 0);
}

TEST_F(Queues, CompletedTwiceIsFiledOnce) {
    cmStep* s = arrive(310, 0, "carol", "crew", Step::COMPLETED);
    ASSERT_TRUE(q_.completed_list.contains(s));
    // Arrival has already filed the step, and the direct call below comes with no dequeue before
    // it. The call must return 1 and leave both the list's length and last_state as they were.
    const int filed = q_.completed_list.count();
    const int last = s->last_state;
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(q_.enqueue_step_completed(s, 0), 1);
    EXPECT_EQ(log.count("Step " + std::string(s->id().c_str()) + " already COMPLETED"), 1);
    EXPECT_EQ(q_.completed_list.count(), filed);
    EXPECT_TRUE(q_.completed_list.contains(s));
    EXPECT_EQ(s->last_state, last);
}

TEST_F(Queues, PendingWithoutMachinesIsDiscardedAndLeavesEveryContainer) {
    cmStep* s = make(320, 0, "carol", "crew", Step::PENDING);
    // Read before admission, yet the step is already included: the discard is expected to leave
    // one less than this.
    const int total = s->user_rec->total_steps;
    cmMachine* schedd = s->schedd_machine;
    const String id = s->id();
    LogCapture log(D_ALWAYS);
    q_.add_to_user(s);
    q_.enqueue_step(s);
    EXPECT_EQ(log.count(">>>> No machines assigned to pending or running step " + std::string(id.c_str()) +
                        "; step discarded"),
              1);
    EXPECT_EQ(s->state(), Step::TERMINATED);
    EXPECT_FALSE(admitted(s));
    EXPECT_FALSE(s->user_class_rec->class_not_queued_queue.contains(s));
    EXPECT_EQ(s->user_rec->total_steps, total - 1);
    // The step was the only one entered in this model, so an empty index shows that the discard
    // removed it there and not only from the queues.
    EXPECT_EQ(q_.global_steppath.count(), 0);
    EXPECT_EQ(schedd->schedd_steppath.do_find(s), nullptr);
}

// alice: at most 2 queued and 1 idle.
TEST_F(Queues, UserIdleLimitHoldsBackAndAdmitsWhenRoomAppears) {
    cmStep* a = arrive(400, 0, "alice", "staff");
    LogCapture log(D_FULLDEBUG);
    // The idle limit decides here, not the queued one: a makes 1 queued and 0 running, so 1 idle,
    // which is alice's maximum. A second queued step would still be within her limit of 2.
    cmStep* b = arrive(401, 0, "alice", "staff");
    EXPECT_TRUE(admitted(a));
    EXPECT_TRUE(held_back(b));
    EXPECT_TRUE(b->hasFlag(MAX_QUEUED_STEP));
    EXPECT_EQ(b->state(), Step::NOT_QUEUED);
    EXPECT_TRUE(b->class_rec->class_not_queued_queue.contains(b));
    EXPECT_TRUE(a->user_rec->flags & UserRec::AT_QUEUE_LIMIT);
    EXPECT_EQ(log.count("Step " + std::string(b->id().c_str()) + " not queued; user or group at max queued"), 1);
    EXPECT_EQ(log.count("User alice queued 1 & running 0 steps, maximum 2 queued & 1 idle."), 1);

    // An old date that admission must replace; without it the fresh date could not be told from
    // the one given on arrival.
    b->queue_date = 5;
    // Room is handed on inside the requeue: taking a off the user's queues starts the walk that
    // admits b, so there is no separate call for b.
    requeue(a, Step::REMOVED);  // room: b is admitted with a fresh date
    EXPECT_TRUE(held_back(a));
    EXPECT_TRUE(admitted(b));
    EXPECT_EQ(b->state(), Step::IDLE);
    EXPECT_FALSE(b->hasFlag(MAX_QUEUED_STEP));
    EXPECT_TRUE(b->class_rec->class_queue.contains(b));
    EXPECT_GT(b->queue_date, 5);
    EXPECT_EQ(b->user_rec->queued, 1);
    EXPECT_EQ(log.count("\tFound max queued step " + std::string(b->id().c_str())), 1);
    // b fills the idle limit again: the mark stays until a walk finds
    // nothing left to admit.
    EXPECT_TRUE(b->user_rec->flags & UserRec::AT_QUEUE_LIMIT);
    // No step of alice is left waiting now, so the walk finds nothing to admit and clears the
    // mark, and the queued count is back at 0.
    requeue(b, Step::REMOVED);
    EXPECT_FALSE(b->user_rec->flags & UserRec::AT_QUEUE_LIMIT);
    EXPECT_EQ(b->user_rec->queued, 0);
}

TEST_F(Queues, RunningStepsArriveWithoutTheLimitTest) {
    auto* node3 = dynamic_cast<cmMachine*>(Machine::find_machine("node3"));
    // Fills alice's idle limit of 1. A second Idle step would be held back from here on, but the
    // Running step that follows is admitted all the same.
    arrive(410, 0, "alice", "staff");
    Job*& j = job(411);
    cmStep* s = cm_test_step(j, "node1", 411, 0, "alice", "staff", "small", Step::RUNNING);
    auto* node = new Node;
    node->addMachine(node3);
    s->addNode(node);
    s->addMachine(node3);
    ASSERT_TRUE(s->initialize());
    const String id = s->id();
    q_.global_steppath.do_enqueue(s, &id);
    filed_.push_back(s);
    q_.add_to_user(s);
    q_.enqueue_step(s);
    EXPECT_TRUE(admitted(s));
    EXPECT_TRUE(node3->running_steps.contains(s));
    // Ends the step so that it leaves node3's running tree. The machine outlives the test, and
    // TearDown clears only its resident steps.
    requeue(s, Step::CANCELED);
    EXPECT_FALSE(node3->running_steps.contains(s));
}

// crew has the default group stanza: at most 4 idle.
TEST_F(Queues, GroupIdleLimitHoldsBackAcrossUsers) {
    std::vector<cmStep*> steps;
    // Each step has a user of its own, so no user reaches a limit and only the group's can hold a
    // step back.
    const char* users[] = {"u1", "u2", "u3", "u4", "u5"};
    for (int i = 0; i < 5; ++i) steps.push_back(arrive(500 + i, 0, users[i], "crew"));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(admitted(steps[i])) << i;
    EXPECT_TRUE(held_back(steps[4]));
    GroupRec* g = steps[0]->group_rec;
    EXPECT_TRUE(g->flags & GroupRec::AT_QUEUE_LIMIT);
    EXPECT_FALSE(steps[4]->user_rec->flags & UserRec::AT_QUEUE_LIMIT);
    // One of the four admitted steps leaves and the fifth takes its place, so the group stays at 4
    // queued and keeps its mark. The next cancellation finds nobody waiting: the count drops to 3
    // and the mark goes.
    requeue(steps[1], Step::CANCELED);
    EXPECT_TRUE(admitted(steps[4]));
    EXPECT_EQ(g->queued, 4);
    EXPECT_TRUE(g->flags & GroupRec::AT_QUEUE_LIMIT);
    requeue(steps[2], Step::CANCELED);
    EXPECT_EQ(g->queued, 3);
    EXPECT_FALSE(g->flags & GroupRec::AT_QUEUE_LIMIT);
}

TEST_F(Queues, DependentStepWaitsForTheStepItNames) {
    cmStep* first = arrive(600, 0, "carol", "crew", Step::IDLE, nullptr, "first");
    // The dependency names the other step by the name it was given, within the same job. It cannot
    // be decided while first is unfinished, so second is held back with DEPENDENT_STEP set.
    cmStep* second = arrive(600, 1, "carol", "crew", Step::IDLE, "first == 0", "second");
    EXPECT_TRUE(held_back(second));
    EXPECT_TRUE(second->hasFlag(DEPENDENT_STEP));
    EXPECT_EQ(second->state(), Step::NOT_QUEUED);

    LogCapture log(D_FULLDEBUG);
    // The code has to be set before the move: the dependencies of later steps are evaluated inside
    // the requeue that files this step as Completed.
    first->completionCode = 0;
    requeue(first, Step::COMPLETED);
    EXPECT_EQ(log.count("Step " + std::string(second->id().c_str()) + " to be queued; dependency TRUE"), 1);
    EXPECT_TRUE(admitted(second));
    EXPECT_EQ(second->state(), Step::IDLE);
    EXPECT_FALSE(second->hasFlag(DEPENDENT_STEP));
    EXPECT_TRUE(second->class_rec->class_queue.contains(second));
    EXPECT_TRUE(q_.not_run.empty());
}

TEST_F(Queues, FalseDependencyMakesTheStepNotRunAndTellsItsScheduleDaemon) {
    cmStep* first = arrive(610, 0, "carol", "crew", Step::IDLE, nullptr, "first");
    cmStep* second = arrive(610, 1, "carol", "crew", Step::IDLE, "first == 0", "second");
    // The value is 256 and so not zero, which makes "first == 0" false. In the same requeue second
    // ends as Not Run and is filed as completed although it never ran.
    first->completionCode = 1 << 8;  // exit status 1
    requeue(first, Step::COMPLETED);
    EXPECT_EQ(second->state(), Step::NOT_RUN);
    EXPECT_TRUE(q_.completed_list.contains(second));
    EXPECT_TRUE(held_back(second));
    EXPECT_EQ(second->completionCode, 1002);
    // The schedule daemon is told once, for second only. The job's active count then reaches 0, so
    // the step that was not run has to be taken off it as well.
    ASSERT_EQ(q_.not_run.size(), 1u);
    EXPECT_EQ(q_.not_run[0], second->id().c_str());
    EXPECT_EQ(first->cmjob()->active_steps(), 0);
}

TEST_F(Queues, UndecidedDependencyKeepsTheStepWaiting) {
    // The named step never finishes here: the dependency stays undecided.
    arrive(620, 0, "carol", "crew", Step::IDLE, nullptr, "first");
    cmStep* second = arrive(620, 1, "carol", "crew", Step::IDLE, "first == 0", "second");
    // Completes in place of the step that second waits for. Its number is 2 and second's is 1, so
    // the walk over later steps does not reach second.
    cmStep* third = arrive(620, 2, "carol", "crew", Step::IDLE, nullptr, "third");
    LogCapture log(D_FULLDEBUG);
    requeue(third, Step::COMPLETED);  // the cascade looks at later steps only
    EXPECT_TRUE(held_back(second));
    EXPECT_TRUE(second->hasFlag(DEPENDENT_STEP));
    EXPECT_EQ(second->state(), Step::NOT_QUEUED);
    EXPECT_TRUE(q_.not_run.empty());
}

TEST_F(Queues, PreemptedStepsGoToTheQueueOfWhoPreemptedThem) {
    auto* node2 = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
    struct Case {
        const char* preempting;
        bool system;
    } cases[] = {{"", false}, {"node1.9.0", true}};
    int jobnum = 700;
    // Both rows use the same user and machine, and the preempted counts are compared with plain 0
    // and 1. Each row must therefore end with its step canceled and the counts back at the start.
    for (const Case& c : cases) {
        Job*& j = job(jobnum);
        cmStep* s = cm_test_step(j, "node1", jobnum++, 0, "carol", "crew", "small", Step::RUNNING);
        auto* node = new Node;
        node->addMachine(node2);
        s->addNode(node);
        s->addMachine(node2);
        ASSERT_TRUE(s->initialize());
        const String id = s->id();
        q_.global_steppath.do_enqueue(s, &id);
        filed_.push_back(s);
        q_.add_to_user(s);
        q_.enqueue_step(s);
        const int initiators = node2->preempted_initiators;
        const int running = s->user_rec->steps_running.getReal();
        // This decides the queue and must be set before the step moves: the row that names a
        // preempting step goes to the system queue, the other to the user queue.
        s->preemptingStepId = c.preempting;
        requeue(s, Step::PREEMPT_PENDING);
        // The test cluster runs the backfill scheduler: the counts stay.
        EXPECT_EQ(s->user_rec->steps_running.getReal(), running);
        EXPECT_EQ(q_.systempreemptedpath.contains(s), c.system);
        EXPECT_EQ(q_.userpreemptedpath.contains(s), !c.system);
        EXPECT_EQ(s->user_rec->sys_preempted_steps_queued, c.system ? 1 : 0);
        EXPECT_EQ(s->user_rec->user_preempted_steps_queued, c.system ? 0 : 1);
        // The machine counts the initiators the step occupies on it, not the step itself, and gets
        // back the same number when the step leaves.
        EXPECT_EQ(node2->preempted_initiators, initiators + node->initiatorCount(0));
        EXPECT_TRUE(admitted(s));
        EXPECT_EQ(q_.pendingPreempt(), 1);
        // Only the state changes, with no queue call, and pendingPreempt falls from 1 to 0. It
        // follows the state and not membership of a preempted queue, where the step still is.
        s->setState(Step::PREEMPTED);  // the preemption is done: no requeue
        EXPECT_EQ(q_.pendingPreempt(), 0);

        requeue(s, Step::CANCELED);
        EXPECT_EQ(s->user_rec->steps_running.getReal(), running - 1);
        // The baseline was taken from the user's count. It serves for the class too because all
        // steps here belong to one user and one class.
        EXPECT_EQ(s->class_rec->steps_running.getReal(), running - 1);
        EXPECT_FALSE(q_.systempreemptedpath.contains(s));
        EXPECT_FALSE(q_.userpreemptedpath.contains(s));
        EXPECT_EQ(s->user_rec->sys_preempted_steps_queued, 0);
        EXPECT_EQ(s->user_rec->user_preempted_steps_queued, 0);
        EXPECT_EQ(node2->preempted_initiators, initiators);
        EXPECT_EQ(q_.pendingPreempt(), 0);
    }
}

TEST_F(Queues, SwapKeyExchangesOrderKeysUnlessFixed) {
    // Plain steps that are never filed; the exchange works on the order keys alone. After the
    // first call a holds 2, 20, 200 and b holds 1, 10, 100, with a's former 1 kept in
    // prev_q_sysprio. SYSPRIO_FIXED on just one of the two then stops the second exchange.
    cmStep a, b;
    a.q_sysprio = 1, a.order_date = 10, a.sequence = 100;
    b.q_sysprio = 2, b.order_date = 20, b.sequence = 200;
    q_.swap_key(&a, &b);
    EXPECT_EQ(a.q_sysprio, 2);
    EXPECT_EQ(a.prev_q_sysprio, 1);
    EXPECT_EQ(a.order_date, 20);
    EXPECT_EQ(b.sequence, 100u);
    b.setFlag(SYSPRIO_FIXED);
    q_.swap_key(&a, &b);
    EXPECT_EQ(a.q_sysprio, 2);
    EXPECT_EQ(a.sequence, 200u);
}

TEST_F(Queues, AdmittedStepOfADownScheduleDaemonBecomesNotQueued) {
    cmStep* s = arrive(800, 0, "carol", "crew");
    ASSERT_TRUE(admitted(s));
    const int queued = s->user_rec->queued;
    s->setFlag(SCHEDD_DOWN);
    requeue(s, Step::IDLE);
    EXPECT_EQ(s->state(), Step::NOT_QUEUED);
    EXPECT_TRUE(held_back(s));
    EXPECT_EQ(s->user_rec->queued, queued - 1);
    // The number comes from the user's count; it fits the group too, since this step is the only
    // one either has queued.
    EXPECT_EQ(s->group_rec->queued, queued - 1);
    EXPECT_TRUE(s->class_rec->class_not_queued_queue.contains(s));
    EXPECT_FALSE(q_.globalwaitpath.contains(s));
    s->clearFlag(SCHEDD_DOWN);
    // requeue() would not do here: the step lost its admission when its schedule daemon went down,
    // so it must leave the not-queued pair and pass add_to_user again before it is filed.
    q_.dequeue_step(s);  // back up: admitted again
    s->user_class_rec->class_not_queued_queue.remove(s);
    s->group_class_rec->class_not_queued_queue.remove(s);
    q_.add_to_user(s);
    q_.enqueue_step(s);
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_TRUE(admitted(s));
    EXPECT_TRUE(s->cm_flags & CM_REQUEUED);
}

// A user's later step that the user ranks higher takes the earlier step's
// place in the system order.
TEST_F(Queues, AdmissionMakesTheSystemOrderFollowTheUsersOrder) {
    for (bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "SYSPRIO_FIXED" : "free");
        const int base = fixed ? 910 : 900;
        cmStep* a = arrive(base, 0, "erin", "crew");
        cmStep* b = make(base + 1, 0, "erin", "crew");
        // Set before admission, because add_to_user is where the two steps' order keys are
        // exchanged. The keys saved below are those each step got when it was made.
        b->prio = 50;
        if (fixed) b->setFlag(SYSPRIO_FIXED);
        const unsigned seq_a = a->sequence, seq_b = b->sequence;
        const int date_a = a->order_date, date_b = b->order_date;
        q_.add_to_user(b);
        q_.enqueue_step(b);
        EXPECT_TRUE(admitted(a));
        EXPECT_TRUE(admitted(b));
        EXPECT_EQ(b->sequence, fixed ? seq_b : seq_a);
        EXPECT_EQ(a->sequence, fixed ? seq_a : seq_b);
        EXPECT_EQ(b->order_date, fixed ? date_b : date_a);
        EXPECT_EQ(b->user_class_rec->class_queue.first(), b);
        // The user's queue puts b first in both rounds, by the user's own priority. The group's
        // queue follows the system order, so b leads it only if the keys were exchanged; with
        // SYSPRIO_FIXED a stays ahead.
        EXPECT_EQ(b->group_class_rec->class_queue.first(), fixed ? a : b);
        EXPECT_TRUE(a->class_rec->class_queue.contains(a));
        EXPECT_TRUE(b->class_rec->class_queue.contains(b));
        // Both steps leave so that the second round starts with no waiting steps of this user,
        // which the checks on first() rely on.
        requeue(a, Step::REMOVED);
        requeue(b, Step::REMOVED);
    }
}

// Waiting steps are woken only when a running limit was exactly reached.
TEST_F(Queues, LeavingRunningWakesWaitingStepsAtTheExactLimit) {
    auto* node2 = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
    struct Case {
        int max_running;
        int woken;
    } cases[] = {{1, 1}, {0, 0}};
    int jobnum = 1000;
    for (const Case& c : cases) {
        Job*& j = job(jobnum);
        cmStep* run = cm_test_step(j, "node1", jobnum++, 0, "fred", "crew", "small", Step::RUNNING);
        auto* node = new Node;
        node->addMachine(node2);
        run->addNode(node);
        run->addMachine(node2);
        ASSERT_TRUE(run->initialize());
        const String id = run->id();
        q_.global_steppath.do_enqueue(run, &id);
        filed_.push_back(run);
        q_.add_to_user(run);
        q_.enqueue_step(run);
        cmStep* waiting = arrive(jobnum++, 0, "fred", "crew");
        // Set only once both steps have arrived, so that it affects nothing but the departure. One
        // step is running at that moment: a limit of 1 is exactly reached and waiting is woken, a
        // limit of 0 does not equal 1 and nothing is woken.
        run->user_rec->max_running = c.max_running;
        LogCapture log(D_FULLDEBUG);
        requeue(run, Step::COMPLETED);
        EXPECT_EQ(log.count("Rescan needed for step " + std::string(waiting->id().c_str())), c.woken) << c.max_running;
        requeue(waiting, Step::REMOVED);
    }
}

TEST_F(Queues, MinimumListDropsAStepThatLeavesIdle) {
    cmStep* s = arrive(1100, 0, "carol", "crew");
    EXPECT_EQ(q_.enqueue_minimum(s), 1);
    // A repeated insert gives 0 and adds nothing, as does a dequeue of a step that is no longer
    // listed. Callers may therefore do either without looking first.
    EXPECT_EQ(q_.enqueue_minimum(s), 0);
    requeue(s, Step::IDLE);  // an Idle requeue leaves it there
    EXPECT_TRUE(q_.minimum_list.contains(s));
    requeue(s, Step::REMOVED);
    EXPECT_FALSE(q_.minimum_list.contains(s));
    EXPECT_EQ(q_.dequeue_minimum(s), 0);
}

}  // namespace

// Every move of a step between states leaves it on exactly the queues the
// state table gives: walks from arrival through each filed state, by the
// ways the daemon moves steps (requeues, the same-queue state changes, the
// passes between the preempted queues, the restart, leaving execution,
// the hold flags).
TEST_F(Queues, EveryMoveLeavesTheStepOnTheQueuesOfTheStateTable) {
    using namespace step_states;
    auto* node2 = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
    ASSERT_NE(node2, nullptr);
    // The ways a step is moved: Move requeues it under a new state, Restate changes the state on
    // the same queues, ToSystem and ToUser pass it between the preempted queues, Restart takes it
    // out of the system one, Leave ends execution, and Hold and Release change USER_HOLD and
    // refile.
    enum How { Move, Restate, ToSystem, ToUser, Restart, Leave, Hold, Release };
    struct Step_ {
        How how;
        int state;  // the state to move to, or the one the step should be in after
    };
    struct Walk {
        const char* name;
        int arrive;
        unsigned flags;
        int start_in;  // seconds from now; 0: none
        std::vector<Step_> moves;
    };
    // Together the walks must pass through every state for which filed() is true, or the loop at
    // the end of the test fails. A newly filed state needs a move here.
    const std::vector<Walk> walks = {
        {"preempted and resumed, then removed",
         Step::RUNNING,
         0,
         0,
         {{Move, Step::PREEMPT_PENDING},
          {Restate, Step::PREEMPTED},
          {ToSystem, Step::PREEMPTED},
          {ToUser, Step::PREEMPTED},
          {ToSystem, Step::PREEMPTED},
          {Restart, Step::RESUME_PENDING},
          {Move, Step::STARTING},
          {Move, Step::RUNNING},
          {Move, Step::REMOVE_PENDING},
          {Leave, Step::REMOVED},
          {Restate, Step::CANCELED},
          {Move, Step::TERMINATED}}},
        {"dispatched, vacated, held, released, not run",
         Step::PENDING,
         0,
         0,
         {{Move, Step::RUNNING},
          {Move, Step::VACATE_PENDING},
          {Leave, Step::IDLE},
          {Hold, Step::HOLD},
          {Release, Step::IDLE},
          {Move, Step::NOT_RUN}}},
        {"started and completed",
         Step::PENDING,
         0,
         0,
         {{Move, Step::STARTING}, {Move, Step::RUNNING}, {Leave, Step::COMPLETED}, {Move, Step::TERMINATED}}},
        {"rejected back to idle, then removed", Step::PENDING, 0, 0, {{Leave, Step::IDLE}, {Move, Step::REMOVED}}},
        {"dispatched from idle, rejected, canceled",
         Step::IDLE,
         0,
         0,
         {{Move, Step::PENDING}, {Leave, Step::IDLE}, {Move, Step::CANCELED}}},
        {"deferred", Step::IDLE, 0, 3600, {{Move, Step::CANCELED}}},
        {"not queued while its schedule daemon is down", Step::IDLE, SCHEDD_DOWN, 0, {{Move, Step::NOT_RUN}}},
    };
    std::vector<bool> seen(Step::kStateCount, false);
    int jobnum = 900;
    for (const Walk& w : walks) {
        SCOPED_TRACE(w.name);
        Job*& j = job(jobnum);
        cmStep* s = cm_test_step(j, "node1", jobnum++, 0, "carol", "crew", "small", w.arrive);
        auto* node = new Node;
        node->addMachine(node2);
        s->addNode(node);
        s->addMachine(node2);
        s->setFlag(w.flags);
        if (w.start_in) s->stepVars().startDate = static_cast<int>(time(nullptr)) + w.start_in;
        // Gives the step hard and soft ends, the times the wall-clock queues order by. At an hour
        // and half an hour ahead, neither comes due while the walk runs.
        s->stepVars().wallClockLimit.set(3600, 1800);
        s->hard_end = static_cast<int>(time(nullptr)) + 3600;
        s->soft_end = static_cast<int>(time(nullptr)) + 1800;
        ASSERT_TRUE(s->initialize());
        const String id = s->id();
        q_.global_steppath.do_enqueue(s, &id);
        s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
        filed_.push_back(s);
        // The walk's own reference: a terminated step leaves the indexes.
        s->get_ref("walk");
        // Called after each move with the queues and the last state from before it, since what the
        // table demands depends on where the step came from as well as on its present state. It
        // also marks the state as walked through.
        auto check = [&](QueueSet before, int last, const std::string& what) {
            const QueueSet on = q_.queues_of(s);
            const Demand want = q_.demanded(s, before, last);
            EXPECT_TRUE(want.met_by(on)) << what << ": state " << s->stateName() << " on "
                                         << cmQueues::queue_names(on).c_str() << ", the table calls for "
                                         << cmQueues::queue_names(want.required).c_str() << " and allows "
                                         << cmQueues::queue_names(want.allowed).c_str();
            seen[s->state()] = true;
        };
        // Saved now because filing updates last_state. Arrival is then checked with an empty set
        // for the queues before.
        const int filed_last = s->last_state;
        q_.add_to_user(s);
        q_.file_step(s);
        check(0, filed_last, "arrival");
        // Only for plain arrivals: a flag such as SCHEDD_DOWN or a future start date makes filing
        // choose another state than the one received.
        if (w.flags == 0 && w.start_in == 0) {
            // A step reported Pending arrives Starting.
            ASSERT_EQ(s->state(), cmStep::received_state(w.arrive));
        }
        for (const Step_& m : w.moves) {
            // Both values must be read before the move, which changes them.
            const QueueSet before = q_.queues_of(s);
            const int last = s->last_state;
            const std::string what = "to " + std::string(Step::stateName(m.state));
            switch (m.how) {
                case Move:
                    q_.move_step(s, m.state);
                    break;
                case Restate:
                    q_.restate_step(s, m.state);
                    break;
                case ToSystem:
                    ASSERT_TRUE(q_.pass_preempted(s, "node1.1.0")) << what;
                    break;
                case ToUser:
                    ASSERT_TRUE(q_.pass_preempted(s, "")) << what;
                    break;
                case Restart:
                    ASSERT_TRUE(q_.restart_system_preempted(s)) << what;
                    break;
                case Leave:
                    leave_execution(q_, s, m.state, nullptr);
                    break;
                case Hold:
                case Release:
                    // Holding needs only the flag, as filing turns it into the Hold state. Release
                    // must also redo admission: the step leaves the user's and group's queues,
                    // drops MAX_QUEUED_STEP and passes add_to_user, all before it is filed again.
                    q_.refile_step(s, [&] {
                        if (m.how == Hold) {
                            s->setFlag(USER_HOLD);
                            return;
                        }
                        s->clearFlag(USER_HOLD);
                        q_.leave_user_class_queues(s);
                        s->clearFlag(MAX_QUEUED_STEP);
                        q_.add_to_user(s);
                    });
                    break;
            }
            // Fatal on purpose: the next move starts from this state, so going on after a mismatch
            // would only report errors that follow from it.
            ASSERT_EQ(s->state(), m.state) << what;
            check(before, last, what);
        }
        s->rel_ref("walk");
    }
    // Every state the queues file a step in was walked through.
    for (int st = 0; st < Step::kStateCount; ++st) {
        if (!filed(st)) continue;
        EXPECT_TRUE(seen[st]) << Step::stateName(st);
    }
}

// With D_QUEUE on, each move names the queues the step is on, and a step
// that is not where its state puts it is reported.
TEST_F(Queues, TheQueueLogNamesTheQueuesOfEachMoveAndReportsADisagreement) {
    cmStep* s = arrive(950, 0, "carol", "crew");
    const std::string id = s->id().c_str();
    LogCapture log(D_QUEUE | D_ALWAYS);
    q_.move_step(s, Step::NOT_RUN);
    EXPECT_EQ(log.count("Step " + id + " state 13 (Not Run) is on queues: completed"), 1);
    EXPECT_EQ(log.count("its state calls for"), 0);
    // A stray entry the table does not allow for the state.
    cmStep* idle = arrive(951, 0, "carol", "crew");
    const std::string idle_id = idle->id().c_str();
    // Goes straight to the list, past the filing code. Refiling an Idle step does not look for it
    // on the hold list, so the entry survives and the table check that follows the move has
    // something to report.
    ASSERT_TRUE(q_.hold_list.insert(idle));
    q_.refile_step(idle);
    EXPECT_EQ(log.count("Step " + idle_id +
                        " state 0 (Idle) is on queues class globalwait hold; its state calls for "
                        "class globalwait and allows class globalwait minimum assigned immediate"),
              1);
    // Taken out by hand, since moves from Idle leave the entry where it is and TearDown does not
    // go through this list.
    q_.hold_list.remove(idle);
}

// An immediate step that ends while it waits (canceled, not run, or
// terminated with its job) leaves the immediate list: the list never holds
// a step that is gone. One that is held stays on it.
TEST_F(Queues, AnImmediateStepThatEndsLeavesTheImmediateList) {
    struct Case {
        int state;
        bool stays;
    } cases[] = {{Step::HOLD, true}, {Step::NOT_RUN, false}, {Step::CANCELED, false}, {Step::TERMINATED, false}};
    int jobnum = 960;
    for (const Case& c : cases) {
        SCOPED_TRACE(Step::stateName(c.state));
        cmStep* s = make(jobnum++, 0, "carol", "crew");
        s->setFlag(IMMEDIATE);
        q_.add_to_user(s);
        q_.file_step(s);
        ASSERT_TRUE(q_.add_immediate(s));
        // Keeps the step alive to the end of the round: a terminated step leaves the indexes, and
        // its state and list membership are still read below.
        s->get_ref("immediate");
        // Hold is reached through the flag and a refiling, not by a move to that state; the other
        // rows are ordinary moves.
        if (c.state == Step::HOLD)
            q_.refile_step(s, [s] { s->setFlag(USER_HOLD); });
        else
            q_.move_step(s, c.state);
        EXPECT_EQ(s->state(), c.state);
        EXPECT_EQ(q_.immediate.contains(s), c.stays);
        // Clears the entry of the held step; for the other rows it is already gone. It comes
        // before the reference is given back, so the list does not keep a step that may end there.
        q_.immediate.remove(s);
        s->rel_ref("immediate");
    }
}
