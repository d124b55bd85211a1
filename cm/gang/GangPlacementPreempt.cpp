// The preemptive gang placements (see GangPlacement.h): the machines that
// preemption could free, the choice of sets and of the smallest group of
// preemptable steps that lets a step fit at one MPL, and the four slot
// members that answer whether it fits once those victims give way.
#include <algorithm>
#include <climits>
#include <map>

#include "gang/GangPlacement.h"
#include "gang/GangPlacementInternal.h"
#include "log/Debug.h"
#include "records/Node.h"
#include "scheduler/Placement.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

using namespace gang_detail;

namespace {

// Identity is by pointer, so a step counts as a victim only if this very object is in the list.
// The search is linear and runs once for each occupied CPU in classify; an empty list makes every
// held CPU busy.
bool victim(const std::vector<cmStep*>& victims, cmStep* s) {
    return std::find(victims.begin(), victims.end(), s) != victims.end();
}

// A machine's CPUs at an MPL as a preemptive placement counts them: free
// or held by a candidate victim (usable), held by another step (busy), and
// how many of the latter share no slice (alone).
struct CpuClasses {
    // Ascending CPU numbers, because classify walks them upward; callers rely on this when they
    // take the first few as the lowest usable ones. Together with busy it covers the machine:
    // usable.size() + busy equals max_smp_tasks. With 8 CPUs, 0 and 1 held by a victim, 2 by
    // another step and the rest free, usable is {0,1,3,4,5,6,7} and busy is 1.
    std::vector<int> usable;
    int busy = 0;
    int alone = 0;
};

// Takes no lock itself; the slot members call it with the machine locked, so that the matrix row
// they judge does not change under them. The result holds for one MPL and one list of victims, so
// it has to be made anew whenever a victim is added.
CpuClasses classify(cmMachine* m, int mpl, const std::vector<cmStep*>& victims, bool trace) {
    CpuClasses c;
    for (int cpu = 0; cpu < m->max_smp_tasks; ++cpu) {
        cmStep* s = m->queryGangMatrixSlot(cpu, mpl);
        if (!s) {
            c.usable.push_back(cpu);
            continue;
        }
        // Log output only; the victims' MPLs printed here play no part in the sorting of the CPU.
        if (trace)
            for (cmStep* v : victims)
                dprintfx(D_FULLDEBUG,
                         "Gang::schedule_preempt_gang_slot(): looking at preemptable step %s with mpl_id %d\n",
                         v->id().c_str(), v->mplId);
        if (victim(victims, s)) {
            c.usable.push_back(cpu);
        } else {
            ++c.busy;
            if (alone_usage(s->sharing)) ++c.alone;
        }
    }
    return c;
}

// Every machine of a node's usage list, in list order.
template <class F>
void for_each_usage(Node* node, F fn) {
    // The cursor starts null, which makes next() begin at the head of the list, and attribute()
    // then reads the usage that belongs to the machine just returned. Entries that are not
    // cmMachine objects are passed over.
    MachineUsageList& list = node->machines();
    UiLink* c = nullptr;
    while (WqMachine* w = list.next(c))
        if (auto* m = dynamic_cast<cmMachine*>(w)) fn(m, MachineUsageList::attribute(c));
}

// Whether the rule names the running step's class for `step` ("allclasses"
// names every class but the step's own).
bool rule_names(const PreemptClassRec& rule, cmStep* step, cmStep* running) {
    // The rule keeps names and class records in parallel arrays, so one index reads both. An
    // "allclasses" entry that does not match, because both steps have the same class, does not end
    // the search: a later entry may still name that class outright.
    for (int k = 0; k < rule.size(); ++k) {
        const size_t i = static_cast<size_t>(k);
        if (rule.preempt_class_name[i] == "allclasses") {
            if (running->class_rec != step->class_rec) return true;
            continue;
        }
        // The null test keeps a running step without a class from matching a rule entry whose
        // class record is null as well.
        if (running->class_rec && rule.preempt_class_rec[i] == running->class_rec) return true;
    }
    return false;
}

// Counts the machines in all node requirements together; selection uses the sum as the upper bound
// on how many of the step's assigned machines it looks at.
int sum_machines(cmStep* step) {
    int n = 0;
    for (int i = 0; i < step->nodeCount(); ++i) n += node_at(step, i)->machineCount();
    return n;
}

// The candidates of every node requirement together, for the log.
String combined_text(const std::vector<BitVector>& candidates, int bits) {
    BitVector all(bits);
    for (const BitVector& v : candidates) all |= v;
    return all.to_string();
}

}  // namespace

