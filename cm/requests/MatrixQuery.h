// QueryMatrix (100): the time-slice matrix of the cluster's machines, whole
// or for some hosts (trans/BodiesQuery.h). Read only; any authenticated
// user.
#pragma once

#include "core/UserCommands.h"

class Gang;
class WqGangMatrix;

class QueryMatrixInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    ~QueryMatrixInboundTransaction() override;
    void do_command() override;
};

// Adds to `matrix` one row per machine of the gang scheduler's disjoint
// sets (set by set in the tree's order), or, given `hosts`, only the
// machines it names. A row is the machine's last matrix sent (`expanded`)
// or its node schedule as the scheduler keeps it; a machine without one
// gets one empty slice per CPU. Takes the sets' tree lock for reading,
// then each set's and each machine's lock in turn.
void gang_query_matrix(Gang& gang, WqGangMatrix& matrix, bool expanded, const Vector<String>* hosts);
