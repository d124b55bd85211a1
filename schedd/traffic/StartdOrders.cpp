// The orders to the start daemons of a step's machines (StartdOrders.h).
// They run on the sending thread of their machine's queue and read the
// step without its lock: each holds a step reference, and what they print
// was copied when they were made. Only the initiate-exec order takes the
// step lock, around the vacate of the step.
#include "traffic/StartdOrders.h"

#include <cerrno>
#include <memory>

#include "config/ConfigSnapshot.h"
#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Status.h"
#include "records/Step.h"
#include "records/Task.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStepData.h"
#include "xdr/WqStream.h"

namespace {

// Asked for at each use, as there may be no daemon object; callers test for null before they act
// on the step.
KxDaemon* daemon() {
    return KxDaemon::theKxDaemon;
}

}  // namespace

// ---- the job as a start daemon gets it -------------------------------------------

int cut_job_for_startd(Element* e, const StartdJobCut& cut) {
    // The result is 1 to send the element and 0 to leave it out. A null element, or one whose
    // class does not match its type code, is let through: only what is recognised as not meant for
    // this machine is held back.
    if (!e) return 1;
    const char* id = cut.stepId.c_str();
    const char* to = cut.machine.c_str();
    switch (e->sub_type()) {
        case WQ_TYPE_MACHINE: {
            auto* m = dynamic_cast<WqMachine*>(e);
            return !m || m->name() == cut.machine;
        }
        case WQ_TYPE_NODE: {
            auto* n = dynamic_cast<Node*>(e);
            if (!n) return 1;
            UiLink* cursor = nullptr;
            // A node goes to a machine that is on its list. With node A on m1 and m2 and node B on
            // m3, the job cut for m2 holds A and not B.
            for (WqMachine* m = n->machines().next(cursor); m; m = n->machines().next(cursor)) {
                if (m->name() != cut.machine) continue;
                dprintfx(D_SCHEDD, "%s: Step %s sending node %s to Startd on %s.\n", cut.label, id, n->name().c_str(),
                         to);
                return 1;
            }
            return 0;
        }
        case WQ_TYPE_STEP: {
            auto* other = dynamic_cast<Step*>(e);
            if (!other) return 1;
            // The job may hold several steps; only the one being started travels.
            if (other->id() != cut.stepId) return 0;
            // stepLine is itself the format, so whoever fills the cut must give it exactly three
            // string places: label, step identifier and machine, in that order.
            dprintfx(D_SCHEDD, cut.stepLine, cut.label, id, to);
            return 1;
        }
        case WQ_TYPE_FIRST_MACHINE_DATA:
            // Without firstDataToFirstOnly each machine gets this data; with it, only the cut
            // marked first does.
            return !cut.firstDataToFirstOnly || cut.first;
        case WQ_TYPE_TASK: {
            auto* t = dynamic_cast<Task*>(e);
            if (!t) return 1;
            // The master task goes to the first machine alone, while other tasks pass for any
            // machine whose node is sent.
            if (t->isMaster()) {
                if (!cut.first) return 0;
                dprintfx(D_SCHEDD, "%s: Step %s sending the Master task to Startd on %s.\n", cut.label, id, to);
                return 1;
            }
            dprintfx(D_SCHEDD, "%s: Step %s sending the slave task to Startd on %s.\n", cut.label, id, to);
            return 1;
        }
        default:
            return 1;
    }
}

// Gives 0 for a null machine, so a caller must take 0 as no port.
int KxDaemon::startdStreamPort(WqMachine* m) {
    return m ? daemonPortOn(m->name(), wq::Program::Startd) : 0;
}

// ---- the common part ------------------------------------------------------------

StartdStepOrder::StartdStepOrder(int code, ScheddStep* s, int index, Requeue requeue, int limit)
    : OutboundStepTransAction(code, WQ_STREAM_SOCKET, s, requeue), index_(index) {
    setSendingKind(2);
    setReceivingKind(4);
    retryLimit = limit;
    // The texts are copied now because the sending thread prints and writes them later without the
    // step lock. With no step, or no machine at this index, they stay empty.
    if (step) {
        stepId_ = step->getStepId();
        if (WqMachine* m = step->machineAt(index)) machine_ = m->name();
    }
}

