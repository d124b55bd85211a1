// The start daemon's timers: the context timer polls the machine every
// POLLING_FREQUENCY seconds and reports it to the central manager on the
// first poll after a report was asked for and then every POLLS_PER_UPDATE
// polls; the accounting, limit and terminated-step timers run beside it.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "config/ConfigSnapshot.h"
#include "config/SemaphoreConfig.h"
#include "config/SettingSource.h"
#include "config/WqConfigRecords.h"
#include "core/Startd.h"
#include "log/Debug.h"
#include "machine/PollPolicy.h"
#include "machine/StartdMachine.h"
#include "net/TransactionCodes.h"
#include "orders/StartdReports.h"
#include "starters/ExecuteDir.h"
#include "starters/StarterLogs.h"
#include "thread/Clock.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

// CMtimeout (66) to this machine's master: the central manager named in it
// stopped answering. Resent until delivered.
class CMtimeoutOutboundTransaction : public OutboundTransAction {
public:
    explicit CMtimeoutOutboundTransaction(String cm) : OutboundTransAction(wq::TC_CMtimeout, WQ_STREAM_SOCKET) {
        body_.central_manager = std::move(cm);
    }
    void do_command() override {
        WqStream* s = stream();
        if (!s || !wq::encode_body(*s, body_)) {
            dprintfx(D_ALWAYS, "CMtimeout: Cannot send the time-out of central manager %s to the master.\n",
                     body_.central_manager.c_str());
            setStatus(0);
        }
    }

private:
    wq::CMtimeoutBody body_;
};

// How long a final status waits in the terminated directory before it is
// sent again, and how often the directory is looked at.
constexpr int kTerminatedRecheckSeconds = 3600;

}  // namespace

