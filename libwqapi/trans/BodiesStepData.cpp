// The bodies of the schedule daemon's traffic with start daemons and
// starters (fwork/BodiesStepData.h).
#include "fwork/BodiesStepData.h"

#include "util/Element.h"
#include "util/TransactionCodes.h"
#include "util/WqSpecification.h"

namespace wq {

const char* StepIdBody::name() const {
    return trans_code_label(code_);
}

StartdPreemptBody::StartdPreemptBody() : StepIdBody(TC_PreemptJob) {}

bool is_step_id_code(int code) {
    switch (code) {
        case TC_RmStartdFilesTx:
        case TC_KillJob:
        case TC_VacateJob:
        case TC_SendExecutable:
        case TC_InitiateExec:
        case TC_SendCredentials:
        case TC_SendJobStep:
        case TC_CompleteJob:
        case TC_PreemptJob:
        case TC_JobResume:
        case TC_SendJobObject:
            return true;
        default:
            return false;
    }
}

const char* VerifyJobBody::name() const {
    return trans_code_label(TC_VerifyJob);
}

const char* ExtendWallClockBody::name() const {
    return "ExtendWallClock";
}

const char* AcctUpdateBody::name() const {
    return trans_code_label(TC_AcctUpdate);
}

const char* GetHistoryBody::name() const {
    return trans_code_label(TC_GetHistory);
}

const char* JobTimeBody::name() const {
    return code_ == TC_CompleteJob ? "ApiCompleteJob" : trans_code_label(code_);
}

bool AcctUpdateBody::route(BodyRoute& r) {
    return r.item("step", step, kMaxBodyNameLength) && r.item("status", status, WQ_TYPE_STATUS);
}

bool StepJobBody::route(BodyRoute& r) {
    return r.item("job", job, WQ_TYPE_JOB);
}

bool CredentialsBody::route(BodyRoute& r) {
    return r.item("credential", credential, WQ_TYPE_CREDENTIAL);
}

}  // namespace wq
