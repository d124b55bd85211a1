// The step counters and a machine's accounting: a step reported running is
// counted into its machine, run class, class, user and group (exclusive use
// for a step that shares nothing) and taken out again when it gives the
// machine up, in the real value and the virtual spaces; its wall-clock end
// times are rebuilt from its dispatch time. The requirement operations and
// their transfers between the real amounts and the spaces.
#include <climits>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "Node2Steps.h"
#include "queues/StepQueues.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "state/FloatingResources.h"

namespace {

class QueueModel : public cmQueues {
public:
    std::vector<std::string> wallclock;
    void send_not_run(cmStep*, const String&) override {}
    void manage_wallclockqueue(cmStep* s) override { wallclock.emplace_back(s->id().c_str()); }
};

class Counters : public Node2Steps<QueueModel> {
protected:
    void SetUp() override {
        Node2Steps::SetUp();
        VirtualWindow::last_interfering = -1;
    }
    // A step of `tasks` tasks on node2 reported in `state`.
    cmStep* running_step(int jobnum, int tasks, int sharing, int state = Step::RUNNING) {
        return node2_step(jobnum, tasks, state, [sharing](cmStep* s, Task*) { s->sharing = sharing; });
    }
};

TEST_F(Counters, AStepReportedRunningIsCountedInAndOutOfEveryCounter) {
    struct Case {
        int sharing;
        int exclusive;
    };
    const Case cases[] = {{Step::SHARED, 0}, {Step::NOT_SHARED, 1}, {Step::SLICE_NOT_SHARED, 1}};
    int jobnum = 600;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sharing);
        cmStep* s = running_step(jobnum++, 3, k.sharing);
        RunClassRec* r = node2_->get_runclass(s->class_rec);
        ASSERT_NE(r, nullptr);
        const int tasks = node2_->tasks_running.getReal(), steps = node2_->steps_running.getReal();
        const int count = r->count.getReal(), cls = s->class_rec->cur_total_tasks.getReal();
        const int user = s->user_rec->cur_total_tasks.getReal(), group = s->group_rec->cur_total_tasks.getReal();
        file(s);
        EXPECT_EQ(s->run_mach_count, 1);
        EXPECT_EQ(s->run_mach()[0], node2_);
        EXPECT_EQ(node2_->tasks_running.getReal(), tasks + 3);
        EXPECT_EQ(node2_->steps_running.getReal(), steps + 1);
        EXPECT_EQ(node2_->exclusive_use.getReal(), k.exclusive);
        EXPECT_EQ(r->count.getReal(), count + 3);
        EXPECT_EQ(s->class_rec->cur_total_tasks.getReal(), cls + 3);
        EXPECT_EQ(s->user_rec->cur_total_tasks.getReal(), user + 3);
        EXPECT_EQ(s->group_rec->cur_total_tasks.getReal(), group + 3);
        EXPECT_EQ(s->assigned_tasks, 3);
        // Filing it again as running counts nothing twice.
        requeue(s, Step::RUNNING);
        EXPECT_EQ(node2_->tasks_running.getReal(), tasks + 3);

        requeue(s, Step::COMPLETED);
        EXPECT_EQ(node2_->tasks_running.getReal(), tasks);
        EXPECT_EQ(node2_->steps_running.getReal(), steps);
        EXPECT_EQ(node2_->exclusive_use.getReal(), 0);
        EXPECT_EQ(r->count.getReal(), count);
        EXPECT_FALSE(node2_->resident_steps.contains(s));
        EXPECT_EQ(s->run_mach()[0], nullptr);
    }
}

