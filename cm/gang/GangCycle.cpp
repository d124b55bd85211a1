// The gang scheduler's dispatch cycle and the rescheduling of preempted and
// recovering steps (GangScheduler.h).
#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <vector>

#include "ClassRec.h"
#include "DisjointSet.h"
#include "GangPlacementHost.h"
#include "GangScheduler.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "thread/Clock.h"
#include "util/Debug.h"
#include "util/Node.h"
#include "util/ResourceAmount.h"

namespace {

// The step's write lock for one scope: released on every way out.
class StepWriteLock {
public:
    StepWriteLock(cmStep* s, const char* fn) : s_(s), fn_(fn) { Step::writeLock(s_, fn_, __LINE__); }
    ~StepWriteLock() { Step::unlock(s_, fn_, __LINE__); }
    StepWriteLock(const StepWriteLock&) = delete;
    StepWriteLock& operator=(const StepWriteLock&) = delete;

private:
    cmStep* s_;
    const char* fn_;
};

// What one of the step's machines asks: the machine and its tasks.
struct Need {
    cmMachine* machine;
    Node* node;
    int tasks;
};

std::vector<Need> needs_of(cmStep* s) {
    std::vector<Need> out;
    s->for_each_machine_usage([&](Node* node, WqMachine* wm, NodeMachineUsage*, int tasks) {
        if (auto* m = dynamic_cast<cmMachine*>(wm)) out.push_back(Need{m, node, tasks});
        return true;
    });
    return out;
}

// A slot whose step no longer lives on the machine (it ended, or went back
// to Idle) is free again. The slot's pointer is only compared, never
// followed: the step it named may be gone. The caller holds the machine's
// lock.
void release_ended_slots(cmMachine* m) {
    std::vector<cmStep*> here;
    auto note = [&here](cmStep* s) { here.push_back(s); };
    m->running_steps.for_each(note);
    m->pending_steps.for_each(note);
    m->resident_steps.for_each(note);
    for (int c = 0; c < static_cast<int>(m->node_schedule.size()); ++c)
        for (int k = 0; k < static_cast<int>(m->node_schedule[static_cast<size_t>(c)].size()); ++k) {
            cmStep* s = m->node_schedule[static_cast<size_t>(c)][static_cast<size_t>(k)].step;
            if (s && std::find(here.begin(), here.end(), s) == here.end()) m->releaseGangMatrixSlot(c, k);
        }
}

}  // namespace

DaemonGangPlacement& Gang::placement() {
    if (!placement_) {
        placement_ = std::make_unique<DaemonGangPlacement>(*this);
        DaemonGangPlacement& h = *placement_;
        h.preempt = [this](cmStep* s, Accumulator* a) { update_machine_step_preemption(s, a); };
        h.preempt_alls = [this](cmStep* s, Accumulator* a) { do_preempt_alls(s, a); };
        h.start = [this](cmStep* s, Accumulator* a, int f, int w) { return go_start_job(s, a, f, w); };
        h.fixed_preemption = [this](cmStep* s, Accumulator* a) { resource_by_preemption(s, a, 1); };
        h.machine_candidate = [this](cmMachine* m, cmStep* s) { return IsMachineCandidate(m, s); };
        h.time_slices = settings_.time_slices;
        h.creation_time = created_;
    }
    return *placement_;
}

void Gang::scheduler_init() {
    const char* fn = "virtual void Gang::scheduler_init()";
    Scheduler::scheduler_init();
    dprintfx(D_FULLDEBUG, "Gang: scheduling initialization in scheduler_init()\n");
    DaemonGangPlacement& h = placement();
    h.time_slices = settings_.time_slices;
    h.begin_cycle();
    DisjointSetTree& tree = h.disjoint_sets();
    for (DisjointSet* s : tree.in_order()) {
        s->lock(fn);
        tree.remove(s);
        s->unlock(fn);
        delete s;
    }
    while (h.machine_count() > number_of_bits_) number_of_bits_ += 32;
    dprintfx(D_FULLDEBUG, "Gang: Begin to create disjoint sets\n");
    // By class domain (that of a machine's first run class), machines in
    // index order.
    std::map<int, std::vector<cmMachine*>> by_domain;
    for (cmMachine* m : h.server_path()) {
        int domain = -1;
        m->for_each_runclass([&](RunClassRec* r) {
            if (domain < 0 && r->class_rec) domain = r->class_rec->domain;
        });
        by_domain[domain < 0 ? 0 : domain].push_back(m);
    }
    const int size = settings_.node_subset_size;
    for (auto& [domain, machines] : by_domain) {
        std::sort(machines.begin(), machines.end(), [](cmMachine* a, cmMachine* b) { return a->index < b->index; });
        for (size_t i = 0; i < machines.size();) {
            // A subset size below 1 makes one set of the domain.
            const size_t n = size >= 1 ? std::min(static_cast<size_t>(size), machines.size() - i) : machines.size();
            auto* set = new DisjointSet(h, h.bit_map_size());
            set->lock(fn);
            set->class_domain = domain;
            set->node_subset_size = size;
            std::vector<cmMachine*> group(machines.begin() + static_cast<long>(i),
                                          machines.begin() + static_cast<long>(i + n));
            for (cmMachine* m : group)
                dprintfx(D_FULLDEBUG, "Gang::scheduler_init: add machine %s to disjset set\n", m->name().c_str());
            set->set_node_add(group);
            tree.insert(set);
            set->unlock(fn);
            i += n;
        }
    }
    sets_made_ = true;
    dprintfx(D_NEGOTIATE, "Gang: end of scheduler_init\n");
}

