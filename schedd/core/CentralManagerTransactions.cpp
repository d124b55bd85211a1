// The schedule daemon's reports about itself and its steps: the reset
// request at start-up (code 22) and the shutdown notice (code 24), both
// empty records with no answer; its machine record (19); a hold for the
// central manager (40); the central-manager time-out notice to the local
// master (66); and the step status reports (8 to 12, 65, 98, 99, 114), each
// answered with one int that is not examined.
#include "core/CentralManagerTransactions.h"

#include <cstring>
#include <ctime>

#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Machine.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

// Sends the schedule daemon's reports, each a transaction that carries its own data from
// construction on. When a stream is available do_command encodes the body and, for holds and step
// reports, reads an acknowledgement; setStatus(0) marks a failed attempt, and reInit decides what
// follows. The policies differ: the reset request is resent without limit, a hold up to a limit,
// and the shutdown notice and the machine record are not resent. The step reports share
// JobStatusOutboundTransaction, to which completion and rejection add one field.
// ShutdownNoticeWait links the shutdown notice to whoever waits for it.
ResetCMOutboundTransaction::ResetCMOutboundTransaction() : OutboundTransAction(wq::TC_ScheddReset, WQ_STREAM_SOCKET) {}

ResetCMOutboundTransaction::~ResetCMOutboundTransaction() = default;

void ResetCMOutboundTransaction::do_command() {
    WqStream* s = stream();
    wq::EmptyBody body(code());
    // A missing stream is treated like a failed encoding; the test for it must come first, since
    // encode_body dereferences s.
    if (!s || !wq::encode_body(*s, body)) {
        dprintfx(D_ALWAYS, "ResetCM: Cannot send the reset request to the central manager.\n");
        setStatus(0);
        return;
    }
    dprintfx(D_SCHEDD, "ResetCM: Reset request sent to the central manager.\n");
}

// The failure count is only logged. The fiftieth failure is answered with a resend just like the
// first.
int ResetCMOutboundTransaction::reInit(int failures) {
    dprintfx(D_SCHEDD, "ResetCM: Attempt %d to reach the central manager failed; retrying.\n", failures);
    return REINIT_RESEND;
}

// One notice can post several times, for instance in do_command after sending and again in its
// destructor. A post therefore means that there is nothing left to wait for, not that the notice
// was delivered.
void ShutdownNoticeWait::post() {
    event_.post(1);
}

// True if a post was seen in time, false otherwise. The milliseconds are narrowed to int, so the
// timeout has to stay below about 24 days.
bool ShutdownNoticeWait::wait(std::chrono::milliseconds timeout) {
    return event_.wait_for(static_cast<int>(timeout.count()), nullptr) == 1;
}

bool ShutdownNoticeWait::posted() {
    return event_.posted() != 0;
}

// The wait object is shared, so it outlives whichever ends first, the notice or the waiter that
// ran into its timeout.
ScheddShutdownOutboundTransaction::ScheddShutdownOutboundTransaction(std::shared_ptr<ShutdownNoticeWait> wait)
    : OutboundTransAction(wq::TC_ScheddShutdown, WQ_STREAM_SOCKET), wait_(std::move(wait)) {}

ScheddShutdownOutboundTransaction::~ScheddShutdownOutboundTransaction() {
    // However it ends, nobody waits for it past its life.
    if (wait_) wait_->post();
}

void ScheddShutdownOutboundTransaction::do_command() {
    WqStream* s = stream();
    wq::EmptyBody body(code());
    if (!s || !wq::encode_body(*s, body)) {
        dprintfx(D_ALWAYS, "ScheddShutdown: Cannot send the shutdown notice to the central manager.\n");
        setStatus(0);
        return;
    }
    dprintfx(D_SCHEDD, "ScheddShutdown: Shutdown notice sent to the central manager.\n");
    // Lets the waiter go on as soon as the notice is written, without waiting for the transaction
    // to be destroyed. The failure path above does not post; reInit or the destructor does.
    if (wait_) wait_->post();
}

// One attempt only: the waiter is released at once instead of being held through retries.
int ScheddShutdownOutboundTransaction::reInit(int failures) {
    dprintfx(D_ALWAYS, "ScheddShutdown: The shutdown notice did not reach the central manager; not retried.\n");
    if (wait_) wait_->post();
    return REINIT_GIVE_UP;
}

void ScheddShutdownOutboundTransaction::cancel() {
    if (wait_) wait_->post();
}

void ScheddShutdownOutboundTransaction::dequeued() {
    // Posted before the base call, so the waiter's release does not depend on what the base does
    // with the transaction.
    if (wait_) wait_->post();
    OutboundTransAction::dequeued();
}

// ---- machine record (19) -------------------------------------------------------

SendWqMachineOutboundTransaction::SendWqMachineOutboundTransaction(WqMachine* machine)
    : OutboundTransAction(wq::TC_ScheddInfo, WQ_STREAM_SOCKET), machine_(machine) {
    setSendingKind(2);
    setReceivingKind(3);
    // The record is buffered now, with the route flag as it stands after the two calls above. What
    // is sent is the machine as it was at construction; later changes need a new transaction.
    if (!body_.set_machine(machine_, routeFlag()))
        dprintfx(D_ALWAYS, "SendWqMachine: Failed to buffer machine context.\n");
}

