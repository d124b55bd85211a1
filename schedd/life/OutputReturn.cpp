// CopyOutputFiles (58), both ends (OutputReturn.h), and the copy-back of
// a job's cluster output files at its end.
#include "life/OutputReturn.h"

#include <memory>

#include "cluster/MultiCluster.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "log/Debug.h"
#include "multicluster/ClusterFiles.h"
#include "net/PeerIdentity.h"
#include "net/RefusalLog.h"
#include "net/TransactionCodes.h"
#include "proc/UserCred.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "trans/BodiesProtocol.h"
#include "trans/MachineQueue.h"
#include "xdr/WqStream.h"

namespace {

// These labels do more than name the log lines: they are also passed as the holder's name when a
// job lock or a reference is taken and given back, so each take and its release use the same one.
const char* const kOut = "virtual void CopyOutputFilesOutboundTx::do_command()";
const char* const kIn = "virtual void CopyOutputFilesInboundTx::do_command()";
const char* const kEnd = "void KxDaemon::stepsHaveTerminated(ScheddJob*)";

// Gives an empty string when there is no job or the job has no credential, so callers can pass the
// result on without a check of their own.
String owner_name(Job* job) {
    Credential* c = job ? job->credential() : nullptr;
    return c ? c->uname() : String();
}

// Disposes of whatever a decode left behind, null included. A Context is reference counted, so one
// reference is taken and given back to let the count free it; any other element is deallocated
// directly.
void discard(Element* e) {
    if (!e) return;
    if (auto* c = dynamic_cast<Context*>(e)) {
        c->get_ref(kIn);
        c->rel_ref(kIn);
    } else {
        e->deallocate();
    }
}

// The cluster whose gateway (inbound or outbound) the peer is, by what its
// TLS handshake proved; "" with the reason.
String gateway_of(const PeerIdentity* peer, String& why) {
    // The checks run from the connection to the role: a TLS-proved cluster first, then that the
    // cluster is configured here as remote, then that the host is one of its gateways. Each
    // failure sets its own reason in `why`, which ends up in the refusal log.
    if (!peer || !peer->authenticated || peer->address.empty() || peer->method != PeerIdentity::kTls ||
        peer->cluster.empty()) {
        why = "it did not come over TLS with the key of a configured cluster";
        return String();
    }
    if (!wq::mc::is_remote_cluster(peer->cluster)) {
        why = String::format("cluster %s is no configured remote cluster", peer->cluster.c_str());
        return String();
    }
    if (!peer->inbound_host && !peer->outbound_host) {
        why = String::format("%s is no gateway of cluster %s", peer->address.c_str(), peer->cluster.c_str());
        return String();
    }
    return peer->cluster;
}

}  // namespace

