// The bodies of the schedule daemon's traffic with start daemons and
// starters (trans/BodiesStepData.h).
#include "trans/BodiesStepData.h"

#include "model/Element.h"
#include "model/ModelFields.h"
#include "model/WqRecordNumbers.h"
#include "net/TransactionCodes.h"

namespace wq {

const char* StepIdBody::name() const {
    return trans_code_label(code_);
}

// Fixes the code in the base class, whose name() then gives the label of TC_PreemptJob.
StartdPreemptBody::StartdPreemptBody() : StepIdBody(TC_PreemptJob) {}

// A true result does not settle which body a record holds. StarterOrderBody uses five of these
// codes (SendJobStep, InitiateExec, CompleteJob, PreemptJob and JobResume) with no items at all,
// and JobTimeBody has a case for CompleteJob, so the caller must also know the sender and
// receiver.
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

const char* JobModifyBody::name() const {
    return trans_code_label(TC_ModifyJob);
}

bool JobModifyBody::route(BodyRoute& r) {
    return r.item("parms", parms, WQ_TYPE_MODIFY_PARMS);
}

const char* AcctUpdateBody::name() const {
    return trans_code_label(TC_AcctUpdate);
}

const char* GetHistoryBody::name() const {
    return trans_code_label(TC_GetHistory);
}

const char* JobTimeBody::name() const {
    // TC_CompleteJob is also a step identifier code and a starter order, so this body has a
    // separate name for it; its other codes use their general label.
    return code_ == TC_CompleteJob ? "ApiCompleteJob" : trans_code_label(code_);
}

// Unlike JobStatusBody, it has no dispatch time between the step and the status, so the two
// records are not interchangeable.
bool AcctUpdateBody::route(BodyRoute& r) {
    return r.item("step", step, kMaxBodyNameLength) && r.item("status", status, WQ_TYPE_STATUS);
}

// The job is a name here, bounded like the step's, whereas StepJobBody routes a whole job record
// under the same item name.
bool ZreEventBody::route(BodyRoute& r) {
    return r.item("job", job, kMaxBodyNameLength) && r.item("step", step, kMaxBodyNameLength) &&
           r.item("step_record", step_record, WQ_TYPE_STEP);
}

bool PerfDataBody::route(BodyRoute& r) {
    return r.item("record", record, WQ_TYPE_SCHEDD_PERF_DATA);
}

bool StepJobBody::route(BodyRoute& r) {
    return r.item("job", job, WQ_TYPE_JOB);
}

bool CredentialsBody::route(BodyRoute& r) {
    return r.item("credential", credential, WQ_TYPE_CREDENTIAL);
}

}  // namespace wq
