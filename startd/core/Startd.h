// The start daemon's process object. One Startd lives from main to the
// process exit; every part of the program reaches it through
// Startd::theStartd.
//
// Life (the framework's daemon life, fwork/NetProcess.h): initialize reads
// the options (-d starts the daemon drained, -v prints the version line)
// and fills the command table; init_params reads the start daemon's own
// settings after the framework's; daemonConfig checks the communication
// directory, prepares the execute and terminated directories and samples
// the machine; the stream, datagram and Unix-domain listeners come from the
// framework's table of daemons and the two socket paths; daemonStartup
// starts the timers, whose first poll reports the machine to the central
// manager. SIGHUP rereads the configuration and forces a report; SIGTERM
// shuts down in order (the central manager is told); SIGINT and SIGQUIT end
// the process at once with status 1.
//
// Several start daemons can share one host: each is the configured machine
// WAVEQ_MACHINE names, binds to that machine's address and keeps its own
// communication and execute directories.
//
// Lock order: the table of named locks (thread/LockRanks.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "base/String.h"
#include "fwork/NetProcess.h"
#include "machine/MachineSampler.h"
#include "records/Status.h"
#include "starters/SpareFiles.h"
#include "starters/StarterTable.h"
#include "thread/IntervalTimer.h"
#include "thread/RankedMutex.h"

class StartdMachine;
class Gee;
class StartdPerfData;
class Startd;
class WqStream;

class Mailer;

namespace startd {
class SwitchAdapter;
// The last `lines` lines of the file at `path` (none when it cannot be read).
std::vector<String> log_tail(const String& path, int lines);

// What a configured job prolog or epilog at `path` leads to: nothing when
// none is configured or the daemon may execute it; otherwise the daemon
// ends while the configuration is read for the first time and drains at a
// later reading. `err` gets the reason (an errno) when it is not fine.
enum class SiteProgramVerdict { Fine, Abort, Drain };
SiteProgramVerdict check_site_program(const String& path, bool firstReading, int* err);

// The administrators' mail (to `to`) about the prolog or epilog of `kind`
// ("job_prolog", "job_epilog") at `path` that `program` on `machine`
// cannot execute: what happened and how to resume.
void compose_site_program_mail(Mailer& mail, const String& to, const char* kind, const String& path,
                               const String& program, const String& machine);
}  // namespace startd

// One of the daemon's four periodic timers; its action is a member of the
// daemon.
class StartdTimer : public IntervalTimer {
public:
    using Action = void (Startd::*)();
    StartdTimer(Startd* d, Action a) : daemon_(d), action_(a) {}
    ~StartdTimer() override { stop(); }
    void IntervalAction() override;

private:
    Startd* daemon_;
    Action action_;
};

class Startd : public WqNetProcess {
public:
    Startd();
    ~Startd() override;

    static Startd* theStartd;

    // ---- framework operations -------------------------------------------
    void initialize(int argc, char** argv) override;
    void set_sigs() override;
    void usage() override;
    const char* myName() override { return startdName; }
    const char* myDCEName() override { return startdName_DCE; }
    const char* myDebugName() override { return "startd_debug"; }
    const char* netprocessUnixPath() override;
    const char* netprocessUnixDgramPath() override;
    int transactionOrigin() override { return 4; }
    void init_params() override;
    void init_execute() override;
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigterm() override;
    void handleSighup() override;
    const char* shutdownName() override { return "void Startd::shutdown()"; }
    // The gang matrices and their cancellations (GangMatrices.cpp): handed
    // to the gang executor when the daemon has one, which it never makes:
    // without one each is refused with a log line and dropped.
    void newGangSchedulingMatrix(GangSchedulingMatrix* matrix) override;
    void cancelGangSchedulingMatrix(long time) override;

    // ---- the daemon life's hooks -------------------------------------------
    void daemonConfig() override;
    void daemonStartup() override;
    void daemonShutdownBegin() override;
    void daemonShutdown() override;
    void daemonReconfig() override;
    // The machine's run policy from the configuration just read, taking
    // over the counts of the one in force.
    void load_run_policy();

    // ---- the command table (CommandTable.cpp) --------------------------------
    void registerCommands();

