// A job that arrived here for another cluster leaves through an outbound
// schedule daemon of this cluster: from this one with RemoteJob (137) to
// the target's inbound schedule daemons over TLS, each tried six times in
// their order, on a queue of its own per gateway; from a schedule daemon
// that is no outbound one for the target with ForwardRemoteJob (138) to
// one that is. A job that leaves the choice of its cluster to the site
// goes through the cluster metric's thread first. The job is never stored
// here: it lives in the trees and the spool until its transfer ends, then
// goes, whether it went or not.
#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cluster/MultiCluster.h"
#include "cluster/SiteExits.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "multicluster/ClusterFiles.h"
#include "multicluster/Multicluster.h"
#include "multicluster/RemoteCmd.h"
#include "net/TransactionCodes.h"
#include "proc/UserCred.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "store/FileTransfer.h"
#include "store/SpoolFiles.h"
#include "thread/Thread.h"
#include "trans/BodiesProtocol.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

const char* const kWho = "virtual void SubmitRemoteJobOutboundTransaction::do_command()";
const char* const kForward = "ForwardRemoteJobOutboundTransaction";
const char* const kLocal = "virtual void RemoteOnLocalOutboundTransaction::do_command()";

// The machine of this cluster a host word of a stanza names: a machine
// name, else a machine's address.
WqMachine* configured_machine(KxDaemon* d, const String& word) {
    if (WqMachine* m = WqConfigRecords::find_machine(word.c_str())) return m;
    return d ? d->machineAt(word) : nullptr;
}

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
    if (job->metricRequest != 0) {
        dprintfx(D_ALWAYS, "(VEVEZO) JOB_ARRIVED: Job has made a metric request, calling processClusterMetric.\n");
        return processClusterMetric(sj, why);
    }
    return routeRemoteJob(sj, command, why);
}

int KxDaemon::routeRemoteJob(ScheddJob* sj, const String& command, String& why) {
    KxJob* job = sj->job();
    const String target = job->clusterList[0];
    dprintfx(D_ALWAYS, "(VEVEZO)Received request to send job %s to cluster %s\n", job->id().c_str(), target.c_str());
    if (!mc::i_am_outbound()) return forwardRemoteJob(sj, target, command, why);
    job->outboundSchedds.insert(scheddHostName());
    std::vector<mc::Gateway> targets = mc::inbound_gateways(target, why);
    if (targets.empty()) {
        // The job cannot go anywhere: its submitter hears why, whichever
        // daemon of this cluster it was handed to. A moved job's command
        // hears it from the move itself.
        dprintfx(D_ALWAYS, "(VEVEZO) Job %s cannot go to cluster %s: %s.\n", job->id().c_str(), target.c_str(),
                 why.c_str());
        if (!job->jobMoved) sendSubmitReturnData(job, 1, 1, -1, -4, why + "\n");
        return kNoInboundSchedd;
    }
    if (!mc::is_me(targets[0].host) && !sslSecurity()) {
        why = "this schedule daemon has no SSL security environment; jobs travel between clusters over TLS only";
        return 6;
    }
    auto* t = new SubmitRemoteJobOutboundTransaction(sj, std::move(targets), command);
    t->get_ref(kWho);
    const bool queued = t->queueOn(0);
    t->rel_ref(kWho);
    if (!queued) {
        why = "the transfer could not be queued";
        return 4;
    }
    // What the other cluster says of the job comes back here; only then
    // is it passed on to the command that waits for it.
    if (Credential* owner = job->credential())
        remotecmd::note_waiting_command(job->origHost, job->returnPort, static_cast<long>(owner->uid()));
    const String assigned =
        String::format("Job %s assigned to local outbound Schedd %s.\n", job->id().c_str(), scheddHostName().c_str());
    dprintfx(D_ALWAYS, "(VEVEZO) %s", assigned.c_str());
    sendSubmitReturnData(job, 1, 0, -1, 0, assigned);
    return 0;
}

