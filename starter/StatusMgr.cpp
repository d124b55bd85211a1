/*
 * Keeps the state of a step and of its tasks on this machine, and passes changes to the status
 * file and the start daemon. Process starts, exits and failures come in as calls; they move the
 * task states first in some cases, and the step state follows through changeStepState(). While the
 * step is preempted, that method parks new states in saved_state_ until they are put back. Flags
 * needed later, such as whether an epilog is due, are saved as they change and read back by
 * restore().
 */
#include "StatusMgr.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>

#include "JobMgr.h"
#include "Starter.h"
#include "StarterCmds.h"
#include "StarterProcess.h"
#include "log/Debug.h"
#include "log/StepEvent.h"
#include "proc/StatusFile.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/Task.h"

namespace {

const char* taskStateName(int code) {
    static const char* const names[] = {"New", "Ready", "Running", "Ended", "Rejected", "Failed", "Vacated"};
    return code >= 0 && code < 7 ? names[code] : "Unknown";
}

// The fixed name lets messages be formatted when no Starter object exists.
const char* prog() {
    return Starter::theStarter ? Starter::theStarter->programName().c_str() : "Waveq_starter";
}

// The task state that goes with a final step state.
int taskCodeFor(int stepCode) {
    switch (stepCode) {
        case Status::REJECTED:
            return StatusMgr::T_REJECTED;
        case Status::REMOVED:
            return StatusMgr::T_FAILED;
        case Status::VACATED:
            return StatusMgr::T_VACATED;
        // Other step states, COMPLETED among them, leave the tasks simply ended.
        default:
            return StatusMgr::T_ENDED;
    }
}

bool taskTerminated(const TaskInstance* ti) {
    // Relies on the numbering of the task states: Ended, Rejected, Failed and Vacated come after
    // New, Ready and Running.
    return ti->state() >= StatusMgr::T_ENDED;
}

Rusage usageOf(StarterProcess* p) {
    Rusage r;
    r.usage = p->usage();
    return r;
}

}  // namespace

StatusMgr::StatusMgr(Step* step, StatusFile* sf, JobMgr* mgr) : step_(step), sf_(sf), mgr_(mgr) {}

bool StatusMgr::isLocal(const TaskInstance* ti) {
    if (!ti) return false;
    // An instance that names no machine is this machine's (a serial step's
    // master task before the schedule daemon named one).
    if (ti->machineName().empty() || !Starter::theStarter) return true;
    return ti->machineName() == Starter::theStarter->machineName();
}

bool StatusMgr::grouped(const TaskInstance* ti) const {
    return std::find(group_.begin(), group_.end(), ti) != group_.end();
}

// Walks nodes, tasks and instances in order and leaves out those on other machines, so the counts
// made by the callers are about this machine only.
template <class F>
void StatusMgr::forEachInstance(F f) {
    ContextVector<Node>& nodes = step_->nodes();
    for (int n = 0; n < nodes.size(); ++n) {
        ContextVector<Task>& tasks = nodes[n]->tasks();
        for (int t = 0; t < tasks.size(); ++t) {
            ContextVector<TaskInstance>& inst = tasks[t]->instances();
            for (int i = 0; i < inst.size(); ++i)
                if (isLocal(inst[i])) f(inst[i]);
        }
    }
}

Status* StatusMgr::statusRec() {
    // The first record found is cached, so later calls change the same one.
    if (status_) return status_;
    WqMachine* me = Starter::theStarter ? Starter::theStarter->myMachine() : nullptr;
    if (me) status_ = step_->statusOf(me);
    if (!status_ && me) status_ = step_->addMachine(me);
    if (!status_) {
        // A step without this machine's record (a test's, or a start daemon
        // that sent none): one of its own keeps the state.
        static Status spare;
        // Being static, the record stays valid after the return, but managers that fall back to it
        // share it.
        status_ = &spare;
    }
    return status_;
}