StartdStepOrder::~StartdStepOrder() = default;

bool StartdStepOrder::writeStepId() {
    WqStream* s = stream();
    if (!s) return false;
    wq::StepIdBody body(code());
    body.step = stepId_;
    // The last argument leaves the record open, so the caller must follow with endRecord() before
    // it waits for an answer; otherwise the start daemon has no complete record to act on.
    return wq::encode_body(*s, body, nullptr, false) != 0;
}

bool StartdStepOrder::endRecord() {
    WqStream* s = stream();
    return s && wq::end_body_record(*s);
}

bool StartdStepOrder::readAnswer(int& value) {
    WqStream* s = stream();
    if (!s) return false;
    wq::AckBody ack(value);
    // The rest of the record is skipped so that the stream is left at a record boundary. The
    // caller's value is assigned only after both steps succeed, so on failure it keeps what the
    // caller put there.
    if (!wq::decode_body(*s, ack) || !s->skiprecord()) return false;
    value = ack.value;
    return true;
}

// Looked up in the live step at each call, unlike the copied names, so it shows what the machine
// has reported since the order was made. Null if the step, the machine or its status is missing.
Status* StartdStepOrder::machineStatus() const {
    Step* st = step ? step->getStep() : nullptr;
    WqMachine* m = step ? step->machineAt(index_) : nullptr;
    return st && m ? st->statusOf(m) : nullptr;
}

// The -1 stands for a missing status, and a switch over the codes must have a branch for it.
int StartdStepOrder::machineStatusCode() const {
    Status* st = machineStatus();
    return st ? st->state() : -1;
}

// ---- verify (55) ----------------------------------------------------------------

VerifyJobOutboundTransaction::VerifyJobOutboundTransaction(ScheddStep* s, int index)
    : StartdStepOrder(wq::TC_VerifyJob, s, index, REQUEUE_UNBOUNDED, 0) {
    // The mark stands as long as this object lives: set here, and taken down in the destructor, so
    // it goes however the order ends, whether answered, given up or dropped from the queue.
    if (step) step->setMachineOrders(index, ScheddStep::ORDER_VERIFY_QUEUED);
}

VerifyJobOutboundTransaction::~VerifyJobOutboundTransaction() {
    if (step) step->clearMachineOrders(index_, ScheddStep::ORDER_VERIFY_QUEUED);
}

void VerifyJobOutboundTransaction::do_command() {
    WqStream* s = stream();
    Step* st = step ? step->getStep() : nullptr;
    const int dispatch = st ? st->dispatchTime : 0;
    const String when = dispatch_time_text(dispatch);
    dprintfx(D_SCHEDD, "VERIFY_JOB: Step %s (dispatched at %s) status requested from machine %s.\n", stepId_.c_str(),
             when.c_str(), machine_.c_str());
    // Failure is assumed first, so each early return below leaves the order unsent and open to
    // another try.
    setStatus(0);
    if (!s) return;
    wq::VerifyJobBody body;
    body.step = stepId_;
    body.dispatch_time = dispatch;
    const char* failed = nullptr;
    if (!wq::encode_body(*s, body, &failed, false)) {
        // The encoder names the field it stopped at, which picks the message: the identifier, or
        // else the dispatch time.
        if (failed && std::string_view(failed) == "step")
            dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot send step id %s to machine %s.\n", stepId_.c_str(),
                     machine_.c_str());
        else
            dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot send dispatch time %s for step id %s to machine %s.\n", when.c_str(),
                     stepId_.c_str(), machine_.c_str());
        return;
    }
    if (!endRecord()) {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Error sending endofrecord.\n");
        return;
    }
    int answer = -1;
    const bool read = readAnswer(answer);
    // An answer of -1 is handled as if none had come. The variable starts at -1 as well, so both
    // cases end in the same way.
    if (!read || answer == -1) {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot receive ack from Startd on machine %s for step %s. Will requeue.\n",
                 machine_.c_str(), stepId_.c_str());
        setStatus(0);
        return;
    }
    setStatus(1);
    dprintfx(D_SCHEDD, "VERIFY_JOB: Startd on %s answered %d for step %s.\n", machine_.c_str(), answer,
             stepId_.c_str());
    // An answer of 0 still counts as delivered and is not asked again; the daemon is told that
    // this machine has no verification to give. Other answers need nothing more here.
    if (answer == 0 && daemon()) daemon()->noVerification(step, index_);
}

