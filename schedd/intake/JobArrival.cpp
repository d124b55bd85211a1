// A job's arrival from the submit command (JobArrived, code 34).
//
// The conversation on the stream, in order (the bodies are those of
// trans/BodiesSchedd.h, the file frames NetFile's):
//   in   JobArrivedBody: the job, one element in the current record
//   out  Ack: 1 accepted / 0 refused, end of record (nothing when the job
//        cannot be decoded)
//   in   one executable per step of the job, the first in the next record,
//        each further one in a record of its own (not for an API job)
//   in   JcfFlag: the job command file flag, in the next record (peers of
//        protocol version 100 or more; not for an API job)
//   in   the job command file, in the next record, when the flag is not 0
//   out  Ack: 1 when everything succeeded, 0 when not (AckBody::kAckSpoolFull
//        when the spool had no room for the files or the job); end of record
// Then the job is reported to the central manager (JobNew, code 7).
//
// The job enters the trees before its files arrive but the job queue only
// after them, so that a crash leaves it whole in the store and spool or
// absent; start-up removes the spool files of jobs that never got stored.
//
// Who may submit what. The job's owner is the user the connection's
// opening proved (MUNGE or the kernel's peer credentials): a job whose
// credential names another user, or a group that user has no part in, is
// refused. Its number must be one this daemon handed out with GetJobid and
// that no job used yet, and its schedule daemon host this daemon's own.
#include <grp.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddStep.h"
#include "intake/ArrivalTransactions.h"
#include "log/Debug.h"
#include "log/StepEvent.h"
#include "model/Element.h"
#include "net/PeerIdentity.h"
#include "net/TransactionCodes.h"
#include "proc/Mailer.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "store/JobQueue.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

std::atomic<int> KxDaemon::delegated_dce_cred_failure{0};

bool KxDaemon::spoolOutOfSpace(int err) const {
    if (err == ENOSPC || err == EDQUOT) return true;
    struct statvfs vs;
    return !spoolDir.empty() && ::statvfs(spoolDir.c_str(), &vs) == 0 && vs.f_bavail == 0;
}

namespace {

const char* const kArrival = "void KxDaemon::jobArrivedFromSubmit(WqStream&)";

// A decoded element nobody holds yet: taking and giving back a reference
// deletes a record; anything else is deallocated.
void discard(Element* e) {
    if (!e) return;
    if (auto* c = dynamic_cast<Context*>(e)) {
        c->get_ref(kArrival);
        c->rel_ref(kArrival);
    } else {
        e->deallocate();
    }
}

String user_name_of(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* pp = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &pp) == 0 && pp) return String(pp->pw_name);
    return String::format("uid %d", static_cast<int>(uid));
}

// The groups the user `name` (primary group `gid`) belongs to, from the
// group database; false when it cannot be read.
bool read_groups(const String& name, gid_t gid, std::vector<gid_t>& out) {
    int n = 64;
    std::vector<gid_t> g(static_cast<size_t>(n));
    for (int tries = 0; tries < 4; ++tries) {
        int want = n;
        if (getgrouplist(name.c_str(), gid, g.data(), &want) >= 0) {
            g.resize(static_cast<size_t>(want));
            out = std::move(g);
            return true;
        }
        if (want <= n || want > 65536) break;
        n = want;
        g.resize(static_cast<size_t>(n));
    }
    return false;
}

// A user's groups as read a moment ago. One read asks every source the name
// service lists (about a hundred system calls where user databases are
// searched in several directories), for every arrival; a burst of one
// user's jobs reads them once in kGroupsFor. A change of membership counts
// for that user's next arrivals after at most kGroupsFor.
class RecentGroups {
public:
    static constexpr std::chrono::seconds kGroupsFor{5};
    static constexpr size_t kMaxUsers = 256;

    static RecentGroups& instance() {
        // Never destroyed: a connection thread may still check a job while
        // the process exits.
        static auto* g = new RecentGroups;
        return *g;
    }

