// The candidate machines of a gang step (by host list, by nodes, by
// blocking) handed to the placement by disjoint set, and the scheduling of a
// secondary step of the dispatch cycle (see GangPlacement.h).
#include <algorithm>
#include <climits>
#include <memory>

#include "gang/GangPlacement.h"
#include "gang/GangPlacementInternal.h"
#include "gang/GangScheduler.h"
#include "log/Debug.h"
#include "records/Job.h"
#include "records/Node.h"
#include "scheduler/Placement.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

using namespace gang_detail;

namespace {

// The null checks come first because a step may have no class record, and a record no rule; both
// count as no rule, as does an empty rule. The by-nodes and by-blocking builders try preemption
// for a step only when this is true; the host-list builder does not ask.
bool has_preempt_rule(cmStep* step) {
    return step->class_rec && step->class_rec->preempt_class_rule && step->class_rec->preempt_class_rule->size() > 0;
}

// The start-class filter: without a rule every candidate list moves into
// the work accumulator as it is; with one the start expressions choose.
void start_class_filter(GangPlacementHost& host, cmStep* step, Accumulator* acc, Accumulator* work, const char* who) {
    // The rule is looked up once for the whole step, so all its nodes go the same way. Without a
    // rule the candidates leave `acc`; with one they are copied, and hosts that fail the start
    // expressions end up in `work` as slots. Callers therefore read the candidates from `work`
    // afterwards.
    const bool rule = host.has_start_class_rule(step);
    for (int i = 0; i < step->nodeCount(); ++i) {
        const size_t k = static_cast<size_t>(i);
        if (!rule) {
            move_list(work->run_list[k], acc->run_list[k]);
            work->run_list_cpu[k] = acc->run_list_cpu[k];
            continue;
        }
        dprintfx(D_FULLDEBUG, "Gang::%s: available machine for node[%d]=%d before ChkStartExpress\n", who, i,
                 static_cast<int>(acc->run_list[k].size()));
        clear_list(work->run_list[k]);
        host.chk_start_expression(step, acc, work, i);
        dprintfx(D_FULLDEBUG, "Gang::%s: available machines for scheduling after ChkStartExpression %d\n", who,
                 static_cast<int>(work->run_list[k].size()));
    }
}

// A placement found: its MPL, masters, task count and lists go to `acc`.
void take_result(cmStep* step, Accumulator* acc, Accumulator* work) {
    // Victims are not carried over here: this is called only after schedule_by_disjset succeeded,
    // and the preemptive paths copy preempt_steps themselves.
    acc->mpl_id = work->mpl_id;
    acc->masters_needed = work->masters_needed;
    acc->setTaskCount(work->taskCount());
    for (int i = 0; i < step->nodeCount(); ++i) {
        const size_t k = static_cast<size_t>(i);
        move_list(acc->run_list[k], work->run_list[k]);
        acc->run_list_cpu[k] = work->run_list_cpu[k];
    }
}

bool interactive_job(GangPlacementHost& host, cmStep* step) {
    return host.is_interactive(step) || (step->job() && step->job()->isInteractive());
}

}  // namespace

