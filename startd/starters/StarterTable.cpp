// The starter table: entries, admission and start, the starters' ends and
// the one recovery start, the orders that reach starters as signals, the
// rebuild after a restart and the prestarted starters (StarterTable.h).
#include "starters/StarterTable.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "config/ConfigSnapshot.h"
#include "config/SchedulerKind.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "core/Startd.h"
#include "log/Debug.h"
#include "machine/Admission.h"
#include "machine/PollPolicy.h"
#include "machine/StartdMachine.h"
#include "machine/SwitchTables.h"
#include "proc/StatusFile.h"
#include "records/Job.h"
#include "starters/ExecuteDir.h"
#include "starters/StartdStep.h"
#include "starters/StarterLogs.h"
#include "starters/StarterProcess.h"
#include "starters/StepStatus.h"

namespace {

void take_ref(StartdStep* s) {
    if (s && s->job()) s->job()->get_ref("StarterTable");
}

// Whether a preempted step's initiators serve the step started in its
// place. Under the default scheduler a suspended step keeps its share of
// the machine: its tasks are only stopped, and nothing starts beside them.
bool preempted_initiators_free() {
    Startd* d = Startd::theStartd;
    std::shared_ptr<const ConfigSnapshot> cfg = d ? d->theConfig() : nullptr;
    return cfg && wq::configured_scheduler_kind(cfg->cluster()) != wq::SchedulerKind::HoldAndDefer;
}

// Sends `sig` to the step's starter.
void kill_starter(StartdStep* s, int sig) {
    const int pid = s->starterPid();
    if (pid <= 0) return;
    dprintfx(D_STARTD, "kill_starter: Sending signal %d to starter %d.\n", sig, pid);
    ::kill(pid, sig);
}

}  // namespace

String StarterTable::globalStateInfo(const String& name, int flags) {
    if (flags & SUSPEND) return "Suspend";
    if (flags & FLUSH) return "Flush";
    if (flags & DRAIN) return "Drain";
    return name;
}

StarterTable::~StarterTable() {
    stopPrestartersThread();
    joinReconstruct();
}

void StarterTable::startReconstruct(const String& executeDir, const String& terminatedDir) {
    std::lock_guard<RankedMutex> g(rebuild_mutex_);
    // A shutdown that came first has joined already: nothing would join this one.
    if (rebuild_ended_) return;
    rebuild_thread_ = std::thread([this, executeDir, terminatedDir] {
        reconstruct(executeDir, terminatedDir);
        std::lock_guard<RankedMutex> done(rebuild_mutex_);
        rebuild_done_ = true;
    });
}

void StarterTable::joinReconstruct(bool onlyEnded) {
    std::thread t;
    {
        std::lock_guard<RankedMutex> g(rebuild_mutex_);
        rebuild_ended_ = true;
        if (onlyEnded && !rebuild_done_) return;
        t.swap(rebuild_thread_);
    }
    // Outside the lock: the rebuild may end steps, which takes table locks.
    if (t.joinable()) t.join();
}

void StarterTable::stopPrestartersThread() {
    {
        std::lock_guard<RankedMutex> g(pre_mutex_);
        pre_stop_ = true;
    }
    pre_cond_.notify_all();
    if (pre_thread_.joinable()) pre_thread_.join();
}

int StarterTable::startersInUse() const {
    std::shared_lock<RankedSharedMutex> g(lock_);
    int n = 0;
    for (StartdStep* s : steps_) n += s->initiators();
    return n;
}

int StarterTable::stepCount() const {
    std::shared_lock<RankedSharedMutex> g(lock_);
    return static_cast<int>(steps_.size());
}

// ---- entries ---------------------------------------------------------------------

int StarterTable::addEntry(StartdStep* step) {
    std::unique_lock<RankedSharedMutex> g(lock_);
    for (StartdStep* s : steps_)
        if (step->jobKey != -1 && s->jobKey == step->jobKey) {
            g.unlock();
            dprintfx(D_ALWAYS, "Step %s has the job key %d of step %s; it is rejected.\n", step->id().c_str(),
                     step->jobKey, s->id().c_str());
            startd::rejectJob(step, kDuplicateKey);
            return 0;
        }
    take_ref(step);
    steps_.push_back(step);
    g.unlock();
    // The machine lock is never held with the table lock.
    if (Startd* d = Startd::theStartd)
        if (StartdMachine* m = d->machine()) {
            m->classStepAdded(step->className(), step->id(), step->initiators());
            if (step->hasFlag(BULKXFER) && step->jobKey != -1) m->rdmaJob(step->jobKey, true);
        }
    // The gang, backfill and external schedulers place switch tables; the
    // step stays listed until its rejection takes it off.
    if (startd::scheduler_loads_switch_tables()) {
        String reason;
        if (startd::load_switch_tables(*step, reason) != 0) {
            startd::rejectJob(step, kSwitchTableLoad);
            return -2;
        }
    }
    return 1;
}

