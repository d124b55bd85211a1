#include "state/cmJob.h"

#include <signal.h>
#include <unistd.h>

#include "log/Debug.h"
#include "state/cmModel.h"
#include "state/cmStep.h"

namespace {
int sign(int c) {
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// One lock for the step counters of every job: each is held for a few
// counts, and a lock of its own would cost each queued job its storage.
// Made once and never freed, so a thread still counting while the
// process exits finds it.
Semaphore& job_count_lock() {
    static Semaphore* const lock = new Semaphore(1, 0, "cmJob count lock");
    return *lock;
}

// The three counting operations trace the job's lock the same way.
class JobCountLock {
public:
    JobCountLock(cmJob* job, Semaphore& lock, const char* op) : job_(job), lock_(lock), op_(op) {
        dprintfx(D_LOCKING, " LOCK: Requested lock for cmJob for job %s in cmJob::%s\n", job_->id().c_str(), op_);
        lock_.p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for cmJob for job %s in cmJob::%s\n", job_->id().c_str(), op_);
    }
    ~JobCountLock() {
        lock_.v();
        dprintfx(D_LOCKING, " LOCK: Released lock for cmJob for job %s in cmJob::%s\n\n", job_->id().c_str(), op_);
    }
    JobCountLock(const JobCountLock&) = delete;
    JobCountLock& operator=(const JobCountLock&) = delete;

private:
    cmJob* job_;
    Semaphore& lock_;
    const char* op_;
};
}  // namespace

void cmJob::job_new() {
    cmModel::current().dequeue_inactive(this);
    int active = 0;
    {
        JobCountLock hold(this, job_count_lock(), "job_new");
        ++step_count_;
        active = ++active_steps_;
    }
    int min_instance = 0, tasks = 0;
    if (stepCount() > 0) {
        Step* first = step(0);
        if (first && first->nodeCount() > 0) {
            Node* n = first->nodes()[0];
            min_instance = n->minInstances();
            tasks = n->initiatorCount(0);
        }
    }
    dprintfx(D_FULLDEBUG, "Job %s has %d active steps, min_instance %d, tasks # is %d\n", id().c_str(), active,
             min_instance, tasks);
}

int cmJob::job_completed() {
    JobCountLock hold(this, job_count_lock(), "job_completed");
    --active_steps_;
    dprintfx(D_FULLDEBUG, "Job %s has %d active steps\n", id().c_str(), active_steps_);
    if (active_steps_ < 0) WQEXCEPT("Invalid active job count of %d for Job %s.", active_steps_, id().c_str());
    if (active_steps_ == 0) {
        if (!cmModel::current().enqueue_inactive(this)) WQEXCEPT("Job %s already in inactive queue.", id().c_str());
        dprintfx(D_FULLDEBUG, "Job %s enqueued inactive\n", id().c_str());
    }
    return active_steps_;
}

void cmJob::job_terminated() {
    // The job index may hold the last reference but one: keep this one
    // alive until the lock is given back.
    get_ref("job_terminated");
    {
        JobCountLock hold(this, job_count_lock(), "job_terminated");
        --step_count_;
        if (step_count_ == 0) {
            cmModel& m = cmModel::current();
            m.dequeue_inactive(this);
            m.jobpath_lock().p();
            int removed = m.do_remove_job(id());
            m.jobpath_lock().v();
            if (!removed) {
                dprintfx(D_ALWAYS, "Job %s, at location %lx, not in jobpath queue.", id().c_str(),
                         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
                kill(getpid(), SIGBUS);
            }
            dprintfx(D_FULLDEBUG, "Job %s terminated\n", id().c_str());
        }
    }
    rel_ref("job_terminated");
}

int job_id_compare(void* key, void* job) {
    return sign(strcmpx(static_cast<const String*>(key)->c_str(), static_cast<cmJob*>(job)->id().c_str()));
}

int job_compare(cmJob* a, cmJob* b) {
    return sign(strcmpx(a->id().c_str(), b->id().c_str()));
}
