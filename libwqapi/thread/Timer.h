// One-shot timers. enable(ms, ev) arms the timer: when `ms` milliseconds
// have passed, the process's timer thread calls ev->post_ready(). Arming an
// armed timer moves it; cancel() disarms it and, when its post is running
// on the timer thread at that moment, waits until the post has returned, so
// the event may go once cancel() returns. The destructor cancels.
//
// The timer thread keeps the armed timers in a heap ordered by expiry and
// reads the time through Clock (thread/Clock.h).
#pragma once

#include <sys/time.h>

#include <cstdint>

class SynchronizationEvent;

class Timer {
public:
    Timer() = default;
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer; 1 when armed. A time of 0 arms nothing and returns 0,
    // a negative time or a null event arms nothing and returns -1 (a wait
    // whose time has passed is not entered).
    int enable(int ms, SynchronizationEvent* ev);
    // Disarms; 1 when the timer was armed, else 0.
    int cancel();
    bool armed() const;

    // The library's static time state of the single-threaded dispatcher
    // (TimerMgr below): the last time of day read, the select() timeout and
    // the dispatcher's window. Only the dispatcher's thread touches them.
    static struct timeval tod;
    static struct timeval select_timer;
    static struct timeval window_time;

private:
    friend class TimerThread;
    SynchronizationEvent* event_ = nullptr;
    int64_t deadline_ns_ = 0;
    uint64_t order_ = 0;   // arming order; breaks ties between equal deadlines
    int heap_index_ = -1;  // -1 when not armed
};

// Timer manager of the single-threaded dispatcher. Virtual operations in
// slot order; the destructor comes after them.
class TimerMgr {
public:
    virtual void init() {}
    virtual void lock() {}
    virtual void unlock() {}
    // The dispatcher is about to wait: its select() timeout becomes the
    // window.
    virtual void ready() { Timer::select_timer = Timer::window_time; }
    // Reads the time of day into Timer::tod.
    virtual void refetchTod();
    virtual void cancelPost(SynchronizationEvent*) {}
    virtual ~TimerMgr() = default;
};
