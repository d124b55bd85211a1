// JobStartCommand (3): the order to a step's schedule daemon to start the
// step, sent on the daemon's stream port from its machine queue. It carries
// the step's identifier and the whole step with its machines; the daemon
// answers with an int.
//
// Accepted (1): a Pending step becomes Starting (one that a report moved on
// already is left as it is). Any other answer is a refusal: the step goes
// back to Idle without a job key. An order that cannot be delivered is
// sent again while the schedule daemon is up, at most kRetryLimit times;
// once the daemon is down or the attempts are spent the step goes back to
// Idle, so that no step waits in Pending for an order that never arrives.
//
// The queue to a schedule daemon runs several start orders at once (lanes,
// trans/MachineQueue.h): a start order keeps its order with the orders of
// its own step only, so the daemon can take the orders of different steps
// side by side; every other order to it (preempt, remove, ...) has no key
// and keeps its place among all.
#pragma once

#include "trans/TransAction.h"

class cmStep;

class JobStartCommand : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;
    // Takes a counted reference to the step.
    explicit JobStartCommand(cmStep* step);
    ~JobStartCommand() override;
    void do_command() override;
    int reInit(int failures) override;
    // The step's identifier: start orders of different steps pass each
    // other.
    String orderKey() const override { return stepId_; }
    cmStep* step() const { return step_; }

private:
    cmStep* step_;
    String stepId_;  // copied when made: a step's identifier never changes
};