    // The groups of `name` with primary group `gid`; just `gid` when they
    // cannot be read (which is not kept).
    std::vector<gid_t> of(const String& name, gid_t gid) {
        const auto now = std::chrono::steady_clock::now();
        Key key{std::string(name.c_str()), gid};
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = read_.find(key);
            if (it != read_.end() && now - it->second.at < kGroupsFor) return it->second.groups;
        }
        std::vector<gid_t> groups;
        if (!read_groups(name, gid, groups)) return {gid};
        std::lock_guard<std::mutex> g(m_);
        if (read_.size() >= kMaxUsers) {
            for (auto it = read_.begin(); it != read_.end();)
                it = now - it->second.at >= kGroupsFor ? read_.erase(it) : std::next(it);
            if (read_.size() >= kMaxUsers) read_.clear();
        }
        read_[key] = Read{groups, now};
        return groups;
    }

private:
    using Key = std::pair<std::string, gid_t>;
    struct Read {
        std::vector<gid_t> groups;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex m_;
    std::map<Key, Read> read_;
};

bool has_group(const std::vector<gid_t>& list, long gid) {
    for (gid_t g : list)
        if (static_cast<long>(g) == gid) return true;
    return false;
}

// The owner rule: 0 when the job's credential is the connection's user,
// else -1 with the reason. The credential's supplementary groups are
// replaced by the user's own from the group database, so that no group
// travels on the submitter's word.
int check_owner(Job* job, const WqStream& s, String& why) {
    Credential* cred = job->credential();
    const PeerIdentity* peer = s.peer_identity();
    if (!peer || !peer->authenticated) {
        why = "the connection is not authenticated";
        return -1;
    }
    // The submitter's name is for the refusal texts only: looked up when one
    // is written, not for every accepted job.
    auto submitter = [&] { return user_name_of(peer->uid); };
    if (!cred) {
        why = String::format("the job carries no credential; submitted by %s (uid %d)", submitter().c_str(),
                             static_cast<int>(peer->uid));
        return -1;
    }
    long named = cred->uname().length() ? wq::lookup_uid(cred->uname().c_str()) : -1;
    if (cred->uid() != peer->uid || named != static_cast<long>(peer->uid)) {
        why = String::format("the job names user %s (uid %d) but was submitted by %s (uid %d)", cred->uname().c_str(),
                             static_cast<int>(cred->uid()), submitter().c_str(), static_cast<int>(peer->uid));
        return -1;
    }
    std::vector<gid_t> groups = RecentGroups::instance().of(cred->uname(), peer->gid);
    if (cred->gid() != peer->gid && !has_group(groups, static_cast<long>(cred->gid()))) {
        why = String::format("the job names group %s (gid %d), which user %s (uid %d) is not a member of",
                             cred->gname().c_str(), static_cast<int>(cred->gid()), submitter().c_str(),
                             static_cast<int>(peer->uid));
        return -1;
    }
    Vector<int> own;
    for (gid_t g : groups) own.insert(static_cast<int>(g));
    cred->setGroups(own);
    return 0;
}

// The security tokens of the connection and the exported credentials that
// would follow the job. Neither DCE nor NCSEC exists on this platform and a
// submitter sends no credentials after the job: 0, nothing to receive.
// (Positive: credentials received; negative: they could not be.)
int receive_exported_credentials(WqStream&, Job*) {
    return 0;
}

void log_stored(JobQueue* q, Job* job, int dataBefore, int fileBefore, const char* who) {
    int data = q->dataSize();
    int file = q->fileSize();
    dprintfx(D_FULLDEBUG, "%s: Job %s[%s] stored in Job Queue -- Data size = %d(%d), File size increased by %d(%d)\n",
             who, job->id().c_str(), job->name().c_str(), data - dataBefore, data, file - fileBefore, file);
    for (int i = 0; i < job->stepCount(); ++i)
        if (Step* st = job->step(i)) wq::log_step_event(wq::StepEvent::Submitted, st->id().c_str());
}

}  // namespace

String KxDaemon::scheddHostName() {
    if (machineName().length()) return machineName();
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return String("localhost");
    return String(buf);
}