// A step asking for consumable resources (and adapter windows) holds them on its machine from
// its counting in until it gives the machine up, whichever way it ends;
// filed again as running (as after a restart of this daemon) it is
// charged once, and a second giving back returns nothing.
TEST_F(Counters, ConsumableResourcesAreChargedOnceAndGivenBackOnce) {
    node2_->lock("test");
    node2_->set_configured_resources("ConsumableMemory(1 gb) Licenses(4)");
    node2_->unlock("test");
    WqResource* mem = node2_->get_resource("ConsumableMemory");
    WqResource* lic = node2_->get_resource("licenses");
    ASSERT_NE(mem, nullptr);
    ASSERT_NE(lic, nullptr);
    if (!node2_->get_adapter("cnt0")) {
        auto* a = new WqAdapter;
        a->setAdapterName("cnt0");
        a->setNetworkType("sn_cnt");
        a->setWindows(6);
        node2_->adapters().insert(a);
    }
    WqAdapter* adapter = node2_->get_adapter("cnt0");
    const long long mem0 = mem->available(), lic0 = lic->available();
    int jobnum = 700;
    for (const EndCase& k : kEnds) {
        SCOPED_TRACE(k.name);
        cmStep* s = running_step(jobnum++, 2, Step::SHARED);
        Task* t = s->nodes()[0]->tasks()[0];
        t->addResourceReq("ConsumableMemory", 100ULL << 20);  // per task
        t->addResourceReq("Licenses", 1);
        t->addResourceReq("ConsumableCpus", 1);  // not on this machine: nothing held
        // Two windows for each of the two tasks; an IP request takes none.
        s->adapterReqs().insert(new AdapterReq("sn_cnt", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 2));
        s->adapterReqs().insert(new AdapterReq("sn_cnt", "MPI", AdapterReq::SHARED, AdapterReq::IP, 1, 1));
        file(s);
        EXPECT_EQ(mem->usage(s->id()), 200LL << 20);
        EXPECT_EQ(mem->available(), mem0 - (200LL << 20));
        EXPECT_EQ(lic->available(), lic0 - 2);
        EXPECT_EQ(adapter->freeWindows(), 2);
        // Counted in again as running: charged once.
        requeue(s, Step::RUNNING);
        s->increment_count();
        EXPECT_EQ(mem->usage(s->id()), 200LL << 20);
        EXPECT_EQ(lic->available(), lic0 - 2);
        EXPECT_EQ(adapter->windowsHeldBy(s->id()), 4);
        end(s, k.end);
        EXPECT_EQ(mem->usage(s->id()), 0);
        EXPECT_EQ(mem->available(), mem0);
        EXPECT_EQ(lic->available(), lic0);
        EXPECT_EQ(adapter->freeWindows(), 6);
        // Given back once: what is left to give back returns nothing more.
        s->decrement_count();
        EXPECT_EQ(mem->available(), mem0);
        EXPECT_EQ(lic->available(), lic0);
    }
    node2_->lock("test");
    node2_->set_configured_resources("");
    node2_->unlock("test");
    EXPECT_EQ(mem->total(), 0);
}

// A vacated step filed as Idle gives back what it held and leaves what
// its start left on it: its machines and its nodes' machine usages.
TEST_F(Counters, AVacatedStepIsIdleAgainWithoutItsMachines) {
    cmStep* s = running_step(720, 2, Step::SHARED);
    const int tasks = node2_->tasks_running.getReal();
    file(s);
    ASSERT_EQ(node2_->tasks_running.getReal(), tasks + 2);
    s->vacated = 1;
    requeue(s, Step::IDLE);
    EXPECT_EQ(s->vacated, 0);
    EXPECT_EQ(node2_->tasks_running.getReal(), tasks);
    UiLink* c = nullptr;
    EXPECT_EQ(s->machineList().next(c), nullptr);
    c = nullptr;
    EXPECT_EQ(s->nodes()[0]->machines().next(c), nullptr);
    EXPECT_EQ(s->nodeCount(), 1);
    EXPECT_EQ(s->run_mach_count, 0);
}

