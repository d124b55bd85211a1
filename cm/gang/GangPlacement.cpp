// The gang scheduler's placements (see GangPlacement.h): the host's default
// answers, the placement by disjoint set and the slot placements inside one
// set. The candidate builders, the preemptive placements and the scheduling
// of secondary steps are in GangPlacementBuild.cpp and
// GangPlacementPreempt.cpp.
#include "gang/GangPlacement.h"

#include <algorithm>
#include <climits>

#include "gang/GangPlacementInternal.h"
#include "log/Debug.h"
#include "records/Node.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

namespace gang_detail {

// The result is at least 1 even for a step with no nodes, because schedule_by_disjset reads
// run_list[0] of the accumulator built with this size whatever the node count is.
int acc_size(cmStep* s) {
    return std::max({s->get_maximum_nodes(), s->nodeCount(), 1});
}

// The list owns its allocations through raw pointers, so they are deleted before the pointers are
// dropped. Pointers to them that are held elsewhere, such as one from find_alloc, dangle
// afterwards.
void clear_list(std::list<Machine_Allocation*>& l) {
    for (Machine_Allocation* a : l) delete a;
    l.clear();
}

// The caller takes ownership, normally by putting the result into a run list that clear_list later
// frees. max_tasks keeps the value the constructor gives it; copy_list is the one helper here that
// fills it in.
Machine_Allocation* new_alloc(cmMachine* m, int tasks) {
    auto* a = new Machine_Allocation;
    a->machine = m;
    a->num_tasks = tasks;
    return a;
}

// A linear search by machine identity. The pointer still belongs to the list, and null means the
// machine has no allocation yet, which the blocking placement takes as zero tasks so far.
Machine_Allocation* find_alloc(std::list<Machine_Allocation*>& l, cmMachine* m) {
    for (Machine_Allocation* a : l)
        if (a->machine == m) return a;
    return nullptr;
}

// The allocations change owner without being copied, and `from` ends up empty, so they cannot be
// deleted twice. The former contents of `to` are deleted first, so the two arguments must be
// different lists.
void move_list(std::list<Machine_Allocation*>& to, std::list<Machine_Allocation*>& from) {
    clear_list(to);
    to.splice(to.end(), from);
}

// Makes new allocations, so both lists can be cleared independently. The machine, num_tasks and
// max_tasks are carried over; anything else in an allocation keeps its constructed value. The two
// lists must be different, since `to` is emptied before `from` is read.
void copy_list(std::list<Machine_Allocation*>& to, const std::list<Machine_Allocation*>& from) {
    clear_list(to);
    for (const Machine_Allocation* a : from) {
        Machine_Allocation* c = new_alloc(a->machine, a->num_tasks);
        c->max_tasks = a->max_tasks;
        to.push_back(c);
    }
}

// The slot passes to the node's list, which free_slots can later delete. The address of the list
// head is handed over because the new slot may become the head, and the count is raised here so
// that it stays in step with the list.
void insert_slot(Accumulator* acc, int node, Slot* slot) {
    slot->order_insert(&acc->slot_list[static_cast<size_t>(node)]);
    ++acc->num_slots[static_cast<size_t>(node)];
}

// The heads are set to null after the delete, so a second call finds nothing to free.
void free_slots(Accumulator* acc) {
    for (Slot*& s : acc->slot_list) {
        if (s) s->delete_list();
        s = nullptr;
    }
}

// Gives the lower bounds by which schedule_by_disjset rules out sets before trying them. Two nodes
// with minimum 2 at 4 initiators and minimum 1 at 8 need 2*4 + 1*8 = 16 CPUs on 3 machines.
void min_needs(cmStep* s, int& cpus, int& machines) {
    // With a blocking kind the tasks are spread over machines by their number and not by node
    // instances, so the weakest bound of one CPU on one machine is used and the slot placement
    // decides the rest.
    if (blocking_kind(s) != 0) {
        cpus = machines = 1;
        return;
    }
    cpus = machines = 0;
    for (int i = 0; i < s->nodeCount(); ++i) {
        Node* n = node_at(s, i);
        cpus += n->minInstances() * n->initiatorCount(0);
        machines += n->minInstances();
    }
}

// Reads one MPL row of the machine's gang matrix. `used` counts the occupied CPUs, and a single
// step there that shares no slice sets `alone`, which closes the row to others however many CPUs
// are free.
void cpu_use(cmMachine* m, int mpl, int& used, bool& alone) {
    used = 0;
    alone = false;
    for (int cpu = 0; cpu < m->max_smp_tasks; ++cpu) {
        cmStep* s = m->queryGangMatrixSlot(cpu, mpl);
        if (!s) continue;
        ++used;
        if (s->sharing == Step::SLICE_NOT_SHARED) alone = true;
    }
}

// Appends the lowest-numbered free CPUs and keeps what the vector already holds. With CPUs 0 and 2
// occupied and a count of 2 it adds 1 and 3. If the row runs out first, fewer are added without
// any sign to the caller, so callers must have checked the room beforehand.
void take_free_cpus(cmMachine* m, int mpl, int count, std::vector<int>& cpus) {
    for (int cpu = 0; cpu < m->max_smp_tasks && count > 0; ++cpu) {
        if (m->queryGangMatrixSlot(cpu, mpl)) continue;
        cpus.push_back(cpu);
        --count;
    }
}

// A row outside the counter vector counts as having no running steps, so a machine whose counters
// do not reach that MPL can still be asked.
int steps_at_mpl(cmMachine* m, int mpl) {
    return (mpl >= 0 && mpl < static_cast<int>(m->running_steps_mpl.size()))
               ? m->running_steps_mpl[static_cast<size_t>(mpl)]
               : 0;
}

}  // namespace gang_detail

using namespace gang_detail;

// ---- the host's defaults --------------------------------------------------------

cmMachine* GangPlacementHost::find_machine(const String& name) {
    for (int i = 0; i < machine_count(); ++i)
        if (cmMachine* m = machine_at(i); m && m->name() == name) return m;
    return nullptr;
}

// The merge can change which sets exist, so schedule_by_disjset releases its locks and drops its
// set pointers before it calls this.
void GangPlacementHost::merge_all_disjoint_sets() {
    disjoint_sets().merge_all();
}

// Prefers the step's own machine array and falls back to the machine lists of its nodes when that
// array is absent or its count is zero. An empty result means that neither source names a machine.
std::vector<cmMachine*> GangPlacementHost::assigned_machines(cmStep* step) {
    std::vector<cmMachine*> out;
    if (step->run_mach() && step->run_mach_count > 0) {
        // Both the count and the capacity bound the loop, so a count larger than the array cannot
        // read past its end. Null entries are skipped, and repeated machines stay in the result on
        // this path.
        for (int i = 0; i < step->run_mach_count && i < step->run_mach_capacity(); ++i)
            if (step->run_mach()[i]) out.push_back(step->run_mach()[i]);
        return out;
    }
    for (int i = 0; i < step->nodeCount(); ++i) {
        MachineUsageList& list = node_at(step, i)->machines();
        // A null cursor starts the walk at the head of the list. Entries that are not cmMachine
        // objects are skipped, and a machine used by several nodes is added once, at its first
        // appearance.
        UiLink* c = nullptr;
        while (WqMachine* w = list.next(c))
            if (auto* m = dynamic_cast<cmMachine*>(w); m && std::find(out.begin(), out.end(), m) == out.end())
                out.push_back(m);
    }
    return out;
}

