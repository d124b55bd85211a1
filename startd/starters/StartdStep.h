// The start daemon's object for one job step on this machine. A start
// order's job is decoded straight into StartdStep objects (the daemon
// installs create() as the model's step allocator), so the step carries
// what the schedule daemon sent and, besides, what only this daemon needs:
// its starter's pid, a local state code, a flag word, its status file in
// the execute directory and the queue to its starter.
//
// Locks, in this order when more than one is needed: the starter table's,
// the status lock (a step's statuses are forwarded one at a time, never
// with the step lock held), the step lock (Step::writeLock).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/String.h"
#include "proc/StatusFile.h"
#include "records/Status.h"
#include "records/Step.h"
#include "thread/RankedMutex.h"

class MachineQueue;
class WqMachine;
namespace startd {
class SpareFiles;
}

class StartdStep : public Step {
public:
    // Local state codes (one at a time).
    enum LocalState {
        NEW = 1,
        RUNNING = 2,
        KILLING = 4,
        VACATING = 8,
        SUSPENDED = 16,
        RECOVERING = 128,
        PENDING = 2048,
        COMPLETING = 4096,
        TASKS_ENDED = 16384,
    };
    // The flag word.
    enum StepFlag : int {
        STARTER_STARTED = 0x4,
        CPU_SOFT_EXCEEDED = 0x20,
        CPU_HARD_EXCEEDED = 0x40,
        USAGE_FROZEN = 0x100,
        DELIVERED = 0x2000,
        RECOVERY_STARTER = 0x4000,
        FINAL_STATUS_ONLY = 0x8000,
    };
    // Status-file records this daemon writes.
    enum Record {
        kRecOwnerUid = 0,
        kRecStarterPid = 6,
        kRecInitiators = 13,
        kRecCpuHard = 14,
        kRecCpuSoft = 15,
        kRecDispatchTime = 18,
        // Written by the starter: whether a checkpoint runs (1), when the
        // last one started, when it ended and its return code.
        kRecCkptState = 19,
        kRecCkptTime = 20,
        kRecCkptEndTime = 21,
        kRecCkptEndRc = 22,
        kRecPrimary = 23,
        kRecJobKey = 24,
        kRecMessage = 101,
        kRecClass = 105,
        // The task's exit status, kept with the final state for a later
        // verify.
        kRecExitStatus = 110,
    };
    static constexpr long long kNoLimit = 0x7fffffffffffffffLL;

    StartdStep();
    ~StartdStep() override;
    // The model's step allocator while the daemon runs.
    static Step* create();

    // Fills the daemon's fields from the decoded step: 0 ready, 1 this
    // machine has no status in the step.
    int initialize(WqMachine* self, const String& executeDir);
    // A limit for all initiators of the step on this machine.
    static long long limitsFactor(long long limit, int initiators);

    // 1 accepted, 2 ignored (here already or ended here with the same
    // dispatch), -1 rejected (active here with another dispatch), 0 the
    // status file cannot be made or written. `terminatedDir` holds ended
    // steps' files; the status file is a spare of `spares` when it has one.
    // Called under the starter table's write lock.
    int accept_start_job_request(const String& terminatedDir, StartdStep* active, startd::SpareFiles* spares = nullptr);

    void change_state(int code);
    int localState() const { return local_state_.load(); }
    // When the local state was entered (seconds).
    int stateTime() const { return state_time_.load(); }
    int stepFlags() const { return step_flags_.load(); }
    void setStepFlags(int f) { step_flags_.store(f); }
    void addStepFlag(int f) { step_flags_.fetch_or(f); }
    void clearStepFlag(int f) { step_flags_.fetch_and(~f); }

    // The status's state is not one of 1..5 and 18..20.
    static bool terminatedState(int code);
    bool isTerminated() const;
    // A starter that ended without a final status: ready becomes rejected,
    // running becomes vacated.
    void validateStatus();

    // The daemon's records of the step, with `state` when given, in one
    // write: kSfOk or kSfIoError.
    int saveToFile(const Status* state = nullptr);
    int restoreFromFile();
    // Removes the status file and the usage file.
    void delete_files();
    // Moves the status file and the usage file into `terminatedDir` (each
    // logged when it cannot).
    void move_files(const String& terminatedDir);
    // The usage file of the step (job_usage.<step id> in the execute
    // directory): one event per accounting event the master named.
    UsageFile usageFile() { return UsageFile(execute_dir_, id()); }
    // Appends the event `name` at `time` with the usage the step has now
    // (none with `withUsage` false); kSfOk or kSfIoError (logged).
    int recordUsageEvent(const String& name, int time, bool withUsage = true);
    void detachFiles();