// Machine resources read from the configuration; a word that does not
// read is left out, the others count; a new reading keeps the holdings.
TEST_F(Counters, ConfiguredResourcesReadAndKeepTheirHoldings) {
    struct Case {
        const char* text;
        std::vector<std::pair<const char*, long long>> expected;
    };
    const Case cases[] = {
        {"ConsumableCpus(4)", {{"ConsumableCpus", 4}}},
        {"ConsumableMemory(512) ConsumableVirtualMemory(2 gb)",
         {{"ConsumableMemory", 512LL << 20}, {"ConsumableVirtualMemory", 2LL << 30}}},
        {"ConsumableMemory(64 kb), Licenses( 3 )", {{"ConsumableMemory", 64LL << 10}, {"Licenses", 3}}},
        {"Licenses(3 mb) Tapes(2)", {{"Tapes", 2}}},  // a unit only for memory
        {"Licenses(-1) Tapes(x) Disks Gpus(2", {}},   // none reads
        {"Tapes(2) tapes(5)", {{"Tapes", 2}}},        // the first counts
        {"Tapes(99999999999999999999)", {}},          // out of range
        {"ConsumableMemory(9000000000000 tb)", {}},   // overflows
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        cmMachine m;
        m.init("res.example");
        m.set_configured_resources(k.text);
        int configured = 0;
        for (int i = 0; i < m.resources().size(); ++i) configured += m.resources()[i]->total() > 0;
        EXPECT_EQ(configured, static_cast<int>(k.expected.size()));
        for (const auto& [name, total] : k.expected) {
            WqResource* r = m.get_resource(name);
            ASSERT_NE(r, nullptr) << name;
            EXPECT_EQ(r->total(), total);
        }
    }
    cmMachine m;
    m.init("res2.example");
    m.set_configured_resources("Licenses(4)");
    WqResource* lic = m.get_resource("Licenses");
    ASSERT_TRUE(lic->consume(3, "a.1.0"));
    m.set_configured_resources("Licenses(2)");  // fewer than held: nothing is left over
    EXPECT_EQ(m.get_resource("Licenses"), lic);
    EXPECT_EQ(lic->used(), 3);
    EXPECT_EQ(lic->available(), 0);
    m.set_configured_resources("");
    EXPECT_EQ(lic->total(), 0);
    EXPECT_EQ(lic->releaseStep("a.1.0"), 3);
    EXPECT_EQ(lic->used(), 0);
}

// After a restart a step is filed in whatever state its schedule daemon
// reports: each state that still holds a starter is counted in, and taken
// out again when the step ends.
TEST_F(Counters, EveryStateThatHoldsAStarterIsCountedWhenReported) {
    const int states[] = {Step::PENDING, Step::STARTING, Step::RUNNING, Step::RESUME_PENDING, Step::VACATE_PENDING};
    int jobnum = 650;
    for (int st : states) {
        SCOPED_TRACE(st);
        const int tasks = node2_->tasks_running.getReal(), steps = node2_->steps_running.getReal();
        cmStep* s = running_step(jobnum++, 2, Step::SHARED, st);
        file(s);
        EXPECT_EQ(node2_->tasks_running.getReal(), tasks + 2);
        EXPECT_EQ(node2_->steps_running.getReal(), steps + 1);
        EXPECT_EQ(s->counted_uses.size(), 1u);
        requeue(s, Step::COMPLETED);
        EXPECT_EQ(node2_->tasks_running.getReal(), tasks);
        EXPECT_EQ(node2_->steps_running.getReal(), steps);
    }
}

TEST_F(Counters, ThePlanAfterTheLastInterferingSpaceKeepsItsValue) {
    VirtualWindow::last_interfering = 0;
    cmStep* s = running_step(620, 2, Step::SHARED);
    const int before2 = node2_->tasks_running.value(2);
    file(s);
    // Now and space 0 see the tasks; spaces 1 and 2 do not.
    EXPECT_EQ(node2_->tasks_running.value(0), node2_->tasks_running.getReal());
    EXPECT_EQ(node2_->tasks_running.value(1), before2);
    EXPECT_EQ(node2_->tasks_running.value(2), before2);
    requeue(s, Step::COMPLETED);
    EXPECT_EQ(node2_->tasks_running.value(1), before2);
}

