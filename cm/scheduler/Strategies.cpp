// Placing a step now: the step's vector map (which machines suit each node
// at all), the node placement strategies that pick machines for every node
// with the machine and resource tests, and the placement of a whole step
// (the limits on the step first, then a strategy). Nothing is committed
// here: the caller commits the accumulator it gets (assign_step).
#include <algorithm>
#include <climits>
#include <list>
#include <memory>
#include <set>

#include "config/ExprContexts.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/Job.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "reservations/Reservation.h"
#include "scheduler/FitTests.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

namespace {

int saturating_mul(int a, int b) {
    const long long p = static_cast<long long>(a) * b;
    return p > INT_MAX ? INT_MAX : static_cast<int>(p);
}

using MachineList = std::shared_ptr<const std::vector<cmMachine*>>;

// What a step's vector map reads of a machine that no step changes; see
// CycleMachineFacts.
struct MachineFacts {
    cmMachine* machine = nullptr;
    int read_at = 0;                         // when read; 0: never
    int change_time = 0;                     // the machine's change time then
    int max_starters = 0;                    // INT_MAX: no limit
    int rset_support = -1;                   // -1: not asked yet
    signed char mode = 0;                    // 1 "batch", 2 "interactive", 0 any other
    const ClassRec* run_class_of = nullptr;  // the class the two below are of
    bool has_run_class = false;
    int run_class_max = 0;
};

// The open cycle's server path and facts (CycleMachineFacts).
struct CycleState {
    int depth = 0;
    const BTree* tree = nullptr;
    unsigned generation = 0;
    MachineList path;
    std::vector<MachineFacts> facts;
};
thread_local CycleState cycle_state;

// The machines of the server path, in machine-priority order. The caller
// holds the server-path lock, which every change of the tree takes; in a
// cycle the list is walked again only when the tree changed.
MachineList server_path() {
    cm* d = cm::thecm;
    if (!d) return std::make_shared<const std::vector<cmMachine*>>();
    const BTree* tree = d->serverpath.cursor().tree();
    CycleState& c = cycle_state;
    if (c.depth > 0 && c.path && c.tree == tree && tree && c.generation == tree->generation()) return c.path;
    auto out = std::make_shared<std::vector<cmMachine*>>();
    out->reserve(static_cast<size_t>(d->serverpath.count()));
    BT_Path::Stack p(0, 5);
    for (void* e = d->serverpath.cursor().locate_first(p); e; e = d->serverpath.cursor().locate_next(p))
        out->push_back(static_cast<cmMachine*>(e));
    if (c.depth > 0 && tree) {
        c.tree = tree;
        c.generation = tree->generation();
        c.path = out;
    }
    return out;
}

// The facts of `m` for a step of class `cls`, read again unless the open
// cycle read them after the machine last changed. The caller holds the
// machine's lock. `live` holds them when no cycle is open.
MachineFacts& facts_of(cmMachine* m, ClassRec* cls, MachineFacts& live) {
    CycleState& c = cycle_state;
    MachineFacts* f = &live;
    if (c.depth > 0 && m->index >= 0) {
        const size_t i = static_cast<size_t>(m->index);
        if (i >= c.facts.size()) c.facts.resize(i + 1);
        f = &c.facts[i];
    }
    // Changed at or after the reading (in the same second counts): read
    // again.
    const bool kept =
        f->machine == m && f->read_at > 0 && f->change_time == m->change_time && m->change_time < f->read_at;
    if (!kept) {
        f->machine = m;
        f->read_at = static_cast<int>(Clock::now());
        f->change_time = m->change_time;
        f->max_starters = m->max_starters() < 0 ? INT_MAX : m->max_starters();
        f->rset_support = -1;
        const String& mode = m->machine_mode();
        f->mode = mode == "batch" ? 1 : (mode == "interactive" ? 2 : 0);
        f->run_class_of = nullptr;
    }
    if (cls && f->run_class_of != cls) {
        RunClassRec* run = m->find_runclass(cls->name());
        f->run_class_of = cls;
        f->has_run_class = run != nullptr;
        f->run_class_max = run ? run->max : 0;
    }
    return *f;
}

// Whether `m` has CPU sets of any kind (the caller holds its lock).
int rset_support_of(cmMachine* m, MachineFacts& f) {
    if (f.rset_support < 0) f.rset_support = m->rsetSupport();
    return f.rset_support;
}

// What the placement in hand is for: 0 a start now, 1 the machines of an
// advance reservation made from the step (then the machines walked are
// those available for the reservation, the machine and resource tests are
// not made and a machine's free slots are what the step's map allows it).
// Set by schedule_step for the strategies it calls, on its own thread.
thread_local int placement_purpose = 0;

bool for_reservation() {
    return placement_purpose == 1;
}

// The machines a strategy walks: the server path, or for a reservation the
// machines available for it.
MachineList machines_to_walk() {
    if (for_reservation())
        return std::make_shared<const std::vector<cmMachine*>>(cm::thecm ? cm::thecm->RESserverpath
                                                                         : std::vector<cmMachine*>());
    return server_path();
}

// The packing and blocking walk for a reservation: each machine of the map
// with the tasks its map entry allows, under the machine's lock.
template <typename Take>
void for_each_reservable_machine(cmStep* step, Backfill* map, const char* strategy, const char* fn, Take take) {
    const MachineList machines = machines_to_walk();
    for (int pass = 0; pass < 2; ++pass) {
        for (cmMachine* m : *machines) {
            if ((pass == 0) != (m->virtuallyPreemptedStepCount != 0)) continue;
            if (!map || !map->test(0, m->index)) continue;
            m->lock(fn);
            const int slots = step->max_machine_tasks(m->index, 0);
            dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: %s: Machine %s [%d] has %d free task slots\n", strategy,
                     m->name().c_str(), m->index, slots);
            take(m, slots);
            m->unlock(fn);
        }
    }
}

// Each machine of the map that passes the machine tests, with its free
// task slots, given to `take` under the machine's lock: in server-path
// order, first the machines without virtually preempted steps, then those
// with. `strategy` names the placement in the log, `fn` the lock's holder.
template <typename Take>
void for_each_open_machine(Scheduler& core, cmStep* step, Node* node, Backfill* map, const char* strategy,
                           const char* fn, Take take) {
    const MachineList machines = server_path();
    for (int pass = 0; pass < 2; ++pass) {
        for (cmMachine* m : *machines) {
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
                slots = std::min(slots, step->max_machine_tasks(m->index, slots));
                dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: %s: Machine %s [%d] has %d free task slots\n", strategy,
                         m->name().c_str(), m->index, slots);
                take(m, slots);
            }
            m->unlock(fn);
        }
    }
}

