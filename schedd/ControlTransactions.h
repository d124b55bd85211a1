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

// Drain (45), Resume (46), Flush (47) from this machine's master: nothing
// beyond the code is read and no reply is written; the daemon's drain
// state changes (DrainFlush.cpp) and the central manager is sent the
// machine record at once.
class DrainInboundTransaction : public InboundTransAction {
public:
    DrainInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

class ResumeInboundTransaction : public InboundTransAction {
public:
    ResumeInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

class FlushInboundTransaction : public InboundTransAction {
public:
    FlushInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};