TEST_F(Counters, EndTimesAreRebuiltFromTheDispatchTime) {
    struct Case {
        long long hard, soft;
        int dispatch;
        int hard_end, soft_end, passed;
    };
    const Case cases[] = {
        {-1, -1, 1000, 77, 77, 0},                      // no limit: unchanged
        {600, 300, 1000, 1600, 1300, 1},                // the soft end is long past
        {600, 300, INT_MAX - 10, INT_MAX, INT_MAX, 0},  // saturated
    };
    int jobnum = 640;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.hard);
        cmStep* s = running_step(jobnum++, 1, Step::SHARED);
        s->stepVars().wallClockLimit.set(k.hard, k.soft);
        s->dispatchTime = k.dispatch;
        s->hard_end = s->soft_end = 77;
        file(s);
        EXPECT_EQ(s->hard_end, k.hard_end);
        EXPECT_EQ(s->soft_end, k.soft_end);
        EXPECT_EQ(s->soft_limit_passed, k.passed);
        EXPECT_EQ(q_.wallclock.back(), s->id().c_str());
        requeue(s, Step::COMPLETED);
    }
}

// The requirement of one step and its moves between the real amounts and
// the spaces.
TEST_F(Counters, RequirementsMoveBetweenRealAmountsAndSpaces) {
    cmMachine m;
    m.init("acct.example");
    m.max_starters_cm = 4;
    ResourceAmountTime::reset(3);
    ResourceAmountTime::currentVirtualSpace = 0;
    VirtualWindow::last_interfering = 1;
    m.initializeRequirementsOnResources(0, nullptr);
    m.increaseRequirementsOnResources(0, 2, 1);
    m.increaseRequirementsOnResources(0, 1, 1);  // exclusive use only once
    EXPECT_EQ(m.tasks_running.getRequirement(), 3);
    EXPECT_EQ(m.steps_running.getRequirement(), 2);
    EXPECT_EQ(m.exclusive_use.getRequirement(), 1);
    m.decreaseRequirementsOnResources(0, 0, 1, nullptr);
    m.decreaseRequirementsOnResources(0, 0, 1, nullptr);
    EXPECT_EQ(m.exclusive_use.getRequirement(), 0);  // never below
    m.decreaseRequirementsOnResources(0, 0, 0, nullptr);
    m.increaseRequirementsOnResources(0, 0, 0);

    // The counters count use (selector set): taking the tasks as running
    // lowers nothing now, frees them in space 0 and 1 of the plan, and
    // space 2 keeps its value.
    m.tasks_running.setReal(3);
    m.increaseVirtualResourcesByRequirements(0);
    EXPECT_EQ(m.tasks_running.value(0), 0);
    EXPECT_EQ(m.tasks_running.value(1), 0);
    EXPECT_EQ(m.tasks_running.value(2), 3);
    EXPECT_EQ(m.free_initiators(0), 4);
    m.decreaseVirtualResourcesByRequirements(0);
    EXPECT_EQ(m.tasks_running.value(1), 3);
    m.decreaseRealResourcesByRequirements(0);
    EXPECT_EQ(m.tasks_running.getReal(), 6);
    EXPECT_EQ(m.tasks_running.value(2), 3);

    // A negative requirement moves nothing; with no space after the last
    // interfering one only space cur moves.
    VirtualWindow::last_interfering = 2;
    m.tasks_running.setRequirement(-5);
    m.increaseVirtualResourcesByRequirements(0);
    EXPECT_EQ(m.tasks_running.value(2), 3);
    m.steps_scheduled.setRequirement(0);
    m.initializeRequirementsOnResources(1, nullptr);
    m.increaseRequirementsOnResources(1, 0, 0);
    m.increaseVirtualResourcesByRequirements(1);
    EXPECT_EQ(m.steps_scheduled.value(2), -1);
    m.decreaseRealResourcesByRequirements(1);
    EXPECT_EQ(m.steps_scheduled.getReal(), 1);
}

