// The records a scheduler collects a placement in before it commits it, and
// the vector map that says which machines may take each node of a step.
// Plain records: no locks of their own; one negotiation thread makes and
// drops them while it holds the central manager's queue locks.
//
// A machine is known by its machine index (cmMachine::index), dense from 0;
// the vector map's bits, the non-preferred row table and the debug lines
// use it.
#pragma once

#include <list>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/BitArray.h"

class cmMachine;
class cmStep;
class CpuUsage;
class GroupRec;
class NodeMachineUsage;
class UserRec;
class ClassRec;
class WqAdapterUsage;

// Machines in the order first met, each once: a step of a thousand
// machines is not searched a thousand times.
class MachinesOnce {
public:
    // False when the machine was there already.
    bool add(cmMachine* m) {
        if (list_.size() < kLinear) {
            for (cmMachine* k : list_)
                if (k == m) return false;
            list_.push_back(m);
            if (list_.size() == kLinear) seen_.insert(list_.begin(), list_.end());
            return true;
        }
        if (!seen_.insert(m).second) return false;
        list_.push_back(m);
        return true;
    }
    std::vector<cmMachine*> take() { return std::move(list_); }

private:
    static constexpr size_t kLinear = 16;  // searched in the list up to this many
    std::vector<cmMachine*> list_;
    std::unordered_set<cmMachine*> seen_;
};

// One machine's share of one node of a step.
class Machine_Allocation {
public:
    Machine_Allocation() = default;
    // The usages still held (not handed over) go with the allocation.
    ~Machine_Allocation();
    Machine_Allocation(const Machine_Allocation&) = delete;
    // Copies the machine, the task and instance counts and the preference
    // level; the target keeps its own usages (each allocation owns what it
    // holds) and its max_tasks.
    Machine_Allocation& operator=(const Machine_Allocation& o);

    cmMachine* machine = nullptr;
    int max_tasks = 0;   // set by the strategies that count free task slots
    int num_tasks = 1;   // tasks placed on the machine
    int pref_level = 0;  // the CPU-set test's affinity preference level
    std::vector<CpuUsage*> cpu_usages;
    std::vector<WqAdapterUsage*> adapter_usages;
    int rset_instances = 0;

    // The CPU-set test's finds go to the front, in their order.
    void addUsages(const std::vector<CpuUsage*>& cpus, const std::vector<WqAdapterUsage*>& adapters, int instances,
                   int pref);
    // Hands the first n usages over: the CPU usages to `cpus` (replacing
    // what it held; may be null when the caller keeps none), the adapter
    // usages to the node's usage of this machine, each as a copy made
    // against the machine's adapter of its name (one the machine does not
    // have is dropped). What is handed over leaves this allocation.
    void assignUsages(NodeMachineUsage* usage, int n, std::vector<CpuUsage*>* cpus);
    // Deletes the usages beyond the first num_tasks of each vector.
    void scrubUsages();
};

// A future free place on a machine; lists ascend by time (0: now).
struct Slot {
    int machine_index = 0;
    cmMachine* machine = nullptr;
    int time = 0;
    int prefer = 0;
    Slot* next = nullptr;

    // Behind every entry of an equal time.
    void order_insert(Slot** head);
    // Keeps the first count + 1 entries of a non-empty list; how many went.
    static int within_bound(Slot** head, int count);
    // This slot and every one after it.
    void delete_list();
    // Unlinks and deletes the first slot of `m`; returns m.
    static cmMachine* find_delete(Slot** head, cmMachine* m);
};

// A running step that will free a machine; lists ascend by end time.
struct Step_Task {
    int task_count = 0;
    int endtime = 0;
    int same_class = 0;
    cmStep* step = nullptr;
    Step_Task* next = nullptr;
    int slots = 0;

    void order_insert(Step_Task** head);
    void delete_list();
};

// A machine with free task slots, for packing; lists descend by tasks.
// The allocation is not owned.
struct Machine_Tasks {
    int tasks = 0;
    Machine_Allocation* allocation = nullptr;
    Machine_Tasks* next = nullptr;

    void order_insert(Machine_Tasks** head);
    void delete_list();
};

// One attempt to place every node of one step. Owns the allocations of its
// run and non-preferred lists; slot lists are released by whoever fills
// them (Slot::delete_list).
class Accumulator {
public:
    // n: the size of every per-node table (the step's total task count,
    // at least its node count).
    explicit Accumulator(int n);
    ~Accumulator();
    Accumulator(const Accumulator&) = delete;
    Accumulator& operator=(const Accumulator&) = delete;

    std::vector<std::list<Machine_Allocation*>> run_list;
    std::vector<std::list<Machine_Allocation*>> non_pref_list;
    std::vector<Slot*> slot_list;
    std::vector<std::vector<int>> run_list_cpu;
    std::vector<int> num_slots;
    std::vector<int> instances_needed;
    std::vector<int> non_pref_seq;  // by machine index
    int masters_needed = 0;
    int workers_needed = 0;
    int top_row = 0;
    int mpl_id = 0;
    std::vector<cmStep*> preempt_steps;
    int fabric = 0;

    int max_nodes() const { return max_nodes_; }
    void incrementTaskCount(int k) { task_count_ += k; }
    void setTaskCount(int k) { task_count_ = k; }
    int taskCount() const { return task_count_; }
    // Every allocation of every run list, node 0 first, front to back.
    int traverseMachineAllocations(void (Machine_Allocation::*fn)());
    // The machines of every run list, node by node (each once per node).
    std::vector<cmMachine*> machines() const;

private:
    int max_nodes_;
    int task_count_ = 0;
};

// The vector map of one step: per node a set of machine indexes that may
// take the node. A set grows when a bit past its width is set (up to the
// bit set's own bound, past which the set is refused), so a map made when
// the machine table was smaller never writes outside its storage.
class Backfill {
public:
    Backfill(int nodes, int bits);
    ~Backfill() = default;
    Backfill(const Backfill&) = delete;
    Backfill& operator=(const Backfill&) = delete;

    // Drops every set and makes `nodes` new clear ones of `bits` bits.
    void reallocate_vector_map_to_run(int nodes, int bits);
    // 0, or -1 (nothing set) for a node or index out of range.
    int set(int node, int index);
    void clear(int node, int index);
    bool test(int node, int index) const;
    void clear_machine(int index);
    BitVector* node_map(int node);

    std::vector<std::unique_ptr<BitVector>> vector_map;
    UserRec* user = nullptr;
    cmStep* step = nullptr;
    cmMachine* schedd = nullptr;
    GroupRec* group = nullptr;
    ClassRec* class_rec = nullptr;
    int delay_time = 0;
    int reserve_mpl = 0;
    int rescheduling = 0;
    int node_count = 0;
};

// For the length of one dispatch cycle, which holds the server-path lock
// and "Update Queues" from its start to its end: the server path's
// machines in order (taken again whenever the tree changed), and per
// machine what a step's vector map reads of it that no step changes (its
// mode, MAX_STARTERS, CPU-set support and its initiators of a class), read
// under the machine's lock once and used by every later step's map while
// the machine's change time (stamped by inform_changes) has not moved since;
// a change that is not stamped reaches the maps from the next cycle on.
// Outside a cycle every map reads the machines afresh. Scopes nest; each
// negotiation thread has its own.
class CycleMachineFacts {
public:
    CycleMachineFacts();
    ~CycleMachineFacts();
    CycleMachineFacts(const CycleMachineFacts&) = delete;
    CycleMachineFacts& operator=(const CycleMachineFacts&) = delete;
};
