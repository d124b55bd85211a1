// The backfill scheduler in one process on the settable clock: four
// machines of one initiator each, class "small", steps filed as arrival
// files them, cycles run by hand. Start orders are kept instead of sent.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "core/cm.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/Hard.h"
#include "scheduler/JobStartPreempt.h"
#include "state/ClassRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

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

inline int g_serial = 0;

class HardFixture : public ::testing::Test {
protected:
    // `prefix` names the fixture's machines, so that two fixtures of one
    // process never share one.
    explicit HardFixture(const char* prefix) : prefix_(prefix) {}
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
            const std::string name = prefix_ + std::to_string(g_serial) + "." + std::to_string(i);
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
            ASSERT_NE(m, nullptr);
            m->set_max_starters(1);
            m->set_swap(1 << 20);
            m->set_disk(1 << 20);
            m->machprio_key = static_cast<float>(10 - i);
            m->get_runclass(cls_)->max = 1;
            // As the machine's first report sets it.
            m->max_starters_cm = 1;
            d_.serverpath.do_enqueue(m, m);
            m->set(MACH_ON_SERVERPATH);
            machines_.push_back(m);
        }
    }
    void TearDown() override {
        // The daemon's timer queues stop before the records they hold go.
        d_.run_timer_queues(0);
        d_.update_queues.p();
        for (cmStep* s : filed_) cm_test_unfile(d_, s);
        d_.update_queues.v();
        // A job whose steps all ended waits in the inactive queue: out first.
        for (Job* j : jobs_)
            if (auto* cj = dynamic_cast<cmJob*>(j)) d_.dequeue_inactive(cj);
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
    cmStep* step(int machines, int wall, int prio, bool immediate = false, const char* cls = "small") {
        jobs_.push_back(nullptr);
        cmStep* s = cm_test_step(jobs_.back(), "node1", 1000 * g_serial + static_cast<int>(jobs_.size()), 0, "carol",
                                 "crew", cls);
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

    // Never freed: the process's queue threads may still read the clock
    // they last saw after the test installed the real one again. Kept in a
    // list so that the leak checker sees it reachable.
    static ManualClock& kept_clock() {
        static auto* all = new std::vector<ManualClock*>;
        all->push_back(new ManualClock);
        return *all->back();
    }
    ManualClock& clock_ = kept_clock();
    StartCm d_;
    Hard hard_;
    ClassRec* cls_ = nullptr;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> filed_;
    std::vector<Job*> jobs_;
    std::string prefix_;
};
