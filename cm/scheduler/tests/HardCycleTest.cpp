// The backfill scheduler's cycle in one process on the settable clock:
// four machines of one initiator each, steps filed as arrival files them,
// cycles run by hand. Start orders are kept instead of sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "ClassRec.h"
#include "CmTestModel.h"
#include "cm.h"
#include "scheduler/Hard.h"
#include "scheduler/JobStartPreempt.h"
#include "thread/Clock.h"
#include "util/Node.h"
#include "util/StepVars.h"
#include "util/Task.h"

namespace {

class StartCm : public cm {
public:
    std::vector<std::string> started;
    std::vector<std::string> not_run;
    bool queue_job_start(cmStep* s) override {
        started.emplace_back(s->id().c_str());
        return true;
    }
    void send_not_run(cmStep* s, const String&) override { not_run.emplace_back(s->id().c_str()); }
};

int g_serial = 0;

class HardCycle : public ::testing::Test {
protected:
    void SetUp() override {
        ++g_serial;
        Clock::install(&clock_);
        cm_test_configure("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\nSCHEDULER_TYPE = BACKFILL\n" + extra_config(),
                          "crew: type = group\n\tmaxidle = -1\n");
        d_.serverpath_lock.p();
        d_.update_queues.p();
        d_.read_settings();
        d_.update_queues.v();
        d_.serverpath_lock.v();
        TracedLock::write(d_.classpath.lock(), "test", "classpath");
        cls_ = d_.classpath.do_get("small");
        TracedLock::release(d_.classpath.lock(), "test", "classpath");
        cls_->maxjobs = -1;
        auto* schedd = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
        ASSERT_NE(schedd, nullptr);
        schedd->max_jobs_scheduled = -1;
        for (int i = 0; i < 4; ++i) {
            const std::string name = "h" + std::to_string(g_serial) + "." + std::to_string(i);
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
            ASSERT_NE(m, nullptr);
            m->set_max_starters(1);
            m->set_swap(1 << 20);
            m->set_disk(1 << 20);
            m->machprio_key = static_cast<float>(10 - i);
            m->get_runclass(cls_)->max = 1;
            d_.serverpath.do_enqueue(m, m);
            m->set(MACH_ON_SERVERPATH);
            machines_.push_back(m);
        }
    }
    void TearDown() override {
        d_.update_queues.p();
        for (cmStep* s : filed_) cm_test_unfile(d_, s);
        d_.update_queues.v();
        for (Job*& j : jobs_) cm_test_release(j);
        for (cmMachine* m : machines_) {
            d_.serverpath.do_dequeue(m);
            m->clear(MACH_ON_SERVERPATH);
        }
        JobStartPreemptCollection::reset();
        Clock::install(nullptr);
    }
    virtual std::string extra_config() { return ""; }

    // A step of `machines` machines, one task each, of `wall` seconds
    // (none: -1), at system priority `prio`, filed Idle.
    cmStep* step(int machines, int wall, int prio, bool immediate = false) {
        jobs_.push_back(nullptr);
        cmStep* s = cm_test_step(jobs_.back(), "node1", 1000 * g_serial + static_cast<int>(jobs_.size()), 0, "carol",
                                 "crew", "small");
        auto* n = new Node;
        n->setInstances(machines, machines);
        auto* t = new Task;
        t->setNumTasks(1);
        n->addTask(t);
        s->addNode(n);
        EXPECT_TRUE(s->initialize());
        s->stepVars().wallClockLimit.set(wall, wall);
        s->q_sysprio = s->sysprio = s->prio = prio;
        if (immediate) s->setFlag(IMMEDIATE);
        d_.update_queues.p();
        const String id = s->id();
        d_.global_steppath.do_enqueue(s, &id);
        s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
        d_.add_to_user(s);
        d_.enqueue_step(s);
        if (immediate) d_.add_immediate(s);
        d_.update_queues.v();
        filed_.push_back(s);
        return s;
    }
    void cycle() {
        d_.started.clear();
        hard_.do_dispatching();
    }
    bool started(cmStep* s) const {
        return std::find(d_.started.begin(), d_.started.end(), s->id().c_str()) != d_.started.end();
    }
    // The step's end as its schedule daemon would report it.
    void complete(cmStep* s) {
        d_.update_queues.p();
        d_.dequeue_step(s);
        s->change_state(Step::COMPLETED);
        d_.enqueue_step(s);
        d_.update_queues.v();
    }
    static std::string message(cmStep* s) { return s->message.str().c_str(); }

