// The checkpoint order record (sub-type 83): what a command asks of a
// running step's checkpoint, sent to the step's schedule daemon, which
// passes the same record on to the start daemon of the step's first
// machine. The user name the command claims travels in `text`; the
// daemons check the connection's own user, never this claim.
#pragma once

#include "records/CmdParms.h"
#include "records/StepVars.h"

class CkptParms : public CmdParms {
public:
    // What the order asks for. Other values pass through to the starter.
    enum Type : int { CKPT_AND_CONTINUE = 1, CKPT_AND_TERMINATE = 2, CKPT_AND_HOLD = 3, ABORT = 6 };

    explicit CkptParms(CmdType cmd = 0) : CmdParms(cmd) { ckptTimeLimit.set(WqLimit::kNoLimit, WqLimit::kNoLimit); }
    int sub_type() const override { return WQ_TYPE_CKPT_PARMS; }
    const char* type_name() const override { return "CkptParms"; }
    const FieldTable* fields() const override;
    static AllocFcn<CkptParms> _allocFcn;
    static CkptParms* allocate() { return new CkptParms; }

    // The name of the order's type for log lines.
    const char* typeName() const;
    // Called by the order's outbound transaction when the order cannot be
    // delivered; the sender's own record says what that means.
    virtual void ckptOrderFailure() {}

    String stepId;
    String replyHost;
    int replyPort = -1;  // -1: no command waits for the result
    // Set by the schedule daemon for an administrator's order: its time
    // limits replace the step's without the class's bounds.
    int privileged = 0;
    WqLimit ckptTimeLimit{WqLimit::CKPT_TIME};
    int type = CKPT_AND_CONTINUE;
    int option = 1;
    // The routing back to a command of another cluster (a RemoteCmdParms
    // record) for an order a schedule daemon relays; absent otherwise.
    ContextRef<Context> remoteParms;
};
