// The query objects and the plain query calls. getObjs asks the daemon
// over one authenticated connection: the request record (QueryRequestBody)
// and the answer's records (QueryAnswerBody), decoded under the answer's
// route flag word; the records are kept until freeObjs.
#include "api/WqQuery.h"

#include "internal/DaemonConnect.h"
#include "internal/RemoteRelay.h"
#include "internal/ReservationAnswer.h"

#include <cstdlib>
#include <cstring>

#include "api/ApiProcess.h"
#include "api/WqClassInfo.h"
#include "api/WqError.h"
#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "model/Context.h"
#include "model/Element.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Credential.h"
#include "records/Machine.h"
#include "records/QueryRecords.h"
#include "trans/BodiesClassQuery.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesQuery.h"
#include "trans/BodiesReservation.h"
#include "trans/BodiesSchedd.h"
#include "trans/QueryReturnData.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

// The outcome of the latest library call, as wq_error reports it. There is one for the whole
// process, shared by the query, move and preempt calls, so a later call replaces what an earlier
// one left.
struct LastError {
    int code = 0;
    std::unique_ptr<WqError> error;
};

// Made on first use, with code 0 and no error object.
LastError& last() {
    static LastError l;
    return l;
}

// The name that starts the messages of getObjs; wqapi when the process has set no command name or
// an empty one.
const char* program() {
    const char* p = dprintf_command();
    return p && *p ? p : "wqapi";
}

// Flags whose selection needs a list of words.
constexpr int kListFlags =
    QUERY_JOBID | QUERY_STEPID | QUERY_USER | QUERY_GROUP | QUERY_CLASS | QUERY_HOST | QUERY_RESERVATION_ID;

// Gives the name used in messages and doubles as the check of the daemon number: getObjs turns a
// null into kQueryBadRequest.
const char* daemonName(int daemon) {
    switch (daemon) {
        case WQ_CM:
            return "Waveq_negotiator";
        case WQ_SCHEDD:
            return "Waveq_schedd";
        case WQ_STARTD:
            return "Waveq_startd";
        default:
            return nullptr;
    }
}

// The transaction that asks a daemon for a kind (0: none serves it).
int code_for(int kind, int daemon) {
    switch (kind) {
        // Unknown daemon numbers do not get this far from getObjs, so this leaves the central
        // manager and the schedule daemon.
        case WQ_QUERY_JOBS:
            return daemon == WQ_STARTD ? 0 : wq::TC_QueryJobs;
        case WQ_QUERY_MACHINES:
            return daemon == WQ_CM ? wq::TC_QueryMachines : 0;
        case WQ_QUERY_CLUSTER:
            return daemon == WQ_CM ? wq::TC_QueryClusters : 0;
        case WQ_QUERY_CLASSES:
            return daemon == WQ_CM ? wq::TC_QueryClasses : 0;
        case WQ_QUERY_RXG_STAT:
            return daemon == WQ_STARTD ? wq::TC_QueryRxgStatCmd : 0;
        case WQ_QUERY_RESERVATIONS:
            return daemon == WQ_CM ? wq::TC_QueryReservations : 0;
        case WQ_QUERY_MCLUSTER:
            return daemon == WQ_SCHEDD ? wq::TC_QueryMClusterCmd : 0;
        default:
            return 0;
    }
}

// The flag under which the answer is decoded, which has to fit the records the daemon writes.
// Codes not listed, TC_QueryJobs among them, take the flag of the job query. Class, reservation
// and multicluster answers are read elsewhere and do not come through here.
unsigned answer_flag(int code) {
    switch (code) {
        case wq::TC_QueryMachines:
            return wq::kQueryMachinesRouteFlag;
        case wq::TC_QueryClusters:
            return wq::kQueryClustersRouteFlag;
        case wq::TC_QueryJobSchedd:
            return wq::kQueryJobScheddRouteFlag;
        case wq::TC_QueryRxgStatCmd:
            return wq::kQueryRxgStatRouteFlag;
        default:
            return wq::kQueryJobsRouteFlag;
    }
}

