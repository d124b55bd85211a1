// A job that arrived here for another cluster leaves through this
// outbound schedule daemon: RemoteJob (137) to the target's inbound
// schedule daemons, each tried six times in their order, on the
// multicluster queue of each (a queue of its own per gateway). The job is
// never stored here: it lives in the trees and the spool until its
// transfer ends, then goes, whether it went or not.
#include <fcntl.h>

#include <memory>

#include "KxDaemon.h"
#include "Multicluster.h"
#include "ScheddJob.h"
#include "fwork/BodiesProtocol.h"
#include "fwork/BodiesSchedd.h"
#include "fwork/MachineQueue.h"
#include "util/Debug.h"
#include "util/Element.h"
#include "util/FileDesc.h"
#include "util/FileTransfer.h"
#include "util/Job.h"
#include "util/SpoolFiles.h"
#include "util/TransactionCodes.h"
#include "util/WqStream.h"

namespace {

const char* const kWho = "virtual void SubmitRemoteJobOutboundTransaction::do_command()";

}  // namespace

int KxDaemon::sendRemoteJob(ScheddJob* sj, const String& command, String& why) {
    KxJob* job = sj ? sj->job() : nullptr;
    if (!job || !job->hasClusterInfo()) {
        why = String::format(
            "%s: Internal error, job does not have a clusterInfo object.  Cannot process it as a "
            "remote job.",
            command.c_str());
        dprintfx(D_ALWAYS, "(VEVEZO)sendRemoteJob: %s\n", why.c_str());
        return 1;
    }
    const String target = job->clusterList[0];
    dprintfx(D_ALWAYS, "(VEVEZO)Received request to send job %s to cluster %s\n", job->id().c_str(), target.c_str());
    if (!mc::i_am_outbound()) {
        why = String::format("this schedule daemon is not an outbound schedule daemon of cluster %s",
                             mc::local_cluster().c_str());
        return 2;
    }
    job->outboundSchedds.insert(scheddHostName());
    std::vector<mc::Gateway> targets = mc::inbound_gateways(target, why);
    if (targets.empty()) return 3;
    if (!sslSecurity()) {
        why = "this schedule daemon has no SSL security environment; jobs travel between clusters over TLS only";
        return 3;
    }
    auto* t = new SubmitRemoteJobOutboundTransaction(sj, std::move(targets), command);
    t->get_ref(kWho);
    const bool queued = t->queueOn(0);
    t->rel_ref(kWho);
    if (!queued) {
        why = "the transfer could not be queued";
        return 4;
    }
    dprintfx(D_ALWAYS, "(VEVEZO) Job %s assigned to local outbound Schedd %s.\n", job->id().c_str(),
             scheddHostName().c_str());
    return 0;
}

SubmitRemoteJobOutboundTransaction::SubmitRemoteJobOutboundTransaction(ScheddJob* job, std::vector<mc::Gateway> targets,
                                                                       const String& command)
    : OutboundTransAction(wq::TC_RemoteJobCmd, WQ_STREAM_SOCKET),
      scheddJob_(job),
      targets_(std::move(targets)),
      command_(command) {
    setSendingKind(2);
    setReceivingKind(2);
    int n = scheddJob_->get_ref(kWho);
    log_job_ref_incremented("SubmitRemoteJobOutboundTransaction", scheddJob_->id(), n);
}

SubmitRemoteJobOutboundTransaction::~SubmitRemoteJobOutboundTransaction() {
    if (scheddJob_)
        rel_job_ref_logged(scheddJob_,
                           "virtual SubmitRemoteJobOutboundTransaction::~SubmitRemoteJobOutboundTransaction()");
}

bool SubmitRemoteJobOutboundTransaction::queueOn(size_t index) {
    if (index >= targets_.size()) return false;
    index_ = index;
    retries_ = 0;
    MachineQueue* q = mc::peer_queue(targets_[index]);
    if (!q) return false;
    const int accepted = q->enQueue(this, nullptr);
    q->rel_ref(nullptr);
    return accepted != 0;
}