TEST_F(Counters, StartClassCountsAreFoundByName) {
    cmMachine m;
    m.init("start.example");
    m.start_class_names = {"small", "large"};
    int count = -7, in_use = -7;
    EXPECT_EQ(m.GetStartExprCount("large", nullptr, nullptr, 5, 0), 0);
    EXPECT_EQ(m.GetStartExprCount("large", &count, &in_use, 0, 1), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(in_use, 0);
    count = in_use = -7;
    EXPECT_EQ(m.GetStartExprCount("medium", &count, &in_use, 0, 1), 1);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(in_use, -7);
    m.resetTopDogStartClassConstraints();
    EXPECT_EQ(m.top_dog_start_class_limit, INT_MAX);
}

TEST_F(Counters, GangSlotsAndLevelsOfANodeSchedule) {
    cmMachine m;
    m.init("gang.example");
    m.node_schedule.assign(2, std::vector<cmMachine::TimeSlice>(1));
    cmStep* s = running_step(660, 1, Step::SHARED);
    EXPECT_EQ(m.getCurrentMPL(), 1);
    m.clear(MACH_GANG_SCHEDULE_CHANGED);
    m.setCurrentMPL(1);  // the current level: nothing added, nothing marked
    EXPECT_FALSE(m.has(MACH_GANG_SCHEDULE_CHANGED));
    m.setCurrentMPL(2);
    EXPECT_TRUE(m.has(MACH_GANG_SCHEDULE_CHANGED));
    EXPECT_EQ(m.getCurrentMPL(), 2);
    EXPECT_EQ(m.getLowestAvailableMPL(), 0);
    m.consumeGangMatrixSlot(0, 0, s);
    m.consumeGangMatrixSlot(1, 0, s);
    EXPECT_EQ(m.queryGangMatrixSlot(1, 0), s);
    EXPECT_EQ(m.getLowestAvailableMPL(), 1);
    m.consumeGangMatrixSlot(0, 1, s);
    m.consumeGangMatrixSlot(1, 1, s);
    EXPECT_EQ(m.getLowestAvailableMPL(), 2);  // every slot taken: the current level
    m.releaseGangMatrixSlot(0, 1);
    EXPECT_EQ(m.queryGangMatrixSlot(0, 1), nullptr);
    EXPECT_EQ(m.getLowestAvailableMPL(), 1);
    m.setCurrentMPL(1);  // a lower level removes nothing
    EXPECT_EQ(m.getCurrentMPL(), 2);
    EXPECT_EQ(m.queryGangMatrixSlot(5, 0), nullptr);
}

// A step of execution factor 99 marks the machines it runs on as running
// an unpreemptable step until it leaves them.
TEST_F(Counters, AnUnpreemptableStepMarksItsMachineUntilItLeavesIt) {
    struct Case {
        double factor;
        int marked;
    };
    const Case cases[] = {{99, 1}, {1, 0}};
    int jobnum = 650;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.factor);
        node2_->unpreemptable_step = 0;
        cmStep* s = running_step(jobnum++, 2, Step::SHARED);
        s->execFactor = k.factor;
        file(s);
        EXPECT_EQ(node2_->unpreemptable_step, k.marked);
        requeue(s, Step::COMPLETED);
        EXPECT_EQ(node2_->unpreemptable_step, 0);
    }
}

}  // namespace

