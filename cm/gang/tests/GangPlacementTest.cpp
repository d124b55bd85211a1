// The gang placements on a model of machines and gang node schedules: each
// table gives the machines, their slots and the step, and the placement
// (machines, CPUs, MPL, victims) expected.
#include <gtest/gtest.h>

#include <functional>

#include "GangModel.h"

namespace {

// Candidates: every machine for every node requirement, capacity = its
// free CPUs at MPL 0 unless given.
void candidates(Accumulator& acc, cmStep* s, const std::vector<cmMachine*>& ms, std::vector<int> caps = {}) {
    // Every pair of node requirement and machine gets an allocation object of its own, so the
    // lists of two requirements never share a pointer even when they name the same machine.
    for (int k = 0; k < s->nodeCount(); ++k)
        for (size_t i = 0; i < ms.size(); ++i) {
            auto* a = new Machine_Allocation;
            a->machine = ms[i];
            // caps is indexed by machine, not by node requirement, and may be shorter than ms: a
            // machine without an entry falls back to its max_smp_tasks.
            a->max_tasks = i < caps.size() ? caps[i] : ms[i]->max_smp_tasks;
            acc.run_list[static_cast<size_t>(k)].push_back(a);
        }
}

// The vector is a snapshot sized by g.bits, so it is taken after the setup has added the machines;
// one added later would not be in it.
BitVector all_of(GangModel& g) {
    BitVector v(g.bits);
    for (cmMachine* m : g.machines) v.set(m->index);
    return v;
}

struct SlotCase {
    const char* name;
    // Runs on a fresh GangModel for each case and returns the step to place. The order in which it
    // adds machines becomes the candidate order.
    std::function<cmStep*(GangModel&)> setup;
    // MPLs from beg up to but not including end are tried: 0 and 2 cover the two MPLs of a
    // machine, and 1 and 1 cover none.
    int beg, end;
    int rc, mpl;
    std::vector<std::vector<std::string>> lists;  // per node requirement
    // One flat list per node requirement, machine after machine, with CPU numbers starting again
    // on each machine: two machines with two tasks each give 0, 1, 0, 1.
    std::vector<std::vector<int>> cpus;
};

TEST(GangSlot, NodeRequirementsFindTheirFirstMplOnTheServerPath) {
    const SlotCase cases[] = {
        {"a maximum of 2 takes the first two of five",
         [](GangModel& g) {
             for (int i = 0; i < 5; ++i) g.machine("m" + std::to_string(i), 2, 2);
             // A node shape reads minimum machines, maximum machines, tasks per machine. Here one
             // machine would be enough, but the placement goes on to the maximum of 2 and leaves
             // m2 to m4 alone.
             return g.step("s.1.0", {{1, 2, 2}}, g.cls("c"));
         },
         0,
         2,
         0,
         0,
         {{"m0", "m1"}},
         {{0, 1, 0, 1}}},
        {"a machine serves one node requirement per MPL",
         [](GangModel& g) {
             g.machine("a", 1, 1);
             g.machine("b", 1, 1);
             // Both requirements have a and b as candidates. Once a serves the first at MPL 0, the
             // second has to take b at that same MPL.
             return g.step("s.1.0", {{1, 1, 1}, {1, 1, 1}}, g.cls("c"));
         },
         0,
         1,
         0,
         0,
         {{"a"}, {"b"}},
         {{0}, {0}}},
        {"a slice-not-shared step skips a partly used MPL",
         [](GangModel& g) {
             cmMachine* a = g.machine("a", 4, 2);
             // The running step holds one of the four CPUs at MPL 0, so the two tasks would fit
             // there by count. Only the sharing rule sends the new step to MPL 1, where CPU
             // numbers begin at 0 again.
             g.running("r.1.0", g.cls("o"), 0, {{a, 1}});
             return g.step("s.1.0", {{1, 1, 2}}, g.cls("c"), Step::SLICE_NOT_SHARED);
         },
         0,
         2,
         0,
         1,
         {{"a"}},
         {{0, 1}}},
        {"a slice-not-shared step at an MPL keeps every other step out",
         [](GangModel& g) {
             cmMachine* a = g.machine("a", 4, 2);
             // The mirror of the case before: the restriction now belongs to the step already
             // running, and the newcomer is an ordinary shared one with three CPUs free at MPL 0.
             g.running("r.1.0", g.cls("o"), 0, {{a, 1}}, Step::SLICE_NOT_SHARED);
             return g.step("s.1.0", {{1, 1, 1}}, g.cls("c"));
         },
         0,
         2,
         0,
         1,
         {{"a"}},
         {{0}}},
        {"the workload manager's limit of steps per MPL",
         [](GangModel& g) {
             cmMachine* a = g.machine("a", 4, 2);
             g.running("r.1.0", g.cls("o"), 0, {{a, 1}});
             // The running step already uses up the limit at MPL 0. Three CPUs are still free
             // there, so the limit alone moves the new step to MPL 1.
             g.wlm_limit = 1;
             return g.step("s.1.0", {{1, 1, 1}}, g.cls("c"));
         },
         0,
         2,
         0,
         1,
         {{"a"}},
         {{0}}},
        {"too few machines: the best possible MPL and what it had",
         [](GangModel& g) {
             g.machine("a", 1, 2);
             cmMachine* b = g.machine("b", 1, 2);
             // With b busy, MPL 0 offers only a, while MPL 1 offers both. Neither reaches the 3
             // machines wanted, so the result is -1 with MPL 1 and its two machines. A filled list
             // therefore doesn't mean success; the return code has to be read.
             g.running("r.1.0", g.cls("o"), 0, {{b, 1}});
             return g.step("s.1.0", {{3, 3, 1}}, g.cls("c"));
         },
         0,
         2,
         -1,
         1,
         {{"a", "b"}},
         {{0, 0}}},
        {"an empty range",
         [](GangModel& g) {
             g.machine("a", 1, 2);
             // The machine is free and would fit, so the failure comes from the range alone: no
             // MPL is recorded and the list stays empty.
             return g.step("s.1.0", {{1, 1, 1}}, g.cls("c"));
         },
         1,
         1,
         -1,
         -1,
         {{}},
         {{}}},
    };
    for (const SlotCase& k : cases) {
        SCOPED_TRACE(k.name);
        GangModel g;
        // The setup has to run before the candidates and the machine vector are built, since both
        // read g.machines.
        cmStep* s = k.setup(g);
        GangPlacement p(g);
        Accumulator acc(8), work(8);
        candidates(acc, s, g.machines);
        // acc supplies the candidates and work receives the result, so the checks below read work.
        EXPECT_EQ(p.schedule_gang_slot(s, all_of(g), &acc, k.beg, k.end, &work), k.rc);
        EXPECT_EQ(work.mpl_id, k.mpl);
        for (size_t j = 0; j < k.lists.size(); ++j) {
            EXPECT_EQ(names(work.run_list[j]), k.lists[j]) << "node " << j;
            EXPECT_EQ(work.run_list_cpu[j], k.cpus[j]) << "node " << j;
        }
    }
}

struct CountCase {
    const char* name;
    // blocking 1 selects the packing method and leaves factor at 0; blocking 2 selects the
    // blocking method with factor as the block size. For 10 tasks in blocks of 4, two blocks and a
    // remainder of 2 are left to place: on 6 CPUs the first machine takes 4 + 2 and the second 4.
    int blocking, factor, tasks;
    std::vector<int> cpus;  // machines' CPUs, in candidate order
    // Indexed like cpus; a missing or zero entry leaves the machine free. With 2 and 1 of 2 CPUs
    // busy, MPL 0 has 0 and 1 free, so no block of 2 fits and MPL 1 is used.
    std::vector<int> busy;  // CPUs held at MPL 0 by another step
    // Packing fills the machine with the largest capacity first, whatever the candidate order:
    // with capacities 4 and 8, all 5 tasks go to m1.
    std::vector<int> caps;  // candidate capacities (packing)
    int rc, mpl;
    // Each entry is a machine and the number of tasks it got, in placement order.
    std::vector<std::string> shares;
};

TEST(GangSlot, BlocksAndPackingCountTasksPerMachine) {
    const CountCase cases[] = {
        {"blocks of 4 and a remainder of 2 on 6 CPUs", 2, 4, 10, {6, 6, 6}, {}, {}, 0, 0, {"m0:6", "m1:4"}},
        {"blocks of 4 on 4 CPUs: the factor shrinks to the last 2",
         2,
         4,
         10,
         {4, 4, 4},
         {},
         {},
         0,
         0,
         {"m0:4", "m1:4", "m2:2"}},
        {"blocks that do not fit at MPL 0 go to MPL 1", 2, 2, 4, {2, 2}, {2, 1}, {}, 0, 1, {"m0:2", "m1:2"}},
        {"too few CPUs: the MPL that placed most", 2, 2, 8, {2, 2}, {2, 0}, {}, -1, 1, {"m0:2", "m1:2"}},
        {"packing, capacities 8, 4 and 4", 1, 0, 10, {8, 4, 4}, {}, {8, 4, 4}, 0, 0, {"m0:8", "m1:2"}},
        {"packing takes the largest capacity first", 1, 0, 5, {4, 8}, {}, {4, 8}, 0, 0, {"m1:5"}},
    };
    for (const CountCase& k : cases) {
        SCOPED_TRACE(k.name);
        GangModel g;
        ClassRec* o = g.cls("o");
        for (size_t i = 0; i < k.cpus.size(); ++i) g.machine("m" + std::to_string(i), k.cpus[i], 2);
        // Each busy machine gets a separate running step, so the load on one machine doesn't tie
        // it to another.
        for (size_t i = 0; i < k.busy.size(); ++i)
            if (k.busy[i] > 0) g.running("r" + std::to_string(i) + ".1.0", o, 0, {{g.machines[i], k.busy[i]}});
        // The whole task count is given as both minimum and maximum with one task each; how many
        // land on one machine is left to the method under test.
        cmStep* s = g.step("s.1.0", {{k.tasks, k.tasks, 1}}, g.cls("c"), Step::SHARED, k.blocking, k.factor);
        GangPlacement p(g);
        Accumulator acc(16), work(16);
        candidates(acc, s, g.machines, k.caps);
        // Both methods get the same candidates and the same MPL range 0 to 2, so the rows differ
        // only in the counting rule.
        const int rc = k.blocking == 1 ? p.schedule_gang_slot_packing(s, all_of(g), &acc, 0, 2, &work)
                                       : p.schedule_gang_slot_blocking(s, all_of(g), &acc, 0, 2, &work);
        EXPECT_EQ(rc, k.rc);
        EXPECT_EQ(work.mpl_id, k.mpl);
        // A row that fails is compared by its code and MPL alone. In the row of 8 tasks, MPL 0
        // places 2 and MPL 1 places 4, so MPL 1 is reported.
        if (k.rc == 0) {
            EXPECT_EQ(shares(work.run_list[0]), k.shares);
            // There is one CPU entry per task, not per machine.
            EXPECT_EQ(static_cast<int>(work.run_list_cpu[0].size()), k.tasks);
        }
    }
}

TEST(GangDisjointSets, AStepGoesToOneSetOrTheSetsAreMerged) {
    struct Case {
        const char* name;
        // The size of the first set; a second set has one machine more.
        int machines_per_set;
        int need;           // machines of one task
        int domain;         // the step's class domain
        bool small_single;  // one set only, smaller than the need
        // 0 is a placement, -2 means that no set belongs to the step's domain, and -9 that no set
        // could be tried.
        int rc;
        // Merging changes the tree itself, so a drop from 2 to 1 shows that it took place, and an
        // unchanged count that it did not.
        int sets_after;
        std::vector<std::string> placed;
    };
    const Case cases[] = {
        {"the first set fits: the second is never tried", 2, 2, 0, false, 0, 2, {"s0m0", "s0m1"}},
        {"no set fits alone: merged, then placed", 2, 4, 0, false, 0, 1, {"s0m0", "s0m1", "s1m0", "s1m1"}},
        {"no set of the step's domain", 2, 1, 1, false, -2, 2, {}},
        {"one set too small for the minimum", 2, 3, 0, true, -9, 1, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        GangModel g;
        ClassRec* c = g.cls("c");
        c->domain = k.domain;
        const int sets = k.small_single ? 1 : 2;
        std::vector<std::vector<cmMachine*>> groups(static_cast<size_t>(sets));
        // The sets get 2 and 3 machines. A need of 2 is met by the first; a need of 4 is met by
        // neither, but the merged set of 5 serves it and leaves s1m2 over.
        for (int s = 0; s < sets; ++s)
            // The second set one larger, so that the tree puts it second.
            for (int i = 0; i < k.machines_per_set + s; ++i)
                groups[static_cast<size_t>(s)].push_back(
                    g.machine("s" + std::to_string(s) + "m" + std::to_string(i), 1, 2));
        for (auto& grp : groups) g.set(grp);
        cmStep* s = g.step("s.1.0", {{k.need, k.need, 1}}, c);
        GangPlacement p(g);
        Accumulator acc(8);
        // The candidates span all sets, so keeping the step within one set is the work of the call
        // below and not of its input.
        candidates(acc, s, g.machines);
        const size_t before = acc.run_list[0].size();
        // Here acc is both input and output: on success its candidate lists are replaced by the
        // machines chosen.
        EXPECT_EQ(p.schedule_by_disjset(s, &acc, nullptr), k.rc);
        EXPECT_EQ(g.tree().size(), k.sets_after);
        if (k.rc == 0) {
            EXPECT_EQ(names(acc.run_list[0]), k.placed);
            EXPECT_EQ(acc.mpl_id, 0);
        } else {
            EXPECT_EQ(acc.run_list[0].size(), before);  // untouched
        }
    }
}

// A set whose available MPL is its MPL count is never tried; a top step
// that does not fit leaves future slots for the machines not chosen.
TEST(GangDisjointSets, AFailedTopStepLeavesTheBestSetsChoiceAndFutureSlots) {
    GangModel g;
    ClassRec* c = g.cls("c");
    ClassRec* o = g.cls("o");
    cmMachine* a = g.machine("a", 1, 1);
    cmMachine* b = g.machine("b", 1, 1);
    cmMachine* d = g.machine("d", 1, 1);
    // The last argument is the time at which the running step ends. The later one is started
    // first, so that the slot order checked below can't come from the order of creation.
    g.running("r.1.0", o, 0, {{b, 1}}, Step::SHARED, 5000);
    g.running("q.1.0", o, 0, {{d, 1}}, Step::SHARED, 3000);
    g.set({a, b, d});
    // All three machines are needed, but only a is free at the single MPL.
    cmStep* s = g.step("s.1.0", {{3, 3, 1}}, c);
    GangPlacement p(g);
    Accumulator acc(8);
    candidates(acc, s, g.machines);
    Backfill top(1, g.bits);
    // Unlike -2 and -9, the result -1 leaves the best partial choice in acc: machine a at MPL 0.
    EXPECT_EQ(p.schedule_by_disjset(s, &acc, &top), -1);
    EXPECT_EQ(acc.mpl_id, 0);
    EXPECT_EQ(names(acc.run_list[0]), std::vector<std::string>{"a"});
    // One future slot for each machine not chosen, sorted by end time: d at 3000 comes before b at
    // 5000.
    ASSERT_EQ(acc.num_slots[0], 2);
    // The checks below dereference the head of the list, so the test has to stop here if it is
    // null.
    ASSERT_NE(acc.slot_list[0], nullptr);
    EXPECT_EQ(acc.slot_list[0]->machine, d);  // ends first
    EXPECT_EQ(acc.slot_list[0]->time, 3000);
    EXPECT_EQ(acc.slot_list[0]->next->machine, b);
    EXPECT_EQ(acc.slot_list[0]->next->time, 5000);
    acc.slot_list[0]->delete_list();
    // The list has just been deleted; clearing the head keeps acc from holding a dangling pointer.
    acc.slot_list[0] = nullptr;

    // Every MPL taken: the set is not tried at all.
    GangModel h;
    cmMachine* x = h.machine("x", 1, 1);
    // x has one MPL and this step takes it, so the set has nothing to offer and the result is -9,
    // the same code as for a set that is too small.
    h.running("r.1.0", h.cls("o"), 0, {{x, 1}});
    h.set({x});
    cmStep* t = h.step("t.1.0", {{1, 1, 1}}, h.cls("c"));
    GangPlacement q(h);
    Accumulator acc2(8);
    candidates(acc2, t, h.machines);
    EXPECT_EQ(q.schedule_by_disjset(t, &acc2, nullptr), -9);
}

TEST(GangCandidates, HostListStepsGoToTheirNamedMachines) {
    struct Case {
        const char* name;
        std::vector<std::string> hosts;
        bool interactive, immediate;
        // Only the sign is compared for a failure, since the cases fail for different reasons.
        int rc_sign;  // 0 placed, -1 not
        std::vector<std::vector<std::string>> placed;
        int reasons_860;  // for the host "zz"
    };
    const Case cases[] = {
        {"placed on the named machines", {"b", "a"}, false, false, 0, {{"b"}, {"a"}}, 0},
        {"an interactive step on a batch machine", {"batch1", "a"}, true, false, -1, {}, 0},
        {"a batch step on an interactive machine", {"inter1", "a"}, false, false, -1, {}, 0},
        {"a third host not in the cluster, immediate", {"a", "b", "zz", "inter1"}, false, true, -1, {}, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        GangModel g;
        ClassRec* c = g.cls("c");
        g.machine("a", 2, 2);
        g.machine("b", 2, 2);
        g.machine("batch1", 2, 2)->set_machine_mode("batch");
        g.machine("inter1", 2, 2)->set_machine_mode("interactive");
        g.set(g.machines);
        // One requirement of one machine and one task for each host, because the host at position
        // i serves node requirement i.
        std::vector<NodeShape> nodes(k.hosts.size(), NodeShape{1, 1, 1});
        cmStep* s = g.step("s.1.0", nodes, c);
        std::vector<String> hosts;
        for (const std::string& h : k.hosts) hosts.push_back(h.c_str());
        s->set_host_list(hosts);
        if (k.interactive) g.interactive_steps.insert(s);
        if (k.immediate) g.immediate_steps.insert(s);
        GangPlacement p(g);
        Accumulator acc(8);
        // acc goes in empty: the method finds the candidates from the host names itself.
        const int rc = p.schedule_by_hostlist(s, &acc, 0, nullptr, {});
        if (k.rc_sign == 0) {
            EXPECT_EQ(rc, 0);
            // The hosts are named b, a while the machines were added a, b, so this order can only
            // come from the host list.
            for (size_t i = 0; i < k.placed.size(); ++i) EXPECT_EQ(names(acc.run_list[i]), k.placed[i]);
        } else {
            EXPECT_LT(rc, 0);
        }
        const std::string text = s->not_run_text.c_str();
        int found = 0;
        // The search restarts one character after each hit, so repeated messages are counted as
        // well. Rows whose hosts all exist expect none.
        for (size_t at = text.find("7858-860 Machine zz"); at != std::string::npos;
             at = text.find("7858-860 Machine zz", at + 1))
            ++found;
        EXPECT_EQ(found, k.reasons_860);
        // Only the row with the unknown host has four names; the others have two.
        if (k.hosts.size() == 4) {
            EXPECT_EQ(rc, -4);  // no preemptive attempt without the host
        }
    }
}

TEST(GangCandidates, NodesAndBlockingBuildTheirCandidatesFromTheVectorMap) {
    // Minimum 4 with 3 eligible machines: not placed, -2.
    {
        GangModel g;
        ClassRec* c = g.cls("c");
        for (int i = 0; i < 4; ++i) g.machine("m" + std::to_string(i), 1, 1);
        g.set(g.machines);
        cmStep* s = g.step("s.1.0", {{4, 4, 1}}, c);
        // Four machines are free and would meet the minimum of 4. The map lets the requirement use
        // three of them, and that alone makes the placement fail.
        g.map(s, 0, {g.machines[0], g.machines[1], g.machines[2]});
        GangPlacement p(g);
        Accumulator acc(8);
        EXPECT_EQ(p.schedule_by_nodes(s, &acc, 0, nullptr, {}), -2);
    }
    // Two node requirements placed at MPL 0 on the machines their maps allow.
    {
        GangModel g;
        ClassRec* c = g.cls("c");
        for (int i = 0; i < 4; ++i) g.machine("m" + std::to_string(i), 2, 2);
        g.set(g.machines);
        // The first requirement wants one machine with two tasks, the second two machines with one
        // task each.
        cmStep* s = g.step("s.1.0", {{1, 1, 2}, {2, 2, 1}}, c);
        g.map(s, 0, {g.machines[3]});
        g.map(s, 1, {g.machines[0], g.machines[1], g.machines[2]});
        // m1 is in the second requirement's map and has free CPUs, yet it is passed over, so m0
        // and m2 are taken.
        g.machines[1]->recovery_initiators = 1;  // still held for a recovering step
        GangPlacement p(g);
        Accumulator acc(8);
        EXPECT_EQ(p.schedule_by_nodes(s, &acc, 0, nullptr, {}), 0);
        EXPECT_EQ(acc.mpl_id, 0);
        EXPECT_EQ(names(acc.run_list[0]), std::vector<std::string>{"m3"});
        EXPECT_EQ(names(acc.run_list[1]), (std::vector<std::string>{"m0", "m2"}));
        EXPECT_EQ(acc.run_list_cpu[0], (std::vector<int>{0, 1}));
    }
    // Blocking, factor 4, 10 tasks on machines of 6 CPUs: 6 and 4.
    {
        GangModel g;
        ClassRec* c = g.cls("c");
        for (int i = 0; i < 3; ++i) g.machine("m" + std::to_string(i), 6, 1);
        g.set(g.machines);
        cmStep* s = g.step("s.1.0", {{10, 10, 1}}, c, Step::SHARED, 2, 4);
        GangPlacement p(g);
        Accumulator acc(16);
        // Blocks of 4, 4 and a remainder of 2: m0 takes 4 + 2, m1 takes 4, and m2 is not needed.
        EXPECT_EQ(p.schedule_by_blocking(s, &acc, 0, nullptr, {}), 0);
        EXPECT_EQ(shares(acc.run_list[0]), (std::vector<std::string>{"m0:6", "m1:4"}));
        EXPECT_EQ(acc.run_list_cpu[0].size(), 10u);
    }
}

// ---- preemption --------------------------------------------------------------------

TEST(GangPreempt, VictimsMachinesAreTriedFirstInVictimOrder) {
    GangModel g;
    ClassRec* low = g.cls("low");
    ClassRec* high = g.cls("high");
    std::vector<cmMachine*> ms;
    for (int i = 0; i < 8; ++i) ms.push_back(g.machine("m" + std::to_string(i), 1, 1));
    // The victim lists m7 before m3, against the index order, so that the result shows which order
    // is followed.
    cmStep* va = g.running("va.1.0", low, 0, {{ms[7], 1}, {ms[3], 1}});
    cmStep* vb = g.running("vb.1.0", low, 0, {{ms[5], 1}});
    cmStep* s = g.step("s.1.0", {{4, 4, 1}}, high);
    std::vector<BitVector> cand(1, BitVector(g.bits));
    // A bit vector carries no order, so the sequence of the placed machines has to come from the
    // victims.
    for (int i : {1, 3, 5, 7}) cand[0].set(ms[static_cast<size_t>(i)]->index);
    Accumulator pacc(8);
    // Set by hand because the slot method is called directly; it matches the 4 machines the step
    // asks for.
    pacc.workers_needed = 4;
    pacc.preempt_steps = {va, vb};
    GangPlacement p(g);
    EXPECT_EQ(p.schedule_preempt_gang_slot(s, cand, &pacc, 0), 0);
    EXPECT_EQ(names(pacc.run_list[0]), (std::vector<std::string>{"m7", "m3", "m5", "m1"}));
    // m1 comes last and is missing here, since no victim holds it and nothing has to be released
    // for it.
    EXPECT_EQ(g.released, (std::vector<std::string>{"va.1.0@m7", "va.1.0@m3", "vb.1.0@m5"}));
}

TEST(GangPreempt, VictimsCpusCountAsFreeAndOtherStepsKeepTheirs) {
    struct Case {
        const char* name;
        // All steps share one machine of 4 CPUs with a single MPL. With 2 CPUs for the victim and
        // 1 for the other step, the victim has 0 and 1, the other has 2, and 3 is free, so three
        // tasks get 0, 1 and 3.
        int victim_cpus, other_cpus, other_sharing, tasks, step_sharing;
        int rc;
        std::vector<int> cpus;
    };
    const Case cases[] = {
        {"2 held by the victim and 2 free serve 4 tasks", 2, 0, Step::SHARED, 4, Step::SHARED, 0, {0, 1, 2, 3}},
        {"another step's CPU is not taken", 2, 1, Step::SHARED, 3, Step::SHARED, 0, {0, 1, 3}},
        {"a not-shared step of another kind keeps everybody out", 1, 1, Step::NOT_SHARED, 1, Step::SHARED, -2, {}},
        {"a slice-not-shared step needs every other CPU free or a victim's",
         1,
         1,
         Step::SHARED,
         1,
         Step::SLICE_NOT_SHARED,
         -2,
         {}},
        {"a slice-not-shared step on victims and free CPUs", 2, 0, Step::SHARED, 1, Step::SLICE_NOT_SHARED, 0, {0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        GangModel g;
        ClassRec* low = g.cls("low");
        cmMachine* m = g.machine("m", 4, 1);
        // The victim is started first and so holds the CPUs from 0 upwards.
        cmStep* v = g.running("v.1.0", low, 0, {{m, k.victim_cpus}});
        // The other step takes the next CPUs after the victim's.
        if (k.other_cpus > 0) g.running("o.1.0", g.cls("keep"), 0, {{m, k.other_cpus}}, k.other_sharing);
        cmStep* s = g.step("s.1.0", {{1, 1, k.tasks}}, g.cls("high"), k.step_sharing);
        std::vector<BitVector> cand(1, BitVector(g.bits));
        cand[0].set(m->index);
        Accumulator pacc(8);
        pacc.workers_needed = 1;
        pacc.preempt_steps = {v};
        GangPlacement p(g);
        // In the -2 rows enough CPUs are free or held by the victim for the one task; it is the
        // sharing mode of one of the steps that rules the machine out.
        EXPECT_EQ(p.schedule_preempt_gang_slot(s, cand, &pacc, 0), k.rc);
        if (k.rc == 0) {
            EXPECT_EQ(pacc.run_list_cpu[0], k.cpus);
        }
    }
}

TEST(GangPreempt, BlockingAndPackingCountTasksOverVictimsCpus) {
    struct Case {
        const char* name;
        int blocking, factor, tasks;
        std::vector<int> usable;  // per machine: victim CPUs; every machine has this many CPUs
        // An upper limit checked against the task count: 5 is below the 10 tasks wanted, so the
        // row fails although its two machines have 12 CPUs between them.
        int cluster_tasks;
        int rc;
        std::vector<std::string> shares;
    };
    const Case cases[] = {
        {"blocks of 4 and a remainder of 2 on 6 usable", 2, 4, 10, {6, 6}, 1000, 0, {"m0:6", "m1:4"}},
        {"blocks of 4 on 4 usable: the factor shrinks", 2, 4, 10, {4, 4, 4}, 1000, 0, {"m0:4", "m1:4", "m2:2"}},
        {"the cluster's resources below the task count", 2, 4, 10, {6, 6}, 5, -2, {}},
        {"packing 8, 4 and 4", 1, 0, 10, {8, 4, 4}, 1000, 0, {"m0:8", "m1:2"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        GangModel g;
        ClassRec* low = g.cls("low");
        std::vector<std::pair<cmMachine*, int>> where;
        for (size_t i = 0; i < k.usable.size(); ++i)
            where.push_back({g.machine("m" + std::to_string(i), k.usable[i], 1), k.usable[i]});
        // The victim holds every CPU of every machine, so each task placed sits on a CPU taken
        // from it.
        cmStep* v = g.running("v.1.0", low, 0, where);
        g.cluster_tasks = k.cluster_tasks;
        cmStep* s = g.step("s.1.0", {{k.tasks, k.tasks, 1}}, g.cls("high"), Step::SHARED, k.blocking, k.factor);
        std::vector<BitVector> cand(1, all_of(g));
        Accumulator pacc(16);
        // In blocking and packing the workers needed are counted in tasks, not in machines.
        pacc.workers_needed = k.tasks;
        pacc.preempt_steps = {v};
        GangPlacement p(g);
        const int rc = k.blocking == 1 ? p.schedule_preempt_gang_slot_packing(s, cand, &pacc, 0)
                                       : p.schedule_preempt_gang_slot_blocking(s, cand, &pacc, 0);
        EXPECT_EQ(rc, k.rc);
        if (k.rc == 0) {
            EXPECT_EQ(shares(pacc.run_list[0]), k.shares);
            EXPECT_EQ(static_cast<int>(pacc.run_list_cpu[0].size()), k.tasks);
            EXPECT_EQ(pacc.mpl_id, 0);
        } else {
            // A failed attempt has to leave no partial choice behind in the accumulator.
            EXPECT_TRUE(pacc.run_list[0].empty());
        }
    }
}

// A preempted step comes back only onto the machines it used; a victim's
// machine it never used is not put first and never taken.
TEST(GangPreempt, APreemptedStepReturnsOnlyToItsOwnMachines) {
    GangModel g;
    ClassRec* low = g.cls("low");
    std::vector<cmMachine*> ms;
    for (int i = 0; i < 4; ++i) ms.push_back(g.machine("m" + std::to_string(i), 1, 1));
    // Following the victim's order alone would give m2 and then m1. The step never ran on m2, so
    // m1 comes first and m0 fills the second place; m3 is free but is refused for the same reason.
    cmStep* v = g.running("v.1.0", low, 0, {{ms[2], 1}, {ms[1], 1}});
    cmStep* s = g.step("s.1.0", {{2, 2, 1}}, g.cls("high"));
    s->nodes()[0]->addMachine(ms[0]);
    s->nodes()[0]->addMachine(ms[1]);
    // The restriction to machines used before is tested with this state, and the machines are
    // recorded on the node first.
    s->setState(Step::PREEMPTED);
    std::vector<BitVector> cand(1, all_of(g));
    Accumulator pacc(8);
    pacc.workers_needed = 2;
    pacc.preempt_steps = {v};
    GangPlacement p(g);
    EXPECT_EQ(p.schedule_preempt_gang_slot_recursive(s, cand, &pacc), 0);
    EXPECT_EQ(names(pacc.run_list[0]), (std::vector<std::string>{"m1", "m0"}));
    // The victim also holds m2, but only the machine really taken from it is released.
    EXPECT_EQ(g.released, std::vector<std::string>{"v.1.0@m1"});
}

// A master-node-exclusive machine placed for the first node requirement
// goes to the front and counts against the masters needed.
TEST(GangPreempt, AMasterNodeExclusiveMachineServesTheMaster) {
    GangModel g;
    ClassRec* low = g.cls("low");
    cmMachine* a = g.machine("a", 1, 1);
    cmMachine* b = g.machine("b", 1, 1);
    cmMachine* c = g.machine("c", 1, 1);
    a->set(MACH_MASTER_NODE_EXCLUSIVE);
    // The victim sits on c, which is no candidate, so both machines chosen are free ones and the
    // test is about the master alone.
    cmStep* v = g.running("v.1.0", low, 0, {{c, 1}});
    cmStep* s = g.step("s.1.0", {{1, 1, 1}, {1, 1, 1}}, g.cls("high"));
    std::vector<BitVector> cand(2, BitVector(g.bits));
    // Either machine may serve either requirement, so the split has to come from the exclusive
    // flag and the counts of masters and workers.
    for (BitVector& x : cand) {
        x.set(a->index);
        x.set(b->index);
    }
    Accumulator pacc(8);
    pacc.masters_needed = 1;
    pacc.workers_needed = 1;
    pacc.preempt_steps = {v};
    GangPlacement p(g);
    EXPECT_EQ(p.schedule_preempt_gang_slot(s, cand, &pacc, 0), 0);
    EXPECT_EQ(names(pacc.run_list[0]), std::vector<std::string>{"a"});
    EXPECT_EQ(names(pacc.run_list[1]), std::vector<std::string>{"b"});
}

// A step of a class that may preempt takes the machines of lower steps when
// no slot is free: the smallest group of victims, in preemption order.
TEST(GangPreempt, AStepWithAPreemptClassRulePreemptsTheFewestVictims) {
    GangModel g;
    ClassRec* low = g.cls("low");
    ClassRec* high = g.cls("high");
    GangModel::preempts(high, {{low, 1}});
    std::vector<cmMachine*> ms;
    for (int i = 0; i < 4; ++i) ms.push_back(g.machine("m" + std::to_string(i), 2, 1));
    // This step is created first and holds three machines, so picking the first victim found would
    // give the wrong one. Together the two steps fill every CPU, which leaves preemption as the
    // only way.
    g.running("big.1.0", low, 0, {{ms[0], 2}, {ms[1], 2}, {ms[2], 2}});
    g.running("two.1.0", low, 0, {{ms[3], 2}});
    g.set(ms);
    cmStep* s = g.step("s.1.0", {{1, 1, 2}}, high);
    GangPlacement p(g);
    Accumulator acc(8);
    // A distinct code tells the caller that the slot was won by preemption rather than found free.
    EXPECT_EQ(p.schedule_by_nodes(s, &acc, 0, nullptr, {}), GangPlacement::kPlacedByPreemption);
    EXPECT_EQ(acc.mpl_id, 0);
    // One machine wanted: the one-machine step has bias 0 and goes first.
    EXPECT_EQ(names(acc.run_list[0]), std::vector<std::string>{"m3"});
    EXPECT_EQ(acc.run_list_cpu[0], (std::vector<int>{0, 1}));
    ASSERT_FALSE(g.events.empty());
    EXPECT_EQ(g.events.back(), "victims s.1.0: two.1.0");

    // Without a rule nothing is preempted.
    GangModel h;
    cmMachine* x = h.machine("x", 1, 1);
    h.running("r.1.0", h.cls("low"), 0, {{x, 1}});
    h.set({x});
    cmStep* t = h.step("t.1.0", {{1, 1, 1}}, h.cls("high"));
    GangPlacement q(h);
    Accumulator acc2(8);
    EXPECT_LT(q.schedule_by_nodes(t, &acc2, 0, nullptr, {}), 0);
    EXPECT_TRUE(h.events.empty());
}

// A host-list step whose named machines are full: an immediate one takes
// them from steps its class may preempt (the result is the preemptive
// placement's own); any other waits with its best MPL.
TEST(GangPreempt, AnImmediateHostListStepPreemptsOnItsNamedMachines) {
    for (bool immediate : {true, false}) {
        SCOPED_TRACE(immediate);
        GangModel g;
        ClassRec* low = g.cls("low");
        ClassRec* high = g.cls("high");
        GangModel::preempts(high, {{low, 0}});
        cmMachine* a = g.machine("a", 2, 1);
        cmMachine* b = g.machine("b", 2, 1);
        // c stays free throughout. It is not on the host list, so the step must neither be placed
        // there nor be saved from waiting by it.
        g.machine("c", 2, 1);
        g.running("r.1.0", low, 0, {{a, 2}, {b, 2}});
        g.set(g.machines);
        cmStep* s = g.step("s.1.0", {{1, 1, 2}, {1, 1, 2}}, high);
        s->set_host_list({String("b"), String("a")});
        if (immediate) g.immediate_steps.insert(s);
        GangPlacement p(g);
        Accumulator acc(8);
        const int rc = p.schedule_by_hostlist(s, &acc, 0, nullptr, {});
        if (!immediate) {
            // The waiting step gets a code of its own and no victims are recorded; the placement
            // checks below apply only to the immediate one.
            EXPECT_EQ(rc, GangPlacement::kBestMplKnown);
            EXPECT_TRUE(g.events.empty());
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(acc.mpl_id, 0);
        EXPECT_EQ(names(acc.run_list[0]), std::vector<std::string>{"b"});
        EXPECT_EQ(names(acc.run_list[1]), std::vector<std::string>{"a"});
        EXPECT_EQ(acc.run_list_cpu[0], (std::vector<int>{0, 1}));
        ASSERT_FALSE(g.events.empty());
        // One victim is enough, since r holds both named machines.
        EXPECT_EQ(g.events.back(), "victims s.1.0: r.1.0");
    }
}

// A fixed step that is no longer Idle and whose first machine is in no set
// fails with a code no placed count can take.
TEST(GangPreempt, AFixedStepWithoutASetForItsFirstMachineFailsBelowZero) {
    GangModel g;
    ClassRec* low = g.cls("low");
    ClassRec* high = g.cls("high");
    GangModel::preempts(high, {{low, 0}});
    cmMachine* a = g.machine("a", 1, 1);
    cmMachine* b = g.machine("b", 1, 1);
    g.running("r.1.0", low, 0, {{b, 1}});
    // Only b is in a set. Machine a, where the step ran before, is in none.
    g.set({b});
    cmStep* s = g.step("s.1.0", {{1, 1, 1}}, high);
    s->nodes()[0]->addMachine(a);  // where it ran before
    s->setState(Step::PREEMPTED);
    GangPlacement p(g);
    Accumulator acc(8);
    auto* alloc = new Machine_Allocation;
    alloc->machine = b;
    // b is a candidate held by a step that the rule allows to be preempted, so the failure can
    // only come from the missing set of a.
    acc.run_list[0].push_back(alloc);
    const int rc = p.schedule_by_preempt_disjset(s, &acc, nullptr, {}, 1);
    EXPECT_EQ(rc, GangPlacement::kNoSetHoldsFirstMachine);
    // Checks the sign apart from the name, so that the constant can't be changed to a value that
    // reads as success.
    EXPECT_LT(rc, 0);
}

// ---- secondary steps --------------------------------------------------------------

TEST(GangOthers, FabricsAreTriedInRotationAndAPlacedStepStarts) {
    GangModel g;
    ClassRec* c = g.cls("c");
    g.machine("a", 2, 2);
    g.machine("b", 2, 2);
    g.set(g.machines);
    g.low = 0;
    g.high = 3;
    cmStep* s = g.step("s.1.0", {{2, 2, 1}}, c);
    cmStep* plain = g.step("p.1.0", {{1, 1, 1}}, c);
    g.fabric_steps.insert(s);
    // One placement object serves every round, because the rotation has to carry on from one call
    // to the next.
    GangPlacement p(g);
    std::vector<std::string> starts;
    for (int i = 0; i < 5; ++i) {
        g.events.clear();
        EXPECT_EQ(p.schedule_others(s, {}), 0);
        // The checks index into the events, so the test has to stop if there are not exactly
        // three. Their order matters too: preemption, then the start, then the charge.
        ASSERT_EQ(g.events.size(), 3u);
        EXPECT_EQ(g.events[0], "preempt_alls s.1.0");
        starts.push_back(g.events[1]);
        EXPECT_EQ(g.events[2], "charge 2");
    }
    // With fabrics 0 to 3 the rotation begins at 1 and wraps from 3 to 0. Every start is at MPL 0,
    // since a start recorded by the model takes no CPUs away from the next round.
    EXPECT_EQ(starts, (std::vector<std::string>{"start s.1.0 fabric 1 mpl 0", "start s.1.0 fabric 2 mpl 0",
                                                "start s.1.0 fabric 3 mpl 0", "start s.1.0 fabric 0 mpl 0",
                                                "start s.1.0 fabric 1 mpl 0"}));
    // Without fabric requirements only the low fabric.
    g.events.clear();
    EXPECT_EQ(p.schedule_others(plain, {}), 0);
    // The rotation would go on with fabric 2, so fabric 0 shows that this step takes no part in
    // it.
    EXPECT_EQ(g.events[1], "start p.1.0 fabric 0 mpl 0");
    // A step that fits nowhere starts nothing.
    cmStep* big = g.step("big.1.0", {{3, 3, 1}}, c);
    // Three machines are wanted and there are two. Clearing the events first lets the empty list
    // prove that the failed call neither preempted, started nor charged anything.
    g.events.clear();
    EXPECT_LT(p.schedule_others(big, {}), 0);
    EXPECT_TRUE(g.events.empty());
}

}  // namespace
