// Daemon supervision: which daemons run here, their validation, their
// command lines and environment, the run thread that restarts a dead
// daemon within RESTARTS_PER_HOUR, and the table operations of the master
// (reconciling with the configuration, stopping all, the central-manager
// slot alone).
#include "DaemonProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Master.h"
#include "config/ConfigSnapshot.h"
#include "config/SemaphoreConfig.h"
#include "config/SettingSource.h"
#include "log/Debug.h"
#include "proc/Process.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"

namespace {

// The settings of each kind: its name, and the keywords of its program,
// log file and core directory.
struct Kind {
    const char* name;
    const char* program;
    const char* log;
    const char* core;
};
const Kind kKinds[] = {
    {cmName, "NEGOTIATOR", "NEGOTIATOR_LOG", "NEGOTIATOR_COREDIR"},
    {scheddName, "SCHEDD", "SCHEDD_LOG", "SCHEDD_COREDIR"},
    {startdName, "STARTD", "STARTD_LOG", "STARTD_COREDIR"},
    {kbddName, "KBDD", "KBDD_LOG", "KBDD_COREDIR"},
    {"GSmonitor", nullptr, nullptr, nullptr},
};

String setting(const SettingSource* s, const char* keyword) {
    return s && keyword ? s->getString(keyword) : String();
}

// The variables of this system a daemon needs to find its configuration,
// its identity, munged and the message catalogue; nothing else of the
// master's environment is passed on (no loader variables, no shell's).
constexpr int kFirstStartWaitMs = 10 * 1000;

const char* const kPassed[] = {"WAVEQ_CONFIG", "WAVEQ_MACHINE", "WAVEQ_MUNGE_SOCKET", "WAVEQ_CATALOG", "TZ"};

}  // namespace

std::shared_ptr<DaemonProcess> DaemonProcess::allocateDaemonProcess(int slot) {
    if (slot < 0 || slot >= Master::kSlots) return nullptr;
    return std::shared_ptr<DaemonProcess>(new DaemonProcess(slot));
}

DaemonProcess::DaemonProcess(int slot) : slot_(slot), name_(kKinds[slot].name), core_dir_("/tmp") {}

DaemonProcess::~DaemonProcess() = default;

void DaemonProcess::configParms() {
    Master* m = Master::theMaster;
    const SettingSource* s = m ? m->machineSettings() : nullptr;
    std::lock_guard<RankedMutex> g(lock_);
    if (m) {
        comm_dir_ = m->commDirectory();
        restart_limit_ = m->restartsPerHour();
        drain_ = m->drainFlag();
    }
    const Kind& k = kKinds[slot_];
    program_ = setting(s, k.program);
    log_file_ = setting(s, k.log);
    core_dir_ = setting(s, k.core);
    if (slot_ == Master::STARTD) {
        starter_program_ = setting(s, "STARTER");
        starter_log_ = setting(s, "STARTER_LOG");
    }
}

namespace {

int validate_program(const String& name, const String& program, const String& log) {
    if (program.empty()) {
        dprintfx(D_ALWAYS, "%s not specified in config file.\n", name.c_str());
        return -1;
    }
    if (::access(program.c_str(), X_OK) != 0) {
        int err = errno;
        String text = String::format("%s=%s: cannot execute.", name.c_str(), program.c_str());
        dprintfx(D_ALWAYS, "%s access rc = %d, errno = %d\n", text.c_str(), -1, err);
        return -1;
    }
    if (log.empty()) {
        dprintfx(D_ALWAYS, "%s log not specified in config file.\n", name.c_str());
        return -1;
    }
    return 1;
}

}  // namespace

int DaemonProcess::validate() {
    configParms();
    String name, program, log, starter, starterLog;
    {
        std::lock_guard<RankedMutex> g(lock_);
        name = name_;
        program = program_;
        log = log_file_;
        starter = starter_program_;
        starterLog = starter_log_;
    }
    int rc = validate_program(name, program, log);
    // The start daemon is of no use without a starter to run.
    if (rc > 0 && slot_ == Master::STARTD) rc = validate_program(String(starterName), starter, starterLog);
    return rc;
}

std::vector<String> DaemonProcess::commandLine() const {
    return commandLine(slot_, name_, comm_dir_, core_dir_, drain_);
}

