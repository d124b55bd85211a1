// Placing a step now: the step's vector map (which machines suit each node
// at all), the node placement strategies that pick machines for every node
// with the machine and resource tests, and the placement of a whole step
// (the limits on the step first, then a strategy). Nothing is committed
// here: the caller commits the accumulator it gets (assign_step).
#include <climits>
#include <memory>

#include "ClassRec.h"
#include "UserRec.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "scheduler/FitTests.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "thread/Clock.h"
#include "util/Debug.h"
#include "util/ExprContexts.h"
#include "util/Job.h"
#include "util/Node.h"
#include "util/StepVars.h"

namespace {

int virt(const ResourceAmount<int>& a) {
    const VirtualWindow w = VirtualWindow::current();
    return a.getVirtual(w.cur, w.last);
}

int saturating_mul(int a, int b) {
    const long long p = static_cast<long long>(a) * b;
    return p > INT_MAX ? INT_MAX : static_cast<int>(p);
}

// The machines of the server path, in machine-priority order.
std::vector<cmMachine*> server_path() {
    std::vector<cmMachine*> out;
    cm* d = cm::thecm;
    if (!d) return out;
    BT_Path::Stack p(0, 5);
    for (void* e = d->serverpath.cursor().locate_first(p); e; e = d->serverpath.cursor().locate_next(p))
        out.push_back(static_cast<cmMachine*>(e));
    return out;
}

// Each machine of the map that passes the machine tests, with its free
// task slots, given to `take` under the machine's lock: in server-path
// order, first the machines without virtually preempted steps, then those
// with. `strategy` names the placement in the log, `fn` the lock's holder.
template <typename Take>
void for_each_open_machine(Scheduler& core, cmStep* step, Node* node, Backfill* map, const char* strategy,
                           const char* fn, Take take) {
    const std::vector<cmMachine*> machines = server_path();
    for (int pass = 0; pass < 2; ++pass) {
        for (cmMachine* m : machines) {
            if ((pass == 0) != (m->virtuallyPreemptedStepCount != 0)) continue;
            if (!map || !map->test(0, m->index)) continue;
            m->lock(fn);
            if (core.check_machine(step, m) == 0) {
                Machine_Allocation alloc;
                alloc.machine = m;
                // The count is of tasks; a node instance takes its tasks per
                // instance, and the map caps what the machine may hold.
                const int per = node->initiatorCount(0) > 0 ? node->initiatorCount(0) : 1;
                int slots = core.get_free_machine_slots(step, node, &alloc) / per;
                if (static_cast<size_t>(m->index) < step->max_machine_tasks.size() &&
                    step->max_machine_tasks[static_cast<size_t>(m->index)] < slots)
                    slots = step->max_machine_tasks[static_cast<size_t>(m->index)];
                dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: %s: Machine %s [%d] has %d free task slots\n", strategy,
                         m->name().c_str(), m->index, slots);
                take(m, slots);
            }
            m->unlock(fn);
        }
    }
}

bool master_required(cmStep* s) {
    return s->class_rec && (s->class_rec->flags & ClassRec::MASTER_NODE_REQUIREMENT);
}

// The step's preferences (its first node's), parsed once per strategy.
struct Preferences {
    std::unique_ptr<ParsedExpr> expr;
    explicit Preferences(cmStep* s) {
        Node* n = s->nodeCount() > 0 ? s->nodes()[0] : nullptr;
        if (!n || n->preferences().empty()) return;
        RecordRef<WqCluster> c = WqConfigRecords::cluster();
        expr = std::make_unique<ParsedExpr>("PREFERENCES", n->preferences().c_str(),
                                            c ? c->macros() : std::shared_ptr<const ExprMacros>());
    }
    bool any() const { return expr != nullptr; }
    bool hold(cmStep* s, cmMachine* m) const {
        int v = 0;
        if (!expr->expr || evaluate_bool(expr->expr, &v, m, s, s->job()) < 0) {
            dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", s->id().c_str());
            return false;
        }
        return v != 0;
    }
};

}  // namespace

// ---- the vector map -----------------------------------------------------------------

