// The ends of a move at the schedule daemon that holds the job, and the
// removal of a duplicate copy (MoveJob.h).
#include <ctime>

#include "config/WqConfigRecords.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "multicluster/MoveJob.h"
#include "multicluster/Multicluster.h"
#include "net/TransactionCodes.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "store/JobQueue.h"
#include "trans/BodiesCmOrders.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "trans/ReturnData.h"
#include "xdr/WqStream.h"

namespace {

// Settles what becomes of a job after its move. An answer reaches the holding daemon by one road:
// moveTransferEnded or moveAnswered queues a RemoveMovedJob transaction, whose inbound side calls
// endMove. There a success mails the owner and cancels the steps, while a failure clears the move
// and releases the job. Removing a duplicate is a separate order that shares owner_of and
// cancel_steps. The job's jobMoved field and the MOVE_JOB_HOLD flags of its steps decide whether
// an answer still counts.
const char* const kEnd = "int KxDaemon::endMove(const String&, int, const String&)";
const char* const kDup = "virtual void RemoveDuplicateRemoteJobInboundTransaction::do_command()";
const char* const kSend = "virtual void RemoveMovedJobOutboundTransaction::do_command()";

// Who is told about the job's steps here: the first step's notify_user, or
// the user who submitted it at its submit host.
void owner_of(Job* job, String& user, String& host) {
    Step* first = job->stepCount() > 0 ? job->step(0) : nullptr;
    if (first && !String(first->stepVars().notifyUser).empty()) {
        user = first->stepVars().notifyUser;
        host = String();
        return;
    }
    // The submitting credential goes first, since after a move or a relay the job's plain
    // credential may not be the one it was submitted with.
    Credential* c = job->submittingCredential() ? job->submittingCredential() : job->credential();
    user = c ? c->uname() : String();
    host = job->submitHost();
}

// Cancels every step of the job, as the system did it; with `noReport` their
// end is not reported to the central manager.
void cancel_steps(KxDaemon* d, Job* job, bool noReport, const char* who) {
    for (int i = 0; i < job->stepCount(); ++i) {
        Step* st = job->step(i);
        ScheddStep* ss = st ? d->findStep(st->id(), who) : nullptr;
        if (!ss) continue;
        ss->lockStep(who);
        if (job->isInteractive()) {
            char when[64];
            time_t now = time(nullptr);
            // ctime_r needs room for 26 characters and ends its text with a newline; when it fails
            // the buffer is undefined, so it is made an empty string.
            if (!ctime_r(&now, when)) when[0] = '\0';
            String text;
            dprintfToBuf(text, D_NLS | D_NOHEADER, 20, 47, "The job step was cancelled by %s at: %s\n", "waveq", when);
            // The interactive case adds a full sentence with the time, the other only the name of
            // who cancelled. Both append, so earlier message text is kept.
            ss->messageText += text;
        } else {
            ss->messageText += "waveq";
        }
        // Set before doJobRemoveCommand, which ends the step; set afterwards it could come too
        // late to stop the report.
        if (noReport) ss->setStepFlag(ScheddStep::STEP_NO_CM_REPORT);
        d->doJobRemoveCommand(ss);
        ss->unlockStep(who);
        ss->rel_stepRef(who);
    }
}

// One marked step is enough. Null steps are skipped, and a job without steps gives false.
bool any_step_moving(Job* job) {
    for (int i = 0; i < job->stepCount(); ++i)
        if (Step* st = job->step(i); st && st->hasFlag(MOVE_JOB_HOLD)) return true;
    return false;
}

}  // namespace

// Clears the job's move mark and the saved flags, then writes the job. MOVE_JOB_HOLD stays on the
// steps here, so callers follow with holdJob of type 3. Once jobMoved is 0 a late answer about
// this move is ignored by endMove, and a second call does nothing.
void KxDaemon::forgetMove(ScheddJob* sj) {
    KxJob* job = sj ? sj->job() : nullptr;
    if (!job || !job->jobMoved) return;
    job->jobMoved = 0;
    for (int i = 0; i < job->stepCount(); ++i)
        if (Step* st = job->step(i)) st->stepVars().flagsBeforeMove = 0;
    if (JobQueue* q = jobQueueStore(); !q || q->update(*job) < 0)
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Job %s could not be written to the job queue.\n", myName(), job->id().c_str());
}

