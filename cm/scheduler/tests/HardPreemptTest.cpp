// The backfill scheduler's preemption search and its per-cycle set-up, in
// one process on the settable clock: four machines of one initiator each
// filled by steps of class "small", then a step of class "big" whose
// PREEMPT_CLASS rule names "small". Start orders are kept instead of sent.
#include <gtest/gtest.h>

#include <memory>

#include "HardFixture.h"
#include "LogCapture.h"

namespace {

class HardPreempt : public HardFixture {
protected:
    HardPreempt() : HardFixture("hp") {}
};

class Preemption : public HardPreempt {
protected:
    void SetUp() override {
        HardPreempt::SetUp();
        TracedLock::write(d_.classpath.lock(), "test", "classpath");
        big_ = d_.classpath.do_get("big");
        TracedLock::release(d_.classpath.lock(), "test", "classpath");
        big_->maxjobs = -1;
        for (cmMachine* m : machines_) m->get_runclass(big_)->max = 1;
    }
    void TearDown() override {
        big_->preempt_class_rule.reset();
        cls_->preempt_class_rule.reset();
        HardPreempt::TearDown();
    }
    // `cls` may preempt `victim` by `kind` (0 ALL, 1 ENOUGH), removing it.
    static void rule(ClassRec* cls, ClassRec* victim, int kind, const char* name = nullptr) {
        if (!cls->preempt_class_rule) cls->preempt_class_rule = std::make_unique<PreemptClassRec>();
        PreemptClassRec& r = *cls->preempt_class_rule;
        r.preempt_class_name.push_back(String(name ? name : victim->name()));
        r.preempt_class_rec.push_back(name ? nullptr : victim);
        r.preemption_type.push_back(kind);
        r.preemption_method.push_back(PM_REMOVE);
        r.preemption_priority.push_back(0);
    }
    // The four machines filled by one-machine steps of "small".
    std::vector<cmStep*> fill() {
        std::vector<cmStep*> out;
        for (int i = 0; i < 4; ++i) out.push_back(step(1, 600, 100 - i));
        cycle();
        for (cmStep* s : out) EXPECT_TRUE(started(s));
        clock_.advance_ms(1000);
        return out;
    }
    std::vector<std::string> victims_of(cmStep* s) {
        std::vector<String> names;
        JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
        c->readLock("test");
        c->buildPreemptWaitList(s, names);
        c->unlock("test");
        std::vector<std::string> out;
        for (const String& n : names) out.emplace_back(n.c_str());
        return out;
    }
    // The search alone for a waiting step, as the cycle calls it.
    bool search(cmStep* s, cmStep*& topDog) {
        d_.serverpath_lock.p();
        d_.update_queues.p();
        Step::writeLock(s, "test", __LINE__);
        const bool r = hard_.schedule_step_using_preemption(s, topDog);
        Step::unlock(s, "test", __LINE__);
        d_.update_queues.v();
        d_.serverpath_lock.v();
        return r;
    }
    ClassRec* big_ = nullptr;

public:
    void victims_case(int machines, int kind, size_t victims) {
        std::vector<cmStep*> running = fill();
        big_->preempt_class_rule.reset();  // the test configuration's rule goes
        rule(big_, cls_, kind);
        cmStep* s = step(machines, 60, 200, false, "big");
        cmStep* none = nullptr;
        ASSERT_TRUE(search(s, none));
        const std::vector<std::string> v = victims_of(s);
        EXPECT_EQ(v.size(), victims);
        for (const std::string& id : v) {
            auto it = std::find_if(running.begin(), running.end(), [&id](cmStep* r) { return id == r->id().c_str(); });
            ASSERT_NE(it, running.end()) << id;
            bool shares = false;
            for (int n = 0; n < s->nodeCount(); ++n) {
                UiLink* link = nullptr;
                while (WqMachine* m = s->nodes()[n]->machines().next(link))
                    shares = shares || (*it)->usesMachine(dynamic_cast<cmMachine*>(m));
            }
            EXPECT_TRUE(shares) << id << " frees none of the step's machines";
        }
        for (cmMachine* m : machines_) EXPECT_EQ(m->preemption_mark, 0);
    }
    void dependencies_case(bool allclasses, const std::vector<int>& flags) {
        big_->preempt_class_rule.reset();
        cls_->preempt_class_rule.reset();
        rule(big_, cls_, 1);  // B (big) may preempt A (small)
        if (allclasses) rule(cls_, nullptr, 0, "allclasses");
        cmStep* a = step(1, 60, 100, false, "small");
        cmStep* b = step(1, 60, 90, false, "big");
        cmStep* third = step(1, 60, 80, false, allclasses ? "small" : "big");
        std::vector<cmStep*> order = {a, b, third};
        d_.update_queues.p();
        for (cmStep* s : order) {
            d_.dequeue_step(s);
            s->change_state(Step::PREEMPTED);
            d_.enqueue_step_system_preempted(s);
        }
        d_.update_queues.v();
        std::vector<cmStep*> tree;
        d_.systempreemptedpath.for_each([&tree](cmStep* s) { tree.push_back(s); });
        ASSERT_EQ(tree, order);
        int free_initiators = 0, domains = 0;
        d_.serverpath_lock.p();
        d_.update_queues.p();
        hard_.initializeResources(free_initiators, domains);
        hard_.computeStepPreemptDependencies();
        d_.update_queues.v();
        d_.serverpath_lock.v();
        EXPECT_EQ(free_initiators, 4);
        for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i]->preempt_dependency, flags[i]) << "step " << i + 1;
    }
};

