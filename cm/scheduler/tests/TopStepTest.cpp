// The top step's reservation in time over records built in the test:
// busy machines with running steps of known ends, the slot at which each
// frees enough for the top step, the machines reserved from the slots,
// what a reserved machine keeps free at the delay time, and the future
// slots a step packed in blocks could take.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "CoreFixture.h"
#include "core/cm.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"

namespace {

// Puts machines and steps together by hand for the placement core. The running_ pairs are what
// TearDown works from, so a step set running other than through running() has to be taken off its
// machine by the test itself.
class TopStep : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // A limit of -1 means unlimited. With the class and the schedule daemon unlimited, the
        // slots and reservations below follow from the machines and the steps on them.
        cls_->maxjobs = -1;
        cls_->max_total_tasks = -1;
        auto* schedd = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
        // A fatal failure in SetUp keeps the test body from running, and the next line
        // dereferences schedd.
        ASSERT_NE(schedd, nullptr);
        schedd->max_jobs_scheduled = -1;
    }
    void TearDown() override {
        // The steps leave the machines' running lists before the base fixture takes its records
        // down.
        for (auto& [m, s] : running_) m->running_steps.remove(s);
        CoreFixture::TearDown();
    }
    cmMachine* machine(const char* name, int initiators, int starters) {
        return put_on_path(new_machine(name, initiators, starters));
    }
    // A step of one node of `instances` instances of `tasks` tasks.
    cmStep* step(int instances = 1, int tasks = 1) {
        cmStep* s = new_step(900, "carol");
        add_nodes(s, 1, instances, tasks);
        // ASSERT returns without a value and cannot be used in a helper that returns a step, so a
        // failure here is recorded and the helper goes on.
        EXPECT_TRUE(s->initialize());
        s->stepVars().wallClockLimit.set(3600, 3600);
        return file(s);
    }
    // A step running `tasks` tasks on m until `end`, counted there.
    cmStep* running(cmMachine* m, int tasks, int end) {
        // One instance holds all the tasks, so the step counts as one running step but as `tasks`
        // running tasks.
        cmStep* s = step(1, tasks);
        s->nodes()[0]->addMachine(m);
        s->expected_end = end;
        m->running_steps.insert(s);
        running_.emplace_back(m, s);
        // Each counter is read and raised, not set, so several steps on one machine add up. Two
        // calls with one task each leave 2 steps, 2 tasks and a class count of 2.
        m->steps_running.setReal(m->steps_running.getReal() + 1);
        m->tasks_running.setReal(m->tasks_running.getReal() + tasks);
        RunClassRec* r = m->get_runclass(cls_);
        r->count.setReal(r->count.getReal() + tasks);
        return s;
    }
    static Scheduler& core() { return Scheduler::core(); }
    std::vector<std::pair<cmMachine*, cmStep*>> running_;
};

// With 2 starters both taken, a second end matters only when one freed task is not enough. For
// ends 1000 and 5000 an instance of one task gets 1000, an instance of two tasks gets 5000, and
// three tasks exceed the machine even when it is empty.
TEST_F(TopStep, ABusyMachineGivesTheTimeItFreesEnoughForOneInstance) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> steps;  // (tasks, end)
        int instance_tasks;
        bool not_shared;
        int slot;  // -1: no slot
    };
    const std::vector<Case> cases = {
        {"every running step ends in the same second", {{1, 1000}, {1, 1000}}, 1, false, 1000},
        {"the earliest end frees the one task needed", {{1, 1000}, {1, 5000}}, 1, false, 1000},
        {"two tasks need both ends", {{1, 1000}, {1, 5000}}, 2, false, 5000},
        {"not shared waits for the last end", {{1, 1000}, {1, 5000}}, 1, true, 5000},
        {"more tasks than the machine has never fit", {{1, 1000}, {1, 5000}}, 3, false, -1},
    };
    int k = 0;
    for (const Case& c : cases) {
        // A new machine for each case, under its own name, keeps the running steps of earlier
        // cases out of the result.
        cmMachine* m = machine(("busy" + std::to_string(k++)).c_str(), 2, 2);
        for (const auto& [tasks, end] : c.steps) running(m, tasks, end);
        cmStep* top = step(1, c.instance_tasks);
        // A step that does not share needs the machine empty, so one task that would fit at 1000
        // still waits for the end at 5000.
        if (c.not_shared) top->stepVars().nodeUsage = Step::NOT_SHARED;
        Backfill map(1, 32);
        map.step = top;
        Slot* s = core().update_busy_list(&map, top, top->nodes()[0], m);
        if (c.slot < 0) {
            EXPECT_EQ(s, nullptr) << c.what;
        } else {
            ASSERT_NE(s, nullptr) << c.what;
            EXPECT_EQ(s->time, c.slot) << c.what;
            EXPECT_EQ(s->machine, m) << c.what;
            EXPECT_EQ(s->machine_index, m->index) << c.what;
        }
        // The slot belongs to the caller. Deleting the null of the case without a slot does
        // nothing.
        delete s;
    }
}

