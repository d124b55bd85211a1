// The gang placement bound to the central manager (see GangPlacementHost.h).
#include "gang/GangPlacementHost.h"

#include <algorithm>
#include <climits>

#include "ClassRec.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "config/WqConfigRecords.h"
#include "scheduler/Scheduler.h"
#include "thread/LockTrace.h"
#include "util/Debug.h"
#include "util/Job.h"
#include "util/Node.h"
#include "util/SimpleVector.h"

namespace {

// The class domain of a machine: that of its first run-class record.
int machine_domain(cmMachine* m) {
    int domain = -1;
    m->for_each_runclass([&](RunClassRec* r) {
        if (domain < 0 && r->class_rec) domain = r->class_rec->domain;
    });
    return domain < 0 ? 0 : domain;
}

}  // namespace

DaemonGangPlacement::DaemonGangPlacement(Scheduler& scheduler) : GangPlacementHost(&scheduler), scheduler_(scheduler) {}

DaemonGangPlacement::~DaemonGangPlacement() = default;

cmMachine* DaemonGangPlacement::machine_at(int index) const {
    return index >= 0 && index < static_cast<int>(table_.size()) ? table_[static_cast<size_t>(index)] : nullptr;
}

void DaemonGangPlacement::set_bit_map_size(int bits) {
    bits_ = std::max(bits_, bits);
}

void DaemonGangPlacement::begin_cycle() {
    static const char* const fn = "void DaemonGangPlacement::begin_cycle()";
    table_.clear();
    {
        SimpleVector<WqMachine*> all;
        WQ_READ_LOCK(Machine::MachineSync, "MachineSync");
        Machine::do_list(all);
        WQ_UNLOCK(Machine::MachineSync, "MachineSync");
        for (int i = 0; i < all.size(); ++i) {
            auto* m = dynamic_cast<cmMachine*>(all[i]);
            if (!m || m->index < 0) continue;
            if (static_cast<int>(table_.size()) <= m->index) table_.resize(static_cast<size_t>(m->index) + 1, nullptr);
            table_[static_cast<size_t>(m->index)] = m;
        }
    }
    while (bits_ < static_cast<int>(table_.size())) bits_ += 32;
    path_.clear();
    if (cm* d = cm::thecm) {
        BT_Path::Stack p(0, 5);
        for (void* e = d->serverpath.cursor().locate_first(p); e; e = d->serverpath.cursor().locate_next(p))
            path_.push_back(static_cast<cmMachine*>(e));
    }
    // Every set counted anew from its members.
    for (DisjointSet* s : sets_.in_order()) {
        s->lock(fn);
        sets_.remove(s);
        s->set_reset_data();
        for (int i = s->node_vec.next(-1); i >= 0; i = s->node_vec.next(i))
            if (cmMachine* m = machine_at(i)) {
                m->lock(fn);
                s->set_node_update(m, 0);
                m->unlock(fn);
            }
        if (s->set_max_mpl_cnt != s->new_max_mpl_cnt || s->set_cur_mpl_cnt != s->new_cur_mpl_cnt)
            s->update_mpl_counts();
        sets_.insert(s);
        s->unlock(fn);
    }
    // A machine of the server path in no set joins its domain's first set.
    for (cmMachine* m : path_) {
        bool held = false;
        for (DisjointSet* s : sets_.in_order()) held = held || s->holds(m->index);
        if (held) continue;
        m->lock(fn);
        const int domain = machine_domain(m);
        DisjointSet* target = nullptr;
        for (DisjointSet* s : sets_.in_order())
            if (s->class_domain == domain) {
                target = s;
                break;
            }
        if (target) {
            target->lock(fn);
            sets_.remove(target);
        } else {
            target = new DisjointSet(*this, bits_);
            target->lock(fn);
            target->class_domain = domain;
        }
        target->set_node_add(m, 1);
        sets_.insert(target);
        target->unlock(fn);
        m->unlock(fn);
    }
}

void DaemonGangPlacement::end_cycle() {
    maps_.clear();
}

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
    if (it == maps_.end()) it = maps_.emplace(step, scheduler_.create_vector_map(step)).first;
    return it->second ? it->second->node_map(node) : nullptr;
}

bool DaemonGangPlacement::is_interactive(cmStep* step) {
    return step->job() && step->job()->isInteractive();
}

bool DaemonGangPlacement::workload_managed(cmMachine*) {
    return max_steps_running_per_machine() < INT_MAX;
}

int DaemonGangPlacement::max_steps_running_per_machine() {
    return cm::thecm ? cm::thecm->settings().max_steps_running_per_machine : INT_MAX;
}

int DaemonGangPlacement::preempt_support_type() {
    RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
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
    return start ? start(step, acc, fabric, mode) : -1;
}

void DaemonGangPlacement::adjust_resource_count(const std::vector<Backfill*>& held,
                                                std::list<Machine_Allocation*>& run_list, cmStep* step, Node* node) {
    for (Machine_Allocation* a : run_list) {
        cmMachine* m = a->machine;
        for (Backfill* map : held) {
            int j = -1;
            for (int n = 0; n < map->node_count && j < 0; ++n)
                if (map->test(n, m->index)) j = n;
            if (j < 0) continue;
            dprintfx(D_NEGOTIATE, "Adjust resource for machine %s, index %d, j %d, n %d\n", m->name().c_str(), m->index,
                     j, a->num_tasks);
            const int used = node->initiatorCount(0) * a->num_tasks;
            m->backfill_starters -= used;
            if (map->class_rec == step->class_rec) m->backfill_class_inits -= used;
        }
    }
}

void DaemonGangPlacement::chk_start_expression(cmStep* step, Accumulator* candidates, Accumulator* work, int node) {
    auto& from = candidates->run_list[static_cast<size_t>(node)];
    auto& to = work->run_list[static_cast<size_t>(node)];
    for (Machine_Allocation* a : from) {
        if (machine_candidate && machine_candidate(a->machine, step) != 1) {
            // A machine over a start-class limit waits as a slot of now.
            auto* slot = new Slot;
            slot->machine_index = a->machine->index;
            slot->machine = a->machine;
            slot->order_insert(&work->slot_list[static_cast<size_t>(node)]);
            ++work->num_slots[static_cast<size_t>(node)];
            continue;
        }
        auto* c = new Machine_Allocation;
        c->machine = a->machine;
        c->num_tasks = a->num_tasks;
        c->max_tasks = a->max_tasks;
        to.push_back(c);
    }
}

void DaemonGangPlacement::test_start_expr_rules(cmStep* step, Accumulator* acc) {
    if (start_expr_rules) start_expr_rules(step, acc);
}
