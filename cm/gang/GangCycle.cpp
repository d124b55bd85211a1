// The gang scheduler's dispatch cycle and the rescheduling of preempted and
// recovering steps (GangScheduler.h).
//
// One cycle: the classes' free machines and initiators are counted from the
// machines, the preempted and recovering steps are fitted back onto their
// own machines, then the waiting steps are placed in priority order, the
// first of each class domain as its top step (GangTopDog.cpp), which, when
// it cannot start, holds a reservation the later steps of the cycle must
// leave alone. Reservations live for the cycle only.
#include <algorithm>
#include <climits>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "DisjointSet.h"
#include "GangPlacementHost.h"
#include "GangScheduler.h"
#include "base/ResourceAmount.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/Placement.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"

namespace {

// The step's write lock for one scope: released on every way out.
class StepWriteLock {
public:
    // The lock is held from construction to the end of the scope, so the step has to outlive the
    // guard. reschedule_steps and do_dispatching therefore close the guard's scope before they
    // drop their reference with rel_ref, since the destructor still touches the step.
    StepWriteLock(cmStep* s, const char* fn) : s_(s), fn_(fn) { Step::writeLock(s_, fn_, __LINE__); }
    ~StepWriteLock() { Step::unlock(s_, fn_, __LINE__); }
    StepWriteLock(const StepWriteLock&) = delete;
    StepWriteLock& operator=(const StepWriteLock&) = delete;

private:
    cmStep* s_;
    // The pointer is kept and not the text, so the name passed in must live as long as the guard;
    // the callers hand over string literals.
    const char* fn_;
};

// What one of the step's machines asks: the machine and its tasks.
struct Need {
    cmMachine* machine;
    Node* node;
    // May be null: the readers of this field test it first and then count one instance, or skip
    // the adapter test.
    NodeMachineUsage* usage;
    int tasks;
};

// Gives one entry per machine usage, so a machine that serves two of the step's nodes would stand
// here twice, and the size of the result is the number of usages to be fitted. A machine that is
// not a cmMachine is left out. The entries only borrow their pointers from the step;
// reschedule_one reads them under the step's write lock.
std::vector<Need> needs_of(cmStep* s) {
    std::vector<Need> out;
    s->for_each_machine_usage([&](Node* node, WqMachine* wm, NodeMachineUsage* usage, int tasks) {
        if (auto* m = dynamic_cast<cmMachine*>(wm)) out.push_back(Need{m, node, usage, tasks});
        return true;
    });
    return out;
}

// A slot whose step no longer lives on the machine (it ended, or went back
// to Idle) is free again. The slot's pointer is only compared, never
// followed: the step it named may be gone. The caller holds the machine's
// lock.
void release_ended_slots(cmMachine* m) {
    // The three lists together say who still lives here. Pending steps belong to them because a
    // step on its way to running may already have its slots; without that list its CPUs would be
    // given away during its start.
    std::vector<cmStep*> here;
    auto note = [&here](cmStep* s) { here.push_back(s); };
    m->running_steps.for_each(note);
    m->pending_steps.for_each(note);
    m->resident_steps.for_each(note);
    for (int c = 0; c < static_cast<int>(m->node_schedule.size()); ++c)
        for (int k = 0; k < static_cast<int>(m->node_schedule[static_cast<size_t>(c)].size()); ++k) {
            cmStep* s = m->node_schedule[static_cast<size_t>(c)][static_cast<size_t>(k)].step;
            // Empty slots are passed over. With steps A and B on the lists and a row holding A, C,
            // B, only the slot of C is released; the column and row of the others stay as they
            // are.
            if (s && std::find(here.begin(), here.end(), s) == here.end()) m->releaseGangMatrixSlot(c, k);
        }
}

}  // namespace

DaemonGangPlacement& Gang::placement() {
    // Made once, whichever thread asks first (the cycle, a machine joining
    // a set, the matrix query).
    std::call_once(placement_made_, [this] {
        placement_ = std::make_unique<DaemonGangPlacement>(*this);
        DaemonGangPlacement& h = *placement_;
        // From here on the hooks lead the placement back into this scheduler: each captures this,
        // so the placement can order preemptions and starts without knowing Gang. They have to be
        // set inside the once-block, before another thread can get the placement from the return
        // below.
        h.preempt = [this](cmStep* s, Accumulator* a) { update_machine_step_preemption(s, a); };
        h.preempt_alls = [this](cmStep* s, Accumulator* a) { do_preempt_alls(s, a); };
        h.start = [this](cmStep* s, Accumulator* a, int f, int w) { return go_start_job(s, a, f, w); };
        h.fixed_preemption = [this](cmStep* s, Accumulator* a) { resource_by_preemption(s, a, 1); };
        h.machine_candidate = [this](cmMachine* m, cmStep* s) { return IsMachineCandidate(m, s); };
        // This copy is taken a single time. Settings change later, so scheduler_init and
        // do_dispatching both write time_slices again after refresh_settings.
        h.time_slices = settings_.time_slices;
        h.creation_time = created_;
    });
    return *placement_;
}

