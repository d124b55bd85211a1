// The disjoint machine sets on a model of machines and gang node schedules:
// their counts, membership, the tree order and the preemptable steps a set
// finds for a step.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GangModel.h"
#include "records/GangSchedulingMatrix.h"

namespace {

TEST(DisjointSet, MembersAreCountedPerMplAndAResetKeepsOnlyTheMembership) {
    GangModel g;
    ClassRec* c = g.cls("small");
    cmMachine* a = g.machine("a", 4, 2);
    cmMachine* b = g.machine("b", 2, 3);
    cmMachine* d = g.machine("d", 4, 2);
    g.running("r.1.0", c, 0, {{a, 3}});
    DisjointSet* s = g.set({a, b, d});
    // The highest MPL count of a member rules every member.
    EXPECT_EQ(s->set_max_mpl_cnt, 3);
    EXPECT_EQ(a->max_mpl_cnt, 3);
    EXPECT_EQ(s->set_cur_mpl_cnt, 1);
    EXPECT_EQ(s->set_cpus, 10);
    EXPECT_EQ(s->set_nodes, 3);
    EXPECT_EQ(s->mpl_cpus(0), 1 + 2 + 4);
    EXPECT_EQ(s->mpl_cpus(1), 4 + 2 + 4);
    EXPECT_EQ(s->mpl_cpus(2), 10);
    EXPECT_EQ(s->mpl_machines(0), 3);
    EXPECT_EQ(s->set_avail_mpl, 0);
    EXPECT_EQ(s->matrix()->nodeCount(), 3);
    EXPECT_EQ(s->matrix()->node("a")->sliceStep(0, 0), "r.1.0");

    s->lock("test");
    g.tree().remove(s);
    s->set_reset_data();
    g.tree().insert(s);
    s->unlock("test");
    EXPECT_EQ(s->set_cpus, 0);
    EXPECT_EQ(s->set_nodes, 0);
    EXPECT_EQ(s->set_avail_mpl, 1);
    EXPECT_TRUE(s->holds(a->index) && s->holds(b->index) && s->holds(d->index));

    s->lock("test");
    a->lock("test");
    s->set_node_delete(a);
    a->unlock("test");
    s->unlock("test");
    EXPECT_FALSE(s->holds(a->index));
    EXPECT_EQ(s->matrix()->nodeCount(), 2);
}

// A step placed at an MPL takes its CPUs off that MPL; one that leaves gives
// them back. The available MPL follows.
TEST(DisjointSet, PlacementsMoveTheAvailableMpl) {
    struct Op {
        int mpl, cpus, machines;
        int avail;  // set_avail_mpl after it
        int cur;    // set_cur_mpl_cnt after it
    };
    GangModel g;
    cmMachine* a = g.machine("a", 2, 3);
    cmMachine* b = g.machine("b", 2, 3);
    DisjointSet* s = g.set({a, b});
    ASSERT_EQ(s->set_avail_mpl, 0);
    const Op ops[] = {
        {0, -2, -1, 0, 1},  // two of the four CPUs at MPL 0
        {1, -4, -2, 0, 2},  // MPL 1 full; MPL 0 still has room
        {0, -2, -1, 0, 2},  // MPL 0 full: no higher MPL below the count has room
        {1, 2, 1, 0, 2},    // a step leaves MPL 1
        {0, 2, 1, 0, 2},    // and one MPL 0: it is available again
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(testing::Message() << op.mpl << " " << op.cpus);
        s->lock("test");
        g.tree().remove(s);
        s->set_mpl_update(op.mpl, op.cpus, op.machines);
        g.tree().insert(s);
        s->unlock("test");
        EXPECT_EQ(s->set_avail_mpl, op.avail);
        EXPECT_EQ(s->set_cur_mpl_cnt, op.cur);
    }
    // Using up MPL 0 with room left at MPL 1 and 2: the highest one below the
    // current count is taken.
    GangModel h;
    cmMachine* x = h.machine("x", 2, 3);
    x->setCurrentMPL(3);
    DisjointSet* t = h.set({x});
    t->lock("test");
    t->set_mpl_update(0, -2, -1);
    t->unlock("test");
    EXPECT_EQ(t->set_avail_mpl, 2);
    t->lock("test");
    t->set_mpl_update(1, 2, 1);
    t->unlock("test");
    EXPECT_EQ(t->set_avail_mpl, 1);
}

TEST(DisjointSet, BisectMovesMembersAndMergeAllLeavesOneSet) {
    GangModel g;
    std::vector<cmMachine*> ms;
    for (int i = 0; i < 6; ++i) ms.push_back(g.machine("m" + std::to_string(i), 2, 1));
    DisjointSet* s = g.set(ms);
    BitVector half(g.bits);
    half.set(ms[3]->index);
    half.set(ms[4]->index);
    half.set(ms[5]->index);
    s->lock("test");
    g.tree().remove(s);
    DisjointSet* made = s->set_bisect(half);
    g.tree().insert(s);
    s->unlock("test");
    g.tree().insert(made);
    made->unlock("test");
    EXPECT_EQ(s->set_nodes, 3);
    EXPECT_EQ(made->set_nodes, 3);
    EXPECT_FALSE(s->holds(ms[4]->index));
    EXPECT_TRUE(made->holds(ms[4]->index));
    EXPECT_EQ(made->set_cpus, 6);
    EXPECT_EQ(g.tree().size(), 2);

    g.tree().merge_all();
    ASSERT_EQ(g.tree().size(), 1);
    DisjointSet* all = g.tree().first();
    EXPECT_EQ(all->set_nodes, 6);
    for (cmMachine* m : ms) EXPECT_TRUE(all->holds(m->index));
}

TEST(DisjointSet, TheTreeOrdersByAvailableMplThenSize) {
    GangModel g;
    cmMachine* a = g.machine("a", 1, 2);
    cmMachine* b = g.machine("b", 1, 2);
    cmMachine* c = g.machine("c", 1, 2);
    ClassRec* k = g.cls("small");
    g.running("r.1.0", k, 0, {{a, 1}});
    DisjointSet* busy = g.set({a});  // available MPL 1
    DisjointSet* pair = g.set({b, c});
    cmMachine* d = g.machine("d", 1, 2);
    DisjointSet* one = g.set({d});
    const std::vector<DisjointSet*> order = g.tree().in_order();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], one);
    EXPECT_EQ(order[1], pair);
    EXPECT_EQ(order[2], busy);
    EXPECT_LT(DisjointSet::set_mpl_compare(one, pair), 0);
    EXPECT_GT(DisjointSet::set_mpl_compare(busy, pair), 0);
}

