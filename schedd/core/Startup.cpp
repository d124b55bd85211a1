// The stores at start-up: the job and reservation queues read back into the
// trees, every stored step put back into the state machine in the state it
// had when the daemon stopped, and the job and reservation numbers handed
// out from the stores' durable counters.
//
// Order (config): reservation store, job store, reservations into their
// tree, jobs into theirs; then requeueAllSteps counts every step once more
// under its state, which is when a job whose steps had all ended before the
// stop is handed to the job termination thread.
#include <set>
#include <vector>

#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddRecords.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Reservation.h"
#include "records/Status.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"

bool (*KxDaemon::storedStatusPending)(ScheddStep*, int) = nullptr;
void (*KxDaemon::applyStoredStatus)(Machine*, ScheddStep*) = nullptr;

namespace {

const char* const kReadRes = "void KxDaemon::readReservationQueue()";
const char* const kScanRes = "static int KxDaemon::scanQueueReservation(Reservation*)";
const char* const kReadJobs = "void KxDaemon::readJobQueue()";
const char* const kScanJob = "void KxDaemon::doScanQueueJob(Job*)";
const char* const kRequeueAll = "void KxDaemon::requeueAllSteps()";

void res_lock(Semaphore& s, const char* who) {
    TracedLock::write(s, who, "globalScheddReservationTreeLock", LockTraceForm::TreeValue, "RES: ");
}

void res_unlock(Semaphore& s, const char* who) {
    TracedLock::release(s, who, "globalScheddReservationTreeLock", LockTraceForm::TreeValue, "RES: ");
}

// A record the scan handed over that is not kept (reference count 0).
template <class T>
void discard(T* record, const char* who) {
    record->get_ref(who);
    record->rel_ref(who);
}

bool ended_with_files(int state) {
    return state == Step::COMPLETED || state == Step::REMOVED;
}

bool needs_verification(int state) {
    return Step::isOnMachines(state);
}

}  // namespace

// ---- numbers -------------------------------------------------------------------
//
// The stores' counters are durable and atomic by themselves; no tree lock is
// held around them, so that a job number's commit to disk never stalls the
// tree users (and concurrent submitters share one commit).

int KxDaemon::createCluster() {
    JobQueue* q = jobQueue.get();
    int n = q ? q->getCluster() : -1;
    dprintfx(D_FULLDEBUG, "%s: New job number %d.\n", "int KxDaemon::createCluster()", n);
    return n;
}

int KxDaemon::createRid() {
    ReservationQueue* q = reservationQueue.get();
    int n = q ? q->getCluster() : -1;
    dprintfx(D_RESERVATION, "RES: %s: New reservation number %d.\n", "int KxDaemon::createRid()", n);
    return n;
}

// ---- reservations ----------------------------------------------------------------

void KxDaemon::readReservationQueue() {
    res_lock(globalScheddReservationTreeLock, kReadRes);
    dprintfx(D_RESERVATION, "RES: Calling KxDaemon::readReservationQueue\n");
    if (ReservationQueue* q = reservationQueue.get()) {
        q->scan(&KxDaemon::scanQueueReservation);
        dprintfx(D_RESERVATION, "RES: %s: Reservation Queue scanned -- Data size = %d, File size = %d\n", kReadRes,
                 q->dataSize(), q->fileSize());
    }
    res_unlock(globalScheddReservationTreeLock, kReadRes);
}

