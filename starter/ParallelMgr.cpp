#include "ParallelMgr.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Starter.h"
#include "StarterCmds.h"
#include "StarterProcess.h"
#include "StatusMgr.h"
#include "config/ConfigSnapshot.h"
#include "config/SchedulerKind.h"
#include "config/SettingSource.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "net/TransactionCodes.h"
#include "proc/Mailer.h"
#include "proc/UserCred.h"
#include "records/Adapter.h"
#include "records/CpuManager.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/Task.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStarter.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

const char* pfx() {
    return Starter::stepPrefix();
}

static_assert(ParallelMgr::kMaxCommand == wq::TaskStartBody::kMaxCommand);

// How long the task launcher may take to send its request.
constexpr int kRequestTimeoutMs = 10000;

// What a task's child runs; filled by the parent before it forks.
struct TaskPlan {
    std::vector<String> env;
    std::vector<String> argv;
    int fd = -1;
} g_task;

void taskChild(StarterProcess* p) {
    static_cast<ParallelMgr*>(p->jobMgr())->execTask(static_cast<TaskProcess*>(p));
}

template <class F>
void eachInstance(Step* step, F f) {
    if (!step) return;
    ContextVector<Node>& nodes = step->nodes();
    for (int n = 0; n < nodes.size(); ++n) {
        ContextVector<Task>& tasks = nodes[n]->tasks();
        for (int t = 0; t < tasks.size(); ++t) {
            ContextVector<TaskInstance>& inst = tasks[t]->instances();
            for (int i = 0; i < inst.size(); ++i) f(tasks[t], inst[i]);
        }
    }
}

}  // namespace

ParallelMgr::ParallelMgr(Job* job) : JobMgr(job) {
    // The master task travels only to the master's machine; elsewhere the
    // first task of the step is not a master.
    if (master_task_ && !master_task_->isMaster()) master_task_ = nullptr;
}

ParallelMgr::~ParallelMgr() {
    delete full_job_;
}

int ParallelMgr::schedulerKind() const {
    std::shared_ptr<const ConfigSnapshot> snap = Starter::theStarter ? Starter::theStarter->theConfig() : nullptr;
    return static_cast<int>(snap ? wq::configured_scheduler_kind(snap->cluster()) : wq::SchedulerKind::HoldAndDefer);
}

// ---- set-up -----------------------------------------------------------------------------

int ParallelMgr::getFullJob() {
    if (!masterHere()) return 0;
    Job* got = nullptr;
    Starter::theStarter->transactionResult = Starter::kTxOk;
    auto* t = new SendJobStepOutboundTransaction(&got, step_->id(), kKindSchedd);
    const int failed = Starter::theStarter->enqueueToSchedd(t);
    if (failed || !got) {
        delete got;
        String text;
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 31, "%s: Cannot receive job data from schedd on %s.\n",
                     program_name_.c_str(), job_->scheddHost().c_str());
        stepError(text, Status::REJECTED);
        return 1;
    }
    // The schedule daemon's word: its first step must be this step.
    Step* s = got->step(0);
    if (!s || s->id() != step_->id()) {
        delete got;
        String text = program_name_ + ": The schedule daemon on " + job_->scheddHost() + " sent another step for " +
                      step_->id() + ".\n";
        stepError(text, Status::REJECTED);
        return 1;
    }
    full_job_ = got;
    return 0;
}

void ParallelMgr::buildHostList() {
    // Every machine's task instances, in task-id order: the whole job's on
    // the master's machine.
    Step* s = full_job_ && full_job_->step(0) ? full_job_->step(0) : step_;
    std::vector<TaskInstance*> all;
    eachInstance(s, [&](Task* t, TaskInstance* ti) {
        if (!t->isMaster()) all.push_back(ti);
    });
    std::stable_sort(all.begin(), all.end(),
                     [](TaskInstance* a, TaskInstance* b) { return a->taskId() < b->taskId(); });
    host_list_.clear();
    for (TaskInstance* ti : all) host_list_.push_back(ti->machineName());
}

int ParallelMgr::prologsComplete() {
    const int kind = schedulerKind();
    if (kind == 0 || kind == 1)
        dprintfx(D_ALWAYS, "switch table loaded by Startd\n");
    else
        dprintfx(D_FULLDEBUG, "%s: Loading of switch table is not done for Linux platforms.\n",
                 "int ParallelMgr::prologsComplete()");
    // The privilege check proves the master task's standard files; the
    // other tasks use the launcher's connection instead.
    if (masterHere()) return runCheckPriv();
    return setupComplete();
}

