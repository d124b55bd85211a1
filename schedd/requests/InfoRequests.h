// Requests for what the schedule daemon knows beyond its jobs' listing:
// its performance data (DaemonInfo 82),
// the history files (GetHistory 49, administrators only; a fetched file is
// emptied only once the requester acknowledged it) and the check of an
// interface-submitted job (JobCheck 72).
#pragma once

#include "trans/TransAction.h"

class GetHistoryInboundTransaction : public InboundTransAction {
public:
    GetHistoryInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~GetHistoryInboundTransaction() override;
    void do_command() override;
    // An unvalidated sender gets -2, as if there were no file.
    int validateFailure() override;
};

// DaemonInfo (82): the performance data, to a request that asks for it.
class DaemonInfoInboundTransaction : public InboundTransAction {
public:
    DaemonInfoInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

class JobCheckInboundTransaction : public InboundTransAction {
public:
    JobCheckInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~JobCheckInboundTransaction() override;
    void do_command() override;
};
