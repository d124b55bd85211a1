// The gang scheduler's rescheduling of preempted and recovering steps, in
// one process on the settable clock over eight machines of two CPUs and two
// time slices each: the checks of one step on its own machines (a table of
// machine states and the result each gives, in both modes), the choice of
// the time slice, the per-slice counts a recovering step raises, the
// recursive preemption of a preempted step whose machines are taken, and
// the cycle's time limit. Orders are kept instead of sent.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CmTestModel.h"
#include "GangMachinesFixture.h"
#include "core/cm.h"
#include "gang/GangPlacementHost.h"
#include "gang/GangScheduler.h"
#include "records/Adapter.h"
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

// Orders are kept; an order thread may move the clock as a slow cycle
// would, and its body runs when the test ends.
class HeldGang : public KeptGang {
public:
    // The adapter test: the machines' adapters fail at the slices listed
    // for them (the test of every slice, 2, passes); every slice asked is
    // kept.
    std::map<cmMachine*, std::set<int>> adapters_fail;
    std::vector<std::pair<cmMachine*, int>> adapters_asked;
    int check_adapter_usage(cmStep*, cmMachine* machine, Node*, int, int mpl) override {
        if (mpl == 2) return 1;
        adapters_asked.emplace_back(machine, mpl);
        auto it = adapters_fail.find(machine);
        return it != adapters_fail.end() && it->second.count(mpl) ? 0 : 1;
    }
};

// "big" preempts "medium" (ENOUGH); "plain" preempts nothing.
class Rescheduling : public GangMachines<HeldGang> {
protected:
    Rescheduling()
        : GangMachines(GangModelShape{
              "r", 500, 8, 5000, "NEGOTIATOR_CYCLE_TIME_LIMIT = 5\n", {"medium", "big", "plain"}, 4, 0, true}) {}
    void SetUp() override {
        GangMachines::SetUp();
        if (HasFatalFailure()) return;
        gang_->place_ = [](Gang&, cmStep*) { return -1; };
    }

    // A waiting step of one node on `machines` machines, two tasks each.
    cmStep* step(int machines, int prio, const char* cls) { return gang_step(cls, machines, 2, prio); }
    // A step of class `c` running at slice 0 of machines `on`, then
    // preempted there by a "medium" step, which is returned running.
    cmStep* preempted(const std::vector<int>& on, const char* c, cmStep** by = nullptr) {
        cmStep* p = step(static_cast<int>(on.size()), 10, c);
        commit(p, on, 0);
        set_state(p, Step::RUNNING);
        cmStep* h = step(static_cast<int>(on.size()), 100, "medium");
        commit(h, on, 0, {p});
        set_state(p, Step::PREEMPTED);
        set_state(h, Step::RUNNING);
        if (by) *by = h;
        return p;
    }
    // A step running on `on` at slice 0, then found so after a restart:
    // its slots and counts as a restarted central manager has them.
    cmStep* recovering(const std::vector<int>& on) {
        cmStep* r = step(static_cast<int>(on.size()), 10, "medium");
        commit(r, on, 0);
        set_state(r, Step::RUNNING);
        found_after_restart(r, on);
        EXPECT_TRUE(d_.recoverypath.contains(r));
        return r;
    }
    // One step checked on its own machines as the cycle checks it, with no
    // reservation of its own and none held: the result.
    int check(cmStep* s, int mode) {
        cmMachine* first = nullptr;
        Accumulator acc(8);
        s->for_each_machine_usage([&](Node* node, WqMachine* wm, NodeMachineUsage*, int tasks) {
            auto* a = new Machine_Allocation;
            a->machine = dynamic_cast<cmMachine*>(wm);
            a->num_tasks = tasks;
            if (!first) first = a->machine;
            acc.run_list[static_cast<size_t>(node == s->nodes()[0] ? 0 : 1)].push_back(a);
            return true;
        });
        DisjointSet* set = nullptr;
        for (DisjointSet* d : gang_->placement().disjoint_sets().in_order())
            if (!set && first && d->holds(first->index)) set = d;
        const std::vector<Backfill*> none;
        d_.serverpath_lock.p();
        d_.update_queues.p();
        Step::writeLock(s, "test", __LINE__);
        const int rc = gang_->reschedule_step(s, set, nullptr, &none, &acc, mode);
        Step::unlock(s, "test", __LINE__);
        d_.update_queues.v();
        d_.serverpath_lock.v();
        return rc;
    }
    // reschedule_steps itself, under the cycle's locks.
    void reschedule(int mode) {
        std::vector<Backfill*> held;
        d_.serverpath_lock.p();
        d_.update_queues.p();
        gang_->reschedule_steps(held, mode);
        d_.update_queues.v();
        d_.serverpath_lock.v();
    }
    void cycle() {
        clock_.advance_ms(1000);
        gang_->do_dispatching();
    }
};

}  // namespace

