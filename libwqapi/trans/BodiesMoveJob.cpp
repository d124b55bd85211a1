// The move request and its body (trans/BodiesMoveJob.h).
#include "trans/BodiesMoveJob.h"

#include "net/TransactionCodes.h"

// Ties the two record kinds to their allocate functions, lists the fields of each record by number
// and name, and routes the two bodies. A MoveJobBody routes one WqMoveJobParms record, whose
// remoteParms field can hold a RemoteCmdParms record. RemoveMovedJobBody uses neither record and
// routes three plain items.
AllocFcn<RemoteCmdParms> RemoteCmdParms::_allocFcn(WQ_TYPE_REMOTE_CMD_PARMS, &RemoteCmdParms::allocate);
AllocFcn<WqMoveJobParms> WqMoveJobParms::_allocFcn(WQ_TYPE_MOVE_JOB_PARMS, &WqMoveJobParms::allocate);

namespace {

WQ_Specification remote(int k) {
    return static_cast<WQ_Specification>(static_cast<int>(WQ_REMOTECMDPARMS_FIRST) + k);
}

}  // namespace

const FieldTable* RemoteCmdParms::fields() const {
    // Built on the first call and shared by every object of the class from then on; it is not
    // freed here.
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        // The field numbers follow the order of the add calls: localCluster gets 45651 (k = 0) and
        // targetHost 45661 (k = 10). A line inserted or moved here renumbers those after it.
        int k = 0;
        t->add<&RemoteCmdParms::localCluster>(remote(k++), "local_cluster");
        t->add<&RemoteCmdParms::remoteCluster>(remote(k++), "remote_cluster");
        t->add<&RemoteCmdParms::text3>(remote(k++), "text3");
        t->add<&RemoteCmdParms::origHost>(remote(k++), "orig_host");
        t->add<&RemoteCmdParms::text5>(remote(k++), "text5");
        t->add<&RemoteCmdParms::localSchedd>(remote(k++), "local_schedd");
        t->add<&RemoteCmdParms::remoteSchedd>(remote(k++), "remote_schedd");
        t->add<&RemoteCmdParms::text8>(remote(k++), "text8");
        t->add<&RemoteCmdParms::socketPort>(remote(k++), "socket_port");
        t->add<&RemoteCmdParms::origCmd>(remote(k++), "orig_cmd");
        t->add<&RemoteCmdParms::targetHost>(remote(k++), "target_host");
        return t;
    }();
    return table;
}

const FieldTable* WqMoveJobParms::fields() const {
    static const FieldTable* table = [] {
        // Starts from the CmdParms table, so the common fields stay part of the record.
        auto* t = new FieldTable(CmdParms::fields_table());
        t->add<&WqMoveJobParms::jobId>(WQ_MOVEJOBPARMS_JOB_ID, "job_id");
        t->add<&WqMoveJobParms::targetCluster>(WQ_MOVEJOBPARMS_TARGET_CLUSTER, "target_cluster");
        t->add<&WqMoveJobParms::remoteParms>(WQ_MOVEJOBPARMS_REMOTE_PARMS, "remote_parms");
        return t;
    }();
    return table;
}

namespace wq {

const char* MoveJobBody::name() const {
    return trans_code_label(TC_MoveJob);
}

bool MoveJobBody::route(BodyRoute& r) {
    return r.item("parms", parms, WQ_TYPE_MOVE_JOB_PARMS);
}

const char* RemoveMovedJobBody::name() const {
    return trans_code_label(TC_RemoveMovedJobCmd);
}

bool RemoveMovedJobBody::route(BodyRoute& r) {
    // The order is the wire order, and the first item that fails ends the routing.
    return r.item("job_id", jobId, kMaxBodyNameLength) && r.item("rc", rc) &&
           r.item("answered_by", answeredBy, kMaxBodyNameLength);
}

}  // namespace wq
