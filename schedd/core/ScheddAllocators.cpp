// The record factories of this process: every job the library makes here
// (decoded from a transaction or read from the job queue) is a KxJob, every
// machine record a ScheddMachine.
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddMachine.h"
#include "records/Job.h"
#include "records/Machine.h"

WqMachine* KxDaemon::allocateMachine() {
    return new ScheddMachine;
}

void KxDaemon::installAllocators() {
    Job::_allocFcn = &KxJob::createKxJob;
    Machine::_allocFcn = &KxDaemon::allocateMachine;
}