// Works in up to two attempts. The first tests each named host, needs all of them to pass and then
// asks schedule_by_disjset. The second starts again from the bare host names and asks
// schedule_by_preempt_disjset. `fallback` decides whether the second one runs.
int GangPlacement::schedule_by_hostlist(cmStep* step, Accumulator* acc, int, Backfill* backfill,
                                        const std::vector<Backfill*>& held) {
    static const char* const fn =
        "int Gang::schedule_by_hostlist(cmStep*, Accumulator*, int, Backfill*, UiList<Backfill>&)";
    const char* program = dprintf_command();
    const char* id = step->id().c_str();
    const int nodes = step->nodeCount();
    Accumulator work(acc_size(step));
    host_.begin_resolution(step);
    int rc = 0;
    // Stays true when the policy test, the consumables test or a host test fails, so those steps
    // still reach the preemptive attempt. It is cleared only when the set placement itself fails
    // for a step that is not immediate.
    bool fallback = true;
    // The policy test weighs the step against the held maps, so it is skipped when there are none.
    if (!held.empty() && host_.check_policy(step, held) < 0) {
        dprintfx(D_NEGOTIATE, "step %s does not pass policy contraints test\n", id);
        rc = kNoFit;
    } else if (!host_.consumables_ideal(step)) {
        rc = kMissing;
    } else {
        // Counts the hosts that have not yet passed every test. With three hosts and one without a
        // free adapter it ends at 1, the result is kMissing and no set is tried.
        int remaining = nodes;
        bool all_well = true;
        const bool interactive = interactive_job(host_, step);
        for (int i = 0; i < nodes; ++i) {
            Node* node = node_at(step, i);
            const String name = step->host_of_node(i);
            dprintfx(D_NEGOTIATE, "schedule_by_hostlist:host list index is %i, machine is %s\n",
                     step->host_list_index(i), name.c_str());
            cmMachine* m = host_.find_machine(name);
            if (!m) {
                host_.add_reason(step, String::format("%s: 7858-860 Machine %s in hostlist is not in the cluster when "
                                                      "Step %s is being considered.\n",
                                                      program, name.c_str(), id));
                // The loop goes on after a bad host, so the reasons text can name every host that
                // is unknown, unavailable or in the wrong mode, not just the first.
                all_well = false;
                continue;
            }
            if (!host_.machine_available(m)) {
                host_.add_reason(step, String::format("%s: 7858-861 Machine %s in hostlist is unavailable when Step %s "
                                                      "is being considered.\n",
                                                      program, name.c_str(), id));
                all_well = false;
                continue;
            }
            m->lock(fn);
            dprintfx(D_NEGOTIATE, "schedule_by_hostlist:Step %s is looking at Machine %s\n", id, m->name().c_str());
            const String& mode = m->machine_mode();
            dprintfx(D_NEGOTIATE, "schedule_by_hostlist: machine %s mode is %s\n", m->name().c_str(), mode.c_str());
            bool wrong_mode = false;
            if (interactive && mode == "batch") {
                dprintfx(D_NEGOTIATE, "Interactive step %s cannot run on machine %s, mode is %s\n", id,
                         m->name().c_str(), mode.c_str());
                host_.add_reason(step, String::format("%s: 7858-875 Interactive step cannot run on machine %s, "
                                                      "machine mode is %s.\n",
                                                      program, m->name().c_str(), mode.c_str()));
                wrong_mode = true;
            } else if (!interactive && mode == "interactive") {
                dprintfx(D_NEGOTIATE, "Batch step %s cannot run on machine %s, mode is %s\n", id, m->name().c_str(),
                         mode.c_str());
                wrong_mode = true;
            }
            if (wrong_mode) {
                m->unlock(fn);
                all_well = false;
                continue;
            }
            // Once one host failed the rest are only looked up and tested.
            if (!all_well) {
                m->unlock(fn);
                continue;
            }
            // Tested only for a step with adapter requirements. A result of 0 tasks drops the host
            // but leaves all_well set, so the following hosts still get the full tests; the host
            // stays counted in `remaining`, which is enough to fail the attempt.
            if (step->adapterReqs().size() > 0 && host_.check_adapter_usage(step, m, node, 1, 2) == 0) {
                host_.add_reason(step, String::format("%s: 7858-867 Machine %s does not have free adapter to run the "
                                                      "Step %s.\n",
                                                      program, m->name().c_str(), id));
                m->unlock(fn);
                continue;
            }
            // The allocation belongs to this loop until it passes: on success the run list takes
            // it, on failure it is deleted below.
            Machine_Allocation* alloc = new_alloc(m, 1);
            // A backfill map means the step is the one being planned ahead, and it is tested on
            // the machine's resources without `held`. Without a map the step must also leave alone
            // what the held maps reserve.
            int r = backfill ? host_.check_resources(step, node, alloc)
                             : host_.check_backfill_resources(step, node, m, held);
            if (r == 0) r = host_.check_machine(step, m);
            m->unlock(fn);
            if (r == 0) {
                --remaining;
                acc->run_list[static_cast<size_t>(i)].push_back(alloc);
                acc->incrementTaskCount(node->initiatorCount(0));
            } else {
                delete alloc;
                if (backfill) {
                    dprintfx(D_NEGOTIATE, "Machine %d - insuf. resource for step %s\n", m->index, id);
                    // For a step with a backfill map a busy machine is not lost: the slot says
                    // when it may be usable and is kept under the same node index as the host. The
                    // slot may be null, in which case nothing is recorded.
                    if (Slot* slot = host_.update_busy_list(backfill, step, node, m)) insert_slot(acc, i, slot);
                }
            }
        }
        if (remaining != 0) {
            rc = kMissing;
        } else {
            // From here on the candidates are in `work`, and schedule_by_disjset replaces them
            // there by its choice.
            start_class_filter(host_, step, acc, &work, "schedule_by_hostlist");
            rc = schedule_by_disjset(step, &work, backfill);
            dprintfx(D_FULLDEBUG,
                     "Gang::schedule_by_hostlist:return code after schedule_by_disjset=%d, best possible mpl= %d\n", rc,
                     work.mpl_id);
            if (rc >= 0) {
                take_result(step, acc, &work);
                free_slots(&work);
                return rc;
            }
            // A step that is not immediate returns this failure as it stands; an immediate one
            // goes on to the preemptive attempt.
            if (!host_.is_immediate(step)) {
                dprintfx(D_FULLDEBUG,
                         "Gang::schedule_by_hostlist: failed with return code=%d, number of possible nodes=%d, best "
                         "mpl=%d\n",
                         rc, static_cast<int>(acc->run_list[0].size()), acc->mpl_id);
                fallback = false;
            }
        }
    }
    // Slots are released explicitly on each way out, here for both the plain failure and the
    // fallback, which does not use `work` again.
    free_slots(&work);
    if (!fallback) return rc;

    // The preemption fallback: every named host must be in the cluster.
    Accumulator fresh(acc_size(step));
    // Only the name lookup is repeated. Availability, mode, adapters and resources are not tested
    // here, as a host that failed them for being busy may become usable through preemption.
    bool missing = false;
    for (int i = 0; i < nodes; ++i) {
        const String name = step->host_of_node(i);
        dprintfx(D_NEGOTIATE, "schedule_by_hostlist:host list index is %i, machine is %s\n", step->host_list_index(i),
                 name.c_str());
        if (cmMachine* m = host_.find_machine(name)) {
            fresh.run_list[static_cast<size_t>(i)].push_back(new_alloc(m, 1));
            fresh.incrementTaskCount(node_at(step, i)->initiatorCount(0));
        } else {
            host_.add_reason(step, String::format("%s: 7858-860 Machine %s in hostlist is not in the cluster when Step "
                                                  "%s is being considered.\n",
                                                  program, name.c_str(), id));
            missing = true;
        }
    }
    // `rc` still holds the first attempt's failure, which is what the caller gets when a host is
    // unknown.
    if (missing) return rc;
    rc = schedule_by_preempt_disjset(step, &fresh, backfill, held, 1);
    // Copied back whatever `rc` is, so after a failure `acc` holds the MPL and lists the
    // preemptive attempt left, not those of the first attempt.
    acc->mpl_id = fresh.mpl_id;
    acc->masters_needed = fresh.masters_needed;
    acc->preempt_steps = fresh.preempt_steps;
    for (int i = 0; i < nodes; ++i) {
        const size_t k = static_cast<size_t>(i);
        move_list(acc->run_list[k], fresh.run_list[k]);
        acc->run_list_cpu[k] = fresh.run_list_cpu[k];
    }
    return rc;
}

