// Checkpoints at the start daemon, between the step's schedule daemon and
// its starter.
//
// CkptOrder (94) from the step's schedule daemon (the framework admits a
// daemon; the handler confirms that it is the step's own schedule daemon):
// the order record (CkptParms), answered with one Ack (1: read). The order
// is checked against what this daemon knows of the step: it must be here,
// running (its status 3 or 4), and not checkpointing already; an abort
// goes on only while a checkpoint runs. An accepted order marks the step
// checkpointing, sets its checkpoint time limit (the step's own, then the
// order's where it is allowed: any for an administrator's order, else
// within the step's class) and goes to the starter: CkptOrder (94, kinds
// 4 to 5) with the order record, answered with one Ack. A refusal, or an
// order the starter cannot be given, is told to the schedule daemon as a
// checkpoint update with the start-failure event and the reason.
//
// CkptUpdate (93) from the step's starter (only the starter that runs the
// step): a checkpoint update record. A request (event 0) is answered with
// one Ack, 1 granted or 0 refused; the other events have no answer. A
// start times the checkpoint's limits and holds the step's wall clock; an
// end (failed or not) stops them and lets the wall clock run on; both are
// recorded as accounting events and, from the step's primary node, passed
// on to the schedule daemon (CkptUpdate 93, kinds 4 to 2), as is a start
// failure from every machine.
#pragma once

#include <atomic>

#include "base/String.h"
#include "records/CkptParms.h"
#include "records/CmdParms.h"
#include "trans/CommandDriver.h"
#include "trans/TransAction.h"

class StartdStep;

// The update as this daemon applies it.
class StartdCkptUpdateData : public CkptUpdateData {
public:
    enum AcctEvent { kNoAcct = 0, kAcctStart = 1, kAcctEnd = 2 };
    int requestCkpt(Step* step) override;
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
    int processCkptStartFail(Step* step) override;

    int acctEvent = kNoAcct;
    // What goes on to the schedule daemon once the step lock is given up
    // (null: nothing), and whether it waits a second first.
    CkptUpdateData* forward = nullptr;
    bool forwardLater = false;
    ~StartdCkptUpdateData() override;
};

// The order as this daemon carries it to the starter.
class StartdCkptParms : public CkptParms {
public:
    // The starter could not be given the order.
    void ckptOrderFailure() override;
    // Tells the schedule daemon `scheddHost` that the checkpoint did not
    // start, with `text`.
    void sendStartError(const String& text);

    // The step's side of a failure (the step lock held).
    void failed(StartdStep* step);

    // The schedule daemon the order came from.
    String scheddHost;
    // Set while the order is queued under the step lock: a failure then is
    // handled there, not by a second taking of the lock.
    std::atomic<bool> queuing{false};
    std::atomic<bool> droppedWhileQueuing{false};
};

namespace startd {

// The driver's run operation of code 93 or 94; null for another code.
CommandRun ckpt_handler(int code);

// Queues the order to the step's starter (command code 94); the caller
// holds the step lock.
void send_ckpt_order(StartdStep* step, StartdCkptParms* order);

// A checkpoint update about `stepId` to the schedule daemon of `host`.
void send_ckpt_update(const String& host, const CkptUpdateData& update);

// What follows a status report of the step to its schedule daemon: while
// a checkpoint of the step runs (its start reported here), the start once
// more (event 1 with its start time), so that a schedule daemon that lost
// it hears it; nothing otherwise, and nothing from a machine that is not
// the step's primary node.
void send_ckpt_follow_up(StartdStep* step);

// Whether the cluster runs the gang scheduler, and the gang scheduler's
// word on a checkpoint of the step (2 may go on; this platform answers -1).
bool gang_scheduler();
int can_checkpoint_with_gang(StartdStep* step, int why);

}  // namespace startd
