// Timer queue of contexts (see thread/TimeDelayQueue.h).
#include "thread/TimeDelayQueue.h"

#include <vector>

#include "thread/Clock.h"
#include "thread/LockTrace.h"

namespace {
const char kQueueLock[] = "interval timer lock";
}

TimeDelayQueue::TimeDelayQueue(Compare compare) : tree_(compare), cursor_(&tree_), path_(0, 5) {}

TimeDelayQueue::~TimeDelayQueue() {
    stop();
}

time_t TimeDelayQueue::now() {
    return Clock::now();
}

void TimeDelayQueue::update_interval(int ms) {
    IntervalTimer::update_interval(ms);
}

int TimeDelayQueue::enqueue(Context* element) {
    if (!element) return 0;
    int filed = 0;
    WQ_WRITE_LOCK(timerLock(), kQueueLock);
    // A queued element keeps its stamp: a new one would move its key under
    // the tree.
    if (!members_.count(element)) {
        set_timestamp(element);
        if (!cursor_.locate_value(path_, element) && cursor_.insert_element(path_, element)) {
            members_.insert(element);
            filed = 1;
        }
    }
    WQ_UNLOCK(timerLock(), kQueueLock);
    return filed;
}

int TimeDelayQueue::dequeue(Context* element) {
    if (!element) return 0;
    int removed = 0;
    WQ_WRITE_LOCK(timerLock(), kQueueLock);
    if (members_.count(element)) {
        void* found = cursor_.locate_value(path_, element);
        if (found != element) {
            // Its time changed while it was queued, so its key no longer
            // leads to it: look for the pointer itself.
            BT_Path::reset(path_);
            found = cursor_.locate_first(path_);
            while (found && found != element) found = cursor_.locate_next(path_);
        }
        if (found == element && cursor_.delete_element(path_)) {
            members_.erase(element);
            removed = 1;
        }
    }
    WQ_UNLOCK(timerLock(), kQueueLock);
    return removed;
}

void TimeDelayQueue::scan(ScanFn fn, void* a, void* b) {
    if (!fn) return;
    WQ_WRITE_LOCK(timerLock(), kQueueLock);
    BT_Path::reset(path_);
    for (void* e = cursor_.locate_first(path_); e; e = cursor_.locate_next(path_)) fn(static_cast<Context*>(e), a, b);
    WQ_UNLOCK(timerLock(), kQueueLock);
}

int TimeDelayQueue::count() {
    WQ_WRITE_LOCK(timerLock(), kQueueLock);
    int n = tree_.count();
    WQ_UNLOCK(timerLock(), kQueueLock);
    return n;
}

// Runs on the timer's thread with the queue's lock held (lock_needed).
void TimeDelayQueue::IntervalAction() {
    time_t when = now();
    std::vector<Context*> due;
    BT_Path::reset(path_);
    for (void* e = cursor_.locate_first(path_); e; e = cursor_.locate_next(path_)) {
        auto* c = static_cast<Context*>(e);
        if (get_timestamp(c) > when) break;
        due.push_back(c);
    }
    if (due.empty()) return;

    WQ_UNLOCK(timerLock(), kQueueLock);
    for (Context* c : due) {
        WQ_WRITE_LOCK(timerLock(), kQueueLock);
        // Another thread may have taken it out (and even put it back with a
        // later time) since it was noted.
        bool still = members_.count(c) && get_timestamp(c) <= when;
        WQ_UNLOCK(timerLock(), kQueueLock);
        if (still) process(c);
    }
    WQ_WRITE_LOCK(timerLock(), kQueueLock);
}
