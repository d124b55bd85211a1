// The gang scheduler in one process on the settable clock, over eight
// machines of two CPUs and two time slices each in two disjoint sets of
// four: the cycle placing blocking steps (with the matrix it sends), the
// sets fused and regrouped, the start-class filter and pruning, and a
// preemptive placement counting its victim's consumable resources. Orders
// to schedule daemons and masters are kept instead of sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "GangMachinesFixture.h"
#include "core/cm.h"
#include "gang/GangPlacementHost.h"
#include "gang/GangScheduler.h"
#include "gang/OneShotMessageOut.h"
#include "records/Adapter.h"
#include "records/GangSchedulingMatrix.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/Placement.h"
#include "state/ClassRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

namespace {

class EightMachines : public GangMachines<> {
protected:
    // "medium" has no start-class rule of its own; initiators for both
    // slices of both CPUs.
    EightMachines() : GangMachines(GangModelShape{"b", 300, 8, 3000, "", {"medium", "small"}, 4, 1}) {}
    void SetUp() override {
        GangMachines::SetUp();
        small_ = cls("small");
    }

    // A waiting step of one node: `instances` machines of `tasks` tasks.
    cmStep* step(int instances, int tasks, int prio, ClassRec* c = nullptr) {
        return gang_step((c ? c : cls_)->name(), instances, tasks, prio);
    }
    // The sets' machines by their numbers here, each set's in order, the
    // sets sorted.
    std::vector<std::string> sets() {
        std::vector<std::string> out;
        for (const std::vector<int>& g : set_members()) {
            std::string one;
            for (int i : g) one += std::to_string(i);
            out.push_back(one);
        }
        return out;
    }
    // Per machine: CPU 0 slices 0 and 1, then CPU 1 slices 0 and 1.
    std::vector<std::string> slots(int m) const {
        std::vector<std::string> out;
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 2; ++k) {
                cmStep* s = machines_[static_cast<size_t>(m)]->queryGangMatrixSlot(c, k);
                out.push_back(s ? id(s) : "-");
            }
        return out;
    }

    // What a placement by preemption in the step's sets, as the cycle tries
    // it, gave: its result, the slice and the machines (by their numbers
    // here, sorted) it took, and the victims it named.
    struct PreemptTry {
        int rc;
        int mpl;
        std::vector<int> on;
        std::vector<std::string> preempted;
    };
    PreemptTry place_by_preempt(cmStep* s) {
        PreemptTry got;
        DaemonGangPlacement& host = gang_->placement();
        host.preempt = [&](cmStep*, Accumulator* acc) {
            for (cmStep* v : acc->preempt_steps) got.preempted.push_back(id(v));
        };
        Accumulator acc(8);
        d_.serverpath_lock.p();
        d_.update_queues.p();
        host.begin_cycle();
        Step::writeLock(s, "test", __LINE__);
        got.rc = host.placement().schedule_by_preempt_disjset(s, &acc, nullptr, {}, 0);
        Step::unlock(s, "test", __LINE__);
        host.end_cycle();
        d_.update_queues.v();
        d_.serverpath_lock.v();
        host.preempt = [this](cmStep* st, Accumulator* a) { gang_->update_machine_step_preemption(st, a); };
        got.mpl = acc.mpl_id;
        for (Machine_Allocation* a : acc.run_list[0])
            for (size_t i = 0; i < machines_.size(); ++i)
                if (machines_[i] == a->machine) got.on.push_back(static_cast<int>(i));
        std::sort(got.on.begin(), got.on.end());
        return got;
    }

    ClassRec* small_ = nullptr;
};

// One blocking step placed by the cycle: slice 0 full everywhere, slice 1
// free on the second set's four machines (4..7); each row its own model.
struct BlockingRow {
    const char* what;
    int tasks;
    int blocking;  // 1 unlimited, else the blocking factor
    // Expected: per machine 0..7, CPU 0 slices 0/1 then CPU 1 slices 0/1,
    // "N" for the new step, "L" for the load, "-" free.
    std::vector<std::string> want;
};

class GangBlockingCycle : public EightMachines, public ::testing::WithParamInterface<BlockingRow> {};

