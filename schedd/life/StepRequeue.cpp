// Step requeue, the step counts by state and the job termination threads.
//
// Every state change of a step goes through requeueStep, with the step's
// "ScheddStep lock" held by the caller: the step leaves the counters of its
// old state (dequeueStep), takes the new state and is filed under it
// (enqueueStep). Filing has side effects: an idle step loses its start time
// and its queued orders, a reject-pending step counts a rejection, and the
// last step of a job to reach an end (Completed, Removed, Not Run) starts
// the job's termination on a thread of its own (one kept from an earlier
// termination where one waits), which clears the job's spool files and
// terminates the job (history, job queue store, trees).
//
// The caller holds the "ScheddStep lock"; count_lock is held only for a
// counter change. Lock order: the table of named locks
// (thread/LockRanks.h).
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddRecords.h"
#include "core/ScheddStep.h"
#include "life/OutputReturn.h"
#include "log/Debug.h"
#include "records/Job.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "thread/KeptThreads.h"
#include "thread/Thread.h"

namespace {

// The threads that terminate jobs (thread/KeptThreads.h): a daemon whose
// jobs end one after another does not start a thread for each, and no
// termination (which may wait on a copy of output files) waits behind
// another. At most 8 wait for the next job, each a minute at most.
KeptThreads<ScheddJob*>& keptTerminationThreads() {
    static auto* t = new KeptThreads<ScheddJob*>([](ScheddJob* job) { KxDaemon::stepsTerminatedThread(job); },
                                                 "stepsTerminatedThread", 8, 60);
    return *t;
}

}  // namespace

void KxDaemon::requeueStep(ScheddStep* ss, int newState) {
    Step* s = ss ? ss->getStep() : nullptr;
    if (!s) return;
    dequeueStep(ss);
    dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", s->id().c_str(),
             Step::stateName(s->prevState()), Step::stateName(s->state()), Step::stateName(newState));
    s->setState(newState);
    // Stopped on its machine is a mark of a running step only.
    if (newState != Step::RUNNING) s->clearFlag(MACHINE_SUSPENDED);
    enqueueStep(ss);
}

void KxDaemon::requeueStepFlags(ScheddStep* ss, int flags) {
    Step* s = ss ? ss->getStep() : nullptr;
    if (!s) return;
    // Only the counts follow new flags: the step keeps its state, so the
    // orders queued for it (a former dispatch's clean-up among them) stay.
    dequeueStep(ss);
    s->setFlags(static_cast<unsigned>(flags));
    // One hold state: a hold the flags no longer carry (a release) leaves
    // the step's hold setting too.
    int& hold = s->stepVars().hold;
    const bool user = (flags & USER_HOLD) != 0, sys = (flags & SYSTEM_HOLD) != 0;
    if (hold == StepVars::USER_HOLD && !user) hold = StepVars::NO_HOLD;
    if (hold == StepVars::SYSTEM_HOLD && !sys) hold = StepVars::NO_HOLD;
    if (hold == StepVars::USERSYS_HOLD && !(user && sys))
        hold = user ? StepVars::USER_HOLD : sys ? StepVars::SYSTEM_HOLD : StepVars::NO_HOLD;
    setStepCounts(s);
}

void KxDaemon::dequeueStep(ScheddStep* ss) {
    static const char kWho[] = "KxDaemon::dequeueStep";
    Step* s = ss ? ss->getStep() : nullptr;
    if (!s) return;
    int state = s->state();
    const unsigned holds = s->flags();
    schedd_write_lock(count_lock, kWho, "count_lock");
    if (int* counter = stateCounter(state)) --*counter;
    if (countsAsHeld(state, holds)) --heldSteps;
    schedd_unlock(count_lock, kWho, "count_lock");
}

