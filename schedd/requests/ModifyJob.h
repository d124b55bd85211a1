// The central manager's modify request (35): each named step's execution
// factor, consumable CPUs and memory, wall-clock limits, class, account,
// preemptable mark or system priority changes and the step is stored;
// with the gang scheduler running, a grown wall-clock limit also goes to
// the start daemon of the step's primary machine. No answer.
#pragma once

#include "trans/TransAction.h"

class JobModifyInboundTransaction : public InboundTransAction {
public:
    JobModifyInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};