// Looks up the set through the first assigned machine alone, so it relies on the step's machines
// lying in one set. Returns 0 after appending that set, or 1 with `sets` unchanged when the step
// has no machine or no set holds it.
int GangPlacementHost::init_gang_disjset(cmStep* step, std::vector<DisjointSet*>& sets) {
    const std::vector<cmMachine*> machines = assigned_machines(step);
    if (machines.empty()) return 1;
    for (DisjointSet* s : disjoint_sets().in_order())
        if (s->holds(machines.front()->index)) {
            sets.push_back(s);
            return 0;
        }
    return 1;
}

// A step without a class record is put in domain 0, so schedule_disjset_select offers it just the
// sets of that domain.
int GangPlacementHost::class_domain(cmStep* step) {
    return step->class_rec ? step->class_rec->domain : 0;
}
bool GangPlacementHost::machine_available(cmMachine* m) {
    return m->has(MACH_ON_SERVERPATH);
}
bool GangPlacementHost::is_interactive(cmStep*) {
    return false;
}
bool GangPlacementHost::is_immediate(cmStep* step) {
    return step->hasFlag(IMMEDIATE);
}
// Text is gathered for immediate steps alone; for other steps the call has no effect, so callers
// need not test first.
void GangPlacementHost::add_reason(cmStep* step, const String& text) {
    if (is_immediate(step)) step->not_run_text += text;
}
bool GangPlacementHost::workload_managed(cmMachine*) {
    return false;
}
// Means no limit. The slot placements consult it for workload-managed machines, and the default
// workload_managed above names none.
int GangPlacementHost::max_steps_running_per_machine() {
    return INT_MAX;
}
int GangPlacementHost::preempt_support_type() {
    return 0;
}
int GangPlacementHost::low_fabric() {
    return 0;
}
int GangPlacementHost::high_fabric() {
    return 0;
}
bool GangPlacementHost::requires_fabric(cmStep*) {
    return false;
}
void GangPlacementHost::clear_top_dog(cmStep*) {}

int GangPlacementHost::check_machine(cmStep* step, cmMachine* m) {
    return scheduler_ ? scheduler_->check_machine(step, m) : 0;
}
int GangPlacementHost::check_resources(cmStep* step, Node* node, Machine_Allocation* alloc) {
    return scheduler_ ? scheduler_->check_resources(step, node, alloc) : 0;
}
int GangPlacementHost::check_backfill_resources(cmStep* step, Node* node, cmMachine* m,
                                                const std::vector<Backfill*>& held) {
    return scheduler_ ? scheduler_->check_backfill_resources(step, node, m, held) : 0;
}
int GangPlacementHost::check_policy(cmStep* step, const std::vector<Backfill*>& held) {
    return scheduler_ ? scheduler_->check_policy(step, held) : 0;
}
// Without a scheduler every CPU of the machine counts as free, with a negative CPU count read as
// zero. An allocation without a machine gives 0.
int GangPlacementHost::get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* alloc,
                                              const std::vector<Backfill*>* held) {
    if (scheduler_) return scheduler_->get_free_machine_slots(step, node, alloc, held);
    return alloc->machine ? std::max(0, alloc->machine->max_smp_tasks) : 0;
}
Slot* GangPlacementHost::update_busy_list(Backfill* map, cmStep* step, Node* node, cmMachine* m) {
    return scheduler_ ? scheduler_->update_busy_list(map, step, node, m) : nullptr;
}
void GangPlacementHost::get_future_machine_slots(Accumulator* acc, cmStep* step, Node* node, int block) {
    if (scheduler_) scheduler_->get_future_machine_slots(acc, step, node, block);
}
// Callers read the result as the number of tasks the adapters can carry: zero or less refuses the
// machine and INT_MAX sets no limit, which is the answer when there is no scheduler.
int GangPlacementHost::check_adapter_usage(cmStep* step, cmMachine* m, Node* node, int when, int mpl) {
    if (!scheduler_) return INT_MAX;
    // MPL 2 asks every MPL of the machine in turn; the first that serves.
    if (mpl != 2) return scheduler_->check_adapter_usage(step, m, node, when, mpl);
    // This start value is the answer for a machine with no MPL rows. If no row serves, the answer
    // of the last row asked is returned.
    int rc = 0;
    for (int k = 0; k < m->max_mpl_cnt; ++k) {
        rc = scheduler_->check_adapter_usage(step, m, node, when, k);
        if (rc > 0) break;
    }
    return rc;
}
bool GangPlacementHost::consumables_ideal(cmStep*) {
    return true;
}
// A null machine asks about the floating resources, which belong to no single machine; otherwise
// the machine's own resources are checked. The MPL is ignored here, so the default answer is the
// same for every row.
bool GangPlacementHost::consumables_fit(cmStep* step, Node* node, cmMachine* m, int) {
    if (!m) return Scheduler::floating_resources_resolve(step, node);
    return Scheduler::resources_resolve(step, m, node);
}
// Turns the yes or no of consumables_fit into a task count: INT_MAX when the resources fit, so
// that a minimum taken over several limits ignores it, and 0 when they do not.
int GangPlacementHost::consumable_tasks(cmStep* step, Node* node, cmMachine* m, int mpl) {
    return consumables_fit(step, node, m, mpl) ? INT_MAX : 0;
}
void GangPlacementHost::begin_resolution(cmStep*) {}
void GangPlacementHost::release_preemptable(cmStep*, cmMachine*, int) {}
// Clears the preempt marks for one MPL on the machine's adapters while holding the machine's lock.
// A null machine is ignored, and so are empty adapter entries.
void GangPlacementHost::clear_preempt_marks(cmMachine* m, int mpl) {
    static const char* const fn =
        "int Gang::schedule_preempt_gang_slot(cmStep*, SimpleVector<BitVector*>*, Accumulator*, int)";
    if (!m) return;
    m->lock(fn);
    for (int i = 0; i < m->adapters().size(); ++i)
        if (WqAdapter* a = m->adapters()[i]) {
            dprintfx(D_FULLDEBUG, "%s calling clearPreempt for %s on machine %s\n", fn, a->adapterName().c_str(),
                     m->name().c_str());
            a->clearPreempt(mpl);
        }
    m->unlock(fn);
}
bool GangPlacementHost::start_expression(cmStep*, cmMachine*) {
    return true;
}
// True when the step has a class record with a rule list that is not empty; a missing record, a
// missing list and an empty list all count as no rule.
bool GangPlacementHost::has_start_class_rule(cmStep* step) {
    return step->class_rec && step->class_rec->start_class_rule && step->class_rec->start_class_rule->size() > 0;
}
// The default applies no expression: all candidates of the node pass into `work`. They are copied
// and not moved, so both accumulators own their lists, and what `work` held for this node before
// is deleted.
void GangPlacementHost::chk_start_expression(cmStep*, Accumulator* candidates, Accumulator* work, int node) {
    copy_list(work->run_list[static_cast<size_t>(node)], candidates->run_list[static_cast<size_t>(node)]);
}
void GangPlacementHost::test_start_expr_rules(cmStep*, Accumulator*) {}

