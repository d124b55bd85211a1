// The gang placement bound to the central manager (see GangPlacementHost.h).
#include "gang/GangPlacementHost.h"

#include <algorithm>
#include <climits>

#include "base/SimpleVector.h"
#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "gang/GangScheduler.h"
#include "log/Debug.h"
#include "records/Job.h"
#include "records/Node.h"
#include "records/Task.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "state/cmStep.h"
#include "thread/LockTrace.h"

// Binds gang placement to the running scheduler and to the manager's machines. Each cycle starts
// in begin_cycle(), which rebuilds the index table and server path through refresh() and then
// sorts the path's machines into disjoint sets; end_cycle() drops the vector maps cached in
// between. Start-expression hooks prefer an installed callback, then the Gang scheduler if the
// cast here succeeded. Resource checks share a ledger: begin_resolution() empties it,
// release_preemptable() adds what victims hold, and free_of() counts those amounts as available,
// so victims must be released before the fit is tested.
DaemonGangPlacement::DaemonGangPlacement(Scheduler& scheduler)
    : GangPlacementHost(&scheduler), scheduler_(scheduler), gang_(dynamic_cast<Gang*>(&scheduler)) {}

DaemonGangPlacement::~DaemonGangPlacement() = default;

// Returns null for an index out of range and also for a gap in the table, so callers have to test
// the result.
cmMachine* DaemonGangPlacement::machine_at(int index) const {
    return index >= 0 && index < static_cast<int>(table_.size()) ? table_[static_cast<size_t>(index)] : nullptr;
}

void DaemonGangPlacement::set_bit_map_size(int bits) {
    // The size only grows; a request below the present value changes nothing.
    bits_ = std::max(bits_, bits);
}

// Machines are stored by their own index, not by list position. Afterwards bits_ is raised in
// steps of 32 until it covers the table: with bits_ at 32 and 40 slots it becomes 64.
void DaemonGangPlacement::refresh() {
    table_.clear();
    {
        SimpleVector<WqMachine*> all;
        // The read lock covers only the filling of the local list; the filtering below runs after
        // it is released.
        WQ_READ_LOCK(Machine::MachineSync, "MachineSync");
        Machine::do_list(all);
        WQ_UNLOCK(Machine::MachineSync, "MachineSync");
        for (int i = 0; i < all.size(); ++i) {
            auto* m = dynamic_cast<cmMachine*>(all[i]);
            // A negative index would turn into a huge size_t in the resize below, so such machines
            // stay out of the table.
            if (!m || m->index < 0) continue;
            // Indexes may arrive in any order and with holes. Index 7 arriving at a table of size
            // 3 grows it to 8, and slots 3 to 6 stay null unless their machines turn up.
            if (static_cast<int>(table_.size()) <= m->index) table_.resize(static_cast<size_t>(m->index) + 1, nullptr);
            table_[static_cast<size_t>(m->index)] = m;
        }
    }
    while (bits_ < static_cast<int>(table_.size())) bits_ += 32;
    path_.clear();
    // Without a manager the path stays empty, and begin_cycle() then has no machine to place.
    if (cm* d = cm::thecm) {
        BT_Path::Stack p(0, 5);
        for (void* e = d->serverpath.cursor().locate_first(p); e; e = d->serverpath.cursor().locate_next(p))
            path_.push_back(static_cast<cmMachine*>(e));
    }
    // With a scheduler that is not a Gang, the subset size keeps its earlier value.
    if (gang_) node_subset_size = gang_->settings().node_subset_size;
}

void DaemonGangPlacement::begin_cycle() {
    static const char* const fn = "virtual void Gang::do_dispatching()";
    // Has to come first: the loops below read path_ and node_subset_size, which it sets.
    refresh();
    sets_.init_disjsets();
    // The members first, each into the set that holds it; the machines in
    // no set join one afterwards, so that a fusion of sets never counts a
    // machine twice.
    std::vector<cmMachine*> homeless;
    for (cmMachine* m : path_) {
        m->lock(fn);
        DisjointSet* holder = nullptr;
        // The search leaves the matching set locked on break and unlocks each set that does not
        // match, so at most one set is locked when the loop ends.
        for (DisjointSet* s : sets_.in_order()) {
            s->lock(fn);
            if (s->holds(m->index)) {
                holder = s;
                break;
            }
            s->unlock(fn);
        }
        if (holder) {
            // The set is taken out while its node data changes and is put back afterwards. Doing
            // this after the search loop also keeps the sequence being walked unchanged.
            sets_.remove(holder);
            holder->set_node_update(m, 1);
            sets_.insert(holder);
            holder->unlock(fn);
        } else {
            homeless.push_back(m);
        }
        m->unlock(fn);
    }
    for (cmMachine* m : homeless) {
        m->lock(fn);
        sets_.do_disjoint_add_node(*this, m, node_subset_size);
        m->unlock(fn);
    }
}

