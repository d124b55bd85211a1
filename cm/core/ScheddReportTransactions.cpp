/*
 * Takes in the jobs and step reports that schedule daemons send, merges them into the queues, and
 * sends back the order that a step cannot run. A handler decodes its body, confirms that the
 * sender owns the job, and changes state only under "Update Queues". A job is answered after it
 * has been merged, a step report as soon as it has been read. Handlers merely set
 * negotiation_requested; the base destructor wakes the negotiation thread once the handler is
 * finished and its locks are released.
 */
#include "core/ScheddReportTransactions.h"

#include <ctime>

#include "core/cm.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "receive/ReceiveSteps.h"
#include "records/Machine.h"
#include "scheduler/JobStartPreempt.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "trans/SenderRole.h"
#include "xdr/WqStream.h"

namespace {

// The answer of every report: 1, in a record of its own.
void acknowledge(WqStream& s) {
    wq::AckBody ack(1);
    wq::encode_body(s, ack);
}

String when_text(int seconds) {
    if (seconds == 0) return String("UNKNOWN");
    time_t t = seconds;
    struct tm tmv;
    char buf[64];
    // strftime returns 0 when the text and its terminator do not fit into the 64 bytes; the plain
    // number is returned then, as it is when localtime_r fails.
    if (!localtime_r(&t, &tmv) || std::strftime(buf, sizeof buf, "%c", &tmv) == 0) return String::format("%d", seconds);
    return String(buf);
}

struct ReportText {
    const char* label;    // "JobStarted"
    const char* handler;  // the lock-tracing name
};

ReportText report_text(int code) {
    switch (code) {
        case wq::TC_StartingJob:
            return {"JobStarting", "JobStartingCommand::do_command"};
        case wq::TC_JobStarted:
            return {"JobStarted", "JobStartedCommand::do_command"};
        default:
            return {"JobCompleted", "JobCompletedCommand::do_command"};
    }
}

}  // namespace

// ---- the frame --------------------------------------------------------------

InboundScheddTransAction::~InboundScheddTransAction() {
    // A request made while the queues changed reaches the negotiation thread.
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// The cast gives null for a missing sender as well as for a machine of another type. A message
// from a fenced machine does not count as a sign of life, so schedd_up is skipped for it.
void InboundScheddTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    // The framework validated the sender before the handler was made; a
    // failed validation leaves no machine, and nothing is marked.
    if (auto* m = dynamic_cast<cmMachine*>(machine()))
        if (!m->fenced) m->schedd_up();
}

// ---- JobNew -------------------------------------------------------------------

void JobNewCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got JobNewCmd command from %s\n", machine() ? machine()->name().c_str() : "(unknown)");
    receive_steps(wq::TC_JobNew);
}

void JobUpdateCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got JobUpdate command from %s\n", machine() ? machine()->name().c_str() : "(unknown)");
    receive_steps(wq::TC_JobUpdate);
}