int KxDaemon::forwardRemoteJob(ScheddJob* sj, const String& target, const String& command, String& why) {
    KxJob* job = sj->job();
    std::vector<String> hosts;
    std::vector<mc::Gateway> targets;
    if (wq::mc::local_outbound_schedds(target, hosts) == 0) {
        for (const String& h : hosts) {
            // A daemon never forwards a job to itself.
            if (mc::is_me(h)) continue;
            WqMachine* m = configured_machine(this, h);
            const int port = m ? daemonPortOn(m->name(), wq::Program::Schedd) : 0;
            if (!m || port <= 0) continue;
            mc::Gateway g;
            g.cluster = mc::local_cluster();
            g.host = m->name();
            g.address = m->address().empty() ? m->name() : m->address();
            g.port = port;
            targets.push_back(g);
        }
    }
    if (targets.empty()) {
        why = String::format("%s: 7831-256 An outbound schedd for cluster \"%s\" is not configured.", command.c_str(),
                             target.c_str());
        return 5;
    }
    const String first = targets[0].host;
    auto* t = new ForwardRemoteJobOutboundTransaction(sj, std::move(targets), command);
    t->get_ref(kForward);
    const bool queued = t->queueOn(0);
    t->rel_ref(kForward);
    if (!queued) {
        why = "the transfer could not be queued";
        return 4;
    }
    dprintfx(D_ALWAYS, "(VEVEZO) %s: Job %s queued to Schedd %s.\n", kForward, job->id().c_str(), first.c_str());
    return 0;
}

// ---- the transfers --------------------------------------------------------------

RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(int code, ScheddJob* job, std::vector<mc::Gateway> targets,
                                                           const String& command)
    : OutboundTransAction(code, WQ_STREAM_SOCKET), scheddJob_(job), targets_(std::move(targets)), command_(command) {
    setSendingKind(2);
    setReceivingKind(2);
    int n = scheddJob_->get_ref(kWho);
    log_job_ref_incremented("RemoteJobOutboundTransaction", scheddJob_->id(), n);
}

RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(const RemoteJobOutboundTransaction& other)
    : OutboundTransAction(other.code(), WQ_STREAM_SOCKET), scheddJob_(other.scheddJob_), command_(other.command_) {
    setSendingKind(2);
    setReceivingKind(2);
    int n = scheddJob_->get_ref(kWho);
    log_job_ref_incremented("RemoteJobOutboundTransaction(RemoteJobOutboundTransaction&)", scheddJob_->id(), n);
}

RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction() {
    if (scheddJob_)
        rel_job_ref_logged(scheddJob_, "virtual RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction()");
}

int RemoteJobOutboundTransaction::sendFiles(WqStream& s) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    KxJob* job = scheddJob_->job();
    const String& spool = d->spoolDirectory();
    const int key = job->queueKey();
    auto sendFile = [&](const String& path) {
        std::unique_ptr<FileDesc> fd(FileDesc::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return false;
        NetFile f(path, fd.get());
        return f.send(s, true) >= 0;
    };
    for (int i = 0; i < job->stepCount(); ++i)
        if (!sendFile(SpoolFiles::executableName(spool, key, i))) return 1;
    return sendFile(SpoolFiles::jcfName(spool, key)) ? 0 : 2;
}

SubmitRemoteJobOutboundTransaction::SubmitRemoteJobOutboundTransaction(ScheddJob* job, std::vector<mc::Gateway> targets,
                                                                       const String& command)
    : RemoteJobOutboundTransaction(wq::TC_RemoteJobCmd, job, std::move(targets), command) {}

bool SubmitRemoteJobOutboundTransaction::queueOn(size_t index) {
    if (index >= targets_.size()) return false;
    index_ = index;
    retries_ = 0;
    // This daemon is the target: a copy without targets delivers the job
    // here, and this transaction goes no further.
    if (mc::is_me(targets_[index].host)) {
        targets_.clear();
        index_ = 0;
        auto* local = new RemoteOnLocalOutboundTransaction(*this);
        return local->queueOn(0);
    }
    MachineQueue* q = mc::peer_queue(targets_[index]);
    if (!q) return false;
    const int accepted = q->enQueue(this, nullptr);
    q->rel_ref(nullptr);
    return accepted != 0;
}

void SubmitRemoteJobOutboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s || !KxDaemon::theKxDaemon || !scheddJob_ || cleaned_) {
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
    if (ack.value == 3 && answerLost_) {
        // The earlier attempt went through: the receiver holds the job.
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Remote Schedd %s holds job %s already; its earlier transfer went through.\n",
                 kWho, target.c_str(), jobId.c_str());
        cleanupJob(0);
        return;
    }
    if (ack.value != 1) {
        static const char* const texts[] = {
            nullptr,
            nullptr,
            "(VEVEZO) %s: Remote Schedd %s received an invalid copy of Job %s.\n",
            "(VEVEZO) %s: Remote Schedd %s was unable to insert Job %s into its Schedd BTrees.\n",
            "(VEVEZO) %s: Remote Schedd %s was unable to find recently arrived job %s in its job tree.\n",
        };
        if (ack.value >= 2 && ack.value <= 4) {
            dprintfx(D_ALWAYS, texts[ack.value], kWho, target.c_str(), jobId.c_str());
        } else if (ack.value == 5) {
            String text;
            dprintfToBuf(text, D_NLS | D_NOHEADER, 1, 120,
                         "%1$s: 7831-258 Remote Schedd %2$s is not configured as an inbound_hosts for this cluster.\n",
                         "wqsubmit", target.c_str());
            dprintfx(D_ALWAYS, "%s", text.c_str());
        } else if (ack.value == 6) {
            dprintfx(D_ALWAYS, "(VEVEZO) %s: Remote Schedd %s is in the drained state.\n", kWho, target.c_str());
        }
        // Any other value has no meaning: the job ends as failed, unlogged.
        cleanupJob(-1);
        return;
    }
    dprintfx(D_ALWAYS, "(VEVEZO) %s: Job %s assigned to remote inbound Schedd %s.\n", kWho, jobId.c_str(),
             target.c_str());
    KxDaemon::theKxDaemon->sendSubmitReturnData(
        job, 1, 0, wq::TC_RemoteJobCmd, 0,
        String::format("Job %s assigned to remote inbound Schedd %s.\n", jobId.c_str(), target.c_str()));
    // The files, each in a record of its own, as a submission sends them.
    const int sent = sendFiles(*s);
    if (sent != 0) {
        dprintfx(D_ALWAYS,
                 sent == 1
                     ? "(VEVEZO) %s: Remote Schedd %s cannot receive executables from outbound Schedd for "
                       "job %s.\n"
                     : "(VEVEZO) %s: Remote Schedd %s cannot receive users JCF from outbound Schedd for job %s.\n",
                 kWho, target.c_str(), jobId.c_str());
        tellSubmitter(-1, String::format(sent == 1 ? "%s: Remote Schedd %s cannot receive executables from outbound "
                                                     "Schedd for job %s.\n"
                                                   : "%s: Remote Schedd %s cannot receive users JCF from outbound "
                                                     "Schedd for job %s.\n",
                                         command_.c_str(), target.c_str(), jobId.c_str()));
        cleanupJob(-1);
        setStatus(0);  // the connection is dropped; reInit gives up
        return;
    }
    wq::AckBody second;
    if (!wq::decode_body(*s, second) || !s->skiprecord()) {
        // The receiver may have taken the job: it stays here and the same
        // target is asked again; one that holds it answers so.
        dprintfx(D_ALWAYS,
                 "(VEVEZO) %s: Cannot receive acknowledgement for job %s executables from remote inbound Schedd.\n",
                 kWho, jobId.c_str());
        answerLost_ = true;
        setStatus(0);
        return;
    }
    answerLost_ = false;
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
    // Output files come back only against what this side knows of the job.
    if (job->clusterOutputFiles.size() > 0) leaveReturnTicket(targets_[index_].cluster);
    String message;
    const int files = job->sendClusterInputFiles(*s, message);
    if (files != 0) {
        dprintfx(D_ALWAYS, "%s: %s\n", kWho, message.c_str());
        // A failure of this side: the submitter hears it, and the stream,
        // out of step, goes.
        if (files != -1) {
            tellSubmitter(-1, message);
            setStatus(0);
        }
    }
    cleanupJob(0);
}