void expect_victims(Preemption& t, int machines, int kind, size_t victims) {
    t.victims_case(machines, kind, victims);
}

void expect_dependencies(Preemption& t, bool allclasses, const std::vector<int>& flags) {
    t.dependencies_case(allclasses, flags);
}

TEST_F(Preemption, AStepBoundToAReservationOrWithoutARuleNeverPreempts) {
    fill();
    big_->preempt_class_rule.reset();
    cls_->preempt_class_rule.reset();
    rule(big_, cls_, 1);
    cmStep* bound = step(1, 60, 200, false, "big");
    bound->reservationId = "r.1";
    cmStep* free_rule = step(1, 60, 200);  // "small" has no rule
    cmStep* none = nullptr;
    LogCapture log(D_NEGOTIATE);
    EXPECT_FALSE(search(bound, none));
    EXPECT_EQ(log.count("is bound to reservation; preemption disabled for it."), 1);
    EXPECT_FALSE(search(free_rule, none));
    EXPECT_EQ(log.count("has no preempt rules defined."), 1);
    EXPECT_TRUE(victims_of(bound).empty());
    bound->reservationId = "";
}

// The step of `machines` machines under a rule of `kind` gets `victims`
// victims, each freeing one of the machines it was given.
TEST_F(Preemption, OneNeededVictimIsTakenWithoutATrimmingTest) {
    expect_victims(*this, 1, 1, 1);
}

TEST_F(Preemption, VictimsNotNeededAreTrimmedInHeuristicOrder) {
    expect_victims(*this, 2, 1, 2);
}

TEST_F(Preemption, AnAllEntryVictimOnTheStepsMachineIsNeverTrimmed) {
    expect_victims(*this, 1, 0, 1);
}

// Three system-preempted steps in tree order; the third's rule names
// "allclasses" when `allclasses`.
TEST_F(Preemption, ASystemPreemptedStepThatAStepBehindMayPreemptIsMarked) {
    expect_dependencies(*this, false, {1, 0, 0});
}

TEST_F(Preemption, AnAllClassesRuleMarksEveryStepBeforeIt) {
    expect_dependencies(*this, true, {1, 1, 0});
}

}  // namespace