// Chooses between three cases: a job from another cluster is handed to a
// CopyOutputFilesOutboundTx, a job that moved away is left alone, and the rest are copied locally.
// Only a transaction that was really queued gives true, because its cleanupJob then ends the job;
// after false nothing here will end it.
bool copy_back_cluster_output(KxDaemon* d, ScheddJob* sj) {
    auto* job = sj ? dynamic_cast<KxJob*>(sj->job()) : nullptr;
    if (!d || !job || job->clusterOutputFiles.size() == 0) return false;
    const String jobId = job->id();
    const String here = mc::local_cluster();
    if (!job->belongsHere()) {
        // Back to the cluster that sent the job here, which its connection
        // proved (the record's submitting cluster is that cluster's word).
        const String home = job->sendingCluster.empty() ? job->submittingCluster : job->sendingCluster;
        String why;
        std::vector<mc::Gateway> targets = mc::inbound_gateways(home, why);
        // The receiving side takes nothing that did not arrive over TLS (see gateway_of), so
        // without SSL security no transaction is built and the owner gets the failure mail
        // instead.
        if (!targets.empty() && d->sslSecurity()) {
            auto* t = new CopyOutputFilesOutboundTx(sj, std::move(targets), home);
            // This reference keeps the transaction alive across queueOn. If no queue took it, the
            // release below is the last one, and the destructor then gives back the job reference
            // taken in the constructor.
            t->get_ref(kEnd);
            const bool queued = t->queueOn(0);
            t->rel_ref(kEnd);
            if (queued) {
                dprintfx(D_ALWAYS, "(VEVEZO) %s: The output files of job %s go back to cluster %s.\n", kEnd,
                         jobId.c_str(), home.c_str());
                return true;
            }
        }
        // Reached when no gateway is known, SSL is off, or the first target's queue did not take
        // the transaction. The owner is mailed before false lets the caller end the job.
        const String text = String::format(
            "Waveqor is unable to copy output files from cluster %s to cluster %s for job %s because a machine "
            "could not be found to send the CopyOutput transaction to in cluster %s.\nOutput files for job %s "
            "have not been removed from cluster %s.\n",
            here.c_str(), home.c_str(), jobId.c_str(), home.c_str(), jobId.c_str(), here.c_str());
        dprintfx(D_ALWAYS, "(VEVEZO) %s: %s", kEnd, text.c_str());
        d->sendRemoteMail(owner_name(job), job->submitHost(), jobId, text, home, jobId);
        return false;
    }
    // A job moved to another cluster ran there: its output files come back
    // from there.
    if (job->jobMoved) {
        dprintfx(D_FULLDEBUG, "(VEVEZO) %s: Job %s moved to cluster %s; its output files come from there.\n", kEnd,
                 jobId.c_str(), job->destinationCluster.c_str());
        return false;
    }
    String error;
    // Zero means all files were copied. The success mail depends on jobNotification(), while a
    // failure is mailed regardless, and both cases fall through to false since the job can end
    // now.
    if (job->copyLocalClusterOutputFiles(error) == 0) {
        const String text("All output files specifed in cluster_output_file statements have been copied.\n");
        dprintfx(D_ALWAYS, "%s: %s", kEnd, text.c_str());
        if (job->jobNotification()) d->sendRemoteMail(owner_name(job), job->submitHost(), jobId, text, String(), jobId);
    } else {
        dprintfx(D_ALWAYS, "%s: %s", kEnd, error.c_str());
        d->sendRemoteMail(owner_name(job), job->submitHost(), jobId, error, String(), jobId);
    }
    return false;
}

// ---- the sender ---------------------------------------------------------------------

CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob* job, std::vector<mc::Gateway> targets,
                                                     const String& cluster)
    : OutboundTransAction(wq::TC_CopyOutputFilesCmd, WQ_STREAM_SOCKET),
      scheddJob_(job),
      targets_(std::move(targets)),
      cluster_(cluster),
      jobId_(job->id()) {
    setSendingKind(2);
    setReceivingKind(2);
    // The job must outlive the caller's use of it, as the transaction runs later from a queue. The
    // destructor gives this reference back.
    log_job_ref_incremented("CopyOutputFilesOutboundTx", jobId_, scheddJob_->get_ref(kOut));
}

CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx() {
    if (scheddJob_) rel_job_ref_logged(scheddJob_, "virtual CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx()");
}

// Points the transaction at one target with a fresh retry count and puts it on that machine's
// queue. It returns false past the end of the list, which is how reInit learns that no target
// remains. index_ and retries_ change even when queueing then fails.
bool CopyOutputFilesOutboundTx::queueOn(size_t index) {
    if (index >= targets_.size()) return false;
    index_ = index;
    retries_ = 0;
    MachineQueue* q = mc::peer_queue(targets_[index]);
    if (!q) return false;
    const int accepted = q->enQueue(this, nullptr);
    // The queue reference obtained from peer_queue is given back whether or not the transaction
    // was accepted.
    q->rel_ref(nullptr);
    return accepted != 0;
}

void CopyOutputFilesOutboundTx::mail(const String& text) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    Job* job = scheddJob_->job();
    if (d && job) d->sendRemoteMail(owner_name(job), job->submitHost(), jobId_, text, cluster_, jobId_);
}

