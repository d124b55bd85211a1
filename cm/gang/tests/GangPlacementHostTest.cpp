// The gang placement bound to a central manager's own records: its server
// path, its machine table and the placement core's vector maps and tests.
#include <gtest/gtest.h>

#include <algorithm>

#include "CoreFixture.h"
#include "gang/GangPlacementHost.h"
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

}  // namespace
