// The backfill window tests over records built in the test: a held step's
// map covers a machine and starts at its delay time; a lower step that
// ends before then backfills freely, one that runs past it only where
// the machine keeps what the held step needs at its start.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "CoreFixture.h"
#include "LogCapture.h"
#include "core/cm.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/cmModel.h"

namespace {

// Drives check_backfill_resources, get_free_machine_slots and check_for_resource_window on
// machines and steps made in memory, with no daemon running. A test makes a machine, sets what it
// will have at the delay time through backfill_class_inits and backfill_starters, and files a
// higher step and a lower one. held() ties the higher step to the machine in a Backfill map, and
// the lower step is then tried against that map. The lower step's hard wall-clock limit picks the
// outcome: 50 ends inside the 100 seconds before the delay time, 1000 does not. The tables hold
// one case per row, run on a fresh machine.
class WindowTests : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        cls_->maxjobs = -1;
    }
    cmMachine* machine(const char* name, int initiators, int starters) {
        return put_on_path(new_machine(name, initiators, starters));
    }
    // The step has one node with one task record, and `tasks` goes into that record's task count.
    // The node is added before initialize(), and the limit is set before the step is filed.
    cmStep* step(int wall, int tasks = 1) {
        cmStep* s = new_step(500, "carol");
        auto* n = new Node;
        auto* t = new Task;
        t->setNumTasks(tasks);
        n->addTask(t);
        s->addNode(n);
        EXPECT_TRUE(s->initialize());
        s->stepVars().wallClockLimit.setHard(wall);
        return file(s);
    }
    // The held step's map: it needs `m` at the delay time, 100 s from now.
    std::unique_ptr<Backfill> held(cmStep* top, cmMachine* m) {
        // The map borrows the step, the class record and the machine's index, and the caller owns
        // the map itself. The tests pass it on as a raw pointer, so the unique_ptr has to stay in
        // scope until the last check.
        auto map = std::make_unique<Backfill>(1, 32);
        map->step = top;
        map->class_rec = cls_;
        // The clock is read here, so the 100 seconds run from the making of the map. The walls of
        // 50 and 1000 lie far enough on either side that a slow run does not change a case.
        map->delay_time = static_cast<int>(time(nullptr)) + 100;
        map->set(0, m->index);
        return map;
    }
    static Scheduler& core() { return Scheduler::core(); }
    // Only the machine is filled in on the allocation, which lives for this one call. A null
    // `held` asks for the count with no window at all, and a list asks for what the held maps
    // leave.
    static int slots(cmStep* s, cmMachine* m, const std::vector<Backfill*>* held) {
        Machine_Allocation a;
        a.machine = m;
        return core().get_free_machine_slots(s, s->nodes()[0], &a, held);
    }
};