StartdStep* StarterTable::getEntry(const String& stepId) {
    std::shared_lock<RankedSharedMutex> g(lock_);
    for (StartdStep* s : steps_)
        if (s->id() == stepId) {
            take_ref(s);
            return s;
        }
    return nullptr;
}

StartdStep* StarterTable::getEntryByPid(int pid) {
    std::shared_lock<RankedSharedMutex> g(lock_);
    for (StartdStep* s : steps_)
        if (pid > 0 && s->starterPid() == pid) {
            take_ref(s);
            return s;
        }
    return nullptr;
}

void StarterTable::release(StartdStep* step) {
    if (step && step->job()) step->job()->rel_ref("StarterTable");
}

std::vector<StartdStep*> StarterTable::snapshot() {
    std::shared_lock<RankedSharedMutex> g(lock_);
    for (StartdStep* s : steps_) take_ref(s);
    return steps_;
}

void StarterTable::removeEntry(StartdStep* step) {
    bool listed = false;
    {
        std::unique_lock<RankedSharedMutex> g(lock_);
        auto it = std::find(steps_.begin(), steps_.end(), step);
        if (it != steps_.end()) {
            steps_.erase(it);
            listed = true;
        }
    }
    if (!listed) return;
    dprintfx(D_STARTD, "Step %s leaves the starter table.\n", step->id().c_str());
    if (Startd* d = Startd::theStartd)
        if (StartdMachine* m = d->machine()) {
            m->classStepRemoved(step->className(), step->id(), step->initiators());
            if (step->hasFlag(BULKXFER) && step->jobKey != -1) m->rdmaJob(step->jobKey, false);
        }
    if (startd::scheduler_loads_switch_tables()) startd::clean_switch_tables(*step);
    keepEndedStarter(step->id(), step->starterPid());
    if (Startd* d = Startd::theStartd) step->move_files(d->terminatedDirectory());
    postPrestarters(2);
    release(step);
}

void StarterTable::keepEndedStarter(const String& stepId, int pid) {
    std::lock_guard<std::mutex> g(ended_mutex_);
    std::string id = stepId.c_str();
    auto [it, added] = ended_starters_.insert_or_assign(id, pid > 0 ? pid : 0);
    (void)it;
    if (!added) return;
    ended_order_.push_back(std::move(id));
    // The order may hold ids taken since: only a kept one counts.
    while (ended_starters_.size() > kEndedKept && !ended_order_.empty()) {
        ended_starters_.erase(ended_order_.front());
        ended_order_.pop_front();
    }
    if (ended_order_.size() > 2 * kEndedKept) {
        std::deque<std::string> kept;
        for (std::string& k : ended_order_)
            if (ended_starters_.count(k)) kept.push_back(std::move(k));
        ended_order_.swap(kept);
    }
}

int StarterTable::takeEndedStarter(const String& stepId) {
    std::lock_guard<std::mutex> g(ended_mutex_);
    auto it = ended_starters_.find(stepId.c_str());
    if (it == ended_starters_.end()) return -1;
    const int pid = it->second;
    ended_starters_.erase(it);
    return pid;
}

// ---- admission and start ------------------------------------------------------------

