// The schedule daemon's process object. One KxDaemon lives from main to
// the process exit; every handler reaches it through theKxDaemon.
//
// Start-up and the end are the framework's daemon life (fwork/NetProcess.h):
// this class fills its hooks. daemonConfig opens the spool's reservation and
// job stores and reads them into the trees (before the banner);
// daemonStartup asks the central manager to reset its view of this daemon
// (the stream and status listeners serve by then); daemonShutdownBegin sends
// the shutdown notice; daemonShutdown empties the trees and closes the
// stores and history files.
//
// Lock order: the table of named locks (thread/LockRanks.h).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/String.h"
#include "base/UiList.h"
#include "config/SettingKeys.h"
#include "fwork/NetProcess.h"
#include "net/Listener.h"
#include "records/Step.h"
#include "store/HistoryFile.h"
#include "store/JobQueue.h"
#include "thread/RankedMutex.h"
#include "thread/Semaphore.h"

class Job;
class Machine;
class WqMachine;
class Reservation;
class ScheddStep;
class OutboundTransAction;
class MachineQueue;

class KxDaemon : public WqNetProcess {
public:
    // How long shutdown waits for the shutdown notice to be sent before it
    // goes on without it (a central manager that accepts and then stalls
    // must not keep the daemon alive).
    static constexpr std::chrono::milliseconds kShutdownNoticeWait{30000};
    KxDaemon();
    ~KxDaemon() override;

    static KxDaemon* theKxDaemon;

    // ---- framework operations -------------------------------------------
    void initialize(int argc, char** argv) override;
    void set_sigs() override;
    const char* myName() override;
    const char* myDebugName() override { return "schedd_debug"; }
    void init_params() override;
    void init_spool() override;
    const char* myDCEName() override;
    int switchTableIndex() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    const char* shutdownName() override;

    // ---- the daemon life's hooks -------------------------------------------
    void daemonConfig() override;
    void daemonStartup() override;
    void daemonShutdownBegin() override;
    void daemonShutdown() override;

    // ---- the daemon's own ------------------------------------------------
    // Queues the reset request (code 22) to the central manager.
    void resetCM();
    // Queues this daemon's machine record (code 19) to the central manager
    // that runs now; logged when there is no record or no destination.
    void updateCentralManager();
    // Copies the drain state and the step counts into this daemon's own
    // machine record (MachineRecord.cpp).
    void updateWqMachine();
    // The master's notice of a new central manager (code 67): a machine the
    // configuration names central manager (primary or alternate) becomes
    // the one whose orders are obeyed, and is sent the machine record; any
    // other name is refused with a log line and changes nothing.
    bool takeNewCentralManager(const String& name);

    // Open (creating when absent) the two stores in the spool directory.
    // Empty on success, else the error text.
    String createReservationQueue();
    String createJobQueue();

    int statusPort();
    const String& spoolDirectory() const { return spoolDir; }
    // Whether a failed write (its errno `err`) came from a full spool: the
    // error says so, or the spool's file system has no block left.
    bool spoolOutOfSpace(int err) const;
    // Paces queue `q` by the setting `delay` (the first pause after a
    // failure, in milliseconds, doubling up to kMaxRetryPauseMs) when the
    // configuration sets it; the queue keeps its own pause otherwise.
    static constexpr int kMaxRetryPauseMs = 60000;
    static void paceQueue(MachineQueue* q, const SettingKey<SettingType::Int>& delay);
    // For tests: the spool directory the stores are opened in.
    void setSpoolDirectory(const String& dir) { spoolDir = dir; }
    JobQueue* jobQueueStore() const { return jobQueue.get(); }
    ReservationQueue* reservationQueueStore() const { return reservationQueue.get(); }
    const String& jobQueueFile() const { return jobQueuePath; }
    const String& reservationQueueFile() const { return reservationQueuePath; }
    int isShuttingDown() const { return shutdownRequested() ? 1 : 0; }

    // ==== records, trees, step queues, requeue and counts ==================
    // (ScheddJob.h, ScheddStep.h, ScheddMachine.h; ScheddTrees.cpp,
    // JobInsertion.cpp, StepRequeue.cpp)
    // Makes every job the library decodes a KxJob and every machine record a
    // ScheddMachine; called by the constructor.
    static void installAllocators();
    // Machine::_allocFcn of this process: an empty ScheddMachine.
    static WqMachine* allocateMachine();

    // -- the trees (ScheddTrees.cpp; their members in ScheddRecords.h) --
    // The tree locks are held only inside these operations; their rank is
    // in the table of named locks (thread/LockRanks.h).
    Semaphore globalScheddTreeLock{1, 0, "globalScheddTreeLock"};
    Semaphore globalScheddReservationTreeLock{1, 0, "globalScheddReservationTreeLock"};
    // Guards the step and performance counters below.
    Semaphore count_lock{1, 0, "count_lock"};
    // The job, step and reservation trees (see ScheddRecords.h).
    struct ScheddTrees;
    ScheddTrees& trees() { return *treesHolder; }
    // Compare functions of the trees: element first, key (a String*) second.
    static int ss_compare(void* element, void* key);
    static int sj_compare(void* element, void* key);

    // Lookups hand the caller one reference (rel_stepRef / rel_ref it);
    // null when absent.
    class ScheddStep* findStep(const String& id, const char* caller);
    class ScheddStep* findStep(Step* s, const char* caller);
    // The step's record, made and filed when absent; no reference for the
    // caller.
    class ScheddStep* getStep(Step* s, const char* caller);
    class ScheddJob* findJob(String& id);
    class ScheddJob* getJob(class KxJob* job);
    // Out of both trees; the record lives on while others hold references.
    // A job that was never filed is deleted.
    void deleteJob(Job* job);
    // The job without a reference; null when absent.
    Job* fetchJob(String& id);
    void displayScheddJobTree(const char* caller);
    void displayScheddStepTree(const char* caller);
    // Appends the messages of machine `machine`'s status to the step's
    // message text.
    void setStepMessages(class ScheddStep* ss, int machine);
    // The tree bodies; called with globalScheddTreeLock held.
    virtual class ScheddStep* doFindStep(const String& id, const char* caller);
    virtual class ScheddStep* doFindStep(Step* s, const char* caller);
    virtual class ScheddStep* doGetStep(Step* s, const char* caller);
    virtual class ScheddJob* doFindJob(String& id);
    virtual void doDeleteJob(Job* job);
    virtual class ScheddJob* doGetJob(class KxJob* job);

