// The bodies of the start daemon's own codes (fwork/BodiesStartd.h).
#include "fwork/BodiesStartd.h"

#include "util/Element.h"
#include "util/ModelFields.h"
#include "util/TransactionCodes.h"

namespace wq {

const char* PurgeJobBody::name() const {
    return trans_code_label(TC_PurgeJobCmd);
}

bool StartdPerfDataBody::route(BodyRoute& r) {
    return r.item("record", record, WQ_TYPE_STARTD_PERF_DATA);
}

}  // namespace wq
