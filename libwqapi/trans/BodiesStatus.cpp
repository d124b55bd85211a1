// The start daemons' status report (trans/BodiesStatus.h).
#include "trans/BodiesStatus.h"

#include "model/WqRecordNumbers.h"
#include "net/TransactionCodes.h"

namespace wq {

const char* JobStatusBody::name() const {
    return trans_code_label(TC_JobStatus);
}

// The items go in this order and the first failure ends the routing, so the status is not reached
// unless both items before it succeeded.
bool JobStatusBody::route(BodyRoute& r) {
    return r.item("step", step, kMaxBodyNameLength) && r.item("dispatch_time", dispatch_time) &&
           r.item("status", status, WQ_TYPE_STATUS);
}

}  // namespace wq