TEST_P(GangBlockingCycle, TheStepTakesTheFreeSliceInBlocks) {
    const BlockingRow& row = GetParam();
    // The load: slice 0 of all eight machines, slice 1 of the first four.
    cmStep* low = step(4, 2, 10);
    cmStep* low2 = step(4, 2, 10);
    cmStep* high = step(4, 2, 10);
    commit(low, {0, 1, 2, 3}, 0);
    commit(low2, {4, 5, 6, 7}, 0);
    commit(high, {0, 1, 2, 3}, 1);
    gang_->do_dispatching();
    EXPECT_EQ(gang_->disjoint_set_count(), 2);

    // A blocking step's tasks are its node's instances, one task each.
    cmStep* s = step(row.tasks, 1, 100);
    s->stepVars().blocking = row.blocking;
    s->stepVars().blockingFactor = row.blocking;
    gang_->orders.clear();
    gang_->matrices.clear();
    clock_.advance_ms(1000);
    gang_->do_dispatching();
    EXPECT_EQ(s->state(), Step::PENDING) << row.what;
    EXPECT_EQ(s->mplId, 1) << row.what;
    EXPECT_EQ(std::count(gang_->orders.begin(), gang_->orders.end(), "3 start"), 1) << row.what;

    const std::string N = id(s);
    auto name_of = [&](const std::string& got) -> std::string {
        if (got == "-") return "-";
        return got == N ? "N" : "L";
    };
    for (int m = 0; m < 8; ++m) {
        std::vector<std::string> got;
        for (const std::string& g : slots(m)) got.push_back(name_of(g));
        const std::string& want = row.want[static_cast<size_t>(m)];
        EXPECT_EQ(
            got, (std::vector<std::string>{want.substr(0, 1), want.substr(1, 1), want.substr(2, 1), want.substr(3, 1)}))
            << row.what << ": " << mach(m);
    }
    // The second set's matrix goes out with the machines the step changed,
    // the step in slice 1 of the CPUs it took; the other machines are not
    // sent again.
    ASSERT_EQ(gang_->matrices.size(), 1u) << row.what;
    const Rows& sent = gang_->matrices[0];
    for (int m = 4; m < 8; ++m) {
        const std::string& want = row.want[static_cast<size_t>(m)];
        auto it = sent.find(mach(m));
        if (want.find('N') == std::string::npos) {
            EXPECT_EQ(it, sent.end()) << row.what << ": " << mach(m);
            continue;
        }
        ASSERT_NE(it, sent.end()) << row.what << ": " << mach(m);
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(it->second[static_cast<size_t>(c)][0], id(low2)) << row.what << ": " << mach(m);
            EXPECT_EQ(it->second[static_cast<size_t>(c)][1] == N, want[static_cast<size_t>(2 * c + 1)] == 'N')
                << row.what << ": " << mach(m) << " cpu " << c;
        }
    }
    for (int m = 0; m < 4; ++m) EXPECT_EQ(sent.count(mach(m)), 0u) << row.what << ": " << mach(m);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GangBlockingCycle,
    ::testing::Values(
        // Two blocks of two: the first two machines of the set's order.
        BlockingRow{"4 tasks in blocks of 2", 4, 2, {"LLLL", "LLLL", "LLLL", "LLLL", "LNLN", "LNLN", "L-L-", "L-L-"}},
        // The remainder block of one goes where a block leaves room: two
        // blocks of two and one task.
        BlockingRow{"5 tasks in blocks of 2", 5, 2, {"LLLL", "LLLL", "LLLL", "LLLL", "LNLN", "LNLN", "LNL-", "L-L-"}},
        // Unlimited blocking packs each machine full.
        BlockingRow{"3 tasks packed", 3, 1, {"LLLL", "LLLL", "LLLL", "LLLL", "LNLN", "LNL-", "L-L-", "L-L-"}}),
    [](const ::testing::TestParamInfo<BlockingRow>& row) { return "Row" + std::to_string(row.index); });

using GangSets = EightMachines;

// The cycle's sets: two of the node subset size while nothing waits; fused
// into one while work waits; regrouped once nothing waits, the machines a
// running step links staying in one set.
TEST_F(GangSets, SetsAreFusedWhileWorkWaitsAndRegroupedByLinkedMachines) {
    gang_->do_dispatching();
    EXPECT_EQ(sets(), (std::vector<std::string>{"0123", "4567"}));
    gang_->disjoint_set_upkeep();
    EXPECT_EQ(sets(), (std::vector<std::string>{"0123", "4567"}));

    cmStep* w = step(2, 2, 50);
    gang_->disjoint_set_upkeep();
    EXPECT_EQ(sets(), (std::vector<std::string>{"01234567"}));

    commit(w, {3, 4}, 0);
    set_state(w, Step::RUNNING);
    gang_->disjoint_set_upkeep();
    EXPECT_EQ(sets(), (std::vector<std::string>{"0134", "2567"}));
    // The next cycle counts them again as they now are.
    gang_->do_dispatching();
    EXPECT_EQ(sets(), (std::vector<std::string>{"0134", "2567"}));
    int cpus = 0;
    for (DisjointSet* s : gang_->placement().disjoint_sets().in_order()) cpus += s->set_cpus;
    EXPECT_EQ(cpus, 16);
}

