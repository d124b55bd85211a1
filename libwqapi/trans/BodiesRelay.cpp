// The body of a command for another cluster (trans/BodiesRelay.h).
#include "trans/BodiesRelay.h"

#include "model/WqRecordNumbers.h"
#include "net/TransactionCodes.h"

namespace wq {

const char* RemoteCmdBody::name() const {
    return trans_code_label(code);
}

bool RemoteCmdBody::route(BodyRoute& r) {
    return r.item("parms", parms, 0) && r.item("remote_parms", remote, WQ_TYPE_REMOTE_CMD_PARMS);
}

}  // namespace wq
