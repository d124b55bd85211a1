// The order to move a job to another cluster, from the central manager to
// the schedule daemon that holds the job.
//
// MoveJobOutboundTransaction (143) writes the move request (WqMoveJobParms,
// routed whole) and reads one int answer, whose value it does not test. It
// is sent again after a failed exchange or a missing answer, at most three
// times and only while the schedule daemon is up; then it gives up: the
// job's steps lose their being-moved mark and go back to their queues, and
// the log says the job cannot be moved. A successful move is finished by
// the schedule daemon's later reports. The order owns the request and
// holds a counted reference on each of the job's steps.
#pragma once

#include "fwork/BodiesMoveJob.h"
#include "fwork/TransAction.h"
#include "util/Vector.h"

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

private:
    // The final failure: every step loses its mark and is queued again.
    void release_steps();

    WqMoveJobParms* parms_;
    cmMachine* machine_;
    int retries_ = 0;
    int retry_limit_ = kRetryLimit;
    Vector<cmStep*> steps_;
};