namespace {

// The map handed to a placement: a copy of the one the step keeps, or
// (`with_bits` false) one of no machine.
std::unique_ptr<Backfill> copy_of_kept(cmStep* step, int bits, bool with_bits = true) {
    const int nodes = step->nodeCount();
    auto map = std::make_unique<Backfill>(nodes, bits);
    map->step = step;
    map->user = step->user_rec;
    map->group = step->group_rec;
    map->class_rec = step->class_rec;
    map->schedd = step->schedd_machine;
    const cmStep::Extra* x = with_bits ? step->extra_if_any() : nullptr;
    for (int j = 0; x && j < nodes && static_cast<size_t>(j) < x->node_maps.size(); ++j)
        if (x->node_maps[static_cast<size_t>(j)]) *map->node_map(j) = *x->node_maps[static_cast<size_t>(j)];
    return map;
}

void clear_machine_bits(cmStep::Extra& x, int index) {
    for (auto& b : x.node_maps)
        if (b) b->clear(index);
}

}  // namespace

std::unique_ptr<Backfill> Scheduler::create_vector_map(cmStep* step) {
    const char* id = step->id().c_str();
    dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: Create_vector_map is called for step %s\n", id);
    const int nodes = step->nodeCount();
    const int machines = cmModel::current().next_machine_number();
    const int now = static_cast<int>(Clock::now());
    cmStep::Extra& x = step->extra();

    // The cluster-wide task limit, read anew each time: no machine is
    // looked at when the step's tasks cannot fit under its user's, group's
    // and class's limits.
    long long min_tasks = 0;
    for (int i = 0; i < nodes; ++i)
        min_tasks += static_cast<long long>(step->nodes()[i]->minInstances()) * step->nodes()[i]->initiatorCount(0);
    int max_cluster = INT_MAX;
    auto lower = [&max_cluster](int limit) {
        if (limit >= 0 && limit < max_cluster) max_cluster = limit;
    };
    if (step->user_rec) lower(step->user_rec->max_total_tasks);
    if (step->group_rec) lower(step->group_rec->max_total_tasks);
    if (step->class_rec) lower(step->class_rec->max_total_tasks);
    if ((step->user_rec && step->user_rec->max_running == 0) ||
        (step->group_rec && step->group_rec->max_running == 0) || (step->class_rec && step->class_rec->maxjobs == 0))
        max_cluster = 0;
    step->max_cluster_tasks = max_cluster;
    dprintfx(D_NEGOTIATE | D_RESERVATION,
             "AR: Create_vector_map: step %s: min_tasks=%lld cm_step->max_cluster_tasks=%d\n", id, min_tasks,
             max_cluster);
    if (max_cluster < min_tasks) {
        dprintfx(D_NEGOTIATE | D_RESERVATION,
                 "AR: Create_vector_map: step %s: cm_step->max_cluster_tasks<min_tasks, vector_map will not be "
                 "created.\n",
                 id);
        // The limits change by themselves: the kept map stays for when
        // they allow the step again.
        return copy_of_kept(step, number_of_bits_, false);
    }

    // The step keeps its map: it is rebuilt whole when it has none yet, has
    // fewer node sets than nodes, was modified, or the machine table
    // outgrew its width; else only the machines changed since it was made
    // (and new ones) are looked at again, and with nothing changed at all
    // it stands as it is.
    bool whole = x.node_maps.size() < static_cast<size_t>(nodes);
    for (size_t j = 0; !whole && j < static_cast<size_t>(nodes); ++j) whole = !x.node_maps[j];
    if (!whole && x.node_maps.size() != static_cast<size_t>(nodes) && nodes > 0) {
        dprintfx(D_FULLDEBUG, "Step previously had %d Node objects, reallocating step_vector with %d entries\n",
                 static_cast<int>(x.node_maps.size()), nodes);
        whole = true;
    }
    if (!whole && x.recreate_step_vector > 0) {
        dprintfx(D_FULLDEBUG, "create_vector_map: recreate_step_vector = %d\n", x.recreate_step_vector);
        whole = true;
    }
    if (!whole && x.vector_map_machines >= machines && domain_changed_time_ < step->vector_map_stamp)
        return copy_of_kept(step, number_of_bits_);
    if (!whole && x.vector_map_machines < machines && number_of_bits_ < machines) whole = true;
    if (whole) {
        dprintfx(D_FULLDEBUG, "create_vector_map: server path count:%d; MachineNumber:%d; NumberOfBits %d\n",
                 cm::thecm ? cm::thecm->serverpath.count() : 0, machines, number_of_bits_);
        while (machines >= number_of_bits_) number_of_bits_ += 32;
        x.node_maps.clear();
        for (int j = 0; j < nodes; ++j) x.node_maps.push_back(std::make_unique<BitArray>(number_of_bits_));
        step->max_machine_tasks.assign(static_cast<size_t>(number_of_bits_), 0);
    } else if (step->max_machine_tasks.size() < static_cast<size_t>(number_of_bits_)) {
        step->max_machine_tasks.resize(static_cast<size_t>(number_of_bits_), 0);
    }
    const int previous_machines = whole ? 0 : x.vector_map_machines;
    const int built = step->vector_map_stamp;
    x.vector_map_machines = machines;
    if (step->adapterReqs().size() > 0)
        dprintfx(D_NEGOTIATE, "Step %s has adapter req't; count is %d\n", id, step->adapterReqs().size());

    // REQUIREMENTS is the step's (its first node's), parsed once and
    // evaluated at most once per machine.
    Node* first = nodes > 0 ? step->nodes()[0] : nullptr;
    RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
    const ParsedExpr req("REQUIREMENTS", first ? first->requirements().c_str() : "",
                         cluster ? cluster->macros() : std::shared_ptr<const ExprMacros>());
    const bool interactive = step->job() && step->job()->isInteractive();
    const char* fn = "void Scheduler::create_vector_map(cmStep*)";
    bool undecided = false;
    for (cmMachine* m : server_path()) {
        m->lock(fn);
        do {
            // Unchanged since the map was made (and known to it then).
            if (!whole && m->change_time < built && m->index < previous_machines) break;
            clear_machine_bits(x, m->index);
            RunClassRec* run = step->class_rec ? m->find_runclass(step->class_rec->name()) : nullptr;
            if (!run) break;
            const String& mode = m->machine_mode();
            if ((interactive && mode == "batch") || (!interactive && mode == "interactive")) break;
            const int starters = m->max_starters() < 0 ? INT_MAX : m->max_starters();
            const int machine_tasks = starters < run->max ? starters : run->max;
            int decided = -2;  // REQUIREMENTS not yet evaluated here
            int rset_tasks = 0, adapter_tasks = 0;
            for (int j = 0; j < nodes; ++j) {
                Node* node = step->nodes()[j];
                if (node->initiatorCount(0) > machine_tasks) continue;
                Machine_Allocation probe;
                probe.machine = m;
                rset_tasks = check_rset_usage(step, node, &probe, 1);
                if (rset_tasks == 0) continue;
                adapter_tasks = rset_tasks;
                if (step->adapterReqs().size() > 0) {
                    adapter_tasks = check_adapter_usage(step, m, node, 1, 2);
                    if (adapter_tasks == 0) continue;
                }
                rset_tasks = saturating_mul(rset_tasks, node->initiatorCount(0));
                adapter_tasks = saturating_mul(adapter_tasks, node->initiatorCount(0));
                if (decided == -2) {
                    if (req.too_long) {
                        decided = 0;
                    } else {
                        int v = 1;
                        if (!req.expr || evaluate_bool(req.expr, &v, m, step, step->job()) < 0) {
                            dprintfx(D_NEGOTIATE, "\tRequirements cannot yet be determined for step %s\n", id);
                            v = -1;
                        }
                        decided = v < 0 ? -1 : (v ? 1 : 0);
                    }
                }
                if (decided == -1) {
                    undecided = true;
                    break;
                }
                if (decided == 1) x.node_maps[static_cast<size_t>(j)]->set(m->index);
            }
            int tasks = rset_tasks < adapter_tasks ? rset_tasks : adapter_tasks;
            if (tasks > machine_tasks) tasks = machine_tasks;
            if (m->index >= 0 && static_cast<size_t>(m->index) < step->max_machine_tasks.size())
                step->max_machine_tasks[static_cast<size_t>(m->index)] = tasks;
        } while (false);
        m->unlock(fn);
    }
    // A requirement not yet decided keeps the map stale: every machine is
    // looked at again next time.
    step->vector_map_stamp = undecided ? 0 : now;
    if (x.recreate_step_vector > 0) {
        x.recreate_step_vector = 0;
        dprintfx(D_NEGOTIATE, "Resetting recreate_step_vector to 0\n");
    }
    std::unique_ptr<Backfill> map = copy_of_kept(step, number_of_bits_);
    for (int j = 0; j < nodes; ++j)
        dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: Step %s vector[%d]: %s\n", id, j,
                 map->node_map(j)->to_string().c_str());
    return map;
}