// Which running steps a step may preempt, with what bias, in which order.
TEST(DisjointSet, PreemptableStepsFollowThePreemptClassRule) {
    struct Case {
        const char* name;
        int rule;  // 0: {low ALL}, 1: {low ENOUGH}, 2: allclasses ALL, 3: allclasses ENOUGH
        int mode;
        std::vector<std::string> taken;  // in preemption order
        int alls;
    };
    const Case cases[] = {
        {"named ALL, mode 1", 0, 1, {"s4.1.0", "s6.1.0", "s2.1.0"}, 3},
        {"named ENOUGH, mode 1", 1, 1, {"s4.1.0", "s6.1.0", "s2.1.0"}, 0},
        {"named ENOUGH, mode 0", 1, 0, {}, 0},
        {"allclasses ALL, mode 0", 2, 0, {"s4.1.0", "s6.1.0", "s2.1.0", "x.1.0"}, 4},
        {"allclasses ENOUGH, mode 0", 3, 0, {}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        GangModel g;
        ClassRec* high = g.cls("high");
        ClassRec* low = g.cls("low");
        ClassRec* other = g.cls("other");
        std::vector<cmMachine*> ms;
        for (int i = 0; i < 14; ++i) ms.push_back(g.machine("m" + std::to_string(i), 1, 2));
        auto on = [&](int from, int n) {
            std::vector<std::pair<cmMachine*, int>> w;
            for (int i = from; i < from + n; ++i) w.push_back({ms[static_cast<size_t>(i)], 1});
            return w;
        };
        g.running("s4.1.0", low, 0, on(0, 4));
        g.running("s6.1.0", low, 0, on(4, 6));
        g.running("s2.1.0", low, 0, on(10, 2));
        g.running("x.1.0", other, 0, on(12, 1));
        g.running("h.1.0", high, 0, on(13, 1));  // the step's own class
        if (k.rule == 0) GangModel::preempts(high, {{low, 0}});
        if (k.rule == 1) GangModel::preempts(high, {{low, 1}});
        if (k.rule == 2) GangModel::preempts(high, {}, 0);
        if (k.rule == 3) GangModel::preempts(high, {}, 1);
        cmStep* s = g.step("new.1.0", {{4, 4, 1}}, high);
        DisjointSet* set = g.set(ms);
        BitVector all(g.bits);
        for (cmMachine* m : ms) all.set(m->index);
        set->lock("test");
        set->set_preemptable_create(s, all, k.mode);
        set->unlock("test");
        std::vector<std::string> taken;
        for (cmStep* p : set->preemptable_steps()) taken.push_back(p->id().c_str());
        EXPECT_EQ(taken, k.taken);
        EXPECT_EQ(set->preempt_all_steps, k.alls);
        if (!k.taken.empty()) {
            // Four machines wanted: 4 give bias 0, 6 the excess 2, 2 the
            // shortfall times the need, 8.
            for (cmStep* p : set->preemptable_steps()) {
                const std::string id = p->id().c_str();
                const int want = id == "s4.1.0" ? 0 : id == "s6.1.0" ? 2 : id == "s2.1.0" ? 8 : p->gang_preempt_key();
                EXPECT_EQ(p->gang_preempt_key(), want) << id;
            }
        }
    }
}

TEST(DisjointSet, AStepThatHoldsNoMplOrAnUnpreemptableMachineOffersNothing) {
    GangModel g;
    ClassRec* high = g.cls("high");
    ClassRec* low = g.cls("low");
    cmMachine* a = g.machine("a", 2, 2);
    cmMachine* b = g.machine("b", 2, 2);
    cmStep* gone = g.running("p.1.0", low, 0, {{a, 1}});
    gone->mplId = -1;
    g.running("q.1.0", low, 0, {{b, 1}});
    b->unpreemptable_step = 1;
    GangModel::preempts(high, {{low, 0}});
    cmStep* s = g.step("new.1.0", {{1, 1, 1}}, high);
    DisjointSet* set = g.set({a, b});
    BitVector all(g.bits);
    all.set(a->index);
    all.set(b->index);
    set->lock("test");
    set->set_preemptable_create(s, all, 1);
    set->unlock("test");
    EXPECT_TRUE(set->preemptable_steps().empty());
}

}  // namespace

