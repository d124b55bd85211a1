// QueryMatrix (100): receives the expanded flag and a QueryParms record
// (QUERY_ALL, or QUERY_HOST with its hosts) and answers one time-slice
// matrix and the ending integer. The matrix holds the machines of the
// time-slicing scheduler's disjoint sets; only that scheduler makes sets,
// so under every scheduler this central manager runs the matrix has the
// cluster's number of time slices and no machines.
#include "MatrixQuery.h"

#include <string>

#include "cm.h"
#include "config/WqConfigRecords.h"
#include "fwork/BodiesQuery.h"
#include "util/CmdParms.h"
#include "util/Debug.h"
#include "util/QueryRecords.h"
#include "util/WqStream.h"

QueryMatrixInboundTransaction::~QueryMatrixInboundTransaction() {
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
    const int expanded = read ? body.expanded : 1;
    dprintfx(D_FULLDEBUG,
             expanded == 1 ? "Requesting expanded GANG matrix.\n" : "Requesting UNexpanded GANG matrix.\n");
    auto* q = dynamic_cast<QueryParms*>(body.parms);
    if (q) {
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
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    matrix->time_slices = c ? c->gang_time_slices() : 0;
    matrix->expanded = expanded;
    dprintfx(D_FULLDEBUG, " GSM is time slices %d, %d machines \n", matrix->time_slices, matrix->nodes.size());

    {
        wq::QueryAnswerWriter w(*stream_);
        StreamRoute scope(*stream_, wq::kQueryMatrixRouteFlag);
        if (!w.object(matrix)) dprintfx(D_ALWAYS, "Cannot send Gang Scheduling Matrix\n");
    }
    matrix->rel_ref("QueryMatrix");
    send_ending_integer();
    if (q) q->rel_ref("query");
}
