// The step starter's process object. One Starter exists per process
// (Starter::theStarter); the start daemon starts it for one job step (-s),
// as a prestarted starter (no -s) or in recovery mode (-r). It runs on one
// thread: the dispatcher serves the Unix-domain listeners, and everything
// that happens elsewhere (signals, the end of a child, a timer) is posted
// to the dispatcher as work (post), so the job manager never runs twice at
// once.
//
// Sockets in the configured communication directory:
//   ".<pid>_startd_sun"    the start daemon's orders (the framework's
//                          command table: no code a step's own process sends)
//   ".<step id>_child_sun" the step's own processes (a table of its own:
//                          start-up failures of this starter's children)
// both created mode 0600: the first for root, the second for the step's
// owner, whose children report there.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/String.h"
#include "fwork/NetProcess.h"
#include "proc/UserCred.h"
#include "records/Step.h"
#include "thread/RankedMutex.h"
#include "thread/Timer.h"

class Job;
class JobMgr;
class OutboundTransAction;

// The protocol level the start daemon passes with -p.
inline constexpr int kStarterProtocol = 111;

// The starter's step class: what the starter decodes is a StarterStep.
class StarterStep : public Step {
public:
    static Step* createStarterStep() { return new StarterStep; }
    // Every step passes while the starter sends its job back to the start
    // daemon (the step it got is complete by definition).
    int verify_content() override;
};

// A timer whose expiry runs `fn` on the dispatcher.
class StarterTimer {
public:
    explicit StarterTimer(std::function<void()> fn);
    ~StarterTimer();
    StarterTimer(const StarterTimer&) = delete;
    StarterTimer& operator=(const StarterTimer&) = delete;
    // Arms (re-arms) the timer for `ms` milliseconds.
    void arm(int ms);
    void cancel();
    bool armed() const { return timer_.armed(); }

private:
    class Fire;
    std::function<void()> fn_;
    std::unique_ptr<Fire> event_;
    Timer timer_;
};

class Starter : public WqSingleNetProcess {
public:
    // transactionResult values.
    enum { kTxOk = 0, kTxFailed = 1, kTxUnixFailed = 2 };

    Starter();
    ~Starter() override;

    static Starter* theStarter;
    // The prefix of the starter's log lines ("<host>.<job>.<step>", the host
    // cut at its first dot); empty until a step arrives.
    static String step_id;
    static const char* stepPrefix() { return step_id.c_str(); }

    // ---- the framework's life ---------------------------------------------
    void initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    void startThreads() override;
    void usage() override;
    [[noreturn]] void exit(int code) override;
    const char* myName() override { return starterName; }
    const char* myDCEName() override { return starterName_DCE; }
    const char* netprocessUnixPath() override;
    void form_logfilename(String& name) override;
    void init_printer(int kind) override;
    void init_userid() override;
    void check_orphan() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigtstp() override;
    void handleSigusr1() override;
    void handleSigusr2() override;
    void handleSigcont() override;

    // ---- the step -------------------------------------------------------------
    // The JobStep handler's job for a prestarted starter.
    void assignJob(Job* job);
    // Builds the step prefix, makes the job manager and starts it.
    int processJob();
    JobMgr* jobMgr() const { return job_mgr_; }
    Job* job() const { return job_; }
    const String& assignedStepId() const { return assigned_step_id_; }
    bool recoveryMode() const { return recovery_mode_ != 0; }
    // JobLimit: types 0, 2, 4 hard, 1, 3, 5 soft.
    void jobLimitExceeded(int type);

    // ---- transactions ---------------------------------------------------------
    // Sends one transaction to the start daemon of this machine, with its
    // retries, before it returns: over the Unix-domain socket, and once
    // that failed for good over the start daemon's stream port. 1 when it
    // failed for good, else 0.
    int enqueueToStartd(OutboundTransAction* t);
    // Sends one transaction to the schedule daemon of the job; the same
    // result.
    int enqueueToSchedd(OutboundTransAction* t);
    int transactionResult = kTxOk;