// The time slice a step gets from the count of its machines with room at
// each slice: the first slice all of them have room at, else none, with the
// slice most of them have room at remembered (the first of equals).
TEST(GangMplChoice, TheFirstSliceWithRoomOnEveryMachineElseTheBestIsRemembered) {
    struct Row {
        std::vector<int> counts;
        int total;
        int want;
        int want_best;
    } rows[] = {
        {{3, 5, 5}, 5, 1, 0},  // best so far when slice 1 is taken
        {{3, 4, 2}, 5, -1, 1}, {{5, 5}, 5, 0, -1}, {{2, 4, 4}, 5, -1, 1}, {{6}, 5, 0, -1}, {{}, 5, -1, -1},
    };
    for (const Row& r : rows) {
        int best = -9;
        EXPECT_EQ(Gang::choose_mpl(r.counts, r.total, best), r.want) << r.counts.size();
        EXPECT_EQ(best, r.want_best) << r.counts.size();
    }
}

// A preempted step whose machines are free again, checked on them in each
// mode under one machine state after the other: which states stop it, and
// how (-2: the machine left its set, retried later; -3: the machine cannot
// take it now).
TEST_F(Rescheduling, EachMachineStateGivesItsResultInEachMode) {
    cycle();
    cmStep* h = nullptr;
    cmStep* p = preempted({4, 5, 6, 7}, "plain", &h);
    set_state(h, Step::COMPLETED);
    // The ended step's slots are free again (as the next cycle finds them).
    for (int i : {4, 5, 6, 7})
        for (int c : {0, 1}) m(i)->releaseGangMatrixSlot(c, 0);
    ASSERT_EQ(p->state(), Step::PREEMPTED);
    cmMachine* m5 = m(5);
    cmMachine* m6 = m(6);
    DisjointSet* set5 = nullptr;
    for (DisjointSet* d : gang_->placement().disjoint_sets().in_order())
        if (d->holds(m5->index)) set5 = d;
    ASSERT_NE(set5, nullptr);
    ASSERT_EQ(m5->tasks_running.getReal(), 0);
    RunClassRec* plain5 = m5->get_runclass(cls("plain"));
    const int count5 = plain5->count.getReal();
    struct Row {
        const char* what;
        std::function<void()> set, undo;
        int mode;
        int want;
        int want_mpl;
    } rows[] = {
        {"nothing in the way", [] {}, [] {}, 1, 0, 0},
        {"nothing in the way, recovery", [] {}, [] {}, 0, 0, 0},
        {"a machine left the step's set", [&] { set5->node_vec.clear(m5->index); },
         [&] { set5->node_vec.set(m5->index); }, 1, -2, -1},
        {"a machine left the step's set, recovery", [&] { set5->node_vec.clear(m5->index); },
         [&] { set5->node_vec.set(m5->index); }, 0, -2, -1},
        {"drained off the server path, its start daemon still running",
         [&] {
             m6->clear(MACH_ON_SERVERPATH);
             m6->set_startd_state("Drain");
             m6->set_startd_running(1);
         },
         [&] {
             m6->set(MACH_ON_SERVERPATH);
             m6->set_startd_state("Idle");
             m6->set_startd_running(0);
         },
         1, 0, 0},
        {"drained off the server path, its start daemon gone",
         [&] {
             m6->clear(MACH_ON_SERVERPATH);
             m6->set_startd_state("Drain");
         },
         [&] {
             m6->set(MACH_ON_SERVERPATH);
             m6->set_startd_state("Idle");
         },
         1, -3, -1},
        {"off the server path and idle, its start daemon running",
         [&] {
             m6->clear(MACH_ON_SERVERPATH);
             m6->set_startd_running(1);
         },
         [&] {
             m6->set(MACH_ON_SERVERPATH);
             m6->set_startd_running(0);
         },
         0, -3, -1},
        {"recovery initiators there", [&] { m5->recovery_initiators = 2; }, [&] { m5->recovery_initiators = 0; }, 1, -3,
         -1},
        {"recovery initiators there, recovery", [&] { m5->recovery_initiators = 2; },
         [&] { m5->recovery_initiators = 0; }, 0, 0, 0},
        {"an unpreemptable step there", [&] { m5->unpreemptable_step = 1; }, [&] { m5->unpreemptable_step = 0; }, 1, -3,
         -1},
        {"starters the schedule daemon has not reported back",
         [&] { plain5->count.setReal(m5->preempted_initiators + m5->recovery_initiators + 1); },
         [&] { plain5->count.setReal(count5); }, 1, -3, -1},
        {"starters not reported back, recovery",
         [&] { plain5->count.setReal(m5->preempted_initiators + m5->recovery_initiators + 1); },
         [&] { plain5->count.setReal(count5); }, 0, -3, -1},
        {"as many starters as preempted and recovering steps account for",
         [&] { plain5->count.setReal(m5->preempted_initiators + m5->recovery_initiators); },
         [&] { plain5->count.setReal(count5); }, 1, 0, 0},
        {"starters not reported back while a task runs there, recovery",
         [&] {
             plain5->count.setReal(m5->preempted_initiators + m5->recovery_initiators + 1);
             m5->tasks_running.setReal(1);
         },
         [&] {
             plain5->count.setReal(count5);
             m5->tasks_running.setReal(0);
         },
         0, 0, 0},
        {"its class at its job limit", [&] { cls("plain")->maxjobs = 0; }, [&] { cls("plain")->maxjobs = -1; }, 1, -3,
         -1},
        {"slice 0 taken on one machine: slice 1",
         [&] {
             for (int c : {0, 1}) m5->consumeGangMatrixSlot(c, 0, h);
         },
         [&] {
             for (int c : {0, 1}) m5->releaseGangMatrixSlot(c, 0);
         },
         1, 0, 1},
        {"slice 0 taken on one machine, slice 1 on another: no slice",
         [&] {
             for (int c : {0, 1}) {
                 m5->consumeGangMatrixSlot(c, 0, h);
                 m6->consumeGangMatrixSlot(c, 1, h);
             }
         },
         [&] {
             for (int c : {0, 1}) {
                 m5->releaseGangMatrixSlot(c, 0);
                 m6->releaseGangMatrixSlot(c, 1);
             }
         },
         1, -2, -1},
        {"one CPU of slice 0 taken on one machine: the step needs both", [&] { m5->consumeGangMatrixSlot(1, 0, h); },
         [&] { m5->releaseGangMatrixSlot(1, 0); }, 1, 0, 1},
    };
    for (const Row& r : rows) {
        std::vector<int> per_slice;
        for (int i : {4, 5, 6, 7}) per_slice.push_back(m(i)->running_steps_mpl[0]);
        r.set();
        EXPECT_EQ(check(p, r.mode), r.want) << r.what;
        r.undo();
        EXPECT_EQ(p->mplId, r.want_mpl) << r.what;
        EXPECT_EQ(p->state(), Step::PREEMPTED) << r.what;
        // A recovering step given a slice counts at it on each machine.
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(m(4 + k)->running_steps_mpl[0],
                      per_slice[static_cast<size_t>(k)] + (r.mode == 0 && r.want_mpl == 0 ? 1 : 0))
                << r.what;
    }
    // A step whose slice is -9 keeps it through the check.
    p->mplId = -9;
    EXPECT_EQ(check(p, 1), 0);
    EXPECT_EQ(p->mplId, -9);
    for (int c : {0, 1}) m5->consumeGangMatrixSlot(c, 0, h);
    for (int c : {0, 1}) m5->consumeGangMatrixSlot(c, 1, h);
    EXPECT_EQ(check(p, 1), -2);
    EXPECT_EQ(p->mplId, -9);
    for (int c : {0, 1}) {
        m5->releaseGangMatrixSlot(c, 0);
        m5->releaseGangMatrixSlot(c, 1);
    }
    p->mplId = 0;
    // With nothing in the way the cycle resumes it at slice 0.
    cycle();
    EXPECT_EQ(p->state(), Step::RESUME_PENDING);
    for (int i : {4, 5, 6, 7})
        for (int c : {0, 1}) EXPECT_EQ(m(i)->queryGangMatrixSlot(c, 0), p) << i;
}