int ParallelMgr::setupComplete() {
    String text;
    if (Starter::theStarter->enableBaseUnixSocket(text) != 0) return stepError(text, Status::REJECTED);
    if (status_mgr_->setupComplete() != 0) {
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 32,
                     "%s: Cannot send READY status to the startd, the job step will be rejected.\n",
                     program_name_.c_str());
        return stepError(text, Status::REJECTED);
    }
    return 0;
}

void ParallelMgr::initiateExecOrder() {
    if (status_mgr_->state() != Status::READY) {
        dprintfx(D_ALWAYS,
                 "%s Ignoring request to start executable because step is not in a READY state (state = %s).\n", pfx(),
                 status_mgr_->stateName());
        return;
    }
    if (processCount() != 0) {
        dprintfx(D_ALWAYS,
                 "%s Ignoring request to start executable because active process count is not zero (process count "
                 "= %d).\n",
                 pfx(), processCount());
        return;
    }
    if (!masterHere()) {
        dprintfx(D_FULLDEBUG, "%s The master task does not run on this machine.\n", pfx());
        return;
    }
    if (runMaster() == 0 && !status_mgr_->terminated()) registerMaster();
}

void ParallelMgr::registerMaster() {
    if (schedulerKind() != 0) return;
    for (StarterProcess* p : process_list_) {
        if (p->kind() != StarterProcess::MASTER_TASK) continue;
        auto* t = new MasterTaskStartedOutboundTransaction(step_->id(), static_cast<int>(p->pid()));
        Starter::theStarter->enqueueToStartd(t);
    }
}

void ParallelMgr::softCkptLimitExceeded() {
    for (StarterProcess* p : process_list_) {
        // (A task whose start failed leads no group of its own.)
        if (p->kind() != StarterProcess::TASK || p->startupFailed()) continue;
        dprintfx(D_ALWAYS,
                 "%s Soft checkpoint time limit has been exceeded, sending SIGWINCH to parallel job process (%d).\n",
                 pfx(), static_cast<int>(p->pid()));
        // To the task's process group: the task is a shell, and the program
        // of its command line is the shell's child.
        p->signalProcessGroup(SIGWINCH);
    }
}

void ParallelMgr::setCkptVars() {
    StepVars& v = step_->stepVars();
    if (v.checkpoint == StepVars::CHECKPOINT_NO) return;
    environment().setCkptState();
    // The parallel environment checkpoints its tasks itself, in the
    // directory and under the name the job asked for, once checked.
    String why;
    if (JobMgr::ckptNamesSafe(v.ckptDir, v.ckptFile.length() ? String(v.ckptFile) : step_->id() + ".ckpt", why))
        environment().changeCkptFile(v.ckptFile, v.ckptDir);
    else
        dprintfx(D_ALWAYS, "%s The checkpoint variables are left out: %s.\n", pfx(), why.c_str());
}

// ---- task start requests --------------------------------------------------------------

