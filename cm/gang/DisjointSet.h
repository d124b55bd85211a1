// The disjoint machine sets of the gang scheduler. A set is the unit a gang
// step is placed in: no step runs on machines of two sets, each set keeps
// one gang scheduling matrix (a row per member machine) and, per MPL (a
// time-slice row), the free CPUs and the machines counted there, so that a
// placement can tell at a glance at which MPL a step could still fit.
//
// The sets live in one tree ordered by set_mpl_compare (lowest available
// MPL, then fewer machines, then class domain, then identity). Whatever
// changes a value of that order takes the set out of the tree first and
// puts it back afterwards.
//
// Locks: every operation of a set expects the caller to hold the set's own
// lock (lock/unlock); the tree is guarded by its own lock "Gdisjsetpath",
// held by the caller. Order: "serverpath", "Update Queues", "Gdisjsetpath",
// then "classpath" and the set, machine and step locks; inside, the set
// lock comes before machine locks, one machine at a time, and running
// steps' locks are taken for reading only.
#pragma once

#include <memory>
#include <vector>

#include "base/BitArray.h"
#include "thread/Semaphore.h"

class cmMachine;
class cmStep;
class GangSchedulingMatrix;
class NodeSchedule;

// What a set reads of the gang scheduler that owns it: the machine table by
// index, the width of its machine bit vectors (which a set may widen to the
// machine count) and what every new matrix is made with.
class GangSetWorld {
public:
    virtual ~GangSetWorld() = default;
    // Machines made so far; indexes run from 0 to this count - 1.
    virtual int machine_count() const = 0;
    // Null when no machine has that index.
    virtual cmMachine* machine_at(int index) const = 0;
    virtual int bit_map_size() const = 0;
    virtual void set_bit_map_size(int bits) = 0;
    // The time-slice count and creation time every set's matrix is made
    // with.
    virtual int matrix_time_slices() const = 0;
    virtual long long matrix_creation_time() const = 0;
};

class DisjointSet {
public:
    // Both bit vectors `bits` wide, counts as a reset leaves them (available
    // MPL 1, one zero entry per MPL vector) and a new matrix. The class
    // domain is the maker's to set.
    DisjointSet(GangSetWorld& world, int bits);
    ~DisjointSet();
    DisjointSet(const DisjointSet&) = delete;
    DisjointSet& operator=(const DisjointSet&) = delete;

    // ---- membership and counts (the caller holds the set's lock) ----------
    // Counts to zero, available MPL 1, membership kept; both vectors as wide
    // as the gang scheduler's bit-map size (which grows to the machine
    // count when this set is narrower), the update vector emptied.
    void set_reset_data();
    // Adds the machine (locked by the caller) and its row of the matrix,
    // then set_node_update.
    void set_node_add(cmMachine* m, int flag);
    // Each machine locked in turn, set_node_add(m, 0), then one recount
    // when the MPL counts are to change.
    void set_node_add(const std::vector<cmMachine*>& machines);
    void set_node_add(const BitVector& nodes);
    // Counts a member machine (locked by the caller) into the set. With a
    // non-zero flag and MPL counts to change, the machine's lock is let go
    // for the recount (which locks every member) and taken again.
    void set_node_update(cmMachine* m, int flag);
    // Brings every machine of the update vector to the set's new maximum
    // and current MPL counts, counting the MPLs that become new.
    void update_mpl_counts();
    // Takes the machine (locked by the caller) out of the counts and the
    // membership; its row leaves the matrix in any case.
    void set_node_delete(cmMachine* m);
    // A step was placed at (negative values) or left (positive values) the
    // MPL: moves the free CPUs, the machine count and the available MPL.
    void set_mpl_update(int mpl, int cpus, int machines);
    // Moves the machines of `nodes` that are members into a new set of the
    // same class domain, returned locked and not in any tree.
    DisjointSet* set_bisect(const BitVector& nodes);
    // Adds the other set's machines; the other set is left as it was (the
    // caller removes and deletes it).
    void set_merge(DisjointSet* other);
    // The running steps on `machines` that `step` may preempt, by its
    // class's PREEMPT_CLASS rule: mode 1 entries of type ALL and ENOUGH,
    // mode 0 only ALL. Each step taken gets its type and bias recorded
    // (cmStep::gang_preempt_rank, gang_preempt_key); the list is kept in
    // preemption order (step_preempt_prio_compare).
    void set_preemptable_create(cmStep* step, const BitVector& machines, int mode);
    const std::vector<cmStep*>& preemptable_steps() const { return preemptable_steppath_; }

    // The set's lock, traced with the caller's function name.
    void lock(const char* function);
    void unlock(const char* function);

    // The tree's order: 1 when a comes after b, -1 before, 0 equal.
    static int set_mpl_compare(const DisjointSet* a, const DisjointSet* b);

    // Whether the machine of that index is a member.
    bool holds(int index) const { return node_vec.test(index); }
    // Set identity in messages.
    // The set's identity, counted down as the sets are made, so the newest
    // of sets that tie comes first: the tree's last tie-break, the same in
    // every run.
    long set_id() const { return serial_; }
    int id() const { return static_cast<int>(set_id()); }
    GangSchedulingMatrix* matrix() const { return matrix_; }
    // Free CPUs and counted machines at an MPL (0 outside the vectors).
    int mpl_cpus(int mpl) const;
    int mpl_machines(int mpl) const;