// Called when the order will not be tried again. What the machine was last known to be doing
// decides how its part of the step is closed.
void VerifyJobOutboundTransaction::cancel_requeue() {
    KxDaemon* d = daemon();
    if (!d) return;
    const int code = machineStatusCode();
    // A step back in the idle queue (vacated, say) has its orders dropped:
    // there is nothing left to verify on that machine, and nothing to end.
    Step* st = step ? step->getStep() : nullptr;
    // Without this return the step would go on into the switch, where each branch hands it to one
    // of the purge calls, though it is waiting to be started anew.
    if (code == Status::NO_STATUS && st && st->state() == Step::IDLE) {
        dprintfx(D_SCHEDD, "VERIFY_JOB::cancel_requeue: Step %s is idle again; nothing to verify.\n", stepId_.c_str());
        return;
    }
    // A machine that was starting or vacating lets the step go back to idle, and one that was sent
    // a remove has it removed. A status with no branch of its own, such as the -1 of a missing
    // one, is logged and treated as a remove, so the step is not left waiting for this machine.
    switch (code) {
        case Status::START_ACCEPTED:
        case Status::READY:
        case 7:
        case Status::VACATE_SENT:
            dprintfx(D_SCHEDD, "VERIFY_JOB::cancel_requeue: Calling purgeIdle for step %s.\n", stepId_.c_str());
            d->purgeIdle(step, index_);
            break;
        case 6:
            dprintfx(D_SCHEDD, "VERIFY_JOB::cancel_requeue: Calling purgeComplete for step %s.\n", stepId_.c_str());
            d->purgeComplete(step, index_);
            break;
        case Status::REMOVE_SENT:
            dprintfx(D_SCHEDD, "VERIFY_JOB::cancel_requeue: Calling purgeRemove for step %s.\n", stepId_.c_str());
            d->purgeRemove(step, index_);
            break;
        default:
            dprintfx(D_ALWAYS, "VERIFY_JOB::cancel_requeue: Invalid state %d for step %s. Calling purgeRemove.\n", code,
                     stepId_.c_str());
            d->purgeRemove(step, index_);
            break;
    }
}

// ---- remove (53) ----------------------------------------------------------------

StartdRemoveOutboundTransaction::StartdRemoveOutboundTransaction(ScheddStep* s, int index)
    : StartdStepOrder(wq::TC_KillJob, s, index, REQUEUE_UNBOUNDED, kRetryLimit) {}

StartdRemoveOutboundTransaction::~StartdRemoveOutboundTransaction() = default;

void StartdRemoveOutboundTransaction::do_command() {
    dprintfx(D_SCHEDD, "REMOVE_FRGN_JOB: Step %s enqueued to Startd on machine %s.\n", stepId_.c_str(),
             machine_.c_str());
    // Stays 0 through each early return, so an order that was not answered is open to another try.
    setStatus(0);
    if (!writeStepId()) {
        dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Step %s cannot send id. errno=%d.\n", stepId_.c_str(), errno);
        return;
    }
    if (!endRecord()) {
        dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Step %s cannot send endofrecord.\n", stepId_.c_str());
        return;
    }
    int answer = -1;
    // A start daemon that answers -1 is asked again, as if it had not answered.
    if (!readAnswer(answer) || answer == -1) {
        dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Step %s cannot receive ack. Will requeue.\n", stepId_.c_str());
        return;
    }
    setStatus(1);
    // A machine that does not know the step has nothing to end, so the daemon closes the machine's
    // part itself. The status is 1 by now, so the order is not sent again.
    if (answer == 0) {
        dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Startd on machine %s doesn't recognize step %s. Calling forceRemove.\n",
                 machine_.c_str(), stepId_.c_str());
        if (daemon()) daemon()->forceRemove(step, index_);
    }
}