// A slice fits a machine only when the step's adapters there serve it at
// that slice and the machine has the step's consumable resources. What the
// step holds itself is its own.
TEST_F(Rescheduling, ASliceMustAlsoServeTheStepsAdaptersAndResources) {
    cycle();
    cmStep* h = nullptr;
    cmStep* p = preempted({4, 5, 6, 7}, "plain", &h);
    set_state(h, Step::COMPLETED);
    for (int i : {4, 5, 6, 7})
        for (int c : {0, 1}) m(i)->releaseGangMatrixSlot(c, 0);
    cmMachine* m5 = m(5);
    // Two licenses a task, four on each machine.
    p->nodes()[0]->tasks()[0]->addResourceReq("Licenses", 2);
    std::vector<WqResource*> licenses;
    for (int i : {4, 5, 6, 7}) {
        licenses.push_back(new WqResource("Licenses", 4));
        m(i)->resources().insert(licenses.back());
    }
    WqResource* lic5 = licenses[1];
    for (int i : {4, 5, 6, 7}) {
        auto* a = new WqAdapter;
        a->setAdapterName("sn0");
        a->setNetworkType("sn0");
        a->setWindows(4);
        m(i)->adapters().insert(a);
    }
    struct Row {
        const char* what;
        bool adapters;  // the step asks for adapters and holds them there
        std::function<void()> set, undo;
        int mode;
        int want;
        int want_mpl;
    } rows[] = {
        {"no adapters asked: none tested", false, [] {}, [] {}, 1, 0, 0},
        {"adapters serve every slice", true, [] {}, [] {}, 1, 0, 0},
        {"adapters of one machine fail at slice 0", true, [&] { gang_->adapters_fail[m5] = {0}; },
         [&] { gang_->adapters_fail.clear(); }, 1, 0, 1},
        {"adapters of one machine fail at both slices", true,
         [&] {
             gang_->adapters_fail[m5] = {0, 1};
         },
         [&] { gang_->adapters_fail.clear(); }, 0, -2, -1},
        {"licenses of one machine held by another step, recovery", false, [&] { lic5->consume(3, "other.1"); },
         [&] { lic5->releaseStep("other.1"); }, 0, -2, -1},
        {"licenses of one machine held by the step itself, recovery", false, [&] { lic5->consume(3, p->id()); },
         [&] { lic5->releaseStep(p->id()); }, 0, 0, 0},
        {"licenses it gives up when preempted held by another step", false, [&] { lic5->consume(3, "other.1"); },
         [&] { lic5->releaseStep("other.1"); }, 1, -2, -1},
    };
    for (const Row& r : rows) {
        if (r.adapters) {
            p->adapterReqs().insert(new AdapterReq("sn0", "MPI", AdapterReq::SHARED, AdapterReq::US, 0, 1));
            for (int i : {4, 5, 6, 7}) {
                auto* u = new WqAdapterUsage;
                u->adapter_name = "sn0";
                p->nodes()[0]->usageOf(m(i))->addAdapter(u);
            }
        }
        gang_->adapters_asked.clear();
        r.set();
        EXPECT_EQ(check(p, r.mode), r.want) << r.what;
        r.undo();
        EXPECT_EQ(p->mplId, r.want_mpl) << r.what;
        // The slices are asked one by one, on each machine that has room.
        if (r.adapters) {
            EXPECT_NE(std::find(gang_->adapters_asked.begin(), gang_->adapters_asked.end(), std::make_pair(m5, 0)),
                      gang_->adapters_asked.end())
                << r.what;
        } else {
            EXPECT_TRUE(gang_->adapters_asked.empty()) << r.what;
        }
        if (r.adapters) {
            p->adapterReqs().clear();
            for (int i : {4, 5, 6, 7}) p->nodes()[0]->usageOf(m(i))->removeAdapter();
        }
    }
}