    // ---- state -------------------------------------------------------------
    StarterTable& starterTable() { return starter_table_; }
    // This machine's record (null before the configuration).
    StartdMachine* machine();
    MachineSampler& sampler() { return *sampler_; }
    // Tests point the sampling at fixture files.
    void setSampler(MachineSampler* s) { sampler_ = s; }
    const String& executeDirectory() const { return execute_dir_; }
    const String& terminatedDirectory() const { return terminated_dir_; }
    // The spare status files of the execute directory (SpareFiles.h).
    startd::SpareFiles& spareFiles() { return spares_; }
    // Sets the Drain flag (-d).
    void drainStartd();
    // Keyboard or mouse activity (XEvent): the idle time restarts and the
    // machine is evaluated again without forcing a report.
    void xEvent();
    // A status file could not be written (ErrorMail.cpp): drain, and mail
    // the administrators once until a resume.
    void handleIOerror(const String& path);
    void ioErrorMail();
    // A resume makes the next error mail again.
    // The job prolog and epilog must be executable: at start-up the daemon
    // ends without them; at a reconfiguration it drains and keeps, for
    // PrologErrorMail, the mail to send once the configuration is free.
    void check_prolog_epilog(const SettingSource& s, bool firstReading);
    // The administrators are told of each prolog or epilog found not
    // executable by the last reading (ErrorMail.cpp).
    void PrologErrorMail();
    void clearErrorsReported() {
        io_error_reported_.store(false);
        swtbl_error_handled_.store(false);
    }

    // ---- switch adapters (SwitchAdapters.cpp) --------------------------------
    // An adapter that fails: it joins the failed adapters (once) and the
    // switch-table error is handled.
    void switchAdapterFailure(const std::shared_ptr<startd::SwitchAdapter>& adapter);
    // An adapter that works again leaves them; with none left (or a null
    // adapter) a daemon drained only by the error resumes when allowed.
    void switchAdapterRecovery(const std::shared_ptr<startd::SwitchAdapter>& adapter);
    // Once until a resume: the mail for the adapter (none for null), the
    // ACTION_ON_SWITCH_TABLE_ERROR program, and the drain when
    // DRAIN_ON_SWITCH_TABLE_ERROR is set.
    void handleSWTBLerror(const std::shared_ptr<startd::SwitchAdapter>& adapter);
    void swtblErrorMail(const startd::SwitchAdapter& adapter);
    // The drain of a switch-table error: it marks the drain as the
    // error's own unless the daemon was drained already.
    void drainOnSwitchTableError();
    void resumeOnAdapterRecovery();
    // Every poll: the failed adapters' windows are restored.
    void restoreWindows();
    // Each reconfiguration: adapters that no longer fail leave the list.
    void reviewWindows();
    std::vector<std::shared_ptr<startd::SwitchAdapter>> badAdapters() const;
    // ACTION_ON_SWITCH_TABLE_ERROR as an argument vector: its words, the
    // first an absolute path; empty when there is none or it is no path.
    static std::vector<String> switchTableActionArgv(const String& action);

    // The state name the machine reports now.
    String machineState();

    // ---- job steps -----------------------------------------------------------
    // The starter program (STARTER) and this machine's core directory.
    String starterPath() const;
    // The starters' log (STARTER_LOG; "" when none) and the size it rotates
    // at (MAX_STARTER_LOG).
    String starterLog() const;
    long long starterLogMax() const;
    String coreDirectory() const;
    int maxStarters();
    // PRESTARTED_STARTERS, at most the machine's starters (1 when negative).
    int prestartedStarters();
    // The stream port of the schedule daemon on `host` (0 when unknown).
    int scheddStreamPort(const String& host) const;
    // True from the start of the orderly end on.
    bool shuttingDownNow() const { return shutting_down_.load(); }

    // ---- CPU speed (Timers.cpp) ------------------------------------------------
    // `value` times this machine's speed `factor` (the largest int when it
    // does not fit); the largest int and negative values stay as they are.
    static int limitsUnFactor(int value, double factor);
    // A CPU time, and a usage's user and system times, scaled so.
    static void cpuscaleTimeval(struct timeval& t, double factor);
    static void cpuscaleRusage(Rusage& usage, double factor);

    // ---- timers and reports (Timers.cpp) -------------------------------------
    // Computes the four periods from the settings and sets the timers.
    void init_wakeup_timers();
    // The context timer's poll: evaluate the machine; report on the first
    // poll after a request and then every POLLS_PER_UPDATE polls.
    void updateContext();
    // The poll's evaluation of the steps against the machine's KILL,
    // VACATE, SUSPEND and CONTINUE expressions.
    void evaluate_steps(StartdMachine* m);
    // The machine with its adapters (SendAllAdapters, 120) to the central manager.
    void send_adapters();
    // The machine context (StartdInfo, 20) to the central manager.
    void update_central_manager();
    // The next poll reports (as if the poll count were 0), and comes now,
    // or, within kReportGapMs of the last report, once that gap is over:
    // the steps that start and end in one moment make one report.
    void requestReport();
    static constexpr int kReportGapMs = 250;
    // 0 when a report asked for at `nowNs` may go now (kReportGapMs have
    // passed since the last one at `lastNs`), else the milliseconds until
    // it may.
    static int reportWaitMs(int64_t nowNs, int64_t lastNs);
    static constexpr int64_t kNeverReported = INT64_MIN / 2;
    // An orphaned daemon (its parent changed: the master that started it
    // is gone) vacates every step and ends.
    void check_orphan() override;
    void acctAction();
    void limitAction();
    void terminatedAction();
    // The central manager `cm` has not answered for `seconds`: beyond the
    // threshold this machine's master is told (CMtimeout), which decides
    // about the alternate central managers.
    void cmRecovery(String cm, int seconds) override;
    // CENTRAL_MANAGER_TIMEOUT heartbeats of CENTRAL_MANAGER_HEARTBEAT_INTERVAL
    // seconds (6 of 300 when unset); tests may set it.
    int cmTimeoutThreshold();
    void setCmTimeoutThreshold(int seconds) { cm_timeout_override_.store(seconds); }