TEST_F(WindowTests, AShortStepBackfillsAndALongOneMayNotTakeTheHeldStepsShare) {
    struct Case {
        const char* what;
        int wall;
        std::function<void(cmStep*, cmStep*, cmMachine*)> make;
        int rc;
        const char* line;
    };
    // At the delay time the machine has one class initiator and one starter unless a row raises
    // them. The held step needs one of each, so a long step finds 2 wanted against 1 and is
    // refused. With both raised to 2 the same step passes.
    const std::vector<Case> cases = {
        {"ends before the delay time", 50, [](cmStep*, cmStep*, cmMachine*) {}, 0, ""},
        {"runs past it into the held class initiator", 1000, [](cmStep*, cmStep*, cmMachine*) {}, -1,
         "RunClass small is busy: tasks_running will be"},
        {"runs past it beside room for both", 1000,
         [](cmStep*, cmStep*, cmMachine* m) {
             m->backfill_class_inits = 2;
             m->backfill_starters = 2;
         },
         0, ""},
        {"a held map of another domain", 1000, [](cmStep*, cmStep*, cmMachine*) {}, 0, "other domain"},
        {"runs past it into the held consumable memory", 1000,
         [](cmStep* s, cmStep* top, cmMachine* m) {
             // Initiators and starters are raised to 2 so that they leave room for both steps, and
             // memory is then the one thing that can refuse.
             m->backfill_class_inits = 2;
             m->backfill_starters = 2;
             s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableMemory", 512);
             top->nodes()[0]->tasks()[0]->addResourceReq("ConsumableMemory", 512);
             // 768 holds either request of 512 alone but not both, which come to 1024. The long
             // step is therefore refused, while the row below, with the same memory and a wall of
             // 50, passes because it is gone before the held step starts.
             m->resources().insert(new WqResource("ConsumableMemory", 768));
         },
         -1, "allResolved=-1"},
        {"ends before the delay time beside the held consumable memory", 50,
         [](cmStep* s, cmStep* top, cmMachine* m) {
             s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableMemory", 512);
             top->nodes()[0]->tasks()[0]->addResourceReq("ConsumableMemory", 512);
             m->resources().insert(new WqResource("ConsumableMemory", 768));
         },
         0, ""},
    };
    int k = 0;
    for (const Case& c : cases) {
        cmMachine* m = machine(("w" + std::to_string(k++)).c_str(), 2, 2);
        // These defaults come before c.make, so that a row can overwrite them.
        m->backfill_class_inits = 1;
        m->backfill_starters = 1;
        cmStep* top = step(3600);
        cmStep* s = step(c.wall);
        c.make(s, top, m);
        std::unique_ptr<Backfill> map = held(top, m);
        // In this row `line` serves as a switch and not as expected log text. Its rc is 0, so the
        // log is not searched for it. Without a class record on the map, the held step's claim
        // does not stop the long step.
        if (std::string(c.line) == "other domain") map->class_rec = nullptr;
        // A new capture for each case keeps the lines of earlier rows out of the count. The log is
        // also searched before slots() runs, so the line found comes from
        // check_backfill_resources.
        LogCapture log(D_NEGOTIATE | D_RESOURCE | D_FULLDEBUG);
        const std::vector<Backfill*> maps = {map.get()};
        EXPECT_EQ(core().check_backfill_resources(s, s->nodes()[0], m, maps), c.rc) << c.what;
        if (c.rc != 0) {
            EXPECT_GE(log.count(c.line), 1) << c.what;
        }
        // The count form agrees: none where the window refuses.
        EXPECT_EQ(slots(s, m, &maps) > 0, c.rc == 0) << c.what;
    }
}

TEST_F(WindowTests, TheSlotCountIsTheLeastOfStartersClassAndResources) {
    struct Case {
        const char* what;
        std::function<void(cmStep*, cmMachine*)> make;
        int slots;
    };
    // The machine has 5 class initiators and 3 starters, so the untouched row gives 3. With 3
    // initiators in use, 5 - 3 = 2 is the smaller number. With 3 tasks running no starter is left,
    // and 600 of memory holds two requests of 256. Exclusive use or a missing run class gives 0
    // whatever else is free.
    const std::vector<Case> cases = {
        {"starters", [](cmStep*, cmMachine*) {}, 3},
        {"class initiators in use", [](cmStep*, cmMachine* m) { m->find_runclass("small")->count.setReal(3); }, 2},
        {"tasks running", [](cmStep*, cmMachine* m) { m->tasks_running.setReal(3); }, 0},
        {"exclusive", [](cmStep*, cmMachine* m) { m->exclusive_use.setReal(1); }, 0},
        {"machine memory for two",
         [](cmStep* s, cmMachine* m) {
             s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableMemory", 256);
             m->resources().insert(new WqResource("ConsumableMemory", 600));
         },
         2},
        {"no run class", [](cmStep*, cmMachine* m) { m->forget_run_classes(); }, 0},
    };
    int k = 0;
    for (const Case& c : cases) {
        cmMachine* m = machine(("c" + std::to_string(k++)).c_str(), 5, 3);
        cmStep* s = step(50);
        c.make(s, m);
        EXPECT_EQ(slots(s, m, nullptr), c.slots) << c.what;
    }
}

