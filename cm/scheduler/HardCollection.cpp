// The backfill scheduler's hand-over of chosen steps. A step that waits
// for no victim is started at once: its placement is committed and the
// start order goes to its schedule daemon.
#include <memory>

#include "cm.h"
#include "cmStep.h"
#include "scheduler/Hard.h"
#include "scheduler/HardInternal.h"
#include "scheduler/Placement.h"
#include "util/Debug.h"

namespace hard_detail {

void collection_ready(Hard&) {}

bool on_collection(cmStep*) {
    return false;
}

void collection_add(Hard& hard, cmStep* step, Accumulator* acc, bool idle) {
    cm* d = cm::thecm;
    if (!d || !acc) return;
    if (!idle) {
        // A preempted step keeps its machines; resuming it is the
        // preemption traffic's.
        dprintfx(D_NEGOTIATE, "BF PR: step %s keeps its machines; it is not started again here\n", step->id().c_str());
        return;
    }
    hard.assign_step(step, acc, acc->fabric, 0);
    d->cycle_start(step);
}

void collection_remove_preempt_success(Hard&) {}

void collection_start_startable(Hard&) {}

void collection_forget(Hard&, cmStep*) {}

}  // namespace hard_detail