// Appends, so words already in the target stay.
void copy_words(Vector<String>& to, const std::vector<String>& from) {
    for (const String& w : from) to.insert(w);
}

// The cluster WQ_CLUSTER_LIST names when it is not this one (a command's
// -X pass for another cluster), else empty. This library reaches only the
// daemons of its own cluster.
String other_cluster() {
    // Unset and empty both mean this cluster.
    const char* env = getenv("WQ_CLUSTER_LIST");
    if (env == nullptr || *env == '\0') return String();
    // Without a cluster record there is nothing to compare with, and the named cluster counts as
    // another one.
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (c && strcmp(c->cluster_name().c_str(), env) == 0) return String();
    return String(env);
}

}  // namespace

// Builds the request record from what setRequest and setDataFilter stored. It is returned with one
// reference held under the tag WqQuery, which the caller gives back with rel_ref once the record
// is sent. A selection that was not asked for leaves its list empty.
QueryParms* WqQuery::make_parms(int code) const {
    auto* parms = new QueryParms(code);
    parms->get_ref("WqQuery");
    parms->flags = flags_;
    copy_words(parms->ids, words(QUERY_JOBID));
    copy_words(parms->list6, words(QUERY_STEPID));
    copy_words(parms->users, words(QUERY_USER));
    copy_words(parms->groups, words(QUERY_GROUP));
    copy_words(parms->hosts, words(QUERY_HOST));
    copy_words(parms->classes, words(QUERY_CLASS));
    copy_words(parms->reservations, words(QUERY_RESERVATION_ID));
    for (WQ_Specification f : data_filter_) parms->numberList.insert(static_cast<int>(f));
    // Names the user of this process in the record; the text stays as constructed when no
    // credential can be had.
    std::unique_ptr<Credential> self(Credential::fromProcess());
    if (self) parms->text = self->uname();
    return parms;
}