// Ends the job once, however many paths lead here. cleaned_ is set before anything else, and
// do_command and reInit test it so that an ended job is neither sent nor retried. Mail has to go
// out before this call, since it reads the owner and submit host from the job.
void CopyOutputFilesOutboundTx::cleanupJob() {
    if (cleaned_) return;
    cleaned_ = true;
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!d || !scheddJob_ || !scheddJob_->job()) return;
    // The job ends here as any other: history, job queue and trees.
    d->clearSpoolDirectory(scheddJob_->job());
    d->terminateJob(scheddJob_->job());
}

void CopyOutputFilesOutboundTx::do_command() {
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    // A job already cleaned up reports status 1, as there is nothing left to do; a missing stream,
    // daemon or job reports 0, a failure.
    if (!s || !d || !scheddJob_ || cleaned_) {
        setStatus(cleaned_ ? 1 : 0);
        return;
    }
    auto* job = dynamic_cast<KxJob*>(scheddJob_->job());
    const String target = targets_[index_].host;
    const String here = mc::local_cluster();
    dprintfx(D_FULLDEBUG, "(VEVEZO) %s: Sending job %s to remote Schedd %s.\n", kOut, jobId_.c_str(), target.c_str());
    // The job stays locked for the whole exchange, file transfer included, and the guard below
    // unlocks it on each of the many returns.
    scheddJob_->lock(kOut);
    struct Unlock {
        ScheddJob* j;
        ~Unlock() { j->unlock(kOut); }
    } unlock{scheddJob_};
    // Only a KxJob carries cluster output files. Any other job has nothing to send, so it is ended
    // without writing to the stream.
    if (!job) {
        cleanupJob();
        setStatus(1);
        return;
    }
    wq::CopyOutputFilesBody body;
    body.job = job;
    int ok;
    {
        // The route stamp lives only in this block, so it covers the job record and is gone before
        // the acknowledgement is read.
        StreamRoute stamp(*s, routeFlag());
        ok = wq::encode_body(*s, body);
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Error sending remote job %s to remote Schedd %s.\n", kOut, jobId_.c_str(),
                 target.c_str());
        setStatus(0);
        return;
    }
    wq::AckBody first;
    // The first answer must be read as a whole record, value and record end, before any file is
    // sent. Failing here leaves cleaned_ false, so the job is kept and reInit may send it again.
    if (!wq::decode_body(*s, first) || !s->skiprecord()) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", kOut,
                 jobId_.c_str(), target.c_str());
        setStatus(0);
        return;
    }
    // From here the peer has answered, so success is the default status, even for a refusal. The
    // later branches set 0 again where the connection can't be used further.
    setStatus(1);
    const String notCopied =
        String::format("All output files for Job %s have NOT been copied from cluster %s to cluster %s Schedd %s.\n",
                       jobId_.c_str(), here.c_str(), cluster_.c_str(), target.c_str());
    // Anything but 1 is a refusal, and the number goes into the mail: a job without cluster
    // fields, for example, ends the text with "(2)", any other refusal with "(0)".
    if (first.value != 1) {
        // The receiver refused the job; it reads nothing more.
        const String text = notCopied + String::format("Schedd %s of cluster %s refused them (%d).\n", target.c_str(),
                                                       cluster_.c_str(), first.value);
        dprintfx(D_ALWAYS, "%s: %s", kOut, text.c_str());
        mail(text);
        cleanupJob();
        return;
    }
    String message;
    const int rc = job->sendClusterOutputFiles(*s, message);
    // With -1 the status stays 1 and the connection is kept. Nothing is mailed from this side; the
    // receiver mails the owner when its receive_files fails.
    if (rc == -1) {
        dprintfx(D_ALWAYS, "%s: %s\n", kOut, message.c_str());
        cleanupJob();
        return;
    }
    if (rc != 0) {
        const String text = notCopied + message + "\n";
        dprintfx(D_ALWAYS, "%s: %s", kOut, text.c_str());
        mail(text);
        cleanupJob();
        setStatus(0);  // the stream is out of step: the connection goes; reInit gives up
        return;
    }
    wq::AckBody last;
    if (!wq::decode_body(*s, last) || !s->skiprecord()) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", kOut,
                 jobId_.c_str(), target.c_str());
        setStatus(0);
        return;
    }
    // A zero here means the receiver could not copy the files. The job is ended without another
    // attempt, and the log alone records it on this side.
    if (last.value == 0) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO) %s: Received an ack indicating the remote Schedd %s is not able to copy files for job "
                 "%s.\n",
                 kOut, target.c_str(), jobId_.c_str());
        cleanupJob();
        return;
    }
    const String text = String::format(
        "Output files for Job %s have been successfully copied from cluster %s to cluster %s Schedd %s.\n",
        jobId_.c_str(), here.c_str(), cluster_.c_str(), target.c_str());
    dprintfx(D_ALWAYS, "(VEVEZO) %s: %s", kOut, text.c_str());
    mail(text);
    cleanupJob();
}