// Gives each step the flags it had before the move. The mask takes the moving flag out even if the
// saved value contains it.
void KxDaemon::restoreMovedFlags(Job* job) {
    if (!job || !job->jobMoved) return;
    for (int i = 0; i < job->stepCount(); ++i) {
        Step* st = job->step(i);
        if (!st) continue;
        st->setFlags(static_cast<unsigned>(st->stepVars().flagsBeforeMove) & ~MOVE_JOB_HOLD);
        // The saved value is used up here while jobMoved stays set, so this may run once for a
        // move: a second call would write zero flags to the steps.
        st->stepVars().flagsBeforeMove = 0;
    }
}

// Returns 1 when the answer is queued and 0 when not; 1 does not mean that the holder has heard
// it.
int KxDaemon::queueRemoveMovedJob(const String& holder, const String& jobId, int rc, const String& answeredBy) {
    // The holder is a schedule daemon of this cluster, never a host a peer
    // names at will.
    WqMachine* m = holder.empty() ? nullptr : Machine::find_machine(holder.c_str());
    const int port = m ? daemonPortOn(m->name(), wq::Program::Schedd) : 0;
    // Each lookup leads to the next: an unknown machine gives port 0, and port 0 gives no queue,
    // so one test below covers an empty name, an unknown host and a missing port.
    MachineQueue* q = port > 0 ? MachineQueue::forTarget(m->name().c_str(), port, WQ_STREAM_SOCKET, m) : nullptr;
    if (!q) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Could not obtain machine object for host %s.\n", myName(), holder.c_str());
        return 0;
    }
    auto* t = new RemoveMovedJobOutboundTransaction(jobId, rc, answeredBy);
    const int queued = q->enQueue(t, m);
    // The reference from forTarget is given back whether or not the transaction could be queued.
    q->rel_ref(nullptr);
    return queued != 0 ? 1 : 0;
}

// Used by the daemon that made the transfer, which may be the holder itself or a relay; scheddHost
// names the holder in both cases.
void KxDaemon::moveTransferEnded(ScheddJob* sj, int status) {
    KxJob* job = sj ? sj->job() : nullptr;
    if (!job) return;
    // This daemon chose the target's gateway from the configuration and
    // heard its answer on that connection: the answer is the target's. It
    // goes to the holder as any answer does, so that the transfer's locks
    // are not held while the steps are cancelled.
    const int rc = status == 0 ? 0 : -1;
    dprintfx(D_ALWAYS, "(VEVEZO) %s: The transfer of moved job %s to cluster %s %s.\n", myName(), job->id().c_str(),
             job->destinationCluster.c_str(), rc == 0 ? "was taken" : "failed");
    if (!queueRemoveMovedJob(job->scheddHost(), job->id(), rc, job->destinationCluster)) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: The end of the move of job %s could not be queued.\n", myName(),
                 job->id().c_str());
    }
}

// Passes on what another cluster's gateway said about a job held by some daemon here. Returns 0
// when the answer is dropped, otherwise what queueRemoveMovedJob returns.
int KxDaemon::moveAnswered(const ReturnData& rd, const String& fromCluster) {
    if (fromCluster.empty() || mc::local_cluster() == fromCluster) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO) %s: An answer about moved job %s from no other cluster's gateway is not passed on.\n",
                 myName(), rd.jobId.c_str());
        return 0;
    }
    // The holder the record names is the other cluster's word: it must be
    // a configured machine of this cluster.
    if (rd.holdingSchedd.empty() || !WqConfigRecords::find_machine(rd.holdingSchedd.c_str())) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Could not obtain machine object for host %s.\n", myName(),
                 rd.holdingSchedd.c_str());
        return 0;
    }
    // The cluster passed on is the one the connection belongs to and not a field of the record, so
    // endMove can compare it with the job's destination.
    return queueRemoveMovedJob(rd.holdingSchedd, rd.jobId, rd.rc, fromCluster);
}