// Widens the accumulator's machine lists with machines that become usable only if running steps
// give way. A machine is added when it is in no list yet, lies in the vector map of a requirement,
// passes the start expression, has running steps that the class's preemption rule allows to be
// displaced, and has room under its class limit. As a side effect it rebuilds the host's list of
// preemptable class names. It chooses no victims; schedule_by_preemption does that.
void GangPlacement::resource_by_preemption(cmStep* step, Accumulator* acc) {
    static const char* const fn = "void Gang::resource_by_preemption(cmStep*, Accumulator*)";
    std::vector<String>& classes = host_.start_expr_run_class_list();
    dprintfx(D_FULLDEBUG, "Gang::resource_by_preemption: StartExprRunClassList addr=%p, size=%d\n",
             static_cast<void*>(&classes), static_cast<int>(classes.size()));
    // The list belongs to the host and outlives this call, so names collected for an earlier step
    // have to go before this step's are added.
    classes.clear();
    dprintfx(D_FULLDEBUG, "Gang::: resource_by_preemption after destroy StartExprRunClassList addr=%p, size=%d\n",
             static_cast<void*>(&classes), static_cast<int>(classes.size()));
    dprintfx(D_FULLDEBUG,
             "Gang::resource_by_preemption: at beginning StartExprRunClassList at addr=%p current size=%d\n",
             static_cast<void*>(&classes), static_cast<int>(classes.size()));
    const int nodes = step->nodeCount();
    BitVector marked(host_.bit_map_size());
    for (int i = 0; i < nodes; ++i) {
        dprintfx(D_FULLDEBUG,
                 "Gang::resource_by_preemption: starting number of machines already available %d for node %d\n",
                 static_cast<int>(acc->run_list[static_cast<size_t>(i)].size()), i);
        // One bit vector serves all node requirements: a machine already listed for any of them is
        // passed over for all of them below, so no machine enters a list twice.
        for (Machine_Allocation* a : acc->run_list[static_cast<size_t>(i)]) marked.set(a->machine->index);
        dprintfx(D_FULLDEBUG, "Gang::resource_by_preemption: number of machines already available %d for node %d\n",
                 static_cast<int>(acc->run_list[static_cast<size_t>(i)].size()), i);
    }
    // Null when the step has no class or its class has no rule. The test of running steps below is
    // then skipped, and a machine passes on its map and start expression alone.
    const PreemptClassRec* rule = step->class_rec ? step->class_rec->preempt_class_rule.get() : nullptr;
    // The vector maps before any machine is locked: making one locks every
    // machine in turn.
    std::vector<const BitVector*> maps(static_cast<size_t>(std::max(nodes, 0)));
    for (int i = 0; i < nodes; ++i) maps[static_cast<size_t>(i)] = host_.vector_map(step, i);
    for (cmMachine* m : host_.server_path()) {
        m->lock(fn);
        // The tests below set skip instead of leaving the loop, so that each path reaches the one
        // unlock at the bottom. The order also saves work: the start expression is evaluated only
        // for machines that are new and in some map.
        bool skip = marked.test(m->index);
        bool in_map = false;
        for (int i = 0; i < nodes && !skip && !in_map; ++i)
            if (const BitVector* v = maps[static_cast<size_t>(i)]; v && v->test(m->index)) in_map = true;
        if (!skip && !in_map) skip = true;
        if (!skip)
            dprintfx(D_FULLDEBUG, "Gang::resource_by_preemption before preempt_rec for machine %s index %d\n",
                     m->name().c_str(), m->index);
        if (!skip && !host_.start_expression(step, m)) {
            dprintfx(
                D_NEGOTIATE,
                "\tGang::resource_by_preemption:  Start expression could not be evaluated or evaluated to FALSE\n");
            skip = true;
        }
        if (!skip && rule && rule->size() > 0) {
            // With a rule, a machine qualifies only if at least one of its running steps is of a
            // named class and none blocks it. A machine without running steps is passed over here,
            // since nothing on it could be preempted.
            bool named = false, blocked = false;
            const std::vector<cmStep*> running = gang_steps_on(m);
            for (cmStep* r : running) {
                // A step with a negative MPL can neither name its class nor block the machine. If
                // a machine holds only such steps, named stays false and the machine is skipped.
                if (r->mplId < 0) continue;
                if (rule_names(*rule, step, r)) {
                    named = true;
                    const String name = r->class_rec ? String(r->class_rec->name()) : String();
                    dprintfx(D_FULLDEBUG,
                             "Gang::resource_by_preemption: before insert StartExprRunClassList at addr=%p current "
                             "size=%d for machine %s index %d\n",
                             static_cast<void*>(&classes), static_cast<int>(classes.size()), m->name().c_str(),
                             m->index);
                    // Each class name is kept once, and a new one goes to the front: running steps
                    // of classes A, B and A leave the list as B, A.
                    if (std::find(classes.begin(), classes.end(), name) == classes.end())
                        classes.insert(classes.begin(), name);
                    dprintfx(D_FULLDEBUG,
                             "Gang::resource_by_preemption: after insert StartExprRunClassList at addr=%p current "
                             "size=%d, casted size=%d for machine %s index %d\n",
                             static_cast<void*>(&classes), static_cast<int>(classes.size()),
                             static_cast<int>(classes.size()), m->name().c_str(), m->index);
                    if (dprintf_flag_is_set(D_FULLDEBUG))
                        for (size_t k = 0; k < classes.size(); ++k)
                            dprintfx(D_FULLDEBUG, "Gang::resource_by_preemption: i=%d, size=%d ClassName=%s\n",
                                     static_cast<int>(k), static_cast<int>(classes.size()), classes[k].c_str());
                } else if (step->sharing == Step::NOT_SHARED && r->class_rec != step->class_rec) {
                    // A not-shared step cannot sit beside a step that stays, so one running step
                    // of another class that the rule does not name rules out the whole machine,
                    // even if others on it could be preempted.
                    blocked = true;
                }
            }
            if (running.empty() || !named || blocked) skip = true;
        }
        if (!skip) {
            // Without a run class record for the step's class on this machine there is no class
            // limit to keep, and the test below lets every requirement through.
            RunClassRec* rc = step->class_rec ? m->find_runclass(step->class_rec->name()) : nullptr;
            for (int i = 0; i < nodes; ++i) {
                // Only the node requirements the machine qualifies for.
                const BitVector* v = maps[static_cast<size_t>(i)];
                if (!v || !v->test(m->index)) continue;
                const int tpm = node_at(step, i)->initiatorCount(0);
                // The class limit is tested with the tasks this requirement would add, not just
                // with what runs now. With 3 running and a maximum of 5, 2 tasks per machine pass
                // (3 + 2 = 5), while 3 do not. The victims' own share of the count is not taken
                // off.
                if (!rc || rc->count.getReal() + tpm <= rc->max) {
                    // The allocation carries 1 whatever the tasks per machine are; those go into
                    // the accumulator's task count instead.
                    acc->run_list[static_cast<size_t>(i)].push_back(new_alloc(m, 1));
                    acc->incrementTaskCount(tpm);
                }
            }
        }
        m->unlock(fn);
    }
}

