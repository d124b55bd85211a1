// The disjoint machine sets of the gang scheduler (see DisjointSet.h).
#include "gang/DisjointSet.h"
#include <atomic>

#include <algorithm>
#include <atomic>

#include "ClassRec.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "util/Debug.h"
#include "util/GangSchedulingMatrix.h"
#include "util/Node.h"

int gang_free_cpus(cmMachine* m, int mpl) {
    int used = 0;
    for (int cpu = 0; cpu < m->max_smp_tasks; ++cpu)
        if (m->queryGangMatrixSlot(cpu, mpl)) ++used;
    return std::max(0, m->max_smp_tasks - used);
}

int gang_step_cpus(cmStep* s) {
    if (const cmStep::Extra* x = s->extra_if_any(); x && !x->gang_tasks.empty())
        return static_cast<int>(x->gang_tasks.size());
    int cpus = 0;
    for (int i = 0; i < s->nodeCount(); ++i) cpus += s->nodes()[i]->machineCount() * s->nodes()[i]->initiatorCount(0);
    return cpus;
}

int gang_step_machines(cmStep* s) {
    return s->run_mach_count;
}

long DisjointSet::next_serial() {
    static std::atomic<long> next{0};
    return next.fetch_sub(1) - 1;
}

DisjointSet::DisjointSet(GangSetWorld& world, int bits) : node_vec(bits), update_vec(bits), world_(world) {
    matrix_ = new GangSchedulingMatrix(world.matrix_time_slices(), world.matrix_creation_time());
    matrix_->get_ref("DisjointSet");
}

DisjointSet::~DisjointSet() {
    if (matrix_) matrix_->rel_ref("DisjointSet");
}

void DisjointSet::lock(const char* function) {
    dprintfx(D_LOCKING, "%s: Requesting lock for disjoint set %d.\n", function, id());
    lock_.p();
    dprintfx(D_LOCKING, "%s: Acquired lock for disjoint set %d.\n", function, id());
}

void DisjointSet::unlock(const char* function) {
    lock_.v();
    dprintfx(D_LOCKING, "%s: Released lock for disjoint set %d.\n", function, id());
}

int& DisjointSet::at(std::vector<int>& v, int mpl) {
    if (static_cast<int>(v.size()) <= mpl) v.resize(static_cast<size_t>(mpl) + 1, 0);
    return v[static_cast<size_t>(mpl)];
}

int DisjointSet::mpl_cpus(int mpl) const {
    return (mpl >= 0 && mpl < static_cast<int>(set_mpl_cpus.size())) ? set_mpl_cpus[static_cast<size_t>(mpl)] : 0;
}

int DisjointSet::mpl_machines(int mpl) const {
    return (mpl >= 0 && mpl < static_cast<int>(set_mpl_machines.size())) ? set_mpl_machines[static_cast<size_t>(mpl)]
                                                                         : 0;
}

void DisjointSet::widen() {
    if (node_vec.size() < world_.machine_count()) world_.set_bit_map_size(world_.machine_count());
    if (node_vec.size() < world_.bit_map_size()) node_vec.resize(world_.bit_map_size());
}

NodeSchedule* DisjointSet::row_of(cmMachine* m) {
    const int cpus = std::max(0, m->max_smp_tasks);
    const int slices = std::max(1, m->getCurrentMPL());
    auto* row = new NodeSchedule(m->name(), cpus, slices);
    for (int cpu = 0; cpu < cpus; ++cpu)
        for (int mpl = 0; mpl < slices; ++mpl)
            if (cmStep* s = m->queryGangMatrixSlot(cpu, mpl)) row->setSlice(cpu, mpl, s->id());
    return row;
}

void DisjointSet::set_reset_data() {
    set_avail_mpl = new_set_avail_mpl = 1;
    set_cur_mpl_cnt = new_cur_mpl_cnt = 0;
    set_max_mpl_cnt = new_max_mpl_cnt = 0;
    set_cpus = set_nodes = working_nodes = 0;
    at(set_mpl_cpus, 0) = 0;
    at(set_mpl_machines, 0) = 0;
    widen();
    update_vec = BitVector(world_.bit_map_size());
}