// A preempted step whose machines are all taken at both slices: one whose
// class preempts the steps there preempts those at the first slice that
// frees its machines and comes back there; one whose class preempts none of
// them, or nothing at all, stays preempted.
TEST_F(Rescheduling, APreemptedStepWithAPreemptClassPreemptsItsWayBack) {
    cycle();
    struct Row {
        const char* what;
        const char* cls;
        std::vector<int> on;
        int want_state;
        int want_first;   // the state of the step at slice 0 afterwards
        int want_second;  // of the step at slice 1
        bool comes_back;
    } rows[] = {
        {"its class preempts none of them", "medium", {4, 5}, Step::PREEMPTED, Step::RUNNING, Step::RUNNING, false},
        {"its class preempts them", "big", {0, 1}, Step::RESUME_PENDING, Step::PREEMPT_PENDING, Step::RUNNING, true},
        {"its class preempts nothing", "plain", {2, 3}, Step::PREEMPTED, Step::RUNNING, Step::RUNNING, false},
    };
    for (const Row& r : rows) {
        cmStep* first = nullptr;
        cmStep* p = preempted(r.on, r.cls, &first);
        cmStep* second = step(static_cast<int>(r.on.size()), 50, "medium");
        commit(second, r.on, 1);
        set_state(second, Step::RUNNING);
        const int sets = gang_->disjoint_set_count();
        cycle();
        // The first row's failed search fuses its set with the other; the
        // step is still found in the one left.
        if (r.cls == std::string("medium")) {
            EXPECT_EQ(sets, 2);
            EXPECT_EQ(gang_->disjoint_set_count(), 1);
        }
        EXPECT_EQ(p->state(), r.want_state) << r.what;
        EXPECT_EQ(first->state(), r.want_first) << r.what;
        EXPECT_EQ(second->state(), r.want_second) << r.what;
        for (int i : r.on)
            for (int c : {0, 1}) {
                EXPECT_EQ(m(i)->queryGangMatrixSlot(c, 0), r.comes_back ? p : first) << r.what << " " << i;
                EXPECT_EQ(m(i)->queryGangMatrixSlot(c, 1), second) << r.what << " " << i;
            }
        if (r.comes_back) {
            EXPECT_EQ(p->mplId, 0) << r.what;
            // The resume waits for its victim, which it names.
            EXPECT_EQ(std::string(first->preemptingStepId.c_str()), std::string(p->id().c_str())) << r.what;
        }
    }
}

