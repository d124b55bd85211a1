// CkptUpdate (93) from a start daemon of the step: what the step's
// checkpoint did, applied here, stored, forwarded to the central manager
// and given to a waiting command (CkptTransactions.h).
#include "checkpoints/CkptTransactions.h"
#include "core/ApiNotices.h"
#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "trans/BodiesCmAdmin.h"
#include "trans/TransBody.h"
#include "xdr/WqStream.h"

namespace {

// kFind marks the step lookup; kApply marks the step's lock and the release of its reference in
// runProcessData.
const char* const kFind = "ScheddCkptUpDate";
const char* const kApply = "void ScheddCkptUpdateData::runProcessData()";

// A message of the update travels into the step's message text; keep it
// to one bounded piece.
constexpr int kMaxUpdateMessage = 1024;

}  // namespace

void ScheddCkptUpdateInboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s) return;
    wq::CkptUpdateBody body;
    const char* failed = nullptr;
    if (!wq::decode_body(*s, body, &failed)) {
        dprintfx(D_ALWAYS, "CkptUpdate: Cannot read the update (%s).\n", failed ? failed : "?");
        // The body is freed on the failed read as well as after a good one.
        wq::free_body(body);
        status_ = 0;
        return;
    }
    // The fields move into a ScheddCkptUpdateData so that this daemon's overrides handle the
    // event. The record's routing is not copied: toWaitingCommand goes by the routing stored in
    // the step when the order was accepted.
    auto* update = new ScheddCkptUpdateData;
    update->get_ref("ScheddCkptUpdateInbound");
    if (auto* got = dynamic_cast<CkptUpdateData*>(body.update)) {
        update->stepId = got->stepId;
        update->event = got->event;
        update->time = got->time;
        update->returnCode = got->returnCode;
        update->message = got->message;
        // A message of 1500 characters is cut to its first 1024; one of exactly 1024 stays whole.
        if (update->message.length() > kMaxUpdateMessage)
            update->message = update->message.substr(0, kMaxUpdateMessage);
        update->startTime = got->startTime;
        update->endTime = got->endTime;
        update->primaryError = got->primaryError;
        update->secondaryErrorHigh = got->secondaryErrorHigh;
        update->secondaryErrorLow = got->secondaryErrorLow;
        update->wallClockLeft = got->wallClockLeft;
    }
    wq::free_body(body);
    status_ = 1;
    dprintfx(D_FULLDEBUG, "CkptUpdate: event %s for step %s.\n", update->eventName(), update->stepId.c_str());
    // The update is applied before this call returns, so the reference can be released right after
    // it.
    update->runProcessData(*s, machine());
    update->rel_ref("ScheddCkptUpdateInbound");
}

void ScheddCkptUpdateData::runProcessData(WqStream& s, Machine* sender) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!d) return;
    // Only a start daemon of one of the step's machines reports its
    // checkpoints; anything else is dropped where the step is looked up.
    ScheddStep* ss = d->findStepOfMachine(s, stepId, sender, wq::TC_CkptUpdate, kFind);
    if (!ss) return;
    ss->lockStep(kApply);
    // entry_ gives processCkptEnd the step's schedule entry, which it needs to requeue the step.
    // It is set only while the lock and the reference are held, and cleared before both are given
    // up so that no stale pointer stays behind.
    entry_ = ss;
    processData(ss->getStep());
    entry_ = nullptr;
    ss->unlockStep(kApply);
    ss->rel_stepRef(kApply);
}

int ScheddCkptUpdateData::processCkptStart(Step* step) {
    // The base class applies the event first, so the store and the log line below see the step as
    // the update left it.
    const int rc = CkptUpdateData::processCkptStart(step);
    toCentralManager();
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->storeCompleteStepStatus(step, step->state());
    dprintfx(D_CKPT, "%s Checkpoint started at %d.\n", stepId.c_str(), step->ckpt().ckptStartTime);
    return rc;
}

int ScheddCkptUpdateData::processCkptEnd(Step* step) {
    const int rc = CkptUpdateData::processCkptEnd(step);
    KxDaemon* d = KxDaemon::theKxDaemon;
    StepVars& v = step->stepVars();
    // Only an END event with return code 0 marks the step for a restart from the checkpoint; after
    // any other result the flag stays as it was.
    if (returnCode == 0 && event == END) {
        // The next start of the step restarts it from this checkpoint.
        v.stepFlags |= StepVars::RESTART_FROM_CKPT;
        // The path is built for the log only: directory "/ckpt" and file "step.1" give
        // "/ckpt/step.1", and an empty directory gives the bare file name.
        const String file = v.ckptDir.length() ? String(v.ckptDir) + "/" + String(v.ckptFile) : String(v.ckptFile);
        dprintfx(D_ALWAYS, "%s Checkpoint file %s recorded, checkpoint ended at %d.\n", stepId.c_str(), file.c_str(),
                 step->ckpt().goodCkptTime);
    }
    if (!message.empty()) step->appendMessage(message);
    // The pending type and the reply port must be read before they are cleared below; clearing
    // them earlier would lose the hold and leave the waiting command without its answer. The hold
    // is added to the step's present flags, which are kept.
    if (step->ckpt().ckptPendingType == CkptParms::CKPT_AND_HOLD && d && entry_)
        d->requeueStepFlags(entry_, static_cast<int>(step->flags() | USER_HOLD));
    if (step->ckpt().ckptReplyPort >= 0) toWaitingCommand(step, "processCkptEnd");
    // With the port back at -1 the step can take a new order, and a repeated report finds no
    // command left to tell.
    step->editCkpt().ckptReplyPort = -1;
    step->editCkpt().ckptPendingType = 0;
    toCentralManager();
    if (d) d->storeCompleteStepStatus(step, step->state());
    return rc;
}

