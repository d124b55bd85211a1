// Start verification: when this daemon and the start daemons may disagree
// about a step (a start order for a step that is not Idle, or a step the
// job queue held as under way when the daemon stopped), verifyJobStatus
// tells the central manager what was recorded for an ended or Idle step and
// asks every machine of an active step for its status (VerifyJob, 55). A
// start daemon that answers it does not know the step leads to
// noVerification, which repairs the step by its state: the start order
// again for a Pending step (on a thread of its own, nodeReStartThread), a
// reject for a Starting one, back to Idle or removed for the others.
//
// A machine has at most one verify request or re-sent start order
// outstanding: ORDER_VERIFY_QUEUED and ORDER_START_QUEUED of the step's
// orders word stand for them, set when the order is made (under the step
// lock) and cleared when it is destroyed.
#include <memory>

#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddMachine.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "thread/Thread.h"
#include "traffic/JobStartTransactions.h"
#include "traffic/StartdOrders.h"
#include "xdr/WqStream.h"

namespace {

const char* const kRestartThread = "KxDaemon::nodeReStartThread";

const char* machine_name(WqMachine* m) {
    return m ? m->name().c_str() : "(unknown)";
}

// The status code the step's machine list holds for machine i (0 when it
// holds none).
int machine_status(ScheddStep* ss, int i) {
    WqMachine* m = ss->machineAt(i);
    Step* s = ss->getStep();
    Status* st = (m && s) ? s->statusOf(m) : nullptr;
    return st ? st->state() : Status::NO_STATUS;
}

}  // namespace

int KxDaemon::queueVerifyJob(ScheddStep* ss, int index) {
    WqMachine* m = ss->machineAt(index);
    if (!m) return 0;
    // The order marks the machine's verify bit while it lives.
    return queueStartd(new VerifyJobOutboundTransaction(ss, index), m);
}

void KxDaemon::verifyJobStatus(ScheddStep* ss) {
    Step* s = ss ? ss->getStep() : nullptr;
    if (!s) return;
    const String& id = ss->getStepId();
    dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n", id.c_str());
    switch (s->state()) {
        case Step::COMPLETED:
            tellCM(ss, Step::COMPLETED, s->completionCode);
            return;
        case Step::IDLE:
            tellCM(ss, Step::VACATED);
            return;
        case Step::REMOVED:
            tellCM(ss, Step::REMOVED);
            return;
        case Step::NOT_RUN:
            tellCM(ss, Step::NOT_RUN);
            return;
        default:
            break;
    }
    for (int i = 0; i < ss->machineCount(); ++i) {
        WqMachine* m = ss->machineAt(i);
        if (ss->machineOrdersAt(i) & (ScheddStep::ORDER_VERIFY_QUEUED | ScheddStep::ORDER_START_QUEUED)) {
            dprintfx(D_SCHEDD, "verifyJobStatus: Step %s previous request still queued to %s. Not queuing new one.\n",
                     id.c_str(), machine_name(m));
            continue;
        }
        const int code = machine_status(ss, i);
        if (code == Status::NO_STATUS || code == Status::COMPLETED || code == Status::REMOVED) continue;
        if (!m) {
            dprintfx(D_ALWAYS, "verifyJobStatus: Step %s cannot queue verify job command to %s.\n", id.c_str(),
                     machine_name(m));
            continue;
        }
        dprintfx(D_SCHEDD, "verifyJobStatus: %s Requesting state from %s\n", id.c_str(), machine_name(m));
        if (!queueVerifyJob(ss, i)) {
            dprintfx(D_ALWAYS, "verifyJobStatus: Step %s cannot queue verify job command to %s.\n", id.c_str(),
                     machine_name(m));
        }
    }
}

void KxDaemon::noVerification(ScheddStep* ss, int machine) {
    static const char* const who = "void KxDaemon::noVerification(ScheddStep*, int)";
    Step* s = ss ? ss->getStep() : nullptr;
    if (!s) return;
    ss->readLockStep(who);
    const int state = s->state();
    WqMachine* m = ss->machineAt(machine);
    ss->unlockStep(who);
    dprintfx(D_ALWAYS, "noVerification: Startd on %s does not know step %s, which is %s.\n", machine_name(m),
             ss->getStepId().c_str(), Step::stateName(state));
    switch (state) {
        case Step::PENDING:
            nodeReStartCommand(ss, machine);
            break;
        case Step::STARTING: {
            String reason =
                String::format("Verification of step %s on %s failed.", ss->getStepId().c_str(), machine_name(m));
            forceReject(ss, m, reason);
            break;
        }
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::VACATE_PENDING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            forceIdle(ss, machine);
            break;
        case Step::REMOVE_PENDING:
            forceRemove(ss, machine);
            break;
        default:
            break;
    }
}

void KxDaemon::nodeReStartCommand(ScheddStep* ss, int machine) {
    auto* index = new int(machine);
    ss->get_stepRef("nodeReStartCommand");
    int rc = Thread::start(Thread::default_attrs, &KxDaemon::nodeReStartThread, ss, index, 0, "nodeReStartThread");
    if (rc >= 0 || rc == Thread::START_DEFERRED) {
        dprintfx(D_SCHEDD, "nodeReStartCommand: Thread TI-%d successfully started to re-start step.\n", rc);
        return;
    }
    dprintfx(D_ALWAYS, "nodeReStartCommand: Cannot start thread to re-start step %s.  rc = %d\n",
             ss->getStepId().c_str(), rc);
    delete index;
    ss->rel_stepRef("nodeReStartCommand");
}

void KxDaemon::nodeReStartThread(void* stepArg, void* indexArg) {
    auto* ss = static_cast<ScheddStep*>(stepArg);
    std::unique_ptr<int> box(static_cast<int*>(indexArg));
    const int i = *box;
    KxDaemon* d = theKxDaemon;
    ss->lockStep(kRestartThread);
    if (d && machine_status(ss, i) == Status::START_ACCEPTED) {
        WqMachine* m = ss->machineAt(i);
        if (!m) {
            dprintfx(D_ALWAYS, "RESTART: Step %s unable to queue initiate job command to %s.\n",
                     ss->getStepId().c_str(), machine_name(m));
        } else {
            dprintfx(D_ALWAYS, "RESTART: Step %s start order sent again to %s.\n", ss->getStepId().c_str(),
                     machine_name(m));
            ss->setMachineOrders(i, ScheddStep::ORDER_START_QUEUED);
            if (!d->queueStartd(new JobStartOutboundTransaction(ss, i), m))
                ss->clearMachineOrders(i, ScheddStep::ORDER_START_QUEUED);
        }
    }
    ss->unlockStep(kRestartThread);
    ss->rel_stepRef("nodeReStartCommand");
}