void StatusMgr::stepInitialization() {
    // Called for its effect: it finds or adds this machine's record before the first state change.
    statusRec();
    setTasksStatus(T_NEW);
}

// Saved along with the member, so that restore() can tell whether the epilog is still due.
void StatusMgr::runEpilog(int v) {
    run_epilog_ = v;
    if (sf_) sf_->save(kRunEpilogRecord, v);
}

void StatusMgr::runUeEpilog(int v) {
    run_ue_epilog_ = v;
    if (sf_) sf_->save(kRunUeEpilogRecord, v);
}

void StatusMgr::saveMasterPid(int pid) {
    if (sf_) sf_->save(kMasterPidRecord, pid);
}

void StatusMgr::setMessage(const String& text, int level) {
    statusRec()->setMessage(text, level);
}

// Under preemption the visible state stays PREEMPTED and only saved_state_ moves. If a running
// step's master task completes then, saved_state_ goes from RUNNING to COMPLETED, and that is what
// stepUnpreempt() puts back. Callers compare state() with PREEMPTED afterwards to see whether the
// change took effect.
void StatusMgr::changeStepState(int code) {
    Status* s = statusRec();
    if (s->state() == Status::PREEMPTED) {
        dprintfx(D_ALWAYS, "%s Step is in preempted state. Previous status changed from %s to %s.\n",
                 Starter::stepPrefix(), Status::stateName(saved_state_), Status::stateName(code));
        saved_state_ = code;
        return;
    }
    dprintfx(D_ALWAYS, "%s Step status changed from %s to %s.\n", Starter::stepPrefix(), s->stateName(),
             Status::stateName(code));
    s->state(code);
    if (sf_) sf_->saveState(*s);
}

// ti must not be null. If it belongs to the group built by allTasksStarted(), the change reaches
// the whole group.
void StatusMgr::changeTaskState(TaskInstance* ti, int code) {
    if (!grouped(ti)) {
        dprintfx(D_ALWAYS, "%s Task status changed from %s to %s (task id = %d).\n", Starter::stepPrefix(),
                 taskStateName(ti->state()), taskStateName(code), ti->taskId());
        ti->setState(code);
        return;
    }
    // One process serves the whole group: what happens to one of them
    // happens to all.
    for (TaskInstance* g : group_) {
        dprintfx(D_ALWAYS, "%s Task status changed from %s to %s (task id = %d).\n", Starter::stepPrefix(),
                 taskStateName(g->state()), taskStateName(code), g->taskId());
        g->setState(code);
    }
    // The group lasts only while its process runs. After any other state its members are handled
    // one by one again.
    if (code != T_RUNNING) group_.clear();
}

void StatusMgr::setTasksStatus(int code) {
    forEachInstance([&](TaskInstance* ti) {
        // Besides tasks already in this state, members of a group land here once the change of the
        // first has carried them along.
        if (ti->state() == code)
            dprintfx(D_FULLDEBUG, "%s Task status set to %s (task id = %d).\n", Starter::stepPrefix(),
                     taskStateName(code), ti->taskId());
        else
            changeTaskState(ti, code);
    });
}

// Needs a Starter object. The state name is taken when the transaction is built, so change the
// state before calling this.
int StatusMgr::sendStatusStartd() {
    auto* t = new StarterStatusOutboundTransaction(step_, statusRec(), stateName());
    return Starter::theStarter->enqueueToStartd(t);
}

int StatusMgr::prologComplete(StarterProcess* p, Environment* env, const String& program) {
    return prologEnded(p, env, program, false);
}

int StatusMgr::uePrologComplete(StarterProcess* p, Environment* env, const String& program) {
    return prologEnded(p, env, program, true);
}