SendWqMachineOutboundTransaction::~SendWqMachineOutboundTransaction() {
    // Gives back what set_machine buffered, so it has to wait until no attempt can follow.
    body_.release();
}

void SendWqMachineOutboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    const char* failed = nullptr;
    if (!wq::encode_body(*s, body_, &failed)) {
        if (std::strcmp(failed, wq::kEndOfRecordItem) == 0)
            dprintfx(D_ALWAYS, "SendWqMachine: Failed to send endofrecord to central manager.\n");
        else
            dprintfx(D_ALWAYS, "SendWqMachine: Failed to send machine context to central manager.\n");
        setStatus(0);
    }
}

// A failed machine record is not repeated.
int SendWqMachineOutboundTransaction::reInit(int) {
    return REINIT_GIVE_UP;
}

// ---- hold (40) -----------------------------------------------------------------

ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction(WqHoldParms* parms)
    : OutboundTransAction(wq::TC_Hold, WQ_STREAM_SOCKET), parms_(parms) {
    // The transaction owns parms from here on: the destructor deletes it, so the caller must pass
    // a heap object and not delete it.
    setSendingKind(2);
    setReceivingKind(3);
}

ScheddHoldOutboundTransaction::~ScheddHoldOutboundTransaction() {
    if (parms_) {
        parms_->steps.clear();
        delete parms_;
    }
}

// Names the hold in log messages by its first step only; a hold of several steps is logged under
// that one. Empty without parameters or steps.
String ScheddHoldOutboundTransaction::step_name() const {
    if (!parms_ || parms_->steps.size() == 0) return String();
    return parms_->steps[0];
}

void ScheddHoldOutboundTransaction::do_command() {
    WqStream* s = stream();
    String name = step_name();
    if (!s || !parms_) {
        setStatus(0);
        return;
    }
    wq::HoldBody body;
    body.parms = parms_;
    const char* failed = nullptr;
    if (!wq::encode_body(*s, body, &failed)) {
        if (std::strcmp(failed, wq::kEndOfRecordItem) == 0)
            dprintfx(D_ALWAYS, "SCHEDD_HOLD: Error sending endofrecord for step %s.\n", name.c_str());
        else
            dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot send hold parameters to CM for step %s.\n", name.c_str());
        setStatus(0);
        return;
    }
    // Only the arrival of the answer counts, not its value. Without it the attempt fails, even
    // though the central manager may have read the hold already.
    wq::AckBody ack;
    if (!wq::decode_body(*s, ack) || !s->skiprecord()) {
        dprintfx(D_ALWAYS,
                 "SCHEDD_HOLD: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
                 name.c_str());
        setStatus(0);
    }
}

int ScheddHoldOutboundTransaction::reInit(int) {
    ++retries_;
    // With a limit of N, failures 1 to N resend and failure N+1 gives up. By then retries_ equals
    // the number of attempts made, which is the figure the message prints.
    if (retries_ > kRetryLimit) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Step %s tried to send to central manager %d times. Giving up.\n",
                 step_name().c_str(), retries_);
        return REINIT_GIVE_UP;
    }
    return REINIT_RESEND;
}

// ---- central-manager time-out (66) ---------------------------------------------

CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction(String centralManager)
    : OutboundTransAction(wq::TC_CMtimeout, WQ_STREAM_SOCKET) {
    body_.central_manager = std::move(centralManager);
}

CMtimeoutOutboundTransaction::~CMtimeoutOutboundTransaction() = default;

void CMtimeoutOutboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    // The attempt counts as good once the body is encoded; no answer is read.
    if (!wq::encode_body(*s, body_)) {
        dprintfx(D_ALWAYS, "CMtimeout: Cannot send the time-out of central manager %s to the master.\n",
                 body_.central_manager.c_str());
        setStatus(0);
    }
}

// ---- step status reports -------------------------------------------------------

String dispatch_time_text(int seconds) {
    // Zero stands for a step with no dispatch time; formatting it would print a date in 1970.
    if (seconds == 0) return String("UNKNOWN");
    time_t t = seconds;
    struct tm tmv;
    char buf[64];
    // localtime_r fills the local tmv, so threads do not share a result. In UTC 1700000000 gives
    // "Tue Nov 14 22:13:20 2023"; if the conversion fails or the text does not fit buf, the plain
    // number is returned.
    if (!localtime_r(&t, &tmv) || std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv) == 0)
        return String::format("%d", seconds);
    return String(buf);
}

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int code, const String& stepId, int dispatchTime)
    : OutboundStepTransAction(code, WQ_STREAM_SOCKET, nullptr, REQUEUE_UNBOUNDED), body_(code) {
    // The base gets a null step, and the report keeps the id and the dispatch time instead. It
    // therefore does not depend on the step still existing when it is sent or resent.
    body_.step = stepId;
    body_.dispatch_time = dispatchTime;
    setSendingKind(2);
    setReceivingKind(3);
}