// The reservation a preempted step may take when its machines are busy is
// not taken by a step whose slice is -9.
TEST_F(Rescheduling, ASliceOfMinusNineNeverReserves) {
    cycle();
    cmStep* p = preempted({4, 5, 6, 7}, "plain");
    cmStep* above = step(4, 50, "medium");
    commit(above, {4, 5, 6, 7}, 1);
    set_state(above, Step::RUNNING);
    for (int mpl : {0, -9}) {
        p->mplId = mpl;
        TracedLock::write(d_.classpath.lock(), "test", "classpath");
        cls("plain")->top_dog_open = 1;
        cls("plain")->top_dog_backfill = nullptr;
        TracedLock::release(d_.classpath.lock(), "test", "classpath");
        reschedule(1);
        EXPECT_EQ(p->state(), Step::PREEMPTED) << mpl;
        EXPECT_EQ(cls("plain")->top_dog_backfill != nullptr, mpl == 0) << mpl;
        EXPECT_EQ(p->mplId, mpl == 0 ? -1 : -9) << mpl;
    }
    cls("plain")->top_dog_backfill = nullptr;
}

// A recovering step fitted back at the first slice its machines have free
// counts at that slice on each of them, and leaves the recovery tree.
TEST_F(Rescheduling, ARecoveringStepCountsAtItsSliceOnEachMachine) {
    cycle();
    cmStep* below = step(2, 20, "medium");
    commit(below, {2, 3}, 0);
    set_state(below, Step::RUNNING);
    cmStep* r = recovering({2, 3});
    // The step below holds slice 0 again (the restart lost only the
    // recovering step's slots).
    for (int i : {2, 3})
        for (int c : {0, 1}) m(i)->consumeGangMatrixSlot(c, 0, below);
    cycle();
    EXPECT_FALSE(d_.recoverypath.contains(r));
    EXPECT_EQ(r->state(), Step::RUNNING);
    EXPECT_EQ(r->mplId, 1);
    for (int i : {2, 3}) {
        EXPECT_EQ(m(i)->running_steps_mpl[1], 1) << i;
        for (int c : {0, 1}) EXPECT_EQ(m(i)->queryGangMatrixSlot(c, 1), r) << i;
    }
    for (int i : {0, 1, 4, 5, 6, 7}) EXPECT_EQ(m(i)->running_steps_mpl[1], 0) << i;
}

