// The master's bodies (fwork/BodiesMaster.h).
#include "fwork/BodiesMaster.h"

#include "util/ModelFields.h"
#include "util/TransactionCodes.h"

namespace wq {

const char* ControlBody::name() const {
    return trans_code_label(TC_Control);
}

bool ControlBody::route(BodyRoute& r) {
    return r.item("parms", parms, WQ_TYPE_CTL_PARMS);
}

}  // namespace wq