void RemoteJobOutboundTransaction::leaveReturnTicket(const String& cluster) {
    KxJob* job = scheddJob_->job();
    cf::ReturnTicket t;
    t.jobId = job->id();
    t.cluster = cluster;
    Credential* owner = job->credential();
    t.owner = owner ? owner->uname() : String();
    t.uid = owner ? static_cast<uid_t>(owner->uid()) : static_cast<uid_t>(-1);
    t.outputFiles = job->clusterOutputFiles;
    String why;
    if (cf::write_ticket(KxDaemon::theKxDaemon->spoolDirectory(), t, why) != 0)
        dprintfx(D_ALWAYS, "(VEVEZO) Job %s: its cluster output files cannot come back: %s.\n", t.jobId.c_str(),
                 why.c_str());
}

void RemoteJobOutboundTransaction::tellSubmitter(int rc, const String& text) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!d || !scheddJob_) return;
    KxJob* job = scheddJob_->job();
    d->sendSubmitReturnData(job, 1, 1, job->jobMoved ? wq::TC_MoveJob : wq::TC_JobArrived, rc, text);
}

int RemoteJobOutboundTransaction::reInit(int) {
    if (cleaned_) return REINIT_GIVE_UP;
    if (++retries_ <= kRetryLimit) return REINIT_RESEND;
    const String jobId = scheddJob_ ? scheddJob_->id() : String();
    dprintfx(D_ALWAYS,
             "(VEVEZO) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, %d times.\n",
             jobId.c_str(), targets_[index_].host.c_str(), retries_);
    // The next target gets a transaction queue of its own; this queue lets
    // this one go. After a lost answer no other target is tried: this one
    // may hold the job, and another would make a second copy.
    if (!answerLost_ && queueOn(index_ + 1)) return REINIT_GIVE_UP;
    const String text =
        answerLost_
            ? String::format("%s: Job %s may have reached Schedd %s, which could not be asked again.\n",
                             command_.c_str(), jobId.c_str(), targets_[index_].host.c_str())
            : String::format("%s: Job %s failed to connect to remote Schedd.\n", command_.c_str(), jobId.c_str());
    dprintfx(D_ALWAYS, "(VEVEZO) %s", text.c_str());
    tellSubmitter(-2, text);
    cleanupJob(-1);
    return REINIT_GIVE_UP;
}

void RemoteJobOutboundTransaction::cleanupJob(int status) {
    if (cleaned_) return;
    cleaned_ = true;
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!d || !scheddJob_) return;
    KxJob* job = scheddJob_->job();
    // A moved job stays on its home schedd until that daemon hears the
    // outcome; a copy on any other daemon goes.
    if (job->jobMoved) {
        d->moveTransferEnded(scheddJob_, status);
        if (job->scheddHost() == d->scheddHostName()) return;
    }
    dprintfx(D_ALWAYS, "(VEVEZO) RemoteJobOutboundTransaction: Job %s %s; it leaves this Schedd.\n", job->id().c_str(),
             status == 0 ? "went to its cluster" : "could not be sent");
    d->clearSpoolDirectory(job);
    d->deleteJob(job);
}

// ---- local delivery (137 to this daemon) ----------------------------------------

namespace {

// The queue of this daemon's own machine: it runs its transactions one
// after another with no connection. Made on first use, kept for the
// daemon's life.
MachineQueue* own_queue() {
    static MachineQueue* q = new LocalMachineQueue("local delivery");
    return q;
}

}  // namespace

RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(const RemoteJobOutboundTransaction& from)
    : RemoteJobOutboundTransaction(from) {}

bool RemoteOnLocalOutboundTransaction::queueOn(size_t index) {
    if (index != 0) return false;
    get_ref(kLocal);
    const int accepted = own_queue()->enQueue(this, nullptr);
    rel_ref(kLocal);
    return accepted != 0;
}

void RemoteOnLocalOutboundTransaction::do_command() {
    // Never lowered: a local delivery is never tried again.
    setStatus(1);
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!d || !scheddJob_ || cleaned_) return;
    KxJob* job = scheddJob_->job();
    const String jobId = job->id();
    const String target = d->scheddHostName();
    // The cluster's user mapper names the user, as for a job from another
    // cluster; the mapper runs before the job is locked.
    int mapRc = 0;
    String mapped, mapMessage;
    if (!mc::exit_program(wq::setting::CLUSTER_USER_MAPPER).empty()) {
        Credential* submitter = job->submittingCredential() ? job->submittingCredential() : job->credential();
        String user = submitter ? submitter->uname() : String();
        String cluster = job->hasClusterInfo() ? String(job->submittingCluster.c_str()) : String();
        mapRc = d->userMapperProcess(user, cluster, mapped, mapMessage);
    }
    scheddJob_->lock(kLocal);
    if (!job->hasClusterInfo()) {
        const String text = String::format("An invalid remote job, %s, was received by inbound Schedd %s.\n",
                                           jobId.c_str(), target.c_str());
        dprintfx(D_ALWAYS, "(VEVEZO) %s: %s", kLocal, text.c_str());
        d->sendSubmitReturnData(job, 1, 1, -1, -1, text);
        scheddJob_->unlock(kLocal);
        cleanupJob(0);
        return;
    }
    std::unique_ptr<String> error(d->mapUserCredential(scheddJob_, mapRc, mapped, mapMessage));
    if (error) {
        scheddJob_->unlock(kLocal);
        const String text = error->empty() ? String::format("the cluster user mapper failed (%d).\n", mapRc) : *error;
        dprintfx(D_ALWAYS, "(VEVEZO) %s: %s", kLocal, text.c_str());
        tellSubmitter(-1, text);
        cleanupJob(0);
        return;
    }
    dprintfx(D_ALWAYS, "(VEVEZO) %s: Setting job's scheddHost to %s.\n", kLocal, target.c_str());
    job->clusterJobId = jobId;
    job->setScheddHost(target);
    job->scheddHistory.insert(target);
    scheddJob_->resolvePathNames();
    String message;
    if (job->copyLocalClusterInputFiles(message) != 0) {
        dprintfx(D_ALWAYS, "%s: %s", kLocal, message.c_str());
        tellSubmitter(-1, message);
        scheddJob_->unlock(kLocal);
        cleanupJob(0);
        return;
    }
    message = String();
    if (d->processRemoteJob(scheddJob_, message) < 0) {
        // The job is gone; processRemoteJob released the lock and this
        // transaction's reference.
        scheddJob_ = nullptr;
        cleaned_ = true;
        return;
    }
    d->sendSubmitReturnData(
        job, 1, 0, -1, 0,
        String::format("Job %s assigned to remote inbound Schedd %s.\n", jobId.c_str(), target.c_str()));
    dprintfx(D_ALWAYS, "(VEVEZO) %s: Job %s was delivered to this Schedd, its inbound Schedd for cluster %s.\n", kLocal,
             jobId.c_str(), job->clusterList.size() > 0 ? job->clusterList[0].c_str() : "");
    scheddJob_->unlock(kLocal);
    // Accepted here: nothing to clean up.
    cleaned_ = true;
}

// ---- ForwardRemoteJob (138) -------------------------------------------------------

ForwardRemoteJobOutboundTransaction::ForwardRemoteJobOutboundTransaction(ScheddJob* job,
                                                                         std::vector<mc::Gateway> targets,
                                                                         const String& command)
    : RemoteJobOutboundTransaction(wq::TC_ForwardRemoteJobCmd, job, std::move(targets), command) {}

