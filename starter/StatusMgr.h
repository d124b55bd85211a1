// The state of one step on this machine and of its task instances: which
// codes are set in which order, the starter's progress marks in the step's
// status file, and the reports to the start daemon (JobStatus 63, sent at
// once). The state itself lives in the step's Status record for this
// machine and in each TaskInstance.
#pragma once

#include <utility>
#include <vector>

#include "base/String.h"
#include "records/Status.h"

class Step;
class StatusFile;
class JobMgr;
class StarterProcess;
class TaskProcess;
class TaskInstance;
class Environment;
class CkptStarterProcess;
class CkptUpdateData;

class StatusMgr {
public:
    // Status-file records of the marks.
    enum Record {
        kAcctRecord = 7,
        kRunEpilogRecord = 8,
        kRunUeEpilogRecord = 9,
        kSwitchTableRecord = 10,
        // One loaded switch window: (window id, adapter key).
        kAdapterWindowRecord = 104,
        kRsetRecord = 25,
        // The master task's process id (its process group): a recovery
        // starter ends what is left of it.
        kMasterPidRecord = 30,
        // The mark of the run's processes (StepTracker): a recovery starter
        // ends every process that carries it.
        kStepMarkRecord = 31,
        // The checkpoint bookkeeping: in progress, start time, end time and
        // the return code of the last checkpoint.
        kCkptInProgressRecord = 19,
        kCkptStartRecord = 20,
        kCkptEndRecord = 21,
        kCkptReturnRecord = 22,
    };
    // Task instance states the starter sets.
    enum TaskState { T_NEW = 0, T_READY = 1, T_RUNNING = 2, T_ENDED = 3, T_REJECTED = 4, T_FAILED = 5, T_VACATED = 6 };

    StatusMgr(Step* step, StatusFile* sf, JobMgr* mgr);

    Status* statusRec();
    void stepInitialization();
    int state() { return statusRec()->state(); }
    const char* stateName() { return Status::stateName(state()); }
    bool terminated() { return statusRec()->isTerminated(); }

    void prologProcessingStarted() { runEpilog(1); }
    void uePrologProcessingStarted() { runUeEpilog(1); }
    void runEpilog(int v);
    void runUeEpilog(int v);
    int runEpilogMark() const { return run_epilog_; }
    int runUeEpilogMark() const { return run_ue_epilog_; }
    int acctMark() const { return acct_enabled_; }
    int credentialFailure() const { return credential_failure_; }
    void setCredentialFailure() { credential_failure_ = 1; }

    int prologComplete(StarterProcess* p, Environment* env, const String& program);
    int uePrologComplete(StarterProcess* p, Environment* env, const String& program);
    void epilogComplete(StarterProcess* p, const String& program);
    void epilogComplete(const String& text);
    void ueEpilogComplete(StarterProcess* p, const String& program);
    void ueEpilogComplete(const String& text);
    void zxAcctEnabled();
    void zxAcctDisabled();
    void zxAcctFailed(const String& text);

    // State 2, every task ready, a report. 1 when the report failed.
    int setupComplete();
    void setTasksStatus(int code);
    void taskStarted(TaskInstance* ti);
    void masterRunning(TaskInstance* ti);
    // Every ready task instance of this machine starts at once (one
    // process serves them all): they run and end as one group.
    void allTasksStarted();
    // A parallel step whose master task goes on: the ended instances are
    // ready again for a new start.
    void readyTasks();
    // Whether `ti` is one of this machine's task instances (a parallel
    // step's list names every machine's).
    static bool isLocal(const TaskInstance* ti);
    bool grouped(const TaskInstance* ti) const;
    void masterTaskCompleted(TaskProcess* p);
    void taskCompleted(TaskProcess* p);
    int startedTasks() const { return started_tasks_; }

