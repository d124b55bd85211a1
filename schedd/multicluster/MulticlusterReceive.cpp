// RemoteJob (137) at an inbound schedule daemon: a job from another
// cluster's outbound schedule daemon. Who sent it is the peer seam's word
// (gateway_cluster_of), decided before the record is read; what the job
// record says of clusters and users is the sender's claim: the sending
// cluster is the peer's, and the job runs as a local user (never a
// privileged one), with that user's uid, groups and group from this
// cluster's databases: the one the site's cluster user mapper names for
// the user of the sending cluster when one is configured, else the one of
// the name the job carries. The sending cluster's include and exclude
// lists then have their say on that user. Answers as Multicluster.h says;
// the job is then stored, reported to the central manager and counted
// like a job submitted here.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cluster/MultiCluster.h"
#include "config/WqConfigRecords.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddStep.h"
#include "intake/ArrivalTransactions.h"
#include "intake/UserProxy.h"
#include "log/Debug.h"
#include "log/StepEvent.h"
#include "multicluster/Multicluster.h"
#include "net/PeerIdentity.h"
#include "net/RefusalLog.h"
#include "net/TransactionCodes.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "store/JobQueue.h"
#include "trans/BodiesProtocol.h"
#include "trans/BodiesSchedd.h"
#include "xdr/WqStream.h"

namespace {

const char* const kWho = "virtual void RemoteJobInboundTransaction::do_command()";

void discard(Element* e) {
    if (!e) return;
    if (auto* c = dynamic_cast<Context*>(e)) {
        c->get_ref(kWho);
        c->rel_ref(kWho);
    } else {
        e->deallocate();
    }
}

// The local user of the name the job carries, as its credential: 0, or -1
// with the reason (unknown here, or privileged).
int map_to_local_user(Job* job, String& why) {
    Credential* claimed = job->credential();
    if (!claimed || claimed->uname().empty()) {
        why = "the job names no user";
        return -1;
    }
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* pp = nullptr;
    if (getpwnam_r(claimed->uname().c_str(), &pw, buf.data(), buf.size(), &pp) != 0 || !pp) {
        why = String::format("user %s is not a user of this cluster", claimed->uname().c_str());
        return -1;
    }
    if (pp->pw_uid == 0) {
        why = String::format("user %s is privileged here; jobs from other clusters never run so",
                             claimed->uname().c_str());
        return -1;
    }
    group gr{};
    group* gp = nullptr;
    std::vector<char> gbuf(16384);
    String groupName;
    if (getgrgid_r(pp->pw_gid, &gr, gbuf.data(), gbuf.size(), &gp) == 0 && gp) groupName = gp->gr_name;
    auto* local = new Credential(String(pp->pw_name), pp->pw_uid, groupName, pp->pw_gid);
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    Vector<int> own;
    if (getgrouplist(pp->pw_name, pp->pw_gid, groups.data(), &n) >= 0)
        for (int i = 0; i < n; ++i) own.insert(static_cast<int>(groups[static_cast<size_t>(i)]));
    else
        own.insert(static_cast<int>(pp->pw_gid));
    local->setGroups(own);
    job->setCredential(local);
    return 0;
}

// Jobs this daemon took from a sender, for as long as that sender may
// still retry a transfer whose last answer it lost.
struct TakenJobs {
    static constexpr std::chrono::minutes kKept{15};
    std::mutex lock;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order;
    std::set<std::string> ids;
    void expire(std::chrono::steady_clock::time_point now) {
        while (!order.empty() && now - order.front().first > kKept) {
            ids.erase(order.front().second);
            order.pop_front();
        }
    }
};

TakenJobs& taken_jobs() {
    static TakenJobs t;
    return t;
}

std::string taken_key(const String& id, const String& fromCluster) {
    return std::string(fromCluster.c_str()) + " " + id.c_str();
}

}  // namespace

