// The backfill scheduler's hand-over of chosen steps to the job-start
// preemption collection, which starts (or resumes) a step at once when it
// waits for no victim, and later once its victims are gone.
//
// The placement of an idle step is committed here, before the hand-over:
// the collection's own commit of a virtual placement (the preemption
// resource tracker) is not there yet.
#include <memory>

#include "core/cm.h"
#include "log/Debug.h"
#include "scheduler/Hard.h"
#include "scheduler/HardInternal.h"
#include "scheduler/JobStartPreempt.h"
#include "scheduler/Placement.h"
#include "state/cmStep.h"

namespace {

const char* const kFn = "void Hard::do_dispatching_schedule_step(cmStep*, int&, time_t&, cmStep*&)";

}  // namespace

namespace hard_detail {

void collection_ready(Hard& hard) {
    JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
    if (!c->scheduler) c->scheduler = &hard;
}

bool on_collection(cmStep* step) {
    return step->starting != 0;
}

void collection_add(Hard& hard, cmStep* step, Accumulator* acc, bool idle) {
    JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
    if (!c->scheduler) c->scheduler = &hard;
    if (idle && acc) hard.assign_step(step, acc, acc->fabric, 0);
    // The collection's lock comes before the step's.
    Step::unlock(step, kFn, __LINE__);
    c->writeLock(kFn);
    Step::writeLock(step, kFn, __LINE__);
    c->addStartingCMStep(step);
    c->unlock(kFn);
}

void collection_remove_preempt_success(Hard& hard) {
    collection_ready(hard);
    JobStartPreemptCollection::instance()->removePreemptSuccessCMSteps();
}

void collection_start_startable(Hard& hard) {
    collection_ready(hard);
    JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
    c->startStartableCMSteps();
    c->removeStuckStartingCMSteps();
}

void collection_forget(Hard& hard, cmStep* step) {
    collection_ready(hard);
    const char* fn = "void Hard::do_dispatching()";
    JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
    c->writeLock(fn);
    c->postTerminateSuccessEventHandler(step, c->terminateSuccessEventHandler(step));
    c->unlock(fn);
}

}  // namespace hard_detail
