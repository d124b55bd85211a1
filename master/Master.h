// Waveq_master: the supervisor that runs as root on every machine. It checks
// the configuration, starts the local daemons (central manager, schedule
// daemon, start daemon, keyboard daemon) each from a thread of its own,
// restarts one that dies within RESTARTS_PER_HOUR and mails the
// administrators, keeps exactly one central manager running among the
// configured central-manager list by heartbeats and failover, carries out
// the administrators' control commands on the local daemons, hands out the
// active schedule daemons and watches the file systems its daemons write to.
//
// The master lives on the framework's daemon life (fwork/NetProcess.h):
// init_params reads and checks its settings (at start and at every reread),
// daemonConfig runs the start-up checks once, daemonStartup starts the
// daemons once the listeners serve, daemonShutdownBegin stops them, and
// daemonReconfig reconciles the daemon table with the new configuration.
//
// Locks, in the order they are taken when nested: "Configuration" (the
// framework's), the failover state (failover_mutex_), the daemon table
// (table_mutex_, shared for walks that only read slots), a daemon's own
// lock, the active schedule daemon list. No lock is held while a daemon is
// waited for or a transaction is sent.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/String.h"
#include "fwork/NetProcess.h"
#include "thread/IntervalTimer.h"
#include "thread/RankedMutex.h"

class DaemonProcess;
class CtlParms;
class FileSystemIntervalTimer;
class OutboundTransAction;
class WqMachine;

class Master;

// The accounting switches of the master (Master::acct_flags_).
inline constexpr unsigned kJobAccounting = 0x1u;
inline constexpr unsigned kReservationAccounting = 0x8u;

// Lowers every daemon's restart count by one each period.
class RestartTimer : public IntervalTimer {
public:
    explicit RestartTimer(Master& m) : master_(m) {}
    ~RestartTimer() override { stop(); }
    void IntervalAction() override;

private:
    Master& master_;
};

// The failover timer: a stand-by alternate checks for heartbeats, an
// active master sends them.
class CMRTimer : public IntervalTimer {
public:
    explicit CMRTimer(Master& m) : master_(m) {}
    ~CMRTimer() override { stop(); }
    void IntervalAction() override;
    // Set by the timer's action and by the failover sections.
    std::atomic<long> lastSent{0};
    std::atomic<long> lastCheck{0};

private:
    Master& master_;
};

// Asks the central manager for the active schedule daemons, with a period
// that doubles up to ten minutes.
class ScheddHostTimer : public IntervalTimer {
public:
    explicit ScheddHostTimer(Master& m) : master_(m) {}
    ~ScheddHostTimer() override { stop(); }
    void IntervalAction() override;

private:
    Master& master_;
};

class Master : public WqNetProcess {
public:
    // The daemon table's slots.
    enum daemon_index { CM = 0, SCHEDD = 1, STARTD = 2, KBDD = 3, GSMONITOR = 4, kSlots = 5 };
    // The central-manager roles of this machine.
    enum { CM_NONE = 0, CM_STANDBY = 1, CM_ACTIVE = 2 };
    enum { ROLE_PRIMARY = 0x01, ROLE_ALTERNATE = 0x80 };
    // How long a daemon told to stop (SIGTERM) may take before it is killed.
    static constexpr int kStopGraceMs = 15 * 1000;

    explicit Master(int mode);
    ~Master() override;
    static Master* theMaster;

    // ---- the framework's operations ---------------------------------------
    int main(int argc, char** argv) override;
    void initialize(int argc, char** argv) override;
    void init_params() override;
    void init_printer(int kind) override;
    void usage() override;
    const char* myName() override { return masterName; }
    const char* myDCEName() override { return masterName_DCE; }
    int transactionOrigin() override { return 9; }
    void handleSighup() override;
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigterm() override;
    void daemonConfig() override;
    void daemonStartup() override;
    void daemonShutdownBegin() override;
    void daemonReconfig() override;
    const char* shutdownName() override { return "void Master::shutdown()"; }