// ---- placement by disjoint set -------------------------------------------------------

int GangPlacement::schedule_disjset_select(cmStep* step, std::vector<DisjointSet*>& sets) {
    // Appends to `sets` those whose domain, MPL count and machines suit the step, and returns 0 if
    // there is at least one, otherwise -1. Passing here does not promise a fit: each requirement
    // is not tested separately, so a set may hold machines for just one of several nodes.
    static const char* const fn = "int Gang::schedule_disjset_select(cmStep*, VectorArray<Gdisjset*>&)";
    BitVector combined(host_.bit_map_size());
    // At least vector 0 is asked for, even when the step has no nodes. The union is taken, so a
    // machine eligible for one requirement counts for the step as a whole.
    for (int i = 0; i < std::max(1, step->nodeCount()); ++i)
        if (const BitVector* v = host_.vector_map(step, i)) combined |= *v;
    dprintfx(D_NEGOTIATE, "Gang: combined eligible vector for all node requirements %s\n",
             combined.to_string().c_str());
    const int domain = host_.class_domain(step);
    for (DisjointSet* s : host_.disjoint_sets().in_order()) {
        s->lock(fn);
        // A copy is intersected because the union is needed again for the next set. With eligible
        // machines {1, 4} and a set of {4, 7} the overlap is {4}, so the set can be taken; a set
        // of {7, 9} is passed over.
        BitVector overlap = combined;
        overlap &= s->node_vec;
        const bool take = s->class_domain == domain && s->set_max_mpl_cnt > 0 && !overlap.empty();
        // The lock covers just this read. schedule_by_disjset locks the chosen sets again and
        // holds them for the whole placement.
        s->unlock(fn);
        if (take) sets.push_back(s);
    }
    dprintfx(D_NEGOTIATE, "Gang: selected disjset sets for scheduling %d\n", static_cast<int>(sets.size()));
    return sets.empty() ? -1 : 0;
}

// On entry acc->run_list holds the candidates per node; on return, if a set was chosen, it holds
// the placement instead. Returns 0 for a full placement and -1 for a partial one whose MPL is the
// best found, while kNoFit means that no set suited the step and leaves `acc` untouched.
int GangPlacement::schedule_by_disjset(cmStep* step, Accumulator* acc, Backfill* backfill) {
    static const char* const fn = "int Gang::schedule_by_disjset(cmStep*, Accumulator*, Backfill*)";
    Accumulator work(acc_size(step));
    std::vector<DisjointSet*> selected;
    if (schedule_disjset_select(step, selected) != 0) {
        dprintfx(D_FULLDEBUG, "Gang::schedule_by_disjset: failed to find scheduling machine set\n");
        return kNoFit;
    }
    int min_cpus = 0, min_nodes = 0;
    min_needs(step, min_cpus, min_nodes);
    // All selected sets stay locked until the end or until the merge. From here on `selected` must
    // list exactly the sets that are locked, since the final loop unlocks whatever it holds.
    for (DisjointSet* s : selected) s->lock(fn);
    // This value remains if no set gets as far as a slot placement. It is neither 0 nor -1 in
    // meaning, so `acc` then keeps its candidates.
    int rc = kNoSetTried;
    dprintfx(D_NEGOTIATE, "Gang::schedule_by_disjset: Looking at all available MPL for each disjoint set.\n");

    const int kind = blocking_kind(step);
    // The slot placement of the step's kind on [b, e); a blocking kind
    // without a positive factor makes no attempt.
    auto try_set = [&](DisjointSet* s, int b, int e) {
        if (kind == 0)
            rc = schedule_gang_slot(step, s->node_vec, acc, b, e, &work);
        else if (kind == 1)
            rc = schedule_gang_slot_packing(step, s->node_vec, acc, b, e, &work);
        else if (blocking_factor(step) > 0)
            rc = schedule_gang_slot_blocking(step, s->node_vec, acc, b, e, &work);
    };

    DisjointSet* chosen = nullptr;
    DisjointSet* best = nullptr;
    // Of the sets that fail, the one reporting the lowest MPL is remembered. The bound starts at
    // 1, so a failed set is noted when its best row is 0 or when it reports -1, and one whose best
    // row is 1 or higher is not.
    int best_mpl = 1;
    for (DisjointSet* s : selected) {
        // Cheap tests on the set's totals come first, so that a set which cannot hold the step's
        // minimum, or has no MPL left below its maximum, costs no slot placement.
        if (s->set_cpus < min_cpus || s->set_nodes < min_nodes || s->set_avail_mpl >= s->set_max_mpl_cnt) continue;
        // The range is half open and reaches at most one row beyond the set's current MPL count.
        // With an available MPL of 1, a current count of 2 and a maximum of 4 it is [1, 3), rows 1
        // and 2; with a current count of 4 the maximum cuts it to [1, 4).
        try_set(s, s->set_avail_mpl, std::min(s->set_cur_mpl_cnt + 1, s->set_max_mpl_cnt));
        if (rc == 0) {
            chosen = s;
            break;
        }
        if (rc == -1 && (work.mpl_id < best_mpl || work.mpl_id == -1)) {
            best = s;
            best_mpl = work.mpl_id;
        }
    }
    // Merging makes sense only when several sets were selected, since a step may fit across their
    // machines where it fits in none of them alone.
    if (!chosen && selected.size() > 1) {
        dprintfx(D_NEGOTIATE,
                 "Gang::schedule_by_disjset: Failed to schedule into one set.  Merging all sets into one.\n");
        chosen = best = nullptr;
        // The locks are released before the merge and the pointers dropped with them, so nothing
        // below touches a set from before it. `selected` is refilled with the merged set alone,
        // which keeps the final unlock matched.
        for (DisjointSet* s : selected) s->unlock(fn);
        selected.clear();
        host_.merge_all_disjoint_sets();
        DisjointSet* merged = host_.disjoint_sets().first();
        if (merged) {
            merged->lock(fn);
            selected.push_back(merged);
            if (merged->set_avail_mpl < merged->set_max_mpl_cnt)
                try_set(merged, merged->set_avail_mpl, std::min(merged->set_cur_mpl_cnt + 1, merged->set_max_mpl_cnt));
            if (rc == 0) {
                chosen = merged;
                best_mpl = work.mpl_id;
            } else if (rc == -1) {
                best = merged;
                best_mpl = work.mpl_id;
            }
        }
    }
    // The best set once more at its best MPL; an MPL below 0 names no row.
    if (rc < 0 && best && best != chosen) {
        chosen = best;
        // `work` holds the result of the last attempt, which may come from another set or, with
        // blocking, another row than the one noted. Trying this single row again makes `work`
        // agree with `best`. The new attempt also sets rc, so it can still turn into a success.
        if (best_mpl >= 0) try_set(best, best_mpl, best_mpl + 1);
    }

    // Records when the machines that are not free now may become free, for a later start of the
    // step. It must run before the transfer below, because acc->run_list still has to hold the
    // original candidates here.
    if (rc == -1 && backfill && best) {
        for (int i = 0; i < step->nodeCount(); ++i) {
            BitVector marks(host_.bit_map_size());
            auto& candidates = acc->run_list[static_cast<size_t>(i)];
            for (Machine_Allocation* a : candidates) {
                // All candidates are locked, including those outside the best set, and the loop
                // after the slots unlocks the same list.
                a->machine->lock(fn);
                marks.set(a->machine->index);
            }
            marks &= best->node_vec;
            // Machines already in the partial placement are usable now and need no future slot.
            // With candidates {2, 5, 7}, a best set of {2, 5} and machine 2 placed, only machine 5
            // gets one.
            for (Machine_Allocation* a : work.run_list[static_cast<size_t>(i)]) marks.clear(a->machine->index);
            for (int idx = marks.next(-1); idx >= 0; idx = marks.next(idx)) {
                cmMachine* m = host_.machine_at(idx);
                if (!m) continue;
                auto* slot = new Slot;
                slot->machine_index = idx;
                slot->machine = m;
                // The row is free once its last step has ended, so the latest expected end counts:
                // steps ending at 300 and 900 give 900. A row without steps leaves the slot's
                // initial time.
                for (int cpu = 0; cpu < m->max_smp_tasks; ++cpu)
                    if (cmStep* s = m->queryGangMatrixSlot(cpu, work.mpl_id))
                        slot->time = std::max(slot->time, s->expected_end);
                insert_slot(acc, i, slot);
            }
            for (Machine_Allocation* a : candidates) a->machine->unlock(fn);
        }
    }
    dprintfx(D_FULLDEBUG,
             "Gang:: schedule_by_disjset: before copy rc=%d, work_acc->mpl.id=%d, work_acc->run_list->size=%d\n", rc,
             work.mpl_id, static_cast<int>(work.run_list[0].size()));
    // A partial placement is handed over like a full one, so callers must go by rc and not by
    // whether the lists are filled. Without a chosen set the candidates in `acc` are left as they
    // were.
    if ((rc == 0 || rc == -1) && chosen) {
        acc->mpl_id = work.mpl_id;
        acc->masters_needed = work.masters_needed;
        acc->workers_needed = work.workers_needed;
        for (int i = 0; i < step->nodeCount(); ++i) {
            // Deletes the candidates of this node and takes over the allocations from `work`,
            // which is left with an empty list.
            move_list(acc->run_list[static_cast<size_t>(i)], work.run_list[static_cast<size_t>(i)]);
            acc->setTaskCount(work.taskCount());
            dprintfx(D_FULLDEBUG,
                     "Gang:: schedule_by_disjset: after transfer - acc->run_list->size=%d, acc->numslots = %d, "
                     "acc->taskCount = %d\n",
                     static_cast<int>(acc->run_list[static_cast<size_t>(i)].size()),
                     static_cast<int>(acc->num_slots.size()) > i ? acc->num_slots[static_cast<size_t>(i)] : 0,
                     acc->taskCount());
            acc->run_list_cpu[static_cast<size_t>(i)] = work.run_list_cpu[static_cast<size_t>(i)];
        }
    }
    dprintfx(
        D_FULLDEBUG,
        "Gang:: schedule_by_disjset: after copy rc=%d, acc->mpl.id=%d, acc->run_list->size=%d, acc->taskCount = %d\n",
        rc, acc->mpl_id, static_cast<int>(acc->run_list[0].size()), acc->taskCount());
    for (DisjointSet* s : selected) s->unlock(fn);
    // Frees slots held by `work` itself. Those inserted for backfill are in `acc` and are not
    // touched.
    free_slots(&work);
    return rc;
}