    // The periods now in force (milliseconds) and the polls per update.
    struct Periods {
        int poll_ms = 0;
        int polls_per_update = 24;
        int acct_ms = 0;
        int limit_ms = 0;
        int terminated_ms = 0;
    };
    Periods periods() const;
    // The periods the settings give; `previousPollsPerUpdate` is kept when
    // POLLS_PER_UPDATE is 0. Logged as the daemon logs them.
    static Periods compute_periods(const SettingSource* s, int previousPollsPerUpdate, bool jobAccounting);
    int reportsSent() const { return reports_sent_.load(); }

    // ---- performance data and client hand-offs (DaemonInfo.cpp) ------------
    // A status of `code` was delivered to a schedule daemon: the count of
    // its kind grows (accepted 1, completed 11, removed 13, vacated 15,
    // rejected 12, suspended 5; other codes are not counted).
    void incrJobCount(int code);
    // The performance record now, and written on `s` as the answer to
    // DaemonInfo; false when it cannot be sent.
    void fillPerfData(StartdPerfData& p);
    bool performanceDataRequest(WqStream& s);

private:
    static int job_count_index(int code);
    std::atomic<int> job_counts_[6]{};

    // The communication directory must keep other users out: owned by this
    // process's user or root, and not writable by others unless sticky.
    bool check_comm_directory();
    // The environment the starters inherit (extended_environment).
    void init_environ();

    StarterTable starter_table_;
    startd::SpareFiles spares_;
    MachineSampler* sampler_;
    String unix_path_;
    String unix_dgram_path_;
    String execute_dir_;
    String terminated_dir_;
    bool start_drained_ = false;
    // The process that started the daemon (its master): when the parent
    // changes, the master is gone and nobody would restart the daemon.
    pid_t parent_pid_ = 0;
    // When the process started.
    const long started_at_ = static_cast<long>(::time(nullptr));
    std::atomic<bool> orphaned_{false};

    std::atomic<int> polls_per_update_{24};
    std::atomic<int> poll_count_{0};
    std::atomic<bool> report_requested_{false};
    // When the last report was queued (Clock::now_ns), and the one-shot
    // timer that wakes the poll when a report waits for the gap to end.
    std::atomic<int64_t> last_report_ns_{kNeverReported};
    class ReportWake : public SynchronizationEvent {
    public:
        explicit ReportWake(Startd* d) : daemon_(d) {}
        ~ReportWake() override { timer_.cancel(); }
        void post_ready() override;
        Timer timer_;

    private:
        Startd* daemon_;
    };
    std::unique_ptr<ReportWake> report_wake_;
    // Wakes the poll now, or arms report_wake_ for the end of the gap.
    void wakeForReport();
    // Wakes the poll unless a wake is pending already: the poll that runs
    // next sees every request made until it starts, so the wakes of a burst
    // of requests make one poll, not one each.
    void wakePoll();
    std::atomic<bool> poll_woken_{false};
    std::atomic<bool> io_error_reported_{false};
    // Readings of the configuration, and the prolog or epilog kinds and
    // paths the last one found not executable. Only the thread that reads
    // the configuration (under its lock) and then reconfigures uses them.
    int params_read_ = 0;
    std::vector<std::pair<String, String>> site_program_errors_;
    std::atomic<bool> swtbl_error_handled_{false};
    mutable RankedMutex bad_adapters_mutex_{"startd bad adapters"};
    std::vector<std::shared_ptr<startd::SwitchAdapter>> bad_adapters_;
    std::atomic<bool> shutting_down_{false};
    std::atomic<int> reports_sent_{0};
    std::atomic<int> cm_timeout_override_{-1};
    Periods periods_;
    mutable RankedMutex periods_mutex_{"startd periods"};
    // The gang executor (counted reference); no start-up step attaches one.
    Gee* gee_ = nullptr;
    std::unique_ptr<StartdTimer> context_timer_;
    std::unique_ptr<StartdTimer> acct_timer_;
    std::unique_ptr<StartdTimer> limit_timer_;
    std::unique_ptr<StartdTimer> terminated_timer_;
};