// Returns 1 only when the prolog exited with 0 and the step has not ended meanwhile, which lets
// the caller go on; otherwise 0.
int StatusMgr::prologEnded(StarterProcess* p, Environment* env, const String& program, bool userEnv) {
    int ws = p->waitStatus();
    statusRec()->accumRusage(usageOf(p));
    // The low 7 bits hold the signal, the next bit the core flag, the second byte the exit code:
    // 0x0300 prints termsig 0 and retcode 3, while 9 prints termsig 9. A core dump shows as 128,
    // not 1.
    dprintfx(D_ALWAYS, "%s %s exited, termsig = %d, coredump = %d, retcode = %d\n", Starter::stepPrefix(),
             userEnv ? "User environment prolog" : "Prolog", ws & 0x7f, ws & 0x80, (ws >> 8) & 0xff);
    int& state = userEnv ? ue_prolog_state_ : prolog_state_;
    // processStartupFailed() set 1: the program itself never ran, so the wait status is not
    // recorded as the prolog's result or put into the environment.
    if (state == 1) {
        changeStepState(Status::REMOVED);
        return 0;
    }
    state = 2;
    if (userEnv) {
        ue_prolog_status_ = ws;
        env->setUePrologExitStatus(ws, sf_);
    } else {
        prolog_status_ = ws;
        env->setPrologExitStatus(ws, sf_);
    }
    // A step that ended while the prolog ran keeps its final state and gets no prolog message.
    if (terminated()) return 0;
    String text;
    if (WIFSIGNALED(ws))
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 9,
                     userEnv ? "%s: The prolog program, %s, was terminated by a signal %d.\n"
                             : "%s: The prolog program, %s, terminated with a signal %d.\n",
                     prog(), program.c_str(), WTERMSIG(ws));
    else if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 8, "%s: The prolog program, %s, exited with an exit status of %d.\n",
                     prog(), program.c_str(), WEXITSTATUS(ws));
    else
        return 1;
    setMessage(text, 2);
    changeStepState(Status::REMOVED);
    return 0;
}

namespace {

// Unlike a failed prolog, a failed epilog leaves only a message; the step state is not touched.
void epilogEnded(StatusMgr* sm, StarterProcess* p, const String& program, const char* what) {
    int ws = p->waitStatus();
    dprintfx(D_ALWAYS, "%s %s exited, termsig = %d, coredump = %d, retcode = %d\n", Starter::stepPrefix(), what,
             ws & 0x7f, ws & 0x80, (ws >> 8) & 0xff);
    sm->statusRec()->accumRusage(usageOf(p));
    String text;
    if (WIFSIGNALED(ws))
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 11, "%s: The epilog program, %s, terminated with a signal %d.\n",
                     prog(), program.c_str(), WTERMSIG(ws));
    else if (WIFEXITED(ws) && WEXITSTATUS(ws) != 0)
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 10,
                     "%s: The epilog program, %s, exited with an exit status of %d.\n", prog(), program.c_str(),
                     WEXITSTATUS(ws));
    // The text stays empty after an exit code of 0, and then no message is set.
    if (!text.empty()) sm->setMessage(text, 2);
}

}  // namespace

// The flag is cleared however the epilog ended, so it is not due again after restore(). A null p
// means there is no process whose usage or exit could be recorded.
void StatusMgr::epilogComplete(StarterProcess* p, const String& program) {
    runEpilog(0);
    if (p) epilogEnded(this, p, program, "Epilog");
}

// For an epilog that has only an error text to report and no process; it counts as done all the
// same.
void StatusMgr::epilogComplete(const String& text) {
    runEpilog(0);
    setMessage(text, 2);
}

void StatusMgr::ueEpilogComplete(StarterProcess* p, const String& program) {
    runUeEpilog(0);
    if (p) epilogEnded(this, p, program, "User environment epilog");
}

void StatusMgr::ueEpilogComplete(const String& text) {
    runUeEpilog(0);
    setMessage(text, 2);
}

void StatusMgr::zxAcctEnabled() {
    acct_enabled_ = 1;
    if (sf_) sf_->save(kAcctRecord, 1);
}

void StatusMgr::zxAcctDisabled() {
    acct_enabled_ = 0;
    if (sf_) sf_->save(kAcctRecord, 0);
}