void InboundScheddTransAction::receive_steps(int code) {
    cm* d = cm::thecm;
    WqStream* s = stream();
    const char* sender = machine() ? machine()->name().c_str() : "(unknown)";
    wq::JobNewBody body(code);
    wq::BodyFree freeBody(body);
    const char* failed = nullptr;
    if (!d || !s || !wq::decode_body(*s, body, &failed)) {
        dprintfx(D_ALWAYS, "Cannot receive Job from schedd %s (item %s)\n", sender, failed ? failed : "none");
        status_ = 0;
        return;
    }
    auto* job = dynamic_cast<cmJob*>(body.job);
    if (!job) {
        dprintfx(D_ALWAYS, "Encountered unrecognized element type attempting to receive Job from schedd\n");
        status_ = 0;
        return;
    }
    // A copy, because the log lines after the merge still need the identifier when the job may
    // already belong to the queues.
    const String id = job->id();
    dprintfx(D_FULLDEBUG, "Received Job %s from schedd\n", id.c_str());
    // A job is its schedule daemon's word only: the host it names must be
    // the machine that sent it.
    WqMachine* owner = Machine::find_machine(job->scheddHost().c_str());
    if (!owner) {
        dprintfx(D_ALWAYS, "Job %s discarded because get_machine returned NULL.\n", id.c_str());
        status_ = 0;
        return;
    }
    if (!wq::confirm_sender(*s, machine(), code, owner)) {
        dprintfx(D_ALWAYS, "Job %s of schedd %s sent by %s is dropped.\n", id.c_str(), job->scheddHost().c_str(),
                 sender);
        status_ = 0;
        return;
    }

    const char* fn = "InboundScheddTransAction::receive_steps";
    TracedLock::write(d->update_queues, fn, "Update Queues");
    auto* m = dynamic_cast<cmMachine*>(owner);
    bool up = false;
    if (m) {
        // The machine lock is taken inside the queue lock and held just long enough to read the
        // flag. `up` stays false when the owner is not a cmMachine.
        m->lock(fn);
        up = m->has(MACH_SCHEDD_UP);
        m->unlock(fn);
    }
    String backlevelMail;
    if (up) {
        const ReceivedJob r = file_received_job(*d, job);
        backlevelMail = r.admin_mail;
        // A filed job belongs to the job index now.
        if (r.entered > 0) body.job = nullptr;
        if (r.filed > 0 || r.adopted > 0) d->negotiation_requested = 1;
        if (r.duplicate)
            dprintfx(D_FULLDEBUG, "Job %s: duplicate dropped, %d known steps reconciled, %d changed state.\n",
                     id.c_str(), r.reconciled, r.adopted);
        else
            dprintfx(D_FULLDEBUG, "Job %s: %d steps filed, %d refused, %d not run.\n", id.c_str(), r.filed, r.refused,
                     r.not_run);
    }
    TracedLock::release(d->update_queues, fn, "Update Queues");
    // The mail program is not run with the queues held.
    if (!backlevelMail.empty()) mail_administrators("Waveq backlevel schedd", backlevelMail);
    if (!up) dprintfx(D_FULLDEBUG, "receive_steps:Deleting cm job %s because schedd is down\n", id.c_str());
    // Also reached when the daemon is not marked up: the job is then dropped, yet the sender gets
    // its 1 and the status is good.
    acknowledge(*s);
    status_ = 1;
}

// ---- the step reports -----------------------------------------------------------