namespace {

// Every amount a step's charge can touch, in every space of the timeline
// (the real value first).
struct Amounts {
    std::vector<long long> v;
    bool operator==(const Amounts& o) const { return v == o.v; }
};
std::ostream& operator<<(std::ostream& os, const Amounts& a) {
    for (long long x : a.v) os << x << ' ';
    return os;
}

Amounts amounts_of(cmMachine* m, cmModel& model, cmStep* s) {
    Amounts a;
    const int n = ResourceAmountTime::numberVirtualSpaces;
    for (int k = -1; k < n; ++k) {
        for (int i = 0; i < m->resources().size(); ++i) a.v.push_back(m->resources()[i]->usedIn(k));
        for (int i = 0; i < model.floating.count(); ++i) a.v.push_back(model.floating.at(i)->usedIn(k));
        for (int i = 0; i < m->adapters().size(); ++i) a.v.push_back(m->adapters()[i]->windowsHeldIn(k));
        a.v.push_back(m->tasks_running.value(k));
        a.v.push_back(m->steps_running.value(k));
        a.v.push_back(m->exclusive_use.value(k));
        if (RunClassRec* r = m->get_runclass(s->class_rec)) a.v.push_back(r->count.value(k));
        a.v.push_back(s->class_rec->cur_total_tasks.value(k));
        a.v.push_back(s->user_rec->cur_total_tasks.value(k));
        a.v.push_back(s->group_rec->cur_total_tasks.value(k));
    }
    return a;
}

void add_requirements(cmStep* s, unsigned long long mem_mb, unsigned long long lics, int windows) {
    Task* t = s->nodes()[0]->tasks()[0];
    if (mem_mb) t->addResourceReq("ConsumableMemory", mem_mb << 20);
    if (lics) t->addResourceReq("FloatLic", lics);
    if (windows)
        s->adapterReqs().insert(new AdapterReq("sn_cnt", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, windows));
}

}  // namespace

// A step's holdings over the virtual spaces and of the cluster's floating
// resources, whichever way it ends: charged for the plan up to the last
// interfering space, given back exactly. A preemption gives back only the
// preemptable resources (the rest at the end); a step vacated and started
// again is charged once more and gives back once.
TEST_F(Counters, SpaceAndFloatingHoldingsComeBackAtEveryEnd) {
    ResourceAmountTime::reset(3);
    VirtualWindow::last_interfering = 0;
    node2_->lock("test");
    node2_->set_configured_resources("ConsumableMemory(1 gb)");
    node2_->unlock("test");
    WqResource* mem = node2_->get_resource("ConsumableMemory");
    ASSERT_NE(mem, nullptr);
    enum End { kEnded, kCancelled, kVacated, kPreempted, kRestarted };
    struct Case {
        End end;
        const char* name;
        std::vector<String> preemptable;
        long long mem_after_preempt;  // held by the step once preempted (MB)
        long long lic_after_preempt;
    };
    const Case cases[] = {
        {kEnded, "ended", {"ALL"}, 0, 0},
        {kCancelled, "cancelled", {"ALL"}, 0, 0},
        {kVacated, "vacated", {"ALL"}, 0, 0},
        {kPreempted, "preempted, every resource preemptable", {"ALL"}, 0, 0},
        {kPreempted, "preempted, only the licence preemptable", {"floatlic"}, 200, 0},
        {kPreempted, "preempted, nothing preemptable", {}, 200, 2},
        {kRestarted, "vacated and started again", {"ALL"}, 0, 0},
    };
    int jobnum = 760;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        q_.floating.configure("FloatLic(5)", k.preemptable);
        q_.floating.mark(node2_->resources());
        WqResource* lic = q_.floating.get("floatlic");
        ASSERT_NE(lic, nullptr);
        EXPECT_EQ(lic->total(), 5);
        cmStep* s = running_step(jobnum++, 2, Step::SHARED);
        add_requirements(s, 100, 1, 0);
        const Amounts before = amounts_of(node2_, q_, s);
        file(s);
        // Now and space 0 see the charge; the spaces after the last
        // interfering one do not.
        EXPECT_EQ(mem->usage(s->id()), 200LL << 20);
        EXPECT_EQ(mem->usedIn(0) - mem->usedIn(1), 200LL << 20);
        EXPECT_EQ(lic->usage(s->id()), 2);
        EXPECT_EQ(lic->available(), 3);
        EXPECT_EQ(lic->availableIn(1), 5);
        // The plan moves on before the step ends: what comes back is what was charged.
        VirtualWindow::last_interfering = 1;
        switch (k.end) {
            case kEnded:
                requeue(s, Step::COMPLETED);
                break;
            case kCancelled:
                requeue(s, Step::REMOVED);
                break;
            case kVacated:
                requeue(s, Step::IDLE);
                break;
            case kPreempted:
                s->preempt_used_resources();
                EXPECT_EQ(mem->usage(s->id()), k.mem_after_preempt << 20);
                EXPECT_EQ(lic->usage(s->id()), k.lic_after_preempt);
                requeue(s, Step::PREEMPT_PENDING);
                requeue(s, Step::COMPLETED);
                break;
            case kRestarted:
                requeue(s, Step::IDLE);
                EXPECT_EQ(lic->usage(s->id()), 0);
                s->addMachine(node2_);
                s->nodes()[0]->addMachine(node2_);
                requeue(s, Step::RUNNING);
                s->increment_count();  // filed again: charged once
                EXPECT_EQ(lic->usage(s->id()), 2);
                EXPECT_EQ(mem->usage(s->id()), 200LL << 20);
                requeue(s, Step::COMPLETED);
                break;
        }
        VirtualWindow::last_interfering = 0;
        EXPECT_EQ(mem->usage(s->id()), 0);
        EXPECT_EQ(lic->usage(s->id()), 0);
        EXPECT_EQ(lic->available(), 5);
        for (int sp = -1; sp < 3; ++sp) {
            EXPECT_EQ(mem->usedIn(sp), 0) << sp;
            EXPECT_EQ(lic->usedIn(sp), 0) << sp;
        }
        EXPECT_EQ(amounts_of(node2_, q_, s), before);
    }
    q_.floating.configure("", {"ALL"});
    node2_->lock("test");
    node2_->set_configured_resources("");
    node2_->unlock("test");
}

