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

#include "cmJob.h"
#include "cmStep.h"
#include "util/String.h"

class cmQueues;

struct ReceivedJob {
    int entered = 0;  // steps entered in the step index (their job in the job index)
    int filed = 0;    // steps entered and filed
    int refused = 0;  // steps logged and left out
    int not_run = 0;  // filed steps sent back as Not Run
    bool duplicate = false;
    int reconciled = 0;  // known steps of a duplicate compared with the copy
    int adopted = 0;     // of those, steps that took the reported state
};

// Files the steps of a job received from its schedule daemon, in step
// identifier order. A job already in the job index is a duplicate: it is
// dropped, and each of its steps that the index knows is reconciled with
// the copy (update_step_queue); steps in states that a new job cannot hold (Rejected,
// Vacated, Submission Error), steps whose identifier is known already and
// steps whose schedule daemon is no configured machine are logged and
// refused while the rest of the job is filed. When a step of it was entered
// the job belongs to the job index; otherwise the caller still owns it.
ReceivedJob file_received_job(cmQueues& q, cmJob* job);

// Reconciles a known step with the state its schedule daemon reports in a
// copy of the step's job (a resend or an update). Only a step of that
// schedule daemon is touched; a state that this step cannot take from the
// queues it is in is logged as a mismatch. True when the step changed
// state.
bool update_step_queue(cmQueues& q, cmStep* known, const Step& reported);

// The reason a new step can never run under this configuration (its class
// is not in the administration file, no machine array, no wall-clock limit
// under the backfill scheduler); empty when it can run. Every reason is one
// line.
String never_runs(cmQueues& q, cmStep* s);

// The step reports. Each returns true when the step changed state; the
// caller holds "Update Queues", the step's lock is taken here.
// JobStarting: Resume Pending becomes Starting.
bool report_starting(cmQueues& q, cmStep* s);
// JobStarted: Pending or Starting becomes Running.
bool report_started(cmQueues& q, cmStep* s);
// JobCompleted: a dispatched step becomes Completed with `completion`.
bool report_completed(cmQueues& q, cmStep* s, int completion);

// The step of that identifier in the global step index, with a reference
// the caller gives back; null when there is none.
cmStep* find_step(cmQueues& q, const String& id, const char* function);