int KxDaemon::scanQueueReservation(Reservation* r) {
    KxDaemon* d = theKxDaemon;
    if (!r) return 0;
    if (!d) {
        discard(r, kScanRes);
        return 0;
    }
    BTreePath& tree = d->trees().globalScheddReservationTreePath;
    BT_Path::Stack path(0, 5);
    String key = r->reservation_id;
    if (tree.locate_value(path, &key) || !tree.insert_element(path, r)) {
        dprintfx(D_ALWAYS, "RES: %s: Reservation %s is filed already; the stored copy is skipped.\n", kScanRes,
                 key.c_str());
        discard(r, kScanRes);
        return 0;
    }
    r->get_ref(kScanRes);
    dprintfx(D_RESERVATION,
             "RES: KxDaemon::scanQueueReservation: Reservation %s has been added to "
             "globalScheddReservationTreePath(size=%d).\n",
             key.c_str(), d->trees().ScheddReservationTree.count());
    if (dprintf_flag_is_set(D_RESERVATION)) {
        String text = ReservationHistoryFile::reservationHistoryText(*r);
        dprintfx(D_RESERVATION, "\n%s\n", text.c_str());
    }
    return 0;
}

int KxDaemon::reservationCount() {
    res_lock(globalScheddReservationTreeLock, "int KxDaemon::reservationCount()");
    int n = trees().ScheddReservationTree.count();
    res_unlock(globalScheddReservationTreeLock, "int KxDaemon::reservationCount()");
    return n;
}

// ---- jobs ------------------------------------------------------------------------

int KxDaemon::jobFromSpool(Job* job) {
    if (job && theKxDaemon) theKxDaemon->scannedJobs.insert_last(job);
    return 0;
}

void KxDaemon::readJobQueue() {
    scannedJobs.destroy();
    JobQueue* q = jobQueue.get();
    if (q) q->scan(&KxDaemon::jobFromSpool);
    int n = 0;
    // Every stored job keeps its spool files, also one that is not filed.
    std::set<int> keys;
    while (Job* job = scannedJobs.delete_first()) {
        keys.insert(job->queueKey());
        doScanQueueJob(job);
        ++n;
    }
    if (q) sweepSpoolDirectory(keys);
    if (q && dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_FULLDEBUG, "%s: Job Queue scanned -- Data size = %d, File size = %d\n", kReadJobs, q->dataSize(),
                 q->fileSize());
    dprintfx(D_ALWAYS, "%s: %d jobs read from the job queue.\n", myName(), n);
    requeueAllSteps();
}