TEST_F(WindowTests, TheWindowCountLeavesTheHeldStepsTasks) {
    // Initiators and starters are equal, both now and at the delay time, so the counts below do
    // not depend on which of the two is the tighter.
    cmMachine* m = machine("h", 4, 4);
    m->backfill_class_inits = 3;
    m->backfill_starters = 3;
    cmStep* top = step(3600);
    std::unique_ptr<Backfill> map = held(top, m);
    const std::vector<Backfill*> maps = {map.get()};
    // Free now: 4; at the delay time 3, one of them the held step's.
    EXPECT_EQ(slots(step(1000), m, &maps), 2);
    // Ending before the delay time, this step may use all 4, the held step's share included. The
    // next line gets the same 4 for a long step because no map is passed.
    EXPECT_EQ(slots(step(50), m, &maps), 4);
    EXPECT_EQ(slots(step(1000), m, nullptr), 4);
}

}  // namespace

namespace {

// A step that runs past the delay time also leaves the START_CLASS room
// the held step needs: its class's rule on its own class, and the
// cluster's rule for every class on the step's class.
TEST_F(WindowTests, TheWindowKeepsTheHeldClassAndTheClustersStartClassLimits) {
    struct Case {
        const char* what;
        const char* cluster_rule;  // START_CLASS[allclasses], or "" for none
        int class_limit;           // the held class's own limit, 0 for no rule
        int running;               // tasks of the class running on the machine
        int rc;
    };
    // One task runs, the held step brings one and the lower step one, three in all. That fits a
    // limit of 3 and goes over a limit of 2, whether the rule is the class's or the cluster's. The
    // last row limits another class, so tasks of "small" do not count against it.
    const std::vector<Case> cases = {
        {"the held class's rule leaves room", "", 3, 1, 0},
        {"the held class's rule is reached", "", 2, 1, -1},
        {"the cluster's rule leaves room", "(small < 3)", 0, 1, 0},
        {"the cluster's rule is reached", "(small < 2)", 0, 1, -1},
        {"the cluster's rule on another class", "(later < 1)", 0, 1, 0},
    };
    int k = 0;
    for (const Case& c : cases) {
        std::string config = "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n";
        if (*c.cluster_rule) config += std::string("START_CLASS[allclasses] = ") + c.cluster_rule + "\n";
        // Configured anew for each row, so that a cluster rule from the row before does not stay
        // in force.
        cm_test_configure(config, "crew: type = group\n\tmaxidle = -1\n");
        if (c.class_limit > 0) {
            auto rule = std::make_unique<StartClassRec>();
            // The three lists run in parallel: name, class record and limit at one index make up
            // one constraint, so they must grow together.
            rule->startclass_constraint_name.push_back(String("small"));
            rule->startclass_constraint_rec.push_back(cls_);
            rule->startclass_constraint_value.push_back(c.class_limit);
            cls_->start_class_rule = std::move(rule);
        }
        cmMachine* m = machine(("s" + std::to_string(k++)).c_str(), 4, 4);
        // Three at the delay time is enough for the held step and the lower one, so a refusal here
        // has to come from a START_CLASS rule. The log line checked below confirms it.
        m->backfill_class_inits = 3;
        m->backfill_starters = 3;
        m->find_runclass("small")->count.setReal(c.running);
        cmStep* top = step(3600);
        cmStep* s = step(1000);
        std::unique_ptr<Backfill> map = held(top, m);
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(core().check_for_resource_window(s, s->nodes()[0], m, map.get(), top->nodes()[0]), c.rc) << c.what;
        if (c.rc != 0) {
            EXPECT_GE(log.count("Start_class constraint for class small is"), 1) << c.what;
        }
        // One that ends before the delay time is never held back.
        EXPECT_EQ(core().check_for_resource_window(step(50), s->nodes()[0], m, map.get(), top->nodes()[0]), 0)
            << c.what;
        // The class record is used again by the next row, and a rule left on it would also limit
        // the rows that set class_limit to 0.
        cls_->start_class_rule.reset();
    }
}

}  // namespace