    // -- insertion, termination and counts (JobInsertion.cpp) --
    // 0: the job and all its steps filed, queued and counted. 1: a null job,
    // a job already known, or a job two of whose steps share an identifier
    // (or one already known): logged, nothing inserted.
    int insertJob(class KxJob* job, int startUp);
    // The new record, or null (logged) when the step is known already.
    class ScheddStep* insertStep(Step* step, int startUp);
    // A step new in state 5, 6 or 7: its machines in status 6 or 7 move to
    // 4, all tasks started.
    void syncNewStep(class ScheddStep* ss);
    // History record (accounting on), out of the job queue store, out of
    // the trees. The store's result (negative on failure).
    int terminateJob(Job* job);
    // Counts a step into the counters of its state; under count_lock.
    void setStepCounts(Step* step);

    // Step counters (13) and performance counters (5); only under
    // count_lock.
    int runningSteps = 0;
    int startingSteps = 0;
    int pendingSteps = 0;
    int idleSteps = 0;
    int unexpandedSteps = 0;
    int heldSteps = 0;
    int removedSteps = 0;
    int removePendingSteps = 0;
    int completedSteps = 0;
    int notRunSteps = 0;
    int preemptPendingSteps = 0;
    int preemptedSteps = 0;
    int resumePendingSteps = 0;
    int submittedSteps = 0;
    int completedReports = 0;
    int removedReports = 0;
    int vacatedReports = 0;
    int rejectedReports = 0;
    // A copy of every counter taken under a shared hold of count_lock.
    struct StepCounters {
        int running, starting, pending, idle, unexpanded, held, removed, removePending, completed, notRun,
            preemptPending, preempted, resumePending;
        int submitted, completedReports, removedReports, vacatedReports, rejectedReports;
    };
    StepCounters stepCounters();
    // The steps still in the queue, as the machine record reports them:
    // every step that has not ended (a held step once, under its state);
    // completed, removed and not-run steps are out.
    static int queuedSteps(const StepCounters& c);
    // The counter of a step state (null for a state that is not counted);
    // the caller holds count_lock.
    int* stateCounter(int state);
    // Whether a step in `state` with the step flags `flags` counts as held:
    // a user, system or move hold, as the central manager last set them.
    static bool countsAsHeld(int state, unsigned flags);

    // -- step requeue and the job termination thread (StepRequeue.cpp) --
    // Every state change of a step: out of the counts of its old state, the
    // new state recorded, filed under it. Called with the step's
    // "ScheddStep lock" held.
    void requeueStep(class ScheddStep* step, int newState);
    // Replaces the step's flag word, refiling the step around the change.
    void requeueStepFlags(class ScheddStep* step, int flags);
    // Counts and files the step under its current state; the last ended
    // step of a job starts the job termination thread.
    void enqueueStep(class ScheddStep* step);
    // Takes the step out of the counters of its current state.
    void dequeueStep(class ScheddStep* step);
    // The thread number, 0 when a thread an earlier termination left
    // waiting took the job, or a negative value when no thread started (the
    // job then stays).
    int startStepsTerminatedThread(class ScheddJob* job);
    static void stepsTerminatedThread(void* job);
    // Termination threads waiting for the next job.
    static int waitingTerminationThreads();
    // Spool files cleared, then the job terminated, under the "ScheddJob
    // lock".
    void stepsHaveTerminated(class ScheddJob* job);
    // ==== end records ========================================================