    // ---- life (Master.cpp) ---------------------------------------------
    // The orderly end of the master and its daemons; returns at once. A
    // program that runs the handlers in memory stands in for it.
    virtual void sigShutdown();
    bool shuttingDown() const { return shutdownRequested(); }
    void shutdownCmd();
    // Executes the master again with -r after stopping the daemons.
    void restart_master();
    // Replaces this process with `prog` (execv); returns only when that
    // failed. A program that runs the handlers in memory stands in for it.
    virtual void execMaster(const String& prog, char* const* argv);
    void reconfigCmd();
    void stopTimers();
    // 1 when a TCP port of this machine's address is in use.
    int daemon_running(int port);
    // Options.
    bool noDaemons() const { return opt_n_ > 0; }
    int drainFlag() const { return opt_d_; }
    const String& binDirectory() const { return bin_dir_; }
    int restartsPerHour() const { return restarts_per_hour_.load(); }
    const String& masterLog() const { return master_log_; }

    // ---- the daemon table (DaemonProcess.cpp) --------------------------
    void runnableDaemons(std::vector<int>& runnable);
    int validateRunnableDaemons(std::vector<int>& runnable);
    int moveDaemons();
    void terminateDaemons();
    void decrementRestartCounts();
    void startCentralManager();
    void stopCentralManager();
    // Whether the slot holds a daemon (under the table lock, shared).
    bool slotPresent(int slot);
    // The pid of the slot's running child (-1 when none), for tests and logs.
    pid_t slotPid(int slot);
    // Queues a transaction to this machine's central manager, schedule
    // daemon or start daemon (by slot).
    int queueLocalDaemon(int slot, OutboundTransAction* t);

    // ---- mails (AdminMail.cpp) -----------------------------------------
    void obituary(int status, const String& name, const String& logfile);
    void mail_exceeded_restarts_per_hour(const char* name);
    void mail_to_admin(const String& subject, const String& text, int lines);
    // The administrators' addresses ("" when no mail can go).
    String adminRecipients();

    // ---- failover (Failover.cpp) ---------------------------------------
    void cmr_init();
    void check_on_cm(long now);
    void enter_CM_state();
    void exit_CM_state(int index);
    void updateCMRentry(int index);
    void cm_heartbeat(const String& sender);
    void cm_notify(const String& name);
    void cm_retiring(const String& sender);
    void cm_request(const String& sender);
    void cm_timeout(const String& name);
    void send_heartbeats();
    void send_CM_requests();
    void sendCMnotifications();
    void sendLocalCMnotifications();
    void changeLastKnownCM(const String& name);
    // The index of `name` in the central-manager list, -1 when not there.
    int cmrIndex(const String& name);
    int cmState() const { return cm_state_.load(); }
    String currentCM();
    int heartbeatInterval() const { return heartbeat_.load(); }
    int cmTimeout() const { return cm_timeout_.load(); }

    // ---- control (MasterCommands.cpp) ----------------------------------
    void sendDrainCommand(int kind);
    void sendResumeCommand(int kind);
    void sendDrainClassCommand(int kind, CtlParms* parms);
    void sendResumeClassCommand(int kind, CtlParms* parms);
    void sendFlushCommand();
    void sendSuspendCommand();
    void sendAcctEventCommand(CtlParms* parms);
    int enableLogs(int on);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    // Forwards a protocol reset to this machine's central manager, start
    // daemon and schedule daemon, in that order, to those the table holds.
    void reset_protocol(const String& machine, int version);
    // The save-log mail switch: 1 until the administrators were told.
    std::atomic<int> saveLogSwitch{1};

    // ---- active schedule daemons (MasterCommands.cpp) ------------------
    void setActiveSchedds(std::vector<WqMachine*>& machines);
    std::vector<String> getActivePublicSchedds();
    std::vector<String> getActiveSchedds();
    ScheddHostTimer& scheddHostTimer() { return schedd_timer_; }

