// The job manager: runs one job step on this machine from the moment the
// starter holds its job until the starter ends. It is a chain of phases:
// each does its work and calls the next, or starts one child process and
// returns; the child's end continues the chain. Every failure goes through
// stepError, which terminates what runs and still leads through the epilog
// phases to the final report.
//
// Run order of a serial step:
//   accounting start -> prolog (root) -> set-up (credentials, executable,
//   step listener) -> user-environment prolog (owner) -> privilege check
//   (owner) -> set-up complete (report) -> master task (owner) -> clean-up
//   -> user-environment epilog (owner) -> epilog (root) -> accounting stop
//   -> final report, exit 0.
// A parallel step's manager (ParallelMgr.h) starts its master task on the
// InitiateExec order and its other tasks on the requests handed over by
// the start daemon.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <vector>

#include "Environment.h"
#include "StepTracker.h"
#include "base/String.h"
#include "proc/UserCred.h"

class CkptParms;
class CkptStarterProcess;
class Credential;
class GetExecutableOutboundTransaction;
class Job;
class Mailer;
class Step;
class Task;
class TaskInstance;
class StatusFile;
class StatusMgr;
class StarterProcess;
class StarterTimer;
class PrologProcess;
class TaskProcess;
struct TaskLaunch;

class JobMgr {
public:
    // How long processes have to end after a signal before they get SIGKILL.
    static constexpr int kExitTimerMs = 120 * 1000;
    // How long the end of a step goes on killing what its task left.
    static constexpr int kSweepMs = 10 * 1000;

    explicit JobMgr(Job* job);
    virtual ~JobMgr();
    JobMgr(const JobMgr&) = delete;
    JobMgr& operator=(const JobMgr&) = delete;

    // ---- virtual operations ------------------------------------------------
    virtual const char* jobType() = 0;
    virtual void initiateExecOrder() {}
    virtual void sendStartupMail() {}
    // The socket hand-off of parallel steps: a serial step has no use for it.
    virtual void runSlaveTask(int fd, int command);
    virtual void cleanupStdErr();
    virtual int hardLimitSignal() { return 9; }
    virtual void buildHostList();
    virtual void vacateOrder();
    virtual void removeOrder();
    virtual void rejectOrder();
    virtual void flushOrder();
    virtual void killOrder();
    virtual void suspendOrder();
    virtual void resumeOrder();
    // The start daemon's preempt (95) and resume (96) orders: every
    // process group of the step is stopped (SIGSTOP) or continued
    // (SIGCONT), and the step's state follows.
    void preemptOrder();
    void unpreemptOrder();
    virtual void completeOrder();
    virtual void updateTaskPids(int* pids, int count) {}
    virtual int getFullJob() { return 0; }
    // The job a query is answered with: the whole job where the manager
    // has it (a parallel step's master machine), else the one received.
    virtual Job* queryJob() { return job_; }
    virtual int prologsComplete() { return runCheckPriv(); }
    virtual int setupComplete();
    virtual int masterSetup();
    // The master task's run directory (run_dir_, staged_executable_): 0
    // made or reused, the executable to be staged there; 1 refused, the
    // reason in `text`; 2 none (nothing is staged).
    int prepareRunDir(String& text);
    virtual int taskCompletes() { return cleanupJob(); }
    virtual int runMaster();
    virtual int terminateStep(int sig);
    virtual void terminateTasks(int sig);
    virtual void setCkptVars() {}
    virtual void setupTaskProcessAttrs() {}
    virtual void cleanupTaskProcessAttrs() {}
    virtual int cleanupJob();
    // A checkpoint order of the start daemon; a plain job manager (and a
    // parallel step's) only logs it.
    virtual void ckptOrder(CkptParms* parms);
    // The soft checkpoint time limit was reached.
    virtual void softCkptLimitExceeded() {}
    // The data a restarted step's restart call is given.
    virtual String setRestartData() { return String(); }

    // ---- the chain ------------------------------------------------------------
    int runJob();
    int continueSetup();
    int stepComplete();
    int stepError(const String& text, int code);
    void killStep();
    int enableZxAcct();
    int runProlog();
    int runUeProlog();
    int runCheckPriv();
    int runUeEpilog();
    int runEpilog();
    int disableZxAcct();
    // End callbacks (StarterProcess::ended, by kind).
    void zxAcctEnableExit(StarterProcess* p);
    void prologExit(StarterProcess* p);
    void uePrologExit(StarterProcess* p);
    void checkPrivExit(StarterProcess* p);
    void masterTaskExit(StarterProcess* p);
    void taskExit(StarterProcess* p);
    void ueEpilogExit(StarterProcess* p);
    void epilogExit(StarterProcess* p);
    void zxAcctDisableExit(StarterProcess* p);
    // Recovery (-r): settles a step whose starter died.
    int jobRecovery();

