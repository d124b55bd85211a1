// The job query and the multicluster query (JobQueries.h). The jobs are
// collected under the tree lock with a reference each; each is then copied
// under its own lock and the copy written after it was released: no lock
// is held while the network writes. Each record carries only the fields
// the request's data filter names (all of them when it names none).
#include "JobQueries.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "KxDaemon.h"
#include "RemoteQuery.h"
#include "ScheddJob.h"
#include "ScheddRecords.h"
#include "fwork/BodiesQuery.h"
#include "util/CmdParms.h"
#include "util/Credential.h"
#include "util/Debug.h"
#include "util/Element.h"
#include "util/EncodedElement.h"
#include "util/Job.h"
#include "util/Step.h"
#include "util/StepVars.h"
#include "util/TransactionCodes.h"
#include "util/WqQuery.h"
#include "util/WqStream.h"

namespace {

// Answers a job query in three steps: do_command() decodes the request and keeps its parameters,
// collectJobs() selects jobs and fills the transaction's stepFilter, and writeQueryAnswer() sends
// them, asking enableRoute() which elements belong in the answer. The filter must therefore be
// complete before writing starts. The writer also drops one reference on each job it is handed,
// sent or not. The multicluster query is passed whole to remotequery.
const char* const kRef = "QueryInboundTransaction";

bool listed(const Vector<String>& list, const String& s) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == s) return true;
    return false;
}

bool has(int flags, int bit) {
    return (flags & bit) != 0;
}

// The owner, class and reservation filters of a query.
constexpr int kStepFilters = QUERY_CLASS | QUERY_RESERVATION_ID;

}  // namespace

QueryInboundTransaction::~QueryInboundTransaction() {
    // Balances the get_ref() in do_command(); parms_ is still null when the request could not be
    // decoded or held no query parameters.
    if (parms_) parms_->rel_ref(kRef);
}

Vector<int>* QueryInboundTransaction::specificationVector() {
    return parms_ ? &parms_->numberList : nullptr;
}

// Returns 1 to write the element and 0 to leave it out. Only steps are ever left out, and only
// when the query selects by step id, class or reservation; a job or user query lets all steps
// through. Without parameters the query counts as QUERY_ALL.
int QueryInboundTransaction::enableRoute(Element* e) {
    const int flags = parms_ ? parms_->flags : QUERY_ALL;
    if (has(flags, QUERY_ALL) || has(flags, QUERY_JOBID)) return 1;
    if (has(flags, QUERY_USER) && !has(flags, kStepFilters)) return 1;
    if (has(flags, QUERY_STEPID) || has(flags, kStepFilters)) {
        if (!e || e->sub_type() != WQ_TYPE_STEP) return 1;
        auto* st = dynamic_cast<Step*>(e);
        return !st || std::find(stepFilter.begin(), stepFilter.end(), st->id()) != stepFilter.end();
    }
    dprintfx(D_ALWAYS, "QUERY_ENABLE_ROUTE: Unknown query command type.\n");
    return 1;
}

void KxDaemon::writeQueryAnswer(WqStream& s, QueryInboundTransaction* t, std::vector<ScheddJob*>& jobs) {
    s.encode();
    wq::QueryAnswerWriter out(s);
    {
        StreamRoute stamp(s, wq::kQueryJobsRouteFlag, [t](Element* e) { return t->enableRoute(e); });
        // The copies are made with the filter, as the stream would write.
        const Vector<int>* wanted = t ? t->specificationVector() : nullptr;
        const FieldFilter filter = wanted ? FieldFilter(*wanted) : FieldFilter();
        FieldFilterScope fields(s, &filter);
        bool writing = true;
        for (ScheddJob* sj : jobs) {
            // Copied under the job's lock, written without it: a client
            // that reads slowly holds up no update of the job.
            EncodedElement copy;
            // After a failed write the loop still runs to the end, because the remaining jobs'
            // references must be dropped; their copies stay empty and are not written.
            if (writing) {
                schedd_read_lock(sj->scheddJobLock(), "KxDaemon::writeQueryAnswer", "ScheddJob lock");
                Job* j = sj->job();
                // A job that cannot be encoded is skipped; the others still go.
                if (j) copy.encode(s, j);
                schedd_unlock(sj->scheddJobLock(), "KxDaemon::writeQueryAnswer", "ScheddJob lock");
            }
            // Dropped after the unlock, since the lock belongs to the job, and before the write,
            // since the copy no longer needs the job.
            sj->rel_ref(kRef);
            if (!copy.empty() && !copy.write(s)) {
                dprintfx(D_ALWAYS, "QUERY: Cannot send the answer; the rest of it is dropped.\n");
                writing = false;
            }
        }
    }
    // The references are gone, so the pointers must not be used again.
    jobs.clear();
    // The ending is written even when no job was selected, so an empty result is still a complete
    // answer. It carries 1 for an administrator, 0 for others.
    if (!out.ending(requesterIsAdministrator(*t) ? 1 : 0) || !out.finish())
        dprintfx(D_ALWAYS, "QUERY: Cannot send the end of the answer.\n");
}

