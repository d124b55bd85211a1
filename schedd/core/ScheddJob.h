// The schedule daemon's two layers of a job.
//
// KxJob is the job record itself (stored in the job queue, routed to other
// daemons, read back): the library's Job with one more 64-bit word, the
// state of the job's multicluster file copies. Every job the library makes
// in this process is a KxJob (installAllocators puts createKxJob into
// Job::_allocFcn).
//
// ScheddJob is the run-time record that exists only in memory: keyed in
// the job tree, it carries the job's reference count, the per-job
// "ScheddJob lock", the ended-step count and, for a job submitted through
// the API, its heartbeat timer. It owns its KxJob: the job goes when the
// last reference to the ScheddJob goes.
//
// References: the job tree holds one, every findJob hands its caller one,
// every ScheddStep of the job holds one. A count below zero is a
// programming error and aborts the daemon.
//
// Lock order: the table of named locks (thread/LockRanks.h).
#pragma once

#include <atomic>

#include "log/RefCount.h"
#include "model/WqRecordNumbers.h"
#include "records/Job.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"

class ScheddJob;
class WqStream;

class KxJobStructure : public Job {
public:
    // Bits of clusterFileFlags.
    enum : unsigned long long {
        CLUSTER_FILES_REWRITE = 0x1,  // rewrite the job in the store after a change
        CLUSTER_INPUT_COPIED = 0x2,
        CLUSTER_OUTPUT_COPIED = 0x4,
    };

    KxJobStructure() = default;
    ~KxJobStructure() override = default;

    // As Job's; on the job queue store's streams (route flag word
    // kStoreRouteFlag) the word follows the job's own fields.
    int encode(WqStream& s) override;
    Element* fetch(WQ_Specification spec) override;
    using Job::fetch;
    // The word is taken from its element; everything else goes to Job.
    // Always 1.
    int insert(WQ_Specification spec, Element* e) override;

    // The stream kind that carries the word.
    static constexpr unsigned kStoreRouteFlag = 0x26000000;

    // (A word, not two: it fills the job's last word, and a daemon holds one
    // job per queued job. It travels as a 64-bit number as before.)
    std::atomic<unsigned> clusterFileFlags{0};
};

class KxJob : public KxJobStructure {
public:
    KxJob() = default;
    ~KxJob() override = default;

    // The job factory of this process.
    static Job* createKxJob();

    // 1 when some step asks for mail on anything other than errors (its
    // notification is not "error" or "never"); 0 otherwise and without
    // steps.
    int jobNotification();

    // The job's cluster files (ClusterFilesJob.cpp), each handled as the
    // job's owner here. Results: 0 done (also with no such files), -1 the
    // other side said it is not ready, -2 a failure with the reason in
    // error.
    // Whether the job was submitted in this cluster.
    bool belongsHere();
    // The input files on the stream of the job's transfer to another
    // cluster: the local names for a job of this cluster, else the remote
    // ones; and their reception under the remote names.
    int sendClusterInputFiles(WqStream& s, String& error);
    int receiveClusterInputFiles(WqStream& s, String& error);
    // The output files from their remote names, on the stream of their
    // return; marks them copied when all went.
    int sendClusterOutputFiles(WqStream& s, String& error);
    // Copies within this cluster for a job that stays here.
    int copyLocalClusterInputFiles(String& error);
    int copyLocalClusterOutputFiles(String& error);
    // Removes the copies this cluster made (flags 2 and 4), then clears both
    // flags.
    int deleteClusterFiles(String& error);
};

// The heartbeat towards the API process of an API-submitted job. Its
// action is filled in with the interval timers; until then it only keeps
// the period, so that a job's record can start, stop and wait for it.
class HeartbeatTimer : public IntervalTimer {
public:
    // Takes the job's identifier, submission time, API port and the
    // submitting host's machine record (Timers.cpp).
    explicit HeartbeatTimer(ScheddJob* job);
    ~HeartbeatTimer() override { stop(); }
    // ---- control: the heartbeat (Timers.cpp) ----
    // A beat: the submitting API process is tried three times; when it
    // never answers, the job is completed on a thread of its own.
    void IntervalAction() override;
    ScheddJob* job() const { return job_; }
    // 1 when the API process accepted a connection.
    int connectToAPI();
    static void forceCompleteThread(void* jobId, void* submissionTime);
    // The period from beat `beats` on (60 s until 15, 2 min until 30,
    // 5 min until 42, then 10 min); `period` when it does not change there.
    static int periodAt(int beats, int period);
    int beats() const { return beats_; }

private:
    ScheddJob* job_;
    String jobId_;
    long long submitted_ = 0;
    int apiPort_ = -1;
    class Machine* host_ = nullptr;
    int beats_ = 1;
};

class ScheddJob final {
public:
    // Period of the heartbeat of an API-submitted job.
    static constexpr int kHeartbeatMs = 60000;

    // Takes the job (owned from now on); takes no reference itself.
    explicit ScheddJob(KxJob* job);
    ScheddJob(const ScheddJob&) = delete;
    ScheddJob& operator=(const ScheddJob&) = delete;

    // The new count. The caller's name is for the caller's own log line.
    int get_ref(const char* caller);
    // The new count; at 0 the record (and its job) is destroyed, below 0
    // the process aborts.
    int rel_ref(const char* caller);
    // The count now (log lines and tests only).
    int display_ref();

    KxJob* job() const { return job_; }
    // The job's identifier (built on first use).
    const String& id() const;
    // Writes each of the job's cluster file texts in one form, "local,remote"
    // without blanks around the names, before the names are used between
    // clusters (ClusterFilesJob.cpp). A text that is no such pair stays as
    // it is; its file cannot travel. Always 0.
    int resolvePathNames();

    int stepCount() const { return stepCount_; }
    // Counts one more ended step; true exactly once, for the call that
    // makes the count reach stepCount (the job's termination starts then).
    bool countEndedStep();
    int endedStepCount() const { return endedStepCount_.load(); }

    int completing() const { return completing_.load(); }
    // Marks completion of the whole job begun; 1 for the call that set it,
    // 0 when it was set already.
    int setCompleting() { return completing_.exchange(1) == 0 ? 1 : 0; }

    HeartbeatTimer* heartbeat() const { return heartbeat_; }

    // The per-job lock, with its trace lines naming `caller`.
    void lock(const char* caller);
    void lockShared(const char* caller);
    void unlock(const char* caller);
    Semaphore& scheddJobLock() { return jobLock_; }

private:
    // Runs from rel_ref only.
    ~ScheddJob();

    // Ordered without holes: a daemon holds one per queued job.
    KxJob* job_;
    HeartbeatTimer* heartbeat_ = nullptr;
    Semaphore jobLock_{1, 0, "ScheddJob lock"};
    int stepCount_;
    std::atomic<int> endedStepCount_{0};
    RefCount refs_;
    std::atomic<unsigned char> completing_{0};
};

// The three forms in which a reference change of a ScheddJob is logged;
// `who` is the operation's full name. rel_ref_logged gives the count.
void log_job_ref_incremented(const char* who, const String& jobId, int count);
int rel_job_ref_logged(ScheddJob* job, const char* who);
