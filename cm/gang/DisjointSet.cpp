// The disjoint machine sets of the gang scheduler (see DisjointSet.h).
#include "gang/DisjointSet.h"
#include <atomic>

#include <algorithm>
#include <atomic>

#include "log/Debug.h"
#include "records/GangSchedulingMatrix.h"
#include "records/Node.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

// Keeps the gang scheduler's machines divided into sets and totals free CPUs and machines per
// time-slice level for each set. A DisjointSet holds its members as bits in node_vec and first
// collects changes to the level counts in the new_ fields, which update_mpl_counts then applies to
// the members. DisjointSetTree owns the sets and keeps them sorted by values that such changes
// alter, so its methods take a set out, change it and insert it again. The free functions follow
// running steps from machine to machine, which shows the tree which machines must share a set.
int gang_free_cpus(cmMachine* m, int mpl) {
    int used = 0;
    // A CPU counts as used when the machine's matrix has a step in its slot at this level: with 4
    // CPUs and one filled slot the result is 3. A max_smp_tasks of zero or less skips the loop,
    // and the clamp below returns 0.
    for (int cpu = 0; cpu < m->max_smp_tasks; ++cpu)
        if (m->queryGangMatrixSlot(cpu, mpl)) ++used;
    return std::max(0, m->max_smp_tasks - used);
}

// The task list in the step's extra data wins when it has entries, one CPU per entry. Otherwise
// each node contributes machines times initiators, so a node with 2 machines and 4 initiators adds
// 8.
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
    // The atomic counter hands out -1, -2, -3 and so on, so concurrent callers get distinct
    // negative numbers.
    static std::atomic<long> next{0};
    return next.fetch_sub(1) - 1;
}