std::unique_ptr<Backfill> Scheduler::step_init(cmStep* step) {
    cm* d = cm::thecm;
    if (!d) return create_vector_map(step);
    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in Scheduler::step_init\n");
    d->serverpath_lock.p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in Scheduler::step_init\n");
    std::unique_ptr<Backfill> map = create_vector_map(step);
    d->serverpath_lock.v();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in Scheduler::step_init\n");
    return map;
}

// ---- the node placement strategies -------------------------------------------------------

int Scheduler::minimum_nodes(cmStep* step, Accumulator* acc) {
    for (int j = 0; j < step->nodeCount(); ++j)
        if (static_cast<int>(acc->run_list[static_cast<size_t>(j)].size()) < step->nodes()[j]->minInstances())
            return -1;
    return 0;
}

int Scheduler::preference_nodes(cmStep* step, Accumulator* acc) {
    const int nodes = step->nodeCount();
    auto move = [&](int n, int limit) {
        auto& run = acc->run_list[static_cast<size_t>(n)];
        auto& reserve = acc->non_pref_list[static_cast<size_t>(n)];
        while (static_cast<int>(run.size()) < limit && !reserve.empty()) {
            Machine_Allocation* a = reserve.front();
            reserve.pop_front();
            run.push_back(a);
            acc->incrementTaskCount(step->nodes()[n]->initiatorCount(0));
            // The machine waits no longer for a later node.
            for (int k = n + 1; k < nodes; ++k) {
                auto& later = acc->non_pref_list[static_cast<size_t>(k)];
                for (auto it = later.begin(); it != later.end(); ++it) {
                    if ((*it)->machine != a->machine) continue;
                    delete *it;
                    later.erase(it);
                    break;
                }
            }
        }
    };
    for (int n = 0; n < nodes; ++n) {
        move(n, step->nodes()[n]->minInstances());
        if (static_cast<int>(acc->run_list[static_cast<size_t>(n)].size()) < step->nodes()[n]->minInstances())
            return -1;
    }
    for (int n = 0; n < nodes; ++n) move(n, step->nodes()[n]->maxInstances());
    return 0;
}