namespace {

// The machine names of a set, in index order.
std::string members(const DisjointSet* s, const GangModel& g) {
    std::string out;
    for (int i = s->node_vec.next(-1); i >= 0; i = s->node_vec.next(i))
        if (cmMachine* m = g.machine_at(i)) out += m->name().c_str();
    return out;
}

// Every set of the tree by its members, in tree order.
std::vector<std::string> sets_of(GangModel& g) {
    std::vector<std::string> out;
    for (DisjointSet* s : g.tree().in_order()) out.push_back(members(s, g));
    return out;
}

}  // namespace

// Machines are linked through running steps, transitively; a step already
// seen is not followed again.
TEST(DisjointSetManagement, ASubsetFollowsRunningStepsFromMachineToMachine) {
    GangModel g;
    ClassRec* c = g.cls("small");
    std::vector<cmMachine*> m;
    for (const char* n : {"a", "b", "c", "d", "e", "f"}) m.push_back(g.machine(n, 2, 2));
    cmStep* r1 = g.running("r.1.0", c, 0, {{m[0], 1}, {m[1], 1}});
    g.running("r.2.0", c, 0, {{m[1], 1}, {m[2], 1}});
    g.running("r.3.0", c, 1, {{m[2], 1}, {m[3], 1}});
    g.running("r.4.0", c, 0, {{m[5], 1}});
    BitVector subset(g.bit_map_size());
    std::vector<cmStep*> seen{r1};
    EXPECT_EQ(gang_create_subset_by_step(r1, subset, seen), 4);
    EXPECT_EQ(subset.count(), 4);
    for (int i : {0, 1, 2, 3}) EXPECT_TRUE(subset.test(m[static_cast<size_t>(i)]->index)) << i;
    EXPECT_EQ(seen.size(), 3u);
    // A machine already in the subset adds nothing.
    EXPECT_EQ(gang_create_subset_by_step(r1, subset, seen), 0);
}