// Runs in four stages: gather candidates into cand, filter them into reduced, pick the disjoint
// sets worth trying, and let schedule_by_preemption search each until one fits. If none does, all
// sets are merged and searched once more. The caller's accumulator is written only on success, so
// after a negative result it still holds the machines it came with. R chooses the source of
// candidates: 0 takes them from resource_by_preemption, any other value from the host's
// fixed-machine operation.
int GangPlacement::schedule_by_preempt_disjset(cmStep* step, Accumulator* acc, Backfill*,
                                               const std::vector<Backfill*>& held, int R) {
    static const char* const fn =
        "int Gang::schedule_by_preempt_disjset(cmStep*, Accumulator*, Backfill*, UiList<Backfill>&, int)";
    const int nodes = step->nodeCount();
    Accumulator cand(acc_size(step)), reduced(acc_size(step));
    // The start-class filter may leave slots in either; they go with them.
    struct SlotsGo {
        Accumulator* a;
        // Runs on each of the returns below. The guards are declared after the accumulators they
        // point to, so they are destroyed first, while those still exist.
        ~SlotsGo() { free_slots(a); }
    } cand_slots{&cand}, reduced_slots{&reduced};
    int sum_max = 0;
    for (int i = 0; i < nodes; ++i) sum_max += node_at(step, i)->maxInstances();
    const bool master = step->class_rec && (step->class_rec->flags & ClassRec::MASTER_NODE_REQUIREMENT);
    for (Accumulator* a : {&cand, &reduced}) {
        // The worker count starts from the sum of the maximum instances, while instances_needed
        // below prefers the minimum. Requirements of 2 to 4 and 1 to 1 machines give 5 workers,
        // but instances_needed of 2 and 1.
        a->workers_needed = sum_max;
        a->masters_needed = 0;
        for (int i = 0; i < nodes; ++i) {
            Node* n = node_at(step, i);
            // A requirement without a positive minimum has to be met at its maximum.
            a->instances_needed[static_cast<size_t>(i)] = n->minInstances() > 0 ? n->minInstances() : n->maxInstances();
            if (master) {
                --a->workers_needed;
                a->masters_needed = 1;
            }
        }
    }
    int min_cpus = 0, min_nodes = 0;
    min_needs(step, min_cpus, min_nodes);
    for (int i = 0; i < nodes; ++i) {
        // Copies, not moves: the stages below add to and clear these lists, and the caller's own
        // must survive a failure.
        copy_list(cand.run_list[static_cast<size_t>(i)], acc->run_list[static_cast<size_t>(i)]);
        copy_list(reduced.run_list[static_cast<size_t>(i)], acc->run_list[static_cast<size_t>(i)]);
    }
    dprintfx(
        D_FULLDEBUG,
        "Gang::schedule_by_preempt_disjset(R=%d): number of machines available before resources by preemption %d\n", R,
        nodes > 0 ? static_cast<int>(cand.run_list[0].size()) : 0);
    if (R == 0)
        resource_by_preemption(step, &cand);
    else
        host_.resource_by_preemption_fixed(step, &cand);
    // One requirement with a candidate is enough to go on; whether every requirement can be met is
    // settled later, per set and MPL.
    bool any = false;
    for (int i = 0; i < nodes; ++i) any = any || !cand.run_list[static_cast<size_t>(i)].empty();
    if (!any) {
        dprintfx(D_FULLDEBUG, "Gang::schedule_by_preempt_disjset(R=%d): no resource after resource_by_preemption\n", R);
        return kNoFit;
    }
    int sum = 0;
    for (int i = 0; i < nodes; ++i) {
        // The copy made above has to go first. Otherwise machines that the check does not accept
        // would still stand in the list and be counted in sum.
        clear_list(reduced.run_list[static_cast<size_t>(i)]);
        host_.chk_start_expression(step, &cand, &reduced, i);
    }
    // Runs after every requirement has been filtered, since it takes the accumulator as a whole,
    // and before the sizes are read, so that sum shows what is left after both filters.
    host_.test_start_expr_rules(step, &reduced);
    for (int i = 0; i < nodes; ++i) {
        const int got = static_cast<int>(reduced.run_list[static_cast<size_t>(i)].size());
        dprintfx(D_FULLDEBUG,
                 "Gang::schedule_by_preempt_disjset(R=%d): number of machines obtained by preempting jobs %d\n", R,
                 got);
        sum += got;
    }
    std::vector<DisjointSet*> sets;
    int sel = -1;
    if (sum > 0) {
        // With R at 1 and a step that is not idle, the host names the sets itself; in all other
        // cases they are selected for the step. A failure of the host's choice gets its own code,
        // which the return below hands to the caller instead of the plain kNoFit.
        if (R == 1 && step->state() != Step::IDLE)
            sel = host_.init_gang_disjset(step, sets) == 0 ? 0 : kNoSetHoldsFirstMachine;
        else
            sel = schedule_disjset_select(step, sets);
    }
    if (sum <= 0 || sel != 0) {
        dprintfx(D_FULLDEBUG, "Gang::schedule_by_preempt_disjset(R=%d): failed to find a set of schedulable machines\n",
                 R);
        return sum <= 0 ? kNoFit : sel;
    }
    int rc = kNoFit;
    DisjointSet* locked = nullptr;
    for (size_t i = 0; i < sets.size(); ++i) {
        DisjointSet* s = sets[i];
        // A set stays locked only while it is being searched. The one that succeeds keeps its lock
        // past the loop, until the result has been taken over.
        s->lock(fn);
        dprintfx(D_FULLDEBUG, "Gang::schedule_by_preempt_disjset(R=%d): set_selected i = %d\n", R, static_cast<int>(i));
        dprintfx(D_FULLDEBUG, "Gang::schedule_by_preempt_disjset(R=%d): min_cpus = %d, final_set->set_cpus = %d\n", R,
                 min_cpus, s->set_cpus);
        dprintfx(D_FULLDEBUG, "Gang::schedule_by_preempt_disjset(R=%d): min_nodes = %d, final_set->set_nodes = %d\n", R,
                 min_nodes, s->set_nodes);
        // A cheap test before the costly search: a set with too few CPUs or machines in total
        // cannot hold the step. rc then keeps its earlier value, which is negative, because a
        // success would have left the loop.
        if (s->set_cpus >= min_cpus && s->set_nodes >= min_nodes)
            rc = schedule_by_preemption(s, s->node_vec, step, &reduced, R);
        if (rc >= 0) {
            locked = s;
            break;
        }
        s->unlock(fn);
    }
    // A step may need machines from several sets at once, which no single set could show. Every
    // set tried above has been unlocked by now, and the pointers in sets are not used again after
    // the merge.
    if (rc < 0) {
        dprintfx(D_FULLDEBUG, "Gang::schedule_by_preempt_disjset(R=%d) merging all disjoint sets\n", R);
        host_.merge_all_disjoint_sets();
        // After the merge the first set of the tree stands for the combined one. It gets the same
        // size test as the others and stays locked whether or not the step fits, so the unlock
        // below covers both outcomes.
        if (DisjointSet* s = host_.disjoint_sets().first()) {
            s->lock(fn);
            locked = s;
            if (s->set_cpus < min_cpus || s->set_nodes < min_nodes)
                dprintfx(D_NEGOTIATE,
                         "Gang::schedule_by_preempt_disjset(R=%d) failed by combined disjoint set due to insufficient "
                         "nodes=%d cpus=%d\n",
                         R, s->set_nodes, s->set_cpus);
            else
                rc = schedule_by_preemption(s, s->node_vec, step, &reduced, R);
        }
    }
    if (locked) locked->unlock(fn);
    if (rc >= 0) {
        dprintfx(D_FULLDEBUG, "Gang::schedule_by_preempt_disjset(R=%d): successful at mpl %d\n", R, reduced.mpl_id);
        // Has to come before the lists are moved below: the operation is handed reduced, and
        // move_list leaves its machine lists empty.
        host_.update_machine_step_preemption(held, step, &reduced);
        acc->mpl_id = reduced.mpl_id;
        acc->preempt_steps = reduced.preempt_steps;
        for (int i = 0; i < nodes; ++i) {
            // The allocations themselves change hands here, so reduced no longer holds them when
            // it goes away; the CPU numbers are plain values and are copied.
            move_list(acc->run_list[static_cast<size_t>(i)], reduced.run_list[static_cast<size_t>(i)]);
            acc->run_list_cpu[static_cast<size_t>(i)] = reduced.run_list_cpu[static_cast<size_t>(i)];
        }
    }
    return rc;
}