// Walks the machines in server-path order and sorts them into the nodes they can serve, then tries
// schedule_by_disjset and, for a class with a preempt rule, schedule_by_preempt_disjset. Three
// accumulators take part: `acc` gathers every usable machine, `work` those that pass the
// start-class filter, and `reserved` a limited pick that is handed back when nothing could be
// placed.
int GangPlacement::schedule_by_nodes(cmStep* step, Accumulator* acc, int, Backfill* backfill,
                                     const std::vector<Backfill*>& held) {
    static const char* const fn =
        "int Gang::schedule_by_nodes(cmStep*, Accumulator*, int, Backfill*, UiList<Backfill>&)";
    const char* id = step->id().c_str();
    const int nodes = step->nodeCount();
    Accumulator reserved(acc_size(step));
    Accumulator work(acc_size(step));
    PrintStartExprList(step);
    host_.begin_resolution(step);
    // The classes over their limit are recorded anew by this step's tests.
    for (cmMachine* m : host_.server_path()) {
        m->lock(fn);
        m->start_class_names.clear();
        m->start_counts.clear();
        m->start_counts_in_use.clear();
        m->unlock(fn);
    }
    // Becomes the sum of the nodes' minimum instances: nodes asking for at least 2 and 3 give 5.
    // It then counts down as machines are reserved.
    acc->workers_needed = 0;
    bool too_few = false;
    for (int k = 0; k < nodes; ++k) {
        acc->workers_needed += node_at(step, k)->minInstances();
        const BitVector* v = host_.vector_map(step, k);
        const int eligible = v ? v->count() : 0;
        dprintfx(D_FULLDEBUG, "Gang::schedule_by_nodes: eligible machine for node[%d]=%d\n", k, eligible);
        // One node with too few eligible machines rules out the ordinary placement of the whole
        // step, so no machine is looked at. workers_needed then stays above 0 and `rc` stays
        // kNoFit. A null vector map counts as no eligible machines.
        if (eligible < node_at(step, k)->minInstances()) too_few = true;
    }
    acc->masters_needed = reserved.masters_needed = 0;
    reserved.workers_needed = acc->workers_needed;
    dprintfx(D_FULLDEBUG, "Gang::schedule_by_nodes: step %s asking for master=%d, worker=%d\n", id, acc->masters_needed,
             acc->workers_needed);
    if (too_few) {
        dprintfx(D_NEGOTIATE, "Gang::schedule_by_nodes: not enough eligible machines for step %s\n", id);
    } else {
        for (cmMachine* m : host_.server_path()) {
            m->lock(fn);
            dprintfx(D_NEGOTIATE, "schedule_by_nodes:Step %s is looking at Machine %s\n", id, m->name().c_str());
            // Set once the machine has been reserved for a node. A machine that suits nodes 0 and
            // 1 enters both lists of `acc`, but lowers workers_needed only once, say from 5 to 4.
            bool counted = false;
            for (int k = 0; k < nodes; ++k) {
                const BitVector* v = host_.vector_map(step, k);
                if (!v || !v->test(m->index)) continue;
                Node* node = node_at(step, k);
                dprintfx(D_NEGOTIATE, "Machine %d is in [%d] bit map for step %s\n", m->index, k, id);
                if (m->recovery_initiators > 0) {
                    dprintfx(D_NEGOTIATE,
                             "Gang::schedule_by_nodes: machine %s not available, recovery_initiators = %d\n",
                             m->name().c_str(), m->recovery_initiators);
                    continue;
                }
                Machine_Allocation* alloc = new_alloc(m, 1);
                // The same choice as for a host list: only a step without a backfill map is tested
                // against the held maps.
                const int r = backfill ? host_.check_resources(step, node, alloc)
                                       : host_.check_backfill_resources(step, node, m, held);
                if (r != 0) {
                    delete alloc;
                    if (backfill) {
                        dprintfx(D_NEGOTIATE, "Machine %d - insuf. resource for step %s\n", m->index, id);
                        if (Slot* slot = host_.update_busy_list(backfill, step, node, m)) insert_slot(acc, k, slot);
                    }
                    continue;
                }
                if (host_.check_machine(step, m) != 0) {
                    delete alloc;
                    continue;
                }
                dprintfx(D_NEGOTIATE,
                         "Gang::Schedule_by_nodes:Machine %d is reserved for step %s node %d, master %d, worker %d\n",
                         m->index, id, k, acc->masters_needed, acc->workers_needed);
                // Marks the machine in the step's own map for this node, before it is known
                // whether any set can be chosen.
                if (backfill) backfill->set(k, m->index);
                // A master-exclusive machine goes to the front of the list and adds nothing to the
                // task count. The test further down lets it be reserved for node 0 only.
                const bool exclusive = m->has(MACH_MASTER_NODE_EXCLUSIVE);
                auto& list = acc->run_list[static_cast<size_t>(k)];
                if (exclusive) {
                    list.push_front(alloc);
                } else {
                    list.push_back(alloc);
                    acc->incrementTaskCount(node->initiatorCount(0));
                }
                auto& kept = reserved.run_list[static_cast<size_t>(k)];
                // Reserves up to the node's maximum instances. With a maximum of 1, the second
                // suitable machine still joins the candidates in `acc` but is neither reserved nor
                // counted down.
                if (static_cast<int>(kept.size()) < node->maxInstances() && !counted && (!exclusive || k == 0)) {
                    --acc->workers_needed;
                    --reserved.workers_needed;
                    counted = true;
                    // A separate allocation is made because `alloc` already belongs to the list in
                    // `acc`, and the two lists are moved and freed independently.
                    kept.push_back(new_alloc(m, 1));
                    reserved.incrementTaskCount(node->initiatorCount(0));
                }
            }
            m->unlock(fn);
        }
    }
    start_class_filter(host_, step, acc, &work, "schedule_by_nodes");
    int rc = kNoFit;
    // A gate before the costlier set placement, not a proof of fit: with node minimums of 1 and 1
    // and a maximum of 4 on node 0, two machines that suit only node 0 bring 2 down to 0.
    // schedule_by_disjset makes the real choice.
    if (acc->workers_needed <= 0) {
        work.workers_needed = acc->workers_needed;
        work.masters_needed = acc->masters_needed;
        work.incrementTaskCount(acc->taskCount());
        rc = schedule_by_disjset(step, &work, backfill);
        dprintfx(D_FULLDEBUG,
                 "Gang::schedule_by_nodes:return code after schedule_by_disjset=%d, best possible mpl= %d\n", rc,
                 work.mpl_id);
        if (rc >= 0) {
            take_result(step, acc, &work);
            free_slots(&work);
            return rc;
        }
    }
    // Works on the lists as the steps above left them in `work`. When it fails, its own result is
    // dropped and `rc` keeps that of the set placement, or kNoFit when that was not tried.
    if (has_preempt_rule(step) && schedule_by_preempt_disjset(step, &work, backfill, held, 0) >= 0) {
        acc->mpl_id = work.mpl_id;
        acc->masters_needed = work.masters_needed;
        acc->preempt_steps = work.preempt_steps;
        for (int i = 0; i < nodes; ++i) {
            move_list(acc->run_list[static_cast<size_t>(i)], work.run_list[static_cast<size_t>(i)]);
            acc->run_list_cpu[static_cast<size_t>(i)] = work.run_list_cpu[static_cast<size_t>(i)];
        }
        free_slots(&work);
        return kPlacedByPreemption;
    }
    // Nothing was placed, so the caller gets the reserved machines instead of the full candidate
    // lists. A reserved machine that has a slot in `work` is taken out and its slot handed over in
    // its place, so it does not count as usable now and later at once.
    for (int i = 0; i < nodes; ++i) {
        const size_t k = static_cast<size_t>(i);
        move_list(acc->run_list[k], reserved.run_list[k]);
        for (Slot* s = work.slot_list[k]; s; s = s->next) {
            Machine_Allocation* a = find_alloc(acc->run_list[k], s->machine);
            if (!a) continue;
            dprintfx(D_FULLDEBUG,
                     "Gang::schedule_by_nodes: deleting acc entry for machine %s that failed start class expression\n",
                     s->machine->name().c_str());
            acc->run_list[k].remove(a);
            delete a;
            // A copy is needed because the slots of `work` are freed before returning.
            auto* copy = new Slot;
            copy->machine_index = s->machine_index;
            copy->machine = s->machine;
            copy->time = s->time;
            insert_slot(acc, i, copy);
        }
    }
    dprintfx(D_FULLDEBUG,
             "Gang::schedule_by_nodes: failed with return code=%d, number of possible nodes=%d, best mpl=%d\n", rc,
             static_cast<int>(acc->run_list[0].size()), acc->mpl_id);
    free_slots(&work);
    free_slots(&reserved);
    dprintfx(D_FULLDEBUG, "Gang:: schedule_by_nodes: exiting rc=%d acc->mpl.id=%d, acc->run_list->size=%d\n", rc,
             acc->mpl_id, nodes > 0 ? static_cast<int>(acc->run_list[0].size()) : 0);
    return rc;
}

