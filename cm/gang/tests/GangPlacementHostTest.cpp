// The gang placement bound to a central manager's own records: its server
// path, its machine table and the placement core's vector maps and tests.
#include <gtest/gtest.h>

#include <algorithm>

#include "CoreFixture.h"
#include "gang/GangPlacementHost.h"
#include "records/Node.h"
#include "records/Task.h"
#include "scheduler/Scheduler.h"

namespace {

class DaemonGang : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        auto* schedd = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
        ASSERT_NE(schedd, nullptr);
        schedd->max_jobs_scheduled = -1;
        for (const char* n : {"a", "b", "c"}) {
            cmMachine* m = new_machine(n, 4, 4);
            ASSERT_NE(m, nullptr);
            m->max_smp_tasks = 2;
            m->max_mpl_cnt = 2;
            m->node_schedule.assign(2, std::vector<cmMachine::TimeSlice>(1));
            put_on_path(m);
        }
        cls_->num_node_avail.setReal(100);
        cls_->num_init_avail.setReal(100);
    }
    void TearDown() override {
        for (cmMachine* m : machines_) m->node_schedule.clear();
        CoreFixture::TearDown();
    }
};

TEST_F(DaemonGang, EveryServerPathMachineIsInOneSetAndAStepIsPlacedOnIt) {
    DaemonGangPlacement host(Scheduler::core());
    host.time_slices = 2;
    std::vector<std::string> started;
    host.start = [&](cmStep* s, Accumulator* acc, int fabric, int) {
        std::string what = std::string(s->id().c_str()) + " fabric " + std::to_string(fabric) + " mpl " +
                           std::to_string(acc->mpl_id) + ":";
        for (Machine_Allocation* a : acc->run_list[0]) what += " " + std::string(a->machine->name().c_str());
        started.push_back(what);
        return 0;
    };
    host.begin_cycle();
    std::vector<std::vector<cmMachine*>> groups = host.groups();
    ASSERT_EQ(groups.size(), 1u);
    for (cmMachine* m : machines_)
        EXPECT_NE(std::find(groups[0].begin(), groups[0].end(), m), groups[0].end()) << m->name().c_str();
    EXPECT_EQ(host.disjoint_sets().first()->set_cpus, 6);
    EXPECT_EQ(host.disjoint_sets().first()->set_max_mpl_cnt, 2);

    cmStep* s = new_step(900, "carol");
    add_nodes(s, 1, 2, 1);
    ASSERT_TRUE(s->initialize());
    file(s);
    EXPECT_EQ(host.place(s), 0);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].find("fabric 0 mpl 0:"), std::string::npos) << started[0];
    EXPECT_EQ(std::count(started[0].begin(), started[0].end(), ' '), 6) << started[0];  // two machines
    host.end_cycle();

    // A second cycle counts the same set again and makes no other.
    host.begin_cycle();
    EXPECT_EQ(host.groups().size(), 1u);
    EXPECT_EQ(host.disjoint_sets().first()->set_nodes, 3);
    host.end_cycle();
}

// A machine put on the server path after the first cycle joins the set in
// the next one, and the set counts it with the others.
TEST_F(DaemonGang, AMachineThatComesLaterJoinsTheSetInTheNextCycle) {
    DaemonGangPlacement host(Scheduler::core());
    host.begin_cycle();
    ASSERT_EQ(host.disjoint_sets().size(), 1);
    EXPECT_EQ(host.disjoint_sets().first()->set_nodes, 3);
    host.end_cycle();
    cmMachine* d = new_machine("d", 4, 4);
    d->max_smp_tasks = 2;
    d->max_mpl_cnt = 2;
    d->node_schedule.assign(2, std::vector<cmMachine::TimeSlice>(1));
    put_on_path(d);
    host.begin_cycle();
    ASSERT_EQ(host.disjoint_sets().size(), 1);
    DisjointSet* s = host.disjoint_sets().first();
    EXPECT_TRUE(s->holds(d->index));
    EXPECT_EQ(s->set_nodes, 4);
    EXPECT_EQ(s->set_cpus, 8);
    host.end_cycle();
}

// What a victim holds of a preemptable consumable resource counts as free
// for the rest of the resolution (once, however often it is marked); a
// resource it does not give up when preempted stays held; a new resolution
// forgets the victims.
TEST_F(DaemonGang, AVictimsPreemptableResourcesCountAsFreeUntilTheNextResolution) {
    DaemonGangPlacement host(Scheduler::core());
    host.begin_cycle();
    cmMachine* a = machines_[0];
    auto* mem = new WqResource("ConsumableMemory", 1000);
    auto* lic = new WqResource("Licenses", 2);
    lic->setPreemptable(false);
    a->resources().insert(mem);
    a->resources().insert(lic);
    cmStep* victim = new_step(910, "carol");
    add_nodes(victim, 1, 1, 1);
    ASSERT_TRUE(victim->initialize());
    file(victim);
    ASSERT_EQ(mem->consume(800, victim->id()), 1);
    ASSERT_EQ(lic->consume(2, victim->id()), 1);

    struct Case {
        const char* what;
        const char* resource;
        unsigned long long amount;  // per task; two tasks on the machine
        bool fits_before, fits_after;
        int tasks_after;  // of one task each
    } cases[] = {
        {"memory the victim gives back", "ConsumableMemory", 200, false, true, 5},
        {"more than the machine has", "ConsumableMemory", 600, false, false, 1},
        {"a license the victim keeps", "Licenses", 1, false, false, 0},
    };
    int jobnum = 920;
    for (const Case& k : cases) {
        cmStep* s = new_step(jobnum++, "carol");
        add_nodes(s, 1, 1, 2);
        s->nodes()[0]->tasks()[0]->addResourceReq(k.resource, k.amount);
        ASSERT_TRUE(s->initialize());
        file(s);
        Node* node = s->nodes()[0];
        host.begin_resolution(s);
        EXPECT_EQ(host.consumables_fit(s, node, a, 0), k.fits_before) << k.what;
        host.release_preemptable(victim, a, 0);
        host.release_preemptable(victim, a, 0);
        EXPECT_EQ(host.consumables_fit(s, node, a, 0), k.fits_after) << k.what;
        EXPECT_EQ(host.consumable_tasks(s, node, a, 0), k.tasks_after) << k.what;
        EXPECT_EQ(host.released(a, "ConsumableMemory"), 800) << k.what;
        EXPECT_EQ(host.released(a, "Licenses"), 0) << k.what;
        // Another machine is not freed by the victim's marks on this one.
        EXPECT_EQ(host.released(machines_[1], "ConsumableMemory"), 0) << k.what;
        host.begin_resolution(s);
        EXPECT_EQ(host.consumables_fit(s, node, a, 0), k.fits_before) << k.what;
    }
    mem->releaseStep(victim->id());
    lic->releaseStep(victim->id());
    host.end_cycle();
}

}  // namespace