// Builds the sets from nothing: it empties the tree, sorts the machines by class domain and cuts
// each domain into sets of node_subset_size machines. It takes the tree's lock itself, so the
// caller must not hold it; do_dispatching calls it before its own write_lock for that reason. The
// settings are refreshed first because the subset size and the time slices are read from them
// below.
void Gang::scheduler_init() {
    const char* fn = "virtual void Gang::scheduler_init()";
    refresh_settings();
    Scheduler::scheduler_init();
    dprintfx(D_FULLDEBUG, "Gang: scheduling initialization in scheduler_init()\n");
    DaemonGangPlacement& h = placement();
    DisjointSetTree& tree = h.disjoint_sets();
    dprintfx(D_FULLDEBUG, "Gang: scheduler_init(), done with set_array initialization, set_array entries= %d\n",
             std::max(num_domains_, 1));
    dprintfx(D_FULLDEBUG, "Gang: Begin to create disjoint sets\n");
    dprintfx(D_LOCKING, "LOCK: Requested lock for disjoint set path in scheduler_init\n");
    tree.write_lock(fn);
    dprintfx(D_LOCKING, "LOCK: Acquired lock for disjoint set path in scheduler_init\n");
    h.time_slices = settings_.time_slices;
    h.begin_cycle();
    // Once remove has succeeded the set belongs to this loop, which has to delete it. The walk
    // runs over the copy in_order returns, so taking sets out does not disturb it.
    for (DisjointSet* s : tree.in_order()) {
        s->lock(fn);
        dprintfx(D_FULLDEBUG, "Gang::scheduler_init: delete disjset set %d\n", s->id());
        // A set the walk found that the tree cannot give up: the sets are
        // no longer what the tree says.
        if (!tree.remove(s)) WQEXCEPT("Gang::scheduler_init: failed to delete disjset set %d", s->id());
        // The lock is a member of the set, so it has to be let go before the delete.
        s->unlock(fn);
        delete s;
    }
    dprintfx(D_FULLDEBUG, "Gang::scheduler_init:: current disjset set number = %d\n", tree.size());
    while (h.machine_count() > number_of_bits_) number_of_bits_ += 32;
    // By class domain (that of a machine's first run class), machines in
    // index order.
    std::map<int, std::vector<cmMachine*>> by_domain;
    for (cmMachine* m : h.server_path()) {
        int domain = -1;
        const char* name = "";
        m->lock(fn);
        // The test on domain keeps the first class found, so later run classes of the machine have
        // no say in where it goes. A run class without a class record is passed over. The machine
        // is locked just for this read.
        m->for_each_runclass([&](RunClassRec* r) {
            if (domain < 0 && r->class_rec) {
                domain = r->class_rec->domain;
                name = r->class_rec->name();
            }
        });
        m->unlock(fn);
        if (domain >= 0)
            dprintfx(D_FULLDEBUG, "Gang::scheduler_init: class domain num=%d, class name %s\n", domain, name);
        // A machine for which no class gave a domain goes to domain 0, together with the machines
        // whose class really has domain 0.
        by_domain[domain < 0 ? 0 : domain].push_back(m);
    }
    const int size = settings_.node_subset_size;
    for (auto& [domain, machines] : by_domain) {
        // Sorting by index makes the cut below depend on the machine table alone and not on the
        // order in which server_path lists the machines.
        std::sort(machines.begin(), machines.end(), [](cmMachine* a, cmMachine* b) { return a->index < b->index; });
        // With a size of 4 and ten machines, i runs 0, 4, 8 and the sets get 4, 4 and 2 machines.
        // With a size of 0, n is 10 and one pass ends the loop. Since machines remain whenever the
        // body runs, n is at least 1 and the loop moves on.
        for (size_t i = 0; i < machines.size();) {
            // A subset size below 1 makes one set of the domain.
            const size_t n = size >= 1 ? std::min(static_cast<size_t>(size), machines.size() - i) : machines.size();
            auto* set = new DisjointSet(h, h.bit_map_size());
            set->lock(fn);
            // The domain is part of the tree's order, and so is the number of machines. Both must
            // be in place before tree.insert, or the set would be filed under values it no longer
            // has.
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
    // Later cycles skip this method because of the flag and go on with the sets as
    // disjoint_set_upkeep leaves them.
    sets_made_ = true;
    // Read while the tree is still locked, for the message that follows the unlock.
    const int count = tree.size();
    tree.unlock(fn);
    dprintfx(D_LOCKING, " LOCK: Released lock for disjoint set path in scheduler_init with disjset number = %d\n",
             count);
    dprintfx(D_NEGOTIATE, "Gang: end of scheduler_init\n");
}

// Takes no lock itself: the caller must hold the tree's lock for writing, as merge_all changes the
// tree.
void Gang::merge_all_disjoint_sets() {
    placement().disjoint_sets().merge_all();
}

int Gang::disjoint_set_count() {
    return placement().disjoint_sets().size();
}

namespace {

// Nodes are compared by address. A node that is not among the step's own gives 0, the same answer
// as the first node, so pass only nodes that came from this step, as those of needs_of do.
int node_index(cmStep* s, Node* node) {
    for (int i = 0; i < s->nodeCount(); ++i)
        if (s->nodes()[i] == node) return i;
    return 0;
}

// The first set, in tree order, that holds the machine (null: none).
DisjointSet* set_holding(DisjointSetTree& tree, cmMachine* m, const char* fn) {
    // Each set is locked just for its membership test, so the set comes back unlocked and the
    // caller must hold none of the sets' locks. The pointer stays good while the tree's lock is
    // held and no sets are fused; after a preemptive search it has to be looked up again.
    for (DisjointSet* set : tree.in_order()) {
        set->lock(fn);
        const bool held = set->holds(m->index);
        set->unlock(fn);
        if (held) return set;
    }
    return nullptr;
}

// A step came back onto the set's machines at its MPL: the set's counts
// there drop by its CPUs and machines (the set's place in the tree may
// change).
void count_into_set(DisjointSetTree& tree, DisjointSet* set, cmStep* s, const char* fn) {
    // A machine that no set holds gives a null set here, and then nothing is counted.
    if (!set) return;
    set->lock(fn);
    // The update below can move the set's available MPL, the first key of the tree's order, so the
    // set leaves the tree before the change and goes back after it. A set that was not in the tree
    // is logged and is still counted and inserted.
    if (!tree.remove(set)) dprintfx(D_FULLDEBUG, "%s: can't dequeue disjoint set %d\n", fn, set->id());
    // Negative values mean a placement. A step with 8 CPUs on 2 machines at MPL 1 gives
    // set_mpl_update(1, -8, -2). The step's mplId must be settled by now.
    set->set_mpl_update(s->mplId, -gang_step_cpus(s), -gang_step_machines(s));
    tree.insert(set);
    set->unlock(fn);
}

// Each head is set to null and each count to zero, so the call can be repeated: reschedule_step
// makes it on entry, where the accumulator may bring lists along, and again on its ways out.
void free_slot_lists(Accumulator* acc) {
    for (Slot*& s : acc->slot_list) {
        if (s) s->delete_list();
        s = nullptr;
    }
    std::fill(acc->num_slots.begin(), acc->num_slots.end(), 0);
}

// A map bound to the step as the cycle binds a top step's.
void bind_map(Backfill* map, cmStep* s, int rescheduling) {
    // One spare map serves step after step until it becomes a reservation, so the delay time and
    // row of the step before must be wiped here. The machine bits are a separate matter: for a
    // reused map the callers run reallocate_vector_map_to_run first.
    map->step = s;
    map->user = s->user_rec;
    map->group = s->group_rec;
    map->schedd = s->schedd_machine;
    map->class_rec = s->class_rec;
    map->delay_time = 0;
    map->reserve_mpl = 0;
    map->rescheduling = rescheduling;
}

// Whether the machine has the consumable resources of the step's share of
// the node there (its instances on the machine): with type PREEMPTABLE (a
// resumed step) only those a preemption gave back, with ALL every one.
// What the step holds itself is its own. 0 when all resolve, -1 otherwise.
int resolve_consumables(cmStep* s, const Need& n, int type) {
    // The need is summed by resource name over the node's tasks before anything is compared,
    // because two tasks that each fit alone may not fit together. A missing usage, or one without
    // instances, counts as one instance.
    const long long instances = n.usage && n.usage->instances() > 0 ? n.usage->instances() : 1;
    std::map<String, long long> need;
    for (int i = 0; i < n.node->tasks().size(); ++i) {
        Task* t = n.node->tasks()[i];
        if (!t) continue;
        const long long tasks = t->numTasks() > 0 ? t->numTasks() : 1;
        for (int k = 0; k < t->resourceReqs().size(); ++k) {
            WqResourceReq* r = t->resourceReqs()[k];
            if (!r || !r->scheduled()) continue;
            // The cap on the amount of one task keeps the product below within a signed 64-bit
            // number as long as tasks times instances is at most 1048576. An absurdly large
            // request is thus still seen as too large instead of wrapping round.
            const unsigned long long each = std::min<unsigned long long>(r->amount(), LLONG_MAX / 1024 / 1024);
            // A request of 100 by a task record with 2 tasks, at 3 instances on the machine, adds
            // 600 under its name.
            need[r->name()] += static_cast<long long>(each) * tasks * instances;
        }
    }
    const VirtualWindow w = VirtualWindow::current();
    for (const auto& [name, amount] : need) {
        // The machine's own resource goes before the cluster's floating one of the same name. A
        // name found in neither place cannot be satisfied.
        WqResource* r = n.machine->get_resource(name);
        if (!r) r = cmModel::current().floating.get(name);
        if (!r) return -1;
        // A resource the type does not select is left out of the test and so counts as resolved.
        if (!r->selected(type)) continue;
        // What the step itself holds is taken off the use. With a total of 10, a use of 7 and 3 of
        // these held by the step, 4 count as used and 6 are free, so a need of 6 passes. Both
        // differences stop at 0, so a use above the total gives no free amount.
        const long long used = std::max(r->usedBetween(w.cur, w.last) - r->usage(s->id()), 0LL);
        const long long free = r->total() > used ? r->total() - used : 0;
        if (free < amount) return -1;
    }
    return 0;
}

// The accumulators and maps are sized with this value and indexed with node_index, so it must
// cover nodeCount even when the step's stated maximum is smaller. The 1 keeps a step without nodes
// from getting empty ones.
int max_nodes_of(cmStep* s) {
    return std::max({s->get_maximum_nodes(), s->nodeCount(), 1});
}

}  // namespace

// Takes the lowest row on which enough machines have room. With counts {2, 4, 4} and 4 nodes the
// answer is 1. When no row is enough the answer is -1 and best names the row with the highest
// count, the lower one on a tie: {1, 3, 3} gives best 1. Empty counts leave best at -1. On success
// best covers just the rows before the answer, so read it after a failure only. A total of 0 would
// match row 0 at once, which the caller prevents.
int Gang::choose_mpl(const std::vector<int>& counts, int total_nodes, int& best) {
    best = -1;
    for (int k = 0; k < static_cast<int>(counts.size()); ++k) {
        const int count = counts[static_cast<size_t>(k)];
        if (count >= total_nodes) return k;
        if (best < 0 || count > counts[static_cast<size_t>(best)]) best = k;
    }
    return -1;
}

// Tests each machine the step already has, counts per MPL on how many of them it fits, and takes
// the lowest MPL that suits them all. Mode 1 resumes a preempted step, mode 0 refits a recovering
// one. It returns 0 with the step's row chosen, or a negative value; -3 tells reschedule_one to
// make no reservation, which other negative values allow when a map was given. The caller holds
// the step's write lock and no lock of the set or of the machines.
int Gang::reschedule_step(cmStep* step, DisjointSet* set, Backfill* backfill, const std::vector<Backfill*>* held,
                          Accumulator* acc, int mode) {
    const char* fn = "int Gang::reschedule_step(cmStep*, Gdisjset*, Backfill*, UiList<Backfill>*, Accumulator*, int)";
    static const std::vector<Backfill*> no_maps;
    const char* id = step->id().c_str();
    const std::vector<Need> needs = needs_of(step);
    const int total = static_cast<int>(needs.size());
    // The need is taken from the run list the caller filled with the step's own machines. When the
    // class requires a master node, one of them is counted as master: four machines give three
    // workers and one master.
    int workers = 0;
    for (const auto& list : acc->run_list) workers += static_cast<int>(list.size());
    int masters = 0;
    free_slot_lists(acc);
    if (step->class_rec && (step->class_rec->flags & ClassRec::MASTER_NODE_REQUIREMENT)) {
        --workers;
        masters = 1;
    }
    acc->workers_needed = workers;
    acc->masters_needed = masters;
    if (!set) return -2;
    dprintfx(D_FULLDEBUG, "Gang::reschedule_step %s with machine req=%d\n", id, step->nodeCount());
    const bool alone = step->stepVars().nodeUsage == Step::SLICE_NOT_SHARED;
    const bool adapters = step->adapterReqs().size() > 0;
    // The old row is dropped so that a failed search leaves -1 and not a row the step no longer
    // has. A step at -9 keeps that value here and also when a row is chosen from the counts below.
    if (step->mplId != -9) step->mplId = -1;
    int rows = settings_.time_slices;
    set->lock(fn);
    rows = std::max(rows, set->set_max_mpl_cnt);
    set->unlock(fn);
    // The rows must reach as far as any of the sources does. With 2 time slices, a set maximum of
    // 3 and one machine already at 4, four rows are tested and fits gets four counters.
    for (const Need& n : needs) rows = std::max(rows, std::max(n.machine->max_mpl_cnt, n.machine->getCurrentMPL()));
    std::vector<int> fits(static_cast<size_t>(std::max(rows, 0)), 0);
    // A way out of the machine loop: the machine's lock and the slot lists
    // go with it.
    auto leave = [&](cmMachine* m, int rc) {
        m->unlock(fn);
        free_slot_lists(acc);
        return rc;
    };
    for (const Need& n : needs) {
        cmMachine* m = n.machine;
        const int j = node_index(step, n.node);
        m->lock(fn);
        set->lock(fn);
        const bool member = set->holds(m->index);
        set->unlock(fn);
        if (!member) {
            dprintfx(D_NEGOTIATE,
                     "Gang::reschedule_step %s using machine %s but it is no longer in the set. Will retry later.\n",
                     id, m->name().c_str());
            return leave(m, -2);
        }
        // A machine that has left the server path still serves if it is draining and at least one
        // startd runs there, so a step is not cut off from it by the drain alone.
        const bool available = m->has(MACH_ON_SERVERPATH) || (m->startd_state() == "Drain" && m->startd_running() >= 1);
        if (!available) {
            dprintfx(D_NEGOTIATE,
                     "Gang::reschedule_step %s using machine %s but it is unavailable since not on the severpath and "
                     "not draining. Will retry later.\n",
                     id, m->name().c_str());
            return leave(m, -3);
        }
        // The next two tests hold back a resume only. A recovering step goes past them.
        if (mode == 1 && m->recovery_initiators > 0) {
            dprintfx(D_NEGOTIATE,
                     "Gang::reschedule_step: step %s can not use machine %s that is reserved for other "
                     "job...recovery_initiators>0\n",
                     id, m->name().c_str());
            return leave(m, -3);
        }
        if (mode == 1 && m->unpreemptable_step) {
            dprintfx(D_NEGOTIATE,
                     "Gang::reschedule_step: step %s can not use machine %s that is running an unpreemptable step\n",
                     id, m->name().c_str());
            return leave(m, -3);
        }
        // Starters charged here beyond what preempted and recovering steps
        // account for, while no task runs: steps whose start the schedule
        // daemon has not reported back still hold them.
        int starters = 0;
        m->for_each_runclass([&](RunClassRec* r) {
            dprintfx(D_NEGOTIATE, "\tChecking class %s max=%d count=%d\n", r->class_rec ? r->class_rec->name() : "",
                     r->max, r->count.getReal());
            starters += r->count.getReal();
        });
        dprintfx(D_NEGOTIATE,
                 "Gang::reschedule_step:: machine %s has total starter_inuse=%d total preempted_initiators=%d total "
                 "recovery_initiators=%d\n",
                 m->name().c_str(), starters, m->preempted_initiators, m->recovery_initiators);
        // With 5 starters charged, 2 of them for preempted and 1 for recovering steps, two are
        // unexplained; if no task runs on the machine they are taken as starts still to be
        // reported. One running task is enough to make this false. Both modes refuse such a
        // machine, each with its own message.
        const bool unreported =
            starters > m->preempted_initiators + m->recovery_initiators && m->tasks_running.getReal() == 0;
        if (mode == 1 && unreported) {
            dprintfx(D_NEGOTIATE,
                     "Gang::reschedule_step: preempted step %s can not use machine %s that has jobs not reported back "
                     "for schedd\n",
                     id, m->name().c_str());
            return leave(m, -3);
        }
        // A negative maxjobs sets no limit. A class that already runs as many steps as its limit
        // refuses one more: with a limit of 3, the third running step closes it.
        if (ClassRec* c = step->class_rec;
            c && c->maxjobs >= 0 && VirtualWindow::value(c->steps_running) >= c->maxjobs) {
            dprintfx(D_NEGOTIATE,
                     "%s: Job %s can not run because class %s already has %i jobs running and will exceed its maxjob "
                     "limit of %i. \n",
                     fn, id, c->name(), VirtualWindow::value(c->steps_running), c->maxjobs);
            return leave(m, -3);
        }
        // (The machine's adapters carry no fabric choice of their own here:
        // each adapter test below considers every adapter of the machine.)
        const int requested = n.tasks;
        if (mode == 0 && unreported) {
            dprintfx(D_NEGOTIATE,
                     "Gang::reschedule_step: recovering step %s can not use machine %s that has jobs not reported back "
                     "for schedd\n",
                     id, m->name().c_str());
            return leave(m, -3);
        }
        // Tells for this machine whether it is usable now: 0 puts it into the run list, another
        // value makes it a busy machine whose slot is looked for.
        int status = 0;
        bool tested = false;
        if (mode == 1) {
            // A resume must find the initiators and resources again; without
            // a map of its own it must also leave the held maps theirs.
            int rc = 0;
            if (backfill) {
                Machine_Allocation alloc;
                alloc.machine = m;
                // The instances of the usage are passed here, whereas the row test below and the
                // run list count n.tasks.
                alloc.num_tasks = n.usage ? n.usage->instances() : 1;
                rc = check_resources(step, n.node, &alloc);
                dprintfx(D_FULLDEBUG, "Gang::reschedule_step:  check_resources for step %s, machine %s, returned %d\n",
                         id, m->name().c_str(), rc);
            } else {
                rc = check_backfill_resources(step, n.node, m, held ? *held : no_maps);
                dprintfx(D_FULLDEBUG,
                         "Gang::reschedule_step:  check_backfill_resources for step %s, machine %s, returned %d\n", id,
                         m->name().c_str(), rc);
            }
            if (rc != 0) {
                dprintfx(D_NEGOTIATE,
                         "Gang::reschedule_step:  cannot use machine %s due to insufficient resources for step %s, "
                         "check_resources returned %d.\n",
                         m->name().c_str(), id, rc);
                // The machine is not given up, but the row test is skipped, so it adds to no
                // counter of fits. No row can then reach the full number of machines, and the step
                // is left with preemption or a reservation.
                status = rc;
                tested = true;
            }
        }
        if (!tested) {
            // The candidate test runs with the machine unlocked. What was read before this gap may
            // have changed, so the slots are looked at after the lock is back, and a new test that
            // needs the current state belongs below it too.
            m->unlock(fn);
            const bool candidate = IsMachineCandidate(m, step) != 0;
            m->lock(fn);
            if (!candidate) {
                dprintfx(D_NEGOTIATE,
                         "Gang::reschedule_step:  cannot use machine %s since it is not a candidate based on the start "
                         "class expression.\n",
                         m->name().c_str());
                status = -1;
            } else if (check_machine(step, m) != 0) {
                dprintfx(D_NEGOTIATE, "Gang::reschedule_step:  cannot use machine %s since fails check_machine.\n",
                         m->name().c_str());
                return leave(m, -3);
            } else {
                // The machine serves the step when some MPL has room there:
                // CPUs, adapters and consumable resources.
                status = m->max_mpl_cnt == 0 ? 0 : -2;
                const int cpus = static_cast<int>(m->node_schedule.size());
                const bool test_adapters = adapters && n.usage && n.usage->adapters().size() > 0;
                const int type = mode == 1 ? WqResource::PREEMPTABLE : WqResource::ALL;
                for (int k = 0; k < rows; ++k) {
                    int used = 0;
                    bool other_alone = false;
                    for (int c = 0; c < cpus; ++c) {
                        cmStep* s = m->queryGangMatrixSlot(c, k);
                        // Slots that still carry the step itself are not counted against it,
                        // because it may keep its place in the matrix from before.
                        if (!s || s == step) continue;
                        ++used;
                        other_alone = other_alone || s->stepVars().nodeUsage == Step::SLICE_NOT_SHARED;
                    }
                    dprintfx(D_NEGOTIATE,
                             "Gang::reschedule_step: used initiator_cnt = %d, max_smp_task = %d requesting initiator "
                             "%d\n",
                             used, cpus, requested);
                    // On a machine with 4 CPUs of which others hold 1 at this row, a request for 3
                    // fits and one for 4 does not. A step that does not share its slice needs a
                    // row empty of others, and one of that kind already in the row keeps everyone
                    // else out, however few CPUs it holds.
                    if (used + requested > cpus || other_alone || (alone && used != 0)) continue;
                    dprintfx(D_NEGOTIATE,
                             "Gang::reschedule_step: sucessful checking  used initiator_cnt = %d, max_smp_task = %d\n",
                             used, cpus);
                    // A result of 0 rules the row out. The test is left out when the step asks for
                    // no adapters or its usage here names none.
                    if (test_adapters && check_adapter_usage(step, m, n.node, 0, k) == 0) continue;
                    // The row is not part of this question, so a lack of consumable resources
                    // shows up alike at each row. A resume asks just for what a preemption gave
                    // back, a recovering step for everything.
                    const int all = resolve_consumables(step, n, type);
                    dprintfx(D_RESOURCE | D_FULLDEBUG,
                             "CONS %s: called resolveResources on machine %s for step %s, mpl %d.  allResolved = %d\n",
                             fn, m->name().c_str(), id, k, all);
                    if (all < 0) {
                        dprintfx(D_NEGOTIATE,
                                 "Gang::reschedule_step: cannot reschedule step %s due to insufficient consumable "
                                 "resources\n",
                                 id);
                        continue;
                    }
                    ++fits[static_cast<size_t>(k)];
                    status = 0;
                }
            }
        }
        // Only a resume reserves: a recovering step runs on its machines.
        if (backfill && mode == 1) {
            // Left on the machine so that the rest of the cycle can see what a blocking step
            // expects there; do_dispatching sets it back to 0 at the start of the next cycle.
            if (step->stepVars().blocking != 0) m->top_dog_tasks = requested;
            if (status == 0) {
                dprintfx(D_NEGOTIATE, "Gang::reschedule_step: add machine %s for step %s to run list\n",
                         m->name().c_str(), id);
                // The machine is free for the step now, so it enters the map and lowers what is
                // still needed. What remains in workers_needed after the loop must be covered by
                // slots of busy machines.
                backfill->set(j, m->index);
                if (m->has(MACH_MASTER_NODE_EXCLUSIVE)) {
                    --acc->masters_needed;
                } else {
                    acc->incrementTaskCount(n.node->initiatorCount(0));
                    --acc->workers_needed;
                }
            } else {
                dprintfx(D_NEGOTIATE, "Gang::reschedule_step: add machine %s for step %s to slot_anchor\n",
                         m->name().c_str(), id);
                // A busy machine counts only when a slot was found for it. Without one it gets
                // neither a map bit nor a place in num_slots, and the comparison with
                // workers_needed further down notices the gap.
                if (Slot* slot = update_busy_list(backfill, step, n.node, m)) {
                    backfill->set(j, m->index);
                    slot->order_insert(&acc->slot_list[static_cast<size_t>(j)]);
                    ++acc->num_slots[static_cast<size_t>(j)];
                }
            }
        }
        m->unlock(fn);
    }
    dprintfx(D_NEGOTIATE, "%s: Step %s has mplID %d\n", fn, id, step->mplId);
    int best = -1;
    set->lock(fn);
    for (int k = 0; k < rows && total > 0; ++k)
        dprintfx(D_NEGOTIATE, "%s: mpl_machine_cnt[%d] = %d, total_nodes = %d, mc_cnt = %d\n", fn, k,
                 fits[static_cast<size_t>(k)], total, rows);
    // A step with nothing to fit gets no row. choose_mpl would otherwise answer 0, as zero
    // machines are enough for any row.
    const int chosen = total > 0 ? choose_mpl(fits, total, best) : -1;
    if (chosen >= 0) {
        if (step->mplId != -9) step->mplId = chosen;
        dprintfx(D_NEGOTIATE, "%s: Step %s new mplID is %d\n", fn, id, chosen);
    }
    set->unlock(fn);
    dprintfx(D_NEGOTIATE, "%s: After checking mpl_machine_cnt, step %s has mplID %d\n", fn, id, step->mplId);
    bool found = chosen >= 0;
    // Steps left at -1 or -9 have no row and are not counted.
    if (mode == 0 && step->mplId >= 0) {
        // The recovering step counts at its row on every machine it runs on.
        for (const Need& n : needs) {
            cmMachine* m = n.machine;
            m->lock(fn);
            auto& counts = m->running_steps_mpl;
            // Row 2 needs three entries, so a vector with one grows to three, the new ones
            // starting at zero.
            if (static_cast<int>(counts.size()) <= step->mplId) counts.resize(static_cast<size_t>(step->mplId) + 1, 0);
            ++counts[static_cast<size_t>(step->mplId)];
            dprintfx(D_NEGOTIATE,
                     "Gang::reschedule_step: - increment running_steps_mpl for step %s on machine %s with mplid %d\n",
                     id, m->name().c_str(), step->mplId);
            m->unlock(fn);
        }
    }
    // Only a resume whose class has a preemption rule gets here, and only after the plain search
    // found no common row. The run list of the accumulator confines the search to the step's own
    // machines.
    if (mode == 1 && !found && step->class_rec && step->class_rec->preempt_class_rule) {
        // Its machines are taken: it may preempt what its class preempts
        // there, as a start would.
        dprintfx(D_NEGOTIATE, "%s: Try recursive preemption\n", fn);
        const int rc =
            placement().placement().schedule_by_preempt_disjset(step, acc, backfill, held ? *held : no_maps, 1);
        dprintfx(D_NEGOTIATE, "%s: schedule_by_preempt_disjset returned %d\n", fn, rc);
        if (rc >= 0) {
            // The row comes from the preemptive search and not from fits, where this step fitted
            // nowhere.
            step->mplId = acc->mpl_id;
            dprintfx(D_NEGOTIATE, "%s: After schedule_by_preempt_disjset, step %s has mplID %d\n", fn, id, step->mplId);
            found = true;
        }
        // A failed search fuses the sets: the step's set may be gone.
        set = set_holding(placement().disjoint_sets(), needs[0].machine, fn);
        if (!set && !found) {
            free_slot_lists(acc);
            return -2;
        }
    }
    if (found) {
        free_slot_lists(acc);
        return 0;
    }
    int status = -2;
    if (backfill && mode == 1) {
        dprintfx(D_NEGOTIATE, "Gang::reschedule_step: can not find an mpl to start the step %s\n", id);
        // The reservation is worth making only if the busy machines yield enough slots. With 3
        // workers wanted and 2 machines free now, workers_needed is 1 and one slot suffices.
        int slots = 0;
        int latest = 0;
        for (size_t k = 0; k < acc->slot_list.size(); ++k) {
            slots += acc->num_slots[k];
            for (Slot* s = acc->slot_list[k]; s; s = s->next) latest = std::max(latest, s->time);
        }
        if (slots < acc->workers_needed) {
            dprintfx(D_NEGOTIATE, "Gang::reschedule_step: could not reserve nodes for step %s\n", id);
        } else {
            // The step needs its machines together, so it waits for the last of them: slots at
            // 100, 250 and 180 give a delay time of 250. The row reserved is the one on which most
            // machines already fit.
            backfill->delay_time = latest;
            backfill->reserve_mpl = best;
            // The counts above say nothing about which machines are covered, so the map is
            // completed with the step's original ones. A machine that has meanwhile left the set
            // turns the result into -3, and reschedule_one then keeps no reservation.
            for (const Need& n : needs) {
                const int j = node_index(step, n.node);
                if (backfill->test(j, n.machine->index)) continue;
                set->lock(fn);
                const bool member = set->holds(n.machine->index);
                set->unlock(fn);
                if (member) {
                    backfill->set(j, n.machine->index);
                } else {
                    dprintfx(D_NEGOTIATE,
                             "Gang::reschedule_step: cannot find originally assigned machine for the step %s\n", id);
                    status = -3;
                }
            }
            for (const Need& n : needs) resource_at_delay_time(backfill, n.machine, n.node);
        }
    }
    free_slot_lists(acc);
    return status;
}

// Copies the path into a list before working on it, because reschedule_one takes recovered steps
// off recoverypath, which would disturb a walk of it. A reference on each step keeps it alive
// until its turn is over.
void Gang::reschedule_steps(std::vector<Backfill*>& held, int mode) {
    const char* fn = "void Gang::reschedule_steps(UiList<Backfill>&, int)";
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
    std::unique_ptr<Backfill> spare;
    bool stopped = false;
    for (cmStep* s : steps) {
        {
            // The inner scope ends the lock before rel_ref. After a stop the loop still runs to
            // the end, so that the references of the remaining steps are given back as well.
            StepWriteLock guard(s, fn);
            if (!stopped) reschedule_one(s, mode, held, spare, stopped);
        }
        s->rel_ref(fn);
    }
    if (spare) dprintfx(D_FULLDEBUG, "%s: delete backfill_pointer = %p\n", fn, static_cast<void*>(spare.get()));
}

// Puts one step back onto its own machines: find the set, fit the step, turn a failure into a
// reservation if its class may have one, and after a success reassign the step and charge its CPUs
// to the held maps and the set. The caller holds the step's write lock. The spare map passes from
// step to step until a reservation takes it.
void Gang::reschedule_one(cmStep* s, int mode, std::vector<Backfill*>& held, std::unique_ptr<Backfill>& spare,
                          bool& stopped) {
    const char* fn = "void Gang::reschedule_steps(UiList<Backfill>&, int)";
    cm* d = cm::thecm;
    DaemonGangPlacement& host = placement();
    dprintfx(D_FULLDEBUG, "Gang::reschedule_steps: looking at step %s\n", s->id().c_str());
    // Recovering steps are refitted whatever the time limit; a resume that finds the time used up
    // sets stopped, which ends the work on the steps after it. A deadline of 0 means no limit.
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
    // The path may hold steps whose state has moved on since they were queued. Under the write
    // lock the state is stable, and steps in another state than the mode handles are left where
    // they are.
    const int st = s->state();
    if (mode == 1 && st != Step::PREEMPTED) return;
    if (mode == 0 && st != Step::PENDING && st != Step::STARTING && st != Step::RUNNING && st != Step::RESUME_PENDING)
        return;
    const std::vector<Need> needs = needs_of(s);
    if (needs.empty()) {
        dprintfx(D_FULLDEBUG, "Gang::reschedule_steps: step with no assigned nodes\n");
        reassign_step(s, mode);
        return;
    }
    // The first machine alone decides which set is used. Whether the others still belong to it is
    // tested machine by machine in reschedule_step.
    DisjointSet* set = set_holding(host.disjoint_sets(), needs[0].machine, fn);
    if (!set) return;
    // The placement's machines: the step's own, for the victims of its
    // class's preempt-all rule.
    Accumulator acc(max_nodes_of(s));
    for (const Need& n : needs) {
        auto* a = new Machine_Allocation;
        a->machine = n.machine;
        a->num_tasks = n.tasks;
        acc.run_list[static_cast<size_t>(node_index(s, n.node))].push_back(a);
    }
    ClassRec* c = s->class_rec;
    // This one decision selects the whole treatment below: either the step gets a map and may
    // reserve, or it gets the held maps and has to respect them. The two are not passed together.
    const bool may_reserve = c && c->top_dog_open != 0 && !c->top_dog_backfill && s->mplId != -9;
    int rc = 0;
    if (may_reserve) {
        if (!spare) {
            spare = std::make_unique<Backfill>(max_nodes_of(s), number_of_bits_);
            dprintfx(D_FULLDEBUG, "Gang::reschedule_steps: new backfill_pointer %p\n", static_cast<void*>(spare.get()));
        } else {
            spare->reallocate_vector_map_to_run(max_nodes_of(s), number_of_bits_);
        }
        bind_map(spare.get(), s, 1);
        rc = mode == 0 ? schedule_recovery_step(s, set, spare.get(), nullptr, &acc)
                       : schedule_preempted_step(s, set, spare.get(), nullptr, &acc);
        // A result of -3 means that a machine itself cannot be used at present, and holding the
        // domain's reservation for it would only block others.
        if (rc < 0 && rc != -3) {
            // The step holds its class domain's reservation for the cycle.
            c->top_dog_backfill = spare.get();
            held.push_back(spare.get());
            cycle_maps_.push_back(std::move(spare));
            // From now on the classes of this domain have no top step to give, so later steps
            // there are handled as secondary ones.
            close_top_dog_domain(c->domain);
            return;
        }
    } else {
        // A recovering step is fitted back in every cycle, whatever its
        // class's reservation; a resume must leave the held maps theirs.
        rc = mode == 0 ? schedule_recovery_step(s, set, nullptr, &held, &acc)
                       : schedule_preempted_step(s, set, nullptr, &held, &acc);
    }
    if (rc < 0) return;
    if (mode == 1) {
        // Victims the step preempted to come back give up its CPUs at its
        // MPL on its machines, as a preemptive start takes them over; they
        // are preempted already.
        if (!acc.preempt_steps.empty() && s->mplId >= 0) {
            // Only the row the step comes back to is cleared, and there only the slots of steps
            // this search chose as victims. With the row holding V, V, X and V the sole victim,
            // two slots become free and X stays.
            for (const Need& n : needs) {
                n.machine->lock(fn);
                for (int cpu = 0; cpu < static_cast<int>(n.machine->node_schedule.size()); ++cpu) {
                    cmStep* v = n.machine->queryGangMatrixSlot(cpu, s->mplId);
                    if (v && v != s &&
                        std::find(acc.preempt_steps.begin(), acc.preempt_steps.end(), v) != acc.preempt_steps.end())
                        n.machine->releaseGangMatrixSlot(cpu, s->mplId);
                }
                n.machine->unlock(fn);
            }
            // Emptied so that these victims are not handed on to do_preempt_alls with the same
            // accumulator.
            acc.preempt_steps.clear();
        }
        do_preempt_alls(s, &acc);
    }
    // If the reassignment fails nothing is dequeued and nothing counted, so the step is met again
    // in a later cycle.
    if (reassign_step(s, mode) != 0) return;
    dprintfx(D_NEGOTIATE, "Gang::reassigned step %s\n", s->id().c_str());
    if (mode == 0 && d) {
        // Done only after the reassignment went through; a recovering step that left the path
        // earlier would not be looked at again.
        d->recoverypath.remove(s);
        dprintfx(D_NEGOTIATE, "Gang::reassigned step: Step %s dequeued from recoverypath\n", s->id().c_str());
    }
    if (!may_reserve && mode == 1) {
        // What the step takes back is charged to the held maps that hold
        // its machines.
        for (int k = 0; k < s->nodeCount(); ++k) {
            std::list<Machine_Allocation*> list;
            for (const Need& n : needs) {
                if (node_index(s, n.node) != k) continue;
                // The machines of one node stay locked from here until adjust_resource_count has
                // returned, then each is unlocked and its entry deleted. An exit added in between
                // would have to do both.
                n.machine->lock(fn);
                auto* a = new Machine_Allocation;
                a->machine = n.machine;
                a->num_tasks = n.tasks;
                list.push_back(a);
                dprintfx(D_FULLDEBUG, "Gang::reschedule_steps: run_list[%d] -- machine %s has %d tasks\n", k,
                         n.machine->name().c_str(), n.tasks);
            }
            host.adjust_resource_count(held, list, s, s->nodes()[k]);
            for (Machine_Allocation* a : list) {
                a->machine->unlock(fn);
                delete a;
            }
        }
    }
    // The set again: a preemptive search may have fused the sets.
    count_into_set(host.disjoint_sets(), set_holding(host.disjoint_sets(), needs[0].machine, fn), s, fn);
}

// Closes the top-step choice for each class that shares the domain, not just for the class of the
// step that reserved. set_up_classes opens it again in the next cycle. It takes the classpath lock
// itself, so the caller must not hold it.
void Gang::close_top_dog_domain(int domain) {
    const char* fn = "virtual void Gang::do_dispatching()";
    cm* d = cm::thecm;
    if (!d) return;
    TracedLock::write(d->classpath.lock(), fn, "classpath");
    d->classpath.do_scan(
        [](ClassRec* c, void* a, void*) {
            if (c->domain == *static_cast<int*>(a)) c->top_dog_open = 0;
        },
        &domain, nullptr);
    TracedLock::release(d->classpath.lock(), fn, "classpath");
}

// Brings the class records to the state a new cycle starts from: counts at zero, no reservation,
// top step allowed. It has to run before the machines are counted, since do_dispatching adds to
// these counts machine by machine.
void Gang::set_up_classes() {
    const char* fn = "virtual void Gang::do_dispatching()";
    cm* d = cm::thecm;
    if (!d) return;
    TracedLock::write(d->classpath.lock(), fn, "classpath");
    // The records first: a lookup in the index moves a walk of it.
    std::vector<ClassRec*> classes;
    d->classpath.do_scan([](ClassRec* c, void* a, void*) { static_cast<std::vector<ClassRec*>*>(a)->push_back(c); },
                         &classes, nullptr);
    for (ClassRec* c : classes) {
        dprintfx(D_FULLDEBUG, "Gang::do_dispatch: set up class name = %s\n", c->name());
        for (ResourceAmount<int>* r : {&c->num_node_avail, &c->num_init_avail}) {
            r->setReal(0);
            // The pending changes go as well as the real value, or last cycle's changes would be
            // added to the new count.
            r->clearChanges();
        }
        c->top_dog_backfill = nullptr;
        c->top_dog_open = 1;
        if (const StartClassRec* sc = c->start_class_rule.get())
            for (int i = 0; i < sc->size(); ++i)
                dprintfx(D_FULLDEBUG, "Class name %s has start_class %s\n", c->name(),
                         sc->startclass_constraint_name[static_cast<size_t>(i)].c_str());
        PreemptClassRec* pc = c->preempt_class_rule.get();
        if (!pc) continue;
        for (int i = 0; i < pc->size(); ++i) {
            const size_t k = static_cast<size_t>(i);
            dprintfx(D_FULLDEBUG,
                     "Class name %s has preempt_class %s with preemption_type %d and preemption_priority %d\n",
                     c->name(), pc->preempt_class_name[k].c_str(), pc->preemption_type[k], pc->preemption_priority[k]);
        }
        if (!c->preempt_rule_unresolved) continue;
        // A name that named no class when the rule was read is looked up
        // again, until its class exists.
        c->preempt_rule_unresolved = 0;
        // The whole list is built again so that it stays parallel to the names. With the names
        // small, allclasses and big, where big does not exist yet, it becomes the record of small,
        // null, null, and the flag is set again because of big. The null of allclasses is intended
        // and sets no flag.
        pc->preempt_class_rec.clear();
        for (const String& name : pc->preempt_class_name) {
            const bool all = name == "allclasses";
            ClassRec* r = all ? nullptr : d->classpath.do_find(name.c_str());
            pc->preempt_class_rec.push_back(r);
            if (!r && !all) c->preempt_rule_unresolved = 1;
        }
    }
    TracedLock::release(d->classpath.lock(), fn, "classpath");
}

// Runs one cycle: reset the classes, count the machines, refit recovering and then preempted
// steps, place the waiting ones, and afterwards tidy the sets, answer the immediate steps and send
// out the matrices. The order matters, as each group of steps sees the CPUs and reservations the
// earlier ones have taken.
void Gang::do_dispatching() {
    cm* d = cm::thecm;
    if (!d) return;
    const char* fn = "virtual void Gang::do_dispatching()";
    const int64_t start_ns = Clock::now_ns();
    refresh_settings();
    while (Machine::machine_count() >= number_of_bits_) number_of_bits_ += 32;
    // In the first cycle the window for pending preemptions is measured from the daemon's start,
    // or from now if no start time is known.
    if (last_complete_ < 0)
        last_complete_ = d->start_time() > 0 ? d->start_time() : static_cast<long long>(Clock::now());

    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in Gang::do_dispatching\n");
    d->serverpath_lock.p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in Gang::do_dispatching\n");
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "do_dispatching");
    d->update_queues.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "do_dispatching");
    // Cleared before the work begins, so that a request arriving during the cycle survives it and
    // asks for another one.
    d->negotiation_requested.store(0);
    ResourceAmountTime::reset(1);
    ResourceAmountTime::numberVirtualSpaces = 1;
    ResourceAmountTime::currentVirtualSpace = 0;

    // It gives the classpath lock back before the tree's lock is asked for, which keeps the two
    // from being nested in the wrong order.
    set_up_classes();
    if (!sets_made_) scheduler_init();
    DaemonGangPlacement& host = placement();
    // The sets stay as the cycle leaves them until it is done with them.
    dprintfx(D_LOCKING, " LOCK: Requesting lock for Gdisjsetpath in Gang::do_dispatching.\n");
    // Held for writing over all placement work, up to end_cycle. This is what lets the methods
    // called below use set pointers after they have unlocked the sets.
    host.disjoint_sets().write_lock(fn);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for Gdisjsetpath in Gang::do_dispatching.\n");
    host.time_slices = settings_.time_slices;
    // A reference and not a copy: a map pushed onto it here is in the placement's own list too
    // when host.place handles the secondary steps.
    std::vector<Backfill*>& held = host.held();
    held.clear();
    cycle_maps_.clear();

    // The machines: which have free initiators, and per class how many
    // machines and initiators are free for it.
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
        // A machine allowing 8 starters with 5 tasks running has 3 free. A class with a maximum of
        // 4 and a count of 2 has 2 free there, so it gains one machine and min(3, 2) = 2
        // initiators. A class without free initiators on the machine gains neither.
        const int free_starters = m->max_starters_cm - m->tasks_running.getReal();
        if (free_starters > 0) {
            ++machines_free_initiators_;
            m->for_each_runclass([&](RunClassRec* r) {
                ClassRec* c = r->class_rec;
                const int free_class = r->max - r->count.getReal();
                if (!c || free_class <= 0) return;
                c->num_node_avail.setReal(c->num_node_avail.getReal() + 1);
                c->num_init_avail.setReal(c->num_init_avail.getReal() + std::min(free_starters, free_class));
            });
        }
        // What a blocking top step expected here was last cycle's.
        m->top_dog_tasks = 0;
        release_ended_slots(m);
        dprintfx(D_FULLDEBUG, "Gang: Machine %s has max_mpl_cnt = %d, cpu_count =%d\n", m->name().c_str(),
                 m->max_mpl_cnt, m->cpus());
        printResourceInventoryForMachine(m);
        m->unlock(fn);
    }
    // The sets count the slots that are still held, so after the ended
    // steps have given theirs back.
    host.begin_cycle();
    consumableResourceInventoryForCluster();
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        for (DisjointSet* set : host.disjoint_sets().in_order()) {
            set->lock(fn);
            dprintfx(D_FULLDEBUG, "Gang::do_dispatching(): Disjoint set %d:\n", set->id());
            String members;
            for (int i = set->node_vec.next(-1); i >= 0; i = set->node_vec.next(i))
                members += String::format("%s%d", members.empty() ? "" : " ", i);
            dprintfx(D_FULLDEBUG, "\t\t set_nodes=%d %s\n", set->set_nodes, members.c_str());
            dprintfx(D_FULLDEBUG, "\t\t set_max_mpl_cnt=%d, set_cur_mpl_cnt=%d, set_avail_mpl=%d\n",
                     set->set_max_mpl_cnt, set->set_cur_mpl_cnt, set->set_avail_mpl);
            String cpus = String::format("\t\t set_cpus=%d :", set->set_cpus);
            for (int k = 0; k < set->set_max_mpl_cnt; ++k) cpus += String::format(" [%d]=%d", k, set->mpl_cpus(k));
            dprintfx(D_FULLDEBUG, "%s\n", cpus.c_str());
            set->unlock(fn);
        }
    }
    dprintfx(D_ALWAYS, "Resource inventory: \n");
    TracedLock::write(d->classpath.lock(), fn, "classpath");
    d->classpath.do_scan(
        [](ClassRec* c, void*, void*) {
            dprintfx(D_NEGOTIATE, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", c->name(),
                     c->num_node_avail.getReal(), c->num_init_avail.getReal());
        },
        nullptr, nullptr);
    TracedLock::release(d->classpath.lock(), fn, "classpath");
    dprintfx(D_NEGOTIATE, "\t\t# of machines which have free initiators: %d \n", machines_free_initiators_);
    dprintfx(D_NEGOTIATE, "Resource inventory completed\n");
    dprintfx(D_NEGOTIATE, "num_domains is %d, backfill_list size is %d\n", num_domains_, static_cast<int>(held.size()));

    if (d->recoverypath.count() > 0) {
        dprintfx(D_ALWAYS, "Gang:: scheduling recovery job steps\n");
        dprintfx(D_FULLDEBUG, "Gang::schedule_recovery_steps: reschedule steps due to recovery\n");
        // Comes before the deadline is set and before the resumes, because these steps are already
        // on their machines and their rows must be known to whoever is placed next.
        reschedule_steps(held, 0);
        dprintfx(D_ALWAYS, "Gang:: done scheduling recovery job steps\n");
    }
    {
        RecordRef<WqCluster> c = WqConfigRecords::cluster();
        // Without a cluster record the limit is 0, which means none. The block lets the record go
        // at once.
        cycle_limit_ = c ? c->getInt(wq::setting::NEGOTIATOR_CYCLE_TIME_LIMIT) : 0;
    }
    deadline_ = 0;
    steps_looked_at_ = 0;
    long long reading = static_cast<long long>(Clock::now());
    if (cycle_limit_ > 0) {
        dprintfx(D_ALWAYS, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", cycle_limit_);
        deadline_ = reading + cycle_limit_;
    }
    // While a preemption this scheduler ordered has not been carried out,
    // what it frees is not known: no further step is placed, for as long
    // as cycles have ended within their limit lately (a preemption that
    // never ends holds placement up for one window at a time).
    bool cut = false;
    if (d->pendingPreempt() && reading - last_complete_ < kPendingPreemptWindow) {
        dprintfx(D_FULLDEBUG, "%s: steps in pending preempt state cancelling this scheduling cycle \n", fn);
        deadline_ = reading;
        // Remembered for the end of the cycle, which then does not renew last_complete_. The age
        // tested above therefore keeps growing over cut cycles until it passes the window and
        // placement goes on.
        cut = true;
    }
    if (d->systempreemptedpath.count() > 0) {
        dprintfx(D_ALWAYS, "Gang:: scheduling preempted job steps\n");
        dprintfx(D_FULLDEBUG, "Gang::schedule_preempted_steps: reschedule steps due to preemption\n");
        reschedule_steps(held, 1);
        dprintfx(D_ALWAYS, "Gang:: done scheduling preempted job steps\n");
    }

    // The waiting steps, in priority order. The first step of a class
    // domain whose class still allows a top step is tried as the domain's
    // top step; the others must leave the top steps' reservations alone.
    std::vector<cmStep*> waiting;
    d->globalwaitpath.for_each([&](cmStep* s) {
        // The reference keeps a step alive that leaves the queue while others are handled. The
        // loop below gives each one back, also after the cycle was stopped.
        s->get_ref(fn);
        waiting.push_back(s);
    });
    std::unique_ptr<Backfill> spare;
    bool stop = false;
    for (cmStep* s : waiting) {
        if (!stop) {
            ++steps_looked_at_;
            // The last reading also decides at the end whether the cycle finished within its
            // limit.
            if (deadline_ != 0) reading = static_cast<long long>(Clock::now());
            if (deadline_ != 0 && reading > deadline_) {
                dprintfx(D_ALWAYS,
                         "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle after looking at "
                         "%d steps\n",
                         cycle_limit_, steps_looked_at_);
                stop = true;
            } else if (!d->globalwaitpath.contains(s)) {
                // The queue moved on under the step: the rest waits.
                stop = true;
            } else {
                StepWriteLock guard(s, fn);
                dprintfx(D_NEGOTIATE, "Looking at step %s\n", s->id().c_str());
                // A step over a limit or quota is skipped and the next one gets its chance; the
                // cycle does not end for it.
                if (check_max_limit(s) >= 0 && check_global_quotas(s) >= 0) place_waiting(s, host, held, spare);
            }
        }
        s->rel_ref(fn);
    }
    if (spare)
        dprintfx(D_FULLDEBUG, "Gang::do_dispatching: delete backfill_pointer = %p\n", static_cast<void*>(spare.get()));
    spare.reset();
    // The reservations live for this cycle only.
    for (auto& map : cycle_maps_)
        dprintfx(D_FULLDEBUG, "Gang::do_dispatching: delete backfill_pointer = %p\n", static_cast<void*>(map.get()));
    TracedLock::write(d->classpath.lock(), fn, "classpath");
    // The classes let go of their pointers, and held is emptied, before cycle_maps_ destroys the
    // maps they point to.
    d->classpath.do_scan([](ClassRec* c, void*, void*) { c->top_dog_backfill = nullptr; }, nullptr, nullptr);
    TracedLock::release(d->classpath.lock(), fn, "classpath");
    held.clear();
    cycle_maps_.clear();

    // Waiting work sees every machine in one set; with none waiting the
    // sets are regrouped now and then.
    disjoint_set_upkeep();
    host.end_cycle();
    host.disjoint_sets().unlock(fn);
    dprintfx(D_LOCKING, " LOCK: Gang Released lock for Gdisjsetpath in Gang:do_dispatching\n");
    // The immediate steps need just the queues lock, which is kept until they are answered.
    d->serverpath_lock.v();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in Gang::do_dispatching\n");

    // Immediate steps that got no machine are not run.
    std::vector<cmStep*> immediate;
    // Copied first, since the loop takes each step off the list. A step that got machines is taken
    // off too, but without a message.
    d->immediate_steps_list.for_each([&immediate](cmStep* s) { immediate.push_back(s); });
    for (cmStep* s : immediate) {
        d->immediate_steps_list.remove(s);
        if (s->run_mach_count > 0) continue;
        // A reason found earlier in the cycle is more exact than this general one and is kept.
        if (s->not_run_text.empty())
            s->not_run_text = String::format(
                "%s: 7858-870 Step %s was not considered to be run in this scheduling cycle due to its relatively "
                "low priority or because there are not enough free resources.\n",
                dprintf_command(), s->id().c_str());
        d->send_not_run(s, s->not_run_text);
        dprintfx(D_ALWAYS,
                 "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled in this cycle\n",
                 s->schedd_machine ? s->schedd_machine->name().c_str() : "", s->id().c_str());
        d->move_step(s, Step::NOT_RUN, [s] {
            dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", s->id().c_str(),
                     Step::stateName(s->prevState()), s->stateName(), Step::stateName(Step::NOT_RUN));
        });
    }
    // A cycle that was neither cut short nor ran out of time renews the
    // last-complete time.
    if (!cut && (deadline_ == 0 || deadline_ > reading)) last_complete_ = static_cast<long long>(Clock::now());
    ResourceAmountTime::reset(0);
    d->update_queues.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "do_dispatching");

    // The matrices go out where a machine's slots changed (no set lock is
    // held here, as the broadcast needs).
    std::vector<std::vector<cmMachine*>> groups;
    // The cycle's other locks are released by now, and reading is enough to collect the groups.
    // The lock is gone again before the matrices are sent.
    host.disjoint_sets().read_lock(fn);
    groups = groups_ ? groups_(*this) : host.groups();
    host.disjoint_sets().unlock(fn);
    matrix_send(groups);
    dprintfx(D_ALWAYS, "Do_Gang_dispatching_time = %f seconds\n\n",
             static_cast<double>(Clock::now_ns() - start_ns) / 1.0e9);
}

