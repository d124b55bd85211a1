// The modify request's refusal (fwork/BodiesModify.h).
#include "fwork/BodiesModify.h"

namespace wq {

bool ModifyRefusalBody::route(BodyRoute& r) {
    return r.item("code", code) && r.item("subject", subject, kMaxBodyNameLength);
}

}  // namespace wq