bool ForwardRemoteJobOutboundTransaction::queueOn(size_t index) {
    if (index >= targets_.size()) return false;
    index_ = index;
    retries_ = 0;
    const mc::Gateway& g = targets_[index];
    WqMachine* m = WqConfigRecords::find_machine(g.host.c_str());
    MachineQueue* q = MachineQueue::forTarget(g.host.c_str(), g.port, WQ_STREAM_SOCKET, m);
    if (!q) return false;
    const int accepted = q->enQueue(this, m);
    q->rel_ref(nullptr);
    return accepted != 0;
}

void ForwardRemoteJobOutboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s || !KxDaemon::theKxDaemon || !scheddJob_ || cleaned_) {
        setStatus(cleaned_ ? 1 : 0);
        return;
    }
    KxJob* job = scheddJob_->job();
    const String jobId = job->id();
    const String target = targets_[index_].host;
    dprintfx(D_SCHEDD, "(VEVEZO) %s: Job %s queued to Schedd %s.\n", kForward, jobId.c_str(), target.c_str());
    wq::ForwardRemoteJobBody body;
    body.job = job;
    int ok;
    {
        StreamRoute stamp(*s, routeFlag());
        ok = wq::encode_body(*s, body);
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Error sending remote job %s to Schedd %s.\n", kForward, jobId.c_str(),
                 target.c_str());
        setStatus(0);
        return;
    }
    wq::AckBody ack;
    if (!wq::decode_body(*s, ack) || !s->skiprecord()) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Cannot receive acknowledgement for job %s from Schedd.\n", kForward,
                 jobId.c_str());
        setStatus(0);
        return;
    }
    setStatus(1);
    if (ack.value == 0 && answerLost_) {
        // The earlier attempt went through: the outbound Schedd holds it.
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Schedd %s holds job %s already; its earlier transfer went through.\n",
                 kForward, target.c_str(), jobId.c_str());
        handedOn();
        return;
    }
    if (ack.value != 1) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Received ack %d indicating an error from the Schedd.\n", kForward, ack.value);
        const String text =
            String::format("%s: 7831-374 Error occured processing remote job %s.\n", command_.c_str(), jobId.c_str());
        dprintfx(D_ALWAYS, "%s", text.c_str());
        KxDaemon::theKxDaemon->sendSubmitReturnData(job, 1, 1, -1, -1, text);
        cleanupJob(-1);
        return;
    }
    if (const int sent = sendFiles(*s); sent != 0) {
        String text;
        if (sent == 1) {
            dprintfx(D_ALWAYS, "(VEVEZO) %s: Error routing executables.\n", kForward);
            text = String::format("%s: 7831-374 Error occured processing remote job %s.\n", command_.c_str(),
                                  jobId.c_str());
        } else {
            text = String::format("%s: Remote Schedd %s cannot receive users JCF from outbound Schedd for job %s.\n",
                                  command_.c_str(), target.c_str(), jobId.c_str());
            dprintfx(D_ALWAYS, "(VEVEZO) %s: %s", kForward, text.c_str());
        }
        KxDaemon::theKxDaemon->sendSubmitReturnData(job, 1, 1, -1, -1, text);
        cleanupJob(-1);
        setStatus(0);  // the connection is dropped; reInit gives up
        return;
    }
    wq::AckBody second;
    if (!wq::decode_body(*s, second) || !s->skiprecord()) {
        // As for RemoteJob: the job stays and the same Schedd is asked again.
        dprintfx(D_ALWAYS,
                 "(VEVEZO) %s: Cannot receive acknowledgement for job %s executables from remote inbound Schedd.\n",
                 kForward, jobId.c_str());
        answerLost_ = true;
        setStatus(0);
        return;
    }
    answerLost_ = false;
    if (second.value == 0) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Received an ack indicating an error from the remote inbound Schedd.\n",
                 kForward);
        KxDaemon::theKxDaemon->sendSubmitReturnData(
            job, 1, 1, -1, -1,
            String::format("%s: 7831-374 Error occured processing remote job %s.\n", command_.c_str(), jobId.c_str()));
        cleanupJob(-1);
        return;
    }
    dprintfx(D_ALWAYS, "(VEVEZO) %s: Job %s was taken by outbound Schedd %s.\n", kForward, jobId.c_str(),
             target.c_str());
    handedOn();
}