void Gang::merge_all_disjoint_sets() {
    placement().disjoint_sets().merge_all();
}

int Gang::disjoint_set_count() {
    return placement().disjoint_sets().size();
}

int Gang::reschedule_step(cmStep* step, int mode) {
    const char* fn = "int Gang::reschedule_step(cmStep*, int)";
    cm* d = cm::thecm;
    const std::vector<Need> needs = needs_of(step);
    const int total = static_cast<int>(needs.size());
    dprintfx(D_FULLDEBUG, "Gang::reschedule_step %s with machine req=%d\n", step->id().c_str(), step->nodeCount());
    const bool alone = step->stepVars().nodeUsage == Step::SLICE_NOT_SHARED;
    int rows = settings_.time_slices;
    for (const Need& n : needs) rows = std::max(rows, std::max(n.machine->max_mpl_cnt, n.machine->getCurrentMPL()));
    std::vector<int> fits(static_cast<size_t>(std::max(rows, 0)), 0);
    for (const Need& n : needs) {
        cmMachine* m = n.machine;
        m->lock(fn);
        const bool available = m->has(MACH_ON_SERVERPATH) || (m->startd_state() == "Drain" && m->startd_running() >= 1);
        if (!available) {
            dprintfx(D_FULLDEBUG,
                     "Gang::reschedule_step %s using machine %s but it is unavailable since not on the severpath and "
                     "not draining. Will retry later.\n",
                     step->id().c_str(), m->name().c_str());
            m->unlock(fn);
            return -3;
        }
        if (mode == 1 && m->recovery_initiators > 0) {
            dprintfx(D_FULLDEBUG,
                     "Gang::reschedule_step: step %s can not use machine %s that is reserved for other "
                     "job...recovery_initiators>0\n",
                     step->id().c_str(), m->name().c_str());
            m->unlock(fn);
            return -3;
        }
        if (mode == 1 && m->unpreemptable_step) {
            dprintfx(D_FULLDEBUG,
                     "Gang::reschedule_step: step %s can not use machine %s that is running an unpreemptable step\n",
                     step->id().c_str(), m->name().c_str());
            m->unlock(fn);
            return -3;
        }
        m->unlock(fn);
        if (!IsMachineCandidate(m, step)) {
            dprintfx(D_FULLDEBUG,
                     "Gang::reschedule_step:  cannot use machine %s since it is not a candidate based on the start "
                     "class expression.\n",
                     m->name().c_str());
            continue;
        }
        m->lock(fn);
        if (mode == 1) {
            // The run class must have initiators for the tasks again.
            RunClassRec* r = step->class_rec ? m->find_runclass(step->class_rec->name()) : nullptr;
            const int rc = (!r || r->count.getReal() + n.tasks > r->max) ? -1 : 0;
            dprintfx(D_FULLDEBUG, "Gang::reschedule_step:  check_resources for step %s, machine %s, returned %d\n",
                     step->id().c_str(), m->name().c_str(), rc);
            if (rc != 0) {
                dprintfx(D_FULLDEBUG,
                         "Gang::reschedule_step:  cannot use machine %s due to insufficient resources for step %s, "
                         "check_resources returned %d.\n",
                         m->name().c_str(), step->id().c_str(), rc);
                m->unlock(fn);
                continue;
            }
        }
        const int cpus = static_cast<int>(m->node_schedule.size());
        for (int k = 0; k < rows; ++k) {
            int used = 0;
            bool other_alone = false;
            for (int c = 0; c < cpus; ++c) {
                cmStep* s = m->queryGangMatrixSlot(c, k);
                if (!s || s == step) continue;
                ++used;
                other_alone = other_alone || s->stepVars().nodeUsage == Step::SLICE_NOT_SHARED;
            }
            dprintfx(D_FULLDEBUG,
                     "Gang::reschedule_step: used initiator_cnt = %d, max_smp_task = %d requesting initiator %d\n",
                     used, cpus, n.tasks);
            if (used + n.tasks <= cpus && !other_alone && (!alone || used == 0)) ++fits[static_cast<size_t>(k)];
        }
        m->unlock(fn);
    }
    if (step->mplId != -9) step->mplId = -1;
    for (int k = 0; k < rows; ++k)
        if (fits[static_cast<size_t>(k)] == total && total > 0) {
            if (step->mplId != -9) step->mplId = k;
            return 0;
        }
    (void)d;
    return -2;
}