void DisjointSet::set_node_add(cmMachine* m, int flag) {
    dprintfx(D_MACHINE, "%s: Add machine %s (index=%d) to set %d.\n", __PRETTY_FUNCTION__, m->name().c_str(), m->index,
             id());
    widen();
    if (update_vec.size() < node_vec.size()) update_vec = BitVector(world_.bit_map_size());
    matrix_->addNode(m->name(), row_of(m));
    set_node_update(m, flag);
}

void DisjointSet::set_node_update(cmMachine* m, int flag) {
    node_vec.set(m->index);
    update_vec.set(m->index);
    const int e = m->getLowestAvailableMPL();
    if (e < set_avail_mpl && e < new_set_avail_mpl) new_set_avail_mpl = e;
    if (m->max_mpl_cnt > set_max_mpl_cnt) {
        if (new_max_mpl_cnt < m->max_mpl_cnt) new_max_mpl_cnt = m->max_mpl_cnt;
    } else if (m->max_mpl_cnt < set_max_mpl_cnt) {
        m->max_mpl_cnt = set_max_mpl_cnt;
    }
    const int current = m->getCurrentMPL();
    if (current > set_cur_mpl_cnt) {
        if (new_cur_mpl_cnt < current) new_cur_mpl_cnt = current;
    } else if (current < set_cur_mpl_cnt) {
        m->setCurrentMPL(set_cur_mpl_cnt);
    }
    ++working_nodes;
    set_cpus += std::max(0, m->max_smp_tasks);
    for (int i = 0; i < set_max_mpl_cnt; ++i) {
        at(set_mpl_cpus, i) += gang_free_cpus(m, i);
        at(set_mpl_machines, i) += 1;
    }
    set_avail_mpl = new_set_avail_mpl;
    set_nodes = working_nodes;
    if (flag && (set_max_mpl_cnt != new_max_mpl_cnt || set_cur_mpl_cnt != new_cur_mpl_cnt)) {
        // The recount locks every member, this machine too.
        m->unlock(__PRETTY_FUNCTION__);
        update_mpl_counts();
        m->lock(__PRETTY_FUNCTION__);
    }
}

void DisjointSet::update_mpl_counts() {
    dprintfx(D_FULLDEBUG, "%s: set_max_mpl_cnt=%d, new_max_mpl_cnt=%d, set_cur_mpl_cnt=%d, new_cur_mpl_cnt=%d\n",
             __PRETTY_FUNCTION__, set_max_mpl_cnt, new_max_mpl_cnt, set_cur_mpl_cnt, new_cur_mpl_cnt);
    const int width = std::min(update_vec.size(), node_vec.size());
    for (int i = update_vec.next(-1); i >= 0 && i < width; i = update_vec.next(i)) {
        cmMachine* m = world_.machine_at(i);
        if (!m) continue;
        m->lock(__PRETTY_FUNCTION__);
        m->max_mpl_cnt = new_max_mpl_cnt;
        m->setCurrentMPL(new_cur_mpl_cnt);
        for (int j = set_max_mpl_cnt; j < new_max_mpl_cnt; ++j) {
            at(set_mpl_cpus, j) += gang_free_cpus(m, j);
            at(set_mpl_machines, j) += 1;
        }
        m->unlock(__PRETTY_FUNCTION__);
    }
    set_max_mpl_cnt = new_max_mpl_cnt;
    set_cur_mpl_cnt = new_cur_mpl_cnt;
}

void DisjointSet::set_node_add(const std::vector<cmMachine*>& machines) {
    for (cmMachine* m : machines) {
        m->lock(__PRETTY_FUNCTION__);
        set_node_add(m, 0);
        m->unlock(__PRETTY_FUNCTION__);
    }
    if (set_max_mpl_cnt != new_max_mpl_cnt || set_cur_mpl_cnt != new_cur_mpl_cnt) update_mpl_counts();
}

