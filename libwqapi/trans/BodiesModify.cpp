// The modify request's refusal (trans/BodiesModify.h).
#include "trans/BodiesModify.h"

namespace wq {

bool ModifyRefusalBody::route(BodyRoute& r) {
    return r.item("code", code) && r.item("subject", subject, kMaxBodyNameLength);
}

}  // namespace wq
