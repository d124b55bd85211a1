// The job, machine and cluster queries (QueryJobs 31 and 147, QueryMachines
// 32, QueryClusters 18). Each reads one QueryParms record, streams the
// matching records back one at a time (trans/BodiesQuery.h gives the
// framing) and closes with the ending integer. A job goes with only its
// selected steps unless every job was asked for, and with only the fields
// the request's data filter names (all of them when it names none).
//
// No lock is held while an answer is written: jobs are kept by their
// references and routed without the queue locks; machines are copied under
// their locks (model/EncodedElement.h) and the copies written between two
// machines, a piece at a time.
#include "requests/Queries.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "model/EncodedElement.h"
#include "model/WqRecordNumbers.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "reservations/Reservation.h"
#include "scheduler/JobStartPreempt.h"
#include "state/ClassRec.h"
#include "state/FloatingResources.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "state/cmStep.h"
#include "thread/LockTrace.h"
#include "thread/RankedMutex.h"
#include "trans/BodiesQuery.h"
#include "xdr/WqStream.h"

namespace {

const char* const kRef = "UserCommand";

template <class T>
void copy_list(Vector<String>& to, const Vector<T>& from) {
    to.clear();
    for (int i = 0; i < from.size(); ++i) to.insert(from[i]);
}

bool in_list(const Vector<String>& list, const String& v) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == v) return true;
    return false;
}

// The floating resources' totals and free amounts, copied under "Update
// Queues" (which guards every charge and release of them).
void copy_floating_resources(ContextVector<WqFloatingResource>& to) {
    const char* fn = "QueryClusters::send_status_all";
    cm* d = cm::thecm;
    if (!d) return;
    TracedLock::read(d->update_queues, fn, "Update Queues");
    const FloatingResources& pool = cmModel::current().floating;
    for (int i = 0; i < pool.count(); ++i) {
        const WqResource* r = pool.at(i);
        to.insert(new WqFloatingResource(r->name(), r->total(), r->available()));
    }
    TracedLock::release(d->update_queues, fn, "Update Queues");
}

// Decodes the request record; null (logged) when it is not one.
QueryParms* decode_parms(WqStream& s) {
    wq::QueryRequestBody body(0);
    const char* failed = nullptr;
    if (!wq::decode_body(s, body, &failed)) {
        dprintfx(D_ALWAYS, "Cannot read the query record (%s).\n", failed ? failed : "?");
        return nullptr;
    }
    auto* q = dynamic_cast<QueryParms*>(body.parms);
    if (q) q->get_ref("query");
    wq::free_body(body);
    return q;
}

}  // namespace

QueryJobs::~QueryJobs() {
    if (parms_) parms_->rel_ref("query");
}

int QueryJobs::enableRoute(Element* e) {
    if ((command_word & QueryParms::QUERY_ALL) != 0) return 1;
    auto* s = dynamic_cast<Step*>(e);
    if (!s || e->sub_type() != WQ_TYPE_STEP) return 1;
    return in_list(routed_steps, s->id()) ? 1 : 0;
}

Vector<int>* QueryJobs::specificationVector() {
    return parms_ ? &parms_->numberList : nullptr;
}

int QueryJobs::check_step(cmStep* s) {
    const char* fn = "virtual int QueryJobs::check_step(cmStep*)";
    step_seen = 1;
    {
        // The steps this one waits to see preempted, fresh for the answer;
        // the collection's read lock comes before the step's lock.
        JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
        c->readLock(fn);
        WQ_STEP_WRITE_LOCK(s);
        std::vector<String> names;
        c->buildPreemptWaitList(s, names);
        if (!names.empty())
            s->extra().preempt_wait_list = names;
        else if (cmStep::Extra* x = s->extra_if_any())
            x->preempt_wait_list.clear();
        s->preemptWaitList.clear();
        for (const String& n : names) s->preemptWaitList.insert(n);
        WQ_STEP_UNLOCK(s);
        c->unlock(fn);
    }
    if (parms_ && (parms_->word & wq::kQueryOptionClassLimitMark) != 0 && s->class_rec) {
        WQ_STEP_WRITE_LOCK(s);
        ClassRec* c = s->class_rec;
        bool full = c->maxjobs >= 0 && c->steps_running.getReal() >= c->maxjobs;
        if (full != s->hasFlag(CLASS_MAXJOBS)) {
            if (full)
                s->setFlag(CLASS_MAXJOBS);
            else
                s->clearFlag(CLASS_MAXJOBS);
        }
        WQ_STEP_UNLOCK(s);
    }
    return 1;
}