int KxDaemon::nextJobNumber() {
    std::lock_guard<RankedMutex> g(numberBlockLock);
    JobQueue* q = jobQueueStore();
    if (!q) return -1;
    if (numberBlockStore != q || numberBlockNext > numberBlockLast) {
        const int first = createCluster();
        if (first < 0) return first;
        // The counter stands at `first`; raised to the block's last number
        // (durably, like the first) it never hands out one of the block.
        const int last = first + std::min(kJobNumberBlock - 1, INT_MAX - first);
        numberBlockStore = q;
        numberBlockNext = first;
        numberBlockLast = last > first && q->setCluster(last) == 0 ? last : first;
        dprintfx(D_FULLDEBUG, "GET_JOBID: Job numbers %d to %d reserved.\n", numberBlockNext, numberBlockLast);
    }
    return numberBlockNext++;
}

int KxDaemon::handOutJobNumber(long uid) {
    int n = nextJobNumber();
    if (n < 0) return n;
    std::lock_guard<RankedMutex> g(handedOutLock);
    handedOut[n] = HandedOut{static_cast<long long>(::time(nullptr)), uid};
    // Numbers handed out and never used: the oldest go first.
    while (handedOut.size() > kMaxHandedOut) handedOut.erase(handedOut.begin());
    return n;
}

bool KxDaemon::claimJobNumber(int number, long uid) {
    std::lock_guard<RankedMutex> g(handedOutLock);
    auto it = handedOut.find(number);
    if (it == handedOut.end()) return false;
    // Another user's number stays theirs.
    if (it->second.uid != -1 && it->second.uid != uid) return false;
    handedOut.erase(it);
    return true;
}

void KxDaemon::prepareArrivingSteps(Job* job) {
    if (!job) return;
    for (int i = 0; i < job->stepCount(); ++i) {
        Step* st = job->step(i);
        if (!st) continue;
        const int claimed = st->state();
        const int machines = st->machineCount();
        // The submitter's word on where and how far its steps got counts for
        // nothing: a new step waits for the central manager on no machine.
        if (claimed != Step::IDLE && claimed != Step::UNEXPANDED) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Step %s arrived marked %s; it starts Idle.\n", st->id().c_str(),
                     Step::stateName(claimed));
            st->setState(Step::IDLE);
        }
        st->setState(st->state());
        if (machines > 0) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Step %s arrived naming %d machines; they are dropped.\n", st->id().c_str(),
                     machines);
            st->machineList().destroy();
        }
        st->dispatchTime = 0;
        st->message = String();
        st->startTime = 0;
        st->completionCode = 0;
        st->completionDate = 0;
        // A user may submit a step on user hold; a system hold is the
        // administrators' to give.
        int& hold = st->stepVars().hold;
        if (hold == StepVars::USERSYS_HOLD) hold = StepVars::USER_HOLD;
        if (hold != StepVars::NO_HOLD && hold != StepVars::USER_HOLD) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Step %s arrived with hold type %d; it is not held.\n", st->id().c_str(),
                     hold);
            hold = StepVars::NO_HOLD;
        }
        // The step's flags are its hold state: a step submitted on user
        // hold is held by them.
        if (hold == StepVars::USER_HOLD) st->setFlag(USER_HOLD);
    }
}

int KxDaemon::validateArrivingJob(Job* job, WqStream& s, String& why) {
    if (check_owner(job, s, why) != 0) return -1;
    if (job->scheddHost() != scheddHostName()) {
        why = String::format("its schedule daemon host %s is not this daemon's (%s)", job->scheddHost().c_str(),
                             scheddHostName().c_str());
        return -1;
    }
    const PeerIdentity* peer = s.peer_identity();
    // This daemon connects to a job's API port as itself: only the machine
    // the job came from may name where those notices go.
    if ((job->isInteractive() || job->apiPort() > 0) && peer && !peer->address.empty()) {
        Machine* from = validateAddress(peer->address);
        Machine* named = Machine::find_machine(job->submitHost().c_str());
        if (wq_validation_failed(from) || !named || from->name() != named->name()) {
            why = String::format("its notices would go to %s port %d, but it was submitted from %s",
                                 job->submitHost().c_str(), job->apiPort(),
                                 wq_validation_failed(from) ? peer->address.c_str() : from->name().c_str());
            return -1;
        }
    }
    if (!claimJobNumber(job->number(), peer ? static_cast<long>(peer->uid) : -1)) {
        why = String::format("job number %d was not handed out by this daemon or is used already", job->number());
        return -1;
    }
    // The spool files of a job of this cluster are named by its number.
    job->setQueueKey(job->number());
    return 0;
}