template <int Code>
void ScheddStepReport<Code>::do_command() {
    const ReportText text = report_text(Code);
    cm* d = cm::thecm;
    WqStream* s = stream();
    dprintfx(D_XDR, "Got %s command\n", text.label);
    wq::StepReportBody body(Code);
    const char* failed = nullptr;
    if (!d || !s || !wq::decode_body(*s, body, &failed)) {
        dprintfx(D_ALWAYS, "Cannot receive %s for %s command\n", failed ? failed : "stepid", text.label);
        status_ = 0;
        return;
    }
    // Answered before the step is looked up, so the daemon does not wait for the queue lock. A
    // report for an unknown step or from the wrong machine has therefore been answered as well;
    // the latter still ends with status 0.
    acknowledge(*s);
    status_ = 1;
    dprintfx(D_FULLDEBUG, "Got %s command for %s\n", text.label, body.step.c_str());

    // The step comes with a reference named "report", which keeps it alive while this thread waits
    // for the queue lock. Each path below that has a step must give it back.
    cmStep* step = find_step(*d, body.step, text.handler);
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s not found by %s command.\n", body.step.c_str(), text.label);
        return;
    }
    // Only the schedule daemon that owns the step's job reports about it.
    if (!wq::confirm_sender(*s, machine(), Code, step->schedd_machine)) {
        dprintfx(D_ALWAYS, "%s for step %s from %s is dropped.\n", text.label, body.step.c_str(),
                 machine() ? machine()->name().c_str() : "(unknown)");
        step->rel_ref("report");
        status_ = 0;
        return;
    }
    TracedLock::write(d->update_queues, text.handler, "Update Queues");
    bool changed = false;
    // Keeps a late report from touching a newer run. If the step's dispatch_time is 2000 and a
    // completion arrives with 1000, the mismatch is logged and `changed` stays false. A starting
    // report is exempt from the comparison.
    if (Code != wq::TC_StartingJob && body.dispatch_time != step->dispatch_time) {
        dprintfx(D_ALWAYS, "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n", body.step.c_str(),
                 when_text(step->dispatch_time).c_str(), when_text(body.dispatch_time).c_str());
    } else if (Code == wq::TC_StartingJob) {
        report_starting(*d, step);
    } else if (Code == wq::TC_JobStarted) {
        changed = report_started(*d, step);
        // A victim chosen while it was starting is preempted now.
        if (changed && d->backfill_scheduling()) JobStartPreemptCollection::instance()->startSuccessEventHandler(step);
    } else {
        // Under the backfill scheduler the collection's lock comes before
        // the step's: the step may be a victim that steps wait for.
        JobStartPreemptCollection* col = d->backfill_scheduling() ? JobStartPreemptCollection::instance() : nullptr;
        if (col) col->writeLock(text.handler);
        // Built only when there is a collection to refer to; otherwise report_completed gets null.
        // One object must serve the whole call, since before_requeue stores the waiting position
        // that after_requeue uses.
        std::optional<CollectionEndHandlers> ends;
        if (col) ends.emplace(*col);
        changed = report_completed(*d, step, body.completion, ends ? &*ends : nullptr);
        if (col) col->unlock(text.handler);
    }
    if (changed) d->negotiation_requested = 1;
    TracedLock::release(d->update_queues, text.handler, "Update Queues");
    step->rel_ref("report");
}

// The handler's body is visible only in this source file, so other files can link to just these
// three instantiations. A further report code needs a line here and a case in report_text, whose
// default is JobCompleted.
template class ScheddStepReport<wq::TC_StartingJob>;
template class ScheddStepReport<wq::TC_JobStarted>;
template class ScheddStepReport<wq::TC_JobCompleted>;

// ---- JobNotRun ------------------------------------------------------------------

JobNotRunOutboundTransaction::JobNotRunOutboundTransaction(const String& step, const String& message)
    : OutboundTransAction(wq::TC_JobNotRun, WQ_STREAM_SOCKET) {
    body_.step = step;
    body_.message = message;
    setSendingKind(3);
    setReceivingKind(2);
}

void JobNotRunOutboundTransaction::do_command() {
    WqStream* s = stream();
    // Held in a named String because `target` points at its characters until the function returns.
    const String targetName = getQueueMachineName();
    const char* target = targetName.c_str();
    dprintfx(D_FULLDEBUG, "Sent JOB_NOT_RUN (%d) for %s\n", wq::TC_JobNotRun, body_.step.c_str());
    if (!s || !wq::encode_body(*s, body_)) {
        dprintfx(D_ALWAYS, "Cannot send JOB_NOT_RUN data to schedd on %s\n", target);
        setStatus(0);
        return;
    }
    wq::AckBody ack(-1);
    if (!wq::decode_body(*s, ack)) {
        dprintfx(D_ALWAYS, "Error receiving JOB_NOT_RUN ack from %s\n", target);
        setStatus(0);
        return;
    }
    setStatus(1);
}

int JobNotRunOutboundTransaction::reInit(int) {
    // Counts its own failures and ignores the argument. With a limit of 5, the first four failures
    // raise retries_ to 1 through 4 and resend; the fifth gives up, so the order is tried five
    // times in all.
    if (++retries_ < kRetryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, "JobNotRun for step %s given up after %d attempts.\n", body_.step.c_str(), retries_);
    return REINIT_GIVE_UP;
}