int QueryJobs::validateFailure() {
    dprintfx(D_ALWAYS, "Validation check failed for Query, returning null step\n");
    send_ending_integer();
    return status_;
}

void QueryJobs::do_command() {
    const int code = static_cast<int>(routeFlag() & 0xFFFFFF);
    dprintfx(D_FULLDEBUG, code == wq::TC_QueryJobSchedd ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");
    parms_ = decode_parms(*stream_);
    status_ = parms_ ? 1 : 0;
    if (!parms_ || !initialize_for_usercommand(parms_)) {
        dprintfx(D_ALWAYS, "Error found processing Query command\n");
        send_ending_integer();
        return;
    }
    dprintfx(D_ALWAYS, "Query requested by %s from %s\n", userName().c_str(),
             machine_ ? machine_->name().c_str() : "an unknown machine");
    copy_list(user_list, parms_->users);
    copy_list(host_list, parms_->hosts);
    copy_list(step_list, parms_->list6);
    copy_list(job_list, parms_->ids);
    copy_list(class_list, parms_->classes);
    copy_list(list7, parms_->reservations);
    command_word = static_cast<unsigned>(parms_->flags);
    host_match = 0;
    const unsigned flag = code == wq::TC_QueryJobSchedd ? wq::kQueryJobScheddRouteFlag : wq::kQueryJobsRouteFlag;
    // The fields the command reads of each job and step; the ending
    // integer is no record, so the filter does not touch it.
    const Vector<int>* wanted = specificationVector();
    const FieldFilter filter = wanted ? FieldFilter(*wanted) : FieldFilter();

    if ((command_word & QueryParms::QUERY_ALL) != 0) {
        std::vector<cmStep*> all = collect_all_steps("QueryJobs::do_command");
        wq::QueryAnswerWriter w(*stream_);
        {
            StreamRoute scope(*stream_, flag, [this](Element* x) { return enableRoute(x); });
            FieldFilterScope fields(*stream_, &filter);
            Job* previous = nullptr;
            int sent = 0;
            for (cmStep* s : all) {
                Job* j = s->cmjob() ? static_cast<Job*>(s->cmjob()) : s->job();
                if (!j || j == previous) continue;
                previous = j;
                if (!check_step(s)) continue;
                if (!w.object(j)) {
                    dprintfx(D_ALWAYS, "Cannot send job %s\n", j->id().c_str());
                    status_ = 0;
                    break;
                }
                ++sent;
            }
            dprintfx(D_FULLDEBUG, "Query: %d jobs sent to %s\n", sent, userName().c_str());
        }
        send_ending_integer();
        for (cmStep* s : all) s->rel_ref(kRef);
        return;
    }

    Vector<cmStep*> set;
    if (step_list.size() != 0 || job_list.size() != 0) {
        if (job_list.size() != 0) scan_cmdjoblist(&set);
        if (step_list.size() != 0) scan_cmdsteplist(&set);
    } else {
        std::vector<cmStep*> all = collect_all_steps("QueryJobs::do_command");
        for (cmStep* s : all) {
            Job* j = s->job();
            bool pass = true;
            if ((command_word & QueryParms::QUERY_HOST) != 0) pass = j && in_list(host_list, j->scheddHost());
            if (pass && (command_word & QueryParms::QUERY_USER) != 0) pass = in_list(user_list, step_owner(s));
            if (pass && (command_word & QueryParms::QUERY_CLASS) != 0)
                pass = in_list(class_list, s->stepVars().jobClass);
            if (pass && (command_word & QueryParms::QUERY_ID) != 0) pass = in_list(list7, String(s->reservationId));
            if (pass) ScanSteps::update_step_list(s, &set, this);
            s->rel_ref(kRef);
        }
    }
    stream_->encode();
    {
        FieldFilterScope fields(*stream_, &filter);
        if (!route_joblist(&set)) status_ = 0;
    }
    send_ending_integer();
    release_refs(&set);
}

// ---- machines and the cluster ------------------------------------------------

namespace {

// The machine's query-only part: concurrent queries (each under the
// machine lock, shared) fill and copy it in turn.
RankedMutex query_fill_lock{"query_fill_lock"};

// What the record answers with beyond the start daemon's own report: the
// run classes as the central manager accounts them, and the machine's
// expressions and settings from the configuration `snap`. The caller
// holds the machine lock and query_fill_lock. The machine's mode is not
// written here: the configuration sets it under the exclusive machine lock
// (cm::refresh_machines), as the scheduler reads it.
void fill_query_part(cmMachine* m, const ConfigSnapshot* snap) {
    m->clear_run_classes();
    int at = 0;
    std::string ids;
    for (const cmMachine::RunClassPolicy& rc : m->run_policy.classes) {
        // A starter is in use from the step's start here until both the
        // start daemon and this daemon's own count have let it go: the
        // start daemon reports at its interval only.
        const RunClassRec* r = m->find_runclass(rc.name.c_str());
        const int in_use = r ? std::max(rc.starters_inuse, r->count.getReal()) : rc.starters_inuse;
        m->add_run_class(rc.name, rc.max_starters, in_use,
                         (rc.flags & cmMachine::kZeroMax) != 0 ? WqMachine::kRunClassDrained : 0);
        // The steps of the class that run here, and the starters its
        // preempted tasks hold (given back to the free slots under backfill).
        ids.clear();
        m->resident_steps.for_each([&](cmStep* s) {
            if (!(s->stepVars().jobClass == rc.name)) return;
            if (!ids.empty()) ids += ' ';
            ids += s->id().c_str();
        });
        m->set_run_class_steps(at++, ids.c_str(), r ? r->preempted_tasks : 0);
    }
    std::vector<String> reservations;
    reservations.reserve(m->reservations_.size());
    for (const cmReservation* r : m->reservations_) reservations.push_back(r->reservation_id);
    m->set_reservation_ids(reservations);
    m->set_time_stamp(static_cast<int>(m->last_contact));
    m->set_rset_support_type(m->rsetSupport());
    m->set_cpus_in_use(m->cpuManager()->usedCpusBArray().getReal());
    for (int k = 0; k < m->resources().size(); ++k)
        if (WqResource* r = m->resources()[k]) r->setFromStartd(m->resource_from_report(r->name()));
    if (!snap) return;
    const SettingSource& s = snap->machineSettings(m->name().c_str());
    static const char* const kExpr[WqMachine::ME_COUNT] = {"START", "SUSPEND", "CONTINUE", "VACATE", "KILL"};
    for (int i = 0; i < WqMachine::ME_COUNT; ++i) {
        // START as the machine's start daemon reported it, when it did.
        const String v = i == WqMachine::ME_START && m->run_policy.reported
                             ? (m->run_policy.start_text.empty() ? String("T") : m->run_policy.start_text)
                             : s.getString(kExpr[i]);
        if (!(m->expression_text(i) == v)) m->set_expression_text(i, v);
    }
    m->set_prestarted_starters(s.getInt(wq::setting::PRESTARTED_STARTERS));
    m->set_reservation_permitted(s.getBool(wq::setting::RESERVATION_PERMITTED) ? 1 : 0);
}

}  // namespace

// Called under the machine's lock (shared): the record is copied here and
// written once every lock is released, so that a client that reads slowly
// holds up no machine's reports.
int QueryMachines::send_status_all(cmMachine* m, void* arg) {
    std::lock_guard<RankedMutex> g(query_fill_lock);
    // A schedule daemon the central manager holds down shows as down,
    // whatever its last record said.
    if (m->schedd_state == cmMachine::kScheddDown) m->set_schedd_state_code(cmMachine::kScheddDown);
    // The purge program tests the fence as this daemon holds it.
    m->set_schedd_fenced(m->fenced ? 1 : 0);
    auto* q = static_cast<QueryMachines*>(arg);
    if ((q->command_word & QueryParms::QUERY_HOST) != 0 && !in_list(q->host_list, m->name())) return 1;
    fill_query_part(m, q->config_.get());
    EncodedElement copy;
    if (!copy.encode(*q->stream_, m)) {
        dprintfx(D_ALWAYS, "Cannot send machine %s\n", m->name().c_str());
        return 0;
    }
    q->copies_.push_back(Copy{m->name(), std::move(copy)});
    return 1;
}

// The copies written in pieces as the machines are walked, so that the
// client reads (and decodes) the first machines while the later ones are
// copied; no machine lock is held while a piece is written.
constexpr size_t kCopiesPiece = 256;

int QueryMachines::write_copies(void* arg) {
    auto* q = static_cast<QueryMachines*>(arg);
    if (q->copies_.size() < kCopiesPiece) return 1;
    return q->flush_copies() ? 1 : 0;
}

bool QueryMachines::flush_copies() {
    for (const Copy& c : copies_) {
        if (write_failed_) break;
        if (!c.record.write(*stream_)) {
            dprintfx(D_ALWAYS, "Cannot send machine %s\n", c.name.c_str());
            write_failed_ = true;
        }
    }
    copies_.clear();
    return !write_failed_;
}

void QueryMachines::do_command() {
    dprintfx(D_FULLDEBUG, "Got Query machines command\n");
    QueryParms* q = decode_parms(*stream_);
    status_ = q ? 1 : 0;
    if (!q) {
        send_ending_integer();
        return;
    }
    // The ending integer tells an administrator; the name is the connection's.
    initialize_for_usercommand(q);
    copy_list(host_list, q->hosts);
    command_word = static_cast<unsigned>(q->flags);
    // One configuration for the whole answer, taken once.
    config_ = WqConfigRecords::snapshot();
    write_failed_ = false;
    stream_->encode();
    {
        StreamRoute scope(*stream_, wq::kQueryMachinesRouteFlag);
        if ((command_word & (QueryParms::QUERY_ALL | QueryParms::QUERY_HOST)) != 0)
            cm::thecm->send_status(&QueryMachines::send_status_all, this, &QueryMachines::write_copies);
        else
            dprintfx(D_ALWAYS, "Unknown query machines command type\n");
        flush_copies();
    }
    config_.reset();
    send_ending_integer();
    q->rel_ref("query");
}

int QueryClusters::send_status_all(cmMachine*, void* arg) {
    auto* q = static_cast<QueryClusters*>(arg);
    // The configuration's record is shared; the answer is a record of its
    // own that also carries what the floating resources have free now.
    std::shared_ptr<const ConfigSnapshot> snap = WqConfigRecords::snapshot();
    auto* answer = snap ? new WqCluster : nullptr;
    if (answer) {
        answer->get_ref(kRef);
        answer->load(snap);
        copy_floating_resources(answer->floating_resources());
    }
    Element* e = answer;
    const int sent = e && q->stream_->route(e);
    if (answer) answer->rel_ref(kRef);
    if (!sent) {
        dprintfx(D_ALWAYS, "Cannot send cluster\n");
        return 0;
    }
    return 1;
}

void QueryClusters::do_command() {
    dprintfx(D_FULLDEBUG, "Got Query clusters command\n");
    QueryParms* q = decode_parms(*stream_);
    status_ = q ? 1 : 0;
    if (!q) {
        send_ending_integer();
        return;
    }
    initialize_for_usercommand(q);
    command_word = static_cast<unsigned>(q->flags);
    stream_->encode();
    {
        StreamRoute scope(*stream_, wq::kQueryClustersRouteFlag);
        if ((command_word & QueryParms::QUERY_ALL) != 0)
            cm::thecm->send_cluster_status(&QueryClusters::send_status_all, this);
    }
    send_ending_integer();
    q->rel_ref("query");
}