    // ==== job arrival, spool files, command table ============================
    // (SpoolFiles.cpp, JobArrival.cpp, ArrivalTransactions.h, CommandTable.cpp)
    // Fills the framework's command table with this daemon's handlers and who
    // may send each code (CommandTable.cpp).
    void registerCommands();
    // -- answers (ScheddTransUtil.cpp) --
    // Writes `ack` as one int and ends the record (flushed). Non-zero on
    // success; a failed write is returned without ending the record.
    static int send_ack(WqStream& s, int ack);
    // The end-of-list marker (an integer element of value 9), then the end
    // of record (flushed). The end-of-record result, 0 when routing failed.
    static int sendEndingInteger(WqStream& s);
    // -- arrival (JobArrival.cpp) --
    // The whole JobArrived conversation on `s` (codes 34 and 138): the job,
    // its files, the two acknowledgements, then JobNew to the central
    // manager. Everything is answered on the stream and logged.
    void jobArrivedFromSubmit(WqStream& s);
    // The same; 1 when the conversation ended where the submitter expects
    // it (the connection can carry a further transaction), 0 when it broke
    // off in the middle.
    int jobArrivedConversation(WqStream& s);
    // A stored job whose delegated credentials were not obtained: its steps
    // go on user hold, stored, and the owner (and, the first time, the
    // administrators) are mailed.
    void putJobOnUserHold(Job* job);
    // An API-submitted job that cannot go on: every step Not Run (13),
    // told to the API, not to the central manager.
    void dontRun(Job* job, String& reason);
    // GetJobid: the next job number, remembered as handed out to the user
    // `uid` (-1: to whoever claims it; -1 as result without a job queue).
    // A job of this cluster must carry such a number, once.
    int handOutJobNumber(long uid = -1);
    // Takes `number` off the handed-out list: true when it was on it and
    // was handed out to `uid` (or to anyone).
    bool claimJobNumber(int number, long uid = -1);
    // The host name GetJobid answers and a job of this daemon carries.
    String scheddHostName();
    // The owner rule and the number rule for a job arriving on `s`: 0, or
    // -1 with the reason. Sets the job queue key to the job number.
    int validateArrivingJob(Job* job, WqStream& s, String& why);
    // What a new job's steps claim of their progress is the submitter's
    // word: each starts Idle (Unexpanded stays), on no machine, with no
    // dispatch, start or completion; a user hold stays, a system hold goes.
    void prepareArrivingSteps(Job* job);
    // -- jobs between clusters (Multicluster*.cpp) --
    // Sends an arrived job whose cluster list names another cluster to an
    // inbound schedule daemon of it. 0: queued (the transfer then owns the
    // job's end here); else the reason in `why`, nothing queued.
    // kNoInboundSchedd: the target cluster has no inbound schedule daemon
    // to try, and the submitting command has been told so (result -4).
    // A job that asks for the cluster metric goes to the metric thread
    // first (0: it took the job). A schedule daemon that is no outbound
    // one for the target hands the job to one that is (ForwardRemoteJob).
    static constexpr int kNoInboundSchedd = 3;
    int sendRemoteJob(ScheddJob* sj, const String& command, String& why);
    // Where a job whose target is decided goes: straight to the target
    // cluster when this is an outbound schedule daemon for it, else to one
    // of this cluster's that is. 0 queued, else the reason in `why`.
    int routeRemoteJob(ScheddJob* sj, const String& command, String& why);
    int forwardRemoteJob(ScheddJob* sj, const String& target, const String& command, String& why);
    // The cluster metric (CLUSTER_METRIC) chooses a job's cluster on a
    // thread of its own, which then sends the job there or removes it:
    // 0 the thread took the job; 3 with the submitter's text in `message`.
    int processClusterMetric(ScheddJob* sj, String& message);
    // 0 the thread runs (it holds a reference of its own), 1 not.
    int invokeClusterMetric(ScheddJob* sj);
    static void metricThread(void* scheddJob);
    void metricProcess(ScheddJob* sj);
    // A remote job's executables and job command file, each in a record of
    // its own, into the spool under the job's key, made durable. 1, or 0
    // (nothing of them left).
    int receiveRemoteJobFiles(WqStream& s, Job* job);
    // A remote job taken whole: this cluster's class and group include and
    // exclude lists applied, stored, reported to the central manager and
    // counted. 0, or -1 (logged, `message` says why; the job is out of the
    // trees and its spool files removed; the caller's ScheddJob lock and
    // reference have been released).
    int processRemoteJob(ScheddJob* sj, String& message);
    // One include/exclude result for the submitting command: 1 and 3 refuse
    // (the job goes, the lock and the caller's reference are released), 2
    // allows with a text for the user, 0 says nothing.
    void processReturn(Job* job, int result, ScheddJob* sj, const String& message);
    // Tells the command that submitted a job for another cluster what
    // became of it (SubmitReturn.cpp): return kind `returnType`, data kind
    // `dataType` (1 the outcome, 0 information), command code `cmd`,
    // result `rc` (negative: a failure), text `text`. Nothing when the job
    // names no waiting command. 1 when the delivery was started.
    int sendSubmitReturnData(Job* job, int returnType, int dataType, int cmd, int rc, const String& text);
    // -- moving jobs to another cluster (MoveJob.cpp, MoveJobEnd.cpp) --
    // What became of the move of job `jobId` of this daemon: rc 0, cluster
    // `answeredBy` took it (the steps left here are cancelled and the owner
    // mailed); else the job is released here. Only a job being moved is
    // touched, and only when `answeredBy` is the cluster it was moved to.
    // 1 when it acted.
    int endMove(const String& jobId, int rc, const String& answeredBy);
    // The transfer of a moved job ended (status 0: taken by the target's
    // gateway): the answer goes to the job's holder as RemoveMovedJob.
    void moveTransferEnded(ScheddJob* sj, int status);
    // For the relay of return data: an answer about a moved job (cmd 143,
    // flags 1) from a gateway of `fromCluster` (the peer's proven cluster,
    // "" when none) goes to the schedule daemon of this cluster that holds
    // the job. 1 when queued.
    int moveAnswered(const class ReturnData& rd, const String& fromCluster);
    // Queues RemoveMovedJob (144) to `holder`, a schedule daemon of this
    // cluster. 1 when queued.
    int queueRemoveMovedJob(const String& holder, const String& jobId, int rc, const String& answeredBy);
    // A move that did not happen: the job no longer reads as being moved
    // (the central manager's new flags take the steps' marks off).
    void forgetMove(ScheddJob* sj);
    // A moved job arriving here: each step gets its flags from before the
    // move.
    static void restoreMovedFlags(Job* job);
    // Mails `user` (at `host` when not empty) about job `jobId`: here when
    // `cluster` is empty or this cluster, else in `cluster` (RemoteMail.h).
    void sendRemoteMail(const String& user, const String& host, const String& subject, const String& text,
                        const String& cluster, const String& jobId = String());
    // A mail for a user of another cluster was given up: this cluster's
    // administrators (WAVEQ_ADMIN) are told, with its subject and text.
    void sendLocalMailAdmin(const String& cluster, const String& user, const String& host, const String& subject,
                            const String& text);
    // -- spool files (SpoolFiles.cpp) --
    // "<spool>/job%06d.ickpt.<index>" and the file to receive it into,
    // opened for writing (null when it cannot be): one without a name, a
    // spare (SpoolReuse.h, `tempName` its name) or the ".tmp" name.
    FileDesc* initReceiveSubmitExecutable(int key, int index, String& tempName, String& finalName);
    // "<spool>/job%06d.jcf" and the file to receive it into as above (its
    // name in `tempName` when given).
    FileDesc* initReceiveSubmitUsersJCF(int key, String& name, String* tempName = nullptr);
    // One executable per step of the job, the first in the current record,
    // each further one in the next. 1 when all arrived; 0 (nothing of them
    // left in the spool) otherwise, and for a job without steps.
    int receiveSubmitExecutables(WqStream& s, Job* job);
    // Prepares the receive of one file of a submission into the spool: at
    // most MAX_TRANSFER_FILE_SIZE bytes, and no more than the spool has free.
    void boundSpoolFile(class NetFile& file) const;
    // The job command file from the current record; 1, or 0 (removed).
    int receiveSubmitUsersJCF(WqStream& s, Job* job);
    // Flushes the spool directory, which makes renames in it durable. 1, or
    // 0 (logged). (An arrival's receptions rename each file once written
    // and leave the flushes to flushArrivedFiles.)
    int syncSpoolDirectory();
    // Removes the job's checkpoint files, executables and job command file,
    // each step's under its executable lock; then its copied cluster files.
    void clearSpoolDirectory(Job* job);
    // Start-up: removes every ".tmp" spool file (a reception a crash cut
    // short) and every spool file of a job queue key not in `keys` (a job
    // that never reached the store); each removal logged. The count removed.
    int sweepSpoolDirectory(const std::set<int>& keys);
    // ==== end arrival ========================================================

