/*
 * Brings the queues back in step with a schedule daemon by asking it for every job it holds.
 * queue_send_all_jobs queues the request; its do_command reads the whole answer into a local list
 * without a lock, then takes "Update Queues" and, if the daemon is still up, settles purged steps,
 * files the jobs, verifies the daemon's steps and queues the follow-up orders, in that sequence.
 * The list owns whatever the job index did not take, and that is freed at the end. After a failed
 * exchange reInit resends while the daemon is up.
 */
#include "core/Resync.h"

#include <vector>

#include "core/PurgeResync.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "net/TransactionCodes.h"
#include "receive/PurgedSteps.h"
#include "receive/ReceiveSteps.h"
#include "records/Machine.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "trans/BodiesCmOrders.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "xdr/WqStream.h"

namespace {

const char* name_of(cmMachine* m) {
    return m ? m->name().c_str() : "(unknown)";
}

// The jobs of the answer, filed under "Update Queues" (held by the
// caller). A job is its schedule daemon's word only: one that names
// another daemon as its own is not taken from this one. The jobs that were
// not taken are left in `jobs` for the caller to drop.
void file_jobs(cm& d, cmMachine* from, std::vector<Element*>& jobs) {
    // Collects the jobs that still belong to the caller. Given a new job, a copy of a known job
    // and a job of another daemon, the index takes the first and `jobs` comes back with the other
    // two.
    std::vector<Element*> left;
    for (Element* e : jobs) {
        auto* job = dynamic_cast<cmJob*>(e);
        WqMachine* owner = job ? Machine::find_machine(job->scheddHost().c_str()) : nullptr;
        if (!job || owner != from) {
            dprintfx(D_ALWAYS, "SendAllJobs: Job %s of schedd %s sent by %s is dropped.\n",
                     job ? job->id().c_str() : "(not a job)", job ? job->scheddHost().c_str() : "", name_of(from));
            left.push_back(e);
            continue;
        }
        const ReceivedJob r = file_received_job(d, job);
        // A positive `entered` means the job index now owns the job; putting it in `left` as well
        // would have the caller free a job that is in use.
        if (r.entered <= 0) left.push_back(e);
        if (r.filed > 0 || r.adopted > 0) d.negotiation_requested = 1;
        dprintfx(D_FULLDEBUG, "SendAllJobs: Job %s: %d steps filed, %d known steps reconciled, %d refused.\n",
                 job->id().c_str(), r.filed, r.reconciled, r.refused);
    }
    jobs.swap(left);
}

void show_queues(cm& d, const char* title) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "%s", title);
    d.show_queues_usergroup();
    dprintfx(D_QUEUE, "\n");
}

}  // namespace

// ---- SendAllJobs (25) -------------------------------------------------------------

SendAllJobsCommand::SendAllJobsCommand(cmMachine* m)
    : OutboundTransAction(wq::TC_SendAllJobs, WQ_STREAM_SOCKET), machine_(m) {
    setReceivingKind(2);
}

void SendAllJobsCommand::do_command() {
    cm* d = cm::thecm;
    WqStream* s = stream();
    wq::EmptyBody request(code());
    if (!d || !s || !wq::encode_body(*s, request)) {
        setStatus(0);
        return;
    }
    dprintfx(D_FULLDEBUG, "Sent SEND_ALL_JOBS (%d) to %s\n", code(), name_of(machine_));
    // One record per job, up to the record with the end marker.
    std::vector<Element*> jobs;
    // Wraps each element in an answer body again, because free_body works on bodies, and empties
    // the list so that a second call frees nothing twice.
    auto drop = [&jobs] {
        for (Element* e : jobs) {
            wq::SendAllJobsAnswer item;
            item.item = e;
            wq::free_body(item);
        }
        jobs.clear();
    };
    for (;;) {
        wq::SendAllJobsAnswer item;
        const char* failed = nullptr;
        if (!wq::decode_body(*s, item, &failed)) {
            dprintfx(D_ALWAYS, "SendAllJobs: Cannot receive the jobs of schedd %s (item %s).\n", name_of(machine_),
                     failed ? failed : "none");
            // A partial list must not be merged: verify_steps would then terminate steps whose
            // jobs had merely not been received. One bad record therefore throws away the jobs
            // already read.
            drop();
            setStatus(0);
            return;
        }
        s->skiprecord();
        if (item.at_end()) {
            wq::free_body(item);
            break;
        }
        // The size is tested before the append, so exactly kMaxJobs jobs are accepted and one more
        // fails the exchange. A null item fails the cast and is refused here too.
        if (!dynamic_cast<cmJob*>(item.item) || static_cast<int>(jobs.size()) >= wq::SendAllJobsAnswer::kMaxJobs) {
            dprintfx(D_ALWAYS, "SendAllJobs: Schedd %s sent %s where a job or the end of the list belongs.\n",
                     name_of(machine_), item.item ? item.item->type_name() : "nothing");
            wq::free_body(item);
            drop();
            setStatus(0);
            return;
        }
        jobs.push_back(item.item);
    }
    dprintfx(D_FULLDEBUG, "SendAllJobs: %d jobs received from schedd %s.\n", static_cast<int>(jobs.size()),
             name_of(machine_));
    const char* fn = "SendAllJobs::do_command";
    // Taken only now, so that a slow daemon does not hold up the queues while its records arrive.
    TracedLock::write(d->update_queues, fn, "Update Queues");
    // Asked after the read and under the lock, since the daemon may have gone down while its
    // answer was coming in.
    const bool down = !machine_->check_schedd();
    if (down) {
        dprintfx(D_ALWAYS, "Not continuing SendAllJobs because schedd on %s went down.\n", name_of(machine_));
    } else {
        show_queues(*d, "User and group queues before send all jobs\n");
        // Steps purged while the daemon was away are not filed again; it
        // is told to end them before it sends its held reports.
        const std::vector<std::string> purged = wq::settle_purged_steps(machine_, jobs);
        file_jobs(*d, machine_, jobs);
        // Must follow file_jobs, which accounts for the steps the answer named; the steps left
        // unaccounted for are terminated.
        machine_->verify_steps();
        show_queues(*d, "User and group queues after send all jobs\n");
        for (const std::string& id : purged)
            d->queue_to_daemon(machine_, wq::Program::Schedd, new PurgedStepTerminate(machine_, id),
                               "PurgedStepTerminate");
        // Queued after the merge and behind the terminations, because this order releases the
        // daemon's held reports, and those name steps that must be filed by then.
        d->queue_to_daemon(machine_, wq::Program::Schedd, new EnableNegotiatorQueueOutboundTransaction(machine_),
                           "EnableNegotiatorQueueOutboundTransaction");
    }
    TracedLock::release(d->update_queues, fn, "Update Queues");
    // What was not filed goes (copies of known jobs, or every job of a
    // daemon that went down meanwhile).
    if (down)
        for (Element* e : jobs)
            if (auto* job = dynamic_cast<cmJob*>(e))
                dprintfx(D_FULLDEBUG, "SendAllJobsCommand:Deleting cm job %s because schedd is down\n",
                         job->id().c_str());
    drop();
    // The exchange itself went through, so the status is good even when the daemon went down and
    // its jobs were dropped; no resend is wanted then.
    setStatus(1);
    d->tapNegotiatorThread();
}

