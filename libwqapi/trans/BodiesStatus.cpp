// The start daemons' status report (fwork/BodiesStatus.h).
#include "fwork/BodiesStatus.h"

#include "util/TransactionCodes.h"
#include "util/WqRecordNumbers.h"

namespace wq {

const char* JobStatusBody::name() const {
    return trans_code_label(TC_JobStatus);
}

bool JobStatusBody::route(BodyRoute& r) {
    return r.item("step", step, kMaxBodyNameLength) && r.item("dispatch_time", dispatch_time) &&
           r.item("status", status, WQ_TYPE_STATUS);
}

}  // namespace wq