    // ==== start-up rebuild, history, reports, recovery =======================
    // (KxDaemon.cpp, Startup.cpp, History.cpp, Reports.cpp)
    // -- numbers (Startup.cpp) --
    // A job number the job queue never handed out (durable before it is
    // returned), or -1 without a job queue.
    int createCluster();
    // The same for reservation numbers and the reservation queue.
    int createRid();
    // -- rebuild at start-up (Startup.cpp) --
    // Every stored reservation into the reservation tree.
    void readReservationQueue();
    // Every stored job into the job and step trees, each step re-established
    // in its stored state, then requeueAllSteps.
    void readJobQueue();
    // Scan callback: appends the job to the start-up job list.
    static int jobFromSpool(Job* job);
    // Inserts one stored job (insertJob with startUp 1) and re-establishes
    // its steps.
    void doScanQueueJob(Job* job);
    // Scan callback: files one stored reservation. Always 0.
    static int scanQueueReservation(Reservation* r);
    // Thread body: applies a stored machine status of a step; `step` is a
    // ScheddStep* whose reference the starter took, `machine` its Machine*.
    static void startJobStatusCommand(void* step, void* machine);
    // Requeues every step of the step tree in its current state.
    void requeueAllSteps();
    // A stored step that was under way (Pending to Resume Pending), or one
    // a start order found not Idle: see NodeRestart.cpp. Called with the
    // step's lock held.
    void verifyJobStatus(ScheddStep* ss);
    // A stored Completed or Removed step with machines: the start daemons
    // are to remove its files (logged until that order exists).
    void removeStartdFiles(ScheddStep* ss);
    // crash: a stored Idle step that was started once is reported back to
    // Idle again (Startup.cpp). Called with the step's lock held.
    void retellBackToIdle(ScheddStep* ss);
    // Reservations in the reservation tree.
    int reservationCount();
    // Stored machine statuses not yet applied: the step state machine
    // installs these (null: none is pending / nothing is applied). One
    // "startJobStatusCommand" thread runs applyStoredStatus per pending
    // machine, under the step's lock.
    static bool (*storedStatusPending)(ScheddStep* ss, int machine);
    static void (*applyStoredStatus)(Machine* machine, ScheddStep* ss);
    // -- history files (History.cpp) --
    // Appends the job to the job history file when job accounting is on and
    // the file exists; a failure is told to the administrators once.
    void appendJobHistory(Job* job);
    // hist: the same, written once across crashes (JobHistoryFile::
    // appendOnce, the mark kept in the job queue); leaveQueue runs after the
    // record is in the file, before a read-out may empty it. 1 when the
    // record is in the file (leaveQueue ran); 0 when no job history is kept
    // (leaveQueue did not run); -1 when the record could not be written
    // (leaveQueue did not run: the job waits for its record, see
    // awaitHistory).
    int appendJobHistory(Job* job, const std::function<void()>& leaveQueue);
    // A job whose history record could not be written stays in the trees
    // and the job queue; the history retry timer terminates it again every
    // HistoryFile::kRetrySeconds (a restart does so from the store).
    void awaitHistory(const String& jobId);
    // The timer's pass over the waiting jobs.
    void retryHistoryRecords();
    // The jobs waiting for their history records (tests, log lines).
    std::vector<std::string> jobsAwaitingHistory();
    // True the first time a job's append fails (its FAILED line is logged
    // then, not at every retry).
    bool firstHistoryFailure(const HistoryFile::Failure& f);
    // The reservation history counterpart (the reservation removal calls it).
    void appendReservationHistory(Reservation* r);
    // Accounting flags word: bit 0 (HistoryFile::JOB_ACCOUNTING) jobs, bit 3
    // (RESERVATION_ACCOUNTING) reservations. Set from ACCT at every
    // parameter read; switched by the accounting control commands.
    unsigned accountingFlags() const { return acctFlags.load(); }
    void setAccountingBits(unsigned bits) { acctFlags.fetch_or(bits); }
    void clearAccountingBits(unsigned bits) { acctFlags.fetch_and(~bits); }
    // The history objects (null when that kind of accounting was off at the
    // last parameter read) and the configured paths.
    JobHistoryFile* jobHistory() const { return jobHistoryFile.get(); }
    ReservationHistoryFile* reservationHistory() const { return reservationHistoryFile.get(); }
    const String& jobHistoryPath() const { return historyPath; }
    const String& reservationHistoryPath() const { return reservationHistoryPathName; }
    // Rebuilds the two history objects from ACCT (A_ON: jobs, A_RES:
    // reservations), HISTORY, RESERVATION_HISTORY and HISTORY_PERMISSION;
    // init_params calls it. close_history destroys both (shutdown).
    void init_history();
    void close_history();
    // What init_history does with the values it read (also for tests).
    void setHistory(unsigned flags, const String& jobPath, const String& reservationPath, int mode);
    // The permission the history files get at every open.
    int historyMode() const { return histMode.load(); }
    // "rw-rw----" or octal digits ("660"); empty: 0660; -1 when the text is
    // neither.
    static int parseHistoryPermission(const String& text);
    // Mails the administrators (WAVEQ_ADMIN) about a failed append: for a
    // reservation at each failure (its accounting is off after it); for
    // jobs once until a record can be written again.
    void reportHistoryFailure(const HistoryFile::Failure& f);
    // -- SSL between clusters (ClusterSsl.cpp) --
    // At every parameter read: on a gateway of a cluster whose stanza asks
    // for SSL, sets up the SSL security object (or re-reads its keys when
    // there is one). A failed set-up switches multicluster work off for
    // this process and mails the administrators.
    void init_ssl();
    // The mail to the administrators after a failed SSL set-up; `why` is
    // the reason the key check gave.
    void sendSslFailureMail(const String& why);
    // Starts the SSL listener on the local cluster's secure_schedd_port when
    // the SSL security object exists; 0, or -1 when none was started.
    int startSslConnectionThread();
    InetListenInfo sslListener;
    // -- site programs between clusters (ClusterExits.cpp); the callers
    // have checked the sender first --
    // Runs the cluster user mapper (CLUSTER_USER_MAPPER) as the
    // administrator for `user` of cluster `cluster`: its exit code, or -1
    // when it could not be run; `mapped` and `message` as it answered.
    int userMapperProcess(String& user, String& cluster, String& mapped, String& message);
    // Runs this machine's query command with -s for the jobs and steps of
    // `stepList` (blank-separated), as the administrator, for a query of
    // another cluster: 0 when it ran (its standard output, then its
    // standard error, in `output`), 1 when it could not start, -1 when it is
    // missing or not executable, 2 for a word that names no job or step;
    // `output` then says why.
    int wqqsProcess(String& stepList, String& cluster, String& output);
    // Applies a mapping result to the job's credential: none on success
    // (the job then has the mapped user's credential, or the one it was
    // submitted with), else the error text for the submitter (the caller
    // owns it). With no mapper configured the job keeps its submitting
    // credential.
    String* mapUserCredential(ScheddJob* job, int rc, String mapped, String message);
    // Checks every step's account with ACCT_VALIDATION when ACCT holds
    // A_VALIDATE: 0 valid (or not asked), 1 with the last failure's text.
    int checkAccountValidation(Job* job, String& text);
    int acctValidationProcess(const char* command, const char* program, const char* user, const char* group,
                              const char* account, const char* accountList, String& text);
    // -- reports (Reports.cpp) --
    // A step's new state for the central manager: 1 StartingJob (114),
    // 3 JobStarted (9), 8 JobCompleted (10), 9 JobRejected (11), 10
    // JobRemoved (8), 11 JobVacated (12), 13 JobNotRun (65), 20 PreemptedJob
    // (98). Any other state: logged, nothing sent.
    void tellCM(ScheddStep* step, int state);
    // Completion with its code; only for state 8.
    void tellCM(ScheddStep* step, int state, int completionCode);
    // Rejection naming the rejecting machine (may be empty); only state 9.
    void tellCM(ScheddStep* step, int state, String& reason);
    // Running, with the previous state (22 Resume Pending gives ResumedJob,
    // 99; else JobStarted, 9); only state 3. tellCMRunning is the same under
    // a name that cannot be mistaken for the completion form.
    void tellCM(ScheddStep* step, Step::State state, Step::State previous);
    void tellCMRunning(ScheddStep* step, int state, int previous);
    // Counts, logs and queues a report to the central manager.
    void doTellCM(OutboundTransAction* report, ScheddStep* step, int state);
    // The step's state to the submitting API process of an interactive job.
    void tellAPI(ScheddStep* step);
    // The step to the interactive-session service of the submitting host.
    void tellISS(ScheddStep* step);
    // Answers a checkpoint client still waiting when the step ended.
    void tellCkptAPI(ScheddStep* step);
    // Reports sent per final state (performance counters).
    int reportsSent(int state);
    // -- drain state --
    // 0 normal, 1 drained, 2 draining, 3 flushed, 4 flushing.
    int getDrainState() const { return drainStateValue.load(); }
    void setDrainState(int s) { drainStateValue.store(s); }
    // -- central-manager recovery (KxDaemon.cpp) --
    // Above the central-manager time-out, tells the local master (code 66).
    void cmRecovery(String cm, int seconds) override;
    // The time-out threshold in seconds cmRecovery compares with.
    int cmTimeoutThreshold();
    // Central-manager time-out seen by the framework's queues, for tests.
    void setCmTimeoutThreshold(int seconds) { cmTimeoutOverride = seconds; }
    // ==== end start-up =======================================================