int Scheduler::schedule_by_nodes(cmStep* step, Accumulator* acc, Backfill* map) {
    const char* id = step->id().c_str();
    const int nodes = step->nodeCount();
    int workers = 0;
    for (int j = 0; j < nodes; ++j) workers += step->nodes()[j]->maxInstances();
    acc->masters_needed = master_required(step) ? 1 : 0;
    acc->workers_needed = workers - acc->masters_needed;
    int nodes_to_go = nodes;
    const Preferences prefs(step);
    const char* fn = "int Scheduler::schedule_by_nodes(cmStep*, Accumulator*, Backfill*)";
    const std::vector<cmMachine*> machines = server_path();
    bool done = false;
    // Machines with steps virtually given back first, then the others.
    for (int pass = 0; pass < 2 && !done; ++pass) {
        for (cmMachine* m : machines) {
            if (done) break;
            if ((pass == 0) != (m->virtuallyPreemptedStepCount != 0)) continue;
            const bool exclusive = m->has(MACH_MASTER_NODE_EXCLUSIVE);
            if ((exclusive && acc->masters_needed == 0) || (!exclusive && acc->workers_needed <= 0)) continue;
            m->lock(fn);
            dprintfx(D_NEGOTIATE,
                     "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, virt "
                     "preempt cnt=%d\n",
                     id, m->name().c_str(), acc->masters_needed, acc->workers_needed, m->virtuallyPreemptedStepCount);
            for (int j = 0; j < nodes; ++j) {
                Node* node = step->nodes()[j];
                auto& run = acc->run_list[static_cast<size_t>(j)];
                if (static_cast<int>(run.size()) >= node->maxInstances()) {
                    dprintfx(D_NEGOTIATE, "schedule_by_nodes: runlist %d = max instance %d, skip\n", j,
                             node->maxInstances());
                    continue;
                }
                if (exclusive && j != 0) break;
                if (!map || !map->test(j, m->index)) continue;
                dprintfx(D_NEGOTIATE, "Machine %d is in [%d] bit map for step %s\n", m->index, j, id);
                auto alloc = std::make_unique<Machine_Allocation>();
                alloc->machine = m;
                if (check_resources(step, node, alloc.get()) != 0 || check_machine(step, m) != 0) continue;
                dprintfx(D_NEGOTIATE, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", m->index,
                         id, j, acc->masters_needed, acc->workers_needed);
                if (!exclusive && prefs.any() && !prefs.hold(step, m)) {
                    acc->non_pref_list[static_cast<size_t>(j)].push_back(alloc.release());
                    continue;
                }
                if (exclusive) {
                    run.push_front(alloc.release());
                    --acc->masters_needed;
                } else {
                    run.push_back(alloc.release());
                    acc->incrementTaskCount(node->initiatorCount(0));
                    --acc->workers_needed;
                }
                if (static_cast<int>(run.size()) == node->maxInstances()) --nodes_to_go;
                if (acc->masters_needed == 0 && nodes_to_go == 0) done = true;
                break;
            }
            m->unlock(fn);
        }
    }
    if (done) return 0;
    if (acc->masters_needed != 0) return -1;
    if (prefs.any()) return preference_nodes(step, acc);
    return minimum_nodes(step, acc);
}

