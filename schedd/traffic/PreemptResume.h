// The central manager's preempt (95) and resume (96) orders: each hands
// its stream to KxDaemon::jobPreemptCommand or jobResumeCommand, which
// answer one Ack 1 as soon as the order is read.
#pragma once

#include "trans/TransAction.h"

class JobPreemptInboundTransaction : public InboundTransAction {
public:
    JobPreemptInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

class JobResumeInboundTransaction : public InboundTransAction {
public:
    JobResumeInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};
