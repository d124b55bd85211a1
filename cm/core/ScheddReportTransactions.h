// What the schedule daemons send the central manager about their jobs, and
// the Not Run order it sends back.
//
// JobNewCommand (7) and JobUpdateCommand (13): one job in element form and
// the end-of-list marker. The job's schedule daemon must be the sending
// machine; under "Update Queues", when that schedule daemon is up, a new
// job's steps are filed and a copy of a known job brings its known steps
// up to date (ReceiveSteps.h); the integer 1 answers once that is done. A
// job that cannot be decoded is not answered. The two codes behave alike.
//
// JobStartingInboundTransaction (114), JobStartedCommand (9) and
// JobCompletedCommand (10): a step's identifier and dispatch time (and the
// completion code); answered with 1 once read. Only the schedule daemon
// that owns the step's job is heard: a report from any other machine is
// logged with the sender and dropped. A dispatch time that differs from
// the step's own leaves the step as it is.
//
// JobNotRunOutboundTransaction (65, to the schedule daemon's stream port):
// the step's identifier and the message that says why it can never run
// (JobNotRunOrder); one int answer. Given up after kRetryLimit failed
// attempts.
#pragma once

#include <optional>

#include "receive/ReceiveSteps.h"
#include "scheduler/JobStartPreempt.h"
#include "trans/BodiesCmOrders.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"

class WqStream;
class Machine;

class InboundScheddTransAction : public InboundTransAction {
public:
    InboundScheddTransAction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~InboundScheddTransAction() override;
    // The sending schedule daemon was heard from.
    void log_trans_start() override;

protected:
    // Receives the job that JobNew or JobUpdate (`code`) carries and merges
    // it into the queues.
    void receive_steps(int code);
};

class JobNewCommand : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

class JobUpdateCommand : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

// The three step reports share one handler; the code says which.
template <int Code>
class ScheddStepReport : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

class JobNotRunOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;
    JobNotRunOutboundTransaction(const String& step, const String& message);
    void do_command() override;
    int reInit(int failures) override;
    const String& stepId() const { return body_.step; }

private:
    wq::JobNotRunOrderBody body_;
    int retries_ = 0;
};

// Under the backfill scheduler a step that leaves execution may be a victim
// that steps wait for, or a step waiting itself: the job-start preemption
// collection learns of it before its requeue and lets the steps that
// waited for it go after. The caller holds the collection's lock.
class CollectionEndHandlers : public StepEndHandlers {
public:
    explicit CollectionEndHandlers(JobStartPreemptCollection& col) : col_(col) {}
    void before_requeue(cmStep* s) override { waiting_ = col_.terminateSuccessEventHandler(s); }
    void after_requeue(cmStep* s) override { col_.postTerminateSuccessEventHandler(s, waiting_); }

private:
    JobStartPreemptCollection& col_;
    std::optional<StartingPos> waiting_;
};
