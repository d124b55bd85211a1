// The step record of the schedule daemon: references, the traced locks,
// the machine list with its per-machine status and orders, the machine
// step queues it files itself on, its list of queued step transactions and
// its credential proxy.
#include "core/ScheddStep.h"

#include <atomic>

#include "core/ScheddJob.h"
#include "core/ScheddMachine.h"
#include "core/ScheddRecords.h"
#include "log/Debug.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Task.h"
#include "trans/TransAction.h"

namespace {

constexpr const char kStepLock[] = "ScheddStep lock";
constexpr const char kExecutableLock[] = "executable lock";
constexpr const char kTransLock[] = "activeTransactions lock";
constexpr const char kProxyGetter[] = "GetDceProcess* ScheddStep::proxy()";

// Machine status codes by what enqueueStep does with them.
bool isReleasedCode(int code) {
    return code == Status::NO_STATUS || code == Status::COMPLETED || code == Status::REMOVED;
}

bool isActiveCode(int code) {
    switch (code) {
        case 1:
        case 2:
        case 4:
        case 6:
        case 7:
        case 8:
        case 10:
        case 14:
        case 18:
        case 19:
        case 20:
            return true;
        default:
            return false;
    }
}

ScheddMachine* stepQueueOf(WqMachine* m) {
    return dynamic_cast<ScheddMachine*>(m);
}

}  // namespace

ScheddStep::ProxyStarter ScheddStep::proxyStarter = nullptr;

ScheddStep::ScheddStep(Step* s) : step(s) {
    if (!step) return;
    int n = step->machineCount();
    if (n == 0) return;
    createMachineList();
    // A step read back with machine statuses goes back on the step queues
    // of the machines that hold it in an active status.
    for (int i = 0; i < n && i < machineCount(); ++i) {
        Status* st = statusRecord(i);
        if (st) enqueueStep(i, st->state());
    }
}

ScheddStep::~ScheddStep() {
    static const char kWho[] = "virtual ScheddStep::~ScheddStep()";
    if (job) {
        // The release may delete the job record: its identifier first.
        String jobId = job->id();
        int n = job->rel_ref(kWho);
        if (n == 0)
            dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", kWho, jobId.c_str(), 0);
        else
            dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.", kWho, jobId.c_str(), n);
        job = nullptr;
    }
    freeMachineSlots();

    schedd_write_lock(stepLock, kWho, kStepLock);
    if (GetDceProcess* p = proxy()) {
        p->kill(15);
        proxy(nullptr);
        dprintfx(D_LOCKING, "%s: ProxyProcess reference count decremented to %d\n", kWho, p->display_ref() - 1);
        p->rel_ref(kWho);
    }
    schedd_unlock(stepLock, kWho, kStepLock);
    // Every listed transaction holds a step reference: the list is empty.
    delete extension_if_any();
}

