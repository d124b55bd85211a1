// Notices to the waiting submitter of an interactive job and to a waiting
// checkpoint command (ApiNotices.h), and tellAPI, tellISS and tellCkptAPI,
// which send them.
#include "core/ApiNotices.h"

#include "config/ConfigSnapshot.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "thread/IntervalTimer.h"
#include "trans/BodiesCmAdmin.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStepData.h"
#include "trans/MachineQueue.h"
#include "xdr/WqStream.h"

namespace {

// Builds notices for a process waiting on a step and queues them to the host and port recorded for
// it. The three tell functions find the address and create the notice; queueApiNotice turns the
// host into a machine record and either queues the notice or drops it. Later do_command writes the
// notice to the stream, marking a failed attempt with setStatus(0), and reInit chooses between
// resending and giving up. Deleting a notice matters too: it returns the references held, and for
// APINotifyOutboundTransaction it also removes the step.
const char* const kNew = "ZreEventOutboundTransaction::ZreEventOutboundTransaction(ScheddStep*, KxDaemon&)";
// kNew and kGone label the two ends of one job reference: get_ref in the constructor and rel_ref
// in the destructor.
const char* const kGone = "virtual ZreEventOutboundTransaction::~ZreEventOutboundTransaction()";

}  // namespace

ZreEventOutboundTransaction::ZreEventOutboundTransaction(ScheddStep* s)
    : OutboundStepTransAction(wq::TC_ZreEvent, WQ_STREAM_SOCKET, s, REQUEUE_UNBOUNDED) {
    setSendingKind(2);
    setReceivingKind(8);
    // Without a step the notice keeps the header's defaults: no job, host "unknown" and port -1.
    if (!step) return;
    job_ = step->getJob();
    // Keeps the job alive while the notice waits in a queue or between attempts; the destructor
    // gives the reference back.
    if (job_) job_->get_ref(kNew);
    Step* st = step->getStep();
    if (Job* j = st ? st->job() : nullptr) {
        // These copies serve the log messages only. The destination is worked out separately by
        // queueApiNotice.
        host_ = j->submitHost();
        port_ = j->apiPort();
    }
}

ZreEventOutboundTransaction::~ZreEventOutboundTransaction() {
    if (job_) job_->rel_ref(kGone);
}

void ZreEventOutboundTransaction::do_command() {
    WqStream* s = stream();
    Step* st = step ? step->getStep() : nullptr;
    Job* job = st ? st->job() : nullptr;
    if (!s || !job) return;
    wq::ZreEventBody body;
    body.job = job->id();
    body.step = st->id();
    body.step_record = st;
    const char* failed = nullptr;
    int sent;
    {
        // The block limits both the stamp and the read lock to the encoding: the step cannot
        // change halfway through the record, and the lock is released before the wait for the
        // answer.
        StreamRoute stamp(*s, kRouteFlag);
        step->readLockStep("ZreEventOutboundTransaction");
        sent = wq::encode_body(*s, body, &failed);
        step->unlockStep("ZreEventOutboundTransaction");
    }
    // The body only borrowed the step. With the lock gone the pointer is cleared, and the messages
    // below use just the body's job and step ids.
    body.step_record = nullptr;
    if (!sent) {
        // A string_view must not be built from a null pointer, so a failure that names no item
        // becomes "" and falls to the last message.
        const std::string_view item = failed ? failed : "";
        if (item == "job")
            dprintfx(D_ALWAYS, "API_EVENT: Cannot send job id %s to API on %s.\n", body.job.c_str(), host_.c_str());
        else if (item == "step")
            dprintfx(D_ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", body.step.c_str(), host_.c_str());
        else
            dprintfx(D_ALWAYS, "API_EVENT: Cannot send step %s to API on %s.\n", body.step.c_str(), host_.c_str());
        setStatus(0);
        return;
    }
    dprintfx(D_SCHEDD, "API_EVENT: Sent step %s to API on %s successfully.\n", body.step.c_str(), host_.c_str());
    // The answer's value is not looked at, but it has to arrive: a lost answer fails the attempt,
    // so the receiver can get the same notice again.
    wq::AckBody ack(-1);
    if (!wq::decode_body(*s, ack) || !s->skiprecord()) setStatus(0);
}

int ZreEventOutboundTransaction::reInit(int) {
    const char* id = step ? step->getStepId().c_str() : "";
    // Counts failures before comparing: with kRetryLimit 2 the first and second failure resend,
    // and the third makes retries_ 3 and gives up, three attempts in all.
    if (++retries_ > kRetryLimit) {
        dprintfx(D_ALWAYS,
                 "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling notification.\n", id,
                 host_.c_str(), port_);
        return REINIT_GIVE_UP;
    }
    dprintfx(D_ALWAYS, "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n", id,
             host_.c_str(), port_);
    return REINIT_RESEND;
}

APINotifyOutboundTransaction::~APINotifyOutboundTransaction() {
    // Runs before the base destructor, so job_ still holds its reference here. A machine that is
    // not one of the step's gives a negative index, and nothing is removed.
    WqMachine* to = queueMachine();
    const int index = step && to ? step->machineIndex(to) : -1;
    if (index < 0) return;
    // The submitter used the machine itself: the step ends here with the
    // notice, and the job's heartbeat ends with it.
    if (job_) {
        job_->setCompleting();
        if (HeartbeatTimer* h = job_->heartbeat()) h->stop();
    }
    // Comes last, after the job is marked completing and its heartbeat stopped.
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->forceRemove(step, index);
}

// ---- the checkpoint command's notice -------------------------------------------------

CkptStartFailOutboundTransaction::CkptStartFailOutboundTransaction(const String& step, const String& text,
                                                                   const String& host, int port)
    : OutboundTransAction(wq::TC_CkptUpdate, WQ_STREAM_SOCKET), host_(host), port_(port) {
    setSendingKind(2);
    setReceivingKind(8);
    update_ = new CkptUpdateData;
    // The update is reference counted: this reference belongs to the notice, and the destructor
    // releases it with rel_ref instead of deleting the object.
    update_->get_ref("CkptStartFail");
    update_->stepId = step;
    update_->event = CkptUpdateData::START_FAIL;
    update_->message = text;
}

CkptStartFailOutboundTransaction::~CkptStartFailOutboundTransaction() {
    if (update_) update_->rel_ref("CkptStartFail");
}

void CkptStartFailOutboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s || !update_) return;
    wq::CkptUpdateBody body;
    body.update = update_;
    const int sent = wq::encode_body(*s, body);
    // The body only borrows update_, which stays with the notice because a resend encodes it
    // again.
    body.update = nullptr;
    if (!sent) {
        dprintfx(D_ALWAYS, "%s Unable to send checkpoint startup failure transaction to host %s.\n",
                 update_->stepId.c_str(), host_.c_str());
        setStatus(0);
        return;
    }
    dprintfx(D_SCHEDD, "%s Checkpoint startup failure sent to host %s port %d.\n", update_->stepId.c_str(),
             host_.c_str(), port_);
}