    // ==== the start order (JobStartTransactions.cpp) =========================
    // The route flag of the central manager's start order: central manager
    // (3) to schedule daemon (2), code 3.
    static constexpr unsigned kJobStartRouteFlag = 0x32000003;
    // The whole JobStart conversation on `s` (the central manager's order):
    // 1 when it ended where the central manager expects, 0 when the order
    // could not be read (no answer is written then).
    int jobStartCommand(WqStream& s);
    // Moves the Idle step to Pending on its first `count` machines and
    // stores it: 1; a step that is not Idle is verified, one whose machine
    // is not in its list rejected: -1. A NO_ALLOCATE step: 1, unchanged.
    // Called with the step's lock held.
    int markStepPending(ScheddStep* ss, int count);
    // Why the machine assignment of a start order cannot be used (empty:
    // it can): no machine for a step that needs some (any but a NO_ALLOCATE
    // step or one of an interactive job), or a machine that is not
    // configured.
    String machineListProblem(Step* order, bool interactive);
    // The order's machine assignment and dispatch time become the step's.
    static void takeMachineAssignment(Step* own, Step* order);
    // A parallel step's task instances, each with the machine it runs on:
    // made anew from the nodes' machines at every start.
    static void nameTaskInstances(Step* s);
    // Queues `t` to the start daemon of `m` (its STARTD_STREAM_PORT); 1 when
    // queued, else 0 (logged; `t` is released).
    int queueStartd(OutboundTransAction* t, WqMachine* m);
    // For tests: replaces the start daemons' queues.
    int (*startdQueueOverride)(OutboundTransAction* t, WqMachine* m) = nullptr;
    // ==== end the start order ================================================

