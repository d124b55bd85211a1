// Class, run-class, user and group records: limits from their stanzas or
// the "default" ones, the PREEMPT_CLASS and START_CLASS rules, records
// following a reconfiguration, the run-class accounting, the idle and
// queued-limit arithmetic, and ExtractSet.
#include <gtest/gtest.h>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "config/Expr.h"

namespace {

// The calls on the class path sit between p() and v() of its lock. do_get makes the record when
// there is none, so a name without a stanza still gives one; do_find, used further down, leaves
// the path as it is and can give null. The record is used after the lock is released.
ClassRec* get_class(const char* name) {
    cmModel& m = cmModel::current();
    m.classpath.lock().p();
    ClassRec* c = m.classpath.do_get(name);
    m.classpath.lock().v();
    return c;
}

TEST(ClassRecords, LimitsComeFromTheStanzaOrTheDefaultOne) {
    ClassRec* small = get_class("small");
    EXPECT_EQ(small->maxjobs, 2);
    EXPECT_EQ(small->max_total_tasks, 8);
    // No stanza names this class, so 10 and 40 are the default stanza's figures. Other classes
    // without a stanza in these tests start with the same 10.
    ClassRec* other = get_class("unlisted");
    EXPECT_EQ(other->maxjobs, 10);
    EXPECT_EQ(other->max_total_tasks, 40);
    EXPECT_EQ(other->flags & ClassRec::MASTER_NODE_REQUIREMENT, 0u);
    EXPECT_EQ(get_class("small"), small);  // found, not made again
}

TEST(ClassRecords, PreemptRulesResolveTheirClassesIncludingThemselves) {
    ClassRec* big = get_class("big");
    ASSERT_TRUE(big->preempt_class_rule);
    const PreemptClassRec& r = *big->preempt_class_rule;
    // The rule is held in parallel vectors: index i of each one describes the same class. Entry 0
    // is small with type 0, PM_SUSPEND and priority 0, and the priority goes up by one with each
    // place in the rule.
    ASSERT_EQ(r.size(), 4);
    EXPECT_EQ(r.preempt_class_name[0], "small");
    EXPECT_EQ(r.preemption_type, (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(r.preemption_method, (std::vector<int>{PM_SUSPEND, PM_VACATE, PM_VACATE, PM_VACATE}));
    EXPECT_EQ(r.preemption_priority, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(r.preempt_class_rec[0], get_class("small"));
    EXPECT_EQ(r.preempt_class_rec[2], big);      // its own class: the record being made
    EXPECT_EQ(r.preempt_class_rec[3], nullptr);  // allclasses
    // medium was made by big's rule, and names big back.
    ClassRec* medium = r.preempt_class_rec[1];
    ASSERT_NE(medium, nullptr);
    ASSERT_TRUE(medium->preempt_class_rule);
    // The two rules form a cycle, so medium has to end up with the very record of big that is
    // being made. A second record for big would still match by name, but not by address.
    EXPECT_EQ(medium->preempt_class_rule->preempt_class_rec[0], big);
    EXPECT_FALSE(get_class("unlisted")->preempt_class_rule);  // no rule, no record
}

TEST(ClassRecords, StartRuleKeepsUnknownClassesUntilTheyHaveRecords) {
    ClassRec* small = get_class("small");
    ASSERT_TRUE(small->start_class_rule);
    // A plain pointer into the rule small holds now. Once readStartClass has run, the test goes
    // back through start_class_rule and does not count on r still being the current rule.
    const StartClassRec* r = small->start_class_rule.get();
    ASSERT_EQ(r->size(), 3);
    EXPECT_EQ(r->startclass_constraint_name[1], "allclasses");
    EXPECT_EQ(r->startclass_constraint_value, (std::vector<int>{2, 4, 3}));
    // Entries 0 to 2 are small, allclasses and later, with the values 2, 4 and 3. The name
    // allclasses means no single class, so its record pointer stays null.
    EXPECT_EQ(r->startclass_constraint_rec[0], small);
    EXPECT_EQ(r->startclass_constraint_rec[1], nullptr);
    cmModel& m = cmModel::current();
    m.classpath.lock().p();
    // The model is shared by the tests, so an earlier one may already have made this class.
    // do_find looks without making it, and the null check below is done only when the record was
    // absent.
    const bool later_known = m.classpath.do_find("later") != nullptr;
    m.classpath.lock().v();
    if (!later_known) {
        EXPECT_EQ(r->startclass_constraint_rec[2], nullptr);
    }
    ClassRec* later = get_class("later");
    // Reading the rule again resolves its names anew, and entry 2 now finds the record made just
    // before.
    small->readStartClass();
    EXPECT_EQ(small->start_class_rule->startclass_constraint_rec[2], later);
}

TEST(ClassRules, Texts) {
    struct Case {
        const char* text;
        bool ok;
        int entries;
    } preempt[] = {
        {"ALL { a b }", true, 2},
        {"all{a} enough:remove{b c}", true, 3},
        {"ENOUGH:USER_HOLD { x }", true, 1},
        {"", true, 0},
        {"SOME { a }", false, 0},
        {"ALL a", false, 0},
        {"ALL { a", false, 0},
        {"ALL { }", false, 0},
        {"ALL:NOPE { a }", false, 0},
    };
    // The count is of class names, not of groups: "all{a} enough:remove{b c}" has two groups but
    // gives 3 entries. Keywords are taken in either case, and an empty text is a valid rule with
    // no entries, while empty braces are an error.
    for (const Case& c : preempt) {
        // A new vector for each text, so its size counts the entries of this text alone.
        std::vector<PreemptEntry> out;
        String why;
        EXPECT_EQ(parse_preempt_class(c.text, PM_SUSPEND, out, why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(static_cast<int>(out.size()), c.entries) << c.text;
        }
    }
    std::vector<PreemptEntry> out;
    String why;
    ASSERT_TRUE(parse_preempt_class("all{a} enough:remove{b}", PM_VACATE, out, why));
    // A group without a method of its own takes the one passed in, here PM_VACATE; the second
    // group names remove and keeps PM_REMOVE.
    EXPECT_EQ(out[0].method, PM_VACATE);
    EXPECT_EQ(out[1].method, PM_REMOVE);
    EXPECT_EQ(preempt_method_termination_kind(PM_REMOVE), 0);
    EXPECT_EQ(preempt_method_termination_kind(PM_USER_HOLD), 2);

    // A start rule accepts only "<" comparisons in parentheses, joined by &&. Another operator, a
    // missing parenthesis or a && with nothing after it refuses the whole text.
    Case start[] = {
        {"(a < 2)", true, 1},  {"(a < 2) && (AllClasses < 4)", true, 2},
        {"(a > 2)", false, 0}, {"(a < 2) || (b < 3)", false, 0},
        {"a < b", false, 0},   {"(a < 2) &&", false, 0},
    };
    for (const Case& c : start) {
        std::vector<StartEntry> s;
        EXPECT_EQ(parse_start_class(c.text, s, why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(static_cast<int>(s.size()), c.entries) << c.text;
        }
    }
}

TEST(ClassRecords, ReconfigurationFollowsTheStanzaAndRestampsOnlyOnAMasterNodeChange) {
    ClassRec* c = get_class("recfg");
    EXPECT_EQ(c->maxjobs, 10);
    cmStep idle;
    // 1.0 serves as a marker: a restamp shows as any other value. The step has to be in the class
    // queue, since that is how the reconfiguration of the class can reach it.
    idle.step_stamp = 1.0;
    idle.sequence = 1;
    ASSERT_EQ(c->class_queue.insert(&idle), 1);

    // The first text holds configuration keywords, the second the stanzas. The class now has a
    // rule and a limit of 1 instead of 10, but its master node requirement is still off, so the
    // queued step keeps its stamp.
    cm_test_configure("PREEMPT_CLASS[recfg] = ALL { small }\n", "recfg: type = class\n\tmaxjobs = 1\n");
    ClassRec::reconfig(c, nullptr, nullptr);
    EXPECT_EQ(c->maxjobs, 1);
    ASSERT_TRUE(c->preempt_class_rule);
    EXPECT_EQ(idle.step_stamp, 1.0);  // master-node requirement unchanged
    EXPECT_EQ(c->flags & ClassRec::RESCAN, 0u);

    // Each call replaces the texts of the one before, so the PREEMPT_CLASS line is gone and the
    // reconfiguration has to drop the old rule, not just leave it in place.
    cm_test_configure("", "recfg: type = class\n\tmaxjobs = 1\n\tmaster_node_requirement = true\n");
    ClassRec::reconfig(c, nullptr, nullptr);
    EXPECT_FALSE(c->preempt_class_rule);
    EXPECT_NE(c->flags & ClassRec::MASTER_NODE_REQUIREMENT, 0u);
    EXPECT_NE(c->flags & ClassRec::RESCAN, 0u);
    EXPECT_NE(idle.step_stamp, 1.0);
    // RESCAN stays set after a reconfiguration until this callback clears it.
    ClassRec::set_scan_off(c, nullptr, nullptr);
    EXPECT_EQ(c->flags & ClassRec::RESCAN, 0u);

    // The marker is put back, so that the next check sees a new restamp and not the one from the
    // step before.
    idle.step_stamp = 1.0;
    // Without arguments the test's base configuration returns. The requirement goes from on to
    // off, which is a change as well, so the step is stamped again.
    cm_test_configure();
    ClassRec::reconfig(c, nullptr, nullptr);
    EXPECT_EQ(c->maxjobs, 10);
    EXPECT_EQ(c->flags & ClassRec::MASTER_NODE_REQUIREMENT, 0u);
    EXPECT_NE(idle.step_stamp, 1.0);
    // The step is a local variable, while the class record stays in the model after the test. Left
    // in the queue, it would be a dangling pointer there.
    c->class_queue.remove(&idle);
}

// A reread rule that names a class without a record makes the record in
// the middle of the reconfiguration; every class is still reconfigured.
TEST(ClassRecords, ReconfigurationReachesEveryClassWhenARuleMakesANewOne) {
    // By name, the new class mmm-new falls between ggg-middle and zzz-last, so there are existing
    // classes on both sides of it.
    ClassRec* first = get_class("aaa-first");
    ClassRec* middle = get_class("ggg-middle");
    ClassRec* last = get_class("zzz-last");
    EXPECT_EQ(last->maxjobs, 10);
    cm_test_configure("PREEMPT_CLASS[aaa-first] = ALL { mmm-new }\n",
                      "zzz-last: type = class\n\tmaxjobs = 3\nggg-middle: type = class\n\tmaxjobs = 4\n");
    cmModel& m = cmModel::current();
    // The lock is held from the first count to the last lookup, so the difference of the two
    // counts can come only from the reconfiguration itself.
    m.classpath.lock().p();
    const int before = m.classpath.count();
    LogCapture log(D_FULLDEBUG);
    m.classpath.do_reconfig();
    const int after = m.classpath.count();
    // do_find and not do_get: the lookup must not make the record whose existence is being tested.
    ClassRec* made = m.classpath.do_find("mmm-new");
    m.classpath.lock().v();
    EXPECT_EQ(after, before + 1);
    ASSERT_TRUE(first->preempt_class_rule);
    EXPECT_EQ(first->preempt_class_rule->preempt_class_rec[0], made);
    EXPECT_EQ(last->maxjobs, 3);
    EXPECT_EQ(middle->maxjobs, 4);
    EXPECT_EQ(log.count("ClassRec::reconfig:: class name = zzz-last"), 1);  // once each
    // The model outlives this test, so the base configuration is put back and applied to the
    // records. This also shows that the limit of 3 returns to 10 and that the rule goes away.
    cm_test_configure();
    m.classpath.lock().p();
    m.classpath.do_reconfig();
    m.classpath.lock().v();
    EXPECT_EQ(last->maxjobs, 10);
    EXPECT_FALSE(first->preempt_class_rule);
}

TEST(ClassRecordsDeathTest, CallbacksRefuseUnexpectedArguments) {
    // Only the address of x matters: it is a non-null second argument, which set_scan_off refuses,
    // though it takes two nulls in the test above. scan is the other way round and refuses the two
    // nulls.
    int x = 0;
    EXPECT_DEATH(ClassRec::reconfig(nullptr, nullptr, nullptr), "Invalid entry to ClassRec::reconfig");
    EXPECT_DEATH(ClassRec::set_scan_off(get_class("small"), &x, nullptr), "Invalid entry to ClassRec::set_scan_off");
    EXPECT_DEATH(ClassRec::scan(get_class("small"), nullptr, nullptr), "Invalid entry to ClassRec::scan");
}

// ---- run-class accounting --------------------------------------------------------

class RunClassAccounting : public ::testing::Test {
protected:
    void SetUp() override {
        // The number of spaces and last_interfering are static and shared by all records, so they
        // are set before a test makes any. Two spaces are the default here; a test that needs more
        // calls reset again before it builds its records.
        ResourceAmountTime::reset(2);
        VirtualWindow::last_interfering = -1;
    }
    void TearDown() override { VirtualWindow::last_interfering = -1; }
};

TEST_F(RunClassAccounting, FreedInitiatorsBecomeAvailableToTheClass) {
    ClassRec cls("acct");
    RunClassRec rc(&cls);
    rc.max = 2;
    // count holds the initiators in use, not the free ones. Increasing the resources therefore
    // lowers it: 2 in use less the requirement of 1 leaves 1, and with max at 2 one initiator
    // becomes free.
    rc.count.setReal(2);  // both in use: none free
    rc.count.setRequirement(1);
    rc.increaseVirtualResourcesByRequirements(0, 5, 0, 5);
    EXPECT_EQ(rc.count.value(0), 1);
    EXPECT_EQ(cls.num_node_avail.value(0), 1);  // the machine now has a free initiator
    EXPECT_EQ(cls.num_init_avail.value(0), 1);
    // The opposite call brings the count back to 2. No initiator is free any more, so both
    // availabilities of the class return to 0.
    rc.decreaseVirtualResourcesByRequirements(5, 0, 5, 0);
    EXPECT_EQ(rc.count.value(0), 2);
    EXPECT_EQ(cls.num_node_avail.value(0), 0);
    EXPECT_EQ(cls.num_init_avail.value(0), 0);
}

TEST_F(RunClassAccounting, AMachineCapOfZeroChangesNeitherAvailability) {
    ClassRec cls("acct0");
    RunClassRec rc(&cls);
    rc.max = 4;
    rc.count.setRequirement(2);
    // The same call as above but with zeros for the machine's figures: the class gains nothing,
    // although its max of 4 leaves initiators free.
    rc.increaseVirtualResourcesByRequirements(0, 0, 0, 0);
    EXPECT_EQ(cls.num_node_avail.value(0), 0);
    EXPECT_EQ(cls.num_init_avail.value(0), 0);
}

TEST_F(RunClassAccounting, TheWindowEndsAfterTheLastInterferingSpace) {
    // Three spaces with the last interfering one at 1: spaces 0 and 1 lie inside the window and
    // space 2 behind it. The change of 1 is seen at the first two only.
    ResourceAmountTime::reset(3);
    VirtualWindow::last_interfering = 1;
    ClassRec cls("acct2");
    RunClassRec rc(&cls);
    rc.max = 1;
    rc.count.setReal(1);
    rc.count.setRequirement(1);
    rc.increaseVirtualResourcesByRequirements(9, 9, 9, 9);
    EXPECT_EQ(rc.count.value(0), 0);
    EXPECT_EQ(rc.count.value(1), 0);
    EXPECT_EQ(rc.count.value(2), 1);  // after the window: as before
    EXPECT_EQ(cls.num_init_avail.value(0), 1);
    EXPECT_EQ(cls.num_init_avail.value(1), 1);
    EXPECT_EQ(cls.num_init_avail.value(2), 0);
    EXPECT_EQ(cls.num_node_avail.value(1), 1);  // counted at the last space too
}

TEST_F(RunClassAccounting, RealDecreaseTakesTheInitiatorsForGood) {
    ClassRec cls("acct3");
    RunClassRec rc(&cls);
    rc.max = 1;
    // The class starts with one node and one initiator available and none in use. The decrease
    // raises the real count from 0 to 1, which is max, and takes both availabilities from 1 to 0.
    rc.count.setRequirement(1);
    cls.num_node_avail.setReal(1);
    cls.num_init_avail.setReal(1);
    rc.decreaseRealResourcesByRequirements(9, 9, 9, 9);
    EXPECT_EQ(rc.count.getReal(), 1);
    EXPECT_EQ(cls.num_node_avail.value(0), 0);
    EXPECT_EQ(cls.num_init_avail.value(0), 0);
}

// ---- user and group records --------------------------------------------------------

TEST(UserGroupRecords, LimitsComeFromTheStanzaOrTheDefaultOne) {
    // The constructor writes these lines, so the capture has to exist before alice is made. The
    // RES line needs D_RESERVATION in the mask besides D_FULLDEBUG.
    LogCapture log(D_FULLDEBUG | D_RESERVATION);
    UserRec alice("alice");
    EXPECT_EQ(alice.max_queued, 2);
    EXPECT_EQ(alice.max_idle, 1);
    EXPECT_EQ(alice.max_running, 4);
    EXPECT_EQ(alice.max_total_tasks, 16);
    EXPECT_EQ(log.count("UserRec::UserRec for user alice, max_total_tasks = 16"), 1);
    EXPECT_EQ(log.count("RES: UserRec alice, max_reservations = 2, max_reservation_duration = 60"), 1);
    UserRec nobody("nobody");
    EXPECT_EQ(nobody.max_queued, 7);
    // -1 means no limit, as the table of the next test shows: with both limits at -1, even 100
    // queued steps are not too many.
    EXPECT_EQ(nobody.max_idle, -1);
    GroupRec staff("staff");
    EXPECT_EQ(staff.max_running, 3);
    EXPECT_EQ(staff.max_queued, 9);
    GroupRec other("others");
    EXPECT_EQ(other.max_idle, 4);
    EXPECT_EQ(other.max_queued, -1);
}

TEST(UserGroupRecords, IdleCountAndQueueLimit) {
    struct Case {
        int max_queued, max_idle, queued, sys, user, running;
        int idle;
        bool at_limit;
    } cases[] = {
        {-1, -1, 100, 0, 0, 0, 100, false}, {5, -1, 5, 0, 0, 5, 0, true},  {5, -1, 4, 0, 0, 0, 4, false},
        {-1, 2, 6, 1, 1, 2, 2, true},       {-1, 2, 6, 1, 1, 3, 1, false}, {0, -1, 0, 0, 0, 0, 0, true},
    };
    // Idle is queued less both preempted counts and running: 6 - 1 - 1 - 2 = 2. The user is at the
    // limit when queued reaches max_queued or idle reaches max_idle, so that row is at its idle
    // limit of 2, and one more running step takes it below. A max_queued of 0 is a real limit,
    // reached with no steps at all.
    for (const Case& c : cases) {
        UserRec u("arith");
        u.max_queued = c.max_queued;
        u.max_idle = c.max_idle;
        u.queued = c.queued;
        u.sys_preempted_steps_queued = c.sys;
        u.user_preempted_steps_queued = c.user;
        u.running = c.running;
        EXPECT_EQ(u.idle_count(), c.idle);
        EXPECT_EQ(u.at_queue_limit(), c.at_limit);
    }
}

TEST(UserGroupRecords, PerClassRecordsAreMadeOncePerClass) {
    UserRec u("perclass");
    GroupRec g("perclass");
    ClassRec* small = get_class("small");
    ClassRec* other = get_class("unlisted");
    AuxClassRec* a = u.get_uclass(small);
    EXPECT_EQ(u.get_uclass(small), a);
    EXPECT_NE(u.get_uclass(other), a);
    EXPECT_EQ(u.class_count(), 2);
    AuxClassRec* ga = g.get_gclass(small);
    EXPECT_EQ(ga->class_rec, small);
    // Users order their class steps by user priority, groups by system priority.
    cmStep s1, s2;
    // The two priorities are set against each other, so the user's queue and the group's queue
    // must disagree about the first step. A queue using the wrong key would show at once.
    s1.prio = 1;
    s2.prio = 9;
    s1.q_sysprio = 9;
    s2.q_sysprio = 1;
    s1.sequence = 1;
    s2.sequence = 2;
    ASSERT_EQ(a->class_queue.insert(&s1), 1);
    ASSERT_EQ(a->class_queue.insert(&s2), 1);
    ASSERT_EQ(ga->class_queue.insert(&s1), 1);
    ASSERT_EQ(ga->class_queue.insert(&s2), 1);
    EXPECT_EQ(a->class_queue.first(), &s2);
    EXPECT_EQ(ga->class_queue.first(), &s1);
    // The steps are destroyed before u and g, being declared after them, so they leave all queues
    // while they are still alive.
    a->class_queue.remove(&s1);
    a->class_queue.remove(&s2);
    ga->class_queue.remove(&s1);
    ga->class_queue.remove(&s2);
}

// Held-back steps of a user in two classes: admitted best first while the
// user has room; the at-limit mark goes only when none is left.
TEST(UserGroupRecords, HeldBackStepsAreAdmittedInPriorityOrderWhileThereIsRoom) {
    CmTestModel& m = cm_test_model();
    struct Case {
        int max_queued;
        std::vector<std::string> admitted;
        bool mark_left;
    } cases[] = {
        {2, {"admit node1.801.0"}, true},
        {5, {"admit node1.801.0", "admit node1.800.0", "admit node1.802.0"}, false},
    };
    // One step is already queued. With a limit of 2 there is room for one more, so the best step
    // goes in and the mark stays; with 5 there is room for all three. The best step, 801, is in
    // another class than the other two, so the order has to be found across the class queues.
    for (const Case& c : cases) {
        UserRec u("holder");
        GroupRec g("holders");
        u.max_queued = c.max_queued;
        u.queued = 1;
        u.flags |= UserRec::AT_QUEUE_LIMIT;
        Job* jobs[3] = {nullptr, nullptr, nullptr};
        const char* classes[3] = {"small", "unlisted", "small"};
        const int prios[3] = {5, 9, 1};
        std::vector<cmStep*> steps;
        for (int i = 0; i < 3; ++i) {
            cmStep* s = cm_test_step(jobs[i], "node1", 800 + i, 0, "holder", "holders", classes[i], Step::NOT_QUEUED);
            // initialize is not called here, so the links and the flag that check_maxqueued_user
            // works from are set by hand.
            s->user_rec = &u;
            s->group_rec = &g;
            s->user_class_rec = u.get_uclass(get_class(classes[i]));
            s->q_sysprio = prios[i];
            s->sequence = static_cast<unsigned>(i + 1);
            s->setFlag(MAX_QUEUED_STEP);
            ASSERT_EQ(s->user_class_rec->class_not_queued_queue.insert(s), 1);
            steps.push_back(s);
        }
        // Drops what the setup recorded, so that the comparison sees the admissions alone.
        m.calls.clear();
        u.check_maxqueued_user();
        EXPECT_EQ(m.calls, c.admitted) << c.max_queued;
        EXPECT_EQ((u.flags & UserRec::AT_QUEUE_LIMIT) != 0, c.mark_left) << c.max_queued;
        // The queues belong to u's class records and the steps go with their jobs, so the steps
        // are taken out before the jobs are released.
        for (cmStep* s : steps) s->user_class_rec->class_not_queued_queue.remove(s);
        for (Job*& j : jobs) cm_test_release(j);
    }
}

TEST(ExtractSetTest, ElementsComeAsTextThenNull) {
    ExtractSet set;
    ExprMapContext ctx;
    ASSERT_EQ(set.find_set("{\"abc\" 1.5 7}", &ctx), 0);
    std::vector<std::string> got;
    // Each text is a buffer of its own that the caller frees with delete[]. Null ends the set; a
    // real number comes with six decimals, an integer without any.
    while (char* t = set.find_next()) {
        got.emplace_back(t);
        delete[] t;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"abc", "1.500000", "7"}));
    // A text that is not a set is refused with -1 and leaves nothing to fetch.
    EXPECT_EQ(set.find_set("7", &ctx), -1);
    EXPECT_EQ(set.find_next(), nullptr);
}

}  // namespace
