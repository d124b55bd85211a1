// The periodic work of the schedule daemon (Timers.h): init_wakeup_timers
// sets the periods from the configuration at start-up and after every
// reread. The actions run on the timers' own threads, never on a listener.
#include "daemon/Timers.h"

#include <chrono>
#include <memory>
#include <thread>
#include "checkpoints/CkptCleanup.h"

#include "config/ConfigSnapshot.h"
#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddRecords.h"
#include "fwork/NetProcess.h"
#include "log/Debug.h"
#include "net/Socket.h"
#include "records/Machine.h"
#include "store/JobQueue.h"
#include "thread/Thread.h"

namespace {

const char* const kCompress = "virtual void JobQueueTimer::IntervalAction()";
constexpr int kHalfDay = 43200000;
constexpr int kHour = 3600000;

}  // namespace

// The timer is stopped in the derived destructor, while the override of IntervalAction and the
// members it may use still exist. Leaving it to a base destructor would let an action start on a
// half-destroyed object. The other timers here with their own destructor follow the same rule.
ContextTimer::~ContextTimer() {
    stop();
}

void ContextTimer::IntervalAction() {
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->updateCentralManager();
}

HistoryRetryTimer::~HistoryRetryTimer() {
    stop();
}

void HistoryRetryTimer::IntervalAction() {
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->retryHistoryRecords();
}

JobQueueTimer::JobQueueTimer(int threshold, JobQueue* queue) : threshold_(clamp(threshold)), queue_(queue) {}

JobQueueTimer::~JobQueueTimer() {
    stop();
}

// Decides from percentages whether to compress and how long to wait next. With threshold 50 and a
// half-day period, efficiency 40 compresses and keeps the period, 20 compresses and shortens it to
// 28800000, 60 changes nothing, and 80 lengthens it to 64800000.
int JobQueueTimer::nextPeriod(int threshold, int efficiency, long long size, int period, bool& compress) {
    const int waste = 100 - efficiency;
    compress = false;
    // A file of 20000 bytes or less is not compressed, however wasteful it is.
    if (waste > threshold && size > 20000) {
        compress = true;
        // Very poor efficiency, below 25 for threshold 50, cuts the period by a third, but the
        // result is never under one hour.
        if (efficiency < (100 - threshold) / 2) {
            int shorter = static_cast<int>(period / 3.0 * 2);
            return shorter < kHour ? kHour : shorter;
        }
        return period;
    }
    if (waste < threshold / 2) {
        // Growing by half would soon pass the int range, so larger periods saturate at the int
        // maximum before the conversion.
        if (period > 1431655763) return 2147483647;
        return static_cast<int>(period * 0.5 * 3.0);
    }
    return period;
}

void JobQueueTimer::IntervalAction() {
    // One local copy keeps the whole pass on the same queue, even if setQueue replaces the member
    // meanwhile.
    JobQueue* q = queue_;
    if (!q) return;
    const int efficiency = q->efficiency();
    const int before = q->fileSize();
    const int period = interval();
    bool compress = false;
    // The next period follows from the efficiency and size measured before compression, not from
    // what compression achieves.
    const int next = nextPeriod(threshold_, efficiency, before, period, compress);
    if (compress) {
        dprintfx(D_FULLDEBUG, "%s: JobQueue efficiency, %d, is less than %d -- compression being performed\n",
                 kCompress, efficiency, 100 - threshold_);
        q->compress();
        dprintfx(D_FULLDEBUG, "%s: JobQueue reduced from %d bytes to %d\n", kCompress, before, q->fileSize());
    }
    // A period of 0 is kept as it is. Without this check the one-hour minimum in nextPeriod could
    // turn it into a running interval.
    if (next == period || period == 0) return;
    dprintfx(D_FULLDEBUG, "%s: JobQueue compression interval being %s from %d to %d\n", kCompress,
             next < period ? "reduced" : "increased", period, next);
    update_interval(next);
}

// Creates only the timers that are missing, so a repeated call keeps the existing ones and just
// sets their periods again.
void KxDaemon::startTimers() {
    if (!contextTimer) contextTimer = new ContextTimer;
    // The 75 holds only until init_wakeup_timers, called below, sets the threshold to 50.
    if (!jobQueueTimer) jobQueueTimer = new JobQueueTimer(75, jobQueueStore());
    if (!ckptCleanupTimer) ckptCleanupTimer = new CkptCleanupTimer;
    if (!historyRetryTimer) {
        historyRetryTimer = new HistoryRetryTimer;
        // This period is fixed here because init_wakeup_timers does not touch the history timer.
        historyRetryTimer->update_interval(HistoryFile::kRetrySeconds * 1000);
    }
    init_wakeup_timers();
}

void KxDaemon::stopTimers() {
    // Each destructor stops its timer and waits for a running action.
    delete contextTimer;
    // Clearing each pointer lets wakeContextTimer and init_wakeup_timers skip the timer and lets
    // startTimers create it again.
    contextTimer = nullptr;
    delete jobQueueTimer;
    jobQueueTimer = nullptr;
    delete ckptCleanupTimer;
    ckptCleanupTimer = nullptr;
    delete historyRetryTimer;
    historyRetryTimer = nullptr;
}

void KxDaemon::wakeContextTimer() {
    if (contextTimer) contextTimer->wakeup();
}

