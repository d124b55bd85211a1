// Job insertion, termination and the step counters.
//
// A job enters the run-time model by insertion: its ScheddJob in the job
// tree and a ScheddStep per step in the step tree, each step queued in its
// state and counted. A job that is known already, or whose steps cannot
// all be filed (two share an identifier, or one is known), is refused as a
// whole: nothing of it is filed and the daemon carries on. The checks and
// the filing happen under one hold of globalScheddTreeLock, so two
// arrivals of the same job cannot both get in.
//
// A job leaves by termination: history record (when job accounting is on),
// out of the job queue store, out of the trees.
//
// Counters: one per counted state plus heldSteps, under count_lock, which
// is taken after the step's "ScheddStep lock".
#include <set>
#include <vector>

#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddRecords.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "records/Job.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "store/JobQueue.h"

namespace {

const char* const kInsertStep = "ScheddStep* KxDaemon::insertStep(Step*, int)";

// The job's steps in its step order.
std::vector<Step*> steps_of(Job* job) {
    std::vector<Step*> out;
    UiLink* cursor = nullptr;
    for (Step* s = job->steps().getFirstJobStep(cursor); s; s = job->steps().getNextJobStep(cursor)) out.push_back(s);
    return out;
}

}  // namespace

// Queues a freshly filed step in its state and counts it, under its lock.
// The caller holds a reference of its own (taken under the tree lock that
// filed the step): the last ended step of a job starts the job's
// termination at once, which may take the step out of the tree while its
// lock is still held here. The hold is given back at the end.
static void queue_new_step(KxDaemon& d, ScheddStep* ss) {
    ss->lockStep(kInsertStep);
    d.enqueueStep(ss);
    d.syncNewStep(ss);
    ss->unlockStep(kInsertStep);
    dprintfx(D_LOCKING, "insertStep: Step %s reference count incremented to %d.\n", ss->getStepId().c_str(),
             ss->stepRefCount() - 1);
    ss->rel_stepRef(kInsertStep);
}

int KxDaemon::insertJob(KxJob* job, int startUp) {
    static const char* const who = "int KxDaemon::insertJob(KxJob*, int)";
    if (!job) return 1;
    String id = job->id();
    std::vector<Step*> steps = steps_of(job);
    // Step identifiers are built (under each step's identifier lock) before
    // the tree lock is taken.
    std::vector<String> stepIds;
    stepIds.reserve(steps.size());
    for (Step* s : steps) stepIds.push_back(s->id());

    schedd_tree_lock(globalScheddTreeLock, who);
    if (ScheddJob* known = doFindJob(id)) {
        schedd_tree_unlock(globalScheddTreeLock, who);
        dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", id.c_str());
        rel_job_ref_logged(known, who);
        return 1;
    }
    // Every step must be new, and new only once.
    std::set<std::string> seen;
    for (size_t i = 0; i < steps.size(); ++i) {
        bool duplicate = !seen.insert(std::string(stepIds[i].c_str())).second;
        ScheddStep* filed = duplicate ? nullptr : doFindStep(stepIds[i], who);
        if (!duplicate && !filed) continue;
        schedd_tree_unlock(globalScheddTreeLock, who);
        if (filed) filed->rel_stepRef(who);
        dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", stepIds[i].c_str());
        dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n", stepIds[i].c_str());
        dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is refused; nothing of it was inserted.\n", id.c_str());
        return 1;
    }
    doGetJob(job);
    std::vector<ScheddStep*> filed;
    filed.reserve(steps.size());
    for (Step* s : steps) {
        ScheddStep* ss = doGetStep(s, who);
        // Nobody else can reach the record before the tree lock goes.
        if (startUp) ss->setStepFlag(STEP_FROM_JOB_QUEUE);
        ss->get_stepRef(kInsertStep);
        filed.push_back(ss);
    }
    schedd_tree_unlock(globalScheddTreeLock, who);

    for (ScheddStep* ss : filed) queue_new_step(*this, ss);
    return 0;
}

ScheddStep* KxDaemon::insertStep(Step* step, int startUp) {
    if (!step) return nullptr;
    // The look-up and the filing under one hold, so that two insertions of
    // one step cannot both file it.
    schedd_tree_lock(globalScheddTreeLock, kInsertStep);
    ScheddStep* known = doFindStep(step, kInsertStep);
    ScheddStep* ss = known ? nullptr : doGetStep(step, kInsertStep);
    if (ss) {
        if (startUp) ss->setStepFlag(STEP_FROM_JOB_QUEUE);
        ss->get_stepRef(kInsertStep);
    }
    schedd_tree_unlock(globalScheddTreeLock, kInsertStep);
    if (known) {
        dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", step->id().c_str());
        known->rel_stepRef(kInsertStep);
        return nullptr;
    }
    if (!ss) return nullptr;
    queue_new_step(*this, ss);
    // As with getStep, the record is the tree's: no reference of the
    // caller's own.
    return ss;
}

