// The start daemon's table of job steps and their starters: the steps
// accepted on this machine (each holds a reference on its job while it is
// listed), their admission, the starters' ends, the Drain, Flush and
// Suspend flags and the state name they impose, and the pool of
// prestarted starters.
//
// Lock order: the table lock before any step's status lock or step lock;
// the prestarter lock is never held with the table lock.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/String.h"
#include "starters/ProcessTable.h"
#include "thread/RankedMutex.h"

class StartdStep;
class StarterProcess;
class StartdMachine;
namespace startd {
class PollPolicy;
}

class StarterTable {
public:
    enum Flag : int { FLUSH = 0x100, DRAIN = 0x200, SUSPEND = 0x400, SWITCH_DRAIN = 0x2000 };
    // Reject reasons of an admission that fails.
    enum Reject {
        kNotAvailable = 2,
        kNoStarter = 3,
        kClassNotAvailable = 4,
        kMaxStarters = 6,
        kKilledBeforeStart = 7,
        kSwitchTableLoad = 10,
        kDuplicateKey = 14
    };

    StarterTable() = default;
    ~StarterTable();
    StarterTable(const StarterTable&) = delete;
    StarterTable& operator=(const StarterTable&) = delete;

    int flags() const { return flags_.load(); }
    void setFlag(int f) { flags_.fetch_or(f); }
    void clearFlag(int f) { flags_.fetch_and(~f); }

    // Suspend, then Flush, then Drain replace the run policy's state name.
    static String globalStateInfo(const String& name, int flags);
    String getGlobalStateInfo(const String& name) const { return globalStateInfo(name, flags()); }

    // Whether the flags allow a new start.
    bool startsAllowed() const { return (flags() & (FLUSH | DRAIN | SUSPEND | SWITCH_DRAIN)) == 0; }

    // The initiators of the listed steps.
    int startersInUse() const;
    int stepCount() const;
    // The initiators of the listed steps of that class.
    int classStartersInUse(const String& className) const;

    // ---- entries -----------------------------------------------------------
    // The starter pids of steps that left the table, for the order that
    // removes their files, so that it does not read them back from the
    // ended status files. At most kEndedKept are kept, the oldest
    // forgotten first; a step not kept (after a restart, or long ended)
    // has its pid read from its file as before.
    static constexpr size_t kEndedKept = 1024;
    void keepEndedStarter(const String& stepId, int pid);
    // The pid kept for the step, forgotten now; -1 when none is kept.
    int takeEndedStarter(const String& stepId);
    // Lists the step (a reference on its job is taken): 1, or 0 when
    // another listed step has the same job key (the step is rejected), or
    // -2 when its switch tables cannot be loaded (the step is rejected and
    // its rejection takes it off the table).
    int addEntry(StartdStep* step);
    // The listed step of that id with a reference on its job, or null.
    StartdStep* getEntry(const String& stepId);
    // The same for the step whose starter has that pid.
    StartdStep* getEntryByPid(int pid);
    // Gives back the reference getEntry took.
    static void release(StartdStep* step);
    // Takes the step off the table, moves its files and gives back the
    // table's reference.
    void removeEntry(StartdStep* step);
    // A snapshot of every listed step, each with a reference on its job.
    std::vector<StartdStep*> snapshot();
    // The job keys of the listed steps that are not preempted.
    std::vector<int> activeJobKeys();

    // Admission of a listed step, then its start: on refusal the step is
    // rejected with the reason and leaves the table.
    void start_job_request(StartdStep* step);
    // The step's starter: a prestarted one when one is available, else a
    // new one. Its pid, or 0 when none runs.
    int start_job(StartdStep* step);

    // A status the step's starter reported (the status lock is held).
    void receive_status(StartdStep* step);
    // A starter ended with `status` (a starters' reaper).
    void reaper(int pid, int status);
    // kill (ok 1 the orderly SIGINT, 0 the forced SIGQUIT), vacate
    // (SIGTSTP), suspend (SIGUSR1), resume (SIGCONT).
    void terminate_job(int ok, const String& stepId);
    void vacate_order(StartdStep* step, int sig = SIGTSTP);
    void suspend_order(StartdStep* step);
    void resume_order(StartdStep* step);
    void suspend_all();
    // Flush: no new step starts, every listed step is ordered to checkpoint
    // and vacate (it goes back to its queue), the idle prestarted starters go.
    // The orders wait for the next poll, which reports the flushed machine
    // first (vacateFlushed): a step vacated ahead of that report would be
    // placed here again and refused, and kept off this machine for the
    // reject interval after its resume.
    void flush();
    // Whether a flush waits for the report that precedes its vacate orders.
    bool flushPending() const { return flush_pending_.load(); }
    // The vacate orders of a flush, once its report has been queued.
    void vacateFlushed();
    // The central manager's verify: the status of every step with a starter
    // that is ready goes to its schedule daemon again.
    void verifySteps();
    // The end of the daemon: the pool's thread ends, every step's starter
    // is told to vacate (SIGTERM), so that its step goes back to the queue,
    // and the table waits, at most `wait`, until the steps have ended.
    void shutdownSteps(std::chrono::milliseconds wait);
    // Every step with a starter is vacated (SIGTSTP): an orphaned daemon's
    // steps go back to the queue before it ends.
    void vacateAll();
    void resume_all();
    // The poll at `now`: each step with a starter is evaluated against the
    // machine's expressions and acted on; steps that stay pending have their
    // status verified again. False with the expression's name when one
    // cannot be evaluated (the daemon then ends).
    bool evaluate_situation(StartdMachine* machine, const startd::PollPolicy& policy, int now, String& failed);