// Searches one set, MPL by MPL from 0 upward. At each MPL the preemptable steps are added one at a
// time, in the order the set gives them, and after each addition a slot member is asked whether
// the step fits. The first fit wins. With A and B at MPL 0 and C at MPL 1, the groups tried are
// {A}, {A,B} and {C}. On success reduced_acc gets the machines, CPUs, MPL and victims; on failure
// it is left as it was.
int GangPlacement::schedule_by_preemption(DisjointSet* set, const BitVector& set_vector, cmStep* step,
                                          Accumulator* reduced_acc, int R) {
    const int nodes = step->nodeCount();
    Accumulator pacc(acc_size(step));
    BitVector rsv(host_.bit_map_size());
    dprintfx(D_FULLDEBUG, "Gang::schedule_by_preemption: combined eligible machines %s\n",
             set_vector.to_string().c_str());
    int min_nodes_needed = 0, count = 0;
    for (int k = 0; k < nodes; ++k) {
        pacc.instances_needed[static_cast<size_t>(k)] = reduced_acc->instances_needed[static_cast<size_t>(k)];
        min_nodes_needed += reduced_acc->instances_needed[static_cast<size_t>(k)];
        for (Machine_Allocation* a : reduced_acc->run_list[static_cast<size_t>(k)]) {
            dprintfx(D_FULLDEBUG, "Gang::schedule_by_preemption: machine in reduced_acc list %s\n",
                     a->machine->name().c_str());
            // A machine may be a candidate of several requirements but is counted once, because it
            // serves only one of them in a plain placement.
            if (set_vector.test(a->machine->index) && !rsv.test(a->machine->index)) {
                rsv.set(a->machine->index);
                ++count;
            }
        }
    }
    dprintfx(D_NEGOTIATE, "Gang::schedule_by_preemption: min_nodes_needed=%d reduced_set_bitvec %s\n", min_nodes_needed,
             rsv.to_string().c_str());
    // Plain steps need a distinct machine for each instance: with 2 and 1 instances needed, two
    // common candidates are too few. Blocking and packing steps are let through, as many of their
    // tasks can share a machine.
    if (count < min_nodes_needed && blocking_kind(step) == 0) return kNoFit;
    pacc.masters_needed = reduced_acc->masters_needed;
    pacc.workers_needed = reduced_acc->workers_needed;
    // From here on the number counts tasks, not machines, for blocking and packing steps; their
    // slot members count it down to zero.
    if (blocking_kind(step) != 0) pacc.workers_needed = task_count(step);
    // Must run before preemptable_steps() is read, here and in the loop below: the set's list has
    // to be the one made for this step and for these reduced machines.
    set->set_preemptable_create(step, rsv, 1);
    if (set->preemptable_steps().empty()) {
        dprintfx(D_NEGOTIATE, "Gang::schedule_by_preemption: preemptable_steppath is empty.\n");
        return kNoFit;
    }
    // T[mpl][k]: node k's candidates at the MPL, first those with free CPUs.
    std::map<int, std::vector<BitVector>> T;
    // Rows are made when first asked for, so an MPL without candidates still yields a full row of
    // empty vectors. A std::map keeps references valid when other rows are added, which the loop
    // below needs when it holds on to one.
    auto row = [&](int mpl) -> std::vector<BitVector>& {
        auto it = T.find(mpl);
        if (it == T.end())
            it = T.emplace(mpl, std::vector<BitVector>(static_cast<size_t>(nodes), BitVector(host_.bit_map_size())))
                     .first;
        return it->second;
    };
    for (int k = 0; k < nodes; ++k)
        for (Machine_Allocation* a : reduced_acc->run_list[static_cast<size_t>(k)]) {
            cmMachine* m = a->machine;
            if (!rsv.test(m->index)) continue;
            for (int j = 0; j < m->max_mpl_cnt; ++j) {
                int used = 0;
                bool alone = false;
                cpu_use(m, j, used, alone);
                // One free CPU is enough to be a candidate at this MPL; whether there is room for
                // the step's tasks is tested in the slot members. A machine with 4 CPUs and 3 in
                // use is entered, one with all 4 in use is not, unless a victim on it brings it in
                // later.
                if (used < m->max_smp_tasks) row(j)[static_cast<size_t>(k)].set(m->index);
            }
        }
    int rc = kNoFit;
    // Declared outside the loop because its value after the break is the MPL of the placement.
    int n = 0;
    for (n = 0; n < set->set_max_mpl_cnt; ++n) {
        // Victims are gathered for one MPL at a time. If those of the previous MPL stayed, the
        // slot members would read the wrong MPL, as they take it from the first victim.
        pacc.preempt_steps.clear();
        rc = kNoFit;
        std::vector<BitVector>& t = row(n);
        for (cmStep* v : set->preemptable_steps()) {
            if (v->mplId != n) continue;
            std::vector<cmMachine*> machines = host_.assigned_machines(v);
            dprintfx(
                D_NEGOTIATE,
                "Gang::schedule_by_preemption: looking at preemptable step %s with mpl_id %d running on %d machines\n",
                v->id().c_str(), v->mplId, static_cast<int>(machines.size()));
            for (cmMachine* m : machines) {
                // Machines of the victim outside the reduced set add nothing: the step may not run
                // there, so freeing them does not help.
                if (!rsv.test(m->index)) continue;
                // A victim's machine serves the node requirements it is a
                // candidate of.
                for (int k = 0; k < nodes; ++k)
                    if (find_alloc(reduced_acc->run_list[static_cast<size_t>(k)], m))
                        t[static_cast<size_t>(k)].set(m->index);
            }
            // The victim joins the group before the slot member is asked, which then treats its
            // CPUs as usable. Victims added earlier at this MPL stay in, so the group only grows
            // until the step fits or the MPL has no more.
            pacc.preempt_steps.push_back(v);
            // The preempted state is tested first: such a step goes back to the machines it had,
            // whatever its blocking. A blocking step with a factor of 0 or less matches no branch,
            // so rc stays negative and the search moves on.
            if (step->state() == Step::PREEMPTED)
                rc = schedule_preempt_gang_slot_recursive(step, t, &pacc);
            else if (blocking_kind(step) == 1)
                rc = schedule_preempt_gang_slot_packing(step, t, &pacc, R);
            else if (blocking_kind(step) != 0 && blocking_factor(step) > 0)
                rc = schedule_preempt_gang_slot_blocking(step, t, &pacc, R);
            else if (blocking_kind(step) == 0)
                rc = schedule_preempt_gang_slot(step, t, &pacc, R);
            if (rc >= 0) break;
        }
        if (rc >= 0) break;
    }
    if (rc >= 0) {
        for (int k = 0; k < nodes; ++k) {
            const size_t i = static_cast<size_t>(k);
            // Replaces the candidates in reduced_acc by the machines chosen, so afterwards its
            // lists are a placement and no longer a choice.
            copy_list(reduced_acc->run_list[i], pacc.run_list[i]);
            reduced_acc->run_list_cpu[i] = pacc.run_list_cpu[i];
        }
        reduced_acc->mpl_id = n;
        dprintfx(D_FULLDEBUG, "before insert_last: preempt_acc->preempt_steps.size()=%d\n",
                 static_cast<int>(pacc.preempt_steps.size()));
        reduced_acc->preempt_steps = std::move(pacc.preempt_steps);
        // A vector that was moved from is valid but its contents are unspecified; clearing it
        // makes it surely empty.
        pacc.preempt_steps.clear();
        dprintfx(D_FULLDEBUG, "after insert_last: preempt_acc->preempt_steps.size()=%d\n",
                 static_cast<int>(pacc.preempt_steps.size()));
        dprintfx(D_FULLDEBUG, "after insert_last: reduced_acc->preempt_steps.size()=%d\n",
                 static_cast<int>(reduced_acc->preempt_steps.size()));
    }
    return rc;
}