// A failure records accounting as off, in memory and in the status file.
void StatusMgr::zxAcctFailed(const String& text) {
    zxAcctDisabled();
    setMessage(text, 2);
}

// Both states are set before the report, which would otherwise carry the old step state.
int StatusMgr::setupComplete() {
    changeStepState(Status::READY);
    setTasksStatus(T_READY);
    return sendStatusStartd();
}

void StatusMgr::taskStarted(TaskInstance* ti) {
    // Noted before any change, so that only a real change of the step state is logged and sent.
    int entry = state();
    ++started_tasks_;
    dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", Starter::stepPrefix(), started_tasks_);
    if (ti) changeTaskState(ti, T_RUNNING);
    bool all = true;
    forEachInstance([&](TaskInstance* t) {
        if (t->state() != T_RUNNING) {
            all = false;
            dprintfx(D_FULLDEBUG, "%s Update status: found task with status of %s (task id = %d).\n",
                     Starter::stepPrefix(), taskStateName(t->state()), t->taskId());
        }
    });
    // With three local tasks, the first start gives SOME_RUNNING and is sent, the second gives
    // SOME_RUNNING again and returns below, and the third gives RUNNING.
    int code = all ? Status::RUNNING : Status::SOME_RUNNING;
    if (code == entry) return;
    changeStepState(code);
    if (code == Status::RUNNING) wq::log_step_event(wq::StepEvent::Running, Starter::stepPrefix());
    // For a preempted step the new state was only parked, so there is nothing new to report.
    if (state() != Status::PREEMPTED) sendStatusStartd();
}

// For the case where one process runs all the ready tasks of this machine: they turn to running
// together and form the group that changeTaskState() treats as one.
void StatusMgr::allTasksStarted() {
    int entry = state();
    int notRunning = 0;
    // The master task starts on its own order only, never with the others.
    Task* master = step_->isParallel() && mgr_ ? mgr_->masterTask() : nullptr;
    forEachInstance([&](TaskInstance* t) {
        // This also keeps it out of notRunning, so the step can become RUNNING while the master
        // task still waits.
        if (master && t == master->instances()[0]) return;
        if (t->state() == T_READY) {
            ++started_tasks_;
            t->setState(T_RUNNING);
            dprintfx(D_ALWAYS, "%s Task status changed from %s to %s (task id = %d).\n", Starter::stepPrefix(),
                     taskStateName(T_READY), taskStateName(T_RUNNING), t->taskId());
            // The check keeps a task from being listed twice and so changed twice.
            if (!grouped(t)) group_.push_back(t);
        } else if (t->state() != T_RUNNING) {
            ++notRunning;
        }
    });
    dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", Starter::stepPrefix(), started_tasks_);
    // Nothing is running at all, so SOME_RUNNING would be wrong.
    if (started_tasks_ == 0) return;
    int code = notRunning == 0 ? Status::RUNNING : Status::SOME_RUNNING;
    if (code == entry) return;
    changeStepState(code);
    if (code == Status::RUNNING) wq::log_step_event(wq::StepEvent::Running, Starter::stepPrefix());
    if (state() != Status::PREEMPTED) sendStatusStartd();
}

void StatusMgr::readyTasks() {
    int entry = state();
    int all = 0, running = 0, ready = 0;
    forEachInstance([&](TaskInstance* t) {
        ++all;
        if (t->state() == T_RUNNING) {
            ++running;
        } else if (t->state() == T_ENDED) {
            // An ended task goes back to ready so that it can be started again; rejected, failed
            // and vacated ones stay as they are.
            changeTaskState(t, T_READY);
            ++ready;
        } else if (t->state() == T_READY) {
            ++ready;
        }
    });
    if (terminated()) return;
    // With three tasks, three ready give READY, and one running with two ready gives SOME_RUNNING.
    // Without local tasks both comparisons hold at 0 and RUNNING wins, being tested first.
    int code = running == all ? Status::RUNNING : ready == all ? Status::READY : Status::SOME_RUNNING;
    if (code == entry) return;
    changeStepState(code);
    if (state() != Status::PREEMPTED) sendStatusStartd();
}