void Gang::reschedule_steps(int mode) {
    const char* fn = "void Gang::reschedule_steps(int)";
    cm* d = cm::thecm;
    if (!d) return;
    dprintfx(D_FULLDEBUG, "Gang::reschedule_steps: StartExprRunClassList addr=%p, size=%d\n",
             static_cast<void*>(&start_expr_classes_), static_cast<int>(start_expr_classes_.size()));
    start_expr_classes_.clear();
    std::vector<cmStep*> steps;
    (mode == 0 ? d->recoverypath : d->systempreemptedpath).for_each([&](cmStep* s) {
        s->get_ref(fn);
        steps.push_back(s);
    });
    bool stopped = false;
    for (cmStep* s : steps) {
        {
            StepWriteLock guard(s, fn);
            if (!stopped) reschedule_one(s, mode, stopped);
        }
        s->rel_ref(fn);
    }
}

void Gang::reschedule_one(cmStep* s, int mode, bool& stopped) {
    cm* d = cm::thecm;
    dprintfx(D_FULLDEBUG, "Gang::reschedule_steps: looking at step %s\n", s->id().c_str());
    if (mode == 1 && deadline_ != 0) {
        ++steps_looked_at_;
        if (static_cast<long long>(Clock::now()) > deadline_) {
            dprintfx(D_ALWAYS,
                     "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle after looking at %d "
                     "steps\n",
                     cycle_limit_, steps_looked_at_);
            stopped = true;
            return;
        }
    }
    const int st = s->state();
    if (mode == 1 && st != Step::PREEMPTED) return;
    if (mode == 0 && st != Step::PENDING && st != Step::STARTING && st != Step::RUNNING && st != Step::RESUME_PENDING)
        return;
    if (needs_of(s).empty()) {
        dprintfx(D_FULLDEBUG, "Gang::reschedule_steps: step with no assigned nodes\n");
        reassign_step(s, mode);
        return;
    }
    if (reschedule_step(s, mode) < 0) return;
    if (reassign_step(s, mode) != 0) return;
    dprintfx(D_FULLDEBUG, "Gang::reassigned step %s\n", s->id().c_str());
    if (mode == 0 && d) {
        d->recoverypath.remove(s);
        dprintfx(D_FULLDEBUG, "Gang::reassigned step: Step %s dequeued from recoverypath\n", s->id().c_str());
    }
}