int Scheduler::schedule_by_packing(cmStep* step, Accumulator* acc, Backfill* map) {
    const char* id = step->id().c_str();
    Node* node = step->nodeCount() > 0 ? step->nodes()[0] : nullptr;
    if (!node) return -1;
    Machine_Tasks* list = nullptr;
    for_each_open_machine(*this, step, node, map, "schedule_by_packing",
                          "int Scheduler::schedule_by_packing(cmStep*, Accumulator*, Backfill*)",
                          [&](cmMachine* m, int slots) {
                              if (slots < 1) return;
                              auto* t = new Machine_Tasks;
                              t->tasks = slots;
                              t->allocation = new Machine_Allocation;
                              t->allocation->machine = m;
                              t->order_insert(&list);
                          });
    acc->masters_needed = 0;
    acc->workers_needed = node->maxInstances();
    int remaining = acc->workers_needed;
    int rc = -1;
    Machine_Tasks* t = list;
    for (; t && remaining > 0; t = t->next) {
        Machine_Allocation* a = t->allocation;
        t->allocation = nullptr;
        a->num_tasks = t->tasks < remaining ? t->tasks : remaining;
        acc->run_list[0].push_back(a);
        acc->incrementTaskCount(a->num_tasks);
        remaining -= a->num_tasks;
        acc->workers_needed = remaining;
        dprintfx(D_NEGOTIATE, "Machine %s[%d] assigned %d tasks, tasks remaining = %d\n", a->machine->name().c_str(),
                 a->machine->index, a->num_tasks, remaining);
    }
    if (remaining == 0) {
        dprintfx(D_NEGOTIATE, "schedule_by_packing: Step %s can start\n", id);
        acc->traverseMachineAllocations(&Machine_Allocation::scrubUsages);
        rc = 0;
    }
    for (Machine_Tasks* r = list; r; r = r->next) delete r->allocation;
    if (list) list->delete_list();
    return rc;
}