// Whether the map gives the machine of `index` to any of the first
// `nodes` nodes.
bool in_map(const Backfill* map, int nodes, int index) {
    if (!map) return false;
    for (int j = 0; j < nodes; ++j)
        if (map->test(j, index)) return true;
    return false;
}

bool master_required(cmStep* s) {
    return s->class_rec && (s->class_rec->flags & ClassRec::MASTER_NODE_REQUIREMENT);
}

// Affinity asked only as a preference: a preferring memory or adapter
// option and no requiring one.
bool affinity_preferred(cmStep* s) {
    if (s->mcm_memory == McmReq::MEM_REQ || s->mcm_adapter == McmReq::FLP_REQ) return false;
    return s->mcm_memory == McmReq::MEM_PREF || s->mcm_adapter == McmReq::FLP_PREF;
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

// The reservation a step is bound to, looked up once per placement and let
// go at its end, and the reservation skips every strategy makes: a machine
// the step's reservation does not hold, and one where the step would run
// into another reservation.
class BoundReservation {
public:
    explicit BoundReservation(cmStep* s) {
        if (s->reservationId.empty() || !cm::thecm) return;
        Reservation* r = cm::thecm->reservations.find(String(s->reservationId.c_str()));
        res_ = dynamic_cast<cmReservation*>(r);
        if (r && !res_) r->rel_ref(kRef);
    }
    ~BoundReservation() {
        if (res_) res_->rel_ref(kRef);
    }
    BoundReservation(const BoundReservation&) = delete;
    BoundReservation& operator=(const BoundReservation&) = delete;
    // The reservation the step is bound to, or null.
    cmReservation* bound() const { return res_; }

    // The caller holds the machine's lock. Machines chosen for a new
    // reservation are not asked about the reservations they have.
    bool admits(cmStep* s, cmMachine* m, const char* strategy) const {
        if (!for_reservation() && m->overlapWithReservation(s, 0)) {
            dprintfx(D_NEGOTIATE | D_RESERVATION,
                     "RES(%s): Step %s cannot run on machine %s because it would overlap with a reservation.\n",
                     strategy, s->id().c_str(), m->name().c_str());
            return false;
        }
        if (res_ && !res_->holds(m)) {
            dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: Machine %s is not in reservation %s.\n", m->name().c_str(),
                     res_->reservation_id.c_str());
            return false;
        }
        return true;
    }

private:
    static constexpr const char* kRef = "cmStep::getReservation";
    cmReservation* res_ = nullptr;
};

}  // namespace

// ---- the vector map -----------------------------------------------------------------