// The state change goes first, so the mail is sent for a step already reported as started. A step
// with a tracker gets no mail from here.
void StatusMgr::masterRunning(TaskInstance* ti) {
    taskStarted(ti);
    if (!step_->tracker.str().empty()) return;
    int n = step_->stepVars().notification;
    if (n == StepVars::NOTIFY_ALWAYS || n == StepVars::NOTIFY_START ||
        (n == StepVars::NOTIFY_ERROR && credential_failure_))
        mgr_->sendStartupMail();
}

// Returns true only for a SIGXCPU that follows the starter's own soft limit signal; the callers
// then mark the task failed. Other signals return false after setting a message, except SIGKILL
// and SIGUSR1, which set none.
bool StatusMgr::signalEnded(int sig, const char* exe) {
    // softLimitExceeded() has already set the message for this case.
    if (sig == SIGXCPU && soft_limit_signalled_) return true;
    String text;
    if (sig == SIGXCPU || sig == SIGXFSZ) {
        StepVars& v = step_->stepVars();
        const WqLimit& l = sig == SIGXCPU ? static_cast<const WqLimit&>(v.cpuLimit) : v.fileLimit;
        const char* kind = sig == SIGXCPU ? "cpu" : "file";
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 7, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                     prog(), kind, l.soft(), l.hard());
        setMessage(text, 2);
        dprintfx(D_ALWAYS, "%s Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", Starter::stepPrefix(), kind,
                 l.soft(), l.hard());
    } else if (sig != SIGKILL && sig != SIGUSR1) {
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 13, "%s: The program, %s, terminated with a signal %d.\n", prog(),
                     exe, sig);
        setMessage(text, 2);
    }
    return false;
}

void StatusMgr::masterTaskCompleted(TaskProcess* p) {
    int entry = state();
    --started_tasks_;
    int ws = p->waitStatus();
    Status* s = statusRec();
    // The raw wait status travels unaltered: a signal or a code above 255
    // is never folded into success.
    s->exitStatus(ws);
    s->accumRusage(usageOf(p));
    dprintfx(D_ALWAYS, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", Starter::stepPrefix(), ws & 0x7f,
             ws & 0x80, (ws >> 8) & 0xff);
    TaskInstance* ti = p->instance();
    // The task already has a final state, for instance from stepTerminated(). Usage and exit
    // status are recorded above, but the states must not be overwritten.
    if (ti && taskTerminated(ti)) return;
    const char* exe = mgr_->masterTask() ? mgr_->masterTask()->taskVars().executable.c_str() : "";
    // A non-zero exit code still means COMPLETED, as do signals other than the soft limit case
    // below; the difference shows in the exit status and the message.
    int code = Status::COMPLETED;
    int tcode = T_ENDED;
    String text;
    if (!WIFSIGNALED(ws)) {
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 12,
                     "%s: The program, %s, exited normally and returned an exit code of %d.\n", prog(), exe,
                     WEXITSTATUS(ws));
        setMessage(text, 1);
    } else {
        if (signalEnded(WTERMSIG(ws), exe)) {
            tcode = T_FAILED;
            code = Status::REMOVED;
        }
    }
    // Set directly, bypassing the group handling of changeTaskState(), so that no other task ends
    // with the master.
    if (ti) ti->setState(tcode);
    // A step that has already ended keeps the state it ended with.
    if (!terminated() && code != entry) changeStepState(code);
}