// Same count as for the step notice, three attempts, but only the final failure is logged here.
int CkptStartFailOutboundTransaction::reInit(int) {
    const char* id = update_ ? update_->stepId.c_str() : "";
    if (++retries_ > kRetryLimit) {
        dprintfx(D_ALWAYS, "%s Checkpoint startup failure not delivered to host %s port %d. Giving up.\n", id,
                 host_.c_str(), port_);
        return REINIT_GIVE_UP;
    }
    return REINIT_RESEND;
}

// ---- the senders --------------------------------------------------------------------

int KxDaemon::queueApiNotice(OutboundTransAction* t, Job* job) {
    // An empty host makes the other overload drop the notice and return 0, so a null job needs no
    // clean-up by the caller.
    if (!job) return queueApiNotice(t, String(), -1);
    return queueApiNotice(t, job->submitHost(), job->apiPort());
}

// Takes over the notice in every case, so a caller can pass a fresh object and must not use it
// afterwards. Returns 0 when the host is empty or unknown or the port is not positive; a job with
// port -1, for example, ends in drop_unsent.
int KxDaemon::queueApiNotice(OutboundTransAction* t, const String& host, int port) {
    WqMachine* m = host.empty() ? nullptr : Machine::find_machine(host.c_str());
    if (!m || port <= 0) {
        wq::drop_unsent(t);
        return 0;
    }
    // When set, the override receives the notice and the machine found, and nothing goes to a
    // MachineQueue.
    if (apiQueueOverride) return apiQueueOverride(t, m);
    const String address = m->address().empty() ? m->name() : m->address();
    return MachineQueue::sendTo(address.c_str(), port, WQ_STREAM_SOCKET, t, m);
}

void KxDaemon::tellAPI(ScheddStep* step) {
    Step* s = step ? step->getStep() : nullptr;
    Job* job = s ? s->job() : nullptr;
    if (!job) return;
    const String host = job->submitHost();
    if (queueApiNotice(new ZreEventOutboundTransaction(step), job))
        dprintfx(D_SCHEDD, "tellAPI: Sent state %s to %s.\n", s->stateName(), host.c_str());
    else
        dprintfx(D_ALWAYS, "tellAPI: Unable to send state %s to %s.\n", s->stateName(), host.c_str());
}

void KxDaemon::tellISS(ScheddStep* step) {
    Step* s = step ? step->getStep() : nullptr;
    Job* job = s ? s->job() : nullptr;
    if (!job) return;
    // Copied before queueing, because the end of the notice can remove the step; the messages
    // below need neither step nor job.
    const String host = job->submitHost();
    auto* notice = new APINotifyOutboundTransaction(step);
    // Its receiver is the framework's default.
    notice->setSendingKind(0);
    // Both calls replace the 2 and 8 set by the base constructor, so they belong between
    // construction and queueing.
    notice->setReceivingKind(0);
    if (queueApiNotice(notice, job))
        dprintfx(D_SCHEDD, "tellISS: Sending APINotifyOutboundTx to %s.\n", host.c_str());
    else
        dprintfx(D_ALWAYS, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n", host.c_str());
}

void KxDaemon::tellCkptAPI(ScheddStep* step) {
    Step* s = step ? step->getStep() : nullptr;
    // Only a command that still waits is answered, and only once.
    if (!s || s->ckpt().ckptReplyPort < 0) return;
    const String host = s->ckpt().ckptReplyHost;
    const int port = s->ckpt().ckptReplyPort;
    // Cleared before queueing, so even a notice that cannot be queued uses up the one answer: with
    // port 40000 the first call sends to 40000, and a second finds -1 and returns above. Host and
    // port therefore have to be copied first.
    s->editCkpt().ckptReplyPort = -1;
    const String id = step->getStepId();
    const String text =
        String::format("%s: Step %s terminated before checkpoint status could be determined.\n", myName(), id.c_str());
    if (!queueApiNotice(new CkptStartFailOutboundTransaction(id, text, host, port), host, port))
        dprintfx(D_ALWAYS,
                 "%s Unable to send checkpoint startup failure transaction to host %s, machine object not "
                 "found.\n",
                 id.c_str(), host.c_str());
}