void DaemonGangPlacement::end_cycle() {
    maps_.clear();
}

// Set bits whose index has no machine in the table are skipped, and a set left with no machine
// yields no group, so there can be fewer groups than sets.
std::vector<std::vector<cmMachine*>> DaemonGangPlacement::groups() const {
    std::vector<std::vector<cmMachine*>> out;
    for (DisjointSet* s : sets_.in_order()) {
        std::vector<cmMachine*> group;
        for (int i = s->node_vec.next(-1); i >= 0; i = s->node_vec.next(i))
            if (cmMachine* m = machine_at(i)) group.push_back(m);
        if (!group.empty()) out.push_back(std::move(group));
    }
    return out;
}

const BitVector* DaemonGangPlacement::vector_map(cmStep* step, int node) {
    auto it = maps_.find(step);
    // A null map is cached as well, so the scheduler is asked once per step until end_cycle()
    // clears the cache.
    if (it == maps_.end()) it = maps_.emplace(step, scheduler_.create_vector_map(step)).first;
    return it->second ? it->second->node_map(node) : nullptr;
}

bool DaemonGangPlacement::is_interactive(cmStep* step) {
    return step->job() && step->job()->isInteractive();
}

bool DaemonGangPlacement::workload_managed(cmMachine*) {
    // INT_MAX stands for no limit, so the answer is the same for every machine and is false when
    // there is no manager.
    return max_steps_running_per_machine() < INT_MAX;
}

int DaemonGangPlacement::max_steps_running_per_machine() {
    return cm::thecm ? cm::thecm->settings().max_steps_running_per_machine : INT_MAX;
}

int DaemonGangPlacement::preempt_support_type() {
    RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
    // With no cluster record the type is 0, which release_preemptable() treats like any type other
    // than 3.
    return cluster ? cluster->preempt_support_type() : 0;
}

void DaemonGangPlacement::resource_by_preemption_fixed(cmStep* step, Accumulator* acc) {
    if (fixed_preemption) fixed_preemption(step, acc);
}

void DaemonGangPlacement::update_machine_step_preemption(const std::vector<Backfill*>&, cmStep* step,
                                                         Accumulator* acc) {
    if (preempt) preempt(step, acc);
}

void DaemonGangPlacement::do_preempt_alls(cmStep* step, Accumulator* acc) {
    if (preempt_alls) preempt_alls(step, acc);
}

int DaemonGangPlacement::go_start_job(cmStep* step, Accumulator* acc, int fabric, int mode) {
    // Without a start callback nothing is started and the result is -1; otherwise the callback's
    // own result is passed on.
    return start ? start(step, acc, fabric, mode) : -1;
}

// Charges each machine in the run list once for every held map that includes it. With an initiator
// count of 2 and 3 tasks, one map takes 6 from backfill_starters, and two such maps take 12.
void DaemonGangPlacement::adjust_resource_count(const std::vector<Backfill*>& held,
                                                std::list<Machine_Allocation*>& run_list, cmStep* step, Node* node) {
    for (Machine_Allocation* a : run_list) {
        cmMachine* m = a->machine;
        for (Backfill* map : held) {
            int j = -1;
            // Stops at the first node whose bit is set, so a machine that appears under several
            // nodes of one map is still charged once for that map.
            for (int n = 0; n < map->node_count && j < 0; ++n)
                if (map->test(n, m->index)) j = n;
            if (j < 0) continue;
            dprintfx(D_NEGOTIATE, "Adjust resource for machine %s, index %d, j %d, n %d\n", m->name().c_str(), m->index,
                     j, a->num_tasks);
            const int used = node->initiatorCount(0) * a->num_tasks;
            m->backfill_starters -= used;
            // The per-class count drops only for maps of the step's own class, while the starter
            // count above drops for any class.
            if (map->class_rec == step->class_rec) m->backfill_class_inits -= used;
        }
    }
}

