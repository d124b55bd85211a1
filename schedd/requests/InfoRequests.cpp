// History transfer and job check (InfoRequests.h).
#include "requests/InfoRequests.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/SimpleVector.h"
#include "config/ConfigSnapshot.h"
#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddRecords.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "store/FileTransfer.h"
#include "store/HistoryFile.h"
#include "thread/LockTrace.h"
#include "trans/BodiesQuery.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStepData.h"
#include "trans/TransActionCounter.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// The history file kinds of a request.
constexpr int kJobHistory = 0;

}  // namespace

// ---- GetHistory (49) -----------------------------------------------------------------

GetHistoryInboundTransaction::~GetHistoryInboundTransaction() = default;

// Answers a request that failed validation with -2, in the place where do_command() would send the
// file's size. Returns 1 if the answer went out and 0 if it did not; without a stream it returns 0
// and leaves status_ alone.
int GetHistoryInboundTransaction::validateFailure() {
    dprintfx(D_FULLDEBUG, "GET_HISTORY: Validation check failed, returning %d size.\n", -2);
    WqStream* s = stream();
    if (!s) return 0;
    // The answer's first item, the file's size, says there is none.
    wq::AckBody none(-2);
    const char* failed = nullptr;
    status_ = wq::encode_body(*s, none, &failed);
    // An encode that fails only at the end-of-record item counts as sent, as the size itself was
    // not what failed. A failure at another item, or one that names no item, is an error.
    if (!status_ && !(failed && std::strcmp(failed, wq::kEndOfRecordItem) == 0)) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Cannot send file size.\n");
        return status_;
    }
    status_ = 1;
    return status_;
}

// Matches the requester against the WAVEQ_ADMIN list of the current configuration, read anew on
// each call. Without a configuration nobody is an administrator. Holding cfg keeps the snapshot
// alive while its list is copied.
bool KxDaemon::requesterIsAdministrator(InboundTransAction& t) {
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    if (!cfg) return false;
    Vector<String> admins;
    for (const String& a : cfg->cluster().getList(wq::setting::WAVEQ_ADMIN)) admins.insert(a);
    return t.admin_match(&admins);
}

// Works in three steps: choose the file, send its size and contents, then let complete() empty it
// or leave it. result carries the outcome of the first step: 0 or more is a size to send, -1 an
// empty file, -2 no file, -3 no rights.
void GetHistoryInboundTransaction::do_command() {
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!s || !d) return;
    status_ = 1;
    // The rights are those of the uid the connection authenticated.
    const bool authorized = d->requesterIsAdministrator(*this);
    // A user without rights is not turned away yet: the request is still read, and result, which
    // stays -3, becomes the answer.
    if (!authorized) dprintfx(D_ALWAYS, "GET_HISTORY: Username failed to match admin names.\n");
    // A requester older than the kind sends none: the job history.
    wq::GetHistoryBody request;
    request.kind = kJobHistory;
    if (!wq::decode_body(*s, request)) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Cannot receive the kind of history requested.\n");
        status_ = 0;
        return;
    }
    const int kind = request.kind;
    int result = -3;
    HistoryFile* file = nullptr;
    if (authorized) {
        if (kind == kJobHistory) {
            dprintfx(D_SCHEDD, "GET_HISTORY: get job history file.\n");
            file = d->jobHistory();
        } else {
            dprintfx(D_SCHEDD | D_RESERVATION, "GET_HISTORY(RES): get reservation history file.\n");
            file = d->reservationHistory();
        }
        // complete() at the end is the counterpart of init(), also after a failure, so a path
        // added between them must still reach it.
        result = file ? file->init() : -2;
    }
    int truncate = 0;
    int ack = -1;
    int version = -1;
    if (result < 0) {
        // The negative code goes out in place of the size, so the requester can read one int first
        // in either case.
        status_ = KxDaemon::send_ack(*s, result);
        if (result == -2) dprintfx(D_ALWAYS, "GET_HISTORY:  No history file available. \n");
        if (result == -3) {
            dprintfx(D_ALWAYS, "GET_HISTORY:  User is not authorized. \n");
            return;
        }
        if (result == -1) dprintfx(D_ALWAYS, "GET_HISTORY: History file has a length of 0, file not sent.\n");
    } else {
        s->skiprecord();
        wq::AckBody size(result);
        // Starts at -1 so that a size that could not be sent ends in the same error branch as a
        // failed transfer; truncate then stays 0 and the file is not emptied.
        long long bytes = -1;
        if (wq::encode_body(*s, size, nullptr, false)) {
            NetFile netFile(file->path(), file->descriptor());
            bytes = netFile.send(*s);
        }
        if (bytes < 0) {
            dprintfx(D_ALWAYS, "GET_HISTORY: Error sending history file. errno = %d\n", errno);
            status_ = 0;
        } else {
            dprintfx(D_SCHEDD, "GET_HISTORY: Sent %d bytes.\n", static_cast<int>(bytes));
            version = remoteVersion();
            // Versions 7 to 69 and those above 70 answer once more after the file. For the others,
            // such as 6 or 70, no answer is awaited and a completed send is enough.
            if ((version >= 7 && version <= 69) || version > 70) {
                wq::AckBody answer(0);
                const bool read = s->skiprecord() && wq::decode_body(*s, answer);
                if (read) ack = answer.value;
                // Emptied only once the requester said it has the file.
                truncate = read && answer.value != 0 ? 1 : 0;
            } else {
                dprintfx(D_SCHEDD, "GET_HISTORY: Old Method \n");
                truncate = 1;
            }
        }
    }
    dprintfx(D_SCHEDD, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", truncate, ack, version);
    if (file) file->complete(truncate);
}