void DisjointSet::set_node_add(const BitVector& nodes) {
    std::vector<cmMachine*> machines;
    for (int i = nodes.next(-1); i >= 0; i = nodes.next(i))
        if (cmMachine* m = world_.machine_at(i)) machines.push_back(m);
    set_node_add(machines);
}

void DisjointSet::set_node_delete(cmMachine* m) {
    dprintfx(D_MACHINE, "%s: Delete machine %s (index=%d) from set %d.\n", __PRETTY_FUNCTION__, m->name().c_str(),
             m->index, id());
    if (node_vec.test(m->index)) {
        set_cpus -= std::max(0, m->max_smp_tasks);
        --working_nodes;
        for (int i = 0; i < m->max_mpl_cnt; ++i) {
            const int free_cpus = gang_free_cpus(m, i);
            if (free_cpus > 0) at(set_mpl_cpus, i) -= free_cpus;
            at(set_mpl_machines, i) -= 1;
            // Only ever lowered here: the set loses what the machine gave.
            if (at(set_mpl_cpus, i) <= 0 && i == set_avail_mpl) --new_set_avail_mpl;
        }
        node_vec.clear(m->index);
        update_vec.clear(m->index);
    }
    matrix_->removeNode(m->name());
    set_avail_mpl = new_set_avail_mpl;
    set_nodes = working_nodes;
}

void DisjointSet::set_mpl_update(int mpl, int cpus, int machines) {
    if (mpl < 0) return;
    new_set_avail_mpl = set_avail_mpl;
    at(set_mpl_cpus, mpl) += cpus;
    at(set_mpl_machines, mpl) += machines;
    if (machines < 0) {
        if (set_cur_mpl_cnt <= mpl) new_cur_mpl_cnt = mpl + 1;
        if (at(set_mpl_cpus, mpl) <= 0 && mpl == set_avail_mpl)
            for (int i = mpl + 1; i < new_cur_mpl_cnt; ++i)
                if (at(set_mpl_cpus, i) > 0) new_set_avail_mpl = i;
    } else if (machines > 0 && new_set_avail_mpl > mpl) {
        new_set_avail_mpl = mpl;
    }
    set_avail_mpl = new_set_avail_mpl;
    if (new_cur_mpl_cnt != set_cur_mpl_cnt) update_mpl_counts();
    dprintfx(D_FULLDEBUG, "%s: new_set_avail_mpl=%d, set_cur_mpl_cnt=%d, set_mpl_cpus[%d]=%d\n", __PRETTY_FUNCTION__,
             new_set_avail_mpl, set_cur_mpl_cnt, mpl, at(set_mpl_cpus, mpl));
}

DisjointSet* DisjointSet::set_bisect(const BitVector& nodes) {
    dprintfx(D_FULLDEBUG, "%s: Before: set_id=%d: %s\n", __PRETTY_FUNCTION__, id(), node_vec.to_string().c_str());
    const int width = std::min(node_vec.size(), nodes.size());
    for (int i = 0; i < width; ++i) {
        if (!node_vec.test(i) || !nodes.test(i)) continue;
        cmMachine* m = world_.machine_at(i);
        if (!m) continue;
        m->lock(__PRETTY_FUNCTION__);
        set_node_delete(m);
        m->unlock(__PRETTY_FUNCTION__);
    }
    auto* made = new DisjointSet(world_, world_.bit_map_size());
    made->lock(__PRETTY_FUNCTION__);
    made->class_domain = class_domain;
    made->node_subset_size = node_subset_size;
    made->set_node_add(nodes);
    dprintfx(D_FULLDEBUG, "%s: After - original set %d: %s\n", __PRETTY_FUNCTION__, id(), node_vec.to_string().c_str());
    dprintfx(D_FULLDEBUG, "%s: After - new set %d: %s\n", __PRETTY_FUNCTION__, made->id(),
             made->node_vec.to_string().c_str());
    return made;
}

