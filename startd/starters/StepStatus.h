// A step's statuses: what its starter reports, what this daemon decides
// (rejections, the end of a starter without a final status), forwarded to
// the step's schedule daemon (JobStatus 63, and AcctUpdate 60 at the end),
// and the hand-over of a step to a prestarted starter (JobStep 128).
#pragma once

#include "base/String.h"

class OutboundTransAction;
class StartdStep;

namespace startd {

// The reject reasons' texts (empty for a reason without one).
String reject_text(int reason);

// A status the starter reported, decoded into the step (status lock held).
void receive_status(StartdStep* step);
// The local state that follows a reported state (step lock held).
void handle_state_change(StartdStep* step, int code);
// Sends the step's status to its schedule daemon (status lock held), unless
// it only went back from running to ready.
void processStatus(StartdStep* step);
void processStatusAlways(StartdStep* step);
// A step that has left the table: its final status (state and exit
// status, from its status file in the terminated directory) goes to its
// schedule daemon again, which lost the first report (VerifyJob answered 2).
void resend_ended_status(const String& stepId, int dispatch);
// A step whose status file holds no final status and whose starter is gone
// after a restart: reported rejected (never ran) or vacated (ran) to its
// schedule daemon.
void report_lost_step(const String& stepId, int dispatch);
// Sets the step rejected with the reason's text and reports it.
void rejectJob(StartdStep* step, int reason);
// The step has ended: its final status goes out and it leaves the table
// (status lock held).
void step_dies(StartdStep* step);
// The schedule daemon's extension of the step's wall-clock limits by
// `seconds`: the hard one when `hard` is set, the soft one when `soft` is.
void adjust_wall_clock(StartdStep* step, long long seconds, int hard, int soft);
// The step's wall-clock limits held while a checkpoint runs (primary node
// only), with the seconds left on them (the hard one, else the soft one; 0
// when it has none), and let run again, the time held not counted.
int ignore_wall_clock(StartdStep* step, int now);
void monitor_wall_clock(StartdStep* step, int now);
// Queues a transaction to the schedule daemon of `host` among the step
// reports (dropped, logged, when `host` is not a known schedd machine).
void queue_ckpt_update(const String& host, OutboundTransAction* t);
// JobStep (128) to the prestarted starter that took the step.
void send_job_step(StartdStep* step);
// AcctUpdate (60): the step's status with its usage, to its schedule daemon.
void send_acct_update(StartdStep* step);
// JobLimit (78) to the step's starter: `kind` is the limit that was
// exceeded (JobLimitBody's kinds), with its resource, hard and soft values.
// With `endAfter` (a hard limit) the starter ends the step; when the order
// cannot reach it, this daemon ends the step.
void send_job_limit(StartdStep* step, int kind, int resource, long long hard, long long soft, bool endAfter = false);
// The CPU limits against the usage the step has now: each limit is told
// to the starter once.
void check_cpu_limits(StartdStep* step);
// The wall-clock limits at `now`, timed on the step's primary node only:
// each passed limit is reported once to the central manager and told once
// to the starter, which ends the step at the hard one (true when it was
// reached now).
bool check_wall_clock(StartdStep* step, int now);
// Whether `machine` holds the step's master task (for a step without
// one: whether the step has one machine at most).
bool is_primary_node(StartdStep* step, const String& machine);

}  // namespace startd
