// The start daemon's performance data record (util/StartdPerfData.h).
#include "util/StartdPerfData.h"

AllocFcn<StartdPerfData> StartdPerfData::_allocFcn(WQ_TYPE_STARTD_PERF_DATA, &StartdPerfData::allocate);

const FieldTable* StartdPerfData::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        int k = 0;
        auto spec = [&k] { return wq_model_specs::spec(static_cast<int>(WQ_STARTD_PERF_FIRST) + k++); };
        t->add<&StartdPerfData::acceptedStatuses>(spec(), "accepted_statuses");
        t->add<&StartdPerfData::completedStatuses>(spec(), "completed_statuses");
        t->add<&StartdPerfData::removedStatuses>(spec(), "removed_statuses");
        t->add<&StartdPerfData::vacatedStatuses>(spec(), "vacated_statuses");
        t->add<&StartdPerfData::rejectedStatuses>(spec(), "rejected_statuses");
        t->add<&StartdPerfData::suspendedStatuses>(spec(), "suspended_statuses");
        t->add<&StartdPerfData::connections>(spec(), "connections");
        t->add<&StartdPerfData::failedConnections>(spec(), "failed_connections");
        t->add<&StartdPerfData::outTransactions>(spec(), "out_transactions");
        t->add<&StartdPerfData::failedOutTransactions>(spec(), "failed_out_transactions");
        t->add<&StartdPerfData::inTransactions>(spec(), "in_transactions");
        t->add<&StartdPerfData::failedInTransactions>(spec(), "failed_in_transactions");
        t->add<&StartdPerfData::runningSteps>(spec(), "running_steps");
        t->add<&StartdPerfData::suspendedSteps>(spec(), "suspended_steps");
        t->add<&StartdPerfData::pendingSteps>(spec(), "pending_steps");
        t->add<&StartdPerfData::totalSteps>(spec(), "total_steps");
        return t;
    }();
    return table;
}