    ManualClock clock_;
    StartCm d_;
    Hard hard_;
    ClassRec* cls_ = nullptr;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> filed_;
    std::vector<Job*> jobs_;
};

TEST_F(HardCycle, TheTopDogHoldsItsMachinesAShortStepBackfillsALongOneWaits) {
    cmStep* first = step(2, 60, 100);
    cycle();
    ASSERT_TRUE(started(first));
    EXPECT_EQ(first->state(), Step::PENDING);

    cmStep* top = step(4, 100, 90);
    cmStep* shortish = step(1, 20, 80);
    cmStep* longish = step(1, 600, 70);
    clock_.advance_ms(1000);
    cycle();
    EXPECT_FALSE(started(top));
    EXPECT_TRUE(started(shortish)) << "the 20 s step ends before the top dog can start";
    EXPECT_FALSE(started(longish)) << "the 600 s step would delay the top dog";
    EXPECT_NE(message(top).find("Backfill: top dog"), std::string::npos) << message(top);
    EXPECT_NE(message(longish).find("would delay the top dog " + std::string(top->id().c_str())), std::string::npos)
        << message(longish);

    // The first step ends: the top dog starts in the next cycle, the long
    // step still waits (every machine is the top dog's).
    complete(shortish);
    complete(first);
    clock_.advance_ms(30000);
    cycle();
    EXPECT_TRUE(started(top));
    EXPECT_FALSE(started(longish));
    EXPECT_EQ(message(top), "");

    complete(top);
    cycle();
    EXPECT_TRUE(started(longish));
}

TEST_F(HardCycle, NoRunningStepMeansNoTopDog) {
    // Five machines asked of four: no time at which it could start.
    cmStep* big = step(5, 100, 100);
    cmStep* small = step(1, 600, 90);
    cycle();
    EXPECT_FALSE(started(big));
    EXPECT_TRUE(started(small)) << "without a top dog nothing holds the long step back";
    EXPECT_NE(message(big).find("no time is known"), std::string::npos) << message(big);
}

TEST_F(HardCycle, AStepWithoutAWallClockLimitIsNotScheduled) {
    cmStep* s = step(1, -1, 100, true);
    cycle();
    EXPECT_FALSE(started(s));
    ASSERT_EQ(d_.not_run.size(), 1u);
    EXPECT_EQ(s->state(), Step::NOT_RUN);
    EXPECT_NE(std::string(s->not_run_text.c_str()).find("7858-851"), std::string::npos) << s->not_run_text.c_str();
}

TEST_F(HardCycle, AnImmediateStepThatGetsNothingIsNotRunAndOneThatStartsIsLeftAlone) {
    cmStep* fill = step(4, 60, 100);
    cycle();
    ASSERT_TRUE(started(fill));
    cmStep* late = step(1, 60, 90, true);
    cycle();
    EXPECT_FALSE(started(late));
    EXPECT_EQ(d_.not_run, std::vector<std::string>{late->id().c_str()});
    EXPECT_EQ(late->state(), Step::NOT_RUN);
    EXPECT_NE(std::string(late->not_run_text.c_str()).find("7858-870"), std::string::npos);
    EXPECT_EQ(d_.immediate_steps_list.count(), 0);

    complete(fill);
    d_.not_run.clear();
    cmStep* now = step(1, 60, 90, true);
    cycle();
    EXPECT_TRUE(started(now));
    EXPECT_TRUE(d_.not_run.empty());
}

TEST_F(HardCycle, TheQueuesKeepCountsAsTheSchedulerChosenAtStartUpDoesAfterAReread) {
    EXPECT_TRUE(d_.backfill_scheduling());
    // A reread that names another kind changes the configuration, not the
    // scheduler in use.
    cm_test_configure("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n", "crew: type = group\n\tmaxidle = -1\n");
    d_.serverpath_lock.p();
    d_.update_queues.p();
    d_.read_settings();
    d_.update_queues.v();
    d_.serverpath_lock.v();
    EXPECT_TRUE(d_.backfill_scheduling());
}

TEST_F(HardCycle, AStartClassLimitBlocksAtItsValueAndTheTopDogLeavesOneLessOnItsMachines) {
    auto rule = std::make_unique<StartClassRec>();
    rule->startclass_constraint_name.push_back(String("small"));
    rule->startclass_constraint_rec.push_back(cls_);
    rule->startclass_constraint_value.push_back(3);
    cls_->start_class_rule = std::move(rule);
    cmStep* s = step(1, 60, 10);
    cmMachine* m = machines_[0];
    RunClassRec* run = m->get_runclass(cls_);
    struct Case {
        int running;
        int expected;
    };
    for (const Case& k : {Case{2, 0}, Case{3, -1}, Case{4, -1}}) {
        run->count.setReal(k.running);
        EXPECT_EQ(hard_.checkStartClass(s, m, false), k.expected) << k.running << " running";
    }
    run->count.setReal(0);
    // The top dog's machines keep room for it: one less of the class.
    s->nodes()[0]->addMachine(m);
    m->resetTopDogStartClassConstraints();
    hard_.setTopDogStartClassConstraints(s);
    EXPECT_EQ(run->top_dog_start_limit, 2);
    EXPECT_EQ(machines_[1]->get_runclass(cls_)->top_dog_start_limit, INT_MAX);
    EXPECT_EQ(hard_.checkStartClass(s, false), 0);
    cls_->start_class_rule.reset();
    s->nodes()[0]->machines().destroy();
}

class HardThreshold : public HardCycle {
protected:
    std::string extra_config() override { return "SYSPRIO_THRESHOLD_TO_IGNORE_STEP = 50\n"; }
};

TEST_F(HardThreshold, AStepBelowTheThresholdIsSkippedOneAtItIsScheduled) {
    cmStep* below = step(1, 60, 49);
    cmStep* at = step(1, 60, 50);
    cycle();
    EXPECT_FALSE(started(below));
    EXPECT_TRUE(started(at));
}

class HardTimeLimit : public HardCycle {
protected:
    std::string extra_config() override { return "NEGOTIATOR_CYCLE_TIME_LIMIT = 5\n"; }
};

TEST_F(HardTimeLimit, ACycleStillRunsWithinItsLimit) {
    // The clock does not move during the cycle: the limit never runs out.
    cmStep* s = step(1, 60, 10);
    cycle();
    EXPECT_TRUE(started(s));
    EXPECT_FALSE(hard_.do_dispatching_time_is_up(0, "global wait")) << "no deadline";
    EXPECT_FALSE(hard_.do_dispatching_time_is_up(static_cast<long>(Clock::now()), "global wait"));
    EXPECT_TRUE(hard_.do_dispatching_time_is_up(static_cast<long>(Clock::now()) - 1, "global wait"));
}

}  // namespace
