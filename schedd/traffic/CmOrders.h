// The central manager's orders about single steps of this daemon: new
// flags (4), a new user priority (5), remove (6), the step can never run
// (65), terminate (133; remove, vacate, or end a step purged while this
// daemon was away), and its notice of failed machines (2). The
// command table admits them only from the central manager that runs now;
// each handler then acts only on a step this daemon holds, and a step it
// does not hold is reported removed (code 8) where the order asks for it.
#pragma once

#include "trans/TransAction.h"

#define WQ_CM_ORDER(Name)                                                                 \
    class Name : public InboundTransAction {                                              \
    public:                                                                               \
        Name(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {} \
        ~Name() override;                                                                 \
        void do_command() override;                                                       \
    }

WQ_CM_ORDER(JobFlagsInboundTransaction);
WQ_CM_ORDER(JobPrioInboundTransaction);
WQ_CM_ORDER(JobRemoveInboundTransaction);
WQ_CM_ORDER(JobNotrunInboundTransaction);
WQ_CM_ORDER(JobTerminateInboundTransaction);
WQ_CM_ORDER(MachineFailureInboundTransaction);

#undef WQ_CM_ORDER