void Gang::do_dispatching() {
    cm* d = cm::thecm;
    if (!d) return;
    const int64_t start_ns = Clock::now_ns();
    while (Machine::machine_count() >= number_of_bits_) number_of_bits_ += 32;

    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in Gang::do_dispatching\n");
    d->serverpath_lock.p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in Gang::do_dispatching\n");
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "do_dispatching");
    d->update_queues.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "do_dispatching");
    d->negotiation_requested.store(0);
    ResourceAmountTime::reset(1);
    ResourceAmountTime::numberVirtualSpaces = 1;
    ResourceAmountTime::currentVirtualSpace = 0;
    if (!sets_made_) scheduler_init();
    DaemonGangPlacement& host = placement();
    host.time_slices = settings_.time_slices;
    host.begin_cycle();

    // The machines: how many still have free initiators.
    const char* fn = "virtual void Gang::do_dispatching()";
    machines_free_initiators_ = 0;
    std::vector<cmMachine*> machines;
    {
        BT_Path::Stack p(0, 5);
        for (void* e = d->serverpath.cursor().locate_first(p); e; e = d->serverpath.cursor().locate_next(p))
            machines.push_back(static_cast<cmMachine*>(e));
    }
    for (cmMachine* m : machines) {
        m->lock(fn);
        dprintfx(D_FULLDEBUG, "Machine %s with index number %d\n", m->name().c_str(), m->index);
        if (m->tasks_running.getReal() < m->max_starters_cm) ++machines_free_initiators_;
        release_ended_slots(m);
        dprintfx(D_FULLDEBUG, "Gang: Machine %s has max_mpl_cnt = %d, cpu_count =%d\n", m->name().c_str(),
                 m->max_mpl_cnt, m->cpus());
        m->unlock(fn);
    }

    if (d->recoverypath.count() > 0) {
        dprintfx(D_ALWAYS, "Gang:: scheduling recovery job steps\n");
        dprintfx(D_FULLDEBUG, "Gang::schedule_recovery_steps: reschedule steps due to recovery\n");
        reschedule_steps(0);
        dprintfx(D_ALWAYS, "Gang:: done scheduling recovery job steps\n");
    }
    {
        RecordRef<WqCluster> c = WqConfigRecords::cluster();
        cycle_limit_ = c ? c->getInt(wq::setting::NEGOTIATOR_CYCLE_TIME_LIMIT) : 0;
    }
    deadline_ = 0;
    steps_looked_at_ = 0;
    if (cycle_limit_ > 0) {
        dprintfx(D_ALWAYS, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", cycle_limit_);
        deadline_ = static_cast<long long>(Clock::now()) + cycle_limit_;
    }
    if (d->systempreemptedpath.count() > 0) {
        dprintfx(D_ALWAYS, "Gang:: scheduling preempted job steps\n");
        dprintfx(D_FULLDEBUG, "Gang::schedule_preempted_steps: reschedule steps due to preemption\n");
        reschedule_steps(1);
        dprintfx(D_ALWAYS, "Gang:: done scheduling preempted job steps\n");
    }

    // The waiting steps, in priority order.
    std::vector<cmStep*> waiting;
    d->globalwaitpath.for_each([&](cmStep* s) {
        s->get_ref(fn);
        waiting.push_back(s);
    });
    bool stop = false;
    for (cmStep* s : waiting) {
        if (!stop) {
            ++steps_looked_at_;
            if (deadline_ != 0 && static_cast<long long>(Clock::now()) > deadline_) {
                dprintfx(D_ALWAYS,
                         "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle after looking at "
                         "%d steps\n",
                         cycle_limit_, steps_looked_at_);
                stop = true;
            } else if (d->globalwaitpath.contains(s)) {
                StepWriteLock guard(s, fn);
                dprintfx(D_NEGOTIATE, "Looking at step %s\n", s->id().c_str());
                if (check_max_limit(s) >= 0 && check_global_quotas(s) >= 0) {
                    if (place_)
                        place_(*this, s);
                    else
                        host.place(s);
                }
            }
        }
        s->rel_ref(fn);
    }

    // Waiting work sees every machine in one set.
    if ((d->globalwaitpath.count() > 0 || d->systempreemptedpath.count() > 0 || d->userpreemptedpath.count() > 0 ||
         d->recoverypath.count() > 0) &&
        host.disjoint_sets().size() > 1)
        merge_all_disjoint_sets();
    host.end_cycle();
    d->serverpath_lock.v();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in Gang::do_dispatching\n");

    // Immediate steps that got no machine are not run.
    std::vector<cmStep*> immediate;
    d->immediate_steps_list.for_each([&immediate](cmStep* s) { immediate.push_back(s); });
    for (cmStep* s : immediate) {
        d->immediate_steps_list.remove(s);
        if (s->run_mach_count > 0) continue;
        if (s->not_run_text.empty())
            s->not_run_text = String::format(
                "%s: 7858-870 Step %s was not considered to be run in this scheduling cycle due to its relatively "
                "low priority or because there are not enough free resources.\n",
                dprintf_command(), s->id().c_str());
        d->send_not_run(s, s->not_run_text);
        dprintfx(D_ALWAYS,
                 "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled in this cycle\n",
                 s->schedd_machine ? s->schedd_machine->name().c_str() : "", s->id().c_str());
        d->dequeue_step(s);
        dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", s->id().c_str(),
                 Step::stateName(s->prevState()), s->stateName(), Step::stateName(Step::NOT_RUN));
        s->change_state(Step::NOT_RUN);
        d->enqueue_step(s);
    }
    ResourceAmountTime::reset(0);
    d->update_queues.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "do_dispatching");

    // The matrices go out where a machine's slots changed (no set lock is
    // held here, as the broadcast needs).
    matrix_send(groups_ ? groups_(*this) : host.groups());
    dprintfx(D_ALWAYS, "Do_Gang_dispatching_time = %f seconds\n\n",
             static_cast<double>(Clock::now_ns() - start_ns) / 1.0e9);
}
