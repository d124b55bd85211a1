// The gang scheduler in one process on the settable clock: eight machines
// of two CPUs and two time slices each, in two groups of four whose
// matrices go out separately. Orders to schedule daemons and masters are
// kept instead of sent; the order threads run when the test says.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "GangMachinesFixture.h"
#include "core/Preempt.h"
#include "core/cm.h"
#include "gang/GangPlacementHost.h"
#include "gang/GangScheduler.h"
#include "gang/OneShotMessageOut.h"
#include "gang/SendGangSchedulingMatrixOut.h"
#include "net/TransactionCodes.h"
#include "records/GangSchedulingMatrix.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "requests/ModifyJob.h"
#include "scheduler/Placement.h"
#include "state/ClassRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

namespace {

class GangFixture : public GangMachines<> {
protected:
    GangFixture() : GangMachines(GangModelShape{"g", 100, 8, 1000, "", {"small", "big", "medium"}, 2}) {}
    void SetUp() override {
        GangMachines::SetUp();
        if (HasFatalFailure()) return;
        others_ = {cls("big"), cls("medium")};
        // The tests of the commit place by hand; the cycle's own placement
        // is asked only where a test says so.
        gang_->place_ = [](Gang&, cmStep*) { return -1; };
        gang_->groups_ = [this](Gang&) {
            return std::vector<std::vector<cmMachine*>>{{machines_.begin(), machines_.begin() + 4},
                                                        {machines_.begin() + 4, machines_.end()}};
        };
    }

    // A step of `machines` machines with `tasks` tasks on each, at system
    // priority `prio`, filed Idle.
    cmStep* step(int machines, int tasks, int prio, int usage = Step::SHARED, const char* cls = "small",
                 int nodes = 1) {
        return gang_step(cls, machines, tasks, prio, usage, nodes);
    }
    // Commits a placement of the step on machines `on` at `mpl`, each
    // machine giving it its CPUs free at that slice (a victim's count as
    // free), preempting `victims` first.
    void commit(cmStep* s, const std::vector<int>& on, int mpl, const std::vector<cmStep*>& victims = {}) {
        GangMachines::commit(s, on, mpl, victims, true);
    }
    // The matrix rows the machines should show: per machine, CPU 0 and 1,
    // slices 0 and 1.
    void expect_rows(const Rows& got, const std::map<int, std::vector<std::vector<std::string>>>& want,
                     const std::string& what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        for (const auto& [i, cpus] : want) {
            auto it = got.find(mach(i));
            ASSERT_NE(it, got.end()) << what << ": " << mach(i);
            EXPECT_EQ(it->second, cpus) << what << ": " << mach(i);
        }
    }

    std::vector<ClassRec*> others_;
};

using GangScheduler = GangFixture;

}  // namespace

// Placements committed into slices, one after the other, and the matrix
// each group's machines get in the following cycle: only the groups whose
// slots changed are sent, each with the machines that changed.
TEST_F(GangScheduler, PlacementsFillTheSlicesAndEachChangedGroupGetsItsMatrix) {
    gang_->do_dispatching();
    // The first cycle sends every group whole: no machine had a matrix.
    ASSERT_EQ(gang_->matrices.size(), 2u);
    gang_->matrices.clear();

    cmStep* a = step(4, 2, 100);  // packs two machines' CPUs... on four machines, both CPUs
    cmStep* b = step(2, 1, 90);   // one CPU of two machines of the second group
    cmStep* c = step(2, 1, 80);   // the other CPU of the same two machines
    cmStep* e = step(4, 1, 70, Step::SLICE_NOT_SHARED);
    const std::string A = id(a), B = id(b), C = id(c), E = id(e);
    struct Row {
        const char* what;
        cmStep* step;
        std::vector<int> on;
        int mpl;
        size_t matrices;                                            // matrices sent by the next cycle
        std::map<int, std::vector<std::vector<std::string>>> rows;  // of the last one sent
    } rows[] = {
        {"four machines, both CPUs, slice 0",
         a,
         {0, 1, 2, 3},
         0,
         1,
         {{0, {{A, ""}, {A, ""}}}, {1, {{A, ""}, {A, ""}}}, {2, {{A, ""}, {A, ""}}}, {3, {{A, ""}, {A, ""}}}}},
        {"two machines of the other group, one CPU",
         b,
         {4, 5},
         0,
         1,
         {{4, {{B, ""}, {"", ""}}}, {5, {{B, ""}, {"", ""}}}}},
        {"the same machines' second CPU, beside it",
         c,
         {4, 5},
         0,
         1,
         {{4, {{B, ""}, {C, ""}}}, {5, {{B, ""}, {C, ""}}}}},
        {"the first group's second slice",
         e,
         {0, 1, 2, 3},
         1,
         1,
         {{0, {{A, E}, {A, ""}}}, {1, {{A, E}, {A, ""}}}, {2, {{A, E}, {A, ""}}}, {3, {{A, E}, {A, ""}}}}},
    };
    for (const Row& r : rows) {
        gang_->orders.clear();
        gang_->matrices.clear();
        commit(r.step, r.on, r.mpl);
        EXPECT_EQ(r.step->state(), Step::PENDING) << r.what;
        EXPECT_EQ(r.step->mplId, r.mpl) << r.what;
        // No victims: the start goes at once, from no thread.
        EXPECT_EQ(gang_->orders, std::vector<std::string>{"3 start"}) << r.what;
        EXPECT_TRUE(gang_->threads.empty()) << r.what;
        clock_.advance_ms(1000);
        gang_->do_dispatching();
        ASSERT_EQ(gang_->matrices.size(), r.matrices) << r.what;
        expect_rows(gang_->matrices.back(), r.rows, r.what);
    }
    // Nothing changed: nothing is sent.
    gang_->matrices.clear();
    clock_.advance_ms(1000);
    gang_->do_dispatching();
    EXPECT_TRUE(gang_->matrices.empty());
    // Past the broadcast cycle every group goes whole again.
    clock_.advance_ms(301 * 1000);
    gang_->do_dispatching();
    ASSERT_EQ(gang_->matrices.size(), 2u);
    EXPECT_EQ(gang_->matrices[0].size(), 4u);
    EXPECT_EQ(gang_->matrices[1].size(), 4u);
}