// Measures how many tasks each machine can take, counts whole blocks and one remainder block
// against the step's tasks, and passes the machines with their capacities to schedule_by_disjset.
// Only node 0 is filled with candidates. On failure the candidates, and for a step with a backfill
// map their future slots, go back to the caller before preemption is tried.
int GangPlacement::schedule_by_blocking(cmStep* step, Accumulator* acc, int, Backfill* backfill,
                                        const std::vector<Backfill*>& held) {
    static const char* const fn =
        "int Gang::schedule_by_blocking(cmStep*, Accumulator*, int, Backfill*, UiList<Backfill>&)";
    const char* id = step->id().c_str();
    Accumulator work(acc_size(step));
    Node* node = node_at(step, 0);
    const int tasks = task_count(step);
    acc->masters_needed = 0;
    // Counts tasks here, whereas schedule_by_nodes counts machines in the same field.
    acc->workers_needed = tasks;
    // These values stay for unlimited blocking: blocks of one task and no remainder, so any
    // machine with a free task slot qualifies.
    int factor = 1, remainder = 0;
    if (blocking_kind(step) == 1) {
        dprintfx(D_NEGOTIATE, "Gang::schedule_by_blocking: Step %s requests unlimited blocking for %d tasks\n", id,
                 tasks);
    } else {
        // The lower bound of 1 keeps the divisions by `factor` defined. For 10 tasks in blocks of
        // 4 the remainder is 2, beside two full blocks.
        factor = std::max(1, blocking_factor(step));
        remainder = tasks % factor;
        dprintfx(D_NEGOTIATE,
                 "Gang::schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n", id, factor,
                 tasks, remainder);
    }
    const BitVector* v0 = host_.vector_map(step, 0);
    const std::vector<cmMachine*> path = host_.server_path();
    std::vector<int> capacity(static_cast<size_t>(std::max(host_.bit_map_size(), host_.machine_count())) + 1, 0);
    // Grows the table when a machine's index lies beyond the size estimated above. Growing may
    // move the storage, so a reference returned here must not be kept across another call.
    auto cap_of = [&](cmMachine* m) -> int& {
        if (static_cast<size_t>(m->index) >= capacity.size()) capacity.resize(static_cast<size_t>(m->index) + 1, 0);
        return capacity[static_cast<size_t>(m->index)];
    };
    for (cmMachine* m : path) {
        m->lock(fn);
        int& cap = cap_of(m);
        // A machine outside the vector map or failing check_machine keeps 0, and 0 gives it no
        // role in the second pass, since `factor` is at least 1.
        cap = 0;
        if (v0 && v0->test(m->index) && host_.check_machine(step, m) == 0) {
            Machine_Allocation entry;
            entry.machine = m;
            // The free slots already allow for what the held maps reserve, and the machine's own
            // limit on tasks caps them. The local entry only carries the machine into the call.
            cap = std::min(host_.get_free_machine_slots(step, node, &entry, &held), m->max_smp_tasks);
            dprintfx(D_NEGOTIATE, "Gang::schedule_by_blocking: Machine %s [%d] has %d free task slots\n",
                     m->name().c_str(), m->index, cap);
        }
        m->unlock(fn);
    }
    for (cmMachine* m : path) {
        m->lock(fn);
        const int cap = cap_of(m);
        int roles = 0;
        // Looks for room left beside the full blocks. With blocks of 4 and a remainder of 2, a
        // machine with 7 free slots has 7 % 4 = 3 spare and takes it; one with 4 has 0 spare and
        // does not. Clearing `remainder` makes sure it is counted off once, for the first such
        // machine in path order.
        if (remainder > 0 && cap % factor >= remainder) {
            dprintfx(D_NEGOTIATE,
                     "Gang::schedule_by_blocking: Machine %s can possibly run remainder block of %d tasks\n",
                     m->name().c_str(), remainder);
            acc->workers_needed -= remainder;
            remainder = 0;
            ++roles;
            if (backfill) backfill->set(0, m->index);
        }
        if (cap >= factor) {
            ++roles;
            if (backfill) backfill->set(0, m->index);
            dprintfx(D_NEGOTIATE,
                     "Gang::schedule_by_blocking: Machine %s can possibly run %d full blocks of %d tasks\n",
                     m->name().c_str(), cap / factor, factor);
            // Counts whole blocks only: 7 free slots with blocks of 4 take off 4. Together with
            // the remainder of 2, that machine brings 10 tasks down to 4. The total may fall below
            // 0 when there is more room than needed.
            acc->workers_needed -= (cap / factor) * factor;
        }
        if (roles > 0) {
            Machine_Allocation* a = new_alloc(m, 1);
            // The full capacity is stored, not the part in whole blocks, because the blocking
            // placement reads it from here: rounding 7 down to 4 would hide the room for the
            // remainder block.
            a->max_tasks = cap;
            acc->run_list[0].push_back(a);
            dprintfx(D_NEGOTIATE, "Gang::schedule_by_blocking: Machine %s with max_tasks = %d can be used.\n",
                     m->name().c_str(), cap);
        }
        m->unlock(fn);
    }
    start_class_filter(host_, step, acc, &work, "schedule_by_blocking");
    work.workers_needed = acc->workers_needed;
    work.masters_needed = acc->masters_needed;
    work.setTaskCount(0);
    // Called whatever workers_needed has come to; unlike schedule_by_nodes, this method has no
    // gate of its own.
    int rc = schedule_by_disjset(step, &work, backfill);
    dprintfx(D_NEGOTIATE,
             "Gang::schedule_by_blocking: return code after schedule_by_disjset=%d, best possible mpl= %d\n", rc,
             work.mpl_id);
    if (rc >= 0) {
        take_result(step, acc, &work);
        free_slots(&work);
        return rc;
    }
    if (backfill) {
        dprintfx(D_NEGOTIATE, "schedule_by_blocking: Top Dog Step is %s, getting future machine slots\n", id);
        // Notes on each machine the tasks the failed placement had given it before the future
        // slots are worked out. The slots are gathered in `work` and copied to `acc` below.
        for (Machine_Allocation* a : work.run_list[0]) a->machine->top_dog_tasks = a->num_tasks;
        host_.get_future_machine_slots(&work, step, node, factor);
    }
    // The candidates and their future slots stay with the caller; the work
    // lists stay too, for the preemptive attempt.
    for (int i = 0; i < step->nodeCount(); ++i) {
        const size_t k = static_cast<size_t>(i);
        copy_list(acc->run_list[k], work.run_list[k]);
        for (Slot* s = work.slot_list[k]; s; s = s->next) {
            auto* copy = new Slot;
            copy->machine_index = s->machine_index;
            copy->machine = s->machine;
            copy->time = s->time;
            insert_slot(acc, i, copy);
        }
    }
    acc->setTaskCount(work.taskCount());
    // The copies in `acc` are independent, so the originals can go before the preemptive attempt,
    // which needs only the run lists.
    free_slots(&work);
    if (has_preempt_rule(step) && schedule_by_preempt_disjset(step, &work, backfill, held, 0) >= 0) {
        // A preemptive placement replaces the candidates just copied into `acc`. If it fails, they
        // stay there and `rc` remains the set placement's result.
        acc->mpl_id = work.mpl_id;
        acc->masters_needed = work.masters_needed;
        acc->preempt_steps = work.preempt_steps;
        for (int i = 0; i < step->nodeCount(); ++i) {
            move_list(acc->run_list[static_cast<size_t>(i)], work.run_list[static_cast<size_t>(i)]);
            acc->run_list_cpu[static_cast<size_t>(i)] = work.run_list_cpu[static_cast<size_t>(i)];
        }
        return kPlacedByPreemption;
    }
    dprintfx(D_NEGOTIATE,
             "Gang::schedule_by_blocking: failed with return code=%d, number of possible nodes=%d, best mpl=%d\n", rc,
             static_cast<int>(acc->run_list[0].size()), acc->mpl_id);
    return rc;
}