    // ---- file systems (FileSystemMonitor.cpp) --------------------------
    void start_fs_monitor();

    // Registers the inbound transactions (CommandTable.cpp).
    void registerCommands();

private:
    friend class CMRTimer;
    void readMasterParams();
    // The start-up checks before the daemons start: validation, ports in
    // use, the banner, START_DAEMONS, the waiting parent released.
    void startupChecks();
    // The communication directory must be usable by every user; otherwise
    // the administrators are told and the master ends with 1.
    void checkCommDirectory();
    void printVersions();
    void releaseParent();
    void run_waveqrc();
    void give_startup_errors(const char* name);
    // Ends the master (status 1) with the reason on standard error and in
    // its log when the administration file has no stanza for its machine.
    void refuseUnconfiguredMachine();
    // The daemon of this machine that listens on the stream port of
    // `program`, when an ended master left it (LeftDaemons.h): stopped, so
    // that this master starts its own. Configured by `keyword` ("SCHEDD").
    void stopLeftDaemon(wq::Program program, const char* keyword, const char* name);
    // Who holds TCP `port` of this machine: empty when it is this
    // machine's daemon configured by `keyword` (it runs already), else the
    // processes the table shows ("pid 123 (uid 1001, /usr/bin/nc)").
    String portHolder(int port, const char* keyword);
    static void shutdownRestartBody(void* self);

    // Options.
    int opt_V_ = 0;
    int opt_t_ = 0;
    int opt_n_ = 0;
    int opt_r_ = 0;
    int opt_d_ = 0;
    bool quiet_ = false;
    bool background_ = true;
    // The pipe the waiting parent reads (-1 when no parent waits).
    int parent_fd_ = -1;
    bool startup_errors_given_ = false;

    // Settings (written under "Configuration" for writing).
    String master_program_;
    String master_log_;
    String bin_dir_;
    std::atomic<int> restarts_per_hour_{12};
    std::atomic<int> publish_obituaries_{1};
    std::atomic<int> obituary_lines_{25};
    std::atomic<int> heartbeat_{300};
    std::atomic<int> cm_timeout_{1800};
    int failover_interval_ = 0;
    std::atomic<int> reconfig_count_{0};

    // The lock order test takes these locks directly.
    friend struct MasterLockOrderProbe;
    // The daemon table.
    RankedSharedMutex table_mutex_{"master daemon table"};
    std::shared_ptr<DaemonProcess> slots_[kSlots];

    // Failover state.
    RankedMutex failover_mutex_{"master failover"};
    struct CmrEntry {
        String name;
        long heartbeat = 0;
        int alive = 1;
    };
    std::vector<CmrEntry> cmr_list_;
    int own_index_ = 0;
    int current_index_ = 0;
    String current_cm_;
    std::atomic<int> cm_state_{CM_NONE};
    long state_time_ = 0;
    int role_bits_ = 0;
    int primary_ = 0;

    // The active schedule daemons.
    RankedSharedMutex schedd_list_mutex_{"master schedd list"};
    RankedMutex rotation_mutex_{"master schedd rotation"};
    std::vector<WqMachine*> active_schedds_;
    int rotation_ = -1;

    RestartTimer restart_timer_{*this};
    CMRTimer cmr_timer_{*this};
    ScheddHostTimer schedd_timer_{*this};
    FileSystemIntervalTimer* fs_timer_ = nullptr;

    // The log state that enableLogs turns off and on.
    std::atomic<int> logs_on_{1};
    // Log saving (on until the monitor of a full file system turns it off)
    // and the accounting switches (bit 0 jobs, bit 3 reservations; from ACCT
    // at each reading of the configuration): what the file-system monitor
    // watches depends on them.
    std::atomic<int> savelogs_on_{1};
    std::atomic<unsigned> acct_flags_{0};
};