// Runs one query over its own connection: send the request, decode the answer into objs_, send the
// closing header. Returns the number of records, 0 for none, or a kQuery code with the reason in
// error.
int WqQuery::ask(int daemon, const char* host, String& error) {
    // A transaction set on the object goes before the table. An unsupported pair of kind and
    // daemon is turned away before a connection is made.
    const int code = transaction_ ? transaction_ : code_for(kind_, daemon);
    if (code == 0) return kQueryNotAvailable;
    std::unique_ptr<WqStream> stream(wq::connect_daemon(daemon, host, error));
    if (!stream) return kQueryCannotConnect;
    WqStream& s = *stream;

    // The top byte is 3 and the code fills the low end: code 95 gives 0x0300005F.
    unsigned flag = (3u << 24) | static_cast<unsigned>(code);
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    if (code == wq::TC_QueryMClusterCmd) {
        // The multicluster query is the header alone.
        std::unique_ptr<wq::TransBody> none = wq::make_body(code);
        if (!none || !wq::route_trans_header(s, flag, version) || !wq::encode_body(s, *none)) {
            error = "the request could not be sent";
            return kQueryCannotConnect;
        }
        return ask_mcluster(s, version, error);
    }
    QueryParms* parms = make_parms(code);
    wq::QueryRequestBody request(code);
    request.parms = parms;
    // The body is encoded only after the header went through. The reference is given back before
    // the result is looked at, so success and failure both release the record.
    int sent = wq::route_trans_header(s, flag, version) && wq::encode_body(s, request);
    parms->rel_ref("WqQuery");
    if (!sent) {
        error = "the request could not be sent";
        return kQueryCannotConnect;
    }
    // These three kinds of answer have forms of their own and are read apart; the other codes go
    // on to the general answer body.
    if (code == wq::TC_QueryClasses) return ask_classes(s, version, error);
    if (code == wq::TC_QueryRxgStatCmd) return ask_rxg_stat(s, version, error);
    if (code == wq::TC_QueryReservations) {
        // The helper puts the reservations into objs_ itself. A negative result goes back as it
        // is, without the closing header.
        const int n = wq::read_reservations_answer(s, objs_, error);
        unsigned none = 0;
        s.encode();
        if (n >= 0 && wq::route_trans_header(s, none, version)) s.endofrecord(true);
        return n;
    }
    wq::QueryAnswerBody answer;
    wq::BodyFree freed(answer);
    // With a handler set, records are passed on while the answer is still being decoded, so a
    // large answer need not be held whole. The reference spans just the handler's call; a handler
    // that keeps the record must take its own.
    if (each_)
        answer.each = [this](Context* c) {
            c->get_ref("WqQuery");
            each_(c);
            c->rel_ref("WqQuery");
            return true;
        };
    s.set_route_flag(answer_flag(code));
    if (!wq::decode_body(s, answer)) {
        error = "the daemon's answer could not be read";
        return kQueryBadRequest;
    }
    for (Element*& e : answer.objects) {
        // Entries that are not a Context are passed over and stay with the answer.
        auto* c = dynamic_cast<Context*>(e);
        if (!c) continue;
        c->get_ref("WqQuery");
        objs_.push_back(c);
        // Emptied so that the answer no longer holds the object once objs_ does.
        e = nullptr;
    }
    // The end of the conversation.
    unsigned none = 0;
    s.encode();
    // A header with flag 0 ends the conversation. Its failure does not change the result, as the
    // records are already here.
    if (wq::route_trans_header(s, none, version)) s.endofrecord(true);
    // Adds the records kept and those that went to the handler: 2 kept and 500 passed on give 502.
    return static_cast<int>(objs_.size() + answer.received);
}

// The class answer comes as four parallel lists, where index i describes one class. They are
// turned into one WqClassInfo per name.
int WqQuery::ask_classes(WqStream& s, int version, String& error) {
    wq::ClassSlotsAnswer answer;
    s.set_route_flag(wq::kQueryClassesRouteFlag);
    if (!wq::decode_body(s, answer)) {
        error = "the daemon's answer could not be read";
        return kQueryBadRequest;
    }
    const size_t n = answer.names.size();
    // Compared before an object is made, so the loop can index all four lists by the same i and a
    // mismatch adds nothing to objs_.
    if (answer.maximum.size() != n || answer.free.size() != n || answer.constraints.size() != n) {
        error = "the daemon's answer lists differ in length";
        return kQueryBadRequest;
    }
    for (size_t i = 0; i < n; ++i) {
        auto* c = new WqClassInfo;
        c->name = answer.names[i];
        c->maximum_slots = answer.maximum[i];
        c->free_slots = answer.free[i];
        c->constraints = answer.constraints[i];
        // This reference is the one that freeObjs gives back.
        c->get_ref("WqQuery");
        objs_.push_back(c);
    }
    unsigned none = 0;
    s.encode();
    if (wq::route_trans_header(s, none, version)) s.endofrecord(true);
    return static_cast<int>(objs_.size());
}

