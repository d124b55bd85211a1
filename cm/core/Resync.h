// Resynchronisation with a schedule daemon: after the daemon or the central
// manager restarted, cmMachine::schedd_reset queues SendAllJobs (25).
//
// SendAllJobsCommand (25): an empty request; the answer is every job the
// daemon holds, one record each, and a record with the end marker
// (SendAllJobsAnswer), so that no record outgrows MAX_RECORD_SIZE. Under "Update Queues",
// while the daemon is still up, each job that names the sending daemon as
// its own is filed as a new job or merged into the known one
// (file_received_job); a job naming any other schedule daemon is dropped
// with a log line; steps purged while the daemon was away are not filed
// and the daemon is ordered to end them (PurgeResync.h). Then every step
// of the daemon that the answer did not name becomes Terminated
// (cmMachine::verify_steps) and EnableNegotiatorQueue (118) is queued,
// which lets the daemon send the reports it held back. A
// daemon that went down meanwhile: the answer is dropped job by job and the
// order is not sent again. A failed exchange is resent while the daemon is
// up, its steps marked for verification again.
//
// EnableNegotiatorQueueOutboundTransaction (118): empty; one int answer.
// Resent while the daemon is up, given up when it is down.
#pragma once

#include "trans/TransAction.h"

class cmMachine;

// The exchange of an order that is its header alone, answered with one
// int (not examined): the end of the record, then the answer. Whether it
// went through; the status word says so too. The failure lines start
// with `prefix` and name `fn` and `target`.
bool empty_request(OutboundTransAction& t, const char* prefix, const char* fn, const char* target);

class SendAllJobsCommand : public OutboundTransAction {
public:
    explicit SendAllJobsCommand(cmMachine* m);
    void do_command() override;
    int reInit(int failures) override;

private:
    cmMachine* machine_;
};

class EnableNegotiatorQueueOutboundTransaction : public OutboundTransAction {
public:
    explicit EnableNegotiatorQueueOutboundTransaction(cmMachine* m);
    void do_command() override;
    int reInit(int failures) override;

private:
    cmMachine* machine_;
};