    void stepTerminated(int code);
    void stepTerminated(const String& text, int code);
    void softLimitExceeded(const String& text, int processCount);
    int softLimitSignalled() const { return soft_limit_signalled_; }
    void stepSuspended();
    void stepResumed();
    void stepPreempt();
    void stepUnpreempt();
    int processStartupFailed(StarterProcess* p, const String& text);

    // The final report: the starter's own usage, a preempted step's saved
    // state back.
    void stepComplete();
    void changeStepState(int code);
    void changeTaskState(TaskInstance* ti, int code);
    int sendStatusStartd();
    // Reads the marks back (recovery): 0, or 1 when a read failed.
    int restore();
    void setMessage(const String& text, int level);
    void saveMasterPid(int pid);

    // Switch windows this step holds on an adapter (by the adapter's key).
    // Nothing on this platform loads a switch table; a status file of a
    // machine that did carries them, and the clean-up unloads them.
    void switchTableLoaded(const std::vector<std::pair<int, int>>& windows, int adapterKey);
    void switchTableUnloaded();
    int switchTableMark() const { return switch_table_; }
    const std::vector<int>& adapterWindowList(int adapterKey);

    // ---- checkpoints -----------------------------------------------------
    // Whether a checkpoint may start now (the step runs, none is pending or
    // running); a refusal is reported through returnCkptStartFailure.
    bool okayToCkpt();
    // Asks the start daemon whether a checkpoint may start at `time`:
    // true when granted; false with the reason in `message`.
    bool requestCkpt(int time, String& message);
    // A request refused before anything started (event 4).
    void returnCkptStartFailure(const String& message);
    // The checkpoint program could not be started (event 2).
    void ckptFailed(const String& message);
    // The checkpoint program has ended and its output is read (event 3).
    void ckptStarterCompleted(CkptStarterProcess* p);
    void saveCkptStartData();
    void saveCkptEndData(int endTime, int returnCode);
    // Sends an update to the start daemon, synchronously: 0 when it was
    // delivered (a request's answer is then in update.reply), else 1.
    int sendCkptUpdate(CkptUpdateData& update);
    int ckptStarterRunning() const { return ckpt_starter_running_; }
    void setCkptStarterRunning(int v) { ckpt_starter_running_ = v; }
    int softCkptLimitMark() const { return soft_ckpt_limit_; }
    int hardCkptLimitMark() const { return hard_ckpt_limit_; }
    void setSoftCkptLimitMark() { soft_ckpt_limit_ = 1; }
    void setHardCkptLimitMark() { hard_ckpt_limit_ = 1; }

private:
    // The end of the job prolog or (userEnv) the user-environment prolog:
    // 1 when it succeeded, 0 when the step ends with it.
    int prologEnded(StarterProcess* p, Environment* env, const String& program, bool userEnv);
    template <class F>
    void forEachInstance(F f);
    // Reports how signal sig ended program exe; true when it was the soft
    // CPU limit the starter signalled, which fails the task.
    bool signalEnded(int sig, const char* exe);

    int prolog_state_ = 0;
    int ue_prolog_state_ = 0;
    int prolog_status_ = 0;
    int ue_prolog_status_ = 0;
    int run_epilog_ = 0;
    int run_ue_epilog_ = 0;
    int acct_enabled_ = 0;
    int switch_table_ = 0;
    int rset_ = 0;
    int started_tasks_ = 0;
    int soft_limit_signalled_ = 0;
    int credential_failure_ = 0;
    int ckpt_starter_running_ = 0;
    int soft_ckpt_limit_ = 0;
    int hard_ckpt_limit_ = 0;
    Step* step_;
    Status* status_ = nullptr;
    int saved_state_ = 0;
    StatusFile* sf_;
    JobMgr* mgr_;
    // Instances started together by allTasksStarted.
    std::vector<TaskInstance*> group_;
    // (window id, adapter key) of every loaded window; scratch list of one
    // adapter's windows.
    std::vector<std::pair<int, int>> adapter_windows_;
    std::vector<int> scratch_windows_;
};