void SubmitRemoteJobOutboundTransaction::do_command() {
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!s || !d || !scheddJob_ || cleaned_) {
        setStatus(cleaned_ ? 1 : 0);
        return;
    }
    KxJob* job = scheddJob_->job();
    const String jobId = job->id();
    const String target = targets_[index_].host;
    dprintfx(D_SCHEDD, "(VEVEZO) %s: Sending job %s to remote Schedd %s.\n", kWho, jobId.c_str(), target.c_str());
    scheddJob_->lock(kWho);
    struct Unlock {
        ScheddJob* j;
        ~Unlock() { j->unlock(kWho); }
    } unlock{scheddJob_};

    wq::RemoteJobBody body;
    body.job = job;
    int ok;
    {
        StreamRoute stamp(*s, routeFlag());
        ok = wq::encode_body(*s, body);
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Error sending remote job %s to remote Schedd %s.\n", kWho, jobId.c_str(),
                 target.c_str());
        setStatus(0);
        return;
    }
    wq::AckBody ack;
    if (!wq::decode_body(*s, ack) || !s->skiprecord()) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n", kWho,
                 jobId.c_str());
        setStatus(0);
        return;
    }
    setStatus(1);
    if (ack.value != 1) {
        static const char* const texts[] = {
            nullptr,
            nullptr,
            "(VEVEZO) %s: Remote Schedd %s received an invalid copy of Job %s.\n",
            "(VEVEZO) %s: Remote Schedd %s was unable to insert Job %s into its Schedd BTrees.\n",
            "(VEVEZO) %s: Remote Schedd %s was unable to find recently arrived job %s in its job tree.\n",
            "(VEVEZO) %s: Remote Schedd %s is not configured as an inbound_hosts for job %s.\n",
            "(VEVEZO) %s: Remote Schedd %s is in the drained state (job %s).\n",
        };
        const char* text = ack.value >= 2 && ack.value <= 6 ? texts[ack.value] : nullptr;
        if (text)
            dprintfx(D_ALWAYS, text, kWho, target.c_str(), jobId.c_str());
        else
            dprintfx(D_ALWAYS, "(VEVEZO) %s: Remote Schedd %s answered %d for job %s.\n", kWho, target.c_str(),
                     ack.value, jobId.c_str());
        cleanupJob(-1);
        return;
    }
    dprintfx(D_ALWAYS, "(VEVEZO) %s: Job %s assigned to remote inbound Schedd %s.\n", kWho, jobId.c_str(),
             target.c_str());
    // The files, each in a record of its own, as a submission sends them.
    const String& spool = d->spoolDirectory();
    const int key = job->queueKey();
    auto sendFile = [&](const String& path) {
        std::unique_ptr<FileDesc> fd(FileDesc::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return false;
        NetFile f(path, fd.get());
        return f.send(*s, true) >= 0;
    };
    for (int i = 0; i < job->stepCount(); ++i) {
        if (!sendFile(SpoolFiles::executableName(spool, key, i))) {
            dprintfx(D_ALWAYS,
                     "(VEVEZO) %s: Remote Schedd %s cannot receive executables from outbound Schedd for "
                     "job %s.\n",
                     kWho, target.c_str(), jobId.c_str());
            cleanupJob(-1);
            setStatus(0);  // the connection is dropped; reInit gives up
            return;
        }
    }
    if (!sendFile(SpoolFiles::jcfName(spool, key))) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Remote Schedd %s cannot receive users JCF from outbound Schedd for job %s.\n",
                 kWho, target.c_str(), jobId.c_str());
        cleanupJob(-1);
        setStatus(0);
        return;
    }
    wq::AckBody second;
    if (!wq::decode_body(*s, second) || !s->skiprecord()) {
        // The receiver may have taken the job; another attempt would be
        // refused as held there already.
        dprintfx(D_ALWAYS,
                 "(VEVEZO) %s: Cannot receive acknowledgement for job %s executables from remote inbound Schedd.\n",
                 kWho, jobId.c_str());
        cleanupJob(-1);
        setStatus(0);
        return;
    }
    if (second.value == 0) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO) %s: Received an ack indicating the remote inbound Schedd could not receive executables for "
                 "job %s.\n",
                 kWho, jobId.c_str());
        cleanupJob(-1);
        return;
    }
    dprintfx(D_ALWAYS, "(VEVEZO) %s: Job %s was taken by remote inbound Schedd %s.\n", kWho, jobId.c_str(),
             target.c_str());
    cleanupJob(0);
}

int SubmitRemoteJobOutboundTransaction::reInit(int) {
    if (cleaned_) return REINIT_GIVE_UP;
    if (++retries_ <= kRetryLimit) return REINIT_RESEND;
    const String jobId = scheddJob_ ? scheddJob_->id() : String();
    dprintfx(D_ALWAYS,
             "(VEVEZO) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, %d times.\n",
             jobId.c_str(), targets_[index_].host.c_str(), retries_);
    // The next target gets a transaction queue of its own; this queue lets
    // this one go.
    if (queueOn(index_ + 1)) return REINIT_GIVE_UP;
    dprintfx(D_ALWAYS, "(VEVEZO) %s: Job %s failed to connect to remote Schedd.\n", command_.c_str(), jobId.c_str());
    cleanupJob(-1);
    return REINIT_GIVE_UP;
}

void SubmitRemoteJobOutboundTransaction::cleanupJob(int status) {
    if (cleaned_) return;
    cleaned_ = true;
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!d || !scheddJob_) return;
    KxJob* job = scheddJob_->job();
    dprintfx(D_ALWAYS, "(VEVEZO) RemoteJobOutboundTransaction: Job %s %s; it leaves this Schedd.\n", job->id().c_str(),
             status == 0 ? "went to its cluster" : "could not be sent");
    d->clearSpoolDirectory(job);
    d->deleteJob(job);
}
