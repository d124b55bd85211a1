// The MoveJob order (cm/requests/MoveJob.h).
#include "requests/MoveJob.h"

#include "core/StepCommands.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "trans/BodiesSchedd.h"
#include "trans/ReturnData.h"
#include "xdr/WqStream.h"

namespace {

// The request's reference is taken in MoveJobIn.cpp under kOrderRef, which spells this same name,
// and given back here under this tag. Keep the two texts alike so that a get and its release can
// be paired.
constexpr const char* kRef = "MoveJobOutboundTransaction";

}  // namespace

// The request's reference is adopted without a get_ref, while each step gains one of its own. Null
// steps are dropped here, so the destructor and release_steps() can use steps_[i] untested.
MoveJobOutboundTransaction::MoveJobOutboundTransaction(WqMoveJobParms* parms, cmMachine* machine,
                                                       Vector<cmStep*>& steps)
    : OutboundTransAction(wq::TC_MoveJob, WQ_STREAM_SOCKET), parms_(parms), machine_(machine) {
    setSendingKind(3);
    setReceivingKind(2);
    for (int i = 0; i < steps.size(); ++i) {
        if (!steps[i]) continue;
        steps[i]->get_ref(kRef);
        steps_.insert(steps[i]);
    }
}

MoveJobOutboundTransaction::~MoveJobOutboundTransaction() {
    if (parms_) parms_->rel_ref(kRef);
    for (int i = 0; i < steps_.size(); ++i) steps_[i]->rel_ref(kRef);
}

// Makes one attempt: write the request, then wait for the Ack. Both failure paths set status 0 and
// leave the steps marked; the marks are cleared only in give_up(), once no resend is due.
void MoveJobOutboundTransaction::do_command() {
    const char* fn = "virtual void MoveJobOutboundTransaction::do_command()";
    const String target = getQueueMachineName();
    dprintfx(D_VEVEZO, "%s: Sending MoveJob data to Schedd on %s.\n", fn, target.c_str());
    WqStream* s = stream();
    wq::MoveJobBody body;
    body.parms = parms_;
    // The body ends the record: a failure to end it fails the routing too.
    const int sent = s && parms_ ? wq::encode_body(*s, body) : 0;
    // The request stays this order's for a resend.
    body.parms = nullptr;
    // A missing stream or request also gives 0, so past this test s and parms_ are both non-null
    // and are used without a check.
    if (!sent) {
        dprintfx(D_ALWAYS, "%s: Error routing move job data to %s.\n", fn, target.c_str());
        setStatus(0);
        return;
    }
    // The answer's value says nothing; a missing one may mean the order
    // never arrived, so it is sent again.
    wq::AckBody ack(-1);
    if (!wq::decode_body(*s, ack)) {
        dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s.\n", fn, target.c_str());
        setStatus(0);
        return;
    }
    s->skiprecord();
    dprintfx(D_FULLDEBUG, "%s: Schedd on %s answered %d for job %s.\n", fn, target.c_str(), ack.value,
             parms_->jobId.c_str());
    // A request without remoteParms has nobody waiting. The result is the argument after the
    // transaction code: 0 here, -2 in give_up().
    if (parms_->remoteParms) {
        String text;
        dprintfToBuf(text, D_NOHEADER, "%s: The schedule daemon on %s has taken the order to move job %s.\n",
                     "wqmovejob", target.c_str(), parms_->jobId.c_str());
        wq::send_cmd_return_data(*parms_->remoteParms.get(), 2, 0, wq::TC_MoveJob, 0, text, parms_->jobId);
    }
}

// Chooses between a resend and the end. With a limit of 3, failures one to three raise retries_ to
// 1, 2 and 3 and resend; the fourth makes it 4 and gives up, so there are at most four sends. A
// daemon that is down, or a null machine_, ends the order at the first failure.
int MoveJobOutboundTransaction::reInit(int) {
    const char* fn = "virtual int MoveJobOutboundTransaction::reInit(int)";
    const String target = machine_ ? machine_->name() : getQueueMachineName();
    bool up = false;
    if (machine_) {
        // The state is copied under the machine's lock, which is dropped before give_up() goes on
        // to take the queue and step locks.
        machine_->lock(fn);
        up = machine_->schedd_state == 0;
        machine_->unlock(fn);
    }
    if (++retries_ <= retry_limit_ && up) {
        dprintfx(D_VEVEZO, "%s: Failed to send MoveJobCmd to Schedd on %s, will retry. Retry count = %d.\n", fn,
                 target.c_str(), retries_);
        return REINIT_RESEND;
    }
    give_up();
    return REINIT_GIVE_UP;
}

// Also called by queue_order() for an order that was never queued, so it must not rely on an
// earlier send.
void MoveJobOutboundTransaction::give_up() {
    const char* fn = "void MoveJobOutboundTransaction::give_up()";
    const String target = machine_ ? machine_->name() : getQueueMachineName();
    String text;
    const char* program = cm::thecm ? cm::thecm->programName().c_str() : "Waveq_negotiator";
    dprintfToBuf(text, D_NOHEADER | D_NLS, 1, 15, "%1$s: 7831-021 Cannot connect to Waveq_schedd on host %2$s.\n",
                 program, target.c_str());
    dprintfx(D_ALWAYS, "%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n", fn,
             parms_ ? parms_->jobId.c_str() : "", target.c_str());
    if (parms_ && parms_->remoteParms)
        wq::send_cmd_return_data(*parms_->remoteParms.get(), 2, 1, wq::TC_MoveJob, -2, text, parms_->jobId);
    release_steps();
}

// Takes "Update Queues" for writing and then one step lock at a time, so the caller must hold
// neither.
void MoveJobOutboundTransaction::release_steps() {
    const char* fn = "void MoveJobOutboundTransaction::release_steps()";
    cm* d = cm::thecm;
    if (!d) return;
    TracedLock::write(d->update_queues, fn, "Update Queues");
    for (int i = 0; i < steps_.size(); ++i) {
        cmStep* s = steps_[i];
        WQ_STEP_WRITE_LOCK(s);
        d->refile_step(s, [&] {
            s->clearFlag(MOVE_JOB_HOLD);
            // A step held only by the mark is Idle again by now and is entered anew under its
            // user, after leaving the user, group and class queues. One with a user or system hold
            // skips this and stays held.
            if (!s->hasFlag(USER_HOLD) && !s->hasFlag(SYSTEM_HOLD) && s->state() == Step::IDLE) {
                leave_user_group_class_queues(s);
                d->add_to_user(s);
            }
        });
        WQ_STEP_UNLOCK(s);
        dprintfx(D_ALWAYS, "Step %s is no longer being moved.\n", s->id().c_str());
    }
    d->negotiation_requested = 1;
    TracedLock::release(d->update_queues, fn, "Update Queues");
}