void DisjointSet::set_merge(DisjointSet* other) {
    dprintfx(D_FULLDEBUG, "%s: this set %d: %s\n", __PRETTY_FUNCTION__, id(), node_vec.to_string().c_str());
    dprintfx(D_FULLDEBUG, "%s: in set %d: %s\n", __PRETTY_FUNCTION__, other->id(), other->node_vec.to_string().c_str());
    set_node_add(other->node_vec);
    dprintfx(D_FULLDEBUG, "%s: after merge: set_id=%d: %s\n", __PRETTY_FUNCTION__, id(), node_vec.to_string().c_str());
}

void DisjointSet::insert_preemptable(cmStep* s) {
    auto pos = std::lower_bound(preemptable_steppath_.begin(), preemptable_steppath_.end(), s,
                                [](cmStep* a, cmStep* b) { return step_preempt_prio_compare(a, b) < 0; });
    preemptable_steppath_.insert(pos, s);
}

void DisjointSet::set_preemptable_create(cmStep* step, const BitVector& machines, int mode) {
    static const char* const fn = "Gang::Gdisjset:set_preemptable_create";
    preemptable_steppath_.clear();
    preempt_all_steps = 0;
    const PreemptClassRec* rule = step->class_rec ? step->class_rec->preempt_class_rule.get() : nullptr;
    if (!rule) return;
    const bool blocking = step->stepVars().blocking != 0;
    int required = 0;
    if (blocking) {
        required = step->nodeCount() > 0 ? step->nodes()[0]->minInstances() : 0;
    } else {
        for (int i = 0; i < step->nodeCount(); ++i) required += step->nodes()[i]->maxInstances();
    }
    bool allclasses = false, all_is_all = false;
    int all_type = 1;
    for (int i = 0; i < rule->size(); ++i) {
        if (rule->preempt_class_name[static_cast<size_t>(i)] == "allclasses") {
            allclasses = true;
            all_type = rule->preemption_type[static_cast<size_t>(i)];
            all_is_all = all_type == 0;
            break;
        }
    }
    auto take = [&](cmStep* r, int type) {
        r->gang_preempt_rank = type;
        Step::readLock(r, __PRETTY_FUNCTION__, __LINE__);
        const int amount = blocking ? gang_step_cpus(r) : gang_step_machines(r);
        if (blocking) {
            dprintfx(D_FULLDEBUG, "%s: running_step->num_cpus = %d\n", fn, amount);
            dprintfx(D_FULLDEBUG, "%s: max_req_tasks = %d\n", fn, required);
        } else {
            dprintfx(D_FULLDEBUG, "%s: running_step->num_nodes = %d\n", fn, amount);
            dprintfx(D_FULLDEBUG, "%s: max_req_nodes = %d\n", fn, required);
        }
        r->gang_preempt_key = amount < required ? (required - amount) * required : amount - required;
        Step::unlock(r, __PRETTY_FUNCTION__, __LINE__);
        if (std::find(preemptable_steppath_.begin(), preemptable_steppath_.end(), r) == preemptable_steppath_.end())
            insert_preemptable(r);
        dprintfx(D_FULLDEBUG, "%s: add preemptable step %s with bias %d\n", fn, r->id().c_str(), r->gang_preempt_key);
    };
    for (int i = machines.next(-1); i >= 0; i = machines.next(i)) {
        cmMachine* m = world_.machine_at(i);
        if (!m) continue;
        m->lock(__PRETTY_FUNCTION__);
        if (m->running_steps.count() > 0 && !m->unpreemptable_step) {
            std::vector<cmStep*> running;
            m->running_steps.for_each([&](cmStep* r) { running.push_back(r); });
            for (cmStep* r : running) {
                dprintfx(D_FULLDEBUG, "%s: running step %s on machine %s\n", fn, r->id().c_str(), m->name().c_str());
                if (r->mplId < 0) {
                    dprintfx(D_FULLDEBUG, "%s: skip preeempted step %s\n", fn, r->id().c_str());
                    continue;
                }
                if (std::find(preemptable_steppath_.begin(), preemptable_steppath_.end(), r) !=
                    preemptable_steppath_.end()) {
                    dprintfx(D_FULLDEBUG, "%s: running step %s already on preemptable_steppath\n", fn, r->id().c_str());
                    continue;
                }
                if (allclasses) {
                    if (r->class_rec == step->class_rec) continue;
                    dprintfx(D_FULLDEBUG, "%s: allclasses is TRUE and running_step not same class as cm_step\n", fn);
                    if (mode == 1) {
                        take(r, all_type);
                        if (all_is_all) ++preempt_all_steps;
                    } else if (all_is_all) {
                        take(r, all_type);
                        ++preempt_all_steps;
                    }
                    continue;
                }
                dprintfx(D_FULLDEBUG, "%s: allclasses is FALSE\n", fn);
                for (int k = 0; k < rule->size(); ++k) {
                    if (!r->class_rec || rule->preempt_class_rec[static_cast<size_t>(k)] != r->class_rec) continue;
                    const int type = rule->preemption_type[static_cast<size_t>(k)];
                    if (mode == 1) {
                        take(r, type);
                        if (type == 0) ++preempt_all_steps;
                        break;
                    }
                    if (type == 0) {
                        take(r, type);
                        ++preempt_all_steps;
                        break;
                    }
                }
            }
        }
        m->unlock(__PRETTY_FUNCTION__);
    }
    if (dprintf_flag_is_set(D_NEGOTIATE)) {
        dprintfx(D_NEGOTIATE, "%s: preemptable_steppath contains %d steps:\n", fn,
                 static_cast<int>(preemptable_steppath_.size()));
        for (cmStep* s : preemptable_steppath_)
            dprintfx(D_NEGOTIATE | D_NOHEADER, "\t%s  type(%d) use_pre(%d) bias(%d) preempts(%d) time(%d)\n",
                     s->id().c_str(), s->gang_preempt_rank, s->assigned, s->gang_preempt_key, s->preempt_count,
                     static_cast<int>(s->last_preempt_time));
    }
    dprintfx(D_FULLDEBUG, "%s: number of ALL steps is %d\n", fn, preempt_all_steps);
}