// ---- slot placement inside one set -----------------------------------------------

int GangPlacement::schedule_gang_slot(cmStep* step, const BitVector& select, Accumulator* acc, int beg_mpl, int end_mpl,
                                      Accumulator* work_acc) {
    // Places node instances, one per machine, in two passes. The first finds for each MPL row
    // which machines can serve which requirement and picks a row; the second walks the machines in
    // the same order and builds the allocations for that row. Returns 0 if every minimum is met,
    // otherwise -1 with the best partial row.
    static const char* const fn =
        "int Gang::schedule_gang_slot(cmStep*, BitVector*, Accumulator*, int, int, Accumulator*)";
    dprintfx(D_FULLDEBUG, "Gang::schedule_gang_slot:  beg_mpl = %d, end_mpl = %d\n", beg_mpl, end_mpl);
    work_acc->masters_needed = 0;
    const int nodes = step->nodeCount();
    const int levels = std::max(0, end_mpl - beg_mpl);
    // V[j][i - beg]: the machines still possible for node j at MPL i; N the
    // machines found available.
    std::vector<std::vector<BitVector>> V(static_cast<size_t>(nodes));
    // Rows are stored relative to beg_mpl: with the range [2, 5) MPL 2 is at index 0 and MPL 4 at
    // index 2. An end below the beginning gives no rows.
    std::vector<std::vector<int>> N(static_cast<size_t>(nodes), std::vector<int>(static_cast<size_t>(levels), 0));
    int sum_min = 0, sum_max = 0;
    for (int j = 0; j < nodes; ++j) {
        BitVector cand(host_.bit_map_size());
        // Candidates outside the selected set drop out here. Each row starts from the same vector
        // and is then reduced on its own, because a machine busy at one MPL may be free at
        // another.
        for (Machine_Allocation* a : acc->run_list[static_cast<size_t>(j)])
            if (select.test(a->machine->index)) cand.set(a->machine->index);
        V[static_cast<size_t>(j)].assign(static_cast<size_t>(levels), cand);
        if (dprintf_flag_is_set(D_FULLDEBUG)) {
            const String text = cand.to_string();
            dprintfx(D_FULLDEBUG, "Gang::schedule_gang_slot reduction vector for each node requirement %s\n",
                     text.c_str());
            dprintfx(D_FULLDEBUG, "Gang::schedule_gang_slot mpl reduction vector for each node requirement %s\n",
                     text.c_str());
        }
        sum_min += node_at(step, j)->minInstances();
        sum_max += node_at(step, j)->maxInstances();
    }
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_FULLDEBUG, "Gang::schedule_gang_slot select_vector %s\n", select.to_string().c_str());
    work_acc->mpl_id = -1;
    int best_possible = -1, best_level = -1, best_total = 0;
    const bool step_alone = step->sharing == Step::SLICE_NOT_SHARED;
    const bool adapters = step->adapterReqs().size() > 0;
    // One copy of the path serves both passes. The second pass depends on meeting the machines in
    // the order in which the first one counted them.
    const std::vector<cmMachine*> path = host_.server_path();
    host_.begin_resolution(step);

    for (int i = beg_mpl; i < end_mpl; ++i) {
        const size_t li = static_cast<size_t>(i - beg_mpl);
        // Collects the machines met so far in this row, so that the ones not yet reached can be
        // told apart once a requirement has its maximum.
        BitVector visited(host_.bit_map_size());
        for (cmMachine* m : path) {
            m->lock(fn);
            visited.set(m->index);
            if (select.test(m->index)) {
                dprintfx(D_FULLDEBUG,
                         "Gang::schedule_gang_slot: checking availability for machine %s with index = %d, max_mpl = "
                         "%d\n",
                         m->name().c_str(), m->index, m->max_mpl_cnt);
                // The requirements are tried in their order and the machine goes to the first it
                // can serve. Earlier requirements therefore have first claim on it.
                for (int j = 0; j < nodes; ++j) {
                    dprintfx(D_FULLDEBUG,
                             "Gang::schedule_gang_slot: checking availability for machine %s with index = %d at mpl = "
                             "%d\n",
                             m->name().c_str(), m->index, i);
                    BitVector& v = V[static_cast<size_t>(j)][li];
                    if (!v.test(m->index)) continue;
                    Node* node = node_at(step, j);
                    bool ok = i < m->max_mpl_cnt;
                    // The adapters are asked only if the step needs them, and here any positive
                    // answer is enough, since one instance per machine is placed.
                    if (ok && adapters && host_.check_adapter_usage(step, m, node, 0, i) <= 0) ok = false;
                    int used = 0;
                    bool alone = false;
                    cpu_use(m, i, used, alone);
                    dprintfx(D_FULLDEBUG, "Gang::schedule_gang_slot: cpu used slot = %d at mpl = %d alone = %d\n", used,
                             i, alone);
                    const int free_cpus = m->max_smp_tasks - used;
                    // On 8 CPUs with 3 used, 5 are free, enough for 4 initiators. A step that
                    // shares no slice is refused all the same, because it needs the whole row
                    // empty, and a row already held by such a step refuses everyone.
                    if (free_cpus < node->initiatorCount(0) || (step_alone && free_cpus < m->max_smp_tasks) || alone)
                        ok = false;
                    if (host_.workload_managed(m) && steps_at_mpl(m, i) >= host_.max_steps_running_per_machine()) {
                        dprintfx(D_NEGOTIATE,
                                 "RXG(schedule_gang_slot): Machine %s has %d steps running at mpl %d. Scheduling a new "
                                 "step %s would exceed the number of allowed steps %d.\n",
                                 m->name().c_str(), steps_at_mpl(m, i), i, step->id().c_str(),
                                 host_.max_steps_running_per_machine());
                        ok = false;
                    }
                    if (ok && !host_.consumables_fit(step, node, m, i)) ok = false;
                    if (!ok) {
                        // The bit is cleared for this requirement and row alone, and the loop goes
                        // on to offer the machine to the next requirement.
                        v.clear(m->index);
                        dprintfx(D_FULLDEBUG,
                                 "Gang::schedule_gang_slot: not available mpl=%d on this machine index %d\n", i,
                                 m->index);
                        continue;
                    }
                    dprintfx(D_FULLDEBUG, "Gang::schedule_gang_slot: available mpl=%d on this machine index %d\n", i,
                             m->index);
                    int& n = N[static_cast<size_t>(j)][li];
                    ++n;
                    // Once the maximum is reached, machines not yet visited are removed from this
                    // requirement and so remain for the others. With a maximum of 2 and the path
                    // 3, 1, 6, if 3 and 1 are available then 6 is dropped. This also keeps the
                    // count from going above the maximum.
                    if (n >= node->maxInstances()) {
                        // The rest of this sweep is not looked at for j.
                        BitVector keep = visited;
                        v &= keep;
                    }
                    // One node requirement per machine and MPL.
                    for (int k = j + 1; k < nodes; ++k) V[static_cast<size_t>(k)][li].clear(m->index);
                    break;
                }
            }
            m->unlock(fn);
        }
        // `level` counts the requirements that reach their minimum, and `total` adds up the
        // machines found, each requirement capped at its maximum.
        int level = 0, total = 0;
        for (int j = 0; j < nodes; ++j) {
            const int n = N[static_cast<size_t>(j)][li];
            if (n >= node_at(step, j)->minInstances()) ++level;
            total += std::min(n, node_at(step, j)->maxInstances());
        }
        // All maxima are reached, so no later row can do better and the lowest such MPL wins.
        if (total >= sum_max && level == nodes) {
            work_acc->mpl_id = i;
            best_total = total;
            break;
        }
        // The minima are met but not all maxima, so the search goes on. A later row must have a
        // strictly larger total to replace this one: totals of 3 at MPL 0 and 3 at MPL 1 keep MPL
        // 0.
        if (total >= sum_min && level == nodes) {
            if (total > best_total) {
                best_total = total;
                work_acc->mpl_id = i;
            }
        } else if (level > best_level) {
            // Rows that miss a minimum are ranked first by the number of requirements satisfied.
            // best_level starts at -1, so the first such row is recorded even if it satisfies
            // none.
            best_level = level;
            best_possible = i;
        } else if (level == best_level && total > best_total) {
            best_total = total;
            best_possible = i;
        }
    }
    int rc = 0;
    // The row is still reported on failure, because schedule_by_disjset compares sets by it and
    // uses it for the backfill times. It stays -1 when the range was empty.
    if (work_acc->mpl_id == -1) {
        work_acc->mpl_id = best_possible;
        rc = -1;
        dprintfx(D_NEGOTIATE, "Gang::schedule_gang_slot: Step %s can not find a mpl to run, best possible mpl is %d\n",
                 step->id().c_str(), best_possible);
    } else {
        dprintfx(D_NEGOTIATE, "Gang: Step %s can start at mpl = %d with number of nodes = %d \n", step->id().c_str(),
                 work_acc->mpl_id, best_total);
    }
    // The same `work` serves one set after another, so allocations and CPUs from an earlier
    // attempt must go before new ones are added.
    for (int j = 0; j < nodes; ++j) {
        clear_list(work_acc->run_list[static_cast<size_t>(j)]);
        work_acc->run_list_cpu[static_cast<size_t>(j)].clear();
    }
    const int m_mpl = work_acc->mpl_id;
    // Runs after a failure as well, so `work` then holds the machines of the partial placement.
    // The range test keeps an MPL of -1 from being used as an index.
    if (m_mpl >= beg_mpl && m_mpl < end_mpl) {
        const size_t li = static_cast<size_t>(m_mpl - beg_mpl);
        for (cmMachine* m : path) {
            // The walk ends as soon as each requirement has the number of machines counted in the
            // first pass, which avoids locking the rest of the path.
            bool complete = true;
            for (int j = 0; j < nodes; ++j)
                if (static_cast<int>(work_acc->run_list[static_cast<size_t>(j)].size()) < N[static_cast<size_t>(j)][li])
                    complete = false;
            if (complete) break;
            m->lock(fn);
            for (int j = 0; j < nodes; ++j) {
                auto& list = work_acc->run_list[static_cast<size_t>(j)];
                if (static_cast<int>(list.size()) >= N[static_cast<size_t>(j)][li]) continue;
                if (!V[static_cast<size_t>(j)][li].test(m->index)) continue;
                list.push_back(new_alloc(m, 1));
                dprintfx(D_FULLDEBUG, "Gang::schedule_gang_slot machine %s for node req %d\n", m->name().c_str(), j);
                auto& cpus = work_acc->run_list_cpu[static_cast<size_t>(j)];
                const size_t before = cpus.size();
                // The CPUs of all machines of a requirement go into one vector, initiatorCount at
                // a time, so the machine order in the run list is what tells which CPUs belong to
                // which machine.
                take_free_cpus(m, m_mpl, node_at(step, j)->initiatorCount(0), cpus);
                for (size_t k = before; k < cpus.size(); ++k)
                    dprintfx(D_FULLDEBUG,
                             "Gang::after insert into work_acc->run_list.cpu[%d], size = %d, entry is %d\n", j,
                             static_cast<int>(k + 1), cpus[k]);
                // The machine is given to one requirement, as in the first pass, and is then left.
                break;
            }
            m->unlock(fn);
        }
    }
    dprintfx(D_FULLDEBUG, "Gang::schedule_gang_slot: rc=%d, work_acc->mpl_id=%d, work_acc->run_list->size=%d\n", rc,
             work_acc->mpl_id, nodes > 0 ? static_cast<int>(work_acc->run_list[0].size()) : 0);
    return rc;
}

