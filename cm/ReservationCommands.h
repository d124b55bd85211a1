// The reservation commands the central manager serves.
//
// QueryReservations (127), from any user: a QueryParms whose flags select
// every reservation (QUERY_ALL), those of the identifiers listed (QUERY_ID,
// whatever the other flags), or those whose owner, group or machines are
// on the lists the flags QUERY_USER, QUERY_GROUP and QUERY_HOST name.
// Answer: the number selected in a record of its own, then each selected
// reservation in element form in one record, in identifier order
// (fwork/BodiesReservation.h). The index is read under "Update Queues"
// (shared); the answer is written after it is released, each reservation
// held by a counted reference.
#pragma once

#include "UserCommands.h"

class QueryReservationsInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};
