// CompleteJob (89) from the waiting submitter of an interactive job: the
// job id and its submission time; answered 0 when the job's steps are
// being completed, -1 when the job is unknown, another job (another
// submission time), already completing, or the requester neither its
// owner (by the connection's authenticated uid) nor an administrator.
#pragma once

#include "trans/TransAction.h"

class CompleteJobInboundTransaction : public InboundTransAction {
public:
    CompleteJobInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};