// Returns 1 when the answer changed something and 0 when it was ignored. The tests go from the
// job's own state to the sender and then to the result, so a late or foreign answer never reaches
// the branches that release or cancel.
int KxDaemon::endMove(const String& jobId, int rc, const String& answeredBy) {
    String id = jobId;
    ScheddJob* sj = id.empty() ? nullptr : findJob(id);
    if (!sj) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", kEnd, jobId.c_str());
        return 0;
    }
    KxJob* job = sj->job();
    int acted = 0;
    // Both marks are needed: jobMoved is cleared by forgetMove, and the step flags show that the
    // hold of the move is still on.
    if (!job->jobMoved || !any_step_moving(job)) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Job %s is not being moved; the answer about it changes nothing.\n", kEnd,
                 jobId.c_str());
    } else if (answeredBy.empty() || answeredBy != job->destinationCluster) {
        // Only the cluster the job went to can say what became of it.
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Job %s was moved to cluster %s; an answer for cluster %s removes nothing.\n",
                 kEnd, jobId.c_str(), job->destinationCluster.c_str(), answeredBy.c_str());
    } else if (rc != 0) {
        dprintfx(D_VEVEZO, "%s: Remove job failed for job %s. The job will be released from hold.\n", kEnd,
                 jobId.c_str());
        dprintfx(D_ALWAYS, "(VEVEZO) Job %s was not moved to cluster %s; it is released here.\n", jobId.c_str(),
                 job->destinationCluster.c_str());
        // In this order for the same reason as in MoveJob: the move's fields are gone before the
        // job can be started again.
        forgetMove(sj);
        holdJob(jobId, 3);
        acted = 1;
    } else {
        String user, host, text, piece;
        owner_of(job, user, host);
        dprintfToBuf(piece, D_NLS | D_NOHEADER, 20, 1, "\nWaveqor Job step: %s\n", jobId.c_str());
        text += piece;
        dprintfToBuf(piece, D_NLS | D_NOHEADER, 54, 3, "Your job has been moved to cluster %s.\n",
                     job->destinationCluster.c_str());
        text += piece;
        dprintfToBuf(piece, D_NLS | D_NOHEADER, 54, 4, "The job will be cancelled on cluster %s.\n",
                     job->sourceCluster.c_str());
        text += piece;
        // The mail is built and sent while the job is still whole, since its name, clusters and
        // owner are read from it; the steps are cancelled after that.
        sendRemoteMail(user, host, job->name(), text, job->submittingCluster, jobId);
        dprintfx(D_VEVEZO, "%s: Job %s moved to %s. The job will be cancelled on this cluster.\n", kEnd, jobId.c_str(),
                 job->destinationCluster.c_str());
        dprintfx(D_ALWAYS, "(VEVEZO) Job %s moved to cluster %s; its steps here are cancelled.\n", jobId.c_str(),
                 job->destinationCluster.c_str());
        // With false the end of the steps is reported, so the central manager of this cluster
        // learns that they are gone.
        cancel_steps(this, job, false, kEnd);
        acted = 1;
    }
    // Each branch above comes through here, because the reference from findJob must be given back
    // also when the answer is ignored.
    rel_job_ref_logged(sj, kEnd);
    return acted;
}

// ---- RemoveMovedJob (144) ----------------------------------------------------------

RemoveMovedJobInboundTransaction::~RemoveMovedJobInboundTransaction() = default;

void RemoveMovedJobInboundTransaction::do_command() {
    static const char* const who = "virtual void RemoveMovedJobInboundTransaction::do_command()";
    WqStream& s = *stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    setStatus(1);
    dprintfx(D_VEVEZO, "%s: Received RemoveMovedJob command.\n", who);
    wq::RemoveMovedJobBody body;
    const char* failed = nullptr;
    s.decode();
    // On failure decode_body can name the field it stopped at, which is used just to choose the
    // log text.
    if (!wq::decode_body(s, body, &failed)) {
        if (failed && String(failed) == "job_id")
            dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", who);
        else
            dprintfx(D_ALWAYS, "%s: Error receiving return code.\n", who);
        // A -1 makes the sender set status 0.
        KxDaemon::send_ack(s, -1);
        return;
    }
    // Sent before endMove, so the sender does not wait for mail and cancellation, and a 1 means
    // received and not carried out. The answer is acted on even if the acknowledgement fails.
    if (!KxDaemon::send_ack(s, 1)) setStatus(0);
    if (d) d->endMove(body.jobId, body.rc, body.answeredBy);
}

RemoveMovedJobOutboundTransaction::RemoveMovedJobOutboundTransaction(const String& jobId, int rc,
                                                                     const String& answeredBy)
    : OutboundTransAction(wq::TC_RemoveMovedJobCmd, WQ_STREAM_SOCKET), jobId_(jobId), rc_(rc), answeredBy_(answeredBy) {
    setSendingKind(2);
    setReceivingKind(2);
}

