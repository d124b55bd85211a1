// Machine step queues and the outbound step transaction base.
#include "core/ScheddMachine.h"

#include "core/ScheddStep.h"
#include "trans/MachineQueue.h"

// ---- ScheddMachine ---------------------------------------------------------------

ScheddMachine::ScheddMachine() = default;

// Machine records live until the process ends; the entries' step
// references are not given back here.
ScheddMachine::~ScheddMachine() {
    queuedSteps.destroy();
}

void ScheddMachine::enqueueStep(ScheddStep* step) {
    if (!step) return;
    // The entry's reference is taken before the queue lock.
    step->get_stepRef("virtual void ScheddMachine::enqueueStep(ScheddStep*)");
    queueLock.p();
    queuedSteps.insert_last(step);
    queueLock.v();
}

void ScheddMachine::dequeueStep(ScheddStep* step) {
    if (!step) return;
    queueLock.p();
    UiLink* cursor = nullptr;
    bool removed = queuedSteps.delete_elem(step, cursor) != nullptr;
    queueLock.v();
    // And released after it.
    if (removed) step->rel_stepRef("virtual void ScheddMachine::dequeueStep(ScheddStep*)");
}

void ScheddMachine::scanQueuedSteps(void (*function)(ScheddStep*)) {
    static const char kWho[] = "virtual void ScheddMachine::scanQueuedSteps(void (*)(ScheddStep*))";
    if (!function) return;
    // The function takes step locks, which nobody may wait for while
    // holding the queue lock: it visits a copy whose entries hold their own
    // references.
    UiList<ScheddStep> snapshot;
    queueLock.p();
    UiLink* cursor = nullptr;
    while (ScheddStep* s = queuedSteps.next(cursor)) {
        s->get_stepRef(kWho);
        snapshot.insert_last(s);
    }
    queueLock.v();
    while (ScheddStep* s = snapshot.delete_first()) {
        function(s);
        s->rel_stepRef(kWho);
    }
}

int ScheddMachine::queuedCount(ScheddStep* step) {
    queueLock.p();
    int n = 0;
    UiLink* cursor = nullptr;
    while (ScheddStep* s = queuedSteps.next(cursor))
        if (!step || s == step) ++n;
    queueLock.v();
    return n;
}

// ---- OutboundStepTransAction ----------------------------------------------------------

OutboundStepTransAction::OutboundStepTransAction(int code, SocketType socket, ScheddStep* s, Requeue requeue)
    : OutboundTransAction(code, socket), step(s), requeue_(requeue) {
    if (step)
        step->get_stepRef("OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, Requeue)");
}

OutboundStepTransAction::~OutboundStepTransAction() {
    if (step) step->rel_stepRef("virtual OutboundStepTransAction::~OutboundStepTransAction()");
}

void OutboundStepTransAction::enqueued(MachineQueue* queue) {
    OutboundTransAction::enqueued(queue);
    if (step) step->enqueued(this);
}

void OutboundStepTransAction::dequeued() {
    if (step) step->dequeued(this);
    OutboundTransAction::dequeued();
}

void OutboundStepTransAction::cancel() {
    cancel_requeue();
}
