// The job query and the multicluster query (JobQueries.h). The jobs are
// collected under the tree lock with a reference each; each is then copied
// under its own lock and the copy written after it was released: no lock
// is held while the network writes. Each record carries only the fields
// the request's data filter names (all of them when it names none).
#include "requests/JobQueries.h"

#include <pwd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "api/WqQuery.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddRecords.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "model/EncodedElement.h"
#include "multicluster/RemoteQuery.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "trans/BodiesQuery.h"
#include "trans/BodiesSchedd.h"
#include "xdr/WqStream.h"

namespace {

// Answers a job query in three stages: do_command reads the request and checks the sender,
// collectJobs gathers the matching jobs, and writeQueryJobs sends them one at a time. The stages
// share the flags in parms_ and the stepFilter list, which enableRoute consults while a job is
// being encoded, so stepFilter must be complete before writeQueryJobs runs. Once the stream and
// the daemon are known to exist, each way out of do_command passes through endQueryAnswer, so a
// refused request still gets a properly closed answer without jobs.
const char* const kRef = "QueryInboundTransaction";

bool listed(const Vector<String>& list, const String& s) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == s) return true;
    return false;
}

// True when at least one bit of the mask is set, not only when all are: has(flags, QUERY_JOBID |
// QUERY_STEPID) holds for either kind of identifier.
bool has(int flags, int bit) {
    return (flags & bit) != 0;
}

// The owner, class and reservation filters of a query.
constexpr int kStepFilters = QUERY_CLASS | QUERY_RESERVATION_ID;

// What closes every job query's answer.
constexpr int kQueryEndingInteger = 9;

}  // namespace

QueryInboundTransaction::~QueryInboundTransaction() {
    // Gives back the reference do_command took. parms_ is still null when decoding failed or the
    // record was of another type.
    if (parms_) parms_->rel_ref(kRef);
}

Vector<int>* QueryInboundTransaction::specificationVector() {
    // Points into parms_ itself, not at a copy, so it is good only as long as this transaction
    // holds its reference.
    return parms_ ? &parms_->numberList : nullptr;
}

// Tests the broad selections first: when jobs are chosen whole, by QUERY_ALL, by job identifier or
// by owner alone, stepFilter is not looked at. With owner and class together the second test fails
// and the step list decides.
int QueryInboundTransaction::enableRoute(Element* e) {
    const int flags = parms_ ? parms_->flags : QUERY_ALL;
    if (has(flags, QUERY_ALL) || has(flags, QUERY_JOBID)) return 1;
    if (has(flags, QUERY_USER) && !has(flags, kStepFilters)) return 1;
    if (has(flags, QUERY_STEPID) || has(flags, kStepFilters)) {
        // Only steps are held back. The job and its other parts pass, or the selected steps would
        // arrive without the job around them.
        if (!e || e->sub_type() != WQ_TYPE_STEP) return 1;
        auto* st = dynamic_cast<Step*>(e);
        return !st || std::find(stepFilter.begin(), stepFilter.end(), st->id()) != stepFilter.end();
    }
    dprintfx(D_ALWAYS, "QUERY_ENABLE_ROUTE: Unknown query command type.\n");
    return 1;
}

void KxDaemon::writeQueryJobs(WqStream& s, QueryInboundTransaction* t, std::vector<ScheddJob*>& jobs) {
    s.encode();
    wq::QueryAnswerWriter out(s);
    StreamRoute stamp(s, wq::kQueryJobsRouteFlag, [t](Element* e) { return t->enableRoute(e); });
    // The copies are made with the filter, as the stream would write.
    const Vector<int>* wanted = t ? t->specificationVector() : nullptr;
    const FieldFilter filter = wanted ? FieldFilter(*wanted) : FieldFilter();
    FieldFilterScope fields(s, &filter);
    for (ScheddJob* sj : jobs) {
        // Copied under the job's lock, written without it: a client that
        // reads slowly holds up no update of the job.
        EncodedElement copy;
        schedd_read_lock(sj->scheddJobLock(), "KxDaemon::writeQueryJobs", "ScheddJob lock");
        Job* j = sj->job();
        // A job that cannot be encoded is skipped; the others still go.
        if (j) copy.encode(s, j);
        schedd_unlock(sj->scheddJobLock(), "KxDaemon::writeQueryJobs", "ScheddJob lock");
        // The identifier is copied while the reference is still held: after rel_ref the job may be
        // gone, and the message below needs its name.
        const String id = j ? j->id() : String();
        sj->rel_ref(kRef);
        if (!copy.empty() && !copy.write(s))
            dprintfx(D_ALWAYS, "QUERY: Cannot send job %s; the next job is still tried.\n", id.c_str());
    }
    // do_command uses the same vector for its second pass. Left in place, the first pass's jobs
    // would be written again and their references released twice.
    jobs.clear();
}

