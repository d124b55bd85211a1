// What the gang placement's source files share: small readings of steps,
// accumulators and gang node schedules. Not for other users.
#pragma once

#include <list>
#include <vector>

#include "records/Node.h"
#include "state/cmStep.h"

class Accumulator;
class Machine_Allocation;
class cmMachine;
struct Slot;

namespace gang_detail {

inline Node* node_at(cmStep* s, int i) {
    return s->nodes()[i];
}
inline int blocking_kind(cmStep* s) {
    return s->stepVars().blocking;
}
inline int blocking_factor(cmStep* s) {
    return s->stepVars().blockingFactor;
}
// A blocking or packing step's tasks: the first node's minimum count.
inline int task_count(cmStep* s) {
    return s->nodeCount() > 0 ? s->nodes()[0]->minInstances() : 0;
}
// Not shared and slice-not-shared steps share no slice of a machine.
inline bool alone_usage(int sharing) {
    return sharing == Step::NOT_SHARED || sharing == Step::SLICE_NOT_SHARED;
}
// The size of a placement's per-node tables for the step.
int acc_size(cmStep* s);
void clear_list(std::list<Machine_Allocation*>& l);
Machine_Allocation* new_alloc(cmMachine* m, int tasks);
Machine_Allocation* find_alloc(std::list<Machine_Allocation*>& l, cmMachine* m);
// `to` loses what it held and takes every allocation of `from`.
void move_list(std::list<Machine_Allocation*>& to, std::list<Machine_Allocation*>& from);
// `to` loses what it held and gets a copy of each allocation of `from`.
void copy_list(std::list<Machine_Allocation*>& to, const std::list<Machine_Allocation*>& from);
void insert_slot(Accumulator* acc, int node, Slot* slot);
void free_slots(Accumulator* acc);
// The least CPUs and machines a set must have to be tried for the step.
void min_needs(cmStep* s, int& cpus, int& machines);
// CPUs of the machine's gang node schedule in use at the MPL, and whether
// a slice-not-shared step holds one of them.
void cpu_use(cmMachine* m, int mpl, int& used, bool& alone);
// Appends the machine's lowest free CPUs at the MPL, `count` of them.
void take_free_cpus(cmMachine* m, int mpl, int count, std::vector<int>& cpus);
int steps_at_mpl(cmMachine* m, int mpl);

}  // namespace gang_detail
