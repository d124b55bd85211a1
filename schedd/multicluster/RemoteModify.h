// A modify request of another cluster's user, carried into this cluster.
//
// The inbound schedule daemon that took the ScheddRemoteCmd (142) hands the
// request, its user mapped to a user of this cluster, to this cluster's
// central manager as ModifyJob (35), marked as relayed so that the central
// manager judges it with that user's rights and never an administrator's.
// The central manager answers one int: 0 taken, else a refusal whose code
// and subject follow in a record of their own. Either outcome goes back to
// the waiting command as return data: rc 0 with the "sent to CM" text, or
// rc -2 with the refusal's own text; a request that cannot be delivered is
// given up after the fourth failed attempt with rc -1.
#pragma once

#include "trans/TransAction.h"

class RemoteCmdParms;
class WqModifyParms;

class ModifyCmdOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    // Takes over both records.
    ModifyCmdOutboundTransaction(WqModifyParms* parms, RemoteCmdParms* remote);
    ~ModifyCmdOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    int retries() const { return retries_; }

private:
    WqModifyParms* parms_;
    RemoteCmdParms* remote_;
    int retries_ = 0;
};
