// The bodies of the queries: what a querying command sends (QueryJobs 31
// and QueryJobScheddCmd 147, QueryMachines 32 and QueryClusters 18 to the
// central manager, the job query 31 to a schedule daemon, the start
// daemon's query rows) and how every answer is framed. The wire form is
// listed in docs/protocol.md.
//
// A request carries one QueryParms record. Of the record, the queries read:
//   flags         the selection (QueryParms::Flags, the library's QueryFlags)
//   ids           job identifiers ("host.number")
//   list6         step identifiers ("host.number.step")
//   users, hosts, classes, reservations   the filter lists of their flags
//   text          the requesting user's name (a claim: the answering daemon
//                 checks it against the connection's authenticated user)
//   word          options; bit 0x1 asks for each step's class-limit mark
//   numberList    the data specifications wanted of each object (all when
//                 empty)
//
// An answer is a sequence of objects, each one record in element form
// routed under the answer's route flag word (so both ends stamp the same
// word), then the ending integer as an integer element (1 when the
// requester is an administrator, else 0), then the end of the record. The
// sender streams its objects one at a time (QueryAnswerWriter); the
// receiver decodes the whole answer into a QueryAnswerBody, or hands each
// object to the body's `each` as it is read.
#pragma once

#include <functional>
#include <vector>

#include "base/String.h"
#include "trans/TransBody.h"

class Context;
class Element;
class WqStream;

namespace wq {

// Route flag words of the answers: sender kind, receiver kind, code.
inline constexpr unsigned kQueryJobsRouteFlag = 0x3100001Fu;       // 31 answered by the central manager
inline constexpr unsigned kQueryJobScheddRouteFlag = 0x31000093u;  // 147
inline constexpr unsigned kQueryMachinesRouteFlag = 0x38000020u;   // 32
inline constexpr unsigned kQueryClustersRouteFlag = 0x38000012u;   // 18
inline constexpr unsigned kQueryRxgStatRouteFlag = 0x41000061u;    // 97 answered by a start daemon
inline constexpr unsigned kQueryMatrixRouteFlag = 0x38000064u;     // 100

// Most objects an answer decoder accepts before it refuses the answer.
inline constexpr int kQueryMaxObjects = 1 << 20;

// The query option word's bit that asks for each step's class-limit mark.
inline constexpr int kQueryOptionClassLimitMark = 0x1;

// QueryJobs (31), QueryJobScheddCmd (147), QueryMachines (32),
// QueryClusters (18): one QueryParms record.
struct QueryRequestBody : TransBody {
    int code;
    Element* parms = nullptr;
    explicit QueryRequestBody(int c) : code(c) {}
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// QueryMatrix (100): the expanded flag (1: each machine's schedule as the
// time-slicing scheduler expands it), then one QueryParms record (QUERY_ALL,
// or QUERY_HOST with the hosts). The answer is an ordinary answer holding
// one WqGangMatrix.
struct QueryMatrixRequestBody : TransBody {
    int expanded = 1;
    Element* parms = nullptr;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// The statistics query (97) is a QueryRequestBody selecting one step
// (QUERY_STEPID). The start daemon answers with its result word (an int):
// 0 and then an ordinary answer of WqRxgStat records in the same record,
// or 1 (no step selected), 2 (the step is not running there), 3 (the
// machine does not enforce consumable resources) alone.

// A whole answer: the objects (records; a decode leaves each with the
// reference the decode made, given up by free_body unless the caller takes
// it and nulls the entry) and the ending integer.
struct QueryAnswerBody : TransBody {
    std::vector<Element*> objects;
    int ending = 0;
    // When set, a decoded record is handed to it (it owns the record)
    // instead of joining `objects`, so that a large answer is never held
    // whole; false fails the read. `received` counts the records read.
    std::function<bool(Context*)> each;
    size_t received = 0;
    const char* name() const override { return "QueryAnswer"; }
    bool route(BodyRoute& r) override;
};

// The sending side of an answer: each object as it is reached, then the
// ending integer and the end of the record. The stream is switched to
// encoding; the caller stamps the route flag word (and its filter).
class QueryAnswerWriter {
public:
    explicit QueryAnswerWriter(WqStream& s);
    // Routes one record; false when it could not be written.
    bool object(Element* e);
    // The ending integer as an integer element.
    bool ending(int indicator);
    // The end of the record, flushed.
    bool finish();

private:
    WqStream& s_;
};

}  // namespace wq
