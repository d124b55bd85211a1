// The periodic work of the schedule daemon (Timers.h): init_wakeup_timers
// sets the periods from the configuration at start-up and after every
// reread. The actions run on the timers' own threads, never on a listener.
#include "Timers.h"

#include "CkptCleanup.h"
#include "KxDaemon.h"
#include "ScheddRecords.h"
#include "config/ConfigSnapshot.h"
#include "util/Debug.h"
#include "util/JobQueue.h"
#include "util/Machine.h"

namespace {

const char* const kCompress = "virtual void JobQueueTimer::IntervalAction()";
constexpr int kHalfDay = 43200000;
constexpr int kHour = 3600000;

}  // namespace

ContextTimer::~ContextTimer() {
    stop();
}

void ContextTimer::IntervalAction() {
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->updateCentralManager();
}

JobQueueTimer::JobQueueTimer(int threshold, JobQueue* queue) : threshold_(clamp(threshold)), queue_(queue) {}

JobQueueTimer::~JobQueueTimer() {
    stop();
}

int JobQueueTimer::nextPeriod(int threshold, int efficiency, long long size, int period, bool& compress) {
    const int waste = 100 - efficiency;
    compress = false;
    if (waste > threshold && size > 20000) {
        compress = true;
        if (efficiency < (100 - threshold) / 2) {
            int shorter = static_cast<int>(period / 3.0 * 2);
            return shorter < kHour ? kHour : shorter;
        }
        return period;
    }
    if (waste < threshold / 2) {
        if (period > 1431655763) return 2147483647;
        return static_cast<int>(period * 0.5 * 3.0);
    }
    return period;
}

void JobQueueTimer::IntervalAction() {
    JobQueue* q = queue_;
    if (!q) return;
    const int efficiency = q->efficiency();
    const int before = q->fileSize();
    const int period = interval();
    bool compress = false;
    const int next = nextPeriod(threshold_, efficiency, before, period, compress);
    if (compress) {
        dprintfx(D_FULLDEBUG, "%s: JobQueue efficiency, %d, is less than %d -- compression being performed\n",
                 kCompress, efficiency, 100 - threshold_);
        q->compress();
        dprintfx(D_FULLDEBUG, "%s: JobQueue reduced from %d bytes to %d\n", kCompress, before, q->fileSize());
    }
    if (next == period || period == 0) return;
    dprintfx(D_FULLDEBUG, "%s: JobQueue compression interval being %s from %d to %d\n", kCompress,
             next < period ? "reduced" : "increased", period, next);
    update_interval(next);
}

void KxDaemon::startTimers() {
    if (!contextTimer) contextTimer = new ContextTimer;
    if (!jobQueueTimer) jobQueueTimer = new JobQueueTimer(75, jobQueueStore());
    if (!ckptCleanupTimer) ckptCleanupTimer = new CkptCleanupTimer;
    init_wakeup_timers();
}

void KxDaemon::stopTimers() {
    // Each destructor stops its timer and waits for a running action.
    delete contextTimer;
    contextTimer = nullptr;
    delete jobQueueTimer;
    jobQueueTimer = nullptr;
    delete ckptCleanupTimer;
    ckptCleanupTimer = nullptr;
}

void KxDaemon::wakeContextTimer() {
    if (contextTimer) contextTimer->wakeup();
}

void KxDaemon::init_wakeup_timers() {
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    long long interval = cfg ? cfg->cluster().getInt("SCHEDD_INTERVAL") : 0;
    int ms;
    if (interval <= 0) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", 120);
        ms = 120000;
    } else {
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
        jobQueueTimer->update_interval(kHalfDay);
    }
    long long ckpt = cfg ? cfg->cluster().getInt("CKPT_CLEANUP_INTERVAL") : 0;
    if (ckptCleanupTimer) {
        if (ckpt > 0) {
            if (ckpt > 2147483) ckpt = 2147483;
            dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", static_cast<int>(ckpt));
            ckptCleanupTimer->update_interval(static_cast<int>(ckpt) * 1000);
            ckptCleanupTimer->wakeup();
        } else {
            ckptCleanupTimer->update_interval(0);
        }
    }
}