// A result code comes first and decides what follows: figures for 0, records made here for the two
// codes without figures, a failure for the rest.
int WqQuery::ask_rxg_stat(WqStream& s, int version, String& error) {
    wq::AckBody result;
    if (!wq::decode_body(s, result)) {
        error = "the start daemon's answer could not be read";
        return kQueryBadRequest;
    }
    // Kept because getObjs hands it to the caller through error, even when the query succeeds.
    answer_code_ = result.value;
    if (result.value == 0) {
        // The figures follow in the same record.
        wq::QueryAnswerBody answer;
        wq::BodyFree freed(answer);
        s.set_route_flag(wq::kQueryRxgStatRouteFlag);
        if (!wq::decode_body(s, answer)) {
            error = "the start daemon's figures could not be read";
            return kQueryBadRequest;
        }
        for (Element*& e : answer.objects) {
            auto* c = dynamic_cast<WqRxgStat*>(e);
            if (!c) continue;
            c->get_ref("WqQuery");
            objs_.push_back(c);
            e = nullptr;
        }
    } else if (result.value == kRxgStepNotRunning || result.value == kRxgNotEnforced) {
        // No figures: a record per step asked says for which.
        for (const String& step : words(QUERY_STEPID)) {
            // Just the step name is filled in. Two steps asked thus give a count of 2, and the
            // caller learns the cause from the code: getObjs succeeds with error set to, say,
            // kRxgNotEnforced.
            auto* c = new WqRxgStat;
            c->step = step;
            c->get_ref("WqQuery");
            objs_.push_back(c);
        }
    } else {
        error = String::format("the start daemon refused the request (%d)", result.value);
        return kQueryBadRequest;
    }
    unsigned none = 0;
    s.encode();
    if (wq::route_trans_header(s, none, version)) s.endofrecord(true);
    return static_cast<int>(objs_.size());
}

// The answer is two records: the count, then the cluster records. The request was a header with an
// empty body, so no selection applies here.
int WqQuery::ask_mcluster(WqStream& s, int version, String& error) {
    // Starts at -1, and a negative count is treated as an unreadable answer.
    wq::AckBody count(-1);
    if (!wq::decode_body(s, count) || count.value < 0) {
        error = "the schedule daemon's answer could not be read";
        return kQueryBadRequest;
    }
    // The stanzas are a record of their own, sent (empty) even when the
    // count is 0.
    if (!s.skiprecord()) {
        error = "the schedule daemon's cluster records did not come";
        return kQueryBadRequest;
    }
    if (count.value > 0) {
        wq::MclusterRecordsBody records;
        // The count came in the record before, so the decoder has to be told how many to read.
        records.expected = count.value;
        if (!wq::decode_body(s, records)) {
            error = "the schedule daemon's cluster records could not be read";
            return kQueryBadRequest;
        }
        for (Element*& e : records.records) {
            auto* c = dynamic_cast<Context*>(e);
            if (!c) continue;
            c->get_ref("WqQuery");
            objs_.push_back(c);
        }
        wq::free_body(records);
    }
    unsigned none = 0;
    s.encode();
    if (wq::route_trans_header(s, none, version)) s.endofrecord(true);
    return static_cast<int>(objs_.size());
}