std::vector<String> DaemonProcess::commandLine(int slot, const String& name, const String& comm, const String& core,
                                               int drain) {
    std::vector<String> argv{name, "-f"};
    const bool startd = slot == Master::STARTD;
    if (startd && drain) argv.push_back("-d");
    if (startd && !core.empty()) {
        argv.push_back("-C");
        argv.push_back(core);
    }
    argv.push_back("-c");
    argv.push_back(comm);
    if (!startd && !core.empty()) {
        argv.push_back("-C");
        argv.push_back(core);
    }
    return argv;
}

std::vector<String> DaemonProcess::environment() {
    std::vector<String> env{"PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"};
    for (const char* n : kPassed)
        if (const char* v = std::getenv(n); v && *v) env.push_back(String::format("%s=%s", n, v));
    return env;
}

int DaemonProcess::spawn() {
    SpawnOptions opts;
    opts.path = program_;
    opts.argv = commandLine();
    opts.env = environment();
    // A group of its own, so that a stop reaches what the daemon started.
    opts.processGroup = 1;
    child_ = std::make_unique<Process>();
    // The master runs as root; the daemons are started as root.
    int rc = child_->spawn(opts);
    if (rc != 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "Error: exec of %s process failed, errno = %d.\n", name_.c_str(), err);
    }
    return rc;
}

bool DaemonProcess::startDaemonThread() {
    Master* m = Master::theMaster;
    if (m && m->noDaemons()) {
        dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", program_.c_str());
        return true;
    }
    auto* ref = new std::shared_ptr<DaemonProcess>(shared_from_this());
    {
        std::lock_guard<RankedMutex> g(lock_);
        ended_ = false;
        first_start_ = false;
    }
    int rc = Thread::start(Thread::default_attrs, &DaemonProcess::threadBody, ref, 0, name_.c_str());
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", name_.c_str(), rc);
        markEnded();
        delete ref;
        return false;
    }
    // The daemons start in slot order: the next one only once this one's
    // child has been started.
    std::unique_lock<RankedMutex> g(lock_);
    ended_cv_.wait_for(g, std::chrono::milliseconds(kFirstStartWaitMs), [this] { return first_start_ || ended_; });
    return true;
}

void DaemonProcess::threadBody(void* arg) {
    std::unique_ptr<std::shared_ptr<DaemonProcess>> ref(static_cast<std::shared_ptr<DaemonProcess>*>(arg));
    DaemonProcess& d = **ref;
    int rc = d.runDaemon();
    Master* m = Master::theMaster;
    if (rc == RESTARTS_EXCEEDED && m) {
        SemaphoreConfig::global().pr();
        m->mail_exceeded_restarts_per_hour(d.name_.c_str());
        SemaphoreConfig::global().v();
    }
    d.markEnded();
    // Any end but a requested stop takes the machine's daemons down.
    if (rc != STOPPED && m) m->sigShutdown();
}

void DaemonProcess::markEnded() {
    std::lock_guard<RankedMutex> g(lock_);
    ended_ = true;
    ended_cv_.notify_all();
}

int DaemonProcess::runDaemon() {
    std::unique_lock<RankedMutex> g(lock_);
    Master* m = Master::theMaster;
    const String host = m ? m->machineName() : String();
    for (;;) {
        if (!keep_running_) return STOPPED;
        const int rc = spawn();
        first_start_ = true;
        ended_cv_.notify_all();
        if (rc != 0) {
            dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", name_.c_str());
            child_.reset();
            return SPAWN_FAILED;
        }
        const pid_t pid = child_->pid();
        const auto started = std::chrono::steady_clock::now();
        dprintfx(D_ALWAYS, "%s started, pid = %d\n", name_.c_str(), static_cast<int>(pid));
        Process* child = child_.get();
        g.unlock();
        const int status = child->wait();
        g.lock();
        const int sig = status & 0x7f;
        // The first death in a restart window is mailed, SIGKILL included:
        // the master's own kills come after keep-running was cleared.
        if (keep_running_ && restart_count_ == 0 && m) {
            String name = name_, log = log_file_;
            g.unlock();
            SemaphoreConfig::global().pr();
            m->obituary(status, name, log);
            SemaphoreConfig::global().v();
            g.lock();
        }
        if (!keep_running_) return STOPPED;
        if (sig != 0)
            dprintfx(D_ALWAYS, "%s on \"%s\" died due to signal %d, attempting to restart\n", name_.c_str(),
                     host.c_str(), sig);
        else
            dprintfx(D_ALWAYS, "%s on \"%s\" exited with status %d, attempting to restart\n", name_.c_str(),
                     host.c_str(), (status >> 8) & 0xff);
        dprintfx(D_ALWAYS, "The %s (process %d) died.\n", name_.c_str(), static_cast<int>(pid));
        ++restart_count_;
        if (restart_count_ > restart_limit_) return RESTARTS_EXCEEDED;
        // A daemon that gives up by itself at once (a port someone else
        // holds, say) is started again after a delay that doubles with each
        // such end, so that it does not use up the hour's restarts in a
        // second. One killed by a signal is started again at once.
        const auto ran = std::chrono::steady_clock::now() - started;
        quick_ends_ = sig == 0 && ran < std::chrono::seconds(kQuickEndSeconds) ? quick_ends_ + 1 : 0;
        if (quick_ends_ > 0) {
            const int delay = restart_delay_seconds(quick_ends_);
            dprintfx(D_ALWAYS,
                     "%s ended by itself within %d seconds of its start; it is started again in %d seconds.\n",
                     name_.c_str(), kQuickEndSeconds, delay);
            ended_cv_.wait_for(g, std::chrono::seconds(delay), [this] { return !keep_running_; });
        }
    }
}