void KxDaemon::endQueryAnswer(WqStream& s) {
    s.encode();
    wq::QueryAnswerWriter out(s);
    // The test stops at the first failure, so finish is not tried once the ending integer could
    // not be sent.
    if (!out.ending(kQueryEndingInteger) || !out.finish())
        dprintfx(D_ALWAYS, "QUERY: Cannot send the end of the answer.\n");
}

void KxDaemon::writeQueryAnswer(WqStream& s, QueryInboundTransaction* t, std::vector<ScheddJob*>& jobs) {
    writeQueryJobs(s, t, jobs);
    endQueryAnswer(s);
}

// Appends to `out` with the tree lock held for the whole pass. What is appended must then go
// through writeQueryJobs, which releases the references. Only the Filtered pass goes by the flags;
// the two identifier passes go by the names alone.
void KxDaemon::collectJobs(QueryInboundTransaction* t, std::vector<ScheddJob*>& out, QueryPass pass) {
    QueryParms* p = t->parms();
    const int flags = p->flags;
    schedd_tree_lock(globalScheddTreeLock, "KxDaemon::collectJobs");
    if (pass == QueryPass::JobIds || pass == QueryPass::StepIds) {
        std::vector<String> ids;
        if (pass == QueryPass::JobIds) {
            for (int i = 0; i < p->ids.size(); ++i) ids.push_back(p->ids[i]);
        } else {
            // Each job of the named steps once, unless it was named itself.
            for (const String& step : t->stepFilter) {
                const char* dot = std::strrchr(step.c_str(), '.');
                if (!dot) continue;
                // Cuts at the last dot, as the host part may hold dots too: node1.1.2 gives job
                // node1.1. A name without a dot cannot name a step and was passed over above.
                String job = String::format("%.*s", static_cast<int>(dot - step.c_str()), step.c_str());
                if (std::find(ids.begin(), ids.end(), job) == ids.end() && !listed(p->ids, job)) ids.push_back(job);
            }
        }
        for (String& id : ids) {
            dprintfx(D_SCHEDD,
                     pass == QueryPass::JobIds ? "QUERY: Looking for jobid %s.\n" : "QUERY: Looking for stepid %s.\n",
                     id.c_str());
            // An unknown identifier is no error; the answer just lacks that job.
            if (ScheddJob* sj = doFindJob(id)) {
                dprintfx(D_SCHEDD, "QUERY: Found job %s.\n", id.c_str());
                out.push_back(sj);
            }
        }
    } else if (has(flags, QUERY_ALL)) {
        BTreePath& tree = trees().ScheddJobTreePath;
        BT_Path::Stack path(0, 5);
        for (void* e = tree.locate_first(path); e; e = tree.locate_next(path)) {
            auto* sj = static_cast<ScheddJob*>(e);
            sj->get_ref(kRef);
            out.push_back(sj);
        }
    } else {
        BTreePath& tree = trees().ScheddJobTreePath;
        BT_Path::Stack path(0, 5);
        for (void* e = tree.locate_first(path); e; e = tree.locate_next(path)) {
            auto* sj = static_cast<ScheddJob*>(e);
            Job* j = sj->job();
            if (!j) continue;
            if (has(flags, QUERY_USER)) {
                Credential* c = j->credential();
                if (!c || !listed(p->users, c->uname())) continue;
            }
            // Without a class or reservation filter the owner test has already decided and the
            // loop does not run. With one, the job needs at least one matching step.
            bool selected = !has(flags, kStepFilters);
            for (int i = 0; has(flags, kStepFilters) && i < j->stepCount(); ++i) {
                Step* st = j->step(i);
                if (!st) continue;
                // Both tests must hold for the same step: a job with the class in step 0 and the
                // reservation in step 1 is not selected.
                const bool classOk = !has(flags, QUERY_CLASS) || listed(p->classes, st->stepVars().jobClass);
                const bool resOk =
                    !has(flags, QUERY_RESERVATION_ID) || listed(p->reservations, String(st->reservationId.c_str()));
                if (!classOk || !resOk) continue;
                // Remembered for enableRoute. When class small is asked for and node1.1 has step 0
                // in small and step 1 in large, only node1.1.0 is added, and node1.1.1 is left out
                // when the job is written.
                t->stepFilter.push_back(st->id());
                selected = true;
            }
            if (!selected) continue;
            sj->get_ref(kRef);
            out.push_back(sj);
        }
    }
    schedd_tree_unlock(globalScheddTreeLock, "KxDaemon::collectJobs");
}

int QueryInboundTransaction::validateFailure() {
    dprintfx(D_FULLDEBUG, "QUERY: Validation check failed, returning ack. \n");
    WqStream* s = stream();
    if (!s) return 0;
    wq::AckBody ack(1);
    const char* failed = nullptr;
    // The status is that of the send: a sender that got its 1 leaves the transaction successful
    // although its request was not carried out.
    status_ = wq::encode_body(*s, ack, &failed);
    if (!status_) dprintfx(D_ALWAYS, "QUERY: Unable to send ack. \n");
    return status_;
}