namespace {

// What blocking and packing read of a machine at an MPL: the tasks the
// adapters and consumable resources allow, the CPUs in use and whether a
// slice-not-shared step is there.
struct MachineAtMpl {
    // INT_MAX means no limit, so a step without adapter requirements is bound by CPUs and
    // consumable resources alone.
    int rc_adapter = INT_MAX;
    int satisfied = INT_MAX;
    int used = 0;
    bool alone = false;
};

MachineAtMpl look_at(GangPlacementHost& host, cmStep* step, Node* node, cmMachine* m, int mpl) {
    MachineAtMpl r;
    if (step->adapterReqs().size() > 0) r.rc_adapter = host.check_adapter_usage(step, m, node, 0, mpl);
    // The null machine asks about the floating resources first. If they allow no task the machine
    // is not asked and the zero stands; otherwise the machine's answer replaces the first one.
    r.satisfied = host.consumable_tasks(step, node, nullptr, 0);
    if (r.satisfied >= 1) r.satisfied = host.consumable_tasks(step, node, m, mpl);
    cpu_use(m, mpl, r.used, r.alone);
    return r;
}

// INT_MAX is a mark for no limit and not a quantity. Subtracting from it would turn it into an
// ordinary number, so it is passed through, while a limit of 6 with 4 tasks already given becomes
// 2.
int less_unlimited(int v, int by) {
    return v == INT_MAX ? v : v - by;
}

// `variant` names the placement in the log.
void fill_cpus(Accumulator* work, int mpl, const char* variant) {
    // Blocking and packing place a single node requirement, so list 0 holds everything. If the
    // first machine has 2 tasks and free CPUs 1 and 3, and the second has 1 task and free CPU 0,
    // the vector is 1, 3, 0.
    std::vector<int>& cpus = work->run_list_cpu[0];
    cpus.clear();
    for (Machine_Allocation* a : work->run_list[0])
        if (a->num_tasks >= 1) take_free_cpus(a->machine, mpl, a->num_tasks, cpus);
    for (size_t k = 0; k < cpus.size(); ++k)
        dprintfx(D_NEGOTIATE, "%s: after insert into work_acc->run_list.cpu[0], size = %d, entry is %d\n", variant,
                 static_cast<int>(k + 1), cpus[k]);
}

}  // namespace

