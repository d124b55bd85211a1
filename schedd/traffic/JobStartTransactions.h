// The start order of a step.
//
// JobStartInboundTransaction (code 3, from the central manager that runs
// now): hands the stream to KxDaemon::jobStartCommand, which reads the step
// identifier and the step with its machine assignment (JobStartBody),
// answers one Ack (1 accepted, -1 refused) and queues one start order per
// assigned machine.
//
// JobStartOutboundTransaction (code 3, to one machine's start daemon): the
// step's whole job, in the form a start daemon reads (StartdJobStartBody),
// cut down by enableRoute to what that machine needs: the step being
// started and no other, its own machine record, the nodes it takes part
// in, and the master task and the first machine's data only on the first
// machine. One int back (1 or 2 accepted, 0 the start daemon cannot start
// it, -1 it has the step already). It holds a step reference; resent at
// most kRetryLimit times after a failed send.
#pragma once

#include "base/String.h"
#include "core/ScheddMachine.h"

class ScheddStep;

class JobStartInboundTransaction : public InboundTransAction {
public:
    JobStartInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~JobStartInboundTransaction() override;
    void do_command() override;
};

class JobStartOutboundTransaction : public OutboundStepTransAction {
public:
    static constexpr int kRetryLimit = 3;
    // The route flag of the order: schedule daemon (2) to start daemon (4).
    static constexpr unsigned kRouteFlag = 0x24000003;

    // The order for machine `index` of the step's machine list.
    JobStartOutboundTransaction(ScheddStep* step, int index);
    ~JobStartOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;
    // Withdrawn unsent: the step is rejected on that machine.
    void cancel_requeue() override;
    // Whether `e`, contained in the job, goes to this order's machine.
    int enableRoute(Element* e) override;
    // Start orders of different steps, and other steps' file removals, pass
    // each other; every other order keeps its place among all.
    String orderKey() const override { return stepId_; }

    int machineIndex() const { return index_; }
    // The machine's name, copied when the order was made.
    const String& machineName() const { return machine_; }

private:
    // The step cannot start on this order's machine, for `reason`.
    void rejectOnMachine(const String& reason);

    int index_;
    String machine_;
    String stepId_;
};
