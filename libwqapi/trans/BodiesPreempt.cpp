// The preemption and termination orders' bodies (fwork/BodiesPreempt.h).
#include "fwork/BodiesPreempt.h"

#include "util/TransactionCodes.h"

namespace wq {

const char* PreemptJobBody::name() const {
    return trans_code_label(TC_PreemptJob);
}

const char* JobTerminateBody::name() const {
    return trans_code_label(TC_JobTerminate);
}

}  // namespace wq