// ---- DaemonInfo (82) ------------------------------------------------------------------

void KxDaemon::fillPerfData(ScheddPerfData& p) {
    // The transaction counts of every machine this daemon knows.
    SimpleVector<WqMachine*> machines;
    {
        WQ_READ_LOCK(Machine::MachineSync, "MachineSync");
        Machine::do_list(machines);
        WQ_UNLOCK(Machine::MachineSync, "MachineSync");
    }
    for (int i = 0; i < machines.size(); ++i) {
        TransActionCounter* c = TransActionCounter::of(machines[i]);
        if (!c) continue;
        // These six counts are summed over the machines, so p must come in with them at zero: 3
        // connections for one machine and 5 for another give 8. The step counts further down are
        // assigned, not added.
        p.connections += c->getData(TransActionCounter::CONNECTIONS);
        p.failedConnections += c->getData(TransActionCounter::FAILED_CONNECTIONS);
        p.outTransactions += c->getData(TransActionCounter::OUT_TRANSACTIONS);
        p.failedOutTransactions += c->getData(TransActionCounter::FAILED_OUT_TRANSACTIONS);
        p.inTransactions += c->getData(TransActionCounter::IN_TRANSACTIONS);
        p.failedInTransactions += c->getData(TransActionCounter::FAILED_IN_TRANSACTIONS);
    }
    const StepCounters n = stepCounters();
    // Unexpanded steps count as idle: 4 idle and 2 unexpanded give 6.
    p.idleSteps = n.idle + n.unexpanded;
    p.pendingSteps = n.pending;
    p.startingSteps = n.starting;
    p.runningSteps = n.running;
    p.receivedSteps = n.submitted;
    p.completedReports = n.completedReports;
    p.removedReports = n.removedReports;
    p.vacatedReports = n.vacatedReports;
    p.rejectedReports = n.rejectedReports;
    // The shared lock covers only the count of the step tree, so knownSteps can belong to a
    // slightly later moment than the counters above.
    schedd_tree_lock_shared(globalScheddTreeLock, "KxDaemon::fillPerfData");
    p.knownSteps = trees().ScheddStepTree.count();
    schedd_tree_unlock(globalScheddTreeLock, "KxDaemon::fillPerfData");
}

void DaemonInfoInboundTransaction::do_command() {
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!s || !d) return;
    wq::QueryRequestBody request(wq::TC_DaemonInfo);
    wq::BodyFree freed(request);
    status_ = wq::decode_body(*s, request);
    auto* parms = dynamic_cast<QueryParms*>(request.parms);
    if (!status_ || !parms) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
        status_ = 0;
        return;
    }
    // Performance data is the one kind answered here. A request without that flag is logged and
    // gets no reply, while status_ keeps the success of the decode.
    if (!(parms->flags & QueryParms::QUERY_PERF)) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
        return;
    }
    auto* perf = new ScheddPerfData;
    perf->get_ref("DaemonInfo");
    d->fillPerfData(*perf);
    wq::PerfDataBody answer;
    answer.record = perf;
    status_ = wq::encode_body(*s, answer);
    // Cleared before the release, so that answer does not point at a record that may be gone.
    answer.record = nullptr;
    perf->rel_ref("DaemonInfo");
}

// ---- JobCheck (72) -------------------------------------------------------------------

JobCheckInboundTransaction::~JobCheckInboundTransaction() = default;

// Returns 0 only if the job is known and its queue time equals submitted, otherwise -1. The id
// alone is not enough: a job queued at 1000 and asked for with 2000 gives -1 and is logged as the
// wrong job.
int KxDaemon::jobCheckCommand(String& jobId, long submitted) {
    ScheddJob* sj = findJob(jobId);
    if (!sj) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
        return -1;
    }
    int result = -1;
    Job* job = sj->job();
    if (!job) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot locate job with id=%s.\n", jobId.c_str());
    } else if (job->queueTime() == submitted) {
        dprintfx(D_FULLDEBUG, "JobCheckCmd: found job with id=%s submission time %s.\n", jobId.c_str(),
                 dispatch_time_text(static_cast<int>(submitted)).c_str());
        result = 0;
    } else {
        dprintfx(D_ALWAYS, "JobCheckCmd: found wrong job with id=%s submission time %s.\n", jobId.c_str(),
                 dispatch_time_text(static_cast<int>(job->queueTime())).c_str());
    }
    // Gives back the reference that came with findJob(). Each path on which sj was found must pass
    // here; the early return above has none to give back.
    sj->rel_ref("int KxDaemon::jobCheckCommand(String&, long)");
    return result;
}

void JobCheckInboundTransaction::do_command() {
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!s || !d) return;
    status_ = 1;
    wq::JobTimeBody request(wq::TC_JobCheck);
    const char* failed = nullptr;
    int result = -1;
    // A request that cannot be read is answered too, with the -1 result starts at. failed names
    // the item where decoding stopped and picks the message.
    if (!wq::decode_body(*s, request, &failed)) {
        if (failed && std::string_view(failed) == "job")
            dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job id from API.\n");
        else
            dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job submission time from API.\n");
    } else {
        dprintfx(D_ALWAYS, "JobCheckCmd: Received job id %s submission time %s from API.\n", request.job.c_str(),
                 dispatch_time_text(request.submit_time).c_str());
        result = d->jobCheckCommand(request.job, request.submit_time);
    }
    status_ = KxDaemon::send_ack(*s, result);
}