namespace mc {

void note_taken(const String& id, const String& fromCluster) {
    TakenJobs& t = taken_jobs();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(t.lock);
    t.expire(now);
    if (t.ids.insert(taken_key(id, fromCluster)).second) t.order.emplace_back(now, taken_key(id, fromCluster));
}

bool held_here(const String& id, const String& fromCluster) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    String copy = id;
    if (ScheddJob* sj = d ? d->findJob(copy) : nullptr) {
        rel_job_ref_logged(sj, "mc::held_here");
        return true;
    }
    TakenJobs& t = taken_jobs();
    std::lock_guard<std::mutex> g(t.lock);
    t.expire(std::chrono::steady_clock::now());
    return t.ids.count(taken_key(id, fromCluster)) > 0;
}

}  // namespace mc

RemoteJobInboundTransaction::~RemoteJobInboundTransaction() = default;

int RemoteJobInboundTransaction::validateFailure() {
    do_command();
    return 1;
}

void RemoteJobInboundTransaction::do_command() {
    WqStream& s = *stream();
    const PeerIdentity* peer = s.peer_identity();
    String why;
    String from = mc::gateway_cluster_of(peer, why);
    if (from.empty()) {
        const String addr = peer ? peer->address : String();
        const long uid = peer && peer->authenticated ? static_cast<long>(peer->uid) : -1L;
        log_refusal(String::format("%s (uid %ld)", addr.c_str(), uid).c_str(),
                    "%s: RemoteJob (code 137) from %s (uid %ld) refused before its record is read: %s; the "
                    "connection is closed.\n",
                    kWho, addr.c_str(), uid, why.c_str());
        // Nothing of the record is read: the connection goes.
        setStatus(0);
        return;
    }
    receive(from);
}

int RemoteJobInboundTransaction::refuse(int ack, const String& text, Job* job) {
    dprintfx(D_ALWAYS, "(VEVEZO) %s: %s\n", kWho, text.c_str());
    if (job && KxDaemon::theKxDaemon)
        KxDaemon::theKxDaemon->sendSubmitReturnData(job, 0, 1, job->jobMoved ? wq::TC_MoveJob : wq::TC_JobArrived, -1,
                                                    text + "\n");
    setStatus(KxDaemon::send_ack(*stream(), ack));
    return 0;
}

