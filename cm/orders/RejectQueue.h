// The reports that take a step out of execution, from the step's own
// schedule daemon: JobRejected (11, a machine refused the step), JobRemoved
// (8, the step was removed or cancelled) and JobVacated (12, the step left
// its machines). Each reads the step identifier and dispatch time (and the
// rejecting machine), answers 1 and then acts under "Update Queues" and the
// step's write lock:
//   - a rejected or vacated step that is pending, starting, running, vacate
//     pending or in preemption goes back to Idle; a rejection also puts the
//     (step, machine) pair in the reject queue, so that the step is not
//     offered to that machine again within the reject-defer interval
//     (NEGOTIATOR_REJECT_DEFER);
//   - a removed step ends as Removed (Canceled when it was remove pending
//     or already removed); a completed, canceled or not-run step stays.
// A report from any machine but the step's own schedule daemon is logged
// and dropped; a report whose dispatch time is not the step's (JobRejected
// and JobVacated) leaves the step as it is.
#pragma once

#include "core/ScheddReportTransactions.h"

class cm;
class cmMachine;
class cmStep;

class JobRejectedCommand : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

class JobRemovedCommand : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

class JobVacatedCommand : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

namespace wq {

// What the handlers do once the report is read and its sender confirmed;
// the caller holds "Update Queues" and the step's write lock. True when the
// step changed state (a negotiation cycle is then requested).
// `machine` is the rejecting machine's name as reported (may be empty).
// `ends`: told of the step's end around its requeue (under the backfill
// scheduler the job-start preemption collection, whose lock the caller
// took before the step's), else null.
bool cm_step_rejected(cm& d, cmStep* s, const String& machine, StepEndHandlers* ends = nullptr);
bool cm_step_removed(cm& d, cmStep* s, StepEndHandlers* ends = nullptr);
bool cm_step_vacated(cm& d, cmStep* s, StepEndHandlers* ends = nullptr);

// The machine a rejection is recorded against: the named one when it is
// one of the step's machines; for a step of one node, its first machine
// otherwise; null when none can be told.
cmMachine* rejecting_machine(cmStep* s, const String& name);

}  // namespace wq