int DaemonProcess::restart_delay_seconds(int quickEnds) {
    int delay = 1;
    for (int i = 1; i < quickEnds && delay < kMaxRestartDelaySeconds; ++i) delay *= 2;
    return delay < kMaxRestartDelaySeconds ? delay : kMaxRestartDelaySeconds;
}

void DaemonProcess::reconfigDaemon() {
    std::lock_guard<RankedMutex> g(lock_);
    if (child_ && child_->running()) child_->kill(SIGHUP);
}

void DaemonProcess::terminateDaemon() {
    std::lock_guard<RankedMutex> g(lock_);
    keep_running_ = false;
    ended_cv_.notify_all();  // a restart delay ends at once
    if (child_ && child_->running()) {
        dprintfx(D_ALWAYS, "Sending SIGTERM to %s, pid = %d\n", name_.c_str(), static_cast<int>(child_->pid()));
        child_->kill(SIGTERM);
    }
}

bool DaemonProcess::waitEnded(int ms) {
    std::unique_lock<RankedMutex> g(lock_);
    return ended_cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return ended_; });
}

void DaemonProcess::awaitStop(int graceMs) {
    if (!waitEnded(graceMs)) {
        killDaemon();
        waitEnded(Master::kStopGraceMs);
    }
    dprintfx(D_ALWAYS, "%s has stopped.\n", name_.c_str());
}

void DaemonProcess::killDaemon() {
    std::lock_guard<RankedMutex> g(lock_);
    if (child_ && child_->running()) {
        dprintfx(D_ALWAYS, "%s (pid %d) did not stop within %d seconds of SIGTERM; killing it.\n", name_.c_str(),
                 static_cast<int>(child_->pid()), Master::kStopGraceMs / 1000);
        child_->killpg(SIGKILL);
    }
}

void DaemonProcess::decrementRestartCount() {
    std::lock_guard<RankedMutex> g(lock_);
    if (restart_count_ > 0) --restart_count_;
}

pid_t DaemonProcess::pid() {
    std::lock_guard<RankedMutex> g(lock_);
    return child_ && child_->running() ? child_->pid() : -1;
}

int DaemonProcess::restartCount() {
    std::lock_guard<RankedMutex> g(lock_);
    return restart_count_;
}

// ---- the master's table --------------------------------------------------------

void Master::runnableDaemons(std::vector<int>& runnable) {
    runnable.assign(kSlots, 0);
    const SettingSource* s = machineSettings();
    String first = centralManagerName();
    const String& me = machineName();
    if (!first.empty() && first == me) {
        runnable[CM] = 1;
        dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", me.c_str());
    }
    auto flag = [&](const char* keyword) { return s && s->getBool(keyword) ? 1 : 0; };
    runnable[STARTD] = flag("STARTD_RUNS_HERE");
    runnable[SCHEDD] = flag("SCHEDD_RUNS_HERE");
    runnable[KBDD] = flag("KBDD_RUNS_HERE");
    dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", me.c_str(), runnable[STARTD] ? "true" : "false");
    dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", me.c_str(), runnable[SCHEDD] ? "true" : "false");
    dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", me.c_str(), runnable[KBDD] ? "true" : "false");
}