void StarterTable::start_job_request(StartdStep* step) {
    Startd* d = Startd::theStartd;
    StartdMachine* m = d ? d->machine() : nullptr;
    startd::AdmissionFacts f;
    f.startsAllowed = startsAllowed();
    if (!f.startsAllowed) {
        const int fl = flags();
        dprintfx(D_ALWAYS, (fl & SUSPEND) ? "JOB_START: Machine is Suspended. Job refused.\n"
                           : (fl & FLUSH) ? "JOB_START: Machine is Flushed. Job refused.\n"
                                          : "JOB_START: Machine is Drained. Job refused.\n");
    }
    f.inUse = startersInUse();
    {
        // A suspended step keeps its starter but (where the scheduler
        // starts another in its place) gives up its initiators, and one
        // being vacated or killed has been reported gone: the step that
        // preempted it runs in its place.
        const bool stopped_free = preempted_initiators_free();
        std::shared_lock<RankedSharedMutex> g(lock_);
        for (StartdStep* s : steps_) {
            const int l = s->localState();
            if (s != step &&
                ((stopped_free && s->stopped.load()) || l == StartdStep::VACATING || l == StartdStep::KILLING))
                f.inUse -= s->initiators();
        }
    }
    f.maxStarters = d && d->maxStarters() > 0 ? d->maxStarters() : -1;
    // The class's own starters, as the run policy counts them (this step
    // included): a class the configuration does not give this machine,
    // drained or with every starter in use takes no step.
    if (m) {
        const StartdMachine::ClassView cv = m->classView(step->className());
        f.classKnown = cv.known;
        f.classDrained = cv.drained || m->classDrained(step->className());
        f.classInUse = cv.inUse;
        f.classMax = cv.max;
        if (!cv.known)
            dprintfx(D_ALWAYS, "JOB_START: Step %s is of class %s, which this machine does not run.\n",
                     step->id().c_str(), step->className().c_str());
    }
    {
        const char* fn = "int StarterTable::jobStarts(StartdStep*)";
        step->lockStep(fn);
        f.terminated = step->isTerminated();
        f.mode = step->mode();
        f.checkpoint = step->stepVars().checkpoint;
        f.parallel = startd::is_parallel_step(*step);
        step->unlockStep(fn);
    }
    // A cluster that tests checkpoint and restart lets such steps in.
    if (f.checkpoint != StepVars::CHECKPOINT_NO && d) {
        std::shared_ptr<const ConfigSnapshot> cfg = d->theConfig();
        if (cfg && cfg->cluster().getBool(wq::setting::ADMIT_CHECKPOINT_STEPS)) f.checkpoint = StepVars::CHECKPOINT_NO;
    }
    int reason = startd::admission_decision(f);
    // START is evaluated only for a step that nothing else refuses, on
    // fresh memory figures.
    if (reason == startd::kAdmitted && m && d) {
        m->memoryRealVirtual(d->sampler());
        RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
        const char* fn = "int StartdMachine::jobMatch(Step*)";
        m->readLock(fn);
        step->lockStep(fn);
        f.startMatch = startd::start_match(d->machineSettings(), cluster ? cluster->macros() : nullptr, m, step);
        step->unlockStep(fn);
        m->unlock(fn);
        reason = startd::admission_decision(f);
    }
    const String line = startd::admission_log_line(reason, step->id(), StartdMachine::releaseText());
    if (!line.empty()) dprintfx(D_ALWAYS, "%s\n", line.c_str());
    if (!reason && start_job(step) <= 0) reason = kNoStarter;
    if (reason) startd::rejectJob(step, reason);
    if (d) d->requestReport();
}

int StarterTable::classStartersInUse(const String& className) const {
    std::shared_lock<RankedSharedMutex> g(lock_);
    int n = 0;
    for (StartdStep* s : steps_)
        if (s->className() == className) n += s->initiators();
    return n;
}

int StarterTable::start_job(StartdStep* step) {
    // A new starter is handed the step's owner, looked up before the step
    // lock is taken (see handOwner). A prestarted one, when one waits, takes
    // the step instead and looks its owner up itself, as does a new one
    // whose look-up was skipped because a prestarted one waited a moment ago.
    auto newStarter = [step] { return std::make_unique<StarterProcess>(step->stepVars().checkpoint == 2 ? 0 : 1); };
    std::unique_ptr<StarterProcess> fresh;
    if (!starterAvailable()) {
        fresh = newStarter();
        fresh->handOwner(step->ownerName());
    }
    // The step lock is held from the launch until the pid is known, so the
    // new starter's first request finds its step, and a reaper that finds
    // the step by its starter's pid waits until the start is written down.
    step->lockStep(__func__);
    int pid = handAvailableStarter(step);
    const bool prestarted = pid != 0;
    dprintfx(D_STARTD, "Step %s: Got the Waveq_starter\n", step->id().c_str());
    StarterProcess* p = nullptr;
    if (!prestarted) {
        p = (fresh ? std::move(fresh) : newStarter()).release();
        pid = p->exec_starter(step->id());
    }
    if (pid <= 0) {
        step->unlockStep(__func__);
        // A launch that failed hands no end to the reapers, which would free the object.
        if (!prestarted) delete p;
        return 0;
    }
    if (prestarted)
        dprintfx(D_ALWAYS, "JOB_START: Step %s is handed to the prestarted starter %d.\n", step->id().c_str(), pid);
    step->setStarterPid(pid);
    // Its end now finds the step (a prestarted one's was waited for already).
    if (!prestarted) p->starterWait();
    dprintfx(D_ALWAYS, "JOB_START: Step %s: Starting. Starter process id = %d\n", step->id().c_str(), pid);
    step->setStepFlags(StartdStep::STARTER_STARTED);
    step->change_state(StartdStep::PENDING);
    step->started.store(static_cast<int>(::time(nullptr)));
    step->unlockStep(__func__);
    int rc = kSfIoError;
    {
        // The starter's pid and the step's state in one write. The start
        // time goes with the step's status to its schedule daemon, which
        // keeps the first it hears of.
        std::lock_guard<RankedMutex> g(step->statusLock());
        Status* st = step->status();
        if (StatusFile* f = step->statusFile()) {
            StatusFile::Batch b;
            b.add(StartdStep::kRecStarterPid, pid);
            if (st) b.addState(*st);
            rc = f->save(b);
        }
        if (rc != kSfIoError && st) st->startTime(step->started.load());
    }
    if (rc == kSfIoError) {
        dprintfx(D_ALWAYS, "JOB_START: %s can't to write status file, errno = %d\n", step->id().c_str(), errno);
        ::kill(pid, SIGKILL);
        if (Startd* d = Startd::theStartd) d->handleIOerror(step->id());
        return 0;
    }
    if (prestarted) startd::send_job_step(step);
    return pid;
}

