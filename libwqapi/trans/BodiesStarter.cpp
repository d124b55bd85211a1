// The bodies between a start daemon and its starters (trans/BodiesStarter.h).
#include "trans/BodiesStarter.h"

#include "model/WqRecordNumbers.h"
#include "net/TransactionCodes.h"

namespace wq {

namespace {

// A 64-bit value as XDR writes a hyper: the high word, then the low one.
bool item64(BodyRoute& r, const char* high, const char* low, long long& v) {
    // Serves both directions: the halves are cut from v before routing and v is rebuilt from them
    // afterwards, so encoding leaves it unchanged and decoding replaces it. For 5000000000 the
    // high word is 1 and the low word 705032704.
    auto u = static_cast<unsigned long long>(v);
    int h = static_cast<int>(static_cast<unsigned>(u >> 32));
    int l = static_cast<int>(static_cast<unsigned>(u & 0xffffffffu));
    if (!r.item(high, h) || !r.item(low, l)) return false;
    // Both halves pass through unsigned so that a low word with its top bit set is not
    // sign-extended over the high one: high 0 and low -1 give 4294967295, not -1.
    v = static_cast<long long>((static_cast<unsigned long long>(static_cast<unsigned>(h)) << 32) |
                               static_cast<unsigned>(l));
    return true;
}

}  // namespace

// The null result is what sends name() to the general label of the code.
const char* StarterOrderBody::name_of(int code) {
    switch (code) {
        case TC_SendJobStep:
            return "StarterSendJob";
        case TC_Ping:
            return "StarterPing";
        case TC_InitiateExec:
            return "StarterInitiateExec";
        case TC_CompleteJob:
            return "StarterCompleteJob";
        case TC_PreemptJob:
            return "StarterPreempt";
        case TC_JobResume:
            return "StarterResume";
        default:
            return nullptr;
    }
}

const char* StarterOrderBody::name() const {
    const char* n = name_of(code_);
    return n ? n : trans_code_label(code_);
}

const char* StarterJobBody::name() const {
    return request_ ? trans_code_label(TC_JobStepCmd) : "StarterJob";
}

bool StarterJobBody::route(BodyRoute& r) {
    return r.item("job", job, WQ_TYPE_JOB);
}

const char* StarterStepBody::name() const {
    // StarterOrderBody uses the same code for the opposite direction under the name
    // StarterSendJob, so this request needs a name of its own.
    return code == TC_SendJobStep ? "StarterSendJobStep" : trans_code_label(code);
}

const char* MasterTaskStartedBody::name() const {
    return trans_code_label(TC_MasterTaskStartedCmd);
}

const char* AvailableStarterBody::name() const {
    return trans_code_label(TC_AvailableStarterCmd);
}

const char* SwitchTableFailureBody::name() const {
    return trans_code_label(TC_SwitchTableFailureCmd);
}

// One routine for both directions: the count starts as the list's own size and, when decoding, is
// replaced by the one read. A list of more than kMaxFailedWindows fails in either direction, after
// its count has been routed.
bool SwitchTableFailureBody::route(BodyRoute& r) {
    if (!r.item("adapter", adapter, kMaxBodyNameLength)) return false;
    int count = static_cast<int>(windows.size());
    if (!r.item("count", count)) return false;
    // The count is bounded before anything is made for it.
    if (count < 0 || count > kMaxFailedWindows) return false;
    // Changes nothing when encoding; when decoding it makes the elements that the loop fills by
    // reference.
    windows.resize(static_cast<size_t>(count));
    for (int& w : windows)
        if (!r.item("window", w)) return false;
    return true;
}

const char* JobLimitBody::name() const {
    return trans_code_label(TC_JobLimit);
}

bool JobLimitBody::route(BodyRoute& r) {
    return r.item("limit_kind", limit_kind) && r.item("resource", resource) &&
           item64(r, "hard_high", "hard_low", hard) && item64(r, "soft_high", "soft_low", soft);
}

}  // namespace wq
