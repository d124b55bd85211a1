// The query calls the command programs make: query objects that collect a
// request (what to select, which fields to fetch) and fetch the matching
// records from a daemon, and the plain calls that wrap them.
//
//   WqQueryJobs q;
//   q.setRequest(QUERY_USER, users, QUERY_FILTER_ALL, 0);
//   int count, err;
//   for (Context* o = q.getObjs(WQ_CM, nullptr, &count, &err); o; o = q.nextObj()) ...
//   q.freeObjs();
//
// getObjs gives the first record or none: with an error below 0 other than
// kQueryNothingToReport nothing was received; with kQueryNothingToReport,
// or 0 or more, there was nothing to report. Records belong to the query
// object until freeObjs (or its destruction). With a handler (setEach),
// getObjs hands each record to it as it is read and keeps none: it gives
// no record, its count says how many were handed.
//
// What each failure leaves for wq_error is kept per process (the commands
// are single-threaded).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/String.h"
#include "model/WqRecordNumbers.h"

class Context;
class Element;
class QueryParms;
class WqError;
class WqStream;

// Which daemon a query asks (the master only takes the control command).
enum QueryDaemon { WQ_STARTD = 0, WQ_SCHEDD = 1, WQ_CM = 2, WQ_MASTER = 3 };

// Selections of setRequest.
enum QueryFlags {
    QUERY_ALL = 0x1,
    QUERY_JOBID = 0x2,
    QUERY_STEPID = 0x4,
    QUERY_USER = 0x8,
    QUERY_GROUP = 0x10,
    QUERY_CLASS = 0x20,
    QUERY_HOST = 0x40,
    QUERY_RESERVATION_ID = 0x800,
    QUERY_WHY_NOT = 0x1000,  // the remote why-not-started analysis
};
inline constexpr int kQueryKnownFlags = QUERY_ALL | QUERY_JOBID | QUERY_STEPID | QUERY_USER | QUERY_GROUP |
                                        QUERY_CLASS | QUERY_HOST | QUERY_RESERVATION_ID | QUERY_WHY_NOT;

// Field sets of setRequest's filter.
enum QueryFilter { QUERY_FILTER_ALL = 0, QUERY_FILTER_SHORT = 1 };

// Kinds of wq_query.
enum QueryKind {
    WQ_QUERY_JOBS = 1,
    WQ_QUERY_MACHINES = 2,
    WQ_QUERY_CLUSTER = 3,
    WQ_QUERY_CLASSES = 6,
    WQ_QUERY_RESERVATIONS = 7,
    WQ_QUERY_MCLUSTER = 8,  // cluster data from a schedule daemon
    WQ_QUERY_RXG_STAT = 9,
};

// The statistics query (WqQueryRxgStat, asked of a start daemon) gives its
// result word as getObjs's error: 0 with the figures records, or one record
// per step asked without figures and kRxgStepNotRunning or
// kRxgNotEnforced.
inline constexpr int kRxgStepNotRunning = 2;
inline constexpr int kRxgNotEnforced = 3;

// getObjs errors.
inline constexpr int kQueryCannotConnect = -1;  // no daemon answered
inline constexpr int kQueryBadRequest = -2;     // the request was refused
inline constexpr int kQueryNotAvailable = -3;   // no daemon serves this query in this release
inline constexpr int kQueryNothingToReport = -6;

// Most words one request list may carry, and the longest word.
inline constexpr int kQueryMaxListWords = 65536;
inline constexpr int kQueryMaxWordLength = 4096;

class WqQuery {
public:
    explicit WqQuery(int kind) : kind_(kind) {}
    virtual ~WqQuery();
    WqQuery(const WqQuery&) = delete;
    WqQuery& operator=(const WqQuery&) = delete;

    int kind() const { return kind_; }

    // Adds a selection: flags (QueryFlags; several are or-ed), the words
    // of a null-ended array (none for QUERY_ALL), the field set. 0
    // accepted; negative refused (unknown flags, no flag, a list a flag
    // needs is missing, or too long).
    int setRequest(int flags, char** list, int filter, int unused);
    // Limits the fields fetched to these; an empty list fetches all.
    int setDataFilter(const std::vector<WQ_Specification>& fields);
    // The transaction to ask with (the job query of the schedule daemons
    // is another than the central manager's); 0: the kind's own.
    void setTransaction(int code) { transaction_ = code; }