// Small subsets are grouped, largest first, up to the size; a group that
// cannot be completed is dropped.
TEST(DisjointSetManagement, SmallSubsetsAreGroupedUpToTheSize) {
    struct Case {
        std::vector<int> counts;
        int size;
        std::vector<std::string> groups;  // by the subsets' positions
    } cases[] = {
        {{3, 2, 2, 1}, 4, {"03", "12"}},
        {{3, 3}, 4, {"01"}},
        {{1, 1, 1, 1, 1}, 2, {"01", "23"}},
        {{2}, 4, {}},
        {{}, 4, {}},
    };
    for (const Case& k : cases) {
        std::vector<GangSubset> small, large;
        for (size_t i = 0; i < k.counts.size(); ++i) {
            GangSubset s{BitVector(32), k.counts[i]};
            s.nodes.set(static_cast<int>(i));
            small.push_back(s);
        }
        EXPECT_EQ(gang_merge_subset_by_size(k.size, small, large), !k.groups.empty());
        std::vector<std::string> got;
        for (const GangSubset& s : large) {
            std::string g;
            for (int i = s.nodes.next(-1); i >= 0; i = s.nodes.next(i)) g += std::to_string(i);
            got.push_back(g);
        }
        EXPECT_EQ(got, k.groups) << &k - cases;
    }
}

// Sets of the subset size are left as they are; the others are regrouped
// into sets of machines linked by running steps, each of at least the size,
// and the rest stays together without falling below it.
TEST(DisjointSetManagement, ReorganizationKeepsLinkedMachinesTogether) {
    GangModel g;
    ClassRec* c = g.cls("small");
    std::vector<cmMachine*> m;
    for (const char* n : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}) m.push_back(g.machine(n, 2, 2));
    g.running("r.1.0", c, 0, {{m[0], 1}, {m[5], 1}});
    g.running("r.2.0", c, 0, {{m[5], 1}, {m[9], 1}});
    g.running("r.3.0", c, 0, {{m[2], 1}, {m[3], 1}, {m[4], 1}});
    g.set(m);
    g.tree().reorganize_disjoint_sets(g, 4);
    // {0,5,9} + {1} split off; {2,3,4} + {6} would leave two behind, so it
    // stays with {7}, {8}.
    std::vector<std::string> got = sets_of(g);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"0159", "234678"}));
    for (DisjointSet* s : g.tree().in_order()) EXPECT_EQ(s->set_nodes, s->node_vec.count());

    // Every set of the size: nothing changes.
    GangModel h;
    std::vector<cmMachine*> n;
    for (const char* x : {"a", "b", "c", "d", "e", "f"}) n.push_back(h.machine(x, 2, 2));
    DisjointSet* first = h.set({n[0], n[1], n[2]});
    DisjointSet* second = h.set({n[3], n[4], n[5]});
    h.tree().reorganize_disjoint_sets(h, 3);
    EXPECT_EQ(h.tree().size(), 2);
    EXPECT_TRUE(h.tree().contains(first) && h.tree().contains(second));
    EXPECT_EQ(members(first, h), "abc");
    EXPECT_EQ(members(second, h), "def");
    // A size below 1 regroups nothing either.
    h.tree().reorganize_disjoint_sets(h, 0);
    EXPECT_EQ(h.tree().size(), 2);
}