// Tries the fabrics in rotated order with the builder that suits the step and stops at the first
// success. Only then is anything changed for good: victims are preempted, the step is started and
// the held maps are charged, in that order. The builders get a null backfill map, so no future
// slots are planned and the tests respect `held`.
int GangPlacement::schedule_others(cmStep* step, const std::vector<Backfill*>& held) {
    static const char* const fn = "int Gang::schedule_others(cmStep*, UiList<Backfill>&)";
    host_.clear_top_dog(step);
    const int low = host_.low_fabric();
    int high = host_.high_fabric();
    if (!host_.requires_fabric(step)) high = low;
    const int n = high - low + 1;
    dprintfx(D_NEGOTIATE, "schedule_others:: low_fabric = %d, high_fabric = %d\n", low, high);
    if (n <= 0) return 1;
    std::vector<std::unique_ptr<Accumulator>> accs;
    // One accumulator per fabric, so candidates left by a failed try cannot mix with the next one.
    // The index is the fabric number less `low`.
    for (int i = 0; i < n; ++i) {
        accs.push_back(std::make_unique<Accumulator>(acc_size(step)));
        accs.back()->mpl_id = 2;
    }
    // Advanced once per call, not per fabric, so successive steps begin on different fabrics.
    const int c = ++fabric_rotation;
    int rc = 1;
    int placed_on = -1;
    for (int i = 0; i < n; ++i) {
        // Visits each fabric exactly once. With fabrics 0 to 2 and a rotation of 4 the order is 1,
        // 2, 0. The unsigned arithmetic keeps the index in range even for a negative rotation
        // value.
        const int f = static_cast<int>(static_cast<unsigned>(i + c) % static_cast<unsigned>(n)) + low;
        dprintfx(D_NEGOTIATE, "Attempting fabric number %d, low fabric index = %d, high fabric index = %d.\n", f, low,
                 high);
        Accumulator* acc = accs[static_cast<size_t>(f - low)].get();
        // A host list takes precedence over blocking: a step with both goes through
        // schedule_by_hostlist.
        if (step->host_list_count() > 0)
            rc = schedule_by_hostlist(step, acc, f, nullptr, held);
        else if (blocking_kind(step) == 0)
            rc = schedule_by_nodes(step, acc, f, nullptr, held);
        else
            rc = schedule_by_blocking(step, acc, f, nullptr, held);
        if (rc >= 0) {
            placed_on = f;
            break;
        }
    }
    if (placed_on < 0) {
        dprintfx(D_NEGOTIATE, "Gang::schedule_other: Step %s can't start\n", step->id().c_str());
    } else {
        dprintfx(D_NEGOTIATE, "Gang::schedule_other: Step %s can start\n", step->id().c_str());
        Accumulator* acc = accs[static_cast<size_t>(placed_on - low)].get();
        // Preemption comes before the start so that the victims' CPUs are given up by the time the
        // step takes them.
        host_.do_preempt_alls(step, acc);
        host_.go_start_job(step, acc, placed_on, 0);
        for (int k = 0; k < step->nodeCount(); ++k) {
            auto& list = acc->run_list[static_cast<size_t>(k)];
            // adjust_resource_count expects the machines locked, so all those of the node are
            // locked around the call. They are released before the next node, which lets one
            // machine serve several nodes without being locked twice. The charge follows the start
            // because it counts what the step now uses.
            for (Machine_Allocation* a : list) a->machine->lock(fn);
            host_.adjust_resource_count(held, list, step, node_at(step, k));
            for (Machine_Allocation* a : list) a->machine->unlock(fn);
        }
    }
    // Covers the accumulators of all fabrics, including those never tried, whose slot lists are
    // still empty.
    for (auto& a : accs) free_slots(a.get());
    return rc;
}