int ParallelMgr::findInstance(int taskId, TaskInstance** out) {
    *out = nullptr;
    TaskInstance* found = nullptr;
    bool any = false;
    eachInstance(step_, [&](Task* t, TaskInstance* ti) {
        if (found || t->isMaster() || !StatusMgr::isLocal(ti)) return;
        if (taskId == -1) {
            if (ti->state() == StatusMgr::T_READY) found = ti;
        } else if (ti->taskId() == taskId) {
            any = true;
            found = ti;
        }
    });
    if (taskId == -1) {
        if (!found) {
            dprintfx(D_ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n", pfx());
            return kNotReady;
        }
    } else if (!any) {
        dprintfx(D_ALWAYS, "%s Request to start task %d failed, task id not found.\n", pfx(), taskId);
        return kNoSuchTask;
    } else {
        bool running = std::any_of(process_list_.begin(), process_list_.end(), [&](StarterProcess* p) {
            return p->kind() == StarterProcess::TASK && static_cast<TaskProcess*>(p)->instance() == found;
        });
        if (running || found->state() != StatusMgr::T_READY) {
            dprintfx(D_ALWAYS, "%s Request to start task %d failed, process is already running for this task.\n", pfx(),
                     taskId);
            return kNotReady;
        }
    }
    *out = found;
    return kStarted;
}

void ParallelMgr::runSlaveTask(int fd, int command) {
    if (fd < 0) return;
    auto* desc = new FileDesc(fd);
    desc->set_timeout(kRequestTimeoutMs);
    WqStream s(desc, 4096, 4096);  // closes the starter's copy when it ends
    // A request is a task id and a command line: nothing the launcher sends
    // may make the starter hold more than that.
    s.set_record_limit(static_cast<unsigned long long>(kMaxCommand) + 64);
    int reply = kStarted;
    const bool all = command == wq::TC_SpawnParallelTaskManager;
    wq::TaskStartBody request(!all);
    if (status_mgr_->terminated()) {
        // The request is read past, so that the launcher hears the answer.
        s.skiprecord();
        reply = kStepEnded;
    } else if (status_mgr_->state() == Status::PREEMPTED) {
        dprintfx(D_FULLDEBUG, "ParallelMgr::runSlaveTask() state is PREEMPTED, returning\n");
        return;
    } else {
        if (all) {
            dprintfx(D_FULLDEBUG, "%s The SpawnParallelTaskManagerCmd is received, No Need to receive task Id.\n",
                     pfx());
            wq::AckBody early(0);
            if (!wq::encode_body(s, early)) return;
        }
        const char* failed = nullptr;
        if (!wq::decode_body(s, request, &failed)) {
            if (failed && std::strcmp(failed, "task") == 0)
                dprintfx(D_ALWAYS, "%s Cannot receive task id to start parallel task.\n", pfx());
            else
                dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", pfx());
            return;
        }
        s.skiprecord();
    }
    const int taskId = all ? -1 : request.task;
    TaskInstance* ti = nullptr;
    if (reply == kStarted) reply = findInstance(taskId, &ti);
    wq::AckBody answer(reply);
    if (!wq::encode_body(s, answer) || reply != kStarted) return;
    // The command line is the owner's own (the start daemon hands over
    // only the owner's, root's or the administrator's connection), and the
    // shell runs it as the owner, after the identity change: it can do
    // nothing the owner could not do with a script of his.
    g_task.argv = taskArgv(request.command);
    startTask(fd, ti, taskId, request.command);
}

void ParallelMgr::startTask(int fd, TaskInstance* ti, int taskId, const String& command) {
    if (!tracker_) beginTracking();
    auto* p = new TaskProcess(StarterProcess::TASK, this, ti);
    p->setCommand(command);
    g_task.env = environment_.getTaskEnv();
    if (tracker_) g_task.env.push_back(tracker_->envEntry());
    g_task.fd = fd;
    dprintfx(D_FULLDEBUG, "%s Using setpenv to start parallel task, \"%s\", for user %s.\n", pfx(), command.c_str(),
             owner_.name.c_str());
    if (p->forkChild(&taskChild) != 0) {
        const int e = errno;
        delete p;
        stepError(forkFailure("parallel task", e), Status::REJECTED);
        return;
    }
    insertProcess(p);
    if (taskId == -1) {
        dprintfx(D_ALWAYS, "%s All parallel task started, command = %s (pid=%d process count=%d).\n", pfx(),
                 command.c_str(), static_cast<int>(p->pid()), processCount());
        status_mgr_->allTasksStarted();
    } else {
        dprintfx(D_ALWAYS, "%s Parallel task started, task id = %d, command = %s (pid=%d process count=%d).\n", pfx(),
                 taskId, command.c_str(), static_cast<int>(p->pid()), processCount());
        status_mgr_->taskStarted(ti);
    }
}

void ParallelMgr::execTask(TaskProcess* p) {
    String text;
    if (initTask(text) != 0) startupFailure(text);
    const String& dir = step_->stepVars().initialDir;
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) startupFailure(directoryFailure(dir, geteuid(), errno));
    if (Printer* pr = Printer::getDefPrinter()) pr->disablePrint();
    // The launcher's connection is the task's standard input, output and
    // error; nothing else of the starter's stays open.
    const int conn = g_task.fd;
    for (int target = 0; target < 3; ++target)
        if (conn != target) ::dup2(conn, target);
    Process::close_descriptors_from(3);
    char** env = Environment::toArray(g_task.env);
    std::vector<char*> argv;
    for (String& a : g_task.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    wqsetpenv(owner_, 0, env, argv.data());
    startupFailure(execFailure(p->name(), errno, p->command()));
}

std::vector<String> ParallelMgr::taskArgv(const String& command) {
    return {"/bin/sh", "-c", command};
}

void ParallelMgr::updateTaskPids(int* pids, int count) {
    // The list holds this machine's instances, in the step's order.
    int next = 0;
    eachInstance(step_, [&](Task*, TaskInstance* ti) {
        if (!StatusMgr::isLocal(ti) || next >= count) return;
        const int at = next;
        ti->setPid(pids[next++]);
        // What was recorded, and whether the pid's process group is one of
        // this step's task processes (only those are ever bound to CPUs).
        const pid_t group = ti->pid() > 0 ? ::getpgid(ti->pid()) : -1;
        dprintfx(D_FULLDEBUG, "%s Task %d: process id %d (entry %d of the list) recorded; process group %d is %s.\n",
                 pfx(), ti->taskId(), ti->pid(), at, static_cast<int>(group),
                 stepProcess(ti->pid()) ? "a process of this step" : "not a process of this step");
    });
    dprintfx(D_FULLDEBUG, "%s Task instance process ids updated: %d received, %d taken.\n", pfx(), count, next);
    if (rsetSupport() == RSetReq::NONE) return;
    eachInstance(step_, [&](Task*, TaskInstance* ti) {
        if (StatusMgr::isLocal(ti)) attachRSet(ti);
    });
}

int ParallelMgr::rsetSupport() const {
    WqMachine* me = Starter::theStarter ? Starter::theStarter->myMachine() : nullptr;
    return me && me->isConsumableCpusEnabled() ? RSetReq::CONSUMABLE_CPUS : RSetReq::NONE;
}

bool ParallelMgr::stepProcess(pid_t pid) const {
    if (pid <= 0) return false;
    // Every task leads a process group of its own.
    const pid_t group = ::getpgid(pid);
    return std::any_of(process_list_.begin(), process_list_.end(), [&](StarterProcess* p) {
        return (p->kind() == StarterProcess::TASK || p->kind() == StarterProcess::MASTER_TASK) && p->pid() == group;
    });
}

void ParallelMgr::attachRSet(TaskInstance* ti) {
    const Vector<int>& cpus = ti->cpus();
    if (cpus.size() == 0 || ti->pid() <= 0) return;
    // The pid is the parallel environment's word: only a process of this
    // step is bound, and as its owner, so the kernel checks it too.
    if (!stepProcess(ti->pid())) {
        dprintfx(D_ALWAYS, "%s Task %d: process %d is not a process of this step; its CPUs are not bound.\n", pfx(),
                 ti->taskId(), ti->pid());
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    String list;
    for (int i = 0; i < cpus.size(); ++i) {
        if (cpus[i] < 0 || cpus[i] >= CPU_SETSIZE) continue;
        CPU_SET(cpus[i], &set);
        list += String(list.empty() ? "" : ",") + String::format("%d", cpus[i]);
    }
    int rc = -1, err = 0;
    {
        EuidBracket as(owner_);
        if (as.ok()) rc = ::sched_setaffinity(ti->pid(), sizeof set, &set);
        err = as.ok() ? errno : as.error();
    }
    if (rc != 0)
        dprintfx(D_ALWAYS, "%s Task %d: process %d cannot be bound to CPUs %s, errno=%d.\n", pfx(), ti->taskId(),
                 ti->pid(), list.c_str(), err);
    else
        dprintfx(D_FULLDEBUG, "%s Task %d: process %d bound to CPUs %s.\n", pfx(), ti->taskId(), ti->pid(),
                 list.c_str());
}

// ---- the end --------------------------------------------------------------------------------

int ParallelMgr::taskCompletes() {
    int tasks = 0;
    bool master = false;
    for (StarterProcess* p : process_list_) {
        if (p->kind() == StarterProcess::TASK) ++tasks;
        if (p->kind() == StarterProcess::MASTER_TASK) master = true;
    }
    if (masterHere()) {
        if (master) {
            dprintfx(D_ALWAYS,
                     "%s taskCompletes: master task has not completed, resetting task state (process count = %d).\n",
                     pfx(), processCount());
            status_mgr_->readyTasks();
            return 0;
        }
        if (tasks > 0) {
            // The master has ended: so does every task of the step.
            if (!exit_timer_->armed()) terminateProcesses(SIGTERM);
            dprintfx(D_ALWAYS,
                     "%s taskCompletes: master task completed, waiting for all other tasks to terminate (process "
                     "count = %d).\n",
                     pfx(), processCount());
            return 0;
        }
        dprintfx(D_ALWAYS, "%s taskCompletes: master task and all other tasks have completed.\n", pfx());
        // A checkpoint still being taken completes the step when it ends.
        if (status_mgr_->ckptStarterRunning()) return status_mgr_->ckptStarterRunning();
        return cleanupJob();
    }
    if (!status_mgr_->terminated()) {
        dprintfx(D_ALWAYS,
                 "%s taskCompletes: master task not running on this node, resetting task state (process count = "
                 "%d).\n",
                 pfx(), processCount());
        status_mgr_->readyTasks();
        return 0;
    }
    if (process_list_.empty()) return cleanupJob();
    return 0;
}

int ParallelMgr::cleanupJob() {
    const int kind = schedulerKind();
    if (kind == 0 || kind == 1) {
        dprintfx(D_ALWAYS, "switch table handled by Startd\n");
    } else if (status_mgr_->switchTableMark()) {
        for (const SwitchAdapterKey& a : switchAdapters()) {
            const std::vector<int> windows = status_mgr_->adapterWindowList(a.key);
            dprintfx(D_FULLDEBUG, "%s: Number of windows to be unloaded on adapter with lid %d  = %d.\n",
                     "virtual int ParallelMgr::cleanupJob()", a.key, static_cast<int>(windows.size()));
            std::vector<int> bad;
            for (int w : windows) {
                String error;
                const int rc = unloadWindow(a, w, error);
                if (rc == 0) continue;
                dprintfx(D_ALWAYS, "%s Window %d on adapter %s cannot be unloaded: %s\n", pfx(), w, a.name.c_str(),
                         error.c_str());
                if (rc < 0) bad.push_back(w);
            }
            if (!bad.empty()) reportAdapterFailure(a.name, bad);
        }
        status_mgr_->switchTableUnloaded();
    }
    return JobMgr::cleanupJob();
}

std::vector<ParallelMgr::SwitchAdapterKey> ParallelMgr::switchAdapters() const {
    // The switch adapters of this machine's record (those with windows), by
    // their place in its list: the key the window records are saved under.
    std::vector<SwitchAdapterKey> out;
    WqMachine* me = Starter::theStarter ? Starter::theStarter->myMachine() : nullptr;
    if (!me) return out;
    ContextVector<WqAdapter>& list = me->adapters();
    for (int i = 0; i < list.size(); ++i)
        if (list[i]->windows() > 0) out.push_back({list[i]->adapterName(), i});
    return out;
}

int ParallelMgr::unloadWindow(const SwitchAdapterKey&, int, String& error) {
    // This platform has no switch interface: a window a status file says
    // was loaded cannot be unloaded, and counts as failed.
    error = "this machine has no switch interface to unload it";
    return -1;
}

void ParallelMgr::reportAdapterFailure(const String& adapter, const std::vector<int>& badWindows) {
    if (badWindows.empty()) return;
    String ids;
    for (int w : badWindows) ids += String(ids.empty() ? "" : ", ") + String::format("%d", w);
    dprintfx(D_ALWAYS, "Reporting failure to clean switch table (Adapter %s, Window ids (%s)) to startd\n",
             adapter.c_str(), ids.c_str());
    Starter::theStarter->enqueueToStartd(new SwitchTableFailureOutboundTransaction(adapter, badWindows));
}

void ParallelMgr::sendStartupMail() {
    LocalMailer mail;
    startupMailHead(mail, "Parallel");
    mail.append_line("%18s %d", mailLabel(45, "Number of Tasks:").c_str(), static_cast<int>(host_list_.size()));
    mail.append_line("%-30.30s", mailLabel(46, "Host Name:").c_str());
    mail.append_line("%-30.30s", "------------------------------");
    for (const String& h : host_list_) mail.append_line("%-30s", h.c_str());
    mail.send();
}

// ---- restart from a checkpoint ----------------------------------------------------------------

String ParallelMgr::setRestartData() {
    return restartDataText(environment(), queryJob()->isInteractive());
}

String ParallelMgr::restartDataText(const Environment& env, bool interactive) {
    std::string text = "ENVC 0000 ";
    String lines;
    int count = env.setRestartEnv(lines);
    text += lines.c_str();
    if (const String* e = env.findUserVar("MP_CHILD_RESTART_SLEEP")) {
        text += std::string(e->c_str()) + "\n";
        ++count;
    }
    text += " ";
    if (const String* e = env.findUserVar("MP_ZRE_RESTART_SLEEP")) {
        const char* eq = std::strchr(e->c_str(), '=');
        text += std::string("RESTART_SLEEP ") + (eq ? eq + 1 : "") + " ";
    }
    if (!interactive) text += "BATCH 1 ";
    // The count over the four zeros after "ENVC ".
    text.replace(5, 4, String::format("%04d", count).c_str(), 4);
    return String(text.c_str());
}
