// The central manager's periodic work, each on its own timer thread:
// MonitorMachines takes down machines whose start daemon stopped reporting
// and tells the schedule daemons of their steps; Rebalance recomputes the
// SYSPRIO of waiting steps and requeues those that changed; ShowThreadCount
// logs the cluster's connection and transaction counters.
#pragma once

#include "thread/IntervalTimer.h"

class cmStep;

class MonitorMachines : public IntervalTimer {
public:
    ~MonitorMachines() override { stop(); }
    void IntervalAction() override;
};

class Rebalance : public IntervalTimer {
public:
    ~Rebalance() override { stop(); }
    void IntervalAction() override;
    // 1 when the step is to be requeued (under the step's read lock).
    int check_step(cmStep* s);
    // Requeues the step when its SYSPRIO changed; the caller holds "Update
    // Queues".
    void process_step(cmStep* s);
    // 1 while the pass selects its steps.
    int scanning = 0;
};

class ShowThreadCount : public IntervalTimer {
public:
    ~ShowThreadCount() override { stop(); }
    void IntervalAction() override;
};
