// One-shot event. A poster takes the event's semaphore, posts a code unless
// the event is posted already, and releases it:
//   ev.semaphore().p(); if (!ev.posted()) ev.do_post(1); ev.semaphore().v();
// (post() does exactly that). wait() blocks until the event is posted and
// returns the posted code; the event stays posted, so later waits return at
// once with the same code, until clear() makes it reusable. A timer that
// expires on an event posts 0 unless it is posted already. Destroying an
// event that was never posted wakes its waiters with -1 and waits until
// they have left wait().
//
// Reuse: after a wait, under the semaphore, clear() drops the posted mark;
// the next post wakes the next wait. A thread blocked in wait() during
// clear() keeps waiting for that next post.
#pragma once

#include <condition_variable>
#include <mutex>

#include "thread/Semaphore.h"

class Event : public SynchronizationEvent {
public:
    Event();
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Timer expiry: posts 0 unless the event is posted already.
    void post_ready() override;

    // Posts `code` and wakes every waiter (the caller holds the semaphore
    // and has checked posted()).
    void do_post(int code);
    // Blocks until posted; returns the posted code.
    int wait();
    // Like wait(), but gives up after `timeout_ms`: returns 1 and the code
    // in *code when posted, 0 on timeout.
    int wait_for(int timeout_ms, int* code);

    // 1 once posted, until clear().
    int posted() const;
    // Drops the posted mark (the caller holds the semaphore).
    void clear();
    // Under the semaphore: posts `code` unless posted; 1 when it posted.
    int post(int code);

    Semaphore& semaphore() { return sem_; }
    // Threads blocked in wait() or wait_for() now.
    int waiters() const;

private:
    Semaphore sem_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    int posted_ = 0;
    int code_ = 0;
    unsigned long generation_ = 0;
    int waiters_ = 0;
};