namespace {

bool uses_geometry(cmStep* s) {
    return !s->taskGeometry.empty();
}

// The map handed to a placement: a copy of the one the step keeps, or
// (`with_bits` false) one of no machine. A step with a task geometry keeps
// one set for all its groups; each node of the copy gets that set.
std::unique_ptr<Backfill> copy_of_kept(cmStep* step, int bits, bool with_bits = true) {
    const int nodes = step->nodeCount();
    auto map = std::make_unique<Backfill>(nodes, bits);
    map->step = step;
    map->user = step->user_rec;
    map->group = step->group_rec;
    map->class_rec = step->class_rec;
    map->schedd = step->schedd_machine;
    const cmStep::Extra* x = with_bits ? step->extra_if_any() : nullptr;
    const bool geometry = uses_geometry(step);
    for (int j = 0; x && j < nodes; ++j) {
        const size_t from = geometry ? 0 : static_cast<size_t>(j);
        if (from < x->node_maps.size() && x->node_maps[from]) *map->node_map(j) = *x->node_maps[from];
    }
    return map;
}

// The first protocol version that carries user-space adapter usage.
constexpr int kUserSpaceProtocol = 80;

// The gang scheduler's test of a node on a machine: the machine's starters
// as configured hold one instance's tasks and, for a step blocked by a
// factor, the tasks of one block (the last, smaller one when the tasks do
// not divide evenly). A machine whose starters are not limited (a negative
// MAX_STARTERS) holds any.
bool gang_starters_hold(const Node* node, int per_instance, int configured, int blocking, int factor, bool log) {
    const int limit = configured < 0 ? INT_MAX : configured;
    if (log) dprintfx(D_NEGOTIATE, "Tasks per node is %d, and max_smp_task is %d\n", per_instance, configured);
    if (limit < per_instance) return false;
    if (blocking != 0 && blocking != 1) {
        const int total = node->minInstances();
        // A factor below 1 (which no command file gives) blocks nothing.
        const int remainder = factor > 0 ? total % factor : 0;
        if (log)
            dprintfx(D_NEGOTIATE, "total_tasks = %d, blocking factor = %d, remainder = %d, max_smp_tasks = %d\n", total,
                     factor, remainder, configured);
        if ((remainder != 0 ? remainder : factor) > limit) return false;
    }
    if (log) dprintfx(D_NEGOTIATE, "Pass Gang max_smp_task check\n");
    return true;
}

void clear_machine_bits(cmStep::Extra& x, int index) {
    for (auto& b : x.node_maps)
        if (b) b->clear(index);
    if (index >= 0 && static_cast<size_t>(index) < x.node_qualified.size())
        x.node_qualified[static_cast<size_t>(index)] = -1;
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
    if (dprintf_flag_is_set(D_NEGOTIATE | D_RESERVATION)) {
        // A record the step has not got counts as no limit.
        UserRec* u = step->user_rec;
        GroupRec* g = step->group_rec;
        ClassRec* c = step->class_rec;
        dprintfx(D_NEGOTIATE | D_RESERVATION,
                 "AR: Create_vector_map: step %s: max_total_tasks=%d/%d/%d(user/group/class), "
                 "maxjobs=%d/%d/%d(user/group/class)\n",
                 id, u ? u->max_total_tasks : -1, g ? g->max_total_tasks : -1, c ? c->max_total_tasks : -1,
                 u ? u->max_running : -1, g ? g->max_running : -1, c ? c->maxjobs : -1);
        dprintfx(D_NEGOTIATE | D_RESERVATION,
                 "AR: Create_vector_map: step %s: min_tasks=%lld cm_step->max_cluster_tasks=%d\n", id, min_tasks,
                 max_cluster);
    }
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
    // With a task geometry one set serves every row, and the row each
    // machine qualifies from is kept beside it.
    const bool geometry = uses_geometry(step);
    const int sets = geometry ? (nodes > 0 ? 1 : 0) : nodes;
    std::vector<int> order;
    if (geometry) order = x.node_order;
    if (order.size() != static_cast<size_t>(nodes)) {
        order.clear();
        for (int n = 0; n < nodes; ++n) order.push_back(n);
    }
    bool whole = x.node_maps.size() < static_cast<size_t>(sets);
    for (size_t j = 0; !whole && j < static_cast<size_t>(sets); ++j) whole = !x.node_maps[j];
    if (!whole && x.node_maps.size() != static_cast<size_t>(sets) && sets > 0) {
        dprintfx(D_FULLDEBUG, "Step previously had %d Node objects, reallocating step_vector with %d entries\n",
                 static_cast<int>(x.node_maps.size()), sets);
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
        for (int j = 0; j < sets; ++j) x.node_maps.push_back(std::make_unique<BitArray>(number_of_bits_));
        x.max_machine_tasks.assign(static_cast<size_t>(number_of_bits_), 0);
        x.node_qualified.assign(geometry ? static_cast<size_t>(number_of_bits_) : 0, -1);
    } else {
        if (x.max_machine_tasks.size() < static_cast<size_t>(number_of_bits_))
            x.max_machine_tasks.resize(static_cast<size_t>(number_of_bits_), 0);
        if (geometry && x.node_qualified.size() < static_cast<size_t>(number_of_bits_))
            x.node_qualified.resize(static_cast<size_t>(number_of_bits_), -1);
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
    // What each position asks of every machine, read once: its node, the
    // node's tasks per instance, whether it asks for CPU sets at all, and
    // whether its CPU sets must hold its adapters too (affinity to the
    // adapters required: the CPU-set test then answers for the adapters).
    struct Position {
        int index;
        Node* node;
        int per_instance;
        bool rset_none;
        bool flp_affinity;
    };
    std::vector<Position> positions;
    positions.reserve(static_cast<size_t>(nodes));
    for (int k = 0; k < nodes; ++k) {
        const int j = order[static_cast<size_t>(k)];
        Node* node = step->nodes()[j];
        const RSetReq r = step->rset_request(*node);
        positions.push_back({j, node, node->initiatorCount(0), r.type == RSetReq::NONE,
                             r.type == RSetReq::MCM_AFFINITY && r.mcm.adapter_affinity == McmReq::FLP_REQ});
    }
    const bool adapters_asked = step->adapterReqs().size() > 0;
    // The kind of CPU set is the step's, the same for every node.
    const bool rset_none_step = positions.empty() || positions[0].rset_none;
    // A schedule daemon older than the user-space protocol cannot be given
    // a newer machine for a step that asks for an adapter in user space.
    bool old_schedd_user_space = false;
    if (step->schedd_machine && step->schedd_machine->getLastKnownVersion() < kUserSpaceProtocol)
        for (int i = 0; i < step->adapterReqs().size() && !old_schedd_user_space; ++i)
            old_schedd_user_space = step->adapterReqs()[i] && step->adapterReqs()[i]->isUS();
    // The gang scheduler keeps the machine's configured starters for a
    // node and, with a blocking factor, for the tasks blocked on it.
    const bool gang = type_ == GANG;
    const int blocking = step->stepVars().blocking;
    const int blocking_factor = step->stepVars().blockingFactor;
    // Read once: these lines are written per machine and position, and
    // nothing of them is formatted when their categories are off.
    const bool log_neg = dprintf_flag_is_set(D_NEGOTIATE);
    const bool log_ar = dprintf_flag_is_set(D_NEGOTIATE | D_RESERVATION);
    const bool log_lock = dprintf_flag_is_set(D_LOCKING);
    const char* class_name = step->class_rec ? step->class_rec->name() : "";
    // The step and its job answer the same for every machine.
    const StepExprContext step_names(step);
    const JobExprContext job_names(step->job());
    // A requirement that names nothing (a step that gives none has "T")
    // has the same value on every machine: it is evaluated at the first.
    bool req_names_nothing = req.expr != nullptr;
    if (req.expr)
        for (const ExprToken& t : expr_postfix(req.expr))
            if (t.kind == ExprToken::Kind::Name) req_names_nothing = false;
    int constant_req = -2;  // not evaluated yet
    bool undecided = false;
    MachineFacts live;
    const MachineList walked = server_path();
    for (cmMachine* m : *walked) {
        m->lock(fn);
        do {
            // Unchanged since the map was made (and known to it then).
            if (!whole && m->change_time < built && m->index < previous_machines) break;
            clear_machine_bits(x, m->index);
            if (old_schedd_user_space && m->getLastKnownVersion() >= kUserSpaceProtocol) break;
            if (!step->class_rec) break;
            MachineFacts& facts = facts_of(m, step->class_rec, live);
            if (!facts.has_run_class) break;
            if (log_neg) {
                dprintfx(D_NEGOTIATE, "create_vector_map: pass runclass check\n");
                dprintfx(D_NEGOTIATE, "create_vector_map: machine %s mode is %s\n", m->name().c_str(),
                         m->machine_mode().c_str());
            }
            if ((interactive && facts.mode == 1) || (!interactive && facts.mode == 2)) break;
            if (log_neg) dprintfx(D_NEGOTIATE, "create_vector_map: pass machine mode check\n");
            if (log_ar)
                dprintfx(D_NEGOTIATE | D_RESERVATION,
                         "AR: %s: machine_max_starters = %d, initiators for job class %s = %d\n", m->name().c_str(),
                         facts.max_starters, class_name, facts.run_class_max);
            const int machine_tasks = std::min(facts.max_starters, facts.run_class_max);
            int decided = -2;  // REQUIREMENTS not yet evaluated here
            int rset_tasks = 0, adapter_tasks = 0;
            for (int k = 0; k < nodes; ++k) {
                const Position& at = positions[static_cast<size_t>(k)];
                const int j = at.index;
                Node* node = at.node;
                if (at.per_instance > machine_tasks) continue;
                if (log_neg) dprintfx(D_NEGOTIATE, "passed checking max count,consumable resource and MAX_STARTERS\n");
                if (gang &&
                    !gang_starters_hold(node, at.per_instance, m->max_starters(), blocking, blocking_factor, log_neg))
                    continue;
                // Neither the node nor the machine has CPU sets: nothing
                // limits the instances there.
                if (at.rset_none && rset_support_of(m, facts) == RSetReq::NONE) {
                    rset_tasks = INT_MAX;
                } else {
                    Machine_Allocation probe;
                    probe.machine = m;
                    rset_tasks = check_rset_usage(step, node, &probe, 1);
                }
                if (rset_tasks == 0) continue;
                adapter_tasks = rset_tasks;
                if (!at.flp_affinity) {
                    // No adapter asked for: none limits the tasks (what the
                    // adapter test answers then, without asking it).
                    adapter_tasks = adapters_asked ? check_adapter_usage(step, m, node, 1, 2) : INT_MAX;
                    if (adapter_tasks == 0) continue;
                }
                if (log_neg)
                    dprintfx(D_NEGOTIATE, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", fn, adapter_tasks);
                rset_tasks = saturating_mul(rset_tasks, at.per_instance);
                adapter_tasks = saturating_mul(adapter_tasks, at.per_instance);
                if (log_ar)
                    dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: Pass adapter check, max_adapter_tasks=%d\n",
                             adapter_tasks);
                if (decided == -2) {
                    if (log_neg)
                        dprintfx(D_NEGOTIATE, "requirement str REQUIREMENTS = (%s) \n",
                                 first ? first->requirements().c_str() : "");
                    if (req.too_long) {
                        decided = 0;
                    } else if (constant_req != -2) {
                        decided = constant_req;
                    } else {
                        int v = 1;
                        const MachineExprContext machine_names(m);
                        if (!req.expr || evaluate_bool(req.expr, &v, &machine_names, &step_names,
                                                       step->job() ? &job_names : nullptr) < 0)
                            v = -1;
                        decided = v < 0 ? -1 : (v ? 1 : 0);
                        if (req_names_nothing) constant_req = decided;
                    }
                    if (decided == -1)
                        dprintfx(D_NEGOTIATE, "\tRequirements cannot yet be determined for step %s\n", id);
                }
                if (decided == -1) {
                    undecided = true;
                    break;
                }
                if (decided != 1) {
                    if (log_neg) dprintfx(D_NEGOTIATE, "\tRequirements fails for step %s\n", id);
                    if (geometry) break;
                    continue;
                }
                if (!geometry) {
                    x.node_maps[static_cast<size_t>(j)]->set(m->index);
                    continue;
                }
                // A machine qualifies for the first row that gets this far
                // (and, being no smaller than the groups after it, for
                // every later row too).
                if (m->index >= 0) {
                    x.node_maps[0]->set(m->index);
                    if (static_cast<size_t>(m->index) >= x.node_qualified.size())
                        x.node_qualified.resize(static_cast<size_t>(m->index) + 1, -1);
                    x.node_qualified[static_cast<size_t>(m->index)] = k;
                    if (log_neg)
                        dprintfx(D_NEGOTIATE, "Step %s seq = %d, n = %d, machine index = %d\n", id, k, j, m->index);
                }
                break;
            }
            // A step without CPU sets is not limited by the machine's: the
            // CPU-set count of such a step is one instance's, not the most
            // it could run there.
            int tasks = rset_none_step || rset_tasks > adapter_tasks ? adapter_tasks : rset_tasks;
            if (tasks > machine_tasks) tasks = machine_tasks;
            if (m->index >= 0 && static_cast<size_t>(m->index) < x.max_machine_tasks.size())
                x.max_machine_tasks[static_cast<size_t>(m->index)] = tasks;
            if (log_ar)
                dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: cm_step->max_machine_tasks[%d] = %d\n", m->index, tasks);
        } while (false);
        // The lock's own release line would say the same as this one.
        m->machine_lock().v();
        if (log_lock)
            dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in Scheduler::create_vector_map\n",
                     m->name().c_str());
    }
    // A requirement not yet decided keeps the map stale: every machine is
    // looked at again next time.
    step->vector_map_stamp = undecided ? 0 : now;
    if (x.recreate_step_vector > 0) {
        x.recreate_step_vector = 0;
        dprintfx(D_NEGOTIATE, "Resetting recreate_step_vector to 0\n");
    }
    std::unique_ptr<Backfill> map = copy_of_kept(step, number_of_bits_);
    if (log_ar)
        for (int j = 0; j < sets; ++j)
            dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: Step %s vector[%d]: %s\n", id, j,
                     map->node_map(j)->to_string().c_str());
    if (geometry && log_neg) {
        dprintfx(D_NEGOTIATE, "Step %s node_qualified array:\n", id);
        String line;
        for (int i = 0; i < machines && static_cast<size_t>(i) < x.node_qualified.size(); ++i) {
            line += x.node_qualified[static_cast<size_t>(i)];
            line += ' ';
        }
        dprintfx(D_NEGOTIATE, "%s\n", line.c_str());
    }
    return map;
}