// Chosen for a modifiable String without a dispatch time. The time becomes 0, which the log shows
// as "UNKNOWN".
JobStatusOutboundTransaction::JobStatusOutboundTransaction(int code, String& stepId)
    : JobStatusOutboundTransaction(code, static_cast<const String&>(stepId), 0) {
    dprintfx(D_SCHEDD, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n", body_.step.c_str());
}

namespace {
// This helper and the next run in the constructor's initializer list, before its body could test
// the step, so they handle null themselves: an empty id and dispatch time 0.
String id_of(ScheddStep* step) {
    return step ? step->getStepId() : String();
}
int dispatch_of(ScheddStep* step) {
    Step* s = step ? step->getStep() : nullptr;
    return s ? s->dispatchTime : 0;
}
}  // namespace

// Id and dispatch time are read once, here. If the step is dispatched again while the report is
// queued, the report still carries the earlier time.
JobStatusOutboundTransaction::JobStatusOutboundTransaction(int code, ScheddStep* step)
    : JobStatusOutboundTransaction(code, id_of(step), dispatch_of(step)) {
    dprintfx(D_SCHEDD,
             "JobStatusOutboundTransAction instantiated with ScheddStep object, step id = %s, dispatched at %s.\n",
             body_.step.c_str(), dispatch_time_text(body_.dispatch_time).c_str());
}

JobStatusOutboundTransaction::~JobStatusOutboundTransaction() = default;

void JobStatusOutboundTransaction::do_command() {
    const char* p = prefix();
    String when = dispatch_time_text(body_.dispatch_time);
    dprintfx(D_SCHEDD, "%s: Sending status update for step %s, dispatched at %s, to central manager.\n", p,
             body_.step.c_str(), when.c_str());
    WqStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    const char* failed = nullptr;
    // On failure encode_body names the item it could not write, and the chain below turns that
    // into a message. The completion and machine items are filled in by the two derived reports.
    if (!wq::encode_body(*s, body_, &failed)) {
        const String& id = body_.step;
        if (std::strcmp(failed, "step") == 0)
            dprintfx(D_ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", p, id.c_str());
        else if (std::strcmp(failed, "dispatch_time") == 0)
            dprintfx(D_ALWAYS, "%s: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n", p,
                     when.c_str(), id.c_str());
        else if (std::strcmp(failed, "completion") == 0)
            dprintfx(D_ALWAYS, "%s: Cannot send completion, %d, for step id %s to central manager. Will retry.\n", p,
                     body_.completion, id.c_str());
        else if (std::strcmp(failed, "machine") == 0)
            dprintfx(D_ALWAYS, "%s: Cannot send reject machine, %s, for step id %s to central manager. Will retry.\n",
                     p, body_.machine.c_str(), id.c_str());
        else
            dprintfx(D_ALWAYS, "%s: Cannot send endofrecord for step %s to central manager. Will retry.\n", p,
                     id.c_str());
        setStatus(0);
        return;
    }
    // The value is ignored but the answer is required. If it is lost after the central manager
    // read the report, the attempt still counts as failed, so the same report can arrive twice.
    wq::AckBody ack;
    if (!wq::decode_body(*s, ack) || !s->skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Cannot receive acknowledgement for step %s from central manager. Will retry.\n", p,
                 body_.step.c_str());
        setStatus(0);
    }
}

CMCompletionOutboundTransaction::CMCompletionOutboundTransaction(ScheddStep* step, int completionCode)
    : JobStatusOutboundTransaction(wq::TC_JobCompleted, step) {
    // Set after the base constructor has logged the report, but before anyone can queue it.
    body_.completion = completionCode;
}

// For callers that have only the id and the time, not the ScheddStep; unlike the step form it logs
// nothing at construction.
CMCompletionOutboundTransaction::CMCompletionOutboundTransaction(const String& stepId, int dispatchTime,
                                                                 int completionCode)
    : JobStatusOutboundTransaction(wq::TC_JobCompleted, stepId, dispatchTime) {
    body_.completion = completionCode;
}

CMCompletionOutboundTransaction::~CMCompletionOutboundTransaction() = default;

CMRejectOutboundTransaction::CMRejectOutboundTransaction(ScheddStep* step, const String& machine)
    : JobStatusOutboundTransaction(wq::TC_JobRejected, step) {
    // Names the machine for the rejection; the base also quotes it when that item cannot be sent.
    body_.machine = machine;
}

// The form without a ScheddStep: the caller supplies the dispatch time that the other form reads
// from the step.
CMRejectOutboundTransaction::CMRejectOutboundTransaction(const String& stepId, int dispatchTime, const String& machine)
    : JobStatusOutboundTransaction(wq::TC_JobRejected, stepId, dispatchTime) {
    body_.machine = machine;
}

CMRejectOutboundTransaction::~CMRejectOutboundTransaction() = default;