int Scheduler::schedule_by_blocking(cmStep* step, Accumulator* acc, Backfill* map) {
    const char* id = step->id().c_str();
    Node* node = step->nodeCount() > 0 ? step->nodes()[0] : nullptr;
    if (!node) return -1;
    const int tasks = node->maxInstances();
    int factor = step->stepVars().blockingFactor > 0 ? step->stepVars().blockingFactor : 1;
    int remainder = tasks % factor;
    dprintfx(D_NEGOTIATE, "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n", id,
             factor, tasks, remainder);
    acc->masters_needed = 0;
    acc->workers_needed = tasks;
    // The machines in the order of the two passes, each with its free slots.
    struct Entry {
        cmMachine* m;
        int max_tasks;
        int given = 0;
        Machine_Allocation* placed = nullptr;
    };
    std::vector<Entry> table;
    for_each_open_machine(*this, step, node, map, "schedule_by_blocking",
                          "int Scheduler::schedule_by_blocking(cmStep*, Accumulator*, Backfill*)",
                          [&](cmMachine* m, int slots) {
                              table.push_back({m, slots});
                          });
    int remaining = tasks;
    bool assigned = true;
    while (remaining > 0 && assigned) {
        assigned = false;
        for (Entry& e : table) {
            if (remaining <= 0) break;
            const int block = factor < remaining ? factor : remaining;
            int give = 0;
            // The odd block goes, once, with a block to a machine whose
            // slots leave room for it beside whole blocks.
            if (remainder > 0 && block < remaining && remainder <= e.max_tasks % block &&
                remainder <= e.max_tasks - e.given) {
                give = remainder;
                remainder = 0;
            }
            if (give + block <= remaining && give + block <= e.max_tasks - e.given) give += block;
            factor = block;
            if (give == 0) continue;
            e.given += give;
            if (e.placed) {
                e.placed->num_tasks += give;
            } else {
                e.placed = new Machine_Allocation;
                e.placed->machine = e.m;
                e.placed->num_tasks = give;
                e.placed->max_tasks = e.max_tasks;
                acc->run_list[0].push_back(e.placed);
            }
            acc->incrementTaskCount(give);
            remaining -= give;
            assigned = true;
            dprintfx(D_NEGOTIATE, "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n",
                     e.m->name().c_str(), e.m->index, give, e.given, remaining);
        }
    }
    acc->workers_needed = remaining;
    if (remaining == 0) {
        dprintfx(D_NEGOTIATE, "schedule_by_blocking: Step %s can start\n", id);
        acc->traverseMachineAllocations(&Machine_Allocation::scrubUsages);
        return 0;
    }
    dprintfx(D_NEGOTIATE, "schedule_by_blocking: Step %s cannot start\n", id);
    return -1;
}

int Scheduler::schedule_by_task_geometry(cmStep* step, Accumulator* acc, Backfill* map) {
    const char* id = step->id().c_str();
    const int nodes = step->nodeCount();
    // The rows in the order the step fixed (largest group first); a step
    // without one takes its nodes as they come.
    std::vector<int> order;
    if (const cmStep::Extra* x = step->extra_if_any()) order = x->node_order;
    if (order.size() != static_cast<size_t>(nodes)) {
        order.clear();
        for (int n = 0; n < nodes; ++n) order.push_back(n);
    }
    const bool master = master_required(step);
    acc->masters_needed = master ? 1 : 0;
    acc->workers_needed = nodes - acc->masters_needed;
    int nodes_to_go = nodes;
    std::vector<bool> filled(static_cast<size_t>(nodes), false);
    // Machines that fit a row but miss the preferences, with that row.
    std::vector<std::pair<Machine_Allocation*, int>> non_pref;
    const Preferences prefs(step);
    const char* fn = "int Scheduler::schedule_by_task_geometry(cmStep*, Accumulator*, Backfill*)";
    const std::vector<cmMachine*> machines = server_path();
    auto place = [&](Machine_Allocation* a, int row) {
        const int n = order[static_cast<size_t>(row)];
        auto& run = acc->run_list[static_cast<size_t>(n)];
        if (a->machine->has(MACH_MASTER_NODE_EXCLUSIVE)) {
            run.push_front(a);
            --acc->masters_needed;
        } else {
            run.push_back(a);
            acc->incrementTaskCount(step->nodes()[n]->initiatorCount(0));
            --acc->workers_needed;
        }
        filled[static_cast<size_t>(row)] = true;
        --nodes_to_go;
    };
    bool done = nodes_to_go == 0;
    for (int pass = 0; pass < 2 && !done; ++pass) {
        for (cmMachine* m : machines) {
            if (done) break;
            if ((pass == 0) != (m->virtuallyPreemptedStepCount != 0)) continue;
            const bool exclusive = m->has(MACH_MASTER_NODE_EXCLUSIVE);
            if ((exclusive && acc->masters_needed == 0) || (!exclusive && acc->workers_needed <= 0)) continue;
            // One bit set serves every group of a geometry.
            if (!map || !map->test(0, m->index)) continue;
            m->lock(fn);
            dprintfx(D_NEGOTIATE,
                     "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers %d, virt "
                     "preempt cnt=%d\n",
                     id, m->name().c_str(), acc->masters_needed, acc->workers_needed, m->virtuallyPreemptedStepCount);
            const bool prefer = !prefs.any() || prefs.hold(step, m);
            for (int row = 0; row < nodes; ++row) {
                if (filled[static_cast<size_t>(row)]) continue;
                const int n = order[static_cast<size_t>(row)];
                // A master machine takes only the first group; a class that
                // needs a master keeps that group off the other machines.
                if (exclusive && n != 0) continue;
                if (!exclusive && master && n == 0) continue;
                auto alloc = std::make_unique<Machine_Allocation>();
                alloc->machine = m;
                if (check_resources(step, step->nodes()[n], alloc.get()) != 0) continue;
                if (check_machine(step, m) != 0) break;
                dprintfx(D_NEGOTIATE,
                         "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker %d, seq %d\n",
                         m->index, id, n, acc->masters_needed, acc->workers_needed, row);
                if (!exclusive && !prefer) {
                    non_pref.emplace_back(alloc.release(), row);
                    break;
                }
                place(alloc.release(), row);
                if (acc->masters_needed == 0 && nodes_to_go == 0) done = true;
                break;
            }
            m->unlock(fn);
        }
    }
    // Rows still open take the machines that missed only the preferences,
    // each one saved for that row or an earlier one and fitting this row.
    if (!done && acc->masters_needed == 0 && prefs.any()) {
        for (int row = 0; row < nodes && nodes_to_go > 0; ++row) {
            if (filled[static_cast<size_t>(row)]) continue;
            Node* node = step->nodes()[order[static_cast<size_t>(row)]];
            for (auto& [a, seq] : non_pref) {
                if (!a || seq > row) continue;
                auto fresh = std::make_unique<Machine_Allocation>();
                fresh->machine = a->machine;
                a->machine->lock(fn);
                const bool fits = check_resources(step, node, fresh.get()) == 0;
                a->machine->unlock(fn);
                if (!fits) continue;
                delete a;
                a = nullptr;
                place(fresh.release(), row);
                break;
            }
        }
        done = nodes_to_go == 0;
    }
    for (auto& e : non_pref) delete e.first;
    return done ? 0 : -1;
}