    // ---- orders, limits, start-up failures -----------------------------------
    void terminateProcesses(int sig);
    void signalStep(int sig);
    // SIGSTOP or SIGCONT to every process group of the step, logged as
    // `doing` ("Suspending", "Resuming" ...).
    void holdProcesses(int sig, const char* doing);
    void signalMaster(int sig);
    void hardLimitExceeded(int type);
    void softLimitExceeded(int type);
    // A child's set-up failed (in the child): reports to the starter and
    // ends the child with 255.
    [[noreturn]] void startupFailure(const String& text);
    void childStartupFailure(int pid, const String& text);

    // ---- checkpoints ----------------------------------------------------------
    // Starts the checkpoint program for an order of `type`; a failure to
    // start it is reported (ckptFailed). 0 when it runs, else -1.
    int runCkptProcess(int type);
    // End callback of the checkpoint program (output read, process ended).
    void ckptStarterExit(CkptStarterProcess* p);
    // What the order asked for after the checkpoint (the step's pending
    // type): `rc` the checkpoint's return code, `terminated` whether the
    // checkpoint program was told to end the task.
    void enforceActionAfterCkpt(int rc, int terminated);
    void signalCkptStarter(int sig);
    // The step's checkpoint path (directory and file name of the job
    // command file; the step id and ".ckpt" when it names no file) and
    // the generation of its newest file (-1 when none exists). 0, or -1
    // with the reason in `why` when the names are refused.
    int setCkptFileTag(String& tag, int& generation, String* why = nullptr);
    int setCkptFileNames(String& ckpt, String& error, String& old, String* why = nullptr);
    int setRestartFileNames(String& ckpt, String& error, String* why = nullptr);
    // Whether a checkpoint directory and file name stay where they say:
    // no ".." component, no newline, and a file name below a directory is
    // relative. False with the reason.
    static bool ckptNamesSafe(const String& dir, const String& file, String& why);
    // The generation (0 or 1) of the newest of tag.0 and tag.1, -1 when
    // neither exists; looked at as `who`, never through a final link.
    static int ckptGeneration(const String& tag, const UserIdentity* who);
    // In a restart from a checkpoint, after the master task was forked.
    int restartMaster(TaskProcess* p);
    // The checkpoint program's child, before its exec: its own process
    // group and the owner's identity.
    void initCkptProcess();
    // The master task's child in a restart: waits for the restored image,
    // which on this platform never comes, and ends with 251.
    [[noreturn]] static void restartChild();
    // The checkpoint program: "wqckptstarter" beside the starter program.
    String ckptStarterPath() const;
    // Replaces the checkpoint program (tests).
    String ckpt_starter_path;

    // ---- child set-up (in the forked child) -----------------------------------
    // Each returns 0, or fills `text` and returns -1.
    int initTask(String& text);
    int setProcessLimits(String& text);
    // The process limits the step sets, with their names.
    struct StepLimit {
        int resource;
        struct rlimit value;
        String name;
    };
    std::vector<StepLimit> stepLimits() const;
    // The texts of a task's start that failed.
    String rootFailure() const;
    String limitFailure(const String& name, int e) const;
    String identityFailure(int e) const;
    String credentialsFailure() const;
    String directoryFailure(const String& dir, uid_t uid, int e) const;
    String openFailure(const String& path, int flags, int e) const;
    static String execFailure(const String& kind, int e, const String& command);
    // The master task's start as the shared-memory child runs it (g_plan's
    // argument vector and environment, the owner, the step's files and
    // limits), and the text of what failed in it.
    std::unique_ptr<TaskLaunch> masterLaunchPlan();
    String launchFailure(const TaskLaunch& plan, const String& kind) const;
    int setStdio(String& text);
    int openStd(int fd, const String& name, int flags, String& text);
    virtual void initMasterTask();
    // The mark of this run of the step for the task's processes (its
    // cgroup, when the host has a hierarchy), saved in the status file.
    void beginTracking();
    // The set-up of a child started by path (prolog, epilog, privilege
    // check, accounting), before its exec. 0, or -1 with errno.
    int initSpawnedChild(StarterProcess* p);

