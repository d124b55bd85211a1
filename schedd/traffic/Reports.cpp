// Reports of step states to the central manager, and the notices to the
// submitting side of an interactive job. Each state change that the central
// manager must learn of becomes one report here (which code, what it
// carries); the report classes themselves, their wire form and their retries
// are CentralManagerTransactions.h.
#include <vector>

#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddRecords.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "records/Machine.h"

namespace {

// The report code of a state for the state-only form; 0 when the state has
// none.
int report_code(int state) {
    switch (state) {
        case Step::PENDING:
            return wq::TC_StartingJob;
        case Step::RUNNING:
            return wq::TC_JobStarted;
        case Step::COMPLETED:
            return wq::TC_JobCompleted;
        case Step::REJECTED:
            return wq::TC_JobRejected;
        case Step::REMOVED:
            return wq::TC_JobRemoved;
        case Step::VACATED:
            return wq::TC_JobVacated;
        // A step found Not Run at verification: the central manager knows
        // code 65 as "this step will not run" and drops it.
        case Step::NOT_RUN:
            return wq::TC_JobNotRun;
        case Step::PREEMPTED:
            return wq::TC_PreemptedJob;
        default:
            return 0;
    }
}

String step_id(ScheddStep* step) {
    return step ? step->getStepId() : String();
}

int step_dispatch(ScheddStep* step) {
    Step* s = step ? step->getStep() : nullptr;
    return s ? s->dispatchTime : 0;
}

int step_completion(ScheddStep* step) {
    Step* s = step ? step->getStep() : nullptr;
    return s ? s->completionCode : 0;
}

}  // namespace

void KxDaemon::tellCM(ScheddStep* step, int state) {
    int code = report_code(state);
    if (code == 0) {
        dprintfx(D_ALWAYS, "tellCM: ERROR No report to the central manager for step %s in state %s.\n",
                 step_id(step).c_str(), Step::stateName(state));
        return;
    }
    // JobCompleted and JobRejected always carry their extra item: the
    // state-only form sends the step's own completion code, and no machine.
    OutboundTransAction* report;
    if (state == Step::REJECTED)
        report = new CMRejectOutboundTransaction(step, String());
    else if (state == Step::COMPLETED)
        report = new CMCompletionOutboundTransaction(step, step_completion(step));
    else
        report = new JobStatusOutboundTransaction(code, step);
    doTellCM(report, step, state);
}

void KxDaemon::tellCM(ScheddStep* step, int state, int completionCode) {
    if (state != Step::COMPLETED) {
        dprintfx(D_ALWAYS,
                 "tellCM: ERROR JobCompleteCmd not sent. State parameter for step %s was not STATE_COMPLETED.\n",
                 step_id(step).c_str());
        return;
    }
    doTellCM(new CMCompletionOutboundTransaction(step, completionCode), step, state);
}

void KxDaemon::tellCM(ScheddStep* step, int state, String& reason) {
    if (state != Step::REJECTED) {
        dprintfx(D_ALWAYS,
                 "tellCM: ERROR JobRejectedCmd not sent. State parameter for step %s was not STATE_REJECTED.\n",
                 step_id(step).c_str());
        return;
    }
    doTellCM(new CMRejectOutboundTransaction(step, reason), step, state);
}

void KxDaemon::tellCM(ScheddStep* step, Step::State state, Step::State previous) {
    tellCMRunning(step, state, previous);
}

void KxDaemon::tellCMRunning(ScheddStep* step, int state, int previous) {
    if (state != Step::RUNNING) {
        dprintfx(D_ALWAYS,
                 "tellCM: ERROR JobResumedCmd/JobStartedCmd not sent. State parameter for step %s was not "
                 "STATE_RUNNING.\n",
                 step_id(step).c_str());
        return;
    }
    int code = previous == Step::RESUME_PENDING ? wq::TC_ResumedJob : wq::TC_JobStarted;
    doTellCM(new JobStatusOutboundTransaction(code, step), step, state);
}

void KxDaemon::doTellCM(OutboundTransAction* report, ScheddStep* step, int state) {
    if (!report) return;
    if (!step) {
        queueNegotiator(report);
        return;
    }
    schedd_write_lock(count_lock, "KxDaemon::doTellCM", "count_lock");
    switch (state) {
        case Step::COMPLETED:
            ++completedReports;
            break;
        case Step::REMOVED:
            ++removedReports;
            break;
        case Step::VACATED:
            ++vacatedReports;
            break;
        case Step::REJECTED:
            ++rejectedReports;
            break;
        default:
            break;
    }
    schedd_unlock(count_lock, "KxDaemon::doTellCM", "count_lock");
    const char* status =
        (state == Step::RUNNING && report->code() == wq::TC_ResumedJob) ? "JOB_RESUMED" : Step::stateName(state);
    Step* s = step->getStep();
    dprintfx(D_SCHEDD, "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = %d\n",
             step->getStepId().c_str(), dispatch_time_text(step_dispatch(step)).c_str(), status,
             s ? s->machineCount() : step->machineCount());
    if (!queueNegotiator(report))
        dprintfx(D_ALWAYS, "doTellCM: Cannot queue the report of step %s to the central manager.\n",
                 step->getStepId().c_str());
}

int KxDaemon::reportsSent(int state) {
    schedd_read_lock(count_lock, "KxDaemon::reportsSent", "count_lock");
    int n = 0;
    switch (state) {
        case Step::COMPLETED:
            n = completedReports;
            break;
        case Step::REMOVED:
            n = removedReports;
            break;
        case Step::VACATED:
            n = vacatedReports;
            break;
        case Step::REJECTED:
            n = rejectedReports;
            break;
        default:
            break;
    }
    schedd_unlock(count_lock, "KxDaemon::reportsSent", "count_lock");
    return n;
}