    // ---- the counts ---------------------------------------------------------
    int set_cur_mpl_cnt = 0;
    int new_cur_mpl_cnt = 0;
    int set_max_mpl_cnt = 0;
    int new_max_mpl_cnt = 0;
    int set_cpus = 0;
    int set_nodes = 0;
    int working_nodes = 0;
    int class_domain = 0;
    int node_subset_size = 0;
    BitVector node_vec;
    BitVector update_vec;
    int set_avail_mpl = 1;
    int new_set_avail_mpl = 1;
    std::vector<int> set_mpl_cpus{0};
    std::vector<int> set_mpl_machines{0};
    int preempt_all_steps = 0;

private:
    static long next_serial();
    long serial_{next_serial()};
    void widen();
    // The entry of an MPL vector, grown to hold it.
    static int& at(std::vector<int>& v, int mpl);
    // The machine's gang node schedule as a matrix row.
    static NodeSchedule* row_of(cmMachine* m);
    void insert_preemptable(cmStep* s);

    GangSetWorld& world_;
    Semaphore lock_{1, 0};
    std::vector<cmStep*> preemptable_steppath_;
    GangSchedulingMatrix* matrix_ = nullptr;
};

// The free CPUs of a machine's gang node schedule at an MPL (the caller
// holds its lock): max_smp_tasks less the CPUs whose slot holds a step.
int gang_free_cpus(cmMachine* m, int mpl);
// What a running gang step occupies: its CPUs (its CPU list, else its nodes'
// machines times their tasks) and its machines.
int gang_step_cpus(cmStep* s);
int gang_step_machines(cmStep* s);

// The class domain a machine serves: that of its first run-class record's
// class (0 for a machine without one, which the system does not expect).
int gang_machine_domain(cmMachine* m);
// The machines the step was given, in assignment order (its run-machine
// array, else its nodes' machines), each once.
std::vector<cmMachine*> gang_assigned_machines(cmStep* s);

// The steps on the machine (the caller holds its lock): those it keeps as
// their first machine and those resident there, each once.
std::vector<cmStep*> gang_steps_on(cmMachine* m);

// A machine bit vector made by following running steps, and its count.
struct GangSubset {
    BitVector nodes;
    int count = 0;
};

// Adds to `subset` every machine reachable from the step's machines through
// running steps (a machine, the steps running there, their machines, ...);
// the number of machines it added. Steps in `seen` are not followed again;
// every step followed is added to it (the caller puts its own step there
// first). One machine lock at a time (besides any the caller holds); each
// step's lock is taken for reading while its machines are read, with no
// machine of the walk locked. The caller holds no lock of `step`.
int gang_create_subset_by_step(cmStep* step, BitVector& subset, std::vector<cmStep*>& seen);
// Groups the small subsets (fewer than `size` machines) into groups of at
// least `size` machines, the largest subsets first, and appends the groups
// to `large`; a group that cannot be completed is dropped. True when a
// group was appended.
bool gang_merge_subset_by_size(int size, std::vector<GangSubset>& small, std::vector<GangSubset>& large);

// The tree of disjoint sets, in set_mpl_compare order. It owns the sets it
// holds: remove hands a set to the caller, who puts it back or deletes it.
// Every operation expects the caller to hold the tree's lock: for writing
// to change the tree or its sets (the dispatch cycle, a machine joining a
// set), for reading to look at them (the matrix query). Whoever holds it
// for writing may read the sets' membership without their locks.
class DisjointSetTree {
public:
    DisjointSetTree() = default;
    ~DisjointSetTree();
    DisjointSetTree(const DisjointSetTree&) = delete;
    DisjointSetTree& operator=(const DisjointSetTree&) = delete;

    // False when the set is there already.
    bool insert(DisjointSet* s);
    // False (logged) when the set is not there.
    bool remove(DisjointSet* s);
    bool contains(const DisjointSet* s) const;
    DisjointSet* first() const { return sets_.empty() ? nullptr : sets_.front(); }
    // The sets in tree order (a copy: the caller may take sets out while it
    // walks it).
    std::vector<DisjointSet*> in_order() const { return sets_; }
    int size() const { return static_cast<int>(sets_.size()); }
    // Fuses every set into the first one taken (each locked while taken
    // out); the tree then holds one set with every machine.
    void merge_all();

    // ---- set management (the caller holds the cycle's locks) ----------------
    // Every set drops its per-cycle counts and takes its place again.
    void init_disjsets();
    // Puts a machine that no set holds (locked by the caller) into a set:
    // the set of the machines it shares running steps with, fusing those
    // sets when there are several; an idle machine the first set of its
    // class domain, else the first set. With the tree empty a set of its
    // domain is made (`node_subset_size` its preferred size).
    void do_disjoint_add_node(GangSetWorld& world, cmMachine* m, int node_subset_size);
    // Regroups the sets whose size is not `node_subset_size`: their
    // machines are split into subsets linked by running steps, small ones
    // grouped up to the size, and each large enough group becomes a set as
    // long as the rest (the first of those sets) keeps at least the size.
    // Sets of the right size are left alone; a size below 1 (one set per
    // domain) regroups nothing.
    void reorganize_disjoint_sets(GangSetWorld& world, int node_subset_size);

    // ---- the tree's lock ("Gdisjsetpath"), traced with the caller's name -------
    void write_lock(const char* function);
    void read_lock(const char* function);
    void unlock(const char* function);
    // Whether some set of the tree holds the machine of that index (the
    // caller holds the tree's lock for writing).
    bool holds(int index) const;

private:
    std::vector<DisjointSet*> sets_;  // kept sorted
    Semaphore path_lock_{1, 0, "Gdisjsetpath"};
};
