// The bodies of the start daemon's own codes (trans/BodiesStartd.h).
#include "trans/BodiesStartd.h"

#include "model/Element.h"
#include "model/ModelFields.h"
#include "net/TransactionCodes.h"

namespace wq {

const char* PurgeJobBody::name() const {
    return trans_code_label(TC_PurgeJobCmd);
}

bool StartdPerfDataBody::route(BodyRoute& r) {
    return r.item("record", record, WQ_TYPE_STARTD_PERF_DATA);
}

}  // namespace wq
