// The reports of the start daemons of a step that this area handles: the
// step's usage on one machine (AcctUpdate 60) and, from a start daemon
// that rebuilt a step after its restart, the request for the step's job
// (SendJobObject 115). Both are taken only from the start daemon of one of
// the step's machines. (The status report, 63, belongs to the step's
// state machine.)
#pragma once

#include "base/String.h"
#include "trans/TransAction.h"

class Element;

class AcctUpdateInboundTransaction : public InboundTransAction {
public:
    AcctUpdateInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~AcctUpdateInboundTransaction() override;
    void do_command() override;

private:
    String stepId;
};

class SendJobObjectInboundTransaction : public InboundTransAction {
public:
    SendJobObjectInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~SendJobObjectInboundTransaction() override;
    void do_command() override;
    // As the start order cuts the job for the asking machine.
    int enableRoute(Element* e) override;

private:
    String stepId;
    bool firstMachine = false;
};