bool DaemonGangPlacement::has_start_class_rule(cmStep* step) {
    return GangPlacementHost::has_start_class_rule(step) || gang_implied_start_class_rule();
}

void DaemonGangPlacement::chk_start_expression(cmStep* step, Accumulator* candidates, Accumulator* work, int node) {
    if (machine_candidate)
        gang_chk_start_expression(step, candidates, work, node, machine_candidate);
    else if (gang_)
        gang_->ChkStartExpression(step, candidates, work, node);
    else
        GangPlacementHost::chk_start_expression(step, candidates, work, node);
}

// Unlike chk_start_expression(), this has no base class fallback: with neither a callback nor a
// Gang it does nothing.
void DaemonGangPlacement::test_start_expr_rules(cmStep* step, Accumulator* acc) {
    if (start_expr_rules)
        start_expr_rules(step, acc);
    else if (gang_)
        gang_->TestStartExprRules(step, acc);
}

std::vector<String>& DaemonGangPlacement::start_expr_run_class_list() {
    return gang_ ? gang_->StartExprRunClassList() : GangPlacementHost::start_expr_run_class_list();
}

// ---- consumable resources ------------------------------------------------------------

namespace {

constexpr uint64_t kCons = D_RESOURCE | D_FULLDEBUG;

// What one node instance asks of each consumable resource the cluster
// schedules by (its tasks' needs times their tasks per instance), or, with
// `per_task`, what one task asks.
std::map<String, long long> asked(Node* node, bool per_task) {
    std::map<String, long long> out;
    if (!node) return out;
    for (int i = 0; i < node->tasks().size(); ++i) {
        Task* t = node->tasks()[i];
        if (!t) continue;
        // A task count of zero or less counts as one.
        const long long tasks = per_task ? 1 : (t->numTasks() > 0 ? t->numTasks() : 1);
        for (int k = 0; k < t->resourceReqs().size(); ++k) {
            WqResourceReq* r = t->resourceReqs()[k];
            if (!r || !r->scheduled()) continue;
            const unsigned long long each = r->amount();
            // Capping at LLONG_MAX / 1024 keeps the conversion from going negative and leaves room
            // for the multiplication by up to 1024 tasks.
            const long long a = each > static_cast<unsigned long long>(LLONG_MAX / 1024) ? LLONG_MAX / 1024
                                                                                         : static_cast<long long>(each);
            // Needs with the same name add up across tasks. With per_task, two tasks asking 100
            // and 50 give 150, whatever their task counts.
            out[r->name()] += a * tasks;
        }
    }
    return out;
}

}  // namespace

// The totals and the records of who was already counted are cleared together; were the records
// kept, a victim's holdings would be missing from the new totals.
void DaemonGangPlacement::begin_resolution(cmStep*) {
    released_.clear();
    released_floating_.clear();
    released_on_.clear();
    released_floating_by_.clear();
}

void DaemonGangPlacement::release_preemptable(cmStep* victim, cmMachine* m, int mpl) {
    static const char* const fn =
        "int Gang::schedule_preempt_gang_slot(cmStep*, SimpleVector<BitVector*>*, Accumulator*, int)";
    if (!victim || !m) return;
    const String& id = victim->id();
    // Each pair of victim and machine is counted once, so a repeated call, even at another MPL,
    // does not add its usage again.
    if (released_on_.insert({victim, m}).second) {
        for (int i = 0; i < m->resources().size(); ++i) {
            WqResource* r = m->resources()[i];
            if (!r || !r->preemptable()) continue;
            if (const long long held = r->usage(id); held > 0) released_[m][r->name()] += held;
        }
    }
    // Floating resources belong to no machine, so a victim spread over three machines gives its
    // share back once.
    if (released_floating_by_.insert(victim).second)
        for (int i = 0; i < cmModel::current().floating.count(); ++i) {
            WqResource* r = cmModel::current().floating.at(i);
            if (!r || !r->preemptable()) continue;
            if (const long long held = r->usage(id); held > 0) released_floating_[r->name()] += held;
        }
    // The victim's adapter windows there count as free at the MPL, unless
    // the cluster's preemption leaves them held (type 3).
    if (victim->adapterReqs().size() > 0 && preempt_support_type() != 3) {
        m->lock(fn);
        for (int i = 0; i < m->adapters().size(); ++i)
            if (WqAdapter* a = m->adapters()[i]; a && a->windowsHeldBy(id) > 0) a->markPreempt(id, mpl);
        m->unlock(fn);
    }
    dprintfx(kCons, "CONS %s: called resolveResources PREEMPTABLE on machine %s for step %s at mpl %d\n", fn,
             m->name().c_str(), id.c_str(), mpl);
}

