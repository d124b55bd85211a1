// SendAllReservationsInboundTransaction (131, only from the central manager
// that runs now): the central manager asks for this daemon's reservations
// after either of them restarted. Answered 1; the reservations then travel
// in this daemon's ReservationSync (132, ReservationTransactions.h).
#pragma once

#include "trans/TransAction.h"

class SendAllReservationsInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
