// The vector map of a step under the gang scheduler: the machine's
// starters as configured must hold a node instance's tasks and, for a step
// blocked by a factor, one block of tasks; a machine whose starters are
// not limited is never refused for them. A step whose CPU sets must hold
// its adapters leaves the adapters to the CPU-set test. The map's lines in
// the log name what each machine passed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CoreFixture.h"
#include "LogCapture.h"
#include "records/Adapter.h"
#include "records/CpuManager.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"

namespace {

// A scheduler of the gang kind with no cycle of its own: the map is the
// core's.
class GangKind : public Scheduler {
public:
    GangKind() : Scheduler(GANG) {}
    void do_dispatching() override {}
};

class VectorMap : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // MAX_STARTERS 1, 2 and not limited; four initiators of the class
        // on each.
        one_ = put_on_path(new_machine("one", 4, 1));
        two_ = put_on_path(new_machine("two", 4, 2));
        open_ = put_on_path(new_machine("open", 4, -1));
        ASSERT_TRUE(one_ && two_ && open_);
    }
    // A step of one node of `instances` instances of `tasks` tasks, blocked
    // as `blocking` says (0 none, 1 unlimited, 2 by `factor`).
    cmStep* step(int instances, int tasks, int blocking, int factor) {
        cmStep* s = new_step(800, "carol");
        add_nodes(s, 1, instances, tasks);
        s->stepVars().blocking = blocking;
        s->stepVars().blockingFactor = factor;
        EXPECT_TRUE(s->initialize());
        s->stepVars().wallClockLimit.set(3600, 3600);
        return file(s);
    }
    // A machine on the path with four consumable CPUs.
    cmMachine* cpus_machine(const char* name) {
        cmMachine* m = put_on_path(new_machine(name, 4, 4));
        m->set_cpus(4);
        m->lock("test");
        m->set_configured_resources("ConsumableCpus(4)");
        m->unlock("test");
        return m;
    }
    static WqAdapter* adapter(cmMachine* m, const char* name, const char* network, int windows) {
        auto* a = new WqAdapter;
        a->setAdapterName(name);
        a->setNetworkType(network);
        a->setWindows(windows);
        m->adapters().insert(a);
        return a;
    }
    // The machines the map gives the step's node: "one,two,open" order.
    std::string mapped(Scheduler& core, cmStep* s) {
        std::unique_ptr<Backfill> map = core.create_vector_map(s);
        std::string out;
        for (cmMachine* m : {one_, two_, open_}) {
            if (!map->test(0, m->index)) continue;
            if (!out.empty()) out += ",";
            const std::string name = m->name().c_str();
            out += name.substr(name.find('.') + 1);
        }
        return out;
    }
    cmMachine* one_ = nullptr;
    cmMachine* two_ = nullptr;
    cmMachine* open_ = nullptr;
};

TEST_F(VectorMap, TheGangSchedulerKeepsAMachineWhoseStartersHoldABlock) {
    struct Case {
        const char* what;
        int instances, tasks, blocking, factor;
        const char* gang;   // the machines under the gang scheduler
        const char* other;  // under the default scheduler
    };
    const std::vector<Case> cases = {
        {"one task per instance, not blocked", 3, 1, 0, 0, "one,two,open", "one,two,open"},
        {"two tasks per instance", 1, 2, 0, 0, "two,open", "two,open"},
        {"blocking unlimited", 6, 1, 1, 0, "one,two,open", "one,two,open"},
        {"blocks of 2, none left over", 4, 1, 2, 2, "two,open", "one,two,open"},
        {"blocks of 3, 2 left over", 5, 1, 2, 3, "two,open", "one,two,open"},
        {"blocks of 2, 1 left over", 5, 1, 2, 2, "one,two,open", "one,two,open"},
        {"blocks of 3, none left over", 6, 1, 2, 3, "open", "one,two,open"},
    };
    GangKind gang;
    HoldandDefer other;
    for (const Case& c : cases) {
        EXPECT_EQ(mapped(gang, step(c.instances, c.tasks, c.blocking, c.factor)), c.gang) << c.what;
        EXPECT_EQ(mapped(other, step(c.instances, c.tasks, c.blocking, c.factor)), c.other) << c.what;
    }
}