void RemoteJobInboundTransaction::receive(const String& fromCluster) {
    WqStream& s = *stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    const PeerIdentity* peer = s.peer_identity();
    const String sender = peer ? peer->address : String();
    dprintfx(D_SCHEDD, "(VEVEZO) %s: Receiving remote job from %s of cluster %s.\n", kWho, sender.c_str(),
             fromCluster.c_str());
    s.decode();
    wq::RemoteJobBody arrived;
    KxJob* job = wq::decode_body(s, arrived) ? dynamic_cast<KxJob*>(arrived.job) : nullptr;
    if (!job || !d) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Cannot receive job from outbound Schedd %s.\n", kWho, sender.c_str());
        discard(arrived.job);
        setStatus(0);
        return;
    }
    arrived.job = nullptr;
    // The identifier stays the one the submitting cluster gave.
    const String jobId = job->id();
    if (!job->hasClusterInfo()) {
        refuse(2, String::format("wqsubmit: An invalid remote job, %s, was received by inbound Schedd %s.",
                                 jobId.c_str(), d->scheddHostName().c_str()));
        discard(job);
        return;
    }
    // What the record says of where it came from is the sender's claim.
    job->sendingCluster = fromCluster;
    job->sendingSchedd = sender;
    // The site's mapper runs before any check, for the user as the proved
    // sending cluster names it (the record's submitting cluster is only
    // its word).
    const String mapper = mc::exit_program(wq::setting::CLUSTER_USER_MAPPER);
    int mapRc = 0;
    String mapped, mapMessage;
    if (!mapper.empty() && d) {
        String user = job->credential() ? job->credential()->uname() : String();
        String cluster = fromCluster;
        mapRc = d->userMapperProcess(user, cluster, mapped, mapMessage);
    }
    const String here = mc::local_cluster();
    if (!mc::i_am_inbound() || here.empty() || job->clusterList[0] != here) {
        refuse(5,
               String::format("wqsubmit: 7831-258 Remote Schedd %s is not configured as an inbound_hosts for "
                              "cluster %s of job %s.",
                              d->scheddHostName().c_str(), job->clusterList[0].c_str(), jobId.c_str()),
               job);
        discard(job);
        return;
    }
    const int drain = d->getDrainState();
    if (drain == 1 || drain == 2) {
        refuse(6, String::format("wqsubmit: Remote Schedd %s is in the drained state.", d->scheddHostName().c_str()),
               job);
        discard(job);
        return;
    }
    // A sender that lost this daemon's last answer tries again: the job is
    // here already (or ran here), and no second copy is made.
    if (mc::held_here(jobId, fromCluster)) {
        refuse(3, String::format("Job %s from cluster %s is held by this Schedd already; not taken again.",
                                 jobId.c_str(), fromCluster.c_str()));
        discard(job);
        return;
    }
    // A key of this daemon's for its spool files, and this daemon holds it.
    const int key = d->createCluster();
    if (key < 0) {
        refuse(3, String::format("wqsubmit: Unable to insert Job %s into Schedd BTrees.", jobId.c_str()), job);
        discard(job);
        return;
    }
    job->setQueueKey(key);
    job->clusterJobId = jobId;
    job->setScheddHost(d->scheddHostName());
    job->scheddHistory.insert(d->scheddHostName());
    d->prepareArrivingSteps(job);
    KxDaemon::restoreMovedFlags(job);
    if (d->insertJob(job, 0) != 0) {
        refuse(3, String::format("wqsubmit: Unable to insert Job %s into Schedd BTrees.", jobId.c_str()), job);
        discard(job);
        return;
    }
    String id = jobId;
    ScheddJob* sj = d->findJob(id);
    if (!sj) {
        refuse(4, String::format("wqsubmit: Unable to find recently arrived job %s in the job tree.", jobId.c_str()),
               job);
        d->deleteJob(job);
        return;
    }
    sj->lock(kWho);
    auto release = [&] {
        sj->unlock(kWho);
        rel_job_ref_logged(sj, kWho);
    };
    const int returnCmd = job->jobMoved ? wq::TC_MoveJob : wq::TC_JobArrived;
    auto fail = [&](const String& text, bool ack) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: %s\n", kWho, text.c_str());
        if (ack) setStatus(KxDaemon::send_ack(s, 0));
        d->sendSubmitReturnData(job, 0, 1, returnCmd, -1, text + "\n");
        d->clearSpoolDirectory(job);
        d->deleteJob(job);
        release();
    };
    if (!KxDaemon::send_ack(s, 1)) {
        fail(String::format("Cannot answer the outbound Schedd for job %s.", jobId.c_str()), false);
        setStatus(0);
        return;
    }
    if (!d->receiveRemoteJobFiles(s, job)) {
        fail(String::format("Cannot receive the executables or the job command file of job %s.", jobId.c_str()), true);
        return;
    }
    String why;
    if (!mapper.empty() && mapRc != 1) {
        // The mapper's user (or its failure); 1 asks for the user of the
        // job's own name.
        std::unique_ptr<String> error(d->mapUserCredential(sj, mapRc, mapped, mapMessage));
        if (error) {
            const String text = error->empty() ? String::format("the cluster user mapper failed (%d).", mapRc) : *error;
            fail(String::format("wqsubmit: Job %s is refused: %s", jobId.c_str(), text.c_str()), true);
            return;
        }
    } else if (map_to_local_user(job, why) != 0) {
        fail(String::format("wqsubmit: Job %s is refused: %s.", jobId.c_str(), why.c_str()), true);
        return;
    }
    const String localUser = job->credential() ? job->credential()->uname() : String();
    if (wq::mc::check_user(fromCluster, localUser, &why) != 0) {
        fail(String::format("wqsubmit: Job %s is refused: %s", jobId.c_str(), why.c_str()), true);
        return;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) %s: Calling resolvePathNames.\n", kWho);
    sj->resolvePathNames();
    if (!KxDaemon::send_ack(s, 1)) {
        fail(String::format("Cannot answer the outbound Schedd for job %s.", jobId.c_str()), false);
        setStatus(0);
        return;
    }
    setStatus(1);
    String message;
    const int files = job->receiveClusterInputFiles(s, message);
    if (files != 0) {
        fail(String::format("wqsubmit: Job %s: its cluster input files did not arrive: %s", jobId.c_str(),
                            message.c_str()),
             false);
        // A failure of this side leaves the stream out of step: it goes.
        if (files != -1) setStatus(0);
        return;
    }
    // The job command file is read again as the user the job runs as, in
    // this cluster; what the parser says goes to the submitter.
    message = String();
    const int reparsed = userproxy::reparse_job(job, d->spoolDirectory(), message);
    if (reparsed != 0) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Message returned from startUserProxy : %s", kWho, message.c_str());
        d->sendSubmitReturnData(job, 0, 1, returnCmd, -1, message);
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Job %s is refused: its job command file was not read as its user.\n", kWho,
                 jobId.c_str());
        d->clearSpoolDirectory(job);
        d->deleteJob(job);
        release();
        return;
    }
    if (!message.empty()) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Sending message returned from startUserProxy to waiting command: %s", kWho,
                 message.c_str());
        d->sendSubmitReturnData(job, 0, 0, returnCmd, 0, message);
    }
    message = String();
    if (d->processRemoteJob(sj, message) != 0) return;  // lock and reference are released
    mc::note_taken(jobId, fromCluster);
    release();
}