// ---- statuses and ends --------------------------------------------------------------------

void StarterTable::receive_status(StartdStep* step) {
    startd::receive_status(step);
}

void StarterTable::reaper(int pid, int status) {
    // What the ended starter wrote goes into the starters' log.
    if (Startd* d = Startd::theStartd) startd::merge_starter_log(d->starterLog(), pid, d->starterLogMax());
    // The pool first: a prestarted starter leaves it under the same lock
    // that gives its pid to the step it takes, so it is found in one place
    // or the other.
    if (removeStarterProcess(pid)) return;
    StartdStep* step = getEntryByPid(pid);
    if (!step) {
        dprintfx(D_STARTD, "Starter %d ended (status %d); it ran no listed step.\n", pid, status);
        return;
    }
    dprintfx(D_ALWAYS, "Starter %d of step %s ended with status %d.\n", pid, step->id().c_str(), status);
    step->statusLock().lock();
    if (!step->isTerminated()) {
        // One recovery start for a starter that ended without a final
        // status; after that the step ends as it is.
        if (step->recoveryStarts.fetch_add(1) == 0 && !step->ended.load()) {
            dprintfx(D_ALWAYS, "Step %s: its starter ended without a final status; starting a recovery starter.\n",
                     step->id().c_str());
            auto* p = new StarterProcess(1);
            step->lockStep(__func__);
            const int next = p->exec_recover_starter(step->id());
            if (next > 0) {
                step->setStarterPid(next);
                p->starterWait();
                step->setStepFlags(StartdStep::RECOVERY_STARTER | StartdStep::STARTER_STARTED);
                step->change_state(StartdStep::RECOVERING);
                if (step->statusFile()) step->statusFile()->save(StartdStep::kRecStarterPid, next);
                step->unlockStep(__func__);
                step->statusLock().unlock();
                release(step);
                return;
            }
            step->unlockStep(__func__);
            delete p;
        }
        step->validateStatus();
    }
    startd::step_dies(step);
    step->statusLock().unlock();
    release(step);
}

void StarterTable::terminate_job(int ok, const String& stepId) {
    StartdStep* step = getEntry(stepId);
    if (!step) {
        dprintfx(D_STARTD, "Step %s is not in the starter table; nothing to kill.\n", stepId.c_str());
        return;
    }
    dprintfx(D_STARTD, ok ? "Called kill_job(OK)\n" : "Called kill_job(NOT_OK)\n");
    if (step->starterPid() > 0) {
        dprintfx(D_ALWAYS, "Deleting active job %s.\n", step->id().c_str());
        step->addStepFlag(StartdStep::USAGE_FROZEN);
        step->change_state(StartdStep::KILLING);
        kill_starter(step, ok ? SIGINT : SIGQUIT);
    } else {
        startd::rejectJob(step, kKilledBeforeStart);
    }
    release(step);
}

void StarterTable::vacate_order(StartdStep* step, int sig) {
    dprintfx(D_STARTD, "Called vacate_order() for step %s.\n", step->id().c_str());
    if (step->starterPid() <= 0) {
        dprintfx(D_STARTD, "Step %s has no starter; it is vacated.\n", step->id().c_str());
        std::lock_guard<RankedMutex> g(step->statusLock());
        if (step->status()) step->status()->state(Status::VACATED);
        startd::step_dies(step);
        return;
    }
    step->addStepFlag(StartdStep::USAGE_FROZEN);
    kill_starter(step, sig);
    step->change_state(StartdStep::VACATING);
}

void StarterTable::suspend_order(StartdStep* step) {
    dprintfx(D_STARTD, "Called suspend_order()\n");
    if (step->starterPid() <= 0) {
        dprintfx(D_STARTD, "Called suspend_order, but no starter process active\n");
        return;
    }
    kill_starter(step, SIGUSR1);
    step->change_state(StartdStep::SUSPENDED);
}