// Tries the step as its domain's top step when its class still allows one, else places it around
// the held reservations. The caller holds the step's write lock and has checked the limits.
void Gang::place_waiting(cmStep* s, DaemonGangPlacement& host, std::vector<Backfill*>& held,
                         std::unique_ptr<Backfill>& spare) {
    // A test's placement replaces the whole choice.
    if (place_) {
        place_(*this, s);
        return;
    }
    ClassRec* c = s->class_rec;
    const int domain = c ? c->domain : 0;
    // A step is secondary when it has no class, when its domain was closed by an earlier
    // reservation, or when its class already holds one.
    if (!c || c->top_dog_open == 0 || c->top_dog_backfill) {
        dprintfx(D_NEGOTIATE, "Scheduling secondary job - step %s in domain %d; backfill_list size=%d\n",
                 s->id().c_str(), domain, static_cast<int>(held.size()));
        // The step may still carry the flag from a cycle in which it was the top step.
        s->cm_flags &= ~CM_GANG_TOP_DOG;
        host.place(s);
        return;
    }
    const int nodes = max_nodes_of(s);
    dprintfx(D_FULLDEBUG, "Gang::do_dispatching: max nodes %d\n", nodes);
    if (!spare) {
        spare = std::make_unique<Backfill>(nodes, number_of_bits_);
        dprintfx(D_FULLDEBUG, "Gang::do_dispatching: new backfill_pointer = %p\n", static_cast<void*>(spare.get()));
    } else {
        spare->reallocate_vector_map_to_run(nodes, number_of_bits_);
    }
    bind_map(spare.get(), s, 0);
    dprintfx(D_NEGOTIATE, "Scheduling top dog - step %s in domain %d \n", s->id().c_str(), domain);
    // When the step starts, the spare map stays here for reuse and the domain is not closed, so
    // the next waiting step may be tried as top step in turn. On a failure the map becomes the
    // reservation, and its ownership moves to cycle_maps_ after the plain pointers have been
    // taken.
    if (schedule_top_dog(s, spare.get(), held) < 0) {
        c->top_dog_backfill = spare.get();
        held.push_back(spare.get());
        cycle_maps_.push_back(std::move(spare));
        close_top_dog_domain(domain);
    }
}
