// Purge and forced transitions: when an order to a start daemon cannot be
// carried out, the daemon applies to the step the machine status the start
// daemon would have reported, through the state machine's own entry.
//
// Locks. A purge operation is reached in two ways: from the step's own
// purge of its orders (removeStep, the return to Idle), whose caller holds
// the step's "ScheddStep lock", and from the purge of a whole machine
// (purgeCommand), whose thread holds no step lock and may hold queue
// locks. In the first case the status is applied at once; in the second it
// is only noted (with a step reference) and applied after the machine's
// queue was emptied, each under its step's lock. Forced operations run on
// machine-queue threads, take no step lock and apply their status on a
// thread of their own that takes it.
#include <memory>
#include <utility>
#include <vector>

#include "core/KxDaemon.h"
#include "core/ScheddMachine.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"

namespace {

struct NotedPurge {
    ScheddStep* step;
    int machine;
    int code;
};

// Set while purgeCommand empties a machine's queue on this thread.
thread_local std::vector<NotedPurge>* notedPurges = nullptr;

void applyPurge(KxDaemon* d, ScheddStep* ss, int machine, int code) {
    if (!ss) return;
    if (notedPurges) {
        ss->get_stepRef("KxDaemon::purge");
        notedPurges->push_back({ss, machine, code});
        return;
    }
    d->updateJobStatus(ss, code, machine);
}

struct ForceRequest {
    KxDaemon* daemon;
    ScheddStep* step;
    WqMachine* machine;
    int code;
    String message;
    const char* name;
};

const char* const kCommFailure =
    "The Schedd daemon forced this job into reject state due to an internal communication error, attempting to "
    "communicate with startd on ";

void forceThread(void* arg) {
    std::unique_ptr<ForceRequest> r(static_cast<ForceRequest*>(arg));
    ScheddStep* ss = r->step;
    ss->lockStep(r->name);
    int index = ss->machineIndex(r->machine);
    KxDaemon* d = r->daemon;
    // The step may have been started on other machines meanwhile: then
    // nothing of this order applies.
    if (index >= 0 && d) {
        if (Status* st = ss->getStep() ? ss->getStep()->statusOf(r->machine) : nullptr) {
            st->setMessage(r->message, 2);
            ss->setMachineStatus(index, st);
        }
        d->updateJobStatus(ss, r->code, index);
    }
    ss->unlockStep(r->name);
    ss->rel_stepRef(r->name);
    d->lifeThreadEnded();
}

// Starts the thread that applies `code` for `machine`; the step reference
// is the thread's.
void startForce(KxDaemon* d, ScheddStep* ss, WqMachine* machine, int code, String message, const char* caller,
                const char* threadName, const char* what) {
    if (!ss || !machine) return;
    ss->get_stepRef(caller);
    d->lifeThreadStarted();
    auto* r = new ForceRequest{d, ss, machine, code, std::move(message), threadName};
    int rc = Thread::start(Thread::default_attrs, &forceThread, r, 1, threadName);
    if (rc >= 0) {
        dprintfx(D_SCHEDD, "%s: Thread TI-%d successfully started to %s step.\n", caller, rc, what);
        return;
    }
    dprintfx(D_ALWAYS, "%s: Cannot start thread to %s step %s.  rc = %d\n", caller, what, ss->getStepId().c_str(), rc);
    delete r;
    ss->rel_stepRef(caller);
    d->lifeThreadEnded();
}

}  // namespace

void KxDaemon::purgeReject(ScheddStep* ss, int machine) {
    applyPurge(this, ss, machine, Status::REJECTED);
}

void KxDaemon::purgeRemove(ScheddStep* ss, int machine) {
    applyPurge(this, ss, machine, Status::REMOVED);
}

void KxDaemon::purgeIdle(ScheddStep* ss, int machine) {
    applyPurge(this, ss, machine, Status::VACATED);
}

void KxDaemon::purgeComplete(ScheddStep* ss, int machine) {
    applyPurge(this, ss, machine, Status::COMPLETED);
}

void KxDaemon::forceReject(ScheddStep* ss, WqMachine* machine, const String& reason) {
    startForce(this, ss, machine, Status::REJECTED,
               String("The Schedd daemon forced this step into reject state. ") + reason, "forceReject",
               "forceRejectThread", "reject");
}

void KxDaemon::forceRemove(ScheddStep* ss, int machine) {
    forceRemoveByMachine(ss, ss ? ss->machineAt(machine) : nullptr);
}

void KxDaemon::forceRemoveByMachine(ScheddStep* ss, WqMachine* machine) {
    if (!ss || !machine) return;
    ss->readLockStep("forceRemove");
    Status* st = ss->getStep() ? ss->getStep()->statusOf(machine) : nullptr;
    int code = st ? st->state() : -1;
    ss->unlockStep("forceRemove");
    if (code == Status::REMOVED || code == Status::COMPLETED) return;
    startForce(this, ss, machine, Status::REMOVED, String(kCommFailure) + machine->name() + ".\n", "forceRemove",
               "forceRemoveThread", "remove");
}

void KxDaemon::forceIdle(ScheddStep* ss, int machine) {
    WqMachine* m = ss ? ss->machineAt(machine) : nullptr;
    if (!m) return;
    startForce(this, ss, m, Status::VACATED, String(kCommFailure) + m->name() + ".\n", "forceIdle", "forceIdleThread",
               "vacate");
}

void KxDaemon::purgeCommand(const char* machineName) {
    WqMachine* m = machineName ? Machine::find_machine(machineName) : nullptr;
    if (!m) {
        dprintfx(D_ALWAYS, "PURGE: Machine %s not known. Purge complete.\n", machineName ? machineName : "");
        return;
    }
    const int port = startdStreamPort(m);
    std::vector<NotedPurge> noted;
    if (MachineQueue* q = port > 0 ? MachineQueue::forTarget(m->name().c_str(), port, WQ_STREAM_SOCKET, m) : nullptr) {
        notedPurges = &noted;
        int n = q->purge();
        notedPurges = nullptr;
        q->rel_ref("KxDaemon::purgeCommand");
        dprintfx(D_SCHEDD, "PURGE: %d orders to machine %s withdrawn.\n", n, m->name().c_str());
    }
    // What the withdrawn orders would have brought about, each step under
    // its own lock and with no queue lock held.
    for (NotedPurge& p : noted) {
        p.step->lockStep("KxDaemon::purgeCommand");
        updateJobStatus(p.step, p.code, p.machine);
        p.step->unlockStep("KxDaemon::purgeCommand");
        p.step->rel_stepRef("KxDaemon::purge");
    }
    // The steps the machine still holds are vacated on all their machines;
    // the walk runs on a snapshot, so it waits for step locks without the
    // machine's step-queue lock.
    if (auto* sm = dynamic_cast<ScheddMachine*>(m)) sm->scanQueuedSteps(&KxDaemon::queueVacateOrder);
    dprintfx(D_ALWAYS, "PURGE: All transactions to machine %s are purged.\n", m->name().c_str());
}