void StarterTable::resume_order(StartdStep* step) {
    dprintfx(D_STARTD, "Called resume_order()\n");
    if (step->starterPid() <= 0) {
        dprintfx(D_STARTD, "Called resume_order, but no starter process active\n");
        return;
    }
    kill_starter(step, SIGCONT);
    step->change_state(StartdStep::RUNNING);
}

bool StarterTable::evaluate_situation(StartdMachine* machine, const startd::PollPolicy& policy, int now,
                                      String& failed) {
    using startd::PollAction;
    std::vector<StartdStep*> steps = snapshot();
    std::vector<StartdStep*> verify;
    std::vector<std::pair<StartdStep*, PollAction>> act;
    bool ok = true;
    for (StartdStep* s : steps) {
        if (s->starterPid() <= 0) continue;
        dprintfx(D_FULLDEBUG, "Evaluate_situation: doing pid %d\n", s->starterPid());
        // A suspended machine keeps its steps as they are.
        if (flags() & SUSPEND) break;
        if (s->localState() == StartdStep::PENDING) {
            int timer = s->pendingStateTimer.load();
            if (timer < s->stateTime())
                dprintfx(D_FULLDEBUG, "Setting PendingStateTimer to %d for step %s.\n", s->stateTime(),
                         s->id().c_str());
            if (startd::pending_needs_verify(now, s->stateTime(), timer)) {
                dprintfx(D_FULLDEBUG,
                         "Job step %s has been in pending state for more than 2 minutes. Verifying "
                         "state with schedd.\n",
                         s->id().c_str());
                verify.push_back(s);
            }
            s->pendingStateTimer.store(timer);
            continue;
        }
        startd::PolicyValues v;
        const char* fn = "bool StarterTable::evaluate_situation()";
        machine->readLock(fn);
        s->lockStep(fn);
        const bool evaluated = policy.evaluate(machine, s, v, failed);
        s->unlockStep(fn);
        machine->unlock(fn);
        if (!evaluated) {
            ok = false;
            break;
        }
        const PollAction a = startd::poll_action(s->localState(), now - s->stateTime(), v);
        if (a != PollAction::None) act.emplace_back(s, a);
    }
    calc_job_usage(false);
    for (StartdStep* s : verify) {
        dprintfx(D_STARTD, "Step %s found in pending state, verifying status with schedd.\n", s->id().c_str());
        std::lock_guard<RankedMutex> g(s->statusLock());
        startd::processStatus(s);
    }
    for (auto& [s, a] : act) {
        switch (a) {
            case PollAction::Kill:
                dprintfx(D_ALWAYS, "Step %s: the machine's KILL expression is true; it is killed.\n", s->id().c_str());
                terminate_job(0, s->id());
                break;
            case PollAction::Vacate:
                dprintfx(D_ALWAYS, "Step %s: the machine's VACATE expression is true; it is vacated.\n",
                         s->id().c_str());
                dprintfx(D_STARTD, "Called ckpt_and_vacate_order() for step %s.\n", s->id().c_str());
                vacate_order(s, SIGUSR2);
                break;
            case PollAction::Suspend:
                dprintfx(D_ALWAYS, "Step %s: the machine's SUSPEND expression is true; it is suspended.\n",
                         s->id().c_str());
                suspend_order(s);
                break;
            case PollAction::Continue:
                dprintfx(D_ALWAYS, "Step %s: the machine's CONTINUE expression is true; it continues.\n",
                         s->id().c_str());
                resume_order(s);
                break;
            case PollAction::Force:
                dprintfx(D_ALWAYS, "Forcing job %s\n", s->id().c_str());
                kill_starter(s, SIGKILL);
                break;
            case PollAction::None:
                break;
        }
    }
    for (StartdStep* s : steps) release(s);
    return ok;
}