void KxDaemon::syncNewStep(ScheddStep* ss) {
    if (!ss || !ss->getStep()) return;
    Step* s = ss->getStep();
    int state = s->state();
    if (state != Step::REJECT_PENDING && state != Step::REMOVE_PENDING && state != Step::VACATE_PENDING) return;
    for (int i = 0; i < ss->machineCount(); ++i) {
        WqMachine* m = ss->machineAt(i);
        Status* st = m ? s->statusOf(m) : nullptr;
        if (!st) continue;
        // Orders 6 and 7 were in flight when the step was stored: treat the
        // machine as running all its tasks, so the pending order is redone.
        if (st->state() == 6 || st->state() == 7) ss->requeueStep(i, Status::RUNNING);
    }
}

int KxDaemon::terminateJob(Job* job) {
    static const char* const who = "int KxDaemon::terminateJob(Job*)";
    if (!job) return -1;
    String id = job->id();
    String name = job->name();
    dprintfx(D_SCHEDD, "TERMINATE_JOB: Job %s is terminating.\n", id.c_str());
    // The history record comes before the job leaves the store.
    int rc = -1;
    auto leaveQueue = [&] {
        JobQueue* q = jobQueueStore();
        if (!q) {
            dprintfx(D_ALWAYS, "%s: No job queue is open; job %s cannot be removed from it.\n", who, id.c_str());
            return;
        }
        // The sizes are read only for the debug line: each is a store query.
        const bool sizes = dprintf_flag_is_set(D_FULLDEBUG);
        int dataBefore = sizes ? q->dataSize() : 0;
        int fileBefore = sizes ? q->fileSize() : 0;
        // A job whose stored record marks its history record, written by
        // now: should a power loss undo the removal, the restarted daemon
        // finds the record there and removes the job again without a second.
        const bool marked = job->historyMark().offset >= 0;
        rc = q->terminate(*job, marked ? JobQueue::Flush::Later : JobQueue::Flush::Now);
        if (sizes) {
            int dataAfter = q->dataSize();
            int fileAfter = q->fileSize();
            dprintfx(D_FULLDEBUG,
                     "%s: Job %s[%s] removed from Job Queue -- Removed data size = %d(%d), File size decreased by "
                     "%d(%d)\n",
                     who, id.c_str(), name.c_str(), dataBefore - dataAfter, dataAfter, fileBefore - fileAfter,
                     fileAfter);
        }
    };
    const int history = appendJobHistory(job, leaveQueue);
    if (history < 0) {
        // No record, so the job stays: in the trees, and in the store, where
        // a restart finds it ended and terminates it again.
        awaitHistory(id);
        return -1;
    }
    if (history == 0) leaveQueue();
    // Out of the trees whatever the store answered; `job` may be gone after.
    deleteJob(job);
    return rc;
}

bool KxDaemon::countsAsHeld(int state, unsigned flags) {
    if ((flags & (USER_HOLD | SYSTEM_HOLD | MOVE_JOB_HOLD)) == 0) return false;
    switch (state) {
        case Step::IDLE:
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::REMOVE_PENDING:
        case Step::UNEXPANDED:
            return true;
        default:
            return false;
    }
}

int* KxDaemon::stateCounter(int state) {
    switch (state) {
        case Step::IDLE:
            return &idleSteps;
        case Step::PENDING:
            return &pendingSteps;
        case Step::STARTING:
            return &startingSteps;
        case Step::RUNNING:
            return &runningSteps;
        case Step::REMOVE_PENDING:
            return &removePendingSteps;
        case Step::COMPLETED:
            return &completedSteps;
        case Step::REMOVED:
            return &removedSteps;
        case Step::NOT_RUN:
            return &notRunSteps;
        case Step::UNEXPANDED:
            return &unexpandedSteps;
        case Step::PREEMPTED:
            return &preemptedSteps;
        case Step::PREEMPT_PENDING:
            return &preemptPendingSteps;
        case Step::RESUME_PENDING:
            return &resumePendingSteps;
        default:
            return nullptr;
    }
}

void KxDaemon::setStepCounts(Step* step) {
    static const char* const who = "void KxDaemon::setStepCounts(Step*)";
    if (!step) return;
    int state = step->state();
    const unsigned holds = step->flags();
    schedd_write_lock(count_lock, who, "count_lock");
    if (int* c = stateCounter(state)) ++*c;
    if (countsAsHeld(state, holds)) ++heldSteps;
    schedd_unlock(count_lock, who, "count_lock");
}

KxDaemon::StepCounters KxDaemon::stepCounters() {
    static const char* const who = "KxDaemon::StepCounters KxDaemon::stepCounters()";
    schedd_read_lock(count_lock, who, "count_lock");
    StepCounters c{runningSteps,        startingSteps,  pendingSteps,       idleSteps,      unexpandedSteps,
                   heldSteps,           removedSteps,   removePendingSteps, completedSteps, notRunSteps,
                   preemptPendingSteps, preemptedSteps, resumePendingSteps, submittedSteps, completedReports,
                   removedReports,      vacatedReports, rejectedReports};
    schedd_unlock(count_lock, who, "count_lock");
    return c;
}
