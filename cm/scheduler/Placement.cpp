// The placement records and the vector map.
#include "scheduler/Placement.h"

#include <algorithm>

#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "state/CpuAccounting.h"
#include "state/cmMachine.h"

// ---- Machine_Allocation -------------------------------------------------------------

Machine_Allocation& Machine_Allocation::operator=(const Machine_Allocation& o) {
    if (this == &o) return *this;
    machine = o.machine;
    num_tasks = o.num_tasks;
    rset_instances = o.rset_instances;
    pref_level = o.pref_level;
    return *this;
}

Machine_Allocation::~Machine_Allocation() {
    for (CpuUsage* c : cpu_usages) delete c;
    for (WqAdapterUsage* a : adapter_usages) delete a;
}

void Machine_Allocation::addUsages(const std::vector<CpuUsage*>& cpus, const std::vector<WqAdapterUsage*>& adapters,
                                   int instances, int pref) {
    // New finds go in front, so assignUsages, which takes from the front, hands out the latest
    // ones first: [a, b] added to [c] gives [a, b, c]. The allocation owns the pointers from here
    // on; the instance count and preference are overwritten, not summed.
    cpu_usages.insert(cpu_usages.begin(), cpus.begin(), cpus.end());
    adapter_usages.insert(adapter_usages.begin(), adapters.begin(), adapters.end());
    rset_instances = instances;
    pref_level = pref;
}

void Machine_Allocation::assignUsages(NodeMachineUsage* usage, int n, std::vector<CpuUsage*>* cpus) {
    // A negative n counts as 0, and each vector has its own limit: n = 3 with two CPU usages and
    // five adapter usages hands over two and three.
    const size_t count = n < 0 ? 0 : static_cast<size_t>(n);
    if (!cpu_usages.empty()) {
        const size_t k = std::min(count, cpu_usages.size());
        if (cpus) {
            // The caller's old usages are deleted before the list is replaced. With no CPU usages
            // held here this block is skipped and `cpus` keeps what it had.
            for (CpuUsage* c : *cpus) delete c;
            cpus->assign(cpu_usages.begin(), cpu_usages.begin() + static_cast<long>(k));
        } else {
            for (size_t i = 0; i < k; ++i) delete cpu_usages[i];
        }
        // Drops pointers only: the objects now belong to `cpus` or are already deleted.
        cpu_usages.erase(cpu_usages.begin(), cpu_usages.begin() + static_cast<long>(k));
    }
    if (!adapter_usages.empty()) {
        const size_t k = std::min(count, adapter_usages.size());
        for (size_t i = 0; i < k; ++i) {
            WqAdapterUsage* found = adapter_usages[i];
            WqAdapter* adapter = nullptr;
            // Without a machine no adapter is found, so the usages are deleted without being
            // copied.
            if (machine) {
                ContextVector<WqAdapter>& list = machine->adapters();
                for (int a = 0; a < list.size() && !adapter; ++a)
                    if (list[a]->adapterName() == found->adapter_name) adapter = list[a];
            }
            if (adapter && usage) {
                auto* copy = new WqAdapterUsage;
                copy->adapter_name = found->adapter_name;
                copy->instance = found->instance;
                copy->protocol = found->protocol;
                copy->ip_mode = found->ip_mode;
                copy->exclusive = found->exclusive;
                copy->interface_address = found->interface_address;
                copy->window = found->window;
                copy->window_memory = found->window_memory;
                usage->addAdapter(copy);
                dprintfx(D_FULLDEBUG, "AFNT :#Machine_Alocation# added AU to machine usage of machine %s AU=%s \n",
                         machine->name().c_str(), found->adapter_name.c_str());
            }
            // Deleted whether or not a copy was made, which is why the erase below can simply drop
            // the pointer.
            delete found;
        }
        adapter_usages.erase(adapter_usages.begin(), adapter_usages.begin() + static_cast<long>(k));
    }
}

void Machine_Allocation::scrubUsages() {
    const size_t keep = num_tasks < 0 ? 0 : static_cast<size_t>(num_tasks);
    // Removing from the back keeps the front entries, which assignUsages hands out first: five
    // usages with num_tasks 2 lose the last three.
    while (cpu_usages.size() > keep) {
        delete cpu_usages.back();
        cpu_usages.pop_back();
    }
    while (adapter_usages.size() > keep) {
        delete adapter_usages.back();
        adapter_usages.pop_back();
    }
}

// ---- the sorted lists ---------------------------------------------------------------

namespace {

// Behind every entry for which `before_or_equal(entry)` holds.
template <class T, class Pred>
void insert_sorted(T* self, T** head, Pred goes_behind) {
    // `at` points at a link, not a node, so an insert before the first entry needs no special
    // case. The walk stops at the first entry that fails the test, so the list must already be
    // sorted.
    T** at = head;
    while (*at && goes_behind(*at)) at = &(*at)->next;
    // Overwrites the record's own link, so a record can be in one list at a time.
    self->next = *at;
    *at = self;
}

template <class T>
void delete_from(T* first) {
    while (first) {
        T* next = first->next;
        delete first;
        first = next;
    }
}

}  // namespace