namespace {

// Tells selection which slot member is asking, since they differ in whether the adapters' marks
// are cleared, whether the host list flag counts, and whether a victim's machine must be one the
// step itself uses.
enum class Member { MAIN, RECURSIVE, BLOCKING, PACKING };

// The frame every member runs first: the machines to try, those of the
// candidate victims first (in victim order), then every other eligible
// machine by index. The victims' resources count as free from here on.
std::vector<cmMachine*> selection(GangPlacementHost& host, cmStep* step, const std::vector<BitVector>& candidates,
                                  Accumulator* pacc, Member member, int hostlist_flag, int mpl) {
    BitVector combined(host.bit_map_size());
    for (const BitVector& v : candidates) combined |= v;
    // The adapters' marks of an earlier placement go (the other members
    // keep them where the cluster's preemption leaves windows held).
    if (member == Member::MAIN || host.preempt_support_type() != 3)
        for (int i = combined.next(-1); i >= 0; i = combined.next(i)) host.clear_preempt_marks(host.machine_at(i), mpl);
    // Opens a new reckoning of consumable resources and has to precede the release calls below,
    // whose give-backs last for one resolution. Each try of a victim group passes here, so
    // give-backs of the previous group do not carry over.
    host.begin_resolution(step);
    BitVector chosen(host.bit_map_size());
    std::vector<cmMachine*> out;
    const std::vector<cmMachine*> run = host.assigned_machines(step);
    // The smaller of the two counts keeps the iterator arithmetic in passes within the vector when
    // fewer machines are assigned than the requirements list.
    const size_t first_n = static_cast<size_t>(std::min<int>(sum_machines(step), static_cast<int>(run.size())));
    // Decides which victim machines are put in front and have resources given back. It restricts
    // only with a flag of 1, and only for the main and packing members: the main one takes the
    // step's host list if it has one, otherwise both take the machines assigned to the step. The
    // last loop, which appends the remaining candidates, does not ask it.
    auto passes = [&](cmMachine* m) {
        if (hostlist_flag != 1 || member == Member::BLOCKING || member == Member::RECURSIVE) return true;
        if (member == Member::MAIN && step->host_list_count() > 0) {
            for (int i = 0; i < step->host_list_count(); ++i) {
                const cmStep::Extra* x = step->extra_if_any();
                if (x && host.find_machine(x->host_list[static_cast<size_t>(i)]) == m) return true;
            }
            return false;
        }
        return std::find(run.begin(), run.begin() + static_cast<long>(first_n), m) !=
               run.begin() + static_cast<long>(first_n);
    };
    auto step_uses = [&](cmMachine* m) {
        for (int i = 0; i < step->nodeCount(); ++i)
            if (node_at(step, i)->usageOf(m)) return true;
        return false;
    };
    for (cmStep* v : pacc->preempt_steps) {
        dprintfx(D_NEGOTIATE,
                 "CONS %s: step:%s at mpl:%d is preemptable by step:%s in Gang::schedule_preempt_gang_slot().\n",
                 __PRETTY_FUNCTION__, v->id().c_str(), mpl, step->id().c_str());
        for (int i = 0; i < v->nodeCount(); ++i)
            for_each_usage(node_at(v, i), [&](cmMachine* m, NodeMachineUsage*) {
                if (!combined.test(m->index) || !passes(m)) return;
                if (member == Member::RECURSIVE && !step_uses(m)) return;
                // Two victims may run on one machine, or one victim may list it under several node
                // requirements; the bit keeps the machine from being tried twice.
                if (!chosen.test(m->index)) {
                    chosen.set(m->index);
                    out.push_back(m);
                    if (member == Member::RECURSIVE)
                        dprintfx(D_NEGOTIATE, "Preemptable step %s and preempted step %s both use machine %s\n",
                                 v->id().c_str(), step->id().c_str(), m->name().c_str());
                }
                // Outside the test above on purpose: a second victim on a machine already chosen
                // holds resources of its own, which have to be counted as free too.
                host.release_preemptable(v, m, mpl);
            });
    }
    dprintfx(D_FULLDEBUG, "Gang::schedule_preempt_gang_slot: machines selected = %d\n", static_cast<int>(out.size()));
    // Machines without a chosen victim follow in index order. They come last so that a step is
    // placed first where this group of victims makes room. An index for which the host has no
    // machine is skipped.
    for (int i = combined.next(-1); i >= 0; i = combined.next(i))
        if (!chosen.test(i))
            if (cmMachine* m = host.machine_at(i)) out.push_back(m);
    dprintfx(D_FULLDEBUG, "Gang::schedule_preempt_gang_slot: machines selected included available ones = %d\n",
             static_cast<int>(out.size()));
    return out;
}

// Blocking and packing: the result with its CPUs, free ones and those of
// candidate victims, lowest numbers first.
// `variant` names the placement in the log.
void copy_counted(Accumulator* work, Accumulator* pacc, int mpl, const char* variant) {
    // Fills only the first requirement's lists, where the blocking and packing members gather
    // everything. Each task takes one CPU, so a machine with 3 tasks whose CPU 1 of 4 is held by a
    // step that stays gives 0, 2 and 3. The CPU list is flat: the task count of each allocation,
    // in list order, tells which entries belong to which machine.
    pacc->mpl_id = mpl;
    clear_list(pacc->run_list[0]);
    pacc->run_list_cpu[0].clear();
    int cnt = 0;
    for (Machine_Allocation* a : work->run_list[0]) {
        dprintfx(D_NEGOTIATE, "Adding machine %s to preempt_acc->run_list.\n", a->machine->name().c_str());
        pacc->run_list[0].push_back(new_alloc(a->machine, a->num_tasks));
        if (a->num_tasks < 1) continue;
        int left = a->num_tasks;
        for (int cpu = 0; cpu < a->machine->max_smp_tasks && left > 0; ++cpu) {
            cmStep* s = a->machine->queryGangMatrixSlot(cpu, mpl);
            // Must draw the same line between usable and busy as classify does, otherwise the CPUs
            // picked here would not match the room the placement was counted with.
            if (s && !victim(pacc->preempt_steps, s)) continue;
            pacc->run_list_cpu[0].push_back(cpu);
            --left;
            ++cnt;
            if (s)
                dprintfx(D_NEGOTIATE, "Adding cpu %d which is used by step %s to preempt_acc->run_list_cpu. cnt=%d.\n",
                         cpu, s->id().c_str(), cnt);
            else
                dprintfx(D_NEGOTIATE, "Adding cpu %d which is free to preempt_acc->run_list_cpu. cnt=%d.\n", cpu, cnt);
        }
    }
    dprintfx(D_NEGOTIATE, "%s: rc=%d, obtained for node=%d with %d machines and %d cpus\n", variant, 0, 0,
             static_cast<int>(pacc->run_list[0].size()), static_cast<int>(pacc->run_list_cpu[0].size()));
}

}  // namespace