    // ---- what the parts share -------------------------------------------------
    Job* job() const { return job_; }
    Step* step() const { return step_; }
    StatusMgr* statusMgr() const { return status_mgr_.get(); }
    StatusFile* statusFile() const { return status_file_.get(); }
    Environment& environment() { return environment_; }
    Task* masterTask() const { return master_task_; }
    const std::vector<StarterProcess*>& processList() const { return process_list_; }
    int processCount() const { return static_cast<int>(process_list_.size()); }
    const UserIdentity& owner() const { return owner_; }
    const String& stagedExecutable() const { return staged_executable_; }
    const String& runDir() const { return run_dir_; }
    const String& checkPrivOutput() const { return check_priv_output_; }
    const std::vector<String>& hostList() const { return host_list_; }
    // The step's umask as this system keeps it (permission bits).
    mode_t stepUmask() const;
    // The resolved path of a step file (below the initial directory unless
    // absolute).
    String stepPath(const String& name) const;
    // The nice value of the step's class stanza (its "default" when the
    // class has none), applied to the task and told in its environment.
    int classNice() const;
    // The argument vector that starts the task: the step's shell (/bin/sh
    // when it names none) runs `program` with `words` as its arguments.
    static std::vector<String> shellCommand(const String& shell, const String& program,
                                            const std::vector<String>& words);
    // The machine's settings the chain reads.
    String setting(const char* keyword) const;
    // The paths of the accounting programs (fixed, replaceable by tests).
    String zx_start_path = "/usr/qpk/zxs/bin/SJSJSJSJ";
    String zx_stop_path = "/usr/qpk/zxs/bin/EJEJEJEJ";

protected:
    void insertProcess(StarterProcess* p);
    // Takes `p` out of the list (no delete).
    void removeProcess(StarterProcess* p);
    void armExitTimer();
    void cancelExitTimer();
    // The exit status of a wqcheckpriv as a signed byte.
    static int signedExit(int waitStatus);
    // The text of a child that could not be forked ("main task", ...).
    String forkFailure(const char* what, int e) const;
    // An accounting program of `kind` at `path` with the owner's uid: 0
    // when it started, -1 (its failure the step's message) when not.
    int startZxAcct(int kind, const String& path);
    // The end of either accounting program, logged; `p` is deleted.
    void zxAcctExit(StarterProcess* p);
    uid_t acctUid() const;
    // The lines every step's start mail opens with, addressed to whom the
    // step notifies (its owner by default).
    void startupMailHead(Mailer& mail, const char* stepType);
    // A label of the start-up mail: message `number` of set 20.
    static String mailLabel(int number, const char* text);
    // Whether the step's owner on this machine is who the job says.
    int resolveOwner(String& text);

    Job* job_;
    Step* step_;
    std::unique_ptr<StatusFile> status_file_;
    std::unique_ptr<StatusMgr> status_mgr_;
    Task* master_task_ = nullptr;
    std::vector<StarterProcess*> process_list_;  // newest first
    std::vector<TaskInstance*> task_list_;       // by task id
    std::vector<String> host_list_;
    Environment environment_;
    String run_dir_;
    String staged_executable_;
    std::unique_ptr<StarterTimer> exit_timer_;
    // Marks every process of the task and ends them with the step.
    std::unique_ptr<StepTracker> tracker_;
    String program_name_;
    std::unique_ptr<PrologProcess> ue_prolog_process_;
    String check_priv_output_;
    // Why the privilege check could not be started (its end reports it).
    String check_priv_failure_;
    UserIdentity owner_;
    bool owner_known_ = false;
    int class_nice_ = 0;
    String prolog_path_;
    String epilog_path_;
    String ue_prolog_path_;
    String ue_epilog_path_;
    bool cleaned_up_ = false;
    // What prepareRunDir said (-1: not yet) and why it refused; the
    // executable's request made on the credentials' connection, held until
    // masterSetup reads its outcome.
    int run_dir_state_ = -1;
    String run_dir_error_;
    GetExecutableOutboundTransaction* staged_fetch_ = nullptr;
    String staged_fetch_error_;
    // Whether the schedule daemon's credential names the job's owner.
    bool sameOwner(const Credential& c) const;
};