int DisjointSet::set_mpl_compare(const DisjointSet* a, const DisjointSet* b) {
    auto cmp = [](long x, long y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a->set_avail_mpl, b->set_avail_mpl)) return c;
    if (int c = cmp(a->set_nodes, b->set_nodes)) return c;
    if (int c = cmp(a->class_domain, b->class_domain)) return c;
    return cmp(a->set_id(), b->set_id());
}

// ---- the tree ------------------------------------------------------------------

DisjointSetTree::~DisjointSetTree() {
    for (DisjointSet* s : sets_) delete s;
}

bool DisjointSetTree::insert(DisjointSet* s) {
    if (contains(s)) return false;
    auto pos = std::lower_bound(sets_.begin(), sets_.end(), s, [](const DisjointSet* a, const DisjointSet* b) {
        return DisjointSet::set_mpl_compare(a, b) < 0;
    });
    sets_.insert(pos, s);
    return true;
}

bool DisjointSetTree::remove(DisjointSet* s) {
    auto it = std::find(sets_.begin(), sets_.end(), s);
    if (it == sets_.end()) {
        dprintfx(D_FULLDEBUG, "%s: can't dequeue disjoint set set %d\n", __PRETTY_FUNCTION__, s->id());
        return false;
    }
    sets_.erase(it);
    return true;
}

bool DisjointSetTree::contains(const DisjointSet* s) const {
    return std::find(sets_.begin(), sets_.end(), s) != sets_.end();
}

void DisjointSetTree::merge_all() {
    DisjointSet* result = nullptr;
    while (DisjointSet* s = first()) {
        s->lock(__PRETTY_FUNCTION__);
        remove(s);
        if (!result) {
            result = s;
            continue;
        }
        result->set_merge(s);
        s->unlock(__PRETTY_FUNCTION__);
        delete s;
    }
    if (!result) return;
    insert(result);
    result->unlock(__PRETTY_FUNCTION__);
}