// A higher step placed on a lower step's slots preempts it first; its start
// waits until the lower step has left them; once the higher step is gone the
// lower one is put back onto its machines and resumed.
TEST_F(GangScheduler, PreemptionHoldsTheStartUntilTheVictimLeavesAndTheVictimIsResumedLater) {
    cmStep* low = step(4, 2, 10);
    commit(low, {4, 5, 6, 7}, 0);
    set_state(low, Step::RUNNING);
    gang_->do_dispatching();
    gang_->orders.clear();

    cmStep* high = step(4, 2, 100);
    commit(high, {4, 5, 6, 7}, 0, {low});
    EXPECT_EQ(low->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(std::string(low->preemptingStepId.c_str()), id(high));
    EXPECT_EQ(high->state(), Step::PENDING);
    // The start waits on its thread; only the preemption order went.
    EXPECT_EQ(std::count(gang_->orders.begin(), gang_->orders.end(), "3 start"), 0);
    ASSERT_EQ(gang_->threads.size(), 1u);

    const long long t0 = Clock::now();
    gang_->each_second = [&](long long now) {
        if (now == t0 + 5) set_state(low, Step::PREEMPTED);
    };
    gang_->run_threads();
    EXPECT_EQ(Clock::now(), t0 + 5);
    EXPECT_EQ(std::count(gang_->orders.begin(), gang_->orders.end(), "3 start"), 1);
    clock_.advance_ms(1000);
    gang_->do_dispatching();
    ASSERT_FALSE(gang_->matrices.empty());
    expect_rows(gang_->matrices.back(),
                {{4, {{id(high), ""}, {id(high), ""}}},
                 {5, {{id(high), ""}, {id(high), ""}}},
                 {6, {{id(high), ""}, {id(high), ""}}},
                 {7, {{id(high), ""}, {id(high), ""}}}},
                "the higher step holds the slots");
    // The preempted step found no room while the higher one runs.
    EXPECT_EQ(low->state(), Step::PREEMPTED);

    // The higher step ends: its slots are free, the lower step comes back.
    set_state(high, Step::RUNNING);
    set_state(high, Step::COMPLETED);
    gang_->orders.clear();
    clock_.advance_ms(1000);
    gang_->do_dispatching();
    EXPECT_EQ(low->state(), Step::RESUME_PENDING);
    EXPECT_EQ(low->mplId, 0);
    ASSERT_EQ(gang_->threads.size(), 1u);
    gang_->run_threads();
    EXPECT_EQ(std::count(gang_->orders.begin(), gang_->orders.end(), "96 " + id(low)), 1);
    clock_.advance_ms(1000);
    gang_->do_dispatching();
    ASSERT_FALSE(gang_->matrices.empty());
    expect_rows(gang_->matrices.back(),
                {{4, {{id(low), ""}, {id(low), ""}}},
                 {5, {{id(low), ""}, {id(low), ""}}},
                 {6, {{id(low), ""}, {id(low), ""}}},
                 {7, {{id(low), ""}, {id(low), ""}}}},
                "the lower step is back");
}

// A victim that never leaves Preempt Pending is cancelled at 160 seconds,
// and at 180 seconds the start is withheld rather than run on CPUs the
// victim may still use: the step is Idle again and its slots are free.
TEST_F(GangScheduler, AStartIsWithheldWhileAVictimStillHoldsItsSlots) {
    cmStep* low = step(2, 2, 10);
    commit(low, {0, 1}, 0);
    set_state(low, Step::RUNNING);
    cmStep* high = step(2, 2, 100);
    commit(high, {0, 1}, 0, {low});
    ASSERT_EQ(gang_->threads.size(), 1u);
    gang_->orders.clear();
    gang_->order_times.clear();
    const long long t0 = Clock::now();
    gang_->run_threads();
    ASSERT_EQ(gang_->orders.size(), 1u);
    EXPECT_EQ(gang_->order_times[0], t0 + Gang::kCancelSeconds);
    EXPECT_EQ(low->state(), Step::REMOVE_PENDING);
    EXPECT_EQ(Clock::now(), t0 + Gang::kGiveUpSeconds);
    EXPECT_EQ(std::count(gang_->orders.begin(), gang_->orders.end(), "6 " + id(low)), 1);
    EXPECT_EQ(std::count(gang_->orders.begin(), gang_->orders.end(), "3 start"), 0);
    EXPECT_EQ(high->state(), Step::IDLE);
    for (int i : {0, 1})
        for (int c : {0, 1}) EXPECT_NE(machines_[static_cast<size_t>(i)]->queryGangMatrixSlot(c, 0), high);
}

// A victim already preempted costs no wait.
TEST_F(GangScheduler, AVictimAlreadyPreemptedCostsNoWait) {
    cmStep* low = step(2, 1, 10);
    commit(low, {2, 3}, 0);
    set_state(low, Step::RUNNING);
    gang_->orders.clear();
    cmStep* high = step(2, 1, 100);
    commit(high, {2, 3}, 0, {low});
    set_state(low, Step::PREEMPTED);
    const long long t0 = Clock::now();
    gang_->run_threads();
    EXPECT_EQ(Clock::now(), t0);
    EXPECT_EQ(std::count(gang_->orders.begin(), gang_->orders.end(), "3 start"), 1);
}

// A matrix that does not reach its machines is cancelled there and sent
// again with a longer delivery time; after the third failure it is dropped
// and the next pass sends every group whole.
TEST_F(GangScheduler, AFailedMatrixIsCancelledResentAndAfterRepeatedFailuresForcesAWholeBroadcast) {
    for (int i = 0; i < 8; ++i) machines_[static_cast<size_t>(i)]->set_hierarchical_level_delay(0.0);
    gang_->do_dispatching();
    ASSERT_EQ(gang_->matrices.size(), 2u);
    const long long now = Clock::now();
    // No level delays: the matrix commits a second later.
    EXPECT_EQ(gang_->commits[0], now + 1);
    const long long id = gang_->matrix_ids[0];
    gang_->matrices.clear();
    gang_->attempts.clear();
    gang_->commits.clear();

    ASSERT_TRUE(gang_->matrix_delivery_failed(id));
    EXPECT_EQ(gang_->cancellations, 1);
    ASSERT_EQ(gang_->attempts, std::vector<int>{2});
    // Attempt 2: max(-1, 1) * 2^2 = 4 seconds.
    EXPECT_EQ(gang_->commits[0], now + 4);
    EXPECT_FALSE(gang_->force_broadcast());
    ASSERT_TRUE(gang_->matrix_delivery_failed(id));
    EXPECT_EQ(gang_->cancellations, 2);
    EXPECT_TRUE(gang_->force_broadcast());
    EXPECT_EQ(gang_->attempts.size(), 1u);
    // It is gone from the manager: a further notice finds nothing.
    EXPECT_FALSE(gang_->matrix_delivery_failed(id));

    gang_->matrices.clear();
    clock_.advance_ms(1000);
    gang_->do_dispatching();
    EXPECT_EQ(gang_->matrices.size(), 2u);
    EXPECT_FALSE(gang_->force_broadcast());
}

// Level delays: twice the mean of those that report one, when more than
// half of the nodes do; a Down machine is left out of its matrix.
TEST_F(GangScheduler, DeliveryDelayAndDownMachines) {
    std::vector<String> four = {machines_[0]->name(), machines_[1]->name(), machines_[2]->name(), machines_[3]->name()};
    struct Case {
        std::vector<double> delays;
        double want;
    } cases[] = {
        {{0, 0, 0, 0}, -1.0},
        {{1.0, 3.0, 0, 0}, -1.0},  // two of four is not more than half
        {{1.0, 2.0, 3.0, 0}, 4.0},
        {{2.0, 2.0, 2.0, 2.0}, 4.0},
    };
    for (const Case& c : cases) {
        for (size_t i = 0; i < 4; ++i) machines_[i]->set_hierarchical_level_delay(c.delays[i]);
        EXPECT_DOUBLE_EQ(gang_->transmissionDelay(four), c.want);
    }
    for (size_t i = 0; i < 4; ++i) machines_[i]->set_hierarchical_level_delay(0.0);
    machines_[2]->set_startd_state("Down");
    gang_->do_dispatching();
    ASSERT_EQ(gang_->matrices.size(), 2u);
    EXPECT_EQ(gang_->matrices[0].size(), 3u);
    EXPECT_EQ(gang_->matrices[0].count(mach(2)), 0u);
    machines_[2]->set_startd_state("Idle");
}

// The start-class rule of the step's class on a machine's running steps.
TEST_F(GangScheduler, StartClassRulesDecideWhichMachinesAreCandidates) {
    cmStep* runner = step(1, 1, 10);
    commit(runner, {6}, 0);
    set_state(runner, Step::RUNNING);
    cmStep* probe = step(1, 1, 50);
    auto rule = [&](std::vector<std::pair<const char*, int>> entries) {
        auto r = std::make_unique<StartClassRec>();
        for (auto& [n, v] : entries) {
            r->startclass_constraint_name.emplace_back(n);
            r->startclass_constraint_rec.push_back(nullptr);
            r->startclass_constraint_value.push_back(v);
        }
        cls_->start_class_rule = std::move(r);
    };
    struct Case {
        std::vector<std::pair<const char*, int>> rule;
        int machine;
        int want;
        int excess;  // recorded for "small" on the machine, -1 none
    } cases[] = {
        {{}, 6, 1, -1},
        {{{"small", 2}}, 6, 1, -1},
        {{{"small", 1}}, 6, 0, 1},
        {{{"small", 0}}, 6, 0, 1},
        {{{"allclasses", 1}}, 6, 0, 1},
        {{{"allclasses", 4}}, 6, 1, -1},
        {{{"small", 0}}, 7, 1, -1},  // nothing runs there
    };
    for (const Case& c : cases) {
        cmMachine* m = machines_[static_cast<size_t>(c.machine)];
        m->start_class_names.clear();
        m->start_counts.clear();
        m->start_counts_in_use.clear();
        if (c.rule.empty())
            cls_->start_class_rule.reset();
        else
            rule(c.rule);
        EXPECT_EQ(gang_->IsMachineCandidate(m, probe), c.want) << &c - cases;
        if (c.excess < 0) {
            EXPECT_TRUE(m->start_class_names.empty());
        } else {
            ASSERT_EQ(m->start_class_names.size(), 1u);
            EXPECT_EQ(std::string(m->start_class_names[0].c_str()), "small");
            EXPECT_EQ(m->start_counts[0], c.excess);
        }
    }
    cls_->start_class_rule.reset();
    // A class the preemption chose is spared.
    gang_->StartExprRunClassList().push_back("small");
    EXPECT_EQ(gang_->ChkPreemptableList("small"), 0);
    EXPECT_EQ(gang_->ChkPreemptableList("allclasses"), 0);
    EXPECT_EQ(gang_->ChkPreemptableList("other"), 1);
    gang_->StartExprRunClassList().clear();
    EXPECT_EQ(gang_->ChkPreemptableList("allclasses"), 1);
}

// A one-shot message is sent three times at most and then tells its sender.
TEST(GangOneShotMessage, ThreeTriesThenTheStatusIsZero) {
    int status = 1;
    auto* cancel = new GangSchedulingMatrixCancellation(5);
    cancel->get_ref("test");
    auto* m = new HierarchicalMessageOut("cm", {String("a"), String("b")}, cancel, &status);
    cancel->rel_ref("test");
    EXPECT_EQ(m->reInit(1), OutboundTransAction::REINIT_RESEND);
    EXPECT_EQ(m->reInit(2), OutboundTransAction::REINIT_RESEND);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(m->reInit(3), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(m->body().destinations.size(), 2u);
    wq::drop_unsent(m, "test");
}

// A class that preempts another with type ALL makes every such step on the
// placement's machines a victim; with ENOUGH none ("big" preempts "small"
// ALL, "medium" preempts "big" ENOUGH in the test configuration).
TEST_F(GangScheduler, PreemptAllTakesEveryStepOfAnAllClassOnThePlacementsMachines) {
    struct Case {
        const char* low;
        const char* high;
        bool victim;
    } cases[] = {{"small", "big", true}, {"big", "medium", false}};
    int first = 0;
    for (const Case& c : cases) {
        cmStep* low = step(2, 1, 10, Step::SHARED, c.low);
        commit(low, {first, first + 1}, 0);
        set_state(low, Step::RUNNING);
        cmStep* high = step(1, 1, 100, Step::SHARED, c.high);
        Accumulator acc(8);
        auto* a = new Machine_Allocation;
        a->machine = machines_[static_cast<size_t>(first)];
        acc.run_list[0].push_back(a);
        d_.serverpath_lock.p();
        d_.update_queues.p();
        Step::writeLock(high, "test", __LINE__);
        gang_->do_preempt_alls(high, &acc);
        Step::unlock(high, "test", __LINE__);
        d_.update_queues.v();
        d_.serverpath_lock.v();
        if (c.victim) {
            EXPECT_EQ(acc.preempt_steps, std::vector<cmStep*>{low}) << c.high;
            EXPECT_EQ(low->state(), Step::PREEMPT_PENDING) << c.high;
        } else {
            EXPECT_TRUE(acc.preempt_steps.empty()) << c.high;
            EXPECT_EQ(low->state(), Step::RUNNING) << c.high;
        }
        first += 2;
    }
}

// The cycle with its own placement over the two sets of four machines: a
// table of waiting steps, each placed by the next cycle, and the slots its
// machines then show (per machine, per CPU, the step of each slice).
TEST_F(GangScheduler, TheCyclePlacesWaitingStepsIntoSlicesOverTwoSets) {
    gang_->place_ = nullptr;
    gang_->groups_ = nullptr;
    // Initiators for both slices of both CPUs.
    for (cmMachine* m : machines_) {
        m->set_max_starters(4);
        m->max_starters_cm = 4;
        m->get_runclass(cls_)->max = 4;
    }
    gang_->do_dispatching();
    EXPECT_EQ(gang_->disjoint_set_count(), 2);
    ASSERT_EQ(gang_->matrices.size(), 2u);
    EXPECT_EQ(gang_->matrices[0].size(), 4u);
    EXPECT_EQ(gang_->matrices[1].size(), 4u);

    struct Row {
        const char* what;
        int machines, tasks;
        int blocking;            // 0 none, else the step's blocking (1 unlimited, or a factor)
        std::vector<int> hosts;  // a host list, by machine number
        int usage;
        std::vector<int> want_on;  // the machines it is placed on
        int want_mpl;
    } rows[] = {
        {"four machines of two tasks: one whole set at slice 0", 4, 2, 0, {}, Step::SHARED, {4, 5, 6, 7}, 0},
        {"a host list: the named machines", 2, 1, 0, {1, 2}, Step::SHARED, {1, 2}, 0},
        {"two machines of one task beside it: the idle ones first", 2, 1, 0, {}, Step::SHARED, {0, 3}, 0},
        {"four machines of two tasks again: the next slice of the fuller set",
         4,
         2,
         0,
         {},
         Step::SHARED,
         {0, 1, 2, 3},
         1},
    };
    std::vector<cmStep*> placed;
    for (const Row& r : rows) {
        // A host list names one machine per node.
        cmStep* s = step(r.machines, r.tasks, 100 - static_cast<int>(placed.size()), r.usage, "small",
                         r.hosts.empty() ? 1 : static_cast<int>(r.hosts.size()));
        if (r.blocking) {
            s->stepVars().blocking = r.blocking;
            s->stepVars().blockingFactor = r.blocking;
        }
        if (!r.hosts.empty()) {
            std::vector<String> hosts;
            for (int h : r.hosts) hosts.push_back(machines_[static_cast<size_t>(h)]->name());
            s->set_host_list(hosts);
        }
        gang_->orders.clear();
        clock_.advance_ms(1000);
        gang_->do_dispatching();
        EXPECT_EQ(s->state(), Step::PENDING) << r.what;
        EXPECT_EQ(s->mplId, r.want_mpl) << r.what;
        std::vector<int> on;
        for (int i = 0; i < s->run_mach_count; ++i)
            for (size_t k = 0; k < machines_.size(); ++k)
                if (machines_[k] == s->run_mach()[i]) on.push_back(static_cast<int>(k));
        std::sort(on.begin(), on.end());
        EXPECT_EQ(on, r.want_on) << r.what;
        EXPECT_EQ(std::count(gang_->orders.begin(), gang_->orders.end(), "3 start"), 1) << r.what;
        placed.push_back(s);
    }
    // What the machines' rows hold after the table.
    auto slot = [&](int m, int c, int k) -> std::string {
        cmStep* s = machines_[static_cast<size_t>(m)]->queryGangMatrixSlot(c, k);
        return s ? id(s) : "-";
    };
    const std::string A = id(placed[0]), B = id(placed[1]), C = id(placed[2]), D = id(placed[3]);
    // Per machine: CPU 0 slices 0 and 1, CPU 1 slices 0 and 1.
    const std::vector<std::vector<std::string>> want = {
        {C, D, "-", D},   {B, D, "-", D},   {B, D, "-", D},   {C, D, "-", D},
        {A, "-", A, "-"}, {A, "-", A, "-"}, {A, "-", A, "-"}, {A, "-", A, "-"},
    };
    for (int m = 0; m < 8; ++m) {
        std::vector<std::string> got;
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 2; ++k) got.push_back(slot(m, c, k));
        EXPECT_EQ(got, want[static_cast<size_t>(m)]) << mach(m);
    }
    // The last cycle's matrix carries the new slice of the machines it
    // changed.
    ASSERT_FALSE(gang_->matrices.empty());
    const Rows& last = gang_->matrices.back();
    for (int m : {0, 1, 2, 3}) {
        auto it = last.find(mach(m));
        ASSERT_NE(it, last.end()) << mach(m);
        EXPECT_EQ(it->second[0][1], D) << mach(m);
        EXPECT_EQ(it->second[1][1], D) << mach(m);
    }
}

// A changed execution factor goes into the step's own slots of its time
// slice on each machine, and marks the machine's matrix changed; the other
// step's slots keep theirs.
TEST_F(GangScheduler, AChangedExecutionFactorGoesIntoTheStepsSlots) {
    cmStep* a = step(2, 1, 10);
    cmStep* b = step(2, 1, 20);
    commit(a, {0, 1}, 0);
    commit(b, {0, 1}, 0);
    for (int i : {0, 1}) {
        cmMachine* m = machines_[static_cast<size_t>(i)];
        m->clear(MACH_GANG_SCHEDULE_CHANGED);
        m->lock("test");
        ModifyJobInboundTransaction::set_slice_factor(m, a, 3);
        m->unlock("test");
        EXPECT_TRUE(m->has(MACH_GANG_SCHEDULE_CHANGED));
        for (int c : {0, 1}) {
            const cmMachine::TimeSlice& t = m->node_schedule[static_cast<size_t>(c)][0];
            EXPECT_EQ(t.factor, t.step == a ? 3 : 1) << mach(i) << " cpu " << c;
        }
    }
}

// The matrix that goes out is expanded by the execution factors: a row of
// a step whose factor is 2 or 3 gets that many slices. The expansion moves
// the later slices in time, so the whole group's matrix goes, unchanged
// machines too; a factor of 1 or 99 expands nothing and only the changed
// machines get the matrix.
TEST_F(GangScheduler, AnExecutionFactorExpandsTheMatrixAndSendsItWhole) {
    struct Case {
        int factor;
        size_t machines;                                // of the first group, in the matrix sent
        std::vector<std::vector<std::string>> changed;  // the rows of a machine of the step (a, b slots)
    } cases[] = {
        {1, 2, {{"A", "B"}, {"", ""}}},
        {2, 4, {{"A", "A", "B"}, {"", "", ""}}},
        {3, 4, {{"A", "A", "A", "B"}, {"", "", "", ""}}},
        {99, 2, {{"A", "B"}, {"", ""}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.factor);
        cmStep* a = step(2, 1, 10);
        cmStep* b = step(2, 1, 10);
        commit(a, {0, 1}, 0);
        commit(b, {0, 1}, 1);
        clock_.advance_ms(1000);
        gang_->do_dispatching();
        gang_->matrices.clear();
        for (int i : {0, 1}) {
            m(i)->lock("test");
            ModifyJobInboundTransaction::set_slice_factor(m(i), a, k.factor);
            m(i)->unlock("test");
        }
        clock_.advance_ms(1000);
        gang_->do_dispatching();
        ASSERT_EQ(gang_->matrices.size(), 1u);
        const Rows& sent = gang_->matrices[0];
        EXPECT_EQ(sent.size(), k.machines);
        std::vector<std::vector<std::string>> want = k.changed;
        for (auto& cpu : want)
            for (std::string& slot : cpu) slot = slot == "A" ? id(a) : slot == "B" ? id(b) : slot;
        for (int i : {0, 1}) {
            auto it = sent.find(mach(i));
            ASSERT_NE(it, sent.end()) << mach(i);
            EXPECT_EQ(it->second, want) << mach(i);
        }
        if (k.machines == 4) {
            auto it = sent.find(mach(2));
            ASSERT_NE(it, sent.end());
            EXPECT_EQ(it->second, std::vector<std::vector<std::string>>(2, std::vector<std::string>(want[0].size())));
        }
        // The managed matrix answers the query of the machine's expanded row.
        NodeSchedule* row = gang_->matrix_manager().getExpandedNodeSchedule(m(0)->name());
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->timeSliceCount(0), static_cast<int>(want[0].size()));
        row->rel_ref("getExpandedNodeSchedule");
        // The steps leave their slots for the next case.
        for (cmStep* s : {a, b}) {
            set_state(s, Step::RUNNING);
            set_state(s, Step::COMPLETED);
        }
        clock_.advance_ms(1000);
        gang_->do_dispatching();
        gang_->matrices.clear();
    }
}

// The expansion's arithmetic on one matrix: the rows' factors, the
// largest, and a matrix whose expansion would pass the slices a start
// daemon accepts is left as it is.
TEST(GangExpansion, RowsAreRepeatedByTheirStepsFactors) {
    GangSchedulingMatrix m(3, 1000, 30);
    auto* row = new NodeSchedule("n", 1, 3);
    row->setSlice(0, 0, "a");
    row->setSlice(0, 2, "c");
    m.addNode("n", row);
    const StepFactors factors{{"a", 3}, {"c", 99}};
    EXPECT_EQ(Gang::row_factor(m, 0, factors), 3);
    EXPECT_EQ(Gang::row_factor(m, 1, factors), 1);
    EXPECT_EQ(Gang::row_factor(m, 2, factors), 1);
    EXPECT_EQ(Gang::maxExpansionFactor(m, factors), 3);
    EXPECT_EQ(Gang::maxExpansionFactor(m, {}), 1);
    GangSchedulingMatrix* copy = Gang::broadcast_copy(m, factors);
    EXPECT_EQ(copy->timeSlices(), 5);
    EXPECT_EQ(copy->idTime(), 1000);
    std::vector<std::string> slots;
    for (int k = 0; k < 5; ++k) slots.push_back(copy->node("n")->sliceStep(0, k).c_str());
    EXPECT_EQ(slots, (std::vector<std::string>{"a", "a", "a", "", "c"}));
    copy->rel_ref("Gang::copy");

    GangSchedulingMatrix wide(100, 1000, 30);
    auto* many = new NodeSchedule("n", 1, 100);
    for (int k = 0; k < 100; ++k) many->setSlice(0, k, "a");
    wide.addNode("n", many);
    EXPECT_EQ(Gang::maxExpansionFactor(wide, factors), 1);
    GangSchedulingMatrix* same = Gang::broadcast_copy(wide, factors);
    EXPECT_EQ(same->timeSlices(), 100);
    same->rel_ref("Gang::copy");
}

// An order to a start daemon is sent eleven times at most; the matrix
// order that gives up says so and counts as a matrix not delivered: the
// matrix is cancelled on its machines and sent again, as a failure notice
// would have it. A cancellation that gives up only says so.
TEST_F(GangScheduler, AMatrixOrderThatGivesUpCancelsTheMatrixAndSendsItAgain) {
    for (int i = 0; i < 8; ++i) machines_[static_cast<size_t>(i)]->set_hierarchical_level_delay(0.0);
    cm* before = cm::thecm;
    cm::thecm = &d_;
    gang_->do_dispatching();
    ASSERT_EQ(gang_->matrices.size(), 2u);
    const long long id = gang_->matrix_ids[0];
    const String node(gang_->matrices[0].begin()->first.c_str());
    gang_->attempts.clear();
    std::unique_ptr<SendGangSchedulingMatrixOut> order = gang_->matrix_manager().refreshOrder(node);
    ASSERT_EQ(order->matrix_ids(), std::vector<long long>{id});
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(order->reInit(i), OutboundTransAction::REINIT_RESEND) << i;
    EXPECT_EQ(gang_->cancellations, 0);
    EXPECT_EQ(order->reInit(11), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(gang_->cancellations, 1);
    EXPECT_EQ(gang_->attempts, std::vector<int>{2});

    auto* cancel = new CancelGangSchedulingMatrixOut(node, id);
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(cancel->reInit(i), OutboundTransAction::REINIT_RESEND);
    EXPECT_EQ(cancel->reInit(11), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(gang_->cancellations, 1);
    EXPECT_EQ(gang_->attempts.size(), 1u);
    wq::drop_unsent(cancel, "test");
    cm::thecm = before;
}

// The matrix query reads a machine's row from the newest matrix sent; a
// failed-delivery notice of an unknown matrix changes nothing.
TEST_F(GangScheduler, AMachineReadsItsRowFromTheNewestMatrixSent) {
    EXPECT_EQ(machines_[0]->getExpandedNodeSchedule(), nullptr);
    cmStep* a = step(1, 1, 10);
    commit(a, {0}, 0);
    gang_->do_dispatching();
    NodeSchedule* row = machines_[0]->getExpandedNodeSchedule();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::string(row->sliceStep(0, 0).c_str()), id(a));
    EXPECT_EQ(std::string(row->sliceStep(1, 0).c_str()), "");
    row->rel_ref("getExpandedNodeSchedule");
    d_.failedToSendGangSchedulingMatrix(12345);
    EXPECT_EQ(gang_->cancellations, 0);
}

// A step found running after a restart is fitted back onto the slots of
// its machines: its state stays, it leaves the recovery tree and its
// machines' recovery initiators count it as running again.
TEST_F(GangScheduler, ARecoveringStepIsPutBackOntoItsMachinesSlots) {
    // The test configuration's START_CLASS[small] would count the step's own
    // tasks against it.
    cls_->start_class_rule.reset();
    cmStep* r = step(2, 2, 10);
    commit(r, {2, 3}, 0);
    set_state(r, Step::RUNNING);
    found_after_restart(r, {2, 3});
    ASSERT_TRUE(d_.recoverypath.contains(r));
    gang_->orders.clear();
    gang_->do_dispatching();
    EXPECT_FALSE(d_.recoverypath.contains(r));
    EXPECT_EQ(r->state(), Step::RUNNING);
    EXPECT_TRUE(gang_->threads.empty());
    for (int i : {2, 3}) {
        cmMachine* m = machines_[static_cast<size_t>(i)];
        EXPECT_EQ(m->queryGangMatrixSlot(0, 0), r) << mach(i);
        EXPECT_EQ(m->queryGangMatrixSlot(1, 0), r) << mach(i);
        EXPECT_EQ(m->recovery_initiators, 0) << mach(i);
    }
}

namespace {

// Per machine, CPU 0 slices 0 and 1, then CPU 1 slices 0 and 1 ("-" free).
using Grid = std::vector<std::vector<std::string>>;

}  // namespace

// The first waiting step of a class domain is its top step: when it cannot
// start, the machines that free first are reserved for it, and a lower step
// may take a reserved machine only when it ends before the top step's
// start. Each row is one cycle, with the slots the eight machines then hold.
TEST_F(GangScheduler, TheTopStepReservesWhatFreesFirstAndLowerStepsOnlyBackfill) {
    gang_->place_ = nullptr;
    gang_->groups_ = nullptr;
    gang_->do_dispatching();
    // One running step on each of the first four machines, for 600 s.
    std::vector<cmStep*> first;
    const int now = static_cast<int>(Clock::now());
    for (int i = 0; i < 4; ++i) {
        cmStep* r = step(1, 2, 10 + i);
        commit(r, {i}, 0);
        set_state(r, Step::RUNNING);
        r->expected_end = r->hard_end = now + 600;
        first.push_back(r);
    }
    cmStep* top = step(8, 2, 100);  // every machine, both CPUs
    cmStep* lower = step(2, 2, 50);
    cmStep* shorter = step(1, 2, 40);
    shorter->stepVars().wallClockLimit.set(60, 60);
    const std::string T = id(top), S = id(shorter);
    auto R = [&](int i) {
        return std::vector<std::string>{id(first[static_cast<size_t>(i)]), "-", id(first[static_cast<size_t>(i)]), "-"};
    };
    auto grid = [&] {
        Grid out;
        for (cmMachine* m : machines_) {
            std::vector<std::string> row;
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < 2; ++k) {
                    cmStep* s = m->queryGangMatrixSlot(c, k);
                    row.push_back(s ? id(s) : "-");
                }
            out.push_back(row);
        }
        return out;
    };
    const std::vector<std::string> free = {"-", "-", "-", "-"};
    auto all = [](const std::string& a) { return std::vector<std::string>{a, "-", a, "-"}; };
    struct Row {
        const char* what;
        std::function<void()> before;
        int top_state, lower_state, shorter_state;
        Grid want;
    } rows[] = {
        {"four machines busy for 600 s: the top step reserves them; only the step that ends before may use the "
         "free ones",
         [] {},
         Step::IDLE,
         Step::IDLE,
         Step::PENDING,
         {R(0), R(1), R(2), R(3), all(S), free, free, free}},
        {"the first steps ended: the top step now waits for the shorter one, and still nothing longer starts",
         [&] {
             for (cmStep* r : first) set_state(r, Step::COMPLETED);
             set_state(shorter, Step::RUNNING);
         },
         Step::IDLE,
         Step::IDLE,
         Step::RUNNING,
         {free, free, free, free, all(S), free, free, free}},
        {"every machine free: the top step starts on all eight",
         [&] { set_state(shorter, Step::COMPLETED); },
         Step::PENDING,
         Step::IDLE,
         -1,  // ended (the queues may have moved it on)
         {all(T), all(T), all(T), all(T), all(T), all(T), all(T), all(T)}},
    };
    for (const Row& row : rows) {
        row.before();
        gang_->orders.clear();
        clock_.advance_ms(1000);
        gang_->do_dispatching();
        EXPECT_EQ(top->state(), row.top_state) << row.what;
        EXPECT_EQ(lower->state(), row.lower_state) << row.what;
        if (row.shorter_state >= 0) {
            EXPECT_EQ(shorter->state(), row.shorter_state) << row.what;
        }
        EXPECT_EQ(grid(), row.want) << row.what;
    }
    EXPECT_EQ(top->mplId, 0);
    EXPECT_NE(top->cm_flags & CM_GANG_TOP_DOG, 0);
    // The matrix that went out carries the top step on every machine.
    ASSERT_FALSE(gang_->matrices.empty());
    const Rows& last = gang_->matrices.back();
    for (int m = 0; m < 8; ++m) {
        auto it = last.find(mach(m));
        ASSERT_NE(it, last.end()) << mach(m);
        EXPECT_EQ(it->second, (std::vector<std::vector<std::string>>{{T, ""}, {T, ""}})) << mach(m);
    }
}

// A reservation for one time slice waits for the latest hard end of the
// steps in that slice of the reserved machines.
TEST_F(GangScheduler, AReservationForOneSliceWaitsForTheLastStepInIt) {
    gang_->do_dispatching();
    cmStep* a = step(1, 1, 10);
    cmStep* b = step(1, 1, 20);
    cmStep* c = step(1, 1, 30);
    commit(a, {0}, 0);
    commit(b, {1}, 0);
    commit(c, {1}, 1);
    a->hard_end = 500;
    b->hard_end = 700;
    c->hard_end = 900;
    BitVector both(gang_->NumberOfBits());
    both.set(machines_[0]->index);
    both.set(machines_[1]->index);
    BitVector first(gang_->NumberOfBits());
    first.set(machines_[0]->index);
    struct Case {
        const char* what;
        const BitVector* machines;
        int mpl, delay, want;
    } cases[] = {
        {"slice 0 of both machines", &both, 0, 100, 700},
        {"slice 1 of both machines", &both, 1, 100, 900},
        {"slice 0 of the first machine", &first, 0, 100, 500},
        {"slice 1 of the first machine: nothing there", &first, 1, 100, 100},
        {"a delay already past every end stays", &both, 0, 1000, 1000},
    };
    for (const Case& k : cases) {
        Backfill map(1, gang_->NumberOfBits());
        map.delay_time = k.delay;
        EXPECT_EQ(gang_->reserving_nodes_mpl(&map, *k.machines, k.mpl), 0) << k.what;
        EXPECT_EQ(map.delay_time, k.want) << k.what;
    }
}

// A preempted step is put back only onto its own machines. While they are
// busy it holds its class's reservation of them until they free, so a
// waiting step named to those machines starts there only when it ends
// before; once they are free it is resumed at the slice they all have
// free. Each row is one cycle, with the slots the machines then hold.
TEST_F(GangScheduler, APreemptedStepHoldsItsMachinesAndComesBackOntoThem) {
    gang_->do_dispatching();
    cmStep* low = step(4, 2, 10);
    commit(low, {4, 5, 6, 7}, 0);
    set_state(low, Step::RUNNING);
    // Two steps of one machine each take two of its machines, for 600 s.
    cmStep* high = step(1, 2, 100);
    commit(high, {4}, 0, {low});
    set_state(low, Step::PREEMPTED);
    gang_->run_threads();
    set_state(high, Step::RUNNING);
    gang_->do_dispatching();
    ASSERT_EQ(low->state(), Step::PREEMPTED);
    cmStep* second = step(1, 2, 90);
    commit(second, {5}, 0);
    set_state(second, Step::RUNNING);
    for (cmStep* s : {high, second}) s->expected_end = s->hard_end = static_cast<int>(Clock::now()) + 600;
    gang_->place_ = nullptr;
    gang_->groups_ = nullptr;
    // Two steps that name the preempted step's free machines.
    auto named = [&](int prio, int seconds) {
        cmStep* s = step(2, 2, prio, Step::SHARED, "small", 2);
        s->set_host_list({machines_[6]->name(), machines_[7]->name()});
        s->stepVars().wallClockLimit.set(seconds, seconds);
        return s;
    };
    cmStep* longer = named(50, 3600);
    cmStep* shorter = named(40, 60);
    const std::string L = id(low), H = id(high), H2 = id(second), S = id(shorter);
    auto grid = [&] {
        Grid out;
        for (int i = 4; i < 8; ++i) {
            std::vector<std::string> row;
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < 2; ++k) {
                    cmStep* s = machines_[static_cast<size_t>(i)]->queryGangMatrixSlot(c, k);
                    row.push_back(s ? id(s) : "-");
                }
            out.push_back(row);
        }
        return out;
    };
    auto all = [](const std::string& a) { return std::vector<std::string>{a, "-", a, "-"}; };
    const std::vector<std::string> free = {"-", "-", "-", "-"};
    struct Row {
        const char* what;
        std::function<void()> before;
        int low_state, longer_state, shorter_state;
        size_t resumes;  // resume threads started by the cycle
        Grid want;       // machines 4 to 7
    } rows[] = {
        {"two of its machines busy for 600 s: it stays preempted; only the step that ends before takes the others",
         [] {},
         Step::PREEMPTED,
         Step::IDLE,
         Step::PENDING,
         0,
         {all(H), all(H2), all(S), all(S)}},
        {"the steps on its machines ended, the short one still runs: still no room",
         [&] {
             set_state(high, Step::COMPLETED);
             set_state(second, Step::COMPLETED);
             set_state(shorter, Step::RUNNING);
         },
         Step::PREEMPTED,
         Step::IDLE,
         Step::RUNNING,
         0,
         {free, free, all(S), all(S)}},
        {"all four machines free: it is resumed at slice 0 on each",
         [&] { set_state(shorter, Step::COMPLETED); },
         Step::RESUME_PENDING,
         Step::IDLE,
         -1,  // ended (the queues may have moved it on)
         1,
         {all(L), all(L), all(L), all(L)}},
    };
    for (const Row& row : rows) {
        row.before();
        gang_->threads.clear();
        clock_.advance_ms(1000);
        gang_->do_dispatching();
        EXPECT_EQ(low->state(), row.low_state) << row.what;
        EXPECT_EQ(longer->state(), row.longer_state) << row.what;
        if (row.shorter_state >= 0) {
            EXPECT_EQ(shorter->state(), row.shorter_state) << row.what;
        }
        EXPECT_EQ(gang_->threads.size(), row.resumes) << row.what;
        EXPECT_EQ(grid(), row.want) << row.what;
    }
    EXPECT_EQ(low->mplId, 0);
    // The resuming cycle sent its slots.
    ASSERT_FALSE(gang_->matrices.empty());
    const Rows& last = gang_->matrices.back();
    for (int m : {4, 5, 6, 7}) {
        auto it = last.find(mach(m));
        ASSERT_NE(it, last.end()) << mach(m);
        EXPECT_EQ(it->second, (std::vector<std::vector<std::string>>{{L, ""}, {L, ""}})) << mach(m);
    }
    gang_->run_threads();
    EXPECT_EQ(std::count(gang_->orders.begin(), gang_->orders.end(), "96 " + L), 1);
}