// The start-class filter: a machine where the step's class already runs its
// limit is no candidate and waits as a slot timed at the latest hard end of
// the steps in its slices (0 when they are empty); the others go on.
TEST_F(GangSets, TheStartClassFilterTurnsLoadedMachinesIntoTimedSlots) {
    // START_CLASS[small] = (small < 2) && (allclasses < 4) && (later < 3)
    cmStep* r = step(2, 2, 10, small_);
    commit(r, {0, 1}, 0);
    set_state(r, Step::RUNNING);
    r->hard_end = 5000;
    // Machine 2 counts two "small" tasks but holds no slice.
    machines_[2]->get_runclass(small_)->count.setReal(2);
    cmStep* probe = step(1, 1, 50, small_);
    EXPECT_EQ(PrintStartExprList(probe), 3);
    Accumulator acc(8), reduced(8);
    for (int i : {0, 1, 2, 3}) {
        auto* a = new Machine_Allocation;
        a->machine = machines_[static_cast<size_t>(i)];
        a->num_tasks = 1;
        acc.run_list[0].push_back(a);
    }
    acc.run_list_cpu[0] = {0};
    EXPECT_EQ(gang_->ChkStartExpression(probe, &acc, &reduced, 0), 0);
    ASSERT_EQ(reduced.run_list[0].size(), 1u);
    EXPECT_EQ(reduced.run_list[0].front()->machine, machines_[3]);
    EXPECT_EQ(reduced.run_list_cpu[0], std::vector<int>{0});
    EXPECT_EQ(reduced.num_slots[0], 3);
    std::vector<std::pair<std::string, int>> slots;
    for (Slot* s = reduced.slot_list[0]; s; s = s->next) slots.emplace_back(s->machine->name().c_str(), s->time);
    EXPECT_EQ(slots, (std::vector<std::pair<std::string, int>>{{mach(2), 0}, {mach(0), 5000}, {mach(1), 5000}}));
    // The machine records how far the class is over its limit.
    ASSERT_EQ(machines_[0]->start_class_names.size(), 1u);
    EXPECT_EQ(std::string(machines_[0]->start_class_names[0].c_str()), "small");
    EXPECT_EQ(machines_[0]->start_counts[0], 1);
    // A class without a rule: every machine goes on.
    cmStep* free_class = step(1, 1, 50);
    EXPECT_EQ(PrintStartExprList(free_class), 0);
    gang_->ChkStartExpression(free_class, &acc, &reduced, 0);
    EXPECT_EQ(reduced.run_list[0].size(), 4u);
    reduced.slot_list[0]->delete_list();
    reduced.slot_list[0] = nullptr;
}

// The pruning of a preemptive placement's candidates: a machine where a
// class of the rule runs more steps than its limit leaves, unless that class
// is one the placement preempts; the spared classes are forgotten after.
TEST_F(GangSets, TheRulesPruneCandidatesButSpareTheClassesBeingPreempted) {
    cmStep* probe = step(1, 1, 50, small_);
    struct Case {
        const char* what;
        std::vector<String> spared;
        std::vector<int> want;  // machines left
    } cases[] = {
        {"over the limit: out", {}, {1, 2}},
        {"the class is being preempted: kept", {"small"}, {0, 1, 2}},
    };
    machines_[0]->get_runclass(small_)->count.setReal(3);  // limit 2 < 3
    machines_[1]->get_runclass(small_)->count.setReal(2);  // not above it
    for (const Case& k : cases) {
        Accumulator acc(8);
        for (int i : {0, 1, 2}) {
            auto* a = new Machine_Allocation;
            a->machine = machines_[static_cast<size_t>(i)];
            acc.run_list[0].push_back(a);
        }
        gang_->StartExprRunClassList() = k.spared;
        gang_->TestStartExprRules(probe, &acc);
        std::vector<int> got;
        for (Machine_Allocation* a : acc.run_list[0])
            for (size_t i = 0; i < machines_.size(); ++i)
                if (machines_[i] == a->machine) got.push_back(static_cast<int>(i));
        EXPECT_EQ(got, k.want) << k.what;
        EXPECT_TRUE(gang_->StartExprRunClassList().empty()) << k.what;
    }
    // A class without a rule prunes nothing.
    cmStep* free_class = step(1, 1, 50);
    Accumulator acc(8);
    auto* a = new Machine_Allocation;
    a->machine = machines_[0];
    acc.run_list[0].push_back(a);
    gang_->TestStartExprRules(free_class, &acc);
    EXPECT_EQ(acc.run_list[0].size(), 1u);
}

