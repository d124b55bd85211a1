// Mail between clusters (trans/BodiesRemoteMail.h).
#include "trans/BodiesRemoteMail.h"

#include "net/TransactionCodes.h"

namespace wq {

// Routes the six mail items in one fixed order for either code, stopping at the first failure;
// only the message may exceed kMaxBodyNameLength, up to kMaxMailText.
bool MailBody::route(BodyRoute& r) {
    return r.item("cluster", cluster, kMaxBodyNameLength) && r.item("user", user, kMaxBodyNameLength) &&
           r.item("submit_host", submitHost, kMaxBodyNameLength) && r.item("subject", subject, kMaxBodyNameLength) &&
           r.item("message", message, kMaxMailText) && r.item("job", job, kMaxBodyNameLength);
}

const char* MailBody::name() const {
    return trans_code_label(code);
}

}  // namespace wq
