// The schedule daemon's interval timers (Timers.cpp): the context timer
// (the machine record to the central manager, the framework's orphan
// check) and the job-queue compression timer, which adapts its own period
// to how fast the store's file fills with dead space.
#pragma once

#include "thread/IntervalTimer.h"

class JobQueue;

class ContextTimer : public IntervalTimer {
public:
    ~ContextTimer() override;
    void IntervalAction() override;
};

// Writes again the history records of the jobs that wait for them.
class HistoryRetryTimer : public IntervalTimer {
public:
    ~HistoryRetryTimer() override;
    void IntervalAction() override;
};

class JobQueueTimer : public IntervalTimer {
public:
    // The threshold (per cent of dead space) is kept within 10..90.
    JobQueueTimer(int threshold, JobQueue* queue);
    ~JobQueueTimer() override;
    void IntervalAction() override;

    void setThreshold(int t) { threshold_ = clamp(t); }
    int threshold() const { return threshold_; }
    void setQueue(JobQueue* q) { queue_ = q; }

    // One tick's arithmetic, for tests: what the tick does with a store of
    // `efficiency` per cent live data in `size` bytes at period `period`.
    // `compress` tells whether it compresses; the result is the new period.
    static int nextPeriod(int threshold, int efficiency, long long size, int period, bool& compress);

private:
    static int clamp(int t) { return t <= 9 ? 10 : (t > 90 ? 90 : t); }
    int threshold_;
    JobQueue* queue_;
};
