// The central manager's preempt (95) and resume (96) orders for a step of
// this daemon: the step moves to Preempt Pending or Resume Pending, is
// stored, and each of its machines' start daemons gets the order; their
// status reports then carry the step on. Only the central manager sends
// these (the command table's row).
#include <memory>

#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/Step.h"
#include "store/JobQueue.h"
#include "traffic/PreemptResume.h"
#include "traffic/StartdOrders.h"
#include "trans/BodiesPreempt.h"
#include "trans/BodiesStepData.h"
#include "xdr/WqStream.h"

namespace {

// The states a preempt or resume order leaves alone: not started, or on
// the way out.
bool refused_state(int state) {
    // The list names what is refused, so a state missing from it passes: a step in PREEMPT_PENDING
    // takes a second preempt order, and a RUNNING one takes a resume without having been
    // preempted. A state added to Step is accepted until it is listed here.
    switch (state) {
        case Step::IDLE:
        case Step::COMPLETE_PENDING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
            return true;
        default:
            return false;
    }
}

}  // namespace

void JobPreemptInboundTransaction::do_command() {
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqStream* s = stream();
    // The status says only that a daemon and a stream were there; a failed read or a refused step
    // does not change it.
    status_ = d && s ? 1 : 0;
    if (d && s) d->jobPreemptCommand(*s);
}

void JobResumeInboundTransaction::do_command() {
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqStream* s = stream();
    status_ = d && s ? 1 : 0;
    if (d && s) d->jobResumeCommand(*s);
}

void KxDaemon::jobPreemptCommand(WqStream& s) {
    dprintfx(D_SCHEDD, "PREEMPT command received.\n");
    wq::PreemptJobBody order;
    const char* failed = nullptr;
    // The decoder names the field it stopped at. When that is not "step", the step's identifier
    // has been read and can be printed.
    if (!wq::decode_body(s, order, &failed)) {
        if (failed && std::string_view(failed) == "step")
            dprintfx(D_ALWAYS, "PREEMPT: Cannot receive stepid from CM.\n");
        else
            dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from CM.\n", order.step.c_str());
        // An order read in part gets no ack and changes no step.
        return;
    }
    // The ack goes out before the step is looked up, so it confirms the reading of the order and
    // not its effect. If it cannot be sent, the order is carried out all the same.
    if (!send_ack(s, 1)) dprintfx(D_ALWAYS, "PREEMPT: Error sending ack to CM for step %s.\n", order.step.c_str());
    dprintfx(D_SCHEDD, "Got PREEMPT command for step %s, preempting step %s.\n", order.step.c_str(),
             order.preempting_step.c_str());
    moveForPreemption(order.step, true, order.preempting_step);
}

void KxDaemon::jobResumeCommand(WqStream& s) {
    dprintfx(D_SCHEDD, "RESUME command received.\n");
    wq::StepIdBody order(wq::TC_JobResume);
    if (!wq::decode_body(s, order)) {
        dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from CM.\n");
        return;
    }
    if (!send_ack(s, 1)) dprintfx(D_ALWAYS, "RESUME: Error sending ack to CM for step %s.\n", order.step.c_str());
    dprintfx(D_SCHEDD, "Got RESUME command for step %s.\n", order.step.c_str());
    // The empty identifier replaces the preempting step that an earlier preempt order left in the
    // step.
    moveForPreemption(order.step, false, String());
}

void KxDaemon::moveForPreemption(const String& id, bool preempt, const String& preempting) {
    static const char* const who = "void KxDaemon::moveForPreemption(const String&, bool, const String&)";
    const char* const name = preempt ? "PREEMPT" : "RESUME";
    // findStep hands over a reference along with the step, so both ways out below release it,
    // after the unlock. When nothing is found there is no reference to give back.
    ScheddStep* ss = findStep(id, who);
    if (!ss) {
        dprintfx(D_ALWAYS, "%s: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", name, id.c_str());
        tellCMRemoved(id);
        return;
    }
    ss->lockStep(who);
    Step* st = ss->getStep();
    // The state is tested under the step lock and the lock is kept until the end, so no other
    // holder of the lock can move the step between this test and the change of state.
    if (!st || refused_state(st->state())) {
        if (preempt)
            dprintfx(D_SCHEDD, "PREEMPT: Step %s not running.  Unable to preempt.\n", id.c_str());
        else
            dprintfx(D_SCHEDD, "RESUME: Step %s not running or preempted.  Unable to resume.\n", id.c_str());
        ss->unlockStep(who);
        ss->rel_stepRef(who);
        return;
    }
    // The step takes its pending state before the first machine is sent an order.
    requeueStep(ss, preempt ? Step::PREEMPT_PENDING : Step::RESUME_PENDING);
    for (int i = 0; i < ss->machineCount(); ++i) {
        WqMachine* m = ss->machineAt(i);
        // An empty place is passed over but still counts: the order is made with the position i,
        // by which it finds its machine again.
        if (!m) continue;
        OutboundTransAction* order =
            preempt ? static_cast<OutboundTransAction*>(new StartdPreemptOutboundTransaction(ss, i))
                    : new StartdResumeOutboundTransaction(ss, i);
        // A machine whose order cannot be queued is logged and no more: the other machines still
        // get theirs, and the step keeps its pending state.
        if (!queueStartd(order, m))
            dprintfx(D_ALWAYS, "%s: Step %s unable to queue the order to %s.\n", name, id.c_str(), m->name().c_str());
    }
    st->preemptingStepId = preempting;
    // The preempting identifier was set after requeueStep, so the step is written again here.
    // Without a store the change stays in memory.
    if (JobQueue* q = jobQueueStore()) {
        if (q->update(*st) < 0) dprintfx(D_ALWAYS, "%s: Cannot update step %s in JobQueue.\n", name, id.c_str());
    }
    ss->unlockStep(who);
    ss->rel_stepRef(who);
}
