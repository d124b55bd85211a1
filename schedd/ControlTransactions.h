// Control orders from this machine's master.
//
// CMnotifyInboundTransaction (code 67): the central manager that runs now,
// by name (CMnotifyBody). Only a machine the configuration names central
// manager, primary or alternate, is taken (KxDaemon::takeNewCentralManager);
// it is then sent this daemon's machine record. No reply is written.
#pragma once

#include "fwork/TransAction.h"

class CMnotifyInboundTransaction : public InboundTransAction {
public:
    CMnotifyInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~CMnotifyInboundTransaction() override;
    void do_command() override;
};