void KxDaemon::doScanQueueJob(Job* job) {
    if (!job) return;
    auto* kx = dynamic_cast<KxJob*>(job);
    if (!kx) {
        dprintfx(D_ALWAYS, "doScanQueueJob: Job %s is not a job record of this daemon; skipped.\n", job->id().c_str());
        discard(job, kScanJob);
        return;
    }
    // The states as stored, before anything happens to the steps.
    std::vector<Step*> steps;
    std::vector<int> stored;
    for (int i = 0; i < job->stepCount(); ++i) {
        Step* s = job->step(i);
        if (!s) continue;
        steps.push_back(s);
        stored.push_back(s->state());
    }
    if (insertJob(kx, 1) != 0) {
        // Refused (a duplicate, or steps sharing an identifier): logged by
        // the insertion; the record stays in the store untouched.
        dprintfx(D_ALWAYS, "doScanQueueJob: Job %s was not filed; it stays in the job queue as it is.\n",
                 job->id().c_str());
        delete kx;
        return;
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        Step* s = steps[i];
        if (s->dispatchTime != 0)
            dprintfx(D_FULLDEBUG, "doScanQueue: Step %s was dispatched at %s.\n", s->id().c_str(),
                     dispatch_time_text(s->dispatchTime).c_str());
        ScheddStep* ss = findStep(s, kScanJob);
        if (!ss) continue;
        ss->lockStep("doScanQueueStep");
        if (storedStatusPending) {
            // The step's machines with their status records, in list order.
            auto& machines = s->machineList();
            UiLink* cur = nullptr;
            int index = 0;
            for (WqMachine* wm = machines.next(cur); wm; wm = machines.next(cur), ++index) {
                Status* record = machines.attribute(cur);
                if (!record || !storedStatusPending(ss, index)) continue;
                ss->get_stepRef("startJobStatusCommand");
                int rc = Thread::start(Thread::default_attrs, &KxDaemon::startJobStatusCommand, ss,
                                       static_cast<Machine*>(wm), 0, "startJobStatusCommand");
                if (rc >= 0 || rc == Thread::START_DEFERRED) {
                    dprintfx(D_FULLDEBUG,
                             "doScanQueueJob: Thread TI-%d successfully started to perform jobStatusCommand.\n", rc);
                } else {
                    dprintfx(D_ALWAYS, "doScanQueueJob: Cannot start thread to update status for step %s.  rc = %d\n",
                             ss->getStepId().c_str(), rc);
                    ss->rel_stepRef("startJobStatusCommand");
                }
            }
        }
        int state = stored[i];
        dprintfx(D_ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", ss->getStepId().c_str(), Step::stateName(state));
        if (needs_verification(state))
            verifyJobStatus(ss);
        else if (ended_with_files(state) && ss->machineCount() > 0)
            removeStartdFiles(ss);
        else if (state == Step::IDLE && s->dispatchTime != 0)
            retellBackToIdle(ss);
        ss->unlockStep("doScanQueueStep");
        ss->rel_stepRef(kScanJob);
    }
}

// A stored Idle step that carries a dispatch time was started once and came
// back (rejected or vacated). The report of that return may have been waiting
// in the queue to the central manager when the daemon stopped, and the central
// manager would then hold the step as starting or running for ever. It is sent
// again: it carries that start's dispatch time, so a central manager that has
// the step Idle, or started anew since, leaves it as it is.
void KxDaemon::retellBackToIdle(ScheddStep* ss) {
    dprintfx(D_ALWAYS,
             "doScanQueueJob: Step %s came back to Idle after its start at %s; the central manager is told again.\n",
             ss->getStepId().c_str(), dispatch_time_text(ss->getStep()->dispatchTime).c_str());
    tellCM(ss, Step::VACATED);
}

void KxDaemon::startJobStatusCommand(void* stepArg, void* machineArg) {
    auto* ss = static_cast<ScheddStep*>(stepArg);
    auto* m = static_cast<Machine*>(machineArg);
    if (!ss) return;
    ss->lockStep("static void KxDaemon::startJobStatusCommand(void*, void*)");
    if (applyStoredStatus) applyStoredStatus(m, ss);
    ss->unlockStep("static void KxDaemon::startJobStatusCommand(void*, void*)");
    ss->rel_stepRef("startJobStatusCommand");
}

// A step that ended before the stop may still have its files at its start
// daemons (the order died with the daemon): each of its machines is told
// again; a start daemon that holds none has nothing to do.
void KxDaemon::removeStartdFiles(ScheddStep* ss) {
    for (int m = 0; m < ss->machineCount(); ++m) {
        WqMachine* wm = ss->machineAt(m);
        if (!wm) continue;
        dprintfx(D_FULLDEBUG, "doScanQueueJob: The start daemon of %s is told to remove the files of step %s.\n",
                 static_cast<Machine*>(wm)->name().c_str(), ss->getStepId().c_str());
        sendRmStartdFiles(ss, m);
    }
}

void KxDaemon::requeueAllSteps() {
    std::vector<ScheddStep*> all;
    schedd_read_lock(globalScheddTreeLock, kRequeueAll, "globalScheddTreeLock");
    BTreePath& tree = trees().ScheddStepTreePath;
    BT_Path::Stack path(0, 5);
    for (void* e = tree.locate_first(path); e; e = tree.locate_next(path)) {
        auto* ss = static_cast<ScheddStep*>(e);
        ss->get_stepRef(kRequeueAll);
        all.push_back(ss);
    }
    schedd_unlock(globalScheddTreeLock, kRequeueAll, "globalScheddTreeLock");
    for (ScheddStep* ss : all) {
        ss->lockStep(kRequeueAll);
        ss->clearStepFlag(STEP_FROM_JOB_QUEUE);
        if (Step* s = ss->getStep()) requeueStep(ss, s->state());
        ss->unlockStep(kRequeueAll);
        ss->rel_stepRef(kRequeueAll);
    }
}