void ForwardRemoteJobOutboundTransaction::handedOn() {
    KxDaemon* d = KxDaemon::theKxDaemon;
    KxJob* job = scheddJob_ ? scheddJob_->job() : nullptr;
    if (d && job && job->jobMoved) {
        // This daemon, the job's home, keeps it, still held by the move:
        // the outbound schedule daemon's transfer ends the move here
        // (RemoveMovedJob), and only then is it removed or released. Ended
        // here now, a transfer that then failed would lose the job.
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Moved job %s stays here until Schedd %s ends its transfer.\n", kForward,
                 job->id().c_str(), targets_[index_].host.c_str());
        cleaned_ = true;
        return;
    }
    // A submitted job is not in this daemon's job queue: a copy kept would
    // never run, never be sent again and never end, and would be listed
    // here for ever. The outbound schedule daemon holds its files now.
    cleanupJob(0);
}

// ---- the cluster metric ----------------------------------------------------------

int KxDaemon::processClusterMetric(ScheddJob* sj, String& message) {
    const String program = mc::exit_program(wq::setting::CLUSTER_METRIC);
    const String jobId = sj ? sj->id() : String();
    dprintfx(D_FULLDEBUG, "(VEVEZO) processClusterMetric: CLUSTER_METRIC=%s\n", program.c_str());
    if (program.empty()) {
        message = String::format(
            "Job %s requested cluster metric decision but the cluster is not configured for CLUSTER_METRIC.\n",
            jobId.c_str());
        dprintfx(D_ALWAYS, "%s", message.c_str());
        return 3;
    }
    if (wq::mc::check_exit_program(program) != 0) {
        const int err = errno;
        dprintfx(D_ALWAYS,
                 "(VEVEZO) processClusterMetric: Cannot access cluster metric installation exit %s. Job not "
                 "submitted, errno=%d [%s].\n",
                 program.c_str(), err, strerror(err));
        message = String::format("wqsubmit: Cannot access cluster metric installation exit %s. errno=%d [%s].\n",
                                 program.c_str(), err, strerror(err));
        return 3;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) processClusterMetric: Invoking cluster metric\n");
    if (invokeClusterMetric(sj) == 0) {
        dprintfx(D_FULLDEBUG, "(VEVEZO) processClusterMetric: invokeClusterMetric returned 0.\n");
        return 0;
    }
    message = String::format(
        "Job %s requested cluster metric decision but error occured invoking cluster metric installation exit.\n",
        jobId.c_str());
    dprintfx(D_ALWAYS, "%s", message.c_str());
    return 3;
}

int KxDaemon::invokeClusterMetric(ScheddJob* sj) {
    static const char* const who = "int KxDaemon::invokeClusterMetric(ScheddJob*)";
    if (!sj) {
        dprintfx(D_ALWAYS, "(VEVEZO) invokeClusterMetric: ScheddJob is not valid. Cannot invoke CLUSTER_METRIC.\n");
        return 1;
    }
    log_job_ref_incremented(who, sj->id(), sj->get_ref(who));
    const int rc = Thread::start(Thread::default_attrs, &KxDaemon::metricThread, sj, 0, "metricThread");
    if (rc < 0 && rc != Thread::START_DEFERRED) {
        dprintfx(D_ALWAYS, "(VEVEZO) invokeClusterMetric: Cannot start new thread to run metric for %s. rc = %d.\n",
                 sj->id().c_str(), rc);
        rel_job_ref_logged(sj, who);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) invokeClusterMetric: Thread TI-%d successfully started.\n", rc);
    return 0;
}

