// The central manager's orders that stop a step, sent to the schedule
// daemon that owns it:
//
// PreemptJobOutboundTransaction (95): the step's identifier and the step it
// makes room for; one int answer, 1 accepted. Anything else, or a failed
// exchange, leaves it queued to be sent again.
//
// JobTerminateCommand (133): remove (type 0) or vacate (any other type) a
// step, with the name of who asked; one int answer, 1 accepted, resent
// like PreemptJob. It holds a counted reference to its step.
//
// ResumeJobOutboundTransaction (96): the identifier of a preempted step to
// resume; one int answer, 1 accepted, resent like PreemptJob.
//
// JobPreemptedInboundTransaction (98) and JobResumedInboundTransaction (99):
// the step's schedule daemon reports a preemption or a resume done (the
// step's report record); answered with 1 once read. A Preempt Pending step
// becomes Preempted, a Resume Pending one Running; under the backfill
// scheduler the preempted step gives back what it held and the steps
// waiting for it may start, and a resumed step's wall-clock ends move by
// its pause. Only the step's own schedule daemon is heard.
//
// PreemptJobInboundTransaction (95 from a user, with a preempt record):
// only an administrator may preempt or resume (-1 refused, before any step
// is looked at). Each selected step is checked against the request and the
// scheduler in use, then preempted by the method, moved to the user's
// preempted steps, or resumed; the answer follows: 0 when it was carried
// out on a step, -2 when on none (so the command can say so).
//
// OutboundStepTransAction is the base of the orders that hold their step:
// while such an order is queued the step lists it, so that a removal can
// withdraw what was not sent yet (cmStep::purgeTransActions).
#pragma once

#include "core/ScheddReportTransactions.h"
#include "core/StepCommands.h"
#include "trans/BodiesPreempt.h"
#include "trans/BodiesStepData.h"
#include "trans/TransAction.h"

class cmStep;

// Writes an order's body and reads its one int answer; the status is 1
// only when the answer is 1, so that anything else is sent again. `what`
// names the order in the failure lines.
void send_order(OutboundTransAction& t, wq::TransBody& body, const char* what);

class OutboundStepTransAction : public OutboundTransAction {
public:
    // Takes a reference on the step (given back when the order goes).
    OutboundStepTransAction(int code, SocketType type, cmStep* step);
    ~OutboundStepTransAction() override;
    void enqueued(MachineQueue* q) override;
    void dequeued() override;
    cmStep* step() const { return step_; }

private:
    cmStep* step_;
};

class PreemptJobOutboundTransaction : public OutboundTransAction {
public:
    PreemptJobOutboundTransaction(const String& step, const String& preempting_step);
    void do_command() override;
    const wq::PreemptJobBody& body() const { return body_; }

private:
    wq::PreemptJobBody body_;
};

class JobTerminateCommand : public OutboundStepTransAction {
public:
    JobTerminateCommand(cmStep* step, int type, const String& user);
    void do_command() override;
    int type() const { return type_; }
    const String& user() const { return user_; }
    // "JOB_REMOVE" for type 0, else "JOB_VACATE".
    const char* order_name() const { return type_ == 0 ? "JOB_REMOVE" : "JOB_VACATE"; }

private:
    int type_;
    String user_;
};

class ResumeJobOutboundTransaction : public OutboundStepTransAction {
public:
    explicit ResumeJobOutboundTransaction(cmStep* step);
    void do_command() override;
};

class JobPreemptedInboundTransaction : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

class JobResumedInboundTransaction : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

class PreemptJobInboundTransaction : public StepCommand {
public:
    using StepCommand::StepCommand;
    ~PreemptJobInboundTransaction() override;
    void do_command() override;
    int check_step(cmStep* s) override;
    void process_step(cmStep* s) override;

private:
    int type_ = 0;
    int method_ = 0;
    // The steps the request was carried out on.
    int done_ = 0;
};