// A null machine selects the floating totals; a name with no entry counts as 0.
long long DaemonGangPlacement::released(cmMachine* m, const String& resource) const {
    if (!m) {
        auto it = released_floating_.find(resource);
        return it == released_floating_.end() ? 0 : it->second;
    }
    auto it = released_.find(m);
    if (it == released_.end()) return 0;
    auto jt = it->second.find(resource);
    return jt == it->second.end() ? 0 : jt->second;
}

// With a total of 10, 7 used in the current window and 4 released, the result is 3 + 4 = 7. Usage
// above the total counts as 0 free, and the sum stops at LLONG_MAX instead of overflowing.
long long DaemonGangPlacement::free_of(WqResource* r, cmMachine* m) const {
    const VirtualWindow w = VirtualWindow::current();
    const long long used = r->usedBetween(w.cur, w.last);
    const long long free = r->total() > used ? r->total() - used : 0;
    const long long back = released(m, r->name());
    return back > LLONG_MAX - free ? LLONG_MAX : free + back;
}

// One source must cover the whole amount: 5 free floating and 5 free on the machine do not satisfy
// a need of 8. The MPL is only logged.
bool DaemonGangPlacement::consumables_fit(cmStep* step, Node* node, cmMachine* m, int mpl) {
    bool all = true;
    for (const auto& [name, amount] : asked(node, false)) {
        // The cluster's floating resource first, then the machine's own.
        WqResource* f = cmModel::current().floating.get(name);
        bool done = f && free_of(f, nullptr) >= amount;
        // With no machine given, only floating resources are judged, and a name that is not
        // floating does not fail the check.
        if (!m) {
            if (f && !done) all = false;
            continue;
        }
        if (!done)
            if (WqResource* r = m->get_resource(name)) done = free_of(r, m) >= amount;
        all = all && done;
    }
    dprintfx(kCons, "CONS %s: called resolveResources NOW on machine %s for step %s at mpl %d.  allResolved=%d.\n",
             "bool DaemonGangPlacement::consumables_fit(cmStep*, Node*, cmMachine*, int)",
             m ? m->name().c_str() : "(cluster)", step->id().c_str(), mpl, all ? 1 : -1);
    return all;
}

// The scarcest resource decides: 10 free at 3 per task allows 3 tasks, 4 free at 2 allows 2, so
// the result is 2. If nothing limits the step, it is INT_MAX.
int DaemonGangPlacement::consumable_tasks(cmStep* step, Node* node, cmMachine* m, int mpl) {
    long long tasks = INT_MAX;
    for (const auto& [name, amount] : asked(node, true)) {
        // Skips needs of zero, which would otherwise divide by zero below.
        if (amount <= 0) continue;
        WqResource* f = cmModel::current().floating.get(name);
        // A floating resource takes precedence, and the machine's own is consulted only when no
        // floating one has that name.
        WqResource* r = f ? f : (m ? m->get_resource(name) : nullptr);
        if (!r) {
            // Nothing anywhere holds it: no task gets it on a machine.
            if (m) tasks = 0;
            continue;
        }
        tasks = std::min(tasks, free_of(r, f ? nullptr : m) / amount);
    }
    dprintfx(kCons, "CONS %s: called resolveHowManyResources NOW on machine %s for step %s.  numResolved = %d\n",
             "int DaemonGangPlacement::consumable_tasks(cmStep*, Node*, cmMachine*, int)",
             m ? m->name().c_str() : "(cluster)", step->id().c_str(), static_cast<int>(tasks));
    (void)mpl;
    // The count starts at INT_MAX and is only ever lowered, so it fits an int.
    return static_cast<int>(tasks);
}