// The counterpart of ask for another cluster: the same request record is relayed there and the
// outcome comes back as one return data object, whose records are kept in objs_. The return values
// are like those of ask.
int WqQuery::ask_remote(int daemon, const char* host, const String& cluster, String& error) {
    const int code = transaction_ ? transaction_ : code_for(kind_, daemon);
    // Five transactions can be relayed; reservation queries and the start daemon's figures cannot.
    const bool relayed = code == wq::TC_QueryJobs || code == wq::TC_QueryClusters || code == wq::TC_QueryMachines ||
                         code == wq::TC_QueryClasses || code == wq::TC_QueryMClusterCmd;
    if (!relayed) {
        error = String::format("the query cannot be given for cluster %s", cluster.c_str());
        return kQueryNotAvailable;
    }
    QueryParms* parms = make_parms(code);
    RemoteCmdParms remote;
    remote.origCmd = code;
    // The daemon of a host there; none: that cluster's central manager (or
    // for the multicluster query, the schedule daemon that takes it).
    if (daemon == WQ_SCHEDD && host && *host) remote.targetHost = host;
    ReturnData* got = nullptr;
    const int heard = wq::relay_to_cluster(*parms, remote, cluster, got, error);
    // Given back whether or not an outcome was heard, since the record is not needed after the
    // relay.
    parms->rel_ref("WqQuery");
    if (!heard) return kQueryCannotConnect;
    // Gives the reference on the return data back on each of the returns below. Records kept in
    // objs_ hold references of their own and outlive it.
    std::unique_ptr<ReturnData, void (*)(ReturnData*)> held(got, [](ReturnData* d) { d->rel_ref("WqQuery"); });
    // Stored before the outcome is judged, so code and text are there even when the query then
    // counts as failed.
    remote_rc_ = got->rc;
    remote_text_ = got->messages;
    // The text is set inside a sentence by getObjs, where a line end would split the message.
    while (!remote_text_.empty() && remote_text_.c_str()[remote_text_.length() - 1] == '\n')
        remote_text_ = remote_text_.substr(0, remote_text_.length() - 1);
    if (!wq::is_query_return_data(*got)) {
        // A text alone: the analysis asked for, or what went wrong there.
        if ((flags_ & QUERY_WHY_NOT) != 0 && got->rc >= 0) return 0;
        error =
            remote_text_.empty() ? String::format("cluster %s answered %d", cluster.c_str(), got->rc) : remote_text_;
        return kQueryCannotConnect;
    }
    if (got->rc < 0) {
        error =
            remote_text_.empty() ? String::format("cluster %s answered %d", cluster.c_str(), got->rc) : remote_text_;
        return kQueryCannotConnect;
    }
    // Takes the reference that freeObjs later gives back and passes over null entries.
    auto keep = [&](Context* c) {
        if (!c) return;
        c->get_ref("WqQuery");
        objs_.push_back(c);
    };
    // The type of the return data, not the kind of this query, decides which list is read. A type
    // that fits none of these leaves objs_ as it is.
    if (auto* j = dynamic_cast<QJobReturnData*>(got)) {
        for (int i = 0; i < j->jobs.size(); ++i) keep(j->jobs[i]);
    } else if (auto* c = dynamic_cast<QclusterReturnData*>(got)) {
        for (int i = 0; i < c->clusters.size(); ++i) keep(c->clusters[i]);
    } else if (auto* m = dynamic_cast<QmachineReturnData*>(got)) {
        for (int i = 0; i < m->machines.size(); ++i) keep(m->machines[i]);
    } else if (auto* mc = dynamic_cast<QMclusterReturnData*>(got)) {
        for (int i = 0; i < mc->mclusters.size(); ++i) keep(mc->mclusters[i]);
    } else if (auto* k = dynamic_cast<QclassReturnData*>(got)) {
        const int n = k->classNames.size();
        // As with a direct class query, one index serves all four lists, so unequal lengths are
        // refused before an object is made.
        if (k->maximumSlots.size() != n || k->freeSlots.size() != n || k->constraints.size() != n) {
            error = "the answer's class lists differ in length";
            return kQueryBadRequest;
        }
        for (int i = 0; i < n; ++i) {
            auto* ci = new WqClassInfo;
            ci->name = k->classNames[i];
            ci->maximum_slots = k->maximumSlots[i];
            ci->free_slots = k->freeSlots[i];
            ci->constraints = k->constraints[i];
            keep(ci);
        }
    }
    return static_cast<int>(objs_.size());
}

// Records still held are released with the query, so a caller that wants one for longer needs its
// own reference.
WqQuery::~WqQuery() {
    freeObjs();
}

