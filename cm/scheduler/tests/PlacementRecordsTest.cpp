// The placement records and the vector map on their own.
#include <gtest/gtest.h>

#include <vector>

#include "scheduler/Placement.h"
#include "state/CpuAccounting.h"

namespace {

// Walks from head to tail without changing the list, so a null head gives an empty vector.
std::vector<int> times(Slot* head) {
    std::vector<int> out;
    for (Slot* s = head; s; s = s->next) out.push_back(s->time);
    return out;
}

// The tag goes into machine_index, which lets a test tell slots of equal time apart.
Slot* slot(int time, int tag = 0, cmMachine* m = nullptr) {
    auto* s = new Slot;
    s->time = time;
    s->machine_index = tag;
    s->machine = m;
    return s;
}

TEST(PlacementRecords, SlotsAscendByTimeAndEqualTimesKeepTheirArrival) {
    Slot* head = nullptr;
    // The two fives arrive as tag 1 and then tag 2. Their times are the same in the finished list,
    // so only the tags show that the later one went in behind the earlier.
    slot(5, 1)->order_insert(&head);
    slot(3)->order_insert(&head);
    slot(5, 2)->order_insert(&head);
    slot(0)->order_insert(&head);
    EXPECT_EQ(times(head), (std::vector<int>{0, 3, 5, 5}));
    EXPECT_EQ(head->next->next->machine_index, 1);
    EXPECT_EQ(head->next->next->next->machine_index, 2);
    head->delete_list();
}

TEST(PlacementRecords, WithinBoundCutsTheListAfterCountPlusOne) {
    struct Case {
        int count;
        int gone;
        size_t left;
    };
    // Each case starts from four slots. Count 2 keeps 2 + 1 = 3 and reports 1 gone, count 3 is the
    // exact fit and cuts nothing, and count 0 still leaves the head.
    for (const Case& c : {Case{2, 1, 3}, Case{5, 0, 4}, Case{0, 3, 1}, Case{3, 0, 4}}) {
        Slot* head = nullptr;
        for (int t : {1, 2, 3, 4}) slot(t)->order_insert(&head);
        EXPECT_EQ(Slot::within_bound(&head, c.count), c.gone) << c.count;
        EXPECT_EQ(times(head).size(), c.left) << c.count;
        head->delete_list();
    }
    Slot* none = nullptr;
    EXPECT_EQ(Slot::within_bound(&none, 2), 0);
}

TEST(PlacementRecords, FindDeleteTakesOutTheFirstSlotOfTheMachineOnly) {
    // No machine lives at these addresses, so find_delete may compare the pointers but must not
    // follow them.
    auto* a = reinterpret_cast<cmMachine*>(0x10);
    auto* b = reinterpret_cast<cmMachine*>(0x20);
    Slot* head = nullptr;
    slot(1, 1, a)->order_insert(&head);
    slot(2, 2, b)->order_insert(&head);
    slot(3, 3, a)->order_insert(&head);
    EXPECT_EQ(Slot::find_delete(&head, a), a);
    EXPECT_EQ(times(head), (std::vector<int>{2, 3}));
    // The machine asked for comes back even when no slot holds it, so the return value alone does
    // not tell whether a slot was removed.
    EXPECT_EQ(Slot::find_delete(&head, reinterpret_cast<cmMachine*>(0x30)), reinterpret_cast<cmMachine*>(0x30));
    EXPECT_EQ(times(head), (std::vector<int>{2, 3}));
    head->delete_list();
}

TEST(PlacementRecords, StepTasksAscendAndMachineTasksDescend) {
    Step_Task* st = nullptr;
    for (int e : {30, 10, 20, 10}) {
        auto* t = new Step_Task;
        t->endtime = e;
        t->order_insert(&st);
    }
    std::vector<int> ends;
    for (Step_Task* t = st; t; t = t->next) ends.push_back(t->endtime);
    EXPECT_EQ(ends, (std::vector<int>{10, 10, 20, 30}));
    st->delete_list();

    Machine_Allocation first;
    Machine_Allocation second;
    Machine_Tasks* mt = nullptr;
    // Arrivals of 2, 4 and 2 tasks become 4, 2, 2. The tied entries point to different
    // allocations, which shows their order.
    for (auto [tasks, alloc] : {std::pair{2, &first}, std::pair{4, &first}, std::pair{2, &second}}) {
        auto* t = new Machine_Tasks;
        t->tasks = tasks;
        t->allocation = alloc;
        t->order_insert(&mt);
    }
    ASSERT_NE(mt, nullptr);
    EXPECT_EQ(mt->tasks, 4);
    EXPECT_EQ(mt->next->allocation, &first);  // ties keep their arrival
    EXPECT_EQ(mt->next->next->allocation, &second);
    mt->delete_list();  // the allocations are not its own
}

TEST(PlacementRecords, ScrubKeepsOneUsageOfEachKindPerTask) {
    Machine_Allocation a;
    a.num_tasks = 4;
    std::vector<CpuUsage*> cpus;
    for (int i = 0; i < 10; ++i) cpus.push_back(new CpuUsage(BitArray()));
    a.addUsages(cpus, {}, 10, -2);
    EXPECT_EQ(a.rset_instances, 10);
    EXPECT_EQ(a.pref_level, -2);
    // Scrubbing caps the list at num_tasks: ten usages become four, with the first still in front.
    // The second call finds four for four tasks and removes nothing.
    a.scrubUsages();
    EXPECT_EQ(a.cpu_usages.size(), 4u);
    EXPECT_EQ(a.cpu_usages[0], cpus[0]);
    a.scrubUsages();
    EXPECT_EQ(a.cpu_usages.size(), 4u);
    std::vector<CpuUsage*> taken;
    // Three of the four usages leave the allocation for the vector, so the test has to delete them
    // itself.
    a.assignUsages(nullptr, 3, &taken);
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(a.cpu_usages.size(), 1u);
    for (CpuUsage* c : taken) delete c;
    // With no tasks the cap is zero, and the remaining usage goes too.
    a.num_tasks = 0;
    a.scrubUsages();
    EXPECT_TRUE(a.cpu_usages.empty());
}

TEST(PlacementRecords, AssignmentKeepsTheTargetsMaxTasks) {
    Machine_Allocation from;
    from.num_tasks = 3;
    from.max_tasks = 9;
    from.rset_instances = 2;
    from.pref_level = 1;
    Machine_Allocation to;
    // Differs from the source's 9, so a copied max_tasks would show.
    to.max_tasks = 5;
    to = from;
    EXPECT_EQ(to.num_tasks, 3);
    EXPECT_EQ(to.rset_instances, 2);
    EXPECT_EQ(to.pref_level, 1);
    EXPECT_EQ(to.max_tasks, 5);
}

TEST(PlacementRecords, AnAccumulatorWalksItsRunListsOnly) {
    Accumulator empty(3);
    EXPECT_EQ(empty.max_nodes(), 3);
    EXPECT_EQ(empty.traverseMachineAllocations(&Machine_Allocation::scrubUsages), 0);

    Accumulator acc(2);
    auto* a = new Machine_Allocation;
    a->num_tasks = 1;
    for (int i = 0; i < 3; ++i) a->cpu_usages.push_back(new CpuUsage(BitArray()));
    acc.run_list[1].push_back(a);
    auto* reserve = new Machine_Allocation;
    // With zero tasks, a scrub that reached this allocation would empty its list.
    reserve->num_tasks = 0;
    reserve->cpu_usages.push_back(new CpuUsage(BitArray()));
    acc.non_pref_list[0].push_back(reserve);
    acc.traverseMachineAllocations(&Machine_Allocation::scrubUsages);
    EXPECT_EQ(a->cpu_usages.size(), 1u);
    EXPECT_EQ(reserve->cpu_usages.size(), 1u);  // the reserve is not visited
    for (CpuUsage* c : a->cpu_usages) delete c;
    for (CpuUsage* c : reserve->cpu_usages) delete c;
    // Cleared after the deletes so that no freed pointer is left in the lists when acc is
    // destroyed.
    a->cpu_usages.clear();
    reserve->cpu_usages.clear();
    acc.incrementTaskCount(3);
    acc.incrementTaskCount(2);
    EXPECT_EQ(acc.taskCount(), 5);
    acc.setTaskCount(1);
    EXPECT_EQ(acc.taskCount(), 1);
}

TEST(VectorMap, ABitPastTheWidthGrowsTheSetAndOnePastItsBoundIsRefused) {
    Backfill map(2, 32);
    ASSERT_EQ(map.vector_map.size(), 2u);
    EXPECT_EQ(map.node_map(0)->size(), 32);
    // Bit 31 is the last one inside a width of 32.
    EXPECT_EQ(map.set(0, 31), 0);
    EXPECT_EQ(map.set(0, 32), 0);  // past the width: the set grows
    EXPECT_GE(map.node_map(0)->size(), 33);
    EXPECT_TRUE(map.test(0, 32));
    EXPECT_FALSE(map.test(1, 32));
    // A refused set returns -1: for a bit at kMaxBits, a negative bit, or a node index equal to
    // the node count.
    EXPECT_EQ(map.set(1, BitVector::kMaxBits), -1);
    EXPECT_EQ(map.set(1, -1), -1);
    EXPECT_EQ(map.set(2, 0), -1);  // no such node
    EXPECT_FALSE(map.test(0, 1'000'000));
    map.clear(0, 1'000'000);  // past the width: nothing to clear
    map.clear_machine(32);
    EXPECT_FALSE(map.test(0, 32));
    EXPECT_TRUE(map.test(0, 31));
    // Reallocation carries no bits over: bit 31 of node 0 was still set just before.
    map.reallocate_vector_map_to_run(3, 64);
    EXPECT_EQ(map.node_count, 3);
    EXPECT_FALSE(map.test(0, 31));
    Backfill none(0, 32);
    EXPECT_EQ(none.node_map(0), nullptr);
}

}  // namespace
