// The schedule daemon's side of a resynchronisation with its central
// manager (which asks after either of them restarted):
//
// SendAllJobsInboundTransaction (25, only from the central manager that
// runs now): the queue of transactions to the central manager is held from
// the moment the request arrives, so that no report overtakes the job list;
// then every job the daemon holds is written, each in a record of its own
// under its job lock, and a record with the end-of-list marker
// (SendAllJobsAnswer). No answer is read.
//
// EnableNegotiatorQueueInboundTransaction (118): the central manager has
// merged the list: answered 1, and the held queue sends again, the reports
// that waited first.
//
// Between the two, the central manager may order the end of steps that
// the purge program removed while this daemon was away (JobTerminate 133
// of type wq::kTerminatePurged, KxDaemon::endPurgedStep): each is removed
// as a cancelled step is, once, and its job's history record written as
// usual; its end is not reported to the central manager, which has it,
// and its owner, whom the purge program mailed, gets no mail.
#pragma once

#include "trans/TransAction.h"

class SendAllJobsInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Holds the queue to the central manager before the transaction's
    // start is logged.
    void log_trans_start() override;
    void do_command() override;
};

class EnableNegotiatorQueueInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