void KxDaemon::metricThread(void* scheddJob) {
    dprintfx(D_FULLDEBUG, "(VEVEZO) metricThread: Calling metricProcess.\n");
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->metricProcess(static_cast<ScheddJob*>(scheddJob));
}

void KxDaemon::metricProcess(ScheddJob* sj) {
    static const char* const who = "void KxDaemon::metricProcess(ScheddJob*)";
    static const char* const command = "wqsubmit";
    KxJob* job = sj->job();
    const String jobId = job->id();
    const String program = mc::exit_program(wq::setting::CLUSTER_METRIC);
    std::vector<String> clusters;
    for (int i = 0; i < job->clusterList.size(); ++i) clusters.push_back(job->clusterList[i]);
    // As the administrator, like every site program; the sender was
    // checked when the job arrived.
    UserIdentity admin;
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    std::vector<String> admins = cfg ? cfg->cluster().getList(wq::setting::WAVEQ_ADMIN) : std::vector<String>();
    const bool asAdmin = !admins.empty() && lookupUser(admins[0].c_str(), admin) == 0;
    String chosen;
    int exitCode = -1;
    const int rc = asAdmin ? wq::mc::cluster_metric(program, jobId, clusters, &admin, chosen, &exitCode) : -1;
    dprintfx(D_FULLDEBUG, "(VEVEZO) metricProcess: metric program exited with %d\n", exitCode);
    auto remove = [&](const String& text) {
        if (!text.empty()) dprintfx(D_ALWAYS, "(VEVEZO) %s: %s", who, text.c_str());
        if (!text.empty()) sendSubmitReturnData(job, 1, 1, -1, -1, text);
        clearSpoolDirectory(job);
        deleteJob(job);
        rel_job_ref_logged(sj, who);
    };
    if (rc != 0 || chosen.empty()) {
        if (exitCode == 0 && chosen.empty())
            dprintfx(D_ALWAYS,
                     "(VEVEZO) metricProcess: Error obtaining a valid cluster name. Installation exit returned NULL "
                     "cluster name.\n");
        dprintfx(D_ALWAYS, "(VEVEZO) metricProcess: metric program exited with %d.\n", exitCode);
        remove(
            String::format("%s: Job %s requested cluster metric decision but error occured invoking cluster "
                           "metric installation exit.\n",
                           command, jobId.c_str()));
        return;
    }
    dprintfx(D_ALWAYS, "(VEVEZO) metricProcess: metric returned cluster %s.\n", chosen.c_str());
    // The program's answer is a name like any other word from outside: it
    // must be one of the clusters the job named.
    bool named = false;
    for (const String& c : clusters) named = named || c == chosen;
    if (!named) {
        remove(String::format("%s: Job %s: the cluster metric chose cluster %s, which the job did not name.\n", command,
                              jobId.c_str(), chosen.c_str()));
        return;
    }
    String why;
    if (mc::i_am_outbound()) {
        const String here = wq::mc::local_cluster();
        sj->lock(who);
        job->selectedCluster = chosen;
        job->submittingCluster = here;
        job->sendingCluster = here;
        job->clusterList = Vector<String>();
        job->clusterList.insert(chosen);
        job->metricRequest = 0;  // decided
        sj->unlock(who);
        const int routed = routeRemoteJob(sj, String(command), why);
        if (routed != 0) {
            // With no inbound schedule daemon the submitter has been told.
            remove(routed == kNoInboundSchedd ? String()
                                              : String::format("%s: Job %s cannot go to cluster %s: %s.\n", command,
                                                               jobId.c_str(), chosen.c_str(), why.c_str()));
            return;
        }
    } else if (forwardRemoteJob(sj, chosen, String(command), why) != 0) {
        // The outbound schedule daemon runs the metric again.
        remove(why + "\n");
        return;
    }
    rel_job_ref_logged(sj, who);
}