void KxDaemon::enqueueStep(ScheddStep* ss) {
    Step* s = ss ? ss->getStep() : nullptr;
    if (!s) return;
    setStepCounts(s);
    switch (s->state()) {
        case Step::IDLE:
        case Step::UNEXPANDED: {
            // Back in the idle queue: the step will be dispatched afresh, and
            // no order of its last dispatch may still reach a machine.
            s->startTime = 0;
            int queued = ss->activeTransactionCount();
            if (queued > 0) {
                dprintfx(D_SCHEDD, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
                         s->id().c_str(), queued);
                ss->setStepFlag(STEP_PURGING);
                ss->purgeTransActions();
                ss->clearStepFlag(STEP_PURGING);
            }
            break;
        }
        case Step::REJECT_PENDING:
            ++ss->reject_count;
            break;
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::NOT_RUN: {
            ScheddJob* job = ss->getJob();
            if (!job) break;
            // A step read back from the job queue is counted once the start-up
            // requeue of all steps runs; an interactive job ends only once its
            // completion has begun.
            if (ss->hasStepFlag(STEP_FROM_JOB_QUEUE)) break;
            Job* j = job->job();
            if (j && j->isInteractive() && job->completing() == 0) break;
            // Each step ends once, however often it is filed in an ended
            // state (the caller holds its lock).
            if (ss->hasStepFlag(STEP_END_COUNTED)) break;
            ss->setStepFlag(STEP_END_COUNTED);
            // True for exactly one caller per job, even when two steps end at
            // once on different threads.
            if (job->countEndedStep()) startStepsTerminatedThread(job);
            break;
        }
        default:
            break;
    }
}

int KxDaemon::startStepsTerminatedThread(ScheddJob* job) {
    static const char kWho[] = "int KxDaemon::startStepsTerminatedThread(ScheddJob*)";
    if (!job) return -1;
    // Copied first: once started, the thread may end and drop the job.
    String jobId = job->id();
    int n = job->get_ref(kWho);
    log_job_ref_incremented(kWho, jobId, n);
    terminationThreads.fetch_add(1);
    // The termination is guarded by the job's and the trees' locks; the
    // thread runs beside the daemon's others, as they all do here.
    int rc = keptTerminationThreads().run(job, Thread::default_attrs);
    if (rc > 0) {
        dprintfx(D_SCHEDD, "%s: Thread TI-%d successfully started to complete job termination for job %s.\n", kWho, rc,
                 jobId.c_str());
    } else if (rc == 0) {
        dprintfx(D_SCHEDD, "%s: A waiting thread successfully started to complete job termination for job %s.\n", kWho,
                 jobId.c_str());
    } else {
        dprintfx(D_ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n", kWho,
                 jobId.c_str(), rc);
        rel_job_ref_logged(job, kWho);
        terminationThreads.fetch_sub(1);
    }
    return rc;
}

int KxDaemon::waitingTerminationThreads() {
    return keptTerminationThreads().waiting();
}

void KxDaemon::stepsTerminatedThread(void* arg) {
    auto* job = static_cast<ScheddJob*>(arg);
    if (!job) return;
    KxDaemon* d = theKxDaemon;
    if (d) d->stepsHaveTerminated(job);
    rel_job_ref_logged(job, "static void KxDaemon::stepsTerminatedThread(void*)");
    if (d) d->terminationThreads.fetch_sub(1);
}

void KxDaemon::stepsHaveTerminated(ScheddJob* job) {
    static const char kWho[] = "void KxDaemon::stepsHaveTerminated(ScheddJob*)";
    if (!job) return;
    job->lock(kWho);
    // Shutdown takes each job out of the trees under this lock and then
    // closes the job queue: a termination that gets the lock after that
    // leaves the job alone. Its steps have all ended, so the next start-up
    // terminates it from the store.
    if (isShuttingDown()) {
        dprintfx(D_ALWAYS, "%s: The schedd is shutting down; job %s is terminated at the next start.\n", kWho,
                 job->id().c_str());
        job->unlock(kWho);
        return;
    }
    // Cluster output files go back first; a return to another cluster
    // ends the job itself once it is done.
    if (copy_back_cluster_output(this, job)) {
        job->unlock(kWho);
        return;
    }
    if (Job* j = job->job()) {
        clearSpoolDirectory(j);
        terminateJob(j);
    }
    job->unlock(kWho);
}
