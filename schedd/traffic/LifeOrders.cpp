// Stand-in until straffic: the orders to start daemons that the step's
// life sends (KillJob 53, VacateJob 56, InitiateExec 64, CompleteJob 89,
// RmStartdFilesTx 17). Each carries the step identifier alone, is queued to
// the start daemon of one machine of the step and holds a step reference.
// What an order cannot carry out comes back to the step through the purge
// and forced operations (Purge.cpp), as the start daemon's report would.
#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddMachine.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStepData.h"
#include "xdr/WqStream.h"

namespace {

// One class serves all five codes; do_command, reInit and cancel_requeue branch on code() where
// the orders differ. The step identifier and machine name are copied at construction, so the body
// and the log lines do not look them up again. Both stay empty without a step.
class LifeStepOrder : public OutboundStepTransAction {
public:
    LifeStepOrder(int code, ScheddStep* ss, int index, Requeue requeue, int retries)
        : OutboundStepTransAction(code, WQ_STREAM_SOCKET, ss, requeue), index_(index) {
        setSendingKind(2);
        setReceivingKind(4);
        retryLimit = retries;
        if (step) {
            stepId_ = step->getStepId();
            if (WqMachine* m = step->machineAt(index)) machine_ = m->name();
        }
    }

    // Status 0 marks a failed send or a missing ack. The ack's value matters for KillJob alone;
    // for the other codes that wait, its arrival is enough.
    void do_command() override {
        WqStream* s = stream();
        wq::StepIdBody order(code());
        order.step = stepId_;
        if (!s || !wq::encode_body(*s, order)) {
            dprintfx(D_ALWAYS, "%s: Step %s cannot send the order to Startd on %s.\n", wq::trans_code_label(code()),
                     stepId_.c_str(), machine_.c_str());
            setStatus(0);
            return;
        }
        dprintfx(D_SCHEDD, "%s: Step %s order sent to Startd on %s.\n", wq::trans_code_label(code()), stepId_.c_str(),
                 machine_.c_str());
        // No ack is read for this code, so a successful send ends the exchange. Reading on would
        // wait for an answer this order does not count on.
        if (code() == wq::TC_RmStartdFilesTx) return;
        wq::AckBody ack(0);
        s->decode();
        if (!wq::decode_body(*s, ack)) {
            dprintfx(D_ALWAYS, "%s: Step %s cannot receive ack from Startd on %s.\n", wq::trans_code_label(code()),
                     stepId_.c_str(), machine_.c_str());
            setStatus(0);
            return;
        }
        // The start daemon does not know the step: it has nothing to kill.
        if (code() == wq::TC_KillJob && ack.value == 0 && step)
            if (KxDaemon* d = KxDaemon::theKxDaemon) d->forceRemove(step, index_);
    }

    // The failure count passed in is ignored; retryCount is kept here instead. Counting from 0
    // with a limit of 3, the first three calls ask for a resend and the fourth gives up, logging 4
    // attempts.
    int reInit(int) override {
        // Tested before the counter, so an unbounded vacate is resent without limit. For the other
        // codes REQUEUE_UNBOUNDED does not lift the limit in this method.
        if (requeueMode() == REQUEUE_UNBOUNDED && code() == wq::TC_VacateJob) return REINIT_RESEND;
        if (++retryCount <= retryLimit) return REINIT_RESEND;
        dprintfx(D_ALWAYS, "%s: Step %s order to Startd on %s given up after %d attempts.\n",
                 wq::trans_code_label(code()), stepId_.c_str(), machine_.c_str(), retryCount);
        KxDaemon* d = KxDaemon::theKxDaemon;
        if (d && step) {
            // Giving up must still move the step on, so these three codes force the outcome the
            // start daemon would have reported. InitiateExec and RmStartdFilesTx end with the log
            // line alone.
            if (code() == wq::TC_KillJob) d->forceRemove(step, index_);
            if (code() == wq::TC_VacateJob) d->forceIdle(step, index_);
            if (code() == wq::TC_CompleteJob) d->forceRemoveByMachine(step, step->machineAt(index_));
        }
        return REINIT_GIVE_UP;
    }

    // Uses the purge operations where reInit uses the forced ones. InitiateExec becomes a reject
    // here, while a withdrawn CompleteJob or RmStartdFilesTx leaves the step as it is.
    void cancel_requeue() override {
        KxDaemon* d = KxDaemon::theKxDaemon;
        if (!d || !step) return;
        if (code() == wq::TC_KillJob) d->purgeRemove(step, index_);
        if (code() == wq::TC_VacateJob) d->purgeIdle(step, index_);
        if (code() == wq::TC_InitiateExec) d->purgeReject(step, index_);
    }

private:
    int index_;
    String stepId_;
    String machine_;
};

// The machine is looked up before the order is made, so a null step or an index without a machine
// returns 0 with nothing allocated. Otherwise the result is that of queueStartd.
int queueOrder(KxDaemon* d, ScheddStep* ss, int index, int code, OutboundStepTransAction::Requeue requeue,
               int retries) {
    WqMachine* m = ss ? ss->machineAt(index) : nullptr;
    if (!m) return 0;
    return d->queueStartd(new LifeStepOrder(code, ss, index, requeue, retries), m);
}

}  // namespace

// With bounded nonzero, three resends are followed by forceIdle. With 0 the order is resent
// without end and the 3 is never consulted.
int KxDaemon::sendStartdVacate(ScheddStep* ss, int index, int bounded) {
    return queueOrder(this, ss, index, wq::TC_VacateJob,
                      bounded ? OutboundStepTransAction::REQUEUE_BOUNDED : OutboundStepTransAction::REQUEUE_UNBOUNDED,
                      3);
}

// A single resend: the second failure reported to reInit ends in forceRemove.
int KxDaemon::sendStartdRemove(ScheddStep* ss, int index) {
    return queueOrder(this, ss, index, wq::TC_KillJob, OutboundStepTransAction::REQUEUE_UNBOUNDED, 1);
}

int KxDaemon::sendRmStartdFiles(ScheddStep* ss, int index) {
    return queueOrder(this, ss, index, wq::TC_RmStartdFilesTx, OutboundStepTransAction::REQUEUE_UNBOUNDED, 3);
}

// Goes to index 0 alone, the first machine of the step's list, whatever the number of machines.
int KxDaemon::sendInitiateExec(ScheddStep* ss) {
    return queueOrder(this, ss, 0, wq::TC_InitiateExec, OutboundStepTransAction::REQUEUE_UNBOUNDED, 3);
}

// Five resends, the highest limit here; the sixth failure ends in forceRemoveByMachine.
int KxDaemon::sendCompleteJob(ScheddStep* ss, int index) {
    return queueOrder(this, ss, index, wq::TC_CompleteJob, OutboundStepTransAction::REQUEUE_UNBOUNDED, 5);
}