void KxDaemon::init_wakeup_timers() {
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    long long interval = cfg ? cfg->cluster().getInt(wq::setting::SCHEDD_INTERVAL) : 0;
    int ms;
    if (interval <= 0) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", 120);
        ms = 120000;
    } else {
        // The cap keeps the product in milliseconds within an int: 2147483 seconds become
        // 2147483000.
        if (interval > 2147483) interval = 2147483;
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", static_cast<int>(interval));
        ms = static_cast<int>(interval) * 1000;
    }
    if (contextTimer) {
        contextTimer->update_interval(ms);
        contextTimer->wakeup();
    }
    if (jobQueueTimer) {
        jobQueueTimer->setQueue(jobQueueStore());
        jobQueueTimer->setThreshold(50);
        // Each reread returns the job queue timer to half a day and drops whatever period its own
        // passes had arrived at.
        jobQueueTimer->update_interval(kHalfDay);
    }
    long long ckpt = cfg ? cfg->cluster().getInt(wq::setting::CKPT_CLEANUP_INTERVAL) : 0;
    if (ckptCleanupTimer) {
        if (ckpt > 0) {
            if (ckpt > 2147483) ckpt = 2147483;
            dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", static_cast<int>(ckpt));
            ckptCleanupTimer->update_interval(static_cast<int>(ckpt) * 1000);
            ckptCleanupTimer->wakeup();
        } else {
            // A missing or non-positive setting gives period 0 and no wakeup, so a reread can also
            // withdraw an earlier interval.
            ckptCleanupTimer->update_interval(0);
        }
    }
}

// ---- the heartbeat of an API-submitted job -----------------------------------------

HeartbeatTimer::HeartbeatTimer(ScheddJob* sj) : job_(sj) {
    // An early return leaves jobId_ unset, which IntervalAction takes as having no job to watch.
    if (!sj) {
        dprintfx(D_ALWAYS, "heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take place.\n");
        return;
    }
    Job* job = sj->job();
    if (!job) {
        dprintfx(D_ALWAYS, "heartbeatAPI: Unable to obtain job from ScheddJob. Heartbeating will not take place.\n");
        return;
    }
    jobId_ = job->id();
    apiPort_ = job->apiPort();
    submitted_ = job->queueTime();
    host_ = Machine::find_machine(job->submitHost().c_str());
    if (!host_)
        dprintfx(D_ALWAYS,
                 "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take place for job %s.\n",
                 job->submitHost().c_str(), jobId_.c_str());
}

// Exact matches are enough because the caller raises the count by one per beat, so each step is
// met once. Beats 15 to 30 run at two minutes, 30 to 42 at five, and later ones at ten.
int HeartbeatTimer::periodAt(int beats, int period) {
    switch (beats) {
        case 15:
            dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n");
            return 120000;
        case 30:
            dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n");
            return 300000;
        case 42:
            dprintfx(D_FULLDEBUG, "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n");
            return 600000;
        default:
            return period;
    }
}

// Probes whether the submitter still accepts connections; nothing is sent, and the socket is
// closed at once. Needs a non-null host_, which IntervalAction checks first. Three attempts are
// made, with pauses of one and two seconds between them.
int HeartbeatTimer::connectToAPI() {
    auto* wm = dynamic_cast<WqMachine*>(host_);
    const String address = wm && !wm->address().empty() ? wm->address() : host_->name();
    String local = WqNetProcess::theWqNetProcess ? WqNetProcess::theWqNetProcess->myAddress() : String();
    for (int attempt = 1;; ++attempt) {
        String why;
        if (Socket* s = Socket::connect_inet(address, apiPort_, local, 5000, &why)) {
            delete s;
            return 1;
        }
        if (attempt == 3) return 0;
        dprintfx(D_NLS | D_DAEMON, 28, 21, "%1$s: Delaying %2$d seconds and retrying ...\n",
                 dprintf_command() ? dprintf_command() : "", attempt);
        std::this_thread::sleep_for(std::chrono::seconds(attempt));
    }
}

void HeartbeatTimer::IntervalAction() {
    const int period = interval();
    if (period == 0) return;
    if (jobId_.empty()) {
        // With no job the timer only idles, waking once an hour.
        update_interval(3600000);
        return;
    }
    if (!host_) return;
    if (!connectToAPI()) {
        dprintfx(D_ALWAYS, "HEARTBEAT: API Process not responding. Job %s submission time %s is being removed.\n",
                 jobId_.c_str(), dispatch_time_text(static_cast<int>(submitted_)).c_str());
        // The new thread gets its own heap copies, so it does not depend on this timer's members
        // staying alive.
        auto* id = new String(jobId_);
        auto* when = new long long(submitted_);
        int rc = Thread::start(Thread::default_attrs, &HeartbeatTimer::forceCompleteThread, id, when, 0,
                               "forceCompleteThread");
        // START_DEFERRED counts as a successful start although negative, so the copies then belong
        // to the thread. Only a real failure frees them here.
        if (rc < 0 && rc != Thread::START_DEFERRED) {
            dprintfx(D_ALWAYS, "HEARTBEAT: Cannot start thread to force completion of job %s.  rc = %d\n",
                     jobId_.c_str(), rc);
            delete id;
            delete when;
        } else {
            dprintfx(D_SCHEDD, "HEARTBEAT: Thread TI-%d successfully started to force completion of job %s.\n", rc,
                     jobId_.c_str());
        }
    }
    ++beats_;
    const int next = periodAt(beats_, period);
    if (next != period) update_interval(next);
}

// Takes ownership of both arguments first, so they are freed even when there is no daemon object
// to complete the job.
void HeartbeatTimer::forceCompleteThread(void* idArg, void* whenArg) {
    std::unique_ptr<String> id(static_cast<String*>(idArg));
    std::unique_ptr<long long> when(static_cast<long long*>(whenArg));
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->completeJobCommand(*id, static_cast<long>(*when));
}