// Decides on another try after a failed one. The end of the step on this machine is checked first,
// so that case gives up without a forceRemove.
int StartdRemoveOutboundTransaction::reInit(int) {
    Status* st = machineStatus();
    // The machine ended the step meanwhile: nothing is left to remove.
    if (st && (st->isTerminated() || st->state() == Status::TERMINATED)) return REINIT_GIVE_UP;
    // The count goes up before the comparison. From a count of 0 and with a limit of 3, the first
    // three calls resend and the fourth gives up and logs 4.
    if (++retryCount <= retryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n", stepId_.c_str(),
             machine_.c_str(), retryCount);
    // The machine could not be reached, so its part of the step is ended here without it;
    // otherwise the removal would wait for it without end.
    if (daemon()) daemon()->forceRemove(step, index_);
    return REINIT_GIVE_UP;
}

void StartdRemoveOutboundTransaction::cancel_requeue() {
    dprintfx(D_SCHEDD, "REMOVE_FRGN_JOB: Calling purgeRemove for step %s.\n", stepId_.c_str());
    // The order was dropped from the queue before the tries ran out, so the machine's part is
    // purged as removed.
    if (daemon()) daemon()->purgeRemove(step, index_);
}

// ---- vacate (56) ----------------------------------------------------------------

StartdVacateOutboundTransaction::StartdVacateOutboundTransaction(ScheddStep* s, int index, Requeue requeue)
    : StartdStepOrder(wq::TC_VacateJob, s, index, requeue, kRetryLimit) {}

StartdVacateOutboundTransaction::~StartdVacateOutboundTransaction() = default;

void StartdVacateOutboundTransaction::do_command() {
    dprintfx(D_SCHEDD, "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n", stepId_.c_str(), machine_.c_str());
    setStatus(0);
    if (!writeStepId()) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n", stepId_.c_str(),
                 machine_.c_str(), errno);
        return;
    }
    int answer = -1;
    // The answer is waited for only if the record could be closed, as an unfinished order would
    // get none.
    const bool read = endRecord() && readAnswer(answer);
    if (!read || answer == -1) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n",
                 stepId_.c_str(), machine_.c_str());
    }
    setStatus(read ? 1 : 0);
}

int StartdVacateOutboundTransaction::reInit(int) {
    // Only a bounded order counts its tries. In the other modes the count is not touched and each
    // call resends, for as long as the queue keeps the order.
    if (requeueMode() == REQUEUE_BOUNDED && ++retryCount > retryLimit) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate request.\n",
                 stepId_.c_str(), machine_.c_str());
        // The step is to return to the idle queue, so a machine that cannot be reached is given up
        // with forceIdle and not with forceRemove.
        if (daemon()) daemon()->forceIdle(step, index_);
        return REINIT_GIVE_UP;
    }
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n", stepId_.c_str(), machine_.c_str());
    return REINIT_RESEND;
}

void StartdVacateOutboundTransaction::cancel_requeue() {
    dprintfx(D_SCHEDD, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n", stepId_.c_str());
    // Matches the give-up in reInit: a vacate that is dropped still ends with the step on its way
    // to idle.
    if (daemon()) daemon()->purgeIdle(step, index_);
}

// ---- preempt (95) and resume (96) -------------------------------------------------

namespace {

// Both write the identifier alone and read nothing back.
void send_without_answer(StartdStepOrder& o, const char* name, bool idWritten, bool ended) {
    // The two flags are the results of the two writes, made by the caller beforehand. They are
    // checked in the order of writing, so the log names the first that failed.
    if (!idWritten) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot send id to %s.  errno = %d.\n", name, o.stepId().c_str(),
                 o.machineName().c_str(), errno);
        o.setStatus(0);
        return;
    }
    if (!ended) {
        dprintfx(D_ALWAYS, "%s: Cannot send endofrecord to %s. errno = %d.\n", name, o.machineName().c_str(), errno);
        o.setStatus(0);
        return;
    }
    // Here 1 means written in full, not carried out: whether the step was preempted or resumed
    // shows only in the start daemon's later status reports.
    o.setStatus(1);
}

}  // namespace

StartdPreemptOutboundTransaction::StartdPreemptOutboundTransaction(ScheddStep* s, int index)
    : StartdStepOrder(wq::TC_PreemptJob, s, index, REQUEUE_UNBOUNDED, 0) {}