// Called after a failed attempt; decides whether to resend, move to the next target or give up. A
// job already cleaned up is never sent again.
int CopyOutputFilesOutboundTx::reInit(int) {
    if (cleaned_) return REINIT_GIVE_UP;
    // Failures 1 to 5 make retries_ 1 to 5 and are resent; the sixth makes it 6, beyond
    // kRetryLimit, so a target gets six attempts in all.
    if (++retries_ <= kRetryLimit) return REINIT_RESEND;
    // Logged before queueOn is tried, because queueOn moves index_ to the next host and clears
    // retries_, both of which this line prints.
    dprintfx(D_ALWAYS, "(VEVEZO) %s: Failed to send transction for job %s to Schedd on %s, %d times.\n",
             "virtual int CopyOutputFilesOutboundTx::reInit(int)", jobId_.c_str(), targets_[index_].host.c_str(),
             retries_);
    // The next target gets a queue of its own; this one lets it go.
    if (queueOn(index_ + 1)) return REINIT_GIVE_UP;
    const String text = String::format(
        "The transaction to copy output files for job %s failed to connect to a remote Schedd for cluster %s.\n",
        jobId_.c_str(), cluster_.c_str());
    dprintfx(D_ALWAYS, "%s: %s", "virtual int CopyOutputFilesOutboundTx::reInit(int)", text.c_str());
    // do_command's guard has already released the job lock, so it is taken again here: the mail
    // and the cleanup run under it on this path as well.
    scheddJob_->lock(kOut);
    mail(text);
    cleanupJob();
    scheddJob_->unlock(kOut);
    return REINIT_GIVE_UP;
}

// ---- the receiver -------------------------------------------------------------------

CopyOutputFilesInboundTx::~CopyOutputFilesInboundTx() = default;

// Runs the same do_command as a normal arrival, so the gateway and ticket checks there decide, and
// returns 1 whatever they decided.
int CopyOutputFilesInboundTx::validateFailure() {
    do_command();
    return 1;
}

