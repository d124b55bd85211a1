// cmStep: the orderings as tables, initialize (links, state fix-ups,
// dependency and task-geometry marks, system priority), named values and
// the small queries; cmJob's counts and its inactive queue.
#include <gtest/gtest.h>

#include <climits>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "model/Element.h"
#include "state/UserRec.h"

namespace {

// A bare step for the orderings: only the keys set.
struct Keys {
    // The tables below fill these by position: {false, 5, 1, 3} is not ordered, q_sysprio 5, order
    // date 1, sequence 3.
    bool ordered = false;
    int q_sysprio = 0;
    int order_date = 0;
    unsigned sequence = 0;
};
// Sets the ordered flag but does not clear it, so it needs a fresh step to give exactly the keys
// of k.
void apply(cmStep& s, const Keys& k) {
    if (k.ordered) s.setFlag(ORDERED);
    s.q_sysprio = k.q_sysprio;
    s.order_date = k.order_date;
    s.sequence = k.sequence;
}

TEST(StepOrder, PrioCompareTakesItsKeysInOrder) {
    struct Case {
        const char* what;
        Keys a, b;
        int want;
    } cases[] = {
        {"ordered first", {true, 0, 9, 9}, {false, 100, 0, 0}, -1},
        {"higher q_sysprio first", {false, 5, 9, 9}, {false, 4, 0, 0}, -1},
        {"lower q_sysprio later", {false, 4, 0, 0}, {false, 5, 9, 9}, 1},
        {"earlier order date first", {false, 5, 1, 9}, {false, 5, 2, 0}, -1},
        {"lower sequence first", {false, 5, 1, 3}, {false, 5, 1, 4}, -1},
        {"equal", {false, 5, 1, 3}, {false, 5, 1, 3}, 0},
    };
    // In the rows with a winner, the keys after the deciding one favour the other step or are
    // equal. In the first row b has the better q_sysprio, date and sequence and still loses to the
    // ordered flag. These steps have no user record, so the comparison must also work without one.
    for (const Case& c : cases) {
        cmStep a, b;
        apply(a, c.a);
        apply(b, c.b);
        EXPECT_EQ(step_prio_compare(&a, &b), c.want) << c.what;
        // With the arguments swapped the sign must turn over, and 0 must stay 0. An ordering
        // without this property would break any sorted queue built on it.
        EXPECT_EQ(step_prio_compare(&b, &a), -c.want) << c.what;
    }
}

TEST(StepOrder, FavouredUserGoesFirstAfterTheOrderedFlag) {
    UserRec fav("favoured-user"), plain("plain-user");
    fav.flags |= UserRec::FAVOURED;
    cmStep a, b;
    a.user_rec = &fav;
    b.user_rec = &plain;
    // b has by far the higher q_sysprio, 1000 against 0, so only the favoured mark can put a
    // first. The ordered flag set on b afterwards outranks even that.
    b.q_sysprio = 1000;
    EXPECT_EQ(step_prio_compare(&a, &b), -1);
    b.setFlag(ORDERED);
    EXPECT_EQ(step_prio_compare(&a, &b), 1);
}

TEST(StepOrder, SwappingOrderDateAndSequenceSwapsTheOrder) {
    // q_sysprio and order date are equal, so the sequences 1 and 2 decide. After the swap a holds
    // 2 and goes behind b.
    cmStep a, b;
    apply(a, {false, 7, 10, 1});
    apply(b, {false, 7, 10, 2});
    ASSERT_EQ(step_prio_compare(&a, &b), -1);
    std::swap(a.order_date, b.order_date);
    std::swap(a.sequence, b.sequence);
    EXPECT_EQ(step_prio_compare(&a, &b), 1);
}

TEST(StepOrder, PreemptPrioCompareTable) {
    struct Case {
        const char* what;
        int rank_a, rank_b;
        unsigned char asg_a, asg_b;
        int key_a, key_b, count_a, count_b;
        long long time_a, time_b;
        int want;
    } cases[] = {
        {"zero rank first", 0, 3, 1, 0, 9, 0, 9, 0, 9, 0, -1},
        {"unassigned first", 2, 3, 0, 1, 9, 0, 9, 0, 9, 0, -1},
        {"lower key first", 0, 0, 0, 0, 1, 2, 9, 0, 9, 0, -1},
        {"fewer preemptions first", 0, 0, 0, 0, 1, 1, 1, 2, 9, 0, -1},
        {"earlier preemption first", 0, 0, 0, 0, 1, 1, 1, 1, 5, 6, -1},
    };
    // The columns are in pairs, a before b: rank, assigned, key, preemption count, time. The keys
    // after the deciding one speak for b, as in the first row, where a's rank of 0 wins although a
    // is assigned and its key, count and time are all higher.
    for (const Case& c : cases) {
        cmStep a, b;
        // assigned is a plain field of the step. The other four go through setters, because they
        // are kept in the step's Extra, which is made only for a value other than 0.
        a.set_gang_preempt_rank(c.rank_a);
        b.set_gang_preempt_rank(c.rank_b);
        a.assigned = c.asg_a;
        b.assigned = c.asg_b;
        a.set_gang_preempt_key(c.key_a);
        b.set_gang_preempt_key(c.key_b);
        a.set_preempt_count(c.count_a);
        b.set_preempt_count(c.count_b);
        a.set_last_preempt_time(c.time_a);
        b.set_last_preempt_time(c.time_b);
        EXPECT_EQ(step_preempt_prio_compare(&a, &b), c.want) << c.what;
        EXPECT_EQ(step_preempt_prio_compare(&b, &a), -c.want) << c.what;
    }
}

TEST(StepExtra, PreemptionBookkeepingMakesTheExtraOnlyForAValueToKeep) {
    // Each field read 0 and set 0 on a fresh step leaves it without an
    // Extra; a value kept makes one and reads back; 0 then stays 0 there.
    struct Case {
        const char* what;
        // The five fields have different types, so the lambdas widen them to long long and one
        // table can serve them all. They capture nothing, which is what lets them convert to plain
        // function pointers.
        void (*set)(cmStep&, long long);
        long long (*get)(const cmStep&);
    } cases[] = {
        {"preempt_count", [](cmStep& s, long long v) { s.set_preempt_count(static_cast<int>(v)); },
         [](const cmStep& s) -> long long { return s.preempt_count(); }},
        {"last_preempt_time", [](cmStep& s, long long v) { s.set_last_preempt_time(v); },
         [](const cmStep& s) -> long long { return s.last_preempt_time(); }},
        {"gang_preempt_rank", [](cmStep& s, long long v) { s.set_gang_preempt_rank(static_cast<int>(v)); },
         [](const cmStep& s) -> long long { return s.gang_preempt_rank(); }},
        {"gang_preempt_key", [](cmStep& s, long long v) { s.set_gang_preempt_key(static_cast<int>(v)); },
         [](const cmStep& s) -> long long { return s.gang_preempt_key(); }},
        {"on_recovery_path", [](cmStep& s, long long v) { s.set_on_recovery_path(static_cast<int>(v)); },
         [](const cmStep& s) -> long long { return s.on_recovery_path(); }},
    };
    for (const Case& c : cases) {
        cmStep s;
        EXPECT_EQ(c.get(s), 0) << c.what;
        // Setting 0 where 0 is already read must not allocate: otherwise clearing a field on a
        // step that has no Extra would give it one.
        c.set(s, 0);
        EXPECT_EQ(s.extra_if_any(), nullptr) << c.what;
        // The value still fits in an int, whose largest value is 2147483647 at 32 bits, so the
        // casts in the setters keep it whole.
        c.set(s, 1700000007);
        ASSERT_NE(s.extra_if_any(), nullptr) << c.what;
        EXPECT_EQ(c.get(s), 1700000007) << c.what;
        // Now that the Extra exists, the 0 has to be written into it. A setter that skipped every
        // 0 would leave 1700000007 there.
        c.set(s, 0);
        EXPECT_EQ(c.get(s), 0) << c.what;
    }
}

TEST(StepOrder, PreemptedPrioPutsUserPreemptedFirst) {
    struct Case {
        const char* by_a;
        const char* by_b;
        int want;
        const char* line;
    } cases[] = {
        {"", "x.1.0", -1, "Step 1 is user preempted and step 2 is system preempted"},
        {"x.1.0", "", 1, "Step 1 is system preempted and step 2 is user preempted"},
        {"", "", -1, "Both steps are user preempted, so use step_prio_compare."},
        {"x.1.0", "x.2.0", -1, "Both steps are system preempted, so use step_prio_compare."},
    };
    // An empty preemptingStepId means that the user preempted the step; a step id there means the
    // system did. The expected line tells which branch was taken, as the result -1 alone occurs in
    // three of the four rows.
    for (const Case& c : cases) {
        // Made anew for each row, so a line logged for an earlier row is not counted.
        LogCapture log(D_FULLDEBUG);
        cmStep a, b;
        a.preemptingStepId = c.by_a;
        b.preemptingStepId = c.by_b;
        a.q_sysprio = 2;  // decides when both are of one kind
        EXPECT_EQ(step_preempted_prio_compare(&a, &b), c.want) << c.line;
        EXPECT_EQ(log.count(c.line), 1) << c.line;
    }
}

TEST(StepOrder, UprioCompareTakesUserPriorityThenSysprioThenQueueDate) {
    // The queue time belongs to the job, so the two steps need jobs of their own to differ in it.
    Job* ja = nullptr;
    Job* jb = nullptr;
    cmStep* a = cm_test_step(ja, "node1", 900, 0, "u", "g", "c");
    cmStep* b = cm_test_step(jb, "node1", 901, 0, "u", "g", "c");
    EXPECT_EQ(step_uprio_compare(a, b), -1);  // same keys: by identifier
    // From here on each change overrules the order reached so far: b's user priority beats the
    // identifier, then, with user priorities equal, a's sysprio of 9 puts a first again.
    b->prio = 5;
    EXPECT_EQ(step_uprio_compare(a, b), 1);
    a->prio = 5;
    a->sysprio = 9;
    EXPECT_EQ(step_uprio_compare(a, b), -1);
    b->sysprio = 9;
    // All earlier keys are equal now. a's job is queued one later, so a goes behind b even though
    // its identifier is the lower one.
    ja->setQueueTime(jb->queueTime() + 1);
    EXPECT_EQ(step_uprio_compare(a, b), 1);
    EXPECT_EQ(step_id_compare(a, String("node1.900.0")), 0);
    EXPECT_EQ(step_id_compare(a, String("node1.901.0")), -1);
    cm_test_release(ja);
    cm_test_release(jb);
}

// ---- initialize ----------------------------------------------------------------

TEST(StepInitialize, ReceivedStatesAreBroughtIntoLine) {
    struct Case {
        int received, want;
    } cases[] = {
        {Step::PENDING, Step::STARTING},
        {Step::COMPLETE_PENDING, Step::RUNNING},
        {Step::REJECT_PENDING, Step::RUNNING},
        {Step::REMOVE_PENDING, Step::REMOVED},
        {Step::UNEXPANDED, Step::IDLE},
        {Step::IDLE, Step::IDLE},
        {Step::RUNNING, Step::RUNNING},
        // Held and deferred steps are filed by their flags and start date.
        {Step::HOLD, Step::IDLE},
        {Step::DEFERRED, Step::IDLE},
    };
    // Each case takes a new job number, so no step is received for a job that an earlier case has
    // made.
    int job = 100;
    for (const Case& c : cases) {
        Job* j = nullptr;
        cmStep* s = cm_test_step(j, "node2", job++, 0, "bob", "staff", "small", c.received);
        ASSERT_TRUE(s->initialize());
        EXPECT_EQ(s->state(), c.want) << Step::stateName(c.received);
        // Only a state that was changed has the received one as its previous state; for IDLE and
        // RUNNING nothing is claimed about it.
        if (c.want != c.received) {
            EXPECT_EQ(s->prevState(), c.received);
        }
        cm_test_release(j);
    }
}

TEST(StepInitialize, LinksTheStepToItsRecordsAndJob) {
    CmTestModel& m = cm_test_model();
    Job* j = nullptr;
    cmStep* s1 = cm_test_step(j, "node2", 200, 0, "alice", "staff", "small");
    cmStep* s2 = cm_test_step(j, "node2", 200, 1, "alice", "staff", "small");
    auto* node = new Node;
    auto* task = new Task;
    task->setNumTasks(3);
    node->addTask(task);
    s1->addNode(node);
    // alice and staff are records of the shared model and may have counted steps of other tests,
    // so only the rise by 2 is checked below.
    const int user_steps = m.do_get_user("alice")->total_steps;
    const int group_steps = m.do_get_group("staff")->total_steps;
    LogCapture log(D_FULLDEBUG);
    ASSERT_TRUE(s1->initialize());
    ASSERT_TRUE(s2->initialize());
    // The machine record is found by the host name the step was made with.
    EXPECT_EQ(s1->schedd_machine, dynamic_cast<cmMachine*>(Machine::find_machine("node2")));
    ASSERT_NE(s1->user_rec, nullptr);
    EXPECT_STREQ(s1->user_rec->name(), "alice");
    EXPECT_STREQ(s1->group_rec->name(), "staff");
    EXPECT_STREQ(s1->class_rec->name(), "small");
    EXPECT_EQ(s1->user_rec, s2->user_rec);
    EXPECT_EQ(s1->user_class_rec, s2->user_class_rec);  // made for the first, found for the second
    EXPECT_EQ(s1->user_class_rec->class_rec, s1->class_rec);
    EXPECT_EQ(s1->cmjob(), s2->cmjob());
    EXPECT_EQ(s1->cmjob()->step_count(), 2);
    EXPECT_EQ(s1->cmjob()->active_steps(), 2);
    // The sequence comes from a counter that goes up with each initialised step, so two calls in a
    // row give neighbouring numbers. It is a key of step_prio_compare, which puts the lower number
    // first.
    EXPECT_EQ(s2->sequence, s1->sequence + 1);
    EXPECT_EQ(s1->last_state, -1);
    EXPECT_EQ(s1->queue_date, 1700000000);
    EXPECT_EQ(s1->order_date, 1700000000);
    // qdate counts from the start of the central manager, while queue_date and order_date hold the
    // full time.
    EXPECT_EQ(s1->qdate(), 1700000000 - static_cast<int>(m.start_time()));
    EXPECT_TRUE(s1->cm_flags & CM_ACTIVE);
    EXPECT_EQ(s1->user_rec->total_steps, user_steps + 2);
    EXPECT_EQ(s1->group_rec->total_steps, group_steps + 2);
    // alice's priority 5, class small's 3, no queued steps.
    EXPECT_EQ(s1->userSysprio, 5);
    EXPECT_EQ(s1->classSysprio, 3);
    EXPECT_EQ(s1->sysprio, 530);
    EXPECT_EQ(s1->q_sysprio, 530);
    // The space after 530 is part of the text looked for, so a longer number that begins with 530
    // does not match.
    EXPECT_EQ(log.count("SYSPRIO for step node2.200.0 is 530 "), 1);
    // Logged with 2 active steps only once, since after the first of the two calls the job has
    // just one. The 3 tasks are those of the task added to s1.
    EXPECT_EQ(log.count("Job node2.200 has 2 active steps, min_instance 1, tasks # is 3"), 1);
    cm_test_release(j);
}

TEST(StepInitialize, AStepOfAnUnknownScheduleDaemonIsRefusedWithoutCounting) {
    CmTestModel& m = cm_test_model();
    Job* j = nullptr;
    cmStep* s = cm_test_step(j, "nowhere.example", 1, 0, "mallory", "evil", "small");
    // Both counts are taken before the call. The refusal must come before any record or count is
    // touched, or the refused step would leave a user record behind or use up a sequence number.
    const int users = m.user_count();
    const unsigned seq = cmStep::GlobalStepCnt;
    LogCapture log;
    EXPECT_FALSE(s->initialize());
    EXPECT_EQ(log.count("get_machine returned NULL for step nowhere.example.1.0"), 1);
    EXPECT_EQ(m.user_count(), users);
    EXPECT_EQ(cmStep::GlobalStepCnt, seq);
    EXPECT_EQ(s->cmjob(), nullptr);
    EXPECT_EQ(Machine::find_machine("nowhere.example"), nullptr);  // no record made from the name
    cm_test_release(j);
}

TEST(StepInitialize, DependencyAndTaskGeometryAreMarked) {
    Job* j = nullptr;
    cmStep* s = cm_test_step(j, "node2", 300, 0, "bob", "staff", "small");
    s->dependency = "(step1 == 0)";
    s->taskGeometry = "{(0,1) (2,3,4) (5)}";
    // The nodes are ordered by falling task count. Nodes 1 and 3 have 3 tasks each, node 0 has 2
    // and node 2 has 1, which gives 1, 3, 0, 2.
    const int tasks[] = {2, 3, 1, 3};
    for (int n : tasks) {
        auto* node = new Node;
        auto* t = new Task;
        t->setNumTasks(n);
        node->addTask(t);
        s->addNode(node);
    }
    LogCapture log(D_NEGOTIATE);
    ASSERT_TRUE(s->initialize());
    EXPECT_TRUE(s->hasFlag(DEPENDENT_STEP));
    EXPECT_EQ(log.count("Step node2.300.0 has dependency"), 1);
    // The node order is kept in the Extra, so a step with a task geometry must have one. The
    // pointer is checked first because the next line reads through it.
    ASSERT_NE(s->extra_if_any(), nullptr);
    EXPECT_EQ(s->extra_if_any()->node_order, (std::vector<int>{1, 3, 0, 2}));  // ties: lowest index first
    EXPECT_EQ(s->get_maximum_nodes(), 4);
    EXPECT_EQ(s->run_mach_capacity(), 4);
    cm_test_release(j);
}

TEST(StepSysprio, AFixedPriorityIsKeptAndNotLogged) {
    cmStep s;
    // The step has no user, group or class record, so 42 can only be the value already there. The
    // fixed flag makes the calculation return it and write no SYSPRIO line.
    s.q_sysprio = 42;
    s.setFlag(SYSPRIO_FIXED);
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(s.calculate_sysprio(), 42);
    EXPECT_EQ(log.count("SYSPRIO"), 0);
}

TEST(StepFetch, NamedValuesIgnoreCaseAndTheNumbersAreAnswered) {
    cmStep s;
    // QDate is given relative to the start of the central manager, so this queue date must read
    // back as 77.
    s.queue_date = static_cast<int>(cmModel::current().start_time()) + 77;
    s.dispatch_time = 1234;
    struct Case {
        const char* name;
        int want;
    } before[] = {{"userqueuedjobs", 0}, {"GroupTotalJobs", 0}};
    for (const Case& c : before) {  // no user or group record: none counted
        Element* e = s.fetch(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        // Starts at -1, so that a 0 read afterwards is a real answer and not the variable's first
        // value.
        int v = -1;
        EXPECT_TRUE(e->to_int(v));
        EXPECT_EQ(v, c.want) << c.name;
        // The element fetched is the caller's to give back, here and in the fetches below.
        e->deallocate();
    }
    // The counts are the user's and group's records' own, read when asked.
    UserRec user("fetcher");
    GroupRec group("fetchers");
    user.queued = 3;
    user.total_steps = 5;
    group.queued = 4;
    group.total_steps = 6;
    s.user_rec = &user;
    s.group_rec = &group;
    // The records were changed after the first fetches and the new figures must appear, so nothing
    // may be kept from the earlier answers. The running counts were not set and stay 0.
    Case cases[] = {{"QDate", 77},         {"qdate", 77},          {"QDATE", 77},
                    {"userqueuedjobs", 3}, {"UserTotalJobs", 5},   {"GroupQueuedJobs", 4},
                    {"GroupTotalJobs", 6}, {"UserRunningJobs", 0}, {"GroupRunningJobs", 0}};
    for (const Case& c : cases) {
        Element* e = s.fetch(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        int v = 0;
        EXPECT_TRUE(e->to_int(v));
        EXPECT_EQ(v, c.want) << c.name;
        e->deallocate();
    }
    // This number stands for dispatch_time, both when fetched and when inserted below.
    Element* e = s.fetch(static_cast<WQ_Specification>(40003));
    int v = 0;
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 1234);
    e->deallocate();
    // extra() makes the Extra if the step has none, unlike extra_if_any(), which can give null.
    // With an entry in the list, the fetch answers with an array.
    s.extra().preempt_wait_list.push_back("node1.5.0");
    e = s.fetch(static_cast<WQ_Specification>(40078));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type(), WQ_TYPE_ARRAY);
    e->deallocate();
    EXPECT_EQ(s.insert(static_cast<WQ_Specification>(40003), Element::allocate_int(99)), 1);
    EXPECT_EQ(s.dispatch_time, 99);
    // A zero is accepted with the same result of 1 but not stored, so the caller cannot tell from
    // the result that the value was ignored.
    EXPECT_EQ(s.insert(static_cast<WQ_Specification>(40003), Element::allocate_int(0)), 1);
    EXPECT_EQ(s.dispatch_time, 99);  // zero leaves it
    // user and group are declared after s and so are destroyed before it. The links are cut so
    // that s is not left with pointers to records that are gone.
    s.user_rec = nullptr;
    s.group_rec = nullptr;
}

TEST(StepQueries, EndTimesSaturateAtTheLargestInt) {
    cmStep s;
    // A plain addition of 100 would pass the largest int by 90, which is undefined for a signed
    // type, so the sum has to be limited to INT_MAX.
    s.hard_end = INT_MAX - 10;
    s.adj_expected_end_time(100);
    EXPECT_EQ(s.hard_end, INT_MAX);
    // Away from the limit it is an ordinary sum, 5 + 10 = 15.
    s.soft_end = 5;
    s.adj_soft_limit_end_time(10);
    EXPECT_EQ(s.soft_end, 15);
    s.soft_end = INT_MAX - 1;
    s.adj_soft_limit_end_time(2);
    EXPECT_EQ(s.soft_end, INT_MAX);
}

TEST(StepQueries, JobKeysAndAccountingKeys) {
    CmTestModel& m = cm_test_model();
    Job* j = nullptr;
    cmStep* s = cm_test_step(j, "node2", 400, 0, "bob", "staff", "small");
    // Fixes the key the test model hands out next, so the values below can be written down.
    m.next_key = 7;
    s->dispatched(1000);
    EXPECT_EQ(s->jobKey, 7);
    EXPECT_EQ(s->dispatch_time, 1000);
    // The accounting key packs two values into 64 bits: 1700000000 in the upper 32 and the job key
    // 7 in the lower 32.
    EXPECT_EQ(static_cast<unsigned long long>(s->accountKey), (1700000000ULL << 32) | 7ULL);
    // With an accounting key and no user-space adapter: no new key.
    m.calls.clear();
    s->dispatched(2000);
    // Dispatching again gives the old key back exactly once. jobKey becomes -1 then, and the next
    // call finds no key to use.
    EXPECT_EQ(m.count("return key 7"), 1);
    EXPECT_EQ(s->jobKey, -1);
    s->dispatched(0);
    EXPECT_EQ(s->jobKey, -1);
    cm_test_release(j);
}

// ---- cmJob -------------------------------------------------------------------------

TEST(JobCounts, CompletionAndTerminationMoveTheJobThroughTheInactiveQueueAndOutOfTheIndex) {
    CmTestModel& m = cm_test_model();
    Job* j = nullptr;
    cmStep* a = cm_test_step(j, "node3", 500, 0, "bob", "staff", "small");
    cmStep* b = cm_test_step(j, "node3", 500, 1, "bob", "staff", "small");
    ASSERT_TRUE(a->initialize());
    ASSERT_TRUE(b->initialize());
    cmJob* job = a->cmjob();
    // job_completed returns the number of steps still active: 2 at first, then 1, then 0. Only
    // when it reaches 0 does the job enter the inactive queue.
    EXPECT_EQ(job->job_completed(), 1);
    EXPECT_EQ(m.inactive.count(job), 0u);
    EXPECT_EQ(job->job_completed(), 0);
    EXPECT_EQ(m.inactive.count(job), 1u);
    // A step of the job received again takes it out and counts again.
    job->job_new();
    // job_new raises both counts: active from 0 to 1 and steps from 2 to 3. The step count did not
    // fall with the completions, so three terminations are needed further down.
    EXPECT_EQ(m.inactive.count(job), 0u);
    EXPECT_EQ(job->active_steps(), 1);
    EXPECT_EQ(job->step_count(), 3);
    EXPECT_EQ(job->job_completed(), 0);
    ASSERT_EQ(m.inactive.count(job), 1u);
    job->job_terminated();
    job->job_terminated();
    m.jobpath_lock().p();
    // Two of the three steps are terminated, so the job must still be found. A successful find
    // takes a reference on the job, which is given back below while the lock is still held.
    EXPECT_NE(m.do_find_job(String("node3.500")), nullptr);
    job->rel_ref(nullptr);
    m.jobpath_lock().v();
    LogCapture log(D_FULLDEBUG);
    // The third termination takes the last step. The job then leaves both the inactive queue and
    // the index, and this is logged once.
    job->job_terminated();
    EXPECT_EQ(log.count("Job node3.500 terminated"), 1);
    EXPECT_EQ(m.inactive.count(job), 0u);
    m.jobpath_lock().p();
    // Nothing is found this time, so there is no reference to give back.
    EXPECT_EQ(m.do_find_job(String("node3.500")), nullptr);
    m.jobpath_lock().v();
    cm_test_release(j);
}

TEST(JobCountsDeathTest, ACompletionBelowZeroIsFatal) {
    // The job has no steps, so its active count goes from 0 to -1. The host and number are set
    // because the message names the job by them. The block runs in a child process, so the test
    // program itself survives.
    EXPECT_DEATH(
        {
            cmJob j;
            j.setScheddHost("node1");
            j.setNumber(1);
            j.job_completed();
        },
        "Invalid active job count of -1 for Job node1.1");
}

}  // namespace