CycleMachineFacts::CycleMachineFacts() {
    ++cycle_state.depth;
}

CycleMachineFacts::~CycleMachineFacts() {
    // The next cycle reads every machine afresh.
    if (--cycle_state.depth == 0) cycle_state = CycleState{};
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
    auto move = [&](int n, int limit, bool capped) {
        auto& run = acc->run_list[static_cast<size_t>(n)];
        auto& reserve = acc->non_pref_list[static_cast<size_t>(n)];
        while (static_cast<int>(run.size()) < limit && !reserve.empty()) {
            // For a reservation the step's tasks stay within what the
            // cluster's limits give it.
            if (capped && static_cast<long long>(acc->taskCount()) + step->nodes()[n]->initiatorCount(0) >
                              step->max_cluster_tasks) {
                dprintfx(D_RESERVATION,
                         "AR: Hard::preference_nodes: assigned_tasks(%d) exceeded max_cluster_tasks(%d).\n",
                         acc->taskCount(), step->max_cluster_tasks);
                break;
            }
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
        move(n, step->nodes()[n]->minInstances(), false);
        if (static_cast<int>(acc->run_list[static_cast<size_t>(n)].size()) < step->nodes()[n]->minInstances())
            return -1;
    }
    for (int n = 0; n < nodes; ++n) move(n, step->nodes()[n]->maxInstances(), for_reservation());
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
    const BoundReservation reservation(step);
    const bool affinity_pref = affinity_preferred(step);
    const char* fn = "int Scheduler::schedule_by_nodes(cmStep*, Accumulator*, Backfill*)";
    const MachineList machines = machines_to_walk();
    bool done = false;
    // Machines with steps virtually given back first, then the others.
    for (int pass = 0; pass < 2 && !done; ++pass) {
        for (cmMachine* m : *machines) {
            if (done) break;
            if ((pass == 0) != (m->virtuallyPreemptedStepCount != 0)) continue;
            const bool exclusive = m->has(MACH_MASTER_NODE_EXCLUSIVE);
            if ((exclusive && acc->masters_needed == 0) || (!exclusive && acc->workers_needed <= 0)) continue;
            // A machine the map gives no node of the step is passed by.
            if (!in_map(map, nodes, m->index)) continue;
            m->lock(fn);
            dprintfx(D_NEGOTIATE,
                     "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, virt "
                     "preempt cnt=%d\n",
                     id, m->name().c_str(), acc->masters_needed, acc->workers_needed, m->virtuallyPreemptedStepCount);
            const bool admitted = reservation.admits(step, m, "schedule_by_nodes");
            for (int j = 0; admitted && j < nodes; ++j) {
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
                if (for_reservation()) {
                    if (static_cast<long long>(acc->taskCount()) + node->initiatorCount(0) > step->max_cluster_tasks) {
                        dprintfx(D_RESERVATION,
                                 "AR: Hard::schedule_by_nodes: assigned_tasks(%d) exceeded max_cluster_tasks(%d). "
                                 "Break.\n",
                                 acc->taskCount(), step->max_cluster_tasks);
                        break;
                    }
                } else if (check_resources(step, node, alloc.get()) != 0 || check_machine(step, m) != 0) {
                    continue;
                }
                dprintfx(D_NEGOTIATE, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", m->index,
                         id, j, acc->masters_needed, acc->workers_needed);
                bool preferred = !prefs.any() || prefs.hold(step, m);
                if (affinity_pref && alloc->pref_level < -1) {
                    dprintfx(D_NEGOTIATE,
                             "AFNT: Step %s can use this node only as a non preferred machine with pref level %d\n", id,
                             alloc->pref_level);
                    preferred = false;
                }
                if (!exclusive && !preferred) {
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
    if (prefs.any() || affinity_pref) {
        dprintfx(D_RESERVATION, "AR: Hard::schedule_by_nodes: step %s: whatfor==%d: calling preference_nodes\n", id,
                 placement_purpose);
        return preference_nodes(step, acc);
    }
    return minimum_nodes(step, acc);
}

int Scheduler::schedule_by_packing(cmStep* step, Accumulator* acc, Backfill* map) {
    const char* id = step->id().c_str();
    Node* node = step->nodeCount() > 0 ? step->nodes()[0] : nullptr;
    if (!node) return -1;
    Machine_Tasks* list = nullptr;
    const BoundReservation reservation(step);
    auto take = [&](cmMachine* m, int slots) {
        if (slots < 1 || !reservation.admits(step, m, "schedule_by_packing")) return;
        auto* t = new Machine_Tasks;
        t->tasks = slots;
        t->allocation = new Machine_Allocation;
        t->allocation->machine = m;
        t->order_insert(&list);
    };
    const char* fn = "int Scheduler::schedule_by_packing(cmStep*, Accumulator*, Backfill*)";
    if (for_reservation())
        for_each_reservable_machine(step, map, "schedule_by_packing", fn, take);
    else
        for_each_open_machine(*this, step, node, map, "schedule_by_packing", fn, take);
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
    const BoundReservation reservation(step);
    auto take = [&](cmMachine* m, int slots) {
        if (reservation.admits(step, m, "schedule_by_blocking")) table.push_back({m, slots});
    };
    const char* fn = "int Scheduler::schedule_by_blocking(cmStep*, Accumulator*, Backfill*)";
    if (for_reservation())
        for_each_reservable_machine(step, map, "schedule_by_blocking", fn, take);
    else
        for_each_open_machine(*this, step, node, map, "schedule_by_blocking", fn, take);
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

namespace {

// One walk of the task-geometry placement. Each row of the geometry order
// names the node (the task group) placed there, largest group first; rows
// are filled from top_row down. A machine that fits the top row takes it;
// one that only fits a later row is kept as a slot of that row's node (and
// of the rows after it), and each row filled moves the slots of the next
// rows up. A machine takes one group at most.
struct GeometryWalk {
    Scheduler& core;
    cmStep* step;
    Accumulator* acc;
    const std::vector<int>& order;
    const Preferences& prefs;
    const std::vector<int>& qualified;  // by machine index: the first row it fits
    bool master;
    int nodes_to_go;
    std::set<cmMachine*> placed;

    const char* id() const { return step->id().c_str(); }
    int rows() const { return static_cast<int>(order.size()); }
    int node_at(int row) const { return order[static_cast<size_t>(row)]; }
    Node* node(int n) const { return step->nodes()[n]; }
    std::list<Machine_Allocation*>& run(int n) { return acc->run_list[static_cast<size_t>(n)]; }
    bool full(int n) { return static_cast<int>(run(n).size()) >= node(n)->maxInstances(); }
    // The row of the master's group, which a master-node-exclusive machine takes.
    bool master_row(int row) const { return master && node_at(row) == 0; }
    int qualified_row(const cmMachine* m) const {
        return m->index >= 0 && static_cast<size_t>(m->index) < qualified.size()
                   ? qualified[static_cast<size_t>(m->index)]
                   : -1;
    }
    static Machine_Allocation* allocation_for(cmMachine* m) {
        auto* a = new Machine_Allocation;
        a->machine = m;
        return a;
    }
    void save_non_preferred(Machine_Allocation* a, int row) {
        acc->non_pref_list[0].push_back(a);
        const int i = a->machine->index;
        if (i >= 0) {
            if (acc->non_pref_seq.size() <= static_cast<size_t>(i))
                acc->non_pref_seq.resize(static_cast<size_t>(i) + 1, 0);
            acc->non_pref_seq[static_cast<size_t>(i)] = row;
        }
    }
    void put_worker(Machine_Allocation* a, int n) {
        run(n).push_back(a);
        acc->incrementTaskCount(node(n)->initiatorCount(0));
        --acc->workers_needed;
        placed.insert(a->machine);
    }
    // The first slot of node n that is for now and whose machine has no
    // group yet (slots of machines placed meanwhile are dropped).
    Slot* open_slot(int n) {
        Slot** head = &acc->slot_list[static_cast<size_t>(n)];
        while (*head && (*head)->time == 0 && placed.count((*head)->machine)) {
            Slot::find_delete(head, (*head)->machine);
            --acc->num_slots[static_cast<size_t>(n)];
        }
        return *head && (*head)->time == 0 ? *head : nullptr;
    }

    int move_top_row_down() {
        dprintfx(D_NEGOTIATE, "Move_top_row_down: Step %s, master %d, worker %d, top row %d\n", id(),
                 acc->masters_needed, acc->workers_needed, acc->top_row);
        int result = 0;
        while (acc->top_row < rows()) {
            const int row = acc->top_row;
            const int n = node_at(row);
            if (master_row(row)) {
                ++acc->top_row;
                continue;
            }
            Slot* slot = open_slot(n);
            if (!slot) break;
            if (prefs.any() && !slot->prefer) {
                save_non_preferred(allocation_for(slot->machine), row);
                dprintfx(D_NEGOTIATE,
                         "Move_top_row_down: Step %s has preference - machine %s is saved in non pref. list, list "
                         "size %d, more %d, m %d\n",
                         id(), slot->machine->name().c_str(), static_cast<int>(acc->non_pref_list[0].size()),
                         nodes_to_go, n);
                break;
            }
            put_worker(allocation_for(slot->machine), n);
            ++acc->top_row;
            --nodes_to_go;
            dprintfx(D_NEGOTIATE,
                     "Move_top_row_down: Moving one row down  - Step %s node %d, master %d, worker %d, nodes_to_go %d, "
                     "more %d, top row %d\n",
                     id(), n, acc->masters_needed, acc->workers_needed, nodes_to_go, nodes_to_go, acc->top_row);
            if (acc->masters_needed == 0 && nodes_to_go == 0) {
                result = 1;
                break;
            }
        }
        return result;
    }

    // The machine fits row `seq` but the rows above are still open: it
    // becomes a slot of that row's node and of the nodes of the rows after
    // it, as far as a row that had none; each list keeps no more slots
    // than the rows still to fill above it can use.
    void process_secondary_nodes(cmMachine* m, int prefer, int seq) {
        dprintfx(D_NEGOTIATE, "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer %d\n",
                 id(), acc->masters_needed, acc->workers_needed, seq, acc->top_row, prefer);
        for (int r = seq; r < rows(); ++r) {
            if (master_row(r)) continue;
            const int n = node_at(r);
            Slot** head = &acc->slot_list[static_cast<size_t>(n)];
            const bool first = !*head || (*head)->time > 0;
            auto* slot = new Slot;
            slot->machine_index = m->index;
            slot->machine = m;
            slot->time = 0;
            slot->prefer = prefer;
            slot->order_insert(head);
            ++acc->num_slots[static_cast<size_t>(n)];
            acc->num_slots[static_cast<size_t>(n)] -= Slot::within_bound(head, r - acc->top_row + 1);
            dprintfx(D_NEGOTIATE, "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row %d\n",
                     id(), n, r, acc->num_slots[static_cast<size_t>(n)], seq, acc->top_row);
            if (first) break;
        }
    }

    // 1 when the machine completes the step.
    int check_all_nodes(cmMachine* m) {
        const char* name = m->name().c_str();
        dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %s, step %s, top row %d\n", name, id(), acc->top_row);
        int prefer = 1;
        if (prefs.any()) {
            prefer = prefs.hold(step, m) ? 1 : 0;
            dprintfx(D_NEGOTIATE, "Step %s has preferences %s, prefer = %d \n", id(),
                     step->nodes()[0]->preferences().c_str(), prefer);
        }
        const bool exclusive = m->has(MACH_MASTER_NODE_EXCLUSIVE);
        for (int i = 0; i < rows(); ++i) {
            const int n = node_at(i);
            if (full(n)) {
                dprintfx(D_NEGOTIATE, "Check_all_nodes: Runlist for n %d = max instance %d\n", n,
                         node(n)->maxInstances());
                continue;
            }
            if (exclusive && n != 0) continue;
            if (!exclusive && master && n == 0) continue;
            const int q = qualified_row(m);
            dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n", name, id(), q,
                     i);
            if (q < 0 || i < q) continue;
            dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n",
                     m->index, 0, id(), i);
            std::unique_ptr<Machine_Allocation> alloc(allocation_for(m));
            if (!for_reservation()) {
                if (core.check_resources(step, node(n), alloc.get()) != 0) continue;
                if (core.check_machine(step, m) != 0) break;
            }
            dprintfx(D_NEGOTIATE,
                     "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker %d, seq %d\n",
                     m->index, id(), n, acc->masters_needed, acc->workers_needed, i);
            if (i != acc->top_row && !exclusive) {
                process_secondary_nodes(m, prefer, i);
                return 0;
            }
            if (prefs.any() && !exclusive && !prefer) {
                save_non_preferred(alloc.release(), i);
                dprintfx(D_NEGOTIATE,
                         "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. list, seq %d, "
                         "list size %d\n",
                         id(), name, i, static_cast<int>(acc->non_pref_list[0].size()));
                return 0;
            }
            --nodes_to_go;
            if (exclusive) {
                run(n).push_front(alloc.release());
                --acc->masters_needed;
                placed.insert(m);
            } else {
                put_worker(alloc.release(), n);
                acc->top_row = i + 1;
            }
            if (acc->masters_needed == 0 && nodes_to_go == 0) return 1;
            return exclusive ? 0 : move_top_row_down();
        }
        return 0;
    }

    // The rows still open take slots for now while every row above them
    // is filled, then the machines that missed only the preferences, each
    // saved at that row or an earlier one.
    int preference_nodes_for_tg() {
        int to_go = step->nodeCount();
        dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", id(), to_go);
        bool use_slots = true;
        for (int i = 0; i < rows() && to_go > 0; ++i) {
            const int n = node_at(i);
            const int minimum = node(n)->minInstances();
            if (static_cast<int>(run(n).size()) < minimum) {
                dprintfx(D_NEGOTIATE,
                         "preference_nodes_for_tg: - Step %s, seq %d, n %d, nodes_to_go %d, non_pref_list size %d\n",
                         id(), i, n, to_go, static_cast<int>(acc->non_pref_list[0].size()));
                Slot* slot = use_slots ? open_slot(n) : nullptr;
                if (slot) {
                    put_worker(allocation_for(slot->machine), n);
                    if (static_cast<int>(run(n).size()) == minimum) --to_go;
                    dprintfx(D_NEGOTIATE,
                             "preference_nodes_for_tg : get node from slot - Step %s node %d, worker %d, nodes_to_go "
                             "%d\n",
                             id(), n, acc->workers_needed, to_go);
                    continue;
                }
                auto& reserve = acc->non_pref_list[0];
                if (reserve.empty()) break;
                int k = 0;
                for (auto it = reserve.begin(); it != reserve.end(); ++k) {
                    Machine_Allocation* a = *it;
                    dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n", id(),
                             static_cast<int>(reserve.size()), k, a->machine->name().c_str());
                    const int idx = a->machine->index;
                    const int seq = idx >= 0 && static_cast<size_t>(idx) < acc->non_pref_seq.size()
                                        ? acc->non_pref_seq[static_cast<size_t>(idx)]
                                        : INT_MAX;
                    if (seq > i) {
                        ++it;
                        continue;
                    }
                    it = reserve.erase(it);
                    // A machine that took a group meanwhile (from a slot)
                    // takes no second one.
                    if (placed.count(a->machine)) {
                        delete a;
                        continue;
                    }
                    put_worker(a, n);
                    break;
                }
            }
            const int size = static_cast<int>(run(n).size());
            if (size == minimum)
                --to_go;
            else
                use_slots = false;
        }
        return to_go == 0 ? 0 : -1;
    }
};

}  // namespace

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
    std::vector<int> qualified;
    if (const cmStep::Extra* x = step->extra_if_any()) qualified = x->node_qualified;
    const Preferences prefs(step);
    const BoundReservation reservation(step);
    GeometryWalk walk{*this, step, acc, order, prefs, qualified, master_required(step), nodes, {}};
    acc->top_row = 0;
    acc->masters_needed = walk.master ? 1 : 0;
    acc->workers_needed = nodes - acc->masters_needed;
    if (walk.master && nodes > 0 && order[0] == 0) acc->top_row = 1;
    const char* fn = "int Scheduler::schedule_by_task_geometry(cmStep*, Accumulator*, Backfill*)";
    const MachineList machines = machines_to_walk();
    bool done = nodes == 0;
    for (int pass = 0; pass < 2 && !done; ++pass) {
        for (cmMachine* m : *machines) {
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
            if (reservation.admits(step, m, "schedule_by_task_geometry") && walk.check_all_nodes(m) == 1) done = true;
            m->unlock(fn);
        }
    }
    if (!done && acc->masters_needed == 0 && prefs.any()) done = walk.preference_nodes_for_tg() == 0;
    for (Slot*& head : acc->slot_list) {
        if (head) head->delete_list();
        head = nullptr;
    }
    return done ? 0 : -1;
}

// ---- the host-list strategy ------------------------------------------------------------------

namespace {

// The step's tasks ask adapter affinity: the CPU-set test then takes the
// adapters with the CPUs.
bool wants_adapter_affinity(cmStep* s, Node* node) {
    const int a = s->rset_request(*node).mcm.adapter_affinity;
    return a != McmReq::FLP_NONE && a != McmReq::UNSET;
}

}  // namespace

int Scheduler::schedule_by_hostlist(cmStep* step, Accumulator* acc, const std::vector<Backfill*>* held) {
    const char* id = step->id().c_str();
    const char* program = dprintf_command();
    const char* fn = "int Scheduler::schedule_by_hostlist(cmStep*, Accumulator*, const std::vector<Backfill*>*)";
    if (held && check_policy(step, *held) != 0) {
        dprintfx(D_NEGOTIATE, "step %s does not pass policy constraints test\n", id);
        return -1;
    }
    const int nodes = step->nodeCount();
    for (int i = 0; i < nodes; ++i)
        if (!floating_resources_resolve(step, step->nodes()[i])) return -1;
    const BoundReservation reservation(step);
    const MachineList walked = machines_to_walk();
    const bool interactive = step->job() && step->job()->isInteractive();
    bool all_ok = true;
    int placed = 0;
    for (int i = 0; i < nodes; ++i) {
        Node* node = step->nodes()[i];
        const String host = step->host_of_node(i);
        dprintfx(D_NEGOTIATE, "schedule_by_hostlist:host list index is %i, machine is %s\n", step->host_list_index(i),
                 host.c_str());
        auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(host.c_str()));
        if (!m) {
            add_reason(step, true,
                       "%s: 7858-860 Machine %s in hostlist is not in the cluster when Step %s is being "
                       "considered.\n",
                       program, host.c_str(), id);
            all_ok = false;
            continue;
        }
        const char* name = m->name().c_str();
        if (cmReservation* r = reservation.bound(); r && !r->holds(m)) {
            dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: Machine %s is not in reservation %s.\n", name,
                     r->reservation_id.c_str());
            add_reason(step, true,
                       "%s: 7858-879 Machine %s in hostlist is not in reservation %s when step %s is being "
                       "considered.\n",
                       program, name, r->reservation_id.c_str(), id);
            all_ok = false;
            continue;
        }
        if (std::find(walked->begin(), walked->end(), m) == walked->end()) {
            add_reason(step, true,
                       "%s: 7858-861 Machine %s in hostlist is unavailable when Step %s is being considered.\n",
                       program, name, id);
            all_ok = false;
            continue;
        }
        m->lock(fn);
        dprintfx(D_NEGOTIATE, "schedule_by_hostlist:Step %s is looking at Machine %s\n", id, name);
        if (!for_reservation() && m->overlapWithReservation(step, 0)) {
            dprintfx(D_NEGOTIATE | D_RESERVATION,
                     "RES(schedule_by_hostlist): Step %s cannot run on machine %s because it would overlap with a "
                     "reservation.\n",
                     id, name);
            m->unlock(fn);
            continue;
        }
        const String& mode = m->machine_mode();
        dprintfx(D_NEGOTIATE, "schedule_by_hostlist: machine %s mode is %s\n", name, mode.c_str());
        if (interactive && mode == "batch") {
            dprintfx(D_NEGOTIATE, "Interactive step %s cannot run on machine %s, mode is %s\n", id, name, mode.c_str());
            add_reason(step, true, "%s: 7858-875 Interactive step cannot run on machine %s, machine mode is %s.\n",
                       program, name, mode.c_str());
            all_ok = false;
        } else if (!interactive && mode == "interactive") {
            dprintfx(D_NEGOTIATE, "Batch step %s cannot run on machine %s, mode is %s\n", id, name, mode.c_str());
            all_ok = false;
        }
        // Once one node cannot have its machine the step cannot start:
        // the later hosts are only asked for their reasons.
        if (!all_ok) {
            m->unlock(fn);
            continue;
        }
        // The CPU sets and adapters as for a step not started yet.
        Machine_Allocation scratch;
        scratch.machine = m;
        if ((m->rsetSupport() != RSetReq::NONE || step->rset_request(*node).type != RSetReq::NONE) &&
            check_rset_usage(step, node, &scratch, 1) <= 0) {
            dprintfx(D_NEGOTIATE, "MCM check fails in machine %s for step %s\n", name, id);
            add_reason(step, true, "%s: 7858-867 Machine %s does not have free mcm to run the Step %s.\n", program,
                       name, id);
            dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in Hard::schedule_by_hostlist\n",
                     name);
            m->unlock(fn);
            continue;
        }
        if (step->adapterReqs().size() > 0 && !wants_adapter_affinity(step, node) &&
            check_adapter_usage(step, m, node, 1, 2) <= 0) {
            dprintfx(D_NEGOTIATE, "Adapter check fails in machine %s for step %s\n", name, id);
            add_reason(step, true, "%s: 7858-867 Machine %s does not have free adapter to run the Step %s.\n", program,
                       name, id);
            dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in Hard::schedule_by_hostlist\n",
                     name);
            m->unlock(fn);
            continue;
        }
        auto alloc = std::make_unique<Machine_Allocation>();
        alloc->machine = m;
        if (for_reservation() || (check_resources(step, node, alloc.get()) == 0 && check_machine(step, m) == 0)) {
            acc->run_list[static_cast<size_t>(i)].push_back(alloc.release());
            acc->incrementTaskCount(node->initiatorCount(0));
            ++placed;
        }
        m->unlock(fn);
    }
    return all_ok && placed == nodes ? 0 : -1;
}