StartdPreemptOutboundTransaction::~StartdPreemptOutboundTransaction() = default;

void StartdPreemptOutboundTransaction::do_command() {
    dprintfx(D_SCHEDD, "PREEMPT_JOB: Step %s enqueued to Startd on %s.\n", stepId_.c_str(), machine_.c_str());
    const bool id = writeStepId();
    // The record is closed only if the identifier was written, so a failed write is not followed
    // by the end of an incomplete record.
    send_without_answer(*this, "PREEMPT_JOB", id, id && endRecord());
}

StartdResumeOutboundTransaction::StartdResumeOutboundTransaction(ScheddStep* s, int index)
    : StartdStepOrder(wq::TC_JobResume, s, index, REQUEUE_UNBOUNDED, 0) {}

StartdResumeOutboundTransaction::~StartdResumeOutboundTransaction() = default;

void StartdResumeOutboundTransaction::do_command() {
    dprintfx(D_SCHEDD, "RESUME_JOB: Step %s enqueued to Startd on %s.\n", stepId_.c_str(), machine_.c_str());
    // Same order of steps as for a preempt; the two orders differ on the wire in the transaction
    // code given to the constructor.
    const bool id = writeStepId();
    send_without_answer(*this, "RESUME_JOB", id, id && endRecord());
}

// ---- initiate exec (64) ----------------------------------------------------------

InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(ScheddStep* s)
    : StartdStepOrder(wq::TC_InitiateExec, s, 0, REQUEUE_UNBOUNDED, 0) {}

InitiateExecOutboundTransaction::~InitiateExecOutboundTransaction() = default;

// Goes to the step's first machine alone, as the constructor fixes index 0. A failed exchange
// leaves the status 0 for another try, while a refusal by the start daemon is final and leads to a
// vacate.
void InitiateExecOutboundTransaction::do_command() {
    static const char* const who = "InitiateExec::do_command";
    dprintfx(D_SCHEDD, "EXEC_START: Step %s transmitting to Startd.\n", stepId_.c_str());
    int answer = 0;
    if (!writeStepId() || !endRecord() || !readAnswer(answer)) {
        setStatus(0);
        return;
    }
    setStatus(1);
    // Zero and above mean that the start daemon took the order; only a negative answer is a
    // refusal.
    if (answer >= 0) return;
    dprintfx(D_ALWAYS, "EXEC_START: Step %s Startd unable to process exec start on %s. Vacating job step.\n",
             stepId_.c_str(), machine_.c_str());
    if (!step || !daemon()) return;
    // The lock is taken only now, after the exchange, so that no one waits for the step while this
    // thread waits on the network. vacateStep is called with it held.
    step->lockStep(who);
    daemon()->vacateStep(step);
    step->unlockStep(who);
}

void InitiateExecOutboundTransaction::cancel_requeue() {
    dprintfx(D_ALWAYS, "EXEC_START: Rejecting job step %s.\n", stepId_.c_str());
    // An order that is dropped before the start daemon answered rejects the step, whereas a
    // refusal in do_command vacates it.
    if (daemon()) daemon()->purgeReject(step, index_);
}

// ---- complete (89) ---------------------------------------------------------------

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(ScheddStep* s, int index)
    : StartdStepOrder(wq::TC_CompleteJob, s, index, REQUEUE_UNBOUNDED, kRetryLimit) {}

CompleteJobOutboundTransaction::~CompleteJobOutboundTransaction() = default;

void CompleteJobOutboundTransaction::do_command() {
    dprintfx(D_SCHEDD, "COMPLETE_JOB: Step %s transmitting step id to Startd at %s.\n", stepId_.c_str(),
             machine_.c_str());
    setStatus(0);
    if (!writeStepId()) {
        dprintfx(D_SCHEDD, "COMPLETE_JOB: Step %s cannot send step id to Startd %s.\n", stepId_.c_str(),
                 machine_.c_str());
        return;
    }
    if (!endRecord()) return;
    int answer = 0;
    // Unlike the remove order, this one gives -1 no special meaning: any answer that can be read
    // ends the order, and only 0 needs more work.
    if (!readAnswer(answer)) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s cannot receive ack from Startd at %s.\n", stepId_.c_str(),
                 machine_.c_str());
        return;
    }
    setStatus(1);
    if (answer != 0) return;
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Startd cannot find step %s on %s. Calling forceRemoveByMachine.\n",
             stepId_.c_str(), machine_.c_str());
    // The machine is looked up in the step again, since only its name was copied when the order
    // was made.
    if (daemon() && step) daemon()->forceRemoveByMachine(step, step->machineAt(index_));
}