void KxDaemon::jobArrivedFromSubmit(WqStream& s) {
    jobArrivedConversation(s);
}

int KxDaemon::jobArrivedConversation(WqStream& s) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Receiving job from request.\n");
    const int code = static_cast<int>(s.route_flag() & 0xFFFFFF);
    wq::JobArrivedBody arrived;
    KxJob* job = wq::decode_body(s, arrived) ? dynamic_cast<KxJob*>(arrived.job) : nullptr;
    if (!job) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
        discard(arrived.job);
        return 0;
    }
    // The job is this function's now.
    arrived.job = nullptr;

    String why;
    if (validateArrivingJob(job, s, why) != 0) {
        Credential* c = job->credential();
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n",
                 job->scheddHost().c_str(), job->number(), c ? c->uname().c_str() : "");
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d refused: %s.\n", job->scheddHost().c_str(), job->number(),
                 why.c_str());
        int answered = send_ack(s, 0);
        discard(job);
        return answered ? 1 : 0;
    }
    prepareArrivingSteps(job);
    if (job->hasClusterInfo()) {
        // Return data about a job for another cluster go to where the
        // submitting command connected from, never to a host it names.
        const PeerIdentity* from = s.peer_identity();
        job->origHost = from ? from->address : String();
        if (job->returnPort <= 0 || job->returnPort > 65535) job->returnPort = -1;
    }
    String jobId = job->id();
    if (insertJob(job, 0) != 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                 job->scheddHost().c_str(), job->number());
        int answered = send_ack(s, 0);
        discard(job);
        return answered ? 1 : 0;
    }
    // From here the trees own the job: it goes with deleteJob or terminateJob.
    // This conversation keeps it alive with a reference of its own until it
    // ends, whatever happens to the job meanwhile.
    ScheddJob* sj = findJob(jobId);
    auto releaseJob = [&] {
        if (sj) rel_job_ref_logged(sj, kArrival);
        sj = nullptr;
    };
    JobQueue* q = jobQueueStore();
    // The job is stored only once its files are in the spool, so that a
    // crash leaves it whole or absent. Until then a failure only takes it
    // out of the trees; a stored job leaves the store as well, without a
    // history record: it never ran.
    bool stored = false;
    auto fail = [&](const char* message, bool ack) {
        // Taken first: the clean-up's own calls change errno.
        const bool full = spoolOutOfSpace(errno);
        if (message) dprintfx(D_ALWAYS, "%s", message);
        if (full)
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s is refused: the spool %s is out of space.\n", jobId.c_str(),
                     spoolDirectory().c_str());
        clearSpoolDirectory(job);
        if (stored && q && q->terminate(*job) < 0)
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot remove job %s from JobQueue.\n", jobId.c_str());
        deleteJob(job);
        if (ack) send_ack(s, full ? wq::AckBody::kAckSpoolFull : 0);
    };
    if (!q) {
        fail("JOB_ARRIVED: No job queue is open. No further processing will occur.\n", true);
        releaseJob();
        return 1;
    }
    if (!send_ack(s, 1)) {
        fail(nullptr, false);
        releaseJob();
        return 0;
    }

    if (!job->isInteractive()) {
        s.skiprecord();
        if (!receiveSubmitExecutables(s, job)) {
            fail("JOB_ARRIVED: Cannot receive executables from request.\n", true);
            releaseJob();
            return 0;
        }
        if (s.protocol_level() >= 100) {
            s.skiprecord();
            wq::JcfFlagBody jcf;
            if (!wq::decode_body(s, jcf)) {
                fail("JOB_ARRIVED: Cannot receive JCF flag from request.\n", true);
                releaseJob();
                return 0;
            }
            if (jcf.flag != 0) {
                dprintfx(D_FULLDEBUG, "(VEVEZO)JOB_ARRIVED: Receiving users JCF.\n");
                s.skiprecord();
                if (!receiveSubmitUsersJCF(s, job)) {
                    fail("JOB_ARRIVED: Cannot receive users JCF from request.\n", true);
                    releaseJob();
                    return 0;
                }
            }
        }
        if (!flushArrivedFiles(job)) {
            fail(nullptr, true);
            releaseJob();
            return 0;
        }
    } else {
        int now = static_cast<int>(::time(nullptr));
        for (int i = 0; i < job->stepCount(); ++i)
            if (Step* st = job->step(i)) st->startTime = now;
    }

    // A job for another cluster is not queued here: with its files in the
    // spool it leaves through this outbound schedule daemon, and the
    // transfer removes it from here when it ends.
    if (job->hasClusterInfo()) {
        // The submitter's credential goes with it: the job's mail comes
        // back to that user, whatever user it runs as there.
        job->setSubmittingCredential(job->credential());
        String whyNot;
        if (job->isInteractive() || !sj)
            whyNot = job->isInteractive() ? "an interactive job cannot go to another cluster" : "the job is lost";
        const int sent = whyNot.empty() ? sendRemoteJob(sj, "wqsubmit", whyNot) : -1;
        if (sent != 0) {
            String text = String::format("JOB_ARRIVED: Job %s cannot go to cluster %s: %s.\n", jobId.c_str(),
                                         job->clusterList[0].c_str(), whyNot.c_str());
            // With no inbound schedule daemon the submitter has been told.
            if (sent != kNoInboundSchedd)
                sendSubmitReturnData(job, 1, 1, job->jobMoved ? wq::TC_MoveJob : wq::TC_JobArrived, -1,
                                     String::format("wqsubmit: Job %s cannot go to cluster %s: %s.\n", jobId.c_str(),
                                                    job->clusterList[0].c_str(), whyNot.c_str()));
            fail(text.c_str(), true);
            releaseJob();
            return 1;
        }
        int answered = send_ack(s, 1);
        releaseJob();
        return answered ? 1 : 0;
    }

    const bool sizes = dprintf_flag_is_set(D_FULLDEBUG);
    int dataBefore = sizes ? q->dataSize() : 0;
    int fileBefore = sizes ? q->fileSize() : 0;
    if (q->store(*job, 1) < 0) {
        String text = String::format(
            "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n", jobId.c_str());
        fail(text.c_str(), true);
        releaseJob();
        return 1;
    }
    stored = true;
    if (sizes) log_stored(q, job, dataBefore, fileBefore, kArrival);

    // The first step's lock is held until the job is queued and counted.
    Step* first = job->stepCount() > 0 ? job->step(0) : nullptr;
    ScheddStep* ss = first ? findStep(first, kArrival) : nullptr;
    if (!ss) {
        dprintfx(D_ALWAYS, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n", kArrival,
                 first ? first->id().c_str() : "", job->id().c_str());
        fail(nullptr, true);
        releaseJob();
        return 0;
    }
    String stepId = ss->getStepId();
    ss->lockStep(kArrival);
    dprintfx(D_FULLDEBUG, "AR: %s: step %s is locked.\n", kArrival, stepId.c_str());
    auto unlockFirst = [&] {
        ss->unlockStep(kArrival);
        dprintfx(D_FULLDEBUG, "AR: %s: step %s is unlocked.\n", kArrival, stepId.c_str());
    };
    auto releaseFirst = [&] {
        releaseJob();
        ss->rel_stepRef(kArrival);
    };

    String copyError;
    if (job->copyLocalClusterInputFiles(copyError) != 0) {
        dprintfx(D_ALWAYS, "%s: %s", kArrival, copyError.c_str());
        unlockFirst();
        fail(nullptr, true);
        releaseFirst();
        return 0;
    }
    if (!send_ack(s, 1)) {
        unlockFirst();
        fail(nullptr, false);
        releaseFirst();
        return 0;
    }

    if (code == wq::TC_JobArrived) {
        int creds = receive_exported_credentials(s, job);
        if (creds > 0) {
            if (q->update(*job) < 0) {
                dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot update job %s in JobQueue. No further processing will occur.\n",
                         job->id().c_str());
                unlockFirst();
                fail(nullptr, false);
                releaseFirst();
                return 1;
            }
        } else if (creds < 0) {
            if (job->isInteractive()) {
                String reason = String::format(
                    "Error occured obtaining delegated DCE credentials for job %s[%s]. "
                    "Job is not run.",
                    job->id().c_str(), job->name().c_str());
                unlockFirst();
                dontRun(job, reason);
                releaseFirst();
                return 1;
            }
            putJobOnUserHold(job);
        }
    }
    job->setSubmittingCredential(job->credential());

    if (!sj) {
        String text = String::format(
            "Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
            jobId.c_str(), job->name().c_str());
        dprintfx(D_ALWAYS, "%s", text.c_str());
        unlockFirst();
        if (job->isInteractive())
            dontRun(job, text);
        else
            fail(nullptr, false);
        releaseFirst();
        return 1;
    }
    int steps = job->stepCount();
    auto* report = new JobArrivedOutboundTransaction(wq::TC_JobNew, sj);
    if (!queueNegotiator(report))
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot queue job %s to the central manager.\n", jobId.c_str());
    count_lock.p();
    submittedSteps += steps;
    count_lock.v();
    unlockFirst();
    releaseFirst();
    return 1;
}

