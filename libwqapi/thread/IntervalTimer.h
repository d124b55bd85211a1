// A periodic timer: IntervalAction() runs once per interval on a thread of
// the timer's own, one action at a time.
//
// The thread waits on the "interval timer synch" semaphore; each expiry of
// the one-shot timer calls post_ready(), which releases it; the thread then
// runs IntervalAction() (under the timer's lock when lock_needed() is
// nonzero, and under the run control where it is on) and arms the timer
// again for the current interval. update_interval(ms) sets the interval and
// arms the timer (the thread is started on the first call); 0 stops it, and
// no further action starts after it returns. wakeup() runs the action
// early, once.
//
// A derived timer sets its interval in its own constructor, as the last
// step. Its destructor must stop the timer first (stop()) when its
// IntervalAction uses members of the derived class: the base destructor runs
// only after those are gone.
#pragma once

#include <condition_variable>
#include <mutex>

#include "thread/Semaphore.h"
#include "thread/Timer.h"

class Thread;

class IntervalTimer : public SynchronizationEvent {
public:
    IntervalTimer();
    // Stops the timer, waits for a running action to end, ends the thread,
    // then the members go (the timer is cancelled with them).
    ~IntervalTimer() override;
    IntervalTimer(const IntervalTimer&) = delete;
    IntervalTimer& operator=(const IntervalTimer&) = delete;

    // Timer expiry: releases the synch semaphore (traced).
    void post_ready() override;
    virtual void update_interval(int ms);
    virtual int lock_needed() { return 0; }
    virtual void IntervalAction() = 0;

    // Waits until the action is not running (returns at once when called
    // from the action itself).
    void wait_till_inactive();
    // Runs the action as soon as the thread is free, even while stopped.
    void wakeup();
    // update_interval(0), then wait_till_inactive().
    void stop();

    int interval() const;
    // The timer's lock: the timer's settings change under it, and the
    // action runs under it when lock_needed() is nonzero.
    Semaphore& timerLock() { return lock_; }

private:
    static void run(void* self);
    void loop();
    void start_thread_locked();

    // The three state words.
    int interval_ = 0;        // milliseconds; 0 = stopped
    int active_ = 0;          // 1 while the action runs
    int thread_number_ = -1;  // the thread's number; -1 before it starts
    Semaphore lock_{1, 0, "interval timer lock"};
    Timer timer_;
    Semaphore synch_{0, 0};
    Thread* thread_ = nullptr;

    // Guards the state words, the flags below and the thread's start.
    mutable std::mutex m_;
    std::condition_variable idle_;
    bool stopping_ = false;
    bool wake_requested_ = false;
};
