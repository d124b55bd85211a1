// What the central manager does with the jobs and step reports its schedule
// daemons send: a new job's steps are checked, initialised, entered in the
// step indexes and filed by state; a step that can never run is sent back
// as Not Run; a step report moves a known step to its new state.
//
// Every operation runs with "Update Queues" held for writing by the caller
// (the handlers in ScheddReportTransactions.cpp); the step locks are taken
// here. The operations work on the queues alone, so that they can be run
// without a daemon or a connection.
#pragma once

#include <functional>

#include "base/String.h"
#include "config/SchedulerKind.h"
#include "state/cmJob.h"
#include "state/cmStep.h"

class cmQueues;

struct ReceivedJob {
    int immediate = 0;  // filed steps added to the immediate list
    int entered = 0;    // steps entered in the step index (their job in the job index)
    int filed = 0;      // steps entered and filed
    int refused = 0;    // steps logged and left out
    int not_run = 0;    // filed steps sent back as Not Run
    bool duplicate = false;
    int reconciled = 0;  // known steps of a duplicate compared with the copy
    int adopted = 0;     // of those, steps that took the reported state
    int backlevel = 0;   // steps made non-preemptable: their schedule daemon speaks an old protocol
    // The text to mail the administrators once the caller has given back
    // its locks (mail_administrators); empty when there is none.
    String admin_mail;
};

// The last protocol level whose schedule daemons cannot report preemption:
// under the backfill scheduler their steps are never preempted.
inline constexpr int kLastBacklevelProtocol = 89;

// Mails `text` to the cluster's administrators through the configured mail
// program. 0 on success, -1 when there is nobody to mail or it failed.
int mail_administrators(const String& subject, const String& text);

// Files the steps of a job received from its schedule daemon, in step
// identifier order. A job already in the job index is a duplicate: it is
// dropped (a job of another cluster is also removed at its schedule
// daemon), and each of its steps that the index knows is reconciled with
// the copy (update_step_queue); steps in states that a new job cannot hold (Rejected,
// Vacated, Submission Error), steps whose identifier is known already,
// steps purged for a fenced schedule daemon (PurgedSteps.h) and
// steps whose schedule daemon is no configured machine are logged and
// refused while the rest of the job is filed. When a step of it was entered
// the job belongs to the job index; otherwise the caller still owns it.
// Under the backfill scheduler, unless preemption support is off (1), the
// steps of a new job from a schedule daemon of an old protocol are made
// non-preemptable, and the administrators are told once per machine (until
// the next reconfiguration).
// A filed Idle or Held step that the scheduler cannot run becomes Not Run
// and its schedule daemon is told why; an immediate one that can run joins
// the immediate list.
ReceivedJob file_received_job(cmQueues& q, cmJob* job);

// Reconciles a known step with the state its schedule daemon reports in a
// copy of the step's job (a resend or an update). Only a step of that
// schedule daemon is touched; a state that this step cannot take from the
// queues it is in is logged as a mismatch. True when the step changed
// state.
bool update_step_queue(cmQueues& q, cmStep* known, const Step& reported);

// Why a new step can never run under this configuration: `reasons` for the
// log, one line each, and `message`, the catalogue texts the schedule
// daemon is sent in the Not Run order. Both empty when it can run.
struct Refusal {
    String reasons;
    String message;
    bool empty() const { return reasons.empty(); }
};
// The checks of the configured scheduler `kind`, in order: the class must
// be in the administration file and the step must have its machine array
// (every scheduler but the external one); the gang and backfill schedulers
// need a wall-clock limit; the default scheduler runs one node of one task
// per instance, one adapter requirement of one instance, no task geometry,
// no interactive step, no blocking and no restart on the same nodes.
Refusal scheduler_refusals(cmStep* s, wq::SchedulerKind kind);
// The reasons alone, under the scheduler configured now.
String never_runs(cmQueues& q, cmStep* s);

// The step reports. Each returns true when the step changed state; the
// caller holds "Update Queues", the step's lock is taken here.
// JobStarting: Resume Pending becomes Starting.
bool report_starting(cmQueues& q, cmStep* s);
// JobStarted: Pending or Starting becomes Running.
bool report_started(cmQueues& q, cmStep* s);
// JobCompleted: a dispatched step becomes Completed with `completion`.
// What is told of a step that leaves execution, around its requeue (under
// the backfill scheduler, its job-start preemption collection: steps may
// wait for this one's resources).
class StepEndHandlers {
public:
    virtual ~StepEndHandlers() = default;
    virtual void before_requeue(cmStep* s) = 0;
    virtual void after_requeue(cmStep* s) = 0;
};

// `ends`, when given, is told of the step's end; the caller holds what it
// needs (taken before the step's lock).
bool report_completed(cmQueues& q, cmStep* s, int completion, StepEndHandlers* ends = nullptr);

// A step leaves execution for `state` (Completed, Removed or Idle), in one
// move (cmQueues::move_step): out of its queues, `out` (when given) while
// it is out, the state change, the handlers around the filing (when `ends`
// is given), the filing (which takes it off the wall-clock queues and the
// immediate list as the state table says) and its job key given back. The
// caller holds "Update Queues", what the handlers need and the step's
// write lock, in that order, and requests the negotiation.
void leave_execution(cmQueues& q, cmStep* s, int state, StepEndHandlers* ends, const std::function<void()>& out = {});

// The step of that identifier in the global step index, with a reference
// the caller gives back; null when there is none.
cmStep* find_step(cmQueues& q, const String& id, const char* function);
