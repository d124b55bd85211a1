// Requests for what the schedule daemon knows beyond its jobs' listing:
// the history files (GetHistory 49, administrators only; a fetched file is
// emptied only once the requester acknowledged it) and the check of an
// interface-submitted job (JobCheck 72).
#pragma once

#include "fwork/TransAction.h"

class GetHistoryInboundTransaction : public InboundTransAction {
public:
    GetHistoryInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~GetHistoryInboundTransaction() override;
    void do_command() override;
    // An unvalidated sender gets -2, as if there were no file.
    int validateFailure() override;
};

class JobCheckInboundTransaction : public InboundTransAction {
public:
    JobCheckInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~JobCheckInboundTransaction() override;
    void do_command() override;
};