int CompleteJobOutboundTransaction::reInit(int) {
    // Same count as for a remove: from 0, as many resends as the limit allows, then the give-up.
    // The machine's status is not looked at here, so the step is forced out even if this machine
    // has ended it meanwhile.
    if (++retryCount <= retryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n", stepId_.c_str(),
             machine_.c_str(), retryCount);
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Removing job step.\n");
    if (daemon()) daemon()->forceRemove(step, index_);
    return REINIT_GIVE_UP;
}

// ---- remove files (17) -------------------------------------------------------------

RmStartdFilesOutboundTransaction::RmStartdFilesOutboundTransaction(ScheddStep* s, int index)
    : StartdStepOrder(wq::TC_RmStartdFilesTx, s, index, REQUEUE_UNBOUNDED, kRetryLimit) {}

RmStartdFilesOutboundTransaction::~RmStartdFilesOutboundTransaction() = default;

void RmStartdFilesOutboundTransaction::do_command() {
    dprintfx(D_SCHEDD, "REMOVE_STARTD_FILES: Step %s sending transaction to Startd on %s.\n", stepId_.c_str(),
             machine_.c_str());
    setStatus(0);
    if (!writeStepId()) {
        dprintfx(D_ALWAYS, "REMOVE_STARTD_FILES: Step %s cannot send id to %s. errno = %d.\n", stepId_.c_str(),
                 machine_.c_str(), errno);
        return;
    }
    if (!endRecord()) {
        dprintfx(D_ALWAYS, "REMOVE_STARTD_FILES: Step %s cannot send transaction to %s. errno = %d.\n", stepId_.c_str(),
                 machine_.c_str(), errno);
        return;
    }
    // No answer is read, so the order is done once the record is written; whether the files are
    // gone is not known here.
    setStatus(1);
    dprintfx(D_SCHEDD, "REMOVE_STARTD_FILES: Step %s successfully sent transaction to Startd on %s.\n", stepId_.c_str(),
             machine_.c_str());
}

int RmStartdFilesOutboundTransaction::reInit(int) {
    // Giving up only logs. Files left behind on a machine do not hold up the step, so its state is
    // not touched and no purge is called.
    if (++retryCount <= retryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS,
             "Tried to send \"remove startd files\" transaction for step %s to Startd on %s %d times. Giving up.\n",
             stepId_.c_str(), machine_.c_str(), retryCount);
    return REINIT_GIVE_UP;
}

// ---- extend the wall-clock limits (35) -------------------------------------------------

ExtendWallClockLimitsOutboundTransaction::ExtendWallClockLimitsOutboundTransaction(ScheddStep* s, int index,
                                                                                   int increment, int hard, int soft)
    : StartdStepOrder(wq::TC_ModifyJob, s, index, REQUEUE_UNBOUNDED, 0),
      increment_(increment),
      hard_(hard),
      soft_(soft) {}

ExtendWallClockLimitsOutboundTransaction::~ExtendWallClockLimitsOutboundTransaction() = default;

void ExtendWallClockLimitsOutboundTransaction::do_command() {
    WqStream* s = stream();
    wq::ExtendWallClockBody body;
    body.step = stepId_;
    body.increment = increment_;
    body.hard = hard_;
    body.soft = soft_;
    // The whole body goes out in this one call, and encode_body closes the record itself, as it is
    // not told to leave it open. A missing stream counts as a failed write.
    const int ok = s ? wq::encode_body(*s, body) : 0;
    dprintfx(D_SCHEDD, "MODIFY: Step %s wall clock limits %s %d seconds on %s.\n", stepId_.c_str(),
             ok ? "extended by" : "could not be extended by", increment_, machine_.c_str());
    // A write that succeeds ends the order without an answer, so the logged extension means that
    // the limits were sent, not that the start daemon applied them.
    setStatus(ok);
}
