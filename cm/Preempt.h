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
// OutboundStepTransAction is the base of the orders that hold their step:
// while such an order is queued the step lists it, so that a removal can
// withdraw what was not sent yet (cmStep::purgeTransActions).
#pragma once

#include "fwork/BodiesPreempt.h"
#include "fwork/BodiesStepData.h"
#include "fwork/TransAction.h"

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