// The cycle's time limit ends the rescheduling of preempted steps once it
// has passed; the recovery of running steps goes on whatever the time.
TEST_F(Rescheduling, TheCycleTimeLimitStopsOnlyTheResumption) {
    cycle();
    std::vector<cmStep*> held;
    for (const std::vector<int>& on : {std::vector<int>{0, 1}, std::vector<int>{2, 3}}) {
        cmStep* h = nullptr;
        held.push_back(preempted(on, "plain", &h));
        set_state(h, Step::COMPLETED);
    }
    // Each resume's order thread takes ten seconds of a five-second limit.
    gang_->thread_seconds = 10;
    cycle();
    const int resumed = (held[0]->state() == Step::RESUME_PENDING) + (held[1]->state() == Step::RESUME_PENDING);
    EXPECT_EQ(resumed, 1);
    cmStep* waiting = held[0]->state() == Step::PREEMPTED ? held[0] : held[1];
    EXPECT_EQ(waiting->state(), Step::PREEMPTED);
    // Past the limit of that cycle, two recovering steps are both fitted
    // back, and the waiting preempted step is still not looked at.
    gang_->thread_seconds = 0;
    cmStep* r1 = recovering({4, 5});
    cmStep* r2 = recovering({6, 7});
    reschedule(0);
    EXPECT_FALSE(d_.recoverypath.contains(r1));
    EXPECT_FALSE(d_.recoverypath.contains(r2));
    reschedule(1);
    EXPECT_EQ(waiting->state(), Step::PREEMPTED);
    // The next cycle has a new limit and resumes it.
    cycle();
    EXPECT_EQ(waiting->state(), Step::RESUME_PENDING);
}
