// The start daemon's performance data (the answer to DaemonInfo, code 82):
// how many step statuses of each final kind it has delivered to the
// schedule daemons, its transaction counts summed over every machine it
// knows, and the steps it runs now by their local state.
#pragma once

#include "model/Context.h"
#include "model/ModelFields.h"

class StartdPerfData : public Context {
public:
    StartdPerfData() = default;
    int sub_type() const override { return WQ_TYPE_STARTD_PERF_DATA; }
    const char* type_name() const override { return "StartdPerfData"; }
    const FieldTable* fields() const override;
    static AllocFcn<StartdPerfData> _allocFcn;
    static StartdPerfData* allocate() { return new StartdPerfData; }

    // Statuses delivered to the schedule daemons, by status code: start
    // accepted (1), completed (11), removed (13), vacated (15), rejected
    // (12) and suspended (5).
    int acceptedStatuses = 0;
    int completedStatuses = 0;
    int removedStatuses = 0;
    int vacatedStatuses = 0;
    int rejectedStatuses = 0;
    int suspendedStatuses = 0;
    // Transaction counts: connections, failed connections, outbound and
    // failed outbound transactions, inbound and failed inbound ones.
    int connections = 0;
    int failedConnections = 0;
    int outTransactions = 0;
    int failedOutTransactions = 0;
    int inTransactions = 0;
    int failedInTransactions = 0;
    // The steps with a starter now: running, suspended, pending, in all.
    int runningSteps = 0;
    int suspendedSteps = 0;
    int pendingSteps = 0;
    int totalSteps = 0;
};
