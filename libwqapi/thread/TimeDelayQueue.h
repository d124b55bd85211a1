// A timer queue: elements (Context*) wait, in the order of the comparison
// function given to the constructor, until their time comes; each interval
// the queue calls process(element), in that order, for every element whose
// get_timestamp() is not later than now (Clock::now(), seconds).
//
// The comparison must order by that same time first (cmp(a, b) < 0 when a
// is due earlier): the walk stops at the first element that is not due.
// Two elements that compare equal cannot both be queued.
//
// Locking. The timer's lock (timerLock()) is the queue's lock: enqueue,
// dequeue and scan take it, the interval action takes it to choose the due
// elements, and the delay is changed under it. process() runs WITHOUT it,
// so that it may take other locks (the central manager's queue lock first)
// and dequeue. The interval action therefore first notes the due elements,
// then calls process() for each that is still queued and due at that
// moment; an element enqueued meanwhile waits for a later interval.
// process() must cope with an element another thread took out just before
// (its dequeue then returns 0). Elements are not owned: whoever deletes one
// dequeues it first. scan's function must not call the queue's operations
// (the lock is not re-entrant).
//
// A concrete queue's destructor must call stop() first: the action calls
// its virtual operations.
#pragma once

#include <atomic>
#include <ctime>
#include <unordered_set>

#include "base/BTree.h"
#include "thread/IntervalTimer.h"

class Context;

class TimeDelayQueue : public IntervalTimer {
public:
    using Compare = int (*)(void*, void*);
    using ScanFn = void (*)(Context*, void*, void*);

    explicit TimeDelayQueue(Compare compare);
    // Stops the timer, then the path stack and the tree go; the elements
    // are left alone.
    ~TimeDelayQueue() override;

    void update_interval(int ms) override;
    int lock_needed() override { return 1; }
    void IntervalAction() override;

    // Stamps the element with the time it comes due (now plus delay(), or a
    // time the element carries).
    virtual void set_timestamp(Context* element) = 0;
    // Seconds of the epoch at which the element comes due.
    virtual time_t get_timestamp(Context* element) = 0;
    // Handles a due element; takes it out with dequeue().
    virtual int process(Context* element) = 0;

    // Stamps and files the element: 1, or 0 when an element comparing equal
    // is queued already (nothing is changed then but the stamp).
    int enqueue(Context* element);
    // Takes the element out: 1 when it was queued, else 0.
    int dequeue(Context* element);
    // Calls fn(element, a, b) for every element in order.
    void scan(ScanFn fn, void* a, void* b);
    int count();

    // Seconds elements wait; the central manager sets it under timerLock().
    int delay() const { return delay_.load(std::memory_order_relaxed); }
    void set_delay(int seconds) { delay_.store(seconds, std::memory_order_relaxed); }

    // The time that get_timestamp() is compared with.
    static time_t now();

private:
    std::atomic<int> delay_{0};
    BTree tree_;
    BT_Path cursor_;
    SimpleVector<BT_Path::PList> path_;
    // The queued elements by address: lets the action check an element it
    // noted earlier without touching an element that may be gone.
    std::unordered_set<Context*> members_;
};