// Places a step that is neither blocking nor packing. Each machine is given to at most one node
// requirement, the first one with room for it that passes all tests. The fit is complete when
// every requirement has reached its maximum instances and no master is outstanding. Everything is
// gathered in a work accumulator made for this call, so a failed try leaves the lists in
// preempt_acc alone and the caller can add a victim and ask again.
int GangPlacement::schedule_preempt_gang_slot(cmStep* step, const std::vector<BitVector>& candidates,
                                              Accumulator* preempt_acc, int hostlist_flag) {
    static const char* const fn =
        "int Gang::schedule_preempt_gang_slot(cmStep*, SimpleVector<BitVector*>*, Accumulator*, int)";
    if (preempt_acc->preempt_steps.empty()) return kNoFit;
    // The caller puts only victims of one MPL in the group, so the first one speaks for all; the
    // empty list is turned away above because front() needs an element.
    const int mpl = preempt_acc->preempt_steps.front()->mplId;
    const int nodes = step->nodeCount();
    const std::vector<cmMachine*> machines =
        selection(host_, step, candidates, preempt_acc, Member::MAIN, hostlist_flag, mpl);
    Accumulator work(acc_size(step));
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_FULLDEBUG, "%s: for step %s has with combine_vector %s \n", fn, step->id().c_str(),
                 combined_text(candidates, host_.bit_map_size()).c_str());
    work.masters_needed = preempt_acc->masters_needed;
    work.workers_needed = preempt_acc->workers_needed;
    // Counts the requirements still short of their maximum; those that ask for no machine are
    // taken off at once, as nothing below would ever finish them.
    int to_go = nodes;
    for (int k = 0; k < nodes; ++k)
        if (node_at(step, k)->maxInstances() <= 0) --to_go;
    dprintfx(D_FULLDEBUG,
             "Gang::schedule_preempt_gang_slot: worker_node_needed=%d, master_needed=%d with number of nodes=%d\n",
             work.workers_needed, work.masters_needed, to_go);
    const bool step_alone = alone_usage(step->sharing);
    const bool adapters = step->adapterReqs().size() > 0;
    int rc = kNoFit;
    for (size_t mi = 0; mi < machines.size() && rc == kNoFit; ++mi) {
        cmMachine* m = machines[mi];
        m->lock(fn);
        const CpuClasses c = classify(m, mpl, preempt_acc->preempt_steps, true);
        for (int k = 0; k < nodes; ++k) {
            Node* node = node_at(step, k);
            auto& list = work.run_list[static_cast<size_t>(k)];
            if (static_cast<int>(list.size()) >= node->maxInstances()) continue;
            if (static_cast<size_t>(k) >= candidates.size() || !candidates[static_cast<size_t>(k)].test(m->index))
                continue;
            const int tpm = node->initiatorCount(0);
            // The CPUs must suffice, and neither side may insist on being alone. On 8 CPUs with 4
            // held by a victim, 2 by a sharing step that stays and 2 free, usable is 6 and busy is
            // 2: 6 tasks fit, 7 do not. A not-shared step fails there with any task count, and so
            // does every step if the one that stays is not shared.
            if (static_cast<int>(c.usable.size()) < tpm || tpm + c.busy > m->max_smp_tasks ||
                (c.busy > 0 && step_alone) || c.alone > 0)
                continue;
            // A step without adapter requirements gets INT_MAX, meaning no limit. The consumable
            // resources are asked about only when the adapters have room.
            const int rc_adapter = adapters ? host_.check_adapter_usage(step, m, node, 4, mpl) : INT_MAX;
            if (rc_adapter < 1 || !host_.consumables_fit(step, node, m, mpl)) continue;
            dprintfx(D_FULLDEBUG, "Gang::schedule_preempt_gang_slot: ok at mpl=%d for machine %s\n", mpl,
                     m->name().c_str());
            Machine_Allocation* a = new_alloc(m, 1);
            // Only the first requirement can take a master, and it goes to the head of the list,
            // so masters stand before the workers.
            if (m->has(MACH_MASTER_NODE_EXCLUSIVE) && k == 0) {
                list.push_front(a);
                --work.masters_needed;
            } else {
                list.push_back(a);
                --work.workers_needed;
            }
            auto& cpus = work.run_list_cpu[static_cast<size_t>(k)];
            cpus.insert(cpus.end(), c.usable.begin(), c.usable.begin() + tpm);
            // Reached once per requirement, because a full list is passed over at the top of the
            // loop; to_go therefore drops by one for each.
            if (static_cast<int>(list.size()) >= node->maxInstances()) --to_go;
            dprintfx(D_FULLDEBUG,
                     "Gang::schedule_preempt_gang_slot: nodes_to_go %d, node accumulated %d maxInstances %d\n", to_go,
                     static_cast<int>(list.size()), node->maxInstances());
            if (work.masters_needed <= 0 && to_go == 0) rc = 0;
            // Leaves only the loop over requirements, so the machine serves no second one and the
            // unlock below still runs.
            break;
        }
        m->unlock(fn);
    }
    if (rc == kNoFit && work.masters_needed == 0)
        dprintfx(D_FULLDEBUG, "Gang::schedule_preempt_gang_slot: rc = %d, try to schedule minimum\n", rc);
    if (rc == 0)
        for (int k = 0; k < nodes; ++k) {
            const size_t i = static_cast<size_t>(k);
            clear_list(preempt_acc->run_list[i]);
            // New allocations are made for the result, because those in work belong to this call.
            for (Machine_Allocation* a : work.run_list[i]) preempt_acc->run_list[i].push_back(new_alloc(a->machine, 1));
            preempt_acc->run_list_cpu[i] = work.run_list_cpu[i];
            dprintfx(D_FULLDEBUG,
                     "Gang::schedule_preempt_gang_slot: rc=%d, obtained for node=%d with %d machines and %d cpus\n", rc,
                     k, static_cast<int>(preempt_acc->run_list[i].size()),
                     static_cast<int>(preempt_acc->run_list_cpu[i].size()));
        }
    return rc;
}

// Puts a preempted step back on machines it already has in its usage lists. It differs from the
// main member in its target, which is the number of machines each requirement has now and not the
// maximum instances, and in the room it asks for, which follows the instances the step had on each
// machine.
int GangPlacement::schedule_preempt_gang_slot_recursive(cmStep* step, const std::vector<BitVector>& candidates,
                                                        Accumulator* preempt_acc) {
    static const char* const fn =
        "int Gang::schedule_preempt_gang_slot_recursive(cmStep*, SimpleVector<BitVector*>*, Accumulator*)";
    if (preempt_acc->preempt_steps.empty()) return kNoFit;
    const int mpl = preempt_acc->preempt_steps.front()->mplId;
    const int nodes = step->nodeCount();
    const std::vector<cmMachine*> machines = selection(host_, step, candidates, preempt_acc, Member::RECURSIVE, 0, mpl);
    Accumulator work(acc_size(step));
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_FULLDEBUG, "Gang::schedule_preempt_gang_slot_recursive: Step %s has  combine_vector %s \n",
                 step->id().c_str(), combined_text(candidates, host_.bit_map_size()).c_str());
    work.masters_needed = preempt_acc->masters_needed;
    work.workers_needed = preempt_acc->workers_needed;
    int to_go = nodes;
    for (int k = 0; k < nodes; ++k)
        if (node_at(step, k)->machineCount() <= 0) --to_go;
    const bool step_alone = alone_usage(step->sharing);
    const bool adapters = step->adapterReqs().size() > 0;
    int rc = kNoFit;
    for (size_t mi = 0; mi < machines.size() && rc == kNoFit; ++mi) {
        cmMachine* m = machines[mi];
        m->lock(fn);
        const CpuClasses c = classify(m, mpl, preempt_acc->preempt_steps, true);
        for (int k = 0; k < nodes; ++k) {
            Node* node = node_at(step, k);
            auto& list = work.run_list[static_cast<size_t>(k)];
            if (static_cast<int>(list.size()) >= node->machineCount()) continue;
            if (static_cast<size_t>(k) >= candidates.size() || !candidates[static_cast<size_t>(k)].test(m->index))
                continue;
            NodeMachineUsage* usage = node->usageOf(m);
            // A machine the step has no usage on cannot take back any part of it, even if it is
            // free and a candidate.
            if (!usage) continue;
            const int tpm = node->initiatorCount(0);
            // The usage says how many instances ran there: 2 tasks per instance and 3 instances
            // need 6 CPUs. A count of 0 is taken as 1, so the need does not vanish.
            const int needs = tpm * std::max(1, usage->instances());
            // A machine that cannot hold what the step had there is left.
            if (static_cast<int>(c.usable.size()) < needs || needs + c.busy > m->max_smp_tasks ||
                (c.busy > 0 && step_alone) || c.alone > 0)
                break;
            const int rc_adapter = adapters ? host_.check_adapter_usage(step, m, node, 4, mpl) : 1;
            if (rc_adapter < 1 || !host_.consumables_fit(step, node, m, mpl)) continue;
            dprintfx(D_NEGOTIATE,
                     "Gang::schedule_preempt_gang_slot_recursive: OK for Step %s, node[%d], tasks %d at mpl=%d on "
                     "machine %s\n",
                     step->id().c_str(), k, needs, mpl, m->name().c_str());
            // Blocking steps record their tasks in the allocation, plain ones a 1 for the machine;
            // the copy at the end keeps this number.
            Machine_Allocation* a = new_alloc(m, blocking_kind(step) != 0 ? needs : 1);
            if (m->has(MACH_MASTER_NODE_EXCLUSIVE) && k == 0) {
                list.push_front(a);
                --work.masters_needed;
            } else {
                list.push_back(a);
                --work.workers_needed;
            }
            auto& cpus = work.run_list_cpu[static_cast<size_t>(k)];
            cpus.insert(cpus.end(), c.usable.begin(),
                        c.usable.begin() + std::min<int>(tpm, static_cast<int>(c.usable.size())));
            if (static_cast<int>(list.size()) >= node->machineCount()) --to_go;
            dprintfx(
                D_FULLDEBUG,
                "Gang::schedule_preempt_gang_slot_recursive: nodes_to_go %d, node accumulated %d machineCount %d\n",
                to_go, static_cast<int>(list.size()), node->machineCount());
            if (work.masters_needed <= 0 && to_go == 0) rc = 0;
            break;
        }
        m->unlock(fn);
    }
    if (rc == 0)
        for (int k = 0; k < nodes; ++k) {
            const size_t i = static_cast<size_t>(k);
            clear_list(preempt_acc->run_list[i]);
            for (Machine_Allocation* a : work.run_list[i])
                preempt_acc->run_list[i].push_back(new_alloc(a->machine, a->num_tasks));
            preempt_acc->run_list_cpu[i] = work.run_list_cpu[i];
        }
    return rc;
}