RemoveMovedJobOutboundTransaction::~RemoveMovedJobOutboundTransaction() = default;

// Sends the answer and waits for the acknowledgement. Each early return sets status 0 to mark the
// exchange as failed.
void RemoveMovedJobOutboundTransaction::do_command() {
    WqStream* s = stream();
    const String target = getQueueMachineName();
    if (!s) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", kSend, target.c_str());
        setStatus(0);
        return;
    }
    wq::RemoveMovedJobBody body;
    body.jobId = jobId_;
    body.rc = rc_;
    body.answeredBy = answeredBy_;
    if (!wq::encode_body(*s, body)) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", kSend, target.c_str());
        setStatus(0);
        return;
    }
    wq::AckBody ack(-1);
    // The rest of the record is skipped too, so that the stream stands at a record boundary
    // afterwards.
    if (!wq::decode_body(*s, ack) || !s->skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", kSend, target.c_str());
        setStatus(0);
        return;
    }
    // Anything but 1 counts as a failure, also the -1 of a receiver that could not read the body.
    setStatus(ack.value == 1 ? 1 : 0);
}

int RemoveMovedJobOutboundTransaction::reInit(int) {
    // The count goes up before the test: calls one to five ask for another send and the sixth
    // gives up, so with the first try the answer is sent at most six times.
    if (++retries_ <= kRetryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n",
             "virtual int RemoveMovedJobOutboundTransaction::reInit(int)", jobId_.c_str(),
             getQueueMachineName().c_str());
    return REINIT_GIVE_UP;
}

// ---- RemoveDuplicateRemoteJob (148) ------------------------------------------------

RemoveDuplicateRemoteJobInboundTransaction::~RemoveDuplicateRemoteJobInboundTransaction() = default;

// Follows the same pattern as RemoveMovedJob: acknowledge first, then act, with the outcome seen
// only in the log and the mail.
void RemoveDuplicateRemoteJobInboundTransaction::do_command() {
    WqStream& s = *stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    setStatus(1);
    dprintfx(D_VEVEZO, "%s: Received RemoveDuplicateRemoteJob command.\n", kDup);
    wq::RemoveDuplicateRemoteJobBody body;
    s.decode();
    if (!wq::decode_body(s, body)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", kDup);
        KxDaemon::send_ack(s, -1);
        return;
    }
    if (!KxDaemon::send_ack(s, 1)) setStatus(0);
    if (!d) return;
    // findJob gets a copy of the name, so that the messages below show it as it was received.
    String id = body.job;
    ScheddJob* sj = id.empty() ? nullptr : d->findJob(id);
    if (!sj) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", kDup, body.job.c_str());
        return;
    }
    KxJob* job = sj->job();
    // Only a copy that another cluster sent here is this order's (the
    // sending cluster is the one its gateway proved to be): a job of this
    // cluster is the central manager's own.
    const String here = mc::local_cluster();
    // A job being moved away from here has this cluster as its sending cluster, set by MoveJob,
    // and so is refused; one that arrived from cluster A names A and passes.
    if (!job->hasClusterInfo() || job->sendingCluster.empty() || job->sendingCluster == here) {
        dprintfx(D_ALWAYS, "%s: Job %s did not come from another cluster; it is not removed.\n", kDup,
                 body.job.c_str());
        rel_job_ref_logged(sj, kDup);
        return;
    }
    String user, host, text, piece;
    owner_of(job, user, host);
    dprintfToBuf(piece, D_NLS | D_NOHEADER, 20, 1, "\nWaveqor Job step: %s\n", body.job.c_str());
    text += piece;
    dprintfToBuf(piece, D_NLS | D_NOHEADER, 54, 6,
                 "This job has been submitted to cluster %s, but there is already a job with the same name on that "
                 "cluster.\n",
                 here.c_str());
    text += piece;
    dprintfToBuf(piece, D_NLS | D_NOHEADER, 54, 4, "The job will be cancelled on cluster %s.\n", here.c_str());
    text += piece;
    // submittingCluster goes along because the owner may belong to another cluster than this one.
    d->sendRemoteMail(user, host, job->name(), text, job->submittingCluster, body.job);
    dprintfx(D_ALWAYS, "%s", text.c_str());
    // With true each step is flagged before it is cancelled: the central manager has another job
    // under this name, and a report about the copy could be taken for that one.
    cancel_steps(d, job, true, kDup);
    rel_job_ref_logged(sj, kDup);
}