    // ==== the step's life: state machine, reject/hold/vacate/remove,
    // completion, mail, tracker, purge, central-manager orders ==============
    // (StateMachine.cpp, StepEnd.cpp, Purge.cpp, UserMail.cpp, Tracker.cpp,
    // CmOrders.cpp, MachineFailure.cpp, StatusUpdateTransaction.cpp)
    //
    // Every operation here that changes a step runs with the step's
    // "ScheddStep lock" held exclusively by its caller (a listener thread
    // with a report or an order, a forced-action thread). Lock order of the
    // racing orders: a step's "ScheddStep lock" before count_lock and before
    // any machine's step-queue lock; a thread that holds a machine's
    // step-queue lock never waits for a "ScheddStep lock" (the purge of a
    // machine walks a snapshot of its queued steps, each with a reference).
    enum MailId {
        MAIL_NONRESTARTABLE = 0,
        MAIL_COMPLETION = 1,
        MAIL_NOT_RUNNABLE = 2,
        MAIL_MAX_REJECTS = 3,
        MAIL_RUNNING = 4,
    };
    // -- the state machine (StateMachine.cpp) --
    // Applies the status the step holds for `m` (its status record was just
    // updated) through updateJobStatus; a machine not in the step's list is
    // logged and nothing is applied.
    void jobStatusCommand(WqMachine* m, ScheddStep* ss);
    // Machine `index` of the step now has `status`: the handler of the
    // step's current state reacts. Returns 1.
    int updateJobStatus(ScheddStep* ss, int status, int index);
    void handleIdle(ScheddStep* ss, int status);
    void handlePending(ScheddStep* ss, int status, int index);
    void handleStarting(ScheddStep* ss, int status, int index);
    void handleRunning(ScheddStep* ss, int status, int index);
    void handleCompletePending(ScheddStep* ss, int status, int index);
    void handleRejectPending(ScheddStep* ss, int status, int index);
    void handleRemovePending(ScheddStep* ss, int status, int index);
    void handleVacatePending(ScheddStep* ss, int status, int index);
    void handlePreempted(ScheddStep* ss, int status, int index);
    void handlePreemptPending(ScheddStep* ss, int status, int index);
    void handleResumePending(ScheddStep* ss, int status, int index);
    void switchToStarting(ScheddStep* ss, int status, int index);
    // A step whose machines are all ready becomes Starting (a parallel step
    // is ordered to execute on its first machine).
    void tryToEnqueue(ScheddStep* ss);
    void markStepRunning(ScheddStep* ss);
    void handleCompletion(ScheddStep* ss);
    void switchToPreempted(ScheddStep* ss);
    void resumeStep(ScheddStep* ss);
    // Writes the step to the job queue store, with the size line at
    // D_FULLDEBUG naming `caller`. The store's result. Flush::Later for
    // what no peer is told of after the write and what the start daemons
    // tell again (the step's way to Starting and Running).
    int storeStep(ScheddStep* ss, const char* caller, JobQueue::Flush flush = JobQueue::Flush::Now);
    // -- reject, hold, vacate, remove, completion (StepEnd.cpp) --
    void rejectStep(ScheddStep* ss, int machine);
    void vacateStep(ScheddStep* ss);
    void removeStep(ScheddStep* ss);
    void doJobRemoveCommand(ScheddStep* ss);
    // The central manager purged the step while this daemon was away
    // (Resync.cpp): it is removed as a cancelled step is, its end reported
    // to nobody and mailed to nobody, as both were told already. The step
    // lock is held.
    void endPurgedStep(ScheddStep* ss);
    void completeNonRestartableJob(ScheddStep* ss, MailId kind);
    // Hold requests to the central manager (type 0 user, 1 system).
    void holdStep(ScheddStep* ss, int type);
    void holdJob(const String& jobId, int type);
    void sendHoldCmd(class WqHoldParms* parms, int type);
    // A vacate order (bounded retries) to every machine of the step; for
    // the purge of a machine.
    static void queueVacateOrder(ScheddStep* ss);
    // Records the step's end in `final` (8 Completed, 10 Removed, 13 Not
    // Run): stored, mailed, reported, filed, its machines told to remove its
    // files. Each step ends once: a second call for a step already in that
    // final state is logged and does nothing.
    void completeStep(ScheddStep* ss, int final);
    // Writes the step to the job queue as if in `state`; its state in memory
    // stays.
    void storeCompleteStepStatus(Step* s, int state);
    // Appends the step's checkpoint file to "ckpt_file_list" (checkpointable
    // steps, checkpoint cleanup on); a name with a newline is refused.
    void recordCkptFileName(Step* s);
    // The reject limit: MAX_JOB_REJECT (negative: none), the action at it
    // (ACTION_ON_MAX_REJECT: 0 cancel, else hold) and the hold kind then
    // (0 user, else system).
    int maxJobRejects();
    int actionOnMaxReject();
    int rejectHoldType() const { return rejectHoldKind; }
    void setRejectHoldType(int t) { rejectHoldKind = t; }
    // -- purge and forced transitions (Purge.cpp) --
    void purgeReject(ScheddStep* ss, int machine);
    void purgeRemove(ScheddStep* ss, int machine);
    void purgeIdle(ScheddStep* ss, int machine);
    void purgeComplete(ScheddStep* ss, int machine);
    void forceReject(ScheddStep* ss, WqMachine* machine, const String& reason);
    void forceRemove(ScheddStep* ss, int machine);
    void forceRemoveByMachine(ScheddStep* ss, WqMachine* machine);
    void forceIdle(ScheddStep* ss, int machine);
    // Threads of the step's life that reach this object (forced actions,
    // tracker runs): counted with the job terminations, so that the
    // destructor waits for them.
    void lifeThreadStarted() { terminationThreads.fetch_add(1); }
    void lifeThreadEnded() { terminationThreads.fetch_sub(1); }
    int lifeThreadCount() const { return terminationThreads.load(); }
    // Control purge (71) of one machine: its queued orders cancelled, the
    // steps it holds vacated everywhere.
    void purgeCommand(const char* machineName);
    // -- mail and tracker (UserMail.cpp, Tracker.cpp) --
    void notifyUser(ScheddStep* ss, MailId kind, int state);
    void sendMail(ScheddStep* ss, MailId kind, int state);
    void mailCompleteNonrestartable(ScheddStep* ss, class Mailer& m);
    void mailJobCompletion(ScheddStep* ss, class Mailer& m);
    void mailJobNotRunnable(ScheddStep* ss, class Mailer& m);
    void mailJobMaxRejects(ScheddStep* ss, class Mailer& m, int state);
    void mailFormatTime(class Mailer& m, const char* label, int seconds);
    // Runs the step's tracker program on a thread of its own.
    void invokeTracker(ScheddStep* ss, int state);
    static void trackerThread(void* request);
    // Runs it to its end on this thread, as the job's owner, never through a
    // shell, with a clean environment.
    void trackerProcess(ScheddStep* ss, int state);
    // -- orders from the central manager (CmOrders.cpp) --
    void jobFlagsCommand(WqStream& s);
    void jobPrioCommand(WqStream& s);
    void jobRemoveCommand(WqStream& s);
    void jobNotrunCommand(WqStream& s);
    // The removed report (code 8) for a step this daemon does not hold;
    // once per step in kRemovedRetellNs (the report itself is resent until
    // answered), however often the central manager names the step.
    void tellCMRemoved(const String& stepId);
    static constexpr int64_t kRemovedRetellNs = 60LL * 1'000'000'000;
    static constexpr size_t kMaxRemovedTold = 65536;
    // -- orders to start daemons used by the step's life: stand-ins until
    // straffic (LifeOrders.cpp). Each queues one order for machine `index`
    // of the step; 1 when queued. --
    int sendStartdVacate(ScheddStep* ss, int index, int bounded);
    int sendStartdRemove(ScheddStep* ss, int index);
    int sendRmStartdFiles(ScheddStep* ss, int index);
    int sendInitiateExec(ScheddStep* ss);
    int sendCompleteJob(ScheddStep* ss, int index);
    // ==== end the step's life ===============================================

