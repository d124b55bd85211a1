// QueryMatrix (100): receives the expanded flag and a QueryParms record
// (QUERY_ALL, or QUERY_HOST with its hosts) and answers one time-slice
// matrix and the ending integer. The matrix holds the machines of the
// time-slicing scheduler's disjoint sets; only that scheduler makes sets,
// so under any other scheduler the matrix has the cluster's number of time
// slices and no machines.
#include "requests/MatrixQuery.h"

#include <algorithm>
#include <string>

#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "gang/GangPlacementHost.h"
#include "gang/GangScheduler.h"
#include "log/Debug.h"
#include "records/CmdParms.h"
#include "records/GangSchedulingMatrix.h"
#include "records/QueryRecords.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "trans/BodiesQuery.h"
#include "xdr/WqStream.h"

namespace {

// Compares whole names exactly. An empty list matches nothing, so a host query that names no hosts
// gets a matrix without machines.
bool named(const Vector<String>& hosts, const String& name) {
    for (int i = 0; i < hosts.size(); ++i)
        if (hosts[i] == name) return true;
    return false;
}

// The machine's row (its lock held): the last matrix sent to it, or its
// node schedule as kept; one empty slice per CPU when there is none.
WqGangNode* row_of(cmMachine* m, bool expanded) {
    // The slots form one flat list, all slices of CPU 0 first, then those of CPU 1 and so on. An
    // empty string stands for a free slice.
    auto* node = new WqGangNode;
    node->name = m->name();
    if (expanded) {
        // The schedule comes with a reference that is dropped once its slices are copied. Without
        // one, an expanded request falls through to the empty row at the end and does not use
        // node_schedule.
        if (NodeSchedule* row = m->getExpandedNodeSchedule()) {
            node->cpus = row->cpuCount();
            for (int c = 0; c < row->cpuCount(); ++c)
                for (int k = 0; k < row->timeSliceCount(c); ++k) node->slots.insert(row->sliceStep(c, k));
            row->rel_ref("getExpandedNodeSchedule");
            return node;
        }
    } else if (!m->node_schedule.empty()) {
        // CPUs may hold different numbers of slices, so all are padded to the longest, and to at
        // least one. With 2 slices on CPU 0 and 3 on CPU 1 the row gets 6 slots, the third of them
        // empty.
        size_t slices = 1;
        for (const auto& cpu : m->node_schedule) slices = std::max(slices, cpu.size());
        node->cpus = static_cast<int>(m->node_schedule.size());
        for (const auto& cpu : m->node_schedule)
            for (size_t k = 0; k < slices; ++k)
                node->slots.insert(k < cpu.size() && cpu[k].step ? cpu[k].step->id() : String());
        return node;
    }
    // A negative CPU count is taken as 0, which gives a row with no slots.
    node->cpus = std::max(m->cpus(), 0);
    for (int c = 0; c < node->cpus; ++c) node->slots.insert(String());
    return node;
}

}  // namespace

// A null hosts pointer means no filter. The locks nest as tree, set, machine and are released in
// reverse; code that takes more than one of them has to keep that order.
void gang_query_matrix(Gang& gang, WqGangMatrix& matrix, bool expanded, const Vector<String>* hosts) {
    const char* fn = "virtual void QueryMatrixInboundTransaction::do_command()";
    DaemonGangPlacement& host = gang.placement();
    DisjointSetTree& tree = host.disjoint_sets();
    tree.read_lock(fn);
    for (DisjointSet* set : tree.in_order()) {
        set->lock(fn);
        // Starting from -1 yields the first machine index in the set, and a negative result ends
        // the scan.
        for (int i = set->node_vec.next(-1); i >= 0; i = set->node_vec.next(i)) {
            cmMachine* m = host.machine_at(i);
            // An index may have no machine behind it; such an entry adds no row.
            if (!m) continue;
            m->lock(fn);
            if (!hosts || named(*hosts, m->name())) matrix.nodes.insert(row_of(m, expanded));
            m->unlock(fn);
        }
        set->unlock(fn);
    }
    tree.unlock(fn);
}

QueryMatrixInboundTransaction::~QueryMatrixInboundTransaction() {
    // The null test covers a transaction destroyed while there is no central manager object.
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

void QueryMatrixInboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "Got QueryMatrix command.\n");
    wq::QueryMatrixRequestBody body;
    const char* failed = nullptr;
    const bool read = wq::decode_body(*stream_, body, &failed);
    if (!read && failed && std::string(failed) == "expanded") {
        dprintfx(D_ALWAYS, "QueryMatrix: error receiving expanded flag\n");
        body.expanded = 1;
    }
    // A decode that fails at any item falls back to the expanded form. The request is still
    // answered, because a client waiting for the matrix also waits for the ending integer.
    const int expanded = read ? body.expanded : 1;
    dprintfx(D_FULLDEBUG,
             expanded == 1 ? "Requesting expanded GANG matrix.\n" : "Requesting UNexpanded GANG matrix.\n");
    auto* q = dynamic_cast<QueryParms*>(body.parms);
    if (q) {
        // Taken before free_body lets go of the request, so the record outlives the body. It is
        // dropped at the end of this method.
        q->get_ref("query");
        initialize_for_usercommand(q);
        host_list = q->hosts;
        command_word = static_cast<unsigned>(q->flags);
    }
    wq::free_body(body);
    if ((command_word & QueryParms::QUERY_ALL) != 0) {
        dprintfx(D_FULLDEBUG, "QueryMatrix: requesting entire matrix.\n");
    } else if ((command_word & QueryParms::QUERY_HOST) != 0) {
        dprintfx(D_FULLDEBUG, "QueryMatrix: requesting partial matrix on nodes:\n");
        for (int i = 0; i < host_list.size(); ++i) dprintfx(D_FULLDEBUG, "\t %s\n", host_list[i].c_str());
    }

    auto* matrix = new WqGangMatrix;
    matrix->get_ref("QueryMatrix");
    // With no cluster record the matrix reports 0 time slices.
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    matrix->time_slices = c ? c->gang_time_slices() : 0;
    matrix->expanded = expanded;
    // The host filter is passed only when the QUERY_HOST bit is set; without it a null pointer
    // asks for every machine in the sets.
    if (Gang* g = running_gang())
        gang_query_matrix(*g, *matrix, expanded == 1,
                          (command_word & QueryParms::QUERY_HOST) != 0 ? &host_list : nullptr);
    dprintfx(D_FULLDEBUG, " GSM is time slices %d, %d machines \n", matrix->time_slices, matrix->nodes.size());

    {
        // The braces end the writer and the route before the ending integer goes out on the same
        // stream.
        wq::QueryAnswerWriter w(*stream_);
        StreamRoute scope(*stream_, wq::kQueryMatrixRouteFlag);
        if (!w.object(matrix)) dprintfx(D_ALWAYS, "Cannot send Gang Scheduling Matrix\n");
    }
    matrix->rel_ref("QueryMatrix");
    send_ending_integer();
    if (q) q->rel_ref("query");
}
