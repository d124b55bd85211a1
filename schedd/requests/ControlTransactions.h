// Control orders from this machine's master.
//
// CMnotifyInboundTransaction (code 67): the central manager that runs now,
// by name (CMnotifyBody). Only a machine the configuration names central
// manager, primary or alternate, is taken (KxDaemon::takeNewCentralManager);
// it is then sent this daemon's machine record. No reply is written.
#pragma once

#include "trans/TransAction.h"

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

// Purge (71) from the cluster control command: one element, the control
// parameters (CtlParms) naming machines. Only an administrator (the
// connection's authenticated user among WAVEQ_ADMIN; a user name in the
// parameters is not looked at) may purge: the answer, one int, follows the
// check (1 done, 0 refused). Each named machine is purged
// (KxDaemon::purgeCommand).
class ControlInboundTransaction : public InboundTransAction {
public:
    ControlInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~ControlInboundTransaction() override;
    void do_command() override;
};

// ControlAccounting (113) and ControlReservationAccounting (145) from this
// machine's master: one element, an integer (0 off, any other value on)
// for job accounting (bit 0x1) or reservation accounting (bit 0x8); one
// int back (1) once the element is read. Another kind of element changes
// nothing.
class ControlAccountingCommand : public InboundTransAction {
public:
    ControlAccountingCommand(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

class ControlReservationAccountingCommand : public InboundTransAction {
public:
    ControlReservationAccountingCommand(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};