// A preemptive placement counts what its victims hold of preemptable
// consumable resources as free: with every slice full, a step that needs
// licenses held by the steps of slice 1 fits there once they are its
// victims; a resource its victims keep when preempted does not free up.
TEST_F(GangSets, APreemptivePlacementTakesTheLicensesItsVictimsGiveUp) {
    TracedLock::write(d_.classpath.lock(), "test", "classpath");
    ClassRec* big = d_.classpath.do_get("big");  // preempts "small" ALL
    big->maxjobs = -1;
    big->max_total_tasks = -1;
    TracedLock::release(d_.classpath.lock(), "test", "classpath");
    for (cmMachine* m : machines_) m->get_runclass(big)->max = 4;
    struct Case {
        const char* what;
        bool preemptable;
        bool placed;
    } cases[] = {{"licenses kept", false, false}, {"licenses given up", true, true}};
    std::vector<WqResource*> licenses;
    for (int i = 4; i < 8; ++i) {
        licenses.push_back(new WqResource("Licenses", 2));
        machines_[static_cast<size_t>(i)]->resources().insert(licenses.back());
    }
    for (const Case& k : cases) {
        std::vector<cmStep*> load;
        for (int i = 0; i < 4; ++i) {
            load.push_back(step(4, 2, 10, small_));
            commit(load.back(), i % 2 == 0 ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{4, 5, 6, 7}, i / 2);
            set_state(load.back(), Step::RUNNING);
        }
        cmStep* holder = load[3];  // slice 1 of machines 4..7
        for (WqResource* lic : licenses) {
            lic->setPreemptable(k.preemptable);
            ASSERT_EQ(lic->consume(2, holder->id()), 1);
        }
        gang_->do_dispatching();
        // A failed attempt fused the sets; with nothing waiting they are
        // regrouped by the steps that link their machines.
        gang_->disjoint_set_upkeep();
        EXPECT_EQ(sets(), (std::vector<std::string>{"0123", "4567"})) << k.what;
        cmStep* s = step(4, 2, 100, big);
        s->nodes()[0]->tasks()[0]->addResourceReq("Licenses", 1);
        const PreemptTry got = place_by_preempt(s);
        if (k.placed) {
            EXPECT_GE(got.rc, 0) << k.what;
            EXPECT_EQ(got.mpl, 1) << k.what;
            EXPECT_EQ(got.on, (std::vector<int>{4, 5, 6, 7})) << k.what;
            EXPECT_EQ(got.preempted, std::vector<std::string>{id(holder)}) << k.what;
        } else {
            EXPECT_LT(got.rc, 0) << k.what;
            EXPECT_TRUE(got.preempted.empty()) << k.what;
        }
        for (WqResource* lic : licenses) lic->releaseStep(holder->id());
        // The next case on a fresh load: these steps end.
        for (cmStep* l : load) {
            set_state(l, Step::COMPLETED);
            for (cmMachine* m : machines_)
                for (int c = 0; c < 2; ++c)
                    for (int sl = 0; sl < 2; ++sl)
                        if (m->queryGangMatrixSlot(c, sl) == l) m->releaseGangMatrixSlot(c, sl);
        }
        set_state(s, Step::COMPLETED);
    }
}