TEST_F(VectorMap, TheMapsLinesNameWhatEachMachinePassed) {
    GangKind gang;
    cmStep* s = step(6, 1, 2, 3);
    {
        LogCapture log(D_NEGOTIATE | D_RESERVATION);
        EXPECT_EQ(mapped(gang, s), "open");
        EXPECT_EQ(log.count("create_vector_map: pass runclass check"), 3);
        EXPECT_EQ(log.count("create_vector_map: pass machine mode check"), 3);
        EXPECT_EQ(
            log.count("AR: " + machine_name("one") + ": machine_max_starters = 1, initiators for job class small = 4"),
            1);
        // Not limited: the most there is.
        EXPECT_EQ(log.count("AR: " + machine_name("open") +
                            ": machine_max_starters = 2147483647, initiators for job class small = 4"),
                  1);
        EXPECT_EQ(log.count("Tasks per node is 1, and max_smp_task is -1"), 1);
        EXPECT_EQ(log.count("total_tasks = 6, blocking factor = 3, remainder = 0, max_smp_tasks = 2"), 1);
        EXPECT_EQ(log.count("Pass Gang max_smp_task check"), 1);
        EXPECT_EQ(log.count("AR: cm_step->max_machine_tasks[" + std::to_string(open_->index) + "] = 4"), 1);
        EXPECT_EQ(log.count(" LOCK: Released lock for cm_machine"), 0);
    }
    {
        // Only the lock lines are asked for: the map writes nothing else.
        s->extra().recreate_step_vector = 1;
        LogCapture log(D_LOCKING);
        EXPECT_EQ(mapped(gang, s), "open");
        EXPECT_EQ(log.count(" LOCK: Released lock for cm_machine for machine " + machine_name("two") +
                            " in Scheduler::create_vector_map"),
                  1);
        EXPECT_EQ(log.count("void Scheduler::create_vector_map(cmStep*): Acquired lock for machine " +
                            machine_name("two") + "."),
                  1);
        EXPECT_EQ(log.count("create_vector_map: pass"), 0);
        EXPECT_EQ(log.count("Tasks per node"), 0);
    }
}

// A machine of two MCMs of two CPUs, each with a user-space adapter of
// its own, and a step of two tasks of one CPU and a window each, by MCM
// affinity: when the affinity to the adapters is required the CPU-set test
// answers for the adapters and the adapter test is not asked; when it is
// only preferred the adapter test is asked too. Either way the machine
// serves the step.
TEST_F(VectorMap, RequiredAdapterAffinityLeavesTheAdaptersToTheCpuSetTest) {
    cmMachine* m = cpus_machine("mcm");
    const char* names[] = {"en0", "en1"};
    for (int i = 0; i < 2; ++i) {
        BitArray cpus;
        cpus.set_range(2 * i, 2 * i + 1);
        m->mcmManager()->addMcm(cpus)->adapters().push_back(adapter(m, names[i], "sn_single", 2));
    }
    for (int option : {McmReq::FLP_REQ, McmReq::FLP_PREF}) {
        cmStep* s = step(2, 1, 1, 0);
        s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableCpus", 1);
        s->adapterReqs().insert(new AdapterReq("sn_single", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 1));
        s->stepVars().rset = "rset_mcm_affinity";
        s->mcm_memory = McmReq::MEM_NONE;
        s->mcm_adapter = option;
        LogCapture log(D_NEGOTIATE);
        std::unique_ptr<Backfill> map = Scheduler::core().create_vector_map(s);
        EXPECT_TRUE(map->test(0, m->index)) << option;
        EXPECT_EQ(log.count(" checking adapters on machine " + machine_name("mcm")), option == McmReq::FLP_REQ ? 0 : 1)
            << option;
        EXPECT_EQ(log.count("AFNT: Pass MCM check"), 1) << option;
    }
}

// A schedule daemon whose protocol predates user-space adapter usage is
// not given a machine of a newer protocol for a step asking for an adapter
// in user space; an IP step, or a machine as old as the daemon, is.
TEST_F(VectorMap, AnOldScheduleDaemonGetsNoNewerMachineForAUserSpaceStep) {
    adapter(open_, "en0", "sn_single", 4);
    struct Case {
        int schedd, machine, subsystem;
        bool mapped;
    };
    const std::vector<Case> cases = {
        {70, 90, AdapterReq::US, false},
        {70, 70, AdapterReq::US, true},
        {90, 90, AdapterReq::US, true},
        {70, 90, AdapterReq::IP, true},
    };
    for (const Case& c : cases) {
        cmStep* s = step(1, 1, 0, 0);
        s->adapterReqs().insert(new AdapterReq("sn_single", "MPI", AdapterReq::SHARED, c.subsystem, 1, 1));
        const int kept = s->schedd_machine->getLastKnownVersion();
        s->schedd_machine->setLastKnownVersion(c.schedd);
        open_->setLastKnownVersion(c.machine);
        EXPECT_EQ(Scheduler::core().create_vector_map(s)->test(0, open_->index), c.mapped)
            << c.schedd << " " << c.machine << " " << c.subsystem;
        s->schedd_machine->setLastKnownVersion(kept);
    }
}

// A step that asks for no CPU set may run on a machine of consumable CPUs
// as many tasks as the machine's starters and class initiators allow (what
// a reservation made from the step, or a packed step, may take there): its
// tasks' CPUs are counted when it is placed, not in its map.
TEST_F(VectorMap, AStepWithoutCpuSetsMayTakeEveryInitiatorOfAMachineOfConsumableCpus) {
    cmMachine* m = cpus_machine("cpus");
    for (bool with_adapter : {false, true}) {
        cmStep* s = step(4, 1, 0, 0);
        s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableCpus", 1);
        if (with_adapter) {
            adapter(m, "en0", "ethernet", 0);
            s->adapterReqs().insert(new AdapterReq("ethernet", "MPI", AdapterReq::SHARED, AdapterReq::IP, 1, 1));
        }
        ASSERT_TRUE(Scheduler::core().create_vector_map(s)->test(0, m->index)) << with_adapter;
        EXPECT_EQ(s->max_machine_tasks(m->index, -1), 4) << with_adapter;
    }
}

}  // namespace