void StarterTable::shutdownSteps(std::chrono::milliseconds wait) {
    // The daemon ends with exit(), which destroys no table: the pool's
    // thread is ended here, not left running or unjoined.
    stopPrestartersThread();
    // Rebuilt steps are listed before their starters are told to end.
    joinReconstruct();
    // The steps go back to their schedule daemons' queues to run again:
    // SIGTERM is the starter's vacate order (SIGINT would remove them).
    std::vector<int> starters;
    for (StartdStep* s : snapshot()) {
        if (s->starterPid() > 0) {
            starters.push_back(s->starterPid());
            vacate_order(s, SIGTERM);
        }
        release(s);
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    while (stepCount() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (const int left = stepCount())
        dprintfx(D_ALWAYS, "%d job steps did not end before the start daemon ends.\n", left);
    // The ended steps' directories go once their starters are gone: the
    // order to remove them would come to a daemon no longer there.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto running = [&starters] {
        for (int pid : starters)
            if (::kill(pid, 0) == 0) return true;
        return false;
    };
    while (running() && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Startd* d = Startd::theStartd;
    if (!d || d->executeDirectory().empty()) return;
    std::vector<String> listed;
    for (StartdStep* s : snapshot()) {
        listed.push_back(s->id());
        release(s);
    }
    startd::remove_stray_step_directories(d->executeDirectory(), 0, listed);
}

void StarterTable::flush() {
    dprintfx(D_ALWAYS, "Got FLUSH command.\n");
    // The usage the steps leave with is their latest.
    calc_job_usage(false);
    setFlag(FLUSH);
    Startd* d = Startd::theStartd;
    if (d && stepCount() > 0) {
        flush_pending_.store(true);
        d->requestReport();
    } else {
        if (d) d->requestReport();
        vacateFlushed();
    }
    cleanPrestarters();
}

void StarterTable::vacateFlushed() {
    flush_pending_.store(false);
    for (StartdStep* s : snapshot()) {
        dprintfx(D_STARTD, "Called ckpt_and_vacate_order() for step %s.\n", s->id().c_str());
        vacate_order(s, SIGUSR2);
        release(s);
    }
}

void StarterTable::vacateAll() {
    std::vector<StartdStep*> steps = snapshot();
    if (!steps.empty()) {
        dprintfx(D_STARTD, "Vacating all jobs\n");
        calc_job_usage(false);
    }
    for (StartdStep* s : steps) {
        if (s->starterPid() > 0) vacate_order(s, SIGTSTP);
        release(s);
    }
}

void StarterTable::job_usage(const String& event, bool accounting) {
    if (stepCount() == 0) {
        dprintfx(D_STARTD, "Startd: No job step runs here; the accounting event %s is not recorded.\n", event.c_str());
        return;
    }
    if (!accounting) {
        dprintfx(D_ALWAYS, "Startd: Job accounting is off; the accounting event %s is not recorded.\n", event.c_str());
        return;
    }
    const int sampled = calc_job_usage(false, &event);
    if (sampled < 0) dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children.\n");
}

int StarterTable::recordAcctingEvent(StartdStep* step, const String& event, bool accounting) {
    if (!step) return kSfIoError;
    const int now = static_cast<int>(::time(nullptr));
    if (accounting && step->starterPid() > 0) {
        std::unique_lock<RankedMutex> g(usage_mutex_);
        if (!proc_table_ || proc_table_->root() != proc_root_) proc_table_ = std::make_unique<ProcessTable>(proc_root_);
        if (proc_table_->walk_trees({static_cast<int>(::getpid()), step->starterPid()}, static_cast<int>(::getpid()))) {
            // The sample records the event with the usage it found.
            int sampled = 0;
            sample_step(step, *proc_table_, false, nullptr, now, sampled);
        } else {
            dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children.\n");
        }
    }
    std::lock_guard<RankedMutex> sl(step->statusLock());
    const int rc = step->recordUsageEvent(event, now, accounting);
    if (rc == kSfOk)
        dprintfx(D_ALWAYS, "Startd: The accounting event %s of step %s is recorded.\n", event.c_str(),
                 step->id().c_str());
    return rc;
}

void StarterTable::verifySteps() {
    for (StartdStep* s : snapshot()) {
        if (s->starterPid() > 0) {
            std::lock_guard<RankedMutex> g(s->statusLock());
            if (s->status() && s->status()->state() == Status::READY) {
                dprintfx(D_STARTD, "VERIFY_ACTIVE: The status of step %s is sent again.\n", s->id().c_str());
                startd::processStatusAlways(s);
            }
        }
        release(s);
    }
}

std::vector<int> StarterTable::activeJobKeys() {
    std::vector<int> keys;
    for (StartdStep* s : snapshot()) {
        {
            std::lock_guard<RankedMutex> g(s->statusLock());
            if (!s->status() || s->status()->state() != Status::PREEMPTED) keys.push_back(s->jobKey);
        }
        release(s);
    }
    return keys;
}

void StarterTable::suspend_all() {
    for (StartdStep* s : snapshot()) {
        if (s->starterPid() > 0 && s->localState() != StartdStep::SUSPENDED) suspend_order(s);
        release(s);
    }
}

void StarterTable::resume_all() {
    for (StartdStep* s : snapshot()) {
        if (s->localState() == StartdStep::SUSPENDED) resume_order(s);
        release(s);
    }
}

// ---- usage and limits ---------------------------------------------------------------------

int StarterTable::calc_job_usage(bool report, const String* event) {
    std::vector<StartdStep*> steps = snapshot();
    if (steps.empty()) return 0;
    std::unique_lock<RankedMutex> g(usage_mutex_);
    if (!proc_table_ || proc_table_->root() != proc_root_) proc_table_ = std::make_unique<ProcessTable>(proc_root_);
    ProcessTable& table = *proc_table_;
    // Every starter is this daemon's child, except one taken back after a
    // restart: those are roots of their own.
    std::vector<int> roots{static_cast<int>(::getpid())};
    for (StartdStep* s : steps)
        if (s->starterPid() > 0) roots.push_back(s->starterPid());
    if (!table.walk_trees(roots, roots[0])) {
        dprintfx(D_ALWAYS, "The process table could not be read; no usage this time.\n");
        for (StartdStep* s : steps) release(s);
        return -1;
    }
    const int now = static_cast<int>(::time(nullptr));
    int sampled = 0;
    for (StartdStep* s : steps) {
        sample_step(s, table, report, event, now, sampled);
        // After the status lock is given back: the last reference may take
        // the step, and its lock, with it.
        release(s);
    }
    g.unlock();
    return sampled;
}

void StarterTable::sample_step(StartdStep* s, const ProcessTable& table, bool report, const String* event, int now,
                               int& sampled) {
    std::lock_guard<RankedMutex> sl(s->statusLock());
    Status* st = s->status();
    const bool active = st && s->starterPid() > 0 && !s->isTerminated();
    if (active && !(s->stepFlags() & StartdStep::USAGE_FROZEN)) {
        Rusage starter;
        Rusage job;
        table.collect_job_usage(s->starterPid(), starter, job);
        // CPU times count at this machine's speed.
        if (Startd* d = Startd::theStartd) Startd::cpuscaleRusage(job, d->getMachineFactor());
        st->setRusage(job);
        st->setStarterRusage(starter);
        dprintfx(D_STARTD, "Step %s has used %ld.%06ld seconds of user time and %ld.%06ld of system time.\n",
                 s->id().c_str(), static_cast<long>(job.usage.ru_utime.tv_sec),
                 static_cast<long>(job.usage.ru_utime.tv_usec), static_cast<long>(job.usage.ru_stime.tv_sec),
                 static_cast<long>(job.usage.ru_stime.tv_usec));
        ++sampled;
        if (report) startd::send_acct_update(s);
        startd::check_cpu_limits(s);
        startd::check_wall_clock(s, now);
    }
    // A step whose usage is frozen records the event with what it had.
    if (active && event && s->recordUsageEvent(*event, now) == kSfOk)
        dprintfx(D_ALWAYS, "Startd: The accounting event %s of step %s is recorded.\n", event->c_str(),
                 s->id().c_str());
}

// ---- prestarted starters ------------------------------------------------------------------

int StarterTable::prestarterTarget(int maxStarters, int preempted, int inUse, int configured) {
    int target = maxStarters + preempted - inUse;
    if (configured < target) target = configured;
    return target < 0 ? 0 : target;
}

void StarterTable::startPrestartersThread() {
    pre_thread_ = std::thread([this] { monitorPrestarters(); });
}

void StarterTable::postPrestarters(int code) {
    {
        std::lock_guard<RankedMutex> g(pre_mutex_);
        // The first post wins until the monitor takes it.
        if (pre_post_ == 0) pre_post_ = code;
    }
    pre_cond_.notify_all();
}

void StarterTable::monitorPrestarters() {
    int code = 2;
    for (;;) {
        Startd* d = Startd::theStartd;
        if (code == POST_KILL) {
            dprintfx(D_STARTD, "POST_KILL event is posted.\n");
            for (int pid : takeIdle()) ::kill(pid, SIGTERM);
        } else {
            dprintfx(D_STARTD,
                     code == POST_RECONFIG ? "POST_RECONFIG event is posted.\n" : "POST_UPDATE event is posted.\n");
            updatePrestarters(code);
        }
        std::unique_lock<RankedMutex> g(pre_mutex_);
        if (pre_stop_ || (d && d->shuttingDownNow())) break;
        pre_cond_.wait(g, [this] { return pre_post_ != 0 || pre_stop_; });
        if (pre_stop_) break;
        code = pre_post_;
        pre_post_ = 0;
    }
    dprintfx(D_STARTD, "The Prestarted Starters Monitor thread is exiting.\n");
}

void StarterTable::updatePrestarters(int code) {
    Startd* d = Startd::theStartd;
    if (!d) return;
    if (flags() & (DRAIN | FLUSH)) {
        dprintfx(D_STARTD, "The Startd is Drain  or Flush state. No Prestarted Starters started.\n");
        return;
    }
    const int max = d->maxStarters();
    const int inUse = startersInUse();
    const int configured = d->prestartedStarters();
    const int target = prestarterTarget(max, 0, inUse, configured);
    dprintfx(D_STARTD,
             "%s: The max_starters(%d) ,Starters in use(%d),preempted Starters(%d) and configured Prestarted "
             "Starters(%d).\n",
             "void StarterTable::updatePrestarters()", max, inUse, 0, configured);
    // Signalled by pid: an ended starter's object belongs to its reaper
    // once it is off the lists.
    std::vector<int> excess;
    int have = 0;
    {
        std::lock_guard<RankedMutex> g(pre_mutex_);
        while (static_cast<int>(spawned_.size() + available_.size()) > target) {
            auto& from = spawned_.empty() ? available_ : spawned_;
            excess.push_back(from.back()->pid());
            from.pop_back();
        }
        have = static_cast<int>(spawned_.size() + available_.size());
    }
    for (int pid : excess) {
        dprintfx(D_STARTD, "The excess pre started starter( Pid = %d) is killed.\n", pid);
        ::kill(pid, SIGTERM);
    }
    if (code == POST_RECONFIG) {
        // The idle starters that stay read the new configuration too.
        std::vector<int> kept;
        {
            std::lock_guard<RankedMutex> g(pre_mutex_);
            for (StarterProcess* p : available_) kept.push_back(p->pid());
            for (StarterProcess* p : spawned_) kept.push_back(p->pid());
        }
        for (int pid : kept) {
            dprintfx(D_STARTD, "The pre started starter( Pid = %d) is told to reread its configuration.\n", pid);
            ::kill(pid, SIGHUP);
        }
    }
    for (; have < target; ++have) {
        auto* p = new StarterProcess(1);
        if (p->exec_starter() <= 0) {
            delete p;
            dprintfx(D_STARTD, "Starter process could not be started.\n");
            break;
        }
        {
            std::lock_guard<RankedMutex> g(pre_mutex_);
            spawned_.push_back(p);
        }
        // Listed: an end from now on finds it on the list.
        p->starterWait();
        dprintfx(D_STARTD, "Starter process is started.\n");
    }
}

std::vector<int> StarterTable::takeIdle() {
    std::lock_guard<RankedMutex> g(pre_mutex_);
    std::vector<int> pids;
    for (StarterProcess* p : available_) pids.push_back(p->pid());
    for (StarterProcess* p : spawned_) pids.push_back(p->pid());
    available_.clear();
    spawned_.clear();
    return pids;
}

void StarterTable::makeAvailable(int pid) {
    bool found = false;
    {
        std::lock_guard<RankedMutex> g(pre_mutex_);
        for (auto it = spawned_.begin(); it != spawned_.end(); ++it)
            if ((*it)->pid() == pid) {
                available_.push_back(*it);
                spawned_.erase(it);
                found = true;
                break;
            }
    }
    if (!found)
        dprintfx(D_STARTD, "Starter(pid = %d) is not found in spawned_prestarters list.\n", pid);
    else
        dprintfx(D_STARTD, "Prestarted starter %d is available.\n", pid);
}

bool StarterTable::starterAvailable() {
    std::lock_guard<RankedMutex> g(pre_mutex_);
    return !available_.empty();
}

int StarterTable::handAvailableStarter(StartdStep* step) {
    int pid = 0;
    {
        // Off the pool and onto the step in one move: the reaper of a
        // starter that ends meanwhile finds it in one place or the other.
        // Once off the pool the object is its reaper's: it is not touched
        // after the lock.
        std::lock_guard<RankedMutex> g(pre_mutex_);
        if (!available_.empty()) {
            StarterProcess* p = available_.front();
            available_.pop_front();
            pid = p->assignJobStep(step->id());
            if (pid > 0) step->setStarterPid(pid);
        }
    }
    if (!pid) {
        dprintfx(D_STARTD, "GETSTARTER: NO Pre Started Starter found.\n");
        return 0;
    }
    postPrestarters(2);
    return pid;
}

int StarterTable::removeStarterProcess(int pid) {
    bool found = false;
    bool wasAvailable = false;
    {
        std::lock_guard<RankedMutex> g(pre_mutex_);
        for (auto* list : {&spawned_, &available_}) {
            for (auto it = list->begin(); it != list->end(); ++it)
                if ((*it)->pid() == pid) {
                    (*it)->deleteStarterUnixPath();
                    list->erase(it);
                    found = true;
                    wasAvailable = list == &available_;
                    break;
                }
            if (found) break;
        }
    }
    if (wasAvailable) postPrestarters(2);
    return found ? 1 : 0;
}

void StarterTable::cleanPrestarters() {
    dprintfx(D_STARTD, "cleanPrestarters is called to kill all idle Prestarted Starters.\n");
    for (int pid : takeIdle()) ::kill(pid, SIGTERM);
    postPrestarters(3);
}