// A preemptive placement counts the adapter windows its victims hold as
// free at the victims' slice: with every slice full and the switch
// adapters of machines 4..7 held by the step of slice 1, a step asking a
// window per task fits there once that step is its victim and asks
// adapters itself (so its windows go when it is preempted).
TEST_F(GangSets, APreemptivePlacementTakesTheAdapterWindowsItsVictimsGiveUp) {
    TracedLock::write(d_.classpath.lock(), "test", "classpath");
    ClassRec* big = d_.classpath.do_get("big");  // preempts "small" ALL
    big->maxjobs = -1;
    big->max_total_tasks = -1;
    TracedLock::release(d_.classpath.lock(), "test", "classpath");
    for (cmMachine* m : machines_) m->get_runclass(big)->max = 4;
    struct Case {
        const char* what;
        bool victim_asks_adapters;
        bool placed;
    } cases[] = {{"windows not marked", false, false}, {"windows marked", true, true}};
    std::vector<WqAdapter*> adapters;
    for (int i = 4; i < 8; ++i) {
        auto* a = new WqAdapter;
        a->setAdapterName("sw0");
        a->setNetworkType("switch");
        a->setWindows(2);
        machines_[static_cast<size_t>(i)]->adapters().insert(a);
        adapters.push_back(a);
    }
    auto wants_windows = [](cmStep* s) {
        s->adapterReqs().insert(
            new AdapterReq("switch", "MPI", AdapterReq::SHARED, AdapterReq::US, AdapterReq::AVERAGE, 1));
    };
    for (const Case& k : cases) {
        std::vector<cmStep*> load;
        for (int i = 0; i < 4; ++i) {
            load.push_back(step(4, 2, 10, small_));
            commit(load.back(), i % 2 == 0 ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{4, 5, 6, 7}, i / 2);
            set_state(load.back(), Step::RUNNING);
        }
        cmStep* holder = load[3];  // slice 1 of machines 4..7
        if (k.victim_asks_adapters) wants_windows(holder);
        for (WqAdapter* a : adapters) ASSERT_EQ(a->holdWindows(2, holder->id()), 1);
        gang_->do_dispatching();
        gang_->disjoint_set_upkeep();
        cmStep* s = step(4, 2, 100, big);
        wants_windows(s);
        const PreemptTry got = place_by_preempt(s);
        if (k.placed) {
            EXPECT_GE(got.rc, 0) << k.what;
            EXPECT_EQ(got.mpl, 1) << k.what;
            EXPECT_EQ(got.on, (std::vector<int>{4, 5, 6, 7})) << k.what;
            EXPECT_EQ(got.preempted, std::vector<std::string>{id(holder)}) << k.what;
            // The marks count at the victims' slice only.
            for (WqAdapter* a : adapters) {
                EXPECT_EQ(a->windowsMarkedPreempt(1), 2) << k.what;
                EXPECT_EQ(a->windowsMarkedPreempt(0), 0) << k.what;
            }
        } else {
            EXPECT_LT(got.rc, 0) << k.what;
            EXPECT_TRUE(got.preempted.empty()) << k.what;
            for (WqAdapter* a : adapters) EXPECT_EQ(a->windowsMarkedPreempt(1), 0) << k.what;
        }
        for (WqAdapter* a : adapters) {
            a->releaseWindows(holder->id());
            a->clearPreempt(-1);
        }
        for (cmStep* l : load) {
            set_state(l, Step::COMPLETED);
            for (cmMachine* m : machines_)
                for (int c = 0; c < 2; ++c)
                    for (int sl = 0; sl < 2; ++sl)
                        if (m->queryGangMatrixSlot(c, sl) == l) m->releaseGangMatrixSlot(c, sl);
        }
        set_state(s, Step::COMPLETED);
    }
}

// A START_CLASS limit holds a blocking step back: where two "small" tasks
// run already (START_CLASS[small] asks fewer than 2) the free slice is not
// offered; without the rule the step takes it.
TEST_F(GangSets, AStartClassLimitKeepsABlockingStepOffTheFreeSlice) {
    cmStep* low = step(4, 2, 10, small_);
    cmStep* low2 = step(4, 2, 10, small_);
    cmStep* high = step(4, 2, 10, small_);
    commit(low, {0, 1, 2, 3}, 0);
    commit(low2, {4, 5, 6, 7}, 0);
    commit(high, {0, 1, 2, 3}, 1);
    cmStep* s = step(4, 1, 100, small_);
    s->stepVars().blocking = 2;
    s->stepVars().blockingFactor = 2;
    gang_->do_dispatching();
    EXPECT_EQ(s->state(), Step::IDLE);
    for (int m = 4; m < 8; ++m)
        EXPECT_EQ(slots(m), (std::vector<std::string>{id(low2), "-", id(low2), "-"})) << mach(m);

    small_->start_class_rule.reset();
    clock_.advance_ms(1000);
    gang_->do_dispatching();
    EXPECT_EQ(s->state(), Step::PENDING);
    EXPECT_EQ(s->mplId, 1);
    EXPECT_EQ(slots(4), (std::vector<std::string>{id(low2), id(s), id(low2), id(s)}));
    EXPECT_EQ(slots(5), (std::vector<std::string>{id(low2), id(s), id(low2), id(s)}));
}

}  // namespace
