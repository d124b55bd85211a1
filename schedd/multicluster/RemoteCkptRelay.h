// A checkpoint order of another cluster's user, carried into this cluster.
//
// The inbound schedule daemon that took the ScheddRemoteCmd (142) sends
// the order, its user mapped to a user of this cluster and marked as
// relayed, to the schedule daemon of the job's own host as CkptOrder (94),
// with the command's routing in it. That daemon judges it with the mapped
// user's rights only, and the checkpoint's end or its failure to start
// comes back as RemoteCkptUpdate (146) and then return data. The job's
// daemon answers the order with one int, whose value does not matter.
// Only when the command does not wait for the outcome (option 0) does the
// delivery itself go back as return data; an order that cannot be
// delivered is given up after the fourth failed attempt with rc -9.
#pragma once

#include "trans/TransAction.h"

class CkptParms;

class CkptCmdOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    // Takes a reference on `order`, whose routing travels in it.
    explicit CkptCmdOutboundTransaction(CkptParms* order);
    ~CkptCmdOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    int retries() const { return retries_; }

private:
    CkptParms* order_;
    int retries_ = 0;
};
