// The process's timer thread: a heap of armed Timers ordered by expiry
// (then by arming order), served by one thread that calls each expired
// timer's post_ready() without holding its lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class Timer;
class SynchronizationEvent;

class TimerThread {
public:
    static TimerThread& get();
    // Wakes the thread to read the clock again (a no-op before it exists).
    static void clock_changed();

    int enable(Timer* t, int ms, SynchronizationEvent* ev);
    int cancel(Timer* t);
    bool armed(const Timer* t);
    // Armed timers, for tests and benchmarks.
    int size();

private:
    TimerThread() = default;
    static void run(void* self);
    void loop();
    bool ensure_started_locked();
    bool before(const Timer* a, const Timer* b) const;
    void place(int i, Timer* t);
    void sift_up(int i);
    void sift_down(int i);
    void remove_locked(Timer* t);

    std::mutex m_;
    std::condition_variable cv_;    // the thread waits here
    std::condition_variable done_;  // cancel() waits here for a running post
    std::vector<Timer*> heap_;
    uint64_t order_ = 0;
    Timer* firing_ = nullptr;
    bool started_ = false;
    // What the thread sleeps until now (Clock time; INT64_MAX: until told,
    // 0: it is not waiting). Arming a timer wakes it only for an earlier
    // expiry: a timer moved later (an idle connection's, after each
    // exchange) leaves it asleep.
    int64_t sleeping_until_ns_ = 0;
};