int Master::validateRunnableDaemons(std::vector<int>& runnable) {
    runnableDaemons(runnable);
    int result = 1;
    for (int i = 0; i < kSlots; ++i) {
        if (!runnable[i]) continue;
        std::shared_ptr<DaemonProcess> d = DaemonProcess::allocateDaemonProcess(i);
        int v = d->validate();
        if (v < 0 && result > 0) result = v;
    }
    return result;
}

int Master::moveDaemons() {
    if (shuttingDown()) return 1;
    std::vector<int> runnable;
    runnableDaemons(runnable);
    std::vector<std::shared_ptr<DaemonProcess>> stopped;
    int result = 1;
    {
        std::unique_lock<RankedSharedMutex> g(table_mutex_);
        for (int i = 0; i < kSlots; ++i) {
            int v = 1;
            if (slots_[i] && runnable[i]) {
                v = slots_[i]->validate();
                if (v > 0) slots_[i]->reconfigDaemon();
            } else if (slots_[i]) {
                slots_[i]->terminateDaemon();
                stopped.push_back(std::move(slots_[i]));
            } else if (runnable[i]) {
                std::shared_ptr<DaemonProcess> d = DaemonProcess::allocateDaemonProcess(i);
                v = d->validate();
                if (v > 0) {
                    slots_[i] = d;
                    if (!d->startDaemonThread()) this->exit(1);
                }
            }
            if (v < 0 && result > 0) result = v;
        }
    }
    for (auto& d : stopped) d->awaitStop(kStopGraceMs);
    if (result < 0) {
        dprintfx(D_ALWAYS, "Waveqor will be terminated.\n");
        sigShutdown();
    }
    return result;
}

void Master::terminateDaemons() {
    std::vector<std::shared_ptr<DaemonProcess>> stopped;
    {
        std::unique_lock<RankedSharedMutex> g(table_mutex_);
        for (int i = 0; i < kSlots; ++i) {
            if (!slots_[i]) continue;
            slots_[i]->terminateDaemon();
            stopped.push_back(std::move(slots_[i]));
        }
    }
    // One grace period for all of them; a daemon that ignores SIGTERM is
    // killed after it, so the master never waits for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
    for (auto& d : stopped) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        d->awaitStop(left.count() > 0 ? static_cast<int>(left.count()) : 0);
    }
}

void Master::decrementRestartCounts() {
    std::shared_lock<RankedSharedMutex> g(table_mutex_);
    for (auto& d : slots_)
        if (d) d->decrementRestartCount();
}

void Master::startCentralManager() {
    if (shuttingDown()) return;
    std::unique_lock<RankedSharedMutex> g(table_mutex_);
    if (!slots_[CM]) {
        std::shared_ptr<DaemonProcess> d = DaemonProcess::allocateDaemonProcess(CM);
        if (d->validate() < 1) return;
        slots_[CM] = d;
        if (!d->startDaemonThread()) this->exit(1);
    } else if (slots_[CM]->validate() > 0) {
        slots_[CM]->reconfigDaemon();
    }
}

void Master::stopCentralManager() {
    std::shared_ptr<DaemonProcess> d;
    {
        std::unique_lock<RankedSharedMutex> g(table_mutex_);
        d = std::move(slots_[CM]);
        if (d) d->terminateDaemon();
    }
    if (d) d->awaitStop(kStopGraceMs);
}

bool Master::slotPresent(int slot) {
    std::shared_lock<RankedSharedMutex> g(table_mutex_);
    return slot >= 0 && slot < kSlots && slots_[slot] != nullptr;
}

pid_t Master::slotPid(int slot) {
    std::shared_lock<RankedSharedMutex> g(table_mutex_);
    return slot >= 0 && slot < kSlots && slots_[slot] ? slots_[slot]->pid() : -1;
}

void RestartTimer::IntervalAction() {
    dprintfx(D_FULLDEBUG, "Entering RestartTimer::IntervalAction \n");
    master_.decrementRestartCounts();
}

int Master::queueLocalDaemon(int slot, OutboundTransAction* t) {
    const DaemonSpec* spec = daemon_spec(slot == STARTD ? wq::Program::Startd
                                         : slot == CM   ? wq::Program::Negotiator
                                                        : wq::Program::Schedd);
    return MachineQueue::sendTo(machineName().c_str(), daemonPortOn(machineName(), spec->program), t->socketType(), t,
                                myMachine());
}
