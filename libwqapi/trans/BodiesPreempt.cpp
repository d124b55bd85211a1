// The preemption and termination orders' bodies (trans/BodiesPreempt.h).
#include "trans/BodiesPreempt.h"

#include "net/TransactionCodes.h"

namespace wq {

const char* PreemptJobBody::name() const {
    return trans_code_label(TC_PreemptJob);
}

const char* JobTerminateBody::name() const {
    return trans_code_label(TC_JobTerminate);
}

}  // namespace wq