    // The step listener ("_child_sun"), owned by the step's user. 0, or 1
    // with the reason in `error`.
    int childListenSocket(Step* step, String& error);
    const String& childSocketPath() const { return child_socket_path_; }
    const String& startdSocketPath() const { return startd_socket_path_; }
    // The hand-off listener (".<pid>_pos_sun", mode 0600 for this
    // process's user): the start daemon that launched this starter passes a
    // client's connection there (net/HandOff.h), which goes to the job
    // manager's runSlaveTask. Opened by a job manager whose steps take such
    // connections (a serial step never does). 0, or 1 with the reason in
    // `error`.
    int enableBaseUnixSocket(String& error);
    const String& baseSocketPath() const { return base_listen_.path; }

    // ---- the dispatcher -------------------------------------------------------
    // Runs `work` on the dispatcher thread, after what is running now.
    void post(std::function<void()> work);
    // The configured communication directory ("COMM").
    const String& configuredCommDir() const { return configured_comm_; }
    // The administrator's identity (the account the system's processes
    // run as; root when none is configured).
    uid_t adminUid() const { return admin_uid_; }
    gid_t adminGid() const { return admin_gid_; }
    const String& adminName() const { return admin_name_; }
    const String& adminHome() const { return admin_home_; }
    // Sets real and effective ids to the administrator's (prolog and
    // epilog children). 0, or -1.
    int setWaveQUid();
    // Looks up the administrator's groups if that was not done yet; the
    // parent does it before it forks a child that calls setWaveQUid.
    void loadAdminGroups();
    // The step owner as the start daemon looked it up when it launched
    // this starter; null when none was handed (a prestarted starter, or a
    // starter not launched by root).
    const UserIdentity* handedOwner() const { return handed_owner_known_ ? &handed_owner_ : nullptr; }
    // SIGSEGV, SIGABRT and SIGILL leave a core in the core directory (-C),
    // else in /tmp, with a line in the log.
    void setCoreDumpHandlers();

    // One connection of a listener, served one transaction at a time
    // whenever it is readable, so that a peer that keeps its connection
    // open never holds the dispatcher.
    struct Connection;

private:
    static void work_ready(void* self);
    static void startd_ready(void* self);
    static void child_ready(void* self);
    static void baseUnixSocketReady(void* self);
    // One connection on the hand-off listener; the listener is made again
    // when it failed.
    void startBaseUnixConnection(UnixListenInfo& info);
    // The outcome `rc` (net/HandOff.h) of one hand-off, logged; a passed
    // descriptor goes to the job manager.
    void receiveOpenSocket(int rc, int command, int fd, const String& path);
    static void connection_ready(void* conn);
    void runPosted();
    void acceptOn(UnixListenInfo& info, bool childListener);
    // Serves the next transaction of `c`; false when the connection ends.
    bool serveOne(Connection* c);
    void closeConnection(Connection* c);
    void enableOrphanTimer();
    void reportCommDirError(const String& passed);
    // WAVEQ_ADMIN of the cluster's configuration.
    std::vector<String> administrators() const;
    // The start daemon's listener path for this machine.
    String startdUnixPath() const;
    int sendTo(OutboundTransAction* t, const String& pathOrHost, int port);

    JobMgr* job_mgr_ = nullptr;
    Job* job_ = nullptr;
    String protocol_version_;
    bool protocol_given_ = false;
    String assigned_step_id_;
    String log_file_name_;
    int recovery_mode_ = 0;
    UnixListenInfo child_listen_;
    UnixListenInfo base_listen_;
    String child_socket_path_;
    String startd_socket_path_;
    String configured_comm_;
    bool local_queue_disabled_ = false;
    uid_t admin_uid_ = 0;
    gid_t admin_gid_ = 0;
    String admin_name_;
    String admin_home_;
    std::unique_ptr<StarterTimer> orphan_timer_;
    // The start daemon that launched this starter (the parent at start).
    pid_t launcher_pid_ = 0;
    UserIdentity handed_owner_;
    bool handed_owner_known_ = false;
    std::vector<Connection*> connections_;
    // The step listener's codes (the start daemon's are the framework's).
    std::unique_ptr<CommandTable> step_table_;

    // The lock order test takes this lock directly.
    friend struct StarterLockOrderProbe;
    RankedMutex work_mutex_{"starter work"};
    std::vector<std::function<void()>> work_;
    int work_pipe_[2] = {-1, -1};
};
