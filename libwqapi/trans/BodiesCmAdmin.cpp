// The central manager's administration bodies (trans/BodiesCmAdmin.h).
#include "trans/BodiesCmAdmin.h"

#include "model/WqRecordNumbers.h"
#include "net/TransactionCodes.h"

// Ties the run-scheduler parameter record to one record number, in its static allocator entry and
// in sub_type(), so the two must stay equal. The bodies routed here each pass a single element
// pointer together with the record kind expected in it, and take their labels from the transaction
// codes.
AllocFcn<WqRunSchedulerParms> WqRunSchedulerParms::_allocFcn(WQ_TYPE_RUN_SCHEDULER_PARMS,
                                                             &WqRunSchedulerParms::allocate);

int WqRunSchedulerParms::sub_type() const {
    return WQ_TYPE_RUN_SCHEDULER_PARMS;
}

namespace wq {

const char* RunSchedulerBody::name() const {
    return trans_code_label(TC_RunScheduler);
}

bool RunSchedulerBody::route(BodyRoute& r) {
    return r.item("parms", parms, WQ_TYPE_RUN_SCHEDULER_PARMS);
}

const char* CleanMachBody::name() const {
    return trans_code_label(TC_CleanMachCmd);
}

bool ScheddInfoRecordBody::route(BodyRoute& r) {
    return r.item("record", record, WQ_TYPE_MACHINE);
}

const char* CkptUpdateBody::name() const {
    return trans_code_label(TC_CkptUpdate);
}

const char* RemoteCkptUpdateBody::name() const {
    return trans_code_label(TC_RemoteCkptUpdate);
}

// RemoteCkptUpdateBody inherits this route, so a change here alters the wire form of both
// messages.
bool CkptUpdateBody::route(BodyRoute& r) {
    return r.item("update", update, WQ_TYPE_CKPT_UPDATE_DATA);
}

}  // namespace wq
