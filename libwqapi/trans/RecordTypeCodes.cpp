// Every element kind is one kind: a number that two record types shared
// would make the decoder build one where the other was sent. The kinds are
// numbered in several headers; this list holds them all, and the build
// fails when two have one number. A new kind goes into the list.
#include <array>

#include "config/WqConfigRecords.h"
#include "model/ModelFields.h"
#include "model/WqRecordNumbers.h"
#include "records/MakeReservationParms.h"
#include "trans/BodiesMoveJob.h"
#include "trans/QueryReturnData.h"

namespace {

// WQ_TYPE_MCM_MANAGER is left out on purpose: the CPU and MCM managers share
// WQ_TYPE_CPU_MANAGER's number and register no factory for it (the machine
// record makes both itself; docs/wire-format.md).
constexpr std::array kKinds = {
    static_cast<int>(WQ_TYPE_NONE),
    static_cast<int>(WQ_TYPE_MACHINE),
    static_cast<int>(WQ_TYPE_CANCEL_PARMS),
    static_cast<int>(WQ_TYPE_CONTEXT),
    static_cast<int>(WQ_TYPE_CREDENTIAL),
    static_cast<int>(WQ_TYPE_HOLD_PARMS),
    static_cast<int>(WQ_TYPE_JOB),
    static_cast<int>(WQ_TYPE_NODE),
    static_cast<int>(WQ_TYPE_PRIO_PARMS),
    static_cast<int>(WQ_TYPE_QUERY_PARMS),
    static_cast<int>(WQ_TYPE_STEP),
    static_cast<int>(WQ_TYPE_FIRST_MACHINE_DATA),
    static_cast<int>(WQ_TYPE_TASK),
    static_cast<int>(WQ_TYPE_ANY_SWITCH_ADAPTER),
    static_cast<int>(WQ_TYPE_ADAPTER),
    static_cast<int>(WQ_TYPE_GANG_SCHEDULING_MATRIX),
    static_cast<int>(WQ_TYPE_NODE_SCHEDULE),
    static_cast<int>(WQ_TYPE_GANG_MATRIX_CANCELLATION),
    static_cast<int>(WQ_TYPE_CKPT_PARMS),
    static_cast<int>(WQ_TYPE_CKPT_UPDATE_DATA),
    static_cast<int>(WQ_TYPE_MODIFY_PARMS),
    static_cast<int>(WQ_TYPE_ADAPTER_MANAGER),
    static_cast<int>(WQ_TYPE_SWITCH_ADAPTER),
    static_cast<int>(WQ_TYPE_AGGREGATE_ADAPTER),
    static_cast<int>(WQ_TYPE_RESERVATION),
    static_cast<int>(WQ_TYPE_CPU_MANAGER),
    static_cast<int>(WQ_TYPE_MCM),
    static_cast<int>(WQ_TYPE_CLUSTER),
    static_cast<int>(WQ_TYPE_MCLUSTER),
    static_cast<int>(WQ_TYPE_STATUS),
    static_cast<int>(WQ_TYPE_STEP_VARS),
    static_cast<int>(WQ_TYPE_TASK_VARS),
    static_cast<int>(WQ_TYPE_CLUSTER_INFO),
    static_cast<int>(WQ_TYPE_REMOTE_CMD_PARMS),
    static_cast<int>(WQ_TYPE_RETURN_DATA),
    static_cast<int>(WQ_TYPE_PERF_DATA),
    static_cast<int>(WQ_TYPE_START_PARMS),
    static_cast<int>(WQ_TYPE_PREEMPT_PARMS),
    static_cast<int>(WQ_TYPE_CLASS),
    static_cast<int>(WQ_TYPE_RESOURCE),
    static_cast<int>(WQ_TYPE_RESOURCE_REQ),
    static_cast<int>(WQ_TYPE_TASK_INSTANCE),
    static_cast<int>(WQ_TYPE_ADAPTER_USAGE),
    static_cast<int>(WQ_TYPE_CONTEXT_LIST),
    static_cast<int>(WQ_TYPE_QCLASS_RETURN_DATA),
    static_cast<int>(WQ_TYPE_RUN_POLICY),
    static_cast<int>(WQ_TYPE_RUN_CLASS),
    static_cast<int>(WQ_TYPE_CPU_USAGE),
    static_cast<int>(WQ_TYPE_LIMIT),
    static_cast<int>(WQ_TYPE_FAVORJOB_PARMS),
    static_cast<int>(WQ_TYPE_FAVORUSER_PARMS),
    static_cast<int>(WQ_TYPE_RUN_SCHEDULER_PARMS),
    static_cast<int>(WQ_TYPE_REMOVE_RESERVATION_PARMS),
    static_cast<int>(WQ_TYPE_FLOATING_RESOURCE),
    static_cast<int>(WQ_TYPE_RXG_STAT),
    static_cast<int>(WQ_TYPE_GANG_MATRIX),
    static_cast<int>(WQ_TYPE_GANG_NODE),
    static_cast<int>(WQ_TYPE_INTEGER),
    static_cast<int>(WQ_TYPE_STRING),
    static_cast<int>(WQ_TYPE_INT64),
    static_cast<int>(WQ_TYPE_FLOAT),
    static_cast<int>(WQ_TYPE_ARRAY),
    static_cast<int>(WQ_TYPE_NULL),
    static_cast<int>(WQ_TYPE_UNDEFINED),
    static_cast<int>(WQ_TYPE_BOUND),
    static_cast<int>(WQ_TYPE_ADAPTER_REQ),
    static_cast<int>(WQ_TYPE_NODE_MACHINE_USAGE),
    static_cast<int>(WQ_TYPE_STEP_LIST),
    static_cast<int>(WQ_TYPE_CTL_PARMS),
    static_cast<int>(WQ_TYPE_SCHEDD_PERF_DATA),
    static_cast<int>(WQ_TYPE_STARTD_PERF_DATA),
    static_cast<int>(WQ_TYPE_MAKE_RESERVATION_PARMS),
    static_cast<int>(WQ_TYPE_CHANGE_RESERVATION_PARMS),
    static_cast<int>(WQ_TYPE_BIND_PARMS),
    static_cast<int>(WQ_TYPE_MOVE_JOB_PARMS),
    static_cast<int>(WQ_TYPE_QJOB_RETURN_DATA),
    static_cast<int>(WQ_TYPE_QCLUSTER_RETURN_DATA),
    static_cast<int>(WQ_TYPE_QMACHINE_RETURN_DATA),
    static_cast<int>(WQ_TYPE_QMCLUSTER_RETURN_DATA),
    static_cast<int>(WQ_TYPE_USER_STANZA),
    static_cast<int>(WQ_TYPE_GROUP_STANZA),
    static_cast<int>(WQ_TYPE_ADAPTER_STANZA),
    static_cast<int>(WQ_TYPE_FEATURE_STANZA),
    static_cast<int>(WQ_TYPE_POOL_STANZA),
};

// Runs only in the compiler, through the static_assert below, so the pairwise comparison costs
// nothing at run time. It stops at the first match. Were another entry given 160, the number of
// WQ_TYPE_QJOB_RETURN_DATA, the pair would compare equal and the result would be false.
constexpr bool all_distinct() {
    // The inner loop starts one past i for two reasons: an entry compared with itself would match
    // and fail the build, and each pair needs only one look. For entries 0, 1 and 2 the pairs are
    // 0-1, 0-2 and 1-2. For the last i the inner loop has nothing to do.
    for (size_t i = 0; i < kKinds.size(); ++i)
        for (size_t j = i + 1; j < kKinds.size(); ++j)
            if (kKinds[i] == kKinds[j]) return false;
    // Reached when no pair matched. The answer covers the entries of kKinds and nothing else: a
    // kind that was left out of the list can share a number with another and this still returns
    // true.
    return true;
}

// The message does not name the pair, so after a failure look first at the kind added or
// renumbered last. Listing one kind twice fails in the same way as two kinds with one number,
// which is why an intended alias cannot simply be added to the list.
static_assert(all_distinct(), "two record types share one type code");
// Pins the one sharing that the list leaves out. If the MCM manager were given a number of its
// own, all_distinct would not see it, because the list has no entry for it. This line stops the
// build in that case, so that the list and its exception are changed together with the number.
// Both sides are cast to int so that plain numbers are compared, as in the list.
static_assert(static_cast<int>(WQ_TYPE_MCM_MANAGER) == static_cast<int>(WQ_TYPE_CPU_MANAGER));

}  // namespace