// While a preemption the scheduler ordered is still pending, a cycle stops
// taking waiting steps once its clock passes the second it began in; after
// the window without a completed cycle, the cycle runs whole again and
// renews the last-complete time.
TEST_F(GangScheduler, PendingPreemptionsCutTheCycleShortWithinTheWindow) {
    gang_->do_dispatching();
    cmStep* low = step(2, 1, 10);
    commit(low, {0, 1}, 0);
    set_state(low, Step::RUNNING);
    cmStep* high = step(2, 1, 100);
    commit(high, {0, 1}, 0, {low});
    ASSERT_EQ(low->state(), Step::PREEMPT_PENDING);
    std::vector<cmStep*> waiting = {step(1, 1, 60), step(1, 1, 50), step(1, 1, 40)};
    std::vector<std::string> looked;
    // Each placement takes a second.
    gang_->place_ = [&](Gang&, cmStep* s) {
        looked.push_back(id(s));
        clock_.advance_ms(1000);
        return -1;
    };
    struct Row {
        const char* what;
        bool pending;
        int last_complete_ago;
        size_t looked_at;
        bool renewed;
    } rows[] = {
        {"pending, a cycle completed 10 s ago: cut after the first step", true, 10, 1, false},
        {"pending, the last completed cycle 299 s ago: still cut", true, 299, 1, false},
        {"pending, no completed cycle for 300 s: every step", true, 300, 3, true},
        {"nothing pending: every step", false, 10, 3, true},
    };
    for (const Row& r : rows) {
        if (!r.pending) set_state(low, Step::PREEMPTED);
        const long long start = static_cast<long long>(Clock::now());
        gang_->set_last_complete(start - r.last_complete_ago);
        looked.clear();
        gang_->do_dispatching();
        EXPECT_EQ(looked.size(), r.looked_at) << r.what;
        if (!looked.empty()) {
            EXPECT_EQ(looked[0], id(waiting[0])) << r.what;
        }
        const long long want = r.renewed ? static_cast<long long>(Clock::now()) : start - r.last_complete_ago;
        EXPECT_EQ(gang_->last_complete(), want) << r.what;
        clock_.advance_ms(1000);
    }
}