    Status* status() const { return status_; }
    StatusFile* statusFile() const { return status_file_.get(); }
    int starterPid() const { return starter_pid_.load(); }
    void setStarterPid(int pid);
    const String& ownerName() const { return owner_name_; }
    const String& className() const { return class_name_; }
    int ownerUid() const { return owner_uid_; }
    int initiators() const { return initiators_; }
    long long cpuHardLimit() const { return task_cpu_hard_limit_; }
    long long cpuSoftLimit() const { return task_cpu_soft_limit_; }
    int jobLimits() const;
    int runningReports() const { return running_reports_.load(); }
    void countRunningReport() { running_reports_.fetch_add(1); }

    // The starter's listener: <comm dir>/.<pid>_startd_sun.
    String starterUnixPath(const String& commDir) const;
    // The queue to the starter, made on first use; owned by the step.
    MachineQueue* unixStreamQueue(const String& commDir);

    RankedMutex& statusLock() { return status_lock_; }
    // The usage the starter reported last (status records 2 and 3).
    Rusage reportedJobUsage;
    Rusage reportedStarterUsage;
    // Where a purge program took the step's reports over (-1: none).
    String purgeHost;
    int purgePort = -1;
    // Set once the step's end was reported; the one recovery start counts.
    std::atomic<int> recoveryStarts{0};
    // When the starter was started (seconds), and which wall-clock limits
    // were told already (JobLimitBody kinds as bits).
    std::atomic<int> started{0};
    std::atomic<int> wallClockTold{0};
    // Which wall-clock limits the primary node reported to the central
    // manager (the same bits); the limit's order comes back from there.
    std::atomic<int> wallClockReported{0};
    std::atomic<bool> ended{false};
    // The poll's re-check of a step that stays pending: when its status was
    // last verified (seconds; 0 never).
    std::atomic<int> pendingStateTimer{0};
    // A preemption ordered before the step was ready waits for that report.
    std::atomic<bool> pendingPreempt{false};
    // Stopped by a preemption since `stoppedAt` (seconds): its wall-clock
    // limits are held meanwhile.
    std::atomic<bool> stopped{false};
    std::atomic<int> stoppedAt{0};

    // Checkpoints (CkptTransactions.h). Changed under the step lock; read
    // by the status reports and the limit queues without it.
    // 1 from an accepted order (or a due interval) until the checkpoint
    // ends or fails to start.
    std::atomic<int> checkpointing{0};
    // When the last checkpoint started, and when it ended with which
    // return code (0 none yet).
    std::atomic<int> ckptStarted{0};
    std::atomic<int> ckptEndTime{0};
    // The start time the last ended checkpoint reported: a start of that
    // same checkpoint arriving after its end (the two come on separate
    // connections) is late and changes nothing.
    std::atomic<int> ckptEndStart{0};
    std::atomic<int> ckptEndRc{0};
    // The working checkpoint time limit: the step's own, or an order's
    // (step lock).
    WqLimit ckptTimeLimit{WqLimit::CKPT_TIME};
    // When the hard and soft checkpoint time limits are reached (0 not
    // timed), the seconds left on them while held, and when the next
    // checkpoint by interval is due. A date changes only while the step is
    // off its queue.
    std::atomic<int> ckptHardDate{0};
    std::atomic<int> ckptSoftDate{0};
    int ckptHardLeft = 0;
    int ckptSoftLeft = 0;
    std::atomic<int> ckptIntervalTime{0};
    // The wall-clock limits held while a checkpoint runs: since when, and
    // `started` as it was then (a resume meanwhile has moved it already).
    std::atomic<bool> wallClockHeld{false};
    std::atomic<int> wallClockHeldAt{0};
    std::atomic<int> startedAtHold{0};

    void lockStep(const char* fn) { Step::writeLock(this, fn, __LINE__); }
    void unlockStep(const char* fn) { Step::unlock(this, fn, __LINE__); }

private:
    std::atomic<int> starter_pid_{0};
    std::atomic<int> local_state_{NEW};
    std::atomic<int> step_flags_{0};
    std::atomic<int> running_reports_{0};
    std::atomic<int> state_time_{0};
    String class_name_;
    int owner_uid_ = -1;
    String owner_name_;
    int initiators_ = 1;
    long long task_cpu_hard_limit_ = kNoLimit;
    long long task_cpu_soft_limit_ = kNoLimit;
    int primary_node_ = -1;
    Status* status_ = nullptr;
    std::unique_ptr<StatusFile> status_file_;
    String execute_dir_;
    MachineQueue* starter_queue_ = nullptr;
    RankedMutex queue_mutex_{"StartdStep queue"};
    RankedMutex status_lock_{"StartdStep status"};
};

namespace startd {
// "UNKNOWN" for 0, else the local time text.
String dispatch_text(int t);
// The login name of uid (empty when unknown); the buffer grows as needed.
String user_name(int uid);
}  // namespace startd
