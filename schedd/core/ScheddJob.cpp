// The schedule daemon's job records: the stored job's extra word and the
// run-time record with its reference count and lock.
#include "core/ScheddJob.h"

#include <cstdlib>

#include "core/ScheddRecords.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "records/Machine.h"
#include "records/StepVars.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

// ---- KxJobStructure / KxJob -----------------------------------------------------

int KxJobStructure::encode(WqStream& s) {
    if (!Job::encode(s)) return 0;
    // Only the job queue store keeps the word; every other stream (the
    // history file's included) carries exactly a plain job.
    if (StreamRoute::flag(s) != kStoreRouteFlag) return 1;
    if (route_variable(s, WQ_JOB_CLUSTER_FILE_FLAGS)) return 1;
    dprintfx(D_ALWAYS | D_NOHEADER, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
             specification_name(WQ_JOB_CLUSTER_FILE_FLAGS).c_str(), static_cast<long>(WQ_JOB_CLUSTER_FILE_FLAGS),
             "virtual int KxJobStructure::encode(WqStream&)");
    return 0;
}

Element* KxJobStructure::fetch(WQ_Specification spec) {
    Element* e = spec == WQ_JOB_CLUSTER_FILE_FLAGS
                     ? Element::allocate_int64(static_cast<long long>(clusterFileFlags.load()))
                     : Job::fetch(spec);
    if (!e)
        dprintfx(D_FULLDEBUG | D_NOHEADER, 31, 4,
                 "%1$s: 7846-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n", dprintf_command(),
                 "virtual Element* KxJobStructure::fetch(WQ_Specification)", specification_name(spec).c_str(),
                 static_cast<long>(spec));
    return e;
}

int KxJobStructure::insert(WQ_Specification spec, Element* e) {
    if (spec != WQ_JOB_CLUSTER_FILE_FLAGS) {
        Job::insert(spec, e);
        return 1;
    }
    long long v = 0;
    if (e && e->to_int64(v)) clusterFileFlags.store(static_cast<unsigned>(v));
    if (e) e->deallocate();
    return 1;
}

Job* KxJob::createKxJob() {
    return new KxJob;
}

int KxJob::jobNotification() {
    UiLink* cursor = nullptr;
    for (Step* s = steps().getFirstJobStep(cursor); s; s = steps().getNextJobStep(cursor)) {
        int n = s->stepVars().notification;
        if (n != StepVars::NOTIFY_ERROR && n != StepVars::NOTIFY_NEVER) return 1;
    }
    return 0;
}

// ---- ScheddJob ------------------------------------------------------------------

ScheddJob::ScheddJob(KxJob* job) : job_(job), stepCount_(job ? job->stepCount() : 0) {
    // The job's identity is settled once it is filed (an arrival checked its
    // groups before): the tree's jobs of one user keep one credential.
    if (job_) job_->shareCredentials();
    if (job_ && job_->isInteractive()) {
        heartbeat_ = new HeartbeatTimer(this);
        heartbeat_->update_interval(kHeartbeatMs);
    }
}

ScheddJob::~ScheddJob() {
    if (heartbeat_) {
        heartbeat_->stop();
        delete heartbeat_;
        heartbeat_ = nullptr;
    }
    // The queue towards the submitting API process goes with the job; a
    // submitting host without a machine record has no queue to drop.
    if (job_ && job_->isInteractive() && Machine::find_machine(job_->submitHost().c_str()))
        MachineQueue::dropTarget(job_->submitHost().c_str(), job_->apiPort(), WQ_STREAM_SOCKET);
    delete job_;
    job_ = nullptr;
}

int ScheddJob::get_ref(const char*) {
    return refs_.up();
}

int ScheddJob::rel_ref(const char*) {
    int n = refs_.down("a ScheddJob");
    if (n == 0) delete this;
    return n;
}

int ScheddJob::display_ref() {
    return refs_.value();
}

const String& ScheddJob::id() const {
    static const String none;
    return job_ ? job_->id() : none;
}

bool ScheddJob::countEndedStep() {
    return endedStepCount_.fetch_add(1) + 1 == stepCount_;
}

void ScheddJob::lock(const char* caller) {
    schedd_write_lock(jobLock_, caller, "ScheddJob lock");
}

void ScheddJob::lockShared(const char* caller) {
    schedd_read_lock(jobLock_, caller, "ScheddJob lock");
}

void ScheddJob::unlock(const char* caller) {
    schedd_unlock(jobLock_, caller, "ScheddJob lock");
}

// ---- reference log lines --------------------------------------------------------

void log_job_ref_incremented(const char* who, const String& jobId, int count) {
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", who, jobId.c_str(), count);
}

int rel_job_ref_logged(ScheddJob* job, const char* who) {
    if (!job) return 0;
    // The identifier is copied first: the release may delete the job.
    String id = job->id();
    int n = job->rel_ref(who);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", who, id.c_str(), n);
    else
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.", who, id.c_str(), n);
    return n;
}