// Every cycle counts the machines and initiators each class has free, and
// resolves again a preempt list whose names did not all name a class,
// until they do ("allclasses" names every class and never waits).
TEST_F(GangScheduler, TheCycleCountsFreeClassResourcesAndResolvesPreemptListsAgain) {
    gang_->do_dispatching();
    cmStep* r = step(4, 2, 10);
    commit(r, {0, 1, 2, 3}, 0);
    cmStep* one = step(1, 1, 20);
    commit(one, {4}, 0);
    auto rule = std::make_unique<PreemptClassRec>();
    for (const char* n : {"later", "allclasses"}) {
        rule->preempt_class_name.emplace_back(n);
        rule->preempt_class_rec.push_back(nullptr);
        rule->preemption_type.push_back(0);
        rule->preemption_method.push_back(0);
        rule->preemption_priority.push_back(0);
    }
    cls_->preempt_class_rule = std::move(rule);
    cls_->preempt_rule_unresolved = 1;
    clock_.advance_ms(1000);
    gang_->do_dispatching();
    // Machines 0 to 3 have no starter free; machine 4 one; 5 to 7 two.
    EXPECT_EQ(cls_->num_node_avail.getReal(), 4);
    EXPECT_EQ(cls_->num_init_avail.getReal(), 1 + 3 * 2);
    EXPECT_EQ(cls_->preempt_rule_unresolved, 1);
    EXPECT_EQ(cls_->preempt_class_rule->preempt_class_rec[0], nullptr);

    TracedLock::write(d_.classpath.lock(), "test", "classpath");
    ClassRec* later = d_.classpath.do_get("later");
    TracedLock::release(d_.classpath.lock(), "test", "classpath");
    clock_.advance_ms(1000);
    gang_->do_dispatching();
    EXPECT_EQ(cls_->preempt_rule_unresolved, 0);
    EXPECT_EQ(cls_->preempt_class_rule->preempt_class_rec[0], later);
    EXPECT_EQ(cls_->preempt_class_rule->preempt_class_rec[1], nullptr);
    // A class that runs on none of the machines has nothing free.
    EXPECT_EQ(later->num_node_avail.getReal(), 0);
    EXPECT_EQ(later->num_init_avail.getReal(), 0);
}

