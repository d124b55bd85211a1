// One-shot timers and the timer thread (see thread/Timer.h, TimerThread.h).
#include "thread/Timer.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "internal/Control.h"
#include "internal/TimerThread.h"
#include "log/Debug.h"
#include "thread/Clock.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"

// Static storage of the dispatcher's time state; all zero until refetchTod() or the dispatcher
// writes it.
struct timeval Timer::tod = {0, 0};
struct timeval Timer::select_timer = {0, 0};
struct timeval Timer::window_time = {0, 0};

namespace {
// Set once, by get(). cancel(), armed() and clock_changed() read this pointer instead of calling
// get(), so that none of them creates the TimerThread just to find nothing armed.
std::atomic<TimerThread*> g_timer_thread{nullptr};
// True on the timer thread alone, from the start of loop(). cancel() reads it so that a post which
// cancels its own timer does not wait for itself to return.
thread_local bool tl_on_timer_thread = false;
}  // namespace

TimerThread& TimerThread::get() {
    // Never destroyed: timers in static objects may be cancelled at exit.
    static TimerThread* t = [] {
        auto* tt = new TimerThread;
        g_timer_thread.store(tt, std::memory_order_release);
        return tt;
    }();
    return *t;
}

void TimerThread::clock_changed() {
    TimerThread* t = g_timer_thread.load(std::memory_order_acquire);
    if (!t) return;
    // loop() holds the mutex from its clock reading until it waits, so a notification sent under
    // it cannot fall between the two and be lost.
    std::lock_guard<std::mutex> g(t->m_);
    t->cv_.notify_all();
}

bool TimerThread::before(const Timer* a, const Timer* b) const {
    if (a->deadline_ns_ != b->deadline_ns_) return a->deadline_ns_ < b->deadline_ns_;
    return a->order_ < b->order_;
}

void TimerThread::place(int i, Timer* t) {
    heap_[i] = t;
    t->heap_index_ = i;
}

// The moving timer is written only where it comes to rest; the parents it passes drop into the
// gap. From index 5 it is compared with index 2, then with 0.
void TimerThread::sift_up(int i) {
    Timer* t = heap_[i];
    while (i > 0) {
        int parent = (i - 1) / 2;
        if (!before(t, heap_[parent])) break;
        place(i, heap_[parent]);
        i = parent;
    }
    place(i, t);
}

void TimerThread::sift_down(int i) {
    int n = static_cast<int>(heap_.size());
    Timer* t = heap_[i];
    for (;;) {
        int child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
        if (!before(heap_[child], t)) break;
        place(i, heap_[child]);
        i = child;
    }
    place(i, t);
}

// Fills the gap with the heap's last entry. That entry may belong lower or higher than the gap, so
// both sifts run, and at most one of them moves it.
void TimerThread::remove_locked(Timer* t) {
    int i = t->heap_index_;
    t->heap_index_ = -1;
    Timer* last = heap_.back();
    heap_.pop_back();
    if (last == t) return;
    place(i, last);
    sift_down(i);
    sift_up(last->heap_index_);
}

bool TimerThread::ensure_started_locked() {
    if (started_) return true;
    if (Thread::start(Thread::default_attrs, run, this, 0, "timer thread") < 0) return false;
    started_ = true;
    return true;
}

int TimerThread::enable(Timer* t, int ms, SynchronizationEvent* ev) {
    if (ms == 0) return 0;
    if (ms < 0 || !ev) return -1;
    std::lock_guard<std::mutex> g(m_);
    if (!ensure_started_locked()) return -1;
    if (t->heap_index_ >= 0) remove_locked(t);
    t->event_ = ev;
    // Milliseconds become nanoseconds: 250 gives 250,000,000. Widening before the product keeps a
    // large ms from overflowing an int.
    t->deadline_ns_ = Clock::now_ns() + static_cast<int64_t>(ms) * 1'000'000;
    t->order_ = ++order_;
    heap_.push_back(t);
    t->heap_index_ = static_cast<int>(heap_.size()) - 1;
    sift_up(t->heap_index_);
    if (heap_[0] == t && t->deadline_ns_ < sleeping_until_ns_) cv_.notify_one();
    return 1;
}

int TimerThread::cancel(Timer* t) {
    int was_armed = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        if (t->heap_index_ >= 0) {
            remove_locked(t);
            was_armed = 1;
        }
        if (firing_ != t || tl_on_timer_thread) return was_armed;
    }
    // Its post is running now: wait for it, so the event may go after us.
    ControlGap gap;
    // Declared after the gap, so it is destroyed first: the mutex is released before the run
    // control is taken back.
    std::unique_lock<std::mutex> lk(m_);
    done_.wait(lk, [&] { return firing_ != t; });
    return was_armed;
}

bool TimerThread::armed(const Timer* t) {
    std::lock_guard<std::mutex> g(m_);
    return t->heap_index_ >= 0;
}

int TimerThread::size() {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(heap_.size());
}

void TimerThread::run(void* self) {
    static_cast<TimerThread*>(self)->loop();
}

void TimerThread::loop() {
    tl_on_timer_thread = true;
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        if (heap_.empty()) {
            sleeping_until_ns_ = INT64_MAX;
            cv_.wait(lk);
            sleeping_until_ns_ = 0;
            continue;
        }
        Timer* t = heap_[0];
        int64_t now = Clock::now_ns();
        // A wait may end early, by a notification or by itself, so nothing fires here: the loop
        // starts over with the current top and a fresh clock reading.
        if (t->deadline_ns_ > now) {
            sleeping_until_ns_ = t->deadline_ns_;
            cv_.wait_for(lk, std::chrono::nanoseconds(t->deadline_ns_ - now));
            sleeping_until_ns_ = 0;
            continue;
        }
        // Out of the heap before the post, so that the post may arm the timer again. The event is
        // copied under the lock, because enable() can replace event_ once the lock is released.
        remove_locked(t);
        SynchronizationEvent* ev = t->event_;
        firing_ = t;
        lk.unlock();
        ev->post_ready();
        lk.lock();
        firing_ = nullptr;
        done_.notify_all();
    }
}

Timer::~Timer() {
    cancel();
}

int Timer::enable(int ms, SynchronizationEvent* ev) {
    return TimerThread::get().enable(this, ms, ev);
}

int Timer::cancel() {
    TimerThread* t = g_timer_thread.load(std::memory_order_acquire);
    return t ? t->cancel(this) : 0;
}

bool Timer::armed() const {
    TimerThread* t = g_timer_thread.load(std::memory_order_acquire);
    return t ? t->armed(this) : false;
}

void TimerMgr::refetchTod() {
    Timer::tod = Clock::time_of_day();
}