void Slot::order_insert(Slot** head) {
    insert_sorted(this, head, [this](Slot* e) { return e->time <= time; });
}

int Slot::within_bound(Slot** head, int count) {
    if (!head || !*head) return 0;
    Slot* last = *head;
    // Stops after `count` links or at the end of the list: count 2 on five slots keeps three and
    // returns 2, and count 0 keeps the head.
    for (int i = 0; i < count && last->next; ++i) last = last->next;
    Slot* rest = last->next;
    last->next = nullptr;
    int gone = 0;
    for (Slot* s = rest; s; s = s->next) ++gone;
    delete_from(rest);
    return gone;
}

void Slot::delete_list() {
    // Deletes this slot too, so the caller must reset its head pointer and not touch the slot
    // again.
    delete_from(this);
}

cmMachine* Slot::find_delete(Slot** head, cmMachine* m) {
    for (Slot** at = head; at && *at; at = &(*at)->next) {
        if ((*at)->machine != m) continue;
        Slot* gone = *at;
        *at = gone->next;
        delete gone;
        // After the unlink `*at` is already the successor; the loop's step would skip it or, at
        // the end of the list, read through null.
        break;
    }
    return m;
}

void Step_Task::order_insert(Step_Task** head) {
    insert_sorted(this, head, [this](Step_Task* e) { return e->endtime <= endtime; });
}

void Step_Task::delete_list() {
    delete_from(this);
}

void Machine_Tasks::order_insert(Machine_Tasks** head) {
    // `>=` gives descending order with ties in insertion order: 4 put into 8, 4, 1 goes between 4
    // and 1.
    insert_sorted(this, head, [this](Machine_Tasks* e) { return e->tasks >= tasks; });
}

void Machine_Tasks::delete_list() {
    delete_from(this);
}

// ---- Accumulator ----------------------------------------------------------------------

Accumulator::Accumulator(int n) : max_nodes_(n < 0 ? 0 : n) {
    dprintfx(D_FULLDEBUG, "max_nodes from totalTasks requested %d \n", n);
    const size_t size = static_cast<size_t>(max_nodes_);
    // The per-node tables get the clamped size, so a node index must be below max_nodes_.
    // non_pref_seq goes by machine and starts empty.
    run_list.resize(size);
    non_pref_list.resize(size);
    slot_list.assign(size, nullptr);
    run_list_cpu.resize(size);
    num_slots.assign(size, 0);
    instances_needed.assign(size, 0);
}

Accumulator::~Accumulator() {
    // An allocation must sit in one list only, or it would be deleted twice.
    for (auto& l : run_list)
        for (Machine_Allocation* a : l) delete a;
    for (auto& l : non_pref_list)
        for (Machine_Allocation* a : l) delete a;
}

int Accumulator::traverseMachineAllocations(void (Machine_Allocation::*fn)()) {
    for (auto& l : run_list)
        for (Machine_Allocation* a : l) (a->*fn)();
    return 0;
}

std::vector<cmMachine*> Accumulator::machines() const {
    std::vector<cmMachine*> out;
    // A machine that serves two nodes appears twice in the result.
    for (const auto& l : run_list)
        for (const Machine_Allocation* a : l) out.push_back(a->machine);
    return out;
}

// ---- Backfill (the vector map) -----------------------------------------------------------

Backfill::Backfill(int nodes, int bits) {
    dprintfx(D_FULLDEBUG, "%s max_nodes from totalTasks requested %d \n", "Backfill::Backfill(int, int)", nodes);
    reallocate_vector_map_to_run(nodes, bits);
}

void Backfill::reallocate_vector_map_to_run(int nodes, int bits) {
    // Frees the old sets, so pointers taken from node_map earlier are invalid afterwards.
    vector_map.clear();
    node_count = nodes < 0 ? 0 : nodes;
    for (int i = 0; i < node_count; ++i) vector_map.push_back(std::make_unique<BitVector>(bits < 0 ? 0 : bits));
}

int Backfill::set(int node, int index) {
    if (node < 0 || node >= node_count) return -1;
    // The node is checked here; the index is left to the bit set, whose answer is returned.
    return vector_map[static_cast<size_t>(node)]->set(index);
}

void Backfill::clear(int node, int index) {
    if (node < 0 || node >= node_count || index < 0) return;
    vector_map[static_cast<size_t>(node)]->clear(index);
}

bool Backfill::test(int node, int index) const {
    if (node < 0 || node >= node_count || index < 0) return false;
    return vector_map[static_cast<size_t>(node)]->test(index);
}

void Backfill::clear_machine(int index) {
    for (int n = 0; n < node_count; ++n) clear(n, index);
}

BitVector* Backfill::node_map(int node) {
    if (node < 0 || node >= node_count) return nullptr;
    return vector_map[static_cast<size_t>(node)].get();
}
