// The central manager's record of a job: the data model's Job plus the
// counts that tell when no step of it needs the central manager any more.
// step_count counts the steps held (+1 per job_new, -1 per job_terminated),
// active_steps those not yet completed (+1 per job_new, -1 per
// job_completed). A job whose active steps reach 0 waits in the inactive
// queue; when its last step is terminated it leaves the queue and the job
// index.
#pragma once

#include "records/Job.h"

class cmJob : public Job {
public:
    cmJob() = default;
    ~cmJob() override = default;
    static Job* allocate() { return new cmJob; }

    void job_new();
    // Active steps left.
    int job_completed();
    void job_terminated();

    int step_count() const { return step_count_; }
    int active_steps() const { return active_steps_; }
    // When the job is due to leave the inactive queue (set by that queue;
    // whole seconds, as the queue orders and fires by the second). An int,
    // so that a job with its counts takes one malloc size class above its
    // record.
    int inactive_until = 0;
    // The job came from another cluster: a second copy of it is not merely
    // dropped, its schedule daemon is told to remove the duplicate. Set by
    // whoever files a job of another cluster.
    bool remote = false;

private:
    int step_count_ = 0;
    int active_steps_ = 0;
};

// The job index's order: the job's identifier against the key text.
int job_id_compare(void* key, void* job);
// Tie-break of the inactive queue: two jobs by identifier.
int job_compare(cmJob* a, cmJob* b);
