// The start daemon's performance data record (records/StartdPerfData.h).
#include "records/StartdPerfData.h"

// Ties the type code to allocate, which returns a record with all counters at 0.
AllocFcn<StartdPerfData> StartdPerfData::_allocFcn(WQ_TYPE_STARTD_PERF_DATA, &StartdPerfData::allocate);

// Built once, on the first call, and shared by all records of this type.
const FieldTable* StartdPerfData::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        int k = 0;
        // Hands out consecutive codes: the first call gives WQ_STARTD_PERF_FIRST + 0, the
        // sixteenth, for total_steps, + 15. The counter is captured by reference, so each call
        // moves it on.
        auto field = [&k] { return wq_model_specs::spec(static_cast<int>(WQ_STARTD_PERF_FIRST) + k++); };
        // The order of these lines fixes the codes. A line inserted or moved in the middle shifts
        // the code of those after it, and a peer with the old order would read counts into the
        // wrong members; new counters belong at the end.
        t->add<&StartdPerfData::acceptedStatuses>(field(), "accepted_statuses");
        t->add<&StartdPerfData::completedStatuses>(field(), "completed_statuses");
        t->add<&StartdPerfData::removedStatuses>(field(), "removed_statuses");
        t->add<&StartdPerfData::vacatedStatuses>(field(), "vacated_statuses");
        t->add<&StartdPerfData::rejectedStatuses>(field(), "rejected_statuses");
        t->add<&StartdPerfData::suspendedStatuses>(field(), "suspended_statuses");
        t->add<&StartdPerfData::connections>(field(), "connections");
        t->add<&StartdPerfData::failedConnections>(field(), "failed_connections");
        t->add<&StartdPerfData::outTransactions>(field(), "out_transactions");
        t->add<&StartdPerfData::failedOutTransactions>(field(), "failed_out_transactions");
        t->add<&StartdPerfData::inTransactions>(field(), "in_transactions");
        t->add<&StartdPerfData::failedInTransactions>(field(), "failed_in_transactions");
        t->add<&StartdPerfData::runningSteps>(field(), "running_steps");
        t->add<&StartdPerfData::suspendedSteps>(field(), "suspended_steps");
        t->add<&StartdPerfData::pendingSteps>(field(), "pending_steps");
        t->add<&StartdPerfData::totalSteps>(field(), "total_steps");
        return t;
    }();
    return table;
}