int KxDaemon::receiveRemoteJobFiles(WqStream& s, Job* job) {
    s.skiprecord();
    if (!receiveSubmitExecutables(s, job)) return 0;
    s.skiprecord();
    if (!receiveSubmitUsersJCF(s, job)) {
        clearSpoolDirectory(job);
        return 0;
    }
    if (!flushArrivedFiles(job)) {
        clearSpoolDirectory(job);
        return 0;
    }
    return 1;
}

int KxDaemon::processRemoteJob(ScheddJob* sj, String& message) {
    static const char* const who = "int KxDaemon::processRemoteJob(ScheddJob*, String&)";
    KxJob* job = sj->job();
    const String jobId = job->id();
    const String here = mc::local_cluster();
    dprintfx(D_SCHEDD, "(VEVEZO) processRemoteJob: Checking job %s for submission.\n", jobId.c_str());
    // This cluster's class, then group, include and exclude lists: every
    // step's class (group) must pass.
    for (auto check : {wq::mc::check_class, wq::mc::check_group}) {
        const bool classes = check == wq::mc::check_class;
        int result = 0;
        for (int i = 0; i < job->stepCount() && result == 0; ++i)
            if (Step* st = job->step(i))
                result = check(here, String(classes ? st->stepVars().jobClass.c_str() : st->stepVars().group.c_str()),
                               &message);
        if (result == 0) continue;
        if (!message.empty() && message[message.length() - 1] != '\n') message += "\n";
        processReturn(job, result, sj, message);
        if (result == 1) {
            dprintfx(D_ALWAYS, "(VEVEZO) processRemoteJob: User is not configured to submit jobs to this cluster.\n");
            dprintfx(D_ALWAYS, "(VEVEZO) processRemoteJob: Job %s is refused: %s", jobId.c_str(), message.c_str());
            return -1;
        }
        if (result == 3) return -1;
        message = String();
    }
    JobQueue* q = jobQueueStore();
    if (!q || q->store(*job, 1) < 0) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO) processRemoteJob: Cannot store job %s in JobQueue. No further processing will occur.\n",
                 jobId.c_str());
        message = String::format("wqsubmit: 7831-373 Failure storing job %s in JobQueue.\n", jobId.c_str());
        sendSubmitReturnData(job, 0, 1, job->jobMoved ? wq::TC_MoveJob : wq::TC_JobArrived, -1, message);
        clearSpoolDirectory(job);
        sj->unlock(who);
        rel_job_ref_logged(sj, who);
        deleteJob(job);
        return -1;
    }
    for (int i = 0; i < job->stepCount(); ++i)
        if (Step* st = job->step(i)) wq::log_step_event(wq::StepEvent::Submitted, st->id().c_str());
    message = String::format("Job %s has been submitted to cluster \"%s\"\n", jobId.c_str(), here.c_str());
    dprintfx(D_ALWAYS, "(VEVEZO) %s: %s", who, message.c_str());
    sendSubmitReturnData(job, 0, 1, job->jobMoved ? wq::TC_MoveJob : wq::TC_JobArrived, 0, message);
    // The submitter's credential, as its cluster sent it, names the user
    // that the job's mail goes to at home.
    if (!job->submittingCredential()) job->setSubmittingCredential(job->credential());
    auto* report = new JobArrivedOutboundTransaction(wq::TC_JobNew, sj);
    if (!queueNegotiator(report))
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Cannot queue job %s to the central manager.\n", who, jobId.c_str());
    count_lock.p();
    submittedSteps += job->stepCount();
    count_lock.v();
    // The central manager hears of the new job with this daemon's record
    // now, not at the next interval.
    wakeContextTimer();
    return 0;
}