// The kinds of query are tried in a fixed order: QUERY_ALL wins over ids, and ids win over the
// user, class and reservation filters, which are then not looked at. The tree lock is held
// throughout, so the tree cannot change during the walk.
void KxDaemon::collectJobs(QueryInboundTransaction* t, std::vector<ScheddJob*>& out) {
    QueryParms* p = t->parms();
    const int flags = p->flags;
    schedd_tree_lock(globalScheddTreeLock, "KxDaemon::collectJobs");
    if (has(flags, QUERY_ALL)) {
        BTreePath& tree = trees().ScheddJobTreePath;
        BT_Path::Stack path(0, 5);
        for (void* e = tree.locate_first(path); e; e = tree.locate_next(path)) {
            auto* sj = static_cast<ScheddJob*>(e);
            sj->get_ref(kRef);
            out.push_back(sj);
        }
    } else if (has(flags, QUERY_JOBID) || has(flags, QUERY_STEPID)) {
        for (int i = 0; i < p->list6.size(); ++i) t->stepFilter.push_back(p->list6[i]);
        std::vector<String> ids;
        if (has(flags, QUERY_JOBID))
            for (int i = 0; i < p->ids.size(); ++i) ids.push_back(p->ids[i]);
        // enableRoute() tests QUERY_JOBID before the step filter, so with that bit left set every
        // step of the jobs would pass.
        if (has(flags, QUERY_STEPID)) {
            // From here on the steps are filtered.
            p->flags &= ~QUERY_JOBID;
            for (const String& step : t->stepFilter) {
                // The job id is the step id up to its last dot: "node1.5.0" gives "node1.5".
                // Asking for "node1.5.0" and "node1.5.2" adds that job once, so it is not answered
                // twice; a step id without a dot adds no job.
                const char* dot = std::strrchr(step.c_str(), '.');
                if (!dot) continue;
                String job = String::format("%.*s", static_cast<int>(dot - step.c_str()), step.c_str());
                if (std::find(ids.begin(), ids.end(), job) == ids.end()) ids.push_back(job);
            }
        }
        for (String& id : ids) {
            dprintfx(D_SCHEDD, "QUERY: Looking for jobid %s.\n", id.c_str());
            if (ScheddJob* sj = doFindJob(id)) {
                dprintfx(D_SCHEDD, "QUERY: Found job %s.\n", id.c_str());
                out.push_back(sj);
            }
        }
    } else {
        BTreePath& tree = trees().ScheddJobTreePath;
        BT_Path::Stack path(0, 5);
        for (void* e = tree.locate_first(path); e; e = tree.locate_next(path)) {
            auto* sj = static_cast<ScheddJob*>(e);
            Job* j = sj->job();
            if (!j) continue;
            if (has(flags, QUERY_USER)) {
                // A job without a credential has no known owner and matches no user.
                Credential* c = j->credential();
                if (!c || !listed(p->users, c->uname())) continue;
            }
            // Without a class or reservation filter the job is selected as it stands and the loop
            // does not run. With one, at least one step must match: if step 0 has the wanted class
            // and step 1 another, the job is selected, only step 0 enters stepFilter, and
            // enableRoute() leaves step 1 out.
            bool selected = !has(flags, kStepFilters);
            for (int i = 0; has(flags, kStepFilters) && i < j->stepCount(); ++i) {
                Step* st = j->step(i);
                if (!st) continue;
                // A filter that was not asked for counts as met; when both are given, the same
                // step has to meet both.
                const bool classOk = !has(flags, QUERY_CLASS) || listed(p->classes, st->stepVars().jobClass);
                const bool resOk =
                    !has(flags, QUERY_RESERVATION_ID) || listed(p->reservations, String(st->reservationId.c_str()));
                if (!classOk || !resOk) continue;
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

void QueryInboundTransaction::do_command() {
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!s || !d) return;
    status_ = 1;
    wq::QueryRequestBody request(wq::TC_QueryJobs);
    std::vector<ScheddJob*> none;
    if (!wq::decode_body(*s, request)) {
        dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        // parms_ is null here, and the requester still gets a complete, empty answer.
        d->writeQueryAnswer(*s, this, none);
        dprintfx(D_SCHEDD, "QUERY: Completed request from user %s.\n", "");
        return;
    }
    parms_ = dynamic_cast<QueryParms*>(request.parms);
    if (!parms_) {
        wq::free_body(request);
        d->writeQueryAnswer(*s, this, none);
        return;
    }
    // Taken before free_body() gives up the request's hold, so that the parameters last until the
    // destructor; `user` below points into them.
    parms_->get_ref(kRef);
    wq::free_body(request);
    const PeerIdentity* who = s->peer_identity();
    const int uid = who ? static_cast<int>(who->uid) : -1;
    const char* user = parms_->text.c_str();
    const int flags = parms_->flags;
    // Tested in the same order as in collectJobs(). A null kind means that no known selection bit
    // is set; nothing is collected then, but the empty answer is still sent.
    const char* kind = has(flags, QUERY_ALL)                                 ? "QUERY_ALL"
                       : has(flags, QUERY_JOBID) || has(flags, QUERY_STEPID) ? "QUERY_ID"
                       : has(flags, QUERY_USER) || has(flags, kStepFilters)  ? "QUERY"
                                                                             : nullptr;
    std::vector<ScheddJob*> jobs;
    if (!kind) {
        dprintfx(D_ALWAYS, "QUERY: Unknown query command type.\n");
    } else {
        dprintfx(D_SCHEDD, "QUERY: Starting %s from user %d (%s).\n", kind, uid, user);
        d->collectJobs(this, jobs);
    }
    d->writeQueryAnswer(*s, this, jobs);
    dprintfx(D_SCHEDD, "QUERY: Completed request from user %s.\n", user);
}

// ---- the multicluster query (141) ------------------------------------------------------

void QueryMClusterInboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s) return;
    // The outcome of the remote query code becomes this transaction's status.
    status_ = remotequery::write_mcluster_answer(*s);
}
