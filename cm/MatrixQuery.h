// QueryMatrix (100): the time-slice matrix of the cluster's machines, whole
// or for some hosts (fwork/BodiesQuery.h). Read only; any authenticated
// user.
#pragma once

#include "UserCommands.h"

class QueryMatrixInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    ~QueryMatrixInboundTransaction() override;
    void do_command() override;
};