    // ==== control, timers, dumps and start verification =====================
    // -- start verification (NodeRestart.cpp) --
    // The start daemon of machine `machine` of the step answered that it
    // does not know the step: repaired by the step's state.
    void noVerification(ScheddStep* ss, int machine);
    // The start order sent again to that machine, on a thread of its own.
    void nodeReStartCommand(ScheddStep* ss, int machine);
    static void nodeReStartThread(void* step, void* machine);
    // Queues VerifyJob (55) for machine `index` of the step; 1 when queued.
    int queueVerifyJob(ScheddStep* ss, int index);
    // -- drain, flush and resume (DrainFlush.cpp) --
    // No step Pending, Starting, Running or Remove Pending.
    bool scheddIsIdle();
    void drainCommand();
    void flushCommand();
    void resumeCommand();
    // Draining (2) becomes drained (1) once the daemon is idle; the state
    // machine calls it after every status update it applies.
    void checkDrained();
    // -- interval timers (Timers.cpp) --
    // Made at start-up (daemonStartup), stopped and freed at shutdown.
    void startTimers();
    void stopTimers();
    // Periods from SCHEDD_INTERVAL; the compression timer back to 12 hours
    // with threshold 50. At start-up and after every reread.
    void init_wakeup_timers();
    // The machine record goes to the central manager at once.
    void wakeContextTimer();
    // After every reread: the tree dumps written (when asked), the timers
    // re-armed.
    void daemonReconfig() override;
    // -- checkpoint cleanup (CkptCleanup.cpp) --
    // "<spool>/ckpt_file_list".
    std::string ckptListPath();
    // Appends a checkpoint file's base name to the list: 0, or -1 (logged)
    // for an empty name, one holding a newline, or a failed write.
    int recordCkptFile(const String& name);
    // The temporary list's names appended to the list again.
    void copyList(const std::string& list, const std::string& temporary);
    // One pass: the list to the cleanup program and its leftovers back.
    void ckptCleanupPass();
    // -- tree dump files (TreeDumps.cpp) --
    // With print_btree_info_schedd true (any case): the tree written to
    // `name` in the daemon's LOG directory through a new file of mode 0600
    // created exclusively; an empty tree leaves the file as it is.
    void print_Reservation(const char* name);
    void print_Step(const char* name);
    // `name` in the LOG directory (empty without one).
    std::string dumpPath(const char* name);
    // ==== end control ========================================================

    // ==== start-daemon and starter traffic, reports, queries =================
    // (StartdOrders.cpp, StarterRequests.cpp, StartdReports.cpp,
    // PreemptResume.cpp, ModifyJob.cpp, JobQueries.cpp, InfoRequests.cpp,
    // CompleteJob.cpp, ApiNotices.cpp)
    // (The forced transitions, the purges and the vacate of a step that the
    // orders hand back are the step's life's, above.)
    // -- what a start daemon or starter asks about a step --
    // The step when `sender` is one of its machines (the caller releases
    // the reference); null otherwise, with the refusal logged (`code`
    // names the request). `unknown` tells that no such step exists here.
    ScheddStep* findStepOfMachine(WqStream& s, const String& id, Machine* sender, int code, const char* caller,
                                  bool* unknown = nullptr);
    // Whether a step identifier from the network names a step this daemon
    // could hold: its host and numbers, nothing that could walk out of a
    // directory when a file name is built from it.
    static bool plausibleStepId(const String& id);
    // The spool file of the step's executable.
    String executablePath(ScheddStep* step);
    // A new dispatch of the step on machine i: its usage there starts
    // from nothing (the pending transition calls it per machine).
    void initDispatchUsage(ScheddStep* step, int machineIndex);
    // The step's usage totals as the log shows them: user and system time
    // of the job and of the starters, the job's largest resident size.
    static String usageText(Step& s);
    // The stream port of the start daemon on `m` as configured (its
    // machine stanza, else the cluster's); 0 when none is.
    int startdStreamPort(WqMachine* m);
    // -- preempt and resume orders of the central manager (PreemptResume.cpp) --
    void jobPreemptCommand(WqStream& s);
    void jobResumeCommand(WqStream& s);
    // The step to Preempt Pending (preempt) or Resume Pending, stored, and
    // the order queued to each of its machines.
    void moveForPreemption(const String& id, bool preempt, const String& preempting);
    // -- information requests (InfoRequests.cpp) --
    // Whether the uid the connection of `t` authenticated is one of the
    // configured administrators (WAVEQ_ADMIN).
    bool requesterIsAdministrator(class InboundTransAction& t);
    // 0 when the job exists with that submission time, -1 otherwise.
    int jobCheckCommand(String& jobId, long submitted);
    // -- job queries (JobQueries.cpp) --
    // What one pass of a query collects: every job, the jobs an owner,
    // class or reservation filter selects, or, for an identifier query, the
    // named jobs (whole) and then the jobs of the named steps.
    enum class QueryPass { Filtered, JobIds, StepIds };
    // The jobs the pass selects, each with a reference, collected under the
    // tree lock; the step filter of `t` filled for a filtered query.
    void collectJobs(class QueryInboundTransaction* t, std::vector<class ScheddJob*>& out, QueryPass pass);
    // The jobs (their references dropped), each with the steps `t` lets
    // through; a job that cannot be written is logged and the next still tried.
    void writeQueryJobs(WqStream& s, class QueryInboundTransaction* t, std::vector<class ScheddJob*>& jobs);
    // The ending integer and the end of the record.
    void endQueryAnswer(WqStream& s);
    // A one-pass answer: the jobs, then its end.
    void writeQueryAnswer(WqStream& s, class QueryInboundTransaction* t, std::vector<class ScheddJob*>& jobs);
    // -- modify requests (ModifyJob.cpp) --
    // Applies every change of `p` to each named step and stores it.
    void jobModifyCommand(class WqModifyParms* p);
    // -- notices to interactive submitters and waiting checkpoint commands
    // (ApiNotices.cpp; tellAPI, tellISS and tellCkptAPI send them) --
    // Queues `t` to the job's submitting host at its API port: 1, or 0
    // (`t` released) when the host is no known machine or the job has no
    // port.
    int queueApiNotice(OutboundTransAction* t, Job* job);
    // The same to `host` at `port` (a waiting checkpoint command).
    int queueApiNotice(OutboundTransAction* t, const String& host, int port);
    // For tests: replaces the submitters' queues.
    int (*apiQueueOverride)(OutboundTransAction* t, WqMachine* m) = nullptr;
    // -- completion of an interactive job on request (CompleteJob.cpp) --
    // 0 when the job's steps are being completed, -1 otherwise.
    int completeJobCommand(String& jobId, long submitted);
    // -- performance data (InfoRequests.cpp) --
    // Fills the record: step counts, report counts, transaction counts of
    // every known machine.
    void fillPerfData(class ScheddPerfData& p);
    // ==== end traffic ========================================================