int SendAllJobsCommand::reInit(int) {
    cm* d = cm::thecm;
    if (!d) return REINIT_GIVE_UP;
    const char* fn = "SendAllJobsCommand::reInit";
    TracedLock::write(d->update_queues, fn, "Update Queues");
    const bool up = machine_->check_schedd() != 0;
    // Marks the daemon's steps before the resend, so that verify_steps can tell after the next
    // answer which of them it did not name. The scan needs the queue lock.
    if (up) machine_->schedd_steppath.scan(cmMachine::set_verify_on, nullptr, nullptr);
    TracedLock::release(d->update_queues, fn, "Update Queues");
    if (up) {
        dprintfx(D_ALWAYS, "Resending SendAllJobs to %s\n", name_of(machine_));
        return REINIT_RESEND;
    }
    dprintfx(D_ALWAYS, "Canceling SendAllJobs because schedd on %s is down\n", name_of(machine_));
    return REINIT_GIVE_UP;
}

// ---- EnableNegotiatorQueue (118) ------------------------------------------------------

EnableNegotiatorQueueOutboundTransaction::EnableNegotiatorQueueOutboundTransaction(cmMachine* m)
    : OutboundTransAction(wq::TC_EnableNegotiatorQueue, WQ_STREAM_SOCKET), machine_(m) {
    setSendingKind(3);
    setReceivingKind(2);
}

bool empty_request(OutboundTransAction& t, const char* prefix, const char* fn, const char* target) {
    WqStream* s = t.stream();
    wq::EmptyBody request(t.code());
    if (!s || !wq::encode_body(*s, request)) {
        dprintfx(D_ALWAYS, "%s%s: Failed to send transaction to %s\n", prefix, fn, target);
        t.setStatus(0);
        return false;
    }
    // The -1 is only a starting value: an answer of 0 and one of 1 both lead to status 1.
    wq::AckBody ack(-1);
    if (!wq::decode_body(*s, ack)) {
        dprintfx(D_ALWAYS, "%s%s: Failed to receive acknowledgement from %s\n", prefix, fn, target);
        t.setStatus(0);
        return false;
    }
    s->skiprecord();
    t.setStatus(1);
    return true;
}

void EnableNegotiatorQueueOutboundTransaction::do_command() {
    if (empty_request(*this, "", __PRETTY_FUNCTION__, name_of(machine_)))
        dprintfx(D_FULLDEBUG, "EnableNegotiatorQueue acknowledged by %s.\n", name_of(machine_));
}

// Has no attempt limit of its own: the daemon holds its reports back until this order arrives, so
// it is resent for as long as the daemon is up.
int EnableNegotiatorQueueOutboundTransaction::reInit(int) {
    if (machine_->check_schedd()) {
        dprintfx(D_ALWAYS, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n", name_of(machine_));
        return REINIT_RESEND;
    }
    dprintfx(D_ALWAYS, "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
             name_of(machine_));
    return REINIT_GIVE_UP;
}

// ---- the daemon's hook ----------------------------------------------------------------

void cm::queue_send_all_jobs(cmMachine* m) {
    queue_to_daemon(m, wq::Program::Schedd, new SendAllJobsCommand(m), "SendAllJobsCommand");
}