// A preempted step whose machines are free again still waits while one of
// them cannot take it now: recovery initiators there, a machine off the
// server path, or its class at its job limit. Once none holds, it is
// resumed at slice 0 of all four.
TEST_F(GangScheduler, APreemptedStepWaitsWhileAMachineCannotTakeItNow) {
    gang_->do_dispatching();
    cmStep* low = step(4, 2, 10);
    commit(low, {4, 5, 6, 7}, 0);
    set_state(low, Step::RUNNING);
    cmStep* high = step(4, 2, 100);
    commit(high, {4, 5, 6, 7}, 0, {low});
    set_state(low, Step::PREEMPTED);
    gang_->run_threads();
    set_state(high, Step::RUNNING);
    set_state(high, Step::COMPLETED);
    cmMachine* m5 = machines_[5];
    cmMachine* m6 = machines_[6];
    struct Case {
        const char* what;
        std::function<void()> set, undo;
        int want;
    } cases[] = {
        {"recovery initiators on one machine", [&] { m5->recovery_initiators = 1; },
         [&] { m5->recovery_initiators = 0; }, Step::PREEMPTED},
        {"one machine off the server path and not draining", [&] { m6->clear(MACH_ON_SERVERPATH); },
         [&] { m6->set(MACH_ON_SERVERPATH); }, Step::PREEMPTED},
        {"its class at its job limit", [&] { cls_->maxjobs = 0; }, [&] { cls_->maxjobs = -1; }, Step::PREEMPTED},
        {"nothing in the way", [] {}, [] {}, Step::RESUME_PENDING},
    };
    for (const Case& c : cases) {
        c.set();
        clock_.advance_ms(1000);
        gang_->do_dispatching();
        c.undo();
        EXPECT_EQ(low->state(), c.want) << c.what;
    }
    for (int i : {4, 5, 6, 7})
        for (int c : {0, 1}) EXPECT_EQ(machines_[static_cast<size_t>(i)]->queryGangMatrixSlot(c, 0), low) << mach(i);
}

