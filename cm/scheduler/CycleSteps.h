// The steps one backfill cycle's top-dog searches look at: those that hold
// machines, counted uses or a place on the start collection.
//
// A search (and a reset of virtual space 1) that walked every step the
// central manager knows, the waiting queue included, would make a cycle
// whose steps retry the search one after another cost the square of the
// queue.
// While the cycle holds "Update Queues" no other thread files, starts or
// counts a step, so those steps are the ones found so when the cycle begins
// plus the ones the cycle itself hands to the start collection or starts
// (the collection adds them). The index keeps them in the step index's
// order (by identifier), so a walk over it meets them as the full walk did;
// each is read afresh at every walk. Outside a cycle, or for a daemon
// without step queues, the walk is the full one.
#pragma once

#include <vector>

#include "queues/StepQueues.h"
#include "state/cmStep.h"
#include "thread/BTreeManager.h"

namespace cycle_steps {

// The index for the duration of one cycle (the caller holds "Update
// Queues"); one walk of the step index when it begins. Cycles do not nest.
class Scope {
public:
    explicit Scope(cmQueues& queues);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// A step the cycle hands to the start collection, assigns or starts; no
// effect outside a cycle or when the step is indexed already.
void add(cmStep* step);

// The cycle's steps in identifier order; null outside a cycle (and on any
// thread but the cycle's).
const std::vector<cmStep*>* steps();

// `fn` for every step that may hold machines, counted uses or a place on
// the start collection, in identifier order: the cycle's index, else every
// step of `queues`. The caller holds what the full walk needs.
template <class F>
void for_each_step(cmQueues& queues, F fn) {
    if (const std::vector<cmStep*>* indexed = steps()) {
        for (cmStep* s : *indexed) fn(s);
        return;
    }
    BT_Path::Stack p(0, 5);
    for (void* e = queues.global_steppath.cursor().locate_first(p); e;
         e = queues.global_steppath.cursor().locate_next(p))
        fn(static_cast<cmStep*>(e));
}

}  // namespace cycle_steps
