// The backfill scheduler's cycle in one process on the settable clock:
// four machines of one initiator each, steps filed as arrival files them,
// cycles run by hand. Start orders are kept instead of sent.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "HardFixture.h"
#include "records/Adapter.h"

namespace {

class HardCycle : public HardFixture {
protected:
    HardCycle() : HardFixture("h") {}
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

// Space 1 is what the running steps give back when they end: their
// consumable resources too. Each machine has two initiators and memory
// for one step; the first step holds all the memory, so the top dog,
// which needs memory on every machine, waits for its end, and a step
// without memory backfills on the free initiators.
TEST_F(HardCycle, TheTopDogWaitsForConsumableResourcesARunningStepGivesBack) {
    for (cmMachine* m : machines_) {
        m->set_max_starters(2);
        m->max_starters_cm = 2;
        m->get_runclass(cls_)->max = 2;
        m->resources().insert(new WqResource("ConsumableMemory", 1024));
    }
    auto memory = [](cmStep* s, int mb) { s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableMemory", mb); };
    cmStep* first = step(4, 60, 100);
    memory(first, 1024);
    cycle();
    ASSERT_TRUE(started(first));

    cmStep* top = step(4, 100, 90);
    memory(top, 512);
    cmStep* other = step(1, 20, 80);
    clock_.advance_ms(1000);
    cycle();
    EXPECT_FALSE(started(top));
    EXPECT_NE(message(top).find("Backfill: top dog"), std::string::npos) << message(top);
    EXPECT_TRUE(started(other)) << "a step without memory ends before the top dog starts";

    complete(other);
    complete(first);
    clock_.advance_ms(60000);
    cycle();
    EXPECT_TRUE(started(top));
}

// A step keeps the machines that suit it from one try to the next; a
// machine that reports a change is looked at again for it.
TEST_F(HardCycle, AMachineThatChangesIsLookedAtAgainForAWaitingStep) {
    for (size_t i = 1; i < machines_.size(); ++i) machines_[i]->set_machine_mode("interactive");
    cmStep* first = step(1, 600, 100);
    cycle();
    ASSERT_TRUE(started(first));
    cmStep* second = step(1, 60, 90);
    clock_.advance_ms(2000);
    cycle();
    EXPECT_FALSE(started(second)) << "no machine of the batch mode is free";

    clock_.advance_ms(2000);
    machines_[1]->set_machine_mode("general");
    hard_.inform_changes(machines_[1]);
    clock_.advance_ms(2000);
    cycle();
    EXPECT_TRUE(started(second));
    for (cmMachine* m : machines_) m->set_machine_mode("general");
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

// The top dog's start is searched among the steps that hold machines,
// the one the same cycle has just started included: its end is when the
// top dog can start.
TEST_F(HardCycle, TheTopDogWaitsForAStepStartedEarlierInTheSameCycle) {
    cmStep* first = step(2, 60, 100);
    cmStep* top = step(4, 100, 90);
    cmStep* longish = step(1, 600, 80);
    cycle();
    ASSERT_TRUE(started(first));
    EXPECT_FALSE(started(top));
    EXPECT_NE(message(top).find("Backfill: top dog"), std::string::npos) << message(top);
    EXPECT_FALSE(started(longish)) << "the 600 s step would delay the top dog";
    EXPECT_NE(message(longish).find("would delay the top dog " + std::string(top->id().c_str())), std::string::npos)
        << message(longish);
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