// ---- placing a whole step ------------------------------------------------------------------

std::unique_ptr<Accumulator> Scheduler::schedule_step(cmStep* step, Backfill* map, int whatfor) {
    const char* id = step->id().c_str();
    // The class's free machines and initiators, then the limits on the
    // step; machines for a reservation are chosen without them.
    ClassRec* cls = step->class_rec;
    const int kind = step->stepVars().blocking;
    const bool now = whatfor != 1;
    if (now && cls && kind == 0) {
        int needed = 0;
        for (int i = 0; i < step->nodeCount(); ++i) needed += step->nodes()[i]->minInstances();
        const int available = VirtualWindow::value(cls->num_node_avail);
        if (available < needed) {
            dprintfx(D_NEGOTIATE,
                     "Not enough machines to start step %s, machines available = %d, machines needed = %d\n", id,
                     available, needed);
            return nullptr;
        }
    }
    if (now && cls) {
        long long needed = 0;
        for (int i = 0; i < step->nodeCount(); ++i)
            needed += static_cast<long long>(step->nodes()[i]->minInstances()) * step->nodes()[i]->initiatorCount(0);
        const int available = VirtualWindow::value(cls->num_init_avail);
        if (available < needed) {
            dprintfx(D_NEGOTIATE,
                     "Not enough class initiators to start step %s, initiators available = %d, initiators needed = "
                     "%lld\n",
                     id, available, needed);
            return nullptr;
        }
    }
    if (now && (check_global_quotas(step) < 0 || check_max_limit(step) < 0)) return nullptr;
    // The strategies below learn what the placement is for.
    struct Purpose {
        int saved = placement_purpose;
        explicit Purpose(int w) { placement_purpose = w == 1 ? 1 : 0; }
        ~Purpose() { placement_purpose = saved; }
    } purpose(whatfor);
    // The machines' network fabrics: the model knows one (number 0) and no
    // step names fabrics it requires, so one attempt; the rotation still
    // turns, so that several fabrics would each start the next step.
    const int low = 0, high = 0;
    const unsigned fabrics = static_cast<unsigned>(high - low + 1);
    dprintfx(D_NEGOTIATE, "schedule_step:: low_fabric = %d, high_fabric = %d\n", low, high);
    const unsigned rotation = static_cast<unsigned>(++fabric_rotation_);
    int total = 0;
    for (int i = 0; i < step->nodeCount(); ++i) total += step->nodes()[i]->maxInstances();
    if (total < step->nodeCount()) total = step->nodeCount();
    for (unsigned k = 0; k < fabrics; ++k) {
        auto acc = std::make_unique<Accumulator>(total);
        acc->fabric = low + static_cast<int>((k + rotation) % fabrics);
        dprintfx(D_NEGOTIATE, "Attempting fabric number %d, low fabric index = %d, high fabric index = %d.\n",
                 acc->fabric, low, high);
        int rc;
        if (step->host_list_count() > 0)
            rc = schedule_by_hostlist(step, acc.get());
        else if (!step->taskGeometry.empty())
            rc = schedule_by_task_geometry(step, acc.get(), map);
        else if (kind == 0)
            rc = schedule_by_nodes(step, acc.get(), map);
        else if (kind == 1)
            rc = schedule_by_packing(step, acc.get(), map);
        else
            rc = schedule_by_blocking(step, acc.get(), map);
        if (rc != 0) continue;
        if (now)
            dprintfx(D_NEGOTIATE, "Step %s can start\n", id);
        else
            dprintfx(D_NEGOTIATE | D_RESERVATION,
                     "AR: Hard::schedule_step: Machines with enough resources to run step %s have been selected.\n",
                     id);
        return acc;
    }
    return nullptr;
}