    // ==== resynchronisation with the central manager =========================
    // (Resync.cpp) Every job this daemon holds, written on `s` as the answer
    // to SendAllJobs (25); the number of jobs written.
    int sendAllJobs(WqStream& s);
    // Holds (from SendAllJobs) or releases (at EnableNegotiatorQueue, 118)
    // the queue of transactions to the central manager that runs now.
    void holdCentralManagerQueue(bool hold);
    // A central manager this daemon leaves (a failover, a return) may have
    // died between 25 and 118: its queue is released, not left held.
    void releaseFormerCentralManagerQueue(const String& former);
    // The queue to the central manager `host` (empty: the one that runs
    // now), with a reference for the caller; null without one.
    class MachineQueue* centralManagerQueue(const String& host = String());
    // ==== end resynchronisation ==============================================

    // ==== reports and mail off the listener threads ======================
    // (SerialLanes.h) The start daemons' status and usage reports, once
    // answered, are applied on the report lanes, keyed by step: one step's
    // reports in their order, different steps' at once. The owners' mail
    // goes to the mail lanes. Both run on the caller's thread until
    // startLanes (daemonStartup) and again after stopLanes (shutdown, which
    // first runs what is queued).
    class SerialLanes& reportLanes();
    class SerialLanes& mailLanes();
    void startLanes();
    void stopLanes();
    // Around a report applied on a report lane, with the step's lock held:
    // the step's way to Starting and Running (storeStepGathered) only marks
    // the step meanwhile, and the end stores it when the lane holds no
    // further report of the step (that one stores it). Every other store
    // of the step is written at once, as before.
    void beginReportWork(ScheddStep* ss);
    void endReportWork(ScheddStep* ss);
    int storeStepGathered(ScheddStep* ss, const char* caller);
    static constexpr int kReportThreads = 8;
    static constexpr int kMailThreads = 4;
    static class SerialLanes* makeLanes(const char* name);
    static void dropLanes(class SerialLanes* l);
    std::unique_ptr<class SerialLanes, void (*)(class SerialLanes*)> reportLanesHolder{makeLanes("Report lanes"),
                                                                                       &dropLanes};
    std::unique_ptr<class SerialLanes, void (*)(class SerialLanes*)> mailLanesHolder{makeLanes("Mail lanes"),
                                                                                     &dropLanes};
    // ==== end reports and mail ============================================

private:
    String spoolDir;
    String jobQueuePath;
    String reservationQueuePath;
    std::unique_ptr<JobQueue> jobQueue;
    std::unique_ptr<ReservationQueue> reservationQueue;
    int nextSwitchTableIndex = 0;
    Semaphore switchTableIndexLock{1, 0, "switchTableIndexLock"};

    // ==== private: records ====
    // Made by makeTrees, freed by dropTrees (ScheddTrees.cpp), so that this
    // header needs no tree types.
    static ScheddTrees* makeTrees();
    static void dropTrees(ScheddTrees* t);
    std::unique_ptr<ScheddTrees, void (*)(ScheddTrees*)> treesHolder{makeTrees(), &dropTrees};
    // Job termination threads started and not yet ended; the destructor
    // waits for them, since they reach the daemon through theKxDaemon.
    std::atomic<int> terminationThreads{0};
    // Steps told removed lately (id -> monotonic time), under removedToldLock
    // (innermost).
    std::mutex removedToldLock;
    std::map<std::string, int64_t> removedTold;
    // ==== end private: records ====
    // ==== private: arrival ====
    // Job numbers handed out by GetJobid and not yet used by a job (oldest
    // dropped past kMaxHandedOut), under handedOutLock (innermost).
    static constexpr size_t kMaxHandedOut = 65536;
    RankedMutex handedOutLock{"handedOutLock"};
    struct HandedOut {
        long long when;
        long uid;
    };
    std::map<int, HandedOut> handedOut;
    // Job numbers come from the store's durable counter a block at a time,
    // so that a GetJobid seldom waits for a commit of its own: the counter
    // is raised past the whole block before its first number goes out, and
    // a crash only leaves the block's rest unused (a gap). Under
    // numberBlockLock, taken before handedOutLock and with no other lock
    // held; the block belongs to the store it came from.
    static constexpr int kJobNumberBlock = 64;
    RankedMutex numberBlockLock{"numberBlockLock"};
    const JobQueue* numberBlockStore = nullptr;
    int numberBlockNext = 0;
    int numberBlockLast = -1;
    int nextJobNumber();
    // Makes an arrived job's spool files durable before it is stored: each
    // executable, the job command file when there is one, and the spool
    // directory (their names), flushed at once on threads of their own so
    // that the flushes share the disk's cache flushes instead of waiting
    // for each other. 1, or 0 (logged) when any of them failed.
    int flushArrivedFiles(Job* job);
    // Failures to obtain delegated credentials since start (never reset).
    static std::atomic<int> delegated_dce_cred_failure;
    // ==== end private: arrival ====
    // ==== private: start-up ====
    // Guards the two history objects (not their files): appends hold it
    // shared, a rebuild or shutdown exclusively.
    RankedSharedMutex historyObjectsLock{"historyObjectsLock"};
    std::atomic<int> histMode{HistoryFile::kDefaultMode};
    std::atomic<unsigned> acctFlags{0};
    String historyPath;
    String reservationHistoryPathName;
    std::unique_ptr<JobHistoryFile> jobHistoryFile;
    std::unique_ptr<ReservationHistoryFile> reservationHistoryFile;
    std::unique_ptr<HistoryFile::Environment> historyEnv;
    // The jobs the job queue scan handed out, in store order.
    UiList<Job> scannedJobs;
    std::atomic<int> drainStateValue{0};
    int cmTimeoutOverride = -1;
    // ==== end private: start-up ====
    // ==== private: the step's life ====
    int rejectHoldKind = 0;
    // ==== end private: the step's life ====
    // ==== private: control ====
    class ContextTimer* contextTimer = nullptr;
    class JobQueueTimer* jobQueueTimer = nullptr;
    class CkptCleanupTimer* ckptCleanupTimer = nullptr;
    class HistoryRetryTimer* historyRetryTimer = nullptr;
    // The jobs waiting for their history records, and whether the
    // administrators were told that the history file cannot be written.
    std::mutex historyWaitLock;
    std::set<std::string> historyWaiting;
    std::set<std::string> historyFailureLogged;  // their FAILED line is logged
    bool historyOutageTold = false;
    // Guards the checkpoint list file (innermost).
    RankedMutex ckptCleanupLock{"ckptCleanupLock"};
    // ==== end private: control ====
    // ==== private: traffic ====
    // ==== end private: traffic ====
    // ==== private: resynchronisation ====
    // ==== end private: resynchronisation ====
};