void CopyOutputFilesInboundTx::do_command() {
    WqStream& s = *stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    const PeerIdentity* peer = s.peer_identity();
    const String addr = peer ? peer->address : String();
    String why;
    const String from = gateway_of(peer, why);
    // Refused before a byte of the job record is decoded, and without an acknowledgement; status 0
    // reports the failure.
    if (from.empty() || !d) {
        log_refusal(addr.c_str(),
                    "%s: CopyOutputFiles (code 58) from %s refused before its record is read: %s; the connection is "
                    "closed.\n",
                    kIn, addr.c_str(), why.c_str());
        setStatus(0);
        return;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) %s: Receiving remote job from %s of cluster %s.\n", kIn, addr.c_str(),
             from.c_str());
    s.decode();
    wq::CopyOutputFilesBody arrived;
    Job* job = wq::decode_body(s, arrived) ? dynamic_cast<Job*>(arrived.job) : nullptr;
    if (!job) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Cannot receive job from Schedd %s.\n", kIn, addr.c_str());
        discard(arrived.job);
        setStatus(0);
        return;
    }
    // Ownership passes from the decoded body to the guard below, which discards the job on every
    // later return. Clearing the pointer leaves it with a single owner.
    arrived.job = nullptr;
    struct Drop {
        Job* j;
        ~Drop() { discard(j); }
    } drop{job};
    const String jobId = job->id();
    // Answer 2 tells the sender that the record has no cluster fields. The status is the result of
    // sending that answer, so a refusal that reached the peer counts as a completed transaction.
    if (!job->hasClusterInfo()) {
        setStatus(KxDaemon::send_ack(s, 2));
        dprintfx(D_ALWAYS, "An invalid remote job, %s, was received by inbound Schedd %s.\n", jobId.c_str(),
                 d->scheddHostName().c_str());
        return;
    }
    // What this cluster knows of the job decides, never the record sent.
    const String spool = d->spoolDirectory();
    cf::ReturnTicket ticket;
    UserIdentity owner;
    // The ticket is looked up by job id in this cluster's own spool, then check_return holds it
    // against the proven cluster and the file list that was sent. The owner is looked up only once
    // both pass, and the first failure's reason is the one logged.
    int refused = cf::read_ticket(spool, jobId, ticket, why);
    if (refused == 0) refused = cf::check_return(ticket, from, job->clusterOutputFiles, why);
    if (refused == 0) {
        // The name must still resolve to the uid in the ticket, and never to root. If the ticket
        // says uid 1207 and the same name now has 1300, the return is refused rather than written
        // as a different user.
        if (lookupUser(ticket.owner.c_str(), owner) != 0 || owner.uid != ticket.uid || owner.uid == 0) {
            why = String::format("the owner %s of job %s is not the user it was", ticket.owner.c_str(), jobId.c_str());
            refused = -1;
        }
    }
    if (refused != 0) {
        log_refusal(addr.c_str(),
                    "%s: CopyOutputFiles (code 58) for job %s from %s of cluster %s refused: %s; nothing is "
                    "written.\n",
                    kIn, jobId.c_str(), addr.c_str(), from.c_str(), why.c_str());
        setStatus(KxDaemon::send_ack(s, 0));
        return;
    }
    // The sender waits for this 1 before it sends any file, so all checks must be finished by now;
    // afterwards a refusal could no longer be told apart from file data.
    if (!KxDaemon::send_ack(s, 1)) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Error sending ack to outbound Schedd for remote job %s.\n", kIn,
                 jobId.c_str());
        setStatus(0);
        return;
    }
    std::vector<cf::FilePair> pairs;
    // The target names are taken from the ticket's local names, not from the job record that
    // arrived, so the sender has no say in where files are written.
    cf::parse_pairs(ticket.outputFiles, pairs, why);
    std::vector<String> names;
    for (const cf::FilePair& p : pairs) names.push_back(p.local);
    String message;
    const int rc = cf::receive_files(s, owner, names, message);
    if (rc != 0) {
        // The owner hears of it here too: the files stay in the other
        // cluster.
        dprintfx(D_ALWAYS, "%s: %s\n", kIn, message.c_str());
        d->sendRemoteMail(ticket.owner, job->submitHost(), jobId,
                          String::format("The output files of job %s from cluster %s were not all written: %s\n",
                                         jobId.c_str(), from.c_str(), message.c_str()),
                          String(), jobId);
        // After a failure of this side the stream is out of step.
        setStatus(rc == -1 ? 1 : 0);
        return;
    }
    // Once: a second return of the same job finds no ticket.
    cf::remove_ticket(spool, jobId);
    // The ticket goes only after all files are written; the failure returns above leave it in
    // place.
    dprintfx(D_ALWAYS, "(VEVEZO) %s: The output files of job %s from cluster %s are written as user %s.\n", kIn,
             jobId.c_str(), from.c_str(), owner.name.c_str());
    // This last 1 is what lets the sender mail success and end its job, so it must follow the
    // writing of the files.
    setStatus(KxDaemon::send_ack(s, 1));
}