ScheddStep::Extension& ScheddStep::extension() {
    if (Extension* x = extension_if_any()) return *x;
    auto* made = new Extension;
    Extension* expected = nullptr;
    if (extension_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread made it first
    return *expected;
}

const String& ScheddStep::getStepId() const {
    static const String none;
    return step ? step->id() : none;
}

int ScheddStep::insert(WQ_Specification, Element* e) {
    if (e) e->deallocate();
    return 1;
}

// ---- references ----------------------------------------------------------------

void ScheddStep::get_stepRef(const char* tag) {
    int n = get_ref(tag);
    dprintfx(D_LOCKING, "%s: Step %s stepRef count incremented to %d.\n", tag, getStepId().c_str(), n);
}

int ScheddStep::rel_stepRef(const char* tag) {
    // The lines come from the count this release produced, with a copy of
    // the identifier: once the count is down the record may be gone.
    String id = getStepId();
    int n = rel_ref(tag);
    dprintfx(D_LOCKING, "%s: Step %s stepRef count decremented to %d.\n", tag, id.c_str(), n);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n", tag, id.c_str());
    return n;
}

// ---- locks ---------------------------------------------------------------------

void ScheddStep::lockStep(const char* caller) {
    schedd_write_lock(stepLock, caller, kStepLock);
}
void ScheddStep::readLockStep(const char* caller) {
    schedd_read_lock(stepLock, caller, kStepLock);
}
void ScheddStep::unlockStep(const char* caller) {
    schedd_unlock(stepLock, caller, kStepLock);
}
void ScheddStep::lockExecutable(const char* caller) {
    schedd_write_lock(executableLock(), caller, kExecutableLock);
}
void ScheddStep::readLockExecutable(const char* caller) {
    schedd_read_lock(executableLock(), caller, kExecutableLock);
}
void ScheddStep::unlockExecutable(const char* caller) {
    schedd_unlock(executableLock(), caller, kExecutableLock);
}

// ---- machines ------------------------------------------------------------------

void ScheddStep::createMachineList() {
    int n = step ? step->machineCount() : 0;
    freeMachineSlots();
    if (n <= 0) return;
    Extension& x = extension();
    MachineSlot* machineSlots = new MachineSlot[n]();
    x.machineSlots = machineSlots;
    x.machineListSize = n;

    UiLink* cursor = nullptr;
    for (int i = 0; i < n; ++i) {
        WqMachine* m = step->machineList().next(cursor);
        if (!m) break;
        machineSlots[i].machine = m;
        dprintfx(D_JOB | D_MACHINE, "createMachineList: Step %s on %s.\n", getStepId().c_str(), m->name().c_str());
    }
}

int ScheddStep::machineCount() const {
    const Extension* x = extension_if_any();
    return x ? x->machineListSize : 0;
}

ScheddStep::MachineSlot* ScheddStep::slot(int i) const {
    const Extension* x = extension_if_any();
    return (x && i >= 0 && i < x->machineListSize) ? &x->machineSlots[i] : nullptr;
}

int ScheddStep::rejectMachine() const {
    const Extension* x = extension_if_any();
    return x ? x->rejectMachine : -1;
}

void ScheddStep::setRejectMachine(int i) {
    if (i < 0 && !extension_if_any()) return;
    extension().rejectMachine = i;
}

WqMachine* ScheddStep::machineAt(int i) const {
    MachineSlot* s = slot(i);
    return s ? s->machine : nullptr;
}

int ScheddStep::machineIndex(WqMachine* m) const {
    if (!m) return -1;
    for (int i = 0, n = machineCount(); i < n; ++i)
        if (slot(i)->machine == m) return i;
    return -1;
}

Status* ScheddStep::machineStatusAt(int i) const {
    MachineSlot* s = slot(i);
    return s ? s->status : nullptr;
}

void ScheddStep::setMachineStatus(int i, Status* st) {
    if (MachineSlot* s = slot(i)) s->status = st;
}

// An order's bit is set where it is queued (under the step lock) and cleared
// by the order's destructor on whatever thread releases it last, which may
// not take the step lock (its queuer may hold it): the words are atomic.
unsigned ScheddStep::machineOrdersAt(int i) const {
    MachineSlot* s = slot(i);
    return s ? std::atomic_ref<unsigned>(s->orders).load() : 0;
}

void ScheddStep::setMachineOrders(int i, unsigned bits) {
    if (MachineSlot* s = slot(i)) std::atomic_ref<unsigned>(s->orders).fetch_or(bits);
}

void ScheddStep::clearMachineOrders(int i, unsigned bits) {
    if (MachineSlot* s = slot(i)) std::atomic_ref<unsigned>(s->orders).fetch_and(~bits);
}

Status* ScheddStep::statusRecord(int i) {
    WqMachine* m = machineAt(i);
    return (m && step) ? step->statusOf(m) : nullptr;
}

int ScheddStep::enqueueStep(int index, int code) {
    WqMachine* m = machineAt(index);
    Status* st = statusRecord(index);
    if (isReleasedCode(code)) {
        stopProxy("int ScheddStep::enqueueStep(int, Status::state_code)");
        if (st) st->state(code);
    } else if (isActiveCode(code)) {
        if (!m) {
            dprintfx(D_ALWAYS, "enqueueStep: Unable to find machine object, index(%d) for non-idle step %s.\n", index,
                     step ? step->id().c_str() : "");
        } else {
            if (st)
                st->state(code);
            else
                dprintfx(D_ALWAYS, "enqueueStep: Status requested for machine %s not allocated to step %s.\n",
                         m->name().c_str(), step->id().c_str());
            if (ScheddMachine* sm = stepQueueOf(m))
                sm->enqueueStep(this);
            else
                dprintfx(D_ALWAYS, "enqueueStep: Machine %s of step %s keeps no step queue.\n", m->name().c_str(),
                         step->id().c_str());
        }
    }
    // A machine without a status record answers -1, which is never a code
    // the caller asked for.
    return st ? st->state() : -1;
}

void ScheddStep::dequeueStep(int index) {
    if (ScheddMachine* sm = stepQueueOf(machineAt(index))) sm->dequeueStep(this);
    if (Status* st = statusRecord(index)) st->state(Status::NO_STATUS);
}

int ScheddStep::requeueStep(int index, int code) {
    dequeueStep(index);
    return enqueueStep(index, code);
}

WqMachine* ScheddStep::getPrimaryMachine() {
    if (!step) return nullptr;
    Job* j = step->job();
    bool interactive = j && j->isInteractive();
    TaskInstance* found = nullptr;
    ContextVector<Node>& nodes = step->nodes();
    for (int n = 0; n < nodes.size() && !found; ++n) {
        ContextVector<Task>& tasks = nodes[n]->tasks();
        for (int t = 0; t < tasks.size() && !found; ++t) {
            ContextVector<TaskInstance>& inst = tasks[t]->instances();
            if (interactive) {
                for (int k = 0; k < inst.size() && !found; ++k)
                    if (inst[k]->index() == 0) found = inst[k];
            } else if (tasks[t]->isMaster()) {
                // Only the first master task counts; without an instance
                // there is no answer.
                if (inst.size() == 0) return nullptr;
                found = inst[0];
            }
        }
    }
    if (!found) return nullptr;
    // The machine as the step lists it, else the registry's record.
    UiLink* cursor = nullptr;
    while (WqMachine* m = step->machineList().next(cursor))
        if (m->nameCompare(found->machineName()) == 0) return m;
    return Machine::find_machine(found->machineName().c_str());
}

// ---- outbound step transactions ------------------------------------------------

void ScheddStep::enqueued(OutboundTransAction* t) {
    static const char kWho[] = "void ScheddStep::enqueued(OutboundTransAction*)";
    if (!t) return;
    Extension& x = extension();
    schedd_write_lock(x.transactionsLock, kWho, kTransLock);
    x.activeTransactions.insert_last(t);
    int n = t->get_ref(kWho);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", kWho, n);
    schedd_unlock(x.transactionsLock, kWho, kTransLock);
}

void ScheddStep::dequeued(OutboundTransAction* t) {
    static const char kWho[] = "void ScheddStep::dequeued(OutboundTransAction*)";
    // A step that never listed a transaction has nothing to take off.
    Extension* x = extension_if_any();
    if (!t || !x) return;
    schedd_write_lock(x->transactionsLock, kWho, kTransLock);
    UiLink* cursor = nullptr;
    bool removed = x->activeTransactions.delete_elem(t, cursor) != nullptr;
    schedd_unlock(x->transactionsLock, kWho, kTransLock);
    if (!removed) return;
    // The list's reference goes outside the lock.
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", kWho, t->display_ref() - 1);
    t->rel_ref(kWho);
}

void ScheddStep::purgeTransActions() {
    static const char kWho[] = "void ScheddStep::purgeTransActions()";
    Extension* x = extension_if_any();
    if (!x) return;  // never listed one
    UiList<OutboundTransAction> local;
    schedd_write_lock(x->transactionsLock, kWho, kTransLock);
    local.transfer(x->activeTransactions);
    schedd_unlock(x->transactionsLock, kWho, kTransLock);
    // The step's list is empty now: a dequeued hook run by the purge finds
    // nothing, so each transaction loses exactly the list's reference.
    while (OutboundTransAction* t = local.delete_first()) {
        t->purge();
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", kWho, t->display_ref() - 1);
        t->rel_ref(kWho);
    }
}

int ScheddStep::activeTransactionCount() {
    static const char kWho[] = "int ScheddStep::activeTransactionCount()";
    Extension* x = extension_if_any();
    if (!x) return 0;
    schedd_write_lock(x->transactionsLock, kWho, kTransLock);
    int n = x->activeTransactions.count();
    schedd_unlock(x->transactionsLock, kWho, kTransLock);
    return n;
}

// ---- credential proxy ----------------------------------------------------------

GetDceProcess* ScheddStep::proxy() {
    Extension* x = extension_if_any();
    GetDceProcess* p = x ? x->proxyProcess : nullptr;
    if (!p) return nullptr;
    int n = p->get_ref(kProxyGetter);
    dprintfx(D_LOCKING, "%s: ProxyProcess reference count incremented to %d\n", kProxyGetter, n);
    return p;
}

void ScheddStep::proxy(GetDceProcess* process) {
    static const char kWho[] = "void ScheddStep::proxy(GetDceProcess*)";
    Extension* x = extension_if_any();
    GetDceProcess* current = x ? x->proxyProcess : nullptr;
    if (current == process) return;
    if (current) {
        dprintfx(D_LOCKING, "%s: ProxyProcess reference count decremented to %d\n", kWho, current->display_ref() - 1);
        current->rel_ref(kWho);
    }
    if (process) {
        int n = process->get_ref(kWho);
        dprintfx(D_LOCKING, "%s: ProxyProcess reference count incremented to %d\n", kWho, n);
    }
    // Only a proxy to keep makes the extension.
    if (x || process) extension().proxyProcess = process;
}

void ScheddStep::stopProxy(const char* caller) {
    GetDceProcess* p = proxy();
    if (!p) return;
    p->kill(15);
    dprintfx(D_LOCKING, "%s: ProxyProcess reference count decremented to %d\n", caller, p->display_ref() - 1);
    p->rel_ref(caller);
    proxy(nullptr);
}

int ScheddStep::startProxy() {
    static const char kWho[] = "int ScheddStep::startProxy()";
    schedd_write_lock(stepLock, kWho, kStepLock);
    int result = 1;
    GetDceProcess* p = proxy();
    if (!p) {
        p = proxyStarter ? proxyStarter(this) : nullptr;
        if (p) proxy(p);
    }
    if (!p) {
        dprintfx(D_ALWAYS, "ScheddStep::startProxy failed to start proxy for job step %s.\n",
                 step ? step->id().c_str() : "");
        result = -1;
    } else {
        // The reference from the getter or from the starter.
        dprintfx(D_LOCKING, "%s: ProxyProcess reference count decremented to %d\n", kWho, p->display_ref() - 1);
        p->rel_ref(kWho);
    }
    schedd_unlock(stepLock, kWho, kStepLock);
    return result;
}

void ScheddStep::freeMachineSlots() {
    Extension* x = extension_if_any();
    if (!x) return;
    delete[] x->machineSlots;
    x->machineSlots = nullptr;
    x->machineListSize = 0;
    x->rejectMachine = -1;
}
