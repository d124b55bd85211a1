// The periodic timer and its thread (see thread/IntervalTimer.h).
#include "thread/IntervalTimer.h"

#include "internal/Control.h"
#include "log/Debug.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"

IntervalTimer::IntervalTimer() = default;

IntervalTimer::~IntervalTimer() {
    IntervalTimer::update_interval(0);
    wait_till_inactive();
    Thread* t;
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
        t = thread_;
    }
    WQ_UNLOCK(synch_, "interval timer synch");
    // The thread wakes, sees the stop and ends; it must be gone before the
    // semaphores it waits on.
    if (t) {
        t->join();
        delete t;
    }
    std::lock_guard<std::mutex> g(m_);
    thread_ = nullptr;
}

void IntervalTimer::post_ready() {
    WQ_UNLOCK(synch_, "interval timer synch");
}

void IntervalTimer::update_interval(int ms) {
    if (ms < 0) ms = 0;
    bool arm = false;
    {
        std::lock_guard<std::mutex> g(m_);
        interval_ = ms;
        if (ms > 0) {
            if (!thread_ && !stopping_) start_thread_locked();
            // While the action runs, the thread arms the timer when it ends.
            arm = !active_ && thread_;
        }
    }
    // Outside m_: cancel() may wait for a post that is running.
    if (ms == 0)
        timer_.cancel();
    else if (arm)
        timer_.enable(ms, this);
}

int IntervalTimer::interval() const {
    std::lock_guard<std::mutex> g(m_);
    return interval_;
}

void IntervalTimer::stop() {
    update_interval(0);
    {
        // A wake-up asked before the stop runs nothing after it.
        std::lock_guard<std::mutex> g(m_);
        wake_requested_ = false;
    }
    wait_till_inactive();
}

void IntervalTimer::wait_till_inactive() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (!active_ || (thread_ && Thread::current() == thread_)) return;
    }
    ControlGap gap;
    std::unique_lock<std::mutex> lk(m_);
    idle_.wait(lk, [this] { return active_ == 0; });
}

void IntervalTimer::wakeup() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_) return;
        if (!thread_) start_thread_locked();
        wake_requested_ = true;
    }
    WQ_UNLOCK(synch_, "interval timer synch");
}

void IntervalTimer::start_thread_locked() {
    int err = 0;
    thread_ = Thread::spawn(run, this, 1, "interval timer", &err);
    if (!thread_) {
        dprintfx(D_ALWAYS, "%s: Unable to start the interval timer thread, error %d\n", __PRETTY_FUNCTION__, err);
        return;
    }
    thread_number_ = thread_->number();
}

void IntervalTimer::run(void* self) {
    static_cast<IntervalTimer*>(self)->loop();
}

void IntervalTimer::loop() {
    for (;;) {
        WQ_WRITE_LOCK(synch_, "interval timer synch");
        {
            std::lock_guard<std::mutex> g(m_);
            if (stopping_) return;
            // A post left over from before a stop runs nothing.
            bool due = wake_requested_ || interval_ > 0;
            wake_requested_ = false;
            if (!due) continue;
            active_ = 1;
        }
        // No virtual call after the action: the object may be on its way out.
        int locked = lock_needed();
        if (locked) WQ_WRITE_LOCK(lock_, "interval timer lock");
        IntervalAction();
        if (locked) WQ_UNLOCK(lock_, "interval timer lock");
        std::lock_guard<std::mutex> g(m_);
        active_ = 0;
        if (interval_ > 0 && !stopping_) timer_.enable(interval_, this);
        idle_.notify_all();
    }
}
