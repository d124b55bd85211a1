// The answers of queries given for another cluster: return data records
// (trans/ReturnData.h) that carry, besides the text and result, the
// records the queried cluster's daemon answered with. The inbound schedule
// daemon of the queried cluster fills one and sends it back to the
// relaying schedule daemon of the command's cluster, which passes it on to
// the waiting command.
//
//   QJobReturnData      the jobs of a job query (31)
//   QclusterReturnData  the cluster record of a cluster query (18)
//   QmachineReturnData  the machine records of a machine query (32)
//   QclassReturnData    the class query (119): the central manager's four
//                       parallel lists (names, maximum slots, free slots,
//                       constraints) and the classes of the answering
//                       daemon's configuration (names and records)
//   QMclusterReturnData the multicluster query (141): the answering
//                       schedule daemon's cluster stanzas, its own first
//
// The base fields come first, then the lists (46700..46719); a list with
// no member travels as an empty array.
//
// The multicluster query (141) itself, as a schedule daemon answers it:
// an int (the count of cluster stanzas that follow, 0 when this cluster
// works with no other) in a record of its own, then, when the count is
// above 0, that many stanzas in element form in a second record.
#pragma once

#include <vector>

#include "config/WqConfigRecords.h"
#include "model/Context.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "trans/BodiesQuery.h"
#include "trans/ReturnData.h"
#include "trans/TransBody.h"
#include "xdr/WqStream.h"

inline constexpr int WQ_TYPE_QJOB_RETURN_DATA = 160;
inline constexpr int WQ_TYPE_QCLUSTER_RETURN_DATA = 161;
inline constexpr int WQ_TYPE_QMACHINE_RETURN_DATA = 162;
inline constexpr int WQ_TYPE_QMCLUSTER_RETURN_DATA = 163;

inline constexpr WQ_Specification WQ_QRETURN_JOBS = wq_model_specs::spec(46700);
inline constexpr WQ_Specification WQ_QRETURN_CLUSTERS = wq_model_specs::spec(46701);
inline constexpr WQ_Specification WQ_QRETURN_MACHINES = wq_model_specs::spec(46702);
inline constexpr WQ_Specification WQ_QRETURN_MCLUSTERS = wq_model_specs::spec(46703);
inline constexpr WQ_Specification WQ_QRETURN_CLASS_NAMES = wq_model_specs::spec(46704);
inline constexpr WQ_Specification WQ_QRETURN_CLASS_MAXIMUM = wq_model_specs::spec(46705);
inline constexpr WQ_Specification WQ_QRETURN_CLASS_FREE = wq_model_specs::spec(46706);
inline constexpr WQ_Specification WQ_QRETURN_CLASS_CONSTRAINTS = wq_model_specs::spec(46707);
inline constexpr WQ_Specification WQ_QRETURN_CONFIG_CLASS_NAMES = wq_model_specs::spec(46708);
inline constexpr WQ_Specification WQ_QRETURN_CONFIG_CLASSES = wq_model_specs::spec(46709);

// The jobs of a job query's answer are written under the route flag word
// of the central manager's answer to a command, whichever connection
// carries the return data: the command sees the fields it would see from
// its own cluster's central manager.
struct QueryJobList : ContextVector<Job> {};

template <>
struct FieldCodec<QueryJobList> : FieldCodec<ContextVector<Job>> {
    static int encode(QueryJobList& v, WqStream& s) {
        const unsigned was = s.route_flag();
        s.set_route_flag(wq::kQueryJobsRouteFlag);
        const int ok = FieldCodec<ContextVector<Job>>::encode(v, s);
        s.set_route_flag(was);
        return ok;
    }
};

class QJobReturnData : public ReturnData {
public:
    int sub_type() const override { return WQ_TYPE_QJOB_RETURN_DATA; }
    const char* type_name() const override { return "QJobReturnData"; }
    const FieldTable* fields() const override;
    static AllocFcn<QJobReturnData> _allocFcn;
    static QJobReturnData* allocate() { return new QJobReturnData; }

    QueryJobList jobs;
};

class QclusterReturnData : public ReturnData {
public:
    int sub_type() const override { return WQ_TYPE_QCLUSTER_RETURN_DATA; }
    const char* type_name() const override { return "QclusterReturnData"; }
    const FieldTable* fields() const override;
    static AllocFcn<QclusterReturnData> _allocFcn;
    static QclusterReturnData* allocate() { return new QclusterReturnData; }

    ContextVector<WqCluster> clusters;
};

class QmachineReturnData : public ReturnData {
public:
    int sub_type() const override { return WQ_TYPE_QMACHINE_RETURN_DATA; }
    const char* type_name() const override { return "QmachineReturnData"; }
    const FieldTable* fields() const override;
    static AllocFcn<QmachineReturnData> _allocFcn;
    static QmachineReturnData* allocate() { return new QmachineReturnData; }

    ContextVector<WqMachine> machines;
};

class QclassReturnData : public ReturnData {
public:
    int sub_type() const override { return WQ_TYPE_QCLASS_RETURN_DATA; }
    const char* type_name() const override { return "QclassReturnData"; }
    const FieldTable* fields() const override;
    static AllocFcn<QclassReturnData> _allocFcn;
    static QclassReturnData* allocate() { return new QclassReturnData; }

    Vector<String> classNames;
    Vector<int> maximumSlots;
    Vector<int> freeSlots;
    Vector<int> constraints;
    Vector<String> configClassNames;
    ContextVector<WqClassStanza> configClasses;
};

class QMclusterReturnData : public ReturnData {
public:
    int sub_type() const override { return WQ_TYPE_QMCLUSTER_RETURN_DATA; }
    const char* type_name() const override { return "QMclusterReturnData"; }
    const FieldTable* fields() const override;
    static AllocFcn<QMclusterReturnData> _allocFcn;
    static QMclusterReturnData* allocate() { return new QMclusterReturnData; }

    ContextVector<WqClusterStanza> mclusters;
};

namespace wq {

// True for the return data kinds above (the answers of relayed queries).
bool is_query_return_data(const ReturnData& data);

// Most cluster stanzas a multicluster answer may carry.
inline constexpr int kMaxMclusterRecords = 4096;

// The second record of the multicluster answer: `expected` stanzas (the
// count the first record gave; not on the wire), each in element form.
struct MclusterRecordsBody : TransBody {
    int expected = 0;
    std::vector<Element*> records;
    const char* name() const override { return "MclusterRecords"; }
    bool route(BodyRoute& r) override;
};

}  // namespace wq