    // Steps that ended without a final status before the daemon ended, or
    // whose status files remain after a restart: rebuilt from their
    // status files (torn ones go to the terminated directory).
    void reconstruct(const String& executeDir, const String& terminatedDir);
    // reconstruct on a thread of its own (taking a step back talks to its
    // starter through the outbound queues, which run once the start-up is
    // over); the table owns it: joinReconstruct, at the daemon's end, waits
    // for it, and after that none is started. With `onlyEnded` (an end at
    // once) a rebuild still running is left to end with the process, and
    // only one that has ended is joined.
    void startReconstruct(const String& executeDir, const String& terminatedDir);
    void joinReconstruct(bool onlyEnded = false);
    // The terminated directory's clean-up (at start-up with `minAge` 0, then
    // by the terminated-step timer with an hour): each status file that has
    // been there longer than `minAge` seconds at `now` (any, with 0) has its
    // final status sent again (or its step reported lost; after the hourly
    // report its files go); a torn one goes with its usage file; a usage
    // file without its status file and any other entry (but "core") are
    // erased. The status files sent again.
    int check_terminated(const String& terminatedDir, long now, int minAge);
    // What the clean-up does with one entry of the terminated directory.
    enum class TerminatedEntry { Keep, Resend, Erase };
    static TerminatedEntry terminatedEntry(const char* name, bool directory, long mtime, long now, int minAge,
                                           bool statusExists);
    // One step whose starter `pid` still runs: its job is fetched from the
    // starter (SendJob 88), the step rebuilt from its status file and
    // listed, and its status sent again. False when that fails.
    bool rebuild(const String& stepId, int pid);

    // ---- usage and limits --------------------------------------------------
    // One sample of the machine's processes gives every running step its
    // usage (a step ordered to end keeps what it had); with `report` each
    // goes to its schedule daemon (AcctUpdate), and the CPU limits are
    // checked.
    // With `event`, each sampled step also records that accounting event
    // with its usage in its usage file. The steps sampled.
    int calc_job_usage(bool report, const String* event = nullptr);
    // The master's accounting event (AcctEvent 61): with job accounting on,
    // a usage sample of every step that records the event; nothing without
    // steps or with accounting off (logged).
    void job_usage(const String& event, bool accounting);
    // A named accounting event of one step (a preemption's start or end):
    // with job accounting on, the step's usage is sampled and recorded with
    // it; otherwise the event is recorded without usage figures. kSfOk, or
    // kSfIoError when it could not be written (logged).
    int recordAcctingEvent(StartdStep* step, const String& event, bool accounting);
    // The sampling root (tests point it at fixture files).
    void setProcRoot(const String& root) { proc_root_ = root; }

    // ---- prestarted starters ----------------------------------------------
    // The pool's thread; it keeps `configured` idle starters (at most the
    // machine's free starters) until drain, flush or the end.
    void startPrestartersThread();
    // Ends the pool's thread and waits for it (no more starters are
    // started; idle ones stay until cleanPrestarters).
    void stopPrestartersThread();
    // A prestarted starter announced itself.
    void makeAvailable(int pid);
    // Hands `step` (its lock held) to the oldest announced starter, taken
    // off the pool: the starter's pid, now the step's; 0 when the pool is
    // empty, -1 when the daemon shuts down.
    int handAvailableStarter(StartdStep* step);
    // Whether a prestarted starter waits for a step now.
    bool starterAvailable();
    // A pid of the pool that ended: 1 when it was one.
    int removeStarterProcess(int pid);
    // Signal 15 to every idle prestarted starter and empty the pool.
    void cleanPrestarters();
    // What a post asks of the pool's thread.
    enum PrestarterPost : int { POST_RECONFIG = 1, POST_UPDATE = 2, POST_KILL = 3 };
    // Wakes the pool's thread: 1 re-size after a reread of the
    // configuration (the idle starters that stay reread theirs too), 2
    // re-size, 3 kill every idle starter.
    void postPrestarters(int code);
    // The pool's target for the numbers given (never below 0).
    static int prestarterTarget(int maxStarters, int preempted, int inUse, int configured);

private:
    // One step of a usage sample, under its status lock.
    void sample_step(StartdStep* s, const ProcessTable& table, bool report, const String* event, int now, int& sampled);
    void monitorPrestarters();
    void updatePrestarters(int code);
    // Takes every idle starter off the pool: their pids.
    std::vector<int> takeIdle();

    std::atomic<int> flags_{0};
    std::atomic<bool> flush_pending_{false};
    String proc_root_ = "/";
    RankedMutex usage_mutex_{"StarterTable usage"};
    // Kept between samples (under usage_mutex_): it remembers what lies
    // outside the starters' trees.
    std::unique_ptr<ProcessTable> proc_table_;
    mutable RankedSharedMutex lock_{"StarterTable steps"};
    std::vector<StartdStep*> steps_;

    // A leaf lock: nothing else is taken under it.
    std::mutex ended_mutex_;
    std::unordered_map<std::string, int> ended_starters_;
    std::deque<std::string> ended_order_;

    RankedMutex pre_mutex_{"StarterTable prestarted"};
    std::condition_variable_any pre_cond_;
    int pre_post_ = 0;
    bool pre_stop_ = false;
    std::deque<StarterProcess*> spawned_;
    std::deque<StarterProcess*> available_;
    std::thread pre_thread_;

    RankedMutex rebuild_mutex_{"StarterTable rebuild"};
    bool rebuild_ended_ = false;
    bool rebuild_done_ = false;
    std::thread rebuild_thread_;
};