// ---- placing a whole step ------------------------------------------------------------------

std::unique_ptr<Accumulator> Scheduler::schedule_step(cmStep* step, Backfill* map) {
    const char* id = step->id().c_str();
    // The class's free machines and initiators, then the limits on the step.
    ClassRec* cls = step->class_rec;
    const int kind = step->stepVars().blocking;
    if (cls && kind == 0) {
        int needed = 0;
        for (int i = 0; i < step->nodeCount(); ++i) needed += step->nodes()[i]->minInstances();
        const int available = virt(cls->num_node_avail);
        if (available < needed) {
            dprintfx(D_NEGOTIATE,
                     "Not enough machines to start step %s, machines available = %d, machines needed = %d\n", id,
                     available, needed);
            return nullptr;
        }
    }
    if (cls) {
        long long needed = 0;
        for (int i = 0; i < step->nodeCount(); ++i)
            needed += static_cast<long long>(step->nodes()[i]->minInstances()) * step->nodes()[i]->initiatorCount(0);
        const int available = virt(cls->num_init_avail);
        if (available < needed) {
            dprintfx(D_NEGOTIATE,
                     "Not enough class initiators to start step %s, initiators available = %d, initiators needed = "
                     "%lld\n",
                     id, available, needed);
            return nullptr;
        }
    }
    if (check_global_quotas(step) < 0 || check_max_limit(step) < 0) return nullptr;
    // One network fabric in this build; the rotation still turns, so that a
    // cluster of several fabrics starts each step on the next one.
    ++fabric_rotation_;
    int total = 0;
    for (int i = 0; i < step->nodeCount(); ++i) total += step->nodes()[i]->maxInstances();
    if (total < step->nodeCount()) total = step->nodeCount();
    auto acc = std::make_unique<Accumulator>(total);
    acc->fabric = 0;
    int rc;
    if (!step->taskGeometry.empty())
        rc = schedule_by_task_geometry(step, acc.get(), map);
    else if (kind == 0)
        rc = schedule_by_nodes(step, acc.get(), map);
    else if (kind == 1)
        rc = schedule_by_packing(step, acc.get(), map);
    else
        rc = schedule_by_blocking(step, acc.get(), map);
    if (rc != 0) return nullptr;
    dprintfx(D_NEGOTIATE, "Step %s can start\n", id);
    return acc;
}
