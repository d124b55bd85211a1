// The schedule daemon's machine record and the base of its outbound step
// transactions.
//
// ScheddMachine: every machine record of this process (the daemon installs
// its allocation function) keeps the steps queued on it, so that a machine
// purge can reach every step active there. Each entry holds one step
// reference; a step may be listed more than once.
//
// OutboundStepTransAction: an outbound transaction about one step. It holds
// a step reference for its lifetime and is listed in the step's active
// transactions while it sits on a machine queue.
#pragma once

#include "base/UiList.h"
#include "records/Machine.h"
#include "thread/Semaphore.h"
#include "trans/TransAction.h"

class MachineQueue;
class ScheddStep;

class ScheddMachine : public WqMachine {
public:
    ScheddMachine();
    ~ScheddMachine() override;
    static WqMachine* allocate() { return new ScheddMachine; }

    // Calls `function` for each queued step, front first. It runs on a
    // snapshot whose entries hold their own step references, so the
    // function may wait for a step lock.
    virtual void scanQueuedSteps(void (*function)(ScheddStep*));
    // Appends the step (one step reference for the entry).
    virtual void enqueueStep(ScheddStep* step);
    // Removes the first entry of the step, releasing its reference; nothing
    // when the step is not queued here.
    virtual void dequeueStep(ScheddStep* step);
    // Entries of the step (or of all steps for null) now queued.
    int queuedCount(ScheddStep* step = nullptr);

private:
    UiList<ScheddStep> queuedSteps;
    // The step-queue lock: exclusive only, not traced; its rank is in the
    // table of named locks (thread/LockRanks.h).
    Semaphore queueLock{1, 0, "step queue lock"};
};

class OutboundStepTransAction : public OutboundTransAction {
public:
    // Requeue modes: with REQUEUE_BOUNDED a vacate order's retries are
    // bounded by retryLimit.
    enum Requeue { REQUEUE_UNBOUNDED = 0, REQUEUE_BOUNDED = 1 };

    OutboundStepTransAction(int code, SocketType socket, ScheddStep* step, Requeue requeue);
    ~OutboundStepTransAction() override;

    void enqueued(MachineQueue* queue) override;
    void dequeued() override;
    void cancel() override;
    // What a subclass does when it is withdrawn unsent; nothing by default.
    virtual void cancel_requeue() {}

    ScheddStep* getStep() const { return step; }
    Requeue requeueMode() const { return requeue_; }

    // Attempts so far and attempts allowed (set by the creator).
    int retryCount = 0;
    int retryLimit = 0;

protected:
    ScheddStep* step;

private:
    Requeue requeue_;
};
