// The order to move a job to another cluster, from the central manager to
// the schedule daemon that holds the job.
//
// MoveJobOutboundTransaction (143) writes the move request (WqMoveJobParms,
// routed whole) and reads one int answer, whose value it does not test. It
// is sent again after a failed exchange or a missing answer, at most three
// times and only while the schedule daemon is up; then it gives up: the
// job's steps lose their being-moved mark and go back to their queues, and
// the waiting command learns it as return data (result -2). Once the
// schedule daemon has taken the order, the command is told so (result 0);
// a successful move is finished by the schedule daemon's later reports. The order owns the request and
// holds a counted reference on each of the job's steps.
#pragma once

#include "core/StepCommands.h"
#include "trans/BodiesMoveJob.h"
#include "trans/TransAction.h"
#include "xdr/Vector.h"

class cmMachine;
class cmStep;

class MoveJobOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;

    // Takes over the caller's reference on the request; takes a counted
    // reference on every step. `machine` is the job's schedule daemon.
    MoveJobOutboundTransaction(WqMoveJobParms* parms, cmMachine* machine, Vector<cmStep*>& steps);
    ~MoveJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;

    int retries() const { return retries_; }
    // The order's end without a delivery: the waiting command is told,
    // and every step loses its mark and is queued again.
    void give_up();

private:
    // The final failure: every step loses its mark and is queued again.
    void release_steps();

    WqMoveJobParms* parms_;
    cmMachine* machine_;
    int retries_ = 0;
    int retry_limit_ = kRetryLimit;
    Vector<cmStep*> steps_;
};

// MoveJob (143) from the move command: an administrator asks to move a
// job that has not started. Answer 0 accepted, -1 not an administrator, -2
// no such job. Then every step is checked (no interactive job, each step
// Idle, Hold or Not Queued and not being moved already); a refusal reaches
// the waiting command as return data and changes nothing. Otherwise every
// step is marked as being moved (a held step stays held) and the order
// goes to the job's schedule daemon.

class MoveJobInboundTransaction : public StepCommand {
public:
    using StepCommand::StepCommand;
    ~MoveJobInboundTransaction() override;
    void do_command() override;
    int check_step(cmStep* s) override;

    // 0 when every step may be moved (and they have been marked); -1 or
    // -32 when not, the reason sent to the waiting command. The caller
    // holds "Update Queues" for writing.
    int process_step_list(Vector<cmStep*>* steps, WqMoveJobParms* parms);
    // Queues the order for the marked steps (taking over the caller's
    // reference on the request) to their schedule daemon; an order that
    // cannot be queued gives the steps back at once. 1 when queued.
    static int queue_order(WqMoveJobParms* parms, Vector<cmStep*>& steps);

private:
    Vector<cmStep*> steps_;
};
