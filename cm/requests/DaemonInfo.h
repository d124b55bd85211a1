// DaemonInfo (82) with QUERY_PERF: writes the central manager's preemption
// and resource accounting state to its log. Nothing is answered.
#pragma once

#include "core/UserCommands.h"

class QueryParms;

class DaemonInfoInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    ~DaemonInfoInboundTransaction() override;
    void do_command() override;
    // The request as decoded (null until then or when the decode failed).
    const QueryParms* request() const { return parms_; }

private:
    QueryParms* parms_ = nullptr;
};
