// The central manager's six timer queues of jobs and steps. Each is a
// TimeDelayQueue with its own timer thread; an element comes due at a time
// it carries and its queue's process() then acts on it:
//   InactiveQueue       completed jobs, remove-completed interval: their steps are terminated;
//   RejectQueue         (step, machine) rejections, reject-defer interval: the step may go there again;
//   DeferredQueue       Deferred steps at their start date: released to Idle;
//   AssignedQueue       Idle steps holding part of their machines, parallel hold interval: the machines go back;
//   WallClockHardQueue  Pending and Running steps at their hard end: the start daemon is told (kind 2);
//   WallClockSoftQueue  the same at the soft end (kind 3).
//
// Every process() takes "Update Queues" for writing, dequeues the element
// and acts only when it was still queued, then the step's lock. The queues
// reach the daemon through cmQueues (requeueing, admission, the services
// of the daemon object: cycle requests, orders to start daemons).
//
// Lock order: "Update Queues", the step's lock, then the queue's own lock
// (taken inside enqueue and dequeue and by nothing else).
#pragma once

#include <sys/time.h>

#include "model/Context.h"
#include "thread/TimeDelayQueue.h"

class cmJob;
class cmMachine;
class cmQueues;
class cmStep;

// A machine that rejected a step, in the reject queue until its expiry.
// The record holds a reference on the step; the queue holds one on the
// record.
class RejectedStepRecord : public Context {
public:
    RejectedStepRecord(cmStep* step, cmMachine* machine);
    ~RejectedStepRecord() override;
    cmStep* step() const { return step_; }
    cmMachine* machine() const { return machine_; }
    struct timeval expiry = {0, 0};

private:
    cmStep* step_;
    cmMachine* machine_;
};

// What the queues share: the daemon's queues they requeue into, and the
// frame of process() around "Update Queues".
class StepTimerQueue : public TimeDelayQueue {
public:
    StepTimerQueue(cmQueues& owner, Compare compare) : TimeDelayQueue(compare), owner_(owner) {}
    // Whether the element is queued (a walk of the queue, for the checks).
    bool holds(Context* e);

protected:
    // Takes "Update Queues" traced with `requested`; release() traces
    // `released`.
    void hold(const char* requested);
    void release(const char* released);
    // Asks for a negotiation cycle, logging `message`.
    void request_cycle(const char* message);
    cmQueues& owner_;
};

class InactiveQueue : public StepTimerQueue {
public:
    explicit InactiveQueue(cmQueues& owner);
    ~InactiveQueue() override { stop(); }
    void set_timestamp(Context* e) override;
    time_t get_timestamp(Context* e) override;
    int process(Context* e) override;
};

class RejectQueue : public StepTimerQueue {
public:
    explicit RejectQueue(cmQueues& owner);
    ~RejectQueue() override { stop(); }
    void set_timestamp(Context* e) override;
    time_t get_timestamp(Context* e) override;
    int process(Context* e) override;
};

class DeferredQueue : public StepTimerQueue {
public:
    explicit DeferredQueue(cmQueues& owner);
    ~DeferredQueue() override { stop(); }
    void set_timestamp(Context*) override {}
    time_t get_timestamp(Context* e) override;
    int process(Context* e) override;
    // What the step queues ask of it.
    int insert(cmStep* s);
    int remove(cmStep* s);
    bool contains(cmStep* s);
    static cmStep* as_step(Context* c);
    // fn(step) for every deferred step in date order (the caller holds
    // "Update Queues").
    template <class F>
    void for_each(F fn) {
        scan([](Context* c, void* f, void*) { (*static_cast<F*>(f))(as_step(c)); }, &fn, nullptr);
    }
};

class AssignedQueue : public StepTimerQueue {
public:
    explicit AssignedQueue(cmQueues& owner);
    ~AssignedQueue() override { stop(); }
    void set_timestamp(Context* e) override;
    time_t get_timestamp(Context* e) override;
    int process(Context* e) override;
};

// The hard and soft wall-clock queues differ in the end time they order
// by, the limit kind they send and their texts.
class WallClockQueue : public StepTimerQueue {
public:
    struct Kind {
        int limit;  // the kind StepLimit carries: 2 hard, 3 soft
        const char* process_name;
        const char* exceeded;  // "Step %s ..."
        const char* removed;
        const char* sent;
    };
    WallClockQueue(cmQueues& owner, Compare compare, const Kind& kind) : StepTimerQueue(owner, compare), kind_(kind) {}
    void set_timestamp(Context*) override {}
    int process(Context* e) override;

private:
    const Kind& kind_;
};

class WallClockHardQueue : public WallClockQueue {
public:
    explicit WallClockHardQueue(cmQueues& owner);
    ~WallClockHardQueue() override { stop(); }
    time_t get_timestamp(Context* e) override;
};

class WallClockSoftQueue : public WallClockQueue {
public:
    explicit WallClockSoftQueue(cmQueues& owner);
    ~WallClockSoftQueue() override { stop(); }
    time_t get_timestamp(Context* e) override;
};

// The queues' orders: earlier due time first, then the elements' own order.
int job_date_compare(void* a, void* b);
int step_rejected_date_compare(void* a, void* b);
int step_date_compare(void* a, void* b);
int step_assigned_date_compare(void* a, void* b);
int step_wallclock_hard_date_compare(void* a, void* b);
int step_wallclock_soft_date_compare(void* a, void* b);