// Deals the tasks out in blocks, in rounds over the machines, each getting at most one full block
// a round, plus the remainder where that fits. With 12 tasks, a factor of 4 and two free machines
// of 8 CPUs, the first round gives 4 and 4 and the second gives the first machine 4 more, so they
// end with 8 and 4. Only the first node requirement is looked at. Either all tasks are placed or
// preempt_acc is left unchanged.
int GangPlacement::schedule_preempt_gang_slot_blocking(cmStep* step, const std::vector<BitVector>& candidates,
                                                       Accumulator* preempt_acc, int) {
    static const char* const fn =
        "int Gang::schedule_preempt_gang_slot_blocking(cmStep*, SimpleVector<BitVector*>*, Accumulator*, int)";
    if (preempt_acc->preempt_steps.empty()) return kNoFit;
    const int mpl = preempt_acc->preempt_steps.front()->mplId;
    const std::vector<cmMachine*> machines = selection(host_, step, candidates, preempt_acc, Member::BLOCKING, 0, mpl);
    Accumulator work(acc_size(step));
    if (dprintf_flag_is_set(D_NEGOTIATE))
        dprintfx(D_NEGOTIATE, "Gang::schedule_preempt_gang_slot_blocking: for step %s has with combine_vector %s \n",
                 step->id().c_str(), combined_text(candidates, host_.bit_map_size()).c_str());
    work.masters_needed = preempt_acc->masters_needed;
    work.workers_needed = preempt_acc->workers_needed;
    dprintfx(D_NEGOTIATE,
             "Gang::schedule_preempt_gang_slot_blocking: worker_node_needed=%d, master_needed=%d with number of "
             "nodes=%d\n",
             work.workers_needed, work.masters_needed, step->nodeCount());
    Node* node = node_at(step, 0);
    const int tpm = node->initiatorCount(0);
    const int tasks = task_count(step);
    // At least 1, so that the remainder below does not divide by zero.
    int factor = std::max(1, blocking_factor(step));
    // The tasks left over when all full blocks are dealt: 10 tasks with a factor of 4 leave 2.
    // They are handed out once, as a unit, and set to 0 after that.
    int remainder = tasks % factor;
    const bool step_alone = alone_usage(step->sharing);
    const bool adapters = step->adapterReqs().size() > 0;
    auto& run = work.run_list[0];
    while (work.workers_needed >= 1) {
        int progress = 0;
        for (cmMachine* m : machines) {
            m->lock(fn);
            const CpuClasses c = classify(m, mpl, preempt_acc->preempt_steps, false);
            if (c.busy + tpm > m->max_smp_tasks || (c.busy > 0 && step_alone) || c.alone > 0) {
                dprintfx(D_NEGOTIATE,
                         "Machine %s cannot be used. job_cnt = %d smp_cnt = %d, alone = %d, initiatorCount = %d \n",
                         m->name().c_str(), c.busy, static_cast<int>(c.usable.size()), c.alone, tpm);
                m->unlock(fn);
                continue;
            }
            int rc_adapter = adapters ? host_.check_adapter_usage(step, m, node, 4, mpl) : INT_MAX;
            // The null machine asks about the cluster's own resources. They have to cover the
            // whole step and not just the next block; if they fall short, every machine gets 0 and
            // the placement fails.
            const int cluster_count = host_.consumable_tasks(step, node, nullptr, 0);
            int resolved = cluster_count < tasks ? 0 : host_.consumable_tasks(step, node, m, mpl);
            int busy = c.busy;
            Machine_Allocation* found = find_alloc(run, m);
            // Tasks given to this machine in an earlier round stand only in work, not in the gang
            // matrix, so they are taken off each limit by hand. With 8 CPUs, 2 busy and 4 tasks
            // from before, room for 2 remains. INT_MAX means no limit and is left as it is.
            if (found) {
                busy += found->num_tasks;
                if (rc_adapter != INT_MAX) rc_adapter -= found->num_tasks;
                if (resolved != INT_MAX) resolved -= found->num_tasks;
            }
            int free_slots = std::min({m->max_smp_tasks - busy, rc_adapter, resolved});
            dprintfx(D_NEGOTIATE,
                     "Gang::schedule_preempt_gang_slot_blocking:  max_smp_tasks = %d, rc_adapter = %d, numResolved = "
                     "%d, free_gang_slots = %d\n",
                     m->max_smp_tasks, rc_adapter, resolved, free_slots);
            if (free_slots <= 0) {
                dprintfx(D_NEGOTIATE, "Gang::schedule_preempt_gang_slot_blocking: no free slots on machine %s.\n",
                         m->name().c_str());
                m->unlock(fn);
                continue;
            }
            // The last block shrinks to what is still needed. Tasks are outstanding whenever this
            // line is reached, so block is at least 1 and the modulo below is defined.
            const int block = std::min(factor, work.workers_needed);
            dprintfx(D_NEGOTIATE,
                     "Gang::schedule_preempt_gang_slot_blocking: remainder = %d, work_acc->workers_needed = %d, "
                     "blocking_factor = %d\n",
                     remainder, work.workers_needed, block);
            int assign = 0;
            // The remainder goes where it fills space that full blocks would leave over. With 10
            // tasks, a factor of 4 and 6 free slots, 6 % 4 = 2 holds the remainder of 2; the 4
            // slots left then take a full block, so the machine gets 6 tasks and 4 are still
            // needed.
            if (remainder != 0 && remainder <= free_slots % block) {
                work.workers_needed -= remainder;
                assign = remainder;
                free_slots -= remainder;
                dprintfx(D_NEGOTIATE,
                         "schedule_preempt_gang_slot_blocking : Assigning remainder block of %d tasks to machine %s, "
                         "index = "
                         "%d, mpl = %d\n",
                         remainder, m->name().c_str(), m->index, mpl);
                remainder = 0;
            }
            if (block <= free_slots && block <= work.workers_needed) {
                assign += block;
                work.workers_needed -= block;
            }
            if (assign > 0) {
                ++progress;
                if (found) {
                    found->num_tasks += assign;
                    dprintfx(D_NEGOTIATE,
                             "Gang::schedule_preempt_gang_slot_blocking: Subsequent block assignment of %d tasks of "
                             "Step %s to machine %s at mpl = %d\n",
                             assign, step->id().c_str(), m->name().c_str(), mpl);
                } else {
                    run.push_back(new_alloc(m, assign));
                    dprintfx(D_NEGOTIATE,
                             "Gang::schedule_preempt_gang_slot_blocking: First block assignment of %d tasks of Step %s "
                             "to machine %s at mpl = %d\n",
                             assign, step->id().c_str(), m->name().c_str(), mpl);
                }
            }
            m->unlock(fn);
            factor = block;
            // Comes after the unlock, so leaving here does not keep the machine locked.
            if (work.workers_needed == 0) break;
        }
        // A whole round without an assignment means that no later round could do better; without
        // this test the loop would not end.
        if (progress == 0) break;
    }
    if (work.workers_needed != 0) return kNoFit;
    copy_counted(&work, preempt_acc, mpl, "Gang::schedule_preempt_gang_slot_blocking");
    return 0;
}