// Deals the tasks of node 0 out in blocks, going round the candidates at one MPL until all are
// placed or a whole round places none, and then tries the next MPL. Returns 0 for the first row
// that holds all tasks, otherwise -1 with the row that held most.
int GangPlacement::schedule_gang_slot_blocking(cmStep* step, const BitVector& select, Accumulator* acc, int beg_mpl,
                                               int end_mpl, Accumulator* work_acc) {
    static const char* const fn =
        "int Gang::schedule_gang_slot_blocking(cmStep*, BitVector*, Accumulator*, int, int, Accumulator*)";
    host_.begin_resolution(step);
    const int levels = std::max(0, end_mpl - beg_mpl);
    BitVector cand(host_.bit_map_size());
    for (Machine_Allocation* a : acc->run_list[0])
        if (select.test(a->machine->index)) cand.set(a->machine->index);
    std::vector<BitVector> V(static_cast<size_t>(levels), cand);
    int best_assigned = -1, best_mpl = -1;
    const int tasks = task_count(step);
    const bool step_alone = step->sharing == Step::SLICE_NOT_SHARED;
    Node* node = node_at(step, 0);
    auto& work = work_acc->run_list[0];
    for (int i = beg_mpl; i < end_mpl; ++i) {
        // Marks the machines still open to this row. One that is refused is cleared and not looked
        // at again in later rounds of the same row.
        BitVector& v = V[static_cast<size_t>(i - beg_mpl)];
        work_acc->workers_needed = tasks;
        clear_list(work);
        work_acc->mpl_id = -1;
        work_acc->setTaskCount(0);
        int assigned_at_i = 0;
        int factor = blocking_factor(step);
        // With 10 tasks and a factor of 4 the remainder is 2: two full blocks and one short one.
        // The short block is given out at most once per row, and is set to zero when it goes.
        int remainder = factor > 0 ? tasks % factor : 0;
        int progress = 1;
        // A round that assigns nothing ends the row, which guarantees that the loop stops. Each
        // other round lowers workers_needed.
        while (progress > 0 && work_acc->workers_needed > 0) {
            progress = 0;
            for (Machine_Allocation* c : acc->run_list[0]) {
                cmMachine* m = c->machine;
                dprintfx(D_NEGOTIATE,
                         "Gang::schedule_gang_slot_blocking: checking availability for machine %s with index = %d at "
                         "mpl = %d, max_mpl = %d\n",
                         m->name().c_str(), m->index, i, m->max_mpl_cnt);
                if (!select.test(m->index) || !v.test(m->index) || i >= m->max_mpl_cnt) continue;
                m->lock(fn);
                MachineAtMpl at = look_at(host_, step, node, m, i);
                dprintfx(D_NEGOTIATE, "Gang::schedule_gang_slot_blocking: return code from check_adapter_usage is %d\n",
                         at.rc_adapter);
                dprintfx(D_NEGOTIATE, "Gang::schedule_gang_slot_blocking: cpu used slot = %d at mpl = %d alone = %d\n",
                         at.used, i, at.alone);
                // Tasks given to this machine in earlier rounds are not yet in its gang matrix, so
                // they are charged here by hand. With 8 CPUs, 2 in use and 4 tasks already given,
                // 8 - 6 = 2 remain.
                Machine_Allocation* found = find_alloc(work, m);
                const int found_tasks = found ? found->num_tasks : 0;
                at.used += found_tasks;
                at.satisfied = less_unlimited(at.satisfied, found_tasks);
                at.rc_adapter = less_unlimited(at.rc_adapter, found_tasks);
                int cnt = std::min({m->max_smp_tasks - at.used, at.rc_adapter, at.satisfied});
                // The block shrinks to what is left, so the tail is still placed. For 10 tasks by
                // 4 on two machines with 8 free CPUs each, the first round gives 4 and 4, leaving
                // 2; the factor becomes 2 and the first machine takes them, ending with 6 and 4.
                // The smaller factor lasts until the next row resets it.
                factor = std::min(work_acc->workers_needed, factor);
                const bool wlm_ok =
                    !host_.workload_managed(m) || steps_at_mpl(m, i) < host_.max_steps_running_per_machine();
                if (!wlm_ok)
                    dprintfx(
                        D_NEGOTIATE,
                        "RXG(schedule_gang_slot_blocking): Machine %s has %d steps running at mpl %d. Scheduling a "
                        "new step %s would exceed the number of allowed steps %d.\n",
                        m->name().c_str(), steps_at_mpl(m, i), i, step->id().c_str(),
                        host_.max_steps_running_per_machine());
                dprintfx(D_NEGOTIATE,
                         "Gang::schedule_gang_slot_blocking: found = %d, max_smp_tasks = %d, rc_adapter = %d, "
                         "numSatisfied = %d, cnt = %d, rc_rxg = %d\n",
                         found_tasks, m->max_smp_tasks, at.rc_adapter, at.satisfied, cnt, wlm_ok ? 1 : 0);
                dprintfx(D_NEGOTIATE,
                         "Gang::schedule_gang_slot_blocking: remainder = %d, work_acc->workers_needed = %d, "
                         "blocking_factor = %d\n",
                         remainder, work_acc->workers_needed, factor);
                // A machine without a starter limit takes what its CPUs hold.
                const int starters = m->max_starters() < 0 ? INT_MAX : m->max_starters();
                const long long running = m->tasks_running.getReal();
                // A step that shares no slice needs all CPUs of the machine to be available, while
                // other steps can use part of it. A row held by a not-shared step or a full
                // workload-managed machine is refused in both cases.
                if ((cnt >= m->max_smp_tasks || !step_alone) && !at.alone && wlm_ok && factor > 0) {
                    dprintfx(D_NEGOTIATE,
                             "Gang::schedule_gang_slot_blocking: tasks_running(%i) w_mach_alloc->num_tasks(%i) "
                             "num_tasks_assigned(%i) cm_machine->max_starters (%i) \n",
                             static_cast<int>(running), found_tasks, 0, m->max_starters());
                    int assign = 0;
                    // The short block goes where it fills a gap that full blocks would leave. With
                    // a factor of 4, a remainder of 2 and room for 6, 6 % 4 = 2 is enough, so the
                    // machine takes 2 and then a full block of 4; with room for 8 the gap is 0 and
                    // it waits.
                    if (remainder > 0 && cnt % factor >= remainder) {
                        // The lock must be released before moving on. The machine keeps its bit,
                        // so a later round may ask it again.
                        if (running + remainder + found_tasks > starters) {
                            m->unlock(fn);
                            continue;
                        }
                        work_acc->workers_needed -= remainder;
                        assign = remainder;
                        cnt -= remainder;
                        dprintfx(D_NEGOTIATE,
                                 "schedule_gang_slot_blocking : Assigning remainder block of %d tasks to machine %s, "
                                 "index = %d, mpl = %d\n",
                                 remainder, m->name().c_str(), m->index, i);
                        remainder = 0;
                    }
                    // `cnt` has already been lowered by a remainder given just above, and `assign`
                    // brings that remainder into the starter limit, so both blocks together
                    // respect the CPUs and the limit.
                    if (cnt >= factor && work_acc->workers_needed >= factor &&
                        running + factor + assign + found_tasks <= starters) {
                        assign += factor;
                        work_acc->workers_needed -= factor;
                    }
                    if (assign >= 1) {
                        assigned_at_i += assign;
                        ++progress;
                        if (found) {
                            found->num_tasks += assign;
                            dprintfx(D_NEGOTIATE,
                                     "Gang::schedule_gang_slot_blocking: Subsequent block assignment of %d tasks of "
                                     "Step %s to machine %s at mpl = %d\n",
                                     assign, step->id().c_str(), m->name().c_str(), i);
                        } else {
                            work.push_back(new_alloc(m, assign));
                            dprintfx(D_NEGOTIATE,
                                     "Gang::schedule_gang_slot_blocking: First block assignment of %d tasks of Step %s "
                                     "to machine %s at mpl = %d\n",
                                     assign, step->id().c_str(), m->name().c_str(), i);
                        }
                        work_acc->incrementTaskCount(assign);
                    }
                    m->unlock(fn);
                    // Leaves the round over the machines; the outer loop then ends because no
                    // tasks are left.
                    if (work_acc->workers_needed == 0) break;
                } else {
                    v.clear(m->index);
                    dprintfx(D_NEGOTIATE,
                             "Gang::schedule_gang_slot_blocking: mpl=%d is not available on this machine %s\n", i,
                             m->name().c_str());
                    m->unlock(fn);
                }
            }
        }
        // The first row that takes all tasks ends the search, so a lower MPL is preferred to a
        // higher one. A step with no tasks ends here at once with an empty list.
        if (work_acc->workers_needed == 0) {
            work_acc->mpl_id = i;
            break;
        }
        // The comparison is strict, so of rows that placed equally many tasks the lowest is kept.
        if (assigned_at_i > best_assigned) {
            best_assigned = assigned_at_i;
            best_mpl = i;
        }
    }
    int rc = 0;
    // With an empty range the loop never ran, and mpl_id and workers_needed may still carry values
    // from an earlier set. The test on `levels` keeps those from being read as a success.
    if (levels > 0 && work_acc->workers_needed < 1 && work_acc->mpl_id >= 0) {
        dprintfx(D_NEGOTIATE, "Gang::schedule_gang_slot_blocking: Step %s can start at mpl = %d \n", step->id().c_str(),
                 work_acc->mpl_id);
        fill_cpus(work_acc, work_acc->mpl_id, "Gang::schedule_gang_slot_blocking");
    } else {
        // The reported MPL is the best row, while the list in `work` is that of the last row
        // tried. schedule_by_disjset brings the two together by trying the best row again.
        work_acc->mpl_id = best_mpl;
        rc = -1;
        dprintfx(D_NEGOTIATE,
                 "Gang::schedule_gang_slot_blocking: Step %s can not find a mpl to run, best possible mpl is %d\n",
                 step->id().c_str(), best_mpl);
    }
    dprintfx(D_NEGOTIATE, "Gang::schedule_gang_slot_blocking: rc=%d, work_acc->mpl_id=%d, acc->run_list->size=%d\n", rc,
             work_acc->mpl_id, static_cast<int>(acc->run_list[0].size()));
    return rc;
}

