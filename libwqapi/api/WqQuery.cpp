// The query objects and the plain query calls. The request side is
// complete; no daemon of this release serves the query transactions yet,
// so getObjs reports kQueryNotAvailable (never a silent empty answer).
#include "util/WqQuery.h"

#include <cstring>

#include "util/Context.h"
#include "util/Debug.h"
#include "util/WqError.h"

namespace {

struct LastError {
    int code = 0;
    std::unique_ptr<WqError> error;
};

LastError& last() {
    static LastError l;
    return l;
}

const char* program() {
    const char* p = dprintf_command();
    return p && *p ? p : "wqapi";
}

// Flags whose selection needs a list of words.
constexpr int kListFlags =
    QUERY_JOBID | QUERY_STEPID | QUERY_USER | QUERY_GROUP | QUERY_CLASS | QUERY_HOST | QUERY_RESERVATION_ID;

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

}  // namespace

WqQuery::~WqQuery() {
    freeObjs();
}

int WqQuery::setRequest(int flags, char** list, int filter, int) {
    if (flags == 0 || (flags & ~kQueryKnownFlags) != 0) return kQueryBadRequest;
    if (filter != QUERY_FILTER_ALL && filter != QUERY_FILTER_SHORT) return kQueryBadRequest;
    std::vector<String> words;
    if (list != nullptr) {
        for (char** w = list; *w != nullptr; w++) {
            if (static_cast<int>(words.size()) >= kQueryMaxListWords) return kQueryBadRequest;
            if (strlen(*w) > static_cast<size_t>(kQueryMaxWordLength)) return kQueryBadRequest;
            words.emplace_back(*w);
        }
    }
    if ((flags & kListFlags) != 0 && words.empty()) return kQueryBadRequest;
    flags_ |= flags;
    filter_ = filter;
    for (int bit = 1; bit <= QUERY_WHY_NOT; bit <<= 1)
        if ((flags & bit & kListFlags) != 0) lists_.emplace_back(bit, words);
    return 0;
}

int WqQuery::setDataFilter(const std::vector<WQ_Specification>& fields) {
    data_filter_ = fields;
    return 0;
}

const std::vector<String>& WqQuery::words(int flag) const {
    static const std::vector<String> none;
    for (const auto& l : lists_)
        if (l.first == flag) return l.second;
    return none;
}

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
        code = kQueryNotAvailable;
        e->addText(WqError::ERROR, String::format("%s: The %s%s%s does not answer this query in this release.",
                                                  program(), name, host ? " on host " : "", host ? host : ""));
    }
    if (error) *error = code;
    wq_set_last_error(code, std::move(e));
    return nullptr;
}

Context* WqQuery::nextObj() {
    if (next_ >= objs_.size()) return nullptr;
    return objs_[next_++];
}

void WqQuery::freeObjs() {
    for (Context* c : objs_)
        if (c) c->rel_ref("WqQuery");
    objs_.clear();
    next_ = 0;
}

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

int wq_set_request(WqQuery* handle, int flags, char** list, int unused) {
    if (!handle) return kQueryBadRequest;
    return handle->setRequest(flags, list, QUERY_FILTER_ALL, unused);
}

Context* wq_get_objs(WqQuery* handle, int daemon, const char* host, int* count, int* error) {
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

int wq_get_data(Context* object, WQ_Specification field, Element** value) {
    if (value) *value = nullptr;
    if (!object || !value) return -1;
    *value = object->fetch(field);
    return *value ? 0 : -1;
}

int wq_deallocate(WqQuery* handle) {
    if (!handle) return -1;
    delete handle;
    return 0;
}

const WqError* wq_last_error() {
    return last().error.get();
}

void wq_error(int* error, int flags) {
    LastError& l = last();
    if (error) *error = l.code;
    if (l.error) l.error->explain(flags);
    l.error.reset();
    l.code = 0;
}

void wq_set_last_error(int code, std::unique_ptr<WqError> error) {
    LastError& l = last();
    l.code = code;
    l.error = std::move(error);
}