// The last two arguments of reserving_nodes are the masters and the workers still needed. A
// machine set master-exclusive serves as a master and is passed over for workers.
TEST_F(TopStep, ReservingTakesMastersAndWorkersFromTheSlotsInTimeOrder) {
    cmMachine* w1 = machine("w1", 1, 1);
    cmMachine* w2 = machine("w2", 1, 1);
    cmMachine* x1 = machine("x1", 1, 1);
    cmMachine* x2 = machine("x2", 1, 1);
    x1->set_master_node_exclusive(1);
    x2->set_master_node_exclusive(1);
    cmStep* top = step();
    auto slots = [](std::vector<std::pair<cmMachine*, int>> list) {
        Slot* head = nullptr;
        for (auto& [m, t] : list) {
            auto* s = new Slot;
            s->machine = m;
            s->machine_index = m->index;
            s->time = t;
            // The insert gets the address of head because a slot that goes to the front changes
            // it.
            s->order_insert(&head);
        }
        return head;
    };
    {
        Backfill map(1, 64);
        map.step = top;
        Slot* list = slots({{w1, 100}, {w2, 200}, {x1, 300}});
        // One master and two workers are wanted: w1 at 100 and w2 at 200 become the workers, x1 at
        // 300 the master. The delay time is that of the last slot taken.
        EXPECT_EQ(core().reserving_nodes(&map, 0, list, 1, 2), 0);
        EXPECT_TRUE(map.test(0, w1->index));
        EXPECT_TRUE(map.test(0, w2->index));
        EXPECT_TRUE(map.test(0, x1->index));
        EXPECT_EQ(map.delay_time, 300);
        list->delete_list();
    }
    {
        Backfill map(1, 64);
        map.step = top;
        Slot* list = slots({{x1, 100}, {x2, 200}, {w1, 300}});
        // x1 fills the one master place, x2 cannot be a worker, and w1 is the first of two
        // workers. One worker is missing, so the result is -1, yet the machines taken stay set in
        // the map and the delay time stands at 300.
        EXPECT_EQ(core().reserving_nodes(&map, 0, list, 1, 2), -1);
        EXPECT_TRUE(map.test(0, x1->index));
        EXPECT_FALSE(map.test(0, x2->index));
        EXPECT_TRUE(map.test(0, w1->index));
        EXPECT_EQ(map.delay_time, 300);
        list->delete_list();
    }
    Backfill empty(1, 64);
    empty.step = top;
    // No slots at all while one worker is wanted is a failure, not a crash.
    EXPECT_EQ(core().reserving_nodes(&empty, 0, nullptr, 0, 1), -1);
    // A blocking top step counts its tasks on each machine it reserves.
    top->stepVars().blocking = 2;
    top->stepVars().blockingFactor = 3;
    Backfill blocked(1, 64);
    blocked.step = top;
    Slot* list = slots({{w1, 100}});
    const int before = w1->top_dog_tasks;
    EXPECT_EQ(core().reserving_nodes(&blocked, 0, list, 0, 1), 0);
    // The blocking factor of 3 is what the one reserved machine is charged with.
    EXPECT_EQ(w1->top_dog_tasks, before + 3);
    w1->top_dog_tasks = before;
    list->delete_list();
}

TEST_F(TopStep, AtTheDelayTimeAStepEndingThenIsGoneAndALaterOneStays) {
    cmMachine* m = machine("held", 4, 4);
    running(m, 1, 500);   // ends exactly at the delay time
    running(m, 2, 2000);  // runs past it
    cmStep* top = step();
    Backfill map(1, 32);
    map.step = top;
    map.class_rec = cls_;
    map.delay_time = 500;
    // Of 4 starters the step ending at 2000 keeps 2, and the one ending at 500 has already let go
    // of its own, which leaves 2 starters and 2 class initiators.
    EXPECT_EQ(core().resource_at_delay_time(&map, m, top->nodes()[0]), 0);
    EXPECT_EQ(m->backfill_starters, 2);
    EXPECT_EQ(m->backfill_class_inits, 2);
    // A map of another class leaves no class initiator of its own here.
    Backfill other(1, 32);
    other.step = top;
    // At 2000 both steps are gone and all 4 starters are free. The class count is 0 because
    // class_rec was not set on this map.
    other.delay_time = 2000;
    EXPECT_EQ(core().resource_at_delay_time(&other, m, top->nodes()[0]), 0);
    EXPECT_EQ(m->backfill_starters, 4);
    EXPECT_EQ(m->backfill_class_inits, 0);
}

TEST_F(TopStep, FutureSlotsComeInWholeBlocksAndCarryTheRestToTheNextEnd) {
    cmMachine* m = machine("full", 12, 12);
    running(m, 9, 1000);
    running(m, 3, 2000);
    cmMachine* idle = machine("idle", 4, 4);
    (void)idle;  // no running step: no future slot
    cmStep* s = step(12, 1);
    s->stepVars().blocking = 2;
    s->stepVars().blockingFactor = 4;
    Accumulator acc(12);
    // Blocks of 4 tasks: the 9 tasks ending at 1000 give two blocks and 1 task over, which joins
    // the 3 ending at 2000 to make the third block.
    core().get_future_machine_slots(&acc, s, s->nodes()[0], 4);
    std::vector<int> times;
    for (Slot* x = acc.slot_list[0]; x; x = x->next) {
        EXPECT_EQ(x->machine, m);
        times.push_back(x->time);
    }
    EXPECT_EQ(times, (std::vector<int>{1000, 1000, 2000}));
    EXPECT_EQ(acc.num_slots[0], 3);
    // Only the map's machines are looked at.
    Accumulator none(12);
    Backfill map(1, 64);
    // No machine was set in this map, so the machine that gave three slots above gives none.
    core().get_future_machine_slots(&none, s, s->nodes()[0], 4, &map);
    EXPECT_EQ(none.num_slots[0], 0);
    // The accumulator's slots are freed by the test, and the check guards the call on an empty
    // list.
    if (acc.slot_list[0]) acc.slot_list[0]->delete_list();
}

}  // namespace