void KxDaemon::processReturn(Job* job, int result, ScheddJob* sj, const String& message) {
    static const char* const who = "void KxDaemon::processReturn(Job*, ClusterInfo*, int, ScheddJob*, string)";
    const int cmd = job->jobMoved ? wq::TC_MoveJob : wq::TC_JobArrived;
    switch (result) {
        case 2:
            sendSubmitReturnData(job, 0, 0, cmd, 0, message);
            return;
        case 1:
        case 3:
            sendSubmitReturnData(job, result == 1 ? 0 : 1, 1, cmd, -1, message);
            clearSpoolDirectory(job);
            deleteJob(job);
            sj->unlock(who);
            rel_job_ref_logged(sj, "processRemoteJob");
            return;
        default:
            return;
    }
}

// ---- ForwardRemoteJob (138) -------------------------------------------------------

ForwardRemoteJobInboundTransaction::~ForwardRemoteJobInboundTransaction() = default;

int ForwardRemoteJobInboundTransaction::validateFailure() {
    const PeerIdentity* id = stream() ? stream()->peer_identity() : nullptr;
    const String how = !id                                ? String("unknown")
                       : id->method == PeerIdentity::kTls ? String::format("TLS, cluster %s", id->cluster.c_str())
                                                          : String::format("uid %ld", static_cast<long>(id->uid));
    const String addr = id ? id->address : String("?");
    log_refusal(addr.c_str(),
                "(VEVEZO) ForwardRemoteJob (code 138) from %s (%s) refused before its record is read: only a schedule "
                "daemon of this cluster may send it.\n",
                addr.c_str(), how.c_str());
    setStatus(0);
    return 1;
}