// Fills each machine as far as it goes before moving to the next, in a single pass over the list
// from selection, so victims' machines are used up first. With 10 tasks and room for 4 and then 8,
// the machines get 4 and 6. Like the blocking member it gathers all allocations under the first
// requirement and reports success only if every task has found a place.
int GangPlacement::schedule_preempt_gang_slot_packing(cmStep* step, const std::vector<BitVector>& candidates,
                                                      Accumulator* preempt_acc, int hostlist_flag) {
    static const char* const fn =
        "int Gang::schedule_preempt_gang_slot_packing(cmStep*, SimpleVector<BitVector*>*, Accumulator*, int)";
    if (preempt_acc->preempt_steps.empty()) return kNoFit;
    const int mpl = preempt_acc->preempt_steps.front()->mplId;
    const int nodes = step->nodeCount();
    const std::vector<cmMachine*> machines =
        selection(host_, step, candidates, preempt_acc, Member::PACKING, hostlist_flag, mpl);
    Accumulator work(acc_size(step));
    if (dprintf_flag_is_set(D_NEGOTIATE))
        dprintfx(D_NEGOTIATE, "Gang::schedule_preempt_gang_slot_packing: for step %s has with combine_vector %s \n",
                 step->id().c_str(), combined_text(candidates, host_.bit_map_size()).c_str());
    work.masters_needed = preempt_acc->masters_needed;
    work.workers_needed = preempt_acc->workers_needed;
    dprintfx(D_NEGOTIATE,
             "Gang::schedule_preempt_gang_slot_packing: worker_node_needed=%d, master_needed=%d with number of "
             "nodes=%d\n",
             work.workers_needed, work.masters_needed, nodes);
    const bool step_alone = alone_usage(step->sharing);
    const bool adapters = step->adapterReqs().size() > 0;
    auto& run = work.run_list[0];
    for (cmMachine* m : machines) {
        m->lock(fn);
        const CpuClasses c = classify(m, mpl, preempt_acc->preempt_steps, true);
        // Once nothing is outstanding the remaining machines are only locked, classified and
        // unlocked; no tasks are added to them.
        for (int k = 0; k < nodes && work.workers_needed > 0; ++k) {
            Node* node = node_at(step, k);
            if (static_cast<int>(work.run_list[static_cast<size_t>(k)].size()) >= node->maxInstances()) continue;
            if (static_cast<size_t>(k) >= candidates.size() || !candidates[static_cast<size_t>(k)].test(m->index))
                continue;
            const int tpm = node->initiatorCount(0);
            if (static_cast<int>(c.usable.size()) < tpm || tpm + c.busy > m->max_smp_tasks ||
                (c.busy > 0 && step_alone) || c.alone > 0)
                continue;
            const int rc_adapter = adapters ? host_.check_adapter_usage(step, m, node, 4, mpl) : INT_MAX;
            // If the cluster's own resources allow no task, the count stays at 0 or below, the
            // machine is not asked, and nothing is assigned.
            int resolved = host_.consumable_tasks(step, node, nullptr, 0);
            if (resolved > 0) resolved = host_.consumable_tasks(step, node, m, mpl);
            Machine_Allocation* found = find_alloc(run, m);
            // Starts from the CPUs not held by steps that stay, less what an earlier requirement
            // already put on this machine, and is then cut to the tightest limit. With 16 CPUs, 4
            // busy, no adapter limit, resources for 10 and 7 tasks outstanding, 12 becomes 7.
            // Since the outstanding tasks are one of the limits, workers_needed ends at exactly 0
            // and does not drop below it.
            int count = m->max_smp_tasks - c.busy - (found ? found->num_tasks : 0);
            count = std::min({count, rc_adapter, resolved, work.workers_needed});
            dprintfx(D_NEGOTIATE,
                     "Gang::schedule_preempt_gang_slot_packing: found = %d, max_smp_tasks = %d, rc_adapter = %d, "
                     "numResolved = %d\n",
                     found ? found->num_tasks : 0, m->max_smp_tasks, rc_adapter, resolved);
            if (count > 0 && work.workers_needed > 0) {
                work.workers_needed -= count;
                dprintfx(D_NEGOTIATE, "Gang::schedule_preempt_gang_slot_packing: work_acc->workers_needed = %d\n",
                         work.workers_needed);
                if (found) {
                    found->num_tasks += count;
                    dprintfx(D_NEGOTIATE,
                             "Gang::schedule_preempt_gang_slot_packing: Subsequent assignment of %d tasks of Step %s "
                             "to machine %s at mpl = %d\n",
                             count, step->id().c_str(), m->name().c_str(), mpl);
                } else {
                    run.push_back(new_alloc(m, count));
                    dprintfx(D_NEGOTIATE,
                             "Gang::schedule_preempt_gang_slot_packing: First assignment of %d tasks of Step %s to "
                             "machine %s at mpl = %d\n",
                             count, step->id().c_str(), m->name().c_str(), mpl);
                }
            }
        }
        m->unlock(fn);
    }
    if (work.workers_needed != 0) return kNoFit;
    copy_counted(&work, preempt_acc, mpl, "Gang::schedule_preempt_gang_slot_packing");
    return 0;
}