DisjointSet::DisjointSet(GangSetWorld& world, int bits) : node_vec(bits), update_vec(bits), world_(world) {
    matrix_ = new GangSchedulingMatrix(world.matrix_time_slices(), world.matrix_creation_time());
    // The reference taken here is given back in the destructor under the same label; the matrix is
    // counted, so it is released there and not deleted.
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

// Grows the tally with zeros on first use of a level, so callers can add to any level without
// sizing the vector. The level must not be negative, and the returned reference lasts only until
// the same vector grows again.
int& DisjointSet::at(std::vector<int>& v, int mpl) {
    if (static_cast<int>(v.size()) <= mpl) v.resize(static_cast<size_t>(mpl) + 1, 0);
    return v[static_cast<size_t>(mpl)];
}

// Unlike at(), this reader never grows the vector: a level outside the tally, negative ones
// included, reads as 0.
int DisjointSet::mpl_cpus(int mpl) const {
    return (mpl >= 0 && mpl < static_cast<int>(set_mpl_cpus.size())) ? set_mpl_cpus[static_cast<size_t>(mpl)] : 0;
}

int DisjointSet::mpl_machines(int mpl) const {
    return (mpl >= 0 && mpl < static_cast<int>(set_mpl_machines.size())) ? set_mpl_machines[static_cast<size_t>(mpl)]
                                                                         : 0;
}

// The world's bitmap size is raised to the machine count first, then node_vec to the world's size,
// so that every machine index has a bit. Neither is ever shrunk here.
void DisjointSet::widen() {
    if (node_vec.size() < world_.machine_count()) world_.set_bit_map_size(world_.machine_count());
    if (node_vec.size() < world_.bit_map_size()) node_vec.resize(world_.bit_map_size());
}

NodeSchedule* DisjointSet::row_of(cmMachine* m) {
    const int cpus = std::max(0, m->max_smp_tasks);
    // At least one slice is built, so a machine whose current level count is 0 still gets a row
    // covering level 0.
    const int slices = std::max(1, m->getCurrentMPL());
    auto* row = new NodeSchedule(m->name(), cpus, slices);
    for (int cpu = 0; cpu < cpus; ++cpu)
        for (int mpl = 0; mpl < slices; ++mpl)
            if (cmStep* s = m->queryGangMatrixSlot(cpu, mpl)) row->setSlice(cpu, mpl, s->id());
    return row;
}

// Clears the counts but leaves the bits in node_vec, so the set still knows its machines while
// set_nodes reads 0. Because set_nodes and set_avail_mpl are sort keys of the tree, the set must
// be out of the tree when this runs.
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

// The caller holds the machine's lock. With flag set, the lock may be dropped and taken again
// during a recount, so machine state read before the call can be stale afterwards. With flag 0 the
// recount is left to the caller.
void DisjointSet::set_node_add(cmMachine* m, int flag) {
    dprintfx(D_MACHINE, "%s: Add machine %s (index=%d) to set %d.\n", __PRETTY_FUNCTION__, m->name().c_str(), m->index,
             id());
    // The bitmap must be wide enough before set_node_update sets the bit at the machine's index.
    widen();
    if (update_vec.size() < node_vec.size()) update_vec = BitVector(world_.bit_map_size());
    matrix_->addNode(m->name(), row_of(m));
    set_node_update(m, flag);
}

void DisjointSet::set_node_update(cmMachine* m, int flag) {
    node_vec.set(m->index);
    update_vec.set(m->index);
    // The set's available level is the lowest one offered by a machine, so a machine can only pull
    // it down here, never raise it.
    const int e = m->getLowestAvailableMPL();
    if (e < set_avail_mpl && e < new_set_avail_mpl) new_set_avail_mpl = e;
    // A machine with more levels than the set raises the pending maximum, which the recount later
    // spreads to the others. One with fewer is lifted to the set's count at once, since no other
    // member has to change for that.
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
    // Only levels the set already has are added here; those between the old and new maximum are
    // left to update_mpl_counts, so no level is counted twice. With set_max_mpl_cnt 0 and an idle
    // 4-CPU machine of 2 levels, this loop adds nothing and the recount then adds 4 CPUs and 1
    // machine to levels 0 and 1.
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

// Applies the pending level counts to the machines marked in update_vec and extends the tallies to
// the new levels. It locks each machine in turn, so the caller must hold none of their locks.
void DisjointSet::update_mpl_counts() {
    dprintfx(D_FULLDEBUG, "%s: set_max_mpl_cnt=%d, new_max_mpl_cnt=%d, set_cur_mpl_cnt=%d, new_cur_mpl_cnt=%d\n",
             __PRETTY_FUNCTION__, set_max_mpl_cnt, new_max_mpl_cnt, set_cur_mpl_cnt, new_cur_mpl_cnt);
    const int width = std::min(update_vec.size(), node_vec.size());
    for (int i = update_vec.next(-1); i >= 0 && i < width; i = update_vec.next(i)) {
        cmMachine* m = world_.machine_at(i);
        // A bit with no machine behind it is passed over and adds nothing to the tallies.
        if (!m) continue;
        m->lock(__PRETTY_FUNCTION__);
        m->max_mpl_cnt = new_max_mpl_cnt;
        m->setCurrentMPL(new_cur_mpl_cnt);
        // Starts at the old maximum because lower levels were tallied when the machine was added.
        // Going from 2 to 3 levels, each marked machine adds its free CPUs for level 2 only.
        for (int j = set_max_mpl_cnt; j < new_max_mpl_cnt; ++j) {
            at(set_mpl_cpus, j) += gang_free_cpus(m, j);
            at(set_mpl_machines, j) += 1;
        }
        m->unlock(__PRETTY_FUNCTION__);
    }
    // Committed only after the walk, since the loop above needs the old maximum as its starting
    // level for every machine.
    set_max_mpl_cnt = new_max_mpl_cnt;
    set_cur_mpl_cnt = new_cur_mpl_cnt;
}

// Adds the whole batch with the recount put off, then recounts once with the highest counts seen.
// Adding machines of 2 and 3 levels to a set with none thus leaves both at 3. The caller must not
// hold the lock of any machine in the list.
void DisjointSet::set_node_add(const std::vector<cmMachine*>& machines) {
    for (cmMachine* m : machines) {
        m->lock(__PRETTY_FUNCTION__);
        set_node_add(m, 0);
        m->unlock(__PRETTY_FUNCTION__);
    }
    if (set_max_mpl_cnt != new_max_mpl_cnt || set_cur_mpl_cnt != new_cur_mpl_cnt) update_mpl_counts();
}

// Bits that match no machine are dropped. The pointers are gathered before any machine is locked
// or the set is touched.
void DisjointSet::set_node_add(const BitVector& nodes) {
    std::vector<cmMachine*> machines;
    for (int i = nodes.next(-1); i >= 0; i = nodes.next(i))
        if (cmMachine* m = world_.machine_at(i)) machines.push_back(m);
    set_node_add(machines);
}

// Runs under the machine's lock, as set_bisect calls it. The set's maximum and current level
// counts stay as they are even if this machine was the one that raised them.
void DisjointSet::set_node_delete(cmMachine* m) {
    dprintfx(D_MACHINE, "%s: Delete machine %s (index=%d) from set %d.\n", __PRETTY_FUNCTION__, m->name().c_str(),
             m->index, id());
    // For a machine that is not a member the tallies stay untouched, so a repeated delete does not
    // subtract twice; only the matrix row removal below still runs.
    if (node_vec.test(m->index)) {
        set_cpus -= std::max(0, m->max_smp_tasks);
        --working_nodes;
        for (int i = 0; i < m->max_mpl_cnt; ++i) {
            // The free CPUs are read from the machine as it is now, so the tallies balance only if
            // set_mpl_update has recorded what changed on it since it was added.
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

// Records CPUs and machines gained or lost at one level, with negative numbers for a loss. As it
// can end in a recount that locks members, the caller must hold no member's lock. It may also
// change set_avail_mpl, a sort key of the tree.
void DisjointSet::set_mpl_update(int mpl, int cpus, int machines) {
    // A negative level is ignored, as at() cannot index it.
    if (mpl < 0) return;
    new_set_avail_mpl = set_avail_mpl;
    at(set_mpl_cpus, mpl) += cpus;
    at(set_mpl_machines, mpl) += machines;
    if (machines < 0) {
        // Taking machines at a level beyond the current count widens the set to include it: with
        // set_cur_mpl_cnt 1, a loss at level 1 makes the pending count 2, and the recount below
        // passes that to the members.
        if (set_cur_mpl_cnt <= mpl) new_cur_mpl_cnt = mpl + 1;
        if (at(set_mpl_cpus, mpl) <= 0 && mpl == set_avail_mpl)
            for (int i = mpl + 1; i < new_cur_mpl_cnt; ++i)
                if (at(set_mpl_cpus, i) > 0) new_set_avail_mpl = i;
    } else if (machines > 0 && new_set_avail_mpl > mpl) {
        // Machines coming back at a lower level than the available one make that level the
        // available one: with 2 available, a gain at level 0 moves it to 0.
        new_set_avail_mpl = mpl;
    }
    set_avail_mpl = new_set_avail_mpl;
    if (new_cur_mpl_cnt != set_cur_mpl_cnt) update_mpl_counts();
    dprintfx(D_FULLDEBUG, "%s: new_set_avail_mpl=%d, set_cur_mpl_cnt=%d, set_mpl_cpus[%d]=%d\n", __PRETTY_FUNCTION__,
             new_set_avail_mpl, set_cur_mpl_cnt, mpl, at(set_mpl_cpus, mpl));
}

// Splits the given machines off into a new set. The result comes back locked and in no tree, so
// the caller has to insert it, unlock it and see to its deletion.
DisjointSet* DisjointSet::set_bisect(const BitVector& nodes) {
    dprintfx(D_FULLDEBUG, "%s: Before: set_id=%d: %s\n", __PRETTY_FUNCTION__, id(), node_vec.to_string().c_str());
    const int width = std::min(node_vec.size(), nodes.size());
    for (int i = 0; i < width; ++i) {
        // Only machines present in both vectors are removed from this set, whereas the new set
        // takes every machine named in nodes.
        if (!node_vec.test(i) || !nodes.test(i)) continue;
        cmMachine* m = world_.machine_at(i);
        if (!m) continue;
        m->lock(__PRETTY_FUNCTION__);
        set_node_delete(m);
        // Each lock is released before the next is taken, and all must be free by the time
        // set_node_add on the new set locks the same machines again.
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

// The other set only supplies its bits and is not emptied, so for a while both sets list the same
// machines; the callers here delete it right afterwards. Tallies are recounted from the machines
// rather than added up from the other set.
void DisjointSet::set_merge(DisjointSet* other) {
    dprintfx(D_FULLDEBUG, "%s: this set %d: %s\n", __PRETTY_FUNCTION__, id(), node_vec.to_string().c_str());
    dprintfx(D_FULLDEBUG, "%s: in set %d: %s\n", __PRETTY_FUNCTION__, other->id(), other->node_vec.to_string().c_str());
    set_node_add(other->node_vec);
    dprintfx(D_FULLDEBUG, "%s: after merge: set_id=%d: %s\n", __PRETTY_FUNCTION__, id(), node_vec.to_string().c_str());
}

void DisjointSet::insert_preemptable(cmStep* s) {
    // The comparison reads values stored in the steps, so rank and key must be set before a step
    // is inserted and must not change while it is on the list. A step that compares equal to
    // others goes in front of them.
    auto pos = std::lower_bound(preemptable_steppath_.begin(), preemptable_steppath_.end(), s,
                                [](cmStep* a, cmStep* b) { return step_preempt_prio_compare(a, b) < 0; });
    preemptable_steppath_.insert(pos, s);
}

// Rebuilds the list of running steps that the given step may preempt on the given machines. The
// result is preemptable_steppath_ in preemption order, plus preempt_all_steps, the number of
// listed steps of type 0. The old list is cleared first, so a step whose class has no preemption
// rule ends up with an empty one.
void DisjointSet::set_preemptable_create(cmStep* step, const BitVector& machines, int mode) {
    static const char* const fn = "Gang::Gdisjset:set_preemptable_create";
    preemptable_steppath_.clear();
    preempt_all_steps = 0;
    const PreemptClassRec* rule = step->class_rec ? step->class_rec->preempt_class_rule.get() : nullptr;
    if (!rule) return;
    const bool blocking = step->stepVars().blocking != 0;
    int required = 0;
    // The need is measured in the same unit as the later comparison: CPUs against the first node's
    // minimum instances for a blocking step, otherwise machines against the sum of the maximum
    // instances of all nodes.
    if (blocking) {
        required = step->nodeCount() > 0 ? step->nodes()[0]->minInstances() : 0;
    } else {
        for (int i = 0; i < step->nodeCount(); ++i) required += step->nodes()[i]->maxInstances();
    }
    bool allclasses = false, all_is_all = false;
    int all_type = 1;
    // One "allclasses" entry overrides the rest of the rule: its type then applies to every other
    // class and the entries naming single classes are not consulted.
    for (int i = 0; i < rule->size(); ++i) {
        if (rule->preempt_class_name[static_cast<size_t>(i)] == "allclasses") {
            allclasses = true;
            all_type = rule->preemption_type[static_cast<size_t>(i)];
            all_is_all = all_type == 0;
            break;
        }
    }
    auto take = [&](cmStep* r, int type) {
        r->set_gang_preempt_rank(type);
        // The step is locked while the machine is already locked. Keep that order, because the
        // subset walk further down relies on no machine being locked under a step's lock.
        Step::readLock(r, __PRETTY_FUNCTION__, __LINE__);
        const int amount = blocking ? gang_step_cpus(r) : gang_step_machines(r);
        if (blocking) {
            dprintfx(D_FULLDEBUG, "%s: running_step->num_cpus = %d\n", fn, amount);
            dprintfx(D_FULLDEBUG, "%s: max_req_tasks = %d\n", fn, required);
        } else {
            dprintfx(D_FULLDEBUG, "%s: running_step->num_nodes = %d\n", fn, amount);
            dprintfx(D_FULLDEBUG, "%s: max_req_nodes = %d\n", fn, required);
        }
        // The key is 0 for an exact fit and grows by 1 per unit of excess, while each missing unit
        // costs as much as the whole need. With 4 required, amounts of 4, 6, 3 and 1 give 0, 2, 4
        // and 12, so a step that is too small never scores below the need itself.
        r->set_gang_preempt_key(amount < required ? (required - amount) * required : amount - required);
        Step::unlock(r, __PRETTY_FUNCTION__, __LINE__);
        if (std::find(preemptable_steppath_.begin(), preemptable_steppath_.end(), r) == preemptable_steppath_.end())
            insert_preemptable(r);
        dprintfx(D_FULLDEBUG, "%s: add preemptable step %s with bias %d\n", fn, r->id().c_str(), r->gang_preempt_key());
    };
    for (int i = machines.next(-1); i >= 0; i = machines.next(i)) {
        cmMachine* m = world_.machine_at(i);
        if (!m) continue;
        m->lock(__PRETTY_FUNCTION__);
        const std::vector<cmStep*> running = gang_steps_on(m);
        // One unpreemptable step rules out the whole machine, though its other steps can still be
        // listed through another machine they run on.
        if (!running.empty() && !m->unpreemptable_step) {
            for (cmStep* r : running) {
                dprintfx(D_FULLDEBUG, "%s: running step %s on machine %s\n", fn, r->id().c_str(), m->name().c_str());
                if (r->mplId < 0) {
                    dprintfx(D_FULLDEBUG, "%s: skip preeempted step %s\n", fn, r->id().c_str());
                    continue;
                }
                // A step spanning several machines turns up once for each of them; skipping it
                // here keeps preempt_all_steps from counting it again.
                if (std::find(preemptable_steppath_.begin(), preemptable_steppath_.end(), r) !=
                    preemptable_steppath_.end()) {
                    dprintfx(D_FULLDEBUG, "%s: running step %s already on preemptable_steppath\n", fn, r->id().c_str());
                    continue;
                }
                if (allclasses) {
                    // Under "allclasses" a step never preempts its own class.
                    if (r->class_rec == step->class_rec) continue;
                    dprintfx(D_FULLDEBUG, "%s: allclasses is TRUE and running_step not same class as cm_step\n", fn);
                    if (mode == 1) {
                        dprintfx(D_FULLDEBUG, "%s: to add ALLs and ENOUGHs\n", fn);
                        take(r, all_type);
                        if (all_is_all) ++preempt_all_steps;
                    } else if (all_is_all) {
                        dprintfx(D_FULLDEBUG, "%s: to add only ALLs and ALL{allclasses} was specified\n", fn);
                        take(r, all_type);
                        ++preempt_all_steps;
                    }
                    continue;
                }
                dprintfx(D_FULLDEBUG, "%s: allclasses is FALSE\n", fn);
                for (int k = 0; k < rule->size(); ++k) {
                    // A running step without a class record matches no entry, even if the entry's
                    // own record is null too.
                    if (!r->class_rec || rule->preempt_class_rec[static_cast<size_t>(k)] != r->class_rec) continue;
                    const int type = rule->preemption_type[static_cast<size_t>(k)];
                    dprintfx(D_FULLDEBUG, "%s: running_step class matches one in preempt_rec list\n", fn);
                    if (mode == 1) {
                        dprintfx(D_FULLDEBUG, "%s: to add ALLs and ENOUGHs\n", fn);
                        take(r, type);
                        if (type == 0) ++preempt_all_steps;
                        break;
                    }
                    // An entry of another type is passed over without ending the search, so a
                    // later entry for the same class with type 0 can still list the step.
                    if (type == 0) {
                        dprintfx(D_FULLDEBUG, "%s: to add only ALLs\n", fn);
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
                     s->id().c_str(), s->gang_preempt_rank(), s->assigned, s->gang_preempt_key(), s->preempt_count(),
                     static_cast<int>(s->last_preempt_time()));
    }
    dprintfx(D_FULLDEBUG, "%s: number of ALL steps is %d\n", fn, preempt_all_steps);
}

// Orders sets by available level, then by fewer machines, then by class domain. The set id comes
// last so that sets alike in the rest still have a fixed order.
int DisjointSet::set_mpl_compare(const DisjointSet* a, const DisjointSet* b) {
    auto cmp = [](long x, long y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a->set_avail_mpl, b->set_avail_mpl)) return c;
    if (int c = cmp(a->set_nodes, b->set_nodes)) return c;
    if (int c = cmp(a->class_domain, b->class_domain)) return c;
    return cmp(a->set_id(), b->set_id());
}

// ---- the tree ------------------------------------------------------------------

DisjointSetTree::~DisjointSetTree() {
    // Only sets still in the tree are deleted here; one that was removed belongs to whoever took
    // it out.
    for (DisjointSet* s : sets_) delete s;
}

// Ownership passes to the tree on success. The position is worked out once from the set's current
// values, so a set whose keys change must be removed and inserted again. A set already present is
// refused.
bool DisjointSetTree::insert(DisjointSet* s) {
    if (contains(s)) return false;
    auto pos = std::lower_bound(sets_.begin(), sets_.end(), s, [](const DisjointSet* a, const DisjointSet* b) {
        return DisjointSet::set_mpl_compare(a, b) < 0;
    });
    sets_.insert(pos, s);
    return true;
}

bool DisjointSetTree::remove(DisjointSet* s) {
    // Searched by address and not by sort order, so a set is found even if its keys changed after
    // it was inserted.
    auto it = std::find(sets_.begin(), sets_.end(), s);
    if (it == sets_.end()) {
        dprintfx(D_FULLDEBUG, "%s: can't dequeue disjoint set set %d\n", __PRETTY_FUNCTION__, s->id());
        return false;
    }
    sets_.erase(it);
    return true;
}

void DisjointSetTree::write_lock(const char* function) {
    dprintfx(D_LOCKING, "%s: LOCK: Requesting lock for Gdisjsetpath.\n", function);
    path_lock_.p();
    dprintfx(D_LOCKING, "%s: LOCK: Acquired lock for Gdisjsetpath.\n", function);
}

void DisjointSetTree::read_lock(const char* function) {
    dprintfx(D_LOCKING, "%s: LOCK: Requesting shared lock for Gdisjsetpath.\n", function);
    // Takes the shared form of the lock; the same unlock() releases both this and the exclusive
    // one.
    path_lock_.pr();
    dprintfx(D_LOCKING, "%s: LOCK: Acquired shared lock for Gdisjsetpath.\n", function);
}

void DisjointSetTree::unlock(const char* function) {
    path_lock_.v();
    dprintfx(D_LOCKING, "%s: LOCK: Released lock for Gdisjsetpath.\n", function);
}

bool DisjointSetTree::holds(int index) const {
    for (const DisjointSet* s : sets_)
        if (s->holds(index)) return true;
    return false;
}

bool DisjointSetTree::contains(const DisjointSet* s) const {
    return std::find(sets_.begin(), sets_.end(), s) != sets_.end();
}

// Folds all sets into the first one. With A, B and C, A is kept aside, B and C are merged into it
// and deleted, and A goes back in.
void DisjointSetTree::merge_all() {
    DisjointSet* result = nullptr;
    while (DisjointSet* s = first()) {
        s->lock(__PRETTY_FUNCTION__);
        // Each set has to leave the tree before the next pass, or first() would return it again
        // and the loop would not end.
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
    // Inserted only after all merges, when its node count and available level are final and give
    // the right position.
    insert(result);
    result->unlock(__PRETTY_FUNCTION__);
}

// ---- set management -----------------------------------------------------------

int gang_machine_domain(cmMachine* m) {
    int domain = -1;
    m->for_each_runclass([&](RunClassRec* r) {
        if (domain < 0 && r->class_rec) domain = r->class_rec->domain;
    });
    return domain < 0 ? 0 : domain;
}

std::vector<cmMachine*> gang_assigned_machines(cmStep* s) {
    std::vector<cmMachine*> out;
    // The array of run machines is preferred, read no further than both its count and its capacity
    // allow. If it yields no machine, the machine lists of the step's nodes are used. Either way a
    // machine appears once, however many tasks it has.
    if (s->run_mach() && s->run_mach_count > 0) {
        for (int i = 0; i < s->run_mach_count && i < s->run_mach_capacity(); ++i)
            if (cmMachine* m = s->run_mach()[i]; m && std::find(out.begin(), out.end(), m) == out.end())
                out.push_back(m);
        if (!out.empty()) return out;
    }
    for (int i = 0; i < s->nodeCount(); ++i) {
        MachineUsageList& list = s->nodes()[i]->machines();
        UiLink* c = nullptr;
        while (WqMachine* w = list.next(c))
            if (auto* m = dynamic_cast<cmMachine*>(w); m && std::find(out.begin(), out.end(), m) == out.end())
                out.push_back(m);
    }
    return out;
}

// Running steps come first, then resident ones, with a step on both lists returned once. No
// reference is taken, so the pointers are good only while the caller holds the machine's lock or
// something else keeps the steps alive.
std::vector<cmStep*> gang_steps_on(cmMachine* m) {
    std::vector<cmStep*> out;
    auto add = [&out](cmStep* s) {
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    };
    m->running_steps.for_each(add);
    m->resident_steps.for_each(add);
    return out;
}

namespace {

// The steps running on the machine that are not in `seen`, added to it,
// each with a counted reference the caller gives back. Takes the machine's
// lock.
std::vector<cmStep*> unseen_running(cmMachine* m, std::vector<cmStep*>& seen, const char* fn) {
    std::vector<cmStep*> out;
    m->lock(fn);
    for (cmStep* r : gang_steps_on(m)) {
        if (std::find(seen.begin(), seen.end(), r) != seen.end()) continue;
        seen.push_back(r);
        // Taken while the machine is still locked, so the step cannot go away between leaving the
        // lock and being followed.
        r->get_ref(fn);
        out.push_back(r);
    }
    m->unlock(fn);
    return out;
}

}  // namespace

// Sets the bits of all machines reachable from the step through shared steps and returns how many
// were newly set. If step S runs on machines 1 and 2 and step R on 2 and 3, starting from S gives
// 1, 2 and 3. Bits set beforehand are neither counted nor followed.
int gang_create_subset_by_step(cmStep* step, BitVector& subset, std::vector<cmStep*>& seen) {
    static const char* const fn = "int Gang::create_subset_by_step(cmStep*, BitVector*, SimpleVector<cmStep*>*)";
    int count = 0;
    // The steps whose machines are still to be followed, each read under
    // its read lock with no machine of the walk locked (a machine is never
    // locked under a step's lock); the caller's step is the caller's to
    // keep alive, the others hold a counted reference.
    struct Todo {
        cmStep* step;
        bool own;
    };
    std::vector<Todo> todo{{step, false}};
    while (!todo.empty()) {
        // Copied out, because the pop here and the pushes below would invalidate a reference into
        // the vector.
        const Todo t = todo.back();
        todo.pop_back();
        Step::readLock(t.step, fn, __LINE__);
        const std::vector<cmMachine*> machines = gang_assigned_machines(t.step);
        Step::unlock(t.step, fn, __LINE__);
        for (cmMachine* m : machines) {
            // A machine is followed once: its bit is set before it is read.
            if (subset.test(m->index)) continue;
            subset.set(m->index);
            ++count;
            for (cmStep* r : unseen_running(m, seen, fn)) todo.push_back({r, true});
        }
        if (t.own) t.step->rel_ref(fn);
    }
    return count;
}

// Joins subsets below the wanted size into groups that reach it, appending these to large and
// leaving small unchanged. Returns whether any group was made. With size 8 and counts 5, 4, 3 and
// 2, 5 and 3 form a group, while 4 and 2 only reach 6 and are left out.
bool gang_merge_subset_by_size(int size, std::vector<GangSubset>& small, std::vector<GangSubset>& large) {
    static const char* const fn =
        "int Gang::merge_subset_by_size(int, SimpleVector<BitVector*>*, SimpleVector<int>*, "
        "SimpleVector<BitVector*>*, SimpleVector<int>*)";
    dprintfx(D_FULLDEBUG, "%s: Number of bitmaps in: %d.\n", fn, static_cast<int>(small.size()));
    std::vector<size_t> order(small.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting indexes by falling count means the first subset that fits is also the largest that
    // fits, and the last unused one is the smallest.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return small[a].count > small[b].count; });
    std::vector<bool> used(order.size(), false);
    bool made = false;
    for (size_t i = 0; i < order.size(); ++i) {
        if (used[i]) continue;
        used[i] = true;
        GangSubset group = small[order[i]];
        bool complete = true;
        while (group.count < size) {
            size_t pick = order.size();
            size_t last = order.size();
            for (size_t j = i + 1; j < order.size(); ++j) {
                if (used[j]) continue;
                last = j;
                if (pick == order.size() && size - group.count >= small[order[j]].count) pick = j;
            }
            // If every remaining subset is too big for the gap, the smallest is taken, which
            // overshoots least: for size 8, a 7 with 5 and 3 left takes the 3 and ends at 10.
            if (pick == order.size()) pick = last;
            if (pick == order.size()) {
                // Nothing left to add: its machines stay where they are.
                complete = false;
                break;
            }
            used[pick] = true;
            group.nodes |= small[order[pick]].nodes;
            group.count += small[order[pick]].count;
        }
        if (!complete) continue;
        large.push_back(std::move(group));
        made = true;
    }
    return made;
}

void DisjointSetTree::init_disjsets() {
    static const char* const fn = "void Gang::init_disjsets()";
    dprintfx(D_FULLDEBUG, "Gang:: number of disjset set = %d\n", size());
    // All sets are taken out and locked before any is reset, because the reset changes values the
    // tree is sorted by. Each stays locked until it is back in its place.
    std::vector<DisjointSet*> taken;
    for (DisjointSet* s : in_order()) {
        s->lock(fn);
        remove(s);
        taken.push_back(s);
    }
    for (DisjointSet* s : taken) {
        s->set_reset_data();
        insert(s);
        s->unlock(fn);
    }
}

// Puts a machine into the set it belongs with, creating the first set if there is none. The caller
// holds the machine's lock, which set_node_add may release for a while during its recount. A
// machine without steps goes by class domain; one with steps joins the sets of the machines those
// steps link it to.
void DisjointSetTree::do_disjoint_add_node(GangSetWorld& world, cmMachine* m, int node_subset_size) {
    static const char* const fn = "void Gang::do_disjoint_add_node(cmMachine*)";
    const int domain = gang_machine_domain(m);
    auto first_of_domain = [&]() -> DisjointSet* {
        for (DisjointSet* s : sets_)
            if (s->class_domain == domain) return s;
        // With no set of the same domain, the first in tree order is used.
        return first();
    };
    auto take = [&](DisjointSet* s) {
        s->lock(fn);
        remove(s);
    };
    DisjointSet* target = nullptr;
    if (sets_.empty()) {
        target = new DisjointSet(world, world.bit_map_size());
        target->lock(fn);
        target->class_domain = domain;
        target->node_subset_size = node_subset_size;
    } else if (size() == 1) {
        target = first();
        take(target);
    } else if (gang_steps_on(m).empty()) {
        target = first_of_domain();
        take(target);
    } else {
        // The machines linked to this one through running steps; the
        // caller holds this machine's lock, so its bit is set first.
        BitVector linked(world.bit_map_size());
        // With the bit already set, the walk passes over this machine and does not try to lock it
        // a second time.
        linked.set(m->index);
        std::vector<cmStep*> seen;
        std::vector<cmStep*> running;
        for (cmStep* r : gang_steps_on(m)) {
            if (std::find(seen.begin(), seen.end(), r) != seen.end()) continue;
            // All steps of this machine are marked as seen before the first walk, so no walk
            // queues one of the others; each is followed once, by its own call below.
            seen.push_back(r);
            r->get_ref(fn);
            running.push_back(r);
        }
        for (cmStep* r : running) {
            gang_create_subset_by_step(r, linked, seen);
            r->rel_ref(fn);
        }
        // Collects each set holding a linked machine once. If the machine's steps also run on
        // machine 4 in set A and machine 9 in set B, both are found, and A, which holds the lower
        // index, becomes the target that B is merged into.
        std::vector<DisjointSet*> holders;
        for (int i = linked.next(-1); i >= 0; i = linked.next(i))
            for (DisjointSet* s : sets_)
                if (s->holds(i)) {
                    if (std::find(holders.begin(), holders.end(), s) == holders.end()) holders.push_back(s);
                    break;
                }
        if (holders.empty()) {
            target = first_of_domain();
            take(target);
        } else {
            target = holders.front();
            take(target);
            for (size_t k = 1; k < holders.size(); ++k) {
                DisjointSet* other = holders[k];
                take(other);
                target->set_merge(other);
                other->unlock(fn);
                delete other;
            }
        }
    }
    target->set_node_add(m, 1);
    // Inserted after the machine was added, since the add changes the node count the tree sorts
    // by.
    insert(target);
    target->unlock(fn);
}

// Rebuilds the sets whose size differs from the wanted one, without separating machines that share
// running steps. Their machines are grouped by shared steps, small groups are joined, everything
// is merged into one base set, and the groups are then cut out of it.
void DisjointSetTree::reorganize_disjoint_sets(GangSetWorld& world, int node_subset_size) {
    static const char* const fn = "void Gang::reorganize_disjoint_sets()";
    const int size = node_subset_size;
    BitVector not_assigned(world.bit_map_size());
    std::vector<DisjointSet*> collected;
    int total = 0;
    if (size >= 1) {
        for (DisjointSet* s : in_order()) {
            s->lock(fn);
            // A set that already has the wanted size stays in the tree, and its machines take no
            // part in the regrouping.
            if (s->set_nodes == size) {
                s->unlock(fn);
                continue;
            }
            not_assigned |= s->node_vec;
            total += s->set_nodes;
            collected.push_back(s);
            remove(s);
            s->unlock(fn);
        }
    }
    if (collected.empty()) {
        dprintfx(D_FULLDEBUG, "%s: disjoints sets do not need to be reorganized.\n", fn);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: not_assign_vec: %s\n", fn, not_assigned.to_string().c_str());
    std::vector<GangSubset> small, large;
    for (int i = not_assigned.next(-1); i >= 0 && i < world.machine_count(); i = not_assigned.next(i)) {
        cmMachine* m = world.machine_at(i);
        if (!m) continue;
        GangSubset sub{BitVector(world.bit_map_size()), 1};
        sub.nodes.set(i);
        std::vector<cmStep*> seen;
        const std::vector<cmStep*> running = unseen_running(m, seen, fn);
        dprintfx(D_FULLDEBUG, "%s: Looking at machine %s, running steps = %d.\n", fn, m->name().c_str(),
                 static_cast<int>(running.size()));
        for (cmStep* r : running) {
            sub.count += gang_create_subset_by_step(r, sub.nodes, seen);
            r->rel_ref(fn);
        }
        // The walk can reach machines of sets that were left alone, so those are masked out, and
        // the count is taken again from the bits that remain.
        sub.nodes &= not_assigned;
        sub.count = sub.nodes.count();
        dprintfx(D_FULLDEBUG, "%s: After create_subset_by_step tmp_set_vec = %s\n", fn, sub.nodes.to_string().c_str());
        // Machines already placed in a group are struck off, so the loop does not start another
        // group from them.
        not_assigned -= sub.nodes;
        (sub.count < size ? small : large).push_back(std::move(sub));
    }
    gang_merge_subset_by_size(size, small, large);
    // Merging everything first means that machines in no finished group need no special handling:
    // they simply stay in the base set.
    DisjointSet* base = collected.front();
    base->lock(fn);
    for (size_t k = 1; k < collected.size(); ++k) {
        DisjointSet* other = collected[k];
        other->lock(fn);
        base->set_merge(other);
        other->unlock(fn);
        delete other;
    }
    for (const GangSubset& sub : large) {
        // A group is cut out only if the base set keeps at least the wanted size. With size 4, 10
        // machines and two groups of 4, the first cut leaves 6; the second would leave 2 and is
        // skipped, so the base set ends with 6.
        if (total - sub.count < size) continue;
        total -= sub.count;
        DisjointSet* made = base->set_bisect(sub.nodes);
        insert(made);
        made->unlock(fn);
    }
    // The base set returns to the tree last, because each cut lowers its node count and so its
    // place in the order.
    insert(base);
    base->unlock(fn);
}