// An immediate step starts now or not at all: as its domain's first waiting
// step it reserves nothing, so the next step of the domain is the top step
// and starts on what is free; the immediate step ends Not Run.
TEST_F(GangScheduler, AnImmediateTopStepReservesNothing) {
    gang_->place_ = nullptr;
    gang_->groups_ = nullptr;
    gang_->do_dispatching();
    const int now = static_cast<int>(Clock::now());
    for (int i = 0; i < 4; ++i) {
        cmStep* r = step(1, 2, 10 + i);
        commit(r, {i}, 0);
        set_state(r, Step::RUNNING);
        r->expected_end = r->hard_end = now + 600;
    }
    cmStep* immediate = step(8, 2, 100);
    immediate->setFlag(IMMEDIATE);
    d_.add_immediate(immediate);
    cmStep* lower = step(2, 2, 50);
    clock_.advance_ms(1000);
    gang_->do_dispatching();
    // Not Run; the timer thread that sweeps ended steps may already have
    // moved it on to Terminated, which only an ended step reaches. That
    // thread changes the step under its lock: read it under the lock too.
    Step::readLock(immediate, "test", __LINE__);
    const int state = immediate->state();
    const std::string name = immediate->stateName();
    const std::string text = immediate->not_run_text.c_str();
    Step::unlock(immediate, "test", __LINE__);
    EXPECT_TRUE(state == Step::NOT_RUN || state == Step::TERMINATED) << name;
    EXPECT_NE(text.find("7858-870"), std::string::npos) << text;
    EXPECT_EQ(lower->state(), Step::PENDING);
    EXPECT_EQ(lower->mplId, 0);
    EXPECT_NE(lower->cm_flags & CM_GANG_TOP_DOG, 0);
    ASSERT_EQ(lower->run_mach_count, 2);
    for (int i = 0; i < lower->run_mach_count; ++i)
        EXPECT_GE(std::find(machines_.begin(), machines_.end(), lower->run_mach()[i]) - machines_.begin(), 4);
}