int ScheddCkptUpdateData::processCkptStartFail(Step* step) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    // This override does not call the base class; it clears the checkpoint fields itself. As at a
    // checkpoint's end, the waiting command is served before its port is cleared.
    if (!message.empty()) step->appendMessage(message);
    if (step->ckpt().ckptReplyPort >= 0) toWaitingCommand(step, "processCkptStartFail");
    step->editCkpt().ckptReplyPort = -1;
    step->editCkpt().ckptInProgress = 0;
    step->editCkpt().ckptPendingType = 0;
    // A checkpoint that never started is nothing to the central manager.
    if (step->ckpt().ckptStartTime != 0) {
        toCentralManager();
        // Cleared after the notice, so a second failure report does not go to the central manager
        // again.
        step->editCkpt().ckptStartTime = 0;
    }
    if (d) d->storeCompleteStepStatus(step, step->state());
    return 0;
}

void ScheddCkptUpdateData::toCentralManager() {
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!d) return;
    // The transaction copies the fields it sends, so this update may be released while the
    // transaction is still queued.
    if (!d->queueNegotiator(new CkptUpdateOutboundTransaction(*this, 3)))
        dprintfx(D_ALWAYS, "%s Unable to queue CkptUpdate to the central manager.\n", stepId.c_str());
}

// The callers check that the reply port is not negative and clear it afterwards. Stored routing
// decides the way: with it the update returns through the schedule daemon that relayed the order,
// without it straight to the command's host and port.
void ScheddCkptUpdateData::toWaitingCommand(Step* step, const char* from) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!d) return;
    if (step->ckpt().ckptRemoteParms) {
        toRemoteCommand(step, from);
        // The routing goes with the update; the step keeps none.
        step->editCkpt().ckptRemoteParms.reset();
        return;
    }
    const String host = step->ckpt().ckptReplyHost;
    if (!d->queueApiNotice(new CkptUpdateOutboundTransaction(*this, 8), host, step->ckpt().ckptReplyPort))
        dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                 stepId.c_str(), host.c_str());
}

// ---- CkptUpdate out --------------------------------------------------------------------

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(const CkptUpdateData& u, int receiver)
    : OutboundTransAction(wq::TC_CkptUpdate, WQ_STREAM_SOCKET), update_(new CkptUpdateData) {
    setSendingKind(2);
    setReceivingKind(receiver);
    // The transaction owns a separate record, because the caller's update may be gone before the
    // send. Only the fields listed here are sent on; a new field of the update has to be added
    // here and where the inbound transaction copies it.
    update_->get_ref("CkptUpdateOutbound");
    update_->stepId = u.stepId;
    update_->event = u.event;
    update_->time = u.time;
    update_->returnCode = u.returnCode;
    update_->message = u.message;
    update_->startTime = u.startTime;
    update_->endTime = u.endTime;
    update_->primaryError = u.primaryError;
    update_->secondaryErrorHigh = u.secondaryErrorHigh;
    update_->secondaryErrorLow = u.secondaryErrorLow;
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
    update_->rel_ref("CkptUpdateOutbound");
}

void CkptUpdateOutboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s) return;
    wq::CkptUpdateBody body;
    // The record is lent to the body for encoding and taken back at once; the destructor gives up
    // the only reference this class took.
    body.update = update_;
    const int sent = wq::encode_body(*s, body);
    body.update = nullptr;
    // No answer is read, so a successful encode counts as sent; only a failed one sets the status
    // to 0.
    if (!sent) {
        dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate.\n", update_->stepId.c_str());
        setStatus(0);
    }
}

int CkptUpdateOutboundTransaction::reInit(int) {
    // The argument is ignored in favour of the transaction's own count: with a limit of 2, two
    // calls resend and the third gives up. Giving up is only logged and leaves the step as it is.
    if (++retries_ > kRetryLimit) {
        dprintfx(D_ALWAYS, "%s CkptUpdate not delivered. Giving up.\n", update_->stepId.c_str());
        return REINIT_GIVE_UP;
    }
    return REINIT_RESEND;
}