void ForwardRemoteJobInboundTransaction::do_command() {
    static const char* const who = "virtual void ForwardRemoteJobInboundTransaction::do_command()";
    WqStream& s = *stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    // The row admits daemons of this cluster only; the sending machine is
    // the one the connection came from.
    Machine* from = machine();
    const String sender = from && !wq_validation_failed(from) ? from->name() : String();
    s.decode();
    wq::ForwardRemoteJobBody arrived;
    KxJob* job = wq::decode_body(s, arrived) ? dynamic_cast<KxJob*>(arrived.job) : nullptr;
    if (!job || !d || sender.empty()) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Cannot receive job from Schedd %s.\n", who, sender.c_str());
        discard(arrived.job);
        setStatus(0);
        return;
    }
    arrived.job = nullptr;
    const String jobId = job->id();
    auto refuse = [&](const String& text) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: %s\n", who, text.c_str());
        setStatus(KxDaemon::send_ack(s, 0));
        discard(job);
    };
    // A daemon hands on only a job of its own, for another cluster, that
    // this daemon may send there.
    WqMachine* home = WqConfigRecords::find_machine(job->scheddHost().c_str());
    if (!home || home->name() != sender) {
        refuse(String::format("Job %s of Schedd %s was handed on by %s; only its own Schedd may do so.", jobId.c_str(),
                              job->scheddHost().c_str(), sender.c_str()));
        return;
    }
    if (!job->hasClusterInfo() || job->isInteractive() || !job->credential() ||
        !wq::mc::is_remote_cluster(job->clusterList[0])) {
        refuse(String::format("wqsubmit: An invalid remote job, %s, was received by Schedd %s.", jobId.c_str(),
                              d->scheddHostName().c_str()));
        return;
    }
    if (!mc::i_am_outbound()) {
        refuse(String::format("wqsubmit: 7831-256 Schedd %s is no outbound schedd for cluster \"%s\".",
                              d->scheddHostName().c_str(), job->clusterList[0].c_str()));
        return;
    }
    const String local = mc::local_cluster();
    if (mc::held_here(jobId, local)) {
        refuse(String::format("Job %s of Schedd %s is held by this Schedd already; not taken again.", jobId.c_str(),
                              sender.c_str()));
        return;
    }
    const int key = d->createCluster();
    if (key < 0) {
        refuse(String::format("wqsubmit: Unable to insert Job %s into Schedd BTrees.", jobId.c_str()));
        return;
    }
    job->setQueueKey(key);
    d->prepareArrivingSteps(job);
    if (d->insertJob(job, 0) != 0) {
        refuse(String::format("wqsubmit: Unable to insert Job %s into Schedd BTrees.", jobId.c_str()));
        return;
    }
    String id = jobId;
    ScheddJob* sj = d->findJob(id);
    if (!sj) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Unable to find recently arrived job %s in the job tree.\n", who,
                 jobId.c_str());
        setStatus(KxDaemon::send_ack(s, 0));
        d->deleteJob(job);
        return;
    }
    auto fail = [&](const String& text, bool ack) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: %s\n", who, text.c_str());
        if (ack) setStatus(KxDaemon::send_ack(s, 0));
        d->clearSpoolDirectory(job);
        d->deleteJob(job);
        rel_job_ref_logged(sj, who);
    };
    if (!KxDaemon::send_ack(s, 1)) {
        fail(String::format("Cannot answer Schedd %s for job %s.", sender.c_str(), jobId.c_str()), false);
        setStatus(0);
        return;
    }
    if (!d->receiveRemoteJobFiles(s, job)) {
        fail(String::format("Cannot receive the executables or the job command file of job %s.", jobId.c_str()), true);
        return;
    }
    if (!KxDaemon::send_ack(s, 1)) {
        fail(String::format("Cannot answer Schedd %s for job %s.", sender.c_str(), jobId.c_str()), false);
        setStatus(0);
        return;
    }
    setStatus(1);
    dprintfx(D_ALWAYS, "(VEVEZO) %s: Job %s was handed on by Schedd %s.\n", who, jobId.c_str(), sender.c_str());
    String why;
    const int sent = d->sendRemoteJob(sj, "wqsubmit", why);
    if (sent != 0) {
        // The sender has let the job go: its submitter hears it from here.
        const String text = String::format("Job %s cannot go to cluster %s: %s", jobId.c_str(),
                                           job->clusterList[0].c_str(), why.c_str());
        if (sent != KxDaemon::kNoInboundSchedd)
            d->sendSubmitReturnData(job, 1, 1, job->jobMoved ? wq::TC_MoveJob : wq::TC_JobArrived, -1,
                                    "wqsubmit: " + text + ".\n");
        fail(text, false);
        return;
    }
    mc::note_taken(jobId, local);
    rel_job_ref_logged(sj, who);
}
