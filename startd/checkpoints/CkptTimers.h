// The time limits of a running checkpoint. A step whose checkpoint has
// started waits, on its primary node, in the hard-limit queue until its
// hard checkpoint time limit is reached and, when its soft limit is the
// smaller, in the soft-limit queue too; a step whose date comes is told to
// its starter (JobLimit 78 with the checkpoint kinds), which decides what
// the checkpoint does then. The interval queue would order a checkpoint
// when a step's interval comes; no step is put on it, as checkpoints by
// interval are not run on this platform.
//
// The queues' elements are the steps' jobs: each queued job holds one
// reference, taken when it goes in and given back when it comes out. A
// step's dates change only while it is off its queues. Locks: the step
// lock, then the queue's own (taken inside enqueue and dequeue); the
// queues' process() takes the step lock itself, or none.
#pragma once

#include "thread/TimeDelayQueue.h"

class Context;
class StartdStep;

namespace startd {

// One of the three queues (a TimeDelayQueue whose timer runs each second
// while the queue is in use).
class CkptQueue : public TimeDelayQueue {
public:
    enum Kind { kHard, kSoft, kInterval };
    explicit CkptQueue(Kind kind);
    ~CkptQueue() override { stop(); }
    void set_timestamp(Context*) override {}
    time_t get_timestamp(Context* element) override;
    int process(Context* element) override;

    // Puts the step's job in (1) or takes it out (1 when it was in); the
    // caller holds the step lock.
    int insert(StartdStep* step);
    int remove(StartdStep* step);
    Kind kind() const { return kind_; }
    // The step of a queued job (the job's first step); null if none.
    static StartdStep* step_of(Context* element);

private:
    Kind kind_;
};

// The daemon's three queues, made on first use and kept to the end of the
// process (their timer threads may still run while it exits).
CkptQueue& ckpt_hard_queue();
CkptQueue& ckpt_soft_queue();
CkptQueue& ckpt_interval_queue();

// The step's checkpoint time limits (primary node only; step lock held):
// a checkpoint start times them, a suspension holds them with the seconds
// left, a resumption lets them run on, and an end takes the step off the
// queues and reloads its limit from its step variables.
void start_ckpt_timers(StartdStep* step);
void suspend_ckpt_timers(StartdStep* step);
void resume_ckpt_timers(StartdStep* step);
void stop_ckpt_timers(StartdStep* step);
// A step that ends leaves every queue (any lock may be held but the
// queues').
void forget_ckpt_timers(StartdStep* step);
// Checkpoints by interval are not run here: these do nothing.
void start_ckpt_interval(StartdStep* step);
void stop_ckpt_interval(StartdStep* step);

// now + seconds, the largest int when the sum does not fit.
int deadline_after(long long now, long long seconds);

}  // namespace startd
