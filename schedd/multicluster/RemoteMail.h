// Mail for a user of another cluster, and mail from another cluster for a
// user of this one.
//
// A schedule daemon that mails a user of another cluster hands the mail to
// an inbound schedule daemon of that cluster: itself, as RemoteMail (139),
// when it is an outbound schedule daemon of this cluster, else through one
// that is, as ForwardMail (149). Either is answered with one int (1).
//
// RemoteMail is taken only from a gateway of another cluster (the peer
// seam decides, before the record is read), and only for a job of this
// cluster mailed to a host of this cluster; ForwardMail only from this
// cluster's daemons, for a configured remote cluster. Anything else is
// logged and nothing is mailed or sent.
#pragma once

#include <vector>

#include "multicluster/Multicluster.h"
#include "trans/BodiesRemoteMail.h"
#include "trans/TransAction.h"

class RemoteMailInboundTransaction : public InboundTransAction {
public:
    RemoteMailInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~RemoteMailInboundTransaction() override;
    void do_command() override;
    // Another cluster's gateway is no machine of this cluster: it arrives
    // here, and is taken only when the peer seam says it is a gateway.
    int validateFailure() override;
};

class ForwardMailInboundTransaction : public InboundTransAction {
public:
    ForwardMailInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~ForwardMailInboundTransaction() override;
    void do_command() override;
};

// One mail to a schedule daemon (RemoteMail or ForwardMail by `code`), sent
// again after a failed exchange at most kRetryLimit times.
// RemoteMail goes to the schedule daemons of the mail's cluster in turn
// (`targets`, each tried as often); once none is left the administrators
// of this cluster are told.
class MailOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    MailOutboundTransaction(int code, const wq::MailBody& mail, std::vector<mc::Gateway> targets = {});
    ~MailOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;
    // Queues it on the queue of target `index` (a TLS queue to another
    // cluster); false when there is none.
    bool queueOn(size_t index);

private:
    wq::MailBody mail_;
    std::vector<mc::Gateway> targets_;
    size_t index_ = 0;
    int retries_ = 0;
};
