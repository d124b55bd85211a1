// Moving a job of this schedule daemon to another cluster, and the ends of
// a move.
//
// MoveJob (143), from the central manager, after it checked the
// administrator and marked the steps moving: every step must be Idle and
// not moving already; each is marked (the moving flag, with its flags from
// before the move kept for the cluster that takes it), the job gets the
// move's cluster fields, and the job goes to an inbound schedule daemon of
// the target through this daemon when it is an outbound one, else through
// an outbound schedule daemon of this cluster for the target (handed on
// as ForwardRemoteJob 138; the command hears which one). Answered
// with one int (-1) at once; the outcome reaches the waiting command as
// return data. A failure asks the central manager to release the job
// (hold type 3), except when another move owns the marks.
//
// The end of a move at the schedule daemon that holds the job: a transfer
// that the target took removes the steps left here (their owner is
// mailed); one that failed releases the job here. The answer counts only
// for a job that is being moved, and a removal only when the cluster that
// answered is the one the job was moved to. It comes from this daemon's
// own transfer, or, when another schedule daemon of this cluster relayed
// the target's answer, as RemoveMovedJob (144).
//
// RemoveDuplicateRemoteJob (148), from the central manager: it holds the
// job already, so the copy this daemon took from another cluster is
// removed, its end not reported there, and its owner mailed.
#pragma once

#include "base/String.h"
#include "trans/TransAction.h"

class MoveJobInboundTransaction : public InboundTransAction {
public:
    MoveJobInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~MoveJobInboundTransaction() override;
    void do_command() override;
};

class RemoveMovedJobInboundTransaction : public InboundTransAction {
public:
    RemoveMovedJobInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~RemoveMovedJobInboundTransaction() override;
    void do_command() override;
};

class RemoveDuplicateRemoteJobInboundTransaction : public InboundTransAction {
public:
    RemoveDuplicateRemoteJobInboundTransaction(WqStream& stream, Machine* machine)
        : InboundTransAction(stream, machine) {}
    ~RemoveDuplicateRemoteJobInboundTransaction() override;
    void do_command() override;
};

// The answer about a moved job to the schedule daemon of this cluster that
// holds it; sent again after a failed exchange at most kRetryLimit times.
class RemoveMovedJobOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;
    RemoveMovedJobOutboundTransaction(const String& jobId, int rc, const String& answeredBy);
    ~RemoveMovedJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;

private:
    String jobId_;
    int rc_;
    String answeredBy_;
    int retries_ = 0;
};