// Fills the machines of node 0 one after another, those with the largest capacity first, so that
// the step uses few of them. Each row is swept once and the first that holds all tasks wins.
// Returns 0 then, otherwise -1.
int GangPlacement::schedule_gang_slot_packing(cmStep* step, const BitVector& select, Accumulator* acc, int beg_mpl,
                                              int end_mpl, Accumulator* work_acc) {
    static const char* const fn =
        "int Gang::schedule_gang_slot_packing(cmStep*, BitVector*, Accumulator*, int, int, Accumulator*)";
    host_.begin_resolution(step);
    const int levels = std::max(0, end_mpl - beg_mpl);
    BitVector cand(host_.bit_map_size());
    for (Machine_Allocation* a : acc->run_list[0])
        if (select.test(a->machine->index)) cand.set(a->machine->index);
    std::vector<BitVector> V(static_cast<size_t>(levels), cand);
    // The candidates by descending capacity, equal ones in list order.
    std::vector<Machine_Allocation*> order;
    // The pointers are borrowed from acc->run_list, whose own order does not change. Candidates
    // with no capacity are left out.
    for (Machine_Allocation* a : acc->run_list[0])
        if (a->max_tasks >= 1) order.push_back(a);
    std::stable_sort(order.begin(), order.end(), [](const Machine_Allocation* a, const Machine_Allocation* b) {
        return a->max_tasks > b->max_tasks;
    });
    const int tasks = task_count(step);
    const bool step_alone = step->sharing == Step::SLICE_NOT_SHARED;
    Node* node = node_at(step, 0);
    auto& work = work_acc->run_list[0];
    work_acc->mpl_id = -1;
    for (int i = beg_mpl; i < end_mpl && work_acc->mpl_id < 0; ++i) {
        BitVector& v = V[static_cast<size_t>(i - beg_mpl)];
        work_acc->workers_needed = tasks;
        clear_list(work);
        work_acc->setTaskCount(0);
        for (Machine_Allocation* c : order) {
            cmMachine* m = c->machine;
            dprintfx(D_NEGOTIATE,
                     "Gang::schedule_gang_slot_packing: Consider machine %s, max_tasks = %d, at mpl = %d, "
                     "workers_needed = %d\n",
                     m->name().c_str(), c->max_tasks, i, work_acc->workers_needed);
            if (!select.test(m->index) || !v.test(m->index)) continue;
            dprintfx(D_NEGOTIATE,
                     "Gang::schedule_gang_slot_packing: checking availability for machine %s with index = %d, max_mpl "
                     "= %d, at mpl = %d\n",
                     m->name().c_str(), m->index, m->max_mpl_cnt, i);
            m->lock(fn);
            // A machine with fewer rows than this MPL is dropped before its matrix and adapters
            // are asked about a row it does not have.
            if (i >= m->max_mpl_cnt) {
                v.clear(m->index);
                m->unlock(fn);
                continue;
            }
            const MachineAtMpl at = look_at(host_, step, node, m, i);
            // The candidate's max_tasks is a further limit here beside CPUs, adapters and
            // resources. With 10 tasks and two machines allowing 8 and 4, the first takes 8 and
            // the second min(4, 2) = 2.
            const int cnt = std::min({m->max_smp_tasks - at.used, at.rc_adapter, at.satisfied, c->max_tasks});
            const int take = std::min(cnt, work_acc->workers_needed);
            dprintfx(D_NEGOTIATE, "Gang::schedule_gang_slot_packing: cpu used slot = %d at mpl = %d alone = %d\n",
                     at.used, i, at.alone);
            const bool wlm_ok =
                !host_.workload_managed(m) || steps_at_mpl(m, i) < host_.max_steps_running_per_machine();
            if (!wlm_ok)
                dprintfx(D_NEGOTIATE,
                         "RXG(schedule_gang_slot_packing): Machine %s has %d steps running at mpl %d. Scheduling a new "
                         "step %s would exceed the number of allowed steps %d.\n",
                         m->name().c_str(), steps_at_mpl(m, i), i, step->id().c_str(),
                         host_.max_steps_running_per_machine());
            dprintfx(D_NEGOTIATE,
                     "Gang::schedule_gang_slot_packing:  max_smp_tasks = %d, rc_adapter = %d, numSatisfied = %d, cnt = "
                     "%d\n",
                     m->max_smp_tasks, at.rc_adapter, at.satisfied, cnt);
            // A step that shares no slice must fill the machine's CPUs with what it actually
            // takes, so a last piece smaller than the machine is refused for it. A `take` of zero
            // or less adds no allocation.
            if ((take >= m->max_smp_tasks || !step_alone) && !at.alone && wlm_ok && take > 0) {
                dprintfx(D_NEGOTIATE, "Gang::schedule_gang_slot_packing: available mpl=%d on this machine index %d\n",
                         i, m->index);
                work.push_back(new_alloc(m, take));
                work_acc->incrementTaskCount(take);
                work_acc->workers_needed -= take;
                dprintfx(D_NEGOTIATE,
                         "Gang::schedule_gang_slot_packing: Machine %s[%d] assigned %d tasks, machine_total = %d, "
                         "tasks remaining = %d\n",
                         m->name().c_str(), m->index, take, take, work_acc->workers_needed);
            } else {
                v.clear(m->index);
                dprintfx(D_NEGOTIATE,
                         "Gang::schedule_gang_slot_packing: not available mpl=%d on this machine index %d\n", i,
                         m->index);
            }
            m->unlock(fn);
            // Tested after each machine considered, so the sweep stops as soon as the tasks are
            // placed, and setting mpl_id also ends the outer loop.
            if (work_acc->workers_needed == 0) {
                work_acc->mpl_id = i;
                break;
            }
        }
    }
    int rc = 0;
    if (levels > 0 && work_acc->workers_needed < 1 && work_acc->mpl_id >= 0) {
        dprintfx(D_NEGOTIATE, "Gang::schedule_gang_slot_packing: Step %s can start at mpl = %d \n", step->id().c_str(),
                 work_acc->mpl_id);
        fill_cpus(work_acc, work_acc->mpl_id, "Gang::schedule_gang_slot_packing");
    } else {
        // Rows are not ranked here as they are with blocking: failure reports the first MPL of the
        // range, while `work` keeps the partial list of the last row tried.
        work_acc->mpl_id = beg_mpl;
        rc = -1;
        dprintfx(D_NEGOTIATE,
                 "Gang::schedule_gang_slot_packing: Step %s can not find a mpl to run, best possible mpl is %d\n",
                 step->id().c_str(), beg_mpl);
    }
    dprintfx(D_NEGOTIATE, "Gang::schedule_gang_slot_packing: rc=%d, work_acc->mpl_id=%d, acc->run_list->size=%d\n", rc,
             work_acc->mpl_id, static_cast<int>(acc->run_list[0].size()));
    return rc;
}
