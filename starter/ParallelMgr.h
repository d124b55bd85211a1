// The job manager of a parallel step: tasks on several machines, each
// machine's starter running its share. The master task runs on the first
// machine only, and only on the schedule daemon's InitiateExec order, once
// every machine is ready. The other tasks are started on the requests of
// the step's own task launcher (the master task, or a per-machine task
// daemon): it asks the start daemon of a machine to hand its connection
// over (PassOpenSocket, SpawnParallelTaskManager), and this manager reads
// the task id and the command line from that connection, answers, and runs
// the command line with "/bin/sh -c" as the step's owner, with the
// connection as its standard input, output and error.
//
// Wire of one request on the handed-over connection (XDR records):
//   PassOpenSocket:           <- int task id, string command
//                             -> int reply
//   SpawnParallelTaskManager: -> int 0 (early acknowledgement)
//                             <- string command (for every ready task)
//                             -> int reply
// Replies: 0 started, -1 no task with that id, -2 no ready task or the
// task runs already, -8 the step has ended.
//
// The step ends on the master's machine when the master task and every
// task have ended; on the other machines when the step was ended by an
// order and no task is left. A task that ends while the master goes on is
// ready again for a new start.
#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

#include "JobMgr.h"

class ParallelMgr : public JobMgr {
public:
    // Longest command text a request may carry.
    static constexpr int kMaxCommand = 4096;  // wq::TaskStartBody::kMaxCommand
    // Reply codes of a task start request.
    enum Reply { kStarted = 0, kNoSuchTask = -1, kNotReady = -2, kStepEnded = -8 };

    explicit ParallelMgr(Job* job);
    ~ParallelMgr() override;

    const char* jobType() override { return "PARALLEL"; }
    int hardLimitSignal() override { return 15; }
    void initiateExecOrder() override;
    void sendStartupMail() override;
    void runSlaveTask(int fd, int command) override;
    void updateTaskPids(int* pids, int count) override;
    int getFullJob() override;
    Job* queryJob() override { return full_job_ ? full_job_ : job_; }
    int prologsComplete() override;
    int setupComplete() override;
    int taskCompletes() override;
    void setCkptVars() override;
    // The soft checkpoint time limit: signal 28 to the step's tasks, which
    // the parallel environment takes as the limit.
    void softCkptLimitExceeded() override;
    int cleanupJob() override;
    void buildHostList() override;
    String setRestartData() override;
    // The restart buffer: "ENVC ", the line count, the seven lines of the
    // restart environment and MP_CHILD_RESTART_SLEEP's entry, a blank,
    // "RESTART_SLEEP <value> " for MP_ZRE_RESTART_SLEEP, and "BATCH 1 "
    // for a job that is not interactive.
    static String restartDataText(const Environment& env, bool interactive);
    // What a task's command line runs as: the shell with it.
    static std::vector<String> taskArgv(const String& command);

    // The master task runs on this machine.
    bool masterHere() const { return master_task_ != nullptr; }
    // The whole job from the schedule daemon (master machine only).
    Job* fullJob() const { return full_job_; }
    // MasterTaskStarted for each master process, under the gang scheduler.
    void registerMaster();
    // Child side of a task: identity, limits, the connection as its three
    // standard descriptors, then the command. Never returns.
    [[noreturn]] void execTask(TaskProcess* p);

    // The reply to a request for `taskId` (-1: every ready task): the
    // instance to start, or a reply code below 0 (exposed for tests).
    int findInstance(int taskId, TaskInstance** out);

private:
    // A switch adapter of this machine and the key its windows are
    // recorded under.
    struct SwitchAdapterKey {
        String name;
        int key;
    };

    // The cluster's scheduler kind (0 gang, 1 backfill, ...).
    int schedulerKind() const;
    // The machine's resource-set support (RSetReq's types).
    int rsetSupport() const;
    // Whether `pid` is a process of this step (in a task's process group).
    bool stepProcess(pid_t pid) const;
    // Binds the instance's process to the CPUs the step was given there.
    void attachRSet(TaskInstance* ti);
    std::vector<SwitchAdapterKey> switchAdapters() const;
    // 0, or the failure of unloading `window` with its reason in `error`.
    int unloadWindow(const SwitchAdapterKey& adapter, int window, String& error);
    // SwitchTableFailure to the start daemon for the adapter's bad windows.
    void reportAdapterFailure(const String& adapter, const std::vector<int>& badWindows);
    // Starts `command` for `ti` (null: every ready task) on `fd`.
    void startTask(int fd, TaskInstance* ti, int taskId, const String& command);

    Job* full_job_ = nullptr;
};