namespace {

// Whether the user name the request claims is the authenticated uid's;
// logged when not. A daemon (uid 0) asks on behalf of users of its own.
bool requester_matches(int uid, const char* user) {
    if (uid < 0) {
        dprintfx(D_ALWAYS, "QUERY: Invalid userid %d specified for wqq.\n", uid);
        return false;
    }
    // Holds the strings that the fields of `pw` point to, so it has to live until pw_name was
    // compared.
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 for an unknown uid as well and only leaves `found` null, so both have
    // to be checked.
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
        dprintfx(D_ALWAYS, "QUERY: Invalid userid %d specified for wqq.\n", uid);
        return false;
    }
    // Uid 0 may give another user's name, but it too must have passed the lookup above.
    if (uid != 0 && std::strcmp(found->pw_name, user) != 0) {
        dprintfx(D_ALWAYS, "QUERY: Sender %s doesn't match userid %s for id %d.\n", user, found->pw_name, uid);
        return false;
    }
    return true;
}

}  // namespace

void QueryInboundTransaction::do_command() {
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!s || !d) return;
    status_ = 1;
    wq::QueryRequestBody request(wq::TC_QueryJobs);
    if (!wq::decode_body(*s, request)) {
        dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        d->endQueryAnswer(*s);
        dprintfx(D_SCHEDD, "QUERY: Completed request from user %s.\n", "");
        return;
    }
    parms_ = dynamic_cast<QueryParms*>(request.parms);
    if (!parms_) {
        wq::free_body(request);
        d->endQueryAnswer(*s);
        return;
    }
    // Our own reference comes before free_body lets go of the record; the other way round parms_
    // could be left pointing at freed memory.
    parms_->get_ref(kRef);
    wq::free_body(request);
    const PeerIdentity* who = s->peer_identity();
    // A peer without an identity becomes -1, which requester_matches refuses.
    const int uid = who ? static_cast<int>(who->uid) : -1;
    const String user = parms_->text;
    if (!requester_matches(uid, user.c_str())) {
        d->endQueryAnswer(*s);
        return;
    }
    const int flags = parms_->flags;
    std::vector<ScheddJob*> jobs;
    // QUERY_ALL wins over everything else, and identifiers win over owner, class and reservation:
    // a request with both a job identifier and an owner takes the branch below.
    if (has(flags, QUERY_ALL) || (!has(flags, QUERY_JOBID | QUERY_STEPID) && has(flags, QUERY_USER | kStepFilters))) {
        dprintfx(D_SCHEDD, "QUERY: Starting %s from user %d (%s).\n", has(flags, QUERY_ALL) ? "QUERY_ALL" : "QUERY",
                 uid, user.c_str());
        d->collectJobs(this, jobs, KxDaemon::QueryPass::Filtered);
        d->writeQueryAnswer(*s, this, jobs);
        dprintfx(D_SCHEDD, "QUERY: Completed request from user %s.\n", user.c_str());
        return;
    } else if (has(flags, QUERY_JOBID | QUERY_STEPID)) {
        dprintfx(D_SCHEDD, "QUERY: Starting QUERY_ID from user %d (%s).\n", uid, user.c_str());
        // Needed before the StepIds pass, which derives the job names from this list, and by
        // enableRoute, which compares each step with it.
        for (int i = 0; i < parms_->list6.size(); ++i) stepFilter.push_back(parms_->list6[i]);
        // The named jobs go whole, while the query word still names jobs;
        // then the jobs of the named steps, with those steps only.
        if (has(flags, QUERY_JOBID)) {
            dprintfx(D_SCHEDD, "QUERY: Starting QUERY_JOBID.\n");
            d->collectJobs(this, jobs, KxDaemon::QueryPass::JobIds);
            d->writeQueryJobs(*s, this, jobs);
        }
        if (has(flags, QUERY_STEPID)) {
            // With the bit still set enableRoute would let every step through. The local `flags`
            // keeps the request's original word.
            parms_->flags &= ~QUERY_JOBID;
            dprintfx(D_SCHEDD, "QUERY: Starting QUERY_STEPID.\n");
            d->collectJobs(this, jobs, KxDaemon::QueryPass::StepIds);
            d->writeQueryJobs(*s, this, jobs);
        }
    } else {
        dprintfx(D_ALWAYS, "QUERY: Unknown query command type.\n");
    }
    d->endQueryAnswer(*s);
    dprintfx(D_SCHEDD, "QUERY: Completed request from user %s.\n", user.c_str());
}

// ---- the multicluster query (141) ------------------------------------------------------

void QueryMClusterInboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s) return;
    status_ = remotequery::write_mcluster_answer(*s);
}