// A machine in no set joins one: an idle one the first set of its class
// domain (else the first set); one whose running step spans two sets fuses
// them; with one set, that set; with none, a new one.
TEST(DisjointSetManagement, ANewMachineJoinsTheSetItBelongsTo) {
    GangModel g;
    ClassRec* c = g.cls("small");
    ClassRec* other = g.cls("other");
    other->domain = 1;
    std::vector<cmMachine*> m;
    for (const char* n : {"a", "b", "c", "d", "e", "f", "g"}) m.push_back(g.machine(n, 2, 2));
    auto add = [&](cmMachine* x) {
        x->lock("test");
        g.tree().do_disjoint_add_node(g, x, 4);
        x->unlock("test");
    };
    // No set yet: one of the machine's domain is made.
    add(m[0]);
    ASSERT_EQ(g.tree().size(), 1);
    EXPECT_EQ(sets_of(g), (std::vector<std::string>{"a"}));
    // One set: that one, whatever its domain.
    m[1]->get_runclass(other)->max = 2;
    add(m[1]);
    EXPECT_EQ(sets_of(g), (std::vector<std::string>{"ab"}));

    GangModel h;
    ClassRec* hc = h.cls("small");
    ClassRec* ho = h.cls("other");
    ho->domain = 1;
    std::vector<cmMachine*> k;
    for (const char* n : {"a", "b", "c", "d", "e", "f", "g"}) k.push_back(h.machine(n, 2, 2));
    DisjointSet* zero = h.set({k[0], k[1]}, 0);
    DisjointSet* one = h.set({k[2], k[3]}, 1);
    auto hadd = [&](cmMachine* x) {
        x->lock("test");
        h.tree().do_disjoint_add_node(h, x, 4);
        x->unlock("test");
    };
    // Idle, of domain 1: the domain's set.
    k[4]->get_runclass(ho)->max = 2;
    hadd(k[4]);
    EXPECT_TRUE(one->holds(k[4]->index));
    EXPECT_EQ(one->set_nodes, 3);
    // Idle, of domain 0 (no class of its own): the domain-0 set.
    hadd(k[5]);
    EXPECT_TRUE(zero->holds(k[5]->index));
    // Running a step that spans both sets: both fuse with it.
    h.running("r.9.0", hc, 0, {{k[1], 1}, {k[2], 1}, {k[6], 1}});
    hadd(k[6]);
    ASSERT_EQ(h.tree().size(), 1);
    EXPECT_EQ(sets_of(h), (std::vector<std::string>{"abcdefg"}));
    EXPECT_EQ(h.tree().first()->set_nodes, 7);
    (void)c;
}

// A cycle's reset keeps every set's machines and drops its counts.
TEST(DisjointSetManagement, TheCycleResetKeepsMembership) {
    GangModel g;
    std::vector<cmMachine*> m;
    for (const char* n : {"a", "b", "c"}) m.push_back(g.machine(n, 2, 2));
    DisjointSet* s = g.set(m);
    EXPECT_EQ(s->set_cpus, 6);
    g.tree().init_disjsets();
    EXPECT_EQ(g.tree().size(), 1);
    EXPECT_EQ(s->set_cpus, 0);
    EXPECT_EQ(s->set_nodes, 0);
    EXPECT_EQ(s->set_avail_mpl, 1);
    EXPECT_EQ(members(s, g), "abc");
}