// Changes task states only. The step state and its exit status depend on the master task, not on
// this one.
void StatusMgr::taskCompleted(TaskProcess* p) {
    --started_tasks_;
    statusRec()->accumRusage(usageOf(p));
    int ws = p->waitStatus();
    dprintfx(D_ALWAYS, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", Starter::stepPrefix(), ws & 0x7f,
             ws & 0x80, (ws >> 8) & 0xff);
    TaskInstance* ti = p->instance();
    if (!ti || taskTerminated(ti)) return;
    String text;
    int tcode = T_ENDED;
    const char* what = p->command().c_str();
    if (!WIFSIGNALED(ws)) {
        if (WEXITSTATUS(ws) != 0)
            dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 12,
                         "%s: The program, %s, exited normally and returned an exit code of %d.\n", prog(), what,
                         WEXITSTATUS(ws));
        setMessage(text, 1);
    } else {
        if (signalEnded(WTERMSIG(ws), what)) tcode = T_FAILED;
    }
    // If one process served a group, its end is the end of all members.
    changeTaskState(ti, tcode);
}

void StatusMgr::stepTerminated(int code) {
    changeStepState(code);
    // Still PREEMPTED means the call above only parked the code. An ending step cannot wait for
    // stepUnpreempt(), so the parked state is put in place at once.
    if (state() == Status::PREEMPTED) {
        statusRec()->state(saved_state_);
        if (sf_) sf_->saveState(*statusRec());
    }
    // VACATED gives T_VACATED and REMOVED gives T_FAILED, and the local tasks all get that state.
    // Nothing is sent from here; stepComplete() reports to the start daemon.
    int t = taskCodeFor(code);
    forEachInstance([&](TaskInstance* ti) { changeTaskState(ti, t); });
}

void StatusMgr::stepTerminated(const String& text, int code) {
    stepTerminated(code);
    setMessage(text, 2);
    dprintfx(D_ALWAYS, "%s %s\n", Starter::stepPrefix(), text.c_str());
}

void StatusMgr::softLimitExceeded(const String& text, int processCount) {
    // Only if some process was signalled can a later SIGXCPU be put down to the starter;
    // signalEnded() reads this flag.
    if (processCount > 0) soft_limit_signalled_ = 1;
    setMessage(text, 2);
    dprintfx(D_ALWAYS, "%s %s\n", Starter::stepPrefix(), text.c_str());
}

void StatusMgr::stepSuspended() {
    Status* s = statusRec();
    // A repeated suspend must not store SUSPENDED as the state to go back to.
    if (s->state() == Status::SUSPENDED) return;
    saved_state_ = s->state();
    changeStepState(Status::SUSPENDED);
    // The start daemon passes it on: the step's schedule daemon and the
    // central manager show the step suspended while its machine is.
    sendStatusStartd();
}

void StatusMgr::stepResumed() {
    Status* s = statusRec();
    // A step that completed while suspended has left SUSPENDED, and must not be put back to its
    // earlier state.
    if (s->state() != Status::SUSPENDED) return;
    s->state(saved_state_);
    s->clearMessages();
    if (sf_) sf_->saveState(*s);
    dprintfx(D_ALWAYS, "%s Step status changed from %s to %s.\n", Starter::stepPrefix(),
             Status::stateName(Status::SUSPENDED), s->stateName());
    sendStatusStartd();
}

void StatusMgr::stepPreempt() {
    Status* s = statusRec();
    if (s->state() == Status::PREEMPTED) return;
    // Must come before the change: once the state is PREEMPTED, changeStepState() writes to
    // saved_state_ itself.
    saved_state_ = s->state();
    changeStepState(Status::PREEMPTED);
    sendStatusStartd();
}

void StatusMgr::stepUnpreempt() {
    Status* s = statusRec();
    if (s->state() != Status::PREEMPTED) return;
    // May be newer than the state at preemption, since changes made meanwhile were parked here.
    s->state(saved_state_);
    if (sf_) sf_->saveState(*s);
    // If the step ended while preempted, its final state goes out with stepComplete() instead.
    if (!terminated()) sendStatusStartd();
}

