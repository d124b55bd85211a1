// The data-access calls of the job commands that are not queries:
// wq_modify (wqmodify), wq_run_scheduler (wqrunscheduler), wq_move_job and
// the texts of the reservation answers. (The preemption method names, preemptMethodEnum,
// come with the preempt call.)
//
//   WqError* err = nullptr;
//   if (wq_run_scheduler(WQ_API_VERSION, &err) != 0) { err->explain(1); }
//   delete err;
//
// A call returns 0 when the daemon accepted the request; otherwise *error
// (when given) receives a new error object with the messages, which the
// caller deletes, and the same messages are left for wq_error.
#pragma once

#include "base/String.h"

class WqError;

// The interface version the commands pass.
inline constexpr int WQ_API_VERSION = 330;

// One change of wqmodify's: `type` a kind (WqModifyParms::Kind numbering:
// 0 execution factor, 1 ConsumableCpus, 2 ConsumableMemory, 3 minutes
// added to the wall-clock limits, 4 class, 5 account number, 6
// preemptable, 7 system priority); `value` the text itself for kinds 4
// and 5, the address of an int for the others except kind 2, which is the
// address of a long long.
struct WqModification {
    int type;
    void* value;
};

// ModifyJob to the central manager: the first change of the null-ended
// `changes` for the first step of the null-ended `steps`. 0 changed.
// With WQ_CLUSTER_LIST naming another cluster (wqmodify -X), the request
// goes to that cluster's central manager through this cluster's outbound
// schedule daemon, and the call waits for what that cluster answered.
int wq_modify(int version, WqError** error, WqModification** changes, char** steps);

// The text wqmodify shows for the central manager's refusal `code` (-10 to
// -21) of a change of kind `type` (as WqModification's) concerning
// `subject`.
String wq_modify_refusal_text(int code, const String& subject, int type);

// RunScheduler to the central manager: a negotiation cycle at once (for a
// cluster whose negotiator interval is 0). 0 accepted.
int wq_run_scheduler(int version, WqError** error);

// MoveJob to the central manager: the job `job` ("host.number", not yet
// started) to the cluster `cluster`; an administrator's request. 0
// accepted (what the move meets later is reported as it happens); the
// central manager's refusal (not an administrator, no such job) or a
// failure to reach it is not.
int wq_move_job(int version, WqError** error, const char* job, const char* cluster);

// The text of a reservation request's answer code.
const char* reservation_rc(int code);