void KxDaemon::putJobOnUserHold(Job* job) {
    static const char* const who = "void KxDaemon::putJobOnUserHold(Job*)";
    dprintfx(D_ALWAYS,
             "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User Hold.\n",
             who, job->id().c_str(), job->name().c_str());
    JobQueue* q = jobQueueStore();
    for (int i = 0; i < job->stepCount(); ++i) {
        Step* st = job->step(i);
        if (!st) continue;
        st->setFlag(0x10);
        st->stepVars().hold = StepVars::USER_HOLD;
        if (q) q->update(*st);
    }
    const bool sizes = dprintf_flag_is_set(D_FULLDEBUG) && q;
    int dataBefore = sizes ? q->dataSize() : 0;
    int fileBefore = sizes ? q->fileSize() : 0;
    if (!q || q->update(*job) < 0)
        dprintfx(D_ALWAYS,
                 "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated DCE credentials.\n",
                 who, job->id().c_str(), job->name().c_str());
    else if (sizes)
        log_stored(q, job, dataBefore, fileBefore, who);

    int failures = ++delegated_dce_cred_failure;
    String to;
    if (failures == 1) {
        if (auto cfg = theConfig())
            for (const String& admin : cfg->cluster().getList(wq::setting::WAVEQ_ADMIN)) to += admin + " ";
    }
    Credential* c = job->credential();
    if (c) to += c->uname() + " ";
    LocalMailer mail;
    mail.initialize(to, String(), String());
    mail.append_line(
        "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User Hold.\n",
        myName(), job->id().c_str(), job->name().c_str());
    mail.send();
}

void KxDaemon::dontRun(Job* job, String& reason) {
    static const char* const who = "void KxDaemon::dontRun(Job*, String&)";
    dprintfx(D_ALWAYS, "%s: %s\n", who, reason.c_str());
    for (int i = 0; i < job->stepCount(); ++i) {
        Step* st = job->step(i);
        if (!st) continue;
        st->message = reason;
        st->startTime = 0;
        dprintfx(D_FULLDEBUG, "NOT_RUN: Forwarding NOTRUN to API.\n");
        dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", st->id().c_str(),
                 Step::stateName(st->prevState()), Step::stateName(st->state()), Step::stateName(Step::NOT_RUN));
        st->setState(Step::NOT_RUN);
        st->completionCode = 1002;
        if (ScheddStep* ss = findStep(st, who)) {
            ss->setStepFlag(ScheddStep::STEP_NO_CM_REPORT);
            tellAPI(ss);
            ss->rel_stepRef(who);
        }
    }
}
