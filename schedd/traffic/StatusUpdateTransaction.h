// JobStatus (code 63, from the start daemon of one of a step's machines):
// the step's status on the sending machine. The report is checked against
// what this daemon knows (its own step, a machine of that step whose
// status has not ended, the dispatch the start daemon was given), answered
// 1 (applied) or -1 (ignored), and only then applied to the step's status
// record for that machine and run through the step state machine
// (KxDaemon::jobStatusCommand), under the step's lock, on the step's
// report lane (KxDaemon::reportLanes), so that the next report on the
// connection is read meanwhile.
//
// The handler gives the run control up, which in this daemon it never
// holds (thread/Thread.h): reports of different steps run side by side, and
// the work on one step is serialised by the step's lock alone.
#pragma once

#include "thread/Thread.h"
#include "trans/TransAction.h"

class StatusUpdateInboundTransaction : public InboundTransAction {
public:
    StatusUpdateInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~StatusUpdateInboundTransaction() override;
    void do_command() override;
    void set_thread_control() override { Thread::loseControl(); }
};