// Charging a step and giving it back leaves every amount in every space
// as it was: machine and floating resources, adapter windows, the
// machine's, run class's, class's, user's and group's counts; over steps of
// many shapes and plans, some overdrawing what is there.
TEST_F(Counters, ChargingThenGivingBackLeavesEverySpaceAsItWas) {
    ResourceAmountTime::reset(4);
    node2_->lock("test");
    node2_->set_configured_resources("ConsumableMemory(1 gb) Tapes(3)");
    node2_->unlock("test");
    q_.floating.configure("FloatLic(6)", {"ALL"});
    if (!node2_->get_adapter("cnt0")) {
        auto* a = new WqAdapter;
        a->setAdapterName("cnt0");
        a->setNetworkType("sn_cnt");
        a->setWindows(6);
        node2_->adapters().insert(a);
    }
    std::mt19937 rng(20261227);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // A step already holding part of everything, in a plan of its own.
    VirtualWindow::last_interfering = 2;
    cmStep* resident = running_step(800, 1, Step::SHARED);
    add_requirements(resident, 300, 1, 1);
    file(resident);
    const int sharings[] = {Step::SHARED, Step::NOT_SHARED, Step::SLICE_NOT_SHARED};
    for (int i = 0; i < 60; ++i) {
        const int tasks = pick(1, 4);
        const int sharing = sharings[pick(0, 2)];
        const int last = pick(-1, 4);
        const int mem = pick(0, 400), lics = pick(0, 3), windows = pick(0, 2);
        SCOPED_TRACE(::testing::Message() << "tasks " << tasks << " sharing " << sharing << " last " << last << " mem "
                                          << mem << " lics " << lics << " windows " << windows);
        VirtualWindow::last_interfering = last;
        cmStep* s = running_step(801 + i, tasks, sharing);
        add_requirements(s, static_cast<unsigned long long>(mem), static_cast<unsigned long long>(lics), windows);
        const Amounts before = amounts_of(node2_, q_, s);
        file(s);
        if (lics) {
            EXPECT_EQ(q_.floating.get("FloatLic")->usage(s->id()), static_cast<long long>(lics) * tasks);
        }
        if (pick(0, 1)) s->preempt_used_resources();
        requeue(s, pick(0, 1) ? Step::COMPLETED : Step::REMOVED);
        EXPECT_EQ(amounts_of(node2_, q_, s), before);
    }
    VirtualWindow::last_interfering = 2;
    requeue(resident, Step::COMPLETED);
    for (int k = -1; k < 4; ++k) {
        EXPECT_EQ(node2_->get_resource("ConsumableMemory")->usedIn(k), 0);
        EXPECT_EQ(q_.floating.get("FloatLic")->usedIn(k), 0);
        EXPECT_EQ(node2_->get_adapter("cnt0")->windowsHeldIn(k), 0);
    }
    q_.floating.configure("", {"ALL"});
    node2_->lock("test");
    node2_->set_configured_resources("");
    node2_->unlock("test");
}