    // Forgets every selection and the records fetched, for a new request.
    void reset();

    // Fetches the records; see the top of the file.
    Context* getObjs(int daemon, const char* host, int* count, int* error);
    // The handler of the records of the next getObjs: each is handed to it
    // as it is read, and released when it returns (it keeps a reference to
    // keep the record). A failed read may come after some were handed.
    void setEach(std::function<void(Context*)> each) { each_ = std::move(each); }
    Context* nextObj();
    void freeObjs();

    // What was asked, for the transaction that carries it.
    int flags() const { return flags_; }
    int filter() const { return filter_; }
    const std::vector<String>& words(int flag) const;
    const std::vector<WQ_Specification>& dataFilter() const { return data_filter_; }
    int transaction() const { return transaction_; }

    // A query of another cluster (WQ_CLUSTER_LIST naming one) travels
    // through this cluster's outbound schedule daemon and comes back as
    // return data: its text (the why-not-started analysis, or what went
    // wrong there) and its result word, for the last getObjs.
    const String& remoteText() const { return remote_text_; }
    int remoteResult() const { return remote_rc_; }

private:
    // Asks the daemon and keeps its records: how many, or an error below 0
    // (`error` then says why).
    int ask(int daemon, const char* host, String& error);
    // The class query's answer: one WqClassInfo per class.
    int ask_classes(WqStream& s, int version, String& error);
    // The statistics query's answer: the start daemon's result word, and
    // with 0 the figures records.
    int ask_rxg_stat(WqStream& s, int version, String& error);
    // The multicluster query's answer: the count, then the stanzas.
    int ask_mcluster(WqStream& s, int version, String& error);
    // The query relayed to `cluster`; as ask.
    int ask_remote(int daemon, const char* host, const String& cluster, String& error);
    // The request record of the transaction `code`, with one reference.
    QueryParms* make_parms(int code) const;

    int kind_;
    int flags_ = 0;
    int filter_ = QUERY_FILTER_ALL;
    int transaction_ = 0;
    std::vector<std::pair<int, std::vector<String>>> lists_;
    std::vector<WQ_Specification> data_filter_;
    std::vector<Context*> objs_;
    size_t next_ = 0;
    std::function<void(Context*)> each_;
    int answer_code_ = 0;  // the statistics query's result word
    String remote_text_;
    int remote_rc_ = 0;
};

class WqQueryJobs : public WqQuery {
public:
    WqQueryJobs() : WqQuery(WQ_QUERY_JOBS) {}
};
class WqQueryMachines : public WqQuery {
public:
    WqQueryMachines() : WqQuery(WQ_QUERY_MACHINES) {}
};
class WqQueryRxgStat : public WqQuery {
public:
    WqQueryRxgStat() : WqQuery(WQ_QUERY_RXG_STAT) {}
};

// The plain calls over a handle (a query object); null for an unknown kind.
WqQuery* wq_query(int kind);
// As setRequest; 0 accepted.
int wq_set_request(WqQuery* handle, int flags, char** list, int unused);
// As getObjs.
Context* wq_get_objs(WqQuery* handle, int daemon, const char* host, int* count, int* error);
Context* wq_next_obj(WqQuery* handle);
int wq_free_objs(WqQuery* handle);
// Reads one field of a record: *value is what Context::fetch gives (a new
// element the caller deallocates; for a record field, the record itself).
// 0 when read, -1 when the record has no such field.
int wq_get_data(Context* object, WQ_Specification field, Element** value);
int wq_deallocate(WqQuery* handle);

// What the last call left for its caller, or null; the object stays the
// library's until the next call.
const WqError* wq_last_error();
// Prints what the last call left (through the default printer) and
// forgets it; `error` receives the last failure code when given.
void wq_error(int* error, int flags);
// Replaces what the calls leave for wq_error (the library's own use).
void wq_set_last_error(int code, std::unique_ptr<WqError> error);
