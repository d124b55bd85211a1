// Job numbers (GetJobid, code 30), job arrival (JobArrived, code 34) and the
// new-job report to the central manager (JobNew, code 7).
//
// The bodies (trans/BodiesSchedd.h): GetJobid answers GetJobidAnswer, the
// schedule daemon's host name (or "Drained") and the job number (or -1), in
// one record; nothing is read back. JobNew writes JobNewBody, the job and
// the end-of-list marker, in one record and reads an Ack back, whose value
// is not examined.
#include "intake/ArrivalTransactions.h"

#include <cstring>

#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "xdr/WqStream.h"

// ---- GetJobid -------------------------------------------------------------------------

GetJobidInboundTransaction::~GetJobidInboundTransaction() = default;

void GetJobidInboundTransaction::do_command() {
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqStream& s = *stream();
    // Drained or draining: no number is taken from the job queue.
    const int drain = d ? d->getDrainState() : 0;
    const bool drained = drain == 1 || drain == 2;
    String host = drained || !d ? String(wq::GetJobidAnswer::kDrained) : d->scheddHostName();
    const PeerIdentity* peer = s.peer_identity();
    const long uid = peer && peer->authenticated ? static_cast<long>(peer->uid) : -1;
    int number = drained || !d ? -1 : d->handOutJobNumber(uid);
    wq::GetJobidAnswer answer;
    answer.host = host;
    answer.number = number;
    const char* failed = nullptr;
    if (!wq::encode_body(s, answer, &failed)) {
        if (std::strcmp(failed, "host") == 0)
            dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.c_str(), number);
        else
            dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", number);
        status_ = 0;
        return;
    }
    status_ = 1;
    if (drained)
        dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
    else
        dprintfx(D_SCHEDD, "GET_JOBID: Returned jobid %d.\n", number);
}

int GetJobidInboundTransaction::validateFailure() {
    WqStream& s = *stream();
    dprintfx(D_ALWAYS, "GET_JOBID: Request from an unconfigured address refused.\n");
    wq::GetJobidAnswer answer;
    answer.number = -1;
    wq::encode_body(s, answer);
    status_ = 0;
    return 0;
}

// ---- JobArrived ---------------------------------------------------------------------

int JobArrivedInboundTransaction::validateFailure() {
    WqStream& s = *stream();
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job from an unconfigured address refused.\n");
    s.abandon_input();
    KxDaemon::send_ack(s, 0);
    status_ = 0;
    return 0;
}

JobArrivedInboundTransaction::~JobArrivedInboundTransaction() = default;

void JobArrivedInboundTransaction::do_command() {
    KxDaemon* d = KxDaemon::theKxDaemon;
    // A conversation that broke off leaves the submitter's records unread:
    // the connection ends then.
    status_ = d ? d->jobArrivedConversation(*stream()) : 0;
}

// ---- JobNew -------------------------------------------------------------------------

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int code, ScheddJob* sj)
    : OutboundTransAction(code, WQ_STREAM_SOCKET), jobRecord(sj ? sj->job() : nullptr), scheddJob(sj) {
    if (scheddJob) {
        int n = scheddJob->get_ref("JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int, ScheddJob*)");
        log_job_ref_incremented("JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int, ScheddJob*)",
                                scheddJob->id(), n);
    }
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction() {
    rel_job_ref_logged(scheddJob, "virtual JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction()");
}

void JobArrivedOutboundTransaction::do_command() {
    static const char* const who = "virtual void JobArrivedOutboundTransaction::do_command()";
    WqStream* s = stream();
    if (!s || !jobRecord) {
        setStatus(0);
        return;
    }
    dprintfx(D_SCHEDD, "JOB_NEW: Job %s.%d queued to CM.\n", jobRecord->scheddHost().c_str(), jobRecord->number());
    wq::JobNewBody body;
    body.job = jobRecord;
    const char* failed = nullptr;
    int routed;
    {
        // Nobody changes the job while it is written; the record's end (and
        // the wait for the socket it may bring) comes after the lock.
        scheddJob->lockShared(who);
        StreamRoute stamp(*s, routeFlag());
        routed = wq::encode_body(*s, body, &failed, false);
        scheddJob->unlock(who);
    }
    if (routed && !wq::end_body_record(*s)) {
        routed = 0;
        failed = wq::kEndOfRecordItem;
    }
    if (!routed) {
        if (std::strcmp(failed, "job") == 0)
            dprintfx(D_ALWAYS, "JOB_NEW: Error sending job %s to CM.\n", jobRecord->id().c_str());
        else
            dprintfx(D_ALWAYS, "JOB_NEW: Error sending ending integer for job %s to CM.\n", jobRecord->id().c_str());
        setStatus(0);
        return;
    }
    wq::AckBody ack;
    if (!wq::decode_body(*s, ack) || !s->skiprecord()) {
        dprintfx(D_ALWAYS, "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will retry.\n",
                 jobRecord->id().c_str());
        setStatus(0);
        return;
    }
}

int JobArrivedOutboundTransaction::reInit(int) {
    ++retryCount;
    if (retryCount > retryLimit) {
        dprintfx(D_ALWAYS, "JOB_NEW: Job %s tried to send to central manager %d times. Giving up.\n",
                 jobRecord ? jobRecord->id().c_str() : "", retryCount);
        return REINIT_GIVE_UP;
    }
    return REINIT_RESEND;
}

void KxDaemon::paceQueue(MachineQueue* q, const SettingKey<SettingType::Int>& delay) {
    WqNetProcess* p = WqNetProcess::theWqNetProcess;
    std::shared_ptr<const ConfigSnapshot> cfg = p ? p->theConfig() : nullptr;
    if (!q || !cfg || !cfg->cluster().has(delay)) return;
    int first = cfg->cluster().getInt(delay);
    if (first < 1) first = 1;
    q->setBackoff(first, first > kMaxRetryPauseMs ? first : kMaxRetryPauseMs);
}

void JobArrivedOutboundTransaction::enqueued(MachineQueue* q) {
    OutboundTransAction::enqueued(q);
    KxDaemon::paceQueue(q, wq::setting::SCHEDD_CM_RETRY_DELAY);
}