Startd::Periods Startd::compute_periods(const SettingSource* s, int previousPollsPerUpdate, bool jobAccounting) {
    Periods p;
    const int poll = s ? s->getInt(wq::setting::POLLING_FREQUENCY) : 5;
    if (poll <= 0) {
        // The keyword is spelt in these two lines as the system has always
        // logged it; scripts grep for them.
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "POLLING_FEQUENCY", poll);
        p.poll_ms = 5000;
    } else {
        p.poll_ms = poll * 1000;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", p.poll_ms / 1000);

    const int ppu = s ? s->getInt(wq::setting::POLLS_PER_UPDATE) : 24;
    if (ppu > 0) {
        p.polls_per_update = ppu;
    } else {
        dprintfx(D_ALWAYS, "Invalid \"POLLS_PER_UPDATE\". Using default.\n");
        p.polls_per_update = previousPollsPerUpdate > 0 ? previousPollsPerUpdate : 24;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", p.polls_per_update);

    const int acct = s ? s->getInt(wq::setting::JOB_ACCT_Q_POLICY) : 300;
    int acct_ms = acct * 1000;
    if (acct <= 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_ACCT_Q_POLICY", acct);
        acct_ms = 300000;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_ACCT_Q_POLICY", acct_ms / 1000);
    p.acct_ms = jobAccounting ? acct_ms : 0;

    const int limit = s ? s->getInt(wq::setting::JOB_LIMIT_POLICY) : 0;
    long long limit_ms = static_cast<long long>(limit) * 1000;
    if (limit <= 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_LIMIT_POLICY", limit);
        limit_ms = static_cast<long long>(p.poll_ms) * p.polls_per_update;
    }
    dprintfx(D_ALWAYS, "Set %s to %lld\n", "JOB_LIMIT_POLICY", limit_ms / 1000);
    // The limit check also runs at each accounting period, accounting or not.
    p.limit_ms = static_cast<int>(std::min<long long>(limit_ms, acct_ms));
    p.terminated_ms = kTerminatedRecheckSeconds * 1000;
    return p;
}

Startd::Periods Startd::periods() const {
    std::lock_guard<RankedMutex> g(periods_mutex_);
    return periods_;
}

int Startd::limitsUnFactor(int value, double factor) {
    if (value == INT_MAX || value < 0) return value;
    const double x = factor * value;
    return x > static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(x);
}

void Startd::cpuscaleTimeval(struct timeval& t, double factor) {
    t.tv_sec = limitsUnFactor(static_cast<int>(t.tv_sec), factor);
    t.tv_usec = limitsUnFactor(static_cast<int>(t.tv_usec), factor);
    if (t.tv_usec > 1000000) {
        t.tv_usec -= 1000000;
        t.tv_sec += 1;
    }
}

void Startd::cpuscaleRusage(Rusage& usage, double factor) {
    cpuscaleTimeval(usage.usage.ru_utime, factor);
    cpuscaleTimeval(usage.usage.ru_stime, factor);
}

void Startd::init_wakeup_timers() {
    if (shutting_down_.load()) return;
    const SettingSource* s = machineSettings();
    bool accounting = false;
    if (s)
        for (const String& w : s->getList(wq::setting::ACCT))
            if (w == "A_ON") accounting = true;
    Periods p = compute_periods(s, polls_per_update_.load(), accounting);
    polls_per_update_.store(p.polls_per_update);
    {
        std::lock_guard<RankedMutex> g(periods_mutex_);
        periods_ = p;
    }
    if (shutting_down_.load()) return;
    context_timer_->update_interval(p.poll_ms);
    acct_timer_->update_interval(p.acct_ms);
    limit_timer_->update_interval(p.limit_ms);
    terminated_timer_->update_interval(p.terminated_ms);
}

void Startd::send_adapters() {
    StartdMachine* m = machine();
    if (!m) return;
    auto* t = new SendAllAdaptersOutboundTransaction(m);
    if (!t->encoded()) {
        delete t;
        return;
    }
    if (!queueCollector(t))
        dprintfx(D_ALWAYS, "%s: Cannot queue the adapter list for the central manager.\n", myName());
}

void Startd::check_orphan() {
    if (shutting_down_.load() || !foreground() || parent_pid_ <= 1) return;
    // A daemon whose master went away ends: nobody would restart it. The
    // orphan goes to init or to a subreaper, so any change of parent tells.
    if (::getppid() == parent_pid_ || orphaned_.exchange(true)) return;
    dprintfx(D_ALWAYS, "%s has been orphaned! startd will shutdown.\n", myName());
    // Its steps go back to the queue to run elsewhere or after a restart.
    starter_table_.vacateAll();
    requestShutdown(0);
}

void Startd::daemonStartup() {
    // The settings read here must outlive a reread that a SIGHUP may start
    // as soon as the listeners serve: the configuration is held shared.
    SemaphoreConfig::global().pr();
    struct Held {
        ~Held() { SemaphoreConfig::global().v(); }
    } held;
    parent_pid_ = ::getppid();
    // Steps whose starters outlived the last daemon are taken back first.
    starter_table_.setProcRoot(sampler().root());
    starter_table_.startReconstruct(execute_dir_, terminated_dir_);
    starter_table_.startPrestartersThread();
    // The adapters go ahead of the first machine context.
    send_adapters();
    init_wakeup_timers();
    // The first poll reports at once.
    requestReport();
    // What earlier daemons left, once the rest is under way: the logs of
    // starters that ended while no start daemon ran, and the directories
    // of steps that ended before this daemon started (one made since
    // belongs to a step that has just arrived).
    if (const int merged = startd::merge_ended_starter_logs(starterLog(), starterLogMax()))
        dprintfx(D_ALWAYS, "%s: The logs of %d ended starters are merged into %s.\n", myName(), merged,
                 starterLog().c_str());
    startd::remove_stray_step_directories(execute_dir_, started_at_);
}

void Startd::requestReport() {
    // A flag, not the poll count, which only the timer's thread writes: a
    // request during a poll must not be overwritten by that poll's count.
    report_requested_.store(true);
    wakeForReport();
}

int Startd::reportWaitMs(int64_t nowNs, int64_t lastNs) {
    const int64_t left = lastNs + static_cast<int64_t>(kReportGapMs) * 1'000'000 - nowNs;
    if (left <= 0) return 0;
    // Rounded up: a wake a little early would find the gap not yet over.
    return static_cast<int>((left + 999'999) / 1'000'000);
}

void Startd::wakeForReport() {
    if (shutting_down_.load()) return;
    const int wait_ms = reportWaitMs(Clock::now_ns(), last_report_ns_.load());
    if (wait_ms == 0) {
        wakePoll();
        return;
    }
    // The report waits for the gap to end; the requests meanwhile join it.
    if (!report_wake_->timer_.armed()) report_wake_->timer_.enable(wait_ms, report_wake_.get());
}

void Startd::ReportWake::post_ready() {
    if (!daemon_->shutting_down_.load()) daemon_->wakePoll();
}

void Startd::wakePoll() {
    if (!poll_woken_.exchange(true)) context_timer_->wakeup();
}

void Startd::xEvent() {
    if (StartdMachine* m = machine()) m->keyboardEvent(static_cast<int>(time(nullptr)));
    if (!shutting_down_.load()) wakePoll();
}

void Startd::updateContext() {
    // Before anything is read: a request from now on wakes another poll.
    poll_woken_.store(false);
    if (shutting_down_.load()) return;
    check_orphan();
    if (shutting_down_.load()) return;
    StartdMachine* m = machine();
    if (!m) return;
    RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
    const bool start_changed =
        m->evaluateLoad(sampler(), execute_dir_, machineSettings(), cluster ? cluster->macros() : nullptr);
    evaluate_steps(m);
    restoreWindows();
    // A change of the run policy, the state or the configuration since the
    // last report is reported now; other figures wait for the interval.
    const bool changed = start_changed || m->urgentChanges();
    int count = poll_count_.load();
    // A flush's vacate orders wait for the report of the flushed machine,
    // which does not wait for the gap.
    const bool flushing = starter_table_.flushPending();
    if (report_requested_.exchange(false) || changed || flushing) {
        // Asked for or urgent: reported now, unless the last report is so
        // recent that this one waits for the end of the gap.
        if (flushing || reportWaitMs(Clock::now_ns(), last_report_ns_.load()) == 0) {
            count = 0;
        } else {
            report_requested_.store(true);
            wakeForReport();
        }
    }
    if (count == 0) {
        last_report_ns_.store(Clock::now_ns());
        update_central_manager();
    }
    if (flushing) starter_table_.vacateFlushed();
    if (++count >= polls_per_update_.load()) count = 0;
    poll_count_.store(count);
}

void Startd::evaluate_steps(StartdMachine* m) {
    if (starter_table_.stepCount() == 0) return;
    RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
    const startd::PollPolicy policy(machineSettings(), cluster ? cluster->macros() : nullptr);
    String failed;
    if (starter_table_.evaluate_situation(m, policy, static_cast<int>(::time(nullptr)), failed)) return;
    // The machine's policy cannot be carried out: the daemon ends rather
    // than run steps against it.
    dprintfx(D_ALWAYS, "Can't evaluate machine boolean \"%s\"\n", failed.c_str());
    requestShutdown(1);
}

void Startd::update_central_manager() {
    StartdMachine* m = machine();
    if (!m) return;
    m->memoryRealVirtual(sampler());
    // The custom metric program runs before the machine lock is taken.
    const SettingSource* settings = machineSettings();
    const String metric_command = settings ? settings->getString(wq::setting::CUSTOM_METRIC_COMMAND) : String();
    const int metric = metric_command.empty() ? -1 : StartdMachine::forkCustomMetric(metric_command);
    m->evaluateConfig(starter_table_, metric, starter_table_.activeJobKeys());
    m->displayChangebits();
    auto* t = new SendContextOutboundTransaction(m);
    if (!t->encoded()) {
        delete t;
        return;
    }
    // Logged before it is queued: the queue's thread may send it at once.
    m->readLock("void Startd::update_central_manager()");
    const String state = m->startd_state();
    const double load = m->load_average();
    const long long free_mb = m->free_real_memory();
    m->unlock("void Startd::update_central_manager()");
    dprintfx(D_ALWAYS, "%s: Machine context of %s queued for the central manager: state %s, load %.2f, %lld MB free.\n",
             myName(), m->name().c_str(), state.c_str(), load, free_mb);
    if (!queueCollector(t)) {
        dprintfx(D_ALWAYS, "%s: Cannot queue the machine context for the central manager.\n", myName());
        return;
    }
    reports_sent_.fetch_add(1);
}

void Startd::acctAction() {
    starter_table_.calc_job_usage(true);
}

void Startd::limitAction() {
    starter_table_.calc_job_usage(false);
}

// The final statuses that wait in the terminated directory for their
// schedule daemons longer than an hour go out again; what does not belong
// there goes.
void Startd::terminatedAction() {
    if (shutting_down_.load() || terminated_dir_.empty()) return;
    const int resent =
        starter_table_.check_terminated(terminated_dir_, static_cast<long>(::time(nullptr)), kTerminatedRecheckSeconds);
    dprintfx(D_STARTD, "%s: Terminated-step check: %d final statuses sent again.\n", myName(), resent);
}

int Startd::cmTimeoutThreshold() {
    const int set = cm_timeout_override_.load();
    if (set >= 0) return set;
    std::shared_ptr<const ConfigSnapshot> config = theConfig();
    long long beat = config ? config->cluster().getInt(wq::setting::CENTRAL_MANAGER_HEARTBEAT_INTERVAL) : 300;
    long long count = config ? config->cluster().getInt(wq::setting::CENTRAL_MANAGER_TIMEOUT) : 6;
    if (beat <= 0) beat = 300;
    if (count <= 0) count = 6;
    const long long t = beat * count;
    return t > INT_MAX ? INT_MAX : static_cast<int>(t);
}

void Startd::cmRecovery(String cm, int seconds) {
    if (seconds <= cmTimeoutThreshold()) return;
    dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cm.c_str(), seconds);
    if (!machine() || !queueStreamMaster(new CMtimeoutOutboundTransaction(std::move(cm))))
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", machineName().c_str());
}
