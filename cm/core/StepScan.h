// Step scans: the user commands and the periodic priority recalculation
// work on a set of steps collected first, each with a counted reference,
// under the locks of the containers, and processed afterwards, when those
// locks are given up. A scanner says which steps belong to its set and
// what to do with each.
#pragma once

#include "xdr/Vector.h"

class Context;
class cmStep;

class ScanSteps {
public:
    virtual ~ScanSteps() = default;
    // Non-zero when the step belongs to the set.
    virtual int check_step(cmStep*) { return 1; }
    virtual void process_step(cmStep*) {}

    // The step onto the set, with a reference, when the scanner takes it;
    // what the append returned, or 0.
    static int update_step_list(cmStep* step, Vector<cmStep*>* set, ScanSteps* scanner);
    // The same as callbacks of tree and timer-queue walks.
    static void update_list(cmStep* step, void* set, void* scanner);
    static void update_context_list(Context* step, void* set, void* scanner);

    // process_step on every step of the set still taken and not
    // Terminated; every reference is given back. The set's size.
    int process_step_list(Vector<cmStep*>* set);
};