// All checks come before the first change, so a refused call leaves the earlier request as it was.
// Accepted calls add up: the flags are joined, while the filter is replaced. The last argument is
// ignored.
int WqQuery::setRequest(int flags, char** list, int filter, int) {
    if (flags == 0 || (flags & ~kQueryKnownFlags) != 0) return kQueryBadRequest;
    if (filter != QUERY_FILTER_ALL && filter != QUERY_FILTER_SHORT) return kQueryBadRequest;
    std::vector<String> words;
    if (list != nullptr) {
        for (char** w = list; *w != nullptr; w++) {
            // Tested before the word is added, so exactly kQueryMaxListWords words pass and one
            // more is refused.
            if (static_cast<int>(words.size()) >= kQueryMaxListWords) return kQueryBadRequest;
            if (strlen(*w) > static_cast<size_t>(kQueryMaxWordLength)) return kQueryBadRequest;
            words.emplace_back(*w);
        }
    }
    // An empty list is refused for a selection by words, as it would name nothing to select.
    if ((flags & kListFlags) != 0 && words.empty()) return kQueryBadRequest;
    flags_ |= flags;
    filter_ = filter;
    // Stores the words once under each list flag given: user and host flags with the word anna
    // give two entries, both holding anna. The loop ends at QUERY_WHY_NOT, so a list flag with a
    // higher bit would not be stored.
    for (int bit = 1; bit <= QUERY_WHY_NOT; bit <<= 1)
        if ((flags & bit & kListFlags) != 0) lists_.emplace_back(bit, words);
    return 0;
}

// Clears the request and its records; the kind, the transaction and the handler stay, so the
// object can take a new setRequest.
void WqQuery::reset() {
    freeObjs();
    flags_ = 0;
    filter_ = QUERY_FILTER_ALL;
    lists_.clear();
    data_filter_.clear();
}

// Replaces the earlier fields as a whole; they go into numberList of the next request.
int WqQuery::setDataFilter(const std::vector<WQ_Specification>& fields) {
    data_filter_ = fields;
    return 0;
}

// Gives the first list stored for the flag. The empty list is static, so the returned reference
// stays valid when nothing was stored.
const std::vector<String>& WqQuery::words(int flag) const {
    static const std::vector<String> none;
    for (const auto& l : lists_)
        if (l.first == flag) return l.second;
    return none;
}

// Runs the query and returns the first record. Records of an earlier call are released first, so
// pointers from it must no longer be used. On failure it returns null, with the code in error and
// the message kept for wq_error.
Context* WqQuery::getObjs(int daemon, const char* host, int* count, int* error) {
    freeObjs();
    if (count) *count = 0;
    auto e = std::make_unique<WqError>();
    int code;
    const char* name = daemonName(daemon);
    if (name == nullptr || flags_ == 0) {
        code = kQueryBadRequest;
        e->addText(WqError::ERROR, String::format("%s: The query names no daemon or selects nothing.", program()));
    } else {
        String why;
        // Cleared so that values of an earlier query do not show after this one.
        answer_code_ = 0;
        remote_text_ = String();
        remote_rc_ = 0;
        const String other = other_cluster();
        code = other.length() != 0 ? ask_remote(daemon, host, other, why) : ask(daemon, host, why);
        // Records decoded one by one have already gone to the handler inside ask; this covers
        // those in objs_. They are released afterwards, so the call returns null even though count
        // is positive.
        if (code > 0 && each_) {
            // Records an answer gave whole go to the handler too.
            for (Context* c : objs_) each_(c);
            freeObjs();
        }
        if (code > 0) {
            if (count) *count = code;
            // For the start daemon's figures this can be nonzero on success; the other kinds give
            // 0.
            if (error) *error = kind_ == WQ_QUERY_RXG_STAT ? answer_code_ : 0;
            wq_set_last_error(0, nullptr);
            return nextObj();
        }
        // An empty answer gets a code of its own and an INFO message, while the other outcomes
        // here are errors.
        if (code == 0) code = kQueryNothingToReport;
        if (code == kQueryNotAvailable)
            e->addText(WqError::ERROR, String::format("%s: The %s%s%s does not answer this query in this release.",
                                                      program(), name, host ? " on host " : "", host ? host : ""));
        else if (code == kQueryNothingToReport)
            e->addText(WqError::INFO, String::format("%s: There is currently no %s to report.", program(),
                                                     kind_ == WQ_QUERY_MACHINES ? "machine" : "job"));
        else
            e->addText(WqError::ERROR, String::format("%s: Cannot get the answer of the %s%s%s: %s.", program(), name,
                                                      host ? " on host " : "", host ? host : "", why.c_str()));
    }
    // The caller's error and the stored last error get the same code; count is still 0 from the
    // start.
    if (error) *error = code;
    wq_set_last_error(code, std::move(e));
    return nullptr;
}