// Returns the step state that fits the failure and leaves it to the caller to apply it.
int StatusMgr::processStartupFailed(StarterProcess* p, const String& text) {
    switch (p->kind()) {
        case StarterProcess::PROLOG:
            // Tells prologEnded() that the coming exit is not that of the prolog program.
            prolog_state_ = 1;
            return Status::REJECTED;
        case StarterProcess::UE_PROLOG:
            ue_prolog_state_ = 1;
            return Status::REJECTED;
        case StarterProcess::MASTER_TASK:
        case StarterProcess::TASK: {
            // Valid because processes of these two kinds must be created as TaskProcess.
            auto* tp = static_cast<TaskProcess*>(p);
            // With a count of 0 or 1 the task and step are rejected; from 2 on, other work was
            // under way and they become failed and removed.
            bool early = started_tasks_ < 2;
            if (tp->instance()) tp->instance()->setState(early ? T_REJECTED : T_FAILED);
            return early ? Status::REJECTED : Status::REMOVED;
        }
        case StarterProcess::EPILOG:
        case StarterProcess::UE_EPILOG:
            setMessage(text, 2);
            dprintfx(D_ALWAYS, "%s %s\n", Starter::stepPrefix(), text.c_str());
            // The program has already run, so a failed epilog start does not spoil the step's
            // result.
            return Status::COMPLETED;
        default:
            return Status::REJECTED;
    }
}

void StatusMgr::stepComplete() {
    Rusage mine;
    // The starter's own usage, kept apart from that of its children, which accumRusage() collects.
    getrusage(RUSAGE_SELF, &mine.usage);
    Status* s = statusRec();
    s->setStarterRusage(mine);
    // The last report must carry the real final state, not PREEMPTED.
    if (s->state() == Status::PREEMPTED) {
        s->state(saved_state_);
        if (sf_) sf_->saveState(*s);
    }
    sendStatusStartd();
}

// Returns 0 when restored and 1 without a status file or at the first missing required record;
// members read before that point keep their new values.
int StatusMgr::restore() {
    if (!sf_) return 1;
    int v = 0;
    if (sf_->restore(kRunEpilogRecord, v) != kSfOk) return 1;
    run_epilog_ = v;
    if (sf_->restore(kRunUeEpilogRecord, v) != kSfOk) return 1;
    run_ue_epilog_ = v;
    if (sf_->restore(kAcctRecord, v) != kSfOk) return 1;
    acct_enabled_ = v;
    // This record may be absent, in which case the member keeps its value. The window list is
    // required only when the switch table was loaded.
    if (sf_->restore(kSwitchTableRecord, v) == kSfOk) switch_table_ = v;
    if (switch_table_) {
        adapter_windows_.clear();
        if (sf_->restore(kAdapterWindowRecord, adapter_windows_) != kSfOk) return 1;
    }
    if (sf_->restore(kRsetRecord, v) == kSfOk) rset_ = v;
    return 0;
}

void StatusMgr::switchTableLoaded(const std::vector<std::pair<int, int>>& windows, int adapterKey) {
    switch_table_ = 1;
    if (sf_) sf_->save(kSwitchTableRecord, 1);
    // Only windows of this machine's adapter are kept: given (3,7) and (4,9) with key 7, just
    // (3,7) is saved and remembered.
    for (const auto& [window, key] : windows) {
        if (key != adapterKey) continue;
        if (sf_) sf_->save(kAdapterWindowRecord, window, key);
        adapter_windows_.emplace_back(window, key);
    }
}

void StatusMgr::switchTableUnloaded() {
    switch_table_ = 0;
    // With 0 stored, restore() no longer asks for the window records.
    if (sf_) sf_->save(kSwitchTableRecord, 0);
}

// The reference is to a member that the next call refills, so a caller who needs two lists must
// copy the first. With (3,7), (5,7) and (4,9), key 7 gives 3 and 5; an unknown key gives an empty
// list.
const std::vector<int>& StatusMgr::adapterWindowList(int adapterKey) {
    scratch_windows_.clear();
    for (const auto& [window, key] : adapter_windows_)
        if (key == adapterKey) scratch_windows_.push_back(window);
    return scratch_windows_;
}