// The cluster's floating resources from the configuration: the words that
// read count; a new reading keeps what steps hold, a resource no longer
// configured keeps its holdings with a total of 0; PREEMPTABLE_RESOURCES
// marks floating and machine resources alike.
TEST_F(Counters, FloatingResourcesReadKeepTheirHoldingsAndAreMarkedPreemptable) {
    struct Case {
        const char* text;
        std::vector<String> preemptable;
        std::vector<std::tuple<const char*, long long, bool>> expected;  // name, total, preemptable
    };
    const Case cases[] = {
        {"Licenses(4)", {"ALL"}, {{"Licenses", 4, true}}},
        {"Licenses(4), Tapes(2)", {"tapes"}, {{"Licenses", 4, false}, {"Tapes", 2, true}}},
        {"Licenses(4) Tapes(x)", {}, {{"Licenses", 4, false}}},
        {"Licenses(3 mb)", {"all"}, {}},  // a unit only for memory
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        FloatingResources f;
        f.configure(k.text, k.preemptable);
        int configured = 0;
        for (int i = 0; i < f.count(); ++i) configured += f.at(i)->total() > 0;
        EXPECT_EQ(configured, static_cast<int>(k.expected.size()));
        for (const auto& [name, total, preemptable] : k.expected) {
            WqResource* r = f.get(name);
            ASSERT_NE(r, nullptr) << name;
            EXPECT_EQ(r->total(), total);
            EXPECT_EQ(r->preemptable(), preemptable);
        }
    }
    FloatingResources f;
    f.configure("Licenses(4)", {"ALL"});
    WqResource* lic = f.get("licenses");
    ASSERT_TRUE(lic->consume(3, "a.1.0"));
    f.configure("Licenses(2)", {"ConsumableMemory"});
    EXPECT_EQ(f.get("Licenses"), lic);
    EXPECT_EQ(lic->available(), 0);
    EXPECT_FALSE(lic->preemptable());
    EXPECT_EQ(f.release("a.1.0", WqResource::PREEMPTABLE), 0);  // kept by a preempted step
    cmMachine m;
    m.init("float.example");
    m.set_configured_resources("ConsumableMemory(1 gb) Tapes(2)");
    f.mark(m.resources());
    EXPECT_TRUE(m.get_resource("ConsumableMemory")->preemptable());
    EXPECT_FALSE(m.get_resource("Tapes")->preemptable());
    f.configure("", {"ALL"});
    EXPECT_EQ(lic->total(), 0);
    EXPECT_EQ(lic->used(), 3);
    EXPECT_EQ(f.release("a.1.0", WqResource::PREEMPTABLE), 3);
    EXPECT_EQ(f.release("a.1.0", WqResource::ALL), 0);
}