// getObjs has already taken the first record, so the first call after it gives the second. The
// pointer is lent: it holds until freeObjs, reset, the next getObjs or the end of the query.
Context* WqQuery::nextObj() {
    if (next_ >= objs_.size()) return nullptr;
    return objs_[next_++];
}

// Gives back the one reference per record and sets the position to the start. Calling it again
// does nothing, as the list is then empty.
void WqQuery::freeObjs() {
    for (Context* c : objs_)
        if (c) c->rel_ref("WqQuery");
    objs_.clear();
    next_ = 0;
}

// The caller owns the new object and ends it with wq_deallocate. An unknown kind gives null, which
// the calls below accept as a handle and answer with an error or null.
WqQuery* wq_query(int kind) {
    switch (kind) {
        case WQ_QUERY_JOBS:
            return new WqQueryJobs;
        case WQ_QUERY_MACHINES:
            return new WqQueryMachines;
        case WQ_QUERY_RXG_STAT:
            return new WqQueryRxgStat;
        case WQ_QUERY_CLUSTER:
        case WQ_QUERY_CLASSES:
        case WQ_QUERY_RESERVATIONS:
        case WQ_QUERY_MCLUSTER:
            return new WqQuery(kind);
        default:
            return nullptr;
    }
}

// Requests made this way use QUERY_FILTER_ALL.
int wq_set_request(WqQuery* handle, int flags, char** list, int unused) {
    if (!handle) return kQueryBadRequest;
    return handle->setRequest(flags, list, QUERY_FILTER_ALL, unused);
}

Context* wq_get_objs(WqQuery* handle, int daemon, const char* host, int* count, int* error) {
    // A null handle is reported through error alone; the last error stays as it was.
    if (!handle) {
        if (count) *count = 0;
        if (error) *error = kQueryBadRequest;
        return nullptr;
    }
    return handle->getObjs(daemon, host, count, error);
}

Context* wq_next_obj(WqQuery* handle) {
    return handle ? handle->nextObj() : nullptr;
}

int wq_free_objs(WqQuery* handle) {
    if (!handle) return -1;
    handle->freeObjs();
    return 0;
}

// A derived reservation field goes before the object's own fetch, which is asked only when the
// first gives nothing. The result is -1 with a null value when neither has the field.
int wq_get_data(Context* object, WQ_Specification field, Element** value) {
    if (value) *value = nullptr;
    if (!object || !value) return -1;
    *value = wq::reservation_derived_field(object, field);
    if (!*value) *value = object->fetch(field);
    return *value ? 0 : -1;
}

// The destructor also releases the records still held.
int wq_deallocate(WqQuery* handle) {
    if (!handle) return -1;
    delete handle;
    return 0;
}

// The pointer is lent and ends with the next wq_error or wq_set_last_error; null means that no
// message is waiting.
const WqError* wq_last_error() {
    return last().error.get();
}

// Overwrites the caller's code with the stored one, prints the messages and clears both. A second
// call in a row therefore prints nothing and sets 0.
void wq_error(int* error, int flags) {
    LastError& l = last();
    if (error) *error = l.code;
    if (l.error) l.error->explain(flags);
    l.error.reset();
    l.code = 0;
}

// Takes over the error object and destroys the one before it. Code 0 with a null pointer clears
// the state, as the calls do at their start or on success.
void wq_set_last_error(int code, std::unique_ptr<WqError> error) {
    LastError& l = last();
    l.code = code;
    l.error = std::move(error);
}
